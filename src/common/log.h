// Every line the library prints, in one table, and the one function that
// prints them.
//
// A tagged line is printed as "[<tag>] " plus an empty second field, then
// the message text: every tagged format starts with "[%s] %s". The other
// lines are plain: a format of their own, or a line that puts ends. The
// texts, spacing and line ends are part of the behaviour (callers match
// them), so each is kept exactly as printed.
//
// The message is a template argument, so that each call's arguments are
// checked against its format's conversions when it is compiled.
//
// With a sink set (OvuLog_Setsink, log_sink.cpp) the same text is formatted
// into a buffer on the stack and handed to the sink instead.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <type_traits>

#include "ovu.h"

namespace ovu {

enum class Msg : uint8_t {
    // Beamformer
    kBfBufferSize,
    kBfVersion,
    kBfNullInit,
    kBfMisaligned,
    kBfNullHandle,
    kBfFreeNullHandle,
    kBfInvalidHandle,
    kBfNotInit,
    kBfSampleRate,
    kBfPointNumber,
    kBfMicNumber,
    kBfInitFail,
    kBfNullConfig,
    kBfNoiseEstimation,
    kBfVadEnable,
    kBfOutputGain,
    kBfNsMode,
    kBfRunBusy,
    kBfConfigBusy,
    kBfNullInput,
    kBfNotConfigured,
    kBfArrayGeometry,
    kBfLoading,
    kBfLook,
    kBfNullPositions,
    kBfPositionValue,
    kBfCoincidentMics,
    kBfAperture,
    kBfNullDirection,
    kBfFollow,
    kBfEchoMisaligned,
    kBfEchoBufferSize,
    kBfNullPlayback,
    kBfNoEchoBuffer,
    kBfNullEchoDelay,
    kBfLevelTarget,
    kBfLevelGain,
    // Detector
    kVadNullInit,
    kVadMisaligned,
    kVadPointNumber,
    kVadNullHandle,
    kVadNullConfig,
    kVadSensitivityError,
    kVadDelayFrameError,
    kVadConfigError,
    kVadDelayFrame,
    kVadSensitivityLow,
    kVadSensitivityMiddle,
    kVadSensitivityHigh,
    kVadNullInput,
    kVadNotConfigured,
    kVadFreeNull,
    kVadFloorError,
    // Transform
    kFftNullHandle,
    kFftInitAlready,
    kFftNeonError,
    kFftNoArea,
    kFftNoMemory,
    kFftExecNull,
    kFftFreeNull,
    kFftKissInitAlready,
    kFftKissExecNull,
    // Suppressor's numerical functions
    kExpintSeriesFailed,
    kExpintFractionFailed,
    kCount
};

enum class MsgKind : uint8_t {
    kError,  // tagged ALGO_MSG_ERR
    kInfo,   // tagged ALGO_MSG_MSG
    kPlain,  // printed as it stands (a format when it takes arguments)
    kLine,   // printed by puts, which adds the line end
};

struct Message {
    Msg id;
    MsgKind kind;
    const char* text;
};

inline constexpr Message kMessages[] = {
    {Msg::kBfBufferSize, MsgKind::kInfo, "[%s] %s[BF] Working buffer size = %d bytes\t\n"},
    {Msg::kBfVersion, MsgKind::kInfo, "[%s] %s[BF] ver.%04x.%04x.%04x\r\n"},
    {Msg::kBfNullInit, MsgKind::kError, "[%s] %s[BF] The working buffer or init parameter is NULL!!\r\n"},
    {Msg::kBfMisaligned, MsgKind::kError, "[%s] %s[BF] The working buffer is not aligned to %u bytes!!\r\n"},
    {Msg::kBfNullHandle, MsgKind::kError, "[%s] %s[BF] The handle is NULL!!\r\n"},
    {Msg::kBfFreeNullHandle, MsgKind::kError, "[%s] %s [BF]The handle is NULL\t\n"},
    {Msg::kBfInvalidHandle, MsgKind::kError, "[%s] %s [BF]The handle pointer seems invalid in %s \t\n"},
    {Msg::kBfNotInit, MsgKind::kError, "[%s] %s[BF]Please call OvuBf_Init first!\t\n"},
    {Msg::kBfSampleRate, MsgKind::kError, "[%s] %s[BF]Error setting sample rate.\t\n"},
    {Msg::kBfPointNumber, MsgKind::kError, "[%s] %s[BF] This library only support %d point number!!\r\n"},
    {Msg::kBfMicNumber, MsgKind::kError, "[%s] %s[BF] This library only support %d Microphones!!\r\n"},
    {Msg::kBfInitFail, MsgKind::kError, "[%s] %s[BF]Initialization fail!\t\n"},
    {Msg::kBfNullConfig, MsgKind::kError, "[%s] %s[BF] The configuration parameter is NULL!!\r\n"},
    {Msg::kBfNoiseEstimation, MsgKind::kError,
     "[%s] %s[BF] noise_estimation setting is not allowed, only for 0 or 1!!\r\n"},
    {Msg::kBfVadEnable, MsgKind::kError, "[%s] %s[BF] vad_enable setting is not allowed, only for 0 or 1!!\r\n"},
    {Msg::kBfOutputGain, MsgKind::kError,
     "[%s] %s[BF] output_gain setting is not allowed, it should be positive value!!\r\n"},
    {Msg::kBfNsMode, MsgKind::kError,
     "[%s] %s[BF] noise_supression_mode setting is not allow, it should between 0 and 15 !!\r\n"},
    {Msg::kBfRunBusy, MsgKind::kError, "[%s] %s [BF]Run is being called\t\n"},
    {Msg::kBfConfigBusy, MsgKind::kError, "[%s] %s [BF]Config is being called.\t\n"},
    {Msg::kBfNullInput, MsgKind::kError, "[%s] %s [BF]The input pointer is NULL\t\n"},
    {Msg::kBfNotConfigured, MsgKind::kError, "[%s] %s [BF]Config must called before Run.\t\n"},
    {Msg::kBfArrayGeometry, MsgKind::kError,
     "[%s] %s[BF] array_geometry setting is not allow, it should be 0 or 1 !!\r\n"},
    {Msg::kBfLoading, MsgKind::kError, "[%s] %s[BF] loading setting is not allowed, it should be between 0.0001 and 1!!\r\n"},
    {Msg::kBfLook, MsgKind::kError, "[%s] %s[BF] look setting is not allowed, it should be a finite angle in degrees!!\r\n"},
    {Msg::kBfNullPositions, MsgKind::kError, "[%s] %s[BF] The positions parameter is NULL!!\r\n"},
    {Msg::kBfPositionValue, MsgKind::kError,
     "[%s] %s[BF] positions setting is not allowed, microphone %d has a coordinate that is not finite!!\r\n"},
    {Msg::kBfCoincidentMics, MsgKind::kError,
     "[%s] %s[BF] positions setting is not allowed, microphones %d and %d are closer than 5 mm!!\r\n"},
    {Msg::kBfAperture, MsgKind::kError,
     "[%s] %s[BF] positions setting is not allowed, microphones %d and %d are more than 0.5 m apart!!\r\n"},
    {Msg::kBfNullDirection, MsgKind::kError, "[%s] %s[BF] The direction output pointer is NULL!!\r\n"},
    {Msg::kBfFollow, MsgKind::kError, "[%s] %s[BF] follow setting is not allowed, only for 0 or 1!!\r\n"},
    {Msg::kBfEchoMisaligned, MsgKind::kError, "[%s] %s[BF] The echo buffer is not aligned to %u bytes!!\r\n"},
    {Msg::kBfEchoBufferSize, MsgKind::kError,
     "[%s] %s[BF] The echo buffer is too small: %u bytes given, %u needed at this rate!!\r\n"},
    {Msg::kBfNullPlayback, MsgKind::kError, "[%s] %s[BF] The playback pointer is NULL!!\r\n"},
    {Msg::kBfNoEchoBuffer, MsgKind::kError, "[%s] %s[BF] No echo buffer is set, call OvuBf_SetEchoBuffer first!!\r\n"},
    {Msg::kBfNullEchoDelay, MsgKind::kError, "[%s] %s[BF] The echo delay output pointer is NULL!!\r\n"},
    {Msg::kBfLevelTarget, MsgKind::kError,
     "[%s] %s[BF] level target setting is not allowed, it should be 0 (off) or between -40 and -10 dBFS!!\r\n"},
    {Msg::kBfLevelGain, MsgKind::kError,
     "[%s] %s[BF] level max_gain setting is not allowed, it should be between 0 and 40 dB!!\r\n"},

    {Msg::kVadNullInit, MsgKind::kInfo, "[%s] %s[VAD] The workingBufferAddress or vad_init is NULL\t\n"},
    {Msg::kVadMisaligned, MsgKind::kInfo, "[%s] %s[%s]The working buffer is not aligned to %u bytes\t\n"},
    {Msg::kVadPointNumber, MsgKind::kInfo, "[%s] %s[VAD] The point_number should not be above %d\t\n"},
    {Msg::kVadNullHandle, MsgKind::kInfo, "[%s] %s[%s]The VadHandle is NULL\t\n"},
    {Msg::kVadNullConfig, MsgKind::kInfo, "[%s] %s[%s]The configuration parameter is NULL\t\n"},
    {Msg::kVadSensitivityError, MsgKind::kInfo, "[%s] %s[VAD] Sensitivity config setting ERROR....\n"},
    {Msg::kVadDelayFrameError, MsgKind::kInfo, "[%s] %s[VAD] Delay frame config setting ERROR....\n"},
    {Msg::kVadConfigError, MsgKind::kInfo, "[%s] %s[%s]The Configuration setting ERROR\t\n"},
    {Msg::kVadDelayFrame, MsgKind::kPlain, "[VAD] Delay frame: %d\n"},
    {Msg::kVadSensitivityLow, MsgKind::kLine, "[VAD] Sensitivity: Low"},
    {Msg::kVadSensitivityMiddle, MsgKind::kLine, "[VAD] Sensitivity: Middle"},
    {Msg::kVadSensitivityHigh, MsgKind::kLine, "[VAD] Sensitivity: High"},
    {Msg::kVadNullInput, MsgKind::kInfo, "[%s] %s[%s]The input pointer is NULL\t\n"},
    {Msg::kVadNotConfigured, MsgKind::kInfo, "[%s] %s[%s]OvuVad_Config must be called before Run\t\n"},
    {Msg::kVadFreeNull, MsgKind::kError, "[%s] %s [VAD]The handle is null!\t\n"},
    {Msg::kVadFloorError, MsgKind::kInfo,
     "[%s] %s[%s]The floor setting should be 0 (off) or between %d and %d dB\t\n"},

    {Msg::kFftNullHandle, MsgKind::kLine, "[FFT]The handle is NULL"},
    {Msg::kFftInitAlready, MsgKind::kLine, "[FFT]Ne10 has init already"},
    {Msg::kFftNeonError, MsgKind::kPlain, "[FFT]: NEON init error.code :%d\n"},
    {Msg::kFftNoArea, MsgKind::kLine, "[FFT] Please assigned the begining address about FFT workingbuffer in Init."},
    {Msg::kFftNoMemory, MsgKind::kLine, "[Audio] memory malloc failed"},
    {Msg::kFftExecNull, MsgKind::kLine, "[Audio] Ne10_workingBufPtr is Null in fft"},
    {Msg::kFftFreeNull, MsgKind::kLine, "handle is NULL in FFT_Free!\t"},
    // The two lines above that name Ne10, as a KissFFT build prints them.
    {Msg::kFftKissInitAlready, MsgKind::kLine, "[FFT]KissFFT has init already"},
    {Msg::kFftKissExecNull, MsgKind::kLine, "[Audio] KissFFT_workingBufPtr is Null in fft"},

    {Msg::kExpintSeriesFailed, MsgKind::kPlain, "series failed in expint"},
    {Msg::kExpintFractionFailed, MsgKind::kPlain, "continued fraction failed in expint\n"},
};

namespace log_detail {

constexpr bool rows_in_order() {
    for (size_t i = 0; i < sizeof kMessages / sizeof kMessages[0]; ++i) {
        if (static_cast<size_t>(kMessages[i].id) != i) return false;
    }
    return sizeof kMessages / sizeof kMessages[0] == static_cast<size_t>(Msg::kCount);
}
static_assert(rows_in_order(), "one row per message, in the order of Msg");

// The conversions of a format: 's' for a string, 'd' for a signed and
// 'u' for an unsigned integer (x prints one too), in order.
template <class T>
constexpr char conversion_of() {
    using U = std::remove_cv_t<T>;
    if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
        return 's';
    } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U> && sizeof(U) <= sizeof(int)) {
        return 'd';
    } else if constexpr (std::is_integral_v<U> && std::is_unsigned_v<U> && sizeof(U) <= sizeof(unsigned)) {
        return 'u';
    } else {
        return '?';
    }
}

