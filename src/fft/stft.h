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
//
// A 512-entry history holds the last four hops of samples. The plain paths
// keep it oldest sample first and move it on by one hop per push; the fast
// paths keep it as a ring of four 128-entry hops instead, each push
// overwriting the oldest hop in place, so that after h pushes sample i
// (0 the oldest) lies at bf_history_index(h, i).
struct StftState {
    float mic_history[kMics][kFftSize];  // per microphone
    float beam_overlap[kFftSize];        // overlap-add of the beam synthesis
    float output_overlap[kFftSize];      // overlap-add of the final synthesis
    uint32_t mic_hops;                   // pushes into mic_history since reset
    uint32_t ns_history_hops;            // pushes into the suppressor's history
    uint32_t reserved[2];                // keeps the record a multiple of 16 bytes
};
static_assert(std::is_trivially_copyable_v<StftState>);
static_assert(sizeof(StftState) % 16 == 0);

#if OVU_FAST_PATHS
inline constexpr bool kHistoryRing = true;
#else
inline constexpr bool kHistoryRing = false;
#endif

// Where sample i (0 the oldest) of a history lies after hops pushes.
inline int bf_history_index(uint32_t hops, int i) {
    return kHistoryRing ? static_cast<int>((hops % 4 * kFrameSamples + static_cast<uint32_t>(i)) % kFftSize) : i;
}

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

// Appends the new, de-interleaved samples (input[4t + m] is microphone m at
// time t) to each microphone history.
void bf_push_input(StftState& stft, const int16_t* input);

// Windows and transforms each history, through work, into mic_spectrum.
// spare is a row the analysis may use in transit (the fast paths hold one
// microphone's spectrum there, to lay out all four bins' rows at once).
void bf_analyze_mics(const StftState& stft, FftEngine& fft, FrameBuffer work, std::span<Complex, kBins> spare,
                     std::span<Complex[kMics], kBins> mic_spectrum);

// Inverse-transforms spectrum into work and windows it: (W(i) * gain) * s(i).
void bf_synthesize(FftEngine& fft, std::span<const Complex, kBins> spectrum, float gain, FrameBuffer work);

// Adds frame into the accumulator, writes its first 128 entries times gain
// as clipped 16-bit samples, and moves the accumulator on by 128. The fast
// paths neither read nor write the last 128 entries, which the move leaves
// zero: the next frame's sum stores the frame's last 128 values in the 128
// before them instead of adding them to zeros.
void bf_overlap_add(const float* frame, float* accumulator, int16_t* output, float gain);

// bf_synthesize(fft, spectrum, window_gain, work) followed by
// bf_overlap_add(work, accumulator, output, output_gain), with the same
// values; the fast paths window the frame in the overlap-add's pass.
void bf_synthesize_overlap_add(FftEngine& fft, std::span<const Complex, kBins> spectrum, float window_gain,
                               FrameBuffer work, float* accumulator, int16_t* output, float output_gain);

// Appends 128 samples to history, hops pushes into it so far (and counts
// this one), and transforms the history, windowed and divided by norm,
// through work into spectrum.
void bf_analyze_history(FftEngine& fft, std::span<float, kFftSize> history, uint32_t& hops, const int16_t* samples,
                        float norm, FrameBuffer work, std::span<Complex, kBins> spectrum);

}  // namespace ovu
