// The detector's steps behind its exported functions, for a record that is
// known to be a valid detector (the beamformer's own): the exported
// functions add the tests of the caller's pointers and alignment.
#pragma once

#include <cstdint>

#include "ovu.h"
#include "vad/vad_state.h"

namespace ovu {

// Clears the record and stores the initialisation parameters; point_number
// at most kVadFrameBufferSamples.
void vad_init(VadState& vad, const VadInitParam& init);

// Stores the window and sensitivity and prints their lines: 0, or -1 with
// the lines of a refused setting.
int32_t vad_configure(VadState& vad, const VadConfigParam& config);

// The decision for one frame: 1 speech, 0 no speech, -1 (and a line) when
// no configuration has been stored.
int32_t vad_run(VadState& vad, const int16_t* input);

}  // namespace ovu
