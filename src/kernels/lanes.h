// Four single-precision lanes for the per-bin loops that run four bins (or
// four microphones) side by side.
//
// Every operation is the IEEE single-precision operation of each lane, so a
// four-lane loop gives, lane by lane, exactly what the same loop gives one
// value at a time. On x86 the lanes are SSE registers (GCC vector
// extensions). On 32-bit ARM GCC maps vector arithmetic to NEON only under
// unsafe-math flags, because NEON flushes subnormals to zero; the frames run
// with subnormals flushed on every target, so here the lanes use the NEON
// instructions directly. NEON has no division: it is done lane by lane on
// the scalar unit. Built with OVU_NO_NEON_LANES, ARM targets take the
// vector-extension path too, which GCC carries out lane by lane on the
// scalar unit (the same results).
#pragma once

#include <cstdint>
#include <cstring>

#include <cmath>

#include "kernels/arch.h"
#include "kernels/sample_conversion.h"

#if defined(__ARM_NEON) && !defined(OVU_NO_NEON_LANES)
#define OVU_LANES_NEON 1
#include <arm_neon.h>
#endif
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ovu {

#if defined(OVU_LANES_NEON)
using LaneVector = float32x4_t;
#else
typedef float LaneVector __attribute__((vector_size(16)));
#endif

struct F4 {
    LaneVector v;
};

inline F4 f4_set(float a, float b, float c, float d) { return {LaneVector{a, b, c, d}}; }
inline F4 f4_splat(float a) { return {LaneVector{a, a, a, a}}; }
inline float f4_lane(F4 a, int i) { return a.v[i]; }
inline F4 f4_load(const float* p) {
    F4 a;
    std::memcpy(&a.v, p, sizeof a.v);
    return a;
}
inline void f4_store(float* p, F4 a) { std::memcpy(p, &a.v, sizeof a.v); }

#if defined(OVU_LANES_NEON)
inline F4 operator+(F4 a, F4 b) { return {vaddq_f32(a.v, b.v)}; }
inline F4 operator-(F4 a, F4 b) { return {vsubq_f32(a.v, b.v)}; }
inline F4 operator*(F4 a, F4 b) { return {vmulq_f32(a.v, b.v)}; }
// The sign bit flipped (GCC carries vnegq_f32 out lane by lane on the
// scalar unit; the same values, NaN's payload and zeros' signs included).
inline F4 operator-(F4 a) {
    return {vreinterpretq_f32_u32(veorq_u32(vreinterpretq_u32_f32(a.v), vdupq_n_u32(0x80000000u)))};
}
inline F4 operator/(F4 a, F4 b) {
    return f4_set(a.v[0] / b.v[0], a.v[1] / b.v[1], a.v[2] / b.v[2], a.v[3] / b.v[3]);
}
#else
inline F4 operator+(F4 a, F4 b) { return {a.v + b.v}; }
inline F4 operator-(F4 a, F4 b) { return {a.v - b.v}; }
inline F4 operator*(F4 a, F4 b) { return {a.v * b.v}; }
inline F4 operator-(F4 a) { return {-a.v}; }
inline F4 operator/(F4 a, F4 b) { return {a.v / b.v}; }
#endif

// Four 32-bit integer lanes: the bit patterns of F4 lanes and the
// integers the exponent field is built from. Shifts and logic act on the
// patterns; i4_to_f4 and f4_truncate convert exactly as the scalar casts
// (toward zero) for the values the callers pass.
#if defined(OVU_LANES_NEON)
using IntLaneVector = int32x4_t;
#else
typedef int32_t IntLaneVector __attribute__((vector_size(16)));
#endif

struct I4 {
    IntLaneVector v;
};

inline I4 i4_splat(int32_t a) { return {IntLaneVector{a, a, a, a}}; }
inline I4 f4_bits(F4 a) {
    I4 b;
    std::memcpy(&b.v, &a.v, sizeof b.v);
    return b;
}
inline F4 f4_from_bits(I4 b) {
    F4 a;
    std::memcpy(&a.v, &b.v, sizeof a.v);
    return a;
}
#if defined(OVU_LANES_NEON)
inline I4 operator+(I4 a, I4 b) { return {vaddq_s32(a.v, b.v)}; }
inline I4 operator-(I4 a, I4 b) { return {vsubq_s32(a.v, b.v)}; }
inline I4 operator&(I4 a, I4 b) { return {vandq_s32(a.v, b.v)}; }
inline I4 operator|(I4 a, I4 b) { return {vorrq_s32(a.v, b.v)}; }
template <int N>
inline I4 i4_shift_right(I4 a) { return {vshrq_n_s32(a.v, N)}; }  // arithmetic
template <int N>
inline I4 i4_shift_left(I4 a) { return {vshlq_n_s32(a.v, N)}; }
inline F4 i4_to_f4(I4 a) { return {vcvtq_f32_s32(a.v)}; }
inline I4 f4_truncate(F4 a) { return {vcvtq_s32_f32(a.v)}; }
#else
inline I4 operator+(I4 a, I4 b) { return {a.v + b.v}; }
inline I4 operator-(I4 a, I4 b) { return {a.v - b.v}; }
inline I4 operator&(I4 a, I4 b) { return {a.v & b.v}; }
inline I4 operator|(I4 a, I4 b) { return {a.v | b.v}; }
template <int N>
inline I4 i4_shift_right(I4 a) { return {a.v >> N}; }
template <int N>
inline I4 i4_shift_left(I4 a) { return {a.v << N}; }
inline F4 i4_to_f4(I4 a) { return {__builtin_convertvector(a.v, LaneVector)}; }
inline I4 f4_truncate(F4 a) { return {__builtin_convertvector(a.v, IntLaneVector)}; }
#endif

// Comparisons give a mask per lane (all bits set where true); f4_select
// picks lane by lane. Moves and compares only, no arithmetic.
#if defined(OVU_LANES_NEON)
using LaneMask = uint32x4_t;
inline LaneMask f4_less(F4 a, F4 b) { return vcltq_f32(a.v, b.v); }
inline LaneMask f4_greater(F4 a, F4 b) { return vcgtq_f32(a.v, b.v); }
inline LaneMask f4_less_equal(F4 a, F4 b) { return vcleq_f32(a.v, b.v); }
inline LaneMask f4_greater_equal(F4 a, F4 b) { return vcgeq_f32(a.v, b.v); }
inline F4 f4_select(LaneMask cond, F4 yes, F4 no) { return {vbslq_f32(cond, yes.v, no.v)}; }
#else
typedef int32_t LaneMask __attribute__((vector_size(16)));
inline LaneMask f4_less(F4 a, F4 b) { return a.v < b.v; }
inline LaneMask f4_greater(F4 a, F4 b) { return a.v > b.v; }
inline LaneMask f4_less_equal(F4 a, F4 b) { return a.v <= b.v; }
inline LaneMask f4_greater_equal(F4 a, F4 b) { return a.v >= b.v; }
inline F4 f4_select(LaneMask cond, F4 yes, F4 no) { return {cond ? yes.v : no.v}; }
#endif
inline bool any_lane(LaneMask m) { return (m[0] | m[1] | m[2] | m[3]) != 0; }
// The lanes of a mask as bits (lane l as bit l).
inline unsigned lane_bits(LaneMask m) {
#if defined(__SSE2__) && !defined(OVU_LANES_NEON)
    return static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(reinterpret_cast<__m128i>(m))));
