"""Runs the native transport_bench and aioquic's client (tests/servers/
peer_client.py) against the same server, alternating, a fresh server per run,
and prints each figure with its ratio. The server is aioquic's (tests/servers/
quic_server.py), or for one stream echo the native ngtcp2 echo server
(tests/servers/quic_echo_server.cc, built beside transport_bench), where the
peer does not bound the figure.

  python scripts/transport_bench.py <path of transport_bench> [rounds]
"""

import json
import os
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SERVERS = os.path.join(ROOT, "tests", "servers")
PYTHON = sys.executable


def with_server(server_args, client_cmd, client_port=None):
    # A list starting with an executable is a server of its own; otherwise
    # options for the aioquic server. `client_port` maps the server's port
    # to the one the client dials (a relay in front of it).
    if server_args and os.path.isabs(server_args[0]):
        command = server_args
    else:
        command = [PYTHON, os.path.join(SERVERS, "quic_server.py"), "--lifetime-s", "300",
                   *server_args]
    server = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        while True:
            line = server.stdout.readline()
            if not line:
                raise RuntimeError("server did not start")
            event = json.loads(line)
            if event.get("event") == "listening":
                break
        # The server reports every datagram; keep its output flowing, and
        # keep what it counted of the client's packets when it closed.
        closed = []
        threading.Thread(target=keep_closed_event, args=(server.stdout, closed),
                         daemon=True).start()
        port = client_port(event["port"]) if client_port else event["port"]
        cmd = [str(port) if arg == "{port}" else arg for arg in client_cmd]
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=300)
        if out.returncode != 0:
            raise RuntimeError(f"{client_cmd}: {out.stderr.strip()}")
        result = json.loads(out.stdout.strip().splitlines()[-1])
        deadline = time.monotonic() + 5
        while not closed and time.monotonic() < deadline:
            time.sleep(0.05)
        if closed:
            result.update({key: value for key, value in closed[0].items()
                           if key.startswith("client_")})
        return result
    finally:
        try:
            server.stdin.write('{"cmd": "quit"}\n')
            server.stdin.close()
        except BrokenPipeError:
            pass  # it ended with its connection
        server.wait(timeout=10)


def keep_closed_event(stdout, closed):
    for line in stdout:
        try:
            event = json.loads(line)
        except ValueError:
            continue
        if event.get("event") == "closed":
            closed.append(event)


def best(ours_cmd, peer_cmd, server_args, keys, rounds, higher_is_better):
    """Per key: the best of each side's runs, and the runs."""
    ours, peer = [], []
    for _ in range(rounds):
        ours.append(with_server(server_args, ours_cmd))
        peer.append(with_server(server_args, peer_cmd))
    figures = []
    for key, higher in zip(keys, higher_is_better):
        pick = max if higher else min
        all_ours = [run[key] for run in ours]
        all_peer = [run[key] for run in peer]
        figures.append((pick(all_ours), pick(all_peer), all_ours, all_peer))
    return figures


def main():
    native = os.path.abspath(sys.argv[1])
    echo_server = os.path.join(os.path.dirname(native), "quic_echo_server")
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    peer = [PYTHON, os.path.join(SERVERS, "peer_client.py")]

    def print_row(what, unit, figure):
        ours, theirs, all_ours, all_theirs = figure
        print(f"{what:58s} ours {ours:9.2f} {unit}  aioquic client {theirs:9.2f} {unit}  "
              f"ours/peer {ours / theirs:5.2f}x   (runs: {all_ours} / {all_theirs})", flush=True)

    def row(what, mode, args, server_args, key, unit, higher_is_better):
        figure, = best([native, mode, "{port}", *args], [*peer, mode, "{port}", *args],
                       server_args, [key], rounds, [higher_is_better])
        print_row(what, unit, figure)
        return figure[0]

    # The client's packets as the server counted them: those under 100 bytes
    # are acknowledgements (and other control frames) that went out alone
    # instead of riding on data.
    throughput, small = best(
        [native, "echo", "{port}", str(16 << 20)], [*peer, "echo", "{port}", str(16 << 20)], [],
        ["mb_per_s", "client_small_datagrams"], rounds, [True, False])
    print_row("QUIC stream echo, 16 MiB, one bidi stream, aioquic server", "MB/s", throughput)
    print_row("  client packets under 100 bytes in that echo", "   ", small)
    row("QUIC stream echo, 64 MiB, native ngtcp2 echo server", "echo",
        [str(64 << 20)], [echo_server], "mb_per_s", "MB/s", True)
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
