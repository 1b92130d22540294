// The suppressor kernels' shared four-lane steps and constants (inside the
// kernel layer): the SNRs of four bins as the fast paths take them, and the
// constants of the SNR stage.
#pragma once

#include "kernels/kernels.h"
#include "kernels/lane_math.h"
#include "kernels/lanes.h"

namespace ovu::kernels::ns_lanes {

inline constexpr float kNoisePowerFloor = 1e-6f;  // smallest noise power used as divisor
inline constexpr double kEtaWeight = 0.95;        // weight of the previous frame's term
inline constexpr double kInstantWeight = 1.0 - kEtaWeight;  // 0.050000000000000044 in double precision
inline constexpr double kPrioriFloor = 0.03162277660168379;  // 10^-1.5, -15 dB
inline constexpr float kPrioriFloorStored = 0.031622775f;
inline constexpr float kPrioriFloorPlusOne = 1.0316228f;

// From |Y|^2, the noise power and the last frame's eta: gamma and xi (at
// least the floor), the divisions through reciprocals.
[[gnu::always_inline]] inline void snr_gamma_xi(F4 power, F4 noise, F4 memory, F4& gamma, F4& xi) {
    const F4 one = f4_splat(1.0f);
    const F4 lambda = f4_max_fast(noise, f4_splat(kNoisePowerFloor));
    gamma = power * f4_reciprocal(lambda);
    // The second product added by the multiply-accumulate, rounded first.
    const F4 raw = f4_mul_add_fast(f4_splat(static_cast<float>(kEtaWeight)) * memory, f4_max_fast(gamma - one, f4_splat(0.0f)),
                              f4_splat(static_cast<float>(kInstantWeight)));
    xi = f4_select(f4_above(raw, kPrioriFloorStored), raw, f4_splat(kPrioriFloorStored));
}

// The gain's ratio xi / (1 + xi) through the reciprocal of 1 + xi.
[[gnu::always_inline]] inline F4 snr_ratio(F4 xi) { return xi * f4_reciprocal(xi + f4_splat(1.0f)); }

// snr_gamma_xi's values, the ratio, and v = gamma xi / (1 + xi) as gamma
// times the ratio (at the floor too, where the one-bin steps divide by the
// floor's 1 + xi: within a few units in the last place). Results through
// references, not a returned record: GCC copies a record of four vectors
// through the stack.
[[gnu::always_inline]] inline void snr_lanes(F4 power, F4 noise, F4 memory, F4& gamma, F4& xi, F4& v, F4& ratio) {
    snr_gamma_xi(power, noise, memory, gamma, xi);
    ratio = snr_ratio(xi);
    v = gamma * ratio;
}

// The next four floats of a row, the row's pointer moved on past them.
[[gnu::always_inline]] inline F4 next4(const float*& p) {
    const F4 v = f4_load(p);
    p = walk(p, 4);
    return v;
}
[[gnu::always_inline]] inline void put4(float*& p, F4 v) {
    f4_store(p, v);
    p = walk(p, 4);
}

// The SNRs of bins 0 to 255 as snr_lanes gives them into their rows, and
// with kRatio the ratio into ratio_row.
template <bool kRatio>
[[gnu::always_inline]] inline void snr_rows(const NsRows& r, float* ratio_row) {
    const float* power = r.power;
    const float* noise = r.noise_power;
    const float* memory = r.prio_memory;
    float* gamma_row = r.post_snr;
    float* xi_row = r.prio_snr;
    float* v_row = r.v_term;
    for (int k = 0; k < kBins - kBins % 4; k += 4) {
        F4 gamma, xi, v, ratio;
        snr_lanes(next4(power), next4(noise), next4(memory), gamma, xi, v, ratio);
        put4(gamma_row, gamma);
        put4(xi_row, xi);
        put4(v_row, v);
        if constexpr (kRatio) put4(ratio_row, ratio);
    }
}

}  // namespace ovu::kernels::ns_lanes
