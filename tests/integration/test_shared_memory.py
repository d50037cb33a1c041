"""Block names another local user prepared (Linux): the bridge starts all the same, says once
which block it left alone and why, never writes into it, and everything else works. A block
of the player's own that others could have opened is replaced by a private one.

Giving a block to another user needs root, as CI runs; the test that plays a non-root player
runs the bridge as that other user."""
import os
import shutil
import stat
import tempfile
import time
import unittest

from bridge_process import MUMBLE_LINK_PATH, ON_WINDOWS, OVERLAY_PATH, UID, Bridge
from shared_blocks import LINK_SIZE, OTHER_UID, PreparedName, read_overlay

OVERLAY_NAME = f"/VornaVoiceOverlay.{UID}"
LINK_NAME = f"/MumbleLink.{UID}"
OWNED_BY_OTHER = f"is owned by uid {OTHER_UID}, not by uid {UID}"
POSITION = {"x": 100, "y": 200, "z": 300, "yaw": 0, "cellId": "A", "playerName": "Bo"}


def overlay_refused(name, reason):
    return f"[shm] overlay block refused: {name} {reason} — the in-game overlay gets no talking list"


def link_refused(name, reason):
    return f"[shm] Mumble Link block refused: {name} {reason} — no positions for a local Mumble client until it is usable"


def refusal_lines(log):
    """The bridge's lines about refused blocks, from their text on (after time, level, target)."""
    return [line[line.index("[shm]"):] for line in log.splitlines() if "[shm]" in line]


