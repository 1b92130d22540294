"""Tests of the Python package: its output against the built tools, the
frame loop against the whole-signal call, the refusals, threads, handle
cycles, how the library is found, and installing with pip.

Run by ctest with OVU_LIBRARY (the built libovu.so), OVU_TOOLS_DIR (the
built ovu-enhance and ovu-vad) and PYTHONPATH (python/) set."""
import ctypes
import gc
import math
import os
import re
import resource
import shlex
import shutil
import signal
import stat
import struct
import subprocess
import sys
import threading
import time
import wave

import numpy as np
import pytest

import ovu
from ovu import _library

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
TOOLS = os.environ.get("OVU_TOOLS_DIR", "")
LIBRARY = os.environ.get("OVU_LIBRARY", "")


def tool(name, *args):
    path = os.path.join(TOOLS, name)
    if not os.access(path, os.X_OK):
        pytest.skip(f"{name} not built")
    result = subprocess.run([path, *map(str, args)], capture_output=True, timeout=120)
    assert result.returncode == 0, result.stderr.decode(errors="replace")
    return result


def write_wav(name, samples, rate):
    """int16 samples as 16-bit PCM, float32 as 32-bit IEEE floats."""
    a = np.asarray(samples)
    channels = 1 if a.ndim == 1 else a.shape[1]
    if a.dtype == np.int16:
        with wave.open(str(name), "wb") as w:
            w.setnchannels(channels)
            w.setsampwidth(2)
            w.setframerate(rate)
            w.writeframes(a.astype("<i2").tobytes())
        return
    data = a.astype("<f4").tobytes()
    fmt = struct.pack("<HHIIHH", 3, channels, rate, rate * 4 * channels, 4 * channels, 32)
    with open(name, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 4 + 8 + len(fmt) + 8 + len(data)) + b"WAVE")
        f.write(b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(data)) + data)


def read_wav(name):
    with wave.open(str(name), "rb") as w:
        assert w.getsampwidth() == 2
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.int16)


def scene(rate=16000, seconds=1.5, silent=0.25, seed=1):
    """Floats in -1..1, (n, 4): harmonic bursts from broadside, a noise from
    the side arriving one sample later at each microphone, sensor noise; the
    first `silent` seconds all zero (silent frames) and a length that ends
    in a partial frame."""
    rng = np.random.default_rng(seed)
    n = int(seconds * rate) + 77
    t = np.arange(n) / rate
    talk = sum(np.sin(2 * np.pi * 180 * h * t) / h for h in range(1, 6))
    talk *= (np.sin(2 * np.pi * 1.5 * t) > 0) * 0.25
    side = np.convolve(rng.standard_normal(n + 8), np.ones(4) / 4, "same") * 0.05
    x = np.stack([talk + side[4 - m:4 - m + n] for m in range(4)], axis=1)
    x += rng.standard_normal((n, 4)) * 0.003
    x[: int(silent * rate)] = 0
    return x


def int16(x):
    return np.clip(np.rint(x * 32768), -32768, 32767).astype(np.int16)


# --- the package against the tools ------------------------------------------

# (Beamformer arguments, ovu-enhance options, rate, float input, keep latency)
ENHANCE_CASES = {
    "defaults": ({"gain": 0.7}, [], 16000, False, False),
    "half_circle_exponential_gated": (
        {"geometry": "half-circle", "averaging": "exponential", "detector_gating": True,
         "suppression": 20, "gain": 1.3, "temperature": -5, "spacing_cm": 4},
        ["--geometry", "half-circle", "--averaging", "exponential", "--vad-gated",
         "--suppression", 20, "--gain", 1.3, "--temperature", -5, "--spacing-cm", 4], 8000, False, False),
    # Floats beyond -1..1 exercise the clipping.
    "float_input_clipped": ({"gain": 0.7}, [], 16000, True, False),
    "keep_latency": ({"gain": 2.0, "suppression": 0}, ["--gain", 2.0, "--suppression", 0, "--keep-latency"],
                     48000, False, True),
    "loading": ({"gain": 0.7, "averaging": "exponential", "loading": 0.05},
                ["--averaging", "exponential", "--loading", 0.05], 16000, False, False),
    # enhance() resets the handle: the dereverberation's memory and the
    # late reverberation's setting go back in.
    "reverberation": ({"gain": 0.7, "dereverb": True, "dereverb_taps": 3, "reverb_suppression": True},
                      ["--dereverb-taps", 3, "--reverb-suppression"], 32000, False, False),
}


@pytest.mark.parametrize("case", ENHANCE_CASES)
def test_enhance_equals_ovu_enhance(case, tmp_path):
    kwargs, options, rate, floats, keep = ENHANCE_CASES[case]
    x = scene(rate, seconds=1.0 if rate == 48000 else 1.5)
    if floats:
        x = (x * 4.5).astype(np.float32)  # peaks well past full scale
    else:
        x = int16(x)
    write_wav(tmp_path / "in.wav", x, rate)
    tool("ovu-enhance", "--quiet", *options, tmp_path / "in.wav", tmp_path / "out.wav")
    expected = read_wav(tmp_path / "out.wav")
    with ovu.Beamformer(rate, **kwargs) as bf:
        got = bf.enhance(x, keep_latency=keep)
    # Float input gives float32 output: the 16-bit samples over 32768.
    assert got.dtype == (np.float32 if floats else np.int16) and got.shape == (len(x),)
    if floats:
        got = (got * 32768).astype(np.int16)
    assert np.count_nonzero(got) > len(x) // 2
    np.testing.assert_array_equal(got, expected)


