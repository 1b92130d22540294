// The fast paths against the plain reference paths. The plain paths' output
// of eight frames of speech on the talker scene, at every rate and in both
// averaging modes, is stored below (generated on x86_64 with
// -DOVU_FAST_PATHS=OFF by running FastPaths with OVU_PRINT_PLAIN_FRAMES=1).
// A plain build reproduces it to within one step (the transform library's
// builds differ in the last bits between targets); a fast build agrees with
// it to within kFastFloorDb, output power over difference power.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "reference/side_by_side.h"
#include "reference/talker_scene.h"
#include "support/bf_fixture.h"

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

}  // namespace
