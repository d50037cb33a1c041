#!/usr/bin/env python3
"""Soak run: the bridge under a long stretch of server failures and API abuse. A measurement,
not a test (not in CI): it prints figures and fails only when something breaks outright
(voice never comes back, the bridge dies, voice.json doesn't parse).

    bench/soak.py [--restarts 100] [--gap 20 40] [--idle 1000] [--slow 50] [--hold 60] [--kills 50] [BRIDGE_BIN]

1. Restarts: two bridges talking through murmurd (tone in A's microphone, B listening). The
   server is killed (-9) or stopped, at random, every GAP seconds (20 to 40 by default) and
   started again, RESTARTS times (100 by default: about an hour). After each restart: the time
   until B receives A's voice again (counted), and each bridge's RSS, threads and open
   descriptors, which should stay flat.
2. API load: one bridge with IDLE connections that never send anything and SLOW clients that
   send a header one byte a second; the latency of POST /pos on a keep-alive connection before
   and during.
3. Kill -9 during back-to-back POST /audio/save, KILLS times: voice.json must always parse.

Each phase can be skipped with --restarts 0, --idle 0 --slow 0, --kills 0.
"""
import argparse
import json
import os
import random
import resource
import signal
import socket
import statistics
import sys
import tempfile
import threading
import time
from contextlib import ExitStack

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "integration"))


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("bridge", nargs="?", default=os.path.join(HERE, "..", "build", "bench", "vorna-mumble-bridge"))
    parser.add_argument("--restarts", type=int, default=100)
    parser.add_argument("--gap", type=float, nargs=2, default=(20.0, 40.0), metavar=("MIN", "MAX"))
    parser.add_argument("--idle", type=int, default=1000)
    parser.add_argument("--slow", type=int, default=50)
    parser.add_argument("--requests", type=int, default=2000, help="POST /pos per latency measurement")
    parser.add_argument("--hold", type=float, default=60.0,
                        help="seconds the idle and slow clients stay before the measurement (past the bridge's "
                             "30 s request deadline, so slow clients are cut off and come back)")
    parser.add_argument("--kills", type=int, default=50)
    parser.add_argument("--seed", type=int, default=1)
    return parser.parse_args()


def process_figures(pid):
    """(RSS in MiB, threads, open descriptors) of a running process."""
    rss = threads = 0
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1]) / 1024
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    return rss, threads, len(os.listdir(f"/proc/{pid}/fd"))


def spread(values):
    return f"first {values[0]:.1f}, last {values[-1]:.1f}, min {min(values):.1f}, max {max(values):.1f}"


def restarts_phase(args, rng):
    from murmur_server import MurmurServer
    from voice_rig import start_talking_pair, wait_for_voice
    print(f"== restarts: {args.restarts}, every {args.gap[0]:g}-{args.gap[1]:g} s", flush=True)
    recovered, failed, ways = [], 0, {"kill -9": 0, "stop": 0}
    figures = {"A": [], "B": []}
    started = time.monotonic()
    with ExitStack() as stack:
        server = stack.enter_context(MurmurServer())
        pair, recorder = start_talking_pair(stack, server.port, server.cert_sha256)
        # Nothing here listens to B's speakers; an hour's recording would sit in memory (~700 MB).
        recorder.close()
        bridges = {"A": pair.a, "B": pair.b}
        for name, bridge in bridges.items():
            figures[name].append(process_figures(bridge.proc.pid))
        for restart in range(1, args.restarts + 1):
            time.sleep(rng.uniform(*args.gap))
            way = rng.choice(list(ways))
            ways[way] += 1
            server.kill() if way == "kill -9" else server.stop()
            server.start()
            down_at = time.monotonic()
            before = pair.b.get_json("/audio/diag")["voice_packets_recv"]
            try:
                # Both bridges retry 5 s after losing the server; then A's voice reaches B again.
                wait_for_voice(pair.b, before + 50, timeout=60)
                back = time.monotonic() - down_at
                recovered.append(back)
            except AssertionError:
                back = float("nan")
                failed += 1
            for name, bridge in bridges.items():
                if bridge.proc.poll() is not None:
                    raise SystemExit(f"bridge {name} exited ({bridge.proc.returncode}) at restart {restart}")
                figures[name].append(process_figures(bridge.proc.pid))
            each = "; ".join(f"{name} rss {rss:.1f} MiB, {threads} threads, {fds} fds"
                             for name, (rss, threads, fds) in ((n, figures[n][-1]) for n in bridges))
            print(f"restart {restart:3d} ({way:7s}): voice back in {back:5.1f} s; {each}", flush=True)
    print(f"restarts: {args.restarts} ({ways['kill -9']} kill -9, {ways['stop']} stop) in "
          f"{(time.monotonic() - started) / 60:.1f} min; voice back after {len(recovered)}, not within 60 s after {failed}")
    if recovered:
        print(f"voice back after: median {statistics.median(recovered):.1f} s, max {max(recovered):.1f} s")
    for name, rows in figures.items():
        print(f"bridge {name}: rss MiB {spread([r[0] for r in rows])}; threads {spread([r[1] for r in rows])}; "
              f"fds {spread([r[2] for r in rows])}")
    return failed == 0


