// What the echo canceller leaves, estimated per bin at the suppressor's
// input, and who speaks: the far end alone, or the talker over the echo.
#include <span>

#include "aec/echo.h"
#include "aec/echo_parts.h"
#include "kernels/kernels.h"

namespace ovu {
namespace {

constexpr float kLeakMaxCancelled = 1.0f;  // the leakage where the filter runs: at most the estimate
constexpr float kLeakMaxUpper = 1e4f;      // above it, the path's whole gain
constexpr float kSpreadWeight = 0.5f;      // the share of the broadband estimate's residual taken
// The filters' expected error taken into the residual: whole with the far
// end alone; in double talk a tenth, as the covariance there is the
// filters' doubt about the path, which the talker's own power in the
// suppressor's input already outweighs.
constexpr float kMisadjustmentFarEnd = 1.0f;
constexpr float kMisadjustmentTalker = 0.1f;
// Who speaks: the suppressor's input beyond twice the residual and four
// times the noise is the talker's; the talker holds the frame when that
// power, smoothed, reaches 2.5 times the residual and the noise (and
// exceeds the noise), the far end does when it stays below the residual
// and the noise while the residual exceeds the noise; in between neither
// is told (a distorting loudspeaker's residual can stand at the talker's
// level, and the far end's harder suppression there cost the talker).
constexpr float kTalkResidualOver = 2.0f;
constexpr float kTalkNoiseOver = 4.0f;
constexpr float kTalkRatio = 2.5f;
constexpr float kFarEndRatio = 1.0f;

// The leakage's statistics taken one step on (every leak_every frames: they
// follow over a second): per band, the residual's covariance with the
// estimate in its own bins (what the linear filter leaves) and with the
// broadband estimate W (what a distorting loudspeaker spreads over the
// spectrum), over the estimate's variance.
void learn_leakage(EchoState& echo, std::span<const float, kBins> power, const float* lagged, float w) {
    const EchoLayout& l = echo.layout;
    const float keep = echo.leak_memory, take = 1.0f - keep;
    echo.mean_w = keep * echo.mean_w + take * w;
    const float dw = w - echo.mean_w;
    echo.var_w = keep * echo.var_w + take * (dw * dw);
    kernels::echo_leak_step({echo.mean_u, echo.mean_p, echo.cov_up, echo.var_u, echo.cov_wp}, power.data(), lagged,
                            keep, take, dw, kBins);
    // Per band (a run of bins), the sums in bin order and the leakages.
    for (int b = 0, k = 0; b < echo.leak_bands; ++b) {
        const int end = echo.leak_end[b];
        float cov = 0.0f, var = 0.0f, cov_w = 0.0f;
        for (int i = k; i < end; ++i) {
            cov += echo.cov_up[i];
            var += echo.var_u[i];
            cov_w += echo.cov_wp[i];
        }
        const float count = static_cast<float>(end - k);
        const float leak = var > kEchoTinyPower ? cov / var : 0.0f;
        const float wide = echo.var_w > kEchoTinyPower ? cov_w / (count * echo.var_w) : 0.0f;
        const float most = k < l.bins ? kLeakMaxCancelled : kLeakMaxUpper;
        const float kept_leak = leak > 0.0f ? (leak < most ? leak : most) : 0.0f;
        const float kept_wide = wide > 0.0f ? (wide < kLeakMaxUpper ? wide : kLeakMaxUpper) : 0.0f;
        for (; k < end; ++k) {
            echo.leak[k] = kept_leak;
            echo.leak_wide[k] = kept_wide;
        }
    }
}

// Who speaks in this frame, from the residual just estimated.
void tell_talk(EchoState& echo, std::span<const float, kBins> power, std::span<const float, kBins> noise) {
    float near = 0.0f, residual = 0.0f, floor = 0.0f;
    for (int k = echo.band_lo[0]; k < echo.band_lo[kEchoDelayBands]; ++k) {
        const float n = noise[k] > 0.0f ? noise[k] : 0.0f;
        const float beyond = power[k] - kTalkResidualOver * echo.residual[k] - kTalkNoiseOver * n;
        near += beyond > 0.0f ? beyond : 0.0f;
        residual += echo.residual[k];
        floor += n;
    }
    echo.talk_ratio = echo.talk_keep * echo.talk_ratio + (1.0f - echo.talk_keep) * (near / (residual + floor + kEchoTinyPower));
    if (echo.talk_ratio >= kTalkRatio) {
        echo.talk = near > floor ? EchoTalk::kTalker : EchoTalk::kUnknown;
    } else if (echo.talk_ratio < kFarEndRatio) {
        echo.talk = residual > floor ? EchoTalk::kFarEnd : EchoTalk::kUnknown;
    } else {
        echo.talk = EchoTalk::kUnknown;
    }
}

}  // namespace

bool echo_residual(EchoState& echo, std::span<const float, kBins> power, std::span<const float, kBins> noise,
                   float scale) {
    const EchoLayout& l = echo.layout;
    // This frame's estimate and expected error at the beam, in the
    // suppressor's units: in the cancelled bins from the beam's estimate
    // (four bins at a time), above them from the reference's power.
    echo.residual_slot = echo_wrap(echo.residual_slot + 1, kEchoResidualLag + 1);
    float* now = echo.beam_echo_power[echo.residual_slot];
    float* doubt = echo.beam_misadjustment[echo.residual_slot];
    const float s2 = scale * scale;
    kernels::echo_beam_power(echo.beam_echo, echo.misadjustment, echo.beam_gain, s2, now, doubt, (l.bins + 3) / 4 * 4);
    // The group that ends past the cancelled bins is taken above them again.
    const float* upper = echo_array<float>(echo, l.upper_at) +
                         static_cast<size_t>(echo_wrap(echo.upper_slot - (echo.delay > 0 ? echo.delay : 0),
                                                       l.max_delay + 1)) * l.upper_bins;
    kernels::echo_upper_power(upper, s2, now + l.bins, doubt + l.bins, kBins - l.bins);
    // The estimate that meets this frame's input, its broadband mean, and
    // whether it is 0 everywhere (the rows' last three entries are 0).
    const int then = echo_wrap(echo.residual_slot - kEchoResidualLag, kEchoResidualLag + 1);
    const float* lagged = echo.beam_echo_power[then];
    const float* lagged_doubt = echo.beam_misadjustment[then];
    float top = 0.0f;
    const float wide_now = kernels::echo_sum_peak(lagged, kEchoMaxBins, &top) * (1.0f / static_cast<float>(kBins));
    if (top > 0.0f && echo.reference_hops % l.leak_every == 0) learn_leakage(echo, power, lagged, wide_now);
    // The filters' doubt counts in full with the far end alone (as the last
    // frame found it), a little in double talk. Four bins at a time; the
    // rows' last three entries stay 0.
    const float share = echo.talk == EchoTalk::kFarEnd ? kMisadjustmentFarEnd : kMisadjustmentTalker;
    const bool any = kernels::echo_residual({echo.leak, lagged, echo.leak_wide, lagged_doubt, echo.residual},
                                            {kSpreadWeight, wide_now, share, echo.tail_decay}, kEchoMaxBins);
    tell_talk(echo, power, noise);
    return any;
}

}  // namespace ovu
