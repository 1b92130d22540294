// OvuLog_Setsink: where the library's lines go (log.h prints them).
#include <cstdarg>
#include <cstdio>

#include "common/log.h"

namespace ovu::log_detail {

// Constant-initialised, so a line logged during static construction already finds a null sink.
constinit SinkSetting g_sink;

void hand_over(OvuLogSink sink, void* user, const char* format, ...) {
    char line[OVU_LOG_LINE_MAX];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    // The text lives in this stack frame: a sink must copy what it keeps.
    sink(line, user);
}

}  // namespace ovu::log_detail

extern "C" OVU_API void OvuLog_Setsink(OvuLogSink sink, void* user) {
    using ovu::log_detail::g_sink;
    const uint32_t sequence = g_sink.sequence.load();
    g_sink.sequence.store(sequence + 1);
    g_sink.sink.store(sink);
    g_sink.user.store(user);
    // Even again (0, 1, now 2): a reader that began at 0 retries.
    g_sink.sequence.store(sequence + 2);
}