#else
    return (m[0] & 1u) | (m[1] & 1u) << 1 | (m[2] & 1u) << 2 | (m[3] & 1u) << 3;
#endif
}

// Range tests on the bit patterns, as integers. Non-negative floats are
// ordered as the integers of their patterns, negative ones (sign bit set)
// read as negative integers, and NaN and infinity lie above the largest
// finite pattern; so these give exactly the float comparisons they name,
// by integer comparisons, which NEON carries out itself (its float
// comparisons GCC hands to the scalar unit, one lane at a time).
#if defined(OVU_LANES_NEON)
inline LaneMask f4_and(LaneMask a, LaneMask b) { return vandq_u32(a, b); }
// lo < a <= hi in each lane, for 0 <= lo < hi (NaN outside).
inline LaneMask f4_within(F4 a, float lo, float hi) {
    const int32x4_t bits = vreinterpretq_s32_f32(a.v);
    const int32x4_t lo_bits = vreinterpretq_s32_f32(vdupq_n_f32(lo));
    const int32x4_t hi_bits = vreinterpretq_s32_f32(vdupq_n_f32(hi));
    return vandq_u32(vcgtq_s32(bits, lo_bits), vcleq_s32(bits, hi_bits));
}
// a is neither infinite nor NaN, in each lane.
inline LaneMask f4_finite(F4 a) {
    const uint32x4_t magnitude = vandq_u32(vreinterpretq_u32_f32(a.v), vdupq_n_u32(0x7fffffffu));
    return vcleq_u32(magnitude, vdupq_n_u32(0x7f7fffffu));
}
#else
inline LaneMask f4_and(LaneMask a, LaneMask b) { return a & b; }
inline LaneMask f4_within(F4 a, float lo, float hi) {
    LaneMask bits, lo_bits, hi_bits;
    const LaneVector lo_v = {lo, lo, lo, lo}, hi_v = {hi, hi, hi, hi};
    std::memcpy(&bits, &a.v, sizeof bits);
    std::memcpy(&lo_bits, &lo_v, sizeof lo_bits);
    std::memcpy(&hi_bits, &hi_v, sizeof hi_bits);
    return (bits > lo_bits) & (bits <= hi_bits);
}
inline LaneMask f4_finite(F4 a) {
    LaneMask bits;
    std::memcpy(&bits, &a.v, sizeof bits);
    const LaneMask magnitude = bits & 0x7fffffff;
    return magnitude <= 0x7f7fffff;
}
#endif

