// The echo canceller's filters: per group of four bins and per microphone,
// the filter over the reference frames, the error, the observation noise
// and the Kalman update. A group's update is computed on its turn (its
// gain and errors kept in `pending`) and carried out in the next frame's
// pass over its weights, just before they filter that frame: each weight
// is read and written once a frame.
#include <cstring>

#include "aec/echo.h"
#include "aec/echo_parts.h"
#include "common/lanes.h"

namespace ovu {
namespace {

// The filter's prior: per tap, the microphones' power over the reference's
// (the whole path's gain if every microphone held only echo), over the
// taps at the start, and as a floor after it.
constexpr float kPriorStart = 1.0f;   // times 1 / taps
constexpr float kPriorFloor = 1e-4f;
constexpr float kDenominatorFloor = 1e-3f;  // 16-bit units squared: no division by 0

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
    static void pair(const float* p, F4& re, F4& im) {
#if defined(OVU_LANES_NEON)
        const float32x4x2_t v = vld2q_f32(p);
        re = {v.val[0]}, im = {v.val[1]};
#else
        const F4 lo = f4_load(p), hi = f4_load(p + 4);
        re = {__builtin_shufflevector(lo.v, hi.v, 0, 2, 4, 6)};
        im = {__builtin_shufflevector(lo.v, hi.v, 1, 3, 5, 7)};
#endif
    }
    static void pair4(const float* p, F4& re, F4& im) { re = f4_load(p), im = f4_load(p + 4); }
    static void put4(float* p, F4 re, F4 im) { f4_store(p, re), f4_store(p + 4, im); }
    static F4 splat(float a) { return f4_splat(a); }
    // Of two finite values, as Ops<float>::max (NEON's maximum, where GCC
    // would carry out the lanes' comparisons on the scalar unit).
    static F4 max(F4 a, F4 b) {
#if defined(OVU_LANES_NEON)
        return {vmaxq_f32(a.v, b.v)};
#else
        return f4_max(a, b);
#endif
    }
    static F4 mul_add(F4 a, F4 b, F4 c) { return f4_mul_add(a, b, c); }
    static F4 mul_sub(F4 a, F4 b, F4 c) { return f4_mul_sub(a, b, c); }
};

struct GroupConstants {
    float a2, one_minus_a2;        // A^2 and 1 - A^2
    float noise_keep, noise_take;  // the observation noise's smoothing
    float share;                   // the covariance's floor per tap over the power ratio
};

// One group's arrays. T = float runs one bin: every pointer is then offset
// to that bin's lane (a complex row's by two floats, `at` for the reference
// rows) and reads one value.
struct GroupArrays {
    float* weights;             // [tap][mic][re, im][4]
    float* covariance;          // [tap][4]
    float* errors;              // the gain times the errors carried to the next frame, [mic][re, im][4]
    float* gain;                // the gain carried to the next frame, [4]
    float* noise;               // the observation noise [4]
    float* misadjustment;       // sum of P |x|^2 [4]
    const float* const* x;      // taps + 1 reference rows, [bin][re, im]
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

// The four microphones' spectra of bins k .. k + 3 as lanes, bins from end
// on read as 0.
void load_group(std::span<const Complex[kMics], kBins> spectra, int k, int end, F4 (&re)[kMics], F4 (&im)[kMics]) {
    F4 a0, a1, a2, a3, b0, b1, b2, b3;
    const auto at = [&](int j, int m) { return f4_load(&spectra[static_cast<size_t>(k + j)][m].re); };
    if (k + 4 <= end) {
        a0 = at(0, 0), b0 = at(0, 2), a1 = at(1, 0), b1 = at(1, 2);
        a2 = at(2, 0), b2 = at(2, 2), a3 = at(3, 0), b3 = at(3, 2);
    } else {
        F4 lo[4], hi[4];
        for (int j = 0; j < 4; ++j) {
            lo[j] = k + j < end ? at(j, 0) : f4_splat(0.0f);
            hi[j] = k + j < end ? at(j, 2) : f4_splat(0.0f);
        }
        a0 = lo[0], a1 = lo[1], a2 = lo[2], a3 = lo[3], b0 = hi[0], b1 = hi[1], b2 = hi[2], b3 = hi[3];
    }
    f4_transpose(a0, a1, a2, a3);
    f4_transpose(b0, b1, b2, b3);
    re[0] = a0, im[0] = a1, re[1] = a2, im[1] = a3;
    re[2] = b0, im[2] = b1, re[3] = b2, im[3] = b3;
}

// Lanes back into bins k .. k + 3 of four microphones' complex rows, those
// below end.
void store_group(Complex (*rows)[kMics], int k, int end, const F4 (&re)[kMics], const F4 (&im)[kMics]) {
    F4 a0 = re[0], a1 = im[0], a2 = re[1], a3 = im[1], b0 = re[2], b1 = im[2], b2 = re[3], b3 = im[3];
    f4_transpose(a0, a1, a2, a3);
    f4_transpose(b0, b1, b2, b3);
    // A whole group straight from the registers; the last, cut short by
    // end, bin by bin.
    if (k + 4 <= end) {
        f4_store(&rows[k][0].re, a0), f4_store(&rows[k][2].re, b0);
        f4_store(&rows[k + 1][0].re, a1), f4_store(&rows[k + 1][2].re, b1);
        f4_store(&rows[k + 2][0].re, a2), f4_store(&rows[k + 2][2].re, b2);
        f4_store(&rows[k + 3][0].re, a3), f4_store(&rows[k + 3][2].re, b3);
        return;
    }
    const F4 lo[4] = {a0, a1, a2, a3}, hi[4] = {b0, b1, b2, b3};
    for (int j = 0; k + j < end; ++j) {
        f4_store(&rows[k + j][0].re, lo[j]);
        f4_store(&rows[k + j][2].re, hi[j]);
    }
}

// The long-term powers (when heard) and the prior's power ratio of a
// group's bins: the microphones' mean power over the reference's at the
// filter's first frame (row).
template <class T>
T group_ratio(EchoState& echo, int k, const T (&y_re)[kMics], const T (&y_im)[kMics], const float* row, bool heard,
              float keep) {
    using O = Ops<T>;
    T mic = O::load(echo.mic_power + k), reference = O::load(echo.reference_power + k);
    if (heard) {
        T y2 = O::splat(0.0f);
        for (int m = 0; m < kMics; ++m) y2 = y2 + (y_re[m] * y_re[m] + y_im[m] * y_im[m]);
        T xr, xi;
        O::pair(row, xr, xi);
        mic = O::splat(keep) * mic + O::splat(1.0f - keep) * (O::splat(0.25f) * y2);
        reference = O::splat(keep) * reference + O::splat(1.0f - keep) * (xr * xr + xi * xi);
        O::store(echo.mic_power + k, mic);
        O::store(echo.reference_power + k, reference);
    }
    return mic / (reference + O::splat(kEchoTinyPower));
}

template <bool kLanes>
void cancel(EchoState& echo, std::span<Complex[kMics], kBins> mic_spectrum) {
    const EchoLayout& l = echo.layout;
    // The reference heard in this frame counts toward the delay and the
    // prior.
    const bool heard = echo.heard != 0;
    if (heard) {
        ++echo.active_frames;
        echo_follow_delay(echo, mic_spectrum);
        if (echo.delay >= 0 && --echo.start_check <= 0) {
            echo.start_check = echo_frames_of(kEchoStartCheckSeconds, echo.sample_rate);
            echo_check_start(echo);
        }
    }
    // An update carried from the last frame needs the reference one frame
    // older than this frame's, in the same filter positions.
    if (echo.cancelled_hop != echo.reference_hops - 1) std::memset(echo.pending, 0, sizeof echo.pending);
    echo.cancelled_hop = echo.reference_hops;
    const float* x[kEchoMaxTaps + 1];
    for (int t = 0; t <= l.taps; ++t) x[t] = echo_ring_row(echo, echo.filter_start + t);
    const float noise_keep = echo_per_frame(kEchoNoiseMemorySeconds, echo.sample_rate);
    if (heard && echo.fresh_frames > 0) --echo.fresh_frames;
    const float share = echo.fresh_frames > 0 ? kPriorStart / static_cast<float>(l.taps) : kPriorFloor;
    const GroupConstants c{echo.a2, 1.0f - echo.a2, noise_keep, 1.0f - noise_keep, share};
    // Each group's turn to take an update comes once in every `every`
    // frames (in turn, so that the work per frame stays even); at the start
    // and after a new delay on every frame.
    const int every = echo.fresh_frames > 0 ? 1 : l.update_every;
    const int turn = echo.reference_hops % every;
    const float power_keep = echo_per_frame(kEchoPowerMemorySeconds / every, echo.sample_rate);
    float* weights = echo_array<float>(echo, l.weights_at);
    float* covariance = echo_array<float>(echo, l.covariance_at);
    float* pending = echo_array<float>(echo, l.pending_at);
    for (int g = 0; g < l.groups; ++g) {
        const int k0 = 4 * g;
        const bool apply = echo.pending[g] != 0, prepare = g % every == turn;
        float* carried = pending + static_cast<size_t>(g) * kEchoPendingFloats;
        GroupArrays a{weights + static_cast<size_t>(g) * l.taps * kEchoGroupTapFloats,
                      covariance + static_cast<size_t>(g) * l.taps * 4,
                      carried, carried + 32, echo.noise_power + k0, echo.misadjustment + k0, x, 2 * k0,
                      g < l.short_from ? l.taps : l.short_taps};
        if constexpr (kLanes) {
            F4 yr[kMics], yi[kMics], sr[kMics], si[kMics];
            load_group(mic_spectrum, k0, l.bins, yr, yi);
            const F4 ratio = apply ? group_ratio<F4>(echo, k0, yr, yi, x[0] + 2 * k0, heard, power_keep) : f4_splat(0.0f);
            cancel_group<F4>(a, yr, yi, sr, si, ratio, c, apply, prepare);
            store_group(mic_spectrum.data(), k0, l.bins, yr, yi);
            store_group(echo.echo_estimate, k0, l.bins, sr, si);
        } else {
            for (int j = 0; j < 4; ++j) {
                const int k = k0 + j;
                float yr[kMics], yi[kMics], sr[kMics], si[kMics];
                for (int m = 0; m < kMics; ++m) {
                    const Complex v = k < l.bins ? mic_spectrum[static_cast<size_t>(k)][m] : Complex{0.0f, 0.0f};
                    yr[m] = v.re;
                    yi[m] = v.im;
                }
                GroupArrays one = a;
                one.weights += j, one.covariance += j, one.errors += j, one.gain += j;
                one.noise += j, one.misadjustment += j, one.at = 2 * k;
                const float ratio = apply ? group_ratio<float>(echo, k, yr, yi, x[0] + 2 * k, heard, power_keep) : 0.0f;
                cancel_group<float>(one, yr, yi, sr, si, ratio, c, apply, prepare);
                if (k < l.bins) {
                    for (int m = 0; m < kMics; ++m) {
                        mic_spectrum[static_cast<size_t>(k)][m] = {yr[m], yi[m]};
                        echo.echo_estimate[k][m] = {sr[m], si[m]};
                    }
                }
            }
        }
        echo.pending[g] = prepare ? 1 : 0;
    }
    for (int k = l.bins; k < kBins; ++k) {
        for (int m = 0; m < kMics; ++m) echo.echo_estimate[k][m] = {0.0f, 0.0f};
    }
}

}  // namespace

void echo_cancel(EchoState& echo, std::span<Complex[kMics], kBins> mic_spectrum) {
    if constexpr (kFastPaths) {
        cancel<true>(echo, mic_spectrum);
    } else {
        cancel<false>(echo, mic_spectrum);
    }
}

void echo_cancel_plain(EchoState& echo, std::span<Complex[kMics], kBins> mic_spectrum) {
    cancel<false>(echo, mic_spectrum);
}

}  // namespace ovu
