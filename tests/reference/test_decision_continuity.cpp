// Every decision of the suppressor on a level or a probability is a
// continuous function of its input: nudging the input across the place of
// a former threshold by a rounding's worth moves the output by no more
// than that. Builds that round differently (fast and plain paths, x86_64
// and ARM) then agree in every frame; a step here comes back as a second
// of output that two builds disagree on (LongRun).
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/denormals.h"
#include "kernels/lane_math.h"
#include "ns/ns.h"
#include "ns/ns_math.h"
#include "support/bf_fixture.h"

namespace ovu {
namespace {

// The former jumps were 7 % (2^t) and 0.1 to 1 (the others); a rounding's
// nudge of the input now moves an output by less than this.
constexpr float kNudgeTolerance = 1e-3f;

TEST(DecisionContinuity, CoarsePowerHasNoStepsAtTheTruncationsTurns) {
    // t - 1/2 crossing the integers -4 .. -1 and 1 .. 3: the bases 0.5 and 2
    // have the exact log2 -1 and 1, so t is -y and y.
    for (const float base : {0.5f, 2.0f}) {
        for (const float step : {0.5f, 1.5f, 2.5f, 3.5f}) {
            if (base == 2.0f && step == 0.5f) continue;  // t = 1/2: no step there
            const float below = step * (1.0f - 1e-6f), above = step * (1.0f + 1e-6f);
            alignas(16) float bases[8], exponents[8] = {below, above, below, above, below, above, below, above};
            alignas(16) float out[8];
            std::fill(std::begin(bases), std::end(bases), base);
            vec_pow(bases, exponents, out, 8);
            const float lanes[2] = {f4_lane(f4_pow_exp2_lean(f4_splat(base == 2.0f ? below : -below)), 0),
                                    f4_lane(f4_pow_exp2_lean(f4_splat(base == 2.0f ? above : -above)), 0)};
            const std::string where = "base " + std::to_string(base) + ", exponent " + std::to_string(step);
            EXPECT_NEAR(out[1] / out[0], 1.0f, 1e-4f) << where << " (four lanes)";
            EXPECT_NEAR(lane_pow(base, above) / lane_pow(base, below), 1.0f, 1e-4f) << where << " (one lane)";
            EXPECT_NEAR(lanes[1] / lanes[0], 1.0f, 1e-4f) << where << " (the gain's 2^t)";
        }
    }
}

// A handle's suppressor, initialised and configured (16 kHz).
struct Suppressor {
    ovu_test::BfBuffer b;
    Suppressor() {
        b.init();
        b.config();
    }
    NsState& ns() { return b.state().ns; }
    NsScratch& rows() { return b.state().scratch.ns; }
};

// The row a stage writes, for an input set up by prepare(nudge) with nudge
// 1 - e and 1 + e: the largest difference between the two.
float largest_step(const std::function<void(Suppressor&, float)>& prepare, void (*stage)(NsState*, NsScratch*),
                   const std::function<const float*(Suppressor&)>& row, float e) {
    const FlushDenormals flush;
    std::vector<float> out[2];
    for (int side = 0; side < 2; ++side) {
        Suppressor s;
        prepare(s, side == 0 ? 1.0f - e : 1.0f + e);
        stage(&s.ns(), &s.rows());
        out[side].assign(row(s), row(s) + kBins);
    }
    float largest = 0.0f;
    for (int k = 0; k < kBins; ++k) largest = std::max(largest, std::fabs(out[1][k] - out[0][k]));
    return largest;
}

// zeta after the stage's time average is target: zeta held 0, xi target / 0.3.
void set_zeta(Suppressor& s, const std::function<float(int)>& target) {
    for (int k = 0; k < kBins; ++k) {
        s.ns().prio_snr_avg[k] = 0.0f;
        s.rows().prio_snr[k] = target(k) / 0.3f;
    }
}

struct AbsenceCase {
    const char* name;
    std::function<void(Suppressor&, float)> prepare;
    bool read_p_local;  // else the absence q
};

TEST(DecisionContinuity, SpeechAbsenceAcrossItsFormerThresholds) {
    const AbsenceCase cases[] = {
        // The band mean at -10 dB on a rise (from -13 dB); bins 100..110 far
        // above it, where q is 1 less the frame factor.
        {"frame factor at -10 dB",
         [](Suppressor& s, float nudge) {
             s.ns().frame_snr = 0.05f;
             s.ns().frame_snr_peak = 0.0f;
             set_zeta(s, [](int k) { return k >= 100 && k <= 110 ? 20.0f : 0.0f; });
             // The band mean 20 * 11 / 255 scaled to 0.1 (-10 dB), nudged.
             const float scale = 0.1f * nudge / (20.0f * 11.0f / 255.0f);
             for (int k = 100; k <= 110; ++k) s.rows().prio_snr[k] *= scale;
         },
         false},
        // A frame at -2 dB, 12 dB below the peak, whose band mean rises or
        // falls by a rounding's worth.
        {"onset of a barely rising frame",
         [](Suppressor& s, float nudge) {
             set_zeta(s, [](int) { return 0.63f; });
             s.ns().frame_snr = 0.63f * nudge;
             s.ns().frame_snr_peak = 10.0f;
         },
         false},
        // Local factors of 0.25 across the speech band (-8.77 dB), so that
        // their mean meets the clearing's threshold.
        {"speech band at a factor mean of 0.25",
         [](Suppressor& s, float nudge) {
             const float level = std::pow(10.0f, (-10.0f + 5.0f * (0.25f - 0.005f) / 0.995f) / 10.0f);
             set_zeta(s, [&](int) { return level * nudge; });
         },
         true},
    };
    for (const AbsenceCase& c : cases) {
        const float step = largest_step(c.prepare, ns_speech_absence,
                                        [&](Suppressor& s) { return c.read_p_local ? s.rows().p_local : s.rows().absence; },
                                        1e-5f);
        EXPECT_LT(step, kNudgeTolerance) << c.name;
    }
    // The remembered peak moves as little.
    float peaks[2];
    for (int side = 0; side < 2; ++side) {
        Suppressor s;
        cases[1].prepare(s, side == 0 ? 1.0f - 1e-5f : 1.0f + 1e-5f);
        ns_speech_absence(&s.ns(), &s.rows());
        peaks[side] = s.ns().frame_snr_peak;
    }
    EXPECT_NEAR(peaks[0], peaks[1], 1e-3f);
}

TEST(DecisionContinuity, NoisePresenceAtTheSmoothedPowersThreshold) {
    // A power below its minimum (gamma_min < 1: presence 0 from the power)
    // and the smoothed power at 1.67 times the biased minimum, nudged.
    const float step = largest_step(
        [](Suppressor& s, float nudge) {
            for (int k = 0; k < kBins; ++k) {
                s.ns().min_power[k] = 100.0f;
                s.ns().smoothed_power[k] = 100.0f * 1.66f * 1.67f * nudge;
                s.rows().power[k] = 50.0f;
            }
        },
        ns_noise_presence, [](Suppressor& s) { return s.rows().noise_presence; }, 1e-6f);
    EXPECT_LT(step, kNudgeTolerance);
}

TEST(DecisionContinuity, PresenceAndGainAtTheAbsenceCutOff) {
    // q = 0.9f and the next float up, where p used to fall from 0.97 (this
    // frame's) to 0 (the nudge only picks the side). (The hand-written combination of 32-bit NEON, which
    // hands groups with an exponent near a step of 2^t to the portable
    // loop, is held to that loop to the bit by the gain stage's tests.)
    const auto at_cut_off = [](Suppressor& s, float nudge) {
        for (int k = 0; k < kBins; ++k) {
            s.ns().ns_input_spectrum[k] = {30.0f, 0.0f};
            s.rows().power[k] = 900.0f;
            s.ns().noise_power[k] = 100.0f;
            s.ns().prio_memory[k] = 9.0f;
            s.rows().absence[k] = nudge < 1.0f ? 0.9f : std::nextafter(0.9f, 1.0f);
        }
    };
    for (const bool gain : {false, true}) {
        const float step = largest_step(at_cut_off, ns_spectral_gain,
                                        [&](Suppressor& s) { return gain ? s.rows().gain : s.rows().presence; }, 0.5f);
        EXPECT_LT(step, kNudgeTolerance) << (gain ? "gain" : "presence");
    }
}

}  // namespace
}  // namespace ovu
