"""Lightweight scripted Mumble clients, many to a process, for benches and black-box tests.

Standard library only: the few protobuf messages a client needs are encoded by hand below,
and Opus voice comes from a burst recorded once with the machine's libopus (through ctypes).

- Crowd runs one selector thread for all its clients: reading, writing, pings every 5 s,
  voice every 10 ms for those talking, and the "CELL:"/"SDR:" announcements bridges make to
  place one another (every 4 s, as a bridge repeats them). Crowd.connect() opens a client with
  its own self-signed certificate, sends Version and Authenticate and returns once the server
  sent ServerSync.
- ScriptedClient keeps its session, the channel tree and the users (ChannelState, UserState,
  UserRemove, ChannelRemove), counts the voice it receives (UDPTunnel from the server) and,
  when asked to, records the other messages and who each voice packet came from. Methods may
  be called from any thread; the socket work stays on the crowd's thread.
- Voice goes through the TCP tunnel as legacy packets: Opus, a sequence counted per 10 ms
  frame, and the talker's x, y, z after the Opus bytes (x and y are the ground plane for a
  bridge, z is height).
"""
import ctypes
import ctypes.util
import hashlib
import math
import os
import random
import selectors
import socket
import ssl
import struct
import subprocess
import tempfile
import threading
import time
from collections import Counter

# TCP message type numbers (the frame header's uint16).
VERSION = 0
UDP_TUNNEL = 1
AUTHENTICATE = 2
PING = 3
REJECT = 4
SERVER_SYNC = 5
CHANNEL_REMOVE = 6
CHANNEL_STATE = 7
USER_REMOVE = 8
USER_STATE = 9
TEXT_MESSAGE = 11
PERMISSION_DENIED = 12
CRYPT_SETUP = 15
VOICE_TARGET = 19
CODEC_VERSION = 21
USER_STATS = 22
SERVER_CONFIG = 24

MESSAGE_NAMES = {VERSION: "Version", UDP_TUNNEL: "UDPTunnel", AUTHENTICATE: "Authenticate", PING: "Ping",
                 REJECT: "Reject", SERVER_SYNC: "ServerSync", CHANNEL_REMOVE: "ChannelRemove",
                 CHANNEL_STATE: "ChannelState", USER_REMOVE: "UserRemove", USER_STATE: "UserState",
                 TEXT_MESSAGE: "TextMessage", PERMISSION_DENIED: "PermissionDenied", CRYPT_SETUP: "CryptSetup",
                 VOICE_TARGET: "VoiceTarget", CODEC_VERSION: "CodecVersion", USER_STATS: "UserStats",
                 SERVER_CONFIG: "ServerConfig", 20: "PermissionQuery", 25: "SuggestConfig"}


# Field numbers of the messages used here.
class VersionField:
    VERSION = 1
    RELEASE = 2
    OS = 3
    OS_VERSION = 4


class AuthenticateField:
    USERNAME = 1
    PASSWORD = 2
    OPUS = 5


class PingField:
    TIMESTAMP = 1


class RejectField:
    TYPE = 1
    REASON = 2


class ServerSyncField:
    SESSION = 1
    MAX_BANDWIDTH = 2
    WELCOME_TEXT = 3
    PERMISSIONS = 4


class ChannelRemoveField:
    CHANNEL_ID = 1


class ChannelStateField:
    CHANNEL_ID = 1
    PARENT = 2
    NAME = 3
    LINKS = 4
    LINKS_ADD = 6
    TEMPORARY = 8
    MAX_USERS = 11


class UserRemoveField:
    SESSION = 1
    ACTOR = 2
    REASON = 3


class UserStateField:
    SESSION = 1
    ACTOR = 2
    NAME = 3
    USER_ID = 4
    CHANNEL_ID = 5
    SELF_MUTE = 9
    SELF_DEAF = 10


class TextMessageField:
    ACTOR = 1
    SESSION = 2
    CHANNEL_ID = 3
    TREE_ID = 4
    MESSAGE = 5


class PermissionDeniedField:
    PERMISSION = 1
    CHANNEL_ID = 2
    SESSION = 3
    REASON = 4
    TYPE = 5
    NAME = 6


class VoiceTargetField:
    ID = 1
    TARGETS = 2


