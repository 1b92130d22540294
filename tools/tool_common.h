// Shared pieces of the command-line tools: the standard-output split that
// keeps the library's log lines out of the data stream, error lines, number
// parsing, reading WAV files into 16-bit samples and writing WAV files
// atomically (a temporary name, renamed when complete).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <sndfile.h>

namespace ovu_tools {

// Call first in main(). Keeps a duplicate of the real standard output for
// data and points file descriptor 1 at standard error, so that the
// library's printf lines land on standard error.
void split_stdout();
// The file descriptor of the real standard output.
int data_fd();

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

bool rate_supported(long rate);
const char* supported_rates_text();  // "8000, 16000, 32000 or 48000 Hz"

// A converted sample: round to nearest and clip to the 16-bit range.
int16_t to_int16(double full_scale_value);

// An input file opened with libsndfile.
class InputFile {
public:
    explicit InputFile(const std::string& path);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    int channels() const { return info_.channels; }
    int rate() const { return info_.samplerate; }
    sf_count_t frames() const { return info_.frames; }
    // Reads up to `frames` frames as 16-bit samples (rounded and clipped);
    // returns the frames read. A read error or a file shorter than its
    // header says ends the program.
    sf_count_t read(int16_t* out, sf_count_t frames);
    // The whole file as doubles in [-1, 1), interleaved.
    std::vector<double> read_all_double();

private:
    std::string path_;
    SF_INFO info_{};
    SNDFILE* file_ = nullptr;
    sf_count_t done_ = 0;
    std::vector<double> scratch_;
};

// An output WAV file (16-bit PCM) written under a temporary name in the
// same folder and renamed over the target by commit(). If the object is
// destroyed without commit(), or the program fails, the temporary file is
// removed.
class OutputFile {
public:
    OutputFile(const std::string& path, int channels, int rate);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    void write(const int16_t* samples, sf_count_t frames);
    void commit();

private:
    std::string path_, temp_;
    SNDFILE* file_ = nullptr;
};

// A temporary file beside `path` (hidden, ".NAME.part-XXXXXX"), removed
// by fail() and on SIGINT, SIGTERM, SIGHUP and SIGPIPE until
// commit_temp() renames it over `path` or drop_temp() removes it.
int make_temp(const std::string& path, std::string* temp);
void commit_temp(const std::string& temp, const std::string& path);
void drop_temp(const std::string& temp);

// Removes every temporary output file still open; called by fail().
void remove_temporaries();

// Refuses an output path that names the input file (same path or the same
// file through another name).
void check_distinct(const std::string& input, const std::string& output);

// Writes all bytes to a file descriptor; false on error.
bool write_all(int fd, const void* data, size_t bytes);
// Reads up to `bytes`, stopping early only at end of input; returns the
// bytes read, or -1 on error.
long read_full(int fd, void* data, size_t bytes);

}  // namespace ovu_tools
