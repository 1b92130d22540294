"""python -m ovu enhance IN.wav OUT.wav [options]: ovu-enhance's file mode
through the Python package, reading and writing files with soundfile.

It refuses what ovu-enhance refuses, with the same one line: the input as
the output (also by another name, and through standard input or output),
an unreadable, truncated or non-finite input, a folder, a read-only or
unwritable output. IN and OUT may be - for standard input and output. The
output is written under a temporary name beside it (".OUT.part-XXXXXXXX")
and renamed over it once complete, so a failed or interrupted run leaves
the old file as it was; a device, a pipe or a descriptor link
(/dev/stdout) is written in place."""
import argparse
import io
import math
import os
import signal
import stat
import sys
import tempfile

import numpy as np

from . import __version__
from . import _library
from . import defaults as D
from ._library import OvuError

PROGRAM = "python -m ovu"


class _Refused(Exception):
    """One line for standard error, and exit status 1."""


def _parser():
    p = _Parser(prog=PROGRAM)
    p.add_argument("--version", action="version", version=f"{PROGRAM} {__version__}")
    sub = p.add_subparsers(dest="command", required=True, parser_class=_Parser)
    e = sub.add_parser("enhance", help="four-channel file in, enhanced mono 16-bit file out")
    e.add_argument("input")
    e.add_argument("output")
    # Texts, checked against the front ends' table as ovu-enhance checks
    # them; None: not given (--mics replaces geometry and spacing).
    e.add_argument("--geometry", default=None, help=f"microphone layout, linear or half-circle ({D.GEOMETRY})")
    e.add_argument("--spacing-cm", default=None, help=f"microphone spacing in whole centimetres ({D.SPACING_CM})")
    e.add_argument("--mics", metavar="LAYOUT",
                   help='in place of --geometry and --spacing-cm, any four positions in metres, '
                        '"x,y;x,y;x,y;x,y" (any origin), or a preset: linear (5 cm apart along x), '
                        'half-circle (5 cm across), square:SIDE (corners from -x-y counter-clockwise) or '
                        'circle:RADIUS (microphones at 0, 90, 180 and 270 degrees), as ovu-enhance takes it')
    e.add_argument("--look", metavar="DEG", default=str(D.LOOK),
                   help=f"look direction, degrees from +x toward +y ({D.LOOK:g}; the linear array "
                        "hears 0 .. 180 apart, their mirror images alike)")
    e.add_argument("--temperature", default=str(D.TEMPERATURE), help=f"degrees Celsius ({D.TEMPERATURE})")
    e.add_argument("--suppression", default=str(D.SUPPRESSION), help=f"tenths ({D.SUPPRESSION})")
    e.add_argument("--gain", default=str(D.GAIN), help=f"output gain ({D.GAIN:g})")
    e.add_argument("--vad-gated", dest="vad_gated", action="store_true", default=D.DETECTOR_GATING)
    e.add_argument("--no-vad-gated", dest="vad_gated", action="store_false")
    e.add_argument("--averaging", default=D.AVERAGING, help=f"sliding or exponential ({D.AVERAGING})")
    e.add_argument("--loading", default=str(D.LOADING), help=f"diagonal loading ({D.LOADING:g})")
    e.add_argument("--agc", metavar="DBFS", default=None,
                   help="gain control toward an active speech level of DBFS, -40 .. -10 (off)")
    e.add_argument("--agc-max-gain", metavar="DB", default=None,
                   help=f"gain control's largest gain in dB, 0 .. 40 ({D.AGC_MAX_GAIN:g})")
    e.add_argument("--playback", metavar="FILE", default=None,
                   help="what the device played in the same time (mono, the input's rate): its echo is cancelled; "
                        "a shorter file is padded with silence")
    e.add_argument("--keep-latency", action="store_true")
    return p


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        # One line, as the tools' usage errors.
        raise _Refused(f"{message} (see --help)")


_PRESET_SPACING_M = 0.05  # the linear and half-circle presets
_LAYOUT_LIMIT_M = 10.0    # no coordinate beyond it


def _number(option, text, lo, hi):
    """A number of an option's text, strictly: finite and in lo .. hi."""
    v = D._parse(text, whole=False)
    if v is None or not math.isfinite(v):
        raise _Refused(f"{option} wants a number, not {text!r}")
    if not lo <= v <= hi:
        raise _Refused(f"{option} must lie between {lo:g} and {hi:g}, not {text}")
    return v


