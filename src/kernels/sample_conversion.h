// 16-bit output samples from floats, the one conversion every path shares.
#pragma once

#include <cstdint>

namespace ovu {

// A float as a 16-bit sample: 32767 above 32767, -32768 below -32768, 0
// for NaN (which has no defined conversion: a silent sample), otherwise
// truncated toward zero.
inline int16_t s16_of(float v) {
    if (v > 32767.0f) return INT16_MAX;
    if (v < -32768.0f) return INT16_MIN;
    if (v != v) return 0;
    return static_cast<int16_t>(v);
}

}  // namespace ovu
