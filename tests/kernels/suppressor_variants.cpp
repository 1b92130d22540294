// The table's rows of the noise suppressor's kernels. Where a fast kernel
// has no one-bin body of its own in the layer (the presence factors, the
// gain's passes), the reference is the one-bin arithmetic of the
// suppressor's plain path, written out here with the functions the plain
// path takes: for bins 0 to 255 the array functions' groups of four
// (lane_exp, lane_pow), for bin 256 the library's, expint_e1, and log10
// and exp in double where it takes them.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "harness.h"
#include "kernels/kernels.h"
#include "kernels/lane_math.h"
#include "ns/ns_math.h"

namespace ovu::kernel_test {
namespace {

using namespace kernels;

// The suppressor's rows, each padded to 260 floats (the four-lane passes
// read up to three floats past bin 256, which the record's next row holds).
constexpr int kRow = 260;
enum RowName {
    kPower, kPostSnr, kPrioSnr, kVTerm, kNoisePower, kPrioMemory, kFreqSmoothed, kSmoothed, kMin, kWindowMin,
    kMask, kMaskSmoothed, kMaskedSmoothed, kCondFreq, kCondSmoothed, kCondMin, kCondWindowMin, kNoisePresence,
    kAvgNoise, kZeta, kLocal, kGlobal, kPLocal, kPGlobal, kAbsence, kPresence, kGainH1, kGain, kWork, kRowCount
};
constexpr const char* kRowNames[kRowCount] = {
    "power", "post_snr", "prio_snr", "v_term", "noise_power", "prio_memory", "freq_smoothed_power",
    "smoothed_power", "min_power", "window_min_power", "absence_mask", "absence_mask_smoothed",
    "masked_power_smoothed", "cond_freq_power", "cond_smoothed_power", "cond_min_power",
    "cond_window_min_power", "noise_presence", "avg_noise_power", "prio_snr_avg", "local_snr", "global_snr",
    "p_local", "p_global", "absence", "presence", "gain_h1", "gain", "work"};

struct Rows {
    alignas(16) Complex spectrum[kRow];
    alignas(16) Complex output[kRow];
    alignas(16) float row[kRowCount][kRow];
    float noise_scale = 1.0f;