// Whether the arguments, after the tag and the empty field of a tagged
// line, fit the format's conversions in number and kind.
template <class... Args>
constexpr bool arguments_fit(const Message& m) {
    const char given[] = {conversion_of<Args>()..., '\0'};
    const char* p = m.text;
    int skip = m.kind == MsgKind::kError || m.kind == MsgKind::kInfo ? 2 : 0;  // "[%s] %s"
    size_t n = 0;
    for (; *p != '\0'; ++p) {
        if (*p != '%') continue;
        while (*++p >= '0' && *p <= '9') {
        }
        const char want = *p == 'x' ? 'u' : *p;
        if (skip > 0) {
            if (want != 's') return false;
            --skip;
            continue;
        }
        if (n >= sizeof...(Args)) return false;
        const char have = given[n++];
        // %x and %d take either signedness of an int-sized value.
        if (want == 's' ? have != 's' : have != 'd' && have != 'u') return false;
    }
    if (m.kind == MsgKind::kLine && sizeof...(Args) != 0) return false;
    return skip == 0 && n == sizeof...(Args);
}

// The longest format, with room left for its arguments: the strings are
// function and module names (under 40 characters), a number at most 11.
constexpr bool formats_fit_the_line() {
    for (const Message& m : kMessages) {
        size_t n = 0;
        while (m.text[n] != '\0') ++n;
        if (n + 160 > OVU_LOG_LINE_MAX) return false;
    }
    return true;
}
static_assert(formats_fit_the_line(), "a message may not fit the line a sink is handed");

