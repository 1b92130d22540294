// Short-time analysis and synthesis: 128-sample hop, 512-sample symmetric
// Hamming window. Turns the interleaved input into per-microphone spectra,
// spectra back into 16-bit samples, and the beam's samples into the
// suppressor's spectrum.
#pragma once

#include <cstdint>
#include <span>
#include <type_traits>

#include "common/constants.h"
#include "fft/fft_engine.h"

namespace ovu {

// The analysis and synthesis memory carried from frame to frame.
struct StftState {
    float mic_history[kMics][kFftSize];  // per microphone, oldest sample first
    float beam_overlap[kFftSize];        // overlap-add of the beam synthesis
    float output_overlap[kFftSize];      // overlap-add of the final synthesis
};
static_assert(std::is_trivially_copyable_v<StftState>);

// A frame, or a packed spectrum (the transform works in place), in transit.
using FrameBuffer = std::span<float, kFftSize + 2>;

// Half of the 512-point window: w[i] = 0.54 - 0.46 cos(2 pi i / 511),
// i = 0..255, evaluated in double precision and rounded to float. The
// second half is the mirror image: W(i) = w[511 - i] for i >= 256.
extern const float kHalfWindow512[kHalfWindow];

// W(i) of the whole window, i = 0..511.
inline float bf_window(int i) {
    return kHalfWindow512[i < kHalfWindow ? i : kFftSize - 1 - i];
}

// Euclidean norm of the whole window, summed in float in index order.
float bf_window_norm();

// Moves each microphone history on by 128 samples and appends the new,
// de-interleaved samples (input[4t + m] is microphone m at time t).
void bf_push_input(StftState& stft, const int16_t* input);

// Windows and transforms each history, through work, into mic_spectrum.
void bf_analyze_mics(const StftState& stft, FftEngine& fft, FrameBuffer work,
                     std::span<Complex[kMics], kBins> mic_spectrum);

// Inverse-transforms spectrum into work and windows it: (W(i) * gain) * s(i).
void bf_synthesize(FftEngine& fft, std::span<const Complex, kBins> spectrum, float gain, FrameBuffer work);

// Adds frame into the accumulator, writes its first 128 entries times gain
// as clipped 16-bit samples, and moves the accumulator on by 128.
void bf_overlap_add(const float* frame, float* accumulator, int16_t* output, float gain);

// Appends 128 samples to history and transforms the history, windowed and
// divided by norm, through work into spectrum.
void bf_analyze_history(FftEngine& fft, std::span<float, kFftSize> history, const int16_t* samples, float norm,
                        FrameBuffer work, std::span<Complex, kBins> spectrum);

}  // namespace ovu
