// The 512-point transform engine: sizes, set-up paths, transform values
// against a direct DFT on every target; on a Ne10 build, its plan against
// Ne10's own set-up and its transforms against KissFFT's.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fft/fft_engine.h"
#include "support/bf_fixture.h"
#include "support/capture_stdout.h"
#include "support/lcg.h"

#if OVU_FFT_NE10
#include <NE10_dsp.h>
#include <kiss_fftr.h>
#endif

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
    EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(FFT_Init(&ready), 0); }),
              kFftUsesNe10 ? "[FFT]Ne10 has init already\n" : "[FFT]KissFFT has init already\n");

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
              kFftUsesNe10 ? "[Audio] Ne10_workingBufPtr is Null in fft\n"
                           : "[Audio] KissFFT_workingBufPtr is Null in fft\n");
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

#if OVU_FFT_NE10
// The plan FFT_Init builds in the area holds exactly what Ne10's allocating
// set-up computes: the same factors and the same bits in the tables its
// NEON transforms read.
TEST(FftEngineNe10, PlanIsTheOneNe10sOwnSetUpMakes) {
    BfBuffer b;
    ASSERT_NE(b.init(), nullptr);
    const FftEngine& e = b.state().fft;
    ASSERT_EQ(e.config, e.inverse_config);  // one plan, both directions
    const auto* plan = static_cast<const ne10_fft_r2c_state_float32_t*>(e.config);
    const auto* area = b.bytes() + kBfStateBytes;
    const auto* end = area + FFT_GetBufferSize(512);
    ne10_fft_r2c_cfg_float32_t own = ne10_fft_alloc_r2c_float32(512);
    ASSERT_NE(own, nullptr);
#if defined(__aarch64__)
    // The complex transform of 128 points in lanes, then a radix-4 stage
    // with its own twiddles (192 of the 12 + 12 n/32 reserved: the rest is
    // never written or read).
    for (const void* part : {static_cast<const void*>(plan->r_factors_neon), static_cast<const void*>(plan->r_twiddles_neon),
                             static_cast<const void*>(plan->r_super_twiddles_neon), static_cast<const void*>(plan->buffer),
                             static_cast<const void*>(plan->buffer + 512)}) {
        EXPECT_GE(static_cast<const uint8_t*>(part), area);
        EXPECT_LE(static_cast<const uint8_t*>(part), end);
    }
    EXPECT_EQ(plan->nfft, own->nfft);
    ASSERT_EQ(plan->r_factors_neon[0], own->r_factors_neon[0]);
    EXPECT_EQ(std::memcmp(plan->r_factors_neon, own->r_factors_neon, (2 * own->r_factors_neon[0] + 2) * sizeof(ne10_int32_t)), 0);
    EXPECT_EQ(std::memcmp(plan->r_twiddles_neon, own->r_twiddles_neon, 128 * sizeof(ne10_fft_cpx_float32_t)), 0);
    EXPECT_EQ(plan->r_twiddles_neon_backward - plan->r_twiddles_neon, own->r_twiddles_neon_backward - own->r_twiddles_neon);
    EXPECT_EQ(std::memcmp(plan->r_super_twiddles_neon, own->r_super_twiddles_neon, 192 * sizeof(ne10_fft_cpx_float32_t)), 0);
#else
    for (const void* part : {static_cast<const void*>(plan->factors), static_cast<const void*>(plan->twiddles),
                             static_cast<const void*>(plan->super_twiddles), static_cast<const void*>(plan->buffer),
                             static_cast<const void*>(plan->buffer + 512)}) {
        EXPECT_GE(static_cast<const uint8_t*>(part), area);
        EXPECT_LE(static_cast<const uint8_t*>(part), end);
    }
    EXPECT_EQ(plan->ncfft, own->ncfft);
    // The factoring: the stage count and first stride, then radix and
    // butterflies per stage.
    ASSERT_EQ(plan->factors[0], own->factors[0]);
    EXPECT_EQ(std::memcmp(plan->factors, own->factors, (2 * own->factors[0] + 2) * sizeof(ne10_int32_t)), 0);
    // The complex transform's stages after the first use 3 m twiddles each
    // (252 of the n/2 reserved; the rest is never read).
    int32_t used = 0;
    for (int32_t stage = 1; stage < own->factors[0]; ++stage) used += 3 * own->factors[2 * stage + 1];
    EXPECT_EQ(used, 252);
    EXPECT_EQ(std::memcmp(plan->twiddles, own->twiddles, used * sizeof(ne10_fft_cpx_float32_t)), 0);
    EXPECT_EQ(std::memcmp(plan->super_twiddles, own->super_twiddles, 128 * sizeof(ne10_fft_cpx_float32_t)), 0);
#endif
    ne10_fft_destroy_r2c_float32(own);
}