@unittest.skipIf(ON_WINDOWS, "POSIX names; Windows keeps a session's names to that session")
@unittest.skipUnless(os.geteuid() == 0, "giving a block to another user needs root")
class PreparedNames(unittest.TestCase):
    def assert_rest_works(self, bridge):
        self.assertEqual(bridge.get_json("/health")["bridge"], "ok")
        self.assertEqual(bridge.post("/talking", {"formids": [7, 9]})[0], 200)
        self.assertEqual(bridge.post("/pos", POSITION)[0], 200)
        self.assertEqual(bridge.post("/audio/settings", {"gain_input": 2})[0], 200)
        self.assertEqual(bridge.get_json("/audio/settings")["gain_input"], 2.0)

    def test_an_overlay_name_held_by_another_user_or_a_link_costs_the_overlay_only(self):
        cases = [
            ("another user's block open to all", dict(mode=0o666, uid=OTHER_UID), OWNED_BY_OTHER),
            ("another user's private block", dict(uid=OTHER_UID), OWNED_BY_OTHER),
            ("another user's short block", dict(mode=0o666, uid=OTHER_UID, size=8), OWNED_BY_OTHER),
            ("another user's FIFO", dict(kind="fifo", mode=0o666, uid=OTHER_UID), OWNED_BY_OTHER),
            ("another user's folder", dict(kind="directory", mode=0o777, uid=OTHER_UID), OWNED_BY_OTHER),
            ("a link to a file", dict(kind="link"), "is a symbolic link"),
        ]
        for what, holder, reason in cases:
            with self.subTest(what), PreparedName(OVERLAY_PATH, **holder) as prepared:
                before = prepared.snapshot()
                with Bridge() as bridge:
                    self.assert_rest_works(bridge)
                    self.assertEqual(refusal_lines(bridge.log()), [overlay_refused(OVERLAY_NAME, reason)])
                    self.assertNotIn("Error", bridge.log())
                    self.assertEqual(bridge.stop(), 0)
                self.assertEqual(prepared.snapshot(), before, "left exactly as it was")

    def test_an_overlay_block_of_our_own_that_others_could_open_is_replaced(self):
        cases = [
            ("ours, open to all", dict(mode=0o666)),
            ("ours, readable by others", dict(mode=0o644)),
            ("ours, a FIFO", dict(kind="fifo", mode=0o666)),
        ]
        for what, holder in cases:
            with self.subTest(what), PreparedName(OVERLAY_PATH, **holder) as prepared:
                before = prepared.snapshot()
                # Whoever opened the old block keeps it: they must not see, or hold, ours.
                old = open(OVERLAY_PATH, "rb") if holder.get("kind", "block") == "block" else None
                try:
                    with Bridge() as bridge:
                        self.assert_rest_works(bridge)
                        self.assertEqual(refusal_lines(bridge.log()), [])
                        info = os.lstat(OVERLAY_PATH)
                        self.assertTrue(stat.S_ISREG(info.st_mode))
                        self.assertNotEqual(info.st_ino, before[1], "a new block took the name")
                        self.assertEqual((stat.S_IMODE(info.st_mode), info.st_uid), (0o600, UID))
                        overlay = read_overlay()
                        self.assertEqual((overlay["magic"], overlay["count"], overlay["formids"][:2]),
                                         (0xDEADBEEF, 2, [7, 9]))
                        if old is not None:
                            self.assertEqual(old.read(), b"\xaa" * 88, "the old block got none of our writes")
                finally:
                    if old is not None:
                        old.close()

    def test_a_mumble_link_block_that_is_not_ours_alone_is_never_written_and_said_once(self):
        cases = [
            ("another user's block open to all", dict(mode=0o666, uid=OTHER_UID, size=LINK_SIZE), OWNED_BY_OTHER),
            ("ours, open to all", dict(mode=0o666, size=LINK_SIZE), "has mode 0666, open to other users"),
            ("ours, readable by others", dict(mode=0o644, size=LINK_SIZE), "has mode 0644, open to other users"),
            ("ours, cut short", dict(size=100), f"holds 100 bytes, {LINK_SIZE} needed"),
            ("a FIFO", dict(kind="fifo"), "is a FIFO, not a shared-memory block"),
        ]
        for what, holder, reason in cases:
            with self.subTest(what), PreparedName(MUMBLE_LINK_PATH, **holder) as prepared:
                before = prepared.snapshot()
                with Bridge("--watchdog-ms", "500") as bridge:
                    # Three of the writer's re-checks, then the watchdog's release.
                    for _ in range(300):
                        self.assertEqual(bridge.post("/pos", POSITION)[0], 200)
                    bridge.wait_for_log("positional audio cleared")
                    self.assert_rest_works(bridge)
                    self.assertEqual(refusal_lines(bridge.log()), [link_refused(LINK_NAME, reason)])
                    self.assertEqual(bridge.stop(), 0)
                self.assertEqual(prepared.snapshot(), before, "never written, never zeroed")

    def test_a_player_who_cannot_even_open_another_users_blocks_starts_and_goes_on(self):
        # The player is OTHER_UID; root holds private blocks under both of the player's names.
        overlay_path, link_path = f"/dev/shm/VornaVoiceOverlay.{OTHER_UID}", f"/dev/shm/MumbleLink.{OTHER_UID}"
        home = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, home)
        os.chown(home, OTHER_UID, OTHER_UID)
        denied = os.strerror(13)  # EACCES
        with PreparedName(overlay_path) as overlay, PreparedName(link_path, size=LINK_SIZE) as link:
            before = (overlay.snapshot(), link.snapshot())
            with Bridge(home=home, user=OTHER_UID) as bridge:
                for _ in range(100):
                    self.assertEqual(bridge.post("/pos", POSITION)[0], 200)
                self.assert_rest_works(bridge)
                self.assertEqual(refusal_lines(bridge.log()), [
                    link_refused(f"/MumbleLink.{OTHER_UID}", f"can't be opened: {denied}"),
                    overlay_refused(f"/VornaVoiceOverlay.{OTHER_UID}", f"can't be opened: {denied}"),
                ])
                self.assertEqual(bridge.post("/audio/save", None)[0], 200)
                self.assertEqual(bridge.stop(), 0)
            self.assertEqual((overlay.snapshot(), link.snapshot()), before)
            self.assertEqual(os.stat(os.path.join(home, ".config", "wyndhaven", "voice.json")).st_uid, OTHER_UID)


if __name__ == "__main__":
    unittest.main()
