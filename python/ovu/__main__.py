"""python -m ovu enhance IN.wav OUT.wav [options]: ovu-enhance's file mode
through the Python package, reading and writing files with soundfile."""
import argparse
import math
import sys

from . import defaults as D
from ._library import OvuError
from .beamformer import Beamformer


def _parser():
    p = argparse.ArgumentParser(prog="python -m ovu")
    sub = p.add_subparsers(dest="command", required=True)
    e = sub.add_parser("enhance", help="four-channel file in, enhanced mono 16-bit file out")
    e.add_argument("input")
    e.add_argument("output")
    # None: not given (--mics replaces both).
    e.add_argument("--geometry", choices=["linear", "half-circle"], default=None,
                   help=f"microphone layout ({D.GEOMETRY})")
    e.add_argument("--spacing-cm", type=int, default=None, help=f"microphone spacing ({D.SPACING_CM})")
    e.add_argument("--mics", metavar="LAYOUT",
                   help='in place of --geometry and --spacing-cm, any four positions in metres, '
                        '"x,y;x,y;x,y;x,y" (any origin), or a preset: linear (5 cm apart along x), '
                        'half-circle (5 cm across), square:SIDE (corners from -x-y counter-clockwise) or '
                        'circle:RADIUS (microphones at 0, 90, 180 and 270 degrees), as ovu-enhance takes it')
    e.add_argument("--look", metavar="DEG", default="90",
                   help="look direction, degrees from +x toward +y, -360 .. 360 (90; the linear array "
                        "hears 0 .. 180 apart, their mirror images alike)")
    e.add_argument("--temperature", type=int, default=D.TEMPERATURE)
    e.add_argument("--suppression", type=int, default=D.SUPPRESSION)
    e.add_argument("--gain", type=float, default=D.TOOL_GAIN, help=f"output gain ({D.TOOL_GAIN}, as ovu-enhance)")
    e.add_argument("--vad-gated", dest="vad_gated", action="store_true", default=D.DETECTOR_GATING)
    e.add_argument("--no-vad-gated", dest="vad_gated", action="store_false")
    e.add_argument("--averaging", choices=["sliding", "exponential"], default=D.AVERAGING)
    e.add_argument("--loading", type=float, default=D.LOADING)
    e.add_argument("--keep-latency", action="store_true")
    return p


_PRESET_SPACING_M = 0.05  # the linear and half-circle presets
_LAYOUT_LIMIT_M = 10.0    # no coordinate beyond it


class _UsageError(ValueError):
    pass


def _number(option, text, lo, hi):
    """A number of an option's text, strictly: finite and in lo .. hi."""
    try:
        v = float(text)
    except ValueError:
        raise _UsageError(f"{option} wants a number, not {text!r}") from None
    if not math.isfinite(v) or "_" in text:
        raise _UsageError(f"{option} wants a number, not {text!r}")
    if not lo <= v <= hi:
        raise _UsageError(f"{option} must lie between {lo:g} and {hi:g}, not {text}")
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
            raise _UsageError(f"{option} wants four positions x,y;x,y;x,y;x,y in metres, not {text!r}")
        return [(_number(f"{option} microphone {m} x", x, -_LAYOUT_LIMIT_M, _LAYOUT_LIMIT_M),
                 _number(f"{option} microphone {m} y", y, -_LAYOUT_LIMIT_M, _LAYOUT_LIMIT_M))
                for m, (x, y) in enumerate(pairs)]
    name, colon, size_text = text.partition(":")
    sized = name in ("square", "circle")
    if not (sized or name in ("linear", "half-circle")) or sized != bool(colon):
        raise _UsageError(f"{option} wants x,y;x,y;x,y;x,y in metres, linear, half-circle, square:SIDE or "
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


def main(argv=None):
    args = _parser().parse_args(argv)
    try:
        look = _number("--look", args.look, -360.0, 360.0)
        if args.mics is not None and (args.geometry is not None or args.spacing_cm is not None):
            raise _UsageError("--mics replaces --geometry and --spacing-cm; give one or the other")
        geometry = parse_mic_layout(args.mics) if args.mics is not None else args.geometry or D.GEOMETRY
    except _UsageError as e:
        return _fail(str(e))
    spacing_cm = D.SPACING_CM if args.spacing_cm is None else args.spacing_cm
    try:
        import soundfile
    except ImportError:
        print("python -m ovu: reading and writing files needs soundfile "
              "(Debian: python3-soundfile; pip: soundfile)", file=sys.stderr)
        return 2
    try:
        x, rate = soundfile.read(args.input, dtype="float64", always_2d=True)
    except (OSError, RuntimeError) as e:  # soundfile's LibsndfileError is a RuntimeError
        return _fail(f"cannot read {args.input}: {e}")
    if x.shape[1] != 4:
        return _fail(f"{args.input} has {x.shape[1]} channels; four are needed, one per microphone")
    try:
        with Beamformer(rate, spacing_cm=spacing_cm, geometry=geometry, look=look,
                        temperature=args.temperature, suppression=args.suppression,
                        averaging=args.averaging, detector_gating=args.vad_gated,
                        gain=args.gain, loading=args.loading) as bf:
            y = bf.enhance(x, keep_latency=args.keep_latency)
    except (OvuError, ValueError) as e:
        return _fail(str(e))
    try:
        soundfile.write(args.output, y, rate, subtype="PCM_16")
    except (OSError, RuntimeError) as e:
        return _fail(f"cannot write {args.output}: {e}")
    return 0


def _fail(message):
    print(f"python -m ovu: {message}", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
