// The echo canceller through the library's entry points: its memory and
// its refusals, silent playback against none, and on synthetic echo
// (a speech-like playback through a decaying random path to each
// microphone) convergence from cold start, double talk, a change of path
// and of delay, and a reference clipped or missing for some frames.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aec/echo.h"
#include "ns/ns.h"
#include "support/bf_fixture.h"
#include "support/capture_stdout.h"
#include "support/lcg.h"

namespace {

// Uniform numbers in [0, 1) from the tests' generator.
struct Lcg {
    uint32_t seed;
    explicit Lcg(uint32_t s) : seed(s) {}
    double uniform() { return static_cast<double>(ovu_test::lcg_step(seed) >> 8) / 16777216.0; }
};

using ovu_test::BfRunner;
using ovu_test::capture_stdout;

constexpr int kFrame = 128;
constexpr int kMics = 4;
constexpr int kLatency = OVU_OUTPUT_LATENCY;

// A handle with an echo buffer attached.
struct EchoRunner : BfRunner {
    std::vector<double> echo_memory;
    explicit EchoRunner(uint32_t rate = 16000) : BfRunner(ovu_test::default_config(), ovu_test::init_param(rate)) {
        const uint32_t bytes = OvuBf_GetEchoBufferSize(rate);
        echo_memory.assign(bytes / sizeof(double) + 1, 0.0);
        EXPECT_EQ(OvuBf_SetEchoBuffer(data(), echo_memory.data(), bytes), BF_OK);
    }
    uint32_t run_playback(const int16_t* input, const int16_t* playback) {
        return OvuBf_Run_Playback(data(), input, playback, output.data(), values);
    }
};

// A speech-like playback: noise shaped by a first-order low-pass, in
// syllables of 0.2 s with a pause every 1.5 s.
std::vector<int16_t> speechlike(uint32_t rate, double seconds, uint32_t seed, double level = 3000.0) {
    Lcg random(seed);
    const auto n = static_cast<size_t>(seconds * rate);
    std::vector<int16_t> x(n);
    double low = 0.0;
    for (size_t t = 0; t < n; ++t) {
        const double s = static_cast<double>(t) / rate;
        const double syllable = std::pow(std::sin(M_PI * std::fmod(s, 0.2) / 0.2), 2.0);
        const double on = std::fmod(s, 1.5) < 1.3 ? 1.0 : 0.0;
        low = 0.7 * low + 0.3 * (random.uniform() - 0.5);
        x[t] = static_cast<int16_t>(std::lround(level * 4.0 * low * syllable * on));
    }
    return x;
}

// Each microphone's echo: the playback delayed by `delay` samples through
// a decaying random response of 20 ms, a different one per microphone and
// per path seed.
struct EchoPath {
    int delay;
    std::vector<double> h[kMics];
    EchoPath(uint32_t rate, int delay_samples, uint32_t seed, double gain = 1.0) : delay(delay_samples) {
        Lcg random(seed);
        const int taps = static_cast<int>(rate / 50);
        for (auto& hm : h) {
            hm.resize(static_cast<size_t>(taps));
            for (int j = 0; j < taps; ++j) {
                hm[static_cast<size_t>(j)] = gain * (j == 0 ? 1.0 : 0.0) +
                                             gain * 0.6 * (random.uniform() - 0.5) * std::exp(-j / (0.004 * rate));
            }
        }
    }
    double at(const std::vector<int16_t>& x, int m, long t) const {
        double y = 0.0;
        const auto& hm = h[m];
        for (size_t j = 0; j < hm.size(); ++j) {
            const long i = t - delay - static_cast<long>(j);
            if (i >= 0 && i < static_cast<long>(x.size())) y += hm[j] * x[static_cast<size_t>(i)];
        }
        return y;
    }
};

int16_t clip16(double v) { return static_cast<int16_t>(std::lround(std::fmax(-32768.0, std::fmin(32767.0, v)))); }

// A scene's output and microphone 0, run frame by frame: path_of(t) gives
// the echo path at sample t, near the near end's samples (or empty), and
// missing(f) marks frames run without playback.
struct SceneRun {
    std::vector<double> mic0, out;
};
template <class PathOf, class Missing>
SceneRun run_scene(EchoRunner& bf, const std::vector<int16_t>& playback, PathOf path_of, const std::vector<int16_t>& near,
              Missing missing) {
    SceneRun r;
    std::vector<int16_t> frame(kFrame * kMics);
    Lcg noise(99);
    const size_t frames = playback.size() / kFrame;
    for (size_t f = 0; f < frames; ++f) {
        for (int t = 0; t < kFrame; ++t) {
            const long i = static_cast<long>(f * kFrame) + t;
            const EchoPath& path = path_of(i);
            for (int m = 0; m < kMics; ++m) {
                double v = path.at(playback, m, i) + 2.0 * (noise.uniform() - 0.5);
                if (!near.empty()) v += near[static_cast<size_t>(i)];
                frame[static_cast<size_t>(kMics * t + m)] = clip16(v);
            }
            r.mic0.push_back(frame[static_cast<size_t>(kMics * t)]);
        }
        std::fill(bf.output.begin(), bf.output.end(), 0);
        const uint32_t status = missing(f) ? bf.run(frame.data()) : bf.run_playback(frame.data(), &playback[f * kFrame]);
        EXPECT_EQ(status, BF_OK);
        for (int16_t v : bf.output) r.out.push_back(v);
    }
    return r;
}

// ERLE in dB over [from, to) seconds, the output taken back by its latency.
double erle(const SceneRun& r, uint32_t rate, double from, double to) {
    const auto a = static_cast<size_t>(from * rate), b = static_cast<size_t>(to * rate);
    double in = 0.0, out = 0.0;
    for (size_t t = a; t < b && t + kLatency < r.out.size(); ++t) {
        in += r.mic0[t] * r.mic0[t];
        out += r.out[t + kLatency] * r.out[t + kLatency];
    }
    return 10.0 * std::log10((in + 1e-9) / (out + 1e-9));
}

const auto kNever = [](size_t) { return false; };

TEST(EchoBuffer, SizeByRateAndTheWorkingBufferUnchanged) {
    EXPECT_EQ(OvuBf_GetBufferSize(), 962304u);
    for (uint32_t rate : {8000u, 16000u, 32000u, 48000u}) {
        const uint32_t bytes = OvuBf_GetEchoBufferSize(rate);
        EXPECT_EQ(bytes, ovu::echo_buffer_bytes(rate));
        EXPECT_GT(bytes, 100000u) << rate;
        EXPECT_LT(bytes, 300000u) << rate;
    }
    uint32_t bytes = 1;
    const std::string line = capture_stdout([&] { bytes = OvuBf_GetEchoBufferSize(44100); });
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(line, "[ALGO_MSG_ERR] [BF]Error setting sample rate.\t\n");
}

TEST(EchoBuffer, RefusalsHaveTheirCodesAndOneLineAndChangeNothing) {
    EchoRunner bf;
    std::vector<int16_t> input(kFrame * kMics, 100), playback(kFrame, 100);
    const uint32_t bytes = OvuBf_GetEchoBufferSize(16000);
    std::vector<double> other(bytes / sizeof(double) + 2, 0.0);
    auto* misaligned = reinterpret_cast<unsigned char*>(other.data()) + 4;
    int32_t delay = 0;
    const auto before = bf.snapshot();
    struct Case {
        const char* name;
        std::function<uint32_t()> call;
        uint32_t status;
        const char* line;
    } cases[] = {
        {"misaligned buffer", [&] { return OvuBf_SetEchoBuffer(bf.data(), misaligned, bytes); }, BF_ERR_ECHO_MISALIGNED,
         "[ALGO_MSG_ERR] [BF] The echo buffer is not aligned to 8 bytes!!\r\n"},
        {"buffer too small", [&] { return OvuBf_SetEchoBuffer(bf.data(), other.data(), bytes - 1); },
         BF_ERR_ECHO_BUFFER_SIZE, nullptr},
        {"NULL playback", [&] { return bf.run_playback(input.data(), nullptr); }, BF_ERR_NULL_PLAYBACK,
         "[ALGO_MSG_ERR] [BF] The playback pointer is NULL!!\r\n"},
        {"NULL input", [&] { return bf.run_playback(nullptr, playback.data()); }, BF_ERR_NULL_INPUT,
         "[ALGO_MSG_ERR]  [BF]The input pointer is NULL\t\n"},
        {"NULL handle", [&] { return OvuBf_Run_Playback(nullptr, input.data(), playback.data(), bf.output.data(), bf.values); },
         BF_ERR_INVALID_HANDLE, nullptr},
        {"NULL delay output", [&] { return OvuBf_Get_EchoDelay(bf.data(), nullptr); }, BF_ERR_NULL_ECHO_DELAY,
         "[ALGO_MSG_ERR] [BF] The echo delay output pointer is NULL!!\r\n"},
    };
    for (const Case& c : cases) {
        uint32_t status = 0;
        const std::string line = capture_stdout([&] { status = c.call(); });
        EXPECT_EQ(status, c.status) << c.name;
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << c.name << ": " << line;
        if (c.line != nullptr) {
            EXPECT_EQ(line, c.line) << c.name;
        }
    }
    EXPECT_EQ(bf.snapshot(), before);
    EXPECT_EQ(OvuBf_Get_EchoDelay(bf.data(), &delay), BF_NO_ECHO_DELAY);

    // Without an echo buffer: no playback frame and no delay; detaching is
    // a NULL buffer, and OvuBf_Run goes on as before.
    BfRunner plain;
    for (void* h : {plain.data(), static_cast<void*>(nullptr)}) {
        if (h == nullptr) {
            ASSERT_EQ(OvuBf_SetEchoBuffer(bf.data(), nullptr, 0), BF_OK);
            h = bf.data();
        }
        uint32_t status = 0;
        std::string line = capture_stdout([&] { status = OvuBf_Run_Playback(h, input.data(), playback.data(), bf.output.data(), bf.values); });
        EXPECT_EQ(status, BF_ERR_NO_ECHO_BUFFER);
        EXPECT_EQ(line, "[ALGO_MSG_ERR] [BF] No echo buffer is set, call OvuBf_SetEchoBuffer first!!\r\n");
        line = capture_stdout([&] { status = OvuBf_Get_EchoDelay(h, &delay); });
        EXPECT_EQ(status, BF_ERR_NO_ECHO_BUFFER);
        EXPECT_EQ(OvuBf_Run(h, input.data(), bf.output.data(), bf.values), BF_OK);
    }
}

// A playback of zeros, from the start, gives OvuBf_Run's output to the
// sample, at every rate, with OvuBf_Run frames among the playback ones.
class EchoAtRate : public ::testing::TestWithParam<uint32_t> {};

TEST_P(EchoAtRate, SilentPlaybackGivesTheOutputOfNone) {
    const uint32_t rate = GetParam();
    EchoRunner with(rate);
    BfRunner without(ovu_test::default_config(), ovu_test::init_param(rate));
    const auto near = speechlike(rate, 2.0, 5);
    const std::vector<int16_t> zeros(kFrame, 0);
    std::vector<int16_t> frame(kFrame * kMics);
    for (size_t f = 0; f < near.size() / kFrame; ++f) {
        for (int t = 0; t < kFrame; ++t) {
            for (int m = 0; m < kMics; ++m) frame[static_cast<size_t>(kMics * t + m)] = near[f * kFrame + static_cast<size_t>(t)];
        }
        ASSERT_EQ(without.run(frame.data()), BF_OK);
        ASSERT_EQ(f % 7 == 3 ? with.run(frame.data()) : with.run_playback(frame.data(), zeros.data()), BF_OK);
        ASSERT_EQ(with.output, without.output) << "frame " << f;
    }
}

// From cold start with no delay told: 20 dB within a second, the delay
// found (the echo's arrival, in whole frames, within one), and far more
// after it.
TEST_P(EchoAtRate, ConvergesFromColdStartAndFindsTheDelay) {
    const uint32_t rate = GetParam();
    EchoRunner bf(rate);
    const auto playback = speechlike(rate, 4.0, 11);
    const int delay = static_cast<int>(0.04 * rate);  // 40 ms
    const EchoPath path(rate, delay, 3);
    const SceneRun r = run_scene(bf, playback, [&](long) -> const EchoPath& { return path; }, {}, kNever);
    EXPECT_GT(erle(r, rate, 0.5, 1.0), 20.0);
    EXPECT_GT(erle(r, rate, 2.0, 3.5), 30.0);
    int32_t found = -1;
    ASSERT_EQ(OvuBf_Get_EchoDelay(bf.data(), &found), BF_OK);
    EXPECT_NEAR(found, delay, kFrame + 1);
}

INSTANTIATE_TEST_SUITE_P(Rates, EchoAtRate, ::testing::Values(8000u, 16000u, 32000u, 48000u));

// Double talk (a near-end talker as loud as the echo for a second) does
// not make the filter diverge: the far end alone afterwards keeps its
// ERLE, and the talker comes through at about its level.
// Five seconds of far-end speech at 16 kHz through a 20 ms path, and a
// near-end talker as loud who speaks from `from` to `to` seconds.
struct DoubleTalkScene {
    static constexpr uint32_t kRate = 16000;
    std::vector<int16_t> playback = speechlike(kRate, 5.0, 11);
    EchoPath path{kRate, 320, 3};
    std::vector<int16_t> near = speechlike(kRate, 5.0, 21);
    DoubleTalkScene(double from, double to) {
        for (size_t t = 0; t < near.size(); ++t) {
            if (t < from * kRate || t >= to * kRate) near[t] = 0;
        }
    }
};

// A handle made with a rate OvuBf_Run refuses has no layout for the blocks
// sized by the rate: attaching one is refused with the rate's code, as a
// frame is, and nothing changes.
TEST(EchoBuffer, BlocksOfAHandleWithAnUnsupportedRateAreRefused) {
    std::vector<double> block(OvuBf_GetEchoBufferSize(48000) / sizeof(double) + 1, 0.0);
    for (const uint32_t rate : {0u, 44100u, 4000000000u}) {
        ovu_test::BfBuffer bf;
        ASSERT_NE(bf.init(ovu_test::init_param(rate)), nullptr) << rate;
        const auto before = bf.snapshot();
        const auto bytes = static_cast<uint32_t>(block.size() * sizeof(double));
        uint32_t echo = 0, dereverb = 0;
        const std::string lines = capture_stdout([&] {
            echo = OvuBf_SetEchoBuffer(bf.data(), block.data(), bytes);
            dereverb = OvuBf_Setdereverb(bf.data(), 4, block.data(), bytes);
        });
        EXPECT_EQ(echo, BF_ERR_SAMPLE_RATE) << rate;
        EXPECT_EQ(dereverb, BF_ERR_SAMPLE_RATE) << rate;
        EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2) << lines;
        EXPECT_EQ(bf.snapshot(), before) << rate;
    }
}

