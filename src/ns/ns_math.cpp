#include "ns/ns_math.h"

#include "common/lanes.h"
#include "common/log.h"

#include <bit>
#include <cmath>
#include <cstring>


namespace ovu {
namespace {

// E1
constexpr double kEulerGamma = 0.5772156649;
constexpr double kE1Tolerance = 1e-7;
constexpr int kE1MaxTerms = 100;
constexpr float kLentzStart = 1e30f;

// Logarithm (Cephes single precision).
constexpr float kSqrtHalf = 0.70710677f;
constexpr float kLogPoly[] = {0.070376836f, -0.1151461f, 0.116769984f, -0.12420141f, 0.14249323f,
                              -0.16668057f, 0.20000714f, -0.24999994f, 0.3333333f};
constexpr float kLn2Hi = 0.693359375f;   // ln 2 = hi + lo, hi exact in few bits
constexpr float kLn2Lo = -0.00021219444f;
constexpr float kLog10OfE = 0.4342945f;  // 1 / ln 10

// Exponential (Cephes single precision).
constexpr float kExpLimit = 88.37626f;
constexpr float kLog2OfE = 1.442695f;
constexpr float kExpPoly[] = {0.00019875691f, 0.0013981999f, 0.008333452f, 0.041665796f, 0.16666666f, 0.5f};

// Power through log2 and 2^f.
constexpr float kLog2Poly[] = {-0.034436006f, 0.31821337f, -1.2315303f, 2.5988452f, -3.324199f, 3.11579f};
constexpr float kPowMaxExp = 129.0f;
constexpr float kPowMinExp = std::bit_cast<float>(0xC2FDFFFFu);  // -126.99999
constexpr float kExp2Poly[] = {0.33718944f, 0.6576363f, 1.0017247f};

constexpr uint32_t kExponentMask = 0x7F800000u;
constexpr uint32_t kMantissaMask = 0x007FFFFFu;
constexpr uint32_t kHalfExponent = 0x3F000000u;  // exponent field of 0.5
constexpr uint32_t kOneExponent = 0x3F800000u;   // exponent field of 1.0
constexpr uint32_t k256Bits = 0x43800000u;       // 256.0: its last mantissa bit is 2^-15

float bits_to_float(uint32_t b) { return std::bit_cast<float>(b); }
uint32_t float_to_bits(float f) { return std::bit_cast<uint32_t>(f); }

// 2^n for an integral n in -127..128, by the exponent field.
float pow2_exponent(int32_t n) { return bits_to_float(static_cast<uint32_t>(n + 127) << 23); }

Float4 splat(float v) { return Float4{v, v, v, v}; }
Float4 as_float4(Int4 v) { return std::bit_cast<Float4>(v); }
Int4 as_int4(Float4 v) { return std::bit_cast<Int4>(v); }
Float4 min4(Float4 a, Float4 b) { return a < b ? a : b; }
Float4 max4(Float4 a, Float4 b) { return a > b ? a : b; }
Float4 pow2_exponent4(Int4 n) { return as_float4((n + 127) << 23); }

Float4 load4(const float* p) {
    Float4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
void store4(float* p, Float4 v) { std::memcpy(p, &v, sizeof v); }

}  // namespace

float expint_e1(float x) {
    if (x <= 1.0f) {
        float a = static_cast<float>(-std::log(static_cast<double>(x)) - kEulerGamma);
        float f = 1.0f;
        for (int i = 1; i <= kE1MaxTerms; ++i) {
            const float fi = static_cast<float>(i);
            f = f * (-x / fi);
            const float d = -f / fi;
            a = a + d;
            if (std::fabs(static_cast<double>(d)) < std::fabs(static_cast<double>(a)) * kE1Tolerance) return a;
        }
        ovu_log<Msg::kExpintSeriesFailed>();
        return a;
    }
    // Modified Lentz evaluation of the continued fraction.
    float b = x + 1.0f;
    float c = kLentzStart;
    float d = 1.0f / b;
    float h = d;
    for (int i = 1; i <= kE1MaxTerms; ++i) {
        const float an = static_cast<float>(-i * i);
        b = b + 2.0f;
        const float t = an / c;
        d = 1.0f / (b + an * d);
        c = b + t;
        const float delta = c * d;
        h = h * delta;
        if (std::fabs(static_cast<double>(delta) - 1.0) < kE1Tolerance) {
            return static_cast<float>(static_cast<double>(h) * std::exp(-static_cast<double>(x)));
        }
    }
    ovu_log<Msg::kExpintFractionFailed>();
    return 0.0f;
}

namespace {

constexpr unsigned kAllLanes = 0xF;  // lane l is bit l

// The power series of expint_e1 for four arguments at most 1, lane by lane
// the same steps; a lane's value is the sum at the step where expint_e1
// returns. Returns the lanes that converged within the term limit.
unsigned e1_series4(const float* x, float* out) {
    const F4 neg_arg = -f4_load(x);
    F4 a = f4_set(static_cast<float>(-std::log(static_cast<double>(x[0])) - kEulerGamma),
                  static_cast<float>(-std::log(static_cast<double>(x[1])) - kEulerGamma),
                  static_cast<float>(-std::log(static_cast<double>(x[2])) - kEulerGamma),
                  static_cast<float>(-std::log(static_cast<double>(x[3])) - kEulerGamma));
    F4 f = f4_splat(1.0f);
    unsigned done = 0;
    for (int i = 1; i <= kE1MaxTerms && done != kAllLanes; ++i) {
        const F4 fi = f4_splat(static_cast<float>(i));
        f = f * (neg_arg / fi);
        const F4 d = -f / fi;
        a = a + d;
        const unsigned converged = f4_term_negligible(d, a, kE1Tolerance) & ~done;
        if (converged == 0) continue;
        for (int l = 0; l < 4; ++l) {
            if (converged >> l & 1u) out[l] = f4_lane(a, l);
        }
        done |= converged;
    }
    return done;
}

// The continued fraction of expint_e1 for four arguments above 1, in the
// same way; the final scaling by e^-x is done per lane in double.
unsigned e1_fraction4(const float* x, float* out) {
    F4 b = f4_load(x) + f4_splat(1.0f);
    F4 c = f4_splat(kLentzStart);
    F4 d = f4_splat(1.0f) / b;
    F4 h = d;
    unsigned done = 0;
    for (int i = 1; i <= kE1MaxTerms && done != kAllLanes; ++i) {
        const F4 an = f4_splat(static_cast<float>(-i * i));
        b = b + f4_splat(2.0f);
        const F4 t = an / c;
        d = f4_splat(1.0f) / (b + an * d);
        c = b + t;
        const F4 delta = c * d;
        h = h * delta;
        const unsigned converged = f4_step_near_one(delta, kE1Tolerance) & ~done;
        if (converged == 0) continue;
        for (int l = 0; l < 4; ++l) {
            if (converged >> l & 1u) {
                out[l] = static_cast<float>(static_cast<double>(f4_lane(h, l)) * std::exp(-static_cast<double>(x[l])));
            }
        }
        done |= converged;
    }
    return done;
}

// Runs a four-argument kernel over the listed arguments; the last group is
// padded with copies of its first argument. Marks the arguments whose lane
// did not converge.
template <typename Kernel>
void e1_groups(const float* x, const uint8_t* index, int count, float* out, bool* failed, Kernel kernel) {
    for (int g = 0; g < count; g += 4) {
        float arg[4], value[4] = {};
        for (int l = 0; l < 4; ++l) arg[l] = x[index[g + l < count ? g + l : g]];
        const unsigned done = kernel(arg, value);
        for (int l = 0; l < 4 && g + l < count; ++l) {
            out[index[g + l]] = value[l];
            failed[index[g + l]] = (done >> l & 1u) == 0;
        }
    }
}

}  // namespace

void vec_expint_e1(const float* x, float* out, int n) {
    static_assert(kE1MaxBatch <= 256, "argument numbers are kept in bytes");
    uint8_t series[kE1MaxBatch], fraction[kE1MaxBatch];
    bool failed[kE1MaxBatch];
    for (int start = 0; start < n; start += kE1MaxBatch) {
        const int count = n - start < kE1MaxBatch ? n - start : kE1MaxBatch;
        const float* xs = x + start;
        float* os = out + start;
        int in_series = 0, in_fraction = 0;
        for (int i = 0; i < count; ++i) {
            if (xs[i] <= 1.0f) {
                series[in_series++] = static_cast<uint8_t>(i);
            } else {
                fraction[in_fraction++] = static_cast<uint8_t>(i);
            }
        }
        e1_groups(xs, series, in_series, os, failed, e1_series4);
        e1_groups(xs, fraction, in_fraction, os, failed, e1_fraction4);
        // A lane that did not converge: the one-argument evaluation gives
        // its value and its message, in argument order.
        for (int i = 0; i < count; ++i) {
            if (failed[i]) os[i] = expint_e1(xs[i]);
        }
    }
}

void vec_expint_e1_plain(const float* x, float* out, int n) {
    for (int i = 0; i < n; ++i) out[i] = expint_e1(x[i]);
}

void convolve(const float* in, const float* kernel, int taps, float* out, int n) {
    int j = 0;
    // Sixteen outputs per pass: each tap is splatted once for four groups.
    for (; j + 16 <= n; j += 16) {
        F4 s0 = f4_splat(0.0f), s1 = s0, s2 = s0, s3 = s0;
        for (int t = 0; t < taps; ++t) {
            const F4 k = f4_splat(kernel[t]);
            const float* p = in + j + t;
            s0 = s0 + f4_load(p) * k;
            s1 = s1 + f4_load(p + 4) * k;
            s2 = s2 + f4_load(p + 8) * k;
            s3 = s3 + f4_load(p + 12) * k;
        }
        f4_store(out + j, s0);
        f4_store(out + j + 4, s1);
        f4_store(out + j + 8, s2);
        f4_store(out + j + 12, s3);
    }
    for (; j + 4 <= n; j += 4) {
        F4 sum = f4_splat(0.0f);
        for (int t = 0; t < taps; ++t) sum = sum + f4_load(in + j + t) * f4_splat(kernel[t]);
        f4_store(out + j, sum);
    }
    convolve_plain(in + j, kernel, taps, out + j, n - j);
}

void convolve_plain(const float* in, const float* kernel, int taps, float* out, int n) {
    for (int j = 0; j < n; ++j) {
        float sum = 0.0f;
        for (int t = 0; t < taps; ++t) sum += in[j + t] * kernel[t];
        out[j] = sum;
    }
}

// ----- one lane: the reference -----

float lane_log(float x) {
    x = x > 0.0f ? x : 0.0f;
    const bool invalid = x <= 0.0f;
    const uint32_t bits = float_to_bits(x);
    float e = static_cast<float>(static_cast<int32_t>(bits >> 23) - 127) + 1.0f;
    float m = bits_to_float((bits & ~kExponentMask) | kHalfExponent);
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
    return invalid ? bits_to_float(0xFFFFFFFFu) : r;
}

float lane_exp(float x) {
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

float lane_pow(float x, float y) {
    const uint32_t bits = float_to_bits(x);
    const float m = bits_to_float((bits & kMantissaMask) | kOneExponent);
    const uint32_t exponent = (bits & kExponentMask) >> 23;
    float p = kLog2Poly[0] * m;
    for (int i = 1; i < 5; ++i) p = (p + kLog2Poly[i]) * m;
    p = p + kLog2Poly[5];
    // exponent - 127, exactly: 256 + exponent read from the mantissa of 256.0.
    const float unbiased = bits_to_float((exponent << 15) | k256Bits) - 383.0f;
    const float l = unbiased + (m - 1.0f) * p;
    float t = y * l;
    t = t < kPowMaxExp ? t : kPowMaxExp;
    t = t > kPowMinExp ? t : kPowMinExp;
    const int32_t i = static_cast<int32_t>(t - 0.5f);
    const float f = t - static_cast<float>(i);
    return (kExp2Poly[2] + f * (kExp2Poly[1] + f * kExp2Poly[0])) * pow2_exponent(i);
}

// ----- four lanes -----

Float4 vec4_log(Float4 x) {
    const Float4 zero = splat(0.0f);
    x = max4(x, zero);
    const Int4 invalid = x <= zero;
    const Int4 bits = as_int4(x);
    Float4 e = __builtin_convertvector(((bits >> 23) & 0x1FF) - 127, Float4) + 1.0f;
    Float4 m = as_float4((bits & static_cast<int32_t>(~kExponentMask)) | static_cast<int32_t>(kHalfExponent));
    const Int4 small = m < kSqrtHalf;
    e = small ? e - 1.0f : e;
    m = small ? (m - 1.0f) + m : m - 1.0f;
    const Float4 z = m * m;
    Float4 y = kLogPoly[0] * m;
    for (int i = 1; i < 9; ++i) y = (y + kLogPoly[i]) * m;
    y = y * z;
    y = y + e * kLn2Lo;
    y = y - 0.5f * z;
    Float4 r = m + y;
    r = r + e * kLn2Hi;
    return as_float4(invalid ? Int4{-1, -1, -1, -1} : as_int4(r));
}

namespace {

Float4 vec4_exp(Float4 x) {
    x = min4(x, splat(kExpLimit));
    x = max4(x, splat(-kExpLimit));
    const Float4 f = 0.5f + x * kLog2OfE;
    Float4 n = __builtin_convertvector(__builtin_convertvector(f, Int4), Float4);
    n = n > f ? n - 1.0f : n;
    x = (x - n * kLn2Hi) - n * kLn2Lo;
    const Float4 z = x * x;
    Float4 y = kExpPoly[0] * x;
    for (int i = 1; i < 5; ++i) y = (y + kExpPoly[i]) * x;
    y = y + kExpPoly[5];
    y = (y * z + x) + 1.0f;
    return y * pow2_exponent4(__builtin_convertvector(n, Int4));
}

Float4 vec4_pow(Float4 x, Float4 y) {
    const Int4 bits = as_int4(x);
    const Float4 m = as_float4((bits & static_cast<int32_t>(kMantissaMask)) | static_cast<int32_t>(kOneExponent));
    const Int4 exponent = (bits >> 23) & 0xFF;
    Float4 p = kLog2Poly[0] * m;
    for (int i = 1; i < 5; ++i) p = (p + kLog2Poly[i]) * m;
    p = p + kLog2Poly[5];
    const Float4 unbiased = as_float4((exponent << 15) | static_cast<int32_t>(k256Bits)) - 383.0f;
    const Float4 l = unbiased + (m - 1.0f) * p;
    Float4 t = y * l;
    t = min4(t, splat(kPowMaxExp));
    t = max4(t, splat(kPowMinExp));
    const Int4 i = __builtin_convertvector(t - 0.5f, Int4);
    const Float4 f = t - __builtin_convertvector(i, Float4);
    return (kExp2Poly[2] + f * (kExp2Poly[1] + f * kExp2Poly[0])) * pow2_exponent4(i);
}

}  // namespace

void vec_log10(const float* in, float* out, int n) {
    for_groups_of_four(
        n, [&](int i) { store4(out + i, vec4_log(load4(in + i)) * kLog10OfE); },
        [&](int i) { out[i] = static_cast<float>(std::log10(static_cast<double>(in[i]))); });
}

void vec_exp(const float* in, float* out, int n) {
    for_groups_of_four(
        n, [&](int i) { store4(out + i, vec4_exp(load4(in + i))); },
        [&](int i) { out[i] = static_cast<float>(std::exp(static_cast<double>(in[i]))); });
}

void vec_pow(const float* base, const float* exponent, float* out, int n) {
    for_groups_of_four(
        n, [&](int i) { store4(out + i, vec4_pow(load4(base + i), load4(exponent + i))); },
        [&](int i) {
            out[i] = static_cast<float>(std::pow(static_cast<double>(base[i]), static_cast<double>(exponent[i])));
        });
}

void vec_fill(float* out, int n, float value) {
    for (int i = 0; i < n; ++i) out[i] = value;
}

}  // namespace ovu
