// The table's rows of the echo canceller's kernels.
#include <cstdint>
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

// The filters' whole state, their reference rows and the microphones' rows
// for a number of bins (the last group cut short where it does not divide
// by four).
struct Filters {
    // Members are initialised in the order declared here, whatever the order of the constructor's
    // list. groups must stay ahead of short_from and of the vectors sized with it, and taps ahead
    // of the vectors too. groups rounds up: 86 bins give 22 groups, which is 88 lanes.
    int bins, groups, taps, short_from, short_taps;
    // All per-lane rows are sized by whole groups, so for 86 bins they hold 88 entries. Only mics
    // and estimate are sized by the exact bin count.
    std::vector<float> weights, covariance, pending, noise, misadjustment, mic_power, reference_power;
    std::vector<uint8_t> carried;
    std::vector<std::vector<float>> rows;
    std::vector<const float*> x;
    std::vector<Complex> mics, estimate;

    // short_from is drawn from 0 to groups inclusive and short_taps from 1 to taps, so trials
    // cover both ends: every group at or past short_from, or none of them.
    Filters(Trial& t, int bins_, int taps_)
        : bins(bins_),
          groups((bins_ + 3) / 4),
          taps(taps_),
          short_from(t.below(groups + 1)),
          short_taps(1 + t.below(taps_)),
          weights(static_cast<size_t>(groups * taps * kEchoGroupTapFloats)),
          covariance(static_cast<size_t>(groups * taps * 4)),
          pending(static_cast<size_t>(groups * kEchoPendingFloats)),
          noise(static_cast<size_t>(4 * groups)),
          misadjustment(static_cast<size_t>(4 * groups)),
          mic_power(static_cast<size_t>(4 * groups)),
          reference_power(static_cast<size_t>(4 * groups)),
          carried(static_cast<size_t>(groups)),
          rows(static_cast<size_t>(taps + 1), std::vector<float>(static_cast<size_t>(8 * groups))),
          mics(static_cast<size_t>(bins * kMics)),
          estimate(static_cast<size_t>(bins * kMics)) {
        // The order of the draws is part of the trial: moving a fill gives every later one
        // different values for the same seed.
        t.fill(weights.data(), static_cast<int>(weights.size()), {-12.0f, 2.0f, true, true, false, false, false, false});
        t.fill(covariance.data(), static_cast<int>(covariance.size()), {-20.0f, 0.0f, false, true, false, false, false, false});
        for (int g = 0; g < groups; ++g) {
            float* p = pending.data() + g * kEchoPendingFloats;
            // The carried update of a group is 32 signed values that may be zero, followed by four
            // that are strictly positive. The two parts need separate domains, so one fill over
            // the whole group would not do.
            t.fill(p, 32, {-20.0f, -4.0f, true, true, false, false, false, false});
            t.fill(p + 32, 4, {-30.0f, -4.0f, false, false, false, false, false, false});
            // The flag is drawn for each group on its own, so groups with and without a carried
            // update stand side by side in one run.
            carried[static_cast<size_t>(g)] = static_cast<uint8_t>(t.below(2));
        }
        // misadjustment is left out on purpose of this list's effect: it keeps the zeros its
        // vector was built with when the first frame runs.
        for (auto* v : {&noise, &mic_power, &reference_power}) t.fill(v->data(), 4 * groups, kEchoPowers);
        for (auto& r : rows) t.fill(r.data(), static_cast<int>(r.size()), kSpectra);
    }
    // Gives the kernels a view of this object, not a copy: what they write through it lands in the
    // vectors and is there for the next frame.
    EchoFilterRows filter_rows() {
        // The pointers are rebuilt on each call because a copied Filters would otherwise hold the
        // addresses of the original's rows. The view stays valid until the next call on the same
        // object.
        x.clear();
        for (auto& r : rows) x.push_back(r.data());
        // The braces fill the struct by position, so this order must follow its declaration.
        // Variant and reference both get their view from here, so a mix-up of two rows would reach
        // both alike and not show as a difference between them.
        return {weights.data(), covariance.data(), pending.data(), carried.data(), noise.data(), misadjustment.data(),
                mic_power.data(), reference_power.data(), x.data(), bins, taps, short_from, short_taps};
    }
    // Views the flat vector as one row of kMics values per bin. There is no padding: with 86 bins,
    // rows 86 and 87 of the last group do not exist, so a kernel must stop at the bin count here.
    Complex (*mic_rows())[kMics] { return reinterpret_cast<Complex(*)[kMics]>(mics.data()); }
    Complex (*estimate_rows())[kMics] { return reinterpret_cast<Complex(*)[kMics]>(estimate.data()); }
};

