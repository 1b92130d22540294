"""Quality of ovu against the libraries users would pick instead, over a
suite of scenes made with ovu-sim.

Free field: two arrays (linear 5 cm, half circle 6 cm), four rates, an
interfering talker at 0, 30 or 150 degrees, diffuse babble or white noise,
input SNR -5 to 10 dB (192 scenes).

Rooms: three shoebox rooms (office 3x3.5x2.5 m, kitchen 4x3x2.5 m, living
room 5x4x2.6 m) at RT60 0.3, 0.5 and 0.7 s, the same two arrays, interferer
azimuths and noise kinds, at 16 kHz and input SNR 0 and 10 dB only (216
scenes). The array stands near the middle of the room at 1 m height; the
talker, the interferer and the six babble talkers are all at the same
distance from it (1 m in the two small rooms, 1.5 m in the living room).

For every contender (ovu's default and alternative configurations, the
peers): SI-SDR improvement, SNR improvement, noise attenuation in speech
pauses and the speech level change, averaged; one table for free field and
one for rooms (Markdown), one bar chart with both, and every scene's
figures (scenes.json).

With --sweep, ovu-enhance alone runs over the same scenes in every
combination of averaging, loading, suppression and detector gating below
(no peers, each output measured and removed); sweep.md holds a row per
configuration, sweep.json every scene's figures. --free-rates limits the
free-field scenes to the rates given, --loadings the sweep to the
loadings given.

With --echo, the echo suite instead: a device that plays sound while its
user talks (echo_grid below: free field and two rooms, a loudspeaker 5 or
15 cm from the array or a TV 1 m away, the echo 0 to 15 dB over the
talker at microphone 0, 0 to 60 ms from the playback to the loudspeaker,
with and without soft clipping, 16 and 48 kHz). Each scene has the far
end alone, then both talking, then the near end alone; ovu-enhance runs
with --playback and without it, and the peers' echo cancellers beside it
(SpeexDSP's with its preprocessor, WebRTC 0.3's with and without the
delay told). echo.md holds the tables, echo.png the figure, echo.json
every scene's figures.

With --rooms, the rooms suite instead (rooms_grid below): scenes unlike the
main suite's, in free field and three rooms of RT60 0.25 to 0.6 s (their
measured decay times beside them), with diffuse noise, a white noise
source, a competing talker or babble; the talker at the look direction,
off it (60 and 150 degrees, the look left at 90) or walking from 40 to 140
degrees. ovu-enhance runs at its defaults, with --follow, with --dereverb
(where the tool has it) and, off the look, told the talker's direction;
the peers beside it. Besides SI-SDR: STOI before and after, the level in
the target's pauses below microphone 0 (the competing talker's, on those
scenes), and with --follow the direction estimate's median error. rooms.md
holds the tables, rooms.json every scene's figures. --extra NAME=ARGS
(repeatable) adds an ovu-enhance configuration; --no-peers leaves the
peers out.

Usage: quality_suite.py --tools DIR --peers PROGRAM --out DIR [--jobs N]
       quality_suite.py --tools DIR --out DIR --sweep [--free-rates R,...] [--loadings L,...] [--jobs N]
       quality_suite.py --tools DIR --peers PROGRAM --out DIR --echo [--jobs N]
       quality_suite.py --tools DIR [--peers PROGRAM | --no-peers] --out DIR --rooms [--extra NAME=ARGS ...]
"""
import argparse
import itertools
import json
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
# name, size LxWxH (m), distance of every source from the array (m); the
# array centre at 0.45 L, 0.45 W, 1 m up (near the middle, off the symmetry).
ROOMS = [("office", "3x3.5x2.5", 1.0), ("kitchen", "4x3x2.5", 1.0), ("living room", "5x4x2.6", 1.5)]
RT60S = [0.3, 0.5, 0.7]
ROOM_RATES = [16000]
ROOM_SNRS = [0, 10]
# ovu-enhance's default (the exponential averaging, loading 0.3,
# suppression 10, no gating: chosen from the sweep below) and the
# alternatives a caller can choose.
OVU_CONFIGS = {
    "ovu": [],
    "ovu_sliding": ["--averaging", "sliding", "--loading", "0.0001"],
    "ovu_unloaded": ["--loading", "0.0001"],
    "ovu_vad_gated": ["--vad-gated"],
    "ovu_suppression_0": ["--suppression", "0"],
    "ovu_suppression_20": ["--suppression", "20"],
}
# The sweep: every combination, all four settings given explicitly so
# that no row depends on the tool's defaults.
SWEEP_AVERAGING = ["sliding", "exponential"]
SWEEP_LOADINGS = [0.0001, 0.001, 0.01, 0.1, 0.3, 0.5, 1.0]
SWEEP_SUPPRESSIONS = [5, 10, 15, 20]
SWEEP_GATING = [False, True]


def sweep_configs(loadings=None):
    """name -> (settings, ovu-enhance arguments)."""
    configs = {}
    loadings = SWEEP_LOADINGS if loadings is None else loadings
    for averaging, loading, suppression, gated in itertools.product(SWEEP_AVERAGING, loadings,
                                                                   SWEEP_SUPPRESSIONS, SWEEP_GATING):
        name = f"{averaging} L{loading:g} S{suppression}" + (" gated" if gated else "")
        args = ["--averaging", averaging, "--loading", f"{loading:g}", "--suppression", str(suppression),
                "--vad-gated" if gated else "--no-vad-gated"]
        configs[name] = ({"averaging": averaging, "loading": loading, "suppression": suppression,
                          "vad_gated": gated}, args)
    return configs


PEERS = ["webrtc_beamformer", "webrtc_ns", "speex", "delay_and_sum"]
CONTENDERS = list(OVU_CONFIGS) + PEERS
LABELS = {
    "ovu": "ovu (MVDR + suppressor), default",
    "ovu_sliding": "ovu, --averaging sliding --loading 0.0001 (the library's own)",
    "ovu_unloaded": "ovu, --loading 0.0001",
    "ovu_vad_gated": "ovu, --vad-gated",
    "ovu_suppression_0": "ovu, --suppression 0 (beam only)",
    "ovu_suppression_20": "ovu, --suppression 20",
    "webrtc_beamformer": "WebRTC APM 0.3 beamformer + NS",
    "webrtc_ns": "WebRTC APM 0.3 NS, mic 0",
    "speex": "SpeexDSP denoise, mic 0",
    "delay_and_sum": "delay-and-sum",
}
METRICS = [("si_sdr_gain", "SI-SDR improvement (dB)"), ("snr_gain", "SNR improvement (dB)"),
           ("pause_attenuation", "noise attenuation in pauses (dB)"), ("speech_gain", "speech level change (dB)")]


