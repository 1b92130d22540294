#!/usr/bin/python3
"""The demo's figures: reads scene.wav, enhanced.wav and clean.wav from the
output folder, prints and saves the table (figures.txt), draws
spectrograms.png and measures and draws beam-pattern.png with the tools."""
import argparse
import os
import sys

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ovu_metrics as m  # noqa: E402

AZIMUTHS = list(range(0, 181, 10))
FREQS = [500, 1000, 2000, 4000]


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--tools", required=True, help="folder with ovu-sim and ovu-enhance")
    p.add_argument("--out", required=True)
    p.add_argument("--work", required=True, help="scratch folder for the beam-pattern runs")
    p.add_argument("--geometry", default="linear")
    p.add_argument("--spacing-cm", type=int, default=5)
    p.add_argument("--temperature", type=int, default=20)
    p.add_argument("--scene", default="free field", help="where the scene is, for the pictures' titles")
    a = p.parse_args()

    rate, scene = m.read_wav(os.path.join(a.out, "scene.wav"))
    _, enhanced = m.read_wav(os.path.join(a.out, "enhanced.wav"))
    _, clean = m.read_wav(os.path.join(a.out, "clean.wav"))
    table = m.format_table(m.enhancement_table(scene[:, 0], enhanced, clean, rate))
    print(table)
    with open(os.path.join(a.out, "figures.txt"), "w") as f:
        f.write(table + "\n")

    m.plot_spectrograms(os.path.join(a.out, "spectrograms.png"), rate, scene[:, 0], enhanced,
                        f"{a.geometry} array, {a.spacing_cm} cm, {a.scene}: talker at 90, second talker at 30 degrees, "
                        "diffuse noise")
    pattern = m.measure_beam_pattern(os.path.join(a.tools, "ovu-sim"), os.path.join(a.tools, "ovu-enhance"),
                                     a.work, AZIMUTHS, FREQS, rate=rate, geometry=a.geometry,
                                     spacing_cm=a.spacing_cm)
    m.plot_beam_pattern(os.path.join(a.out, "beam-pattern.png"), AZIMUTHS, FREQS, pattern,
                        f"measured response of the adapted beam (free-field probe scenes), {a.geometry} array, "
                        f"{a.spacing_cm} cm")
    print("\nbeam pattern (dB re look direction):")
    print("  azimuth " + "".join(f"{f:>9g}Hz" for f in FREQS))
    for az, row in zip(AZIMUTHS, pattern):
        if az % 30 == 0:
            print(f"  {az:7d} " + "".join(f"{v:11.1f}" for v in row))


if __name__ == "__main__":
    main()