def pos_latencies(port, count):
    import http.client
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    body = '{"x":1,"y":2,"z":3,"yaw":0}'
    times = []
    for _ in range(count):
        start = time.perf_counter()
        conn.request("POST", "/pos", body=body, headers={"Content-Type": "application/json"})
        response = conn.getresponse()
        response.read()
        times.append((time.perf_counter() - start) * 1000)
        assert response.status == 200, response.status
    conn.close()
    times.sort()
    return times[len(times) // 2], times[int(len(times) * 0.99)], times[-1]


def api_load_phase(args):
    from bridge_process import Bridge
    print(f"== API load: {args.idle} idle connections, {args.slow} slow-header clients", flush=True)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = args.idle + args.slow + 512
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(wanted, hard), hard))  # the bridge inherits it
    with Bridge() as bridge:
        quiet = pos_latencies(bridge.port, args.requests)
        idle = [socket.create_connection(("127.0.0.1", bridge.port)) for _ in range(args.idle)]
        stop = threading.Event()
        slow_answers = {"closed by the bridge": 0}

        def slow_client():
            header = b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"a" * 4000 + b"\r\n\r\n"
            while not stop.is_set():
                with socket.create_connection(("127.0.0.1", bridge.port)) as slow:
                    try:
                        for byte in header:
                            if stop.wait(1.0):
                                return
                            slow.sendall(bytes([byte]))
                    except OSError:
                        slow_answers["closed by the bridge"] += 1

        threads = [threading.Thread(target=slow_client, daemon=True) for _ in range(args.slow)]
        for thread in threads:
            thread.start()
        time.sleep(args.hold)
        loaded = pos_latencies(bridge.port, args.requests)
        rss, nthreads, fds = process_figures(bridge.proc.pid)
        stop.set()
        for thread in threads:
            thread.join(timeout=5)
        for sock in idle:
            sock.close()
        alive = bridge.proc.poll() is None
    print(f"POST /pos latency ms (median, p99, max): quiet {quiet[0]:.3f} {quiet[1]:.3f} {quiet[2]:.3f}; "
          f"loaded {loaded[0]:.3f} {loaded[1]:.3f} {loaded[2]:.3f}")
    print(f"bridge under load: rss {rss:.1f} MiB, {nthreads} threads, {fds} fds; "
          f"slow clients cut off: {slow_answers['closed by the bridge']}")
    return alive


def kill_during_save_phase(args, rng):
    from bridge_process import Bridge
    print(f"== kill -9 during back-to-back POST /audio/save: {args.kills} times", flush=True)
    parsed = broken = missing = saves = 0
    with tempfile.TemporaryDirectory() as home:
        for _ in range(args.kills):
            bridge = Bridge(home=home)
            stop = threading.Event()

            def hammer():
                nonlocal saves
                gain = 0.0
                try:
                    while not stop.is_set():
                        gain = (gain + 0.25) % 4
                        bridge.post("/audio/settings", {"gain_input": gain})
                        bridge.request("POST", "/audio/save")
                        saves += 1
                except Exception:
                    pass

            worker = threading.Thread(target=hammer, daemon=True)
            worker.start()
            time.sleep(rng.uniform(0.2, 1.0))
            bridge.proc.send_signal(signal.SIGKILL)
            bridge.proc.wait()
            stop.set()
            worker.join(timeout=5)
            bridge.log_file.close()
            try:
                with open(bridge.prefs_file) as prefs:
                    saved = json.load(prefs)
                parsed += isinstance(saved, dict) and "gain_input" in saved
            except FileNotFoundError:
                missing += 1
            except ValueError:
                broken += 1
    print(f"saves before the kills: {saves}; voice.json parsed {parsed}, broken {broken}, absent {missing}")
    return broken == 0


def main():
    args = parse_args()
    os.environ["BRIDGE_BIN"] = os.path.abspath(args.bridge)
    import bridge_process
    bridge_process.BRIDGE = os.environ["BRIDGE_BIN"]
    rng = random.Random(args.seed)
    ok = True
    if args.restarts > 0:
        ok &= restarts_phase(args, rng)
    if args.idle > 0 or args.slow > 0:
        ok &= api_load_phase(args)
    if args.kills > 0:
        ok &= kill_during_save_phase(args, rng)
    print("soak: all phases held" if ok else "soak: SOMETHING BROKE")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
