// The four-lane functions of kernels/lanes.h and kernels/lane_math.h against
// their one-lane references (to the bit) and against the C library (within
// stated relative errors), over a table of inputs with the edge values.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "common/denormals.h"
#include "kernels/lane_math.h"
#include "kernels/lanes.h"
#include "support/lcg.h"

namespace ovu {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kSubnormal = 1e-40f;

// Zeros, a subnormal, the smallest normal, the largest finite, infinity,
// negatives, the clamp edges of the exponential, and seeded values over
// many magnitudes with both signs; a multiple of four long.
std::vector<float> table() {
    std::vector<float> v = {0.0f, -0.0f, kSubnormal, -kSubnormal, std::numeric_limits<float>::min(),
                            std::numeric_limits<float>::max(), kInf, -kInf, 1.0f, -1.0f, 0.5f, 2.0f,
                            1e-30f, 1e30f, 88.37626f, -88.37626f, 100.0f, -100.0f, 0.70710677f, 0.7071068f};
    uint32_t seed = 3;
    for (int i = 0; i < 4000; ++i) {
        ovu_test::lcg_step(seed);
        const float mantissa = static_cast<float>(seed >> 8) / 16777216.0f + 0.5f;
        ovu_test::lcg_step(seed);
        const int exponent = static_cast<int>(seed >> 26) - 32;
        v.push_back((seed & 1 ? -1.0f : 1.0f) * std::ldexp(mantissa, exponent));
    }
    while (v.size() % 4 != 0) v.push_back(1.0f);
    return v;
}

bool same_bits(float a, float b) {
    return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b) || (std::isnan(a) && std::isnan(b));
}

// |got - want| / |want| (0 where both are 0 or both are the same infinity).
double relative_error(float got, double want) {
    if (static_cast<double>(got) == want) return 0.0;
    return std::fabs(static_cast<double>(got) - want) / std::fabs(want);
}

template <typename Lanes>
std::vector<float> in_lanes(const std::vector<float>& x, const std::vector<float>& y, Lanes lanes) {
    std::vector<float> out(x.size());
    for (size_t i = 0; i < x.size(); i += 4) f4_store(&out[i], lanes(f4_load(&x[i]), f4_load(&y[i])));
    return out;
}

TEST(LaneMath, FourLanesMatchTheOneLaneReferencesToTheBit) {
    // With subnormals flushed, as while a frame runs (NEON always flushes).
    const FlushDenormals flush;
    const auto x = table();
    std::vector<float> base(x.size()), exponent(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
        base[i] = std::fabs(x[i]);
        exponent[i] = x[(i * 7) % x.size()] * 1e-3f;
    }
    const auto log = in_lanes(x, x, [](F4 a, F4) { return f4_log(a); });
    const auto exp = in_lanes(x, x, [](F4 a, F4) { return f4_exp(a); });
    const auto pow = in_lanes(base, exponent, f4_pow);
    const auto log_fast = in_lanes(x, x, [](F4 a, F4) { return f4_log_fast(a); });
    const auto pow_fast = in_lanes(base, exponent, f4_pow_fast);
    for (size_t i = 0; i < x.size(); ++i) {
        ASSERT_TRUE(same_bits(log[i], lane_log(x[i]))) << x[i];
        ASSERT_TRUE(same_bits(exp[i], lane_exp(x[i]))) << x[i];
        ASSERT_TRUE(same_bits(pow[i], lane_pow(base[i], exponent[i]))) << base[i] << "^" << exponent[i];
        // The fast paths' logarithm and power differ only for NaN arguments.
        ASSERT_TRUE(same_bits(log_fast[i], log[i])) << x[i];
        ASSERT_TRUE(same_bits(pow_fast[i], pow[i])) << base[i] << "^" << exponent[i];
    }
}

