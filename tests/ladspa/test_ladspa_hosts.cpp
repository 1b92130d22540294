// The plugin in real hosts, offline: applyplugin, sox and GStreamer on
// WAV files. Each output must be one channel of the input's length,
// delayed by the latency the plugin reports, and within 1 LSB of the
// library run directly in 128-sample frames.
#include <gtest/gtest.h>

#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "host_support.h"

namespace {

using namespace ovu_ladspa_test;

// The checks every host's output must pass. The delay is measured only on
// a beam toward the test signal's direction (check_delay).
void expect_matches_library(const Wav& out, const Interleaved& in, uint32_t rate, const Controls& c,
                            const std::string& what, bool check_delay = true) {
    const size_t n = in.size() / kMics;
    EXPECT_EQ(out.channels, 1) << what;
    EXPECT_EQ(out.rate, rate) << what;
    ASSERT_EQ(out.samples.size(), n) << what;
    const Match m = compare_shifted(out.samples, reference(in, rate, c), kFifoDelay);
    EXPECT_LE(m.max_diff, 1) << what;
    EXPECT_TRUE(m.lead_silent) << what;
    if (!check_delay) return;
    const Lag lag = find_lag(out.samples, mic0(in), 2000);
    EXPECT_EQ(static_cast<float>(lag.lag), reported_latency(rate)) << what << ", correlation " << lag.corr;
    std::printf("%s: delay %ld samples (reported %.0f), largest difference %d LSB\n", what.c_str(), lag.lag,
                static_cast<double>(reported_latency(rate)), m.max_diff);
}

// --- applyplugin, sox, GStreamer --------------------------------------------------

enum class Host { applyplugin, sox, gstreamer };

struct Case {
    Host host;
    uint32_t rate;
    size_t block;  // 0: the host's own (applyplugin: 2048, fixed)
};

std::string case_name(const testing::TestParamInfo<Case>& info) {
    const char* host[] = {"applyplugin", "sox", "gstreamer"};
    std::string s = std::string(host[static_cast<int>(info.param.host)]) + "_" + std::to_string(info.param.rate) + "Hz";
    return s + (info.param.block ? "_block" + std::to_string(info.param.block) : "_own_blocks");
}

void PrintTo(const Case& c, std::ostream* os) { *os << case_name({c, 0}); }

std::vector<Case> all_cases() {
    std::vector<Case> cases;
    for (uint32_t rate : {8000u, 16000u, 32000u, 48000u}) {
        cases.push_back({Host::applyplugin, rate, 0});
        for (Host host : {Host::sox, Host::gstreamer})
            for (size_t block : {1, 127, 128, 129, 1000, 4096}) {
                // sox's smallest buffer is 17 bytes, four samples of four
                // channels: it cannot pass one-sample blocks, so it has no
                // such case (GStreamer does pass them).
                if (host == Host::sox && block < 4) continue;
                cases.push_back({host, rate, block});
            }
    }
    return cases;
}

class HostCase : public testing::TestWithParam<Case> {};

TEST_P(HostCase, OutputIsTheLibrarysDelayedByTheReportedLatency) {
    const Case c = GetParam();
    const std::string dir = work_dir(case_name({c, 0}));
    const size_t n = c.rate * 3 / 4 + 77;
    const Interleaved in = test_signal(n, c.rate);
    write_wav(dir + "/in.wav", in, kMics, c.rate);
    const std::string out = dir + "/out.wav";
    // Not the defaults, so that a host handing values to the wrong ports
    // shows (the look direction stays broadside, where the test signal
    // comes from, so that the measured delay is the beam's: linear
    // geometry, look 90).
    Controls k;
    k.spacing = 6, k.temperature = 25, k.suppression = 12, k.gain = 0.8f, k.loading = 0.1f;
    const Plugin plugin;

    std::vector<std::string> argv;
    switch (c.host) {
        case Host::applyplugin:
            argv = {"applyplugin", dir + "/in.wav", out, "ovu_ladspa", "ovu_beamformer"};
            for (const std::string& v : k.args(plugin.d)) argv.push_back(v);
            break;
        case Host::sox:
            // -D: no dither on the way back to 16 bits; -c 1 keeps sox
            // from copying the mono result back onto four channels.
            argv = {"sox", "-D", "--buffer", std::to_string(4 * c.block), dir + "/in.wav", "-c", "1", out,
                    "ladspa", "ovu_ladspa", "ovu_beamformer"};
            // sox wants a value for the latency output port too.
            for (const std::string& v : k.args(plugin.d, "0")) argv.push_back(v);
            break;
        case Host::gstreamer: {
            // audiobuffersplit cuts the stream into blocks of 16 bytes per
            // sample (four float channels); audioconvert does not dither.
            const std::string conv = "audioconvert dithering=none noise-shaping=none";
            std::ostringstream p;
            p << "filesrc location=" << dir << "/in.wav ! wavparse ! " << conv
              << " ! audio/x-raw,format=F32LE,channels=4 ! audiobuffersplit output-buffer-size=" << 16 * c.block
              << " ! " << kElement << " geometry=" << k.geometry << " spacing=" << k.spacing
              << " temperature=" << k.temperature << " suppression=" << k.suppression << " gain=" << k.gain
              << " vad-gate=false loading=" << k.loading << " look=" << k.look << " ! " << conv << " ! audio/x-raw,format=S16LE ! wavenc ! filesink location=" << out;
            argv = {"sh", "-c", "exec gst-launch-1.0 -q " + p.str()};
            break;
        }
    }
    const int status = run_host(argv, dir, dir + "/host.log");
    ASSERT_EQ(status, 0) << read_text(dir + "/host.log");
    expect_matches_library(read_wav(out), in, c.rate, k, case_name({c, 0}));
}

INSTANTIATE_TEST_SUITE_P(Hosts, HostCase, testing::ValuesIn(all_cases()), case_name);

// The shipped PipeWire and ALSA configurations set every control input,
// each to the front ends' default (a changed default that the files do
// not follow shows here).
TEST(ShippedConfigurations, SetEveryControlToTheFrontEndsDefault) {
    const Plugin plugin;
    for (const char* file : {"ovu-beamformer.conf", "ovu-beamformer-echo.conf", "asound-ovu.conf"}) {
        const std::string text = read_text(std::string(OVU_LADSPA_CONFIGS) + "/" + file);
        ASSERT_FALSE(text.empty()) << file;
        Controls expected;
        for (unsigned long port = 0; port < plugin.d->PortCount; ++port) {
            const LADSPA_PortDescriptor kind = plugin.d->PortDescriptors[port];
            if (!LADSPA_IS_PORT_CONTROL(kind) || !LADSPA_IS_PORT_INPUT(kind)) continue;
            const std::string name = plugin.d->PortNames[port];
            const std::string key = "\"" + name + "\"";
            size_t at = text.find(key);
            ASSERT_NE(at, std::string::npos) << file << " sets no " << name;
            at += key.size();
            while (at < text.size() && (text[at] == ' ' || text[at] == '=')) ++at;
            const float value = std::stof(text.substr(at));
            EXPECT_NEAR(value, *expected.find(name), 1e-6f) << file << ": " << name;
        }
    }
}

// A sox command line written for the first twelve ports (six controls and
// the latency placeholder) still runs: the ports added after them take
// their defaults.
TEST(HostArguments, SoxLinesForTheFirstPortsStillRun) {
    const uint32_t rate = 16000;
    const std::string dir = work_dir("sox_first_ports");
    const Interleaved in = test_signal(rate, rate);
    write_wav(dir + "/in.wav", in, kMics, rate);
    Controls k;
    k.spacing = 6, k.suppression = 12;
    const std::vector<std::string> argv = {"sox", "-D", dir + "/in.wav", "-c", "1", dir + "/out.wav",
                                           "ladspa", "ovu_ladspa", "ovu_beamformer", "0", "6", "20", "12",
                                           std::to_string(k.gain), std::to_string(k.vad_gate), "0"};
    ASSERT_EQ(run_host(argv, dir, dir + "/host.log"), 0) << read_text(dir + "/host.log");
    expect_matches_library(read_wav(dir + "/out.wav"), in, rate, k, "sox, twelve-port arguments");
}

// The ports added last, look and the square and circle geometries, reach
// the plugin from every host's arguments.
TEST(HostArguments, LookAndGeometryReachThePlugin) {
    const uint32_t rate = 16000;
    const Interleaved in = test_signal(rate, rate);
    const Plugin plugin;
    Controls square, circle;
    square.geometry = 2, square.spacing = 6, square.look = 40;
    circle.geometry = 3, circle.spacing = 12, circle.look = 250;
    for (const Controls& k : {square, circle}) {
        const std::string name = "look_" + std::to_string(static_cast<int>(k.look));
        const std::string dir = work_dir(name);
        write_wav(dir + "/in.wav", in, kMics, rate);
        std::vector<std::string> apply = {"applyplugin", dir + "/in.wav", dir + "/applyplugin.wav", "ovu_ladspa",
                                          "ovu_beamformer"};
        for (const std::string& v : k.args(plugin.d)) apply.push_back(v);
        std::vector<std::string> sox = {"sox", "-D", dir + "/in.wav", "-c", "1", dir + "/sox.wav", "ladspa",
                                        "ovu_ladspa", "ovu_beamformer"};
        for (const std::string& v : k.args(plugin.d, "0")) sox.push_back(v);
        std::ostringstream p;
        p << "exec gst-launch-1.0 -q filesrc location=" << dir << "/in.wav ! wavparse ! audioconvert"
          << " ! audio/x-raw,format=F32LE,channels=4 ! " << kElement << " geometry=" << k.geometry
          << " spacing=" << k.spacing << " look=" << k.look
          << " ! audioconvert dithering=none noise-shaping=none ! audio/x-raw,format=S16LE ! wavenc ! filesink location="
          << dir << "/gst.wav";
        const std::vector<std::string> gst = {"sh", "-c", p.str()};
        for (const auto& [argv, out] : {std::pair{apply, "applyplugin"}, std::pair{sox, "sox"}, std::pair{gst, "gst"}}) {
            const std::string log = dir + "/" + out + ".log";
            ASSERT_EQ(run_host(argv, dir, log), 0) << read_text(log);
            expect_matches_library(read_wav(dir + "/" + out + ".wav"), in, rate, k, name + ", " + out, false);
        }
    }
}

// At a rate the plugin refuses, the host fails and its log carries the
// plugin's reason beside its own "could not instantiate".
TEST(HostRefusal, RefusedRateIsExplained) {
    const std::string dir = work_dir("refused_rate");
    write_wav(dir + "/in.wav", Interleaved(4 * 4000, 0), kMics, 44100);
    const Plugin plugin;
    std::vector<std::string> apply = {"applyplugin", dir + "/in.wav", dir + "/out.wav", "ovu_ladspa", "ovu_beamformer"};
    for (const std::string& v : Controls{}.args(plugin.d)) apply.push_back(v);
    std::vector<std::string> sox = {"sox", "-D", dir + "/in.wav", "-c", "1", dir + "/out.wav", "ladspa", "ovu_ladspa",
                                    "ovu_beamformer"};
    for (const std::string& v : Controls{}.args(plugin.d, "0")) sox.push_back(v);
    for (const auto& argv : {apply, sox}) {
        const std::string log = dir + "/" + argv[0] + ".log";
        EXPECT_NE(run_host(argv, dir, log), 0) << argv[0];
        EXPECT_NE(read_text(log).find("ovu_beamformer: sample rate 44100 Hz refused"), std::string::npos)
            << argv[0] << ": " << read_text(log);
    }
}

}  // namespace
