"""Quality of ovu against the libraries users would pick instead, over a
suite of scenes made with ovu-sim: two arrays (linear 5 cm, half circle
6 cm), four rates, an interfering talker at 0, 30 or 150 degrees, diffuse
babble or white noise, input SNR -5 to 10 dB. For every contender: SI-SDR
improvement, SNR improvement, noise attenuation in speech pauses and the
speech level change, averaged; one table (Markdown) and one bar chart.

Usage: quality_suite.py --tools DIR --peers PROGRAM --out DIR [--jobs N]
"""
import argparse
import itertools
import os
import subprocess
import sys
from concurrent.futures import ProcessPoolExecutor

import warnings

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ovu_metrics as m  # noqa: E402

ARRAYS = [("linear", 5), ("half-circle", 6)]
RATES = [8000, 16000, 32000, 48000]
AZIMUTHS = [0, 30, 150]
NOISES = ["babble", "white"]
SNRS = [-5, 0, 5, 10]
TARGET_DBFS = -26.0
BABBLE_AZIMUTHS = [20, 75, 110, 200, 250, 320]
CONTENDERS = ["ovu", "webrtc_beamformer", "webrtc_ns", "speex", "delay_and_sum"]
LABELS = {
    "ovu": "ovu (MVDR + suppressor)",
    "webrtc_beamformer": "WebRTC APM 0.3 beamformer + NS",
    "webrtc_ns": "WebRTC APM 0.3 NS, mic 0",
    "speex": "SpeexDSP denoise, mic 0",
    "delay_and_sum": "delay-and-sum",
}
METRICS = [("si_sdr_gain", "SI-SDR improvement (dB)"), ("snr_gain", "SNR improvement (dB)"),
           ("pause_attenuation", "noise attenuation in pauses (dB)"), ("speech_gain", "speech level change (dB)")]


def run(cmd):
    subprocess.run(cmd, check=True, capture_output=True)


def make_speech(work):
    """Target, interferer and six babble talkers, at 48 kHz, then resampled."""
    texts = {
        "target": ("en-us", "The beam points straight ahead. Noise from the sides is reduced. "
                            "Listen to both files and compare."),
        "interferer": ("en+f3", "Meanwhile somebody else keeps talking about the weather and the trains "
                                "and the price of bread at the market on Saturday."),
    }
    for k in range(len(BABBLE_AZIMUTHS)):
        texts[f"babble{k}"] = (["en+m3", "en+f2", "en+m5", "en+f4", "de", "fr"][k],
                               "One two three four five six seven eight nine ten, and again from the top.")
    for name, (voice, text) in texts.items():
        raw = os.path.join(work, f"{name}-raw.wav")
        run(["espeak-ng", "-v", voice, "-s", "150", "-w", raw, text])
        for rate in RATES:
            out = os.path.join(work, f"{name}-{rate}.wav")
            # The target gets pauses before and after, so pauses exist to measure.
            pad = ["pad", "0.6", "0.6"] if name == "target" else []
            run(["sox", raw, "-r", str(rate), "-b", "16", out] + pad)


def align(output, reference, search=4000):
    """Shifts output so that it lines up with the reference (FFT correlation)."""
    n = min(len(output), len(reference))
    size = 1 << int(np.ceil(np.log2(2 * n)))
    c = np.fft.irfft(np.fft.rfft(output[:n], size) * np.conj(np.fft.rfft(reference[:n], size)), size)
    lags = np.concatenate([c[:search + 1], c[-search:]])
    lag = int(np.argmax(lags))
    lag = lag if lag <= search else lag - len(lags)
    if lag > 0:
        return np.concatenate([output[lag:], np.zeros(lag)])
    if lag < 0:
        return np.concatenate([np.zeros(-lag), output[:lag]])
    return output


