#include "reference/frame_reference.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <utility>

namespace ovu_ref {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kN = 512;
// A quarter of kN, so every output sample is the sum of four overlapping frames.
constexpr int kHop = 128;

// Speech-presence prior SNR of the microphone noise trackers: 15 dB.
constexpr double kTrackerSnr = 31.6227766;
// Diagonal loading of the weight solve.
constexpr double kLoading = 1e-4;
// Suppressor constants.
constexpr double kNoiseFloor = 1e-6;                 // smallest noise power divisor
constexpr double kPrioSnrMin = 0.03162277660168379;  // -15 dB
// An amplitude ratio, 10^(-15/20), whereas kPrioSnrMin is a power ratio, 10^(-15/10); hence two
// values for the same -15 dB.
constexpr double kGainMin = 0.17782794100389228;     // -15 dB
constexpr double kSmallest = 1e-6;                   // smallest factor and gain

// 21-tap bin smoothing kernel, offsets -10 .. 10.
constexpr std::array<double, 21> kBinKernel = {0.0018, 0.0072, 0.0157, 0.0266, 0.039, 0.0519, 0.0643,
                                   0.0752, 0.0837, 0.0891, 0.0909, 0.0891, 0.0837, 0.0752,
                                   0.0643, 0.0519, 0.039,  0.0266, 0.0157, 0.0072, 0.0018};

// Sum over the offsets -half .. half of kernel[m + half] x[k + m], the terms
// beyond the edges left out.
template <size_t N>
PerBin smooth(const PerBin& x, const std::array<double, N>& kernel) {
    constexpr int half = static_cast<int>(N / 2);
    PerBin y{};
    for (int k = 0; k < kBins; ++k) {
        double s = 0;
        for (int m = -half; m <= half; ++m) {
            const int i = k + m;
            // Dropped terms are not made up for by rescaling, so the edges read low: with
            // kBinKernel a flat input of 1 gives about 1 in mid-spectrum but 0.545 at bin 0.
            if (i >= 0 && i < kBins) s += kernel[m + half] * x[i];
        }
        y[k] = s;
    }
    return y;
}

PerBin smooth_bins(const PerBin& x) { return smooth(x, kBinKernel); }

// 31-tap Hann smoothing of the averaged a-priori SNR, offsets -15 .. 15:
// (1 + cos(pi m / 16)) / 32.
PerBin smooth_wide(const PerBin& x) {
    static const std::array<double, 31> kernel = [] {
        std::array<double, 31> g{};
        for (int m = -15; m <= 15; ++m) g[m + 15] = (1.0 + std::cos(kPi * m / 16.0)) / 32.0;
        return g;
    }();
    return smooth(x, kernel);
}

// The four-lane power approximation that the gains carry: log2 of the base
// by a fifth-order polynomial of its mantissa, 2^f of the fractional part
// f = t - i, i = trunc(t - 1/2), by a second-order one. Where t - 1/2 is
// within 1/256 of a nonzero integer n, the values of the truncations either
// side of n are mixed linearly in t - 1/2, half and half at n.
double lane_pow(double base, double exponent) {
    int e = 0;
    const double m = 2.0 * std::frexp(std::fabs(base), &e);  // 1 <= m < 2
    const double poly =
        ((((-0.034436006 * m + 0.31821337) * m - 1.2315303) * m + 2.5988452) * m - 3.324199) * m + 3.11579;
    const double log2_base = (e - 1) + (m - 1.0) * poly;
    const double t = std::max(std::min(exponent * log2_base, 129.0), -126.99999);
    const auto exp2_with = [t](double i) {
        const double f = t - i;
        return (1.0017247 + f * (0.6576363 + f * 0.33718944)) * std::ldexp(1.0, static_cast<int>(i));
    };
    constexpr double kBlend = 1.0 / 256.0;
    const double x = t - 0.5, n = std::round(x);
    if (n != 0.0 && std::fabs(x - n) < kBlend) {
        const double below = n > 0 ? n - 1.0 : n;  // the truncation just below n, then just above
        const double w = (x - (n - kBlend)) / (2.0 * kBlend);
        return (1.0 - w) * exp2_with(below) + w * exp2_with(below + 1.0);
    }
    return exp2_with(std::trunc(x));
}

// Bins 0 .. 255 go through the four-lane approximation, bin 256 through the
// exact function.
double bin_pow(int k, double base, double exponent) {
    return k < 256 ? lane_pow(base, exponent) : std::pow(base, exponent);
}

// Exponential integral E1(x), x > 0, to double precision.
double expint_e1(double x) {
    // Power series -gamma - ln x - sum of (-x)^i / (i i!), where term holds (-x)^i / i!. At x = 1
    // it runs -0.5772 + 1 - 0.25 + 0.0556 - ... = 0.2194. The logarithm is why x must be above
    // zero.
    if (x <= 1.0) {
        double sum = -0.57721566490153286 - std::log(x), term = 1.0;
        for (int i = 1; i < 200; ++i) {
            term *= -x / i;
            const double d = -term / i;
            sum += d;
            if (std::fabs(d) < std::fabs(sum) * 1e-17) break;
        }
        return sum;
    }
    // Continued fraction for larger x, evaluated by Lentz's method: h is multiplied by a
    // correction each round until that correction reaches 1. The huge starting c makes a / c
    // vanish in the first round.
    double b = x + 1.0, c = 1e300, d = 1.0 / b, h = d;
    for (int i = 1; i < 200; ++i) {
        const double a = -static_cast<double>(i) * i;
        b += 2.0;
        d = 1.0 / (a * d + b);
        c = b + a / c;
        const double delta = c * d;
        h *= delta;
        if (std::fabs(delta - 1.0) < 1e-16) break;
    }
    return h * std::exp(-x);
}

// Presence factor of a level in dB: 0.005 at or below -10 dB, 1 at or
// above -5 dB, linear in between.
double level_factor(double level_db) {
    if (level_db <= -10.0) return 0.005;
    // Meets both neighbours without a step: -7.5 dB gives 0.005 + 0.995 * 0.5 = 0.5025.
    if (level_db < -5.0) return 0.005 + 0.995 * (level_db + 10.0) / 5.0;
    return 1.0;
}

// Solves a z = b for a 4x4 complex matrix by Gaussian elimination with
// partial pivoting.
std::array<cplx, 4> solve4(Matrix4 a, std::array<cplx, 4> b) {
    // Both arguments are copies, so the elimination can overwrite them. Taking the largest
    // remaining entry as pivot avoids dividing by a zero or tiny diagonal; a singular matrix is
    // not detected, so the caller must rule it out.
    for (int col = 0; col < 4; ++col) {
        int pivot = col;
        for (int r = col + 1; r < 4; ++r)
            if (std::abs(a[r * 4 + col]) > std::abs(a[pivot * 4 + col])) pivot = r;
        if (pivot != col) {
            for (int j = 0; j < 4; ++j) std::swap(a[col * 4 + j], a[pivot * 4 + j]);
            std::swap(b[col], b[pivot]);
        }
        for (int r = col + 1; r < 4; ++r) {
            const cplx f = a[r * 4 + col] / a[col * 4 + col];
            for (int j = col; j < 4; ++j) a[r * 4 + j] -= f * a[col * 4 + j];
            b[r] -= f * b[col];
        }
    }
    std::array<cplx, 4> z{};
    for (int r = 3; r >= 0; --r) {
        cplx s = b[r];
        for (int j = r + 1; j < 4; ++j) s -= a[r * 4 + j] * z[j];
        z[r] = s / a[r * 4 + r];
    }
    return z;
}

// Real input makes bins 257 .. 511 conjugate mirrors of 255 .. 1, so only the first 257 are kept.
std::array<cplx, kBins> forward512(const std::array<double, kN>& x) {
    std::vector<cplx> a(x.begin(), x.end());
    fft(a, -1);
    std::array<cplx, kBins> out{};
    std::copy(a.begin(), a.begin() + kBins, out.begin());
    return out;
}

// Inverse of a half spectrum, scaled by 1/512.
std::array<double, kN> inverse512(const std::array<cplx, kBins>& half) {
    std::vector<cplx> a(kN);
    for (int k = 0; k < kBins; ++k) a[k] = half[k];
    // Bins 0 and 256 are their own mirrors and must be real for a real signal. Complex beam
    // weights can leave an imaginary part there, which is dropped.
    a[0] = cplx(half[0].real(), 0.0);
    a[256] = cplx(half[256].real(), 0.0);
    for (int k = 1; k < 256; ++k) a[kN - k] = std::conj(half[k]);
    fft(a, +1);
    std::array<double, kN> out{};
    for (int i = 0; i < kN; ++i) out[i] = a[i].real() / kN;
    return out;
}

// Adds a frame into an accumulator, writes its first 128 samples scaled,
// limited and truncated toward zero, and moves the accumulator on.
void overlap_add(const std::array<double, kN>& frame, std::array<double, kN>& acc, int16_t* out,
                 double gain) {
    // acc holds the unfinished sums of earlier frames. Only its first 128 samples have received
    // all four contributions after this addition, so only those are written out.
    for (int i = 0; i < kN; ++i) acc[i] += frame[i];
    for (int i = 0; i < kHop; ++i) {
        const double v = acc[i] * gain;
        // Limiting comes before the cast because converting an out-of-range double to int16_t is
        // undefined.
        out[i] = v > 32767.0 ? int16_t{32767} : v < -32768.0 ? int16_t{-32768} : static_cast<int16_t>(std::trunc(v));
    }
    std::copy(acc.begin() + kHop, acc.end(), acc.begin());
    std::fill(acc.end() - kHop, acc.end(), 0.0);
}

// Gives a 1-based bin number, so users subtract 1 to index. At 16 kHz, 500 Hz gives 1 + 16 = 17,
// which is index 16.
double band_edge(double hz, double fs) { return std::round(1.0 + hz / fs * 512.0); }

}  // namespace

