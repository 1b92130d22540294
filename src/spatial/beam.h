// Beam output: Y_k = sum over m of W_k[m] X_{k,m}, with W holding the
// conjugated MVDR weights.
#pragma once

#include <cstdint>
#include <span>
#include <type_traits>

#include "common/constants.h"

namespace ovu {

// The beam's state: the steering vectors toward the look direction and the
// weights solved from them and the noise covariance.
struct BeamState {
    Complex weights[kBins][kMics];  // conjugated MVDR weights
    // Steering vectors of every bin, computed before the first weight solve
    // after a change of geometry, look direction or temperature (they
    // depend on nothing else that can change) and reused until the next
    // change. With fast paths bins 0 to 255 are kept in groups of four in
    // the layout the weight solve reads (see bf_set_steering); read them
    // through bf_steering_entry.
    Complex steering[kBins][kMics];
    int32_t steering_valid;  // 1 while steering matches the positions, look and speed
    float look_degrees;      // look direction, degrees from +x in [0, 360); 90 in a new handle
    double diagonal_loading; // added to the real diagonal of the solved copy
};
static_assert(std::is_trivially_copyable_v<BeamState>);
static_assert(sizeof(BeamState) % 16 == 0, "the next record's rows start on 16 bytes, as the lanes load them");

struct SteeringGeometry;

// The steering vectors of every bin into beam.steering. Without fast paths
// one row per bin. With them, bins 4 g to 4 g + 3 (g < 64) take the 32
// floats of their four rows as eight vectors of four lanes, one bin in
// each: microphone 0's real part, its imaginary part negated (the solve
// works with conj(d)), then microphones 1, 2 and 3 likewise; bin 256 keeps
// its row.
void bf_set_steering(BeamState& beam, const SteeringGeometry& geometry);

// Entry m of bin k's steering vector, in either layout.
Complex bf_steering_entry(const BeamState& beam, int k, int m);

// The groups of four bins whose steering vectors bf_set_steering keeps in
// lanes with fast paths, and the floats of one group.
inline constexpr int kSteeringLaneGroups = kBins / 4;
inline constexpr int kSteeringGroupFloats = 8 * kMics;

void bf_apply_weights(std::span<const Complex[kMics], kBins> weights,
                      std::span<const Complex[kMics], kBins> mic_spectrum, std::span<Complex, kBins> beam);

}  // namespace ovu
