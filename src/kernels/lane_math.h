// Natural logarithm, exponential and power of four single-precision lanes,
// by polynomial approximations (Cephes' single-precision logarithm and
// exponential; the power through a degree-5 log2 and a degree-2 2^f), and
// each one lane at a time on the scalar unit, its reference.
//
// The four-lane and the one-lane versions carry out the same operations in
// the same order, so with subnormals flushed (as while a frame runs, and as
// NEON always does) they agree to the bit. The approximations belong to the
// suppressor's results: its gains carry their errors.
#pragma once

#include <bit>
#include <cstdint>

#include "kernels/lanes.h"

namespace ovu {
namespace lane_math {

// Logarithm.
inline constexpr float kSqrtHalf = 0.70710677f;
inline constexpr float kLogPoly[] = {0.070376836f, -0.1151461f, 0.116769984f, -0.12420141f, 0.14249323f,
                                     -0.16668057f, 0.20000714f, -0.24999994f, 0.3333333f};
inline constexpr float kLn2Hi = 0.693359375f;  // ln 2 = hi + lo, hi exact in few bits
inline constexpr float kLn2Lo = -0.00021219444f;

// Exponential.
inline constexpr float kExpLimit = 88.37626f;  // arguments clamped to +-this
inline constexpr float kLog2OfE = 1.442695f;
inline constexpr float kExpPoly[] = {0.00019875691f, 0.0013981999f, 0.008333452f, 0.041665796f, 0.16666666f, 0.5f};

// Power through log2 and 2^f.
inline constexpr float kLog2Poly[] = {-0.034436006f, 0.31821337f, -1.2315303f, 2.5988452f, -3.324199f, 3.11579f};
inline constexpr float kPowMaxExp = 129.0f;
inline constexpr float kPowMinExp = std::bit_cast<float>(0xC2FDFFFFu);  // -126.99999
inline constexpr float kExp2Poly[] = {0.33718944f, 0.6576363f, 1.0017247f};

inline constexpr int32_t kExponentMask = 0x7F800000;
inline constexpr int32_t kMantissaMask = 0x007FFFFF;
inline constexpr int32_t kHalfExponent = 0x3F000000;  // exponent field of 0.5
inline constexpr int32_t kOneExponent = 0x3F800000;   // exponent field of 1.0
inline constexpr int32_t k256Bits = 0x43800000;       // 256.0: its last mantissa bit is 2^-15
inline constexpr uint32_t kNanBits = 0xFFFFFFFFu;     // the NaN a logarithm of x <= 0 gives

// 2^n for an integral n in -127..128, by the exponent field.
inline float pow2_exponent(int32_t n) { return std::bit_cast<float>(static_cast<uint32_t>(n + 127) << 23); }
inline F4 pow2_exponent(I4 n) { return f4_from_bits(i4_shift_left<23>(n + i4_splat(127))); }

// a < b ? a : b and a > b ? a : b, lane by lane (a NaN in a gives b).
inline F4 pick_less(F4 a, F4 b) { return f4_select(f4_less(a, b), a, b); }
inline F4 pick_greater(F4 a, F4 b) { return f4_select(f4_greater(a, b), a, b); }

}  // namespace lane_math

// ----- one lane: the reference -----

// ln x; x <= 0 (and NaN) gives a NaN.
inline float lane_log(float x) {
    using namespace lane_math;
    x = x > 0.0f ? x : 0.0f;
    const bool invalid = x <= 0.0f;
    const uint32_t bits = std::bit_cast<uint32_t>(x);
    float e = static_cast<float>(static_cast<int32_t>(bits >> 23) - 127) + 1.0f;
    float m = std::bit_cast<float>((bits & ~static_cast<uint32_t>(kExponentMask)) | static_cast<uint32_t>(kHalfExponent));
    if (m < kSqrtHalf) {
        e = e - 1.0f;
        m = (m - 1.0f) + m;
    } else {
        m = m - 1.0f;
    }
    const float z = m * m;
    float y = kLogPoly[0] * m;
    for (int i = 1; i < 9; ++i) y = (y + kLogPoly[i]) * m;
    y = y * z;
    y = y + e * kLn2Lo;
    y = y - 0.5f * z;
    float r = m + y;
    r = r + e * kLn2Hi;
    return invalid ? std::bit_cast<float>(kNanBits) : r;
}

// e^x, x clamped to +-88.37626.
inline float lane_exp(float x) {
    using namespace lane_math;
    x = x < kExpLimit ? x : kExpLimit;
    x = x > -kExpLimit ? x : -kExpLimit;
    const float f = 0.5f + x * kLog2OfE;
    float n = static_cast<float>(static_cast<int32_t>(f));
    if (n > f) n = n - 1.0f;
    x = (x - n * kLn2Hi) - n * kLn2Lo;
    const float z = x * x;
    float y = kExpPoly[0] * x;
    for (int i = 1; i < 5; ++i) y = (y + kExpPoly[i]) * x;
    y = y + kExpPoly[5];
    y = (y * z + x) + 1.0f;
    return y * pow2_exponent(static_cast<int32_t>(n));
}

// x^y for x > 0, coarse (the 2^f polynomial is off by up to about 7 %).
inline float lane_pow(float x, float y) {
    using namespace lane_math;
    const uint32_t bits = std::bit_cast<uint32_t>(x);
    const float m = std::bit_cast<float>((bits & static_cast<uint32_t>(kMantissaMask)) | static_cast<uint32_t>(kOneExponent));
    const uint32_t exponent = (bits & static_cast<uint32_t>(kExponentMask)) >> 23;
    float p = kLog2Poly[0] * m;
    for (int i = 1; i < 5; ++i) p = (p + kLog2Poly[i]) * m;
    p = p + kLog2Poly[5];
    // exponent - 127, exactly: 256 + exponent read from the mantissa of 256.0.
    const float unbiased = std::bit_cast<float>((exponent << 15) | static_cast<uint32_t>(k256Bits)) - 383.0f;
    const float l = unbiased + (m - 1.0f) * p;
    float t = y * l;
    t = t < kPowMaxExp ? t : kPowMaxExp;
    t = t > kPowMinExp ? t : kPowMinExp;
    const int32_t i = static_cast<int32_t>(t - 0.5f);
    const float f = t - static_cast<float>(i);
    return (kExp2Poly[2] + f * (kExp2Poly[1] + f * kExp2Poly[0])) * pow2_exponent(i);
}

// ----- four lanes -----

namespace lane_math {
// e ln 2 + ln(1 + m) for the reduced mantissa m (in sqrt(1/2) - 1 ..
// sqrt(2) - 1) and exponent e: the logarithm's polynomial, shared by the
// plain and the fast four-lane logarithms.
inline F4 log_of_reduced(F4 e, F4 m) {
    const F4 z = m * m;
    F4 y = f4_splat(kLogPoly[0]) * m;
    for (int i = 1; i < 9; ++i) y = (y + f4_splat(kLogPoly[i])) * m;
    y = y * z;
    y = y + e * f4_splat(kLn2Lo);
    y = y - f4_splat(0.5f) * z;
    F4 r = m + y;
    r = r + e * f4_splat(kLn2Hi);
    return r;
}
}  // namespace lane_math

inline F4 f4_log(F4 x) {
    using namespace lane_math;
    const F4 zero = f4_splat(0.0f), one = f4_splat(1.0f);
    x = pick_greater(x, zero);
    const LaneMask invalid = f4_less_equal(x, zero);
    const I4 bits = f4_bits(x);
    F4 e = i4_to_f4((i4_shift_right<23>(bits) & i4_splat(0x1FF)) - i4_splat(127)) + one;
    F4 m = f4_from_bits((bits & i4_splat(~kExponentMask)) | i4_splat(kHalfExponent));
    const LaneMask small = f4_less(m, f4_splat(kSqrtHalf));
    e = f4_select(small, e - one, e);
    m = f4_select(small, (m - one) + m, m - one);
    return f4_select(invalid, f4_from_bits(i4_splat(-1)), log_of_reduced(e, m));
}

inline F4 f4_exp(F4 x) {
    using namespace lane_math;
    const F4 one = f4_splat(1.0f);
    x = pick_less(x, f4_splat(kExpLimit));
    x = pick_greater(x, f4_splat(-kExpLimit));
    const F4 f = f4_splat(0.5f) + x * f4_splat(kLog2OfE);
    F4 n = i4_to_f4(f4_truncate(f));
    n = f4_select(f4_greater(n, f), n - one, n);
    x = (x - n * f4_splat(kLn2Hi)) - n * f4_splat(kLn2Lo);
    const F4 z = x * x;
    F4 y = f4_splat(kExpPoly[0]) * x;
    for (int i = 1; i < 5; ++i) y = (y + f4_splat(kExpPoly[i])) * x;
    y = y + f4_splat(kExpPoly[5]);
    y = (y * z + x) + one;
    return y * pow2_exponent(f4_truncate(n));
}

namespace lane_math {
// The power's coarse log2 of x: the exponent plus a degree-5 polynomial of
// the mantissa, shared by the plain and the fast powers.
// Its parts: the unbiased exponent, the mantissa m in [1, 2) and the
// polynomial p, the log2 being exponent + (m - 1) p.
struct CoarseLog2Parts {
    F4 unbiased, m, p;
};
inline CoarseLog2Parts coarse_log2_parts(F4 x) {
    const I4 bits = f4_bits(x);
    const F4 m = f4_from_bits((bits & i4_splat(kMantissaMask)) | i4_splat(kOneExponent));
    const I4 exponent = i4_shift_right<23>(bits) & i4_splat(0xFF);
    F4 p = f4_splat(kLog2Poly[0]) * m;
    for (int i = 1; i < 5; ++i) p = (p + f4_splat(kLog2Poly[i])) * m;
    p = p + f4_splat(kLog2Poly[5]);
    const F4 unbiased = f4_from_bits(i4_shift_left<15>(exponent) | i4_splat(k256Bits)) - f4_splat(383.0f);
    return {unbiased, m, p};
}
inline F4 coarse_log2(F4 x) {
    const CoarseLog2Parts c = coarse_log2_parts(x);
    return c.unbiased + (c.m - f4_splat(1.0f)) * c.p;
}
}  // namespace lane_math

inline F4 f4_pow(F4 x, F4 y) {
    using namespace lane_math;
    const F4 l = coarse_log2(x);
    F4 t = y * l;
    t = pick_less(t, f4_splat(kPowMaxExp));
    t = pick_greater(t, f4_splat(kPowMinExp));
    const I4 i = f4_truncate(t - f4_splat(0.5f));
    const F4 f = t - i4_to_f4(i);
    return (f4_splat(kExp2Poly[2]) + f * (f4_splat(kExp2Poly[1]) + f * f4_splat(kExp2Poly[0]))) * pow2_exponent(i);
}

// ----- four lanes, the fast paths' versions -----
//
// The same approximations with the bounds through vmax/vmin, the tests on
// the bit patterns, and the exponential's floor by truncating a positive
// shift: no comparison leaves NEON. They differ from the functions above by
// a unit in the last place at most where the floor rounds, and for NaN
// arguments.

inline F4 f4_log_fast(F4 x) {
    using namespace lane_math;
    const F4 one = f4_splat(1.0f);
    x = f4_max_fast(x, f4_splat(0.0f));
    const I4 bits = f4_bits(x);
    const LaneMask invalid = f4_at_or_below(x, 0.0f);
    F4 e = i4_to_f4((i4_shift_right<23>(bits) & i4_splat(0x1FF)) - i4_splat(127)) + one;
    F4 m = f4_from_bits((bits & i4_splat(~kExponentMask)) | i4_splat(kHalfExponent));
    const LaneMask small = f4_below(m, kSqrtHalf);
    e = f4_select(small, e - one, e);
    m = f4_select(small, (m - one) + m, m - one);
    return f4_select(invalid, f4_from_bits(i4_splat(-1)), log_of_reduced(e, m));
}

inline F4 f4_exp_fast(F4 x) {
    using namespace lane_math;
    x = f4_min_fast(x, f4_splat(kExpLimit));
    x = f4_max_fast(x, f4_splat(-kExpLimit));
    // floor(0.5 + x log2 e), from -127 to 127, as trunc(f + 128) - 128; the
    // cap keeps the rounding of f + 128 from reaching 256.
    const F4 f = f4_min_fast(f4_splat(0.5f) + x * f4_splat(kLog2OfE), f4_splat(127.5f));
    const I4 n_int = f4_truncate(f + f4_splat(128.0f)) - i4_splat(128);
    const F4 n = i4_to_f4(n_int);
    x = (x - n * f4_splat(kLn2Hi)) - n * f4_splat(kLn2Lo);
    const F4 z = x * x;
    F4 y = f4_splat(kExpPoly[0]) * x;
    for (int i = 1; i < 5; ++i) y = (y + f4_splat(kExpPoly[i])) * x;
    y = y + f4_splat(kExpPoly[5]);
    y = (y * z + x) + f4_splat(1.0f);
    return y * pow2_exponent(n_int);
}

// f4_pow_fast in its two halves, for powers that share a base (or a
// constant base): the coarse log2 of x, then 2^t of t = y * log2 x.
inline F4 f4_pow_log2_fast(F4 x) {
    using namespace lane_math;
    return coarse_log2(x);
}
inline F4 f4_pow_exp2_fast(F4 t) {
    using namespace lane_math;
    t = f4_min_fast(t, f4_splat(kPowMaxExp));
    t = f4_max_fast(t, f4_splat(kPowMinExp));
    const I4 i = f4_truncate(t - f4_splat(0.5f));
    const F4 f = t - i4_to_f4(i);
    return (f4_splat(kExp2Poly[2]) + f * (f4_splat(kExp2Poly[1]) + f * f4_splat(kExp2Poly[0]))) * pow2_exponent(i);
}
inline F4 f4_pow_fast(F4 x, F4 y) { return f4_pow_exp2_fast(y * f4_pow_log2_fast(x)); }

// Lanes N..3 of a followed by lanes 0..N-1 of b (the four floats from
// element N of a and b stored one after the other). Moves values only.
template <int N>
inline F4 f4_extract(F4 a, F4 b) {
    static_assert(N > 0 && N < 4);
#if defined(OVU_LANES_NEON)
    return {vextq_f32(a.v, b.v, N)};
#else
    return {__builtin_shufflevector(a.v, b.v, N, N + 1, N + 2, N + 3)};
#endif
}

// a + b * (lane I of c) in each lane, the product rounded before the sum:
// on NEON one multiply-accumulate by a scalar (no splat).
template <int I>
inline F4 f4_mul_add_lane(F4 a, F4 b, F4 c) {
    static_assert(I >= 0 && I < 4);
#if defined(OVU_LANES_NEON)
    return {vmlaq_lane_f32(a.v, b.v, I < 2 ? vget_low_f32(c.v) : vget_high_f32(c.v), I % 2)};
#else
    return a + b * f4_splat(f4_lane(c, I));
#endif
}

// a < 0 (a NaN with the sign bit included) and a is a NaN, in each lane:
// tests on the bit patterns on NEON, the float comparisons elsewhere.
inline LaneMask f4_negative(F4 a) {
#if defined(OVU_LANES_NEON)
    return vcgtq_u32(vreinterpretq_u32_f32(a.v), vdupq_n_u32(0x80000000u));
#else
    return f4_less(a, f4_splat(0.0f));
#endif
}
inline LaneMask f4_is_nan(F4 a) {
#if defined(OVU_LANES_NEON)
    return vcgtq_u32(vandq_u32(vreinterpretq_u32_f32(a.v), vdupq_n_u32(0x7fffffffu)), vdupq_n_u32(0x7f800000u));
#else
    return a.v != a.v;
#endif
}

// 1 / sqrt(a) in each lane, within about two units in the last place, for
// normal a > 0 (on NEON 0 and subnormals give a NaN, elsewhere infinity). On NEON the reciprocal square-root estimate
// (8 bits) refined by two Newton steps; elsewhere the square root and the
// division.
inline F4 f4_rsqrt(F4 a) {
#if defined(OVU_LANES_NEON)
    float32x4_t e = vrsqrteq_f32(a.v);
    e = vmulq_f32(e, vrsqrtsq_f32(vmulq_f32(a.v, e), e));
    e = vmulq_f32(e, vrsqrtsq_f32(vmulq_f32(a.v, e), e));
    return {e};
#elif defined(__SSE2__)
    return {_mm_div_ps(_mm_set1_ps(1.0f), _mm_sqrt_ps(a.v))};
#else
    return f4_set(1.0f / std::sqrt(f4_lane(a, 0)), 1.0f / std::sqrt(f4_lane(a, 1)), 1.0f / std::sqrt(f4_lane(a, 2)),
                  1.0f / std::sqrt(f4_lane(a, 3)));
#endif
}

// x^y = e^(y ln x) for x > 0, within a few units in the last place where
// |y ln x| is moderate: the accurate power of the fast paths, unlike the
// coarse f4_pow (whose errors the suppressor's gains are defined with).
inline F4 f4_pow_precise(F4 x, F4 y) { return f4_exp_fast(y * f4_log_fast(x)); }
inline float lane_pow_precise(float x, float y) { return lane_exp(y * lane_log(x)); }  // its one-lane model


// ----- the suppressor's lean exponential and level in dB -----
//
// Shorter than the functions above where the suppressor needs less range:
// fewer steps of range reduction and polynomials of the degree their
// accuracy asks for, every constant a splat, no comparison leaving NEON.

namespace lane_math {
// 2^f for f in [-1/2, 1/2], highest power first: a least-squares fit of
// relative error, 2.4e-7 at most in single precision.
inline constexpr float kExp2Lean[] = {0.0013276471f, 0.009675542f, 0.05550713f, 0.2402212f, 0.69314694f, 1.0000001f};
// 10 log10(1 + u) / u for u = m - 1, m in [sqrt(1/2), sqrt(2)), highest
// power first: a least-squares fit of relative error, 1.3e-6 at most in
// single precision.
inline constexpr float kDbLean[] = {0.51664126f, -0.81073475f, 0.89014435f, -1.0818164f,
                                    1.4468307f,  -2.1715207f,  4.342949f};
inline constexpr float kDbPerOctave = 3.0103f;       // 10 log10 2
inline constexpr int32_t kSqrtHalfBits = 0x3F3504F3;  // sqrt(1/2)
inline constexpr float kRoundingShift = 12582912.0f;  // 1.5 * 2^23: adding it rounds to an integer

// a + b and a << N of bit patterns, wrapping around as unsigned integers
// do (the signed lanes' operators must not overflow).
inline I4 bits_add(I4 a, I4 b) {
#if defined(OVU_LANES_NEON)
    return {vreinterpretq_s32_u32(vaddq_u32(vreinterpretq_u32_s32(a.v), vreinterpretq_u32_s32(b.v)))};
#else
    typedef uint32_t Unsigned __attribute__((vector_size(16)));
    return {reinterpret_cast<IntLaneVector>(reinterpret_cast<Unsigned>(a.v) + reinterpret_cast<Unsigned>(b.v))};
#endif
}
template <int N>
inline I4 bits_shift_left(I4 a) {
#if defined(OVU_LANES_NEON)
    return {vreinterpretq_s32_u32(vshlq_n_u32(vreinterpretq_u32_s32(a.v), N))};
#else
    typedef uint32_t Unsigned __attribute__((vector_size(16)));
    return {reinterpret_cast<IntLaneVector>(reinterpret_cast<Unsigned>(a.v) << N)};
#endif
}
}  // namespace lane_math

// x is not a positive normal float (x <= 0, subnormal, infinite or NaN), in
// each lane: on NEON one unsigned comparison of the bit pattern.
inline LaneMask f4_not_positive_normal(F4 x) {
#if defined(OVU_LANES_NEON)
    const uint32x4_t bits = vreinterpretq_u32_f32(x.v);
    return vcgeq_u32(vsubq_u32(bits, vdupq_n_u32(0x00800000u)), vdupq_n_u32(0x7F000000u));
#else
    return f4_less(x, f4_splat(1.17549435e-38f)) | f4_greater(x, f4_splat(3.40282347e38f)) | (x.v != x.v);
#endif
}

// e^-v for v >= 0 (v above 87.3 counts as 87.3, e^-v about 2^-126),
// within 3e-7 relative plus the rounding of v log2 e: 2^t, t = -v log2 e,
// by the nearest integer n of t and a degree-5 polynomial of t - n, the
// scale added to the exponent field.
inline F4 f4_exp_negative_fast(F4 v) {
    using namespace lane_math;
    const F4 t = f4_max_fast(v * f4_splat(-kLog2OfE), f4_splat(-126.0f));
    const F4 shifted = t + f4_splat(kRoundingShift);
    const F4 f = t - (shifted - f4_splat(kRoundingShift));
    F4 y = f4_splat(kExp2Lean[0]);
    for (int i = 1; i < 6; ++i) y = f4_mul_add(f4_splat(kExp2Lean[i]), y, f);
    // The low bits of `shifted` hold n: moved into the exponent field.
    return f4_from_bits(bits_add(f4_bits(y), bits_shift_left<23>(f4_bits(shifted))));
}

// 10 log10 x in each lane for x > 0 (subnormals count as 0); x <= 0 and NaN
// give a NaN, as f4_log_fast does. x = 2^e m with m in [sqrt(1/2),
// sqrt(2)) by one integer addition to the bits, then e 10 log10 2 plus
// (m - 1) times a degree-6 polynomial: within 1.3e-6 relative and a few
// units in the last place of 3.0103 e.
namespace lane_math {
// f4_db_fast without the test of x: for positive normal x.
inline F4 db_of_positive_normal(F4 x) {
    const I4 shifted = bits_add(f4_bits(x), i4_splat(kOneExponent - kSqrtHalfBits));
    const F4 u = f4_from_bits((shifted & i4_splat(kMantissaMask)) + i4_splat(kSqrtHalfBits)) - f4_splat(1.0f);
    const F4 e = i4_to_f4(i4_shift_right<23>(shifted) - i4_splat(127));
    F4 p = f4_splat(kDbLean[0]);
    for (int i = 1; i < 7; ++i) p = f4_mul_add(f4_splat(kDbLean[i]), p, u);
    return f4_mul_add(u * p, e, f4_splat(kDbPerOctave));
}
}  // namespace lane_math

inline F4 f4_db_fast(F4 x) {
    return f4_select(f4_not_positive_normal(x), f4_from_bits(i4_splat(-1)), lane_math::db_of_positive_normal(x));
}


// f4_pow_log2_fast and f4_pow_exp2_fast with the same values, in fewer
// instructions: each rounded product followed by a sum as one
// multiply-accumulate, 2^i added to the exponent field instead of
// multiplied in, and no bounds, so only for t in [-126, 127] (where the
// bounds do not act and the scale stays a normal number): the gain's
// exponents, which its G_H1 and presence keep within [-10, 126].
inline F4 f4_pow_log2_lean(F4 x) {
    const lane_math::CoarseLog2Parts c = lane_math::coarse_log2_parts(x);
    return f4_mul_add(c.unbiased, c.m - f4_splat(1.0f), c.p);
}
inline F4 f4_pow_exp2_lean(F4 t) {
    using namespace lane_math;
    const I4 i = f4_truncate(t - f4_splat(0.5f));
    const F4 f = t - i4_to_f4(i);
    const F4 y = f4_mul_add(f4_splat(kExp2Poly[2]), f, f4_mul_add(f4_splat(kExp2Poly[1]), f, f4_splat(kExp2Poly[0])));
    return f4_from_bits(bits_add(f4_bits(y), bits_shift_left<23>(i)));
}

}  // namespace ovu