// The length must be a power of two, since both the reordering and the doubling passes rely on it.
// Both directions share one table; the inverse conjugates the factor through sign.
void fft(std::vector<cplx>& a, int sign) {
    const size_t n = a.size();
    // e^(-j2pi k/n) for k < n/2, kept for the lengths in use (512, and the
    // test scenes' length).
    static std::map<size_t, std::vector<cplx>> tables;
    std::vector<cplx>& twiddle = tables[n];
    if (twiddle.empty()) {
        twiddle.resize(n / 2);
        for (size_t k = 0; k < n / 2; ++k)
            twiddle[k] = std::polar(1.0, -2.0 * kPi * static_cast<double>(k) / static_cast<double>(n));
    }
    // Reorders the input by bit-reversed index, j being i with its bits mirrored: for length 8,
    // entry 1 swaps with 4 and 3 with 6. The test i < j swaps each pair once; without it the
    // second visit would undo the first.
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        // One table serves all pass lengths by striding: for n = 512 and len = 8 the stride is 64,
        // so entry 64 k is e^(-j2pi k/8).
        const size_t half = len / 2, stride = n / len;
        for (size_t i = 0; i < n; i += len) {
            for (size_t k = 0; k < half; ++k) {
                // The butterfly in real arithmetic (the complex product's
                // library call for infinities is not needed here).
                const double wr = twiddle[k * stride].real(), wi = sign * -twiddle[k * stride].imag();
                const cplx x = a[i + k + half], u = a[i + k];
                const cplx v(x.real() * wr - x.imag() * wi, x.real() * wi + x.imag() * wr);
                a[i + k] = u + v;
                a[i + k + half] = u - v;
            }
        }
    }
}

