#include "spatial/dereverb.h"

#include <cmath>
#include <cstring>
#include <new>
#include <type_traits>

#include "common/lanes.h"

namespace ovu {
namespace {

constexpr int kHopSamples = kFrameSamples;
constexpr int kLanes = 4;
constexpr int kNeverOverlapHops = kFftSize / kFrameSamples;  // frames apart before two windows share no sample
constexpr uint32_t kTapSpacingRate = 16000;  // at this rate and below the taps are one frame apart
// The prediction delay: the first 50 ms of reflections are left to the
// beam (they add to the direct sound's intelligibility rather than blur
// it), and the window's half length (16 ms at 16 kHz) spreads a frame's
// samples that much further. At 16 kHz 8 frames: against 4 (the least the
// windows allow), 5, 6, 7, 10 and 12, the suite's rooms gained most
// (+1.0 dB SI-SDR against +0.2 at 5 and +0.6 at 12).
constexpr double kDelaySeconds = 0.064;
constexpr double kForgetSeconds = 1.0;   // alpha's time constant (0.5 and 2 s did no better)
constexpr float kStartInverse = 1.0f;    // P at the start and after a restart: this times the identity
constexpr float kTraceGrowth = 10.0f;    // P's trace held below this times its start
constexpr float kPowerFloor = 1e-6f;     // lambda at least this share of the input power
constexpr float kTinyPower = 1e-20f;     // below it a bin's frame counts as silent

uint32_t round_up16(uint32_t n) { return (n + 15u) & ~15u; }

// Offsets into a group's P: row i of the upper triangle starts at
// i vars - i (i - 1) / 2.
int packed_row(int vars, int i) { return i * vars - i * (i - 1) / 2; }

void start_inverse_rows(float* p, int vars) {
    // P = p0 I: the diagonal's real parts, the rest zero.
    const int packed = vars * (vars + 1) / 2;
    std::memset(p, 0, sizeof(float) * static_cast<size_t>(packed) * 2 * kLanes);
    for (int i = 0; i < vars; ++i) {
        float* d = p + static_cast<size_t>(packed_row(vars, i)) * 2 * kLanes;
        for (int l = 0; l < kLanes; ++l) d[l] = kStartInverse;
    }
}

}  // namespace

DereverbLayout dereverb_layout(uint32_t sample_rate, int taps) {
    DereverbLayout l{};
    l.taps = taps;
    l.stride = sample_rate > kTapSpacingRate ? static_cast<int32_t>(sample_rate / kTapSpacingRate) : 1;
    l.delay = static_cast<int32_t>(std::lround(kDelaySeconds * sample_rate / kHopSamples));
    if (l.delay < kNeverOverlapHops) l.delay = kNeverOverlapHops;
    const int band_bins = static_cast<int>(std::floor(kDereverbBandHz / sample_rate * kFftSize)) + 1;
    l.bins = band_bins < kBins ? band_bins : kBins;
    l.groups = (l.bins + kLanes - 1) / kLanes;
    l.vars = kMics * taps;
    l.packed = l.vars * (l.vars + 1) / 2;
    l.ring = l.delay + (taps - 1) * l.stride + 1;
    const auto floats = [](int n) { return round_up16(static_cast<uint32_t>(sizeof(float)) * static_cast<uint32_t>(n)); };
    uint32_t at = round_up16(sizeof(DereverbState));
    l.filter_at = at;
    at += floats(l.groups * l.vars * kMics * 2 * kLanes);
    l.inverse_at = at;
    at += floats(l.groups * l.packed * 2 * kLanes);
    l.ring_at = at;
    at += floats(l.ring * l.groups * kMics * 2 * kLanes);
    l.bytes = at;
    return l;
}

uint32_t dereverb_buffer_bytes(uint32_t sample_rate, int taps) { return dereverb_layout(sample_rate, taps).bytes; }

DereverbState* dereverb_init(void* memory, uint32_t sample_rate, int taps) {
    const DereverbLayout l = dereverb_layout(sample_rate, taps);
    std::memset(memory, 0, l.bytes);
    auto* dr = new (memory) DereverbState{};
    dr->layout = l;
    dr->sample_rate = sample_rate;
    const double hop = static_cast<double>(kHopSamples) / static_cast<double>(sample_rate);
    dr->forget = static_cast<float>(std::exp(-hop / kForgetSeconds));
    dr->inv_forget = 1.0f / dr->forget;
    dr->trace_bound = kTraceGrowth * kStartInverse * static_cast<float>(l.vars);
    dr->newest = 0;
    auto* base = static_cast<unsigned char*>(memory);
    auto* inverse = reinterpret_cast<float*>(base + l.inverse_at);
    for (int g = 0; g < l.groups; ++g) start_inverse_rows(inverse + static_cast<size_t>(g) * l.packed * 2 * kLanes, l.vars);
    return dr;
}

namespace {

// The step of one group of four bins, written once over two lane types:
// one bin (the plain reference, a lane index picking it out of the group's
// rows) or the four side by side (F4, the lane index unused). The same
// operations in the same order either way, so the two give the same bits.
struct OneLane {
    using V = float;
    using M = bool;
    static V load(const float* p, int lane) { return p[lane]; }
    static void store(float* p, int lane, V v) { p[lane] = v; }
    static V splat(float a) { return a; }
    static V select(M m, V a, V b) { return m ? a : b; }
    static M greater(V a, V b) { return a > b; }
    static M at_most(V a, V b) { return a <= b; }
    static M finite(V a) { return std::isfinite(a); }
    static M both(M a, M b) { return a && b; }
    static M negate(M a) { return !a; }
    static bool on(M m, int) { return m; }
    static float lane_value(V v, int) { return v; }
};
struct FourLanes {
    using V = F4;
    using M = LaneMask;
    static V load(const float* p, int) { return f4_load(p); }
    static void store(float* p, int, V v) { f4_store(p, v); }
    static V splat(float a) { return f4_splat(a); }
    static V select(M m, V a, V b) { return f4_select(m, a, b); }
    static M greater(V a, V b) { return f4_greater(a, b); }
    static M at_most(V a, V b) { return f4_less_equal(a, b); }
    static M finite(V a) { return f4_finite(a); }
    static M both(M a, M b) { return f4_and(a, b); }
    static M negate(M a) { return ~a; }
    static bool on(M m, int lane) { return ((lane_bits(m) >> lane) & 1u) != 0; }
    static float lane_value(V v, int lane) { return f4_lane(v, lane); }
};

constexpr int kMaxVars = kMics * kDereverbMaxTaps;

// A lane started afresh: P = p0 I, G = 0.
void restart_lane(DereverbState& dr, float* gf, float* gp, int lane) {
    const int vars = dr.layout.vars;
    for (int i = 0; i < vars; ++i) {
        float* row = gp + static_cast<size_t>(packed_row(vars, i)) * 2 * kLanes;
        for (int j = i; j < vars; ++j) {
            row[(j - i) * 2 * kLanes + lane] = j == i ? kStartInverse : 0.0f;
            row[(j - i) * 2 * kLanes + kLanes + lane] = 0.0f;
        }
        for (int m = 0; m < kMics; ++m) {
            float* gim = gf + (static_cast<size_t>(i) * kMics + m) * 2 * kLanes;
            gim[lane] = 0.0f;
            gim[kLanes + lane] = 0.0f;
        }
    }
    if (dr.restarts < (1 << 30)) ++dr.restarts;
}

template <class L>
void group_step(DereverbState& dr, int g, int lane, const float* const* tap_frames,
                std::span<Complex[kMics], kBins> mic_spectrum) {
    using V = typename L::V;
    using M = typename L::M;
    const DereverbLayout& l = dr.layout;
    auto* base = reinterpret_cast<unsigned char*>(&dr);
    float* gf = reinterpret_cast<float*>(base + l.filter_at) + static_cast<size_t>(g) * l.vars * kMics * 2 * kLanes;
    float* gp = reinterpret_cast<float*>(base + l.inverse_at) + static_cast<size_t>(g) * l.packed * 2 * kLanes;
    const float* current = reinterpret_cast<const float*>(base + l.ring_at) +
                           static_cast<size_t>(dr.newest) * l.groups * kMics * 2 * kLanes;
    const int vars = l.vars;

    // The stacked past frames and their power.
    V xr[kMaxVars], xi[kMaxVars];
    V past = L::splat(0.0f);
    for (int j = 0; j < l.taps; ++j) {
        for (int m = 0; m < kMics; ++m) {
            const float* at = tap_frames[j] + (static_cast<size_t>(g) * kMics + m) * 2 * kLanes;
            const V re = L::load(at, lane), im = L::load(at + kLanes, lane);
            xr[j * kMics + m] = re;
            xi[j * kMics + m] = im;
            past = past + re * re + im * im;
        }
    }
    // e = x - G^H x~: conj(G) x~ per microphone.
    V er[kMics], ei[kMics];
    V input = L::splat(0.0f), error = L::splat(0.0f);
    for (int m = 0; m < kMics; ++m) {
        V sr = L::splat(0.0f), si = L::splat(0.0f);
        for (int n = 0; n < vars; ++n) {
            const float* gnm = gf + (static_cast<size_t>(n) * kMics + m) * 2 * kLanes;
            const V cr = L::load(gnm, lane), ci = L::load(gnm + kLanes, lane);
            sr = sr + (cr * xr[n] + ci * xi[n]);
            si = si + (cr * xi[n] - ci * xr[n]);
        }
        const float* at = current + (static_cast<size_t>(g) * kMics + m) * 2 * kLanes;
        const V x_re = L::load(at, lane), x_im = L::load(at + kLanes, lane);
        er[m] = x_re - sr;
        ei[m] = x_im - si;
        input = input + x_re * x_re + x_im * x_im;
        error = error + er[m] * er[m] + ei[m] * ei[m];
    }
    // The output never exceeds the input: a bin whose error has more power
    // keeps its input.
    const M keep_error = L::at_most(error, input);
    const int lanes = std::is_same_v<L, OneLane> ? 1 : kLanes;
    for (int i = 0; i < lanes; ++i) {
        const int at_lane = std::is_same_v<L, OneLane> ? lane : i;
        const int k = kLanes * g + at_lane;
        if (k >= l.bins || !L::on(keep_error, i)) continue;
        for (int m = 0; m < kMics; ++m) mic_spectrum[k][m] = {L::lane_value(er[m], i), L::lane_value(ei[m], i)};
    }

    // The desired signal's power: the error's (the input's, 0.4 dB worse
    // in the rooms), no less than a share of the input's.
    const V floor = L::splat(kPowerFloor) * input * L::splat(1.0f / kMics) + L::splat(kTinyPower);
    V lambda = error * L::splat(1.0f / kMics);
    lambda = L::select(L::greater(lambda, floor), lambda, floor);

    // u = P x~, P Hermitian from its upper triangle.
    V ur[kMaxVars], ui[kMaxVars];
    for (int i = 0; i < vars; ++i) ur[i] = L::splat(0.0f), ui[i] = L::splat(0.0f);
    for (int i = 0; i < vars; ++i) {
        const float* row = gp + static_cast<size_t>(packed_row(vars, i)) * 2 * kLanes;
        for (int j = i; j < vars; ++j) {
            const V pr = L::load(row + (j - i) * 2 * kLanes, lane);
            const V pi = L::load(row + (j - i) * 2 * kLanes + kLanes, lane);
            ur[i] = ur[i] + (pr * xr[j] - pi * xi[j]);
            ui[i] = ui[i] + (pr * xi[j] + pi * xr[j]);
            if (j > i) {
                // conj(P_ij) x~_i into u_j
                ur[j] = ur[j] + (pr * xr[i] + pi * xi[i]);
                ui[j] = ui[j] + (pr * xi[i] - pi * xr[i]);
            }
        }
    }
    V quad = L::splat(0.0f);
    for (int i = 0; i < vars; ++i) quad = quad + (xr[i] * ur[i] + xi[i] * ui[i]);
    const V gamma = L::splat(dr.forget) * lambda + quad;
    // Bins with nothing in the past frames learn nothing; a gain that is
    // not positive and finite starts the bin afresh.
    const M sound = L::greater(past, L::splat(kTinyPower));
    const M sane = L::both(L::greater(gamma, L::splat(0.0f)), L::finite(gamma));
    const M learn = L::both(sound, sane);
    const V inv_gamma = L::splat(1.0f) / L::select(learn, gamma, L::splat(1.0f));
    // P <- (P - k u^H) / alpha over the upper triangle, with k = u / gamma;
    // the division left out where it would take the trace past the bound.
    V trace = L::splat(0.0f);
    for (int i = 0; i < vars; ++i) {
        const float* row = gp + static_cast<size_t>(packed_row(vars, i)) * 2 * kLanes;
        trace = trace + (L::load(row, lane) - ur[i] * ur[i] * inv_gamma - ui[i] * ui[i] * inv_gamma);
    }
    const V scale = L::select(L::at_most(trace * L::splat(dr.inv_forget), L::splat(dr.trace_bound)),
                              L::splat(dr.inv_forget), L::splat(1.0f));
    M healthy = learn;
    for (int i = 0; i < vars; ++i) {
        float* row = gp + static_cast<size_t>(packed_row(vars, i)) * 2 * kLanes;
        const V kr = ur[i] * inv_gamma, ki = ui[i] * inv_gamma;
        for (int j = i; j < vars; ++j) {
            float* pr_at = row + (j - i) * 2 * kLanes;
            const V pr = L::load(pr_at, lane), pi = L::load(pr_at + kLanes, lane);
            // k_i conj(u_j)
            const V new_pr = (pr - (kr * ur[j] + ki * ui[j])) * scale;
            const V new_pi = j == i ? L::splat(0.0f) : (pi - (ki * ur[j] - kr * ui[j])) * scale;
            L::store(pr_at, lane, L::select(learn, new_pr, pr));
            L::store(pr_at + kLanes, lane, L::select(learn, new_pi, pi));
            if (j == i) healthy = L::both(healthy, L::both(L::greater(new_pr, L::splat(0.0f)), L::finite(new_pr)));
        }
    }
    // G <- G + k e^H where P stayed positive and finite.
    for (int n = 0; n < vars; ++n) {
        const V kr = ur[n] * inv_gamma, ki = ui[n] * inv_gamma;
        for (int m = 0; m < kMics; ++m) {
            float* gnm = gf + (static_cast<size_t>(n) * kMics + m) * 2 * kLanes;
            const V cr = L::load(gnm, lane), ci = L::load(gnm + kLanes, lane);
            // k conj(e)
            L::store(gnm, lane, L::select(healthy, cr + (kr * er[m] + ki * ei[m]), cr));
            L::store(gnm + kLanes, lane, L::select(healthy, ci + (ki * er[m] - kr * ei[m]), ci));
        }
    }
    // The bins that went wrong start afresh.
    const M failed = L::both(sound, L::negate(healthy));
    for (int i = 0; i < lanes; ++i) {
        const int at_lane = std::is_same_v<L, OneLane> ? lane : i;
        if (L::on(failed, i) && kLanes * g + at_lane < l.bins) restart_lane(dr, gf, gp, at_lane);
    }
}

template <class L>
void process(DereverbState& dr, std::span<Complex[kMics], kBins> mic_spectrum) {
    const DereverbLayout& l = dr.layout;
    auto* base = reinterpret_cast<unsigned char*>(&dr);
    float* ring = reinterpret_cast<float*>(base + l.ring_at);
    const size_t frame_floats = static_cast<size_t>(l.groups) * kMics * 2 * kLanes;

    // The current frame into the ring (zeros past the band, for the lanes).
    dr.newest = dr.newest + 1 < l.ring ? dr.newest + 1 : 0;
    float* current = ring + static_cast<size_t>(dr.newest) * frame_floats;
    for (int g = 0; g < l.groups; ++g) {
        for (int m = 0; m < kMics; ++m) {
            float* at = current + (static_cast<size_t>(g) * kMics + m) * 2 * kLanes;
            for (int lane = 0; lane < kLanes; ++lane) {
                const int k = kLanes * g + lane;
                at[lane] = k < l.bins ? mic_spectrum[k][m].re : 0.0f;
                at[kLanes + lane] = k < l.bins ? mic_spectrum[k][m].im : 0.0f;
            }
        }
    }
    const float* tap_frames[kDereverbMaxTaps];
    for (int j = 0; j < l.taps; ++j) {
        int slot = dr.newest - l.delay - j * l.stride;
        while (slot < 0) slot += l.ring;
        tap_frames[j] = ring + static_cast<size_t>(slot) * frame_floats;
    }
    for (int g = 0; g < l.groups; ++g) {
        if constexpr (std::is_same_v<L, OneLane>) {
            for (int lane = 0; lane < kLanes && kLanes * g + lane < l.bins; ++lane) {
                group_step<L>(dr, g, lane, tap_frames, mic_spectrum);
            }
        } else {
            group_step<L>(dr, g, 0, tap_frames, mic_spectrum);
        }
    }
}

}  // namespace

void dereverb_process(DereverbState& dr, std::span<Complex[kMics], kBins> mic_spectrum) {
    process<FourLanes>(dr, mic_spectrum);
}

void dereverb_process_plain(DereverbState& dr, std::span<Complex[kMics], kBins> mic_spectrum) {
    process<OneLane>(dr, mic_spectrum);
}

}  // namespace ovu
