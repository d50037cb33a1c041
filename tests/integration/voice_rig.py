"""Two bridges talking through a real Mumble server, with a private PulseAudio server for their
devices: what the voice tests and the latency measurement share.

- ToneFeeder plays into a sink without end through pacat, paced by PulseAudio like a real
  microphone: a tone by default, or whatever a callback makes (clicks in silence).
- Recorder keeps what a sink monitor plays, in memory.
- VoicePair starts bridge A ("alice", on the sound server's default devices) and bridge B
  ("bob", on the devices its voice.json names) against one server, directly or through a
  forwarder, and waits until both have started audio and see each other. With
  BRIDGE_RUNNER=wine both are the .exe under Wine, on the same sound server through Wine's
  driver.
- rms, level_db, tone_frequency measure what was recorded.
- TalkingPairTest gives a test class one talking pair for all its tests; the device tests share
  the steps of unplugging B's speakers and plugging them in again.
"""
import array
import fcntl
import json
import math
import os
import subprocess
import tempfile
import threading
import time
import unittest
from contextlib import ExitStack

from bridge_process import ON_WINDOWS, Bridge, prefs_dir, wait_until
from murmur_server import MurmurServer
from pulse_server import PulseServer, description_argument

RATE = 48000
TONE_HZ = 1000
TONE_AMPLITUDE = 16384  # half of full scale
FULL_LEVEL_RMS = TONE_AMPLITUDE / math.sqrt(2)  # the tone's own level, heard at full volume
SILENT_RMS = 30  # about -52 dB below the tone
_F_SETPIPE_SZ = 1031


def tone_samples(start, count, amplitude=TONE_AMPLITUDE, hz=TONE_HZ):
    return array.array("h", (int(amplitude * math.sin(2 * math.pi * hz * (start + i) / RATE))
                             for i in range(count)))


