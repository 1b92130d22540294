// The plugin driven through its descriptor, as a host would: rates,
// blocks of any size, controls and their ranges, activation, silent frames,
// shared buffers, sample conversion, the log lines, and what the audio path
// writes and allocates.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "ladspa_support.h"
#include "support/plane_wave.h"
#ifdef OVU_COUNT_ALLOCATIONS
#include "support/alloc_counter.h"
#endif

namespace {

using namespace ovu_ladspa_test;

// What a descriptor call writes on standard output and standard error.
struct Written {
    std::string out, err;
};
std::string slurp(int fd) {
    std::string s;
    char buf[4096];
    lseek(fd, 0, SEEK_SET);
    for (ssize_t k; (k = read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<size_t>(k));
    return s;
}
template <class F>
Written capture(F f) {
    std::fflush(stdout);
    std::fflush(stderr);
    char out_name[] = "/tmp/ovu-ladspa-outXXXXXX", err_name[] = "/tmp/ovu-ladspa-errXXXXXX";
    const int out = mkstemp(out_name), err = mkstemp(err_name);
    const int saved_out = dup(1), saved_err = dup(2);
    dup2(out, 1);
    dup2(err, 2);
    f();
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    close(saved_out);
    close(saved_err);
    Written w{slurp(out), slurp(err)};
    close(out);
    close(err);
    unlink(out_name);
    unlink(err_name);
    return w;
}

// A refused rate is said on standard error, with the rates that work, so
// that a host's "could not instantiate" has its reason beside it.
TEST(LadspaDescriptor, OnlyTheLibrarysRatesAreInstantiated) {
    Plugin p;
    ASSERT_NE(p.d, nullptr);
    EXPECT_STREQ(p.d->Label, "ovu_beamformer");
    const struct {
        unsigned long rate;
        bool accepted;
    } cases[] = {{8000, true}, {16000, true}, {32000, true}, {48000, true},
                 {44100, false}, {22050, false}, {96000, false}, {0, false}};
    for (const auto& c : cases) {
        LADSPA_Handle h = nullptr;
        const Written w = capture([&] { h = p.d->instantiate(p.d, c.rate); });
        EXPECT_EQ(h != nullptr, c.accepted) << c.rate;
        EXPECT_EQ(w.out, "") << c.rate;
        const std::string reason = "sample rate " + std::to_string(c.rate) + " Hz";
        if (c.accepted) {
            EXPECT_EQ(w.err.find("ovu_beamformer:"), std::string::npos) << w.err;
        } else {
            EXPECT_NE(w.err.find("ovu_beamformer: " + reason), std::string::npos) << w.err;
            EXPECT_NE(w.err.find("8000, 16000, 32000 or 48000 Hz"), std::string::npos) << w.err;
        }
        if (h != nullptr) p.d->cleanup(h);
    }
}

// Hosts and saved set-ups name ports by number: the first twelve keep
// theirs, later ports come after them.
TEST(LadspaDescriptor, PortNumbersStay) {
    Plugin p;
    const struct {
        const char* name;
        LADSPA_PortDescriptor kind;
    } first[] = {{"mic1", LADSPA_PORT_INPUT | LADSPA_PORT_AUDIO},     {"mic2", LADSPA_PORT_INPUT | LADSPA_PORT_AUDIO},
                 {"mic3", LADSPA_PORT_INPUT | LADSPA_PORT_AUDIO},     {"mic4", LADSPA_PORT_INPUT | LADSPA_PORT_AUDIO},
                 {"out", LADSPA_PORT_OUTPUT | LADSPA_PORT_AUDIO},     {"geometry", LADSPA_PORT_INPUT | LADSPA_PORT_CONTROL},
                 {"spacing", LADSPA_PORT_INPUT | LADSPA_PORT_CONTROL}, {"temperature", LADSPA_PORT_INPUT | LADSPA_PORT_CONTROL},
                 {"suppression", LADSPA_PORT_INPUT | LADSPA_PORT_CONTROL}, {"gain", LADSPA_PORT_INPUT | LADSPA_PORT_CONTROL},
                 {"vad_gate", LADSPA_PORT_INPUT | LADSPA_PORT_CONTROL}, {"latency", LADSPA_PORT_OUTPUT | LADSPA_PORT_CONTROL}};
    ASSERT_GE(p.d->PortCount, std::size(first));
    for (unsigned long port = 0; port < std::size(first); ++port) {
        EXPECT_STREQ(p.d->PortNames[port], first[port].name) << port;
        EXPECT_EQ(p.d->PortDescriptors[port], first[port].kind) << port;
    }
    EXPECT_EQ(port_index(p.d, "loading"), 12u);
    EXPECT_EQ(port_index(p.d, "look"), 13u);
    EXPECT_EQ(port_index(p.d, "follow"), 14u);
    EXPECT_EQ(port_index(p.d, "direction"), 15u);
    EXPECT_EQ(port_index(p.d, "dereverb"), 18u);
    EXPECT_EQ(port_index(p.d, "reverb"), 19u);
    EXPECT_EQ(p.d->PortDescriptors[14], LADSPA_PORT_INPUT | LADSPA_PORT_CONTROL);
    EXPECT_EQ(p.d->PortDescriptors[15], LADSPA_PORT_OUTPUT | LADSPA_PORT_CONTROL);
}

// What a host takes as a port's default (LADSPA 1.1's rules for the
// default hints), or NaN when the port names none.
float hinted_default(const LADSPA_PortRangeHint& h) {
    const LADSPA_PortRangeHintDescriptor d = h.HintDescriptor;
    const bool log = LADSPA_IS_HINT_LOGARITHMIC(d);
    const float lo = h.LowerBound, hi = h.UpperBound;
    const auto between = [&](float w) {
        return log ? std::exp(std::log(lo) * (1 - w) + std::log(hi) * w) : lo * (1 - w) + hi * w;
    };
    if (LADSPA_IS_HINT_DEFAULT_MINIMUM(d)) return lo;
    if (LADSPA_IS_HINT_DEFAULT_LOW(d)) return between(0.25f);
    if (LADSPA_IS_HINT_DEFAULT_MIDDLE(d)) return between(0.5f);
    if (LADSPA_IS_HINT_DEFAULT_HIGH(d)) return between(0.75f);
    if (LADSPA_IS_HINT_DEFAULT_MAXIMUM(d)) return hi;
    if (LADSPA_IS_HINT_DEFAULT_0(d)) return 0;
    if (LADSPA_IS_HINT_DEFAULT_1(d)) return 1;
    if (LADSPA_IS_HINT_DEFAULT_100(d)) return 100;
    if (LADSPA_IS_HINT_DEFAULT_440(d)) return 440;
    return std::nanf("");
}

// Every control input names a default by its hint, and it is the front
// ends' (the values an unconnected or NaN port takes, and those of the
// tools). An instance with every port left unconnected runs as one with
// them.
TEST(LadspaDescriptor, DefaultHintsAreTheFrontEndsDefaults) {
    Plugin p;
    Controls expected;
    for (unsigned long port = 0; port < p.d->PortCount; ++port) {
        const LADSPA_PortDescriptor kind = p.d->PortDescriptors[port];
        if (!LADSPA_IS_PORT_CONTROL(kind) || !LADSPA_IS_PORT_INPUT(kind)) continue;
        const float* value = expected.find(p.d->PortNames[port]);
        ASSERT_NE(value, nullptr) << p.d->PortNames[port];
        EXPECT_NEAR(hinted_default(p.d->PortRangeHints[port]), *value, 1e-5f * std::fabs(*value))
            << p.d->PortNames[port];
    }
    const uint32_t rate = 16000;
    const Interleaved x = test_signal(12000, rate);
    LADSPA_Handle h = p.d->instantiate(p.d, rate);
    ASSERT_NE(h, nullptr);
    std::vector<float> in[kMics], out(12000);
    for (int m = 0; m < kMics; ++m) {
        in[m].resize(12000);
        for (size_t t = 0; t < 12000; ++t) in[m][t] = static_cast<float>(x[t * kMics + m]) / 32768.0f;
        p.d->connect_port(h, port_index(p.d, "mic" + std::to_string(m + 1)), in[m].data());
    }
    p.d->connect_port(h, port_index(p.d, "out"), out.data());
    p.d->activate(h);
    p.d->run(h, 12000);
    p.d->cleanup(h);
    std::vector<int16_t> out16(out.size());
    for (size_t i = 0; i < out.size(); ++i) out16[i] = static_cast<int16_t>(std::lround(out[i] * 32768.0f));
    EXPECT_EQ(compare_shifted(out16, reference(x, rate, expected), kFifoDelay).max_diff, 0);
}

// Every rate and block size gives the library's frames, 127 samples later,
// bit for bit; the latency port and the measured delay agree.
TEST(LadspaDescriptor, AnyBlockSizeMatchesTheLibraryInFrames) {
    Plugin p;
    for (uint32_t rate : {8000u, 16000u, 32000u, 48000u}) {
        const size_t n = rate * 3 / 4 + 77;
        const Interleaved x = test_signal(n, rate);
        const std::vector<int16_t> ref = reference(x, rate);
        for (size_t block : {1, 127, 128, 129, 1000, 4096}) {
            Instance inst(p, rate);
            inst.d->activate(inst.h);
            const std::vector<int16_t> out = inst.process(x, block);
            ASSERT_EQ(out.size(), n);
            EXPECT_EQ(inst.latency, static_cast<float>(kLatency));
            const Match m = compare_shifted(out, ref, kFifoDelay);
            EXPECT_EQ(m.max_diff, 0) << rate << " Hz, blocks of " << block;
            EXPECT_TRUE(m.lead_silent) << rate << " Hz, blocks of " << block;
            if (block == 1000) {
                const Lag lag = find_lag(out, mic0(x), 2000);
                EXPECT_EQ(lag.lag, kLatency) << rate << " Hz, correlation " << lag.corr;
                EXPECT_GT(lag.corr, 0.5) << rate;
            }
        }
    }
}

// Controls reach the library: each set differs from the defaults. Set
// after activate, temperature, suppression, gain, vad_gate, loading and
// look apply from the next block; geometry and spacing wait for the next
// activate. The square and the circle are the library given their
// positions.
TEST(LadspaDescriptor, ControlsReachTheLibrary) {
    Plugin p;
    const uint32_t rate = 16000;
    const Interleaved x = test_signal(12000, rate);
    const std::vector<int16_t> defaults = reference(x, rate);
    Controls a;
    a.geometry = 1, a.spacing = 8, a.temperature = -5, a.suppression = 3, a.gain = 0.5f, a.vad_gate = 1;
    Controls b;
    b.suppression = 20, b.gain = 2;
    Controls loading;
    loading.loading = 0.5f;
    Controls look;
    look.look = 40;
    Controls square;
    square.geometry = 2, square.spacing = 6, square.look = 45;
    Controls circle;
    circle.geometry = 3, circle.spacing = 13, circle.look = 200;
    Controls rooms;  // the tap count waits for activate, the late reverberation does not
    rooms.dereverb = 3, rooms.reverb = 1;
    for (const Controls& c : {a, b, loading, look, square, circle, rooms}) {
        for (bool after_activate : {false, true}) {
            Controls applied = c;
            if (after_activate) {
                applied.geometry = Controls{}.geometry, applied.spacing = Controls{}.spacing;
                applied.dereverb = Controls{}.dereverb;
            }
            const std::vector<int16_t> ref = reference(x, rate, applied);
            // (The late reverberation alone adds nothing before seconds of a room.)
            if (applied.dereverb == c.dereverb) {
                ASSERT_GT(compare_shifted(ref, defaults, 0).max_diff, 0);
            }
            Instance inst(p, rate, after_activate ? Controls{} : c);
            inst.d->activate(inst.h);
            inst.c = c;  // the ports point at inst.c
            EXPECT_EQ(compare_shifted(inst.process(x, 640), ref, kFifoDelay).max_diff, 0)
                << "set " << (after_activate ? "after" : "before") << " activate, suppression " << c.suppression
                << ", geometry " << c.geometry << ", look " << c.look;
        }
    }
}

// A new geometry or spacing needs a new handle, which the library announces
// on standard output. While running, the change waits for the next
// activate: run() writes nothing and the beam goes on as it was.
TEST(LadspaDescriptor, GeometryAndSpacingChangesWaitForActivate) {
    Plugin p;
    const uint32_t rate = 16000;
    const Interleaved x = test_signal(6000, rate);
    Instance unchanged(p, rate);
    unchanged.d->activate(unchanged.h);
    unchanged.process(x, 500);
    const std::vector<int16_t> continued = unchanged.process(x, 500);
    Controls geometry, spacing, square;
    geometry.geometry = 1;
    spacing.spacing = 9;
    square.geometry = 2;
    for (const Controls& c : {geometry, spacing, square}) {
        Instance inst(p, rate);
        inst.d->activate(inst.h);
        inst.process(x, 500);
        inst.c = c;
        std::vector<int16_t> out;
        const Written w = capture([&] { out = inst.process(x, 500); });
        EXPECT_EQ(w.out, "") << "geometry " << c.geometry << ", spacing " << c.spacing;
        EXPECT_EQ(w.err, "") << "geometry " << c.geometry << ", spacing " << c.spacing;
        EXPECT_EQ(out, continued) << "geometry " << c.geometry << ", spacing " << c.spacing;
        inst.d->activate(inst.h);
        EXPECT_EQ(compare_shifted(inst.process(x, 500), reference(x, rate, c), kFifoDelay).max_diff, 0)
            << "geometry " << c.geometry << ", spacing " << c.spacing;
    }
}

// The lines the plugin itself writes on standard error (the library's own
// are left out: the first instance in the process shows them).
std::vector<std::string> plugin_lines(const std::string& err) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < err.size();) {
        size_t end = err.find('\n', at);
        if (end == std::string::npos) end = err.size();
        const std::string line = err.substr(at, end - at);
        if (line.rfind("ovu_beamformer: ", 0) == 0) lines.push_back(line);
        at = end + 1;
    }
    return lines;
}

