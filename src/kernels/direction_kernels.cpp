// The direction stage's kernels: the smoothing of the phase-transformed
// cross-spectra, the delay rows of their correlations and the removal of
// the reverberation's part, each in one bin (or delay) at a time and in
// four lanes with the same operations.
#include <bit>
#include <cmath>
#include <algorithm>
#include <cstdint>

#include "kernels/kernels.h"
#include "kernels/lane_math.h"
#include "kernels/lanes.h"

namespace ovu::kernels {
namespace {

constexpr int kPairFirst[kMicPairs] = {0, 0, 0, 1, 1, 2};
constexpr int kPairSecond[kMicPairs] = {1, 2, 3, 2, 3, 3};

// Power below which a microphone's bin counts as silent: its normalised
// value is then about zero rather than a direction from rounding noise.
constexpr float kSilentPower = 1e-30f;

// The smoothing's quotients by estimates, the same operations on one value
// (the plain update) and on four (the lanes), so that the two updates stay
// equal to the bit on every host: a seed from the bit pattern (the
// exponent negated, or halved and negated; within 5 % and 3.5 %) and two
// Newton steps, 7e-6 and 5e-6 from the quotient at most for positive
// normal x. The phase transform, the weights and the noise's share need
// no more (a unit phasor's length 1 to 1e-5), and the band's 48 bins took
// 430 divisions and square roots a frame on the scalar unit.
constexpr uint32_t kReciprocalSeed = 0x7EF311C7u;
constexpr uint32_t kInverseSqrtSeed = 0x5F3759DFu;

float reciprocal_estimate(float x) {
    float y = std::bit_cast<float>(kReciprocalSeed - std::bit_cast<uint32_t>(x));
    y = y * (2.0f - x * y);
    return y * (2.0f - x * y);
}
F4 reciprocal_estimate(F4 x) {
    const F4 two = f4_splat(2.0f);
    F4 y = f4_from_bits(i4_splat(static_cast<int32_t>(kReciprocalSeed)) - f4_bits(x));
    y = y * (two - x * y);
    return y * (two - x * y);
}
float inverse_sqrt_estimate(float x) {
    const float half = 0.5f * x;
    float y = std::bit_cast<float>(kInverseSqrtSeed - (std::bit_cast<uint32_t>(x) >> 1));
    y = y * (1.5f - half * y * y);
    return y * (1.5f - half * y * y);
}
F4 inverse_sqrt_estimate(F4 x) {
    const F4 half = f4_splat(0.5f) * x, three_halves = f4_splat(1.5f);
    F4 y = f4_from_bits(i4_splat(static_cast<int32_t>(kInverseSqrtSeed)) - i4_shift_right<1>(f4_bits(x)));
    y = y * (three_halves - half * y * y);
    return y * (three_halves - half * y * y);
}

// How much a bin's phase-transformed cross-spectra count, from its power
// over the four microphones and their noise power (as the noise trackers
// estimate it): (1 - 4 N / P)^2 where the power stands more than 6 dB above
// the noise, 0 elsewhere. A steady noise source then does not win the bins
// the talker leaves to it (with every bin counting fully, a white source
// 5 dB below the talker took the estimate), and the fluctuations of a noise
// alone rarely reach the threshold.
constexpr float kNoiseMargin = 4.0f;  // 6 dB
static_assert(kNoiseMargin == static_cast<float>(kMics), "the share 4 N / P is the margin's quotient");
struct BinWeight {
    float weight;
    float share;  // 4 N / P where the bin counts, else 0 (4: the microphones)
};
constexpr float kMicShare = 1.0f / static_cast<float>(kMics);
BinWeight bin_weight(float power, float noise) {
    const float margin = kNoiseMargin * noise;
    if (!(power > margin)) return {0.0f, 0.0f};
    const float share = margin * reciprocal_estimate(power);
    const float r = 1.0f - share;
    return {r * r, share};
}

// The noise's part of a bin's phase-transformed cross-spectra, taken out
// before they are weighted and smoothed in. The noise covariance R (its
// shape: whatever its trace, R / tr R has the noise's spatial coherence
// with unit trace) scaled to the trackers' noise power N is the noise's
// cross-spectrum N_ij = N R_ij / tr R; divided by the bin's mean power per
// microphone, P / 4, as X_i conj(X_j) is by |X_i| |X_j| (about P / 4 for
// a far talker), it is R_ij / tr R times 4 N / P, the weight's share. The
// weight keeps bins whose noise stands up to 6 dB below the talker, and a
// directional noise's cross-spectra there add up frame after frame: taking
// them out brought the rooms' estimates (RT60 0.3 s, a white source 100
// degrees off) 1 to 4 degrees nearer. Without a covariance, or before it
// has a trace, nothing is taken out (R is an average of matrices of unit
// trace, so its trace is about 1 or 0).
constexpr float kMinTrace = 1e-20f;

// With the noise-aware weighting on (DirectionRows::noise_aware), a bin's
// weight is also scaled by how little of the frame's spatial signature the
// noise covariance explains: with u the phase-transformed spectra and
// C = R / tr R the noise's coherence, q = u^H C u / |u|^2 (= (1 + 2 sum over
// pairs Re(conj(u_i u_j^*) C_ij)) / 4) runs from the smallest eigenvalue's
// share of the trace to the largest's: for one directional noise the squared
// cosine between the frame's direction and the noise's, for a diffuse or
// uncorrelated noise about 1 / 4 at high frequencies. The factor
// min(1, 2 (1 - q))^2 leaves bins at q <= 1 / 2 alone and takes out those
// whose frame points where the noise does: a steady directional source that
// passes the 6 dB test in the bins its level swings up in no longer adds
// its own direction. On the half circle with a white source at 60 degrees
// and the talker at 150, 0 dB apart in free field, the median error went
// from 18 to 2 degrees (and with the talker at the look, --follow no longer
// turned to the source: 50 to 2 degrees).
constexpr float kNoiseAwareSlope = 2.0f;  // 1 / (1 - 1 / 2)

float noise_aware_factor(const float* u_re, const float* u_im, const float* c_re, const float* c_im);

// Each pair's entry (i, j), i < j, is the conjugate of (j, i): its block
// and place there.
constexpr int kPairBlock[kMicPairs] = {1, 1, 2, 2, 3, 3};
constexpr int kPairPlace[kMicPairs] = {0, 2, 2, 0, 0, 2};
constexpr int kBlockPairs[3][2] = {{0, 1}, {3, 2}, {4, 5}};  // blocks 1 to 3: the pairs at places 0 and 2
static_assert(cov_lane_offset(4, 1) - cov_lane_offset(0, 1) == 16, "a bin's blocks lie 16 floats apart");
static_assert(cov_lane_vector(1, 0) == 4 && cov_lane_vector(2, 0) == 6 && cov_lane_vector(2, 1) == 8 &&
                  cov_lane_vector(3, 0) == 10 && cov_lane_vector(3, 1) == 12 && cov_lane_vector(3, 2) == 14,
              "the pairs' blocks and places follow the lane layout");

// Bin b's six coherences into re[p] and im[p], pairs in their order, from
// its covariance's blocks at `at` (stride floats apart). Zeros where the bin
// does not count (share 0): its product with the share is zero either way,
// and the covariance is not read.
void noise_coherence(const float* at, int stride, float share, float* re, float* im) {
    float trace = 0.0f;
    if (at != nullptr && share > 0.0f) {
        for (int m = 0; m < kMics; ++m) trace = trace + at[m];
    }
    if (!(trace > kMinTrace)) {
        for (int p = 0; p < kMicPairs; ++p) re[p] = 0.0f, im[p] = 0.0f;
        return;
    }
    const float inv = reciprocal_estimate(trace);
    for (int p = 0; p < kMicPairs; ++p) {
        // Held as the entry below, whose imaginary part is negated back.
        const float* e = at + kPairBlock[p] * stride + kPairPlace[p];
        re[p] = e[0] * inv;
        im[p] = -e[1] * inv;
    }
}

// The four floats at each of p[0..3] into v[0..3], those of p[l] into lane
// l: four loads and their transpose (on NEON one structure load per lane).
float noise_aware_factor(const float* u_re, const float* u_im, const float* c_re, const float* c_im) {
    float q = 0.0f;
    for (int p = 0; p < kMicPairs; ++p) {
        const int i = kPairFirst[p], j = kPairSecond[p];
        q = q + ((u_re[i] * u_re[j] + u_im[i] * u_im[j]) * c_re[p] + (u_im[i] * u_re[j] - u_re[i] * u_im[j]) * c_im[p]);
    }
    q = (1.0f + 2.0f * q) * 0.25f;
    const float f = std::min(std::max(kNoiseAwareSlope * (1.0f - q), 0.0f), 1.0f);
    return f * f;
}
F4 noise_aware_factor(const F4* u_re, const F4* u_im, const F4* c_re, const F4* c_im) {
    const F4 zero = f4_splat(0.0f), one = f4_splat(1.0f);
    F4 q = zero;
#pragma GCC unroll 6
    for (int p = 0; p < kMicPairs; ++p) {
        const int i = kPairFirst[p], j = kPairSecond[p];
        q = q + ((u_re[i] * u_re[j] + u_im[i] * u_im[j]) * c_re[p] + (u_im[i] * u_re[j] - u_re[i] * u_im[j]) * c_im[p]);
    }
    q = (one + f4_splat(2.0f) * q) * f4_splat(0.25f);
    const F4 f = f4_min_fast(f4_max_fast(f4_splat(kNoiseAwareSlope) * (one - q), zero), one);
    return f * f;
}

inline void load_columns(const float* p0, const float* p1, const float* p2, const float* p3, F4 (&v)[4]) {
#if defined(OVU_LANES_NEON)
    float32x4x4_t t;  // every lane of every vector is loaded
    t = vld4q_lane_f32(p0, t, 0);
    t = vld4q_lane_f32(p1, t, 1);
    t = vld4q_lane_f32(p2, t, 2);
    t = vld4q_lane_f32(p3, t, 3);
    for (int i = 0; i < 4; ++i) v[i].v = t.val[i];
#else
    v[0] = f4_load(p0), v[1] = f4_load(p1), v[2] = f4_load(p2), v[3] = f4_load(p3);
    f4_transpose(v[0], v[1], v[2], v[3]);
#endif
}

}  // namespace

// Both smoothings return the sum of the band bins' weights, in bin order.
float direction_smooth_plain(const DirectionRows& dir, const Complex (*mic_spectrum)[kMics], const float (*noise)[kMics],
                             const DirectionCovariance& cov, float w) {
    static const float kNoNoise[kMics] = {};
    float weights = 0.0f;
    for (int b = 0; b < 4 * dir.group_count; ++b) {
        float u_re[kMics], u_im[kMics];
        float total = 0.0f, total_noise = 0.0f;
        const float* n = b < dir.bin_count ? noise[dir.bin_index[b]] : kNoNoise;
        for (int m = 0; m < kMics; ++m) {
            const Complex x = b < dir.bin_count ? mic_spectrum[dir.bin_index[b]][m] : Complex{0.0f, 0.0f};
            float power = x.re * x.re + x.im * x.im;
            total = total + power;
            total_noise = total_noise + n[m];
            power = power >= kSilentPower ? power : kSilentPower;
            const float inv = inverse_sqrt_estimate(power);
            u_re[m] = x.re * inv;
            u_im[m] = x.im * inv;
        }
        BinWeight weight = bin_weight(total, total_noise);
        float c_re[kMicPairs], c_im[kMicPairs];
        noise_coherence(b < dir.bin_count && cov.at != nullptr ? cov.at[b] : nullptr, cov.stride, weight.share, c_re,
                        c_im);
        if (dir.noise_aware != 0 && cov.at != nullptr) weight.weight = weight.weight * noise_aware_factor(u_re, u_im, c_re, c_im);
        if (b < dir.bin_count) weights = weights + weight.weight;
        const float speech_weight = weight.weight * (1.0f - weight.share * kMicShare);
        dir.bin_weight[b] = dir.bin_weight[b] + w * (speech_weight - dir.bin_weight[b]);
        for (int p = 0; p < kMicPairs; ++p) {
            const int i = kPairFirst[p], j = kPairSecond[p];
            const float g_re = (u_re[i] * u_re[j] + u_im[i] * u_im[j] - c_re[p] * weight.share) * weight.weight;
            const float g_im = (u_im[i] * u_re[j] - u_re[i] * u_im[j] - c_im[p] * weight.share) * weight.weight;
            dir.cross_re[p][b] = dir.cross_re[p][b] + w * (g_re - dir.cross_re[p][b]);
            dir.cross_im[p][b] = dir.cross_im[p][b] + w * (g_im - dir.cross_im[p][b]);
        }
    }
    return weights;
}

template <bool kNoiseAware>
float smooth_groups(const DirectionRows& dir, const Complex (*mic_spectrum)[kMics], const float (*noise)[kMics],
                    const DirectionCovariance& cov, float frame_weight) {
    const F4 w = f4_splat(frame_weight);
    const F4 zero = f4_splat(0.0f), one = f4_splat(1.0f);
    float weights = 0.0f;
    for (int g = 0; g < dir.group_count; ++g) {
        // Four bins' rows (four microphones each) as one vector per
        // microphone and part, their noise powers the same way. The
        // padding bins past the band read bin 0 (their index) and are
        // cleared to the zero spectrum and noise they stand for.
        const int32_t* k = dir.bin_index + 4 * g;
        F4 lo[4], hi[4], n[4];
        const float* x0 = &mic_spectrum[k[0]][0].re;
        const float* x1 = &mic_spectrum[k[1]][0].re;
        const float* x2 = &mic_spectrum[k[2]][0].re;
        const float* x3 = &mic_spectrum[k[3]][0].re;
        load_columns(x0, x1, x2, x3, lo);
        load_columns(x0 + 4, x1 + 4, x2 + 4, x3 + 4, hi);
        load_columns(noise[k[0]], noise[k[1]], noise[k[2]], noise[k[3]], n);
        if (4 * g + 4 > dir.bin_count) {
            const LaneMask band = f4_below(f4_set(0.0f, 1.0f, 2.0f, 3.0f), static_cast<float>(dir.bin_count - 4 * g));
            for (int i = 0; i < 4; ++i) {
                lo[i] = f4_select(band, lo[i], zero);
                hi[i] = f4_select(band, hi[i], zero);
                n[i] = f4_select(band, n[i], zero);
            }
        }
        const F4 re[kMics] = {lo[0], lo[2], hi[0], hi[2]};
        const F4 im[kMics] = {lo[1], lo[3], hi[1], hi[3]};
        F4 u_re[kMics], u_im[kMics];
        F4 total = zero, total_noise = zero;
#pragma GCC unroll 4
        for (int m = 0; m < kMics; ++m) {
            const F4 raw = re[m] * re[m] + im[m] * im[m];
            total = total + raw;
            total_noise = total_noise + n[m];
            const F4 inv = inverse_sqrt_estimate(f4_select(f4_at_or_above(raw, kSilentPower), raw, f4_splat(kSilentPower)));
            u_re[m] = re[m] * inv;
            u_im[m] = im[m] * inv;
        }
        // The weights: zero where the power does not stand 6 dB above the
        // noise (the quotient's lanes there are not used). The comparisons
        // are those of the bit patterns (see lanes.h), the same as the
        // plain update's for the non-negative powers and sums compared.
        const F4 margin = f4_splat(kNoiseMargin) * total_noise;
        const LaneMask counts = f4_below_nonnegative(margin, total);
        const F4 share = f4_select(counts, margin * reciprocal_estimate(total), zero);
        const F4 r = f4_select(counts, one - share, zero);
        // The noise's coherence c, block by block, one bin per lane (the
        // padding lanes' share is zero, so they take none), pair by pair
        // to `take`.
        const auto coherence = [&](auto&& take) __attribute__((always_inline)) {
            const float* const* at = cov.at + 4 * g;
            const int stride = cov.stride;
            F4 block[4];
            load_columns(at[0], at[1], at[2], at[3], block);
            const F4 trace = ((block[0] + block[1]) + block[2]) + block[3];
            const LaneMask known = f4_above(share, 0.0f) & f4_above(trace, kMinTrace);
            const F4 inv = reciprocal_estimate(trace);
#pragma GCC unroll 3
            for (int b = 1; b < 4; ++b) {
                load_columns(at[0] + b * stride, at[1] + b * stride, at[2] + b * stride, at[3] + b * stride, block);
                // The block's two pairs: the first and the second half of it.
#pragma GCC unroll 2
                for (int half = 0; half < 2; ++half) {
                    const int p = kBlockPairs[b - 1][half];
                    const int v = kPairPlace[p];
                    take(p, f4_select(known, block[v] * inv, zero), f4_select(known, -block[v + 1] * inv, zero));
                }
            }
        };
        // With the noise-aware weighting the coherence scales the weight
        // first, so it is held for the pairs' pass; without it each pair is
        // smoothed in as its block is read (fewer lanes live at once).
        [[maybe_unused]] F4 c_re[kNoiseAware ? kMicPairs : 1], c_im[kNoiseAware ? kMicPairs : 1];
        F4 weight = r * r;
        if constexpr (kNoiseAware) {
            coherence([&](int p, F4 re_p, F4 im_p) { c_re[p] = re_p, c_im[p] = im_p; });
            weight = weight * noise_aware_factor(u_re, u_im, c_re, c_im);
        }
        weights = weights + f4_lane(weight, 0);
        weights = weights + f4_lane(weight, 1);
        weights = weights + f4_lane(weight, 2);
        weights = weights + f4_lane(weight, 3);  // padding bins weigh +0, which adds nothing
        const F4 speech_weight = weight * (one - share * f4_splat(kMicShare));
        const F4 old_weight = f4_load(dir.bin_weight + 4 * g);
        f4_store(dir.bin_weight + 4 * g, old_weight + w * (speech_weight - old_weight));

        // Pair p's cross-spectra less the noise's coherence c, weighted and
        // smoothed in.
        const auto smooth_pair = [&](int p, F4 cp_re, F4 cp_im) __attribute__((always_inline)) {
            const int i = kPairFirst[p], j = kPairSecond[p];
            const F4 g_re = (u_re[i] * u_re[j] + u_im[i] * u_im[j] - cp_re * share) * weight;
            const F4 g_im = (u_im[i] * u_re[j] - u_re[i] * u_im[j] - cp_im * share) * weight;
            float* s_re = &dir.cross_re[p][4 * g];
            float* s_im = &dir.cross_im[p][4 * g];
            const F4 old_re = f4_load(s_re), old_im = f4_load(s_im);
            f4_store(s_re, old_re + w * (g_re - old_re));
            f4_store(s_im, old_im + w * (g_im - old_im));
        };
        if constexpr (kNoiseAware) {
#pragma GCC unroll 6
            for (int p = 0; p < kMicPairs; ++p) smooth_pair(p, c_re[p], c_im[p]);
        } else if (cov.at == nullptr) {
#pragma GCC unroll 6
            for (int p = 0; p < kMicPairs; ++p) smooth_pair(p, zero, zero);
        } else {
            coherence(smooth_pair);
        }
    }
    return weights;
}

float direction_smooth_lanes(const DirectionRows& dir, const Complex (*mic_spectrum)[kMics], const float (*noise)[kMics],
                             const DirectionCovariance& cov, float frame_weight) {
    return dir.noise_aware != 0 && cov.at != nullptr
               ? smooth_groups<true>(dir, mic_spectrum, noise, cov, frame_weight)
               : smooth_groups<false>(dir, mic_spectrum, noise, cov, frame_weight);
}

// Row l: the phasors move on to e^(-j omega_k l step) (they start at 1 for
// row 0), and each pair reaching that far gets R(+l) = sum Re(S z) and
// R(-l) = sum Re(S conj z), summed in four partial sums (bin b into sum
// b mod 4) added in order at the end.

void direction_rows_plain(const DirectionRows& dir, int first, int last) {
    for (int l = first; l < last; ++l) {
        const int n = 4 * dir.group_count;
        if (l == 0) {
            for (int b = 0; b < n; ++b) dir.phasor_re[b] = 1.0f, dir.phasor_im[b] = 0.0f;
        } else {
            for (int b = 0; b < n; ++b) {
                const float z_re = dir.phasor_re[b], z_im = dir.phasor_im[b];
                dir.phasor_re[b] = z_re * dir.step_re[b] - z_im * dir.step_im[b];
                dir.phasor_im[b] = z_re * dir.step_im[b] + z_im * dir.step_re[b];
            }
        }
        for (int p = 0; p < kMicPairs; ++p) {
            if (l > dir.pair_extent[p]) continue;
            float pos[4] = {0.0f, 0.0f, 0.0f, 0.0f}, neg[4] = {0.0f, 0.0f, 0.0f, 0.0f};
            for (int b = 0; b < n; ++b) {
                const float a = dir.clean_re[p][b] * dir.phasor_re[b];
                const float c = dir.cross_im[p][b] * dir.phasor_im[b];
                pos[b % 4] = pos[b % 4] + (a - c);
                neg[b % 4] = neg[b % 4] + (a + c);
            }
            float pos_sum = 0.0f, neg_sum = 0.0f;
            for (int i = 0; i < 4; ++i) pos_sum += pos[i], neg_sum += neg[i];
            dir.lag_response[p][kDirectionMaxLag + l] = pos_sum;
            dir.lag_response[p][kDirectionMaxLag - l] = neg_sum;
        }
    }
}

void direction_rows_lanes(const DirectionRows& dir, int first, int last) {
    float* __restrict z_re = dir.phasor_re;
    float* __restrict z_im = dir.phasor_im;
    const float* __restrict r_re = dir.step_re;
    const float* __restrict r_im = dir.step_im;
    for (int l = first; l < last; ++l) {
        const int n = 4 * dir.group_count;
        if (l == 0) {
            for (int b = 0; b < n; b += 4) f4_store(z_re + b, f4_splat(1.0f)), f4_store(z_im + b, f4_splat(0.0f));
        } else {
            for (int b = 0; b < n; b += 4) {
                const F4 a_re = f4_load(z_re + b), a_im = f4_load(z_im + b);
                const F4 s_re = f4_load(r_re + b), s_im = f4_load(r_im + b);
                f4_store(z_re + b, a_re * s_re - a_im * s_im);
                f4_store(z_im + b, a_re * s_im + a_im * s_re);
            }
        }
        for (int p = 0; p < kMicPairs; ++p) {
            if (l > dir.pair_extent[p]) continue;
            const float* __restrict c_re = dir.clean_re[p];
            const float* __restrict c_im = dir.cross_im[p];
            F4 pos = f4_splat(0.0f), neg = f4_splat(0.0f);
            for (int b = 0; b < n; b += 4) {
                const F4 a = f4_load(c_re + b) * f4_load(z_re + b);
                const F4 c = f4_load(c_im + b) * f4_load(z_im + b);
                pos = pos + (a - c);
                neg = neg + (a + c);
            }
            dir.lag_response[p][kDirectionMaxLag + l] = f4_sum_in_order(pos);
            dir.lag_response[p][kDirectionMaxLag - l] = f4_sum_in_order(neg);
        }
    }
}

// A talker's reverberation reaches the microphones from every direction: in
// its bins the smoothed cross-spectra hold, besides the direct sound's
// e^(j phi), the diffuse field's coherence G_ij = sinc(omega d_ij / c), real
// and near 1 where the pair is short against the wavelength. Its response
// peaks at zero delay, so it pulls a line's estimate toward broadside and
// the half circle's toward the middle of its aperture, most where the noise
// leaves only the talker's low bins: a white source in a room of RT60 0.3 s
// put the estimate 15 to 16 degrees off.
//
// Per pair and bin, the coherence S / W (the cross-spectrum over the bin's
// smoothed weight times the talker's share of its power, 1 - N / P) is
// taken as a e^(j phi) + (1 - a) G, the direct share a and phase phi
// unknown: with x = Re(S / W) - G and y = Im(S / W),
// a^2 (1 - G^2) - 2 a x G - (x^2 + y^2) = 0, whose positive root (held to
// [0, 1]) gives a, and kDiffuseExcess (1 - a) G W comes out of the real
// part. In an ideal diffuse field 1 would be exact; the excess allows for
// what the model leaves out: early reflections not yet diffuse (the floor's
// and the ceiling's reach the array's plane with the in-plane delays of
// directions nearer broadside, as the diffuse field's do) and a noise the
// trackers see only in part. At RT60 0.3 s with a white source 5 dB down,
// the line's and the half circle's median errors were 11.5 and 10.6
// degrees with 1.3, 10.0 and 9.0 with 1.6, 8.1 and 7.9 with 2 (in a second
// room, 4 x 3.5 x 2.4 m with the array 0.75 m high and the talker 1.2 m
// away, 14.1 and 8.5 with 1, 9.0 and 4.6 with 2). G is held below
// kMaxDiffuseCoherence, where the quadratic loses its leading term.
namespace {
constexpr float kDiffuseExcess = 2.0f;
constexpr float kMinBinWeight = 1e-6f;  // below it a bin's coherence is not estimated (and barely counts)

}  // namespace

// The evaluation's real parts: the cross-spectra as they stand, less the
// reverberation's part, four bins at a time in both updates (the rows
// read the padding bins' zeros). The quotients and the root by the
// smoothing's estimates: the direct share moves by a few parts in 1e5.
void remove_diffuse_lanes(const DirectionRows& dir) {
    const F4 zero = f4_splat(0.0f), one = f4_splat(1.0f), excess = f4_splat(kDiffuseExcess);
    for (int b = 0; b < 4 * dir.group_count; b += 4) {
        const F4 total = f4_load(dir.bin_weight + b);
        // Bins of too little weight keep their real parts (the quotients'
        // lanes there are not used).
        const LaneMask known = f4_above(total, kMinBinWeight);
        const F4 inv = reciprocal_estimate(total);
#pragma GCC unroll 2
        for (int p = 0; p < kMicPairs; ++p) {
            const F4 g = f4_load(dir.diffuse[p] + b);
            const F4 re = f4_load(dir.cross_re[p] + b);
            const F4 x = re * inv - g;
            const F4 y = f4_load(dir.cross_im[p] + b) * inv;
            const F4 r2 = x * x + y * y;
            const F4 xg = x * g;
            const F4 spread = one - g * g;  // at least 1 - 0.98^2
            const F4 v = xg * xg + spread * r2;
            const F4 root = v * inverse_sqrt_estimate(v);  // 0 for v = 0
            // The root in the form that does not cancel (root - xg is at
            // least 2 |xg| where xg < 0).
            const F4 a = f4_select(f4_negative(xg), r2 * reciprocal_estimate(root - xg),
                                   (xg + root) * reciprocal_estimate(spread));
            const F4 direct = f4_min_fast(f4_max_fast(a, zero), one);
            f4_store(dir.clean_re[p] + b, f4_select(known, re - excess * (one - direct) * g * total, re));
        }
    }
}


// The same, one bin at a time.
void remove_diffuse_plain(const DirectionRows& dir) {
    for (int b = 0; b < 4 * dir.group_count; ++b) {
        const float total = dir.bin_weight[b];
        const bool known = std::bit_cast<int32_t>(total) > std::bit_cast<int32_t>(kMinBinWeight);
        const float inv = reciprocal_estimate(total);
        for (int p = 0; p < kMicPairs; ++p) {
            const float g = dir.diffuse[p][b];
            const float re = dir.cross_re[p][b];
            const float x = re * inv - g;
            const float y = dir.cross_im[p][b] * inv;
            const float r2 = x * x + y * y;
            const float xg = x * g;
            const float spread = 1.0f - g * g;
            const float v = xg * xg + spread * r2;
            const float root = v * inverse_sqrt_estimate(v);
            const float a = std::bit_cast<uint32_t>(xg) > 0x80000000u ? r2 * reciprocal_estimate(root - xg)
                                                                     : (xg + root) * reciprocal_estimate(spread);
            const float direct = std::min(std::max(a, 0.0f), 1.0f);
            dir.clean_re[p][b] = known ? re - kDiffuseExcess * (1.0f - direct) * g * total : re;
        }
    }
}

}  // namespace ovu::kernels