// The sink and its user pointer, changed as a pair: `sequence` is odd while
// OvuLog_Setsink writes them, so that a reader that saw it change (or odd)
// reads again. No lock: the writer's two stores are all a reader waits for.
// Sequentially consistent throughout (no fences, which the thread sanitizer
// cannot follow): these run only when a line is printed.
struct SinkSetting {
    std::atomic<uint32_t> sequence{0};
    std::atomic<OvuLogSink> sink{nullptr};
    std::atomic<void*> user{nullptr};
};
static_assert(std::atomic<OvuLogSink>::is_always_lock_free && std::atomic<void*>::is_always_lock_free &&
              std::atomic<uint32_t>::is_always_lock_free);
extern SinkSetting g_sink;

// The sink in effect and its user pointer; false for standard output.
inline bool current_sink(OvuLogSink& sink, void*& user) {
    for (;;) {
        const uint32_t before = g_sink.sequence.load();
        if ((before & 1u) != 0) continue;
        sink = g_sink.sink.load();
        user = g_sink.user.load();
        if (g_sink.sequence.load() == before) return sink != nullptr;
    }
}

// Formats one line as printf would print it and hands it to the sink.
void hand_over(OvuLogSink sink, void* user, const char* format, ...) __attribute__((format(printf, 3, 4)));

}  // namespace log_detail

