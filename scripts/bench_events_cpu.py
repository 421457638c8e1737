"""CPU time the client process spends per server event it reads: a room
joined to the test room server (tests/servers/room_server.py) on loopback
reads N small events (a few fields and 64 bytes of binary each) sent at
once; the figure is the process's CPU time (every thread: the pool thread
reading the room stream, the asyncio thread making the objects) from the
first send to the last event read, per event, the median of R rounds.
With --message the events are MessageReceived (a sender and 64 bytes of
message), which the room reads and rewrites, instead of a name it passes on.

  .venv/bin/python scripts/bench_events_cpu.py [--events N] [--rounds R] [--message]

Needs the module installed in .venv (scripts/setup.sh).
"""

import argparse
import asyncio
import os
import statistics
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "servers"))

import msgpack  # noqa: E402

from room_control import RoomServer  # noqa: E402

EVENTS = {
    "Bench": msgpack.packb({"Bench": {"peer_id": 7, "seq": 1, "name": "peer seven",
                                      "data": bytes(64)}}, use_bin_type=True),
    "MessageReceived": msgpack.packb({"MessageReceived": {"sender_peer_id": 7,
                                                          "message": bytes(64)}},
                                     use_bin_type=True),
}


async def one_round(server, name, events):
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
        return (time.process_time() - started) / events


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--events", type=int, default=20000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--message", action="store_true")
    args = parser.parse_args()
    name = "MessageReceived" if args.message else "Bench"
    server = RoomServer(idle_ms=600000)
    try:
        figures = [asyncio.run(one_round(server, name, args.events)) for _ in range(args.rounds)]
    finally:
        server.stop()
    print("%d %s events of %d bytes: %.2f us of CPU per event (median of %d rounds; %s)" % (
        args.events, name, len(EVENTS[name]), statistics.median(figures) * 1e6, args.rounds,
        ", ".join("%.2f" % (f * 1e6) for f in figures)))


if __name__ == "__main__":
    main()
