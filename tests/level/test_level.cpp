// Gain control: the stage on synthetic frames (speech-like bursts in a
// steady noise floor at any level), and its entry point in the handle.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "level/level.h"
#include "ovu.h"
#include "reference/talker_scene.h"
#include "support/bf_fixture.h"
#include "support/capture_stdout.h"
#include "support/lcg.h"

namespace {

using ovu::kFrameSamples;
using ovu::LevelState;
using ovu_test::BfRunner;
using ovu_test::capture_stdout;

constexpr uint32_t kRate = 16000;
constexpr double kFramesPerSecond = kRate / 128.0;

double dbfs(double power) { return 10.0 * std::log10(power / (32768.0 * 32768.0)); }

// A signal in frames: a 300 Hz tone with a harmonic in bursts of 0.4 s
// every second, swelling like two syllables of 0.2 s, at speech_dbfs (RMS
// while on; 0: none) over white noise at noise_dbfs. The frames of each
// kind are marked.
struct Scene {
    std::vector<int16_t> samples;
    std::vector<bool> burst;  // per frame: inside a burst
};

Scene make_scene(double seconds, double speech_dbfs, double noise_dbfs, uint32_t seed = 7) {
    const int frames = static_cast<int>(seconds * kFramesPerSecond);
    Scene s;
    s.samples.resize(static_cast<size_t>(frames) * kFrameSamples);
    s.burst.resize(static_cast<size_t>(frames));
    const double speech = speech_dbfs < 0 ? 32768.0 * std::pow(10.0, speech_dbfs / 20.0) : 0.0;
    const double noise = 32768.0 * std::pow(10.0, noise_dbfs / 20.0) * std::sqrt(12.0);
    for (int f = 0; f < frames; ++f) {
        const double start = f / kFramesPerSecond;
        s.burst[static_cast<size_t>(f)] = speech > 0 && std::fmod(start, 1.0) >= 0.3 && std::fmod(start, 1.0) < 0.7;
        for (int i = 0; i < kFrameSamples; ++i) {
            const size_t n = static_cast<size_t>(f) * kFrameSamples + static_cast<size_t>(i);
            const double t = static_cast<double>(n) / kRate;
            ovu_test::lcg_step(seed);
            double v = noise * (static_cast<double>(seed >> 8) / 16777216.0 - 0.5);
            if (s.burst[static_cast<size_t>(f)]) {
                const double swell = 0.5 - 0.5 * std::cos(2 * M_PI * std::fmod(t, 0.2) / 0.2);
                v += speech * swell * (std::sin(2 * M_PI * 300 * t) + 0.5 * std::sin(2 * M_PI * 900 * t)) /
                     std::sqrt(0.625 * 0.375);
            }
            s.samples[n] = static_cast<int16_t>(std::clamp(std::lround(v), -32768L, 32767L));
        }
    }
    return s;
}

// The stage over a scene; returns the output and the gain per frame (dB,
// the output's power over the input's).
struct StageRun {
    std::vector<int16_t> out;
    std::vector<double> gain_db;
};

StageRun run_stage(const Scene& s, float target, float max_gain, float removal) {
    LevelState level{};
    ovu::level_configure(level, target, max_gain, kRate);
    StageRun r{s.samples, {}};
    for (size_t f = 0; f < s.burst.size(); ++f) {
        const auto frame = std::span<int16_t, kFrameSamples>(r.out.data() + f * kFrameSamples, kFrameSamples);
        double in = 0;
        for (const int16_t v : frame) in += static_cast<double>(v) * v;
        ovu::level_apply(level, frame, removal);
        double out = 0;
        for (const int16_t v : frame) out += static_cast<double>(v) * v;
        r.gain_db.push_back(10.0 * std::log10(std::max(out, 1.0) / std::max(in, 1.0)));
    }
    return r;
}

// Mean power (dBFS) of the frames of one kind from `from` seconds on.
double level_of(const StageRun& r, const Scene& s, bool bursts, double from) {
    double sum = 0;
    size_t n = 0;
    for (size_t f = static_cast<size_t>(from * kFramesPerSecond); f < s.burst.size(); ++f) {
        if (s.burst[f] != bursts) continue;
        for (int i = 0; i < kFrameSamples; ++i) {
            const double v = r.out[f * kFrameSamples + static_cast<size_t>(i)];
            sum += v * v;
        }
        n += kFrameSamples;
    }
    return dbfs(sum / static_cast<double>(n));
}

TEST(Level, BringsQuietAndLoudTalkersToTheTargetAndLeavesThePauses) {
    // Talkers from -50 to -12 dBFS, 30 dB over the noise, speaking 0.4 s
    // a second: after 3 s of speech (7 s) the bursts come out at the
    // target as P.56 counts it (with 0.2 s of hangover after each: 1.8 dB
    // above it over the bursts alone), the pauses within 3 dB of the input.
    for (const double talker : {-50.0, -35.0, -12.0}) {
        SCOPED_TRACE(talker);
        const Scene s = make_scene(10.0, talker, talker - 30.0);
        const StageRun r = run_stage(s, -26.0f, 30.0f, 4.0f);
        EXPECT_NEAR(level_of(r, s, true, 7.0), -26.0 + 10.0 * std::log10(0.6 / 0.4), 1.0);
        StageRun unity{s.samples, {}};
        const double pause_in = level_of(unity, s, false, 7.0);
        // 3 dB, and a little for the ramps from the bursts' gain.
        EXPECT_LE(level_of(r, s, false, 7.0), pause_in + 3.0 + 0.5);
    }
}

TEST(Level, NeverRisesOnNoiseAndKeepsToTheSuppressorsRemoval) {
    // Noise alone at any level, steady or stepping up by 20 dB: the gain
    // stays at the pause gain, at most 2 dB and at most what the suppressor
    // removed.
    for (const float removal : {1.0f, 1.4f, 100.0f}) {
        for (const double noise : {-80.0, -50.0, -20.0}) {
            SCOPED_TRACE(testing::Message() << "removal " << removal << ", noise " << noise);
            Scene s = make_scene(6.0, 0.0, noise);
            const Scene louder = make_scene(6.0, 0.0, noise + 20.0, 9);
            s.samples.insert(s.samples.end(), louder.samples.begin(), louder.samples.end());
            s.burst.insert(s.burst.end(), louder.burst.begin(), louder.burst.end());
            const StageRun r = run_stage(s, -26.0f, 30.0f, removal);
            const double cap = std::min(2.0, 10.0 * std::log10(removal));
            // The step passes for speech until the range's sub-windows have
            // passed over it (0.5 s): the gain rises by at most 5 dB then.
            const size_t step = static_cast<size_t>(6.0 * kFramesPerSecond);
            double steady = -100, stepping = -100;
            for (size_t f = 10; f < r.gain_db.size(); ++f) {
                const bool near_step = f >= step && f < step + static_cast<size_t>(0.6 * kFramesPerSecond);
                (near_step ? stepping : steady) = std::max(near_step ? stepping : steady, r.gain_db[f]);
            }
            EXPECT_LE(steady, cap + 0.3);
            EXPECT_LE(stepping, std::max(cap, 5.0) + 0.3);
        }
    }
}

TEST(Level, TheLimiterKeepsEverySampleBelowFullScale) {
    // A loud talker after a long quiet one: the gain learnt for the quiet
    // one meets full-scale bursts; no sample passes -1 dBFS.
    Scene s = make_scene(6.0, -50.0, -75.0);
    const Scene loud = make_scene(2.0, -1.0, -26.0, 3);
    s.samples.insert(s.samples.end(), loud.samples.begin(), loud.samples.end());
    s.burst.insert(s.burst.end(), loud.burst.begin(), loud.burst.end());
    const StageRun r = run_stage(s, -20.0f, 40.0f, 4.0f);
    const int ceiling = static_cast<int>(32767.0 * std::pow(10.0, -1.0 / 20.0));  // 29203
    int peak = 0;
    for (const int16_t v : r.out) peak = std::max(peak, std::abs(static_cast<int>(v)));
    EXPECT_LE(peak, ceiling);
    EXPECT_GT(peak, ceiling - 2000);
}

TEST(Level, TheGainMovesSlowly) {
    // From a quiet start the gain rises by at most 10 dB per second of
    // speech: by at most 6 dB from one 0.4 s burst (and its 0.2 s of
    // hangover) to the next, and the 30 dB it wants take longer than the
    // first 3 s.
    const Scene s = make_scene(6.0, -50.0, -80.0);
    const StageRun r = run_stage(s, -20.0f, 40.0f, 4.0f);
    std::vector<double> bursts;  // the largest gain in each
    for (size_t f = 0; f < s.burst.size(); ++f) {
        if (!s.burst[f]) continue;
        if (f == 0 || !s.burst[f - 1]) bursts.push_back(-100);
        bursts.back() = std::max(bursts.back(), r.gain_db[f]);
    }
    ASSERT_EQ(bursts.size(), 6u);
    for (size_t i = 1; i < bursts.size(); ++i) {
        EXPECT_GT(bursts[i], bursts[i - 1] + 1.0) << i;
        EXPECT_LE(bursts[i] - bursts[i - 1], 10.0 * 0.6 + 0.3) << i;
    }
    EXPECT_LT(bursts[2], 20.0);
}

// --- in the handle -----------------------------------------------------------

TEST(LevelHandle, RefusalsChangeNothing) {
    BfRunner bf;
    struct Case {
        float target, max_gain;
        uint32_t status;
    };
    const Case cases[] = {
        {NAN, 20, BF_ERR_LEVEL_TARGET},      {INFINITY, 20, BF_ERR_LEVEL_TARGET}, {-41, 20, BF_ERR_LEVEL_TARGET},
        {-9.5f, 20, BF_ERR_LEVEL_TARGET},    {3, 20, BF_ERR_LEVEL_TARGET},        {-26, -1, BF_ERR_LEVEL_GAIN},
        {-26, 40.5f, BF_ERR_LEVEL_GAIN},     {-26, NAN, BF_ERR_LEVEL_GAIN},       {OVU_LEVEL_OFF, NAN, BF_ERR_LEVEL_GAIN},
    };
    ASSERT_EQ(OvuBf_Setlevel(bf.data(), -26, 20), BF_OK);
    const std::vector<uint8_t> before = bf.snapshot();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.target << " " << c.max_gain);
        uint32_t status = 0;
        const std::string lines = capture_stdout([&] { status = OvuBf_Setlevel(bf.data(), c.target, c.max_gain); });
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
        EXPECT_EQ(lines.rfind("[ALGO_MSG_ERR] [BF] level ", 0), 0u) << lines;
        EXPECT_TRUE(bf.snapshot() == before);
    }
    const std::string lines = capture_stdout([&] { EXPECT_EQ(OvuBf_Setlevel(nullptr, -26, 20), BF_ERR_INVALID_HANDLE); });
    EXPECT_NE(lines.find("The handle is NULL"), std::string::npos);
    for (const float target : {OVU_LEVEL_TARGET_MIN, OVU_LEVEL_TARGET_MAX, OVU_LEVEL_OFF}) {
        EXPECT_EQ(OvuBf_Setlevel(bf.data(), target, OVU_LEVEL_GAIN_MAX), BF_OK);
    }
    EXPECT_EQ(bf.state().level.on, 0);
}