FrameReference::FrameReference(const RefSetup& setup)
    : fs_(setup.init.sample_rate),
      sound_speed_(331.0 + 0.6 * setup.config.temperature),
      output_gain_(setup.config.output_gain),
      noise_scale_(setup.config.noise_supression_mode / 10.0),
      sliding_(setup.config.noise_estimation != 0),
      vad_enable_(setup.config.vad_enable != 0),
      cov_(kBins),
      cov_history_(kSlots, std::vector<Matrix4>(kBins)) {
    const double spacing = setup.init.mic_distance / 100.0;
    for (int m = 0; m < kMics; ++m) {
        if (setup.geometry == 0) {
            // Positions are centred on the array: -1.5, -0.5, 0.5 and 1.5 spacings. With y = 0 the
            // steering vector is all ones.
            pos_x_[m] = (m - 1.5) * spacing;
            pos_y_[m] = 0.0;
        } else {
            // Half circle of radius spacing / 2 from 180 degrees (mic 0) to 0 (mic 3).
            const double angle = kPi * (3 - m) / 3.0;
            pos_x_[m] = 0.5 * spacing * std::cos(angle);
            pos_y_[m] = 0.5 * spacing * std::sin(angle);
        }
    }
    frame_band_lo_ = band_edge(50.0, fs_);
    // The cap keeps the band inside the 257 bins: at 16 kHz, 10000 Hz would give bin 321.
    frame_band_hi_ = std::min(band_edge(10000.0, fs_), 257.0);
    speech_band_lo_ = band_edge(500.0, fs_);
    speech_band_hi_ = band_edge(3500.0, fs_);

    // Symmetric 512-point Hamming window.
    double energy = 0;
    for (int i = 0; i < kN; ++i) {
        window_[i] = 0.54 - 0.46 * std::cos(2.0 * kPi * i / 511.0);
        energy += window_[i] * window_[i];
    }
    // Dividing the window by this norm gives it unit energy, so white noise of variance s has an
    // expected bin power of s in the suppressor. run() multiplies the norm back at synthesis.
    window_norm_ = std::sqrt(energy);

    // Index i * 5 walks the diagonal of the 4x4 matrix, so each bin starts from the identity,
    // which favours no direction.
    for (auto& r : cov_)
        for (int i = 0; i < 4; ++i) r[i * 5] = 1.0;
    prio_memory_.fill(1.0);
}

