#!/usr/bin/env python3
"""What a crowd costs. With every player in the server's root channel talking to everyone,
murmurd relays each talker to every other player (N players, k talking: about N·k streams),
and each bridge receives all of them; with --by-place, only to the players near each talker.
A measurement, not a test: it prints figures and never fails on a number.

    bench/crowd.py [--sizes 25,50,100,200] [--talkers-fraction 0.2 | --talkers K] [--seconds 15]
                   [--bridges M] [--bridge BIN] [--fixed-density] [--by-place GRID]

One local murmurd, one real bridge as the listener (on a private PulseAudio server, its output
gate open, standing in the middle of the big exterior cell) and, per size N, N scripted clients
(tests/integration/scripted_mumble.py, all on one thread of this process) spread over that cell,
20000 × 20000 units wide, and three small interior cells. Each announces its cell and range as a
bridge does; k = N × fraction of them talk without pause (a recorded Opus burst in a loop, 100
packets/s through the TCP tunnel), three of the talkers within the listener's hearing. After a
settle time, over the measurement window, per N:

- murmurd: what it sends over TCP (bytes and segments, from `ss -ti` on its sockets: bytes_acked
  and segs_out, exact on loopback), the voice packets the scripted clients got and what the
  bridge got by UDP (its voice_packets_recv), against what full relaying would be (k·N·100/s),
  the text messages relayed, its CPU (share of one core, from /proc) and memory;
- the bridge: voice packets received per second, CPU, the speaker places in use
  (GET /audio/speakers) and how many of those it hears, and why not the others;
- this process: its CPU (the scripted clients and the sampling), frames it could not send
  because murmurd had not taken the earlier ones, and the load average.

Sizes run in order; once murmurd relays less than 90 % of what it is given (or refuses the
talkers' input), the bench reports that size and stops (--keep-going runs the rest). Figures are
taken on a quiet machine: before each size it waits until no compiler or test run is seen, and
says so when one started during the window.

--by-place G runs the same crowd on a server with a voice grid of G units (its welcome text holds
the marker): the bridges go by place on their own, and each scripted client does what a bridge
would: announces its square and whispers to the sessions in its cell whose squares its range
(plus the bridge's margins) reaches, worked out here from the layout. "of" is then what those
targets add up to.

--fixed-density grows the exterior cell's area and the number of interiors with N, so that every
size has the density of N=25 in --area: what a bigger town with as crowded streets costs.

--talkers K keeps k fixed over the sizes (0: only the announcements every client makes);
--bridges M adds listening bridges, each one more UDP receiver of every talker, which shows
what murmurd pays per UDP packet against one through the tunnel.
"""
import argparse
import math
import os
import random
import re
import subprocess
import sys
import time
from collections import Counter
from contextlib import ExitStack

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "integration"))