def run(cmd):
    subprocess.run(cmd, check=True, capture_output=True)


def synthesise(work, texts, speed, rates, pads, name_of):
    """Each text spoken by espeak-ng (texts: name -> (voice, text)) at
    `speed` words a minute, then resampled by sox to each rate into
    name_of(name, rate), padded with pads(name) seconds (before, after)."""
    for name, (voice, text) in texts.items():
        raw = os.path.join(work, f"{name}-raw.wav")
        run(["espeak-ng", "-v", voice, "-s", str(speed), "-w", raw, text])
        pad = pads(name)
        for rate in rates:
            # -R: the same dither on every run, so that the scenes and the
            # figures repeat exactly.
            run(["sox", "-R", raw, "-r", str(rate), "-b", "16", name_of(name, rate)] +
                (["pad", str(pad[0]), str(pad[1])] if pad else []))


def make_speech(work, rates=None):
    """Target, interferer and six babble talkers, at 48 kHz, then resampled."""
    rates = RATES if rates is None else rates
    texts = {
        "target": ("en-us", "The beam points straight ahead. Noise from the sides is reduced. "
                            "Listen to both files and compare."),
        "interferer": ("en+f3", "Meanwhile somebody else keeps talking about the weather and the trains "
                                "and the price of bread at the market on Saturday."),
    }
    for k in range(len(BABBLE_AZIMUTHS)):
        texts[f"babble{k}"] = (["en+m3", "en+f2", "en+m5", "en+f4", "de", "fr"][k],
                               "One two three four five six seven eight nine ten, and again from the top.")
    # The target gets pauses before and after, so pauses exist to measure.
    synthesise(work, texts, 150, rates, lambda name: (0.6, 0.6) if name == "target" else None,
               lambda name, rate: os.path.join(work, f"{name}-{rate}.wav"))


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


def scene_command(tools, work, key, scene, clean):
    """The ovu-sim command for one scene; key is (room, rt60, geometry,
    rate, azimuth, noise, snr_db), room None in free field."""
    room, rt60, geometry, rate, azimuth, noise, snr_db = key
    spacing = dict(ARRAYS)[geometry]
    # Interferer and noise share the noise power equally.
    other = TARGET_DBFS - snr_db - 3.0
    cmd = [os.path.join(tools, "ovu-sim"), "--geometry", geometry, "--spacing-cm", str(spacing), "--rate", str(rate)]
    if room is not None:
        size, distance = {name: (size, d) for name, size, d in ROOMS}[room]
        length, width, _ = (float(v) for v in size.split("x"))
        cmd += ["--room", size, "--rt60", str(rt60), "--array-at", f"{0.45 * length:.3f},{0.45 * width:.3f},1",
                "--distance", str(distance)]
    cmd += ["--target", f"{work}/target-{rate}.wav:90:{TARGET_DBFS}",
            "--interferer", f"{work}/interferer-{rate}.wav:{azimuth}:{other}",
            "--sensor", "-75", "--seed", str(rate + azimuth), "--reference", clean]
    if noise == "white":
        cmd += ["--diffuse", str(other), "--noise-color", "white"]
    else:
        each = other - 10 * np.log10(len(BABBLE_AZIMUTHS))
        for k, az in enumerate(BABBLE_AZIMUTHS):
            cmd += ["--interferer", f"{work}/babble{k}-{rate}.wav:{az}:{each:.2f}"]
    cmd += ["--duration", str(m.read_wav(f"{work}/target-{rate}.wav")[1].shape[0] / rate), scene]
    return cmd


def scene_name(key):
    room, rt60, geometry, rate, azimuth, noise, snr_db = key
    where = "free" if room is None else f"{room.replace(' ', '_')}-{rt60}"
    return f"{where}-{geometry}-{rate}-{azimuth}-{noise}-{snr_db}"


def figures(mic0, output, reference, rate):
    t = m.enhancement_table(mic0, align(output, reference), reference, rate)
    return {"si_sdr_gain": t["si_sdr_out"] - t["si_sdr_in"], "snr_gain": t["snr_out"] - t["snr_in"],
            "pause_attenuation": t["pause_attenuation"], "speech_gain": t["speech_gain"]}


def make_scene(tools, work, key):
    folder = os.path.join(work, scene_name(key))
    os.makedirs(folder, exist_ok=True)
    scene, clean = os.path.join(folder, "scene.wav"), os.path.join(folder, "clean.wav")
    run(scene_command(tools, work, key, scene, clean))
    return folder, scene, clean


def one_sweep_scene(args):
    """Makes one scene, runs every sweep configuration on it (each output
    measured, then removed) and returns (key, rows)."""
    tools, work, key, loadings = args
    geometry, spacing, rate = key[2], dict(ARRAYS)[key[2]], key[3]
    folder, scene, clean = make_scene(tools, work, key)
    _, four = m.read_wav(scene)
    _, reference = m.read_wav(clean)
    rows = {}
    out = os.path.join(folder, "sweep.wav")
    for name, (_, args) in sweep_configs(loadings).items():
        run([os.path.join(tools, "ovu-enhance"), "--quiet", "--geometry", geometry, "--spacing-cm", str(spacing),
             *args, scene, out])
        rows[name] = figures(four[:, 0], m.read_wav(out)[1], reference, rate)
    for f in (out, scene, clean):
        os.remove(f)
    return key, rows


def sweep_table(free, rooms, loadings=None):
    """One row per sweep configuration: mean SI-SDR improvement over all
    scenes, free field and rooms; the mean speech level change and the
    worst scene's SI-SDR improvement (below 0: worse than microphone 0
    there) in each."""
    both = free + rooms
    lines = ["| averaging | loading | suppression | gated | SI-SDR all | SI-SDR free | SI-SDR rooms "
             "| speech free | speech rooms | worst free | worst rooms |",
             "|---|---|---|---|---|---|---|---|---|---|---|"]
    for name, (v, _) in sweep_configs(loadings).items():
        values = [mean(both, name, "si_sdr_gain"), mean(free, name, "si_sdr_gain"), mean(rooms, name, "si_sdr_gain"),
                  mean(free, name, "speech_gain"), mean(rooms, name, "speech_gain"),
                  np.nanmin([rows[name]["si_sdr_gain"] for _, rows in free]),
                  np.nanmin([rows[name]["si_sdr_gain"] for _, rows in rooms])]
        lines.append(f"| {v['averaging']} | {v['loading']:g} | {v['suppression']} | {'yes' if v['vad_gated'] else 'no'} | "
                     + " | ".join(f"{x:+.2f}" for x in values) + " |")
    return "\n".join(lines)


