/*
 * The defaults and the accepted values of the library's front ends, the
 * command-line tools and the LADSPA plugin. Not installed: a program of its
 * own picks its own. The values are the rows of python/ovu/front_ends.txt,
 * which the Python package reads too (the build writes them into
 * ovu_front_ends_table.h); the reasons for the defaults are given there.
 */
#ifndef OVU_FRONT_ENDS_H
#define OVU_FRONT_ENDS_H

#include "ovu.h"
#include "ovu_front_ends_table.h"

#ifdef __cplusplus
#include <string_view>

namespace ovu_front_ends {

// A whole-number or numeric setting's accepted values.
template <class T>
struct Range {
    // Both ends are accepted values: the assertions below match them against the library's own
    // inclusive limits.
    T lo, hi;
};

namespace table_detail {
// Whether `word` is one of the space-separated `choices`.
constexpr bool is_choice(std::string_view choices, std::string_view word) {
    // With "low middle high" (15 characters) the words start at 0, 4 and 11. After the last one,
    // from becomes 16 and the loop ends, so substr never gets a start beyond the string.
    for (size_t from = 0; from <= choices.size();) {
        size_t end = choices.find(' ', from);
        // The last word has no space after it. Left at npos, end + 1 would wrap to 0 and the
        // search would start over without end.
        if (end == std::string_view::npos) end = choices.size();
        // Whole words are compared, so "line" does not match "linear".
        if (choices.substr(from, end - from) == word) return true;
        from = end + 1;
    }
    return false;
}
}  // namespace table_detail

inline constexpr std::string_view kGeometryName = OVU_FE_GEOMETRY_DEFAULT;
// Any name but "linear" selects the half circle, so this relies on the assertion below to rule out
// other names.
inline constexpr uint32_t kGeometry = kGeometryName == "linear" ? BF_GEOMETRY_LINEAR : BF_GEOMETRY_HALF_CIRCLE;
// The second condition pins the whole list: a third geometry in the table stops the build here
// instead of being taken for a half circle.
static_assert(table_detail::is_choice(OVU_FE_GEOMETRY_CHOICES, kGeometryName) &&
              std::string_view(OVU_FE_GEOMETRY_CHOICES) == "linear half-circle");
inline constexpr long kSpacingCm = OVU_FE_SPACING_CM_DEFAULT;
inline constexpr Range<long> kSpacingCmRange{OVU_FE_SPACING_CM_MIN, OVU_FE_SPACING_CM_MAX};
inline constexpr long kTemperatureC = OVU_FE_TEMPERATURE_C_DEFAULT;
inline constexpr Range<long> kTemperatureRange{OVU_FE_TEMPERATURE_C_MIN, OVU_FE_TEMPERATURE_C_MAX};
inline constexpr double kLookDegrees = OVU_FE_LOOK_DEGREES_DEFAULT;
inline constexpr Range<double> kLookRange{OVU_FE_LOOK_DEGREES_MIN, OVU_FE_LOOK_DEGREES_MAX};
static_assert(kLookDegrees == OVU_LOOK_DEFAULT, "the look's default is the library's");
inline constexpr long kSuppression = OVU_FE_SUPPRESSION_DEFAULT;
inline constexpr Range<long> kSuppressionRange{OVU_FE_SUPPRESSION_MIN, OVU_FE_SUPPRESSION_MAX};
static_assert(kSuppressionRange.lo == 0 && kSuppressionRange.hi == OVU_NS_MODE_MAX);
inline constexpr double kGain = OVU_FE_GAIN_DEFAULT;
inline constexpr Range<double> kGainRange{OVU_FE_GAIN_MIN, OVU_FE_GAIN_MAX};
// Only the lower end is checked, as the library sets no upper limit on a finite gain.
static_assert(kGainRange.lo >= OVU_OUTPUT_GAIN_MIN);
inline constexpr double kLoading = OVU_FE_LOADING_DEFAULT;
inline constexpr Range<double> kLoadingRange{OVU_FE_LOADING_MIN, OVU_FE_LOADING_MAX};
// Compared as floats because the double nearest 0.0001 is not equal to OVU_LOADING_MIN, the float
// nearest it.
static_assert(static_cast<float>(kLoadingRange.lo) == OVU_LOADING_MIN &&
              static_cast<float>(kLoadingRange.hi) == OVU_LOADING_MAX);
inline constexpr std::string_view kAveragingName = OVU_FE_AVERAGING_DEFAULT;
inline constexpr uint32_t kAveraging = kAveragingName == "sliding" ? 1 : 0;  // 0 exponential, 1 the sliding window
// Pinned for the same reason as the geometries: kAveraging turns every name but "sliding" into 0.
static_assert(table_detail::is_choice(OVU_FE_AVERAGING_CHOICES, kAveragingName) &&
              std::string_view(OVU_FE_AVERAGING_CHOICES) == "sliding exponential");
inline constexpr bool kVadGated = std::string_view(OVU_FE_VAD_GATED_DEFAULT) == "yes";
static_assert(table_detail::is_choice(OVU_FE_VAD_GATED_CHOICES, OVU_FE_VAD_GATED_DEFAULT));
inline constexpr int32_t kNoiseGateDbfs = OVU_FE_NOISE_GATE_DBFS_DEFAULT;
static_assert(kNoiseGateDbfs == OVU_NOISE_GATE_DBFS_MIN, "the noise gate as OvuBf_Init leaves it");
inline constexpr long kVadWindow = OVU_FE_VAD_WINDOW_DEFAULT;
inline constexpr Range<long> kVadWindowRange{OVU_FE_VAD_WINDOW_MIN, OVU_FE_VAD_WINDOW_MAX};
static_assert(kVadWindowRange.lo == 1 && kVadWindowRange.hi == OVU_VAD_WINDOW_MAX);
inline constexpr std::string_view kVadSensitivityName = OVU_FE_VAD_SENSITIVITY_DEFAULT;
inline constexpr std::string_view kVadSensitivities = OVU_FE_VAD_SENSITIVITY_CHOICES;
// A word's place in the list is its library value: low 0, middle 1, high 2. Reordering the row
// would change what each name selects.
static_assert(kVadSensitivities == "low middle high", "in the order of VAD_SENSITIVITY_*");
static_assert(table_detail::is_choice(kVadSensitivities, kVadSensitivityName));
inline constexpr std::string_view kSampleRates = OVU_FE_SAMPLE_RATE_HZ_CHOICES;
// The check is against a literal, not the macro, so a change to OVU_SUPPORTED_RATES has to be
// repeated here and in the table.
static_assert(kSampleRates == "8000 16000 32000 48000", "the rates of OVU_SUPPORTED_RATES");

inline constexpr Range<double> kAgcRange{OVU_FE_AGC_DBFS_MIN, OVU_FE_AGC_DBFS_MAX};
// The front ends may offer a narrower range than the library, never a wider one. OVU_LEVEL_OFF (0)
// lies outside it, so off cannot be expressed as a target in this range.
static_assert(kAgcRange.lo >= OVU_LEVEL_TARGET_MIN && kAgcRange.hi <= OVU_LEVEL_TARGET_MAX);
inline constexpr double kAgcMaxGainDb = OVU_FE_AGC_MAX_GAIN_DB_DEFAULT;
inline constexpr Range<double> kAgcMaxGainRange{OVU_FE_AGC_MAX_GAIN_DB_MIN, OVU_FE_AGC_MAX_GAIN_DB_MAX};
static_assert(kAgcMaxGainRange.lo >= 0 && kAgcMaxGainRange.hi <= OVU_LEVEL_GAIN_MAX);

inline constexpr Range<long> kVadFloorRange{OVU_FE_VAD_FLOOR_DB_MIN, OVU_FE_VAD_FLOOR_DB_MAX};
// The lower end is at least 3, so 0, which turns the floor off, is not in this range either.
static_assert(kVadFloorRange.lo >= OVU_VAD_FLOOR_DB_MIN && kVadFloorRange.hi <= OVU_VAD_FLOOR_DB_MAX);

// The names ovu-sim reads.
inline constexpr long kToolSpacingCmMax = kSpacingCmRange.hi;
inline constexpr long kToolTemperatureMin = kTemperatureRange.lo, kToolTemperatureMax = kTemperatureRange.hi;

}  // namespace ovu_front_ends
#endif

#endif /* OVU_FRONT_ENDS_H */
