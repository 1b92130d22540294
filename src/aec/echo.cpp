#include "aec/echo.h"

#include <cmath>
#include <cstring>
#include <new>

#include "common/lanes.h"
#include "fft/fft_engine.h"
#include "fft/stft.h"

namespace ovu {
namespace {

constexpr double kHopSamples = kFrameSamples;

// Time constants of the adaptation, seconds, turned into weights per frame
// at the rate.
constexpr double kPathMemorySeconds = 0.6;     // A^2 = e^(-hop / this): how long the echo path is trusted
constexpr double kNoiseMemorySeconds = 0.016;  // the observation noise follows the error this fast
constexpr double kPowerMemorySeconds = 1.0;    // the long-term powers of the filter's prior
constexpr double kDelayMemorySeconds = 1.0;    // the delay correlation
constexpr double kBandMeanSeconds = 1.0;       // the bands' mean log power
constexpr double kLeakMemorySeconds = 1.0;     // the leakage's statistics
constexpr double kTailDecaySeconds = 0.15;     // the residual's 60 dB decay beyond the filter
constexpr double kDelayHoldSeconds = 0.3;      // a better delay must lead this long to be taken
constexpr double kDelayStartSeconds = 0.25;    // reference heard before a first delay is taken

// The filter's prior: per tap, the microphones' power over the reference's
// (the whole path's gain if every microphone held only echo), over the
// taps at the start, and as a floor after it.
constexpr float kPriorStart = 1.0f;   // times 1 / taps
constexpr float kPriorFloor = 1e-4f;
constexpr float kDenominatorFloor = 1e-3f;  // 16-bit units squared: no division by 0
constexpr float kTinyPower = 1e-20f;

constexpr double kDelayLoHz = 250.0, kDelayHiHz = 4000.0;  // the delay bands' range
constexpr float kBandFloor = 1.0f;       // power floor before the log, 16-bit units squared
constexpr float kLeadFactor = 1.15f;     // a candidate delay's correlation over the found one's
constexpr float kDelayMinCorrelation = 0.3f;   // the least normalised correlation a first delay is taken at
constexpr float kDelayMoveCorrelation = 0.5f;  // and a new one
constexpr double kEchoUpdatesPerSecond = 125.0;  // a group's updates: every frame at 8 and 16 kHz, every third at 48
constexpr double kFreshSeconds = 0.5;    // the start's prior, at the start and after a new delay
constexpr float kActiveEnergy = 512.0f;  // a reference hop with more energy than this is heard (RMS 2)
constexpr float kLeakMaxCancelled = 1.0f;   // the leakage where the filter runs: at most the estimate
constexpr float kLeakMaxUpper = 1e4f;       // above it, the path's whole gain
constexpr float kSpreadWeight = 0.5f;       // the share of the broadband estimate's residual taken

float per_frame(double seconds, uint32_t rate) {
    return static_cast<float>(std::exp(-kHopSamples / (seconds * static_cast<double>(rate))));
}

int frames_of(double seconds, uint32_t rate) {
    return static_cast<int>(std::ceil(seconds * static_cast<double>(rate) / kHopSamples - 1e-9));
}

uint32_t round_up16(uint32_t n) { return (n + 15u) & ~15u; }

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

// Weights of a group: [tap][mic][re, im][the group's four bins].
constexpr int kGroupTapFloats = kMics * 2 * 4;

struct GroupConstants {
    float a2, one_minus_a2;        // A^2 and 1 - A^2
    float noise_keep, noise_take;  // the observation noise's smoothing
    float prior_scale;             // prior per tap: this times the power ratio
};

// One microphone's term of the filter: s += w x (complex), the weights'
// real and imaginary parts at w and w + 4; each product added on its own
// (one multiply-accumulate on NEON, rounded as the two operations).
template <class T>
inline void filter_term(const float* w, T a, T b, T& sr, T& si) {
    using O = Ops<T>;
    const T wr = O::load(w), wi = O::load(w + 4);
    sr = O::mul_sub(O::mul_add(sr, wr, a), wi, b);
    si = O::mul_add(O::mul_add(si, wr, b), wi, a);
}

// One microphone's update: w += mu conj(x) e, ma and mb being mu times
// x's real and imaginary parts; q gathers |w|^2.
template <class T>
inline void update_term(float* w, T ma, T mb, T er, T ei, T& q) {
    using O = Ops<T>;
    const T wr = O::mul_add(O::mul_add(O::load(w), ma, er), mb, ei);
    const T wi = O::mul_sub(O::mul_add(O::load(w + 4), ma, ei), mb, er);
    O::store(w, wr);
    O::store(w + 4, wi);
    q = O::mul_add(O::mul_add(q, wr, wr), wi, wi);
}

// One group: the filter over the taps, the errors (written into y), and
// the observation noise; then, when adapt is set, the Kalman gain and the
// update of the weights and of the shared state covariance. The four
// microphones are written out (named values, not arrays, so that the lanes
// stay in registers). T = float runs one bin: every pointer is then offset
// to that bin's lane and reads one float.
template <class T>
void cancel_group(float* weights, float* covariance, const float* const* x_re, const float* const* x_im, int taps,
                  T (&y_re)[kMics], T (&y_im)[kMics], T (&echo_re)[kMics], T (&echo_im)[kMics], float* noise,
                  T prior, const GroupConstants& c, bool adapt) {
    using O = Ops<T>;
    const T zero = O::splat(0.0f);
    T r0 = zero, i0 = zero, r1 = zero, i1 = zero, r2 = zero, i2 = zero, r3 = zero, i3 = zero;
    const float* w = weights;
    for (int l = 0; l < taps; ++l, w += kGroupTapFloats) {
        const T a = O::load(x_re[l]), b = O::load(x_im[l]);
        filter_term(w, a, b, r0, i0);
        filter_term(w + 8, a, b, r1, i1);
        filter_term(w + 16, a, b, r2, i2);
        filter_term(w + 24, a, b, r3, i3);
    }
    echo_re[0] = r0, echo_im[0] = i0, echo_re[1] = r1, echo_im[1] = i1;
    echo_re[2] = r2, echo_im[2] = i2, echo_re[3] = r3, echo_im[3] = i3;
    const T e0r = y_re[0] - r0, e0i = y_im[0] - i0, e1r = y_re[1] - r1, e1i = y_im[1] - i1;
    const T e2r = y_re[2] - r2, e2i = y_im[2] - i2, e3r = y_re[3] - r3, e3i = y_im[3] - i3;
    y_re[0] = e0r, y_im[0] = e0i, y_re[1] = e1r, y_im[1] = e1i;
    y_re[2] = e2r, y_im[2] = e2i, y_re[3] = e3r, y_im[3] = e3i;
    T e2 = zero;
    e2 = e2 + (e0r * e0r + e0i * e0i);
    e2 = e2 + (e1r * e1r + e1i * e1i);
    e2 = e2 + (e2r * e2r + e2i * e2i);
    e2 = e2 + (e3r * e3r + e3i * e3i);
    const T quarter = O::splat(0.25f);
    const T psi = O::load(noise) * O::splat(c.noise_keep) + (e2 * quarter) * O::splat(c.noise_take);
    O::store(noise, psi);
    if (!adapt) return;
    T d = psi + O::splat(kDenominatorFloor);
    for (int l = 0; l < taps; ++l) {
        const T a = O::load(x_re[l]), b = O::load(x_im[l]);
        d = O::mul_add(d, O::load(covariance + 4 * l), O::mul_add(a * a, b, b));
    }
    const T inverse = O::splat(1.0f) / d;
    const T a2 = O::splat(c.a2), fresh = O::splat(c.one_minus_a2), one = O::splat(1.0f);
    float* u = weights;
    for (int l = 0; l < taps; ++l, u += kGroupTapFloats) {
        const T a = O::load(x_re[l]), b = O::load(x_im[l]);
        const T p = O::load(covariance + 4 * l);
        const T mu = p * inverse;
        const T ma = mu * a, mb = mu * b;
        T q = zero;
        update_term(u, ma, mb, e0r, e0i, q);
        update_term(u + 8, ma, mb, e1r, e1i, q);
        update_term(u + 16, ma, mb, e2r, e2i, q);
        update_term(u + 24, ma, mb, e3r, e3i, q);
        const T next = O::mul_add(a2 * (p * O::mul_sub(one, mu, O::mul_add(a * a, b, b))), fresh, q * quarter);
        O::store(covariance + 4 * l, O::max(next, prior));
    }
}

// The four microphones' spectra of bins k .. k + 3 as lanes (bins from
// kBins on read as 0), and the errors written back to the bins below end.
void load_group(std::span<Complex[kMics], kBins> spectra, int k, F4 (&re)[kMics], F4 (&im)[kMics]) {
    F4 lo[4], hi[4];
    for (int j = 0; j < 4; ++j) {
        if (k + j < kBins) {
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

void store_group(std::span<Complex[kMics], kBins> spectra, int k, int end, const F4 (&re)[kMics],
                 const F4 (&im)[kMics]) {
    F4 lo[4] = {re[0], im[0], re[1], im[1]}, hi[4] = {re[2], im[2], re[3], im[3]};
    f4_transpose(lo[0], lo[1], lo[2], lo[3]);
    f4_transpose(hi[0], hi[1], hi[2], hi[3]);
    for (int j = 0; j < 4 && k + j < end; ++j) {
        f4_store(&spectra[static_cast<size_t>(k + j)][0].re, lo[j]);
        f4_store(&spectra[static_cast<size_t>(k + j)][2].re, hi[j]);
    }
}

float* weights_of(EchoState& echo) {
    return reinterpret_cast<float*>(reinterpret_cast<unsigned char*>(&echo) + echo.layout.weights_at);
}
float* covariance_of(EchoState& echo) {
    return reinterpret_cast<float*>(reinterpret_cast<unsigned char*>(&echo) + echo.layout.covariance_at);
}
float* ring_of(EchoState& echo) {
    return reinterpret_cast<float*>(reinterpret_cast<unsigned char*>(&echo) + echo.layout.ring_at);
}
const float* ring_of(const EchoState& echo) {
    return reinterpret_cast<const float*>(reinterpret_cast<const unsigned char*>(&echo) + echo.layout.ring_at);
}
float* upper_of(EchoState& echo) {
    return reinterpret_cast<float*>(reinterpret_cast<unsigned char*>(&echo) + echo.layout.upper_at);
}

int wrap(int i, int n) {
    i %= n;
    return i < 0 ? i + n : i;
}

// The ring's row of the reference frame `back` frames before the newest.
const float* ring_row(const EchoState& echo, int back) {
    const EchoLayout& l = echo.layout;
    return ring_of(echo) + static_cast<size_t>(wrap(echo.ring_slot - back, l.ring)) * 2 * 4 * l.groups;
}

// The filters moved on by `by` frames of bulk delay: tap t takes what tap
// t + by held; the taps that come in start from nothing.
void shift_filters(EchoState& echo, int by) {
    const EchoLayout& l = echo.layout;
    float* w = weights_of(echo);
    float* p = covariance_of(echo);
    for (int g = 0; g < l.groups; ++g) {
        float* gw = w + static_cast<size_t>(g) * l.taps * kGroupTapFloats;
        float* gp = p + static_cast<size_t>(g) * l.taps * 4;
        if (by > 0) {
            for (int t = 0; t < l.taps; ++t) {
                const int from = t + by;
                if (from < l.taps) {
                    std::memcpy(gw + t * kGroupTapFloats, gw + from * kGroupTapFloats, sizeof(float) * kGroupTapFloats);
                    std::memcpy(gp + t * 4, gp + from * 4, sizeof(float) * 4);
                } else {
                    std::memset(gw + t * kGroupTapFloats, 0, sizeof(float) * kGroupTapFloats);
                    std::memset(gp + t * 4, 0, sizeof(float) * 4);
                }
            }
        } else {
            for (int t = l.taps - 1; t >= 0; --t) {
                const int from = t + by;
                if (from >= 0) {
                    std::memcpy(gw + t * kGroupTapFloats, gw + from * kGroupTapFloats, sizeof(float) * kGroupTapFloats);
                    std::memcpy(gp + t * 4, gp + from * 4, sizeof(float) * 4);
                } else {
                    std::memset(gw + t * kGroupTapFloats, 0, sizeof(float) * kGroupTapFloats);
                    std::memset(gp + t * 4, 0, sizeof(float) * 4);
                }
            }
        }
    }
}

// Band log powers of a spectrum over the delay bands.
void band_logs(const EchoState& echo, const Complex* spectrum, int stride, float* out) {
    for (int b = 0; b < kEchoDelayBands; ++b) {
        float sum = 0.0f;
        for (int k = echo.band_lo[b]; k < echo.band_lo[b + 1]; ++k) {
            const Complex v = spectrum[static_cast<size_t>(k) * static_cast<size_t>(stride)];
            sum += v.re * v.re + v.im * v.im;
        }
        out[b] = std::log(sum + kBandFloor);
    }
}

// The delay correlation taken one frame on, from microphone 0's spectrum,
// and the found delay moved where another leads long enough.
void follow_delay(EchoState& echo, std::span<Complex[kMics], kBins> mic_spectrum) {
    const EchoLayout& l = echo.layout;
    float y[kEchoDelayBands];
    band_logs(echo, &mic_spectrum[0][0], kMics, y);
    const float mean_keep = per_frame(kBandMeanSeconds, echo.sample_rate);
    if (echo.active_frames == 1) {
        for (int b = 0; b < kEchoDelayBands; ++b) echo.band_mean_y[b] = y[b];
    }
    for (int b = 0; b < kEchoDelayBands; ++b) {
        echo.band_mean_y[b] = mean_keep * echo.band_mean_y[b] + (1.0f - mean_keep) * y[b];
        y[b] -= echo.band_mean_y[b];
    }
    const float run_in = 1.0f - 1.0f / static_cast<float>(echo.active_frames);
    const float keep = run_in < echo.delay_memory ? run_in : echo.delay_memory;
    const int newest = wrap(echo.ring_slot, l.max_delay + 1);
    float vx = 0.0f, vy = 0.0f;
    for (int b = 0; b < kEchoDelayBands; ++b) {
        vx += echo.band_dev_x[newest][b] * echo.band_dev_x[newest][b];
        vy += y[b] * y[b];
    }
    echo.variance_x = keep * echo.variance_x + (1.0f - keep) * vx;
    echo.variance_y = keep * echo.variance_y + (1.0f - keep) * vy;
    const float scale = std::sqrt(echo.variance_x * echo.variance_y);
    const float least = (echo.delay < 0 ? kDelayMinCorrelation : kDelayMoveCorrelation) * scale;
    int best = 0;
    for (int d = 0; d <= l.max_delay; ++d) {
        const float* x = echo.band_dev_x[wrap(newest - d, l.max_delay + 1)];
        float sum = 0.0f;
        for (int b = 0; b < kEchoDelayBands; ++b) sum += x[b] * y[b];
        echo.correlation[d] = keep * echo.correlation[d] + (1.0f - keep) * sum;
        if (echo.correlation[d] > echo.correlation[best]) best = d;
    }
    if (!(echo.correlation[best] > least)) return;
    if (echo.delay < 0) {
        if (echo.active_frames < frames_of(kDelayStartSeconds, echo.sample_rate)) return;
        echo.delay = best;
    } else if (best != echo.delay && echo.correlation[best] > kLeadFactor * echo.correlation[echo.delay]) {
        if (best != echo.candidate) {
            echo.candidate = best;
            echo.candidate_frames = 0;
        }
        if (++echo.candidate_frames < frames_of(kDelayHoldSeconds, echo.sample_rate)) return;
        echo.delay = best;
    } else {
        echo.candidate_frames = 0;
        return;
    }
    echo.candidate_frames = 0;
    // A new delay is a new path: the prior of the start again.
    echo.fresh_frames = frames_of(kFreshSeconds, echo.sample_rate);
    const int start = echo.delay > l.margin ? echo.delay - l.margin : 0;
    if (start != echo.filter_start) {
        shift_filters(echo, start - echo.filter_start);
        echo.filter_start = start;
    }
}

template <bool kLanes>
void cancel(EchoState& echo, std::span<Complex[kMics], kBins> mic_spectrum) {
    const EchoLayout& l = echo.layout;
    // The reference heard in this frame counts toward the delay and the
    // prior.
    const bool heard = echo.heard != 0;
    if (heard) {
        ++echo.active_frames;
        follow_delay(echo, mic_spectrum);
    }
    const float* x_re[kEchoMaxTaps];
    const float* x_im[kEchoMaxTaps];
    const int stride = 4 * l.groups;
    for (int t = 0; t < l.taps; ++t) {
        x_re[t] = ring_row(echo, echo.filter_start + t);
        x_im[t] = x_re[t] + stride;
    }
    const float noise_keep = per_frame(kNoiseMemorySeconds, echo.sample_rate);
    const GroupConstants c{echo.a2, 1.0f - echo.a2, noise_keep, 1.0f - noise_keep, 0.0f};
    if (heard && echo.fresh_frames > 0) --echo.fresh_frames;
    const float prior_share = echo.fresh_frames > 0
                                  ? kPriorStart / static_cast<float>(l.taps)
                                  : kPriorFloor;
    float* weights = weights_of(echo);
    float* covariance = covariance_of(echo);
    // Each group adapts on one frame in every `every` (in turn, so that the
    // work per frame stays even); at the start and after a new delay on
    // every frame.
    const int every = echo.fresh_frames > 0 ? 1 : l.update_every;
    const int turn = echo.reference_hops % every;
    const auto adapts = [&](int g) { return g % every == turn; };
    const float power_keep = per_frame(kPowerMemorySeconds / every, echo.sample_rate);
    for (int g = 0; g < l.groups; ++g) {
        const int k0 = 4 * g;
        // The long-term powers and the prior of each bin, on the frames the
        // group adapts.
        float prior[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        const bool adapt = adapts(g);
        for (int j = 0; j < 4 && adapt; ++j) {
            const int k = k0 + j;
            if (heard) {
                float y2 = 0.0f;
                if (k < l.bins) {
                    for (int m = 0; m < kMics; ++m) {
                        const Complex v = mic_spectrum[static_cast<size_t>(k)][m];
                        y2 += v.re * v.re + v.im * v.im;
                    }
                }
                const float xr = x_re[0][k], xi = x_im[0][k];
                echo.mic_power[k] = power_keep * echo.mic_power[k] + (1.0f - power_keep) * (0.25f * y2);
                echo.reference_power[k] = power_keep * echo.reference_power[k] + (1.0f - power_keep) * (xr * xr + xi * xi);
            }
            const float ratio = echo.mic_power[k] / (echo.reference_power[k] + kTinyPower);
            prior[j] = ratio * prior_share;
        }
        float* gw = weights + static_cast<size_t>(g) * l.taps * kGroupTapFloats;
        float* gp = covariance + static_cast<size_t>(g) * l.taps * 4;
        const float* xr[kEchoMaxTaps];
        const float* xi[kEchoMaxTaps];
        if constexpr (kLanes) {
            for (int t = 0; t < l.taps; ++t) {
                xr[t] = x_re[t] + k0;
                xi[t] = x_im[t] + k0;
            }
            F4 yr[kMics], yi[kMics], er[kMics], ei[kMics];
            load_group(mic_spectrum, k0, yr, yi);
            cancel_group<F4>(gw, gp, xr, xi, l.taps, yr, yi, er, ei, echo.noise_power + k0, f4_load(prior), c,
                             adapt);
            store_group(mic_spectrum, k0, l.bins, yr, yi);
            for (int j = 0; j < 4 && k0 + j < kBins; ++j) {
                for (int m = 0; m < kMics; ++m) {
                    echo.echo_estimate[k0 + j][m] =
                        k0 + j < l.bins ? Complex{f4_lane(er[m], j), f4_lane(ei[m], j)} : Complex{0.0f, 0.0f};
                }
            }
        } else {
            for (int j = 0; j < 4; ++j) {
                const int k = k0 + j;
                for (int t = 0; t < l.taps; ++t) {
                    xr[t] = x_re[t] + k;
                    xi[t] = x_im[t] + k;
                }
                float yr[kMics], yi[kMics], er[kMics], ei[kMics];
                for (int m = 0; m < kMics; ++m) {
                    const Complex v = k < kBins ? mic_spectrum[static_cast<size_t>(k)][m] : Complex{0.0f, 0.0f};
                    yr[m] = v.re;
                    yi[m] = v.im;
                }
                cancel_group<float>(gw + j, gp + j, xr, xi, l.taps, yr, yi, er, ei, echo.noise_power + k, prior[j], c,
                                    adapt);
                if (k < l.bins) {
                    for (int m = 0; m < kMics; ++m) {
                        mic_spectrum[static_cast<size_t>(k)][m] = {yr[m], yi[m]};
                        echo.echo_estimate[k][m] = {er[m], ei[m]};
                    }
                } else if (k < kBins) {
                    for (int m = 0; m < kMics; ++m) echo.echo_estimate[k][m] = {0.0f, 0.0f};
                }
            }
        }
    }
    for (int k = 4 * l.groups; k < kBins; ++k) {
        for (int m = 0; m < kMics; ++m) echo.echo_estimate[k][m] = {0.0f, 0.0f};
    }
}

}  // namespace

EchoLayout echo_layout(uint32_t sample_rate) {
    EchoLayout l{};
    const double fs = static_cast<double>(sample_rate);
    l.taps = static_cast<int32_t>(std::lround(kEchoTailSeconds * fs / kHopSamples));
    const int band_bins = static_cast<int>(std::floor(kEchoBandHz / fs * kFftSize)) + 1;
    l.bins = band_bins < kBins ? band_bins : kBins;
    l.groups = (l.bins + 3) / 4;
    l.max_delay = frames_of(kEchoMaxDelaySeconds, sample_rate);
    l.margin = frames_of(kEchoMarginSeconds, sample_rate);
    l.ring = l.max_delay + l.taps;
    l.upper_bins = kBins - l.bins;
    // The filters adapt about kEchoUpdatesPerSecond times a second.
    l.update_every = static_cast<int32_t>(std::lround(fs / kHopSamples / kEchoUpdatesPerSecond));
    if (l.update_every < 1) l.update_every = 1;
    uint32_t at = round_up16(sizeof(EchoState));
    l.weights_at = at;
    at += round_up16(static_cast<uint32_t>(sizeof(float)) * static_cast<uint32_t>(l.groups * l.taps * kGroupTapFloats));
    l.covariance_at = at;
    at += round_up16(static_cast<uint32_t>(sizeof(float)) * static_cast<uint32_t>(l.groups * l.taps * 4));
    l.ring_at = at;
    at += round_up16(static_cast<uint32_t>(sizeof(float)) * static_cast<uint32_t>(l.ring * 2 * 4 * l.groups));
    l.upper_at = at;
    at += round_up16(static_cast<uint32_t>(sizeof(float)) * static_cast<uint32_t>((l.max_delay + 1) * l.upper_bins));
    l.bytes = at;
    return l;
}

uint32_t echo_buffer_bytes(uint32_t sample_rate) { return echo_layout(sample_rate).bytes; }

EchoState* echo_init(void* memory, uint32_t sample_rate) {
    const EchoLayout l = echo_layout(sample_rate);
    std::memset(memory, 0, l.bytes);
    auto* echo = new (memory) EchoState{};
    echo->layout = l;
    echo->sample_rate = sample_rate;
    echo->quiet_frames = 1 << 30;
    echo->delay = -1;
    echo->candidate = -1;
    echo->fresh_frames = frames_of(kFreshSeconds, sample_rate);
    echo->a2 = per_frame(kPathMemorySeconds, sample_rate);
    echo->delay_memory = per_frame(kDelayMemorySeconds, sample_rate);
    echo->leak_memory = per_frame(kLeakMemorySeconds, sample_rate);
    // 60 dB over the decay time, in power per frame.
    echo->tail_decay = static_cast<float>(std::pow(10.0, -6.0 * kHopSamples / (kTailDecaySeconds * sample_rate)));
    // The delay bands: equal widths over their range, at least one bin each.
    const double fs = static_cast<double>(sample_rate);
    const int lo = static_cast<int>(std::lround(kDelayLoHz / fs * kFftSize));
    const double hi_hz = kDelayHiHz < 0.45 * fs ? kDelayHiHz : 0.45 * fs;
    int hi = static_cast<int>(std::lround(hi_hz / fs * kFftSize));
    if (hi < lo + kEchoDelayBands) hi = lo + kEchoDelayBands;
    for (int b = 0; b <= kEchoDelayBands; ++b) {
        echo->band_lo[b] = static_cast<int16_t>(lo + (hi - lo) * b / kEchoDelayBands);
    }
    // The leakage bands: kEchoLeakBins wide below the cancelled band's edge
    // and above it, none across it.
    int band = 0;
    for (int k = 0; k < kBins; ++k) {
        if (k > 0 && (k == l.bins || (k < l.bins ? k : k - l.bins) % kEchoLeakBins == 0)) ++band;
        echo->leak_band[k] = static_cast<int16_t>(band);
    }
    echo->leak_bands = static_cast<int16_t>(band + 1);
    return echo;
}

void echo_push_reference(EchoState& echo, FftEngine& fft, const int16_t* playback, FrameBuffer work) {
    const EchoLayout& l = echo.layout;
    float* history = echo.reference_history;
    std::memmove(history, history + kFrameSamples, (kFftSize - kFrameSamples) * sizeof(float));
    float energy = 0.0f;
    bool nonzero = false;
    for (int t = 0; t < kFrameSamples; ++t) {
        const float v = playback != nullptr ? static_cast<float>(playback[t]) : 0.0f;
        history[kFftSize - kFrameSamples + t] = v;
        energy += v * v;
        nonzero = nonzero || v != 0.0f;
    }
    echo.quiet_frames = nonzero ? 0 : (echo.quiet_frames < (1 << 30) ? echo.quiet_frames + 1 : echo.quiet_frames);
    ++echo.reference_hops;
    echo.ring_slot = wrap(echo.ring_slot + 1, l.ring);
    echo.upper_slot = wrap(echo.upper_slot + 1, l.max_delay + 1);
    float* row = ring_of(echo) + static_cast<size_t>(echo.ring_slot) * 2 * 4 * l.groups;
    float* upper = upper_of(echo) + static_cast<size_t>(echo.upper_slot) * l.upper_bins;
    float* dev = echo.band_dev_x[wrap(echo.ring_slot, l.max_delay + 1)];
    echo.heard = 0;
    if (echo.quiet_frames >= 4) {
        // The last four hops are zero, and so is the spectrum.
        std::memset(row, 0, sizeof(float) * 2 * 4 * l.groups);
        std::memset(upper, 0, sizeof(float) * l.upper_bins);
        std::memset(dev, 0, sizeof(float) * kEchoDelayBands);
        return;
    }
    float* frame = work.data();
    for (int i = 0; i < kFftSize; ++i) frame[i] = history[i] * bf_window(i);
    fft_forward(fft, frame, echo.reference_spectrum);
    const int stride = 4 * l.groups;
    for (int k = 0; k < stride; ++k) {
        const Complex v = k < l.bins ? echo.reference_spectrum[k] : Complex{0.0f, 0.0f};
        row[k] = v.re;
        row[stride + k] = v.im;
    }
    for (int k = 0; k < l.upper_bins; ++k) {
        const Complex v = echo.reference_spectrum[l.bins + k];
        upper[k] = v.re * v.re + v.im * v.im;
    }
    // The bands' deviations from their mean log power, while heard.
    if (energy > kActiveEnergy) {
        float x[kEchoDelayBands];
        band_logs(echo, echo.reference_spectrum, 1, x);
        const float mean_keep = per_frame(kBandMeanSeconds, echo.sample_rate);
        const bool first = echo.active_frames == 0;
        for (int b = 0; b < kEchoDelayBands; ++b) {
            if (first) echo.band_mean_x[b] = x[b];
            echo.band_mean_x[b] = mean_keep * echo.band_mean_x[b] + (1.0f - mean_keep) * x[b];
            dev[b] = x[b] - echo.band_mean_x[b];
        }
        echo.heard = 1;
    } else {
        // Not heard: the correlation and the prior wait.
        std::memset(dev, 0, sizeof(float) * kEchoDelayBands);
    }
}

bool echo_reference_quiet(const EchoState& echo) {
    // The frames the filter reads, and the four hops the newest spans.
    return echo.quiet_frames >= echo.filter_start + echo.layout.taps + 4;
}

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

bool echo_residual(EchoState& echo, std::span<const Complex, kBins> ns_input, float scale) {
    const EchoLayout& l = echo.layout;
    // This frame's estimate at the beam, in the suppressor's units.
    echo.residual_slot = wrap(echo.residual_slot + 1, kEchoResidualLag + 1);
    float* now = echo.beam_echo_power[echo.residual_slot];
    const float s2 = scale * scale;
    const float* upper = upper_of(echo) + static_cast<size_t>(wrap(echo.upper_slot - (echo.delay > 0 ? echo.delay : 0),
                                                                   l.max_delay + 1)) * l.upper_bins;
    bool any_now = false;
    for (int k = 0; k < kBins; ++k) {
        float u;
        if (k < l.bins) {
            const Complex v = echo.beam_echo[k];
            u = (v.re * v.re + v.im * v.im) * s2;
        } else {
            u = upper[k - l.bins] * s2;
        }
        now[k] = u;
        any_now = any_now || u > 0.0f;
    }
    const float* lagged = echo.beam_echo_power[wrap(echo.residual_slot - kEchoResidualLag, kEchoResidualLag + 1)];
    bool any_lagged = false;
    for (int k = 0; k < kBins; ++k) any_lagged = any_lagged || lagged[k] > 0.0f;
    // The leakage's statistics follow frames whose estimate is not 0: per
    // band, the residual's covariance with the estimate in its own bins (what
    // the linear filter leaves) and with the broadband estimate W (what a
    // distorting loudspeaker spreads over the spectrum).
    // On every other frame: they follow over a second.
    if (any_lagged && echo.reference_hops % 2 == 0) {
        const float keep = echo.leak_memory * echo.leak_memory, take = 1.0f - keep;
        float w = 0.0f;
        for (int k = 0; k < kBins; ++k) w += lagged[k];
        w *= 1.0f / static_cast<float>(kBins);
        echo.mean_w = keep * echo.mean_w + take * w;
        const float dw = w - echo.mean_w;
        echo.var_w = keep * echo.var_w + take * (dw * dw);
        float cov[kBins], var[kBins], cov_w[kBins], count[kBins];
        for (int b = 0; b < echo.leak_bands; ++b) cov[b] = var[b] = cov_w[b] = count[b] = 0.0f;
        for (int k = 0; k < kBins; ++k) {
            const float p = ns_input[k].re * ns_input[k].re + ns_input[k].im * ns_input[k].im;
            const float u = lagged[k];
            echo.mean_u[k] = keep * echo.mean_u[k] + take * u;
            echo.mean_p[k] = keep * echo.mean_p[k] + take * p;
            const float du = u - echo.mean_u[k], dp = p - echo.mean_p[k];
            echo.cov_up[k] = keep * echo.cov_up[k] + take * (du * dp);
            echo.var_u[k] = keep * echo.var_u[k] + take * (du * du);
            echo.cov_wp[k] = keep * echo.cov_wp[k] + take * (dw * dp);
            const int b = echo.leak_band[k];
            cov[b] += echo.cov_up[k];
            var[b] += echo.var_u[k];
            cov_w[b] += echo.cov_wp[k];
            count[b] += 1.0f;
        }
        float band_leak[kBins], band_wide[kBins];
        for (int b = 0; b < echo.leak_bands; ++b) {
            band_leak[b] = var[b] > kTinyPower ? cov[b] / var[b] : 0.0f;
            band_wide[b] = echo.var_w > kTinyPower ? cov_w[b] / (count[b] * echo.var_w) : 0.0f;
        }
        for (int k = 0; k < kBins; ++k) {
            const int b = echo.leak_band[k];
            const float most = k < l.bins ? kLeakMaxCancelled : kLeakMaxUpper;
            const float leak = band_leak[b], wide = band_wide[b];
            echo.leak[k] = leak > 0.0f ? (leak < most ? leak : most) : 0.0f;
            echo.leak_wide[k] = wide > 0.0f ? (wide < kLeakMaxUpper ? wide : kLeakMaxUpper) : 0.0f;
        }
    }
    float wide_now = 0.0f;
    for (int k = 0; k < kBins; ++k) wide_now += lagged[k];
    wide_now *= 1.0f / static_cast<float>(kBins);
    bool any = false;
    for (int k = 0; k < kBins; ++k) {
        const float linear = echo.leak[k] * lagged[k], spread = kSpreadWeight * echo.leak_wide[k] * wide_now;
        const float fresh = linear > spread ? linear : spread;
        const float held = echo.tail_decay * echo.residual[k];
        float r = fresh > held ? fresh : held;
        if (!(r > kTinyPower)) r = 0.0f;
        echo.residual[k] = r;
        any = any || r > 0.0f;
    }
    return any;
}

int32_t echo_delay_samples(const EchoState& echo) {
    return echo.delay < 0 ? -1 : echo.delay * kFrameSamples;
}

}  // namespace ovu
