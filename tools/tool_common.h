// Shared pieces of the command-line tools: the start-up (signal handlers
// that remove temporary files), where the library's log lines go, error
// lines, the command line's options, number parsing, reading audio into
// 16-bit samples and opening and writing outputs.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <sndfile.h>

#include <ovu.h>

namespace ovu_tools {

// Call first in main(): sets the program name for messages, opens
// /dev/null on any of descriptors 0-2 that is closed (so that no output
// file takes their place), and installs the handler that removes
// temporary files on SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1,
// SIGUSR2, SIGALRM and SIGXCPU. A signal that is ignored at start (nohup, a
// background job) stays ignored. SIGXFSZ is ignored, so that a write past
// the file size limit fails ("File too large") like one on a full disk.
void start(const char* argv0);

// Where the library's log lines go, set before its first call: standard
// error when `shown` (--verbose), nowhere otherwise. They never reach
// standard output, which carries only data. (Inline, so that ovu-sim,
// which does not link the library, does not need it.)
inline void show_library_lines(bool shown) {
    const OvuLogSink to_standard_error = [](const char* line, void*) { std::fputs(line, stderr); };
    const OvuLogSink nowhere = [](const char*, void*) {};
    OvuLog_Setsink(shown ? to_standard_error : nowhere, nullptr);
}

// The file descriptor of standard output (a duplicate of fd 1 made on
// first use).
int data_fd();

// The command line, an argument at a time: options ("--name VALUE" or
// "--name=VALUE", and flags) and operands. "--" ends the options: what
// follows is operands, also when it starts with "-"; "-" alone is an
// operand.
class Arguments {
public:
    Arguments(int argc, char** argv) : argc_(argc), argv_(argv) {}
    // Moves to the next argument; false after the last.
    bool next();
    bool is_option() const { return option_; }
    // The option's name ("--look" of "--look=40"), or the operand.
    const std::string& name() const { return name_; }
    // The option's value: after "=", or the next argument; fails with
    // "<option> needs a value" when there is none.
    std::string value();
    // For a flag: fails with "<option> takes no value" after "--flag=...".
    void flag() const;

private:
    int argc_;
    char** argv_;
    int i_ = 0;
    bool options_done_ = false, option_ = false, has_inline_ = false;
    std::string name_, inline_;
};

// Prints "<program>: <message>" on standard error.
void set_program(const char* name);
[[noreturn]] void fail(const std::string& message);

// Replaces what fail() does after removing the temporary files; the handler
// must not return (a test harness throws). nullptr restores printing the
// message and exiting with status 1.
using FailureHandler = void (*)(const std::string& message);
void set_failure_handler(FailureHandler handler);
void warn(const std::string& message);

// The value after the option at argv[i], moving i onto it; fails with
// "<option> needs a value" when the command line ends there.
std::string option_value(int argc, char** argv, int& i, const std::string& option);

// Strict number parsing: the whole text must be a number in [lo, hi].
double parse_number(const std::string& option, const std::string& text, double lo, double hi);
long parse_integer(const std::string& option, const std::string& text, long lo, long hi);

// The four microphones' positions in the array's plane, in metres.
struct MicLayout {
    double x[4], y[4];
};

// The library's own shapes (OvuBf_Setshape) at a spacing: the line along x
// at -1.5, -0.5, 0.5 and 1.5 spacings; the half circle of half the spacing
// as radius, microphone m at 180 - 60 m degrees.
MicLayout builtin_layout(uint32_t geometry, double spacing_m);

// What --mics takes, for the usage texts: lines indented by indent.
std::string mic_layout_help(int indent);

// A layout from --mics: "x,y;x,y;x,y;x,y" in metres, or a preset: linear
// (5 cm apart along x), half-circle (5 cm across, from -x through +y),
// square:SIDE or circle:RADIUS (metres). Fails with one line otherwise.
MicLayout parse_mic_layout(const std::string& option, const std::string& text);

bool rate_supported(long rate);
const char* supported_rates_text();  // "8000, 16000, 32000 or 48000 Hz"

// A converted sample: round to nearest and clip to the 16-bit range.
int16_t to_int16(double full_scale_value);

// An input file opened with libsndfile; "-" is standard input. A WAV
// (or WAVE_FORMAT_EXTENSIBLE) header whose data size is a streaming writer's placeholder (0xFFFFFFFF,
// 0x7FFFFFFF, 0x80000000, 0x7FFFF000: arecord, sox and others writing to a
// pipe) is read to the end of the stream; any other header that claims
// more than the file holds is refused as truncated.
class InputFile {
public:
    explicit InputFile(const std::string& path);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // The path, or "standard input".
    const std::string& name() const { return name_; }
    int channels() const { return info_.channels; }
    int rate() const { return info_.samplerate; }
    // Frames in the file; -1 for a stream of unknown length.
    sf_count_t frames() const { return length_known_ ? info_.frames : -1; }
    // Reads up to `frames` frames as 16-bit samples (rounded and clipped);
    // returns the frames read, fewer only at the end. A read error, a file
    // shorter than its header says and a sample that is not a finite
    // number (a float file's NaN or infinity) end the program.
    sf_count_t read(int16_t* out, sf_count_t frames);
    // The same as doubles in [-1, 1), interleaved.
    sf_count_t read_double(double* out, sf_count_t frames);
    // The rest of the file as doubles, interleaved.
    std::vector<double> read_all_double();
    // Back to the first frame; false when the input cannot seek (a pipe).
    bool rewind();

private:
    std::string name_;
    SF_INFO info_{};
    SNDFILE* file_ = nullptr;
    bool streaming_ = false;     // placeholder data size: read to the end
    bool length_known_ = true;   // info_.frames is the real length
    sf_count_t done_ = 0;
    std::vector<double> scratch_;
};

// Channel numbers of a wider capture, as --channels takes them: "2,3,4,5",
// numbered from 0. Between `lo` and `hi` of them, each named once; fails
// with one line otherwise ("--channels names channel 3 twice").
std::vector<int> parse_channel_list(const std::string& option, const std::string& text, size_t lo, size_t hi);
// Fails with one line unless the input (called `input`) has the channel:
// "--channels names channel 7, but IN has 6 channels (0 to 5)".
void check_channel_exists(const std::string& option, int channel, int available, const std::string& input);
// The list as --channels takes it: "2,3,4,5".
std::string channel_list_text(const std::vector<int>& channels);
// Frames of the channels `map` names, in that order, out of frames of
// `width` interleaved channels.
void pick_channels(const int16_t* in, int width, const std::vector<int>& map, int16_t* out, long frames);

// The sample formats of raw input (--format): S16_LE, S32_LE, FLOAT_LE.
enum class RawFormat { kS16, kS32, kFloat };
RawFormat parse_raw_format(const std::string& option, const std::string& text);
// "S16_LE, S32_LE or FLOAT_LE", for the usage texts.
const char* raw_formats_text();

// What a tool reads: a file or stream libsndfile reads, or raw
// interleaved little-endian samples of a stated format, channel count and
// rate ("-" for standard input either way). Either gives frames of all its
// channels as 16-bit samples, converted as libsndfile converts a file of
// that format (a 32-bit sample v becomes v / 65536, a float x becomes
// x * 32768, rounded to nearest and clipped); a float that is not a finite
// number ends the program with the frame named.
class Capture {
public:
    explicit Capture(const std::string& path);
    Capture(const std::string& path, RawFormat format, int channels, long rate);
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    const std::string& name() const { return name_; }
    int channels() const { return channels_; }
    long rate() const { return rate_; }
    // Frames in the input; -1 when unknown (a stream, raw input).
    sf_count_t frames() const { return file_ ? file_->frames() : -1; }
    // Up to `frames` frames; fewer only at the end. Raw input waits for
    // whole frames (live use hands each on as it comes), and a partial
    // last frame counts, completed with zeros.
    sf_count_t read(int16_t* out, sf_count_t frames);

private:
    std::unique_ptr<InputFile> file_;
    int fd_ = -1;
    RawFormat format_ = RawFormat::kS16;
    int channels_ = 0;
    long rate_ = 0;
    std::string name_;
    sf_count_t done_ = 0;
    std::vector<unsigned char> bytes_;
};

// An output opened for writing. "-" is standard output. Otherwise symbolic
// links are followed to their target. A regular file, or a name not yet
// taken, is written under a temporary name beside the target (hidden,
// ".NAME.part-XXXXXX") and renamed over it by commit_output(); the new
// file keeps the mode and, where the system allows, the owner of the one
// it replaces. Anything else (a device, a pipe, a socket, or a link to a
// descriptor such as /dev/stdout or /dev/fd/1) is written in place.
// Refused with one line: a folder, and an existing file the user may not
// write. For root, whom the permission bits do not stop, a file with no
// write permission for anyone counts as read-only and is refused too.
// Until commit, the temporary file is removed by fail(), drop_output()
// and the signal handler.
struct Output {
    std::string name;    // as given, or "standard output": for messages
    int fd = -1;
    std::string temp;    // the temporary file; empty when written in place
    std::string target;  // the file that temp replaces
};
Output open_output(const std::string& path);
// Closes the descriptor (after fsync when there is a temporary file) and
// renames the temporary file over its target.
void commit_output(Output& out);
// Closes the descriptor and removes the temporary file.
void drop_output(Output& out);

// An output WAV file (16-bit PCM) opened with open_output(): libsndfile
// writes it where the output can seek; a pipe or terminal gets a header
// written by hand, with the sizes of `frames` frames or, when that is -1,
// the streaming placeholder 0xFFFFFFFF. If the object is destroyed without
// commit(), or the program fails, the temporary file is removed.
class OutputFile {
public:
    OutputFile(const std::string& path, int channels, int rate, sf_count_t frames = -1);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    void write(const int16_t* samples, sf_count_t frames);
    void commit();

private:
    Output out_;
    int channels_;
    SNDFILE* file_ = nullptr;  // null: written by hand to out_.fd
    std::vector<unsigned char> bytes_;
};

// Removes every temporary output file still open; called by fail().
void remove_temporaries();

// Refuses an output path that names the input file: the same path, or the
// same regular file through another name or through "-" (standard input's
// descriptor 0 for the input, standard output's 1 for the output).
void check_distinct(const std::string& input, const std::string& output);

// A progress bar on standard error, shown only when it is a terminal:
// update(done) with the samples (or frames) done out of total.
class Progress {
public:
    Progress(bool on, long long total) : on_(on && total > 0 && isatty(2)), total_(total) {}
    void update(long long done) {
        if (!on_) return;
        const int percent = static_cast<int>(100 * (done < total_ ? done : total_) / total_);
        if (percent == last_) return;
        last_ = percent;
        char bar[41];
        const int filled = percent * 40 / 100;
        for (int i = 0; i < 40; ++i) bar[i] = i < filled ? '#' : '.';
        bar[40] = '\0';
        std::fprintf(stderr, "\r[%s] %3d%%", bar, percent);
        if (percent == 100) std::fputc('\n', stderr);
    }

private:
    bool on_;
    long long total_;
    int last_ = -1;
};

// Writes all bytes to a file descriptor; false on error.
bool write_all(int fd, const void* data, size_t bytes);
// Reads up to `bytes`, stopping early only at end of input; returns the
// bytes read, or -1 on error.
long read_full(int fd, void* data, size_t bytes);

}  // namespace ovu_tools
