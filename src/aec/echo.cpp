// The echo canceller's block and its reference: the layout of the arrays at
// each rate, the cold start, and each frame's playback taken into the
// history, the ring of spectra and the delay correlation's deviations.
#include "aec/echo.h"

#include <cmath>
#include <cstring>
#include <new>

#include "aec/echo_parts.h"
#include "fft/fft_engine.h"
#include "fft/stft.h"
#include "kernels/kernels.h"

namespace ovu {
namespace {

constexpr double kDelayLoHz = 250.0, kDelayHiHz = 4000.0;  // the delay bands' range
// A group's updates a second: at 8 and 16 kHz every frame and every other
// (as often again cost the suite nothing but double the filters' work); at
// 32 and 48 kHz every other frame and every third (half as often lost the
// worst scenes 2 to 3 dB of ERLE and of the talker's level).
constexpr double kEchoUpdatesPerSecond = 62.5;
constexpr double kEchoUpdatesPerSecondWide = 125.0;
constexpr float kActiveEnergy = 512.0f;  // a reference hop with more energy than this is heard (RMS 2)

constexpr double kDelayStepsPerSecond = 125.0;  // the delay correlation: every frame at 8 and 16 kHz, every third at 48

uint32_t round_up16(uint32_t n) { return (n + 15u) & ~15u; }

int32_t at_least_one(long n) { return n < 1 ? 1 : static_cast<int32_t>(n); }

uint32_t floats(int n) { return round_up16(static_cast<uint32_t>(sizeof(float)) * static_cast<uint32_t>(n)); }

}  // namespace

EchoLayout echo_layout(uint32_t sample_rate) {
    EchoLayout l{};
    const double fs = static_cast<double>(sample_rate);
    l.taps = static_cast<int32_t>(std::lround(kEchoTailSeconds * fs / kEchoHopSamples));
    const int band_bins = static_cast<int>(std::floor(kEchoBandHz / fs * kFftSize)) + 1;
    l.bins = band_bins < kBins ? band_bins : kBins;
    l.groups = (l.bins + 3) / 4;
    l.max_delay = echo_frames_of(kEchoMaxDelaySeconds, sample_rate);
    l.margin = echo_frames_of(kEchoMarginSeconds, sample_rate);
    l.ring = l.max_delay + l.taps;
    l.upper_bins = kBins - l.bins;
    // At 32 and 48 kHz the filters from kEchoShortTailHz span half the
    // tail (the whole tail there cost 48 kHz a seventh of its frame and
    // the suite 0.2 dB of ERLE).
    l.short_from = static_cast<int32_t>(std::ceil(kEchoShortTailHz / fs * kFftSize / 4.0));
    if (sample_rate <= 16000 || l.short_from > l.groups) l.short_from = l.groups;
    l.short_taps = static_cast<int32_t>(std::lround(kEchoShortTailSeconds * fs / kEchoHopSamples));
    const double updates = sample_rate > 16000 ? kEchoUpdatesPerSecondWide : kEchoUpdatesPerSecond;
    l.update_every = at_least_one(std::lround(fs / kEchoHopSamples / updates));
    l.delay_every = at_least_one(std::lround(fs / kEchoHopSamples / kDelayStepsPerSecond));
    l.leak_every = 2;
    uint32_t at = round_up16(sizeof(EchoState));
    l.weights_at = at;
    at += floats(l.groups * l.taps * kEchoGroupTapFloats);
    l.covariance_at = at;
    at += floats(l.groups * l.taps * 4);
    l.pending_at = at;
    at += floats(l.groups * kEchoPendingFloats);
    l.ring_at = at;
    at += floats(l.ring * 2 * 4 * l.groups);
    l.upper_at = at;
    at += floats((l.max_delay + 1) * l.upper_bins);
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
    echo->path_frame = -1;
    echo->fresh_frames = echo_frames_of(kEchoFreshSeconds, sample_rate);
    echo->a2 = echo_per_frame(kEchoPathMemorySeconds, sample_rate);
    echo->noise_keep = echo_per_frame(kEchoNoiseMemorySeconds, sample_rate);
    echo->power_keep[0] = echo_per_frame(kEchoPowerMemorySeconds, sample_rate);
    echo->power_keep[1] = echo_per_frame(kEchoPowerMemorySeconds / l.update_every, sample_rate);
    // Weights per step of each recursion: the delay correlation and the
    // microphone's band means every delay_every frames, the reference's
    // band means every frame, the leakage every leak_every frames.
    echo->delay_memory = echo_per_frame(kEchoDelayMemorySeconds / l.delay_every, sample_rate);
    echo->band_memory = echo_per_frame(kEchoBandMeanSeconds, sample_rate);
    echo->band_memory_y = echo_per_frame(kEchoBandMeanSeconds / l.delay_every, sample_rate);
    echo->leak_memory = echo_per_frame(kEchoLeakMemorySeconds / l.leak_every, sample_rate);
    echo->talk_keep = echo_per_frame(kEchoTalkSeconds, sample_rate);
    // 60 dB over the decay time, in power per frame.
    echo->tail_decay =
        static_cast<float>(std::pow(10.0, -6.0 * kEchoHopSamples / (kEchoTailDecaySeconds * sample_rate)));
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
    for (int k = 1; k < kBins; ++k) {
        if (k == l.bins || (k < l.bins ? k : k - l.bins) % kEchoLeakBins == 0) echo->leak_end[band++] = static_cast<int16_t>(k);
    }
    echo->leak_end[band] = static_cast<int16_t>(kBins);
    echo->leak_bands = static_cast<int16_t>(band + 1);
    return echo;
}

void echo_push_reference(EchoState& echo, FftEngine& fft, const int16_t* playback, FrameBuffer work) {
    const EchoLayout& l = echo.layout;
    float* history = echo.reference_history;
    std::memmove(history, history + kFrameSamples, (kFftSize - kFrameSamples) * sizeof(float));
    float* newest = history + (kFftSize - kFrameSamples);
    if (playback != nullptr) {
        kernels::hop_to_floats(playback, newest);
    } else {
        std::memset(newest, 0, kFrameSamples * sizeof(float));
    }
    float energy = 0.0f;
    bool nonzero = false;
    for (int t = 0; t < kFrameSamples; ++t) {
        energy += newest[t] * newest[t];
        nonzero = nonzero || newest[t] != 0.0f;
    }
    echo.quiet_frames = nonzero ? 0 : (echo.quiet_frames < (1 << 30) ? echo.quiet_frames + 1 : echo.quiet_frames);
    ++echo.reference_hops;
    echo.ring_slot = echo_wrap(echo.ring_slot + 1, l.ring);
    echo.upper_slot = echo_wrap(echo.upper_slot + 1, l.max_delay + 1);
    float* row = echo_array<float>(echo, l.ring_at) + static_cast<size_t>(echo.ring_slot) * 2 * 4 * l.groups;
    float* upper = echo_array<float>(echo, l.upper_at) + static_cast<size_t>(echo.upper_slot) * l.upper_bins;
    float* dev = echo.band_dev_x[echo.upper_slot];
    echo.heard = 0;
    if (echo.quiet_frames >= 4) {
        // The last four hops are zero, and so is the spectrum.
        std::memset(row, 0, sizeof(float) * 2 * 4 * l.groups);
        std::memset(upper, 0, sizeof(float) * l.upper_bins);
        std::memset(dev, 0, sizeof(float) * kEchoDelayBands);
        return;
    }
    // The history windowed: the window's first half as stored, its second
    // half the first reversed.
    float* frame = work.data();
    kernels::echo_window(history, kHalfWindow512, frame);
    fft_forward(fft, frame, echo.reference_spectrum);
    std::memcpy(row, echo.reference_spectrum, sizeof(Complex) * static_cast<size_t>(l.bins));
    std::memset(row + 2 * l.bins, 0, sizeof(Complex) * static_cast<size_t>(4 * l.groups - l.bins));
    kernels::echo_power(echo.reference_spectrum + l.bins, upper, l.upper_bins);
    // The bands' deviations from their mean log power, while heard.
    if (energy > kActiveEnergy) {
        float x[kEchoDelayBands];
        echo_band_logs(echo, echo.reference_spectrum, 1, x);
        const float mean_keep = echo.band_memory;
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

int32_t echo_delay_samples(const EchoState& echo) {
    // The filters' strongest frame once they have shown it, else the
    // correlation's delay.
    const int32_t frames = echo.path_frame >= 0 ? echo.path_frame : echo.delay;
    return frames < 0 ? -1 : frames * kFrameSamples;
}

}  // namespace ovu
