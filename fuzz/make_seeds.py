#!/usr/bin/env python3
"""Writes the seed inputs of fuzz_bf_frames and fuzz_bf_api into
fuzz/corpus/bf_frames and fuzz/corpus/bf_api.

The frame inputs follow the record layout described at the top of
fuzz_bf_frames.cpp. Most of the length is in synthesised runs (five bytes
for up to 64 frames of noise plus a tone), so a few hundred bytes carry a
handle through hundreds of frames: past the covariance window, into the
weights' adaptation and the suppressor's noise estimate (about frame 135
on) and its later stages. One seed also carries raw sample frames after
the adaptation, for the mutations of samples to start from there.

The output is the same on every run: run it again after a change of the
record layout and commit the files.
"""

import math
import os
import struct

RATES = {8000: 0, 16000: 1, 32000: 2, 48000: 3}


def header(rate=16000, distance_cm=5, temperature=20, gate_dbfs=-80, ns_mode=20,
           estimation=1, gain=0.7, vad=0, shape=0):
    return bytes([RATES[rate], distance_cm - 1, temperature, -gate_dbfs, ns_mode,
                  estimation, round(gain * 64), vad, shape])


def run(frames, noise=16, tone_step=32, tone=50, delay=1):
    """Synthesised frames, in runs of at most 64: noise level (x64), tone
    step (x 2 pi / 512 per sample), tone level (x100), delay (-4..4)."""
    out = b""
    while frames > 0:
        n = min(frames, 64)
        out += bytes([2, noise, tone_step, tone, delay + 4, n - 1])
        frames -= n
    return out


def config(temperature=20, gate_dbfs=-80, ns_mode=20, estimation=1, gain=0.7, vad=0):
    return bytes([6, temperature, -gate_dbfs, ns_mode, estimation, round(gain * 64), vad])


def shape(geometry):
    return bytes([7, geometry])


def raw_frames(count, seed, noise=1000.0, tone=4000.0, step=0.39):
    """Record 0 frames: the 512 interleaved samples given as bytes."""
    state = seed
    out = b""
    phase = 0.0
    for _ in range(count):
        samples = []
        for t in range(128):
            for m in range(4):
                state = (state * 1664525 + 1013904223) & 0xFFFFFFFF
                u = (state >> 8) / 16777216.0
                v = tone * math.sin(phase - step * m) + noise * (2.0 * u - 1.0)
                samples.append(max(-32768, min(32767, round(v))))
            phase = math.fmod(phase + step, 2.0 * math.pi)
        out += b"\x00" + struct.pack("<512h", *samples)
    return out


SEEDS = {
    # One silent frame on the defaults.
    "default": header() + b"\x00" + bytes(1024),
    # A few frames of raw noise: the old short case.
    "noise": header() + raw_frames(4, seed=7, tone=0.0),
    # 448 frames of noise plus a 1 kHz tone from one side: the sliding
    # covariance window, the weights and the suppressor settle on it.
    "noise_tone_16k": header() + run(448),
    # Noise alone long enough for the noise estimate, then a loud tone (the
    # detector calls it voiced, so with vad_enable the adaptation pauses),
    # then noise again; exponential covariance averaging.
    "noise_then_tone_vad": header(estimation=0, vad=1, ns_mode=30)
    + run(192, tone=0) + run(192, noise=8, tone=200, tone_step=20) + run(128, tone=0),
    # 48 kHz, half circle, wider array, a tone that moves between runs.
    "moving_tone_48k_circle": header(rate=48000, distance_cm=12, shape=1, gate_dbfs=-40, gain=1.0)
    + run(128, tone_step=10, delay=-2) + run(128, tone_step=40, delay=0) + run(128, tone_step=90, delay=3),
    # 8 kHz: 320 frames, a change of configuration and geometry, then raw
    # frames for the sample mutations to start from a settled state.
    "raw_after_adaptation_8k": header(rate=8000, distance_cm=3, ns_mode=10)
    + run(320, noise=24, tone=30, tone_step=60)
    + config(temperature=35, gate_dbfs=-60, ns_mode=15, estimation=0, gain=0.5)
    + shape(1) + raw_frames(24, seed=99),
}


# fuzz_bf_api: one byte chooses the call (see the switch in
# fuzz_bf_api.cpp), then its arguments.
def api_init(op=0, rate_choice=1, distance_cm=5):
    return bytes([op, 0, rate_choice, distance_cm])


def api_config(temperature=20, gate_dbfs=-40, ns_mode=10, estimation=1, gain=0.7, vad=0):
    return bytes([2]) + struct.pack("<Ii", temperature, gate_dbfs) + bytes(
        [ns_mode, estimation, round(gain * 100), vad])


def api_run(seed):
    return b"\x05" + raw_frames(1, seed=seed)[1:]


def api_garbage(word, value):
    """Op 8: one float (span byte 0) at word index word of the float data."""
    return b"\x08" + struct.pack("<I", word) + b"\x00" + struct.pack("<I", value)


NAN, INF = 0x7FC00000, 0x7F800000

API_SEEDS = {
    "init_config_run": api_init() + api_config() + bytes([4, 0]) + api_run(1) + api_run(2),
    # Garbage floats in a running handle, spread over the float data, then
    # frames, a read-back, a reset and free.
    "garbage_in_state": api_init() + api_config() + api_run(3)
    + api_garbage(100, NAN) + api_garbage(60000, INF) + api_garbage(150000, NAN)
    + api_garbage(230000, 0xFF7FFFFF) + api_run(4)
    + bytes([3]) + api_init(op=1) + bytes([6]),
    # Each call on the handle's address plus 1 to 7 bytes.
    "misaligned": api_init() + api_config()
    + b"".join(bytes([9, k, entry]) for k, entry in zip(range(7), range(7))),
}


def write(subdir, seeds):
    out_dir = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", subdir)
    os.makedirs(out_dir, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(data)
        print(f"{subdir}/{name}: {len(data)} bytes")


def main():
    write("bf_frames", SEEDS)
    write("bf_api", API_SEEDS)


if __name__ == "__main__":
    main()
