"""The bridge against a real Mumble server (murmurd), started here on 127.0.0.1 with a
certificate generated for the run and pinned with --mumble-cert-sha256."""
import unittest
from datetime import datetime

from bridge_process import Bridge, wait_until
from murmur_server import MurmurServer


def mumble_args(server, username, pin=None):
    return ["--mumble-host", "127.0.0.1", "--mumble-port", str(server.port),
            "--mumble-cert-sha256", pin or server.cert_sha256, "--mumble-username", username]


def log_times(log, text):
    """Timestamps (seconds) of the log lines containing text."""
    times = []
    for line in log.splitlines():
        if text in line:
            stamp = line.split(" ", 1)[0].rstrip("Z")
            times.append(datetime.fromisoformat(stamp).timestamp())
    return times


class MumbleSessionTest(unittest.TestCase):
    def test_two_bridges_meet_exchange_ranges_and_confirm_udp(self):
        with MurmurServer() as server, \
                Bridge(*mumble_args(server, "alice")) as alice, \
                Bridge(*mumble_args(server, "bob")) as bob:
            for bridge in (alice, bob):
                bridge.wait_for_log("[mumble-client] TLS handshake OK")
                bridge.wait_for_log("[mumble-client] ✓ ServerSync — session=")
                bridge.wait_for_log('welcome="Welcome to the bridge test server"')
            # Each sees its own user and the other's, whoever connected first.
            for bridge in (alice, bob):
                bridge.wait_for_log('name="alice" channel=0')
                bridge.wait_for_log('name="bob" channel=0')

            # Range announcements: the default range at once, a change at the next tick.
            wait_until(lambda: alice.get_json("/audio/source-range")["ranges"].get("bob") == 2100.0, 6,
                       "alice learns bob's range")
            wait_until(lambda: bob.get_json("/audio/source-range")["ranges"].get("alice") == 2100.0, 6,
                       "bob learns alice's range")
            status, _, _ = alice.post("/audio/voice-range", {"range_units": 900.7})
            self.assertEqual(status, 200)
            wait_until(lambda: bob.get_json("/audio/source-range")["ranges"].get("alice") == 900.0, 3,
                       "bob learns alice's new range")

            # UDP: confirmed by the first echoed ping, then pings keep the counters moving.
            alice.wait_for_log("[udp-voice] socket abierto hacia 127.0.0.1:")
            alice.wait_for_log("[udp-voice] ✓ UDP confirmado (rtt ")
            first = wait_until(lambda: (d := alice.get_json("/audio/diag"))["voice_transport"] == "udp" and d, 3,
                               "voice_transport udp")
            self.assertGreaterEqual(first["udp_packets_recv"], 1)
            later = wait_until(
                lambda: (d := alice.get_json("/audio/diag"))["udp_packets_sent"] > first["udp_packets_sent"] and d,
                6, "UDP pings counted")
            self.assertGreater(later["udp_packets_recv"], 0)
            # good is copied from the crypt just before packets_recv counts the same datagram.
            self.assertIn(later["udp_good"] - later["udp_packets_recv"], (0, 1))
            self.assertTrue(later["mumble_connected"])
            self.assertFalse(later["capture_ok"])

            self.assertEqual(bob.stop(), 0)
            # A clean exit ends the live session quietly: nothing is logged after the signal.
            self.assertTrue(bob.log().rstrip().endswith("shutdown signal received"), bob.log()[-400:])
            alice.wait_for_log("[mumble-client] user left: session=")
            self.assertNotIn("error:", alice.log())
            self.assertEqual(alice.stop(), 0)

    def test_wrong_pin_fails_the_handshake_and_is_retried_every_5s(self):
        with MurmurServer() as server:
            last = server.cert_sha256[-1]
            wrong = server.cert_sha256[:-1] + ("0" if last != "0" else "1")
            with Bridge(*mumble_args(server, "mallory", pin=wrong)) as bridge:
                line = "[mumble-client] error: tls handshake — retry in 5s"
                wait_until(lambda: len(log_times(bridge.log(), line)) >= 2, 9, "two failed attempts")
                times = log_times(bridge.log(), line)
                self.assertTrue(4.9 <= times[1] - times[0] <= 7.0, times)
                self.assertNotIn("mismatch", bridge.log())  # the cause stays out of the line
                self.assertNotIn("TLS handshake OK", bridge.log())
            self.assertNotIn("Client version", server.output())  # no Version went out

    def test_server_restart_is_reconnected_without_restarting_the_bridge(self):
        with MurmurServer() as server, Bridge(*mumble_args(server, "carol")) as bridge:
            bridge.wait_for_log("[mumble-client] ✓ ServerSync")
            server.restart()
            # murmurd drops its clients without a TLS close, so the read fails ("stream truncated").
            bridge.wait_for_log("[mumble-client] stream read FAILED after ", timeout=5)
            bridge.wait_for_log("[mumble-client] error: stream read: ", timeout=1)
            wait_until(lambda: bridge.log().count("✓ ServerSync") == 2, 10, "a second ServerSync")
            self.assertEqual(bridge.log().count("[mumble-client] connecting to 127.0.0.1:"), 2)


if __name__ == "__main__":
    unittest.main()
