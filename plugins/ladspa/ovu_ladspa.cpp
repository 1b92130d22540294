// LADSPA plugin: the ovu beamformer as a four-input, one-output effect
// (label ovu_beamformer), and the same with a fifth input, the playback
// (label ovu_beamformer_playback): what the device sends to its own
// loudspeaker, whose echo the library then cancels. The two are apart so
// that hosts which match a plugin's inputs to a file's channels (sox,
// GStreamer, applyplugin) keep running the four-input one on four-channel
// input. The playback plugin takes the canceller's memory at instantiate();
// an unconnected playback port is silence, which gives the four-input
// plugin's output.
//
// Hosts call run() with blocks of any length. Samples pass one at a time
// through a 128-sample FIFO: when the 128th sample of a frame arrives the
// frame is processed, and the output of the latest frame is handed out one
// sample per input sample. The FIFO therefore adds 127 samples to the
// library's 768, and the control output "latency" reports the sum, 895.
//
// Samples: float x becomes round(x * 32768) (halves away from zero),
// clipped to -32768 .. 32767, NaN as 0; a 16-bit output sample s becomes
// s / 32768. A 16-bit source read as s / 32768 passes unchanged.
//
// The library's log lines reach the plugin through the library's line sink
// (OvuLog_Setsink), never standard output, which a host may use as its data
// stream (sox -p, gst fdsink): the lines of the first instance made in the
// process go to standard error, later ones nowhere. run() prints, locks and
// allocates nothing: it calls only OvuBf_Config, OvuBf_Setloading,
// OvuBf_Setlook, OvuBf_Setfollow, OvuBf_Setdirection_mode, OvuBf_Setlevel and
// OvuBf_Setreverb (between frames),
// OvuBf_Run or OvuBf_Run_Playback and OvuBf_Get_Direction, with values they
// accept.
//
// Controls: each port declares a range for a host's sliders, chosen so that
// a LADSPA default hint names the front ends' default; the values accepted
// are the front ends' table (ovu_front_ends.h, the tools' and the Python
// package's), which reaches beyond most of those ranges. A value outside the
// table is limited to it and a NaN taken as the default, and the plugin says
// so on standard error, once per port and instance, at activate() (for
// values run() met since, at the next activate() or at cleanup()).
// A new handle (OvuBf_Init or OvuBf_Reset) always
// prints, so geometry and spacing, which need one, are taken at activate()
// only; a change while running waits for the next activate(). So is the
// dereverberation's tap count (its memory, for the most taps, is taken at
// instantiate(); attaching it starts the stage afresh). LADSPA gives
// the plugin no thread but the audio one to prepare a handle on. The look
// direction and follow mode need no new handle: they follow their ports
// while running.
//
// The control output "direction" reports, after every run(), the library's
// latest direction estimate in degrees (the look's convention, 0 .. 360),
// or -1 while there is none: before the talker has spoken, and after an
// activate() until it speaks again.
#include <ladspa.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "ovu.h"
#include "ovu_front_ends.h"