class VoiceTargetTargetField:
    SESSION = 1
    CHANNEL_ID = 2
    GROUP = 3
    LINKS = 4
    CHILDREN = 5


DENY_TYPES = {0: "Text", 1: "Permission", 2: "SuperUser", 3: "ChannelName", 4: "TextTooLong", 5: "H9K",
              6: "TemporaryChannel", 7: "MissingCertificate", 8: "UserName", 9: "ChannelFull", 10: "NestingLimit",
              11: "ChannelCountLimit"}

# We advertise 1.4.4, below 1.5, so a newer server keeps sending the legacy voice format.
CLIENT_VERSION = (1 << 16) | (4 << 8) | 4
OPUS_CODEC = 4
TERMINATOR_BIT = 0x2000
FRAME_SECONDS = 0.01
MAX_FRAME_BYTES = 8 * 1024 * 1024  # a server frame larger than this is a broken stream


# --- protobuf, by hand -----------------------------------------------------------------------

def pb_varint(value):
    value &= (1 << 64) - 1  # a negative int32/int64 goes out as its 64-bit two's complement
    out = bytearray()
    while value >= 0x80:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def encode_fields(fields):
    """fields: (number, value) pairs, in order. int/bool -> varint, str/bytes -> length-delimited
    (nested messages are passed already encoded, as bytes), float -> fixed32."""
    out = bytearray()
    for number, value in fields:
        if isinstance(value, (bool, int)):
            out += pb_varint(number << 3 | 0) + pb_varint(int(value))
        elif isinstance(value, float):
            out += pb_varint(number << 3 | 5) + struct.pack("<f", value)
        else:
            data = value.encode("utf-8") if isinstance(value, str) else bytes(value)
            out += pb_varint(number << 3 | 2) + pb_varint(len(data)) + data
    return bytes(out)


def decode_fields(data):
    """{field number: [values]}: varints as int, length-delimited as bytes, fixed32/64 as bytes."""
    fields = {}
    pos, end = 0, len(data)
    while pos < end:
        key, pos = _read_pb_varint(data, pos)
        number, wire = key >> 3, key & 7
        if wire == 0:
            value, pos = _read_pb_varint(data, pos)
        elif wire == 2:
            length, pos = _read_pb_varint(data, pos)
            value, pos = bytes(data[pos:pos + length]), pos + length
        elif wire == 5:
            value, pos = bytes(data[pos:pos + 4]), pos + 4
        elif wire == 1:
            value, pos = bytes(data[pos:pos + 8]), pos + 8
        else:
            raise ValueError(f"unsupported protobuf wire type {wire}")
        if pos > end:
            raise ValueError("truncated protobuf message")
        fields.setdefault(number, []).append(value)
    return fields


def _read_pb_varint(data, pos):
    value = shift = 0
    while True:
        byte = data[pos]
        pos += 1
        value |= (byte & 0x7F) << shift
        if byte < 0x80:
            return value, pos
        shift += 7


def first(fields, number, default=None):
    values = fields.get(number)
    return values[0] if values else default


def text(fields, number, default=None):
    value = first(fields, number)
    return value.decode("utf-8", "replace") if value is not None else default


def frame(message_type, payload):
    return struct.pack(">HI", message_type, len(payload)) + payload


# --- Mumble's own varint (voice packets) -----------------------------------------------------

def voice_varint(value):
    """Non-negative values only: all a client puts in its voice packets."""
    if value < 0x80:
        return bytes([value])
    if value < 0x4000:
        return bytes([0x80 | value >> 8, value & 0xFF])
    if value < 0x200000:
        return bytes([0xC0 | value >> 16]) + (value & 0xFFFF).to_bytes(2, "big")
    if value < 0x10000000:
        return bytes([0xE0 | value >> 24]) + (value & 0xFFFFFF).to_bytes(3, "big")
    if value <= 0xFFFFFFFF:
        return b"\xf0" + value.to_bytes(4, "big")
    return b"\xf4" + value.to_bytes(8, "big")