class ToneFeeder:
    """make_block(first_frame, frames) returns the interleaved s16 samples of the next block;
    the default is a continuous tone on one channel."""

    BLOCK = RATE // 100  # 10 ms

    def __init__(self, sink, env, channels=1, make_block=None):
        self.channels = channels
        self._make_block = make_block or (lambda start, count: tone_samples(start, count))
        self.proc = subprocess.Popen(
            ["pacat", "--playback", "-d", sink, "--raw", f"--rate={RATE}", f"--channels={channels}",
             "--format=s16le", "--latency-msec=20"],
            stdin=subprocess.PIPE, env=env)
        # A small pipe keeps what is written close to what is being played.
        try:
            fcntl.fcntl(self.proc.stdin.fileno(), _F_SETPIPE_SZ, 4096)
        except OSError:
            pass
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._write, daemon=True)
        self._thread.start()

    def _write(self):
        frame = 0
        try:
            while not self._stop.is_set():
                self.proc.stdin.write(self._make_block(frame, self.BLOCK).tobytes())
                self.proc.stdin.flush()
                frame += self.BLOCK
        except (BrokenPipeError, ValueError, OSError):
            pass

    def close(self):
        self._stop.set()
        self.proc.terminate()
        self.proc.wait()
        self._thread.join()
        try:
            self.proc.stdin.close()
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Recorder:
    """parec of a sink monitor, stereo s16le at 48 kHz, kept in memory. A bridge's playback
    stream runs all the time (silence while gated), so the recording follows the wall clock."""

    def __init__(self, monitor, env):
        self.proc = subprocess.Popen(
            ["parec", "-d", monitor, "--latency-msec=20", f"--rate={RATE}", "--channels=2", "--format=s16le", "--raw"],
            stdout=subprocess.PIPE, env=env)
        self._data = bytearray()
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        while chunk := self.proc.stdout.read1(8192):
            with self._lock:
                self._data += chunk

    def mark(self):
        with self._lock:
            return len(self._data) // 4 * 4

    def since(self, mark):
        """(left, right) samples recorded after mark."""
        with self._lock:
            frames = array.array("h", bytes(self._data[mark:len(self._data) // 4 * 4]))
        return frames[0::2], frames[1::2]

    def close(self):
        self.proc.terminate()
        self.proc.wait()
        self._thread.join()
        self.proc.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def rms(samples):
    return math.sqrt(sum(s * s for s in samples) / len(samples)) if samples else 0.0


def level_db(measured_rms, expected_fraction):
    """How far a measured level is from expected_fraction of the tone's own level, in dB."""
    return 20 * math.log10(max(measured_rms, 1e-9) / (expected_fraction * FULL_LEVEL_RMS))


def tone_frequency(samples):
    rising = sum(1 for a, b in zip(samples, samples[1:]) if a < 0 <= b)
    return rising * RATE / len(samples)


# Clicks for timing the whole chain: a 20 ms burst of the tone every half second.
PERIOD_FRAMES = RATE // 2
BURST_FRAMES = RATE // 50
_BURST = tone_samples(0, BURST_FRAMES)


def clicks_on_left(start, count):
    """Stereo blocks: silence, with a click on the left at the start of every period."""
    block = array.array("h", bytes(4 * count))
    for i in range(count):
        offset = (start + i) % PERIOD_FRAMES
        if offset < BURST_FRAMES:
            block[2 * i] = _BURST[offset]
    return block


def onsets(samples, threshold, quiet_frames):
    """Indexes where |sample| first reaches threshold after quiet_frames below it."""
    found, last_loud = [], -quiet_frames
    for i, s in enumerate(samples):
        if abs(s) >= threshold:
            if i - last_loud >= quiet_frames:
                found.append(i)
            last_loud = i
    return found


def start_room(stack):
    """On `stack`: a PulseServer with one stereo sink, "Room", whose left channel is A's
    microphone ("Mic A", the default) and into which B plays (as "Room"; B stands so that A is
    on its right). Clicks fed to Room's left come back from B on the right: recording Room's
    monitor times the whole chain to the sample, with no clock to compare."""
    mic_a = ("load-module module-remap-source master=room.monitor source_name=mic_a channels=1 "
             "master_channel_map=front-left channel_map=mono remix=no "
             f"source_properties=device.description=\"{description_argument('Mic A')}\"")
    return stack.enter_context(PulseServer({"out_a": "Speakers A", "room": "Room"}, {"mic_b": "Mic B"},
                                           "out_a", "mic_a", extra_modules=[mic_a]))


def start_clicking(stack, pulse, pair):
    """On `stack`, for a pair in start_room's room: B at the origin with its gate open, A at x=100
    unmuted with clicks in its microphone, Room recorded, voice flowing. Returns the recorder."""
    place(pair.b, 0, 0)
    place(pair.a, 100, 0)
    post_ok(pair.b, "/audio/settings", {"output_gate_open": True})
    recorder = stack.enter_context(Recorder("room.monitor", pulse.client_env()))
    stack.enter_context(ToneFeeder("room", pulse.client_env(), channels=2, make_block=clicks_on_left))
    post_ok(pair.a, "/audio/settings", {"mute_input": False})
    wait_for_voice(pair.b, 100)
    return recorder


def click_latencies_ms(left, right):
    """Mouth-to-ear of each click on the left heard on the right within its period, in ms."""
    threshold = TONE_AMPLITUDE // 4
    heard_onsets = onsets(right, threshold, RATE // 10)
    latencies = []
    for click in onsets(left, threshold, RATE // 10):
        heard = next((r for r in heard_onsets if click <= r < click + PERIOD_FRAMES), None)
        if heard is not None:
            latencies.append((heard - click) * 1000 / RATE)
    return latencies


def mumble_args(port, cert_sha256, username):
    return ["--mumble-host", "127.0.0.1", "--mumble-port", str(port),
            "--mumble-cert-sha256", cert_sha256, "--mumble-username", username]


def server_syncs(bridge):
    return bridge.log().count("[mumble-client] ✓ ServerSync")


class VoicePair:
    """A and B connected to the Mumble server at 127.0.0.1:port. Both start with the
    microphone muted and the output gate closed, as a fresh bridge does."""

    def __init__(self, pulse, port, cert_sha256, b_devices, timeout=20, b_port=None):
        self._home = tempfile.TemporaryDirectory(prefix="bob-home-")
        # B's voice.json, where the bridge on Linux or under Wine looks for it.
        b_prefs = prefs_dir(self._home.name)
        os.makedirs(b_prefs, exist_ok=True)
        with open(os.path.join(b_prefs, "voice.json"), "w") as prefs:
            json.dump(b_devices, prefs)
        self.a = self.b = None
        try:
            if ON_WINDOWS:
                # Under Wine both bridges read voice.json from the prefix's one APPDATA folder,
                # once, as they start: B starts on its file, then A on a folder emptied for it.
                self.b = Bridge(*mumble_args(b_port or port, cert_sha256, "bob"), env=pulse.env, home=self._home.name)
                self.a = Bridge(*mumble_args(port, cert_sha256, "alice"), env=pulse.env)
            else:
                self.a = Bridge(*mumble_args(port, cert_sha256, "alice"), env=pulse.env)
                self.b = Bridge(*mumble_args(b_port or port, cert_sha256, "bob"), env=pulse.env, home=self._home.name)
            for bridge in (self.a, self.b):
                bridge.wait_for_log("[mumble-client] mic capture task started", timeout=timeout)
                bridge.wait_for_log('name="alice" channel=0', timeout=timeout)
                bridge.wait_for_log('name="bob" channel=0', timeout=timeout)
        except BaseException:
            self.close()
            raise

    def diags(self):
        return self.a.get_json("/audio/diag"), self.b.get_json("/audio/diag")

    def close(self):
        for bridge in (self.b, self.a):
            if bridge is not None:
                bridge.__exit__(None, None, None)
        self._home.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def post_ok(bridge, path, body):
    status, _, text = bridge.post(path, body)
    assert status == 200, (path, body, status, text)
    return text


def place(bridge, x, y, cell="town", yaw=0.0):
    post_ok(bridge, "/pos", {"x": x, "y": y, "z": 0, "yaw": yaw, "cell_id": cell})


def wait_for_voice(bridge, more_than, timeout=10):
    """Waits until the bridge has received more than `more_than` voice packets in all."""
    return wait_until(lambda: (d := bridge.get_json("/audio/diag"))["voice_packets_recv"] > more_than and d,
                      timeout, f"more than {more_than} voice packets received")


def start_talking_pair(stack, server_port, cert_sha256, b_port=None):
    """On `stack`: a PulseServer, A and B (B on its own devices), a recording of B's speakers and
    a tone in A's microphone; A at x=100 unmuted, B at the origin with its gate open, voice
    already flowing. B connects to b_port when given (server_port otherwise). pair.pulse is the
    sound server. Returns (pair,
    recorder)."""
    pulse = stack.enter_context(PulseServer({"out_a": "Speakers A", "out_b": "Speakers B"},
                                            {"mic_a": "Mic A", "mic_b": "Mic B"}, "out_a", "mic_a"))
    pair = stack.enter_context(VoicePair(pulse, server_port, cert_sha256,
                                         {"input": "Mic B", "output": "Speakers B"}, b_port=b_port))
    pair.pulse = pulse
    recorder = stack.enter_context(Recorder("out_b.monitor", pulse.client_env()))
    stack.enter_context(ToneFeeder("mic_a_feed", pulse.client_env()))
    place(pair.b, 0, 0)
    place(pair.a, 100, 0)
    post_ok(pair.b, "/audio/settings", {"output_gate_open": True})
    post_ok(pair.a, "/audio/settings", {"mute_input": False})
    wait_for_voice(pair.b, 50)
    return pair, recorder


class TalkingPairTest(unittest.TestCase):
    """One murmurd and one talking pair (start_talking_pair) for all of a class's tests;
    cls.started is when its set-up began."""

    @classmethod
    def setUpClass(cls):
        cls.started = time.monotonic()
        with ExitStack() as stack:
            server = stack.enter_context(MurmurServer())
            cls.pair, cls.recorder = start_talking_pair(stack, server.port, server.cert_sha256)
            cls._stack = stack.pop_all()

    @classmethod
    def tearDownClass(cls):
        cls._stack.close()

    SETTLE_WINDOW = 0.4
    MEASURE_WINDOW = 1.0
    LEVEL_TOLERANCE_DB = 1.5

    def levels(self, seconds):
        """B's (left, right) level over the next `seconds`."""
        left, right = self.recording(seconds)
        return rms(left), rms(right)

    def recording(self, seconds):
        start = self.recorder.mark()
        time.sleep(seconds)
        return self.recorder.since(start)

    @classmethod
    def matches(cls, levels, expect):
        return all(level < SILENT_RMS if fraction == 0 else abs(level_db(level, fraction)) < cls.LEVEL_TOLERANCE_DB
                   for level, fraction in zip(levels, expect))

    def assert_b_hears(self, expect, why=None):
        """Once the sound settled, B plays `expect` ((left, right) as fractions of the tone's level,
        0 meaning silent) for a second while A's voice keeps arriving, and B's /audio/speakers says
        why it does not hear A (None: heard). Returns that second's (left, right) samples and B's
        listing of A as a player."""
        b = self.pair.b
        # A new cell travels in A's next announcement (within a second or so): wait for the sound
        # to settle, then judge a fresh window.
        try:
            wait_until(lambda: self.matches(self.levels(self.SETTLE_WINDOW), expect), 8, "levels settle")
        except AssertionError:
            pass  # the window below reports what is heard
        received = b.get_json("/audio/diag")["voice_packets_recv"]
        left, right = self.recording(self.MEASURE_WINDOW)
        levels = rms(left), rms(right)
        self.assertTrue(self.matches(levels, expect), f"left/right rms {levels[0]:.0f}/{levels[1]:.0f}, expected "
                                                      f"{expect} of {FULL_LEVEL_RMS:.0f}")
        # Silence comes from the mix: A's voice kept arriving all along.
        self.assertGreater(b.get_json("/audio/diag")["voice_packets_recv"], received + 50)
        listing = b.get_json("/audio/speakers")
        speaker = next(s for s in listing["speakers"] if s["name"] == "alice")
        player = next(p for p in listing["players"] if p["name"] == "alice")
        for seen in (speaker, player):
            self.assertEqual((seen["heard"], seen["not_heard_because"]), (why is None, why))
        return (left, right), player


_TONE_WINDOW_FRAMES = RATE // 5  # 200 ms


def hears_tone(recorder, mark):
    """The last 200 ms recorded after mark carry the tone (on either side)."""
    left, right = recorder.since(mark)
    if len(right) < _TONE_WINDOW_FRAMES:
        return False
    return max(rms(left[-_TONE_WINDOW_FRAMES:]), rms(right[-_TONE_WINDOW_FRAMES:])) > 10 * SILENT_RMS


def timed(predicate, timeout, what):
    """Seconds until predicate held; fails the test beyond timeout."""
    start = time.monotonic()
    wait_until(predicate, timeout, what)
    return time.monotonic() - start


def unplug_speakers_b(stack, pair, told_within, fallback):
    """Unloads B's speakers "Speakers B" while A talks: within told_within seconds B's diag no
    longer says they play and B logs the playback error; within 2 s the voice is heard on the
    default speakers (Speakers A) and diag says it plays on `fallback`. Returns the seconds until
    (diag told, voice heard)."""
    speakers_a = stack.enter_context(Recorder("out_a.monitor", pair.pulse.client_env()))
    diag = lambda: pair.b.get_json("/audio/diag")
    if diag()["current_output_device"] != "Speakers B":
        raise AssertionError(f"B does not play on Speakers B to begin with: {diag()}")
    pair.pulse.pactl("unload-module", pair.pulse.module_of("sink_name=out_b "))
    mark = speakers_a.mark()
    # Honest at once: either not ok, or already playing on the stand-in (the engine may be that
    # quick), never "ok on Speakers B".
    told = timed(lambda: (d := diag())["current_output_device"] != "Speakers B" or not d["playback_ok"], told_within,
                 "diag no longer says Speakers B plays")
    pair.b.wait_for_log("[audio] playback stream error: ", timeout=told_within)
    heard = timed(lambda: hears_tone(speakers_a, mark), 2.0, "the voice on the default speakers")
    now = diag()
    if (now["playback_ok"], now["current_output_device"]) != (True, fallback):
        raise AssertionError(f"B should play on {fallback}: {now}")
    return told, heard


def plug_speakers_b_back(stack, pair, back_within):
    """Loads "Speakers B" again: B is back on them within back_within seconds without any API call
    and the voice is heard there within 3 s more. Returns the seconds until (back on them, heard)."""
    pair.pulse.pactl("load-module", "module-null-sink", "sink_name=out_b", "rate=48000", "channels=2",
                     "sink_properties=device.description=\"Speakers\\ B\"")
    returned = time.monotonic()
    speakers_b = stack.enter_context(Recorder("out_b.monitor", pair.pulse.client_env()))
    mark = speakers_b.mark()
    wait_until(lambda: pair.b.get_json("/audio/diag")["current_output_device"] == "Speakers B", back_within,
               "back on Speakers B")
    back = time.monotonic() - returned
    wait_until(lambda: hears_tone(speakers_b, mark), 3.0, "the voice on Speakers B again")
    if not pair.b.get_json("/audio/diag")["playback_ok"]:
        raise AssertionError("B's playback is not running on Speakers B")
    return back, time.monotonic() - returned