namespace {

constexpr unsigned long kUniqueId = 5981;
constexpr unsigned long kPlaybackUniqueId = 5982;
constexpr int kFrame = OVU_FRAME_SAMPLES;
constexpr int kMics = OVU_MIC_COUNT;
constexpr unsigned long kLibraryLatency = OVU_OUTPUT_LATENCY;
constexpr unsigned long kFifoLatency = kFrame - 1;
constexpr int32_t kNoiseGateDbfs = ovu_front_ends::kNoiseGateDbfs;
constexpr uint32_t kAveraging = ovu_front_ends::kAveraging;
// What the direction port reports while the library has no estimate.
constexpr float kNoDirection = -1.0f;

enum Port : unsigned long {
    kIn0 = 0, kIn1, kIn2, kIn3,
    kOut,
    kGeometry, kSpacing, kTemperature, kSuppression, kGain, kVadGate,
    // sox hands its effect arguments to the control ports in order, output
    // ports included.
    kLatency,
    // Ports added later go after the first twelve, so that the numbers a
    // host has saved keep naming the same ports; sox gives a port left
    // without an argument its default.
    kLoading,
    kLook,
    kFollow,
    kDirection,
    kAgc,
    kAgcMaxGain,
    kDereverb,
    kReverb,
    // The playback plugin's fifth input; the four-input plugin ends before it.
    kPlayback,
    kPortCount
};
constexpr unsigned long kFourInputPorts = kPlayback;

// Control values as the library takes them.
struct Settings {
    uint32_t geometry;
    uint32_t spacing_cm;
    int32_t temperature;
    uint32_t suppression;
    float gain;
    uint32_t vad_gate;
    float loading;
    float look;
    uint32_t follow;
    float agc;           // gain control's target, dBFS; OVU_LEVEL_OFF: off
    float agc_max_gain;  // dB
    uint32_t dereverb_taps;  // 0: off
    uint32_t reverb;
};

bool same_config(const Settings& a, const Settings& b) {
    return a.temperature == b.temperature && a.suppression == b.suppression && a.gain == b.gain &&
           a.vad_gate == b.vad_gate && a.loading == b.loading;
}
// The built-in shapes are the library's own (OvuBf_Setshape); the others
// are positions from the spacing (OvuBf_Setgeometry).
constexpr uint32_t kGeometrySquare = 2, kGeometryCircle = 3;
bool built_in_shape(uint32_t geometry) {
    return geometry == BF_GEOMETRY_LINEAR || geometry == BF_GEOMETRY_HALF_CIRCLE;
}

namespace fe = ovu_front_ends;

// A control port: the range it declares and the default its hint names,
// and the values accepted (the front ends' table).
struct ControlRange {
    float lo, hi, fallback;
    float accepted_lo, accepted_hi;
};
// 0 linear, 1 half circle, 2 square, 3 circle: the plugin's own choices.
constexpr ControlRange kGeometryRange{0, kGeometryCircle, 0, 0, kGeometryCircle};  // default "minimum"
constexpr ControlRange kSpacingRange{1, 17, fe::kSpacingCm, fe::kSpacingCmRange.lo,
                                     fe::kSpacingCmRange.hi};  // default "low"
constexpr ControlRange kTemperatureRange{-20, 60, fe::kTemperatureC, fe::kTemperatureRange.lo,
                                         fe::kTemperatureRange.hi};  // default "middle"
// Twice the default, so that "middle" names it (the suite finds 20 already
// worse than 10).
constexpr ControlRange kSuppressionRange{0, 2 * fe::kSuppression, fe::kSuppression, fe::kSuppressionRange.lo,
                                         fe::kSuppressionRange.hi};
// Four times the default, so that "low" names it.
constexpr ControlRange kGainRange{0, static_cast<float>(4 * fe::kGain), static_cast<float>(fe::kGain),
                                  static_cast<float>(fe::kGainRange.lo), static_cast<float>(fe::kGainRange.hi)};
// Logarithmic, up to 1 and down to the default's fourth power, so that
// "high" names the default: 0.0081 .. 1 for 0.3. The loadings below it are
// those the suite finds poor with the exponential averaging the plugin runs
// (scenes 13 dB and more below microphone 0 at 0.01).
constexpr float kDefaultLoading = static_cast<float>(fe::kLoading);
constexpr ControlRange kLoadingRange{kDefaultLoading * kDefaultLoading * kDefaultLoading * kDefaultLoading, 1,
                                     kDefaultLoading,
                                     static_cast<float>(fe::kLoadingRange.lo),
                                     static_cast<float>(fe::kLoadingRange.hi)};
// Every direction of the plane, so that "low" names the default, 90.
constexpr ControlRange kLookRange{0, static_cast<float>(4 * fe::kLookDegrees), static_cast<float>(fe::kLookDegrees),
                                  static_cast<float>(fe::kLookRange.lo), static_cast<float>(fe::kLookRange.hi)};
// Gain control's target: the table's -40 .. -10 dBFS, and 0 and above off
// (the default, the declared maximum), so the accepted values do not hold
// the declared range as the others' do.
constexpr ControlRange kAgcRange{static_cast<float>(fe::kAgcRange.lo), 0, OVU_LEVEL_OFF,
                                 static_cast<float>(fe::kAgcRange.lo), static_cast<float>(fe::kAgcRange.hi)};
// Default "high": 0.75 * 40 = 30 dB.
constexpr ControlRange kAgcMaxGainRange{static_cast<float>(fe::kAgcMaxGainRange.lo),
                                        static_cast<float>(fe::kAgcMaxGainRange.hi),
                                        static_cast<float>(fe::kAgcMaxGainDb),
                                        static_cast<float>(fe::kAgcMaxGainRange.lo),
                                        static_cast<float>(fe::kAgcMaxGainRange.hi)};
static_assert(kAgcMaxGainRange.fallback == 0.25f * kAgcMaxGainRange.lo + 0.75f * kAgcMaxGainRange.hi);
constexpr float kVadGateFallback = fe::kVadGated ? 1.0f : 0.0f;
constexpr float kReverbFallback = fe::kReverbSuppression ? 1.0f : 0.0f;
// 0 (off) or the taps, the front ends' default when their table turns it
// on; 1 is taken as the least, 2.
constexpr ControlRange kDereverbRange{0, static_cast<float>(fe::kDereverbTapsRange.hi),
                                      fe::kDereverb ? static_cast<float>(fe::kDereverbTaps) : 0.0f, 0,
                                      static_cast<float>(fe::kDereverbTapsRange.hi)};
constexpr LADSPA_PortRangeHintDescriptor kDereverbHint =
    fe::kDereverb ? LADSPA_HINT_DEFAULT_MIDDLE : LADSPA_HINT_DEFAULT_MINIMUM;
static_assert(!fe::kDereverb || 2 * fe::kDereverbTaps == fe::kDereverbTapsRange.hi,
              "the middle of the dereverb port's range names the default taps");
constexpr bool declared_within_accepted(const ControlRange& r) {
    return r.accepted_lo <= r.lo && r.hi <= r.accepted_hi && r.lo <= r.fallback && r.fallback <= r.hi;
}
static_assert(declared_within_accepted(kGeometryRange) && declared_within_accepted(kSpacingRange) &&
              declared_within_accepted(kTemperatureRange) && declared_within_accepted(kSuppressionRange) &&
              declared_within_accepted(kGainRange) && declared_within_accepted(kLoadingRange) &&
              declared_within_accepted(kLookRange));

// The default hint naming a range's default. LADSPA hints name only the
// bounds and the points a quarter, half and three quarters between them
// (by ratio on a logarithmic port), besides 0, 1, 100 and 440; 0 when none
// names it, which the assertions below refuse.
constexpr bool near(double a, double b) { return a - b <= 1e-6 * b && b - a <= 1e-6 * b; }
constexpr double fourth_root(double x) {
    double y = x > 1 ? x : 1;
    for (int i = 0; i < 200; ++i) y -= (y * y * y * y - x) / (4 * y * y * y);
    return y;
}
constexpr LADSPA_PortRangeHintDescriptor default_hint(const ControlRange& r, bool logarithmic) {
    const LADSPA_PortRangeHintDescriptor hints[5] = {LADSPA_HINT_DEFAULT_MINIMUM, LADSPA_HINT_DEFAULT_LOW,
                                                     LADSPA_HINT_DEFAULT_MIDDLE, LADSPA_HINT_DEFAULT_HIGH,
                                                     LADSPA_HINT_DEFAULT_MAXIMUM};
    const double lo = r.lo, hi = r.hi, step = logarithmic ? fourth_root(hi / lo) : (hi - lo) / 4;
    double v = lo;
    for (int k = 0; k < 5; ++k, v = logarithmic ? v * step : v + step) {
        if (k == 4 ? r.fallback == r.hi : k == 0 ? r.fallback == r.lo : near(v, r.fallback)) return hints[k];
    }
    return 0;
}
constexpr LADSPA_PortRangeHintDescriptor kSuppressionHint = default_hint(kSuppressionRange, false);
constexpr LADSPA_PortRangeHintDescriptor kLoadingHint = default_hint(kLoadingRange, true);
constexpr LADSPA_PortRangeHintDescriptor kLookHint = default_hint(kLookRange, false);
constexpr LADSPA_PortRangeHintDescriptor kVadGateHint = fe::kVadGated ? LADSPA_HINT_DEFAULT_1 : LADSPA_HINT_DEFAULT_0;
constexpr LADSPA_PortRangeHintDescriptor kGainHint = default_hint(kGainRange, false);
static_assert(kSuppressionHint != 0, "no LADSPA hint names the default suppression in the port's range");
static_assert(kLoadingHint != 0, "no LADSPA hint names the default loading in the port's range");
static_assert(kLookHint != 0, "no LADSPA hint names the default look in the port's range");
static_assert(kGainHint != 0, "no LADSPA hint names the default gain in the port's range");

static_assert(kGeometryRange.fallback == kGeometryRange.lo);
static_assert(kSpacingRange.fallback == 0.75f * kSpacingRange.lo + 0.25f * kSpacingRange.hi);
static_assert(kTemperatureRange.fallback == 0.5f * kTemperatureRange.lo + 0.5f * kTemperatureRange.hi);
static_assert(kGeometryRange.fallback == fe::kGeometry);

int16_t to_int16(float x) {
    const float v = x * 32768.0f;
    if (std::isnan(v)) return 0;
    if (v >= 32767.0f) return 32767;
    if (v <= -32768.0f) return -32768;
    return static_cast<int16_t>(std::lround(v));
}

// --- log lines --------------------------------------------------------------

std::mutex g_log_mutex;
bool g_log_shown = false;  // guarded by g_log_mutex

// Runs f with the library's lines going to standard error (the first time
// in the process) or nowhere (later).
template <class F>
void with_library_lines(F f) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    const OvuLogSink to_standard_error = [](const char* line, void*) { std::fputs(line, stderr); };
    const OvuLogSink nowhere = [](const char*, void*) {};
    OvuLog_Setsink(g_log_shown ? nowhere : to_standard_error, nullptr);
    f();
    g_log_shown = true;
}