bool FrameReference::run(const int16_t* input, int16_t* output, int speech) {
    for (int m = 0; m < kMics; ++m) {
        auto& h = mic_history_[m];
        // Keeps the latest 512 samples per microphone: the older 384 move down and the new 128 go
        // at the end.
        std::copy(h.begin() + kHop, h.end(), h.begin());
        for (int t = 0; t < kHop; ++t) h[kN - kHop + t] = input[4 * t + m];
    }
    double energy = 0;
    for (double s : mic_history_[0]) energy += s * s;
    // The energy covers the whole 512-sample history of microphone 0, so a zero hop is still
    // processed while earlier sound remains in it. On a silent return only the microphone
    // histories have moved; trackers, counters and overlap buffers stay as they were.
    if (energy < 1e-6) return false;

    analyse_mics();
    // Noise statistics adapt only on frames without speech, or on all frames when the detector is
    // disabled. Weights start at zero, so the beam stays zero until this branch has run once;
    // later speech frames reuse the last weights.
    if (!vad_enable_ || speech == 0) {
        if (!history_full_) ++history_count_;
        update_noise_covariance();
        ++history_slot_;
        ++adapt_count_;
        compute_weights();
    }

    // Beam, synthesised and limited to 16 bits.
    std::array<cplx, kBins> beam{};
    // The weights are stored conjugated, so a plain product gives the beam w^H x.
    for (int k = 0; k < kBins; ++k)
        for (int m = 0; m < kMics; ++m) beam[k] += weights_[k][m] * mic_spectrum_[k][m];
    std::array<double, kN> frame = inverse512(beam);
    for (int i = 0; i < kN; ++i) frame[i] *= window_[i];
    int16_t beam_samples[kHop];
    overlap_add(frame, beam_overlap_, beam_samples, output_gain_);

    // Suppressor on the 16-bit beam.
    std::copy(ns_history_.begin() + kHop, ns_history_.end(), ns_history_.begin());
    // Feeding back the limited, truncated samples rather than the double-precision beam carries
    // the 16-bit rounding into the suppressor.
    for (int t = 0; t < kHop; ++t) ns_history_[kN - kHop + t] = beam_samples[t];
    for (int i = 0; i < kN; ++i) frame[i] = window_[i] / window_norm_ * ns_history_[i];
    ns_in_ = forward512(frame);
    suppress();
    frame = inverse512(ns_out_);
    // Together with the analysis window this weights each sample by the squared window. Four
    // overlapping squared windows sum to about 1.59, and 1.59 * 0.63 is close to 1.
    for (int i = 0; i < kN; ++i) frame[i] *= window_[i] * window_norm_;
    overlap_add(frame, output_overlap_, output, speech ? 0.63 : output_gain_ * 0.63);

    // Wrapping at the end of the frame keeps the slot within 0 .. 23 during updates. The history
    // counts as full after 24 adaptations, so the 25th is the first to remove an old entry.
    if (history_slot_ > kSlots - 1) history_slot_ = 0;
    if (history_count_ > kSlots - 1) history_full_ = true;
    return true;
}