def sweep(a):
    work = os.path.join(a.out, "work")
    os.makedirs(work, exist_ok=True)
    free_rates = RATES if a.free_rates is None else [int(r) for r in a.free_rates.split(",")]
    loadings = None if a.loadings is None else [float(v) for v in a.loadings.split(",")]
    make_speech(work, sorted(set(free_rates + ROOM_RATES)))
    free_keys = [k for k in free_field_grid() if k[3] in free_rates]
    room_keys = room_grid()
    with ProcessPoolExecutor(max_workers=a.jobs) as pool:
        results = list(pool.map(one_sweep_scene, [(a.tools, work, key, loadings) for key in room_keys + free_keys]))
    rooms, free = results[:len(room_keys)], results[len(room_keys):]
    rates = ", ".join(f"{r // 1000} kHz" for r in free_rates)
    report = (f"Sweep: {len(free)} free-field scenes ({rates}) and {len(rooms)} room scenes\n\n"
              f"{sweep_table(free, rooms, loadings)}\n")
    with open(os.path.join(a.out, "sweep.md"), "w") as f:
        f.write(report)
    with open(os.path.join(a.out, "sweep.json"), "w") as f:
        json.dump({"configs": {name: v for name, (v, _) in sweep_configs(loadings).items()},
                   "scenes": [{"scene": scene_name(key), "room": key[0], "figures": rows} for key, rows in results]},
                  f, indent=1, allow_nan=True)
    print(report)
    print(f"Written: {a.out}/sweep.md, {a.out}/sweep.json")


def one_scene(args):
    """Makes one scene, runs the contenders on it and returns (key, rows);
    without peers (None) only ovu's configurations run."""
    tools, peers, work, key, configs = args
    geometry, spacing = key[2], dict(ARRAYS)[key[2]]
    rate = key[3]
    folder, scene, clean = make_scene(tools, work, key)
    for c in configs:
        run([os.path.join(tools, "ovu-enhance"), "--quiet", "--geometry", geometry, "--spacing-cm", str(spacing),
             *OVU_CONFIGS[c], scene, os.path.join(folder, f"{c}.wav")])
    contenders = list(configs)
    if peers is not None:
        peer_cmd = [peers, "--process", scene, folder, "--spacing-cm", str(spacing)]
        if geometry == "half-circle":
            peer_cmd.append("--half-circle")
        run(peer_cmd)
        contenders += PEERS
    _, four = m.read_wav(scene)
    _, reference = m.read_wav(clean)
    mic0 = four[:, 0]
    rows = {}
    for c in contenders:
        if c == "webrtc_beamformer" and geometry != "linear":
            # That beamformer is made for linear arrays only.
            rows[c] = {k: float("nan") for k, _ in METRICS}
            continue
        rows[c] = figures(mic0, m.read_wav(os.path.join(folder, f"{c}.wav"))[1], reference, rate)
    return key, rows


def free_field_grid():
    return [(None, None, arr, rate, az, noise, snr)
            for (arr, _), rate, az, noise, snr in itertools.product(ARRAYS, RATES, AZIMUTHS, NOISES, SNRS)]


def room_grid():
    return [(room, rt60, arr, rate, az, noise, snr)
            for (room, _, _), rt60, (arr, _), rate, az, noise, snr
            in itertools.product(ROOMS, RT60S, ARRAYS, ROOM_RATES, AZIMUTHS, NOISES, ROOM_SNRS)]


def mean(results, contender, metric, select=lambda key: True):
    return np.nanmean([rows[contender][metric] for key, rows in results if select(key)])


def table(results, worst=True):
    """Means per contender; with worst, also the worst scene's SI-SDR
    improvement (below 0: worse than microphone 0 there)."""
    extra = ["worst scene, SI-SDR (dB)"] if worst else []
    lines = ["| contender | " + " | ".join([label for _, label in METRICS] + extra) + " |",
             "|---|" + "---|" * (len(METRICS) + len(extra))]
    for c in CONTENDERS:
        values = [mean(results, c, k) for k, _ in METRICS]
        if worst:
            values.append(np.nanmin([rows[c]["si_sdr_gain"] for _, rows in results]))
        lines.append(f"| {LABELS[c]} | " + " | ".join("n/a" if np.isnan(v) else f"{v:+.1f}" for v in values) + " |")
    return "\n".join(lines)


def breakdown(results, rooms):
    """SI-SDR improvement by condition, one column per contender (ovu's
    default and the peers)."""
    shown = ["ovu"] + PEERS
    lines = ["| condition | " + " | ".join(LABELS[c] for c in shown) + " |", "|---|" + "---|" * len(shown)]
    groups = [("linear 5 cm", lambda k: k[2] == "linear"), ("half circle 6 cm", lambda k: k[2] == "half-circle")]
    if rooms:
        groups += [(f"{name} {size} m", lambda k, n=name: k[0] == n) for name, size, _ in ROOMS]
        groups += [(f"RT60 {t} s", lambda k, t=t: k[1] == t) for t in RT60S]
    else:
        groups += [(f"{r // 1000} kHz", lambda k, r=r: k[3] == r) for r in RATES]
    groups += [(f"interferer at {a} deg", lambda k, a=a: k[4] == a) for a in AZIMUTHS]
    groups += [(f"{n} noise", lambda k, n=n: k[5] == n) for n in NOISES]
    groups += [(f"input SNR {s:+d} dB", lambda k, s=s: k[6] == s) for s in (ROOM_SNRS if rooms else SNRS)]
    for label, select in groups:
        values = [mean(results, c, "si_sdr_gain", select) for c in shown]
        lines.append(f"| {label} | " + " | ".join("n/a" if np.isnan(v) else f"{v:+.1f}" for v in values) + " |")
    return "\n".join(lines)


def bar_chart(path, free, rooms):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, axes = plt.subplots(1, 2, figsize=(14, 5.5), sharey=True)
    width = 0.8 / len(CONTENDERS)
    colours = plt.get_cmap("tab20").colors
    for ax, results, title in ((axes[0], free, "free field"), (axes[1], rooms, "rooms, RT60 0.3-0.7 s")):
        for i, c in enumerate(CONTENDERS):
            values = [mean(results, c, k) for k, _ in METRICS]
            ax.bar(np.arange(len(METRICS)) + i * width, values, width, label=LABELS[c], color=colours[i])
        ax.set_xticks(np.arange(len(METRICS)) + 0.4 - width / 2)
        ax.set_xticklabels([label.replace(" (dB)", "").replace("noise attenuation", "noise attenuation\n")
                            for _, label in METRICS], fontsize=8)
        ax.axhline(0, color="black", linewidth=0.6)
        ax.set_title(f"{title}: {len(results)} simulated scenes")
    axes[0].set_ylabel("dB, mean over the scenes")
    axes[1].legend(fontsize=7)
    fig.tight_layout()
    fig.savefig(path, dpi=110)


