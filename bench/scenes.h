// Scenes for the cost bench and the output digest, made in the program from
// seeds alone, so that every run on every target hears the same samples:
// 16-bit samples, the four microphones interleaved (4 t + m), a loop of a
// power-of-two length that can be played round without a seam.
//
// - speech: a talker-like harmonic source in syllables with a wandering
//   pitch, from the look direction (90 degrees), in diffuse noise arriving
//   from 32 directions evenly spread in the array's plane, 5 dB below the
//   talker, with a little independent noise per microphone;
// - white: independent white noise at full scale on every microphone;
// - bursts: the peer comparison's voiced bursts and sensor noise
//   (peer_scene.h).
//
// The array is the built-in linear one, four microphones 5 cm apart along
// x (OvuBf_Setshape(BF_GEOMETRY_LINEAR) with mic_distance 5).
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <string>
#include <vector>

#include "peer_scene.h"

namespace ovu_bench {

inline constexpr double kSoundSpeed = 343.0;  // m/s, 20 degrees C
inline constexpr int kDiffuseDirections = 32;

// Uniform in [-0.5, 0.5) from a linear congruential generator.
inline double scene_uniform(uint32_t& seed) {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<double>(seed >> 8) / 16777216.0 - 0.5;
}

// In-place radix-2 transform of a power-of-two length; the inverse
// (unscaled) for sign +1.
inline void scene_fft(std::vector<std::complex<double>>& a, int sign) {
    const size_t n = a.size();
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        const double step = sign * 2.0 * M_PI / static_cast<double>(len);
        for (size_t i = 0; i < n; i += len) {
            for (size_t k = 0; k < len / 2; ++k) {
                const std::complex<double> w = std::polar(1.0, step * static_cast<double>(k));
                const std::complex<double> u = a[i + k], v = a[i + k + len / 2] * w;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
            }
        }
    }
}

// x of microphone m on the linear array, metres from its centre.
inline double linear_mic_x(int m, double spacing) { return (m - 1.5) * spacing; }

// The talker: syllables of 0.18 s every 0.25 s, a harmonic source of 19
// partials at 1/h on a pitch of 100 to 185 Hz, RMS about 6600 while it
// sounds (about -14 dBFS, loud enough for the built-in detector to call
// most of its frames speech, so that the direction stage runs on them).
inline std::vector<double> scene_talker(size_t n, double fs) {
    std::vector<double> s(n);
    uint32_t seed = 2024;
    double phase = 0, amplitude = 1;
    int syllable = -1;
    for (size_t t = 0; t < n; ++t) {
        const double time = static_cast<double>(t) / fs;
        const int now = static_cast<int>(time / 0.25);
        if (now != syllable) {
            syllable = now;
            amplitude = 0.5 + scene_uniform(seed);
        }
        const double in_syllable = time - 0.25 * now;
        const double envelope = in_syllable < 0.18 ? std::pow(std::sin(M_PI * in_syllable / 0.18), 2) : 0.0;
        const double f0 = 120.0 + 50.0 * std::sin(2.0 * M_PI * 0.6 * time) + 15.0 * (now % 3);
        phase += 2.0 * M_PI * f0 / fs;
        double v = 0;
        for (int h = 1; h <= 19 && h * f0 < fs / 2; ++h) v += std::sin(h * phase) / h;
        s[t] = 10000.0 * amplitude * envelope * v;
    }
    return s;
}

