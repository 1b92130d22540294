// Included first into every source of the plain twin: the library's own
// sources built once more with the plain reference paths beside a fast
// build, for the accuracy tests to run both on the same input in one
// program. Its namespace and its entry points (every call of include/ovu.h,
// renamed by a header the build generates from it) take other names, so
// that the two copies do not meet at link time; nothing else differs.
#pragma once

#undef OVU_FAST_PATHS
#define OVU_FAST_PATHS 0

#define ovu ovu_plain_twin

#include "plain_twin_api_names.h"
