// Cost of the direction stage per frame: `ovu_bench_direction [FRAMES]`
// runs FRAMES speech frames (the dearest kind: every one smooths and runs a
// part of the evaluation) for each array and rate, and prints the host's
// microseconds per frame. Under arm-count, the difference between two frame
// counts divided by the difference in frames gives the instructions per
// frame; `ovu_bench_direction FRAMES SHAPE RATE` runs one case only.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "spatial/direction.h"
#include "spatial/geometry.h"

namespace {

using ovu::Complex;
using ovu::kBins;
using ovu::kMics;

struct Spectrum {
    Complex bins[kBins][kMics];
};

// Sixteen frames of seeded spectra of one plane wave from 60 degrees in
// noise, cycled through.
std::vector<Spectrum> scene(const ovu::MicPosition* pos, uint32_t rate) {
    std::vector<Spectrum> frames(16);
    uint32_t seed = 3;
    const auto uniform = [&] {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<double>(seed >> 8) / 16777216.0 - 0.5;
    };
    for (Spectrum& s : frames) {
        for (int k = 0; k < kBins; ++k) {
            const double a_re = uniform(), a_im = uniform();
            const double omega = 2.0 * M_PI * k * rate / 512.0;
            for (int m = 0; m < kMics; ++m) {
                const double p = pos[m].x * 0.5 + pos[m].y * 0.8660254;
                const double c = std::cos(omega * p / 343.0), sn = std::sin(omega * p / 343.0);
                s.bins[k][m] = {static_cast<float>(1e4 * (a_re * c - a_im * sn + 0.3 * uniform())),
                                static_cast<float>(1e4 * (a_re * sn + a_im * c + 0.3 * uniform()))};
            }
        }
    }
    return frames;
}

double run_case(int shape, uint32_t rate, int frames, float* azimuth) {
    ovu::MicPosition pos[kMics];
    if (shape == 0) {
        ovu::bf_place_linear(0.05f, pos);
    } else {
        ovu::bf_place_half_circle(0.05f, pos);
    }
    const std::vector<Spectrum> spectra = scene(pos, rate);
    static ovu::DirectionState dir;
    const ovu::SteeringGeometry geometry{rate, 343.0f, std::span<const ovu::MicPosition, kMics>(pos)};
    ovu::direction_configure(dir, geometry, shape == 0);
    const auto start = std::chrono::steady_clock::now();
    for (int f = 0; f < frames; ++f) {
        ovu::direction_update(dir, spectra[static_cast<size_t>(f) % spectra.size()].bins, true);
    }
    const auto stop = std::chrono::steady_clock::now();
    float confidence = 0.0f;
    *azimuth = -999.0f;
    ovu::direction_estimate(dir, *azimuth, confidence);
    return std::chrono::duration<double, std::micro>(stop - start).count() / frames;
}

}  // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::atoi(argv[1]) : 20000;
    if (frames <= 0) return 1;
    float azimuth = 0.0f;
    if (argc > 3) {
        const double us = run_case(std::atoi(argv[2]), static_cast<uint32_t>(std::atoi(argv[3])), frames, &azimuth);
        std::printf("%.3f us per frame, estimate %.1f degrees\n", us, static_cast<double>(azimuth));
        return 0;
    }
    for (int shape : {0, 1}) {
        for (uint32_t rate : {8000u, 16000u, 32000u, 48000u}) {
            const double us = run_case(shape, rate, frames, &azimuth);
            std::printf("%-12s %5u Hz: %.3f us per frame (estimate %.1f degrees)\n", shape == 0 ? "linear" : "half circle",
                        rate, us, static_cast<double>(azimuth));
        }
    }
    return 0;
}