// --- the instance -----------------------------------------------------------

struct Instance {
    uint32_t rate = 0;
    void* buffer = nullptr;   // the library's working buffer, float-aligned
    void* echo = nullptr;     // the echo canceller's, with a playback input
    uint32_t echo_bytes = 0;
    void* handle = nullptr;
    void* dereverb = nullptr;  // the dereverberation's memory, for the most taps
    uint32_t dereverb_bytes = 0;
    LADSPA_Data* ports[kPortCount] = {};

    int16_t in_frame[kFrame * kMics] = {};
    int16_t played_frame[kFrame] = {};
    int16_t out_frame[kFrame] = {};
    int pos = 0;                // samples of the current frame received
    Settings applied = {};
    bool ok = false;            // the handle took the applied settings
    // Controls that were limited or taken as their default, by port, with
    // the value met, and those already reported.
    uint32_t limited = 0, reported = 0;
    float met[kPortCount] = {};
};

float port_value(const Instance& s, Port p, float fallback) {
    return s.ports[p] != nullptr ? *s.ports[p] : fallback;
}
// A control limited to the values accepted; NaN and an unconnected port
// give the default. A value limited or a NaN is noted for report_limited().
float control(Instance& s, Port p, const ControlRange& r) {
    const float v = port_value(s, p, r.fallback);
    const float used = std::isnan(v) ? r.fallback : std::clamp(v, r.accepted_lo, r.accepted_hi);
    if (used != v && (s.limited & (1u << p)) == 0) {
        s.limited |= 1u << p;
        s.met[p] = v;
    }
    return used;
}
long whole_control(Instance& s, Port p, const ControlRange& r) { return std::lround(control(s, p, r)); }

