// The MVDR weight solve, against a double-precision solve of the same
// formula, and the beam sum.
#include <gtest/gtest.h>

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>
#include <Eigen/QR>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <string>
#include <memory>
#include <vector>

#include "spatial/beam.h"
#include "spatial/geometry.h"
#include "spatial/weights.h"
#include "support/bf_fixture.h"
#include "support/lcg.h"

namespace ovu {
namespace {

using cd = std::complex<double>;
using ovu_test::BfRunner;

// A Hermitian positive-definite matrix: M M^H + I from seeded values.
CMat4 hermitian_pd(uint32_t seed) {
    cd m[4][4];
    for (auto& row : m) {
        for (auto& v : row) {
            ovu_test::lcg_step(seed);
            const double re = static_cast<double>(seed >> 8) / 16777216.0 - 0.5;
            ovu_test::lcg_step(seed);
            const double im = static_cast<double>(seed >> 8) / 16777216.0 - 0.5;
            v = cd(re, im);
        }
    }
    CMat4 out{};
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            cd sum = i == j ? 1.0 : 0.0;
            for (int k = 0; k < 4; ++k) sum += m[i][k] * std::conj(m[j][k]);
            out.e[i * 4 + j] = {static_cast<float>(sum.real()), static_cast<float>(sum.imag())};
        }
    }
    return out;
}

// A Hermitian positive-definite loaded copy R' = U diag(lambda) U^H with
// U unitary (seeded) and eigenvalues spread geometrically from top down to
// top / cond; the covariance stored is R' less the loading, in single
// precision.
CMat4 covariance_with_condition(double cond, uint32_t seed) {
    using Mat = Eigen::Matrix<cd, 4, 4>;
    Mat m;
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            ovu_test::lcg_step(seed);
            const double re = static_cast<double>(seed >> 8) / 16777216.0 - 0.5;
            ovu_test::lcg_step(seed);
            const double im = static_cast<double>(seed >> 8) / 16777216.0 - 0.5;
            m(i, j) = cd(re, im);
        }
    }
    const Mat u = Eigen::HouseholderQR<Mat>(m).householderQ();
    // The loading is part of R'; the top keeps the smallest eigenvalue at
    // twice the loading or more.
    const double top = std::max(1.0, 2e-4 * cond);
    Eigen::Matrix<double, 4, 1> lambda;
    for (int i = 0; i < 4; ++i) lambda(i) = top * std::pow(cond, -i / 3.0);
    const Mat r = u * lambda.cast<cd>().asDiagonal() * u.adjoint() - 1e-4 * Mat::Identity();
    CMat4 out{};
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            // Exactly Hermitian in single precision too.
            const cd v = i >= j ? r(i, j) : std::conj(r(j, i));
            out.e[i * 4 + j] = {static_cast<float>(v.real()), i == j ? 0.0f : static_cast<float>(v.imag())};
        }
    }
    return out;
}

// The weights of the same formula solved in double precision on the loaded
// copy the library forms (the loading added in double, rounded to single).
void double_solve(const CMat4& noise_cov, const Complex* d, cd* w, double* cond) {
    Eigen::Matrix<cd, 4, 4> r;
    Eigen::Matrix<cd, 4, 1> dv;
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) r(i, j) = cd(noise_cov.e[i * 4 + j].re, noise_cov.e[i * 4 + j].im);
        r(i, i) = cd(static_cast<float>(static_cast<double>(noise_cov.e[i * 4 + i].re) + 0.0001), 0.0);
        dv(i) = cd(d[i].re, d[i].im);
    }
    const Eigen::Matrix<cd, 4, 1> n = r.llt().solve(dv);
    const cd q = dv.adjoint() * n;
    for (int m = 0; m < 4; ++m) w[m] = std::conj(n(m) / q);
    const auto ev = Eigen::SelfAdjointEigenSolver<Eigen::Matrix<cd, 4, 4>>(r).eigenvalues();
    *cond = ev(3) / ev(0);
}

// Bin k's steering vector as the beam state keeps it, in either layout.
struct SteeringRow {
    Complex d[4];
};
SteeringRow steering_of(const BeamState& beam, int k) {
    SteeringRow row;
    for (int m = 0; m < 4; ++m) row.d[m] = bf_steering_entry(beam, k, m);
    return row;
}

void steering(uint32_t seed, Complex* d) {
    for (int m = 0; m < 4; ++m) {
        const double phase = 0.37 * seed * (m + 1);
        d[m] = {static_cast<float>(std::cos(phase)), static_cast<float>(std::sin(phase))};
    }
}

