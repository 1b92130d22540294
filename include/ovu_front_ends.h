/*
 * The defaults of the library's front ends, the command-line tools and the
 * LADSPA plugin, in one place. Not installed: a program of its own picks
 * its own. The accepted values come from ovu.h.
 */
#ifndef OVU_FRONT_ENDS_H
#define OVU_FRONT_ENDS_H

#include "ovu.h"

#ifdef __cplusplus
namespace ovu_front_ends {

inline constexpr uint32_t kGeometry = BF_GEOMETRY_LINEAR;
inline constexpr long kSpacingCm = 5;
inline constexpr long kTemperatureC = 20;
inline constexpr uint32_t kAveraging = 1;                        /* the sliding window */
inline constexpr int32_t kNoiseGateDbfs = OVU_NOISE_GATE_DBFS_MIN;  /* as OvuBf_Init leaves it */

/* The suppressor's strength differs: the plugin's must be one a LADSPA hint
 * can name, and the middle of 0 .. OVU_NS_MODE_MAX is the nearest to the
 * tool's. */
inline constexpr long kToolSuppression = 10;
inline constexpr long kPluginSuppression = OVU_NS_MODE_MAX / 2;
/* So does the output gain: the tool keeps the library's 0.7, the plugin
 * names 1 by its hint. */
inline constexpr double kToolGain = 0.7;
inline constexpr float kPluginGain = 1.0f;

/* The tools' option ranges (the plugin's ports declare narrower ones). */
inline constexpr long kToolSpacingCmMax = 100;
inline constexpr long kToolTemperatureMin = -40, kToolTemperatureMax = 60;
inline constexpr double kToolGainMax = 16.0;

}  // namespace ovu_front_ends
#endif

#endif /* OVU_FRONT_ENDS_H */
