// Sizing, initialisation, reset and release of a handle.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/bf_fixture.h"
#include "support/lcg.h"

namespace {

using ovu_test::BfBuffer;
using ovu_test::BfRunner;
using ovu_test::lcg_step;
using ovu_test::capture_stdout;
using ovu_test::init_param;
using ovu_test::kBufferBytes;

// The output is compared byte for byte, line endings included: this line ends in \r\n, the size
// line in a tab and \n.
const std::string kVersionLine = "[ALGO_MSG_MSG] [BF] ver.2021.0730.0000\r\n";
const std::string kSizeLine = "[ALGO_MSG_MSG] [BF] Working buffer size = 962304 bytes\t\n";
const std::string kVadLines = "[VAD] Delay frame: 100\n[VAD] Sensitivity: Low\n";

TEST(BfLifecycle, BufferSizeIsReportedOnEveryCall) {
    for (int call = 0; call < 2; ++call) {
        uint32_t size = 0;
        EXPECT_EQ(capture_stdout([&] { size = OvuBf_GetBufferSize(); }), kSizeLine);
        EXPECT_EQ(size, kBufferBytes);
    }
    // Checked at compile time: the state must stay at least 11404 bytes below the reported 962304,
    // so a field added to it can break the build here.
    static_assert(sizeof(ovu::BfState) <= 950900);
}

TEST(BfLifecycle, InitSetsTheDefaultsAndStartValues) {
    BfBuffer b;
    // The handle is the caller's buffer itself, so a successful init returns the same address.
    ASSERT_EQ(b.init(init_param(16000, 5)), b.data());
    EXPECT_EQ(b.init_output, kVersionLine + kSizeLine + kVadLines);
    const ovu::BfState& s = b.state();
    EXPECT_EQ(s.magic, 0x30513057u);
    // On a little-endian machine 0x30513057 is stored as the bytes 57 30 51 30, which read as
    // "W0Q0".
    EXPECT_EQ(std::memcmp(&s.magic, "W0Q0", 4), 0);
    EXPECT_EQ(s.init_state, 1);
    EXPECT_EQ(s.config_state, 2);
    EXPECT_EQ(s.run_state, 2);
    EXPECT_EQ(s.point_number, 128u);
    EXPECT_EQ(s.sample_rate, 16000u);
    EXPECT_EQ(s.mic_number, 4u);
    // The distance parameter 5 is stored as a hundredth of its value, 0.05.
    EXPECT_EQ(s.mic_distance, 0.05f);
    EXPECT_EQ(s.noise_gate_dbfs, -80);
    EXPECT_EQ(s.noise_gate_level, 1);
    EXPECT_EQ(s.output_gain, 0.7f);
    EXPECT_EQ(s.noise_estimation, 1u);
    EXPECT_EQ(s.vad_enable, 0u);
    EXPECT_EQ(s.temperature, 0u);
    EXPECT_EQ(s.sound_speed, 0.0f);
    EXPECT_EQ(s.ns.noise_scale, 8.0f);
    EXPECT_FLOAT_EQ(s.ns.window_norm, 14.250537f);
    // In each bin the noise covariance starts as the identity matrix: ones on the diagonal, zeros
    // elsewhere and no imaginary part.
    for (int k = 0; k < ovu::kBins; ++k) {
        for (int i = 0; i < 4; ++i) {
            for (int j = 0; j < 4; ++j) {
                ASSERT_EQ(ovu::bf_noise_cov_entry(s.cov, k, i, j).re, i == j ? 1.0f : 0.0f);
                ASSERT_EQ(ovu::bf_noise_cov_entry(s.cov, k, i, j).im, 0.0f);
            }
        }
        ASSERT_EQ(s.ns.prio_memory[k], 1.0f);
        ASSERT_EQ(s.beam.weights[k][0].re, 0.0f);
    }
    // The built-in detector: 100-frame window, Low sensitivity, mono.
    EXPECT_EQ(s.vad.window_length, 100u);
    EXPECT_EQ(s.vad.threshold, 5);
    EXPECT_EQ(s.vad.channel_number, 1u);
    EXPECT_EQ(s.vad.point_number, 128u);
    EXPECT_EQ(s.vad.sample_rate, 16000u);

    BfConfigParam c{};
    // The defaults can be read back straight after init, before any call to OvuBf_Config.
    ASSERT_EQ(OvuBf_Get_Config(b.data(), &c), BF_OK);
    ovu_test::expect_config(c, BfConfigParam{0, -80, 80, 1, 0.7f, 0});
}

struct BandCase {
    uint32_t rate;
    float frame_lo, frame_hi, speech_lo, speech_hi;
};

TEST(BfLifecycle, BandEdgeBinsForEachRate) {
    // Less one, the speech edges halve as the rate doubles (32, 16, 8 and 224, 112, 56), so the
    // band keeps the same frequencies. At 48000 the exact 5.33 and 37.33 become 5 and 37, stored
    // as 6 and 38. The upper frame edge is 257 at both lower rates.
    const BandCase cases[] = {
        {8000, 4, 257, 33, 225},
        {16000, 3, 257, 17, 113},
        {32000, 2, 161, 9, 57},
        {48000, 2, 108, 6, 38},
    };
    for (const BandCase& c : cases) {
        BfBuffer b;
        ASSERT_NE(b.init(init_param(c.rate)), nullptr);
        const auto& ns = b.state().ns;
        EXPECT_EQ(ns.frame_band_lo, c.frame_lo) << c.rate;
        EXPECT_EQ(ns.frame_band_hi, c.frame_hi) << c.rate;
        EXPECT_EQ(ns.speech_band_lo, c.speech_lo) << c.rate;
        EXPECT_EQ(ns.speech_band_hi, c.speech_hi) << c.rate;
    }
}

TEST(BfLifecycle, InitRefusesOtherFrameLengthsAndMicCountsLeavingZeros) {
    struct Case {
        BfInitParam param;
        std::string line;
    };
    // Each case has a single wrong parameter, so the printed line shows which check refused it.
    const Case cases[] = {
        {{256, 16000, 5, 4}, "[ALGO_MSG_ERR] [BF] This library only support 128 point number!!\r\n"},
        {{128, 16000, 5, 2}, "[ALGO_MSG_ERR] [BF] This library only support 4 Microphones!!\r\n"},
    };
    for (const Case& c : cases) {
        BfBuffer b;
        // The fill makes the zero check below meaningful: the buffer can only read as zeros if the
        // refused init cleared it.
        std::memset(b.data(), 0x5A, kBufferBytes);
        EXPECT_EQ(b.init(c.param), nullptr);
        // The version and size lines are printed before the parameters are refused; the detector
        // lines are not.
        EXPECT_EQ(b.init_output, kVersionLine + kSizeLine + c.line);
        for (uint32_t i = 0; i < kBufferBytes; ++i) ASSERT_EQ(b.bytes()[i], 0) << "byte " << i;
    }
}

TEST(BfLifecycle, ResetReturnsTheHandleToItsInitialState) {
    BfBuffer b;
    ASSERT_NE(b.init(init_param(16000, 5)), nullptr);
    // Taken before any configuration, this is the state that the reset has to reproduce.
    const auto fresh = b.snapshot();
    ASSERT_EQ(b.config(), BF_OK);
    // These writes dirty the geometry, the sample history, the covariance and the detector, so a
    // reset that restored only the configuration would fail the comparison.
    b.state().mic_position[2] = {0.1f, 0.2f};
    b.state().stft.mic_history[1][17] = 5.0f;
    b.state().cov.noise_cov[9].e[3].re = 4.0f;
    b.state().vad.ring[3] = 1;

    const BfInitParam p = init_param(16000, 5);
    void* h = nullptr;
    // Unlike init, a reset prints neither the version nor the size line.
    EXPECT_EQ(capture_stdout([&] { h = OvuBf_Reset(b.data(), &p); }), kVadLines);
    EXPECT_EQ(h, b.data());
    EXPECT_TRUE(b.snapshot() == fresh);

    // New parameters take effect.
    const BfInitParam other = init_param(48000, 8);
    capture_stdout([&] { h = OvuBf_Reset(b.data(), &other); });
    EXPECT_EQ(b.state().sample_rate, 48000u);
    EXPECT_EQ(b.state().mic_distance, 0.08f);
    // The same upper speech edge as a fresh init gives at 48000 in the band table above.
    EXPECT_EQ(b.state().ns.speech_band_hi, 38.0f);
}

// A refused reset must not cost the caller a working handle: the buffer
// stays as it was, byte for byte, and the frames that follow come out as
// from a handle that never saw the call.
TEST(BfLifecycle, RefusedResetLeavesTheHandleAsItWas) {
    struct Case {
        const char* name;
        BfInitParam param;
        std::string line;
    };
    const Case cases[] = {
        {"point number 256", {256, 16000, 5, 4},
         "[ALGO_MSG_ERR] [BF] This library only support 128 point number!!\r\n"},
        {"two microphones", {128, 16000, 5, 2},
         "[ALGO_MSG_ERR] [BF] This library only support 4 Microphones!!\r\n"},
        {"both wrong, at another rate", {64, 48000, 8, 8},
         "[ALGO_MSG_ERR] [BF] This library only support 128 point number!!\r\n"},
    };
    uint32_t seed = 7;
    std::vector<int16_t> scene(512 * 80);
    // The upper 16 bits less 32768 span the 16-bit range; dividing by 8 leaves -4096 to 4095.
    for (int16_t& v : scene) v = static_cast<int16_t>((static_cast<int32_t>(lcg_step(seed) >> 16) - 32768) / 8);
    auto frame = [&](int f) { return &scene[static_cast<size_t>(f % 80) * 512]; };

    for (const Case& c : cases) {
        // Two handles get identical frames, and only one sees the refused reset, so any difference
        // in output comes from that call.
        BfRunner refused, untouched;
        for (int f = 0; f < 40; ++f) {
            refused.run(frame(f));
            untouched.run(frame(f));
        }
        // Taken after 40 frames, when the handle holds signal history that a partial reset would
        // disturb.
        const auto before = refused.snapshot();
        // Starts non-null, so the null check below proves that the call returned null.
        void* h = &refused;
        EXPECT_EQ(capture_stdout([&] { h = OvuBf_Reset(refused.data(), &c.param); }), c.line) << c.name;
        EXPECT_EQ(h, nullptr) << c.name;
        EXPECT_TRUE(refused.snapshot() == before) << c.name;
        for (int f = 40; f < 60; ++f) {
            ASSERT_EQ(refused.run(frame(f)), BF_OK) << c.name;
            untouched.run(frame(f));
            ASSERT_EQ(refused.output, untouched.output) << c.name << ", frame " << f;
        }
        // A valid reset afterwards works as on any handle.
        const BfInitParam p = init_param();
        capture_stdout([&] { h = OvuBf_Reset(refused.data(), &p); });
        EXPECT_EQ(h, refused.data()) << c.name;
    }
}

// The state holds 8-byte fields: a buffer off that boundary is refused
// before anything is printed or written, and every other call refuses such
// a handle before reading it.
TEST(BfLifecycle, BuffersOffTheEightByteBoundaryAreRefused) {
    const std::string line = "[ALGO_MSG_ERR] [BF] The working buffer is not aligned to 8 bytes!!\r\n";
    const BfInitParam p = init_param();
    const int16_t input[512] = {};
    int16_t output[128] = {};
    const int32_t values[3] = {-32768, -32768, -32768};
    // The 64-bit elements put base on an 8-byte boundary. The two extra words add 16 bytes, so a
    // full buffer still fits at the largest offset, 15.
    std::vector<uint64_t> storage(kBufferBytes / 8 + 2);
    auto* base = reinterpret_cast<uint8_t*>(storage.data());
    for (uint32_t offset = 1; offset < 16; ++offset) {
        void* buffer = base + offset;
        // Only offset 8 gets here. It is the counter-case: 8-byte alignment is enough, and 16 is
        // not required.
        if (offset % 8 == 0) {
            void* h = nullptr;
            capture_stdout([&] { h = OvuBf_Init(buffer, &p); });
            EXPECT_EQ(h, buffer) << "offset " << offset;
            continue;
        }
        // Refilled for each refused offset, because the accepted init at offset 8 writes into the
        // same storage.
        std::memset(base, 0x5A, storage.size() * 8);
        void* h = buffer;
        EXPECT_EQ(capture_stdout([&] { h = OvuBf_Init(buffer, &p); }), line) << "offset " << offset;
        EXPECT_EQ(h, nullptr);
        EXPECT_EQ(capture_stdout([&] { h = OvuBf_Reset(buffer, &p); }), line) << "offset " << offset;
        EXPECT_EQ(h, nullptr);
        BfConfigParam c = ovu_test::default_config();
        // The buffer holds only the 0x5A fill and was never initialised, so BF_ERR_MISALIGNED
        // shows that alignment is tested ahead of the handle's contents.
        const std::pair<const char*, std::function<uint32_t()>> calls[] = {
            {"config", [&] { return OvuBf_Config(buffer, &c); }},
            {"get config", [&] { return OvuBf_Get_Config(buffer, &c); }},
            {"setshape", [&] { return OvuBf_Setshape(buffer, BF_GEOMETRY_LINEAR); }},
            {"run", [&] { return OvuBf_Run(buffer, input, output, values); }},
            {"free", [&] { return OvuBf_Free(buffer); }},
        };
        for (const auto& entry : calls) {
            uint32_t status = 0;
            EXPECT_EQ(capture_stdout([&] { status = entry.second(); }), line) << entry.first << ", offset " << offset;
            EXPECT_EQ(status, BF_ERR_MISALIGNED) << entry.first << ", offset " << offset;
        }
        // Covers the whole storage, including the bytes before and after the offered buffer.
        for (size_t i = 0; i < storage.size() * 8; ++i) ASSERT_EQ(base[i], 0x5A) << "offset " << offset;
    }
}

TEST(BfLifecycle, FreeReleasesTheTransformOnlyAndMayBeRepeated) {
    BfBuffer b;
    ASSERT_NE(b.init(), nullptr);
    ASSERT_EQ(b.config(), BF_OK);
    auto before = b.snapshot();
    for (int call = 0; call < 2; ++call) {
        EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(OvuBf_Free(b.data()), BF_OK); }), "");
    }
    EXPECT_EQ(b.state().fft.initialised, 0);
    // Setting the flag back by hand makes the snapshots comparable: if they match, the two calls
    // changed nothing else in the buffer.
    b.state().fft.initialised = 1;
    EXPECT_TRUE(b.snapshot() == before);
}

}  // namespace
