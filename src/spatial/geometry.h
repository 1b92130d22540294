// Array geometry and steering.
//
// Axes: the array lies in the x-y plane, positions in metres. The look
// direction is fixed: the +y axis, 90 degrees from +x. A linear array lies
// along x, centred on the origin (broadside to the look direction); the
// half circle runs from -x (microphone 0) to +x (microphone 3) through +y.
#pragma once

#include <cstdint>
#include <span>

#include "common/constants.h"

namespace ovu {

struct MicPosition {
    float x;  // metres
    float y;
};

// What the steering vectors depend on: the rate, the speed of sound and
// the microphones' positions.
struct SteeringGeometry {
    uint32_t sample_rate;  // Hz
    float sound_speed;     // metres per second
    std::span<const MicPosition, kMics> positions;
};

// The linear array: spacing apart, centred on the origin along x.
void bf_place_linear(float spacing, std::span<MicPosition, kMics> positions);

// The half circle of diameter spacing, from -x through +y to +x.
void bf_place_half_circle(float spacing, std::span<MicPosition, kMics> positions);

// Steering vector of bin k toward the look direction: d_m = e^(j kappa p_m),
// p_m the projection of microphone m's position on the look direction.
void bf_steering_vector(const SteeringGeometry& geometry, int k, Complex* d);

}  // namespace ovu
