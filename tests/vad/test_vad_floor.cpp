// The detector's level-relative floor (OvuVad_Setfloor): off it is the
// specified detector to the bit; on, speech that stands over its
// background is found at any level.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ovu.h"
#include "support/capture_stdout.h"
#include "support/lcg.h"
#include "vad/vad_signals.h"

namespace {

using ovu_test::capture_stdout;
using ovu_test::kFrame;

// Bursts of 1 s of the harmonic tone peaking at `peak` (swelling like
// syllables of 0.2 s) every 2 s, over white noise of `noise` peak
// amplitude; integers only, so that every target sees the same samples.
struct Scene {
    std::vector<int16_t> samples;
    std::vector<bool> burst;  // per frame
};

Scene scene(int32_t peak, int32_t noise, int frames = 1500) {
    Scene s;
    s.samples.resize(static_cast<size_t>(frames) * kFrame);
    uint32_t seed = 5;
    for (int f = 0; f < frames; ++f) {
        const bool on = (f * kFrame) % 32000 >= 16000;
        s.burst.push_back(on);
        for (int i = 0; i < kFrame; ++i) {
            const int64_t t = static_cast<int64_t>(f) * kFrame + i;
            ovu_test::lcg_step(seed);
            int32_t v = static_cast<int32_t>((static_cast<int64_t>(seed >> 16) - 32768) * noise / 32768);
            if (on) v += ovu_test::harmonic_sample(t, ovu_test::int_sine(t % 3200, 6400, peak));
            s.samples[static_cast<size_t>(t)] = static_cast<int16_t>(v);
        }
    }
    return s;
}

struct Detector {
    std::vector<uint32_t> memory = std::vector<uint32_t>(OvuVad_GetBufferSize() / 4 + 1);
    void* handle = nullptr;
    explicit Detector(int32_t floor_db) {
        const VadInitParam init{128, 1, 16000};
        const VadConfigParam config{10, VAD_SENSITIVITY_MIDDLE};
        capture_stdout([&] {
            handle = OvuVad_Init(memory.data(), &init);
            OvuVad_Config(handle, &config);
        });
        EXPECT_EQ(OvuVad_Setfloor(handle, floor_db), 0);
    }
    std::vector<int32_t> run(const Scene& s) {
        std::vector<int32_t> d;
        for (size_t f = 0; f < s.burst.size(); ++f) d.push_back(OvuVad_Run(handle, s.samples.data() + f * kFrame));
        return d;
    }
};

// Shares of the bursts' frames and of the other frames (after the warm-up
// and the first second) that were found to be speech.
void shares(const Scene& s, const std::vector<int32_t>& d, double& hits, double& false_alarms) {
    int h = 0, on = 0, fa = 0, off = 0;
    for (size_t f = 125; f < d.size(); ++f) {
        if (s.burst[f]) {
            h += d[f];
            ++on;
        } else {
            fa += d[f];
            ++off;
        }
    }
    hits = static_cast<double>(h) / on;
    false_alarms = static_cast<double>(fa) / off;
}

TEST(VadFloor, FindsSpeechAtAnyLevel) {
    // Peaks from -20 to -46 dBFS, the noise 30 dB under them: the specified
    // detector hears only the loudest; with a floor of 15 dB every level
    // is found alike, and the pauses stay quiet.
    struct Case {
        int32_t peak, noise;
    };
    for (const Case c : {Case{3277, 104}, Case{1036, 33}, Case{164, 5}}) {
        SCOPED_TRACE(c.peak);
        const Scene s = scene(c.peak, c.noise);
        double hits = 0, fa = 0;
        shares(s, Detector(15).run(s), hits, fa);
        std::printf("peak %d: floor 15 dB finds %.2f of the bursts, %.2f of the pauses\n", c.peak, hits, fa);
        EXPECT_GT(hits, 0.4);
        EXPECT_LT(fa, 0.05);
        if (c.peak < 1000) {
            shares(s, Detector(0).run(s), hits, fa);
            EXPECT_EQ(hits, 0.0);
        }
    }
}

TEST(VadFloor, OffIsTheSpecifiedDetector) {
    // Turned on and off again before the first frame, and never set: the
    // same decisions and the same state, byte for byte.
    const Scene s = scene(8231, 52);
    Detector plain(0), cleared(15);
    ASSERT_EQ(OvuVad_Setfloor(cleared.handle, 0), 0);
    EXPECT_EQ(plain.run(s), cleared.run(s));
    EXPECT_EQ(std::memcmp(plain.memory.data(), cleared.memory.data(), OvuVad_GetBufferSize()), 0);
}

TEST(VadFloor, RefusalsPrintOneLineAndChangeNothing) {
    Detector d(15);
    const std::vector<uint32_t> before = d.memory;
    for (const int32_t bad : {-1, 1, 2, 31, 1000}) {
        int32_t result = 0;
        const std::string out = capture_stdout([&] { result = OvuVad_Setfloor(d.handle, bad); });
        EXPECT_EQ(result, -1);
        EXPECT_EQ(out, "[ALGO_MSG_MSG] [OvuVad_Setfloor]The floor setting should be 0 (off) or between 3 and 30 dB\t\n");
        EXPECT_EQ(d.memory, before);
    }
    int32_t result = 0;
    EXPECT_EQ(capture_stdout([&] { result = OvuVad_Setfloor(nullptr, 15); }),
              "[ALGO_MSG_MSG] [OvuVad_Setfloor]The VadHandle is NULL\t\n");
    EXPECT_EQ(result, -1);
    auto* odd = reinterpret_cast<char*>(d.memory.data()) + 2;
    EXPECT_NE(capture_stdout([&] { result = OvuVad_Setfloor(odd, 15); }).find("not aligned"), std::string::npos);
    EXPECT_EQ(result, -1);
}

}  // namespace
