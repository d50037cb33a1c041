"""How late B plays A when the road to B is slower. Mouth-to-ear is timed by clicks (voice_rig's
room: A's microphone and B's speakers are one recording), B behind a relay that delays
everything the server sends it over UDP. B joins while the road carries an extra 100 ms; the
delay is then taken away, and put back: 3 s after each change B plays A at the road's delay
plus its usual margin, so the delayed figures are 100 ± 20 ms above the clean one. Then UDP
stops: A's voice comes to B through the TCP tunnel, which has no extra delay, and when UDP is back
it comes the slow way again; both steps are absorbed the same way."""
import statistics
import time
import unittest
from contextlib import ExitStack

from bridge_process import wait_until
from impaired_udp_relay import ImpairedUdpRelay
from murmur_server import MurmurServer
from voice_rig import VoicePair, click_latencies_ms, start_clicking, start_room

EXTRA_MS = 100


class PathDelayTest(unittest.TestCase):
    def test_an_extra_delay_on_the_road_is_played_as_itself(self):
        with ExitStack() as stack:
            server = stack.enter_context(MurmurServer())
            relay = stack.enter_context(ImpairedUdpRelay(server.port))
            relay.impair(delay_ms=EXTRA_MS)
            pulse = start_room(stack)
            pair = stack.enter_context(VoicePair(pulse, server.port, server.cert_sha256,
                                                 {"input": "Mic B", "output": "Room"}, b_port=relay.port))
            b = pair.b
            wait_until(lambda: all(d["voice_transport"] == "udp" for d in pair.diags()), 15, "UDP confirmed")
            recorder = start_clicking(stack, pulse, pair)

            def latency_3_s_on(what):
                time.sleep(3)
                mark = recorder.mark()
                time.sleep(3)  # six clicks
                latencies = click_latencies_ms(*recorder.since(mark))
                self.assertGreaterEqual(len(latencies), 4, f"{what}: clicks heard {latencies}")
                print(f"\n[ path delay ] {what}: mouth-to-ear {', '.join(f'{ms:.0f}' for ms in latencies)} ms",
                      flush=True)
                return statistics.median(latencies)

            joined = latency_3_s_on(f"joined with +{EXTRA_MS} ms")
            relay.impair()
            clean = latency_3_s_on("the extra delay taken away")
            relay.impair(delay_ms=EXTRA_MS)
            again = latency_3_s_on(f"+{EXTRA_MS} ms again")
            with relay.stall():
                wait_until(lambda: b.get_json("/audio/diag")["voice_transport"] == "tcp-tunnel", 10,
                           "B gives up on UDP")
                tunnelled = latency_3_s_on("UDP stopped, through the tunnel")
            wait_until(lambda: b.get_json("/audio/diag")["voice_transport"] == "udp", 10, "B back on UDP")
            back = latency_3_s_on(f"back on UDP with +{EXTRA_MS} ms")
            self.assertAlmostEqual(joined - clean, EXTRA_MS, delta=20)
            self.assertAlmostEqual(again - clean, EXTRA_MS, delta=20)
            # The tunnel is jittery (TCP, a relay in Python): only the step down is asked of it.
            self.assertLess(tunnelled, clean + EXTRA_MS / 2)
            self.assertAlmostEqual(back - clean, EXTRA_MS, delta=20)


if __name__ == "__main__":
    unittest.main()