import bridge_process  # noqa: E402
from bridge_process import Bridge, wait_until  # noqa: E402
from murmur_server import MurmurServer  # noqa: E402
from pulse_server import PulseServer  # noqa: E402
from scripted_mumble import Crowd, VOICE_TARGET, VoiceTargetField, VoiceTargetTargetField, encode_fields  # noqa: E402
from voice_rig import mumble_args, place, post_ok  # noqa: E402

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
BUSY_PATTERN = "cc1plus|ctest|ninja|gmake"
EXTERIOR = "exterior"
INTERIORS = ("interior-1", "interior-2", "interior-3")
LISTENER_AT = (10000.0, 10000.0)
MAX_RANGE = 10000.0  # the longest voice range anyone may announce
HEARD_TALKERS = 3  # talkers placed within the listener's range, so its mix decodes some


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", default="25,50,100,200", help="numbers of scripted clients, comma-separated")
    parser.add_argument("--talkers-fraction", type=float, default=0.2)
    parser.add_argument("--talkers", type=int, help="a fixed number of talkers at every size (instead of the fraction)")
    parser.add_argument("--seconds", type=float, default=15.0, help="measurement window per size")
    parser.add_argument("--settle", type=float, default=5.0, help="seconds between the talkers starting and the window")
    parser.add_argument("--bridge", default=os.path.join(HERE, "..", "build", "release", "vorna-mumble-bridge"))
    parser.add_argument("--area", type=float, default=20000.0, help="side of the exterior cell, in units")
    parser.add_argument("--range", type=float, default=2100.0, help="voice range every scripted client announces")
    parser.add_argument("--exterior-share", type=float, default=0.7, help="share of clients in the exterior cell")
    parser.add_argument("--bridges", type=int, default=1,
                        help="listening bridges (the first one's places are shown; the others add UDP receivers)")
    parser.add_argument("--fixed-density", action="store_true",
                        help="grow the exterior's area and the number of interiors with N (N=25 fills --area)")
    parser.add_argument("--by-place", type=float, metavar="GRID", help="a server with a voice grid of GRID units")
    parser.add_argument("--keep-going", action="store_true", help="measure every size even after a breakdown")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    args.sizes = [int(n) for n in args.sizes.split(",")]
    return args


# --- samples ---------------------------------------------------------------------------------

def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime, all threads


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def tcp_sent(port):
    """(bytes, segments) sent so far by the sockets whose local port is `port` (murmurd's side of
    every connection). On loopback every byte sent is acknowledged at once, so bytes_acked is
    what went out."""
    out = subprocess.run(["ss", "-tinH", "state", "established", f"( sport = :{port} )"],
                         capture_output=True, text=True, check=True).stdout
    sent = sum(int(v) for v in re.findall(r"\bbytes_acked:(\d+)", out))
    segments = sum(int(v) for v in re.findall(r"\bsegs_out:(\d+)", out))
    return sent, segments


def get(bridge, path):
    """GET as JSON; the bridge closes a keep-alive connection left idle, so a closed one is
    opened again once."""
    try:
        return bridge.get_json(path)
    except ConnectionError:
        return bridge.get_json(path)


def machine_busy():
    return subprocess.run(["pgrep", "-f", BUSY_PATTERN], capture_output=True).returncode == 0


def wait_for_quiet_machine():
    """Waits until no compile or test run is seen, so the figures are this bench's own."""
    waited = 0.0
    while machine_busy():
        if waited == 0.0:
            print(f"  waiting for the machine to be quiet (pgrep -f '{BUSY_PATTERN}')", flush=True)
        time.sleep(2)
        waited += 2
    if waited:
        print(f"  waited {waited:.0f} s", flush=True)


def load_average():
    with open("/proc/loadavg") as loadavg:
        return " ".join(loadavg.read().split()[:3])


class Sample:
    def __init__(self, server, bridges, crowd):
        self.time = time.monotonic()
        self.murmur = cpu_ticks(server.proc.pid)
        self.murmur_rss = rss_mb(server.proc.pid)
        self.bridge = sum(cpu_ticks(bridge.proc.pid) for bridge in bridges)
        times = os.times()
        self.bench = times.user + times.system
        self.tcp_bytes, self.tcp_segments = tcp_sent(server.port)
        self.bridge_recv = sum(get(bridge, "/audio/diag")["voice_packets_recv"] for bridge in bridges)
        self.crowd = crowd.totals()


# --- the crowd -------------------------------------------------------------------------------

