// The residual echo's suppression: what the canceller leaves, estimated per
// bin, is suppressed like noise by a gain of its own, with its own floor,
// after the noise suppressor's.
#include <span>

#include "common/lanes.h"
#include "ns/ns.h"

namespace ovu {
namespace {

constexpr float kEchoGainFloor = 0.01f;  // -40 dB, where the residual echo dominates
constexpr float kEchoMemory = 0.9f;      // weight of the last frame in the a-priori ratio
// With the far end alone the residual is taken four times larger (its
// estimate runs low) and the a-priori ratio moves slowly, so that the
// gain stays down through the echo's bursts; in double talk one and a half
// times, and the ratio follows the talker's onsets faster.
constexpr float kFarEndOverEstimate = 4.0f, kFarEndFresh = 0.2f;
constexpr float kTalkerOverEstimate = 1.5f, kTalkerFresh = 0.5f;

// One bin: a Wiener gain from the decision-directed ratio of the rest to
// the residual echo (as the suppressor's a-priori SNR), at least the
// floor; memory holds the bin's G^2 gamma of the last frame. Returns 1
// (and clears memory) where the residual is 0.
float echo_gain(float power, float residual, float& memory, float over, float take) {
    const float r = over * residual;
    if (!(r > 0.0f)) {
        memory = 0.0f;
        return 1.0f;
    }
    const float gamma = power / r;
    const float fresh = gamma - 1.0f > 0.0f ? gamma - 1.0f : 0.0f;
    const float xi = kEchoMemory * memory + take * fresh;
    float g = xi / (1.0f + xi);
    g = g > kEchoGainFloor ? g : kEchoGainFloor;
    memory = g * g * gamma;
    return g;
}

// The same for four bins, the quotients by reciprocals (within two units
// in the last place of the divisions), the comparisons on NEON (r, the
// powers and xi are at least 0; the lanes whose residual is 0 are masked).
F4 echo_gain_fast(F4 power, F4 residual, F4& memory, float over, float take) {
    const F4 r = f4_splat(over) * residual;
    const LaneMask any = f4_above(r, 0.0f);
    const F4 gamma = power * f4_reciprocal(r);
    const F4 fresh = f4_max_fast(gamma - f4_splat(1.0f), f4_splat(0.0f));
    const F4 xi = f4_splat(kEchoMemory) * memory + f4_splat(take) * fresh;
    const F4 g = f4_max_fast(xi * f4_reciprocal(f4_splat(1.0f) + xi), f4_splat(kEchoGainFloor));
    memory = f4_select(any, g * g * gamma, f4_splat(0.0f));
    return f4_select(any, g, f4_splat(1.0f));
}

}  // namespace

void ns_suppress_echo(NsState* ns, const NsScratch* frame, std::span<const float, kBins> residual, bool far_end_alone,
                      std::span<float, kBins> memory) {
    const float over = far_end_alone ? kFarEndOverEstimate : kTalkerOverEstimate;
    const float take = far_end_alone ? kFarEndFresh : kTalkerFresh;
    Complex* out = ns->ns_output_spectrum;
    int k = 0;
    if constexpr (kFastPaths) {
        for (; k + 4 <= kBins; k += 4) {
            F4 m = f4_load(memory.data() + k);
            const F4 g = echo_gain_fast(f4_load(frame->power + k), f4_load(residual.data() + k), m, over, take);
            f4_store(memory.data() + k, m);
            float* x = &out[k].re;
            f4_store(x, f4_load(x) * f4_shuffle<0, 0, 1, 1>(g, g));
            f4_store(x + 4, f4_load(x + 4) * f4_shuffle<2, 2, 3, 3>(g, g));
        }
    }
    for (; k < kBins; ++k) {
        const float g = echo_gain(frame->power[k], residual[k], memory[k], over, take);
        out[k].re *= g;
        out[k].im *= g;
    }
}

}  // namespace ovu