// Each control takes the values the front ends' table accepts (the tools'
// and the Python package's), also beyond the range its port declares for a
// host's sliders; a value outside them is limited to them and a NaN taken
// as the port's default, and the plugin says so in the tools' words, once,
// at activate. The toggles are on above 0. The rows start from the half
// circle, where spacing and temperature change the beam; a second of signal
// lets the detector find speech, which vad_gate needs.
TEST(LadspaDescriptor, ControlsTakeTheTablesValuesAndSayWhenLimited) {
    Plugin p;
    const uint32_t rate = 16000;
    const Interleaved x = test_signal(rate, rate);
    const float nan = std::nanf(""), inf = std::numeric_limits<float>::infinity();
    const Controls d;
    const struct {
        float Controls::*field;
        float set, applied;
        const char* said;  // after "ovu_beamformer: "; nullptr: nothing
    } rows[] = {
        {&Controls::geometry, -1, 0, "geometry must lie between 0 and 3, not -1; 0 is used"},
        {&Controls::geometry, 2.4f, 2, nullptr},
        {&Controls::geometry, 7, 3, "geometry must lie between 0 and 3, not 7; 3 is used"},
        {&Controls::geometry, nan, 0, "geometry wants a number, not nan; the default 0 is used"},
        {&Controls::spacing, 0, 1, "spacing must lie between 1 and 100, not 0; 1 is used"},
        {&Controls::spacing, 40, 40, nullptr},  // beyond the declared 17
        {&Controls::spacing, 150, 100, "spacing must lie between 1 and 100, not 150; 100 is used"},
        {&Controls::spacing, nan, d.spacing, "spacing wants a number, not nan; the default 5 is used"},
        {&Controls::temperature, -30, -30, nullptr},
        {&Controls::temperature, 75, 60, "temperature must lie between -40 and 60, not 75; 60 is used"},
        {&Controls::temperature, nan, d.temperature, "temperature wants a number, not nan; the default 20 is used"},
        {&Controls::suppression, -3, 0, "suppression must lie between 0 and 30, not -3; 0 is used"},
        {&Controls::suppression, 25, 25, nullptr},
        {&Controls::suppression, 45, 30, "suppression must lie between 0 and 30, not 45; 30 is used"},
        {&Controls::gain, -1, 0, "gain must lie between 0 and 16, not -1; 0 is used"},
        {&Controls::gain, 10, 10, nullptr},
        {&Controls::gain, inf, 16, "gain must lie between 0 and 16, not inf; 16 is used"},
        {&Controls::gain, nan, d.gain, "gain wants a number, not nan; the default 0.7 is used"},
        {&Controls::vad_gate, 0.25f, 1, nullptr},
        {&Controls::vad_gate, -1, 0, nullptr},
        {&Controls::vad_gate, nan, d.vad_gate, nullptr},
        {&Controls::loading, 0, 0.0001f, "loading must lie between 0.0001 and 1, not 0; 0.0001 is used"},
        {&Controls::loading, 0.001f, 0.001f, nullptr},
        {&Controls::loading, -inf, 0.0001f, "loading must lie between 0.0001 and 1, not -inf; 0.0001 is used"},
        {&Controls::loading, 3, 1, "loading must lie between 0.0001 and 1, not 3; 1 is used"},
        {&Controls::loading, nan, d.loading, "loading wants a number, not nan; the default 0.3 is used"},
        // Limited, not wrapped; within the table the library takes it
        // modulo 360.
        {&Controls::look, -10, -10, nullptr},
        {&Controls::look, 400, 360, "look must lie between -360 and 360, not 400; 360 is used"},
        {&Controls::look, -inf, -360, "look must lie between -360 and 360, not -inf; -360 is used"},
        {&Controls::look, nan, 90, "look wants a number, not nan; the default 90 is used"},
        // Gain control: the table's targets, 0 and above (and NaN) off.
        {&Controls::agc, -26, -26, nullptr},
        {&Controls::agc, -5, -10, "agc must lie between -40 and -10, not -5; -10 is used"},
        {&Controls::agc, -60, -40, "agc must lie between -40 and -10, not -60; -40 is used"},
        {&Controls::agc, 3, OVU_LEVEL_OFF, nullptr},
        {&Controls::agc, nan, OVU_LEVEL_OFF, nullptr},
        {&Controls::agc_max_gain, 50, 40, "agc_max_gain must lie between 0 and 40, not 50; 40 is used"},
        {&Controls::agc_max_gain, nan, 30, "agc_max_gain wants a number, not nan; the default 30 is used"},
    };
    const char* const names[] = {"geometry", "spacing",  "temperature", "suppression", "gain",
                                 "vad_gate", "loading",  "look",        "agc",         "agc_max_gain"};
    for (const auto& row : rows) {
        Controls set;
        set.geometry = 1;
        Controls applied = set;
        set.*row.field = row.set;
        applied.*row.field = row.applied;
        const char* name = *std::find_if(std::begin(names), std::end(names),
                                         [&](const char* n) { return set.find(n) == &(set.*row.field); });
        const std::string what = std::string(name) + " = " + std::to_string(row.set);
        std::vector<int16_t> out;
        const Written w = capture([&] {
            Instance inst(p, rate, set);
            inst.d->activate(inst.h);
            out = inst.process(x, 640);
        });
        EXPECT_EQ(compare_shifted(out, reference(x, rate, applied), kFifoDelay).max_diff, 0) << what;
        EXPECT_EQ(w.out, "") << what;
        const std::vector<std::string> said = plugin_lines(w.err);
        if (row.said == nullptr) {
            EXPECT_TRUE(said.empty()) << what << ": " << w.err;
        } else {
            EXPECT_EQ(said, std::vector<std::string>{std::string("ovu_beamformer: ") + row.said}) << what;
        }
    }
}

