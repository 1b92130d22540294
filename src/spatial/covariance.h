// Noise covariance estimation: per-microphone noise trackers and the
// per-bin covariance of the noise components, normalised to unit trace and
// averaged over a sliding window of 24 updates or exponentially.
#pragma once

namespace ovu {

struct BfState;

// One adaptation: reads mic_spectrum and the trackers, updates noise_cov
// (and, in the sliding mode, the history slot history_slot).
// The four trackers of a bin run side by side in the four lanes, and the
// averaging two matrix entries per vector.
void bf_update_noise_covariance(BfState* state);

// The same update one tracker and one matrix entry at a time: the reference
// the four-lane version is tested against (the results are equal to the bit).
void bf_update_noise_covariance_plain(BfState* state);

}  // namespace ovu
