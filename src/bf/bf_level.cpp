// Gain control's entry point, OvuBf_Setlevel, and its step in the frame.
#include "bf/bf_level.h"

#include <cmath>
#include <span>

#include "bf/bf_checks.h"
#include "bf/bf_state.h"
#include "common/log.h"
#include "level/level.h"
#include "ovu.h"

namespace ovu {
namespace {

// A removal beyond this (an output of 0, a gain of 0) counts as this much:
// 60 dB.
constexpr double kRemovalMax = 1e6;

// A spectrum's power over its bins (single precision: the ratio of two
// such sums only weighs the pauses' gain).
double spectrum_power(const Complex* spectrum) {
    float sum = 0.0f;
    for (int k = 0; k < kBins; ++k) sum += spectrum[k].re * spectrum[k].re + spectrum[k].im * spectrum[k].im;
    return static_cast<double>(sum);
}

}  // namespace

void bf_apply_level(BfState& state, bool voiced, int16_t* output) {
    // The final output is the suppressor's spectrum at the beam's level,
    // times output_gain once more on a frame without speech.
    const double gain = voiced ? 1.0 : static_cast<double>(state.output_gain);
    const double kept = spectrum_power(state.ns.ns_output_spectrum) * gain * gain;
    const double input = spectrum_power(state.ns.ns_input_spectrum);
    const double removal = kept * kRemovalMax > input ? input / kept : kRemovalMax;
    level_apply(state.level, std::span<int16_t, kFrameSamples>(output, kFrameSamples), static_cast<float>(removal));
}

}  // namespace ovu

using namespace ovu;

extern "C" uint32_t OvuBf_Setlevel(void* handle, float target_dbfs, float max_gain_db) {
    auto* state = static_cast<BfState*>(handle);
    if (const uint32_t status = bf_check_handle(state, "OvuBf_Setlevel"); status != BF_OK) return status;
    const bool off = target_dbfs == OVU_LEVEL_OFF;
    if (!off && !(target_dbfs >= OVU_LEVEL_TARGET_MIN && target_dbfs <= OVU_LEVEL_TARGET_MAX)) {
        ovu_log<Msg::kBfLevelTarget>();
        return BF_ERR_LEVEL_TARGET;
    }
    if (!(max_gain_db >= 0.0f && max_gain_db <= OVU_LEVEL_GAIN_MAX)) {
        ovu_log<Msg::kBfLevelGain>();
        return BF_ERR_LEVEL_GAIN;
    }
    if (off) {
        state->level.on = 0;
    } else {
        level_configure(state->level, target_dbfs, max_gain_db, state->sample_rate);
    }
    return BF_OK;
}
