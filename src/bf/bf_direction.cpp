// The direction estimate's configuration and frame step, follow mode, and
// their entry points, OvuBf_Get_Direction, OvuBf_Setfollow and
// OvuBf_Setdirection_mode.
#include "bf/bf_direction.h"

#include <cmath>

#include "bf/bf_checks.h"
#include "bf/bf_state.h"
#include "common/log.h"
#include "ovu.h"
#include "spatial/direction.h"
#include "spatial/geometry.h"

namespace ovu {
namespace {

constexpr float kFollowConfidence = OVU_FOLLOW_CONFIDENCE;
constexpr float kFollowHysteresisDegrees = OVU_FOLLOW_HYSTERESIS_DEGREES;
constexpr double kFollowHoldSeconds = OVU_FOLLOW_HOLD_SECONDS;

// The stage's azimuth, in (-180, 180], in the look's convention, [0, 360).
float look_convention(float azimuth_deg) {
    return azimuth_deg < 0.0f ? azimuth_deg + 360.0f : azimuth_deg;
}

// Angle between two directions, 0 to 180 degrees.
float angle_between(float a_deg, float b_deg) {
    const float d = std::fabs(bf_normalize_degrees(a_deg - b_deg));
    return d > 180.0f ? 360.0f - d : d;
}

// How far the estimate stands from the look's beam: on a linear array the
// look and its mirror image across the line steer the same beam, and the
// estimate lies in one half plane, so the nearer of the two counts.
float distance_from_look(const DirectionState& dir, float estimate_deg, float look_deg) {
    const float direct = angle_between(estimate_deg, look_deg);
    if (dir.full_circle != 0) return direct;
    const float mirror = angle_between(estimate_deg, 2.0f * dir.grid_start_deg - look_deg);
    return mirror < direct ? mirror : direct;
}

// Frames of the hold time at the handle's rate, rounded up.
int32_t hold_frames(uint32_t sample_rate) {
    const double hop_seconds = static_cast<double>(kFrameSamples) / static_cast<double>(sample_rate);
    return static_cast<int32_t>(std::ceil(kFollowHoldSeconds / hop_seconds));
}

void follow_step(BfState& state) {
    FollowState& follow = state.follow;
    float azimuth = 0.0f, confidence = 0.0f;
    if (!direction_estimate(state.direction, azimuth, confidence)) {
        follow.held_frames = 0;  // the estimate starts afresh, and so does the count
        return;
    }
    const float estimate = look_convention(azimuth);
    const bool away = confidence >= kFollowConfidence &&
                      distance_from_look(state.direction, estimate, state.beam.look_degrees) > kFollowHysteresisDegrees;
    if (!away) {
        follow.held_frames = 0;
        return;
    }
    if (++follow.held_frames < follow.hold_frames) return;
    // As OvuBf_Setlook: new steering vectors at the next solve, the noise
    // statistics kept.
    follow.held_frames = 0;
    state.beam.look_degrees = bf_normalize_degrees(estimate);
    state.beam.steering_valid = 0;
}

}  // namespace

void bf_configure_direction(BfState& state) {
    bool placed = false;
    for (const MicPosition& p : state.mic_position) placed = placed || p.x != 0.0f || p.y != 0.0f;
    if (!placed || !(state.sound_speed > 0.0f)) {
        state.direction = DirectionState{};
        return;
    }
    direction_configure(state.direction, bf_steering_geometry(state), direction_is_collinear(state.mic_position));
    state.direction.noise_aware = state.follow.direction_mode == static_cast<int32_t>(OVU_DIRECTION_NOISE_AWARE) ? 1 : 0;
}

void bf_track_direction(BfState& state, bool speech) {
#if OVU_FAST_PATHS
    direction_update(state.direction, state.scratch.mic_spectrum, state.cov, speech);
#else
    direction_update_plain(state.direction, state.scratch.mic_spectrum, state.cov, speech);
#endif
    if (state.follow.on != 0) follow_step(state);
}

}  // namespace ovu

using namespace ovu;

extern "C" uint32_t OvuBf_Get_Direction(void* handle, float* azimuth_degrees, float* confidence) {
    // As OvuBf_Get_Config: the handle's NULL test, then the outputs.
    if (const uint32_t status = bf_check_not_null(handle); status != BF_OK) return status;
    if (azimuth_degrees == nullptr || confidence == nullptr) {
        ovu_log<Msg::kBfNullDirection>();
        return BF_ERR_NULL_DIRECTION;
    }
    const auto* state = static_cast<const BfState*>(handle);
    if (const uint32_t status = bf_check_handle(state, "OvuBf_Get_Direction"); status != BF_OK) return status;
    float azimuth = 0.0f, sure = 0.0f;
    // Not a refusal: a caller asks on every frame until there is one.
    if (!direction_estimate(state->direction, azimuth, sure)) return BF_NO_DIRECTION;
    *azimuth_degrees = look_convention(azimuth);
    *confidence = sure;
    return BF_OK;
}

extern "C" uint32_t OvuBf_Setfollow(void* handle, uint32_t on) {
    auto* state = static_cast<BfState*>(handle);
    if (const uint32_t status = bf_check_handle(state, "OvuBf_Setfollow"); status != BF_OK) return status;
    if (on > 1) {
        ovu_log<Msg::kBfFollow>();
        return BF_ERR_FOLLOW;
    }
    state->follow.on = static_cast<int32_t>(on);
    state->follow.held_frames = 0;
    state->follow.hold_frames = hold_frames(state->sample_rate);
    return BF_OK;
}

extern "C" uint32_t OvuBf_Setdirection_mode(void* handle, uint32_t mode) {
    auto* state = static_cast<BfState*>(handle);
    if (const uint32_t status = bf_check_handle(state, "OvuBf_Setdirection_mode"); status != BF_OK) return status;
    if (mode != OVU_DIRECTION_PLAIN && mode != OVU_DIRECTION_NOISE_AWARE) {
        ovu_log<Msg::kBfDirectionMode>();
        return BF_ERR_DIRECTION_MODE;
    }
    state->follow.direction_mode = static_cast<int32_t>(mode);
    // A record never configured (no positions yet) stays cleared; the
    // configuration sets the mode from the follow record.
    if (state->direction.grid_count != 0) state->direction.noise_aware = mode == OVU_DIRECTION_NOISE_AWARE ? 1 : 0;
    return BF_OK;
}
