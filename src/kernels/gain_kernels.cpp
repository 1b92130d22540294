// The suppressor's kernels of stage 7: the speech-absence probability's
// averaged SNR, smoothing, floors and presence factors, and the gain's SNR
// refresh with G_H1, its presence probability and the combination of the
// gains with their application to the spectrum.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <iterator>

#include "kernels/e1_factor.h"
#include "kernels/gain_constants.h"
#include "kernels/kernels.h"
#include "kernels/lane_math.h"
#include "kernels/lanes.h"
#include "kernels/ns_lanes.h"

namespace ovu::kernels {
namespace {

using namespace ns_lanes;
using namespace gain_constants;

constexpr int kGroupedBins = kBins - kBins % 4;  // bins of the groups of four
constexpr int kLast = kBins - 1;

// The fast path's level in dB: 10 log10(1 + u) / u for u = m - 1, m in
// [sqrt(1/2), sqrt(2)), highest power first, a degree-5 fit of relative
// error (weighted least squares iterated towards equal ripple), 7.5e-6 at
// most in single precision: a degree fewer than the lanes' f4_db_fast,
// which the factors' ramp and the levels' use do not need.
constexpr float kLevelPoly[] = {-0.62066787f, 0.95786917f, -1.1032536f, 1.4443784f, -2.1710474f, 4.3429646f};

static_assert(kExpintMaxV == e1_factor::kLargestV);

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
    c.factor_at_0db =
        f4_opaque(f4_splat(static_cast<float>(kFactorMinRamp - static_cast<double>(kLevelFloorDb) * kSlopePerDb)));
    c.factor_min = f4_opaque(f4_splat(kFactorMin));
#pragma GCC unroll 6
    for (size_t i = 0; i < std::size(kLevelPoly); ++i) c.poly[i] = f4_opaque(f4_splat(kLevelPoly[i]));
    return c;
}

// Whether some lane of snr lies on the factors' ramp (with its margins).
[[gnu::always_inline]] inline LaneMask on_ramp(F4 snr, const LevelConstants& c) {
    using namespace lane_math;
    return i4_at_or_above_unsigned(c.ramp_last, bits_sub(f4_bits(snr), c.ramp_low));
}

// The factor of an SNR off the ramp: the smallest factor for a positive
// normal SNR below it, 1 for any other.
[[gnu::always_inline]] inline F4 factor_off_ramp(F4 snr, const LevelConstants& c) {
    using namespace lane_math;
    const LaneMask below = i4_at_or_above_unsigned(c.below_ramp_last, bits_sub(f4_bits(snr), c.smallest_normal));
    return f4_select(below, c.factor_min, c.one);
}

[[gnu::always_inline]] inline F4 presence_factor_fast(F4 snr, const LevelConstants& c) {
    using namespace lane_math;
    if (f4_no_lane(on_ramp(snr, c))) return factor_off_ramp(snr, c);
    const I4 bits = f4_bits(snr);
    const LaneMask invalid = i4_at_or_above_unsigned(bits_sub(bits, c.smallest_normal), c.normal_span);
    const I4 d = bits_sub(bits, c.sqrt_half);
    const F4 u = f4_from_bits((d & c.mantissa_mask) + c.sqrt_half) - c.one;
    const F4 e = i4_to_f4(i4_shift_right<23>(d));
    F4 p = c.poly[0];
#pragma GCC unroll 5
    for (size_t i = 1; i < std::size(c.poly); ++i) p = f4_mul_add_fast(c.poly[i], p, u);
    const F4 db = f4_mul_add_by_lane_fast<0>(u * p, e, c.multipliers);
    const F4 ramped = f4_mul_add_by_lane_fast<1>(c.factor_at_0db, db, c.multipliers);
    const F4 bounded = f4_min_fast(f4_max_fast(ramped, c.factor_min), c.one);
    return f4_select(invalid, c.one, bounded);
}

// p of four bins from q, xi and v: (1 - q) / ((1 - q) + (xi + 1) q e^-v),
// 0 where q is 0.9 or more; the constants passed in.
struct PresenceConstants {
    F4 one, zero, largest_q;
    ExpNegativeLanes exp;
};
[[gnu::always_inline]] inline PresenceConstants presence_constants() {
    return {f4_opaque(f4_splat(1.0f)), f4_opaque(f4_splat(0.0f)),
            f4_opaque(f4_splat(static_cast<float>(kPresenceMaxAbsence))), exp_negative_lanes()};
}
[[gnu::always_inline]] inline F4 presence_of(F4 q, LaneMask computed, F4 xi, F4 v, const PresenceConstants& c) {
    const F4 present = c.one - q;
    const F4 e = f4_exp_negative_fast(v, c.exp);
    const F4 odds = f4_mul_add_fast(present, (xi + c.one) * q, e);
    return f4_select(computed, present * f4_reciprocal(odds), c.zero);
}

// G_H1 of four bins from the ratio xi / (1 + xi) and v: the ratio times
// the E1 factor for v at least the smallest normal float, 1 below it, the
// ratio alone above 5.
[[gnu::always_inline]] inline F4 gain_h1_of(F4 ratio, F4 v, const E1FactorConstants& e1, F4 one) {
    const F4 g_h1 = f4_select(f4_at_or_above(v, e1.smallest_v), ratio * f4_exp_half_e1_in_range(v, e1), one);
    return f4_select(f4_above(v, e1.largest_v), ratio, g_h1);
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
    return f4_from_bits(lane_math::bits_add(f4_bits(y), lane_math::bits_shift_left<23>(i)));
}

}  // namespace

