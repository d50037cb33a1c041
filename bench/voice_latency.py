#!/usr/bin/env python3
"""Mouth-to-ear latency of the whole voice chain on loopback, and CPU per bridge while two
players talk. Prints figures; it is a measurement, not a test, and never fails on a number.

    bench/voice_latency.py [BRIDGE_BIN] [--clicks N] [--cpu-seconds S]

Latency: a private PulseAudio server has one stereo null sink, "Room". Bridge A's microphone is
Room's left channel; bridge B plays into Room (A stands to B's right, so B's voice lands on
the right channel only). Clicks (20 ms tone bursts) are played into Room's left channel and
Room's monitor is recorded in one stream, so the time from a click on the left to the same
click coming back from B on the right is the mouth-to-ear latency, to the sample, with no
clock to compare. It is measured once with UDP confirmed and once with both bridges behind a
TCP-only forwarder, where voice goes through the TLS tunnel. The parts are taken from
PulseAudio's own stream latencies, the codec's look-ahead and the frame size; what remains is
B's jitter buffer for A (its target: 60 ms at first, about 20 ms on a clean network), the network
and scheduling.

CPU: A and B both unmuted with a tone in each microphone, each hearing the other; the bridges'
user+system time over a few seconds, as a share of one core.

With BRIDGE_RUNNER=wine (bench/voice_latency_wine.sh sets up the prefix) both bridges are the
Windows .exe under Wine, and the CPU of that prefix's wineserver is printed too: each bridge
causes about half of it.
"""
import argparse
import ctypes
import ctypes.util
import os
import re
import statistics
import subprocess
import sys
import time
from contextlib import ExitStack

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "integration"))

def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("bridge", nargs="?", default=os.environ.get("BRIDGE_BIN"),
                        help="the bridge binary (default: $BRIDGE_BIN)")
    parser.add_argument("--clicks", type=int, default=20)
    parser.add_argument("--cpu-seconds", type=float, default=10.0)
    args = parser.parse_args()
    if not args.bridge:
        parser.error("give the bridge binary or set BRIDGE_BIN")
    return args


args = parse_args()
os.environ["BRIDGE_BIN"] = os.path.abspath(args.bridge)

from bridge_process import ON_WINDOWS, wait_until  # noqa: E402  (needs BRIDGE_BIN first)
from murmur_server import MurmurServer  # noqa: E402
from pulse_server import PulseServer  # noqa: E402
from tcp_forwarder import TcpForwarder  # noqa: E402
from voice_rig import (PERIOD_FRAMES, RATE, ToneFeeder, VoicePair, click_latencies_ms, place, post_ok,  # noqa: E402
                       start_clicking, start_room, wait_for_voice)


def opus_lookahead_ms():
    try:
        lib = ctypes.CDLL(ctypes.util.find_library("opus") or "libopus.so.0")
        lib.opus_encoder_create.restype = ctypes.c_void_p
        error = ctypes.c_int()
        encoder = ctypes.c_void_p(lib.opus_encoder_create(48000, 1, 2048, ctypes.byref(error)))
        lookahead = ctypes.c_int32()
        lib.opus_encoder_ctl(encoder, 4027, ctypes.byref(lookahead))  # OPUS_GET_LOOKAHEAD
        lib.opus_encoder_destroy(encoder)
        return lookahead.value * 1000 / 48000
    except OSError:
        return None


def stream_latency_ms(pulse, kind, media_name, pid):
    """PulseAudio's view of one bridge stream: (buffer, device) latency in ms, or None.
    kind: "source-outputs" (capture) or "sink-inputs" (playback). Wine names its streams
    itself ("audio stream #N"), and a bridge has one of each kind: there the process decides."""
    text = subprocess.run(["pactl", "list", kind], env=pulse.client_env(), capture_output=True, text=True).stdout
    for block in text.split("\n\n"):
        named = ON_WINDOWS or f'media.name = "{media_name}"' in block
        if named and f'application.process.id = "{pid}"' in block:
            buffer = re.search(r"Buffer Latency: (\d+) usec", block)
            device = re.search(r"(?:Sink|Source) Latency: (\d+) usec", block)
            if buffer and device:
                return int(buffer.group(1)) / 1000, int(device.group(1)) / 1000
    return None


def mean_of(values):
    values = [v for v in values if v is not None]
    return tuple(statistics.mean(v[i] for v in values) for i in range(2)) if values else (float("nan"),) * 2


def start_server(stack, tunnel):
    server = stack.enter_context(MurmurServer())
    if not tunnel:
        return server, server.port
    forwarder = stack.enter_context(TcpForwarder(server.port))
    return server, forwarder.port


def measure_latency(tunnel, clicks):
    with ExitStack() as stack:
        server, port = start_server(stack, tunnel)
        pulse = start_room(stack)
        pair = stack.enter_context(VoicePair(pulse, port, server.cert_sha256, {"input": "Mic B", "output": "Room"}))
        a, b = pair.a, pair.b
        expected = "tcp-tunnel" if tunnel else "udp"
        if not tunnel:
            wait_until(lambda: all(d["voice_transport"] == "udp" for d in pair.diags()), 15, "UDP confirmed")
        recorder = start_clicking(stack, pulse, pair)
        time.sleep(1.0)  # past B's first priming: the chain runs as it does mid-conversation

        start = recorder.mark()
        capture, playback = [], []
        deadline = time.monotonic() + clicks * PERIOD_FRAMES / RATE + 1.0
        while time.monotonic() < deadline:
            capture.append(stream_latency_ms(pulse, "source-outputs", "voice capture", a.proc.pid))
            playback.append(stream_latency_ms(pulse, "sink-inputs", "voice playback", b.proc.pid))
            time.sleep(0.25)
        left, right = recorder.since(start)
        diag_a, diag_b = pair.diags()
        transports = (diag_a["voice_transport"], diag_b["voice_transport"])

    latencies = click_latencies_ms(left, right)
    return {"transport": transports, "expected": expected, "latencies": latencies,
            "capture": mean_of(capture), "playback": mean_of(playback),
            "underruns": diag_b["audio_underruns"], "udp_ping_ms": (diag_a["udp_ping_ms"], diag_b["udp_ping_ms"])}


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")  # utime + stime


