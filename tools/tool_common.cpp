/*
 * Common ground of the command-line tools: parses arguments, reads WAV or raw audio as 16-bit
 * samples, writes WAV files and ends the program on errors. A tool calls start() before it opens
 * anything, since that fills closed standard descriptors and installs the signal handlers. Output
 * to a regular file goes to a temporary file beside the target, which commit_output renames into
 * place; drop_output, fail() or a fatal signal removes it instead. The set of temporary names and
 * its copy for the signal handler are shared by these paths and must stay in step. Errors go
 * through fail(), which does not return to its caller.
 */
#include "tool_common.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <ovu.h>

namespace ovu_tools {
namespace {

std::string g_program = "ovu";
// A duplicate of standard output, or -1 until data_fd() is first called.
int g_data_fd = -1;
// Built on first use, so it does not depend on the order in which static objects are initialised.
std::set<std::string>& temporaries() {
    static std::set<std::string> names;
    return names;
}

// The same names for the signal handler, which may not touch std::set.
constexpr int kMaxTemporaries = 4;
// Fixed storage, because a signal handler may not allocate. Each slot in use holds a path with its
// terminator.
char g_signal_names[kMaxTemporaries][4096];
// Set only after the slot's name is complete; volatile sig_atomic_t is the type a handler may
// read.
volatile sig_atomic_t g_signal_used[kMaxTemporaries];

// Rebuilds the handler's list from the set. The flags are cleared first and each is set after its
// copy, so a marked slot is a finished one. Copying stops after four names or at one that does not
// fit with its terminator.
void sync_signal_names() {
    int i = 0;
    for (int k = 0; k < kMaxTemporaries; ++k) g_signal_used[k] = 0;
    for (const std::string& name : temporaries()) {
        if (i == kMaxTemporaries || name.size() >= sizeof g_signal_names[0]) break;
        std::memcpy(g_signal_names[i], name.c_str(), name.size() + 1);
        g_signal_used[i++] = 1;
    }
}

// The signals whose handler removes the temporary files: those that end a
// program by default and that a user, a shell, a supervisor or a limit of
// CPU time sends (not SIGKILL, which cannot be caught).
constexpr int kFatalSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU};

// Holds the fatal signals back while it lives, so that the handler never
// sees a temporary file that exists but is not yet in its list, nor the
// list half rewritten; a signal that arrives meanwhile is taken at the end.
class FatalSignalsHeld {
public:
    FatalSignalsHeld() {
        sigset_t held;
        sigemptyset(&held);
        for (int s : kFatalSignals) sigaddset(&held, s);
        // The old mask is kept, not assumed empty. That lets these objects nest: open_output holds
        // one while register_temporary makes another, and the inner one restores a mask in which
        // the signals are still blocked.
        sigprocmask(SIG_BLOCK, &held, &previous_);
    }
    ~FatalSignalsHeld() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }
    // A copy would restore the mask a second time, at the wrong moment.
    FatalSignalsHeld(const FatalSignalsHeld&) = delete;
    FatalSignalsHeld& operator=(const FatalSignalsHeld&) = delete;

private:
    sigset_t previous_;
};

// Uses only calls that are allowed in a signal handler. After the clean-up it restores the default
// action and raises the signal again, so that the parent process sees death by that signal and not
// an ordinary exit. The signal is blocked while its handler runs, so the second one takes effect
// on return.
extern "C" void on_fatal_signal(int signal_number) {
    for (int k = 0; k < kMaxTemporaries; ++k) {
        if (g_signal_used[k]) unlink(g_signal_names[k]);
    }
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

// Gives a folder that can be opened or prefixed in every case: "a.wav" gives ".", "/a.wav" gives
// "/" and "out/a.wav" gives "out".
std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

// Call once, before any file is opened. The program name is set first so that later messages carry
// it.
void start(const char* argv0) {
    set_program(argv0);
    // A closed standard descriptor would be handed to the first file
    // opened; /dev/null takes it (open returns the lowest free one).
    for (int fd = 0; fd <= 2; ++fd) {
        // Going upwards matters: when descriptor fd is tested, all lower ones are taken, so open
        // returns exactly fd.
        if (fcntl(fd, F_GETFD) < 0) (void)open("/dev/null", O_RDWR);
    }
    // A write past the file size limit fails with EFBIG, reported like a
    // full disk, rather than ending the program by SIGXFSZ.
    struct sigaction size_limit{};
    // Only the default action is replaced; a handler or an ignored state already in place is kept.
    if (sigaction(SIGXFSZ, nullptr, &size_limit) == 0 && size_limit.sa_handler == SIG_DFL) {
        std::signal(SIGXFSZ, SIG_IGN);
    }
    // An interrupted run leaves no temporary file behind.
    for (int s : kFatalSignals) {
        struct sigaction old{};
        // A signal ignored on entry stays ignored, as nohup arranges for SIGHUP; a handler here
        // would undo that.
        if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        struct sigaction handler{};
        handler.sa_handler = on_fatal_signal;
        sigemptyset(&handler.sa_mask);
        handler.sa_flags = SA_RESTART;
        sigaction(s, &handler, nullptr);
    }
}

// Duplicates standard output once, at descriptor 3 or above and closed on exec, and returns the
// same number from then on. If duplication fails, descriptor 1 itself is used.
int data_fd() {
    if (g_data_fd < 0) {
        g_data_fd = fcntl(1, F_DUPFD_CLOEXEC, 3);
        if (g_data_fd < 0) g_data_fd = 1;
    }
    return g_data_fd;
}

// Keeps what follows the last slash, so "/usr/bin/ovu-vad" prints as "ovu-vad".
void set_program(const char* name) {
    const char* slash = std::strrchr(name, '/');
    g_program = slash != nullptr ? slash + 1 : name;
}

namespace {
// Called by fail() before its message is printed; null means none is set.
FailureHandler g_failure_handler = nullptr;
}  // namespace

void set_failure_handler(FailureHandler handler) { g_failure_handler = handler; }

// std::exit runs no destructors of local objects, so an open OutputFile would leave its temporary
// file; hence the removal here. It comes before the handler because the handler may not return. If
// it does return, the message is printed and the program exits with 1.
void fail(const std::string& message) {
    std::fflush(stdout);
    remove_temporaries();
    if (g_failure_handler != nullptr) g_failure_handler(message);
    std::fprintf(stderr, "%s: %s\n", g_program.c_str(), message.c_str());
    std::exit(1);
}

// Same form as the message of fail(), but the program goes on and temporary files stay.
void warn(const std::string& message) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", g_program.c_str(), message.c_str());
}

