"""What other users on a real murmurd can and cannot do to a bridge (scripted Mumble clients, each
with a certificate of its own):
- a mute or a volume is the person's: a newcomer who takes a muted player's name is heard, and
  the muted player who comes back under another name is not (also after a restart);
- a user who makes a channel of her own and forbids texts there, then claims a square near the
  others, costs the bridges only her own copy of their announcements: they keep going by place
  and keep announcing to everyone else."""
import json
import os
import tempfile
import time
import unittest
from contextlib import ExitStack

from bridge_process import Bridge, prefs_dir, wait_until
from murmur_server import MurmurServer
from scripted_mumble import (CHANNEL_STATE, USER_STATE, ChannelStateField, Crowd, UserStateField, encode_fields,
                             session_of)
from voice_rig import mumble_args, place, post_ok

GRID = 4000
WELCOME = f"Welcome to the town <!-- vorna-grid:{GRID} -->"
TEXT_MESSAGE_PERMISSION = 0x200
ACL = 13  # Mumble's ACL message: a channel's access rules, sent by whoever may write them


def deny_texts_in(channel):
    """An ACL message forbidding everyone to write texts in `channel` (and its sub-channels)."""
    rule = encode_fields([(1, True), (2, True), (3, False), (5, "all"), (6, 0), (7, TEXT_MESSAGE_PERMISSION)])
    return encode_fields([(1, channel), (2, True), (4, rule)])


class HostilePeersTest(unittest.TestCase):
    def setUp(self):
        with ExitStack() as stack:
            self.cache = stack.enter_context(tempfile.TemporaryDirectory(prefix="scripted-mumble-"))
            self._stack = stack.pop_all()
        self.addCleanup(self._stack.close)

    def crowd(self, server):
        crowd = Crowd("127.0.0.1", server.port, server.cert_sha256, cache_dir=self.cache)
        self.addCleanup(crowd.close)
        return crowd

    def test_a_mute_and_a_volume_stay_with_the_person_not_the_name(self):
        with MurmurServer(users=20) as server:
            home = self._stack.enter_context(tempfile.TemporaryDirectory(prefix="bob-home-"))
            bob = self._stack.enter_context(Bridge(*mumble_args(server.port, server.cert_sha256, "bob"), home=home))
            crowd = self.crowd(server)
            # Certificates 0 and 1: the first mallory and carl; 2 and 3: the newcomers.
            mallory, carl = crowd.connect("mallory", index=0), crowd.connect("carl", index=1)

            def players():
                return {p["name"]: (p["volume"], p["muted"]) for p in bob.get_json("/audio/speakers")["players"]}

            wait_until(lambda: {"mallory", "carl"} <= players().keys(), 10, "bob knows mallory and carl")
            self.assertEqual(json.loads(post_ok(bob, "/audio/player", {"name": "mallory", "muted": True})),
                             {"name": "mallory", "volume": 1.0, "muted": True})
            post_ok(bob, "/audio/player", {"name": "carl", "volume": 0.1})
            crowd.remove(mallory)
            crowd.remove(carl)
            wait_until(lambda: not {"mallory", "carl"} & players().keys(), 10, "they left")

            newcomers = [crowd.connect("mallory", index=2), crowd.connect("carl", index=3)]
            wait_until(lambda: {"mallory", "carl"} <= players().keys(), 10, "two others took the names")
            back = crowd.connect("mal1ory", index=0)
            wait_until(lambda: "mal1ory" in players(), 10, "the first mallory is back under another name")
            expected = {"mallory": (1.0, False), "carl": (1.0, False), "mal1ory": (1.0, True)}
            self.assertEqual({name: players()[name] for name in expected}, expected)
            # The API by name speaks of whoever goes by it now; the absent carl keeps his 0.1.
            self.assertEqual(bob.get_json("/audio/players"), {"players": {"mal1ory": {"volume": 1.0, "muted": True}}})

            # What is saved names the certificates, with the names as labels (the label follows
            # mallory's new name within a second or two).
            players_file = os.path.join(prefs_dir(home), "players.json")

            def saved():
                with open(players_file) as file:
                    return json.load(file)

            wait_until(lambda: sorted(p["name"] for p in saved().get("certificates", {}).values()) == ["carl", "mal1ory"],
                       5, "players.json binds both volumes to certificates")
            self.assertEqual(saved()["players"], {})
            self.assertEqual(os.stat(players_file).st_mode & 0o777, 0o600)

            # After a restart the mute still belongs to the person.
            self.assertEqual(bob.stop(), 0)
            crowd.remove(back)
            for client in newcomers:
                crowd.remove(client)
            bob = self._stack.enter_context(Bridge(*mumble_args(server.port, server.cert_sha256, "bob"), home=home))
            crowd.connect("mallory", index=0)
            crowd.connect("carl", index=2)
            wait_until(lambda: {"mallory", "carl"} <= players().keys(), 15, "bob connected again")
            self.assertEqual(players()["mallory"], (1.0, True))
            self.assertEqual(players()["carl"], (1.0, False))

    def test_a_channel_that_refuses_our_texts_costs_only_its_own_users_our_announcements(self):
        with MurmurServer(users=20, welcome=WELCOME) as server:
            alice = self._stack.enter_context(Bridge(*mumble_args(server.port, server.cert_sha256, "alice")))
            bob = self._stack.enter_context(Bridge(*mumble_args(server.port, server.cert_sha256, "bob")))
            place(alice, 100, 0)
            place(bob, 0, 0)
            crowd = self.crowd(server)
            near = crowd.connect("near", record=True)
            near.announce(cell="town", square=(0, 0))
            wait_until(lambda: alice.get_json("/audio/diag")["place_listeners"] == 2, 10, "A targets B and near")

            # Eve registers herself, makes a temporary channel, is moved into it, forbids texts
            # there, and claims the square everyone stands on.
            eve = crowd.connect("eve", record=True)
            eve.send(USER_STATE, [(UserStateField.SESSION, eve.session), (UserStateField.USER_ID, 0)])
            eve.wait_until(lambda c: "user_id" in c.users.get(c.session, {}))
            eve.send(CHANNEL_STATE, [(ChannelStateField.PARENT, 0), (ChannelStateField.NAME, "eve-room"),
                                     (ChannelStateField.TEMPORARY, True)])
            eve.wait_until(lambda c: c.users.get(c.session, {}).get("channel_id", 0) != 0)
            room = eve.users[eve.session]["channel_id"]
            eve.send(ACL, deny_texts_in(room))
            time.sleep(0.5)
            eve.announce(cell="town", square=(0, 0))

            # Both bridges' repeats now list her: the server refuses them, and they learn to leave
            # her out.
            for bridge in (alice, bob):
                bridge.wait_for_log(f"the server refuses our texts in channel {room}", timeout=15)
            alice_session = session_of(near, "alice")
            with crowd.lock:
                near.texts.clear()
            time.sleep(5)
            for bridge in (alice, bob):
                diag = bridge.get_json("/audio/diag")
                self.assertEqual(diag["voice_routing"], "by_place", bridge.log())
                self.assertNotIn("voice by place refused", bridge.log())
            with crowd.lock:
                repeated = {text.split(":")[0] for actor, text in near.texts if actor == alice_session}
            self.assertEqual(repeated, {"SQUARE", "SDR", "CELL"}, "the near player still hears A's announcements")
            # Eve still receives A's voice (whispers are not texts): A's target lists B, near and her.
            self.assertEqual(alice.get_json("/audio/diag")["place_listeners"], 3)


if __name__ == "__main__":
    unittest.main()