// ----- speech absence -----

void zeta_average_plain(const NsRows& r, int first, int end) {
    for (int k = first; k < end; ++k) {
        r.prio_snr_avg[k] = static_cast<float>(kZetaOld * static_cast<double>(r.prio_snr_avg[k]) +
                                               kZetaNew * static_cast<double>(r.prio_snr[k]));
    }
}

void zeta_average_fast(const NsRows& r) {
    const F4 old_weight = f4_splat(static_cast<float>(kZetaOld)), new_weight = f4_splat(static_cast<float>(kZetaNew));
    float* zeta = r.prio_snr_avg;
    const float* xi = r.prio_snr;
    for (int k = 0; k < kGroupedBins; k += 4) {
        f4_store(zeta, f4_mul_add_fast(old_weight * f4_load(zeta), new_weight, next4(xi)));
        zeta = walk(zeta, 4);
    }
    r.prio_snr_avg[kLast] =
        static_cast<float>(kZetaOld) * r.prio_snr_avg[kLast] + static_cast<float>(kZetaNew) * r.prio_snr[kLast];
}

float band_sum_plain(const float* x, int first, int end) {
    float sum = 0.0f;
    for (int i = first; i < end; ++i) sum += x[i];
    return sum;
}

float band_sum_fast(const float* x, int first, int end) {
    F4 sums = f4_splat(0.0f);
    int i = first;
    for (; i + 4 <= end; i += 4) sums = sums + f4_load(x + i);
    float sum = f4_sum_in_order(sums);
    for (; i < end; ++i) sum += x[i];
    return sum;
}