def read_voice_varint(data, pos):
    byte = data[pos]
    if byte < 0x80:
        return byte, pos + 1
    if byte < 0xC0:
        return (byte & 0x3F) << 8 | data[pos + 1], pos + 2
    if byte < 0xE0:
        return (byte & 0x1F) << 16 | int.from_bytes(data[pos + 1:pos + 3], "big"), pos + 3
    if byte < 0xF0:
        return (byte & 0x0F) << 24 | int.from_bytes(data[pos + 1:pos + 4], "big"), pos + 4
    if byte < 0xF4:
        return int.from_bytes(data[pos + 1:pos + 5], "big"), pos + 5
    if byte < 0xF8:
        return int.from_bytes(data[pos + 1:pos + 9], "big"), pos + 9
    raise ValueError("negative varint in a voice packet header")


def voice_packet(sequence, opus, position, target=0, terminator=False):
    """Client-to-server legacy voice packet: header, sequence, Opus length (+ terminator bit),
    Opus bytes, then x, y, z as little-endian floats."""
    size = len(opus) | (TERMINATOR_BIT if terminator else 0)
    return (bytes([OPUS_CODEC << 5 | target]) + voice_varint(sequence) + voice_varint(size) + opus +
            struct.pack("<3f", *position))


def parse_server_voice(packet):
    """A server-to-client Opus packet: {"target", "session", "sequence", "opus", "terminator",
    "position"} (position: (x, y, z) when 12 bytes follow the Opus frame, else None)."""
    codec, target = packet[0] >> 5, packet[0] & 0x1F
    if codec != OPUS_CODEC:
        raise ValueError(f"not an Opus packet (codec {codec})")
    session, pos = read_voice_varint(packet, 1)
    sequence, pos = read_voice_varint(packet, pos)
    size, pos = read_voice_varint(packet, pos)
    length = size & ~TERMINATOR_BIT
    opus, rest = packet[pos:pos + length], packet[pos + length:]
    return {"target": target, "session": session, "sequence": sequence, "opus": bytes(opus),
            "terminator": bool(size & TERMINATOR_BIT),
            "position": struct.unpack_from("<3f", rest) if len(rest) >= 12 else None}


# --- recorded voice --------------------------------------------------------------------------

_OPUS_APPLICATION_VOIP = 2048
_OPUS_SET_BITRATE = 4002
_OPUS_SET_INBAND_FEC = 4012
_OPUS_SET_PACKET_LOSS_PERC = 4014
RATE = 48000
FRAME_SAMPLES = 480


def _speech_like(seconds, seed=7):
    """Syllables of a voiced sound (a gliding pitch with falling harmonics and some breath
    noise) about four times a second, with short gaps, so the encoder works as on speech."""
    rng = random.Random(seed)
    samples = []
    t = 0
    total = int(seconds * RATE)
    while t < total:
        length = int(RATE * rng.uniform(0.12, 0.3))
        gap = int(RATE * rng.uniform(0.03, 0.12))
        pitch0, pitch1 = rng.uniform(100, 180), rng.uniform(100, 220)
        phase = 0.0
        for i in range(length):
            pitch = pitch0 + (pitch1 - pitch0) * i / length
            phase += 2 * math.pi * pitch / RATE
            envelope = math.sin(math.pi * i / length) ** 0.5
            voiced = sum(math.sin(h * phase) / h for h in range(1, 12))
            samples.append(int(6000 * envelope * voiced + rng.gauss(0, 300)))
        samples.extend(int(rng.gauss(0, 60)) for _ in range(gap))
        t += length + gap
    samples = samples[:total - total % FRAME_SAMPLES]
    return struct.pack(f"<{len(samples)}h", *(max(-32768, min(32767, s)) for s in samples))


