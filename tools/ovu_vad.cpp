// ovu-vad: runs the standalone voice activity detector over a mono or
// two-channel file and prints the speech segments, or one decision per
// frame.
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <ovu.h>
#include <ovu_front_ends.h>

#include "tool_common.h"

using namespace ovu_tools;

namespace {

namespace defaults = ovu_front_ends;

// Samples per channel in one detector call. It sizes both sample buffers, and a read that returns
// fewer marks the end of the input.
constexpr int kFrame = OVU_FRAME_SAMPLES;

// The sensitivities by name, in the order of VAD_SENSITIVITY_*.
constexpr const char* kSensitivities[] = {"low", "middle", "high"};
// The array index serves as the code passed to the detector, so renumbered constants would
// silently give a name the wrong setting; this stops the build instead.
static_assert(VAD_SENSITIVITY_LOW == 0 && VAD_SENSITIVITY_MIDDLE == 1 && VAD_SENSITIVITY_HIGH == 2);

// Looks the name up by exact match and returns its index, so "high" gives 2. An empty or
// differently cased name reaches fail(), which ends the program.
uint32_t sensitivity_code(const std::string& name) {
    for (uint32_t code = 0; code < std::size(kSensitivities); ++code) {
        if (name == kSensitivities[code]) return code;
    }
    fail("--sensitivity is low, middle or high, not '" + name + "'");
}

// Written to standard error so that standard output carries results only. The defaults and ranges
// come from the shared constants; the arguments must stay in the order of the placeholders.
void print_usage() {
    std::fprintf(stderr,
                 "usage: ovu-vad [options] IN.wav\n"
                 "       ovu-vad --raw --rate R [options] IN     (IN: raw samples)\n"
                 "       ovu-vad --version\n"
                 "\n"
                 "Prints speech segments as 'start end' in seconds, one a line. IN may be - for\n"
                 "standard input; a WAV stream whose header has a placeholder length is read to its end.\n"
                 "An option's value may follow it as --window=50; after -- every argument is a file name.\n"
                 "  --frames                    one line per frame instead: 'time decision' (1 speech, 0 not)\n"
                 "  --sensitivity low|middle|high  how many voiced frames in the window make speech (%s)\n"
                 "  --window N                  decision window in frames, %ld..%ld (%ld)\n"
                 "  --floor DB                  a floor relative to the input's level: speech DB (%ld..%ld) or more\n"
                 "                              over the background counts at any level (off: the detector\n"
                 "                              hears only loud speech, peaks near -12 dBFS)\n"
                 "  --channels A[,B]            the input's channel, or two averaged, out of a capture of\n"
                 "                              any width (numbered from 0)\n"
                 "  --raw --rate R              interleaved raw samples at R Hz (%s)\n"
                 "  --format F                  with --raw, the samples: %s (S16_LE)\n"
                 "  --channels-in N             with --raw, the input's channel count, 1..255 (1)\n"
                 "  --verbose                   the library's own log lines on standard error\n",
                 std::string(defaults::kVadSensitivityName).c_str(), defaults::kVadWindowRange.lo,
                 defaults::kVadWindowRange.hi, defaults::kVadWindow, defaults::kVadFloorRange.lo,
                 defaults::kVadFloorRange.hi, supported_rates_text(), raw_formats_text());
}

}  // namespace