// A control limited while running: run() writes nothing, and the plugin
// says so once, at the next activate (or at cleanup), however often the
// value comes back.
TEST(LadspaDescriptor, LimitsMetWhileRunningAreSaidOnceOutsideRun) {
    Plugin p;
    const Interleaved x = test_signal(4000, 16000);
    Written during, later;
    const Written whole = capture([&] {
        Instance inst(p, 16000);
        inst.d->activate(inst.h);
        inst.c.gain = 99;
        during = capture([&] {
            inst.process(x, 500);
            inst.c.gain = 50;
            inst.process(x, 500);
        });
        later = capture([&] {
            inst.d->activate(inst.h);
            inst.process(x, 500);
            inst.d->activate(inst.h);
        });
        inst.c.suppression = -1;
        inst.process(x, 500);
    });
    EXPECT_EQ(during.out + during.err, "");
    EXPECT_EQ(plugin_lines(later.err),
              std::vector<std::string>{"ovu_beamformer: gain must lie between 0 and 16, not 99; 16 is used"});
    // The suppression met by the last run() is said by cleanup().
    EXPECT_EQ(plugin_lines(whole.err),
              std::vector<std::string>{"ovu_beamformer: suppression must lie between 0 and 30, not -1; 0 is used"});
}

// A look set while running reaches the library before the first frame
// that completes after it (blocks of 500 samples end inside frames), and
// the beam goes on from the statistics it has: the output is the library's
// with OvuBf_Setlook between those frames, and run() writes nothing. The
// last change is a NaN, which counts as the default.
TEST(LadspaDescriptor, LookChangesTakeEffectAtTheNextFrame) {
    Plugin p;
    const uint32_t rate = 16000;
    const size_t block = 500;
    const Interleaved x = test_signal(rate * 3 / 2, rate);
    const struct {
        size_t before_block;
        float look;
    } changes[] = {{5, 30}, {14, 150}, {30, std::nanf("")}};
    std::vector<LookChange> expected;
    for (const auto& c : changes)
        expected.push_back({c.before_block * block / 128, std::isnan(c.look) ? OVU_LOOK_DEFAULT : c.look});
    const std::vector<int16_t> ref = reference(x, rate, {}, expected);
    // One frame later gives another output: the check sees the frame.
    std::vector<LookChange> late = expected;
    for (LookChange& c : late) ++c.frame;
    ASSERT_GT(compare_shifted(reference(x, rate, {}, late), ref, 0).max_diff, 0);

    Instance inst(p, rate);
    inst.d->activate(inst.h);
    std::vector<int16_t> out;
    const std::vector<float> xf = to_float(x);
    const Written w = capture([&] {
        const size_t n = x.size() / kMics;
        for (size_t b = 0; b * block < n; ++b) {
            for (const auto& c : changes)
                if (c.before_block == b) inst.c.look = c.look;
            const size_t len = std::min(block, n - b * block);
            const std::vector<float> part(xf.begin() + static_cast<long>(b * block * kMics),
                                          xf.begin() + static_cast<long>((b * block + len) * kMics));
            const std::vector<int16_t> o = inst.process(part, len);
            out.insert(out.end(), o.begin(), o.end());
        }
    });
    EXPECT_EQ(w.out, "");
    EXPECT_EQ(w.err, "");
    EXPECT_EQ(compare_shifted(out, ref, kFifoDelay).max_diff, 0);
}

