#!/usr/bin/env bash
# The Windows leg of the tests: cross-builds the bridge and its tests, then runs them under
# Wine in a private, headless prefix with a PulseAudio server of its own (Wine's audio goes
# through it): the unit tests, the WASAPI layer against null sinks, and the black-box HTTP
# tests against the .exe. Arguments go to ctest (e.g. -R Surround runs those tests only).
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/windows/build.sh --tests >/dev/null

work=$(mktemp -d /tmp/vorna-wine.XXXXXX)
# shellcheck source=wine-env.sh
source scripts/windows/wine-env.sh "$work"
pulse_pid=""
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  [ -n "$pulse_pid" ] && kill "$pulse_pid" 2>/dev/null && wait "$pulse_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

echo "-- preparing a Wine prefix"
wineboot -i </dev/null >/dev/null 2>&1
wineserver -w

# Two null sinks, the first the default, whose monitors the WASAPI tests record; and a
# microphone, a source made of a third sink's monitor.
pulseaudio --daemonize=no --exit-idle-time=-1 -n --use-pid-file=no --log-target=stderr \
  --load=module-native-protocol-unix \
  --load="module-null-sink sink_name=vorna_test_speakers sink_properties=device.description=Vorna_Test_Speakers" \
  --load="module-null-sink sink_name=vorna_test_headset sink_properties=device.description=Vorna_Test_Headset" \
  --load="module-null-sink sink_name=vorna_test_mic_feed sink_properties=device.description=Vorna_Test_Mic_Feed" \
  --load="module-remap-source master=vorna_test_mic_feed.monitor source_name=vorna_test_mic source_properties=device.description=Vorna_Test_Mic" \
  </dev/null >"$work/pulse.log" 2>&1 &
pulse_pid=$!
for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
pactl set-default-sink vorna_test_speakers
# The default input stays the default sink's monitor, which the engine test records.
pactl set-default-source vorna_test_speakers.monitor
export VORNA_TEST_PULSE=1

# Wine's services and its desktop process would otherwise start with the first test that needs
# them and hold its output pipe, so ctest would wait for them: start them first, with nothing
# inherited.
wineserver -p </dev/null >/dev/null 2>&1
wine cmd /c exit </dev/null >/dev/null 2>&1
wine explorer /desktop </dev/null >/dev/null 2>&1 &
# Left out under Wine, and only here: stopping the reconnect loop while its session is still
# resolving or connecting corrupts the heap in about one run of three (a crash as the next
# thread starts). The Linux legs, AddressSanitizer's included, run it; the fault is open.
ctest --test-dir build/windows --output-on-failure -j"$(nproc)" \
  -E '^ReconnectLoop\.StopsCleanlyWhileItsSessionFails$' "$@"
