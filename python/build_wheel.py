#!/usr/bin/python3
"""A wheel of the ovu package that carries the shared library.

usage: build_wheel.py LIBRARY OUTDIR
LIBRARY: the built libovu.so (build/host/src/libovu.so after
scripts/run-tests); OUTDIR: where the wheel goes. The package is copied
into a temporary folder with the library beside it as libovu.so.0 (where
the package looks first when OVU_LIBRARY is not set), and built there with
Debian's python3-build, python3-setuptools and python3-wheel, offline (no
isolated environment, nothing fetched): the source tree is left as it is.
Prints the wheel's path. The library needs what it links at run time:
on Debian, libkissfft-float131 (the x86 and plain builds' transform).
"""
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def build(library, outdir):
    library = os.path.realpath(library)
    if not os.path.isfile(library):
        raise SystemExit(f"build_wheel.py: no library at {library}")
    os.makedirs(outdir, exist_ok=True)
    with tempfile.TemporaryDirectory() as work:
        source = os.path.join(work, "python")
        shutil.copytree(HERE, source, ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info", "dist"))
        shutil.copy(library, os.path.join(source, "ovu", "libovu.so.0"))
        before = set(os.listdir(outdir))
        subprocess.run([sys.executable, "-m", "build", "--wheel", "--no-isolation", "--outdir", outdir, source],
                       check=True, stdout=subprocess.DEVNULL)
        made = sorted(set(os.listdir(outdir)) - before) or sorted(n for n in os.listdir(outdir) if n.endswith(".whl"))
    wheels = [n for n in made if n.endswith(".whl")]
    if not wheels:
        raise SystemExit("build_wheel.py: python -m build made no wheel")
    return os.path.join(outdir, wheels[-1])


if __name__ == "__main__":
    if len(sys.argv) != 3:
        raise SystemExit(__doc__.strip().splitlines()[2])
    print(build(sys.argv[1], sys.argv[2]))