def test_frame_loop_equals_enhance_and_unwritten_frames_are_none():
    x = int16(scene())
    bf = ovu.Beamformer(16000)
    whole = bf.enhance(x)
    bf.reset()
    frames = -(-(len(x) + ovu.LATENCY) // ovu.FRAME)
    padded = np.zeros((frames * ovu.FRAME, 4), dtype=np.int16)
    padded[: len(x)] = x
    outputs = [bf.process(padded[i * 128:(i + 1) * 128]) for i in range(frames)]
    # Unwritten: the frames where microphone 0's last 512 samples are all
    # zero (the first 4000 samples, and the flushing zeros at the end).
    mic0 = np.concatenate([np.zeros(384, np.int16), padded[:, 0]])
    silent = [i for i in range(frames) if not mic0[i * 128:i * 128 + 512].any()]
    assert silent[:31] == list(range(31)) and len(silent) > 31
    assert [i for i, y in enumerate(outputs) if y is None] == silent
    loop = np.concatenate([np.zeros(128, np.int16) if y is None else y for y in outputs])
    np.testing.assert_array_equal(loop[ovu.LATENCY:ovu.LATENCY + len(x)], whole)
    # enhance starts from a reset handle: a second call gives the same.
    np.testing.assert_array_equal(bf.enhance(x), whole)


def echo_scene(rate=16000, seconds=1.5):
    """(n, 4) int16 microphones holding a played sound's echo 20 ms late
    (a different short path to each microphone) and, from half way, a
    talker; the (n,) int16 playback."""
    rng = np.random.default_rng(5)
    n = int(seconds * rate) + 51
    played = np.convolve(rng.standard_normal(n), np.ones(3) / 3, "same") * 0.1
    played *= np.sin(2 * np.pi * 2 * np.arange(n) / rate) ** 2
    delay = rate // 50
    x = np.zeros((n, 4))
    for m in range(4):
        x[delay + m:, m] = 0.8 * played[: n - delay - m]
    x[n // 2:] += scene(rate, seconds, silent=0.0)[n // 2:n]
    return int16(x), int16(played)


@pytest.mark.parametrize("rate", [16000, 48000])
def test_enhance_with_playback_equals_ovu_enhance_and_the_frame_loop(rate, tmp_path):
    x, played = echo_scene(rate, 1.0 if rate == 48000 else 1.5)
    write_wav(tmp_path / "in.wav", x, rate)
    write_wav(tmp_path / "played.wav", played[: len(played) - 300], rate)  # shorter: padded with silence
    tool("ovu-enhance", "--quiet", "--playback", tmp_path / "played.wav", tmp_path / "in.wav", tmp_path / "out.wav")
    expected = read_wav(tmp_path / "out.wav")
    bf = ovu.Beamformer(rate)
    got = bf.enhance(x, playback=played[: len(played) - 300])
    np.testing.assert_array_equal(got, expected)
    assert bf.echo_delay is not None and abs(bf.echo_delay - rate // 50) <= ovu.FRAME
    # The echo is cancelled: the first half (echo alone) comes out far
    # below the run without the playback once the canceller has heard a
    # quarter of a second.
    without = bf.enhance(x)
    alone = slice(rate // 4, len(x) * 45 // 100)
    assert np.sum(got[alone].astype(float) ** 2) < 0.01 * np.sum(without[alone].astype(float) ** 2)
    # The frames one by one with their playback frames give the same
    # samples; so do blocks of any length, floats and their playback.
    bf.reset()
    frames = -(-(len(x) + ovu.LATENCY) // ovu.FRAME)
    padded = np.zeros((frames * ovu.FRAME, 4), np.int16)
    padded[: len(x)] = x
    padded_played = np.zeros(frames * ovu.FRAME, np.int16)
    padded_played[: len(played) - 300] = played[: len(played) - 300]
    outputs = [bf.process(padded[i * 128:(i + 1) * 128], padded_played[i * 128:(i + 1) * 128]) for i in range(frames)]
    loop = np.concatenate([np.zeros(128, np.int16) if y is None else y for y in outputs])
    np.testing.assert_array_equal(loop[ovu.LATENCY:ovu.LATENCY + len(x)], expected)
    floats, played_floats = x.astype(np.float32) / 32768, padded_played[: len(x)].astype(np.float32) / 32768
    parts = [bf.stream(floats[i:i + 500], playback=played_floats[i:i + 500]) for i in range(0, len(x), 500)]
    streamed = np.concatenate(parts + [bf.flush()])
    np.testing.assert_array_equal((streamed * 32768).astype(np.int16), expected)


def test_silent_playback_gives_the_output_of_none_and_bad_playback_is_refused():
    x, _ = echo_scene()
    bf = ovu.Beamformer(16000)
    none = bf.enhance(x)
    np.testing.assert_array_equal(bf.enhance(x, playback=np.zeros(len(x), np.int16)), none)
    assert bf.echo_delay is None
    frame = np.zeros((128, 4), np.int16)
    for bad, error in [(np.zeros((128, 1), np.int16), ValueError), (np.zeros(127, np.int16), ValueError),
                       (np.zeros(128, np.float32), TypeError)]:
        with pytest.raises(error):
            bf.process(frame, bad)
    with pytest.raises(ValueError, match="more than"):
        bf.enhance(x, playback=np.zeros(len(x) + 1, np.int16))
    with pytest.raises(ValueError, match="mono"):
        bf.enhance(x, playback=np.zeros((len(x), 2), np.int16))
    np.testing.assert_array_equal(bf.enhance(x), none)


def test_vad_decisions_equal_ovu_vad_and_the_frame_loop(tmp_path):
    x = int16(scene()[:, 0])
    write_wav(tmp_path / "in.wav", x, 16000)
    lines = tool("ovu-vad", "--frames", "--sensitivity", "high", "--window", 20,
                 tmp_path / "in.wav").stdout.decode().split("\n")
    expected = [line.split()[1] == "1" for line in lines if line.strip()]
    vad = ovu.Vad(16000, sensitivity="high", window=20)
    got = vad.decisions(x)
    assert got.tolist() == expected and any(expected) and not all(expected)
    vad.reset()
    padded = np.zeros(len(got) * 128, np.int16)
    padded[: len(x)] = x
    assert [vad.process(padded[i * 128:(i + 1) * 128]) for i in range(len(got))] == got.tolist()


# --- configuration read back --------------------------------------------------

def test_configuration_reads_back_and_changes():
    bf = ovu.Beamformer(32000, spacing_cm=7, geometry="half-circle", temperature=-12, suppression=25,
                        averaging="exponential", detector_gating=True, gain=0.5, noise_gate_dbfs=-200)
    assert (bf.sample_rate, bf.spacing_cm, bf.geometry, bf.look) == (32000, 7, "half-circle", 90)
    assert (bf.temperature, bf.suppression, bf.averaging, bf.detector_gating, bf.gain) == \
        (-12, 25, "exponential", True, 0.5)
    assert bf.noise_gate_dbfs == -80  # limited by the library
    bf.configure(gain=1.5, averaging="sliding")
    assert (bf.gain, bf.averaging, bf.suppression) == (1.5, "sliding", 25)
    bf.set_geometry("linear")
    assert bf.geometry == "linear"
    bf.reset()  # keeps the configuration
    assert (bf.gain, bf.temperature) == (1.5, -12)


# --- look direction and microphone positions -----------------------------------

LINE_5CM = [(-0.075, 0.0), (-0.025, 0.0), (0.025, 0.0), (0.075, 0.0)]


def test_reverberation_settings_and_estimate():
    x = int16(scene(seconds=1.0))
    with ovu.Beamformer(16000) as bf:
        assert bf.reverberation() is None  # off
    with ovu.Beamformer(16000, reverb_suppression=True) as bf:
        bf.enhance(x)
        assert bf.reverberation() is None or 0.0 < bf.reverberation() < 2.0
    for bad, error in (({"dereverb": True, "dereverb_taps": 1}, ValueError), ({"dereverb_taps": 2.5}, TypeError),
                       ({"reverb_suppression": "yes"}, TypeError)):
        with pytest.raises(error):
            ovu.Beamformer(16000, **bad)
    with pytest.raises(ovu.OvuError, match="reverb setting"):
        ovu.Beamformer(16000, reverb_suppression=2)


def test_look_and_positions_reach_the_library_and_survive_a_reset():
    x = (np.random.default_rng(4).standard_normal((16000, 4)) * 3000).astype(np.int16)
    default = ovu.Beamformer(16000).enhance(x)
    # The built-in line's own positions and look 90 (as -270) are the default, to the bit.
    same = ovu.Beamformer(16000, geometry=LINE_5CM, look=-270)
    assert same.geometry == tuple(LINE_5CM) and same.look == -270
    assert np.array_equal(same.enhance(x), default)
    # enhance() starts from a reset handle: a look other than broadside is
    # applied again after it and changes the output.
    steered = ovu.Beamformer(16000, look=30)
    first = steered.enhance(x)
    assert not np.array_equal(first, default)
    assert np.array_equal(steered.enhance(x), first)
    steered.set_look(90)
    assert np.array_equal(steered.enhance(x), default)
    # Positions replace the shape until a shape is set again.
    square = ovu.Beamformer(16000, geometry=[(0, 0), (0.046, 0), (0.046, 0.046), (0, 0.046)])
    assert not np.array_equal(square.enhance(x), default)
    square.set_geometry("linear")
    assert square.geometry == "linear"
    assert np.array_equal(square.enhance(x), default)


def plane_wave_talker(azimuth, rate=16000, seconds=3.0):
    """Noise bursts (0.2 s in every 0.25 s, after 0.8 s of sensor noise)
    from azimuth degrees at the built-in 5 cm line, int16 (n, 4)."""
    rng = np.random.default_rng(5)
    n = int(seconds * rate)
    t = np.arange(n) / rate
    source = rng.standard_normal(n) * np.where((t > 0.8) & (t % 0.25 < 0.2), 0.1, 0.0)
    f = np.fft.rfftfreq(n, 1 / rate)
    spectrum = np.fft.rfft(source)
    x = np.stack([np.fft.irfft(spectrum * np.exp(2j * np.pi * f * (m - 1.5) * 0.05 * math.cos(math.radians(azimuth)) / 343.0), n)
                  for m in range(4)], axis=1)
    return int16(x + rng.standard_normal((n, 4)) * 0.001)


def test_direction_and_follow_mode():
    x = plane_wave_talker(60)
    bf = ovu.Beamformer(16000, look=120)
    assert bf.direction() is None and not bf.follow
    fixed = bf.enhance(x)
    azimuth, confidence = bf.direction()
    assert abs(azimuth - 60) < 3 and 0.25 < confidence <= 1
    # Follow mode turns the look to the talker, and stays on across the
    # reset enhance() starts with; off again, the fixed look's output.
    bf.set_follow(True)
    assert bf.follow
    followed = bf.enhance(x)
    assert not np.array_equal(followed, fixed)
    assert np.array_equal(bf.enhance(x), followed)
    bf.set_follow(False)
    assert np.array_equal(bf.enhance(x), fixed)


def test_a_refused_look_or_geometry_keeps_the_last_one():
    bf = ovu.Beamformer(16000, geometry=LINE_5CM, look=60)
    with pytest.raises(ValueError):
        bf.set_look(math.nan)
    with pytest.raises(ovu.OvuError):
        bf.set_geometry([(0, 0)] * 4)
    assert (bf.look, bf.geometry) == (60, tuple(LINE_5CM))


# --- refusals -------------------------------------------------------------------

# Refused by the library (values past the front ends' table, which the
# package lets the library judge: its own codes, positions).
REFUSALS = {
    "averaging": (lambda: ovu.Beamformer(16000, averaging=2), ovu.BF_ERR_NOISE_ESTIMATION),
    "gating": (lambda: ovu.Beamformer(16000, detector_gating=2), ovu.BF_ERR_VAD_ENABLE),
    "geometry": (lambda: ovu.Beamformer(16000, geometry=2), ovu.BF_ERR_ARRAY_GEOMETRY),
    "set_geometry": (lambda: ovu.Beamformer(16000).set_geometry(7), ovu.BF_ERR_ARRAY_GEOMETRY),
    "set_follow": (lambda: ovu.Beamformer(16000).set_follow(2), ovu.BF_ERR_FOLLOW),
    "positions_value": (lambda: ovu.Beamformer(16000, geometry=[(0, 0), (0.05, 0), (math.nan, 0), (0, 0.05)]),
                        ovu.BF_ERR_POSITION_VALUE),
    "positions_coincident": (lambda: ovu.Beamformer(16000).set_geometry([(0, 0), (0.004, 0), (0.05, 0), (0, 0.05)]),
                             ovu.BF_ERR_COINCIDENT_MICS),
    "positions_aperture": (lambda: ovu.Beamformer(16000, geometry=[(0, 0), (0.6, 0), (0.3, 0.1), (0.3, -0.1)]),
                           ovu.BF_ERR_APERTURE),
    "vad_sensitivity": (lambda: ovu.Vad(16000, sensitivity=3), -1),
}


@pytest.mark.parametrize("case", REFUSALS)
def test_refusals_raise_the_code_and_line_and_print_nothing(case, capfd):
    make, code = REFUSALS[case]
    with pytest.raises(ovu.OvuError) as info:
        make()
    assert info.value.code == code
    if code != -1:
        assert info.value.name in str(info.value)
        assert info.value.message.startswith("[ALGO_MSG_ERR]")
    assert info.value.message and info.value.message in str(info.value)
    out, err = capfd.readouterr()
    assert out == "" and err == ""


def test_a_refused_configuration_leaves_the_last_one():
    bf = ovu.Beamformer(16000, gain=0.9, suppression=12)
    with pytest.raises(ovu.OvuError):
        bf.configure(averaging=5)
    assert (bf.gain, bf.suppression) == (pytest.approx(0.9), 12)


# Values the front ends' table refuses: ovu-enhance or ovu-vad, python -m
# ovu and the package's classes refuse each in the same words, only the
# setting's name being each one's own. (tool, option, keyword, value, the
# package's call.)
SAME_REFUSALS = [
    ("ovu-enhance", "--spacing-cm", "spacing_cm", 0, lambda v: ovu.Beamformer(16000, spacing_cm=v)),
    ("ovu-enhance", "--spacing-cm", "spacing_cm", 101, lambda v: ovu.Beamformer(16000, spacing_cm=v)),
    ("ovu-enhance", "--temperature", "temperature", 1000, lambda v: ovu.Beamformer(16000, temperature=v)),
    ("ovu-enhance", "--temperature", "temperature", -41, lambda v: ovu.Beamformer(16000).configure(temperature=v)),
    ("ovu-enhance", "--suppression", "suppression", 31, lambda v: ovu.Beamformer(16000, suppression=v)),
    ("ovu-enhance", "--gain", "gain", 20, lambda v: ovu.Beamformer(16000, gain=v)),
    ("ovu-enhance", "--gain", "gain", -0.5, lambda v: ovu.Beamformer(16000).configure(gain=v)),
    ("ovu-enhance", "--loading", "loading", 2, lambda v: ovu.Beamformer(16000, loading=v)),
    ("ovu-enhance", "--loading", "loading", 1e-05, lambda v: ovu.Beamformer(16000).set_loading(v)),
    ("ovu-enhance", "--look", "look", 400, lambda v: ovu.Beamformer(16000, look=v)),
    ("ovu-enhance", "--look", "look", -361, lambda v: ovu.Beamformer(16000).set_look(v)),
    ("ovu-vad", "--window", "window", 0, lambda v: ovu.Vad(16000, window=v)),
    ("ovu-vad", "--window", "window", 101, lambda v: ovu.Vad(16000, window=v)),
]


@pytest.mark.parametrize("case", range(len(SAME_REFUSALS)))
def test_every_front_end_refuses_the_tables_values_in_the_same_words(case):
    program, option, keyword, value, make = SAME_REFUSALS[case]
    path = os.path.join(TOOLS, program)
    if not os.access(path, os.X_OK):
        pytest.skip(f"{program} not built")
    operands = ["in.wav", "out.wav"] if program == "ovu-enhance" else ["in.wav"]
    r = subprocess.run([path, option, str(value), *operands], capture_output=True, text=True, timeout=60)
    assert r.returncode == 1 and r.stderr.startswith(f"{program}: {option} must lie between"), r.stderr
    words = r.stderr.strip()[len(program) + 2:]
    if program == "ovu-enhance":
        m = subprocess.run([sys.executable, "-m", "ovu", "enhance", option, str(value), "in.wav", "out.wav"],
                           capture_output=True, text=True, timeout=60)
        assert (m.returncode, m.stderr.strip()) == (1, f"python -m ovu: {words}")
    with pytest.raises(ValueError) as info:
        make(value)
    assert str(info.value) == words.replace(option, keyword)


def test_rates_outside_the_table_are_refused_before_the_library():
    for make in (lambda: ovu.Beamformer(44100), lambda: ovu.Vad(44100)):
        with pytest.raises(ValueError, match=r"^unsupported rate 44100 Hz; supported: 8000, 16000, 32000 or 48000 Hz$"):
            make()


def test_the_defaults_are_the_tables_and_the_tools_shown_defaults():
    from ovu import defaults as D
    assert (D.GEOMETRY, D.AVERAGING, D.DETECTOR_GATING, D.VAD_SENSITIVITY) == ("linear", "exponential", False, "middle")
    bf = ovu.Beamformer(16000)
    assert (bf.spacing_cm, bf.look, bf.temperature, bf.suppression, bf.loading) == \
        (D.SPACING_CM, D.LOOK, D.TEMPERATURE, D.SUPPRESSION, D.LOADING)
    assert bf.gain == pytest.approx(D.GAIN)
    vad = ovu.Vad(16000)
    assert (vad.window, vad.sensitivity) == (D.VAD_WINDOW, D.VAD_SENSITIVITY)
    path = os.path.join(TOOLS, "ovu-enhance")
    if os.access(path, os.X_OK):
        shown = subprocess.run([path, "--help"], capture_output=True, text=True, timeout=60).stderr
        for option, value in (("--spacing-cm N", D.SPACING_CM), ("--temperature C", D.TEMPERATURE),
                              ("--gain G", f"{D.GAIN:g}"), ("--suppression N", D.SUPPRESSION)):
            line = next(l for l in shown.splitlines() if l.strip().startswith(option))
            assert line.rstrip().endswith(f"({value})"), line


FRAME = np.zeros((128, 4), np.int16)
ARGUMENT_ERRORS = {
    "frame_dtype": (lambda bf, v: bf.process(FRAME.astype(np.float32)), TypeError),
    "frame_shape": (lambda bf, v: bf.process(FRAME[:, :3]), ValueError),
    "frame_transposed": (lambda bf, v: bf.process(FRAME.T), ValueError),
    "enhance_channels": (lambda bf, v: bf.enhance(np.zeros((500, 2), np.int16)), ValueError),
    "enhance_int32": (lambda bf, v: bf.enhance(np.zeros((500, 4), np.int32)), TypeError),
    "enhance_nan": (lambda bf, v: bf.enhance(np.full((500, 4), np.nan)), ValueError),
    "spacing_float": (lambda bf, v: ovu.Beamformer(16000, spacing_cm=5.5), TypeError),
    "rate_negative": (lambda bf, v: ovu.Beamformer(-16000), ValueError),
    "geometry_name": (lambda bf, v: ovu.Beamformer(16000, geometry="circle"), ValueError),
    "geometry_positions_shape": (lambda bf, v: ovu.Beamformer(16000, geometry=np.zeros((4, 3))), ValueError),
    "geometry_positions_text": (lambda bf, v: ovu.Beamformer(16000, geometry=[("a", "b")] * 4), TypeError),
    "set_geometry_three": (lambda bf, v: bf.set_geometry([(0, 0), (0.05, 0), (0, 0.05)]), ValueError),
    "look_text": (lambda bf, v: ovu.Beamformer(16000, look="north"), TypeError),
    "set_look_bool": (lambda bf, v: bf.set_look(True), TypeError),
    "set_follow_text": (lambda bf, v: bf.set_follow("on"), TypeError),
    "configure_unknown": (lambda bf, v: bf.configure(look=90), TypeError),
    "vad_frame_shape": (lambda bf, v: v.process(np.zeros(64, np.int16)), ValueError),
    "vad_frame_dtype": (lambda bf, v: v.process(np.zeros(128, np.uint8)), TypeError),
    "vad_signal_stereo": (lambda bf, v: v.decisions(np.zeros((300, 2), np.int16)), ValueError),
    "vad_channels": (lambda bf, v: ovu.Vad(16000, channels=3), ValueError),
}


@pytest.mark.parametrize("case", ARGUMENT_ERRORS)
def test_argument_errors_are_raised_before_the_library_is_called(case, monkeypatch):
    call, error = ARGUMENT_ERRORS[case]
    bf, vad = ovu.Beamformer(16000), ovu.Vad(16000)

    def no_library(*args):
        raise AssertionError("the library was called")

    gc.collect()  # no finaliser of an earlier handle runs in between
    with monkeypatch.context() as patch:
        patch.setattr(_library, "call", no_library)
        patch.setattr(_library, "library", no_library)
        with pytest.raises(error):
            call(bf, vad)
    bf.close()


def test_a_closed_handle_is_refused():
    bf = ovu.Beamformer(16000)
    bf.close()
    bf.close()
    for use in (lambda: bf.process(FRAME), lambda: bf.enhance(np.zeros((10, 4), np.int16)), bf.reset,
                lambda: bf.gain):
        with pytest.raises(ValueError, match="closed"):
            use()


def test_constants_match_the_header():
    with open(os.path.join(SOURCE, "include", "ovu.h")) as f:
        header = dict(re.findall(r"#define\s+((?:BF_|VAD_SENSITIVITY_|OVU_\w+_ALIGNMENT)\w*)\s+(0x[0-9a-fA-F]+|\d+)u",
                                 f.read()))
    assert len(header) > 20
    for name, value in header.items():
        assert getattr(ovu, name) == int(value, 0), name


# --- threads and handle cycles -------------------------------------------------

def test_one_handle_from_two_threads_is_serialised():
    x = int16(scene(seconds=1.0))
    bf = ovu.Beamformer(16000)
    alone = bf.enhance(x)
    results, errors = [None] * 4, []

    def work(k):
        try:
            results[k] = bf.enhance(x)
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    for r in results:
        np.testing.assert_array_equal(r, alone)


# A program that prints from one thread while another calls the library:
# every printed line reaches its standard output, and the refusals' messages
# are the library's lines for those calls, never a printed look-alike.
PRINTER_AND_CALLER = r"""
import os, sys, threading, numpy as np, ovu
lines, stop = 64, threading.Event()
def printer():
    for k in range(lines):
        os.write(1, b"[ALGO_MSG_ERR] printed by another thread %d\n" % k)
        stop.wait(0.002)
t = threading.Thread(target=printer)
x = np.ones((16000, 4), np.int16) * 1000
bf = ovu.Beamformer(16000)
t.start()
refusals = set()
while t.is_alive():
    bf.enhance(x)
    try:
        bf.set_follow(2)
    except ovu.OvuError as e:
        refusals.add(e.message)
t.join()
print("refusals", sorted(refusals), file=sys.stderr)
"""


def test_other_threads_printing_lose_nothing_and_refusals_carry_only_their_own_line():
    r = subprocess.run([sys.executable, "-c", PRINTER_AND_CALLER], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    printed = [line for line in r.stdout.splitlines() if "printed by another thread" in line]
    assert len(printed) == 64, r.stdout
    assert r.stderr.strip() == "refusals ['[ALGO_MSG_ERR] [BF] follow setting is not allowed, only for 0 or 1!!']"


def test_lines_of_a_call_inside_another_stay_with_it():
    # As when the garbage collector frees a handle in the middle of enhance:
    # the inner call's lines are its own, the outer capture's its own.
    with _library.captured() as outer:
        ovu.Beamformer(16000).close()
    assert outer.lines == []
    bf = ovu.Beamformer(16000)
    with _library.captured() as outer:
        _, inner = _library.call("OvuBf_Setfollow", bf._handle, 3)
        _library.library().OvuBf_Setloading(bf._handle, ctypes.c_float(7.0))
    assert inner == ["[ALGO_MSG_ERR] [BF] follow setting is not allowed, only for 0 or 1!!"]
    assert outer.lines == ["[ALGO_MSG_ERR] [BF] loading setting is not allowed, it should be between 0.0001 and 1!!"]


def test_an_interrupt_in_the_line_sink_is_raised_once_the_call_returns():
    # A signal's exception raised while the sink runs (Ctrl-C during a
    # call that prints) would be lost inside ctypes.
    class Interrupting(list):
        def append(self, line):
            raise KeyboardInterrupt

    bf = ovu.Beamformer(16000)
    with pytest.raises(KeyboardInterrupt):
        with _library.captured():
            _library._local.open[-1] = Interrupting()
            assert _library.library().OvuBf_Setfollow(bf._handle, 3) == ovu.BF_ERR_FOLLOW
    bf.set_follow(True)  # nothing left pending


def test_a_forked_child_reports_its_own_refusal():
    ovu.Beamformer(16000).close()
    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            try:
                ovu.Beamformer(16000).set_follow(2)
            except ovu.OvuError as e:
                status = 0 if e.code == ovu.BF_ERR_FOLLOW and "follow setting" in e.message else 1
        finally:
            os._exit(status)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0


def test_library_lines_outside_the_package_go_to_standard_output():
    # A direct call through ovu.library() prints as the library does.
    r = subprocess.run([sys.executable, "-c", "import ovu; ovu.library().OvuBf_Config(None, None)"],
                       capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"[ALGO_MSG_ERR] [BF] The configuration parameter is NULL!!\r\n"


def rss_kib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


def test_ten_thousand_handle_cycles_keep_memory_and_descriptors():
    frame = int16(scene(seconds=0.1)[:128])

    def cycle():
        bf = ovu.Beamformer(16000)
        bf.process(frame)
        del bf
        ovu.Vad(16000).process(frame[:, 0])

    for _ in range(500):
        cycle()
    gc.collect()
    before, fds = rss_kib(), len(os.listdir("/proc/self/fd"))
    for _ in range(10000):
        cycle()
    gc.collect()
    # One leaked beamformer buffer is about 1 MB: a leak per cycle would
    # show as gigabytes.
    assert rss_kib() - before < 4096
    assert len(os.listdir("/proc/self/fd")) == fds


# --- finding the library, installing ---------------------------------------------

def run_python(code, env_changes, cwd=None):
    env = {k: v for k, v in os.environ.items() if k not in ("OVU_LIBRARY", "LD_LIBRARY_PATH")}
    env.update(env_changes)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env,
                          cwd=cwd, timeout=60)


def copy_package(dest):
    shutil.copytree(os.path.join(SOURCE, "python", "ovu"), dest / "ovu",
                    ignore=shutil.ignore_patterns("__pycache__", "libovu.so*"))
    return dest


def test_library_lookup_order(tmp_path):
    show = "import ovu; print(ovu.library_path())"
    # The variable, and then only it.
    r = run_python(show, {"OVU_LIBRARY": str(tmp_path / "none.so")})
    assert r.returncode != 0 and "LibraryNotFoundError" in r.stderr
    assert f"OVU_LIBRARY={tmp_path / 'none.so'} (no such file)" in r.stderr
    # Beside the package.
    beside = copy_package(tmp_path / "beside")
    shutil.copy(LIBRARY, beside / "ovu" / "libovu.so")
    r = run_python(show, {"PYTHONPATH": str(beside)})
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == str(beside / "ovu" / "libovu.so")
    # The system loader.
    plain = copy_package(tmp_path / "plain")
    r = run_python(show, {"PYTHONPATH": str(plain), "LD_LIBRARY_PATH": os.path.dirname(LIBRARY)})
    assert r.returncode == 0 and r.stdout.strip() == "libovu.so.0", r.stderr
    # Nowhere: every place tried is named.
    r = run_python(show, {"PYTHONPATH": str(plain)})
    if r.returncode == 0:
        pytest.skip(f"a libovu is installed on this system ({r.stdout.strip()})")
    for place in ("beside the package: " + str(plain / "ovu" / "libovu.so.0"),
                  "the system loader: libovu.so.0", "the system loader: libovu.so", "OVU_LIBRARY"):
        assert place in r.stderr


def test_pip_installs_offline_and_the_installed_package_runs(tmp_path):
    source = tmp_path / "source"
    shutil.copytree(os.path.join(SOURCE, "python"), source,
                    ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info"))
    r = subprocess.run([sys.executable, "-m", "pip", "install", "--quiet", "--no-build-isolation", "--no-index",
                        "--no-deps", "--target", str(tmp_path / "site"), str(source)],
                       capture_output=True, text=True, timeout=240,
                       env={**os.environ, "PIP_ROOT_USER_ACTION": "ignore", "PIP_NO_CACHE_DIR": "1"})
    assert r.returncode == 0, r.stderr
    r = run_python("import numpy as np, ovu; print(ovu.__file__); "
                   "print(ovu.Beamformer(16000).enhance(np.ones((300, 4), np.int16) * 1000).shape)",
                   {"PYTHONPATH": str(tmp_path / "site"), "OVU_LIBRARY": LIBRARY}, cwd=str(tmp_path))
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == [str(tmp_path / "site" / "ovu" / "__init__.py"), "(300,)"]


def test_the_readmes_install_lines_run_on_debian(tmp_path):
    # The lines of the README's Python section, as a newcomer runs them
    # after scripts/demo, from the top of a copy of the tree.
    with open(os.path.join(SOURCE, "README.md")) as f:
        block = re.search(r"### From Python.*?```sh\n(.*?)```", f.read(), re.S).group(1)
    shutil.copytree(os.path.join(SOURCE, "python"), tmp_path / "python",
                    ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info", "libovu.so*"))
    (tmp_path / "build" / "demo" / "src").mkdir(parents=True)
    os.symlink(LIBRARY, tmp_path / "build" / "demo" / "src" / "libovu.so")
    env = {k: v for k, v in os.environ.items() if k not in ("OVU_LIBRARY", "PYTHONPATH")}
    env.update(PIP_NO_CACHE_DIR="1", PIP_ROOT_USER_ACTION="ignore")
    output = ""
    for line in filter(None, (l.strip() for l in block.splitlines())):
        words = shlex.split(line, comments=True)
        extra = {}
        while words and re.match(r"^[A-Z_]+=", words[0]):
            key, _, value = words.pop(0).partition("=")
            extra[key] = value
        if words[0] == "python3":
            words[0] = sys.executable
        elif words[0] == "pip":
            words[:1] = [sys.executable, "-m", "pip"]
        r = subprocess.run(words, cwd=tmp_path, env={**env, **extra}, capture_output=True, text=True, timeout=240)
        assert r.returncode == 0, (line, r.stderr)
        output = r.stdout
    assert output.strip() == str(tmp_path / "build" / "demo" / "src" / "libovu.so")


def test_module_command_equals_ovu_enhance(tmp_path):
    pytest.importorskip("soundfile")
    x = int16(scene(seconds=1.0) * 1.5)
    write_wav(tmp_path / "in.wav", x, 16000)
    # The defaults, then options the module passes on (the loading among them).
    for options in ([], ["--loading", "0.05", "--vad-gated", "--averaging", "sliding"]):
        tool("ovu-enhance", "--quiet", "--geometry", "half-circle", *options, tmp_path / "in.wav",
             tmp_path / "tool.wav")
        r = subprocess.run([sys.executable, "-m", "ovu", "enhance", "--geometry", "half-circle", *options,
                            str(tmp_path / "in.wav"), str(tmp_path / "py.wav")], capture_output=True, text=True,
                           timeout=120)
        assert r.returncode == 0 and r.stdout == "", r.stderr
        np.testing.assert_array_equal(read_wav(tmp_path / "py.wav"), read_wav(tmp_path / "tool.wav"))
    # A refusal: a message and status 1, no traceback.
    r = subprocess.run([sys.executable, "-m", "ovu", "enhance", "--gain", "-1", str(tmp_path / "in.wav"),
                        str(tmp_path / "bad.wav")], capture_output=True, text=True, timeout=120)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", "python -m ovu: --gain must lie between 0 and 16, not -1\n")
    assert not (tmp_path / "bad.wav").exists()


def test_module_command_takes_a_playback_as_ovu_enhance(tmp_path):
    pytest.importorskip("soundfile")
    x, played = echo_scene()
    write_wav(tmp_path / "in.wav", x, 16000)
    write_wav(tmp_path / "played.wav", played[:-200], 16000)
    tool("ovu-enhance", "--quiet", "--playback", tmp_path / "played.wav", tmp_path / "in.wav", tmp_path / "tool.wav")
    r = subprocess.run([sys.executable, "-m", "ovu", "enhance", "--playback", str(tmp_path / "played.wav"),
                        str(tmp_path / "in.wav"), str(tmp_path / "py.wav")], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0 and r.stdout == "", r.stderr
    np.testing.assert_array_equal(read_wav(tmp_path / "py.wav"), read_wav(tmp_path / "tool.wav"))
    write_wav(tmp_path / "two.wav", np.stack([played, played], axis=1), 16000)
    write_wav(tmp_path / "fast.wav", played, 48000)
    for playback, message in ((tmp_path / "two.wav", "two.wav has 2 channels; the playback is mono"),
                              (tmp_path / "fast.wav", "fast.wav is at 48000 Hz; the input is at 16000 Hz")):
        r = subprocess.run([sys.executable, "-m", "ovu", "enhance", "--playback", str(playback),
                            str(tmp_path / "in.wav"), str(tmp_path / "bad.wav")], capture_output=True, text=True,
                           timeout=120)
        assert r.returncode == 1 and r.stderr.endswith(message + "\n"), r.stderr
        assert not (tmp_path / "bad.wav").exists()


def test_module_command_takes_look_and_mics_as_ovu_enhance(tmp_path):
    pytest.importorskip("soundfile")
    x = int16(scene(seconds=1.0) * 1.5)
    write_wav(tmp_path / "in.wav", x, 16000)

    def module(*options, out="py.wav"):
        return subprocess.run([sys.executable, "-m", "ovu", "enhance", *options, str(tmp_path / "in.wav"),
                               str(tmp_path / out)], capture_output=True, text=True, timeout=120)

    assert module().returncode == 0
    broadside = read_wav(tmp_path / "py.wav")
    # Each preset and a layout of one's own, with looks on either side of
    # 0 and past 180; the look alone on the built-in line.
    for options in (["--look", "40", "--mics", "square:0.065"], ["--mics", "circle:0.03", "--look", "200"],
                    ["--mics", "0,0;0.04,0;0.04,0.03;0.01,0.05", "--look", "-30"],
                    ["--mics", "half-circle", "--look", "60"], ["--mics", "linear"], ["--look", "120"]):
        tool("ovu-enhance", "--quiet", *options, tmp_path / "in.wav", tmp_path / "tool.wav")
        r = module(*options)
        assert r.returncode == 0 and r.stdout == "", (options, r.stderr)
        got = read_wav(tmp_path / "py.wav")
        np.testing.assert_array_equal(got, read_wav(tmp_path / "tool.wav"), err_msg=" ".join(options))
        if options != ["--mics", "linear"]:  # the preset is the built-in line as positions
            assert np.any(got != broadside), options
    # Refusals, as ovu-enhance refuses them: a message and status 1, no
    # traceback, no file.
    for options, message in (
            (["--mics", "square"], "--mics wants x,y;x,y;x,y;x,y in metres, linear, half-circle, square:SIDE or "
                                   "circle:RADIUS, not 'square'"),
            (["--mics", "0,0;0.04,0;0.04"], "--mics wants four positions x,y;x,y;x,y;x,y in metres"),
            (["--mics", "0,0;0.04,0;0.04,x;0,0.04"], "--mics microphone 2 y wants a number, not 'x'"),
            (["--mics", "circle:2"], "--mics circle must lie between 0.005 and 1, not 2"),
            (["--mics", "square:0.05", "--geometry", "linear"], "--mics replaces --geometry and --spacing-cm"),
            (["--mics", "square:0.05", "--spacing-cm", "5"], "--mics replaces --geometry and --spacing-cm"),
            (["--look", "400"], "--look must lie between -360 and 360, not 400"),
            (["--look", "nan"], "--look wants a number, not 'nan'"),
            (["--mics", "0,0;0.002,0;0.04,0.03;0,0.04"], "OvuBf_Setgeometry returned 0x10000320"),
            (["--mics", "0,0;0.6,0;0.04,0.03;0,0.04"], "OvuBf_Setgeometry returned 0x10000321")):
        r = module(*options, out="bad.wav")
        assert (r.returncode, r.stdout) == (1, ""), options
        assert r.stderr.startswith("python -m ovu: " + message) and "Traceback" not in r.stderr, r.stderr
        assert not (tmp_path / "bad.wav").exists()


def run_both(args, cwd, stdin=None, stdout=subprocess.PIPE, preexec_fn=None):
    """ovu-enhance and python -m ovu enhance on the same arguments (IN and
    OUT of the folder cwd): [(status, stdout, stderr's lines without the
    program's name)] for each."""
    path = os.path.join(TOOLS, "ovu-enhance")
    if not os.access(path, os.X_OK):
        pytest.skip("ovu-enhance not built")
    results = []
    for command, program in (([path], "ovu-enhance"), ([sys.executable, "-m", "ovu", "enhance"], "python -m ovu")):
        source = open(os.path.join(cwd, stdin), "rb") if stdin else subprocess.DEVNULL
        sink = open(os.path.join(cwd, stdout), "ab") if isinstance(stdout, str) else stdout
        r = subprocess.run(command + args, cwd=cwd, stdin=source, stdout=sink, stderr=subprocess.PIPE, timeout=120,
                           preexec_fn=preexec_fn)
        for f in (source, sink):
            if hasattr(f, "close"):
                f.close()
        lines = r.stderr.decode(errors="replace").splitlines()
        results.append((r.returncode, r.stdout, [l[len(program) + 2:] if l.startswith(program + ": ") else l
                                                 for l in lines]))
    return results


def folder_state(folder):
    def content(name):
        path = os.path.join(folder, name)
        if not os.path.isfile(path):
            return None
        with open(path, "rb") as f:
            return f.read(), stat.S_IMODE(os.stat(path).st_mode)
    return {name: content(name) for name in os.listdir(folder)}


def test_module_command_refuses_what_ovu_enhance_refuses_in_its_words(tmp_path):
    pytest.importorskip("soundfile")
    x = int16(scene(seconds=0.5))
    write_wav(tmp_path / "in.wav", x, 16000)
    os.link(tmp_path / "in.wav", tmp_path / "same.wav")
    whole = (tmp_path / "in.wav").read_bytes()
    (tmp_path / "cut.wav").write_bytes(whole[: len(whole) // 2])
    y = scene(seconds=0.5).astype(np.float32)
    y[4800, 1] = np.nan
    write_wav(tmp_path / "nan.wav", y, 16000)
    (tmp_path / "good.wav").write_bytes(b"a good file that must survive")
    (tmp_path / "locked.wav").write_bytes(b"read-only")
    os.chmod(tmp_path / "locked.wav", 0o444)
    (tmp_path / "folder").mkdir()
    cases = [
        (["in.wav", "in.wav"], {}, "the output in.wav is the input file; choose another output name"),
        (["in.wav", "same.wav"], {}, "the output same.wav is the input file; choose another output name"),
        (["-", "in.wav"], {"stdin": "in.wav"}, "the output in.wav is the input file; choose another output name"),
        (["in.wav", "-"], {"stdout": "in.wav"}, "standard output is the input file; send it elsewhere"),
        (["in.wav", "locked.wav"], {}, "cannot write locked.wav: Permission denied"),
        (["in.wav", "/dev/full"], {}, "cannot write /dev/full: No space left on device"),
        (["in.wav", "folder"], {}, "cannot write folder: it is a folder"),
        (["in.wav", "nowhere/out.wav"], {}, "cannot write nowhere/out.wav: No such file or directory"),
        (["none.wav", "good.wav"], {}, "cannot read none.wav: No such file or directory"),
        (["folder", "good.wav"], {}, "cannot read folder: it is a folder"),
        (["cut.wav", "good.wav"], {}, "cannot read cut.wav: the file is truncated (shorter than its header says); "
                                      "if only its header is damaged, 'sox in.wav out.wav' rewrites it"),
        (["-", "good.wav"], {"stdin": "cut.wav"}, "cannot read standard input: the file is truncated (shorter than "
                                                  "its header says); if only its header is damaged, 'sox in.wav "
                                                  "out.wav' rewrites it"),
        (["nan.wav", "good.wav"], {}, "cannot read nan.wav: frame 4800 (at 0.300 s) holds a sample that is not a "
                                      "finite number (NaN or infinity)"),
        # The disk fills while the new file is written: the old one stays.
        (["in.wav", "good.wav"], {"preexec_fn": lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))},
         "cannot write good.wav: File too large"),
    ]
    for args, streams, message in cases:
        before = folder_state(tmp_path)
        for status, out, lines in run_both(args, tmp_path, **streams):
            assert (status, lines) == (1, [message]), (args, lines)
            assert out in (b"", None), args
            assert folder_state(tmp_path) == before, args


def test_module_command_writes_as_ovu_enhance_writes(tmp_path):
    pytest.importorskip("soundfile")
    write_wav(tmp_path / "in.wav", int16(scene(seconds=0.5)), 16000)
    (tool_out, _, _), (module_out, _, _) = run_both(["-", "-"], tmp_path, stdin="in.wav")
    assert tool_out == module_out == 0
    # Standard input and output, a pipe on each side.
    (_, tool_bytes, _), (_, module_bytes, _) = run_both(["-", "-"], tmp_path, stdin="in.wav")
    assert module_bytes == tool_bytes and len(tool_bytes) > 1000
    # Over an existing file: its mode stays, no temporary file is left.
    (tmp_path / "out.wav").write_bytes(b"old")
    os.chmod(tmp_path / "out.wav", 0o640)
    r = subprocess.run([sys.executable, "-m", "ovu", "enhance", "in.wav", "out.wav"], cwd=tmp_path,
                       capture_output=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "out.wav").read_bytes() == tool_bytes
    assert stat.S_IMODE(os.stat(tmp_path / "out.wav").st_mode) == 0o640
    assert [n for n in os.listdir(tmp_path) if ".part-" in n] == []


def test_module_command_interrupted_leaves_the_old_file(tmp_path):
    # A signal while the new file is under way: the temporary file goes,
    # the old one stays, and the command ends by the signal.
    pytest.importorskip("soundfile")
    write_wav(tmp_path / "in.wav", int16(scene(seconds=60.0)), 16000)
    for sig in (signal.SIGTERM, signal.SIGUSR1):
        (tmp_path / "out.wav").write_bytes(b"old")
        p = subprocess.Popen([sys.executable, "-m", "ovu", "enhance", "in.wav", "out.wav"], cwd=tmp_path,
                             stderr=subprocess.PIPE)
        deadline = time.time() + 60
        while time.time() < deadline and not any(".part-" in n for n in os.listdir(tmp_path)):
            time.sleep(0.005)
        p.send_signal(sig)
        assert p.wait(timeout=60) == -sig, p.stderr.read()
        p.stderr.close()
        assert sorted(os.listdir(tmp_path)) == ["in.wav", "out.wav"]
        assert (tmp_path / "out.wav").read_bytes() == b"old"


def test_the_readme_example_runs_and_lowers_the_pauses(tmp_path):
    pytest.importorskip("matplotlib")
    with open(os.path.join(SOURCE, "python", "README.md")) as f:
        code = re.search(r"## A complete example.*?```python\n(.*?)```", f.read(), re.S).group(1)
    (tmp_path / "example.py").write_text(code)
    r = subprocess.run([sys.executable, "example.py"], capture_output=True, text=True, cwd=tmp_path, timeout=120)
    assert r.returncode == 0, r.stderr
    levels = {line[:13].strip(): [float(v) for v in re.findall(r"(-?[0-9.]+) dBFS", line)]
              for line in r.stdout.splitlines()}
    assert levels["enhanced"][1] < levels["microphone 0"][1] - 5
    assert (tmp_path / "example.png").stat().st_size > 10000