def parse_mic_layout(text, option="--mics"):
    """Four (x, y) positions in metres from a --mics layout, laid out as
    ovu-enhance lays them out: "x,y;x,y;x,y;x,y", or a preset: linear (5 cm
    apart along x), half-circle (5 cm across, from -x through +y),
    square:SIDE (corners from -x-y counter-clockwise) or circle:RADIUS
    (microphones at 0, 90, 180 and 270 degrees), SIDE and RADIUS in metres,
    0.005 .. 1."""
    if ";" in text:
        pairs = [p.split(",") for p in text.split(";")]
        if len(pairs) != 4 or any(len(p) != 2 for p in pairs):
            raise _Refused(f"{option} wants four positions x,y;x,y;x,y;x,y in metres, not {text!r}")
        return [(_number(f"{option} microphone {m} x", x, -_LAYOUT_LIMIT_M, _LAYOUT_LIMIT_M),
                 _number(f"{option} microphone {m} y", y, -_LAYOUT_LIMIT_M, _LAYOUT_LIMIT_M))
                for m, (x, y) in enumerate(pairs)]
    name, colon, size_text = text.partition(":")
    sized = name in ("square", "circle")
    if not (sized or name in ("linear", "half-circle")) or sized != bool(colon):
        raise _Refused(f"{option} wants x,y;x,y;x,y;x,y in metres, linear, half-circle, square:SIDE or "
                       f"circle:RADIUS, not {text!r}")
    size = _number(f"{option} {name}", size_text, 0.005, 1.0) if sized else 0.0
    positions = []
    for m in range(4):
        if name == "linear":
            positions.append(((m - 1.5) * _PRESET_SPACING_M, 0.0))
        elif name == "half-circle":
            a = (180.0 - 60.0 * m) * math.pi / 180.0
            positions.append((0.5 * _PRESET_SPACING_M * math.cos(a), 0.5 * _PRESET_SPACING_M * math.sin(a)))
        elif name == "square":
            positions.append(((0.5 if m in (1, 2) else -0.5) * size, (0.5 if m >= 2 else -0.5) * size))
        else:
            positions.append((size * math.cos(math.pi / 2.0 * m), size * math.sin(math.pi / 2.0 * m)))
    return positions


def _settings(args):
    """The options checked against the front ends' table, as ovu-enhance
    checks them: a dict of Beamformer arguments."""
    def check(setting, option, text):
        try:
            return D.check_text(setting, text, option)
        except ValueError as e:
            raise _Refused(str(e)) from None

    s = {"look": check("look_degrees", "--look", args.look),
         "temperature": check("temperature_c", "--temperature", args.temperature),
         "suppression": check("suppression", "--suppression", args.suppression),
         "gain": check("gain", "--gain", args.gain),
         "loading": check("loading", "--loading", args.loading),
         "averaging": check("averaging", "--averaging", args.averaging),
         "detector_gating": args.vad_gated}
    if args.agc is not None:
        s["agc"] = check("agc_dbfs", "--agc", args.agc)
    if args.agc_max_gain is not None:
        if args.agc is None:
            raise _Refused("--agc-max-gain goes with --agc")
        s["agc_max_gain"] = check("agc_max_gain_db", "--agc-max-gain", args.agc_max_gain)
    if args.mics is not None:
        if args.geometry is not None or args.spacing_cm is not None:
            raise _Refused("--mics replaces --geometry and --spacing-cm; give one or the other")
        s["geometry"] = parse_mic_layout(args.mics)
    else:
        s["geometry"] = D.GEOMETRY if args.geometry is None else check("geometry", "--geometry", args.geometry)
        if args.spacing_cm is not None:
            s["spacing_cm"] = check("spacing_cm", "--spacing-cm", args.spacing_cm)
    return s


# --- the files ----------------------------------------------------------------

def _shown(path, stream):
    return stream if path == "-" else path


def _regular_identity(path, fd):
    """(device, inode) of the regular file a path or standard stream names;
    None for anything else."""
    try:
        st = os.fstat(fd) if path == "-" else os.stat(path)
    except OSError:
        return None
    return (st.st_dev, st.st_ino) if stat.S_ISREG(st.st_mode) else None


def _check_distinct(input_path, output_path):
    """Refuses an output that is the input: the same name, or the same file
    through another name or through standard input or output."""
    same = input_path == output_path and input_path != "-"
    if not same:
        a, b = _regular_identity(input_path, 0), _regular_identity(output_path, 1)
        same = a is not None and a == b
    if same:
        if output_path == "-":
            raise _Refused("standard output is the input file; send it elsewhere")
        raise _Refused(f"the output {output_path} is the input file; choose another output name")


