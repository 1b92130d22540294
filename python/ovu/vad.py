"""The voice activity detector on its own."""
import ctypes
import weakref

import numpy as np

from . import _library as L
from ._library import OvuError
from . import defaults as D
from .beamformer import aligned_buffer, to_int16, _rate, _uint

_SENSITIVITY = {"low": L.VAD_SENSITIVITY_LOW, "middle": L.VAD_SENSITIVITY_MIDDLE,
                "high": L.VAD_SENSITIVITY_HIGH}


class Vad:
    """One detector: a decision per frame of `frame_length` samples (128,
    at most 256) of one channel, or of two interleaved channels.

    sample_rate: informational for the library (any rate is taken).
    sensitivity: "low", "middle" or "high" (or the library's code 0 .. 2):
        speech when at least 6, 4 or 2 frames of the window are voiced.
    window: the decision window in frames, 1 .. 100.
    channels: 1 or 2.
    floor: the level-relative floor in dB, 3 .. 30, or None (off, the
        default): on, speech that stands `floor` dB or more over its
        background counts at any level (OvuVad_Setfloor; 15 is a fair
        value); off, the detector hears only loud speech.

    A refused configuration raises OvuError with code -1 and the library's
    line (the detector reports -1 rather than a status code)."""

    def __init__(self, sample_rate, sensitivity=D.VAD_SENSITIVITY, window=D.VAD_WINDOW, channels=1,
                 frame_length=128, floor=None):
        self._handle = None
        self._floor = 0 if floor is None else D.check("vad_floor_db", floor, "floor")
        self._lock = L.HandleLock()
        if channels not in (1, 2) or isinstance(channels, bool):
            raise ValueError(f"channels is 1 or 2, not {channels!r}")
        self._init = L.VadInitParam(_uint("frame_length", frame_length, 1, 256), channels,
                                    _rate(sample_rate))
        if isinstance(sensitivity, str):
            code = _SENSITIVITY[D.check("vad_sensitivity", sensitivity, "sensitivity")]
        else:
            code = _uint("sensitivity", sensitivity)
        self._config = L.VadConfigParam(D.check("vad_window", window, "window"), code)
        size, _ = L.call("OvuVad_GetBufferSize")
        self._memory = aligned_buffer(size, max(L.OVU_VAD_BUFFER_ALIGNMENT, 64))
        self._reset()

    @property
    def channels(self):
        return 1 if self._init.channel_number == 1 else 2

    @property
    def frame_length(self):
        return int(self._init.point_number)

    @property
    def sample_rate(self):
        return int(self._init.sample_rate)

    @property
    def sensitivity(self):
        names = {v: k for k, v in _SENSITIVITY.items()}
        return names.get(self._config.sensitivity, self._config.sensitivity)

    @property
    def window(self):
        return int(self._config.delay_frame)

    @property
    def floor(self):
        """The level-relative floor in dB, or None when off."""
        return self._floor or None

    def _reset(self):
        # OvuVad_Init clears the memory: a reset is a new start in it.
        with self._lock:
            handle, lines = L.call("OvuVad_Init", self._memory.ctypes.data, ctypes.byref(self._init))
            if not handle:
                raise OvuError("OvuVad_Init", None, L.error_line(lines))
            self._handle = handle
            status, lines = L.call("OvuVad_Config", handle, ctypes.byref(self._config))
            if status != 0:
                self._handle = None
                raise OvuError("OvuVad_Config", status, L.error_line(lines))
            status, lines = L.call("OvuVad_Setfloor", handle, self._floor)
            if status != 0:
                self._handle = None
                raise OvuError("OvuVad_Setfloor", status, L.error_line(lines))

    def reset(self):
        """Starts again: no frames seen."""
        self._check_open()
        self._reset()

    def _check_open(self):
        if self._handle is None:
            raise ValueError("the detector is closed")

    def _frame_shape(self):
        n = self.frame_length
        return (n,) if self.channels == 1 else (n, 2)

    def process(self, frame):
        """One frame, int16: (frame_length,) for one channel, (frame_length,
        2) for two. Returns True for speech."""
        self._check_open()
        a = np.asarray(frame)
        if not (a.dtype.kind == "i" and a.dtype.itemsize == 2):
            raise TypeError(f"a frame is int16, not {a.dtype}")
        if a.shape != self._frame_shape():
            raise ValueError(f"a frame has shape {self._frame_shape()}, not {a.shape}")
        a = np.ascontiguousarray(a, dtype=np.int16)
        result, lines = L.call("OvuVad_Run", self._handle, a.ctypes.data, lock=self._lock)
        if result < 0:
            raise OvuError("OvuVad_Run", result, L.error_line(lines))
        return bool(result)

    def decisions(self, x):
        """A whole signal from a fresh start: (n,) or (n, 2) int16, or floats
        in -1..1 (converted as ovu.to_int16 does). Returns one bool per frame
        (ceil(n / frame_length) of them; the last frame is padded with
        zeros)."""
        self._check_open()
        a = np.asarray(x)
        want = 1 if self.channels == 1 else 2
        if (want == 1 and a.ndim != 1) or (want == 2 and (a.ndim != 2 or a.shape[1] != 2)):
            raise ValueError(f"a signal has shape {'(n,)' if want == 1 else '(n, 2)'}, not {a.shape}")
        a = to_int16(a)
        n, length = a.shape[0], self.frame_length
        frames = -(-n // length)
        padded = np.zeros((frames * length,) + a.shape[1:], dtype=np.int16)
        padded[:n] = a
        out = np.zeros(frames, dtype=bool)
        run = L.library().OvuVad_Run
        step = length * want * 2
        with L.captured(self._lock) as captured:
            self._reset_locked()
            result = 0
            base = padded.ctypes.data
            for i in range(frames):
                result = run(self._handle, base + i * step)
                if result < 0:
                    break
                out[i] = result == 1
        if result < 0:
            raise OvuError("OvuVad_Run", result, L.error_line(captured.lines))
        return out

    def _reset_locked(self):
        lib = L.library()
        handle = lib.OvuVad_Init(self._memory.ctypes.data, ctypes.byref(self._init))
        if (not handle or lib.OvuVad_Config(handle, ctypes.byref(self._config)) != 0 or
                lib.OvuVad_Setfloor(handle, self._floor) != 0):
            raise RuntimeError("the detector refused the configuration it took before")
        self._handle = handle

    def close(self):
        """Ends the detector; its memory belongs to this object, so there is
        nothing for the library to release (OvuVad_Free is for malloc's
        memory)."""
        self._handle = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False
