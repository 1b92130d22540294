// The noise suppressor's seven stages, run in this order on every processed
// frame over the state's spectrum Y (ns_input_spectrum), leaving the
// weighted spectrum X = G * Y in ns_output_spectrum. Each takes the
// suppressor's record and the frame's rows (NsScratch), which it may
// overwrite.
//
// The stages follow I. Cohen, "Noise spectrum estimation in adverse
// environments: improved minima controlled recursive averaging", IEEE
// Trans. Speech Audio Process. 11(5), 2003 (stages 2 to 6), and I. Cohen and
// B. Berdugo, "Speech enhancement for non-stationary noise environments",
// Signal Processing 81(11), 2001 (the speech-absence probability and the
// optimally modified log-spectral-amplitude gain of stage 7), which builds
// on Y. Ephraim and D. Malah, "Speech enhancement using a minimum mean-square
// error log-spectral amplitude estimator", IEEE Trans. ASSP 33(2), 1985.
#pragma once

#include <span>

#include "kernels/kernels.h"
#include "ns/ns_state.h"

namespace ovu {

// The rows of the suppressor's record and of its frame rows, as its
// kernels take them.
kernels::NsRows ns_rows(NsState* ns, NsScratch* frame);

// Stage 1: |Y|^2, the a-posteriori SNR gamma, the decision-directed
// a-priori SNR xi and v = gamma xi / (1 + xi).
void ns_estimate_snr(NsState* ns, NsScratch* frame);
// The SNR part of stage 1 alone, with the current noise power; stage 7
// repeats it after the noise update.
void ns_refresh_snr(NsState* ns, NsScratch* frame);

// Stages 2 to 6: minima-controlled recursive averaging of the noise power.
void ns_smooth_power(NsState* ns, NsScratch* frame);
void ns_track_minima(NsState* ns, NsScratch* frame);
void ns_track_cond_minima(NsState* ns, NsScratch* frame);
void ns_noise_presence(NsState* ns, NsScratch* frame);
void ns_update_noise(NsState* ns, NsScratch* frame);
// ns_smooth_power then ns_track_minima, with the same values; with fast
// paths the time smoothing and the two minima in one pass.
void ns_smooth_power_and_track_minima(NsState* ns, NsScratch* frame);
// ns_noise_presence then ns_update_noise, with the same values; with fast
// paths each group's presence and noise average in one pass.
void ns_noise_presence_and_update_noise(NsState* ns, NsScratch* frame);
// Stages 2, 3, 4 and 6 one bin at a time, with the time smoothing and the
// noise average in double: the references of the fast paths' four-bin
// stages in single precision (without fast paths the stages are these).
void ns_smooth_power_plain(NsState* ns, NsScratch* frame);
void ns_track_minima_plain(NsState* ns, NsScratch* frame);
void ns_track_cond_minima_plain(NsState* ns, NsScratch* frame);
void ns_update_noise_plain(NsState* ns, NsScratch* frame);

// Stage 7: speech-absence probability, log-spectral-amplitude gain under
// speech-presence uncertainty, and its application.
void ns_compute_gain(NsState* ns, NsScratch* frame);
// Its two halves: the a-priori probability q that speech is absent, from
// the averaged a-priori SNR; then the SNRs refreshed with the new noise
// power, the gain, the next frame's eta, and X = G * Y.
void ns_speech_absence(NsState* ns, NsScratch* frame);
void ns_spectral_gain(NsState* ns, NsScratch* frame);
// The same one bin at a time, each E1 through expint_e1: the reference
// that the four-bin halves are tested against, to the bit.
void ns_speech_absence_plain(NsState* ns, NsScratch* frame);
void ns_spectral_gain_plain(NsState* ns, NsScratch* frame);

// 21-tap smoothing across bins (a normalised Hann window); terms beyond
// the band edges are left out.
void ns_smooth_bins(NsScratch* frame, const float* x, float* y);

// All seven stages in order.
void ns_process(NsState* ns, NsScratch* frame);

// After ns_process, the residual echo power of each bin (in the units of
// |Y|^2) suppressed by a gain of its own: a Wiener gain on the ratio of
// the rest to the residual, with its own floor (-40 dB), applied to X;
// harder where the far end speaks alone, gentler in double talk. memory is
// the gain's per-bin memory, carried from frame to frame by the caller (0
// to start). Bins whose residual is 0 are left as they are.
void ns_suppress_echo(NsState* ns, const NsScratch* frame, std::span<const float, kBins> residual, bool far_end_alone,
                      std::span<float, kBins> memory);

}  // namespace ovu
