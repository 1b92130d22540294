// Noise covariance estimation: per-microphone noise trackers and the
// per-bin covariance of the noise components, normalised to unit trace and
// averaged over a sliding window of 24 updates or exponentially.
//
// The trackers follow the speech-presence-probability noise estimator with
// a fixed a-priori SNR of speech presence (15 dB), smoothed presence held
// below certainty and recursive noise averaging: T. Gerkmann and R. C.
// Hendriks, "Unbiased MMSE-based noise power estimation with low complexity
// and low tracking delay", IEEE Trans. Audio, Speech, Lang. Process. 20(4),
// 2012. The noise part of each microphone's bin is taken with a Wiener-type
// gain from the decision-directed a-priori SNR of Y. Ephraim and D. Malah,
// "Speech enhancement using a minimum mean-square error short-time spectral
// amplitude estimator", IEEE Trans. ASSP 32(6), 1984.
#pragma once

#include <cstdint>
#include <span>
#include <type_traits>

#include "common/constants.h"
#include "kernels/kernels.h"

namespace ovu {

inline constexpr int kCovHistorySlots = 24;  // updates in the sliding covariance mean

// Everything the covariance stage carries from one update to the next.
struct CovState {
    CMat4 noise_cov[kBins];                      // per-bin noise covariance R
    CMat4 cov_history[kCovHistorySlots][kBins];  // normalised matrices of the window
    float noise_psd[kBins][kMics];               // per-microphone noise power
    float spp_smoothed[kBins][kMics];            // smoothed speech-presence probability
    float snr_memory[kBins][kMics];              // decision-directed SNR memory
    int32_t adapt_count;                         // updates so far (held at its top)
    // The sliding window's position: advanced and wrapped only by the update.
    int32_t history_slot;   // slot the next update writes, 0..23
    int32_t history_count;  // updates counted while the window fills
    int32_t history_full;   // 1 once the window holds 24 updates
};
static_assert(std::is_trivially_copyable_v<CovState>);

// With fast paths R and the history are kept in the covariance kernels'
// lane layout (kernels.h) instead, in the same bytes; after R's lanes the
// fast trackers keep 1/sigma2 of each microphone of each bin (bin by bin,
// as noise_psd); the rest of the bytes, and of the history's, stay zero.
using kernels::kCovGroupFloats;
using kernels::kCovGroups;
using kernels::kCovGroupVectors;
using kernels::kCovLaneFloats;
static_assert(kCovLaneFloats * sizeof(float) <= sizeof(CMat4[kBins]),
              "the lane layout fits in the per-bin layout's bytes");
constexpr int bf_cov_lane_vector(int i, int j) { return kernels::cov_lane_vector(i, j); }
constexpr int bf_cov_lane_offset(int v, int l) { return kernels::cov_lane_offset(v, l); }

// Entry (i, j) of bin k's noise covariance R, in either layout. Stages
// other than this one and the weight solve read R through it.
Complex bf_noise_cov_entry(const CovState& cov, int k, int i, int j);
// Entry (i, j) of bin k's matrix in history slot s.
Complex bf_cov_history_entry(const CovState& cov, int s, int k, int i, int j);
// Bin k's whole R, each entry through bf_noise_cov_entry.
CMat4 bf_noise_cov_matrix(const CovState& cov, int k);
// R = I in every bin: the start of the averages.
void bf_reset_noise_cov(CovState& cov);

// The two ways of averaging the normalised matrices into R.
enum class CovAveraging { kExponential, kSliding };

// One adaptation: tracks the noise of every microphone in mic_spectrum,
// averages the bins' normalised noise matrices into noise_cov (in the
// sliding mode through the slot history_slot), then moves the window and
// the update count on.
// The four trackers of a bin run side by side in the four lanes. Without
// fast paths the averaging takes two matrix entries per vector and equals
// the reference below. Built with fast paths it takes four bins per vector
// in the lane layout, normalises by one reciprocal of the real trace and
// multiplies by the window's and the exponential weights (a few units in
// the last place from the reference).
void bf_update_noise_covariance(CovState& cov, CovAveraging averaging,
                                std::span<const Complex[kMics], kBins> mic_spectrum);

// The same update one tracker and one matrix entry at a time: the reference
// the four-lane version is tested against (without fast paths the results
// are equal to the bit). Like every update it keeps R in the build's layout.
void bf_update_noise_covariance_plain(CovState& cov, CovAveraging averaging,
                                      std::span<const Complex[kMics], kBins> mic_spectrum);

// The driver's trackers with the reference averaging: with fast paths the
// trackers depart from the reference ones, and this is what the fast
// averaging is tested against on its own.
void bf_update_noise_covariance_plain_average(CovState& cov, CovAveraging averaging,
                                              std::span<const Complex[kMics], kBins> mic_spectrum);

}  // namespace ovu
