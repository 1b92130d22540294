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
#include <unistd.h>

namespace ovu_tools {
namespace {

std::string g_program = "ovu";
int g_data_fd = 1;
std::set<std::string>& temporaries() {
    static std::set<std::string> names;
    return names;
}

// The same names for the signal handler, which may not touch std::set.
constexpr int kMaxTemporaries = 4;
char g_signal_names[kMaxTemporaries][4096];
volatile sig_atomic_t g_signal_used[kMaxTemporaries];

void sync_signal_names() {
    int i = 0;
    for (int k = 0; k < kMaxTemporaries; ++k) g_signal_used[k] = 0;
    for (const std::string& name : temporaries()) {
        if (i == kMaxTemporaries || name.size() >= sizeof g_signal_names[0]) break;
        std::memcpy(g_signal_names[i], name.c_str(), name.size() + 1);
        g_signal_used[i++] = 1;
    }
}

extern "C" void on_fatal_signal(int signal_number) {
    for (int k = 0; k < kMaxTemporaries; ++k) {
        if (g_signal_used[k]) unlink(g_signal_names[k]);
    }
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

void split_stdout() {
    // An interrupted run leaves no temporary file behind.
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) std::signal(s, on_fatal_signal);
    std::fflush(stdout);
    g_data_fd = dup(1);
    if (g_data_fd < 0) g_data_fd = 1;
    dup2(2, 1);
    // The library's lines reach standard error whole and in order.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
}

int data_fd() { return g_data_fd; }

void set_program(const char* name) {
    const char* slash = std::strrchr(name, '/');
    g_program = slash != nullptr ? slash + 1 : name;
}

namespace {
FailureHandler g_failure_handler = nullptr;
}  // namespace

void set_failure_handler(FailureHandler handler) { g_failure_handler = handler; }

void fail(const std::string& message) {
    std::fflush(stdout);
    remove_temporaries();
    if (g_failure_handler != nullptr) g_failure_handler(message);
    std::fprintf(stderr, "%s: %s\n", g_program.c_str(), message.c_str());
    std::exit(1);
}

void warn(const std::string& message) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", g_program.c_str(), message.c_str());
}

std::string option_value(int argc, char** argv, int& i, const std::string& option) {
    if (i + 1 >= argc) fail(option + " needs a value");
    return argv[++i];
}

double parse_number(const std::string& option, const std::string& text, double lo, double hi) {
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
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

bool rate_supported(long rate) { return rate == 8000 || rate == 16000 || rate == 32000 || rate == 48000; }

const char* supported_rates_text() { return "8000, 16000, 32000 or 48000 Hz"; }

int16_t to_int16(double v) {
    const double r = std::nearbyint(v);
    if (!(r > -32768.0)) return INT16_MIN;  // also NaN
    if (r > 32767.0) return INT16_MAX;
    return static_cast<int16_t>(r);
}

InputFile::InputFile(const std::string& path) : path_(path) {
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) fail("cannot read " + path + ": " + std::strerror(errno));
    if (S_ISDIR(st.st_mode)) fail("cannot read " + path + ": it is a folder");
    file_ = sf_open(path.c_str(), SFM_READ, &info_);
    if (file_ == nullptr) fail("cannot read " + path + ": " + sf_strerror(nullptr));
    // libsndfile opens a file cut short and shortens its length; its log
    // says so. Such a file is refused rather than processed in part.
    char log[4096];
    sf_command(file_, SFC_GET_LOG_INFO, log, sizeof log);
    if (std::strstr(log, "should be") != nullptr || std::strstr(log, "too long") != nullptr ||
        std::strstr(log, "truncated") != nullptr || std::strstr(log, "Truncated") != nullptr) {
        sf_close(file_);
        file_ = nullptr;
        fail("cannot read " + path + ": the file is truncated (shorter than its header says)");
    }
    sf_command(file_, SFC_SET_NORM_DOUBLE, nullptr, SF_TRUE);
}

InputFile::~InputFile() {
    if (file_ != nullptr) sf_close(file_);
}

sf_count_t InputFile::read(int16_t* out, sf_count_t frames) {
    const size_t n = static_cast<size_t>(frames) * static_cast<size_t>(info_.channels);
    if (scratch_.size() < n) scratch_.resize(n);
    const sf_count_t got = sf_readf_double(file_, scratch_.data(), frames);
    if (got < 0 || sf_error(file_) != SF_ERR_NO_ERROR) fail("cannot read " + path_ + ": " + sf_strerror(file_));
    done_ += got;
    if (got < frames && done_ < info_.frames) {
        fail("cannot read " + path_ + ": the file is truncated (shorter than its header says)");
    }
    const size_t m = static_cast<size_t>(got) * static_cast<size_t>(info_.channels);
    for (size_t i = 0; i < m; ++i) out[i] = to_int16(scratch_[i] * 32768.0);
    return got;
}

std::vector<double> InputFile::read_all_double() {
    std::vector<double> all(static_cast<size_t>(info_.frames) * static_cast<size_t>(info_.channels));
    const sf_count_t got = sf_readf_double(file_, all.data(), info_.frames);
    if (got != info_.frames) fail("cannot read " + path_ + ": the file is truncated (shorter than its header says)");
    return all;
}

OutputFile::OutputFile(const std::string& path, int channels, int rate) : path_(path) {
    struct stat st{};
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) fail("cannot write " + path + ": it is a folder");
    const int fd = make_temp(path, &temp_);
    SF_INFO info{};
    info.channels = channels;
    info.samplerate = rate;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    file_ = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
    if (file_ == nullptr) {
        close(fd);
        fail("cannot write " + path + ": " + sf_strerror(nullptr));
    }
}

