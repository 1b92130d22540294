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
#include "support/si_sdr.h"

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
            const auto w = s.beam.weights[k][m];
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
        EXPECT_EQ(r.state().cov.adapt_count, kAdaptFrames);

        const double look_db = band_gain_db(target, kAdaptFrames, look_out);
        const double null_db = band_gain_db(interferer, kAdaptFrames, null_out);
        std::printf("noise_estimation %u: look direction %+.2f dB (expected %+.2f), endfire %+.2f dB, "
                    "band rejection %.1f dB, median null per bin %.1f dB\n",
                    mode, look_db, expected_db, null_db, look_db - null_db, median_null[mode]);
        EXPECT_NEAR(look_db, expected_db, 1.0) << "mode " << mode;
        EXPECT_GE(look_db - null_db, 10.0) << "mode " << mode;
    }
    // The exponential average forgets the identity it starts from, so its
    // null is far deeper (about 57 dB in band and per bin, against 20 dB).
    EXPECT_LE(median_null[0], median_null[1] - 10.0);
}

using ovu_test::si_sdr_db;

// A talker in the look direction and one white-noise source near endfire,
// 5 dB below the talk: with the exponential average (whose covariance, once
// the identity it starts from has faded, is close to singular) the beam
// must still cancel the source. The talker is broadside, so it reaches
// every microphone alike and is itself the clean reference.
TEST(BeamResponse, ExponentialAveragingCancelsAnEndfireSource) {
    constexpr int kFrames = static_cast<int>(kLength / 128) - 1;
    constexpr int kFirstMeasured = 250;  // two seconds of adaptation
    constexpr int kLatency = 768;        // samples from input to output
    const double x[4] = {-0.075, -0.025, 0.025, 0.075};
    for (const double noise_azimuth : {10.0, 160.0}) {
        // Half a second of talk, half a second of pause.
        auto talker = ovu_test::white_noise(kLength, 3000.0, 303);
        for (size_t i = 0; i < kLength; ++i) {
            if ((i / 8000) % 2 == 1) talker[i] = 0.0;
        }
        const auto noise = ovu_test::white_noise(kLength, 3000.0 * std::pow(10.0, -5.0 / 20.0), 404);
        std::vector<int16_t> input(kLength * 4);
        for (int m = 0; m < 4; ++m) {
            const auto heard = at_microphone(noise, kFs, x[m], 0.0, noise_azimuth, kSoundSpeed);
            for (size_t i = 0; i < kLength; ++i) {
                input[4 * i + m] = static_cast<int16_t>(std::lround(talker[i] + heard[i]));
            }
        }
        BfConfigParam c = ovu_test::default_config();
        c.noise_estimation = 0;
        c.vad_enable = 1;  // the noise statistics follow the pauses
        BfRunner r(c, ovu_test::init_param(16000, 5), 0);
        const auto out = run_frames(r, input, 0, kFrames);

        std::vector<double> reference, mic0, output;
        for (size_t i = kFirstMeasured * 128; i + kLatency < out.size(); ++i) {
            reference.push_back(talker[i]);
            mic0.push_back(input[4 * i]);
            output.push_back(out[i + kLatency]);
        }
        const double mic0_db = si_sdr_db(mic0, reference);
        const double out_db = si_sdr_db(output, reference);
        std::printf("noise at %.0f degrees: SI-SDR microphone 0 %.1f dB, output %.1f dB\n", noise_azimuth,
                    mic0_db, out_db);
        EXPECT_GE(out_db - mic0_db, 10.0) << "noise at " << noise_azimuth << " degrees";
    }
}

}  // namespace
