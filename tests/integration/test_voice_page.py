"""The voice page at GET /: its files as the bridge serves them, and the page itself in Debian's
Chromium (tests/web/voice_page_check.js, through puppeteer-core) against two bridges talking
through a real Mumble server with a real PulseAudio: the connection shown as udp, the
microphone meter following a tone, the output picker switching the device in use, the other
player on the correct side of the map, and the banner once the bridge stops."""
import os
import re
import subprocess
import unittest
from contextlib import ExitStack

from bridge_process import Bridge, wait_until
from murmur_server import MurmurServer
from voice_rig import start_talking_pair

HERE = os.path.dirname(os.path.abspath(__file__))
DRIVER = os.path.join(HERE, "..", "web", "voice_page_check.js")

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


class PageInBrowser(unittest.TestCase):
    def test_page_against_two_talking_bridges(self):
        with ExitStack() as stack:
            server = stack.enter_context(MurmurServer())
            pair, _ = start_talking_pair(stack, server.port, server.cert_sha256)
            for bridge in (pair.a, pair.b):
                wait_until(lambda: bridge.get_json("/audio/diag")["voice_transport"] == "udp", 15,
                           "voice over UDP")
            self.assertTrue(os.path.isdir(os.environ.get("WEB_TEST_MODULES", "")),
                            "puppeteer-core is not installed: the build installs it with npm (scripts/deps.sh --test)")
            env = dict(os.environ,
                       A_URL=f"http://127.0.0.1:{pair.a.port}/", B_URL=f"http://127.0.0.1:{pair.b.port}/",
                       B_PID=str(pair.b.proc.pid),
                       SCREENSHOT_DIR=os.environ.get("SCREENSHOT_DIR", os.path.join(HERE, "screenshots")))
            run = subprocess.run(["node", DRIVER], env=env, capture_output=True, text=True, timeout=240)
            print(run.stdout, run.stderr)
            self.assertEqual(run.returncode, 0, f"{run.stdout}\n{run.stderr}")
            self.assertIn("-- all checks passed", run.stdout)
            # The driver stopped B itself, the clean way.
            self.assertEqual(pair.b.proc.wait(timeout=10), 0)


if __name__ == "__main__":
    unittest.main()
