"""UDP that stops for 8 s and then works again, between one bridge and a real Mumble server.

A talks (a steady tone), B listens; each bridge reaches murmurd through a relay of its own
(udp_relay.py: TCP and UDP on one port, so the bridge's UDP peer is the relay too). One relay
drops every datagram for 8 s. While datagrams are lost the sender's IV runs hundreds ahead,
more than the receiver's window: without the nonce resync (an empty CryptSetup asks, one with a
nonce alone answers) the pair would never understand each other's datagrams again and the
bridge would stay in the tunnel until the next reconnect. Checked: the bridge falls back to
the tunnel during the outage, `voice_transport` is "udp" again within 10 s of UDP working, and
voice reaches B across both changes; B, a listener that sends nothing, hears A through the
tunnel within 7 s of its outage's start.

The time the return took is printed (stderr) for the record.
"""
import sys
import time
import unittest
from contextlib import ExitStack

from bridge_process import wait_until
from murmur_server import MurmurServer
from udp_relay import UdpRelay
from voice_rig import level_db, rms, SILENT_RMS, start_talking_pair

BLACKOUT_S = 8.0
RETURN_LIMIT_S = 10.0
WINDOW = 1.5


class UdpOutageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with ExitStack() as stack:
            cls.server = stack.enter_context(MurmurServer())
            cls.relay_a = stack.enter_context(UdpRelay(cls.server.port))
            cls.relay_b = stack.enter_context(UdpRelay(cls.server.port))
            cls.pair, cls.recorder = start_talking_pair(stack, cls.relay_a.port, cls.server.cert_sha256,
                                                        b_port=cls.relay_b.port)
            cls._stack = stack.pop_all()

    @classmethod
    def tearDownClass(cls):
        cls._stack.close()

    def transports(self):
        return tuple(d["voice_transport"] for d in self.pair.diags())

    def received(self):
        return self.pair.b.get_json("/audio/diag")["voice_packets_recv"]

    def assert_voice_reaches_b(self, what):
        """B receives A's voice now and hears it, on the right."""
        before = self.received()
        start = self.recorder.mark()
        time.sleep(WINDOW)
        left, right = self.recorder.since(start)
        self.assertGreater(self.received() - before, 0.6 * 100 * WINDOW, what)
        self.assertLess(rms(left), SILENT_RMS, what)
        self.assertLess(abs(level_db(rms(right), 1)), 1.5, (what, rms(left), rms(right)))

    def outage(self, relay, index):
        """An 8 s blackout on relay (the road of bridge `index`); returns how long the bridge
        took to report "udp" again once datagrams went through, the bridge's log since the
        outage began, the voice packets B received between the fall-back and the end of the
        outage, and when (s into the outage) B first received voice after the fall-back."""
        wait_until(lambda: self.transports() == ("udp", "udp"), 15, "both bridges on UDP")
        bridge = (self.pair.a, self.pair.b)[index]
        log_before = len(bridge.log())
        received_at_fall_back = None
        heard_at = None
        with relay.blackout():
            started = time.monotonic()
            deadline = started + BLACKOUT_S
            while time.monotonic() < deadline:
                received = self.received()
                if received_at_fall_back is None and self.transports()[index] == "tcp-tunnel":
                    received_at_fall_back = received
                elif received_at_fall_back is not None and heard_at is None and received > received_at_fall_back:
                    heard_at = time.monotonic() - started
                time.sleep(0.1)
            tunnel_received = self.received() - (received_at_fall_back or 0)
        self.assertIsNotNone(received_at_fall_back, "the bridge fell back to the tunnel during the outage")
        self.assertGreater(relay.datagrams_dropped, 0)
        back = wait_until(lambda: self.transports()[index] == "udp" and time.monotonic(), RETURN_LIMIT_S,
                          "voice_transport udp again")
        took = back - relay.blackout_ended_at
        print(f"\n[{self.id()}] back to UDP {took:.1f} s after the outage", file=sys.stderr)
        return took, bridge.log()[log_before:], tunnel_received, heard_at

    def test_the_talker_returns_to_udp_and_voice_flows_throughout(self):
        took, log, tunnel_received, _ = self.outage(self.relay_a, 0)
        self.assertLess(took, RETURN_LIMIT_S)
        # A falls back at most 6 s into the outage: 2 s of its voice at least came through the
        # tunnel (100 packets a second).
        self.assertGreater(tunnel_received, 100, "voice through the tunnel during the outage")
        # Voice went through the tunnel during the outage and goes over UDP now.
        self.assertIn("la voz vuelve al túnel TCP", log)
        self.assertIn("[udp-voice] ✓ UDP de vuelta", log)
        # murmurd could not decrypt A's datagrams and asked; A answered with its send IV.
        self.assertIn("[mumble-client] el servidor pide resync del nonce — enviado client_nonce", log)
        self.assertIn("Requesting crypt-nonce resync", self.server.output())
        before = self.pair.diags()[0]["udp_packets_sent"]
        self.assert_voice_reaches_b("after the return to UDP")
        self.assertGreater(self.pair.diags()[0]["udp_packets_sent"] - before, 0.6 * 100 * WINDOW)

    def test_the_listener_returns_to_udp_and_hears_again(self):
        # B, muted, sends no voice: once it gives up on UDP it tunnels its pings, and murmurd
        # then sends A's voice through the tunnel too (so its UDP send IV stays where B's
        # receive IV is). B's unanswered pings make it ask for the server's nonce all the same.
        took, log, tunnel_received, heard_at = self.outage(self.relay_b, 1)
        self.assertLess(took, RETURN_LIMIT_S)
        self.assertIsNotNone(heard_at, "B heard A through the tunnel during the outage")
        self.assertLess(heard_at, 7.0)
        self.assertGreater(tunnel_received, 50)
        print(f"\n[{self.id()}] B heard A through the tunnel {heard_at:.1f} s into the outage", file=sys.stderr)
        self.assertIn("[udp-voice] pidiendo al servidor resync del nonce", log)
        before = self.pair.diags()[1]["udp_packets_recv"]
        self.assert_voice_reaches_b("after the return to UDP")
        self.assertGreater(self.pair.diags()[1]["udp_packets_recv"] - before, 0.6 * 100 * WINDOW)
        for bridge in (self.pair.a, self.pair.b):
            self.assertIsNone(bridge.proc.poll())
            self.assertNotIn("decode error", bridge.log())


if __name__ == "__main__":
    unittest.main()
