"""Voice over both roads, and through a server crash. A talks (a steady tone), B listens 100
units to A's west, through a real Mumble server reached directly (UDP confirms and carries
the voice) or through a TCP-only forwarder (UDP pings go unanswered, so voice stays in the TLS
tunnel). /audio/diag must name the road in use and its counters must move with the voice.
Then the server is killed mid-conversation and started again: the bridges reconnect on their
own and B hears A again, without anyone touching either bridge."""
import time
import unittest
from contextlib import ExitStack

from bridge_process import wait_until
from murmur_server import MurmurServer
from tcp_forwarder import TcpForwarder
from voice_rig import (level_db, rms, server_syncs, SILENT_RMS, start_talking_pair, wait_for_voice)

WINDOW = 2.0
PACKETS_PER_SECOND = 100  # one per 10 ms frame
IN_FLIGHT = 10


class VoiceRoad:
    """The shared set-up and checks; the subclasses say which road the voice takes."""
    through_forwarder = False

    @classmethod
    def setUpClass(cls):
        with ExitStack() as stack:
            cls.server = stack.enter_context(MurmurServer())
            port = cls.server.port
            cls.forwarder = None
            if cls.through_forwarder:
                cls.forwarder = stack.enter_context(TcpForwarder(cls.server.port))
                port = cls.forwarder.port
            cls.pair, cls.recorder = start_talking_pair(stack, port, cls.server.cert_sha256)
            cls._stack = stack.pop_all()

    @classmethod
    def tearDownClass(cls):
        cls._stack.close()

    def wait_for_road(self):
        """Both bridges settled on the road this class is about (UDP needs its first echo)."""
        expected = "tcp-tunnel" if self.through_forwarder else "udp"
        return wait_until(lambda: all(d["voice_transport"] == expected for d in self.pair.diags()), 10,
                          f"voice_transport {expected} on both bridges")

    def assert_a_heard_on_the_right(self):
        start = self.recorder.mark()
        time.sleep(WINDOW)
        left, right = self.recorder.since(start)
        self.assertLess(rms(left), SILENT_RMS)
        self.assertLess(abs(level_db(rms(right), 1)), 1.5, (rms(left), rms(right)))

    def test_voice_reaches_b_and_diag_names_the_road_and_counts_it(self):
        self.wait_for_road()
        before_a, before_b = self.pair.diags()
        began = time.monotonic()
        self.assert_a_heard_on_the_right()
        after_a, after_b = self.pair.diags()
        elapsed = time.monotonic() - began

        def delta(before, after, key):
            return after[key] - before[key]

        sent = delta(before_a, after_a, "voice_packets_sent")
        received = delta(before_b, after_b, "voice_packets_recv")
        self.assertGreater(sent, 0.6 * PACKETS_PER_SECOND * WINDOW)
        self.assertGreater(received, 0.6 * PACKETS_PER_SECOND * WINDOW)
        self.assertLessEqual(after_a["last_sent_age_ms"], 1000)
        self.assertLessEqual(after_b["last_recv_age_ms"], 1000)
        self.assertEqual(after_b["voice_packets_sent"], 0)  # B stays muted
        for diag in (after_a, after_b):
            self.assertEqual(diag["voice_transport"], "tcp-tunnel" if self.through_forwarder else "udp", diag)

        udp_sent_a = delta(before_a, after_a, "udp_packets_sent")
        udp_recv_b = delta(before_b, after_b, "udp_packets_recv")
        if self.through_forwarder:
            # Only the unanswered pings, one a second, go out over UDP; nothing comes back.
            self.assertLessEqual(udp_sent_a, elapsed + 2, (before_a, after_a))
            self.assertGreater(after_a["udp_packets_sent"], 0)
            for diag in (after_a, after_b):
                self.assertEqual((diag["udp_packets_recv"], diag["udp_good"], diag["udp_ping_ms"]), (0, 0, 0.0), diag)
            self.assertGreater(self.forwarder.datagrams_swallowed, 0)
            self.assertGreaterEqual(len(self.forwarder.datagram_sources), 2)  # both bridges tried (a socket per connection)
        else:
            # Every voice packet went out, and came in, as a datagram (give or take the few
            # that were between the two counters when a snapshot was taken).
            self.assertGreaterEqual(udp_sent_a, sent - IN_FLIGHT, (before_a, after_a))
            self.assertGreaterEqual(udp_recv_b, received - IN_FLIGHT, (before_b, after_b))
            self.assertGreaterEqual(delta(before_b, after_b, "udp_good"), received - IN_FLIGHT)
            self.assertLess(after_b["udp_lost"], 10, after_b)

    def test_voice_comes_back_after_the_server_is_killed_and_restarted(self):
        a, b = self.pair.a, self.pair.b
        wait_for_voice(b, b.get_json("/audio/diag")["voice_packets_recv"] + 20)
        syncs = [server_syncs(a), server_syncs(b)]
        retries = [bridge.log().count("— retry in 5s") for bridge in (a, b)]
        self.server.kill()
        for bridge, before in zip((a, b), retries):
            wait_until(lambda: bridge.log().count("— retry in 5s") > before, 10, "the session ends")
        # A's voice has nowhere to go: B's counter stops.
        time.sleep(0.5)
        stalled = b.get_json("/audio/diag")["voice_packets_recv"]
        time.sleep(1.0)
        self.assertEqual(b.get_json("/audio/diag")["voice_packets_recv"], stalled)

        self.server.start()
        # The bridges retry every 5 s: both sync again by themselves.
        wait_until(lambda: server_syncs(a) > syncs[0] and server_syncs(b) > syncs[1], 20, "both bridges reconnected")
        wait_for_voice(b, stalled + 50, timeout=15)
        self.wait_for_road()
        time.sleep(0.5)
        self.assert_a_heard_on_the_right()
        for bridge in (a, b):
            self.assertIsNone(bridge.proc.poll())
            self.assertNotIn("decode error", bridge.log())


class UdpVoiceTest(VoiceRoad, unittest.TestCase):
    through_forwarder = False


class TunnelVoiceTest(VoiceRoad, unittest.TestCase):
    through_forwarder = True


if __name__ == "__main__":
    unittest.main()
