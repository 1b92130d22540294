"""Figures of merit and pictures for ovu's command-line tools.

One place for every number the demo prints and the tests check:

* si_sdr(estimate, reference): scale-invariant signal-to-distortion ratio.
* speech_and_pause_frames(reference): 20 ms frames where the clean
  reference is active (within 25 dB of its loud frames) or silent (more
  than 50 dB below them).
* snr(signal, reference): speech power over noise power, the noise power
  measured in the reference's pauses and subtracted from the power in its
  speech frames. The same estimate for the microphone and the output.
* enhancement_table(mic0, output, reference): SI-SDR and SNR before and
  after, the level change in speech pauses (noise attenuation) and on
  speech.
* tone_levels(signal, rate, freqs): narrow-band levels of probe tones,
  which measure_beam_pattern() uses to read the beam's response to a
  source at each azimuth off ovu-sim and ovu-enhance runs.
* plot_spectrograms(), plot_beam_pattern(): the demo's two pictures.

Audio files are 16-bit PCM WAV, read and written with the standard
library's wave module. numpy is required; matplotlib only for the plots.
"""

import csv
import os
import subprocess
import wave

import numpy as np

FRAME_S = 0.02


def read_wav(path):
    """Returns (rate, samples) with samples in [-1, 1): shape (n,) for
    mono, (n, channels) otherwise."""
    with wave.open(path, "rb") as w:
        if w.getsampwidth() != 2:
            raise ValueError(f"{path}: not 16-bit PCM")
        rate, channels = w.getframerate(), w.getnchannels()
        data = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float64) / 32768.0
    if channels > 1:
        data = data.reshape(-1, channels)
    return rate, data


