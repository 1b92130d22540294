// The frame driver: refusals, the silence test, the adaptation decision and
// the covariance window counters.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/bf_fixture.h"
#include "support/lcg.h"

namespace {

using ovu_test::BfBuffer;
using ovu_test::BfRunner;
using ovu_test::capture_stdout;

// Drives OvuBf_Run one 128-instant, four-microphone frame at a time and reads the handle's
// internal state afterwards to see which path the frame took. A call can be refused before any
// state changes, pass as silence that leaves the output alone, or be processed, with or without
// adapting the covariance and weights. The adaptation and window counters serve as the probe that
// tells these paths apart. BfBuffer gives the refusal test a handle in a chosen stage of setup,
// while BfRunner gives the other tests one ready to run. The later tests feed extreme or fading
// signals and check that the stored floats stay finite and out of the subnormal range.
const std::string kErr = "[ALGO_MSG_ERR] ";

// Seeded noise on all four microphones at about -20 dBFS.
std::vector<int16_t> noise_frame(uint32_t& seed) {
    std::vector<int16_t> frame(512);
    for (auto& s : frame) {
        ovu_test::lcg_step(seed);
        // The top 16 bits give 0 to 65535, divided by 10 gives 0 to 6553, so samples lie in -3276
        // to 3277, a tenth of full scale.
        s = static_cast<int16_t>(static_cast<int32_t>(seed >> 16) / 10 - 3276);
    }
    return frame;
}

// One refused call: prepare brings a fresh buffer to the wanted stage, the null flags pick which
// arguments are passed as null, and line is the exact text expected on stdout.
struct RunRefusal {
    const char* name;
    std::function<void(BfBuffer&)> prepare;
    bool null_input, null_output, null_values, null_handle;
    uint32_t status;
    std::string line;
};

TEST(BfRun, RefusalsChangeNothingAndWriteNoOutput) {
    auto initialised = [](BfBuffer& b) { b.init(); };
    auto configured = [](BfBuffer& b) { b.init(); b.config(); };
    // Two cases pin the order and separation of the checks. With both values and handle null, the
    // input error wins, so the data pointers are tested first. Clearing only init_state after a
    // full setup gives BF_ERR_NOT_INIT, while a buffer that was never initialised gives
    // BF_ERR_INVALID_HANDLE.
    const RunRefusal cases[] = {
        {"null input", configured, true, false, false, false, BF_ERR_NULL_INPUT,
         kErr + " [BF]The input pointer is NULL\t\n"},
        {"null output", configured, false, true, false, false, BF_ERR_NULL_INPUT,
         kErr + " [BF]The input pointer is NULL\t\n"},
        {"null values", configured, false, false, true, false, BF_ERR_NULL_INPUT,
         kErr + " [BF]The input pointer is NULL\t\n"},
        {"null values before null handle", [](BfBuffer&) {}, false, false, true, true, BF_ERR_NULL_INPUT,
         kErr + " [BF]The input pointer is NULL\t\n"},
        {"null handle", [](BfBuffer&) {}, false, false, false, true, BF_ERR_INVALID_HANDLE,
         kErr + "[BF] The handle is NULL!!\r\n"},
        {"never initialised", [](BfBuffer&) {}, false, false, false, false, BF_ERR_INVALID_HANDLE,
         kErr + " [BF]The handle pointer seems invalid in OvuBf_Run \t\n"},
        {"init word cleared", [](BfBuffer& b) { b.init(); b.config(); b.state().init_state = 0; },
         false, false, false, false, BF_ERR_NOT_INIT, kErr + "[BF]Please call OvuBf_Init first!\t\n"},
        {"before config", initialised, false, false, false, false, BF_ERR_NOT_CONFIGURED,
         kErr + " [BF]Config must called before Run.\t\n"},
        {"config in progress", [](BfBuffer& b) { b.init(); b.config(); b.state().config_state = 0; },
         false, false, false, false, BF_ERR_BUSY, kErr + " [BF]Config is being called.\t\n"},
    };
    uint32_t seed = 1;
    const auto input = noise_frame(seed);
    for (const RunRefusal& c : cases) {
        BfBuffer b;
        c.prepare(b);
        // Taken after prepare, so the setup's own writes don't count and a difference can only
        // come from the refused call.
        const auto before = b.snapshot();
        // 0x1234 is a marker: a refusal that cleared or wrote the output would replace it.
        std::vector<int16_t> output(128, 0x1234);
        const int32_t values[3] = {0, 0, 0};
        uint32_t status = 0;
        const std::string out = capture_stdout([&] {
            status = OvuBf_Run(c.null_handle ? nullptr : b.data(), c.null_input ? nullptr : input.data(),
                               c.null_output ? nullptr : output.data(), c.null_values ? nullptr : values);
        });
        EXPECT_EQ(status, c.status) << c.name;
        EXPECT_EQ(out, c.line) << c.name;
        EXPECT_TRUE(b.snapshot() == before) << c.name;
        for (int16_t s : output) ASSERT_EQ(s, 0x1234) << c.name;
    }
}

// A frame of zeros on a fresh handle returns BF_OK and prints nothing, yet must not count as an
// adaptation or take a slot in the covariance window.
TEST(BfRun, SilenceMovesTheHistoriesOnlyAndLeavesTheOutput) {
    BfRunner r;
    const std::vector<int16_t> zeros(512, 0);
    std::fill(r.output.begin(), r.output.end(), 0x1234);
    const uint32_t vad_frames_before = r.state().vad.ring_position;
    EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(r.run(zeros.data()), BF_OK); }), "");
    for (int16_t s : r.output) ASSERT_EQ(s, 0x1234);
    EXPECT_EQ(r.state().run_state, 1);
    EXPECT_EQ(r.state().cov.adapt_count, 0);
    EXPECT_EQ(r.state().cov.history_count, 0);
    EXPECT_NE(r.state().vad.ring_position, vad_frames_before);  // the detector saw the frame
    // A silent frame takes the short path through the run, and the handle must still accept a new
    // configuration after it.
    EXPECT_EQ(r.config(), BF_OK);
}

