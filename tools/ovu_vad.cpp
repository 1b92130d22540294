// ovu-vad: runs the standalone voice activity detector over a mono or
// two-channel file and prints the speech segments, or one decision per
// frame.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <ovu.h>

#include "tool_common.h"

using namespace ovu_tools;

namespace {

constexpr int kFrame = OVU_FRAME_SAMPLES;

constexpr long kWindowDefault = OVU_VAD_WINDOW_MAX;

// A printf format: the window's range and default come from print_usage().
const char kUsage[] =
    "usage: ovu-vad [options] IN.wav\n"
    "\n"
    "Prints speech segments as 'start end' in seconds, one a line. IN may be - for\n"
    "standard input; a WAV stream whose header has a placeholder length is read to its end.\n"
    "  --frames                    one line per frame instead: 'time decision' (1 speech, 0 not)\n"
    "  --sensitivity low|middle|high  how many voiced frames in the window make speech (middle)\n"
    "  --window N                  decision window in frames, 1..%u (%ld)\n";

void print_usage() { std::fprintf(stderr, kUsage, OVU_VAD_WINDOW_MAX, kWindowDefault); }

}  // namespace

// Parses the options, checks the input, then reads the file frame by frame through one detector
// and gathers the output as text. Wrong arguments, channels or rates end in fail() before the
// detector is set up.
int main(int argc, char** argv) {
    // Must come before the input is opened: start() fills closed descriptors 0 to 2, which the
    // file could otherwise take.
    start(argv[0]);
    bool frames = false;
    uint32_t sensitivity = VAD_SENSITIVITY_MIDDLE;
    long window = kWindowDefault;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Holds i by reference, so taking a value also moves the loop past it.
        auto value = [&] { return option_value(argc, argv, i, a); };
        if (a == "-h" || a == "--help") {
            print_usage();
            return 0;
        } else if (a == "--frames") {
            frames = true;
        } else if (a == "--sensitivity") {
            const std::string v = value();
            if (v == "low") sensitivity = VAD_SENSITIVITY_LOW;
            else if (v == "middle") sensitivity = VAD_SENSITIVITY_MIDDLE;
            else if (v == "high") sensitivity = VAD_SENSITIVITY_HIGH;
            else fail("--sensitivity is low, middle or high, not '" + v + "'");
        } else if (a == "--window") {
            // The range check here makes the later cast to uint32_t lossless.
            window = parse_integer(a, value(), 1, OVU_VAD_WINDOW_MAX);
        } else if (a.size() > 1 && a[0] == '-') {
            // A lone "-" is one character long, so it misses this branch and is kept as the name
            // of standard input.
            fail("unknown option " + a + " (see --help)");
        } else {
            positional.push_back(a);
        }
    }
    if (positional.size() != 1) {
        print_usage();
        fail("wants one input file");
    }
    InputFile in(positional[0]);
    if (in.channels() != 1 && in.channels() != 2) {
        fail(in.name() + " has " + std::to_string(in.channels()) + " channels; the detector takes one or two");
    }
    if (!rate_supported(in.rate())) {
        fail(in.name() + " is at " + std::to_string(in.rate()) + " Hz; supported: " + supported_rates_text());
    }
    // From here descriptor 1 leads to standard error; results must go through data_fd().
    split_stdout(false);

    // Doubles give the memory their alignment, and the extra element rounds up: with 8-byte
    // doubles, 100 bytes become 12 + 1 = 13 elements, or 104 bytes.
    std::vector<double> memory(OvuVad_GetBufferSize() / sizeof(double) + 1);
    const VadInitParam init{kFrame, static_cast<uint32_t>(in.channels()), static_cast<uint32_t>(in.rate())};
    const VadConfigParam config{static_cast<uint32_t>(window), sensitivity};
    void* vad = OvuVad_Init(memory.data(), &init);
    if (vad == nullptr || OvuVad_Config(vad, &config) != 0) fail("the detector refused its configuration");
    std::fflush(stdout);

    // Results are collected first and printed at the end, so that an
    // unreadable file prints nothing on the data stream.
    std::string text;
    const double frame_s = static_cast<double>(kFrame) / in.rate();
    std::vector<int16_t> block(static_cast<size_t>(kFrame) * static_cast<size_t>(in.channels()));
    long frame = 0;
    long long samples = 0;
    // Frame number where the open segment began; -1 while none is open.
    long segment_start = -1;
    char line[64];
    for (;;) {
        const sf_count_t got = in.read(block.data(), kFrame);
        if (got == 0) break;
        samples += got;
        // Silences the tail of a short last block, which would still hold samples of the block
        // before. With two channels and 100 frames read, clearing starts at index 200.
        for (size_t i = static_cast<size_t>(got) * static_cast<size_t>(in.channels()); i < block.size(); ++i) block[i] = 0;
        // Any return value other than 1 counts as no speech.
        const int speech = OvuVad_Run(vad, block.data()) == 1;
        if (frames) {
            std::snprintf(line, sizeof line, "%.3f %d\n", frame * frame_s, speech);
            text += line;
        } else if (speech && segment_start < 0) {
            segment_start = frame;
        } else if (!speech && segment_start >= 0) {
            // The end is the start of the first frame without speech: speech in frames 3 to 6
            // prints 3 and 7 times frame_s.
            std::snprintf(line, sizeof line, "%.3f %.3f\n", segment_start * frame_s, frame * frame_s);
            text += line;
            segment_start = -1;
        }
        ++frame;
        if (got < kFrame) break;
    }
    if (!frames && segment_start >= 0) {
        // Speech that lasts to the end of the file stops at the real sample count, so the zeros
        // that filled the last frame add no time.
        std::snprintf(line, sizeof line, "%.3f %.3f\n", segment_start * frame_s,
                      static_cast<double>(samples) / in.rate());
        text += line;
    }
    if (!write_all(data_fd(), text.data(), text.size())) fail("cannot write the results");
    return 0;
}
