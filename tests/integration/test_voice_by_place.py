"""Voice by place, through a real murmurd whose welcome text holds the operator's marker
"vorna-grid:4000": A talks (a tone in its microphone), B and scripted Mumble clients listen. Only
the players whose bridges announced a square near A's receive a packet of A's voice, also while
A walks across an edge of the grid; without the marker, or on a server that denies whispering,
everyone in the channel hears A as before. Then 70 scripted talkers crowd B: B's places go to the
ones it can hear."""
import tempfile
import time
import unittest
from contextlib import ExitStack

from bridge_process import wait_until
from murmur_server import MurmurServer
from scripted_mumble import (Crowd, VOICE_TARGET, VoiceTargetField, VoiceTargetTargetField, encode_fields, packets_from,
                             session_of)
from voice_rig import ToneFeeder, hears_tone, place, post_ok, server_syncs, start_talking_pair

GRID = 4000
# Mumble clients show the welcome text as HTML: the marker in a comment shows nothing.
WELCOME = f"Welcome to the town <!-- vorna-grid:{GRID} -->"
WHISPER = 0x100
REFUSED_LINE = "voice by place refused by the server"


class VoiceByPlaceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with ExitStack() as stack:
            cls.server = stack.enter_context(MurmurServer(users=90, welcome=WELCOME))
            cls.pair, cls.recorder = start_talking_pair(stack, cls.server.port, cls.server.cert_sha256)
            cls.cache = stack.enter_context(tempfile.TemporaryDirectory(prefix="scripted-mumble-"))
            cls._stack = stack.pop_all()

    @classmethod
    def tearDownClass(cls):
        cls._stack.close()

    def crowd(self):
        crowd = Crowd("127.0.0.1", self.server.port, self.server.cert_sha256, cache_dir=self.cache)
        self.addCleanup(crowd.close)
        return crowd

    def listener(self, crowd, name, cell="town", square=None, record=False):
        client = crowd.connect(name, track_voice=True, record=record)
        if cell is not None or square is not None:
            client.announce(cell=cell, square=square)
        return client

    def a_diag(self):
        return self.pair.a.get_json("/audio/diag")

    def test_1_only_the_players_near_a_talker_receive_its_voice(self):
        a, b = self.pair.a, self.pair.b
        place(a, 100, 0)
        place(b, 0, 0)
        crowd = self.crowd()
        near = self.listener(crowd, "near", square=(0, 0), record=True)
        other_cell = self.listener(crowd, "in-the-dungeon", cell="dungeon", square=(0, 0))
        far = self.listener(crowd, "far", square=(3, 0), record=True)
        very_far = self.listener(crowd, "very-far", square=(7, 0), record=True)
        silent = self.listener(crowd, "announces-nothing", cell=None)
        # A targets B and the near client, nobody else.
        wait_until(lambda: self.a_diag()["place_listeners"] == 2, 10, "A's voice targets B and the near client")
        diag = self.a_diag()
        self.assertEqual((diag["voice_routing"], diag["place_grid_units"]), ("by_place", GRID))
        self.assertIn(f"voice by place: the server's grid is {GRID} units", a.log())

        alice = session_of(near, "alice")
        # A's square reaches a player who announced one only once before A moves (a newcomer
        # must learn where A is), and from then on only the players the longest range (10000
        # units: three squares) could reach.
        for client in (far, very_far):
            client.wait_until(lambda c: any(actor == alice and text.startswith("SQUARE:") for actor, text in c.texts))
        counts = {c.name: packets_from(c, alice) for c in (near, other_cell, far, very_far, silent)}
        received = b.get_json("/audio/diag")["voice_packets_recv"]
        mark = self.recorder.mark()
        with crowd.lock:
            far.texts.clear()
            very_far.texts.clear()
        time.sleep(4.5)
        self.assertGreater(packets_from(near, alice) - counts["near"], 100)
        for client in (other_cell, far, very_far, silent):
            self.assertEqual(packets_from(client, alice), 0, f"{client.name} received A's voice")
        with crowd.lock:
            self.assertEqual({text.split(":")[0] for actor, text in far.texts if actor == alice},
                             {"SQUARE", "SDR", "CELL"})
            self.assertEqual([text for actor, text in very_far.texts if actor == alice], [])
        # A's voice arrives whispered (header target 2, "to you") and B mixes it like any other.
        with near.crowd.lock:
            self.assertEqual(set(near.voice_targets), {2})
        self.assertGreater(b.get_json("/audio/diag")["voice_packets_recv"], received + 100)
        self.assertTrue(hears_tone(self.recorder, mark), "B hears A's whispered voice")

        # And the other way: B talks, A and the near client receive it, nobody else does.
        with ToneFeeder("mic_b_feed", self.pair.pulse.client_env()):
            post_ok(b, "/audio/settings", {"mute_input": False})
            try:
                bob = session_of(near, "bob")
                wait_until(lambda: b.get_json("/audio/diag")["place_listeners"] == 2, 10,
                           "B's voice targets A and the near client")
                received = a.get_json("/audio/diag")["voice_packets_recv"]
                wait_until(lambda: packets_from(near, bob) > 100, 10, "the near client receives B")
                self.assertGreater(a.get_json("/audio/diag")["voice_packets_recv"], received + 100)
                for client in (other_cell, far, very_far, silent):
                    self.assertEqual(packets_from(client, bob), 0, f"{client.name} received B's voice")
            finally:
                post_ok(b, "/audio/settings", {"mute_input": True})

        # A moves a square: the players near it hear the news, the one seven squares away does not.
        with crowd.lock:
            for client in (near, far, very_far):
                client.texts.clear()
        place(a, 4600, 0)
        near.wait_until(lambda c: (alice, "SQUARE:1,0") in c.texts)
        far.wait_until(lambda c: (alice, "SQUARE:1,0") in c.texts)
        time.sleep(1)
        with crowd.lock:
            self.assertEqual([text for actor, text in very_far.texts if actor == alice], [])
        place(a, 100, 0)

    def test_2_a_talker_walking_across_an_edge_is_heard_without_a_gap(self):
        a, b = self.pair.a, self.pair.b
        place(b, 3900, 0)
        place(a, 2500, 0)
        crowd = self.crowd()
        near = self.listener(crowd, "near", square=(0, 0))
        behind = self.listener(crowd, "behind", square=(-1, 0))
        ahead = self.listener(crowd, "ahead", square=(2, 0))
        alice = session_of(near, "alice")
        wait_until(lambda: packets_from(behind, alice) > 20, 10, "A's voice reaches the square behind it")
        self.assertEqual(packets_from(ahead, alice), 0)

        # From square 0 into square 1 (A moves over at 4500, an eighth past the edge), B and the
        # near client within range all the way.
        walk_started = time.monotonic()
        for step in range(61):
            place(a, 2500 + 50 * step, 0)
            time.sleep(0.025)
        wait_until(lambda: packets_from(ahead, alice) > 20, 5, "A's voice reaches the square ahead once A crossed")
        time.sleep(0.5)
        walk_ended = time.monotonic()
        after_crossing = packets_from(behind, alice)
        time.sleep(1)
        self.assertEqual(packets_from(behind, alice), after_crossing, "the square behind still receives A")

        with near.crowd.lock:
            during = [seq for sender, seq, at in near.voice_log if sender == alice and walk_started <= at <= walk_ended]
        self.assertGreater(len(during), 50)
        missing = sorted(set(range(min(during), max(during) + 1)) - set(during))
        self.assertEqual(missing, [], "voice packets the near listener missed while A crossed the edge")
        self.assertEqual(self.a_diag()["place_listeners"], 3)  # B, near, ahead

    def test_3_a_crowd_of_talkers_leaves_the_places_to_the_ones_heard(self):
        b = self.pair.b
        place(b, 0, 0)
        crowd = self.crowd()
        far = [crowd.connect(f"far-{i}") for i in range(64)]
        near = [crowd.connect(f"near-{i}") for i in range(6)]
        bob = session_of(far[0], "bob")
        whisper_to_bob = encode_fields([(VoiceTargetField.ID, 1), (VoiceTargetField.TARGETS,
                                                                   encode_fields([(VoiceTargetTargetField.SESSION, bob)]))])
        for client in far + near:
            client.send(VOICE_TARGET, whisper_to_bob)

        def speakers():
            return {s["name"]: s for s in b.get_json("/audio/speakers")["speakers"]}

        # 64 talkers beyond B's hearing take every place first, then six come near and talk.
        for i, client in enumerate(far):
            client.talk(position=(5000 + 10 * i, 0, 0), target=1)
        # (A, still talking to B from afar, may hold one of them.)
        wait_until(lambda: len(speakers()) == 64, 15, "the far talkers hold every place")
        for i, client in enumerate(near):
            client.talk(position=(100 * (i + 1), 0, 0), target=1)
        wait_until(lambda: all(speakers().get(c.name, {}).get("heard") for c in near), 5,
                   "every near talker has a place and is heard")
        # They keep them while the far ones go on talking.
        time.sleep(2)
        held = speakers()
        self.assertTrue(all(held.get(c.name, {}).get("heard") for c in near), sorted(held))
        self.assertEqual(len(held), 64)

    def test_4_without_the_marker_or_when_refused_everyone_hears_as_before(self):
        a, b = self.pair.a, self.pair.b

        def reconnected(syncs):
            wait_until(lambda: server_syncs(a) > syncs[0] and server_syncs(b) > syncs[1], 30,
                       "both bridges connect again")
            # Each bridge knows the other again and B hears A.
            received = b.get_json("/audio/diag")["voice_packets_recv"]
            wait_until(lambda: b.get_json("/audio/diag")["voice_packets_recv"] > received + 50, 15, "B hears A")

        # The last test of the class: it leaves the server without the marker, then refusing.
        syncs = server_syncs(a), server_syncs(b)
        self.server.set_welcome("Welcome to the town")
        self.server.restart()
        reconnected(syncs)
        place(a, 100, 0)
        place(b, 0, 0)
        crowd = self.crowd()
        far = self.listener(crowd, "far", square=(3, 0))
        other_cell = self.listener(crowd, "in-the-dungeon", cell="dungeon", square=(0, 0))
        alice = session_of(far, "alice")
        wait_until(lambda: packets_from(far, alice) > 50 and packets_from(other_cell, alice) > 50, 10,
                   "everyone in the channel receives A's voice")
        diag = self.a_diag()
        self.assertEqual((diag["voice_routing"], diag["place_grid_units"], diag["place_listeners"]),
                         ("everyone", None, None))
        with far.crowd.lock:
            self.assertEqual(set(far.voice_targets), {0})
        crowd.close()

        # A server whose ACL denies whispering: the marker is there, but the voice must go on.
        syncs = server_syncs(a), server_syncs(b)
        self.server.stop()
        self.server.set_welcome(WELCOME)
        self.server.deny_in_root(WHISPER)
        self.server.start()
        reconnected(syncs)
        mark = self.recorder.mark()
        time.sleep(1)
        self.assertTrue(hears_tone(self.recorder, mark), "B hears A on a server that refused")
        self.assertEqual(self.a_diag()["voice_routing"], "refused")
        refused = [line for line in a.log().splitlines() if REFUSED_LINE in line]
        self.assertEqual(len(refused), 1, refused)
        self.assertIn("(no permission to whisper)", refused[0])


if __name__ == "__main__":
    unittest.main()
