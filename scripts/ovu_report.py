#!/usr/bin/python3
"""The demo's figures: reads scene.wav, enhanced.wav and clean.wav from the
output folder, prints and saves the table (figures.txt), draws
spectrograms.png and measures and draws beam-pattern.png with the tools,
for the array (--geometry and --spacing-cm, or --mics) and the look
direction (--look) the scene was enhanced with.

For the walking talker (scripts/demo --walking): --walk-segments cuts the
talker's speech into the pieces of a walk and prints ovu-sim's --target
arguments for them, and --walking draws directions.png (the direction
estimate over microphone 0's spectrogram) and prints the figures of the
beam that follows and of the beam fixed at the start.

For the echo scene (scripts/demo --echo): --echo prints the echo figures
of the runs with and without the playback and draws echo.png (microphone
0's spectrogram and the two outputs', and the echo return loss
enhancement over time, the stretches of the far end alone marked)."""
import csv
import argparse
import math
import os
import sys

import numpy as np

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ovu_metrics as m  # noqa: E402

AZIMUTHS = list(range(0, 181, 10))
FREQS = [500, 1000, 2000, 4000]
LOOK = 90.0  # the library's own look direction
FOLLOW_CONFIDENCE = 0.2  # the confidence follow mode trusts (OVU_FOLLOW_CONFIDENCE in ovu.h)


def layout_positions(text):
    """The four (x, y) positions of an ovu-enhance --mics layout, in metres:
    "x,y;x,y;x,y;x,y" or a preset (linear, half-circle, square:SIDE,
    circle:RADIUS), laid out as ovu-enhance lays them out."""
    if ";" in text:
        pairs = [p.split(",") for p in text.split(";")]
        if len(pairs) != 4 or any(len(p) != 2 for p in pairs):
            raise ValueError(f"--mics wants x,y;x,y;x,y;x,y or a preset, not {text!r}")
        return [(float(x), float(y)) for x, y in pairs]
    name, _, size = text.partition(":")
    if name == "linear":
        return [((k - 1.5) * 0.05, 0.0) for k in range(4)]
    if name == "half-circle":
        return [(0.025 * math.cos(math.radians(180 - 60 * k)), 0.025 * math.sin(math.radians(180 - 60 * k)))
                for k in range(4)]
    if name == "square" and size:
        s = float(size)
        return [(-s / 2, -s / 2), (s / 2, -s / 2), (s / 2, s / 2), (-s / 2, s / 2)]
    if name == "circle" and size:
        r = float(size)
        return [(r * math.cos(math.pi / 2 * k), r * math.sin(math.pi / 2 * k)) for k in range(4)]
    raise ValueError(f"--mics wants x,y;x,y;x,y;x,y, linear, half-circle, square:SIDE or circle:RADIUS, not {text!r}")


def collinear(positions, tolerance=1e-6):
    """Whether the four microphones lie on one line (within tolerance
    metres of the line through the two furthest apart)."""
    p = np.asarray(positions, dtype=np.float64)
    i, j = max(((i, j) for i in range(4) for j in range(i + 1, 4)), key=lambda ij: np.hypot(*(p[ij[0]] - p[ij[1]])))
    axis = (p[j] - p[i]) / np.hypot(*(p[j] - p[i]))
    offsets = (p - p[i]) @ np.array([-axis[1], axis[0]])
    return bool(np.all(np.abs(offsets) <= tolerance))


def pattern_azimuths(positions, look):
    """The probe directions: every 10 degrees over the half plane 0 .. 180
    for a line looking into it (the other half mirrors it), over the whole
    circle otherwise, and the look itself."""
    top = 180 if collinear(positions) and 0 <= look <= 180 else 350
    return sorted(set(list(range(0, top + 1, 10)) + [look]))


