// Stages 2 to 6: noise spectrum estimation by minima-controlled recursive
// averaging, with a second, mask-conditioned pass.
#include <algorithm>
#include <cstdint>

#include "kernels/kernels.h"
#include "ns/ns.h"
#include "ns/ns_math.h"

namespace ovu {
namespace {

// The Hann window of length 21 normalised to unit sum, rounded to four
// decimals (the taps sum to slightly less than 1), offsets -10 to +10; the
// 22nd tap of the work area is 0.
constexpr int kTaps = 21;
constexpr int kPad = 21;
constexpr float kBinKernel[kTaps + 1] = {0.0018f, 0.0072f, 0.0157f, 0.0266f, 0.039f, 0.0519f,
                                         0.0643f, 0.0752f, 0.0837f, 0.0891f, 0.0909f, 0.0891f,
                                         0.0837f, 0.0752f, 0.0643f, 0.0519f, 0.039f, 0.0266f,
                                         0.0157f, 0.0072f, 0.0018f, 0.0f};

constexpr int32_t kWindowFrames = 15;              // frames per minimum window
constexpr float kCondMinimumCeiling = 32767.0f;
constexpr int kLast = kBins - 1;                   // the bin after the groups of four
constexpr int kBlocks = (kBins + kernels::kFixedBlock - 1) / kernels::kFixedBlock;

// Every 15th frame the minimum windows move on (by kSwitch, the window
// switch's plain or four-lane body); otherwise the count does.
template <auto kSwitch>
void advance_windows(NsState* ns) {
    if (ns->window_counter != kWindowFrames - 1) {
        ++ns->window_counter;
        return;
    }
    ns->window_counter = 0;
    kSwitch(ns->min_store, ns->window_min_power, ns->smoothed_power, false, 0.0f, ns->min_power);
    kSwitch(ns->cond_min_store, ns->cond_window_min_power, ns->cond_smoothed_power, true, kCondMinimumCeiling,
            ns->cond_min_power);
}

}  // namespace

void ns_smooth_bins(NsScratch* frame, const float* x, float* y) {
    static_assert((kTaps + 1) / 2 + kBins + kTaps - 2 + 5 < kNsSmoothInput,
                  "the fixed-tap convolution's reads past its inputs stay in the zero padding");
    smooth_through(frame->smooth_in, kNsSmoothInput, kPad, frame->smooth_out, kNsSmoothOutput, x, kBinKernel, kTaps, y);
}

void ns_smooth_power(NsState* ns, NsScratch* frame) {
    if constexpr (!kFastPaths) {
        ns_smooth_power_plain(ns, frame);
        return;
    }
    const kernels::NsRows r = ns_rows(ns, frame);
    ns_smooth_bins(frame, frame->power, frame->freq_smoothed_power);
    kernels::time_smoothing_fast(r);
    kernels::time_smoothing_plain(r, kLast, kBins);
}

void ns_track_minima(NsState* ns, NsScratch* frame) {
    if constexpr (!kFastPaths) {
        ns_track_minima_plain(ns, frame);
        return;
    }
    const kernels::NsRows r = ns_rows(ns, frame);
    kernels::minima_fast(r);
    kernels::minima_plain(r, kLast, kBins);
}

void ns_smooth_power_and_track_minima(NsState* ns, NsScratch* frame) {
    if constexpr (!kFastPaths) {
        ns_smooth_power(ns, frame);
        ns_track_minima(ns, frame);
        return;
    }
    const kernels::NsRows r = ns_rows(ns, frame);
    ns_smooth_bins(frame, frame->power, frame->freq_smoothed_power);
    kernels::time_smoothing_and_minima_fast(r);
    kernels::time_smoothing_plain(r, kLast, kBins);
    kernels::minima_plain(r, kLast, kBins);
}

void ns_track_cond_minima(NsState* ns, NsScratch* frame) {
    if constexpr (!kFastPaths) {
        ns_track_cond_minima_plain(ns, frame);
        return;
    }
    const kernels::NsRows r = ns_rows(ns, frame);
    // Bins that look like noise against the minimum, and their power.
    float masked_power[kBins];
    kernels::noise_like_fast(r, masked_power);
    kernels::noise_like_plain(r, kLast, kBins);
    masked_power[kLast] = frame->absence_mask[kLast] * frame->power[kLast];
    // The smoothings of the mask and of the masked power by blocks of
    // kernels::kFixedBlock outputs: where the mask is 1 over all the inputs of a
    // block, the smoothed mask is the sum of the taps (each product by 1
    // exact, added in the same order) and the masked power is the power, so
    // its smoothing is the power's, S_f, which ns_smooth_power took from the
    // same power before (the stages' order); where the inputs are all +0 the
    // sums are +0. Only the other blocks are convolved. In noise most
    // blocks are one or the other.
    const kernels::UniformBlocks uniform = kernels::uniform_blocks(frame->absence_mask, masked_power);
    kernels::smooth_bins_blocks_fast(frame->absence_mask, kBinKernel, kTaps, frame->smooth_in, frame->absence_mask_smoothed,
                             ~(uniform.ones | uniform.mask_zeros));
    kernels::smooth_bins_blocks_fast(masked_power, kBinKernel, kTaps, frame->smooth_in, frame->masked_power_smoothed,
                             ~(uniform.ones | uniform.power_zeros));
    // The sum of the taps as the smoother takes it, from the first.
    float tap_sum = kBinKernel[0];
    for (int t = 1; t < kTaps; ++t) tap_sum = tap_sum + kBinKernel[t];
    // The quotient S~_f of each block from its kind, the smoothing and the
    // minima in one pass. The smoothed rows and the quotient of bins 0..255
    // are read by nothing after this pass: the uniform blocks' rows are left
    // unwritten and the quotient is not stored.
    const float inverse_sum = kernels::reciprocal_fast(tap_sum);
    for (int b = 0; b < kBlocks; ++b) {
        const int first = kernels::kFixedBlock * b, end = std::min(first + kernels::kFixedBlock, kLast);
        const kernels::BlockKind kind = uniform.ones >> b & 1u        ? kernels::BlockKind::kOnes
                                        : uniform.mask_zeros >> b & 1u ? kernels::BlockKind::kZeros
                                                                       : kernels::BlockKind::kMixed;
        kernels::cond_track_fast(r, kind, inverse_sum, first, end);
    }
    // Bin 256, block kBlocks - 1's only one, with its rows as the plain
    // smoothing gives them.
    constexpr int b = kLast / kernels::kFixedBlock;
    if (uniform.ones >> b & 1u) {
        frame->absence_mask_smoothed[kLast] = tap_sum;
        frame->masked_power_smoothed[kLast] = frame->freq_smoothed_power[kLast];
    }
    if (uniform.mask_zeros >> b & 1u) frame->absence_mask_smoothed[kLast] = 0.0f;
    if (uniform.power_zeros >> b & 1u) frame->masked_power_smoothed[kLast] = 0.0f;
    kernels::cond_track_plain(r, kLast, kBins);
}

// ----- one bin at a time in double where stated: the references -----

void ns_smooth_power_plain(NsState* ns, NsScratch* frame) {
    ns_smooth_bins(frame, frame->power, frame->freq_smoothed_power);
    kernels::time_smoothing_plain(ns_rows(ns, frame), 0, kBins);
}

void ns_track_minima_plain(NsState* ns, NsScratch* frame) { kernels::minima_plain(ns_rows(ns, frame), 0, kBins); }

void ns_track_cond_minima_plain(NsState* ns, NsScratch* frame) {
    const kernels::NsRows r = ns_rows(ns, frame);
    // Bins that look like noise against the minimum.
    kernels::noise_like_plain(r, 0, kBins);
    ns_smooth_bins(frame, frame->absence_mask, frame->absence_mask_smoothed);
    float masked_power[kBins];
    for (int k = 0; k < kBins; ++k) masked_power[k] = frame->absence_mask[k] * frame->power[k];
    ns_smooth_bins(frame, masked_power, frame->masked_power_smoothed);
    kernels::cond_track_plain(r, 0, kBins);
}

void ns_noise_presence(NsState* ns, NsScratch* frame) {
    const kernels::NsRows r = ns_rows(ns, frame);
    if constexpr (kFastPaths) {
        kernels::noise_presence_fast(r);
        kernels::noise_presence_plain(r, kLast, kBins);
        return;
    }
    kernels::noise_presence_plain(r, 0, kBins);
}

void ns_noise_presence_and_update_noise(NsState* ns, NsScratch* frame) {
    if constexpr (!kFastPaths) {
        ns_noise_presence(ns, frame);
        ns_update_noise(ns, frame);
        return;
    }
    const kernels::NsRows r = ns_rows(ns, frame);
    kernels::presence_and_average_fast(r);
    kernels::noise_presence_plain(r, kLast, kBins);
    kernels::noise_average_fast(r, kLast, kBins);
    advance_windows<kernels::switch_window_lanes>(ns);
}

void ns_update_noise(NsState* ns, NsScratch* frame) {
    if constexpr (kFastPaths) {
        kernels::noise_average_fast(ns_rows(ns, frame), 0, kBins);
        advance_windows<kernels::switch_window_lanes>(ns);
        return;
    }
    ns_update_noise_plain(ns, frame);
}

void ns_update_noise_plain(NsState* ns, NsScratch* frame) {
    kernels::noise_average_plain(ns_rows(ns, frame), 0, kBins);
    advance_windows<kernels::switch_window_plain>(ns);
}

}  // namespace ovu
