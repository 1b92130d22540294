// Run-time configuration: checks, the noise-gate table, the derived speed
// of sound and suppressor scale, and the read-back.
#include <cmath>

#include "bf/bf_checks.h"
#include "bf/bf_config.h"
#include "bf/bf_direction.h"
#include "bf/bf_state.h"
#include "common/log.h"
#include "ovu.h"
#include "spatial/geometry.h"
#include "spatial/weights.h"

namespace ovu {

// Generated: trunc(32767 * 10^(d / 20)) in double precision for d = 0 down
// to -75; the rows -76 to -80 hold 4, 3, 2, 1 and 1.
const NoiseGateRow kNoiseGateTable[kNoiseGateRows] = {
    {0, 32767}, {-1, 29203}, {-2, 26027}, {-3, 23197}, {-4, 20674}, {-5, 18426}, {-6, 16422}, {-7, 14636},
    {-8, 13044}, {-9, 11626}, {-10, 10361}, {-11, 9234}, {-12, 8230}, {-13, 7335}, {-14, 6537}, {-15, 5826},
    {-16, 5193}, {-17, 4628}, {-18, 4125}, {-19, 3676}, {-20, 3276}, {-21, 2920}, {-22, 2602}, {-23, 2319},
    {-24, 2067}, {-25, 1842}, {-26, 1642}, {-27, 1463}, {-28, 1304}, {-29, 1162}, {-30, 1036}, {-31, 923},
    {-32, 823}, {-33, 733}, {-34, 653}, {-35, 582}, {-36, 519}, {-37, 462}, {-38, 412}, {-39, 367},
    {-40, 327}, {-41, 292}, {-42, 260}, {-43, 231}, {-44, 206}, {-45, 184}, {-46, 164}, {-47, 146},
    {-48, 130}, {-49, 116}, {-50, 103}, {-51, 92}, {-52, 82}, {-53, 73}, {-54, 65}, {-55, 58},
    {-56, 51}, {-57, 46}, {-58, 41}, {-59, 36}, {-60, 32}, {-61, 29}, {-62, 26}, {-63, 23},
    {-64, 20}, {-65, 18}, {-66, 16}, {-67, 14}, {-68, 13}, {-69, 11}, {-70, 10}, {-71, 9},
    {-72, 8}, {-73, 7}, {-74, 6}, {-75, 5}, {-76, 4}, {-77, 3}, {-78, 2}, {-79, 1},
    {-80, 1},
};

int32_t bf_noise_gate_level(int32_t dbfs) {
    if (dbfs > kNoiseGateMaxDbfs) dbfs = kNoiseGateMaxDbfs;
    if (dbfs < kNoiseGateMinDbfs) dbfs = kNoiseGateMinDbfs;
    for (const NoiseGateRow& row : kNoiseGateTable) {
        if (row.dbfs == dbfs) return row.amplitude;
    }
    return kNoiseGateTable[kNoiseGateRows - 1].amplitude;
}

float bf_sound_speed(uint32_t temperature) {
    // The field's bits are read as a signed value so that temperatures below
    // freezing give their real speed of sound (-5 degrees: 328 m/s).
    const double celsius = static_cast<double>(static_cast<int32_t>(temperature));
    return static_cast<float>(kSoundSpeedAt0C + celsius * kSoundSpeedPerDegree);
}

bool bf_sample_rate_supported(uint32_t rate) {
    constexpr uint32_t kRates[OVU_SUPPORTED_RATE_COUNT] = OVU_SUPPORTED_RATES;
    for (const uint32_t r : kRates) {
        if (rate == r) return true;
    }
    return false;
}

}  // namespace ovu

using namespace ovu;

extern "C" uint32_t OvuBf_Config(void* handle, BfConfigParam* config) {
    if (config == nullptr) {
        ovu_log<Msg::kBfNullConfig>();
        return BF_ERR_NULL_CONFIG;
    }
    if (config->noise_estimation > 1) {
        ovu_log<Msg::kBfNoiseEstimation>();
        return BF_ERR_NOISE_ESTIMATION;
    }
    if (config->vad_enable > 1) {
        ovu_log<Msg::kBfVadEnable>();
        return BF_ERR_VAD_ENABLE;
    }
    // A gain that is not a number or infinite would make every output
    // sample undefined.
    if (!(config->output_gain >= OVU_OUTPUT_GAIN_MIN) || std::isinf(config->output_gain)) {
        ovu_log<Msg::kBfOutputGain>();
        return BF_ERR_OUTPUT_GAIN;
    }
    if (config->noise_supression_mode > kNsModeMax) {
        ovu_log<Msg::kBfNsMode>();
        return BF_ERR_NS_MODE;
    }
    // Limited in the caller's record too, before the handle is looked at.
    if (config->noise_gate_dbfs < kNoiseGateMinDbfs) config->noise_gate_dbfs = kNoiseGateMinDbfs;
    if (config->noise_gate_dbfs > kNoiseGateMaxDbfs) config->noise_gate_dbfs = kNoiseGateMaxDbfs;

    auto* state = static_cast<BfState*>(handle);
    if (const uint32_t status = bf_check_handle(state, "OvuBf_Config"); status != BF_OK) return status;
    if (state->run_state == kRunBusy) {
        ovu_log<Msg::kBfRunBusy>();
        return BF_ERR_BUSY;
    }
    if (const uint32_t status = bf_check_init_param(state); status != BF_OK) return status;

    state->config_state = kConfigStoring;
    state->noise_gate_dbfs = config->noise_gate_dbfs;
    state->noise_gate_level = bf_noise_gate_level(config->noise_gate_dbfs);
    state->temperature = config->temperature;
    const float previous_speed = state->sound_speed;
    state->sound_speed = bf_sound_speed(config->temperature);
    state->beam.steering_valid = 0;
    if (state->sound_speed != previous_speed) bf_configure_direction(*state);
    state->ns.noise_scale = static_cast<float>(config->noise_supression_mode) / 10.0f;
    state->noise_estimation = config->noise_estimation;
    state->output_gain = config->output_gain;
    state->vad_enable = config->vad_enable;
    state->config_state = kConfigInForce;
    return BF_OK;
}

