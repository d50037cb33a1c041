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
from contextlib import ExitStack

from bridge_process import ON_WINDOWS, wait_until
from murmur_server import MurmurServer
from voice_rig import (FULL_LEVEL_RMS, TONE_HZ, level_db, place, post_ok, rms, SILENT_RMS, start_talking_pair,
                       tone_frequency)

HALF = 0.5
LEVEL_TOLERANCE_DB = 1.5
SETTLE_WINDOW = 0.4
MEASURE_WINDOW = 1.0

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


def matches(levels, expect):
    return all(level < SILENT_RMS if fraction == 0 else abs(level_db(level, fraction)) < LEVEL_TOLERANCE_DB
               for level, fraction in zip(levels, expect))


@unittest.skipUnless(ON_WINDOWS, "the Windows leg runs this: BRIDGE_RUNNER (Wine) and BRIDGE_BIN (the .exe)")
class WindowsVoiceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with ExitStack() as stack:
            cls.started = time.monotonic()
            server = stack.enter_context(MurmurServer())
            cls.pair, cls.recorder = start_talking_pair(stack, server.port, server.cert_sha256)
            cls._stack = stack.pop_all()

    @classmethod
    def tearDownClass(cls):
        cls._stack.close()

    def levels(self, seconds):
        start = self.recorder.mark()
        time.sleep(seconds)
        left, right = self.recorder.since(start)
        return rms(left), rms(right)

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
                # A new cell travels in A's next announcement (within a second or so): wait for
                # the sound to settle, then judge a fresh window.
                try:
                    wait_until(lambda: matches(self.levels(SETTLE_WINDOW), row["expect"]), 8, "levels settle")
                except AssertionError:
                    pass  # the window below reports what is heard
                received = b.get_json("/audio/diag")["voice_packets_recv"]
                start = self.recorder.mark()
                time.sleep(MEASURE_WINDOW)
                left, right = self.recorder.since(start)
                levels = rms(left), rms(right)
                self.assertTrue(matches(levels, row["expect"]),
                                f"left/right rms {levels[0]:.0f}/{levels[1]:.0f}, expected {row['expect']} "
                                f"of {FULL_LEVEL_RMS:.0f}")
                if row["expect"] != (0, 0):
                    loud = right if row["expect"][1] else left
                    self.assertAlmostEqual(tone_frequency(loud), TONE_HZ, delta=TONE_HZ * 0.05)
                # Silence comes from the mix: A's voice kept arriving all along.
                self.assertGreater(b.get_json("/audio/diag")["voice_packets_recv"], received + 50)
                listing = b.get_json("/audio/speakers")
                speaker = next(s for s in listing["speakers"] if s["name"] == "alice")
                player = next(p for p in listing["players"] if p["name"] == "alice")
                for seen in (speaker, player):
                    self.assertEqual((seen["heard"], seen["not_heard_because"]), (row.get("why") is None, row.get("why")))
        post_ok(b, "/audio/settings", {"output_gate_open": True})
        self.assertEqual(b.get_json("/audio/diag")["voice_packets_sent"], 0)  # B stayed muted
        self.assertNotIn("decode error", b.log())
        print(f"\n[ two .exe bridges under Wine ] {time.monotonic() - self.started:.1f} s from the server's start "
              f"to the last row", file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