def one_scene(args):
    tools, peers, work, (geometry, spacing), rate, azimuth, noise, snr_db = args
    name = f"{geometry}-{rate}-{azimuth}-{noise}-{snr_db}"
    folder = os.path.join(work, name)
    os.makedirs(folder, exist_ok=True)
    scene, clean = os.path.join(folder, "scene.wav"), os.path.join(folder, "clean.wav")
    # Interferer and noise share the noise power equally.
    other = TARGET_DBFS - snr_db - 3.0
    cmd = [os.path.join(tools, "ovu-sim"), "--geometry", geometry, "--spacing-cm", str(spacing), "--rate", str(rate),
           "--target", f"{work}/target-{rate}.wav:90:{TARGET_DBFS}",
           "--interferer", f"{work}/interferer-{rate}.wav:{azimuth}:{other}",
           "--sensor", "-75", "--seed", str(rate + azimuth), "--reference", clean]
    if noise == "white":
        cmd += ["--diffuse", str(other), "--noise-color", "white"]
    else:
        each = other - 10 * np.log10(len(BABBLE_AZIMUTHS))
        for k, az in enumerate(BABBLE_AZIMUTHS):
            cmd += ["--interferer", f"{work}/babble{k}-{rate}.wav:{az}:{each:.2f}"]
    cmd += ["--duration", str(m.read_wav(f"{work}/target-{rate}.wav")[1].shape[0] / rate), scene]
    run(cmd)
    run([os.path.join(tools, "ovu-enhance"), "--geometry", geometry, "--spacing-cm", str(spacing), scene,
         os.path.join(folder, "ovu.wav")])
    peer_cmd = [peers, "--process", scene, folder, "--spacing-cm", str(spacing)]
    if geometry == "half-circle":
        peer_cmd.append("--half-circle")
    run(peer_cmd)
    _, four = m.read_wav(scene)
    _, reference = m.read_wav(clean)
    mic0 = four[:, 0]
    rows = {}
    for c in CONTENDERS:
        if c == "webrtc_beamformer" and geometry != "linear":
            # That beamformer is made for linear arrays only.
            rows[c] = {k: float("nan") for k, _ in METRICS}
            continue
        _, out = m.read_wav(os.path.join(folder, f"{c}.wav"))
        t = m.enhancement_table(mic0, align(out, reference), reference, rate)
        rows[c] = {"si_sdr_gain": t["si_sdr_out"] - t["si_sdr_in"], "snr_gain": t["snr_out"] - t["snr_in"],
                   "pause_attenuation": t["pause_attenuation"], "speech_gain": t["speech_gain"]}
    return (geometry, rate, azimuth, noise, snr_db), rows


def table(results, select=lambda key: True):
    lines = ["| contender | " + " | ".join(label for _, label in METRICS) + " |",
             "|---|" + "---|" * len(METRICS)]
    for c in CONTENDERS:
        values = [np.nanmean([rows[c][k] for key, rows in results if select(key)]) for k, _ in METRICS]
        lines.append(f"| {LABELS[c]} | " + " | ".join(f"{v:+.1f}" for v in values) + " |")
    return "\n".join(lines)


def breakdown(results):
    """SI-SDR improvement by condition, one column per contender."""
    lines = ["| condition | " + " | ".join(LABELS[c] for c in CONTENDERS) + " |", "|---|" + "---|" * len(CONTENDERS)]
    groups = [("linear 5 cm", lambda k: k[0] == "linear"), ("half circle 6 cm", lambda k: k[0] == "half-circle")]
    groups += [(f"{r // 1000} kHz", lambda k, r=r: k[1] == r) for r in RATES]
    groups += [(f"interferer at {a} deg", lambda k, a=a: k[2] == a) for a in AZIMUTHS]
    groups += [(f"{n} noise", lambda k, n=n: k[3] == n) for n in NOISES]
    groups += [(f"input SNR {s:+d} dB", lambda k, s=s: k[4] == s) for s in SNRS]
    for label, select in groups:
        values = [np.nanmean([rows[c]["si_sdr_gain"] for key, rows in results if select(key)]) for c in CONTENDERS]
        lines.append(f"| {label} | " + " | ".join("n/a" if np.isnan(v) else f"{v:+.1f}" for v in values) + " |")
    return "\n".join(lines)


def bar_chart(path, results):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, ax = plt.subplots(figsize=(10, 4.5))
    width = 0.8 / len(CONTENDERS)
    for i, c in enumerate(CONTENDERS):
        values = [np.nanmean([rows[c][k] for _, rows in results]) for k, _ in METRICS]
        ax.bar(np.arange(len(METRICS)) + i * width, values, width, label=LABELS[c])
    ax.set_xticks(np.arange(len(METRICS)) + 0.4 - width / 2)
    ax.set_xticklabels([label for _, label in METRICS], fontsize=8)
    ax.axhline(0, color="black", linewidth=0.6)
    ax.set_ylabel("dB, mean over the suite")
    ax.set_title(f"Quality over {len(results)} simulated scenes")
    ax.legend(fontsize=7)
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def main():
    warnings.simplefilter("ignore", RuntimeWarning)  # means over n/a cells
    p = argparse.ArgumentParser()
    p.add_argument("--tools", required=True)
    p.add_argument("--peers", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--jobs", type=int, default=os.cpu_count())
    a = p.parse_args()
    work = os.path.join(a.out, "work")
    os.makedirs(work, exist_ok=True)
    make_speech(work)
    grid = [(a.tools, a.peers, work, arr, rate, az, noise, snr)
            for arr, rate, az, noise, snr in itertools.product(ARRAYS, RATES, AZIMUTHS, NOISES, SNRS)]
    with ProcessPoolExecutor(max_workers=a.jobs) as pool:
        results = list(pool.map(one_scene, grid))
    report = (f"Mean over {len(results)} scenes\n\n{table(results)}\n\n"
              f"SI-SDR improvement by condition (dB)\n\n{breakdown(results)}\n")
    with open(os.path.join(a.out, "quality.md"), "w") as f:
        f.write(report)
    bar_chart(os.path.join(a.out, "quality.png"), results)
    print(report)
    print(f"Written: {a.out}/quality.md, {a.out}/quality.png")


if __name__ == "__main__":
    main()
