"""Loading libovu, its C types, and the calls that collect its log lines.

The library reports every refusal through a return value and one line. The
package hands the library a line sink (OvuLog_Setsink) when it loads it: the
sink runs on the thread that made the call, so each call made here collects
its own lines (thread-local), and nothing is printed. A refusal raises
OvuError carrying the line; the information lines go to the "ovu" logger
at DEBUG level. A line from a call made past the package (through
ovu.library() directly) goes to standard output, as the library prints it.

Calls on one handle are serialised by that handle's lock; separate handles
run side by side on separate threads.
"""
import ctypes
import logging
import os
import sys
import threading
import weakref

__all__ = ["OvuError", "LibraryNotFoundError", "library", "library_path", "ENV_LIBRARY"]

# Environment variable naming the library file to load, which then is the
# only one tried.
ENV_LIBRARY = "OVU_LIBRARY"
# Names handed to the system loader (the versioned one first: it is what a
# runtime package installs).
_LOADER_NAMES = ("libovu.so.0", "libovu.so")

_log = logging.getLogger("ovu")

# Status codes of the beamformer (include/ovu.h).
BF_OK = 0x00000000
BF_ERR_NOT_INIT = 0x10000301
BF_ERR_NULL_CONFIG = 0x10000302
BF_ERR_INVALID_HANDLE = 0x10000303
BF_ERR_NOISE_ESTIMATION = 0x10000304
BF_ERR_VAD_ENABLE = 0x10000305
BF_ERR_OUTPUT_GAIN = 0x10000306
BF_ERR_NS_MODE = 0x10000307
BF_ERR_NULL_INPUT = 0x10000308
BF_ERR_SAMPLE_RATE = 0x10000309
BF_ERR_POINT_NUMBER = 0x10000310
BF_ERR_MIC_NUMBER = 0x10000311
BF_ERR_NOT_CONFIGURED = 0x10000312
BF_ERR_BUSY = 0x10000313
BF_ERR_ARRAY_GEOMETRY = 0x10000314
BF_ERR_MISALIGNED = 0x10000315
BF_ERR_LOADING = 0x10000316
BF_ERR_LOOK = 0x10000317
BF_ERR_NULL_POSITIONS = 0x10000318
BF_ERR_POSITION_VALUE = 0x10000319
BF_ERR_COINCIDENT_MICS = 0x10000320
BF_ERR_APERTURE = 0x10000321
BF_ERR_NULL_DIRECTION = 0x10000322
BF_NO_DIRECTION = 0x10000323
BF_ERR_FOLLOW = 0x10000324
BF_ERR_ECHO_MISALIGNED = 0x10000325
BF_ERR_ECHO_BUFFER_SIZE = 0x10000326
BF_ERR_NULL_PLAYBACK = 0x10000327
BF_ERR_NO_ECHO_BUFFER = 0x10000328
BF_ERR_NULL_ECHO_DELAY = 0x10000329
BF_NO_ECHO_DELAY = 0x10000330
BF_ERR_LEVEL_TARGET = 0x10000331
BF_ERR_LEVEL_GAIN = 0x10000332
BF_ERR_DEREVERB_TAPS = 0x10000333
BF_ERR_NULL_DEREVERB_BUFFER = 0x10000334
BF_ERR_DEREVERB_MISALIGNED = 0x10000335
BF_ERR_DEREVERB_BUFFER_SIZE = 0x10000336
BF_ERR_REVERB = 0x10000337
BF_ERR_NULL_REVERB = 0x10000338
BF_NO_REVERB_ESTIMATE = 0x10000339
BF_ERR_DIRECTION_MODE = 0x10000340

OVU_BF_BUFFER_ALIGNMENT = 8
OVU_DIRECTION_PLAIN = 0
OVU_DIRECTION_NOISE_AWARE = 1
OVU_LEVEL_OFF = 0.0
OVU_VAD_BUFFER_ALIGNMENT = 4
OVU_ECHO_BUFFER_ALIGNMENT = 8
OVU_DEREVERB_BUFFER_ALIGNMENT = 8
BF_GEOMETRY_LINEAR = 0
BF_GEOMETRY_HALF_CIRCLE = 1
VAD_SENSITIVITY_LOW = 0
VAD_SENSITIVITY_MIDDLE = 1
VAD_SENSITIVITY_HIGH = 2

STATUS_NAMES = {value: name for name, value in dict(globals()).items()
                if name.startswith("BF_ERR_") or name in ("BF_OK", "BF_NO_DIRECTION", "BF_NO_ECHO_DELAY",
                                                                         "BF_NO_REVERB_ESTIMATE")}


class OvuError(RuntimeError):
    """A call the library refused.

    code: the library's status code (a BF_ERR_* value for the beamformer, -1
    for the detector), or None for an initialisation, which returns NULL
    rather than a code; message: the line the library printed (without its
    line end), or "" when it printed none; function: the C function."""

    def __init__(self, function, code, message):
        self.function = function
        self.code = code
        self.message = message
        if code is None:
            what = "returned NULL"
        else:
            name = STATUS_NAMES.get(code) if function.startswith("OvuBf_") else None
            what = f"returned {code:#010x} ({name})" if name else f"returned {code}"
        super().__init__(f"{function} {what}: {message}" if message else f"{function} {what}")

    @property
    def name(self):
        """The status code's name in include/ovu.h (BF_ERR_...), or None."""
        return STATUS_NAMES.get(self.code) if self.function.startswith("OvuBf_") else None


