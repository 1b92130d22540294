"""Accuracy of ovu's direction estimate over scenes made with ovu-sim.

A single talker at azimuths across each array's range (the half plane 0 to
180 degrees for the linear array, whose mirror directions are the same to
it; the whole plane for the others), with diffuse pink noise or a white
noise source 100 degrees away, at input SNR 10, 5 and 0 dB, in free field
and in a living room (5x4x2.6 m, the talker 1.5 m away) at RT60 0.3 and
0.5 s, for the linear 5 cm array, the half circle of 5 cm and a square of
6.5 cm side: 3 x (5 or 8) x 2 x 3 x 3 scenes.

ovu-enhance writes the estimate of every frame (--directions); the figures
count the frames in which the talker speaks (the clean reference's frame
level within 25 dB of its loudest frames) and an estimate exists: the
median absolute error and the share of those frames within 10 degrees
(errors measured around the circle; for the linear array between the
directions folded into 0 to 180 degrees). A second table gives the same
frames' median confidence and the share of them at FOLLOW_CONFIDENCE or
more, the level follow mode trusts (OVU_FOLLOW_CONFIDENCE in ovu.h).

Usage: direction_suite.py --tools DIR --out DIR [--jobs N]
"""
import argparse
import itertools
import os
import subprocess
import sys
from concurrent.futures import ProcessPoolExecutor

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ovu_metrics as m  # noqa: E402

RATE = 16000
TARGET_DBFS = -26.0
ARRAYS = {"linear": ["--geometry", "linear", "--spacing-cm", "5"],
          "half-circle": ["--geometry", "half-circle", "--spacing-cm", "5"],
          "square": ["--mics", "square:0.065"]}
AZIMUTHS = {"linear": [20, 55, 90, 125, 160], "half-circle": list(range(0, 360, 45)),
            "square": list(range(0, 360, 45))}
NOISES = ["diffuse", "directional"]
SNRS = [10, 5, 0]
RT60S = [0.0, 0.3, 0.5]
ROOM, ARRAY_AT, DISTANCE = "5x4x2.6", "2.25,1.8,1", 1.5
NOISE_OFFSET_DEG = 100
FRAME = 128
SPEECH_RANGE_DB = 25.0
WITHIN_DEG = 10.0
FOLLOW_CONFIDENCE = 0.2


def run(cmd):
    subprocess.run(cmd, check=True, capture_output=True)


def make_talker(work):
    raw, out = os.path.join(work, "talker-raw.wav"), os.path.join(work, "talker.wav")
    run(["espeak-ng", "-v", "en-us", "-s", "150", "-w", raw,
         "Where is the talker? The array listens in every direction and turns toward the voice."])
    run(["sox", "-R", raw, "-r", str(RATE), "-b", "16", out, "pad", "0.5", "0.3"])
    return out


def make_noise(work, seconds):
    path = os.path.join(work, "white.wav")
    rng = np.random.default_rng(7)
    m.write_wav(path, RATE, 0.25 * rng.standard_normal(int(seconds * RATE)))
    return path


def angular_error(estimate, truth, linear):
    if linear:
        estimate, truth = np.abs(((estimate + 180) % 360) - 180), abs(((truth + 180) % 360) - 180)
        return np.abs(estimate - truth)
    return m.angle_error(estimate, truth)