Settings read_settings(Instance& s) {
    Settings r;
    r.geometry = static_cast<uint32_t>(whole_control(s, kGeometry, kGeometryRange));
    r.spacing_cm = static_cast<uint32_t>(whole_control(s, kSpacing, kSpacingRange));
    r.temperature = static_cast<int32_t>(whole_control(s, kTemperature, kTemperatureRange));
    r.suppression = static_cast<uint32_t>(whole_control(s, kSuppression, kSuppressionRange));
    r.gain = control(s, kGain, kGainRange);
    // A toggle: on above 0, off at 0, below, and for NaN.
    r.vad_gate = port_value(s, kVadGate, kVadGateFallback) > 0.0f ? 1u : 0u;
    r.loading = control(s, kLoading, kLoadingRange);
    r.look = control(s, kLook, kLookRange);
    // A toggle like vad_gate; off by default.
    r.follow = port_value(s, kFollow, 0.0f) > 0.0f ? 1u : 0u;
    // Off at 0 and above and for NaN; otherwise limited to the table's.
    r.agc = port_value(s, kAgc, OVU_LEVEL_OFF) < 0.0f ? control(s, kAgc, kAgcRange) : OVU_LEVEL_OFF;
    r.agc_max_gain = control(s, kAgcMaxGain, kAgcMaxGainRange);
    r.dereverb_taps = static_cast<uint32_t>(whole_control(s, kDereverb, kDereverbRange));
    if (r.dereverb_taps != 0 && r.dereverb_taps < OVU_DEREVERB_TAPS_MIN) r.dereverb_taps = OVU_DEREVERB_TAPS_MIN;
    r.reverb = port_value(s, kReverb, kReverbFallback) > 0.0f ? 1u : 0u;
    return r;
}

