"""Voice through the whole chain: a tone fed into bridge A's microphone, sent through a real
Mumble server, decoded and mixed by bridge B and recorded from B's speakers, with a private
PulseAudio server providing both bridges' devices. A runs on the server's default devices;
B finds its own through the devices saved in its voice.json, restored on connecting, and later
moves its output through the API while connected."""
import array
import json
import math
import os
import subprocess
import tempfile
import threading
import time
import unittest
import wave

from bridge_process import Bridge, wait_until
from murmur_server import MurmurServer
from pulse_server import PulseServer

RATE = 48000
TONE_HZ = 1000
FULL_LEVEL_RMS = 16384 / math.sqrt(2)  # the tone's own level: 0.5 of full scale
SILENT_RMS = 30


def write_tone(path, seconds):
    samples = array.array("h", (int(16384 * math.sin(2 * math.pi * TONE_HZ * i / RATE))
                                for i in range(RATE * seconds)))
    with wave.open(path, "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(RATE)
        out.writeframes(samples.tobytes())


class Recorder:
    """parec of a sink monitor, stereo s16le at 48 kHz, kept in memory. The bridge's playback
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


def rms(samples):
    return math.sqrt(sum(s * s for s in samples) / len(samples)) if samples else 0.0


def tone_frequency(samples):
    rising = sum(1 for a, b in zip(samples, samples[1:]) if a < 0 <= b)
    return rising * RATE / len(samples)


class VoiceEndToEndTest(unittest.TestCase):
    def test_tone_from_a_reaches_b_only_while_a_is_unmuted_and_b_gate_is_open_and_follows_b_output(self):
        with tempfile.TemporaryDirectory() as work, \
                MurmurServer() as server, \
                PulseServer({"out_a": "Speakers A", "out_b": "Speakers B"},
                            {"mic_a": "Mic A", "mic_b": "Mic B"}, "out_a", "mic_a") as pulse:
            home_b = os.path.join(work, "home_b")
            os.makedirs(os.path.join(home_b, ".config", "wyndhaven"))
            with open(os.path.join(home_b, ".config", "wyndhaven", "voice.json"), "w") as prefs:
                json.dump({"input": "Mic B", "output": "Speakers B"}, prefs)
            tone = os.path.join(work, "tone.wav")
            write_tone(tone, 60)

            def args(name):
                return ["--mumble-host", "127.0.0.1", "--mumble-port", str(server.port),
                        "--mumble-cert-sha256", server.cert_sha256, "--mumble-username", name]

            with Bridge(*args("alice"), env=pulse.env) as a, Bridge(*args("bob"), env=pulse.env, home=home_b) as b:
                for bridge in (a, b):
                    bridge.wait_for_log("[mumble-client] mic capture task started")
                    bridge.wait_for_log('name="alice" channel=0')
                    bridge.wait_for_log('name="bob" channel=0')
                diag_a = a.get_json("/audio/diag")
                self.assertEqual((diag_a["capture_ok"], diag_a["playback_ok"], diag_a["mumble_connected"]),
                                 (True, True, True), diag_a)
                self.assertEqual((diag_a["current_input_device"], diag_a["current_output_device"]),
                                 ("Mic A", "Speakers A"))
                diag_b = b.get_json("/audio/diag")
                self.assertEqual((diag_b["current_input_device"], diag_b["current_output_device"]),
                                 ("Mic B", "Speakers B"), diag_b)
                self.assertIsNone(diag_b["playback_error"])

                # B at the origin facing yaw 0, A 100 units to its east: full level, right side.
                self.assertEqual(b.post("/pos", {"x": 0, "y": 0, "z": 0, "yaw": 0, "cell_id": "town"})[0], 200)
                self.assertEqual(a.post("/pos", {"x": 100, "y": 0, "z": 0, "yaw": 0, "cell_id": "town"})[0], 200)

                feed = subprocess.Popen(["paplay", "-d", "mic_a_feed", "--latency-msec=20", tone],
                                        env=pulse.client_env())
                recorder = Recorder("out_b.monitor", pulse.client_env())
                try:
                    # A's game has not unmuted the input: no frame is made, nothing arrives.
                    time.sleep(1.5)
                    self.assertEqual(a.get_json("/audio/diag")["voice_packets_sent"], 0)
                    self.assertEqual(b.get_json("/audio/diag")["voice_packets_recv"], 0)

                    self.assertEqual(a.post("/audio/settings", {"mute_input": False})[0], 200)
                    wait_until(lambda: b.get_json("/audio/diag")["voice_packets_recv"] > 50, 5, "B receives A's voice")
                    time.sleep(0.3)
                    start, recv_before = recorder.mark(), b.get_json("/audio/diag")["voice_packets_recv"]
                    time.sleep(1.5)
                    left, right = recorder.since(start)
                    self.assertGreater(len(right), RATE)  # the stream kept running while gated
                    self.assertLess(max(rms(left), rms(right)), SILENT_RMS, "heard through a closed gate")
                    self.assertGreater(b.get_json("/audio/diag")["voice_packets_recv"], recv_before + 100)

                    self.assertEqual(b.post("/audio/settings", {"output_gate_open": True})[0], 200)
                    time.sleep(0.5)
                    start = recorder.mark()
                    time.sleep(2.0)
                    left, right = recorder.since(start)
                    # 100 units is well inside the full-level distance: within 1.5 dB of the tone.
                    level_db = 20 * math.log10(max(rms(right), 1e-9) / FULL_LEVEL_RMS)
                    self.assertLess(abs(level_db), 1.5, (rms(left), rms(right)))
                    self.assertGreater(rms(right), 2 * rms(left), "A to the east is heard on the right")
                    self.assertAlmostEqual(tone_frequency(right), TONE_HZ, delta=TONE_HZ * 0.05)

                    self.assertEqual(b.post("/audio/settings", {"output_gate_open": False})[0], 200)
                    time.sleep(0.5)
                    start = recorder.mark()
                    time.sleep(1.0)
                    left, right = recorder.since(start)
                    self.assertLess(max(rms(left), rms(right)), SILENT_RMS, "heard after the gate closed")

                    # B's game moves its output while connected: the voice follows to the new sink.
                    status, _, body = b.post("/audio/device", {"kind": "output", "name": "Speakers A"})
                    self.assertEqual((status, json.loads(body)),
                                     (200, {"ok": True, "error": None, "selected": "Speakers A"}))
                    self.assertEqual(b.post("/audio/settings", {"output_gate_open": True})[0], 200)
                    moved = Recorder("out_a.monitor", pulse.client_env())
                    try:
                        time.sleep(0.5)
                        start = moved.mark()
                        time.sleep(1.5)
                        left, right = moved.since(start)
                        self.assertGreater(rms(right), FULL_LEVEL_RMS / 2, (rms(left), rms(right)))
                    finally:
                        moved.close()
                    self.assertEqual(b.get_json("/audio/diag")["current_output_device"], "Speakers A")
                finally:
                    recorder.close()
                    feed.terminate()
                    feed.wait()

                sent = a.get_json("/audio/diag")["voice_packets_sent"]
                self.assertGreater(sent, 300)
                self.assertEqual(b.get_json("/audio/diag")["voice_packets_sent"], 0)  # B stayed muted
                self.assertNotIn("decode error", b.log())
                self.assertNotIn("no se pudo restaurar", b.log())


if __name__ == "__main__":
    unittest.main()