# ---- The echo suite ----

ECHO_RATES = [16000, 48000]
ECHO_TALKER_DBFS = -38.0
# name, room size, RT60, talker distance (None: free field)
ECHO_PLACES = [("free", None, None, None), ("office", "3x3.5x2.5", 0.3, 1.0), ("living room", "5x4x2.6", 0.5, 1.5)]
# name, loudspeaker distance (m), azimuth, echo level over the talker (dB),
# playback, soft clipping amounts
ECHO_SPEAKERS = [("device 5 cm", 0.05, 270, 15, "voice", [0, 2]), ("device 5 cm", 0.05, 270, 5, "voice", [0, 2]),
                 ("device 15 cm", 0.15, 270, 10, "voice", [0, 2]), ("device 15 cm", 0.15, 270, 0, "voice", [0, 2]),
                 ("TV 1 m", 1.0, 30, 10, "voice", [0]), ("TV 1 m", 1.0, 30, 0, "music-like", [0])]
ECHO_DELAYS_MS = [0, 20, 60]
ECHO_CONTENDERS = ["ovu_echo", "ovu_no_playback", "speex_aec", "webrtc_aec", "webrtc_aec_delay"]
ECHO_LABELS = {
    "ovu_echo": "ovu, --playback (no delay told)",
    "ovu_no_playback": "ovu without the playback",
    "speex_aec": "SpeexDSP echo canceller + preprocessor, mic 0",
    "webrtc_aec": "WebRTC APM 0.3 AEC + NS, mic 0, delay not told",
    "webrtc_aec_delay": "WebRTC APM 0.3 AEC + NS, mic 0, delay told",
}
ECHO_METRICS = [("erle", "ERLE, far end alone (dB)"), ("dt_si_sdr_gain", "double talk: SI-SDR improvement (dB)"),
                ("dt_talker_level", "double talk: talker level change (dB)"),
                ("near_si_sdr_gain", "near end alone: SI-SDR improvement (dB)"),
                ("time_to_20db", "time to 20 dB ERLE from the first playback (s)")]


def echo_grid():
    """(place, speaker index, clip, delay_ms, rate)."""
    return [(place[0], i, clip, delay, rate) for place in ECHO_PLACES for i, sp in enumerate(ECHO_SPEAKERS)
            for clip in sp[5] for delay in ECHO_DELAYS_MS for rate in ECHO_RATES]


def echo_name(key):
    place, i, clip, delay, rate = key
    name, _, _, level, playback, _ = ECHO_SPEAKERS[i]
    return f"{place.replace(' ', '_')}-{name.replace(' ', '_')}-{level:+d}dB-{playback}-clip{clip}-{delay}ms-{rate}"


def make_echo_speech(work):
    texts = {"near": ("en-us", "Hey, stop for a moment. I asked about the trains to the city tomorrow morning, "
                                "not about the weather."),
             "far": ("en+f3", "Here is the weather for today. Sunny in the morning with clouds later on, "
                              "and a light breeze from the west. Tomorrow will be warmer.")}
    for name, (voice, text) in texts.items():
        raw = os.path.join(work, f"{name}-raw.wav")
        run(["espeak-ng", "-v", voice, "-s", "150", "-w", raw, text])
        for rate in ECHO_RATES:
            # The far end speaks first; the user starts 5 s in (double talk
            # while the far end finishes) and ends alone.
            pad = ["pad", "5", "1.5"] if name == "near" else ["pad", "0.3"]
            run(["sox", "-R", raw, "-r", str(rate), "-b", "16", os.path.join(work, f"{name}-{rate}.wav")] + pad)


def time_to_20db(mic0, output, playback, reference, rate):
    """Seconds from the playback's first sound (the canceller's cold start)
    to the end of the first 0.25 s window of far end alone from which every
    later window of far end alone has 20 dB of ERLE."""
    far_only, _, _ = m.echo_periods(playback, reference, rate)
    t, erle = m.erle_over_time(mic0, output, rate, 0.25)
    # A window is far end alone when every 20 ms frame it overlaps is (a
    # quarter second is 12.5 frames: the frames are found by time).
    first = np.floor((t - 0.125) / m.FRAME_S + 1e-9).astype(int)
    last = np.ceil((t + 0.125) / m.FRAME_S - 1e-9).astype(int)
    alone = np.array([a < len(far_only) and far_only[a:b].all() for a, b in zip(first, last)])
    good = [i for i in range(len(t)) if alone[i]]
    power = m.frame_power(playback, rate)
    onset = float(np.argmax(power > 1e-3 * power.max()) * m.FRAME_S) if power.any() else 0.0
    for j, i in enumerate(good):
        if all(erle[g] >= 20 for g in good[j:]):
            return float(t[i] + 0.125) - onset
    return float("nan")


def one_echo_scene(args):
    tools, peers, work, key = args
    place, i, clip, delay, rate = key
    _, distance, azimuth, level, playback, _ = ECHO_SPEAKERS[i]
    folder = os.path.join(work, echo_name(key))
    os.makedirs(folder, exist_ok=True)
    scene, clean, played = (os.path.join(folder, f) for f in ("scene.wav", "clean.wav", "playback.wav"))
    cmd = [os.path.join(tools, "ovu-sim"), "--rate", str(rate)]
    room = {p[0]: p for p in ECHO_PLACES}[place]
    if room[1] is not None:
        length, width, _ = (float(v) for v in room[1].split("x"))
        # The reference is the talker with all of the room's reflections:
        # the echo suite measures what is done to the echo, not to the
        # talker's own reverberation.
        cmd += ["--room", room[1], "--rt60", str(room[2]), "--array-at", f"{0.45 * length:.3f},{0.45 * width:.3f},1",
                "--reference-tail", str(room[2]), "--distance", str(room[3])]
    cmd += ["--target", f"{work}/near-{rate}.wav:90:{ECHO_TALKER_DBFS}", "--sensor", "-75", "--seed", str(rate + delay),
            "--reference", clean, "--playback", f"{work}/far-{rate}.wav" if playback == "voice" else playback,
            "--playback-out", played, "--speaker-distance", str(distance), "--speaker-azimuth", str(azimuth),
            "--speaker-level", str(level), "--speaker-delay", str(delay), "--speaker-clip", str(clip),
            "--duration", str(m.read_wav(f"{work}/near-{rate}.wav")[1].shape[0] / rate), scene]
    run(cmd)
    outputs = {"ovu_echo": ["--playback", played], "ovu_no_playback": []}
    for c, extra in outputs.items():
        run([os.path.join(tools, "ovu-enhance"), "--quiet", *extra, scene, os.path.join(folder, f"{c}.wav")])
    # The delay a caller would tell: the playback's to the loudspeaker and
    # the sound's from it to the array.
    told = int(round(delay + distance / 343.0 * 1000))
    if peers is not None:
        run([peers, "--process", scene, folder, "--playback", played, "--playback-delay-ms", str(told)])
    _, four = m.read_wav(scene)
    _, reference = m.read_wav(clean)
    _, pb = m.read_wav(played)
    mic0 = four[:, 0]
    without = align(m.read_wav(os.path.join(folder, "ovu_no_playback.wav"))[1], reference)
    rows = {}
    for c in ECHO_CONTENDERS if peers is not None else list(outputs):
        y = align(m.read_wav(os.path.join(folder, f"{c}.wav"))[1], reference)
        t = m.echo_table(mic0, y, reference, pb, rate, output_without=without if c == "ovu_echo" else None)
        _, _, near_only = m.echo_periods(pb, reference, rate)
        r, x, z = (m._frames_of(v, near_only, rate) for v in m._trim(reference, mic0, y))
        t["near_si_sdr_gain"] = m.si_sdr(z, r) - m.si_sdr(x, r)
        t["time_to_20db"] = time_to_20db(mic0, y, pb, reference, rate)
        rows[c] = t
    for f in os.listdir(folder):
        if f.endswith(".wav") and f not in ("ovu_echo.wav", "scene.wav", "playback.wav"):
            os.remove(os.path.join(folder, f))
    return key, rows