TEST(Echo, DoubleTalkDoesNotDiverge) {
    constexpr uint32_t kRate = DoubleTalkScene::kRate;
    EchoRunner bf(kRate);
    const DoubleTalkScene scene(2.0, 3.0);
    const auto& playback = scene.playback;
    const EchoPath& path = scene.path;
    const auto& near = scene.near;
    const SceneRun r = run_scene(bf, playback, [&](long) -> const EchoPath& { return path; }, near, kNever);
    EXPECT_GT(erle(r, kRate, 1.0, 2.0), 25.0);
    EXPECT_GT(erle(r, kRate, 3.3, 4.5), 25.0);
    // The talker's level in double talk: the output against the
    // microphone less its echo, which is the talker.
    double talker = 0.0, out = 0.0;
    for (size_t t = 2 * kRate + 2000; t < 3 * kRate; ++t) {
        talker += static_cast<double>(near[t]) * near[t];
        out += r.out[t + kLatency] * r.out[t + kLatency];
    }
    EXPECT_GT(10.0 * std::log10(out / talker), -10.0);
}

// Someone moves the device (a new path) and the playback's delay jumps by
// 30 ms: within about a second the ERLE is back, and the getter reports
// the new delay.
TEST(Echo, FollowsAChangeOfPathAndOfDelay) {
    constexpr uint32_t kRate = 16000;
    EchoRunner bf(kRate);
    const auto playback = speechlike(kRate, 7.0, 11);
    const EchoPath first(kRate, 320, 3), moved(kRate, 320, 8, 0.7), later(kRate, 800, 8, 0.7);
    const SceneRun r = run_scene(
        bf, playback,
        [&](long t) -> const EchoPath& { return t < 2 * static_cast<long>(kRate) ? first : t < 4 * static_cast<long>(kRate) ? moved : later; },
        {}, kNever);
    EXPECT_GT(erle(r, kRate, 1.5, 2.0), 25.0);
    EXPECT_GT(erle(r, kRate, 3.0, 4.0), 20.0);   // within a second of the new path
    EXPECT_GT(erle(r, kRate, 5.5, 7.0), 20.0);   // within 1.5 s of the new delay
    int32_t found = -1;
    ASSERT_EQ(OvuBf_Get_EchoDelay(bf.data(), &found), BF_OK);
    EXPECT_NEAR(found, 800, kFrame + 1);
}