// Against the double-precision solve: the single-precision weights keep
// the accuracy the condition number allows (2 cond 2^-24 relative, the
// bound of a backward-stable solve) and unit gain toward the look direction.
TEST(Weights, SolveIsAccurateUpToTheConditionNumber) {
    const double conds[] = {1.0, 10.0, 1e2, 1e3, 1e4, 1e5, 1e6};
    for (const double cond : conds) {
        double worst = 0.0, worst_gain = 0.0;
        for (uint32_t seed = 1; seed <= 50; ++seed) {
            const CMat4 r = covariance_with_condition(cond, seed * 7919u);
            Complex d[4];
            steering(seed, d);
            Complex w[4];
            bf_mvdr_bin(&r, d, w);
            cd want[4];
            double actual_cond = 0.0;
            double_solve(r, d, want, &actual_cond);
            double diff = 0.0, norm = 0.0;
            cd gain = 0.0;
            for (int m = 0; m < 4; ++m) {
                diff += std::norm(cd(w[m].re, w[m].im) - want[m]);
                norm += std::norm(want[m]);
                gain += cd(w[m].re, w[m].im) * cd(d[m].re, d[m].im);
            }
            const double error = std::sqrt(diff / norm);
            ASSERT_LE(error, 2.0 * actual_cond * std::ldexp(1.0, -24)) << "cond " << cond << " seed " << seed;
            ASSERT_LT(std::abs(gain - 1.0), 1e-4) << "cond " << cond << " seed " << seed;
            worst = std::max(worst, error / (actual_cond * std::ldexp(1.0, -24)));
            worst_gain = std::max(worst_gain, std::abs(gain - 1.0));
        }
        RecordProperty("cond_" + std::to_string(static_cast<long>(cond)),
                       std::to_string(worst) + " cond eps, gain error " + std::to_string(worst_gain));
    }
}

// A covariance that is not finite or not positive definite (only corrupted
// memory or a fault upstream gives one) gets delay-and-sum weights for that
// bin, never NaN; the other bins of its group of four are solved as alone.
TEST(Weights, BrokenDownFactorisationGivesDelayAndSum) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        int entry;  // row * 4 + column
        Complex value;
    };
    const Case cases[] = {
        {"NaN on the diagonal", 5, {nan, 0.0f}},
        {"NaN below it", 9, {0.1f, nan}},
        {"infinite diagonal", 0, {inf, 0.0f}},
        {"infinite entry below it", 12, {-inf, 0.0f}},
        {"negative diagonal", 10, {-2.0f, 0.0f}},
        {"not positive definite", 4, {3.0f, 0.0f}},
        {"zero matrix less the loading", -1, {0.0f, 0.0f}},
    };
    using Solve4 = void (*)(const CMat4* const[4], const Complex* const[4], Complex* const[4], double);
    const Solve4 solves[] = {bf_mvdr_bins4, bf_mvdr_bins4_fast};
    for (const Solve4 solve : solves) {
    for (const Case& c : cases) {
        const bool fast = solve == bf_mvdr_bins4_fast;
        CMat4 r[4];
        Complex d[4][4];
        for (int l = 0; l < 4; ++l) {
            r[l] = hermitian_pd(40 + l);
            steering(40 + l, d[l]);
        }
        if (c.entry < 0) {
            r[2] = CMat4{};
            for (int i = 0; i < 4; ++i) r[2].e[i * 5].re = -0.0001f;
        } else {
            r[2].e[c.entry] = c.value;
        }
        const CMat4* const cov[4] = {&r[0], &r[1], &r[2], &r[3]};
        const Complex* const dp[4] = {d[0], d[1], d[2], d[3]};
        Complex lanes[4][4];
        Complex* const wp[4] = {lanes[0], lanes[1], lanes[2], lanes[3]};
        solve(cov, dp, wp, kDefaultDiagonalLoading);
        Complex one[4];
        bf_mvdr_bin(&r[2], d[2], one);
        for (int m = 0; m < 4; ++m) {
            EXPECT_EQ(lanes[2][m].re, d[2][m].re / 4) << c.name;
            EXPECT_EQ(lanes[2][m].im, -d[2][m].im / 4) << c.name;
        }
        EXPECT_EQ(std::memcmp(lanes[2], one, sizeof one), 0) << c.name;
        for (int l : {0, 1, 3}) {
            bf_mvdr_bin(&r[l], d[l], one);
            if (!fast) {
                EXPECT_EQ(std::memcmp(lanes[l], one, sizeof one), 0) << c.name << ", lane " << l;
            }
            cd gain = 0.0;
            for (int m = 0; m < 4; ++m) gain += cd(lanes[l][m].re, lanes[l][m].im) * cd(d[l][m].re, d[l][m].im);
            EXPECT_LT(std::abs(gain - 1.0), 1e-5) << c.name << ", lane " << l << (fast ? " (fast)" : "");
        }
    }
    }
}

