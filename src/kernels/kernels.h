// The library's SIMD kernels: every loop that runs four bins (four samples,
// four microphones) side by side, declared here and defined in this folder.
// The stages keep the algorithm and call these.
//
// Variants, by the last word of the name (docs/architecture.md has the
// glossary):
//   _plain  one element at a time: the reference arithmetic, as the
//           specification states it (double precision where it says).
//   _lanes  four at a time in the lane types (lanes.h), lane by lane the
//           operations of _plain in the same order: equal to it to the bit.
//   _fast   four at a time with the fast paths' arithmetic (reciprocal
//           estimates for quotients, single precision where _plain takes
//           double, polynomial exponentials, multiply-accumulates fused
//           where the target fuses them): within a stated bound of _plain.
//   _asm    hand-written assembly for one architecture (src/kernels/arm/,
//           32-bit ARM) of a _fast body, equal to it to the bit there; kept
//           only where the intrinsics measured 1.5 times costlier.
// A kernel's entry point without a suffix runs the body this build selects:
// _lanes where it equals _plain, else _fast (or _asm) with the fast paths.
// The selection is the last part of this header, the one place that tests
// the architecture.
//
// Rows are passed as pointers with their lengths stated; the kernels trust
// their arguments (the stages' records have the sizes stated) and cannot
// fail. Every kernel's variants are held to their references by the kernel
// harness (tests/kernels/).
#pragma once

#include <cstdint>

#include "common/constants.h"
#include "kernels/arch.h"
#include "kernels/sample_conversion.h"

namespace ovu::kernels {

// ----- the short-time analysis and synthesis -----

// One hop of the four microphones' interleaved 16-bit input as floats:
// to[m][t] = input[kMics t + m] for t < kFrameSamples.
void deinterleave_hop_plain(const int16_t* input, float* const to[kMics]);
void deinterleave_hop_lanes(const int16_t* input, float* const to[kMics]);

// Microphone 0 of one hop of the interleaved input: mono[t] = input[kMics t].
void first_microphone_plain(const int16_t* input, int16_t* mono);
void first_microphone_lanes(const int16_t* input, int16_t* mono);

// One hop of 16-bit samples as floats.
void hop_to_floats_plain(const int16_t* samples, float* to);
void hop_to_floats_lanes(const int16_t* samples, float* to);

// to[i] = (window[i] * scale) * from[i] for i < n (a multiple of 8); with
// scale 1, window[i] * from[i] (the same values).
void window_scaled_plain(const float* window, float scale, const float* from, float* to, int n);
void window_scaled_lanes(const float* window, float scale, const float* from, float* to, int n);

// One hop of each of the four microphones windowed: to[m kFftSize + i] =
// window[i] * from[m kFftSize + i] for i < kFrameSamples, m < kMics.
void window_mics_hop_plain(const float* window, const float* from, float* to);
void window_mics_hop_lanes(const float* window, const float* from, float* to);

// Bins 0 to kBins - 2 of the four microphones' spectra into the bin-major
// rows: rows[k][m] = spectra[m][k]; the last bin is left to the caller.
// Each bin is read before its row is written, so a microphone's spectrum
// may lie in the rows' bytes after the row of its own bin.
void scatter_bins_plain(const Complex* const spectra[kMics], Complex (*rows)[kMics]);
void scatter_bins_lanes(const Complex* const spectra[kMics], Complex (*rows)[kMics]);

// The synthesis' window and the overlap-add in one pass over the inverse
// transform's frame s (kFftSize floats), with w(i) = window[i] *
// window_gain (window[i] itself for a gain of 1): for i < kFrameSamples
// output[i] = the 16-bit sample (s16_of) of (acc[i] + w(i) s(i)) *
// output_gain; acc[i - 128] = acc[i] + w(i) s(i) for 128 <= i < 384 and
// w(i) s(i) for 384 <= i < 512. acc's last 128 entries are neither read nor
// written.
void overlap_add_plain(const float* frame, const float* window, float window_gain, float* acc, int16_t* output,
                       float output_gain);
void overlap_add_lanes(const float* frame, const float* window, float window_gain, float* acc, int16_t* output,
                       float output_gain);

// ----- the beam -----

// The beam of every bin from the conjugated weights and the microphones'
// spectra: beam[k] = sum over m = 0..3 of weights[k][m] mics[k][m], each
// term the plain complex product (re: w.re x.re - w.im x.im, im: x.re w.im +
// w.re x.im), summed from +0 in the microphones' order.
void beam_sum_plain(const Complex (*weights)[kMics], const Complex (*mics)[kMics], Complex* beam);
void beam_sum_lanes(const Complex (*weights)[kMics], const Complex (*mics)[kMics], Complex* beam);

// ----- the bodies this build runs -----

inline void deinterleave_hop(const int16_t* input, float* const to[kMics]) { deinterleave_hop_lanes(input, to); }
inline void first_microphone(const int16_t* input, int16_t* mono) { first_microphone_lanes(input, mono); }
inline void hop_to_floats(const int16_t* samples, float* to) { hop_to_floats_lanes(samples, to); }
inline void window_scaled(const float* window, float scale, const float* from, float* to, int n) {
    window_scaled_lanes(window, scale, from, to, n);
}
inline void window_mics_hop(const float* window, const float* from, float* to) {
    window_mics_hop_lanes(window, from, to);
}
inline void scatter_bins(const Complex* const spectra[kMics], Complex (*rows)[kMics]) {
    scatter_bins_lanes(spectra, rows);
}
inline void overlap_add(const float* frame, const float* window, float window_gain, float* acc, int16_t* output,
                        float output_gain) {
    overlap_add_lanes(frame, window, window_gain, acc, output, output_gain);
}

inline void beam_sum(const Complex (*weights)[kMics], const Complex (*mics)[kMics], Complex* beam) {
    beam_sum_lanes(weights, mics, beam);
}

}  // namespace ovu::kernels