TEST(LaneMath, FastExponentialWithinAUnitOrTwoOfThePlainOne) {
    // Its floor comes from truncating f + 128, which can round up to the
    // next integer; the reduced argument then lies just outside half a
    // step, where the polynomial is still accurate.
    const FlushDenormals flush;
    const auto x = table();
    const auto plain = in_lanes(x, x, [](F4 a, F4) { return f4_exp(a); });
    const auto fast = in_lanes(x, x, [](F4 a, F4) { return f4_exp_fast(a); });
    std::vector<float> base(x.size()), exponent(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
        base[i] = std::fabs(x[i]) + 1e-3f;
        exponent[i] = x[(i * 7) % x.size()] * 1e-3f;
    }
    const auto precise = in_lanes(base, exponent, f4_pow_precise);
    for (size_t i = 0; i < x.size(); ++i) {
        if (plain[i] >= std::numeric_limits<float>::min()) {
            ASSERT_LT(relative_error(fast[i], static_cast<double>(plain[i])), 2.4e-7) << x[i];
        } else {
            ASSERT_LT(fast[i], 1e-37f) << x[i];
        }
        const float model = lane_pow_precise(base[i], exponent[i]);
        if (std::isfinite(model) && model >= std::numeric_limits<float>::min()) {
            ASSERT_LT(relative_error(precise[i], static_cast<double>(model)), 4.8e-7) << base[i] << "^" << exponent[i];
        }
    }
}

// The plain logarithm (the fast one is the same for these) and the fast
// exponential (the plain one is within two units of it).
TEST(LaneMath, LogarithmAndExponentialAgainstTheLibrary) {
    const FlushDenormals flush;
    const auto x = table();
    const auto log = in_lanes(x, x, [](F4 a, F4) { return f4_log(a); });
    const auto exp = in_lanes(x, x, [](F4 a, F4) { return f4_exp_fast(a); });
    double worst_log = 0.0, worst_exp = 0.0;
    for (size_t i = 0; i < x.size(); ++i) {
        const double xd = static_cast<double>(x[i]);
        if (x[i] >= std::numeric_limits<float>::min() && x[i] < kInf) {
            // Absolute near ln x = 0, relative elsewhere.
            const double want = std::log(xd);
            worst_log = std::max(worst_log, std::fabs(static_cast<double>(log[i]) - want) / std::max(1.0, std::fabs(want)));
        } else {
            // 0, subnormal (read as 0), negative, infinity and NaN inputs.
            EXPECT_TRUE(std::isnan(log[i]) || x[i] == kInf) << x[i];
        }
        if (std::fabs(x[i]) <= 87.0f) {
            worst_exp = std::max(worst_exp, relative_error(exp[i], std::exp(xd)));
        } else if (x[i] < 0.0f) {
            EXPECT_LT(exp[i], 1e-37f) << x[i];  // clamped at -88.37626: 0 or the smallest normals
        } else {
            EXPECT_GT(exp[i], 6e37f) << x[i];  // clamped at 88.37626, finite
            EXPECT_LT(exp[i], kInf) << x[i];
        }
    }
    EXPECT_LT(worst_log, 3e-7);
    EXPECT_LT(worst_exp, 3e-7);
}

TEST(LaneMath, PrecisePowerAgainstTheLibrary) {
    const FlushDenormals flush;
    std::vector<float> base, exponent;
    for (float b : {1e-30f, 1e-6f, 0.17782794f, 0.5f, 0.9f, 1.0f, 1.5f, 3.7f, 1e3f, 1e20f}) {
        for (float e : {0.0f, 1.0f, 2.0f, -1.0f, 0.5f, 0.003f, 0.7f, -1.3f}) {
            base.push_back(b);
            exponent.push_back(e);
        }
    }
    const auto got = in_lanes(base, exponent, f4_pow_precise);
    for (size_t i = 0; i < got.size(); ++i) {
        const double b = static_cast<double>(base[i]), e = static_cast<double>(exponent[i]);
        if (std::fabs(e * std::log(b)) > 80.0) continue;  // beyond the single-precision range
        // The logarithm's error scaled by the size of e ln b, and the
        // exponential's own.
        const double bound = 3e-7 * (1.0 + std::fabs(e * std::log(b)));
        EXPECT_LT(relative_error(got[i], std::pow(b, e)), bound) << base[i] << "^" << exponent[i];
    }
    EXPECT_EQ(lane_pow_precise(3.7f, 0.0f), 1.0f);
}