// The run-time configuration. Prints nothing and allocates nothing: the
// settings are limited above to values the library accepts.
bool apply_config(Instance& s, const Settings& v) {
    BfConfigParam c{static_cast<uint32_t>(v.temperature), kNoiseGateDbfs, v.suppression,
                    kAveraging, v.gain, v.vad_gate};
    return OvuBf_Config(s.handle, &c) == BF_OK && OvuBf_Setloading(s.handle, v.loading) == BF_OK;
}
// The square's and the circle's positions, metres: a square of side
// `spacing` with its corners from -x-y counter-clockwise, a circle of
// diameter `spacing` (as across the half circle) with the microphones at
// 0, 90, 180 and 270 degrees: ovu-enhance's --mics square:SIDE and
// circle:RADIUS with SIDE the spacing and RADIUS half of it.
void preset_positions(uint32_t geometry, uint32_t spacing_cm, float xy[2 * kMics]) {
    constexpr float kSquare[2 * kMics] = {-0.5f, -0.5f, 0.5f, -0.5f, 0.5f, 0.5f, -0.5f, 0.5f};
    constexpr float kCircle[2 * kMics] = {0.5f, 0.0f, 0.0f, 0.5f, -0.5f, 0.0f, 0.0f, -0.5f};
    const float* unit = geometry == kGeometrySquare ? kSquare : kCircle;
    for (int i = 0; i < 2 * kMics; ++i) xy[i] = unit[i] * static_cast<float>(spacing_cm) / 100.0f;
}
// A new handle with geometry, spacing and look, then the configuration.
// The library prints on the way.
bool apply_all(Instance& s, const Settings& v) {
    const BfInitParam init{kFrame, s.rate, v.spacing_cm, kMics};
    s.handle = OvuBf_Init(s.buffer, &init);
    if (s.handle == nullptr) return false;
    bool shaped;
    if (built_in_shape(v.geometry)) {
        shaped = OvuBf_Setshape(s.handle, v.geometry) == BF_OK;
    } else {
        float xy[2 * kMics];
        preset_positions(v.geometry, v.spacing_cm, xy);
        shaped = OvuBf_Setgeometry(s.handle, xy) == BF_OK;
    }
    const bool dereverb = v.dereverb_taps == 0 || (s.dereverb != nullptr &&
                                                   OvuBf_Setdereverb(s.handle, v.dereverb_taps, s.dereverb,
                                                                     s.dereverb_bytes) == BF_OK);
    // A new handle has no echo buffer: the canceller starts afresh in it.
    return shaped && dereverb && OvuBf_Setlook(s.handle, v.look) == BF_OK &&
           OvuBf_Setfollow(s.handle, v.follow) == BF_OK && OvuBf_Setdirection_mode(s.handle, fe::kDirectionMode) == BF_OK &&
           OvuBf_Setreverb(s.handle, v.reverb) == BF_OK &&
           OvuBf_Setlevel(s.handle, v.agc, v.agc_max_gain) == BF_OK && apply_config(s, v) &&
           (s.echo == nullptr || OvuBf_SetEchoBuffer(s.handle, s.echo, s.echo_bytes) == BF_OK);
}

const char* const kPortNames[kPortCount] = {
    "mic1", "mic2", "mic3", "mic4",
    "out",
    "geometry",     // 0 linear, 1 half circle, 2 square, 3 circle; taken at activate
    "spacing",      // cm, 1 .. 100 (1 .. 17 declared): between neighbours (linear), side (square),
                    // diameter (half circle, circle); at activate
    "temperature",  // air temperature, degrees Celsius, -40 .. 60 (-20 .. 60 declared)
    "suppression",  // noise suppression strength, 0 .. 30 (0 .. 20 declared)
    "gain",         // output gain, 0 .. 16 (0 .. 2.8 declared)
    "vad_gate",     // 1: the beam does not adapt while speech is detected
    "latency",      // total delay, samples
    "loading",      // the weight solve's diagonal loading, 0.0001 .. 1 (0.0081 .. 1 declared)
    "look",         // look direction, degrees from +x toward +y, -360 .. 360 (0 .. 360 declared)
    "follow",       // 1: the look follows the talker's estimated direction
    "direction",    // the talker's estimated direction, degrees; -1 before the first estimate
    "agc",          // gain control's target active speech level, dBFS, -40 .. -10; 0 and above: off
    "agc_max_gain", // gain control's largest gain, dB, 0 .. 40
    "dereverb",     // 0 off, or the dereverberation's taps, 2 .. 8 (costly: larger cores); at activate
    "reverb",       // 1: the room's late reverberation is suppressed with the noise
    "playback",     // what the device sends to its loudspeaker (the playback plugin only)
};