// Frames of seeded white noise, independent on each microphone; true when
// every one was accepted.
bool adapt_on_noise(BfRunner& run, uint32_t seed, int frames) {
    std::vector<int16_t> frame(512);
    for (int f = 0; f < frames; ++f) {
        for (auto& s : frame) {
            ovu_test::lcg_step(seed);
            s = static_cast<int16_t>(static_cast<int32_t>(seed >> 19) - 4096);
        }
        if (run.run(frame.data()) != BF_OK) return false;
    }
    return true;
}

TEST(Weights, FourBinSolveMatchesTheOneBinSolveToTheBit) {
    // Random covariances, and those of a running handle (near-singular ones
    // from the exponential average included).
    for (uint32_t seed = 1; seed <= 200; seed += 4) {
        CMat4 r[4];
        Complex d[4][4];
        for (int l = 0; l < 4; ++l) {
            r[l] = hermitian_pd(seed + l);
            for (int m = 0; m < 4; ++m) {
                const double phase = 0.37 * (seed + l) * (m + 1);
                d[l][m] = {static_cast<float>(std::cos(phase)), static_cast<float>(std::sin(phase))};
            }
        }
        const CMat4* const cov[4] = {&r[0], &r[1], &r[2], &r[3]};
        const Complex* const dp[4] = {d[0], d[1], d[2], d[3]};
        Complex lanes[4][4], one[4];
        Complex* const wp[4] = {lanes[0], lanes[1], lanes[2], lanes[3]};
        bf_mvdr_bins4(cov, dp, wp);
        for (int l = 0; l < 4; ++l) {
            bf_mvdr_bin(&r[l], d[l], one);
            ASSERT_EQ(std::memcmp(lanes[l], one, sizeof one), 0) << "seed " << seed + l;
        }
    }
    for (int mode = 0; mode <= 1; ++mode) {
        BfConfigParam c = ovu_test::default_config();
        c.noise_estimation = static_cast<uint32_t>(mode);
        c.vad_enable = 0;  // every frame adapts
        ovu_test::BfRunner run(c, ovu_test::init_param(16000, 5), 0);
        ASSERT_TRUE(adapt_on_noise(run, 77, 40));
        for (int k = 0; k < kBins; ++k) {
            Complex one[4];
            const CMat4 r = bf_noise_cov_matrix(run.state().cov, k);
            bf_mvdr_bin(&r, steering_of(run.state().beam, k).d, one);
#if OVU_FAST_PATHS
            // The driver's solve is the fast one: within its accuracy instead.
            double diff = 0.0, norm = 0.0;
            for (int m = 0; m < 4; ++m) {
                const Complex w = run.state().beam.weights[k][m];
                diff += std::norm(cd(w.re, w.im) - cd(one[m].re, one[m].im));
                norm += std::norm(cd(one[m].re, one[m].im));
            }
            ASSERT_LE(std::sqrt(diff / norm), 1e-4) << "mode " << mode << " bin " << k;
#else
            ASSERT_EQ(std::memcmp(run.state().beam.weights[k], one, sizeof one), 0) << "mode " << mode << " bin " << k;
#endif
        }
    }
}

