"""Two Windows bridges hear each other: the .exe twice under Wine, against Debian's murmurd, each
on its own null sinks of a private PulseAudio server reached through Wine's sound driver (WASAPI
capture, encoder, UDP, the server, jitter buffer, mix, WASAPI playback). A tone goes into A's
microphone; B's speakers are recorded and measured with the Linux voice tests' tolerances.

One row per situation: A's position and cell, B's gate, the level expected on B's left and
right channels as a fraction of the tone's own level, and why B's /audio/speakers says A is
not heard. Runs only in the Windows leg (BRIDGE_RUNNER set to Wine).
"""
import sys
import time
import unittest

from bridge_process import ON_WINDOWS, wait_until
from voice_rig import place, post_ok, TalkingPairTest, TONE_HZ, tone_frequency

HALF = 0.5

# B stands at the origin facing yaw 0 (+x is its right). a: A's (x, y); a_cell: A's cell
# ("town", B's, unless given); gate: B's output gate; expect: (left, right) as fractions of the
# tone's level, 0 meaning silent; why: B's reason for not hearing A.
ROWS = [
    dict(name="near, to the east", a=(100, 0), expect=(0, 1)),
    dict(name="near, to the west", a=(-100, 0), expect=(1, 0)),
    dict(name="1225 units east: half way down the fade", a=(1225, 0), expect=(0, HALF)),
    dict(name="at the default range", a=(2100, 0), expect=(0, 0), why="beyond range"),
    dict(name="near but in another cell", a=(100, 0), a_cell="dungeon", expect=(0, 0), why="another cell"),
    dict(name="near, B's gate closed", a=(100, 0), gate=False, expect=(0, 0), why="gate closed"),
]


@unittest.skipUnless(ON_WINDOWS, "the Windows leg runs this: BRIDGE_RUNNER (Wine) and BRIDGE_BIN (the .exe)")
class WindowsVoiceTest(TalkingPairTest):
    def test_1_devices_and_udp(self):
        a, b = self.pair.a, self.pair.b
        diag_a, diag_b = wait_until(lambda: (d := self.pair.diags()) and all(x["voice_transport"] == "udp" for x in d)
                                    and d, 15, "voice over UDP on both")
        for diag in (diag_a, diag_b):
            self.assertEqual((diag["capture_ok"], diag["playback_ok"], diag["mumble_connected"]), (True, True, True),
                             diag)
        # B opened the devices its voice.json names, through Wine's endpoints of those sinks.
        self.assertEqual((diag_b["current_input_device"], diag_b["current_output_device"]), ("Mic B", "Speakers B"))
        self.assertIsNone(diag_b["playback_error"])
        # Wine lists every sink's monitor as a capture endpoint too; a player is offered none.
        devices = b.get_json("/audio/devices")
        self.assertIn("Mic A", devices["input_devices"])
        self.assertIn("Speakers B", devices["output_devices"])
        self.assertEqual([name for name in devices["input_devices"] if name.startswith("Monitor of ")], [])
        self.assertGreater(a.get_json("/audio/diag")["voice_packets_sent"], 50)

    def test_2_level_and_side_follow_position_cell_and_gate(self):
        a, b = self.pair.a, self.pair.b
        for row in ROWS:
            with self.subTest(row["name"]):
                place(b, 0, 0)
                place(a, *row["a"], cell=row.get("a_cell", "town"))
                post_ok(b, "/audio/settings", {"output_gate_open": row.get("gate", True)})
                (left, right), _ = self.assert_b_hears(row["expect"], row.get("why"))
                if row["expect"] != (0, 0):
                    loud = right if row["expect"][1] else left
                    self.assertAlmostEqual(tone_frequency(loud), TONE_HZ, delta=TONE_HZ * 0.05)
        post_ok(b, "/audio/settings", {"output_gate_open": True})
        self.assertEqual(b.get_json("/audio/diag")["voice_packets_sent"], 0)  # B stayed muted
        self.assertNotIn("decode error", b.log())
        print(f"\n[ two .exe bridges under Wine ] {time.monotonic() - self.started:.1f} s from the server's start "
              f"to the last row", file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