// A reference that is clipped (the playback as given saturates: the echo
// follows what was given) and one missing for every tenth frame (run by
// OvuBf_Run, counted as silence): the canceller keeps in step.
TEST(Echo, ClippedOrMissingReference) {
    constexpr uint32_t kRate = 16000;
    {
        EchoRunner bf(kRate);
        auto playback = speechlike(kRate, 3.0, 11, 30000.0);
        for (int16_t& v : playback) v = std::abs(v) > 20000 ? (v > 0 ? 32767 : -32768) : v;
        const EchoPath path(kRate, 320, 3, 0.5);
        const SceneRun r = run_scene(bf, playback, [&](long) -> const EchoPath& { return path; }, {}, kNever);
        EXPECT_GT(erle(r, kRate, 1.5, 3.0), 25.0);
    }
    {
        EchoRunner bf(kRate);
        const auto playback = speechlike(kRate, 3.0, 11);
        const EchoPath path(kRate, 320, 3);
        const SceneRun r = run_scene(bf, playback, [&](long) -> const EchoPath& { return path; }, {},
                                [](size_t f) { return f % 10 == 9; });
        EXPECT_GT(erle(r, kRate, 1.5, 3.0), 15.0);
    }
}

// Who speaks, as the canceller tells it from the residual: through the far
// end alone after convergence, mostly the far end; while a talker as loud
// as the echo speaks, mostly the talker (and then the final gain is the
// speech one whatever the detector says). It tells the far end in every
// frame here and the talker in seven of ten; eight and six are asked.
TEST(Echo, TellsTheFarEndAloneFromDoubleTalk) {
    constexpr uint32_t kRate = DoubleTalkScene::kRate;
    EchoRunner bf(kRate);
    const DoubleTalkScene scene(3.0, 5.0);
    const auto& playback = scene.playback;
    const EchoPath& path = scene.path;
    const auto& near = scene.near;
    std::vector<int16_t> frame(kFrame * kMics);
    std::vector<double> echo_power, near_power;
    int far_frames = 0, far_told = 0, both_frames = 0, talker_told = 0;
    for (size_t f = 0; f < playback.size() / kFrame; ++f) {
        echo_power.push_back(0.0);
        near_power.push_back(0.0);
        for (int t = 0; t < kFrame; ++t) {
            const long i = static_cast<long>(f * kFrame) + t;
            const double n = near[static_cast<size_t>(i)];
            for (int m = 0; m < kMics; ++m) {
                const double e = path.at(playback, m, i);
                frame[static_cast<size_t>(kMics * t + m)] = clip16(e + n);
                if (m == 0) echo_power.back() += e * e, near_power.back() += n * n;
            }
        }
        ASSERT_EQ(bf.run_playback(frame.data(), &playback[f * kFrame]), BF_OK);
        // The canceller's word is about the suppressor's input, whose
        // newest hop is three frames old; frames well inside each period,
        // with the talker within 6 dB of the echo in double talk, count.
        if (f < 3) continue;
        const size_t then = f - 3;
        const double seconds = static_cast<double>(then * kFrame) / kRate;
        const ovu::EchoTalk talk = bf.state().echo.state->talk;
        if (seconds > 1.5 && seconds < 2.9 && echo_power[then] > 1e5 * kFrame) {
            ++far_frames;
            far_told += talk == ovu::EchoTalk::kFarEnd;
        }
        if (seconds > 3.2 && echo_power[then] > 1e5 * kFrame && near_power[then] > 0.25 * echo_power[then]) {
            ++both_frames;
            talker_told += talk == ovu::EchoTalk::kTalker;
        }
    }
    ASSERT_GT(far_frames, 50);
    ASSERT_GT(both_frames, 50);
    EXPECT_GT(far_told, far_frames * 8 / 10);
    EXPECT_GT(talker_told, both_frames * 6 / 10);
}