// Takes the next argument and moves i past it, so the caller's loop does not see it again. It is
// taken even if it starts with a dash, so "--floor -3" yields "-3".
std::string option_value(int argc, char** argv, int& i, const std::string& option) {
    if (i + 1 >= argc) fail(option + " needs a value");
    return argv[++i];
}

// Moves to the next argument and classifies it. A lone "-" counts as a file name, since an option
// needs at least two characters.
bool Arguments::next() {
    if (++i_ >= argc_) return false;
    const std::string a = argv_[i_];
    has_inline_ = false;
    option_ = !options_done_ && a.size() > 1 && a[0] == '-';
    if (option_ && a == "--") {
        // The "--" itself is not reported. The recursion goes one level deep at most, because from
        // now on no argument counts as an option.
        options_done_ = true;
        return next();
    }
    const size_t equals = a.find('=');
    // Only double-dash options are split, at the first equals sign: "--window=50" gives "--window"
    // and "50". An empty value, as in "--window=", still counts as given.
    if (option_ && a.rfind("--", 0) == 0 && equals != std::string::npos) {
        name_ = a.substr(0, equals);
        inline_ = a.substr(equals + 1);
        has_inline_ = true;
    } else {
        name_ = a;
    }
    return true;
}

// Without an inline value this consumes the following argument, so call it once for each option
// that takes one.
std::string Arguments::value() {
    if (has_inline_) return inline_;
    return option_value(argc_, argv_, i_, name_);
}

// For options without a value: refuses "--raw=1", which would otherwise pass as plain "--raw".
void Arguments::flag() const {
    if (has_inline_) fail(name_ + " takes no value");
}

// The whole text must be used up, so "5cm" is refused, as is a number that overflows. Both bounds
// are allowed values.
double parse_number(const std::string& option, const std::string& text, double lo, double hi) {
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    // The finite test is needed because strtod reads "nan", and a NaN would pass both range
    // comparisons below.
    if (text.empty() || *end != '\0' || errno != 0 || !std::isfinite(v)) {
        fail(option + " wants a number, not '" + text + "'");
    }
    if (v < lo || v > hi) {
        char range[96];
        std::snprintf(range, sizeof range, " must lie between %g and %g, not %s", lo, hi, text.c_str());
        fail(option + range);
    }
    return v;
}

// Reads base 10 only: "010" is ten and "0x10" is refused. A value too large for long sets errno
// and is reported as not a whole number; the bounds are inclusive.
long parse_integer(const std::string& option, const std::string& text, long lo, long hi) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0) fail(option + " wants a whole number, not '" + text + "'");
    if (v < lo || v > hi) {
        fail(option + " must lie between " + std::to_string(lo) + " and " + std::to_string(hi) + ", not " + text);
    }
    return v;
}

std::string mic_layout_help(int indent) {
    const std::string pad(static_cast<size_t>(indent), ' ');
    return pad + "the microphones' positions in metres, \"x,y;x,y;x,y;x,y\"\n" + pad +
           "(any origin), or a preset: linear (5 cm apart along x),\n" + pad +
           "half-circle (5 cm across), square:SIDE (corners from\n" + pad +
           "-x-y counter-clockwise) or circle:RADIUS (microphones\n" + pad + "at 0, 90, 180 and 270 degrees)\n";
}

namespace {

constexpr double kPresetSpacingM = 0.05;  // the linear and half-circle presets
constexpr double kLayoutLimitM = 10.0;    // no coordinate beyond it

// Handles the text without a semicolon: a preset's name, with a size after a colon where the
// preset needs one.
MicLayout preset_layout(const std::string& option, const std::string& text) {
    MicLayout l{};
    const size_t colon = text.find(':');
    const std::string name = text.substr(0, colon);
    const bool sized = name == "square" || name == "circle";
    const bool known = sized || name == "linear" || name == "half-circle";
    // A size must be present exactly when the preset takes one, so "square" alone and "linear:3"
    // are both refused.
    if (!known || sized != (colon != std::string::npos)) {
        fail(option + " wants x,y;x,y;x,y;x,y in metres, linear, half-circle, square:SIDE or circle:RADIUS, not '" +
             text + "'");
    }
    // The side of the square or the radius of the circle, 0.005 to 1 metre.
    const double size = sized ? parse_number(option + " " + name, text.substr(colon + 1), 0.005, 1.0) : 0.0;
    if (!sized) return builtin_layout(name == "linear" ? BF_GEOMETRY_LINEAR : BF_GEOMETRY_HALF_CIRCLE, kPresetSpacingM);
    for (int m = 0; m < 4; ++m) {
        if (name == "square") {
            // Corners in counter-clockwise order; a side of 0.1 gives (-0.05, -0.05), (0.05,
            // -0.05), (0.05, 0.05) and (-0.05, 0.05).
            l.x[m] = (m == 1 || m == 2 ? 0.5 : -0.5) * size;
            l.y[m] = (m >= 2 ? 0.5 : -0.5) * size;
        } else if (name == "circle") {
            l.x[m] = size * std::cos(M_PI / 2.0 * m);
            l.y[m] = size * std::sin(M_PI / 2.0 * m);
        }
    }
    return l;
}

}  // namespace

