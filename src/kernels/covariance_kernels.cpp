// The covariance stage's kernels: the per-microphone noise trackers and
// the averaging of each bin's normalised noise matrix into R.
#include <bit>
#include <cstddef>
#include <cstring>

#include "kernels/kernels.h"
#include "kernels/lane_math.h"
#include "kernels/lanes.h"

namespace ovu::kernels {
namespace {

constexpr double kPrioriSnrSpeech = 31.6227766;         // a-priori SNR of speech presence, 15 dB
constexpr double kPrioriSnrSpeechPlusOne = 32.6227766;  // one plus it
constexpr double kLog2OfE = 1.4426950408889634;         // log2(e): e^u = 2^(u log2 e)
constexpr double kPresenceOld = 0.9;                    // smoothing of the presence probability
constexpr double kPresenceNew = 0.1;
constexpr double kPresenceCap = 0.9;                    // probability held below certainty
constexpr double kNoiseOld = 0.8;                       // smoothing of the noise power
constexpr double kNoiseNew = 0.2;
constexpr double kSnrMemoryDecay = 0.98;                // decision-directed memory
constexpr double kSnrNewWeight = 0.02;
constexpr float kZeroTraceNorm = 0.000001f;             // stands in for a zero trace magnitude
constexpr double kCovOld = 0.9;                         // exponential mode: weight of the old R
constexpr double kCovNew = 0.1;
constexpr float kWindowUpdates = 24.0f;                 // sliding mode: updates in the mean
constexpr float kInfinity = __builtin_inff();

// Noise power floor. A microphone whose power is exactly zero would set the
// noise power to zero and every later ratio against it would divide by
// zero; far below any real spectrum's power, so it changes nothing else.
constexpr float kNoisePowerFloor = 1e-10f;

// Tracks microphone m of bin k and returns its noise component.
Complex track_microphone(const TrackerRows& t, Complex x, int k, int m, int32_t n) {
    const float power = x.im * x.im + x.re * x.re;
    float& noise_psd = t.noise_psd[k][m];
    float& spp = t.spp_smoothed[k][m];
    float& snr_memory = t.snr_memory[k][m];

    float sigma2;
    double a;
    if (n == 0) {
        sigma2 = power;
        a = 0.0;
    } else {
        const float old_sigma2 = noise_psd;
        const float u = static_cast<float>(static_cast<double>(-power) * kPrioriSnrSpeech);
        const float w = static_cast<float>(static_cast<double>(old_sigma2) * kPrioriSnrSpeechPlusOne);
        const double e = std::exp(static_cast<double>(u / w));
        float p = static_cast<float>(1.0 / (1.0 + kPrioriSnrSpeechPlusOne * e));
        if (n == 1) {
            spp = p;
        } else {
            spp = static_cast<float>(kPresenceNew * static_cast<double>(p) + kPresenceOld * static_cast<double>(spp));
        }
        if (static_cast<double>(spp) > kPresenceCap && static_cast<double>(p) > kPresenceCap) {
            p = static_cast<float>(kPresenceCap);
        }
        const float q = 1.0f - p;
        const float expected = old_sigma2 * p + power * q;
        sigma2 = static_cast<float>(kNoiseOld * static_cast<double>(old_sigma2) + kNoiseNew * static_cast<double>(expected));
        a = kSnrMemoryDecay * static_cast<double>(snr_memory);
    }
    if (!(sigma2 >= kNoisePowerFloor)) sigma2 = kNoisePowerFloor;
    noise_psd = sigma2;

    // Decision-directed a-priori SNR and the Wiener-type gain.
    const float gamma = power / sigma2;
    if (gamma - 1.0f > 0.0f) a = a + static_cast<double>(gamma - 1.0f) * kSnrNewWeight;
    const float xi = static_cast<float>(a);
    const float gain = xi / (xi + 1.0f);
    snr_memory = (gain * gain * power) / sigma2;

    const float noise_part = 1.0f - gain;
    return {noise_part * x.re, noise_part * x.im};
}

// The noise components of the four microphones of a bin in the lanes of two
// vectors: real parts, imaginary parts.
struct NoiseLanes {
    F4 re;
    F4 im;
};
NoiseLanes noise_lanes(const Complex* noise) {
    F4 re, im;
    f4_load_deinterleaved(&noise[0].re, re, im);
    return {re, im};
}
void store_noise(const NoiseLanes& v, Complex* noise) { f4_store_interleaved(&noise[0].re, v.re, v.im); }

// Row i of C = v v^H, entries (i, 0), (i, 1) in c[0] and (i, 2), (i, 3) in
// c[1]. Each lane takes the operations of the entry-by-entry version in the
// same order; a difference a - b is formed as a + (-b), which IEEE
// arithmetic defines to be the same value.
template <int I>
void outer_row(const NoiseLanes& v, F4 minus_re, const F4* col_re, const F4* col_im, F4* c) {
    const F4 a = f4_shuffle<I, 4 + I, I, 4 + I>(v.re, v.im);      // re, im, re, im of v_i
    const F4 b = f4_shuffle<I, 4 + I, I, 4 + I>(v.im, minus_re);  // im, -re, im, -re of v_i
    c[0] = a * col_re[0] + b * col_im[0];
    c[1] = a * col_re[1] + b * col_im[1];
}

// The fast averaging of four bins, one in each lane, in the lane layout:
// with one reciprocal of the trace in place of a complex division per entry
// and the window's 1/24 and the exponential weights as single-precision
// multiplications. The trace of v v^H is the real sum of |v_i|^2 (its
// imaginary part is zero), so Phi = C * (1 / trace); with v scaled by it
// once, s = v / trace, entry (i, j) is v_i conj(s_j), and the diagonal
// the powers the trace is summed from, scaled. Only the diagonal's real
// parts and the entries below it are formed. It departs from the
// reference by a few units in the last place of each entry.
struct NoiseGroup {
    F4 re[kMics];  // microphone m of the four bins
    F4 im[kMics];
};

// How an update averages: the exponential average, or the sliding window
// while it fills or once it is full.
enum class Averaging { kExponential, kFilling, kFull };

// One block of Phi into R at r (and into the history at h).
template <Averaging kMode>
[[gnu::always_inline]] inline void average_block(float* r, float* h, const F4 (&phi)[4]) {
    F4 avg[4];
    f4_load_transposed(r, avg);
    if constexpr (kMode == Averaging::kExponential) {
        // R + 0.1 (Phi - R): its rounding follows the change, where
        // 0.9 R + 0.1 Phi in single precision would round the whole of R
        // twice and move the average further from the reference's.
        const F4 take = f4_splat(static_cast<float>(kCovNew));
#pragma GCC unroll 4
        for (int e = 0; e < 4; ++e) avg[e] = f4_mul_add_fast(avg[e], phi[e] - avg[e], take);
        f4_store_transposed(r, avg);
        return;
    }
    const F4 per_update = f4_splat(1.0f / kWindowUpdates);
    if constexpr (kMode == Averaging::kFull) {
        F4 oldest[4];
        f4_load_transposed(h, oldest);
#pragma GCC unroll 4
        for (int e = 0; e < 4; ++e) avg[e] = f4_mul_add_fast(avg[e], phi[e] - oldest[e], per_update);
    } else {
#pragma GCC unroll 4
        for (int e = 0; e < 4; ++e) avg[e] = f4_mul_add_fast(avg[e], phi[e], per_update);
    }
    f4_store_transposed(r, avg);
    f4_store_transposed(h, phi);
}

// Entry (i, j), i > j, of Phi from v_i and s_j: its real and imaginary
// parts.
[[gnu::always_inline]] inline F4 phi_re(F4 vi_re, F4 vi_im, F4 sj_re, F4 sj_im) { return f4_mul_add_fast(vi_re * sj_re, vi_im, sj_im); }
[[gnu::always_inline]] inline F4 phi_im(F4 vi_re, F4 vi_im, F4 sj_re, F4 sj_im) { return f4_mul_sub_fast(vi_im * sj_re, vi_re, sj_im); }

// The group's Phi block by block into R (and the history): the diagonal,
// then (1, 0) and (2, 0), (2, 1) and (3, 0), (3, 1) and (3, 2) (the lane
// layout's order), each block made just before it is averaged, so that few
// vectors are held at once.
template <Averaging kMode>
[[gnu::always_inline]] inline void average_group_fast(float* r, float* h, const NoiseGroup& v) {
    F4 power[kMics];
#pragma GCC unroll 4
    for (int m = 0; m < kMics; ++m) power[m] = f4_mul_add_fast(v.re[m] * v.re[m], v.im[m], v.im[m]);
    const F4 trace = (power[0] + power[1]) + (power[2] + power[3]);
    // A zero trace has a zero matrix: Phi is zero, as in the reference. So
    // it is for a NaN trace (the comparison fails), and an infinite one
    // has a zero reciprocal.
    const F4 scale = f4_select(f4_within(trace, 0.0f, kInfinity), f4_reciprocal(trace), f4_splat(0.0f));
    {
        const F4 diagonal[4] = {power[0] * scale, power[1] * scale, power[2] * scale, power[3] * scale};
        average_block<kMode>(r, h, diagonal);
    }
    // v scaled: entry (i, j) below the diagonal is v_i conj(s_j).
    const F4 s0_re = v.re[0] * scale, s0_im = v.im[0] * scale;
    {
        const F4 block[4] = {phi_re(v.re[1], v.im[1], s0_re, s0_im), phi_im(v.re[1], v.im[1], s0_re, s0_im),
                             phi_re(v.re[2], v.im[2], s0_re, s0_im), phi_im(v.re[2], v.im[2], s0_re, s0_im)};
        average_block<kMode>(r + 16, h + 16, block);
    }
    const F4 s1_re = v.re[1] * scale, s1_im = v.im[1] * scale;
    {
        const F4 block[4] = {phi_re(v.re[2], v.im[2], s1_re, s1_im), phi_im(v.re[2], v.im[2], s1_re, s1_im),
                             phi_re(v.re[3], v.im[3], s0_re, s0_im), phi_im(v.re[3], v.im[3], s0_re, s0_im)};
        average_block<kMode>(r + 32, h + 32, block);
    }
    const F4 s2_re = v.re[2] * scale, s2_im = v.im[2] * scale;
    {
        const F4 block[4] = {phi_re(v.re[3], v.im[3], s1_re, s1_im), phi_im(v.re[3], v.im[3], s1_re, s1_im),
                             phi_re(v.re[3], v.im[3], s2_re, s2_im), phi_im(v.re[3], v.im[3], s2_re, s2_im)};
        average_block<kMode>(r + 48, h + 48, block);
    }
}

// The fast trackers' constants, made once for an update: the weights in
// the lanes of two vectors (each taken by a multiplication by one lane),
// the cap on the presence probability, the noise power floor, and the
// exponential (K + 1) 2^t's constants.
struct TrackerLanes {
    F4 weights_a;  // -K log2(e) / (K + 1), unused, new and old presence weight
    F4 weights_b;  // old and new noise weight, SNR memory decay, new SNR weight
    F4 cap, floor, one;
    ScaledExp2Lanes exp2;  // (K + 1) 2^t
};
// On the second update (n = 1) the presence takes the new probability
// alone: weights 1 and 0 give p + 0 spp = p, the old value being 0 there.
TrackerLanes tracker_lanes(int32_t n) {
    const bool second = n == 1;
    TrackerLanes c;
    c.weights_a = f4_opaque(f4_set(static_cast<float>(-kPrioriSnrSpeech * kLog2OfE / kPrioriSnrSpeechPlusOne), 0.0f,
                                   second ? 1.0f : static_cast<float>(kPresenceNew),
                                   second ? 0.0f : static_cast<float>(kPresenceOld)));
    c.weights_b = f4_opaque(f4_set(static_cast<float>(kNoiseOld), static_cast<float>(kNoiseNew),
                                   static_cast<float>(kSnrMemoryDecay), static_cast<float>(kSnrNewWeight)));
    c.exp2 = scaled_exp2_lanes(kPrioriSnrSpeechPlusOne);
    c.cap = f4_opaque(f4_splat(static_cast<float>(kPresenceCap)));
    c.floor = f4_opaque(f4_splat(kNoisePowerFloor));
    c.one = f4_opaque(f4_splat(1.0f));
    return c;
}

// Four trackers' state, one tracker in each lane: read, then written.
struct TrackerLanesState {
    F4 noise_psd, spp_smoothed, snr_memory, inverse_psd;
};

// The fast path of four trackers, whichever they are: the steps of
// track_microphone in single precision, the exponential in lanes with K + 1
// folded into it, the quotients by the noise power (gamma, which also
// gives the SNR memory G^2 gamma, and next update's ratio) through one
// reciprocal of it, and G and 1 - G through one reciprocal of 1 + xi.
// Returns 1 - G.
template <bool kFirst>
[[gnu::always_inline]] inline F4 track_lanes_fast(F4 power, const TrackerLanes& c, TrackerLanesState& t) {
    const F4 one = c.one;
    F4 sigma2 = power;
    F4 xi = f4_splat(0.0f);  // the old SNR part: none on the first update
    if constexpr (!kFirst) {
        const F4 old_sigma2 = t.noise_psd;
        // e^u = 2^l with l = -power K log2(e) / (old_sigma2 (K + 1)), at
        // most 0; 1 / (1 + (K + 1) e^u).
        const F4 l = f4_mul_by_lane<0>(power, c.weights_a) * t.inverse_psd;
        const F4 p_new = f4_reciprocal(f4_scaled_exp2_nonpositive(l, c.exp2) + one);
        const F4 spp = f4_mul_add_by_lane_fast<3>(f4_mul_by_lane<2>(p_new, c.weights_a), t.spp_smoothed, c.weights_a);
        t.spp_smoothed = spp;
        // The cap where both the smoothed and the new probability exceed
        // it: where the smoothed one does, the smaller of the new one and
        // the cap. The smoothed one is at or above 0: compared as bit
        // patterns.
        const F4 p = f4_select(f4_below_nonnegative(c.cap, spp), f4_min_fast(p_new, c.cap), p_new);
        const F4 expected = f4_mul_add_fast(old_sigma2 * p, power, one - p);
        sigma2 = f4_mul_add_by_lane_fast<1>(f4_mul_by_lane<0>(old_sigma2, c.weights_b), expected, c.weights_b);
        xi = f4_mul_by_lane<2>(t.snr_memory, c.weights_b);
    }
    sigma2 = f4_max_fast(sigma2, c.floor);
    t.noise_psd = sigma2;

    const F4 inverse_sigma2 = f4_reciprocal(sigma2);
    t.inverse_psd = inverse_sigma2;
    const F4 gamma = power * inverse_sigma2;
    // On the first update sigma2 is the power itself (or the floor above
    // it): gamma is at most 1 and adds nothing, which the reciprocal's
    // rounding must not change. gamma - 1 where gamma exceeds 1, else 0.
    if constexpr (!kFirst) xi = f4_mul_add_by_lane_fast<3>(xi, f4_max_fast(gamma, one) - one, c.weights_b);
    // 1 - G = 1 / (1 + xi), without the cancellation of 1 - G where G is
    // near 1.
    const F4 noise_part = f4_reciprocal(xi + one);
    const F4 gain = xi * noise_part;
    t.snr_memory = gain * gain * gamma;
    return noise_part;
}

// The rows of the fast trackers, walked bin by bin.
struct TrackerWalk {
    const float* x;
    float* np;
    float* sp;
    float* rp;
    float* iv;
};

// The fast trackers of the next bin, its noise's real and imaginary parts
// (one microphone in each lane) into re and im, every row moved on.
template <bool kFirst>
[[gnu::always_inline]] inline void track_next_bin_fast(TrackerWalk& w, const TrackerLanes& c, float* re, float* im) {
    F4 x_re, x_im;
    f4_load_deinterleaved(w.x, x_re, x_im);
    w.x = walk(w.x, 2 * kMics);
    TrackerLanesState t = {f4_load(w.np), f4_load(w.sp), f4_load(w.rp), f4_load(w.iv)};
    const F4 noise_part = track_lanes_fast<kFirst>(f4_mul_add_fast(x_im * x_im, x_re, x_re), c, t);
    f4_store(w.np, t.noise_psd);
    w.np = walk(w.np, kMics);
    if constexpr (!kFirst) f4_store(w.sp, t.spp_smoothed);
    w.sp = walk(w.sp, kMics);
    f4_store(w.rp, t.snr_memory);
    w.rp = walk(w.rp, kMics);
    f4_store(w.iv, t.inverse_psd);
    w.iv = walk(w.iv, kMics);
    f4_store(re, noise_part * x_re);
    f4_store(im, noise_part * x_im);
}

// Groups of four bins a call through the trackers: their noise into rows
// (each group's real parts, then its imaginary parts: bin l's microphone m
// at 4 l + m), then each group's averaging, its noise turned into lanes of
// bins by one de-interleaving load of each part.
constexpr int kTrackedGroups = 4;

}  // namespace

CMat4 cov_matrix_from_lanes(const float* lanes, int k) {
    const float* g = lanes + (k / 4) * kCovGroupFloats;
    const int l = k % 4;
    CMat4 m;
    for (int i = 0; i < kMics; ++i) {
        m.e[i * kMics + i] = {g[cov_lane_offset(cov_lane_vector(i, i), l)], 0.0f};
        for (int j = 0; j < i; ++j) {
            const int v = cov_lane_vector(i, j);
            const float re = g[cov_lane_offset(v, l)], im = g[cov_lane_offset(v + 1, l)];
            m.e[i * kMics + j] = {re, im};
            m.e[j * kMics + i] = {re, -im};
        }
    }
    return m;
}

void cov_matrix_to_lanes(const CMat4& m, float* lanes, int k) {
    float* g = lanes + (k / 4) * kCovGroupFloats;
    const int first = k % 4, last = k == kBins - 1 ? 3 : first;
    for (int l = first; l <= last; ++l) {
        for (int i = 0; i < kMics; ++i) {
            g[cov_lane_offset(cov_lane_vector(i, i), l)] = m.e[i * kMics + i].re;
            for (int j = 0; j < i; ++j) {
                const int v = cov_lane_vector(i, j);
                g[cov_lane_offset(v, l)] = m.e[i * kMics + j].re;
                g[cov_lane_offset(v + 1, l)] = m.e[i * kMics + j].im;
            }
        }
    }
}

void track_bin_plain(const TrackerRows& t, int k, int32_t n, Complex* noise) {
    for (int m = 0; m < kMics; ++m) noise[m] = track_microphone(t, t.mics[k][m], k, m, n);
}

// The four trackers of bin k side by side, one microphone in each lane, with
// the operations of track_microphone in its order. The exponential and the
// probability built from it are taken lane by lane in double precision.
void track_bin_lanes(const TrackerRows& tr, int k, int32_t n, Complex* noise) {
    F4 x_re, x_im;
    f4_load_deinterleaved(&tr.mics[k][0].re, x_re, x_im);
    const F4 power = x_im * x_im + x_re * x_re;
    float* noise_psd = tr.noise_psd[k];
    float* spp_smoothed = tr.spp_smoothed[k];
    float* snr_memory = tr.snr_memory[k];
    const F4 one = f4_splat(1.0f);

    F4 sigma2;
    F4 xi_old = f4_splat(0.0f);  // the old SNR part: none on the first update
    double xi_old_weight = 0.0;
    if (n == 0) {
        sigma2 = power;
    } else {
        const F4 old_sigma2 = f4_load(noise_psd);
        const F4 ratio = f4_scale_double(-power, kPrioriSnrSpeech) / f4_scale_double(old_sigma2, kPrioriSnrSpeechPlusOne);
        typedef double Double4 __attribute__((vector_size(32)));
        const Double4 e = {std::exp(static_cast<double>(f4_lane(ratio, 0))), std::exp(static_cast<double>(f4_lane(ratio, 1))),
                           std::exp(static_cast<double>(f4_lane(ratio, 2))), std::exp(static_cast<double>(f4_lane(ratio, 3)))};
        const Double4 one_d = {1.0, 1.0, 1.0, 1.0};
        const Double4 k_plus_one = {kPrioriSnrSpeechPlusOne, kPrioriSnrSpeechPlusOne, kPrioriSnrSpeechPlusOne,
                                    kPrioriSnrSpeechPlusOne};
        const F4 p_new = {__builtin_convertvector(one_d / (one_d + k_plus_one * e), LaneVector)};
        const F4 spp = n == 1 ? p_new : f4_mix_double(kPresenceNew, p_new, kPresenceOld, f4_load(spp_smoothed));
        f4_store(spp_smoothed, spp);
        // For a float f, (double)f > 0.9 exactly when f > (float)0.9, the
        // float just below 0.9: the cap compares in single precision.
        const float cap = static_cast<float>(kPresenceCap);
        const F4 cap4 = f4_splat(cap);
        const F4 p = f4_select(f4_greater(spp, cap4) & f4_greater(p_new, cap4), cap4, p_new);
        const F4 q = one - p;
        const F4 expected = old_sigma2 * p + power * q;
        sigma2 = f4_mix_double(kNoiseOld, old_sigma2, kNoiseNew, expected);
        xi_old = f4_load(snr_memory);
        xi_old_weight = kSnrMemoryDecay;
    }
    sigma2 = f4_at_least(sigma2, kNoisePowerFloor);
    f4_store(noise_psd, sigma2);

    // a = 0.98 rho (0 on the first update), plus 0.02 (gamma - 1) where
    // gamma exceeds 1; adding 0 elsewhere leaves a as it is.
    const F4 gamma = power / sigma2;
    const F4 xi = f4_mix_double(xi_old_weight, xi_old, kSnrNewWeight, f4_positive_part(gamma - one));
    const F4 gain = xi / (xi + one);
    f4_store(snr_memory, (gain * gain * power) / sigma2);

    const F4 noise_part = one - gain;
    store_noise({noise_part * x_re, noise_part * x_im}, noise);
}

void track_bin_fast(const TrackerRows& t, int k, int32_t n, Complex* noise) {
    TrackerWalk w = {&t.mics[k][0].re, t.noise_psd[k], t.spp_smoothed[k], t.snr_memory[k], t.inverse_psd + kMics * k};
    alignas(16) float re[kMics], im[kMics];
    if (n == 0) {
        track_next_bin_fast<true>(w, tracker_lanes(n), re, im);
    } else {
        track_next_bin_fast<false>(w, tracker_lanes(n), re, im);
    }
    store_noise({f4_load(re), f4_load(im)}, noise);
}

// C = v v^H normalised by its trace into the average r (and in the sliding
// mode through the history matrix h), one entry at a time.
void average_bin_plain(CMat4& r, CMat4* h, const Complex* v, CovStep step) {
    // C = v v^H and its trace.
    CMat4 c;
    for (int i = 0; i < kMics; ++i) {
        for (int j = 0; j < kMics; ++j) {
            c.e[i * kMics + j] = {v[i].re * v[j].re + v[i].im * v[j].im, v[i].im * v[j].re - v[i].re * v[j].im};
        }
    }
    Complex t = {0.0f, 0.0f};
    for (int i = 0; i < kMics; ++i) {
        t.re += c.e[i * kMics + i].re;
        t.im += c.e[i * kMics + i].im;
    }
    float norm = t.im * t.im + t.re * t.re;
    if (norm == 0.0f) norm = kZeroTraceNorm;

    // Phi = C / trace, then into the average.
    for (int e = 0; e < kMics * kMics; ++e) {
        const Complex phi = {(c.e[e].re * t.re + c.e[e].im * t.im) / norm, (c.e[e].im * t.re - c.e[e].re * t.im) / norm};
        Complex& re = r.e[e];
        if (step.sliding) {
            re.re += phi.re / kWindowUpdates;
            re.im += phi.im / kWindowUpdates;
            if (step.window_full) {
                re.re -= h->e[e].re / kWindowUpdates;
                re.im -= h->e[e].im / kWindowUpdates;
            }
            h->e[e] = phi;
        } else {
            re.re = static_cast<float>(kCovNew * static_cast<double>(phi.re) + kCovOld * static_cast<double>(re.re));
            re.im = static_cast<float>(kCovNew * static_cast<double>(phi.im) + kCovOld * static_cast<double>(re.im));
        }
    }
}

// The same, two complex entries (four floats: re, im, re, im) per vector.
void average_bin_lanes(CMat4& rm, CMat4* hm, const Complex* noise, CovStep step) {
    const NoiseLanes v = noise_lanes(noise);
    constexpr int kVectors = kMics * kMics / 2;
    // Column pairs (0, 1) and (2, 3) of v^H: real parts and imaginary parts.
    const F4 col_re[2] = {f4_shuffle<0, 0, 1, 1>(v.re, v.re), f4_shuffle<2, 2, 3, 3>(v.re, v.re)};
    const F4 col_im[2] = {f4_shuffle<0, 0, 1, 1>(v.im, v.im), f4_shuffle<2, 2, 3, 3>(v.im, v.im)};
    const F4 minus_re = -v.re;
    F4 c[kVectors];
    outer_row<0>(v, minus_re, col_re, col_im, c);
    outer_row<1>(v, minus_re, col_re, col_im, c + 2);
    outer_row<2>(v, minus_re, col_re, col_im, c + 4);
    outer_row<3>(v, minus_re, col_re, col_im, c + 6);
    // The trace: the diagonal entries, formed as in the rows above.
    const Complex t = {f4_sum_in_order(v.re * v.re + v.im * v.im), f4_sum_in_order(v.im * v.re + minus_re * v.im)};
    float norm = t.im * t.im + t.re * t.re;
    if (norm == 0.0f) norm = kZeroTraceNorm;

    const F4 t_re = f4_splat(t.re);
    const F4 t_im = f4_set(t.im, -t.im, t.im, -t.im);
    const F4 norm4 = f4_splat(norm);
    const F4 updates = f4_splat(kWindowUpdates);
    float* r = &rm.e[0].re;
    float* h = step.sliding ? &hm->e[0].re : nullptr;
    F4 phi[kVectors];
    for (int g = 0; g < kVectors; ++g) phi[g] = (c[g] * t_re + f4_swap_pairs(c[g]) * t_im) / norm4;
    if (!step.sliding) {
        for (int g = 0; g < kVectors; ++g) f4_store(r + 4 * g, f4_mix_double(kCovNew, phi[g], kCovOld, f4_load(r + 4 * g)));
        return;
    }
    for (int g = 0; g < kVectors; ++g) {
        F4 avg = f4_load(r + 4 * g) + phi[g] / updates;
        if (step.window_full) avg = avg - f4_load(h + 4 * g) / updates;
        f4_store(r + 4 * g, avg);
        f4_store(h + 4 * g, phi[g]);
    }
}

namespace {

// The averaging of one group whose noise lies in rows (its real parts, then
// its imaginary parts: bin l's microphone m at 4 l + m), turned into lanes
// of bins by one de-interleaving load of each part. A function of its own,
// scheduled after the registers are allocated: GCC's scheduling before it
// moves the products of all the blocks up and spills them.
template <Averaging kMode>
[[gnu::noinline, OVU_NO_PRESCHEDULE]] void average_rows(const float* group, float* r, float* h) {
    NoiseGroup v;
    f4_load_transposed(group, v.re);
    f4_load_transposed(group + 16, v.im);
    average_group_fast<kMode>(r, h, v);
}

// covariance_fast for one kind of update.
template <bool kFirst, Averaging kMode>
[[OVU_NO_PRESCHEDULE]] void covariance_update_fast(const TrackerRows& t, float* r, float* h, int32_t n) {
    const TrackerLanes c = tracker_lanes(n);
    TrackerWalk w = {&t.mics[0][0].re, t.noise_psd[0], t.spp_smoothed[0], t.snr_memory[0], t.inverse_psd};
    alignas(16) float rows[kTrackedGroups][2 * 16];  // per group: real parts, then imaginary parts
    const auto average = [&](const float* group) {
        average_rows<kMode>(group, r, h);
        r += kCovGroupFloats;
        h += kCovGroupFloats;
    };
    constexpr int kWholeGroups = kBins / 4;
    static_assert(kWholeGroups % kTrackedGroups == 0 && kBins == 4 * kWholeGroups + 1 && kCovGroups == kWholeGroups + 1);
    for (int g = 0; g < kWholeGroups; g += kTrackedGroups) {
        for (int u = 0; u < kTrackedGroups; ++u) {
#pragma GCC unroll 4
            for (int l = 0; l < 4; ++l) track_next_bin_fast<kFirst>(w, c, rows[u] + 4 * l, rows[u] + 16 + 4 * l);
        }
        for (int u = 0; u < kTrackedGroups; ++u) average(rows[u]);
    }
    // The last group: bin 256 in every lane.
    track_next_bin_fast<kFirst>(w, c, rows[0], rows[0] + 16);
    for (int l = 1; l < 4; ++l) {
        std::memcpy(rows[0] + 4 * l, rows[0], 4 * sizeof(float));
        std::memcpy(rows[0] + 16 + 4 * l, rows[0] + 16, 4 * sizeof(float));
    }
    average(rows[0]);
}

template <bool kFirst>
void covariance_update_fast(const TrackerRows& t, float* r, float* h, CovStep step) {
    if (!step.sliding) {
        covariance_update_fast<kFirst, Averaging::kExponential>(t, r, h, step.n);
    } else if (!step.window_full) {
        covariance_update_fast<kFirst, Averaging::kFilling>(t, r, h, step.n);
    } else {
        covariance_update_fast<kFirst, Averaging::kFull>(t, r, h, step.n);
    }
}

#if OVU_ARM32_ASM
// The assembly's constants (arm/covariance_neon.S), in the order it loads
// them: the weights, the exponential's floor and rounding constant, the cap
// and the noise power floor, then the exponential's coefficients in the
// order its Horner steps take them in pairs: f^5, f^4, f^2, f^3, f^0, f^1.
struct alignas(16) ArmTrackerConstants {
    F4 weights_a, weights_b;
    F4 exp2_floor, exp2_magic;
    F4 cap, floor;
    F4 poly_pairs[6];
};
ArmTrackerConstants arm_tracker_constants(const TrackerLanes& c) {
    ArmTrackerConstants a = {c.weights_a, c.weights_b, c.exp2.floor, c.exp2.magic, c.cap, c.floor, {}};
    constexpr int kPairOrder[6] = {0, 1, 3, 2, 5, 4};
    for (int i = 0; i < 6; ++i) a.poly_pairs[i] = c.exp2.poly[kPairOrder[i]];
    return a;
}
static_assert(offsetof(TrackerWalk, x) == 0 && offsetof(TrackerWalk, np) == sizeof(float*) &&
                  offsetof(TrackerWalk, sp) == 2 * sizeof(float*) && offsetof(TrackerWalk, rp) == 3 * sizeof(float*) &&
                  offsetof(TrackerWalk, iv) == 4 * sizeof(float*),
              "the assembly loads the walk's pointers in this order");

extern "C" {
void ovu_arm_track_groups(TrackerWalk* walk, const ArmTrackerConstants* constants, float* rows);
void ovu_arm_track_last_bin(TrackerWalk* walk, const ArmTrackerConstants* constants, float* rows);
void ovu_arm_average_exponential(const float* rows, float* r, float* h, float* work, uint32_t weight);
void ovu_arm_average_filling(const float* rows, float* r, float* h, float* work, uint32_t weight);
void ovu_arm_average_full(const float* rows, float* r, float* h, float* work, uint32_t weight);
}
#endif

}  // namespace

#if OVU_ARM32_ASM
void covariance_asm(const TrackerRows& t, float* r, float* h, CovStep step) {
    const ArmTrackerConstants constants = arm_tracker_constants(tracker_lanes(step.n));
    const auto average = !step.sliding      ? ovu_arm_average_exponential
                         : step.window_full ? ovu_arm_average_full
                                            : ovu_arm_average_filling;
    const uint32_t weight = std::bit_cast<uint32_t>(step.sliding ? 1.0f / kWindowUpdates : static_cast<float>(kCovNew));
    TrackerWalk w = {&t.mics[0][0].re, t.noise_psd[0], t.spp_smoothed[0], t.snr_memory[0], t.inverse_psd};
    alignas(16) float rows[kTrackedGroups * 2 * 16];  // each group's noise: real parts, then imaginary parts
    alignas(16) float work[2 * 4];                    // v_3: real parts, then imaginary parts
    constexpr int kWholeGroups = kBins / 4;
    for (int g = 0; g < kWholeGroups; g += kTrackedGroups) {
        ovu_arm_track_groups(&w, &constants, rows);
        for (int u = 0; u < kTrackedGroups; ++u) {
            average(rows + u * 2 * 16, r, h, work, weight);
            r += kCovGroupFloats;
            h += kCovGroupFloats;
        }
    }
    ovu_arm_track_last_bin(&w, &constants, rows);
    average(rows, r, h, work, weight);
}
#endif

void covariance_fast(const TrackerRows& t, float* r, float* h, CovStep step) {
    if (step.n == 0) {
        covariance_update_fast<true>(t, r, h, step);
    } else {
        covariance_update_fast<false>(t, r, h, step);
    }
}

}  // namespace ovu::kernels
