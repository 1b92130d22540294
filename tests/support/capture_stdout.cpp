/*
 * Points the stdout descriptor at a temporary file while a callback runs, then restores it and
 * returns the text.
 */
#include "support/capture_stdout.h"

#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace ovu_test {

std::string capture_stdout(const std::function<void()>& fn) {
    std::fflush(stdout);
    std::FILE* sink = std::tmpfile();
    if (sink == nullptr) throw std::runtime_error("tmpfile failed");
    const int saved = dup(fileno(stdout));
    dup2(fileno(sink), fileno(stdout));

    fn();

    // Text still buffered must reach the sink before the descriptor goes back.
    std::fflush(stdout);
    dup2(saved, fileno(stdout));
    close(saved);

    std::string text;
    std::rewind(sink);
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, sink)) > 0) text.append(chunk, n);
    std::fclose(sink);
    return text;
}

}  // namespace ovu_test
