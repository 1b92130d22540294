"""The front ends' defaults and accepted values: those of ovu-enhance,
ovu-vad, the LADSPA plugin and its PipeWire and ALSA configurations, and of
this package. They are read from front_ends.txt beside this file, the table
the C front ends are built from, so every front end takes the same values
and refuses the others in the same words. A Beamformer is configured with
these defaults, whatever OvuBf_Init leaves."""
import math
import numbers
import os

TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "front_ends.txt")


class Setting:
    """One row: kind ("whole", "number" or "choice"), default (None for
    none), lo and hi (None outside a range), choices (for a choice)."""

    def __init__(self, name, kind, default, accepted):
        self.name, self.kind = name, kind
        self.lo = self.hi = None
        self.choices = ()
        if kind == "choice":
            self.choices = tuple(accepted)
        elif len(accepted) == 3 and accepted[1] == "..":
            self.lo, self.hi = (self._number(v) for v in (accepted[0], accepted[2]))
        elif accepted != ["-"]:
            raise ValueError(f"{TABLE}: {name}: the accepted values are 'LOW .. HIGH' or -, not {accepted}")
        self.default = None if default == "-" else default if kind == "choice" else self._number(default)

    def _number(self, text):
        return int(text) if self.kind == "whole" else float(text)


def _read(path):
    settings = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            fields = line.split()
            if not fields or fields[0].startswith("#"):
                continue
            if len(fields) < 4 or fields[1] not in ("whole", "number", "choice"):
                raise ValueError(f"{path}: a row is NAME whole|number|choice DEFAULT ACCEPTED, not {line.strip()!r}")
            settings[fields[0]] = Setting(fields[0], fields[1], fields[2], fields[3:])
    return settings


SETTINGS = _read(TABLE)

GEOMETRY = SETTINGS["geometry"].default
SPACING_CM = SETTINGS["spacing_cm"].default
TEMPERATURE = SETTINGS["temperature_c"].default
LOOK = SETTINGS["look_degrees"].default
AVERAGING = SETTINGS["averaging"].default
LOADING = SETTINGS["loading"].default
SUPPRESSION = SETTINGS["suppression"].default
DETECTOR_GATING = SETTINGS["vad_gated"].default == "yes"
NOISE_GATE_DBFS = SETTINGS["noise_gate_dbfs"].default
GAIN = SETTINGS["gain"].default
SAMPLE_RATES = tuple(int(r) for r in SETTINGS["sample_rate_hz"].choices)
VAD_WINDOW = SETTINGS["vad_window"].default
VAD_SENSITIVITY = SETTINGS["vad_sensitivity"].default
AGC_MAX_GAIN = SETTINGS["agc_max_gain_db"].default


def _or(words):
    words = list(words)
    return ", ".join(words[:-1]) + " or " + words[-1] if len(words) > 1 else words[0]


def rates_text():
    """"8000, 16000, 32000 or 48000 Hz", as the tools say it."""
    return _or(str(r) for r in SAMPLE_RATES) + " Hz"


def check_rate(rate):
    """A sample rate of the table, as an int; ValueError otherwise."""
    if int(rate) not in SAMPLE_RATES:
        raise ValueError(f"unsupported rate {rate} Hz; supported: {rates_text()}")
    return int(rate)


def _parse(text, whole):
    """A number from a command line's text, as strtol or strtod reads it
    there (the whole text; none that Python alone would take); None when
    it is none."""
    if text != text.rstrip() or "_" in text:
        return None
    try:
        return int(text, 10) if whole else float(text)
    except ValueError:
        return None


def check(setting, value, label=None):
    """`value` of the row `setting`, checked as the tools check it, under the
    name `label` (the setting's own by default). Returns the value (int,
    float or the choice); raises TypeError for a value of the wrong type and
    ValueError for one the row refuses, in the tools' words."""
    row = SETTINGS[setting]
    label = label or setting
    if row.kind == "choice":
        if value not in row.choices:
            raise ValueError(f"{label} is {_or(row.choices)}, not {value!r}")
        return value
    whole = row.kind == "whole"
    wants = f"{label} wants {'a whole number' if whole else 'a number'}, not "
    if isinstance(value, bool) or not isinstance(value, numbers.Integral if whole else numbers.Real):
        raise TypeError(wants + repr(value))
    value = int(value) if whole else float(value)
    if not math.isfinite(value):
        raise ValueError(wants + f"{value}")
    return _in_range(row, label, value, f"{value}" if whole else f"{value:g}")


def check_text(setting, text, label):
    """The same for a value given as text on a command line, read and quoted
    as the tools read and quote it."""
    row = SETTINGS[setting]
    if row.kind == "choice":
        return check(setting, text, label)
    whole = row.kind == "whole"
    value = _parse(text, whole)
    if value is None or not math.isfinite(value):
        raise ValueError(f"{label} wants {'a whole number' if whole else 'a number'}, not {text!r}")
    return _in_range(row, label, value, text)


def _in_range(row, label, value, shown):
    if row.lo is not None and not row.lo <= value <= row.hi:
        raise ValueError(f"{label} must lie between {row.lo:g} and {row.hi:g}, not {shown}")
    return value
