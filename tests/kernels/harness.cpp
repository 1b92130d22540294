/*
 * Draws repeatable test inputs from a seed, holds a kernel's outputs to a reference's and joins
 * the tables of variants into one. A row's function fills its inputs, runs both bodies between
 * begin and end, then compares the outputs. Every draw advances one generator state, so the order
 * of fills is part of what a seed reproduces. The checks share one failure text, where the first
 * message stays.
 */
#include "harness.h"

#include <bit>
#include <cfloat>
#include <cmath>
#include <algorithm>
#include <cstdio>
#include <limits>

// Has to remain a real call, hence noinline; the empty asm with its memory clobber keeps the
// compiler from dropping it or moving memory accesses across it.
extern "C" [[gnu::noinline]] void kernel_mark() { __asm__ volatile("" ::: "memory"); }

namespace ovu::kernel_test {
namespace {

bool same_bits(float a, float b) {
    return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b) || (std::isnan(a) && std::isnan(b));
}

std::string describe(float x) {
    char text[64];
    std::snprintf(text, sizeof text, "%.9g (0x%08x)", static_cast<double>(x), std::bit_cast<uint32_t>(x));
    return text;
}

// One unit in the last place at x (that of FLT_MAX beyond it).
double ulp_at(float x) {
    const float a = std::fabs(x);
    if (!std::isfinite(a)) return 0.0;
    // The gap above a, so a power of two gets the wider of its two: 2^-23 at 1.0f, and 2^-149 at
    // zero. At FLT_MAX the step up is infinite and the gap below, 2^104, is used.
    const float up = std::nextafter(a, std::numeric_limits<float>::infinity());
    return std::isfinite(up) ? static_cast<double>(up) - static_cast<double>(a)
                             : static_cast<double>(a) - static_cast<double>(std::nextafter(a, 0.0f));
}

}  // namespace

std::string Contract::text() const {
    if (bitwise()) return "to the bit";
    if (own) return "within the bound stated";
    char text[128];
    std::string s = "within";
    if (relative != 0.0) std::snprintf(text, sizeof text, " %g relative", relative), s += text;
    // The word "within" has six characters, so a longer string already holds a term and needs the
    // plus: within 1e-06 relative + 1e-09 absolute.
    if (absolute != 0.0) std::snprintf(text, sizeof text, "%s %g absolute", s.size() > 6 ? " +" : "", absolute), s += text;
    if (ulps != 0.0) std::snprintf(text, sizeof text, "%s %g units in the last place", s.size() > 6 ? " +" : "", ulps), s += text;
    return s;
}

Trial::Trial(uint32_t seed, Inputs inputs, const Contract& contract, Bench* bench)
    : state_(seed * 2654435761u + 12345u), inputs_(inputs), contract_(contract), bench_(bench) {}

uint32_t Trial::next() {
    state_ = state_ * 1664525u + 1013904223u;
    // The low bits of a generator modulo 2^32 repeat quickly (the lowest alternates), so high bits
    // are folded in for callers that test next() & 1.
    return state_ ^ (state_ >> 15);
}

// The high word of the 64-bit product scales the draw without a division: n = 6 and a draw of
// 0x80000000 give 3. n must be positive.
int Trial::below(int n) { return static_cast<int>((static_cast<uint64_t>(next()) * static_cast<uint64_t>(n)) >> 32); }

float Trial::uniform(float lo, float hi) {
    return lo + (hi - lo) * static_cast<float>(next() >> 8) / 16777216.0f;
}

float Trial::value(const Domain& d) {
    const bool negative = d.negative && (next() & 1u) != 0;
    const float sign = negative ? -1.0f : 1.0f;
    // A case the domain lacks breaks out to an ordinary value, so kPowers, which has three of the
    // six, gets an edge about once in ten.
    if (edges() && below(5) == 0) {
        switch (below(6)) {
            case 0:
                if (d.zeros) return sign * 0.0f;
                break;
            case 1:
                // Multiples 1 to 2^22 of the smallest subnormal, so the result is neither zero nor
                // a normal number.
                if (d.subnormal) return sign * std::ldexp(static_cast<float>(1 + below(1 << 22)), -149);
                break;
            case 2:
                if (d.infinite) return sign * std::numeric_limits<float>::infinity();
                break;
            case 3:
                if (d.nan) return std::numeric_limits<float>::quiet_NaN();
                break;
            case 4:
                if (d.largest) return sign * FLT_MAX;
                break;
            default:
                // The range's ends themselves.
                return sign * std::exp2((next() & 1u) != 0 ? d.low_exponent : d.high_exponent);
        }
    }
    return sign * std::exp2(uniform(d.low_exponent, d.high_exponent));
}

void Trial::fill(float* x, int n, const Domain& d) {
    for (int i = 0; i < n; ++i) x[i] = value(d);
}

