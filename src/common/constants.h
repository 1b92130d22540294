// Sizes shared by every stage of the beamformer.
#pragma once

#include <cstdint>

#include "ovu.h"

namespace ovu {

inline constexpr int kFrameSamples = OVU_FRAME_SAMPLES;  // samples per microphone and frame (the hop)
inline constexpr int kMics = OVU_MIC_COUNT;               // microphones in the array
inline constexpr int kFftSize = 4 * kFrameSamples;          // analysis window and transform length: four hops
inline constexpr int kBins = kFftSize / 2 + 1;    // bins 0 (DC) to 256 (half the rate)
inline constexpr int kHalfWindow = kFftSize / 2;  // entries of the stored half window

// Each analysis-synthesis pass delays by its window less one hop; the beam
// and the suppressor make two.
static_assert(OVU_OUTPUT_LATENCY == 2 * (kFftSize - kFrameSamples));

// One complex value: real part, then imaginary part.
struct Complex {
    float re;
    float im;
};
static_assert(sizeof(Complex) == 2 * sizeof(float));

// A 4 x 4 complex matrix, row by row; indices are microphone numbers.
struct CMat4 {
    Complex e[kMics * kMics];
};
static_assert(sizeof(CMat4) == 16 * sizeof(Complex));

}  // namespace ovu
