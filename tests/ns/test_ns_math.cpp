// The suppressor's numerical functions: stated values, the split between
// groups of four and the library, and the four-lane paths against the
// one-lane reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "common/denormals.h"
#include "ns/ns_math.h"
#include "support/capture_stdout.h"
#include "support/lcg.h"

namespace ovu {
namespace {

// Runs an array function over 257 copies of one value (bins 0..255 in
// groups of four, bin 256 through the library) and returns bins 0 and 256.
struct Split {
    float grouped;
    float library;
};
Split over_bins(void (*fn)(const float*, float*, int), float x) {
    std::vector<float> in(257, x), out(257);
    fn(in.data(), out.data(), 257);
    return {out[0], out[256]};
}
Split pow_over_bins(float base, float exponent) {
    std::vector<float> b(257, base), e(257, exponent), out(257);
    vec_pow(b.data(), e.data(), out.data(), 257);
    return {out[0], out[256]};
}

TEST(NsMath, StatedValues) {
    struct Case {
        const char* what;
        float got;
        float want;
    };
    const Case cases[] = {
        {"E1(0.01)", expint_e1(0.01f), 4.03793f},
        {"E1(1)", expint_e1(1.0f), 0.21938393f},
        {"E1(5)", expint_e1(5.0f), 0.0011482955f},
        {"pow(x, 0) grouped", pow_over_bins(3.7f, 0.0f).grouped, 1.0017247f},
        {"pow(x, 0) library", pow_over_bins(3.7f, 0.0f).library, 1.0f},
        {"pow(Gmin, 1) grouped", pow_over_bins(0.17782794f, 1.0f).grouped, 0.18999268f},
        {"pow(Gmin, 1) library", pow_over_bins(0.17782794f, 1.0f).library, 0.17782794f},
        {"pow(0.5, 2)", pow_over_bins(0.5f, 2.0f).grouped, 0.25043118f},
        {"pow(0.9, 2)", pow_over_bins(0.9f, 2.0f).grouped, 0.83295834f},
        {"exp(0)", over_bins(vec_exp, 0.0f).grouped, 1.0f},
        {"exp(-1)", over_bins(vec_exp, -1.0f).grouped, 0.36787945f},
        {"exp(-100)", over_bins(vec_exp, -100.0f).grouped, 0.0f},
        {"exp(-88.37626)", over_bins(vec_exp, -88.37626f).grouped, 0.0f},
        {"log10(100)", over_bins(vec_log10, 100.0f).grouped, 2.0f},
    };
    for (const Case& c : cases) EXPECT_FLOAT_EQ(c.got, c.want) << c.what;
    EXPECT_EQ(pow_over_bins(0.17782794f, 1.0f).grouped, 0.18999268f);
    EXPECT_EQ(over_bins(vec_exp, 0.0f).grouped, 1.0f);
    EXPECT_TRUE(std::isnan(over_bins(vec_log10, 0.0f).grouped));
    // The element after the groups: the library's -infinity.
    EXPECT_EQ(over_bins(vec_log10, 0.0f).library, -std::numeric_limits<float>::infinity());
    EXPECT_TRUE(std::isnan(over_bins(vec_log10, -2.0f).grouped));
    EXPECT_TRUE(std::isnan(over_bins(vec_log10, -2.0f).library));
}

TEST(NsMath, ShortArraysUseTheLibraryOnly) {
    for (int n : {1, 2, 3}) {
        std::vector<float> in(n, 0.0f), out(n, 7.0f);
        std::vector<float> zeros(n, 0.0f);
        vec_pow(std::vector<float>(n, 3.7f).data(), zeros.data(), out.data(), n);
        for (float v : out) EXPECT_EQ(v, 1.0f) << n;
    }
    // Seven elements: four approximated, three exact.
    std::vector<float> b(7, 3.7f), e(7, 0.0f), out(7);
    vec_pow(b.data(), e.data(), out.data(), 7);
    EXPECT_EQ(out[3], 1.0017247f);
    EXPECT_EQ(out[4], 1.0f);
    std::vector<float> filled(5, 0.0f);
    vec_fill(filled.data(), 5, 2.5f);
    for (float v : filled) EXPECT_EQ(v, 2.5f);
}

TEST(NsMath, ExpintFailureMessagesAndValues) {
    // Exact tolerances are met for every argument the gain passes; the
    // messages only appear for arguments outside that range.
    EXPECT_EQ(ovu_test::capture_stdout([] { expint_e1(0.5f); }), "");
    EXPECT_EQ(ovu_test::capture_stdout([] { expint_e1(3.0f); }), "");
    float nan_result = 0;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(ovu_test::capture_stdout([&] { nan_result = expint_e1(nan); }),
              "continued fraction failed in expint\n");
    EXPECT_EQ(nan_result, 0.0f);
}

// Seeded values across many magnitudes, both signs, and the edges.
std::vector<float> probe_values() {
    std::vector<float> v = {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, 2.0f, 1e-30f, 1e30f, 88.37626f, -88.37626f,
                            100.0f, -100.0f, 0.70710677f, 0.7071068f, 1e-6f, 3.0f};
    uint32_t seed = 99;
    for (int i = 0; i < 4000; ++i) {
        ovu_test::lcg_step(seed);
        const float mantissa = static_cast<float>(seed >> 8) / 16777216.0f;
        ovu_test::lcg_step(seed);
        const int exponent = static_cast<int>(seed >> 27) - 16;
        v.push_back((seed & 1 ? -1.0f : 1.0f) * std::ldexp(mantissa, exponent));
    }
    while (v.size() % 4 != 0) v.push_back(1.0f);
    return v;
}

bool same_bits(float a, float b) {
    return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b) || (std::isnan(a) && std::isnan(b));
}

TEST(NsMath, FourLanePathsMatchTheOneLaneReference) {
    const auto x = probe_values();
    const int n = static_cast<int>(x.size());
    std::vector<float> out(x.size()), expo(x.size());
    for (size_t i = 0; i < x.size(); ++i) expo[i] = x[(i * 7) % x.size()] * 0.01f;

    vec_log10(x.data(), out.data(), n);
    for (int i = 0; i < n; ++i) ASSERT_TRUE(same_bits(out[i], lane_log(x[i]) * 0.4342945f)) << x[i];

    vec_exp(x.data(), out.data(), n);
    for (int i = 0; i < n; ++i) ASSERT_TRUE(same_bits(out[i], lane_exp(x[i]))) << x[i];

    std::vector<float> base(x.size());
    for (size_t i = 0; i < x.size(); ++i) base[i] = std::fabs(x[i]) + 1e-3f;
    vec_pow(base.data(), expo.data(), out.data(), n);
    for (int i = 0; i < n; ++i) ASSERT_TRUE(same_bits(out[i], lane_pow(base[i], expo[i]))) << base[i] << "^" << expo[i];
}

// E1(v) in double for 0 < v <= 5: -gamma - ln v + the power series of Ein.
double expint_e1_double(double v) {
    double sum = 0.0, term = -1.0;
    for (int k = 1; k < 60; ++k) {
        term = -term * v / k;
        sum += term / k;
    }
    return -0.57721566490153286 - std::log(v) + sum;
}

TEST(NsMath, HalfExpintFactorFollowsTheExpintOverItsWholeRange) {
    // e^(E1(v) / 2) of the gain without E1, from the smallest normal float
    // to 5: densely over [0.001, 5], logarithmically below, across the
    // series/fraction edge at 1; against E1 in double, and against the
    // single-precision expint_e1 the plain gain takes (whose rounding of
    // E1 near 87 is itself worth 4e-6 of the factor). Below the smallest
    // normal the argument is taken as that one, above 5 as 5.
    const FlushDenormals flush;
    std::vector<float> v;
    for (float x = std::numeric_limits<float>::min(); x < 1e-3f; x *= 1.9f) v.push_back(x);
    for (int i = 1; i <= 5000; ++i) v.push_back(static_cast<float>(i) * 0.001f);
    for (float x : {0.99999994f, 1.0f, 1.0000001f, 4.9999995f}) v.push_back(x);
    v.resize((v.size() + 3) / 4 * 4, 5.0f);
    double worst = 0.0, worst_plain = 0.0;
    for (size_t i = 0; i < v.size(); i += 4) {
        float got[4];
        f4_store(got, f4_exp_half_e1_fast(f4_load(&v[i])));
        for (int l = 0; l < 4; ++l) {
            const double x = v[i + l];
            worst = std::max(worst, std::fabs(got[l] / std::exp(0.5 * expint_e1_double(x)) - 1.0));
            const double plain = std::exp(0.5 * static_cast<double>(expint_e1(v[i + l])));
            worst_plain = std::max(worst_plain, std::fabs(got[l] / plain - 1.0));
        }
    }
    EXPECT_LT(worst, 1e-6);
    EXPECT_LT(worst_plain, 5e-6);
    float edges[4];
    f4_store(edges, f4_exp_half_e1_fast(f4_set(0.0f, -1.0f, 6.0f, 1e30f)));
    const double at_smallest = std::exp(0.5 * expint_e1_double(std::numeric_limits<float>::min()));
    const double at_five = std::exp(0.5 * expint_e1_double(5.0));
    EXPECT_NEAR(edges[0] / at_smallest, 1.0, 1e-6);
    EXPECT_NEAR(edges[1] / at_smallest, 1.0, 1e-6);
    EXPECT_NEAR(edges[2], at_five, 1e-6);
    EXPECT_NEAR(edges[3], at_five, 1e-6);
}

TEST(NsMath, ApproximationsStayCloseToTheLibrary) {
    for (float x = 1e-3f; x < 1e4f; x *= 1.37f) {
        EXPECT_NEAR(lane_log(x), std::log(x), 2e-6f * std::max(1.0f, std::fabs(std::log(x)))) << x;
        // The power's 2^f polynomial is evaluated on f from -0.5 to 1.5 (the
        // integer part of t - 0.5 is truncated toward zero), where it is
        // off by up to about 7 %.
        EXPECT_NEAR(lane_pow(x, 0.5f), std::sqrt(x), 0.08f * std::sqrt(x)) << x;
        EXPECT_NEAR(lane_pow(x, -1.3f), std::pow(x, -1.3f), 0.08f * std::pow(x, -1.3f)) << x;
    }
    for (float x = -80.0f; x < 80.0f; x += 0.73f) EXPECT_NEAR(lane_exp(x) / std::exp(x), 1.0f, 1e-6f) << x;
}

TEST(NsMath, LeanLevelAndExponentialFollowTheLibrary) {
    // 10 log10 x over the whole normal range, densely around 1 (where the
    // level is the polynomial alone) and at the edges of the mantissa's
    // reduction (sqrt(1/2) and sqrt(2) times powers of 2); e^x from -87 to
    // 0 (e^-v of v = -x), across the half-integer edges of the rounding of
    // x log2 e.
    const FlushDenormals flush;
    std::vector<float> x;
    for (float v = std::numeric_limits<float>::min(); v < 3e38f; v *= 1.07f) x.push_back(v);
    for (int i = -2000; i <= 2000; ++i) x.push_back(1.0f + static_cast<float>(i) * 1e-4f);
    for (float e : {1e-30f, 0.25f, 1.0f, 1024.0f}) {
        for (float r : {0.70710677f, 0.7071068f, 1.4142135f, 1.4142137f}) x.push_back(r * e);
    }
    x.resize((x.size() + 3) / 4 * 4, 1.0f);
    double worst_db = 0.0;
    for (size_t i = 0; i < x.size(); i += 4) {
        float got[4];
        f4_store(got, f4_db_fast(f4_load(&x[i])));
        for (int l = 0; l < 4; ++l) {
            const double want = 10.0 * std::log10(static_cast<double>(x[i + l]));
            worst_db = std::max(worst_db, std::fabs(got[l] - want) / std::max(std::fabs(want), 1e-3));
        }
    }
    EXPECT_LT(worst_db, 2e-6);
    // Not a positive normal float: a NaN, as f4_log_fast gives.
    const float inf = std::numeric_limits<float>::infinity();
    float invalid[8];
    f4_store(invalid, f4_db_fast(f4_set(0.0f, -1.0f, -0.0f, inf)));
    f4_store(invalid + 4, f4_db_fast(f4_set(std::numeric_limits<float>::quiet_NaN(), -inf, 1e-39f, -1e-30f)));
    for (int l = 0; l < 8; ++l) EXPECT_TRUE(std::isnan(invalid[l])) << l;

    double worst_exp = 0.0;
    std::vector<float> t;
    for (float v = -87.0f; v <= 0.0f; v += 0.0137f) t.push_back(v);
    for (int n = -125; n <= 0; ++n) {
        const float edge = (static_cast<float>(n) + 0.5f) / 1.442695f;
        t.insert(t.end(), {std::nextafter(edge, -inf), edge, std::nextafter(edge, inf)});
    }
    t.resize((t.size() + 3) / 4 * 4, 0.0f);
    for (size_t i = 0; i < t.size(); i += 4) {
        float got[4];
        f4_store(got, f4_exp_negative_fast(-f4_load(&t[i])));
        for (int l = 0; l < 4; ++l) {
            const double want = std::exp(static_cast<double>(t[i + l]));
            // The rounding of x log2 e (and of log2 e) is worth |x| 9e-8 relative.
            worst_exp = std::max(worst_exp, std::fabs(got[l] / want - 1.0) / (3e-7 + 9e-8 * std::fabs(t[i + l])));
        }
    }
    EXPECT_LT(worst_exp, 1.0);
    // Far below: about 2^-126, not 0 and not a wrapped exponent.
    float far[4];
    f4_store(far, f4_exp_negative_fast(f4_set(87.5f, 200.0f, 1e30f, inf)));
    for (float v : far) EXPECT_NEAR(v / std::numeric_limits<float>::min(), 1.0, 1e-6);
}

TEST(NsMath, LeanCoarsePowerHalvesGiveTheFastOnesToTheBit) {
    // The gain's coarse log2 and 2^t with multiply-accumulates and the scale
    // added to the exponent: over the whole range of t they are for, across
    // the truncation's edges at half-integers, and log2 over bases from
    // the smallest normal float to the largest.
    std::vector<float> t, x;
    for (float v = -126.0f; v <= 127.0f; v += 0.0371f) t.push_back(v);
    for (int n = -126; n <= 126; ++n) {
        const float edge = static_cast<float>(n) + 0.5f;
        t.insert(t.end(), {std::nextafter(edge, -200.0f), edge, std::nextafter(edge, 200.0f)});
    }
    t.insert(t.end(), {-126.0f, 127.0f, 0.0f, -0.0f});
    for (float v = std::numeric_limits<float>::min(); v < 3e38f; v *= 1.013f) x.push_back(v);
    t.resize((t.size() + 3) / 4 * 4, 0.0f);
    x.resize((x.size() + 3) / 4 * 4, 1.0f);
    for (size_t i = 0; i < t.size(); i += 4) {
        float lean[4], fast[4];
        f4_store(lean, f4_pow_exp2_lean(f4_load(&t[i])));
        f4_store(fast, f4_pow_exp2_fast(f4_load(&t[i])));
        for (int l = 0; l < 4; ++l) ASSERT_TRUE(same_bits(lean[l], fast[l])) << t[i + l];
    }
    for (size_t i = 0; i < x.size(); i += 4) {
        float lean[4], fast[4];
        f4_store(lean, f4_pow_log2_lean(f4_load(&x[i])));
        f4_store(fast, f4_pow_log2_fast(f4_load(&x[i])));
        for (int l = 0; l < 4; ++l) ASSERT_TRUE(same_bits(lean[l], fast[l])) << x[i + l];
    }
}

}  // namespace
}  // namespace ovu
