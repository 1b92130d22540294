// The four-lane types and their functions live in the kernel layer now
// (src/kernels/lane_math.h); this name is kept for code written against it.
#pragma once

#include "kernels/lane_math.h"
