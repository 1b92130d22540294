// The same input gives the same output on every target, within what the
// transform library's builds allow: they differ in the last bits between
// x86_64 and armhf. The beam agrees to one step in both averaging modes:
// the sliding covariance keeps the weight solve well conditioned, and the
// exponential average, which forgets its identity start and leaves only the
// 1e-4 loading, is factorised rather than inverted, so the solve keeps the
// digits its condition number allows (at frame 300 of this scene both
// targets give the stored frames exactly).
//
// The stored frames are taken long after the suppressor's noise estimate has
// started (frame 135), and they are not merely the library's own print: the
// independent double-precision reference of the frame path reproduces them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "reference/side_by_side.h"
#include "support/bf_fixture.h"
#include "support/lcg.h"

namespace {

using ovu_test::BfRunner;

// Integer-only scene: a shared source reaching the four microphones with
// whole-sample delays, plus private noise on each, 12 dB below the source.
// (With the private noise 24 dB below, the exponential average is so close to
// singular after 300 frames that x86_64 and armhf differ by more than half
// the output's level: its frame could not be stored for both.)
std::vector<int16_t> integer_scene(int frames) {
    const int n = frames * 128;
    std::vector<int32_t> source(static_cast<size_t>(n) + 8);
    uint32_t seed = 77;
    for (auto& v : source) {
        ovu_test::lcg_step(seed);
        v = static_cast<int32_t>(seed >> 18) - 8192;
    }
    std::vector<int16_t> out(static_cast<size_t>(n) * 4);
    for (int t = 0; t < n; ++t) {
        for (int m = 0; m < 4; ++m) {
            ovu_test::lcg_step(seed);
            const int32_t priv = static_cast<int32_t>(seed >> 20) - 2048;
            out[4 * t + m] = static_cast<int16_t>(source[t + 2 * m] + priv);
        }
    }
    return out;
}

// The stored frame: the output of the 300th frame.
constexpr int kGoldenFrame = 300;

const int16_t kGoldenFrames[2][128] = {
#include "bf/golden_beam_frames.inc"
};

TEST(BfTargets, OutputMatchesTheStoredFramesWithinTheTransformsRounding) {
    constexpr int kFrames = kGoldenFrame;
    const auto input = integer_scene(kFrames);
    for (uint32_t mode : {0u, 1u}) {
        BfConfigParam c = ovu_test::default_config();
        c.noise_estimation = mode;
        BfRunner r(c, ovu_test::init_param(16000, 5), 1);
        for (int f = 0; f < kFrames; ++f) ASSERT_EQ(r.run(&input[static_cast<size_t>(f) * 512]), BF_OK);
        if (std::getenv("OVU_PRINT_GOLDEN") != nullptr) {
            for (int16_t s : r.output) std::printf("%d, ", s);
            std::printf("\n");
        }
        const int16_t* golden = kGoldenFrames[mode];
        double error = 0, signal = 0;
        for (int i = 0; i < 128; ++i) {
            // The plain paths keep the frames to one step; the fast paths
            // are held to their accuracy by FastPaths, on louder frames.
            if (!OVU_FAST_PATHS) {
                ASSERT_LE(std::abs(r.output[i] - golden[i]), 1) << "mode " << mode << ", sample " << i;
            }
            error += std::pow(r.output[i] - golden[i], 2);
            signal += std::pow(golden[i], 2);
        }
        EXPECT_LE(std::sqrt(error / signal), 0.03) << "mode " << mode;
    }
}

TEST(BfTargets, StoredFramesAgreeWithTheReference) {
    const auto input = integer_scene(kGoldenFrame);
    for (uint32_t mode : {0u, 1u}) {
        BfConfigParam c = ovu_test::default_config();
        c.noise_estimation = mode;
        const auto runs = ovu_test::run_side_by_side(ovu_test::init_param(16000, 5), c, 1, input);
        const int16_t* reference = &runs.reference[(kGoldenFrame - 1) * 128];
        const double agreement = ovu_test::agreement_db(kGoldenFrames[mode], reference, 0, 128);
        std::printf("stored frame of mode %u against the reference: %.1f dB\n", mode, agreement);
        // Measured: 99.3 dB with the sliding window, 57.5 dB with the
        // exponential average, on both targets. With the exponential
        // average about one frame in five of this scene agrees to only 57
        // to 70 dB (its covariance is nearly singular), the others to 90;
        // the stored frame is one of the few since the suppressor's
        // decisions became continuous (90.9 dB before).
        EXPECT_GE(agreement, mode == 1 ? 80.0 : 50.0) << "mode " << mode;
    }
}

}  // namespace
