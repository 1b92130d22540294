// The residual echo's suppression: what the canceller leaves, estimated per
// bin, is suppressed like noise by a gain of its own, with its own floor,
// after the noise suppressor's.
#include <span>

#include "kernels/kernels.h"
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

}  // namespace

void ns_suppress_echo(NsState* ns, const NsScratch* frame, std::span<const float, kBins> residual, bool far_end_alone,
                      std::span<float, kBins> memory) {
    const float over = far_end_alone ? kFarEndOverEstimate : kTalkerOverEstimate;
    const float take = far_end_alone ? kFarEndFresh : kTalkerFresh;
    // A Wiener gain from the decision-directed ratio of the rest to the
    // residual echo (as the suppressor's a-priori SNR), at least the floor;
    // memory holds each bin's G^2 gamma of the last frame.
    kernels::echo_gain(frame->power, residual.data(), memory.data(), {over, take, kEchoMemory, kEchoGainFloor},
                       ns->ns_output_spectrum, kBins);
}

}  // namespace ovu
