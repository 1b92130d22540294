// The library's SIMD kernels: every loop that runs four bins (four samples,
// four microphones) side by side, declared here and defined in this folder.
// The stages keep the algorithm and call these.
//
// Variants, by the last word of the name (docs/architecture.md has the
// glossary):
//   _plain  one element at a time: the reference arithmetic, as the
//           algorithm states it (double precision where it says).
//   _lanes  four at a time in the lane types (lanes.h), lane by lane the
//           operations of _plain in the same order: equal to it to the bit.
//   _fast   four at a time with the fast paths' arithmetic (reciprocal
//           estimates for quotients, single precision where _plain takes
//           double, polynomial exponentials, multiply-adds fused where
//           the target has a fused one, 64-bit ARM: f4_mul_add_fast):
//           within a stated bound of _plain.
//   _asm    hand-written assembly for one architecture (src/kernels/arm/,
//           32-bit ARM) of a _fast body, equal to it to the bit there; kept
//           only where the intrinsics measured 1.5 times costlier.
// A kernel's entry point without a suffix runs the body this build selects:
// _lanes where it equals _plain, else _fast (or _asm) with the fast paths.
// The selection is the last part of this header, the one place that tests
// the architecture.
//
// Rows are passed as pointers with their lengths stated; the kernels trust
// their arguments (the stages' records have the sizes stated) and cannot
// fail. Every kernel's variants are held to their references by the kernel
// harness (tests/kernels/).
#pragma once

#include <cstdint>

#include "common/constants.h"
#include "kernels/arch.h"
#include "kernels/sample_conversion.h"

#if defined(__arm__) && (defined(__ARM_FEATURE_DSP) || defined(__ARM_FEATURE_SAT))
#include <arm_acle.h>
#endif

