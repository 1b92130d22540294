// Far-field plane waves at a four-microphone array, with exact fractional
// delays applied in the frequency domain, for beam response tests.
#pragma once

#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

#include "support/lcg.h"

namespace ovu_test {

using cplx = std::complex<double>;

// In-place radix-2 transform; inverse when sign is +1 (unscaled).
inline void fft_radix2(std::vector<cplx>& a, int sign) {
    const size_t n = a.size();
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        const double ang = sign * 2.0 * M_PI / static_cast<double>(len);
        for (size_t i = 0; i < n; i += len) {
            for (size_t k = 0; k < len / 2; ++k) {
                const cplx w = std::polar(1.0, ang * static_cast<double>(k));
                const cplx u = a[i + k], v = a[i + k + len / 2] * w;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
            }
        }
    }
}

// Seeded white noise of n samples (n a power of two) with the given RMS.
inline std::vector<double> white_noise(size_t n, double rms, uint32_t seed) {
    std::vector<double> s(n);
    double sum = 0;
    for (auto& v : s) {
        ovu_test::lcg_step(seed);
        v = static_cast<double>(seed >> 8) / 16777216.0 - 0.5;
        sum += v * v;
    }
    const double scale = rms / std::sqrt(sum / static_cast<double>(n));
    for (auto& v : s) v *= scale;
    return s;
}

// The source as heard at a microphone at (x, y) metres, for a plane wave
// arriving from azimuth_deg (0 = +x, 90 = +y): advanced by (r . u) / c.
// The shift is circular over the whole signal, far longer than the delays.
inline std::vector<double> at_microphone(const std::vector<double>& source, double fs, double x,
                                         double y, double azimuth_deg, double c) {
    const double az = azimuth_deg * M_PI / 180.0;
    const double advance = (x * std::cos(az) + y * std::sin(az)) / c;  // seconds
    const size_t n = source.size();
    std::vector<cplx> spectrum(source.begin(), source.end());
    fft_radix2(spectrum, -1);
    for (size_t k = 0; k < n; ++k) {
        // Signed frequency of bin k; the half-rate bin keeps a real factor.
        const double f = (k <= n / 2 ? static_cast<double>(k) : static_cast<double>(k) - static_cast<double>(n)) * fs / static_cast<double>(n);
        const double phase = 2.0 * M_PI * f * advance;
        spectrum[k] *= (k == n / 2) ? cplx(std::cos(phase), 0.0) : std::polar(1.0, phase);
    }
    fft_radix2(spectrum, +1);
    std::vector<double> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = spectrum[i].real() / static_cast<double>(n);
    return out;
}

// Power of signal[start .. start + 8192) between lo_hz and hi_hz, under a
// Hann window.
inline double band_power(const std::vector<double>& signal, size_t start, double fs, double lo_hz,
                         double hi_hz) {
    constexpr size_t kLen = 8192;
    std::vector<cplx> a(kLen);
    for (size_t i = 0; i < kLen; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) / kLen);
        a[i] = signal[start + i] * w;
    }
    fft_radix2(a, -1);
    double p = 0;
    for (size_t k = 0; k <= kLen / 2; ++k) {
        const double f = static_cast<double>(k) * fs / kLen;
        if (f >= lo_hz && f <= hi_hz) p += std::norm(a[k]);
    }
    return p;
}

// Linear convolution of x with h (the first x.size() samples), by the
// radix-2 transform: a room's response applied to a source.
inline std::vector<double> convolve(const std::vector<double>& x, const std::vector<double>& h) {
    size_t n = 1;
    while (n < x.size() + h.size()) n <<= 1;
    std::vector<cplx> a(n), b(n);
    for (size_t i = 0; i < x.size(); ++i) a[i] = x[i];
    for (size_t i = 0; i < h.size(); ++i) b[i] = h[i];
    fft_radix2(a, -1);
    fft_radix2(b, -1);
    for (size_t i = 0; i < n; ++i) a[i] *= b[i];
    fft_radix2(a, 1);
    std::vector<double> y(x.size());
    for (size_t i = 0; i < y.size(); ++i) y[i] = a[i].real() / static_cast<double>(n);
    return y;
}

}  // namespace ovu_test