def record_opus_burst(path, seconds=3.0, bitrate=32000):
    """Encodes a few seconds of a speech-like signal with libopus (48 kHz mono, 10 ms frames,
    VoIP mode, in-band redundancy for 10 % loss as a bridge's encoder has) and keeps the
    packets in `path`. Returns the list of packets; an existing file is read instead."""
    if os.path.exists(path):
        with open(path, "rb") as f:
            data = f.read()
        packets, pos = [], 0
        while pos < len(data):
            (size,) = struct.unpack_from(">H", data, pos)
            packets.append(data[pos + 2:pos + 2 + size])
            pos += 2 + size
        return packets
    lib = ctypes.CDLL(ctypes.util.find_library("opus") or "libopus.so.0")
    lib.opus_encoder_create.restype = ctypes.c_void_p
    lib.opus_encoder_create.argtypes = [ctypes.c_int32, ctypes.c_int, ctypes.c_int, ctypes.POINTER(ctypes.c_int)]
    lib.opus_encode.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_int32]
    lib.opus_encoder_destroy.argtypes = [ctypes.c_void_p]
    error = ctypes.c_int()
    encoder = lib.opus_encoder_create(RATE, 1, _OPUS_APPLICATION_VOIP, ctypes.byref(error))
    if not encoder or error.value != 0:
        raise RuntimeError(f"opus_encoder_create failed ({error.value})")
    try:
        for request, value in ((_OPUS_SET_BITRATE, bitrate), (_OPUS_SET_INBAND_FEC, 1),
                               (_OPUS_SET_PACKET_LOSS_PERC, 10)):
            if lib.opus_encoder_ctl(ctypes.c_void_p(encoder), ctypes.c_int(request), ctypes.c_int32(value)) != 0:
                raise RuntimeError(f"opus_encoder_ctl({request}) failed")
        pcm = _speech_like(seconds)
        out = ctypes.create_string_buffer(1500)
        packets = []
        for offset in range(0, len(pcm), FRAME_SAMPLES * 2):
            size = lib.opus_encode(encoder, pcm[offset:offset + FRAME_SAMPLES * 2], FRAME_SAMPLES, out, 1500)
            if size < 0:
                raise RuntimeError(f"opus_encode failed ({size})")
            packets.append(out.raw[:size])
    finally:
        lib.opus_encoder_destroy(encoder)
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    partial = f"{path}.{os.getpid()}"
    with open(partial, "wb") as f:
        for packet in packets:
            f.write(struct.pack(">H", len(packet)) + packet)
    os.replace(partial, path)
    return packets


# --- client certificates ---------------------------------------------------------------------

DEFAULT_CACHE = os.path.join(tempfile.gettempdir(), "scripted-mumble")


def client_certificate(index, cache_dir=DEFAULT_CACHE):
    """(certificate, key) files of self-signed client certificate number `index`, made once with
    the openssl command line and kept in cache_dir for later runs."""
    os.makedirs(cache_dir, exist_ok=True)
    cert, key = (os.path.join(cache_dir, f"client-{index}.{ext}") for ext in ("crt", "key"))
    if not (os.path.exists(cert) and os.path.exists(key)):
        partial = f".{os.getpid()}"
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-days", "3650", "-subj", f"/CN=scripted-{index}", "-keyout", key + partial,
                        "-out", cert + partial], check=True, capture_output=True)
        os.replace(key + partial, key)
        os.replace(cert + partial, cert)
    return cert, key


# --- clients ---------------------------------------------------------------------------------

class Rejected(Exception):
    pass


