// The frame driver's entry, shared by OvuBf_Run and OvuBf_Run_Playback.
#pragma once

#include <cstdint>

#include "bf/bf_state.h"

namespace ovu {

// The handle's and the configuration's checks, then one frame. The
// pointers have been checked; playback is NULL for a frame without
// playback (refused with BF_ERR_NO_ECHO_BUFFER otherwise when the handle
// has no echo buffer). function names the caller in the handle's line.
uint32_t bf_run_frame(BfState* state, const int16_t* input, const int16_t* playback, int16_t* output,
                      const char* function);

// The echo estimate as the beam passes it (the beam's weights on each
// microphone's estimate) and the beam's gain for the filters' uncorrelated
// errors, for the residual; zero where the canceller did not run
// (bf_echo.cpp).
void bf_echo_beam(BfState& state, bool cancelled);

// The speech decision of the final gain with an echo buffer: while the
// canceller works the detector hears the loudspeaker, so where the
// canceller can tell who speaks its word counts (bf_echo.cpp).
bool bf_echo_speech(const BfState& state, bool cancelled, bool voiced);

}  // namespace ovu
