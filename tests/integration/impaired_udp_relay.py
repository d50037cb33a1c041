"""A UdpRelay whose road towards the bridge behaves like a poor network: each datagram from the
server is delayed by a fixed time plus a random jitter (so datagrams overtake each other), some
are lost, and a stall holds every datagram back and then releases them at once. The road from
the bridge to the server, and TCP, stay clean. Random choices come from a seeded generator, so
a run can be repeated.
"""
import heapq
import itertools
import random
import threading
import time
from contextlib import contextmanager

from udp_relay import UdpRelay


class ImpairedUdpRelay(UdpRelay):
    def __init__(self, target_port, seed=1):
        self._random = random.Random(seed)
        self._due = []  # (time due, order, data, send)
        self._order = itertools.count()
        self._wake = threading.Condition()
        self._holding = False
        self._loss = 0.0
        self._delay_s = 0.0
        self._jitter_s = 0.0
        self.impaired_lost = 0
        self.impaired_held = 0
        super().__init__(target_port)
        self._sender = threading.Thread(target=self._send_loop, daemon=True)
        self._sender.start()

    def impair(self, loss=0.0, delay_ms=0.0, jitter_ms=0.0):
        """From now on: lose this share of the server's datagrams and delay the rest by delay_ms
        plus a uniform 0..jitter_ms."""
        with self._wake:
            self._loss, self._delay_s, self._jitter_s = loss, delay_ms / 1000, jitter_ms / 1000

    @contextmanager
    def stall(self):
        """Holds back every datagram towards the bridge while the block runs, then lets them go
        together."""
        with self._wake:
            self._holding = True
        try:
            yield
        finally:
            with self._wake:
                self._holding = False
                self._wake.notify()

    def _pass_on(self, data, send, towards_bridge):
        if not towards_bridge:
            super()._pass_on(data, send, towards_bridge)
            return
        with self._wake:
            if self._random.random() < self._loss:
                self.impaired_lost += 1
                return
            due = time.monotonic() + self._delay_s + self._random.uniform(0, self._jitter_s)
            if self._holding:
                self.impaired_held += 1
            heapq.heappush(self._due, (due, next(self._order), data, send))
            self._wake.notify()

    def _send_loop(self):
        while not self._closed:
            with self._wake:
                now = time.monotonic()
                ready = []
                while self._due and self._due[0][0] <= now and not self._holding:
                    ready.append(heapq.heappop(self._due))
                if not ready:
                    wait = 0.2 if not self._due or self._holding else max(0.0, self._due[0][0] - now)
                    self._wake.wait(min(wait, 0.2))
                    continue
            for _, _, data, send in ready:
                super()._pass_on(data, send, True)
