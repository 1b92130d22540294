// The detector core: warm-up, baseline, noise levels and saturation.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "vad/vad_core.h"
#include "vad/vad_signals.h"

namespace ovu {
namespace {

using ovu_test::burst_scene;
using ovu_test::kFrame;

const int16_t* frame_at(const std::vector<int16_t>& s, int f) {
    return s.data() + static_cast<size_t>(f) * kFrame;
}

// The measure a frame produces, taken from a copy of the state.
int32_t measure_of(const VadCoreState& core, const int16_t* frame) {
    VadCoreState twin = core;
    vad_reset_frame_values(&twin);
    int16_t scratch[kVadScratchSamples];
    vad_filter_bank(&twin, frame, scratch);
    int32_t energy[kVadBands];
    vad_band_energies(&twin, scratch, energy);
    vad_noise_levels(&twin, energy);
    int32_t ratio[kVadBands];
    return vad_snr_measure(energy, twin.noise_level, ratio);
}

TEST(VadCore, AllZeroFramesNeverCount) {
    VadCoreState core{};
    const int16_t zeros[kFrame] = {};
    for (int f = 0; f < 300; ++f) ASSERT_EQ(vad_core_classify(&core, zeros), 0) << "frame " << f;
    const int32_t noise[] = {99, 49, 31, 23};
    for (int b = 0; b < kVadBands; ++b) {
        EXPECT_EQ(core.noise_level[b], noise[b]);
        EXPECT_EQ(core.smoothed_ratio[b], 25600);
        EXPECT_EQ(core.prev_subframe_energy[b], 0);
    }
    EXPECT_EQ(core.snr_baseline, 0);
    EXPECT_EQ(core.warmup_count, kVadWarmupFrames);
}

TEST(VadCore, WarmupIgnoresLoudInputAndLearnsTheBaselineOverFifty) {
    // Bursts of loud tone from the first frame on: the first 51 frames never
    // count, and the baseline is the sum of their measures divided by 50.
    const auto scene = burst_scene(0, 7, 5, 120, ovu_test::kPeakMinus6dBFS);
    VadCoreState core{};
    int64_t measure_sum = 0;
    for (int f = 0; f < kVadWarmupFrames; ++f) {
        measure_sum += measure_of(core, frame_at(scene, f));
        ASSERT_EQ(vad_core_classify(&core, frame_at(scene, f)), 0) << "frame " << f;
    }
    ASSERT_GT(measure_sum, 0);
    EXPECT_EQ(core.snr_baseline, static_cast<int32_t>(measure_sum / 50));
    EXPECT_EQ(core.warmup_count, kVadWarmupFrames);

    int counted = 0;
    for (int f = kVadWarmupFrames; f < 120; ++f) counted += vad_core_classify(&core, frame_at(scene, f)) > 0;
    EXPECT_GT(counted, 0);
}

TEST(VadCore, ConstantMeasureNeverCounts) {
    // A full-scale square wave whose period divides the frame: after the
    // filters settle every frame has the same measure, and the baseline
    // learnt from it keeps every later frame at or below it.
    int16_t square[kFrame];
    for (int i = 0; i < kFrame; ++i) square[i] = (i / 8) % 2 ? int16_t{-20000} : int16_t{20000};
    VadCoreState core{};
    for (int f = 0; f < 400; ++f) ASSERT_EQ(vad_core_classify(&core, square), 0) << "frame " << f;
}

TEST(VadCore, FullScaleInputSaturatesWithoutWrapping) {
    int16_t loud[kFrame];
    for (int i = 0; i < kFrame; ++i) loud[i] = i % 2 ? INT16_MIN : INT16_MAX;
    VadCoreState core{};
    for (int f = 0; f < 80; ++f) {
        const VadCoreState before = core;
        int16_t scratch[kVadScratchSamples];
        vad_reset_frame_values(&core);
        vad_filter_bank(&core, loud, scratch);
        int32_t energy[kVadBands];
        vad_band_energies(&core, scratch, energy);
        for (int b = 0; b < kVadBands; ++b) ASSERT_GE(energy[b], 0);
        core = before;
        const int32_t n = vad_core_classify(&core, loud);
        ASSERT_GE(n, 0);
        ASSERT_LE(n, 4);
        for (int b = 0; b < kVadBands; ++b) {
            ASSERT_GT(core.noise_level[b], 0);
            ASSERT_LE(core.noise_level[b], 16777215);
            ASSERT_GT(core.inv_noise_level[b], 0);
        }
    }
}

TEST(VadCore, SaturatingEnergyAddition) {
    // Previous subframe energy near the top of the range: the sum saturates.
    VadCoreState core{};
    core.prev_subframe_energy[3] = INT32_MAX - 10;
    int16_t scratch[kVadScratchSamples];
    for (int i = 0; i < kVadScratchSamples; ++i) scratch[i] = 8000;
    int32_t energy[kVadBands];
    vad_band_energies(&core, scratch, energy);
    EXPECT_EQ(energy[3], INT32_MAX);
    // 16 samples of (8000 >> 3)^2 in the last subframe of band 3.
    EXPECT_EQ(core.prev_subframe_energy[3], 16 * 1000 * 1000);
    // Band 0: 3 subframes of 4 samples whole, the last one half.
    EXPECT_EQ(energy[0], 3 * 4 * 1000000 + 4 * 1000000 / 2);
}

TEST(VadCore, BandEnergiesSumEachSubframeOfItsOwnBand) {
    // Every sample distinct, the extremes among them, so that a square
    // summed into the wrong subframe or band changes some energy.
    int16_t scratch[kVadScratchSamples];
    for (int i = 0; i < kVadScratchSamples; ++i) scratch[i] = static_cast<int16_t>((i * 40503) % 65536 - 32768);
    scratch[5] = INT16_MIN;
    scratch[100] = INT16_MAX;
    const int start[kVadBands] = {0, 48, 64, 96}, len[kVadBands] = {4, 4, 8, 16};
    VadCoreState core{};
    for (int b = 0; b < kVadBands; ++b) core.prev_subframe_energy[b] = 1000 * (b + 1);
    int32_t energy[kVadBands];
    vad_band_energies(&core, scratch, energy);
    for (int b = 0; b < kVadBands; ++b) {
        int64_t sub[4] = {};
        for (int j = 0; j < 4; ++j)
            for (int i = 0; i < len[b]; ++i) {
                const int64_t x = scratch[start[b] + j * len[b] + i] >> 3;
                sub[j] += x * x;
            }
        EXPECT_EQ(energy[b], 1000 * (b + 1) + sub[0] + sub[1] + sub[2] + sub[3] / 2) << b;
        EXPECT_EQ(core.prev_subframe_energy[b], sub[3]) << b;
    }
}

TEST(VadCore, ResultDependsOnlyOnTheCarriedState) {
    // The per-frame values are set anew by every frame: two states that agree
    // in the carried fields give the same result and the same next state.
    const auto scene = burst_scene(10, 6, 4, 90, ovu_test::kPeakMinus6dBFS);
    VadCoreState a{}, b{};
    for (int f = 0; f < 89; ++f) {
        vad_core_classify(&a, frame_at(scene, f));
        vad_core_classify(&b, frame_at(scene, f));
    }
    for (int i = 0; i < kVadBands; ++i) {
        b.noise_level[i] = 7;
        b.inv_noise_level[i] = 1234567;
        b.noise_bias[i] = 99;
        b.smoothed_ratio[i] = 3;
    }
    EXPECT_EQ(vad_core_classify(&a, frame_at(scene, 89)), vad_core_classify(&b, frame_at(scene, 89)));
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
}

}  // namespace
}  // namespace ovu
