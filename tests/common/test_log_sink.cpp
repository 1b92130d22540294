// OvuLog_Setsink: every kind of line reaches the sink exactly as it would
// have been printed, on the thread that made the call, and standard output
// comes back with NULL.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "ovu.h"
#include "support/capture_stdout.h"

namespace {

// The lines handed to the sink on this thread.
thread_local std::vector<std::string> t_lines;
void collect(const char* line, void* user) {
    t_lines.emplace_back(line);
    if (user != nullptr) static_cast<std::atomic<int>*>(user)->fetch_add(1);
}

// Every test leaves standard output in place for the tests after it.
class LogSink : public testing::Test {
protected:
    void SetUp() override { t_lines.clear(); }
    void TearDown() override { OvuLog_Setsink(nullptr, nullptr); }
};

struct BfMemory {
    std::vector<double> storage = std::vector<double>(OvuBf_GetBufferSize() / sizeof(double) + 1);
};

// One call of each kind of line: tagged error and information lines, a
// plain format with an argument, a puts line (whose newline puts adds) and
// plain lines without arguments, one of them without a line end.
TEST_F(LogSink, EveryKindOfLineArrivesAsItWouldBePrinted) {
    BfMemory memory;
    const BfInitParam init{128, 16000, 5, 4};
    std::vector<double> vad_memory(OvuVad_GetBufferSize() / sizeof(double) + 1);
    const VadInitParam vad_init{128, 1, 16000};
    const VadConfigParam vad_config{40, VAD_SENSITIVITY_MIDDLE};
    const struct {
        const char* what;
        std::function<void()> call;
        size_t lines;
    } cases[] = {
        {"a refused config (tagged error)", [] { OvuBf_Config(nullptr, nullptr); }, 1},
        {"the buffer size (tagged, with a number)", [] { OvuBf_GetBufferSize(); }, 1},
        {"a new handle (buffer size, version, the detector's lines)",
         [&] { OvuBf_Init(memory.storage.data(), &init); }, 0},
        {"a detector's configuration (a plain format, a puts line)",
         [&] { OvuVad_Config(OvuVad_Init(vad_memory.data(), &vad_init), &vad_config); }, 2},
        {"a plain line", [] { ovu::ovu_log<ovu::Msg::kExpintFractionFailed>(); }, 1},
        {"a plain line without a line end", [] { ovu::ovu_log<ovu::Msg::kExpintSeriesFailed>(); }, 1},
    };
    for (const auto& c : cases) {
        OvuLog_Setsink(nullptr, nullptr);
        const std::string printed = ovu_test::capture_stdout(c.call);
        ASSERT_FALSE(printed.empty()) << c.what;
        std::atomic<int> calls{0};
        t_lines.clear();
        OvuLog_Setsink(collect, &calls);
        EXPECT_EQ(ovu_test::capture_stdout(c.call), "") << c.what;
        std::string handed;
        for (const std::string& line : t_lines) handed += line;
        EXPECT_EQ(handed, printed) << c.what;
        EXPECT_EQ(calls.load(), static_cast<int>(t_lines.size())) << c.what;
        if (c.lines > 0) {
            EXPECT_EQ(t_lines.size(), c.lines) << c.what;
        }
        // One line per call of the sink: a line end only at the end.
        for (const std::string& line : t_lines) {
            const size_t end = line.find('\n');
            EXPECT_TRUE(end == std::string::npos || end == line.size() - 1) << c.what << ": " << line;
        }
    }
    OvuLog_Setsink(nullptr, nullptr);
    EXPECT_EQ(ovu_test::capture_stdout([] { ovu::ovu_log<ovu::Msg::kExpintFractionFailed>(); }),
              "continued fraction failed in expint\n");
}

// Threads refusing different calls at once each collect their own lines
// only, while another thread prints on standard output undisturbed.
TEST_F(LogSink, EachThreadIsHandedTheLinesOfItsOwnCalls) {
    OvuLog_Setsink(collect, nullptr);
    constexpr int kCalls = 200;
    std::vector<std::string> seen[2];
    std::thread refusing_config([&] {
        for (int i = 0; i < kCalls; ++i) OvuBf_Config(nullptr, nullptr);
        seen[0] = t_lines;
    });
    std::thread refusing_vad([&] {
        for (int i = 0; i < kCalls; ++i) OvuVad_Run(nullptr, nullptr);
        seen[1] = t_lines;
    });
    refusing_config.join();
    refusing_vad.join();
    ASSERT_EQ(seen[0].size(), static_cast<size_t>(kCalls));
    ASSERT_EQ(seen[1].size(), static_cast<size_t>(kCalls));
    for (const std::string& line : seen[0]) EXPECT_EQ(line, "[ALGO_MSG_ERR] [BF] The configuration parameter is NULL!!\r\n");
    for (const std::string& line : seen[1]) EXPECT_EQ(line, "[ALGO_MSG_MSG] [OvuVad_Run]The VadHandle is NULL\t\n");
    EXPECT_TRUE(t_lines.empty());
}

// A sink changed while other threads log: every line reaches one of the
// two sinks together with that sink's own user pointer.
void sink_a(const char*, void* user);
void sink_b(const char*, void* user);
struct Tally {
    std::atomic<int> lines{0}, mixed{0};
};
Tally g_a, g_b;
void sink_a(const char*, void* user) { (user == &g_a ? g_a.lines : g_a.mixed).fetch_add(1); }
void sink_b(const char*, void* user) { (user == &g_b ? g_b.lines : g_b.mixed).fetch_add(1); }

TEST_F(LogSink, AChangeWhileOthersLogNeverMixesOneSinkWithAnothersUser) {
    OvuLog_Setsink(sink_a, &g_a);
    std::atomic<bool> done{false};
    constexpr int kLoggers = 3, kLinesEach = 100000;
    std::vector<std::thread> loggers;
    for (int t = 0; t < kLoggers; ++t) {
        loggers.emplace_back([] {
            for (int i = 0; i < kLinesEach; ++i) ovu::ovu_log<ovu::Msg::kExpintFractionFailed>();
        });
    }
    std::thread changer([&] {
        for (int i = 0; !done.load(); ++i) {
            if (i % 2 == 0) OvuLog_Setsink(sink_b, &g_b);
            else OvuLog_Setsink(sink_a, &g_a);
        }
    });
    for (std::thread& t : loggers) t.join();
    done = true;
    changer.join();
    EXPECT_EQ(g_a.mixed.load() + g_b.mixed.load(), 0);
    EXPECT_EQ(g_a.lines.load() + g_b.lines.load(), kLoggers * kLinesEach);
}

}  // namespace
