// The table's rows of the noise covariance, the weight solve and the
// direction estimate.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <memory>

#include "harness.h"
#include "kernels/kernels.h"

namespace ovu::kernel_test {
namespace {

using namespace kernels;

// Microphone spectra: finite, from silent bins and subnormal parts (edge
// trials) up to about full scale.
constexpr Domain kSpectrum{-14.0f, 14.0f, true, true, true, false, false, false};

// Spectra with levels that move over many octaves from bin to bin (parts
// from 2^-26 to 2^26), silent bins and (edge trials) silent microphones;
// or with frame_levels parts from 1 to 2^23, what 16-bit frames give, and
// no silent bin.
void fill_spectra(Trial& t, Complex (*x)[kMics], bool frame_levels = false) {
    t.fill(&x[0][0], kBins * kMics, frame_levels ? Domain{0.0f, 12.0f, true, true, true} : kSpectrum);
    for (int k = 0; k < kBins; ++k) {
        const float scale = frame_levels ? std::exp2(static_cast<float>(t.below(12)))
                                         : std::exp2(static_cast<float>(t.below(24)) - 12.0f);
        for (int m = 0; m < kMics; ++m) x[k][m] = {x[k][m].re * scale, x[k][m].im * scale};
        if (frame_levels) continue;
        if (t.below(17) == 0) std::fill(x[k], x[k] + kMics, Complex{0.0f, 0.0f});
        if (t.edges() && t.below(9) == 0) x[k][t.below(kMics)] = {0.0f, 0.0f};
    }
}

// ----- the noise trackers and the averaging -----

struct Trackers {
    alignas(16) Complex mics[kBins][kMics];
    alignas(16) float noise_psd[kBins][kMics];
    alignas(16) float spp_smoothed[kBins][kMics];
    alignas(16) float snr_memory[kBins][kMics];
    alignas(16) float inverse_psd[kBins * kMics];
    TrackerRows rows() { return {mics, noise_psd, spp_smoothed, snr_memory, inverse_psd}; }
};

void same_trackers(Trial& t, const Trackers& a, const Trackers& b) {
    t.same("noise_psd", a.noise_psd[0], b.noise_psd[0], kBins * kMics);
    t.same("spp_smoothed", a.spp_smoothed[0], b.spp_smoothed[0], kBins * kMics);
    t.same("snr_memory", a.snr_memory[0], b.snr_memory[0], kBins * kMics);
}

// Updates 0 to 29 on fresh spectra, the trackers running on their own.
void track_bin_lanes_row(Trial& t) {
    auto got = std::make_unique<Trackers>(), want = std::make_unique<Trackers>();
    std::memset(got.get(), 0, sizeof(Trackers));
    std::memset(want.get(), 0, sizeof(Trackers));
    for (int32_t n = 0; n < 30; ++n) {
        fill_spectra(t, want->mics);
        std::memcpy(got->mics, want->mics, sizeof got->mics);
        Complex noise_got[kBins][kMics], noise_want[kBins][kMics];
        const TrackerRows g = got->rows(), w = want->rows();
        t.variant([&] {
            for (int k = 0; k < kBins; ++k) track_bin_lanes(g, k, n, noise_got[k]);
        });
        t.reference([&] {
            for (int k = 0; k < kBins; ++k) track_bin_plain(w, k, n, noise_want[k]);
        });
        t.same("noise", &noise_got[0][0].re, &noise_want[0][0].re, 2 * kBins * kMics);
        same_trackers(t, *got, *want);
        if (t.failed()) return;
    }
}

// One update at a time from the reference's state (and 1 / the noise
// power, which the fast trackers keep), so that each update's departure
// shows alone. The noise parts (1 - G) x are held to the bound relative to
// x: the plain 1 - G cancels where G is near 1.
void track_bin_fast_row(Trial& t) {
    auto got = std::make_unique<Trackers>(), want = std::make_unique<Trackers>();
    std::memset(want.get(), 0, sizeof(Trackers));
    const Contract bound = within(2e-5, 2e-7);
    for (int32_t n = 0; n < 30; ++n) {
        fill_spectra(t, want->mics);
        std::memcpy(got.get(), want.get(), sizeof(Trackers));
        for (int i = 0; i < kBins * kMics; ++i) got->inverse_psd[i] = 1.0f / want->noise_psd[i / kMics][i % kMics];
        Complex noise_got[kBins][kMics], noise_want[kBins][kMics];
        const TrackerRows g = got->rows(), w = want->rows();
        t.variant([&] {
            for (int k = 0; k < kBins; ++k) track_bin_fast(g, k, n, noise_got[k]);
        });
        t.reference([&] {
            for (int k = 0; k < kBins; ++k) track_bin_plain(w, k, n, noise_want[k]);
        });
        for (int k = 0; k < kBins && !t.failed(); ++k) {
            for (int m = 0; m < kMics; ++m) {
                const Complex x = want->mics[k][m];
                const float scale = std::hypot(x.re, x.im);
                const Complex a = noise_got[k][m], b = noise_want[k][m];
                const float diff = std::hypot(a.re - b.re, a.im - b.im);
                t.within_bound("|noise difference|", kMics * k + m, diff, 0.0,
                               bound.relative * std::hypot(b.re, b.im) + bound.absolute * scale);
            }
        }
        t.expect("noise_psd", got->noise_psd[0], want->noise_psd[0], kBins * kMics);
        t.expect("spp_smoothed", got->spp_smoothed[0], want->spp_smoothed[0], kBins * kMics);
        // The SNR memory G^2 gamma: where xi is small, G is about xi, which
        // keeps the error of gamma - 1 (two units in the last place of
        // gamma, by the reciprocal): within 1e-4 of it and 1e-7 gamma.
        const float* memory_got = &got->snr_memory[0][0];
        const float* memory_want = &want->snr_memory[0][0];
        const float* psd = &want->noise_psd[0][0];
        for (int i = 0; i < kBins * kMics && !t.failed(); ++i) {
            const float a = memory_got[i], b = memory_want[i];
            const Complex x = want->mics[i / kMics][i % kMics];
            const double gamma = (x.re * x.re + x.im * x.im) / psd[i];
            t.within_bound("snr_memory", i, a, b, 1e-4 * std::fabs(b) + 1e-7 * gamma);
        }
        if (t.failed()) return;
    }
}

// A spectrum's matrices into the lane layout.
void to_lanes(const CMat4* m, float* lanes) {
    for (int k = 0; k < kBins; ++k) cov_matrix_to_lanes(m[k], lanes, k);
}
CMat4 from_lanes(const float* lanes, int k) { return cov_matrix_from_lanes(lanes, k); }

// A random Hermitian matrix with entries of at most 1 and a real diagonal
// (an average of normalised matrices).
CMat4 random_average(Trial& t) {
    CMat4 m;
    for (int i = 0; i < kMics; ++i) {
        m.e[i * kMics + i] = {t.uniform(0.0f, 1.0f), 0.0f};
        for (int j = 0; j < i; ++j) {
            const Complex e = {t.uniform(-0.5f, 0.5f), t.uniform(-0.5f, 0.5f)};
            m.e[i * kMics + j] = e;
            m.e[j * kMics + i] = {e.re, -e.im};
        }
    }
    return m;
}

const CovStep kSteps[] = {{3, false, false}, {5, true, false}, {30, true, true}};

void average_bin_lanes_row(Trial& t) {
    for (const CovStep step : kSteps) {
        for (int k = 0; k < 64; ++k) {
            Complex v[kMics];
            t.fill(v, kMics, t.below(4) == 0 ? Domain{-60.0f, -40.0f} : kSpectrum);
            if (t.below(8) == 0) std::fill(v, v + kMics, Complex{0.0f, 0.0f});  // a zero trace
            CMat4 r_got = random_average(t), h_got = random_average(t);
            CMat4 r_want = r_got, h_want = h_got;
            t.variant([&] { average_bin_lanes(r_got, &h_got, v, step); });
            t.reference([&] { average_bin_plain(r_want, &h_want, v, step); });
            t.same("R", &r_got.e[0].re, &r_want.e[0].re, 32);
            if (step.sliding) t.same("history", &h_got.e[0].re, &h_want.e[0].re, 32);
            if (t.failed()) return;
        }
    }
}

// The whole update with fast paths against the fast trackers and the
// reference averaging, from the same state at every update: the trackers'
// rows to the bit, R and the history within the bound. The spectra at the
// levels of frames without silent bins: after one, the floored noise power
// makes the next noise part (1 - G) x about 1e-12 x, whose matrix the
// reference's squared trace (its complex quotient's divisor) underflows
// for, where the fast one divides by the trace.
void covariance_fast_row(Trial& t) {
    auto got = std::make_unique<Trackers>(), want = std::make_unique<Trackers>();
    std::memset(want.get(), 0, sizeof(Trackers));
    auto r_lanes = std::make_unique<float[]>(kCovLaneFloats), h_lanes = std::make_unique<float[]>(kCovLaneFloats);
    auto r = std::make_unique<CMat4[]>(kBins), h = std::make_unique<CMat4[]>(kBins);
    for (int k = 0; k < kBins; ++k) r[k] = random_average(t), h[k] = random_average(t);
    for (const bool sliding : {false, true}) {
        for (int32_t n = 0; n < 27; ++n) {
            const CovStep step = {n, sliding, n >= 24};
            fill_spectra(t, want->mics, true);
            std::memcpy(got.get(), want.get(), sizeof(Trackers));
            to_lanes(r.get(), r_lanes.get());
            to_lanes(h.get(), h_lanes.get());
            const TrackerRows g = got->rows(), w = want->rows();
            t.variant([&] { covariance_fast(g, r_lanes.get(), h_lanes.get(), step); });
            t.reference([&] {
                for (int k = 0; k < kBins; ++k) {
                    Complex noise[kMics];
                    track_bin_fast(w, k, n, noise);
                    average_bin_plain(r[k], sliding ? &h[k] : nullptr, noise, step);
                }
            });
            same_trackers(t, *got, *want);
            t.same("inverse_psd", got->inverse_psd, want->inverse_psd, kBins * kMics);
            for (int k = 0; k < kBins && !t.failed(); ++k) {
                const CMat4 a = from_lanes(r_lanes.get(), k);
                t.expect("R", &a.e[0], &r[k].e[0], 16);

                if (sliding) {
                    const CMat4 b = from_lanes(h_lanes.get(), k);
                    t.expect("history", &b.e[0], &h[k].e[0], 16);
                }
            }
            if (t.failed()) return;
        }
    }
}

#if OVU_ARM32_ASM
// Updates after the first, the assembly against the four-lane body from
// the same state: everything it writes to the bit.
void covariance_asm_row(Trial& t) {
    auto got = std::make_unique<Trackers>(), want = std::make_unique<Trackers>();
    std::memset(want.get(), 0, sizeof(Trackers));
    auto r_got = std::make_unique<float[]>(kCovLaneFloats), h_got = std::make_unique<float[]>(kCovLaneFloats);
    auto r_want = std::make_unique<float[]>(kCovLaneFloats), h_want = std::make_unique<float[]>(kCovLaneFloats);
    auto seed = std::make_unique<CMat4[]>(kBins);
    for (int k = 0; k < kBins; ++k) seed[k] = random_average(t);
    to_lanes(seed.get(), r_want.get());
    to_lanes(seed.get(), h_want.get());
    for (const bool sliding : {false, true}) {
        for (int32_t n = 0; n < 27; ++n) {
            const CovStep step = {n, sliding, n >= 24};
            fill_spectra(t, want->mics);
            if (n == 0) {
                covariance_fast(want->rows(), r_want.get(), h_want.get(), step);
                continue;
            }
            std::memcpy(got.get(), want.get(), sizeof(Trackers));
            std::memcpy(r_got.get(), r_want.get(), kCovLaneFloats * sizeof(float));
            std::memcpy(h_got.get(), h_want.get(), kCovLaneFloats * sizeof(float));
            const TrackerRows g = got->rows(), w = want->rows();
            t.variant([&] { covariance_asm(g, r_got.get(), h_got.get(), step); });
            t.reference([&] { covariance_fast(w, r_want.get(), h_want.get(), step); });
            same_trackers(t, *got, *want);
            t.same("inverse_psd", got->inverse_psd, want->inverse_psd, kBins * kMics);
            t.same("R", r_got.get(), r_want.get(), kCovLaneFloats);
            if (sliding) t.same("history", h_got.get(), h_want.get(), kCovLaneFloats);
            if (t.failed()) return;
        }
    }
}
#endif

// ----- the weight solve -----

// A noise covariance as the solve meets it: Hermitian positive definite
// of a stated condition, or (edge trials) singular, zero or not finite.
CMat4 random_covariance(Trial& t, double condition) {
    // U diag(s) U^H with U from the Gram-Schmidt of a random complex matrix.
    std::complex<double> u[kMics][kMics];
    for (auto& row : u)
        for (auto& e : row) e = {t.uniform(-1.0f, 1.0f), t.uniform(-1.0f, 1.0f)};
    for (int i = 0; i < kMics; ++i) {
        for (int j = 0; j < i; ++j) {
            std::complex<double> dot = 0.0;
            for (int m = 0; m < kMics; ++m) dot += std::conj(u[j][m]) * u[i][m];
            for (int m = 0; m < kMics; ++m) u[i][m] -= dot * u[j][m];
        }
        double norm = 0.0;
        for (int m = 0; m < kMics; ++m) norm += std::norm(u[i][m]);
        for (int m = 0; m < kMics; ++m) u[i][m] /= std::sqrt(norm);
    }
    const double scale = std::exp2(t.uniform(-6.0f, 2.0f));
    double s[kMics];
    for (int i = 0; i < kMics; ++i) s[i] = scale * std::pow(condition, -static_cast<double>(i) / (kMics - 1));
    CMat4 r;
    for (int i = 0; i < kMics; ++i) {
        for (int j = 0; j < kMics; ++j) {
            std::complex<double> e = 0.0;
            for (int v = 0; v < kMics; ++v) e += s[v] * u[v][i] * std::conj(u[v][j]);
            r.e[i * kMics + j] = {static_cast<float>(e.real()), i == j ? 0.0f : static_cast<float>(e.imag())};
        }
    }
    if (t.edges()) {
        switch (t.below(5)) {
            case 0:  // rank one
                for (int i = 0; i < kMics; ++i)
                    for (int j = 0; j < kMics; ++j) {
                        const std::complex<double> e = u[0][i] * std::conj(u[0][j]);
                        r.e[i * kMics + j] = {static_cast<float>(e.real()), i == j ? 0.0f : static_cast<float>(e.imag())};
                    }
                break;
            case 1:
                r = CMat4{};
                break;
            case 2:
                r.e[t.below(16)].re = t.below(2) ? NAN : INFINITY;
                break;
            case 3:
                r.e[5].re = r.e[5].re * 1e30f;
                break;
            default:
                break;
        }
    }
    return r;
}

struct Steering {
    Complex d[4][kMics];
};
Steering random_steering(Trial& t) {
    Steering s;
    for (auto& row : s.d) {
        for (Complex& e : row) {
            const float phase = t.uniform(-3.14159f, 3.14159f);
            e = {std::cos(phase), std::sin(phase)};
        }
    }
    return s;
}

float random_loading(Trial& t) { return t.edges() && t.below(4) == 0 ? 0.0f : std::exp2(t.uniform(-20.0f, -6.0f)); }

void solve_bins_lanes_row(Trial& t) {
    for (int g = 0; g < 40; ++g) {
        CMat4 r[4];
        for (CMat4& m : r) m = random_covariance(t, std::exp2(t.uniform(0.0f, 30.0f)));
        const Steering s = random_steering(t);
        const double loading = random_loading(t);
        Complex got[4][kMics], want[4][kMics];
        const CMat4* const rp[4] = {&r[0], &r[1], &r[2], &r[3]};
        const Complex* const dp[4] = {s.d[0], s.d[1], s.d[2], s.d[3]};
        Complex* const wp[4] = {got[0], got[1], got[2], got[3]};
        t.variant([&] { solve_bins_lanes(rp, dp, loading, wp); });
        t.reference([&] {
            for (int l = 0; l < 4; ++l) solve_bin_plain(r[l], s.d[l], loading, want[l]);
        });
        t.same("weights", &got[0][0].re, &want[0][0].re, 32);
        if (t.failed()) return;
    }
}

// Groups of R's lanes and steering lanes for the fast solves.
struct SolveGroups {
    static constexpr int kGroups = 16;
    alignas(16) float r[kCovLaneFloats];  // the first kGroups groups used
    alignas(16) float steering[kGroups * kSteeringGroupFloats];
    CMat4 matrices[kGroups * 4];
    Steering d[kGroups];
    float loading;
};
void fill_groups(Trial& t, SolveGroups& s, double condition) {
    auto bins = std::make_unique<CMat4[]>(kBins);
    for (int k = 0; k < 4 * SolveGroups::kGroups; ++k) bins[k] = s.matrices[k] = random_covariance(t, condition);
    to_lanes(bins.get(), s.r);
    for (int g = 0; g < SolveGroups::kGroups; ++g) {
        s.d[g] = random_steering(t);
        const Complex* const dp[4] = {s.d[g].d[0], s.d[g].d[1], s.d[g].d[2], s.d[g].d[3]};
        steering_group(dp, s.steering + g * kSteeringGroupFloats);
    }
    s.loading = random_loading(t);
}

// The fast solve against the four-lane one for well-conditioned R' (the
// bound per bin, on the weights' norm), and the same fallback where the
// factorisation breaks down.
void solve_groups_fast_row(Trial& t) {
    auto s = std::make_unique<SolveGroups>();
    fill_groups(t, *s, t.edges() ? 1e8 : 100.0);
    Complex got[SolveGroups::kGroups * 4][kMics];
    Complex want[SolveGroups::kGroups * 4][kMics];
    t.variant([&] { solve_groups_fast(s->r, s->steering, SolveGroups::kGroups, s->loading, &got[0][0].re); });
    t.reference([&] {
        for (int g = 0; g < SolveGroups::kGroups; ++g) {
            const CMat4* const rp[4] = {&s->matrices[4 * g], &s->matrices[4 * g + 1], &s->matrices[4 * g + 2],
                                        &s->matrices[4 * g + 3]};
            const Complex* const dp[4] = {s->d[g].d[0], s->d[g].d[1], s->d[g].d[2], s->d[g].d[3]};
            Complex* const wp[4] = {want[4 * g], want[4 * g + 1], want[4 * g + 2], want[4 * g + 3]};
            solve_bins_lanes(rp, dp, s->loading, wp);
        }
    });
    for (int k = 0; k < 4 * SolveGroups::kGroups && !t.failed(); ++k) {
        const Complex* d = s->d[k / 4].d[k % 4];
        // The delay-and-sum fallback is exactly conj(d) / 4.
        const auto fell_back = [&](const Complex* w) {
            for (int m = 0; m < kMics; ++m) {
                if (w[m].re != 0.25f * d[m].re || w[m].im != -0.25f * d[m].im) return false;
            }
            return true;
        };
        double diff = 0.0, norm = 0.0;
        for (int m = 0; m < kMics; ++m) {
            diff += std::norm(std::complex<double>(got[k][m].re - want[k][m].re, got[k][m].im - want[k][m].im));
            norm += std::norm(std::complex<double>(want[k][m].re, want[k][m].im));
        }
        const bool finite = std::isfinite(diff) && std::isfinite(norm);
        if (!t.edges()) {
            t.require(finite, "weights of bin " + std::to_string(k) + " not finite");
            t.within_bound("relative difference of the weights", k, std::sqrt(diff / norm), 0.0, 1e-4);
        } else {
            // Badly conditioned or broken-down bins: both fall back, or
            // neither, where the breakdown is clear; every weight finite.
            for (int m = 0; m < kMics; ++m) {
                t.require(std::isfinite(got[k][m].re) && std::isfinite(got[k][m].im),
                          "weight of bin " + std::to_string(k) + " not finite");
            }
            if (fell_back(want[k]) && !std::isfinite(s->matrices[k].e[0].re + s->matrices[k].e[5].re +
                                                     s->matrices[k].e[10].re + s->matrices[k].e[15].re)) {
                t.require(fell_back(got[k]), "bin " + std::to_string(k) + " has a non-finite R but no fallback");
            }
        }
    }
}

#if OVU_ARM32_ASM
// The assembly against the four-lane body: where it reports every bin
// sound, the same weights to the bit; well-conditioned groups are sound.
void solve_groups_asm_row(Trial& t) {
    auto s = std::make_unique<SolveGroups>();
    fill_groups(t, *s, t.edges() ? 1e8 : 100.0);
    float got[SolveGroups::kGroups * 32], want[SolveGroups::kGroups * 32];
    uint32_t sound = 0;
    t.variant([&] { sound = solve_groups_asm(s->r, s->steering, SolveGroups::kGroups, s->loading, got); });
    t.reference([&] { solve_groups_fast(s->r, s->steering, SolveGroups::kGroups, s->loading, want); });
    if (!t.edges()) t.require(sound != 0, "well-conditioned groups reported unsound");
    if (sound != 0) t.same("weights", got, want, SolveGroups::kGroups * 32);
}
#endif

// ----- the direction estimate -----

struct Direction {
    alignas(16) float step_re[kDirectionBins], step_im[kDirectionBins];
    alignas(16) float phasor_re[kDirectionBins], phasor_im[kDirectionBins];
    alignas(16) float cross_re[kMicPairs][kDirectionBins], cross_im[kMicPairs][kDirectionBins];
    alignas(16) float lag_response[kMicPairs][kDirectionLagRow];
    alignas(16) float clean_re[kMicPairs][kDirectionBins];
    alignas(16) float diffuse[kMicPairs][kDirectionBins];
    alignas(16) float bin_weight[kDirectionBins];
    int32_t bin_index[kDirectionBins];
    int32_t pair_extent[kMicPairs];
    int32_t bin_count;
    DirectionRows rows() {
        return {bin_count,  (bin_count + 3) / 4, bin_index, bin_weight, cross_re, cross_im,    clean_re,
                diffuse,    phasor_re,           phasor_im, step_re,    step_im,  lag_response, pair_extent};
    }
};

// A band of 1 to 48 bins (the last group padded with bin 0), smoothed
// rows with random values, the diffuse field's coherence below 0.98.
void fill_direction(Trial& t, Direction& d) {
    std::memset(&d, 0, sizeof d);
    d.bin_count = t.below(3) == 0 ? kDirectionBins : 1 + t.below(kDirectionBins);
    const int first = 1 + t.below(40), stride = 1 + t.below(4);
    for (int b = 0; b < kDirectionBins; ++b) d.bin_index[b] = b < d.bin_count ? first + b * stride : 0;
    for (int b = 0; b < kDirectionBins; ++b) {
        const float phase = t.uniform(-3.14159f, 3.14159f);
        d.step_re[b] = std::cos(phase), d.step_im[b] = std::sin(phase);
        d.phasor_re[b] = t.uniform(-1.0f, 1.0f), d.phasor_im[b] = t.uniform(-1.0f, 1.0f);
        d.bin_weight[b] = t.edges() && t.below(4) == 0 ? t.value({-40.0f, -18.0f, false}) : t.uniform(0.0f, 1.0f);
        for (int p = 0; p < kMicPairs; ++p) {
            d.cross_re[p][b] = t.uniform(-1.0f, 1.0f) * d.bin_weight[b];
            d.cross_im[p][b] = t.uniform(-1.0f, 1.0f) * d.bin_weight[b];
            d.clean_re[p][b] = t.uniform(-1.0f, 1.0f);
            d.diffuse[p][b] = t.uniform(-0.98f, 0.98f);
        }
    }
    for (auto& row : d.lag_response)
        for (float& v : row) v = t.uniform(-1.0f, 1.0f);
    for (int32_t& e : d.pair_extent) e = 2 + t.below(kDirectionMaxLag - 1);
}

void same_direction(Trial& t, const Direction& a, const Direction& b) {
    t.same("cross_re", a.cross_re[0], b.cross_re[0], kMicPairs * kDirectionBins);
    t.same("cross_im", a.cross_im[0], b.cross_im[0], kMicPairs * kDirectionBins);
    t.same("clean_re", a.clean_re[0], b.clean_re[0], kMicPairs * kDirectionBins);
    t.same("bin_weight", a.bin_weight, b.bin_weight, kDirectionBins);
    t.same("phasor_re", a.phasor_re, b.phasor_re, kDirectionBins);
    t.same("phasor_im", a.phasor_im, b.phasor_im, kDirectionBins);
    t.same("lag_response", a.lag_response[0], b.lag_response[0], kMicPairs * kDirectionLagRow);
}

// Without noise, with noise powers, and with a noise covariance in R's
// lanes (16 floats between blocks) or in copied rows (4).
void direction_smooth_row(Trial& t) {
    auto got = std::make_unique<Direction>(), want = std::make_unique<Direction>();
    auto mics = std::make_unique<Complex[][kMics]>(kBins);
    auto noise = std::make_unique<float[][kMics]>(kBins);
    auto cov = std::make_unique<float[]>(kDirectionBins * 64);
    for (int mode = 0; mode < 4; ++mode) {
        fill_direction(t, *want);
        std::memcpy(got.get(), want.get(), sizeof(Direction));
        fill_spectra(t, mics.get());
        t.fill(&noise[0][0], kBins * kMics, kPowers);
        if (mode == 0) std::memset(noise.get(), 0, kBins * sizeof noise[0]);
        const float* at[kDirectionBins];
        const int stride = mode == 2 ? 16 : 4;
        for (int b = 0; b < kDirectionBins; ++b) {
            float* c = cov.get() + 64 * b;
            const CMat4 r = random_average(t);
            const float trace_scale = t.edges() && t.below(5) == 0 ? 0.0f : 1.0f;
            for (int i = 0; i < kMics; ++i) c[i] = r.e[i * kMics + i].re * trace_scale;  // block 0: the diagonal
            for (int i = 1; i < kMics; ++i) {
                for (int j = 0; j < i; ++j) {
                    const int v = cov_lane_vector(i, j);
                    c[(v / 4) * stride + v % 4] = r.e[i * kMics + j].re;
                    c[((v + 1) / 4) * stride + (v + 1) % 4] = r.e[i * kMics + j].im;
                }
            }
            at[b] = c;
        }
        const DirectionCovariance covariance = mode >= 2 ? DirectionCovariance{at, stride} : DirectionCovariance{nullptr, 0};
        const float w = t.below(3) == 0 ? 1.0f : t.uniform(0.01f, 1.0f);
        const DirectionRows g = got->rows(), r = want->rows();
        float got_sum = 0.0f, want_sum = 0.0f;
        t.variant([&] { got_sum = direction_smooth_lanes(g, mics.get(), noise.get(), covariance, w); });
        t.reference([&] { want_sum = direction_smooth_plain(r, mics.get(), noise.get(), covariance, w); });
        t.same("weights' sum", &got_sum, &want_sum, 1);
        same_direction(t, *got, *want);
        if (t.failed()) return;
    }
}

// Rows 0 to the largest extent in runs of a few, as the stage evaluates
// them frame after frame.
void direction_rows_row(Trial& t) {
    auto got = std::make_unique<Direction>(), want = std::make_unique<Direction>();
    fill_direction(t, *want);
    std::memcpy(got.get(), want.get(), sizeof(Direction));
    const DirectionRows g = got->rows(), r = want->rows();
    for (int first = 0; first <= kDirectionMaxLag;) {
        const int last = std::min(first + 1 + t.below(6), kDirectionMaxLag + 1);
        t.variant([&] { direction_rows_lanes(g, first, last); });
        t.reference([&] { direction_rows_plain(r, first, last); });
        same_direction(t, *got, *want);
        if (t.failed()) return;
        first = last;
    }
}

void remove_diffuse_row(Trial& t) {
    auto got = std::make_unique<Direction>(), want = std::make_unique<Direction>();
    fill_direction(t, *want);
    std::memcpy(got.get(), want.get(), sizeof(Direction));
    const DirectionRows g = got->rows(), r = want->rows();
    t.variant([&] { remove_diffuse_lanes(g); });
    t.reference([&] { remove_diffuse_plain(r); });
    same_direction(t, *got, *want);
}

}  // namespace

std::vector<Variant> spatial_variants() {
    return {
        {"track_bin", "lanes", "track_bin_plain", kBitwise, nullptr, track_bin_lanes_row, 3},
        {"track_bin", "fast", "track_bin_plain, one update from the same state", within(2e-6), nullptr,
         track_bin_fast_row, 3},
        {"average_bin", "lanes", "average_bin_plain", kBitwise, nullptr, average_bin_lanes_row},
        {"covariance", "fast", "track_bin_fast and average_bin_plain, one update from the same state",
         within(0.0, 2e-6), nullptr, covariance_fast_row, 2},
#if OVU_ARM32_ASM
        {"covariance", "asm", "covariance_fast", kBitwise, nullptr, covariance_asm_row, 2},
#else
        {"covariance", "asm", "covariance_fast", kBitwise, "this build has no 32-bit ARM assembly", nullptr},
#endif
        {"solve_bins", "lanes", "solve_bin_plain", kBitwise, nullptr, solve_bins_lanes_row},
        {"solve_groups", "fast", "solve_bins_lanes, condition 100", within(1e-4), nullptr, solve_groups_fast_row},
#if OVU_ARM32_ASM
        {"solve_groups", "asm", "solve_groups_fast", kBitwise, nullptr, solve_groups_asm_row},
#else
        {"solve_groups", "asm", "solve_groups_fast", kBitwise, "this build has no 32-bit ARM assembly", nullptr},
#endif
        {"direction_smooth", "lanes", "direction_smooth_plain", kBitwise, nullptr, direction_smooth_row},
        {"direction_rows", "lanes", "direction_rows_plain", kBitwise, nullptr, direction_rows_row},
        {"remove_diffuse", "lanes", "remove_diffuse_plain", kBitwise, nullptr, remove_diffuse_row},
    };
}

}  // namespace ovu::kernel_test
