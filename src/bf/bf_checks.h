// Handle checks shared by the exported beamformer functions. Each prints
// its line and returns the status; BF_OK when the check passes.
#pragma once

#include <cstdint>

#include "bf/bf_state.h"

namespace ovu {

// A working buffer that does not start on the state's alignment; reading
// it as a state would be a misaligned access.
uint32_t bf_check_aligned(const void* buffer);

// A NULL handle, then a misaligned one.
uint32_t bf_check_not_null(const void* handle);

// NULL, then the magic, then init_state; function names the caller in the
// magic line.
uint32_t bf_check_handle(const BfState* state, const char* function);

// The stored initialisation parameters: sample rate, frame length,
// microphone count.
uint32_t bf_check_init_param(const BfState* state);

// A look direction: any finite angle.
uint32_t bf_check_look(float degrees);

// Caller-given positions (x then y of the four microphones): the pointer,
// then every coordinate finite, then no pair closer than the minimum
// separation, then no pair further apart than the aperture.
uint32_t bf_check_positions(const float* xy);

}  // namespace ovu
