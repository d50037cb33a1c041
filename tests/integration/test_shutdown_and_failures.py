"""Graceful shutdown with requests in flight, and start-up failures."""
import os
import signal
import socket
import time
import unittest

from bridge_process import ON_WINDOWS, OVERLAY_PATH, Bridge


class Shutdown(unittest.TestCase):
    def test_ctrl_c_lets_a_slow_request_finish(self):
        with Bridge() as bridge:
            body = b'{"formids":[7,9]}'
            with socket.create_connection(("127.0.0.1", bridge.port), timeout=10) as slow:
                slow.sendall(b"POST /talking HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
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
            idle.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertIn(b"200 OK", idle.recv(4096))
            started = time.monotonic()
            bridge.proc.send_signal(signal.SIGINT)
            self.assertEqual(bridge.proc.wait(timeout=10), 0)
            self.assertLess(time.monotonic() - started, 2.0)
            self.assertEqual(idle.recv(4096), b"", "the idle connection was closed")
            idle.close()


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
