// The echo canceller's bulk delay: found and followed by correlating the
// reference's and microphone 0's band-power fluctuations, and checked
// against the filters, whose first frame must not hold the echo's arrival.
#include <cmath>
#include <cstring>

#include "aec/echo.h"
#include "aec/echo_parts.h"
#include "kernels/kernels.h"

namespace ovu {
namespace {

constexpr float kLeadFactor = 1.15f;           // a candidate delay's correlation over the found one's
constexpr float kDelayMinCorrelation = 0.3f;   // the least normalised correlation a first delay is taken at
constexpr float kDelayMoveCorrelation = 0.5f;  // and a new one
constexpr float kEarlyShare = 0.1f;            // the first frame's energy over the strongest frame's that moves the start

// A new delay is a new path: the prior of the start again, and the filters
// moved to start the margin before it.
void take_delay(EchoState& echo, int delay) {
    const EchoLayout& l = echo.layout;
    echo.delay = delay;
    echo.candidate_frames = 0;
    echo.fresh_frames = echo_frames_of(kEchoFreshSeconds, echo.sample_rate);
    echo.path_frame = -1;
    const int start = echo.delay > l.margin ? echo.delay - l.margin : 0;
    if (start != echo.filter_start) {
        echo_shift_filters(echo, start - echo.filter_start);
        echo.filter_start = start;
    }
}

}  // namespace

void echo_band_logs(const EchoState& echo, const Complex* spectrum, int stride, float* out) {
    for (int b = 0; b < kEchoDelayBands; ++b) {
        float sum = 0.0f;
        for (int k = echo.band_lo[b]; k < echo.band_lo[b + 1]; ++k) {
            const Complex v = spectrum[static_cast<size_t>(k) * static_cast<size_t>(stride)];
            sum += v.re * v.re + v.im * v.im;
        }
        out[b] = sum + kEchoBandFloor;
    }
    // The logarithms four bands at a time (the fast paths' keep to NEON).
    static_assert(kEchoDelayBands % 4 == 0);
    kernels::echo_log(out, out, kEchoDelayBands);
}

void echo_shift_filters(EchoState& echo, int by) {
    const EchoLayout& l = echo.layout;
    float* w = echo_array<float>(echo, l.weights_at);
    float* p = echo_array<float>(echo, l.covariance_at);
    for (int g = 0; g < l.groups; ++g) {
        float* gw = w + static_cast<size_t>(g) * l.taps * kEchoGroupTapFloats;
        float* gp = p + static_cast<size_t>(g) * l.taps * 4;
        // Upward when moving later (taps come from above), downward when
        // moving earlier, so that no tap is read after it is written.
        for (int i = 0; i < l.taps; ++i) {
            const int t = by > 0 ? i : l.taps - 1 - i;
            const int from = t + by;
            if (from >= 0 && from < l.taps) {
                std::memcpy(gw + t * kEchoGroupTapFloats, gw + from * kEchoGroupTapFloats, sizeof(float) * kEchoGroupTapFloats);
                std::memcpy(gp + t * 4, gp + from * 4, sizeof(float) * 4);
            } else {
                std::memset(gw + t * kEchoGroupTapFloats, 0, sizeof(float) * kEchoGroupTapFloats);
                std::memset(gp + t * 4, 0, sizeof(float) * 4);
            }
        }
    }
    // The updates carried to the next frame were for the taps as they were.
    std::memset(echo.pending, 0, sizeof echo.pending);
}

void echo_follow_delay(EchoState& echo, std::span<const Complex[kMics], kBins> mic_spectrum) {
    const EchoLayout& l = echo.layout;
    if (echo.active_frames % l.delay_every != 0) return;
    ++echo.delay_steps;
    float y[kEchoDelayBands];
    echo_band_logs(echo, &mic_spectrum[0][0], kMics, y);
    const float mean_keep = echo.band_memory_y;
    if (echo.delay_steps == 1) {
        for (int b = 0; b < kEchoDelayBands; ++b) echo.band_mean_y[b] = y[b];
    }
    for (int b = 0; b < kEchoDelayBands; ++b) {
        echo.band_mean_y[b] = mean_keep * echo.band_mean_y[b] + (1.0f - mean_keep) * y[b];
        y[b] -= echo.band_mean_y[b];
    }
    const float run_in = 1.0f - 1.0f / static_cast<float>(echo.delay_steps);
    const float keep = run_in < echo.delay_memory ? run_in : echo.delay_memory;
    const int newest = echo.upper_slot;
    float vx = 0.0f, vy = 0.0f;
    for (int b = 0; b < kEchoDelayBands; ++b) {
        vx += echo.band_dev_x[newest][b] * echo.band_dev_x[newest][b];
        vy += y[b] * y[b];
    }
    echo.variance_x = keep * echo.variance_x + (1.0f - keep) * vx;
    echo.variance_y = keep * echo.variance_y + (1.0f - keep) * vy;
    const float scale = std::sqrt(echo.variance_x * echo.variance_y);
    const float least = (echo.delay < 0 ? kDelayMinCorrelation : kDelayMoveCorrelation) * scale;
    // Each delay's product of the deviations, four bands at a time.
    const float* rows[kEchoMaxDelayHops + 1];
    for (int d = 0; d <= l.max_delay; ++d) rows[d] = echo.band_dev_x[echo_wrap(newest - d, l.max_delay + 1)];
    kernels::echo_correlate(rows, y, kEchoDelayBands, l.max_delay + 1, keep, echo.correlation);
    int best = 0;
    for (int d = 1; d <= l.max_delay; ++d) {
        if (echo.correlation[d] > echo.correlation[best]) best = d;
    }
    if (!(echo.correlation[best] > least)) return;
    if (echo.delay < 0) {
        if (echo.active_frames >= echo_frames_of(kEchoDelayStartSeconds, echo.sample_rate)) take_delay(echo, best);
        return;
    }
    if (best == echo.delay || !(echo.correlation[best] > kLeadFactor * echo.correlation[echo.delay])) {
        echo.candidate_frames = 0;
        return;
    }
    if (best != echo.candidate) {
        echo.candidate = best;
        echo.candidate_frames = 0;
    }
    if (++echo.candidate_frames * l.delay_every >= echo_frames_of(kEchoDelayHoldSeconds, echo.sample_rate)) {
        take_delay(echo, best);
    }
}

void echo_check_start(EchoState& echo) {
    const EchoLayout& l = echo.layout;
    // Each tap's energy over the delay bands' bins, one bin of each group
    // (the check needs the shape of the path, not every bin).
    const float* w = echo_array<float>(echo, l.weights_at);
    const int lo = echo.band_lo[0] / 4, hi = (echo.band_lo[kEchoDelayBands] < l.bins ? echo.band_lo[kEchoDelayBands] : l.bins) / 4;
    float first = 0.0f, strongest = 0.0f;
    int peak = -1;
    for (int t = 0; t < l.taps; ++t) {
        float e = 0.0f;
        for (int g = lo; g < hi; ++g) {
            const float* a = w + (static_cast<size_t>(g) * l.taps + t) * kEchoGroupTapFloats;
            for (int m = 0; m < kMics; ++m) e += a[8 * m] * a[8 * m] + a[8 * m + 4] * a[8 * m + 4];
        }
        if (t == 0) first = e;
        if (e > strongest) strongest = e, peak = t;
    }
    if (peak < 0) return;
    echo.path_frame = echo.filter_start + peak;
    if (echo.filter_start == 0 || !(first > kEarlyShare * strongest)) return;
    const int by = echo.filter_start < l.margin ? echo.filter_start : l.margin;
    echo_shift_filters(echo, -by);
    echo.filter_start -= by;
    // The correlation's delay follows, so that it moves the filters only
    // when another delay leads this one.
    echo.delay = echo.filter_start + l.margin;
    echo.candidate_frames = 0;
}

}  // namespace ovu