def layout(n, k, args, rng):
    """Per client: (cell, position, talks). Talkers are spread over the cells like the rest; the
    first few stand near the listener so that it hears someone."""
    side, interiors = args.area, INTERIORS
    if args.fixed_density:
        # The crowd of N=25 in the given area, grown: as many players per square unit and per
        # interior at every size.
        side = args.area * math.sqrt(n / 25)
        interiors = [f"interior-{i + 1}" for i in range(max(len(INTERIORS), round(len(INTERIORS) * n / 25)))]
    clients = []
    for i in range(n):
        if rng.random() < args.exterior_share:
            cell, position = EXTERIOR, (rng.uniform(0, side), rng.uniform(0, side), 0.0)
        else:
            cell, position = rng.choice(interiors), (rng.uniform(0, 2000), rng.uniform(0, 2000), 0.0)
        clients.append([cell, position, False])
    talkers = rng.sample(range(n), k)
    for i in talkers:
        clients[i][2] = True
    for i in talkers[:HEARD_TALKERS]:
        angle, distance = rng.uniform(0, 6.283), rng.uniform(100, 0.5 * args.range)
        clients[i][0] = EXTERIOR
        clients[i][1] = (LISTENER_AT[0] + distance * math.cos(angle),
                         LISTENER_AT[1] + distance * math.sin(angle), 0.0)
    return clients


def square_of(position, grid):
    return math.floor(position[0] / grid), math.floor(position[1] / grid)


def whisper_targets(plan, sessions, bridge_sessions, args, range_units=None):
    """Per scripted client: the sessions a bridge in its place would whisper to (same cell, square
    within the reach of range_units, its own range unless given), the listening bridges included."""
    grid = args.by_place
    reach = max(1, math.ceil((range_units or args.range) / grid + 0.375))
    places = [(cell, square_of(position, grid), session) for (cell, position, _), session in zip(plan, sessions)]
    places += [(EXTERIOR, square_of(LISTENER_AT, grid), session) for session in bridge_sessions]
    targets = []
    for (cell, position, _), own in zip(plan, sessions):
        square = square_of(position, grid)
        targets.append([session for other_cell, other, session in places
                        if session != own and other_cell == cell and
                        max(abs(other[0] - square[0]), abs(other[1] - square[1])) <= reach])
    return targets


