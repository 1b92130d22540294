// The echo canceller's calls take no memory from the heap: its block is
// the caller's, sized by OvuBf_GetEchoBufferSize.
#include <gtest/gtest.h>

#include <vector>

#include "ovu.h"
#include "support/alloc_counter.h"
#include "support/bf_fixture.h"
#include "support/lcg.h"

namespace {

using ovu_test::allocation_count;
using ovu_test::reset_allocation_count;

// Two seconds at each rate of a playback whose echo reaches the
// microphones 30 ms later: the delay is found, the filters adapt, the
// leakage learns and the filter's start is checked, all in the frames
// counted.
TEST(EchoHeap, PlaybackFramesAndTheEchoCallsAllocateNothing) {
    for (uint32_t rate : {8000u, 16000u, 32000u, 48000u}) {
        std::vector<float> buffer(OvuBf_GetBufferSize() / sizeof(float));
        std::vector<double> echo(OvuBf_GetEchoBufferSize(rate) / sizeof(double) + 1);
        const BfInitParam init = ovu_test::init_param(rate);
        BfConfigParam config = ovu_test::default_config();
        void* h = OvuBf_Init(buffer.data(), &init);
        ASSERT_EQ(OvuBf_Config(h, &config), BF_OK);
        const int delay = static_cast<int>(rate * 3 / 100);
        std::vector<int16_t> played(2 * rate + 128), frame(512), output(128);
        uint32_t seed = 7;
        for (auto& s : played) {
            ovu_test::lcg_step(seed);
            s = static_cast<int16_t>(static_cast<int32_t>(seed >> 19) - 4096);
        }
        const int32_t values[3] = {-32768, -32768, -32768};
        int32_t found = 0;
        reset_allocation_count();
        const uint32_t bytes = OvuBf_GetEchoBufferSize(rate);
        ASSERT_EQ(OvuBf_SetEchoBuffer(h, echo.data(), bytes), BF_OK);
        for (size_t f = 0; f + 1 < played.size() / 128; ++f) {
            for (int t = 0; t < 128; ++t) {
                const long i = static_cast<long>(f * 128) + t - delay;
                const int16_t e = i >= 0 ? static_cast<int16_t>(played[static_cast<size_t>(i)] / 2) : 0;
                for (int m = 0; m < 4; ++m) frame[static_cast<size_t>(4 * t + m)] = e;
            }
            ASSERT_EQ(OvuBf_Run_Playback(h, frame.data(), &played[f * 128], output.data(), values), BF_OK);
        }
        EXPECT_EQ(OvuBf_Get_EchoDelay(h, &found), BF_OK);
        EXPECT_EQ(OvuBf_SetEchoBuffer(h, nullptr, 0), BF_OK);
        EXPECT_EQ(allocation_count(), 0u) << rate;
        EXPECT_EQ(OvuBf_Free(h), BF_OK);
    }
}

}  // namespace
