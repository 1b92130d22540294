// Configuration constants and the values derived from a configuration.
#pragma once

#include <cstdint>

#include "ovu.h"

namespace ovu {

inline constexpr int32_t kNoiseGateMaxDbfs = OVU_NOISE_GATE_DBFS_MAX;
inline constexpr int32_t kNoiseGateMinDbfs = OVU_NOISE_GATE_DBFS_MIN;
inline constexpr int kNoiseGateRows = kNoiseGateMaxDbfs - kNoiseGateMinDbfs + 1;

// Highest accepted noise_supression_mode (a noise scale of 3.0).
inline constexpr uint32_t kNsModeMax = OVU_NS_MODE_MAX;

inline constexpr double kSoundSpeedAt0C = 331.0;        // metres per second
inline constexpr double kSoundSpeedPerDegree = 0.6;     // metres per second per degree Celsius

struct NoiseGateRow {
    int32_t dbfs;
    int16_t amplitude;
};
// From 0 dBFS down to -80 dBFS.
extern const NoiseGateRow kNoiseGateTable[kNoiseGateRows];

// 16-bit amplitude of a gate level; levels beyond the table use its ends.
int32_t bf_noise_gate_level(int32_t dbfs);

// Speed of sound for the configured temperature field.
float bf_sound_speed(uint32_t temperature);

bool bf_sample_rate_supported(uint32_t rate);

}  // namespace ovu
