#!/usr/bin/env python3
"""Idle cost: CPU and memory of one bridge connected to murmurd with audio open, the
microphone muted and the output gate closed (as a fresh bridge starts), while nobody talks.
A measurement, not a test: it prints figures.

    bench/idle_cost.py [--seconds 60] [--threads] [BRIDGE_BIN]

CPU % is (utime + stime) over the window as a share of one core; RSS is VmRSS at the end (and
its peak during the window). --threads adds each thread's share, by thread name, to see where
the time goes.
"""
import argparse
import os
import sys
import time
from contextlib import ExitStack

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "integration"))

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("bridge", nargs="?", default=os.path.join(HERE, "..", "build", "release", "vorna-mumble-bridge"))
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--settle", type=float, default=5.0, help="seconds after connecting before measuring")
    parser.add_argument("--threads", action="store_true")
    return parser.parse_args()


def cpu_ticks(stat_path):
    """utime + stime of a /proc stat file (the command name may hold spaces)."""
    with open(stat_path) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def thread_ticks(pid):
    ticks = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as comm:
                name = comm.read().strip()
            ticks[(tid, name)] = cpu_ticks(f"/proc/{pid}/task/{tid}/stat")
        except FileNotFoundError:
            pass
    return ticks


def main():
    args = parse_args()
    os.environ["BRIDGE_BIN"] = os.path.abspath(args.bridge)
    from bridge_process import Bridge
    from murmur_server import MurmurServer
    from pulse_server import PulseServer
    from voice_rig import mumble_args

    with ExitStack() as stack:
        server = stack.enter_context(MurmurServer())
        pulse = stack.enter_context(PulseServer({"speakers": "Bench Speakers"}, {"mic": "Bench Microphone"},
                                                "speakers", "mic"))
        bridge = stack.enter_context(Bridge(*mumble_args(server.port, server.cert_sha256, "idle"), env=pulse.env))
        bridge.wait_for_log("[mumble-client] mic capture task started", timeout=20)
        bridge.wait_for_log("ServerSync", timeout=20)
        diag = bridge.get_json("/audio/diag")
        print(f"connected: capture_ok={diag['capture_ok']} playback_ok={diag['playback_ok']}", flush=True)
        time.sleep(args.settle)

        pid = bridge.proc.pid
        stat = f"/proc/{pid}/stat"
        threads_before = thread_ticks(pid) if args.threads else {}
        ticks_before, started = cpu_ticks(stat), time.monotonic()
        peak = 0
        while time.monotonic() - started < args.seconds:
            time.sleep(1.0)
            peak = max(peak, rss_kib(pid))
        ticks_after, elapsed = cpu_ticks(stat), time.monotonic() - started
        rss = rss_kib(pid)
        cpu = (ticks_after - ticks_before) / CLOCK_TICKS / elapsed * 100
        print(f"idle over {elapsed:.0f} s: CPU {cpu:.2f} % of one core, RSS {rss / 1024:.1f} MiB "
              f"(peak {peak / 1024:.1f} MiB)")
        if args.threads:
            threads_after = thread_ticks(pid)
            shares = []
            for key, after in threads_after.items():
                share = (after - threads_before.get(key, 0)) / CLOCK_TICKS / elapsed * 100
                shares.append((share, key))
            for share, (tid, name) in sorted(shares, reverse=True):
                print(f"  {name:16s} {tid:>7s} {share:5.2f} %")
        level = bridge.get_json("/audio/mic_level")
        print(f"mic_level while muted: {level}")
        # The figures only count when both streams ran all along, not when they stalled.
        diag = bridge.get_json("/audio/diag")
        print(f"at the end: capture_ok={diag['capture_ok']} playback_ok={diag['playback_ok']}")


if __name__ == "__main__":
    main()
