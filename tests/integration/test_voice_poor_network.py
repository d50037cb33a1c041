"""Live voice over a poor network, between two bridges and a real Mumble server.

A talks (a steady tone); B listens through a relay of its own whose road from the server loses,
delays and reorders datagrams, or stalls them and releases them at once
(impaired_udp_relay.py). Checked on what B's speakers play and what GET /audio/speakers says:
- under 5 % loss and 0-30 ms jitter the tone has no gap longer than 20 ms;
- after a 400 ms stall B's buffer is back near its target within seconds;
- after B's gate was closed for 5 s, what B plays when it opens is current (nothing was kept).
Every wait is bounded and generous: the exact figures belong to the buffer's unit tests and to
bench/voice_latency.py.
"""
import array
import math
import time
import unittest
from contextlib import ExitStack

from bridge_process import wait_until
from impaired_udp_relay import ImpairedUdpRelay
from murmur_server import MurmurServer
from voice_rig import FULL_LEVEL_RMS, RATE, post_ok, start_talking_pair

WINDOW_FRAMES = RATE // 400  # 2.5 ms


def longest_gap_ms(samples):
    """The longest run of 2.5 ms windows whose level falls below a quarter of the tone's."""
    longest = run = 0
    for start in range(0, len(samples) - WINDOW_FRAMES, WINDOW_FRAMES):
        window = samples[start:start + WINDOW_FRAMES]
        level = math.sqrt(sum(s * s for s in window) / len(window))
        run = run + 1 if level < 0.25 * FULL_LEVEL_RMS else 0
        longest = max(longest, run)
    return longest * 2.5


class PoorNetworkTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with ExitStack() as stack:
            cls.server = stack.enter_context(MurmurServer())
            cls.relay = stack.enter_context(ImpairedUdpRelay(cls.server.port))
            cls.pair, cls.recorder = start_talking_pair(stack, cls.server.port, cls.server.cert_sha256,
                                                        b_port=cls.relay.port)
            cls._stack = stack.pop_all()

    @classmethod
    def tearDownClass(cls):
        cls._stack.close()

    def setUp(self):
        self.relay.impair()
        wait_until(lambda: self.pair.b.get_json("/audio/diag")["voice_transport"] == "udp", 15, "B on UDP")
        self.speaker = wait_until(lambda: self.a_at_b(), 10, "A playing at B")

    def a_at_b(self):
        """B's jitter buffer for A, once it plays."""
        for speaker in self.pair.b.get_json("/audio/speakers")["speakers"]:
            if speaker["name"] == "alice" and speaker["playing"]:
                return speaker
        return None

    def test_loss_and_jitter_leave_no_gap_longer_than_20_ms(self):
        self.relay.impair(loss=0.05, delay_ms=5, jitter_ms=30)
        time.sleep(3)  # the buffer learns the jitter
        before = self.a_at_b()
        start = self.recorder.mark()
        time.sleep(5)
        left, right = self.recorder.since(start)
        after = self.a_at_b()
        self.assertGreater(self.relay.impaired_lost, 10)
        self.assertGreater(after["concealed"], before["concealed"], after)
        self.assertGreaterEqual(after["target_ms"], 25, after)
        gap = longest_gap_ms(right)
        print(f"\n[ poor network ] 5 % loss, 0-30 ms jitter: longest gap {gap:.1f} ms over 5 s; "
              f"B's buffer {after}", flush=True)
        self.assertLessEqual(gap, 20.0)

    def test_a_stall_is_shed_within_seconds(self):
        time.sleep(2)
        with self.relay.stall():
            time.sleep(0.4)
        released = time.monotonic()
        back = wait_until(lambda: (s := self.a_at_b()) and s["depth_ms"] <= s["target_ms"] + 20 and s, 8,
                          "A's buffer back near its target")
        took = time.monotonic() - released
        print(f"\n[ poor network ] 400 ms stall: B's buffer back within target + 20 ms {took:.2f} s after the "
              f"release; {back}", flush=True)
        self.assertGreater(self.relay.impaired_held, 20)

    def test_after_a_closed_gate_the_voice_is_current(self):
        post_ok(self.pair.b, "/audio/settings", {"output_gate_open": False})
        time.sleep(5)
        closed = self.a_at_b()
        self.assertLessEqual(closed["depth_ms"], closed["target_ms"] + 20, closed)  # consumed meanwhile
        post_ok(self.pair.b, "/audio/settings", {"output_gate_open": True})
        start = self.recorder.mark()
        time.sleep(1)
        opened = self.a_at_b()
        self.assertLessEqual(opened["depth_ms"], opened["target_ms"] + 20, opened)
        left, right = self.recorder.since(start)
        self.assertGreater(len(right), RATE // 2)
        self.assertLessEqual(longest_gap_ms(right[RATE // 5:]), 20.0)


if __name__ == "__main__":
    unittest.main()