// The per-element loop in lanes: four(k) for the groups k .. k + 3 from 0,
// then one(k) for each element left over (for the 257 bins, 64 groups and
// bin 256).
template <class Four, class One>
inline void for_groups_of_four(int n, Four four, One one) {
    int k = 0;
    for (; k + 4 <= n; k += 4) four(k);
    for (; k < n; ++k) one(k);
}

// std::min(a, b): b where b < a, a elsewhere.
inline F4 f4_min(F4 a, F4 b) { return f4_select(f4_less(b, a), b, a); }

// |a| in each lane (the sign bit cleared).
inline F4 f4_abs(F4 a) {
#if defined(OVU_LANES_NEON)
    return {vabsq_f32(a.v)};
#else
    return f4_from_bits(f4_bits(a) & i4_splat(0x7fffffff));
#endif
}

// a where a > b, b elsewhere (NaN in a included).
inline F4 f4_max(F4 a, F4 b) { return f4_select(f4_greater(a, b), a, b); }

// Each lane of a where it is at least floor, floor elsewhere (NaN included).
inline F4 f4_at_least(F4 a, float floor) { return f4_select(f4_greater_equal(a, f4_splat(floor)), a, f4_splat(floor)); }

// Each lane of a where it is above 0, 0 elsewhere (NaN included).
inline F4 f4_positive_part(F4 a) { return f4_select(f4_greater(a, f4_splat(0.0f)), a, f4_splat(0.0f)); }

// Lanes 1, 0, 3, 2: the real and imaginary parts of two complex values
// exchanged.
inline F4 f4_swap_pairs(F4 a) {
#if defined(OVU_LANES_NEON)
    return {vrev64q_f32(a.v)};
#else
    return {__builtin_shufflevector(a.v, a.v, 1, 0, 3, 2)};
#endif
}

// Lanes picked from a (indices 0 to 3) and b (4 to 7). Moves values only.
// On NEON the halves' combinations, unzips and zips by their own
// instructions (GCC makes table look-ups of other shuffles on 32-bit ARM).
template <int I0, int I1, int I2, int I3>
inline F4 f4_shuffle(F4 a, F4 b) {
#if defined(OVU_LANES_NEON)
    constexpr auto is = [](int j0, int j1, int j2, int j3) { return I0 == j0 && I1 == j1 && I2 == j2 && I3 == j3; };
    if constexpr (is(0, 1, 4, 5)) return {vcombine_f32(vget_low_f32(a.v), vget_low_f32(b.v))};
    if constexpr (is(2, 3, 6, 7)) return {vcombine_f32(vget_high_f32(a.v), vget_high_f32(b.v))};
    if constexpr (is(0, 2, 4, 6)) return {vuzpq_f32(a.v, b.v).val[0]};
    if constexpr (is(1, 3, 5, 7)) return {vuzpq_f32(a.v, b.v).val[1]};
    if constexpr (is(0, 4, 1, 5)) return {vzipq_f32(a.v, b.v).val[0]};
    if constexpr (is(2, 6, 3, 7)) return {vzipq_f32(a.v, b.v).val[1]};
#endif
    return {__builtin_shufflevector(a.v, b.v, I0, I1, I2, I3)};
}

// Lanes 0 + 1 + 2 + 3 added in that order, starting from 0.
inline float f4_sum_in_order(F4 a) {
    float sum = 0.0f;
    sum += f4_lane(a, 0);
    sum += f4_lane(a, 1);
    sum += f4_lane(a, 2);
    sum += f4_lane(a, 3);
    return sum;
}

// Transposes the 4 x 4 matrix whose rows are r0..r3: afterwards r0 holds
// lane 0 of each, r1 lane 1, and so on. Moves values, no arithmetic.
inline void f4_transpose(F4& r0, F4& r1, F4& r2, F4& r3) {
#if defined(OVU_LANES_NEON)
    // Two rounds of zips, each in place on two registers (the halves'
    // recombination after transposing pairs costs moves of halves).
    const float32x4x2_t a = vzipq_f32(r0.v, r2.v);  // r0[0] r2[0] r0[1] r2[1], then [2], [3]
    const float32x4x2_t b = vzipq_f32(r1.v, r3.v);
    const float32x4x2_t lo = vzipq_f32(a.val[0], b.val[0]);
    const float32x4x2_t hi = vzipq_f32(a.val[1], b.val[1]);
    r0.v = lo.val[0];
    r1.v = lo.val[1];
    r2.v = hi.val[0];
    r3.v = hi.val[1];
#else
    const LaneVector t0 = __builtin_shufflevector(r0.v, r1.v, 0, 4, 1, 5);
    const LaneVector t1 = __builtin_shufflevector(r0.v, r1.v, 2, 6, 3, 7);
    const LaneVector t2 = __builtin_shufflevector(r2.v, r3.v, 0, 4, 1, 5);
    const LaneVector t3 = __builtin_shufflevector(r2.v, r3.v, 2, 6, 3, 7);
    r0.v = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
    r1.v = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
    r2.v = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
    r3.v = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
#endif
}

