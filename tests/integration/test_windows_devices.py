"""Sound devices that change under two talking .exe bridges under Wine, with murmurd and the
PulseAudio server Wine's driver plays through. A talks (a steady tone), B listens on its saved
speakers "Speakers B". In turn, on one pair: B's speakers unloaded mid-talk (diag tells within
2 s, the voice goes on through Wine's default endpoint "PulseAudio" within 2 s) and loaded again
(the voice is back on "Speakers B" without any API call); then the whole sound server restarted
(the voice is back without any API call).

Wine's driver reads the server's devices once per process and reports none that comes or goes,
so B finds its speakers again by looking every few seconds, not by being told as on Windows.
How long each step took is printed (stderr) for the record. Runs only in the Windows leg.
"""
import sys
import time
import unittest
from contextlib import ExitStack

from bridge_process import ON_WINDOWS, wait_until
from murmur_server import MurmurServer
from voice_rig import Recorder, rms, SILENT_RMS, start_talking_pair, ToneFeeder

WINDOW_FRAMES = 48000 // 5  # 200 ms
# Wine's endpoint that plays on the sound server's default sink (Speakers A here).
WINE_DEFAULT = "PulseAudio"
# How often the engine looks at the devices when the layer can't tell it (3 s), and some room.
LOOK_AGAIN = 6.0


def hears_tone(recorder, mark):
    """The last 200 ms recorded after mark carry the tone (on either side)."""
    left, right = recorder.since(mark)
    if len(right) < WINDOW_FRAMES:
        return False
    return max(rms(left[-WINDOW_FRAMES:]), rms(right[-WINDOW_FRAMES:])) > 10 * SILENT_RMS


def timed(predicate, timeout, what):
    """Seconds until predicate held; fails the test beyond timeout."""
    start = time.monotonic()
    wait_until(predicate, timeout, what)
    return time.monotonic() - start


@unittest.skipUnless(ON_WINDOWS, "the Windows leg runs this: BRIDGE_RUNNER (Wine) and BRIDGE_BIN (the .exe)")
class WindowsDeviceRecoveryTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with ExitStack() as stack:
            server = stack.enter_context(MurmurServer())
            cls.pair, cls.recorder = start_talking_pair(stack, server.port, server.cert_sha256)
            cls._stack = stack.pop_all()
        cls.pulse = cls.pair.pulse
        cls.b = cls.pair.b

    @classmethod
    def tearDownClass(cls):
        cls._stack.close()

    def diag(self):
        return self.b.get_json("/audio/diag")

    def test_1_unloaded_speakers_fall_back_and_come_back(self):
        speakers_a = self._stack.enter_context(Recorder("out_a.monitor", self.pulse.client_env()))
        self.assertEqual(self.diag()["current_output_device"], "Speakers B")

        self.pulse.pactl("unload-module", self.pulse.module_of("sink_name=out_b "))
        mark = speakers_a.mark()
        told = timed(lambda: (d := self.diag())["current_output_device"] != "Speakers B" or not d["playback_ok"], 2.0,
                     "diag no longer says Speakers B plays")
        self.b.wait_for_log("[audio] playback stream error: ", timeout=2.0)
        heard = timed(lambda: hears_tone(speakers_a, mark), 2.0, "the voice on the default speakers")
        diag = self.diag()
        self.assertEqual((diag["playback_ok"], diag["current_output_device"]), (True, WINE_DEFAULT))

        self.pulse.pactl("load-module", "module-null-sink", "sink_name=out_b", "rate=48000", "channels=2",
                         "sink_properties=device.description=\"Speakers\\ B\"")
        returned = time.monotonic()
        speakers_b = self._stack.enter_context(Recorder("out_b.monitor", self.pulse.client_env()))
        mark = speakers_b.mark()
        wait_until(lambda: self.diag()["current_output_device"] == "Speakers B", LOOK_AGAIN, "back on Speakers B")
        back = time.monotonic() - returned
        wait_until(lambda: hears_tone(speakers_b, mark), 3.0, "the voice on Speakers B again")
        audible = time.monotonic() - returned
        self.assertTrue(self.diag()["playback_ok"])
        print(f"\n[ speakers unloaded under Wine ] diag told after {told:.2f} s, voice on the fallback after "
              f"{heard:.2f} s; when they returned: back on them after {back:.2f} s, heard there after "
              f"{audible:.2f} s", file=sys.stderr)

    def test_2_sound_server_restart_mid_talk(self):
        self.pulse.restart()
        # The test's own tone and recorder died with the server.
        self._stack.enter_context(ToneFeeder("mic_a_feed", self.pulse.client_env()))
        recorder = self._stack.enter_context(Recorder("out_b.monitor", self.pulse.client_env()))
        mark = recorder.mark()
        back = timed(lambda: hears_tone(recorder, mark), 5.0, "B hears A again after the restart")
        a, b = self.pair.diags()
        self.assertEqual((a["capture_ok"], a["playback_ok"], b["capture_ok"], b["playback_ok"]),
                         (True, True, True, True))
        self.assertEqual((a["current_input_device"], b["current_input_device"], b["current_output_device"]),
                         (WINE_DEFAULT, "Mic B", "Speakers B"))
        print(f"\n[ sound server restarted under Wine ] voice back after {back:.2f} s", file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