// A talker at `azimuth` on the square of 5 cm sides (geometry 2): 0.8 s of
// sensor noise, so that the detector learns it, then syllables (0.18 s in
// every 0.25 s) of broadband noise arriving as a plane wave.
constexpr uint32_t kTalkerRate = 16000;
constexpr size_t kTalkerSamples = size_t{1} << 16;  // 4.1 s
constexpr size_t kQuietSamples = 12800;              // 0.8 s, 100 frames
Controls on_the_square() {
    Controls c;
    c.geometry = 2, c.spacing = 5;
    return c;
}
Interleaved plane_wave_talker(double azimuth) {
    const double fs = kTalkerRate;
    const std::vector<double> noise = ovu_test::white_noise(kTalkerSamples, 4000.0, 7);
    std::vector<double> source(kTalkerSamples, 0.0);
    for (size_t t = kQuietSamples; t < kTalkerSamples; ++t) {
        const double in_syllable = std::fmod(static_cast<double>(t) / fs, 0.25);
        if (in_syllable < 0.18) source[t] = noise[t] * std::pow(std::sin(M_PI * in_syllable / 0.18), 2);
    }
    const std::vector<float> xy = preset_positions(2, 5);
    Interleaved x(kTalkerSamples * kMics);
    for (int m = 0; m < kMics; ++m) {
        const std::vector<double> at = ovu_test::at_microphone(source, fs, xy[2 * m], xy[2 * m + 1], azimuth, 343.4);
        const std::vector<double> sensor = ovu_test::white_noise(kTalkerSamples, 20.0, 11u + static_cast<uint32_t>(m));
        for (size_t t = 0; t < kTalkerSamples; ++t)
            x[t * kMics + m] = static_cast<int16_t>(std::lround(std::clamp(at[t] + sensor[t], -32768.0, 32767.0)));
    }
    return x;
}