// The fast solve (single-precision loading, reciprocals instead of
// divisions, its sums in another order) against the double-precision
// solve: within a few times the bound the condition number sets for any
// backward-stable solve, and unit gain.
TEST(Weights, FastSolveKeepsTheAccuracyOfTheSolve) {
    const double conds[] = {1.0, 1e2, 1e4, 1e6};
    for (const double cond : conds) {
        double worst = 0.0;
        for (uint32_t seed = 1; seed <= 40; seed += 4) {
            CMat4 r[4];
            Complex d[4][4];
            for (int l = 0; l < 4; ++l) {
                r[l] = covariance_with_condition(cond, (seed + l) * 7919u);
                steering(seed + l, d[l]);
            }
            const CMat4* const cov[4] = {&r[0], &r[1], &r[2], &r[3]};
            const Complex* const dp[4] = {d[0], d[1], d[2], d[3]};
            Complex lanes[4][4];
            Complex* const wp[4] = {lanes[0], lanes[1], lanes[2], lanes[3]};
            bf_mvdr_bins4_fast(cov, dp, wp);
            for (int l = 0; l < 4; ++l) {
                cd want[4];
                double actual_cond = 0.0;
                double_solve(r[l], d[l], want, &actual_cond);
                double diff = 0.0, norm = 0.0;
                cd gain = 0.0;
                for (int m = 0; m < 4; ++m) {
                    diff += std::norm(cd(lanes[l][m].re, lanes[l][m].im) - want[m]);
                    norm += std::norm(want[m]);
                    gain += cd(lanes[l][m].re, lanes[l][m].im) * cd(d[l][m].re, d[l][m].im);
                }
                const double error = std::sqrt(diff / norm);
                ASSERT_LE(error, 8.0 * actual_cond * std::ldexp(1.0, -24)) << "cond " << cond << " seed " << seed + l;
                ASSERT_LT(std::abs(gain - 1.0), 1e-4) << "cond " << cond << " seed " << seed + l;
                worst = std::max(worst, error / (actual_cond * std::ldexp(1.0, -24)));
            }
        }
        RecordProperty("cond_" + std::to_string(static_cast<long>(cond)), std::to_string(worst) + " cond eps");
    }
}

// Mean squared distance of the weights from delay-and-sum, conj(d) / 4.
double delay_and_sum_spread(const BeamState& beam) {
    double spread = 0.0;
    for (int k = 1; k < kBins; ++k) {
        for (int m = 0; m < 4; ++m) {
            const Complex w = beam.weights[k][m], d = bf_steering_entry(beam, k, m);
            spread += std::norm(cd(w.re, w.im) - cd(d.re, -d.im) / 4.0);
        }
    }
    return spread / (4.0 * (kBins - 1));
}

// Bin k's weights as the driver's solve gives them with the given loading:
// the one-bin solve, or with fast paths the fast solve of its group of four.
void driver_weights(const BfState& s, int k, double loading, Complex* out) {
#if OVU_FAST_PATHS
    const int k0 = std::min(k / 4 * 4, kBins - 4);
    const CMat4 r[4] = {bf_noise_cov_matrix(s.cov, k0), bf_noise_cov_matrix(s.cov, k0 + 1),
                        bf_noise_cov_matrix(s.cov, k0 + 2), bf_noise_cov_matrix(s.cov, k0 + 3)};
    const CMat4* const cov[4] = {&r[0], &r[1], &r[2], &r[3]};
    const SteeringRow rows[4] = {steering_of(s.beam, k0), steering_of(s.beam, k0 + 1), steering_of(s.beam, k0 + 2),
                                 steering_of(s.beam, k0 + 3)};
    const Complex* const d[4] = {rows[0].d, rows[1].d, rows[2].d, rows[3].d};
    Complex w[4][4];
    Complex* const wp[4] = {w[0], w[1], w[2], w[3]};
    bf_mvdr_bins4_fast(cov, d, wp, loading);
    std::memcpy(out, w[k - k0], sizeof w[0]);
#else
    const CMat4 r = bf_noise_cov_matrix(s.cov, k);
    bf_mvdr_bin(&r, steering_of(s.beam, k).d, out, loading);
#endif
}

