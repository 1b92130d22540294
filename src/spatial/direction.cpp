#include "spatial/direction.h"

#include <algorithm>
#include <cmath>

#include "kernels/kernels.h"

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
constexpr int32_t kSpeechFramesTop = 1 << 30;
constexpr double kCollinearTolerance = 1e-6;  // metres off the line

// Weight of this speech frame: a running mean over the first frames, the
// exponential smoothing's weight after them.
float frame_weight(const DirectionState& dir) {
    const float mean_weight = 1.0f / static_cast<float>(dir.speech_frames + 1);
    return mean_weight > dir.smoothing ? mean_weight : dir.smoothing;
}

// ---- Smoothing the cross-spectra -------------------------------------------

// The direction record's rows as its kernels take them.
kernels::DirectionRows direction_rows(DirectionState& dir) {
    return {dir.bin_count, dir.group_count, dir.bin_index,     dir.bin_weight, dir.cross_re,    dir.cross_im,
            dir.clean_re,  dir.diffuse,     dir.phasor_re,     dir.phasor_im,  dir.step_re,     dir.step_im,
            dir.lag_response, dir.pair_extent};
}

// Where the smoothing reads each band bin's noise covariance: with fast
// paths in R's own lane layout, otherwise copied into rows laid out alike
// (the entries above the diagonal held as the entries below, whose
// imaginary parts the smoothing negates back: the same values).
struct CovarianceView {
    const float* at[kDirectionBins];
    float copied[kFastPaths ? 1 : kDirectionBins][16];  // the plain paths' copies
};
kernels::DirectionCovariance covariance_view(const DirectionState& dir, const CovState* cov, CovarianceView& view) {
    if (cov == nullptr) return {nullptr, 0};
    for (int b = 0; b < 4 * dir.group_count; ++b) {
        const int k = dir.bin_index[b];
        if constexpr (kFastPaths) {
            view.at[b] = &cov->noise_cov[0].e[0].re + (k / 4) * kCovGroupFloats + bf_cov_lane_offset(0, k % 4);
            continue;
        }
        float* rows = view.copied[b];
        for (int m = 0; m < kMics; ++m) rows[bf_cov_lane_vector(m, m)] = bf_noise_cov_entry(*cov, k, m, m).re;
        for (int i = 0; i < kMics; ++i) {
            for (int j = i + 1; j < kMics; ++j) {
                // Entry (i, j) held as the entry below, (j, i).
                const Complex r = bf_noise_cov_entry(*cov, k, i, j);
                rows[bf_cov_lane_vector(j, i)] = r.re;
                rows[bf_cov_lane_vector(j, i) + 1] = -r.im;
            }
        }
        view.at[b] = rows;
    }
    return {view.at, kFastPaths ? 16 : 4};
}
static_assert(bf_cov_lane_offset(4, 0) - bf_cov_lane_offset(0, 0) == 16 && bf_cov_lane_offset(1, 0) == 1,
              "a bin's blocks lie 16 floats apart in the lanes (4 in the copies), a block's values side by side");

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
constexpr double kMaxDiffuseCoherence = 0.98;

// The evaluation's real parts with nothing taken out: without noise powers
// a bin's coherence that falls short of 1 may be the noise's as well as the
// reverberation's, and the two cannot be told apart.
void keep_diffuse(DirectionState& dir) {
    for (int p = 0; p < kMicPairs; ++p) {
        for (int b = 0; b < dir.bin_count; ++b) dir.clean_re[p][b] = dir.cross_re[p][b];
    }
}

// One frame of the estimate, its kernels' plain or four-lane bodies by
// kLanes.
template <bool kLanes>
void update(DirectionState& dir, std::span<const Complex[kMics], kBins> mic_spectrum, NoisePower noise,
            const CovState* cov, bool with_noise, bool speech) {
    if (dir.grid_count == 0) return;  // a cleared record, never configured
    const kernels::DirectionRows rows = direction_rows(dir);
    if (speech) {
        const float w = frame_weight(dir);
        CovarianceView view;
        const kernels::DirectionCovariance covariance = covariance_view(dir, cov, view);
        const float weights = kLanes ? kernels::direction_smooth_lanes(rows, mic_spectrum.data(), noise.data(), covariance, w)
                                     : kernels::direction_smooth_plain(rows, mic_spectrum.data(), noise.data(), covariance, w);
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
        if (dir.next_row == 0) {
            if (!with_noise) {
                keep_diffuse(dir);
            } else if (kLanes) {
                kernels::remove_diffuse_lanes(rows);
            } else {
                kernels::remove_diffuse_plain(rows);
            }
        }
        if (kLanes) {
            kernels::direction_rows_lanes(rows, dir.next_row, last);
        } else {
            kernels::direction_rows_plain(rows, dir.next_row, last);
        }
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
    update<true>(dir, mic_spectrum, cov.noise_psd, &cov, true, speech);
}

void direction_update_plain(DirectionState& dir, std::span<const Complex[kMics], kBins> mic_spectrum,
                            const CovState& cov, bool speech) {
    update<false>(dir, mic_spectrum, cov.noise_psd, &cov, true, speech);
}

void direction_update(DirectionState& dir, std::span<const Complex[kMics], kBins> mic_spectrum, NoisePower noise,
                      bool speech) {
    update<true>(dir, mic_spectrum, noise, nullptr, true, speech);
}

void direction_update_plain(DirectionState& dir, std::span<const Complex[kMics], kBins> mic_spectrum,
                            NoisePower noise, bool speech) {
    update<false>(dir, mic_spectrum, noise, nullptr, true, speech);
}

void direction_update(DirectionState& dir, std::span<const Complex[kMics], kBins> mic_spectrum, bool speech) {
    static const float kNoNoise[kBins][kMics] = {};
    update<true>(dir, mic_spectrum, kNoNoise, nullptr, false, speech);
}

void direction_update_plain(DirectionState& dir, std::span<const Complex[kMics], kBins> mic_spectrum, bool speech) {
    static const float kNoNoise[kBins][kMics] = {};
    update<false>(dir, mic_spectrum, kNoNoise, nullptr, false, speech);
}

bool direction_estimate(const DirectionState& dir, float& azimuth_deg, float& confidence) {
    if (dir.has_estimate == 0) return false;
    azimuth_deg = dir.azimuth_deg;
    confidence = dir.confidence;
    return true;
}

}  // namespace ovu