// The follow toggle reaches the library, set before activate, after it and
// while running, for a talker 60 degrees off the look, where following
// changes the output: the plugin's output is the library's with
// OvuBf_Setfollow. On above 0, off at 0, below and for NaN, like vad_gate.
// activate() gives the fresh handle the port's setting again.
TEST(LadspaDescriptor, FollowReachesTheLibrary) {
    Plugin p;
    const Interleaved x = plane_wave_talker(30.0);
    Controls off = on_the_square(), on = off;
    on.follow = 1;
    const std::vector<int16_t> ref_off = reference(x, kTalkerRate, off), ref_on = reference(x, kTalkerRate, on);
    ASSERT_GT(compare_shifted(ref_on, ref_off, 0).max_diff, 0);
    const float nan = std::nanf(""), inf = std::numeric_limits<float>::infinity();
    const struct {
        float set;
        bool on;
    } rows[] = {{1, true}, {0.25f, true}, {7, true}, {inf, true}, {0, false}, {-1, false}, {nan, false}, {-inf, false}};
    for (const auto& row : rows) {
        for (bool after_activate : {false, true}) {
            Controls set = off;
            set.follow = row.set;
            Instance inst(p, kTalkerRate, after_activate ? off : set);
            inst.d->activate(inst.h);
            inst.c = set;
            EXPECT_EQ(compare_shifted(inst.process(x, 640), row.on ? ref_on : ref_off, kFifoDelay).max_diff, 0)
                << "follow = " << row.set << (after_activate ? " after" : " before") << " activate";
        }
    }

    // On from block 60 of 500 samples (which completes frame 234, 1.1 s
    // into the talk), off again from block 110: the library's frames with
    // Setfollow before frames 234 and 429. On later, the look moves later.
    const size_t block = 500;
    const std::vector<int16_t> ref_switched =
        reference(x, kTalkerRate, off, {}, {{60 * block / 128, 1}, {110 * block / 128, 0}});
    ASSERT_GT(compare_shifted(ref_switched, ref_off, 0).max_diff, 0);
    ASSERT_GT(compare_shifted(ref_switched, ref_on, 0).max_diff, 0);
    Instance inst(p, kTalkerRate, off);
    inst.d->activate(inst.h);
    const std::vector<float> xf = to_float(x);
    std::vector<int16_t> out;
    const Written w = capture([&] {
        for (size_t b = 0; b * block < kTalkerSamples; ++b) {
            if (b == 60) inst.c.follow = 1;
            if (b == 110) inst.c.follow = 0;
            const size_t len = std::min(block, kTalkerSamples - b * block);
            const std::vector<float> part(xf.begin() + static_cast<long>(b * block * kMics),
                                          xf.begin() + static_cast<long>((b * block + len) * kMics));
            const std::vector<int16_t> o = inst.process(part, len);
            out.insert(out.end(), o.begin(), o.end());
        }
    });
    EXPECT_EQ(w.out, "");
    EXPECT_EQ(w.err, "");
    EXPECT_EQ(compare_shifted(out, ref_switched, kFifoDelay).max_diff, 0);

    // A second activate with follow on: the fresh handle follows again.
    Instance again(p, kTalkerRate, on);
    again.d->activate(again.h);
    again.process(x, 4096);
    again.d->activate(again.h);
    EXPECT_EQ(compare_shifted(again.process(x, 4096), ref_on, kFifoDelay).max_diff, 0);
}

