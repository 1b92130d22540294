#include "spatial/dereverb.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <type_traits>

#include "kernels/kernels.h"

namespace ovu {
namespace {

static_assert(kMics * kDereverbMaxTaps <= kernels::kDereverbMaxVars);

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

// Group g's step through the kernel this build selects (or the plain one),
// and the lanes that went wrong started afresh.
template <bool kPlain>
void group_step(DereverbState& dr, int g, const float* const* tap_frames, std::span<Complex[kMics], kBins> mic_spectrum) {
    const DereverbLayout& l = dr.layout;
    auto* base = reinterpret_cast<unsigned char*>(&dr);
    const size_t group_floats = static_cast<size_t>(g) * kMics * 2 * kLanes;
    const float* past[kDereverbMaxTaps];
    for (int j = 0; j < l.taps; ++j) past[j] = tap_frames[j] + group_floats;
    kernels::DereverbGroup d{};
    d.vars = l.vars;
    d.taps = l.taps;
    d.bins = std::min(kLanes, l.bins - kLanes * g);
    d.forget = dr.forget;
    d.inv_forget = dr.inv_forget;
    d.trace_bound = dr.trace_bound;
    d.filter = reinterpret_cast<float*>(base + l.filter_at) + static_cast<size_t>(g) * l.vars * kMics * 2 * kLanes;
    d.inverse = reinterpret_cast<float*>(base + l.inverse_at) + static_cast<size_t>(g) * l.packed * 2 * kLanes;
    d.current = reinterpret_cast<const float*>(base + l.ring_at) +
                static_cast<size_t>(dr.newest) * l.groups * kMics * 2 * kLanes + group_floats;
    d.past = past;
    d.spectrum = mic_spectrum.data() + kLanes * g;
    const uint32_t failed = kPlain ? kernels::dereverb_group_plain(d) : kernels::dereverb_group_lanes(d);
    for (int lane = 0; lane < kLanes; ++lane) {
        if (((failed >> lane) & 1u) != 0) restart_lane(dr, d.filter, d.inverse, lane);
    }
}

template <bool kPlain>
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
    for (int g = 0; g < l.groups; ++g) group_step<kPlain>(dr, g, tap_frames, mic_spectrum);
}

}  // namespace

void dereverb_process(DereverbState& dr, std::span<Complex[kMics], kBins> mic_spectrum) {
    process<false>(dr, mic_spectrum);
}

void dereverb_process_plain(DereverbState& dr, std::span<Complex[kMics], kBins> mic_spectrum) {
    process<true>(dr, mic_spectrum);
}

}  // namespace ovu