// (float)((double)a + b) in each lane.
inline F4 f4_add_double(F4 a, double b) {
    typedef double Double4 __attribute__((vector_size(32)));
    return {__builtin_convertvector(__builtin_convertvector(a.v, Double4) + Double4{b, b, b, b}, LaneVector)};
}

// (float)((double)a * w) in each lane.
inline F4 f4_scale_double(F4 a, double w) {
    typedef double Double4 __attribute__((vector_size(32)));
    return {__builtin_convertvector(__builtin_convertvector(a.v, Double4) * Double4{w, w, w, w}, LaneVector)};
}

// (double)a < b in each lane.
inline LaneMask f4_less_double(F4 a, double b) {
    typedef double Double4 __attribute__((vector_size(32)));
    typedef int64_t Long4 __attribute__((vector_size(32)));
    const Double4 wide = __builtin_convertvector(a.v, Double4);
    return __builtin_convertvector(static_cast<Long4>(wide < Double4{b, b, b, b}), LaneMask);
}

// (float)(a + w * (double)x) in each lane.
inline F4 f4_offset_scale_double(double a, double w, F4 x) {
    typedef double Double4 __attribute__((vector_size(32)));
    const Double4 sum = Double4{a, a, a, a} + Double4{w, w, w, w} * __builtin_convertvector(x.v, Double4);
    return {__builtin_convertvector(sum, LaneVector)};
}

// (float)(wa * (double)a + wb * (double)b) in each lane: a weighted sum
// defined in double precision (SSE2 pairs on x86, the scalar unit on ARM).
inline F4 f4_mix_double(double wa, F4 a, double wb, F4 b) {
    typedef double Double4 __attribute__((vector_size(32)));
    const Double4 sum = Double4{wa, wa, wa, wa} * __builtin_convertvector(a.v, Double4) +
                        Double4{wb, wb, wb, wb} * __builtin_convertvector(b.v, Double4);
    return {__builtin_convertvector(sum, LaneVector)};
}

// The lanes (lane l as bit l) where fabs((double)d) < fabs((double)a) *
// tolerance: a series' convergence test, in double precision (SSE2 pairs
// on x86, lane by lane elsewhere).
inline unsigned f4_term_negligible(F4 d, F4 a, double tolerance) {
#if defined(__SSE2__)
    const __m128d sign = _mm_set1_pd(-0.0);
    const __m128d limit = _mm_set1_pd(tolerance);
    const __m128 dv = d.v, av = a.v;
    const __m128d d_lo = _mm_andnot_pd(sign, _mm_cvtps_pd(dv)), d_hi = _mm_andnot_pd(sign, _mm_cvtps_pd(_mm_movehl_ps(dv, dv)));
    const __m128d a_lo = _mm_andnot_pd(sign, _mm_cvtps_pd(av)), a_hi = _mm_andnot_pd(sign, _mm_cvtps_pd(_mm_movehl_ps(av, av)));
    return static_cast<unsigned>(_mm_movemask_pd(_mm_cmplt_pd(d_lo, _mm_mul_pd(a_lo, limit))) |
                                 _mm_movemask_pd(_mm_cmplt_pd(d_hi, _mm_mul_pd(a_hi, limit))) << 2);
#else
    unsigned lanes = 0;
    for (int l = 0; l < 4; ++l) {
        const bool below = std::fabs(static_cast<double>(f4_lane(d, l))) < std::fabs(static_cast<double>(f4_lane(a, l))) * tolerance;
        lanes |= static_cast<unsigned>(below) << l;
    }
    return lanes;
#endif
}

