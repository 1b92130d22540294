// Fixed-point primitives of the detector core.
//
// Scales: filter states Q10 (1024 per unit sample), energy-to-noise ratios
// Q8 (256 = ratio 1), logarithms Q7 (128 per factor of two), activity and
// quality values Q15 (32767 just below 1). All values are signed 32-bit;
// additions that may leave the range wrap, as the core's arithmetic is
// defined modulo 2^32.
#pragma once

#include <bit>
#include <cstdint>

namespace ovu {

// Low 16 bits of v read as a signed 16-bit number.
constexpr int32_t s16(int32_t v) {
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(v) & 0xFFFFu));
}

// v limited to the 16-bit range.
constexpr int32_t sat16(int32_t v) {
    return v > 32767 ? 32767 : (v < -32768 ? -32768 : v);
}

// floor(a * s16(b) / 65536), exact: the 32 x 16 multiply that keeps the
// upper 32 of its 48 bits.
constexpr int32_t mulw(int32_t a, int32_t b) {
    return static_cast<int32_t>((static_cast<int64_t>(a) * s16(b)) >> 16);
}

// a / b truncated toward zero, for b != 0 and not INT32_MIN / -1. On 32-bit
// ARM cores without an integer divide instruction the quotient is taken in
// double precision instead of by the run-time library's bit-by-bit
// division: both operands are exact there, and the rounded quotient lies
// within |a / b| 2^-53 <= 2^-22 / |b| of a / b, closer than the 1 / |b| that
// separates a quotient that is not a whole number from the whole numbers
// around it, so truncating it gives the integer quotient exactly.
inline int32_t quotient(int32_t a, int32_t b) {
#if defined(__arm__) && !defined(__ARM_FEATURE_IDIV) && defined(__ARM_FP) && (__ARM_FP & 8)
    return static_cast<int32_t>(static_cast<double>(a) / static_cast<double>(b));
#else
    return a / b;
#endif
}

// 32-bit two's-complement sum and difference.
constexpr int32_t wrap_add(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
constexpr int32_t wrap_sub(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

// Sum of two non-negative values, 2147483647 when it overflows.
constexpr int32_t add_sat_pos(int32_t a, int32_t b) {
    const int32_t sum = wrap_add(a, b);
    return sum < 0 ? INT32_MAX : sum;
}

// Leading zero bits of x and the seven bits that follow its highest set bit
// (a rotation of x by 24 - lz, masked), the mantissa of both approximations.
constexpr int vad_clz(int32_t x) {
    return std::countl_zero(static_cast<uint32_t>(x));
}
constexpr int32_t vad_mantissa7(int32_t x, int lz) {
    const uint32_t u = static_cast<uint32_t>(x);
    return static_cast<int32_t>((lz <= 24 ? (u >> (24 - lz)) : (u << (lz - 24))) & 127u);
}

// Square root approximation for x >= 0.
constexpr int32_t vad_sqrt(int32_t x) {
    if (x == 0) return 0;
    const int lz = vad_clz(x);
    const int32_t f = vad_mantissa7(x, lz);
    // sqrt(2) * 32768 for an even count of leading zeros, 32768 for odd.
    const int32_t y = ((lz & 1) == 0 ? 46214 : 32768) >> (lz >> 1);
    return y + static_cast<int32_t>((static_cast<int64_t>(y) * 213 * f) >> 16);
}

// 128 * log2(x) in Q7; -128 for x = 0.
constexpr int32_t vad_log(int32_t x) {
    if (x == 0) return -128;
    const int lz = vad_clz(x);
    const int32_t f = vad_mantissa7(x, lz);
    return f + ((f * (128 - f) * 179) >> 16) + (31 - lz) * 128;
}

// Piecewise-linear logistic: input Q5, output Q15, six segments of 32.
inline constexpr int32_t kSigmoidFall[6] = {16384, 8812, 3906, 1554, 589, 219};
inline constexpr int32_t kSigmoidSlope[6] = {237, 153, 73, 30, 12, 7};
inline constexpr int32_t kSigmoidRise[6] = {16384, 23955, 28861, 31213, 32178, 32548};

constexpr int32_t vad_sigmoid(int32_t x) {
    if (x >= 0) {
        if (x >= 192) return 32767;
        return kSigmoidRise[x >> 5] + kSigmoidSlope[x >> 5] * (x & 31);
    }
    if (x <= -192) return 0;
    const int32_t u = -x;
    return kSigmoidFall[u >> 5] - kSigmoidSlope[u >> 5] * (u & 31);
}

}  // namespace ovu
