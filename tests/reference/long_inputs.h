// The long inputs on which builds that round differently drift apart most:
// full-scale white noise, independent on each microphone (the suppressor's
// band-mean SNR then sits at -10 dB, where its frame factor used to switch,
// and many bins' absence near 0.9), and dense speech from the look
// direction. Made here, the same samples on every target.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "reference/talker_scene.h"
#include "support/lcg.h"

namespace ovu_test::long_inputs {

// Each rate's noise starts from its own seed, and lasts as long as it takes
// to hold, on x86_64 and on armhf, a frame where the old thresholds flipped
// between the fast and the plain paths (sliding window; 36.5, 38.7, 41.3
// and 44.0 dB in that second, from 8 to 48 kHz): these seconds hold a
// window as bad as a minute does.
struct NoiseRun {
    uint32_t seed;
    double seconds;
};
inline NoiseRun noise_run(uint32_t rate) {
    switch (rate) {
        case 8000: return {369, 6.0};
        case 16000: return {509, 3.0};
        case 32000: return {876, 3.0};
        default: return {659, 3.0};
    }
}

// Samples per microphone of at least seconds, in whole 128-sample frames.
inline size_t whole_frames(uint32_t rate, double seconds) {
    return static_cast<size_t>(std::ceil(seconds * rate / 128.0)) * 128;
}

// Interleaved full-scale white noise (every 16-bit value equally likely)
// for the four microphones, seconds long.
inline std::vector<int16_t> white_noise(uint32_t rate, double seconds) {
    std::vector<int16_t> input(whole_frames(rate, seconds) * 4);
    uint32_t seed = noise_run(rate).seed;
    for (auto& v : input) v = static_cast<int16_t>(lcg_step(seed) >> 16);
    return input;
}

// Three talkers at once, syllables back to back (0.15 to 0.3 s, some
// opening with a short noisy consonant), each voiced by 12 harmonics of a
// wandering pitch with a level that changes from syllable to syllable; the
// sum from the look direction of the linear array (the same on every
// microphone), peaks 0.5 dB below full scale, and independent sensor noise
// of up to 8 steps on each microphone.
inline std::vector<int16_t> dense_speech(uint32_t rate, double seconds) {
    const size_t n = whole_frames(rate, seconds);
    const double fs = rate;
    std::vector<double> speech(n, 0.0);
    uint32_t seed = 2027;
    const auto uniform = [&seed] { return static_cast<double>(lcg_step(seed) >> 8) / 16777216.0; };  // [0, 1)
    for (int talker = 0; talker < 3; ++talker) {
        const double base = 100.0 + 60.0 * talker;  // Hz
        double phase = 0, syllable_end = 0, syllable_start = 0, level = 1, consonant = 0;
        for (size_t t = 0; t < n; ++t) {
            const double time = static_cast<double>(t) / fs;
            if (time >= syllable_end) {
                syllable_start = time;
                syllable_end = time + 0.15 + 0.15 * uniform();
                level = 0.3 + 0.7 * uniform();
                consonant = uniform() < 0.4 ? 0.03 : 0.0;
            }
            const double in_syllable = (time - syllable_start) / (syllable_end - syllable_start);
            const double envelope = 0.15 + 0.85 * std::pow(std::sin(M_PI * in_syllable), 2);
            const double f0 = base * (1.0 + 0.15 * std::sin(2.0 * M_PI * (0.5 + 0.2 * talker) * time));
            phase += 2.0 * M_PI * f0 / fs;
            const double voiced = talker_scene::harmonic_sum(phase, 12);
            const bool in_consonant = time - syllable_start < consonant;
            speech[t] += level * (in_consonant ? 2.0 * (uniform() - 0.5) : envelope * voiced);
        }
    }
    double peak = 0;
    for (double v : speech) peak = std::max(peak, std::fabs(v));
    const double scale = 32767.0 * std::pow(10.0, -0.5 / 20.0) / peak;
    std::vector<int16_t> input(n * 4);
    for (size_t t = 0; t < n; ++t) {
        for (int m = 0; m < 4; ++m) {
            const double v = scale * speech[t] + 16.0 * (uniform() - 0.5);
            input[4 * t + m] = static_cast<int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0)));
        }
    }
    return input;
}

}  // namespace ovu_test::long_inputs
