// Direction of the talker: steered response power with the phase transform
// (SRP-PHAT) over the four microphones' spectra, on a grid of azimuths in
// the array's plane.
//
// Azimuths follow the geometry's axes: degrees from +x toward +y (the look
// direction is 90), reported in (-180, 180]. A plane wave from azimuth theta
// reaches microphone m earlier by (r_m . u(theta)) / c, so pair (i, j)'s
// cross-spectrum X_i conj(X_j) turns by omega * tau_ij(theta), with
// tau_ij(theta) = ((r_i - r_j) . u(theta)) / c.
//
// The response is evaluated as the sum over the six pairs of each pair's
// phase-transformed cross-correlation at that pair's delay (the same sum as
// steering the cross-spectra, term by term): per pair the correlation
//   R_ij(tau) = sum over the band's bins k of Re(S_ij(k) e^(-j omega_k tau))
// on a grid of delays l * delay_step, |l| <= the pair's extent, and then per
// azimuth P(theta) = sum over pairs of R_ij(tau_ij(theta)), R read between
// its four nearest delays by cubic interpolation. The delay grid is what the
// bins are multiplied out against, so its cost does not grow with the
// azimuth grid; the azimuth pass costs six interpolations per azimuth.
//
// S_ij is the smoothed cross-spectrum of the phase-transformed spectra
// X_m / |X_m| (so |S_ij| <= 1), averaged over the frames the caller marks
// as speech: a running mean over the first kDirectionSmoothingSeconds of
// speech, then exponential with that time constant. Given the noise
// trackers' powers, each bin counts by its share above the noise and the
// noise's own cross-spectrum (the noise covariance's shape at those powers)
// is taken out of it before it is smoothed in; at the start of each
// evaluation the talker's reverberation, a diffuse field whose coherence
// sinc(omega d_ij / c) is real, is taken out of the real parts the rows
// read (see remove_diffuse: without it, in a room of RT60 0.3 s, the line's
// and the half circle's estimates sat 15 to 16 degrees toward broadside or
// the middle of the aperture where a white noise leaves the talker only
// the low bins).
//
// The work of one evaluation is spread over frames: each call runs either
// kDirectionRowsPerFrame delay rows or kDirectionAzimuthsPerFrame azimuths
// (an evaluation takes 2 to 6 frames); its rows see cross-spectra a few
// speech frames apart, which changes them by a few hundredths of the
// smoothing's memory against one snapshot.
//
// The band runs from 300 Hz (below it a few centimetres turn the phases by
// a few tenths of a radian, under the noise's) to 8 kHz or 0.9 of half the
// rate, and is not cut at any pair's aliasing frequency c / (2 d): a pair
// longer than half a wavelength has several delays in phase at one bin, but
// they move with the frequency and only the true one is in phase across the
// band, so the broadband sum keeps one peak; cut at the longest pair's
// limit (1.1 kHz for the 5 cm line) the estimates stray 4 to 11 times as
// far and a talker's confidence falls to between an eighth and a half. At
// most kDirectionBins of the band's bins are used, every bin_stride-th:
// bins a few apart are nearly redundant after the 512-point Hamming window,
// and the delays these arrays need are far inside the 1 / stride-spacing
// period that sampling the band brings. The 2-degree grid samples the
// narrowest peak of arrays up to 15 cm (half-width about 9 degrees) with four
// points or more; the parabola through the top three refines it.
//
// Confidence: with P normalised by its largest possible value (6 pairs
// times the band's bins: one coherent plane wave, every bin and pair in
// phase), confidence = P(peak) - mean over the grid of P, held to [0, 1]:
// how far the peak stands above the response's average, as a share of a
// perfect plane wave's peak. One talker 10 dB above uncorrelated noise
// gives 0.6 to 0.76 for the arrays of 5 to 6.5 cm, about 0.3 at 0 dB, and
// about 0.5 in a diffuse field 5 dB below it; a diffuse field alone, whose
// cross-spectra have no common direction, under 0.05, and uncorrelated
// noise alone about 0.01.
#pragma once