const ControlRange* range_of(Port p) {
    switch (p) {
        case kGeometry: return &kGeometryRange;
        case kSpacing: return &kSpacingRange;
        case kTemperature: return &kTemperatureRange;
        case kSuppression: return &kSuppressionRange;
        case kGain: return &kGainRange;
        case kLoading: return &kLoadingRange;
        case kLook: return &kLookRange;
        case kAgc: return &kAgcRange;
        case kAgcMaxGain: return &kAgcMaxGainRange;
        case kDereverb: return &kDereverbRange;
        default: return nullptr;
    }
}

// Says on standard error, once per port, which controls were limited to the
// values accepted or taken as their default, in the tools' words. Not on
// the audio thread: from activate() and cleanup().
void report_limited(Instance& s) {
    for (unsigned long p = 0; p < kPortCount; ++p) {
        const uint32_t bit = 1u << p;
        const ControlRange* r = range_of(static_cast<Port>(p));
        if ((s.limited & bit) == 0 || (s.reported & bit) != 0 || r == nullptr) continue;
        s.reported |= bit;
        const char* name = kPortNames[p];
        const double v = s.met[p];
        if (std::isnan(v)) {
            std::fprintf(stderr, "ovu_beamformer: %s wants a number, not nan; the default %g is used\n", name,
                         static_cast<double>(r->fallback));
        } else {
            std::fprintf(stderr, "ovu_beamformer: %s must lie between %g and %g, not %g; %g is used\n", name,
                         static_cast<double>(r->accepted_lo), static_cast<double>(r->accepted_hi), v,
                         static_cast<double>(std::clamp(static_cast<float>(v), r->accepted_lo, r->accepted_hi)));
        }
    }
}

// Hosts report only that the plugin could not be instantiated: the reason
// goes to standard error.
LADSPA_Handle instantiate(const LADSPA_Descriptor* d, unsigned long rate) {
    constexpr unsigned long kRates[OVU_SUPPORTED_RATE_COUNT] = OVU_SUPPORTED_RATES;
    if (std::find(std::begin(kRates), std::end(kRates), rate) == std::end(kRates)) {
        std::fprintf(stderr,
                     "ovu_beamformer: sample rate %lu Hz refused: the library runs at 8000, 16000, 32000 or 48000 Hz\n",
                     rate);
        return nullptr;
    }
    auto* s = new (std::nothrow) Instance;
    if (s == nullptr) {
        std::fprintf(stderr, "ovu_beamformer: no memory for an instance\n");
        return nullptr;
    }
    s->rate = static_cast<uint32_t>(rate);
    bool ok = false;
    const bool playback = d->PortCount > kPlayback;
    with_library_lines([&] {
        const uint32_t bytes = OvuBf_GetBufferSize();
        void* mem = nullptr;
        if (posix_memalign(&mem, 64, bytes) != 0) return;
        s->buffer = mem;
        if (playback) {
            s->echo_bytes = OvuBf_GetEchoBufferSize(s->rate);
            if (posix_memalign(&mem, 64, s->echo_bytes) != 0) return;
            s->echo = mem;
        }
        const BfInitParam init{kFrame, s->rate, 5, kMics};
        ok = OvuBf_Init(s->buffer, &init) != nullptr;
        s->dereverb_bytes = OvuBf_GetDereverbBufferSize(s->rate, OVU_DEREVERB_TAPS_MAX);
        if (posix_memalign(&mem, 64, s->dereverb_bytes) == 0) s->dereverb = mem;
    });
    if (!ok) {
        const char* why = s->buffer == nullptr                ? "no memory for the working buffer"
                          : playback && s->echo == nullptr    ? "no memory for the echo canceller"
                                                              : "the library refused a handle";
        std::fprintf(stderr, "ovu_beamformer: %s at %lu Hz\n", why, rate);
        std::free(s->echo);
        std::free(s->buffer);
        delete s;
        return nullptr;
    }
    return s;
}

void connect_port(LADSPA_Handle h, unsigned long port, LADSPA_Data* data) {
    if (port < kPortCount) static_cast<Instance*>(h)->ports[port] = data;
}

// A fresh handle with the controls' current values, geometry and spacing
// included, and an empty FIFO.
void activate(LADSPA_Handle h) {
    auto* s = static_cast<Instance*>(h);
    std::memset(s->in_frame, 0, sizeof s->in_frame);
    std::memset(s->played_frame, 0, sizeof s->played_frame);
    std::memset(s->out_frame, 0, sizeof s->out_frame);
    s->pos = 0;
    s->applied = read_settings(*s);
    with_library_lines([&] { s->ok = apply_all(*s, s->applied); });
    report_limited(*s);
}