// Compares everything a frame may have changed, not only its output, so that a wrong state is
// caught in the frame that made it.
void same_filters(Trial& t, const Filters& got, const Filters& want) {
    // The length is the whole vector's, so the lanes past the last bin must agree as well: for 257
    // bins, entries 257 to 259 of each per-lane row.
    const auto rows = [&](const char* what, const std::vector<float>& a, const std::vector<float>& b) {
        t.same(what, a.data(), b.data(), static_cast<int>(b.size()));
    };
    rows("weights", got.weights, want.weights);
    rows("covariance", got.covariance, want.covariance);
    rows("carried update", got.pending, want.pending);
    rows("noise", got.noise, want.noise);
    rows("misadjustment", got.misadjustment, want.misadjustment);
    rows("mic power", got.mic_power, want.mic_power);
    rows("reference power", got.reference_power, want.reference_power);
    for (size_t g = 0; g < want.carried.size(); ++g) t.require(got.carried[g] == want.carried[g], "which groups carry an update");
    // The kernels get these rows as their input and leave the errors in them, hence the name given
    // to the comparison.
    t.same("errors", got.mics.data(), want.mics.data(), want.bins * kMics);
    t.same("estimate", got.estimate.data(), want.estimate.data(), want.bins * kMics);
}

// Three frames from the same state, each with new spectra and its own
// turns, over the rates' bins and taps (257 x 8 and 16, 129 x 32, 86 x 48)
// and others whose last group is cut short.
void echo_filters_row(Trial& t) {
    // The fixed shapes end in a cut group too: 257 is 64 groups and one bin, 129 is 32 and one, 86
    // is 21 and two. The drawn shape goes down to a single bin and a single tap.
    const int shapes[][2] = {{257, 16}, {257, 8}, {129, 32}, {86, 48}, {1 + t.below(20), 1 + t.below(48)}};
    for (const auto& shape : shapes) {
        Filters got(t, shape[0], shape[1]);
        // A deep copy, taken before either kernel runs. Building a second Filters from the trial
        // would draw other values and leave nothing to compare.
        Filters want = got;
        // The state is not reset between frames, so the later ones start from what the kernels
        // themselves left. After a failure the next frames would only repeat it.
        for (int frame = 0; frame < 3 && !t.failed(); ++frame) {
            // The turn is drawn below every: with every at 3 it is 0, 1 or 2, and with every at 1
            // it can only be 0.
            const int every = 1 + t.below(3);
            const EchoFilterStep s{t.uniform(0.5f, 1.0f), t.uniform(0.0f, 1.0f), t.uniform(1e-4f, 1.0f),
                                   t.uniform(0.9f, 1.0f), every, t.below(every), t.below(2) == 0};
            // Drawn once and copied, since both sides need the same input and the previous frame
            // has overwritten both. The reference rows keep the values drawn in the constructor.
            t.fill(want.mics.data(), want.bins * kMics, kSpectra);
            got.mics = want.mics;
            t.variant([&] { echo_filters_lanes(got.filter_rows(), s, got.mic_rows(), got.estimate_rows()); });
            t.reference([&] { echo_filters_plain(want.filter_rows(), s, want.mic_rows(), want.estimate_rows()); });
            same_filters(t, got, want);
        }
        if (t.failed()) return;
    }
}