// Prints message id with its arguments on standard output, or hands the
// same text to the sink in effect.
template <Msg id, class... Args>
void ovu_log(Args... args) {
    constexpr Message m = kMessages[static_cast<size_t>(id)];
    static_assert(log_detail::arguments_fit<Args...>(m), "the arguments do not fit the message's format");
    OvuLogSink sink = nullptr;
    void* user = nullptr;
    if (log_detail::current_sink(sink, user)) {
        if constexpr (m.kind == MsgKind::kError) {
            log_detail::hand_over(sink, user, m.text, ALGO_MSG_ERR, "", args...);
        } else if constexpr (m.kind == MsgKind::kInfo) {
            log_detail::hand_over(sink, user, m.text, ALGO_MSG_MSG, "", args...);
        } else if constexpr (m.kind == MsgKind::kLine) {
            log_detail::hand_over(sink, user, "%s\n", m.text);  // the line end puts adds
        } else if constexpr (sizeof...(Args) == 0) {
            log_detail::hand_over(sink, user, "%s", m.text);
        } else {
            log_detail::hand_over(sink, user, m.text, args...);
        }
        return;
    }
    if constexpr (m.kind == MsgKind::kError) {
        std::printf(m.text, ALGO_MSG_ERR, "", args...);
    } else if constexpr (m.kind == MsgKind::kInfo) {
        std::printf(m.text, ALGO_MSG_MSG, "", args...);
    } else if constexpr (m.kind == MsgKind::kLine) {
        std::puts(m.text);
    } else if constexpr (sizeof...(Args) == 0) {
        std::fputs(m.text, stdout);
    } else {
        std::printf(m.text, args...);
    }
}

}  // namespace ovu