// ----- the polynomial of 2^f on [-1/2, 1/2] (the covariance stage's s 2^t below) -----
namespace ovu {
namespace lane_math {

// 2^f on [-1/2, 1/2]: a degree-5 polynomial fitted to the relative error
// (weighted least squares iterated towards equal ripple), within 2.4e-7 of
// 2^f evaluated in single precision, constant term first.
inline constexpr float kExp2HalfPoly[] = {1.00000012f, 0.693146944f, 0.240221202f, 0.0555071346f, 0.00967554189f,
                                          0.00132764666f};

}  // namespace lane_math
}  // namespace ovu

// ----- constants held in registers across a loop (the suppressor) -----
//
// Constants pass through f4_opaque (lanes.h) or i4_opaque before a loop,
// so that GCC keeps them in registers instead of rebuilding them from the
// literal pool at every use.

namespace ovu {
// f4_above and f4_at_or_above against a constant's vector (on NEON the
// same comparisons of the bit patterns).
inline LaneMask f4_above(F4 a, F4 c) {
#if defined(OVU_LANES_NEON)
    return vcgtq_s32(vreinterpretq_s32_f32(a.v), vreinterpretq_s32_f32(c.v));
#else
    return f4_greater(a, c);
#endif
}
inline LaneMask f4_at_or_above(F4 a, F4 c) {
#if defined(OVU_LANES_NEON)
    return vcgeq_s32(vreinterpretq_s32_f32(a.v), vreinterpretq_s32_f32(c.v));
#else
    return f4_greater_equal(a, c);
#endif
}
// No lane of m set, and every lane of a +0 (all bits clear): on NEON
// the halves or-ed and paired into one word, tested in a core register.
inline bool f4_no_lane(LaneMask m) {
#if defined(OVU_LANES_NEON)
    uint32x2_t t = vorr_u32(vget_low_u32(m), vget_high_u32(m));
    t = vpmax_u32(t, t);
    return vget_lane_u32(t, 0) == 0;
#else
    return !any_lane(m);
#endif
}
inline I4 operator^(I4 a, I4 b) {
#if defined(OVU_LANES_NEON)
    return {veorq_s32(a.v, b.v)};
#else
    return {a.v ^ b.v};
#endif
}
inline bool i4_all_zero(I4 a) {
#if defined(OVU_LANES_NEON)
    return f4_no_lane(vreinterpretq_u32_s32(a.v));
#else
    return (a.v[0] | a.v[1] | a.v[2] | a.v[3]) == 0;
#endif
}
inline bool f4_all_positive_zero(F4 a) {
#if defined(OVU_LANES_NEON)
    return f4_no_lane(vreinterpretq_u32_f32(a.v));
#else
    const I4 bits = f4_bits(a);
    return (bits.v[0] | bits.v[1] | bits.v[2] | bits.v[3]) == 0;
#endif
}
// f4_opaque for the integer lanes.
inline I4 i4_opaque(I4 c) {
#if defined(OVU_LANES_NEON)
    __asm__("" : "+w"(c.v));
#endif
    return c;
}
}  // namespace ovu

