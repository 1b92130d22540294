// The fast paths against the plain reference paths, and the plain paths
// of each target against their stored output.
//
// The plain paths' output of eight frames of speech on the talker scene, at
// every rate and in both averaging modes, is stored below (generated on
// x86_64 with -DOVU_FAST_PATHS=OFF by running FastPaths with
// OVU_PRINT_PLAIN_FRAMES=1). A plain build reproduces it to within one step
// (the transform library's builds differ in the last bits between targets);
// a fast build agrees with it to within kFastFloorDb, output power over
// difference power.
//
// LongRun runs the long inputs (long_inputs.h) through the fast paths and,
// in the same program, through the plain twin (the library built once more
// with the plain paths, plain_twin.h), and holds the two within 60 dB in
// every second. The plain output of each run is also held to the bit to its
// stored hash for the target (every build of one target gives the same
// bits: plain, with the four-lane loops on the scalar unit, with the
// sanitizers, or as the fast build's twin), and its last frames, and the
// fast output's, to within 60 dB of x86_64's stored ones. The stored values
// (long_run_frames.inc) are printed by running LongRun with
// OVU_PRINT_PLAIN_FRAMES=1, each target's hashes on that target.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "reference/long_inputs.h"
#include "reference/plain_twin.h"
#include "reference/side_by_side.h"
#include "reference/talker_scene.h"
#include "support/bf_fixture.h"
#include "support/capture_stdout.h"

