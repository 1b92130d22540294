#!/usr/bin/env bash
# The ALSA route: the shipped asound.conf snippet, with the array replaced
# by a "file" PCM that reads four 16-bit channels from work/in.raw on a
# "null" slave. arecord records 2 s from the "beamformed" PCM into
# work/out.wav.
#
# Usage: alsa_route.sh WORK PLUGIN_DIR CONFIG_DIR RATE [board]
# (the plugin runs at 16000 Hz). With "board", work/in.raw holds the eight
# channels of a board and the snippet's ovu_board_mics picks four of them.
# Exit status 77 (skipped) when arecord or ALSA's configuration is missing.
set -u
work=$1 plugin_dir=$2 config_dir=$3 board=${5:-}
command -v arecord >/dev/null || { echo "skipped: arecord is not installed"; exit 77; }
alsa_conf=/usr/share/alsa/alsa.conf
[ -f "$alsa_conf" ] || { echo "skipped: $alsa_conf is missing"; exit 77; }

if [ "$board" = board ]; then
  array='s|^pcm.ovu_array .*|pcm.ovu_array "ovu_board_mics"|'
  file='s|^pcm.ovu_board .*|pcm.ovu_board { type plug slave { pcm "ovu_test_file" format S16_LE channels 8 rate 16000 } }|'
else
  array='s|^pcm.ovu_array .*|pcm.ovu_array { type plug slave { pcm "ovu_test_file" format S16_LE channels 4 rate 16000 } }|'
  file='s|^pcm.ovu_board .*||'
fi
sed -e "$array" -e "$file" \
    -e "s|path \"[^\"]*\"|path \"$plugin_dir\"|" "$config_dir/asound-ovu.conf" >"$work/asound.conf"
cat >>"$work/asound.conf" <<CONF
pcm.ovu_test_file {
    type file
    slave.pcm "null"
    file "/dev/null"
    infile "$work/in.raw"
    format "raw"
}
CONF

export ALSA_CONFIG_PATH=$alsa_conf:$work/asound.conf
timeout 60 arecord -q -D beamformed -f S16_LE -c 1 -r 16000 -s 32000 "$work/out.wav" >"$work/arecord.log" 2>&1
status=$?
cat "$work/arecord.log"
[ $status -eq 0 ] || { echo "FAILED: arecord exited with $status"; exit 1; }
