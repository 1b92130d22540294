// The scene of the peer comparison: a voiced source in bursts from the look
// direction (the same on every microphone of a broadside linear array), and
// independent noise on each microphone. 16-bit samples, the four
// microphones interleaved (4 t + m).
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace ovu_bench {

inline constexpr double kPeerSpacing = 0.05;  // metres, linear array along x

inline std::vector<int16_t> make_peer_scene(int rate, int seconds) {
    const int samples = rate * seconds;
    std::vector<int16_t> x(static_cast<size_t>(samples) * 4);
    uint32_t seed = 7;
    for (int t = 0; t < samples; ++t) {
        const bool on = (t / (rate / 2)) % 3 != 2;  // 1 s on, 0.5 s off
        double voice = 0;
        if (on) {
            for (int h = 1; h <= 6; ++h) voice += 3000.0 / h * std::sin(2 * M_PI * 180.0 * h * t / rate);
        }
        for (int m = 0; m < 4; ++m) {
            seed = seed * 1664525u + 1013904223u;
            const double noise = (static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * 4000.0;
            x[4 * static_cast<size_t>(t) + m] = static_cast<int16_t>(std::lround(voice + noise));
        }
    }
    return x;
}

}  // namespace ovu_bench
