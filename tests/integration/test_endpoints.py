"""Every endpoint's effect, read back through other endpoints and the shared blocks."""
import json
import math
import time
import unittest

from bridge_process import ON_WINDOWS, Bridge
from shared_blocks import MumbleLinkBlock, read_overlay

DEFAULT_SETTINGS = {"mute_input": True, "mute_output": False, "hard_mute": False,
                    "output_gate_open": False, "gain_input": 1.0, "gain_output": 1.0}


class FreshBridge(unittest.TestCase):
    def test_status_of_a_fresh_bridge(self):
        with Bridge() as bridge:
            health = bridge.get_json("/health")
            self.assertEqual(list(health), ["bridge", "last_pos_age_ms", "last_talking_age_ms", "uptime_secs"])
            self.assertEqual(health["bridge"], "ok")
            self.assertIsNone(health["last_pos_age_ms"])
            self.assertIsNone(health["last_talking_age_ms"])
            self.assertLess(health["uptime_secs"], 5)

            _, _, raw = bridge.request("GET", "/audio/diag")
            self.assertEqual(raw, (
                '{"capture_ok":false,"playback_ok":false,"playback_error":null,"mumble_connected":false,'
                '"voice_packets_sent":0,"voice_packets_recv":0,"last_sent_age_ms":null,"last_recv_age_ms":null,'
                '"current_input_device":null,"current_output_device":null,"voice_transport":"tcp-tunnel",'
                '"udp_packets_sent":0,"udp_packets_recv":0,"udp_good":0,"udp_late":0,"udp_lost":0,'
                '"udp_ping_ms":0.0,"audio_underruns":0,"audio_priming":0,'
                '"settings":{"mute_input":true,"mute_output":false,"hard_mute":false,'
                '"output_gate_open":false,"gain_input":1.0,"gain_output":1.0},'
                '"voice_routing":"everyone","place_grid_units":null,"place_listeners":null}'))

            self.assertEqual(bridge.get_json("/audio/identity"), {"mumble_username": ""})
            self.assertEqual(bridge.get_json("/audio/mic_level"), {"level": 0.0})
            self.assertEqual(bridge.get_json("/audio/voice-range"), {"range_units": 2100.0})
            self.assertEqual(bridge.get_json("/audio/source-range"), {"ranges": {}})
            self.assertEqual(bridge.get_json("/audio/devices"), {
                "input_current": None, "input_devices": [], "output_current": None, "output_devices": [],
                "input_choice": None, "output_choice": None})
            self.assertEqual(bridge.get_json("/audio/players"), {"players": {}})
            self.assertEqual(bridge.get_json("/audio/speakers"), {"speakers": [], "players": []})

            if not ON_WINDOWS:  # Wine's blocks are read by a Windows program: test_windows_blocks
                overlay = read_overlay()
                self.assertEqual((overlay["magic"], overlay["version"], overlay["count"], overlay["updated_ms"]),
                                 (0xDEADBEEF, 1, 0, 0))
                self.assertEqual(overlay["formids"], [0] * 16)