def echo_mean(results, c, metric, select=lambda key: True):
    return np.nanmean([rows[c].get(metric, np.nan) for key, rows in results if select(key)])


def echo_tables(results):
    lines = ["| contender | " + " | ".join(label for _, label in ECHO_METRICS) +
             " | worst scene, ERLE (dB) | worst scene, talker level (dB) |",
             "|---|" + "---|" * (len(ECHO_METRICS) + 2)]
    for c in ECHO_CONTENDERS:
        values = [echo_mean(results, c, k) for k, _ in ECHO_METRICS]
        values += [np.nanmin([rows[c]["erle"] for _, rows in results]),
                   np.nanmin([rows[c]["dt_talker_level"] for _, rows in results])]
        lines.append(f"| {ECHO_LABELS[c]} | " + " | ".join("n/a" if np.isnan(v) else f"{v:+.1f}" for v in values) + " |")
    near = [rows["ovu_echo"].get("near_si_sdr_change", np.nan) for _, rows in results]
    lines.append("")
    lines.append(f"ovu's near end alone against its run without the playback: SI-SDR change mean {np.nanmean(near):+.2f} dB, "
                 f"lowest {np.nanmin(near):+.2f} dB; time to 20 dB ERLE: worst "
                 f"{np.nanmax([rows['ovu_echo']['time_to_20db'] for _, rows in results]):.2f} s, "
                 f"{sum(rows['ovu_echo']['time_to_20db'] > 1.0 for _, rows in results)} scenes later than 1 s "
                 f"({sum(np.isnan(rows['ovu_echo']['time_to_20db']) for _, rows in results)} never)")
    return "\n".join(lines)


def echo_breakdown(results):
    shown = ["ovu_echo", "speex_aec", "webrtc_aec", "webrtc_aec_delay"]
    groups = [(f"{p[0]}", lambda k, n=p[0]: k[0] == n) for p in ECHO_PLACES]
    groups += [(f"{name}, {level:+d} dB, {pb}", lambda k, i=i: k[1] == i)
               for i, (name, _, _, level, pb, _) in enumerate(ECHO_SPEAKERS)]
    groups += [("soft clipping", lambda k: k[2] > 0), ("no clipping", lambda k: k[2] == 0)]
    groups += [(f"delay {d} ms", lambda k, d=d: k[3] == d) for d in ECHO_DELAYS_MS]
    groups += [(f"{r // 1000} kHz", lambda k, r=r: k[4] == r) for r in ECHO_RATES]
    out = []
    for metric, label in ECHO_METRICS[:3]:
        lines = [f"{label} by condition", "", "| condition | " + " | ".join(ECHO_LABELS[c] for c in shown) + " |",
                 "|---|" + "---|" * len(shown)]
        for name, select in groups:
            lines.append(f"| {name} | " + " | ".join(f"{echo_mean(results, c, metric, select):+.1f}" for c in shown) + " |")
        out.append("\n".join(lines))
    return "\n\n".join(out)


def echo_chart(path, results):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, ax = plt.subplots(figsize=(11, 5))
    shown = ECHO_METRICS[:4]
    width = 0.8 / len(ECHO_CONTENDERS)
    colours = plt.get_cmap("tab10").colors
    for i, c in enumerate(ECHO_CONTENDERS):
        values = [echo_mean(results, c, k) for k, _ in shown]
        ax.bar(np.arange(len(shown)) + i * width, values, width, label=ECHO_LABELS[c], color=colours[i])
    ax.set_xticks(np.arange(len(shown)) + 0.4 - width / 2)
    ax.set_xticklabels([label.replace(" (dB)", "").replace(": ", ":\n") for _, label in shown], fontsize=8)
    ax.axhline(0, color="black", linewidth=0.6)
    ax.set_ylabel("dB, mean over the scenes")
    ax.set_title(f"Echo suite: {len(results)} simulated scenes")
    ax.legend(fontsize=7)
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def echo_suite(a):
    work = os.path.join(a.out, "work")
    os.makedirs(work, exist_ok=True)
    make_echo_speech(work)
    keys = echo_grid()
    # Rooms first: they take longest.
    keys.sort(key=lambda k: k[0] == "free")
    with ProcessPoolExecutor(max_workers=a.jobs) as pool:
        results = list(pool.map(one_echo_scene, [(a.tools, a.peers, work, key) for key in keys]))
    report = f"Echo suite: mean over {len(results)} scenes\n\n{echo_tables(results)}\n\n{echo_breakdown(results)}\n"
    with open(os.path.join(a.out, "echo.md"), "w") as f:
        f.write(report)
    echo_chart(os.path.join(a.out, "echo.png"), results)
    with open(os.path.join(a.out, "echo.json"), "w") as f:
        json.dump([{"scene": echo_name(key), "figures": rows} for key, rows in results], f, indent=1, allow_nan=True)
    print(report)
    print(f"Written: {a.out}/echo.md, {a.out}/echo.png, {a.out}/echo.json")


# ---- The rooms suite ----

ROOMS_RATE = 16000
# name, size LxWxH (m), RT60 (s), distance of every source (m); the array
# centre at 0.42 L, 0.47 W, 0.9 m up. Rooms the main suite does not have.
ROOMS_PLACES = [("free", None, None, None), ("study", "3.5x3x2.4", 0.25, 1.0),
                ("lounge", "6x4.5x2.7", 0.45, 1.6), ("hall", "4.5x3.5x2.6", 0.6, 1.3)]
