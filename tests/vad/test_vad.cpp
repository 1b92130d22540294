// The detector's exported functions: messages, refusals, the decision ring
// and its sensitivities, channel handling and whole-scene behaviour.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ovu.h"
#include "support/capture_stdout.h"
#include "vad/vad_signals.h"
#include "vad/vad_state.h"

namespace {

using ovu_test::burst_scene;
using ovu_test::capture_stdout;
using ovu_test::kFrame;
using ovu_test::kRate;

// A detector in its own malloc'd block, configured unless told otherwise.
struct Detector {
    // The member initialiser allocates before the constructor body runs, so Init gets a block of
    // the size the library asks for. The destructor passes it to OvuVad_Free, and nothing here
    // calls std::free.
    void* memory = std::malloc(OvuVad_GetBufferSize());
    void* handle = nullptr;

    // Init and Config run inside one capture, so their log lines stay out of the test output.
    // Config's status is not kept, so a test that cares about it calls config() or OvuVad_Config
    // itself.
    explicit Detector(uint32_t delay = 100, uint32_t sensitivity = VAD_SENSITIVITY_LOW,
                      uint32_t channels = 1) {
        const VadInitParam init{kFrame, channels, kRate};
        const VadConfigParam config{delay, sensitivity};
        capture_stdout([&] {
            handle = OvuVad_Init(memory, &init);
            OvuVad_Config(handle, &config);
        });
    }
    ~Detector() { OvuVad_Free(memory); }
    // Copying is deleted because a copy would hold the same block, and both destructors would pass
    // it to OvuVad_Free.
    Detector(const Detector&) = delete;
    Detector& operator=(const Detector&) = delete;

