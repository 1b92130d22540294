// The final output of OvuBf_Run: the suppressor pass, the final gain chosen
// by the speech decision, and the suppressor's effect on a noisy scene.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "support/bf_fixture.h"
#include "support/plane_wave.h"
#include "vad/vad_signals.h"
#include "support/lcg.h"

namespace {

using ovu_test::BfRunner;

std::vector<int16_t> seeded_frame(uint32_t& seed, int32_t scale) {
    std::vector<int16_t> frame(512);
    for (auto& s : frame) {
        ovu_test::lcg_step(seed);
        s = static_cast<int16_t>((static_cast<int32_t>(seed >> 16) - 32768) / scale);
    }
    return frame;
}

// Makes the built-in detector report speech on the next frames.
void force_speech(BfRunner& r) {
    for (int32_t& slot : r.state().vad.ring) slot = 1;
}

TEST(BfOutput, FinalGainFollowsTheSpeechDecision) {
    BfConfigParam c = ovu_test::default_config();
    c.output_gain = 0.5f;
    BfRunner speech(c), no_speech(c);
    uint32_t seed = 12;
    for (int f = 0; f < 40; ++f) {
        const auto frame = seeded_frame(seed, 8);
        force_speech(speech);  // adaptation is not gated: both adapt alike
        ASSERT_EQ(speech.run(frame.data()), BF_OK);
        ASSERT_EQ(no_speech.run(frame.data()), BF_OK);
        if (f < 8) continue;
        // Same accumulator, final gain 0.63 against 0.5 * 0.63 = 0.315;
        // each output is truncated toward zero.
        int nonzero = 0;
        for (int i = 0; i < 128; ++i) {
            ASSERT_LE(std::abs(speech.output[i] - 2 * no_speech.output[i]), 2) << "frame " << f << " sample " << i;
            nonzero += speech.output[i] != 0;
        }
        EXPECT_GT(nonzero, 64) << f;
    }
}

TEST(BfOutput, SilentCases) {
    struct Case {
        const char* name;
        float output_gain;
        uint32_t vad_enable;
    };
    const Case cases[] = {
        {"output gain 0", 0.0f, 0},
        {"gated adaptation that never adapts", 0.7f, 1},
    };
    for (const Case& c : cases) {
        BfConfigParam config = ovu_test::default_config();
        config.output_gain = c.output_gain;
        config.vad_enable = c.vad_enable;
        BfRunner r(config);
        uint32_t seed = 5;
        for (int f = 0; f < 60; ++f) {
            if (c.vad_enable) force_speech(r);
            ASSERT_EQ(r.run(seeded_frame(seed, 4).data()), BF_OK);
            for (int16_t s : r.output) ASSERT_EQ(s, 0) << c.name << ", frame " << f;
        }
    }
}

// Level in dB of interleaved-free mono samples over [from, to) frames.
double level_db(const std::vector<int16_t>& out, int from, int to) {
    double sum = 0;
    for (int i = from * 128; i < to * 128; ++i) sum += static_cast<double>(out[i]) * out[i];
    return 10.0 * std::log10(sum / ((to - from) * 128.0) + 1e-12);
}

TEST(BfOutput, SuppressorLowersThePausesAndKeepsTheBursts) {
    // Bursts of a harmonic source from the look direction (the same on
    // every microphone of the linear array) with pauses, plus independent
    // white noise on each microphone at 0 dB SNR against the bursts.
    constexpr int kFrames = 700, kOn = 40, kOff = 60, kLead = 160;
    const int n = kFrames * 128;
    const auto tone = ovu_test::burst_scene(kLead, kOn, kOff, kFrames, ovu_test::kPeakMinus18dBFS, 3);
    double tone_power = 0;
    int tone_samples = 0;
    for (int f = kLead; f < kLead + kOn; ++f)
        for (int i = 0; i < 128; ++i, ++tone_samples) tone_power += std::pow(tone[f * 128 + i], 2);
    const double noise_rms = std::sqrt(tone_power / tone_samples);
    std::vector<int16_t> input(static_cast<size_t>(n) * 4);
    for (int m = 0; m < 4; ++m) {
        const auto noise = ovu_test::white_noise(131072, noise_rms, 40 + m);
        for (int t = 0; t < n; ++t) {
            input[4 * t + m] = static_cast<int16_t>(std::lround(tone[t] + noise[t]));
        }
    }

    std::vector<int16_t> out[2];
    const uint32_t modes[2] = {0, 15};
    for (int run = 0; run < 2; ++run) {
        BfConfigParam c = ovu_test::default_config();
        c.noise_supression_mode = modes[run];
        c.output_gain = 1.0f;
        BfRunner r(c);
        for (int f = 0; f < kFrames; ++f) {
            ASSERT_EQ(r.run(&input[static_cast<size_t>(f) * 512]), BF_OK);
            out[run].insert(out[run].end(), r.output.begin(), r.output.end());
        }
    }
    // The output lags the input by 768 samples, six frames; measure the
    // inner part of each burst and pause after the suppressor's start-up.
    constexpr int kDelay = 6, kMargin = 8;
    double burst_loss = 0, pause_drop = 0;
    int bursts = 0;
    for (int start = kLead + 2 * (kOn + kOff); start + kOn + kOff <= kFrames - kDelay; start += kOn + kOff, ++bursts) {
        const int b0 = start + kDelay + kMargin, b1 = start + kOn + kDelay - kMargin / 2;
        const int p0 = start + kOn + kDelay + kMargin, p1 = start + kOn + kOff + kDelay - kMargin / 2;
        burst_loss += level_db(out[0], b0, b1) - level_db(out[1], b0, b1);
        pause_drop += level_db(out[0], p0, p1) - level_db(out[1], p0, p1);
    }
    ASSERT_GT(bursts, 0);
    burst_loss /= bursts;
    pause_drop /= bursts;
    std::printf("suppression at mode 15 against mode 0: pauses %.1f dB lower, bursts %.1f dB lower (%d bursts)\n",
                pause_drop, burst_loss, bursts);
    EXPECT_GE(pause_drop, 10.0);
    EXPECT_LE(burst_loss, 3.0);
}

// The whole state stays finite; outputs are 16-bit by construction.
bool suppressor_finite(const ovu::NsState& ns, const ovu::NsScratch& rows) {
    for (int k = 0; k < ovu::kBins; ++k) {
        const float v[] = {ns.avg_noise_power[k], ns.noise_power[k], ns.prio_memory[k], rows.gain[k],
                           ns.smoothed_power[k], ns.min_power[k], ns.prio_snr_avg[k],
                           ns.ns_output_spectrum[k].re, ns.ns_output_spectrum[k].im};
        for (float x : v)
            if (!std::isfinite(x)) return false;
    }
    return std::isfinite(ns.frame_snr) && std::isfinite(ns.frame_snr_peak);
}

TEST(BfOutput, HardInputsKeepTheSuppressorFinite) {
    struct Case {
        const char* name;
        int32_t scale;     // divides a full-range random sample
        bool full_scale;   // alternating extremes instead
    };
    const Case cases[] = {{"random", 1, false}, {"full scale", 1, true}, {"near silence", 20000, false}};
    for (const Case& c : cases) {
        BfRunner r;
        uint32_t seed = 31;
        for (int f = 0; f < 400; ++f) {
            auto frame = seeded_frame(seed, c.scale);
            if (c.full_scale)
                for (size_t i = 0; i < frame.size(); ++i) frame[i] = (i / 8) % 2 ? INT16_MIN : INT16_MAX;
            ASSERT_EQ(r.run(frame.data()), BF_OK);
        }
        EXPECT_TRUE(suppressor_finite(r.state().ns, r.state().scratch.ns)) << c.name;
    }
}

}  // namespace
