"""The voice page at GET /: its files as the bridge serves them, and the page itself in Debian's
Chromium (tests/web/voice_page_check.js, through puppeteer-core) against three bridges talking
through a real Mumble server with a real PulseAudio. B listens; A and C talk, each a tone, on
B's right and left. The browser test drives the page as a player would, and asks this process
for what only it can do: measure B's speakers, restart B, freeze the sound server, change its
default output, stop B."""
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from contextlib import ExitStack

from bridge_process import Bridge, wait_until
from murmur_server import MurmurServer
from pulse_server import PulseServer
from voice_rig import (Recorder, SILENT_RMS, ToneFeeder, VoicePair, level_db, mumble_args, place, post_ok, rms,
                       tone_samples)

HERE = os.path.dirname(os.path.abspath(__file__))
DRIVER = os.path.join(HERE, "..", "web", "voice_page_check.js")
DRIVER_TIMEOUT = 300
# A name as long as servers allow, in one word: it must wrap, not widen the page.
CARL = "carl_the_wandering_minstrel_of_the_northern_reach"
LEVEL_TOLERANCE_DB = 1.5

# Path, content type, and a text the file must hold.
FILES = [
    ("/", "text/html; charset=utf-8", '<script src="/voice.js" defer></script>'),
    ("/voice.css", "text/css; charset=utf-8", ".banner"),
    ("/voice.js", "text/javascript; charset=utf-8", "/audio/speakers"),
]


class PageFiles(unittest.TestCase):
    def test_every_file_is_served_with_its_type_and_revalidated(self):
        with Bridge() as bridge:
            for path, content_type, text in FILES:
                with self.subTest(path):
                    status, headers, body = bridge.request("GET", path)
                    self.assertEqual(status, 200)
                    self.assertEqual(headers["content-type"], content_type)
                    self.assertEqual(headers["cache-control"], "no-cache")
                    self.assertEqual(headers["x-frame-options"], "DENY")
                    self.assertIn(text, body)
            # The page's own calls carry its origin; they are let through.
            origin = f"http://127.0.0.1:{bridge.port}"
            status, _, _ = bridge.request("POST", "/audio/settings", {"gain_output": 0.5}, {"Origin": origin})
            self.assertEqual(status, 200)
            self.assertEqual(bridge.get_json("/audio/settings")["gain_output"], 0.5)
            # Only the page's paths were added: none of its own folders or names answer.
            for path in ("/index.html", "/web/voice.js", "/voice.js/"):
                self.assertEqual(bridge.request("GET", path)[0], 404, path)

    def test_the_page_allows_no_inline_script_and_no_other_host(self):
        with Bridge() as bridge:
            _, _, body = bridge.request("GET", "/")
            policy = re.search(r'http-equiv="Content-Security-Policy"\s+content="([^"]+)"', body).group(1)
            self.assertIn("default-src 'none'", policy)
            self.assertIn("script-src 'self';", policy)
            self.assertIn("connect-src 'self';", policy)


def write_devices(home, devices):
    prefs = os.path.join(home, ".config", "wyndhaven")
    os.makedirs(prefs)
    with open(os.path.join(prefs, "voice.json"), "w") as f:
        json.dump(devices, f)


