// The echo canceller's kernels (included by kernels.h, whose glossary of
// the variant words holds here): the filters of a group of four bins and
// their Kalman update, the reference's window, the delay correlation's
// logarithms and products, the residual's rows, the beam's gain for the
// filters' errors and the residual echo's gain.
#pragma once

#include <cstdint>

#include "common/constants.h"
#include "kernels/arch.h"

namespace ovu::kernels {

// ----- the echo canceller -----

// A group's weights per tap: [mic][re, im][4 bins].
inline constexpr int kEchoGroupTapFloats = kMics * 2 * 4;
// The most taps a filter has (128 ms at 48 kHz).
inline constexpr int kEchoMaxTaps = 48;
// Powers at or below this count as none (16-bit units squared).
inline constexpr float kEchoTinyPower = 1e-20f;

// A group's carried update: the gain times the errors [mic][re, im][4],
// the gain [4], 4 unused.
inline constexpr int kEchoPendingFloats = 40;

// The filters' rows: per group of four bins (g < groups = (bins + 3) / 4)
// its weights [tap][mic][re, im][4] (taps, from group short_from on
// short_taps, each group's block taps long), covariance [tap][4] (the state
// covariance P the microphones share, blocks as the weights'), carried
// update (kEchoPendingFloats) and whether it carries one (carried[g]); per
// bin the observation noise psi, sum P |x|^2 (misadjustment), and the
// microphones' and the reference's long-term powers; taps + 1 reference
// rows of (re, im) pairs, row t being t frames older than row 0.
struct EchoFilterRows {
    float* weights;
    float* covariance;
    float* pending;
    uint8_t* carried;
    float* noise;
    float* misadjustment;
    float* mic_power;
    float* reference_power;
    const float* const* x;
    int bins, taps, short_from, short_taps;
};

// One frame's step of the filters.
struct EchoFilterStep {
    float a2;          // A^2, the path's trust from one frame to the next
    float noise_keep;  // the observation noise's smoothing (1 - noise_keep taken from the error)
    float share;       // the covariance's floor per tap over the power ratio
    float power_keep;  // the long-term powers' smoothing
    int every, turn;   // group g prepares an update where g % every == turn
    bool heard;        // the reference was heard: the long-term powers move on
};

// One frame of every group's filters over the four microphones' rows of
// bins 0 .. bins - 1 (mics; the bins of the last group past bins read as
// 0 and are not written). Where a group carries an update: the long-term
// powers (when heard) and the prior P0 = share mic_power /
// (reference_power + tiny); per tap the carried update w += P conj(x1) (g
// e) and, after the filter, P = max(A^2 P (1 - P g |x1|^2) + (1 - A^2)
// |w|^2 / 2, P0), |w|^2 summed over microphones 0 and 1. Always: the
// estimate s = sum over taps of w x0 (into estimate's rows), the error e =
// y - s (into mics), psi = keep psi + (1 - keep) sum |e|^2 / 4. Where the
// group's turn is: sum P |x0|^2 (misadjustment), the gain and the gain
// times the errors carried to the next frame (carried[g] = 1, else 0).
// _lanes the four bins of a group side by side, the same operations: the
// same bits.
void echo_filters_plain(const EchoFilterRows& r, const EchoFilterStep& s, Complex (*mics)[kMics],
                        Complex (*estimate)[kMics]);
void echo_filters_lanes(const EchoFilterRows& r, const EchoFilterStep& s, Complex (*mics)[kMics],
                        Complex (*estimate)[kMics]);

// The reference's analysis window: frame[i] = history[i] half[i] and
// frame[kHalfWindow + i] = history[kHalfWindow + i] half[kHalfWindow - 1 -
// i] for i < kHalfWindow (half: the window's first half). _lanes: the same bits.
void echo_window_plain(const float* history, const float* half, float* frame);
void echo_window_lanes(const float* history, const float* half, float* frame);

// The natural logarithm of n values (a multiple of 4) at least 1: _plain
// one lane at a time (lane_log), _lanes Cephes' four-lane logarithm (the
// same bits), _fast the fast paths' (within a unit in the last place).
void echo_log_plain(const float* in, float* out, int n);
void echo_log_lanes(const float* in, float* out, int n);
void echo_log_fast(const float* in, float* out, int n);

// For d < count: c[d] = keep c[d] + (1 - keep) sum over i < n (a multiple
// of 4) of rows[d][i] y[i], the sum taken in four partial sums (i mod 4)
// added in order from +0. _lanes: the same bits.
void echo_correlate_plain(const float* const* rows, const float* y, int n, int count, float keep, float* c);
void echo_correlate_lanes(const float* const* rows, const float* y, int n, int count, float keep, float* c);

// The echo and the filters' expected error at the beam, for k < n (a
// multiple of 4): power[k] = |beam[k]|^2 s2, doubt[k] = misadjustment[k]
// gain[k] s2. _lanes: the same bits.
void echo_beam_power_plain(const Complex* beam, const float* misadjustment, const float* gain, float s2,
                           float* power, float* doubt, int n);
void echo_beam_power_lanes(const Complex* beam, const float* misadjustment, const float* gain, float s2,
                           float* power, float* doubt, int n);

// The echo above the cancelled bins at the beam, for k < n: power[k] =
// upper[k] s2, doubt[k] = +0. _lanes: the same bits.
void echo_upper_power_plain(const float* upper, float s2, float* power, float* doubt, int n);
void echo_upper_power_lanes(const float* upper, float s2, float* power, float* doubt, int n);

// power[k] = re^2 + im^2 of x[k], for k < n. _lanes: the same bits.
void echo_power_plain(const Complex* x, float* power, int n);
void echo_power_lanes(const Complex* x, float* power, int n);

// The sum of n values (a multiple of 4) in four partial sums (i mod 4)
// added in order from +0, and their largest (of values at least +0, from
// +0) into peak. _lanes: the same bits.
float echo_sum_peak_plain(const float* u, int n, float* peak);
float echo_sum_peak_lanes(const float* u, int n, float* peak);

// The leakage's per-bin statistics, one step: for k < n rounded up to 4
// (power read as 0 from n), with the estimate u = lagged[k], p = power[k],
// mean_u = keep mean_u + take u, mean_p likewise, du = u - mean_u, dp = p -
// mean_p, then cov_up = keep cov_up + take du dp, var_u the same of du du
// and cov_wp of dw dp. _lanes: the same bits.
struct EchoLeakRows {
    float* mean_u;
    float* mean_p;
    float* cov_up;
    float* var_u;
    float* cov_wp;
};
void echo_leak_step_plain(const EchoLeakRows& r, const float* power, const float* lagged, float keep, float take,
                          float dw, int n);
void echo_leak_step_lanes(const EchoLeakRows& r, const float* power, const float* lagged, float keep, float take,
                          float dw, int n);

// The residual per bin, k < n (a multiple of 4), every input at least +0:
// r = max(max(leak lagged, (spread leak_wide) wide) + share doubt, decay
// residual), kept where above kEchoTinyPower and +0 elsewhere, into
// residual. Returns whether any is kept. _lanes: the same bits.
struct EchoResidualRows {
    const float* leak;
    const float* lagged;
    const float* leak_wide;
    const float* doubt;
    float* residual;
};
struct EchoResidualTerms {
    float spread, wide, share, decay;
};
bool echo_residual_plain(const EchoResidualRows& r, const EchoResidualTerms& t, int n);
bool echo_residual_lanes(const EchoResidualRows& r, const EchoResidualTerms& t, int n);

// The beam's gain for the filters' errors: gain[k] = sum over m of
// |weights[k][m]|^2, as ((m0 + m2) + (m1 + m3)) of the real and imaginary
// squares' sums, for k < n. _lanes four bins at a time: the same bits.
void echo_beam_gain_plain(const Complex (*weights)[kMics], float* gain, int n);
void echo_beam_gain_lanes(const Complex (*weights)[kMics], float* gain, int n);

// The residual echo's gain on the suppressor's output, k < n: with r =
// over residual[k] > 0, gamma = power[k] / r, xi = memory_weight memory[k] +
// take max(gamma - 1, 0), g = max(xi / (1 + xi), floor), memory[k] = g^2
// gamma; where r is 0 g = 1 and memory[k] = 0. out[k] is multiplied by g.
// _fast four bins at a time with the quotients by reciprocals: within two
// units in the last place of each quotient (g and memory within 1e-5 of
// their own size).
struct EchoGainRule {
    float over, take, memory_weight, floor;
};
void echo_gain_plain(const float* power, const float* residual, float* memory, const EchoGainRule& rule, Complex* out,
                     int n);
void echo_gain_fast(const float* power, const float* residual, float* memory, const EchoGainRule& rule, Complex* out,
                    int n);

// The bodies this build runs.
inline void echo_filters(const EchoFilterRows& r, const EchoFilterStep& s, Complex (*mics)[kMics],
                         Complex (*estimate)[kMics]) {
    echo_filters_lanes(r, s, mics, estimate);
}
inline void echo_window(const float* history, const float* half, float* frame) {
    echo_window_lanes(history, half, frame);
}
inline void echo_log(const float* in, float* out, int n) {
    if constexpr (kFastPaths) {
        echo_log_fast(in, out, n);
    } else {
        echo_log_lanes(in, out, n);
    }
}
inline void echo_correlate(const float* const* rows, const float* y, int n, int count, float keep, float* c) {
    echo_correlate_lanes(rows, y, n, count, keep, c);
}
inline void echo_beam_power(const Complex* beam, const float* misadjustment, const float* gain, float s2, float* power,
                            float* doubt, int n) {
    echo_beam_power_lanes(beam, misadjustment, gain, s2, power, doubt, n);
}
inline void echo_upper_power(const float* upper, float s2, float* power, float* doubt, int n) {
    echo_upper_power_lanes(upper, s2, power, doubt, n);
}
inline void echo_power(const Complex* x, float* power, int n) { echo_power_lanes(x, power, n); }
inline float echo_sum_peak(const float* u, int n, float* peak) { return echo_sum_peak_lanes(u, n, peak); }
inline void echo_leak_step(const EchoLeakRows& r, const float* power, const float* lagged, float keep, float take,
                           float dw, int n) {
    echo_leak_step_lanes(r, power, lagged, keep, take, dw, n);
}
inline bool echo_residual(const EchoResidualRows& r, const EchoResidualTerms& t, int n) {
    return echo_residual_lanes(r, t, n);
}
inline void echo_beam_gain(const Complex (*weights)[kMics], float* gain, int n) {
    echo_beam_gain_lanes(weights, gain, n);
}
inline void echo_gain(const float* power, const float* residual, float* memory, const EchoGainRule& rule, Complex* out,
                      int n) {
    if constexpr (kFastPaths) {
        echo_gain_fast(power, residual, memory, rule, out, n);
    } else {
        echo_gain_plain(power, residual, memory, rule, out, n);
    }
}

}  // namespace ovu::kernels
