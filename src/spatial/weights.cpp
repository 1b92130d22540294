#include "spatial/weights.h"

#include <cstring>

#include "kernels/kernels.h"
#include "spatial/covariance.h"
#include "spatial/geometry.h"

namespace ovu {
namespace {

static_assert(kernels::kSteeringGroupFloats == kSteeringGroupFloats);

// The steering group of the last group of R's lanes: bin 256, which keeps
// its row, in every lane.
void last_steering_group(const BeamState& beam, float* lanes) {
    const Complex* const d = beam.steering[kBins - 1];
    const Complex* const rows[4] = {d, d, d, d};
    kernels::steering_group(rows, lanes);
}

// The fast solve of every bin from R in the covariance stage's lanes (see
// covariance.h) and the steering vectors in the beam state's (see
// bf_set_steering): each entry of four bins is one load, with nothing to
// transpose. The last group is bin 256 in every lane; only its first lane's
// weights are kept.
void compute_weights_from_lanes(BeamState& beam, const float* lanes) {
    static_assert(kCovGroups == kSteeringLaneGroups + 1, "the last group of R's lanes is bin 256's alone");
    const float loading = static_cast<float>(beam.diagonal_loading);
    kernels::solve_groups(lanes, &beam.steering[0][0].re, kSteeringLaneGroups, loading, &beam.weights[0][0].re);
    alignas(16) float last_steering[kSteeringGroupFloats];
    last_steering_group(beam, last_steering);
    Complex last_weights[4][kMics];
    kernels::solve_groups(lanes + kSteeringLaneGroups * kCovGroupFloats, last_steering, 1, loading, &last_weights[0][0].re);
    std::memcpy(beam.weights[kBins - 1], last_weights[0], sizeof last_weights[0]);
}

}  // namespace

void bf_mvdr_bins4(const CMat4* const noise_cov[4], const Complex* const d[4], Complex* const weights[4],
                   double loading) {
    kernels::solve_bins_lanes(noise_cov, d, loading, weights);
}

void bf_mvdr_bins4_fast(const CMat4* const noise_cov[4], const Complex* const d[4], Complex* const weights[4],
                        double loading) {
    // The four matrices in the covariance stage's lanes and the steering
    // vectors in the beam state's, as the driver's solve reads them.
    alignas(16) float lanes[kCovGroupFloats] = {};
    alignas(16) float steering[kSteeringGroupFloats];
    kernels::steering_group(d, steering);
    for (int l = 0; l < 4; ++l) {
        for (int i = 0; i < kMics; ++i) {
            for (int j = 0; j <= i; ++j) {
                const Complex e = noise_cov[l]->e[i * kMics + j];
                const int v = bf_cov_lane_vector(i, j);
                lanes[bf_cov_lane_offset(v, l)] = e.re;
                if (i != j) lanes[bf_cov_lane_offset(v + 1, l)] = e.im;
            }
        }
    }
    Complex w[4][kMics];
    kernels::solve_groups(lanes, steering, 1, static_cast<float>(loading), &w[0][0].re);
    for (int l = 0; l < 4; ++l) std::memcpy(weights[l], w[l], sizeof w[l]);
}

void bf_mvdr_bin(const CMat4* noise_cov, const Complex* d, Complex* weights, double loading) {
    kernels::solve_bin_plain(*noise_cov, d, loading, weights);
}

void bf_compute_weights(BeamState& beam, const SteeringGeometry& geometry, std::span<const CMat4, kBins> noise_cov) {
    if (beam.steering_valid != 1) {
        bf_set_steering(beam, geometry);
        beam.steering_valid = 1;
    }
    if constexpr (kFastPaths) {
        compute_weights_from_lanes(beam, &noise_cov[0].e[0].re);
        return;
    }
    // Four bins at a time; the last group is bins 253 to 256, so the three
    // bins it shares with the group before are solved twice, alike.
    for (int k0 = 0; k0 < kBins; k0 += 4) {
        const int k = k0 + 4 <= kBins ? k0 : kBins - 4;
        const CMat4* const cov[4] = {&noise_cov[k], &noise_cov[k + 1], &noise_cov[k + 2], &noise_cov[k + 3]};
        const Complex* const d[4] = {beam.steering[k], beam.steering[k + 1], beam.steering[k + 2],
                                     beam.steering[k + 3]};
        Complex* const w[4] = {beam.weights[k], beam.weights[k + 1], beam.weights[k + 2], beam.weights[k + 3]};
        bf_mvdr_bins4(cov, d, w, beam.diagonal_loading);
    }
}

}  // namespace ovu