// The lanes where fabs((double)delta - 1.0) < tolerance: a continued
// fraction's convergence test.
inline unsigned f4_step_near_one(F4 delta, double tolerance) {
#if defined(__SSE2__)
    const __m128d sign = _mm_set1_pd(-0.0);
    const __m128d one = _mm_set1_pd(1.0);
    const __m128d limit = _mm_set1_pd(tolerance);
    const __m128 v = delta.v;
    const __m128d lo = _mm_andnot_pd(sign, _mm_sub_pd(_mm_cvtps_pd(v), one));
    const __m128d hi = _mm_andnot_pd(sign, _mm_sub_pd(_mm_cvtps_pd(_mm_movehl_ps(v, v)), one));
    return static_cast<unsigned>(_mm_movemask_pd(_mm_cmplt_pd(lo, limit)) | _mm_movemask_pd(_mm_cmplt_pd(hi, limit)) << 2);
#else
    unsigned lanes = 0;
    for (int l = 0; l < 4; ++l) {
        const bool near = std::fabs(static_cast<double>(f4_lane(delta, l)) - 1.0) < tolerance;
        lanes |= static_cast<unsigned>(near) << l;
    }
    return lanes;
#endif
}

// For the fast paths: comparisons and bounds that stay on NEON. GCC hands
// NEON's float comparisons to the scalar unit, one lane at a time (they
// flush subnormals, which IEEE comparisons do not); these compare the bit
// patterns as integers instead, exact for the signs stated, and take
// vmax/vmin, whose NaN and subnormal handling differ from the selects.
// Elsewhere they are the float operations.
#if defined(OVU_LANES_NEON)
// a > c, a >= c, a < c, a <= c in each lane, for c >= 0 and any a that is
// not a NaN.
inline LaneMask f4_above(F4 a, float c) { return vcgtq_s32(vreinterpretq_s32_f32(a.v), vreinterpretq_s32_f32(vdupq_n_f32(c))); }
inline LaneMask f4_at_or_above(F4 a, float c) { return vcgeq_s32(vreinterpretq_s32_f32(a.v), vreinterpretq_s32_f32(vdupq_n_f32(c))); }
inline LaneMask f4_below(F4 a, float c) { return vcltq_s32(vreinterpretq_s32_f32(a.v), vreinterpretq_s32_f32(vdupq_n_f32(c))); }
inline LaneMask f4_at_or_below(F4 a, float c) { return vcleq_s32(vreinterpretq_s32_f32(a.v), vreinterpretq_s32_f32(vdupq_n_f32(c))); }
// a < b in each lane, for a, b >= 0.
inline LaneMask f4_below_nonnegative(F4 a, F4 b) { return vcltq_s32(vreinterpretq_s32_f32(a.v), vreinterpretq_s32_f32(b.v)); }
inline F4 f4_max_fast(F4 a, F4 b) { return {vmaxq_f32(a.v, b.v)}; }
inline F4 f4_min_fast(F4 a, F4 b) { return {vminq_f32(a.v, b.v)}; }
#else
inline LaneMask f4_above(F4 a, float c) { return f4_greater(a, f4_splat(c)); }
inline LaneMask f4_at_or_above(F4 a, float c) { return f4_greater_equal(a, f4_splat(c)); }
inline LaneMask f4_below(F4 a, float c) { return f4_less(a, f4_splat(c)); }
inline LaneMask f4_at_or_below(F4 a, float c) { return f4_less_equal(a, f4_splat(c)); }
inline LaneMask f4_below_nonnegative(F4 a, F4 b) { return f4_less(a, b); }
inline F4 f4_max_fast(F4 a, F4 b) { return f4_select(f4_greater(a, b), a, b); }
inline F4 f4_min_fast(F4 a, F4 b) { return f4_select(f4_less(a, b), a, b); }
#endif

// 1 / a in each lane, within about two units in the last place, for the
// fast paths where one reciprocal serves many quotients. On NEON, which has
// no division, the reciprocal estimate (8 bits) refined by two Newton steps;
// elsewhere the division itself. A lane of 0 gives infinity, as the
// division does.
inline F4 f4_reciprocal(F4 a) {
#if defined(OVU_LANES_NEON)
    float32x4_t e = vrecpeq_f32(a.v);
    e = vmulq_f32(e, vrecpsq_f32(a.v, e));
    e = vmulq_f32(e, vrecpsq_f32(a.v, e));
    return {e};
#else
    return f4_splat(1.0f) / a;
#endif
}

// Lane I of a in every lane. On NEON one lane duplication (the generic
// shuffle becomes a table look-up there).
template <int I>
inline F4 f4_splat_lane(F4 a) {
#if defined(OVU_LANES_NEON)
    return {vdupq_lane_f32(I < 2 ? vget_low_f32(a.v) : vget_high_f32(a.v), I % 2)};
#else
    return {__builtin_shufflevector(a.v, a.v, I, I, I, I)};
#endif
}

// a times c in each lane: on NEON a multiply by a scalar, which takes c
// from one single-precision register (a four-lane constant takes two
// loads).
inline F4 f4_scale(F4 a, float c) {
#if defined(OVU_LANES_NEON)
    return {vmulq_n_f32(a.v, c)};
#else
    return a * f4_splat(c);
#endif
}

