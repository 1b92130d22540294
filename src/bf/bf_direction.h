// The direction estimate within the handle: its configuration from the
// handle's geometry, its step in each frame and follow mode.
#pragma once

#include "bf/bf_state.h"

namespace ovu {

// The direction stage set up for the handle's positions, rate and speed of
// sound, its estimate started afresh; left cleared (ignoring frames) while
// the positions or the speed of sound are not yet set.
void bf_configure_direction(BfState& state);

// One frame's step, after the microphones' analysis: the estimate from
// this frame's spectra (smoothed in when speech is true), then, in follow
// mode, the look moved to it once it has stood away long enough.
void bf_track_direction(BfState& state, bool speech);

}  // namespace ovu