// Transforms in a bare area fenced by guard words: nothing past the plan is
// written, by set-up or by the transforms.
TEST(FftEngineNe10, TransformsStayInsideThePlan) {
    constexpr uint8_t kGuard = 0x5A;
    std::vector<uint8_t> area(FFT_GetBufferSize(512) + 64, kGuard);
    FftEngine e{};
    e.size = 512;
    e.config = area.data() + 4;  // only 4-byte aligned, as in the working buffer
    ASSERT_EQ(FFT_Init(&e), 0);
    const auto* plan_end = static_cast<const uint8_t*>(e.config) + fft_ne10_plan_bytes(512);
    auto x = test_signal(21);
    FFT_Exec(&e, 512, kFftForward, x.data());
    FFT_Exec(&e, 512, kFftInverse, x.data());
    const auto first = static_cast<size_t>(plan_end - area.data());
    for (size_t i = first; i < area.size(); ++i) ASSERT_EQ(area[i], kGuard) << i;
    for (size_t i = 0; i < 4; ++i) ASSERT_EQ(area[i], kGuard) << i;
}

// KissFFT, planned here on the heap: the plain transform the engine uses on
// the other builds, with the engine's scaling (an unscaled forward, 1/n in
// the inverse).
struct KissReference {
    kiss_fftr_cfg forward = kiss_fftr_alloc(512, 0, nullptr, nullptr);
    kiss_fftr_cfg inverse = kiss_fftr_alloc(512, 1, nullptr, nullptr);
    ~KissReference() {
        kiss_fftr_free(forward);
        kiss_fftr_free(inverse);
    }
    std::vector<float> transform(const std::vector<float>& x) {
        std::vector<float> y(kFftSize + 2);
        kiss_fftr(forward, x.data(), reinterpret_cast<kiss_fft_cpx*>(y.data()));
        return y;
    }
    std::vector<float> invert(const std::vector<float>& bins) {
        std::vector<float> y(kFftSize + 2, 0.0f);
        kiss_fftri(inverse, reinterpret_cast<const kiss_fft_cpx*>(bins.data()), y.data());
        for (int i = 0; i < kFftSize; ++i) y[i] *= 1.0f / kFftSize;
        return y;
    }
};

// Largest difference over the largest magnitude of the reference.
double relative_error(const std::vector<float>& want, const std::vector<float>& got, size_t count) {
    double peak = 0, worst = 0;
    for (size_t i = 0; i < count; ++i) {
        peak = std::max(peak, std::abs(static_cast<double>(want[i])));
        worst = std::max(worst, std::abs(static_cast<double>(want[i]) - got[i]));
    }
    return peak > 0 ? worst / peak : worst;
}

struct SignalCase {
    const char* name;
    float (*sample)(int t);
};

float lcg_noise(int t) {
    uint32_t seed = 99u + static_cast<uint32_t>(t) * 2654435761u;
    ovu_test::lcg_step(seed);
    return static_cast<float>(static_cast<int32_t>(seed >> 16) - 32768);
}

const SignalCase kSignals[] = {
    {"impulse at 0", [](int t) { return t == 0 ? 1.0f : 0.0f; }},
    {"impulse at 37", [](int t) { return t == 37 ? 32767.0f : 0.0f; }},
    {"constant", [](int) { return -0.5f; }},
    {"half-rate alternation", [](int t) { return t % 2 == 0 ? 1.0f : -1.0f; }},
    {"cosine between bins", [](int t) { return static_cast<float>(std::cos(2 * M_PI * 10.37 * t / 512)); }},
    {"chirp", [](int t) { return static_cast<float>(8000 * std::sin(M_PI * t * t / 1024.0)); }},
    {"full-scale square", [](int t) { return (t / 16) % 2 == 0 ? 32767.0f : -32768.0f; }},
    {"seeded noise", lcg_noise},
    {"tiny noise", [](int t) { return lcg_noise(t) * 1e-30f; }},
};

TEST(FftEngineNe10, AgreesWithKissFftBothWays) {
    BfBuffer b;
    ASSERT_NE(b.init(), nullptr);
    KissReference kiss;
    for (const SignalCase& c : kSignals) {
        std::vector<float> x(kFftSize + 2, 0.0f);
        for (int t = 0; t < kFftSize; ++t) x[t] = c.sample(t);

        const auto want = kiss.transform(x);
        auto got = x;
        FFT_Exec(&b.state().fft, 512, kFftForward, got.data());
        EXPECT_LT(relative_error(want, got, kFftSize + 2), 1e-6) << c.name;
        EXPECT_EQ(got[1], 0.0f) << c.name;    // DC has no imaginary part
        EXPECT_EQ(got[513], 0.0f) << c.name;  // nor has the half-rate bin

        // The inverse of the same bins (KissFFT's, so that only the inverse differs).
        const auto back = kiss.invert(want);
        auto got_back = want;
        FFT_Exec(&b.state().fft, 512, kFftInverse, got_back.data());
        EXPECT_LT(relative_error(back, got_back, kFftSize), 1e-6) << c.name;
        EXPECT_EQ(got_back[512], 0.0f) << c.name;
        EXPECT_EQ(got_back[513], 0.0f) << c.name;
    }
}
#endif

}  // namespace
}  // namespace ovu