MicLayout builtin_layout(uint32_t geometry, double spacing_m) {
    MicLayout l{};
    for (int m = 0; m < 4; ++m) {
        if (geometry == BF_GEOMETRY_LINEAR) {
            // Centred on the origin: a spacing of 0.05 puts the microphones at -0.075, -0.025,
            // 0.025 and 0.075.
            l.x[m] = (m - 1.5) * spacing_m;
        } else {
            // Any other geometry is laid out as a half circle, at 180, 120, 60 and 0 degrees. Here
            // the spacing is the diameter, so 0.05 gives a radius of 0.025.
            const double a = (180.0 - 60.0 * m) * M_PI / 180.0;
            l.x[m] = 0.5 * spacing_m * std::cos(a);
            l.y[m] = 0.5 * spacing_m * std::sin(a);
        }
    }
    return l;
}

// A semicolon tells a list of positions from a preset. Exactly four pairs are required.
MicLayout parse_mic_layout(const std::string& option, const std::string& text) {
    if (text.find(';') == std::string::npos) return preset_layout(option, text);
    MicLayout l{};
    size_t from = 0;
    for (int m = 0; m < 4; ++m) {
        const size_t end = m < 3 ? text.find(';', from) : text.size();
        // A missing semicolon leaves end at npos; the pair then stays empty and the test below
        // refuses the text. The same test refuses a further semicolon after the fourth pair.
        const std::string pair = end == std::string::npos ? std::string() : text.substr(from, end - from);
        const size_t comma = pair.find(',');
        if (end == std::string::npos || comma == std::string::npos || (m == 3 && text.find(';', from) != std::string::npos)) {
            fail(option + " wants four positions x,y;x,y;x,y;x,y in metres, not '" + text + "'");
        }
        const std::string mic = option + " microphone " + std::to_string(m);
        l.x[m] = parse_number(mic + " x", pair.substr(0, comma), -kLayoutLimitM, kLayoutLimitM);
        // Everything after the first comma is parsed as y, so a third coordinate, as in "1,2,3",
        // is refused as not a number.
        l.y[m] = parse_number(mic + " y", pair.substr(comma + 1), -kLayoutLimitM, kLayoutLimitM);
        from = end + 1;
    }
    return l;
}

bool rate_supported(long rate) {
    // The array is sized by the library's count, so a list with more entries than that does not
    // compile.
    constexpr unsigned kRates[OVU_SUPPORTED_RATE_COUNT] = OVU_SUPPORTED_RATES;
    for (const unsigned r : kRates) {
        if (rate == static_cast<long>(r)) return true;
    }
    return false;
}

// Written out by hand, so it must be changed together with the library's list of rates.
const char* supported_rates_text() { return "8000, 16000, 32000 or 48000 Hz"; }

// Rounds to the nearest integer, halves to even in the default rounding mode (2.5 gives 2), then
// clamps. The clamp must precede the cast, which is undefined for values outside the type.
int16_t to_int16(double v) {
    const double r = std::nearbyint(v);
    // The negated comparison is true for NaN as well, which "r <= -32768.0" would let through.
    if (!(r > -32768.0)) return INT16_MIN;  // also NaN
    if (r > 32767.0) return INT16_MAX;
    return static_cast<int16_t>(r);
}

namespace {

// Data sizes that writers put in a WAV header they cannot go back to fix,
// because they write to a pipe: 0xFFFFFFFF (many), 0x7FFFFFFF, 0x80000000
// (arecord), 0x7FFFF000 (sox).
bool is_placeholder_size(unsigned long long size) {
    return size == 0xFFFFFFFFull || size == 0x7FFFFFFFull || size == 0x80000000ull || size == 0x7FFFF000ull;
}

// libsndfile's reason for a failure, with the system's own words for a
// system error ("No space left on device", not "System error : No space
// left on device.").
std::string sndfile_reason(const char* message) {
    std::string text = message;
    const std::string system = "System error : ";
    if (text.rfind(system, 0) == 0) {
        text.erase(0, system.size());
        if (!text.empty() && text.back() == '.') text.pop_back();
    }
    return text;
}

// Frames count from 0, so frame 24000 at 48000 Hz is reported at 0.500 s.
[[noreturn]] void not_finite(const std::string& name, sf_count_t frame, long rate) {
    char at[64];
    std::snprintf(at, sizeof at, " (at %.3f s)", static_cast<double>(frame) / static_cast<double>(rate));
    fail("cannot read " + name + ": frame " + std::to_string(frame) + at +
         " holds a sample that is not a finite number (NaN or infinity)");
}

// Only builds the message; the caller passes it to fail().
std::string truncated(const std::string& name) {
    return "cannot read " + name +
           ": the file is truncated (shorter than its header says); if only its header is damaged, "
           "'sox in.wav out.wav' rewrites it";
}

}  // namespace

