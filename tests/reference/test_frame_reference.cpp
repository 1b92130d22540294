// The library's output against the independent double-precision reference
// of the frame path, long after the suppressor's noise estimate has started
// (frame 135), on a scene that moves every stage: a talker-like harmonic
// source from the look direction, a directional noise source and sensor
// noise on each microphone of the half-circle array.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "reference/frame_reference.h"
#include "reference/side_by_side.h"
#include "reference/talker_scene.h"
#include "support/bf_fixture.h"
#include "support/lcg.h"

namespace {

using namespace ovu_test::talker_scene;

// The sliding window keeps the identity in the covariance, so the weight
// solve stays well conditioned and only single-precision rounding separates
// the library from the reference: 95 to 99 dB on x86_64 and armhf. The floor
// keeps 15 dB of that margin; it is high enough to see a beam that loses its
// half-rate bin (58 dB at 16 kHz) or an overlap-add that drops one sample of
// each frame (66 dB).
constexpr double kSlidingFloorDb = 80.0;
// The exponential average forgets the identity and leaves the 1e-4 loading
// alone, so its covariance is nearly singular; the library factorises it
// (rather than inverting it), which keeps the digits the condition number
// allows: 85 to 86 dB on x86_64 and armhf. The floor keeps 15 dB of that.
constexpr double kExponentialFloorDb = 70.0;

// Agreement over frames kFrom to kFrames, in dB.
double agreement(uint32_t rate, uint32_t noise_estimation) {
    BfConfigParam config = ovu_test::default_config();
    config.noise_estimation = noise_estimation;
    const auto input = scene(rate);
    const auto runs = ovu_test::run_side_by_side(ovu_test::init_param(rate, 5), config, 1, input);
    const double db = ovu_test::agreement_db(runs.library.data(), runs.reference.data(), kFrom * 128, kFrames * 128);
    int speech = 0;
    for (int f = kFrom; f < kFrames; ++f) speech += runs.speech[f];
    std::printf("%s average, %u Hz: library against reference over frames %d to %d: %.1f dB (%d of them speech)\n",
                noise_estimation ? "sliding" : "exponential", rate, kFrom, kFrames, db, speech);
    return db;
}

// The fast paths (vector exponentials and logarithms, reciprocals, the
// transforms on ARM) are held to the 60 dB they must keep against the plain
// paths; FastPaths measures them against the plain paths' stored output.
constexpr double kFastFloorDb = 60.0;

TEST(FrameReference, AgreesAtEveryRateInBothModes) {
    for (uint32_t rate : {8000u, 16000u, 32000u, 48000u}) {
        for (uint32_t mode : {1u, 0u}) {
            const double floor = OVU_FAST_PATHS ? kFastFloorDb : mode == 1 ? kSlidingFloorDb : kExponentialFloorDb;
            EXPECT_GE(agreement(rate, mode), floor) << rate << " Hz, noise_estimation " << mode;
        }
    }
}

}  // namespace