// Settles the options first, then opens the input, configures the detector and feeds it frame by
// frame. Errors leave through fail().
int main(int argc, char** argv) {
    start(argv[0]);
    bool frames = false, verbose = false;
    // The default goes through the same lookup as the option, so a default name that is not in the
    // table ends the program before any argument is read.
    uint32_t sensitivity = sensitivity_code(std::string(defaults::kVadSensitivityName));
    long window = defaults::kVadWindow;
    std::vector<int> channels;  // empty: the input's one or two
    bool raw = false, format_given = false;
    RawFormat format = RawFormat::kS16;
    // Zero in rate and channels_in means the option was not given; their parsers accept nothing
    // below 1, so a user cannot enter it.
    long rate = 0, channels_in = 0, floor_db = 0;
    std::vector<std::string> positional;
    for (Arguments args(argc, argv); args.next();) {
        const std::string& a = args.name();
        // File names are only collected here, so that options may follow them and the count can be
        // checked once at the end.
        if (!args.is_option()) {
            positional.push_back(a);
        } else if (a == "-h" || a == "--help") {
            print_usage();
            return 0;
        } else if (a == "--version") {
            std::puts("ovu-vad " OVU_VERSION);
            return 0;
        } else if (a == "--frames") {
            args.flag();
            frames = true;
        } else if (a == "--sensitivity") {
            sensitivity = sensitivity_code(args.value());
        } else if (a == "--window") {
            window = parse_integer(a, args.value(), defaults::kVadWindowRange.lo, defaults::kVadWindowRange.hi);
        } else if (a == "--floor") {
            floor_db = parse_integer(a, args.value(), defaults::kVadFloorRange.lo, defaults::kVadFloorRange.hi);
        } else if (a == "--channels") {
            channels = parse_channel_list(a, args.value(), 1, 2);
        } else if (a == "--raw") {
            args.flag();
            raw = true;
        } else if (a == "--rate") {
            rate = parse_integer(a, args.value(), 1, 1000000);
        } else if (a == "--format") {
            format = parse_raw_format(a, args.value());
            format_given = true;
        } else if (a == "--channels-in") {
            channels_in = parse_integer(a, args.value(), 1, 255);
        } else if (a == "--verbose") {
            args.flag();
            verbose = true;
        } else {
            fail("unknown option " + a + " (see --help)");
        }
    }
    if (positional.size() != 1) {
        print_usage();
        fail("wants one input file");
    }
    if (raw) {
        if (rate == 0) fail("--raw needs --rate");
        if (!rate_supported(rate)) {
            fail("unsupported rate " + std::to_string(rate) + " Hz; supported: " + supported_rates_text());
        }
    } else if (rate != 0 || format_given || channels_in != 0) {
        // Without --raw these options would have no effect, so they are refused. Only the first
        // one found is named, in the order rate, format, channel count.
        fail(std::string(rate != 0 ? "--rate" : format_given ? "--format" : "--channels-in") +
             " goes with --raw; a file carries its own");
    }
    show_library_lines(verbose);
    // Both constructors end the program if the input cannot be opened, so the pointer is usable
    // from here on. A raw channel count of 0, not given, becomes 1.
    const std::unique_ptr<Capture> in =
        raw ? std::make_unique<Capture>(positional[0], format, channels_in == 0 ? 1 : static_cast<int>(channels_in), rate)
            : std::make_unique<Capture>(positional[0]);
    if (channels.empty()) {
        if (in->channels() != 1 && in->channels() != 2) {
            fail(in->name() + " has " + std::to_string(in->channels()) +
                 " channels; the detector takes one or two (--channels picks them out of a wider capture)");
        }
        // With no list the map is the identity, {0} or {0, 1}, and the code below needs no
        // separate case.
        for (int c = 0; c < in->channels(); ++c) channels.push_back(c);
    }
    // pick_channels indexes the samples without a check of its own, so each number must be proved
    // to lie within the input's width first.
    for (const int c : channels) check_channel_exists("--channels", c, in->channels(), in->name());
    // A raw rate has passed this test already; here it also covers the rate read from a file's
    // header.
    if (!rate_supported(in->rate())) {
        fail(in->name() + " is at " + std::to_string(in->rate()) + " Hz; supported: " + supported_rates_text());
    }
    const int width = static_cast<int>(channels.size());
    // Doubles give the detector's memory suitable alignment. The division rounds down and the
    // extra element covers the remainder: 100 bytes give 12 + 1 doubles, 104 bytes. The vector
    // must not be resized while the detector is in use.
    std::vector<double> memory(OvuVad_GetBufferSize() / sizeof(double) + 1);
    const VadInitParam init{kFrame, static_cast<uint32_t>(width), static_cast<uint32_t>(in->rate())};
    const VadConfigParam config{static_cast<uint32_t>(window), sensitivity};
    void* vad = OvuVad_Init(memory.data(), &init);
    // The order matters: a null handle stops the chain before it is passed on to the two setters,
    // which report success as 0.
    if (vad == nullptr || OvuVad_Config(vad, &config) != 0 || OvuVad_Setfloor(vad, static_cast<int32_t>(floor_db)) != 0) {
        fail("the detector refused its configuration");
    }

    // Results are collected first and printed at the end, so that an
    // unreadable file prints nothing on the data stream.
    std::string text;
    // Frame numbers times this give the printed times; a frame of 160 samples at 16000 Hz would
    // last 0.010 s.
    const double frame_s = static_cast<double>(kFrame) / static_cast<double>(in->rate());
    // Holds a frame of all the input's channels, while block holds only the chosen ones.
    std::vector<int16_t> capture(static_cast<size_t>(kFrame) * static_cast<size_t>(in->channels()));
    std::vector<int16_t> block(static_cast<size_t>(kFrame) * static_cast<size_t>(width));
    long frame = 0;
    long long samples = 0;
    // Frame number at which the open segment began, or -1 when none is open; 0 is a valid start.
    long segment_start = -1;
    char line[64];
    for (;;) {
        const sf_count_t got = in->read(capture.data(), kFrame);
        // Reached when the input is empty or its length is an exact multiple of the frame.
        if (got == 0) break;
        samples += got;
        // The last frame may be short. Its tail is silenced, since it would otherwise still hold
        // samples of the frame before.
        std::fill(capture.begin() + static_cast<long>(got) * in->channels(), capture.end(), int16_t{0});
        pick_channels(capture.data(), in->channels(), channels, block.data(), kFrame);
        // Only a return of exactly 1 counts as speech.
        const int speech = OvuVad_Run(vad, block.data()) == 1;
        if (frames) {
            std::snprintf(line, sizeof line, "%.3f %d\n", frame * frame_s, speech);
            text += line;
        } else if (speech && segment_start < 0) {
            segment_start = frame;
        } else if (!speech && segment_start >= 0) {
            // The end is the start of the first frame without speech. With 0.010 s frames, speech
            // in frames 3 to 7 prints "0.030 0.080".
            std::snprintf(line, sizeof line, "%.3f %.3f\n", segment_start * frame_s, frame * frame_s);
            text += line;
            segment_start = -1;
        }
        ++frame;
        // A short read is already the end; reading again could make a terminal wait for more
        // input.
        if (got < kFrame) break;
    }
    // Speech that lasts to the end has no closing frame. Its end comes from the samples read, not
    // the padded frames: 1200 samples at 16000 Hz end at 0.075, where 160-sample frames would give
    // 0.080.
    if (!frames && segment_start >= 0) {
        std::snprintf(line, sizeof line, "%.3f %.3f\n", segment_start * frame_s,
                      static_cast<double>(samples) / static_cast<double>(in->rate()));
        text += line;
    }
    // An input without speech leaves the text empty; write_all then succeeds without writing.
    if (!write_all(data_fd(), text.data(), text.size())) fail("cannot write the results");
    return 0;
}
