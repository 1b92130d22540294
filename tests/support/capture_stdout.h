// Captures what a call prints on standard output, so tests can compare the
// library's log lines byte for byte.
#pragma once

#include <functional>
#include <string>

namespace ovu_test {

// Runs fn with standard output redirected to a temporary file and returns
// everything it printed.
std::string capture_stdout(const std::function<void()>& fn);

}  // namespace ovu_test
