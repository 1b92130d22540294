"""The beamformer and noise suppressor over four microphones."""
import ctypes
import math
import numbers
import weakref

import numpy as np

from . import _library as L
from . import defaults as D
from ._library import OvuError

FRAME = 128          # samples per microphone and frame
MICS = 4
LATENCY = 768        # output delay in samples: six frames
_NO_CHANGE = (ctypes.c_int32 * 3)(-32768, -32768, -32768)

_GEOMETRIES = {"linear": L.BF_GEOMETRY_LINEAR, "half-circle": L.BF_GEOMETRY_HALF_CIRCLE}
_AVERAGING = {"exponential": 0, "sliding": 1}


def aligned_buffer(nbytes, alignment):
    """A zeroed numpy byte array of `nbytes` whose data starts on a multiple
    of `alignment` bytes (a view into a slightly larger array, which it keeps
    alive)."""
    raw = np.zeros(nbytes + alignment, dtype=np.uint8)
    offset = (-raw.ctypes.data) % alignment
    return raw[offset:offset + nbytes]


def to_int16(x):
    """Samples as int16: int16 as they are; floats in -1..1 scaled by 32768,
    rounded to the nearest integer (halves to even) and clipped to
    -32768..32767, as ovu-enhance converts a floating-point file. Other
    integer types are refused (their scale is ambiguous)."""
    a = np.asarray(x)
    if a.dtype == np.int16:
        return a
    if a.dtype.kind == "i" and a.dtype.itemsize == 2:  # the other byte order
        return a.astype(np.int16)
    if a.dtype.kind == "f":
        finite = np.isfinite(np.atleast_1d(a))
        finite = finite.all(axis=tuple(range(1, finite.ndim))) if finite.ndim > 1 else finite
        if not finite.all():
            raise ValueError(f"frame {int(np.argmin(finite))} holds a sample that is not a finite number "
                             f"(NaN or infinity)")
        return np.clip(np.rint(a.astype(np.float64) * 32768.0), -32768, 32767).astype(np.int16)
    raise TypeError(f"samples must be int16 or floating point in -1..1, not {a.dtype}")


def _uint(name, value, lo=0, hi=0xFFFFFFFF):
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be a whole number, not {value!r}")
    value = int(value)
    if not lo <= value <= hi:
        raise ValueError(f"{name} must lie between {lo} and {hi}, not {value}")
    return value


def _rate(value):
    """A sample rate of the front ends' table (the library's rates)."""
    return D.check_rate(_uint("sample_rate", value))


def _flag(name, value):
    # True/False or an integer the library judges (0 and 1 are valid).
    if isinstance(value, bool):
        return int(value)
    return _uint(name, value)


