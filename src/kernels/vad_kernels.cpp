// The voice activity detector's subframe energies.
#include "kernels/kernels.h"
#include "kernels/lanes.h"

namespace ovu::kernels {
namespace {

// Positions of the four bands in the 160-sample scratch and the length of
// each of their four subframes.
constexpr int kBandStart[kVadBandCount] = {0, 48, 64, 96};
constexpr int kBandSubframe[kVadBandCount] = {4, 4, 8, 16};

}  // namespace

void vad_subframe_energies_plain(const int16_t* scratch, int32_t (*sub)[kVadSubframes]) {
    for (int b = 0; b < kVadBandCount; ++b) {
        const int len = kBandSubframe[b];
        for (int j = 0; j < kVadSubframes; ++j) {
            const int16_t* v = scratch + kBandStart[b] + j * len;
            int32_t sum = 0;
            for (int i = 0; i < len; ++i) {
                const int32_t x = v[i] >> 3;
                sum += x * x;
            }
            sub[b][j] = sum;
        }
    }
}

void vad_subframe_energies_lanes(const int16_t* scratch, int32_t (*sub)[kVadSubframes]) {
#if defined(OVU_LANES_NEON)
    // The squares of (v >> 3), four to a register; the subframe sums by
    // pairwise additions.
    const auto squares = [&](int at, int32x4_t& a, int32x4_t& b) {
        const int16x8_t v = vshrq_n_s16(vld1q_s16(scratch + at), 3);
        a = vmull_s16(vget_low_s16(v), vget_low_s16(v));
        b = vmull_s16(vget_high_s16(v), vget_high_s16(v));
    };
    // Sums of the lanes of x, y, z and w, in that order.
    const auto lane_sums = [](int32x4_t x, int32x4_t y, int32x4_t z, int32x4_t w) {
        const int32x2_t xy = vpadd_s32(vpadd_s32(vget_low_s32(x), vget_high_s32(x)),
                                       vpadd_s32(vget_low_s32(y), vget_high_s32(y)));
        const int32x2_t zw = vpadd_s32(vpadd_s32(vget_low_s32(z), vget_high_s32(z)),
                                       vpadd_s32(vget_low_s32(w), vget_high_s32(w)));
        return vcombine_s32(xy, zw);
    };
    int32x4_t q[16];
    // Bands 0 and 1: four subframes of 4.
    for (int b = 0; b < 2; ++b) {
        squares(kBandStart[b], q[0], q[1]);
        squares(kBandStart[b] + 8, q[2], q[3]);
        vst1q_s32(sub[b], lane_sums(q[0], q[1], q[2], q[3]));
    }
    // Band 2: four subframes of 8.
    for (int j = 0; j < 4; ++j) squares(kBandStart[2] + 8 * j, q[2 * j], q[2 * j + 1]);
    vst1q_s32(sub[2], lane_sums(vaddq_s32(q[0], q[1]), vaddq_s32(q[2], q[3]), vaddq_s32(q[4], q[5]),
                                vaddq_s32(q[6], q[7])));
    // Band 3: four subframes of 16.
    for (int j = 0; j < 8; ++j) squares(kBandStart[3] + 8 * j, q[2 * j], q[2 * j + 1]);
    int32x4_t f[4];
    for (int j = 0; j < 4; ++j)
        f[j] = vaddq_s32(vaddq_s32(q[4 * j], q[4 * j + 1]), vaddq_s32(q[4 * j + 2], q[4 * j + 3]));
    vst1q_s32(sub[3], lane_sums(f[0], f[1], f[2], f[3]));
#else
    // The compiler's own vectorisation of the plain sums serves elsewhere.
    vad_subframe_energies_plain(scratch, sub);
#endif
}

void round_q11_to_s16_plain(const int32_t* v, int16_t* out, int n) {
    for (int i = 0; i < n; ++i) {
        const int32_t r = ((v[i] >> 10) + 1) >> 1;
        out[i] = static_cast<int16_t>(r > INT16_MAX ? INT16_MAX : r < INT16_MIN ? INT16_MIN : r);
    }
}

void round_q11_to_s16_lanes(const int32_t* v, int16_t* out, int n) {
#if defined(OVU_LANES_NEON)
    // ((v >> 10) + 1) >> 1 is (v + 1024) >> 11, which the rounding shift
    // forms without overflow.
    int i = 0;
    for (; i + 4 <= n; i += 4) vst1_s16(out + i, vqrshrn_n_s32(vld1q_s32(v + i), 11));
    round_q11_to_s16_plain(v + i, out + i, n - i);
#else
    round_q11_to_s16_plain(v, out, n);
#endif
}

}  // namespace ovu::kernels
