#include "ns/ns_reverb.h"

#include <algorithm>
#include <cmath>

namespace ovu {
namespace {

constexpr uint32_t kStepRate = 16000;      // at this rate and below a step is one frame
constexpr double kLateSeconds = 0.05;      // T_l: the early reflections are the speech's
constexpr double kFallLowHz = 500.0;       // the bands the falls are read in
constexpr double kFallHighHz = 4000.0;
constexpr float kFallMargin = 100.0f;      // a band counts when it stood 20 dB over the noise T_l before
constexpr float kFallForget = 0.999f;      // the histogram's memory per fall counted (about 1.4 s of speech)
constexpr float kNoRoomPrior = 300.0f;     // the start's weight on the largest fall: no room
constexpr double kFallQuantile = 0.05;     // the share of falls steeper than the estimate
constexpr double kNoTailBelow = 0.14;      // estimates (s) without a tail, and the one with all of it
constexpr double kWholeTailFrom = 0.2;
constexpr float kTailOverEstimate = 2.0f;  // the estimate runs short: the tail taken this much larger
constexpr float kTinyPower = 1e-10f;
// In the rooms suite's scenes the quantile of 5 % separated free field from
// rooms best (2 % compressed the rooms' estimates, 10 % and 20 % put free
// field too near them); the tail at twice its estimate gained 0.6 dB SI-SDR
// in the RT60 0.6 s room against 0.35 at once and 0.65 at three times,
// where the 0.25 s room began to lose.

// The lower edges of the fall classes as power ratios, 10^((c - 32) / 10):
// a fall's class by comparisons, without a logarithm.
struct FallEdges {
    float edge[kReverbFallClasses];
    constexpr FallEdges() : edge() {
        double r = 1.0;
        for (int c = kReverbFallClasses - 1; c >= 0; --c) {
            r /= 1.2589254117941673;  // 10^(1 / 10): one class
            edge[c] = static_cast<float>(r);
        }
    }
};
constexpr FallEdges kFallEdges;

int fall_class(float ratio) {
    int lo = 0, hi = kReverbFallClasses - 1;  // the class is the last edge at or below the ratio
    while (lo < hi) {
        const int mid = (lo + hi + 1) / 2;
        if (kFallEdges.edge[mid] <= ratio) lo = mid;
        else hi = mid - 1;
    }
    return lo;
}

// The fall over T_l that the histogram's low quantile gives, in dB (<= 0).
float fall_estimate(const NsReverbState& rv) {
    const double wanted = kFallQuantile * static_cast<double>(rv.histogram_weight);
    double below = 0.0;
    for (int c = 0; c < kReverbFallClasses; ++c) {
        const double h = rv.histogram[c];
        if (below + h >= wanted && h > 0.0) {
            return -static_cast<float>(kReverbFallClasses - c - (wanted - below) / h);  // classes of 1 dB
        }
        below += h;
    }
    return 0.0f;
}

// The mean over the eight bins around band b's centre (four at bin 0, five
// at bin 256).
float band_mean(const float* per_bin, int b) {
    const int first = b == 0 ? 0 : b * kReverbBandBins - kReverbBandBins / 2;
    const int end = b == kReverbBands - 1 ? kBins : b * kReverbBandBins + kReverbBandBins / 2;
    float sum = 0.0f;
    for (int k = first; k < end; ++k) sum = sum + per_bin[k];
    constexpr float kEdgeFirst = 1.0f / (kReverbBandBins / 2), kEdgeLast = 1.0f / (kReverbBandBins / 2 + 1);
    return sum * (b == 0 ? kEdgeFirst : b == kReverbBands - 1 ? kEdgeLast : 1.0f / kReverbBandBins);
}
static_assert((kReverbBands - 1) * kReverbBandBins == kBins - 1, "the last band's centre is the last bin");

}  // namespace

void ns_reverb_configure(NsReverbState& rv, uint32_t sample_rate) {
    const int32_t on = rv.on;
    rv = NsReverbState{};
    rv.on = on;
    rv.step_frames = sample_rate > kStepRate ? static_cast<int32_t>(sample_rate / kStepRate) : 1;
    rv.step_seconds = static_cast<float>(static_cast<double>(rv.step_frames) * kFrameSamples / sample_rate);
    rv.late_steps = static_cast<int32_t>(std::lround(kLateSeconds / static_cast<double>(rv.step_seconds)));
    rv.late_steps = std::min(rv.late_steps, kReverbSlots - 1);  // 6 at 16 kHz and above, 3 at 8 kHz
    const double band_hz = static_cast<double>(sample_rate) / kFftSize * kReverbBandBins;
    rv.band_lo = std::max(1, static_cast<int>(std::lround(kFallLowHz / band_hz)));
    rv.band_hi = std::min(kReverbBands - 1, std::max(rv.band_lo + 1, static_cast<int>(std::lround(kFallHighHz / band_hz))));
    rv.histogram[0] = kNoRoomPrior;
    rv.histogram_weight = kNoRoomPrior;
}

void ns_reverb_update(NsReverbState& rv, NsState* ns, const NsScratch* frame) {
    if (++rv.frame_in_step >= rv.step_frames) {
        rv.frame_in_step = 0;
        rv.newest = rv.newest + 1 < kReverbSlots ? rv.newest + 1 : 0;
        float* now = rv.past_power[rv.newest];
        for (int b = 0; b < kReverbBands; ++b) now[b] = band_mean(frame->power, b);
        // The falls over T_l of the bands that stood well above the noise:
        // the step's falls counted, the histogram forgotten once by the
        // memory of as many.
        int old = rv.newest - rv.late_steps;
        if (old < 0) old += kReverbSlots;
        int classes[kReverbBands];
        int falls = 0;
        float forget = 1.0f;
        for (int b = rv.band_lo; b < rv.band_hi; ++b) {
            const float before = rv.past_power[old][b];
            if (!(before > kFallMargin * band_mean(ns->avg_noise_power, b)) || !(before > kTinyPower)) continue;
            classes[falls++] = fall_class((now[b] + kTinyPower) / before);
            forget *= kFallForget;
        }
        if (falls > 0) {
            for (float& h : rv.histogram) h *= forget;
            for (int i = 0; i < falls; ++i) rv.histogram[classes[i]] += 1.0f;
            rv.histogram_weight = rv.histogram_weight * forget + static_cast<float>(falls);
        }
        // RT60 from the largest fall: 60 dB over RT60 is `fall` dB over T_l.
        const float fall = fall_estimate(rv);
        const double late = rv.late_steps * static_cast<double>(rv.step_seconds);
        rv.rt60 = fall < 0.0f ? static_cast<float>(-60.0 * late / static_cast<double>(fall)) : 0.0f;
        const double share = std::clamp((rv.rt60 - kNoTailBelow) / (kWholeTailFrom - kNoTailBelow), 0.0, 1.0);
        rv.tail_scale = static_cast<float>(share * std::pow(10.0, static_cast<double>(fall) / 10.0));
    }
    if (rv.tail_scale == 0.0f) return;
    // The tail: the power T_l ago, between the bands' centres, scaled.
    int slot = rv.newest - rv.late_steps;
    if (slot < 0) slot += kReverbSlots;
    const float* past = rv.past_power[slot];
    const float scale = rv.tail_scale * kTailOverEstimate * ns->noise_scale;
    for (int b = 0; b + 1 < kReverbBands; ++b) {
        const float p = scale * past[b], step = scale * (past[b + 1] - past[b]) * (1.0f / kReverbBandBins);
        float* lambda = ns->noise_power + b * kReverbBandBins;
        for (int i = 0; i < kReverbBandBins; ++i) lambda[i] = lambda[i] + (p + static_cast<float>(i) * step);
    }
    ns->noise_power[kBins - 1] = ns->noise_power[kBins - 1] + scale * past[kReverbBands - 1];
}

float ns_reverb_rt60(const NsReverbState& rv) { return rv.rt60; }

}  // namespace ovu
