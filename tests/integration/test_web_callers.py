"""Who may call the API: the game, local tools and loopback pages, and no other web origin or
host name (a page the player visits, its sandboxed frames, or a page on a host name rebound to
127.0.0.1). A refusal carries no CORS header, so the refused page can't even read it."""
import json
import os
import socket
import subprocess
import unittest

from bridge_process import ON_WINDOWS, Bridge

HERE = os.path.dirname(os.path.abspath(__file__))
FOREIGN_PAGE_DRIVER = os.path.join(HERE, "..", "web", "foreign_page_check.js")

FORBIDDEN_ORIGIN = "Forbidden: only the game and pages on this machine's loopback may call this API"
FORBIDDEN_HOST = "Forbidden: the Host must be 127.0.0.1, localhost or [::1], with or without a port"


def exchange(port, request):
    """Sends raw bytes and returns (status, lower-cased headers, body) of the one answer."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
        raw.sendall(request)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = raw.recv(65536)
            if not chunk:
                break
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        length = int(headers.get("content-length", "0"))
        while len(body) < length:
            chunk = raw.recv(65536)
            if not chunk:
                break
            body += chunk
        return int(lines[0].split()[1]), headers, body.decode("utf-8")


class WebCallers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.bridge = Bridge()

    @classmethod
    def tearDownClass(cls):
        cls.bridge.__exit__(None)

    def send(self, method, path, fields, version="HTTP/1.1", body=b""):
        head = f"{method} {path} {version}\r\n" + "".join(f"{k}: {v}\r\n" for k, v in fields)
        if body:
            head += f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n"
        return exchange(self.bridge.port, head.encode("latin-1") + b"Connection: close\r\n\r\n" + body)

    def test_origins(self):
        port = self.bridge.port
        allowed = [None, "http://127.0.0.1:5173", f"http://127.0.0.1:{port}", "http://localhost:3000",
                   "http://LOCALHOST", "https://localhost:8443", "http://[::1]:8080", "http://127.0.0.2"]
        # "null" comes from any site's sandboxed frame or data: URL, and from file:// pages.
        refused = ["null", "NULL", "Null", "file://", "FILE://", "file:///home/player/page.html",
                   "http://evil.example", "https://game.example:19999", "http://127.0.0.1.evil.example",
                   "http://localhost.evil.example", "http://evil.example:19999@127.0.0.1", "ws://127.0.0.1",
                   "http://[::2]", "http://127.0.0.1:port", "http://128.0.0.1", "", "chrome-extension://abcdef"]
        host = ("Host", f"127.0.0.1:{port}")
        for origin in allowed + refused:
            origin_field = [] if origin is None else [("Origin", origin)]
            expect_refused = origin in refused
            for method, path, body in (("GET", "/audio/identity", b""),
                                       ("POST", "/audio/settings",
                                        b'{"gain_input":3.5}' if expect_refused else b'{"gain_input":1.5}'),
                                       ("OPTIONS", "/audio/settings", b"")):
                extra = [("Access-Control-Request-Method", "POST")] if method == "OPTIONS" else []
                with self.subTest(origin=origin, method=method):
                    status, headers, text = self.send(method, path, [host, *origin_field, *extra], body=body)
                    if expect_refused:
                        self.assertEqual((status, text), (403, FORBIDDEN_ORIGIN))
                        self.assertEqual(headers["content-type"], "text/plain; charset=utf-8")
                        self.assertEqual([name for name in headers if name.startswith("access-control-")], [])
                    else:
                        self.assertEqual(status, 200, text)
                        self.assertEqual(headers["access-control-allow-origin"], "*")
                        if method == "OPTIONS":
                            self.assertEqual(headers["access-control-allow-methods"], "*")
        # The refused POSTs changed nothing.
        self.assertEqual(self.bridge.get_json("/audio/settings")["gain_input"], 1.5)

    def test_hosts(self):
        port = self.bridge.port
        allowed = ["127.0.0.1", f"127.0.0.1:{port}", "localhost", f"LocalHost:{port}", "[::1]", f"[::1]:{port}",
                   "127.1.2.3:80"]
        refused = [f"evil.example:{port}", "evil.example", "", f"127.0.0.1.nip.io:{port}", "localhost:", "[::1",
                   "::1", "127.0.0.256", "0.0.0.0", f"192.168.1.1:{port}", "localhost:99999x"]
        cases = [(f"HTTP/1.1 Host {h!r}", "HTTP/1.1", [("Host", h)], h in refused) for h in allowed + refused]
        cases += [
            ("HTTP/1.0 without Host", "HTTP/1.0", [], False),
            ("HTTP/1.0 with a foreign Host", "HTTP/1.0", [("Host", "evil.example")], True),
            ("HTTP/1.1 without Host", "HTTP/1.1", [], True),
            ("two Hosts", "HTTP/1.1", [("Host", "localhost"), ("Host", "localhost")], True),
        ]
        for name, version, fields, expect_refused in cases:
            for method in ("GET", "OPTIONS"):
                with self.subTest(case=name, method=method):
                    status, headers, text = self.send(method, "/health", fields, version=version)
                    if expect_refused:
                        self.assertEqual((status, text), (403, FORBIDDEN_HOST))
                        self.assertEqual([name for name in headers if name.startswith("access-control-")], [])
                    else:
                        self.assertEqual(status, 200, text)

    def test_absolute_form_target_is_its_path_and_its_authority_the_host(self):
        cases = [
            ("http://127.0.0.1:19999/health", "127.0.0.1", 200),
            ("HTTP://localhost/health?x=1", "127.0.0.1", 200),
            ("http://localhost", "localhost", 200),  # the path is "/", the voice page
            ("http://evil.example/health", "127.0.0.1", 403),  # the target's authority wins over Host
            ("http://127.0.0.1/nope", "evil.example", 404),
        ]
        for target, host, expected in cases:
            with self.subTest(target=target):
                status, _, text = self.send("GET", target, [("Host", host)])
                self.assertEqual(status, expected, text)
        status, _, body = self.send("GET", "http://127.0.0.1/health", [("Host", "127.0.0.1")])
        self.assertIn('"bridge":"ok"', body)


@unittest.skipIf(ON_WINDOWS, "drives Debian's Chromium")
class ForeignPagesInBrowser(unittest.TestCase):
    """A real browser on pages the player might visit (tests/web/foreign_page_check.js)."""

    ATTEMPTS = ("identity", "settings_json", "settings_plain")

    def test_another_site_and_its_sandboxed_frame_can_neither_change_nor_read_anything(self):
        modules = os.environ.get("WEB_TEST_MODULES", "")
        self.assertTrue(os.path.isdir(modules),
                        "puppeteer-core is not installed: the build installs it with npm (scripts/deps.sh --test)")
        with Bridge() as bridge:
            run = subprocess.run(["node", FOREIGN_PAGE_DRIVER], env=dict(os.environ, BRIDGE_PORT=str(bridge.port)),
                                 capture_output=True, text=True, timeout=120)
            self.assertEqual(run.returncode, 0, f"{run.stdout}\n{run.stderr}")
            line = next(line for line in run.stdout.splitlines() if line.startswith("RESULTS "))
            results = json.loads(line[len("RESULTS "):])

        for name, origin in (("foreign_page", results["foreign_page"]["page_origin"]), ("sandboxed_frame", "null")):
            with self.subTest(page=name):
                seen = results[name]
                self.assertTrue(origin.startswith("http://evil.example:") or origin == "null", origin)
                # The script learned nothing, not even a status: every attempt failed as a CORS
                # failure does.
                self.assertEqual(seen["page"], {attempt: {"error": "TypeError"} for attempt in self.ATTEMPTS})
                # Because the bridge refused them: the requests did reach it, the preflight of the
                # JSON POST and the two requests sent without one, each with the page's origin, and
                # each got a 403 without any CORS header. The JSON POST itself was never sent.
                self.assertEqual(sorted(exchange["request"] for exchange in seen["bridge_saw"]),
                                 ["GET /audio/identity", "OPTIONS /audio/settings", "POST /audio/settings"])
                for exchange in seen["bridge_saw"]:
                    self.assertEqual(exchange["origin"], origin, exchange)
                    self.assertEqual((exchange["status"], exchange["cors_headers"]), (403, []), exchange)
                # The microphone stayed muted and the gate closed.
                self.assertTrue(seen["settings_after"]["mute_input"])
                self.assertFalse(seen["settings_after"]["output_gate_open"])

        # The same script on a loopback page may: it reads the answers and changes the settings.
        seen = results["loopback_page"]
        self.assertEqual(seen["page"]["identity"], {"status": 200, "text": '{"mumble_username":""}'})
        self.assertEqual(seen["page"]["settings_json"]["status"], 200)
        self.assertEqual(seen["page"]["settings_plain"]["status"], 415)
        self.assertFalse(seen["settings_after"]["mute_input"])
        self.assertTrue(seen["settings_after"]["output_gate_open"])


if __name__ == "__main__":
    unittest.main()
