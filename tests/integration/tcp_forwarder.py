"""A TCP-only stand-in for a Mumble server's address, so that voice has to use the tunnel.

TcpForwarder(target_port) listens on 127.0.0.1 on a free port and relays every TCP connection,
byte for byte, to the server at 127.0.0.1:target_port (TLS passes through untouched, so the
certificate pin still holds). It also holds the same port for UDP and swallows every datagram
without a reply: the bridge's UDP pings go unanswered and UDP never confirms. When either side
of a relayed connection closes or fails, both are closed, as a dead server would look; a
connection made while the server is down is closed at once.
"""
import socket
import threading

from murmur_server import free_tcp_and_udp_port


class TcpForwarder:
    def __init__(self, target_port):
        self.target_port = target_port
        self.port = free_tcp_and_udp_port()
        self._listener = socket.create_server(("127.0.0.1", self.port))
        self._udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._udp.bind(("127.0.0.1", self.port))
        # Both loops wake now and then to notice close().
        self._listener.settimeout(0.2)
        self._udp.settimeout(0.2)
        self._lock = threading.Lock()
        self._sockets = set()
        self._closed = False
        self.connections = 0
        self.datagrams_swallowed = 0
        self.datagram_sources = set()
        self._threads = [threading.Thread(target=self._accept_loop, daemon=True),
                         threading.Thread(target=self._swallow_loop, daemon=True)]
        for thread in self._threads:
            thread.start()

    def _accept_loop(self):
        while not self._closed:
            try:
                client, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return  # closed
            client.settimeout(None)
            try:
                upstream = socket.create_connection(("127.0.0.1", self.target_port), timeout=5)
                upstream.settimeout(None)
            except OSError:
                client.close()  # the server is down: the bridge sees its connect fail
                continue
            with self._lock:
                if self._closed:
                    client.close()
                    upstream.close()
                    return
                self.connections += 1
                self._sockets.update((client, upstream))
            pair = (client, upstream)
            for source, sink in (pair, pair[::-1]):
                threading.Thread(target=self._pump, args=(source, sink, pair), daemon=True).start()

    def _pump(self, source, sink, pair):
        try:
            while data := source.recv(65536):
                sink.sendall(data)
        except OSError:
            pass
        # One side ended: end the whole relayed connection, like a server that went away.
        for sock in pair:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        with self._lock:
            for sock in pair:
                if sock in self._sockets:
                    self._sockets.discard(sock)
                    sock.close()

    def _swallow_loop(self):
        while not self._closed:
            try:
                _, source = self._udp.recvfrom(2048)
            except socket.timeout:
                continue
            except OSError:
                return  # closed
            with self._lock:
                self.datagrams_swallowed += 1
                self.datagram_sources.add(source)

    def close(self):
        with self._lock:
            self._closed = True
            sockets, self._sockets = list(self._sockets), set()
        for thread in self._threads:
            thread.join(timeout=5)
        for sock in (self._listener, self._udp, *sockets):
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