// Scheduled after the registers are allocated: GCC's scheduling before it
// spills the level's constants (11 % more instructions on 64-bit ARM).
[[OVU_NO_PRESCHEDULE]] void absence_factors_fast(const NsRows& r) {
    const float* zeta = r.prio_snr_avg;
    // Local smoothing with 0 beyond the edge bins: the first group's lower
    // neighbours shifted in from a zero, the upper ones of the last group
    // of four within the row (bin 256 is the tail below).
    const F4 quarter = f4_opaque(f4_splat(0.25f)), half = f4_opaque(f4_splat(0.5f));
    const F4 floor = f4_opaque(f4_splat(kSmoothFloor));
    const LevelConstants c = level_constants();
    F4 below = f4_extract<3>(f4_splat(0.0f), f4_load(zeta));
    const float* z = zeta;
    const float* z_above = zeta + 1;
    const float* z_next = zeta + 3;
    float* local_row = r.local_snr;
    float* global_row = r.global_snr;
    float* p_local = r.p_local;
    float* p_global = r.p_global;
    for (int k = 0; k < kGroupedBins; k += 4) {
        const F4 local_sum = f4_mul_add(f4_mul_add(quarter * below, half, next4(z)), quarter, next4(z_above));
        const F4 local = f4_select(f4_negative(local_sum), floor, local_sum);
        const F4 global_in = f4_load(global_row);
        const F4 global = f4_select(f4_negative(global_in), floor, global_in);
        put4(local_row, local);
        put4(global_row, global);
        // Off the ramp (the most groups) the factors without the level.
        if (f4_no_lane(on_ramp(local, c) | on_ramp(global, c))) {
            put4(p_local, factor_off_ramp(local, c));
            put4(p_global, factor_off_ramp(global, c));
        } else {
            put4(p_local, presence_factor_fast(local, c));
            put4(p_global, presence_factor_fast(global, c));
        }
        below = next4(z_next);
    }
    // Bin 256 in every lane.
    const F4 global_tail = f4_splat(r.global_snr[kLast]);
    const F4 local_sum = quarter * f4_splat(zeta[kLast - 1]) + half * f4_splat(zeta[kLast]);
    const F4 local = f4_select(f4_negative(local_sum), floor, local_sum);
    const F4 global = f4_select(f4_negative(global_tail), floor, global_tail);
    r.local_snr[kLast] = f4_lane(local, 0);
    r.global_snr[kLast] = f4_lane(global, 0);
    r.p_local[kLast] = f4_lane(presence_factor_fast(local, c), 0);
    r.p_global[kLast] = f4_lane(presence_factor_fast(global, c), 0);
}

void absence_fast(const NsRows& r, float p_frame) {
    const F4 frame_factor = f4_splat(p_frame);
    const F4 one = f4_splat(1.0f), absence_max = f4_splat(kAbsenceMax);
    const float* p_global = r.p_global;
    const float* p_local = r.p_local;
    float* absence = r.absence;
    for (int k = 0; k < kGroupedBins; k += 4) {
        const F4 q = one - (next4(p_global) * next4(p_local)) * frame_factor;
        put4(absence, f4_min_fast(q, absence_max));
    }
    const float q = 1.0f - (r.p_global[kLast] * r.p_local[kLast]) * p_frame;
    r.absence[kLast] = std::min(q, kAbsenceMax);
}

// ----- the gain -----

void gain_h1_fast(const NsRows& r, float* ratio_row) {
    const E1FactorConstants e1 = e1_factor_constants();
    const F4 one = f4_opaque(f4_splat(1.0f));
    snr_rows<true>(r, ratio_row);
    // G_H1 in a pass of its own, the ratio from the work row: one pass for
    // both holds more constants than the registers.
    const float* ratio_in = ratio_row;
    const float* v_in = r.v_term;
    float* gain_h1 = r.gain_h1;
    for (int k = 0; k < kGroupedBins; k += 4) put4(gain_h1, gain_h1_of(next4(ratio_in), next4(v_in), e1, one));
}

void gain_presence_fast(const NsRows& r) {
    const PresenceConstants c = presence_constants();
    const auto group = [&](int k, F4 q, LaneMask computed) {
        if (f4_no_lane(computed)) {
            f4_store(r.presence + k, c.zero);
            return;
        }
        f4_store(r.presence + k, presence_of(q, computed, f4_load(r.prio_snr + k), f4_load(r.v_term + k), c));
    };
    static_assert(kGroupedBins % 8 == 0);
    for (int k = 0; k < kGroupedBins; k += 8) {
        // Where q is 0.9 or more in all eight bins of two groups (most of
        // the spectrum in noise) p is 0 there, with no exponential to take:
        // one test for the two. (double)q < 0.9 exactly when q <= (float)0.9.
        const F4 q_low = f4_load(r.absence + k), q_high = f4_load(r.absence + k + 4);
        const LaneMask low = f4_at_or_below(q_low, c.largest_q), high = f4_at_or_below(q_high, c.largest_q);
        if (f4_no_lane(low | high)) {
            f4_store(r.presence + k, c.zero);
            f4_store(r.presence + k + 4, c.zero);
            continue;
        }
        group(k, q_low, low);
        group(k + 4, q_high, high);
    }
}

