// The complex 4 x 4 kernels, the MVDR weight solve and the beam sum.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <memory>
#include <vector>

#include "spatial/beam.h"
#include "spatial/cmat4.h"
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

cd at(const CMat4& m, int i, int j) { return cd(m.e[i * 4 + j].re, m.e[i * 4 + j].im); }

TEST(Cmat4, ProductMatchesTheComplexDefinition) {
    const CMat4 a = hermitian_pd(1), b = hermitian_pd(2);
    CMat4 c;
    cmat4_mul(&a, &b, &c);
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            cd want = 0;
            for (int k = 0; k < 4; ++k) want += at(a, i, k) * at(b, k, j);
            EXPECT_NEAR(std::abs(at(c, i, j) - want), 0.0, 1e-5) << i << "," << j;
        }
    }
}

TEST(Cmat4, InverseTimesTheMatrixIsTheIdentity) {
    for (uint32_t seed : {3u, 4u, 5u}) {
        const CMat4 m = hermitian_pd(seed);
        CMat4 inv, prod;
        cmat4_inv(&m, &inv);
        cmat4_mul(&m, &inv, &prod);
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
                EXPECT_NEAR(std::abs(at(prod, i, j) - cd(i == j ? 1.0 : 0.0)), 0.0, 1e-5) << seed;
    }
}

// The solve as full 4 x 4 products: d padded into column 0 of D and, as
// d^H, into row 0 of E; Q D, E Q and (E Q) D.
void padded_solve(const CMat4& noise_cov, const Complex* d, Complex* w) {
    CMat4 loaded = noise_cov;
    for (int i = 0; i < 4; ++i) {
        loaded.e[i * 4 + i].re = static_cast<float>(static_cast<double>(loaded.e[i * 4 + i].re) + 0.0001);
    }
    CMat4 col{}, row{}, q, qd, dq, dqd;
    for (int m = 0; m < 4; ++m) {
        col.e[m * 4] = d[m];
        row.e[m] = {d[m].re, -d[m].im};
    }
    cmat4_inv(&loaded, &q);
    cmat4_mul(&q, &col, &qd);
    cmat4_mul(&row, &q, &dq);
    cmat4_mul(&dq, &col, &dqd);
    const Complex s = dqd.e[0];
    const float g = s.im * s.im + s.re * s.re;
    for (int m = 0; m < 4; ++m) {
        const Complex nm = qd.e[m * 4];
        w[m] = {(s.im * nm.im + s.re * nm.re) / g, (s.im * nm.re - s.re * nm.im) / g};
    }
}

TEST(Weights, SolveMatchesTheFullPaddedProductsToTheBit) {
    for (uint32_t seed = 1; seed <= 200; ++seed) {
        const CMat4 r = hermitian_pd(seed);
        Complex d[4];
        for (int m = 0; m < 4; ++m) {
            const double phase = 0.37 * seed * (m + 1);
            d[m] = {static_cast<float>(std::cos(phase)), static_cast<float>(std::sin(phase))};
        }
        Complex fast[4], full[4];
        bf_mvdr_bin(&r, d, fast);
        padded_solve(r, d, full);
        ASSERT_EQ(std::memcmp(fast, full, sizeof fast), 0) << "seed " << seed;
    }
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
        uint32_t seed = 77;
        std::vector<int16_t> frame(512);
        for (int f = 0; f < 40; ++f) {
            for (auto& s : frame) {
                ovu_test::lcg_step(seed);
                s = static_cast<int16_t>(static_cast<int32_t>(seed >> 19) - 4096);
            }
            ASSERT_EQ(run.run(frame.data()), BF_OK);
        }
        for (int k = 0; k < kBins; ++k) {
            Complex one[4];
            bf_mvdr_bin(&run.state().noise_cov[k], run.state().steering[k], one);
            ASSERT_EQ(std::memcmp(run.state().beam_weights[k], one, sizeof one), 0) << "mode " << mode << " bin " << k;
        }
    }
}

TEST(Weights, IdentityCovarianceGivesDelayAndSum) {
    BfRunner r(ovu_test::default_config(), ovu_test::init_param(16000, 6), 1);
    bf_compute_weights(&r.state());
    for (int k = 0; k < kBins; ++k) {
        Complex d[4];
        bf_steering_vector(&r.state(), k, d);
        for (int m = 0; m < 4; ++m) {
            ASSERT_NEAR(r.state().beam_weights[k][m].re, d[m].re / 4, 1e-6) << k;
            ASSERT_NEAR(r.state().beam_weights[k][m].im, -d[m].im / 4, 1e-6) << k;
        }
    }
    // With every microphone at the origin all weights are 0.25.
    ovu_test::BfBuffer flat;
    flat.init();
    flat.config();
    bf_compute_weights(&flat.state());
    for (int k = 0; k < kBins; ++k)
        for (int m = 0; m < 4; ++m) ASSERT_NEAR(flat.state().beam_weights[k][m].re, 0.25f, 1e-6) << k;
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
        bf_compute_weights(&r.state());
        EXPECT_EQ(std::memcmp(before->beam_weights, r.state().beam_weights, sizeof before->beam_weights), 0);
        for (int k = 0; k < kBins; ++k) {
            Complex d[4];
            bf_steering_vector(&r.state(), k, d);
            cd sum = 0;
            for (int m = 0; m < 4; ++m) {
                const Complex w = r.state().beam_weights[k][m];
                sum += cd(w.re, w.im) * cd(d[m].re, d[m].im);
            }
            ASSERT_NEAR(std::abs(sum - cd(1.0)), 0.0, 1e-5) << "geometry " << geometry << " bin " << k;
        }
    }
}

TEST(Beam, SumsTheWeightedMicrophones) {
    BfRunner r(ovu_test::default_config(), ovu_test::init_param(16000, 6), 1);
    BfState& s = r.state();
    for (int k = 0; k < kBins; ++k)
        for (int m = 0; m < 4; ++m) s.mic_spectrum[k][m] = {static_cast<float>(k), -0.5f * static_cast<float>(k)};
    bf_apply_weights(&s);  // weights all 0 after init
    for (int k = 0; k < kBins; ++k) ASSERT_EQ(s.beam_spectrum[k].re, 0.0f);

    for (auto& bin : s.beam_weights)
        for (auto& w : bin) w = {0.25f, 0.0f};
    bf_apply_weights(&s);
    for (int k = 0; k < kBins; ++k) {
        ASSERT_EQ(s.beam_spectrum[k].re, static_cast<float>(k));
        ASSERT_EQ(s.beam_spectrum[k].im, -0.5f * static_cast<float>(k));
    }

    // conj(d)/4 on S * d_m recovers S: unit gain toward the look direction.
    for (int k = 0; k < kBins; ++k) {
        Complex d[4];
        bf_steering_vector(&s, k, d);
        const cd source(3.0, -1.0);
        for (int m = 0; m < 4; ++m) {
            const cd x = source * cd(d[m].re, d[m].im);
            s.mic_spectrum[k][m] = {static_cast<float>(x.real()), static_cast<float>(x.imag())};
            s.beam_weights[k][m] = {d[m].re / 4, -d[m].im / 4};
        }
    }
    bf_apply_weights(&s);
    for (int k = 0; k < kBins; ++k) {
        ASSERT_NEAR(s.beam_spectrum[k].re, 3.0f, 1e-5) << k;
        ASSERT_NEAR(s.beam_spectrum[k].im, -1.0f, 1e-5) << k;
    }
}

}  // namespace
}  // namespace ovu
