// Stage 7: the speech-absence probability from the averaged a-priori SNR,
// then the log-spectral-amplitude gain under speech-presence uncertainty
// and its application to the spectrum.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <iterator>

#include "ns/ns.h"
#include "common/lanes.h"
#include "ns/ns_math.h"
#include "ns/ns_snr_lanes.h"
#include "common/lane_math.h"

namespace ovu {
namespace {

// Speech-absence probability.
constexpr double kZetaOld = 0.7;                   // time averaging of xi
constexpr double kZetaNew = 0.30000000000000004;   // 1 - 0.7 in double precision
constexpr float kLevelFloorDb = -10.0f;            // at or below: smallest presence factor
constexpr float kLevelFullDb = -5.0f;              // at or above: presence factor 1
constexpr float kFactorMin = 0.005f;               // 0.004999999888241291
constexpr double kFactorMinRamp = 0.005;           // the same inside the ramp, in double
constexpr double kFactorSlope = 0.995;
constexpr float kRampWidthDb = 5.0f;
constexpr float kPeakMinDb = 0.0f, kPeakMaxDb = 10.0f;
constexpr float kSilentFrameDb = -100.0f;          // level of a frame SNR that is not positive
constexpr float kSpeechBandThreshold = 0.25f;
constexpr float kAbsenceMax = 0.998f;
constexpr float kSmoothFloor = 1e-6f;              // smallest smoothed SNR
// The stage's decisions on a level or a probability each take effect over
// a transition instead of at a threshold, so that a rounding of their
// input (two builds, or the fast and the plain paths, round differently)
// cannot flip a whole frame or bin from one to the other; outside the
// transitions the rules are the thresholds' own. The widths are the
// narrowest that keep builds within 60 dB of each other in every second of
// a minute of full-scale noise or dense speech (with a margin), and leave
// a syllable's onset as loud as before.
constexpr float kOnsetRise = 0.5f;        // a rise of the frame SNR by this share of it (3 dB) is an onset in full
constexpr float kOnsetRampDb = 1.0f;      // an onset's factor rises from 0.005 at -10 dB to 1 this far above
constexpr float kSpeechBandTaper = 0.05f; // the speech band's clearing fades in over this much of its mean, about 0.25
// The fast path's level in dB: 10 log10(1 + u) / u for u = m - 1, m in
// [sqrt(1/2), sqrt(2)), highest power first, a degree-5 fit of relative
// error (weighted least squares iterated towards equal ripple), 7.5e-6 at
// most in single precision: a degree fewer than the lanes' f4_db_fast,
// which the factors' ramp and the levels' use do not need.
constexpr float kLevelPoly[] = {-0.62066787f, 0.95786917f, -1.1032536f, 1.4443784f, -2.1710474f, 4.3429646f};

// The Hann window of length 31 normalised to unit sum:
// (1 + cos(pi m / 16)) / 32 for m = -15..15, rounded to float; tap 31 is 0.
constexpr int kWideTaps = 31;
constexpr int kWidePad = 31;
constexpr float kWideKernel[kWideTaps + 1] = {
    0.00060046f, 0.0023787646f, 0.0052665747f, 0.0091529135f, 0.01388843f, 0.019291142f,
    0.025153428f, 0.03125f, 0.03734657f, 0.043208856f, 0.04861157f, 0.05334709f,
    0.057233427f, 0.060121235f, 0.06189954f, 0.0625f, 0.06189954f, 0.060121235f,
    0.057233427f, 0.05334709f, 0.04861157f, 0.043208856f, 0.03734657f, 0.03125f,
    0.025153428f, 0.019291142f, 0.01388843f, 0.0091529135f, 0.0052665747f, 0.0023787646f,
    0.00060046f, 0.0f};

// Gain.
constexpr double kPresenceMaxAbsence = 0.9;   // p is computed only below this q
constexpr double kPresenceTaper = 0.2;        // and tapers to 0 over this much of q below it
constexpr float kExpintMaxV = 5.0f;           // above: E1 factor left out
constexpr float kGainFloor = 0.17782794f;     // G_min, -15 dB
constexpr float kGainMin = 1e-6f;
constexpr float kGainMax = 1.0f;
constexpr float kEtaExponent = 2.0f;

// Presence factor of a level in dB: 0.005 up to -10 dB, 1 from -5 dB, a
// linear ramp between.
float presence_factor(float level_db) {
    if (level_db <= kLevelFloorDb) return kFactorMin;
    if (level_db < kLevelFullDb) {
        const float u = (level_db - kLevelFloorDb) / kRampWidthDb;
        return static_cast<float>(kFactorMinRamp + kFactorSlope * static_cast<double>(u));
    }
    return 1.0f;
}

// presence_factor of four levels.
F4 presence_factor4(F4 level_db) {
    const LaneMask floor = f4_less_equal(level_db, f4_splat(kLevelFloorDb));
    const LaneMask ramp = f4_less(level_db, f4_splat(kLevelFullDb)) & ~floor;
    F4 factor = f4_select(floor, f4_splat(kFactorMin), f4_splat(1.0f));
    if (any_lane(ramp)) {
        if constexpr (kFastPaths) {
            const F4 u = (level_db - f4_splat(kLevelFloorDb)) * f4_splat(1.0f / kRampWidthDb);
            const F4 ramped = f4_splat(static_cast<float>(kFactorMinRamp)) + f4_splat(static_cast<float>(kFactorSlope)) * u;
            factor = f4_select(ramp, ramped, factor);
        } else {
            const F4 u = (level_db - f4_splat(kLevelFloorDb)) / f4_splat(kRampWidthDb);
            factor = f4_select(ramp, f4_offset_scale_double(kFactorMinRamp, kFactorSlope, u), factor);
        }
    }
    return factor;
}

// 31-tap smoothing of zeta across bins through the wide work area.
void wide_smooth(NsScratch* frame, const float* x, float* y) {
    static_assert((kWideTaps + 1) / 2 + kBins + kWideTaps - 2 + 5 < kNsWideSmoothInput,
                  "the fixed-tap convolution's reads past its inputs stay in the zero padding");
    smooth_through(frame->wide_smooth_in, kNsWideSmoothInput, kWidePad, frame->wide_smooth_out, kNsWideSmoothOutput, x,
                   kWideKernel, kWideTaps, y);
}

// Frame factor from the frame's level against the remembered peak. A frame
// whose band-mean SNR rises is an onset, with the factor 1 and the peak set
// from its level; one that does not rise is held to the peak. The onset
// counts in proportion to the rise up to kOnsetRise of the SNR, its factor
// ramps up over kOnsetRampDb above -10 dB, and the peak follows in the
// same proportions: a rounding of the SNR moves the factor as little as it
// moves the SNR.
float frame_factor(NsState* ns, float level_db, float frame_snr, float previous_snr) {
    if (level_db <= kLevelFloorDb) return kFactorMin;
    const float peak = ns->frame_snr_peak;
    const float held = presence_factor(level_db - peak);
    const float rise = frame_snr - previous_snr;
    if (!(rise > 0.0f)) return held;
    // frame_snr > 0.1 here (its level is above -10 dB).
    const float onset = std::min(1.0f, rise / (kOnsetRise * frame_snr));
    const float above_floor = std::min(1.0f, (level_db - kLevelFloorDb) / kOnsetRampDb);
    const float onset_factor =
        above_floor == 1.0f ? 1.0f : static_cast<float>(kFactorMinRamp + kFactorSlope * static_cast<double>(above_floor));
    const float new_peak = level_db <= kPeakMinDb ? kPeakMinDb : (level_db >= kPeakMaxDb ? kPeakMaxDb : level_db);
    const float weight = onset * above_floor;
    ns->frame_snr_peak = weight == 1.0f ? new_peak : peak + weight * (new_peak - peak);
    return onset == 1.0f ? onset_factor : held + onset * (onset_factor - held);
}

// The share of p left where q lies within kPresenceTaper below 0.9 (q < 0.9
// given): 1 below that, falling to 0 at 0.9.
float presence_taper(float q) {
    return std::min(1.0f, static_cast<float>((kPresenceMaxAbsence - static_cast<double>(q)) / kPresenceTaper));
}

// The speech-presence probability p of bin k, e^-v given: 0 where the
// absence probability q is 0.9 or more, tapered to 0 towards it.
float presence_of_bin(const NsScratch* frame, int k, float e_term) {
    const float q = frame->absence[k];
    if (!(static_cast<double>(q) < kPresenceMaxAbsence)) return 0.0f;
    const float r = q / (1.0f - q);
    const float w = (frame->prio_snr[k] + 1.0f) * r;
    return (1.0f / (1.0f + w * e_term)) * presence_taper(q);
}

// How far the speech band is cleared for the mean of its local factors:
// in full below 0.25 - kSpeechBandTaper / 2, not at all above 0.25 +
// kSpeechBandTaper / 2, in proportion between (half at 0.25); and the
// factor p of a bin in it then.
float speech_band_clearing(float mean) {
    return std::clamp((kSpeechBandThreshold + 0.5f * kSpeechBandTaper - mean) / kSpeechBandTaper, 0.0f, 1.0f);
}
float cleared_factor(float p, float clearing) { return clearing == 1.0f ? kFactorMin : p + clearing * (kFactorMin - p); }

// Mean of zeta over the frame band (1-based edges).
float frame_band_mean(const NsState* ns, const float* zeta) {
    const float lo = ns->frame_band_lo - 1.0f;
    const float hi = ns->frame_band_hi;
    float sum = 0.0f;
    for (int i = static_cast<int>(lo); static_cast<float>(i) < hi && i < kBins; ++i) sum += zeta[i];
    return sum / (hi - lo);
}

// Speech band: when the local factors are mostly low there, all of it is
// treated as absent.
void clear_speech_band_when_absent(const NsState* ns, NsScratch* frame) {
    const float n = ns->speech_band_lo + ns->speech_band_hi - 1.0f;
    float band_sum = 0.0f;
    for (int i = 2; static_cast<float>(i) < n && i < kBins; ++i) band_sum += frame->p_local[i];
    const float clearing = speech_band_clearing(band_sum / (n - 2.0f));
    if (clearing > 0.0f) {
        for (int i = static_cast<int>(ns->speech_band_lo - 1.0f); static_cast<float>(i) < ns->speech_band_hi && i < kBins; ++i) {
            frame->p_local[i] = cleared_factor(frame->p_local[i], clearing);
        }
    }
}

// G = G_H1^p * G_min^(1 - p), each factor at least 1e-6, clamped to
// [1e-6, 1]; eta = gamma * G_H1^2 for the next frame; X = G * Y. The
// loops are short next to the power functions they follow.
void combine_and_apply_gain(NsState* ns, NsScratch* frame) {
    float* floor_gain = frame->work[0];
    float* absent = frame->work[1];
    float* factor = frame->work[2];
    float with_speech[kBins];
    vec_fill(floor_gain, kBins, kGainFloor);
    vec_pow(frame->gain_h1, frame->presence, with_speech, kBins);
    for (int k = 0; k < kBins; ++k) {
        if (with_speech[k] < kGainMin) with_speech[k] = kGainMin;
        absent[k] = 1.0f - frame->presence[k];
    }
    vec_pow(floor_gain, absent, factor, kBins);
    for (int k = 0; k < kBins; ++k) {
        if (factor[k] < kGainMin) factor[k] = kGainMin;
    }
    // The two lowest bins are not combined: they keep the smallest gain.
    frame->gain[0] = kGainMin;
    frame->gain[1] = kGainMin;
    for (int k = 2; k < kBins; ++k) frame->gain[k] = with_speech[k] * factor[k];

    // eta = gamma * G_H1^2 for the next frame's a-priori SNR.
    float* exponent = frame->work[1];
    float* squared = frame->work[2];
    vec_fill(exponent, kBins, kEtaExponent);
    vec_pow(frame->gain_h1, exponent, squared, kBins);
    for (int k = 0; k < kBins; ++k) ns->prio_memory[k] = frame->post_snr[k] * squared[k];

    for (int k = 0; k < kBins; ++k) {
        float g = frame->gain[k];
        g = g < kGainMax ? g : kGainMax;
        g = g > kGainMin ? g : kGainMin;
        frame->gain[k] = g;
        ns->ns_output_spectrum[k] = {g * ns->ns_input_spectrum[k].re, g * ns->ns_input_spectrum[k].im};
    }
}

// presence_taper in four lanes for q <= 0.9f, in single precision from the
// float above 0.9f (p stays above 0 at 0.9f, as there).
constexpr float kTaperEnd = 0.90000004f;
static_assert(kTaperEnd > 0.9 && static_cast<float>(kPresenceMaxAbsence) < 0.9);
[[gnu::always_inline]] inline F4 presence_taper_lanes(F4 q) {
    return f4_min_fast(f4_splat(1.0f), (f4_splat(kTaperEnd) - q) * f4_splat(static_cast<float>(1.0 / kPresenceTaper)));
}

// The fast path of ns_spectral_gain, SNRs included, four bins at a time in
// four passes, each with fewer live constants (one pass for all of it
// reloads most of its fifty constants for every group, and GCC reloads
// fewer in the shorter passes): the refreshed SNRs with the ratio
// xi / (1 + xi) they give, kept in a work row; e^-v by f4_exp_negative_fast
// and the presence probability p as (1 - q) / ((1 - q) + (xi + 1) q e^-v)
// (one reciprocal); G_H1 with the E1 factor from f4_exp_half_e1_fast (no
// E1, no list of the bins that need it); then the combination and
// application above with the same coarse powers and the bounds by
// vmax/vmin. On 32-bit ARM the first and third passes are one pass of
// hand-written NEON code and so is the last (refresh_and_gain_h1_neon,
// combine_groups_neon), with every constant in a register; the portable
// passes stay beside them, the same values, for other targets and as their
// reference. Bin 256 goes through the same
// steps as a group of copies of itself with the precise power and the
// quotient xi / (1 + xi) divided, as the one-bin steps give it (exactly 1
// for a huge xi).
[[gnu::always_inline]] inline F4 presence_lanes(F4 q, F4 xi, F4 v) {
    const F4 one = f4_splat(1.0f);
    // (double)q < 0.9 exactly when q <= (float)0.9, the float just below 0.9.
    const LaneMask computed = f4_at_or_below(q, static_cast<float>(kPresenceMaxAbsence));
    const F4 present = one - q;
    const F4 odds = present + (xi + one) * q * f4_exp_negative_fast(v);
    return f4_select(computed, (present * f4_reciprocal(odds)) * presence_taper_lanes(q), f4_splat(0.0f));
}

// ratio = xi / (1 + xi); v is not negative: below the smallest normal
// float it counts as 0.
// (kExpintMaxV is e1_factor::kLargestV.)
static_assert(kExpintMaxV == e1_factor::kLargestV);
[[gnu::always_inline]] inline F4 gain_h1_lanes(F4 ratio, F4 v) {
    const F4 g_h1 = f4_select(f4_at_or_above(v, e1_factor::kSmallestV), ratio * f4_exp_half_e1_fast(v), f4_splat(1.0f));
    return f4_select(f4_above(v, kExpintMaxV), ratio, g_h1);
}

// The gain before its bounds and eta, from p, G_H1 and gamma: the three
// coarse powers with one log2 of G_H1 and the floor gain's log2 computed
// once (the values of f4_pow_fast), or for bin 256 the precise ones. There
// G_H1^2 is the square, rounded once, as the library's pow gives it, and
// for p = 0 the gain G_H1^0 G_min^1 is G_min, exactly, without the powers.
template <bool kLastBin>
[[gnu::always_inline]] inline void combine_lanes(F4 p, F4 g_h1, F4 gamma, F4 log2_floor, F4& gain, F4& eta) {
    const F4 one = f4_splat(1.0f), gain_min = f4_splat(kGainMin);
    if constexpr (kLastBin) {
        eta = gamma * (g_h1 * g_h1);
        if (f4_all_positive_zero(p)) {
            gain = f4_splat(kGainFloor);
            return;
        }
        const F4 with_speech = f4_max_fast(f4_pow_precise(g_h1, p), gain_min);
        const F4 factor = f4_max_fast(f4_pow_precise(f4_splat(kGainFloor), one - p), gain_min);
        gain = with_speech * factor;
        return;
    }
    // Neither factor reaches the floor of 1e-6 here: G_H1 is at least
    // xi / (1 + xi) >= 0.03 and p is in [0, 1], so G_H1^p >= 0.03 and
    // G_min^(1 - p) >= G_min.
    const F4 log2_g_h1 = f4_pow_log2_lean(g_h1);
    gain = f4_pow_exp2_lean(p * log2_g_h1) * f4_pow_exp2_lean((one - p) * log2_floor);
    eta = gamma * f4_pow_exp2_lean(f4_splat(kEtaExponent) * log2_g_h1);
}

// The gain's coarse powers (f4_pow_log2_lean and f4_pow_exp2_lean, the
// same operations in the same order, so the same values) with their
// constants passed in, held in registers across the pass. The exponent of
// x > 0 as a float is e - 127 from the integer shift of bits(x) - bits(1),
// exactly the integer the exponent-field trick gives, and the mantissa
// bits of x are put in those of 1 by one bitwise selection.
struct GainPowerConstants {
    I4 mantissa_mask;
    F4 one, half, log2_floor;
    F4 log2_poly[6], exp2_poly[3];
};

[[gnu::always_inline]] inline GainPowerConstants gain_power_constants(F4 log2_floor) {
    using namespace lane_math;
    GainPowerConstants c;
    c.mantissa_mask = i4_opaque(i4_splat(kMantissaMask));
    c.one = f4_opaque(f4_splat(1.0f));
    c.half = f4_opaque(f4_splat(0.5f));
    c.log2_floor = f4_opaque(log2_floor);
#pragma GCC unroll 6
    for (int i = 0; i < 6; ++i) c.log2_poly[i] = f4_opaque(f4_splat(kLog2Poly[i]));
#pragma GCC unroll 3
    for (int i = 0; i < 3; ++i) c.exp2_poly[i] = f4_opaque(f4_splat(kExp2Poly[i]));
    return c;
}

[[gnu::always_inline]] inline F4 log2_kept(F4 x, const GainPowerConstants& c) {
    const I4 bits = f4_bits(x);
    const F4 m = f4_select_bits(c.mantissa_mask, x, c.one);
    F4 p = c.log2_poly[0] * m;
#pragma GCC unroll 4
    for (int i = 1; i < 5; ++i) p = (p + c.log2_poly[i]) * m;
    p = p + c.log2_poly[5];
    const F4 unbiased = i4_to_f4(i4_shift_right<23>(lane_math::bits_sub(bits, f4_bits(c.one))));
    return f4_mul_add(unbiased, m - c.one, p);
}

[[gnu::always_inline]] inline F4 exp2_kept(F4 t, const GainPowerConstants& c) {
    const I4 i = f4_truncate(t - c.half);
    const F4 f = t - i4_to_f4(i);
    const F4 y = f4_mul_add(c.exp2_poly[2], f, f4_mul_add(c.exp2_poly[1], f, c.exp2_poly[0]));
    const F4 scaled = f4_from_bits(lane_math::bits_add(f4_bits(y), lane_math::bits_shift_left<23>(i)));
    const LaneMask near = lane_math::f4_near_exp2_step(f);
    return f4_no_lane(near) ? scaled : lane_math::f4_exp2_across_steps(t, scaled, near);
}

#if defined(OVU_LANES_NEON) && defined(__arm__) && !defined(__aarch64__)
// The combination pass of spectral_gain_fast on 32-bit NEON with the
// registers allocated by hand, every constant held in one for the whole
// pass: the operations of its portable loop lane by lane (vmla rounds the
// product before the sum, as the portable multiply-accumulates do; a
// product and a sum in place of a copied constant and a vmla are the same
// two roundings), so the same values. The multipliers log2's highest
// coefficient, log2 G_min, 2^f's highest coefficient and the step test's
// scale are lanes of q0; the mantissa of G_H1 goes into the bits of 1 by a
// shift and a shift-insert once its exponent is taken. A group with p = +0
// throughout (all its bins' q at 0.9 or more) takes the gain the portable
// loop takes for it, G_min^1 as the coarse powers give it, bounded, from
// memory without the two powers and the bound. The spectrum is
// de-interleaved by its load and interleaved by its store, so that G
// multiplies the real and the imaginary parts as they come. Bins 0 and 1
// are left to the caller.
//
// A group with some exponent near a step of the coarse 2^t is listed (the
// end of its gains) for the caller, which takes that group again by the
// portable loop, where such lanes are blended (f4_exp2_across_steps). The
// test, for each f = t - i: e = ||f - 1/2| - 1/2| is 1/2 less the distance
// to a step, and e times kStepTestScale above 1/2 takes every lane within
// kExp2StepBlend of one (and a margin more); the tests of a group are
// or-ed into q3.
constexpr bool kGainNeon = true;
constexpr float kStepTestScale = 0.5f / (0.5f - 1.001f * lane_math::kExp2StepBlend);
// e > 1/2 - its distance margin, in q3, of f in register F with T free.
#define OVU_GAIN_STEP_TEST(F, T)               \
    "vsub.f32 " T ", " F ", q2\n\t"           \
    "vabs.f32 " T ", " T "\n\t"                \
    "vsub.f32 " T ", " T ", q2\n\t"           \
    "vabs.f32 " T ", " T "\n\t"                \
    "vmul.f32 " T ", " T ", d1[1]\n\t"         \
    "vcgt.f32 " T ", " T ", q2\n\t"           \
    "vorr q3, q3, " T "\n\t"
// The end of a group of combine_groups_neon, from L (q14), the bounded gain
// (q12) on: G_H1^2 = 2^(2 L) into q13, eta = gamma G_H1^2, the gain stored
// and X = G Y; the group listed if a test of it was set, q3 cleared.
#define OVU_GAIN_TAIL                        \
    "vadd.f32 q14, q14, q14\n\t"            \
    "vsub.f32 q15, q14, q2\n\t"             \
    "vcvt.s32.f32 q15, q15\n\t"             \
    "vcvt.f32.s32 q13, q15\n\t"             \
    "vsub.f32 q14, q14, q13\n\t"            \
    OVU_GAIN_STEP_TEST("q14", "q13")         \
    "vmul.f32 q13, q14, d1[0]\n\t"          \
    "vadd.f32 q13, q13, q9\n\t"             \
    "vmul.f32 q13, q13, q14\n\t"            \
    "vadd.f32 q13, q13, q10\n\t"            \
    "vshl.i32 q15, q15, #23\n\t"            \
    "vadd.i32 q13, q13, q15\n\t"            \
    "vld1.32 {d22-d23}, [%[gamma]]!\n\t"    \
    "vmul.f32 q11, q11, q13\n\t"            \
    "vst1.32 {d22-d23}, [%[eta]]!\n\t"      \
    "vst1.32 {d24-d25}, [%[gain]]!\n\t"     \
    "vld2.32 {d26-d29}, [%[y]]!\n\t"        \
    "vorr d6, d6, d7\n\t"                   \
    "vmul.f32 q13, q13, q12\n\t"            \
    "vmul.f32 q14, q14, q12\n\t"            \
    "vpmax.u32 d6, d6, d6\n\t"              \
    "vst2.32 {d26-d29}, [%[x]]!\n\t"        \
    "vmov.32 %[t], d6[0]\n\t"               \
    "str %[gain], [%[list]]\n\t"            \
    "vmov.i32 q3, #0\n\t"                   \
    "cmp %[t], #0\n\t"                      \
    "it ne\n\t"                             \
    "addne %[list], %[list], #4\n\t"        \
    "subs %[n], %[n], #1\n\t"               \
    "bne 1b\n\t"

// Returns the end of the list. Not inlined: its own few live values leave
// the asm the core registers its eleven operands need.
[[gnu::noinline]] float** combine_groups_neon(NsState* ns, NsScratch* frame, F4 log2_floor, F4 gain_absent, float** listed) {
    using namespace lane_math;
    // q1 to q10: 1, 1/2, the step tests (0 at the start of a group), log2's
    // other coefficients, 2^f's other two.
    alignas(16) static constexpr auto kConstants =
        lane_constant_rows({1.0f, 0.5f, 0.0f, kLog2Poly[1], kLog2Poly[2], kLog2Poly[3], kLog2Poly[4], kLog2Poly[5],
                            kExp2Poly[1], kExp2Poly[2]});
    // In one row, which one pointer walks (it ends at the absent gain, one
    // register fewer): q0, the multipliers, log2 G_min among them; q1 to
    // q10; the gain of an absent group.
    alignas(16) float rows[4 + kConstants.size() + 4];
    f4_store(rows, f4_set(kLog2Poly[0], f4_lane(log2_floor, 0), kExp2Poly[0], kStepTestScale));
    std::memcpy(rows + 4, kConstants.data(), sizeof kConstants);
    f4_store(rows + 4 + kConstants.size(), gain_absent);
    const float* constants = rows;
    const float* presence = frame->presence;
    const float* gain_h1 = frame->gain_h1;
    const float* gamma = frame->post_snr;
    float* eta = ns->prio_memory;
    float* gain = frame->gain;
    const float* y = &ns->ns_input_spectrum[0].re;
    float* x = &ns->ns_output_spectrum[0].re;
    int groups = kBins / 4;
    uint32_t any_present;
    asm volatile(
        "vld1.32 {d0-d1}, [%[c]]!\n\t"
        "vld1.32 {d2-d5}, [%[c]]!\n\t"
        "vld1.32 {d6-d9}, [%[c]]!\n\t"
        "vld1.32 {d10-d13}, [%[c]]!\n\t"
        "vld1.32 {d14-d17}, [%[c]]!\n\t"
        "vld1.32 {d18-d21}, [%[c]]!\n\t"
        "1:\n\t"
        // L = log2 G_H1 into q14: the exponent from bits(G_H1) - bits(1),
        // the polynomial of the mantissa m (q12) in q15; whether some p is
        // not +0, from p's halves or-ed and paired.
        "vld1.32 {d22-d23}, [%[p]]!\n\t"
        "vld1.32 {d26-d27}, [%[gh]]!\n\t"
        "vorr d24, d22, d23\n\t"
        "vpmax.u32 d24, d24, d24\n\t"
        "vmov.32 %[t], d24[0]\n\t"
        "vsub.i32 q14, q13, q1\n\t"
        "vshl.i32 q13, q13, #9\n\t"
        "vmov q12, q1\n\t"
        "vsri.32 q12, q13, #9\n\t"
        "vmul.f32 q15, q12, d0[0]\n\t"
        "vadd.f32 q15, q15, q4\n\t"
        "vmul.f32 q15, q15, q12\n\t"
        "vadd.f32 q15, q15, q5\n\t"
        "vmul.f32 q15, q15, q12\n\t"
        "vadd.f32 q15, q15, q6\n\t"
        "vmul.f32 q15, q15, q12\n\t"
        "vadd.f32 q15, q15, q7\n\t"
        "vmul.f32 q15, q15, q12\n\t"
        "vadd.f32 q15, q15, q8\n\t"
        "vshr.s32 q14, q14, #23\n\t"
        "vcvt.f32.s32 q14, q14\n\t"
        "vsub.f32 q13, q12, q1\n\t"
        "vmla.f32 q14, q13, q15\n\t"
        "cmp %[t], #0\n\t"
        "beq 4f\n\t"
        // The exponents p L (q13) and (1 - p) log2 G_min (q11).
        "vmul.f32 q13, q11, q14\n\t"
        "vsub.f32 q11, q1, q11\n\t"
        "vmul.f32 q11, q11, d0[1]\n\t"
        // 2^t: i = trunc(t - 1/2) (q15), f = t - i, the polynomial of f
        // with i added to its exponent field. G_H1^p into q12.
        "vsub.f32 q15, q13, q2\n\t"
        "vcvt.s32.f32 q15, q15\n\t"
        "vcvt.f32.s32 q12, q15\n\t"
        "vsub.f32 q13, q13, q12\n\t"
        OVU_GAIN_STEP_TEST("q13", "q12")
        "vmul.f32 q12, q13, d1[0]\n\t"
        "vadd.f32 q12, q12, q9\n\t"
        "vmul.f32 q12, q12, q13\n\t"
        "vadd.f32 q12, q12, q10\n\t"
        "vshl.i32 q15, q15, #23\n\t"
        "vadd.i32 q12, q12, q15\n\t"
        // G_min^(1 - p) into q13; the gain into q12.
        "vsub.f32 q15, q11, q2\n\t"
        "vcvt.s32.f32 q15, q15\n\t"
        "vcvt.f32.s32 q13, q15\n\t"
        "vsub.f32 q11, q11, q13\n\t"
        OVU_GAIN_STEP_TEST("q11", "q13")
        "vmul.f32 q13, q11, d1[0]\n\t"
        "vadd.f32 q13, q13, q9\n\t"
        "vmul.f32 q13, q13, q11\n\t"
        "vadd.f32 q13, q13, q10\n\t"
        "vshl.i32 q15, q15, #23\n\t"
        "vadd.i32 q13, q13, q15\n\t"
        "vmul.f32 q12, q12, q13\n\t"
        "vmin.f32 q12, q12, q1\n\t"
        OVU_GAIN_TAIL
        "b 5f\n\t"
        // An absent group: its gain, bounded already, and the same tail.
        "4:\n\t"
        "vld1.32 {d24-d25}, [%[c]]\n\t"
        OVU_GAIN_TAIL
        "5:\n\t"
        : [c] "+r"(constants), [p] "+r"(presence), [gh] "+r"(gain_h1), [gamma] "+r"(gamma),
          [eta] "+r"(eta), [gain] "+r"(gain), [y] "+r"(y), [x] "+r"(x), [n] "+r"(groups), [list] "+r"(listed),
          [t] "=&r"(any_present)
        :
        : "cc", "memory", "d0", "d1", "d2", "d3", "d4", "d5", "d6", "d7", "d8", "d9", "d10", "d11", "d12", "d13",
          "d14", "d15", "d16", "d17", "d18", "d19", "d20", "d21", "d22", "d23", "d24", "d25", "d26", "d27", "d28",
          "d29", "d30", "d31");
    return listed;
}
#undef OVU_GAIN_TAIL
#undef OVU_GAIN_STEP_TEST
// The SNRs' refresh and G_H1 in one pass on 32-bit NEON, with the
// registers allocated by hand and every constant held in one: the
// operations of snr_lanes and of spectral_gain_fast's G_H1 pass lane by
// lane, so the same values, without the ratio's row between the two (the
// ratio stays in a register). The weights of eta and of the instant term
// and the E1 factor's highest coefficient are lanes of q0. v >= the
// smallest normal float is taken as bits(v) > 0: v, a NEON product of
// non-negative numbers, is +0 or at least that (NEON flushes subnormal
// results), and 5 is made by an immediate move where it is compared.
void refresh_and_gain_h1_neon(const NsState* ns, NsScratch* frame) {
    using namespace e1_factor;
    constexpr float kEtaWeight = static_cast<float>(ns_snr::kEtaWeight);
    constexpr float kInstantWeight = static_cast<float>(ns_snr::kInstantWeight);
    constexpr auto half_ein = [](int i) { return kHalfEin[i] * kHalfGammaExp; };
    // q0: the multipliers; q1 to q10: 1, the noise floor, the floor of xi,
    // the E1 factor's other coefficients from the highest down.
    alignas(16) static constexpr auto kConstants =
        lane_constant_rows({kEtaWeight, kInstantWeight, half_ein(0), 0.0f},
                           {1.0f, ns_snr::kNoisePowerFloor, ns_snr::kPrioriFloorStored, half_ein(1), half_ein(2),
                            half_ein(3), half_ein(4), half_ein(5), half_ein(6), half_ein(7)});
    static_assert(std::size(kHalfEin) == 8);
    const float* constants = kConstants.data();
    const float* power = frame->power;
    const float* noise = ns->noise_power;
    const float* memory = ns->prio_memory;
    float* gamma = frame->post_snr;
    float* xi = frame->prio_snr;
    float* v = frame->v_term;
    float* gain_h1 = frame->gain_h1;
    int groups = kBins / 4;
    asm volatile(
        "vld1.32 {d0-d3}, [%[c]]!\n\t"
        "vld1.32 {d4-d7}, [%[c]]!\n\t"
        "vld1.32 {d8-d11}, [%[c]]!\n\t"
        "vld1.32 {d12-d15}, [%[c]]!\n\t"
        "vld1.32 {d16-d19}, [%[c]]!\n\t"
        "vld1.32 {d20-d21}, [%[c]]\n\t"
        "1:\n\t"
        // gamma = |Y|^2 / max(lambda, floor) into q12, by the reciprocal
        // estimate and two Newton steps.
        "vld1.32 {d26-d27}, [%[noise]]!\n\t"
        "vld1.32 {d24-d25}, [%[power]]!\n\t"
        "vmax.f32 q13, q13, q2\n\t"
        OVU_NEON_RECIPROCAL("q14", "q13", "q15")
        "vmul.f32 q12, q12, q14\n\t"
        "vld1.32 {d26-d27}, [%[memory]]!\n\t"
        "vst1.32 {d24-d25}, [%[gamma]]!\n\t"
        // xi = 0.95 eta + 0.05 max(gamma - 1, 0), at least its floor, into
        // q13.
        "vmul.f32 q13, q13, d0[0]\n\t"
        "vsub.f32 q14, q12, q1\n\t"
        "vmov.i32 q15, #0\n\t"
        "vmax.f32 q14, q14, q15\n\t"
        "vmla.f32 q13, q14, d0[1]\n\t"
        "vcgt.s32 q14, q13, q3\n\t"
        "vbif q13, q3, q14\n\t"
        "vst1.32 {d26-d27}, [%[xi]]!\n\t"
        // The ratio xi / (1 + xi) into q13, v = gamma times it into q12.
        "vadd.f32 q14, q13, q1\n\t"
        OVU_NEON_RECIPROCAL("q15", "q14", "q11")
        "vmul.f32 q13, q13, q15\n\t"
        "vmul.f32 q12, q12, q13\n\t"
        "vst1.32 {d24-d25}, [%[v]]!\n\t"
        // The E1 factor's polynomial of v into q14, 1 / sqrt(v) into q15.
        "vmul.f32 q14, q12, d1[0]\n\t"
        "vadd.f32 q14, q14, q4\n\t"
        "vmul.f32 q14, q14, q12\n\t"
        "vadd.f32 q14, q14, q5\n\t"
        "vmul.f32 q14, q14, q12\n\t"
        "vadd.f32 q14, q14, q6\n\t"
        "vmul.f32 q14, q14, q12\n\t"
        "vadd.f32 q14, q14, q7\n\t"
        "vmul.f32 q14, q14, q12\n\t"
        "vadd.f32 q14, q14, q8\n\t"
        "vmul.f32 q14, q14, q12\n\t"
        "vadd.f32 q14, q14, q9\n\t"
        "vmul.f32 q14, q14, q12\n\t"
        "vadd.f32 q14, q14, q10\n\t"
        "vrsqrte.f32 q15, q12\n\t"
        "vmul.f32 q11, q12, q15\n\t"
        "vrsqrts.f32 q11, q11, q15\n\t"
        "vmul.f32 q15, q15, q11\n\t"
        "vmul.f32 q11, q12, q15\n\t"
        "vrsqrts.f32 q11, q11, q15\n\t"
        "vmul.f32 q15, q15, q11\n\t"
        // G_H1: the ratio times the factor, 1 where v is +0, the ratio
        // where v > 5.
        "vmul.f32 q15, q15, q14\n\t"
        "vmul.f32 q15, q13, q15\n\t"
        "vcgt.s32 q11, q12, #0\n\t"
        "vbif q15, q1, q11\n\t"
        "vmov.f32 q14, #5.0\n\t"
        "vcgt.s32 q11, q12, q14\n\t"
        "vbit q15, q13, q11\n\t"
        "vst1.32 {d30-d31}, [%[gh]]!\n\t"
        "subs %[n], %[n], #1\n\t"
        "bne 1b\n\t"
        : [c] "+r"(constants), [power] "+r"(power), [noise] "+r"(noise), [memory] "+r"(memory), [gamma] "+r"(gamma),
          [xi] "+r"(xi), [v] "+r"(v), [gh] "+r"(gain_h1), [n] "+r"(groups)
        :
        : "cc", "memory", "d0", "d1", "d2", "d3", "d4", "d5", "d6", "d7", "d8", "d9", "d10", "d11", "d12", "d13",
          "d14", "d15", "d16", "d17", "d18", "d19", "d20", "d21", "d22", "d23", "d24", "d25", "d26", "d27", "d28",
          "d29", "d30", "d31");
}
#else
constexpr bool kGainNeon = false;
[[maybe_unused]] float** combine_groups_neon(NsState*, NsScratch*, F4, F4, float** listed) { return listed; }
[[maybe_unused]] void refresh_and_gain_h1_neon(const NsState*, NsScratch*) {}
#endif

// kHandCode: the combination pass by combine_groups_neon where it is built.
template <bool kHandCode>
void spectral_gain_fast(NsState* ns, NsScratch* frame) {
    float* ratio_row = frame->work[0];  // xi / (1 + xi), for the portable G_H1 pass
    if constexpr (kHandCode && kGainNeon) {
        refresh_and_gain_h1_neon(ns, frame);
    } else {
        for (int k = 0; k + 4 <= kBins; k += 4) {
            F4 gamma, xi, v, ratio;
            ns_snr::snr_lanes(f4_load(frame->power + k), f4_load(ns->noise_power + k), f4_load(ns->prio_memory + k), gamma,
                              xi, v, ratio);
            f4_store(frame->post_snr + k, gamma);
            f4_store(frame->prio_snr + k, xi);
            f4_store(frame->v_term + k, v);
            f4_store(ratio_row + k, ratio);
        }
    }
    {
        // presence_lanes with the constants held.
        const F4 one = f4_opaque(f4_splat(1.0f)), zero = f4_opaque(f4_splat(0.0f));
        const F4 largest_q = f4_opaque(f4_splat(static_cast<float>(kPresenceMaxAbsence)));
        const F4 taper_end = f4_opaque(f4_splat(kTaperEnd));
        const F4 taper_scale = f4_opaque(f4_splat(static_cast<float>(1.0 / kPresenceTaper)));
        const ExpNegativeLanes e_lanes = exp_negative_lanes();
        const auto presence_group = [&](int k, F4 q, LaneMask computed) {
            if (f4_no_lane(computed)) {
                f4_store(frame->presence + k, zero);
                return;
            }
            const F4 present = one - q;
            const F4 e = f4_exp_negative_fast(f4_load(frame->v_term + k), e_lanes);
            const F4 odds = f4_mul_add(present, (f4_load(frame->prio_snr + k) + one) * q, e);
            const F4 p = (present * f4_reciprocal(odds)) * f4_min_fast(one, (taper_end - q) * taper_scale);
            f4_store(frame->presence + k, f4_select(computed, p, zero));
        };
        static_assert((kBins - 1) % 8 == 0);
        for (int k = 0; k + 8 <= kBins; k += 8) {
            // Where q is 0.9 or more in all eight bins of two groups (most
            // of the spectrum in noise) p is 0 there, with no exponential
            // to take: one test for the two.
            const F4 q_low = f4_load(frame->absence + k), q_high = f4_load(frame->absence + k + 4);
            const LaneMask low = f4_at_or_below(q_low, largest_q), high = f4_at_or_below(q_high, largest_q);
            if (f4_no_lane(low | high)) {
                f4_store(frame->presence + k, zero);
                f4_store(frame->presence + k + 4, zero);
                continue;
            }
            presence_group(k, q_low, low);
            presence_group(k + 4, q_high, high);
        }
    }
    if constexpr (!(kHandCode && kGainNeon)) {
        // gain_h1_lanes with the constants held, the factor without its
        // clamps of v, as the lanes where they would act are replaced.
        const E1FactorConstants e1 = e1_factor_constants();
        const F4 one = f4_opaque(f4_splat(1.0f));
        for (int k = 0; k + 4 <= kBins; k += 4) {
            const F4 ratio = f4_load(ratio_row + k), v = f4_load(frame->v_term + k);
            const F4 g_h1 = f4_select(f4_at_or_above(v, e1.smallest_v), ratio * f4_exp_half_e1_in_range(v, e1), one);
            f4_store(frame->gain_h1 + k, f4_select(f4_above(v, e1.largest_v), ratio, g_h1));
        }
    }
    const F4 log2_floor = f4_pow_log2_fast(f4_splat(kGainFloor));
    const GainPowerConstants c = gain_power_constants(log2_floor);
    // G_H1^p G_min^(1 - p) for p = +0, the same for every G_H1: the coarse
    // 2^t of t = 0 * log2 G_H1 = +-0, which is kExp2Poly[2] for either
    // zero, times the coarse G_min (1 - 0 is 1, exactly).
    const F4 gain_absent = exp2_kept(f4_splat(0.0f), c) * exp2_kept(c.log2_floor, c);
    const auto combine_group = [&](int k) {
        // combine_lanes<false> with the constants held: G_H1^p G_min^(1 - p)
        // and eta = gamma G_H1^2 (the exponent 2 t as t + t, the same value).
        const F4 p = f4_load(frame->presence + k);
        const F4 log2_g_h1 = log2_kept(f4_load(frame->gain_h1 + k), c);
        F4 g = gain_absent;
        if (!f4_all_positive_zero(p)) g = exp2_kept(p * log2_g_h1, c) * exp2_kept((c.one - p) * c.log2_floor, c);
        f4_store(ns->prio_memory + k, f4_load(frame->post_snr + k) * exp2_kept(log2_g_h1 + log2_g_h1, c));
        // The two lowest bins are not combined: they keep the smallest gain.
        // The bound below at 1e-6 does not act: G_H1 >= xi / (1 + xi) >=
        // 0.03 and p is in [0, 1], so G_H1^p G_min^(1 - p) >= 0.03 G_min.
        if (k == 0) g = f4_set(kGainMin, kGainMin, f4_lane(g, 2), f4_lane(g, 3));
        g = f4_min_fast(g, c.one);
        f4_store(frame->gain + k, g);
        float* x = &ns->ns_output_spectrum[k].re;
        const float* y = &ns->ns_input_spectrum[k].re;
        f4_store(x, f4_load(y) * f4_shuffle<0, 0, 1, 1>(g, g));
        f4_store(x + 4, f4_load(y + 4) * f4_shuffle<2, 2, 3, 3>(g, g));
    };
    if constexpr (kHandCode && kGainNeon) {
        // The groups with an exponent near a step of 2^t again by the
        // portable loop, which blends those lanes.
        float* listed[kBins / 4];
        float** const end = combine_groups_neon(ns, frame, log2_floor, f4_min_fast(gain_absent, c.one), listed);
        for (float** group_end = listed; group_end != end; ++group_end) {
            combine_group(static_cast<int>(*group_end - frame->gain) - 4);
        }
        // The two lowest bins are not combined: they keep the smallest gain.
        frame->gain[0] = kGainMin;
        frame->gain[1] = kGainMin;
        float* x = &ns->ns_output_spectrum[0].re;
        f4_store(x, f4_load(&ns->ns_input_spectrum[0].re) * f4_splat(kGainMin));
    } else {
        for (int k = 0; k + 4 <= kBins; k += 4) combine_group(k);
    }
    for (int k = kBins - kBins % 4; k < kBins; ++k) {
        ns_snr::refresh_snr_bin(ns, frame, k);
        const F4 xi = f4_splat(frame->prio_snr[k]), v = f4_splat(frame->v_term[k]);
        const F4 p = presence_lanes(f4_splat(frame->absence[k]), xi, v);
        const F4 g_h1 = gain_h1_lanes(xi / (xi + f4_splat(1.0f)), v);
        F4 gain, eta;
        combine_lanes<true>(p, g_h1, f4_splat(frame->post_snr[k]), log2_floor, gain, eta);
        frame->presence[k] = f4_lane(p, 0);
        frame->gain_h1[k] = f4_lane(g_h1, 0);
        ns->prio_memory[k] = f4_lane(eta, 0);
        const float g = std::max(std::min(f4_lane(gain, 0), kGainMax), kGainMin);
        frame->gain[k] = g;
        ns->ns_output_spectrum[k] = {g * ns->ns_input_spectrum[k].re, g * ns->ns_input_spectrum[k].im};
    }
}

// The fast path of ns_speech_absence: zeta in single precision, then one
// pass for the local smoothing, the floors and the presence factors of both
// smoothed SNRs, with the floors tested on the bit patterns and the
// factor's ramp clamped by vmax/vmin (no comparison leaves NEON); the band
// edges as whole bin counts once, not compared bin by bin, and zeta over
// the frame band and the speech band's factors summed in four lanes. The
// levels in dB are not kept: only the factors are read after this stage.
// On 32-bit ARM the pass runs as hand-written NEON code for the factors
// off the ramp (smooth_and_factor_neon), the groups on it after it.
//
// The factor of four smoothed SNRs, with the constants made once before the
// loop and held there (f4_opaque). Four SNRs none of which lies on the ramp
// (with a margin of 0.01 dB at both ends, far wider than the level's error)
// take theirs from two comparisons of the bit patterns, without the level:
// the smallest factor for a positive normal SNR below the ramp, 1 for any
// other, the values the bounds below give them. Otherwise the level as
// f4_db_fast takes it, with a polynomial of a degree fewer: the operations
// of f4_not_positive_normal and db_of_positive_normal but for the
// polynomial, in fewer operations and from fewer constants. With d = bits(x)
// - bits(sqrt(1/2)), the exponent db_of_positive_normal takes from the
// shifted bits, (d + bits(1)) >> 23 less 127, is d >> 23 (arithmetic), and
// its mantissa bits, which adding bits(1) leaves as they are, d & mask; the
// two multipliers (3.0103 dB an octave and the ramp's slope) are lanes of
// one vector, and the ramp is its value at 0 dB plus the slope times the
// level (within a unit in the last place of the floor's value plus the
// slope times the distance to the floor). A smoothed SNR that is not a
// positive normal float has the factor 1.
struct LevelConstants {
    I4 smallest_normal, normal_span, mantissa_mask, sqrt_half;
    I4 ramp_low, ramp_last, below_ramp_last;
    F4 one, multipliers, factor_at_0db, factor_min;
    F4 poly[std::size(kLevelPoly)];
};

// The ramp's ends with their margins, -10.01 and -4.99 dB, as SNRs.
constexpr float kRampLowSnr = 0.0997700f;
constexpr float kRampHighSnr = 0.3169567f;

[[gnu::always_inline]] inline LevelConstants level_constants() {
    using namespace lane_math;
    LevelConstants c;
    c.smallest_normal = i4_opaque(i4_splat(0x00800000));
    c.normal_span = i4_opaque(i4_splat(0x7F000000));
    c.mantissa_mask = i4_opaque(i4_splat(kMantissaMask));
    c.sqrt_half = i4_opaque(i4_splat(kSqrtHalfBits));
    const int32_t low = std::bit_cast<int32_t>(kRampLowSnr), high = std::bit_cast<int32_t>(kRampHighSnr);
    c.ramp_low = i4_opaque(i4_splat(low));
    c.ramp_last = i4_opaque(i4_splat(high - low));
    c.below_ramp_last = i4_opaque(i4_splat(low - 1 - 0x00800000));
    c.one = f4_opaque(f4_splat(1.0f));
    constexpr float kSlopePerDb = static_cast<float>(kFactorSlope) / kRampWidthDb;
    c.multipliers = f4_opaque(f4_set(kDbPerOctave, kSlopePerDb, 0.0f, 0.0f));
    c.factor_at_0db = f4_opaque(f4_splat(static_cast<float>(kFactorMinRamp - static_cast<double>(kLevelFloorDb) * kSlopePerDb)));
    c.factor_min = f4_opaque(f4_splat(kFactorMin));
#pragma GCC unroll 6
    for (size_t i = 0; i < std::size(kLevelPoly); ++i) c.poly[i] = f4_opaque(f4_splat(kLevelPoly[i]));
    return c;
}

[[gnu::always_inline]] inline F4 presence_factor_fast(F4 snr, const LevelConstants& c) {
    using namespace lane_math;
    const I4 bits = f4_bits(snr);
    if (f4_no_lane(i4_at_or_above_unsigned(c.ramp_last, bits_sub(bits, c.ramp_low)))) {
        const LaneMask below = i4_at_or_above_unsigned(c.below_ramp_last, bits_sub(bits, c.smallest_normal));
        return f4_select(below, c.factor_min, c.one);
    }
    const LaneMask invalid = i4_at_or_above_unsigned(bits_sub(bits, c.smallest_normal), c.normal_span);
    const I4 d = bits_sub(bits, c.sqrt_half);
    const F4 u = f4_from_bits((d & c.mantissa_mask) + c.sqrt_half) - c.one;
    const F4 e = i4_to_f4(i4_shift_right<23>(d));
    F4 p = c.poly[0];
#pragma GCC unroll 5
    for (size_t i = 1; i < std::size(c.poly); ++i) p = f4_mul_add(c.poly[i], p, u);
    const F4 db = f4_mul_add_lane<0>(u * p, e, c.multipliers);
    const F4 ramped = f4_mul_add_lane<1>(c.factor_at_0db, db, c.multipliers);
    const F4 bounded = f4_min_fast(f4_max_fast(ramped, c.factor_min), c.one);
    return f4_select(invalid, c.one, bounded);
}

// The bins i >= first with (float)i < edge (edge finite), up to kBins: the
// end of the band loops above.
int band_end(float edge, int first) {
    int end = static_cast<int>(std::ceil(std::min(edge, static_cast<float>(kBins))));
    return std::max(end, first);
}

#if defined(OVU_LANES_NEON) && defined(__arm__) && !defined(__aarch64__)
constexpr bool kAbsenceNeon = true;
// The local smoothing, the floors and the presence factors of
// speech_absence_fast's main loop on 32-bit NEON, with the registers
// allocated by hand and every constant held in one, for factors off the
// ramp: the operations of the portable loop lane by lane (vmla rounds the
// product before the sum), so the same values. The smoothing's weights are
// lanes of q0. A group with some SNR of the two on the ramp is listed (the
// address of its local SNRs) for the caller, which takes its factors
// again by presence_factor_fast from the rows written here; the two tests
// of the portable loop are one here. Returns the end of the list.
const float** smooth_and_factor_neon(const float* zeta, NsScratch* frame, F4 below, const float** listed) {
    const int32_t low = std::bit_cast<int32_t>(kRampLowSnr), high = std::bit_cast<int32_t>(kRampHighSnr);
    const auto bits = [](int32_t b) { return std::bit_cast<float>(b); };
    // q0: the weights; q1 to q8: the floor, the sign bit, the ramp's start,
    // its extent, the smallest normal float, the extent below the ramp, the
    // smallest factor and 1; then the first group's lower neighbours.
    alignas(16) auto constants =
        lane_constant_rows({0.25f, 0.5f, 0.0f, 0.0f}, {kSmoothFloor, bits(INT32_MIN), bits(low), bits(high - low),
                                                       bits(0x00800000), bits(low - 1 - 0x00800000), kFactorMin, 1.0f,
                                                       0.0f});
    static_assert(constants.size() == 40);
    f4_store(constants.data() + 36, below);
    const float* c = constants.data();
    const float* z = zeta;
    const float* z_above = zeta + 1;
    const float* z_next = zeta + 3;
    float* global = frame->global_snr;
    float* local = frame->local_snr;
    float* p_local = frame->p_local;
    float* p_global = frame->p_global;
    int groups = kBins / 4;
    uint32_t on_ramp;
    asm volatile(
        "vld1.32 {d0-d3}, [%[c]]!\n\t"
        "vld1.32 {d4-d7}, [%[c]]!\n\t"
        "vld1.32 {d8-d11}, [%[c]]!\n\t"
        "vld1.32 {d12-d15}, [%[c]]!\n\t"
        "vld1.32 {d16-d19}, [%[c]]\n\t"
        "1:\n\t"
        // The local sum (q9 holds the lower neighbours), each SNR at least
        // the floor where it is negative.
        "vld1.32 {d20-d21}, [%[z]]!\n\t"
        "vld1.32 {d22-d23}, [%[za]]!\n\t"
        "vld1.32 {d24-d25}, [%[g]]\n\t"
        "str %[loc], [%[list]]\n\t"
        "vmul.f32 q9, q9, d0[0]\n\t"
        "vmla.f32 q9, q10, d0[1]\n\t"
        "vmla.f32 q9, q11, d0[0]\n\t"
        "vcgt.u32 q13, q9, q2\n\t"
        "vbit q9, q1, q13\n\t"
        "vcgt.u32 q13, q12, q2\n\t"
        "vbit q12, q1, q13\n\t"
        "vst1.32 {d18-d19}, [%[loc]]!\n\t"
        "vst1.32 {d24-d25}, [%[g]]!\n\t"
        // Whether each lies on the ramp (q13, q15), and the factor below
        // it or above it (q14, q15).
        "vsub.i32 q13, q9, q3\n\t"
        "vcge.u32 q13, q4, q13\n\t"
        "vsub.i32 q14, q9, q5\n\t"
        "vcge.u32 q14, q6, q14\n\t"
        "vbsl q14, q7, q8\n\t"
        "vsub.i32 q15, q12, q3\n\t"
        "vcge.u32 q15, q4, q15\n\t"
        "vorr q13, q13, q15\n\t"
        "vsub.i32 q15, q12, q5\n\t"
        "vcge.u32 q15, q6, q15\n\t"
        "vbsl q15, q7, q8\n\t"
        "vst1.32 {d28-d29}, [%[pl]]!\n\t"
        "vst1.32 {d30-d31}, [%[pg]]!\n\t"
        "vorr d26, d26, d27\n\t"
        "vpmax.u32 d26, d26, d26\n\t"
        "vld1.32 {d18-d19}, [%[zn]]!\n\t"
        "vmov.32 %[t], d26[0]\n\t"
        "cmp %[t], #0\n\t"
        "it ne\n\t"
        "addne %[list], %[list], #4\n\t"
        "subs %[n], %[n], #1\n\t"
        "bne 1b\n\t"
        : [c] "+r"(c), [z] "+r"(z), [za] "+r"(z_above), [zn] "+r"(z_next), [g] "+r"(global), [loc] "+r"(local),
          [pl] "+r"(p_local), [pg] "+r"(p_global), [list] "+r"(listed), [n] "+r"(groups), [t] "=&r"(on_ramp)
        :
        : "cc", "memory", "d0", "d1", "d2", "d3", "d4", "d5", "d6", "d7", "d8", "d9", "d10", "d11", "d12", "d13",
          "d14", "d15", "d16", "d17", "d18", "d19", "d20", "d21", "d22", "d23", "d24", "d25", "d26", "d27", "d28",
          "d29", "d30", "d31");
    return listed;
}
#else
constexpr bool kAbsenceNeon = false;
[[maybe_unused]] const float** smooth_and_factor_neon(const float*, NsScratch*, F4, const float** listed) { return listed; }
#endif

// kHandCode: the main loop by smooth_and_factor_neon where it is built.
template <bool kHandCode>
void speech_absence_fast(NsState* ns, NsScratch* frame) {
    float* zeta = ns->prio_snr_avg;
    const F4 zeta_old = f4_splat(static_cast<float>(kZetaOld)), zeta_new = f4_splat(static_cast<float>(kZetaNew));
    for (int k = 0; k + 4 <= kBins; k += 4) {
        f4_store(zeta + k, f4_mul_add(zeta_old * f4_load(zeta + k), zeta_new, f4_load(frame->prio_snr + k)));
    }
    zeta[kBins - 1] = static_cast<float>(kZetaOld) * zeta[kBins - 1] + static_cast<float>(kZetaNew) * frame->prio_snr[kBins - 1];
    wide_smooth(frame, zeta, frame->global_snr);

    const float previous_snr = ns->frame_snr;
    {
        const float lo = ns->frame_band_lo - 1.0f;
        const float hi = ns->frame_band_hi;
        const int first = static_cast<int>(lo), end = band_end(hi, first);
        // Summed in four lanes, as the speech band's factors below.
        F4 sums = f4_splat(0.0f);
        int i = first;
        for (; i + 4 <= end; i += 4) sums = sums + f4_load(zeta + i);
        float sum = f4_sum_in_order(sums);
        for (; i < end; ++i) sum += zeta[i];
        ns->frame_snr = sum / (hi - lo);
    }

    // Local smoothing with 0 beyond the edge bins: the first group's lower
    // neighbours shifted in from a zero, the upper ones of the last group
    // of four within the row (bin 256 is the tail below).
    const F4 quarter = f4_opaque(f4_splat(0.25f)), half = f4_opaque(f4_splat(0.5f)), floor = f4_opaque(f4_splat(kSmoothFloor));
    const LevelConstants c = level_constants();
    F4 below = f4_extract<3>(f4_splat(0.0f), f4_load(zeta));
    if constexpr (kHandCode && kAbsenceNeon) {
        const float* listed[kBins / 4];
        const float** const end = smooth_and_factor_neon(zeta, frame, below, listed);
        for (const float** g = listed; g != end; ++g) {
            const int k = static_cast<int>(*g - frame->local_snr);
            f4_store(frame->p_local + k, presence_factor_fast(f4_load(frame->local_snr + k), c));
            f4_store(frame->p_global + k, presence_factor_fast(f4_load(frame->global_snr + k), c));
        }
    } else {
        for (int k = 0; k + 4 <= kBins; k += 4) {
            const float* z = zeta + k;
            const F4 local_sum = f4_mul_add(f4_mul_add(quarter * below, half, f4_load(z)), quarter, f4_load(z + 1));
            const F4 local = f4_select(f4_negative(local_sum), floor, local_sum);
            const F4 global_in = f4_load(frame->global_snr + k);
            const F4 global = f4_select(f4_negative(global_in), floor, global_in);
            f4_store(frame->local_snr + k, local);
            f4_store(frame->global_snr + k, global);
            f4_store(frame->p_local + k, presence_factor_fast(local, c));
            f4_store(frame->p_global + k, presence_factor_fast(global, c));
            below = f4_load(z + 3);
        }
    }
    {
        // Bin 256 in every lane.
        constexpr int k = kBins - 1;
        const F4 global_tail = f4_splat(frame->global_snr[k]);
        const F4 local_sum = quarter * f4_splat(zeta[k - 1]) + half * f4_splat(zeta[k]);
        const F4 local = f4_select(f4_negative(local_sum), floor, local_sum);
        const F4 global = f4_select(f4_negative(global_tail), floor, global_tail);
        frame->local_snr[k] = f4_lane(local, 0);
        frame->global_snr[k] = f4_lane(global, 0);
        frame->p_local[k] = f4_lane(presence_factor_fast(local, c), 0);
        frame->p_global[k] = f4_lane(presence_factor_fast(global, c), 0);
    }
    const float frame_level = ns->frame_snr > 0.0f
                                  ? static_cast<float>(10.0 * std::log10(static_cast<double>(ns->frame_snr)))
                                  : kSilentFrameDb;

    // Speech band: mostly low local factors there clear all of it.
    {
        const float n = ns->speech_band_lo + ns->speech_band_hi - 1.0f;
        const int end = band_end(n, 2);
        F4 sums = f4_splat(0.0f);
        int i = 2;
        for (; i + 4 <= end; i += 4) sums = sums + f4_load(frame->p_local + i);
        float band_sum = f4_sum_in_order(sums);
        for (; i < end; ++i) band_sum += frame->p_local[i];
        const float clearing = speech_band_clearing(band_sum / (n - 2.0f));
        if (clearing > 0.0f) {
            const int first = static_cast<int>(ns->speech_band_lo - 1.0f);
            for (int b = first, stop = band_end(ns->speech_band_hi, first); b < stop; ++b) {
                frame->p_local[b] = cleared_factor(frame->p_local[b], clearing);
            }
        }
    }

    const F4 p_frame = f4_splat(frame_factor(ns, frame_level, ns->frame_snr, previous_snr));
    const F4 one = f4_splat(1.0f), absence_max = f4_splat(kAbsenceMax);
    for (int k = 0; k + 4 <= kBins; k += 4) {
        const F4 q = one - (f4_load(frame->p_global + k) * f4_load(frame->p_local + k)) * p_frame;
        f4_store(frame->absence + k, f4_min_fast(q, absence_max));
    }
    const float q = 1.0f - (frame->p_global[kBins - 1] * frame->p_local[kBins - 1]) * f4_lane(p_frame, 0);
    frame->absence[kBins - 1] = std::min(q, kAbsenceMax);
}

}  // namespace

void ns_speech_absence(NsState* ns, NsScratch* frame) {
    if constexpr (kFastPaths) {
        speech_absence_fast<true>(ns, frame);
        return;
    }
    // zeta, four bins at a time, bin 256 alone.
    for_groups_of_four(
        kBins,
        [&](int k) {
            const F4 old_zeta = f4_load(ns->prio_snr_avg + k), xi = f4_load(frame->prio_snr + k);
            if constexpr (kFastPaths) {
                f4_store(ns->prio_snr_avg + k, f4_splat(static_cast<float>(kZetaOld)) * old_zeta +
                                                   f4_splat(static_cast<float>(kZetaNew)) * xi);
            } else {
                f4_store(ns->prio_snr_avg + k, f4_mix_double(kZetaOld, old_zeta, kZetaNew, xi));
            }
        },
        [&](int k) {
            ns->prio_snr_avg[k] = static_cast<float>(kZetaOld * static_cast<double>(ns->prio_snr_avg[k]) +
                                                     kZetaNew * static_cast<double>(frame->prio_snr[k]));
        });
    const float* zeta = ns->prio_snr_avg;
    // Three-tap local smoothing; the edge bins take 0 for the missing
    // neighbour, the bins between go four at a time.
    const auto local_bin = [&](int k) {
        const float below = k > 0 ? zeta[k - 1] : 0.0f;
        const float above = k < kBins - 1 ? zeta[k + 1] : 0.0f;
        frame->local_snr[k] = (0.25f * below + 0.5f * zeta[k]) + 0.25f * above;
    };
    local_bin(0);
    int k = 1;
    for (; k + 4 < kBins; k += 4) {
        const F4 sum = (f4_splat(0.25f) * f4_load(zeta + k - 1) + f4_splat(0.5f) * f4_load(zeta + k)) +
                       f4_splat(0.25f) * f4_load(zeta + k + 1);
        f4_store(frame->local_snr + k, sum);
    }
    for (; k < kBins; ++k) local_bin(k);
    wide_smooth(frame, zeta, frame->global_snr);

    const float previous_snr = ns->frame_snr;
    ns->frame_snr = frame_band_mean(ns, zeta);

    // Negative smoothed SNRs are raised to the floor.
    const auto floor_bin = [](float* x) {
        if (*x < 0.0f) *x = kSmoothFloor;
    };
    for_groups_of_four(
        kBins,
        [&](int b) {
            const F4 local = f4_load(frame->local_snr + b);
            const F4 global = f4_load(frame->global_snr + b);
            const F4 zero = f4_splat(0.0f), floor = f4_splat(kSmoothFloor);
            f4_store(frame->local_snr + b, f4_select(f4_less(local, zero), floor, local));
            f4_store(frame->global_snr + b, f4_select(f4_less(global, zero), floor, global));
        },
        [&](int b) {
            floor_bin(&frame->local_snr[b]);
            floor_bin(&frame->global_snr[b]);
        });
    vec_log10(frame->local_snr, frame->local_level, kBins);
    vec_log10(frame->global_snr, frame->global_level, kBins);
    const float frame_level = ns->frame_snr > 0.0f
                                  ? static_cast<float>(10.0 * std::log10(static_cast<double>(ns->frame_snr)))
                                  : kSilentFrameDb;

    // Levels in dB and every bin's factor; a level that is not a number
    // keeps 1.
    for_groups_of_four(
        kBins,
        [&](int b) {
            const F4 local = f4_splat(10.0f) * f4_load(frame->local_level + b);
            const F4 global = f4_splat(10.0f) * f4_load(frame->global_level + b);
            f4_store(frame->local_level + b, local);
            f4_store(frame->global_level + b, global);
            f4_store(frame->p_local + b, presence_factor4(local));
            f4_store(frame->p_global + b, presence_factor4(global));
        },
        [&](int b) {
            frame->local_level[b] = 10.0f * frame->local_level[b];
            frame->global_level[b] = 10.0f * frame->global_level[b];
            frame->p_local[b] = presence_factor(frame->local_level[b]);
            frame->p_global[b] = presence_factor(frame->global_level[b]);
        });

    clear_speech_band_when_absent(ns, frame);

    const float p_frame = frame_factor(ns, frame_level, ns->frame_snr, previous_snr);
    const auto absence_bin = [&](int b) {
        const float q = 1.0f - (frame->p_global[b] * frame->p_local[b]) * p_frame;
        frame->absence[b] = q < kAbsenceMax ? q : kAbsenceMax;
    };
    for_groups_of_four(
        kBins,
        [&](int b) {
            const F4 q = f4_splat(1.0f) - (f4_load(frame->p_global + b) * f4_load(frame->p_local + b)) * f4_splat(p_frame);
            if constexpr (kFastPaths) {
                f4_store(frame->absence + b, f4_min_fast(q, f4_splat(kAbsenceMax)));
            } else {
                f4_store(frame->absence + b, f4_select(f4_less(q, f4_splat(kAbsenceMax)), q, f4_splat(kAbsenceMax)));
            }
        },
        absence_bin);
}

void ns_spectral_gain(NsState* ns, NsScratch* frame) {
    if constexpr (kFastPaths) {
        spectral_gain_fast<true>(ns, frame);
        return;
    }
    ns_refresh_snr(ns, frame);

    float* neg_v = frame->work[0];
    float* e_term = frame->work[1];
    for_groups_of_four(
        kBins, [&](int k) { f4_store(neg_v + k, -f4_load(frame->v_term + k)); },
        [&](int k) { neg_v[k] = -frame->v_term[k]; });
    vec_exp(neg_v, e_term, kBins);

    // The presence probability p, and G_H1 where it needs no E1; the bins
    // with 0 < v <= 5 are listed for the E1 factor.
    const auto presence_bin = [&](int k) {
        const float xi = frame->prio_snr[k];
        frame->presence[k] = presence_of_bin(frame, k, e_term[k]);
        frame->gain_h1[k] = frame->v_term[k] > kExpintMaxV ? xi / (xi + 1.0f) : 1.0f;
    };
    for_groups_of_four(
        kBins,
        [&](int k) {
            const F4 q = f4_load(frame->absence + k);
            const F4 xi = f4_load(frame->prio_snr + k);
            const F4 one = f4_splat(1.0f);
            const F4 v = f4_load(frame->v_term + k);
            const LaneMask high_v = f4_greater(v, f4_splat(kExpintMaxV));
            const LaneMask computed = f4_less_double(q, kPresenceMaxAbsence);
            const F4 w = (xi + one) * (q / (one - q));
            alignas(16) float p[4];
            f4_store(p, f4_select(computed, one / (one + w * f4_load(e_term + k)), f4_splat(0.0f)));
            for (int l = 0; l < 4; ++l) {
                if (p[l] != 0.0f) p[l] *= presence_taper(frame->absence[k + l]);
            }
            f4_store(frame->presence + k, f4_load(p));
            f4_store(frame->gain_h1 + k, f4_select(high_v, xi / (xi + one), one));
        },
        presence_bin);

    // The listed arguments and their E1 values go into the work rows that
    // held -v and e^-v, which are not read again.
    int listed = 0;
    uint16_t e1_bin[kBins];
    float* e1_arg = frame->work[0];
    float* e1 = frame->work[1];
    for (int k = 0; k < kBins; ++k) {
        const float v = frame->v_term[k];
        e1_bin[listed] = static_cast<uint16_t>(k);
        e1_arg[listed] = v;
        listed += !(v > kExpintMaxV) && v > 0.0f;
    }
    vec_expint_e1(e1_arg, e1, listed);
    for (int i = 0; i < listed; ++i) {
        const int b = e1_bin[i];
        const float xi = frame->prio_snr[b];
        const float y = 0.5f * e1[i];
        frame->gain_h1[b] = static_cast<float>(static_cast<double>(xi / (xi + 1.0f)) * std::exp(static_cast<double>(y)));
    }

    combine_and_apply_gain(ns, frame);
}

// ----- one bin at a time: the reference of the two halves above -----

void ns_speech_absence_plain(NsState* ns, NsScratch* frame) {
    for (int k = 0; k < kBins; ++k) {
        ns->prio_snr_avg[k] = static_cast<float>(kZetaOld * static_cast<double>(ns->prio_snr_avg[k]) +
                                                 kZetaNew * static_cast<double>(frame->prio_snr[k]));
    }
    const float* zeta = ns->prio_snr_avg;
    for (int k = 0; k < kBins; ++k) {
        const float below = k > 0 ? zeta[k - 1] : 0.0f;
        const float above = k < kBins - 1 ? zeta[k + 1] : 0.0f;
        frame->local_snr[k] = (0.25f * below + 0.5f * zeta[k]) + 0.25f * above;
    }
    wide_smooth(frame, zeta, frame->global_snr);

    const float previous_snr = ns->frame_snr;
    ns->frame_snr = frame_band_mean(ns, zeta);

    for (int k = 0; k < kBins; ++k) {
        if (frame->local_snr[k] < 0.0f) frame->local_snr[k] = kSmoothFloor;
        if (frame->global_snr[k] < 0.0f) frame->global_snr[k] = kSmoothFloor;
    }
    vec_log10(frame->local_snr, frame->local_level, kBins);
    vec_log10(frame->global_snr, frame->global_level, kBins);
    for (int k = 0; k < kBins; ++k) {
        frame->local_level[k] = 10.0f * frame->local_level[k];
        frame->global_level[k] = 10.0f * frame->global_level[k];
    }
    const float frame_level = ns->frame_snr > 0.0f
                                  ? static_cast<float>(10.0 * std::log10(static_cast<double>(ns->frame_snr)))
                                  : kSilentFrameDb;

    // Every bin's factor is set; a level that is not a number keeps 1.
    for (int k = 0; k < kBins; ++k) {
        frame->p_local[k] = presence_factor(frame->local_level[k]);
        frame->p_global[k] = presence_factor(frame->global_level[k]);
    }

    clear_speech_band_when_absent(ns, frame);

    const float p_frame = frame_factor(ns, frame_level, ns->frame_snr, previous_snr);
    for (int k = 0; k < kBins; ++k) {
        const float q = 1.0f - (frame->p_global[k] * frame->p_local[k]) * p_frame;
        frame->absence[k] = q < kAbsenceMax ? q : kAbsenceMax;
    }
}

void ns_spectral_gain_plain(NsState* ns, NsScratch* frame) {
    ns_refresh_snr(ns, frame);

    float* neg_v = frame->work[0];
    float* e_term = frame->work[1];
    for (int k = 0; k < kBins; ++k) neg_v[k] = -frame->v_term[k];
    vec_exp(neg_v, e_term, kBins);

    for (int k = 0; k < kBins; ++k) {
        float g_h1 = 1.0f;
        const float xi = frame->prio_snr[k];
        const float v = frame->v_term[k];
        frame->presence[k] = presence_of_bin(frame, k, e_term[k]);
        if (v > kExpintMaxV) {
            g_h1 = xi / (xi + 1.0f);
        } else if (v > 0.0f) {
            const float y = 0.5f * expint_e1(v);
            g_h1 = static_cast<float>(static_cast<double>(xi / (xi + 1.0f)) * std::exp(static_cast<double>(y)));
        }
        frame->gain_h1[k] = g_h1;
    }

    combine_and_apply_gain(ns, frame);
}

void ns_speech_absence_portable(NsState* ns, NsScratch* frame) {
    if constexpr (kFastPaths) {
        speech_absence_fast<false>(ns, frame);
    } else {
        ns_speech_absence(ns, frame);
    }
}
void ns_spectral_gain_portable(NsState* ns, NsScratch* frame) {
    if constexpr (kFastPaths) {
        spectral_gain_fast<false>(ns, frame);
    } else {
        ns_spectral_gain(ns, frame);
    }
}

void ns_compute_gain(NsState* ns, NsScratch* frame) {
    ns_speech_absence(ns, frame);
    ns_spectral_gain(ns, frame);
}

}  // namespace ovu