// Opens the input, then reads libsndfile's log to tell a damaged file from a stream with a
// placeholder length. An object that finishes construction has an open file.
InputFile::InputFile(const std::string& path) : name_(path == "-" ? "standard input" : path) {
    if (path == "-") {
        // SF_FALSE leaves descriptor 0 open when the file is closed.
        file_ = sf_open_fd(0, SFM_READ, &info_, SF_FALSE);
    } else {
        struct stat st{};
        // Asked first, so that a missing file is reported in the system's own words.
        if (stat(path.c_str(), &st) != 0) fail("cannot read " + path + ": " + std::strerror(errno));
        if (S_ISDIR(st.st_mode)) fail("cannot read " + path + ": it is a folder");
        file_ = sf_open(path.c_str(), SFM_READ, &info_);
    }
    // With no handle to ask, a null argument fetches the error of the failed open.
    if (file_ == nullptr) fail("cannot read " + name_ + ": " + sndfile_reason(sf_strerror(nullptr)));
    // libsndfile opens a file cut short and shortens its length; its log
    // says so ("data : 8000 (should be 4000)"). Such a file is refused
    // rather than processed in part, unless the header's data size is a
    // streaming placeholder: then the lines about the sizes are expected.
    char log[4096];
    sf_command(file_, SFC_GET_LOG_INFO, log, sizeof log);
    std::vector<std::string> lines;
    for (const char* line = log; *line != '\0';) {
        const char* end = std::strchr(line, '\n');
        if (end == nullptr) end = line + std::strlen(line);
        lines.emplace_back(line, end);
        // Steps over the newline, or stops on the terminator when the last line has none.
        line = *end == '\n' ? end + 1 : end;
    }
    const auto starts = [](const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; };
    const auto has = [](const std::string& text, const char* part) { return text.find(part) != std::string::npos; };
    // Two passes are needed: the RIFF line precedes the data line, and whether its mismatch is
    // acceptable depends on the size in the data line.
    for (const std::string& text : lines) {
        const int type = info_.format & SF_FORMAT_TYPEMASK;
        if (starts(text, "data : ") && (type == SF_FORMAT_WAV || type == SF_FORMAT_WAVEX)) {
            // The 7 skips the prefix "data : ", leaving the size as written in the header.
            streaming_ = is_placeholder_size(std::strtoull(text.c_str() + 7, nullptr, 10));
        }
    }
    for (const std::string& text : lines) {
        if (!has(text, "should be") && !has(text, "too long") && !has(text, "truncated") && !has(text, "Truncated")) {
            continue;
        }
        if (streaming_ && (starts(text, "RIFF :") || starts(text, "data :") || has(text, "even number of bytes"))) {
            continue;
        }
        // Closed by hand, because a constructor left by an exception, should the failure handler
        // throw one, does not run the destructor.
        sf_close(file_);
        file_ = nullptr;
        fail(truncated(name_));
    }
    // On a file libsndfile counts the frames the file holds; on a pipe it
    // can only take the placeholder's word.
    length_known_ = !streaming_ || info_.seekable;
    // Samples arrive scaled so that full scale is 1.0, whatever the file's integer width; read()
    // relies on this when it multiplies by 32768.
    sf_command(file_, SFC_SET_NORM_DOUBLE, nullptr, SF_TRUE);
}

InputFile::~InputFile() {
    if (file_ != nullptr) sf_close(file_);
}

// All reading of the file goes through here, so errors, non-finite samples and early ends are
// caught in one place. Returns frames, not values, and fewer than asked at the end.
sf_count_t InputFile::read_double(double* out, sf_count_t frames) {
    const sf_count_t got = sf_readf_double(file_, out, frames);
    if (got < 0 || sf_error(file_) != SF_ERR_NO_ERROR) {
        fail("cannot read " + name_ + ": " + sndfile_reason(sf_strerror(file_)));
    }
    // A float file's NaN or infinity has no 16-bit sample: refused, rather
    // than taken as full scale.
    const size_t values = static_cast<size_t>(got) * static_cast<size_t>(info_.channels);
    for (size_t i = 0; i < values; ++i) {
        if (!std::isfinite(out[i])) {
            // done_ still counts only earlier reads. With 480 frames done and two channels, value
            // 5 belongs to frame 480 + 2 = 482.
            not_finite(name_, done_ + static_cast<sf_count_t>(i / static_cast<size_t>(info_.channels)), info_.samplerate);
        }
    }
    done_ += got;
    // A short read is normal once the header's count is reached and means a truncated file before
    // that. A streaming header's count proves nothing, so it is exempt.
    if (!streaming_ && got < frames && done_ < info_.frames) fail(truncated(name_));
    return got;
}

// Reads doubles into a scratch buffer that grows but is not shrunk, then converts: 0.5 becomes
// 16384, and 1.0 becomes 32768, which to_int16 clamps to 32767.
sf_count_t InputFile::read(int16_t* out, sf_count_t frames) {
    const size_t n = static_cast<size_t>(frames) * static_cast<size_t>(info_.channels);
    if (scratch_.size() < n) scratch_.resize(n);
    const sf_count_t got = read_double(scratch_.data(), frames);
    const size_t m = static_cast<size_t>(got) * static_cast<size_t>(info_.channels);
    for (size_t i = 0; i < m; ++i) out[i] = to_int16(scratch_[i] * 32768.0);
    return got;
}

