// The tools' input path: whatever bytes a file holds are opened and read as
// the tools read them (frames converted to 16-bit, whole-file reads for
// small files). Refusals arrive as exceptions from the failure handler;
// anything else must neither crash nor trip a sanitizer.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "tool_common.h"

using namespace ovu_tools;

namespace {

[[noreturn]] void throw_refusal(const std::string& message) { throw std::runtime_error(message); }

const std::string& scratch_path() {
    static const std::string path = [] {
        char name[] = "/tmp/ovu-fuzz-wav-XXXXXX";
        const int fd = mkstemp(name);
        if (fd >= 0) close(fd);
        return std::string(name);
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool setup = [] {
        set_program("fuzz_wav_reader");
        set_failure_handler(throw_refusal);
        return true;
    }();
    (void)setup;
    std::FILE* f = std::fopen(scratch_path().c_str(), "wb");
    if (f == nullptr) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    try {
        InputFile in(scratch_path());
        if (in.channels() < 1 || in.channels() > 64) return 0;
        std::vector<int16_t> block(static_cast<size_t>(in.channels()) * 128);
        for (int i = 0; i < 256 && in.read(block.data(), 128) == 128; ++i) {
        }
        if (in.frames() * in.channels() < (1 << 20)) {
            InputFile again(scratch_path());
            (void)again.read_all_double();
        }
    } catch (const std::runtime_error&) {
        // A refusal with its message: the tools print it and exit.
    }
    return 0;
}
