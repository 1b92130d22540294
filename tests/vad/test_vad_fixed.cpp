// The detector's fixed-point primitives against their defining examples.
#include <gtest/gtest.h>

#include <cstdint>

#include "vad/vad_core.h"
#include "vad/vad_fixed.h"

namespace ovu {
namespace {

struct Case {
    const char* what;
    int32_t (*fn)(int32_t);
    int32_t in;
    int32_t want;
};

const Case kCases[] = {
    {"sqrt", vad_sqrt, 0, 0},
    {"sqrt", vad_sqrt, 100, 9},
    {"sqrt", vad_sqrt, 65536, 256},
    {"sqrt", vad_sqrt, 1 << 30, 32768},
    {"log", vad_log, 0, -128},
    {"log", vad_log, 256, 1024},
    {"log", vad_log, 25600, 1875},
    {"sigmoid", vad_sigmoid, 0, 16384},
    {"sigmoid", vad_sigmoid, 31, 23731},
    {"sigmoid", vad_sigmoid, 191, 32765},
    {"sigmoid", vad_sigmoid, 192, 32767},
    {"sigmoid", vad_sigmoid, -128, 589},
    {"sigmoid", vad_sigmoid, -191, 2},
    {"sigmoid", vad_sigmoid, -192, 0},
    {"sigmoid", vad_sigmoid, INT32_MIN, 0},
    {"s16", s16, 0x12345678, 0x5678},
    {"s16", s16, 0x0001FFFF, -1},
    {"s16", s16, 32768, -32768},
    {"sat16", sat16, 40000, 32767},
    {"sat16", sat16, -40000, -32768},
    {"sat16", sat16, -123, -123},
};

TEST(VadFixed, StatedExamples) {
    for (const Case& c : kCases) {
        EXPECT_EQ(c.fn(c.in), c.want) << c.what << "(" << c.in << ")";
    }
}

TEST(VadFixed, MulwIsExactFloorOfThe48BitProduct) {
    EXPECT_EQ(mulw(65536, 3), 3);
    EXPECT_EQ(mulw(-1, 1), -1);              // floor, not truncation
    EXPECT_EQ(mulw(INT32_MAX, 32767), 1073709055);  // needs 48 bits
    EXPECT_EQ(mulw(INT32_MIN, -32768), 1073741824);
    EXPECT_EQ(mulw(100000, 0x10000 + 2), 3);  // only the low 16 bits of b count
}

TEST(VadFixed, PositiveSaturatingAddition) {
    EXPECT_EQ(add_sat_pos(1, 2), 3);
    EXPECT_EQ(add_sat_pos(INT32_MAX, 1), INT32_MAX);
    EXPECT_EQ(add_sat_pos(2000000000, 2000000000), INT32_MAX);
}

TEST(VadFixed, QualityOfTheStartRatio) {
    EXPECT_EQ(vad_sigmoid((3 * vad_log(25600) - 5120) >> 4), kVadQualityAtStart);
}

TEST(VadFixed, SplitMayWriteItsLowHalfInPlace) {
    int16_t in[32];
    for (int i = 0; i < 32; ++i) in[i] = static_cast<int16_t>((i * 7919) % 20000 - 10000);
    int16_t low[16], high[16], in_place[32], high2[16];
    int32_t state_a[2] = {123, -456}, state_b[2] = {123, -456};
    std::copy(in, in + 32, in_place);
    vad_split(in, 32, state_a, low, high);
    vad_split(in_place, 32, state_b, in_place, high2);
    for (int k = 0; k < 16; ++k) {
        EXPECT_EQ(in_place[k], low[k]);
        EXPECT_EQ(high2[k], high[k]);
    }
    EXPECT_EQ(state_a[0], state_b[0]);
    EXPECT_EQ(state_a[1], state_b[1]);
}

TEST(VadFixed, SplitOfASteadyValueSettlesIntoTheLowBand) {
    // A constant input passes the sum (low) branch and cancels in the
    // difference (high) branch once the allpass states have settled.
    int16_t in[128];
    std::fill(in, in + 128, int16_t{1000});
    int16_t low[64], high[64];
    int32_t state[2] = {0, 0};
    for (int round = 0; round < 4; ++round) vad_split(in, 128, state, low, high);
    EXPECT_EQ(low[63], 1000);
    EXPECT_EQ(high[63], 0);
}

}  // namespace
}  // namespace ovu