// ----- s 2^t for t <= 0, the constant s folded into the polynomial (the covariance stage) -----
namespace ovu {
namespace lane_math {
inline constexpr float kScaledExp2Floor = -126.0f;  // t is held at or above it
}  // namespace lane_math

// The constants of f4_scaled_exp2_nonpositive, in the order it takes them:
// the floor of t, the rounding constant, then the polynomial's
// coefficients, s times those of kExp2HalfPoly, from the highest power
// down.
struct ScaledExp2Lanes {
    F4 floor, magic;
    F4 poly[6];  // poly[0] the coefficient of f^5, poly[5] the constant term
};
inline ScaledExp2Lanes scaled_exp2_lanes(double s) {
    using namespace lane_math;
    ScaledExp2Lanes c;
    c.floor = f4_opaque(f4_splat(kScaledExp2Floor));
    c.magic = f4_opaque(f4_splat(kRoundingShift));  // t + this rounds t to an integer
    for (int i = 0; i < 6; ++i) c.poly[i] = f4_opaque(f4_splat(static_cast<float>(static_cast<double>(kExp2HalfPoly[5 - i]) * s)));
    return c;
}

// s 2^t for s >= 1 and t <= 0 (or NaN): t = n + f with n the nearest
// integer and |f| <= 1/2. a = t + 1.5 2^23 holds n in the low bits of its
// mantissa, so a - 1.5 2^23 is n exactly and a's bits shifted up by 23
// are n in the exponent field; s 2^f by the polynomial in Horner's order,
// and 2^n applied by adding n to its exponent field, which stays above 0
// for s >= 1 and n >= -126: at t <= -126 the result is s 2^-126.
inline F4 f4_scaled_exp2_nonpositive(F4 t, const ScaledExp2Lanes& c) {
    t = f4_max_fast(t, c.floor);
    const F4 a = t + c.magic;
    const F4 f = t - (a - c.magic);
    F4 y = f4_mul_add(c.poly[1], c.poly[0], f);
    for (int i = 2; i < 6; ++i) y = f4_mul_add(c.poly[i], y, f);
    return f4_from_bits(f4_bits(y) + i4_shift_left<23>(f4_bits(a)));
}
}  // namespace ovu

