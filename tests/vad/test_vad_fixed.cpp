// The detector's fixed-point primitives against their defining examples.
#include <gtest/gtest.h>

#include <cstdint>

#include "vad/vad_core.h"
#include "vad/vad_fixed.h"

namespace ovu {
namespace {

// Checks the detector's integer helpers for exact results, with no tolerance. A table drives the
// functions that take and return one value, while multiplication and addition have direct
// expectations. vad_split is then compared with its own in-place run, with a plain reference
// written in this document, and with the known result of a steady input. The tests share no
// mutable state, so they can run in any order.
struct Case {
    const char* what;
    int32_t (*fn)(int32_t);
    int32_t in;
    int32_t want;
};

// The rows pin the approximations as they are, not the ideal values: vad_sqrt(100) is 9, not 10. A
// log of 256 giving 1024 shows the scale, 128 steps per doubling, and zero input has the defined
// result -128.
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
    // The product is shifted right by 16: 2147483647 * 32767 / 65536 is 1073709055.5, and the
    // floor drops the half. A 32-bit intermediate would lose the upper bits.
    EXPECT_EQ(mulw(INT32_MAX, 32767), 1073709055);  // needs 48 bits
    EXPECT_EQ(mulw(INT32_MIN, -32768), 1073741824);
    EXPECT_EQ(mulw(100000, 0x10000 + 2), 3);  // only the low 16 bits of b count
}

TEST(VadFixed, PositiveSaturatingAddition) {
    EXPECT_EQ(add_sat_pos(1, 2), 3);
    EXPECT_EQ(add_sat_pos(INT32_MAX, 1), INT32_MAX);
    // The true sum, 4000000000, would wrap to a negative number in 32 bits.
    EXPECT_EQ(add_sat_pos(2000000000, 2000000000), INT32_MAX);
}

TEST(VadFixed, QualityOfTheStartRatio) {
    // Traced with the table above: 3 * 1875 - 5120 is 505, 505 >> 4 is 31, and the sigmoid of 31
    // is 23731.
    EXPECT_EQ(vad_sigmoid((3 * vad_log(25600) - 5120) >> 4), kVadQualityAtStart);
}

TEST(VadFixed, SplitMayWriteItsLowHalfInPlace) {
    int16_t in[32];
    for (int i = 0; i < 32; ++i) in[i] = static_cast<int16_t>((i * 7919) % 20000 - 10000);
    int16_t low[16], high[16], in_place[32], high2[16];
    int32_t state_a[2] = {123, -456}, state_b[2] = {123, -456};
    std::copy(in, in + 32, in_place);
    vad_split(in, 32, state_a, low, high);
    // Output k lands at index k, never beyond the pair 2k, 2k + 1 it comes from, so a pair must be
    // read before its result is stored. The high half has its own buffer.
    vad_split(in_place, 32, state_b, in_place, high2);
    for (int k = 0; k < 16; ++k) {
        EXPECT_EQ(in_place[k], low[k]);
        EXPECT_EQ(high2[k], high[k]);
    }
    EXPECT_EQ(state_a[0], state_b[0]);
    EXPECT_EQ(state_a[1], state_b[1]);
}

// The split written out with the portable primitives, one sample pair at a
// time: what any faster form of vad_split must give to the bit.
void split_by_formula(const int16_t* in, int n, int32_t state[2], int16_t* low, int16_t* high) {
    for (int k = 0; k < n / 2; ++k) {
        const int32_t e = in[2 * k] * 1024, o = in[2 * k + 1] * 1024;
        const int32_t y0 = wrap_sub(e, state[0]);
        // The factor 41246/65536 does not fit a signed 16-bit operand, so it is applied as y0 plus
        // y0 * (41246 - 65536)/65536.
        const int32_t x0 = wrap_add(y0, mulw(y0, -24290));
        const int32_t out1 = wrap_add(state[0], x0);
        // The old state must already have gone into out1 before it is replaced here.
        state[0] = wrap_add(e, x0);
        const int32_t x1 = mulw(wrap_sub(o, state[1]), 10788);
        const int32_t out2 = wrap_add(state[1], x1);
        state[1] = wrap_add(o, x1);
        // Halves the sum with rounding after removing the scale of 1024. With both branches at
        // 1000 * 1024, the sum shifts to 2000 and gives 1000, and the difference gives 0.
        low[k] = static_cast<int16_t>(sat16(((wrap_add(out2, out1) >> 10) + 1) >> 1));
        high[k] = static_cast<int16_t>(sat16(((wrap_sub(out2, out1) >> 10) + 1) >> 1));
    }
}

TEST(VadFixed, SplitMatchesItsFormulaAtTheLimits) {
    // Full-scale alternation and steps drive both outputs into saturation;
    // states near the ends of the range make the sums wrap.
    struct StartState {
        const char* what;
        int32_t state[2];
    };
    const StartState cases[] = {
        {"rest", {0, 0}},
        {"high states", {INT32_MAX - 5, INT32_MAX}},
        {"low states", {INT32_MIN, INT32_MIN + 7}},
        {"opposite states", {INT32_MAX, INT32_MIN}},
    };
    int16_t in[128];
    for (int i = 0; i < 128; ++i) {
        if (i < 32) in[i] = (i & 1) ? INT16_MIN : INT16_MAX;
        else if (i < 64) in[i] = (i & 2) ? INT16_MAX : INT16_MIN;
        else if (i < 96) in[i] = INT16_MIN;
        else in[i] = static_cast<int16_t>((i * 7919) % 65536 - 32768);
    }
    // Guards the test itself: if no output reached a limit, the comparison would pass without
    // exercising the clipping.
    bool saturated = false;
    for (const StartState& c : cases) {
        int32_t got_state[2] = {c.state[0], c.state[1]}, want_state[2] = {c.state[0], c.state[1]};
        int16_t low[64], high[64], want_low[64], want_high[64];
        vad_split(in, 128, got_state, low, high);
        split_by_formula(in, 128, want_state, want_low, want_high);
        for (int k = 0; k < 64; ++k) {
            ASSERT_EQ(low[k], want_low[k]) << c.what << " " << k;
            ASSERT_EQ(high[k], want_high[k]) << c.what << " " << k;
            saturated |= low[k] == INT16_MAX || low[k] == INT16_MIN || high[k] == INT16_MAX || high[k] == INT16_MIN;
        }
        EXPECT_EQ(got_state[0], want_state[0]) << c.what;
        EXPECT_EQ(got_state[1], want_state[1]) << c.what;
    }
    EXPECT_TRUE(saturated) << "the inputs no longer reach the 16-bit limits";
}

TEST(VadFixed, SplitOfASteadyValueSettlesIntoTheLowBand) {
    // A constant input passes the sum (low) branch and cancels in the
    // difference (high) branch once the allpass states have settled.
    int16_t in[128];
    std::fill(in, in + 128, int16_t{1000});
    int16_t low[64], high[64];
    int32_t state[2] = {0, 0};
    // The state carries over between rounds while the outputs are overwritten, so the last samples
    // are checked after 512 inputs.
    for (int round = 0; round < 4; ++round) vad_split(in, 128, state, low, high);
    EXPECT_EQ(low[63], 1000);
    EXPECT_EQ(high[63], 0);
}

}  // namespace
}  // namespace ovu
