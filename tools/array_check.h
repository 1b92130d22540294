// ovu-enhance --check-array: whether the channels of a recording fit the
// declared positions of the four microphones and their order.
//
// Nothing is played: the check listens to whatever the recording holds (a
// talker, a radio, noise from one side). It measures, for every pair of
// channels, the phase-transform cross-correlation over blocks of one
// second, and scores each of the 24 orders of the four channels by how
// well the pairs' correlations agree with the delays a plane wave from
// some direction would give at the declared positions (the steered
// response: each block takes its best direction, in the array's plane or
// above it). Orders that the geometry cannot tell apart (a line and its
// mirror image, a square's rotations) share one score.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "tool_common.h"

namespace ovu_tools {

struct ArrayCheck {
    MicLayout layout;          // the declared positions, metres
    std::vector<int> channels; // the input's channel of each microphone, as declared
    double sound_speed;        // metres per second
    double seconds;            // the most of the recording read
};

// Reads the recording, writes the report to `report` and returns the exit
// status: 0 when the declared order fits, 1 otherwise (the best order is
// printed as a --channels list).
int check_array(Capture& in, const ArrayCheck& check, std::FILE* report);

}  // namespace ovu_tools
