#include "spatial/dereverb.h"

#include <cmath>
#include <cstring>
#include <new>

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

void dereverb_process(DereverbState& dr, std::span<Complex[kMics], kBins> mic_spectrum) {
    const DereverbLayout& l = dr.layout;
    auto* base = reinterpret_cast<unsigned char*>(&dr);
    float* filter = reinterpret_cast<float*>(base + l.filter_at);
    float* inverse = reinterpret_cast<float*>(base + l.inverse_at);
    float* ring = reinterpret_cast<float*>(base + l.ring_at);
    const size_t frame_floats = static_cast<size_t>(l.groups) * kMics * 2 * kLanes;

    // The current frame into the ring.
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
    // The taps' frames.
    const float* tap_frames[kDereverbMaxTaps];
    for (int j = 0; j < l.taps; ++j) {
        int slot = dr.newest - l.delay - j * l.stride;
        while (slot < 0) slot += l.ring;
        tap_frames[j] = ring + static_cast<size_t>(slot) * frame_floats;
    }

    const int vars = l.vars;
    const float alpha = dr.forget;
    const float floor_share = kPowerFloor;
    constexpr int kMaxVars = kMics * kDereverbMaxTaps;
    // A lane started afresh: P = p0 I, G = 0.
    const auto restart = [&](float* gf, float* gp, int lane) {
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
    };
    for (int g = 0; g < l.groups; ++g) {
        float* gf = filter + static_cast<size_t>(g) * vars * kMics * 2 * kLanes;
        float* gp = inverse + static_cast<size_t>(g) * l.packed * 2 * kLanes;
        for (int lane = 0; lane < kLanes; ++lane) {
            const int k = kLanes * g + lane;
            if (k >= l.bins) break;
            // The stacked past frames.
            float xr[kMaxVars], xi[kMaxVars];
            float past = 0.0f;
            for (int j = 0; j < l.taps; ++j) {
                for (int m = 0; m < kMics; ++m) {
                    const float* at = tap_frames[j] + (static_cast<size_t>(g) * kMics + m) * 2 * kLanes;
                    xr[j * kMics + m] = at[lane];
                    xi[j * kMics + m] = at[kLanes + lane];
                    past = past + at[lane] * at[lane] + at[kLanes + lane] * at[kLanes + lane];
                }
            }
            // e = x - G^H x~.
            float er[kMics], ei[kMics];
            float input = 0.0f, error = 0.0f;
            for (int m = 0; m < kMics; ++m) {
                float sr = 0.0f, si = 0.0f;
                for (int n = 0; n < vars; ++n) {
                    const float* gnm = gf + (static_cast<size_t>(n) * kMics + m) * 2 * kLanes;
                    const float cr = gnm[lane], ci = gnm[kLanes + lane];
                    // conj(G) x~
                    sr = sr + (cr * xr[n] + ci * xi[n]);
                    si = si + (cr * xi[n] - ci * xr[n]);
                }
                const Complex x = mic_spectrum[k][m];
                er[m] = x.re - sr;
                ei[m] = x.im - si;
                input = input + x.re * x.re + x.im * x.im;
                error = error + er[m] * er[m] + ei[m] * ei[m];
            }
            // The output never exceeds the input.
            if (error <= input) {
                for (int m = 0; m < kMics; ++m) mic_spectrum[k][m] = {er[m], ei[m]};
            }
            if (!(past > kTinyPower)) continue;  // nothing to learn from
            // The desired signal's power: the error's (the input's, 0.4 dB
            // worse in the rooms), no less than a share of the input's.
            float lambda = error * (1.0f / kMics);
            const float floor = floor_share * input * (1.0f / kMics) + kTinyPower;
            if (!(lambda > floor)) lambda = floor;

            // u = P x~, P Hermitian from its upper triangle.
            float ur[kMaxVars] = {}, ui[kMaxVars] = {};
            for (int i = 0; i < vars; ++i) {
                const float* row = gp + static_cast<size_t>(packed_row(vars, i)) * 2 * kLanes;
                for (int j = i; j < vars; ++j) {
                    const float pr = row[(j - i) * 2 * kLanes + lane];
                    const float pi = row[(j - i) * 2 * kLanes + kLanes + lane];
                    ur[i] = ur[i] + (pr * xr[j] - pi * xi[j]);
                    ui[i] = ui[i] + (pr * xi[j] + pi * xr[j]);
                    if (j > i) {
                        // conj(P_ij) x~_i into u_j
                        ur[j] = ur[j] + (pr * xr[i] + pi * xi[i]);
                        ui[j] = ui[j] + (pr * xi[i] - pi * xr[i]);
                    }
                }
            }
            float quad = 0.0f;
            for (int i = 0; i < vars; ++i) quad = quad + (xr[i] * ur[i] + xi[i] * ui[i]);
            const float gamma = alpha * lambda + quad;
            if (!(gamma > 0.0f) || !std::isfinite(gamma)) {
                restart(gf, gp, lane);
                continue;
            }
            const float inv_gamma = 1.0f / gamma;
            // P <- (P - k u^H) / alpha over the upper triangle, with k = u / gamma;
            // the division left out where it would take the trace past the bound.
            float trace = 0.0f;
            for (int i = 0; i < vars; ++i) {
                const float* row = gp + static_cast<size_t>(packed_row(vars, i)) * 2 * kLanes;
                trace = trace + (row[lane] - ur[i] * ur[i] * inv_gamma - ui[i] * ui[i] * inv_gamma);
            }
            const float scale = trace * dr.inv_forget <= dr.trace_bound ? dr.inv_forget : 1.0f;
            bool finite = true;
            for (int i = 0; i < vars; ++i) {
                float* row = gp + static_cast<size_t>(packed_row(vars, i)) * 2 * kLanes;
                const float kr = ur[i] * inv_gamma, ki = ui[i] * inv_gamma;
                for (int j = i; j < vars; ++j) {
                    float& pr = row[(j - i) * 2 * kLanes + lane];
                    float& pi = row[(j - i) * 2 * kLanes + kLanes + lane];
                    // k_i conj(u_j)
                    pr = (pr - (kr * ur[j] + ki * ui[j])) * scale;
                    pi = j == i ? 0.0f : (pi - (ki * ur[j] - kr * ui[j])) * scale;
                }
                finite = finite && row[lane] > 0.0f && std::isfinite(row[lane]);
            }
            if (!finite) {
                restart(gf, gp, lane);
                continue;
            }
            // G <- G + k e^H.
            for (int n = 0; n < vars; ++n) {
                const float kr = ur[n] * inv_gamma, ki = ui[n] * inv_gamma;
                for (int m = 0; m < kMics; ++m) {
                    float* gnm = gf + (static_cast<size_t>(n) * kMics + m) * 2 * kLanes;
                    // k conj(e)
                    gnm[lane] = gnm[lane] + (kr * er[m] + ki * ei[m]);
                    gnm[kLanes + lane] = gnm[kLanes + lane] + (ki * er[m] - kr * ei[m]);
                }
            }
        }
    }
}

}  // namespace ovu
