// The dereverberation's step of one group of four bins: the prediction
// error of each microphone from the stacked past frames, the output kept
// no louder than the input, and the recursive least squares update of the
// inverse correlation (its upper triangle, its trace bounded) and of the
// prediction filter, one bin at a time (the reference) or four in the
// lanes.
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "kernels/kernels.h"
#include "kernels/lanes.h"

namespace ovu::kernels {
namespace {

constexpr int kLanes = 4;
constexpr float kPowerFloor = 1e-6f;  // lambda at least this share of the input power
constexpr float kTinyPower = 1e-20f;  // below it a bin's frame counts as silent

// Offsets into a group's P: row i of the upper triangle starts at
// i vars - i (i - 1) / 2.
int packed_row(int vars, int i) { return i * vars - i * (i - 1) / 2; }

// The step is written once over two lane types: one bin (the plain
// reference, a lane index picking it out of the group's rows) or the four
// side by side (F4, the lane index unused). The same operations in the
// same order either way, so the two give the same bits.
struct OneLane {
    using V = float;
    using M = bool;
    static V load(const float* p, int lane) { return p[lane]; }
    static void store(float* p, int lane, V v) { p[lane] = v; }
    static V splat(float a) { return a; }
    static V select(M m, V a, V b) { return m ? a : b; }
    static M greater(V a, V b) { return a > b; }
    static M at_most(V a, V b) { return a <= b; }
    static M finite(V a) { return std::isfinite(a); }
    static M both(M a, M b) { return a && b; }
    static M negate(M a) { return !a; }
    static bool on(M m, int) { return m; }
    static float lane_value(V v, int) { return v; }
};
struct FourLanes {
    using V = F4;
    using M = LaneMask;
    static V load(const float* p, int) { return f4_load(p); }
    static void store(float* p, int, V v) { f4_store(p, v); }
    static V splat(float a) { return f4_splat(a); }
    static V select(M m, V a, V b) { return f4_select(m, a, b); }
    static M greater(V a, V b) { return f4_greater(a, b); }
    static M at_most(V a, V b) { return f4_less_equal(a, b); }
    static M finite(V a) { return f4_finite(a); }
    static M both(M a, M b) { return f4_and(a, b); }
    static M negate(M a) { return ~a; }
    static bool on(M m, int lane) { return ((lane_bits(m) >> lane) & 1u) != 0; }
    static float lane_value(V v, int lane) { return f4_lane(v, lane); }
};

template <class L>
uint32_t group_step(const DereverbGroup& d, int lane) {
    using V = typename L::V;
    using M = typename L::M;
    float* gf = d.filter;
    float* gp = d.inverse;
    const int vars = d.vars;

    // The stacked past frames and their power.
    V xr[kDereverbMaxVars], xi[kDereverbMaxVars];
    V past = L::splat(0.0f);
    for (int j = 0; j < d.taps; ++j) {
        for (int m = 0; m < kMics; ++m) {
            const float* at = d.past[j] + static_cast<size_t>(m) * 2 * kLanes;
            const V re = L::load(at, lane), im = L::load(at + kLanes, lane);
            xr[j * kMics + m] = re;
            xi[j * kMics + m] = im;
            past = past + re * re + im * im;
        }
    }
    // e = x - G^H x~: conj(G) x~ per microphone.
    V er[kMics], ei[kMics];
    V input = L::splat(0.0f), error = L::splat(0.0f);
    for (int m = 0; m < kMics; ++m) {
        V sr = L::splat(0.0f), si = L::splat(0.0f);
        for (int n = 0; n < vars; ++n) {
            const float* gnm = gf + (static_cast<size_t>(n) * kMics + m) * 2 * kLanes;
            const V cr = L::load(gnm, lane), ci = L::load(gnm + kLanes, lane);
            sr = sr + (cr * xr[n] + ci * xi[n]);
            si = si + (cr * xi[n] - ci * xr[n]);
        }
        const float* at = d.current + static_cast<size_t>(m) * 2 * kLanes;
        const V x_re = L::load(at, lane), x_im = L::load(at + kLanes, lane);
        er[m] = x_re - sr;
        ei[m] = x_im - si;
        input = input + x_re * x_re + x_im * x_im;
        error = error + er[m] * er[m] + ei[m] * ei[m];
    }
    // The output never exceeds the input: a bin whose error has more power
    // keeps its input.
    const M keep_error = L::at_most(error, input);
    const int lanes = std::is_same_v<L, OneLane> ? 1 : kLanes;
    for (int i = 0; i < lanes; ++i) {
        const int at_lane = std::is_same_v<L, OneLane> ? lane : i;
        if (at_lane >= d.bins || !L::on(keep_error, i)) continue;
        for (int m = 0; m < kMics; ++m) d.spectrum[at_lane][m] = {L::lane_value(er[m], i), L::lane_value(ei[m], i)};
    }

    // The desired signal's power: the error's (the input's, 0.4 dB worse
    // in the rooms), no less than a share of the input's.
    const V floor = L::splat(kPowerFloor) * input * L::splat(1.0f / kMics) + L::splat(kTinyPower);
    V lambda = error * L::splat(1.0f / kMics);
    lambda = L::select(L::greater(lambda, floor), lambda, floor);

    // u = P x~, P Hermitian from its upper triangle.
    V ur[kDereverbMaxVars], ui[kDereverbMaxVars];
    for (int i = 0; i < vars; ++i) ur[i] = L::splat(0.0f), ui[i] = L::splat(0.0f);
    for (int i = 0; i < vars; ++i) {
        const float* row = gp + static_cast<size_t>(packed_row(vars, i)) * 2 * kLanes;
        for (int j = i; j < vars; ++j) {
            const V pr = L::load(row + (j - i) * 2 * kLanes, lane);
            const V pi = L::load(row + (j - i) * 2 * kLanes + kLanes, lane);
            ur[i] = ur[i] + (pr * xr[j] - pi * xi[j]);
            ui[i] = ui[i] + (pr * xi[j] + pi * xr[j]);
            if (j > i) {
                // conj(P_ij) x~_i into u_j
                ur[j] = ur[j] + (pr * xr[i] + pi * xi[i]);
                ui[j] = ui[j] + (pr * xi[i] - pi * xr[i]);
            }
        }
    }
    V quad = L::splat(0.0f);
    for (int i = 0; i < vars; ++i) quad = quad + (xr[i] * ur[i] + xi[i] * ui[i]);
    const V gamma = L::splat(d.forget) * lambda + quad;
    // Bins with nothing in the past frames learn nothing; a gain that is
    // not positive and finite starts the bin afresh.
    const M sound = L::greater(past, L::splat(kTinyPower));
    const M sane = L::both(L::greater(gamma, L::splat(0.0f)), L::finite(gamma));
    const M learn = L::both(sound, sane);
    const V inv_gamma = L::splat(1.0f) / L::select(learn, gamma, L::splat(1.0f));
    // P <- (P - k u^H) / alpha over the upper triangle, with k = u / gamma;
    // the division left out where it would take the trace past the bound.
    V trace = L::splat(0.0f);
    for (int i = 0; i < vars; ++i) {
        const float* row = gp + static_cast<size_t>(packed_row(vars, i)) * 2 * kLanes;
        trace = trace + (L::load(row, lane) - ur[i] * ur[i] * inv_gamma - ui[i] * ui[i] * inv_gamma);
    }
    const V scale = L::select(L::at_most(trace * L::splat(d.inv_forget), L::splat(d.trace_bound)),
                              L::splat(d.inv_forget), L::splat(1.0f));
    M healthy = learn;
    for (int i = 0; i < vars; ++i) {
        float* row = gp + static_cast<size_t>(packed_row(vars, i)) * 2 * kLanes;
        const V kr = ur[i] * inv_gamma, ki = ui[i] * inv_gamma;
        for (int j = i; j < vars; ++j) {
            float* pr_at = row + (j - i) * 2 * kLanes;
            const V pr = L::load(pr_at, lane), pi = L::load(pr_at + kLanes, lane);
            // k_i conj(u_j)
            const V new_pr = (pr - (kr * ur[j] + ki * ui[j])) * scale;
            const V new_pi = j == i ? L::splat(0.0f) : (pi - (ki * ur[j] - kr * ui[j])) * scale;
            L::store(pr_at, lane, L::select(learn, new_pr, pr));
            L::store(pr_at + kLanes, lane, L::select(learn, new_pi, pi));
            if (j == i) healthy = L::both(healthy, L::both(L::greater(new_pr, L::splat(0.0f)), L::finite(new_pr)));
        }
    }
    // G <- G + k e^H where P stayed positive and finite.
    for (int n = 0; n < vars; ++n) {
        const V kr = ur[n] * inv_gamma, ki = ui[n] * inv_gamma;
        for (int m = 0; m < kMics; ++m) {
            float* gnm = gf + (static_cast<size_t>(n) * kMics + m) * 2 * kLanes;
            const V cr = L::load(gnm, lane), ci = L::load(gnm + kLanes, lane);
            // k conj(e)
            L::store(gnm, lane, L::select(healthy, cr + (kr * er[m] + ki * ei[m]), cr));
            L::store(gnm + kLanes, lane, L::select(healthy, ci + (ki * er[m] - kr * ei[m]), ci));
        }
    }
    // The lanes that went wrong, for the stage to start afresh.
    const M failed = L::both(sound, L::negate(healthy));
    uint32_t lanes_failed = 0;
    for (int i = 0; i < lanes; ++i) {
        const int at_lane = std::is_same_v<L, OneLane> ? lane : i;
        if (L::on(failed, i) && at_lane < d.bins) lanes_failed |= 1u << at_lane;
    }
    return lanes_failed;
}

}  // namespace

uint32_t dereverb_group_plain(const DereverbGroup& d) {
    uint32_t failed = 0;
    for (int lane = 0; lane < kLanes && lane < d.bins; ++lane) failed |= group_step<OneLane>(d, lane);
    return failed;
}

uint32_t dereverb_group_lanes(const DereverbGroup& d) { return group_step<FourLanes>(d, 0); }

}  // namespace ovu::kernels
