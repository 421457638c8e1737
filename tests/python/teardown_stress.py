"""One batch of the teardown stress (test_teardown_stress.py starts batches
as child processes, so that a crash ends one batch and names its seed).

    teardown_stress.py <seed> <iterations>

Each iteration opens a pool, joins two or three rooms of one room on the
test room server, reads their streams from tasks and keeps calls,
datagrams and socket messages going between them; then, at moments and in
an order drawn from the seed, it cancels reads, releases rooms, closes
them and shuts the pool down (or lets go of it without a shutdown). The
work done is never checked here: only that the process survives it and
exits cleanly. Prints the seed first, so a crash can be replayed.
"""

import asyncio
import gc
import os
import random
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "servers"))

from room_control import RoomServer  # noqa: E402

from kavo_voice import KavoConnectionPool, KavoError, KavoSocketType  # noqa: E402

# A positions datagram from sender 0 (the room stamps its own peer id in):
# kind 0, flags 0, sender, one [channel] entry.
POSITIONS = b"\x00\x00\x00\x91\x90"
JOIN_TIMEOUT_S = 20


async def read_stream(stream):
    try:
        async for _ in stream:
            pass
    except KavoError:
        pass


async def joined_peer(room):
    """The room's own peer id, or None when it does not join in time."""
    try:
        return (await asyncio.wait_for(room.joined(), JOIN_TIMEOUT_S))[0]
    except (KavoError, asyncio.TimeoutError):
        return None


def act(rng, rooms, peers, sockets):
    """One call, datagram or socket message on a live room; KavoError from a
    room or socket that has ended meanwhile is expected."""
    live = [i for i, room in enumerate(rooms) if room is not None]
    if not live:
        return
    i = rng.choice(live)
    room = rooms[i]
    choice = rng.randrange(4)
    try:
        if choice == 0:
            room.send_rpc({"Ping": {"id": rng.randrange(1 << 30)}})
        elif choice == 1:
            room.send_rpc({"SendMessage": {"peer_ids": [], "message": "x" * rng.randrange(200)}})
        elif choice == 2:
            room.send_datagram(POSITIONS)
        else:
            others = [peers[j] for j in live if j != i and peers[j] is not None]
            if others and peers[i] is not None:
                kind = rng.choice([KavoSocketType.Reliable, KavoSocketType.Unreliable])
                socket = room.create_socket(rng.choice(others), kind)
                sockets.append(socket)
            if sockets:
                socket = rng.choice(sockets)
                # An unreliable message must fit one datagram.
                limit = 3000 if socket.info.kind == KavoSocketType.Reliable else 900
                socket.send(os.urandom(rng.randrange(1, limit)))
    except KavoError:
        pass


async def iteration(rng, server, index):
    pool = KavoConnectionPool()
    name = "stress-%d-%d" % (os.getpid(), index)
    rooms = [server.join(pool, name) for _ in range(rng.randint(2, 3))]
    readers = []
    for room in rooms:
        for stream in (room.rpcs(), room.datagrams(), room.sockets()):
            readers.append(asyncio.ensure_future(read_stream(stream)))
    peers = [None] * len(rooms)
    if rng.random() < 0.8:
        peers = list(await asyncio.gather(*(joined_peer(room) for room in rooms)))
    sockets = []
    for _ in range(rng.randrange(30)):
        act(rng, rooms, peers, sockets)
        if rng.random() < 0.3:
            await asyncio.sleep(rng.uniform(0, 0.01))

    # The teardown, in an order drawn from the seed, with work still flowing.
    steps = ["shutdown"] + ["room%d" % i for i in range(len(rooms))] + ["cancel"] * 3
    rng.shuffle(steps)
    for step in steps:
        if step == "shutdown":
            if rng.random() < 0.75:
                pool.shutdown()
            pool = None  # released: without a shutdown its thread stops on its own
        elif step == "cancel":
            running = [reader for reader in readers if not reader.done()]
            if running:
                rng.choice(running).cancel()
        else:
            i = int(step[4:])
            if rng.random() < 0.5:
                rooms[i].close()
            if rng.random() < 0.7:
                rooms[i] = None
        for _ in range(rng.randrange(4)):
            act(rng, rooms, peers, sockets)
        if rng.random() < 0.5:
            await asyncio.sleep(rng.uniform(0, 0.02))
        if rng.random() < 0.3:
            gc.collect()
    rooms = sockets = None
    if rng.random() < 0.5:
        # Streams of closed rooms end; those of released rooms end with them.
        await asyncio.wait(readers, timeout=JOIN_TIMEOUT_S)
    for reader in readers:
        reader.cancel()
    await asyncio.gather(*readers, return_exceptions=True)


async def batch(seed, iterations):
    rng = random.Random(seed)
    server = RoomServer()
    try:
        for index in range(iterations):
            await iteration(rng, server, index)
            server.reset()  # its event log would otherwise grow all along
    finally:
        server.stop()


def main():
    seed, iterations = int(sys.argv[1]), int(sys.argv[2])
    print("teardown stress: seed %d, %d iterations" % (seed, iterations), flush=True)
    asyncio.run(batch(seed, iterations))
    gc.collect()
    print("teardown stress: seed %d done" % seed, flush=True)


if __name__ == "__main__":
    main()