TEST(BfRun, SampleBuffersAtOddAddressesGiveTheSameFrames) {
    // The input and the output at one byte past a 2-byte boundary, alone and
    // together, against the same frames at aligned addresses; a silent frame
    // leaves an odd output as it leaves an aligned one.
    struct Case {
        const char* name;
        bool odd_input, odd_output;
    };
    const Case cases[] = {{"input", true, false}, {"output", false, true}, {"both", true, true}};
    for (const Case& c : cases) {
        BfRunner aligned, odd;
        // Two spare bytes leave room for the frame to start one byte in. The 16-byte alignment of
        // the array makes that start odd for certain.
        alignas(16) unsigned char input_bytes[2 * 512 + 2];
        alignas(16) unsigned char output_bytes[2 * 128 + 2];
        auto* odd_in = reinterpret_cast<int16_t*>(input_bytes + (c.odd_input ? 1 : 0));
        auto* odd_out = reinterpret_cast<int16_t*>(output_bytes + (c.odd_output ? 1 : 0));
        uint32_t seed = 7;
        for (int f = 0; f < 40; ++f) {
            std::vector<int16_t> frame = noise_frame(seed);
            if (f >= 30) std::fill(frame.begin(), frame.end(), 0);  // four frames on, silence
            // Copied as bytes through void pointers, since an int16_t access here would assume an
            // alignment the odd address lacks.
            std::memcpy(static_cast<void*>(odd_in), frame.data(), 2 * 512);
            // Both outputs start with the same 0x5A bytes. On silent frames nothing is written, so
            // the comparison below then checks that both keep the pattern.
            std::memset(output_bytes, 0x5A, sizeof output_bytes);
            std::fill(aligned.output.begin(), aligned.output.end(), static_cast<int16_t>(0x5A5A));
            ASSERT_EQ(aligned.run(frame.data()), BF_OK);
            // Called directly rather than through run, which would use the runner's own output
            // buffer instead of the odd one.
            ASSERT_EQ(OvuBf_Run(odd.data(), odd_in, odd_out, odd.values), BF_OK);
            std::vector<int16_t> got(128);
            std::memcpy(got.data(), static_cast<const void*>(odd_out), 2 * 128);
            ASSERT_EQ(got, aligned.output) << c.name << ", frame " << f;
        }
    }
}

TEST(BfRun, OneSampleOfMicrophoneZeroKeepsItsHistorySoundingForFourFrames) {
    // A single sample of 1 or -1 on microphone 0, at either end of a frame,
    // makes that frame and the three after it sound (processed, adapting)
    // and the fifth silence again, wherever the hops lie in the history; a
    // sample on another microphone alone is silence.
    struct Case {
        const char* name;
        int mic, instant;
        int16_t value;
        int sounding;
    };
    // The last number is the expected adapt_count. Only microphone 0 decides silence, so the
    // sample on microphone 1 leaves it at 0.
    const Case cases[] = {{"first instant", 0, 0, 1, 4},
                          {"last instant", 0, 127, -1, 4},
                          {"microphone 1", 1, 64, 1, 0}};
    for (const Case& c : cases) {
        // Zero to three silent frames first shift where the sample's hop lands in the four-frame
        // history, so each position is tried.
        for (int lead = 0; lead < 4; ++lead) {
            BfRunner r;
            const std::vector<int16_t> zeros(512, 0);
            for (int f = 0; f < lead; ++f) ASSERT_EQ(r.run(zeros.data()), BF_OK);
            std::vector<int16_t> frame(512, 0);
            frame[static_cast<size_t>(4 * c.instant + c.mic)] = c.value;
            ASSERT_EQ(r.run(frame.data()), BF_OK);
            // With the sample's own frame this makes five frames. A count of 4 shows that the
            // fifth was silent again, since a sounding frame adapts here.
            for (int f = 0; f < 4; ++f) ASSERT_EQ(r.run(zeros.data()), BF_OK);
            EXPECT_EQ(r.state().cov.adapt_count, c.sounding) << c.name << ", " << lead << " silent frames first";
        }
    }
}

