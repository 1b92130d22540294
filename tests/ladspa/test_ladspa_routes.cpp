// The live routes with their shipped configurations, headless: PipeWire's
// filter-chain and ALSA's ladspa PCM. Each is skipped, with the reason,
// when its services or programs cannot start.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "host_support.h"

namespace {

using namespace ovu_ladspa_test;

constexpr int kSkipped = 77;

// Runs one of the route scripts; true when it produced out.wav.
bool run_route(const std::string& script, const std::string& dir, uint32_t rate, std::string& log) {
    const int status = run_host({"bash", std::string(OVU_LADSPA_SCRIPTS) + "/" + script, dir, kPluginDir,
                                 OVU_LADSPA_CONFIGS, std::to_string(rate)},
                                dir, dir + "/route.log");
    log = read_text(dir + "/route.log");
    if (status == kSkipped) return false;
    EXPECT_EQ(status, 0) << log;
    return status == 0;
}

// A four-channel null sink stands in for the array: pw-play plays into it,
// the shipped filter-chain drop-in turns its monitor into the mono
// "Beamformed microphone" source, pw-record records that. The graph's start
// is not aligned with the file, so the lag is searched for.
TEST(LadspaRoutes, PipeWireFilterChainGivesTheBeamformedSource) {
    // An instrumented plugin runs slower than real time at 48 kHz: the
    // sanitizer build runs the graph at 16 kHz.
    const uint32_t rate = std::string(OVU_LADSPA_PRELOAD).empty() ? 48000 : 16000;
    const std::string dir = work_dir("pipewire");
    const Interleaved in = test_signal(rate * 2, rate);
    write_wav(dir + "/in.wav", in, kMics, rate);
    std::string log;
    if (!run_route("pipewire_route.sh", dir, rate, log)) {
        if (!HasFailure()) GTEST_SKIP() << log;
        return;
    }
    const Wav out = read_wav(dir + "/out.wav");
    EXPECT_EQ(out.channels, 1);
    EXPECT_EQ(out.rate, rate);
    ASSERT_GT(out.samples.size(), in.size() / kMics) << log;
    // The recording holds the library's output somewhere after its start.
    // A stretch of it is searched for, then the whole is compared there;
    // the beam heard a different history (silence before the file), so
    // the match is by correlation.
    const std::vector<int16_t> ref = reference(in, rate);
    const size_t from = ref.size() / 2, len = 4096;
    const std::vector<double> stretch(ref.begin() + static_cast<long>(from), ref.begin() + static_cast<long>(from + len));
    const Lag found = find_lag(out.samples, stretch, static_cast<long>(out.samples.size() - len));
    const long start = found.lag - static_cast<long>(from);
    ASSERT_GE(start, 0) << "correlation " << found.corr;
    const std::vector<int16_t> aligned(out.samples.begin() + start, out.samples.end());
    const std::vector<double> ref_d(ref.begin(), ref.end());
    const Lag whole = find_lag(aligned, ref_d, 0);
    std::printf("PipeWire: library output found %ld samples into the recording, correlation %.4f, "
                "largest difference %d LSB\n", start, whole.corr, compare_shifted(aligned, ref, 0).max_diff);
    EXPECT_GT(whole.corr, 0.9) << log;
}

// The shipped asound.conf snippet over a test array: a "file" PCM reading
// the four channels from a raw file on a null slave. arecord records from
// the beamformed PCM.
TEST(LadspaRoutes, AlsaLadspaPcmGivesTheBeamformedCapture) {
    const uint32_t rate = 16000;
    const std::string dir = work_dir("alsa");
    const Interleaved in = test_signal(rate * 2, rate);
    {
        std::ofstream raw(dir + "/in.raw", std::ios::binary);
        raw.write(reinterpret_cast<const char*>(in.data()), static_cast<std::streamsize>(in.size() * 2));
    }
    std::string log;
    if (!run_route("alsa_route.sh", dir, rate, log)) {
        if (!HasFailure()) GTEST_SKIP() << log;
        return;
    }
    // ALSA runs the chain in step with the reads: the output is the
    // library's, 127 samples (the FIFO) late, with no other offset.
    const Wav out = read_wav(dir + "/out.wav");
    EXPECT_EQ(out.channels, 1);
    EXPECT_EQ(out.rate, rate);
    ASSERT_EQ(out.samples.size(), in.size() / kMics) << log;
    const std::vector<int16_t> ref = reference(in, rate);
    const Match m = compare_shifted(out.samples, ref, kFifoDelay);
    EXPECT_LE(m.max_diff, 1) << log;
    EXPECT_TRUE(m.lead_silent);
    const Lag lag = find_lag(out.samples, mic0(in), 2000);
    EXPECT_EQ(lag.lag, kLatency) << "correlation " << lag.corr;
    std::printf("ALSA: delay %ld samples (reported %ld), largest difference %d LSB\n", lag.lag, kLatency, m.max_diff);
}

}  // namespace
