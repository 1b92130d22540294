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
inline constexpr int32_t kNoiseGateDbfs = OVU_NOISE_GATE_DBFS_MIN;  /* as OvuBf_Init leaves it */

/* Averaging, loading, suppression and detector gating: the configuration
 * of the quality suite's sweep (scripts/quality_suite.py --sweep, 192
 * free-field and 216 room scenes) with the best mean SI-SDR improvement
 * over all scenes among those whose mean speech level change stays within
 * +-3 dB in free field and in rooms and whose worst scene is no more than
 * 0.2 dB below microphone 0 (today's library values reach -0.17 dB): the
 * exponential averaging with a loading of 0.3, suppression 10, no gating
 * (+2.53 dB against +2.29 dB for the library's sliding window and 0.0001).
 * The library's own initial values stay as they are. The Python package
 * (ovu/defaults.py) and the PipeWire and ALSA configurations carry copies,
 * which the tests compare with these. */
inline constexpr uint32_t kAveraging = 0;  /* 0 exponential, 1 the sliding window */
inline constexpr float kLoading = 0.3f;
inline constexpr long kSuppression = 10;
inline constexpr bool kVadGated = false;

/* The output gain differs: the tool keeps the library's 0.7, the plugin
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
