// Every check of the handle functions: status, printed line, order, and
// that a refused call leaves the working buffer as it was.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "support/bf_fixture.h"

namespace {

using ovu_test::BfBuffer;
using ovu_test::capture_stdout;
using ovu_test::default_config;

// Each expected line is this prefix plus the message, compared to the byte. Spaces and line ends
// are part of the check: the prefix ends in one space, some messages bring another of their own,
// and some end in tab and newline where others end in carriage return and newline.
const std::string kErr = "[ALGO_MSG_ERR] ";
// Both limits are probed one float outside with std::nextafter, so a limit that is slightly too
// loose fails. Zero, a negative value, NaN and infinity expect this same line.
const std::string kLoadingLine = "[BF] loading setting is not allowed, it should be between 0.0001 and 1!!\r\n";
// Any finite angle is within this rule, so the rows that expect this line pass NaN and the two
// infinities, not a large angle.
const std::string kLookLine = "[BF] look setting is not allowed, it should be a finite angle in degrees!!\r\n";
// One line serves both outputs: a NULL azimuth and a NULL confidence are each tried with the other
// pointer valid.
const std::string kDirectionLine = "[BF] The direction output pointer is NULL!!\r\n";
// Expected for 2 and for 0xFFFFFFFF. The second has its lowest bit set, so a check that looked at
// that bit alone would take it for 1.
const std::string kFollowLine = "[BF] follow setting is not allowed, only for 0 or 1!!\r\n";
const std::string kDirectionModeLine = "[BF] direction mode is not allowed, only for 0 or 1!!\r\n";
// A valid layout: a square of 4 cm.
const float kSquare[8] = {0.0f, 0.0f, 0.04f, 0.0f, 0.04f, 0.04f, 0.0f, 0.04f};

// The state a row's buffer is in before its call. Zeroed means OvuBf_Init was not run on it; the
// other four start from a successful init. InitStateCleared and RunInProgress then overwrite one
// word of the state, which reaches refusals that a normal sequence of calls on one thread would
// not meet.
enum class Setup { Zeroed, Initialised, Configured, InitStateCleared, RunInProgress };

// Returns void because the ASSERT macros need it. A failed assertion leaves this function, not the
// test that called it.
void prepare(BfBuffer& b, Setup setup) {
    // Leaves before init, so a call given this buffer should stop at the invalid handle check,
    // unless it judges its arguments first.
    if (setup == Setup::Zeroed) return;
    ASSERT_NE(b.init(), nullptr);
    // Configuration is added for this setup alone. The two setups below work on a handle that is
    // initialised but not configured.
    if (setup == Setup::Configured) {
        ASSERT_EQ(b.config(), BF_OK);
    }
    // The rest of what init wrote stays, so the handle still passes for a valid one and the call
    // gets as far as BF_ERR_NOT_INIT instead of BF_ERR_INVALID_HANDLE.
    if (setup == Setup::InitStateCleared) b.state().init_state = 0;
    // Zero is the value that means a frame is running, and OvuBf_Config must answer it with
    // BF_ERR_BUSY. Writing the word by hand gives that state without a second thread.
    if (setup == Setup::RunInProgress) b.state().run_state = 0;
}

// Starts from the default record and applies the change, so a row names just the fields it makes
// wrong. The change runs before this returns, which is why rows may capture nan and inf by
// reference in it.
BfConfigParam with(std::function<void(BfConfigParam&)> change) {
    BfConfigParam c = default_config();
    change(c);
    return c;
}

// One row of the table: the state to prepare, the call to make, and the status and complete
// standard output it must give. An empty line means that nothing may be printed.
struct Check {
    const char* name;
    Setup setup;
    // Receives the prepared buffer as the handle. Rows about a NULL handle ignore it and pass
    // nullptr themselves, and the buffer is still compared afterwards.
    std::function<uint32_t(void* handle)> call;
    uint32_t status;
    std::string line;
};

// Each row gets its own buffer, so rows don't depend on one another and can be added anywhere.
// Where a row has two things wrong, its expected status fixes which check comes first, so
// reordering checks in the library fails here even if each check still works.
TEST(BfChecks, EveryRefusalHasItsStatusAndLineAndChangesNothing) {
    // Every ordered comparison with NaN is false, so a range check written as "below the minimum
    // or above the maximum" would let it through. That is why the float settings have a NaN row of
    // their own.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Infinity passes a check that has a lower limit alone, such as a gain that must not be
    // negative, so it needs its own rows. The look angle is also tried with its negative.
    const float inf = std::numeric_limits<float>::infinity();
    auto config = [](BfConfigParam c) {
        // The closure owns a copy of the record, which must outlive this lambda because the table
        // calls it later. Without mutable the copy would be const and &c a pointer to const.
        return [c](void* h) mutable { return OvuBf_Config(h, &c); };
    };
    auto get_config = [](void* h) {
        // A valid record to write to, so a refusal in these rows can come from the handle alone.
        // Its contents are dropped.
        BfConfigParam c{};
        return OvuBf_Get_Config(h, &c);
    };
    // The start of the message for a buffer without a valid handle; each row adds the name of the
    // function called, then a space, tab and newline. With the prefix's own space, two spaces
    // stand before [BF].
    const std::string invalid = " [BF]The handle pointer seems invalid in ";
    // Sentinels in the outputs: a refusal, and no estimate, leave them.
    auto get_direction = [](void* h) {
        float azimuth = -1.0f, confidence = -1.0f;
        const uint32_t status = OvuBf_Get_Direction(h, &azimuth, &confidence);
        EXPECT_TRUE(azimuth == -1.0f && confidence == -1.0f) << "the outputs were written";
        return status;
    };
    // The eight coordinates live in the closure, so the call reads them
    // when the table runs.
    auto geometry = [](std::array<float, 8> xy) {
        // The values are x and y for microphones 0 to 3 in turn, so index 7 is the y of microphone
        // 3, the one named in the NaN row. In the coincident row microphones 1 and 3 are at (0.9,
        // 0) and (0.9, 0.004), 4 mm apart, while 0 and 1 are 0.9 m apart: the 5 mm error must win.
        // In the 0.3 by 0.4 rectangle the sides are within the limit; the floats nearest 0.3 and
        // 0.4 lie just above them, so both diagonals come out slightly over 0.5 m, and the line
        // names the first, 0 and 2.
        return [xy](void* h) { return OvuBf_Setgeometry(h, xy.data()); };
    };
    // OvuBf_Config judges the record before the handle: noise_estimation 2 on a buffer without
    // init gives the setting's error, while a good record there gives the invalid handle. The
    // setters for loading, look, geometry, follow and direction mode do the reverse, and their
    // rows with a bad value on such a buffer hold them to it.
    const Check checks[] = {
        // OvuBf_Config: the record first, whatever the handle.
        {"config null record", Setup::Initialised, [](void* h) { return OvuBf_Config(h, nullptr); },
         BF_ERR_NULL_CONFIG, kErr + "[BF] The configuration parameter is NULL!!\r\n"},
        {"config null record, null handle", Setup::Zeroed, [](void*) { return OvuBf_Config(nullptr, nullptr); },
         BF_ERR_NULL_CONFIG, kErr + "[BF] The configuration parameter is NULL!!\r\n"},
        {"noise_estimation 2 before the magic", Setup::Zeroed,
         config(with([](auto& c) { c.noise_estimation = 2; })), BF_ERR_NOISE_ESTIMATION,
         kErr + "[BF] noise_estimation setting is not allowed, only for 0 or 1!!\r\n"},
        {"noise_estimation before output_gain", Setup::Initialised,
         config(with([](auto& c) { c.noise_estimation = 7; c.output_gain = -1.0f; c.vad_enable = 3; })),
         BF_ERR_NOISE_ESTIMATION, kErr + "[BF] noise_estimation setting is not allowed, only for 0 or 1!!\r\n"},
        {"vad_enable 2", Setup::Initialised, config(with([](auto& c) { c.vad_enable = 2; c.output_gain = -1.0f; })),
         BF_ERR_VAD_ENABLE, kErr + "[BF] vad_enable setting is not allowed, only for 0 or 1!!\r\n"},
        {"output_gain below 0", Setup::Initialised, config(with([](auto& c) { c.output_gain = -0.01f; })),
         BF_ERR_OUTPUT_GAIN, kErr + "[BF] output_gain setting is not allowed, it should be positive value!!\r\n"},
        {"output_gain NaN", Setup::Initialised, config(with([&](auto& c) { c.output_gain = nan; })),
         BF_ERR_OUTPUT_GAIN, kErr + "[BF] output_gain setting is not allowed, it should be positive value!!\r\n"},
        {"output_gain infinite", Setup::Initialised, config(with([&](auto& c) { c.output_gain = inf; })),
         BF_ERR_OUTPUT_GAIN, kErr + "[BF] output_gain setting is not allowed, it should be positive value!!\r\n"},
        {"noise_supression_mode 31", Setup::Initialised,
         config(with([](auto& c) { c.noise_supression_mode = 31; })), BF_ERR_NS_MODE,
         kErr + "[BF] noise_supression_mode setting is not allow, it should between 0 and 15 !!\r\n"},
        {"config null handle", Setup::Zeroed, [](void*) {
             // The record has to be valid here, since a bad field would be refused before the NULL
             // handle is looked at.
             BfConfigParam c = default_config();
             return OvuBf_Config(nullptr, &c);
         }, BF_ERR_INVALID_HANDLE, kErr + "[BF] The handle is NULL!!\r\n"},
        {"config no magic", Setup::Zeroed, config(default_config()), BF_ERR_INVALID_HANDLE,
         kErr + invalid + "OvuBf_Config \t\n"},
        {"config init word cleared", Setup::InitStateCleared, config(default_config()), BF_ERR_NOT_INIT,
         kErr + "[BF]Please call OvuBf_Init first!\t\n"},
        {"config while a frame runs", Setup::RunInProgress, config(default_config()), BF_ERR_BUSY,
         kErr + " [BF]Run is being called\t\n"},
        // OvuBf_Get_Config: handle before record.
        {"get_config null handle and record", Setup::Zeroed, [](void*) { return OvuBf_Get_Config(nullptr, nullptr); },
         BF_ERR_INVALID_HANDLE, kErr + "[BF] The handle is NULL!!\r\n"},
        {"get_config null record", Setup::Initialised, [](void* h) { return OvuBf_Get_Config(h, nullptr); },
         BF_ERR_NULL_CONFIG, kErr + "[BF] The configuration parameter is NULL!!\r\n"},
        {"get_config no magic", Setup::Zeroed, get_config, BF_ERR_INVALID_HANDLE,
         kErr + invalid + "OvuBf_Get_Config \t\n"},
        {"get_config init word cleared", Setup::InitStateCleared, get_config, BF_ERR_NOT_INIT,
         kErr + "[BF]Please call OvuBf_Init first!\t\n"},
        // OvuBf_Setloading: the handle, then a finite value in 0.0001 .. 1.
        {"setloading no magic", Setup::Zeroed, [](void* h) { return OvuBf_Setloading(h, 0.01f); },
         BF_ERR_INVALID_HANDLE, kErr + invalid + "OvuBf_Setloading \t\n"},
        {"setloading init word cleared", Setup::InitStateCleared, [](void* h) { return OvuBf_Setloading(h, 0.01f); },
         BF_ERR_NOT_INIT, kErr + "[BF]Please call OvuBf_Init first!\t\n"},
        {"setloading NaN", Setup::Configured, [nan](void* h) { return OvuBf_Setloading(h, nan); }, BF_ERR_LOADING,
         kErr + kLoadingLine},
        {"setloading infinite", Setup::Configured, [inf](void* h) { return OvuBf_Setloading(h, inf); },
         BF_ERR_LOADING, kErr + kLoadingLine},
        {"setloading 0", Setup::Configured, [](void* h) { return OvuBf_Setloading(h, 0.0f); }, BF_ERR_LOADING,
         kErr + kLoadingLine},
        {"setloading just below 0.0001", Setup::Configured,
         [](void* h) { return OvuBf_Setloading(h, std::nextafter(0.0001f, 0.0f)); }, BF_ERR_LOADING,
         kErr + kLoadingLine},
        {"setloading just above 1", Setup::Configured,
         [](void* h) { return OvuBf_Setloading(h, std::nextafter(1.0f, 2.0f)); }, BF_ERR_LOADING,
         kErr + kLoadingLine},
        {"setloading negative", Setup::Configured, [](void* h) { return OvuBf_Setloading(h, -0.5f); },
         BF_ERR_LOADING, kErr + kLoadingLine},
        // OvuBf_Setlook: the handle, then a finite angle.
        {"setlook null handle", Setup::Zeroed, [](void*) { return OvuBf_Setlook(nullptr, 45.0f); },
         BF_ERR_INVALID_HANDLE, kErr + "[BF] The handle is NULL!!\r\n"},
        {"setlook no magic, before the angle", Setup::Zeroed, [nan](void* h) { return OvuBf_Setlook(h, nan); },
         BF_ERR_INVALID_HANDLE, kErr + invalid + "OvuBf_Setlook \t\n"},
        {"setlook init word cleared", Setup::InitStateCleared, [](void* h) { return OvuBf_Setlook(h, 45.0f); },
         BF_ERR_NOT_INIT, kErr + "[BF]Please call OvuBf_Init first!\t\n"},
        {"setlook NaN", Setup::Configured, [nan](void* h) { return OvuBf_Setlook(h, nan); }, BF_ERR_LOOK,
         kErr + kLookLine},
        {"setlook infinite", Setup::Configured, [inf](void* h) { return OvuBf_Setlook(h, inf); }, BF_ERR_LOOK,
         kErr + kLookLine},
        {"setlook minus infinity", Setup::Initialised, [inf](void* h) { return OvuBf_Setlook(h, -inf); }, BF_ERR_LOOK,
         kErr + kLookLine},
        // OvuBf_Setgeometry: the handle, the pointer, the values, the
        // smallest distance, the largest, in that order.
        {"setgeometry null handle", Setup::Zeroed, [](void*) { return OvuBf_Setgeometry(nullptr, kSquare); },
         BF_ERR_INVALID_HANDLE, kErr + "[BF] The handle is NULL!!\r\n"},
        {"setgeometry no magic, before the pointer", Setup::Zeroed, [](void* h) { return OvuBf_Setgeometry(h, nullptr); },
         BF_ERR_INVALID_HANDLE, kErr + invalid + "OvuBf_Setgeometry \t\n"},
        {"setgeometry init word cleared", Setup::InitStateCleared, [](void* h) { return OvuBf_Setgeometry(h, kSquare); },
         BF_ERR_NOT_INIT, kErr + "[BF]Please call OvuBf_Init first!\t\n"},
        {"setgeometry null positions", Setup::Configured, [](void* h) { return OvuBf_Setgeometry(h, nullptr); },
         BF_ERR_NULL_POSITIONS, kErr + "[BF] The positions parameter is NULL!!\r\n"},
        {"setgeometry NaN y, before the distances", Setup::Configured,
         geometry({0.0f, 0.0f, 0.0f, 0.0f, 0.9f, 0.0f, 0.0f, nan}), BF_ERR_POSITION_VALUE,
         kErr + "[BF] positions setting is not allowed, microphone 3 has a coordinate that is not finite!!\r\n"},
        {"setgeometry infinite x", Setup::Configured, geometry({0.0f, 0.0f, inf, 0.0f, 0.02f, 0.0f, 0.03f, 0.0f}),
         BF_ERR_POSITION_VALUE,
         kErr + "[BF] positions setting is not allowed, microphone 1 has a coordinate that is not finite!!\r\n"},
        {"setgeometry coincident, before the aperture", Setup::Configured,
         geometry({0.0f, 0.0f, 0.9f, 0.0f, 0.02f, 0.0f, 0.9f, 0.004f}), BF_ERR_COINCIDENT_MICS,
         kErr + "[BF] positions setting is not allowed, microphones 1 and 3 are closer than 5 mm!!\r\n"},
        {"setgeometry all at one point", Setup::Initialised, geometry({1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f}),
         BF_ERR_COINCIDENT_MICS,
         kErr + "[BF] positions setting is not allowed, microphones 0 and 1 are closer than 5 mm!!\r\n"},
        {"setgeometry just under 5 mm", Setup::Configured,
         geometry({0.0f, 0.0f, 0.0f, std::nextafter(0.005f, 0.0f), 0.03f, 0.0f, 0.03f, 0.03f}), BF_ERR_COINCIDENT_MICS,
         kErr + "[BF] positions setting is not allowed, microphones 0 and 1 are closer than 5 mm!!\r\n"},
        {"setgeometry just over 0.5 m", Setup::Configured,
         geometry({0.0f, 0.0f, 0.1f, 0.0f, 0.2f, 0.0f, std::nextafter(0.5f, 1.0f), 0.0f}), BF_ERR_APERTURE,
         kErr + "[BF] positions setting is not allowed, microphones 0 and 3 are more than 0.5 m apart!!\r\n"},
        {"setgeometry wide on a diagonal", Setup::Configured, geometry({0.0f, 0.0f, 0.3f, 0.0f, 0.3f, 0.4f, 0.0f, 0.4f}),
         BF_ERR_APERTURE,
         kErr + "[BF] positions setting is not allowed, microphones 0 and 2 are more than 0.5 m apart!!\r\n"},
        // OvuBf_Get_Direction: the handle's pointer, the outputs, then the
        // handle; no estimate yet is not a refusal and prints nothing.
        {"get_direction null handle and outputs", Setup::Zeroed,
         [](void*) { return OvuBf_Get_Direction(nullptr, nullptr, nullptr); }, BF_ERR_INVALID_HANDLE,
         kErr + "[BF] The handle is NULL!!\r\n"},
        {"get_direction null azimuth, before the magic", Setup::Zeroed,
         [](void* h) { float c = 0; return OvuBf_Get_Direction(h, nullptr, &c); }, BF_ERR_NULL_DIRECTION,
         kErr + kDirectionLine},
        {"get_direction null confidence", Setup::Configured,
         [](void* h) { float a = 0; return OvuBf_Get_Direction(h, &a, nullptr); }, BF_ERR_NULL_DIRECTION,
         kErr + kDirectionLine},
        {"get_direction no magic", Setup::Zeroed, get_direction, BF_ERR_INVALID_HANDLE,
         kErr + invalid + "OvuBf_Get_Direction \t\n"},
        {"get_direction init word cleared", Setup::InitStateCleared, get_direction, BF_ERR_NOT_INIT,
         kErr + "[BF]Please call OvuBf_Init first!\t\n"},
        {"get_direction before any speech", Setup::Configured, get_direction, BF_NO_DIRECTION, ""},
        // OvuBf_Setfollow: the handle, then 0 or 1.
        {"setfollow null handle", Setup::Zeroed, [](void*) { return OvuBf_Setfollow(nullptr, 1); },
         BF_ERR_INVALID_HANDLE, kErr + "[BF] The handle is NULL!!\r\n"},
        {"setfollow no magic, before the value", Setup::Zeroed, [](void* h) { return OvuBf_Setfollow(h, 2); },
         BF_ERR_INVALID_HANDLE, kErr + invalid + "OvuBf_Setfollow \t\n"},
        {"setfollow init word cleared", Setup::InitStateCleared, [](void* h) { return OvuBf_Setfollow(h, 1); },
         BF_ERR_NOT_INIT, kErr + "[BF]Please call OvuBf_Init first!\t\n"},
        {"setfollow 2", Setup::Configured, [](void* h) { return OvuBf_Setfollow(h, 2); }, BF_ERR_FOLLOW,
         kErr + kFollowLine},
        {"setfollow all ones", Setup::Initialised, [](void* h) { return OvuBf_Setfollow(h, 0xFFFFFFFFu); },
         BF_ERR_FOLLOW, kErr + kFollowLine},
        // OvuBf_Setdirection_mode: the handle, then 0 or 1.
        {"setdirection_mode null handle", Setup::Zeroed, [](void*) { return OvuBf_Setdirection_mode(nullptr, 1); },
         BF_ERR_INVALID_HANDLE, kErr + "[BF] The handle is NULL!!\r\n"},
        {"setdirection_mode no magic, before the value", Setup::Zeroed,
         [](void* h) { return OvuBf_Setdirection_mode(h, 2); }, BF_ERR_INVALID_HANDLE,
         kErr + invalid + "OvuBf_Setdirection_mode \t\n"},
        {"setdirection_mode 2", Setup::Configured, [](void* h) { return OvuBf_Setdirection_mode(h, 2); },
         BF_ERR_DIRECTION_MODE, kErr + kDirectionModeLine},
        // OvuBf_Free: only the NULL handle.
        {"free null handle", Setup::Zeroed, [](void*) { return OvuBf_Free(nullptr); }, BF_ERR_INVALID_HANDLE,
         kErr + " [BF]The handle is NULL\t\n"},
        // OvuBf_Init and OvuBf_Reset return no status: 1 stands for a handle.
        {"init null buffer", Setup::Zeroed, [](void*) {
             const BfInitParam p = ovu_test::init_param();
             // The pointer is reduced to 0 or 1 to fit the status column, so the expected 0 means
             // no handle came back. The record is valid, which leaves the NULL buffer as the sole
             // cause; the next row swaps the two, as both print the same line.
             return static_cast<uint32_t>(OvuBf_Init(nullptr, &p) != nullptr);
         }, 0, kErr + "[BF] The working buffer or init parameter is NULL!!\r\n"},
        {"init null record", Setup::Zeroed, [](void* h) { return static_cast<uint32_t>(OvuBf_Init(h, nullptr) != nullptr); },
         0, kErr + "[BF] The working buffer or init parameter is NULL!!\r\n"},
        {"reset null record", Setup::Configured, [](void* h) { return static_cast<uint32_t>(OvuBf_Reset(h, nullptr) != nullptr); },
         0, kErr + "[BF] The working buffer or init parameter is NULL!!\r\n"},
        {"reset never initialised", Setup::Zeroed, [](void* h) {
             const BfInitParam p = ovu_test::init_param();
             // Unlike the setters, OvuBf_Reset answers a buffer that was not initialised with the
             // request to call OvuBf_Init, not with the invalid handle line.
             return static_cast<uint32_t>(OvuBf_Reset(h, &p) != nullptr);
         }, 0, kErr + "[BF]Please call OvuBf_Init first!\t\n"},
    };
    for (const Check& c : checks) {
        BfBuffer b;
        prepare(b, c.setup);
        // Taken after prepare, so the words it overwrote are in both snapshots and a difference
        // can come from the call alone.
        const auto before = b.snapshot();
        // Starts at all ones because the init and reset rows expect 0, which an unwritten status
        // would otherwise match.
        uint32_t status = 0xFFFFFFFF;
        // The whole output is captured and compared, so a second message, or a missing one, fails
        // as well as a wrong one. The checks below are EXPECT, so one bad row doesn't hide those
        // after it.
        const std::string out = capture_stdout([&] { status = c.call(b.data()); });
        EXPECT_EQ(status, c.status) << c.name;
        EXPECT_EQ(out, c.line) << c.name;
        // Comparing inside EXPECT_TRUE makes a failure report the row's name instead of printing
        // the contents of two buffers.
        EXPECT_TRUE(b.snapshot() == before) << c.name << ": the buffer changed";
    }
}

// A case that damages one or more parameters stored by OvuBf_Init, with the answer OvuBf_Config
// must then give.
struct StoredParamCase {
    const char* name;
    // A plain function pointer is enough, as the lambdas in the table capture nothing.
    void (*corrupt)(ovu::BfState&);
    uint32_t status;
    std::string line;
};

// OvuBf_Config must check the rate, point number and microphone number held in the state again,
// and not rely on OvuBf_Init having accepted them.
TEST(BfChecks, ConfigRevalidatesTheStoredInitialisation) {
    // The first two cases also spoil the parameter checked next, which fixes the order. With rate
    // 44100 and 7 points the rate is reported; with 64 points and 2 microphones, the point number.
    const StoredParamCase cases[] = {
        {"sample rate", [](ovu::BfState& s) { s.sample_rate = 44100; s.point_number = 7; }, BF_ERR_SAMPLE_RATE,
         kErr + "[BF]Error setting sample rate.\t\n"},
        {"point number", [](ovu::BfState& s) { s.point_number = 64; s.mic_number = 2; }, BF_ERR_POINT_NUMBER,
         kErr + "[BF] This library only support 128 point number!!\r\n"},
        {"mic number", [](ovu::BfState& s) { s.mic_number = 2; }, BF_ERR_MIC_NUMBER,
         kErr + "[BF] This library only support 4 Microphones!!\r\n"},
    };
    for (const StoredParamCase& c : cases) {
        BfBuffer b;
        ASSERT_NE(b.init(), nullptr);
        c.corrupt(b.state());
        // Taken after the damage, so it must still be there after the refusal: the call may
        // neither repair the stored values nor write anything else.
        const auto before = b.snapshot();
        // The default record passes its own checks, so the refusal can come from the stored
        // parameters alone.
        BfConfigParam config = default_config();
        uint32_t status = 0;
        // The capture runs the call and sets status, so this line has to stay ahead of the status
        // check.
        EXPECT_EQ(capture_stdout([&] { status = OvuBf_Config(b.data(), &config); }), c.line) << c.name;
        EXPECT_EQ(status, c.status) << c.name;
        EXPECT_TRUE(b.snapshot() == before) << c.name;
        // The value init left: the cases don't touch this word, and a refused configuration must
        // not move it on.
        EXPECT_EQ(b.state().config_state, 2) << c.name;
    }
}

// The last digits of the codes are counted as if decimal although the constants are hexadecimal:
// 0x10000309 is followed by 0x10000310, not 0x1000030A. Deriving a code by adding 1 to the one
// before breaks at each such carry.
TEST(BfChecks, StatusCodesCountOnInDecimalDigits) {
    EXPECT_EQ(BF_ERR_SAMPLE_RATE, 0x10000309u);
    EXPECT_EQ(BF_ERR_POINT_NUMBER, 0x10000310u);
    EXPECT_EQ(BF_ERR_ARRAY_GEOMETRY, 0x10000314u);
    EXPECT_EQ(BF_ERR_MISALIGNED, 0x10000315u);
    EXPECT_EQ(BF_ERR_LOADING, 0x10000316u);
    EXPECT_EQ(BF_ERR_LOOK, 0x10000317u);
    EXPECT_EQ(BF_ERR_NULL_POSITIONS, 0x10000318u);
    EXPECT_EQ(BF_ERR_POSITION_VALUE, 0x10000319u);
    // The second carry, from 319 to 320, where plain hexadecimal counting would give 0x1000031A.
    EXPECT_EQ(BF_ERR_COINCIDENT_MICS, 0x10000320u);
    EXPECT_EQ(BF_ERR_APERTURE, 0x10000321u);
}

}  // namespace