// The loading set by OvuBf_Setloading reaches the next solve, and nothing
// else: the noise statistics stay; a reset returns to the default.
TEST(Weights, LoadingTakesEffectAtTheNextSolve) {
    BfConfigParam c = ovu_test::default_config();
    c.noise_estimation = 0;
    BfRunner run(c, ovu_test::init_param(16000, 5), 0);
    ASSERT_TRUE(adapt_on_noise(run, 91, 40));
    EXPECT_EQ(run.state().beam.diagonal_loading, kDefaultDiagonalLoading);
    const double default_spread = delay_and_sum_spread(run.state().beam);
    for (const float loading : {OVU_LOADING_MIN, 0.01f, 0.5f, OVU_LOADING_MAX}) {
        const auto before = std::make_unique<BfState>(run.state());
        uint32_t status = 0;
        EXPECT_EQ(ovu_test::capture_stdout([&] { status = OvuBf_Setloading(run.data(), loading); }), "");
        ASSERT_EQ(status, BF_OK) << loading;
        if (loading == OVU_LOADING_MIN) {
            EXPECT_EQ(run.state().beam.diagonal_loading, kDefaultDiagonalLoading);
        }
        // Only the loading changed; the weights wait for the next solve.
        EXPECT_EQ(std::memcmp(before->beam.weights, run.state().beam.weights, sizeof before->beam.weights), 0);
        EXPECT_EQ(std::memcmp(&before->cov, &run.state().cov, sizeof before->cov), 0);
        bf_compute_weights(run.state().beam, bf_steering_geometry(run.state()), run.state().cov.noise_cov);
        for (int k = 0; k < kBins; ++k) {
            Complex one[4];
            const double used = loading == OVU_LOADING_MIN ? kDefaultDiagonalLoading : static_cast<double>(loading);
            driver_weights(run.state(), k, used, one);
            ASSERT_EQ(std::memcmp(run.state().beam.weights[k], one, sizeof one), 0) << loading << ", bin " << k;
        }
    }
    // At the top of the range the beam is close to delay-and-sum: the
    // weights' spread around conj(d) / 4 is a small part of the default's.
    EXPECT_LT(delay_and_sum_spread(run.state().beam), 0.05 * default_spread);
    const BfInitParam p = ovu_test::init_param(16000, 5);
    ovu_test::capture_stdout([&] { OvuBf_Reset(run.data(), &p); });
    EXPECT_EQ(run.state().beam.diagonal_loading, kDefaultDiagonalLoading);
}

// Entry (i, i) of bin k's R set to v in the build's layout: with fast paths
// every lane of the bin's group that holds it (the last group holds bin 256
// in all four).
void set_noise_cov_diagonal(CovState& cov, int k, int i, float v) {
#if OVU_FAST_PATHS
    float* group = &cov.noise_cov[0].e[0].re + (k / 4) * kCovGroupVectors * 4;
    for (int l = 0; l < 4; ++l) {
        const int bin = k / 4 == kCovGroups - 1 ? kBins - 1 : k / 4 * 4 + l;
        if (bin == k) group[bf_cov_lane_offset(bf_cov_lane_vector(i, i), l)] = v;
    }
#else
    cov.noise_cov[k].e[i * kMics + i].re = v;
#endif
}

// A bin whose covariance breaks down gets delay-and-sum weights through the
// frame driver's solve, wherever it lies in its group (the last group, bin
// 256 alone, included); every other bin keeps the weights it had without
// the fault, to the bit.
TEST(Weights, ABrokenDownBinGetsDelayAndSumThroughTheDriver) {
    BfConfigParam c = ovu_test::default_config();
    c.noise_estimation = 0;
    BfRunner run(c, ovu_test::init_param(16000, 5), 0);
    ASSERT_TRUE(adapt_on_noise(run, 57, 40));
    const auto clean = std::make_unique<BfState>(run.state());
    bf_compute_weights(clean->beam, bf_steering_geometry(*clean), clean->cov.noise_cov);
    for (const int k : {0, 129, 254, 255, 256}) {
        const auto broken = std::make_unique<BfState>(run.state());
        set_noise_cov_diagonal(broken->cov, k, 1, std::numeric_limits<float>::quiet_NaN());
        bf_compute_weights(broken->beam, bf_steering_geometry(*broken), broken->cov.noise_cov);
        for (int m = 0; m < kMics; ++m) {
            const Complex d = bf_steering_entry(broken->beam, k, m);
            EXPECT_EQ(broken->beam.weights[k][m].re, d.re / 4) << "bin " << k;
            EXPECT_EQ(broken->beam.weights[k][m].im, -d.im / 4) << "bin " << k;
        }
        for (int b = 0; b < kBins; ++b) {
            if (b == k) continue;
            ASSERT_EQ(std::memcmp(broken->beam.weights[b], clean->beam.weights[b], sizeof clean->beam.weights[b]), 0)
                << "bin " << b << " with bin " << k << " broken";
        }
    }
}