    ovu::VadState& state() { return *static_cast<ovu::VadState*>(handle); }
    int32_t run(const int16_t* frame) { return OvuVad_Run(handle, frame); }
    // Reconfigures a running detector without a new Init, so the decision ring keeps its history.
    // Gives 0 when the settings are accepted and -1 when they are refused.
    int32_t config(uint32_t delay, uint32_t sensitivity) {
        const VadConfigParam c{delay, sensitivity};
        int32_t r = 0;
        capture_stdout([&] { r = OvuVad_Config(handle, &c); });
        return r;
    }
    // Runs every frame of samples and returns the decisions.
    std::vector<int32_t> run_all(const std::vector<int16_t>& samples) {
        std::vector<int32_t> out;
        // Steps kFrame samples at a time, so this suits one-channel input only; two-channel tests
        // step by 2 * kFrame themselves. The length must be a whole number of frames, as the last
        // call gets a pointer to a full frame. State carries over, so a second run_all continues
        // where the first stopped.
        for (size_t f = 0; f * kFrame < samples.size(); ++f) out.push_back(run(&samples[f * kFrame]));
        return out;
    }
};

// 1-based number of the first frame that reports speech, 0 if none.
int first_report(const std::vector<int32_t>& decisions) {
    // Only a decision of exactly 1 counts as a report, so a refused frame's -1 is passed over.
    // Numbering from 1 leaves 0 free to mean that nothing was reported.
    for (size_t i = 0; i < decisions.size(); ++i)
        if (decisions[i] == 1) return static_cast<int>(i) + 1;
    return 0;
}

// 51 frames of noise for the warm-up, then a steady loud tone.
std::vector<int16_t> warmup_then_tone(int total) {
    // The burst length equals the whole scene length, so the tone never pauses once it starts.
    // With total = 80, frames 1 to 51 are noise and frames 52 to 80 are tone.
    return burst_scene(51, total, 0, total, ovu_test::kPeakMinus6dBFS);
}

TEST(VadApi, BufferSizeIs1060AndPrintsNothing) {
    uint32_t size = 0;
    EXPECT_EQ(capture_stdout([&] { size = OvuVad_GetBufferSize(); }), "");
    // The snapshot, alignment and fingerprint tests below use 1060 as a literal, so a change in
    // the record's size has to be carried into them too.
    EXPECT_EQ(size, 1060u);
}

// The result is 64 bits wide so that one field can hold a status such as -1 as well as the 0 or 1
// from comparing a handle with null.
struct Refusal {
    const char* name;
    std::function<int64_t(void* vad)> call;  // result, or 0/1 for a handle
    int64_t result;
    const char* output;
};

TEST(VadApi, RefusalsPrintTheirLinesAndChangeNothing) {
    const int16_t frame[kFrame] = {};
    const VadInitParam init{kFrame, 1, kRate};
    const VadInitParam too_long{257, 1, kRate};
    // Each bad record breaks one rule only: delay 10 is valid beside sensitivity 3, and
    // sensitivity 1 is valid beside delays 0 and 101, the values just outside the accepted range
    // of 1 to 100.
    const VadConfigParam bad_sensitivity{10, 3};
    const VadConfigParam zero_delay{0, 1};
    const VadConfigParam long_delay{101, 1};
    // The null-handle Config case also passes a bad sensitivity, yet expects only the handle's
    // line, which pins the handle check ahead of the settings check. A bad setting prints two
    // lines, first the specific cause and then the general error.
    const Refusal cases[] = {
        {"init null memory", [&](void*) { return OvuVad_Init(nullptr, &init) != nullptr; }, 0,
         "[ALGO_MSG_MSG] [VAD] The workingBufferAddress or vad_init is NULL\t\n"},
        {"init null record", [&](void* v) { return OvuVad_Init(v, nullptr) != nullptr; }, 0,
         "[ALGO_MSG_MSG] [VAD] The workingBufferAddress or vad_init is NULL\t\n"},
        {"init frame above 256", [&](void* v) { return OvuVad_Init(v, &too_long) != nullptr; }, 0,
         "[ALGO_MSG_MSG] [VAD] The point_number should not be above 256\t\n"},
        {"config null handle", [&](void*) { return OvuVad_Config(nullptr, &bad_sensitivity); }, -1,
         "[ALGO_MSG_MSG] [OvuVad_Config]The VadHandle is NULL\t\n"},
        {"config null record", [&](void* v) { return OvuVad_Config(v, nullptr); }, -1,
         "[ALGO_MSG_MSG] [OvuVad_Config]The configuration parameter is NULL\t\n"},
        {"config sensitivity 3", [&](void* v) { return OvuVad_Config(v, &bad_sensitivity); }, -1,
         "[ALGO_MSG_MSG] [VAD] Sensitivity config setting ERROR....\n"
         "[ALGO_MSG_MSG] [OvuVad_Config]The Configuration setting ERROR\t\n"},
        {"config delay 0", [&](void* v) { return OvuVad_Config(v, &zero_delay); }, -1,
         "[ALGO_MSG_MSG] [VAD] Delay frame config setting ERROR....\n"
         "[ALGO_MSG_MSG] [OvuVad_Config]The Configuration setting ERROR\t\n"},
        {"config delay 101", [&](void* v) { return OvuVad_Config(v, &long_delay); }, -1,
         "[ALGO_MSG_MSG] [VAD] Delay frame config setting ERROR....\n"
         "[ALGO_MSG_MSG] [OvuVad_Config]The Configuration setting ERROR\t\n"},
        {"run null handle", [&](void*) { return OvuVad_Run(nullptr, frame); }, -1,
         "[ALGO_MSG_MSG] [OvuVad_Run]The VadHandle is NULL\t\n"},
        {"run null input", [&](void* v) { return OvuVad_Run(v, nullptr); }, -1,
         "[ALGO_MSG_MSG] [OvuVad_Run]The input pointer is NULL\t\n"},
        {"free null handle", [&](void*) { return OvuVad_Free(nullptr); }, -1,
         "[ALGO_MSG_ERR]  [VAD]The handle is null!\t\n"},
    };
    for (const Refusal& c : cases) {
        // A fresh detector for each case keeps one refusal's effects from hiding or causing
        // another's.
        Detector d(40, VAD_SENSITIVITY_MIDDLE);
        // Some history in the ring and the core, so changes would show.
        const auto scene = warmup_then_tone(60);
        d.run_all(scene);
        std::vector<uint8_t> before(1060);
        std::memcpy(before.data(), d.handle, before.size());
        // No case expects 12345, so a result left unassigned cannot pass for a real status.
        int64_t result = 12345;
        const std::string out = capture_stdout([&] { result = c.call(d.handle); });
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_EQ(out, c.output) << c.name;
        // The comparison covers the raw bytes of the whole record, so a change to the settings,
        // the ring, the core or any padding fails the case.
        EXPECT_EQ(std::memcmp(before.data(), d.handle, before.size()), 0) << c.name;
    }
}

// The record holds 32-bit fields: memory off a 4-byte boundary is refused
// by init before anything is written, and by config and run before they
// read it.
TEST(VadApi, MemoryOffTheFourByteBoundaryIsRefused) {
    const VadInitParam init{kFrame, 1, kRate};
    const VadConfigParam config{10, VAD_SENSITIVITY_LOW};
    const int16_t frame[kFrame] = {};
    // The uint32_t elements put the base on a 4-byte boundary, so offset % 4 alone decides whether
    // an address is aligned. The storage is 273 words, or 1092 bytes, and the furthest record ends
    // at 15 + 1060 = 1075, inside it.
    std::vector<uint32_t> storage(1060 / 4 + 8);
    auto* base = reinterpret_cast<uint8_t*>(storage.data());
    for (uint32_t offset = 1; offset < 16; ++offset) {
        void* memory = base + offset;
        // Refilled on each pass because an accepted Init at offset 4, 8 or 12 overwrites the
        // pattern that the byte check at the end of the loop relies on.
        std::memset(base, 0x5A, storage.size() * 4);
        void* handle = nullptr;
        const std::string out = capture_stdout([&] { handle = OvuVad_Init(memory, &init); });
        // At least one of offsets 4, 8 and 12 is not on an 8-byte boundary, so a stricter
        // alignment demand in Init would fail here.
        if (offset % 4 == 0) {
            EXPECT_EQ(handle, memory) << "offset " << offset;
            EXPECT_EQ(out, "");
            continue;
        }
        EXPECT_EQ(handle, nullptr) << "offset " << offset;
        EXPECT_EQ(out, "[ALGO_MSG_MSG] [OvuVad_Init]The working buffer is not aligned to 4 bytes\t\n");
        int32_t result = 0;
        // Init returned null, so the raw address is passed instead. The bytes there are still the
        // fill pattern and not a valid record, so the address has to be checked before any field
        // is read.
        EXPECT_EQ(capture_stdout([&] { result = OvuVad_Config(memory, &config); }),
                  "[ALGO_MSG_MSG] [OvuVad_Config]The working buffer is not aligned to 4 bytes\t\n");
        EXPECT_EQ(result, -1);
        EXPECT_EQ(capture_stdout([&] { result = OvuVad_Run(memory, frame); }),
                  "[ALGO_MSG_MSG] [OvuVad_Run]The working buffer is not aligned to 4 bytes\t\n");
        EXPECT_EQ(result, -1);
        for (size_t i = 0; i < storage.size() * 4; ++i) ASSERT_EQ(base[i], 0x5A) << "offset " << offset;
    }
}

TEST(VadApi, RunBeforeConfigIsRefused) {
    // Detector is not used here because its constructor always calls Config, and this test needs
    // the state between Init and Config.
    void* memory = std::malloc(OvuVad_GetBufferSize());
    const VadInitParam init{kFrame, 1, kRate};
    void* vad = nullptr;
    capture_stdout([&] { vad = OvuVad_Init(memory, &init); });
    ASSERT_EQ(vad, memory);
    const int16_t frame[kFrame] = {};
    int32_t result = 0;
    const std::string out = capture_stdout([&] { result = OvuVad_Run(vad, frame); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(out, "[ALGO_MSG_MSG] [OvuVad_Run]OvuVad_Config must be called before Run\t\n");
    // Init leaves the ring at zero, so a refused Run that still recorded a decision could show up
    // in these 100 slots.
    for (int i = 0; i < 100; ++i) EXPECT_EQ(static_cast<ovu::VadState*>(vad)->ring[i], 0);
    EXPECT_EQ(OvuVad_Free(vad), 0);
}

TEST(VadApi, InitClearsTheWholeRecordAndKeepsTheParameters) {
    // The non-zero fill exposes any byte that Init fails to write; zeroed memory would hide it.
    std::vector<uint8_t> memory(1060, 0xAB);
    const VadInitParam init{100, 2, 8000};
    void* vad = nullptr;
    EXPECT_EQ(capture_stdout([&] { vad = OvuVad_Init(memory.data(), &init); }), "");
    ASSERT_EQ(vad, memory.data());
    const auto& s = *static_cast<ovu::VadState*>(vad);
    EXPECT_EQ(s.sample_rate, 8000u);
    EXPECT_EQ(s.channel_number, 2u);
    EXPECT_EQ(s.point_number, 100u);
    const size_t params = 3 * sizeof(uint32_t);
    // The three parameters take the first 12 bytes, so bytes 12 to 1059 must all be zero. A
    // parameter stored further along, or an extra non-zero default, fails here.
    for (size_t i = params; i < memory.size(); ++i) ASSERT_EQ(memory[i], 0) << "byte " << i;
}

struct SensitivityCase {
    uint32_t sensitivity;
    const char* lines;
    int32_t threshold;
    int first_report;  // with 51 noise frames, then a tone from frame 52
};
// A report needs more voiced frames in the window than the threshold, so the first one comes at
// frame 51 + threshold + 1. For Low that is 51 + 5 + 1 = 57, the sixth tone frame.
const SensitivityCase kSensitivity[] = {
    {VAD_SENSITIVITY_LOW, "[VAD] Delay frame: 100\n[VAD] Sensitivity: Low\n", 5, 57},
    {VAD_SENSITIVITY_MIDDLE, "[VAD] Delay frame: 100\n[VAD] Sensitivity: Middle\n", 3, 55},
    {VAD_SENSITIVITY_HIGH, "[VAD] Delay frame: 100\n[VAD] Sensitivity: High\n", 1, 53},
};

TEST(VadApi, SensitivitiesSetTheirThresholdAndFirstReport) {
    const auto scene = warmup_then_tone(80);
    for (const SensitivityCase& c : kSensitivity) {
        Detector d(100, VAD_SENSITIVITY_LOW);
        const VadConfigParam config{100, c.sensitivity};
        int32_t result = -1;
        EXPECT_EQ(capture_stdout([&] { result = OvuVad_Config(d.handle, &config); }), c.lines);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(d.state().threshold, c.threshold);
        EXPECT_EQ(d.state().window_length, 100u);
        EXPECT_EQ(first_report(d.run_all(scene)), c.first_report) << c.lines;
    }
}

TEST(VadApi, RejectedConfigKeepsTheEarlierSettingsInForce) {
    const auto scene = warmup_then_tone(80);
    Detector reference(100, VAD_SENSITIVITY_HIGH);
    Detector d(100, VAD_SENSITIVITY_HIGH);
    // Delay 7 is valid and only sensitivity 3 is wrong, so this also shows that a refused record
    // is not half applied: the window stays at 100 and does not become 7.
    EXPECT_EQ(d.config(7, 3), -1);
    EXPECT_EQ(d.state().window_length, 100u);
    EXPECT_EQ(d.state().threshold, 1);
    EXPECT_EQ(d.run_all(scene), reference.run_all(scene));
}

TEST(VadApi, WindowNotAboveTheThresholdNeverReports) {
    // Five slots can hold at most five voiced frames, and Low needs more than five, so even an
    // endless tone is not reported. Six slots are just enough.
    Detector d(5, VAD_SENSITIVITY_LOW);
    const auto decisions = d.run_all(warmup_then_tone(200));
    EXPECT_EQ(first_report(decisions), 0);
    // The tone is voiced: a wider window does report it.
    Detector wide(6, VAD_SENSITIVITY_LOW);
    EXPECT_NE(first_report(wide.run_all(warmup_then_tone(200))), 0);
}

TEST(VadApi, ShortenedWindowKeepsCountingOldSlots) {
    // 100 voiced frames fill the ring; then the window shrinks to 10 and
    // 20 quiet frames follow. Slots 10 to 99 still hold voiced entries.
    auto scene = warmup_then_tone(151);
    // The quiet lead is as long as the scene, so no tone follows it.
    const auto quiet = burst_scene(20, 0, 1, 20, 0, 7);
    Detector d(100, VAD_SENSITIVITY_LOW);
    d.run_all(scene);
    ASSERT_EQ(d.config(10, VAD_SENSITIVITY_LOW), 0);
    const auto after = d.run_all(quiet);
    for (size_t i = 0; i < 10; ++i) ASSERT_EQ(d.state().ring[i], 0);
    // Twenty quiet frames write each of the first ten slots twice, but the count still takes in
    // the 90 voiced entries in slots 10 to 99, far above the threshold of 5.
    EXPECT_EQ(after.back(), 1);
    // A fresh detector with the short window reports nothing after the same pause.
    Detector fresh(10, VAD_SENSITIVITY_LOW);
    // This detector had a ten-slot window from the start, so it never wrote slots 10 to 99, and
    // the quiet frames replace everything it had recorded.
    fresh.run_all(scene);
    EXPECT_EQ(fresh.run_all(quiet).back(), 0);
}

TEST(VadApi, AllZeroInputNeverReports) {
    // High has the lowest threshold, so just two voiced frames within the window would be enough
    // to fail this test.
    Detector d(100, VAD_SENSITIVITY_HIGH);
    const std::vector<int16_t> zeros(300 * kFrame, 0);
    EXPECT_EQ(first_report(d.run_all(zeros)), 0);
}

struct LevelCase {
    int32_t peak;
    bool detected;
};

TEST(VadApi, HarmonicBurstsAreReportedAfterWarmupAndStopInPauses) {
    // 60 frames of noise, then bursts of 30 frames of tone with pauses of
    // 160 frames, longer than the 100-frame window.
    constexpr int kLead = 60, kOn = 30, kOff = 160, kTotal = 60 + 3 * 190;
    const LevelCase levels[] = {
        {ovu_test::kPeakMinus6dBFS, true},
        {ovu_test::kPeakMinus12dBFS, true},
        {ovu_test::kPeakMinus18dBFS, false},
    };
    for (const LevelCase& level : levels) {
        Detector d(100, VAD_SENSITIVITY_LOW);
        const auto decisions = d.run_all(burst_scene(kLead, kOn, kOff, kTotal, level.peak));
        for (int burst = 0; burst < 3; ++burst) {
            // Bursts start at indices 60, 250 and 440, since each cycle is 30 + 160 = 190 frames.
            // The lead of 60 outlasts the 51-frame warm-up, so the first burst is judged by a
            // detector that has finished learning.
            const int start = kLead + burst * (kOn + kOff);
            int reported = 0;
            for (int f = start; f < start + kOn; ++f) reported += decisions[f];
            if (level.detected) {
                // Not all 30 frames can report, because at Low sensitivity the first five voiced
                // frames only build up the count. More than half is required.
                EXPECT_GT(reported, kOn / 2) << "peak " << level.peak << " burst " << burst;
                // Quiet again before the next burst begins.
                EXPECT_EQ(decisions[start + kOn + kOff - 1], 0) << "peak " << level.peak;
            } else {
                EXPECT_EQ(reported, 0) << "peak " << level.peak << " burst " << burst;
            }
        }
        for (int f = 0; f < kLead; ++f) ASSERT_EQ(decisions[f], 0);
    }
}

TEST(VadApi, TwoChannelInputIsThePairwiseMeanTruncatedTowardZero) {
    // Pairs that show the rounding, then a scene whose channels differ.
    const int16_t pairs[][3] = {{3, 0, 1}, {-3, 0, -1}, {INT16_MIN, INT16_MIN, INT16_MIN},
                                {INT16_MAX, INT16_MAX, INT16_MAX}, {-5, 2, -1}};
    // Channel counts 0, 2 and 4 must all behave alike, reading two interleaved samples for each
    // frame sample.
    for (uint32_t channels : {0u, 2u, 4u}) {
        Detector d(100, VAD_SENSITIVITY_HIGH, channels);
        // Exactly two samples per frame sample: reading beyond would be caught.
        std::vector<int16_t> input(2 * kFrame, 0);
        for (size_t i = 0; i < std::size(pairs); ++i) {
            input[2 * i] = pairs[i][0];
            input[2 * i + 1] = pairs[i][1];
        }
        d.run(input.data());
        // The state's frame holds the mixed-down input of the last run. The pair -3 and 0 must
        // give -1, where an arithmetic shift would give -2, and the INT16_MIN pair sums to -65536,
        // which needs more than 16 bits before halving.
        for (size_t i = 0; i < std::size(pairs); ++i) EXPECT_EQ(d.state().frame[i], pairs[i][2]);

        const auto left = burst_scene(51, 20, 10, 150, ovu_test::kPeakMinus6dBFS, 3);
        const auto right = burst_scene(55, 20, 10, 150, ovu_test::kPeakMinus12dBFS, 4);
        std::vector<int16_t> stereo(2 * left.size()), mean(left.size());
        for (size_t i = 0; i < left.size(); ++i) {
            stereo[2 * i] = left[i];
            stereo[2 * i + 1] = right[i];
            // The addition is done in int, so it cannot overflow, and C++ integer division
            // truncates toward zero, which is the rounding expected of the detector.
            mean[i] = static_cast<int16_t>((left[i] + right[i]) / 2);
        }
        Detector two(100, VAD_SENSITIVITY_HIGH, channels);
        Detector mono(100, VAD_SENSITIVITY_HIGH, 1);
        std::vector<int32_t> from_stereo;
        for (size_t f = 0; f < left.size() / kFrame; ++f) from_stereo.push_back(two.run(&stereo[2 * f * kFrame]));
        EXPECT_EQ(from_stereo, mono.run_all(mean)) << "channels " << channels;
    }
}

TEST(VadApi, FramesAtOddAddressesGiveTheSameDecisions) {
    // One byte past a 2-byte boundary, mono and two channels.
    const auto left = burst_scene(51, 20, 10, 150, ovu_test::kPeakMinus6dBFS, 3);
    for (uint32_t channels : {1u, 2u}) {
        std::vector<int16_t> samples(channels * left.size());
        // With two channels each sample is written to both sides, so the pairwise mean gives back
        // the original signal.
        for (size_t i = 0; i < samples.size(); ++i) samples[i] = left[i / channels];
        Detector aligned(100, VAD_SENSITIVITY_HIGH, channels), odd(100, VAD_SENSITIVITY_HIGH, channels);
        // The frame starts one byte in, and the two spare bytes leave room for that shift.
        std::vector<unsigned char> bytes(2 * channels * kFrame + 2);
        auto* frame = reinterpret_cast<int16_t*>(bytes.data() + 1);
        for (size_t f = 0; f < left.size() / kFrame; ++f) {
            std::memcpy(static_cast<void*>(frame), &samples[channels * f * kFrame], 2 * channels * kFrame);
            // Both detectors advance together and the assertion stops at the first difference,
            // since later frames would build on states that had already parted.
            ASSERT_EQ(odd.run(frame), aligned.run(&samples[channels * f * kFrame])) << channels << " channels, frame " << f;
        }
    }
}

// FNV-1a over the decisions and the final state: the same on every target.
uint64_t fingerprint(const std::vector<int32_t>& decisions, const void* state, size_t size) {
    uint64_t h = 1469598103934665603ull;
    // The hash is captured by reference, so the decisions and then the state feed one running
    // value, and the order of the bytes matters.
    auto mix = [&](const uint8_t* p, size_t n) {
        for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    };
    // The integers are hashed as they lie in memory, so the result depends on byte order; x86_64
    // and armhf Linux are both little-endian.
    for (int32_t d : decisions) mix(reinterpret_cast<const uint8_t*>(&d), sizeof d);
    mix(static_cast<const uint8_t*>(state), size);
    return h;
}

TEST(VadApi, SceneResultsAreTheSameOnEveryTarget) {
    // Mixed levels, gaps and noise; the fingerprint was taken on x86_64 and
    // must come out the same on armhf.
    auto scene = burst_scene(30, 13, 41, 700, ovu_test::kPeakMinus12dBFS, 11);
    const auto loud = burst_scene(200, 9, 17, 700, ovu_test::kPeakMinus6dBFS, 12);
    for (size_t i = 0; i < scene.size(); ++i) {
        // The sum is formed in int and clamped, so loud overlaps flatten at the limits and do not
        // wrap: 30000 + 10000 becomes 32767.
        scene[i] = static_cast<int16_t>(std::clamp(scene[i] + loud[i], -32768, 32767));
    }
    Detector d(37, VAD_SENSITIVITY_MIDDLE);
    const auto decisions = d.run_all(scene);
    int reports = 0;
    for (int32_t x : decisions) reports += x;
    // Makes sure the scene exercises real reports, so the fingerprint cannot settle on a run where
    // nothing was detected.
    EXPECT_GT(reports, 0);
    // The hash takes in the raw record, so a change to its layout alters the value even when the
    // decisions stay the same. On a mismatch the actual value is printed in hex.
    EXPECT_EQ(fingerprint(decisions, d.handle, 1060), 0x18a6fe4354240f7dull) << std::hex << fingerprint(decisions, d.handle, 1060);
}

}  // namespace
