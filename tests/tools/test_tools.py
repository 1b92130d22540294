#!/usr/bin/python3
"""Tests of ovu-enhance, ovu-vad and ovu-sim on small generated files, and
of the demo's figures (scripts/ovu_metrics.py).

usage: test_tools.py --bin-dir DIR [--emulator "qemu-arm -L ..."] --work DIR GROUP
GROUP: enhance steering raw outputs streams refusals vad sim room metrics demo quality_floor
directions. Exit status 77 when the
whole group skipped itself (the reason is printed)."""
import argparse
import hashlib
import os
import pty
import select
import shlex
import shutil
import re
import resource
import signal
import stat
import struct
import subprocess
import sys
import threading
import time
import unittest

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts"))
import ovu_metrics as m  # noqa: E402
import ovu_report  # noqa: E402
import quality_suite  # noqa: E402

BIN = ""
EMULATOR = []
WORK = ""
LATENCY = 768
FRAME = 128


def path(name):
    return os.path.join(WORK, name)


def tool(name, *args, stdin=None, check=True):
    result = subprocess.run(EMULATOR + [os.path.join(BIN, name)] + [str(a) for a in args],
                            input=stdin, capture_output=True, timeout=240)
    if check and result.returncode != 0:
        raise AssertionError(f"{name} {' '.join(map(str, args))} failed: {result.stderr.decode(errors='replace')}")
    return result


def start_tool(name, *args, **popen):
    return subprocess.Popen(EMULATOR + [os.path.join(BIN, name)] + [str(a) for a in args], **popen)


def streaming_wav(samples, rate, data_size, riff_size=None, extensible=False):
    """16-bit PCM WAV bytes whose header carries the placeholder sizes a
    writer on a pipe puts there (arecord; sox, which writes
    WAVE_FORMAT_EXTENSIBLE with a fact chunk for more than two channels)."""
    pcm = np.clip(np.round(np.asarray(samples) * 32768.0), -32768, 32767).astype("<i2")
    channels = 1 if pcm.ndim == 1 else pcm.shape[1]
    riff_size = data_size if riff_size is None else riff_size
    common = struct.pack("<HIIHH", channels, rate, rate * 2 * channels, 2 * channels, 16)
    if extensible:
        pcm_guid = bytes.fromhex("0100000000001000800000aa00389b71")
        fmt = b"fmt " + struct.pack("<IH", 40, 0xFFFE) + common + struct.pack("<HHI", 22, 16, 0x33) + pcm_guid
        fmt += b"fact" + struct.pack("<II", 4, data_size // (2 * channels))
    else:
        fmt = b"fmt " + struct.pack("<IH", 16, 1) + common
    return b"RIFF" + struct.pack("<I", riff_size) + b"WAVE" + fmt + b"data" + struct.pack("<I", data_size) + pcm.tobytes()


def speechlike(rate, seconds, bursts, peak=0.5, pitch=180.0):
    """Harmonic bursts (a pitch and five overtones under a raised-cosine
    swell of 0.2 s) in the given (start, length) intervals."""
    t = np.arange(int(seconds * rate)) / rate
    x = np.zeros_like(t)
    for start, length in bursts:
        on = (t >= start) & (t < start + length)
        u = t[on] - start
        env = 0.5 - 0.5 * np.cos(2 * np.pi * (u % 0.2) / 0.2)
        x[on] = sum(np.sin(2 * np.pi * pitch * h * t[on]) / h for h in range(1, 6)) * env
    return x * (peak / max(np.abs(x).max(), 1e-12))


def write_float_wav(file, rate, samples):
    """A 32-bit float WAV (format 3), which the wave module cannot write."""
    samples = np.asarray(samples, dtype="<f4")
    channels = samples.shape[1]
    data = samples.tobytes()
    with open(file, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 4 + 26 + 12 + 8 + len(data)) + b"WAVE")
        f.write(b"fmt " + struct.pack("<IHHIIHHH", 18, 3, channels, rate, rate * 4 * channels, 4 * channels, 32, 0))
        f.write(b"fact" + struct.pack("<II", 4, samples.shape[0]))
        f.write(b"data" + struct.pack("<I", len(data)) + data)


def lag_of(output, reference, search=1000):
    """The delay of output against reference (samples) at the peak of
    their cross-correlation."""
    n = min(len(output), len(reference))
    best, best_lag = -np.inf, None
    for lag in range(0, search + 1):
        v = np.dot(output[lag:n], reference[: n - lag])
        if v > best:
            best, best_lag = v, lag
    return best_lag


def peak_memory_kb(process):
    """Waits for the process; returns its peak resident size (its own,
    from exec on), polled while it is there to ask."""
    peak_kb = 0
    while process.poll() is None:
        try:
            with open(f"/proc/{process.pid}/status") as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        peak_kb = max(peak_kb, int(line.split()[1]))
        except (FileNotFoundError, ProcessLookupError):
            break
        time.sleep(0.05)
    return peak_kb


def look_scene(name, rate, geometry, seconds=1.0, extra=()):
    """A speech-like source in the look direction with a little sensor
    noise; returns (scene path, clean reference path)."""
    src = path(f"{name}-src.wav")
    m.write_wav(src, rate, speechlike(rate, seconds, [(0.3, 0.5)]))
    scene, clean = path(f"{name}-scene.wav"), path(f"{name}-clean.wav")
    tool("ovu-sim", "--rate", rate, "--geometry", geometry, "--target", f"{src}:90", "--sensor", -70,
         "--reference", clean, *extra, scene)
    return scene, clean


def shown_defaults():
    """The defaults ovu-enhance --help shows: suppression, averaging,
    loading and detector gating (True: held during speech)."""
    text = tool("ovu-enhance", "--help").stderr.decode()
    lines = {line.split()[0]: line for line in text.splitlines() if line.startswith("  --")}
    shown = lambda option: re.findall(r"\(([^()]*)\)", lines[option])[-1]  # noqa: E731
    gated = re.search(r"speech, or not \((held|not held)\)", text).group(1)
    return {"suppression": int(shown("--suppression")), "averaging": shown("--averaging"),
            "loading": float(re.search(r"rooms \(([0-9.e-]+)\)", text).group(1)), "vad_gated": gated == "held"}


