"""The front ends' defaults: those of ovu-enhance, the LADSPA plugin and
its PipeWire and ALSA configurations, chosen from the quality suite's
free-field and room scenes. The C front ends take them from
include/ovu_front_ends.h; these are its values, and the package's tests
compare the two. A Beamformer is configured with these, whatever
OvuBf_Init leaves."""

GEOMETRY = "linear"
SPACING_CM = 5
TEMPERATURE = 20
AVERAGING = "exponential"
LOADING = 0.3
SUPPRESSION = 10
DETECTOR_GATING = False
NOISE_GATE_DBFS = -80
# The output gain differs: ovu-enhance keeps the library's 0.7, the
# plugin and the package give 1.
TOOL_GAIN = 0.7
GAIN = 1.0
