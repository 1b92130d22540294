// Configuration: limiting and write-back, derived values, the noise-gate
// table and the read-back.
#include <gtest/gtest.h>

#include <cmath>

#include "bf/bf_config.h"
#include "support/bf_fixture.h"

namespace {

using ovu_test::BfBuffer;
using ovu_test::capture_stdout;
using ovu_test::default_config;

// A noise gate as given, as stored after limiting to -80..0, and the amplitude looked up for it.
struct GateCase {
    int32_t given;
    int32_t stored;
    int32_t level;
};

TEST(BfConfig, NoiseGateIsLimitedWrittenBackAndLookedUp) {
    const GateCase cases[] = {
        {-100, -80, 1}, {12, 0, 32767}, {-37, -37, 462}, {0, 0, 32767}, {-80, -80, 1}, {-6, -6, 16422},
    };
    // OvuBf_Config is called directly on a local record, so the limited value can be read back
    // from it: -100 comes back as -80, and the state holds the same.
    for (const GateCase& c : cases) {
        BfBuffer b;
        ASSERT_NE(b.init(), nullptr);
        BfConfigParam config = default_config();
        config.noise_gate_dbfs = c.given;
        ASSERT_EQ(OvuBf_Config(b.data(), &config), BF_OK);
        EXPECT_EQ(config.noise_gate_dbfs, c.stored) << c.given;
        EXPECT_EQ(b.state().noise_gate_dbfs, c.stored) << c.given;
        EXPECT_EQ(b.state().noise_gate_level, c.level) << c.given;
    }
}

// Limiting comes before the handle check, so the caller's record changes even though the call
// fails.
TEST(BfConfig, LimitingHappensEvenWhenTheHandleIsRefused) {
    BfBuffer never_initialised;
    BfConfigParam config = default_config();
    config.noise_gate_dbfs = -100;
    capture_stdout([&] { EXPECT_EQ(OvuBf_Config(never_initialised.data(), &config), BF_ERR_INVALID_HANDLE); });
    EXPECT_EQ(config.noise_gate_dbfs, -80);
}

// Row d of the table belongs to -d dB, which is why the index is the negated level.
TEST(BfConfig, NoiseGateTableRows) {
    using ovu::kNoiseGateTable;
    const GateCase rows[] = {{0, 0, 32767}, {-1, -1, 29203}, {-6, -6, 16422}, {-20, -20, 3276},
                             {-40, -40, 327}, {-60, -60, 32}, {-75, -75, 5}, {-76, -76, 4},
                             {-77, -77, 3}, {-78, -78, 2}, {-79, -79, 1}, {-80, -80, 1}};
    for (const GateCase& r : rows) {
        EXPECT_EQ(kNoiseGateTable[-r.given].dbfs, r.given);
        EXPECT_EQ(kNoiseGateTable[-r.given].amplitude, r.level) << r.given;
    }
    // Down to -75 dB the amplitude is 32767 * 10^(-d/20) cut to an integer: d = 6 gives 16422.4,
    // stored as 16422. The loop stops there because the last rows are lower than the formula: at
    // -76 it gives 5, the table holds 4.
    for (int d = 0; d <= 75; ++d) {
        ASSERT_EQ(kNoiseGateTable[d].amplitude, static_cast<int16_t>(32767.0 * std::pow(10.0, -d / 20.0))) << d;
    }
    // The lookup limits its argument itself, so values outside the table use its end rows.
    EXPECT_EQ(ovu::bf_noise_gate_level(5), 32767);
    EXPECT_EQ(ovu::bf_noise_gate_level(-200), 1);
}

struct SpeedCase {
    uint32_t temperature;
    float speed;
};

// The cases lie on 331 + 0.6 T: 20 degrees gives 343 and -5 gives 328.
TEST(BfConfig, SpeedOfSoundFollowsTheTemperature) {
    const SpeedCase cases[] = {
        {20, 343.0f}, {0, 331.0f}, {35, 352.0f},
        {static_cast<uint32_t>(-5), 328.0f},  // read as a signed temperature
    };
    for (const SpeedCase& c : cases) {
        BfBuffer b;
        ASSERT_NE(b.init(), nullptr);
        BfConfigParam config = default_config();
        config.temperature = c.temperature;
        ASSERT_EQ(b.config(config), BF_OK);
        EXPECT_EQ(b.state().sound_speed, c.speed) << static_cast<int32_t>(c.temperature);
        BfConfigParam back{};
        ASSERT_EQ(OvuBf_Get_Config(b.data(), &back), BF_OK);
        EXPECT_EQ(back.temperature, c.temperature);  // the bits as given
    }
}

// One handle is configured again and again, so each mode must replace the one before. Mode 30, the
// last, gives the scale 3.0.
TEST(BfConfig, EverySuppressionModeRoundTrips) {
    BfBuffer b;
    ASSERT_NE(b.init(), nullptr);
    for (uint32_t mode = 0; mode <= 30; ++mode) {
        BfConfigParam config = default_config();
        config.noise_supression_mode = mode;
        ASSERT_EQ(b.config(config), BF_OK) << mode;
        EXPECT_EQ(b.state().ns.noise_scale, static_cast<float>(mode) / 10.0f);
        BfConfigParam back{};
        ASSERT_EQ(OvuBf_Get_Config(b.data(), &back), BF_OK);
        EXPECT_EQ(back.noise_supression_mode, mode);
    }
    EXPECT_EQ(b.state().ns.noise_scale, 3.0f);
}

TEST(BfConfig, StoresTheRecordAndKeepsItThroughARefusal) {
    BfBuffer b;
    ASSERT_NE(b.init(), nullptr);
    const BfConfigParam given{25, -30, 15, 0, 0.0f, 1};
    ASSERT_EQ(b.config(given), BF_OK);
    EXPECT_EQ(b.state().config_state, 1);
    EXPECT_EQ(b.state().ns.noise_scale, 1.5f);

    // A copy with one bad field; the read-back must still show the record accepted before it.
    BfConfigParam bad = given;
    bad.vad_enable = 5;
    capture_stdout([&] { EXPECT_EQ(OvuBf_Config(b.data(), &bad), BF_ERR_VAD_ENABLE); });

    BfConfigParam back{};
    ASSERT_EQ(OvuBf_Get_Config(b.data(), &back), BF_OK);
    ovu_test::expect_config(back, BfConfigParam{25, -30, 15, 0, 0.0f, 1});
    EXPECT_EQ(b.state().config_state, 1);
}

// Initialisation accepts 44100 Hz and only the configuration refuses it, so config_state stays at
// 2.
TEST(BfConfig, AHandleAt44100HzIsNeverConfigured) {
    BfBuffer b;
    ASSERT_NE(b.init(ovu_test::init_param(44100)), nullptr);
    EXPECT_EQ(b.config(), BF_ERR_SAMPLE_RATE);
    EXPECT_EQ(b.state().config_state, 2);
}

}  // namespace
