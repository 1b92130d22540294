// The live routes with their shipped configurations, headless: PipeWire's
// filter-chain and ALSA's ladspa PCM. Each is skipped, with the reason,
// when its services or programs cannot start.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "host_support.h"

namespace {

using namespace ovu_ladspa_test;

constexpr int kSkipped = 77;

// Runs one of the route scripts with its arguments after the work folder,
// the plugin's and the configurations' folders; true when it produced
// out.wav.
bool run_route(const std::string& script, const std::string& dir, const std::vector<std::string>& args,
               std::string& log) {
    std::vector<std::string> argv = {"bash", std::string(OVU_LADSPA_SCRIPTS) + "/" + script, dir, kPluginDir,
                                     OVU_LADSPA_CONFIGS};
    argv.insert(argv.end(), args.begin(), args.end());
    const int status = run_host(argv, dir, dir + "/route.log");
    log = read_text(dir + "/route.log");
    if (status == kSkipped) return false;
    EXPECT_EQ(status, 0) << log;
    return status == 0;
}

// One of the shipped PipeWire drop-ins, live: a null sink of the board's
// channels stands in for it, pw-play plays into it, the drop-in turns its
// monitor into the "Beamformed microphone" source, pw-record records that
// at `rate`. The board's channels hold the four microphones where the
// drop-in picks them (`mics`: the board's channel of microphones 0 to 3)
// and other sound elsewhere.
struct PipeWireCase {
    const char* name;
    const char* config;
    uint32_t rate;        // the drop-in's and the recording's
    uint32_t graph_rate;  // the graph's clock
    std::vector<std::string> positions;  // the board's channels
    std::vector<int> mics;
    Controls controls;    // the drop-in's settings
    int playback = -1;    // the board's channel the drop-in takes as the playback (its loopback): silent,
                          // the board plays nothing
};

// The graph's start is not aligned with the file, so the lag is searched
// for; the beam heard a different history (silence before the file), so
// the match is by correlation.
void expect_pipewire_case(const PipeWireCase& c) {
    const std::string dir = work_dir(std::string("pipewire-") + c.name);
    const Interleaved in = test_signal(c.rate * 2, c.rate);
    const size_t width = c.positions.size(), samples = in.size() / kMics;
    Interleaved board(samples * width);
    uint32_t seed = 11;
    for (size_t t = 0; t < samples; ++t) {
        for (size_t k = 0; k < width; ++k) {
            seed = seed * 1664525u + 1013904223u;
            board[t * width + k] =
                static_cast<int>(k) == c.playback ? int16_t{0} : static_cast<int16_t>(static_cast<int32_t>(seed >> 20) - 2048);
        }
        for (int m = 0; m < kMics; ++m) board[t * width + static_cast<size_t>(c.mics[static_cast<size_t>(m)])] = in[t * kMics + m];
    }
    write_wav(dir + "/in.wav", board, static_cast<int>(width), c.rate);
    std::string positions;
    for (const std::string& p : c.positions) positions += (positions.empty() ? "" : ",") + p;
    std::string log;
    if (!run_route("pipewire_route.sh", dir,
                   {std::to_string(c.rate), c.config, std::to_string(c.graph_rate), positions}, log)) {
        if (!testing::Test::HasFailure()) GTEST_SKIP() << log;
        return;
    }
    const Wav out = read_wav(dir + "/out.wav");
    EXPECT_EQ(out.channels, 1);
    EXPECT_EQ(out.rate, c.rate);
    ASSERT_GT(out.samples.size(), samples) << log;
    const std::vector<int16_t> ref = reference(in, c.rate, c.controls);
    const size_t from = ref.size() / 2, len = 4096;
    const std::vector<double> stretch(ref.begin() + static_cast<long>(from), ref.begin() + static_cast<long>(from + len));
    const Lag found = find_lag(out.samples, stretch, static_cast<long>(out.samples.size() - len));
    const long start = found.lag - static_cast<long>(from);
    ASSERT_GE(start, 0) << "correlation " << found.corr;
    const std::vector<int16_t> aligned(out.samples.begin() + start, out.samples.end());
    const std::vector<double> ref_d(ref.begin(), ref.end());
    const Lag whole = find_lag(aligned, ref_d, 0);
    std::printf("PipeWire, %s: library output found %ld samples into the recording, correlation %.4f\n", c.name,
                start, whole.corr);
    // Resampled on the way (the array's signal into the graph's rate and
    // back into the filter's), the beam's input differs by a little, which
    // the adaptation and the suppressor carry on: the source still gives
    // the talker, against silence or noise if the filter did not run.
    EXPECT_GT(whole.corr, c.rate == c.graph_rate ? 0.9 : 0.6) << log;
}

const std::vector<std::string> kFourChannels = {"FL", "FR", "RL", "RR"};

// The 48 kHz drop-in with the graph at 48 kHz, and the graph moved to 44.1
// kHz for music, which the filter's pinned rate takes through PipeWire's
// resampling; the 16 kHz drop-in (gain control on) under a 48 kHz graph;
// boards of six and eight channels with the microphones where their
// drop-ins pick them (and their loopback, the playback, silent). An instrumented plugin runs slower than real time at
// 48 kHz: the sanitizer build runs the 16 kHz drop-in only.
TEST(LadspaRoutes, PipeWireDropInsGiveTheBeamformedSource) {
    const bool instrumented = !std::string(OVU_LADSPA_PRELOAD).empty();
    Controls half_circle;
    half_circle.geometry = 1;
    half_circle.spacing = 9;
    Controls recogniser;
    recogniser.agc = -26;
    const std::vector<PipeWireCase> cases = {
        {"48k", "ovu-beamformer.conf", 48000, 48000, kFourChannels, {0, 1, 2, 3}, {}},
        {"48k-graph-44k", "ovu-beamformer.conf", 48000, 44100, kFourChannels, {0, 1, 2, 3}, {}},
        {"16k", "ovu-beamformer-16k.conf", 16000, 48000, kFourChannels, {0, 1, 2, 3}, recogniser},
        {"6ch", "ovu-beamformer-6ch.conf", 48000, 48000, {"AUX0", "AUX1", "AUX2", "AUX3", "AUX4", "AUX5"},
         {0, 1, 2, 3}, {}, 4},
        {"8ch", "ovu-beamformer-8ch.conf", 48000, 48000,
         {"AUX0", "AUX1", "AUX2", "AUX3", "AUX4", "AUX5", "AUX6", "AUX7"}, {3, 2, 1, 0}, half_circle, 6},
    };
    for (const PipeWireCase& c : cases) {
        if (instrumented && c.rate != 16000) continue;
        SCOPED_TRACE(c.name);
        expect_pipewire_case(c);
        if (HasFatalFailure() || IsSkipped()) return;
    }
}

// The echo drop-in, live: a second null sink, the default one, stands in
// for the loudspeaker and plays a sound; the array's stand-in plays that
// sound's echo 60 ms later on all four microphones (a plane wave from the
// look direction, which the beam alone passes whole). The "Beamformed
// microphone" source carries far less of it than the microphones: the
// drop-in took the default sink's monitor as the playback.
TEST(LadspaRoutes, PipeWireEchoDropInCancelsTheDefaultSinksPlayback) {
    if (!std::string(OVU_LADSPA_PRELOAD).empty()) GTEST_SKIP() << "an instrumented plugin runs slower than real time at 48 kHz";
    const uint32_t rate = 48000;
    const std::string dir = work_dir("pipewire-echo");
    const size_t samples = rate * 4, delay = rate * 6 / 100;
    const Interleaved sound = test_signal(samples, rate, 31);
    Interleaved played(samples), mics(samples * kMics);
    for (size_t t = 0; t < samples; ++t) {
        played[t] = sound[t * kMics];
        for (int m = 0; m < kMics; ++m) mics[t * kMics + m] = t >= delay ? static_cast<int16_t>(sound[(t - delay) * kMics] / 2) : 0;
    }
    write_wav(dir + "/played.wav", played, 1, rate);
    write_wav(dir + "/in.wav", mics, kMics, rate);
    std::string log;
    if (!run_route("pipewire_route.sh", dir,
                   {std::to_string(rate), "ovu-beamformer-echo.conf", std::to_string(rate), "FL,FR,RL,RR", "speaker"},
                   log)) {
        if (!HasFailure()) GTEST_SKIP() << log;
        return;
    }
    const Wav out = read_wav(dir + "/out.wav");
    EXPECT_EQ(out.channels, 1);
    ASSERT_GT(out.samples.size(), samples) << log;
    // The recording starts before the players: its loudest second-long
    // stretch past the first two seconds of sound against the
    // microphones' power.
    double in_power = 0.0;
    for (size_t t = 2 * rate; t < samples; ++t) in_power += static_cast<double>(mics[t * kMics]) * mics[t * kMics];
    in_power /= static_cast<double>(samples - 2 * rate);
    const size_t first = out.samples.size() > samples ? out.samples.size() - samples : 0;
    double loudest = 0.0;
    for (size_t at = first + 2 * rate; at + rate <= out.samples.size(); at += rate / 4) {
        double e = 0.0;
        for (size_t t = at; t < at + rate; ++t) e += static_cast<double>(out.samples[t]) * out.samples[t];
        loudest = std::max(loudest, e / rate);
    }
    const double erle = 10.0 * std::log10(in_power / std::max(loudest, 1e-9));
    std::printf("PipeWire, echo drop-in: the echo %.1f dB below the microphones\n", erle);
    EXPECT_GT(erle, 15.0) << log;
}

// The shipped asound.conf snippet over a test array: a "file" PCM reading
// the four channels from a raw file on a null slave, or a board's eight
// (the microphones in 3, 2, 1, 0, other sound in the rest) through the
// snippet's route PCM. arecord records from the beamformed PCM.
TEST(LadspaRoutes, AlsaLadspaPcmGivesTheBeamformedCapture) {
    const uint32_t rate = 16000;
    const Interleaved in = test_signal(rate * 2, rate);
    const size_t samples = in.size() / kMics;
    for (const bool board : {false, true}) {
        SCOPED_TRACE(board ? "eight-channel board" : "four-channel array");
        const std::string dir = work_dir(board ? "alsa-board" : "alsa");
        Interleaved raw = in;
        if (board) {
            raw.assign(samples * 8, 0);
            for (size_t t = 0; t < samples; ++t) {
                for (int k = 4; k < 8; ++k) raw[t * 8 + static_cast<size_t>(k)] = static_cast<int16_t>((t * 7919 + k * 104729) % 4001 - 2000);
                for (int m = 0; m < kMics; ++m) raw[t * 8 + static_cast<size_t>(3 - m)] = in[t * kMics + m];
            }
        }
        {
            std::ofstream file(dir + "/in.raw", std::ios::binary);
            file.write(reinterpret_cast<const char*>(raw.data()), static_cast<std::streamsize>(raw.size() * 2));
        }
        std::string log;
        std::vector<std::string> args = {std::to_string(rate)};
        if (board) args.push_back("board");
        if (!run_route("alsa_route.sh", dir, args, log)) {
            if (!HasFailure()) GTEST_SKIP() << log;
            return;
        }
        // ALSA runs the chain in step with the reads: the output is the
        // library's, 127 samples (the FIFO) late, with no other offset.
        const Wav out = read_wav(dir + "/out.wav");
        EXPECT_EQ(out.channels, 1);
        EXPECT_EQ(out.rate, rate);
        ASSERT_EQ(out.samples.size(), samples) << log;
        const std::vector<int16_t> ref = reference(in, rate);
        const Match m = compare_shifted(out.samples, ref, kFifoDelay);
        EXPECT_LE(m.max_diff, 1) << log;
        EXPECT_TRUE(m.lead_silent);
        const Lag lag = find_lag(out.samples, mic0(in), 2000);
        EXPECT_EQ(lag.lag, kLatency) << "correlation " << lag.corr;
        std::printf("ALSA%s: delay %ld samples (reported %ld), largest difference %d LSB\n", board ? ", board" : "",
                    lag.lag, kLatency, m.max_diff);
    }
}

}  // namespace
