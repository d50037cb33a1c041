"""voice.json as the bridge reads it at start-up and writes it on POST /audio/save."""
import json
import os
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


class SaveEndpoint(unittest.TestCase):
    def test_save_writes_the_exact_format_atomically(self):
        home = tempfile.TemporaryDirectory()
        self.addCleanup(home.cleanup)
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

    @unittest.skipIf(ON_WINDOWS, "Windows has no HOME fallback, and Wine always sets APPDATA")
    def test_appdata_takes_precedence_over_home(self):
        with tempfile.TemporaryDirectory() as appdata:
            with Bridge(env={"APPDATA": appdata}) as bridge:
                self.assertEqual(bridge.post("/audio/save", None)[0], 200)
                self.assertTrue(os.path.exists(os.path.join(appdata, "wyndhaven", "voice.json")))
                self.assertFalse(os.path.exists(bridge.prefs_file))


if __name__ == "__main__":
    unittest.main()