class ScriptedClient:
    """One connection. State is read and changed under the crowd's lock (`with client.crowd.lock`
    for a consistent view of several fields); wait_until() waits for the loop to change it."""

    OUT_LIMIT = 64 * 1024  # bytes not yet taken by the server beyond which voice frames are dropped

    def __init__(self, crowd, name, sock, tls, incoming, outgoing, record=False, track_voice=False):
        self.crowd = crowd
        self.name = name
        # TLS runs in memory (SSLObject) over a plain socket: a whole socket read is decrypted
        # record after record without a system call each, what lets one thread carry hundreds.
        self.sock = sock
        self._tls, self._incoming, self._outgoing = tls, incoming, outgoing
        self.record = record  # keep every non-voice message in self.messages
        self.track_voice = track_voice  # count voice per sender session and per header target
        self.session = None
        self.synced = False
        self.closed = None  # why the connection ended, once it has
        self.rejected = None
        self.channels = {}  # id -> {"name", "parent", "temporary", "links"}
        self.users = {}  # session -> {"name", "channel_id", and "user_id" once registered}
        self.messages = []  # (type, fields) when record
        self.denied = []  # PermissionDenied fields, always kept
        self.texts = []  # (actor, message) of TextMessages when record
        self.received = Counter()  # message type -> count
        self.voice_received = 0
        self.voice_bytes_received = 0
        self.voice_from = Counter()  # sender session -> packets (track_voice)
        self.voice_targets = Counter()  # header target -> packets (track_voice)
        self.last_voice = None  # the last voice packet as received (track_voice)
        self.voice_log = []  # (sender session, sequence, monotonic arrival) of each packet (track_voice)
        # Talking: a voice frame every 10 ms while talking is set.
        self.talking = False
        self.target = 0
        self.position = (0.0, 0.0, 0.0)
        self.voice_sent = 0
        self.voice_dropped = 0  # frames not sent because the server had not taken the earlier ones
        self._next_frame = 0  # the burst's frame to send next
        self._sequence = 0
        # Announcements (what a bridge sends so other bridges place this player).
        self.cell = None
        self.range_units = None
        self.square = None
        self.repeat_to = None
        self._announced = False
        self._inbuf = bytearray()
        self._outbuf = bytearray()
        self._writing = False  # registered for EVENT_WRITE
        self._next_ping = 0.0
        self._next_announce = 0.0

    # Called from any thread.
    def send(self, message_type, fields_or_payload):
        payload = fields_or_payload if isinstance(fields_or_payload, (bytes, bytearray)) else \
            encode_fields(fields_or_payload)
        with self.crowd.lock:
            self._write(frame(message_type, payload))

    def send_text(self, message, tree_ids=(0,), channel_ids=(), sessions=()):
        fields = [(TextMessageField.SESSION, s) for s in sessions]
        fields += [(TextMessageField.CHANNEL_ID, c) for c in channel_ids]
        fields += [(TextMessageField.TREE_ID, t) for t in tree_ids]
        fields.append((TextMessageField.MESSAGE, message))
        self.send(TEXT_MESSAGE, fields)

    def announce(self, cell=None, range_units=None, square=None, repeat_to=None):
        """Sends "CELL:<cell>", "SDR:<range>" and "SQUARE:<x>,<y>" (square: (x, y), on a server
        with a voice grid) now and every 4 s from now on, as a bridge does: to everyone, or the
        repeats only to the sessions in repeat_to when given (a bridge going by place)."""
        with self.crowd.lock:
            self.cell, self.range_units, self.square = cell, range_units, square
            self.repeat_to = repeat_to
            self._next_announce = 0.0
            self._announced = False

    def talk(self, position=None, target=0):
        """Starts (or goes on) talking: the recorded burst in a loop, one frame every 10 ms."""
        with self.crowd.lock:
            if position is not None:
                self.position = tuple(float(v) for v in position)
            self.target = target
            self.talking = True

    def stop_talking(self):
        """Ends the burst with a terminator frame, as a client releasing push-to-talk does."""
        with self.crowd.lock:
            if self.talking:
                self.talking = False
                self._queue_voice(terminator=True)

    def wait_until(self, predicate, timeout=10.0):
        """Waits until predicate(self) holds (checked under the lock); returns its value."""
        deadline = time.monotonic() + timeout
        with self.crowd.changed:
            while True:
                value = predicate(self)
                if value:
                    return value
                if self.closed is not None and not predicate(self):
                    raise ConnectionError(f"{self.name}: connection closed ({self.closed})")
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"{self.name}: condition not met within {timeout}s")
                # Short waits: voice counts change without a notification.
                self.crowd.changed.wait(min(left, 0.05))

    def close(self):
        self.crowd.remove(self)

    # Under the lock.
    def _write(self, plain):
        if self.closed is None:
            self._tls.write(plain)
            self._outbuf += self._outgoing.read()

    def _queue_voice(self, terminator=False):
        opus = self.crowd.burst[self._next_frame]
        self._next_frame = (self._next_frame + 1) % len(self.crowd.burst)
        packet = voice_packet(self._sequence, opus, self.position, self.target, terminator)
        self._sequence += 1
        if len(self._outbuf) > self.OUT_LIMIT:
            self.voice_dropped += 1
            return
        self._write(frame(UDP_TUNNEL, packet))
        self.voice_sent += 1

    def _on_frames(self):
        buf = self._inbuf
        pos, end = 0, len(buf)
        changed = False
        while end - pos >= 6:
            message_type, length = struct.unpack_from(">HI", buf, pos)
            if length > MAX_FRAME_BYTES:
                raise ConnectionError(f"frame of {length} bytes")
            if end - pos - 6 < length:
                break
            start = pos + 6
            pos = start + length
            if message_type == UDP_TUNNEL:
                self.voice_received += 1
                self.voice_bytes_received += length
                if self.track_voice and length >= 2:
                    # Server-to-client: header, then the sender's session.
                    self.voice_targets[buf[start] & 0x1F] += 1
                    sender, at = read_voice_varint(buf, start + 1)
                    self.voice_from[sender] += 1
                    self.voice_log.append((sender, read_voice_varint(buf, at)[0], time.monotonic()))
                    self.last_voice = bytes(buf[start:pos])
                    changed = True
                continue
            self.received[message_type] += 1
            if message_type == TEXT_MESSAGE and not self.record:
                continue  # the crowd's announcements: counted, never read
            changed = True
            self._on_message(message_type, decode_fields(memoryview(buf)[start:pos]))
        del buf[:pos]
        return changed

    def _on_message(self, message_type, fields):
        if self.record:
            self.messages.append((message_type, fields))
        if message_type == SERVER_SYNC:
            self.session = first(fields, ServerSyncField.SESSION)
            self.synced = True
        elif message_type == CHANNEL_STATE:
            channel_id = first(fields, ChannelStateField.CHANNEL_ID)
            channel = self.channels.setdefault(channel_id, {"name": None, "parent": None, "temporary": False,
                                                            "links": set()})
            if ChannelStateField.NAME in fields:
                channel["name"] = text(fields, ChannelStateField.NAME)
            if ChannelStateField.PARENT in fields:
                channel["parent"] = first(fields, ChannelStateField.PARENT)
            if ChannelStateField.TEMPORARY in fields:
                channel["temporary"] = bool(first(fields, ChannelStateField.TEMPORARY))
            if ChannelStateField.LINKS in fields:
                channel["links"] = set(fields[ChannelStateField.LINKS])
            channel["links"] |= set(fields.get(ChannelStateField.LINKS_ADD, []))
        elif message_type == CHANNEL_REMOVE:
            self.channels.pop(first(fields, ChannelRemoveField.CHANNEL_ID), None)
        elif message_type == USER_STATE:
            session = first(fields, UserStateField.SESSION)
            user = self.users.setdefault(session, {"name": None, "channel_id": 0})
            if UserStateField.NAME in fields:
                user["name"] = text(fields, UserStateField.NAME)
            if UserStateField.CHANNEL_ID in fields:
                user["channel_id"] = first(fields, UserStateField.CHANNEL_ID)
            if UserStateField.USER_ID in fields:
                user["user_id"] = first(fields, UserStateField.USER_ID)
        elif message_type == USER_REMOVE:
            self.users.pop(first(fields, UserRemoveField.SESSION), None)
        elif message_type == PERMISSION_DENIED:
            self.denied.append(fields)
        elif message_type == TEXT_MESSAGE:
            self.texts.append((first(fields, TextMessageField.ACTOR), text(fields, TextMessageField.MESSAGE)))
        elif message_type == REJECT:
            self.rejected = (first(fields, RejectField.TYPE), text(fields, RejectField.REASON))

    def _timers(self, now):
        if now >= self._next_ping:
            self._next_ping = now + 5.0
            self._write(frame(PING, encode_fields([(PingField.TIMESTAMP, int(now * 1e6))])))
        if (self.cell is not None or self.range_units is not None or self.square is not None) and \
                now >= self._next_announce:
            # Spread over the crowd: every client announcing in the same tick is a burst no
            # set of bridges makes.
            self._next_announce = now + 4.0 if self._next_announce else now + random.uniform(0.5, 4.0)
            if self._announced and self.repeat_to is not None:
                to = [(TextMessageField.SESSION, session) for session in self.repeat_to]
            else:
                to = [(TextMessageField.TREE_ID, 0)]
            self._announced = True
            for message in ([f"CELL:{self.cell}"] if self.cell is not None else []) + \
                    ([f"SDR:{self.range_units:g}"] if self.range_units is not None else []) + \
                    ([f"SQUARE:{self.square[0]},{self.square[1]}"] if self.square is not None else []):
                if to:
                    self._write(frame(TEXT_MESSAGE, encode_fields(to + [(TextMessageField.MESSAGE, message)])))