OutputFile::~OutputFile() {
    if (file_ != nullptr) sf_close(file_);
    if (!temp_.empty()) drop_temp(temp_);
}

void OutputFile::write(const int16_t* samples, sf_count_t frames) {
    if (sf_writef_short(file_, samples, frames) != frames) {
        fail("cannot write " + path_ + ": " + sf_strerror(file_));
    }
}

void OutputFile::commit() {
    sf_write_sync(file_);
    const int status = sf_close(file_);
    file_ = nullptr;
    if (status != 0) fail("cannot write " + path_ + ": " + sf_error_number(status));
    commit_temp(temp_, path_);
    temp_.clear();
}

int make_temp(const std::string& path, std::string* temp) {
    // An existing device, pipe or socket (/dev/null, /dev/full, a FIFO) is
    // written in place: renaming a file over it would replace the node.
    struct stat st{};
    if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) fail("cannot write " + path + ": " + std::strerror(errno));
        temp->clear();
        return fd;
    }
    const size_t slash = path.rfind('/');
    const std::string base = path.substr(slash == std::string::npos ? 0 : slash + 1);
    std::string pattern = folder_of(path) + "/." + base + ".part-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd < 0) fail("cannot write " + path + ": " + std::strerror(errno));
    *temp = name.data();
    temporaries().insert(*temp);
    sync_signal_names();
    // mkstemp makes the file private; give it the usual permissions.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    return fd;
}

void commit_temp(const std::string& temp, const std::string& path) {
    if (temp.empty()) return;  // written in place
    if (std::rename(temp.c_str(), path.c_str()) != 0) fail("cannot write " + path + ": " + std::strerror(errno));
    temporaries().erase(temp);
    sync_signal_names();
}

void drop_temp(const std::string& temp) {
    if (temp.empty()) return;
    unlink(temp.c_str());
    temporaries().erase(temp);
    sync_signal_names();
}

void remove_temporaries() {
    for (const std::string& name : temporaries()) unlink(name.c_str());
    temporaries().clear();
    sync_signal_names();
}

void check_distinct(const std::string& input, const std::string& output) {
    struct stat a{}, b{};
    if (input == output ||
        (stat(input.c_str(), &a) == 0 && stat(output.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino)) {
        fail("the output " + output + " is the input file; choose another output name");
    }
}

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

}  // namespace ovu_tools
