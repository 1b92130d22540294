// The linear congruential generator behind every seeded test signal
// (Numerical Recipes' constants): the same sequence on every target.
#pragma once

#include <cstdint>

namespace ovu_test {

inline uint32_t lcg_step(uint32_t& seed) {
    seed = seed * 1664525u + 1013904223u;
    return seed;
}

}  // namespace ovu_test
