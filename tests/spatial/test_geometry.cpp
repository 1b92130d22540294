// Array shapes and steering vectors.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "spatial/geometry.h"
#include "support/bf_fixture.h"

namespace ovu {
namespace {

using ovu_test::BfBuffer;
using ovu_test::capture_stdout;

const std::string kErr = "[ALGO_MSG_ERR] ";

// Initialises before configuring and leaves the array shape unset, so a test that needs microphone
// positions must call setshape afterwards.
void configure(BfBuffer& b, uint32_t rate, uint32_t cm, uint32_t temperature) {
    b.init(ovu_test::init_param(rate, cm));
    BfConfigParam c = ovu_test::default_config();
    c.temperature = temperature;
    b.config(c);
}

// The call runs inside the capture, which hands back the printed text while the lambda writes the
// status through its reference. The text is dropped when out is null.
uint32_t setshape(BfBuffer& b, uint32_t geometry, std::string* out = nullptr) {
    uint32_t status = 0;
    const std::string text = capture_stdout([&] { status = OvuBf_Setshape(b.data(), geometry); });
    if (out) *out = text;
    return status;
}

TEST(Geometry, SetshapeRefusals) {
    std::string out;
    EXPECT_EQ(capture_stdout([] { EXPECT_EQ(OvuBf_Setshape(nullptr, 0), BF_ERR_INVALID_HANDLE); }),
              kErr + "[BF] The handle is NULL!!\r\n");
    BfBuffer never;
    EXPECT_EQ(setshape(never, 7, &out), BF_ERR_INVALID_HANDLE);  // the magic before the geometry
    EXPECT_EQ(out, kErr + " [BF]The handle pointer seems invalid in OvuBf_Setshape \t\n");

    BfBuffer b;
    configure(b, 16000, 5, 20);
    // Only the flag is cleared. The handle still passes the magic check, so the refusal comes from
    // the later initialisation check.
    b.state().init_state = 0;
    EXPECT_EQ(setshape(b, 0, &out), BF_ERR_NOT_INIT);
    EXPECT_EQ(out, kErr + "[BF]Please call OvuBf_Init first!\t\n");
    b.state().init_state = 1;

    ASSERT_EQ(setshape(b, 1), BF_OK);
    // A valid shape is in place first, so the comparison below shows that a refused geometry
    // leaves the earlier state untouched.
    const auto before = b.snapshot();
    EXPECT_EQ(setshape(b, 2, &out), BF_ERR_ARRAY_GEOMETRY);
    EXPECT_EQ(out, kErr + "[BF] array_geometry setting is not allow, it should be 0 or 1 !!\r\n");
    EXPECT_TRUE(b.snapshot() == before);
}

TEST(Geometry, LinearArrayIsAUniformLineAlongX) {
    BfBuffer b;
    configure(b, 16000, 5, 20);
    ASSERT_EQ(setshape(b, 0), BF_OK);
    // Microphone m sits at (m - 1.5) times the spacing: -0.075, -0.025, 0.025 and 0.075 m. The
    // products are formed in float because the comparison is exact.
    const float x[] = {-1.5f * 0.05f, -0.5f * 0.05f, 0.5f * 0.05f, 1.5f * 0.05f};
    for (int m = 0; m < 4; ++m) {
        EXPECT_EQ(b.state().mic_position[m].x, x[m]);
        EXPECT_EQ(b.state().mic_position[m].y, 0.0f);
    }
}

TEST(Geometry, HalfCircleOfSixCentimetres) {
    BfBuffer b;
    configure(b, 16000, 6, 20);
    ASSERT_EQ(setshape(b, 1), BF_OK);
    // The 6 cm is the diameter, so the radius is 0.03 m and the microphones sit at 180, 120, 60
    // and 0 degrees. Microphone 1 is then at x = -0.015 and y = 0.03 * sin(120) = 0.02598.
    const MicPosition* p = b.state().mic_position;
    EXPECT_NEAR(p[0].x, -0.03f, 1e-9);
    EXPECT_NEAR(p[3].x, 0.03f, 1e-9);
    EXPECT_LT(std::abs(p[0].y), 1e-8f);
    EXPECT_LT(std::abs(p[3].y), 1e-8f);
    EXPECT_NEAR(p[1].y, 0.026f, 1e-4);
    EXPECT_NEAR(p[2].y, 0.026f, 1e-4);
    EXPECT_NEAR(p[1].x, -0.015f, 1e-7);
    EXPECT_NEAR(p[2].x, 0.015f, 1e-7);

    // 4000 Hz (bin 128) at 343 m/s: the two raised microphones lead by
    // about 1.90 rad, the two on the x axis not at all.
    Complex d[4];
    bf_steering_vector(bf_steering_geometry(b.state()), 128, d);
    // The expected lead is 2 * pi * 4000 * 0.02598 / 343 = 1.904 rad. It is below pi, so atan2
    // returns it unwrapped.
    const float phase[] = {std::atan2(d[0].im, d[0].re), std::atan2(d[1].im, d[1].re),
                           std::atan2(d[2].im, d[2].re), std::atan2(d[3].im, d[3].re)};
    EXPECT_NEAR(phase[1], 1.90f, 0.005f);
    EXPECT_NEAR(phase[2], 1.90f, 0.005f);
    EXPECT_LT(std::abs(phase[0]), 1e-6f);
    EXPECT_LT(std::abs(phase[3]), 1e-6f);
}

TEST(Geometry, SteeringIsUnityAtDcAndWithoutAShape) {
    // Geometry -1 stands for no Setshape call at all.
    for (int geometry = -1; geometry <= 1; ++geometry) {
        BfBuffer b;
        configure(b, 48000, 10, 20);
        if (geometry >= 0) {
            ASSERT_EQ(setshape(b, static_cast<uint32_t>(geometry)), BF_OK);
        }
        for (int k = 0; k < kBins; ++k) {
            // With a shape set, unity is required only at bin 0, where no delay can turn the
            // phase; without one, every bin is checked.
            if (geometry >= 0 && k > 0) break;
            Complex d[4];
            bf_steering_vector(bf_steering_geometry(b.state()), k, d);
            for (const Complex& dm : d) {
                ASSERT_EQ(dm.re, 1.0f) << geometry << " bin " << k;
                ASSERT_EQ(dm.im, 0.0f) << geometry << " bin " << k;
            }
        }
    }
}

TEST(Geometry, LinearArrayIsSteeredBroadside) {
    BfBuffer b;
    // A 1 m spacing puts the outer microphones 1.5 m from the centre, which together with the high
    // rate magnifies any rounding error in the broadside delay.
    configure(b, 48000, 100, 20);
    ASSERT_EQ(setshape(b, 0), BF_OK);
    for (int k = 0; k < kBins; ++k) {
        Complex d[4];
        bf_steering_vector(bf_steering_geometry(b.state()), k, d);
        for (const Complex& dm : d) {
            // The real part can be exact because the cosine of so small a phase rounds to 1 in
            // float, while the sine keeps the residue.
            ASSERT_EQ(dm.re, 1.0f) << k;
            ASSERT_LT(std::abs(dm.im), 2e-5f) << k;
        }
    }
}

}  // namespace
}  // namespace ovu