def session_of(client, name):
    """The session of the user `name` as the client knows it, or None."""
    with client.crowd.lock:
        return next((s for s, user in client.users.items() if user["name"] == name), None)


def packets_from(client, session):
    """How many voice packets of that session the client received (track_voice)."""
    with client.crowd.lock:
        return client.voice_from[session]


def _handshake(sock, tls, incoming, outgoing):
    """The TLS handshake of an in-memory TLS object over a blocking socket."""
    while True:
        try:
            tls.do_handshake()
            break
        except ssl.SSLWantReadError:
            if outgoing.pending:
                sock.sendall(outgoing.read())
            data = sock.recv(65536)
            if not data:
                raise ConnectionError("the server closed the connection during the TLS handshake")
            incoming.write(data)
    if outgoing.pending:
        sock.sendall(outgoing.read())


class Crowd:
    """Many scripted clients of one server on one selector thread. Use as a context manager."""

    def __init__(self, host, port, server_sha256=None, burst=None, cache_dir=DEFAULT_CACHE):
        self.host, self.port, self.server_sha256 = host, port, server_sha256
        self.cache_dir = cache_dir
        self.burst = burst or record_opus_burst(os.path.join(cache_dir, "burst-32k.opus"))
        self.lock = threading.RLock()
        self.changed = threading.Condition(self.lock)
        self.clients = []
        self.ticks_late = 0  # 10 ms ticks the loop came to more than a frame late
        self.frames_skipped = 0  # frames never sent because the loop fell behind by more than 200 ms
        self._selector = selectors.DefaultSelector()
        self._unread = []  # clients whose TLS may hold data no socket event will announce
        self._running = True
        self._thread = threading.Thread(target=self._loop, name="scripted-mumble", daemon=True)
        self._thread.start()

    def connect(self, name, index=None, record=False, track_voice=False, timeout=15.0, wait_sync=True, password=""):
        """A new client named `name` with certificate number `index` (default: the next one),
        synced with the server unless wait_sync is false. Raises Rejected on a Reject."""
        index = len(self.clients) if index is None else index
        cert, key = client_certificate(index, self.cache_dir)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE  # the server is pinned by its certificate's hash below
        context.load_cert_chain(cert, key)
        sock = socket.create_connection((self.host, self.port), timeout=timeout)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        tls = context.wrap_bio(incoming, outgoing)
        try:
            _handshake(sock, tls, incoming, outgoing)
            if self.server_sha256:
                got = hashlib.sha256(tls.getpeercert(binary_form=True)).hexdigest()
                if got != self.server_sha256.replace(":", "").lower():
                    raise ssl.SSLError(f"server certificate {got} is not the pinned one")
        except BaseException:
            sock.close()
            raise
        sock.setblocking(False)
        client = ScriptedClient(self, name, sock, tls, incoming, outgoing, record=record, track_voice=track_voice)
        with self.lock:
            client._write(frame(VERSION, encode_fields([
                (VersionField.VERSION, CLIENT_VERSION), (VersionField.RELEASE, "scripted-mumble"),
                (VersionField.OS, "Linux"), (VersionField.OS_VERSION, "bench")])))
            client._write(frame(AUTHENTICATE, encode_fields([
                (AuthenticateField.USERNAME, name), (AuthenticateField.PASSWORD, password),
                (AuthenticateField.OPUS, True)])))
            self.clients.append(client)
            self._selector.register(sock, selectors.EVENT_READ, client)
            self._unread.append(client)  # what came with the handshake's last flight
        if wait_sync:
            try:
                client.wait_until(lambda c: c.synced or c.rejected, timeout)
            except (ConnectionError, TimeoutError):
                self.remove(client)
                raise
            if client.rejected:
                self.remove(client)
                raise Rejected(f"{name}: {client.rejected}")
        return client

    def remove(self, client):
        with self.lock:
            if client in self.clients:
                self.clients.remove(client)
                self._drop(client, "closed by the script")

    def totals(self):
        """Counts summed over the clients, at one moment."""
        with self.lock:
            totals = Counter(voice_received=sum(c.voice_received for c in self.clients),
                             voice_bytes_received=sum(c.voice_bytes_received for c in self.clients),
                             voice_sent=sum(c.voice_sent for c in self.clients),
                             voice_dropped=sum(c.voice_dropped for c in self.clients),
                             closed=sum(1 for c in self.clients if c.closed is not None))
            for client in self.clients:
                for message_type, count in client.received.items():
                    totals[MESSAGE_NAMES.get(message_type, str(message_type))] += count
            totals["ticks_late"] = self.ticks_late
            totals["frames_skipped"] = self.frames_skipped
        return totals

    def close(self):
        with self.lock:
            for client in list(self.clients):
                self._drop(client, "closed by the script")
            self.clients.clear()
            self._running = False
        self._thread.join(timeout=5)
        self._selector.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # The loop.
    def _drop(self, client, why):
        if client.closed is None:
            client.closed = why
        try:
            self._selector.unregister(client.sock)
        except (KeyError, ValueError):
            pass
        try:
            client.sock.close()
        except OSError:
            pass
        self.changed.notify_all()

    def _loop(self):
        started = time.monotonic()
        frames_done = 0  # 10 ms ticks handled since started
        next_timers = 0.0
        while True:
            now = time.monotonic()
            due = int((now - started) / FRAME_SECONDS) + 1 - frames_done
            # Tick i is due at started + i * 10 ms; frames_done is the next one.
            # Sockets are looked at once a tick, not as data comes: by then each holds a batch
            # of messages taken in one read, where waking for every message would cost a
            # system call or two per voice packet.
            if due <= 0:
                time.sleep(started + frames_done * FRAME_SECONDS - now)
            events = self._selector.select(0)
            with self.lock:
                if not self._running:
                    return
                changed = False
                for key, mask in events:
                    client = key.data
                    if client.closed is None and mask & selectors.EVENT_READ:
                        changed |= self._read(client)
                for client in self._unread:
                    if client.closed is None:
                        changed |= self._read(client, from_socket=False)
                self._unread.clear()
                now = time.monotonic()
                due = int((now - started) / FRAME_SECONDS) + 1 - frames_done
                if due > 0:
                    if due > 1:
                        self.ticks_late += 1
                    if due > 20:  # more than 200 ms behind: skip ahead rather than send a burst
                        self.frames_skipped += due - 1
                        frames_done += due - 1
                        due = 1
                    for _ in range(due):
                        for client in self.clients:
                            if client.talking and client.closed is None:
                                client._queue_voice()
                    frames_done += due
                if now >= next_timers:
                    next_timers = now + 0.1
                    for client in self.clients:
                        if client.closed is None and client.synced:
                            client._timers(now)
                for client in self.clients:
                    if client.closed is None and (client._outbuf or client._writing):
                        self._flush(client)
                if changed:
                    self.changed.notify_all()

    READ_SIZE = 256 * 1024

    def _read(self, client, from_socket=True):
        try:
            while from_socket:
                data = client.sock.recv(self.READ_SIZE)
                if not data:
                    self._drop(client, "closed by the server")
                    return True
                client._incoming.write(data)
                if len(data) < self.READ_SIZE:
                    break
        except BlockingIOError:
            pass
        except OSError as error:
            self._drop(client, f"{type(error).__name__}: {error}")
            return True
        try:
            while True:
                client._inbuf += client._tls.read(self.READ_SIZE)
        except ssl.SSLWantReadError:
            pass
        except (ssl.SSLError, ValueError) as error:  # including a TLS close from the server
            self._drop(client, f"{type(error).__name__}: {error}")
            return True
        if client._outgoing.pending:
            client._outbuf += client._outgoing.read()
        try:
            return client._on_frames()
        except (ConnectionError, ValueError, IndexError) as error:
            self._drop(client, f"{type(error).__name__}: {error}")
            return True

    def _flush(self, client):
        out = client._outbuf
        try:
            while out:
                sent = client.sock.send(out[:self.READ_SIZE])
                del out[:sent]
        except BlockingIOError:
            pass
        except OSError as error:
            self._drop(client, f"{type(error).__name__}: {error}")
            return
        # Woken when the server takes more, only while something waits.
        if bool(out) != client._writing:
            client._writing = bool(out)
            self._selector.modify(client.sock, selectors.EVENT_READ | (selectors.EVENT_WRITE if out else 0), client)
