"""A server that lets each player send less voice than usual: murmurd drops a talker's packets,
for everyone, while what it counts of them (the whole packet with its headers) comes to more
than its `bandwidth` setting. The bridge reads the limit the server announces and encodes its
voice to fit, so a listener receives every packet A sends, and B still hears A."""
import tempfile
import time
import unittest
from contextlib import ExitStack

from murmur_server import MurmurServer
from scripted_mumble import Crowd, packets_from, session_of
from voice_rig import hears_tone, start_talking_pair

# 75 bytes per 10 ms packet: our usual 32000 bit/s (40 bytes of Opus and 49 of headers) lose
# about a third of their packets there.
BANDWIDTH = 60000


class VoiceBandwidthTest(unittest.TestCase):
    def test_a_talker_fits_its_voice_into_what_the_server_allows(self):
        with ExitStack() as stack:
            server = stack.enter_context(MurmurServer(settings=(f"bandwidth={BANDWIDTH}",)))
            pair, recorder = start_talking_pair(stack, server.port, server.cert_sha256)
            cache = stack.enter_context(tempfile.TemporaryDirectory(prefix="scripted-mumble-"))
            crowd = stack.enter_context(Crowd("127.0.0.1", server.port, server.cert_sha256, cache_dir=cache))
            self.assertIn(f"the server allows {BANDWIDTH} bit/s of voice per player: ours is encoded at 16560 bit/s",
                          pair.a.log())

            listener = crowd.connect("listener", track_voice=True)
            alice = session_of(listener, "alice")
            mark = recorder.mark()
            time.sleep(4)
            with crowd.lock:
                sequences = [seq for sender, seq, _ in listener.voice_log if sender == alice]
            self.assertGreater(len(sequences), 300)
            missing = sorted(set(range(min(sequences), max(sequences) + 1)) - set(sequences))
            self.assertEqual(missing, [], "A's voice packets the server dropped")
            self.assertEqual(packets_from(listener, alice), len(sequences))
            self.assertTrue(hears_tone(recorder, mark), "B hears A")


if __name__ == "__main__":
    unittest.main()