void FrameReference::analyse_mics() {
    for (int m = 0; m < kMics; ++m) {
        std::array<double, kN> frame{};
        for (int i = 0; i < kN; ++i) frame[i] = mic_history_[m][i] * window_[i];
        const auto spectrum = forward512(frame);
        for (int k = 0; k < kBins; ++k) mic_spectrum_[k][m] = spectrum[k];
    }
}

// Per microphone, tracks the noise power and estimates a gain for the speech part; the remainder
// (1 - gain) x is taken as noise and feeds the bin's covariance. On the first adaptation sigma
// equals the power and prio is 0, so the whole observation counts as noise.
void FrameReference::update_noise_covariance() {
    for (int k = 0; k < kBins; ++k) {
        std::array<cplx, kMics> v{};
        for (int m = 0; m < kMics; ++m) {
            const cplx x = mic_spectrum_[k][m];
            const double power = std::norm(x);
            double sigma = power, prio = 0.0;
            if (adapt_count_ > 0) {
                // Speech presence of this observation against the tracked noise,
                // smoothed over frames; a long-present speech caps it at 0.9.
                const double s0 = noise_psd_[k][m];
                const double e = s0 > 0 ? std::exp(-power * kTrackerSnr / (s0 * (1.0 + kTrackerSnr))) : 0.0;
                // Power equal to the tracked noise gives e = 0.379 and p = 0.075; ten times the
                // noise gives p = 0.998.
                double p = 1.0 / (1.0 + (1.0 + kTrackerSnr) * e);
                spp_[k][m] = adapt_count_ == 1 ? p : 0.1 * p + 0.9 * spp_[k][m];
                // With p near 1 the expected noise would equal s0 and the tracker would freeze
                // after a lasting rise in noise. The cap leaves sigma = 0.98 s0 + 0.02 power, so a
                // power of 10 s0 still raises it to 1.18 s0.
                if (spp_[k][m] > 0.9 && p > 0.9) p = 0.9;
                const double expected = s0 * p + power * (1.0 - p);
                sigma = 0.8 * s0 + 0.2 * expected;
                prio = 0.98 * snr_memory_[k][m];
            }
            noise_psd_[k][m] = sigma;
            const double post = sigma > 0 ? power / sigma : 0.0;
            if (post - 1.0 > 0) prio += (post - 1.0) * 0.02;
            const double gain = prio / (prio + 1.0);
            // Kept for the next adaptation: the squared gain times the SNR, weighted there by 0.98
            // against 0.02 for the new observation.
            snr_memory_[k][m] = sigma > 0 ? gain * gain * power / sigma : 0.0;
            v[m] = (1.0 - gain) * x;
        }
        // Spatial covariance of the noise part, normalised to unit trace.
        Matrix4 phi{};
        double trace = 0;
        for (int m = 0; m < kMics; ++m) trace += std::norm(v[m]);
        // Unit trace makes loud and quiet frames count equally; a bin with no noise part adds a
        // zero matrix.
        if (trace > 0)
            for (int i = 0; i < 4; ++i)
                for (int j = 0; j < 4; ++j) phi[i * 4 + j] = v[i] * std::conj(v[j]) / trace;
        Matrix4& r = cov_[k];
        if (sliding_) {
            Matrix4& slot = cov_history_[history_slot_][k];
            for (int e = 0; e < 16; ++e) {
                // Running mean over the last 24 adaptations, on top of the starting identity,
                // which is never subtracted. The old slot must be removed before it is overwritten
                // below.
                r[e] += phi[e] / 24.0;
                if (history_full_) r[e] -= slot[e] / 24.0;
            }
            slot = phi;
        } else {
            for (int e = 0; e < 16; ++e) r[e] = 0.1 * phi[e] + 0.9 * r[e];
        }
    }
}

// Computes w = R^-1 d / (d^H R^-1 d), which passes the look direction d with gain 1 while
// minimising noise power. With R still the identity and a linear array, each weight is 1/4.
void FrameReference::compute_weights() {
    for (int k = 0; k < kBins; ++k) {
        // Plane wave from +y: microphone m leads by y_m / c.
        const double wave_number = 2.0 * kPi * (fs_ * k / 512.0) / sound_speed_;
        std::array<cplx, 4> d{};
        for (int m = 0; m < kMics; ++m) d[m] = std::polar(1.0, wave_number * pos_y_[m]);
        Matrix4 loaded = cov_[k];
        // Keeps the solve well conditioned, which matters most in exponential mode, where the
        // starting identity fades by 0.9 per adaptation.
        for (int i = 0; i < 4; ++i) loaded[i * 5] += kLoading;
        const auto z = solve4(loaded, d);
        cplx q = 0;
        for (int m = 0; m < kMics; ++m) q += std::conj(d[m]) * z[m];
        for (int m = 0; m < kMics; ++m) weights_[k][m] = std::conj(z[m] / q);
    }
}

