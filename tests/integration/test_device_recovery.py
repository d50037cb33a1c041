"""Sound devices that change under a talking pair, with a real Mumble server and PulseAudio.

A talks (a steady tone), B listens on its saved speakers "Speakers B". Checked, each on a
fresh pair: B's speakers unloaded mid-talk (diag tells within 1 s, the voice goes on through
the default speakers within 2 s and comes back to "Speakers B" when they return, voice.json
still names them); the whole sound server restarted mid-talk (voice back within 5 s without
any API call); the sound server frozen (/health and POST /pos keep answering at once while a
device call waits out its bound; all recovers when it runs again).

How long each step took is printed (stderr) for the record.
"""
import http.client
import json
import sys
import threading
import time
import unittest
from contextlib import ExitStack

from bridge_process import wait_until
from murmur_server import MurmurServer
from voice_rig import (hears_tone, plug_speakers_b_back, Recorder, start_talking_pair, timed, ToneFeeder,
                       unplug_speakers_b)

def get_json_apart(bridge, path):
    """GET on a connection of its own (the bridge's keep-alive one serves this thread)."""
    connection = http.client.HTTPConnection("127.0.0.1", bridge.port, timeout=15)
    try:
        connection.request("GET", path)
        return json.loads(connection.getresponse().read())
    finally:
        connection.close()


class DeviceRecoveryTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = MurmurServer()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def setUp(self):
        self.stack = ExitStack()
        self.pair, self.recorder = start_talking_pair(self.stack, self.server.port, self.server.cert_sha256)
        self.pulse = self.pair.pulse
        self.b = self.pair.b

    def tearDown(self):
        self.stack.close()

    def diag(self):
        return self.b.get_json("/audio/diag")

    def test_unloaded_speakers_fall_back_and_come_back(self):
        told, heard = unplug_speakers_b(self.stack, self.pair, told_within=1.0, fallback="Speakers A")
        with open(self.b.prefs_file, encoding="utf-8") as prefs:
            self.assertEqual(json.load(prefs)["output"], "Speakers B")
        back, audible = plug_speakers_b_back(self.stack, self.pair, back_within=3.0)
        print(f"\n[ speakers unloaded ] diag told after {told:.2f} s, voice on the fallback after {heard:.2f} s; "
              f"when they returned: back on them after {back:.2f} s, heard there after {audible:.2f} s",
              file=sys.stderr)

    def test_sound_server_restart_mid_talk(self):
        self.pulse.restart()
        # The test's own tone and recorder died with the server.
        self.stack.enter_context(ToneFeeder("mic_a_feed", self.pulse.client_env()))
        recorder = self.stack.enter_context(Recorder("out_b.monitor", self.pulse.client_env()))
        mark = recorder.mark()
        back = timed(lambda: hears_tone(recorder, mark), 5.0, "B hears A again after the restart")
        a, b = self.pair.diags()
        self.assertEqual((a["capture_ok"], a["playback_ok"], b["capture_ok"], b["playback_ok"]),
                         (True, True, True, True))
        self.assertEqual((a["current_input_device"], b["current_output_device"]), ("Mic A", "Speakers B"))
        print(f"\n[ sound server restarted ] voice back after {back:.2f} s", file=sys.stderr)

    def test_frozen_sound_server_holds_up_nothing_else(self):
        self.pulse.pause()
        try:
            told = timed(lambda: not self.diag()["playback_ok"], 2.0, "playback_ok false while frozen")
            listing = {}
            started = time.monotonic()
            waiting = threading.Thread(target=lambda: listing.update(get_json_apart(self.b, "/audio/devices")))
            waiting.start()
            time.sleep(0.2)  # the device call is on its way
            took = []
            for i in range(20):
                for call in (lambda: self.b.get_json("/health"),
                             lambda: self.b.post("/pos", {"x": i, "y": 0, "z": 0, "yaw": 0, "cell_id": "town"})):
                    before = time.monotonic()
                    call()
                    took.append(time.monotonic() - before)
            slowest = max(took)
            self.assertLess(slowest, 0.1)
            self.assertTrue(waiting.is_alive() or listing, "the device call waits for the sound server")
            waiting.join(10)
            devices_took = time.monotonic() - started
            self.assertLess(devices_took, 5.0)
            self.assertEqual((listing["input_devices"], listing["output_devices"]), ([], []))
        finally:
            self.pulse.resume()
        recovered = timed(lambda: all(d["playback_ok"] and d["capture_ok"] for d in self.pair.diags()), 15.0,
                          "both bridges' devices run again")
        took.sort()
        print(f"\n[ sound server frozen ] /health and POST /pos median {took[len(took) // 2] * 1000:.1f} ms, "
              f"slowest {slowest * 1000:.1f} ms, GET /audio/devices "
              f"answered after {devices_took:.2f} s, diag told after {told:.2f} s, "
              f"recovered {recovered:.2f} s after it ran again", file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