// Reads from the current position to the end. Each round adds a full chunk and trims it to what
// arrived; a length that is an exact multiple of the chunk takes one more round that reads
// nothing.
std::vector<double> InputFile::read_all_double() {
    constexpr sf_count_t kChunk = 65536;
    const size_t width = static_cast<size_t>(info_.channels);
    std::vector<double> all;
    for (;;) {
        const size_t have = all.size();
        all.resize(have + static_cast<size_t>(kChunk) * width);
        const sf_count_t got = read_double(all.data() + have, kChunk);
        all.resize(have + static_cast<size_t>(got) * width);
        if (got < kChunk) return all;
    }
}

// Returns false where seeking fails, as on a pipe, and then leaves the position as it was.
bool InputFile::rewind() {
    if (sf_seek(file_, 0, SEEK_SET) != 0) return false;
    // The truncation check and the frame numbers in messages count from here, so the counter must
    // follow the seek.
    done_ = 0;
    return true;
}

namespace {

// Filesystem type of /proc, whose symbolic links (/proc/self/fd/1, which
// /dev/stdout and /dev/fd/1 lead to) name open descriptors, not paths.
constexpr long kProcSuperMagic = 0x9fa0;

// Tests the folder and not the path itself, since statfs would follow the link to its target's
// filesystem. A failed query counts as no.
bool in_procfs(const std::string& path) {
    struct statfs fs{};
    return statfs(folder_of(path).c_str(), &fs) == 0 && static_cast<long>(fs.f_type) == kProcSuperMagic;
}

void register_temporary(const std::string& temp) {
    const FatalSignalsHeld held;
    temporaries().insert(temp);
    sync_signal_names();
}

// Call only after the file has been renamed or unlinked; before that, an interrupted run would
// leave it behind.
void forget_temporary(const std::string& temp) {
    const FatalSignalsHeld held;
    temporaries().erase(temp);
    sync_signal_names();
}

// Needs an existing node, as it does not ask for one to be created. The path is what gets opened,
// the name is what messages show.
int open_in_place(const std::string& path, const std::string& name) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) fail("cannot write " + name + ": " + std::strerror(errno));
    // A regular file reached through a descriptor link (/dev/stdout with
    // standard output redirected to a file) starts empty, as with cp.
    struct stat st{};
    // Only regular files are cut to zero length; a pipe or device cannot be.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0) {
        fail("cannot write " + name + ": " + std::strerror(errno));
    }
    return fd;
}

}  // namespace

// Returns either a descriptor written in place, with temp empty, or a temporary file together with
// the target it will replace. The caller must finish with commit_output or drop_output.
Output open_output(const std::string& path) {
    Output out;
    if (path == "-") {
        out.name = "standard output";
        // A duplicate of its own, so that closing this output leaves data_fd() usable.
        out.fd = fcntl(data_fd(), F_DUPFD_CLOEXEC, 3);
        if (out.fd < 0) fail("cannot write standard output: " + std::string(std::strerror(errno)));
        return out;
    }
    out.name = path;
    // Follow symbolic links to the file they name.
    std::string target = path;
    struct stat st{};
    bool exists = false;
    // Links are followed by hand because rename would replace the link itself and not the file
    // behind it.
    for (int hops = 0;; ++hops) {
        if (lstat(target.c_str(), &st) != 0) {
            if (errno != ENOENT) fail("cannot write " + path + ": " + std::strerror(errno));
            break;  // a new file, perhaps where a dangling link points
        }
        if (!S_ISLNK(st.st_mode)) {
            exists = true;
            break;
        }
        // Must come before readlink: the text of such a link can be something like "pipe:[123]",
        // which is no path.
        if (in_procfs(target)) {
            out.fd = open_in_place(target, path);
            return out;
        }
        // Stops links that lead in a circle, with the error the system gives for them.
        if (hops == 40) fail("cannot write " + path + ": " + std::strerror(ELOOP));
        char link[4096];
        const ssize_t n = readlink(target.c_str(), link, sizeof link - 1);
        if (n < 0) fail("cannot write " + path + ": " + std::strerror(errno));
        // readlink adds no terminator, which is why one byte of the buffer was held back.
        link[n] = '\0';
        // A relative link counts from the folder it lies in: "out/a" pointing to "b" gives
        // "out/b".
        target = link[0] == '/' ? std::string(link) : folder_of(target) + "/" + link;
    }
    if (exists && S_ISDIR(st.st_mode)) fail("cannot write " + path + ": it is a folder");
    // A device, pipe or socket (/dev/null, /dev/full, a FIFO) is written
    // in place: renaming a file over it would replace the node.
    if (exists && !S_ISREG(st.st_mode)) {
        out.fd = open_in_place(target, path);
        return out;
    }
    // rename needs write permission on the folder only, so without this test a read-only file
    // would be replaced. The mode bits are tested apart because root passes the access test
    // regardless of them.
    if (exists && ((st.st_mode & 0222) == 0 || faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)) {
        fail("cannot write " + path + ": " + std::strerror((st.st_mode & 0222) == 0 ? EACCES : errno));
    }
    const size_t slash = target.rfind('/');
    const std::string base = target.substr(slash == std::string::npos ? 0 : slash + 1);
    // In the target's own folder, because rename works only within one filesystem. For "out/a.wav"
    // the pattern is "out/.a.wav.part-XXXXXX".
    std::string pattern = folder_of(target) + "/." + base + ".part-XXXXXX";
    // mkstemp writes the chosen name into its argument, so it needs a writable, terminated copy.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = -1;
    {
        // Created and listed for the signal handler as one step.
        const FatalSignalsHeld held;
        fd = mkstemp(name.data());
        if (fd >= 0) register_temporary(name.data());
    }
    if (fd < 0) fail("cannot write " + path + ": " + std::strerror(errno));
    out.fd = fd;
    // From here on a non-empty temp tells commit_output and drop_output that there is a file to
    // rename or remove.
    out.temp = name.data();
    out.target = target;
    if (exists) {
        // The owner first: changing it may clear set-id bits of the mode.
        // A user who may not give the file away keeps at least its group
        // where allowed; otherwise the new file is the user's.
        if (fchown(fd, st.st_uid, st.st_gid) != 0) {
            // An owner of -1 means leave the owner unchanged.
            const int group_only = fchown(fd, static_cast<uid_t>(-1), st.st_gid);
            (void)group_only;
        }
        fchmod(fd, st.st_mode & 07777);
    } else {
        // mkstemp makes the file private; give it the usual permissions.
        const mode_t mask = umask(0);
        // The mask can be read only by setting it, so it is put back at once. With a mask of 022
        // the file gets mode 0644.
        umask(mask);
        fchmod(fd, 0666 & ~mask);
    }
    return out;
}