class Endpoints(unittest.TestCase):
    def setUp(self):
        self.bridge = Bridge()

    def tearDown(self):
        self.bridge.__exit__(None)

    def test_settings_patch_clamps_and_keeps_absent_members(self):
        b = self.bridge
        _, headers, raw = b.request("GET", "/audio/settings")
        self.assertEqual(raw, '{"mute_input":true,"mute_output":false,"hard_mute":false,'
                              '"output_gate_open":false,"gain_input":1.0,"gain_output":1.0}')
        steps = [
            ({}, DEFAULT_SETTINGS),
            ({"gain_input": 10, "gain_output": -3}, {**DEFAULT_SETTINGS, "gain_input": 4.0, "gain_output": 0.0}),
            ({"gain_input": 1e39, "mute_input": False, "hard_mute": None},
             {**DEFAULT_SETTINGS, "gain_input": 4.0, "gain_output": 0.0, "mute_input": False}),
            ({"output_gate_open": True, "gain_output": 0.5, "mute_output": True},
             {**DEFAULT_SETTINGS, "gain_input": 4.0, "gain_output": 0.5, "mute_input": False,
              "output_gate_open": True, "mute_output": True}),
        ]
        for patch, expected in steps:
            status, _, body = b.post("/audio/settings", patch)
            self.assertEqual(status, 200, body)
            self.assertEqual(json.loads(body), expected)
            self.assertEqual(b.get_json("/audio/settings"), expected)
        self.assertEqual(b.get_json("/audio/diag")["settings"], expected)
        self.assertEqual(b.post("/audio/settings", {"gain_input": "loud"})[0], 422)

    def test_voice_range(self):
        b = self.bridge
        for sent, status, stored in ((0, 400, None), (-5, 400, None), (1e39, 400, None),
                                     (20000, 200, 10000.0), (1e-40, 200, None), (350.5, 200, 350.5)):
            with self.subTest(sent=sent):
                got, _, body = b.post("/audio/voice-range", {"range_units": sent})
                self.assertEqual(got, status, body)
                if status == 400:
                    self.assertEqual(body, "range_units must be positive")
                elif stored is not None:
                    self.assertEqual(json.loads(body), {"range_units": stored})
        self.assertEqual(b.get_json("/audio/voice-range"), {"range_units": 350.5})

    def test_source_ranges(self):
        b = self.bridge
        status, _, body = b.post("/audio/source-range", {"name": "", "range_units": 0})
        self.assertEqual((status, body), (400, "range_units must be positive"))
        status, _, body = b.post("/audio/source-range", {"name": "", "range_units": 5})
        self.assertEqual((status, body), (400, "name required"))
        self.assertEqual(b.post("/audio/source-range", {"name": "Alice", "range_units": 500})[0], 200)
        self.assertEqual(b.post("/audio/source-range", {"name": "alice", "range_units": 99999})[0], 200)
        self.assertEqual(b.post("/audio/source-range", {"name": "Alice", "range_units": 700})[0], 200)
        self.assertEqual(b.get_json("/audio/source-range"), {"ranges": {"Alice": 700.0, "alice": 10000.0}})

    def test_names_and_cells_have_a_size_limit(self):
        b = self.bridge
        too_long = "Failed to deserialize the JSON body into the target type: {}: invalid length {}, " \
                   "expected a string of at most 1024 bytes"
        pos = {"x": 1, "y": 2, "z": 3, "yaw": 0}
        self.assertEqual(b.post("/pos", dict(pos, cell_id="c" * 1024, player_name="n" * 1024))[0], 200)
        for member, value, field in (("cell_id", "c" * 1025, "cell_id"), ("cellId", "→" * 342, "cell_id"),
                                     ("player_name", "n" * (1 << 20), "player_name")):
            status, _, body = b.post("/pos", dict(pos, **{member: value}))
            self.assertEqual((status, body), (422, too_long.format(field, len(value.encode()))))
        status, _, body = b.post("/audio/source-range", {"name": "x" * (1 << 20), "range_units": 5})
        self.assertEqual((status, body), (422, too_long.format("name", 1 << 20)))

        # Names that no connected player has keep their range up to 256 of them; beyond that the
        # oldest goes first.
        for i in range(300):
            self.assertEqual(b.post("/audio/source-range", {"name": f"npc{i:03}", "range_units": 500})[0], 200)
        ranges = b.get_json("/audio/source-range")["ranges"]
        self.assertEqual(sorted(ranges), [f"npc{i:03}" for i in range(44, 300)])

    def test_device_selection_without_audio(self):
        b = self.bridge
        cases = [
            ({"kind": "input", "name": "Mic"}, "capture not initialized"),
            ({"kind": "output"}, "playback not initialized — ningún output respondió"),
            ({"kind": "Input"}, "kind must be 'input' or 'output'"),
            ({"kind": ""}, "kind must be 'input' or 'output'"),
        ]
        for request, error in cases:
            with self.subTest(request=request):
                status, _, body = b.post("/audio/device", request)
                self.assertEqual(status, 200)
                self.assertEqual(body, json.dumps({"ok": False, "error": error, "selected": None},
                                                  ensure_ascii=False, separators=(",", ":")))
        self.assertEqual(b.post("/audio/device", {"name": "x"})[0], 422)
        self.assertIsNone(b.get_json("/audio/diag")["playback_error"])

    @unittest.skipIf(ON_WINDOWS, "Wine's blocks are read by a Windows program: test_windows_blocks")
    def test_talking_writes_the_overlay_block(self):
        b = self.bridge
        before = time.monotonic()
        self.assertEqual(b.post("/talking", {"formids": [7, 9]})[0], 200)
        overlay = read_overlay()
        self.assertEqual(overlay["count"], 2)
        self.assertEqual(overlay["formids"], [7, 9] + [0] * 14)
        uptime_ms = b.get_json("/health")["uptime_secs"] * 1000
        self.assertLessEqual(uptime_ms, overlay["updated_ms"])
        self.assertLess(overlay["updated_ms"], (time.monotonic() - before) * 1000 + 10_000)

        self.assertEqual(b.post("/talking", {"formids": [1, 2, 3]})[0], 200)
        self.assertEqual(b.post("/talking", {"formids": [5]})[0], 200)
        self.assertEqual(read_overlay()["formids"], [5] + [0] * 15)

        ids = list(range(100, 120)) + [4294967295]
        self.assertEqual(b.post("/talking", [ids])[0], 200)
        overlay = read_overlay()
        self.assertEqual((overlay["count"], overlay["formids"]), (16, ids[:16]))

        self.assertEqual(b.post("/talking", {"formids": []})[0], 200)
        later = read_overlay()
        self.assertEqual((later["count"], later["formids"]), (0, [0] * 16))
        self.assertGreaterEqual(later["updated_ms"], overlay["updated_ms"])
        self.assertLess(b.get_json("/health")["last_talking_age_ms"], 1000)

    def test_pos_refuses_non_finite_and_changes_nothing(self):
        b = self.bridge
        status, headers, body = b.post("/pos", {"x": 1e39, "y": 0, "z": 0, "yaw": 0})
        self.assertEqual((status, body), (400, "non-finite floats in body"))
        self.assertEqual(headers["content-type"], "text/plain; charset=utf-8")
        self.assertIsNone(b.get_json("/health")["last_pos_age_ms"])
        self.assertEqual(b.post("/pos", {"x": 1, "y": 2, "z": 3, "yaw": 0})[0], 200)
        self.assertLess(b.get_json("/health")["last_pos_age_ms"], 1000)


