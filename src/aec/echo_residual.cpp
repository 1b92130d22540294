// What the echo canceller leaves, estimated per bin at the suppressor's
// input, and who speaks: the far end alone, or the talker over the echo.
#include <span>

#include "aec/echo.h"
#include "aec/echo_parts.h"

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
// exceeds the noise), the far end does when it stays below while the
// residual exceeds the noise.
constexpr float kTalkResidualOver = 2.0f;
constexpr float kTalkNoiseOver = 4.0f;
constexpr float kTalkRatio = 2.5f;

// The leakage's statistics taken one frame on (every other frame: they
// follow over a second): per band, the residual's covariance with the
// estimate in its own bins (what the linear filter leaves) and with the
// broadband estimate W (what a distorting loudspeaker spreads over the
// spectrum), over the estimate's variance.
void learn_leakage(EchoState& echo, std::span<const Complex, kBins> ns_input, const float* lagged) {
    const EchoLayout& l = echo.layout;
    const float keep = echo.leak_memory * echo.leak_memory, take = 1.0f - keep;
    float w = 0.0f;
    for (int k = 0; k < kBins; ++k) w += lagged[k];
    w *= 1.0f / static_cast<float>(kBins);
    echo.mean_w = keep * echo.mean_w + take * w;
    const float dw = w - echo.mean_w;
    echo.var_w = keep * echo.var_w + take * (dw * dw);
    float cov[kBins], var[kBins], cov_w[kBins], count[kBins];
    for (int b = 0; b < echo.leak_bands; ++b) cov[b] = var[b] = cov_w[b] = count[b] = 0.0f;
    for (int k = 0; k < kBins; ++k) {
        const float p = ns_input[k].re * ns_input[k].re + ns_input[k].im * ns_input[k].im;
        const float u = lagged[k];
        echo.mean_u[k] = keep * echo.mean_u[k] + take * u;
        echo.mean_p[k] = keep * echo.mean_p[k] + take * p;
        const float du = u - echo.mean_u[k], dp = p - echo.mean_p[k];
        echo.cov_up[k] = keep * echo.cov_up[k] + take * (du * dp);
        echo.var_u[k] = keep * echo.var_u[k] + take * (du * du);
        echo.cov_wp[k] = keep * echo.cov_wp[k] + take * (dw * dp);
        const int b = echo.leak_band[k];
        cov[b] += echo.cov_up[k];
        var[b] += echo.var_u[k];
        cov_w[b] += echo.cov_wp[k];
        count[b] += 1.0f;
    }
    float band_leak[kBins], band_wide[kBins];
    for (int b = 0; b < echo.leak_bands; ++b) {
        band_leak[b] = var[b] > kEchoTinyPower ? cov[b] / var[b] : 0.0f;
        band_wide[b] = echo.var_w > kEchoTinyPower ? cov_w[b] / (count[b] * echo.var_w) : 0.0f;
    }
    for (int k = 0; k < kBins; ++k) {
        const int b = echo.leak_band[k];
        const float most = k < l.bins ? kLeakMaxCancelled : kLeakMaxUpper;
        const float leak = band_leak[b], wide = band_wide[b];
        echo.leak[k] = leak > 0.0f ? (leak < most ? leak : most) : 0.0f;
        echo.leak_wide[k] = wide > 0.0f ? (wide < kLeakMaxUpper ? wide : kLeakMaxUpper) : 0.0f;
    }
}

// Who speaks in this frame, from the residual just estimated.
void tell_talk(EchoState& echo, std::span<const Complex, kBins> ns_input, std::span<const float, kBins> noise) {
    float near = 0.0f, residual = 0.0f, floor = 0.0f;
    for (int k = echo.band_lo[0]; k < echo.band_lo[kEchoDelayBands]; ++k) {
        const float p = ns_input[k].re * ns_input[k].re + ns_input[k].im * ns_input[k].im;
        const float n = noise[k] > 0.0f ? noise[k] : 0.0f;
        const float beyond = p - kTalkResidualOver * echo.residual[k] - kTalkNoiseOver * n;
        near += beyond > 0.0f ? beyond : 0.0f;
        residual += echo.residual[k];
        floor += n;
    }
    echo.talk_ratio = echo.talk_keep * echo.talk_ratio + (1.0f - echo.talk_keep) * (near / (residual + floor + kEchoTinyPower));
    if (echo.talk_ratio >= kTalkRatio) {
        echo.talk = near > floor ? EchoTalk::kTalker : EchoTalk::kUnknown;
    } else {
        echo.talk = residual > floor ? EchoTalk::kFarEnd : EchoTalk::kUnknown;
    }
}

}  // namespace

bool echo_residual(EchoState& echo, std::span<const Complex, kBins> ns_input, std::span<const float, kBins> noise,
                   float scale) {
    const EchoLayout& l = echo.layout;
    // This frame's estimate and expected error at the beam, in the
    // suppressor's units.
    echo.residual_slot = echo_wrap(echo.residual_slot + 1, kEchoResidualLag + 1);
    float* now = echo.beam_echo_power[echo.residual_slot];
    float* doubt = echo.beam_misadjustment[echo.residual_slot];
    const float s2 = scale * scale;
    const float* upper = echo_array<float>(echo, l.upper_at) +
                         static_cast<size_t>(echo_wrap(echo.upper_slot - (echo.delay > 0 ? echo.delay : 0),
                                                       l.max_delay + 1)) * l.upper_bins;
    for (int k = 0; k < kBins; ++k) {
        if (k < l.bins) {
            const Complex v = echo.beam_echo[k];
            now[k] = (v.re * v.re + v.im * v.im) * s2;
            doubt[k] = echo.misadjustment[k] * echo.beam_gain[k] * s2;
        } else {
            now[k] = upper[k - l.bins] * s2;
            doubt[k] = 0.0f;
        }
    }
    const int then = echo_wrap(echo.residual_slot - kEchoResidualLag, kEchoResidualLag + 1);
    const float* lagged = echo.beam_echo_power[then];
    const float* lagged_doubt = echo.beam_misadjustment[then];
    bool any_lagged = false;
    for (int k = 0; k < kBins; ++k) any_lagged = any_lagged || lagged[k] > 0.0f;
    if (any_lagged && echo.reference_hops % 2 == 0) learn_leakage(echo, ns_input, lagged);
    float wide_now = 0.0f;
    for (int k = 0; k < kBins; ++k) wide_now += lagged[k];
    wide_now *= 1.0f / static_cast<float>(kBins);
    // The filters' doubt counts in full with the far end alone (as the last
    // frame found it), a little in double talk.
    const float doubt_share = echo.talk == EchoTalk::kFarEnd ? kMisadjustmentFarEnd : kMisadjustmentTalker;
    bool any = false;
    for (int k = 0; k < kBins; ++k) {
        const float linear = echo.leak[k] * lagged[k], spread = kSpreadWeight * echo.leak_wide[k] * wide_now;
        const float fresh = (linear > spread ? linear : spread) + doubt_share * lagged_doubt[k];
        const float held = echo.tail_decay * echo.residual[k];
        float r = fresh > held ? fresh : held;
        if (!(r > kEchoTinyPower)) r = 0.0f;
        echo.residual[k] = r;
        any = any || r > 0.0f;
    }
    tell_talk(echo, ns_input, noise);
    return any;
}

}  // namespace ovu
