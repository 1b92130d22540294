#!/usr/bin/python3
"""The demo's figures: reads scene.wav, enhanced.wav and clean.wav from the
output folder, prints and saves the table (figures.txt), draws
spectrograms.png and measures and draws beam-pattern.png with the tools,
for the array (--geometry and --spacing-cm, or --mics) and the look
direction (--look) the scene was enhanced with."""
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


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--tools", required=True, help="folder with ovu-sim and ovu-enhance")
    p.add_argument("--out", required=True)
    p.add_argument("--work", required=True, help="scratch folder for the beam-pattern runs")
    p.add_argument("--geometry", default="linear")
    p.add_argument("--spacing-cm", type=int, default=5)
    p.add_argument("--mics", help="the microphones' positions, as ovu-enhance --mics takes them, in place of "
                                  "--geometry and --spacing-cm")
    p.add_argument("--look", type=float, default=LOOK, help="look direction, degrees (90)")
    p.add_argument("--temperature", type=int, default=20)
    p.add_argument("--scene", default="free field", help="where the scene is, for the pictures' titles")
    a = p.parse_args()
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
