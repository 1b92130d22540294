// Shared pieces of the plugin tests: the plugin loaded by dlopen and driven
// through its descriptor, the library run directly as the reference, test
// signals, 16-bit WAV files and the delay search.
#pragma once

#include <dlfcn.h>
#include <ladspa.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <iterator>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ovu.h"
#include "ovu_front_ends.h"
#include "support/lcg.h"

namespace ovu_ladspa_test {

inline constexpr int kMics = 4;
inline constexpr long kLatency = 768 + 127;  // library + FIFO
inline constexpr long kFifoDelay = 127;

namespace defaults = ovu_front_ends;

// The control input values, found on the plugin's ports by name (the
// ports' order is the plugin's). The defaults are the front ends'.
struct Controls {
    float geometry = defaults::kGeometry, spacing = defaults::kSpacingCm, temperature = defaults::kTemperatureC,
          suppression = defaults::kSuppression, gain = static_cast<float>(defaults::kGain),
          vad_gate = defaults::kVadGated ? 1.0f : 0.0f, loading = static_cast<float>(defaults::kLoading), look = OVU_LOOK_DEFAULT,
          follow = 0, agc = OVU_LEVEL_OFF, agc_max_gain = static_cast<float>(defaults::kAgcMaxGainDb),
          dereverb = defaults::kDereverb ? static_cast<float>(defaults::kDereverbTaps) : 0.0f,
          reverb = defaults::kReverbSuppression ? 1.0f : 0.0f;

    // The value for a control input port's name; nullptr for a name it
    // does not know.
    float* find(const std::string& name) {
        const std::pair<const char*, float*> fields[] = {
            {"geometry", &geometry}, {"spacing", &spacing}, {"temperature", &temperature},
            {"suppression", &suppression}, {"gain", &gain}, {"vad_gate", &vad_gate}, {"loading", &loading},
            {"look", &look}, {"follow", &follow}, {"agc", &agc}, {"agc_max_gain", &agc_max_gain},
            {"dereverb", &dereverb}, {"reverb", &reverb}};
        for (const auto& [n, f] : fields)
            if (name == n) return f;
        return nullptr;
    }
    // The values as a command-line host takes them: one per control port
    // in port order, with `output` for each control output when the host
    // wants a value for those too (sox).
    std::vector<std::string> args(const LADSPA_Descriptor* d, const char* output = nullptr) const {
        Controls c = *this;
        std::vector<std::string> a;
        for (unsigned long port = 0; port < d->PortCount; ++port) {
            const LADSPA_PortDescriptor kind = d->PortDescriptors[port];
            if (!LADSPA_IS_PORT_CONTROL(kind)) continue;
            if (LADSPA_IS_PORT_OUTPUT(kind)) {
                if (output != nullptr) a.emplace_back(output);
                continue;
            }
            const float* v = c.find(d->PortNames[port]);
            if (v == nullptr) throw std::runtime_error(std::string("no test value for port ") + d->PortNames[port]);
            char buf[32];
            std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(*v));
            a.emplace_back(buf);
        }
        return a;
    }
};

// The port with a name; throws for a name the plugin does not have.
inline unsigned long port_index(const LADSPA_Descriptor* d, const std::string& name) {
    for (unsigned long port = 0; port < d->PortCount; ++port)
        if (name == d->PortNames[port]) return port;
    throw std::runtime_error("the plugin has no port " + name);
}

// Four microphones, frame-major: sample t of microphone m at [4t + m].
using Interleaved = std::vector<int16_t>;

