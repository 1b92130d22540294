// The kernel harness: every variant of every kernel of src/kernels/ held
// to its reference over random inputs and over inputs strewn with the
// edge values (+-0, subnormals, +-inf, NaN, FLT_MAX, where the kernel's
// domain has them), to the bit where the variant's contract is bitwise and
// within a stated bound otherwise. A variant this build does not have is
// skipped with the reason. The same table gives, with --bench under the
// counting plugin (bench/arm-cost --kernels), the instructions of a call of each.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/constants.h"

namespace ovu::kernel_test {

// How a variant's outputs are held to the reference's. Bitwise: the same
// bits, any NaN matching any NaN. Otherwise |got - want| <= relative |want|
// + absolute + ulps units in the last place of want, infinities and NaNs
// where the reference has them.
struct Contract {
    double relative = 0.0;
    double absolute = 0.0;
    double ulps = 0.0;
    bool own = false;  // a bound per value, the row's reference text states it
    bool bitwise() const { return relative == 0.0 && absolute == 0.0 && ulps == 0.0 && !own; }
    std::string text() const;
};
inline constexpr Contract kBitwise{};
inline constexpr Contract kOwnBound{0.0, 0.0, 0.0, true};
constexpr Contract within_ulps(double ulps) { return {0.0, 0.0, ulps}; }
constexpr Contract within(double relative, double absolute = 0.0) { return {relative, absolute, 0.0}; }

// The values a kernel's floats take. Random values are sign (where
// signed) times 2^u, u uniform in [low_exponent, high_exponent]; an edge
// trial replaces about one in five of them with an edge value the domain
// has.
struct Domain {
    float low_exponent = -20.0f;
    float high_exponent = 20.0f;
    bool negative = true;   // negative values and -0
    bool zeros = true;      // +0 (and -0 when negative)
    bool subnormal = true;
    bool infinite = false;  // +inf (and -inf when negative)
    bool nan = false;
    bool largest = false;   // FLT_MAX (and -FLT_MAX when negative)
};
// Every float, edge values included.
inline constexpr Domain kAnyFloat{-40.0f, 40.0f, true, true, true, true, true, true};
// Powers and other non-negative quantities a stage holds: finite, from
// +0 and subnormals up to 2^40.
inline constexpr Domain kPowers{-40.0f, 40.0f, false, true, true, false, false, false};

enum class Inputs { kRandom, kEdges };

struct Bench;

// One run of a variant and its reference over one set of inputs.
class Trial {
  public:
    Trial(uint32_t seed, Inputs inputs, const Contract& contract, Bench* bench);

    Inputs inputs() const { return inputs_; }
    bool edges() const { return inputs_ == Inputs::kEdges; }
    uint32_t next();                      // the generator's next 32 bits
    int below(int n);                     // uniform in [0, n)
    float uniform(float lo, float hi);    // uniform in [lo, hi)
    float value(const Domain& d);
    void fill(float* x, int n, const Domain& d);
    void fill(Complex* x, int n, const Domain& d) { fill(&x->re, 2 * n, d); }
    // 16-bit samples, full scale; in an edge trial with the extremes and 0.
    void fill(int16_t* x, int n);

    // Runs the variant (under --bench between two marks) or the reference.
    template <class F>
    void variant(F&& f) {
        begin(true);
        f();
        end(true);
    }
    template <class F>
    void reference(F&& f) {
        begin(false);
        f();
        end(false);
    }

    // The outputs held to the contract (or to the bit: same); the first
    // failure of a trial is kept with where it happened.
    void expect(const char* what, const float* got, const float* want, int n);
    void expect(const char* what, const Complex* got, const Complex* want, int n);
    // The same to a contract of their own (outputs the row's contract does
    // not name).
    void expect(const char* what, const float* got, const float* want, int n, const Contract& contract);
    void same(const char* what, const float* got, const float* want, int n);
    void same(const char* what, const Complex* got, const Complex* want, int n) { same(what, &got->re, &want->re, 2 * n); }
    void same(const char* what, const int16_t* got, const int16_t* want, int n);
    void same(const char* what, const int32_t* got, const int32_t* want, int n);
    void same(const char* what, const uint32_t* got, const uint32_t* want, int n);
    // One value held to a bound of its own (the row's reference text
    // states it): |got - want| <= bound.
    void within_bound(const char* what, int index, double got, double want, double bound);
    // A check of the kernel's own (a stated property, not a comparison).
    void require(bool ok, const std::string& what);

    bool failed() const { return !failure_.empty(); }
    const std::string& failure() const { return failure_; }
    // The largest difference seen, as a share of the contract's bound.
    double worst_share() const { return worst_share_; }

  private:
    void begin(bool variant);
    void end(bool variant);
    void fail(const std::string& message);
    void compare(const char* what, const float* got, const float* want, int n, const Contract& c);

    uint32_t state_;
    Inputs inputs_;
    Contract contract_;
    Bench* bench_;
    std::string failure_;
    double worst_share_ = 0.0;
};

// One row of the table.
struct Variant {
    const char* kernel;     // the kernel's name, as kernels.h has it
    const char* variant;    // _lanes, _fast or _asm (or another body it is held to)
    const char* reference;  // what it is held to
    Contract contract;
    const char* absent;     // null where this build has the variant; else why not
    void (*run)(Trial&);    // one trial: inputs, the variant, the reference, the checks
    int trials = 0;         // 0: the harness's default count of each kind
};

// The table's parts, one per group of kernels.
std::vector<Variant> stft_and_beam_variants();
std::vector<Variant> spatial_variants();
std::vector<Variant> suppressor_variants();
std::vector<Variant> smoothing_variants();
std::vector<Variant> detector_variants();
std::vector<Variant> echo_variants();
std::vector<Variant> all_variants();

// The cost of each call under --bench: the plugin's counts at each mark.
struct Bench {
    std::vector<int> labels;  // per marked call: +1 + row (variant) or -1 - row (reference)
    int row = 0;
};

}  // namespace ovu::kernel_test