// The residual gain's four-bin form on the fast paths (reciprocals for the
// quotients) against the gain worked out here in double precision, over
// residuals from none to far above the signal and a frame of memory.
TEST(Echo, ResidualGainWithinItsBound) {
    ovu::NsState ns{};
    ovu::NsScratch frame{};
    std::vector<float> residual(ovu::kBins), memory(ovu::kBins), start(ovu::kBins);
    Lcg random(17);
    for (int k = 0; k < ovu::kBins; ++k) {
        frame.power[k] = static_cast<float>(std::pow(10.0, 6.0 * random.uniform()));
        residual[k] = k % 7 == 0 ? 0.0f : static_cast<float>(frame.power[k] * std::pow(10.0, 4.0 * random.uniform() - 2.0));
        start[k] = memory[k] = static_cast<float>(10.0 * random.uniform());
        ns.ns_output_spectrum[k] = {1.0f, -2.0f};
    }
    for (bool far_end : {true, false}) {
        ovu::NsState out = ns;
        memory = start;
        ovu::ns_suppress_echo(&out, &frame, std::span<const float, ovu::kBins>(residual.data(), ovu::kBins), far_end,
                              std::span<float, ovu::kBins>(memory.data(), ovu::kBins));
        const double over = far_end ? 4.0 : 1.5, take = far_end ? 0.2 : 0.5;
        for (int k = 0; k < ovu::kBins; ++k) {
            double g = 1.0, m = 0.0;
            if (residual[k] > 0.0f) {
                const double gamma = frame.power[k] / (over * residual[k]);
                const double xi = 0.9 * start[k] + take * std::max(gamma - 1.0, 0.0);
                g = std::max(xi / (1.0 + xi), 0.01);
                m = g * g * gamma;
            }
            EXPECT_NEAR(out.ns_output_spectrum[k].re, g, 1e-5 * g) << k;
            EXPECT_NEAR(out.ns_output_spectrum[k].im, -2.0 * g, 2e-5 * g) << k;
            EXPECT_NEAR(memory[k], m, 1e-5 * m + 1e-30) << k;
        }
    }
}

}  // namespace