void echo_window_row(Trial& t) {
    std::vector<float> history(kFftSize), half(kHalfWindow), got(kFftSize), want(kFftSize);
    t.fill(history.data(), kFftSize, kAnyFloat);
    // The half window is random rather than the real table. Neighbouring entries then differ
    // widely, and pairing a sample with the wrong entry shows in the frame.
    t.fill(half.data(), kHalfWindow, {-20.0f, 0.0f, false, true, false, false, false, false});
    t.variant([&] { echo_window_lanes(history.data(), half.data(), got.data()); });
    t.reference([&] { echo_window_plain(history.data(), half.data(), want.data()); });
    t.same("frame", got.data(), want.data(), kFftSize);
}

// Shared by the two variants of the logarithm, which differ only in the function passed and in the
// tolerance of their table rows.
void echo_log(Trial& t, void (*variant)(const float*, float*, int)) {
    constexpr int kN = 64;
    float in[kN], got[kN], want[kN];
    t.fill(in, kN, kAtLeastOne);
    t.variant([&] { variant(in, got, kN); });
    t.reference([&] { echo_log_plain(in, want, kN); });
    // Uses expect where the bitwise rows use same, because one of the two callers is allowed an
    // error of 1 ulp.
    t.expect("ln", got, want, kN);
}
void echo_log_lanes_row(Trial& t) { echo_log(t, echo_log_lanes); }
void echo_log_fast_row(Trial& t) { echo_log(t, echo_log_fast); }

