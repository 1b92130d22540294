"""python -m ovu enhance IN.wav OUT.wav [options]: ovu-enhance's file mode
through the Python package, reading and writing files with soundfile."""
import argparse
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
    e.add_argument("--geometry", choices=["linear", "half-circle"], default=D.GEOMETRY)
    e.add_argument("--spacing-cm", type=int, default=D.SPACING_CM)
    e.add_argument("--temperature", type=int, default=D.TEMPERATURE)
    e.add_argument("--suppression", type=int, default=D.SUPPRESSION)
    e.add_argument("--gain", type=float, default=D.TOOL_GAIN, help=f"output gain ({D.TOOL_GAIN}, as ovu-enhance)")
    e.add_argument("--vad-gated", dest="vad_gated", action="store_true", default=D.DETECTOR_GATING)
    e.add_argument("--no-vad-gated", dest="vad_gated", action="store_false")
    e.add_argument("--averaging", choices=["sliding", "exponential"], default=D.AVERAGING)
    e.add_argument("--loading", type=float, default=D.LOADING)
    e.add_argument("--keep-latency", action="store_true")
    return p


def main(argv=None):
    args = _parser().parse_args(argv)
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
        with Beamformer(rate, spacing_cm=args.spacing_cm, geometry=args.geometry,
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