namespace {

using namespace ovu_test::talker_scene;

constexpr int kStoredFrames = 8;
constexpr uint32_t kRates[] = {8000, 16000, 32000, 48000};

// Six dB above the 60 dB that fast and plain paths must agree to: two fast
// builds (x86_64 and armhf) that each keep it agree with each other to
// 60 dB whatever the direction of their errors.
constexpr double kFastFloorDb = 66.0;

// The stored frames start 60 ms into the first syllable that begins after
// frame 400 (syllables every 0.25 s from 0.25 s on): speech at every rate.
int first_stored_frame(uint32_t rate) {
    const double from = 400.0 * 128.0 / rate;
    const double syllable = std::ceil(from / 0.25) * 0.25;
    return static_cast<int>((syllable + 0.06) * rate / 128.0);
}

const int16_t kPlainFrames[2][4][kStoredFrames * 128] = {
#include "reference/plain_path_frames.inc"
};

std::vector<int16_t> stored_span(uint32_t rate, uint32_t mode) {
    BfConfigParam config = ovu_test::default_config();
    config.noise_estimation = mode;
    const auto input = scene(rate);
    const int first = first_stored_frame(rate);
    ovu_test::BfRunner runner(config, ovu_test::init_param(rate, 5), 1);
    std::vector<int16_t> out;
    for (int f = 0; f < first + kStoredFrames; ++f) {
        EXPECT_EQ(runner.run(&input[static_cast<size_t>(f) * 512]), BF_OK);
        if (f >= first) out.insert(out.end(), runner.output.begin(), runner.output.begin() + 128);
    }
    return out;
}

TEST(FastPaths, OutputAgreesWithThePlainPathsAtEveryRateInBothModes) {
    const bool print = std::getenv("OVU_PRINT_PLAIN_FRAMES") != nullptr;
    for (uint32_t mode : {0u, 1u}) {
        if (print) std::printf("{\n");
        for (int r = 0; r < 4; ++r) {
            const auto out = stored_span(kRates[r], mode);
            ASSERT_EQ(out.size(), static_cast<size_t>(kStoredFrames) * 128);
            if (print) {
                std::printf("{");
                for (int16_t s : out) std::printf("%d,", s);
                std::printf("},\n");
                continue;
            }
            const int16_t* plain = kPlainFrames[mode][r];
            const double db = ovu_test::agreement_db(plain, out.data(), 0, out.size());
            std::printf("mode %u, %u Hz: against the plain paths %.1f dB\n", mode, kRates[r], db);
            if (OVU_FAST_PATHS) {
                EXPECT_GE(db, kFastFloorDb) << "mode " << mode << ", " << kRates[r] << " Hz";
            } else {
                for (size_t i = 0; i < out.size(); ++i)
                    ASSERT_LE(std::abs(out[i] - plain[i]), 1) << "mode " << mode << ", " << kRates[r] << " Hz, " << i;
            }
        }
        if (print) std::printf("},\n");
    }
}

// ----- long runs -----

// The project's rule for any two builds, in every second of output.
constexpr double kLongRunFloorDb = 60.0;
// Seconds of each input: the noise's own (long_inputs.h), three of speech.
// OVU_LONG_RUN_SECONDS sets another length (the stored values are then not
// compared): 60 gives the minute of the measurements in
// docs/reliability.md.
constexpr double kSpeechSeconds = 3.0;
constexpr int kStoredLastFrames = 4;

struct LongCase {
    int index;   // in long_cases(), and so in the stored values
    bool noise;  // white noise, or dense speech
    uint32_t rate;
    uint32_t mode;  // noise_estimation
};

std::string case_name(const LongCase& c) {
    return std::string(c.noise ? "WhiteNoise" : "DenseSpeech") + std::to_string(c.rate / 1000) + "kHz" +
           (c.mode == 1 ? "Sliding" : "Exponential");
}

void PrintTo(const LongCase& c, std::ostream* os) { *os << case_name(c); }

std::vector<LongCase> long_cases() {
    std::vector<LongCase> cases;
    for (bool noise : {true, false})
        for (uint32_t rate : kRates)
            for (uint32_t mode : {1u, 0u}) cases.push_back({static_cast<int>(cases.size()), noise, rate, mode});
    return cases;
}

struct LongRunStored {
    // FNV-1a over the plain output's samples, per target (0: none stored).
    uint64_t x86_64, armhf, aarch64;
    int16_t last_frames[kStoredLastFrames * 128];  // x86_64's plain output
};
const LongRunStored kLongRunStored[] = {
#include "reference/long_run_frames.inc"
};

uint64_t fnv1a(const std::vector<int16_t>& samples) {
    uint64_t h = 14695981039346656037ull;
    for (int16_t v : samples) {
        for (int byte = 0; byte < 2; ++byte) {
            h ^= (static_cast<uint16_t>(v) >> (8 * byte)) & 0xFFu;
            h *= 1099511628211ull;
        }
    }
    return h;
}

uint64_t stored_hash(const LongRunStored& stored) {
#if defined(__x86_64__)
    return stored.x86_64;
#elif defined(__aarch64__)
    return stored.aarch64;
#elif defined(__arm__)
    return stored.armhf;
#else
    (void)stored;
    return 0;
#endif
}

// Worst second, whole run and largest difference of b against a.
struct Agreement {
    double worst_db = 1e9, run_db = 0;
    size_t worst_second = 0;
    int largest_step = 0;
};
Agreement agreement_by_second(const std::vector<int16_t>& a, const std::vector<int16_t>& b, uint32_t rate) {
    Agreement r;
    for (size_t from = 0; from + rate <= a.size(); from += rate) {
        const double db = ovu_test::agreement_db(a.data(), b.data(), from, from + rate);
        if (db < r.worst_db) {
            r.worst_db = db;
            r.worst_second = from / rate;
        }
    }
    r.run_db = ovu_test::agreement_db(a.data(), b.data(), 0, a.size());
    for (size_t i = 0; i < a.size(); ++i) r.largest_step = std::max(r.largest_step, std::abs(a[i] - b[i]));
    return r;
}

#if defined(OVU_PLAIN_TWIN)
// BfRunner for the plain twin.
struct PlainTwinRunner {
    std::vector<uint64_t> buffer = std::vector<uint64_t>(OvuPlainTwinBf_GetBufferSize() / 8 + 1);
    std::vector<int16_t> output = std::vector<int16_t>(128, 0);
    void* handle = nullptr;
    PlainTwinRunner(BfConfigParam config, const BfInitParam& init, uint32_t geometry) {
        ovu_test::capture_stdout([&] {
            handle = OvuPlainTwinBf_Init(buffer.data(), &init);
            OvuPlainTwinBf_Config(handle, &config);
            OvuPlainTwinBf_Setshape(handle, geometry);
        });
    }
    uint32_t run(const int16_t* input) {
        static const int32_t values[3] = {-32768, -32768, -32768};
        return OvuPlainTwinBf_Run(handle, input, output.data(), values);
    }
};
#endif

class LongRun : public ::testing::TestWithParam<LongCase> {};

TEST_P(LongRun, AgreesWithThePlainPathsInEverySecond) {
    const LongCase& c = GetParam();
    const char* length = std::getenv("OVU_LONG_RUN_SECONDS");
    const double seconds = length != nullptr ? std::atof(length)
                           : c.noise        ? ovu_test::long_inputs::noise_run(c.rate).seconds
                                            : kSpeechSeconds;
    const auto input = c.noise ? ovu_test::long_inputs::white_noise(c.rate, seconds)
                               : ovu_test::long_inputs::dense_speech(c.rate, seconds);
    BfConfigParam config = ovu_test::default_config();
    config.noise_estimation = c.mode;
    const BfInitParam init = ovu_test::init_param(c.rate, 5);
    const size_t frames = input.size() / 512;

    // The library as built; the plain paths, the library itself or its twin.
    ovu_test::BfRunner library(config, init, 0);
    std::vector<int16_t> out(frames * 128), plain;
#if defined(OVU_PLAIN_TWIN)
    PlainTwinRunner twin(config, init, 0);
    plain.resize(frames * 128);
#endif
    for (size_t f = 0; f < frames; ++f) {
        ASSERT_EQ(library.run(&input[f * 512]), BF_OK);
        std::copy(library.output.begin(), library.output.end(), out.begin() + static_cast<long>(f * 128));
#if defined(OVU_PLAIN_TWIN)
        ASSERT_EQ(twin.run(&input[f * 512]), BF_OK);
        std::copy(twin.output.begin(), twin.output.end(), plain.begin() + static_cast<long>(f * 128));
#endif
    }
    if (!OVU_FAST_PATHS) plain = out;
    const std::string name = case_name(c);
    if (OVU_FAST_PATHS) {
        if (plain.empty()) GTEST_SKIP() << "no plain twin in this build";
        const Agreement a = agreement_by_second(plain, out, c.rate);
        std::printf("%s, %.0f s: fast against plain %.1f dB over the run, %.1f dB in the worst second (%zu), "
                    "largest difference %d\n",
                    name.c_str(), seconds, a.run_db, a.worst_db, a.worst_second, a.largest_step);
        EXPECT_GE(a.worst_db, kLongRunFloorDb) << name << ", second " << a.worst_second;
    }

    const uint64_t hash = fnv1a(plain);
    const std::vector<int16_t> plain_last(plain.end() - kStoredLastFrames * 128, plain.end());
    if (std::getenv("OVU_PRINT_PLAIN_FRAMES") != nullptr) {
        std::printf("%s hash %016llx\nlast frames {", name.c_str(), static_cast<unsigned long long>(hash));
        for (int16_t v : plain_last) std::printf("%d,", v);
        std::printf("}\n");
    }
    if (length != nullptr) return;  // another length than stored
    static_assert(std::size(kLongRunStored) == 16, "one stored run per case");
    const LongRunStored& stored = kLongRunStored[c.index];
    if (const uint64_t want = stored_hash(stored); want != 0) {
        EXPECT_EQ(hash, want) << name << ": the plain output is not this target's stored one (hash " << std::hex << hash
                              << ")";
    } else {
        std::printf("%s: no plain output stored for this target (its hash %016llx)\n", name.c_str(),
                    static_cast<unsigned long long>(hash));
    }
    const std::vector<int16_t> out_last(out.end() - kStoredLastFrames * 128, out.end());
    const double plain_db = ovu_test::agreement_db(stored.last_frames, plain_last.data(), 0, plain_last.size());
    const double out_db = ovu_test::agreement_db(stored.last_frames, out_last.data(), 0, out_last.size());
    std::printf("%s: last %d frames against x86_64's plain paths: plain %.1f dB, as built %.1f dB\n", name.c_str(),
                kStoredLastFrames, plain_db, out_db);
    EXPECT_GE(plain_db, kLongRunFloorDb) << name;
    EXPECT_GE(out_db, kLongRunFloorDb) << name;
}

INSTANTIATE_TEST_SUITE_P(LongInputs, LongRun, ::testing::ValuesIn(long_cases()),
                         [](const ::testing::TestParamInfo<LongCase>& p) { return case_name(p.param); });

}  // namespace
