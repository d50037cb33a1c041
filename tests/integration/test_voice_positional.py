"""Where A stands decides how B hears it. A talks (a steady tone in its microphone) through a
real Mumble server; B listens at the origin and its speakers are recorded. One row per
situation: A's position, cell and announced voice range, B's facing, output settings and own
volume for A, the level expected on B's left and right channels as a fraction of the tone's
own level, and why B's /audio/speakers says A is not heard."""
import math
import unittest

from bridge_process import wait_until
from voice_rig import place, post_ok, TalkingPairTest

HALF = 0.5
CENTRE = math.sqrt(0.5)  # a quarter turn of pan: cos(pi/4) on each side

# B stands at the origin. a: A's (x, y); a_cell: A's cell ("town", B's, unless given); a_range:
# A's own voice range, which B learns from A's announcement (2100 unless given); b_yaw: B's
# heading (0: +x is its right); b_settings: B's audio settings; expect: (left, right) levels
# as fractions of the tone's own level, 0 meaning silent; b_volume: B's own volume for A
# (POST /audio/player); why: what B's /audio/speakers gives as the reason A is not heard.
ROWS = [
    dict(name="near, to the east", a=(100, 0), expect=(0, 1)),
    dict(name="near, to the west", a=(-100, 0), expect=(1, 0)),
    dict(name="near, straight ahead", a=(0, 100), expect=(CENTRE, CENTRE)),
    dict(name="B turned a quarter turn: -y is its right", a=(0, -100), b_yaw=math.pi / 2, expect=(0, 1)),
    dict(name="1225 units east: half way down the fade", a=(1225, 0), expect=(0, HALF)),
    dict(name="1225 units west", a=(-1225, 0), expect=(HALF, 0)),
    dict(name="at the default range", a=(2100, 0), expect=(0, 0), why="beyond range"),
    dict(name="near but in another cell", a=(100, 0), a_cell="dungeon", expect=(0, 0), why="another cell"),
    dict(name="near, B turned A down to half", a=(100, 0), b_volume={"volume": 0.5}, expect=(0, HALF)),
    dict(name="half way down the fade, B turned A up to 2", a=(1225, 0), b_volume={"volume": 2}, expect=(0, 1)),
    dict(name="near, B muted A", a=(100, 0), b_volume={"muted": True}, expect=(0, 0), why="muted by the player"),
    dict(name="range 400 announced: 250 units is half", a=(250, 0), a_range=400, expect=(0, HALF)),
    dict(name="range 400 announced: 1225 units is out of reach", a=(1225, 0), a_range=400, expect=(0, 0),
         why="beyond range"),
    dict(name="near, B's output muted", a=(100, 0), b_settings={"mute_output": True}, expect=(0, 0),
         why="output muted"),
]


class PositionalVoiceTest(TalkingPairTest):
    def set_range(self, units):
        a, b = self.pair.a, self.pair.b
        post_ok(a, "/audio/voice-range", {"range_units": units})
        wait_until(lambda: b.get_json("/audio/source-range")["ranges"].get("alice") == units, 8,
                   f"B learns A's range {units} from A's announcement")

    def test_level_and_side_follow_position_cell_range_and_output_mute(self):
        a, b = self.pair.a, self.pair.b
        current_range = 2100
        for row in ROWS:
            with self.subTest(row["name"]):
                if row.get("a_range", 2100) != current_range:
                    current_range = row.get("a_range", 2100)
                    self.set_range(current_range)
                place(b, 0, 0, yaw=row.get("b_yaw", 0.0))
                place(a, *row["a"], cell=row.get("a_cell", "town"))
                post_ok(b, "/audio/settings", {"mute_output": False, **row.get("b_settings", {})})
                post_ok(b, "/audio/player", {"name": "alice", "volume": 1, "muted": False, **row.get("b_volume", {})})
                _, player = self.assert_b_hears(row["expect"], row.get("why"))
                if "a_range" in row:
                    self.assertEqual(player["range_source"], "announced")
        self.assertNotIn("decode error", b.log())


if __name__ == "__main__":
    unittest.main()
