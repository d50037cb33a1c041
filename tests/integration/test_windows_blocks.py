"""The Windows build under Wine, seen by other Windows programs: the overlay block and Mumble Link
as an overlay and a Mumble client read them, Ctrl-C, and UTF-8 text at the console.

Runs only with VORNA_WINDOWS_BIN_DIR set to the folder of the cross-built helpers
(overlay_reader.exe, mumble_link_client.exe, from tests/windows) and BRIDGE_RUNNER (wine) set,
BRIDGE_BIN being the bridge's .exe. The helpers run under the same runner, so they share the
bridge's Wine server and with it the session's named objects.
"""
import json
import os
import re
import select
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time
import unittest

from bridge_process import BRIDGE, ON_WINDOWS, RUNNER, Bridge

BIN_DIR = os.environ.get("VORNA_WINDOWS_BIN_DIR")
SKIP_REASON = ("Windows leg skipped: VORNA_WINDOWS_BIN_DIR (the folder of overlay_reader.exe and "
               "mumble_link_client.exe) and BRIDGE_RUNNER (wine) must both be set")
windows_only = unittest.skipUnless(BIN_DIR and ON_WINDOWS, SKIP_REASON)

POSITION = {"x": 100, "y": 200, "z": 300, "yaw": 0, "cellId": "Chorrol \u00e9", "playerName": "Zo\u00eb \U0001F600"}


def helper(name, *args):
    return [RUNNER, os.path.join(BIN_DIR, name), *args]


class WindowsProgram:
    """A helper that prints "ready" once set up, then one line of JSON per line it is sent."""

    def __init__(self, name, *args):
        self._stderr = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(helper(name, *args), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self._stderr)
        self._buffer = b""
        line = self.read_line()
        if line != "ready":
            raise AssertionError(f"{name}: {line!r}")

    def read_line(self, timeout=20.0):
        deadline = time.monotonic() + timeout
        while b"\n" not in self._buffer:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise AssertionError(f"no answer within {timeout}s; stderr: {self.stderr()}")
            ready, _, _ = select.select([self.proc.stdout], [], [], remaining)
            if ready:
                chunk = os.read(self.proc.stdout.fileno(), 4096)
                if not chunk:
                    raise AssertionError(f"exited ({self.proc.wait()}); stderr: {self.stderr()}")
                self._buffer += chunk
        line, self._buffer = self._buffer.split(b"\n", 1)
        return line.decode("utf-8").rstrip("\r")

    def read(self):
        self.proc.stdin.write(b"\n")
        self.proc.stdin.flush()
        return json.loads(self.read_line())

    def stderr(self):
        self._stderr.seek(0)
        return self._stderr.read().decode("utf-8", "replace")

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self._stderr.close()


def read_overlay_once():
    """The overlay block as an overlay reads it, or None when there is no block."""
    result = subprocess.run(helper("overlay_reader.exe"), capture_output=True, timeout=30)
    if result.returncode != 0:
        return None
    return json.loads(result.stdout)


@windows_only
class OverlayBlock(unittest.TestCase):
    def test_an_overlay_reads_what_the_bridge_writes(self):
        with Bridge() as bridge:
            self.assertEqual(read_overlay_once(), {"magic": 0xDEADBEEF, "version": 1, "count": 0,
                                                   "formids": [0] * 16, "reserved": 0, "updated_ms": 0})

            self.assertEqual(bridge.post("/talking", {"formids": [7, 9]})[0], 200)
            first = read_overlay_once()
            self.assertEqual((first["magic"], first["version"]), (0xDEADBEEF, 1))
            self.assertEqual((first["count"], first["formids"]), (2, [7, 9] + [0] * 14))
            self.assertGreater(first["updated_ms"], 0)
            self.assertLess(first["updated_ms"], 60_000)

            self.assertEqual(bridge.post("/talking", {"formids": [1, 2, 3]})[0], 200)
            self.assertEqual(bridge.post("/talking", {"formids": [4294967295]})[0], 200)
            last = read_overlay_once()
            self.assertEqual((last["count"], last["formids"]), (1, [4294967295] + [0] * 15))
            self.assertGreaterEqual(last["updated_ms"], first["updated_ms"])

    def test_the_last_list_outlives_the_bridge_while_the_overlay_holds_the_block(self):
        bridge = Bridge()
        holder = None
        try:
            holder = WindowsProgram("overlay_reader.exe", "--hold")
            self.assertEqual(bridge.post("/talking", {"formids": [4, 5]})[0], 200)
            self.assertEqual(bridge.stop(), 0, bridge.log())
            after_exit = holder.read()
            self.assertEqual((after_exit["count"], after_exit["formids"]), (2, [4, 5] + [0] * 14))
        finally:
            if holder is not None:
                holder.close()
            bridge.__exit__(None, None, None)
        # Nobody holds it any more: Windows has discarded it.
        self.assertIsNone(read_overlay_once())

    def test_a_name_held_by_another_kind_of_object_ends_start_up(self):
        occupier = WindowsProgram("overlay_reader.exe", "--occupy")
        try:
            with Bridge(wait=False) as bridge:
                status = bridge.proc.wait(timeout=30)
                log = bridge.log()
        finally:
            occupier.close()
        self.assertEqual(status, 1, log)
        # FormatMessage's text for the last error, in both places the error chain prints it.
        self.assertRegex(log, r"\nError: talking shm init: CreateFileMapping: (\w[^\r\n]+)\r?\n\r?\n"
                              r"Caused by:\r?\n    CreateFileMapping: \1\r?\n$")
        self.assertNotIn("listening on", log)


