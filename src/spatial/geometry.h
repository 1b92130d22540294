// Array geometry and steering.
//
// Axes: the array lies in the x-y plane, positions in metres. A direction
// in that plane is an azimuth in degrees, counted from +x toward +y; the
// look direction is 90 (+y) until it is set otherwise. A linear array lies
// along x, centred on the origin (broadside to +y); the half circle runs
// from -x (microphone 0) to +x (microphone 3) through +y. Positions given
// by the caller are centred on their mean.
//
// Angles use the library's pi, 3.1415926 (kPi below): with it 90 degrees
// gives exactly the look coefficients the built-in steering has always used.
#pragma once

#include <cstdint>
#include <span>

#include "common/constants.h"

namespace ovu {

struct MicPosition {
    float x;  // metres
    float y;
};

// The look direction of a new handle, degrees from +x.
inline constexpr float kDefaultLookDegrees = OVU_LOOK_DEFAULT;

// Limits on positions given by the caller, metres: no two microphones
// closer than the first, none further apart than the second. The floats of
// the header, so that a caller's 0.005f itself is accepted.
inline constexpr double kMinMicSeparationMetres = OVU_MIC_SEPARATION_MIN;
inline constexpr double kMaxApertureMetres = OVU_APERTURE_MAX;

// What the steering vectors depend on: the rate, the speed of sound, the
// microphones' positions and the look direction.
struct SteeringGeometry {
    uint32_t sample_rate;  // Hz
    float sound_speed;     // metres per second
    std::span<const MicPosition, kMics> positions;
    float look_degrees = kDefaultLookDegrees;  // in [0, 360)
};

// The unit vector of a look direction.
struct LookDirection {
    double cos;
    double sin;
};
LookDirection bf_look_direction(float degrees);

// An angle in degrees brought into [0, 360); a finite value is assumed.
float bf_normalize_degrees(float degrees);

// The linear array: spacing apart, centred on the origin along x.
void bf_place_linear(float spacing, std::span<MicPosition, kMics> positions);

// The half circle of diameter spacing, from -x through +y to +x.
void bf_place_half_circle(float spacing, std::span<MicPosition, kMics> positions);

// Caller-given positions, x then y of microphones 0 to 3, centred on
// their mean (in double precision, each rounded to single).
void bf_place_centred(std::span<const float, 2 * kMics> xy, std::span<MicPosition, kMics> positions);

// Steering vector of bin k toward the look direction: d_m = e^(j kappa p_m),
// p_m the projection of microphone m's position on the look direction.
void bf_steering_vector(const SteeringGeometry& geometry, int k, Complex* d);

// The steering vectors of every bin, the same values bf_steering_vector
// gives bin by bin, with the look direction's sine and cosine taken once.
void bf_steering_vectors(const SteeringGeometry& geometry, std::span<Complex[kMics], kBins> steering);

}  // namespace ovu
