// Gain control within the handle: its frame step after the suppressor.
#pragma once

#include <cstdint>

#include "bf/bf_state.h"

namespace ovu {

// The gain applied to the frame's final samples in output, with what the
// suppressor pass removed from it (its spectra, and output_gain where the
// frame had no speech). Only while gain control is on.
void bf_apply_level(BfState& state, bool voiced, int16_t* output);

}  // namespace ovu