def measure_size(n, args, server, bridges, rng):
    bridge = bridges[0]
    others = len(bridges) - 1  # the players a bridge lists besides the crowd
    k = min(n, args.talkers) if args.talkers is not None else round(n * args.talkers_fraction)
    with Crowd("127.0.0.1", server.port, server.cert_sha256) as crowd:
        began = time.monotonic()
        plan = layout(n, k, args, rng)
        clients = []
        for i, (cell, position, _) in enumerate(plan):
            client = crowd.connect(f"crowd-{i}", index=i)
            square = square_of(position, args.by_place) if args.by_place else None
            client.announce(cell=cell, range_units=args.range, square=square)
            clients.append(client)
        joined = time.monotonic() - began
        # The bridge knows them all before anyone talks.
        wait_until(lambda: len(get(bridge, "/audio/speakers")["players"]) >= n + others, 30,
                   "the bridge lists the crowd")
        reached = n - 1 + len(bridges)  # every other player, in the channel
        if args.by_place:
            with crowd.lock:
                named = {user["name"]: session for session, user in clients[0].users.items()}
            bridge_sessions = [named[f"listener-{i}"] for i in range(len(bridges))]
            targets = whisper_targets(plan, [c.session for c in clients], bridge_sessions, args)
            talking = [t for t, (_, _, talks) in zip(targets, plan) if talks]
            reached = sum(len(t) for t in talking) / len(talking) if talking else 0
            # A bridge repeats its announcements to those the longest range could reach.
            near = whisper_targets(plan, [c.session for c in clients], bridge_sessions, args, MAX_RANGE)
            for client, target, repeat_to, (cell, position, _) in zip(clients, targets, near, plan):
                nested = encode_fields([(VoiceTargetTargetField.SESSION, s) for s in target])
                client.send(VOICE_TARGET, encode_fields([(VoiceTargetField.ID, 1), (VoiceTargetField.TARGETS, nested)]))
                client.announce(cell=cell, range_units=args.range, square=square_of(position, args.by_place),
                                repeat_to=repeat_to)
        for client, (_, position, talks) in zip(clients, plan):
            if talks:
                client.talk(position, target=1 if args.by_place else 0)
        time.sleep(args.settle)
        wait_for_quiet_machine()
        load = load_average()
        before = Sample(server, bridges, crowd)
        time.sleep(args.seconds)
        after = Sample(server, bridges, crowd)
        disturbed = machine_busy()
        listing = get(bridge, "/audio/speakers")
        diag = get(bridge, "/audio/diag")
    seconds = after.time - before.time
    rate = lambda a, b: (b - a) / seconds
    share = lambda a, b: (b - a) / CLOCK_TICKS / seconds * 100
    delta = {key: rate(before.crowd[key], after.crowd[key]) for key in after.crowd}
    talked = delta["voice_sent"]
    figures = {
        "n": n, "k": k, "joined_s": joined, "load": load + (" (a compile or test ran by the end)" if disturbed else ""),
        # Every packet to every other user (the other clients and the bridges), or by place to
        # its targets.
        "expected": talked * reached if k else 0.0,
        "bridges": len(bridges),
        "tcp_kBps": rate(before.tcp_bytes, after.tcp_bytes) / 1000,
        "tcp_segps": rate(before.tcp_segments, after.tcp_segments),
        "voice_to_crowd": delta["voice_received"],
        "voice_to_crowd_kBps": delta["voice_bytes_received"] / 1000,
        "texts": delta["TextMessage"],
        "bridge_recv": rate(before.bridge_recv, after.bridge_recv),  # all bridges
        "murmur_cpu": share(before.murmur, after.murmur),
        "murmur_rss": after.murmur_rss,
        "murmur_rss_growth": rate(before.murmur_rss, after.murmur_rss),
        "bridge_cpu": share(before.bridge, after.bridge) / len(bridges),  # per bridge
        "places": len(listing["speakers"]),
        "heard": sum(1 for s in listing["speakers"] if s["heard"]),
        "not_heard": Counter(s["not_heard_because"] for s in listing["speakers"] if not s["heard"]),
        "transport": diag["voice_transport"],
        "routing": diag.get("voice_routing", "everyone"),
        "bench_cpu": (after.bench - before.bench) / seconds * 100,
        "sent": talked,
        "dropped": delta["voice_dropped"],
        "skipped": delta["frames_skipped"],
        "closed": after.crowd["closed"],
    }
    relayed = figures["voice_to_crowd"] + figures["bridge_recv"]
    figures["relayed"] = relayed
    figures["delivered"] = relayed / figures["expected"] if figures["expected"] else 1.0
    # What the talkers meant to send (100/s each) against what murmurd took from them.
    figures["taken"] = talked / (k * 100) if k else 1.0
    return figures


def breakdown(f):
    reasons = []
    if f["delivered"] < 0.9:
        reasons.append(f"murmurd relayed {f['delivered']:.0%} of the voice it took")
    if f["taken"] < 0.9:
        reasons.append(f"murmurd took only {f['taken']:.0%} of the talkers' frames (the rest waited in their "
                       f"sockets and was dropped)")
    if f["closed"]:
        reasons.append(f"{f['closed']} clients disconnected")
    return reasons


def print_size(f):
    print(f"N={f['n']} k={f['k']} (joined in {f['joined_s']:.1f} s, load average {f['load']})")
    print(f"  murmurd: TCP out {f['tcp_kBps']:.0f} kB/s in {f['tcp_segps']:.0f} segments/s; voice relayed "
          f"{f['relayed']:.0f}/s of {f['expected']:.0f}/s ({f['delivered']:.0%}): {f['voice_to_crowd']:.0f}/s "
          f"by TCP to the crowd ({f['voice_to_crowd_kBps']:.0f} kB/s of voice packets), {f['bridge_recv']:.0f}/s "
          f"by {f['transport']} to {f['bridges']} bridge(s); text messages {f['texts']:.0f}/s; CPU {f['murmur_cpu']:.0f} %, "
          f"RSS {f['murmur_rss']:.0f} MB ({f['murmur_rss_growth']:+.1f} MB/s)")
    print(f"  bridge ({f['routing']}): {f['bridge_recv'] / f['bridges']:.0f} voice packets/s, "
          f"CPU {f['bridge_cpu']:.1f} % (each), "
          f"{f['places']} speaker "
          f"places in use, {f['heard']} heard" +
          "".join(f", {count} not because {why}" for why, count in f["not_heard"].items()))
    print(f"  bench: CPU {f['bench_cpu']:.0f} %, frames sent {f['sent']:.0f}/s, dropped {f['dropped']:.0f}/s, "
          f"skipped {f['skipped']:.0f}/s", flush=True)


