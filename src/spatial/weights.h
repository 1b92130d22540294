// MVDR weight solve: w = Q d / (d^H Q d), Q the inverse of the diagonally
// loaded noise covariance R', d the steering vector. The conjugated weights
// go into the beam state's weights. Q d is found by factorising R' = L D L^H and
// substituting, never by forming Q.
#pragma once

#include <span>

#include "common/constants.h"
#include "ovu.h"
#include "spatial/beam.h"
#include "spatial/geometry.h"

namespace ovu {

// The loading of a new handle, added to the real diagonal of the solved
// copy of the covariance (in double precision, the sum rounded to single).
inline constexpr double kDefaultDiagonalLoading = OVU_LOADING_DEFAULT;

// The weights of every bin from the noise covariance (CovState's
// noise_cov, in the covariance stage's layout: with fast paths its lanes),
// with the beam's diagonal loading, the steering vectors first recomputed
// from geometry if they are out of date.
void bf_compute_weights(BeamState& beam, const SteeringGeometry& geometry, std::span<const CMat4, kBins> noise_cov);

// The conjugated weights of one bin from its noise covariance R and
// steering vector d: n = R'^-1 d by the factorisation of the loaded copy R',
// q = d^H n, W[m] = conj(n_m) / q. A bin whose factorisation breaks down (a
// pivot not above a small floor, or a value that is not finite: only a
// non-finite or degenerate covariance does this) gets the delay-and-sum
// weights d / 4 instead. The plain reference of the four-bin solve.
void bf_mvdr_bin(const CMat4* noise_cov, const Complex* d, Complex* weights,
                 double loading = kDefaultDiagonalLoading);

// The same solve for four bins side by side, one in each lane of the
// four-lane type: lane by lane the same operations in the same order, so the
// weights equal bf_mvdr_bin's to the bit. The frame driver's solve without
// fast paths.
void bf_mvdr_bins4(const CMat4* const noise_cov[4], const Complex* const d[4], Complex* const weights[4],
                   double loading = kDefaultDiagonalLoading);

// The fast four-bin solve, the one the frame driver runs on R's lanes when
// built with fast paths (the same weights, to the bit, for the same
// matrices): the loading added in single precision, the pivots' and q's
// reciprocals from the lanes' reciprocal (on NEON an estimate refined by
// Newton steps) in place of divisions, n and q scaled by the last pivot so
// that its reciprocal is not needed. Within a few units in the last place
// of bf_mvdr_bins4 for a well-conditioned R', and the same fallback to
// delay-and-sum.
void bf_mvdr_bins4_fast(const CMat4* const noise_cov[4], const Complex* const d[4], Complex* const weights[4],
                        double loading = kDefaultDiagonalLoading);

}  // namespace ovu
