// The handle functions and the detector take no memory from the heap.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ovu.h"
#include "support/alloc_counter.h"
#include "support/bf_fixture.h"
#include "support/lcg.h"

namespace {

using ovu_test::allocation_count;
using ovu_test::reset_allocation_count;

// Control for the tests below: it shows that the counter registers a vector's allocation. With a
// counter stuck at zero, their zero checks would pass without proving anything.
TEST(Heap, CounterSeesAllocations) {
    reset_allocation_count();
    std::vector<int> v(100);
    EXPECT_GE(allocation_count(), 1u);
}

TEST(Heap, HandleLifecycleAndConfigurationAllocateNothing) {
    // The vector itself lives on the heap, so it has to exist before the counter is reset. 962304
    // / 4 gives 240576 floats, the full working buffer.
    std::vector<float> buffer(962304 / sizeof(float));
    const BfInitParam init = ovu_test::init_param();
    BfConfigParam config = ovu_test::default_config();
    BfConfigParam back{};
    // Printing can make stdio set up its buffer once; do that first.
    OvuBf_GetBufferSize();
    reset_allocation_count();
    void* h = OvuBf_Init(buffer.data(), &init);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(OvuBf_Config(h, &config), BF_OK);
    EXPECT_EQ(OvuBf_Get_Config(h, &back), BF_OK);
    // Reset runs here on a handle that is already configured, and on success it returns that same
    // handle.
    EXPECT_EQ(OvuBf_Reset(h, &init), h);
    EXPECT_EQ(OvuBf_Free(h), BF_OK);
    EXPECT_EQ(allocation_count(), 0u);
}

TEST(Heap, FramesAllocateNothing) {
    std::vector<float> buffer(962304 / sizeof(float));
    const BfInitParam init = ovu_test::init_param();
    BfConfigParam config = ovu_test::default_config();
    void* h = OvuBf_Init(buffer.data(), &init);
    ASSERT_EQ(OvuBf_Config(h, &config), BF_OK);
    ASSERT_EQ(OvuBf_Setshape(h, BF_GEOMETRY_HALF_CIRCLE), BF_OK);
    // A frame holds 128 samples for each of 4 interleaved microphones, so 512 values go in and 128
    // come out. Both vectors are allocated before counting starts.
    std::vector<int16_t> frame(512), output(128);
    const int32_t values[3] = {-32768, -32768, -32768};
    uint32_t seed = 3;
    reset_allocation_count();
    for (int f = 0; f < 200; ++f) {
        for (auto& s : frame) {
            ovu_test::lcg_step(seed);
            // The shift keeps the top 14 bits, 0 to 16383; subtracting 8192 centres them, giving
            // samples from -8192 to 8191.
            s = static_cast<int16_t>(static_cast<int32_t>(seed >> 18) - 8192);
        }
        ASSERT_EQ(OvuBf_Run(h, frame.data(), output.data(), values), BF_OK);
    }
    EXPECT_EQ(allocation_count(), 0u);
}

TEST(Heap, LookAndGeometryChangesAllocateNothing) {
    std::vector<float> buffer(962304 / sizeof(float));
    const BfInitParam init = ovu_test::init_param();
    BfConfigParam config = ovu_test::default_config();
    void* h = OvuBf_Init(buffer.data(), &init);
    ASSERT_EQ(OvuBf_Config(h, &config), BF_OK);
    const float square[8] = {0.0f, 0.0f, 0.046f, 0.0f, 0.046f, 0.046f, 0.0f, 0.046f};
    // The first two x, y pairs are both (0, 0), which is what the geometry check must refuse.
    const float coincident[8] = {0.0f, 0.0f, 0.0f, 0.0f, 0.046f, 0.046f, 0.0f, 0.046f};
    std::vector<int16_t> frame(512), output(128);
    const int32_t values[3] = {-32768, -32768, -32768};
    uint32_t seed = 5;
    reset_allocation_count();
    for (int f = 0; f < 60; ++f) {
        // A new look every frame, so that each solve first recomputes the
        // steering vectors; the positions change, and are refused, too.
        ASSERT_EQ(OvuBf_Setlook(h, static_cast<float>(f * 7)), BF_OK);
        // True at frames 0, 20 and 40. The refusals follow an accepted geometry, and the Run below
        // must still succeed, so the error paths are counted and must leave the handle usable.
        if (f % 20 == 0) {
            ASSERT_EQ(OvuBf_Setgeometry(h, square), BF_OK);
            ASSERT_EQ(OvuBf_Setgeometry(h, coincident), BF_ERR_COINCIDENT_MICS);
            ASSERT_EQ(OvuBf_Setlook(h, std::nanf("")), BF_ERR_LOOK);
        }
        for (auto& s : frame) {
            ovu_test::lcg_step(seed);
            s = static_cast<int16_t>(static_cast<int32_t>(seed >> 18) - 8192);
        }
        ASSERT_EQ(OvuBf_Run(h, frame.data(), output.data(), values), BF_OK);
    }
    EXPECT_EQ(allocation_count(), 0u);
}

TEST(Heap, DirectionAndFollowAllocateNothing) {
    std::vector<float> buffer(962304 / sizeof(float));
    const BfInitParam init = ovu_test::init_param();
    BfConfigParam config = ovu_test::default_config();
    void* h = OvuBf_Init(buffer.data(), &init);
    ASSERT_EQ(OvuBf_Config(h, &config), BF_OK);
    ASSERT_EQ(OvuBf_Setshape(h, BF_GEOMETRY_LINEAR), BF_OK);
    ASSERT_EQ(OvuBf_Setlook(h, 20.0f), BF_OK);
    std::vector<int16_t> frame(512), output(128);
    const int32_t values[3] = {-32768, -32768, -32768};
    uint32_t seed = 9;
    float azimuth = 0.0f, confidence = 0.0f;
    reset_allocation_count();
    ASSERT_EQ(OvuBf_Setfollow(h, 1), BF_OK);
    // The refused 2 must not undo the 1 set above, or the look would stay at 20 and fail the last
    // check.
    ASSERT_EQ(OvuBf_Setfollow(h, 2), BF_ERR_FOLLOW);
    ASSERT_EQ(OvuBf_Get_Direction(h, &azimuth, nullptr), BF_ERR_NULL_DIRECTION);
    for (int f = 0; f < 400; ++f) {
        // The same noise at every microphone, loud after frame 100: a
        // talker at broadside, which the look follows from 20 to 90.
        const int shift = f < 100 ? 24 : 18;
        for (int t = 0; t < 128; ++t) {
            ovu_test::lcg_step(seed);
            // The offset is half the range left by the shift: 24 gives 0 to 255 minus 128, so -128
            // to 127, and 18 gives -8192 to 8191.
            const auto s = static_cast<int16_t>(static_cast<int32_t>(seed >> shift) - (1 << (31 - shift)));
            for (int m = 0; m < 4; ++m) frame[4 * t + m] = s;
        }
        ASSERT_EQ(OvuBf_Run(h, frame.data(), output.data(), values), BF_OK);
        const uint32_t status = OvuBf_Get_Direction(h, &azimuth, &confidence);
        // Either answer will do for a single frame; the direction itself is checked after the
        // loop.
        ASSERT_TRUE(status == BF_OK || status == BF_NO_DIRECTION);
    }
    EXPECT_EQ(allocation_count(), 0u);
    EXPECT_NEAR(azimuth, 90.0f, 5.0f);
    EXPECT_NEAR(static_cast<ovu::BfState*>(h)->beam.look_degrees, 90.0f, 5.0f) << "the look did not follow";
}

TEST(Heap, DetectorFramesAllocateNothing) {
    std::vector<uint8_t> memory(OvuVad_GetBufferSize());
    const VadInitParam init{128, 1, 16000};
    const VadConfigParam config{100, VAD_SENSITIVITY_HIGH};
    void* vad = OvuVad_Init(memory.data(), &init);
    ASSERT_EQ(OvuVad_Config(vad, &config), 0);
    std::vector<int16_t> frame(128);
    reset_allocation_count();
    for (int f = 0; f < 200; ++f) {
        // The sum is never negative, so the remainder is 0 to 19999 and the samples stay within
        // -10000 to 9999.
        for (int i = 0; i < 128; ++i) frame[i] = static_cast<int16_t>((f * 131 + i * 977) % 20000 - 10000);
        OvuVad_Run(vad, frame.data());
    }
    EXPECT_EQ(allocation_count(), 0u);
}

}  // namespace
