// Lane helpers of the suppressor's four-bin loops, on top of the four-lane
// type: comparisons, selection, and the double-precision steps that the
// per-bin code takes. Each is, lane by lane, the one-bin expression named
// in its comment.
#pragma once

#include <bit>
#include <cstdint>

#include "common/lanes.h"

namespace ovu {

typedef int32_t LaneMask __attribute__((vector_size(16)));  // all ones where true
typedef double LaneDouble4 __attribute__((vector_size(32)));  // four lanes in double

inline LaneMask f4_bits(F4 a) { return std::bit_cast<LaneMask>(a.v); }

// cond ? yes : no in each lane.
inline F4 f4_select(LaneMask cond, F4 yes, F4 no) {
    return {std::bit_cast<LaneVector>((f4_bits(yes) & cond) | (f4_bits(no) & ~cond))};
}
inline LaneMask f4_less(F4 a, F4 b) { return std::bit_cast<LaneMask>(a.v < b.v); }
inline LaneMask f4_greater(F4 a, F4 b) { return std::bit_cast<LaneMask>(a.v > b.v); }
inline LaneMask f4_less_equal(F4 a, F4 b) { return std::bit_cast<LaneMask>(a.v <= b.v); }
inline LaneMask f4_greater_equal(F4 a, F4 b) { return std::bit_cast<LaneMask>(a.v >= b.v); }
inline bool any_lane(LaneMask m) { return (m[0] | m[1] | m[2] | m[3]) != 0; }

// std::min(a, b): b where b < a, a elsewhere.
inline F4 f4_min(F4 a, F4 b) { return f4_select(f4_less(b, a), b, a); }

// The double-precision vectors stay inside these helpers (passing them by
// value would depend on AVX being enabled).

// (double)a < b in each lane.
inline LaneMask f4_less_double(F4 a, double b) {
    typedef int64_t LaneLong4 __attribute__((vector_size(32)));
    const LaneDouble4 wide = __builtin_convertvector(a.v, LaneDouble4);
    return __builtin_convertvector(static_cast<LaneLong4>(wide < LaneDouble4{b, b, b, b}), LaneMask);
}

// (float)(a + w * (double)x) in each lane.
inline F4 f4_offset_scale_double(double a, double w, F4 x) {
    const LaneDouble4 sum = LaneDouble4{a, a, a, a} + LaneDouble4{w, w, w, w} * __builtin_convertvector(x.v, LaneDouble4);
    return {__builtin_convertvector(sum, LaneVector)};
}

}  // namespace ovu