// The direction port: -1 until the library has an estimate (through the
// talker's silent lead), then after every run() the library's estimate
// after the same frames, for talkers around the square, with and without
// follow; an activate starts it from -1 again.
TEST(LadspaDescriptor, DirectionPortReportsTheLibrarysEstimate) {
    Plugin p;
    for (const double azimuth : {30.0, 135.0, 250.0}) {
        const Interleaved x = plane_wave_talker(azimuth);
        for (const float follow : {0.0f, 1.0f}) {
            Controls c = on_the_square();
            c.follow = follow;
            const std::string what = std::to_string(azimuth) + " degrees, follow " + std::to_string(follow);
            Instance inst(p, kTalkerRate, c);
            inst.d->activate(inst.h);
            const std::vector<float> xf = to_float(x);
            const std::vector<float> quiet(xf.begin(), xf.begin() + static_cast<long>(kQuietSamples * kMics));
            inst.process(quiet, 1000);
            EXPECT_EQ(inst.direction, -1.0f) << what;
            // Runs ending inside frames: the port shows the frames completed.
            const size_t end = kTalkerSamples - 77;
            const std::vector<float> rest(xf.begin() + static_cast<long>(kQuietSamples * kMics),
                                          xf.begin() + static_cast<long>(end * kMics));
            inst.process(rest, 999);
            Direction d;
            reference(Interleaved(x.begin(), x.begin() + static_cast<long>(end * kMics)), kTalkerRate, c, {}, {}, &d);
            ASSERT_TRUE(d.known) << what;
            EXPECT_EQ(inst.direction, d.azimuth) << what;
            const double error = std::fabs(std::remainder(inst.direction - azimuth, 360.0));
            EXPECT_LT(error, 5.0) << what << ": " << inst.direction;
            inst.d->activate(inst.h);
            inst.process(quiet, 1000);
            EXPECT_EQ(inst.direction, -1.0f) << what << ", after a new activate";
        }
    }
}

TEST(LadspaDescriptor, ActivateStartsAFreshHandle) {
    Plugin p;
    const Interleaved x = test_signal(10000, 16000);
    Instance inst(p, 16000);
    inst.d->activate(inst.h);
    const auto first = inst.process(x, 1000);
    const auto continued = inst.process(x, 1000);  // the beam has adapted and the FIFO is part full
    inst.d->activate(inst.h);
    const auto second = inst.process(x, 1000);
    EXPECT_NE(first, continued);
    EXPECT_EQ(first, second);
}

TEST(LadspaDescriptor, OutputMayShareTheInputBuffer) {
    Plugin p;
    const Interleaved x = test_signal(9000, 32000);
    for (size_t block : {1, 129, 4096}) {
        Instance separate(p, 32000), shared(p, 32000);
        separate.d->activate(separate.h);
        shared.d->activate(shared.h);
        EXPECT_EQ(separate.process(x, block), shared.process(x, block, true)) << block;
    }
}