// ----- the suppressor's lean exponential with its constants held -----

#include <iterator>

namespace ovu {
// The constants of f4_exp_negative_fast, each made once before a loop.
struct ExpNegativeLanes {
    F4 minus_log2_e, lowest, rounding_shift;
    F4 poly[std::size(lane_math::kExp2Lean)];
};
inline ExpNegativeLanes exp_negative_lanes() {
    using namespace lane_math;
    ExpNegativeLanes c;
    c.minus_log2_e = f4_opaque(f4_splat(-kLog2OfE));
    c.lowest = f4_opaque(f4_splat(-126.0f));
    c.rounding_shift = f4_opaque(f4_splat(kRoundingShift));
    for (size_t i = 0; i < std::size(kExp2Lean); ++i) c.poly[i] = f4_opaque(f4_splat(kExp2Lean[i]));
    return c;
}

namespace lane_math {
// a - b of bit patterns, wrapping around as unsigned integers do.
inline I4 bits_sub(I4 a, I4 b) {
#if defined(OVU_LANES_NEON)
    return {vreinterpretq_s32_u32(vsubq_u32(vreinterpretq_u32_s32(a.v), vreinterpretq_u32_s32(b.v)))};
#else
    typedef uint32_t Unsigned __attribute__((vector_size(16)));
    return {reinterpret_cast<IntLaneVector>(reinterpret_cast<Unsigned>(a.v) - reinterpret_cast<Unsigned>(b.v))};
#endif
}
}  // namespace lane_math

// The bits of a where m has them set, the bits of b elsewhere: on NEON one
// bitwise selection.
inline F4 f4_select_bits(I4 m, F4 a, F4 b) {
#if defined(OVU_LANES_NEON)
    return {vbslq_f32(vreinterpretq_u32_s32(m.v), a.v, b.v)};
#else
    return f4_from_bits(I4{(f4_bits(a).v & m.v) | (f4_bits(b).v & ~m.v)});
#endif
}
// a >= b in each lane with the bit patterns compared as unsigned integers.
inline LaneMask i4_at_or_above_unsigned(I4 a, I4 b) {
#if defined(OVU_LANES_NEON)
    return vcgeq_u32(vreinterpretq_u32_s32(a.v), vreinterpretq_u32_s32(b.v));
#else
    typedef uint32_t Unsigned __attribute__((vector_size(16)));
    return reinterpret_cast<LaneMask>(reinterpret_cast<Unsigned>(a.v) >= reinterpret_cast<Unsigned>(b.v));
#endif
}
// f4_at_or_below against a constant's vector (on NEON the same comparison
// of the bit patterns).
inline LaneMask f4_at_or_below(F4 a, F4 c) {
#if defined(OVU_LANES_NEON)
    return vcleq_s32(vreinterpretq_s32_f32(a.v), vreinterpretq_s32_f32(c.v));
#else
    return f4_less_equal(a, c);
#endif
}

// f4_exp_negative_fast from the held constants: the same operations, so the
// same values.
inline F4 f4_exp_negative_fast(F4 v, const ExpNegativeLanes& c) {
    using namespace lane_math;
    const F4 t = f4_max_fast(v * c.minus_log2_e, c.lowest);
    const F4 shifted = t + c.rounding_shift;
    const F4 f = t - (shifted - c.rounding_shift);
    F4 y = c.poly[0];
    for (size_t i = 1; i < std::size(c.poly); ++i) y = f4_mul_add(c.poly[i], y, f);
    return f4_from_bits(bits_add(f4_bits(y), bits_shift_left<23>(f4_bits(shifted))));
}
}  // namespace ovu
