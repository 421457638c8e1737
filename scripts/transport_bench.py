"""Runs the native transport_bench and aioquic's client (tests/servers/
peer_client.py) against the same aioquic server (tests/servers/quic_server.py),
alternating, a fresh server per run, and prints each figure with its ratio.

  python scripts/transport_bench.py <path of transport_bench> [rounds]
"""

import json
import os
import subprocess
import sys
import threading

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SERVERS = os.path.join(ROOT, "tests", "servers")
PYTHON = sys.executable


def with_server(server_args, client_cmd):
    server = subprocess.Popen(
        [PYTHON, os.path.join(SERVERS, "quic_server.py"), "--lifetime-s", "300", *server_args],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        while True:
            line = server.stdout.readline()
            if not line:
                raise RuntimeError("server did not start")
            event = json.loads(line)
            if event.get("event") == "listening":
                break
        # The server reports every datagram; keep its output flowing.
        threading.Thread(target=server.stdout.read, daemon=True).start()
        cmd = [str(event["port"]) if arg == "{port}" else arg for arg in client_cmd]
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=300)
        if out.returncode != 0:
            raise RuntimeError(f"{client_cmd}: {out.stderr.strip()}")
        return json.loads(out.stdout.strip().splitlines()[-1])
    finally:
        server.stdin.write('{"cmd": "quit"}\n')
        server.stdin.close()
        server.wait(timeout=10)


def best(ours_cmd, peer_cmd, server_args, key, rounds, higher_is_better):
    pick = max if higher_is_better else min
    ours, peer = [], []
    for _ in range(rounds):
        ours.append(with_server(server_args, ours_cmd)[key])
        peer.append(with_server(server_args, peer_cmd)[key])
    return pick(ours), pick(peer), ours, peer


def main():
    native = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    peer = [PYTHON, os.path.join(SERVERS, "peer_client.py")]

    def row(what, mode, args, server_args, key, unit, higher_is_better):
        ours, theirs, all_ours, all_theirs = best(
            [native, mode, "{port}", *args], [*peer, mode, "{port}", *args], server_args, key, rounds,
            higher_is_better)
        print(f"{what:58s} ours {ours:9.2f} {unit}  aioquic client {theirs:9.2f} {unit}  "
              f"ours/peer {ours / theirs:5.2f}x   (runs: {all_ours} / {all_theirs})", flush=True)
        return ours

    row("QUIC stream echo, 16 MiB, one bidi stream, aioquic server", "echo",
        [str(16 << 20)], [], "mb_per_s", "MB/s", True)
    row("resident memory per idle established connection", "idle-memory", ["20"], [],
        "kib_per_connection", "KiB", False)
    flat = []
    for idle in (0, 10, 100):
        flat.append(row(f"CPU per echoed datagram, {idle} idle peer streams", "datagrams",
                        [str(idle), "20000"], ["--echo-datagrams", "--idle-streams", str(idle)],
                        "cpu_us_per_datagram", "us", False))
    print(f"{'per-datagram CPU, 100 idle streams / 0 idle streams (ours)':58s} "
          f"{flat[2] / flat[0]:5.2f}x")


if __name__ == "__main__":
    main()