// The delay correlation's 32 bands over 46 delays (48 kHz) and fewer bands.
void echo_correlate_row(Trial& t) {
    // Each row is exactly n floats long, so reading beyond the last band would leave its vector.
    for (int n : {32, 4, 36}) {
        // The count of delays varies from 1 to 46, so a kernel that takes several delays at once
        // also meets the leftovers.
        const int count = 1 + t.below(46);
        std::vector<std::vector<float>> rows(static_cast<size_t>(count), std::vector<float>(static_cast<size_t>(n)));
        std::vector<const float*> x;
        // The pointers stay good because rows is not resized after this loop.
        for (auto& r : rows) t.fill(r.data(), n, kSpectra), x.push_back(r.data());
        std::vector<float> y(static_cast<size_t>(n)), got(static_cast<size_t>(count));
        t.fill(y.data(), n, kSpectra);
        // The correlation is updated in place, so it starts from drawn values, and want copies
        // them before either kernel runs.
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
    // These are bin counts rounded up to whole groups: 257 becomes 260, 129 becomes 132 and 86
    // becomes 88.
    for (int n : {260, 132, 88, 4}) {
        t.variant([&] { echo_beam_power_lanes(beam.data(), misadjustment.data(), gain.data(), s2, p1.data(), d1.data(), n); });
        t.reference([&] { echo_beam_power_plain(beam.data(), misadjustment.data(), gain.data(), s2, p2.data(), d2.data(), n); });
        t.same("power", p1.data(), p2.data(), n);
        t.same("doubt", d1.data(), d2.data(), n);
    }
}

// The bins above the cancelled ones at 32 and 48 kHz, and counts that end
// inside a group.
void echo_upper_power_row(Trial& t) {
    constexpr int kN = 260;
    // The doubt rows start at different values, 1 and 2. An entry that either kernel, or both,
    // failed to write would differ at its first comparison.
    std::vector<float> upper(kN), p1(kN), d1(kN, 1.0f), p2(kN), d2(kN, 2.0f);
    t.fill(upper.data(), kN, kEchoPowers);
    const float s2 = t.uniform(0.0f, 4.0f);
    // 128 is 257 - 129 and 171 is 257 - 86. 171 leaves three bins after 42 groups, and 3 never
    // fills a group at all.
    for (int n : {128, 171, 3}) {
        t.variant([&] { echo_upper_power_lanes(upper.data(), s2, p1.data(), d1.data(), n); });
        t.reference([&] { echo_upper_power_plain(upper.data(), s2, p2.data(), d2.data(), n); });
        t.same("power", p1.data(), p2.data(), n);
        t.same("doubt", d1.data(), d2.data(), n);
    }
}

void echo_power_row(Trial& t) {
    constexpr int kN = 260;
    std::vector<Complex> x(kN);
    std::vector<float> got(kN), want(kN);
    t.fill(x.data(), kN, kAnyFloat);
    for (int n : {128, 171, 2}) {
        // Takes the last n values, so the input ends where the vector does and an overrun would
        // leave it. For n = 171 it starts at entry 89, an odd one, so the kernel cannot count on
        // the start being aligned to a pair of complex values.
        t.variant([&] { echo_power_lanes(x.data() + kN - n, got.data(), n); });
        t.reference([&] { echo_power_plain(x.data() + kN - n, want.data(), n); });
        t.same("power", got.data(), want.data(), n);
    }
}

void echo_sum_peak_row(Trial& t) {
    constexpr int kN = 260;
    std::vector<float> u(kN);
    t.fill(u.data(), kN, kEchoPowers);
    // Rows of +0 alone, and rows whose largest value is in each lane.
    if (t.below(4) == 0) std::fill(u.begin(), u.end(), 0.0f);
    for (int n : {260, 8, 4}) {
        // The peaks start at different negative values, which no input can produce, so a peak left
        // unwritten fails the comparison.
        float got_peak = -1.0f, want_peak = -2.0f, got = 0.0f, want = 0.0f;
        t.variant([&] { got = echo_sum_peak_lanes(u.data(), n, &got_peak); });
        t.reference([&] { want = echo_sum_peak_plain(u.data(), n, &want_peak); });
        // Float addition depends on its order, so for the sums to agree to the bit the plain
        // kernel has to add in an order that rounds as the lanes do.
        t.same("sum", &got, &want, 1);
        t.same("peak", &got_peak, &want_peak, 1);
    }
}

// The leakage's statistics over all 257 bins (the last in a group of its
// own) and bin counts that end inside a group or on one.
void echo_leak_step_row(Trial& t) {
    constexpr int kRow = 260;
    for (int n : {257, 256, 86, 5}) {
        // Five rows share one vector: the first two hold powers, the last three signed values.
        std::vector<float> state(5 * kRow), power(kRow), lagged(kRow);
        t.fill(state.data(), 2 * kRow, kEchoPowers);
        t.fill(state.data() + 2 * kRow, 3 * kRow, kSpectra);
        t.fill(power.data(), kRow, kEchoPowers);
        t.fill(lagged.data(), kRow, kEchoPowers);
        std::vector<float> want = state;
        // Takes the vector as an argument so that the same five offsets serve both the variant's
        // state and the reference's.
        const auto rows = [](std::vector<float>& s) {
            return EchoLeakRows{s.data(), s.data() + kRow, s.data() + 2 * kRow, s.data() + 3 * kRow, s.data() + 4 * kRow};
        };
        // Drawn once, outside the two calls below. A draw inside each lambda would give the
        // kernels different steps.
        const float keep = t.uniform(0.9f, 1.0f), dw = t.value(kSpectra);
        t.variant([&] { echo_leak_step_lanes(rows(state), power.data(), lagged.data(), keep, 1.0f - keep, dw, n); });
        t.reference([&] { echo_leak_step_plain(rows(want), power.data(), lagged.data(), keep, 1.0f - keep, dw, n); });
        // Compares the rows to their full length, so for n = 5 the 255 entries after the last bin
        // must also come out the same on both sides.
        t.same("statistics", state.data(), want.data(), 5 * kRow);
        if (t.failed()) return;
    }
}

void echo_residual_row(Trial& t) {
    constexpr int kN = 260;
    // Four input rows laid end to end, handed over below as p, p + kN and so on. The fifth row,
    // got, is both read as state and written.
    std::vector<float> in(4 * kN), got(kN);
    t.fill(in.data(), 4 * kN, kEchoPowers);
    t.fill(got.data(), kN, kEchoPowers);
    // Now and then every input 0: nothing is kept.
    if (t.below(4) == 0) std::fill(in.begin(), in.end(), 0.0f), std::fill(got.begin(), got.end(), 0.0f);
    // Must follow the zeroing above, or the two sides would start from different residuals.
    std::vector<float> want = got;
    const float* p = in.data();
    const EchoResidualTerms terms{0.5f, t.value(kEchoPowers), t.uniform(0.0f, 1.0f), t.uniform(0.0f, 1.0f)};
    // The flags start opposite, so they can agree only once the kernels have set them.
    bool got_any = false, want_any = true;
    t.variant([&] { got_any = echo_residual_lanes({p, p + kN, p + 2 * kN, p + 3 * kN, got.data()}, terms, kN); });
    t.reference([&] { want_any = echo_residual_plain({p, p + kN, p + 2 * kN, p + 3 * kN, want.data()}, terms, kN); });
    t.same("residual", got.data(), want.data(), kN);
    t.require(got_any == want_any, "whether any residual is kept");
}

// Both the weights and the gains have exactly 257 bins. With n = 257 the last group holds one bin,
// and writing all four of its lanes would run past the end.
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
        // The power is at least 1, so it is never zero. The residual is zero for about one bin in
        // seven and otherwise between a hundredth and a hundred times the power.
        power[static_cast<size_t>(k)] = t.uniform(1.0f, 1e6f);
        residual[static_cast<size_t>(k)] = t.below(7) == 0 ? 0.0f : power[static_cast<size_t>(k)] * t.uniform(0.01f, 100.0f);
        memory[static_cast<size_t>(k)] = t.uniform(0.0f, 10.0f);
    }
    t.fill(got.data(), kBins, kSpectra);
    // The spectrum and the memory are both changed in place, so each side needs its own copy, made
    // before the first call.
    std::vector<Complex> want = got;
    std::vector<float> memory_want = memory;
    // One rule is picked per trial and used by both kernels; the two differ in their first two
    // numbers only.
    const EchoGainRule rule = t.below(2) == 0 ? EchoGainRule{4.0f, 0.2f, 0.9f, 0.01f} : EchoGainRule{1.5f, 0.5f, 0.9f, 0.01f};
    t.variant([&] { echo_gain_fast(power.data(), residual.data(), memory.data(), rule, got.data(), kBins); });
    t.reference([&] { echo_gain_plain(power.data(), residual.data(), memory_want.data(), rule, want.data(), kBins); });
    // The fast gain is held to the tolerance in its table row, 1e-5, not to the same bits.
    t.expect("spectrum", got.data(), want.data(), kBins);
    t.expect("memory", memory.data(), memory_want.data(), kBins);
}

}  // namespace

