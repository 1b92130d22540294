// The 512-point transform engine: sizes, set-up paths, transform values
// against a direct DFT on every target.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstring>
#include <vector>

#include "fft/fft_engine.h"
#include "support/bf_fixture.h"
#include "support/capture_stdout.h"
#include "support/lcg.h"

namespace ovu {
namespace {

using ovu_test::BfBuffer;
using ovu_test::capture_stdout;

// Deterministic test signal from integer arithmetic.
std::vector<float> test_signal(uint32_t seed) {
    std::vector<float> x(kFftSize + 2, 0.0f);
    for (int i = 0; i < kFftSize; ++i) {
        ovu_test::lcg_step(seed);
        x[i] = static_cast<float>(static_cast<int32_t>(seed >> 16) - 32768);
    }
    return x;
}

// Direct DFT in long double, the independent reference.
std::vector<double> reference_dft(const std::vector<float>& x) {
    std::vector<double> bins(2 * kBins);
    for (int k = 0; k < kBins; ++k) {
        long double re = 0, im = 0;
        for (int t = 0; t < kFftSize; ++t) {
            const long double a = -2.0L * 3.14159265358979323846264L * k * t / kFftSize;
            re += x[t] * std::cos(a);
            im += x[t] * std::sin(a);
        }
        bins[2 * k] = static_cast<double>(re);
        bins[2 * k + 1] = static_cast<double>(im);
    }
    return bins;
}

double snr_db(const std::vector<double>& want, const float* got) {
    double signal = 0, error = 0;
    for (size_t i = 0; i < want.size(); ++i) {
        signal += want[i] * want[i];
        error += (want[i] - got[i]) * (want[i] - got[i]);
    }
    return 10.0 * std::log10(signal / error);
}

TEST(FftEngine, ConfigurationSizeFormula) {
    EXPECT_EQ(FFT_GetBufferSize(512), 11404);
    EXPECT_EQ(FFT_GetBufferSize(256), 16 * 256 + 556 + 512 + 96 + 96 * 8);
}

TEST(FftEngine, InitBuildsBothPlansInsideTheArea) {
    BfBuffer b;
    ASSERT_NE(b.init(), nullptr);
    const FftEngine& e = b.state().fft;
    EXPECT_EQ(e.initialised, 1);
    EXPECT_EQ(e.size, 512);
    const auto* area = b.bytes() + kBfStateBytes;
    const auto* end = area + FFT_GetBufferSize(512);
    for (const void* plan : {e.config, e.inverse_config}) {
        const auto* p = static_cast<const uint8_t*>(plan);
        EXPECT_GE(p, area);
        EXPECT_LT(p, end);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
    }
}

TEST(FftEngine, InitPathsPrintTheirLines) {
    EXPECT_EQ(capture_stdout([] { EXPECT_EQ(FFT_Init(nullptr), -1); }), "[FFT]The handle is NULL\n");

    FftEngine ready{};
    ready.initialised = 1;
    EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(FFT_Init(&ready), 0); }), "[FFT]Ne10 has init already\n");

    FftEngine no_area{};
    no_area.size = 512;
    EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(FFT_Init(&no_area), -1); }),
              "[FFT] Please assigned the begining address about FFT workingbuffer in Init.\n");

    // A transform too long for the 512-point area cannot be placed there.
    std::vector<float> area(FFT_GetBufferSize(512) / sizeof(float) + 4);
    FftEngine too_long{};
    too_long.size = 4096;
    too_long.config = area.data();
    EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(FFT_Init(&too_long), -1); }), "[Audio] memory malloc failed\n");
    EXPECT_EQ(too_long.config, nullptr);
    EXPECT_EQ(too_long.initialised, 0);
}

TEST(FftEngine, ExecAndFreeReportANullEngine) {
    float buffer[kFftSize + 2] = {};
    EXPECT_EQ(capture_stdout([&] { FFT_Exec(nullptr, 512, 1, buffer); }),
              "[Audio] Ne10_workingBufPtr is Null in fft\n");
    EXPECT_EQ(capture_stdout([] { FFT_Free(nullptr); }), "handle is NULL in FFT_Free!\t\n");
}

