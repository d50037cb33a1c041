"""voice.json as the bridge reads it at start-up and writes it on POST /audio/save, and
players.json beside it, where the player's volume for each other player is kept."""
import json
import os
import stat
import tempfile
import unittest

from bridge_process import ON_WINDOWS, Bridge, prefs_dir, remove_path

DEFAULTS = {"mute_input": True, "mute_output": False, "hard_mute": False,
            "output_gate_open": False, "gain_input": 1.0, "gain_output": 1.0}


def write_prefs(home, text):
    folder = prefs_dir(home)
    remove_path(folder)
    os.makedirs(folder)
    with open(os.path.join(folder, "voice.json"), "w") as f:
        f.write(text)


class StartUpReadsPreferences(unittest.TestCase):
    def settings_with(self, text, env_home=True):
        with tempfile.TemporaryDirectory() as home:
            write_prefs(home, text)
            with Bridge(home=home) as bridge:
                return bridge.get_json("/audio/settings")

    def test_saved_values_are_applied_and_clamped(self):
        cases = [
            ('{"gain_input": 9, "gain_output": -1, "hard_mute": true, "mute_output": true}',
             {**DEFAULTS, "gain_input": 4.0, "gain_output": 0.0, "hard_mute": True, "mute_output": True}),
            ('{"gain_input": 0.5, "extra": {"a": [1]}, "input": "Mic \\"USB\\""}', {**DEFAULTS, "gain_input": 0.5}),
            ('[null, null, 2.5, null, null, true]', {**DEFAULTS, "gain_input": 2.5, "mute_output": True}),
            ('  {"gain_output": null}\n', DEFAULTS),
            ('{"gain_input": "2", "gain_output": 3}', DEFAULTS),       # a wrong type loads nothing
            ('{"gain_input": 2, "gain_input": 3}', DEFAULTS),          # a duplicate key loads nothing
            ('{"gain_input": 2} trailing', DEFAULTS),
            # Beyond the double range is infinity, clamped like any large gain; the rest applies.
            ('{"gain_input": 1e400, "gain_output": -1E+999, "hard_mute": true}',
             {**DEFAULTS, "gain_input": 4.0, "gain_output": 0.0, "hard_mute": True}),
            ('not json', DEFAULTS),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                self.assertEqual(self.settings_with(text), expected)

    def test_the_session_mutes_always_start_closed(self):
        # Only the four preferences are stored; mute_input and the gate aren't read back.
        self.assertEqual(self.settings_with('{"mute_input": false, "output_gate_open": true}'), DEFAULTS)


class StartUpLeavesAnUnreadableFileAlone(unittest.TestCase):
    """A voice.json that is no regular file is not read at all: the bridge starts at once with
    the defaults, says so in one line and leaves it alone. A save afterwards replaces what is
    there by a regular file (a folder can't be replaced). A regular file that is too large is
    kept aside instead (test_settings_files.py)."""

    IGNORED = "[persist] voice.json ignored: {} — starting with default settings, the file is left as it is"

    @staticmethod
    def snapshot(path):
        info = os.lstat(path)
        return (stat.S_IFMT(info.st_mode), info.st_ino, info.st_size, info.st_mtime_ns)

    def test_fifo_folder_and_device_link(self):
        cases = [
            ("a folder", lambda path: os.mkdir(path), "a directory, not a regular file", False),
        ]
        if not ON_WINDOWS:
            cases += [
                ("a FIFO", os.mkfifo, "a FIFO, not a regular file", True),
                ("a link to /dev/zero", lambda path: os.symlink("/dev/zero", path),
                 "a character device, not a regular file", True),
            ]
        for what, prepare, reason, save_replaces in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as home:
                folder = prefs_dir(home)
                remove_path(folder)
                os.makedirs(folder)
                path = os.path.join(folder, "voice.json")
                prepare(path)
                before = self.snapshot(path)
                with Bridge(home=home) as bridge:
                    self.assertEqual(bridge.get_json("/audio/settings"), DEFAULTS)
                    lines = [line for line in bridge.log().splitlines() if "voice.json" in line]
                    self.assertEqual(len(lines), 1, bridge.log())
                    self.assertTrue(lines[0].endswith(" vorna_mumble_bridge::persist: " + self.IGNORED.format(reason)),
                                    lines[0])
                    self.assertEqual(self.snapshot(path), before, "left as it is")

                    status, _, body = bridge.post("/audio/save", None)
                    if save_replaces:
                        self.assertEqual((status, body), (200, ""))
                        self.assertTrue(stat.S_ISREG(os.lstat(path).st_mode))
                        with open(path) as f:
                            self.assertEqual(json.loads(f.read())["gain_input"], 1.0)
                    else:
                        self.assertEqual(status, 500)
                        self.assertTrue(body.startswith("[persist] no se pudo guardar voice.json: "), body)
                        self.assertTrue(os.path.isdir(path))
                remove_path(folder)


class SaveEndpoint(unittest.TestCase):
    def test_save_writes_the_exact_format_atomically(self):
        home = tempfile.TemporaryDirectory()
        self.addCleanup(home.cleanup)
        remove_path(prefs_dir(home.name))  # under Wine the folder outlives a test's HOME
        with Bridge(home=home.name) as bridge:
            bridge.post("/audio/settings", {"gain_input": 0.1, "gain_output": 4, "hard_mute": True,
                                            "mute_input": False, "output_gate_open": True})
            status, headers, body = bridge.post("/audio/save", None)
            self.assertEqual((status, body), (200, ""))
            with open(bridge.prefs_file) as f:
                text = f.read()
            self.assertEqual(text, '{\n  "input": null,\n  "output": null,\n  "gain_input": 0.1,\n'
                                   '  "gain_output": 4.0,\n  "hard_mute": true,\n  "mute_output": false\n}')
            self.assertEqual(os.listdir(os.path.dirname(bridge.prefs_file)), ["voice.json"],
                             "no temporary file is left behind")
        # The next start picks the saved values up.
        with Bridge(home=home.name) as again:
            self.assertEqual(again.get_json("/audio/settings"),
                             {**DEFAULTS, "gain_input": 0.1, "gain_output": 4.0, "hard_mute": True})

    def test_a_failed_save_is_reported_and_logged(self):
        with tempfile.TemporaryDirectory() as home:
            # A file where the folder should be: the folder can't be created and the write fails.
            folder = prefs_dir(home)
            remove_path(folder)
            os.makedirs(os.path.dirname(folder), exist_ok=True)
            with open(folder, "w") as f:
                f.write("in the way")
            self.addCleanup(remove_path, folder)
            with Bridge(home=home) as bridge:
                status, headers, body = bridge.post("/audio/save", None)
                self.assertEqual(status, 500)
                self.assertEqual(headers["content-type"], "text/plain; charset=utf-8")
                self.assertTrue(body.startswith("[persist] no se pudo guardar voice.json: "), body)
                bridge.wait_for_log("vorna_mumble_bridge::persist: " + body)
                self.assertRegex(bridge.log(), r"warn.*\[persist\] no se pudo guardar voice\.json")

    def test_a_save_keeps_the_saved_devices_while_no_voice_connection_has_them(self):
        with tempfile.TemporaryDirectory() as home:
            write_prefs(home, '{"input": "Mic \\"USB\\"", "output": null, "gain_input": 2}')
            self.addCleanup(remove_path, prefs_dir(home))
            with Bridge(home=home) as bridge:
                devices = bridge.get_json("/audio/devices")
                self.assertEqual((devices["input_choice"], devices["output_choice"]), ('Mic "USB"', None))
                self.assertEqual(bridge.post("/audio/save", None)[0], 200)
                with open(bridge.prefs_file) as f:
                    saved = json.loads(f.read())
                self.assertEqual((saved["input"], saved["output"], saved["gain_input"]), ('Mic "USB"', None, 2.0))

    @unittest.skipIf(ON_WINDOWS, "Windows has no HOME fallback, and Wine always sets APPDATA")
    def test_appdata_takes_precedence_over_home(self):
        with tempfile.TemporaryDirectory() as appdata:
            with Bridge(env={"APPDATA": appdata}) as bridge:
                self.assertEqual(bridge.post("/audio/save", None)[0], 200)
                self.assertTrue(os.path.exists(os.path.join(appdata, "wyndhaven", "voice.json")))
                self.assertFalse(os.path.exists(bridge.prefs_file))


class PlayerVolumes(unittest.TestCase):
    """POST /audio/player changes one player's volume or mute at once and writes players.json,
    which the next start reads; voice.json is not touched by it."""

    def players_file(self, home):
        return os.path.join(prefs_dir(home), "players.json")

    def test_volumes_are_clamped_kept_across_a_restart_and_written_in_their_own_file(self):
        home = tempfile.TemporaryDirectory()
        self.addCleanup(home.cleanup)
        remove_path(prefs_dir(home.name))
        self.addCleanup(remove_path, prefs_dir(home.name))
        with Bridge(home=home.name) as bridge:
            cases = [
                ({"name": "Bob", "volume": 0.5}, 200, {"name": "Bob", "volume": 0.5, "muted": False}),
                ({"name": "Bob", "muted": True}, 200, {"name": "Bob", "volume": 0.5, "muted": True}),
                ({"name": "Zoë", "volume": 7}, 200, {"name": "Zoë", "volume": 2.0, "muted": False}),
                ({"name": "Carl", "volume": -1}, 200, {"name": "Carl", "volume": 0.0, "muted": False}),
                ({"name": "Carl", "volume": 1}, 200, {"name": "Carl", "volume": 1.0, "muted": False}),
                ({"name": "", "volume": 1}, 400, "name required"),
                ({"volume": 1}, 422, "Failed to deserialize the JSON body into the target type: missing field `name`"),
                ({"name": "x" * 1025}, 422, "Failed to deserialize the JSON body into the target type: name: invalid "
                                            "length 1025, expected a string of at most 1024 bytes"),
            ]
            for body, status, answer in cases:
                with self.subTest(body=body):
                    got_status, _, got = bridge.post("/audio/player", body)
                    self.assertEqual(got_status, status)
                    self.assertEqual(json.loads(got) if status == 200 else got, answer)
            kept = {"players": {"Bob": {"volume": 0.5, "muted": True}, "Zoë": {"volume": 2.0, "muted": False}}}
            self.assertEqual(bridge.get_json("/audio/players"), kept, "Carl, back at the default, is forgotten")
            with open(self.players_file(home.name), encoding="utf-8") as f:
                self.assertEqual(f.read(), '{\n  "players": {\n    "Bob": {\n      "volume": 0.5,\n      "muted": true\n'
                                           '    },\n    "Zoë": {\n      "volume": 2.0,\n      "muted": false\n    }\n  }\n}')
            self.assertEqual(os.listdir(prefs_dir(home.name)), ["players.json"], "voice.json is not written")
        with Bridge(home=home.name) as again:
            self.assertEqual(again.get_json("/audio/players"), kept)

    def test_a_broken_file_starts_everyone_at_full_volume_and_a_failed_write_is_reported(self):
        with tempfile.TemporaryDirectory() as home:
            folder = prefs_dir(home)
            remove_path(folder)
            os.makedirs(folder)
            for text in ('{"players": {"Bob": {"volume": 0.5, "muted": false}, "Bob": {"volume": 1, "muted": true}}}',
                         '{"players": {"Bob": {"volume": "0.5", "muted": false}}}', "not json"):
                with self.subTest(text=text):
                    with open(self.players_file(home), "w") as f:
                        f.write(text)
                    with Bridge(home=home) as bridge:
                        self.assertEqual(bridge.get_json("/audio/players"), {"players": {}})
                    kept = [name for name in os.listdir(folder) if name.startswith("players.json.unreadable-")]
                    self.assertEqual(len(kept), 1, "kept aside")
                    with open(os.path.join(folder, kept[0])) as f:
                        self.assertEqual(f.read(), text)
                    os.unlink(os.path.join(folder, kept[0]))
            remove_path(folder)
            os.makedirs(os.path.dirname(folder), exist_ok=True)
            with open(folder, "w") as f:
                f.write("in the way")
            self.addCleanup(remove_path, folder)
            with Bridge(home=home) as bridge:
                status, _, body = bridge.post("/audio/player", {"name": "Bob", "muted": True})
                self.assertEqual(status, 500)
                self.assertTrue(body.startswith("[persist] could not save players.json: "), body)
                bridge.wait_for_log("vorna_mumble_bridge::persist: " + body)
                self.assertEqual(bridge.get_json("/audio/players"), {"players": {"Bob": {"volume": 1.0, "muted": True}}},
                                 "the choice holds until the bridge stops")


if __name__ == "__main__":
    unittest.main()
