#include "array_check.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdio>
#include <string>
#include <vector>

namespace ovu_tools {
namespace {

using cplx = std::complex<double>;
using Order = std::array<int, 4>;  // order[m]: the position in the declared list of microphone m's channel

constexpr int kMics = 4;
constexpr int kPairs = 6;
constexpr int kPairFirst[kPairs] = {0, 0, 0, 1, 1, 2};
constexpr int kPairSecond[kPairs] = {1, 2, 3, 2, 3, 3};

constexpr double kBlockSeconds = 1.0;    // cross-spectra are summed over blocks of this
constexpr double kFrameSeconds = 0.064;  // the transform's frame (the next power of two)
constexpr double kLowHz = 200.0;         // the band the correlations are taken over
constexpr double kHighHz = 7000.0;
constexpr double kBlockRangeDb = 20.0;   // blocks within this of the loudest are scored
constexpr double kFitTolerance = 0.03;   // fits closer than this are as good as one another
constexpr double kLowestFit = 0.2;       // under this no direction stands out
constexpr int kDelaySteps = 8;           // steps of the delay grid per sample
constexpr int kAzimuthStepDegrees = 2;
// Slowness in the plane as a share of 1 / c: elevations from 0 to 90
// degrees (cosines), so that a talker above the array's plane fits.
constexpr double kInPlaneShares[] = {1.0, 0.95, 0.87, 0.77, 0.64, 0.5, 0.34, 0.17};
constexpr double kSameDistanceM = 0.001;  // positions this close count as the same distance apart

int pair_index(int a, int b) {
    for (int p = 0; p < kPairs; ++p) {
        if (kPairFirst[p] == a && kPairSecond[p] == b) return p;
    }
    return -1;
}

void fft(std::vector<cplx>& a) {
    const size_t n = a.size();
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        const cplx step = std::polar(1.0, -2.0 * M_PI / static_cast<double>(len));
        for (size_t i = 0; i < n; i += len) {
            cplx w = 1.0;
            for (size_t k = 0; k < len / 2; ++k, w *= step) {
                const cplx u = a[i + k], v = a[i + k + len / 2] * w;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
            }
        }
    }
}

// The phase-transform correlation of each pair of channels over one block,
// on the delay grid: index k is the delay (k - half) / (kDelaySteps * rate)
// seconds of the first channel after the second.
struct BlockCorrelation {
    std::vector<double> r[kPairs];
    double energy = 0.0;
};

class Correlator {
public:
    Correlator(long rate, double max_delay_s) : rate_(static_cast<double>(rate)) {
        size_t n = 1;
        while (static_cast<double>(n) < kFrameSeconds * rate_) n <<= 1;
        frame_ = n;
        window_.resize(n);
        for (size_t i = 0; i < n; ++i) window_[i] = 0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) / static_cast<double>(n));
        lo_ = static_cast<size_t>(std::ceil(kLowHz * static_cast<double>(n) / rate_));
        hi_ = std::min(static_cast<size_t>(kHighHz * static_cast<double>(n) / rate_), n / 2 - 1);
        half_ = static_cast<int>(std::ceil(max_delay_s * rate_ * kDelaySteps)) + 2;
    }
    size_t frame() const { return frame_; }
    int half() const { return half_; }
    double step_seconds() const { return 1.0 / (kDelaySteps * rate_); }

    // One block of the four channels (samples[m][t]).
    BlockCorrelation block(const std::vector<double> (&samples)[kMics], size_t from, size_t length) const {
        const size_t bins = hi_ - lo_ + 1;
        std::vector<cplx> cross[kPairs];
        for (auto& c : cross) c.assign(bins, 0.0);
        std::vector<double> power[kMics];
        for (auto& p : power) p.assign(bins, 0.0);
        BlockCorrelation out;
        std::vector<cplx> spectrum[kMics];
        for (size_t start = from; start + frame_ <= from + length; start += frame_ / 2) {
            for (int m = 0; m < kMics; ++m) {
                spectrum[m].assign(frame_, 0.0);
                for (size_t i = 0; i < frame_; ++i) spectrum[m][i] = samples[m][start + i] * window_[i];
                fft(spectrum[m]);
                for (size_t k = lo_; k <= hi_; ++k) power[m][k - lo_] += std::norm(spectrum[m][k]);
            }
            for (int p = 0; p < kPairs; ++p) {
                for (size_t k = lo_; k <= hi_; ++k) {
                    cross[p][k - lo_] += spectrum[kPairFirst[p]][k] * std::conj(spectrum[kPairSecond[p]][k]);
                }
            }
        }
        for (const auto& p : power) {
            for (const double v : p) out.energy += v;
        }
        // R(tau): the phase of each bin's cross-spectrum, e^{j w tau} turned,
        // weighted by the bin's coherence (|G|^2 / (Pa Pb)), so that the bins
        // the sound carries count and the others (noise, no coherence) do
        // not; 1 at the delay when every bin agrees.
        for (int p = 0; p < kPairs; ++p) {
            out.r[p].assign(static_cast<size_t>(2 * half_ + 1), 0.0);
            double weights = 0.0;
            for (size_t b = 0; b < bins; ++b) {
                const double magnitude = std::abs(cross[p][b]);
                const double both = power[kPairFirst[p]][b] * power[kPairSecond[p]][b];
                if (magnitude == 0.0 || both == 0.0) continue;
                const double weight = magnitude * magnitude / both;
                weights += weight;
                const cplx g = weight * cross[p][b] / magnitude;
                const double omega = 2.0 * M_PI * static_cast<double>(b + lo_) * rate_ / static_cast<double>(frame_);
                const cplx turn = std::polar(1.0, omega * step_seconds());
                cplx at = g * std::polar(1.0, -omega * step_seconds() * half_);
                for (int k = 0; k <= 2 * half_; ++k, at *= turn) out.r[p][static_cast<size_t>(k)] += at.real();
            }
            if (weights > 0.0) {
                for (double& v : out.r[p]) v /= weights;
            }
        }
        return out;
    }

