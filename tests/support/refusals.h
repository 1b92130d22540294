// A table of refused calls, each with its status and (where it is fixed)
// its one line: every call gives its status and exactly one line.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/capture_stdout.h"

namespace ovu_test {

struct Refusal {
    const char* name;
    std::function<uint32_t()> call;
    uint32_t status;
    const char* line;  // nullptr: any one line
};

inline void expect_refusals(const std::vector<Refusal>& cases) {
    for (const Refusal& c : cases) {
        uint32_t status = 0;
        const std::string line = capture_stdout([&] { status = c.call(); });
        EXPECT_EQ(status, c.status) << c.name;
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << c.name << ": " << line;
        if (c.line != nullptr) {
            EXPECT_EQ(line, c.line) << c.name;
        }
    }
}

}  // namespace ovu_test