TEST(Weights, IdentityCovarianceGivesDelayAndSum) {
    BfRunner r(ovu_test::default_config(), ovu_test::init_param(16000, 6), 1);
    bf_compute_weights(r.state().beam, bf_steering_geometry(r.state()), r.state().cov.noise_cov);
    for (int k = 0; k < kBins; ++k) {
        Complex d[4];
        bf_steering_vector(bf_steering_geometry(r.state()), k, d);
        for (int m = 0; m < 4; ++m) {
            ASSERT_NEAR(r.state().beam.weights[k][m].re, d[m].re / 4, 1e-6) << k;
            ASSERT_NEAR(r.state().beam.weights[k][m].im, -d[m].im / 4, 1e-6) << k;
        }
    }
    // With every microphone at the origin all weights are 0.25.
    ovu_test::BfBuffer flat;
    flat.init();
    flat.config();
    bf_compute_weights(flat.state().beam, bf_steering_geometry(flat.state()), flat.state().cov.noise_cov);
    for (int k = 0; k < kBins; ++k)
        for (int m = 0; m < 4; ++m) ASSERT_NEAR(flat.state().beam.weights[k][m].re, 0.25f, 1e-6) << k;
}

TEST(Weights, DistortionlessTowardTheLookDirectionAfterAdaptation) {
    for (int geometry = 0; geometry <= 1; ++geometry) {
        BfRunner r(ovu_test::default_config(), ovu_test::init_param(16000, 5), geometry);
        uint32_t seed = 21;
        std::vector<int16_t> frame(512);
        for (int f = 0; f < 30; ++f) {
            for (size_t i = 0; i < frame.size(); ++i) {
                ovu_test::lcg_step(seed);
                // Correlated microphones: a shared part plus a private one.
                frame[i] = static_cast<int16_t>(static_cast<int32_t>(seed >> 20) - 2048 + (i % 4) * 300);
            }
            ASSERT_EQ(r.run(frame.data()), BF_OK);
        }
        // A second solve without a covariance update gives the same weights:
        // the loading acts on a copy.
        const auto before = std::make_unique<BfState>(r.state());
        bf_compute_weights(r.state().beam, bf_steering_geometry(r.state()), r.state().cov.noise_cov);
        EXPECT_EQ(std::memcmp(before->beam.weights, r.state().beam.weights, sizeof before->beam.weights), 0);
        for (int k = 0; k < kBins; ++k) {
            Complex d[4];
            bf_steering_vector(bf_steering_geometry(r.state()), k, d);
            cd sum = 0;
            for (int m = 0; m < 4; ++m) {
                const Complex w = r.state().beam.weights[k][m];
                sum += cd(w.re, w.im) * cd(d[m].re, d[m].im);
            }
            ASSERT_NEAR(std::abs(sum - cd(1.0)), 0.0, 1e-5) << "geometry " << geometry << " bin " << k;
        }
    }
}

TEST(Beam, SumsTheWeightedMicrophones) {
    BfRunner r(ovu_test::default_config(), ovu_test::init_param(16000, 6), 1);
    BfState& s = r.state();
    auto apply = [&s] { bf_apply_weights(s.beam.weights, s.scratch.mic_spectrum, s.scratch.beam_spectrum); };
    for (int k = 0; k < kBins; ++k)
        for (int m = 0; m < 4; ++m) s.scratch.mic_spectrum[k][m] = {static_cast<float>(k), -0.5f * static_cast<float>(k)};
    apply();  // weights all 0 after init
    for (int k = 0; k < kBins; ++k) ASSERT_EQ(s.scratch.beam_spectrum[k].re, 0.0f);

    for (auto& bin : s.beam.weights)
        for (auto& w : bin) w = {0.25f, 0.0f};
    apply();
    for (int k = 0; k < kBins; ++k) {
        ASSERT_EQ(s.scratch.beam_spectrum[k].re, static_cast<float>(k));
        ASSERT_EQ(s.scratch.beam_spectrum[k].im, -0.5f * static_cast<float>(k));
    }

    // conj(d)/4 on S * d_m recovers S: unit gain toward the look direction.
    for (int k = 0; k < kBins; ++k) {
        Complex d[4];
        bf_steering_vector(bf_steering_geometry(s), k, d);
        const cd source(3.0, -1.0);
        for (int m = 0; m < 4; ++m) {
            const cd x = source * cd(d[m].re, d[m].im);
            s.scratch.mic_spectrum[k][m] = {static_cast<float>(x.real()), static_cast<float>(x.imag())};
            s.beam.weights[k][m] = {d[m].re / 4, -d[m].im / 4};
        }
    }
    apply();
    for (int k = 0; k < kBins; ++k) {
        ASSERT_NEAR(s.scratch.beam_spectrum[k].re, 3.0f, 1e-5) << k;
        ASSERT_NEAR(s.scratch.beam_spectrum[k].im, -1.0f, 1e-5) << k;
    }
}

}  // namespace
}  // namespace ovu