extern "C" uint32_t OvuBf_Get_Config(void* handle, BfConfigParam* config) {
    // The handle's NULL test comes before the record's here.
    if (const uint32_t status = bf_check_not_null(handle); status != BF_OK) return status;
    if (config == nullptr) {
        ovu_log<Msg::kBfNullConfig>();
        return BF_ERR_NULL_CONFIG;
    }
    const auto* state = static_cast<const BfState*>(handle);
    if (const uint32_t status = bf_check_handle(state, "OvuBf_Get_Config"); status != BF_OK) return status;
    config->temperature = state->temperature;
    config->noise_gate_dbfs = state->noise_gate_dbfs;
    config->noise_supression_mode = static_cast<uint32_t>(static_cast<int32_t>(state->ns.noise_scale * 10.0f));
    config->noise_estimation = state->noise_estimation;
    config->output_gain = state->output_gain;
    config->vad_enable = state->vad_enable;
    return BF_OK;
}

extern "C" uint32_t OvuBf_Setshape(void* handle, uint32_t array_geometry) {
    auto* state = static_cast<BfState*>(handle);
    if (const uint32_t status = bf_check_handle(state, "OvuBf_Setshape"); status != BF_OK) return status;
    if (array_geometry == BF_GEOMETRY_LINEAR) {
        bf_place_linear(state->mic_distance, state->mic_position);
    } else if (array_geometry == BF_GEOMETRY_HALF_CIRCLE) {
        bf_place_half_circle(state->mic_distance, state->mic_position);
    } else {
        ovu_log<Msg::kBfArrayGeometry>();
        return BF_ERR_ARRAY_GEOMETRY;
    }
    state->beam.steering_valid = 0;
    bf_configure_direction(*state);
    return BF_OK;
}

extern "C" uint32_t OvuBf_Setloading(void* handle, float loading) {
    auto* state = static_cast<BfState*>(handle);
    if (const uint32_t status = bf_check_handle(state, "OvuBf_Setloading"); status != BF_OK) return status;
    // NaN fails both comparisons.
    if (!(loading >= OVU_LOADING_MIN && loading <= OVU_LOADING_MAX)) {
        ovu_log<Msg::kBfLoading>();
        return BF_ERR_LOADING;
    }
    // The float nearest 0.0001 stands for the default itself, so that a
    // front end can always set its control and still get, at the bottom
    // of the range, exactly what a handle starts with.
    state->beam.diagonal_loading = loading == OVU_LOADING_MIN ? kDefaultDiagonalLoading : static_cast<double>(loading);
    return BF_OK;
}

extern "C" uint32_t OvuBf_Setlook(void* handle, float azimuth_degrees) {
    auto* state = static_cast<BfState*>(handle);
    if (const uint32_t status = bf_check_handle(state, "OvuBf_Setlook"); status != BF_OK) return status;
    if (const uint32_t status = bf_check_look(azimuth_degrees); status != BF_OK) return status;
    const float look = bf_normalize_degrees(azimuth_degrees);
    // The same direction again keeps the steering vectors it already has.
    if (look != state->beam.look_degrees) {
        state->beam.look_degrees = look;
        state->beam.steering_valid = 0;
    }
    // Follow mode measures from the new look.
    state->follow.held_frames = 0;
    return BF_OK;
}

extern "C" uint32_t OvuBf_Setgeometry(void* handle, const float positions[8]) {
    auto* state = static_cast<BfState*>(handle);
    if (const uint32_t status = bf_check_handle(state, "OvuBf_Setgeometry"); status != BF_OK) return status;
    if (const uint32_t status = bf_check_positions(positions); status != BF_OK) return status;
    bf_place_centred(std::span<const float, 2 * kMics>(positions, 2 * kMics), state->mic_position);
    state->beam.steering_valid = 0;
    bf_configure_direction(*state);
    return BF_OK;
}
