#!/usr/bin/env bash
# The PipeWire route, headless: a private D-Bus session, pipewire and
# wireplumber in a private runtime folder, a four-channel null sink standing
# in for the array, the shipped filter-chain drop-in aimed at it. pw-play
# plays work/in.wav into the sink; pw-record records the "Beamformed
# microphone" source into work/out.wav.
#
# Usage: pipewire_route.sh WORK PLUGIN_DIR CONFIG_DIR RATE [CONFIG [GRAPH_RATE [POSITIONS [SPEAKER]]]]
# RATE: the recording's; CONFIG: the drop-in (ovu-beamformer.conf);
# GRAPH_RATE: the graph's clock (RATE); POSITIONS: the stand-in array's
# channels, comma-separated (FL,FR,RL,RR), which work/in.wav holds.
# SPEAKER "speaker": a mono null sink stands in for the loudspeaker too,
# the default sink, and pw-play plays work/played.wav into it beside
# work/in.wav into the array (for ovu-beamformer-echo.conf, whose array
# is found by name).
# Exit status 77 (skipped) when the services cannot start.
set -u
work=$1 plugin_dir=$2 config_dir=$3 rate=$4
config=${5:-ovu-beamformer.conf} graph_rate=${6:-$4} positions=${7:-FL,FR,RL,RR} speaker=${8:-}
skip() { echo "skipped: $*"; for f in "$work"/*.log; do echo "--- $f"; tail -n 20 "$f"; done; exit 77; }
fail() { echo "FAILED: $*"; for f in "$work"/*.log; do echo "--- $f"; tail -n 40 "$f"; done; exit 1; }
for p in dbus-daemon pipewire wireplumber pw-play pw-record pw-cli; do
  command -v "$p" >/dev/null || skip "$p is not installed"
done

export XDG_RUNTIME_DIR=$work/run XDG_CONFIG_HOME=$work/config XDG_STATE_HOME=$work/state
export LADSPA_PATH=$plugin_dir PIPEWIRE_DEBUG=2 WIREPLUMBER_DEBUG=2
unset PIPEWIRE_REMOTE PIPEWIRE_RUNTIME_DIR DISPLAY WAYLAND_DISPLAY
mkdir -p "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME/pipewire/pipewire.conf.d" "$XDG_STATE_HOME"
chmod 700 "$XDG_RUNTIME_DIR"

# The shipped drop-in, aimed at the stand-in array's monitor (the echo
# drop-in's combined source finds the array by name).
sed -e 's|target.object *= *"alsa_[^"]*"|target.object = "ovu_test_array"\n        stream.capture.sink = true|' \
  -e 's|node.name = "alsa_input[^"]*"|node.name = "ovu_test_array"|' \
  -e 's|\(combine.audio.position = \[ AUX0 AUX1 AUX2 AUX3 \]\)|\1\n              stream.capture.sink = true|' \
  "$config_dir/$config" >"$XDG_CONFIG_HOME/pipewire/pipewire.conf.d/ovu-beamformer.conf"
speaker_sink=
if [ "$speaker" = speaker ]; then
  # Preferred to the array as the default sink.
  speaker_sink="
  { factory = adapter
    args = {
      factory.name     = support.null-audio-sink
      node.name        = \"ovu_test_speaker\"
      media.class      = Audio/Sink
      audio.rate       = $graph_rate
      audio.position   = [ MONO ]
      priority.session = 2000
      object.linger    = true
    }
  }"
fi
cat >"$XDG_CONFIG_HOME/pipewire/pipewire.conf.d/test-array.conf" <<CONF
context.properties = { default.clock.rate = $graph_rate default.clock.allowed-rates = [ $graph_rate ] }
context.objects = [
  { factory = adapter
    args = {
      factory.name     = support.null-audio-sink
      node.name        = "ovu_test_array"
      media.class      = Audio/Sink
      audio.rate       = $graph_rate
      audio.position   = [ ${positions//,/ } ]
      priority.session = 100
      object.linger    = true
    }
  }$speaker_sink
]
CONF

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; }
trap cleanup EXIT

export DBUS_SESSION_BUS_ADDRESS=unix:path=$XDG_RUNTIME_DIR/bus
dbus-daemon --session --nofork --nopidfile --address="$DBUS_SESSION_BUS_ADDRESS" >"$work/dbus.log" 2>&1 &
pids+=($!)
pipewire >"$work/pipewire.log" 2>&1 &
pids+=($!)
pw_pid=$!
for _ in $(seq 50); do [ -S "$XDG_RUNTIME_DIR/pipewire-0" ] && break; sleep 0.1; done
[ -S "$XDG_RUNTIME_DIR/pipewire-0" ] || skip "pipewire did not start"
wireplumber >"$work/wireplumber.log" 2>&1 &
wp_pid=$!
pids+=($wp_pid)

nodes() { pw-cli ls Node 2>/dev/null; }
for _ in $(seq 100); do nodes | grep -q '"ovu_test_array"' && break; sleep 0.1; done
kill -0 "$pw_pid" 2>/dev/null || skip "pipewire exited"
nodes | grep -q '"ovu_test_array"' || skip "pipewire runs but its objects did not appear"
sleep 0.5
kill -0 "$wp_pid" 2>/dev/null || skip "wireplumber exited"
for _ in $(seq 100); do nodes | grep -q '"ovu_beamformed"' && break; sleep 0.1; done
nodes | grep -q '"ovu_beamformed"' || fail "the filter-chain source ovu_beamformed did not appear"
sleep 1  # wireplumber links the capture side to the array

pw-record --target ovu_beamformed --rate "$rate" --channels 1 --format s16 "$work/out.wav" \
  >"$work/pw-record.log" 2>&1 &
rec=$!
pids+=($rec)
sleep 1
if [ "$speaker" = speaker ]; then
  # The playback starts first; the scene holds its echo later than the
  # start-up of two players can differ.
  timeout 30 pw-play --target ovu_test_speaker --channel-map MONO "$work/played.wav" \
    >"$work/pw-play-speaker.log" 2>&1 &
  played=$!
  pids+=($played)
fi
timeout 30 pw-play --target ovu_test_array --channel-map "$positions" "$work/in.wav" \
  >"$work/pw-play.log" 2>&1 || fail "pw-play failed"
if [ "$speaker" = speaker ]; then wait "$played" || fail "pw-play of the playback failed"; fi
sleep 1
kill -INT "$rec"
wait "$rec"
[ -s "$work/out.wav" ] || fail "pw-record wrote nothing"
exit 0