ROOMS_ARRAYS = [("linear", 5), ("half-circle", 6)]
# The noise kinds: diffuse pink noise, a white noise source, a competing
# talker, babble (six talkers around the array).
ROOMS_KINDS = ["diffuse", "directional", "talker", "babble"]
ROOMS_SNRS = [0, 5]
# (talker azimuth, the noise source's or competing talker's): at the look
# direction, and off it with the look left at 90 (150 with a white source
# at 60 is where the estimate locked on the source).
ROOMS_TALKERS = [("look", 90, 30), ("off 60", 60, 130), ("off 150", 150, 60)]
# The walking talker: at 40 degrees for 1.5 s, then 10 degrees further
# every 0.4 s up to 140.
ROOMS_WALK = (40, 140, 10, 1.5, 0.4)
ROOMS_TARGET_DBFS = -26.0
ROOMS_CONFIGS = {"ovu": [], "ovu_follow": ["--follow"], "ovu_dereverb": ["--dereverb"]}
ROOMS_LABELS = {"ovu": "ovu, default", "ovu_follow": "ovu, --follow", "ovu_dereverb": "ovu, --dereverb",
                "ovu_told": "ovu, --look at the talker", **{p: LABELS[p] for p in PEERS}}
ROOMS_METRICS = [("si_sdr_gain", "SI-SDR improvement (dB)"), ("stoi_out", "STOI"),
                 ("pause_attenuation", "in the target's pauses, below mic 0 (dB)"),
                 ("speech_gain", "speech level change (dB)")]


def rooms_grid():
    """(place, array, kind, talker, snr): the talker a name of
    ROOMS_TALKERS or "walking"; walking scenes in diffuse noise or with a
    competing talker, at 5 dB."""
    keys = [(place[0], arr, kind, talker[0], snr) for place in ROOMS_PLACES for arr, _ in ROOMS_ARRAYS
            for kind in ROOMS_KINDS for talker in ROOMS_TALKERS for snr in ROOMS_SNRS
            if talker[0] == "look" or kind in ("diffuse", "directional")]
    keys += [(place[0], arr, kind, "walking", 5) for place in ROOMS_PLACES for arr, _ in ROOMS_ARRAYS
             for kind in ("diffuse", "talker")]
    return keys


def rooms_name(key):
    place, arr, kind, talker, snr = key
    return f"{place}-{arr}-{kind}-{talker.replace(' ', '')}-{snr}"


def make_rooms_speech(work):
    texts = {
        "target": ("en-us", "Turn the lights in the kitchen down a little. Then play the news from this morning, "
                            "and tell me when the next train to the city leaves."),
        "talker": ("en+m3", "I was saying that the garden needs water again, the roses most of all, and the "
                            "grass by the fence has gone quite brown this week."),
    }
    for k in range(len(BABBLE_AZIMUTHS)):
        texts[f"babble{k}"] = (["en+f2", "en+m5", "en+f4", "en+m2", "de", "es"][k],
                               "So we went along the river and then up the hill, and nobody knew the way back.")
    synthesise(work, texts, 145, [ROOMS_RATE], lambda name: (0.8, 0.8) if name == "target" else (0.2, 0),
               lambda name, rate: os.path.join(work, f"{name}.wav"))
    rng = np.random.default_rng(11)
    seconds = m.read_wav(os.path.join(work, "target.wav"))[1].shape[0] / ROOMS_RATE
    m.write_wav(os.path.join(work, "white.wav"), ROOMS_RATE, 0.25 * rng.standard_normal(int((seconds + 1) * ROOMS_RATE)))
    import ovu_report
    parts = ovu_report.walk_segments(os.path.join(work, "target.wav"), os.path.join(work, "walk"), ROOMS_TARGET_DBFS,
                                     *ROOMS_WALK)
    with open(os.path.join(work, "walk-targets.json"), "w") as f:
        json.dump(parts, f)


def rooms_scene_command(tools, work, key, scene, clean):
    place, arr, kind, talker, snr = key
    cmd = [os.path.join(tools, "ovu-sim"), "--geometry", arr, "--spacing-cm", str(dict(ROOMS_ARRAYS)[arr]),
           "--rate", str(ROOMS_RATE)]
    _, size, rt60, distance = {p[0]: p for p in ROOMS_PLACES}[place]
    if size is not None:
        length, width, _ = (float(v) for v in size.split("x"))
        cmd += ["--room", size, "--rt60", str(rt60), "--array-at", f"{0.42 * length:.3f},{0.47 * width:.3f},0.9",
                "--distance", str(distance)]
    if talker == "walking":
        with open(os.path.join(work, "walk-targets.json")) as f:
            for part, az, dbfs in json.load(f):
                cmd += ["--target", f"{part}:{az:g}:{dbfs:.2f}"]
        other_az = 20
    else:
        _, az, other_az = {t[0]: t for t in ROOMS_TALKERS}[talker]
        cmd += ["--target", f"{work}/target.wav:{az}:{ROOMS_TARGET_DBFS}"]
    other = ROOMS_TARGET_DBFS - snr
    if kind == "diffuse":
        cmd += ["--diffuse", str(other)]
    elif kind == "directional":
        cmd += ["--interferer", f"{work}/white.wav:{other_az}:{other}"]
    elif kind == "talker":
        cmd += ["--interferer", f"{work}/talker.wav:{other_az}:{other}"]
    else:
        each = other - 10 * np.log10(len(BABBLE_AZIMUTHS))
        for k, az in enumerate(BABBLE_AZIMUTHS):
            cmd += ["--interferer", f"{work}/babble{k}.wav:{az}:{each:.2f}"]
    seconds = m.read_wav(f"{work}/target.wav")[1].shape[0] / ROOMS_RATE
    cmd += ["--sensor", "-75", "--seed", str(17 + snr + len(kind)), "--reference", clean, "--duration", str(seconds),
            scene]
    return cmd


def direction_error(csv_path, key, work, reference):
    """Median absolute error (degrees) of the --directions estimates over
    the frames the talker speaks in, NaN without an estimate."""
    import ovu_report
    arr, talker = key[1], key[3]
    times, estimates, _ = m.read_directions(csv_path)
    frames = len(reference) // 128
    level = 10 * np.log10(np.mean(reference[:frames * 128].reshape(frames, 128) ** 2, axis=1) + 1e-12)
    speaking = level > np.percentile(level, 95) - 25.0
    index = np.clip(np.rint(times * ROOMS_RATE / 128).astype(int) - 1, 0, frames - 1)
    chosen = speaking[index] & ~np.isnan(estimates)
    if not chosen.any():
        return float("nan")
    if talker == "walking":
        truth = ovu_report.walk_azimuth(ovu_report.read_walk(os.path.join(work, "walk", "walk.csv")), times[chosen])
    else:
        truth = np.full(chosen.sum(), float({t[0]: t for t in ROOMS_TALKERS}[talker][1]))
    est = estimates[chosen]
    if arr == "linear":
        # The line cannot tell a direction from its mirror image.
        est, truth = np.abs(((est + 180) % 360) - 180), np.abs(((truth + 180) % 360) - 180)
    return float(np.median(m.angle_error(est, truth)))