# Data sizes that writers put in a WAV header they cannot go back to fix,
# because they write to a pipe (arecord, sox and others), as ovu-enhance
# knows them.
_PLACEHOLDER_SIZES = (0xFFFFFFFF, 0x7FFFFFFF, 0x80000000, 0x7FFFF000)


def _truncated(name):
    return _Refused(f"cannot read {name}: the file is truncated (shorter than its header says); if only its header "
                    f"is damaged, 'sox in.wav out.wav' rewrites it")


def _read(path, soundfile):
    """(samples as float64 (n, channels), rate) of a file or of standard
    input, refused as ovu-enhance refuses it."""
    name = _shown(path, "standard input")
    if path == "-":
        source = io.BytesIO(sys.stdin.buffer.read())
    else:
        try:
            if stat.S_ISDIR(os.stat(path).st_mode):
                raise _Refused(f"cannot read {path}: it is a folder")
        except OSError as e:
            raise _Refused(f"cannot read {path}: {e.strerror}") from None
        source = path
    try:
        f = soundfile.SoundFile(source)
    except soundfile.LibsndfileError as e:
        raise _Refused(f"cannot read {name}: {e.error_string}") from None
    except OSError as e:
        raise _Refused(f"cannot read {name}: {e.strerror or e}") from None
    with f:
        # libsndfile opens a file cut short and shortens its length; its log
        # says so. Such a file is refused, unless the header's data size is
        # a streaming placeholder: then the lines about the sizes are
        # expected.
        lines = f.extra_info.splitlines()
        wav = f.format in ("WAV", "WAVEX")
        streaming = any(wav and line.startswith("data : ") and
                        int(line[7:].split()[0] or 0) in _PLACEHOLDER_SIZES for line in lines)
        for line in lines:
            if not any(w in line for w in ("should be", "too long", "truncated", "Truncated")):
                continue
            if streaming and (line.startswith(("RIFF :", "data :")) or "even number of bytes" in line):
                continue
            raise _truncated(name)
        x = f.read(dtype="float64", always_2d=True)
        if not streaming and len(x) < f.frames:
            raise _truncated(name)
        rate = f.samplerate
    bad = ~np.isfinite(x).all(axis=1)
    if bad.any():
        frame = int(bad.argmax())
        raise _Refused(f"cannot read {name}: frame {frame} (at {frame / rate:.3f} s) holds a sample that is not "
                       f"a finite number (NaN or infinity)")
    return x, rate, name


class _Output:
    """An output as ovu-enhance opens it: "-" is standard output; symbolic
    links are followed to their target; a regular file, or a name not yet
    taken, is written under a temporary name beside the target and renamed
    over it by commit(), keeping the mode and, where allowed, the owner of
    the file it replaces; a device, a pipe or a descriptor link is written
    in place. A folder and a file the user may not write (for root: one
    with no write permission for anyone) are refused."""

    def __init__(self, path):
        self.name, self.fd, self.temp, self.target = _shown(path, "standard output"), None, None, None
        if path == "-":
            self.fd = os.dup(1)
            return
        target, hops = path, 0
        while True:
            try:
                st = os.lstat(target)
            except FileNotFoundError:
                st = None  # a new file, perhaps where a dangling link points
                break
            except OSError as e:
                raise self._refused(e.strerror)
            if not stat.S_ISLNK(st.st_mode):
                break
            folder = os.path.dirname(target) or "."
            if os.stat(folder).st_dev == os.stat("/proc").st_dev:  # /dev/stdout, /dev/fd/1: a descriptor
                self._in_place(target)
                return
            hops += 1
            if hops > 40:
                raise self._refused(os.strerror(40))
            link = os.readlink(target)
            target = link if link.startswith("/") else os.path.join(folder, link)
        if st is not None and stat.S_ISDIR(st.st_mode):
            raise self._refused("it is a folder")
        if st is not None and not stat.S_ISREG(st.st_mode):
            self._in_place(target)  # renaming over a device would replace the node
            return
        if st is not None and (st.st_mode & 0o222 == 0 or not os.access(target, os.W_OK, effective_ids=True)):
            raise self._refused(os.strerror(13))
        folder, base = os.path.split(target)
        try:
            self.fd, self.temp = tempfile.mkstemp(prefix=f".{base}.part-", dir=folder or ".")
        except OSError as e:
            raise self._refused(e.strerror) from None
        self.target = target
        if st is not None:
            try:
                os.fchown(self.fd, st.st_uid, st.st_gid)
            except OSError:
                try:
                    os.fchown(self.fd, -1, st.st_gid)
                except OSError:
                    pass
            os.fchmod(self.fd, stat.S_IMODE(st.st_mode))
        else:
            mask = os.umask(0)
            os.umask(mask)
            os.fchmod(self.fd, 0o666 & ~mask)

    def _refused(self, reason):
        return _Refused(f"cannot write {self.name}: {reason}")

    def _in_place(self, target):
        try:
            self.fd = os.open(target, os.O_WRONLY | os.O_CLOEXEC)
            if stat.S_ISREG(os.fstat(self.fd).st_mode):
                os.ftruncate(self.fd, 0)  # a file reached through a descriptor link starts empty
        except OSError as e:
            raise self._refused(e.strerror) from None

    def write(self, data):
        view = memoryview(data)
        try:
            while view:
                view = view[os.write(self.fd, view):]
        except OSError as e:
            raise self._refused(e.strerror) from None

    def commit(self):
        try:
            if self.temp is not None:
                os.fsync(self.fd)
            os.close(self.fd)
            self.fd = None
            if self.temp is not None:
                os.rename(self.temp, self.target)
                self.temp = None
        except OSError as e:
            raise self._refused(e.strerror) from None

    def drop(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None
        if self.temp is not None:
            try:
                os.unlink(self.temp)
            except OSError:
                pass
            self.temp = None


# The signals after which ovu-enhance removes its temporary file and exits
# by the signal (Python itself ignores SIGPIPE and SIGXFSZ: a write fails
# instead, and is reported).
_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1, signal.SIGUSR2,
            signal.SIGALRM, signal.SIGXCPU)