def measure_pattern(sim, enhance, workdir, azimuths, freqs, rate, array, look, seconds=3.0, emulator=()):
    """m.measure_beam_pattern for any array and look: output level against
    source azimuth in dB relative to a source in the look direction, one
    row per azimuth and one column per frequency. Each azimuth is a
    separate free-field scene, probe tones in weak diffuse noise enhanced
    with the suppressor off, read over the last half, after the beam has
    adapted. array: the tools' array options."""
    os.makedirs(workdir, exist_ok=True)
    probe = os.path.join(workdir, "probe.wav")
    m.write_wav(probe, rate, m.probe_tones(rate, seconds, freqs))
    levels = {}
    for az in sorted(set(list(azimuths) + [look])):
        scene, out = os.path.join(workdir, f"scene-{az:g}.wav"), os.path.join(workdir, f"out-{az:g}.wav")
        m.run_tool([sim, "--rate", str(rate), "--target", f"{probe}:{az:g}", "--diffuse", "-50",
                    "--sensor", "-80", "--seed", "3"] + array + [scene], emulator)
        m.run_tool([enhance, "--quiet", "--suppression", "0", "--look", f"{look:g}"] + array + [scene, out],
                   emulator)
        _, y = m.read_wav(out)
        levels[az] = m.tone_levels(y[len(y) // 2:], rate, freqs)
    return np.array([levels[az] - levels[look] for az in azimuths])


def plot_pattern(path, azimuths, freqs, pattern, look, title=""):
    """m.plot_beam_pattern with the look direction marked where it is."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(8 if azimuths[-1] <= 180 else 11, 5))
    for column, f in enumerate(freqs):
        ax.plot(azimuths, pattern[:, column], marker="o", markersize=3, label=f"{f:g} Hz")
    ax.axvline(look, color="grey", linestyle=":", linewidth=1)
    ax.set_xlabel(f"source azimuth (degrees from +x toward +y; {look:g} = look direction)")
    ax.set_ylabel("output level re look direction (dB)")
    ax.set_xticks(range(0, int(azimuths[-1]) + 1, 30))
    ax.grid(True, alpha=0.3)
    ax.legend()
    if title:
        ax.set_title(title)
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


def walk_track(seconds, start, end, step, hold, segment):
    """The walk as (start time, azimuth) pieces: at `start` for the first
    `hold` seconds, then `step` degrees further every `segment` seconds
    until `end`, which it keeps to the end."""
    pieces, t, az = [(0.0, float(start))], float(hold), float(start)
    direction = 1.0 if end >= start else -1.0
    while t < seconds and (az - end) * direction < 0:
        az = az + direction * step
        if (az - end) * direction > 0:
            az = float(end)
        pieces.append((t, az))
        t += segment
    return pieces


def walk_segments(target, workdir, dbfs, start, end, step, hold, segment):
    """Cuts the mono talker into one file per piece of the walk, each as
    long as the whole with silence outside its piece, and returns
    (file, azimuth, level) for ovu-sim's --target: ovu-sim scales a source
    to an RMS over the whole file, so each piece gets the level that keeps
    it as loud as it is in the whole talker at `dbfs`."""
    rate, x = m.read_wav(target)
    x = x if x.ndim == 1 else x[:, 0]
    pieces = walk_track(len(x) / rate, start, end, step, hold, segment)
    whole = math.sqrt(float(np.mean(x.astype(np.float64) ** 2)))
    os.makedirs(workdir, exist_ok=True)
    parts = []
    for k, (t0, az) in enumerate(pieces):
        t1 = pieces[k + 1][0] if k + 1 < len(pieces) else len(x) / rate
        part = np.zeros_like(x)
        a, b = int(round(t0 * rate)), int(round(t1 * rate))
        part[a:b] = x[a:b]
        rms = math.sqrt(float(np.mean(part.astype(np.float64) ** 2)))
        if rms == 0.0:
            continue  # a silent piece: nothing to place
        name = os.path.join(workdir, f"walk-{k:02d}.wav")
        m.write_wav(name, rate, part)
        parts.append((name, az, dbfs + 20.0 * math.log10(rms / whole)))
    with open(os.path.join(workdir, "walk.csv"), "w") as f:
        f.write("time_s,azimuth_deg\n")
        for t0, az in pieces:
            f.write(f"{t0:g},{az:g}\n")
    return parts


def read_walk(path):
    """walk.csv of walk_segments: the (start time, azimuth) pieces."""
    with open(path) as f:
        return [(float(r["time_s"]), float(r["azimuth_deg"])) for r in csv.DictReader(f)]


def walk_azimuth(pieces, times):
    """The walk's azimuth at each time."""
    starts = np.array([t for t, _ in pieces])
    azimuths = np.array([az for _, az in pieces])
    return azimuths[np.clip(np.searchsorted(starts, times, side="right") - 1, 0, len(pieces) - 1)]


def plot_directions(path, rate, mic0, directions, pieces, title=""):
    """Microphone 0's spectrogram with the direction estimate over it
    (azimuth on the right-hand axis, each frame's marker as opaque as its
    confidence) and the walk's true azimuth as a dashed line."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    t, az, conf = directions
    fig, ax = plt.subplots(figsize=(11, 5))
    ax.specgram(mic0, NFFT=512, Fs=rate, noverlap=384, cmap="Greys", vmin=-130, vmax=-30)
    ax.set_xlabel("time (s)")
    ax.set_ylabel("frequency (Hz), microphone 0")
    track = ax.twinx()
    known = ~np.isnan(az)
    colours = np.zeros((int(known.sum()), 4))
    colours[:, :3] = (0.85, 0.2, 0.1)
    colours[:, 3] = np.clip(conf[known], 0.05, 1.0)
    track.scatter(t[known], az[known], s=6, c=colours, linewidths=0, label="estimate (opacity: confidence)")
    truth_t = np.linspace(0.0, len(mic0) / rate, 2000)
    track.plot(truth_t, walk_azimuth(pieces, truth_t), color="tab:blue", linestyle="--", linewidth=1.2,
               label="talker")
    track.set_ylim(0, 180)
    track.set_yticks(range(0, 181, 30))
    track.set_ylabel("azimuth (degrees)")
    track.legend(loc="upper left")
    ax.set_xlim(0, len(mic0) / rate)
    if title:
        ax.set_title(title)
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


def walking_report(a):
    """The walking talker's figures and directions.png."""
    rate, scene = m.read_wav(os.path.join(a.out, "scene.wav"))
    _, clean = m.read_wav(os.path.join(a.out, "clean.wav"))
    pieces = read_walk(os.path.join(a.out, "walk.csv"))
    directions = m.read_directions(os.path.join(a.out, "directions.csv"))
    lines = []
    for name, title in (("fixed.wav", f"beam fixed at the start ({pieces[0][1]:g} degrees)"),
                        ("enhanced.wav", "beam following the estimate (--follow)")):
        _, y = m.read_wav(os.path.join(a.out, name))
        lines += [title + ":", m.format_table(m.enhancement_table(scene[:, 0], y, clean, rate)), ""]
    t, az, conf = directions
    known = ~np.isnan(az)
    error = m.angle_error(az[known], walk_azimuth(pieces, t[known]))
    lines.append(f"direction estimate: talker from {pieces[0][1]:g} to {pieces[-1][1]:g} degrees, estimate from "
                 f"{np.min(az[known]):.0f} to {np.max(az[known]):.0f} degrees; over the {int(known.sum())} frames "
                 f"with an estimate, median error {np.median(error):.1f} degrees, "
                 f"{100.0 * np.mean(error <= 10.0):.0f} % within 10 degrees (the estimate trails the walk by its "
                 f"quarter-second memory), confidence up to {np.max(conf[known]):.2f} "
                 f"({100.0 * np.mean(conf[known] >= FOLLOW_CONFIDENCE):.0f} % of frames at {FOLLOW_CONFIDENCE:g} or more, where follow mode "
                 "moves the beam)")
    text = "\n".join(lines)
    print(text)
    with open(os.path.join(a.out, "figures.txt"), "w") as f:
        f.write(text + "\n")
    plot_directions(os.path.join(a.out, "directions.png"), rate, scene[:, 0], directions, pieces,
                    f"a talker walking from {pieces[0][1]:g} to {pieces[-1][1]:g} degrees, {a.scene}: "
                    "the direction estimate over microphone 0")


def plot_echo(path, rate, mic0, outputs, playback, reference, title=""):
    """Spectrograms of microphone 0 and of each output, and each output's
    echo return loss enhancement over quarter seconds, solid where the far
    end speaks alone."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(len(outputs) + 2, 1, figsize=(11, 2.6 * (len(outputs) + 2)), sharex=True)
    # A whisper of noise (-140 dBFS) under the outputs, which the canceller
    # leaves at digital silence where the far end speaks alone.
    floor = np.random.default_rng(1).standard_normal(len(mic0)) * 1e-7
    for ax, (x, name) in zip(axes, [(mic0, "microphone 0")] + [(y, n) for n, y in outputs]):
        ax.specgram(x[: len(floor)] + floor[: len(x)], NFFT=512, Fs=rate, noverlap=384, cmap="magma", vmin=-130,
                    vmax=-30)
        ax.set_title(name)
        ax.set_ylabel("frequency (Hz)")
    ax = axes[-1]
    far_only, _, _ = m.echo_periods(playback, reference, rate)
    for name, y in outputs:
        t, erle = m.erle_over_time(mic0, y, rate, 0.25)
        alone = np.array([far_only[int((s - 0.125) / m.FRAME_S):int(np.ceil((s + 0.125) / m.FRAME_S))].all()
                          for s in t])
        line, = ax.plot(t, erle, linestyle=":", linewidth=1)
        ax.plot(np.where(alone, t, np.nan), np.where(alone, erle, np.nan), color=line.get_color(), marker="o",
                markersize=3, linewidth=1.5, label=name)
    ax.axhline(20, color="grey", linestyle="--", linewidth=0.8)
    ax.set_ylim(-10, 70)
    ax.set_ylabel("ERLE (dB)")
    ax.set_xlabel("time (s); markers: the far end alone")
    ax.legend(loc="upper left")
    ax.set_xlim(0, len(mic0) / rate)
    if title:
        fig.suptitle(title)
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


def echo_report(a):
    """The echo scene's figures and echo.png."""
    rate, scene = m.read_wav(os.path.join(a.out, "scene.wav"))
    _, clean = m.read_wav(os.path.join(a.out, "clean.wav"))
    _, playback = m.read_wav(os.path.join(a.out, "playback.wav"))
    _, with_playback = m.read_wav(os.path.join(a.out, "enhanced.wav"))
    _, without = m.read_wav(os.path.join(a.out, "without-playback.wav"))
    lines = []
    for name, y in (("ovu-enhance --playback", with_playback), ("ovu-enhance without the playback", without)):
        t = m.echo_table(scene[:, 0], y, clean, playback, rate,
                         output_without=without if y is with_playback else None)
        lines.append(f"{name}: ERLE with the far end alone {t.get('erle', float('nan')):+.1f} dB; "
                     f"double talk: the user's SI-SDR improvement {t.get('dt_si_sdr_gain', float('nan')):+.1f} dB, "
                     f"level change {t.get('dt_talker_level', float('nan')):+.1f} dB")
        if "near_si_sdr_change" in t:
            lines.append(f"  the user alone: SI-SDR {t['near_si_sdr_change']:+.2f} dB against the run without playback")
    text = "\n".join(lines)
    print(text)
    with open(os.path.join(a.out, "figures.txt"), "w") as f:
        f.write(text + "\n")
    plot_echo(os.path.join(a.out, "echo.png"), rate, scene[:, 0],
              [("ovu-enhance --playback", with_playback), ("without the playback", without)], playback, clean,
              f"a voice assistant answers through its loudspeaker while its user talks, {a.scene}")


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--tools", help="folder with ovu-sim and ovu-enhance")
    p.add_argument("--out", help="the demo's output folder")
    p.add_argument("--work", help="scratch folder for the beam-pattern runs and the walk's pieces")
    p.add_argument("--walk-segments", metavar="TARGET.wav",
                   help="cut the talker into the walk's pieces in --work and print ovu-sim --target arguments")
    p.add_argument("--walk", default="30:150:10", metavar="FROM:TO:STEP",
                   help="the walk, degrees (30:150:10)")
    p.add_argument("--walk-timing", default="2:0.5", metavar="HOLD:SEGMENT",
                   help="seconds at the first azimuth, then seconds at each further one (2:0.5)")
    p.add_argument("--level", type=float, default=-28.0, help="the whole talker's level for ovu-sim, dBFS")
    p.add_argument("--walking", action="store_true", help="the walking talker's figures and directions.png")
    p.add_argument("--echo", action="store_true", help="the echo scene's figures and echo.png")
    p.add_argument("--geometry", default="linear")
    p.add_argument("--spacing-cm", type=int, default=5)
    p.add_argument("--mics", help="the microphones' positions, as ovu-enhance --mics takes them, in place of "
                                  "--geometry and --spacing-cm")
    p.add_argument("--look", type=float, default=LOOK, help="look direction, degrees (90)")
    p.add_argument("--temperature", type=int, default=20)
    p.add_argument("--scene", default="free field", help="where the scene is, for the pictures' titles")
    a = p.parse_args()
    if a.walk_segments:
        start, end, step = (float(v) for v in a.walk.split(":"))
        hold, segment = (float(v) for v in a.walk_timing.split(":"))
        for name, az, dbfs in walk_segments(a.walk_segments, a.work, a.level, start, end, step, hold, segment):
            print(f"{name}:{az:g}:{dbfs:.2f}")
        return
    if a.out is None or (not (a.walking or a.echo) and (a.tools is None or a.work is None)):
        p.error("--out, --tools and --work are needed (--out alone with --walking or --echo)")
    if a.walking:
        walking_report(a)
        return
    if a.echo:
        echo_report(a)
        return
    interferer = (a.look - 60) % 360

    rate, scene = m.read_wav(os.path.join(a.out, "scene.wav"))
    _, enhanced = m.read_wav(os.path.join(a.out, "enhanced.wav"))
    _, clean = m.read_wav(os.path.join(a.out, "clean.wav"))
    table = m.format_table(m.enhancement_table(scene[:, 0], enhanced, clean, rate))
    print(table)
    with open(os.path.join(a.out, "figures.txt"), "w") as f:
        f.write(table + "\n")

    array_name = f"mics {a.mics}" if a.mics else f"{a.geometry} array, {a.spacing_cm} cm"
    m.plot_spectrograms(os.path.join(a.out, "spectrograms.png"), rate, scene[:, 0], enhanced,
                        f"{array_name}, {a.scene}: talker at {a.look:g}, second talker at {interferer:g} degrees, "
                        "diffuse noise")
    title = f"measured response of the adapted beam (free-field probe scenes), {array_name}"
    if a.mics is None and a.look == LOOK:
        # The built-in shapes at the library's own look: the half plane,
        # as ever.
        azimuths = AZIMUTHS
        pattern = m.measure_beam_pattern(os.path.join(a.tools, "ovu-sim"), os.path.join(a.tools, "ovu-enhance"),
                                         a.work, azimuths, FREQS, rate=rate, geometry=a.geometry,
                                         spacing_cm=a.spacing_cm)
        m.plot_beam_pattern(os.path.join(a.out, "beam-pattern.png"), azimuths, FREQS, pattern, title)
    else:
        if a.mics:
            positions, array = layout_positions(a.mics), ["--mics", a.mics]
        else:
            positions = layout_positions(a.geometry if a.geometry == "half-circle" else "linear")
            positions = [(x * a.spacing_cm / 5, y * a.spacing_cm / 5) for x, y in positions]
            array = ["--geometry", a.geometry, "--spacing-cm", str(a.spacing_cm)]
        azimuths = pattern_azimuths(positions, a.look)
        pattern = measure_pattern(os.path.join(a.tools, "ovu-sim"), os.path.join(a.tools, "ovu-enhance"), a.work,
                                  azimuths, FREQS, rate, array + ["--temperature", str(a.temperature)], a.look)
        plot_pattern(os.path.join(a.out, "beam-pattern.png"), azimuths, FREQS, pattern, a.look,
                     f"{title}, look {a.look:g}")
    print("\nbeam pattern (dB re look direction):" if a.look == LOOK else
          f"\nbeam pattern (dB re look direction, {a.look:g} degrees):")
    print("  azimuth " + "".join(f"{f:>9g}Hz" for f in FREQS))
    for az, row in zip(azimuths, pattern):
        if az % 30 == 0 or az == a.look:
            print(f"  {az:7g} " + "".join(f"{v:11.1f}" for v in row))


if __name__ == "__main__":
    main()