def one_rooms_scene(args):
    tools, peers, work, key, configs = args
    place, arr, kind, talker, snr = key
    spacing = dict(ROOMS_ARRAYS)[arr]
    folder = os.path.join(work, rooms_name(key))
    os.makedirs(folder, exist_ok=True)
    scene, clean = os.path.join(folder, "scene.wav"), os.path.join(folder, "clean.wav")
    run(rooms_scene_command(tools, work, key, scene, clean))
    configs = dict(configs)
    if talker not in ("look", "walking"):
        configs["ovu_told"] = ["--look", str({t[0]: t for t in ROOMS_TALKERS}[talker][1])]
    array = ["--geometry", arr, "--spacing-cm", str(spacing)]
    directions = os.path.join(folder, "directions.csv")
    for c, extra in configs.items():
        track = ["--directions", directions] if c == "ovu_follow" else []
        run([os.path.join(tools, "ovu-enhance"), "--quiet", *array, *extra, *track, scene,
             os.path.join(folder, f"{c}.wav")])
    contenders = list(configs)
    if peers is not None:
        run([peers, "--process", scene, folder, "--spacing-cm", str(spacing)] +
            (["--half-circle"] if arr == "half-circle" else []))
        contenders += PEERS
    _, four = m.read_wav(scene)
    _, reference = m.read_wav(clean)
    mic0 = four[:, 0]
    stoi_in = m.stoi(mic0, reference, ROOMS_RATE)
    rows = {}
    for c in contenders:
        if c == "webrtc_beamformer" and arr != "linear":
            rows[c] = {k: float("nan") for k, _ in ROOMS_METRICS}
            continue
        y = align(m.read_wav(os.path.join(folder, f"{c}.wav"))[1], reference)
        rows[c] = figures(mic0, y, reference, ROOMS_RATE)
        rows[c]["stoi_out"] = m.stoi(y, reference, ROOMS_RATE)
        rows[c]["stoi_in"] = stoi_in
    if "ovu_follow" in rows:
        rows["ovu_follow"]["direction_error"] = direction_error(directions, key, work, reference)
    for f in os.listdir(folder):
        os.remove(os.path.join(folder, f))
    os.rmdir(folder)
    return key, rows


def rooms_decay_times(tools, work):
    """Each room's measured decay time: T20 of the response from a click at
    90 degrees to microphone 0, by Schroeder's backward integration."""
    click = os.path.join(work, "click.wav")
    x = np.zeros(int(1.5 * ROOMS_RATE))
    x[100] = 0.5
    m.write_wav(click, ROOMS_RATE, x)
    decay = {}
    for name, size, rt60, distance in ROOMS_PLACES:
        if size is None:
            continue
        out = os.path.join(work, f"click-{name}.wav")
        length, width, _ = (float(v) for v in size.split("x"))
        run([os.path.join(tools, "ovu-sim"), "--rate", str(ROOMS_RATE), "--room", size, "--rt60", str(rt60),
             "--array-at", f"{0.42 * length:.3f},{0.47 * width:.3f},0.9", "--distance", str(distance),
             "--target", f"{click}:90", out])
        h = m.read_wav(out)[1][:, 0]
        energy = np.cumsum(h[::-1] ** 2)[::-1]
        db = 10 * np.log10(energy / energy[0] + 1e-30)
        t5, t25 = np.argmax(db <= -5), np.argmax(db <= -25)
        decay[name] = 3.0 * (t25 - t5) / ROOMS_RATE
    return decay


def rooms_groups():
    return [("free field, talker at the look", lambda k: k[0] == "free" and k[3] == "look"),
            ("rooms, talker at the look", lambda k: k[0] != "free" and k[3] == "look"),
            ("free field, talker off the look", lambda k: k[0] == "free" and k[3].startswith("off")),
            ("rooms, talker off the look", lambda k: k[0] != "free" and k[3].startswith("off")),
            ("walking talker, free field", lambda k: k[0] == "free" and k[3] == "walking"),
            ("walking talker, rooms", lambda k: k[0] != "free" and k[3] == "walking")]


def rooms_tables(results, contenders):
    def cell(value):
        return "n/a" if np.isnan(value) else f"{value:+.1f}"
    out = []
    for label, select in rooms_groups():
        chosen = [(k, r) for k, r in results if select(k)]
        if not chosen:
            continue
        stoi_in = np.mean([r[next(iter(r))]["stoi_in"] for _, r in chosen])
        lines = [f"{label}: mean over {len(chosen)} scenes (STOI at microphone 0: {stoi_in:.3f})", "",
                 "| contender | " + " | ".join(lab for _, lab in ROOMS_METRICS) +
                 " | worst scene, SI-SDR (dB) | speech level, worst (dB) |",
                 "|---|" + "---|" * (len(ROOMS_METRICS) + 2)]
        for c in contenders:
            if not any(c in r for _, r in chosen):
                continue
            values = [echo_mean([(k, r) for k, r in chosen if c in r], c, metric) for metric, _ in ROOMS_METRICS]
            gains = [r[c]["si_sdr_gain"] for _, r in chosen if c in r]
            speech = [r[c]["speech_gain"] for _, r in chosen if c in r]
            worst_speech = speech[int(np.nanargmax(np.abs(speech)))] if not np.all(np.isnan(speech)) else np.nan
            lines.append(f"| {ROOMS_LABELS.get(c, c)} | " + " | ".join(
                f"{v:.3f}" if metric == "stoi_out" else ("n/a" if np.isnan(v) else f"{v:+.1f}")
                for v, (metric, _) in zip(values, ROOMS_METRICS)) +
                f" | {cell(np.nanmin(gains))} | {cell(worst_speech)} |")
        out.append("\n".join(lines))
    return "\n\n".join(out)


