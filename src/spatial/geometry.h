// Array geometry and steering.
//
// Axes: the array lies in the x-y plane, positions in metres. The look
// direction is fixed: the +y axis, 90 degrees from +x. A linear array lies
// along x, centred on the origin (broadside to the look direction); the
// half circle runs from -x (microphone 0) to +x (microphone 3) through +y.
#pragma once

#include "common/constants.h"

namespace ovu {

struct BfState;

// Steering vector of bin k toward the look direction: d_m = e^(j kappa p_m),
// p_m the projection of microphone m's position on the look direction.
void bf_steering_vector(const BfState* state, int k, Complex* d);

}  // namespace ovu