private:
    double rate_;
    size_t frame_, lo_ = 0, hi_ = 0;
    int half_ = 0;
    std::vector<double> window_;
};

// The correlation of channels a and b (positions in the declared list) at
// `delay` seconds, by linear interpolation on the grid.
double correlation(const BlockCorrelation& block, const Correlator& c, int a, int b, double delay) {
    if (a > b) {
        std::swap(a, b);
        delay = -delay;
    }
    const std::vector<double>& r = block.r[pair_index(a, b)];
    const double x = delay / c.step_seconds() + c.half();
    if (x <= 0.0) return r.front();
    if (x >= static_cast<double>(r.size() - 1)) return r.back();
    const auto i = static_cast<size_t>(x);
    const double f = x - static_cast<double>(i);
    return r[i] + f * (r[i + 1] - r[i]);
}

// The delays of each pair of microphones (i before j) for each slowness
// vector of the grid.
std::vector<std::array<double, kPairs>> delay_grid(const MicLayout& l, double c) {
    std::vector<std::array<double, kPairs>> grid;
    const auto add = [&](double wx, double wy) {
        std::array<double, kPairs> d{};
        for (int p = 0; p < kPairs; ++p) {
            const int i = kPairFirst[p], j = kPairSecond[p];
            d[static_cast<size_t>(p)] = (l.x[j] - l.x[i]) * wx + (l.y[j] - l.y[i]) * wy;
        }
        grid.push_back(d);
    };
    add(0.0, 0.0);
    for (int az = 0; az < 360; az += kAzimuthStepDegrees) {
        const double a = az * M_PI / 180.0;
        for (const double share : kInPlaneShares) add(share * std::cos(a) / c, share * std::sin(a) / c);
    }
    return grid;
}

// The block's best fit of an order over every direction: the pairs' mean
// correlation at the delays of that direction.
double block_fit(const BlockCorrelation& block, const Correlator& c, const std::vector<std::array<double, kPairs>>& grid,
                 const Order& order) {
    double best = -1.0;
    for (const auto& delays : grid) {
        double sum = 0.0;
        for (int p = 0; p < kPairs; ++p) {
            sum += correlation(block, c, order[static_cast<size_t>(kPairFirst[p])],
                               order[static_cast<size_t>(kPairSecond[p])], delays[static_cast<size_t>(p)]);
        }
        best = std::max(best, sum / kPairs);
    }
    return best;
}