namespace ovu::kernels {

// ----- the short-time analysis and synthesis -----

// One hop of the four microphones' interleaved 16-bit input as floats:
// to[m][t] = input[kMics t + m] for t < kFrameSamples.
void deinterleave_hop_plain(const int16_t* input, float* const to[kMics]);
void deinterleave_hop_lanes(const int16_t* input, float* const to[kMics]);

// Microphone 0 of one hop of the interleaved input: mono[t] = input[kMics t].
void first_microphone_plain(const int16_t* input, int16_t* mono);
void first_microphone_lanes(const int16_t* input, int16_t* mono);

// One hop of 16-bit samples as floats.
void hop_to_floats_plain(const int16_t* samples, float* to);
void hop_to_floats_lanes(const int16_t* samples, float* to);

// to[i] = (window[i] * scale) * from[i] for i < n (a multiple of 8); with
// scale 1, window[i] * from[i] (the same values).
void window_scaled_plain(const float* window, float scale, const float* from, float* to, int n);
void window_scaled_lanes(const float* window, float scale, const float* from, float* to, int n);

// One hop of each of the four microphones windowed: to[m kFftSize + i] =
// window[i] * from[m kFftSize + i] for i < kFrameSamples, m < kMics.
void window_mics_hop_plain(const float* window, const float* from, float* to);
void window_mics_hop_lanes(const float* window, const float* from, float* to);

// Bins 0 to kBins - 2 of the four microphones' spectra into the bin-major
// rows: rows[k][m] = spectra[m][k]; the last bin is left to the caller.
// Each bin is read before its row is written, so a microphone's spectrum
// may lie in the rows' bytes after the row of its own bin.
void scatter_bins_plain(const Complex* const spectra[kMics], Complex (*rows)[kMics]);
void scatter_bins_lanes(const Complex* const spectra[kMics], Complex (*rows)[kMics]);

// The synthesis' window and the overlap-add in one pass over the inverse
// transform's frame s (kFftSize floats), with w(i) = window[i] *
// window_gain (window[i] itself for a gain of 1): for i < kFrameSamples
// output[i] = the 16-bit sample (s16_of) of (acc[i] + w(i) s(i)) *
// output_gain; acc[i - 128] = acc[i] + w(i) s(i) for 128 <= i < 384 and
// w(i) s(i) for 384 <= i < 512. acc's last 128 entries are neither read nor
// written.
void overlap_add_plain(const float* frame, const float* window, float window_gain, float* acc, int16_t* output,
                       float output_gain);
void overlap_add_lanes(const float* frame, const float* window, float window_gain, float* acc, int16_t* output,
                       float output_gain);

// ----- the beam -----

// The beam of every bin from the conjugated weights and the microphones'
// spectra: beam[k] = sum over m = 0..3 of weights[k][m] mics[k][m], each
// term the plain complex product (re: w.re x.re - w.im x.im, im: x.re w.im +
// w.re x.im), summed from +0 in the microphones' order.
void beam_sum_plain(const Complex (*weights)[kMics], const Complex (*mics)[kMics], Complex* beam);
void beam_sum_lanes(const Complex (*weights)[kMics], const Complex (*mics)[kMics], Complex* beam);
// The same with each term's second product and its difference or sum fused
// where the target fuses multiply-adds (64-bit ARM): within a unit in the
// last place per term of the sum of the products' magnitudes; elsewhere
// beam_sum_lanes's values.
void beam_sum_fast(const Complex (*weights)[kMics], const Complex (*mics)[kMics], Complex* beam);

// 1 / x as the fast kernels' reciprocal gives it (f4_reciprocal): within
// two units in the last place.
float reciprocal_fast(float x);

// ----- the noise covariance -----
//
// The lane layout of R and of the window's matrices with fast paths, in
// the bytes of their per-bin arrays: bins 4g to 4g + 3 side by side, one
// bin in each lane, and of each bin only the 16 reals a Hermitian matrix
// has, as 16 vectors of four lanes: the real diagonal R_00 .. R_33, then
// the real and the imaginary part of each entry below it, (1, 0), (2, 0),
// (2, 1), (3, 0), (3, 1), (3, 2). The 16 vectors lie in four blocks of
// four, each block stored bin by bin (its four values for bin 4g, then for
// bin 4g + 1, ...), which one interleaving load turns into the block's four
// vectors. Group 64 holds bin 256 in every lane.
inline constexpr int kCovGroups = (kBins + 3) / 4;        // groups of four bins
inline constexpr int kCovGroupVectors = 16;               // four-lane vectors of a group
inline constexpr int kCovGroupFloats = 4 * kCovGroupVectors;
inline constexpr int kCovLaneFloats = kCovGroups * kCovGroupFloats;  // floats of the lane layout

// The vector of a group that holds entry (i, j), i >= j: the diagonal's
// real part, or the real part of an entry below it (its imaginary part is
// the vector after).
constexpr int cov_lane_vector(int i, int j) { return i == j ? i : kMics + 2 * (i * (i - 1) / 2 + j); }

// Where lane l of vector v of a group lies, in floats from its start.
constexpr int cov_lane_offset(int v, int l) { return 16 * (v / 4) + 4 * l + v % 4; }

// Bin k's matrix from the lane layout at lanes (the entries above the
// diagonal the conjugates of those below, the diagonal real), and back:
// the diagonal's real parts and the entries below it, into every lane that
// holds bin k.
CMat4 cov_matrix_from_lanes(const float* lanes, int k);
void cov_matrix_to_lanes(const CMat4& m, float* lanes, int k);

// The trackers' rows: the microphones' spectra (bin-major), each tracker's
// noise power, smoothed presence probability and SNR memory, and (fast
// trackers) its 1 / noise power of the update before, bin by bin as the
// others.
struct TrackerRows {
    const Complex (*mics)[kMics];
    float (*noise_psd)[kMics];
    float (*spp_smoothed)[kMics];
    float (*snr_memory)[kMics];
    float* inverse_psd;
};

// One update's position: the update count n (0 the first), the sliding
// window (else the exponential average) and whether its slot holds a
// matrix to take out.
struct CovStep {
    int32_t n;
    bool sliding;
    bool window_full;
};

// The four trackers of bin k (the speech-presence-probability noise
// estimator with a fixed a-priori SNR of 15 dB, the decision-directed SNR
// and a Wiener-type gain, in double where the algorithm says), their
// noise components into noise[0..3]: one microphone at a time (_plain), the
// four in lanes (_lanes, the same values), and the fast trackers (_fast: in
// single precision, the exponential as (K + 1) 2^t by a polynomial, the
// quotients through reciprocals, 1 / sigma2 kept for the next update).
void track_bin_plain(const TrackerRows& t, int k, int32_t n, Complex* noise);
void track_bin_lanes(const TrackerRows& t, int k, int32_t n, Complex* noise);
void track_bin_fast(const TrackerRows& t, int k, int32_t n, Complex* noise);
// Phi = C / tr C of C = v v^H into R: R + Phi / 24 (less the slot's
// matrix / 24 with a full window, the slot then holding Phi) or 0.1 Phi +
// 0.9 R (in double); on one bin's matrices (h for the sliding window): one
// entry at a time (_plain), two entries a vector (_lanes, the same values).
void average_bin_plain(CMat4& r, CMat4* h, const Complex* noise, CovStep step);
void average_bin_lanes(CMat4& r, CMat4* h, const Complex* noise, CovStep step);
// The whole update with fast paths: the fast trackers of every bin and the
// averaging of four bins at a time in the lane layout (R at r, the slot's
// matrices at h), with one reciprocal of the real trace and the weights as
// single-precision multiply-accumulates: within a few units in the last
// place of average_bin_plain over the same noise.
void covariance_fast(const TrackerRows& t, float* r, float* h, CovStep step);
#if OVU_ARM32_ASM
// The same in 32-bit ARM assembly, for updates after the first (n >= 1):
// equal to covariance_fast to the bit.
void covariance_asm(const TrackerRows& t, float* r, float* h, CovStep step);
#endif

// ----- the MVDR weight solve -----
//
// The conjugated weights W[m] = conj(n_m) / q of a bin from its noise
// covariance R and steering vector d: n = R'^-1 d by the factorisation of
// the loaded copy R' = L D L^H (the loading added to the real diagonal)
// and substitution, q = d^H n (its real part). A bin whose factorisation
// breaks down (a pivot not above 1e-10, or a pivot, q or weight not finite)
// gets the delay-and-sum weights conj(d) / 4.

// The steering lanes of four bins (a group): per microphone the real parts
// of the four bins' d, then their imaginary parts negated (conj d).
inline constexpr int kSteeringGroupFloats = 8 * kMics;
void steering_group(const Complex* const d[4], float* lanes);

// One bin (the loading in double, divisions); four bins side by side, one
// in each lane, with the same operations (the same weights to the bit).
void solve_bin_plain(const CMat4& r, const Complex* d, double loading, Complex* weights);
void solve_bins_lanes(const CMat4* const r[4], const Complex* const d[4], double loading, Complex* const weights[4]);
// The fast solve of groups of four bins from R's lanes (kCovGroupFloats a
// group) and steering lanes (kSteeringGroupFloats a group), the weights
// into the bins' rows (32 floats a group): the loading added in single
// precision, the pivots' and q's reciprocals from the lanes' reciprocal,
// every product summed by a multiply-accumulate, n and q scaled by the
// last pivot so that its reciprocal is not needed; within a few units in
// the last place of solve_bins_lanes for a well-conditioned R', the same
// fallback. The _asm body's weights are those of the _fast body where
// every bin of every group was sound, which it returns as all ones (0
// otherwise: the caller solves again by the _fast body).
void solve_groups_fast(const float* r, const float* steering, int groups, float loading, float* weights);
#if OVU_ARM32_ASM
uint32_t solve_groups_asm(const float* r, const float* steering, int groups, float loading, float* weights);
#endif

// ----- the direction estimate -----

inline constexpr int kMicPairs = kMics * (kMics - 1) / 2;  // 6
inline constexpr int kDirectionBins = 48;                   // band bins at most (a multiple of four)
inline constexpr int kDirectionMaxLag = 32;                 // delay steps each side of zero at most
inline constexpr int kDirectionLagRow = 2 * kDirectionMaxLag + 4;  // one pair's delays, -32..32, and padding

// The direction stage's rows (DirectionState's, src/spatial/direction.h):
// the band's bins in groups of four (the last padded with bin 0, whose
// spectrum and noise the smoothing takes as zero), per pair the smoothed
// cross-spectra, the real parts the rows read and the diffuse field's
// coherence, the rows' phasors and steps, and the pairs' correlations
// (delay l at kDirectionMaxLag + l) as far as each pair's extent.
struct DirectionRows {
    int32_t bin_count;
    int32_t group_count;
    const int32_t* bin_index;
    float* bin_weight;
    float (*cross_re)[kDirectionBins];
    float (*cross_im)[kDirectionBins];
    float (*clean_re)[kDirectionBins];
    const float (*diffuse)[kDirectionBins];
    float* phasor_re;
    float* phasor_im;
    const float* step_re;
    const float* step_im;
    float (*lag_response)[kDirectionLagRow];
    const int32_t* pair_extent;
    int32_t noise_aware;  // 1: the smoothing also weighs each bin by how little the noise explains its frame
};
// The noise covariance of the band's bins as the smoothing reads it: band
// bin b's 16 reals in four blocks (R's lane layout, kernels.h above), block
// j at at[b] + j * stride; at null: no covariance.
struct DirectionCovariance {
    const float* const* at;
    int stride;
};

// The band bins' phase-transformed cross-spectra X_i conj(X_j) / |X_i||X_j|,
// less the noise's coherence times its share 4 N / P, weighted by
// (1 - 4 N / P)^2 where the bin's power stands 6 dB above its noise (0
// elsewhere) and smoothed in with weight w; returns the sum of the bins'
// weights. With noise_aware, each weight also times min(1, 2 (1 - q))^2,
// q = u^H C u / |u|^2 for the phase-transformed spectra u and the noise's
// coherence C = R / tr R (0 where the bin has no covariance). The quotients by estimates (a seed from the bit pattern and two
// Newton steps), the same on one bin and on four: _lanes equals _plain to
// the bit.
float direction_smooth_plain(const DirectionRows& d, const Complex (*mics)[kMics], const float (*noise)[kMics],
                             const DirectionCovariance& cov, float w);
float direction_smooth_lanes(const DirectionRows& d, const Complex (*mics)[kMics], const float (*noise)[kMics],
                             const DirectionCovariance& cov, float w);
// Delay rows first .. last - 1 of the pairs' correlations, summed in four
// partial sums added in order: _lanes equals _plain to the bit.
void direction_rows_plain(const DirectionRows& d, int first, int last);
void direction_rows_lanes(const DirectionRows& d, int first, int last);
// The rows' real parts: the cross-spectra less the reverberation's part
// (the diffuse field's coherence times twice the bin's weight not taken by
// the direct sound, solved for per pair and bin): _lanes equals _plain to
// the bit for finite rows.
void remove_diffuse_plain(const DirectionRows& d);
void remove_diffuse_lanes(const DirectionRows& d);

// ----- the dereverberation -----

inline constexpr int kDereverbMaxVars = kMics * 8;  // the stacked past frames at most: 8 taps

// One group of four bins of the dereverberation's recursive least squares
// (src/spatial/dereverb.h has the layouts, re then im of each lane): the
// group's filter G [vars][kMics][2][4] and P's upper triangle
// [vars (vars + 1) / 2][2][4], the current frame's and the taps' past
// frames' rows [kMics][2][4], and the spectrum's rows from the group's
// first bin, of which `bins` (1 to 4) are in the band. Writes the
// prediction error into the spectrum where it is not louder than the
// input, updates P and G, and returns the lanes (bit l for lane l) whose P
// stopped being positive and finite, for the stage to start afresh. _lanes
// equals _plain to the bit.
struct DereverbGroup {
    int32_t vars;  // 4 taps
    int32_t taps;
    int32_t bins;
    float forget;       // alpha
    float inv_forget;   // 1 / alpha
    float trace_bound;  // P's trace is not let grow past this
    float* filter;
    float* inverse;
    const float* current;
    const float* const* past;
    Complex (*spectrum)[kMics];
};
uint32_t dereverb_group_plain(const DereverbGroup& d);
uint32_t dereverb_group_lanes(const DereverbGroup& d);

// ----- the noise suppressor -----
//
// Its kernels work on the suppressor's per-bin rows (kBins floats each,
// the spectra kBins complex values), named as the suppressor's record and
// frame rows name them (src/ns/ns_state.h). The _fast and _lanes bodies
// cover the groups of four, bins 0 to 255; a _plain body takes any range
// of bins [first, end), and the stages give bin 256 to it where the fast
// paths take that bin in the plain way.
inline constexpr int kMinWindows = 8;   // window minima kept per store
inline constexpr int kFixedBlock = 32;  // outputs of a block of the bins' smoothing

struct NsRows {
    const Complex* spectrum;  // Y, the frame's spectrum
    Complex* output;          // X = G Y
    float noise_scale;        // beta
    float* power;             // |Y|^2
    float* post_snr;          // gamma
    float* prio_snr;          // xi
    float* v_term;            // v = gamma xi / (1 + xi)
    float* noise_power;       // lambda = beta lambda-bar
    float* prio_memory;       // eta
    float* freq_smoothed_power;    // S_f
    float* smoothed_power;         // S
    float* min_power;              // S_min
    float* window_min_power;       // S_sw
    float* absence_mask;           // I
    float* absence_mask_smoothed;  // I_f
    float* masked_power_smoothed;  // M_f
    float* cond_freq_power;        // S~_f
    float* cond_smoothed_power;    // S~
    float* cond_min_power;         // S~_min
    float* cond_window_min_power;  // S~_sw
    float* noise_presence;         // p^
    float* avg_noise_power;        // lambda-bar
    float* prio_snr_avg;           // zeta
    float* local_snr;              // zeta_loc
    float* global_snr;             // zeta_glob
    float* p_local;
    float* p_global;
    float* absence;                // q
    float* presence;               // p
    float* gain_h1;                // G_H1
    float* gain;                   // G
};

// The a-posteriori SNR gamma = |Y|^2 / max(lambda, 1e-6), the
// decision-directed a-priori SNR xi = 0.95 eta + 0.05 max(gamma - 1, 0) (in
// double) at least 10^-1.5, and v = gamma xi / (1 + xi), of bins [first,
// end).
void snr_plain(const NsRows& r, int first, int end);
// The same of bins 0 to 255 in single precision, the quotients through
// reciprocals (v as gamma times xi / (1 + xi)): within 1e-6 relative of
// snr_plain.
void snr_fast(const NsRows& r);
// |Y|^2, gamma and xi (not v) of bins 0 to 255, as snr_fast takes them.
void power_and_snr_fast(const NsRows& r);

// The smoothing in time S = 0.9 S + 0.1 S_f (in double), and the minima
// S_min = min(S_min, S), S_sw = min(S_sw, S), of bins [first, end).
void time_smoothing_plain(const NsRows& r, int first, int end);
void minima_plain(const NsRows& r, int first, int end);
// The smoothing of bins 0 to 255 in single precision (0.9 S, then 0.1 S_f
// added by a multiply-accumulate), within 2 units in the last place of
// time_smoothing_plain; the minima by NEON's minimum where the lanes are
// NEON (the same values for the non-negative powers); and the two in one
// pass.
void time_smoothing_fast(const NsRows& r);
void minima_fast(const NsRows& r);
void time_smoothing_and_minima_fast(const NsRows& r);

// The noise-like mask I = 1 where |Y|^2 < 7.636 S_min and S < 2.7722 S_min
// (compared in double), else 0, of bins [first, end).
void noise_like_plain(const NsRows& r, int first, int end);
// The same of bins 0 to 255 with the products in single precision and the
// comparisons of the bit patterns (both sides not negative), and the power
// where the mask is 1 (I |Y|^2) into masked_power. Departs from the plain
// mask only where a power lies within a unit in the last place of its
// bound.
void noise_like_fast(const NsRows& r, float* masked_power);

// Which blocks of kFixedBlock outputs of the 21-tap smoothing of the mask
// and of the masked power have inputs that are all 1 or all +0 (bits of
// a block's number); exact bit tests.
struct UniformBlocks {
    uint32_t ones, mask_zeros, power_zeros;
};
UniformBlocks uniform_blocks_plain(const float* mask, const float* masked_power);
UniformBlocks uniform_blocks_lanes(const float* mask, const float* masked_power);

// The conditional minima's last pass over bins [first, end) (whole groups
// of four, within one block of the smoothing): the quotient S~_f = M_f / I_f
// where I_f > 0, else S~ (kMixed); S_f times inverse_sum, the reciprocal of
// the taps' sum (kOnes: the mask 1 over the block); S~ (kZeros); then S~
// smoothed in time and its two minima, as time_smoothing_fast and
// minima_fast take them. The plain quotient divides; the fast one takes
// the reciprocal.
enum class BlockKind { kOnes, kZeros, kMixed };
void cond_track_plain(const NsRows& r, int first, int end);
void cond_track_fast(const NsRows& r, BlockKind kind, float inverse_sum, int first, int end);

// The speech-presence probability p^ of bins [first, end): 1 where
// gamma_min = |Y|^2 / 1.66 / max(S_min, 1e-10) is at least 3 or zeta_min =
// S / 1.66 / max(S_min, 1e-10) at least 1.67; else on the ramp (gamma_min
// above 1) 1 / (1 + (xi + 1) q / (1 - q) e^-v) with q = (3 - gamma_min) / 2;
// else 0 (in double where the algorithm says).
void noise_presence_plain(const NsRows& r, int first, int end);
// The same of bins 0 to 255 in single precision: one reciprocal of the
// biased minimum for both ratios, v from gamma and xi as snr_fast takes it,
// the lean exponential (f4_exp_negative_fast) and the quotient as
// (1 - q) / ((1 - q) + (xi + 1) q e^-v), one reciprocal; comparisons of the
// bit patterns.
void noise_presence_fast(const NsRows& r);
// The noise average lambda-bar = alpha lambda-bar + (1 - alpha) |Y|^2 with
// alpha = 0.85 + 0.15 p^ (alpha in double), and lambda = beta lambda-bar,
// of bins [first, end).
void noise_average_plain(const NsRows& r, int first, int end);
// The same in single precision (alpha and the average by multiply-
// accumulates) of bins [first, end), four at a time where it can.
void noise_average_fast(const NsRows& r, int first, int end);
// noise_presence_fast and noise_average_fast of bins 0 to 255 in one pass
// (the presence not stored: the average is its one reader).
void presence_and_average_fast(const NsRows& r);

// The switch of a minimum window: the eight stored window minima (store,
// kMinWindows rows of kBins) move one row towards the oldest and window
// becomes the newest; out = the least of the stored minima (and of
// ceiling, if capped) taken in the stored order; window restarts from
// restart. Exact; the _lanes body by NEON's minimum for the non-negative
// powers.
void switch_window_plain(float (*store)[kBins], float* window, const float* restart, bool capped, float ceiling,
                         float* out);
void switch_window_lanes(float (*store)[kBins], float* window, const float* restart, bool capped, float ceiling,
                         float* out);

// The averaged a-priori SNR zeta = 0.7 zeta + 0.3 xi of bins [first, end),
// in double; and of every bin in single precision (0.7 zeta, then 0.3 xi
// added by a multiply-accumulate for bins 0 to 255, both products rounded
// for bin 256): within 2 units in the last place.
void zeta_average_plain(const NsRows& r, int first, int end);
void zeta_average_fast(const NsRows& r);
// x[first] + ... + x[end - 1] in order from 0; and (fast) in four lanes,
// the lanes then added in order, and the rest in order.
float band_sum_plain(const float* x, int first, int end);
float band_sum_fast(const float* x, int first, int end);
// Of every bin: zeta_loc = 0.25 zeta[k - 1] + 0.5 zeta[k] + 0.25 zeta[k + 1]
// (0 beyond the ends; multiply-accumulates), zeta_loc and zeta_glob raised
// to 1e-6 where negative, and the presence factors p_local, p_global of
// both (0.005 at or below -10 dB, 1 at or above -5 dB, linear between):
// the level by a degree-5 polynomial of the mantissa, and off the ramp
// (0.01 dB beyond either end) no level at all. The plain path takes the
// levels through vec_log10.
void absence_factors_fast(const NsRows& r);
// q = min(1 - (p_global p_local) p_frame, 0.998) of every bin.
void absence_fast(const NsRows& r, float p_frame);

// The gain's fast passes over bins 0 to 255: the SNRs refreshed as
// snr_fast takes them, the ratio xi / (1 + xi) into ratio_row and G_H1 =
// the ratio times e^(E1(v) / 2) by its polynomial (1 for v below the
// smallest normal float, the ratio alone above 5); the presence probability
// p = (1 - q) / ((1 - q) + (xi + 1) q e^-v) where q < 0.9, else 0, by the
// lean exponential and one reciprocal; and the combination G = min(G_H1^p
// G_min^(1 - p), 1) by the coarse powers (bins 0 and 1: 1e-6), eta = gamma
// G_H1^2, X = G Y. gain_last_bin_fast takes bin 256 through all of it, with
// the precise power.
void gain_h1_fast(const NsRows& r, float* ratio_row);
void gain_presence_fast(const NsRows& r);
void gain_combine_fast(const NsRows& r);
void gain_last_bin_fast(const NsRows& r);

// ----- the suppressor's smoothing across bins and numerical functions -----

// out[j] = sum over t < taps of in[j + t] * kernel[t] for j < n, each sum
// taken in order from t = 0 from +0 (convolve_plain); four outputs at a
// time through the lanes (convolve_lanes), the same values.
void convolve_plain(const float* in, const float* kernel, int taps, float* out, int n);
void convolve_lanes(const float* in, const float* kernel, int taps, float* out, int n);
// convolve_lanes with the taps in registers and each group of four inputs
// formed once, for the suppressor's smoothers (21 and 31 taps; other counts
// go to convolve_lanes): the same values (but for a first product of -0,
// which stays -0). It reads up to five floats past the last input the
// outputs use, in[n + taps - 2] (the lanes of a last, partial group of four
// take inputs beyond it); the work areas' zero padding holds them. The
// _blocks form writes the blocks of kFixedBlock outputs (block b from
// out[kFixedBlock b], the last one possibly shorter) whose bit b is set in
// blocks; the outputs of the other blocks are not written. n is at most
// 32 kFixedBlock.
void convolve_fixed_lanes(const float* in, const float* kernel, int taps, float* out, int n);
void convolve_fixed_blocks_lanes(const float* in, const float* kernel, int taps, float* out, int n, uint32_t blocks);
// y[k] = sum over t < taps of x[k + t - taps / 2] kernel[t] for the kBins
// bins, the x beyond both ends taken as +0: convolve_fixed_lanes over x
// between zeros, to the same values, without a padded copy of x. With 21
// or 31 taps (and fast paths) the passes read x itself, those at the ends
// taking the inputs beyond it as +0 and leaving out the products of those;
// other counts go through a padded copy in work (kBins + taps + 8 floats).
void smooth_bins_lanes(const float* x, const float* kernel, int taps, float* work, float* y);
void smooth_bins_blocks_lanes(const float* x, const float* kernel, int taps, float* work, float* y, uint32_t blocks);
// The same for the fast paths, where the target fuses multiply-adds (64-bit
// ARM) with each product after the first and its sum rounded once: within
// a unit in the last place of the sum of the terms' magnitudes per tap;
// elsewhere the _lanes bodies' values.
void smooth_bins_fast(const float* x, const float* kernel, int taps, float* work, float* y);
void smooth_bins_blocks_fast(const float* x, const float* kernel, int taps, float* work, float* y, uint32_t blocks);

// The suppressor's array functions over groups of four (n a multiple of
// 4): log10 as Cephes' logarithm times 0.4342945, Cephes' exponential and
// the coarse power (lane_math.h); _plain one element at a time through the
// one-lane references, the same values with subnormals flushed.
void log10_plain(const float* in, float* out, int n);
void log10_lanes(const float* in, float* out, int n);
void exp_plain(const float* in, float* out, int n);
void exp_lanes(const float* in, float* out, int n);
void pow_plain(const float* base, const float* exponent, float* out, int n);
void pow_lanes(const float* base, const float* exponent, float* out, int n);

// ----- the voice activity detector -----

// c + floor(a * s16(b) / 65536), the sum wrapping as 32-bit integers: the
// band split's 32 x 16 multiply with its sum. On 32-bit ARM with the DSP
// multiplies one instruction (SMLAWB, through ACLE), the same value.
inline int32_t mulw_add(int32_t a, int32_t b, int32_t c) {
#if defined(__arm__) && defined(__ARM_FEATURE_DSP)
    return __smlawb(a, b, c);
#else
    const int32_t product =
        static_cast<int32_t>((static_cast<int64_t>(a) * static_cast<int16_t>(static_cast<uint16_t>(b))) >> 16);
    return static_cast<int32_t>(static_cast<uint32_t>(c) + static_cast<uint32_t>(product));
#endif
}

// Sums of the band split in Q11 rounded to 16-bit samples: out[i] the
// nearest integer of v[i] / 2048 (halves upwards), limited to [-32768,
// 32767], for i < n. _lanes four at a time by NEON's saturating rounding
// narrowing shift, the same integers (without NEON the plain body serves).
void round_q11_to_s16_plain(const int32_t* v, int16_t* out, int n);
void round_q11_to_s16_lanes(const int32_t* v, int16_t* out, int n);

// The detector's subframe energies: of its four bands in the 160-sample
// scratch (from samples 0, 48, 64 and 96; subframes of 4, 4, 8 and 16) the
// four subframes' sums of (v >> 3)^2, which cannot wrap (16 squares of at
// most 4096^2 stay below 2^28). _lanes forms the squares eight at a time:
// the same integers.
inline constexpr int kVadBandCount = 4;
inline constexpr int kVadSubframes = 4;
void vad_subframe_energies_plain(const int16_t* scratch, int32_t (*sub)[kVadSubframes]);
void vad_subframe_energies_lanes(const int16_t* scratch, int32_t (*sub)[kVadSubframes]);

// ----- the bodies this build runs -----

inline void vad_subframe_energies(const int16_t* scratch, int32_t (*sub)[kVadSubframes]) {
    vad_subframe_energies_lanes(scratch, sub);
}
inline void round_q11_to_s16(const int32_t* v, int16_t* out, int n) { round_q11_to_s16_lanes(v, out, n); }

inline UniformBlocks uniform_blocks(const float* mask, const float* masked_power) {
    return uniform_blocks_lanes(mask, masked_power);
}

inline void deinterleave_hop(const int16_t* input, float* const to[kMics]) { deinterleave_hop_lanes(input, to); }
inline void first_microphone(const int16_t* input, int16_t* mono) { first_microphone_lanes(input, mono); }
inline void hop_to_floats(const int16_t* samples, float* to) { hop_to_floats_lanes(samples, to); }
inline void window_scaled(const float* window, float scale, const float* from, float* to, int n) {
    window_scaled_lanes(window, scale, from, to, n);
}
inline void window_mics_hop(const float* window, const float* from, float* to) {
    window_mics_hop_lanes(window, from, to);
}
inline void scatter_bins(const Complex* const spectra[kMics], Complex (*rows)[kMics]) {
    scatter_bins_lanes(spectra, rows);
}
inline void overlap_add(const float* frame, const float* window, float window_gain, float* acc, int16_t* output,
                        float output_gain) {
    overlap_add_lanes(frame, window, window_gain, acc, output, output_gain);
}

inline void beam_sum(const Complex (*weights)[kMics], const Complex (*mics)[kMics], Complex* beam) {
    if constexpr (kFastPaths) {
        beam_sum_fast(weights, mics, beam);
    } else {
        beam_sum_lanes(weights, mics, beam);
    }
}

// The fast solve: on 32-bit ARM the assembly, and the four-lane body again
// where some bin failed its tests.
inline void solve_groups(const float* r, const float* steering, int groups, float loading, float* weights) {
#if OVU_ARM32_ASM
    if (solve_groups_asm(r, steering, groups, loading, weights) != 0) return;
#endif
    solve_groups_fast(r, steering, groups, loading, weights);
}

// The fast covariance update: on 32-bit ARM the assembly for every update
// after the first.
inline void covariance(const TrackerRows& t, float* r, float* h, CovStep step) {
#if OVU_ARM32_ASM
    if (step.n != 0) return covariance_asm(t, r, h, step);
#endif
    covariance_fast(t, r, h, step);
}

}  // namespace ovu::kernels

#include "kernels/echo_kernels.h"