// Bursts of seeded noise from the look direction (the same on every
// microphone), with quiet gaps and a little independent noise per
// microphone: broadband, so the cross-correlation has one sharp peak.
inline Interleaved test_signal(size_t samples, uint32_t rate, uint32_t seed = 7) {
    Interleaved x(samples * kMics);
    const size_t burst = rate / 5, period = rate / 2;
    for (size_t t = 0; t < samples; ++t) {
        ovu_test::lcg_step(seed);
        const double common = (static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * 16000.0;
        const double env = (t % period) < burst ? 1.0 : 0.05;
        for (int m = 0; m < kMics; ++m) {
            ovu_test::lcg_step(seed);
            const double own = (static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * 400.0;
            x[t * kMics + m] = static_cast<int16_t>(std::lround(common * env + own));
        }
    }
    return x;
}

// The positions of the geometries 2 (square of side `spacing`, corners
// from -x-y counter-clockwise) and 3 (circle of diameter `spacing`,
// microphones at 0, 90, 180 and 270 degrees), metres, computed as
// ovu-enhance's --mics square:SIDE and circle:RADIUS compute them.
inline std::vector<float> preset_positions(int geometry, float spacing_cm) {
    const double size = spacing_cm / 100.0;
    std::vector<float> xy(2 * kMics);
    for (int m = 0; m < kMics; ++m) {
        if (geometry == 2) {
            xy[2 * m] = static_cast<float>((m == 1 || m == 2 ? 0.5 : -0.5) * size);
            xy[2 * m + 1] = static_cast<float>((m >= 2 ? 0.5 : -0.5) * size);
        } else {
            xy[2 * m] = static_cast<float>(0.5 * size * std::cos(M_PI / 2.0 * m));
            xy[2 * m + 1] = static_cast<float>(0.5 * size * std::sin(M_PI / 2.0 * m));
        }
    }
    return xy;
}

// A new look direction given to the library before frame `frame`.
struct LookChange {
    size_t frame;
    float look;
};

// Follow mode turned on or off before frame `frame`.
struct FollowChange {
    size_t frame;
    uint32_t on;
};

// The library's direction estimate after the last frame: none
// (BF_NO_DIRECTION), or its azimuth and confidence.
struct Direction {
    bool known = false;
    float azimuth = 0, confidence = 0;
};

// The library on the same input in 128-sample frames; a partial last frame
// is not processed (its output would come after the end anyway).
inline std::vector<int16_t> reference(const Interleaved& in, uint32_t rate, const Controls& c = {},
                                      const std::vector<LookChange>& changes = {},
                                      const std::vector<FollowChange>& follow_changes = {},
                                      Direction* direction = nullptr, const Interleaved* played = nullptr) {
    std::vector<float> mem(OvuBf_GetBufferSize() / sizeof(float) + 1);
    std::vector<double> echo(OvuBf_GetEchoBufferSize(rate) / sizeof(double) + 1);
    const BfInitParam init{128, rate, static_cast<uint32_t>(c.spacing), 4};
    void* h = OvuBf_Init(mem.data(), &init);
    BfConfigParam cfg{static_cast<uint32_t>(static_cast<int32_t>(c.temperature)), defaults::kNoiseGateDbfs,
                      static_cast<uint32_t>(c.suppression), defaults::kAveraging, c.gain,
                      static_cast<uint32_t>(c.vad_gate)};
    const int geometry = static_cast<int>(c.geometry);
    if (h == nullptr ||
        (geometry <= 1 ? OvuBf_Setshape(h, static_cast<uint32_t>(geometry))
                       : OvuBf_Setgeometry(h, preset_positions(geometry, c.spacing).data())) != BF_OK ||
        OvuBf_Setlook(h, c.look) != BF_OK || OvuBf_Setfollow(h, static_cast<uint32_t>(c.follow)) != BF_OK ||
        OvuBf_Setdirection_mode(h, defaults::kDirectionMode) != BF_OK ||
        OvuBf_Setlevel(h, c.agc, c.agc_max_gain) != BF_OK || OvuBf_Config(h, &cfg) != BF_OK ||
        OvuBf_Setloading(h, c.loading) != BF_OK || OvuBf_Setreverb(h, static_cast<uint32_t>(c.reverb)) != BF_OK ||
        (played != nullptr && OvuBf_SetEchoBuffer(h, echo.data(), OvuBf_GetEchoBufferSize(rate)) != BF_OK))
        throw std::runtime_error("reference handle refused");
    const auto taps = static_cast<uint32_t>(c.dereverb);
    std::vector<double> dereverb_memory(taps != 0 ? OvuBf_GetDereverbBufferSize(rate, taps) / sizeof(double) + 1 : 0);
    if (taps != 0 && OvuBf_Setdereverb(h, taps, dereverb_memory.data(),
                                       static_cast<uint32_t>(dereverb_memory.size() * sizeof(double))) != BF_OK)
        throw std::runtime_error("reference dereverberation refused");
    const int32_t values[3] = {-32768, -32768, -32768};
    const size_t samples = in.size() / kMics;
    std::vector<int16_t> out(samples, 0);
    int16_t frame[128];
    for (size_t f = 0; (f + 1) * 128 <= samples; ++f) {
        for (const LookChange& change : changes)
            if (change.frame == f && OvuBf_Setlook(h, change.look) != BF_OK) throw std::runtime_error("look refused");
        for (const FollowChange& change : follow_changes)
            if (change.frame == f && OvuBf_Setfollow(h, change.on) != BF_OK) throw std::runtime_error("follow refused");
        for (int16_t& s : frame) s = 0;
        const uint32_t status = played != nullptr
                                    ? OvuBf_Run_Playback(h, &in[f * 128 * kMics], &(*played)[f * 128], frame, values)
                                    : OvuBf_Run(h, &in[f * 128 * kMics], frame, values);
        if (status != BF_OK) throw std::runtime_error("run refused");
        for (int i = 0; i < 128; ++i) out[f * 128 + i] = frame[i];
    }
    if (direction != nullptr) {
        *direction = {};
        const uint32_t status = OvuBf_Get_Direction(h, &direction->azimuth, &direction->confidence);
        if (status != BF_OK && status != BF_NO_DIRECTION) throw std::runtime_error("direction refused");
        direction->known = status == BF_OK;
    }
    return out;
}

// Largest |a[n] - b[n - shift]| over the samples both cover, and whether
// the first `shift` samples of a are zero.
struct Match {
    int max_diff = 0;
    bool lead_silent = true;
};
inline Match compare_shifted(const std::vector<int16_t>& a, const std::vector<int16_t>& b, long shift) {
    Match m;
    for (long n = 0; n < static_cast<long>(a.size()); ++n) {
        if (n < shift) {
            m.lead_silent = m.lead_silent && a[n] == 0;
        } else if (n - shift < static_cast<long>(b.size())) {
            m.max_diff = std::max(m.max_diff, std::abs(a[n] - b[n - shift]));
        }
    }
    return m;
}

// The lag in [0, max_lag] at which out best matches x (normalised
// cross-correlation), and that correlation.
struct Lag {
    long lag = -1;
    double corr = 0;
};
inline Lag find_lag(const std::vector<int16_t>& out, const std::vector<double>& x, long max_lag) {
    Lag best;
    for (long lag = 0; lag <= max_lag; ++lag) {
        double xy = 0, xx = 0, yy = 0;
        for (long n = lag; n < static_cast<long>(out.size()) && n - lag < static_cast<long>(x.size()); ++n) {
            const double a = x[n - lag], b = out[n];
            xy += a * b;
            xx += a * a;
            yy += b * b;
        }
        const double c = xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0;
        if (c > best.corr) best = {lag, c};
    }
    return best;
}
inline std::vector<double> mic0(const Interleaved& in) {
    std::vector<double> x(in.size() / kMics);
    for (size_t t = 0; t < x.size(); ++t) x[t] = in[t * kMics];
    return x;
}

// --- 16-bit PCM WAV files ----------------------------------------------------

inline void put32(std::ofstream& f, uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); }
inline void put16(std::ofstream& f, uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); }

