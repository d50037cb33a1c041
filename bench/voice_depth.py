#!/usr/bin/env python3
"""How much audio a listener's jitter buffer holds against what it aims at, over a minute of
open microphone: A talks (a steady tone), B listens, and B's /audio/speakers is read twice a
second. Prints, per binary, the median and 95th percentile of depth_ms, target_ms and of their
difference, and B's underruns and shed audio. A measurement, not a test; run it under load
(say `stress-ng --cpu 4` beside it) to see whether the bridge mistakes its own scheduling for
network jitter.

    bench/voice_depth.py [--seconds S] BRIDGE_BIN [OTHER_BRIDGE_BIN ...]
"""
import argparse
import os
import statistics
import sys
import time
from contextlib import ExitStack

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "integration"))


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def measure(binary, seconds):
    import bridge_process
    bridge_process.BRIDGE = os.path.abspath(binary)  # read by every bridge it starts
    from murmur_server import MurmurServer
    from voice_rig import start_talking_pair

    with ExitStack() as stack:
        server = stack.enter_context(MurmurServer())
        pair, _ = start_talking_pair(stack, server.port, server.cert_sha256)
        time.sleep(3.0)  # past the first seconds, where the target comes down from 60 ms
        depth, target, excess = [], [], []
        until = time.monotonic() + seconds
        while time.monotonic() < until:
            for speaker in pair.b.get_json("/audio/speakers")["speakers"]:
                if speaker["playing"]:
                    depth.append(speaker["depth_ms"])
                    target.append(speaker["target_ms"])
                    excess.append(speaker["depth_ms"] - speaker["target_ms"])
            time.sleep(0.5)
        last = pair.b.get_json("/audio/speakers")["speakers"]
        underruns = sum(s["underruns"] for s in last)
        shed = sum(s["backlog_removed_ms"] for s in last)
    return depth, target, excess, underruns, shed


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("bridges", nargs="+")
    parser.add_argument("--seconds", type=float, default=60.0)
    args = parser.parse_args()
    for binary in args.bridges:
        depth, target, excess, underruns, shed = measure(binary, args.seconds)
        if not depth:
            print(f"== {binary}: B never played A")
            continue
        print(f"== {binary}: {len(depth)} readings over {args.seconds:.0f} s")
        for name, values in (("depth_ms", depth), ("target_ms", target), ("depth - target", excess)):
            print(f"   {name:15s} median {statistics.median(values):6.1f}  p95 {percentile(values, 0.95):6.1f}  "
                  f"max {max(values):6.1f}")
        print(f"   underruns {underruns}, audio shed {shed:.0f} ms")


if __name__ == "__main__":
    main()
