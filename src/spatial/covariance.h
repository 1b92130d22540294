// Noise covariance estimation: per-microphone noise trackers and the
// per-bin covariance of the noise components, normalised to unit trace and
// averaged over a sliding window of 24 updates or exponentially.
#pragma once

namespace ovu {

struct BfState;

// One adaptation: reads mic_spectrum and the trackers, updates noise_cov
// (and, in the sliding mode, the history slot history_slot).
void bf_update_noise_covariance(BfState* state);

}  // namespace ovu
