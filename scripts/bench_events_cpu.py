"""CPU time the client spends on the server events it reads, from a room
joined to the test room server (tests/servers/room_server.py) on loopback.

By default the room reads N small events (a few fields and 64 bytes of
binary each) sent at once; the figure is the process's CPU time (every
thread: the pool thread reading the room stream, the asyncio thread making
the objects) from the first send to the last event read, per event, the
median of R rounds. With --message the events are MessageReceived (a sender
and 64 bytes of message), which the room reads and rewrites, instead of a
name it passes on.

With --large the room reads, in each round, one event at the room stream's
16 MiB frame limit made of one-byte values, the shape that costs the most
per byte: once with a name the room passes on, once as a PeerLeft whose
peer_id comes after the values, which the room must walk past to read. The
figure is the pool thread's own CPU time from the send to the event read,
the median of R rounds.

With --against PYTHON the rounds alternate, each in a process of its own,
between this interpreter's module and the one PYTHON imports (the .venv of
another build), and the figures are printed side by side with their ratio.

  .venv/bin/python scripts/bench_events_cpu.py [--events N] [--rounds R] [--message]
                                               [--large] [--against PYTHON]

Needs the module installed in .venv (scripts/setup.sh).
"""

import argparse
import asyncio
import json
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(ROOT), "tests", "servers"))
sys.path.insert(0, ROOT)

import msgpack  # noqa: E402

from room_control import RoomServer  # noqa: E402

EVENTS = {
    "Bench": msgpack.packb({"Bench": {"peer_id": 7, "seq": 1, "name": "peer seven",
                                      "data": bytes(64)}}, use_bin_type=True),
    "MessageReceived": msgpack.packb({"MessageReceived": {"sender_peer_id": 7,
                                                          "message": bytes(64)}},
                                     use_bin_type=True),
}

FRAME_LIMIT = 16 << 20
# The large events: name, and whether peer_id follows the values.
LARGE = {
    "16 MiB of one-byte values, passed on": ("Bench", False),
    "16 MiB of one-byte values, PeerLeft, peer_id after": ("PeerLeft", True),
}


def large_event(name, peer_id_last):
    """{name: {"values": [0, 0, ...](, "peer_id": 4)}} of exactly the frame
    limit, as (hex, repeat) pieces for the server's event command."""
    tail = msgpack.packb("peer_id") + msgpack.packb(4) if peer_id_last else b""
    head = (b"\x81" + msgpack.packb(name) + (b"\x82" if peer_id_last else b"\x81")
            + msgpack.packb("values") + b"\xdd")
    items = FRAME_LIMIT - len(head) - 4 - len(tail)
    head += items.to_bytes(4, "big")
    return [(head.hex(), 1), ("00", items), (tail.hex(), 1)]


async def small_round(server, name, events):
    from kavo_voice import KavoConnectionPool

    async with KavoConnectionPool() as pool:
        room = server.join(pool, "events-cpu")
        rpcs = room.rpcs()
        conn = server.conn_of((await room.joined())[0])
        started = time.process_time()
        server.command(cmd="event", conn=conn, hex=EVENTS[name].hex(), repeat=events)
        read = 0
        while read < events:
            if name in await rpcs.__anext__():
                read += 1
        return {name: (time.process_time() - started) / events}


async def large_round(server):
    from bench_receive_cpu import pool_threads, thread_cpu_ns
    from kavo_voice import KavoConnectionPool

    figures = {}
    before = pool_threads()
    async with KavoConnectionPool() as pool:
        room = server.join(pool, "events-cpu")
        rpcs = room.rpcs()
        conn = server.conn_of((await room.joined())[0])
        (tid,) = pool_threads() - before
        for what, (name, peer_id_last) in LARGE.items():
            started = thread_cpu_ns(tid)
            for hex_bytes, repeat in large_event(name, peer_id_last):
                server.command(cmd="event", conn=conn, hex=hex_bytes, repeat=repeat)
            while name not in await rpcs.__anext__():
                pass
            figures[what] = (thread_cpu_ns(tid) - started) / 1e9
    return figures


def rounds_here(args, rounds):
    """{figure name: [seconds per round]} of this interpreter's module."""
    server = RoomServer(idle_ms=600000)
    figures = {}
    try:
        for _ in range(rounds):
            if args.large:
                got = asyncio.run(large_round(server))
            else:
                got = asyncio.run(small_round(server, "MessageReceived" if args.message else "Bench",
                                              args.events))
            for what, seconds in got.items():
                figures.setdefault(what, []).append(seconds)
    finally:
        server.stop()
    return figures


def one_round_in(python, args):
    """One round in a process of `python`'s own."""
    command = [python, os.path.abspath(__file__), "--rounds", "1", "--events", str(args.events),
               "--json"] + (["--message"] if args.message else []) + (["--large"] if args.large else [])
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    return json.loads(out.splitlines()[-1])


def unit(what):
    return (1e3, "ms of CPU") if what in LARGE else (1e6, "us of CPU per event")


def label(what, args):
    if what in LARGE:
        return what
    return "%d %s events of %d bytes" % (args.events, what, len(EVENTS[what]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--events", type=int, default=20000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--message", action="store_true")
    parser.add_argument("--large", action="store_true")
    parser.add_argument("--against", metavar="PYTHON")
    parser.add_argument("--json", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.json:
        print(json.dumps({what: f[0] for what, f in rounds_here(args, 1).items()}))
        return
    if not args.against:
        for what, figures in rounds_here(args, args.rounds).items():
            scale, name = unit(what)
            print("%s: %.2f %s (median of %d rounds; %s)" % (
                label(what, args), statistics.median(figures) * scale, name, len(figures),
                ", ".join("%.2f" % (f * scale) for f in figures)))
        return
    ours, theirs = {}, {}
    for _ in range(args.rounds):
        for figures, python in ((ours, sys.executable), (theirs, args.against)):
            for what, seconds in one_round_in(python, args).items():
                figures.setdefault(what, []).append(seconds)
    print("%-52s %10s %10s %7s" % ("median of %d alternated rounds" % args.rounds, "this", "against",
                                   "ratio"))
    for what in ours:
        scale, name = unit(what)
        mine, other = statistics.median(ours[what]), statistics.median(theirs[what])
        print("%-52s %10.2f %10.2f %7.2f  (%s)" % (label(what, args), mine * scale, other * scale,
                                                          mine / other, name))


if __name__ == "__main__":
    main()
