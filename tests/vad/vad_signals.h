// Synthetic detector input, made with integer arithmetic only so that host
// and armhf see the same samples.
#pragma once

#include <cstdint>
#include <vector>

#include "support/lcg.h"

namespace ovu_test {

inline constexpr int kFrame = 128;
inline constexpr uint32_t kRate = 16000;

// Peak amplitudes of the harmonic tone below, in dBFS.
inline constexpr int32_t kPeakMinus6dBFS = 16423;
inline constexpr int32_t kPeakMinus12dBFS = 8231;
inline constexpr int32_t kPeakMinus18dBFS = 4125;

// sin(2 pi q / period) * amplitude for 0 <= q < period, by Bhaskara's
// rational approximation (within 0.2 % of full scale).
inline int32_t int_sine(int64_t q, int64_t period, int32_t amplitude) {
    const int64_t half = period / 2;
    const int64_t sign = q < half ? 1 : -1;
    const int64_t p = q < half ? q : q - half;
    const int64_t num = 16 * p * (half - p);
    const int64_t den = 5 * half * half - 4 * p * (half - p);
    return static_cast<int32_t>(sign * amplitude * num / den);
}

// A voiced-speech-like tone: 200 Hz and its first four overtones, each
// weaker by 1/h, scaled so the waveform peaks near `peak`.
inline int16_t harmonic_sample(int64_t t, int32_t peak) {
    constexpr int kHarmonics = 5;
    constexpr int64_t kF0 = 200;
    // Sum of 1/h for h = 1..5, times 100: the weight that reaches the peak.
    constexpr int64_t kWeightSum100 = 228;
    int64_t v = 0;
    for (int h = 1; h <= kHarmonics; ++h) {
        v += int_sine((h * kF0 * t) % kRate, kRate, peak) * 100 / (h * kWeightSum100);
    }
    return static_cast<int16_t>(v);
}

// Seeded low-level noise (about -75 dBFS RMS) so that no frame is digital silence.
struct Noise {
    uint32_t state;
    int16_t next() {
        ovu_test::lcg_step(state);
        return static_cast<int16_t>(static_cast<int32_t>(state >> 22) - 512) / 50;
    }
};

// Frames of a scene: `lead` frames of noise, then bursts of `on` frames of
// tone at `peak` separated by `off` frames of noise, `total` frames in all.
inline std::vector<int16_t> burst_scene(int lead, int on, int off, int total, int32_t peak,
                                        uint32_t seed = 1) {
    std::vector<int16_t> samples(static_cast<size_t>(total) * kFrame);
    Noise noise{seed};
    for (int f = 0; f < total; ++f) {
        const bool tone = f >= lead && (f - lead) % (on + off) < on;
        for (int i = 0; i < kFrame; ++i) {
            const int64_t t = static_cast<int64_t>(f) * kFrame + i;
            const int32_t v = (tone ? harmonic_sample(t, peak) : 0) + noise.next();
            samples[static_cast<size_t>(t)] = static_cast<int16_t>(v);
        }
    }
    return samples;
}

}  // namespace ovu_test