// Diffuse noise at the four microphones of the linear array: for each of
// kDiffuseDirections directions an independent noise with a 1/f power
// spectrum (pink) above 50 Hz, arriving as a plane wave, every delay exact
// in the frequency domain over the loop (which makes the loop seamless).
// RMS about `rms` at each microphone.
inline std::vector<std::vector<double>> scene_diffuse(size_t n, double fs, double spacing, double rms, uint32_t seed) {
    std::vector<std::vector<std::complex<double>>> spectra(4, std::vector<std::complex<double>>(n));
    for (int d = 0; d < kDiffuseDirections; ++d) {
        const double azimuth = 2.0 * M_PI * d / kDiffuseDirections;
        for (size_t k = 1; k < n / 2; ++k) {
            const double f = fs * static_cast<double>(k) / static_cast<double>(n);
            if (f < 50.0) continue;
            const double a = scene_uniform(seed) + scene_uniform(seed) + scene_uniform(seed);
            const double b = scene_uniform(seed) + scene_uniform(seed) + scene_uniform(seed);
            const std::complex<double> source = std::complex<double>(a, b) / std::sqrt(f);
            for (int m = 0; m < 4; ++m) {
                // A plane wave from the azimuth reaches x earlier by x cos(az) / c.
                const double lead = linear_mic_x(m, spacing) * std::cos(azimuth) / kSoundSpeed;
                spectra[static_cast<size_t>(m)][k] += source * std::polar(1.0, 2.0 * M_PI * f * lead);
            }
        }
    }
    std::vector<std::vector<double>> out(4, std::vector<double>(n));
    for (int m = 0; m < 4; ++m) {
        auto& x = spectra[static_cast<size_t>(m)];
        for (size_t k = 1; k < n / 2; ++k) x[n - k] = std::conj(x[k]);
        scene_fft(x, +1);
        double sum = 0;
        for (size_t t = 0; t < n; ++t) sum += x[t].real() * x[t].real();
        const double scale = rms / std::sqrt(sum / static_cast<double>(n));
        for (size_t t = 0; t < n; ++t) out[static_cast<size_t>(m)][t] = x[t].real() * scale;
    }
    return out;
}

inline int16_t scene_sample(double v) {
    return static_cast<int16_t>(std::clamp<long>(std::lround(v), -32768, 32767));
}

// The talker from 90 degrees (the same at every microphone of the linear
// array) in diffuse noise 5 dB below it and sensor noise 40 dB below it;
// n a power of two.
inline std::vector<int16_t> make_speech_scene(int rate, size_t n) {
    const double fs = rate;
    const std::vector<double> talker = scene_talker(n, fs);
    double power = 0;
    size_t sounding = 0;
    for (double v : talker) {
        if (v != 0.0) {
            power += v * v;
            ++sounding;
        }
    }
    const double talker_rms = std::sqrt(power / static_cast<double>(std::max<size_t>(sounding, 1)));
    const auto noise = scene_diffuse(n, fs, kPeerSpacing, talker_rms * std::pow(10.0, -5.0 / 20.0), 99);
    std::vector<int16_t> x(4 * n);
    uint32_t seed = 5;
    const double sensor = talker_rms * std::pow(10.0, -40.0 / 20.0) * std::sqrt(12.0);
    for (size_t t = 0; t < n; ++t) {
        for (int m = 0; m < 4; ++m) {
            x[4 * t + m] = scene_sample(talker[t] + noise[static_cast<size_t>(m)][t] + sensor * scene_uniform(seed));
        }
    }
    return x;
}

// Independent white noise over the whole 16-bit range on every microphone.
inline std::vector<int16_t> make_white_scene(size_t n) {
    std::vector<int16_t> x(4 * n);
    uint32_t seed = 31;
    for (auto& v : x) {
        seed = seed * 1664525u + 1013904223u;
        v = static_cast<int16_t>(static_cast<int32_t>(seed >> 16) - 32768);
    }
    return x;
}

// The scene by name ("speech", "white", "bursts"), n samples per microphone
// (a power of two for the first two); empty for an unknown name.
inline std::vector<int16_t> make_scene(const std::string& name, int rate, size_t n) {
    if (name == "speech") return make_speech_scene(rate, n);
    if (name == "white") return make_white_scene(n);
    if (name == "bursts") return make_peer_scene(rate, static_cast<int>(n / static_cast<size_t>(rate)));
    return {};
}

}  // namespace ovu_bench