void Trial::fill(int16_t* x, int n) {
    static constexpr int16_t kEdgeSamples[] = {INT16_MIN, INT16_MAX, 0, -1, 1, INT16_MIN + 1};
    for (int i = 0; i < n; ++i) {
        x[i] = edges() && below(4) == 0 ? kEdgeSamples[below(6)] : static_cast<int16_t>(next() >> 16);
    }
}

void Trial::begin(bool variant) {
    if (bench_ == nullptr) return;
    // Adding one keeps row 0 signed: 1 for the variant, -1 for the reference. The label goes in
    // before the mark, so the vector's growth falls outside the marked span.
    bench_->labels.push_back(variant ? 1 + bench_->row : -1 - bench_->row);
    kernel_mark();
}

void Trial::end(bool) {
    if (bench_ != nullptr) kernel_mark();
}

void Trial::fail(const std::string& message) {
    if (failure_.empty()) failure_ = message;
}

void Trial::require(bool ok, const std::string& what) {
    if (!ok) fail(what);
}

void Trial::within_bound(const char* what, int index, double got, double want, double bound) {
    const double diff = std::fabs(got - want);
    if (bound > 0.0 && std::isfinite(diff)) worst_share_ = std::max(worst_share_, diff / bound);
    // Written as a negation so that a NaN difference fails, which includes that of two equal
    // infinities.
    if (!(diff <= bound)) {
        char text[160];
        std::snprintf(text, sizeof text, "[%d]: %.9g, the reference %.9g (bound %.3g)", index, got, want, bound);
        fail(std::string(what) + text);
    }
}

void Trial::compare(const char* what, const float* got, const float* want, int n, const Contract& c) {
    for (int i = 0; i < n && failure_.empty(); ++i) {
        const float g = got[i], w = want[i];
        if (c.bitwise()) {
            if (!same_bits(g, w)) fail(std::string(what) + "[" + std::to_string(i) + "]: " + describe(g) + ", the reference " + describe(w));
            continue;
        }
        // The bound means nothing here: NaN passes with NaN and an infinity with its equal, while
        // FLT_MAX against infinity fails.
        if (!std::isfinite(w) || !std::isfinite(g)) {
            if (!same_bits(g, w) && !(g == w)) {
                fail(std::string(what) + "[" + std::to_string(i) + "]: " + describe(g) + ", the reference " + describe(w));
            }
            continue;
        }
        // With 2 ulps alone and a reference of 1 the bound is 2^-22. kOwnBound has zero terms, so
        // here it would demand equal values.
        const double bound = c.relative * std::fabs(static_cast<double>(w)) + c.absolute + c.ulps * ulp_at(w);
        const double diff = std::fabs(static_cast<double>(g) - static_cast<double>(w));
        if (bound > 0.0) worst_share_ = std::max(worst_share_, diff / bound);
        if (!(diff <= bound)) {
            fail(std::string(what) + "[" + std::to_string(i) + "]: " + describe(g) + ", the reference " + describe(w) +
                 " (" + c.text() + ")");
        }
    }
}

void Trial::expect(const char* what, const float* got, const float* want, int n) {
    compare(what, got, want, n, contract_);
}
void Trial::expect(const char* what, const float* got, const float* want, int n, const Contract& contract) {
    compare(what, got, want, n, contract);
}
void Trial::expect(const char* what, const Complex* got, const Complex* want, int n) {
    // Compared as 2n consecutive floats, so a reported index counts floats: [5] is the second
    // float of element 2.
    compare(what, &got->re, &want->re, 2 * n, contract_);
}
void Trial::same(const char* what, const float* got, const float* want, int n) {
    compare(what, got, want, n, kBitwise);
}
void Trial::same(const char* what, const int16_t* got, const int16_t* want, int n) {
    for (int i = 0; i < n && failure_.empty(); ++i) {
        if (got[i] != want[i]) {
            fail(std::string(what) + "[" + std::to_string(i) + "]: " + std::to_string(got[i]) + ", the reference " +
                 std::to_string(want[i]));
        }
    }
}
void Trial::same(const char* what, const int32_t* got, const int32_t* want, int n) {
    for (int i = 0; i < n && failure_.empty(); ++i) {
        if (got[i] != want[i]) {
            fail(std::string(what) + "[" + std::to_string(i) + "]: " + std::to_string(got[i]) + ", the reference " +
                 std::to_string(want[i]));
        }
    }
}
void Trial::same(const char* what, const uint32_t* got, const uint32_t* want, int n) {
    // The signed view leaves equality unchanged, but a failure prints through it: 0xFFFFFFFF shows
    // as -1.
    same(what, reinterpret_cast<const int32_t*>(got), reinterpret_cast<const int32_t*>(want), n);
}

std::vector<Variant> all_variants() {
    std::vector<Variant> all;
    for (auto part : {stft_and_beam_variants, spatial_variants, suppressor_variants, smoothing_variants,
                      detector_variants, echo_variants}) {
        for (const Variant& v : part()) all.push_back(v);
    }
    return all;
}

}  // namespace ovu::kernel_test