// x * 32768 rounded half away from zero and clipped; NaN is silence.
TEST(LadspaDescriptor, FloatSamplesAreRoundedAndClipped) {
    Plugin p;
    const uint32_t rate = 8000;
    const Interleaved base = test_signal(6000, rate);
    std::vector<float> in(base.size());
    Interleaved expected(base.size());
    for (size_t i = 0; i < base.size(); ++i) {
        // Half a step up or down, alternating; every 50th sample far out of
        // range, every 97th not a number.
        const float half = (i / 4) % 2 ? 0.5f : -0.5f;
        const float v = static_cast<float>(base[i]) + half;
        in[i] = v / 32768.0f;
        expected[i] = static_cast<int16_t>(std::lround(v));
        if (i % 50 == 0) in[i] = (i / 50) % 2 ? 1.7f : -3.0f, expected[i] = (i / 50) % 2 ? 32767 : -32768;
        if (i % 97 == 0) in[i] = std::nanf(""), expected[i] = 0;
    }
    Instance inst(p, rate);
    inst.d->activate(inst.h);
    const Match m = compare_shifted(inst.process(in, 300), reference(expected, rate), kFifoDelay);
    EXPECT_EQ(m.max_diff, 0);
}

// The library writes nothing for a frame of digital silence (microphone 1
// silent over the frame and the three before it): such frames come out as
// zeros whatever the output buffer held, at the start (also after a second
// activate, with sound left in the FIFO) and in a gap after sound.
TEST(LadspaDescriptor, SilentFramesComeOutAsZeros) {
    Plugin p;
    const uint32_t rate = 16000;
    const Interleaved sound = test_signal(20 * 128, rate);
    // Frames 0-9 silent, 10-29 sound, 30-37 silent (33-37 skipped), 38-57 sound.
    Interleaved x(10 * 128 * kMics, 0);
    x.insert(x.end(), sound.begin(), sound.end());
    x.insert(x.end(), 8 * 128 * kMics, 0);
    x.insert(x.end(), sound.begin(), sound.end());
    const std::vector<int16_t> ref = reference(x, rate);
    Instance inst(p, rate);
    for (int pass = 0; pass < 2; ++pass) {
        inst.d->activate(inst.h);
        const std::vector<float> out = inst.process_raw(to_float(x), 300, false, 0.5f);
        ASSERT_EQ(out.size(), x.size() / kMics);
        // The FIFO's lead, then frame f at samples kFifoDelay + 128 f onwards.
        const std::pair<long, long> silent[] = {{0, kFifoDelay + 128 * 10},
                                                {kFifoDelay + 128 * 33, kFifoDelay + 128 * 38}};
        for (const auto& [from, to] : silent) {
            for (long n = from; n < to; ++n) {
                ASSERT_TRUE(out[n] == 0.0f && !std::signbit(out[n]))
                    << "pass " << pass << ", sample " << n << ": " << out[n];
            }
        }
        std::vector<int16_t> out16(out.size());
        for (size_t i = 0; i < out.size(); ++i) out16[i] = static_cast<int16_t>(std::lround(out[i] * 32768.0f));
        EXPECT_EQ(compare_shifted(out16, ref, kFifoDelay).max_diff, 0) << "pass " << pass;
    }
}

// The first instance shows the library's lines, on standard error; later
// ones show nothing. A copy of the plugin file is loaded so that no earlier
// test in this process has used it.
TEST(LadspaDescriptor, LibraryLinesGoToStandardErrorOnce) {
    char copy[] = "/tmp/ovu-ladspa-copyXXXXXX";
    const int fd = mkstemp(copy);
    ASSERT_GE(fd, 0);
    {
        std::ifstream from(OVU_LADSPA_PLUGIN, std::ios::binary);
        std::ofstream to(copy, std::ios::binary);
        to << from.rdbuf();
    }
    close(fd);
    Plugin p(copy);
    unlink(copy);
    const Interleaved x = test_signal(3000, 16000);
    const Written first = capture([&] {
        Instance inst(p, 16000);
        inst.d->activate(inst.h);
        inst.process(x, 256);
    });
    const Written later = capture([&] {
        Instance inst(p, 48000);
        inst.d->activate(inst.h);
        inst.d->activate(inst.h);
        inst.process(x, 256);
    });
    EXPECT_EQ(first.out, "");
    EXPECT_NE(first.err.find("[ALGO_MSG_MSG] [BF] ver."), std::string::npos) << first.err;
    EXPECT_NE(first.err.find("Working buffer size = 962304 bytes"), std::string::npos) << first.err;
    EXPECT_EQ(later.out, "");
    EXPECT_EQ(later.err, "");
    // Standard output works as before.
    const Written after = capture([] { std::printf("host data\n"); });
    EXPECT_EQ(after.out, "host data\n");
}

// The playback plugin: the four-input plugin's ports, numbers, kinds and
// hints, then the playback input; no third plugin.
TEST(LadspaPlayback, HasTheFourInputPluginsPortsThenThePlayback) {
    Plugin four, five(OVU_LADSPA_PLUGIN, 1);
    EXPECT_STREQ(five.d->Label, "ovu_beamformer_playback");
    EXPECT_NE(five.d->UniqueID, four.d->UniqueID);
    ASSERT_EQ(five.d->PortCount, four.d->PortCount + 1);
    for (unsigned long port = 0; port < four.d->PortCount; ++port) {
        EXPECT_STREQ(five.d->PortNames[port], four.d->PortNames[port]) << port;
        EXPECT_EQ(five.d->PortDescriptors[port], four.d->PortDescriptors[port]) << port;
        EXPECT_EQ(five.d->PortRangeHints[port].HintDescriptor, four.d->PortRangeHints[port].HintDescriptor) << port;
    }
    EXPECT_STREQ(five.d->PortNames[four.d->PortCount], "playback");
    EXPECT_EQ(five.d->PortDescriptors[four.d->PortCount], LADSPA_PORT_INPUT | LADSPA_PORT_AUDIO);
    EXPECT_THROW(port_index(four.d, "playback"), std::runtime_error) << "the four-input plugin has no playback input";
    EXPECT_THROW(Plugin(OVU_LADSPA_PLUGIN, 2), std::runtime_error);
}