#include <cstdint>
#include <span>
#include <type_traits>

#include "common/constants.h"
#include "kernels/kernels.h"
#include "spatial/covariance.h"
#include "spatial/geometry.h"

namespace ovu {

using kernels::kMicPairs;         // 6
using kernels::kDirectionBins;    // band bins at most (a multiple of four)
using kernels::kDirectionMaxLag;  // delay steps each side of zero at most
using kernels::kDirectionLagRow;  // one pair's delays, -32..32, and padding
inline constexpr int kDirectionRowsPerFrame = 12;            // delay rows one call evaluates
inline constexpr int kDirectionAzimuthsPerFrame = 48;        // or azimuths
inline constexpr float kDirectionGridStepDeg = 2.0f;
inline constexpr float kDirectionLowHz = 300.0f;             // band bottom
inline constexpr float kDirectionHighHz = 8000.0f;           // band top, at most (0.9 of Nyquist below it, lower for wide arrays)
inline constexpr float kDirectionSmoothingSeconds = 0.25f;   // the cross-spectra's memory, in speech
inline constexpr float kDirectionMinSpeechSeconds = 0.1f;    // speech before the first estimate

// Everything the direction stage keeps from frame to frame.
struct DirectionState {
    // The rows the lanes load come first, each on 16 bytes from the
    // record's start. The per-bin phase step of one delay step, e^(-j omega_k delay_step),
    // and the phasor of the delay row being evaluated, e^(-j omega_k l delay_step).
    float step_re[kDirectionBins];
    float step_im[kDirectionBins];
    float phasor_re[kDirectionBins];
    float phasor_im[kDirectionBins];
    // Smoothed phase-transformed cross-spectra, pair by pair (pairs in the
    // order (0,1) (0,2) (0,3) (1,2) (1,3) (2,3)).
    float cross_re[kMicPairs][kDirectionBins];
    float cross_im[kMicPairs][kDirectionBins];
    // Each pair's correlation at delays -kDirectionMaxLag..kDirectionMaxLag
    // (index l + kDirectionMaxLag), as far as the pair's extent.
    float lag_response[kMicPairs][kDirectionLagRow];
    // The real parts the evaluation's rows read: the cross-spectra's at its
    // start, less the reverberation's part (the imaginary parts are read as
    // they stand: the diffuse field's coherence is real).
    float clean_re[kMicPairs][kDirectionBins];
    // The diffuse field's coherence per pair and band bin, sinc(omega d / c),
    // held below 0.98.
    float diffuse[kMicPairs][kDirectionBins];
    // Each band bin's weight times the talker's share of its power
    // (1 - N / P), smoothed as the cross-spectra: what the talker's
    // cross-spectra, direct and reverberant, add up to in that bin.
    float bin_weight[kDirectionBins];
    // Configuration: the band, the grids and the smoothing.
    int32_t first_bin;     // lowest band bin
    int32_t bin_stride;    // the band's bins are first_bin + b * bin_stride
    int32_t bin_count;     // band bins used, 1..kDirectionBins
    int32_t group_count;   // groups of four bins (the last padded with zeros)
    int32_t lag_count;     // largest pair extent in delay steps, rows 0..lag_count
    int32_t grid_count;    // azimuths: 180 (planar) or 91 (linear: the half plane)
    int32_t min_speech_frames;  // speech frames before an estimate exists
    int32_t full_circle;   // 1: the grid wraps at 360 degrees
    float grid_start_deg;  // azimuth of grid point 0
    float smoothing;       // weight of a new frame once the running mean is over
    float delay_step;      // seconds between delay grid points
    float norm;            // 1 / (pairs * bins): a fully coherent response is 1
    float pair_x[kMicPairs];   // (x_i - x_j) / (c * delay_step): baseline in delay steps
    float pair_y[kMicPairs];
    int32_t pair_extent[kMicPairs];  // |baseline| in delay steps, rounded up, plus two
    int32_t bin_index[kDirectionBins];  // spectrum bin of each band bin
    // Progress.
    int32_t speech_frames;  // speech frames smoothed in (held at its top)
    int32_t next_row;       // delay row the next call evaluates; lag_count + 1: the azimuth pass
    int32_t next_azimuth;   // grid point the azimuth pass's next slice starts at
    int32_t pass_best;      // the pass's peak so far: its grid point and response
    float pass_peak;
    float pass_sum;         // sum of the pass's responses so far
    int32_t pending;        // 1 while the cross-spectra changed since the evaluation began
    int32_t running;        // 1 while an evaluation is under way
    int32_t has_estimate;   // 1 once an estimate has been published
    float azimuth_deg;      // the published estimate
    float confidence;
    float weight_mean;      // the bins' weights, averaged over bins and smoothed as the cross-spectra
    int32_t reserved[2];    // keeps the record a multiple of 16 bytes
};
static_assert(std::is_trivially_copyable_v<DirectionState>);
static_assert(sizeof(DirectionState) == 7568, "the direction record's size is part of the handle's layout");
static_assert(sizeof(DirectionState) % 16 == 0, "the next record's rows start on 16 bytes, as the lanes load them");
static_assert(kDirectionBins % 4 == 0);

// True when the four positions lie on one line (within a micrometre over
// the aperture): such an array cannot tell a direction from its mirror
// image across the line, and is configured with linear = true.
bool direction_is_collinear(std::span<const MicPosition, kMics> positions);

// Builds the band, the delay and azimuth grids and their tables for the
// geometry, and clears the smoothed spectra and the estimate. linear: the
// half plane only, from the direction of the array's longest pair through
// 180 degrees counterclockwise (0 to 180 for the built-in linear array).
void direction_configure(DirectionState& dir, const SteeringGeometry& geometry, bool linear);

// One frame: on speech frames smooths the phase-transformed cross-spectra
// of mic_spectrum into the record, then runs the next part of the
// evaluation while there is one to run (nothing once the estimate matches
// the cross-spectra). Four bins side by side in the lanes. A cleared record
// (all bytes zero, never configured) ignores every frame.
// Each bin's cross-spectra are weighted by the share of its power above
// noise (the four microphones' noise powers, as the noise trackers estimate
// them, cov.noise_psd), so that a steady noise source does not win the bins
// the talker leaves, and the noise's own cross-spectra (the noise
// covariance's shape scaled to those powers) are taken out of them, so that
// a directional noise does not pull the estimate in the bins the talker
// shares with it; the reverberation's part comes out before each
// evaluation. Given noise powers alone, the weights and the reverberation
// (the noise covariance taken as none); without either every bin counts
// fully and nothing is taken out (the noise's share and the
// reverberation's cannot then be told apart).
using NoisePower = std::span<const float[kMics], kBins>;
void direction_update(DirectionState& dir, std::span<const Complex[kMics], kBins> mic_spectrum, const CovState& cov,
                      bool speech);
void direction_update(DirectionState& dir, std::span<const Complex[kMics], kBins> mic_spectrum, NoisePower noise,
                      bool speech);
void direction_update(DirectionState& dir, std::span<const Complex[kMics], kBins> mic_spectrum, bool speech);

// The same one bin at a time: the reference the four-lane version is tested
// against (the records are equal to the bit).
void direction_update_plain(DirectionState& dir, std::span<const Complex[kMics], kBins> mic_spectrum,
                            const CovState& cov, bool speech);
void direction_update_plain(DirectionState& dir, std::span<const Complex[kMics], kBins> mic_spectrum,
                            NoisePower noise, bool speech);
void direction_update_plain(DirectionState& dir, std::span<const Complex[kMics], kBins> mic_spectrum, bool speech);

// The latest estimate: false (and the outputs untouched) when none exists,
// before kDirectionMinSpeechSeconds of speech and the evaluation after it.
bool direction_estimate(const DirectionState& dir, float& azimuth_deg, float& confidence);

}  // namespace ovu
