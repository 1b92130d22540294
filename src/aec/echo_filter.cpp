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
template <class T>
struct Ops;
template <>
struct Ops<float> {
    static float load(const float* p) { return *p; }
    static void store(float* p, float v) { *p = v; }
    static float splat(float a) { return a; }
    static float max(float a, float b) { return a > b ? a : b; }
    static float mul_add(float a, float b, float c) { return a + b * c; }
    static float mul_sub(float a, float b, float c) { return a - b * c; }
};
template <>
struct Ops<F4> {
    static F4 load(const float* p) { return f4_load(p); }
    static void store(float* p, F4 v) { f4_store(p, v); }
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
// to that bin's lane (`at` for the reference rows) and reads one float.
struct GroupArrays {
    float* weights;             // [tap][mic][re, im][4]
    float* covariance;          // [tap][4]
    float* pending;             // errors [mic][re, im][4], then the gain [4]
    float* noise;               // the observation noise [4]
    float* misadjustment;       // sum of P |x|^2 [4]
    const float* const* x;      // taps + 1 reference rows (real parts; the imaginary parts `stride` floats on)
    int at, stride, taps;
};

// One pair of microphones over the taps. With kApply, first the update the
// group carried from the last frame: w += P g conj(x') e', x' being the
// reference one frame older (the next tap's row), g the gain and e' the
// errors kept then; then this frame's filter with the new weights, s += w x.
// Pair 0 also moves the covariance on (with kApply: P = max(A^2 P (1 - P g
// |x'|^2) + (1 - A^2) |w|^2, prior), |w|^2 the mean over its two
// microphones) and, with kPrepare, sums P |x|^2 for this frame's gain. It
// runs after pair 1, which reads the covariance it writes.
template <class T, int kPair, bool kApply, bool kPrepare>
inline void pair_pass(const GroupArrays& g, T gain, T prior, const GroupConstants& c, T (&sr)[2], T (&si)[2], T& msum) {
    using O = Ops<T>;
    const T zero = O::splat(0.0f);
    T r0 = zero, i0 = zero, r1 = zero, i1 = zero, m = zero;
    T e0r = zero, e0i = zero, e1r = zero, e1i = zero;
    if constexpr (kApply) {
        const float* e = g.pending + 16 * kPair;
        e0r = O::load(e), e0i = O::load(e + 4), e1r = O::load(e + 8), e1i = O::load(e + 12);
    }
    const T a2 = O::splat(c.a2), fresh = O::splat(c.one_minus_a2), half = O::splat(0.5f), one = O::splat(1.0f);
    float* w = g.weights + 16 * kPair;
    for (int t = 0; t < g.taps; ++t, w += kEchoGroupTapFloats) {
        const float* row = g.x[t] + g.at;
        const T cr = O::load(row), ci = O::load(row + g.stride);
        T w0r, w0i, w1r, w1i;
        [[maybe_unused]] T p;
        if constexpr (kApply) {
            const float* older = g.x[t + 1] + g.at;
            const T a = O::load(older), b = O::load(older + g.stride);
            p = O::load(g.covariance + 4 * t);
            const T mu = p * gain;
            const T ma = mu * a, mb = mu * b;
            w0r = O::mul_add(O::mul_add(O::load(w), ma, e0r), mb, e0i);
            w0i = O::mul_sub(O::mul_add(O::load(w + 4), ma, e0i), mb, e0r);
            w1r = O::mul_add(O::mul_add(O::load(w + 8), ma, e1r), mb, e1i);
            w1i = O::mul_sub(O::mul_add(O::load(w + 12), ma, e1i), mb, e1r);
            O::store(w, w0r);
            O::store(w + 4, w0i);
            O::store(w + 8, w1r);
            O::store(w + 12, w1i);
            if constexpr (kPair == 0) {
                const T q = O::mul_add(O::mul_add(O::mul_add(w0r * w0r, w0i, w0i), w1r, w1r), w1i, w1i);
                const T next = O::mul_add(a2 * (p * O::mul_sub(one, mu, O::mul_add(a * a, b, b))), fresh, q * half);
                p = O::max(next, prior);
                O::store(g.covariance + 4 * t, p);
            }
        } else {
            w0r = O::load(w), w0i = O::load(w + 4), w1r = O::load(w + 8), w1i = O::load(w + 12);
            if constexpr (kPair == 0 && kPrepare) p = O::load(g.covariance + 4 * t);
        }
        r0 = O::mul_sub(O::mul_add(r0, w0r, cr), w0i, ci);
        i0 = O::mul_add(O::mul_add(i0, w0r, ci), w0i, cr);
        r1 = O::mul_sub(O::mul_add(r1, w1r, cr), w1i, ci);
        i1 = O::mul_add(O::mul_add(i1, w1r, ci), w1i, cr);
        if constexpr (kPair == 0 && kPrepare) m = O::mul_add(m, p, O::mul_add(cr * cr, ci, ci));
    }
    sr[0] = r0, si[0] = i0, sr[1] = r1, si[1] = i1;
    msum = m;
}

template <class T, bool kApply, bool kPrepare>
inline void both_pairs(const GroupArrays& g, T gain, T prior, const GroupConstants& c, T (&sr)[kMics], T (&si)[kMics],
                       T& msum) {
    T r[2], i[2];
    pair_pass<T, 1, kApply, kPrepare>(g, gain, prior, c, r, i, msum);
    sr[2] = r[0], si[2] = i[0], sr[3] = r[1], si[3] = i[1];
    pair_pass<T, 0, kApply, kPrepare>(g, gain, prior, c, r, i, msum);
    sr[0] = r[0], si[0] = i[0], sr[1] = r[1], si[1] = i[1];
}

// One group: the filters (after the carried update, with apply), the
// errors (written into y), the echo estimates (into s) and the observation
// noise; with prepare, the gain and errors carried to the next frame.
template <class T>
void cancel_group(const GroupArrays& g, T (&y_re)[kMics], T (&y_im)[kMics], T (&s_re)[kMics], T (&s_im)[kMics], T ratio,
                  const GroupConstants& c, bool apply, bool prepare) {
    const T prior = ratio * Ops<T>::splat(c.share);
    using O = Ops<T>;
    const T gain = O::load(g.pending + 32);
    T msum;
    if (apply) {
        if (prepare) {
            both_pairs<T, true, true>(g, gain, prior, c, s_re, s_im, msum);
        } else {
            both_pairs<T, true, false>(g, gain, prior, c, s_re, s_im, msum);
        }
    } else if (prepare) {
        both_pairs<T, false, true>(g, gain, prior, c, s_re, s_im, msum);
    } else {
        both_pairs<T, false, false>(g, gain, prior, c, s_re, s_im, msum);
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
    O::store(g.pending + 32, O::splat(1.0f) / d);
    for (int m = 0; m < kMics; ++m) {
        O::store(g.pending + 8 * m, y_re[m]);
        O::store(g.pending + 8 * m + 4, y_im[m]);
    }
    O::store(g.misadjustment, msum);
}

// The four microphones' spectra of bins k .. k + 3 as lanes, bins from end
// on read as 0.
void load_group(std::span<const Complex[kMics], kBins> spectra, int k, int end, F4 (&re)[kMics], F4 (&im)[kMics]) {
    F4 lo[4], hi[4];
    for (int j = 0; j < 4; ++j) {
        if (k + j < end) {
            lo[j] = f4_load(&spectra[static_cast<size_t>(k + j)][0].re);
            hi[j] = f4_load(&spectra[static_cast<size_t>(k + j)][2].re);
        } else {
            lo[j] = hi[j] = f4_splat(0.0f);
        }
    }
    f4_transpose(lo[0], lo[1], lo[2], lo[3]);
    f4_transpose(hi[0], hi[1], hi[2], hi[3]);
    re[0] = lo[0], im[0] = lo[1], re[1] = lo[2], im[1] = lo[3];
    re[2] = hi[0], im[2] = hi[1], re[3] = hi[2], im[3] = hi[3];
}

// Lanes back into bins k .. k + 3 of four microphones' complex rows, those
// below end.
void store_group(Complex (*rows)[kMics], int k, int end, const F4 (&re)[kMics], const F4 (&im)[kMics]) {
    F4 lo[4] = {re[0], im[0], re[1], im[1]}, hi[4] = {re[2], im[2], re[3], im[3]};
    f4_transpose(lo[0], lo[1], lo[2], lo[3]);
    f4_transpose(hi[0], hi[1], hi[2], hi[3]);
    for (int j = 0; j < 4 && k + j < end; ++j) {
        f4_store(&rows[k + j][0].re, lo[j]);
        f4_store(&rows[k + j][2].re, hi[j]);
    }
}

// The long-term powers (when heard) and the prior of a group's bins: the
// microphones' mean power over the reference's, times the share.
template <class T>
T group_prior(EchoState& echo, int at, const T (&y_re)[kMics], const T (&y_im)[kMics], const float* x_re,
              const float* x_im, bool heard, float keep) {
    using O = Ops<T>;
    T mic = O::load(echo.mic_power + at), reference = O::load(echo.reference_power + at);
    if (heard) {
        T y2 = O::splat(0.0f);
        for (int m = 0; m < kMics; ++m) y2 = y2 + (y_re[m] * y_re[m] + y_im[m] * y_im[m]);
        const T xr = O::load(x_re), xi = O::load(x_im);
        mic = O::splat(keep) * mic + O::splat(1.0f - keep) * (O::splat(0.25f) * y2);
        reference = O::splat(keep) * reference + O::splat(1.0f - keep) * (xr * xr + xi * xi);
        O::store(echo.mic_power + at, mic);
        O::store(echo.reference_power + at, reference);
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
    const int stride = 4 * l.groups;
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
        GroupArrays a{weights + static_cast<size_t>(g) * l.taps * kEchoGroupTapFloats,
                      covariance + static_cast<size_t>(g) * l.taps * 4,
                      pending + static_cast<size_t>(g) * kEchoPendingFloats,
                      echo.noise_power + k0, echo.misadjustment + k0, x, k0, stride, l.taps};
        if constexpr (kLanes) {
            F4 yr[kMics], yi[kMics], sr[kMics], si[kMics];
            load_group(mic_spectrum, k0, l.bins, yr, yi);
            const F4 ratio = apply ? group_prior<F4>(echo, k0, yr, yi, x[0] + k0, x[0] + k0 + stride, heard, power_keep)
                                   : f4_splat(0.0f);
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
                one.weights += j, one.covariance += j, one.pending += j, one.noise += j, one.misadjustment += j;
                one.at = k;
                const float ratio =
                    apply ? group_prior<float>(echo, k, yr, yi, x[0] + k, x[0] + k + stride, heard, power_keep)
                          : 0.0f;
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
