#include "spatial/geometry.h"

#include <cmath>

namespace ovu {
namespace {

// Unit positions of the linear array, in multiples of the spacing.
constexpr float kLinearOffsets[kMics] = {-1.5f, -0.5f, 0.5f, 1.5f};

// Cosine and sine of 3.1415926 * t for t = 1, 2/3, 1/3, 0 (t stepped down
// by one third in single precision): 180, 120, 60 and 0 degrees to within
// 0.00002 degrees.
constexpr double kHalfCircleCos[kMics] = {-0.9999999999999986, -0.49999986094904697,
                                          0.5000001506086145, 0.9999999999999825};
constexpr double kHalfCircleSin[kMics] = {5.3589793170057245e-08, 0.8660254840655289,
                                          0.8660253168304971, -1.8725351095199477e-07};

constexpr double kPi = 3.1415926;

// Sine and cosine of the default look direction, 3.1415926 / 2: what
// bf_look_direction gives for 90 degrees, stored so that the default steering
// does not depend on the math library's last bit.
constexpr double kLookSin = 0.9999999999999997;
constexpr double kLookCos = 2.6794896585028633e-08;

constexpr float kBinWidthPerHz = 0.001953125f;  // 1 / 512: bin k lies at k * fs / 512
constexpr double kTwoPi = 6.2831852;            // 2 * 3.1415926

void steer_bin(const SteeringGeometry& geometry, const LookDirection& look, int k, Complex* d) {
    const float f = static_cast<float>(geometry.sample_rate) * static_cast<float>(k) * kBinWidthPerHz;
    const double kappa = static_cast<double>(f) * kTwoPi / static_cast<double>(geometry.sound_speed);
    for (int m = 0; m < kMics; ++m) {
        const MicPosition& pos = geometry.positions[m];
        const float p = static_cast<float>(static_cast<double>(pos.y) * look.sin +
                                           static_cast<double>(pos.x) * look.cos);
        const double phi = kappa * static_cast<double>(p);
        d[m] = {static_cast<float>(std::cos(phi)), static_cast<float>(std::sin(phi))};
    }
}

}  // namespace

LookDirection bf_look_direction(float degrees) {
    if (degrees == kDefaultLookDegrees) return {kLookCos, kLookSin};
    const double theta = kPi * (static_cast<double>(degrees) / 180.0);
    return {std::cos(theta), std::sin(theta)};
}

float bf_normalize_degrees(float degrees) {
    // fmod is exact; only the shift of a negative angle rounds, and a
    // rounding up to 360 is 0.
    double d = std::fmod(static_cast<double>(degrees), 360.0);
    if (d < 0.0) d += 360.0;
    const float r = static_cast<float>(d);
    return r >= 360.0f ? 0.0f : r;
}

void bf_place_linear(float spacing, std::span<MicPosition, kMics> positions) {
    for (int m = 0; m < kMics; ++m) positions[m] = {kLinearOffsets[m] * spacing, 0.0f};
}

void bf_place_half_circle(float spacing, std::span<MicPosition, kMics> positions) {
    const double radius = 0.5 * static_cast<double>(spacing);
    for (int m = 0; m < kMics; ++m) {
        positions[m] = {static_cast<float>(radius * kHalfCircleCos[m]), static_cast<float>(radius * kHalfCircleSin[m])};
    }
}

void bf_place_centred(std::span<const float, 2 * kMics> xy, std::span<MicPosition, kMics> positions) {
    double cx = 0.0, cy = 0.0;
    for (int m = 0; m < kMics; ++m) {
        cx += static_cast<double>(xy[2 * m]);
        cy += static_cast<double>(xy[2 * m + 1]);
    }
    cx /= kMics;
    cy /= kMics;
    for (int m = 0; m < kMics; ++m) {
        positions[m] = {static_cast<float>(static_cast<double>(xy[2 * m]) - cx),
                        static_cast<float>(static_cast<double>(xy[2 * m + 1]) - cy)};
    }
}

void bf_steering_vector(const SteeringGeometry& geometry, int k, Complex* d) {
    steer_bin(geometry, bf_look_direction(geometry.look_degrees), k, d);
}

void bf_steering_vectors(const SteeringGeometry& geometry, std::span<Complex[kMics], kBins> steering) {
    const LookDirection look = bf_look_direction(geometry.look_degrees);
    for (int k = 0; k < kBins; ++k) steer_bin(geometry, look, k, steering[k]);
}

}  // namespace ovu
