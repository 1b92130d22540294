// The four-lane types and their functions live in the kernel layer now
// (src/kernels/lanes.h); this name is kept for code written against it.
#pragma once

#include "kernels/lanes.h"