class EnhanceTests(unittest.TestCase):
    def test_output_format_and_alignment(self):
        # A look-direction source comes out where it went in; with
        # --keep-latency 768 samples later. Same length, mono, same rate.
        for geometry, rate in (("linear", 16000), ("half-circle", 48000), ("linear", 8000)):
            with self.subTest(geometry=geometry, rate=rate):
                scene, clean = look_scene(f"align-{geometry}-{rate}", rate, geometry)
                _, x = m.read_wav(scene)
                _, ref = m.read_wav(clean)
                for keep, expected in ((False, 0), (True, LATENCY)):
                    out = path(f"align-{geometry}-{rate}-{keep}.wav")
                    tool("ovu-enhance", "--geometry", geometry, *(["--keep-latency"] if keep else []), scene, out)
                    r, y = m.read_wav(out)
                    self.assertEqual(r, rate)
                    self.assertEqual(y.ndim, 1)
                    self.assertEqual(len(y), len(x))
                    self.assertGreater(np.abs(y).max(), 0.05)
                    self.assertEqual(lag_of(y, ref), expected)

    def test_library_lines_only_with_verbose(self):
        # Nothing on standard error from a good run unless --verbose asks
        # for the library's lines (and --quiet silences even those); they
        # never reach standard output.
        scene, _ = look_scene("quiet", 16000, "linear", seconds=0.5)
        with open(scene, "rb") as f:
            raw = f.read()[44:]
        out = path("quiet-out.wav")
        self.assertEqual(tool("ovu-enhance", scene, out).stderr, b"")
        shown = tool("ovu-enhance", "--verbose", scene, out).stderr
        self.assertIn(b"[ALGO_MSG_MSG] [BF] ver.", shown)
        self.assertEqual(tool("ovu-enhance", "--quiet", "--verbose", scene, out).stderr, b"")
        result = tool("ovu-enhance", "--quiet", "--raw", "--rate", 16000, "-", "-", stdin=raw)
        self.assertEqual(result.stderr, b"")
        self.assertEqual(len(result.stdout), len(raw) // 4)
        m.write_wav(path("quiet-mono.wav"), 16000, speechlike(16000, 0.5, [(0.1, 0.3)]))
        vad = tool("ovu-vad", path("quiet-mono.wav"))
        self.assertEqual(vad.stderr, b"")
        shown = tool("ovu-vad", "--verbose", path("quiet-mono.wav"))
        self.assertIn(b"[VAD] Delay frame: 100", shown.stderr)
        self.assertEqual(shown.stdout, vad.stdout)

    def test_other_sample_formats_are_rounded_and_clipped(self):
        # A float file whose samples round to a 16-bit file's (and clip
        # beyond full scale) gives exactly that file's output.
        rate = 16000
        rng = np.random.default_rng(5)
        ints = np.round(rng.normal(0, 4000, size=(rate // 2, 4))).clip(-32768, 32767)
        ints[100:110] = 32767
        ints[200:210] = -32768
        floats = (ints + rng.uniform(-0.45, 0.45, size=ints.shape)) / 32768.0
        floats[100:110] = 1.7  # beyond full scale
        floats[200:210] = -3.0
        m.write_wav(path("fmt-16.wav"), rate, ints / 32768.0)
        write_float_wav(path("fmt-float.wav"), rate, floats)
        tool("ovu-enhance", path("fmt-16.wav"), path("fmt-16-out.wav"))
        tool("ovu-enhance", path("fmt-float.wav"), path("fmt-float-out.wav"))
        with open(path("fmt-16-out.wav"), "rb") as a, open(path("fmt-float-out.wav"), "rb") as b:
            self.assertEqual(a.read(), b.read())

    def test_options_reach_the_library(self):
        # Each option changes the output; a run is repeatable. The linear
        # array's look direction is broadside (every microphone equally
        # far), so spacing and temperature matter only to the half circle.
        scene, _ = look_scene("opts", 16000, "half-circle", seconds=1.5,
                              extra=("--diffuse", -30, "--seed", 4, "--spacing-cm", 6))
        half = ["--geometry", "half-circle", "--spacing-cm", "6"]
        base = path("opts-base.wav")
        tool("ovu-enhance", *half, scene, base)
        tool("ovu-enhance", *half, scene, path("opts-again.wav"))
        _, y0 = m.read_wav(base)
        _, again = m.read_wav(path("opts-again.wav"))
        np.testing.assert_array_equal(y0, again)
        d = shown_defaults()
        for option in (["--geometry", "linear"], ["--spacing-cm", "8"], ["--temperature", "-10"],
                       ["--suppression", "30" if d["suppression"] != 30 else "0"], ["--gain", "0.3"],
                       ["--no-vad-gated" if d["vad_gated"] else "--vad-gated"],
                       ["--averaging", "sliding" if d["averaging"] == "exponential" else "exponential"],
                       ["--loading", "0.5" if d["loading"] != 0.5 else "0.01"]):
            with self.subTest(option=option):
                out = path("opts-" + option[0].strip("-") + ".wav")
                tool("ovu-enhance", *half, *option, scene, out)
                _, y = m.read_wav(out)
                self.assertFalse(np.array_equal(y, y0))
        # The gain scales the output.
        _, quiet = m.read_wav(path("opts-gain.wav"))
        self.assertLess(np.abs(quiet).max(), 0.6 * np.abs(y0).max())


    def test_the_defaults_shown_are_the_defaults(self):
        # The run without options equals the one with the defaults --help
        # shows given explicitly (the text comes from the same constants as
        # the options' initial values; a literal left in either shows).
        scene, _ = look_scene("shown", 16000, "linear", seconds=1.5, extra=("--diffuse", -30, "--seed", 3))
        d = shown_defaults()
        tool("ovu-enhance", scene, path("shown-none.wav"))
        tool("ovu-enhance", "--suppression", d["suppression"], "--averaging", d["averaging"], "--loading", d["loading"],
             "--vad-gated" if d["vad_gated"] else "--no-vad-gated", scene, path("shown-explicit.wav"))
        with open(path("shown-none.wav"), "rb") as a, open(path("shown-explicit.wav"), "rb") as b:
            self.assertEqual(a.read(), b.read())

    def test_digital_silence_comes_out_as_zeros(self):
        # The library leaves the output of a silent frame (microphone 0's
        # last 512 samples all zero) unwritten: the tools write zeros there,
        # never what an earlier frame or the stack left behind. One second
        # of zeros, a second of noise, a second of zeros; frame k's output
        # is the input of frame k - 6.
        rate, start, end = 16000, 16000, 32000
        rng = np.random.default_rng(8)
        x = np.zeros((3 * rate, 4))
        x[start:end] = rng.normal(0, 0.1, (end - start, 4))
        m.write_wav(path("silence.wav"), rate, x)
        with open(path("silence.wav"), "rb") as f:
            raw = f.read()[44:]
        for keep in (False, True):
            flags = ["--keep-latency"] if keep else []
            shift = LATENCY if keep else 0
            out = path(f"silence-{keep}.wav")
            tool("ovu-enhance", *flags, path("silence.wav"), out)
            _, y = m.read_wav(out)
            stream = tool("ovu-enhance", "--raw", "--rate", rate, *flags, "-", "-", stdin=raw).stdout
            y_raw = np.frombuffer(stream, dtype="<i2") / 32768.0
            for mode, got in (("file", y), ("raw", y_raw)):
                with self.subTest(mode=mode, keep_latency=keep):
                    self.assertEqual(len(got), len(x))
                    # Before the first frame that hears the noise, and after
                    # the last one whose 512-sample history still holds it.
                    np.testing.assert_array_equal(got[: start - LATENCY + shift], 0.0)
                    np.testing.assert_array_equal(got[end + 3 * FRAME - LATENCY + shift:], 0.0)
                    self.assertGreater(np.abs(got[start:end]).max(), 0.01)


class RawTests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        rate = 16000
        # Not a whole number of frames: the last one is padded.
        n = rate * 3 // 4 + 37
        src = path("raw-src.wav")
        m.write_wav(src, rate, speechlike(rate, n / rate, [(0.2, 0.4)]))
        cls.scene = path("raw-scene.wav")
        tool("ovu-sim", "--target", f"{src}:70", "--diffuse", -40, "--seed", 2, cls.scene)
        with open(cls.scene, "rb") as f:
            cls.raw = f.read()[44:]
        cls.n = n
        assert len(cls.raw) == 8 * n

    def test_raw_stream_equals_file_mode(self):
        for keep in (False, True):
            with self.subTest(keep_latency=keep):
                flags = ["--keep-latency"] if keep else []
                out = path(f"raw-file-{keep}.wav")
                tool("ovu-enhance", *flags, self.scene, out)
                with open(out, "rb") as f:
                    expected = f.read()[44:]
                result = tool("ovu-enhance", "--verbose", "--raw", "--rate", 16000, *flags, "-", "-", stdin=self.raw)
                # Only samples on standard output; the library's lines on
                # standard error.
                self.assertEqual(len(result.stdout), 2 * self.n)
                self.assertEqual(result.stdout, expected)
                self.assertIn(b"[BF]", result.stderr)

    def test_raw_files_and_empty_input(self):
        with open(path("raw-in.s16"), "wb") as f:
            f.write(self.raw)
        tool("ovu-enhance", "--raw", "--rate", 16000, path("raw-in.s16"), path("raw-out.s16"))
        self.assertEqual(os.path.getsize(path("raw-out.s16")), 2 * self.n)
        self.assertEqual(tool("ovu-enhance", "--raw", "--rate", 16000, "-", "-", stdin=b"").stdout, b"")

    def test_frames_come_out_as_they_go_in(self):
        # Live use: with the input still open, every frame written brings
        # its output frame (after the six-frame delay when aligned).
        for keep, frames_before_output in ((True, 1), (False, LATENCY // FRAME + 1)):
            with self.subTest(keep_latency=keep):
                flags = ["--keep-latency"] if keep else []
                p = subprocess.Popen(EMULATOR + [os.path.join(BIN, "ovu-enhance"), "--raw", "--rate", "16000",
                                                 *flags, "-", "-"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
                try:
                    # One frame short: nothing may come out yet.
                    p.stdin.write(self.raw[: 8 * FRAME * (frames_before_output - 1)])
                    p.stdin.flush()
                    ready, _, _ = select.select([p.stdout], [], [], 1.0)
                    self.assertEqual(ready, [])
                    p.stdin.write(self.raw[8 * FRAME * (frames_before_output - 1): 8 * FRAME * frames_before_output])
                    p.stdin.flush()
                    got = b""
                    deadline = time.time() + 60
                    while len(got) < 2 * FRAME and time.time() < deadline:
                        ready, _, _ = select.select([p.stdout], [], [], deadline - time.time())
                        if not ready:
                            break
                        chunk = os.read(p.stdout.fileno(), 4096)
                        if not chunk:
                            break
                        got += chunk
                    self.assertEqual(len(got), 2 * FRAME)
                finally:
                    p.stdin.close()
                    p.stdout.read()
                    p.wait(timeout=60)
                self.assertEqual(p.returncode, 0)


class OutputTests(unittest.TestCase):
    """Where an output goes: standard output, through symbolic links, into
    devices and pipes, over an existing file, for each tool's outputs."""

    @classmethod
    def setUpClass(cls):
        rate = 16000
        x = speechlike(rate, 0.6, [(0.1, 0.4)])
        cls.four = path("out-four.wav")
        m.write_wav(cls.four, rate, np.column_stack([x, 0.9 * x, 0.8 * x, 0.7 * x]))
        with open(cls.four, "rb") as f:
            raw = f.read()[44:]
        cls.raw_in = path("out-four.s16")
        with open(cls.raw_in, "wb") as f:
            f.write(raw)
        cls.src = path("out-src.wav")
        m.write_wav(cls.src, rate, x)
        # Each output: the command with OUT in its place, whether it is
        # WAV, and what a plain new file gets.
        cls.makers = {
            "enhance": (["ovu-enhance", "--verbose", cls.four, "OUT"], True),
            "enhance --raw": (["ovu-enhance", "--verbose", "--raw", "--rate", 16000, cls.raw_in, "OUT"], False),
            "sim scene": (["ovu-sim", "--target", cls.src + ":60", "--sensor", -60, "OUT"], True),
            "sim reference": (["ovu-sim", "--target", cls.src + ":60", "--reference", "OUT",
                               path("out-scene-beside.wav")], True),
        }
        cls.expected = {}
        for name, (command, _) in cls.makers.items():
            plain = path("out-plain.wav")
            tool(command[0], *[plain if a == "OUT" else a for a in command[1:]])
            with open(plain, "rb") as f:
                cls.expected[name] = f.read()
            os.remove(plain)

    def run_with(self, name, out, stdout=subprocess.PIPE, stderr=subprocess.PIPE):
        command, _ = self.makers[name]
        p = start_tool(command[0], *[out if a == "OUT" else a for a in command[1:]], stdout=stdout, stderr=stderr)
        got, err = p.communicate(timeout=240)
        self.assertEqual(p.returncode, 0, err)
        return got, err

    def no_temporaries(self, *folders):
        for folder in folders:
            self.assertEqual([n for n in os.listdir(folder) if ".part-" in n], [], folder)

    def test_standard_output(self):
        # "-" and links to descriptor 1 (/dev/stdout, /dev/fd/1) write into
        # the pipe, with the library's lines on standard error, and leave
        # the links alone. The local link comes first: it shows a fault
        # without touching the system's /dev/stdout.
        local = path("out-stdout-link")
        if os.path.lexists(local):
            os.remove(local)
        os.symlink("/proc/self/fd/1", local)
        for name, (command, _) in self.makers.items():
            for out in ("-", local, "/dev/fd/1", "/dev/stdout"):
                with open(path("out-log"), "wb") as log:
                    got, _ = self.run_with(name, out, stderr=log)
                with open(path("out-log"), "rb") as log:
                    text = log.read()
                self.assertTrue(os.path.islink(local) and os.path.islink("/dev/stdout"), out)
                self.assertEqual(got, self.expected[name], (name, out))
                if command[0] == "ovu-enhance":
                    self.assertIn(b"[BF]", text)
        self.no_temporaries(WORK, "/dev")

    def test_symbolic_links_are_followed(self):
        # The target is written (atomically, a temporary beside it) and the
        # link stays; a dangling link makes its target; a relative link is
        # read from the link's folder.
        folder = path("out-targets")
        os.makedirs(folder, exist_ok=True)
        for name in self.makers:
            for existing in (True, False):
                target = os.path.join(folder, "target.wav")
                link = path("out-link.wav")
                for p in (target, link):
                    if os.path.lexists(p):
                        os.remove(p)
                if existing:
                    with open(target, "wb") as f:
                        f.write(b"old")
                os.symlink("out-targets/target.wav", link)
                self.run_with(name, link)
                self.assertTrue(os.path.islink(link), (name, existing))
                with open(target, "rb") as f:
                    self.assertEqual(f.read(), self.expected[name], (name, existing))
                self.no_temporaries(WORK, folder)

    def test_devices_and_pipes_are_written_in_place(self):
        fifo = path("out-fifo")
        if os.path.lexists(fifo):
            os.remove(fifo)
        os.mkfifo(fifo)
        for name in self.makers:
            received = []
            reader = threading.Thread(target=lambda: received.append(open(fifo, "rb").read()))
            reader.start()
            self.run_with(name, fifo)
            reader.join(timeout=60)
            self.assertEqual(received, [self.expected[name]], name)
            self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode))
            self.run_with(name, "/dev/null")
            self.assertTrue(stat.S_ISCHR(os.lstat("/dev/null").st_mode))
        self.no_temporaries(WORK, "/dev")

    def test_existing_file_keeps_mode_and_owner(self):
        out = path("out-existing.wav")
        for name in self.makers:
            with open(out, "wb") as f:
                f.write(b"old")
            os.chmod(out, 0o640)
            owner = (4321, 4322) if os.geteuid() == 0 else (os.getuid(), os.getgid())
            os.chown(out, *owner)
            self.run_with(name, out)
            st = os.stat(out)
            self.assertEqual((stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid), (0o640, *owner), name)
            with open(out, "rb") as f:
                self.assertEqual(f.read(), self.expected[name])
            os.remove(out)

    def test_read_only_output_is_refused(self):
        # No write permission for anyone: refused like a read-only file,
        # for root too; the file stays as it was.
        out = path("out-readonly.wav")
        for name, (command, _) in self.makers.items():
            for target in (out, path("out-readonly-link.wav")):
                if os.path.lexists(out):
                    os.chmod(out, 0o644)
                    os.remove(out)
                with open(out, "wb") as f:
                    f.write(b"keep me")
                os.chmod(out, 0o444)
                if target != out:
                    if os.path.lexists(target):
                        os.remove(target)
                    os.symlink(os.path.basename(out), target)
                before = sorted(os.listdir(WORK))
                args = [target if a == "OUT" else a for a in command[1:]]
                result = tool(command[0], *args, check=False)
                self.assertNotEqual(result.returncode, 0, (name, target))
                lines = [l for l in result.stderr.decode().splitlines() if l and not l.startswith("[")]
                self.assertEqual(lines, [f"{command[0]}: cannot write {target}: Permission denied"])
                self.assertEqual(sorted(os.listdir(WORK)), before)
                with open(out, "rb") as f:
                    self.assertEqual(f.read(), b"keep me")
                self.assertEqual(stat.S_IMODE(os.stat(out).st_mode), 0o444)


class StreamTests(unittest.TestCase):
    """WAV streams whose header carries a placeholder length, from a pipe
    and from a file."""

    PLACEHOLDERS = ((0xFFFFFFFF, 0xFFFFFFFF, False), (0x7FFFF000, 0x7FFFF024, False), (0x80000000, 0x80000024, False),
                    (0x7FFFF000, 0x7FFFF048, True))

    def test_placeholder_sizes_are_read_to_the_end(self):
        rate = 16000
        rng = np.random.default_rng(4)
        x = speechlike(rate, 0.9, [(0.2, 0.5)]) + rng.normal(0, 0.001, int(0.9 * rate))
        four = np.column_stack([x, 0.9 * x, 0.8 * x, 0.7 * x])
        m.write_wav(path("st-four.wav"), rate, four)
        m.write_wav(path("st-mono.wav"), rate, x)
        tool("ovu-enhance", path("st-four.wav"), path("st-expected.wav"))
        with open(path("st-expected.wav"), "rb") as f:
            expected = f.read()
        expected_vad = tool("ovu-vad", "--frames", path("st-mono.wav")).stdout
        tool("ovu-sim", "--target", path("st-mono.wav") + ":70:-20", path("st-scene.wav"))
        with open(path("st-scene.wav"), "rb") as f:
            expected_scene = f.read()
        for data_size, riff_size, extensible in self.PLACEHOLDERS:
            stream4 = streaming_wav(four, rate, data_size, riff_size, extensible)
            stream1 = streaming_wav(x, rate, data_size, riff_size, extensible)
            with open(path("st-four-stream.wav"), "wb") as f:
                f.write(stream4)
            with open(path("st-mono-stream.wav"), "wb") as f:
                f.write(stream1)
            for source in ("pipe", "file"):
                with self.subTest(size=hex(data_size), extensible=extensible, source=source):
                    if source == "pipe":
                        tool("ovu-enhance", "-", path("st-out.wav"), stdin=stream4)
                        vad = tool("ovu-vad", "--frames", "-", stdin=stream1).stdout
                    else:
                        tool("ovu-enhance", path("st-four-stream.wav"), path("st-out.wav"))
                        vad = tool("ovu-vad", "--frames", path("st-mono-stream.wav")).stdout
                        tool("ovu-sim", "--target", path("st-mono-stream.wav") + ":70:-20", path("st-scene2.wav"))
                        with open(path("st-scene2.wav"), "rb") as f:
                            self.assertEqual(f.read(), expected_scene)
                    with open(path("st-out.wav"), "rb") as f:
                        self.assertEqual(f.read(), expected)
                    self.assertEqual(vad, expected_vad)

    def test_pipe_to_pipe(self):
        # A stream in, a stream out: the output's header says "length
        # unknown" the same way, and the tools read it back.
        rate = 16000
        x = speechlike(rate, 0.7, [(0.1, 0.4)])
        four = np.column_stack([x] * 4)
        m.write_wav(path("pp-four.wav"), rate, four)
        tool("ovu-enhance", path("pp-four.wav"), path("pp-expected.wav"))
        with open(path("pp-expected.wav"), "rb") as f:
            expected = f.read()
        got = tool("ovu-enhance", "-", "-", stdin=streaming_wav(four, rate, 0xFFFFFFFF)).stdout
        self.assertEqual(got[:4] + got[8:40], expected[:4] + expected[8:40])
        self.assertEqual(struct.unpack("<I", got[40:44])[0], 0xFFFFFFFF)
        self.assertEqual(got[44:], expected[44:])
        self.assertEqual(tool("ovu-vad", "--frames", "-", stdin=got).stdout,
                         tool("ovu-vad", "--frames", path("pp-expected.wav")).stdout)
        # A known length on a pipe: the header is exact.
        self.assertEqual(tool("ovu-enhance", "-", "-", stdin=open(path("pp-four.wav"), "rb").read()).stdout,
                         expected)

    def test_truncated_stream_is_refused(self):
        # A real data size that the stream does not reach: truncated, as
        # from a file, with the hint for a damaged header.
        for program, channels, args in (("ovu-enhance", 4, ["-", path("tr-out.wav")]), ("ovu-vad", 2, ["-"])):
            m.write_wav(path("tr.wav"), 16000, np.full((8000, channels), 0.1))
            with open(path("tr.wav"), "rb") as f:
                whole = f.read()
            result = tool(program, *args, stdin=whole[: len(whole) // 2], check=False)
            self.assertNotEqual(result.returncode, 0)
            lines = [l for l in result.stderr.decode().splitlines() if l and not l.startswith("[")]
            self.assertEqual(len(lines), 1, lines)
            self.assertIn("truncated", lines[0])
            self.assertIn("sox", lines[0])
            self.assertFalse(os.path.exists(path("tr-out.wav")))


class RefusalTests(unittest.TestCase):
    GOOD = b"a good file that must survive\n"

    def setUp(self):
        rate = 16000
        x = speechlike(rate, 0.5, [(0.1, 0.3)])
        self.four = path("ref-four.wav")
        m.write_wav(self.four, rate, np.column_stack([x] * 4))
        m.write_wav(path("ref-two.wav"), rate, np.column_stack([x] * 2))
        m.write_wav(path("ref-four-44k.wav"), 44100, np.zeros((4410, 4)))
        m.write_wav(path("ref-mono-44k.wav"), 44100, np.zeros(4410))
        m.write_wav(path("ref-mono.wav"), rate, x)
        with open(self.four, "rb") as f:
            whole = f.read()
        with open(path("ref-truncated.wav"), "wb") as f:
            f.write(whole[: len(whole) // 2])
        with open(path("ref-garbage.wav"), "wb") as f:
            f.write(b"RIFF\x00\x00\x00\x00WAVEnot really a wave file at all")
        link = path("ref-link.wav")
        if os.path.exists(link):
            os.remove(link)
        os.link(self.four, link)
        os.makedirs(path("ref-folder"), exist_ok=True)

    def check_refused(self, program, args, expected, protected=None):
        if protected:
            with open(protected, "wb") as f:
                f.write(self.GOOD)
        before = set(os.listdir(WORK))
        result = tool(program, *args, check=False)
        self.assertNotEqual(result.returncode, 0)
        # One line of its own; the library's tagged lines may come before.
        lines = [l for l in result.stderr.decode().splitlines() if l and not l.startswith("[")]
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].startswith(program + ": "), lines[0])
        self.assertIn(expected, lines[0])
        self.assertEqual(result.stdout, b"")
        # Nothing half-written, nothing overwritten.
        self.assertEqual(set(os.listdir(WORK)), before)
        if protected:
            with open(protected, "rb") as f:
                self.assertEqual(f.read(), self.GOOD)

    def test_enhance_refusals(self):
        out = path("ref-out.wav")
        cases = [
            ("two channels", [path("ref-two.wav"), out], "has 2 channels"),
            ("unsupported rate", [path("ref-four-44k.wav"), out], "8000, 16000, 32000 or 48000 Hz"),
            ("missing input", [path("ref-none.wav"), out], "cannot read"),
            ("not audio", [path("ref-garbage.wav"), out], "cannot read"),
            ("truncated", [path("ref-truncated.wav"), out], "truncated"),
            ("output is input", [self.four, self.four], "is the input"),
            ("output is input by another name", [self.four, path("ref-link.wav")], "is the input"),
            ("output folder missing", [self.four, path("ref-nowhere/out.wav")], "cannot write"),
            ("output is a folder", [self.four, path("ref-folder")], "cannot write"),
            ("raw rate", ["--raw", "--rate", "22050", "-", "-"], "8000, 16000, 32000 or 48000 Hz"),
            ("raw without rate", ["--raw", "-", "-"], "--rate"),
            ("suppression range", ["--suppression", "31", self.four, out], "between 0 and 30"),
            ("unknown geometry", ["--geometry", "circle", self.four, out], "linear or half-circle"),
            ("loading below range", ["--loading", "0.00001", self.four, out], "between 0.0001 and 1"),
            ("loading above range", ["--loading", "2", self.four, out], "between 0.0001 and 1"),
            ("look not a number", ["--look", "nan", self.four, out], "--look wants a number"),
            ("mics too close", ["--mics", "0,0;0.004,0;0.05,0;0.1,0", self.four, out], "closer than 5 mm"),
            ("mics too far apart", ["--mics", "0,0;0.05,0;0.1,0;0.6,0", self.four, out], "more than 0.5 m apart"),
            ("mics and geometry", ["--mics", "square:0.05", "--geometry", "linear", self.four, out],
             "give one or the other"),
            ("directions and audio on standard output", ["--directions", "-", self.four, "-"],
             "would share standard output"),
            ("directions over the output", ["--directions", out, self.four, out], "need different names"),
            ("directions over the input", ["--directions", self.four, self.four, out], "the input"),
        ]
        for name, args, expected in cases:
            with self.subTest(name):
                protect = out if out in args else None
                self.check_refused("ovu-enhance", args, expected, protect)

    def test_vad_and_sim_refusals(self):
        out = path("ref-sim.wav")
        cases = [
            ("ovu-vad", [self.four], "one or two"),
            ("ovu-vad", [path("ref-mono-44k.wav")], "8000, 16000, 32000 or 48000 Hz"),
            ("ovu-vad", [path("ref-truncated.wav")], "truncated"),
            ("ovu-vad", ["--window", "101", path("ref-two.wav")], "between 1 and 100"),
            ("ovu-sim", ["--target", path("ref-mono-44k.wav") + ":90", out], "44100 Hz"),
            ("ovu-sim", ["--target", path("ref-two.wav") + ":90", out], "mono"),
            ("ovu-sim", ["--target", path("ref-none.wav") + ":90", out], "cannot read"),
            ("ovu-sim", ["--rate", "11025", "--sensor", "-40", out], "8000, 16000, 32000 or 48000 Hz"),
            ("ovu-sim", ["--sensor", "-40", "--duration", "1", path("ref-nowhere/x.wav")], "cannot write"),
        ]
        # Microphone layouts that are not four positions or a preset.
        sensor = ["--sensor", "-40", "--duration", "1", out]
        cases += [("ovu-sim", ["--mics", layout] + sensor, expected) for layout, expected in [
            ("oval", "linear, half-circle, square:SIDE or circle:RADIUS"),
            ("square", "linear, half-circle, square:SIDE or circle:RADIUS"),
            ("linear:0.05", "linear, half-circle, square:SIDE or circle:RADIUS"),
            ("circle:0", "circle must lie between"),
            ("0,0;0.05,0;0.1,0", "four positions"),
            ("0,0;0.05,0;0.1,0;0.15,0;0.2,0", "four positions"),
            ("0,0;0.05,0;0.1,0;0.15", "four positions"),
            ("0,0;0.05,0;nan,0;0.15,0", "microphone 2 x wants a number"),
            ("0,0;0.05,0;0.1,0;0.15,11", "microphone 3 y must lie between"),
        ]]
        cases.append(("ovu-sim", ["--geometry", "linear", "--mics", "linear"] + sensor, "give one or the other"))
        # Rooms that cannot be: one line each, before anything is read or
        # written.
        talker = ["--target", path("ref-mono.wav") + ":90", out]
        rooms = [
            (["--room", "5x-4x2.6", "--rt60", "0.5"], "sizes must be more than 0"),
            (["--room", "5x4", "--rt60", "0.5"], "LxWxH"),
            (["--room", "5x4x2.6", "--rt60", "0.08"], "Sabine's formula"),
            (["--room", "5x4x2.6", "--rt60", "0.5", "--array-at", "6,1,1"], "array centre 6,1,1 is outside"),
            (["--room", "5x4x2.6", "--rt60", "0.5", "--array-at", "0.05,1,1"], "microphone 0"),
            (["--room", "5x4x0.9", "--rt60", "0.2"], "give --array-at"),
            (["--room", "5x4x2.6", "--rt60", "0.5", "--distance", "3"], "from the array (2,4.2,1), is outside"),
            (["--room", "1.5x1.5x1.5", "--rt60", "3", "--distance", "0.3"], "too many"),
            (["--room", "5x4x2.6"], "needs --rt60"),
            (["--rt60", "0.5"], "--rt60 needs --room"),
            (["--distance", "2"], "--distance needs --room"),
        ]
        cases.append(("ovu-sim", ["--room", "5x4x2.6", "--rt60", "0.5"] + talker[:2] + ["--distance", "2", out],
                      "no source after it"))
        cases += [("ovu-sim", options + talker, expected) for options, expected in rooms]
        for program, args, expected in cases:
            with self.subTest(program=program, args=args):
                self.check_refused(program, args, expected, out if out in args else None)


    def test_damaged_files_and_unwritable_outputs(self):
        """Empty, wrong-format and huge-header inputs, a full disk and a
        missing folder: one clear line, a non-zero exit, no partial file,
        and the input exactly as it was."""
        with open(self.four, "rb") as f:
            whole = f.read()
        with open(path("ref-empty.wav"), "wb"):
            pass
        with open(path("ref-text.wav"), "wb") as f:
            f.write(b"this is a text file, not audio\n" * 20)
        # A header that claims a data chunk of almost 4 GiB over 512 bytes.
        data_at = whole.index(b"data")
        with open(path("ref-huge.wav"), "wb") as f:
            f.write(whole[:data_at + 4] + struct.pack("<I", 0xFFFFFF00) + whole[data_at + 8:data_at + 520])
        out = path("ref-out.wav")
        cases = [
            ("ovu-enhance", [path("ref-empty.wav"), out], "cannot read"),
            ("ovu-enhance", [path("ref-text.wav"), out], "cannot read"),
            ("ovu-enhance", [path("ref-huge.wav"), out], "truncated"),
            ("ovu-enhance", [self.four, "/dev/full"], "cannot write"),
            ("ovu-enhance", [self.four, path("ref-nowhere/deeper/out.wav")], "cannot write"),
            ("ovu-vad", [path("ref-empty.wav")], "cannot read"),
            ("ovu-vad", [path("ref-text.wav")], "cannot read"),
            ("ovu-vad", [path("ref-huge.wav")], "truncated"),
        ]
        for program, args, expected in cases:
            with self.subTest(program=program, args=args):
                inputs = {a: open(a, "rb").read() for a in args if os.path.isfile(a) and a != out}
                self.check_refused(program, args, expected, out if out in args else None)
                for name, content in inputs.items():
                    with open(name, "rb") as f:
                        self.assertEqual(f.read(), content, name)
        # The device is still a device.
        self.assertFalse(os.path.isfile("/dev/full"))
        self.assertTrue(os.path.exists("/dev/full"))

    def wait_for_temporary(self):
        deadline = time.time() + 60
        while time.time() < deadline and not any(".part-" in n for n in os.listdir(WORK)):
            time.sleep(0.02)
        self.assertTrue(any(".part-" in n for n in os.listdir(WORK)), "no temporary file appeared")

    def test_interrupted_run_leaves_nothing(self):
        # Interrupted while the temporary file exists, by any signal a user,
        # a shell, a supervisor or a CPU limit sends: it goes, the good file under the
        # output name stays, and the tool ends by the signal. ovu-enhance
        # waits for more input on its open standard input; ovu-sim computes.
        out = path("ref-interrupted.wav")
        with open(out, "wb") as f:
            f.write(self.GOOD)
        before = set(os.listdir(WORK))
        runs = [("ovu-sim", ["--diffuse", "-30", "--duration", "60", out]),
                ("ovu-enhance", ["--raw", "--rate", "16000", "-", out])]
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1, signal.SIGUSR2,
                    signal.SIGALRM, signal.SIGXCPU):
            for program, args in runs:
                with self.subTest(program=program, signal=sig.name):
                    # No core file from SIGQUIT.
                    p = start_tool(program, *args, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL,
                                   preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_CORE, (0, 0)))
                    p.stdin.write(bytes(8 * FRAME * 10))
                    p.stdin.flush()
                    self.wait_for_temporary()
                    p.send_signal(sig)
                    self.assertEqual(p.wait(timeout=60), -sig)
                    p.stdin.close()
                    self.assertEqual(set(os.listdir(WORK)), before)
                    with open(out, "rb") as f:
                        self.assertEqual(f.read(), self.GOOD)

    def test_the_input_is_never_the_output_through_standard_streams(self):
        # The input given as - (standard input redirected from the file) and
        # the output given as - (standard output appending to it) are the
        # same file as a name would be: refused, the file untouched. A pipe
        # on both sides is no file and goes through.
        with open(self.four, "rb") as f:
            four = f.read()
        raw = path("ref-four.s16")
        with open(raw, "wb") as f:
            f.write(four[44:])
        cases = [(["-", self.four], self.four, "stdin", "the output " + self.four + " is the input file"),
                 (["--raw", "--rate", "16000", "-", raw], raw, "stdin", "the output " + raw + " is the input file"),
                 ([self.four, "-"], self.four, "stdout", "standard output is the input file"),
                 (["-", "-"], self.four, "both", "standard output is the input file"),
                 (["--directions", "-", "-", path("ref-dir-out.wav")], self.four, "stdin+directions",
                  "standard output is the input file")]
        for args, file, how, expected in cases:
            with self.subTest(args=args, how=how):
                with open(file, "rb") as f:
                    content = f.read()
                before = set(os.listdir(WORK))
                stdin = open(file, "rb") if how != "stdout" else subprocess.DEVNULL
                stdout = open(file, "ab") if how in ("stdout", "both", "stdin+directions") else subprocess.PIPE
                with open(path("ref-err"), "wb") as err:
                    p = start_tool("ovu-enhance", *args, stdin=stdin, stdout=stdout, stderr=err)
                    self.assertEqual(p.wait(timeout=60), 1)
                for stream in (stdin, stdout):
                    if hasattr(stream, "close"):
                        stream.close()
                with open(path("ref-err"), "rb") as f:
                    lines = f.read().decode().splitlines()
                os.remove(path("ref-err"))
                self.assertEqual(lines, [f"ovu-enhance: {expected}; " +
                                         ("send it elsewhere" if expected.startswith("standard") else
                                          "choose another output name")])
                self.assertEqual(set(os.listdir(WORK)), before)
                with open(file, "rb") as f:
                    self.assertEqual(f.read(), content)
        self.assertEqual(len(tool("ovu-enhance", "-", "-", stdin=four).stdout), 44 + len(four[44:]) // 4)

    def test_samples_that_are_not_numbers_are_refused(self):
        # A float file's NaN or infinity: one line naming the first frame
        # that holds one, nothing written.
        rate = 16000
        x = np.column_stack([speechlike(rate, 0.5, [(0.1, 0.3)])] * 4) * 0.5
        out = path("ref-out.wav")
        for bad, column in ((np.nan, 2), (np.inf, 0), (-np.inf, 3)):
            with self.subTest(value=bad):
                y = x.copy()
                y[4800, column] = bad
                y[6000] = bad
                write_float_wav(path("ref-bad.wav"), rate, y)
                self.check_refused("ovu-enhance", [path("ref-bad.wav"), out],
                                   f"cannot read {path('ref-bad.wav')}: frame 4800 (at 0.300 s) holds a sample that "
                                   "is not a finite number (NaN or infinity)", out)
                write_float_wav(path("ref-bad-mono.wav"), rate, y[:, column:column + 1])
                self.check_refused("ovu-vad", [path("ref-bad-mono.wav")], "frame 4800 (at 0.300 s) holds a sample")
                os.remove(path("ref-bad.wav"))
                os.remove(path("ref-bad-mono.wav"))

    def test_options_take_their_value_after_an_equals_sign_and_end_at_two_dashes(self):
        out = path("ref-eq.wav")
        tool("ovu-enhance", "--look", "40", "--gain", "0.5", self.four, out)
        with open(out, "rb") as f:
            expected = f.read()
        # After --, names that start with "-" are files (run in WORK, where
        # they are).
        shutil.copy(self.four, path("-four.wav"))
        p = start_tool("ovu-enhance", "--look=40", "--gain=0.5", "--", "-four.wav", "-out.wav", cwd=WORK,
                       stderr=subprocess.PIPE)
        self.assertEqual(p.wait(timeout=120), 0, p.stderr.read())
        p.stderr.close()
        with open(path("-out.wav"), "rb") as f:
            self.assertEqual(f.read(), expected)
        for name in ("-four.wav", "-out.wav", "ref-eq.wav"):
            os.remove(path(name))
        self.assertEqual(tool("ovu-vad", "--window=20", "--", path("ref-mono.wav")).stdout,
                         tool("ovu-vad", "--window", "20", path("ref-mono.wav")).stdout)
        for program in ("ovu-enhance", "ovu-vad"):
            result = tool(program, "--version")
            self.assertEqual(result.stdout.decode(), f"{program} 0.1.0\n")
        self.check_refused("ovu-enhance", ["--follow=1", self.four, out], "--follow takes no value", out)
        self.check_refused("ovu-enhance", ["--look=", self.four, out], "--look wants a number, not ''", out)


class VadTests(unittest.TestCase):
    def test_segments_frames_and_channels(self):
        rate = 16000
        rng = np.random.default_rng(1)
        x = speechlike(rate, 5.0, [(1.5, 1.5)], peak=0.5) + rng.normal(0, 0.001, int(5.0 * rate))
        m.write_wav(path("vad-mono.wav"), rate, x)
        m.write_wav(path("vad-stereo.wav"), rate, np.column_stack([x, x]))
        segments = tool("ovu-vad", path("vad-mono.wav")).stdout.decode().split("\n")
        segments = [tuple(map(float, s.split())) for s in segments if s]
        self.assertEqual(len(segments), 1, segments)
        start, end = segments[0]
        self.assertTrue(1.3 < start < 2.0 and 2.8 < end < 4.2, segments)
        self.assertEqual(tool("ovu-vad", path("vad-stereo.wav")).stdout,
                         tool("ovu-vad", path("vad-mono.wav")).stdout)

        frames = [l.split() for l in tool("ovu-vad", "--frames", path("vad-mono.wav")).stdout.decode().splitlines()]
        self.assertEqual(len(frames), -(-len(x) // FRAME))
        voiced = [float(t) for t, d in frames if d == "1"]
        self.assertAlmostEqual(voiced[0], start, places=3)
        self.assertAlmostEqual(float(frames[1][0]), FRAME / rate, places=3)

        def speech_frames(*options):
            out = tool("ovu-vad", "--frames", *options, path("vad-mono.wav")).stdout.decode()
            return sum(int(l.split()[1]) for l in out.splitlines())

        low, high = speech_frames("--sensitivity", "low"), speech_frames("--sensitivity", "high")
        self.assertGreater(high, low)
        self.assertNotEqual(speech_frames("--window", "10"), speech_frames("--window", "100"))


class SimTests(unittest.TestCase):
    def test_progress_on_a_terminal_only(self):
        """A long scene shows its progress on a terminal, and nothing on a pipe."""
        args = ["--diffuse", -40, "--duration", 3, path("sim-progress.wav")]
        self.assertEqual(tool("ovu-sim", *args).stderr, b"")
        leader, follower = pty.openpty()
        try:
            run = start_tool("ovu-sim", *args, stderr=follower)
            os.close(follower)
            shown = b""
            while True:
                try:
                    chunk = os.read(leader, 4096)
                except OSError:  # the terminal's other end closed
                    break
                if not chunk:
                    break
                shown += chunk
            self.assertEqual(run.wait(timeout=240), 0)
        finally:
            os.close(leader)
        self.assertIn(b"100%", shown)

    def test_plane_waves_have_exact_fractional_delays(self):
        rate, f = 16000, 1700.0
        t = np.arange(rate) / rate
        m.write_wav(path("sim-tone.wav"), rate, 0.3 * np.sin(2 * np.pi * f * t))
        c = 331.0 + 0.6 * 25
        def built_in(geometry, spacing):
            d = spacing / 100.0
            if geometry == "linear":
                return [((mic - 1.5) * d, 0.0) for mic in range(4)]
            return [(d / 2 * np.cos(np.radians(180 - 60 * mic)), d / 2 * np.sin(np.radians(180 - 60 * mic)))
                    for mic in range(4)]

        def centred(points):
            cx, cy = np.mean(points, axis=0)
            return [(x - cx, y - cy) for x, y in points]

        odd = [(0.01, 0.02), (0.05, 0.0), (0.03, 0.06), (-0.02, 0.01)]
        cases = [(["--geometry", g, "--spacing-cm", sp], az, built_in(g, sp))
                 for g, az, sp in (("linear", 0, 5), ("linear", 37, 7), ("half-circle", 125, 6))]
        cases += [
            (["--mics", "half-circle"], 60, centred(built_in("half-circle", 5))),
            (["--mics", "square:0.065"], 40, [(-0.0325, -0.0325), (0.0325, -0.0325), (0.0325, 0.0325),
                                              (-0.0325, 0.0325)]),
            (["--mics", "circle:0.04"], 200, [(0.04, 0.0), (0.0, 0.04), (-0.04, 0.0), (0.0, -0.04)]),
            (["--mics", ";".join(f"{x},{y}" for x, y in odd)], 123, centred(odd)),
        ]
        for layout, az, positions in cases:
            with self.subTest(layout=layout, az=az):
                out = path("sim-delays.wav")
                tool("ovu-sim", *layout, "--temperature", 25, "--target", path("sim-tone.wav") + f":{az}", out)
                _, x = m.read_wav(out)
                for mic, (px, py) in enumerate(positions):
                    advance = (px * np.cos(np.radians(az)) + py * np.sin(np.radians(az))) / c
                    ref = 0.3 * np.sin(2 * np.pi * f * (t + advance))
                    err = x[100:-100, mic] - ref[100:-100]
                    self.assertLess(10 * np.log10(np.mean(err ** 2) / np.mean(ref ** 2)), -70, mic)

    def test_nothing_wraps_around(self):
        # A burst at the very end of the source: channels that hear it
        # early lose nothing at the start and gain nothing from the end.
        rate = 16000
        x = np.zeros(4000)
        x[-50:] = 0.5
        x[:20] = 0.0
        m.write_wav(path("sim-end.wav"), rate, x)
        tool("ovu-sim", "--spacing-cm", 30, "--target", path("sim-end.wav") + ":0", path("sim-end-scene.wav"))
        _, y = m.read_wav(path("sim-end-scene.wav"))
        self.assertEqual(len(y), len(x))
        self.assertTrue(np.all(y[:1000] == 0.0))

    def test_memory_does_not_grow_with_the_length(self):
        # The scene is computed in blocks: a minute of sources, diffuse and
        # sensor noise (about 80 MB if held whole) in a few megabytes.
        rate = 16000
        m.write_wav(path("sim-long.wav"), rate, speechlike(rate, 60.0, [(1.0, 50.0)]))
        p = start_tool("ovu-sim", "--target", path("sim-long.wav") + ":50:-20", "--diffuse", -30, "--sensor", -50,
                       "--reference", path("sim-long-ref.wav"), "/dev/null", stderr=subprocess.DEVNULL)
        peak_kb = peak_memory_kb(p)
        self.assertEqual(p.wait(timeout=240), 0)
        self.assertLess(peak_kb, 40 * 1024)

    def test_levels_and_reference(self):
        rate = 16000
        src = speechlike(rate, 2.0, [(0.2, 1.5)])
        m.write_wav(path("sim-a.wav"), rate, src)
        m.write_wav(path("sim-b.wav"), rate, speechlike(rate, 2.0, [(0.0, 2.0)], pitch=130))
        tool("ovu-sim", "--target", path("sim-a.wav") + ":90:-20", "--interferer", path("sim-b.wav") + ":10:-25",
             "--reference", path("sim-ref.wav"), path("sim-mix.wav"))
        _, ref = m.read_wav(path("sim-ref.wav"))
        # The reference is the target alone at the array centre, at its level.
        self.assertAlmostEqual(20 * np.log10(np.sqrt(np.mean(ref ** 2))), -20.0, delta=0.05)
        self.assertGreater(np.corrcoef(ref, src)[0, 1], 0.9999)
        for flag, level in (("--diffuse", -30.0), ("--sensor", -40.0)):
            with self.subTest(flag=flag):
                tool("ovu-sim", flag, level, "--duration", 2, "--seed", 9, path("sim-noise.wav"))
                _, n = m.read_wav(path("sim-noise.wav"))
                rms = 20 * np.log10(np.sqrt(np.mean(n ** 2, axis=0)))
                self.assertAlmostEqual(rms[0], level, delta=0.3)
                if flag == "--sensor":
                    self.assertLess(abs(np.corrcoef(n[:, 0], n[:, 1])[0, 1]), 0.05)
                else:
                    # Diffuse noise is coherent between close microphones
                    # at low frequencies, unlike sensor noise.
                    self.assertGreater(np.corrcoef(n[:, 1], n[:, 2])[0, 1], 0.3)


    def test_free_field_scenes_are_unchanged(self):
        # Scenes with every free-field feature (two sources with levels,
        # diffuse and sensor noise, the reference, both geometries, two
        # rates), byte for byte as the tool wrote them before rooms came.
        cases = [
            (16000, [], "b8d392a88af1b66b84783c532c2ec3b0db339c1dfebf83e827bc3ce4ef5a7097",
             "6983d13052be1b19d9ac24a5deea3fc016eb4a8b07a5bc8ebc574e415a30ebb2"),
            (48000, ["--geometry", "half-circle", "--spacing-cm", 4, "--temperature", 25, "--noise-color", "white"],
             "ff3eba52d0d137227758613e5fe6bf715c152aee7e4ee918479e0d34d6bf45a4",
             "e35fba2b60815446d76a7674ed99cdb2cd57e16b1db828f702849752da26690f"),
        ]
        for rate, extra, scene_sha, reference_sha in cases:
            with self.subTest(rate=rate):
                m.write_wav(path("sim-ff-a.wav"), rate, speechlike(rate, 1.0, [(0.1, 0.6)]))
                m.write_wav(path("sim-ff-b.wav"), rate, speechlike(rate, 1.0, [(0.0, 1.0)], pitch=130))
                tool("ovu-sim", "--rate", rate, *extra, "--target", path("sim-ff-a.wav") + ":90:-20",
                     "--interferer", path("sim-ff-b.wav") + ":30:-25", "--diffuse", -35, "--sensor", -60, "--seed", 5,
                     "--reference", path("sim-ff-ref.wav"), path("sim-ff.wav"))
                for name, sha in (("sim-ff.wav", scene_sha), ("sim-ff-ref.wav", reference_sha)):
                    with open(path(name), "rb") as f:
                        self.assertEqual(hashlib.sha256(f.read()).hexdigest(), sha, name)


def schroeder_t20(h, rate):
    """The reverberation time from the backward-integrated energy decay:
    the line fitted between -5 and -25 dB, extrapolated to 60 dB."""
    decay = np.cumsum((h ** 2)[::-1])[::-1]
    db = 10 * np.log10(np.maximum(decay / decay[0], 1e-30))
    first, last = np.argmax(db <= -5), np.argmax(db <= -25)
    slope = np.polyfit(np.arange(first, last) / rate, db[first:last], 1)[0]
    return -60.0 / slope


class RoomTests(unittest.TestCase):
    RATE = 16000
    C = 331.0 + 0.6 * 20

    @classmethod
    def setUpClass(cls):
        # An impulse of 0.5: the scene is then half of each response.
        x = np.zeros(16)
        x[0] = 0.5
        m.write_wav(path("room-impulse.wav"), cls.RATE, x)

    def responses(self, *options, seconds=1.0, reference=False):
        args = ["--target", path("room-impulse.wav") + ":" + options[-1], "--duration", seconds]
        if reference:
            args += ["--reference", path("room-ref.wav")]
        tool("ovu-sim", *options[:-1], *args, path("room.wav"))
        _, y = m.read_wav(path("room.wav"))
        if reference:
            return y, m.read_wav(path("room-ref.wav"))[1]
        return y

    def test_reverberation_time_and_no_dc(self):
        # Three rooms: the decay measured on each microphone's response
        # (Schroeder integration, T20) against the time asked. Measured
        # ratios 1.06-1.09 (living room), 0.97-1.03 (office), 0.88-0.94
        # (kitchen): the image sum decays close to Sabine's figure.
        rooms = [("5x4x2.6", 0.6, 2.0, 90), ("3x3.5x2.5", 0.4, 1.5, 60), ("4x3x2.5", 0.25, 1.2, 120)]
        for room, rt60, distance, az in rooms:
            with self.subTest(room=room, rt60=rt60):
                y = self.responses("--room", room, "--rt60", rt60, "--distance", distance, f"{az}",
                                   seconds=1.5 * rt60 + 0.2)
                for mic in range(4):
                    h = y[:, mic]
                    self.assertLess(abs(schroeder_t20(h, self.RATE) / rt60 - 1), 0.25, mic)
                    # Causal, from the direct path on; the high-pass leaves
                    # no DC in the image sum (without it the sum is about a
                    # third of the sum of magnitudes).
                    first = int(np.argmax(np.abs(h) > 0))
                    self.assertGreater(first, (distance - 0.1) / self.C * self.RATE - 32)
                    self.assertLess(abs(h.sum()), 1e-3 * np.abs(h).sum())
                    # Images arrive until RT60 after the direct path (the
                    # 60 dB decay), not after it but for the high-pass's
                    # ringing (measured: the last sample 15 ms later).
                    direct = distance / self.C
                    last = np.nonzero(h)[0][-1] / self.RATE - direct
                    self.assertTrue(rt60 < last < rt60 + 0.05, last)
                    tail = h[int((direct + 0.9 * rt60) * self.RATE):int((direct + rt60) * self.RATE)]
                    self.assertGreater(np.count_nonzero(tail), 0.5 * len(tail))

    def test_direct_path_delay_and_level(self):
        # A large room with the array in the middle: the direct path
        # stands alone for 30 ms. Its delay is r/c and its level 1/r, r
        # from the source to each microphone (the linear array along x).
        size, at = (30.0, 30.0, 12.0), np.array([15.0, 15.0, 6.0])
        for distance, az in ((1.0, 37.0), (2.5, 160.0)):
            with self.subTest(distance=distance, az=az):
                y = self.responses("--room", "x".join(map(str, size)), "--rt60", 1.5, "--array-at", "15,15,6",
                                   "--distance", distance, f"{az}", seconds=0.1)
                source = at + distance * np.array([np.cos(np.radians(az)), np.sin(np.radians(az)), 0.0])
                for mic in range(4):
                    r = np.linalg.norm(source - (at + [(mic - 1.5) * 0.05, 0.0, 0.0]))
                    delay = r / self.C * self.RATE
                    # Up to the first reflection's kernel (the floor's, 525
                    # samples in at the nearest).
                    segment = y[:512, mic]
                    # The arrival's time by band-limited interpolation (32
                    # times finer) and its level where the kernel and the
                    # high-pass are flat (1-4 kHz).
                    fine = np.fft.irfft(np.fft.rfft(segment), 512 * 32) * 32
                    self.assertAlmostEqual(np.argmax(fine) / 32, delay, delta=0.05)
                    spectrum = np.abs(np.fft.rfft(segment))
                    band = slice(1000 * 512 // self.RATE, 4000 * 512 // self.RATE + 1)
                    self.assertAlmostEqual(20 * np.log10(spectrum[band].mean() / (0.5 / r)), 0.0, delta=0.05)

    def test_reference_is_the_early_part_at_the_centre(self):
        # The reference: the talker's direct path at the array centre and
        # reflections to 50 ms after it, nothing later; interferers are
        # not in it.
        distance = 1.2
        y, ref = self.responses("--room", "5x4x2.6", "--rt60", 0.5, "--distance", distance, "90", reference=True)
        direct = distance / self.C * self.RATE
        early_end = int(direct + 0.05 * self.RATE)
        self.assertTrue(np.all(ref[:int(direct) - 32] == 0))
        self.assertAlmostEqual(np.abs(ref[:int(direct) + 40]).max() / (0.5 / distance), 1.0, delta=0.2)
        self.assertGreater(np.sum(ref[int(direct) + 60:early_end] ** 2), 0.1 * np.sum(ref[:int(direct) + 40] ** 2))
        # After the early part only the high-pass's ringing (measured 1 %
        # of what the microphone still hears then), ending 50 ms later.
        late = slice(early_end + 32, None)
        self.assertLess(np.sum(ref[late] ** 2), 0.03 * np.sum(y[late, 0] ** 2))
        self.assertTrue(np.all(ref[early_end + 32 + int(0.05 * self.RATE) + 1:] == 0))
        tool("ovu-sim", "--room", "5x4x2.6", "--rt60", 0.5, "--interferer", path("room-impulse.wav") + ":30",
             "--duration", 1, "--reference", path("room-ref.wav"), path("room.wav"))
        _, ref = m.read_wav(path("room-ref.wav"))
        self.assertTrue(np.all(ref == 0))

    def test_long_scene_is_fast_and_small(self):
        # A 10 s scene at 48 kHz in a living room (RT60 0.6 s, responses
        # of 0.7 s): a talker, an interferer, sensor noise and the
        # reference, in seconds (measured 0.9 s) and a few megabytes
        # (measured 13 MB); 40 s (60 MB if held whole) take no more.
        rate = 48000
        m.write_wav(path("room-talker.wav"), rate, speechlike(rate, 10.0, [(0.5, 9.0)]))
        m.write_wav(path("room-other.wav"), rate, speechlike(rate, 10.0, [(0.0, 10.0)], pitch=130))
        peaks = []
        for seconds in (10, 40):
            began = time.monotonic()
            p = start_tool("ovu-sim", "--rate", rate, "--room", "5x4x2.6", "--rt60", 0.6, "--distance", 2,
                           "--target", path("room-talker.wav") + ":90:-26", "--distance", 1.5, "--interferer",
                           path("room-other.wav") + ":20:-30", "--sensor", -70, "--duration", seconds, "--reference",
                           path("room-long-ref.wav"), path("room-long.wav"), stderr=subprocess.DEVNULL)
            peaks.append(peak_memory_kb(p))
            self.assertEqual(p.wait(timeout=240), 0)
            if seconds == 10 and not EMULATOR:
                self.assertLess(time.monotonic() - began, 10.0)
        self.assertLess(peaks[1], 40 * 1024)
        self.assertLess(peaks[1], peaks[0] + 2048)
        _, y = m.read_wav(path("room-long.wav"))
        self.assertEqual(len(y), 40 * rate)


class MetricsTests(unittest.TestCase):
    def test_figures_of_merit(self):
        rate = 16000
        rng = np.random.default_rng(3)
        ref = speechlike(rate, 2.0, [(0.5, 0.5), (1.3, 0.5)])
        zref = ref - ref.mean()
        noise = rng.normal(0, 1, len(ref))
        noise -= noise.mean()
        noise -= zref * np.dot(noise, zref) / np.dot(zref, zref)  # orthogonal to the reference
        for wanted in (-5.0, 0.0, 12.0):
            with self.subTest(si_sdr=wanted):
                scaled = noise * np.sqrt(np.dot(zref, zref) / np.dot(noise, noise)) * 10 ** (-wanted / 20)
                self.assertAlmostEqual(m.si_sdr(0.3 * zref + 0.3 * scaled, zref), wanted, places=6)
        stationary = 0.01 * rng.normal(0, 1, len(ref))
        t = m.enhancement_table(ref + stationary, 0.5 * (ref + 0.1 * stationary), ref, rate)
        self.assertAlmostEqual(t["pause_attenuation"], 20 * np.log10(20), places=6)
        self.assertAlmostEqual(t["speech_gain"], 20 * np.log10(0.5), delta=0.05)
        self.assertAlmostEqual(t["snr_out"] - t["snr_in"], 20.0, delta=0.3)
        with self.assertRaises(ValueError):
            m.enhancement_table(ref, ref, np.ones_like(ref), rate)

    def test_stoi(self):
        # Intelligibility: 1 for the clean speech at any level and rate,
        # falling as white noise rises; the band envelopes see a silent
        # stretch of the output, and too short a signal is refused.
        rng = np.random.default_rng(5)
        for rate in (8000, 16000, 48000):
            ref = speechlike(rate, 2.0, [(0.3, 0.6), (1.1, 0.6)])
            with self.subTest(rate=rate):
                self.assertAlmostEqual(m.stoi(0.2 * ref, ref, rate), 1.0, places=6)
                noise = rng.normal(0, 1, len(ref)) * np.sqrt(np.mean(ref ** 2))
                scores = [m.stoi(ref + noise * 10 ** (-snr / 20), ref, rate) for snr in (10, 0, -10)]
                self.assertTrue(1.0 > scores[0] > scores[1] > scores[2] > 0.0, scores)
                cut = ref.copy()
                cut[int(0.3 * rate):int(0.6 * rate)] = 0.0
                self.assertLess(m.stoi(cut, ref, rate), 0.9)
        with self.assertRaises(ValueError):
            m.stoi(ref[:rate // 10], ref[:rate // 10], rate)


class DemoTests(unittest.TestCase):
    # The demo's recipe (scripts/demo): espeak-ng speech in the look
    # direction, three sentences with pauses, a second talker at 30 degrees
    # talking on through them, diffuse pink noise; in a living room and,
    # with --free-field, as plane waves.
    RATE = 16000

    def speech(self):
        for program in ("espeak-ng", "sox"):
            if shutil.which(program) is None:
                self.skipTest(f"{program} is not installed (scripts/setup-deps installs it)")
        rate = self.RATE
        if os.path.exists(path("demo-target.wav")):
            return

        def speak(name, text, voice, speed, pad):
            subprocess.run(["espeak-ng", "-v", voice, "-s", str(speed), "-w", path(name + "-22k.wav"), text],
                           check=True)
            subprocess.run(["sox", path(name + "-22k.wav"), "-r", str(rate), "-b", "16", path(name + ".wav"),
                            "pad", *pad], check=True)

        speak("demo-t1", "The beam points straight ahead, at ninety degrees.", "en-us", 150, ["1.0", "1.2"])
        speak("demo-t2", "Noise from the sides and from all around is reduced.", "en-us", 150, ["0", "1.2"])
        speak("demo-t3", "Listen to both files and compare the pictures.", "en-us", 150, ["0", "0.8"])
        subprocess.run(["sox", path("demo-t1.wav"), path("demo-t2.wav"), path("demo-t3.wav"),
                        path("demo-target.wav")], check=True)
        speak("demo-i", "Meanwhile somebody else keeps talking about the weather, the train timetable and the "
              "price of bread at the market on Saturday morning, and about what happened last week.", "en+f3", 165,
              ["0.3", "0"])

    def enhance(self, name, *sources):
        """Makes the scene from the demo's speech and sources, enhances it;
        returns (scene, output) samples and the table of figures."""
        self.speech()
        scene, clean, out = path(f"{name}-scene.wav"), path(f"{name}-clean.wav"), path(f"{name}-out.wav")
        _, target = m.read_wav(path("demo-target.wav"))
        tool("ovu-sim", *sources, "--sensor", -72, "--seed", 7, "--duration", len(target) / self.RATE,
             "--reference", clean, scene)
        tool("ovu-enhance", scene, out)
        _, x = m.read_wav(scene)
        _, y = m.read_wav(out)
        _, ref = m.read_wav(clean)
        t = m.enhancement_table(x[:, 0], y, ref, self.RATE)
        print("\n" + m.format_table(t))
        return x, y, t

    def test_enhancement_improves_a_speech_scene(self):
        # scripts/demo --free-field.
        x, y, t = self.enhance("demo", "--target", path("demo-target.wav") + ":90:-26", "--interferer",
                               path("demo-i.wav") + ":30:-32", "--diffuse", -40)
        # Measured: SI-SDR +5.0 dB, SNR +8.6 dB, pauses 8.0 dB quieter. The
        # bounds allow 1 dB (other speech synthesizer versions); the beam
        # without the suppressor gives +4.4, +6.1 and 5.3 dB, delay-and-sum
        # alone about +2 dB SI-SDR.
        self.assertGreater(t["si_sdr_out"] - t["si_sdr_in"], 4.0)
        self.assertGreater(t["snr_out"] - t["snr_in"], 7.6)
        self.assertGreater(t["pause_attenuation"], 7.0)

        try:
            import matplotlib  # noqa: F401
        except ImportError:
            return
        m.plot_spectrograms(path("demo-spectrograms.png"), self.RATE, x[:, 0], y)
        with open(path("demo-spectrograms.png"), "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")

    def test_enhancement_improves_the_living_room_scene(self):
        # The demo's default: the living room, talker 2 m away, the second
        # talker 2.5 m away (levels 1 m from each).
        _, _, t = self.enhance("demo-room", "--room", "5x4x2.6", "--rt60", 0.5,
                               "--distance", 2, "--target", path("demo-target.wav") + ":90:-28",
                               "--distance", 2.5, "--interferer", path("demo-i.wav") + ":30:-34", "--diffuse", -46)
        # Measured: SI-SDR +3.6 dB, SNR +3.5 dB, pauses 3.3 dB quieter, the
        # speech level changed by +0.0 dB; the bounds allow 1 dB. The beam
        # without the suppressor gives +3.4, +2.6 and 2.2 dB.
        self.assertGreater(t["si_sdr_out"] - t["si_sdr_in"], 2.6)
        self.assertGreater(t["snr_out"] - t["snr_in"], 2.5)
        self.assertGreater(t["pause_attenuation"], 2.3)
        self.assertLess(abs(t["speech_gain"]), 1.0)

    def test_beam_pattern_passes_the_look_direction(self):
        azimuths, freqs = [0, 60, 90, 120], [1000, 4000]
        pattern, look = m.measure_beam_pattern(os.path.join(BIN, "ovu-sim"), os.path.join(BIN, "ovu-enhance"),
                                               path("demo-beam"), azimuths, freqs, seconds=1.5, emulator=EMULATOR,
                                               with_look_gain=True)
        # The look direction passes, flat: both tones come out at the level
        # they reach microphone 0 changed by the same gain, measured -2.2 dB
        # (the default output gain 0.7 is -3.1 dB).
        np.testing.assert_allclose(look, -2.2, atol=1.0)
        self.assertLess(abs(look[0] - look[1]), 0.5)
        # Off the look direction: lower, more so at high frequencies, and
        # the same on both sides of the linear array's axis.
        self.assertTrue(np.all(pattern[[0, 1, 3]] < -1.0), pattern)
        self.assertLess(pattern[0, 1], pattern[0, 0])
        np.testing.assert_allclose(pattern[1], pattern[3], atol=1.0)

    def test_beam_pattern_follows_the_array_and_the_look(self):
        # scripts/demo --mics square:0.065 --look 45: the probe directions
        # cover the whole circle (a square has no mirror image), the look
        # passes, every other direction comes out lower at 2 kHz, the
        # opposite one most, and the neighbours 45 degrees either side
        # alike (the square is symmetric about its diagonal) and far lower
        # at 4 kHz. Measured at 2 kHz: -13.7 dB either side, -31.6 at 135
        # and 315, -50.9 at 225; at 4 kHz -33.9 either side (the 6.5 cm
        # square's grating lobes leave 135, 225 and 315 near 0 dB there).
        square = ovu_report.layout_positions("square:0.065")
        self.assertEqual(ovu_report.pattern_azimuths(square, 45)[-1], 350)
        azimuths, freqs = [0, 45, 90, 135, 225, 315], [2000, 4000]
        pattern = ovu_report.measure_pattern(os.path.join(BIN, "ovu-sim"), os.path.join(BIN, "ovu-enhance"),
                                             path("demo-beam-square"), azimuths, freqs, 16000,
                                             ["--mics", "square:0.065"], 45, seconds=1.5, emulator=EMULATOR)
        np.testing.assert_array_equal(pattern[1], [0, 0])
        self.assertTrue(np.all(np.delete(pattern[:, 0], 1) < -10.0), pattern)
        self.assertEqual(int(np.argmin(pattern[:, 0])), azimuths.index(225), pattern)
        np.testing.assert_allclose(pattern[0], pattern[2], atol=1.0)
        self.assertTrue(np.all(pattern[[0, 2], 1] < -20.0), pattern)
        # A line looking into its half plane needs only that half; looking
        # behind it, or any other layout, the whole circle.
        for layout, look, top in (("linear", 90, 180), ("linear", 300, 350), ("half-circle", 90, 350),
                                  ("circle:0.03", 0, 350), ("0,0;0,0.02;0,0.04;0,0.06", 120, 180),
                                  ("0,0;0.02,0;0.04,0.001;0.06,0", 90, 350)):
            self.assertEqual(ovu_report.pattern_azimuths(ovu_report.layout_positions(layout), look)[-1], top, layout)


    def test_walking_talker_is_tracked_and_followed(self):
        # scripts/demo --walking on the demo's talker: 2 s at 30 degrees,
        # then 10 degrees further every 0.5 s to 150, in free field.
        self.speech()
        walk = path("demo-walk")
        parts = ovu_report.walk_segments(path("demo-target.wav"), walk, -26.0, 30, 150, 10, 2.0, 0.5)
        pieces = ovu_report.read_walk(os.path.join(walk, "walk.csv"))
        self.assertEqual([az for _, az in pieces], list(range(30, 151, 10)))
        self.assertEqual([t for t, _ in pieces[:3]], [0.0, 2.0, 2.5])
        # The pieces' levels add up to the whole talker's: the walk is the
        # talker, cut, not louder or quieter.
        self.assertAlmostEqual(10 * np.log10(sum(10 ** (dbfs / 10) for _, _, dbfs in parts)), -26.0, places=2)
        _, target = m.read_wav(path("demo-target.wav"))
        scene, clean = os.path.join(walk, "scene.wav"), os.path.join(walk, "clean.wav")
        targets = [a for name, az, dbfs in parts for a in ("--target", f"{name}:{az:g}:{dbfs:.2f}")]
        tool("ovu-sim", *targets, "--diffuse", -42, "--sensor", -72, "--seed", 7,
             "--duration", len(target) / self.RATE, "--reference", clean, scene)
        tool("ovu-enhance", "--quiet", "--look", 30, "--follow", "--directions", os.path.join(walk, "directions.csv"),
             scene, os.path.join(walk, "enhanced.wav"))
        tool("ovu-enhance", "--quiet", "--look", 30, scene, os.path.join(walk, "fixed.wav"))
        # The track moves across: near 30 before the walk starts, near 150
        # once it has ended (the estimate holds through the pauses).
        t, az, _ = m.read_directions(os.path.join(walk, "directions.csv"))
        start, end = (t > 1.5) & (t < 2.0), (t > 8.5)
        self.assertLess(np.max(np.abs(az[start] - 30)), 10.0, az[start])
        self.assertLess(np.median(np.abs(az[end] - 150)), 10.0, az[end])
        # Following gains over the beam left at the start: measured SI-SDR
        # +12.3 dB against +2.8 dB.
        _, x = m.read_wav(scene)
        _, ref = m.read_wav(clean)
        gain = {name: m.enhancement_table(x[:, 0], m.read_wav(os.path.join(walk, name + ".wav"))[1], ref, self.RATE)
                for name in ("enhanced", "fixed")}
        improvement = {k: v["si_sdr_out"] - v["si_sdr_in"] for k, v in gain.items()}
        print(f"\nwalking talker: SI-SDR improvement {improvement['enhanced']:+.1f} dB following, "
              f"{improvement['fixed']:+.1f} dB fixed at 30 degrees")
        self.assertGreater(improvement["enhanced"], improvement["fixed"] + 3.0)

        try:
            import matplotlib  # noqa: F401
        except ImportError:
            return
        report = subprocess.run([sys.executable, os.path.join(HERE, "..", "..", "scripts", "ovu_report.py"),
                                 "--walking", "--out", walk], capture_output=True, text=True)
        self.assertEqual(report.returncode, 0, report.stderr)
        self.assertIn("beam following the estimate", report.stdout)
        with open(os.path.join(walk, "directions.png"), "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")


class QualityFloorTests(unittest.TestCase):
    # A fixed subset of the quality suite (scripts/quality_suite.py): the
    # interferer at 30 degrees, 16 kHz, input SNR 0 dB, both arrays, babble
    # and white noise, in free field and in two rooms.
    SUBSET = [(room, rt60, geometry, 16000, 30, noise, 0)
              for room, rt60 in ((None, None), ("living room", 0.5), ("office", 0.7))
              for geometry in ("linear", "half-circle") for noise in ("babble", "white")]
    # The mean SI-SDR improvement of ovu-enhance's default configuration
    # over the subset, measured (dB).
    STORED = 2.56

    def test_mean_si_sdr_improvement_holds(self):
        if EMULATOR:
            self.skipTest("the figure is for the host build (the emulated one takes too long)")
        if os.environ.get("OVU_SANITIZED"):
            self.skipTest("the figure is for the plain host build (this one has sanitizers and is slower)")
        for program in ("espeak-ng", "sox"):
            if shutil.which(program) is None:
                self.skipTest(f"{program} is not installed (scripts/setup-deps installs it)")
        quality_suite.make_speech(WORK, rates=[16000])
        gains = []
        for key in self.SUBSET:
            _, rows = quality_suite.one_scene((BIN, None, WORK, key, ["ovu"]))
            gains.append(rows["ovu"]["si_sdr_gain"])
            print(f"{quality_suite.scene_name(key)}: {gains[-1]:+.2f} dB")
        mean = float(np.mean(gains))
        print(f"mean SI-SDR improvement {mean:+.2f} dB (stored {self.STORED:+.2f} dB)")
        # The outputs are deterministic; 0.5 dB allows other speech
        # synthesizer versions, not a worse enhancement.
        self.assertGreater(mean, self.STORED - 0.5)


class SteeringTests(unittest.TestCase):
    def test_the_look_and_the_positions_reach_the_library(self):
        # A talker at 40 degrees on a square array in diffuse noise, with
        # the exponential average and the library's smallest loading, the
        # beam that follows the statistics most closely: looking at the
        # talker must beat the default look, which takes the talker for
        # noise and cancels it. (With the front ends' default loading, 0.3,
        # or the sliding window the beam stays near delay-and-sum, and the
        # look gains 1.6 and 0.6 dB here.)
        # The square given as positions from another origin is the preset's
        # beam but for the last bits of the centred positions, which this
        # nearly singular average carries to the output (85 dB on x86_64,
        # 67 dB on armhf).
        rate = 16000
        src = path("steer-src.wav")
        m.write_wav(src, rate, speechlike(rate, 4.0, [(0.5, 1.5), (2.0, 3.5)]))
        scene, clean = path("steer-scene.wav"), path("steer-clean.wav")
        tool("ovu-sim", "--mics", "square:0.065", "--target", f"{src}:40:-26", "--diffuse", -40, "--sensor", -70,
             "--reference", clean, scene)
        _, reference = m.read_wav(clean)
        outputs = {}
        for name, options in [("look 40", ["--mics", "square:0.065", "--look", 40]),
                              ("look 90", ["--mics", "square:0.065"]),
                              ("positions", ["--mics", "0.1,0.1;0.165,0.1;0.165,0.165;0.1,0.165", "--look", 40])]:
            out = path(f"steer-{name.replace(' ', '-')}.wav")
            tool("ovu-enhance", "--quiet", "--averaging", "exponential", "--loading", "0.0001", *options, scene, out)
            outputs[name] = m.read_wav(out)[1]
        gain = m.si_sdr(outputs["look 40"], reference) - m.si_sdr(outputs["look 90"], reference)
        self.assertGreaterEqual(gain, 4.0)  # measured: 13.1 dB
        difference = outputs["positions"] - outputs["look 40"]
        self.assertGreater(10 * np.log10(np.sum(outputs["look 40"] ** 2) / np.sum(difference ** 2)), 60)


def syllables(rate, seconds, seed=3):
    """A broadband talker: noise with a speech-like low-pass tilt under
    0.2 s syllables every 0.25 s (the direction estimate wants many bins
    with the talker in them, which a few harmonics do not give)."""
    rng = np.random.default_rng(seed)
    n = int(seconds * rate)
    t = np.arange(n) / rate
    envelope = np.where(t % 0.25 < 0.2, np.sin(np.pi * (t % 0.25) / 0.2) ** 2, 0.0)
    white = rng.standard_normal(n)
    tilted = np.empty(n)
    acc = 0.0
    for i in range(n):  # one pole at 0.7
        acc = 0.7 * acc + white[i]
        tilted[i] = acc
    return 0.1 * envelope * tilted / np.std(tilted)


def read_directions(file):
    with open(file) as f:
        lines = f.read().splitlines()
    rows = [line.split(",") for line in lines[1:]]
    return lines[0], rows


class DirectionTests(unittest.TestCase):
    def test_the_csv_has_a_row_per_input_frame_and_the_talkers_direction(self):
        # 2.5 s and 37 samples: the last, partial frame has its row too.
        rate = 16000
        src = path("dir-src.wav")
        m.write_wav(src, rate, syllables(rate, 2.5)[: int(2.5 * rate) + 37 - 128])
        scene = path("dir-scene.wav")
        tool("ovu-sim", "--geometry", "half-circle", "--target", f"{src}:60:-26", "--diffuse", -46,
             "--sensor", -70, "--duration", (int(2.5 * rate) + 37) / rate, scene)
        samples = m.read_wav(scene)[1].shape[0]
        csv_file = path("dir.csv")
        tool("ovu-enhance", "--quiet", "--geometry", "half-circle", "--directions", csv_file, scene, path("dir-out.wav"))
        header, rows = read_directions(csv_file)
        self.assertEqual(header, "time_s,azimuth_deg,confidence")
        self.assertEqual(len(rows), -(-samples // FRAME))
        for i, row in enumerate(rows):
            self.assertEqual(len(row), 3)
            self.assertAlmostEqual(float(row[0]), (i + 1) * FRAME / rate, places=6)
            self.assertEqual(row[1] == "", row[2] == "")
        self.assertEqual(rows[0][1:], ["", ""])  # before any speech
        known = [(float(a), float(c)) for _, a, c in rows if a]
        self.assertGreater(len(known), len(rows) // 2)
        self.assertTrue(all(0 <= a < 360 and 0 <= c <= 1 for a, c in known))
        # Once present the estimate stays; at the end on the talker.
        first = next(i for i, row in enumerate(rows) if row[1])
        self.assertTrue(all(row[1] for row in rows[first:]))
        azimuth, confidence = known[-1]
        print(f"last estimate {azimuth:.1f} deg, confidence {confidence:.2f}")
        self.assertLess(abs(azimuth - 60), 10)
        # The times are the input's: the output's alignment does not move
        # them, and raw input gives the same file.
        tool("ovu-enhance", "--quiet", "--geometry", "half-circle", "--keep-latency", "--directions",
             path("dir-kept.csv"), scene, path("dir-kept.wav"))
        with open(scene, "rb") as f:
            data = f.read()
        raw = path("dir-scene.raw")
        with open(raw, "wb") as f:
            f.write(data[data.index(b"data") + 8:])
        tool("ovu-enhance", "--quiet", "--geometry", "half-circle", "--raw", "--rate", rate, "--directions",
             path("dir-raw.csv"), raw, path("dir-raw.out"))
        for other in ("dir-kept.csv", "dir-raw.csv"):
            with open(csv_file) as a, open(path(other)) as b:
                self.assertEqual(a.read(), b.read(), other)

    def test_follow_keeps_a_walking_talker_in_the_beam(self):
        # A talker walking from 45 to 135 degrees in 5 s around a square of
        # 6.5 cm: ten 0.5 s scenes at 45, 55, ... 135 degrees joined into
        # one, with diffuse noise and sensor noise over the whole. With
        # --follow the look goes with the talker; fixed at 45 it does not.
        rate, seconds, segments = 16000, 5.0, 10
        source = syllables(rate, seconds)
        part = len(source) // segments
        scene = np.zeros((part * segments, 4))
        reference = np.zeros(part * segments)
        for k in range(segments):
            src, out, clean = path(f"walk-src{k}.wav"), path(f"walk{k}.wav"), path(f"walk-clean{k}.wav")
            m.write_wav(src, rate, source[k * part:(k + 1) * part])
            tool("ovu-sim", "--mics", "square:0.065", "--target", f"{src}:{45 + 10 * k}", "--reference", clean, out)
            scene[k * part:(k + 1) * part] = m.read_wav(out)[1][:part]
            reference[k * part:(k + 1) * part] = m.read_wav(clean)[1][:part]
        silent, noise = path("walk-silent.wav"), path("walk-noise.wav")
        m.write_wav(silent, rate, np.zeros(part * segments))
        tool("ovu-sim", "--mics", "square:0.065", "--target", f"{silent}:90", "--diffuse", -40, "--sensor", -70, noise)
        scene += m.read_wav(noise)[1][:part * segments]
        walk = path("walk.wav")
        m.write_wav(walk, rate, scene)
        figures = {}
        for name, options in [("fixed", []), ("follow", ["--follow"])]:
            out, track = path(f"walk-{name}.wav"), path(f"walk-{name}.csv")
            tool("ovu-enhance", "--quiet", "--mics", "square:0.065", "--look", 45, *options, "--directions", track,
                 walk, out)
            figures[name] = m.si_sdr(m.read_wav(out)[1], reference)
        _, rows = read_directions(path("walk-follow.csv"))
        track = [float(a) for _, a, _ in rows if a]
        gain = figures["follow"] - figures["fixed"]
        print(f"SI-SDR: microphone 0 {m.si_sdr(scene[:, 0], reference):+.2f} dB, fixed look at 45 "
              f"{figures['fixed']:+.2f} dB, follow {figures['follow']:+.2f} dB: {gain:+.2f} dB; "
              f"estimate from {track[0]:.0f} to {track[-1]:.0f} deg")
        self.assertLess(abs(track[-1] - 135), 10)
        self.assertGreaterEqual(gain, 3.0)  # measured: 7.8 dB


class EchoToolTests(unittest.TestCase):
    """ovu-sim's loudspeaker and ovu-enhance --playback: the echo is
    cancelled, and a playback of the wrong shape is refused with one line."""

    def test_a_played_voice_is_cancelled(self):
        rate = 16000
        talker = path("echo-talker.wav")
        m.write_wav(talker, rate, speechlike(rate, 6.0, [(3.5, 5.5)]))
        scene, played, clean = path("echo-scene.wav"), path("echo-played.wav"), path("echo-clean.wav")
        tool("ovu-sim", "--rate", rate, "--target", f"{talker}:90:-36", "--sensor", -75, "--reference", clean,
             "--playback", "voice", "--playback-out", played, "--speaker-distance", 0.1, "--speaker-level", 10,
             "--speaker-delay", 30, "--seed", 4, scene)
        rate_p, p = m.read_wav(played)
        self.assertEqual((rate_p, len(p)), (rate, len(m.read_wav(scene)[1])))
        out, plain = path("echo-out.wav"), path("echo-plain.wav")
        tool("ovu-enhance", "--quiet", "--playback", played, scene, out)
        tool("ovu-enhance", "--quiet", scene, plain)
        _, x = m.read_wav(scene)
        t = m.echo_table(x[:, 0], m.read_wav(out)[1], m.read_wav(clean)[1], p, rate)
        t0 = m.echo_table(x[:, 0], m.read_wav(plain)[1], m.read_wav(clean)[1], p, rate)
        print(f"ERLE {t['erle']:.1f} dB with the playback, {t0['erle']:.1f} dB without")
        self.assertGreater(t["erle"], 20.0)
        self.assertLess(t0["erle"], 6.0)

    def test_the_demos_echo_figures_and_picture(self):
        # scripts/demo --echo, shorter: the assistant's answer from a
        # loudspeaker 5 cm behind the array in the office, the user over
        # its end; ovu_report --echo on the two runs.
        rate = 16000
        folder = path("echo-demo")
        os.makedirs(folder, exist_ok=True)
        user = path("echo-demo-user.wav")
        m.write_wav(user, rate, speechlike(rate, 5.0, [(3.0, 4.5)]))
        tool("ovu-sim", "--rate", rate, "--room", "3x3.5x2.5", "--rt60", 0.3, "--array-at", "1.35,1.575,1",
             "--reference-tail", 0.3, "--distance", 1, "--target", f"{user}:90:-38", "--sensor", -72, "--seed", 7,
             "--playback", "voice", "--playback-out", os.path.join(folder, "playback.wav"), "--speaker-distance",
             0.05, "--speaker-level", 10, "--speaker-delay", 20, "--reference", os.path.join(folder, "clean.wav"),
             os.path.join(folder, "scene.wav"))
        tool("ovu-enhance", "--quiet", "--playback", os.path.join(folder, "playback.wav"),
             os.path.join(folder, "scene.wav"), os.path.join(folder, "enhanced.wav"))
        tool("ovu-enhance", "--quiet", os.path.join(folder, "scene.wav"), os.path.join(folder, "without-playback.wav"))
        ovu_report.echo_report(argparse.Namespace(out=folder, scene="office"))
        with open(os.path.join(folder, "figures.txt")) as f:
            lines = f.read().splitlines()
        erle = [float(line.split("alone ")[1].split(" dB")[0]) for line in lines if "ERLE" in line]
        self.assertGreater(erle[0], 25.0)
        self.assertLess(erle[1], 6.0)
        self.assertGreater(os.path.getsize(os.path.join(folder, "echo.png")), 10000)

    def test_a_shorter_playback_is_padded_and_a_wrong_one_refused(self):
        rate = 16000
        scene = path("echo-short-scene.wav")
        m.write_wav(scene, rate, np.tile(speechlike(rate, 2.0, [(0.2, 1.8)])[:, None], (1, 4)) * 0.1)
        short = path("echo-short.wav")
        m.write_wav(short, rate, speechlike(rate, 0.5, [(0.0, 0.5)]) * 0.1)
        out = path("echo-short-out.wav")
        tool("ovu-enhance", "--quiet", "--playback", short, scene, out)
        self.assertEqual(len(m.read_wav(out)[1]), len(m.read_wav(scene)[1]))
        stereo, other_rate = path("echo-stereo.wav"), path("echo-8k.wav")
        m.write_wav(stereo, rate, np.zeros((rate, 2)))
        m.write_wav(other_rate, 8000, np.zeros(8000))
        for bad, says in ((stereo, "2 channels; the playback is mono"), (other_rate, "8000 Hz; the input is at 16000 Hz")):
            result = tool("ovu-enhance", "--quiet", "--playback", bad, scene, out, check=False)
            self.assertNotEqual(result.returncode, 0)
            text = result.stderr.decode()
            self.assertIn(says, text)
            self.assertEqual(text.count("\n"), 1, text)


GROUPS = {"enhance": EnhanceTests, "steering": SteeringTests, "raw": RawTests, "outputs": OutputTests, "streams": StreamTests,
          "refusals": RefusalTests, "vad": VadTests,
          "sim": SimTests, "room": RoomTests, "metrics": MetricsTests, "demo": DemoTests,
          "quality_floor": QualityFloorTests, "directions": DirectionTests, "echo": EchoToolTests}


def main(groups=None):
    """Runs the group the command line names, of `groups` (this file's by
    default; test_boards.py passes its own)."""
    global BIN, EMULATOR, WORK
    groups = groups or GROUPS
    p = argparse.ArgumentParser()
    p.add_argument("--bin-dir", required=True)
    p.add_argument("--emulator", default="")
    p.add_argument("--work", required=True)
    p.add_argument("group", choices=sorted(groups))
    a = p.parse_args()
    BIN, EMULATOR, WORK = a.bin_dir, shlex.split(a.emulator), a.work
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(WORK)
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(groups[a.group])
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(suite)
    if not result.wasSuccessful():
        return 1
    if result.testsRun > 0 and len(result.skipped) == result.testsRun:
        return 77
    return 0


if __name__ == "__main__":
    sys.exit(main())
