// The caller's floating-point state: what a frame leaves behind for the
// calling program. Frames run with subnormals flushed; the mode the caller
// had must be back on return, and no unit the library does not own may be
// left in another state (GCC may vectorise with x86's MMX registers, which
// share the x87 unit's and leave it unusable until an EMMS).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "common/denormals.h"
#include "support/bf_fixture.h"
#include "support/lcg.h"

namespace {

// Every rate and both averaging modes, so that every stage's code runs.
void run_frames_everywhere() {
    for (const uint32_t rate : {8000u, 16000u, 32000u, 48000u}) {
        for (const uint32_t averaging : {0u, 1u}) {
            BfConfigParam c = ovu_test::default_config();
            c.noise_estimation = averaging;
            ovu_test::BfRunner runner(c, ovu_test::init_param(rate));
            std::vector<int16_t> frame(512);
            uint32_t seed = rate + averaging;
            for (int f = 0; f < 40; ++f) {
                for (auto& s : frame) {
                    ovu_test::lcg_step(seed);
                    s = static_cast<int16_t>(static_cast<int32_t>(seed >> 16) - 32768);
                }
                ASSERT_EQ(runner.run(frame.data()), BF_OK);
            }
        }
    }
}

// A subnormal product, computed where the compiler cannot fold it.
float subnormal_product() {
    volatile float tiny = 1e-30f;
    volatile float scale = 1e-9f;
    return tiny * scale;
}

#if defined(__x86_64__) || defined(__i386__)
// The x87 tag word: 0xFFFF when every register is empty, as the ABI
// requires between calls.
uint16_t x87_tag_word() {
    unsigned char env[28];
    __asm__ volatile("fnstenv %0" : "=m"(env));
    __asm__ volatile("fldenv %0" : : "m"(env));
    return static_cast<uint16_t>(env[8] | (env[9] << 8));
}
#endif

TEST(FpState, FramesLeaveTheCallersFloatingPointUnitsUsable) {
    run_frames_everywhere();
#if defined(__x86_64__) || defined(__i386__)
    EXPECT_EQ(x87_tag_word(), 0xFFFF) << "an x87 register is left in use (MMX without EMMS)";
#endif
    volatile long double one = 1.0L;
    const long double third = one / 3.0L;
    const long double back = third * 3.0L;
    EXPECT_FALSE(std::isnan(back));
    EXPECT_NEAR(static_cast<double>(back), 1.0, 1e-15);
    // The caller's mode is back: subnormals are kept outside frames.
    EXPECT_GT(subnormal_product(), 0.0f);
}

TEST(FpState, TheGuardFlushesSubnormalsAndRestoresTheMode) {
    EXPECT_GT(subnormal_product(), 0.0f) << "the test process starts with subnormals kept";
    {
        const ovu::FlushDenormals flush;
        EXPECT_EQ(subnormal_product(), 0.0f);
    }
    EXPECT_GT(subnormal_product(), 0.0f);
}

}  // namespace