// Runs twice per frame: first with the previous noise estimate, then with the new one and the same
// power. prio_memory_ changes only at the end of apply_gain, so both runs start from the same
// memory. With memory 1 and post SNR 3, the prior SNR is 0.95 + 0.1 = 1.05 and v is 1.54.
void FrameReference::estimate_snr(bool with_power) {
    for (int k = 0; k < kBins; ++k) {
        if (with_power) power_[k] = std::norm(ns_in_[k]);
        const double lambda = noise_power_[k] > kNoiseFloor ? noise_power_[k] : kNoiseFloor;
        post_snr_[k] = power_[k] / lambda;
        double a = 0.95 * prio_memory_[k];
        if (post_snr_[k] - 1.0 > 0) a += (post_snr_[k] - 1.0) * 0.05;
        prio_snr_[k] = a > kPrioSnrMin ? a : kPrioSnrMin;
        v_[k] = post_snr_[k] * prio_snr_[k] / (prio_snr_[k] + 1.0);
    }
}

void FrameReference::suppress() {
    // 1: SNR estimates with the previous frame's noise.
    estimate_snr(true);

    // 2, 3: smoothed power and its minima.
    const PerBin freq_smoothed = smooth_bins(power_);
    for (int k = 0; k < kBins; ++k) {
        smoothed_[k] = 0.9 * smoothed_[k] + 0.1 * freq_smoothed[k];
        min_[k] = std::min(min_[k], smoothed_[k]);
        window_min_[k] = std::min(window_min_[k], smoothed_[k]);
    }

    // 4, the minima of the power of noise-like bins only, feeds no later
    // stage: it is left out.

    // 5: speech presence against the minimum.
    for (int k = 0; k < kBins; ++k) {
        const double floor = min_[k] > 1e-10 ? min_[k] : 1e-10;
        const double ratio_power = power_[k] / 1.66 / floor, ratio_smoothed = smoothed_[k] / 1.66 / floor;
        if (ratio_power >= 3.0 || ratio_smoothed >= 1.67) {
            presence_hat_[k] = 1.0;
        } else if (ratio_power > 1.0) {
            const double absent = (3.0 - ratio_power) * 0.5;
            const double w = (prio_snr_[k] + 1.0) * (absent / (1.0 - absent));
            presence_hat_[k] = 1.0 / (1.0 + w * std::exp(-v_[k]));
        } else {
            presence_hat_[k] = 0.0;
        }
        // Towards 1 as the smoothed ratio goes from 95 % of 1.67 to 1.67.
        const double toward_one = std::clamp((ratio_smoothed - 0.95 * 1.67) / (0.05 * 1.67), 0.0, 1.0);
        presence_hat_[k] += toward_one * (1.0 - presence_hat_[k]);
    }

    // 6: recursive noise average, window switch every 15th frame.
    for (int k = 0; k < kBins; ++k) {
        const double alpha = 0.85 + 0.15 * presence_hat_[k];
        avg_noise_[k] = avg_noise_[k] * alpha + (1.0 - alpha) * power_[k];
    }
    if (window_counter_ == 14) {
        window_counter_ = 0;
        std::rotate(min_store_.begin(), min_store_.begin() + 1, min_store_.end());
        min_store_[7] = window_min_;
        for (int k = 0; k < kBins; ++k) {
            double lo = min_store_[0][k];
            for (int s = 1; s < 8; ++s) lo = std::min(lo, min_store_[s][k]);
            min_[k] = lo;
        }
        window_min_ = smoothed_;
    } else {
        ++window_counter_;
    }
    for (int k = 0; k < kBins; ++k) noise_power_[k] = noise_scale_ * avg_noise_[k];

    // 7: absence probability, then the gain.
    absence_probability();
    apply_gain();
}

