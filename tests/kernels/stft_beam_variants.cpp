// The table's rows of the short-time analysis and synthesis and the beam.
#include <cmath>
#include <cstring>
#include <memory>

#include "harness.h"
#include "kernels/kernels.h"

namespace ovu::kernel_test {
namespace {

using namespace kernels;

// Both kernels read the same input and write through their own list of channel pointers, so a
// difference can only come from the kernels.
void deinterleave_hop(Trial& t) {
    alignas(16) int16_t input[kMics * kFrameSamples];
    t.fill(input, kMics * kFrameSamples);
    alignas(16) float got[kMics][kFrameSamples], want[kMics][kFrameSamples];
    // The four initializers tie this list to kMics being 4. A smaller kMics would not compile, and
    // a larger one would leave null pointers at the end.
    float* const g[kMics] = {got[0], got[1], got[2], got[3]};
    float* const w[kMics] = {want[0], want[1], want[2], want[3]};
    t.variant([&] { deinterleave_hop_lanes(input, g); });
    t.reference([&] { deinterleave_hop_plain(input, w); });
    // The rows of got and want are contiguous, so one comparison started at row 0 covers all the
    // microphones. A difference at index i belongs to microphone i / kFrameSamples, sample i %
    // kFrameSamples.
    t.same("to", got[0], want[0], kMics * kFrameSamples);
}

void first_microphone(Trial& t) {
    alignas(16) int16_t input[kMics * kFrameSamples], got[kFrameSamples], want[kFrameSamples];
    t.fill(input, kMics * kFrameSamples);
    t.variant([&] { first_microphone_lanes(input, got); });
    t.reference([&] { first_microphone_plain(input, want); });
    t.same("mono", got, want, kFrameSamples);
}

void hop_to_floats(Trial& t) {
    alignas(16) int16_t samples[kFrameSamples];
    alignas(16) float got[kFrameSamples], want[kFrameSamples];
    t.fill(samples, kFrameSamples);
    t.variant([&] { hop_to_floats_lanes(samples, got); });
    t.reference([&] { hop_to_floats_plain(samples, want); });
    t.same("to", got, want, kFrameSamples);
}

void window_scaled(Trial& t) {
    constexpr int kN = kFftSize;
    alignas(16) float window[kN], from[kN], got[kN], want[kN];
    t.fill(window, kN, kAnyFloat);
    t.fill(from, kN, kAnyFloat);
    // A scale of 1 (the product left out) and others, the edges among them.
    for (const float scale : {1.0f, t.value(kAnyFloat), 0.7f}) {
        // The length is a multiple of 8 from 8 up to kN: a draw of 0 gives 8, 5 gives 48 and kN /
        // 8 - 1 gives kN.
        const int n = 8 * (1 + t.below(kN / 8));
        t.variant([&] { window_scaled_lanes(window, scale, from, got, n); });
        t.reference([&] { window_scaled_plain(window, scale, from, want, n); });
        // Only the first n entries were written in this pass. Those after them are uninitialized
        // or left from an earlier scale, so they must stay out of the comparison.
        t.same("to", got, want, n);
    }
}

void window_mics_hop(Trial& t) {
    auto from = std::make_unique<float[]>(kMics * kFftSize);
    auto got = std::make_unique<float[]>(kMics * kFftSize), want = std::make_unique<float[]>(kMics * kFftSize);
    alignas(16) float window[kFftSize];
    t.fill(window, kFftSize, kAnyFloat);
    t.fill(from.get(), kMics * kFftSize, kAnyFloat);
    // The entries past each hop are not the kernel's: alike in both.
    std::memset(got.get(), 0, kMics * kFftSize * sizeof(float));
    std::memset(want.get(), 0, kMics * kFftSize * sizeof(float));
    t.variant([&] { window_mics_hop_lanes(window, from.get(), got.get()); });
    t.reference([&] { window_mics_hop_plain(window, from.get(), want.get()); });
    // The comparison spans the whole buffers, not just the hops, so a nonzero value written past a
    // hop by one kernel alone shows up against the other's zeros.
    t.same("to", got.get(), want.get(), kMics * kFftSize);
}

void scatter_bins(Trial& t) {
    // Each microphone's spectrum apart, and (as the analysis lays them)
    // inside the rows' bytes after the row of its own bin.
    alignas(16) static Complex spectra[kMics][kBins + 1];
    alignas(16) static Complex got[kBins][kMics], want[kBins][kMics];
    t.fill(&spectra[0][0], kMics * (kBins + 1), kAnyFloat);
    // With 257 bins, the extra entry makes each spectrum 258 * 8 = 2064 bytes, a multiple of 16,
    // so every pointer here keeps the array's 16-byte alignment.
    const Complex* const s[kMics] = {spectra[0], spectra[1], spectra[2], spectra[3]};
    std::memset(got, 0, sizeof got);
    std::memset(want, 0, sizeof want);
    t.variant([&] { scatter_bins_lanes(s, got); });
    t.reference([&] { scatter_bins_plain(s, want); });
    // The count is in floats, two for each Complex, which relies on re and im lying next to each
    // other.
    t.same("rows", &got[0][0].re, &want[0][0].re, 2 * kMics * kBins);

    // One spectrum in the rows' last kBins values, as the analysis lays
    // the last transform's output there.
    alignas(16) static Complex rows[2][kBins][kMics];
    t.fill(&rows[0][0][0], kBins * kMics, kAnyFloat);
    // Each call overwrites part of its own input here, so each needs its own copy. With a single
    // buffer the second kernel would read what the first had written.
    std::memcpy(rows[1], rows[0], sizeof rows[0]);
    // The third spectrum starts at entry 3 * 257 = 771 of the 1028 in the rows. Row k fills
    // entries 4k to 4k + 3, while source bin k sits at 771 + k: row 0 ends well before it, but row
    // 256 covers 1024 to 1027 and so its own source at 1027. Going upward, a kernel has to load a
    // bin before it stores that bin's row.
    const Complex* const a[kMics] = {spectra[0], spectra[1], &rows[0][0][0] + (kMics - 1) * kBins, spectra[3]};
    const Complex* const b[kMics] = {spectra[0], spectra[1], &rows[1][0][0] + (kMics - 1) * kBins, spectra[3]};
    t.variant([&] { scatter_bins_lanes(a, rows[0]); });
    t.reference([&] { scatter_bins_plain(b, rows[1]); });
    t.same("rows over a spectrum", &rows[0][0][0].re, &rows[1][0][0].re, 2 * kMics * kBins);
}

void overlap_add(Trial& t) {
    alignas(16) float frame[kFftSize], window[kFftSize], acc_got[kFftSize], acc_want[kFftSize];
    alignas(16) int16_t got[kFrameSamples], want[kFrameSamples];
    // Samples beyond full scale both ways, NaNs (silent samples) and the
    // rest of the edges; accumulated sums at about the samples' scale.
    const Domain samples{-10.0f, 16.0f, true, true, true, true, true, true};
    for (const float window_gain : {1.0f, t.uniform(0.1f, 2.0f)}) {
        t.fill(frame, kFftSize, samples);
        t.fill(window, kFftSize, {-8.0f, 0.0f, false, true, true, false, false, false});
        t.fill(acc_got, kFftSize, samples);
        // The accumulator is both input and output, so each kernel gets its own copy with the same
        // starting sums.
        std::memcpy(acc_want, acc_got, sizeof acc_got);
        // The gain is drawn once, outside the two calls, so that both get the same value. With
        // edges on, about one draw in three takes it from the wide domain instead of 0.1 to 3.
        const float output_gain = t.edges() && t.below(3) == 0 ? t.value(kAnyFloat) : t.uniform(0.1f, 3.0f);
        t.variant([&] { overlap_add_lanes(frame, window, window_gain, acc_got, got, output_gain); });
        t.reference([&] { overlap_add_plain(frame, window, window_gain, acc_want, want, output_gain); });
        t.same("output", got, want, kFrameSamples);
        // The whole accumulator is compared because it is the state carried to the next hop: an
        // error there might not show in this hop's output.
        t.same("acc", acc_got, acc_want, kFftSize);
    }
}

void beam_sum(Trial& t) {
    alignas(16) static Complex weights[kBins][kMics], mics[kBins][kMics];
    alignas(16) static Complex got[kBins], want[kBins];
    t.fill(&weights[0][0], kBins * kMics, kAnyFloat);
    t.fill(&mics[0][0], kBins * kMics, kAnyFloat);
    t.variant([&] { beam_sum_lanes(weights, mics, got); });
    t.reference([&] { beam_sum_plain(weights, mics, want); });
    t.same("beam", got, want, kBins);
}

// Each term's second product and its difference or sum may be fused: a
// unit in the last place per term of the products' magnitudes.
void beam_sum_fast_row(Trial& t) {
    alignas(16) static Complex weights[kBins][kMics], mics[kBins][kMics];
    alignas(16) static Complex got[kBins], want[kBins];
    // The bound below is a sum of the products' magnitudes, so an infinity or a NaN among the
    // inputs would leave no usable bound.
    const Domain finite{-20.0f, 20.0f, true, true, true, false, false, false};
    t.fill(&weights[0][0], kBins * kMics, finite);
    t.fill(&mics[0][0], kBins * kMics, finite);
    t.variant([&] { beam_sum_fast(weights, mics, got); });
    t.reference([&] { beam_sum_plain(weights, mics, want); });
    for (int k = 0; k < kBins && !t.failed(); ++k) {
        double re = 0.0, im = 0.0;
        for (int m = 0; m < kMics; ++m) {
            const Complex w = weights[k][m], x = mics[k][m];
            // The product of two floats is exact in double. Magnitudes are summed so that
            // cancellation cannot shrink the bound: products 3 and -3 add up to 0 but count as 6
            // here. It also makes the bound independent of the signs with which the terms are
            // combined.
            re += std::fabs(static_cast<double>(w.re) * x.re) + std::fabs(static_cast<double>(w.im) * x.im);
            im += std::fabs(static_cast<double>(x.re) * w.im) + std::fabs(static_cast<double>(w.re) * x.im);
        }
        // The factor 4 * 2^-24 scales the summed magnitudes: a sum of 8 allows a difference of
        // 2^-19, about 1.9e-6. If every product is 0, the bound is 0 too.
        t.within_bound("beam re", k, got[k].re, want[k].re, 4 * std::ldexp(re, -24));
        t.within_bound("beam im", k, got[k].im, want[k].im, 4 * std::ldexp(im, -24));
    }
}

void reciprocal(Trial& t) {
    // Positive and negative normal floats whose reciprocal is normal.
    constexpr int kN = 256;
    float x[kN], got[kN], want[kN];
    // The bounds are exponents of two. The reciprocal of 2^125 is 2^-125, still above the smallest
    // normal float, 2^-126.
    t.fill(x, kN, {-125.0f, 125.0f, true, false, false, false, false, false});
    t.variant([&] {
        for (int i = 0; i < kN; ++i) got[i] = reciprocal_fast(x[i]);
    });
    t.reference([&] {
        for (int i = 0; i < kN; ++i) want[i] = 1.0f / x[i];
    });
    // Unlike same, which compares to the bit, expect applies the tolerance of this row in the
    // table, two units in the last place.
    t.expect("1 / x", got, want, kN);
}

}  // namespace

// The functions above have internal linkage, so the harness reaches them only through this table,
// and a new one needs a row here. The contract in a row has to fit the check its function makes:
// kBitwise goes with same, kOwnBound with within_bound, and within_ulps with expect. The two
// beam_sum rows share a kernel name and are told apart by the variant, lanes or fast.
std::vector<Variant> stft_and_beam_variants() {
    return {
        {"deinterleave_hop", "lanes", "deinterleave_hop_plain", kBitwise, nullptr, deinterleave_hop},
        {"first_microphone", "lanes", "first_microphone_plain", kBitwise, nullptr, first_microphone},
        {"hop_to_floats", "lanes", "hop_to_floats_plain", kBitwise, nullptr, hop_to_floats},
        {"window_scaled", "lanes", "window_scaled_plain", kBitwise, nullptr, window_scaled},
        {"window_mics_hop", "lanes", "window_mics_hop_plain", kBitwise, nullptr, window_mics_hop},
        {"scatter_bins", "lanes", "scatter_bins_plain", kBitwise, nullptr, scatter_bins},
        {"overlap_add", "lanes", "overlap_add_plain", kBitwise, nullptr, overlap_add},
        {"beam_sum", "lanes", "beam_sum_plain", kBitwise, nullptr, beam_sum},
        {"beam_sum", "fast", "beam_sum_plain, a unit per term of the products' magnitudes", kOwnBound, nullptr,
         beam_sum_fast_row},
        {"reciprocal", "fast", "the quotient 1 / x", within_ulps(2.0), nullptr, reciprocal},
    };
}

}  // namespace ovu::kernel_test
