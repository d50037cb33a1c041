"""The HTTP server's bounds (README, "Limits"): connections that wait on their client are closed,
and more connections than the cap, on the descriptor limit common on desktops, leave room for
the next caller. Linux only: the test reads the bridge's descriptors and TCP states."""
import os
import resource
import socket
import time
import unittest

from bridge_process import Bridge, wait_until
from stalled_clients import closed_by_peer, pipeline_without_reading

IDLE_LIMIT = 30.0  # seconds a connection waits for a request's first byte
MAX_CONNECTIONS = 256


def read_answer(sock):
    """The status line of one answer (its body read by Content-Length)."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise AssertionError(f"closed before an answer: {data!r}")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = next((int(line.split(b":")[1]) for line in head.split(b"\r\n") if line.lower().startswith(b"content-length:")), 0)
    while len(body) < length:
        body += sock.recv(65536)
    return head.split(b"\r\n")[0].decode()


class ConnectionsThatWaitOnTheirClient(unittest.TestCase):
    def test_silent_idle_and_never_reading_connections_are_closed(self):
        with Bridge() as bridge:
            started = time.monotonic()
            silent = socket.create_connection(("127.0.0.1", bridge.port), timeout=10)
            kept_alive = socket.create_connection(("127.0.0.1", bridge.port), timeout=10)
            kept_alive.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            self.assertEqual(read_answer(kept_alive), "HTTP/1.1 200 OK")
            not_reading = pipeline_without_reading(bridge.port)
            sockets = {"silent": silent, "kept_alive": kept_alive, "not_reading": not_reading}
            closed_after = {}
            deadline = started + IDLE_LIMIT + 30
            while len(closed_after) < len(sockets) and time.monotonic() < deadline:
                for name, sock in sockets.items():
                    if name not in closed_after and closed_by_peer(sock):
                        closed_after[name] = time.monotonic() - started
                time.sleep(0.2)
            for sock in sockets.values():
                sock.close()
            self.assertEqual(sorted(closed_after), sorted(sockets), f"closed (s after the start): {closed_after}")
            # Never before the idle limit, counted from the connection's last answer at the latest.
            for name in ("silent", "kept_alive"):
                self.assertGreaterEqual(closed_after[name], IDLE_LIMIT - 0.5, name)
            # The write deadline, not the idle limit, ended the one that never read.
            self.assertLess(closed_after["not_reading"], IDLE_LIMIT - 0.5)
            self.assertEqual(bridge.request("GET", "/health")[0], 200)


class ConnectionCap(unittest.TestCase):
    def test_a_new_caller_is_answered_with_1100_idle_connections_open(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        wanted = 1100 + 100
        if soft < wanted:
            self.assertGreaterEqual(hard, wanted, "the test needs 1200 descriptors")
            resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
        sockets = []
        try:
            with Bridge() as bridge:
                pid = bridge.proc.pid
                # The descriptor limit many desktops give a process.
                resource.prlimit(pid, resource.RLIMIT_NOFILE, (1024, resource.prlimit(pid, resource.RLIMIT_NOFILE)[1]))
                before = len(os.listdir(f"/proc/{pid}/fd"))
                for _ in range(1100):
                    sockets.append(socket.create_connection(("127.0.0.1", bridge.port), timeout=10))

                # A new caller is answered: the game's /health and the settings screen's save.
                self.assertEqual(bridge.request("GET", "/health")[0], 200)
                self.assertEqual(bridge.post("/audio/save", None)[0], 200)
                # The oldest connections gave their place up; the newest still work.
                wait_until(lambda: all(closed_by_peer(sock) for sock in sockets[:100]), 10, "the oldest closed")
                for sock in sockets[-5:]:
                    sock.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                    self.assertEqual(read_answer(sock), "HTTP/1.1 200 OK")
                # At most the cap in connections (a few more for what the bridge opens meanwhile).
                self.assertLessEqual(len(os.listdir(f"/proc/{pid}/fd")), before + MAX_CONNECTIONS + 8)
        finally:
            for sock in sockets:
                sock.close()
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


if __name__ == "__main__":
    unittest.main()
