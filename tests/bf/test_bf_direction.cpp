// The direction estimate and follow mode through the handle: a talker's
// direction read back, and the look moving to it only when it has stood
// away, confidently, for the hold time.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ovu.h"
#include "support/bf_fixture.h"
#include "support/lcg.h"
#include "support/plane_wave.h"

namespace {

using ovu_test::BfRunner;
using ovu_test::capture_stdout;

constexpr double kFs = 16000.0;
constexpr double kSoundSpeed = 343.0;          // 20 degrees C, the fixture's configuration
constexpr size_t kSamples = size_t{1} << 17;   // 8.2 s
constexpr int kFrames = static_cast<int>(kSamples / 128);
constexpr int kSpeechFrom = 100;               // the detector learns the noise first
constexpr int kHoldFrames = 38;                // 0.3 s of 8 ms frames, rounded up

// Syllables (0.18 s in every 0.25 s) of a broadband source, white noise
// under a syllable envelope, from frame kSpeechFrom on; env, if given,
// receives the envelope.
std::vector<double> talker(uint32_t seed, std::vector<double>* env = nullptr) {
    const std::vector<double> noise = ovu_test::white_noise(kSamples, 4000.0, seed);
    std::vector<double> s(kSamples, 0.0), e(kSamples, 0.0);
    double amplitude = 1.0;
    int syllable = -1;
    for (size_t t = kSpeechFrom * 128; t < kSamples; ++t) {
        const double time = static_cast<double>(t) / kFs;
        const int now = static_cast<int>(time / 0.25);
        if (now != syllable) {
            syllable = now;
            ovu_test::lcg_step(seed);
            amplitude = 0.5 + static_cast<double>(seed >> 8) / 16777216.0;
        }
        const double in_syllable = time - 0.25 * now;
        e[t] = in_syllable < 0.18 ? amplitude * std::pow(std::sin(M_PI * in_syllable / 0.18), 2) : 0.0;
        s[t] = e[t] * noise[t];
    }
    if (env != nullptr) *env = e;
    return s;
}

using Mics = std::vector<std::vector<double>>;

Mics plane_wave(const std::vector<double>& source, const ovu::MicPosition* pos, double azimuth_deg) {
    Mics m(4);
    for (int i = 0; i < 4; ++i) m[i] = ovu_test::at_microphone(source, kFs, pos[i].x, pos[i].y, azimuth_deg, kSoundSpeed);
    return m;
}

// Sensor noise, then the scene's parts, as 16-bit interleaved frames.
std::vector<int16_t> interleave(const std::vector<const Mics*>& parts) {
    std::vector<int16_t> x(kSamples * 4);
    for (int m = 0; m < 4; ++m) {
        const std::vector<double> noise = ovu_test::white_noise(kSamples, 20.0, 11u + static_cast<uint32_t>(m));
        for (size_t t = 0; t < kSamples; ++t) {
            double v = noise[t];
            for (const Mics* p : parts) v += (*p)[m][t];
            x[4 * t + m] = static_cast<int16_t>(std::lround(std::fmax(-32768.0, std::fmin(32767.0, v))));
        }
    }
    return x;
}

// A talker at `first` whose frames [from, to) come from `second` instead.
struct Move {
    double first, second;
    int from, to;
};

std::vector<int16_t> moving_talker(const ovu::MicPosition* pos, const Move& move) {
    const std::vector<double> source = talker(7);
    Mics a = plane_wave(source, pos, move.first);
    const Mics b = plane_wave(source, pos, move.second);
    for (int m = 0; m < 4; ++m) {
        for (size_t t = static_cast<size_t>(move.from) * 128; t < static_cast<size_t>(move.to) * 128 && t < kSamples; ++t) {
            a[m][t] = b[m][t];
        }
    }
    return interleave({&a});
}

// A diffuse field in the array's plane (independent noises from 36
// directions) with the talker's syllable envelope, so that the detector
// reports speech while nothing has a direction.
std::vector<int16_t> diffuse_bursts(const ovu::MicPosition* pos) {
    std::vector<double> env;
    talker(7, &env);
    Mics field(4, std::vector<double>(kSamples, 0.0));
    for (int d = 0; d < 36; ++d) {
        const Mics w = plane_wave(ovu_test::white_noise(kSamples, 700.0, 100u + static_cast<uint32_t>(d)), pos, 10.0 * d);
        for (int m = 0; m < 4; ++m) {
            for (size_t t = 0; t < kSamples; ++t) field[m][t] += w[m][t] * env[t];
        }
    }
    return interleave({&field});
}

struct Frame {
    float look;
    bool has_estimate;
    float azimuth, confidence;
};

// Every frame through the handle: the look after it and the estimate.
std::vector<Frame> run(BfRunner& r, const std::vector<int16_t>& x, std::vector<int16_t>* output = nullptr) {
    std::vector<Frame> frames;
    for (int f = 0; f < kFrames; ++f) {
        EXPECT_EQ(r.run(&x[static_cast<size_t>(f) * 512]), BF_OK);
        Frame fr{r.state().beam.look_degrees, false, 0.0f, 0.0f};
        fr.has_estimate = OvuBf_Get_Direction(r.data(), &fr.azimuth, &fr.confidence) == BF_OK;
        frames.push_back(fr);
        if (output != nullptr) output->insert(output->end(), r.output.begin(), r.output.end());
    }
    return frames;
}

float angle_between(float a, float b) {
    const float d = std::fabs(std::fmod(a - b + 720.0f, 360.0f));
    return d > 180.0f ? 360.0f - d : d;
}

BfRunner half_circle_looking_at(float look, uint32_t follow) {
    BfRunner r(ovu_test::default_config(), ovu_test::init_param(), BF_GEOMETRY_HALF_CIRCLE);
    capture_stdout([&] {
        EXPECT_EQ(OvuBf_Setlook(r.data(), look), BF_OK);
        EXPECT_EQ(OvuBf_Setfollow(r.data(), follow), BF_OK);
    });
    return r;
}

TEST(BfDirection, NoEstimateBeforeSpeechThenTheTalkersDirection) {
    for (const double azimuth : {30.0, 135.0, 250.0}) {
        BfRunner r = half_circle_looking_at(90.0f, 0);
        const std::vector<int16_t> x = moving_talker(r.state().mic_position, {azimuth, azimuth, 0, 0});
        const std::vector<Frame> frames = run(r, x);
        for (int f = 0; f < kSpeechFrom; ++f) ASSERT_FALSE(frames[f].has_estimate) << azimuth << " frame " << f;
        const Frame& last = frames.back();
        ASSERT_TRUE(last.has_estimate) << azimuth;
        EXPECT_GE(last.azimuth, 0.0f);
        EXPECT_LT(last.azimuth, 360.0f);
        EXPECT_LT(angle_between(last.azimuth, static_cast<float>(azimuth)), 3.0f) << last.azimuth;
        EXPECT_GT(last.confidence, 0.5f) << azimuth;
    }
}

TEST(BfDirection, TheLinearArrayReportsTheHalfPlane) {
    BfRunner r(ovu_test::default_config(), ovu_test::init_param(), BF_GEOMETRY_LINEAR);
    // From behind the line (300 degrees): its mirror image, 60.
    const std::vector<int16_t> x = moving_talker(r.state().mic_position, {300.0, 300.0, 0, 0});
    const Frame last = run(r, x).back();
    ASSERT_TRUE(last.has_estimate);
    EXPECT_LT(std::fabs(last.azimuth - 60.0f), 3.0f) << last.azimuth;
}

// The talker moves from 60 to 120 degrees at 3.2 s (frame 400).
TEST(BfDirection, FollowMovesTheLookAfterTheHoldAndNotBefore) {
    BfRunner r = half_circle_looking_at(60.0f, 1);
    const std::vector<int16_t> x = moving_talker(r.state().mic_position, {60.0, 120.0, 400, kFrames});
    const std::vector<Frame> frames = run(r, x);
    int first_away = -1, moved = -1;  // the first frame the estimate stands away, and the look's move
    for (int f = 0; f < kFrames; ++f) {
        const Frame& fr = frames[f];
        if (first_away < 0 && fr.has_estimate && fr.confidence >= OVU_FOLLOW_CONFIDENCE &&
            angle_between(fr.azimuth, 60.0f) > OVU_FOLLOW_HYSTERESIS_DEGREES) {
            first_away = f;
        }
        if (moved < 0 && fr.look != 60.0f) moved = f;
    }
    std::printf("estimate away from frame %d, look moved at frame %d to %.1f\n", first_away, moved, frames[moved].look);
    ASSERT_GE(first_away, 400);
    ASSERT_GT(moved, 0);
    EXPECT_EQ(moved - first_away, kHoldFrames - 1);
    EXPECT_GE(moved - 400, kHoldFrames);
    EXPECT_LT(angle_between(frames.back().look, 120.0f), 3.0f) << frames.back().look;
    // It settles there: at most one more move after the first.
    int moves = 0;
    for (int f = 1; f < kFrames; ++f) moves += frames[f].look != frames[f - 1].look;
    EXPECT_LE(moves, 2);
}

TEST(BfDirection, FollowStaysThroughAShortExcursion) {
    // 120 degrees for 0.28 s (35 frames, under the hold), then back at 60:
    // the smoothed estimate stands away for fewer frames still (15), and
    // the look stays.
    BfRunner r = half_circle_looking_at(60.0f, 1);
    const std::vector<int16_t> x = moving_talker(r.state().mic_position, {60.0, 120.0, 400, 435});
    const std::vector<Frame> frames = run(r, x);
    int away = 0;  // frames the estimate stood away, confidently
    for (const Frame& fr : frames) {
        EXPECT_EQ(fr.look, 60.0f);
        away += fr.has_estimate && fr.confidence >= OVU_FOLLOW_CONFIDENCE &&
                angle_between(fr.azimuth, 60.0f) > OVU_FOLLOW_HYSTERESIS_DEGREES;
    }
    std::printf("estimate away on %d frames\n", away);
    EXPECT_GT(away, 0) << "the excursion did not move the estimate: the test shows nothing";
    EXPECT_LT(away, kHoldFrames);
}

TEST(BfDirection, FollowStaysWhenTheEstimateIsUnsure) {
    BfRunner r = half_circle_looking_at(60.0f, 1);
    const std::vector<Frame> frames = run(r, diffuse_bursts(r.state().mic_position));
    ASSERT_TRUE(frames.back().has_estimate) << "the detector never reported speech";
    float most = 0.0f;
    for (const Frame& fr : frames) {
        EXPECT_EQ(fr.look, 60.0f);
        if (fr.has_estimate) most = std::fmax(most, fr.confidence);
    }
    std::printf("diffuse field: confidence at most %.3f\n", most);
    EXPECT_LT(most, OVU_FOLLOW_CONFIDENCE);
}

// A white source at 60 degrees all along and a talker at 150 a few dB
// below it, the look at 90, following, the noise statistics averaged
// exponentially (as the front ends average them): with the noise-aware
// weighting the look goes to the talker and never toward the source (the
// plain weighting turned it to the source twice). The mode stays through a
// new shape and goes with a reset.
TEST(BfDirection, NoiseAwareFollowTurnsToTheTalkerNotTheSource) {
    BfRunner r = half_circle_looking_at(90.0f, 1);
    EXPECT_EQ(r.config(BfConfigParam{20, -60, 10, 0, 0.7f, 0}), BF_OK);  // exponential averaging
    capture_stdout([&] { EXPECT_EQ(OvuBf_Setdirection_mode(r.data(), OVU_DIRECTION_NOISE_AWARE), BF_OK); });
    const Mics source = plane_wave(ovu_test::white_noise(kSamples, 3500.0, 5u), r.state().mic_position, 60.0);
    const Mics speech = plane_wave(talker(7), r.state().mic_position, 150.0);
    const std::vector<Frame> frames = run(r, interleave({&source, &speech}));
    float nearest_source = 180.0f;
    for (const Frame& fr : frames) nearest_source = std::fmin(nearest_source, angle_between(fr.look, 60.0f));
    std::printf("look at the end %.1f, at least %.1f degrees from the source\n", frames.back().look, nearest_source);
    EXPECT_LT(angle_between(frames.back().look, 150.0f), 10.0f);
    EXPECT_GE(nearest_source, 30.0f);
    capture_stdout([&] { EXPECT_EQ(OvuBf_Setshape(r.data(), BF_GEOMETRY_HALF_CIRCLE), BF_OK); });
    EXPECT_EQ(r.state().direction.noise_aware, 1);
    const BfInitParam p = ovu_test::init_param();
    capture_stdout([&] { EXPECT_EQ(OvuBf_Reset(r.data(), &p), r.data()); });
    EXPECT_EQ(r.state().follow.direction_mode, 0);
}

// A new look, or an estimate started afresh by a new shape, starts the
// count again.
TEST(BfDirection, ANewLookOrShapeStartsTheHoldAgain) {
    BfRunner r = half_circle_looking_at(60.0f, 1);
    const std::vector<int16_t> x = moving_talker(r.state().mic_position, {60.0, 120.0, 400, kFrames});
    int f = 0;
    const auto run_until_counted = [&](int count) {
        while (f < kFrames && r.state().follow.held_frames < count) r.run(&x[static_cast<size_t>(f++) * 512]);
        ASSERT_EQ(r.state().follow.held_frames, count);
    };
    run_until_counted(20);
    capture_stdout([&] { EXPECT_EQ(OvuBf_Setlook(r.data(), 60.0f), BF_OK); });
    EXPECT_EQ(r.state().follow.held_frames, 0);
    run_until_counted(20);
    capture_stdout([&] { EXPECT_EQ(OvuBf_Setshape(r.data(), BF_GEOMETRY_HALF_CIRCLE), BF_OK); });
    r.run(&x[static_cast<size_t>(f++) * 512]);
    EXPECT_EQ(r.state().follow.held_frames, 0);
    EXPECT_EQ(r.state().beam.look_degrees, 60.0f);
}

// Follow off, or turned on and off again: the look never moves and the
// output is the output of a handle never told about follow mode.
TEST(BfDirection, FollowOffChangesNothing) {
    BfRunner plain = half_circle_looking_at(60.0f, 0);
    const std::vector<int16_t> x = moving_talker(plain.state().mic_position, {60.0, 120.0, 400, kFrames});
    BfRunner untouched(ovu_test::default_config(), ovu_test::init_param(), BF_GEOMETRY_HALF_CIRCLE);
    capture_stdout([&] { OvuBf_Setlook(untouched.data(), 60.0f); });
    BfRunner toggled = half_circle_looking_at(60.0f, 1);
    capture_stdout([&] { OvuBf_Setfollow(toggled.data(), 0); });
    std::vector<int16_t> out_plain, out_untouched, out_toggled;
    for (const Frame& fr : run(plain, x, &out_plain)) ASSERT_EQ(fr.look, 60.0f);
    run(untouched, x, &out_untouched);
    run(toggled, x, &out_toggled);
    EXPECT_TRUE(out_plain == out_untouched);
    EXPECT_TRUE(out_toggled == out_untouched);
}

// Reset turns follow mode off and clears the estimate; a new shape starts
// the estimate afresh.
TEST(BfDirection, ResetAndANewShapeStartAfresh) {
    BfRunner r = half_circle_looking_at(60.0f, 1);
    const std::vector<int16_t> x = moving_talker(r.state().mic_position, {60.0, 60.0, 0, 0});
    for (int f = 0; f < 300; ++f) r.run(&x[static_cast<size_t>(f) * 512]);
    float a = -1.0f, c = -1.0f;
    ASSERT_EQ(OvuBf_Get_Direction(r.data(), &a, &c), BF_OK);
    capture_stdout([&] { EXPECT_EQ(OvuBf_Setshape(r.data(), BF_GEOMETRY_LINEAR), BF_OK); });
    a = c = -1.0f;
    EXPECT_EQ(OvuBf_Get_Direction(r.data(), &a, &c), BF_NO_DIRECTION);
    EXPECT_TRUE(a == -1.0f && c == -1.0f);
    const BfInitParam p = ovu_test::init_param();
    capture_stdout([&] { EXPECT_EQ(OvuBf_Reset(r.data(), &p), r.data()); });
    EXPECT_EQ(r.state().follow.on, 0);
    EXPECT_EQ(OvuBf_Get_Direction(r.data(), &a, &c), BF_NO_DIRECTION);
}

}  // namespace