def rooms_pause_table(results, contenders):
    """The competing talker's or the babble's level in the target's pauses
    below microphone 0, per place."""
    lines = ["In the target's pauses, below microphone 0 (dB), competing talker and babble scenes, talker at the look",
             "", "| contender | " + " | ".join(f"{kind}, {place[0]}" for kind in ("talker", "babble")
                                              for place in ROOMS_PLACES) + " | lowest scene |",
             "|---|" + "---|" * (2 * len(ROOMS_PLACES) + 1)]
    for c in contenders:
        cells, every = [], []
        for kind in ("talker", "babble"):
            for place in ROOMS_PLACES:
                v = [r[c]["pause_attenuation"] for k, r in results
                     if k[0] == place[0] and k[2] == kind and k[3] == "look" and c in r]
                every += v
                cells.append("n/a" if not v or np.all(np.isnan(v)) else f"{np.nanmean(v):+.1f}")
        if every:
            lines.append(f"| {ROOMS_LABELS.get(c, c)} | " + " | ".join(cells) + f" | {np.nanmin(every):+.1f} |")
    return "\n".join(lines)


def rooms_direction_table(results):
    lines = ["--follow: the direction estimate's median error over the talker's speech (degrees)", "",
             "| scene | linear | half circle |", "|---|---|---|"]
    for place in ROOMS_PLACES:
        for talker in [t[0] for t in ROOMS_TALKERS if t[0] != "look"] + ["walking"]:
            for kind in ("diffuse", "directional", "talker"):
                cells = []
                for arr, _ in ROOMS_ARRAYS:
                    v = [r["ovu_follow"]["direction_error"] for k, r in results
                         if k[0] == place[0] and k[1] == arr and k[2] == kind and k[3] == talker]
                    cells.append(", ".join(f"{x:.1f}" for x in v) if v else None)
                if cells[0] is not None:
                    lines.append(f"| {place[0]}, {talker}, {kind} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def tool_has(tools, option):
    help_text = subprocess.run([os.path.join(tools, "ovu-enhance"), "--help"], capture_output=True, text=True)
    return option in help_text.stderr + help_text.stdout


def rooms_suite(a):
    work = os.path.join(a.out, "work")
    os.makedirs(work, exist_ok=True)
    make_rooms_speech(work)
    configs = {c: args for c, args in ROOMS_CONFIGS.items() if c != "ovu_dereverb" or tool_has(a.tools, "--dereverb")}
    for extra in a.extra or []:
        name, _, args = extra.partition("=")
        configs[name] = args.split()
    keys = [k for k in rooms_grid() if a.talkers is None or k[3] in a.talkers.split(",")]
    keys.sort(key=lambda k: k[0] == "free")  # rooms first: they take longest
    peers = None if a.no_peers else a.peers
    with ProcessPoolExecutor(max_workers=a.jobs) as pool:
        results = list(pool.map(one_rooms_scene, [(a.tools, peers, work, key, configs) for key in keys]))
    contenders = list(configs) + ["ovu_told"] + (PEERS if peers is not None else [])
    decay = rooms_decay_times(a.tools, work)
    places = ", ".join(f"{name} {size} m at RT60 {rt60} s (measured T20 {decay[name]:.2f} s, sources {d} m away)"
                       for name, size, rt60, d in ROOMS_PLACES if size is not None)
    report = (f"Rooms suite: {len(results)} scenes at {ROOMS_RATE // 1000} kHz; free field and {places}\n\n"
              f"{rooms_tables(results, contenders)}\n\n{rooms_pause_table(results, contenders)}\n\n"
              f"{rooms_direction_table(results)}\n")
    with open(os.path.join(a.out, "rooms.md"), "w") as f:
        f.write(report)
    with open(os.path.join(a.out, "rooms.json"), "w") as f:
        json.dump({"decay_times": decay, "configs": configs,
                   "scenes": [{"scene": rooms_name(key), "place": key[0], "array": key[1], "kind": key[2],
                               "talker": key[3], "snr_db": key[4], "figures": rows} for key, rows in results]},
                  f, indent=1, allow_nan=True)
    print(report)
    print(f"Written: {a.out}/rooms.md, {a.out}/rooms.json")


def main():
    warnings.simplefilter("ignore", RuntimeWarning)  # means over n/a cells
    p = argparse.ArgumentParser()
    p.add_argument("--tools", required=True)
    p.add_argument("--peers")
    p.add_argument("--out", required=True)
    p.add_argument("--jobs", type=int, default=min(8, os.cpu_count()))
    p.add_argument("--sweep", action="store_true")
    p.add_argument("--echo", action="store_true", help="the echo suite instead")
    p.add_argument("--rooms", action="store_true", help="the rooms suite instead")
    p.add_argument("--extra", action="append", metavar="NAME=ARGS", help="--rooms: another ovu-enhance configuration")
    p.add_argument("--no-peers", action="store_true", help="--rooms: without the peers")
    p.add_argument("--talkers", help="--rooms: only these talkers, T,... (look, off 60, off 150, walking)")
    p.add_argument("--free-rates")
    p.add_argument("--loadings", help="the loadings to sweep, L,... (all of SWEEP_LOADINGS)")
    a = p.parse_args()
    if a.sweep:
        sweep(a)
        return
    if a.rooms:
        if a.peers is None and not a.no_peers:
            p.error("--rooms needs --peers or --no-peers")
        rooms_suite(a)
        return
    if a.peers is None:
        p.error("--peers is needed unless --sweep")
    if a.echo:
        echo_suite(a)
        return
    work = os.path.join(a.out, "work")
    os.makedirs(work, exist_ok=True)
    make_speech(work)
    free_keys, room_keys = free_field_grid(), room_grid()
    # The slowest scenes (rooms) first, so that the pool ends together.
    grid = [(a.tools, a.peers, work, key, list(OVU_CONFIGS)) for key in room_keys + free_keys]
    with ProcessPoolExecutor(max_workers=a.jobs) as pool:
        results = list(pool.map(one_scene, grid))
    rooms, free = results[:len(room_keys)], results[len(room_keys):]
    report = (f"Free field: mean over {len(free)} scenes\n\n{table(free)}\n\n"
              f"Free field: SI-SDR improvement by condition (dB)\n\n{breakdown(free, False)}\n\n"
              f"Rooms: mean over {len(rooms)} scenes\n\n{table(rooms)}\n\n"
              f"Rooms: SI-SDR improvement by condition (dB)\n\n{breakdown(rooms, True)}\n")
    with open(os.path.join(a.out, "quality.md"), "w") as f:
        f.write(report)
    bar_chart(os.path.join(a.out, "quality.png"), free, rooms)
    # Every scene's figures, for choices made from them later.
    with open(os.path.join(a.out, "scenes.json"), "w") as f:
        json.dump([{"scene": scene_name(key), "room": key[0], "rt60": key[1], "geometry": key[2], "rate": key[3],
                    "azimuth": key[4], "noise": key[5], "snr_db": key[6], "figures": rows}
                   for key, rows in results], f, indent=1, allow_nan=True)
    print(report)
    print(f"Written: {a.out}/quality.md, {a.out}/quality.png, {a.out}/scenes.json")


if __name__ == "__main__":
    main()
