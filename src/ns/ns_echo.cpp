// The residual echo's suppression: what the canceller leaves, estimated per
// bin, is suppressed like noise by a gain of its own, with its own floor,
// after the noise suppressor's.
#include <span>

#include "ns/ns.h"

namespace ovu {
namespace {

constexpr float kEchoGainFloor = 0.01f;  // -40 dB, where the residual echo dominates
constexpr float kEchoMemory = 0.9f;      // weight of the last frame in the a-priori ratio
// With the far end alone the residual is taken three times larger (its
// estimate runs low) and the a-priori ratio moves slowly, so that the
// gain stays down through the echo's bursts; in double talk one and a half
// times, and the ratio follows the talker's onsets faster.
constexpr float kFarEndOverEstimate = 3.0f, kFarEndFresh = 0.2f;
constexpr float kTalkerOverEstimate = 1.5f, kTalkerFresh = 0.5f;

}  // namespace

void ns_suppress_echo(NsState* ns, const NsScratch* frame, std::span<const float, kBins> residual, bool far_end_alone,
                      std::span<float, kBins> memory) {
    const float over = far_end_alone ? kFarEndOverEstimate : kTalkerOverEstimate;
    const float take = far_end_alone ? kFarEndFresh : kTalkerFresh;
    // A Wiener gain from the decision-directed ratio of the rest to the
    // residual echo (as the suppressor's a-priori SNR), at least the floor;
    // memory holds each bin's G^2 gamma of the last frame.
    for (int k = 0; k < kBins; ++k) {
        const float r = over * residual[k];
        if (!(r > 0.0f)) {
            memory[k] = 0.0f;
            continue;
        }
        const float gamma = frame->power[k] / r;
        const float fresh = gamma - 1.0f > 0.0f ? gamma - 1.0f : 0.0f;
        const float xi = kEchoMemory * memory[k] + take * fresh;
        float g = xi / (1.0f + xi);
        g = g > kEchoGainFloor ? g : kEchoGainFloor;
        memory[k] = g * g * gamma;
        ns->ns_output_spectrum[k].re *= g;
        ns->ns_output_spectrum[k].im *= g;
    }
}

}  // namespace ovu
