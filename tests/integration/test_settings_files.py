"""voice.json and players.json as the real bridge finds them at start-up and leaves them: a large
players.json is read at once, a file that can't be used is moved aside (never overwritten) with
one warning before a save could replace it, the temporary files of saves cut short are removed,
and what the bridge writes only the player can read."""
import http.client
import json
import os
import re
import stat
import sys
import tempfile
import time
import unittest

from bridge_process import Bridge, prefs_dir, remove_path
from shared_blocks import OTHER_UID

PERSIST = " vorna_mumble_bridge::persist: "
STAMP = r"\d{8}T\d{6}Z"
KEPT_PLAYERS = ("[persist] players.json ignored: {} — every player starts at full volume, "
                "the file is kept as {}")
KEPT_PREFS = "[persist] voice.json ignored: {} — starting with default settings, the file is kept as {}"
LEFT_PLAYERS = ("[persist] players.json ignored: {} — every player starts at full volume, "
                "the file is left as it is")
NOT_JSON_EMPTY = ("not JSON: parse error at line 1, column 1: syntax error while parsing value - unexpected end "
                  "of input; expected '[', '{', or a literal")


def settings_folder(test):
    """A fresh HOME with its settings folder made; removed after the test."""
    home = tempfile.TemporaryDirectory()
    test.addCleanup(home.cleanup)
    folder = prefs_dir(home.name)
    remove_path(folder)
    os.makedirs(folder)
    return home.name, folder


def write(path, text):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def persist_lines(bridge):
    return [line.split(PERSIST, 1)[1] for line in bridge.log().splitlines() if PERSIST in line]


def kept_files(folder, name):
    return sorted(entry for entry in os.listdir(folder) if entry.startswith(name + ".unreadable-"))


def players_of(count):
    """A players.json of `count` names in the shortest form, as a tool or a long history writes it."""
    body = ",".join(f'"player{i:06d}":{{"volume":0.5,"muted":false}}' for i in range(count))
    return '{"players":{' + body + "}}"


def largest_players_file():
    """The most names the 4 MiB limit lets in."""
    limit = 4 * 1024 * 1024
    entries, size = [], len('{"players":{}}')
    while True:
        entry = f'"{len(entries):x}":{{"volume":0,"muted":true}}'
        if size + len(entry) + (1 if entries else 0) > limit:
            return '{"players":{' + ",".join(entries) + "}}"
        size += len(entry) + (1 if entries else 0)
        entries.append(entry)


def seconds_until_healthy(bridge, started, timeout):
    while time.monotonic() - started < timeout:
        if bridge.proc.poll() is not None:
            raise AssertionError(f"bridge exited ({bridge.proc.returncode}):\n{bridge.log()}")
        conn = http.client.HTTPConnection("127.0.0.1", bridge.port, timeout=timeout)
        try:
            conn.request("GET", "/health")
            if conn.getresponse().status == 200:
                return time.monotonic() - started
        except OSError:
            time.sleep(0.01)
        finally:
            conn.close()
    raise AssertionError(f"no /health within {timeout}s:\n{bridge.log()}")


class LargePlayersFile(unittest.TestCase):
    """players.json is read in time linear in its size: a file at the size limit once held
    start-up for minutes."""

    def test_the_bridge_answers_at_once_with_a_large_players_file(self):
        cases = [("60 000 names", players_of(60000), "player000000", {"volume": 0.5, "muted": False}),
                 ("the largest file the limit allows", largest_players_file(), "0", {"volume": 0.0, "muted": True})]
        for what, text, first, volume in cases:
            with self.subTest(what):
                home, folder = settings_folder(self)
                write(os.path.join(folder, "players.json"), text)
                started = time.monotonic()
                with Bridge(home=home, wait=False) as bridge:
                    took = seconds_until_healthy(bridge, started, timeout=5.0)
                    print(f"\n{what} ({len(text)} bytes): /health answered {took:.2f} s after the start",
                          file=sys.stderr)
                    self.assertEqual(bridge.get_json("/audio/players")["players"][first], volume)
                    self.assertEqual(persist_lines(bridge), [])
                self.assertEqual(os.listdir(folder), ["players.json"])