def one_scene(args):
    tools, work, talker, noise_file, (array, azimuth, noise, snr, rt60) = args
    name = f"{array}-{azimuth}-{noise}-{snr}-{rt60}"
    scene, clean = os.path.join(work, name + ".wav"), os.path.join(work, name + "-clean.wav")
    directions = os.path.join(work, name + ".csv")
    seconds = m.read_wav(talker)[1].shape[0] / RATE
    cmd = [os.path.join(tools, "ovu-sim"), *ARRAYS[array], "--rate", str(RATE)]
    if rt60 > 0:
        cmd += ["--room", ROOM, "--rt60", str(rt60), "--array-at", ARRAY_AT, "--distance", str(DISTANCE)]
    noise_dbfs = TARGET_DBFS - snr
    cmd += ["--target", f"{talker}:{azimuth}:{TARGET_DBFS}", "--reference", clean, "--sensor", "-75",
            "--seed", str(azimuth + 1)]
    if noise == "diffuse":
        cmd += ["--diffuse", str(noise_dbfs)]
    else:
        cmd += ["--interferer", f"{noise_file}:{(azimuth + NOISE_OFFSET_DEG) % 360}:{noise_dbfs}"]
    run(cmd + ["--duration", str(seconds), scene])
    run([os.path.join(tools, "ovu-enhance"), "--quiet", *ARRAYS[array], "--directions", directions, scene,
         os.path.join(work, name + "-out.wav")])
    _, reference = m.read_wav(clean)
    frames = len(reference) // FRAME
    level = 10 * np.log10(np.mean(reference[:frames * FRAME].reshape(frames, FRAME) ** 2, axis=1) + 1e-12)
    speaking = level > np.percentile(level, 95) - SPEECH_RANGE_DB
    times, estimates, confidences = m.read_directions(directions)
    # A row's time is its frame's end in the input: frame time * RATE / FRAME - 1.
    index = np.clip(np.rint(times * RATE / FRAME).astype(int) - 1, 0, frames - 1)
    chosen = speaking[index] & ~np.isnan(estimates)
    errors = angular_error(estimates[chosen], azimuth, array == "linear")
    os.remove(scene)
    return (array, azimuth, noise, snr, rt60), (errors, confidences[chosen])


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--tools", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--jobs", type=int, default=os.cpu_count())
    a = p.parse_args()
    work = os.path.join(a.out, "scenes")
    os.makedirs(work, exist_ok=True)
    talker = make_talker(work)
    noise_file = make_noise(work, m.read_wav(talker)[1].shape[0] / RATE + 1.0)
    keys = [(array, az, noise, snr, rt60) for array in ARRAYS for az in AZIMUTHS[array]
            for noise, snr, rt60 in itertools.product(NOISES, SNRS, RT60S)]
    with ProcessPoolExecutor(a.jobs) as pool:
        results = dict(pool.map(one_scene, [(a.tools, work, talker, noise_file, k) for k in keys]))

    lines = ["| array | noise | RT60 (s) | SNR 10 dB: median error, within 10 deg | SNR 5 dB | SNR 0 dB |",
             "|---|---|---|---|---|---|"]
    sure = ["", f"| array | noise | RT60 (s) | SNR 10 dB: median confidence, at {FOLLOW_CONFIDENCE:g} or more "
                f"| SNR 5 dB | SNR 0 dB |", "|---|---|---|---|---|---|"]
    for array, noise, rt60 in itertools.product(ARRAYS, NOISES, RT60S):
        cells, sure_cells = [], []
        for snr in SNRS:
            errors = np.concatenate([results[(array, az, noise, snr, rt60)][0] for az in AZIMUTHS[array]])
            confidence = np.concatenate([results[(array, az, noise, snr, rt60)][1] for az in AZIMUTHS[array]])
            cells.append("no estimate" if errors.size == 0 else
                         f"{np.median(errors):.1f} deg, {100 * np.mean(errors <= WITHIN_DEG):.0f} %")
            sure_cells.append("no estimate" if confidence.size == 0 else
                              f"{np.median(confidence):.2f}, {100 * np.mean(confidence >= FOLLOW_CONFIDENCE):.0f} %")
        lines.append(f"| {array} | {noise} | {rt60:g} | " + " | ".join(cells) + " |")
        sure.append(f"| {array} | {noise} | {rt60:g} | " + " | ".join(sure_cells) + " |")
    lines += sure
    table = "\n".join(lines) + "\n"
    with open(os.path.join(a.out, "directions.md"), "w") as f:
        f.write(table)
    print(table, end="")


if __name__ == "__main__":
    main()