// The silence test looks for zeros, not for a lack of change: a constant 1 is sound, and a single
// such frame already adapts and gives nonzero weights.
TEST(BfRun, ConstantInputIsProcessedAndAdapts) {
    BfRunner r;
    const std::vector<int16_t> ones(512, 1);
    ASSERT_EQ(r.run(ones.data()), BF_OK);
    EXPECT_EQ(r.state().cov.adapt_count, 1);
    EXPECT_EQ(r.state().cov.history_count, 1);
    EXPECT_EQ(r.state().cov.history_slot, 1);
    EXPECT_NE(r.state().beam.weights[0][0].re, 0.0f);
}

// The window has 24 slots used in a ring. The 24th adaptation wraps history_slot to 0 and sets
// history_full; the 25th reuses slot 0 and moves on to 1. From then on history_count stays at 24
// while adapt_count goes on counting.
TEST(BfRun, WindowCountersAfter24And25Adaptations) {
    BfRunner r;
    uint32_t seed = 5;
    for (int f = 1; f <= 25; ++f) {
        ASSERT_EQ(r.run(noise_frame(seed).data()), BF_OK);
        if (f == 24) {
            EXPECT_EQ(r.state().cov.history_full, 1);
            EXPECT_EQ(r.state().cov.history_slot, 0);
            EXPECT_EQ(r.state().cov.history_count, 24);
        }
    }
    EXPECT_EQ(r.state().cov.history_slot, 1);
    EXPECT_EQ(r.state().cov.adapt_count, 25);
    EXPECT_EQ(r.state().cov.history_count, 24);
}

TEST(BfRun, AdaptationCountStopsAtItsTop) {
    BfRunner r;
    // Starts one below the top: the first frame reaches INT32_MAX, and the next two must hold it
    // there, as one more increment would overflow a signed integer.
    r.state().cov.adapt_count = INT32_MAX - 1;
    uint32_t seed = 9;
    for (int f = 0; f < 3; ++f) ASSERT_EQ(r.run(noise_frame(seed).data()), BF_OK);
    EXPECT_EQ(r.state().cov.adapt_count, INT32_MAX);
}

TEST(BfRun, VoicedFramesDoNotAdaptWhenTheDetectorGates) {
    BfConfigParam gated = ovu_test::default_config();
    gated.vad_enable = 1;
    BfRunner r(gated);
    // Every slot of the built-in detector's ring voiced: each frame is speech.
    for (int32_t& slot : r.state().vad.ring) slot = 1;
    uint32_t seed = 3;
    for (int f = 0; f < 40; ++f) {
        ASSERT_EQ(r.run(noise_frame(seed).data()), BF_OK);
        for (int16_t s : r.output) ASSERT_EQ(s, 0) << "frame " << f;  // no weights, no beam
    }
    // All 40 frames were withheld from adaptation, so the counters and a sample weight still have
    // their initial zeros.
    EXPECT_EQ(r.state().cov.adapt_count, 0);
    EXPECT_EQ(r.state().cov.history_count, 0);
    EXPECT_EQ(r.state().beam.weights[100][2].re, 0.0f);

    // Without gating the same frames adapt.
    BfRunner ungated;
    for (int32_t& slot : ungated.state().vad.ring) slot = 1;
    ASSERT_EQ(ungated.run(noise_frame(seed).data()), BF_OK);
    EXPECT_EQ(ungated.state().cov.adapt_count, 1);
}

// Every weight and covariance element finite.
bool state_finite(const ovu::BfState& s) {
    for (int k = 0; k < ovu::kBins; ++k) {
        for (int m = 0; m < 4; ++m) {
            if (!std::isfinite(s.beam.weights[k][m].re) || !std::isfinite(s.beam.weights[k][m].im)) return false;
        }
        for (const auto& e : s.cov.noise_cov[k].e) {
            if (!std::isfinite(e.re) || !std::isfinite(e.im)) return false;
        }
    }
    return true;
}

