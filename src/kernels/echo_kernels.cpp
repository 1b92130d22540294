// The echo canceller's kernels: the filters of a group of four bins with
// their Kalman update, the reference's window, the delay correlation's
// logarithms and products, the residual's rows, the beam's gain for the
// filters' errors and the residual echo's gain.
#include "kernels/kernels.h"
#include "kernels/lane_math.h"
#include "kernels/lanes.h"

namespace ovu::kernels {
namespace {

constexpr float kDenominatorFloor = 1e-3f;  // 16-bit units squared: the gain's divisor is never 0

// The per-lane operations the group code is written in: one bin (float)
// or four bins side by side (F4), the same operations in the same order.
// The reference's rows are stored as (re, im) pairs, which `pair` reads
// as the four bins' real and imaginary parts (de-interleaving, one
// instruction on NEON); the weights and errors as the four real parts and
// then the four imaginary parts (`pair4`, `put4`).
template <class T>
struct Ops;
template <>
struct Ops<float> {
    static float load(const float* p) { return *p; }
    static void store(float* p, float v) { *p = v; }
    static void pair(const float* p, float& re, float& im) { re = p[0], im = p[1]; }
    static void pair4(const float* p, float& re, float& im) { re = p[0], im = p[4]; }
    static void put4(float* p, float re, float im) { p[0] = re, p[4] = im; }
    static float splat(float a) { return a; }
    static float max(float a, float b) { return a > b ? a : b; }
    static float mul_add(float a, float b, float c) { return a + b * c; }
    static float mul_sub(float a, float b, float c) { return a - b * c; }
};
template <>
struct Ops<F4> {
    static F4 load(const float* p) { return f4_load(p); }
    static void store(float* p, F4 v) { f4_store(p, v); }
    static void pair(const float* p, F4& re, F4& im) { f4_load_deinterleaved(p, re, im); }
    static void pair4(const float* p, F4& re, F4& im) { re = f4_load(p), im = f4_load(p + 4); }
    static void put4(float* p, F4 re, F4 im) { f4_store(p, re), f4_store(p + 4, im); }
    static F4 splat(float a) { return f4_splat(a); }
    // Of two finite values, as Ops<float>::max (NEON's maximum, where GCC
    // would carry out the lanes' comparisons on the scalar unit).
    static F4 max(F4 a, F4 b) { return f4_max_fast(a, b); }
    static F4 mul_add(F4 a, F4 b, F4 c) { return f4_mul_add(a, b, c); }
    static F4 mul_sub(F4 a, F4 b, F4 c) { return f4_mul_sub(a, b, c); }
};

// A frame's constants of the groups' steps.
struct GroupConstants {
    float a2, one_minus_a2;        // A^2 and 1 - A^2
    float noise_keep, noise_take;  // the observation noise's smoothing
    float share;                   // the covariance's floor per tap over the power ratio
};

// One group's rows as a lane reads them. T = float runs one bin: every
// pointer is then offset to that bin's lane (a complex row's by two floats,
// `at` for the reference rows) and reads one value.
struct GroupArrays {
    float* weights;
    float* covariance;
    float* errors;
    float* gain;
    float* noise;
    float* misadjustment;
    const float* const* x;
    int at, taps;
};

// One pair of microphones over the taps. With kApply, first the update the
// group carried from the last frame: w += P conj(x') (g e'), x' being the
// reference one frame older (the next tap's row) and g e' the gain times
// the errors kept then; then
// this frame's filter with the new weights, s += w x.
template <class T, int kPair, bool kApply>
inline void pair_pass(const GroupArrays& g, T (&sr)[2], T (&si)[2]) {
    using O = Ops<T>;
    const T zero = O::splat(0.0f);
    T r0 = zero, i0 = zero, r1 = zero, i1 = zero;
    T e0r = zero, e0i = zero, e1r = zero, e1i = zero;
    if constexpr (kApply) {
        O::pair4(g.errors + 16 * kPair, e0r, e0i);
        O::pair4(g.errors + 16 * kPair + 8, e1r, e1i);
    }
    float* w = g.weights + 16 * kPair;
    for (int t = 0; t < g.taps; ++t, w += kEchoGroupTapFloats) {
        T cr, ci, w0r, w0i, w1r, w1i;
        O::pair(g.x[t] + g.at, cr, ci);
        O::pair4(w, w0r, w0i);
        O::pair4(w + 8, w1r, w1i);
        if constexpr (kApply) {
            T a, b;
            O::pair(g.x[t + 1] + g.at, a, b);
            const T p = O::load(g.covariance + 4 * t);
            const T pa = p * a, pb = p * b;
            w0r = O::mul_add(O::mul_add(w0r, pa, e0r), pb, e0i);
            w0i = O::mul_sub(O::mul_add(w0i, pa, e0i), pb, e0r);
            w1r = O::mul_add(O::mul_add(w1r, pa, e1r), pb, e1i);
            w1i = O::mul_sub(O::mul_add(w1i, pa, e1i), pb, e1r);
            O::put4(w, w0r, w0i);
            O::put4(w + 8, w1r, w1i);
        }
        r0 = O::mul_sub(O::mul_add(r0, w0r, cr), w0i, ci);
        i0 = O::mul_add(O::mul_add(i0, w0r, ci), w0i, cr);
        r1 = O::mul_sub(O::mul_add(r1, w1r, cr), w1i, ci);
        i1 = O::mul_add(O::mul_add(i1, w1r, ci), w1i, cr);
    }
    sr[0] = r0, si[0] = i0, sr[1] = r1, si[1] = i1;
}

// The covariance over the taps, after the weights' update: with kApply it
// moves on, P = max(A^2 P (1 - P g |x'|^2) + (1 - A^2) |w|^2, prior), |w|^2
// being the mean over microphones 0 and 1 of the updated weights; with
// kPrepare the sum of P |x|^2 for this frame's gain.
template <class T, bool kApply, bool kPrepare>
inline T covariance_pass(const GroupArrays& g, T gain, T prior, const GroupConstants& c) {
    using O = Ops<T>;
    T m = O::splat(0.0f);
    const float* w = g.weights;
    for (int t = 0; t < g.taps; ++t, w += kEchoGroupTapFloats) {
        T p = O::load(g.covariance + 4 * t);
        if constexpr (kApply) {
            T a, b;
            O::pair(g.x[t + 1] + g.at, a, b);
            T w0r, w0i, w1r, w1i;
            O::pair4(w, w0r, w0i);
            O::pair4(w + 8, w1r, w1i);
            const T q = O::mul_add(O::mul_add(O::mul_add(w0r * w0r, w0i, w0i), w1r, w1r), w1i, w1i);
            const T mu = p * gain;
            const T next = O::mul_add(O::splat(c.a2) * (p * O::mul_sub(O::splat(1.0f), mu, O::mul_add(a * a, b, b))),
                                      O::splat(c.one_minus_a2), q * O::splat(0.5f));
            p = O::max(next, prior);
            O::store(g.covariance + 4 * t, p);
        }
        if constexpr (kPrepare) {
            T cr, ci;
            O::pair(g.x[t] + g.at, cr, ci);
            m = O::mul_add(m, p, O::mul_add(cr * cr, ci, ci));
        }
    }
    return m;
}

template <class T, bool kApply>
inline void both_pairs(const GroupArrays& g, T (&sr)[kMics], T (&si)[kMics]) {
    T r[2], i[2];
    pair_pass<T, 0, kApply>(g, r, i);
    sr[0] = r[0], si[0] = i[0], sr[1] = r[1], si[1] = i[1];
    pair_pass<T, 1, kApply>(g, r, i);
    sr[2] = r[0], si[2] = i[0], sr[3] = r[1], si[3] = i[1];
}

// One group: the filters (after the carried update, with apply), the
// errors (written into y), the echo estimates (into s) and the observation
// noise; with prepare, the gain and errors carried to the next frame.
template <class T>
void cancel_group(const GroupArrays& g, T (&y_re)[kMics], T (&y_im)[kMics], T (&s_re)[kMics], T (&s_im)[kMics], T ratio,
                  const GroupConstants& c, bool apply, bool prepare) {
    using O = Ops<T>;
    const T prior = ratio * O::splat(c.share);
    const T gain = O::load(g.gain);
    if (apply) {
        both_pairs<T, true>(g, s_re, s_im);
    } else {
        both_pairs<T, false>(g, s_re, s_im);
    }
    T msum = O::splat(0.0f);
    if (apply && prepare) {
        msum = covariance_pass<T, true, true>(g, gain, prior, c);
    } else if (apply) {
        covariance_pass<T, true, false>(g, gain, prior, c);
    } else if (prepare) {
        msum = covariance_pass<T, false, true>(g, gain, prior, c);
    }
    T e2 = O::splat(0.0f);
    for (int m = 0; m < kMics; ++m) {
        y_re[m] = y_re[m] - s_re[m];
        y_im[m] = y_im[m] - s_im[m];
        e2 = e2 + (y_re[m] * y_re[m] + y_im[m] * y_im[m]);
    }
    const T psi = O::load(g.noise) * O::splat(c.noise_keep) + (e2 * O::splat(0.25f)) * O::splat(c.noise_take);
    O::store(g.noise, psi);
    if (!prepare) return;
    const T d = psi + O::splat(kDenominatorFloor) + msum;
    const T next_gain = O::splat(1.0f) / d;
    O::store(g.gain, next_gain);
    for (int m = 0; m < kMics; ++m) O::put4(g.errors + 8 * m, next_gain * y_re[m], next_gain * y_im[m]);
    O::store(g.misadjustment, msum);
}

// The four microphones' spectra of a group's rows as lanes, the bins from
// n on read as 0.
void load_group(const Complex (*rows)[kMics], int n, F4 (&re)[kMics], F4 (&im)[kMics]) {
    F4 a0, a1, a2, a3, b0, b1, b2, b3;
    const auto at = [&](int j, int m) { return f4_load(&rows[j][m].re); };
    if (n >= 4) {
        a0 = at(0, 0), b0 = at(0, 2), a1 = at(1, 0), b1 = at(1, 2);
        a2 = at(2, 0), b2 = at(2, 2), a3 = at(3, 0), b3 = at(3, 2);
    } else {
        F4 lo[4], hi[4];
        for (int j = 0; j < 4; ++j) {
            lo[j] = j < n ? at(j, 0) : f4_splat(0.0f);
            hi[j] = j < n ? at(j, 2) : f4_splat(0.0f);
        }
        a0 = lo[0], a1 = lo[1], a2 = lo[2], a3 = lo[3], b0 = hi[0], b1 = hi[1], b2 = hi[2], b3 = hi[3];
    }
    f4_transpose(a0, a1, a2, a3);
    f4_transpose(b0, b1, b2, b3);
    re[0] = a0, im[0] = a1, re[1] = a2, im[1] = a3;
    re[2] = b0, im[2] = b1, re[3] = b2, im[3] = b3;
}

// Lanes back into a group's rows, those below n.
void store_group(Complex (*rows)[kMics], int n, const F4 (&re)[kMics], const F4 (&im)[kMics]) {
    F4 a0 = re[0], a1 = im[0], a2 = re[1], a3 = im[1], b0 = re[2], b1 = im[2], b2 = re[3], b3 = im[3];
    f4_transpose(a0, a1, a2, a3);
    f4_transpose(b0, b1, b2, b3);
    // A whole group straight from the registers; the last, cut short, bin
    // by bin.
    if (n >= 4) {
        f4_store(&rows[0][0].re, a0), f4_store(&rows[0][2].re, b0);
        f4_store(&rows[1][0].re, a1), f4_store(&rows[1][2].re, b1);
        f4_store(&rows[2][0].re, a2), f4_store(&rows[2][2].re, b2);
        f4_store(&rows[3][0].re, a3), f4_store(&rows[3][2].re, b3);
        return;
    }
    const F4 lo[4] = {a0, a1, a2, a3}, hi[4] = {b0, b1, b2, b3};
    for (int j = 0; j < n; ++j) {
        f4_store(&rows[j][0].re, lo[j]);
        f4_store(&rows[j][2].re, hi[j]);
    }
}

// The long-term powers (when heard) and the prior's power ratio of a
// group's bins (or one bin's): the microphones' mean power over the
// reference's at the filter's first frame (row).
template <class T>
T group_ratio(float* mic_power, float* reference_power, const T (&y_re)[kMics], const T (&y_im)[kMics], const float* row,
              bool heard, float keep) {
    using O = Ops<T>;
    T mic = O::load(mic_power), reference = O::load(reference_power);
    if (heard) {
        T y2 = O::splat(0.0f);
        for (int m = 0; m < kMics; ++m) y2 = y2 + (y_re[m] * y_re[m] + y_im[m] * y_im[m]);
        T xr, xi;
        O::pair(row, xr, xi);
        mic = O::splat(keep) * mic + O::splat(1.0f - keep) * (O::splat(0.25f) * y2);
        reference = O::splat(keep) * reference + O::splat(1.0f - keep) * (xr * xr + xi * xi);
        O::store(mic_power, mic);
        O::store(reference_power, reference);
    }
    return mic / (reference + O::splat(kEchoTinyPower));
}


}  // namespace

namespace {

// Each group's rows and step, for a body of one group (Lanes: four bins as
// lanes, else one bin at a time).
template <bool kLanes>
void filters(const EchoFilterRows& r, const EchoFilterStep& s, Complex (*mics)[kMics], Complex (*estimate)[kMics]) {
    const int groups = (r.bins + 3) / 4;
    // The reference rows' pointers on the stack, beside the loop's own (GCC
    // reloads them through r otherwise).
    const float* x[kEchoMaxTaps + 1];
    for (int t = 0; t <= r.taps; ++t) x[t] = r.x[t];
    const GroupConstants c{s.a2, 1.0f - s.a2, s.noise_keep, 1.0f - s.noise_keep, s.share};
    // g % every, counted (a division is a library call on 32-bit ARM).
    int phase = 0;
    for (int g = 0; g < groups; ++g, phase = phase + 1 == s.every ? 0 : phase + 1) {
        const int k0 = 4 * g, n = r.bins - k0 < 4 ? r.bins - k0 : 4;
        const bool apply = r.carried[g] != 0, prepare = phase == s.turn;
        float* carried = r.pending + static_cast<size_t>(g) * kEchoPendingFloats;
        const GroupArrays a{r.weights + static_cast<size_t>(g) * r.taps * kEchoGroupTapFloats,
                            r.covariance + static_cast<size_t>(g) * r.taps * 4,
                            carried,
                            carried + 32,
                            r.noise + k0,
                            r.misadjustment + k0,
                            x,
                            2 * k0,
                            g < r.short_from ? r.taps : r.short_taps};
        if constexpr (kLanes) {
            F4 yr[kMics], yi[kMics], sr[kMics], si[kMics];
            load_group(mics + k0, n, yr, yi);
            const F4 ratio = apply ? group_ratio<F4>(r.mic_power + k0, r.reference_power + k0, yr, yi, x[0] + 2 * k0,
                                                     s.heard, s.power_keep)
                                   : f4_splat(0.0f);
            cancel_group<F4>(a, yr, yi, sr, si, ratio, c, apply, prepare);
            store_group(mics + k0, n, yr, yi);
            store_group(estimate + k0, n, sr, si);
        } else {
            for (int j = 0; j < 4; ++j) {
                const int k = k0 + j;
                float yr[kMics], yi[kMics], sr[kMics], si[kMics];
                for (int m = 0; m < kMics; ++m) {
                    const Complex v = j < n ? mics[k][m] : Complex{0.0f, 0.0f};
                    yr[m] = v.re;
                    yi[m] = v.im;
                }
                GroupArrays one = a;
                one.weights += j, one.covariance += j, one.errors += j, one.gain += j;
                one.noise += j, one.misadjustment += j, one.at = 2 * k;
                const float ratio = apply ? group_ratio<float>(r.mic_power + k, r.reference_power + k, yr, yi,
                                                               x[0] + 2 * k, s.heard, s.power_keep)
                                          : 0.0f;
                cancel_group<float>(one, yr, yi, sr, si, ratio, c, apply, prepare);
                if (j < n) {
                    for (int m = 0; m < kMics; ++m) {
                        mics[k][m] = {yr[m], yi[m]};
                        estimate[k][m] = {sr[m], si[m]};
                    }
                }
            }
        }
        r.carried[g] = prepare ? 1 : 0;
    }
}

}  // namespace

void echo_filters_plain(const EchoFilterRows& r, const EchoFilterStep& s, Complex (*mics)[kMics],
                        Complex (*estimate)[kMics]) {
    filters<false>(r, s, mics, estimate);
}

void echo_filters_lanes(const EchoFilterRows& r, const EchoFilterStep& s, Complex (*mics)[kMics],
                        Complex (*estimate)[kMics]) {
    filters<true>(r, s, mics, estimate);
}

void echo_window_plain(const float* history, const float* half, float* frame) {
    for (int i = 0; i < kHalfWindow; ++i) {
        frame[i] = history[i] * half[i];
        frame[kHalfWindow + i] = history[kHalfWindow + i] * half[kHalfWindow - 1 - i];
    }
}

void echo_window_lanes(const float* history, const float* half, float* frame) {
    for (int i = 0; i < kHalfWindow; i += 4) {
        const F4 w = f4_load(half + i), mirrored = f4_load(half + kHalfWindow - 4 - i);
        f4_store(frame + i, f4_load(history + i) * w);
        f4_store(frame + kHalfWindow + i, f4_load(history + kHalfWindow + i) * f4_shuffle<3, 2, 1, 0>(mirrored, mirrored));
    }
}

void echo_log_plain(const float* in, float* out, int n) {
    for (int i = 0; i < n; ++i) out[i] = lane_log(in[i]);
}
void echo_log_lanes(const float* in, float* out, int n) {
    for (int i = 0; i < n; i += 4) f4_store(out + i, f4_log(f4_load(in + i)));
}
void echo_log_fast(const float* in, float* out, int n) {
    for (int i = 0; i < n; i += 4) f4_store(out + i, f4_log_fast(f4_load(in + i)));
}

void echo_correlate_plain(const float* const* rows, const float* y, int n, int count, float keep, float* c) {
    for (int d = 0; d < count; ++d) {
        const float* x = rows[d];
        float part[4];
        for (int j = 0; j < 4; ++j) part[j] = x[j] * y[j];
        for (int i = 4; i < n; i += 4) {
            for (int j = 0; j < 4; ++j) part[j] = part[j] + x[i + j] * y[i + j];
        }
        float sum = 0.0f;
        for (float p : part) sum += p;
        c[d] = keep * c[d] + (1.0f - keep) * sum;
    }
}

void echo_correlate_lanes(const float* const* rows, const float* y, int n, int count, float keep, float* c) {
    // The deviations of y held in registers over the delays (n at most 32).
    constexpr int kMost = 8;
    F4 y4[kMost];
    const int groups = n / 4 < kMost ? n / 4 : kMost;
    for (int b = 0; b < groups; ++b) y4[b] = f4_load(y + 4 * b);
    for (int d = 0; d < count; ++d) {
        const float* x = rows[d];
        F4 sum = f4_load(x) * y4[0];
        for (int b = 1; b < groups; ++b) sum = sum + f4_load(x + 4 * b) * y4[b];
        for (int i = 4 * groups; i < n; i += 4) sum = sum + f4_load(x + i) * f4_load(y + i);
        c[d] = keep * c[d] + (1.0f - keep) * f4_sum_in_order(sum);
    }
}

void echo_beam_power_plain(const Complex* beam, const float* misadjustment, const float* gain, float s2,
                           float* power, float* doubt, int n) {
    for (int k = 0; k < n; ++k) {
        power[k] = (beam[k].re * beam[k].re + beam[k].im * beam[k].im) * s2;
        doubt[k] = misadjustment[k] * gain[k] * s2;
    }
}

void echo_beam_power_lanes(const Complex* beam, const float* misadjustment, const float* gain, float s2,
                           float* power, float* doubt, int n) {
    const F4 s = f4_splat(s2);
    for (int k = 0; k < n; k += 4) {
        const F4 lo = f4_load(&beam[k].re), hi = f4_load(&beam[k + 2].re);
        const F4 re = f4_shuffle<0, 2, 4, 6>(lo, hi), im = f4_shuffle<1, 3, 5, 7>(lo, hi);
        f4_store(power + k, (re * re + im * im) * s);
        f4_store(doubt + k, f4_load(misadjustment + k) * f4_load(gain + k) * s);
    }
}

void echo_upper_power_plain(const float* upper, float s2, float* power, float* doubt, int n) {
    for (int k = 0; k < n; ++k) {
        power[k] = upper[k] * s2;
        doubt[k] = 0.0f;
    }
}

void echo_upper_power_lanes(const float* upper, float s2, float* power, float* doubt, int n) {
    const F4 s = f4_splat(s2);
    int k = 0;
    for (; k + 4 <= n; k += 4) {
        f4_store(power + k, f4_load(upper + k) * s);
        f4_store(doubt + k, f4_splat(0.0f));
    }
    echo_upper_power_plain(upper + k, s2, power + k, doubt + k, n - k);
}

void echo_power_plain(const Complex* x, float* power, int n) {
    for (int k = 0; k < n; ++k) power[k] = x[k].re * x[k].re + x[k].im * x[k].im;
}

void echo_power_lanes(const Complex* x, float* power, int n) {
    int k = 0;
    for (; k + 4 <= n; k += 4) {
        F4 re, im;
        f4_load_deinterleaved(&x[k].re, re, im);
        f4_store(power + k, re * re + im * im);
    }
    echo_power_plain(x + k, power + k, n - k);
}

float echo_sum_peak_plain(const float* u, int n, float* peak) {
    float part[4] = {0.0f, 0.0f, 0.0f, 0.0f}, top = 0.0f;
    for (int i = 0; i < n; i += 4) {
        for (int j = 0; j < 4; ++j) {
            part[j] = part[j] + u[i + j];
            top = u[i + j] > top ? u[i + j] : top;
        }
    }
    *peak = top;
    float sum = 0.0f;
    for (float p : part) sum += p;
    return sum;
}

float echo_sum_peak_lanes(const float* u, int n, float* peak) {
    F4 sum = f4_splat(0.0f), top = sum;
    for (int i = 0; i < n; i += 4) {
        const F4 v = f4_load(u + i);
        sum = sum + v;
        top = f4_max_fast(top, v);
    }
    const float t[4] = {f4_lane(top, 0), f4_lane(top, 1), f4_lane(top, 2), f4_lane(top, 3)};
    float most = t[0];
    for (int j = 1; j < 4; ++j) most = t[j] > most ? t[j] : most;
    *peak = most;
    return f4_sum_in_order(sum);
}

void echo_leak_step_plain(const EchoLeakRows& r, const float* power, const float* lagged, float keep, float take,
                          float dw, int n) {
    for (int k = 0; k < (n + 3) / 4 * 4; ++k) {
        const float u = lagged[k], p = k < n ? power[k] : 0.0f;
        const float mean_u = keep * r.mean_u[k] + take * u;
        const float mean_p = keep * r.mean_p[k] + take * p;
        const float du = u - mean_u, dp = p - mean_p;
        r.mean_u[k] = mean_u;
        r.mean_p[k] = mean_p;
        r.cov_up[k] = keep * r.cov_up[k] + take * (du * dp);
        r.var_u[k] = keep * r.var_u[k] + take * (du * du);
        r.cov_wp[k] = keep * r.cov_wp[k] + take * (dw * dp);
    }
}

void echo_leak_step_lanes(const EchoLeakRows& r, const float* power, const float* lagged, float keep, float take,
                          float dw, int n) {
    const F4 k4 = f4_splat(keep), t4 = f4_splat(take), dw4 = f4_splat(dw);
    const auto step = [&](int k, F4 p, F4 u) {
        const F4 mean_u = k4 * f4_load(r.mean_u + k) + t4 * u;
        const F4 mean_p = k4 * f4_load(r.mean_p + k) + t4 * p;
        const F4 du = u - mean_u, dp = p - mean_p;
        f4_store(r.mean_u + k, mean_u);
        f4_store(r.mean_p + k, mean_p);
        f4_store(r.cov_up + k, k4 * f4_load(r.cov_up + k) + t4 * (du * dp));
        f4_store(r.var_u + k, k4 * f4_load(r.var_u + k) + t4 * (du * du));
        f4_store(r.cov_wp + k, k4 * f4_load(r.cov_wp + k) + t4 * (dw4 * dp));
    };
    int k = 0;
    for (; k + 4 <= n; k += 4) step(k, f4_load(power + k), f4_load(lagged + k));
    if (k < n) {
        float p[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        for (int j = 0; k + j < n; ++j) p[j] = power[k + j];
        step(k, f4_load(p), f4_load(lagged + k));
    }
}

bool echo_residual_plain(const EchoResidualRows& r, const EchoResidualTerms& t, int n) {
    float largest = 0.0f;
    for (int k = 0; k < n; ++k) {
        const float linear = r.leak[k] * r.lagged[k];
        const float broad = t.spread * r.leak_wide[k] * t.wide;
        const float fresh = (linear > broad ? linear : broad) + t.share * r.doubt[k];
        const float held = t.decay * r.residual[k];
        const float v = fresh > held ? fresh : held;
        const float kept = v > kEchoTinyPower ? v : 0.0f;
        r.residual[k] = kept;
        largest = kept > largest ? kept : largest;
    }
    return largest > 0.0f;
}

bool echo_residual_lanes(const EchoResidualRows& r, const EchoResidualTerms& t, int n) {
    const F4 share = f4_splat(t.share), spread = f4_splat(t.spread), wide = f4_splat(t.wide);
    const F4 decay = f4_splat(t.decay), zero = f4_splat(0.0f);
    F4 largest = zero;
    for (int k = 0; k < n; k += 4) {
        const F4 linear = f4_load(r.leak + k) * f4_load(r.lagged + k);
        const F4 broad = spread * f4_load(r.leak_wide + k) * wide;
        // Every term is at least 0: NEON's maximum and an integer
        // comparison of the bits keep the lanes on NEON.
        const F4 fresh = f4_max_fast(linear, broad) + share * f4_load(r.doubt + k);
        const F4 held = decay * f4_load(r.residual + k);
        const F4 v = f4_max_fast(fresh, held);
        const F4 kept = f4_select(f4_above(v, kEchoTinyPower), v, zero);
        f4_store(r.residual + k, kept);
        largest = f4_max_fast(largest, kept);
    }
    return any_lane(f4_above(largest, 0.0f));
}

void echo_beam_gain_plain(const Complex (*weights)[kMics], float* gain, int n) {
    for (int k = 0; k < n; ++k) {
        const float* w = &weights[k][0].re;
        gain[k] = ((w[0] * w[0] + w[4] * w[4]) + (w[1] * w[1] + w[5] * w[5])) +
                  ((w[2] * w[2] + w[6] * w[6]) + (w[3] * w[3] + w[7] * w[7]));
    }
}

void echo_beam_gain_lanes(const Complex (*weights)[kMics], float* gain, int n) {
    // Each bin's squares in a row of lanes, the rows transposed and added.
    int k = 0;
    for (; k + 4 <= n; k += 4) {
        F4 s[4];
        for (int j = 0; j < 4; ++j) {
            const F4 lo = f4_load(&weights[k + j][0].re), hi = f4_load(&weights[k + j][2].re);
            s[j] = lo * lo + hi * hi;
        }
        f4_transpose(s[0], s[1], s[2], s[3]);
        f4_store(gain + k, (s[0] + s[1]) + (s[2] + s[3]));
    }
    echo_beam_gain_plain(weights + k, gain + k, n - k);
}

void echo_gain_plain(const float* power, const float* residual, float* memory, const EchoGainRule& rule, Complex* out,
                     int n) {
    for (int k = 0; k < n; ++k) {
        const float r = rule.over * residual[k];
        float g = 1.0f;
        if (!(r > 0.0f)) {
            memory[k] = 0.0f;
        } else {
            const float gamma = power[k] / r;
            const float fresh = gamma - 1.0f > 0.0f ? gamma - 1.0f : 0.0f;
            const float xi = rule.memory_weight * memory[k] + rule.take * fresh;
            g = xi / (1.0f + xi);
            g = g > rule.floor ? g : rule.floor;
            memory[k] = g * g * gamma;
        }
        out[k].re *= g;
        out[k].im *= g;
    }
}

void echo_gain_fast(const float* power, const float* residual, float* memory, const EchoGainRule& rule, Complex* out,
                    int n) {
    // The comparisons on NEON: r, the powers and xi are at least 0; the
    // lanes whose residual is 0 are masked.
    const F4 over = f4_splat(rule.over), one = f4_splat(1.0f), zero = f4_splat(0.0f);
    const F4 weight = f4_splat(rule.memory_weight), take = f4_splat(rule.take), floor = f4_splat(rule.floor);
    int k = 0;
    for (; k + 4 <= n; k += 4) {
        const F4 r = over * f4_load(residual + k);
        const LaneMask any = f4_above(r, 0.0f);
        const F4 gamma = f4_load(power + k) * f4_reciprocal(r);
        const F4 fresh = f4_max_fast(gamma - one, zero);
        const F4 xi = weight * f4_load(memory + k) + take * fresh;
        F4 g = f4_max_fast(xi * f4_reciprocal(one + xi), floor);
        f4_store(memory + k, f4_select(any, g * g * gamma, zero));
        g = f4_select(any, g, one);
        float* x = &out[k].re;
        f4_store(x, f4_load(x) * f4_shuffle<0, 0, 1, 1>(g, g));
        f4_store(x + 4, f4_load(x + 4) * f4_shuffle<2, 2, 3, 3>(g, g));
    }
    echo_gain_plain(power + k, residual + k, memory + k, rule, out + k, n - k);
}

}  // namespace ovu::kernels