class LibraryNotFoundError(OSError):
    """No libovu could be loaded; the message lists every place tried."""


class BfInitParam(ctypes.Structure):
    _fields_ = [("point_number", ctypes.c_uint32), ("sample_rate", ctypes.c_uint32),
                ("mic_distance", ctypes.c_uint32), ("mic_number", ctypes.c_uint32)]


class BfConfigParam(ctypes.Structure):
    _fields_ = [("temperature", ctypes.c_uint32), ("noise_gate_dbfs", ctypes.c_int32),
                ("noise_supression_mode", ctypes.c_uint32), ("noise_estimation", ctypes.c_uint32),
                ("output_gain", ctypes.c_float), ("vad_enable", ctypes.c_uint32)]


class VadInitParam(ctypes.Structure):
    _fields_ = [("point_number", ctypes.c_uint32), ("channel_number", ctypes.c_uint32),
                ("sample_rate", ctypes.c_uint32)]


class VadConfigParam(ctypes.Structure):
    _fields_ = [("delay_frame", ctypes.c_uint32), ("sensitivity", ctypes.c_uint32)]


_P = ctypes.c_void_p
_U32 = ctypes.c_uint32
_I32 = ctypes.c_int32
_SIGNATURES = {
    "OvuBf_GetBufferSize": (_U32, []),
    "OvuBf_Init": (_P, [_P, ctypes.POINTER(BfInitParam)]),
    "OvuBf_Reset": (_P, [_P, ctypes.POINTER(BfInitParam)]),
    "OvuBf_Config": (_U32, [_P, ctypes.POINTER(BfConfigParam)]),
    "OvuBf_Get_Config": (_U32, [_P, ctypes.POINTER(BfConfigParam)]),
    "OvuBf_Setshape": (_U32, [_P, _U32]),
    "OvuBf_Setloading": (_U32, [_P, ctypes.c_float]),
    "OvuBf_Setlook": (_U32, [_P, ctypes.c_float]),
    "OvuBf_Setgeometry": (_U32, [_P, ctypes.POINTER(ctypes.c_float)]),
    "OvuBf_Get_Direction": (_U32, [_P, ctypes.POINTER(ctypes.c_float), ctypes.POINTER(ctypes.c_float)]),
    "OvuBf_Setfollow": (_U32, [_P, _U32]),
    "OvuBf_Setdirection_mode": (_U32, [_P, _U32]),
    "OvuBf_Setlevel": (_U32, [_P, ctypes.c_float, ctypes.c_float]),
    "OvuBf_Setreverb": (_U32, [_P, _U32]),
    "OvuBf_Get_Reverberation": (_U32, [_P, ctypes.POINTER(ctypes.c_float)]),
    "OvuBf_GetDereverbBufferSize": (_U32, [_U32, _U32]),
    "OvuBf_Setdereverb": (_U32, [_P, _U32, _P, _U32]),
    "OvuBf_Run": (_U32, [_P, _P, _P, _P]),
    "OvuBf_GetEchoBufferSize": (_U32, [_U32]),
    "OvuBf_SetEchoBuffer": (_U32, [_P, _P, _U32]),
    "OvuBf_Run_Playback": (_U32, [_P, _P, _P, _P, _P]),
    "OvuBf_Get_EchoDelay": (_U32, [_P, ctypes.POINTER(ctypes.c_int32)]),
    "OvuBf_Free": (_U32, [_P]),
    "OvuVad_GetBufferSize": (_U32, []),
    "OvuVad_Init": (_P, [_P, ctypes.POINTER(VadInitParam)]),
    "OvuVad_Config": (_I32, [_P, ctypes.POINTER(VadConfigParam)]),
    "OvuVad_Run": (_I32, [_P, _P]),
    "OvuVad_Setfloor": (_I32, [_P, _I32]),
    "OvuVad_Free": (_I32, [_P]),
    "OvuLog_Setsink": (None, [_P, _P]),
}

_lib = None
_lib_path = None
_load_lock = threading.Lock()


def _candidates():
    """(description, argument for CDLL) in the order they are tried."""
    explicit = os.environ.get(ENV_LIBRARY)
    if explicit:
        return [(f"{ENV_LIBRARY}={explicit}", explicit)]
    here = os.path.dirname(os.path.abspath(__file__))
    found = []
    for name in _LOADER_NAMES:
        beside = os.path.join(here, name)
        found.append((f"beside the package: {beside}", beside))
    for name in _LOADER_NAMES:
        found.append((f"the system loader: {name}", name))
    return found


