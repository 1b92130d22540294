#include "vad/vad_core.h"

#include "kernels/kernels.h"
#include "vad/vad_fixed.h"

namespace ovu {
namespace {

// Allpass coefficients of the two sections, Q16 as read by mulw.
constexpr int32_t kSplitCoeffEven = -24290;
constexpr int32_t kSplitCoeffOdd = 10788;

// Per-band noise bias; the starting noise level is 100 times it.
constexpr int32_t kNoiseBias[kVadBands] = {50, 25, 16, 12};
constexpr int32_t kNoiseStartFactor = 100;
constexpr int32_t kNoiseLevelMax = 16777215;

// Smoothed ratio every frame starts from: ratio 100 (20 dB) in Q8.
constexpr int32_t kRatioStartQ8 = 25600;
constexpr int32_t kRatioUnityQ8 = 256;

// Log of the unit ratio, subtracted from each band's log-ratio (Q7).
constexpr int32_t kLogUnityRatioQ7 = 1024;

// Speech activity used while the baseline is still being learnt (Q15).
constexpr int32_t kWarmupActivityQ15 = 589;

// Sigmoid argument: 45000 / 65536 per Q7 unit of measure above baseline,
// shifted down by 4 (Q5).
constexpr int32_t kActivityGain = 45000;
constexpr int32_t kActivityOffsetQ5 = 128;

constexpr int kSubframesPerBand = kernels::kVadSubframes;
static_assert(kernels::kVadBandCount == kVadBands);

}  // namespace

void vad_split(const int16_t* in, int n, int32_t state[2], int16_t* low, int16_t* high) {
    int32_t s0 = state[0];
    int32_t s1 = state[1];
    // The sum and the difference of each pair in Q11, all read before any
    // output is written (low may lie over the input), then rounded from
    // Q11 and limited to 16 bits.
    int32_t sums[kVadFrameSamples / 2], differences[kVadFrameSamples / 2];
    for (int i = 0; i < n / 2; ++i) {
        const int32_t e = in[2 * i] * 1024;
        const int32_t o = in[2 * i + 1] * 1024;

        int32_t y = wrap_sub(e, s0);
        int32_t x = kernels::mulw_add(y, kSplitCoeffEven, y);
        const int32_t out1 = wrap_add(s0, x);
        s0 = wrap_add(e, x);

        y = wrap_sub(o, s1);
        x = kernels::mulw_add(y, kSplitCoeffOdd, 0);
        const int32_t out2 = wrap_add(s1, x);
        s1 = wrap_add(o, x);

        sums[i] = wrap_add(out2, out1);
        differences[i] = wrap_sub(out2, out1);
    }
    kernels::round_q11_to_s16(sums, low, n / 2);
    kernels::round_q11_to_s16(differences, high, n / 2);
    state[0] = s0;
    state[1] = s1;
}

void vad_reset_frame_values(VadCoreState* core) {
    for (int b = 0; b < kVadBands; ++b) {
        const int32_t start_noise = kNoiseStartFactor * kNoiseBias[b];
        core->noise_bias[b] = kNoiseBias[b];
        core->noise_level[b] = start_noise;
        core->inv_noise_level[b] = quotient(INT32_MAX, start_noise);
        core->smoothed_ratio[b] = kRatioStartQ8;
    }
}

void vad_filter_bank(VadCoreState* core, const int16_t* frame, int16_t* scratch) {
    vad_split(frame, kVadFrameSamples, core->split1_state, scratch, scratch + 96);
    vad_split(scratch, 64, core->split2_state, scratch, scratch + 64);
    vad_split(scratch, 32, core->split3_state, scratch, scratch + 48);

    // Differentiator on the lowest band, from its last sample down, so each
    // step still sees the previous sample's undifferentiated value.
    int16_t* low = scratch;
    const int16_t old_diff = core->diff_state;
    core->diff_state = static_cast<int16_t>(low[15] >> 1);
    for (int i = 15; i >= 1; --i) {
        low[i] = static_cast<int16_t>((low[i] >> 1) - (low[i - 1] >> 1));
    }
    low[0] = static_cast<int16_t>((low[0] >> 1) - old_diff);
}

void vad_band_energies(VadCoreState* core, const int16_t* scratch, int32_t* energy) {
    int32_t sub[kVadBands][kSubframesPerBand];
    kernels::vad_subframe_energies(scratch, sub);
    for (int b = 0; b < kVadBands; ++b) {
        int32_t e = core->prev_subframe_energy[b];
        for (int j = 0; j < kSubframesPerBand - 1; ++j) e = add_sat_pos(e, sub[b][j]);
        const int32_t last = sub[b][kSubframesPerBand - 1];
        e = add_sat_pos(e, last >> 1);
        core->prev_subframe_energy[b] = last;
        energy[b] = e;
    }
}

void vad_noise_levels(VadCoreState* core, const int32_t* energy) {
    // Each level lands near the harmonic mean of the start level and the
    // frame's biased energy.
    for (int b = 0; b < kVadBands; ++b) {
        const int32_t start_inv = core->inv_noise_level[b];
        const int32_t n = add_sat_pos(energy[b], core->noise_bias[b]);
        const int32_t inv = quotient(INT32_MAX, n);
        const int32_t inv_level = start_inv + mulw(inv - start_inv, 32767);
        const int32_t level = quotient(INT32_MAX, inv_level);
        core->inv_noise_level[b] = inv_level;
        core->noise_level[b] = level < kNoiseLevelMax ? level : kNoiseLevelMax;
    }
}

int32_t vad_snr_measure(const int32_t* energy, const int32_t* noise, int32_t* ratio) {
    int32_t acc = 0;
    for (int b = 0; b < kVadBands; ++b) {
        const int32_t e = energy[b];
        const int32_t n = noise[b];
        if (e - n > 0) {
            // Q8 ratio; large energies drop the noise's low byte instead of
            // shifting the energy out of range.
            ratio[b] = e < (1 << 23) ? quotient(e * 256, n + 1) : quotient(e, (n >> 8) + 1);
            const int32_t d = s16(vad_log(ratio[b]) - kLogUnityRatioQ7);
            acc = wrap_add(acc, d * d);
        } else {
            ratio[b] = kRatioUnityQ8;
        }
    }
    return acc <= 3 ? 0 : s16(3 * vad_sqrt(acc >> 2));
}

void vad_set_floor(VadCoreState* core, int32_t margin_db) {
    if (margin_db == 0) {
        // As OvuVad_Init left it.
        core->floor_margin = 0;
        core->background = 0;
        core->floor_gain = 0;
        return;
    }
    if (core->floor_margin == 0) {
        core->background = kVadNoBackground;
        core->floor_gain = 0;
    }
    // dB to Q7 log2 of an energy: 128 / (10 log10 2) per dB, 42.52.
    core->floor_margin = static_cast<int32_t>((static_cast<int64_t>(margin_db) * 128 * 1000 + 1505) / 3010);
}

void vad_lift_frame(VadCoreState* core, const int16_t* frame, int16_t* lifted) {
    int64_t sum = 0;
    for (int i = 0; i < kVadFrameSamples; ++i) sum += static_cast<int64_t>(frame[i]) * frame[i];
    const int64_t mean = sum / kVadFrameSamples;
    const int32_t now = vad_log(static_cast<int32_t>(mean > INT32_MAX ? INT32_MAX : mean));
    if (core->background == kVadNoBackground || now < core->background) {
        core->background = now;
    } else {
        core->background += 1;
    }
    // Sixteenths of a doubling of the amplitude: 16 Q7 steps of the power each.
    const int32_t room = kVadReactingPowerLog - core->floor_margin - core->background;
    const int32_t wanted = room <= 0 ? 0 : room / 16 > kVadFloorMaxGain ? kVadFloorMaxGain : room / 16;
    if (wanted > core->floor_gain) ++core->floor_gain;
    if (wanted < core->floor_gain) --core->floor_gain;
    const int64_t factor = static_cast<int64_t>(kVadFloorSixteenths[core->floor_gain % 16]) << (core->floor_gain / 16);
    for (int i = 0; i < kVadFrameSamples; ++i) {
        const int64_t v = (frame[i] * factor + 8192) >> 14;
        lifted[i] = static_cast<int16_t>(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
    }
}

int32_t vad_core_classify(VadCoreState* core, const int16_t* frame) {
    vad_reset_frame_values(core);

    int16_t lifted[kVadFrameSamples];
    if (core->floor_margin != 0) {
        vad_lift_frame(core, frame, lifted);
        frame = lifted;
    }
    int16_t scratch[kVadScratchSamples];
    vad_filter_bank(core, frame, scratch);
    int32_t energy[kVadBands];
    vad_band_energies(core, scratch, energy);
    vad_noise_levels(core, energy);
    int32_t ratio[kVadBands];
    const int32_t measure = vad_snr_measure(energy, core->noise_level, ratio);

    // Warm-up (learn the baseline) or speech activity from the measure.
    int32_t activity;
    const bool tracking = core->warmup_count >= kVadWarmupFrames;
    if (!tracking) {
        core->snr_baseline = wrap_add(core->snr_baseline, measure);
        // The sum of the first 51 measures is divided by 50.
        if (core->warmup_count == kVadWarmupFrames - 1) core->snr_baseline /= 50;
        ++core->warmup_count;
        activity = kWarmupActivityQ15;
    } else {
        const int32_t above = s16(wrap_sub(measure, core->snr_baseline));
        activity = vad_sigmoid(((kActivityGain * above) >> 16) - kActivityOffsetQ5);
    }

    // Power scaling: quiet frames lower the activity, higher bands weigh more.
    int32_t power = 0;
    for (int b = 0; b < kVadBands; ++b) {
        power = wrap_add(power, (b + 1) * ((energy[b] - core->noise_level[b]) >> 4));
    }
    if (power <= 0) {
        activity >>= 1;
    } else if (power < 32768) {
        activity = s16(mulw(32768 + vad_sqrt(power * 32768), activity));
    }

    // Smoothing coefficient, 0..1023.
    const int32_t k = s16(mulw(activity, activity)) >> 4;

    // Band quality; count the bands whose quality moved.
    int32_t quality[kVadBands];
    int32_t moved = 0;
    for (int b = 0; b < kVadBands; ++b) {
        const int32_t r = kRatioStartQ8 + mulw(ratio[b] - kRatioStartQ8, k);
        core->smoothed_ratio[b] = r;
        quality[b] = vad_sigmoid((3 * vad_log(r) - 5120) >> 4);
        if (quality[b] != kVadQualityAtStart) ++moved;
    }

    // The baseline follows the measure while the two lowest bands show
    // nothing.
    if (tracking && quality[0] == kVadQualityAtStart && quality[1] == kVadQualityAtStart) {
        const double weighted_old = 0.9 * static_cast<double>(core->snr_baseline);
        const double weighted_new = 0.1 * static_cast<double>(measure);
        core->snr_baseline = static_cast<int32_t>(weighted_old + weighted_new);
    }

    return moved;
}

}  // namespace ovu