// Closes the output and, for a temporary file, puts it in the target's place. Until the rename
// succeeds an existing target keeps its old content.
void commit_output(Output& out) {
    if (out.fd >= 0) {
        // The data is forced to disk before the rename, so that a crash does not leave the
        // target's name on an incomplete file. Output written in place is not synced, as a pipe
        // would refuse it. close can report a late write error too.
        if ((!out.temp.empty() && fsync(out.fd) != 0) || close(out.fd) != 0) {
            out.fd = -1;
            fail("cannot write " + out.name + ": " + std::strerror(errno));
        }
        out.fd = -1;
    }
    if (out.temp.empty()) return;  // written in place
    if (std::rename(out.temp.c_str(), out.target.c_str()) != 0) {
        fail("cannot write " + out.name + ": " + std::strerror(errno));
    }
    // After the rename, not before: a signal in between merely tries to unlink a name that is
    // gone, while the other order could leave the file behind.
    forget_temporary(out.temp);
    out.temp.clear();
}

// Gives the output up and leaves the target untouched when a temporary file was used. It does
// nothing after a successful commit, so a destructor may call it in any case.
void drop_output(Output& out) {
    if (out.fd >= 0) close(out.fd);
    out.fd = -1;
    if (out.temp.empty()) return;
    unlink(out.temp.c_str());
    forget_temporary(out.temp);
    out.temp.clear();
}

namespace {

// Lowest byte first on any host: 0x01020304 is stored as 04 03 02 01.
void put_u32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

void put_u16(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v & 0xff);
    p[1] = static_cast<unsigned char>((v >> 8) & 0xff);
}

}  // namespace

// Where the descriptor can seek, libsndfile writes the file and corrects the header's sizes at the
// end. Otherwise the header is written here, from the frame count given or with placeholders if it
// is negative.
OutputFile::OutputFile(const std::string& path, int channels, int rate, sf_count_t frames)
    : out_(open_output(path)), channels_(channels) {
    // Asking for the position fails on a pipe, which makes it the test for seeking.
    if (lseek(out_.fd, 0, SEEK_CUR) >= 0) {
        SF_INFO info{};
        info.channels = channels;
        info.samplerate = rate;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        file_ = sf_open_fd(out_.fd, SFM_WRITE, &info, SF_TRUE);
        if (file_ == nullptr) fail("cannot write " + out_.name + ": " + sndfile_reason(sf_strerror(nullptr)));
        out_.fd = -1;  // libsndfile closes it
        return;
    }
    // The canonical 44-byte header libsndfile writes, with the sizes known
    // now: a pipe cannot be rewound to fix them at the end.
    const unsigned long long data_bytes = frames < 0 ? 0xFFFFFFFFull
                                                     : static_cast<unsigned long long>(frames) * 2u *
                                                           static_cast<unsigned>(channels);
    // The RIFF size covers the data plus 36 header bytes, the 44 less the first 8. For 48000 mono
    // frames that is 96000 and 96036. If the sum exceeds 32 bits, or the length is unknown, both
    // fields get 0xFFFFFFFF.
    const bool fits = data_bytes <= 0xFFFFFFFFull - 36u;
    unsigned char h[44];
    std::memcpy(h, "RIFF", 4);
    put_u32(h + 4, fits ? static_cast<uint32_t>(36u + data_bytes) : 0xFFFFFFFFu);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put_u32(h + 16, 16);
    put_u16(h + 20, 1);  // PCM
    put_u16(h + 22, static_cast<uint32_t>(channels));
    put_u32(h + 24, static_cast<uint32_t>(rate));
    // Bytes per second; 48000 Hz in stereo gives 192000, and the frame size below is 4.
    put_u32(h + 28, static_cast<uint32_t>(rate * 2 * channels));
    put_u16(h + 32, static_cast<uint32_t>(2 * channels));
    put_u16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
    put_u32(h + 40, fits ? static_cast<uint32_t>(data_bytes) : 0xFFFFFFFFu);
    if (!write_all(out_.fd, h, sizeof h)) fail("cannot write " + out_.name + ": " + std::strerror(errno));
}

