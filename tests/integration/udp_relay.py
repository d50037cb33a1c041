"""A stand-in for a Mumble server's address that relays TCP and UDP alike, and can black out UDP.

UdpRelay(target_port) is a TcpForwarder (TCP relayed byte for byte to 127.0.0.1:target_port,
the certificate pin still holds) whose UDP side, on the same port, relays datagrams instead of
swallowing them: each bridge address gets its own socket towards the server, so the server
sees one UDP peer per bridge, and the server's replies go back to that bridge from the relay's
port (the address the bridge sends to). While `blackout()` is in force every datagram, either
way, is dropped and counted, like a Wi-Fi hiccup; the TCP connections go on untouched.
"""
import selectors
import socket
import threading
import time
from contextlib import contextmanager

from tcp_forwarder import TcpForwarder


class UdpRelay(TcpForwarder):
    def __init__(self, target_port):
        # Set before the base class starts its threads, which call _swallow_loop.
        self._upstreams = {}  # bridge address -> socket towards the server
        self._blackout = threading.Event()
        self.datagrams_up = 0
        self.datagrams_down = 0
        self.datagrams_dropped = 0
        self.blackout_ended_at = None  # time.monotonic() when the last blackout ended
        super().__init__(target_port)

    @contextmanager
    def blackout(self):
        """Drops every datagram while the block runs."""
        self._blackout.set()
        try:
            yield
        finally:
            self._blackout.clear()
            self.blackout_ended_at = time.monotonic()

    def _upstream_for(self, source, selector):
        upstream = self._upstreams.get(source)
        if upstream is None:
            upstream = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            upstream.bind(("127.0.0.1", 0))
            upstream.connect(("127.0.0.1", self.target_port))
            self._upstreams[source] = upstream
            selector.register(upstream, selectors.EVENT_READ, source)
        return upstream

    def _swallow_loop(self):
        """Relays instead of swallowing (the base class names its UDP thread after this)."""
        selector = selectors.DefaultSelector()
        selector.register(self._udp, selectors.EVENT_READ, None)
        try:
            while not self._closed:
                for key, _ in selector.select(timeout=0.2):
                    try:
                        data, source = key.fileobj.recvfrom(4096)
                    except (socket.timeout, BlockingIOError, ConnectionRefusedError):
                        continue  # the server's port may refuse while it is down
                    except OSError:
                        return  # closed
                    bridge = key.data
                    with self._lock:
                        if self._blackout.is_set():
                            self.datagrams_dropped += 1
                            continue
                        if bridge is None:
                            self.datagrams_up += 1
                            self.datagram_sources.add(source)
                        else:
                            self.datagrams_down += 1
                    if bridge is None:
                        self._pass_on(data, self._upstream_for(source, selector).send, towards_bridge=False)
                    else:
                        self._pass_on(data, lambda d, to=bridge: self._udp.sendto(d, to), towards_bridge=True)
        finally:
            selector.close()

    def _pass_on(self, data, send, towards_bridge):
        """Sends one relayed datagram; a relay that impairs the road overrides this."""
        try:
            send(data)
        except OSError:
            pass  # a closed port on either side: the datagram is lost

    def close(self):
        super().close()
        for upstream in self._upstreams.values():
            upstream.close()
        self._upstreams.clear()