TEST(LaneMath, ReciprocalWithinTwoUnitsInTheLastPlace) {
    const FlushDenormals flush;
    const auto x = table();
    const auto got = in_lanes(x, x, [](F4 a, F4) { return f4_reciprocal(a); });
    double worst = 0.0;
    for (size_t i = 0; i < x.size(); ++i) {
        const float a = std::fabs(x[i]);
        if (a >= std::numeric_limits<float>::min() && a <= 1e37f) {
            worst = std::max(worst, relative_error(got[i], 1.0 / static_cast<double>(x[i])));
        } else if (a < std::numeric_limits<float>::min()) {
            EXPECT_EQ(std::fabs(got[i]), kInf) << x[i];  // 0 and subnormals (read as 0)
        } else {
            EXPECT_LT(std::fabs(got[i]), 1e-37f) << x[i];  // 0 or a value near the normal range's bottom
        }
    }
    EXPECT_LT(worst, 2.4e-7);  // two units in the last place
}

TEST(LaneMath, InverseSquareRootWithinTwoUnitsInTheLastPlace) {
    const FlushDenormals flush;
    std::vector<float> x;
    for (float a = std::numeric_limits<float>::min(); a < 1e38f; a *= 1.73f) x.push_back(a);
    for (float a = 0.5f; a <= 8.0f; a += 0.001f) x.push_back(a);  // every mantissa region, both exponent parities
    x.resize((x.size() + 3) / 4 * 4, 1.0f);  // whole groups
    const auto got = in_lanes(x, x, [](F4 a, F4) { return f4_rsqrt(a); });
    double worst = 0.0;
    for (size_t i = 0; i < x.size(); ++i) {
        worst = std::max(worst, relative_error(got[i], 1.0 / std::sqrt(static_cast<double>(x[i]))));
    }
    EXPECT_LT(worst, 2.4e-7);
}

TEST(LaneMath, IntegerLanesAndHelpers) {
    const I4 bits = f4_bits(f4_set(1.0f, -2.0f, 0.5f, kInf));
    const F4 exponents = i4_to_f4((i4_shift_right<23>(bits) & i4_splat(0xFF)) - i4_splat(127));
    EXPECT_EQ(f4_lane(exponents, 0), 0.0f);
    EXPECT_EQ(f4_lane(exponents, 1), 1.0f);
    EXPECT_EQ(f4_lane(exponents, 2), -1.0f);
    EXPECT_EQ(f4_lane(exponents, 3), 128.0f);
    const F4 truncated = i4_to_f4(f4_truncate(f4_set(1.9f, -1.9f, 0.4f, -0.4f)));
    EXPECT_EQ(f4_lane(truncated, 0), 1.0f);
    EXPECT_EQ(f4_lane(truncated, 1), -1.0f);
    EXPECT_EQ(f4_lane(truncated, 2), 0.0f);
    EXPECT_EQ(f4_lane(truncated, 3), 0.0f);
    const F4 a = f4_abs(f4_set(-3.0f, 3.0f, -0.0f, -kInf));
    EXPECT_EQ(f4_lane(a, 0), 3.0f);
    EXPECT_EQ(f4_lane(a, 1), 3.0f);
    EXPECT_FALSE(std::signbit(f4_lane(a, 2)));
    EXPECT_EQ(f4_lane(a, 3), kInf);
    EXPECT_EQ(lane_bits(f4_less(f4_set(1.0f, 5.0f, -1.0f, 7.0f), f4_splat(2.0f))), 0x5u);
    // The comparisons on the bit patterns give the float comparisons for
    // c >= 0, negative and zero lanes included.
    const F4 probe = f4_set(-3.0f, 0.0f, 2.0f, 1e30f);
    EXPECT_EQ(lane_bits(f4_above(probe, 2.0f)), 0x8u);
    EXPECT_EQ(lane_bits(f4_at_or_above(probe, 2.0f)), 0xCu);
    EXPECT_EQ(lane_bits(f4_below(probe, 2.0f)), 0x3u);
    EXPECT_EQ(lane_bits(f4_at_or_below(probe, 0.0f)), 0x3u);
    EXPECT_EQ(lane_bits(f4_below_nonnegative(f4_set(0.0f, 1.0f, 2.0f, 3.0f), f4_set(1.0f, 1.0f, 1.0f, 1e30f))), 0x9u);
    EXPECT_EQ(f4_lane(f4_max_fast(probe, f4_splat(1.0f)), 0), 1.0f);
    EXPECT_EQ(f4_lane(f4_min_fast(probe, f4_splat(1.0f)), 3), 1.0f);
}

}  // namespace
}  // namespace ovu
