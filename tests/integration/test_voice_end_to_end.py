"""Voice through the whole chain: a tone fed into bridge A's microphone, sent through a real
Mumble server, decoded and mixed by bridge B and recorded from B's speakers, with a private
PulseAudio server providing both bridges' devices. A runs on the server's default devices;
B finds its own through the devices saved in its voice.json, restored on connecting, and later
moves its output through the API while connected."""
import json
import os
import tempfile
import time
import unittest

from bridge_process import Bridge, wait_until
from murmur_server import MurmurServer
from pulse_server import PulseServer
from voice_rig import (FULL_LEVEL_RMS, RATE, SILENT_RMS, TONE_HZ, Recorder, ToneFeeder, level_db, rms,
                       tone_frequency)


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

                feed = ToneFeeder("mic_a_feed", pulse.client_env())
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
                    self.assertLess(abs(level_db(rms(right), 1)), 1.5, (rms(left), rms(right)))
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
                    feed.close()

                sent = a.get_json("/audio/diag")["voice_packets_sent"]
                self.assertGreater(sent, 300)
                self.assertEqual(b.get_json("/audio/diag")["voice_packets_sent"], 0)  # B stayed muted
                self.assertNotIn("decode error", b.log())
                self.assertNotIn("no se pudo restaurar", b.log())


if __name__ == "__main__":
    unittest.main()