inline void write_wav(const std::string& path, const std::vector<int16_t>& data, int channels, uint32_t rate) {
    std::ofstream f(path, std::ios::binary);
    const uint32_t bytes = static_cast<uint32_t>(data.size() * 2);
    f.write("RIFF", 4);
    put32(f, 36 + bytes);
    f.write("WAVEfmt ", 8);
    put32(f, 16);
    put16(f, 1);
    put16(f, static_cast<uint16_t>(channels));
    put32(f, rate);
    put32(f, rate * 2 * static_cast<uint32_t>(channels));
    put16(f, static_cast<uint16_t>(2 * channels));
    put16(f, 16);
    f.write("data", 4);
    put32(f, bytes);
    f.write(reinterpret_cast<const char*>(data.data()), bytes);
}

struct Wav {
    int channels = 0;
    uint32_t rate = 0;
    int bits = 0;
    std::vector<int16_t> samples;
};
// Reads a PCM WAV file, 16-bit; chunks other than fmt and data are skipped.
inline Wav read_wav(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::vector<char> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto u32 = [&](size_t at) { uint32_t v; std::memcpy(&v, &b[at], 4); return v; };
    auto u16 = [&](size_t at) { uint16_t v; std::memcpy(&v, &b[at], 2); return v; };
    Wav w;
    if (b.size() < 12 || std::string(b.data(), 4) != "RIFF") throw std::runtime_error(path + ": not a WAV file");
    for (size_t at = 12; at + 8 <= b.size();) {
        const std::string id(&b[at], 4);
        uint32_t len = u32(at + 4);
        const size_t body = at + 8;
        if (id == "fmt ") {
            w.channels = u16(body + 2);
            w.rate = u32(body + 4);
            w.bits = u16(body + 14);
        } else if (id == "data") {
            // Streamed writers may leave the length unset.
            if (len == 0 || len == 0xffffffffu || body + len > b.size()) len = static_cast<uint32_t>(b.size() - body);
            w.samples.resize(len / 2);
            std::memcpy(w.samples.data(), &b[body], w.samples.size() * 2);
            break;
        }
        at = body + len + (len & 1);
    }
    if (w.bits != 16) throw std::runtime_error(path + ": not 16-bit PCM");
    return w;
}