def write_wav(path, rate, samples):
    """Writes samples in [-1, 1) (shape (n,) or (n, channels)) as 16-bit
    PCM, rounded and clipped."""
    samples = np.asarray(samples, dtype=np.float64)
    channels = 1 if samples.ndim == 1 else samples.shape[1]
    pcm = np.clip(np.round(samples * 32768.0), -32768, 32767).astype("<i2")
    with wave.open(path, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(pcm.tobytes())


def _trim(*signals):
    n = min(len(s) for s in signals)
    return [np.asarray(s[:n], dtype=np.float64) for s in signals]


def si_sdr(estimate, reference):
    """Scale-invariant SDR in dB (both signals made zero-mean)."""
    estimate, reference = _trim(estimate, reference)
    estimate = estimate - estimate.mean()
    reference = reference - reference.mean()
    alpha = np.dot(estimate, reference) / np.dot(reference, reference)
    target = alpha * reference
    residual = estimate - target
    return 10.0 * np.log10(np.dot(target, target) / max(np.dot(residual, residual), 1e-30))


def frame_power(signal, rate):
    n = int(round(FRAME_S * rate))
    frames = len(signal) // n
    x = np.asarray(signal[: frames * n], dtype=np.float64).reshape(frames, n)
    return np.mean(x * x, axis=1)


def speech_and_pause_frames(reference, rate):
    """Boolean masks over 20 ms frames: speech and pause of the clean
    reference."""
    p = frame_power(reference, rate)
    loud = np.percentile(p, 95)
    return p > loud * 10 ** (-25 / 10), p < loud * 10 ** (-50 / 10)


def snr(signal, reference, rate):
    """Speech-to-noise ratio in dB, the noise taken from the reference's
    pauses."""
    signal, reference = _trim(signal, reference)
    speech, pause = speech_and_pause_frames(reference, rate)
    p = frame_power(signal, rate)
    noise = p[pause].mean()
    speech_power = max(p[speech].mean() - noise, 1e-30)
    return 10.0 * np.log10(speech_power / max(noise, 1e-30))


def _level_db(power):
    return 10.0 * np.log10(max(power, 1e-30))


def enhancement_table(mic0, output, reference, rate):
    """The demo's figures as a dict of floats (dB)."""
    mic0, output, reference = _trim(mic0, output, reference)
    speech, pause = speech_and_pause_frames(reference, rate)
    if not pause.any() or not speech.any():
        raise ValueError("the reference needs both speech and pauses")
    p_in, p_out = frame_power(mic0, rate), frame_power(output, rate)
    return {
        "si_sdr_in": si_sdr(mic0, reference),
        "si_sdr_out": si_sdr(output, reference),
        "snr_in": snr(mic0, reference, rate),
        "snr_out": snr(output, reference, rate),
        "pause_level_in": _level_db(p_in[pause].mean()),
        "pause_level_out": _level_db(p_out[pause].mean()),
        "pause_attenuation": _level_db(p_in[pause].mean()) - _level_db(p_out[pause].mean()),
        "speech_gain": _level_db(p_out[speech].mean()) - _level_db(p_in[speech].mean()),
    }


def format_table(t):
    lines = [
        f"{'':32}{'mic 0':>10}{'output':>10}{'change':>10}",
        f"{'SI-SDR (dB)':32}{t['si_sdr_in']:10.1f}{t['si_sdr_out']:10.1f}{t['si_sdr_out'] - t['si_sdr_in']:+10.1f}",
        f"{'SNR (dB)':32}{t['snr_in']:10.1f}{t['snr_out']:10.1f}{t['snr_out'] - t['snr_in']:+10.1f}",
        f"{'level in speech pauses (dBFS)':32}{t['pause_level_in']:10.1f}{t['pause_level_out']:10.1f}"
        f"{t['pause_level_out'] - t['pause_level_in']:+10.1f}",
        f"noise attenuation in speech pauses: {t['pause_attenuation']:.1f} dB"
        f" (speech level changed by {t['speech_gain']:+.1f} dB)",
    ]
    return "\n".join(lines)


def tone_levels(signal, rate, freqs):
    """Levels in dB of the given tones: the peak of a Hann-windowed
    spectrum within 2 % of each frequency."""
    x = np.asarray(signal, dtype=np.float64)
    spectrum = np.abs(np.fft.rfft(x * np.hanning(len(x)))) ** 2
    bins = np.fft.rfftfreq(len(x), 1.0 / rate)
    levels = []
    for f in freqs:
        near = (bins > f * 0.98) & (bins < f * 1.02)
        levels.append(_level_db(spectrum[near].max()))
    return np.array(levels)


def probe_tones(rate, seconds, freqs, dbfs=-20.0):
    """A sum of equal sines at the given frequencies, at dbfs RMS."""
    t = np.arange(int(seconds * rate)) / rate
    x = sum(np.sin(2 * np.pi * f * t) for f in freqs)
    return x * (10 ** (dbfs / 20) / np.sqrt(np.mean(x * x)))


def run_tool(command, emulator=()):
    """Runs a tool (with the cross-compiling emulator in front, if any);
    raises with its error line on failure."""
    result = subprocess.run(list(emulator) + list(command), capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"{' '.join(command)} failed: {result.stderr.strip()}")
    return result


def measure_beam_pattern(sim, enhance, workdir, azimuths, freqs, rate=16000, seconds=3.0,
                         geometry="linear", spacing_cm=5, emulator=(), with_look_gain=False):
    """Output level against source azimuth, in dB relative to the look
    direction (90 degrees), one row per azimuth and one column per
    frequency. Each azimuth is a separate scene: probe tones from there in
    weak diffuse noise, enhanced with the suppressor off; the levels are
    read over the last half, after the beam has adapted. With
    with_look_gain, also returns the look direction's gain per frequency:
    output level minus the level at microphone 0 (dB)."""
    os.makedirs(workdir, exist_ok=True)
    probe = os.path.join(workdir, "probe.wav")
    write_wav(probe, rate, probe_tones(rate, seconds, freqs))
    array = ["--geometry", geometry, "--spacing-cm", str(spacing_cm)]
    levels = {}
    for az in sorted(set(list(azimuths) + [90])):
        scene, out = os.path.join(workdir, f"scene-{az}.wav"), os.path.join(workdir, f"out-{az}.wav")
        run_tool([sim, "--rate", str(rate), "--target", f"{probe}:{az}", "--diffuse", "-50",
                  "--sensor", "-80", "--seed", "3"] + array + [scene], emulator)
        run_tool([enhance, "--quiet", "--suppression", "0"] + array + [scene, out], emulator)
        _, y = read_wav(out)
        levels[az] = tone_levels(y[len(y) // 2:], rate, freqs)
        if az == 90:
            _, x = read_wav(scene)
            look_in = tone_levels(x[len(x) // 2:, 0], rate, freqs)
    look = levels[90]
    pattern = np.array([levels[az] - look for az in azimuths])
    return (pattern, look - look_in) if with_look_gain else pattern


def plot_spectrograms(path, rate, mic0, output, title=""):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(2, 1, figsize=(10, 6.5), sharex=True, sharey=True)
    for ax, x, name in ((axes[0], mic0, "microphone 0"), (axes[1], output, "ovu-enhance output")):
        ax.specgram(x, NFFT=512, Fs=rate, noverlap=384, cmap="magma", vmin=-130, vmax=-30)
        ax.set_title(name)
        ax.set_ylabel("frequency (Hz)")
    axes[1].set_xlabel("time (s)")
    if title:
        fig.suptitle(title)
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


def plot_beam_pattern(path, azimuths, freqs, pattern, title=""):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(8, 5))
    for column, f in enumerate(freqs):
        ax.plot(azimuths, pattern[:, column], marker="o", markersize=3, label=f"{f:g} Hz")
    ax.axvline(90, color="grey", linestyle=":", linewidth=1)
    ax.set_xlabel("source azimuth (degrees; 90 = look direction)")
    ax.set_ylabel("output level re look direction (dB)")
    ax.set_xticks(range(0, 181, 30))
    ax.grid(True, alpha=0.3)
    ax.legend()
    if title:
        ax.set_title(title)
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


def read_directions(path):
    """ovu-enhance --directions: arrays of time, azimuth and confidence, NaN
    where there was no estimate yet."""
    times, azimuths, confidences = [], [], []
    with open(path, newline="") as f:
        for row in csv.DictReader(f):
            times.append(float(row["time_s"]))
            azimuths.append(float(row["azimuth_deg"]) if row["azimuth_deg"] else np.nan)
            confidences.append(float(row["confidence"]) if row["confidence"] else np.nan)
    return np.array(times), np.array(azimuths), np.array(confidences)


def angle_error(estimate, truth):
    """The absolute difference of two azimuths in degrees, the short way round."""
    return np.abs((estimate - truth + 180.0) % 360.0 - 180.0)


def echo_periods(playback, reference, rate, tail_s=0.3):
    """Boolean masks over 20 ms frames for an echo scene: far end alone
    (playback heard, or its echo still decaying within tail_s, while the
    talker pauses), double talk (both), near end alone (the talker, no
    playback within tail_s before)."""
    playback, reference = _trim(playback, reference)
    speech, pause = speech_and_pause_frames(reference, rate)
    p = frame_power(playback, rate)
    loud = np.percentile(p, 95) if p.any() else 0.0
    far = p > loud * 10 ** (-30 / 10) if loud > 0 else np.zeros_like(p, dtype=bool)
    held = int(round(tail_s / FRAME_S))
    recent = np.array([far[max(0, i - held):i + 1].any() for i in range(len(far))])
    return recent & pause, far & speech, speech & ~recent


def _frames_of(signal, mask, rate):
    n = int(round(FRAME_S * rate))
    keep = np.repeat(mask, n)
    x = np.asarray(signal[: len(keep)], dtype=np.float64)
    return x[keep[: len(x)]]


def echo_table(mic0, output, reference, playback, rate, skip_s=1.0, output_without=None):
    """Figures of an echo scene (dB): ERLE in far-end-only frames after the
    first skip_s, the talker's SI-SDR improvement and level change in double
    talk, and, with the output of the same scene run without playback, the
    SI-SDR of near-end-only frames against it."""
    signals = [mic0, output, reference, playback] + ([output_without] if output_without is not None else [])
    signals = _trim(*signals)
    mic0, output, reference, playback = signals[:4]
    far_only, double, near_only = echo_periods(playback, reference, rate)
    far_only[: int(round(skip_s / FRAME_S))] = False
    t = {}
    if far_only.any():
        t["erle"] = _level_db(np.mean(_frames_of(mic0, far_only, rate) ** 2)) - \
            _level_db(np.mean(_frames_of(output, far_only, rate) ** 2))
    if double.any():
        r, x, y = (_frames_of(s, double, rate) for s in (reference, mic0, output))
        t["dt_si_sdr_gain"] = si_sdr(y, r) - si_sdr(x, r)
        t["dt_talker_level"] = 20.0 * np.log10(max(abs(np.dot(y, r)), 1e-30) / max(abs(np.dot(x, r)), 1e-30))
    if near_only.any() and output_without is not None:
        r, y, z = (_frames_of(s, near_only, rate) for s in (reference, output, signals[4]))
        t["near_si_sdr_change"] = si_sdr(y, r) - si_sdr(z, r)
    return t


def erle_over_time(mic0, output, rate, window_s=0.5):
    """ERLE against time: (times, dB) over windows of window_s, for the
    far-end-only stretches of a scene."""
    mic0, output = _trim(mic0, output)
    n = int(round(window_s * rate))
    frames = len(mic0) // n
    a = np.asarray(mic0[: frames * n]).reshape(frames, n)
    b = np.asarray(output[: frames * n]).reshape(frames, n)
    erle = 10 * np.log10(np.maximum(np.mean(a * a, axis=1), 1e-30) / np.maximum(np.mean(b * b, axis=1), 1e-30))
    return (np.arange(frames) + 0.5) * window_s, erle


def active_speech_level(signal, rate):
    """The active speech level in dBFS (RMS over the time speech is
    active), by ITU-T P.56 method B: the envelope of |x| through two
    first-order smoothers of 0.03 s, activity against thresholds 2^-15 to
    2^0 of full scale with a hangover of 0.2 s, and the level where the
    activity's level stands the margin of 15.9 dB over the threshold,
    interpolated in dB between the thresholds around it. -inf for
    silence."""
    x = np.asarray(signal, dtype=np.float64)
    if not x.size or not np.any(x):
        return float("-inf")
    g = np.exp(-1.0 / (rate * 0.03))
    # q: the envelope after both smoothers, run as one filter pass each.
    a = np.abs(x) * (1.0 - g)
    p = _one_pole(a, g)
    q = _one_pole(p * (1.0 - g), g)
    hangover = int(round(0.2 * rate))
    energy = np.dot(x, x)
    margin = 15.9
    index = np.arange(len(x))
    previous = None
    for j in range(16):
        c = 2.0 ** (j - 15)
        active = q >= c
        if not active.any():
            break
        # A sample counts while an active one lies within the hangover before it.
        last = np.maximum.accumulate(np.where(active, index, -hangover - 1))
        count = np.count_nonzero(index - last <= hangover)
        level = 10.0 * np.log10(energy / count)
        delta = level - 20.0 * np.log10(c)
        if delta <= margin:
            if previous is None:
                return level
            # Between the last threshold above the margin and this one.
            level0, delta0 = previous
            share = (delta0 - margin) / (delta0 - delta)
            return level0 + share * (level - level0)
        previous = (level, delta)
    return previous[0] if previous else float("-inf")


def _one_pole(x, g):
    """y[n] = g y[n-1] + x[n]."""
    try:
        from scipy.signal import lfilter
        return lfilter([1.0], [1.0, -g], x)
    except ImportError:
        y = np.empty_like(x)
        acc = 0.0
        for i, v in enumerate(x):
            acc = g * acc + v
            y[i] = acc
        return y