// a times lane I of b, and a + b times lane I of c (the product rounded
// before the sum): on NEON one multiply by a scalar lane, with no
// duplication of the lane first.
template <int I>
inline F4 f4_mul_by_lane(F4 a, F4 b) {
#if defined(OVU_LANES_NEON)
    return {vmulq_lane_f32(a.v, I < 2 ? vget_low_f32(b.v) : vget_high_f32(b.v), I % 2)};
#else
    return a * f4_splat_lane<I>(b);
#endif
}
template <int I>
inline F4 f4_mul_add_by_lane(F4 a, F4 b, F4 c) {
#if defined(OVU_LANES_NEON)
    return {vmlaq_lane_f32(a.v, b.v, I < 2 ? vget_low_f32(c.v) : vget_high_f32(c.v), I % 2)};
#else
    return a + b * f4_splat_lane<I>(c);
#endif
}

// a + b * c and a - b * c in each lane, the product rounded before the sum
// (the same values as the two operations). On NEON one multiply-accumulate
// instruction (not fused on these cores).
inline F4 f4_mul_add(F4 a, F4 b, F4 c) {
#if defined(OVU_LANES_NEON)
    return {vmlaq_f32(a.v, b.v, c.v)};
#else
    return a + b * c;
#endif
}
inline F4 f4_mul_sub(F4 a, F4 b, F4 c) {
#if defined(OVU_LANES_NEON)
    return {vmlsq_f32(a.v, b.v, c.v)};
#else
    return a - b * c;
#endif
}


// a + b * c, a - b * c and a + b * (lane I of c) for the fast paths, whose
// kernels' bounds allow the product and the sum to be rounded once: on
// 64-bit ARM one fused multiply-add (its unfused form takes two
// instructions there, a multiply and an add); elsewhere the unfused forms
// above, so that 32-bit ARM and x86 keep their values to the bit.
#if defined(OVU_LANES_NEON) && defined(__aarch64__)
inline constexpr bool kLanesFused = true;
inline F4 f4_mul_add_fast(F4 a, F4 b, F4 c) { return {vfmaq_f32(a.v, b.v, c.v)}; }
inline F4 f4_mul_sub_fast(F4 a, F4 b, F4 c) { return {vfmsq_f32(a.v, b.v, c.v)}; }
template <int I>
inline F4 f4_mul_add_by_lane_fast(F4 a, F4 b, F4 c) {
    return {vfmaq_laneq_f32(a.v, b.v, c.v, I)};
}
#else
inline constexpr bool kLanesFused = false;
inline F4 f4_mul_add_fast(F4 a, F4 b, F4 c) { return f4_mul_add(a, b, c); }
inline F4 f4_mul_sub_fast(F4 a, F4 b, F4 c) { return f4_mul_sub(a, b, c); }
template <int I>
inline F4 f4_mul_add_by_lane_fast(F4 a, F4 b, F4 c) {
    return f4_mul_add_by_lane<I>(a, b, c);
}
#endif

}  // namespace ovu

// ----- walking rows -----
namespace ovu {

// p + n, for a pointer that walks a row: on 32-bit ARM hidden from the
// optimiser, so that each row keeps a pointer of its own which its loads
// and stores move on (NEON's loads and stores take no offset, and GCC
// otherwise forms each address anew from one base and an index). An empty
// statement that only names the register; elsewhere p + n itself.
template <class T>
inline T* walk(T* p, int n) {
    p += n;
#if defined(__arm__) && defined(OVU_LANES_NEON)
    __asm__("" : "+r"(p));
#endif
    return p;
}

}  // namespace ovu

// ----- 16-bit samples -----
namespace ovu {

// Four 16-bit samples as floats (exact).
inline F4 f4_load_s16(const int16_t* p) {
#if defined(OVU_LANES_NEON)
    return {vcvtq_f32_s32(vmovl_s16(vld1_s16(p)))};
#else
    return f4_set(p[0], p[1], p[2], p[3]);
#endif
}

// Four instants of four interleaved channels (16 samples at p) as floats:
// out[c] holds channel c.
inline void f4_load_s16_channels(const int16_t* p, F4 (&out)[4]) {
#if defined(OVU_LANES_NEON)
    const int16x4x4_t v = vld4_s16(p);
    out[0] = {vcvtq_f32_s32(vmovl_s16(v.val[0]))};
    out[1] = {vcvtq_f32_s32(vmovl_s16(v.val[1]))};
    out[2] = {vcvtq_f32_s32(vmovl_s16(v.val[2]))};
    out[3] = {vcvtq_f32_s32(vmovl_s16(v.val[3]))};
#else
    for (int c = 0; c < 4; ++c) out[c] = f4_set(p[c], p[4 + c], p[8 + c], p[12 + c]);
#endif
}

// Eight floats, a then b, as 16-bit samples by s16_of. On NEON the
// conversion to 32-bit integers (toward zero, saturating, 0 for NaN) and
// the saturating narrowing give the same.
inline void f4_store_s16(int16_t* p, F4 a, F4 b) {
#if defined(OVU_LANES_NEON)
    vst1q_s16(p, vcombine_s16(vqmovn_s32(vcvtq_s32_f32(a.v)), vqmovn_s32(vcvtq_s32_f32(b.v))));
#else
    for (int i = 0; i < 4; ++i) {
        p[i] = s16_of(f4_lane(a, i));
        p[4 + i] = s16_of(f4_lane(b, i));
    }
#endif
}

// Channel 0 of eight instants of four interleaved channels (32 samples at
// p) into out[0..7].
inline void s16_first_of_four(const int16_t* p, int16_t* out) {
#if defined(OVU_LANES_NEON)
    vst1q_s16(out, vld4q_s16(p).val[0]);
#else
    for (int t = 0; t < 8; ++t) out[t] = p[4 * t];
#endif
}

}  // namespace ovu