// The latest direction estimate on the "direction" port, -1 without one
// (BF_NO_DIRECTION, which prints nothing) or without a working handle.
void report_direction(const Instance& s) {
    LADSPA_Data* port = s.ports[kDirection];
    if (port == nullptr) return;
    float azimuth = kNoDirection, confidence = 0.0f;
    if (!s.ok || OvuBf_Get_Direction(s.handle, &azimuth, &confidence) != BF_OK) azimuth = kNoDirection;
    *port = azimuth;
}

void run(LADSPA_Handle h, unsigned long count) {
    auto* s = static_cast<Instance*>(h);
    if (s->ports[kLatency] != nullptr) *s->ports[kLatency] = static_cast<LADSPA_Data>(kLibraryLatency + kFifoLatency);

    // Geometry and spacing stay as activate() found them.
    Settings now = read_settings(*s);
    now.geometry = s->applied.geometry;
    now.spacing_cm = s->applied.spacing_cm;
    if (s->ok && !same_config(now, s->applied)) s->ok = apply_config(*s, now);
    // A new look takes effect at the library's next weight solve; the
    // noise statistics stay.
    if (s->ok && now.look != s->applied.look) s->ok = OvuBf_Setlook(s->handle, now.look) == BF_OK;
    // Follow mode moves the look from the next frame's estimate on; off, it
    // leaves the look where following took it, until the look port changes.
    if (s->ok && now.follow != s->applied.follow) s->ok = OvuBf_Setfollow(s->handle, now.follow) == BF_OK;
    // Gain control keeps what it has learnt through a change of its
    // settings; turned on again it starts afresh.
    if (s->ok && (now.agc != s->applied.agc || now.agc_max_gain != s->applied.agc_max_gain)) {
        s->ok = OvuBf_Setlevel(s->handle, now.agc, now.agc_max_gain) == BF_OK;
    }
    if (s->ok && now.reverb != s->applied.reverb) s->ok = OvuBf_Setreverb(s->handle, now.reverb) == BF_OK;
    now.dereverb_taps = s->applied.dereverb_taps;
    s->applied = now;

    const LADSPA_Data* in[kMics] = {s->ports[kIn0], s->ports[kIn1], s->ports[kIn2], s->ports[kIn3]};
    // Without a connected playback the frames run as without a canceller
    // (the library takes them as silent playback).
    const LADSPA_Data* played = s->echo != nullptr ? s->ports[kPlayback] : nullptr;
    LADSPA_Data* out = s->ports[kOut];
    if (out == nullptr) {
        report_direction(*s);
        return;
    }
    static const int32_t kNoChange[3] = {-32768, -32768, -32768};
    for (unsigned long i = 0; i < count; ++i) {
        // Every input of sample i is read before output sample i is written:
        // the output may share a buffer with an input.
        for (int m = 0; m < kMics; ++m)
            s->in_frame[kMics * s->pos + m] = in[m] != nullptr ? to_int16(in[m][i]) : 0;
        if (played != nullptr) s->played_frame[s->pos] = to_int16(played[i]);
        if (++s->pos == kFrame) {
            s->pos = 0;
            // A frame of digital silence is skipped by the library and
            // leaves the output as it was: start from silence.
            std::memset(s->out_frame, 0, sizeof s->out_frame);
            const uint32_t status =
                !s->ok ? BF_OK
                : played != nullptr ? OvuBf_Run_Playback(s->handle, s->in_frame, s->played_frame, s->out_frame, kNoChange)
                                    : OvuBf_Run(s->handle, s->in_frame, s->out_frame, kNoChange);
            if (status != BF_OK) s->ok = false;
        }
        out[i] = static_cast<LADSPA_Data>(s->out_frame[s->pos]) / 32768.0f;
    }
    report_direction(*s);
}

void cleanup(LADSPA_Handle h) {
    auto* s = static_cast<Instance*>(h);
    report_limited(*s);
    if (s->handle != nullptr) OvuBf_Free(s->handle);
    std::free(s->echo);
    std::free(s->buffer);
    std::free(s->dereverb);
    delete s;
}

// --- the descriptor ---------------------------------------------------------

constexpr LADSPA_PortDescriptor kAudioIn = LADSPA_PORT_INPUT | LADSPA_PORT_AUDIO;
constexpr LADSPA_PortDescriptor kControlIn = LADSPA_PORT_INPUT | LADSPA_PORT_CONTROL;

