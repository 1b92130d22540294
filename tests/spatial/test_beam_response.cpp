// The beam's response to plane waves: unit gain toward the look direction
// (+y, broadside to the linear array) and a null on an interferer the
// covariance has adapted to.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <complex>
#include <cstdio>
#include <vector>

#include "support/bf_fixture.h"
#include "support/plane_wave.h"

namespace {

using ovu_test::at_microphone;
using ovu_test::band_power;
using ovu_test::BfRunner;

constexpr double kFs = 16000;
constexpr double kSoundSpeed = 343.0;  // 20 degrees Celsius
constexpr size_t kLength = 65536;
constexpr int kAdaptFrames = 250;      // two seconds
constexpr int kMeasureFrames = 80;
constexpr int kSettleFrames = 8;       // latency and the change of scene

// Four interleaved microphone signals of one source from one azimuth.
std::vector<int16_t> scene(double azimuth, uint32_t seed) {
    const auto source = ovu_test::white_noise(kLength, 3000.0, seed);
    const double x[4] = {-0.075, -0.025, 0.025, 0.075};  // 5 cm linear array
    std::vector<int16_t> out(kLength * 4);
    for (int m = 0; m < 4; ++m) {
        const auto mic = at_microphone(source, kFs, x[m], 0.0, azimuth, kSoundSpeed);
        for (size_t i = 0; i < kLength; ++i) out[4 * i + m] = static_cast<int16_t>(std::lround(mic[i]));
    }
    return out;
}

std::vector<double> run_frames(BfRunner& r, const std::vector<int16_t>& input, int first, int count) {
    std::vector<double> out;
    for (int f = first; f < first + count; ++f) {
        EXPECT_EQ(r.run(&input[static_cast<size_t>(f) * 512]), BF_OK);
        out.insert(out.end(), r.output.begin(), r.output.end());
    }
    return out;
}

// Gain in dB over 2-4 kHz from microphone 0's input to the output.
double band_gain_db(const std::vector<int16_t>& input, int first_frame, const std::vector<double>& output) {
    std::vector<double> mic0;
    for (size_t i = static_cast<size_t>(first_frame) * 128; i < static_cast<size_t>(first_frame + kMeasureFrames) * 128; ++i) {
        mic0.push_back(input[4 * i]);
    }
    const size_t skip = kSettleFrames * 128;
    return 10.0 * std::log10(band_power(output, skip, kFs, 2000, 4000) / band_power(mic0, skip, kFs, 2000, 4000));
}

// Median over the 2-4 kHz bins of the weights' response to the endfire
// plane wave, in dB: how deep the null is in a typical bin.
double median_null_db(const ovu::BfState& s) {
    const double x[4] = {-0.075, -0.025, 0.025, 0.075};
    std::vector<double> depth;
    for (int k = 64; k <= 128; ++k) {
        const double kappa = 2.0 * M_PI * k * kFs / 512.0 / kSoundSpeed;
        std::complex<double> response = 0;
        for (int m = 0; m < 4; ++m) {
            const auto w = s.beam_weights[k][m];
            response += std::complex<double>(w.re, w.im) * std::polar(1.0, kappa * x[m]);
        }
        depth.push_back(20.0 * std::log10(std::abs(response)));
    }
    std::sort(depth.begin(), depth.end());
    return depth[depth.size() / 2];
}

TEST(BeamResponse, LookDirectionAtUnitGainInterfererNulled) {
    const auto interferer = scene(0.0, 101);  // endfire
    const auto target = scene(90.0, 202);     // the look direction
    const float output_gain = 0.7f;
    // Analysis and synthesis with the window scale the beam by about 1.58655.
    const double expected_db = 20.0 * std::log10(1.58655 * output_gain);

    double median_null[2] = {};
    for (uint32_t mode : {1u, 0u}) {
        BfConfigParam c = ovu_test::default_config();
        c.noise_estimation = mode;
        c.output_gain = output_gain;
        // The suppressor at mode 0 passes the beam almost unchanged, and on
        // speech frames its 0.63 offsets its own window overlap.
        c.noise_supression_mode = 0;
        BfRunner r(c, ovu_test::init_param(16000, 5), 0);
        run_frames(r, interferer, 0, kAdaptFrames);

        // Freeze the weights: gate adaptation and make the built-in
        // detector report speech on every frame of the measurement.
        c.vad_enable = 1;
        ASSERT_EQ(r.config(c), BF_OK);
        for (int32_t& slot : r.state().vad.ring) slot = 1;
        const auto frozen = r.snapshot();
        median_null[mode] = median_null_db(r.state());
        const auto look_out = run_frames(r, target, kAdaptFrames, kMeasureFrames);
        std::memcpy(r.data(), frozen.data(), frozen.size());
        const auto null_out = run_frames(r, interferer, kAdaptFrames, kMeasureFrames);
        EXPECT_EQ(r.state().adapt_count, kAdaptFrames);

        const double look_db = band_gain_db(target, kAdaptFrames, look_out);
        const double null_db = band_gain_db(interferer, kAdaptFrames, null_out);
        std::printf("noise_estimation %u: look direction %+.2f dB (expected %+.2f), endfire %+.2f dB, "
                    "band rejection %.1f dB, median null per bin %.1f dB\n",
                    mode, look_db, expected_db, null_db, look_db - null_db, median_null[mode]);
        EXPECT_NEAR(look_db, expected_db, 1.0) << "mode " << mode;
        EXPECT_GE(look_db - null_db, 10.0) << "mode " << mode;
    }
    // The exponential average forgets the identity it starts from, so its
    // null is far deeper in a typical bin (a few bins with a poor estimate
    // limit the band figure).
    EXPECT_LE(median_null[0], median_null[1] - 10.0);
}

}  // namespace
