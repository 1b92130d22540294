/*
 * Computes the exponential integral one value at a time, and maps logarithm, exponential and power
 * over arrays by passing whole groups of four to the lane kernels and the remainder to the C
 * library in double. Smoothing across bins works through buffers the caller owns, so nothing here
 * keeps state between calls.
 */
#include "ns/ns_math.h"

#include <cmath>
#include <cstring>

#include "common/constants.h"
#include "common/log.h"
#include "kernels/kernels.h"


namespace ovu {
namespace {

// E1
constexpr double kEulerGamma = 0.5772156649;
constexpr double kE1Tolerance = 1e-7;
constexpr int kE1MaxTerms = 100;
constexpr float kLentzStart = 1e30f;

}  // namespace

// x must be positive, since the series begins with its logarithm; a NaN fails the comparison and
// takes the continued fraction.
float expint_e1(float x) {
    if (x <= 1.0f) {
        float a = static_cast<float>(-std::log(static_cast<double>(x)) - kEulerGamma);
        float f = 1.0f;
        for (int i = 1; i <= kE1MaxTerms; ++i) {
            const float fi = static_cast<float>(i);
            f = f * (-x / fi);
            // f holds (-x)^i / i!, updated from the last step. For x = 1 the sum starts at
            // -0.5772, then goes to 0.4228, 0.1728 and 0.2284, closing in on 0.2194 from
            // alternating sides.
            const float d = -f / fi;
            a = a + d;
            if (std::fabs(static_cast<double>(d)) < std::fabs(static_cast<double>(a)) * kE1Tolerance) return a;
        }
        ovu_log<Msg::kExpintSeriesFailed>();
        return a;
    }
    // Modified Lentz evaluation of the continued fraction.
    float b = x + 1.0f;
    // So large that the first an / c practically vanishes and c becomes b, which spares the
    // recurrence a division by zero.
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
// 257 gives 256, and 3 gives 0.
int grouped_end(int n) { return n >= 4 ? n - n % 4 : 0; }
}  // namespace

void vec_log10(const float* in, float* out, int n) {
    const int groups = grouped_end(n);
    kernels::log10_lanes(in, out, groups);
    for (int i = groups; i < n; ++i) out[i] = static_cast<float>(std::log10(static_cast<double>(in[i])));
}

void vec_exp(const float* in, float* out, int n) {
    const int groups = grouped_end(n);
    kernels::exp_lanes(in, out, groups);
    for (int i = groups; i < n; ++i) out[i] = static_cast<float>(std::exp(static_cast<double>(in[i])));
}

void vec_pow(const float* base, const float* exponent, float* out, int n) {
    const int groups = grouped_end(n);
    kernels::pow_lanes(base, exponent, out, groups);
    for (int i = groups; i < n; ++i) {
        out[i] = static_cast<float>(std::pow(static_cast<double>(base[i]), static_cast<double>(exponent[i])));
    }
}

void vec_fill(float* out, int n, float value) {
    for (int i = 0; i < n; ++i) out[i] = value;
}

void smooth_through(float* in, int in_size, int pad, float* out, int out_size, const float* x, const float* kernel,
                    int taps, float* y) {
    const size_t bins_bytes = kBins * sizeof(float);
    if constexpr (kFastPaths) {
        if (in_size >= kBins + taps + 8) {
            kernels::smooth_bins_fast(x, kernel, taps, in, y);
            return;
        }
        std::memset(in, 0, static_cast<size_t>(pad) * sizeof(float));
        std::memcpy(in + pad, x, bins_bytes);
        // in_size must be at least pad + kBins, or the unsigned byte count wraps.
        std::memset(in + pad + kBins, 0, static_cast<size_t>(in_size - pad - kBins) * sizeof(float));
        kernels::convolve_fixed_lanes(in + (taps + 1) / 2, kernel, taps, y, kBins);
        return;
    }
    std::memset(in, 0, static_cast<size_t>(in_size) * sizeof(float));
    std::memcpy(in + pad, x, bins_bytes);
    kernels::convolve_lanes(in, kernel, taps + 1, out, out_size);
    // With 21 taps and a pad of 21, the window starting at in[11] has its middle tap on in[21],
    // which is x[0]; pad must therefore equal taps.
    std::memcpy(y, out + (taps + 1) / 2, bins_bytes);
}

}  // namespace ovu
