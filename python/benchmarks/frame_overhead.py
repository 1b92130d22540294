#!/usr/bin/python3
"""The per-frame cost of the Python call path beside the library's own.

usage: OVU_LIBRARY=build/host/src/libovu.so PYTHONPATH=python \
       python3 python/benchmarks/frame_overhead.py [--rate 16000] [--frames 3000]

Prints microseconds per frame for: the bare OvuBf_Run through ctypes
(prepared pointers, no checks, no collecting of lines); Beamformer.process
(checks, collecting the call's lines, the copy of the output);
Beamformer.enhance over a whole signal (one collection around the loop);
and an empty ctypes call. The
library's cost alone is the bare call less the empty call; the Python
path's overhead is process less the bare call."""
import argparse
import ctypes
import time

import numpy as np

import ovu
from ovu import _library as L


def per_frame(fn, frames, repeats=5):
    best = float("inf")
    for _ in range(repeats):
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best / frames * 1e6


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--rate", type=int, default=16000)
    p.add_argument("--frames", type=int, default=3000)
    a = p.parse_args()
    rng = np.random.default_rng(1)
    n = a.frames * ovu.FRAME
    x = (rng.standard_normal((n, 4)) * 3000).astype(np.int16)
    frames = [np.ascontiguousarray(x[i * 128:(i + 1) * 128]) for i in range(a.frames)]
    bf = ovu.Beamformer(a.rate)
    bf.enhance(x[: 200 * 128])  # past the start-up frames

    run, handle = L.library().OvuBf_Run, bf._handle
    out = np.zeros(128, np.int16)
    values = (ctypes.c_int32 * 3)(-32768, -32768, -32768)
    pointers = [f.ctypes.data for f in frames]

    def bare():
        for ptr in pointers:
            run(handle, ptr, out.ctypes.data, values)

    def process():
        for f in frames:
            bf.process(f)

    libc_abs = ctypes.CDLL(None).abs
    libc_abs.argtypes, libc_abs.restype = [ctypes.c_int], ctypes.c_int

    def empty():
        for _ in pointers:
            libc_abs(-1)

    t_bare = per_frame(bare, a.frames)
    t_process = per_frame(process, a.frames)
    t_enhance = per_frame(lambda: bf.enhance(x), a.frames + 6)
    t_empty = per_frame(empty, a.frames)
    print(f"rate {a.rate} Hz, {a.frames} frames, best of 5, microseconds per frame")
    print(f"  empty ctypes call            {t_empty:8.2f}")
    print(f"  bare OvuBf_Run (ctypes)      {t_bare:8.2f}   library alone ~{t_bare - t_empty:.2f}")
    print(f"  Beamformer.process           {t_process:8.2f}   overhead {t_process - t_bare:.2f}")
    print(f"  Beamformer.enhance per frame {t_enhance:8.2f}   overhead {t_enhance - t_bare:.2f}")


if __name__ == "__main__":
    main()