class _Signalled(BaseException):
    def __init__(self, number):
        super().__init__(number)
        self.number = number


def _on_signal(number, frame):
    if not _library.raise_after_call(frame, _Signalled(number)):
        raise _Signalled(number)


def main(argv=None):
    output = None
    # A signal ignored at the start (nohup, a background job) stays ignored.
    for s in _SIGNALS:
        if signal.getsignal(s) not in (signal.SIG_IGN, None):
            signal.signal(s, _on_signal)
    try:
        args = _parser().parse_args(argv)
        settings = _settings(args)
        _check_distinct(args.input, args.output)
        try:
            import soundfile
        except ImportError:
            raise _Refused("reading and writing files needs soundfile (Debian: python3-soundfile; pip: "
                           "soundfile)") from None
        x, rate, name = _read(args.input, soundfile)
        if x.shape[1] != 4:
            raise _Refused(f"{name} has {x.shape[1]} channel{'' if x.shape[1] == 1 else 's'}; ovu-enhance needs "
                           f"four, one per microphone")
        if rate not in D.SAMPLE_RATES:
            raise _Refused(f"{name} is at {rate} Hz; supported: {D.rates_text()}")
        played = None
        if args.playback is not None:
            if args.playback == args.input:
                raise _Refused("--playback and the input need different files")
            _check_distinct(args.playback, args.output)
            p, p_rate, p_name = _read(args.playback, soundfile)
            if p.shape[1] != 1:
                raise _Refused(f"{p_name} has {p.shape[1]} channels; the playback is mono")
            if p_rate != rate:
                raise _Refused(f"{p_name} is at {p_rate} Hz; the input is at {rate} Hz")
            # As the tool: what plays after the input's end goes unheard.
            played = p[: len(x), 0]
        # Held back meanwhile, so that a signal never finds the temporary
        # file made and not yet known here.
        held = signal.pthread_sigmask(signal.SIG_BLOCK, _SIGNALS)
        try:
            output = _Output(args.output)
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, held)
        from .beamformer import Beamformer, to_int16
        try:
            with Beamformer(rate, **settings) as bf:
                # 16-bit samples in, so 16-bit samples out, as the tool's.
                y = bf.enhance(to_int16(x), playback=None if played is None else to_int16(played),
                               keep_latency=args.keep_latency)
        except (OvuError, ValueError) as e:
            raise _Refused(str(e)) from None
        data = io.BytesIO()
        soundfile.write(data, y, rate, subtype="PCM_16", format="WAV")
        output.write(data.getbuffer())
        output.commit()
        return 0
    except _Refused as e:
        print(f"{PROGRAM}: {e}", file=sys.stderr)
        return 1
    except _Signalled as e:
        if output is not None:
            output.drop()
        signal.signal(e.number, signal.SIG_DFL)
        os.kill(os.getpid(), e.number)
        return 128 + e.number
    finally:
        if output is not None:
            output.drop()


if __name__ == "__main__":
    sys.exit(main())