// A signal generator, called for each microphone within each instant. The seed is shared by
// reference, so the random cases step it on each call, even where they return 0, and a dead
// microphone doesn't shift the others' sequence.
struct HardInput {
    const char* name;
    std::function<int16_t(int frame, int t, int mic, uint32_t& seed)> sample;
};

TEST(BfRun, HardInputsKeepTheStateFinite) {
    const HardInput inputs[] = {
        {"random", [](int, int, int, uint32_t& seed) {
             ovu_test::lcg_step(seed);
             return static_cast<int16_t>(seed >> 16);
         }},
        {"full scale square", [](int, int t, int, uint32_t&) {
             return static_cast<int16_t>((t / 4) % 2 ? INT16_MIN : INT16_MAX);
         }},
        {"one dead microphone", [](int, int, int mic, uint32_t& seed) {
             ovu_test::lcg_step(seed);
             return mic == 2 ? int16_t{0} : static_cast<int16_t>(static_cast<int32_t>(seed >> 16) / 4 - 8192);
         }},
        {"a microphone that dies later", [](int frame, int, int mic, uint32_t& seed) {
             ovu_test::lcg_step(seed);
             if (mic == 1 && frame >= 30) return int16_t{0};
             return static_cast<int16_t>(static_cast<int32_t>(seed >> 16) / 4 - 8192);
         }},
        {"one sample of signal", [](int frame, int t, int mic, uint32_t&) {
             return static_cast<int16_t>(frame == 0 && t == 0 && mic == 0 ? 1 : 0);
         }},
    };
    // Both values of noise_estimation are run, each input on a fresh runner with the seed
    // restarted at 17.
    for (int mode = 0; mode <= 1; ++mode) {
        for (const HardInput& in : inputs) {
            BfConfigParam c = ovu_test::default_config();
            c.noise_estimation = static_cast<uint32_t>(mode);
            BfRunner r(c);
            uint32_t seed = 17;
            std::vector<int16_t> frame(512);
            for (int f = 0; f < 80; ++f) {
                for (int t = 0; t < 128; ++t)
                    for (int m = 0; m < 4; ++m) frame[4 * t + m] = in.sample(f, t, m, seed);
                ASSERT_EQ(r.run(frame.data()), BF_OK);
            }
            EXPECT_TRUE(state_finite(r.state())) << in.name << ", mode " << mode;
        }
    }
}

// Counts the subnormal floats in an array of floats.
size_t subnormals(const void* p, size_t bytes) {
    const auto* f = static_cast<const float*>(p);
    size_t n = 0;
    for (size_t i = 0; i < bytes / sizeof(float); ++i) n += std::fpclassify(f[i]) == FP_SUBNORMAL;
    return n;
}

TEST(BfRun, AveragesNeverDecayIntoSubnormalFloats) {
    // Noise, then about one step of it: without flushing, the trackers'
    // SNR memory drops below the normal range within a few hundred frames,
    // and subnormal arithmetic is slow.
    BfRunner r;
    uint32_t seed = 41;
    std::vector<int16_t> frame(512);
    for (int f = 0; f < 400; ++f) {
        // Samples span -8000 to 8000 for 250 frames, then only -1, 0 and 1 for 150. The quiet part
        // isn't all zeros, so frames keep being processed while the averages decay.
        const uint32_t amplitude = f < 250 ? 8000 : 1;
        for (auto& x : frame) {
            ovu_test::lcg_step(seed);
            x = static_cast<int16_t>(static_cast<int32_t>((seed >> 16) % (2 * amplitude + 1)) - static_cast<int32_t>(amplitude));
        }
        ASSERT_EQ(r.run(frame.data()), BF_OK);
    }
    const ovu::BfState& s = r.state();
    EXPECT_EQ(subnormals(s.cov.snr_memory, sizeof s.cov.snr_memory), 0u);
    EXPECT_EQ(subnormals(s.cov.noise_psd, sizeof s.cov.noise_psd), 0u);
    EXPECT_EQ(subnormals(s.cov.noise_cov, sizeof s.cov.noise_cov), 0u);
    EXPECT_EQ(subnormals(s.beam.weights, sizeof s.beam.weights), 0u);
    // Covers the members from noise_power up to window_counter by their layout. An integer member
    // placed between them would be misread: a small one such as 24 has the bit pattern of a
    // subnormal float.
    EXPECT_EQ(subnormals(s.ns.noise_power, offsetof(ovu::NsState, window_counter) - offsetof(ovu::NsState, noise_power)), 0u);
    // The length is counted from the start of NsScratch, so the range ends at work only while
    // power is its first member.
    EXPECT_EQ(subnormals(s.scratch.ns.power, offsetof(ovu::NsScratch, work)), 0u);
}

}  // namespace
