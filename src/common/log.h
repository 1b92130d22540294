// Log lines of the library. A tagged line is printed as "[<tag>] " plus an
// empty second field, then the message text: every tagged format starts
// with "[%s] %s". A macro rather than a function so that the compiler checks
// each format against its arguments.
#pragma once

#include <cstdio>

#include "ovu.h"

#define OVU_LOG(tag, format, ...) std::printf(format, tag, "" __VA_OPT__(, ) __VA_ARGS__)