@unittest.skipIf(ON_WINDOWS, "Wine's blocks are read by a Windows program: test_windows_blocks")
class MumbleLinkFeed(unittest.TestCase):
    def setUp(self):
        self.block = MumbleLinkBlock()

    def tearDown(self):
        self.block.remove()

    def post_positions(self, bridge, count, body):
        for _ in range(count):
            status, _, text = bridge.post("/pos", body)
            self.assertEqual(status, 200, text)

    def test_attach_identity_context_and_watchdog_zeroing(self):
        with Bridge("--watchdog-ms", "1500") as bridge:
            bridge.wait_for_log("positional audio cleared")
            self.assertEqual(self.block.raw(), bytes(len(self.block.raw())), "zeroed by the first watchdog tick")

            body = {"x": 100, "y": 200, "z": 300, "yaw": 0, "cellId": "A", "playerName": 'Bo "the" \\Brave'}
            self.post_positions(bridge, 99, body)
            self.assertEqual(self.block.read()["version"], 0, "nothing reaches Mumble before the 100th update")
            self.post_positions(bridge, 1, body)
            link = self.block.read()
            self.assertEqual(link["version"], 2)
            self.assertEqual(link["tick"], 100)
            self.assertEqual(link["name"], "Wyndhaven Realm")
            self.assertEqual(link["description"], "Wyndhaven Realm proximity voice bridge")
            for key in ("avatar_position", "camera_position"):
                for got, want in zip(link[key], (1.42875, 4.28625, 2.8575)):
                    self.assertAlmostEqual(got, want, places=5)
            self.assertEqual(link["avatar_front"], (0.0, 0.0, 1.0))
            self.assertEqual(link["camera_top"], (0.0, 1.0, 0.0))
            self.assertEqual(link["context"], b"direr-vorna\x00A")
            self.assertEqual(json.loads(link["identity"]), {"name": 'Bo "the" \\Brave', "cell": "A"})
            self.assertEqual(link["identity"], '{"name":"Bo \\"the\\" \\\\Brave","cell":"A"}')

            self.post_positions(bridge, 1, {"x": 0, "y": 0, "z": 0, "yaw": math.pi / 2, "cell_id": "c" * 300})
            link = self.block.read()
            self.assertEqual(link["tick"], 101)
            self.assertAlmostEqual(link["avatar_front"][0], 1.0, places=6)
            self.assertAlmostEqual(link["avatar_front"][2], 0.0, places=6)
            self.assertEqual(link["context"], b"direr-vorna\x00" + b"c" * 244)
            # The identity field holds 255 characters: a long cell id cuts the JSON text short.
            self.assertEqual(link["identity"], ('{"name":"Adventurer","cell":"' + "c" * 300)[:255])

            # Stale for longer than the watchdog: the block is zeroed once, then fed again at tick 200.
            deadline = time.monotonic() + 5
            while self.block.read()["version"] != 0 and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertEqual(self.block.raw(), bytes(len(self.block.raw())))
            self.assertEqual(bridge.log().count("watchdog: no pos in >1500ms → positional audio cleared"), 2)
            self.post_positions(bridge, 98, body)
            self.assertEqual(self.block.read()["version"], 0)
            self.post_positions(bridge, 1, body)
            self.assertEqual(self.block.read()["tick"], 200)

    def test_clean_exit_zeroes_an_owned_block(self):
        with Bridge() as bridge:
            self.post_positions(bridge, 100, {"x": 1, "y": 2, "z": 3, "yaw": 0})
            self.assertEqual(self.block.read()["version"], 2)
            self.assertEqual(bridge.stop(), 0)
        self.assertEqual(self.block.raw(), bytes(len(self.block.raw())))


if __name__ == "__main__":
    unittest.main()