double distance(const MicLayout& l, int i, int j) { return std::hypot(l.x[i] - l.x[j], l.y[i] - l.y[j]); }

// Whether relabelling the microphones by `s` keeps every distance between
// them: a plane wave cannot tell such orders apart.
bool is_symmetry(const MicLayout& l, const Order& s) {
    for (int i = 0; i < kMics; ++i) {
        for (int j = i + 1; j < kMics; ++j) {
            if (std::fabs(distance(l, i, j) - distance(l, s[static_cast<size_t>(i)], s[static_cast<size_t>(j)])) >
                kSameDistanceM) {
                return false;
            }
        }
    }
    return true;
}

std::string channels_of(const Order& order, const std::vector<int>& declared) {
    std::vector<int> list;
    for (const int k : order) list.push_back(declared[static_cast<size_t>(k)]);
    return channel_list_text(list);
}

int differences(const Order& order) {
    int n = 0;
    for (int m = 0; m < kMics; ++m) n += order[static_cast<size_t>(m)] != m;
    return n;
}

}  // namespace

int check_array(Capture& in, const ArrayCheck& check, std::FILE* report) {
    const long rate = in.rate();
    const auto most = static_cast<sf_count_t>(check.seconds * static_cast<double>(rate));
    std::vector<double> samples[kMics];
    std::vector<int16_t> wide(static_cast<size_t>(4096) * static_cast<size_t>(in.channels()));
    std::vector<int16_t> picked(4096 * kMics);
    for (sf_count_t done = 0; done < most;) {
        const sf_count_t got = in.read(wide.data(), std::min<sf_count_t>(4096, most - done));
        pick_channels(wide.data(), in.channels(), check.channels, picked.data(), static_cast<long>(got));
        for (sf_count_t t = 0; t < got; ++t) {
            for (int m = 0; m < kMics; ++m) samples[m].push_back(picked[static_cast<size_t>(t) * kMics + static_cast<size_t>(m)]);
        }
        done += got;
        if (got < 4096) break;
    }
    double aperture = 0.0;
    for (int i = 0; i < kMics; ++i) {
        for (int j = i + 1; j < kMics; ++j) aperture = std::max(aperture, distance(check.layout, i, j));
    }
    const Correlator correlator(rate, aperture / check.sound_speed);
    const size_t block = static_cast<size_t>(kBlockSeconds * static_cast<double>(rate));
    const size_t length = samples[0].size();
    std::vector<BlockCorrelation> blocks;
    for (size_t from = 0; from + correlator.frame() <= length; from += block) {
        blocks.push_back(correlator.block(samples, from, std::min(block, length - from)));
    }
    double loudest = 0.0;
    for (const BlockCorrelation& b : blocks) loudest = std::max(loudest, b.energy);
    std::vector<const BlockCorrelation*> used;
    for (const BlockCorrelation& b : blocks) {
        if (b.energy > 0.0 && b.energy >= loudest * std::pow(10.0, -kBlockRangeDb / 10.0)) used.push_back(&b);
    }
    const double seconds = static_cast<double>(length) / static_cast<double>(rate);
    std::fprintf(report, "check-array: %s, %.1f s, %zu of %zu blocks of %.0f s with sound\n", in.name().c_str(), seconds,
                 used.size(), blocks.size(), kBlockSeconds);
    if (used.empty()) {
        std::fprintf(report, "result: the recording is silent; record a few seconds of a talker or of noise from one side\n");
        return 1;
    }

    // Every order's fit, averaged over the blocks.
    const auto grid = delay_grid(check.layout, check.sound_speed);
    std::vector<Order> orders;
    Order o{0, 1, 2, 3};
    do {
        orders.push_back(o);
    } while (std::next_permutation(o.begin(), o.end()));
    std::vector<double> fit(orders.size(), 0.0);
    for (size_t i = 0; i < orders.size(); ++i) {
        for (const BlockCorrelation* b : used) fit[i] += block_fit(*b, correlator, grid, orders[i]);
        fit[i] /= static_cast<double>(used.size());
    }
    std::vector<Order> symmetries;
    for (const Order& s : orders) {
        if (is_symmetry(check.layout, s)) symmetries.push_back(s);
    }
    // An order's class: itself relabelled by each symmetry; its fit is the
    // best of theirs (the direction grid makes them differ by a little).
    const auto class_of = [&](size_t i) {
        std::vector<size_t> members;
        for (const Order& s : symmetries) {
            Order relabelled{};
            for (int m = 0; m < kMics; ++m) relabelled[static_cast<size_t>(m)] = orders[i][static_cast<size_t>(s[static_cast<size_t>(m)])];
            members.push_back(static_cast<size_t>(std::find(orders.begin(), orders.end(), relabelled) - orders.begin()));
        }
        return members;
    };
    const auto class_fit = [&](size_t i) {
        double best = -1.0;
        for (const size_t k : class_of(i)) best = std::max(best, fit[k]);
        return best;
    };
    size_t best = 0;
    for (size_t i = 0; i < orders.size(); ++i) {
        if (class_fit(i) > class_fit(best)) best = i;
    }
    // Of the best class, the member nearest the declared order.
    const std::vector<size_t> best_class = class_of(best);
    for (const size_t k : best_class) {
        if (differences(orders[k]) < differences(orders[best])) best = k;
    }
    const double best_fit = class_fit(best);
    double runner_up = -1.0;
    for (size_t i = 0; i < orders.size(); ++i) {
        if (std::find(best_class.begin(), best_class.end(), i) == best_class.end()) runner_up = std::max(runner_up, class_fit(i));
    }
    const double declared_fit = class_fit(0);
    const bool declared_best = std::find(best_class.begin(), best_class.end(), size_t{0}) != best_class.end();

    std::fprintf(report, "declared --channels %s: fit %.2f (1: one plane wave, every pair in agreement)\n",
                 channel_list_text(check.channels).c_str(), declared_fit);
    if (best_fit < kLowestFit) {
        std::fprintf(report,
                     "result: no direction stands out (best fit %.2f); record a talker or noise from one side, "
                     "within a metre in a room, not diffuse noise alone\n",
                     best_fit);
        return 1;
    }
    if (!declared_best) {
        std::string why;
        if (differences(orders[best]) == 2) {
            int a = -1, b = -1;
            for (int m = 0; m < kMics; ++m) {
                if (orders[best][static_cast<size_t>(m)] != m) (a < 0 ? a : b) = m;
            }
            why = " (microphones " + std::to_string(a) + " and " + std::to_string(b) + " swapped: channels " +
                  std::to_string(check.channels[static_cast<size_t>(a)]) + " and " +
                  std::to_string(check.channels[static_cast<size_t>(b)]) + ")";
        }
        std::fprintf(report, "best --channels %s: fit %.2f%s\n", channels_of(orders[best], check.channels).c_str(),
                     best_fit, why.c_str());
    }
    std::string same;
    for (const size_t k : best_class) {
        if (k != best) same += (same.empty() ? "" : ", ") + std::string("--channels ") + channels_of(orders[k], check.channels);
    }
    if (!same.empty()) {
        std::fprintf(report, "the same fit, which no recording can tell apart (the array's %s): %s\n",
                     symmetries.size() == 2 ? "mirror image" : "symmetries", same.c_str());
    }
    const bool ambiguous = runner_up > best_fit - kFitTolerance;
    if (ambiguous) {
        std::fprintf(report,
                     "other orders fit nearly as well (%.2f): the sound came from a direction that does not tell "
                     "them apart (or from too far in a room); record it from another side, nearer, to be sure\n",
                     runner_up);
    }
    if (declared_best || declared_fit > best_fit - kFitTolerance) {
        std::fprintf(report, "result: the declared order fits\n");
        return 0;
    }
    std::fprintf(report, "result: the declared order does not fit; use --channels %s\n",
                 channels_of(orders[best], check.channels).c_str());
    return 1;
}

}  // namespace ovu_tools