// Without a commit this discards the work: the file is closed first, then the temporary file is
// removed.
OutputFile::~OutputFile() {
    if (file_ != nullptr) sf_close(file_);
    drop_output(out_);
}

// Takes interleaved samples. On the pipe path they follow the header directly, so the total must
// match the frame count given to the constructor.
void OutputFile::write(const int16_t* samples, sf_count_t frames) {
    if (file_ != nullptr) {
        if (sf_writef_short(file_, samples, frames) != frames) {
            fail("cannot write " + out_.name + ": " + sndfile_reason(sf_strerror(file_)));
        }
        return;
    }
    // Little-endian bytes, independent of the host.
    const size_t n = static_cast<size_t>(frames) * static_cast<size_t>(channels_);
    bytes_.resize(2 * n);
    for (size_t i = 0; i < n; ++i) {
        const auto v = static_cast<uint16_t>(samples[i]);
        bytes_[2 * i] = static_cast<unsigned char>(v & 0xff);
        bytes_[2 * i + 1] = static_cast<unsigned char>(v >> 8);
    }
    if (!write_all(out_.fd, bytes_.data(), bytes_.size())) {
        fail("cannot write " + out_.name + ": " + std::strerror(errno));
    }
}

// Required for the output to appear under its name. Closing makes libsndfile finish the header, so
// it has to come before the rename in commit_output.
void OutputFile::commit() {
    if (file_ != nullptr) {
        // The descriptor belongs to libsndfile, so commit_output finds -1 and skips its own fsync;
        // the sync is done here instead.
        sf_write_sync(file_);
        const int status = sf_close(file_);
        // Cleared before a possible failure, so that the destructor does not close the handle
        // again. The error text then has to come from the status, as the handle is gone.
        file_ = nullptr;
        if (status != 0) fail("cannot write " + out_.name + ": " + sndfile_reason(sf_error_number(status)));
    }
    commit_output(out_);
}

// Unlinks before clearing, as the set is the only source of the names. Names already gone do no
// harm.
void remove_temporaries() {
    for (const std::string& name : temporaries()) unlink(name.c_str());
    temporaries().clear();
    sync_signal_names();
}

