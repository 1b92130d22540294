"""The package on real boards' terms: blocks of any length from a sound
card (Beamformer.stream and flush), float32 out for float in, gain control
and the detector's level-relative floor, and the wheel that carries the
library, installed into a fresh virtual environment.

Run by ctest as tests/python's other file is (OVU_LIBRARY, PYTHONPATH)."""
import os
import shutil
import subprocess
import sys

import numpy as np
import pytest

import ovu

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
LIBRARY = os.environ.get("OVU_LIBRARY", "")


def scene(rate=16000, seconds=3.0, level=0.1, seed=2):
    """(n, 4) floats: harmonic bursts in two sentences, broadside, over
    sensor noise 40 dB under them; leading silence; a partial last frame."""
    rng = np.random.default_rng(seed)
    n = int(seconds * rate) + 77
    t = np.arange(n) / rate
    talk = sum(np.sin(2 * np.pi * 180 * h * t) / h for h in range(1, 6))
    on = ((t % 1.5) > 0.3) & ((t % 1.5) < 1.2)
    swell = 0.5 - 0.5 * np.cos(2 * np.pi * (t % 0.2) / 0.2)
    x = (level * talk * on * swell)[:, None] + level * 0.01 * rng.standard_normal((n, 4))
    x[: rate // 4] = 0.0
    return x


def int16(x):
    return np.clip(np.rint(x * 32768), -32768, 32767).astype(np.int16)


@pytest.mark.parametrize("block", [480, 1024, 1, 129])
def test_streamed_blocks_and_flush_equal_enhance(block):
    x = int16(scene())
    bf = ovu.Beamformer(16000)
    whole = bf.enhance(x)
    for keep in (False, True):
        expected = bf.enhance(x, keep_latency=keep)
        parts = [bf.stream(x[i:i + block], keep_latency=keep) for i in range(0, len(x), block)]
        parts.append(bf.flush())
        assert all(p.dtype == np.int16 for p in parts)
        np.testing.assert_array_equal(np.concatenate(parts), expected)
        # Each block returns what is ready: the whole frames given so far,
        # less the latency.
        for k in range(1, len(parts) - 1):
            ready = max(0, (min(k * block, len(x)) // 128) * 128 - (0 if keep else 768))
            assert sum(len(p) for p in parts[:k]) == ready
    # A second stream starts afresh, like a second enhance().
    again = np.concatenate([bf.stream(x[i:i + block]) for i in range(0, len(x), block)] + [bf.flush()])
    np.testing.assert_array_equal(again, whole)
    assert bf.flush().shape == (0,)


def test_float_in_gives_float32_out():
    x = scene()
    bf = ovu.Beamformer(16000)
    y = bf.enhance(x)
    assert y.dtype == np.float32
    np.testing.assert_array_equal(y, bf.enhance(int16(x)).astype(np.float32) / 32768)
    streamed = np.concatenate([bf.stream(x[i:i + 480]) for i in range(0, len(x), 480)] +
                              [bf.flush()])
    assert streamed.dtype == np.float32
    np.testing.assert_array_equal(streamed, y)


def test_gain_control_raises_a_quiet_talker_and_off_changes_nothing():
    x = int16(scene(seconds=8.0, level=0.003))
    plain = ovu.Beamformer(16000).enhance(x)
    bf = ovu.Beamformer(16000, agc=-26, agc_max_gain=30)
    assert bf.agc == -26
    raised = bf.enhance(x)
    later = slice(5 * 16000, None)
    rise = 10 * np.log10(np.mean(raised[later].astype(float) ** 2) / np.mean(plain[later].astype(float) ** 2))
    assert rise > 15
    assert np.abs(raised).max() <= 29205
    bf.set_agc(None)
    assert bf.agc is None
    np.testing.assert_array_equal(bf.enhance(x), plain)
    for kwargs, words in (({"agc": -5}, "agc must lie between -40 and -10, not -5"),
                          ({"agc": -26, "agc_max_gain": 50}, "agc_max_gain must lie between 0 and 40, not 50")):
        with pytest.raises(ValueError, match=words):
            ovu.Beamformer(16000, **kwargs)
    with pytest.raises(TypeError):
        bf.set_agc("loud")


def test_detector_floor_finds_a_quiet_talker():
    x = int16(scene(seconds=6.0, level=0.003)[:, 0])
    assert not ovu.Vad(16000).decisions(x).any()
    vad = ovu.Vad(16000, floor=15)
    assert vad.floor == 15
    found = vad.decisions(x)
    assert found.mean() > 0.2
    with pytest.raises(ValueError, match="floor must lie between 3 and 30, not 2"):
        ovu.Vad(16000, floor=2)


def test_the_wheel_carries_the_library_into_a_fresh_venv(tmp_path):
    # python -m build from Debian's packages, then a new virtual environment
    # that sees Debian's numpy, the wheel installed offline, and the
    # library found beside the installed package with nothing set.
    if subprocess.run([sys.executable, "-c", "import build, wheel"], capture_output=True).returncode != 0:
        pytest.skip("python3-build or python3-wheel is not installed (scripts/setup-deps installs them)")
    made = subprocess.run([sys.executable, os.path.join(SOURCE, "python", "build_wheel.py"), LIBRARY,
                           str(tmp_path / "dist")], capture_output=True, text=True, timeout=240)
    assert made.returncode == 0, made.stderr
    wheel = made.stdout.strip()
    assert wheel.endswith(".whl") and "linux" in os.path.basename(wheel)
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], check=True, timeout=240)
    env = {k: v for k, v in os.environ.items() if k not in ("OVU_LIBRARY", "PYTHONPATH", "LD_LIBRARY_PATH")}
    env.update(PIP_NO_CACHE_DIR="1", PIP_ROOT_USER_ACTION="ignore", PIP_DISABLE_PIP_VERSION_CHECK="1")
    python = str(venv / "bin" / "python")
    r = subprocess.run([python, "-m", "pip", "install", "--quiet", "--no-index", "--no-deps", wheel],
                       capture_output=True, text=True, env=env, timeout=240)
    assert r.returncode == 0, r.stderr
    code = ("import numpy as np, ovu; print(ovu.library_path()); "
            "x = np.arange(4000 * 4, dtype=np.int64).reshape(4000, 4) % 2000 - 1000; "
            "print(ovu.Beamformer(16000).enhance(x.astype(np.int16)).astype(np.int64).sum())")
    r = subprocess.run([python, "-c", code], capture_output=True, text=True, env=env, cwd=tmp_path, timeout=120)
    assert r.returncode == 0, r.stderr
    where, checksum = r.stdout.split()
    assert where.startswith(str(venv)) and where.endswith(os.path.join("ovu", "libovu.so.0"))
    x = np.arange(4000 * 4, dtype=np.int64).reshape(4000, 4) % 2000 - 1000
    assert int(checksum) == int(ovu.Beamformer(16000).enhance(x.astype(np.int16)).astype(np.int64).sum())


def test_module_command_takes_agc_as_ovu_enhance(tmp_path):
    tools = os.environ.get("OVU_TOOLS_DIR", "")
    enhance = os.path.join(tools, "ovu-enhance")
    if not os.access(enhance, os.X_OK):
        pytest.skip("ovu-enhance not built")
    pytest.importorskip("soundfile")
    import soundfile
    soundfile.write(tmp_path / "in.wav", int16(scene(seconds=4.0, level=0.003)), 16000, subtype="PCM_16")
    for options in (["--agc", "-26"], ["--agc", "-30", "--agc-max-gain", "20"]):
        subprocess.run([enhance, "--quiet", *options, tmp_path / "in.wav", tmp_path / "tool.wav"], check=True)
        r = subprocess.run([sys.executable, "-m", "ovu", "enhance", *options, tmp_path / "in.wav",
                            tmp_path / "module.wav"], capture_output=True, text=True)
        assert r.returncode == 0, r.stderr
        assert (tmp_path / "module.wav").read_bytes() == (tmp_path / "tool.wav").read_bytes()
    for options, words in ((["--agc", "-5"], "--agc must lie between -40 and -10, not -5"),
                           (["--agc-max-gain", "20"], "--agc-max-gain goes with --agc")):
        r = subprocess.run([sys.executable, "-m", "ovu", "enhance", *options, tmp_path / "in.wav",
                            tmp_path / "x.wav"], capture_output=True, text=True)
        assert r.returncode == 1 and words in r.stderr, r.stderr
