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
import unittest

from bridge_process import ON_WINDOWS
from voice_rig import (hears_tone, plug_speakers_b_back, Recorder, TalkingPairTest, timed, ToneFeeder,
                       unplug_speakers_b)

# Wine's endpoint that plays on the sound server's default sink (Speakers A here).
WINE_DEFAULT = "PulseAudio"
# How often the engine looks at the devices when the layer can't tell it (3 s), and some room.
LOOK_AGAIN = 6.0


@unittest.skipUnless(ON_WINDOWS, "the Windows leg runs this: BRIDGE_RUNNER (Wine) and BRIDGE_BIN (the .exe)")
class WindowsDeviceRecoveryTest(TalkingPairTest):
    def test_1_unloaded_speakers_fall_back_and_come_back(self):
        told, heard = unplug_speakers_b(self._stack, self.pair, told_within=2.0, fallback=WINE_DEFAULT)
        back, audible = plug_speakers_b_back(self._stack, self.pair, back_within=LOOK_AGAIN)
        print(f"\n[ speakers unloaded under Wine ] diag told after {told:.2f} s, voice on the fallback after "
              f"{heard:.2f} s; when they returned: back on them after {back:.2f} s, heard there after "
              f"{audible:.2f} s", file=sys.stderr)

    def test_2_sound_server_restart_mid_talk(self):
        self.pair.pulse.restart()
        # The test's own tone and recorder died with the server.
        self._stack.enter_context(ToneFeeder("mic_a_feed", self.pair.pulse.client_env()))
        recorder = self._stack.enter_context(Recorder("out_b.monitor", self.pair.pulse.client_env()))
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