@windows_only
class MumbleLink(unittest.TestCase):
    def post_positions(self, bridge, count, body=POSITION):
        for _ in range(count):
            status, _, text = bridge.post("/pos", body)
            self.assertEqual(status, 200, text)

    def test_a_mumble_client_gets_positions_and_utf16_texts_and_a_zeroed_block_at_exit(self):
        client = WindowsProgram("mumble_link_client.exe")
        try:
            with Bridge("--watchdog-ms", "60000") as bridge:
                bridge.wait_for_log("positional audio cleared")
                self.assertTrue(client.read()["all_zero"], "zeroed by the first watchdog tick")

                self.post_positions(bridge, 99)
                self.assertEqual(client.read()["version"], 0, "nothing reaches Mumble before the 100th update")
                self.post_positions(bridge, 1)
                link = client.read()
                self.assertEqual((link["version"], link["tick"]), (2, 100))
                self.assertEqual(link["name"], "Wyndhaven Realm")
                self.assertEqual(link["description"], "Wyndhaven Realm proximity voice bridge")
                for key in ("avatar_position", "camera_position"):
                    for got, want in zip(link[key], (1.42875, 4.28625, 2.8575)):
                        self.assertAlmostEqual(got, want, places=5)
                self.assertEqual(link["avatar_front"], [0.0, 0.0, 1.0])
                self.assertEqual(link["camera_top"], [0.0, 1.0, 0.0])

                identity = '{"name":"Zo\u00eb \U0001F600","cell":"Chorrol \u00e9"}'
                self.assertEqual(link["identity"], identity)
                utf16 = identity.encode("utf-16-le")
                self.assertEqual(link["identity_units"], list(struct.unpack(f"<{len(utf16) // 2}H", utf16)))
                self.assertIn([0xD83D, 0xDE00], [link["identity_units"][i:i + 2]
                                                 for i in range(len(link["identity_units"]))])
                context = b"direr-vorna\x00" + "Chorrol \u00e9".encode("utf-8")
                self.assertEqual((link["context_len"], link["context_hex"]), (len(context), context.hex()))

                self.assertEqual(bridge.stop(), 0, bridge.log())
            self.assertTrue(client.read()["all_zero"], "a clean exit zeroes the block the bridge owned")
        finally:
            client.close()

    def test_a_block_smaller_than_mumbles_is_never_touched(self):
        client = WindowsProgram("mumble_link_client.exe", "--size", "88")
        try:
            with Bridge() as bridge:
                self.post_positions(bridge, 100)
                self.assertTrue(client.read()["all_zero"])
                self.assertEqual(bridge.get_json("/health")["bridge"], "ok")
                self.assertEqual(bridge.stop(), 0, bridge.log())
        finally:
            client.close()


def terminal_text(raw):
    """What a terminal shows, without control sequences and without the console's own line
    wrapping at 80 columns (so a phrase can be looked for whole)."""
    text = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]|\x1b\][^\x07]*\x07|\r", "", raw.decode("utf-8", "replace"))
    return text.replace("\n", "")


@windows_only
class Console(unittest.TestCase):
    def test_ctrl_c_reaches_the_bridge_as_a_console_event_and_it_exits_0(self):
        # Wine turns SIGINT into CTRL_C_EVENT for the console handlers.
        with Bridge() as bridge:
            bridge.proc.send_signal(signal.SIGINT)
            self.assertEqual(bridge.proc.wait(timeout=20), 0, bridge.log())
            self.assertIn("shutdown signal received", bridge.log())

    def test_non_ascii_arguments_arrive_whole(self):
        # argv in the ANSI code page would carry "caf\xe9???.log".
        with Bridge("--log-file", "caf\u00e9\u2014\u2713\U0001F600.log") as bridge:
            self.assertIn("--log-file provisto (caf\u00e9\u2014\u2713\U0001F600.log): MVP usa solo stdout; "
                          "el launcher redirige el stream.", bridge.log())
            bridge.wait_for_log("watchdog: no pos in >5000ms \u2192 positional audio cleared")

    @unittest.skipUnless(shutil.which("script"), "needs script(1) for a terminal")
    def test_a_real_console_shows_utf8_text(self):
        # On a terminal Wine gives the program a real console, code page 437 unless the program
        # switches it: "→" would show as "ΓåÆ". The port is taken so the bridge stops by itself.
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            runs = {
                "help": [BRIDGE, "--help"],
                "start-up": [BRIDGE, "--port", str(port), "--log-file", "caf\u00e9\u2014\u2713.log"],
            }
            output = {}
            for what, command in runs.items():
                line = shlex.join([RUNNER, *command])
                env = {k: v for k, v in os.environ.items() if k != "APPDATA"}
                env["VORNA_LOG_STYLE"] = "never"
                result = subprocess.run(["script", "-qec", line, "/dev/null"], stdin=subprocess.DEVNULL,
                                        capture_output=True, timeout=60, env=env)
                output[what] = terminal_text(result.stdout)
        self.assertIn("Si no lleg\u00f3 /pos en este intervalo", output["help"])
        self.assertIn("(adem\u00e1s de stdout)", output["help"])
        self.assertIn("--log-file provisto (caf\u00e9\u2014\u2713.log)", output["start-up"])
        self.assertIn("Error: ", output["start-up"])
        self.assertNotIn("\u0393", output["help"] + output["start-up"])  # "Γ" of a mis-decoded UTF-8 lead byte


if __name__ == "__main__":
    unittest.main()