const LADSPA_PortDescriptor kPortDescriptors[kPortCount] = {
    kAudioIn, kAudioIn, kAudioIn, kAudioIn,
    LADSPA_PORT_OUTPUT | LADSPA_PORT_AUDIO,
    kControlIn, kControlIn, kControlIn, kControlIn, kControlIn, kControlIn,
    LADSPA_PORT_OUTPUT | LADSPA_PORT_CONTROL,
    kControlIn, kControlIn, kControlIn,
    LADSPA_PORT_OUTPUT | LADSPA_PORT_CONTROL,
    kControlIn, kControlIn,  // agc, agc_max_gain
    kControlIn, kControlIn,  // dereverb, reverb
    kAudioIn,                // playback
};


constexpr LADSPA_PortRangeHintDescriptor kBounded = LADSPA_HINT_BOUNDED_BELOW | LADSPA_HINT_BOUNDED_ABOVE;
const LADSPA_PortRangeHint kPortHints[kPortCount] = {
    {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0},
    {0, 0, 0},
    {kBounded | LADSPA_HINT_INTEGER | LADSPA_HINT_DEFAULT_MINIMUM, kGeometryRange.lo, kGeometryRange.hi},
    // Default "low": 0.75 * 1 + 0.25 * 17 = 5 cm.
    {kBounded | LADSPA_HINT_INTEGER | LADSPA_HINT_DEFAULT_LOW, kSpacingRange.lo, kSpacingRange.hi},
    // Default "middle": 20 degrees.
    {kBounded | LADSPA_HINT_INTEGER | LADSPA_HINT_DEFAULT_MIDDLE, kTemperatureRange.lo, kTemperatureRange.hi},
    {kBounded | LADSPA_HINT_INTEGER | kSuppressionHint, kSuppressionRange.lo, kSuppressionRange.hi},
    // Default "low": 0.25 * 2.8 = 0.7.
    {kBounded | kGainHint, kGainRange.lo, kGainRange.hi},
    {LADSPA_HINT_TOGGLED | kVadGateHint, 0, 0},
    {0, 0, 0},
    {kBounded | LADSPA_HINT_LOGARITHMIC | kLoadingHint, kLoadingRange.lo, kLoadingRange.hi},
    // Default "low": 0.75 * 0 + 0.25 * 360 = 90 degrees.
    {kBounded | kLookHint, kLookRange.lo, kLookRange.hi},
    {LADSPA_HINT_TOGGLED | LADSPA_HINT_DEFAULT_0, 0, 0},
    // -1 (no estimate) to 360 degrees. The default is for sox, which wants
    // a value or a default for every control port, outputs included, and
    // so takes a command line that stops after the control inputs.
    {kBounded | LADSPA_HINT_DEFAULT_MINIMUM, kNoDirection, 4 * OVU_LOOK_DEFAULT},
    // Default "maximum": 0, off.
    {kBounded | LADSPA_HINT_DEFAULT_MAXIMUM, kAgcRange.lo, kAgcRange.hi},
    {kBounded | LADSPA_HINT_DEFAULT_HIGH, kAgcMaxGainRange.lo, kAgcMaxGainRange.hi},
    {kBounded | LADSPA_HINT_INTEGER | kDereverbHint, kDereverbRange.lo, kDereverbRange.hi},
    {LADSPA_HINT_TOGGLED | (fe::kReverbSuppression ? LADSPA_HINT_DEFAULT_1 : LADSPA_HINT_DEFAULT_0), 0, 0},
    {0, 0, 0},
};

// The two plugins: the same ports, the playback plugin's with the fifth
// input after them.
constexpr LADSPA_Descriptor plugin_descriptor(unsigned long id, const char* label, const char* name,
                                              unsigned long ports) {
    return {id,      label,       LADSPA_PROPERTY_HARD_RT_CAPABLE, name,     "ovu developers", "None", ports,
            kPortDescriptors, kPortNames, kPortHints, nullptr, instantiate, connect_port, activate, run,
            nullptr,  // run_adding
            nullptr,  // set_run_adding_gain
            nullptr,  // deactivate
            cleanup};
}
const LADSPA_Descriptor kDescriptors[] = {
    plugin_descriptor(kUniqueId, "ovu_beamformer", "ovu four-microphone beamformer and noise suppressor",
                      kFourInputPorts),
    plugin_descriptor(kPlaybackUniqueId, "ovu_beamformer_playback",
                      "ovu four-microphone beamformer, noise suppressor and echo canceller", kPortCount),
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const LADSPA_Descriptor* ladspa_descriptor(unsigned long index) {
    return index < std::size(kDescriptors) ? &kDescriptors[index] : nullptr;
}