// --- the plugin through its descriptor -----------------------------------------

// 16-bit samples as a host hands them over: s / 32768.
inline std::vector<float> to_float(const Interleaved& x) {
    std::vector<float> f(x.size());
    for (size_t i = 0; i < x.size(); ++i) f[i] = static_cast<float>(x[i]) / 32768.0f;
    return f;
}

struct Plugin {
    void* lib = nullptr;
    const LADSPA_Descriptor* d = nullptr;
    // index 0: the four-input plugin; 1: the one with the playback input.
    explicit Plugin(const char* path = OVU_LADSPA_PLUGIN, unsigned long index = 0) {
        lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr) throw std::runtime_error(dlerror());
        auto fn = reinterpret_cast<LADSPA_Descriptor_Function>(dlsym(lib, "ladspa_descriptor"));
        if (fn == nullptr) throw std::runtime_error("no ladspa_descriptor");
        d = fn(index);
        if (d == nullptr) throw std::runtime_error("no descriptor " + std::to_string(index));
    }
    ~Plugin() { dlclose(lib); }
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;
};

// One instance with its ports connected to its own buffers.
struct Instance {
    const LADSPA_Descriptor* d;
    LADSPA_Handle h;
    std::vector<float> in[kMics];
    std::vector<float> playback;
    std::vector<float> out;
    LADSPA_Data latency = -1;
    LADSPA_Data direction = -2;  // neither a direction nor the plugin's "none"
    Controls c;

    Instance(const Plugin& p, unsigned long rate, const Controls& controls = {}) : d(p.d), c(controls) {
        h = d->instantiate(d, rate);
        if (h == nullptr) throw std::runtime_error("instantiate refused");
        for (unsigned long port = 0; port < d->PortCount; ++port) {
            if (!LADSPA_IS_PORT_CONTROL(d->PortDescriptors[port])) continue;
            const std::string name = d->PortNames[port];
            float* value = !LADSPA_IS_PORT_OUTPUT(d->PortDescriptors[port]) ? c.find(name)
                           : name == "latency"                              ? &latency
                           : name == "direction"                            ? &direction
                                                                            : nullptr;
            if (value == nullptr) throw std::runtime_error(std::string("no test value for port ") + d->PortNames[port]);
            d->connect_port(h, port, value);
        }
    }
    ~Instance() { d->cleanup(h); }
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    // Runs the whole input (floats, interleaved 4t + m) in blocks of
    // `block` samples and returns the output as the plugin wrote it. With
    // shared_out the output is written into the first input's buffer.
    // Before each block the output buffer is filled with `stale`, so that a
    // sample the plugin leaves unwritten shows.
    // With played (floats, one a sample) the playback port takes it.
    std::vector<float> process_raw(const std::vector<float>& x, size_t block, bool shared_out = false,
                                   float stale = 0.0f, const std::vector<float>* played = nullptr) {
        const size_t n = x.size() / kMics;
        for (auto& v : in) v.assign(block, 0.0f);
        playback.assign(block, 0.0f);
        out.assign(block, 0.0f);
        std::vector<float> result;
        result.reserve(n);
        for (size_t at = 0; at < n; at += block) {
            const size_t len = std::min(block, n - at);
            float* o = shared_out ? in[0].data() : out.data();
            if (!shared_out) std::fill(out.begin(), out.end(), stale);
            for (int m = 0; m < kMics; ++m) {
                for (size_t i = 0; i < len; ++i) in[m][i] = x[(at + i) * kMics + m];
                d->connect_port(h, port_index(d, "mic" + std::to_string(m + 1)), in[m].data());
            }
            if (played != nullptr) {
                std::copy(played->begin() + static_cast<long>(at), played->begin() + static_cast<long>(at + len),
                          playback.begin());
                d->connect_port(h, port_index(d, "playback"), playback.data());
            }
            d->connect_port(h, port_index(d, "out"), o);
            d->run(h, len);
            result.insert(result.end(), o, o + len);
        }
        return result;
    }
    // The same, with the output as 16-bit samples.
    std::vector<int16_t> process(const std::vector<float>& x, size_t block, bool shared_out = false,
                                 const std::vector<float>* played = nullptr) {
        const std::vector<float> raw = process_raw(x, block, shared_out, 0.0f, played);
        std::vector<int16_t> result(raw.size());
        for (size_t i = 0; i < raw.size(); ++i) result[i] = static_cast<int16_t>(std::lround(raw[i] * 32768.0f));
        return result;
    }
    std::vector<int16_t> process(const Interleaved& x, size_t block, bool shared_out = false) {
        return process(to_float(x), block, shared_out);
    }
};

}  // namespace ovu_ladspa_test
