// The table's rows of the echo canceller's kernels.
#include <cstring>
#include <vector>

#include "harness.h"
#include "kernels/kernels.h"

namespace ovu::kernel_test {
namespace {

using namespace kernels;

// Spectra and weights: finite, signed, from +-0 to 2^16.
constexpr Domain kSpectra{-12.0f, 16.0f, true, true, false, false, false, false};
// Powers and statistics the canceller keeps: finite, at least +0.
constexpr Domain kEchoPowers{-30.0f, 30.0f, false, true, false, false, false, false};
// The band powers' logarithms are taken of values at least 1.
constexpr Domain kAtLeastOne{0.0f, 40.0f, false, false, false, false, false, false};

// A group's whole state, its reference rows and its microphones' rows.
struct Group {
    int taps, first;
    std::vector<float> weights, covariance, pending, noise, misadjustment, mic_power, reference_power;
    std::vector<std::vector<float>> rows;
    std::vector<const float*> x;
    Complex mics[4][kMics], estimate[4][kMics];

    Group(Trial& t, int taps_, int first_)
        : taps(taps_),
          first(first_),
          weights(static_cast<size_t>(taps * kEchoGroupTapFloats)),
          covariance(static_cast<size_t>(4 * taps)),
          pending(40),
          noise(4),
          misadjustment(4),
          mic_power(4),
          reference_power(4),
          rows(static_cast<size_t>(taps + 1), std::vector<float>(static_cast<size_t>(2 * (first + 4)))) {
        t.fill(weights.data(), static_cast<int>(weights.size()), {-12.0f, 2.0f, true, true, false, false, false, false});
        t.fill(covariance.data(), 4 * taps, {-20.0f, 0.0f, false, true, false, false, false, false});
        t.fill(pending.data(), 32, {-20.0f, -4.0f, true, true, false, false, false, false});
        t.fill(pending.data() + 32, 4, {-30.0f, -4.0f, false, false, false, false, false, false});
        for (float* v : {noise.data(), mic_power.data(), reference_power.data()}) t.fill(v, 4, kEchoPowers);
        for (auto& r : rows) {
            t.fill(r.data(), static_cast<int>(r.size()), kSpectra);
            x.push_back(r.data());
        }
        t.fill(&mics[0][0], 4 * kMics, kSpectra);
        std::memset(estimate, 0, sizeof estimate);
    }
    EchoGroupRows group_rows() {
        return {weights.data(), covariance.data(), pending.data(), pending.data() + 32, noise.data(),
                misadjustment.data(), mic_power.data(), reference_power.data(), x.data(), first, taps};
    }
};

void same_group(Trial& t, const Group& got, const Group& want) {
    t.same("weights", got.weights.data(), want.weights.data(), static_cast<int>(want.weights.size()));
    t.same("covariance", got.covariance.data(), want.covariance.data(), 4 * want.taps);
    t.same("carried", got.pending.data(), want.pending.data(), 36);
    t.same("noise", got.noise.data(), want.noise.data(), 4);
    t.same("misadjustment", got.misadjustment.data(), want.misadjustment.data(), 4);
    t.same("mic power", got.mic_power.data(), want.mic_power.data(), 4);
    t.same("reference power", got.reference_power.data(), want.reference_power.data(), 4);
    t.same("errors", &got.mics[0][0], &want.mics[0][0], 4 * kMics);
    t.same("estimate", &got.estimate[0][0], &want.estimate[0][0], 4 * kMics);
}

// Four frames of one group from the same state, each with its own flags
// and new spectra, over every tap count the rates take and groups cut
// short by the last cancelled bin.
void echo_group_row(Trial& t) {
    for (int taps : {8, 16, 32, 48, 1 + t.below(48)}) {
        const int n = 1 + t.below(4), first = 4 * t.below(3);
        Group got(t, taps, first);
        Group want = got;
        for (int frame = 0; frame < 4 && !t.failed(); ++frame) {
            const int flags = frame == 0 ? 7 : t.below(8);
            const EchoGroupStep s{t.uniform(0.5f, 1.0f), t.uniform(0.0f, 1.0f), t.uniform(1e-4f, 1.0f),
                                  t.uniform(0.9f, 1.0f), (flags & 1) != 0, (flags & 2) != 0, (flags & 4) != 0};
            t.fill(&want.mics[0][0], 4 * kMics, kSpectra);
            std::memcpy(got.mics, want.mics, sizeof want.mics);
            // The pointers into each copy's own rows.
            want.x.clear(), got.x.clear();
            for (size_t i = 0; i < want.rows.size(); ++i) want.x.push_back(want.rows[i].data()), got.x.push_back(got.rows[i].data());
            t.variant([&] { echo_group_lanes(got.group_rows(), s, got.mics, got.estimate, n); });
            t.reference([&] { echo_group_plain(want.group_rows(), s, want.mics, want.estimate, n); });
            same_group(t, got, want);
        }
        if (t.failed()) return;
    }
}

void echo_window_row(Trial& t) {
    std::vector<float> history(kFftSize), half(kHalfWindow), got(kFftSize), want(kFftSize);
    t.fill(history.data(), kFftSize, kAnyFloat);
    t.fill(half.data(), kHalfWindow, {-20.0f, 0.0f, false, true, false, false, false, false});
    t.variant([&] { echo_window_lanes(history.data(), half.data(), got.data()); });
    t.reference([&] { echo_window_plain(history.data(), half.data(), want.data()); });
    t.same("frame", got.data(), want.data(), kFftSize);
}

void echo_log(Trial& t, void (*variant)(const float*, float*, int)) {
    constexpr int kN = 64;
    float in[kN], got[kN], want[kN];
    t.fill(in, kN, kAtLeastOne);
    t.variant([&] { variant(in, got, kN); });
    t.reference([&] { echo_log_plain(in, want, kN); });
    t.expect("ln", got, want, kN);
}
void echo_log_lanes_row(Trial& t) { echo_log(t, echo_log_lanes); }
void echo_log_fast_row(Trial& t) { echo_log(t, echo_log_fast); }

// The delay correlation's 32 bands over 46 delays (48 kHz) and fewer bands.
void echo_correlate_row(Trial& t) {
    for (int n : {32, 4, 36}) {
        const int count = 1 + t.below(46);
        std::vector<std::vector<float>> rows(static_cast<size_t>(count), std::vector<float>(static_cast<size_t>(n)));
        std::vector<const float*> x;
        for (auto& r : rows) t.fill(r.data(), n, kSpectra), x.push_back(r.data());
        std::vector<float> y(static_cast<size_t>(n)), got(static_cast<size_t>(count));
        t.fill(y.data(), n, kSpectra);
        t.fill(got.data(), count, kSpectra);
        std::vector<float> want = got;
        const float keep = t.uniform(0.9f, 1.0f);
        t.variant([&] { echo_correlate_lanes(x.data(), y.data(), n, count, keep, got.data()); });
        t.reference([&] { echo_correlate_plain(x.data(), y.data(), n, count, keep, want.data()); });
        t.same("correlation", got.data(), want.data(), count);
        if (t.failed()) return;
    }
}

void echo_beam_power_row(Trial& t) {
    constexpr int kN = 260;
    std::vector<Complex> beam(kN);
    std::vector<float> misadjustment(kN), gain(kN), p1(kN), d1(kN), p2(kN), d2(kN);
    t.fill(beam.data(), kN, kSpectra);
    t.fill(misadjustment.data(), kN, kEchoPowers);
    t.fill(gain.data(), kN, {-20.0f, 4.0f, false, true, false, false, false, false});
    const float s2 = t.uniform(0.0f, 4.0f);
    for (int n : {260, 132, 88, 4}) {
        t.variant([&] { echo_beam_power_lanes(beam.data(), misadjustment.data(), gain.data(), s2, p1.data(), d1.data(), n); });
        t.reference([&] { echo_beam_power_plain(beam.data(), misadjustment.data(), gain.data(), s2, p2.data(), d2.data(), n); });
        t.same("power", p1.data(), p2.data(), n);
        t.same("doubt", d1.data(), d2.data(), n);
    }
}

void echo_sum_peak_row(Trial& t) {
    constexpr int kN = 260;
    std::vector<float> u(kN);
    t.fill(u.data(), kN, kEchoPowers);
    // Rows of +0 alone, and rows whose largest value is in each lane.
    if (t.below(4) == 0) std::fill(u.begin(), u.end(), 0.0f);
    for (int n : {260, 8, 4}) {
        float got_peak = -1.0f, want_peak = -2.0f, got = 0.0f, want = 0.0f;
        t.variant([&] { got = echo_sum_peak_lanes(u.data(), n, &got_peak); });
        t.reference([&] { want = echo_sum_peak_plain(u.data(), n, &want_peak); });
        t.same("sum", &got, &want, 1);
        t.same("peak", &got_peak, &want_peak, 1);
    }
}

// The leakage's statistics over all 257 bins (the last in a group of its
// own) and bin counts that end inside a group or on one.
void echo_leak_step_row(Trial& t) {
    constexpr int kRow = 260;
    for (int n : {257, 256, 86, 5}) {
        std::vector<float> state(5 * kRow), power(kRow), lagged(kRow);
        t.fill(state.data(), 2 * kRow, kEchoPowers);
        t.fill(state.data() + 2 * kRow, 3 * kRow, kSpectra);
        t.fill(power.data(), kRow, kEchoPowers);
        t.fill(lagged.data(), kRow, kEchoPowers);
        std::vector<float> want = state;
        const auto rows = [](std::vector<float>& s) {
            return EchoLeakRows{s.data(), s.data() + kRow, s.data() + 2 * kRow, s.data() + 3 * kRow, s.data() + 4 * kRow};
        };
        const float keep = t.uniform(0.9f, 1.0f), dw = t.value(kSpectra);
        t.variant([&] { echo_leak_step_lanes(rows(state), power.data(), lagged.data(), keep, 1.0f - keep, dw, n); });
        t.reference([&] { echo_leak_step_plain(rows(want), power.data(), lagged.data(), keep, 1.0f - keep, dw, n); });
        t.same("statistics", state.data(), want.data(), 5 * kRow);
        if (t.failed()) return;
    }
}

void echo_residual_row(Trial& t) {
    constexpr int kN = 260;
    std::vector<float> in(4 * kN), got(kN);
    t.fill(in.data(), 4 * kN, kEchoPowers);
    t.fill(got.data(), kN, kEchoPowers);
    // Now and then every input 0: nothing is kept.
    if (t.below(4) == 0) std::fill(in.begin(), in.end(), 0.0f), std::fill(got.begin(), got.end(), 0.0f);
    std::vector<float> want = got;
    const float* p = in.data();
    const EchoResidualTerms terms{0.5f, t.value(kEchoPowers), t.uniform(0.0f, 1.0f), t.uniform(0.0f, 1.0f)};
    bool got_any = false, want_any = true;
    t.variant([&] { got_any = echo_residual_lanes({p, p + kN, p + 2 * kN, p + 3 * kN, got.data()}, terms, kN); });
    t.reference([&] { want_any = echo_residual_plain({p, p + kN, p + 2 * kN, p + 3 * kN, want.data()}, terms, kN); });
    t.same("residual", got.data(), want.data(), kN);
    t.require(got_any == want_any, "whether any residual is kept");
}

void echo_beam_gain_row(Trial& t) {
    std::vector<Complex> weights(kBins * kMics);
    t.fill(weights.data(), kBins * kMics, kSpectra);
    const auto rows = reinterpret_cast<const Complex(*)[kMics]>(weights.data());
    for (int n : {257, 129, 86, 3}) {
        std::vector<float> got(kBins), want(kBins);
        t.variant([&] { echo_beam_gain_lanes(rows, got.data(), n); });
        t.reference([&] { echo_beam_gain_plain(rows, want.data(), n); });
        t.same("gain", got.data(), want.data(), n);
    }
}

// Residuals from none to far above the signal, both rules.
void echo_gain_row(Trial& t) {
    std::vector<float> power(kBins), residual(kBins), memory(kBins);
    std::vector<Complex> got(kBins);
    for (int k = 0; k < kBins; ++k) {
        power[static_cast<size_t>(k)] = t.uniform(1.0f, 1e6f);
        residual[static_cast<size_t>(k)] = t.below(7) == 0 ? 0.0f : power[static_cast<size_t>(k)] * t.uniform(0.01f, 100.0f);
        memory[static_cast<size_t>(k)] = t.uniform(0.0f, 10.0f);
    }
    t.fill(got.data(), kBins, kSpectra);
    std::vector<Complex> want = got;
    std::vector<float> memory_want = memory;
    const EchoGainRule rule = t.below(2) == 0 ? EchoGainRule{4.0f, 0.2f, 0.9f, 0.01f} : EchoGainRule{1.5f, 0.5f, 0.9f, 0.01f};
    t.variant([&] { echo_gain_fast(power.data(), residual.data(), memory.data(), rule, got.data(), kBins); });
    t.reference([&] { echo_gain_plain(power.data(), residual.data(), memory_want.data(), rule, want.data(), kBins); });
    t.expect("spectrum", got.data(), want.data(), kBins);
    t.expect("memory", memory.data(), memory_want.data(), kBins);
}

}  // namespace

std::vector<Variant> echo_variants() {
    return {
        {"echo_group", "lanes", "echo_group_plain", kBitwise, nullptr, echo_group_row, 3},
        {"echo_window", "lanes", "echo_window_plain", kBitwise, nullptr, echo_window_row},
        {"echo_log", "lanes", "echo_log_plain", kBitwise, nullptr, echo_log_lanes_row},
        {"echo_log", "fast", "echo_log_plain", within_ulps(1.0), nullptr, echo_log_fast_row},
        {"echo_correlate", "lanes", "echo_correlate_plain", kBitwise, nullptr, echo_correlate_row},
        {"echo_beam_power", "lanes", "echo_beam_power_plain", kBitwise, nullptr, echo_beam_power_row},
        {"echo_sum_peak", "lanes", "echo_sum_peak_plain", kBitwise, nullptr, echo_sum_peak_row},
        {"echo_leak_step", "lanes", "echo_leak_step_plain", kBitwise, nullptr, echo_leak_step_row},
        {"echo_residual", "lanes", "echo_residual_plain", kBitwise, nullptr, echo_residual_row},
        {"echo_beam_gain", "lanes", "echo_beam_gain_plain", kBitwise, nullptr, echo_beam_gain_row},
        {"echo_gain", "fast", "echo_gain_plain", within(1e-5), nullptr, echo_gain_row},
    };
}

}  // namespace ovu::kernel_test