def wineserver_pid():
    """The wineserver of this run's Wine prefix, or None (not under Wine)."""
    prefix = os.environ.get("WINEPREFIX")
    if not ON_WINDOWS or not prefix:
        return None
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/comm") as comm:
                if not comm.read().startswith("wineserver"):
                    continue
            with open(f"/proc/{entry}/environ", "rb") as environ:
                if f"WINEPREFIX={prefix}".encode() in environ.read().split(b"\0"):
                    return int(entry)
        except OSError:
            continue
    return None


def measure_cpu(tunnel, seconds):
    with ExitStack() as stack:
        server, port = start_server(stack, tunnel)
        pulse = stack.enter_context(PulseServer({"out_a": "Speakers A", "out_b": "Speakers B"},
                                                {"mic_a": "Mic A", "mic_b": "Mic B"}, "out_a", "mic_a"))
        pair = stack.enter_context(VoicePair(pulse, port, server.cert_sha256,
                                             {"input": "Mic B", "output": "Speakers B"}))
        for feed in ("mic_a_feed", "mic_b_feed"):
            stack.enter_context(ToneFeeder(feed, pulse.client_env()))
        place(pair.b, 0, 0)
        place(pair.a, 100, 0)
        for bridge in (pair.a, pair.b):
            post_ok(bridge, "/audio/settings", {"mute_input": False, "output_gate_open": True})
        for bridge in (pair.a, pair.b):
            wait_for_voice(bridge, 100)
        time.sleep(1.0)
        pids = [pair.a.proc.pid, pair.b.proc.pid]
        server = wineserver_pid()
        if server:
            pids.append(server)
        before = [cpu_seconds(pid) for pid in pids]
        sent_before = [d["voice_packets_sent"] for d in pair.diags()]
        began = time.monotonic()
        time.sleep(seconds)
        elapsed = time.monotonic() - began
        after = [cpu_seconds(pid) for pid in pids]
        sent_after = [d["voice_packets_sent"] for d in pair.diags()]
    return ([(b - a) / elapsed * 100 for a, b in zip(before, after)],
            [(b - a) / elapsed for a, b in zip(sent_before, sent_after)])


def print_latency(result, lookahead):
    latencies = result["latencies"]
    road = "UDP" if result["expected"] == "udp" else "TCP tunnel"
    print(f"-- mouth-to-ear over {road} (voice_transport A/B: {'/'.join(result['transport'])})")
    if not latencies:
        print("   no click came back")
        return
    median = statistics.median(latencies)
    rounded = [round(value, 1) for value in latencies]
    spread = ", ".join(f"{value:.1f} x{rounded.count(value)}" for value in sorted(set(rounded)))
    print(f"   {len(latencies)} clicks: median {median:.1f} ms ({spread})   B's underruns: {result['underruns']}")
    if max(rounded) - min(rounded) > 15:
        print("   a step up from one click to the next is a stall or late packets: B's jitter buffer grew by it "
              "and sheds it again within a second or two")
    capture_buffer, capture_device = result["capture"]
    playback_buffer, playback_device = result["playback"]
    parts = [
        (f"A's capture stream (PulseAudio buffer {capture_buffer:.1f} + source {capture_device:.1f})",
         capture_buffer + capture_device),
        ("one 10 ms Opus frame filled before encoding", 10.0),
        ("Opus look-ahead (encoder and decoder delay)", lookahead or 0.0),
        (f"B's playback stream (PulseAudio buffer {playback_buffer:.1f} + sink {playback_device:.1f})",
         playback_buffer + playback_device),
    ]
    rest = median - sum(value for _, value in parts)
    ping_a, ping_b = result["udp_ping_ms"]
    wine = ", Wine's own stream buffers" if ON_WINDOWS else ""
    parts.append((f"rest: B's jitter buffer for A, network (UDP ping {ping_a:.0f}/{ping_b:.0f} ms), "
                  f"scheduling{wine}", rest))
    print("   where the time goes (ms):")
    for label, value in parts:
        print(f"     {label:<92}{value:6.1f}")


def main():
    print(f"load average before: {os.getloadavg()[0]:.2f} ({os.cpu_count()} cores)"
          + (", both bridges the .exe under Wine" if ON_WINDOWS else ""))
    lookahead = opus_lookahead_ms()
    for tunnel in (False, True):
        print_latency(measure_latency(tunnel, args.clicks), lookahead)
    for tunnel in (False, True):
        cpu, rates = measure_cpu(tunnel, args.cpu_seconds)
        road = "UDP" if not tunnel else "TCP tunnel"
        wine = f", their wineserver {cpu[2]:.1f} %" if len(cpu) > 2 else ""
        print(f"-- CPU while A and B both talk and listen over {road} ({args.cpu_seconds:.0f} s): "
              f"A {cpu[0]:.1f} %, B {cpu[1]:.1f} %{wine} of one core "
              f"(voice packets sent per second: A {rates[0]:.0f}, B {rates[1]:.0f})")
    print(f"load average after: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
