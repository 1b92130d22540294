#include "spatial/covariance.h"

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <bit>

#include "kernels/lane_math.h"
#include "kernels/lanes.h"

namespace ovu {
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

// Noise power floor. A microphone whose power is exactly zero would set the
// noise power to zero and every later ratio against it would divide by
// zero; far below any real spectrum's power, so it changes nothing else.
constexpr float kNoisePowerFloor = 1e-10f;

// Tracks microphone m of bin k and returns its noise component.
Complex track_microphone(CovState& cov, Complex x, int k, int m, int32_t n) {
    const float power = x.im * x.im + x.re * x.re;
    float& noise_psd = cov.noise_psd[k][m];
    float& spp = cov.spp_smoothed[k][m];
    float& snr_memory = cov.snr_memory[k][m];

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
            spp = static_cast<float>(kPresenceNew * static_cast<double>(p) +
                                     kPresenceOld * static_cast<double>(spp));
        }
        if (static_cast<double>(spp) > kPresenceCap && static_cast<double>(p) > kPresenceCap) {
            p = static_cast<float>(kPresenceCap);
        }
        const float q = 1.0f - p;
        const float expected = old_sigma2 * p + power * q;
        sigma2 = static_cast<float>(kNoiseOld * static_cast<double>(old_sigma2) +
                                    kNoiseNew * static_cast<double>(expected));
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

// The noise components of the four microphones of a bin: one complex value
// each, or the real and the imaginary parts in the lanes of two vectors.
struct NoisePlain {
    Complex v[kMics];
};
struct NoiseLanes {
    F4 re;
    F4 im;
};

struct AverageStep {
    bool sliding;      // sliding window (else exponential)
    bool window_full;  // sliding: the slot holds the matrix to take out
    int slot;          // sliding: the history slot of this update
};

AverageStep average_step(const CovState& cov, CovAveraging averaging) {
    return {averaging == CovAveraging::kSliding, cov.history_full == 1, cov.history_slot};
}

// C = v v^H normalised by its trace into the average r (and in the sliding
// mode through the history matrix h), one entry at a time: the reference
// for the four-lane versions below.
void average_matrix_plain(CMat4& r, CMat4* h, const NoisePlain& noise, AverageStep step) {
    const Complex* v = noise.v;
    // C = v v^H and its trace.
    CMat4 c;
    for (int i = 0; i < kMics; ++i) {
        for (int j = 0; j < kMics; ++j) {
            c.e[i * kMics + j] = {v[i].re * v[j].re + v[i].im * v[j].im,
                                  v[i].im * v[j].re - v[i].re * v[j].im};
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
        const Complex phi = {(c.e[e].re * t.re + c.e[e].im * t.im) / norm,
                             (c.e[e].im * t.re - c.e[e].re * t.im) / norm};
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
            re.re = static_cast<float>(kCovNew * static_cast<double>(phi.re) +
                                       kCovOld * static_cast<double>(re.re));
            re.im = static_cast<float>(kCovNew * static_cast<double>(phi.im) +
                                       kCovOld * static_cast<double>(re.im));
        }
    }
}

// The first float of the lane layout in the bytes of a per-bin array.
float* cov_lanes(CMat4* m) { return &m[0].e[0].re; }
const float* cov_lanes(const CMat4* m) { return &m[0].e[0].re; }

// Bin k's matrix from the lane layout (the entries above the diagonal the
// conjugates of those below, the diagonal real), and back: the diagonal's
// real parts and the entries below it, into every lane that holds bin k.
CMat4 matrix_from_lanes(const float* lanes, int k) {
    const float* g = lanes + (k / 4) * kCovGroupFloats;
    const int l = k % 4;
    CMat4 m;
    for (int i = 0; i < kMics; ++i) {
        m.e[i * kMics + i] = {g[bf_cov_lane_offset(bf_cov_lane_vector(i, i), l)], 0.0f};
        for (int j = 0; j < i; ++j) {
            const int v = bf_cov_lane_vector(i, j);
            const float re = g[bf_cov_lane_offset(v, l)], im = g[bf_cov_lane_offset(v + 1, l)];
            m.e[i * kMics + j] = {re, im};
            m.e[j * kMics + i] = {re, -im};
        }
    }
    return m;
}
void matrix_to_lanes(const CMat4& m, float* lanes, int k) {
    float* g = lanes + (k / 4) * kCovGroupFloats;
    const int first = k % 4, last = k == kBins - 1 ? 3 : first;
    for (int l = first; l <= last; ++l) {
        for (int i = 0; i < kMics; ++i) {
            g[bf_cov_lane_offset(bf_cov_lane_vector(i, i), l)] = m.e[i * kMics + i].re;
            for (int j = 0; j < i; ++j) {
                const int v = bf_cov_lane_vector(i, j);
                g[bf_cov_lane_offset(v, l)] = m.e[i * kMics + j].re;
                g[bf_cov_lane_offset(v + 1, l)] = m.e[i * kMics + j].im;
            }
        }
    }
}

// The reference averaging of bin k. With fast paths R and the history are
// in lanes: bin k's matrices are taken out, averaged and put back (the
// average of Hermitian matrices is Hermitian, entry by entry, so what the
// lanes leave out the reference gives as the conjugates they imply).
void average_bin_plain(CovState& cov, int k, const NoisePlain& noise, AverageStep step) {
    if constexpr (kFastPaths) {
        float* r_lanes = cov_lanes(cov.noise_cov);
        float* h_lanes = cov_lanes(cov.cov_history[step.slot]);
        CMat4 r = matrix_from_lanes(r_lanes, k);
        CMat4 h = matrix_from_lanes(h_lanes, k);
        average_matrix_plain(r, step.sliding ? &h : nullptr, noise, step);
        matrix_to_lanes(r, r_lanes, k);
        if (step.sliding) matrix_to_lanes(h, h_lanes, k);
    } else {
        average_matrix_plain(cov.noise_cov[k], step.sliding ? &cov.cov_history[step.slot][k] : nullptr, noise, step);
    }
}

// The same, two complex entries (four floats: re, im, re, im) per vector.
// Each lane takes the operations of the entry-by-entry version in the same
// order; a difference a - b is formed as a + (-b), which IEEE arithmetic
// defines to be the same value.
// Row i of C = v v^H, entries (i, 0), (i, 1) in c[0] and (i, 2), (i, 3) in c[1].
template <int I>
void outer_row(const NoiseLanes& v, F4 minus_re, const F4* col_re, const F4* col_im, F4* c) {
    const F4 a = f4_shuffle<I, 4 + I, I, 4 + I>(v.re, v.im);        // re, im, re, im of v_i
    const F4 b = f4_shuffle<I, 4 + I, I, 4 + I>(v.im, minus_re);    // im, -re, im, -re of v_i
    c[0] = a * col_re[0] + b * col_im[0];
    c[1] = a * col_re[1] + b * col_im[1];
}

[[maybe_unused]] void average_bin_lanes(CovState& cov, int k, const NoiseLanes& v, AverageStep step) {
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
    float* r = &cov.noise_cov[k].e[0].re;
    float* h = step.sliding ? &cov.cov_history[step.slot][k].e[0].re : nullptr;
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

// One block of Phi into R at r (and into the history at h).
[[gnu::always_inline]] inline void average_block(float* r, float* h, const F4 (&phi)[4], AverageStep step) {
    F4 avg[4];
    f4_load_transposed(r, avg);
    if (!step.sliding) {
        // R + 0.1 (Phi - R): its rounding follows the change, where
        // 0.9 R + 0.1 Phi in single precision would round the whole of R
        // twice and move the average further from the reference's.
        const F4 take = f4_splat(static_cast<float>(kCovNew));
#pragma GCC unroll 4
        for (int e = 0; e < 4; ++e) avg[e] = f4_mul_add(avg[e], phi[e] - avg[e], take);
        f4_store_transposed(r, avg);
        return;
    }
    const F4 per_update = f4_splat(1.0f / kWindowUpdates);
    if (step.window_full) {
        F4 oldest[4];
        f4_load_transposed(h, oldest);
#pragma GCC unroll 4
        for (int e = 0; e < 4; ++e) avg[e] = f4_mul_add(avg[e], phi[e] - oldest[e], per_update);
    } else {
#pragma GCC unroll 4
        for (int e = 0; e < 4; ++e) avg[e] = f4_mul_add(avg[e], phi[e], per_update);
    }
    f4_store_transposed(r, avg);
    f4_store_transposed(h, phi);
}

[[gnu::always_inline]] inline void average_group_fast(float* r, float* h, const NoiseGroup& v, AverageStep step) {
    F4 power[kMics];
#pragma GCC unroll 4
    for (int m = 0; m < kMics; ++m) power[m] = f4_mul_add(v.re[m] * v.re[m], v.im[m], v.im[m]);
    const F4 trace = (power[0] + power[1]) + (power[2] + power[3]);
    // A zero trace has a zero matrix: Phi is zero, as in the reference. So
    // it is for a NaN trace (the comparison fails), and an infinite one
    // has a zero reciprocal.
    const F4 scale = f4_select(f4_greater(trace, f4_splat(0.0f)), f4_reciprocal(trace), f4_splat(0.0f));
    // v scaled once: entry (i, j) below the diagonal is v_i conj(s_j); the
    // diagonal is |v_i|^2 scaled.
    F4 s_re[kMics - 1], s_im[kMics - 1];
#pragma GCC unroll 4
    for (int m = 0; m < kMics - 1; ++m) {
        s_re[m] = v.re[m] * scale;
        s_im[m] = v.im[m] * scale;
    }
    F4 phi[kCovGroupVectors];
#pragma GCC unroll 4
    for (int i = 0; i < kMics; ++i) {
        phi[bf_cov_lane_vector(i, i)] = power[i] * scale;
#pragma GCC unroll 4
        for (int j = 0; j < i; ++j) {
            const int e = bf_cov_lane_vector(i, j);
            phi[e] = f4_mul_add(v.re[i] * s_re[j], v.im[i], s_im[j]);
            phi[e + 1] = f4_mul_sub(v.im[i] * s_re[j], v.re[i], s_im[j]);
        }
    }
    // Block by block: four vectors of R (and of the history) per load.
#pragma GCC unroll 4
    for (int b = 0; b < 4; ++b) {
        const F4 newest[4] = {phi[4 * b], phi[4 * b + 1], phi[4 * b + 2], phi[4 * b + 3]};
        average_block(r + 16 * b, h + 16 * b, newest, step);
    }
}

// The fast trackers' constants, made once for a whole update: the weights
// in the lanes of two vectors (each taken by a multiplication by one lane),
// the exponential's floor and rounding constant, the cap on the presence
// probability and the noise power floor, which the NEON core holds in
// registers for a whole group, in the order it loads them; then the
// exponential's coefficients in the order the NEON core's Horner steps
// take them in pairs (see OVU_TRACK_BIN); then the exponential's constants
// as the portable code takes them.
struct TrackerLanes {
    F4 weights_a;  // -K log2(e) / (K + 1), unused, new and old presence weight
    F4 weights_b;  // old and new noise weight, SNR memory decay, new SNR weight
    F4 exp2_floor, exp2_magic;
    F4 cap, floor;
    F4 poly_pairs[6];      // the coefficients of f^5, f^4, f^2, f^3, f^0, f^1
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
    c.exp2_floor = c.exp2.floor;
    c.exp2_magic = c.exp2.magic;
    c.cap = f4_opaque(f4_splat(static_cast<float>(kPresenceCap)));
    c.floor = f4_opaque(f4_splat(kNoisePowerFloor));
    constexpr int kPairOrder[6] = {0, 1, 3, 2, 5, 4};
    for (int i = 0; i < 6; ++i) c.poly_pairs[i] = c.exp2.poly[kPairOrder[i]];
    return c;
}

// With fast paths each tracker also keeps 1/sigma2 from the update before,
// in the bytes of noise_cov after its lane layout: the ratio of the power
// to the old noise power then takes a multiplication instead of a
// reciprocal of its own.
float* tracker_inverse(CovState& cov, int k) { return cov_lanes(cov.noise_cov) + kCovLaneFloats + kMics * k; }
static_assert((kCovLaneFloats + kBins * kMics) * sizeof(float) <= sizeof(CovState::noise_cov));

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
[[gnu::always_inline]] inline F4 track_lanes_fast(F4 power, int32_t n, const TrackerLanes& c, TrackerLanesState& t) {
    const F4 one = f4_splat(1.0f);

    F4 sigma2 = power;
    F4 xi = f4_splat(0.0f);  // the old SNR part: none on the first update
    if (n != 0) {
        const F4 old_sigma2 = t.noise_psd;
        // e^u = 2^l with l = -power K log2(e) / (old_sigma2 (K + 1)), at
        // most 0; 1 / (1 + (K + 1) e^u).
        const F4 l = f4_mul_by_lane<0>(power, c.weights_a) * t.inverse_psd;
        const F4 p_new = f4_reciprocal(f4_scaled_exp2_nonpositive(l, c.exp2) + one);
        const F4 spp = f4_mul_add_by_lane<3>(f4_mul_by_lane<2>(p_new, c.weights_a), t.spp_smoothed, c.weights_a);
        t.spp_smoothed = spp;
        // The cap where both the smoothed and the new probability exceed
        // it: where the smoothed one does, the smaller of the new one and
        // the cap. The smoothed one is at or above 0: compared as bit
        // patterns.
        const F4 p = f4_select(f4_below_nonnegative(c.cap, spp), f4_min_fast(p_new, c.cap), p_new);
        const F4 expected = f4_mul_add(old_sigma2 * p, power, one - p);
        sigma2 = f4_mul_add_by_lane<1>(f4_mul_by_lane<0>(old_sigma2, c.weights_b), expected, c.weights_b);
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
    if (n != 0) xi = f4_mul_add_by_lane<3>(xi, f4_max_fast(gamma, one) - one, c.weights_b);
    // 1 - G = 1 / (1 + xi), without the cancellation of 1 - G where G is
    // near 1.
    const F4 noise_part = f4_reciprocal(xi + one);
    const F4 gain = xi * noise_part;
    t.snr_memory = gain * gain * gamma;
    return noise_part;
}

// The four trackers of bin k, one microphone in each lane.
[[gnu::always_inline]] inline void track_bin_lanes_fast(CovState& cov, F4 x_re, F4 x_im, F4 power, int k, int32_t n,
                                                         const TrackerLanes& c, NoiseLanes& v) {
    float* inverse = tracker_inverse(cov, k);
    TrackerLanesState t = {f4_load(cov.noise_psd[k]), f4_load(cov.spp_smoothed[k]), f4_load(cov.snr_memory[k]),
                           f4_load(inverse)};
    const F4 noise_part = track_lanes_fast(power, n, c, t);
    f4_store(cov.noise_psd[k], t.noise_psd);
    if (n != 0) f4_store(cov.spp_smoothed[k], t.spp_smoothed);
    f4_store(cov.snr_memory[k], t.snr_memory);
    f4_store(inverse, t.inverse_psd);
    v.re = noise_part * x_re;
    v.im = noise_part * x_im;
}

// Bin k's four microphones in lanes: real parts, imaginary parts, powers.
struct MicLanes {
    F4 re, im, power;
};
[[gnu::always_inline]] inline MicLanes mic_lanes(const Complex (&mics)[kMics]) {
    const float* x = &mics[0].re;
    const F4 x01 = f4_load(x), x23 = f4_load(x + 4);
    const F4 x_re = f4_shuffle<0, 2, 4, 6>(x01, x23);
    const F4 x_im = f4_shuffle<1, 3, 5, 7>(x01, x23);
    return {x_re, x_im, x_im * x_im + x_re * x_re};
}

#if defined(OVU_LANES_NEON) && defined(__arm__) && !defined(__aarch64__)
#define OVU_TRACK_NEON_CORE 1

// The offsets the NEON core reads the constants at.
static_assert(offsetof(TrackerLanes, weights_a) == 0 && offsetof(TrackerLanes, weights_b) == 16 &&
              offsetof(TrackerLanes, exp2_floor) == 32 && offsetof(TrackerLanes, exp2_magic) == 48 &&
              offsetof(TrackerLanes, cap) == 64 && offsetof(TrackerLanes, floor) == 80 &&
              offsetof(TrackerLanes, poly_pairs) == 96);

// track_lanes_fast for one bin (n >= 1) in NEON code of its own: the same
// operations in the same order (a multiply-accumulate is the product
// rounded, then the sum, as the two operations). For all the bins of a
// group the weights stay in q6, q7, 1.0 in q13, the exponential's floor
// and rounding constant in q4, q5, the cap and the noise power floor in
// q14, q15; the bin's microphones, power and old noise power in q0-q3, and
// its other values in q8-q12. The coefficients come in pairs, each into
// the two registers the Horner steps before it left free, and the last
// load takes the walk through them back to its start for the next bin.
// The pointers move on by one bin: the microphones, the four state arrays
// and the noise's real and imaginary parts.
#define OVU_TRACK_BIN                                                   \
    "vld2.32     {d0-d3}, [%[x]]!\n\t"     /* q0 x_re, q1 x_im */       \
    "vld1.32     {d6-d7}, [%[np]]\n\t"     /* q3 old sigma2 */          \
    "vld1.32     {d16-d17}, [%[iv]]\n\t"   /* q8 1 / old sigma2 */      \
    "vmul.f32    q2, q1, q1\n\t"                                        \
    "vmla.f32    q2, q0, q0\n\t"           /* q2 power */               \
    "vmul.f32    q9, q2, d12[0]\n\t"                                    \
    "vmul.f32    q9, q9, q8\n\t"           /* q9 l */                   \
    /* (K + 1) 2^l */                                                   \
    "vmax.f32    q9, q9, q4\n\t"                                        \
    "vadd.f32    q12, q9, q5\n\t"                                       \
    "vsub.f32    q8, q12, q5\n\t"                                       \
    "vsub.f32    q8, q9, q8\n\t"           /* q8 f */                   \
    "vshl.i32    q12, q12, #23\n\t"        /* q12 n in the exponent */  \
    "vld1.32     {d20-d23}, [%[at]]!\n\t"                               \
    "vmla.f32    q11, q10, q8\n\t"                                      \
    "vld1.32     {d18-d21}, [%[at]]!\n\t"                               \
    "vmla.f32    q10, q11, q8\n\t"                                      \
    "vmla.f32    q9, q10, q8\n\t"                                       \
    "vld1.32     {d20-d23}, [%[at]], %[back]\n\t"                       \
    "vmla.f32    q11, q9, q8\n\t"                                       \
    "vmla.f32    q10, q11, q8\n\t"                                      \
    "vadd.i32    q10, q10, q12\n\t"                                     \
    "vadd.f32    q8, q10, q13\n\t"                                      \
    /* The new presence probability and the smoothed one. */           \
    OVU_NEON_RECIPROCAL("q9", "q8", "q10") /* q9 p_new */               \
    "vld1.32     {d20-d21}, [%[sp]]\n\t"                                \
    "vmul.f32    q11, q9, d13[0]\n\t"                                   \
    "vmla.f32    q11, q10, d13[1]\n\t"     /* q11 spp */                \
    "vst1.32     {d22-d23}, [%[sp]]!\n\t"                               \
    "vcgt.s32    q12, q11, q14\n\t"                                     \
    "vmin.f32    q10, q9, q14\n\t"                                      \
    "vbsl        q12, q10, q9\n\t"         /* q12 p */                  \
    /* The noise power. */                                             \
    "vsub.f32    q9, q13, q12\n\t"                                      \
    "vmul.f32    q11, q3, q12\n\t"                                      \
    "vmla.f32    q11, q2, q9\n\t"          /* q11 expected */           \
    "vmul.f32    q12, q3, d14[0]\n\t"                                   \
    "vmla.f32    q12, q11, d14[1]\n\t"                                  \
    "vmax.f32    q12, q12, q15\n\t"        /* q12 sigma2 */             \
    "vst1.32     {d24-d25}, [%[np]]!\n\t"                               \
    "vld1.32     {d22-d23}, [%[rp]]\n\t"                                \
    "vmul.f32    q11, q11, d15[0]\n\t"     /* q11 the old SNR part */   \
    OVU_NEON_RECIPROCAL("q9", "q12", "q10") /* q9 1 / sigma2 */         \
    "vst1.32     {d18-d19}, [%[iv]]!\n\t"                               \
    /* The SNR, the gain and 1 - G. */                                 \
    "vmul.f32    q3, q2, q9\n\t"           /* q3 gamma */               \
    "vmax.f32    q10, q3, q13\n\t"                                      \
    "vsub.f32    q10, q10, q13\n\t"                                     \
    "vmla.f32    q11, q10, d15[1]\n\t"     /* q11 xi */                 \
    "vadd.f32    q10, q11, q13\n\t"                                     \
    OVU_NEON_RECIPROCAL("q12", "q10", "q9") /* q12 1 - G */             \
    "vmul.f32    q9, q11, q12\n\t"                                      \
    "vmul.f32    q9, q9, q9\n\t"                                        \
    "vmul.f32    q9, q9, q3\n\t"                                        \
    "vst1.32     {d18-d19}, [%[rp]]!\n\t"                               \
    "vmul.f32    q0, q12, q0\n\t"                                       \
    "vmul.f32    q1, q12, q1\n\t"                                       \
    "vst1.32     {d0-d1}, [%[re]]!\n\t"                                 \
    "vst1.32     {d2-d3}, [%[im]]!\n\t"

// Where the NEON trackers read and write: the microphones and the four
// state arrays of the next group's first bin.
struct TrackerPointers {
    const float* x;
    float* np;
    float* sp;
    float* rp;
    float* iv;
};

// The trackers of the sixteen bins of the next four groups (n >= 1)
// through the NEON core, with its constants loaded once for them all, the
// pointers moved on to the group after; each group's noise goes to 32
// floats of rows, its real parts first, then its imaginary parts 64 bytes
// on.
#define OVU_TRACK_NEXT_ROWS                                             \
    "add         %[re], %[re], #64\n\t"   /* the next group's rows */   \
    "add         %[im], %[im], #64\n\t"
// The constants every call of the core loads first, and the operands of
// such a call.
#define OVU_TRACK_CONSTANTS                                                                                \
    "vld1.32     {d12-d15}, [%[at]]!\n\t" /* q6 weights_a, q7 weights_b */                                  \
    "vld1.32     {d8-d11}, [%[at]]!\n\t"  /* q4 the exponential's floor, q5 its rounding constant */         \
    "vld1.32     {d28-d31}, [%[at]]!\n\t" /* q14 cap, q15 noise power floor */                              \
    "vmov.f32    q13, #1.0\n\t"
#define OVU_TRACK_OPERANDS                                                                                   \
    : [at] "+r"(at), [x] "+r"(p.x), [np] "+r"(p.np), [sp] "+r"(p.sp), [rp] "+r"(p.rp), [iv] "+r"(p.iv),     \
      [re] "+r"(re), [im] "+r"(im)                                                                           \
    : [back] "r"(kBack)                                                                                      \
    : "d0", "d1", "d2", "d3", "d4", "d5", "d6", "d7", "d8", "d9", "d10", "d11", "d12", "d13", "d14", "d15",   \
      "d16", "d17", "d18", "d19", "d20", "d21", "d22", "d23", "d24", "d25", "d26", "d27", "d28", "d29",        \
      "d30", "d31", "memory"
constexpr int kTrackedGroups = 4;
[[gnu::always_inline]] inline void track_groups_neon(TrackerPointers& p, const TrackerLanes& c, float* rows) {
    const F4* at = &c.weights_a;
    constexpr int32_t kBack = -4 * static_cast<int32_t>(sizeof(F4));
    float* re = rows;
    float* im = rows + 16;
    __asm__ volatile(
        OVU_TRACK_CONSTANTS
        OVU_TRACK_BIN OVU_TRACK_BIN OVU_TRACK_BIN OVU_TRACK_BIN OVU_TRACK_NEXT_ROWS
        OVU_TRACK_BIN OVU_TRACK_BIN OVU_TRACK_BIN OVU_TRACK_BIN OVU_TRACK_NEXT_ROWS
        OVU_TRACK_BIN OVU_TRACK_BIN OVU_TRACK_BIN OVU_TRACK_BIN OVU_TRACK_NEXT_ROWS
        OVU_TRACK_BIN OVU_TRACK_BIN OVU_TRACK_BIN OVU_TRACK_BIN
        OVU_TRACK_OPERANDS);
}

// The trackers of the last bin alone (n >= 1) through the NEON core, its
// noise stored for every bin of a group's rows: the last group is that bin
// in every lane.
[[gnu::always_inline]] inline void track_last_bin_neon(TrackerPointers& p, const TrackerLanes& c, float* rows) {
    const F4* at = &c.weights_a;
    constexpr int32_t kBack = -4 * static_cast<int32_t>(sizeof(F4));
    float* re = rows;
    float* im = rows + 16;
    __asm__ volatile(
        OVU_TRACK_CONSTANTS
        OVU_TRACK_BIN
        "vst1.32     {d0-d1}, [%[re]]!\n\t"
        "vst1.32     {d2-d3}, [%[im]]!\n\t"
        "vst1.32     {d0-d1}, [%[re]]!\n\t"
        "vst1.32     {d2-d3}, [%[im]]!\n\t"
        "vst1.32     {d0-d1}, [%[re]]\n\t"
        "vst1.32     {d2-d3}, [%[im]]\n\t"
        OVU_TRACK_OPERANDS);
}
#endif

// The portable fast trackers of bin k.
[[gnu::always_inline]] inline void track_bin_fast(CovState& cov, const Complex (&mics)[kMics], int k, int32_t n,
                                                  const TrackerLanes& c, NoiseLanes& v) {
    F4 x_re, x_im;
    f4_load_deinterleaved(&mics[0].re, x_re, x_im);
    track_bin_lanes_fast(cov, x_re, x_im, f4_mul_add(x_im * x_im, x_re, x_re), k, n, c, v);
}

// The four trackers of bin k side by side, one microphone in each lane, with
// the operations of track_microphone in its order. The exponential and the
// probability built from it are taken lane by lane in double precision.
void track_bin_lanes(CovState& cov, const Complex (&mics)[kMics], int k, int32_t n, NoiseLanes& v) {
    if constexpr (kFastPaths) {
        track_bin_fast(cov, mics, k, n, tracker_lanes(n), v);
        return;
    }
    const MicLanes x = mic_lanes(mics);
    const F4 x_re = x.re, x_im = x.im, power = x.power;
    float* noise_psd = cov.noise_psd[k];
    float* spp_smoothed = cov.spp_smoothed[k];
    float* snr_memory = cov.snr_memory[k];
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
    v.re = noise_part * x_re;
    v.im = noise_part * x_im;
}

void track_bin_plain(CovState& cov, const Complex (&mics)[kMics], int k, int32_t n, NoisePlain& noise) {
    for (int m = 0; m < kMics; ++m) noise.v[m] = track_microphone(cov, mics[m], k, m, n);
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

template <typename Noise>
void update_noise_covariance(CovState& cov, CovAveraging averaging, std::span<const Complex[kMics], kBins> mics,
                             void (*track_bin)(CovState&, const Complex (&)[kMics], int, int32_t, Noise&),
                             void (*average_bin)(CovState&, int, const Noise&, AverageStep)) {
    if (cov.history_full == 0) ++cov.history_count;
    const int32_t n = cov.adapt_count;
    const AverageStep step = average_step(cov, averaging);
    // Bins in pairs: the trackers of one bin do not depend on the
    // averaging of another, so the processor can overlap their long chains
    // of divisions and exponentials.
    int k = 0;
    for (; k + 2 <= kBins; k += 2) {
        Noise v[2];
        track_bin(cov, mics[k], k, n, v[0]);
        track_bin(cov, mics[k + 1], k + 1, n, v[1]);
        average_bin(cov, k, v[0], step);
        average_bin(cov, k + 1, v[1], step);
    }
    for (; k < kBins; ++k) {
        Noise v;
        track_bin(cov, mics[k], k, n, v);
        average_bin(cov, k, v, step);
    }
    advance_window(cov);
}

// The reference averaging of noise the four-lane trackers found.
void average_lanes_plain(CovState& cov, int k, const NoiseLanes& v, AverageStep step) {
    NoisePlain noise;
    for (int m = 0; m < kMics; ++m) noise.v[m] = {f4_lane(v.re, m), f4_lane(v.im, m)};
    average_bin_plain(cov, k, noise, step);
}

#if defined(OVU_TRACK_NEON_CORE)
// average_group_neon below: average_group_fast in NEON code of its own, the
// same operations in the same order. The noise comes in rows: re[4 l + m]
// and im[4 l + m] the parts of microphone m of the group's bin l (re and
// im 64 bytes apart). Phi's block is formed in q8-q11, R's and the
// history's blocks pass through q12-q15 and q8-q11, the weight is in q3.
// Between the blocks the registers hold what the entries still need, each
// s_j formed in the place of v_j once v_j's last entry is made: s_0 in q0,
// q4 for the whole group, v_1 then s_1 in q1, q5, v_2 then s_2 in q2, q6,
// the scale in q7. Only v_3 does not fit beside them: it goes to work (its
// real parts, then its imaginary parts) and is loaded back for block 2 and
// again for block 3.
#define OVU_AVG_HEAD                                                    \
    "vld4.32     {d0,d2,d4,d6}, [%[rows]]!\n\t"                         \
    "vld4.32     {d1,d3,d5,d7}, [%[rows]]!\n\t"                         \
    "vld4.32     {d8,d10,d12,d14}, [%[rows]]!\n\t"                      \
    "vld4.32     {d9,d11,d13,d15}, [%[rows]]\n\t"                       \
    "vmul.f32    q8, q0, q0\n\t"                                        \
    "vmla.f32    q8, q4, q4\n\t"                                        \
    "vmul.f32    q9, q1, q1\n\t"                                        \
    "vmla.f32    q9, q5, q5\n\t"                                        \
    "vmul.f32    q10, q2, q2\n\t"                                       \
    "vmla.f32    q10, q6, q6\n\t"                                       \
    "vmul.f32    q11, q3, q3\n\t"                                       \
    "vmla.f32    q11, q7, q7\n\t"      /* q8-q11 the powers */          \
    "vst1.32     {d6-d7}, [%[work]]\n\t"                                \
    "vst1.32     {d14-d15}, [%[work_im]]\n\t"  /* v_3 */               \
    "vadd.f32    q12, q8, q9\n\t"                                       \
    "vadd.f32    q13, q10, q11\n\t"                                     \
    "vadd.f32    q12, q12, q13\n\t"    /* the trace */                  \
    "vcgt.f32    q13, q12, #0\n\t"     /* 0 < trace */                  \
    OVU_NEON_RECIPROCAL("q14", "q12", "q15")                            \
    "vand        q7, q13, q14\n\t"     /* the scale */                  \
    "vmul.f32    q0, q0, q7\n\t"                                        \
    "vmul.f32    q4, q4, q7\n\t"       /* s_0 */                        \
    /* block 0: the diagonal */                                         \
    "vmul.f32    q8, q8, q7\n\t"                                        \
    "vmul.f32    q9, q9, q7\n\t"                                        \
    "vmul.f32    q10, q10, q7\n\t"                                      \
    "vmul.f32    q11, q11, q7\n\t"                                      \
    "vdup.32     q3, %[weight]\n\t"

// Entry (i, j) below the diagonal into two vectors of Phi from v_i's parts
// in vre, vim and s_j's in sre, sim.
#define OVU_AVG_ENTRY(re, im, vre, vim, sre, sim)                       \
    "vmul.f32    " re ", " vre ", " sre "\n\t"                          \
    "vmla.f32    " re ", " vim ", " sim "\n\t"                          \
    "vmul.f32    " im ", " vim ", " sre "\n\t"                          \
    "vmls.f32    " im ", " vre ", " sim "\n\t"
// s_j in v_j's place.
#define OVU_AVG_SCALE(re, im)                                           \
    "vmul.f32    " re ", " re ", q7\n\t"                                \
    "vmul.f32    " im ", " im ", q7\n\t"
#define OVU_AVG_V3 "vld1.32     {d24-d27}, [%[work]]\n\t"  /* q12, q13 v_3 */
#define OVU_AVG_BLOCKS(TAIL)                                            \
    TAIL                                                                \
    OVU_AVG_ENTRY("q8", "q9", "q1", "q5", "q0", "q4")                   \
    OVU_AVG_SCALE("q1", "q5")                                           \
    OVU_AVG_ENTRY("q10", "q11", "q2", "q6", "q0", "q4")                 \
    TAIL                                                                \
    OVU_AVG_ENTRY("q8", "q9", "q2", "q6", "q1", "q5")                   \
    OVU_AVG_SCALE("q2", "q6")                                           \
    OVU_AVG_V3 OVU_AVG_ENTRY("q10", "q11", "q12", "q13", "q0", "q4")    \
    TAIL                                                                \
    OVU_AVG_V3 OVU_AVG_ENTRY("q8", "q9", "q12", "q13", "q1", "q5")      \
    OVU_AVG_ENTRY("q10", "q11", "q12", "q13", "q2", "q6")               \
    TAIL
// R's and the history's blocks loaded with their pointers taken back to
// the block's start, then stored with the pointers moved on; R through
// q12-q15 where Phi stays in q8-q11 for the history.
#define OVU_AVG_LOAD_R                                                  \
    "vld4.32     {d24,d26,d28,d30}, [%[r]]!\n\t"                        \
    "vld4.32     {d25,d27,d29,d31}, [%[r]], %[back]\n\t"
#define OVU_AVG_STORE_R                                                 \
    "vst4.32     {d24,d26,d28,d30}, [%[r]]!\n\t"                        \
    "vst4.32     {d25,d27,d29,d31}, [%[r]]!\n\t"
// R + 0.1 (Phi - R).
#define OVU_AVG_TAIL_EXPONENTIAL                                        \
    OVU_AVG_LOAD_R                                                      \
    "vsub.f32    q8, q8, q12\n\t"                                       \
    "vmla.f32    q12, q8, q3\n\t"                                       \
    "vsub.f32    q9, q9, q13\n\t"                                       \
    "vmla.f32    q13, q9, q3\n\t"                                       \
    "vsub.f32    q10, q10, q14\n\t"                                     \
    "vmla.f32    q14, q10, q3\n\t"                                      \
    "vsub.f32    q11, q11, q15\n\t"                                     \
    "vmla.f32    q15, q11, q3\n\t"                                      \
    OVU_AVG_STORE_R
// R + Phi / 24, and Phi into the history.
#define OVU_AVG_TAIL_FILLING                                            \
    OVU_AVG_LOAD_R                                                      \
    "vmla.f32    q12, q8, q3\n\t"                                       \
    "vmla.f32    q13, q9, q3\n\t"                                       \
    "vmla.f32    q14, q10, q3\n\t"                                      \
    "vmla.f32    q15, q11, q3\n\t"                                      \
    OVU_AVG_STORE_R                                                     \
    "vst4.32     {d16,d18,d20,d22}, [%[h]]!\n\t"                        \
    "vst4.32     {d17,d19,d21,d23}, [%[h]]!\n\t"
// R + (Phi - the oldest) / 24, and Phi in the oldest's place: the
// difference formed in the oldest's registers and Phi stored before R is
// loaded into Phi's.
#define OVU_AVG_TAIL_FULL                                               \
    "vld4.32     {d24,d26,d28,d30}, [%[h]]!\n\t"                        \
    "vld4.32     {d25,d27,d29,d31}, [%[h]], %[back]\n\t"                \
    "vsub.f32    q12, q8, q12\n\t"                                      \
    "vsub.f32    q13, q9, q13\n\t"                                      \
    "vsub.f32    q14, q10, q14\n\t"                                     \
    "vsub.f32    q15, q11, q15\n\t"                                     \
    "vst4.32     {d16,d18,d20,d22}, [%[h]]!\n\t"                        \
    "vst4.32     {d17,d19,d21,d23}, [%[h]]!\n\t"                        \
    "vld4.32     {d16,d18,d20,d22}, [%[r]]!\n\t"                        \
    "vld4.32     {d17,d19,d21,d23}, [%[r]], %[back]\n\t"                \
    "vmla.f32    q8, q12, q3\n\t"                                       \
    "vmla.f32    q9, q13, q3\n\t"                                       \
    "vmla.f32    q10, q14, q3\n\t"                                      \
    "vmla.f32    q11, q15, q3\n\t"                                      \
    "vst4.32     {d16,d18,d20,d22}, [%[r]]!\n\t"                        \
    "vst4.32     {d17,d19,d21,d23}, [%[r]]!\n\t"

#define OVU_AVG_OPERANDS                                                                               \
    : [rows] "+r"(rows), [r] "+r"(r), [h] "+r"(h)                                                      \
    : [work] "r"(work), [work_im] "r"(work + 4), [weight] "r"(weight), [back] "r"(-32)                 \
    : "d0", "d1", "d2", "d3", "d4", "d5", "d6", "d7", "d8", "d9", "d10", "d11", "d12", "d13", "d14", "d15", \
      "d16", "d17", "d18", "d19", "d20", "d21", "d22", "d23", "d24", "d25", "d26", "d27", "d28", "d29",      \
      "d30", "d31", "memory"

enum class AverageTail { kExponential, kFilling, kFull };

// One group's averaging into R at r (and the history at h), both moved on
// to the next group.
template <AverageTail Tail>
[[gnu::always_inline]] inline void average_group_neon(const float* rows, float*& r, float*& h, float* work,
                                                      uint32_t weight) {
    if constexpr (Tail == AverageTail::kExponential) {
        __asm__ volatile(OVU_AVG_HEAD OVU_AVG_BLOCKS(OVU_AVG_TAIL_EXPONENTIAL) OVU_AVG_OPERANDS);
        h += kCovGroupFloats;
    } else if constexpr (Tail == AverageTail::kFilling) {
        __asm__ volatile(OVU_AVG_HEAD OVU_AVG_BLOCKS(OVU_AVG_TAIL_FILLING) OVU_AVG_OPERANDS);
    } else {
        __asm__ volatile(OVU_AVG_HEAD OVU_AVG_BLOCKS(OVU_AVG_TAIL_FULL) OVU_AVG_OPERANDS);
    }
}

// The groups of an update with n >= 1 through the NEON code, the whole
// groups four at a time (their trackers, then the averaging of each), then
// bin 256's, every pointer carried from group to group.
template <AverageTail Tail>
void groups_neon(CovState& cov, const Complex (*mics)[kMics], const TrackerLanes& c, float* r, float* h) {
    alignas(16) float rows[kTrackedGroups * 2 * 16];  // each group's noise: real parts, then imaginary parts
    alignas(16) float work[2 * 4];  // v_3: real parts, then imaginary parts
    const uint32_t weight = std::bit_cast<uint32_t>(Tail == AverageTail::kExponential ? static_cast<float>(kCovNew)
                                                                                       : 1.0f / kWindowUpdates);
    TrackerPointers p = {&mics[0][0].re, cov.noise_psd[0], cov.spp_smoothed[0], cov.snr_memory[0], tracker_inverse(cov, 0)};
    static_assert(kBins / 4 % kTrackedGroups == 0);
    for (int g = 0; g < kBins / 4; g += kTrackedGroups) {
        track_groups_neon(p, c, rows);
        for (int t = 0; t < kTrackedGroups; ++t) average_group_neon<Tail>(rows + t * 2 * 16, r, h, work, weight);
    }
    static_assert(kBins == kBins / 4 * 4 + 1);
    track_last_bin_neon(p, c, rows);
    average_group_neon<Tail>(rows, r, h, work, weight);
}
#endif

// The fast update: four bins at a time, their trackers (one microphone in
// each lane) and then their averaging (one bin in each lane), in one loop
// that keeps the constants of both at hand. The last group is bin 256
// alone, repeated in every lane. On 32-bit ARM every group, bin 256's too,
// goes through the NEON code from the second update on; the first update
// takes the portable code.
template <bool Neon>
[[maybe_unused]] void update_noise_covariance_fast(CovState& cov, CovAveraging averaging,
                                                   std::span<const Complex[kMics], kBins> mics) {
    if (cov.history_full == 0) ++cov.history_count;
    const int32_t n = cov.adapt_count;
    const AverageStep step = average_step(cov, averaging);
    float* r = cov_lanes(cov.noise_cov);
    float* h = cov_lanes(cov.cov_history[step.slot]);
    const TrackerLanes c = tracker_lanes(n);
    constexpr int kWholeGroups = kBins / 4;
#if defined(OVU_TRACK_NEON_CORE)
    if (Neon && n != 0) {
        if (!step.sliding) {
            groups_neon<AverageTail::kExponential>(cov, mics.data(), c, r, h);
        } else if (!step.window_full) {
            groups_neon<AverageTail::kFilling>(cov, mics.data(), c, r, h);
        } else {
            groups_neon<AverageTail::kFull>(cov, mics.data(), c, r, h);
        }
        advance_window(cov);
        return;
    }
#endif
    for (int g = 0; g < kWholeGroups; ++g) {
        const int k0 = 4 * g;
        NoiseLanes w[4];
#pragma GCC unroll 4
        for (int l = 0; l < 4; ++l) track_bin_fast(cov, mics[k0 + l], k0 + l, n, c, w[l]);
        NoiseGroup v = {{w[0].re, w[1].re, w[2].re, w[3].re}, {w[0].im, w[1].im, w[2].im, w[3].im}};
        f4_transpose(v.re[0], v.re[1], v.re[2], v.re[3]);
        f4_transpose(v.im[0], v.im[1], v.im[2], v.im[3]);
        average_group_fast(r + g * kCovGroupFloats, h + g * kCovGroupFloats, v, step);
    }
    static_assert(kBins == 4 * kWholeGroups + 1 && kCovGroups == kWholeGroups + 1);
    NoiseLanes w;
    track_bin_fast(cov, mics[kBins - 1], kBins - 1, n, c, w);
    NoiseGroup v = {{w.re, w.re, w.re, w.re}, {w.im, w.im, w.im, w.im}};
    f4_transpose(v.re[0], v.re[1], v.re[2], v.re[3]);
    f4_transpose(v.im[0], v.im[1], v.im[2], v.im[3]);
    average_group_fast(r + kWholeGroups * kCovGroupFloats, h + kWholeGroups * kCovGroupFloats, v, step);
    advance_window(cov);
}

}  // namespace

void bf_update_noise_covariance(CovState& cov, CovAveraging averaging,
                                std::span<const Complex[kMics], kBins> mic_spectrum) {
#if OVU_FAST_PATHS
    update_noise_covariance_fast<true>(cov, averaging, mic_spectrum);
#else
    update_noise_covariance(cov, averaging, mic_spectrum, track_bin_lanes, average_bin_lanes);
#endif
}

void bf_update_noise_covariance_portable(CovState& cov, CovAveraging averaging,
                                         std::span<const Complex[kMics], kBins> mic_spectrum) {
#if OVU_FAST_PATHS
    update_noise_covariance_fast<false>(cov, averaging, mic_spectrum);
#else
    bf_update_noise_covariance(cov, averaging, mic_spectrum);
#endif
}

void bf_update_noise_covariance_plain(CovState& cov, CovAveraging averaging,
                                      std::span<const Complex[kMics], kBins> mic_spectrum) {
    update_noise_covariance(cov, averaging, mic_spectrum, track_bin_plain, average_bin_plain);
}

void bf_update_noise_covariance_plain_average(CovState& cov, CovAveraging averaging,
                                              std::span<const Complex[kMics], kBins> mic_spectrum) {
    update_noise_covariance(cov, averaging, mic_spectrum, track_bin_lanes, average_lanes_plain);
}

Complex bf_noise_cov_entry(const CovState& cov, int k, int i, int j) {
    if constexpr (kFastPaths) return matrix_from_lanes(cov_lanes(cov.noise_cov), k).e[i * kMics + j];
    return cov.noise_cov[k].e[i * kMics + j];
}

Complex bf_cov_history_entry(const CovState& cov, int s, int k, int i, int j) {
    if constexpr (kFastPaths) return matrix_from_lanes(cov_lanes(cov.cov_history[s]), k).e[i * kMics + j];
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
        for (int k = 0; k < kBins; ++k) matrix_to_lanes(identity, cov_lanes(cov.noise_cov), k);
    } else {
        for (CMat4& r : cov.noise_cov) r = identity;
    }
}

}  // namespace ovu