void gain_combine_fast(const NsRows& r) {
    const GainPowerConstants c = gain_power_constants(f4_pow_log2_fast(f4_splat(kGainFloor)));
    // G_H1^p G_min^(1 - p) for p = +0, the same for every G_H1: the coarse
    // 2^t of t = 0 * log2 G_H1 = +-0, which is kExp2Poly[2] for either zero,
    // times the coarse G_min (1 - 0 is 1, exactly).
    const F4 gain_absent = exp2_kept(f4_splat(0.0f), c) * exp2_kept(c.log2_floor, c);
    const float* presence = r.presence;
    const float* gain_h1 = r.gain_h1;
    const float* gamma = r.post_snr;
    float* eta = r.prio_memory;
    float* gain_row = r.gain;
    const float* y = &r.spectrum[0].re;
    float* x = &r.output[0].re;
    for (int k = 0; k < kGroupedBins; k += 4) {
        // G_H1^p G_min^(1 - p) and eta = gamma G_H1^2 (the exponent 2 t as
        // t + t, the same value).
        const F4 p = next4(presence);
        const F4 log2_g_h1 = log2_kept(next4(gain_h1), c);
        F4 g = gain_absent;
        if (!f4_all_positive_zero(p)) g = exp2_kept(p * log2_g_h1, c) * exp2_kept((c.one - p) * c.log2_floor, c);
        put4(eta, next4(gamma) * exp2_kept(log2_g_h1 + log2_g_h1, c));
        // The bound below at 1e-6 does not act: G_H1 >= xi / (1 + xi) >=
        // 0.03 and p is in [0, 1], so G_H1^p G_min^(1 - p) >= 0.03 G_min.
        g = f4_min_fast(g, c.one);
        put4(gain_row, g);
        // G times the real and the imaginary parts as the de-interleaving
        // load gives them.
        F4 re, im;
        f4_load_deinterleaved(y, re, im);
        y = walk(y, 8);
        f4_store_interleaved(x, re * g, im * g);
        x = walk(x, 8);
    }
    // The two lowest bins are not combined: they keep the smallest gain.
    r.gain[0] = kGainMin;
    r.gain[1] = kGainMin;
    for (int k = 0; k < 2; ++k) r.output[k] = {kGainMin * r.spectrum[k].re, kGainMin * r.spectrum[k].im};
}

void gain_last_bin_fast(const NsRows& r) {
    // The same steps as a group of copies of bin 256, with the precise
    // power and the quotient xi / (1 + xi) divided, as the one-bin steps
    // give it (exactly 1 for a huge xi). There G_H1^2 is the square, rounded
    // once, as the library's pow gives it, and for p = 0 the gain G_H1^0
    // G_min^1 is G_min, exactly, without the powers.
    constexpr int k = kLast;
    snr_plain(r, k, kBins);
    const F4 one = f4_splat(1.0f);
    const F4 xi = f4_splat(r.prio_snr[k]), v = f4_splat(r.v_term[k]), q = f4_splat(r.absence[k]);
    const PresenceConstants pc = presence_constants();
    const F4 p = presence_of(q, f4_at_or_below(q, pc.largest_q), xi, v, pc);
    const F4 g_h1 = gain_h1_of(xi / (xi + one), v, e1_factor_constants(), one);
    const F4 eta = f4_splat(r.post_snr[k]) * (g_h1 * g_h1);
    F4 gain = f4_splat(kGainFloor);
    if (!f4_all_positive_zero(p)) {
        const F4 with_speech = f4_max_fast(f4_pow_precise(g_h1, p), f4_splat(kGainMin));
        const F4 factor = f4_max_fast(f4_pow_precise(f4_splat(kGainFloor), one - p), f4_splat(kGainMin));
        gain = with_speech * factor;
    }
    r.presence[k] = f4_lane(p, 0);
    r.gain_h1[k] = f4_lane(g_h1, 0);
    r.prio_memory[k] = f4_lane(eta, 0);
    const float g = std::max(std::min(f4_lane(gain, 0), kGainMax), kGainMin);
    r.gain[k] = g;
    r.output[k] = {g * r.spectrum[k].re, g * r.spectrum[k].im};
}

}  // namespace ovu::kernels