// A row function runs only if it is listed here, since those above are local to this file. The
// names are plain strings the compiler cannot check against the kernels a function calls, so keep
// them in step by hand.
std::vector<Variant> echo_variants() {
    return {
        {"echo_filters", "lanes", "echo_filters_plain", kBitwise, nullptr, echo_filters_row, 2},
        {"echo_window", "lanes", "echo_window_plain", kBitwise, nullptr, echo_window_row},
        {"echo_log", "lanes", "echo_log_plain", kBitwise, nullptr, echo_log_lanes_row},
        {"echo_log", "fast", "echo_log_plain", within_ulps(1.0), nullptr, echo_log_fast_row},
        {"echo_correlate", "lanes", "echo_correlate_plain", kBitwise, nullptr, echo_correlate_row},
        {"echo_beam_power", "lanes", "echo_beam_power_plain", kBitwise, nullptr, echo_beam_power_row},
        {"echo_upper_power", "lanes", "echo_upper_power_plain", kBitwise, nullptr, echo_upper_power_row},
        {"echo_power", "lanes", "echo_power_plain", kBitwise, nullptr, echo_power_row},
        {"echo_sum_peak", "lanes", "echo_sum_peak_plain", kBitwise, nullptr, echo_sum_peak_row},
        {"echo_leak_step", "lanes", "echo_leak_step_plain", kBitwise, nullptr, echo_leak_step_row},
        {"echo_residual", "lanes", "echo_residual_plain", kBitwise, nullptr, echo_residual_row},
        {"echo_beam_gain", "lanes", "echo_beam_gain_plain", kBitwise, nullptr, echo_beam_gain_row},
        {"echo_gain", "fast", "echo_gain_plain", within(1e-5), nullptr, echo_gain_row},
    };
}

}  // namespace ovu::kernel_test