// A played sound and its echo 20 ms later on every microphone: any block
// size gives the library's frames with that playback (OvuBf_Run_Playback on
// a handle with an echo buffer), 127 samples later, bit for bit, and far
// less echo than the four-input plugin lets through; with the playback
// port unconnected, the four-input plugin's output.
TEST(LadspaPlayback, AnyBlockSizeMatchesTheLibraryWithThePlayback) {
    Plugin four, five(OVU_LADSPA_PLUGIN, 1);
    const uint32_t rate = 16000;
    const size_t n = rate * 3 / 2 + 77;
    const Interleaved sound = test_signal(n, rate, 21);
    Interleaved played(n), x(n * kMics);
    const size_t delay = rate / 50;
    for (size_t t = 0; t < n; ++t) {
        played[t] = sound[t * kMics];
        for (int m = 0; m < kMics; ++m) x[t * kMics + m] = t >= delay ? static_cast<int16_t>(played[t - delay] / 2) : 0;
    }
    const std::vector<float> played_f = to_float(played);
    const std::vector<int16_t> ref = reference(x, rate, {}, {}, {}, nullptr, &played);
    for (size_t block : {1, 128, 1000}) {
        Instance inst(five, rate);
        inst.d->activate(inst.h);
        const std::vector<int16_t> out = inst.process(to_float(x), block, false, &played_f);
        const Match m = compare_shifted(out, ref, kFifoDelay);
        EXPECT_EQ(m.max_diff, 0) << "blocks of " << block;
        EXPECT_TRUE(m.lead_silent) << "blocks of " << block;
    }
    Instance with(five, rate), without(four, rate), unconnected(five, rate);
    for (Instance* i : {&with, &without, &unconnected}) i->d->activate(i->h);
    const std::vector<int16_t> cancelled = with.process(to_float(x), 1000, false, &played_f);
    const std::vector<int16_t> passed = without.process(x, 1000);
    EXPECT_EQ(unconnected.process(x, 1000), passed);
    double e_cancelled = 0, e_passed = 0;
    for (size_t t = n / 2; t < n; ++t) {
        e_cancelled += static_cast<double>(cancelled[t]) * cancelled[t];
        e_passed += static_cast<double>(passed[t]) * passed[t];
    }
    EXPECT_LT(e_cancelled, 0.01 * e_passed) << "less than 20 dB of echo taken out";
}

#ifdef OVU_COUNT_ALLOCATIONS
TEST(LadspaDescriptor, RunAllocatesNothing) {
    Plugin p;
    const Interleaved x = test_signal(8000, 48000);
    std::vector<float> in[kMics], out(8000);
    for (int m = 0; m < kMics; ++m) {
        in[m].resize(8000);
        for (size_t t = 0; t < 8000; ++t) in[m][t] = static_cast<float>(x[t * kMics + m]) / 32768.0f;
    }
    Instance inst(p, 48000);
    inst.d->activate(inst.h);
    for (int m = 0; m < kMics; ++m) inst.d->connect_port(inst.h, port_index(p.d, "mic" + std::to_string(m + 1)), in[m].data());
    inst.d->connect_port(inst.h, port_index(p.d, "out"), out.data());
    inst.c.spacing = 7, inst.c.geometry = 1;  // held for the next activate
    ovu_test::reset_allocation_count();
    for (unsigned long len : {1ul, 127ul, 2048ul, 5000ul}) {
        inst.d->run(inst.h, len);
        inst.c.gain = 0.5f;  // a new configuration inside run
        inst.c.loading = 0.01f;
        inst.c.look += 35;  // a new look direction inside run
        inst.c.follow = 1 - inst.c.follow;  // follow mode turned on and off inside run
    }
    EXPECT_EQ(ovu_test::allocation_count(), 0u);
}

// The playback plugin takes the canceller's memory at instantiate: run,
// with the playback connected, allocates nothing.
TEST(LadspaPlayback, RunAllocatesNothing) {
    Plugin p(OVU_LADSPA_PLUGIN, 1);
    const Interleaved x = test_signal(8000, 48000);
    std::vector<float> in[kMics], played(8000), out(8000);
    for (int m = 0; m < kMics; ++m) {
        in[m].resize(8000);
        for (size_t t = 0; t < 8000; ++t) in[m][t] = static_cast<float>(x[t * kMics + m]) / 32768.0f;
    }
    for (size_t t = 0; t < 8000; ++t) played[t] = in[0][(t + 100) % 8000];
    Instance inst(p, 48000);
    inst.d->activate(inst.h);
    for (int m = 0; m < kMics; ++m) inst.d->connect_port(inst.h, port_index(p.d, "mic" + std::to_string(m + 1)), in[m].data());
    inst.d->connect_port(inst.h, port_index(p.d, "playback"), played.data());
    inst.d->connect_port(inst.h, port_index(p.d, "out"), out.data());
    ovu_test::reset_allocation_count();
    for (unsigned long len : {1ul, 127ul, 2048ul, 5000ul}) inst.d->run(inst.h, len);
    EXPECT_EQ(ovu_test::allocation_count(), 0u);
}
#endif

}  // namespace
