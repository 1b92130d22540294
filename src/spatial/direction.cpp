#include "spatial/direction.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "kernels/lane_math.h"
#include "kernels/lanes.h"

namespace ovu {
namespace {

constexpr int kPairFirst[kMicPairs] = {0, 0, 0, 1, 1, 2};
constexpr int kPairSecond[kMicPairs] = {1, 2, 3, 2, 3, 3};

constexpr double kPi = 3.14159265358979323846;
constexpr double kDegreesPerRadian = 180.0 / kPi;
constexpr float kBinWidthPerHz = 0.001953125f;  // 1 / 512: bin k lies at k * fs / 512
constexpr double kNyquistShare = 0.9;           // band top at most 0.9 of half the rate
// Delay grid points per period of the band's top frequency: the linear
// reading between two points then loses at most (2 pi / 8)^2 / 8 of the
// top frequency's term, under 8 %, and far less of the band's lower ones.
constexpr double kDelayPointsPerPeriod = 8.0;
constexpr double kMinDelayPointsPerPeriod = 4.0;  // the coarsest the rows may make it
// Power below which a microphone's bin counts as silent: its normalised
// value is then about zero rather than a direction from rounding noise.
constexpr float kSilentPower = 1e-30f;
constexpr int32_t kSpeechFramesTop = 1 << 30;
constexpr double kCollinearTolerance = 1e-6;  // metres off the line

// Weight of this speech frame: a running mean over the first frames, the
// exponential smoothing's weight after them.
float frame_weight(const DirectionState& dir) {
    const float mean_weight = 1.0f / static_cast<float>(dir.speech_frames + 1);
    return mean_weight > dir.smoothing ? mean_weight : dir.smoothing;
}

// ---- Smoothing the cross-spectra -------------------------------------------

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

// Bin k's six coherences into re[p] and im[p], pairs in their order. Zeros
// where the bin does not count (share 0): its product with the share is
// zero either way, and the covariance is not read.
void noise_coherence(const CovState* cov, int k, float share, float* re, float* im) {
    float trace = 0.0f;
    if (cov != nullptr && share > 0.0f) {
        for (int m = 0; m < kMics; ++m) trace = trace + bf_noise_cov_entry(*cov, k, m, m).re;
    }
    if (!(trace > kMinTrace)) {
        for (int p = 0; p < kMicPairs; ++p) re[p] = 0.0f, im[p] = 0.0f;
        return;
    }
    const float inv = reciprocal_estimate(trace);
    for (int p = 0; p < kMicPairs; ++p) {
        const Complex r = bf_noise_cov_entry(*cov, k, kPairFirst[p], kPairSecond[p]);
        re[p] = r.re * inv;
        im[p] = r.im * inv;
    }
}

// Both smoothings return the sum of the band bins' weights, in bin order.
float smooth_plain(DirectionState& dir, std::span<const Complex[kMics], kBins> mic_spectrum, NoisePower noise,
                   const CovState* cov) {
    static const float kNoNoise[kMics] = {};
    const float w = frame_weight(dir);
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
        const BinWeight weight = bin_weight(total, total_noise);
        float c_re[kMicPairs], c_im[kMicPairs];
        noise_coherence(b < dir.bin_count ? cov : nullptr, dir.bin_index[b], weight.share, c_re, c_im);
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

// Where the lanes read bin k's noise covariance: its 16 reals in four
// blocks of four, the diagonal's real parts, then the real and the
// imaginary part of the entries below it, (1, 0), (2, 0) | (2, 1), (3, 0) |
// (3, 1), (3, 2), block b at at + b * stride. With fast paths that is R's
// own lane layout; otherwise the entries are copied into rows.
struct CovRows {
    const float* at;
    int stride;
};
// Each pair's entry (i, j), i < j, is the conjugate of (j, i): its block
// and place there.
constexpr int kPairBlock[kMicPairs] = {1, 1, 2, 2, 3, 3};
constexpr int kPairPlace[kMicPairs] = {0, 2, 2, 0, 0, 2};
constexpr int kBlockPairs[3][2] = {{0, 1}, {3, 2}, {4, 5}};  // blocks 1 to 3: the pairs at places 0 and 2
static_assert(bf_cov_lane_offset(4, 1) - bf_cov_lane_offset(0, 1) == 16, "a bin's blocks lie 16 floats apart");
static_assert(bf_cov_lane_vector(1, 0) == 4 && bf_cov_lane_vector(2, 0) == 6 && bf_cov_lane_vector(2, 1) == 8 &&
                  bf_cov_lane_vector(3, 0) == 10 && bf_cov_lane_vector(3, 1) == 12 && bf_cov_lane_vector(3, 2) == 14,
              "the pairs' blocks and places follow the lane layout");

CovRows cov_rows(const CovState& cov, int k, float (&rows)[16]) {
    if constexpr (kFastPaths) {
        const float* lanes = &cov.noise_cov[0].e[0].re;
        return {lanes + (k / 4) * kCovGroupFloats + bf_cov_lane_offset(0, k % 4), 16};
    }
    for (int m = 0; m < kMics; ++m) rows[m] = bf_noise_cov_entry(cov, k, m, m).re;
    for (int p = 0; p < kMicPairs; ++p) {
        // Held as the entry below, whose imaginary part the lanes negate
        // back: the same values as the entry read directly.
        const Complex r = bf_noise_cov_entry(cov, k, kPairFirst[p], kPairSecond[p]);
        rows[4 * kPairBlock[p] + kPairPlace[p]] = r.re;
        rows[4 * kPairBlock[p] + kPairPlace[p] + 1] = -r.im;
    }
    return {rows, 4};
}

// The four floats at each of p[0..3] into v[0..3], those of p[l] into lane
// l: four loads and their transpose (on NEON one structure load per lane).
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

float smooth_lanes(DirectionState& dir, std::span<const Complex[kMics], kBins> mic_spectrum, NoisePower noise,
                   const CovState* cov) {
    const F4 w = f4_splat(frame_weight(dir));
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
        const F4 weight = r * r;
        weights = weights + f4_lane(weight, 0);
        weights = weights + f4_lane(weight, 1);
        weights = weights + f4_lane(weight, 2);
        weights = weights + f4_lane(weight, 3);  // padding bins weigh +0, which adds nothing
        const F4 speech_weight = weight * (one - share * f4_splat(kMicShare));
        const F4 old_weight = f4_load(dir.bin_weight + 4 * g);
        f4_store(dir.bin_weight + 4 * g, old_weight + w * (speech_weight - old_weight));

        // Pair p's cross-spectra less the noise's coherence c, weighted and
        // smoothed in.
        const auto smooth_pair = [&](int p, F4 c_re, F4 c_im) {
            const int i = kPairFirst[p], j = kPairSecond[p];
            const F4 g_re = (u_re[i] * u_re[j] + u_im[i] * u_im[j] - c_re * share) * weight;
            const F4 g_im = (u_im[i] * u_re[j] - u_re[i] * u_im[j] - c_im * share) * weight;
            float* s_re = &dir.cross_re[p][4 * g];
            float* s_im = &dir.cross_im[p][4 * g];
            const F4 old_re = f4_load(s_re), old_im = f4_load(s_im);
            f4_store(s_re, old_re + w * (g_re - old_re));
            f4_store(s_im, old_im + w * (g_im - old_im));
        };
        if (cov == nullptr) {
#pragma GCC unroll 6
            for (int p = 0; p < kMicPairs; ++p) smooth_pair(p, zero, zero);
            continue;
        }
        // The noise's coherence, block by block, one bin per lane (the
        // padding lanes' share is zero, so they take none).
        float copied[4][16];
        const CovRows a0 = cov_rows(*cov, k[0], copied[0]), a1 = cov_rows(*cov, k[1], copied[1]);
        const CovRows a2 = cov_rows(*cov, k[2], copied[2]), a3 = cov_rows(*cov, k[3], copied[3]);
        F4 block[4];
        load_columns(a0.at, a1.at, a2.at, a3.at, block);
        const F4 trace = ((block[0] + block[1]) + block[2]) + block[3];
        const LaneMask known = f4_above(share, 0.0f) & f4_above(trace, kMinTrace);
        const F4 inv = reciprocal_estimate(trace);
#pragma GCC unroll 3
        for (int b = 1; b < 4; ++b) {
            load_columns(a0.at + b * a0.stride, a1.at + b * a1.stride, a2.at + b * a2.stride, a3.at + b * a3.stride, block);
            // The block's two pairs: the first and the second half of it.
#pragma GCC unroll 2
            for (int half = 0; half < 2; ++half) {
                const int p = kBlockPairs[b - 1][half];
                const int v = kPairPlace[p];
                smooth_pair(p, f4_select(known, block[v] * inv, zero), f4_select(known, -block[v + 1] * inv, zero));
            }
        }
    }
    return weights;
}

// ---- Delay rows --------------------------------------------------------------
// Row l: the phasors move on to e^(-j omega_k l step) (they start at 1 for
// row 0), and each pair reaching that far gets R(+l) = sum Re(S z) and
// R(-l) = sum Re(S conj z), summed in four partial sums (bin b into sum
// b mod 4) added in order at the end.

void rows_plain(DirectionState& dir, int first, int last) {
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

void rows_lanes(DirectionState& dir, int first, int last) {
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

// ---- The azimuth pass ----------------------------------------------------------

// Normalised response at the azimuth whose cosine and sine are given: the
// pairs' correlations read at their delays, between the four nearest delay
// points by the cubic through them with the slopes of their neighbours
// (Catmull-Rom): a linear reading between two points pulls each pair's
// peak toward a point and biases the sum by degrees.
float response_at(const DirectionState& dir, float cos_az, float sin_az) {
    float sum = 0.0f;
    for (int p = 0; p < kMicPairs; ++p) {
        // The delay in steps, shifted by the largest extent so that
        // truncation is the floor (|x| <= the pair's extent - 2 <= 30).
        const float shifted = dir.pair_x[p] * cos_az + dir.pair_y[p] * sin_az + static_cast<float>(kDirectionMaxLag);
        const int i = static_cast<int>(shifted);
        const float f = shifted - static_cast<float>(i);
        const float* r = dir.lag_response[p] + i;
        const float r0 = r[-1], r1 = r[0], r2 = r[1], r3 = r[2];
        const float cubic = 3.0f * (r1 - r2) + r3 - r0;
        const float quadratic = 2.0f * r0 - 5.0f * r1 + 4.0f * r2 - r3;
        sum += r1 + 0.5f * f * ((r2 - r0) + f * (quadratic + f * cubic));
    }
    return sum * dir.norm;
}

// Cosine and sine of grid point g, in double precision.
void grid_direction(const DirectionState& dir, int g, double& c, double& s) {
    const double deg = static_cast<double>(dir.grid_start_deg) + static_cast<double>(kDirectionGridStepDeg) * g;
    c = std::cos(deg / kDegreesPerRadian);
    s = std::sin(deg / kDegreesPerRadian);
}

float response_at_point(const DirectionState& dir, int g) {
    double c, s;
    grid_direction(dir, g, c, s);
    return response_at(dir, static_cast<float>(c), static_cast<float>(s));
}

// Grid points first .. last - 1: their responses into the running peak and
// sum, the cosines and sines by rotation from the first's.
void azimuth_slice(DirectionState& dir, int first, int last) {
    const double step = static_cast<double>(kDirectionGridStepDeg) / kDegreesPerRadian;
    const double step_cos = std::cos(step), step_sin = std::sin(step);
    double c, s;
    grid_direction(dir, first, c, s);
    for (int g = first; g < last; ++g) {
        const float value = response_at(dir, static_cast<float>(c), static_cast<float>(s));
        dir.pass_sum += value;
        if (g == 0 || value > dir.pass_peak) dir.pass_peak = value, dir.pass_best = g;
        const double next_c = c * step_cos - s * step_sin;
        s = s * step_cos + c * step_sin;
        c = next_c;
    }
}

// The estimate from the finished pass: the peak's azimuth refined by the
// parabola through it and its two neighbours (across the wrap on the whole
// circle; none at the ends of the half plane), all three read afresh at
// their own azimuths.
void publish(DirectionState& dir) {
    const int n = dir.grid_count;
    const int best = dir.pass_best;
    float offset = 0.0f;
    if (dir.full_circle != 0 || (best > 0 && best < n - 1)) {
        const float before = response_at_point(dir, (best + n - 1) % n);
        const float peak = response_at_point(dir, best);
        const float after = response_at_point(dir, (best + 1) % n);
        const float curvature = before - 2.0f * peak + after;
        if (curvature < 0.0f) offset = std::clamp(0.5f * (before - after) / curvature, -0.5f, 0.5f);
    }
    float azimuth = dir.grid_start_deg + (static_cast<float>(best) + offset) * kDirectionGridStepDeg;
    while (azimuth > 180.0f) azimuth -= 360.0f;
    while (azimuth <= -180.0f) azimuth += 360.0f;
    const float mean = dir.pass_sum / static_cast<float>(n);
    dir.azimuth_deg = azimuth;
    // Relative to the bins' mean weight, so that a plane wave's coherent
    // response is 1 however much of the band the noise holds.
    const float coherent = dir.weight_mean > 0.0f ? dir.weight_mean : 1.0f;
    dir.confidence = std::clamp((dir.pass_peak - mean) / coherent, 0.0f, 1.0f);
    dir.has_estimate = 1;
}

// ---- The reverberation's part -----------------------------------------------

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
constexpr float kDiffuseExcess = 2.0f;
constexpr double kMaxDiffuseCoherence = 0.98;
constexpr float kMinBinWeight = 1e-6f;  // below it a bin's coherence is not estimated (and barely counts)

// The evaluation's real parts: the cross-spectra as they stand, less the
// reverberation's part, four bins at a time in both updates (the rows
// read the padding bins' zeros). The quotients and the root by the
// smoothing's estimates: the direct share moves by a few parts in 1e5.
void remove_diffuse(DirectionState& dir) {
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

// The evaluation's real parts with nothing taken out: without noise powers
// a bin's coherence that falls short of 1 may be the noise's as well as the
// reverberation's, and the two cannot be told apart.
void keep_diffuse(DirectionState& dir) {
    for (int p = 0; p < kMicPairs; ++p) {
        for (int b = 0; b < dir.bin_count; ++b) dir.clean_re[p][b] = dir.cross_re[p][b];
    }
}

template <class Smooth, class Rows>
void update(DirectionState& dir, std::span<const Complex[kMics], kBins> mic_spectrum, NoisePower noise,
            const CovState* cov, bool with_noise, bool speech, Smooth smooth, Rows rows) {
    if (dir.grid_count == 0) return;  // a cleared record, never configured
    if (speech) {
        const float w = frame_weight(dir);
        const float weights = smooth(dir, mic_spectrum, noise, cov);
        dir.weight_mean = dir.weight_mean + w * (weights / static_cast<float>(dir.bin_count) - dir.weight_mean);
        if (dir.speech_frames < kSpeechFramesTop) ++dir.speech_frames;
        dir.pending = 1;
    }
    if (dir.running == 0) {
        if (dir.pending == 0) return;
        dir.running = 1;
        dir.pending = 0;
        dir.next_row = 0;
    }
    // One unit of work a frame: delay rows, then slices of the azimuths.
    if (dir.next_row <= dir.lag_count) {
        const int last = std::min(dir.next_row + kDirectionRowsPerFrame, dir.lag_count + 1);
        if (dir.next_row == 0) with_noise ? remove_diffuse(dir) : keep_diffuse(dir);
        rows(dir, dir.next_row, last);
        dir.next_row = last;
        dir.next_azimuth = 0;
        dir.pass_sum = 0.0f;
        dir.pass_peak = 0.0f;
        dir.pass_best = 0;
        return;
    }
    const int last = std::min(dir.next_azimuth + kDirectionAzimuthsPerFrame, dir.grid_count);
    azimuth_slice(dir, dir.next_azimuth, last);
    dir.next_azimuth = last;
    if (last < dir.grid_count) return;
    // An estimate only from enough speech; until then the evaluations run
    // (keeping the cost of a frame what it will be) and are dropped.
    if (dir.speech_frames >= dir.min_speech_frames) publish(dir);
    dir.running = 0;
}

}  // namespace

bool direction_is_collinear(std::span<const MicPosition, kMics> positions) {
    // Every microphone's distance from the line through the two farthest apart.
    int a = 0, b = 1;
    double longest = -1.0;
    for (int i = 0; i < kMics; ++i) {
        for (int j = i + 1; j < kMics; ++j) {
            const double dx = static_cast<double>(positions[j].x) - positions[i].x;
            const double dy = static_cast<double>(positions[j].y) - positions[i].y;
            if (dx * dx + dy * dy > longest) longest = dx * dx + dy * dy, a = i, b = j;
        }
    }
    const double length = std::sqrt(longest);
    if (length == 0.0) return true;
    const double ux = (static_cast<double>(positions[b].x) - positions[a].x) / length;
    const double uy = (static_cast<double>(positions[b].y) - positions[a].y) / length;
    for (int m = 0; m < kMics; ++m) {
        const double dx = static_cast<double>(positions[m].x) - positions[a].x;
        const double dy = static_cast<double>(positions[m].y) - positions[a].y;
        if (std::fabs(dx * uy - dy * ux) > kCollinearTolerance) return false;
    }
    return true;
}

void direction_configure(DirectionState& dir, const SteeringGeometry& geometry, bool linear) {
    dir = DirectionState{};
    const double rate = static_cast<double>(geometry.sample_rate);
    const double speed = static_cast<double>(geometry.sound_speed);
    const double bin_hz = rate * static_cast<double>(kBinWidthPerHz);

    // The pairs' baselines r_i - r_j and the longest.
    double longest = 0.0;
    double base_x[kMicPairs], base_y[kMicPairs];
    int longest_pair = 0;
    for (int p = 0; p < kMicPairs; ++p) {
        const MicPosition& a = geometry.positions[kPairFirst[p]];
        const MicPosition& b = geometry.positions[kPairSecond[p]];
        base_x[p] = static_cast<double>(a.x) - static_cast<double>(b.x);
        base_y[p] = static_cast<double>(a.y) - static_cast<double>(b.y);
        const double length = std::sqrt(base_x[p] * base_x[p] + base_y[p] * base_y[p]);
        if (length > longest) longest = length, longest_pair = p;
    }

    // The band: 300 Hz to 8 kHz or 0.9 of half the rate, whichever is
    // lower, every bin_stride-th bin so that at most kDirectionBins are
    // used. An aperture so wide that the rows would hold fewer than
    // kMinDelayPointsPerPeriod points per period of the top lowers the top
    // (a wide array resolves directions at low frequencies already).
    double top_hz = std::min(kNyquistShare * 0.5 * rate, static_cast<double>(kDirectionHighHz));
    if (longest > 0.0) {
        const double rows_top = static_cast<double>(kDirectionMaxLag - 2) * speed / (kMinDelayPointsPerPeriod * longest);
        top_hz = std::max(std::min(top_hz, rows_top), 2.0 * static_cast<double>(kDirectionLowHz));
    }
    const int low = static_cast<int>(std::ceil(static_cast<double>(kDirectionLowHz) / bin_hz));
    const int high = static_cast<int>(std::floor(top_hz / bin_hz));
    const int span = high - low + 1;
    dir.first_bin = low;
    dir.bin_stride = (span + kDirectionBins - 1) / kDirectionBins;
    dir.bin_count = (high - low) / dir.bin_stride + 1;
    dir.group_count = (dir.bin_count + 3) / 4;
    dir.norm = 1.0f / static_cast<float>(kMicPairs * dir.bin_count);

    // The delay grid: kDelayPointsPerPeriod points per period of the band's
    // top, coarser if the longest pair would need more than the rows hold.
    const double top_bin_hz = static_cast<double>(high) * bin_hz;
    const double delay_step = std::max(1.0 / (kDelayPointsPerPeriod * top_bin_hz),
                                       longest / (speed * static_cast<double>(kDirectionMaxLag - 2)));
    dir.delay_step = static_cast<float>(delay_step);
    for (int p = 0; p < kMicPairs; ++p) {
        dir.pair_x[p] = static_cast<float>(base_x[p] / (speed * delay_step));
        dir.pair_y[p] = static_cast<float>(base_y[p] / (speed * delay_step));
        const double reach = std::sqrt(base_x[p] * base_x[p] + base_y[p] * base_y[p]) / (speed * delay_step);
        dir.pair_extent[p] = std::min(static_cast<int32_t>(std::ceil(reach)) + 2, int32_t{kDirectionMaxLag});
        dir.lag_count = std::max(dir.lag_count, dir.pair_extent[p]);
    }

    // The diffuse field's coherence per pair and bin, sinc(omega d / c).
    for (int b = 0; b < dir.bin_count; ++b) {
        const double omega = 2.0 * kPi * static_cast<double>(low + b * dir.bin_stride) * bin_hz;
        for (int p = 0; p < kMicPairs; ++p) {
            const double kd = omega * std::sqrt(base_x[p] * base_x[p] + base_y[p] * base_y[p]) / speed;
            const double g = kd > 0.0 ? std::sin(kd) / kd : 1.0;
            dir.diffuse[p][b] = static_cast<float>(std::min(g, kMaxDiffuseCoherence));
        }
    }
    // Phase step of one delay step per bin (padding bins: 1, with zero
    // cross-spectra).
    for (int b = 0; b < kDirectionBins; ++b) {
        dir.step_re[b] = 1.0f;
        if (b >= dir.bin_count) continue;
        const int k = low + b * dir.bin_stride;
        dir.bin_index[b] = k;
        const double phase = 2.0 * kPi * static_cast<double>(k) * bin_hz * delay_step;
        dir.step_re[b] = static_cast<float>(std::cos(phase));
        dir.step_im[b] = static_cast<float>(-std::sin(phase));
    }

    // The azimuth grid: the whole circle, or for a line the half plane from
    // the line's direction (taken in [0, 180)) through 180 degrees.
    if (linear) {
        // From the longest pair's second microphone to its first, reversed
        // into [0, 180) if need be.
        double line_deg = std::atan2(-base_y[longest_pair], -base_x[longest_pair]) * kDegreesPerRadian;
        if (line_deg < 0.0) line_deg += 180.0;
        if (line_deg >= 180.0) line_deg -= 180.0;
        dir.grid_start_deg = static_cast<float>(line_deg);
        dir.grid_count = static_cast<int32_t>(180.0f / kDirectionGridStepDeg) + 1;
        dir.full_circle = 0;
    } else {
        dir.grid_start_deg = 0.0f;
        dir.grid_count = static_cast<int32_t>(360.0f / kDirectionGridStepDeg);
        dir.full_circle = 1;
    }

    // Smoothing: e^(-hop / T) of the old per speech frame.
    const double hop_seconds = static_cast<double>(kFrameSamples) / rate;
    dir.smoothing = static_cast<float>(1.0 - std::exp(-hop_seconds / static_cast<double>(kDirectionSmoothingSeconds)));
    dir.min_speech_frames = static_cast<int32_t>(std::ceil(static_cast<double>(kDirectionMinSpeechSeconds) / hop_seconds));
}

void direction_update(DirectionState& dir, std::span<const Complex[kMics], kBins> mic_spectrum, const CovState& cov,
                      bool speech) {
    update(dir, mic_spectrum, cov.noise_psd, &cov, true, speech, smooth_lanes, rows_lanes);
}

void direction_update_plain(DirectionState& dir, std::span<const Complex[kMics], kBins> mic_spectrum,
                            const CovState& cov, bool speech) {
    update(dir, mic_spectrum, cov.noise_psd, &cov, true, speech, smooth_plain, rows_plain);
}

void direction_update(DirectionState& dir, std::span<const Complex[kMics], kBins> mic_spectrum, NoisePower noise,
                      bool speech) {
    update(dir, mic_spectrum, noise, nullptr, true, speech, smooth_lanes, rows_lanes);
}

void direction_update_plain(DirectionState& dir, std::span<const Complex[kMics], kBins> mic_spectrum,
                            NoisePower noise, bool speech) {
    update(dir, mic_spectrum, noise, nullptr, true, speech, smooth_plain, rows_plain);
}

void direction_update(DirectionState& dir, std::span<const Complex[kMics], kBins> mic_spectrum, bool speech) {
    static const float kNoNoise[kBins][kMics] = {};
    update(dir, mic_spectrum, kNoNoise, nullptr, false, speech, smooth_lanes, rows_lanes);
}

void direction_update_plain(DirectionState& dir, std::span<const Complex[kMics], kBins> mic_spectrum, bool speech) {
    static const float kNoNoise[kBins][kMics] = {};
    update(dir, mic_spectrum, kNoNoise, nullptr, false, speech, smooth_plain, rows_plain);
}

bool direction_estimate(const DirectionState& dir, float& azimuth_deg, float& confidence) {
    if (dir.has_estimate == 0) return false;
    azimuth_deg = dir.azimuth_deg;
    confidence = dir.confidence;
    return true;
}

}  // namespace ovu