// The handle's output with gain control off is the output without it, to
// the bit, on whichever paths the build runs; turned off part way, the
// frames after are the untouched handle's again: the stage feeds nothing
// back into the chain.
TEST(LevelHandle, OffIsTheOutputWithoutIt) {
    namespace scene = ovu_test::talker_scene;
    const std::vector<int16_t> input = scene::scene(kRate);
    BfRunner plain, toggled, cleared;
    ASSERT_EQ(OvuBf_Setlevel(cleared.data(), -26, 30), BF_OK);
    ASSERT_EQ(OvuBf_Setlevel(cleared.data(), OVU_LEVEL_OFF, 0), BF_OK);
    ASSERT_EQ(OvuBf_Setlevel(toggled.data(), -20, 30), BF_OK);
    const int frames = static_cast<int>(input.size() / 512);
    bool differed = false;
    for (int f = 0; f < frames; ++f) {
        if (f == frames / 2) {
            ASSERT_EQ(OvuBf_Setlevel(toggled.data(), OVU_LEVEL_OFF, 0), BF_OK);
        }
        ASSERT_EQ(plain.run(input.data() + 512 * f), BF_OK);
        ASSERT_EQ(cleared.run(input.data() + 512 * f), BF_OK);
        ASSERT_EQ(toggled.run(input.data() + 512 * f), BF_OK);
        ASSERT_EQ(cleared.output, plain.output) << "frame " << f;
        if (f < frames / 2) {
            differed = differed || toggled.output != plain.output;
        } else {
            ASSERT_EQ(toggled.output, plain.output) << "frame " << f;
        }
    }
    EXPECT_TRUE(differed);
}

}  // namespace