class Rig:
    """murmurd, PulseAudio, A and B (voice_rig's pair) and C, with B's speakers recorded."""

    def __init__(self, stack):
        self.server = stack.enter_context(MurmurServer())
        self.pulse = stack.enter_context(PulseServer({"out_a": "Speakers A", "out_b": "Speakers B"},
                                                     {"mic_a": "Mic A", "mic_b": "Mic B", "mic_c": "Mic C"},
                                                     "out_a", "mic_a"))
        self.pair = stack.enter_context(VoicePair(self.pulse, self.server.port, self.server.cert_sha256,
                                                  {"input": "Mic B", "output": "Speakers B"}))
        carl_home = stack.enter_context(tempfile.TemporaryDirectory(prefix="carl-home-"))
        write_devices(carl_home, {"input": "Mic C", "output": "Speakers A"})
        self.c = stack.enter_context(Bridge(*mumble_args(self.server.port, self.server.cert_sha256, CARL),
                                            env=self.pulse.env, home=carl_home))
        self.recorder = stack.enter_context(Recorder("out_b.monitor", self.pulse.client_env()))
        stack.enter_context(ToneFeeder("mic_a_feed", self.pulse.client_env()))
        stack.enter_context(ToneFeeder("mic_c_feed", self.pulse.client_env(),
                                       make_block=lambda start, count: tone_samples(start, count, hz=700)))
        place(self.pair.a, 100, 0)
        place(self.c, -100, 0)
        for talker in (self.pair.a, self.c):
            post_ok(talker, "/audio/settings", {"mute_input": False})
        self.listen()

    def listen(self):
        """B as the game starts it: at the origin, its gate open, playing both talkers (but for one
        its player muted, whose voice it doesn't decode)."""
        b = self.pair.b
        place(b, 0, 0)
        post_ok(b, "/audio/settings", {"output_gate_open": True})
        wait_until(lambda: {p["name"] for p in b.get_json("/audio/speakers")["players"] if p["talking"] or p["muted"]}
                   >= {"alice", CARL}, 20, "B plays alice and carl")

    def handle(self, request):
        what = request.pop("do")
        return getattr(self, what)(**request)

    def levels(self, left, right, timeout=10):
        """Waits until B's speakers play carl on the left and alice on the right at these
        fractions of the tone's level (0: silent)."""
        deadline = time.monotonic() + timeout
        while True:
            start = self.recorder.mark()
            time.sleep(0.5)
            measured = [rms(side) for side in self.recorder.since(start)]
            if all(level < SILENT_RMS if fraction == 0 else abs(level_db(level, fraction)) < LEVEL_TOLERANCE_DB
                   for level, fraction in zip(measured, (left, right))):
                return {"ok": True}
            if time.monotonic() > deadline:
                seen = ", ".join(f"{level_db(level, 1):.1f} dB" for level in measured)
                return {"ok": False, "error": f"left, right at {seen} of the tone; expected {left}, {right} of it"}

    def restart_b(self):
        old = self.pair.b
        status = old.stop()
        old.__exit__(None, None, None)
        self.pair.b = Bridge(*mumble_args(self.server.port, self.server.cert_sha256, "bob"),
                             env=self.pulse.env, home=old.home, port=old.port)
        self.listen()
        return {"ok": status == 0, "error": f"B exited with {status}"}

    def pause_pulse(self):
        self.pulse.pause()
        return {"ok": True}

    def resume_pulse(self):
        self.pulse.resume()
        return {"ok": True}

    def default_output(self, sink):
        self.pulse.pactl("set-default-sink", sink)
        return {"ok": True}

    def stop_b(self):
        status = self.pair.b.stop(sig=signal.SIGTERM)
        return {"ok": status == 0, "error": f"B exited with {status}"}


class PageInBrowser(unittest.TestCase):
    def test_page_against_talking_bridges(self):
        self.assertTrue(os.path.isdir(os.environ.get("WEB_TEST_MODULES", "")),
                        "puppeteer-core is not installed: the build installs it with npm (scripts/deps.sh --test)")
        with ExitStack() as stack:
            rig = Rig(stack)
            for bridge in (rig.pair.a, rig.pair.b):
                wait_until(lambda: bridge.get_json("/audio/diag")["voice_transport"] == "udp", 15, "voice over UDP")
            env = dict(os.environ, CARL=CARL,
                       A_URL=f"http://127.0.0.1:{rig.pair.a.port}/", B_URL=f"http://127.0.0.1:{rig.pair.b.port}/",
                       C_URL=f"http://127.0.0.1:{rig.c.port}/",
                       SCREENSHOT_DIR=os.environ.get("SCREENSHOT_DIR", os.path.join(HERE, "screenshots")))
            started = time.monotonic()
            status, output = self.run_driver(rig, env)
            print(f"browser test: {time.monotonic() - started:.0f} s")
            self.assertEqual(status, 0, output)
            self.assertIn("-- all checks passed", output)

    @staticmethod
    def run_driver(rig, env):
        """Runs the browser test, answering its requests; returns its status and what it printed."""
        driver = subprocess.Popen(["node", DRIVER], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True, bufsize=1)
        watchdog = threading.Timer(DRIVER_TIMEOUT, driver.kill)
        watchdog.start()
        output = []
        try:
            for line in driver.stdout:
                sys.stdout.write(line)
                if not line.startswith("@@ "):
                    output.append(line)
                    continue
                try:
                    answer = rig.handle(json.loads(line[3:]))
                except Exception as error:  # reported to the driver, which fails with it
                    answer = {"ok": False, "error": f"{type(error).__name__}: {error}"}
                try:
                    driver.stdin.write(json.dumps(answer) + "\n")
                    driver.stdin.flush()
                except BrokenPipeError:
                    break
            return driver.wait(), "".join(output)
        finally:
            watchdog.cancel()
            if driver.poll() is None:
                driver.kill()
                driver.wait()
            driver.stdin.close()
            driver.stdout.close()


if __name__ == "__main__":
    unittest.main()