def print_table(rows):
    print()
    print(f"{'N':>4} {'k':>3} | {'murmurd out':>11} {'segs/s':>7} {'relayed/s':>9} {'of':>4} {'texts/s':>7} "
          f"{'CPU%':>5} {'RSS':>4} | {'bridge rx/s':>11} {'CPU%':>5} {'places':>6} {'heard':>5} | "
          f"{'bench CPU%':>10} | load")
    for f in rows:
        print(f"{f['n']:>4} {f['k']:>3} | {f['tcp_kBps']:>6.0f} kB/s {f['tcp_segps']:>7.0f} {f['relayed']:>9.0f} "
              f"{f['delivered']:>4.0%} {f['texts']:>7.0f} {f['murmur_cpu']:>5.0f} {f['murmur_rss']:>4.0f} | "
              f"{f['bridge_recv'] / f['bridges']:>11.0f} {f['bridge_cpu']:>5.1f} {f['places']:>6} {f['heard']:>5} | "
              f"{f['bench_cpu']:>10.0f} | {f['load']}")


def main():
    args = parse_args()
    bridge_process.BRIDGE = os.path.abspath(args.bridge)  # read by every bridge started below
    rng = random.Random(args.seed)
    talkers = f"{args.talkers}" if args.talkers is not None else f"{args.talkers_fraction:.0%} of N"
    talkers += f"; voice by place, grid {args.by_place:g}" if args.by_place else "; voice to everyone"
    print(f"bridge {bridge_process.BRIDGE}; {os.cpu_count()} cores; window {args.seconds:.0f} s after "
          f"{args.settle:.0f} s; talkers {talkers}; load average {load_average()}", flush=True)
    rows = []
    with ExitStack() as stack:
        welcome = f"Crowd bench <!-- vorna-grid:{args.by_place:g} -->" if args.by_place else "Crowd bench"
        server = stack.enter_context(MurmurServer(users=max(args.sizes) + args.bridges + 10, welcome=welcome))
        pulse = stack.enter_context(PulseServer({"out_a": "Speakers A"}, {"mic_a": "Mic A"}, "out_a", "mic_a"))
        bridges = []
        for i in range(args.bridges):
            bridge = stack.enter_context(Bridge(*mumble_args(server.port, server.cert_sha256, f"listener-{i}"),
                                                env=pulse.env))
            bridge.wait_for_log("[mumble-client] mic capture task started", timeout=20)
            place(bridge, *LISTENER_AT, cell=EXTERIOR)
            post_ok(bridge, "/audio/settings", {"output_gate_open": True})
            bridges.append(bridge)
        bridge = bridges[0]
        for n in args.sizes:
            figures = measure_size(n, args, server, bridges, rng)
            rows.append(figures)
            print_size(figures)
            reasons = breakdown(figures)
            if reasons:
                print(f"  breaks down at N={n}: " + "; ".join(reasons), flush=True)
                if not args.keep_going:
                    break
            # The crowd has left: the bridge and murmurd see the next one from scratch.
            wait_until(lambda: len(get(bridge, "/audio/speakers")["players"]) == len(bridges) - 1, 30,
                       "the crowd gone")
    print_table(rows)


if __name__ == "__main__":
    main()
