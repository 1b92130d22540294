// The scene the frame path is checked on: a talker-like harmonic source
// from the look direction, a directional noise source and sensor noise on
// each microphone of the half-circle array, at any rate.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "reference/frame_reference.h"
#include "support/lcg.h"

namespace ovu_test::talker_scene {

inline constexpr int kFrames = 600;
inline constexpr int kFrom = 200;  // well past the suppressor's start-up
inline constexpr double kSpacingM = 0.05, kSoundSpeed = 343.0;  // 5 cm, 20 degrees C

// Uniform in [-0.5, 0.5).
inline double uniform(uint32_t& seed) {
    ovu_test::lcg_step(seed);
    return static_cast<double>(seed >> 8) / 16777216.0 - 0.5;
}

// Syllable-like bursts of a harmonic source with a wandering pitch, from
// frame 100 on: the detector learns its baseline on the noise alone. Loud
// (peaks a few dB below full scale), so that the detector reports speech on
// part of the compared frames and both final gains occur.
// The sum of sin(h x) / h over the harmonics h = 1 to count, sin(h x) by
// the recurrence sin(h x) = 2 cos x sin((h - 1) x) - sin((h - 2) x).
inline double harmonic_sum(double x, int count) {
    const double c = 2.0 * std::cos(x);
    double previous = 0, current = std::sin(x), v = 0;
    for (int h = 1; h <= count; ++h) {
        v += current / h;
        const double next = c * current - previous;
        previous = current;
        current = next;
    }
    return v;
}

inline std::vector<double> talker(size_t n, double fs) {
    std::vector<double> s(n);
    const size_t end = static_cast<size_t>(kFrames) * 128;
    uint32_t seed = 2024;
    double phase = 0, amplitude = 1;
    int syllable = -1;
    for (size_t t = 100 * 128; t < end; ++t) {
        const double time = static_cast<double>(t) / fs;
        const int now = static_cast<int>(time / 0.25);
        if (now != syllable) {
            syllable = now;
            amplitude = 0.5 + uniform(seed);
        }
        const double in_syllable = time - 0.25 * now;
        const double envelope = in_syllable < 0.18 ? std::pow(std::sin(M_PI * in_syllable / 0.18), 2) : 0.0;
        const double f0 = 120.0 + 50.0 * std::sin(2.0 * M_PI * 0.6 * time) + 15.0 * (now % 3);
        phase += 2.0 * M_PI * f0 / fs;
        s[t] = 10000.0 * amplitude * envelope * harmonic_sum(phase, 19);
    }
    return s;
}

// The four microphones of the half-circle array (180, 120, 60, 0 degrees).
inline void mic_position(int m, double& x, double& y) {
    const double angle = M_PI * (3 - m) / 3.0;
    x = 0.5 * kSpacingM * std::cos(angle);
    y = 0.5 * kSpacingM * std::sin(angle);
}

// Adds a far-field source from azimuth_deg (90 = the look direction) to the
// four microphones: each hears it advanced by (r . u) / c, applied exactly
// in the frequency domain (circular over the whole signal).
inline void add_plane_wave(std::vector<double> (&mics)[4], const std::vector<double>& source, double fs,
                    double azimuth_deg) {
    const size_t n = source.size();
    std::vector<ovu_ref::cplx> spectrum(source.begin(), source.end());
    ovu_ref::fft(spectrum, -1);
    const double az = azimuth_deg * M_PI / 180.0;
    for (int m = 0; m < 4; ++m) {
        double x = 0, y = 0;
        mic_position(m, x, y);
        const double advance = (x * std::cos(az) + y * std::sin(az)) / kSoundSpeed;
        std::vector<ovu_ref::cplx> shifted(n);
        for (size_t k = 0; k < n; ++k) {
            const double bin = k <= n / 2 ? static_cast<double>(k) : static_cast<double>(k) - static_cast<double>(n);
            const double phase = 2.0 * M_PI * bin * fs / static_cast<double>(n) * advance;
            shifted[k] = spectrum[k] * (k == n / 2 ? ovu_ref::cplx(std::cos(phase), 0.0) : std::polar(1.0, phase));
        }
        ovu_ref::fft(shifted, +1);
        for (size_t t = 0; t < n; ++t) mics[m][t] += shifted[t].real() / static_cast<double>(n);
    }
}

// Interleaved 16-bit input of kFrames frames.
inline std::vector<int16_t> scene(uint32_t rate) {
    constexpr size_t kLength = 131072;  // a power of two above kFrames * 128
    const double fs = rate;
    std::vector<double> mics[4];
    for (auto& m : mics) m.assign(kLength, 0.0);
    add_plane_wave(mics, talker(kLength, fs), fs, 90.0);
    std::vector<double> noise(kLength);
    uint32_t seed = 99;
    for (auto& v : noise) v = 2400.0 * uniform(seed);  // about 700 RMS
    add_plane_wave(mics, noise, fs, 30.0);
    std::vector<int16_t> input(static_cast<size_t>(kFrames) * 512);
    for (size_t t = 0; t < static_cast<size_t>(kFrames) * 128; ++t) {
        for (int m = 0; m < 4; ++m) {
            const double v = mics[m][t] + 170.0 * uniform(seed);  // sensor noise, about 50 RMS
            input[4 * t + m] = static_cast<int16_t>(std::lround(std::max(-32768.0, std::min(32767.0, v))));
        }
    }
    return input;
}

}  // namespace ovu_test::talker_scene
