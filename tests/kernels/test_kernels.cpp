// The kernel harness's table as tests, one a variant, and its --bench mode:
//
//   ovu_kernel_tests [GoogleTest's options]
//   ovu_kernel_tests --bench=MARKS [SUBSTRING]
//
// --bench runs one trial of every variant (those whose kernel's name holds
// SUBSTRING), each call of a variant and of its reference between two
// calls of kernel_mark(), and reads the counting plugin's snapshots at
// kernel_mark from MARKS (bench/arm-cost --kernels runs it so under qemu): it
// prints the instructions and the weighted count (scalar 1, SIMD 2,
// division 14) per call of each.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common/denormals.h"
#include "harness.h"

// Runs each row of one table of kernel variants against its reference, either as parameterised
// GoogleTest cases or as a cost measurement. Both modes take a row by its index in the table,
// build a Trial from the row's contract and pass it to the row's run function. The tests then ask
// the Trial for a failure, while the bench mode pairs the recorded labels with counter snapshots
// taken at the marks. That pairing rests on order alone, so labels and marks must stay in step
// from the first pair to the last.
extern "C" void kernel_mark();

namespace ovu::kernel_test {
namespace {

constexpr int kTrials = 6;  // of each kind of inputs, unless a row says

const std::vector<Variant>& table() {
    // Built on the first call and kept, so an index names the same row in the test generator, the
    // test names and the bench sums.
    static const std::vector<Variant> t = all_variants();
    return t;
}

std::string row_name(int i) {
    const Variant& v = table()[static_cast<size_t>(i)];
    std::string name = std::string(v.kernel) + "_" + v.variant;
    for (char& c : name) {
        // GoogleTest takes only letters, digits and underscores in a parameter name. The cast
        // matters because isalnum is undefined for a negative char.
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return name;
}

class Kernel : public testing::TestWithParam<int> {};

TEST_P(Kernel, HoldsToItsReference) {
    const Variant& v = table()[static_cast<size_t>(GetParam())];
    // This must come before the run: a row with a reason for absence may have a null run function.
    if (v.absent != nullptr) GTEST_SKIP() << v.kernel << " " << v.variant << ": " << v.absent;
    const FlushDenormals flush;  // as in a frame
    const int trials = v.trials > 0 ? v.trials : kTrials;
    double worst = 0.0;
    for (const Inputs inputs : {Inputs::kRandom, Inputs::kEdges}) {
        for (int s = 0; s < trials; ++s) {
            // The seeds are 1, 2, 3 and on for random inputs and 1001, 1002, 1003 and on for edge
            // inputs, so a failure repeats with the same seed.
            Trial t(static_cast<uint32_t>(1 + s + (inputs == Inputs::kEdges ? 1000 : 0)), inputs, v.contract, nullptr);
            v.run(t);
            // ASSERT ends the test at the first failing trial, so later seeds and the edge inputs
            // may not have run.
            ASSERT_FALSE(t.failed()) << v.kernel << " " << v.variant << " against " << v.reference << " ("
                                     << v.contract.text() << "), " << (inputs == Inputs::kEdges ? "edge" : "random")
                                     << " inputs, trial " << s << ": " << t.failure();
            worst = std::max(worst, t.worst_share());
        }
    }
    if (!v.contract.bitwise()) {
        RecordProperty("largest_share_of_the_bound", std::to_string(worst));
        std::printf("%s %s: the largest difference %.2g of the bound\n", v.kernel, v.variant, worst);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Kernel, testing::Range(0, static_cast<int>(table().size())),
                         [](const testing::TestParamInfo<int>& row) { return row_name(row.param); });

TEST(KernelTable, NamesAreUniqueAndEveryRowHasAReference) {
    std::vector<std::string> names;
    for (int i = 0; i < static_cast<int>(table().size()); ++i) {
        names.push_back(row_name(i));
        const Variant& v = table()[static_cast<size_t>(i)];
        EXPECT_TRUE(v.reference != nullptr && *v.reference != '\0' && (v.run != nullptr || v.absent != nullptr)) << names.back();
    }
    std::sort(names.begin(), names.end());
    // adjacent_find compares neighbours only, so it finds duplicates just because the names were
    // sorted first.
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
}

// ----- --bench -----

struct Counts {
    long long simd = 0, fp = 0, div = 0, other = 0;
    long long instructions() const { return simd + fp + div + other; }
    // With simd 10, fp 5, div 1 and other 4, instructions() gives 20 and weighted() gives 20 + 5 +
    // 14 + 4 = 43.
    long long weighted() const { return 2 * simd + fp + 14 * div + other; }
};

int bench(const char* marks_path, const char* filter) {
    Bench b;
    // An empty pair first: what two marks cost themselves.
    b.labels.push_back(0);
    kernel_mark();
    kernel_mark();
    std::vector<int> rows;
    {
        const FlushDenormals flush;
        for (int i = 0; i < static_cast<int>(table().size()); ++i) {
            const Variant& v = table()[static_cast<size_t>(i)];
            // The filter is a case-sensitive substring of the kernel's name; the variant's name is
            // not searched.
            if (v.absent != nullptr || (filter != nullptr && std::strstr(v.kernel, filter) == nullptr)) continue;
            rows.push_back(i);
            b.row = i;
            Trial t(1, Inputs::kRandom, v.contract, &b);
            v.run(t);
        }
    }
    std::ifstream in(marks_path);
    std::vector<Counts> snapshots;
    Counts c;
    while (in >> c.simd >> c.fp >> c.div >> c.other) snapshots.push_back(c);
    // Each label owns two snapshots, so 3 labels need exactly 6. Any other number would shift the
    // pairs and charge costs to the wrong calls.
    if (snapshots.size() != 2 * b.labels.size()) {
        std::fprintf(stderr,
                     "ovu_kernel_tests: %s holds %zu snapshots for %zu marks: --bench runs under the counting "
                     "plugin (bench/arm-cost --kernels)\n",
                     marks_path, snapshots.size(), 2 * b.labels.size());
        return 2;
    }
    // Pair i is snapshots 2i and 2i + 1. The counts are running totals, so the difference is what
    // ran between the two marks.
    const auto cost = [&](size_t i) {
        Counts d;
        d.simd = snapshots[2 * i + 1].simd - snapshots[2 * i].simd;
        d.fp = snapshots[2 * i + 1].fp - snapshots[2 * i].fp;
        d.div = snapshots[2 * i + 1].div - snapshots[2 * i].div;
        d.other = snapshots[2 * i + 1].other - snapshots[2 * i].other;
        return d;
    };
    const Counts empty = cost(0);
    struct Sum {
        Counts total;
        int calls = 0;
    };
    std::vector<Sum> variant(table().size()), reference(table().size());
    for (size_t i = 1; i < b.labels.size(); ++i) {
        const int label = b.labels[i];
        // The label's sign picks the side and its size is the row plus one: 5 is the variant of
        // row 4, -5 the reference of row 4.
        Sum& s = label > 0 ? variant[static_cast<size_t>(label - 1)] : reference[static_cast<size_t>(-label - 1)];
        const Counts d = cost(i);
        // The marks' own cost is taken off once per call, since every call has its own pair.
        s.total.simd += d.simd - empty.simd;
        s.total.fp += d.fp - empty.fp;
        s.total.div += d.div - empty.div;
        s.total.other += d.other - empty.other;
        ++s.calls;
    }
    std::printf("| kernel | variant | instructions | weighted | reference | instructions | weighted | weighted, variant / reference |\n");
    std::printf("|---|---|---|---|---|---|---|---|\n");
    for (const int i : rows) {
        const Variant& v = table()[static_cast<size_t>(i)];
        const Sum& a = variant[static_cast<size_t>(i)];
        const Sum& r = reference[static_cast<size_t>(i)];
        // A row that ran but recorded no variant call has no average; going on would divide by
        // zero.
        if (a.calls == 0) continue;
        const double ai = static_cast<double>(a.total.instructions()) / a.calls;
        const double aw = static_cast<double>(a.total.weighted()) / a.calls;
        std::printf("| `%s` | %s | %.0f | %.0f |", v.kernel, v.variant, ai, aw);
        if (r.calls > 0) {
            const double ri = static_cast<double>(r.total.instructions()) / r.calls;
            const double rw = static_cast<double>(r.total.weighted()) / r.calls;
            std::printf(" %s | %.0f | %.0f | %.2f |\n", v.reference, ri, rw, rw > 0 ? aw / rw : 0.0);
        } else {
            std::printf(" %s | | | |\n", v.reference);
        }
    }
    return 0;
}

}  // namespace
}  // namespace ovu::kernel_test

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        // Looked for before GoogleTest sees the arguments, so a bench run never starts the tests.
        // The argument right after it, if there is one, becomes the filter.
        if (std::strncmp(argv[i], "--bench=", 8) == 0) {
            return ovu::kernel_test::bench(argv[i] + 8, i + 1 < argc ? argv[i + 1] : nullptr);
        }
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
