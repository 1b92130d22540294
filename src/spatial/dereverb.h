// Dereverberation ahead of the beamformer: multichannel linear prediction
// of each microphone's late reverberation from the four microphones' past
// frames, taken out of the current frame (weighted prediction error, WPE),
// with the prediction filters adapted online by recursive least squares.
//
// T. Yoshioka and T. Nakatani, "Generalization of multi-channel linear
// prediction methods for blind MIMO impulse response shortening", IEEE
// Trans. ASLP 20(10), 2012, in the online form of T. Yoshioka, H. Tachibana,
// T. Nakatani and M. Miyoshi, "Adaptive dereverberation of speech signals
// with speaker-position change detection", ICASSP 2009, and J. Caroselli,
// I. Shafran, A. Narayanan and R. Rose, "Adaptive multichannel
// dereverberation for automatic speech recognition", Interspeech 2017.
//
// Per bin k and frame t, with x_t the four microphones' values and x~_t the
// stacked past frames t - D, t - D - s, ..., t - D - (L - 1) s (4 L values;
// L taps s frames apart, D the prediction delay):
//   e_t = x_t - G^H x~_t                       the prediction error (output)
//   lambda_t = mean over microphones |e_t|^2    the desired signal's power
//   u = P x~_t,  gamma = alpha lambda_t + x~_t^H u,  k = u / gamma
//   P <- (P - k u^H) / alpha,  G <- G + k e_t^H
// P estimates the inverse of the power-weighted correlation of the past
// frames, alpha forgets (a time constant in seconds). The analysis's
// 512-sample window spans four hops, so frames less than four apart share
// samples, and a nearer delay would predict the direct sound itself: D is at
// least four frames, and at 32 and 48 kHz the taps and the delay are spread
// over the frames (s = rate / 16 kHz) so that they cover the same time at
// every rate. Bins up to 8 kHz only: above, speech has little energy and
// the rooms' decay is faster.
//
// Safeguards: P is kept Hermitian by construction (its upper triangle is
// stored and updated, the diagonal real); it does not grow past a bound in
// directions the past frames do not excite (the division by alpha is then
// left out, which holds its trace); a bin whose P stops being finite or
// positive starts afresh; and a bin whose error has more power than its
// input keeps its input (the output never exceeds the input).
//
// The stage's memory is one caller block: the record below, then its
// layout's arrays, carved out at fixed offsets.
#pragma once

#include <cstdint>
#include <span>
#include <type_traits>

#include "common/constants.h"
#include "ovu.h"

namespace ovu {

inline constexpr int kDereverbMinTaps = OVU_DEREVERB_TAPS_MIN;
inline constexpr int kDereverbMaxTaps = OVU_DEREVERB_TAPS_MAX;
inline constexpr double kDereverbBandHz = 8000.0;  // bins dereverberated: up to this

// The sizes at one rate and tap count, and the byte offsets of the arrays
// after the record. Bins lie in groups of four, one bin per lane.
struct DereverbLayout {
    int32_t taps;     // L: past frames per microphone in the prediction
    int32_t stride;   // s: frames between two taps
    int32_t delay;    // D: frames from the current one to the newest tap
    int32_t bins;     // bins dereverberated, 0 .. bins - 1
    int32_t groups;   // groups of four bins covering them
    int32_t vars;     // 4 L: the stacked past frames
    int32_t packed;   // vars (vars + 1) / 2: P's upper triangle
    int32_t ring;     // frames kept: D + (L - 1) s + 1
    uint32_t filter_at;   // float[groups][vars][kMics][2][4]: G, re then im of each lane
    uint32_t inverse_at;  // float[groups][packed][2][4]: P's upper triangle, row by row
    uint32_t ring_at;     // float[ring][groups][kMics][2][4]: the microphones' frames
    uint32_t bytes;       // the whole block
};

DereverbLayout dereverb_layout(uint32_t sample_rate, int taps);

// Bytes of the stage's memory at a rate (8, 16, 32 or 48 kHz) and tap count
// (kDereverbMinTaps to kDereverbMaxTaps).
uint32_t dereverb_buffer_bytes(uint32_t sample_rate, int taps);

struct DereverbState {
    DereverbLayout layout;
    uint32_t sample_rate;
    float forget;          // alpha, per frame
    float inv_forget;      // 1 / alpha
    float trace_bound;     // P's trace is not let grow past this
    int32_t newest;        // ring slot of the current frame
    int32_t restarts;      // bins started afresh by the safeguard (held at its top)
    int32_t reserved[2];   // the arrays after the record start on 16 bytes
};
static_assert(std::is_trivially_copyable_v<DereverbState>);
static_assert(sizeof(DereverbState) % 16 == 0);

// The stage started afresh in memory of dereverb_buffer_bytes(rate, taps)
// bytes.
DereverbState* dereverb_init(void* memory, uint32_t sample_rate, int taps);

// One frame: the four microphones' spectra in place, bins below the band's
// top dereverberated, four bins side by side in the lanes.
void dereverb_process(DereverbState& dr, std::span<Complex[kMics], kBins> mic_spectrum);
// The same one bin at a time: the reference the four-lane version equals to
// the bit.
void dereverb_process_plain(DereverbState& dr, std::span<Complex[kMics], kBins> mic_spectrum);

}  // namespace ovu