TEST(FftEngine, ProcessorCheckPassesHere) {
    EXPECT_EQ(fft_cpu_setup(), 0);
}

class FftTransform : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_NE(b.init(), nullptr); }
    FftEngine* engine() { return &b.state().fft; }
    BfBuffer b;
};

TEST_F(FftTransform, ConstantGivesOnlyDcAndComesBack) {
    std::vector<float> x(kFftSize + 2, 1.0f);
    FFT_Exec(engine(), 512, kFftForward, x.data());
    EXPECT_EQ(x[0], 512.0f);
    for (int i = 1; i < kFftSize + 2; ++i) ASSERT_EQ(x[i], 0.0f) << i;
    FFT_Exec(engine(), 512, kFftInverse, x.data());
    for (int i = 0; i < kFftSize; ++i) ASSERT_EQ(x[i], 1.0f) << i;
    EXPECT_EQ(x[512], 0.0f);
    EXPECT_EQ(x[513], 0.0f);
}

TEST_F(FftTransform, CosineLandsInItsBin) {
    std::vector<float> x(kFftSize + 2, 0.0f);
    for (int t = 0; t < kFftSize; ++t) x[t] = static_cast<float>(std::cos(2.0 * M_PI * 4 * t / 512));
    FFT_Exec(engine(), 512, kFftForward, x.data());
    EXPECT_NEAR(x[8], 256.0f, 1e-3);
    EXPECT_NEAR(x[9], 0.0f, 1e-3);
    for (int i = 0; i < kFftSize + 2; ++i) {
        if (i != 8) {
            ASSERT_NEAR(x[i], 0.0f, 1e-3) << i;
        }
    }
}

TEST_F(FftTransform, MatchesTheDirectDftAndInvertsIt) {
    const auto x = test_signal(7);
    auto y = x;
    FFT_Exec(engine(), 512, kFftForward, y.data());
    EXPECT_GT(snr_db(reference_dft(x), y.data()), 120.0);
    EXPECT_EQ(y[1], 0.0f);      // DC has no imaginary part
    EXPECT_EQ(y[513], 0.0f);    // nor has the half-rate bin
    FFT_Exec(engine(), 512, kFftInverse, y.data());
    std::vector<double> want(x.begin(), x.begin() + kFftSize);
    EXPECT_GT(snr_db(want, y.data()), 120.0);
}

TEST_F(FftTransform, OtherDirectionsAndLengthsLeaveTheBufferAlone) {
    const auto x = test_signal(3);
    for (auto [n, direction] : {std::pair{512, 0}, std::pair{512, 2}, std::pair{256, 1}}) {
        auto y = x;
        FFT_Exec(engine(), n, direction, y.data());
        EXPECT_EQ(std::memcmp(x.data(), y.data(), x.size() * sizeof(float)), 0) << direction;
    }
}

TEST_F(FftTransform, FreeClearsOnlyTheFlag) {
    const FftEngine before = *engine();
    FFT_Free(engine());
    EXPECT_EQ(engine()->initialised, 0);
    EXPECT_EQ(engine()->config, before.config);
}

TEST_F(FftTransform, EveryTargetAgreesWithTheExactDft) {
    // The transform library's packaged builds round differently on x86_64
    // and armhf (a few units in the last place); both stay this close to
    // the exact transform, so they agree with each other to within twice it.
    for (uint32_t seed : {11u, 12u, 13u}) {
        const auto x = test_signal(seed);
        auto y = x;
        FFT_Exec(engine(), 512, kFftForward, y.data());
        const auto want = reference_dft(x);
        double peak = 0, worst = 0;
        for (size_t i = 0; i < want.size(); ++i) {
            peak = std::max(peak, std::abs(want[i]));
            worst = std::max(worst, std::abs(want[i] - y[i]));
        }
        EXPECT_LT(worst / peak, 2e-7) << "seed " << seed;
    }
}

}  // namespace
}  // namespace ovu
