"""Graceful shutdown with requests in flight, and start-up failures."""
import http.client
import json
import os
import signal
import socket
import tempfile
import time
import unittest

from bridge_process import ON_WINDOWS, OVERLAY_PATH, Bridge
from shared_blocks import MumbleLinkBlock
from stalled_clients import pipeline_without_reading


class Shutdown(unittest.TestCase):
    def test_ctrl_c_lets_a_slow_request_finish(self):
        with Bridge() as bridge:
            body = b'{"formids":[7,9]}'
            with socket.create_connection(("127.0.0.1", bridge.port), timeout=10) as slow:
                slow.sendall(b"POST /talking HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                             b"Content-Length: %d\r\n\r\n" % len(body) + body[:5])
                time.sleep(0.2)
                bridge.proc.send_signal(signal.SIGINT)
                bridge.wait_for_log("shutdown signal received")
                time.sleep(0.3)
                self.assertIsNone(bridge.proc.poll(), "the bridge waits for the request in flight")
                slow.sendall(body[5:])
                response = slow.recv(4096)
                self.assertTrue(response.startswith(b"HTTP/1.1 200 OK"), response)
                self.assertIn(b"Connection: close", response)
            self.assertEqual(bridge.proc.wait(timeout=10), 0, bridge.log())

    def test_idle_keep_alive_connections_do_not_hold_up_the_exit(self):
        with Bridge() as bridge:
            idle = socket.create_connection(("127.0.0.1", bridge.port), timeout=10)
            idle.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            self.assertIn(b"200 OK", idle.recv(4096))
            started = time.monotonic()
            bridge.proc.send_signal(signal.SIGINT)
            self.assertEqual(bridge.proc.wait(timeout=10), 0)
            self.assertLess(time.monotonic() - started, 2.0)
            self.assertEqual(idle.recv(4096), b"", "the idle connection was closed")
            idle.close()

    def test_ctrl_c_with_a_half_sent_request_exits_0_within_seconds(self):
        halves = [b"GET /heal", b"POST /pos HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                b"Content-Length: 40\r\n\r\n{\"x\":1"]
        for half in halves:
            with self.subTest(half=half):
                with Bridge() as bridge, socket.create_connection(("127.0.0.1", bridge.port), timeout=10) as stuck:
                    stuck.sendall(half)
                    # The request has reached the bridge once a later one on another connection is answered.
                    self.assertEqual(bridge.request("GET", "/health")[0], 200)
                    started = time.monotonic()
                    bridge.proc.send_signal(signal.SIGINT)
                    self.assertEqual(bridge.proc.wait(timeout=20), 0, bridge.log())
                    self.assertLess(time.monotonic() - started, 10.0)

    def test_ctrl_c_with_a_client_that_never_reads_exits_0_within_seconds(self):
        # Its pipelined requests keep the bridge writing answers it never takes. Mumble Link must
        # not keep the last position meanwhile.
        block = None if ON_WINDOWS else MumbleLinkBlock()
        try:
            # The watchdog would zero the block too: it must not be the one that does.
            with Bridge("--watchdog-ms", "600000") as bridge:
                for _ in range(100):
                    self.assertEqual(bridge.post("/pos", {"x": 1, "y": 2, "z": 3, "yaw": 0})[0], 200)
                if block:
                    self.assertEqual(block.read()["version"], 2)
                with pipeline_without_reading(bridge.port):
                    started = time.monotonic()
                    bridge.proc.send_signal(signal.SIGINT)
                    self.assertEqual(bridge.proc.wait(timeout=30), 0, bridge.log())
                    self.assertLess(time.monotonic() - started, 12.0)
                if block:
                    self.assertEqual(block.raw(), bytes(len(block.raw())), "Mumble Link zeroed at the exit")
        finally:
            if block:
                block.remove()


@unittest.skipIf(ON_WINDOWS, "POSIX signals and pipes")
class PosixSignalsAndPipes(unittest.TestCase):
    def test_sighup_stops_like_ctrl_c(self):
        with Bridge() as bridge:
            self.assertEqual(bridge.stop(signal.SIGHUP), 0, bridge.log())
            self.assertIn("shutdown signal received", bridge.log())

    def test_a_closed_log_pipe_neither_kills_nor_stops_the_bridge(self):
        import subprocess
        from bridge_process import bridge_command, free_port
        port = free_port()
        home = tempfile.TemporaryDirectory()
        env = {k: v for k, v in os.environ.items() if k not in ("APPDATA", "SPDLOG_LEVEL")}
        env.update({"HOME": home.name, "VORNA_LOG_STYLE": "never"})
        proc = subprocess.Popen(bridge_command("--port", str(port), "--watchdog-ms", "100"),
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
        try:
            seen = b""
            while b"listening on" not in seen:
                line = proc.stderr.readline()
                self.assertTrue(line, "the bridge ended before listening")
                seen += line
            proc.stderr.close()  # the launcher stops reading
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
            # Each /pos followed by silence makes the watchdog log a line into the closed pipe.
            for _ in range(3):
                conn.request("POST", "/pos", body='{"x":1,"y":2,"z":3,"yaw":0}',
                             headers={"Content-Type": "application/json"})
                self.assertEqual(conn.getresponse().read(), b"")
                deadline = time.monotonic() + 10
                while True:
                    conn.request("GET", "/health")
                    age = json.loads(conn.getresponse().read())["last_pos_age_ms"]
                    if age > 1200 or time.monotonic() > deadline:
                        break
                    time.sleep(0.05)
            self.assertIsNone(proc.poll(), "the bridge lives on without its log")
            conn.close()
            proc.send_signal(signal.SIGTERM)
            self.assertEqual(proc.wait(timeout=10), 0)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            home.cleanup()


@unittest.skipIf(ON_WINDOWS, "blocks a POSIX shared-memory name; Windows names live in Wine's server")
class StartUpFailures(unittest.TestCase):
    def test_overlay_block_that_cannot_be_created_ends_start_up(self):
        if os.path.exists(OVERLAY_PATH):
            os.unlink(OVERLAY_PATH)
        os.mkdir(OVERLAY_PATH)  # a directory where the block should be: creating it fails
        try:
            bridge = Bridge(wait=False)
            status = bridge.proc.wait(timeout=10)
            log = bridge.log()
            bridge.log_file.close()
        finally:
            os.rmdir(OVERLAY_PATH)
        self.assertEqual(status, 1, log)
        self.assertRegex(log, r"\nError: talking shm init: CreateFileMapping: (\w[^\n]+)\n\nCaused by:\n"
                              r"    CreateFileMapping: \1\n$")
        self.assertNotIn("listening on", log)


if __name__ == "__main__":
    unittest.main()