class Beamformer:
    """One beamformer handle: the adaptive beamformer and the noise
    suppressor, 128 samples from each of four microphones per frame.

    sample_rate: 8000, 16000, 32000 or 48000 Hz.
    spacing_cm: microphone spacing in whole centimetres, 1 .. 100.
    geometry: "linear" or "half-circle" (or the library's code, 0 or 1),
        or the positions of any planar layout: four (x, y) pairs in metres,
        in the order of the microphones' columns, from any origin (the
        library centres them). The library refuses positions that are not
        finite, closer than 5 mm or more than 0.5 m apart (OvuError with
        BF_ERR_POSITION_VALUE, BF_ERR_COINCIDENT_MICS or BF_ERR_APERTURE).
    look: the look direction in degrees from the +x axis toward +y (the
        axes of the positions; the linear layout lies along x); 90 is
        broadside. -360 .. 360, taken modulo 360; on a linear layout a
        direction and its mirror image in the line give the same beam.
    temperature: air temperature in degrees Celsius (the speed of sound),
        -40 .. 60.
    suppression: noise suppressor strength in tenths (0 .. 30).
    averaging: noise statistics, "sliding" (window) or "exponential" (or
        the library's code).
    detector_gating: True to hold the noise statistics during speech.
    gain: output gain, 0 .. 16.
    noise_gate_dbfs: the noise gate, -80 .. 0 dBFS (the library limits it).
    loading: the weight solve's diagonal loading, 0.0001 .. 1 (relative to
        the covariance's unit trace).
    agc: gain control's target active speech level in dBFS, -40 .. -10, or
        None (off, the default): see set_agc().
    agc_max_gain: gain control's largest gain in dB, 0 .. 40.
    reverb_suppression: True to suppress the room's late reverberation with
        the noise (OvuBf_Setreverb; its decay time from reverberation()).
    dereverb: True to take the late reverberation out of each microphone
        before the beam (OvuBf_Setdereverb: costly, for the larger cores),
        with dereverb_taps past frames in its prediction (2 .. 8); the
        package holds its memory.
    direction_mode: the direction estimate's weighting, "plain" or
        "noise-aware" (OvuBf_Setdirection_mode: bins the noise statistics
        explain count less), what set_follow() and direction() see.
    The defaults and the accepted values are the front ends' (ovu.defaults,
    read from the table ovu-enhance and the LADSPA plugin are built from):
    a value they refuse is refused here in the same words (ValueError), a
    value of the wrong type raises TypeError.

    Echo cancellation: process(), enhance() and stream() take what the
    device sent to its own loudspeaker in the same time (the playback, mono
    at the same rate) and cancel its echo; the canceller's memory is
    allocated and attached the first time a playback is given (and
    attached afresh by reset() and enhance()), and it finds the delay by
    itself (echo_delay).

    Every refusal by the library raises OvuError with its status code and
    line; wrong values, types or shapes raise ValueError or TypeError before
    the library is called. Calls on one handle are serialised by its own lock;
    separate handles run side by side on separate threads.
    """

    def __init__(self, sample_rate, spacing_cm=D.SPACING_CM, geometry=D.GEOMETRY, look=D.LOOK,
                 temperature=D.TEMPERATURE, suppression=D.SUPPRESSION, averaging=D.AVERAGING,
                 detector_gating=D.DETECTOR_GATING, gain=D.GAIN, noise_gate_dbfs=D.NOISE_GATE_DBFS,
                 loading=D.LOADING, agc=None, agc_max_gain=D.AGC_MAX_GAIN,
                 reverb_suppression=D.REVERB_SUPPRESSION, dereverb=D.DEREVERB, dereverb_taps=D.DEREVERB_TAPS,
                 direction_mode=D.DIRECTION_MODE):
        self._handle = None
        self._stream = None
        self._echo = None
        self._level = self._check_level(agc, agc_max_gain)
        self._lock = L.HandleLock()
        self._loading = self._check_loading(loading)
        self._init = L.BfInitParam(FRAME, _rate(sample_rate), D.check("spacing_cm", spacing_cm), MICS)
        self._geometry = self._geometry_code(geometry)
        self._look = self._check_look(look)
        self._follow = 0
        self._direction_mode = (L.OVU_DIRECTION_NOISE_AWARE if D.check("direction_mode", direction_mode) == "noise-aware"
                                else L.OVU_DIRECTION_PLAIN)
        self._reverb = _flag("reverb_suppression", reverb_suppression)
        taps = D.check("dereverb_taps", dereverb_taps)
        self._dereverb_taps = taps if _flag("dereverb", dereverb) else 0
        config = self._config_record(temperature, suppression, averaging, detector_gating, gain,
                                     noise_gate_dbfs)
        size, _ = L.call("OvuBf_GetBufferSize")
        self._memory = aligned_buffer(size, max(L.OVU_BF_BUFFER_ALIGNMENT, 64))
        handle, lines = L.call("OvuBf_Init", self._memory.ctypes.data, ctypes.byref(self._init))
        if not handle:
            raise OvuError("OvuBf_Init", None, L.error_line(lines))
        self._handle = handle
        # OvuBf_Free releases what the transform set up; the memory is
        # ours and goes with the finaliser, which runs once (close() or
        # collection).
        self._finalizer = weakref.finalize(self, _free, handle, self._memory, self._lock)
        self._set_shape(self._geometry)
        self._checked("OvuBf_Setlook", self._look)
        self._configure(config)
        self._checked("OvuBf_Setloading", self._loading)
        self._checked("OvuBf_Setlevel", *self._level)
        self._dereverb_memory = None
        if self._dereverb_taps:
            size, _ = L.call("OvuBf_GetDereverbBufferSize", self._init.sample_rate, self._dereverb_taps)
            self._dereverb_memory = aligned_buffer(size, max(L.OVU_DEREVERB_BUFFER_ALIGNMENT, 64))
        with L.captured(self._lock) as captured:
            error = self._set_reverberation(L.library())
        if error is not None:
            raise OvuError(error[0], error[1], L.error_line(captured.lines))
        self._output = np.zeros(FRAME, dtype=np.int16)

    # -- configuration -------------------------------------------------------

    @staticmethod
    def _geometry_code(geometry):
        if isinstance(geometry, str):
            return _GEOMETRIES[D.check("geometry", geometry)]
        if isinstance(geometry, numbers.Integral) and not isinstance(geometry, bool):
            return _uint("geometry", geometry)
        return _positions(geometry)

    @staticmethod
    def _check_look(look):
        return D.check("look_degrees", look, "look")

    @staticmethod
    def _config_record(temperature, suppression, averaging, detector_gating, gain, noise_gate_dbfs):
        record = L.BfConfigParam()
        record.temperature = D.check("temperature_c", temperature, "temperature") & 0xFFFFFFFF
        record.noise_supression_mode = D.check("suppression", suppression)
        if isinstance(averaging, str):
            record.noise_estimation = _AVERAGING[D.check("averaging", averaging)]
        else:
            record.noise_estimation = _uint("averaging", averaging)
        record.vad_enable = _flag("detector_gating", detector_gating)
        record.output_gain = D.check("gain", gain)
        record.noise_gate_dbfs = _uint("noise_gate_dbfs", noise_gate_dbfs, -2**31, 2**31 - 1)
        return record

    def _check_open(self):
        if self._handle is None or not self._finalizer.alive:
            raise ValueError("the beamformer is closed")

    def _checked(self, name, *args):
        self._check_open()
        status, lines = L.call(name, self._handle, *args, lock=self._lock)
        if status != L.BF_OK:
            raise OvuError(name, status, L.error_line(lines))

    def _set_shape(self, geometry):
        if isinstance(geometry, tuple):
            self._checked("OvuBf_Setgeometry", _positions_array(geometry))
        else:
            self._checked("OvuBf_Setshape", geometry)

    def _configure(self, record):
        self._checked("OvuBf_Config", ctypes.byref(record))

    def _read_config(self):
        record = L.BfConfigParam()
        self._checked("OvuBf_Get_Config", ctypes.byref(record))
        return record

    def configure(self, **changes):
        """Changes the run-time configuration (temperature, suppression,
        averaging, detector_gating, gain, noise_gate_dbfs) between frames;
        the others keep their values. The handle's adaptation goes on."""
        allowed = ("temperature", "suppression", "averaging", "detector_gating", "gain",
                   "noise_gate_dbfs")
        unknown = set(changes) - set(allowed)
        if unknown:
            raise TypeError(f"configure() takes {', '.join(allowed)}, not {', '.join(sorted(unknown))}")
        current = {name: getattr(self, name) for name in allowed}
        current.update(changes)
        self._configure(self._config_record(**current))

    def set_geometry(self, geometry):
        """Switches the array layout ("linear", "half-circle" or four (x, y)
        positions in metres); takes effect at the next solve, the noise
        statistics are kept."""
        code = self._geometry_code(geometry)
        self._set_shape(code)
        self._geometry = code

    @staticmethod
    def _check_loading(loading):
        return D.check("loading", loading)

    def set_loading(self, loading):
        """The weight solve's diagonal loading (0.0001 .. 1); takes effect at
        the next solve, the noise statistics are kept."""
        value = self._check_loading(loading)
        self._checked("OvuBf_Setloading", value)
        self._loading = value

    @property
    def loading(self):
        """The loading as last set."""
        return self._loading

    def set_look(self, look):
        """The look direction in degrees (see the class); takes effect at the
        next solve, the noise statistics are kept."""
        value = self._check_look(look)
        self._checked("OvuBf_Setlook", value)
        self._look = value

    def set_follow(self, on):
        """Follow mode (True or False): the look moves to the talker's
        estimated direction once the estimate has stood, with confidence
        0.25 or more, over 10 degrees from the look for 0.3 s (see
        OvuBf_Setfollow). Off by default; kept across reset()."""
        if isinstance(on, bool):
            value = int(on)
        elif isinstance(on, (int, np.integer)) and 0 <= int(on) < 2 ** 32:
            value = int(on)  # anything but 0 and 1 is the library's to refuse
        else:
            raise TypeError(f"on is True or False, not {on!r}")
        self._checked("OvuBf_Setfollow", value)
        self._follow = value

    @staticmethod
    def _check_level(agc, max_gain):
        max_gain = D.check("agc_max_gain_db", max_gain, "agc_max_gain")
        if agc is None:
            return (L.OVU_LEVEL_OFF, max_gain)
        return (D.check("agc_dbfs", agc, "agc"), max_gain)

    def set_agc(self, agc, max_gain=D.AGC_MAX_GAIN):
        """Gain control after the suppressor (OvuBf_Setlevel): a speech-gated
        gain toward an active speech level of `agc` dBFS (-40 .. -10; -26
        suits speech recognisers), at most `max_gain` dB (0 .. 40), adapting
        only on speech and slowly (up 10, down 20 dB per second of speech),
        the pauses raised by 2 dB at most, a limiter at -1 dBFS. None turns
        it off (the default: then the output is as without it). Kept across
        reset() and enhance()."""
        level = self._check_level(agc, max_gain)
        self._checked("OvuBf_Setlevel", *level)
        self._level = level

    @property
    def agc(self):
        """Gain control's target in dBFS, or None when it is off."""
        return None if self._level[0] == L.OVU_LEVEL_OFF else self._level[0]

    @property
    def follow(self):
        """Whether follow mode is on, as set."""
        return bool(self._follow)

    def direction(self):
        """The talker's direction estimate as (azimuth_degrees, confidence):
        the azimuth in [0, 360) from +x toward +y (the half plane on a linear
        array), the confidence from 0 to 1 (0.2 and more: trust it); None
        until the first estimate (about 0.1 s into the first speech)."""
        self._check_open()
        azimuth, confidence = ctypes.c_float(), ctypes.c_float()
        status, lines = L.call("OvuBf_Get_Direction", self._handle, ctypes.byref(azimuth), ctypes.byref(confidence),
                               lock=self._lock)
        if status == L.BF_NO_DIRECTION:
            return None
        if status != L.BF_OK:
            raise OvuError("OvuBf_Get_Direction", status, L.error_line(lines))
        return float(azimuth.value), float(confidence.value)

    # -- properties read back from the library ------------------------------

    @property
    def sample_rate(self):
        return int(self._init.sample_rate)

    @property
    def spacing_cm(self):
        return int(self._init.mic_distance)

    @property
    def geometry(self):
        """"linear", "half-circle" or the four (x, y) positions, as set (the
        library has no getter)."""
        names = {v: k for k, v in _GEOMETRIES.items()}
        if isinstance(self._geometry, tuple):
            return self._geometry
        return names.get(self._geometry, self._geometry)

    @property
    def look(self):
        """The look direction in degrees, as set."""
        return self._look

    @property
    def temperature(self):
        return ctypes.c_int32(self._read_config().temperature).value

    @property
    def suppression(self):
        return int(self._read_config().noise_supression_mode)

    @property
    def averaging(self):
        value = self._read_config().noise_estimation
        return {v: k for k, v in _AVERAGING.items()}.get(value, value)

    @property
    def detector_gating(self):
        return bool(self._read_config().vad_enable)

    @property
    def gain(self):
        return float(self._read_config().output_gain)

    @property
    def noise_gate_dbfs(self):
        return int(self._read_config().noise_gate_dbfs)

    # -- processing ----------------------------------------------------------

    @staticmethod
    def _frame(frame):
        a = np.asarray(frame)
        if not (a.dtype.kind == "i" and a.dtype.itemsize == 2):
            raise TypeError(f"a frame is int16, not {a.dtype}")
        if a.shape != (FRAME, MICS):
            raise ValueError(f"a frame has shape ({FRAME}, {MICS}), not {a.shape}")
        return np.ascontiguousarray(a, dtype=np.int16)

    @staticmethod
    def _playback_frame(playback):
        a = np.asarray(playback)
        if not (a.dtype.kind == "i" and a.dtype.itemsize == 2):
            raise TypeError(f"a playback frame is int16, not {a.dtype}")
        if a.shape != (FRAME,):
            raise ValueError(f"a playback frame has shape ({FRAME},), not {a.shape}")
        return np.ascontiguousarray(a, dtype=np.int16)

    @staticmethod
    def _playback_samples(playback, n, name):
        """A playback of n samples or fewer (mono, int16 or floats in
        -1..1) as n int16 samples, padded with silence."""
        a = np.asarray(playback)
        if a.ndim != 1:
            raise ValueError(f"{name} is mono, shape (n,), not {a.shape}")
        if len(a) > n:
            raise ValueError(f"{name} has {len(a)} samples, more than the {n} of the microphones")
        out = np.zeros(n, dtype=np.int16)
        out[: len(a)] = to_int16(a)
        return out

    def _attach_echo_locked(self):
        """The canceller's memory attached to the handle (allocated the first
        time), which starts it afresh; under the caller's capture. Returns
        (name, status) of a refusal, or None."""
        lib = L.library()
        if self._echo is None:
            self._echo = aligned_buffer(lib.OvuBf_GetEchoBufferSize(self._init.sample_rate), L.OVU_ECHO_BUFFER_ALIGNMENT)
        status = lib.OvuBf_SetEchoBuffer(self._handle, self._echo.ctypes.data, self._echo.nbytes)
        return None if status == L.BF_OK else ("OvuBf_SetEchoBuffer", status)

    def _ensure_echo(self):
        if self._echo is None:
            self._check_open()
            with L.captured(self._lock) as captured:
                error = self._attach_echo_locked()
            if error is not None:
                raise OvuError(error[0], error[1], L.error_line(captured.lines))

    @property
    def echo_delay(self):
        """The delay the echo canceller has found from the playback to the
        microphones, in samples (a whole number of frames), or None before
        it has heard enough playback (or when no playback was given)."""
        self._check_open()
        if self._echo is None:
            return None
        delay = ctypes.c_int32(0)
        status, lines = L.call("OvuBf_Get_EchoDelay", self._handle, ctypes.byref(delay), lock=self._lock)
        if status == L.BF_NO_ECHO_DELAY:
            return None
        if status != L.BF_OK:
            raise OvuError("OvuBf_Get_EchoDelay", status, L.error_line(lines))
        return int(delay.value)

    def process(self, frame, playback=None):
        """One frame: a (128, 4) int16 array, one column per microphone,
        and optionally the 128 int16 samples sent to the loudspeaker in the
        same time (the playback). Returns 128 int16 samples, delayed by 768
        samples (six frames), or None on a frame the library leaves
        unwritten: when microphone 0's last 512 samples (this frame and the
        three before) are all zero, the library writes no output
        (ovu-enhance writes zeros there). Once a playback has been given, a
        frame without one counts as silent playback."""
        a = self._frame(frame)
        p = None if playback is None else self._playback_frame(playback)
        if p is not None:
            self._ensure_echo()
        out = self._output
        # A frame the library does not write leaves `out` as it was: fill it
        # with a pattern no processed frame reproduces (the library writes
        # all 128 samples or none) and see whether it survived.
        out[:] = _PATTERN
        if p is None:
            self._checked("OvuBf_Run", a.ctypes.data, out.ctypes.data, _NO_CHANGE)
        else:
            self._checked("OvuBf_Run_Playback", a.ctypes.data, p.ctypes.data, out.ctypes.data, _NO_CHANGE)
        if np.array_equal(out, _PATTERN):
            return None
        return out.copy()

    def enhance(self, x, playback=None, keep_latency=False):
        """A whole recording from a freshly reset handle (so the same input
        always gives the same output): x is (n, 4), int16 or floats in -1..1
        (converted by to_int16). playback, if given, is what the device sent
        to its loudspeaker from the same moment: (m,) with m <= n, int16 or
        floats, padded with silence; its echo is cancelled. Returns n int16
        samples: aligned with the input (the 768-sample latency removed; the
        input is followed by zeros to flush it), or, with keep_latency, as
        the library gives them. Silent frames come out as zeros. The same
        samples as ovu-enhance (with --playback) with the same settings."""
        a = np.asarray(x)
        if a.ndim != 2 or a.shape[1] != MICS:
            raise ValueError(f"a recording has shape (n, {MICS}), not {a.shape}")
        a = to_int16(a)
        n = a.shape[0]
        skip = 0 if keep_latency else LATENCY
        frames = -(-(n + skip) // FRAME)
        padded = np.zeros((frames * FRAME, MICS), dtype=np.int16)
        padded[:n] = a
        played = None
        if playback is not None:
            played = np.zeros(frames * FRAME, dtype=np.int16)
            played[:n] = self._playback_samples(playback, n, "the playback")
            self._ensure_echo()
        self._check_open()
        with L.captured(self._lock) as captured:
            error = self._reset_locked()
            if error is not None:
                raise OvuError(error[0], error[1], L.error_line(captured.lines))
            out = self._run_frames(padded, frames, captured, played)
        return _as_input(out[skip:skip + n].copy(), np.asarray(x))

    def stream(self, block, playback=None, keep_latency=False):
        """A recording in blocks of any length, as a sound card delivers it:
        block is (n, 4), int16 or floats in -1..1. Returns the enhanced
        samples ready so far (a whole number of frames' worth, less the
        latency at the start), int16 for int16 blocks and float32 for float
        ones; flush() returns the rest. The blocks of one stream, joined,
        and the outputs of stream() and flush(), joined, are enhance() of
        the whole to the sample: the first block starts from a reset handle
        (keep_latency as enhance's, taken from it), flush() ends the
        stream, and the next block starts another. playback, if given, is
        the block's playback ((n,) or shorter, padded with silence); once a
        stream has had one, a block without one plays silence."""
        a = np.asarray(block)
        if a.ndim != 2 or a.shape[1] != MICS:
            raise ValueError(f"a block has shape (n, {MICS}), not {a.shape}")
        samples = to_int16(a)
        played = None if playback is None else self._playback_samples(playback, len(samples), "a block's playback")
        if played is not None:
            self._ensure_echo()
        self._check_open()
        with L.captured(self._lock) as captured:
            if self._stream is None:
                error = self._reset_locked()
                if error is not None:
                    raise OvuError(error[0], error[1], L.error_line(captured.lines))
                self._stream = _Stream(0 if keep_latency else LATENCY)
            st = self._stream
            st.floats = a.dtype.kind == "f"
            if played is not None and st.played is None:
                # The stream's playback so far was silence.
                st.played = np.zeros(len(st.pending), dtype=np.int16)
            if st.played is not None:
                st.played = np.concatenate([st.played, played if played is not None else np.zeros(len(samples), np.int16)])
            pending = np.concatenate([st.pending, samples]) if len(st.pending) else samples
            whole = len(pending) // FRAME
            out = self._run_frames(pending[: whole * FRAME], whole, captured,
                                   None if st.played is None else st.played[: whole * FRAME])
            st.pending = pending[whole * FRAME:].copy()
            if st.played is not None:
                st.played = st.played[whole * FRAME:].copy()
            st.fed += len(samples)
        return _as_input(st.take(out), a)

    def flush(self):
        """The rest of the stream: the output owed for the samples given to
        stream() (the last partial frame and the latency, flushed with
        zeros), in the type of the last block; an empty array when no stream
        is under way. Ends the stream."""
        st = self._stream
        if st is None:
            return np.zeros(0, dtype=np.int16)
        self._check_open()
        # The latency still to drop and the samples owed: the frames of
        # zeros that enhance() flushes with, the unfinished frame first.
        frames = -(-(st.skip + st.fed - st.given) // FRAME)
        padded = np.zeros((frames * FRAME, MICS), dtype=np.int16)
        padded[: len(st.pending)] = st.pending
        played = None
        if st.played is not None:
            played = np.zeros(frames * FRAME, dtype=np.int16)
            played[: len(st.played)] = st.played
        with L.captured(self._lock) as captured:
            out = self._run_frames(padded, frames, captured, played)
        self._stream = None
        y = st.take(out)
        return y.astype(np.float32) / np.float32(32768.0) if st.floats else y

    def _run_frames(self, samples, frames, captured, played=None):
        """The frames of `samples` ((frames * 128, 4) int16) through the
        library, with their playback ((frames * 128,) int16) when given,
        under the caller's capture; their outputs, zeros where a frame was
        silent."""
        samples = np.ascontiguousarray(samples)
        out = np.zeros(frames * FRAME, dtype=np.int16)
        lib = L.library()
        base_in, base_out = samples.ctypes.data, out.ctypes.data
        if played is None:
            name, run = "OvuBf_Run", lib.OvuBf_Run
            for i in range(frames):
                status = run(self._handle, base_in + i * FRAME * MICS * 2, base_out + i * FRAME * 2, _NO_CHANGE)
                if status != L.BF_OK:
                    break
        else:
            played = np.ascontiguousarray(played)
            base_played = played.ctypes.data
            name, run = "OvuBf_Run_Playback", lib.OvuBf_Run_Playback
            for i in range(frames):
                status = run(self._handle, base_in + i * FRAME * MICS * 2, base_played + i * FRAME * 2,
                             base_out + i * FRAME * 2, _NO_CHANGE)
                if status != L.BF_OK:
                    break
        if frames and status != L.BF_OK:
            self._stream = None
            raise OvuError(name, status, L.error_line(captured.lines))
        return out

    def reset(self):
        """Clears the adaptation and the history; the configuration and the
        layout are applied again as they were."""
        self._check_open()
        self._stream = None
        with L.captured(self._lock) as captured:
            error = self._reset_locked()
        if error is not None:
            name, status = error
            raise OvuError(name, status, L.error_line(captured.lines))

    def _reset_locked(self):
        # Under the capture of the caller. OvuBf_Reset returns to the
        # library's defaults: the layout and the configuration go back in.
        lib = L.library()
        record = L.BfConfigParam()
        status = lib.OvuBf_Get_Config(self._handle, ctypes.byref(record))
        if status != L.BF_OK:
            return ("OvuBf_Get_Config", status)
        if not lib.OvuBf_Reset(self._handle, ctypes.byref(self._init)):
            return ("OvuBf_Reset", None)
        if isinstance(self._geometry, tuple):
            name, status = "OvuBf_Setgeometry", lib.OvuBf_Setgeometry(self._handle, _positions_array(self._geometry))
        else:
            name, status = "OvuBf_Setshape", lib.OvuBf_Setshape(self._handle, self._geometry)
        if status != L.BF_OK:
            return (name, status)
        status = lib.OvuBf_Setlook(self._handle, self._look)
        if status != L.BF_OK:
            return ("OvuBf_Setlook", status)
        status = lib.OvuBf_Config(self._handle, ctypes.byref(record))
        if status != L.BF_OK:
            return ("OvuBf_Config", status)
        status = lib.OvuBf_Setloading(self._handle, self._loading)
        if status != L.BF_OK:
            return ("OvuBf_Setloading", status)
        status = lib.OvuBf_Setfollow(self._handle, self._follow)
        if status != L.BF_OK:
            return ("OvuBf_Setfollow", status)
        status = lib.OvuBf_Setdirection_mode(self._handle, self._direction_mode)
        if status != L.BF_OK:
            return ("OvuBf_Setdirection_mode", status)
        status = lib.OvuBf_Setlevel(self._handle, *self._level)
        if status != L.BF_OK:
            return ("OvuBf_Setlevel", status)
        error = self._set_reverberation(lib)
        if error is not None:
            return error
        # OvuBf_Reset leaves the handle without its echo buffer.
        if self._echo is not None:
            return self._attach_echo_locked()
        return None

    def _set_reverberation(self, lib):
        # The late reverberation's setting and the dereverberation's memory,
        # which OvuBf_Reset leaves off and detached.
        status = lib.OvuBf_Setreverb(self._handle, self._reverb)
        if status != L.BF_OK:
            return ("OvuBf_Setreverb", status)
        if self._dereverb_memory is not None:
            status = lib.OvuBf_Setdereverb(self._handle, self._dereverb_taps, self._dereverb_memory.ctypes.data,
                                           self._dereverb_memory.nbytes)
            if status != L.BF_OK:
                return ("OvuBf_Setdereverb", status)
        return None

    def reverberation(self):
        """The room's decay time (RT60, seconds) as the late reverberation's
        blind estimate has it; None while reverb_suppression is off or the
        estimate has seen too little of the room."""
        self._check_open()
        rt60 = ctypes.c_float()
        status, lines = L.call("OvuBf_Get_Reverberation", self._handle, ctypes.byref(rt60), lock=self._lock)
        if status == L.BF_NO_REVERB_ESTIMATE:
            return None
        if status != L.BF_OK:
            raise OvuError("OvuBf_Get_Reverberation", status, L.error_line(lines))
        return float(rt60.value)

    def close(self):
        """Releases the handle (also done when the object is collected)."""
        if self._handle is not None:
            self._finalizer()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __repr__(self):
        if self._handle is None or not self._finalizer.alive:
            return "<ovu.Beamformer closed>"
        return (f"<ovu.Beamformer {self.sample_rate} Hz, {self.geometry}, {self.spacing_cm} cm, "
                f"gain {self.gain:g}>")


# The mark of an unwritten frame: only a written frame of 128 alternating
# full-scale extremes could be taken for one, and the beam (band-limited
# by the transform's synthesis) does not alternate at the Nyquist rate.
_PATTERN = np.tile(np.array([32767, -32768], dtype=np.int16), FRAME // 2)


class _Stream:
    """A stream under way: the samples of an unfinished frame (and their
    playback), the output still to drop for the latency, and the samples
    given and returned."""

    def __init__(self, skip):
        self.pending = np.zeros((0, MICS), dtype=np.int16)
        self.played = None  # the unfinished frame's playback, once the stream has one
        self.skip = skip
        self.fed = 0
        self.given = 0
        self.floats = False

    def take(self, out):
        """The output of a run of frames less what the latency drops; never
        more samples than were given."""
        drop = min(self.skip, len(out))
        self.skip -= drop
        y = out[drop:drop + max(0, self.fed - self.given)]
        self.given += len(y)
        return y


def _as_input(y, like):
    """int16 output for int16 input; float32 (samples / 32768) for float."""
    return y.astype(np.float32) / np.float32(32768.0) if like.dtype.kind == "f" else y


def _positions(geometry):
    """Four (x, y) pairs in metres as a tuple of float pairs; the library
    judges the values."""
    try:
        a = np.asarray(geometry, dtype=np.float64)
    except (TypeError, ValueError):
        raise TypeError(f"geometry is 'linear', 'half-circle' or four (x, y) positions in metres, "
                        f"not {geometry!r}") from None
    if a.shape != (MICS, 2):
        raise ValueError(f"positions are four (x, y) pairs, shape ({MICS}, 2), not {a.shape}")
    return tuple((float(x), float(y)) for x, y in a)


def _positions_array(positions):
    """The eight floats OvuBf_Setgeometry reads: x then y of each microphone."""
    return (ctypes.c_float * (2 * MICS))(*(v for pair in positions for v in pair))


def _free(handle, memory, lock):
    status, lines = L.call("OvuBf_Free", handle, lock=lock)
    del memory  # kept alive until here
    return status
