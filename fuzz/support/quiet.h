// The library's log lines go to standard output; the fuzzers send that to
// /dev/null once, keeping standard error for the fuzzer's own report.
#pragma once

#include <cstdio>

namespace ovu_fuzz {

struct Quiet {
    Quiet() {
        static const bool done = std::freopen("/dev/null", "w", stdout) != nullptr;
        (void)done;
    }
};

}  // namespace ovu_fuzz