def _load():
    global _lib, _lib_path
    tried = []
    for description, target in _candidates():
        if os.sep in target and not os.path.exists(target):
            tried.append(f"{description} (no such file)")
            continue
        try:
            lib = ctypes.CDLL(target)
        except OSError as e:
            tried.append(f"{description} ({e})")
            continue
        missing = [name for name in _SIGNATURES if not hasattr(lib, name)]
        if missing:
            tried.append(f"{description} (lacks {', '.join(missing)})")
            continue
        for name, (restype, argtypes) in _SIGNATURES.items():
            function = getattr(lib, name)
            function.restype = restype
            function.argtypes = argtypes
        lib.OvuLog_Setsink(ctypes.cast(_SINK, ctypes.c_void_p), None)
        _lib, _lib_path = lib, target
        return
    hint = "" if os.environ.get(ENV_LIBRARY) else (
        f"; set {ENV_LIBRARY} to the file (build/demo/src/libovu.so after scripts/demo, "
        f"build/host/src/libovu.so after scripts/run-tests) or install the library")
    raise LibraryNotFoundError("cannot load libovu; tried:\n  " + "\n  ".join(tried) + hint)


def library():
    """The loaded library (a ctypes.CDLL), loaded on first use."""
    if _lib is None:
        with _load_lock:
            if _lib is None:
                _load()
    return _lib


def library_path():
    """What the library was loaded from (a path, or a name the system
    loader resolved)."""
    library()
    if os.sep in _lib_path:
        return os.path.abspath(_lib_path)
    return _lib_path


# --- collecting the library's lines ---------------------------------------

_local = threading.local()  # .open: the lists of the calls under way on this thread
_libc = ctypes.CDLL(None)
_libc.fputs.argtypes = [ctypes.c_char_p, ctypes.c_void_p]
_libc.fputs.restype = ctypes.c_int
_c_stdout = ctypes.c_void_p.in_dll(_libc, "stdout")


def _on_line(line, user):
    """The library's sink: the line goes to the innermost call under way on
    this thread; outside the package's calls, to standard output."""
    try:
        open_calls = getattr(_local, "open", None)
        if not open_calls:
            _libc.fputs(line, _c_stdout)
            return
        text = line.decode("utf-8", "replace").strip()
        if text:
            open_calls[-1].append(text)
    except BaseException as e:  # noqa: BLE001
        # A signal handler's exception (KeyboardInterrupt) raised here would
        # be lost in ctypes: it is raised once the call has returned.
        _local.pending = e


_SINK = ctypes.CFUNCTYPE(None, ctypes.c_char_p, ctypes.c_void_p)(_on_line)


def raise_after_call(frame, exception):
    """For a signal handler: True when `frame`, the one the signal
    interrupted, is the line sink's, whose exceptions ctypes would lose;
    `exception` is then raised once the library call has returned."""
    if frame is None or frame.f_code is not _on_line.__code__:
        return False
    _local.pending = exception
    return True


class _Captured:
    """Collects the lines of the library calls made on this thread within
    the block, holding `lock` (a handle's) meanwhile when one is given;
    `lines` holds them. A block opened inside another (a handle's finaliser
    run by the garbage collector in the middle of a loop) keeps its calls'
    lines to itself."""

    def __init__(self, lock=None):
        self._lock = lock
        self.lines = []

    def __enter__(self):
        if self._lock is not None:
            self._lock.acquire()
        if not hasattr(_local, "open"):
            _local.open = []
        _local.open.append(self.lines)
        return self

    def __exit__(self, *exc):
        try:
            _local.open.pop()
            for line in self.lines:
                _log.debug("%s", line)
        finally:
            if self._lock is not None:
                self._lock.release()
        pending = getattr(_local, "pending", None)
        if pending is not None:
            _local.pending = None
            if exc[0] is None:
                raise pending
        return False


def captured(lock=None):
    """A context manager around library calls; see _Captured."""
    return _Captured(lock)


def error_line(lines):
    """The line to report for a refusal: the last error line, else the last
    line printed."""
    for line in reversed(lines):
        if line.startswith("[ALGO_MSG_ERR]"):
            return line
    return lines[-1] if lines else ""


def call(name, *args, lock=None):
    """Calls the library function `name` with its lines collected (holding
    `lock` when given); returns (result, lines)."""
    function = getattr(library(), name)
    with captured(lock) as c:
        result = function(*args)
    return result, c.lines


# Every handle's lock, so that a forked child, which has only the thread
# that forked, gets fresh ones: another thread of the parent may have held
# one at the fork.
_handle_locks = weakref.WeakSet()


class HandleLock:
    """A handle's lock (re-entrant); replaced in a forked child."""

    def __init__(self):
        self._lock = threading.RLock()
        _handle_locks.add(self)

    def acquire(self):
        self._lock.acquire()

    def release(self):
        self._lock.release()

    def __enter__(self):
        self._lock.acquire()
        return self

    def __exit__(self, *exc):
        self._lock.release()
        return False


def _after_fork_in_child():
    for lock in list(_handle_locks):
        lock._lock = threading.RLock()


os.register_at_fork(after_in_child=_after_fork_in_child)
