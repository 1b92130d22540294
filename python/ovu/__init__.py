"""ovu: speech enhancement for a four-microphone array, over libovu.

    import ovu
    bf = ovu.Beamformer(16000, spacing_cm=5, geometry="linear")
    y = bf.enhance(x)          # x: (n, 4) int16, or floats in -1..1

The library is loaded on first use: the file named by OVU_LIBRARY if that is
set (and then only it), else a libovu.so.0 or libovu.so beside this package,
else the system loader's libovu.so.0 or libovu.so.
"""
from ._library import (ENV_LIBRARY, LibraryNotFoundError, OvuError, library, library_path,
                       OVU_BF_BUFFER_ALIGNMENT, OVU_VAD_BUFFER_ALIGNMENT, OVU_ECHO_BUFFER_ALIGNMENT,
                       STATUS_NAMES)
from . import _library as _L
from .beamformer import FRAME, LATENCY, MICS, Beamformer, to_int16
from .vad import Vad

__version__ = "0.1.0"

for _name in list(vars(_L)):
    if _name.startswith(("BF_", "VAD_SENSITIVITY_")):
        globals()[_name] = getattr(_L, _name)

__all__ = ["Beamformer", "Vad", "OvuError", "LibraryNotFoundError", "library", "library_path",
           "to_int16", "FRAME", "MICS", "LATENCY", "ENV_LIBRARY", "OVU_BF_BUFFER_ALIGNMENT",
           "OVU_VAD_BUFFER_ALIGNMENT", "OVU_ECHO_BUFFER_ALIGNMENT", "STATUS_NAMES"] + \
          sorted(n for n in vars(_L) if n.startswith(("BF_", "VAD_SENSITIVITY_")))
