// ovu-enhance: runs the beamformer and noise suppressor over a
// four-channel recording (a file or stream libsndfile reads, or raw 16-bit
// samples) and writes one enhanced channel.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <ovu.h>
#include <ovu_front_ends.h>

#include "array_check.h"
#include "tool_common.h"

using namespace ovu_tools;

namespace {

namespace defaults = ovu_front_ends;

// The stack buffers in enhance and the library calls take their sizes from these constants. The
// default channel list in parse is written out as four entries, so a change of the microphone
// count has to reach that list too.
constexpr int kMics = OVU_MIC_COUNT;
constexpr int kFrame = OVU_FRAME_SAMPLES;
constexpr int kLatency = OVU_OUTPUT_LATENCY;
constexpr double kCheckSeconds = 30.0;  // the most of a recording --check-array reads

// A number as the usage text shows it: as few digits as it needs.
std::string shown(double v) {
    // %g keeps at most six significant digits and drops trailing zeros, so 40.0 reads "40" and
    // 0.25 reads "0.25".
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

// The usage text, with the defaults and ranges the options take.
std::string usage() {
    // The value 1 stands for sliding here as it does in parse, so both places have to change
    // together.
    const std::string averaging = defaults::kAveraging == 1 ? "sliding" : "exponential";
    // The first + needs a std::string on one side, because two character pointers cannot be added;
    // hence the std::string around the first chosen word. Ranges and defaults come from the same
    // constants that parse enforces and Options starts from, so a changed limit shows up here by
    // itself.
    return "usage: ovu-enhance [options] IN.wav OUT.wav\n"
           "       ovu-enhance --raw --rate R [options] IN OUT     (IN: raw samples, OUT: raw S16_LE)\n"
           "       ovu-enhance --check-array [options] IN          (does the array fit its channels?)\n"
           "       ovu-enhance --version\n"
           "\n"
           "Four-channel input (any format libsndfile reads), or a wider capture with --channels;\n"
           "mono 16-bit output at the same rate.\n"
           "IN and OUT may be - for standard input and output; a WAV stream whose header has\n"
           "a placeholder length (arecord, sox -) is read to its end. OUT may be a symbolic link\n"
           "(its target is written), a device or a pipe; an existing OUT keeps its mode and\n"
           "owner, and one without write permission is refused (for root too). An option's value\n"
           "may follow it as --look=40; after -- every argument is a file name.\n"
           "  --geometry linear|half-circle   microphone layout (" +
           std::string(defaults::kGeometry == BF_GEOMETRY_LINEAR ? "linear" : "half-circle") +
           ")\n"
           "  --spacing-cm N                  microphone spacing in whole centimetres, " +
           std::to_string(defaults::kSpacingCmRange.lo) + ".." + std::to_string(defaults::kSpacingCmRange.hi) + " (" +
           std::to_string(defaults::kSpacingCm) +
           ")\n"
           "  --mics LAYOUT                   in place of --geometry and --spacing-cm, any four positions:\n" +
           mic_layout_help(34) +
           "  --look DEG                      look direction, degrees from +x toward +y, " +
           shown(defaults::kLookRange.lo) + ".." + shown(defaults::kLookRange.hi) + "\n"
           "                                  (" + shown(defaults::kLookDegrees) +
           "; the linear array cannot tell DEG from -DEG)\n"
           "  --follow                        the look follows the talker's estimated direction\n"
           "  --directions FILE.csv           the direction estimate of every input frame: time_s (the\n"
           "                                  frame's end in the input), azimuth_deg, confidence (empty\n"
           "                                  until an estimate exists)\n"
           "  --temperature C                 air temperature in degrees Celsius, " +
           std::to_string(defaults::kTemperatureRange.lo) + ".." + std::to_string(defaults::kTemperatureRange.hi) +
           " (" + std::to_string(defaults::kTemperatureC) +
           ")\n"
           "  --suppression N                 noise suppressor strength in tenths, " +
           std::to_string(defaults::kSuppressionRange.lo) + ".." + std::to_string(defaults::kSuppressionRange.hi) +
           " (" + std::to_string(defaults::kSuppression) +
           ")\n"
           "  --gain G                        output gain, " + shown(defaults::kGainRange.lo) + ".." +
           shown(defaults::kGainRange.hi) + " (" + shown(defaults::kGain) +
           ")\n"
           "  --vad-gated, --no-vad-gated     hold the noise statistics while the detector finds\n"
           "                                  speech, or not (" +
           std::string(defaults::kVadGated ? "held" : "not held") +
           ")\n"
           "  --averaging sliding|exponential noise statistics (" + averaging +
           ")\n"
           "  --loading L                     the weight solve's diagonal loading, " +
           shown(defaults::kLoadingRange.lo) + ".." + shown(defaults::kLoadingRange.hi) +
           ", relative to\n"
           "                                  the covariance's unit trace: small nulls a directional noise\n"
           "                                  deeply, large is more robust in rooms (" +
           shown(defaults::kLoading) +
           ")\n"
           "  --agc DBFS                      gain control toward an active speech level of DBFS, " +
           shown(defaults::kAgcRange.lo) + ".." + shown(defaults::kAgcRange.hi) +
           "\n"
           "                                  (off; -26 suits speech recognisers)\n"
           "  --agc-max-gain DB               gain control's largest gain, " + shown(defaults::kAgcMaxGainRange.lo) +
           ".." + shown(defaults::kAgcMaxGainRange.hi) + " dB (" + shown(defaults::kAgcMaxGainDb) +
           ")\n"
           "  --channels A,B,C,D              the input's channels that hold microphones 0 to 3 (numbered\n"
           "                                  from 0), out of a capture of any width (0,1,2,3)\n"
           "  --playback FILE.wav             what the device played in the same time (mono, the input's\n"
           "                                  rate): its echo is cancelled; a shorter file is padded\n"
           "                                  with silence\n"
           "  --playback-channel N            the playback is channel N of the input (a board's loopback)\n"
           "  --check-array                   no output: whether the delays between the channels (--channels)\n"
           "                                  of a few seconds of a talker or noise from one side (within\n"
           "                                  a metre in a room) fit the declared positions and order; exit\n"
           "                                  status 0 when they do, 1 with the order that fits best as a\n"
           "                                  --channels list otherwise\n"
           "  --keep-latency                  keep the " + std::to_string(kLatency) +
           "-sample delay instead of aligning the output\n"
           "  --raw --rate R                  interleaved raw samples at R Hz, processed frame by frame;\n"
           "                                  R: " +
           supported_rates_text() +
           "\n"
           "  --format F                      with --raw, the input's samples: " + raw_formats_text() +
           " (S16_LE)\n"
           "  --channels-in N                 with --raw, the input's channel count, 1..255 (4)\n"
           "  --quiet                         no progress bar (and no library lines, even with --verbose)\n"
           "  --verbose                       the library's own log lines on standard error\n";
}

// The members start at the defaults and parse overwrites them. Some starting values lie outside
// what an option may set, such as a rate of 0 or a playback channel of -1, and so mean "not
// given". When parse returns, channels is filled in, and in raw mode channels_in and rate are
// nonzero.
struct Options {
    uint32_t geometry = defaults::kGeometry;
    long spacing_cm = defaults::kSpacingCm;
    long temperature = defaults::kTemperatureC;
    long suppression = defaults::kSuppression;
    double gain = defaults::kGain;
    bool vad_gated = defaults::kVadGated;
    uint32_t averaging = defaults::kAveraging;
    double loading = defaults::kLoading;
    bool has_mics = false;
    MicLayout mics{};
    double look = defaults::kLookDegrees;
    // This value also tells parse that --agc was not given, and it goes to OvuBf_Setlevel as it is
    // to leave gain control off.
    double agc = OVU_LEVEL_OFF;  // gain control's target, dBFS; off
    double agc_max_gain = defaults::kAgcMaxGainDb;
    bool agc_max_given = false;
    bool follow = false;
    std::string directions;  // the CSV's path, or empty
    std::string playback;    // the playback's path, or empty
    std::vector<int> channels;   // the input's channels of microphones 0 to 3
    bool channels_given = false; // --channels; otherwise the input has just the four
    int playback_channel = -1;   // the input's channel of the playback, or -1
    RawFormat format = RawFormat::kS16;
    long channels_in = 0;        // with --raw; 0: four
    bool keep_latency = false;
    bool check_array = false;
    bool raw = false;
    long rate = 0;
    bool quiet = false;
    bool verbose = false;
    std::string in, out;
};

// Options may come in any order, so the loop just stores them and the checks that involve several
// options wait until all are read. The code relies on fail not returning: nothing after a failed
// check tests for it again.
Options parse(int argc, char** argv) {
    Options o;
    std::vector<std::string> positional;
    bool shape_given = false;  // --geometry or --spacing-cm
    bool format_given = false;
    const auto whole = [](const std::string& option, const std::string& text, const defaults::Range<long>& r) {
        return parse_integer(option, text, r.lo, r.hi);
    };
    const auto number = [](const std::string& option, const std::string& text, const defaults::Range<double>& r) {
        return parse_number(option, text, r.lo, r.hi);
    };
    // When an option is repeated the later value replaces the earlier one, so of --vad-gated and
    // --no-vad-gated the last on the command line holds.
    for (Arguments args(argc, argv); args.next();) {
        const std::string& a = args.name();
        if (!args.is_option()) {
            positional.push_back(a);
        } else if (a == "-h" || a == "--help") {
            std::fputs(usage().c_str(), stderr);
            std::exit(0);
        } else if (a == "--version") {
            // The two literals are joined by the preprocessor's text, so OVU_VERSION has to be a
            // string literal and not a number.
            std::puts("ovu-enhance " OVU_VERSION);
            std::exit(0);
        } else if (a == "--geometry") {
            const std::string v = args.value();
            if (v == "linear") o.geometry = BF_GEOMETRY_LINEAR;
            else if (v == "half-circle") o.geometry = BF_GEOMETRY_HALF_CIRCLE;
            else fail("--geometry is linear or half-circle, not '" + v + "'");
            // The value alone cannot show that the user typed the option, since it may equal the
            // default. This flag lets the check against --mics refuse even an explicitly given
            // default.
            shape_given = true;
        } else if (a == "--spacing-cm") {
            o.spacing_cm = whole(a, args.value(), defaults::kSpacingCmRange);
            shape_given = true;
        } else if (a == "--mics") {
            o.mics = parse_mic_layout(a, args.value());
            o.has_mics = true;
        } else if (a == "--look") {
            o.look = number(a, args.value(), defaults::kLookRange);
        } else if (a == "--follow") {
            args.flag();
            o.follow = true;
        } else if (a == "--directions") {
            o.directions = args.value();
        } else if (a == "--temperature") {
            o.temperature = whole(a, args.value(), defaults::kTemperatureRange);
        } else if (a == "--suppression") {
            o.suppression = whole(a, args.value(), defaults::kSuppressionRange);
        } else if (a == "--gain") {
            o.gain = number(a, args.value(), defaults::kGainRange);
        } else if (a == "--vad-gated" || a == "--no-vad-gated") {
            args.flag();
            o.vad_gated = a == "--vad-gated";
        } else if (a == "--averaging") {
            const std::string v = args.value();
            // These numbers go unchanged into the library's noise_estimation field.
            if (v == "sliding") o.averaging = 1;
            else if (v == "exponential") o.averaging = 0;
            else fail("--averaging is sliding or exponential, not '" + v + "'");
        } else if (a == "--loading") {
            o.loading = number(a, args.value(), defaults::kLoadingRange);
        } else if (a == "--playback") {
            o.playback = args.value();
        } else if (a == "--agc") {
            o.agc = number(a, args.value(), defaults::kAgcRange);
        } else if (a == "--agc-max-gain") {
            o.agc_max_gain = number(a, args.value(), defaults::kAgcMaxGainRange);
            o.agc_max_given = true;
        } else if (a == "--channels") {
            o.channels = parse_channel_list(a, args.value(), kMics, kMics);
            o.channels_given = true;
        } else if (a == "--playback-channel") {
            // The input's width is not known yet, so this bound is a coarse one; check_channel_map
            // compares the number with the real width once the input is open. Channel 255, for
            // example, passes here but needs an input of 256 channels.
            o.playback_channel = static_cast<int>(parse_integer(a, args.value(), 0, 255));
        } else if (a == "--format") {
            o.format = parse_raw_format(a, args.value());
            format_given = true;
        } else if (a == "--channels-in") {
            o.channels_in = parse_integer(a, args.value(), 1, 255);
        } else if (a == "--check-array") {
            args.flag();
            o.check_array = true;
        } else if (a == "--keep-latency") {
            args.flag();
            o.keep_latency = true;
        } else if (a == "--raw") {
            args.flag();
            o.raw = true;
        } else if (a == "--rate") {
            // The lower bound of 1 keeps 0 free to mean "no --rate". The bounds just catch absurd
            // numbers; rate_supported decides below whether the rate can be used.
            o.rate = parse_integer(a, args.value(), 1, 1000000);
        } else if (a == "--quiet") {
            args.flag();
            o.quiet = true;
        } else if (a == "--verbose") {
            args.flag();
            o.verbose = true;
        } else {
            fail("unknown option " + a + " (see --help)");
        }
    }
    if (o.check_array) {
        if (positional.size() != 1) fail("--check-array wants one input and no output");
        // The empty name stands in for the output, so that positional[1] exists below. The
        // comparison of input and output is skipped in this mode.
        positional.push_back("");
    } else if (positional.size() != 2) {
        std::fputs(usage().c_str(), stderr);
        fail("wants an input and an output");
    }
    // Testing this after the loop lets --agc-max-gain stand before --agc on the command line.
    if (o.agc_max_given && o.agc == OVU_LEVEL_OFF) fail("--agc-max-gain goes with --agc");
    if (o.has_mics && shape_given) fail("--mics replaces --geometry and --spacing-cm; give one or the other");
    o.in = positional[0];
    o.out = positional[1];
    if (o.raw) {
        if (o.rate == 0) fail("--raw needs --rate");
        if (!rate_supported(o.rate)) {
            fail("unsupported rate " + std::to_string(o.rate) + " Hz; supported: " + supported_rates_text());
        }
        // The count is filled in here and not in Options, because the other branch takes any
        // nonzero value as proof that --channels-in was typed.
        if (o.channels_in == 0) o.channels_in = kMics;
    } else {
        if (o.rate != 0) fail("--rate goes with --raw; a file carries its own rate");
        if (format_given) fail("--format goes with --raw; a file carries its own format");
        if (o.channels_in != 0) fail("--channels-in goes with --raw; a file carries its own channel count");
    }
    // This has to come before the playback check below: with no --channels, --playback-channel 2
    // must be found in the default list and refused as microphone 2's channel.
    if (!o.channels_given) o.channels = {0, 1, 2, 3};
    if (!o.check_array) check_distinct(o.in, o.out);
    if (!o.playback.empty()) {
        if (o.playback_channel >= 0) fail("--playback and --playback-channel are two sources of one playback; give one");
        if (o.raw) fail("--playback goes with a WAV input, not --raw");
        // Comparing the names also refuses "-" given for both, which would have two readers share
        // standard input.
        if (o.playback == o.in) fail("--playback and the input need different files");
        check_distinct(o.playback, o.out);
    }
    // Without --playback-channel the value compared is -1, which matches no channel number, so the
    // loop needs no test for that case.
    for (const int c : o.channels) {
        if (c == o.playback_channel) {
            fail("--playback-channel " + std::to_string(c) + " is a microphone's channel (--channels " +
                 channel_list_text(o.channels) + ")");
        }
    }
    if (!o.directions.empty()) {
        // Two names of "-" would also fail the next test; this one comes first to give the message
        // that explains the clash.
        if (o.directions == "-" && o.out == "-") fail("--directions - and the output - would share standard output");
        if (o.directions == o.out) fail("--directions and the output need different names");
        check_distinct(o.in, o.directions);
    }
    return o;
}

// One beamformer handle, configured from the options.
class Enhancer {
public:
    // The size in bytes is turned into doubles, rounded up by adding one: 1001 bytes give 125 + 1
    // = 126 doubles, or 1008 bytes. An exact multiple gets one spare double. The settings follow
    // one by one, and a refusal by the library ends the run with a message naming the setting.
    Enhancer(const Options& o, long rate) : memory_(OvuBf_GetBufferSize() / sizeof(double) + 1) {
        const BfInitParam init{kFrame, static_cast<uint32_t>(rate), static_cast<uint32_t>(o.spacing_cm), kMics};
        handle_ = OvuBf_Init(memory_.data(), &init);
        if (handle_ == nullptr) fail("the beamformer refused its initialisation");
        // The built-in shape is set even with --mics; set_positions then puts the four given
        // positions in its place, so it has to come later.
        if (OvuBf_Setshape(handle_, o.geometry) != BF_OK) fail("the beamformer refused the geometry");
        BfConfigParam config{};
        // Starting from the handle's current configuration leaves the fields not assigned below at
        // the library's own values.
        OvuBf_Get_Config(handle_, &config);
        // A temperature below zero travels in an unsigned field as its two's complement pattern:
        // -5 becomes 4294967291, which read as int32_t is -5 again.
        config.temperature = static_cast<uint32_t>(static_cast<int32_t>(o.temperature));
        config.noise_supression_mode = static_cast<uint32_t>(o.suppression);
        config.noise_estimation = o.averaging;
        config.output_gain = static_cast<float>(o.gain);
        config.vad_enable = o.vad_gated ? 1u : 0u;
        if (OvuBf_Config(handle_, &config) != BF_OK) fail("the beamformer refused its configuration");
        if (OvuBf_Setloading(handle_, static_cast<float>(o.loading)) != BF_OK) {
            fail("the beamformer refused the loading");
        }
        if (o.has_mics) set_positions(o.mics);
        if (OvuBf_Setlook(handle_, static_cast<float>(o.look)) != BF_OK) fail("the beamformer refused the look");
        if (o.follow && OvuBf_Setfollow(handle_, 1) != BF_OK) fail("the beamformer refused follow mode");
        // This is called with gain control off as well, since the target then holds OVU_LEVEL_OFF.
        if (OvuBf_Setlevel(handle_, static_cast<float>(o.agc), static_cast<float>(o.agc_max_gain)) != BF_OK) {
            fail("the beamformer refused gain control");
        }
        if (!o.playback.empty() || o.playback_channel >= 0) {
            // The canceller's memory, beside the working buffer.
            const uint32_t bytes = OvuBf_GetEchoBufferSize(static_cast<uint32_t>(rate));
            // The library receives the address of this storage, so the vector must not be resized
            // or released while the handle is in use. The added double also means the vector is
            // never empty; a size of 0 is refused by its own test on the next line.
            echo_memory_.resize(bytes / sizeof(double) + 1);
            if (bytes == 0 || OvuBf_SetEchoBuffer(handle_, echo_memory_.data(), bytes) != BF_OK) {
                fail("the beamformer refused the echo canceller's memory");
            }
        }
    }
    // The destructor's body runs before the members are destroyed, so memory_ and echo_memory_
    // still exist while the library lets go of the handle.
    ~Enhancer() { OvuBf_Free(handle_); }
    // A copy would hold the same handle_, and both destructors would pass it to OvuBf_Free.
    Enhancer(const Enhancer&) = delete;
    Enhancer& operator=(const Enhancer&) = delete;

    // On a silent frame the library leaves `out` as it was: such a frame
    // comes out as zeros.
    void run(const int16_t* in, int16_t* out, const int16_t* playback = nullptr) {
        static const int32_t values[3] = {-32768, -32768, -32768};
        std::memset(out, 0, sizeof(int16_t) * kFrame);
        // The choice is made anew on each call from the pointer alone. A caller with a playback
        // has to keep passing a buffer after the playback ends, filled with silence, as enhance
        // does.
        const uint32_t status =
            playback != nullptr ? OvuBf_Run_Playback(handle_, in, playback, out, values) : OvuBf_Run(handle_, in, out, values);
        if (status != BF_OK) fail("the beamformer failed on a frame");
    }

    // The latest direction estimate; false while there is none.
    bool direction(float& azimuth, float& confidence) {
        // Any status other than BF_OK counts as "no estimate", and the caller then ignores both
        // values.
        return OvuBf_Get_Direction(handle_, &azimuth, &confidence) == BF_OK;
    }

private:
    // The library takes one flat array of x and y in turn, in metres, so microphone 2 lies at
    // xy[4] and xy[5]. Its refusals about distances are turned into messages that name the option
    // the user typed.
    void set_positions(const MicLayout& mics) {
        float xy[2 * kMics];
        for (int m = 0; m < kMics; ++m) {
            xy[2 * m] = static_cast<float>(mics.x[m]);
            xy[2 * m + 1] = static_cast<float>(mics.y[m]);
        }
        switch (OvuBf_Setgeometry(handle_, xy)) {
            case BF_OK: return;
            case BF_ERR_COINCIDENT_MICS: fail("--mics: two microphones are closer than 5 mm");
            case BF_ERR_APERTURE: fail("--mics: two microphones are more than 0.5 m apart");
            default: fail("the beamformer refused the microphone positions");
        }
    }

    // OvuBf_Free leaves the memory to its owner; a vector of doubles keeps
    // it aligned for floats.
    std::vector<double> memory_;
    std::vector<double> echo_memory_;  // the echo canceller's, with --playback
    void* handle_ = nullptr;
};

// The --directions file: a row per frame that carries input. The estimate
// of a frame is made from the microphones' input up to that frame's end
// (the analysis does not wait for the output's latency), so a row's time is
// the frame's end in the input's timeline, whatever --keep-latency says.
class DirectionLog {
public:
    // Opened as the audio output is: atomically replaced, a read-only file
    // refused, "-" for standard output.
    DirectionLog(const std::string& path, long rate) : rate_(static_cast<double>(rate)) {
        // With no path the log stays closed, and frame and commit return at once, so enhance can
        // call them without a test of its own. With a path, the heading waits in text_ and reaches
        // the file with the first flush.
        if (path.empty()) return;
        out_ = open_output(path);
        open_ = true;
        text_ = "time_s,azimuth_deg,confidence\n";
    }
    ~DirectionLog() {
        // An output still open here was not committed, so it is dropped; commit clears open_ to
        // keep a finished file from this.
        if (open_) drop_output(out_);
    }
    DirectionLog(const DirectionLog&) = delete;
    DirectionLog& operator=(const DirectionLog&) = delete;

    // To be called once per input frame, after Enhancer::run has taken that frame, since the row's
    // time comes from counting the calls.
    void frame(Enhancer& bf) {
        if (!open_) return;
        ++frames_;
        // The count is raised first, so the time is the frame's end: with frames of 128 samples at
        // 16000 Hz the third row reads 384 / 16000 = 0.024000. Multiplying whole numbers before
        // the one division keeps rounding errors from adding up over a long recording.
        const double end = static_cast<double>(frames_ * kFrame) / rate_;
        float azimuth = 0.0f, confidence = 0.0f;
        char row[64];
        if (bf.direction(azimuth, confidence)) {
            std::snprintf(row, sizeof row, "%.6f,%.2f,%.3f\n", end, static_cast<double>(azimuth),
                          static_cast<double>(confidence));
        } else {
            // The two commas keep three columns in a row without an estimate.
            std::snprintf(row, sizeof row, "%.6f,,\n", end);
        }
        text_ += row;
        if (text_.size() >= kFlushBytes) flush();
    }
    void commit() {
        if (!open_) return;
        // The rows still waiting in text_ have to be written before the output is committed, or
        // the end of the table would be missing.
        flush();
        commit_output(out_);
        open_ = false;
    }

private:
    // Rows are gathered to 64 KiB per write. A row such as "12.345000,45.00,0.950" takes 22 bytes
    // with its newline, so close to 3000 rows are held back before the file grows.
    static constexpr size_t kFlushBytes = 1 << 16;
    void flush() {
        if (!write_all(out_.fd, text_.data(), text_.size())) fail("cannot write " + out_.name + ": " + std::strerror(errno));
        text_.clear();
    }

    double rate_;
    Output out_;
    bool open_ = false;
    std::string text_;
    long long frames_ = 0;
};

// Where the enhanced samples go: a WAV file (or stream), or raw S16_LE.
class MonoOutput {
public:
    // Just one of the two sinks is opened, and a null wav_ is how the other methods know that the
    // output is raw. A frame count of -1 passes on to OutputFile for a stream of unknown length.
    MonoOutput(const Options& o, long rate, sf_count_t frames) {
        if (o.raw) {
            raw_ = open_output(o.out);
        } else {
            wav_ = std::make_unique<OutputFile>(o.out, 1, rate, frames);
        }
    }
    ~MonoOutput() {
        if (!wav_) drop_output(raw_);
    }
    MonoOutput(const MonoOutput&) = delete;
    MonoOutput& operator=(const MonoOutput&) = delete;

    // For raw output n must be at most kFrame, because the byte buffer below holds a single frame.
    void write(const int16_t* samples, long n) {
        if (wav_) {
            wav_->write(samples, n);
            return;
        }
        // Little-endian bytes, independent of the host.
        unsigned char bytes[2 * kFrame];
        for (long i = 0; i < n; ++i) {
            // Going through uint16_t makes the shift act on the plain bit pattern: -2 is 0xFFFE
            // and is written as FE, then FF.
            const auto v = static_cast<uint16_t>(samples[i]);
            bytes[2 * i] = static_cast<unsigned char>(v & 0xff);
            bytes[2 * i + 1] = static_cast<unsigned char>(v >> 8);
        }
        if (!write_all(raw_.fd, bytes, static_cast<size_t>(2 * n))) {
            fail("cannot write " + raw_.name + ": " + std::strerror(errno));
        }
    }
    void commit() {
        if (wav_) {
            wav_->commit();
        } else {
            commit_output(raw_);
        }
    }

private:
    std::unique_ptr<OutputFile> wav_;
    Output raw_;
};

// The microphones' and the playback's channels against the input's width.
void check_channel_map(const Options& o, const Capture& in) {
    if (!o.channels_given && in.channels() != kMics) {
        fail(in.name() + " has " + std::to_string(in.channels()) + " channel" + (in.channels() == 1 ? "" : "s") +
             "; ovu-enhance needs four, one per microphone (--channels picks four of a wider capture)");
    }
    for (const int c : o.channels) check_channel_exists("--channels", c, in.channels(), in.name());
    if (o.playback_channel >= 0) check_channel_exists("--playback-channel", o.playback_channel, in.channels(), in.name());
}

// Returns null when no playback file was named. The playback is neither mixed down nor resampled,
// so it must be mono and at the input's rate to be fed frame for frame beside the microphones.
std::unique_ptr<InputFile> open_playback(const Options& o, long rate) {
    if (o.playback.empty()) return nullptr;
    auto playback = std::make_unique<InputFile>(o.playback);
    if (playback->channels() != 1) {
        fail(playback->name() + " has " + std::to_string(playback->channels()) + " channels; the playback is mono");
    }
    if (playback->rate() != rate) {
        fail(playback->name() + " is at " + std::to_string(playback->rate()) + " Hz; the input is at " +
             std::to_string(rate) + " Hz");
    }
    return playback;
}

// Frame by frame, each frame's output written as it comes (live use hands
// every frame on at once). Aligned, the first 768 output samples are
// dropped and frames of silence flush the last ones: the output has as
// many samples as the input.
int enhance(const Options& o) {
    const std::unique_ptr<Capture> in =
        o.raw ? std::make_unique<Capture>(o.in, o.format, static_cast<int>(o.channels_in), o.rate)
              : std::make_unique<Capture>(o.in);
    // Width and rate are checked before the output is opened, so an input refused here leaves an
    // existing output as it was.
    check_channel_map(o, *in);
    if (!rate_supported(in->rate())) {
        fail(in->name() + " is at " + std::to_string(in->rate()) + " Hz; supported: " + supported_rates_text());
    }
    // The output has as many samples as the input (-1: a stream of
    // unknown length).
    MonoOutput out(o, in->rate(), in->frames());
    const std::unique_ptr<InputFile> playback = open_playback(o, in->rate());
    const bool with_playback = playback || o.playback_channel >= 0;
    Enhancer bf(o, in->rate());
    DirectionLog directions(o.directions, in->rate());
    Progress progress(!o.quiet, in->frames());

    std::vector<int16_t> capture(static_cast<size_t>(kFrame) * static_cast<size_t>(in->channels()));
    int16_t frame_in[kMics * kFrame], frame_out[kFrame], frame_playback[kFrame];
    bool playback_done = false;
    // A frame's samples are first taken off to_skip and then off to_write. With a latency of 768,
    // frames of 128 and 300 input samples, three frames are read and three of silence follow;
    // these six are dropped whole. Three more frames then give 128, 128 and 44 samples, 300 in
    // all.
    long long to_skip = o.keep_latency ? 0 : kLatency;  // output samples still to drop
    long long to_write = 0;                              // output samples owed for the input read
    long long read_total = 0;
    bool input_done = false;
    for (;;) {
        sf_count_t got = 0;
        if (!input_done) {
            got = in->read(capture.data(), kFrame);
            // A short read counts as the end of the input, and the input is not read again. When
            // the length is a multiple of kFrame, the end shows as a read of 0 samples.
            if (got < kFrame) input_done = true;
            read_total += got;
            to_write += got;
        }
        // Before the end a full frame has just been added, so the debt cannot be zero. An empty
        // input leaves at once, and an output without samples is committed.
        if (to_write == 0) break;  // only when the input has ended
        // The buffer still holds the previous frame, so whatever the read did not fill must be
        // cleared. After 44 of 128 samples in four channels, entries 176 to 511 become zero; once
        // the input has ended, the whole frame does, which gives the silence that flushes the
        // delay.
        std::fill(capture.begin() + static_cast<long>(got) * in->channels(), capture.end(), int16_t{0});
        pick_channels(capture.data(), in->channels(), o.channels, frame_in, kFrame);
        if (playback) {
            // After its end the playback is silence.
            const sf_count_t played = playback_done ? 0 : playback->read(frame_playback, kFrame);
            if (played < kFrame) playback_done = true;
            std::memset(frame_playback + played, 0, sizeof(int16_t) * static_cast<size_t>(kFrame - played));
        } else if (o.playback_channel >= 0) {
            // This is taken from the same buffer as the microphones, so the two stay in step, and
            // it too turns to silence past the input's end.
            pick_channels(capture.data(), in->channels(), {o.playback_channel}, frame_playback, kFrame);
        }
        bf.run(frame_in, frame_out, with_playback ? frame_playback : nullptr);
        // The flushing frames carry no input and get no row. A last partial frame does get one,
        // timed at the full frame's end: 300 samples at 16000 Hz in frames of 128 give a last row
        // of 0.024, although the input stops at 0.01875.
        if (got > 0) directions.frame(bf);
        int start = 0;
        if (to_skip > 0) {
            // The remainder is capped at one frame, so a latency that is not a multiple of kFrame
            // would drop just the front part of its last frame.
            start = static_cast<int>(to_skip < kFrame ? to_skip : kFrame);
            to_skip -= start;
        }
        long long n = kFrame - start;
        // The cap keeps the padding of the last frame out of the output, so its length matches the
        // input's with --keep-latency as well.
        if (n > to_write) n = to_write;
        if (n > 0) out.write(frame_out + start, static_cast<long>(n));
        to_write -= n;
        progress.update(read_total);
    }
    // Reached when the last owed sample has been written, so a run that fails earlier commits
    // neither output.
    out.commit();
    directions.commit();
    return 0;
}

// --check-array: the report on standard output.
int check(const Options& o) {
    const std::unique_ptr<Capture> in =
        o.raw ? std::make_unique<Capture>(o.in, o.format, static_cast<int>(o.channels_in), o.rate)
              : std::make_unique<Capture>(o.in);
    check_channel_map(o, *in);
    ArrayCheck c;
    // The spacing option is in centimetres and the layout in metres, so 5 becomes 0.05.
    c.layout = o.has_mics ? o.mics : builtin_layout(o.geometry, static_cast<double>(o.spacing_cm) / 100.0);
    c.channels = o.channels;
    // Metres per second: 20 degrees give 331 + 12 = 343.
    c.sound_speed = 331.0 + 0.6 * static_cast<double>(o.temperature);  // as the library's
    c.seconds = kCheckSeconds;
    std::string text;
    char* buffer = nullptr;
    size_t size = 0;
    // check_array prints to a FILE, while the report leaves through a descriptor, so it is
    // collected in memory and written in one go.
    FILE* report = open_memstream(&buffer, &size);
    if (report == nullptr) fail("cannot write the report: " + std::string(std::strerror(errno)));
    const int status = check_array(*in, c, report);
    // The stream must be closed before the buffer is read: buffer and size are brought up to date
    // by a flush or close. The memory then belongs to the caller, so it is copied into text and
    // freed.
    std::fclose(report);
    text.assign(buffer, size);
    std::free(buffer);
    if (!write_all(data_fd(), text.data(), text.size())) fail("cannot write the report");
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    start(argv[0]);
    const Options o = parse(argc, argv);
    // Set before the library is first used, so that the lines it prints while starting up are
    // covered too. With both options given, --quiet wins.
    show_library_lines(o.verbose && !o.quiet);
    return o.check_array ? check(o) : enhance(o);
}
