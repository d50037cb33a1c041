#!/usr/bin/env python3
"""CPU and wake-ups of a bridge in the four states a player spends hours in: talking,
listening, muted with a live microphone, and idle (muted, silent microphone, nobody talking).
A measurement, not a test: it prints figures and never fails on a number.

    bench/voice_cpu.py [--seconds S] [--rounds R] BRIDGE_BIN [OTHER_BRIDGE_BIN ...]

Two bridges (A and B) on one local murmurd and a private PulseAudio server, each on its own
devices. In every state the bridge measured is A, except "listening" where it is B hearing A.
Given several binaries (say this tree's and main's), the states run for each binary in turn,
round after round, so both see the same machine. Per state it prints the bridge's CPU as a
share of one core, the sound server's CPU, and for each thread of the bridge (by name) its CPU,
its wake-ups per second (voluntary context switches: it slept and was woken) and how often it
was preempted (involuntary ones: a busy machine, not the bridge's doing).
"""
import argparse
import os
import statistics
import sys
import time
from collections import defaultdict
from contextlib import ExitStack

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "integration"))

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
STATES = ("talking", "listening", "muted, live mic", "idle")


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("bridges", nargs="+")
    parser.add_argument("--seconds", type=float, default=20.0)
    parser.add_argument("--rounds", type=int, default=2)
    return parser.parse_args()


def stat_ticks(path):
    with open(path) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def switches(path):
    """(voluntary, involuntary) context switches: sleeps the thread woke from, and preemptions."""
    counts = {}
    with open(path) as status:
        for line in status:
            if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                key, value = line.split(":")
                counts[key] = int(value)
    return counts["voluntary_ctxt_switches"], counts["nonvoluntary_ctxt_switches"]


def thread_sample(pid):
    """{thread name: [ticks, wake-ups, preemptions, threads]}, threads of one name added up."""
    sample = defaultdict(lambda: [0, 0, 0, 0])
    for tid in os.listdir(f"/proc/{pid}/task"):
        base = f"/proc/{pid}/task/{tid}"
        try:
            with open(f"{base}/comm") as comm:
                name = comm.read().strip()
            entry = sample[name]
            entry[0] += stat_ticks(f"{base}/stat")
            voluntary, involuntary = switches(f"{base}/status")
            entry[1] += voluntary
            entry[2] += involuntary
            entry[3] += 1
        except (FileNotFoundError, ProcessLookupError):
            pass
    return sample


def measure(pid, server_pid, seconds):
    threads_before, server_before = thread_sample(pid), stat_ticks(f"/proc/{server_pid}/stat")
    began = time.monotonic()
    time.sleep(seconds)
    elapsed = time.monotonic() - began
    threads_after, server_after = thread_sample(pid), stat_ticks(f"/proc/{server_pid}/stat")
    threads = {}
    for name, (ticks, woken, preempted, count) in threads_after.items():
        before = threads_before.get(name, (0, 0, 0, 0))
        threads[name] = ((ticks - before[0]) / CLOCK_TICKS / elapsed * 100, (woken - before[1]) / elapsed,
                         (preempted - before[2]) / elapsed, count)
    return {"cpu": sum(t[0] for t in threads.values()), "threads": threads,
            "server": (server_after - server_before) / CLOCK_TICKS / elapsed * 100}


def run_states(binary, seconds):
    import bridge_process
    bridge_process.BRIDGE = os.path.abspath(binary)  # read by every bridge it starts
    from murmur_server import MurmurServer
    from pulse_server import PulseServer
    from voice_rig import ToneFeeder, VoicePair, place, post_ok, wait_for_voice

    results = {}
    with ExitStack() as stack:
        server = stack.enter_context(MurmurServer())
        pulse = stack.enter_context(PulseServer({"out_a": "Speakers A", "out_b": "Speakers B"},
                                                {"mic_a": "Mic A", "mic_b": "Mic B"}, "out_a", "mic_a"))
        pair = stack.enter_context(VoicePair(pulse, server.port, server.cert_sha256,
                                             {"input": "Mic B", "output": "Speakers B"}))
        a, b = pair.a, pair.b
        place(b, 0, 0)
        place(a, 100, 0)
        settle = 3.0

        # Idle: as a fresh bridge starts, nobody talking, a silent microphone.
        time.sleep(settle)
        results["idle"] = measure(a.proc.pid, pulse.proc.pid, seconds)

        tone = stack.enter_context(ToneFeeder("mic_a_feed", pulse.client_env()))
        time.sleep(settle)
        results["muted, live mic"] = measure(a.proc.pid, pulse.proc.pid, seconds)

        for bridge in (a, b):
            # The bridge closed the keep-alive connection idle since the start: open another.
            bridge._conn = None
        post_ok(b, "/audio/settings", {"output_gate_open": True})
        post_ok(a, "/audio/settings", {"mute_input": False})
        wait_for_voice(b, 50)
        time.sleep(settle)
        # A talks (it hears nobody: B is muted); B listens. Both run at once, measured apart.
        results["talking"] = measure(a.proc.pid, pulse.proc.pid, seconds)
        results["listening"] = measure(b.proc.pid, pulse.proc.pid, seconds)
        tone.close()
    return results


def main():
    args = parse_args()
    runs = defaultdict(list)  # binary -> [results per round]
    for _ in range(args.rounds):
        for binary in args.bridges:
            runs[binary].append(run_states(binary, args.seconds))

    for binary in args.bridges:
        print(f"== {binary} ({args.rounds} rounds of {args.seconds:.0f} s per state)")
        for state in STATES:
            rounds = [r[state] for r in runs[binary]]
            cpu = [r["cpu"] for r in rounds]
            server = [r["server"] for r in rounds]
            print(f"{state:16s} bridge {statistics.mean(cpu):5.2f} % (rounds {', '.join(f'{c:.2f}' for c in cpu)}), "
                  f"sound server {statistics.mean(server):5.2f} %")
            names = sorted({n for r in rounds for n in r["threads"]})
            for name in names:
                shares = [r["threads"].get(name, (0, 0, 0, 0)) for r in rounds]
                print(f"    {name:16s} x{max(s[3] for s in shares)}  cpu {statistics.mean(s[0] for s in shares):5.2f} %  "
                      f"wake-ups {statistics.mean(s[1] for s in shares):5.0f}/s  "
                      f"preempted {statistics.mean(s[2] for s in shares):4.0f}/s")


if __name__ == "__main__":
    main()
