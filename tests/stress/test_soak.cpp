// One hour of simulated audio at 16 kHz through one handle: speech bursts,
// noise, digital silence, full-scale clipping, and a microphone that goes
// dead and comes back, in a one-minute cycle. After every event the output
// returns to its level on plain noise within two seconds, it never sticks
// at full scale, the state stays finite, and a cycle costs no more at the
// end of the hour than at its start.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "bf/bf_state.h"
#include "ovu.h"
#include "vad/vad_signals.h"
#include "support/lcg.h"

namespace {

constexpr int kRate = 16000;
constexpr int kFramesPerSecond = kRate / 128;  // 125
constexpr int kCycleSeconds = 60;
constexpr int kCycles = 60;

enum class Scene { Speech, Silence, Noise, Clipping, DeadMic };

// What plays at second s of the cycle.
Scene scene_at(int s) {
    if (s < 20) return Scene::Speech;
    if (s < 25) return Scene::Silence;
    if (s < 35) return Scene::Noise;
    if (s < 37) return Scene::Clipping;
    if (s < 47) return Scene::Noise;
    if (s < 52) return Scene::DeadMic;
    return Scene::Noise;
}

struct Meter {
    double sum = 0;
    long count = 0;
    void add(int16_t s) {
        sum += static_cast<double>(s) * s;
        ++count;
    }
    double db() const { return 10.0 * std::log10(sum / std::max(1L, count) + 1e-9); }
};

bool finite_state(const ovu::BfState& s) {
    for (int k = 0; k < ovu::kBins; ++k) {
        for (int m = 0; m < ovu::kMics; ++m) {
            if (!std::isfinite(s.beam.weights[k][m].re) || !std::isfinite(s.beam.weights[k][m].im)) return false;
        }
        if (!std::isfinite(s.ns.noise_power[k]) || !std::isfinite(s.scratch.ns.gain[k])) return false;
    }
    return true;
}

TEST(Soak, OneHourOfEventsWithRecovery) {
    std::vector<float> buffer(OvuBf_GetBufferSize() / sizeof(float) + 1);
    const BfInitParam init{128, kRate, 5, 4};
    BfConfigParam config{20, -60, 15, 1, 0.7f, 1};
    void* h = OvuBf_Init(buffer.data(), &init);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(OvuBf_Config(h, &config), BF_OK);
    ASSERT_EQ(OvuBf_Setshape(h, BF_GEOMETRY_LINEAR), BF_OK);
    const auto& state = *static_cast<const ovu::BfState*>(h);

    std::vector<int16_t> frame(512), output(128);
    const int32_t values[3] = {-32768, -32768, -32768};
    uint32_t seed = 2024;
    int64_t t = 0;
    std::vector<double> cycle_ms;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        Meter reference, after_clipping, after_dead_mic;
        long full_scale_run = 0, longest_full_scale = 0;
        const auto start = std::chrono::steady_clock::now();
        for (int f = 0; f < kCycleSeconds * kFramesPerSecond; ++f) {
            const int second = f / kFramesPerSecond;
            const Scene scene = scene_at(second);
            // Speech: one second of a harmonic tone near -12 dBFS, one off.
            const bool tone = scene == Scene::Speech && second % 2 == 0;
            for (int i = 0; i < 128; ++i, ++t) {
                const int16_t voice = tone ? ovu_test::harmonic_sample(t, ovu_test::kPeakMinus12dBFS) : 0;
                for (int m = 0; m < 4; ++m) {
                    ovu_test::lcg_step(seed);
                    const int32_t noise = static_cast<int32_t>(seed >> 23) - 256;  // about -45 dBFS
                    int32_t v = voice + noise;
                    if (scene == Scene::Silence) v = 0;
                    if (scene == Scene::Clipping) v = (i / 16) % 2 ? INT16_MAX : INT16_MIN;
                    if (scene == Scene::DeadMic && m == 2) v = 0;
                    frame[4 * i + m] = static_cast<int16_t>(v);
                }
            }
            ASSERT_EQ(OvuBf_Run(h, frame.data(), output.data(), values), BF_OK);
            for (int16_t s : output) {
                if (second >= 27 && second < 35) reference.add(s);
                if (second >= 39 && second < 47) after_clipping.add(s);
                if (second >= 54) after_dead_mic.add(s);
                if (scene != Scene::Clipping && second != 37 && (s == INT16_MAX || s == INT16_MIN)) {
                    longest_full_scale = std::max(longest_full_scale, ++full_scale_run);
                } else {
                    full_scale_run = 0;
                }
            }
        }
        cycle_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        ASSERT_TRUE(finite_state(state)) << "cycle " << cycle;
        // Two seconds after each event the output is back at the noise level.
        EXPECT_NEAR(after_clipping.db(), reference.db(), 3.0) << "cycle " << cycle;
        EXPECT_NEAR(after_dead_mic.db(), reference.db(), 3.0) << "cycle " << cycle;
        EXPECT_LT(longest_full_scale, 128) << "cycle " << cycle;
        if (cycle % 10 == 0 || cycle == kCycles - 1) {
            std::printf("cycle %2d: %.0f ms for 60 s of audio; noise %.1f dB, after clipping %.1f dB, "
                        "after the dead microphone %.1f dB\n",
                        cycle, cycle_ms.back(), reference.db(), after_clipping.db(), after_dead_mic.db());
        }
    }
    // Cost per cycle: the fastest of the last ten against the fastest of the
    // first ten (the minimum is robust against a busy machine).
    const double first = *std::min_element(cycle_ms.begin(), cycle_ms.begin() + 10);
    const double last = *std::min_element(cycle_ms.end() - 10, cycle_ms.end());
    std::printf("fastest cycle: first ten %.0f ms, last ten %.0f ms (real-time load %.1f %% of a core)\n", first, last,
                last / 600.0);
    EXPECT_LT(last, 1.3 * first);
}

}  // namespace