class FilesThatCanNotBeUsed(unittest.TestCase):
    """A regular file the bridge can't use is moved aside at start-up, said once, and the next
    save writes a fresh one beside it."""

    def assert_kept(self, bridge, folder, name, text, line, reason):
        kept = kept_files(folder, name)
        self.assertEqual(len(kept), 1, os.listdir(folder))
        self.assertRegex(kept[0], "^" + re.escape(name) + r"\.unreadable-" + STAMP + "$")
        self.assertFalse(os.path.lexists(os.path.join(folder, name)))
        self.assertEqual(read(os.path.join(folder, kept[0])), text)
        self.assertEqual(persist_lines(bridge), [line.format(reason, os.path.join(folder, kept[0]))])
        return os.path.join(folder, kept[0])

    def test_a_broken_players_file_is_kept_aside_before_the_first_save(self):
        cases = [
            ("cut short", '{"players": {"Bob": {"volume": 0.5, "muted": false}', "not JSON: cut short after 51 bytes"),
            ("not JSON", '{"players": {"Bob": {"volume": 0.5, "muted": fals}}}', "not JSON at byte 50"),
            ("another form", '{"players": {"Bob": {"volume": 0.5, "muted": "no"}}}',
             'player "Bob": muted is not true or false'),
            ("a name twice", '{"players": {"Bob": {"volume": 0.5, "muted": false}, "Bob": {"volume": 1, "muted": true}}}',
             'duplicate name "Bob"'),
            ("a bad certificate", '{"certificates": {"mallory": {"name": "m", "volume": 0, "muted": true}}}',
             'certificate key "mallory" is not 1 to 128 hex digits'),
            ("over the limit", " " * (4 * 1024 * 1024 + 1), "4194305 bytes, more than 4194304"),
        ]
        for what, text, reason in cases:
            with self.subTest(what):
                home, folder = settings_folder(self)
                write(os.path.join(folder, "players.json"), text)
                with Bridge(home=home) as bridge:
                    self.assertEqual(bridge.get_json("/audio/players"), {"players": {}})
                    kept = self.assert_kept(bridge, folder, "players.json", text, KEPT_PLAYERS, reason)
                    status, _, _ = bridge.post("/audio/player", {"name": "Al", "muted": True})
                    self.assertEqual(status, 200)
                    self.assertEqual(json.loads(read(os.path.join(folder, "players.json"))),
                                     {"players": {"Al": {"volume": 1.0, "muted": True}}})
                    self.assertEqual(read(kept), text, "the save leaves the kept file alone")

    def test_a_broken_voice_file_is_kept_aside_before_the_first_save(self):
        cases = [
            ("a wrong type", '{"gain_input": "loud"}', 'gain_input: invalid type: string "loud", expected f32'),
            ("empty", "", NOT_JSON_EMPTY),
            ("over the limit", '{"gain_input": 2}'.ljust(65537), "65537 bytes, more than 65536"),
        ]
        for what, text, reason in cases:
            with self.subTest(what):
                home, folder = settings_folder(self)
                write(os.path.join(folder, "voice.json"), text)
                with Bridge(home=home) as bridge:
                    self.assertEqual(bridge.get_json("/audio/settings")["gain_input"], 1.0)
                    kept = self.assert_kept(bridge, folder, "voice.json", text, KEPT_PREFS, reason)
                    self.assertEqual(bridge.post("/audio/save", None)[0], 200)
                    self.assertEqual(json.loads(read(os.path.join(folder, "voice.json")))["gain_input"], 1.0)
                    self.assertEqual(read(kept), text)

    def test_a_file_the_player_may_not_open_is_kept_aside(self):
        # The player is OTHER_UID, whose own players.json has lost its read permission.
        home, folder = settings_folder(self)
        for path in (home, os.path.dirname(folder), folder):
            os.chown(path, OTHER_UID, OTHER_UID)
        players = os.path.join(folder, "players.json")
        write(players, '{"players": {}}')
        os.chown(players, OTHER_UID, OTHER_UID)
        os.chmod(players, 0)
        overlay = f"/dev/shm/VornaVoiceOverlay.{OTHER_UID}"
        if not os.path.lexists(overlay):
            self.addCleanup(lambda: os.path.lexists(overlay) and os.unlink(overlay))
        with Bridge(home=home, user=OTHER_UID) as bridge:
            self.assertEqual(bridge.get_json("/audio/players"), {"players": {}})
            reason = f"could not open it: {os.strerror(13)} (os error 13)"
            kept = self.assert_kept(bridge, folder, "players.json", '{"players": {}}', KEPT_PLAYERS, reason)
            self.assertEqual(stat.S_IMODE(os.stat(kept).st_mode), 0, "kept as it was")

    def test_a_file_a_second_start_finds_broken_never_replaces_the_first_one_kept(self):
        home, folder = settings_folder(self)
        for text in ("first", "second"):
            write(os.path.join(folder, "players.json"), text)
            with Bridge(home=home):
                pass
        kept = kept_files(folder, "players.json")
        self.assertEqual(sorted(read(os.path.join(folder, name)) for name in kept), ["first", "second"])

    def test_what_is_no_regular_file_is_left_where_it_is(self):
        home, folder = settings_folder(self)
        players = os.path.join(folder, "players.json")
        os.mkfifo(players)
        with Bridge(home=home) as bridge:
            self.assertEqual(persist_lines(bridge), [LEFT_PLAYERS.format("a FIFO, not a regular file")])
            self.assertTrue(stat.S_ISFIFO(os.lstat(players).st_mode))
        self.assertEqual(os.listdir(folder), ["players.json"])


