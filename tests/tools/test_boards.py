#!/usr/bin/python3
"""Tests of the tools on real boards' captures and levels: channel maps of
a wider capture, raw sample formats, the playback from a loopback channel,
the channel-order check and gain control. The helpers are test_tools.py's.

usage: test_boards.py --bin-dir DIR [--emulator "qemu-arm -L ..."] --work DIR GROUP
GROUP: channels check_array level. Exit status 77 when the whole group
skipped itself."""
import os
import re
import struct
import sys
import unittest

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True
sys.path.insert(0, HERE)
import test_tools as t  # noqa: E402
from test_tools import m, path, speechlike, tool  # noqa: E402


def write_pcm_wav(file, rate, samples, bits):
    """A WAV of 16- or 32-bit integer samples (an (n, channels) int array
    at that width)."""
    samples = np.asarray(samples)
    channels = samples.shape[1]
    data = samples.astype("<i2" if bits == 16 else "<i4").tobytes()
    width = bits // 8
    with open(file, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVE")
        f.write(b"fmt " + struct.pack("<IHHIIHH", 16, 1, channels, rate, rate * width * channels, width * channels, bits))
        f.write(b"data" + struct.pack("<I", len(data)) + data)


def one_line_refusal(test, program, args, expected):
    result = tool(program, *args, check=False)
    test.assertNotEqual(result.returncode, 0)
    lines = [line for line in result.stderr.decode().splitlines() if line]
    test.assertEqual(len(lines), 1, lines)
    test.assertTrue(lines[0].startswith(program + ": "), lines[0])
    test.assertIn(expected, lines[0])
    test.assertEqual(result.stdout, b"")


class ChannelTests(unittest.TestCase):
    """An eight-channel capture as the 6- and 8-microphone boards deliver
    it: the array in channels 2 to 5, the loopback of what the board played
    in channel 7, other sound in 0, 1 and 6."""

    @classmethod
    def setUpClass(cls):
        rate = cls.rate = 16000
        talker, played = path("ch-talker.wav"), path("ch-played.wav")
        m.write_wav(talker, rate, speechlike(rate, 2.5, [(0.3, 1.0), (1.5, 0.8)]))
        cls.scene, cls.played = path("ch-scene.wav"), played
        tool("ovu-sim", "--rate", rate, "--target", f"{talker}:70:-30", "--diffuse", -50, "--seed", 3,
             "--playback", "voice", "--playback-out", played, "--speaker-distance", 0.1, cls.scene)
        _, x = m.read_wav(cls.scene)
        _, p = m.read_wav(played)
        pcm = lambda v: np.clip(np.round(v * 32768), -32768, 32767).astype(np.int64)  # noqa: E731
        rng = np.random.default_rng(1)
        wide = rng.integers(-3000, 3000, size=(len(x), 8))
        wide[:, 2:6] = pcm(x)
        wide[:, 7] = pcm(p)
        cls.wide = wide
        cls.wide16, cls.wide32 = path("ch-wide16.wav"), path("ch-wide32.wav")
        write_pcm_wav(cls.wide16, rate, wide, 16)
        # The same samples at 32 bits: each is v * 65536 plus a remainder
        # below half a step, which the conversion rounds away.
        write_pcm_wav(cls.wide32, rate, wide * 65536 + rng.integers(-32767, 32768, size=wide.shape), 32)
        cls.plain = path("ch-plain.wav")
        tool("ovu-enhance", "--quiet", cls.scene, cls.plain)

    def samples(self, file):
        with open(file, "rb") as f:
            return f.read()[44:]

    def test_picked_channels_equal_the_four_channel_run(self):
        for name, capture in (("16-bit", self.wide16), ("32-bit", self.wide32)):
            with self.subTest(name):
                out = path(f"ch-picked-{name}.wav")
                tool("ovu-enhance", "--quiet", "--channels", "2,3,4,5", capture, out)
                self.assertEqual(self.samples(out), self.samples(self.plain))
        # Another order is another array: a swapped pair changes the output.
        out = path("ch-swapped.wav")
        tool("ovu-enhance", "--quiet", "--channels", "3,2,4,5", self.wide16, out)
        self.assertNotEqual(self.samples(out), self.samples(self.plain))

    def test_playback_channel_equals_the_playback_file(self):
        by_file, by_channel = path("ch-by-file.wav"), path("ch-by-channel.wav")
        tool("ovu-enhance", "--quiet", "--playback", self.played, self.scene, by_file)
        tool("ovu-enhance", "--quiet", "--channels", "2,3,4,5", "--playback-channel", 7, self.wide16, by_channel)
        self.assertEqual(self.samples(by_channel), self.samples(by_file))
        self.assertNotEqual(self.samples(by_file), self.samples(self.plain))

    def test_raw_formats_equal_the_file(self):
        # Raw output is the WAV output's samples: the four-channel run's.
        expected = self.samples(self.plain)
        x = self.wide.astype(np.float64) / 32768.0
        streams = {"S16_LE": self.wide.astype("<i2").tobytes(),
                   "S32_LE": (self.wide * 65536).astype("<i4").tobytes(),
                   "FLOAT_LE": x.astype("<f4").tobytes()}
        for fmt, data in streams.items():
            with self.subTest(fmt):
                result = tool("ovu-enhance", "--quiet", "--raw", "--rate", self.rate, "--format", fmt,
                              "--channels-in", 8, "--channels", "2,3,4,5", "-", "-", stdin=data)
                self.assertEqual(result.stdout, expected)
        # A float that is not a number is refused with its frame.
        bad = x.astype("<f4")
        bad[1000, 6] = np.nan
        result = tool("ovu-enhance", "--quiet", "--raw", "--rate", self.rate, "--format", "FLOAT_LE",
                      "--channels-in", 8, "--channels", "2,3,4,5", "-", "-", stdin=bad.tobytes(), check=False)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("frame 1000 (at 0.062 s) holds a sample that is not a finite number", result.stderr.decode())

    def test_the_detector_takes_its_channel_out_of_the_capture(self):
        mono = path("ch-mic0.wav")
        m.write_wav(mono, self.rate, m.read_wav(self.scene)[1][:, 0])
        expected = tool("ovu-vad", "--frames", mono).stdout
        self.assertEqual(tool("ovu-vad", "--frames", "--channels", 2, self.wide16).stdout, expected)
        raw = self.wide.astype("<i2").tobytes()
        got = tool("ovu-vad", "--frames", "--raw", "--rate", self.rate, "--channels-in", 8, "--channels", 2, "-",
                   stdin=raw).stdout
        self.assertEqual(got, expected)
        # Two channels are averaged, as a two-channel file's.
        pair = path("ch-pair.wav")
        m.write_wav(pair, self.rate, m.read_wav(self.scene)[1][:, :2])
        self.assertEqual(tool("ovu-vad", "--frames", "--channels", "2,3", self.wide16).stdout,
                         tool("ovu-vad", "--frames", pair).stdout)

    def test_bad_maps_are_refused_with_one_line(self):
        out = path("ch-refused.wav")
        cases = [
            (["--channels", "2,3,3,5"], "names channel 3 twice"),
            (["--channels", "2,3,4"], "wants 4 channel numbers separated by commas"),
            (["--channels", "2,3,4,5,6"], "wants 4 channel numbers"),
            (["--channels", "2,3,x,5"], "wants 4 channel numbers"),
            (["--channels", "2,3,4,-1"], "channels are numbered from 0"),
            (["--channels", "2,3,4,8"], "names channel 8, but " + self.wide16 + " has 8 channels (0 to 7)"),
            (["--channels", "2,3,4,5", "--playback-channel", 5], "--playback-channel 5 is a microphone's channel"),
            (["--channels", "2,3,4,5", "--playback-channel", 9], "--playback-channel names channel 9"),
            (["--channels", "2,3,4,5", "--playback-channel", 7, "--playback", self.played], "give one"),
            (["--format", "S32_LE"], "--format goes with --raw"),
            ([], "has 8 channels; ovu-enhance needs four"),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                one_line_refusal(self, "ovu-enhance", args + [self.wide16, out], expected)
        one_line_refusal(self, "ovu-enhance", ["--raw", "--rate", 16000, "--format", "S24_LE", "-", "-"],
                         "--format is S16_LE, S32_LE or FLOAT_LE, not 'S24_LE'")
        one_line_refusal(self, "ovu-vad", ["--channels", "1,2,3", self.wide16], "wants 1 or 2 channel numbers")
        one_line_refusal(self, "ovu-vad", [self.wide16], "the detector takes one or two")
        self.assertFalse(os.path.exists(out))


class LevelTests(unittest.TestCase):
    """ovu-enhance --agc on a far talker: speech-like bursts in three
    sentences with pauses, at -50 dBFS in diffuse noise."""

    def test_a_quiet_talker_is_brought_to_the_target(self):
        rate = 16000
        talker = path("agc-talker.wav")
        m.write_wav(talker, rate, speechlike(rate, 13.0, [(0.5, 3.0), (5.0, 3.0), (9.5, 3.0)]))
        scene, clean = path("agc-scene.wav"), path("agc-clean.wav")
        tool("ovu-sim", "--rate", rate, "--target", f"{talker}:90:-50", "--diffuse", -72, "--sensor", -85,
             "--seed", 5, "--reference", clean, scene)
        out, plain = path("agc-out.wav"), path("agc-plain.wav")
        tool("ovu-enhance", "--quiet", "--agc", -26, scene, out)
        tool("ovu-enhance", "--quiet", scene, plain)
        _, y = m.read_wav(out)
        _, y0 = m.read_wav(plain)
        _, ref = m.read_wav(clean)
        # After the first sentence (5 s), P.56's active level.
        later = slice(5 * rate, None)
        level, level0 = m.active_speech_level(y[later], rate), m.active_speech_level(y0[later], rate)
        _, pause = m.speech_and_pause_frames(ref, rate)
        pause_db = lambda v: 10 * np.log10(m.frame_power(v, rate)[: len(pause)][pause].mean())  # noqa: E731
        print(f"active speech level {level:.1f} dBFS with --agc -26, {level0:.1f} dBFS without; pauses "
              f"{pause_db(y):.1f} against {pause_db(y0):.1f} dBFS; peak {np.abs(y).max():.3f}")
        self.assertLess(abs(level + 26.0), 3.0)
        self.assertLess(level0, -40.0)
        self.assertLessEqual(pause_db(y), pause_db(y0) + 3.0)
        self.assertLess(np.abs(y).max(), 10 ** (-1 / 20))

    def test_the_detector_floor_finds_a_quiet_talker(self):
        # Syllables peaking at -46 dBFS over noise 30 dB under them: nothing
        # for the specified detector, speech with --floor 15.
        rate = 16000
        x = speechlike(rate, 6.0, [(1.0, 2.0), (4.0, 1.5)], peak=0.005)
        x = x + 0.005 / 30 * np.random.default_rng(2).standard_normal(len(x))
        quiet = path("floor-quiet.wav")
        m.write_wav(quiet, rate, x)
        self.assertEqual(tool("ovu-vad", quiet).stdout, b"")
        segments = [line.split() for line in tool("ovu-vad", "--floor", 15, quiet).stdout.decode().splitlines()]
        self.assertTrue(segments)
        for start, end in segments:
            self.assertTrue(0.9 <= float(start) <= 3.5 or 3.9 <= float(start) <= 5.9, segments)
        one_line_refusal(self, "ovu-vad", ["--floor", 2, quiet], "--floor must lie between 3 and 30, not 2")

    def test_gain_control_options(self):
        x = path("agc-small.wav")
        m.write_wav(x, 16000, np.zeros((1600, 4)))
        out = path("agc-refused.wav")
        for args, expected in ((["--agc", -5], "--agc must lie between -40 and -10, not -5"),
                               (["--agc", -26, "--agc-max-gain", 50], "--agc-max-gain must lie between 0 and 40"),
                               (["--agc-max-gain", 20], "--agc-max-gain goes with --agc")):
            with self.subTest(args=args):
                one_line_refusal(self, "ovu-enhance", args + [x, out], expected)


class CheckArrayTests(unittest.TestCase):
    """ovu-enhance --check-array on scenes whose channels were put out of
    order: a talker off broadside and diffuse noise, on the line, the half
    circle and a square."""

    @classmethod
    def setUpClass(cls):
        rate = cls.rate = 16000
        talker = path("check-talker.wav")
        m.write_wav(talker, rate, t.syllables(rate, 4.0))
        cls.scenes = {}
        for name, array, azimuth in (("line", ["--geometry", "linear"], 40),
                                     ("half-circle", ["--geometry", "half-circle", "--spacing-cm", 6], 120),
                                     ("square", ["--mics", "square:0.065"], 200),
                                     # A reverberant room (RT60 0.5 s), the talker 1 m away: the
                                     # check wants the direct sound to stand out (at 2 m it does not).
                                     ("room", ["--geometry", "linear"], 60)):
            scene = path(f"check-{name}.wav")
            room = ["--room", "5x4x2.6", "--rt60", 0.5, "--distance", 1.0] if name == "room" else []
            tool("ovu-sim", "--rate", rate, *array, *room, "--target", f"{talker}:{azimuth}:-30", "--diffuse", -50,
                 "--seed", 2, scene)
            cls.scenes[name] = (scene, [str(a) for a in array], m.read_wav(scene)[1])

    def check(self, name, order, *extra, wide=None):
        scene, array, x = self.scenes[name]
        file = path(f"check-{name}-{'-'.join(map(str, order))}.wav")
        if wide is None:
            m.write_wav(file, self.rate, x[:, order])
        else:
            m.write_wav(file, self.rate, wide)
        result = tool("ovu-enhance", "--check-array", *array, *extra, file, check=False)
        return result.returncode, result.stdout.decode()

    def test_the_declared_order_fits_and_a_swapped_pair_is_named(self):
        for name in self.scenes:
            with self.subTest(name):
                status, text = self.check(name, [0, 1, 2, 3])
                self.assertEqual(status, 0, text)
                self.assertIn("result: the declared order fits", text)
                status, text = self.check(name, [0, 2, 1, 3])
                self.assertEqual(status, 1, text)
                self.assertIn("microphones 1 and 2 swapped", text)
                suggested = re.search(r"use --channels ([0-9,]+)", text).group(1)
                # The order suggested, applied, fits.
                status, text = self.check(name, [0, 2, 1, 3], "--channels", suggested)
                self.assertEqual(status, 0, text)

    def test_what_no_recording_tells_apart_is_said(self):
        # The line's mirror image fits as well and is named; the square's
        # rotations and reflections likewise.
        status, text = self.check("line", [3, 2, 1, 0])
        self.assertEqual(status, 0, text)
        self.assertIn("(the array's mirror image): --channels 3,2,1,0", text)
        status, text = self.check("square", [1, 2, 3, 0])
        self.assertEqual(status, 0, text)
        self.assertIn("symmetries", text)

    def test_a_wider_capture_is_answered_in_its_channels(self):
        _, _, x = self.scenes["line"]
        wide = np.zeros((len(x), 6))
        wide[:, [5, 1, 3, 2]] = x  # microphones 0 to 3 in channels 5, 1, 3, 2
        wide[:, 0] = 0.01 * np.random.default_rng(4).standard_normal(len(x))
        status, text = self.check("line", [9], "--channels", "5,3,1,2", wide=wide)
        self.assertEqual(status, 1, text)
        self.assertIn("use --channels 5,1,3,2", text)
        self.assertIn("channels 3 and 1", text)

    def test_silence_and_bad_options(self):
        silent = path("check-silent.wav")
        m.write_wav(silent, self.rate, np.zeros((self.rate, 4)))
        result = tool("ovu-enhance", "--check-array", silent, check=False)
        self.assertEqual(result.returncode, 1)
        self.assertIn("the recording is silent", result.stdout.decode())
        one_line_refusal(self, "ovu-enhance", ["--check-array", silent, path("check-out.wav")],
                         "--check-array wants one input and no output")


GROUPS = {"channels": ChannelTests, "level": LevelTests, "check_array": CheckArrayTests}


if __name__ == "__main__":
    sys.exit(t.main(GROUPS))