    float* operator[](RowName r) { return row[r]; }
    NsRows rows() {
        return {spectrum,         output,          noise_scale,          row[kPower],        row[kPostSnr],
                row[kPrioSnr],    row[kVTerm],     row[kNoisePower],     row[kPrioMemory],   row[kFreqSmoothed],
                row[kSmoothed],   row[kMin],       row[kWindowMin],      row[kMask],         row[kMaskSmoothed],
                row[kMaskedSmoothed], row[kCondFreq], row[kCondSmoothed], row[kCondMin],     row[kCondWindowMin],
                row[kNoisePresence], row[kAvgNoise], row[kZeta],         row[kLocal],        row[kGlobal],
                row[kPLocal],     row[kPGlobal],   row[kAbsence],        row[kPresence],     row[kGainH1],
                row[kGain]};
    }
};

// Two copies of the rows: the variant's and the reference's.
struct Pair {
    std::unique_ptr<Rows> got = std::make_unique<Rows>(), want = std::make_unique<Rows>();
    // Every row random from the domain (the padding too), then the same in
    // both.
    explicit Pair(Trial& t, const Domain& d = kPowers) {
        t.fill(&got->row[0][0], kRowCount * kRow, d);
        t.fill(got->spectrum, kRow, {-14.0f, 14.0f, true, true, true});
        t.fill(got->output, kRow, kAnyFloat);
        got->noise_scale = t.uniform(0.5f, 2.0f);
    }
    void fill(Trial& t, RowName r, const Domain& d) { t.fill((*got)[r], kBins, d); }
    void share() { std::memcpy(want.get(), got.get(), sizeof(Rows)); }
    // Rows whose every float is compared to the bit; rows within the
    // row's contract.
    void same(Trial& t, std::initializer_list<RowName> rows) {
        for (RowName r : rows) t.same(kRowNames[r], (*got)[r], (*want)[r], kRow);
    }
    void expect(Trial& t, std::initializer_list<RowName> rows, int n = kBins) {
        for (RowName r : rows) t.expect(kRowNames[r], (*got)[r], (*want)[r], n);
    }
};

// SNRs as the stage holds them: a-priori SNRs from the floor up.
constexpr Domain kSnr{-5.0f, 12.0f, false, false, false};

// ----- SNRs, smoothing, minima -----

void snr_row(Trial& t) {
    Pair p(t);
    p.fill(t, kPower, kPowers);
    p.fill(t, kNoisePower, {-30.0f, 30.0f, false, true, true});
    p.fill(t, kPrioMemory, {-20.0f, 12.0f, false, true, true});
    p.share();
    const NsRows g = p.got->rows(), w = p.want->rows();
    t.variant([&] { snr_fast(g); });
    t.reference([&] { snr_plain(w, 0, kBins - 1); });
    p.expect(t, {kPostSnr, kPrioSnr, kVTerm}, kRow);
}

void power_and_snr_row(Trial& t) {
    Pair p(t);
    p.fill(t, kNoisePower, {-30.0f, 30.0f, false, true, true});
    p.fill(t, kPrioMemory, {-20.0f, 12.0f, false, true, true});
    p.share();
    const NsRows g = p.got->rows(), w = p.want->rows();
    t.variant([&] { power_and_snr_fast(g); });
    t.reference([&] {
        for (int k = 0; k < kBins - 1; ++k) w.power[k] = w.spectrum[k].re * w.spectrum[k].re + w.spectrum[k].im * w.spectrum[k].im;
        snr_plain(w, 0, kBins - 1);
        std::memcpy(w.v_term, p.got->row[kVTerm], sizeof(float) * kRow);  // not the kernel's
    });
    p.expect(t, {kPower, kPostSnr, kPrioSnr, kVTerm}, kRow);
}

void time_smoothing_row(Trial& t) {
    Pair p(t);
    p.share();
    const NsRows g = p.got->rows(), w = p.want->rows();
    t.variant([&] { time_smoothing_fast(g); });
    t.reference([&] { time_smoothing_plain(w, 0, kBins - 1); });
    p.expect(t, {kSmoothed}, kRow);
}

void minima_row(Trial& t) {
    Pair p(t);
    p.share();
    const NsRows g = p.got->rows(), w = p.want->rows();
    t.variant([&] { minima_fast(g); });
    t.reference([&] { minima_plain(w, 0, kBins - 1); });
    p.same(t, {kMin, kWindowMin, kSmoothed});
}

void time_smoothing_and_minima_row(Trial& t) {
    Pair p(t);
    p.share();
    const NsRows g = p.got->rows(), w = p.want->rows();
    t.variant([&] { time_smoothing_and_minima_fast(g); });
    t.reference([&] {
        time_smoothing_fast(w);
        minima_fast(w);
    });
    p.same(t, {kSmoothed, kMin, kWindowMin});
}

// ----- the noise-like mask and the conditional minima -----

// A power and a smoothed power around their bounds 7.636 and 2.7722 times
// the minimum: within a few units in the last place of them on either side
// in a quarter of the bins (where the fast mask compares the bounds' float
// products to the bit patterns), far from them elsewhere.
void place_around_bounds(Trial& t, Rows& r) {
    for (int k = 0; k < kBins; ++k) {
        const float minimum = r[kMin][k];
        for (const auto& [row, factor] : {std::pair{kPower, 7.636f}, std::pair{kSmoothed, 2.7722f}}) {
            const float bound = factor * minimum;
            float v = bound * t.uniform(0.2f, 1.8f);
            if (t.below(4) == 0) {
                v = bound;
                for (int s = t.below(9) - 4; s != 0; s += s > 0 ? -1 : 1) v = std::nextafter(v, s > 0 ? FLT_MAX : 0.0f);
            }
            r[row][k] = v;
        }
    }
}

void noise_like_row(Trial& t) {
    Pair p(t);
    place_around_bounds(t, *p.got);
    p.share();
    alignas(16) float masked[kRow] = {};
    const NsRows g = p.got->rows(), w = p.want->rows();
    t.variant([&] { noise_like_fast(g, masked); });
    t.reference([&] { noise_like_plain(w, 0, kBins - 1); });
    for (int k = 0; k < kBins - 1 && !t.failed(); ++k) {
        const double minimum = p.want->row[kMin][k];
        const double power = p.want->row[kPower][k], smoothed = p.want->row[kSmoothed][k];
        // Within two units in the last place of a bound the mask may go
        // either way; elsewhere it is the plain one.
        const auto near = [&](double v, double factor) {
            return std::fabs(v - factor * minimum) <= 2.5 * FLT_EPSILON * factor * minimum;
        };
        if (!near(power, 7.635999999999999) && !near(smoothed, 2.7721999999999998)) {
            t.same("absence_mask", &p.got->row[kMask][k], &p.want->row[kMask][k], 1);
        }
        const float product = p.got->row[kMask][k] * p.got->row[kPower][k];
        t.same("masked power", &masked[k], &product, 1);
    }
}

void uniform_blocks_row(Trial& t) {
    alignas(16) float mask[kRow], power[kRow];
    // Blocks of ones, of zeros and mixed, a -0 or a NaN now and then.
    for (int b = 0; b < kBins; b += 16) {
        const int kind = t.below(4);
        for (int k = b; k < std::min(b + 16, kRow); ++k) {
            mask[k] = kind == 0 ? 1.0f : kind == 1 ? 0.0f : static_cast<float>(t.below(2));
            power[k] = mask[k] == 0.0f && t.below(3) != 0 ? 0.0f : t.value(kPowers);
        }
    }
    if (t.edges()) {
        for (int i = 0; i < 4; ++i) {
            const int k = t.below(kBins);
            const float odd[] = {-0.0f, NAN, 1.0000001f, FLT_MIN / 2};
            (t.below(2) ? mask : power)[k] = odd[t.below(4)];
        }
    }
    UniformBlocks got{}, want{};
    t.variant([&] { got = uniform_blocks_lanes(mask, power); });
    t.reference([&] { want = uniform_blocks_plain(mask, power); });
    t.same("ones", &got.ones, &want.ones, 1);
    t.same("mask_zeros", &got.mask_zeros, &want.mask_zeros, 1);
    t.same("power_zeros", &got.power_zeros, &want.power_zeros, 1);
}

// Each kind of block of the smoothing's outputs, from their quotient's
// inputs: the mixed blocks divide M_f by I_f (or keep S~ where I_f is 0),
// a block of ones takes S_f times the reciprocal of the taps' sum (the
// plain quotient M_f / I_f there is S_f / the sum), a block of zeros S~.
void cond_track_row(Trial& t) {
    for (const BlockKind kind : {BlockKind::kMixed, BlockKind::kOnes, BlockKind::kZeros}) {
        Pair p(t);
        const int first = kFixedBlock * t.below(8), end = first + kFixedBlock;
        const float sum = t.uniform(0.5f, 1.0f);
        for (int k = 0; k < kBins; ++k) {
            float& weight = p.got->row[kMaskSmoothed][k];
            if (kind == BlockKind::kMixed) {
                weight = t.below(4) == 0 ? 0.0f : t.uniform(0.0f, 1.0f);
            } else if (kind == BlockKind::kOnes) {
                weight = sum;
                p.got->row[kMaskedSmoothed][k] = p.got->row[kFreqSmoothed][k];
            } else {
                weight = 0.0f;
            }
        }
        p.share();
        const NsRows g = p.got->rows(), w = p.want->rows();
        t.variant([&] { cond_track_fast(g, kind, 1.0f / sum, first, end); });
        t.reference([&] { cond_track_plain(w, first, end); });
        p.expect(t, {kCondSmoothed, kCondMin, kCondWindowMin}, kRow);
    }
}

// ----- presence and the noise average -----

// Bins in every part of the presence's decision: speech by the power's or
// the smoothed power's ratio to the biased minimum, the ramp, below it,
// within a few units in the last place of the ramp's ends (where the
// presence is continuous: 1 at gamma_min = 3, 0 at 1), minima under the
// floor 1e-10; v consistent with gamma and xi as the SNR stage leaves it.
void presence_inputs(Trial& t, Rows& r) {
    for (int k = 0; k < kBins; ++k) {
        const float minimum = t.below(8) == 0 ? t.value({-60.0f, -34.0f, false}) : t.value({-20.0f, 20.0f, false, false});
        const double biased = 1.66 * std::max(static_cast<double>(minimum), 1e-10);
        double gamma_min = t.uniform(0.0f, 2.9f) + 0.05, zeta_min = t.uniform(0.0f, 1.6f);
        switch (t.below(6)) {
            case 0:
                gamma_min = t.uniform(3.01f, 50.0f);
                break;
            case 1:
                zeta_min = t.uniform(1.68f, 50.0f);
                break;
            case 2:
                gamma_min = t.below(2) ? 1.0 : 3.0;
                gamma_min *= 1.0 + (t.below(9) - 4) * FLT_EPSILON;
                break;
            default:
                break;
        }
        r[kMin][k] = minimum;
        r[kPower][k] = static_cast<float>(gamma_min * biased);
        r[kSmoothed][k] = static_cast<float>(zeta_min * biased);
        const float xi = t.value(kSnr), gamma = t.value({-10.0f, 10.0f, false, true, false});
        r[kPrioSnr][k] = xi;
        r[kPostSnr][k] = gamma;
        r[kVTerm][k] = (gamma * xi) / (xi + 1.0f);
    }
}

// Near the ramp's ends the presence moves with q = (3 - gamma_min) / 2 as
// fast as dp/dq = -p^2 c / (1 - q)^2, c = (xi + 1) e^-v; gamma_min, by a
// reciprocal of the biased minimum in place of the division, is within a
// few units in the last place: the bound adds |dp/dq| times 4e-7 to the
// row's. At gamma_min = 1 the presence jumps from 0 to nearly 1 where
// e^-v is tiny: a bin within four units in the last place of it may fall
// on either side.
void noise_presence_row(Trial& t) {
    Pair p(t);
    presence_inputs(t, *p.got);
    p.share();
    const NsRows g = p.got->rows(), w = p.want->rows();
    t.variant([&] { noise_presence_fast(g); });
    t.reference([&] { noise_presence_plain(w, 0, kBins - 1); });
    for (int k = 0; k < kBins - 1 && !t.failed(); ++k) {
        const double minimum = std::max(static_cast<double>(w.min_power[k]), 1e-10);
        const double gamma_min = static_cast<double>(w.power[k]) / 1.66 / minimum;
        if (std::fabs(gamma_min - 1.0) <= 4.0 * FLT_EPSILON) continue;
        const double q = (3.0 - gamma_min) * 0.5;
        const double c = (static_cast<double>(w.prio_snr[k]) + 1.0) * std::exp(-static_cast<double>(w.v_term[k]));
        const double pw = w.noise_presence[k];
        const double slope = q > 0.0 && q < 1.0 ? pw * pw * c / ((1.0 - q) * (1.0 - q)) : 0.0;
        const double bound = 1e-5 + 4e-7 * slope;
        t.within_bound("noise_presence", k, g.noise_presence[k], pw, bound);
    }
}

// alpha = 0.85 + 0.15 p^ in single precision is within a unit in the
// last place of 1 of the plain one, and (1 - alpha) |Y|^2 carries it: the
// bound adds 1.2e-7 |Y|^2 - lambda-bar| to the row's.
void noise_average_row(Trial& t) {
    Pair p(t);
    p.fill(t, kNoisePresence, {-12.0f, 0.0f, false});
    p.share();
    const int first = t.below(3) == 0 ? 0 : t.below(kBins), end = t.below(3) == 0 ? kBins : first + t.below(kBins + 1 - first);
    const NsRows g = p.got->rows(), w = p.want->rows();
    std::vector<float> before(w.avg_noise_power, w.avg_noise_power + kBins);
    t.variant([&] { noise_average_fast(g, first, end); });
    t.reference([&] { noise_average_plain(w, first, end); });
    for (int k = 0; k < kBins && !t.failed(); ++k) {
        const double spread = std::fabs(static_cast<double>(w.power[k]) - before[static_cast<size_t>(k)]);
        for (const auto& [name, a, b] : {std::tuple{"avg_noise_power", g.avg_noise_power[k], w.avg_noise_power[k]},
                                         std::tuple{"noise_power", g.noise_power[k], w.noise_power[k]}}) {
            const double scale = name[0] == 'n' ? static_cast<double>(w.noise_scale) : 1.0;
            t.within_bound(name, k, a, b, 1e-6 * std::fabs(b) + 1.2e-7 * spread * scale);
        }
    }
}

void presence_and_average_row(Trial& t) {
    Pair p(t);
    presence_inputs(t, *p.got);
    p.share();
    const NsRows g = p.got->rows(), w = p.want->rows();
    t.variant([&] { presence_and_average_fast(g); });
    t.reference([&] {
        noise_presence_fast(w);
        noise_average_fast(w, 0, kBins - 1);
    });
    p.same(t, {kAvgNoise, kNoisePower});
}

void switch_window_row(Trial& t) {
    struct Windows {
        alignas(16) float store[kMinWindows][kBins];
        alignas(16) float window[kRow], restart[kRow], out[kRow];
    };
    auto got = std::make_unique<Windows>(), want = std::make_unique<Windows>();
    for (const bool capped : {false, true}) {
        t.fill(&got->store[0][0], kMinWindows * kBins, kPowers);
        t.fill(got->window, kRow, kPowers);
        t.fill(got->restart, kRow, kPowers);
        t.fill(got->out, kRow, kPowers);
        std::memcpy(want.get(), got.get(), sizeof(Windows));
        const float ceiling = t.value(kPowers);
        t.variant([&] { switch_window_lanes(got->store, got->window, got->restart, capped, ceiling, got->out); });
        t.reference([&] { switch_window_plain(want->store, want->window, want->restart, capped, ceiling, want->out); });
        t.same("store", &got->store[0][0], &want->store[0][0], kMinWindows * kBins);
        t.same("window", got->window, want->window, kBins);
        t.same("out", got->out, want->out, kBins);
    }
}

// ----- the speech-absence probability -----

void zeta_average_row(Trial& t) {
    Pair p(t, kSnr);
    p.share();
    const NsRows g = p.got->rows(), w = p.want->rows();
    t.variant([&] { zeta_average_fast(g); });
    t.reference([&] { zeta_average_plain(w, 0, kBins); });
    p.expect(t, {kZeta}, kRow);
}

void band_sum_row(Trial& t) {
    alignas(16) float x[kRow];
    t.fill(x, kRow, {-10.0f, 10.0f, false});
    for (int i = 0; i < 4; ++i) {
        const int first = t.below(kBins), end = first + t.below(kBins + 1 - first);
        float got = 0.0f, want = 0.0f;
        t.variant([&] { got = band_sum_fast(x, first, end); });
        t.reference([&] { want = band_sum_plain(x, first, end); });
        t.expect("sum", &got, &want, 1);
    }
}

// The presence factor of a level in dB, as the plain path takes it.
float presence_factor(float level_db) {
    if (level_db <= -10.0f) return 0.005f;
    if (level_db < -5.0f) return static_cast<float>(0.005 + 0.995 * static_cast<double>((level_db + 10.0f) / 5.0f));
    return 1.0f;
}

// Smoothed SNRs (zeta, and the wide smoothing's output in global_snr)
// around the factors' ramp from -10 to -5 dB and beyond it, its ends
// among them.
void absence_factors_row(Trial& t) {
    Pair p(t);
    for (RowName r : {kZeta, kGlobal}) {
        for (int k = 0; k < kRow; ++k) {
            const float level = t.below(6) == 0 ? (t.below(2) ? -10.0f : -5.0f) : t.uniform(-25.0f, 10.0f);
            p.got->row[r][k] = std::pow(10.0f, level / 10.0f);
        }
    }
    if (t.edges()) {
        // Negative smoothed SNRs (the floor's case; the smoothings of
        // positive SNRs give none).
        for (int i = 0; i < 8; ++i) p.got->row[kGlobal][t.below(kBins)] = -t.value({-20.0f, 20.0f, false, false, false});
    }
    p.share();
    const NsRows g = p.got->rows(), w = p.want->rows();
    t.variant([&] { absence_factors_fast(g); });
    t.reference([&] {
        for (int k = 0; k < kBins; ++k) {
            const float below = k > 0 ? w.prio_snr_avg[k - 1] : 0.0f, above = k < kBins - 1 ? w.prio_snr_avg[k + 1] : 0.0f;
            float local = (0.25f * below + 0.5f * w.prio_snr_avg[k]) + 0.25f * above;
            if (local < 0.0f) local = 1e-6f;
            if (w.global_snr[k] < 0.0f) w.global_snr[k] = 1e-6f;
            w.local_snr[k] = local;
            w.p_local[k] = presence_factor(static_cast<float>(10.0 * std::log10(static_cast<double>(local))));
            w.p_global[k] = presence_factor(static_cast<float>(10.0 * std::log10(static_cast<double>(w.global_snr[k]))));
        }
    });
    t.same("local_snr", p.got->row[kLocal], p.want->row[kLocal], kBins);
    t.same("global_snr", p.got->row[kGlobal], p.want->row[kGlobal], kBins);
    p.expect(t, {kPLocal, kPGlobal});
}

void absence_row(Trial& t) {
    Pair p(t);
    for (RowName r : {kPLocal, kPGlobal}) {
        for (int k = 0; k < kBins; ++k) p.got->row[r][k] = t.below(3) == 0 ? (t.below(2) ? 1.0f : 0.005f) : t.uniform(0.005f, 1.0f);
    }
    p.share();
    const float frame = t.below(3) == 0 ? 1.0f : t.uniform(0.005f, 1.0f);
    const NsRows g = p.got->rows(), w = p.want->rows();
    t.variant([&] { absence_fast(g, frame); });
    t.reference([&] {
        for (int k = 0; k < kBins; ++k) w.absence[k] = std::min(1.0f - (w.p_global[k] * w.p_local[k]) * frame, 0.998f);
    });
    p.same(t, {kAbsence});
}

// ----- the gain -----

// The plain path's G_H1 of one bin.
float gain_h1_plain(float xi, float v) {
    if (v > 5.0f) return xi / (xi + 1.0f);
    if (!(v > 0.0f)) return 1.0f;
    const float y = 0.5f * expint_e1(v);
    return static_cast<float>(static_cast<double>(xi / (xi + 1.0f)) * std::exp(static_cast<double>(y)));
}

void gain_h1_row(Trial& t) {
    Pair p(t);
    p.fill(t, kPower, kPowers);
    p.fill(t, kNoisePower, {-30.0f, 30.0f, false, true, true});
    p.fill(t, kPrioMemory, {-20.0f, 12.0f, false, true, true});
    p.share();
    alignas(16) float ratio[kRow];
    const NsRows g = p.got->rows(), w = p.want->rows();
    t.variant([&] { gain_h1_fast(g, ratio); });
    t.reference([&] {
        snr_plain(w, 0, kBins - 1);
        for (int k = 0; k < kBins - 1; ++k) w.gain_h1[k] = gain_h1_plain(w.prio_snr[k], w.v_term[k]);
    });
    p.expect(t, {kPostSnr, kPrioSnr, kVTerm}, kBins - 1);
    // G_H1 against the plain one of the fast SNRs (so that only its own
    // arithmetic shows), and the ratio kept.
    for (int k = 0; k < kBins - 1; ++k) {
        p.want->row[kGainH1][k] = gain_h1_plain(p.got->row[kPrioSnr][k], p.got->row[kVTerm][k]);
        const float xi = p.got->row[kPrioSnr][k];
        p.want->row[kWork][k] = xi / (xi + 1.0f);
    }
    p.expect(t, {kGainH1}, kBins - 1);
    t.expect("ratio", ratio, p.want->row[kWork], kBins - 1);
}

// q, xi and v across the presence's range: q from 0 to past 0.9 (its
// limit), 0.9 itself.
void gain_inputs(Trial& t, Rows& r) {
    for (int k = 0; k < kRow; ++k) {
        r[kAbsence][k] = t.below(4) == 0 ? t.uniform(0.9f, 0.998f) : t.below(8) == 0 ? 0.9f : t.uniform(0.0f, 0.9f);
        const float xi = t.value(kSnr), gamma = t.value({-10.0f, 10.0f, false, true, false});
        r[kPrioSnr][k] = xi;
        r[kPostSnr][k] = gamma;
        r[kVTerm][k] = (gamma * xi) / (xi + 1.0f);
    }
}

// p of one bin, e^-v given (the plain path takes it from vec_exp: lane_exp
// in the groups of four, the library's for bin 256).
float presence_plain(float q, float xi, float e_term) {
    if (!(static_cast<double>(q) < 0.9)) return 0.0f;
    const float w = (xi + 1.0f) * (q / (1.0f - q));
    return 1.0f / (1.0f + w * e_term);
}

void gain_presence_row(Trial& t) {
    Pair p(t);
    gain_inputs(t, *p.got);
    // Runs of eight bins all at or past 0.9, which the kernel takes as one.
    for (int k = 8 * t.below(32); k < kBins - 1 && t.below(4) != 0; ++k) p.got->row[kAbsence][k] = 0.95f;
    p.share();
    const NsRows g = p.got->rows(), w = p.want->rows();
    t.variant([&] { gain_presence_fast(g); });
    t.reference([&] {
        for (int k = 0; k < kBins - 1; ++k) w.presence[k] = presence_plain(w.absence[k], w.prio_snr[k], lane_exp(-w.v_term[k]));
    });
    p.expect(t, {kPresence}, kBins - 1);
}

// G = G_H1^p G_min^(1 - p) with each factor at least 1e-6, clamped to
// [1e-6, 1], bins 0 and 1 at 1e-6; eta = gamma G_H1^2; X = G Y; the powers
// the plain path's (pow: lane_pow in the groups of four, the library's
// for bin 256).
template <float (*kPow)(float, float)>
void gain_combine_plain(const NsRows& r, int first, int end) {
    for (int k = first; k < end; ++k) {
        const float p = r.presence[k];
        const float with_speech = std::max(kPow(r.gain_h1[k], p), 1e-6f);
        const float factor = std::max(kPow(0.17782794f, 1.0f - p), 1e-6f);
        float g = k < 2 ? 1e-6f : with_speech * factor;
        g = std::max(std::min(g, 1.0f), 1e-6f);
        r.gain[k] = g;
        r.prio_memory[k] = r.post_snr[k] * kPow(r.gain_h1[k], 2.0f);
        r.output[k] = {g * r.spectrum[k].re, g * r.spectrum[k].im};
    }
}
float library_pow(float x, float y) { return std::pow(x, y); }

void gain_combine_row(Trial& t) {
    Pair p(t);
    for (int k = 0; k < kRow; ++k) {
        p.got->row[kPresence][k] = t.below(3) == 0 ? 0.0f : t.below(8) == 0 ? 1.0f : t.uniform(0.0f, 1.0f);
        p.got->row[kGainH1][k] = std::exp2(t.uniform(-5.0f, 6.0f));
        p.got->row[kPostSnr][k] = t.value({-10.0f, 10.0f, false, true, false});
    }
    p.share();
    const NsRows g = p.got->rows(), w = p.want->rows();
    t.variant([&] { gain_combine_fast(g); });
    t.reference([&] { gain_combine_plain<lane_pow>(w, 0, kBins - 1); });
    p.expect(t, {kGain, kPrioMemory}, kBins - 1);
    // X = G Y of the kernel's own gain, to the bit.
    for (int k = 0; k < kBins - 1; ++k) {
        const float gk = p.got->row[kGain][k];
        p.want->output[k] = {gk * p.got->spectrum[k].re, gk * p.got->spectrum[k].im};
    }
    t.same("output", &p.got->output[0].re, &p.want->output[0].re, 2 * (kBins - 1));
}

// Bin 256 through every step of the gain, the precise power.
void gain_last_bin_row(Trial& t) {
    for (int i = 0; i < 16; ++i) {
        Pair p(t);
        gain_inputs(t, *p.got);
        p.fill(t, kPower, kPowers);
        p.fill(t, kNoisePower, {-30.0f, 30.0f, false, true, true});
        p.fill(t, kPrioMemory, {-20.0f, 12.0f, false, true, true});
        p.share();
        const NsRows g = p.got->rows(), w = p.want->rows();
        constexpr int k = kBins - 1;
        t.variant([&] { gain_last_bin_fast(g); });
        t.reference([&] {
            snr_plain(w, k, kBins);
            w.presence[k] = presence_plain(w.absence[k], w.prio_snr[k], std::exp(-w.v_term[k]));
            w.gain_h1[k] = gain_h1_plain(w.prio_snr[k], w.v_term[k]);
            gain_combine_plain<library_pow>(w, k, kBins);
        });
        p.same(t, {kPostSnr, kPrioSnr, kVTerm});
        for (RowName r : {kPresence, kGainH1, kGain, kPrioMemory}) t.expect(kRowNames[r], &p.got->row[r][k], &p.want->row[r][k], 1);
        t.expect("output", &p.got->output[k], &p.want->output[k], 1);
        if (t.failed()) return;
    }
}

}  // namespace

std::vector<Variant> suppressor_variants() {
    return {
        {"snr", "fast", "snr_plain", within(1e-6), nullptr, snr_row},
        {"power_and_snr", "fast", "|Y|^2 and snr_plain", within(1e-6), nullptr, power_and_snr_row},
        {"time_smoothing", "fast", "time_smoothing_plain", within_ulps(2.0), nullptr, time_smoothing_row},
        {"minima", "fast", "minima_plain", kBitwise, nullptr, minima_row},
        {"time_smoothing_and_minima", "fast", "time_smoothing_fast then minima_fast", kBitwise, nullptr,
         time_smoothing_and_minima_row},
        {"noise_like", "fast", "noise_like_plain, away from the bounds", kBitwise, nullptr, noise_like_row},
        {"uniform_blocks", "lanes", "uniform_blocks_plain", kBitwise, nullptr, uniform_blocks_row},
        {"cond_track", "fast", "cond_track_plain", within(1e-6), nullptr, cond_track_row},
        {"noise_presence", "fast", "noise_presence_plain, away from gamma_min = 1", within(0.0, 1e-5), nullptr,
         noise_presence_row},
        {"noise_average", "fast", "noise_average_plain", within(1e-6), nullptr, noise_average_row},
        {"presence_and_average", "fast", "noise_presence_fast then noise_average_fast", kBitwise, nullptr,
         presence_and_average_row},
        {"switch_window", "lanes", "switch_window_plain", kBitwise, nullptr, switch_window_row},
        {"zeta_average", "fast", "zeta_average_plain", within_ulps(2.0), nullptr, zeta_average_row},
        {"band_sum", "fast", "band_sum_plain", within(2e-5), nullptr, band_sum_row},
        {"absence_factors", "fast", "the plain path's factors of 10 log10", within(0.0, 3e-5), nullptr,
         absence_factors_row},
        {"absence", "fast", "the plain path's q", kBitwise, nullptr, absence_row},
        {"gain_h1", "fast", "snr_plain and the plain path's G_H1", within(1e-5), nullptr, gain_h1_row},
        {"gain_presence", "fast", "the plain path's p", within(0.0, 1e-5), nullptr, gain_presence_row},
        {"gain_combine", "fast", "the plain path's G_H1^p G_min^(1 - p) and gamma G_H1^2", within_ulps(4.0), nullptr,
         gain_combine_row},
        {"gain_last_bin", "fast", "the plain path's steps of bin 256", within(1e-5), nullptr, gain_last_bin_row},
    };
}

}  // namespace ovu::kernel_test
