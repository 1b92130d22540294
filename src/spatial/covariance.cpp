#include "spatial/covariance.h"

#include <climits>
#include <cstring>

#include "kernels/kernels.h"

namespace ovu {
namespace {

kernels::CovStep cov_step(const CovState& cov, CovAveraging averaging) {
    return {cov.adapt_count, averaging == CovAveraging::kSliding, cov.history_full == 1};
}

// The first float of the lane layout in the bytes of a per-bin array.
float* cov_lanes(CMat4* m) { return &m[0].e[0].re; }
const float* cov_lanes(const CMat4* m) { return &m[0].e[0].re; }

// The trackers' rows. With fast paths each tracker also keeps 1/sigma2
// from the update before, in the bytes of noise_cov after its lane layout:
// the ratio of the power to the old noise power then takes a
// multiplication instead of a reciprocal of its own.
static_assert((kCovLaneFloats + kBins * kMics) * sizeof(float) <= sizeof(CovState::noise_cov));
kernels::TrackerRows tracker_rows(CovState& cov, std::span<const Complex[kMics], kBins> mics) {
    return {mics.data(), cov.noise_psd, cov.spp_smoothed, cov.snr_memory,
            kFastPaths ? cov_lanes(cov.noise_cov) + kCovLaneFloats : nullptr};
}

// The window's slot and the update count move on after each update; the
// slot wraps at the end of the window, which is full once it has taken
// kCovHistorySlots updates.
void advance_window(CovState& cov) {
    ++cov.history_slot;
    if (cov.history_slot > kCovHistorySlots - 1) cov.history_slot = 0;
    if (cov.history_count > kCovHistorySlots - 1) cov.history_full = 1;
    // Only the first two updates are told apart; the count stops at its top.
    if (cov.adapt_count < INT32_MAX) ++cov.adapt_count;
}

// The update one bin at a time, its trackers by kTrack and its averaging by
// kAverage, R kept in the build's layout: with fast paths in lanes, bin k's
// matrices taken out, averaged and put back (the average of Hermitian
// matrices is Hermitian, entry by entry, so what the lanes leave out the
// averaging gives as the conjugates they imply).
template <auto kTrack, auto kAverage>
void update_bins(CovState& cov, CovAveraging averaging, std::span<const Complex[kMics], kBins> mics) {
    if (cov.history_full == 0) ++cov.history_count;
    const kernels::CovStep step = cov_step(cov, averaging);
    const kernels::TrackerRows t = tracker_rows(cov, mics);
    CMat4* const slot = cov.cov_history[cov.history_slot];
    for (int k = 0; k < kBins; ++k) {
        Complex noise[kMics];
        kTrack(t, k, step.n, noise);
        if constexpr (kFastPaths) {
            float* const r_lanes = cov_lanes(cov.noise_cov);
            float* const h_lanes = cov_lanes(slot);
            CMat4 r = kernels::cov_matrix_from_lanes(r_lanes, k);
            CMat4 h = kernels::cov_matrix_from_lanes(h_lanes, k);
            kAverage(r, step.sliding ? &h : nullptr, noise, step);
            kernels::cov_matrix_to_lanes(r, r_lanes, k);
            if (step.sliding) kernels::cov_matrix_to_lanes(h, h_lanes, k);
        } else {
            kAverage(cov.noise_cov[k], step.sliding ? &slot[k] : nullptr, noise, step);
        }
    }
    advance_window(cov);
}

}  // namespace

void bf_update_noise_covariance(CovState& cov, CovAveraging averaging,
                                std::span<const Complex[kMics], kBins> mic_spectrum) {
    if constexpr (kFastPaths) {
        if (cov.history_full == 0) ++cov.history_count;
        kernels::covariance(tracker_rows(cov, mic_spectrum), cov_lanes(cov.noise_cov),
                                 cov_lanes(cov.cov_history[cov.history_slot]), cov_step(cov, averaging));
        advance_window(cov);
    } else {
        update_bins<kernels::track_bin_lanes, kernels::average_bin_lanes>(cov, averaging, mic_spectrum);
    }
}

void bf_update_noise_covariance_plain(CovState& cov, CovAveraging averaging,
                                      std::span<const Complex[kMics], kBins> mic_spectrum) {
    update_bins<kernels::track_bin_plain, kernels::average_bin_plain>(cov, averaging, mic_spectrum);
}

void bf_update_noise_covariance_plain_average(CovState& cov, CovAveraging averaging,
                                              std::span<const Complex[kMics], kBins> mic_spectrum) {
    if constexpr (kFastPaths) {
        update_bins<kernels::track_bin_fast, kernels::average_bin_plain>(cov, averaging, mic_spectrum);
    } else {
        update_bins<kernels::track_bin_lanes, kernels::average_bin_plain>(cov, averaging, mic_spectrum);
    }
}

Complex bf_noise_cov_entry(const CovState& cov, int k, int i, int j) {
    if constexpr (kFastPaths) return kernels::cov_matrix_from_lanes(cov_lanes(cov.noise_cov), k).e[i * kMics + j];
    return cov.noise_cov[k].e[i * kMics + j];
}

Complex bf_cov_history_entry(const CovState& cov, int s, int k, int i, int j) {
    if constexpr (kFastPaths) return kernels::cov_matrix_from_lanes(cov_lanes(cov.cov_history[s]), k).e[i * kMics + j];
    return cov.cov_history[s][k].e[i * kMics + j];
}

CMat4 bf_noise_cov_matrix(const CovState& cov, int k) {
    CMat4 m;
    for (int i = 0; i < kMics; ++i)
        for (int j = 0; j < kMics; ++j) m.e[i * kMics + j] = bf_noise_cov_entry(cov, k, i, j);
    return m;
}

void bf_reset_noise_cov(CovState& cov) {
    CMat4 identity{};
    for (int i = 0; i < kMics; ++i) identity.e[i * kMics + i].re = 1.0f;
    if constexpr (kFastPaths) {
        std::memset(cov.noise_cov, 0, sizeof cov.noise_cov);
        for (int k = 0; k < kBins; ++k) kernels::cov_matrix_to_lanes(identity, cov_lanes(cov.noise_cov), k);
    } else {
        for (CMat4& r : cov.noise_cov) r = identity;
    }
}

}  // namespace ovu