void FrameReference::absence_probability() {
    for (int k = 0; k < kBins; ++k) snr_avg_[k] = 0.7 * snr_avg_[k] + 0.3 * prio_snr_[k];
    PerBin local{};
    for (int k = 0; k < kBins; ++k) {
        local[k] = 0.5 * snr_avg_[k] + (k > 0 ? 0.25 * snr_avg_[k - 1] : 0.0) +
                   (k < kBins - 1 ? 0.25 * snr_avg_[k + 1] : 0.0);
    }
    PerBin global = smooth_wide(snr_avg_);

    // Band mean over the 0-based bins frame_band_lo - 1 .. frame_band_hi - 1.
    const double previous = frame_snr_;
    const double a = frame_band_lo_ - 1.0, b = frame_band_hi_;
    double sum = 0;
    for (int i = static_cast<int>(a); i < b; ++i) sum += snr_avg_[i];
    frame_snr_ = sum / (b - a);

    PerBin p_local{}, p_global{};
    for (int k = 0; k < kBins; ++k) {
        p_local[k] = level_factor(10.0 * std::log10(local[k] < 0 ? 1e-6 : local[k]));
        p_global[k] = level_factor(10.0 * std::log10(global[k] < 0 ? 1e-6 : global[k]));
    }
    const double frame_level = frame_snr_ > 0 ? 10.0 * std::log10(frame_snr_) : -100.0;

    // A speech band that looks empty on the whole: its bins count as
    // absent, fully where the mean of its factors is below 0.225, not at
    // all above 0.275, in proportion between.
    const double n = speech_band_lo_ + speech_band_hi_ - 1.0;
    double band_sum = 0;
    for (int i = 2; i < n; ++i) band_sum += p_local[i];
    const double clearing = std::clamp((0.275 - band_sum / (n - 2.0)) / 0.05, 0.0, 1.0);
    for (int i = static_cast<int>(speech_band_lo_ - 1.0); i < speech_band_hi_; ++i)
        p_local[i] += clearing * (0.005 - p_local[i]);

    // The frame factor: held to the peak level, or on a rise of the band
    // mean an onset (factor 1, the peak set from the level), the onset
    // counted in proportion to the rise up to half the mean, its factor
    // ramping from 0.005 at -10 dB to 1 at -9 dB, and the peak following in
    // proportion to both.
    double p_frame = 0.005;
    if (frame_level > -10.0) {
        const double held = level_factor(frame_level - frame_snr_peak_);
        const double onset = std::clamp((frame_snr_ - previous) / (0.5 * frame_snr_), 0.0, 1.0);
        const double above_floor = std::min(frame_level + 10.0, 1.0);
        frame_snr_peak_ += onset * above_floor * (std::min(std::max(frame_level, 0.0), 10.0) - frame_snr_peak_);
        p_frame = held + onset * (0.005 + 0.995 * above_floor - held);
    }
    for (int k = 0; k < kBins; ++k) absence_[k] = std::min(1.0 - p_global[k] * p_local[k] * p_frame, 0.998);
}

void FrameReference::apply_gain() {
    // SNR estimates again, with this frame's noise.
    estimate_snr(false);
    for (int k = 0; k < kBins; ++k) {
        double presence = 0.0, gain_h1 = 1.0;
        if (absence_[k] < 0.9) {
            // Tapered to 0 over the last 0.2 below 0.9.
            const double w = (prio_snr_[k] + 1.0) * (absence_[k] / (1.0 - absence_[k]));
            presence = std::min((0.9 - absence_[k]) / 0.2, 1.0) / (1.0 + w * std::exp(-v_[k]));
        }
        const double wiener = prio_snr_[k] / (prio_snr_[k] + 1.0);
        if (v_[k] > 5.0) {
            gain_h1 = wiener;
        } else if (v_[k] > 0.0) {
            gain_h1 = wiener * std::exp(0.5 * expint_e1(v_[k]));
        }
        double gain = kSmallest;
        if (k >= 2) {
            const double a = std::max(bin_pow(k, gain_h1, presence), kSmallest);
            const double b = std::max(bin_pow(k, kGainMin, 1.0 - presence), kSmallest);
            gain = std::min(std::max(a * b, kSmallest), 1.0);
        }
        prio_memory_[k] = post_snr_[k] * bin_pow(k, gain_h1, 2.0);
        ns_out_[k] = gain * ns_in_[k];
    }
}

}  // namespace ovu_ref