class WhatTheBridgeLeavesBehind(unittest.TestCase):
    def test_stale_temporaries_are_removed_and_recent_ones_kept(self):
        home, folder = settings_folder(self)
        entries = [  # name, age in seconds, removed
            ("players.json.0123456789abcdef.tmp", 120, True),
            ("players.json.fedcba9876543210.tmp", 86400, True),
            ("voice.json.00000000000000aa.tmp", 61 + 5, True),
            ("players.json.1111111111111111.tmp", 0, False),  # perhaps another bridge, saving now
            ("voice.json.2222222222222222.tmp", 20, False),
            ("players.json.0123456789ABCDEF.tmp", 86400, False),  # not our pattern
            ("players.json.bak", 86400, False),
        ]
        now = time.time()
        for name, age, _ in entries:
            path = os.path.join(folder, name)
            write(path, "partial")
            os.utime(path, (now - age, now - age))
        with Bridge(home=home) as bridge:
            self.assertEqual(persist_lines(bridge), ["[persist] stale temporary files of voice.json removed: 1",
                                                     "[persist] stale temporary files of players.json removed: 2"])
        self.assertEqual(sorted(os.listdir(folder)), sorted(name for name, _, removed in entries if not removed))

    def test_what_the_bridge_writes_only_the_player_can_read(self):
        home, folder = settings_folder(self)
        write(os.path.join(folder, "players.json"), '{"players": {}}')
        os.chmod(os.path.join(folder, "players.json"), 0o644)
        saved_umask = os.umask(0)  # the bridge's own mode, not the umask's doing
        try:
            bridge = Bridge(home=home)
        finally:
            os.umask(saved_umask)
        with bridge:
            self.assertEqual(bridge.post("/audio/player", {"name": "Bob", "muted": True})[0], 200)
            self.assertEqual(bridge.post("/audio/save", None)[0], 200)
        for name in ("players.json", "voice.json"):
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(folder, name)).st_mode), 0o600, name)

    def test_a_file_with_choices_bound_to_certificates_is_read(self):
        home, folder = settings_folder(self)
        text = json.dumps({
            "players": {"Carl": {"volume": 0.4, "muted": False}},
            "certificates": {"0123456789ABCDEF0123456789abcdef01234567": {"name": "mallory", "volume": 0.0,
                                                                          "muted": True}},
            "written_by": "a later version",
        }, indent=2)
        write(os.path.join(folder, "players.json"), text)
        with Bridge(home=home) as bridge:
            # The absent person shows under the name last seen; nothing is written back.
            self.assertEqual(bridge.get_json("/audio/players"), {"players": {
                "Carl": {"volume": 0.4, "muted": False}, "mallory": {"volume": 0.0, "muted": True}}})
            time.sleep(1.5)
            self.assertEqual(persist_lines(bridge), [])
        self.assertEqual(read(os.path.join(folder, "players.json")), text)


if __name__ == "__main__":
    unittest.main()
