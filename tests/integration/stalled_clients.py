"""HTTP clients that hold a bridge's connection without ever finishing with it."""
import socket
import struct
import time


def pipeline_without_reading(port, path="/voice.js", settle=1.0, bound=20.0):
    """Sends request after request for `path` (the voice page's script, 16 KB an answer) without
    reading an answer, until the bridge takes no more: its answers have filled the buffers, its
    write waits, and it reads no further. Returns the socket, still open."""
    sock = socket.socket()
    # A small receive buffer, so that the answers fill it soon.
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.connect(("127.0.0.1", port))
    sock.setblocking(False)
    batch = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode() * 64
    offset = 0
    deadline = time.monotonic() + bound
    taken_at = time.monotonic()
    while time.monotonic() - taken_at < settle:
        if time.monotonic() > deadline:
            sock.close()
            raise AssertionError(f"the bridge still took requests after {bound} s")
        try:
            offset = (offset + sock.send(batch[offset:])) % len(batch)
            taken_at = time.monotonic()
        except BlockingIOError:
            time.sleep(0.05)
    return sock


TCP_ESTABLISHED = 1


def closed_by_peer(sock):
    """Whether the other end has closed the connection (a FIN or a reset came), read without
    taking any of the data still waiting in the socket (Linux: TCP_INFO's state)."""
    info = sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8)
    return struct.unpack_from("B", info, 0)[0] != TCP_ESTABLISHED
