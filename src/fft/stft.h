// Short-time analysis and synthesis: 128-sample hop, 512-sample symmetric
// Hamming window. Turns the interleaved input into per-microphone spectra,
// spectra back into 16-bit samples, and the beam's samples into the
// suppressor's spectrum.
#pragma once

#include <cstdint>

#include "common/constants.h"

namespace ovu {

struct BfState;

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
void bf_push_input(BfState* state, const int16_t* input);

// Windows and transforms each history into mic_spectrum.
void bf_analyze_mics(BfState* state);

// Inverse-transforms spectrum into work_frame and windows it:
// ((W(i) * gain_a) * s(i)) * gain_b.
void bf_synthesize(BfState* state, const Complex* spectrum, float gain_a, float gain_b);

// Adds frame into the accumulator, writes its first 128 entries times gain
// as clipped 16-bit samples, and moves the accumulator on by 128.
void bf_overlap_add(const float* frame, float* accumulator, int16_t* output, float gain);

// Appends the beam's 16-bit output to the suppressor history and transforms
// the history, windowed and divided by the window norm, into
// ns_input_spectrum.
void bf_analyze_ns(BfState* state, const int16_t* output);

}  // namespace ovu