namespace {

// The regular file a path names, or "-" through `fd`; false for anything
// else (a terminal or a pipe may well be both standard input and output).
bool regular_file(const std::string& path, int fd, struct stat& st) {
    return (path == "-" ? fstat(fd, &st) : stat(path.c_str(), &st)) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// Compares device and inode, so hard links and symbolic links to the input are caught as well as
// equal names. Call it before open_output, which may truncate a file it writes in place.
void check_distinct(const std::string& input, const std::string& output) {
    struct stat a{}, b{};
    const bool same = (input == output && input != "-") ||
                      (regular_file(input, 0, a) && regular_file(output, 1, b) && a.st_dev == b.st_dev &&
                       a.st_ino == b.st_ino);
    if (!same) return;
    if (output == "-") fail("standard output is the input file; send it elsewhere");
    fail("the output " + output + " is the input file; choose another output name");
}

// Repeats until everything is written, since a pipe may accept only part at a time. On failure
// errno is left for the caller's message, and some of the data may already be out.
bool write_all(int fd, const void* data, size_t bytes) {
    const char* p = static_cast<const char*>(data);
    while (bytes > 0) {
        const ssize_t n = ::write(fd, p, bytes);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        bytes -= static_cast<size_t>(n);
    }
    return true;
}

// A pipe may hand over less than asked, so it reads on until the buffer is full. A count below the
// request therefore means the end of the input; an error gives -1 even after some data.
long read_full(int fd, void* data, size_t bytes) {
    char* p = static_cast<char*>(data);
    size_t done = 0;
    while (done < bytes) {
        const ssize_t n = ::read(fd, p + done, bytes - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<long>(done);
}

// Keeps the order given, so "1,0" swaps two channels.
std::vector<int> parse_channel_list(const std::string& option, const std::string& text, size_t lo, size_t hi) {
    const std::string wanted = lo == hi ? std::to_string(lo) : std::to_string(lo) + " or " + std::to_string(hi);
    const std::string form = option + " wants " + wanted + " channel number" + (hi == 1 ? "" : "s") +
                             " separated by commas (numbered from 0), not '" + text + "'";
    std::vector<int> channels;
    size_t from = 0;
    for (;;) {
        const size_t comma = text.find(',', from);
        const std::string item = text.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        char* end = nullptr;
        errno = 0;
        const long v = std::strtol(item.c_str(), &end, 10);
        // strtol would accept a leading plus or space, so both are refused here. An empty item, as
        // in "0,,1" or after a trailing comma, is refused too.
        if (item.empty() || *end != '\0' || errno != 0 || item[0] == '+' || item[0] == ' ') fail(form);
        if (v < 0 || v > 255) fail(option + " names channel " + item + "; channels are numbered from 0 to 255");
        for (const int c : channels) {
            if (c == v) fail(option + " names channel " + item + " twice");
        }
        channels.push_back(static_cast<int>(v));
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
    if (channels.size() < lo || channels.size() > hi) fail(form);
    return channels;
}

// Expects a channel that is not negative, as parse_channel_list provides. Channel 2 of a
// two-channel input is refused, the last one being 1.
void check_channel_exists(const std::string& option, int channel, int available, const std::string& input) {
    if (channel < available) return;
    fail(option + " names channel " + std::to_string(channel) + ", but " + input + " has " +
         std::to_string(available) + (available == 1 ? " channel (0)" : " channels (0 to " + std::to_string(available - 1) + ")"));
}

std::string channel_list_text(const std::vector<int>& channels) {
    std::string text;
    for (const int c : channels) text += (text.empty() ? "" : ",") + std::to_string(c);
    return text;
}

// Copies the mapped channels of each frame, in the map's order. With width 4 and map {2, 0}, frame
// 1 takes in[6] and in[4]. Entries must be below width, and out needs frames times map.size()
// samples.
void pick_channels(const int16_t* in, int width, const std::vector<int>& map, int16_t* out, long frames) {
    const size_t k = map.size();
    for (long t = 0; t < frames; ++t) {
        for (size_t j = 0; j < k; ++j) out[static_cast<size_t>(t) * k + j] = in[t * width + map[j]];
    }
}

namespace {

struct RawFormatName {
    RawFormat format;
    const char* name;
    int bytes;
};
// Names, formats and sample sizes belong together here; a new row also needs its conversion in
// Capture::read and its name in raw_formats_text.
constexpr RawFormatName kRawFormats[] = {
    {RawFormat::kS16, "S16_LE", 2}, {RawFormat::kS32, "S32_LE", 4}, {RawFormat::kFloat, "FLOAT_LE", 4}};

int raw_bytes(RawFormat format) {
    for (const RawFormatName& f : kRawFormats) {
        if (f.format == format) return f.bytes;
    }
    return 2;
}

}  // namespace

// Matches the exact spelling, capitals included.
RawFormat parse_raw_format(const std::string& option, const std::string& text) {
    for (const RawFormatName& f : kRawFormats) {
        if (text == f.name) return f.format;
    }
    fail(option + " is " + raw_formats_text() + ", not '" + text + "'");
}

const char* raw_formats_text() { return "S16_LE, S32_LE or FLOAT_LE"; }

// Width and rate come from the file's header; reading is left to the InputFile.
Capture::Capture(const std::string& path) : file_(std::make_unique<InputFile>(path)) {
    name_ = file_->name();
    channels_ = file_->channels();
    rate_ = file_->rate();
}

// Raw samples describe nothing about themselves, so format, width and rate are taken as given. No
// InputFile is made, which is how read() tells the two kinds apart.
Capture::Capture(const std::string& path, RawFormat format, int channels, long rate)
    : format_(format), channels_(channels), rate_(rate), name_(path == "-" ? "standard input" : path) {
    fd_ = path == "-" ? 0 : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) fail("cannot read " + path + ": " + std::strerror(errno));
    struct stat st{};
    if (fstat(fd_, &st) == 0 && S_ISDIR(st.st_mode)) fail("cannot read " + path + ": it is a folder");
}

Capture::~Capture() {
    // Descriptor 0 is standard input and is left open. A file opened here does not get that number
    // once start() has filled the standard descriptors.
    if (fd_ > 0) close(fd_);
}

// Delivers interleaved 16-bit frames from either kind of input; fewer than asked means the end.
sf_count_t Capture::read(int16_t* out, sf_count_t frames) {
    if (file_) return file_->read(out, frames);
    const size_t width = static_cast<size_t>(raw_bytes(format_));
    const size_t frame_bytes = width * static_cast<size_t>(channels_);
    bytes_.resize(static_cast<size_t>(frames) * frame_bytes);
    const long got = read_full(fd_, bytes_.data(), bytes_.size());
    if (got < 0) fail("cannot read " + name_ + ": " + std::strerror(errno));
    std::memset(bytes_.data() + got, 0, bytes_.size() - static_cast<size_t>(got));
    // Rounds up, so a cut last frame is kept with its missing bytes as zeros. For stereo S16, 10
    // bytes give (10 + 3) / 4 = 3 frames, the last with a silent second channel.
    const sf_count_t whole = static_cast<sf_count_t>((static_cast<size_t>(got) + frame_bytes - 1) / frame_bytes);
    const size_t n = static_cast<size_t>(whole) * static_cast<size_t>(channels_);
    // Little-endian bytes, independent of the host.
    for (size_t i = 0; i < n; ++i) {
        const unsigned char* b = bytes_.data() + i * width;
        if (format_ == RawFormat::kS16) {
            // The bytes are joined unsigned and then read as signed: FF FF becomes -1.
            out[i] = static_cast<int16_t>(static_cast<uint16_t>(b[0] | (b[1] << 8)));
            continue;
        }
        const uint32_t word = static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
                              (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
        if (format_ == RawFormat::kS32) {
            // Keeps the upper half of the scale, with rounding: 0x40000000 becomes 16384.
            out[i] = to_int16(static_cast<double>(static_cast<int32_t>(word)) / 65536.0);
            continue;
        }
        float x;
        // Copying the bits is the defined way to read the word as a float.
        std::memcpy(&x, &word, sizeof x);
        // As in InputFile, done_ has not yet been advanced, so the frame number counts from the
        // start of the input.
        if (!std::isfinite(x)) not_finite(name_, done_ + static_cast<sf_count_t>(i / static_cast<size_t>(channels_)), rate_);
        out[i] = to_int16(static_cast<double>(x) * 32768.0);
    }
    done_ += whole;
    return whole;
}

}  // namespace ovu_tools
