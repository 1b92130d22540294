// The suppressor's speech-absence and gain constants, which its plain path
// (src/ns/ns_gain.cpp) and its fast kernels (gain_kernels.cpp) share.
#pragma once

namespace ovu::kernels::gain_constants {

// Speech absence.
inline constexpr double kZetaOld = 0.7;                   // time averaging of xi
inline constexpr double kZetaNew = 0.30000000000000004;   // 1 - 0.7 in double precision
inline constexpr float kSmoothFloor = 1e-6f;              // smallest smoothed SNR
inline constexpr float kFactorMin = 0.005f;               // 0.004999999888241291
inline constexpr double kFactorMinRamp = 0.005;           // the same inside the ramp, in double
inline constexpr double kFactorSlope = 0.995;
inline constexpr float kLevelFloorDb = -10.0f;            // at or below: smallest presence factor
inline constexpr float kRampWidthDb = 5.0f;
inline constexpr float kAbsenceMax = 0.998f;

// Gain.
inline constexpr double kPresenceMaxAbsence = 0.9;   // p is computed only below this q
inline constexpr float kExpintMaxV = 5.0f;           // above: E1 factor left out
inline constexpr float kGainFloor = 0.17782794f;     // G_min, -15 dB
inline constexpr float kGainMin = 1e-6f;
inline constexpr float kGainMax = 1.0f;
inline constexpr float kEtaExponent = 2.0f;

}  // namespace ovu::kernels::gain_constants