// ----- Constants made once before a loop (the covariance stage) -----
namespace ovu {

// a, its value hidden from the optimiser: a constant made once before a
// loop then stays one value, kept in a register (or on the stack), where
// GCC would otherwise build it again from its parts at every use inside the
// loop. An empty statement that only names the register; elsewhere a itself.
inline F4 f4_opaque(F4 a) {
#if defined(OVU_LANES_NEON)
    __asm__("" : "+w"(a.v));
#endif
    return a;
}


// Sixteen floats at p into four vectors, element 4 l + j into lane l of
// out[j] (four rows of four, transposed); and back. On NEON one
// interleaving load or store.
inline void f4_load_transposed(const float* p, F4 (&out)[4]) {
#if defined(OVU_LANES_NEON)
    const float32x4x4_t v = vld4q_f32(p);
    out[0] = {v.val[0]};
    out[1] = {v.val[1]};
    out[2] = {v.val[2]};
    out[3] = {v.val[3]};
#else
    for (int j = 0; j < 4; ++j) out[j] = f4_load(p + 4 * j);
    f4_transpose(out[0], out[1], out[2], out[3]);
#endif
}
inline void f4_store_transposed(float* p, const F4 (&in)[4]) {
#if defined(OVU_LANES_NEON)
    float32x4x4_t v;
    v.val[0] = in[0].v;
    v.val[1] = in[1].v;
    v.val[2] = in[2].v;
    v.val[3] = in[3].v;
    vst4q_f32(p, v);
#else
    F4 t[4] = {in[0], in[1], in[2], in[3]};
    f4_transpose(t[0], t[1], t[2], t[3]);
    for (int j = 0; j < 4; ++j) f4_store(p + 4 * j, t[j]);
#endif
}


// Eight floats at p, the even ones into even and the odd ones into odd (the
// real and the imaginary parts of four complex values). On NEON one
// de-interleaving load.
inline void f4_load_deinterleaved(const float* p, F4& even, F4& odd) {
#if defined(OVU_LANES_NEON)
    const float32x4x2_t v = vld2q_f32(p);
    even = {v.val[0]};
    odd = {v.val[1]};
#else
    const F4 a = f4_load(p), b = f4_load(p + 4);
    even = f4_shuffle<0, 2, 4, 6>(a, b);
    odd = f4_shuffle<1, 3, 5, 7>(a, b);
#endif
}

// even and odd interleaved into the eight floats at p (even[0], odd[0],
// even[1], ...): the inverse of f4_load_deinterleaved. On NEON one
// interleaving store.
inline void f4_store_interleaved(float* p, F4 even, F4 odd) {
#if defined(OVU_LANES_NEON) && defined(__aarch64__)
    vst2q_f32(p, float32x4x2_t{{even.v, odd.v}});
#elif defined(OVU_LANES_NEON)
    // A zip and two stores: GCC passes a pair built for the interleaving
    // store of 32-bit ARM through the stack.
    const float32x4x2_t v = vzipq_f32(even.v, odd.v);
    vst1q_f32(p, v.val[0]);
    vst1q_f32(p + 4, v.val[1]);
#else
    f4_store(p, f4_shuffle<0, 4, 1, 5>(even, odd));
    f4_store(p + 4, f4_shuffle<2, 6, 3, 7>(even, odd));
#endif
}

// The two halves of a vector (two complex values): lanes 0 and 1, lanes 2
// and 3, each to the two floats at p. On NEON a 64-bit store.
inline void f4_store_low(float* p, F4 a) {
#if defined(OVU_LANES_NEON)
    vst1_f32(p, vget_low_f32(a.v));
#else
    std::memcpy(p, &a.v, 2 * sizeof(float));
#endif
}
inline void f4_store_high(float* p, F4 a) {
#if defined(OVU_LANES_NEON)
    vst1_f32(p, vget_high_f32(a.v));
#else
    std::memcpy(p, reinterpret_cast<const float*>(&a.v) + 2, 2 * sizeof(float));
#endif
}

// {a0, b0, a2, b2} and {a1, b1, a3, b3}: the 2 x 2 transposes of the lanes'
// pairs. On NEON one transposition.
inline void f4_trn(F4 a, F4 b, F4& first, F4& second) {
#if defined(OVU_LANES_NEON)
    const float32x4x2_t v = vtrnq_f32(a.v, b.v);
    first = {v.val[0]};
    second = {v.val[1]};
#else
    first = {__builtin_shufflevector(a.v, b.v, 0, 4, 2, 6)};
    second = {__builtin_shufflevector(a.v, b.v, 1, 5, 3, 7)};
#endif
}

// {a0, a2, b0, b2} and {a1, a3, b1, b3}; and its inverse, {a0, b0, a1, b1}
// and {a2, b2, a3, b3}. On NEON one unzip or zip.
inline void f4_unzip(F4 a, F4 b, F4& even, F4& odd) {
#if defined(OVU_LANES_NEON)
    const float32x4x2_t v = vuzpq_f32(a.v, b.v);
    even = {v.val[0]};
    odd = {v.val[1]};
#else
    even = f4_shuffle<0, 2, 4, 6>(a, b);
    odd = f4_shuffle<1, 3, 5, 7>(a, b);
#endif
}
inline void f4_zip(F4 a, F4 b, F4& low, F4& high) {
#if defined(OVU_LANES_NEON)
    const float32x4x2_t v = vzipq_f32(a.v, b.v);
    low = {v.val[0]};
    high = {v.val[1]};
#else
    low = f4_shuffle<0, 4, 1, 5>(a, b);
    high = f4_shuffle<2, 6, 3, 7>(a, b);
#endif
}

// f4_within of every vector of a, and'ed: lo < a[j] <= hi in the lane of
// every j. On NEON from the least and the greatest bit pattern of the
// lanes, which the comparisons of f4_within order the same way.
inline LaneMask f4_all_within(const F4 (&a)[4], float lo, float hi) {
#if defined(OVU_LANES_NEON)
    const int32x4_t b0 = vreinterpretq_s32_f32(a[0].v), b1 = vreinterpretq_s32_f32(a[1].v);
    const int32x4_t b2 = vreinterpretq_s32_f32(a[2].v), b3 = vreinterpretq_s32_f32(a[3].v);
    const int32x4_t least = vminq_s32(vminq_s32(b0, b1), vminq_s32(b2, b3));
    const int32x4_t greatest = vmaxq_s32(vmaxq_s32(b0, b1), vmaxq_s32(b2, b3));
    return vandq_u32(vcgtq_s32(least, vreinterpretq_s32_f32(vdupq_n_f32(lo))),
                     vcleq_s32(greatest, vreinterpretq_s32_f32(vdupq_n_f32(hi))));
#else
    return f4_and(f4_and(f4_within(a[0], lo, hi), f4_within(a[1], lo, hi)),
                  f4_and(f4_within(a[2], lo, hi), f4_within(a[3], lo, hi)));
#endif
}

// f4_finite of every vector of a and of b, and'ed. On NEON from the
// greatest magnitude's bit pattern.
inline LaneMask f4_all_finite(const F4 (&a)[4], const F4 (&b)[4]) {
#if defined(OVU_LANES_NEON)
    const uint32x4_t mask = vdupq_n_u32(0x7fffffffu);
    uint32x4_t greatest = vandq_u32(vreinterpretq_u32_f32(a[0].v), mask);
    for (int j = 1; j < 4; ++j) greatest = vmaxq_u32(greatest, vandq_u32(vreinterpretq_u32_f32(a[j].v), mask));
    for (int j = 0; j < 4; ++j) greatest = vmaxq_u32(greatest, vandq_u32(vreinterpretq_u32_f32(b[j].v), mask));
    return vcleq_u32(greatest, vdupq_n_u32(0x7f7fffffu));
#else
    LaneMask all = f4_finite(a[0]);
    for (int j = 1; j < 4; ++j) all = f4_and(all, f4_finite(a[j]));
    for (int j = 0; j < 4; ++j) all = f4_and(all, f4_finite(b[j]));
    return all;
#endif
}


// Every lane of m set. On NEON two pairwise minima and one transfer.
inline bool f4_every_lane(LaneMask m) {
#if defined(OVU_LANES_NEON)
    uint32x2_t least = vpmin_u32(vget_low_u32(m), vget_high_u32(m));
    least = vpmin_u32(least, least);
    return vget_lane_u32(least, 0) != 0;
#else
    return lane_bits(m) == 0xFu;
#endif
}

}  // namespace ovu
