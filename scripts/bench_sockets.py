"""Reliable peer-socket throughput between two rooms of one pool through the
room server (tests/servers/room_server.py --rooms, which relays the socket
stream), beside the raw QUIC stream echo of the transport benchmark against
the same aioquic stack: on loopback, and with both ends 100 ms of round trip
from the server (50 ms each way through tests/servers/udp_relay.py). On
loopback both paths are bounded by the aioquic server; the socket path
crosses it twice (in and out). On the long path a socket stream is bounded
by its receive window (half of it per round trip, see docs/internals.md),
the echo's bidirectional stream by its larger one.

  .venv/bin/python scripts/bench_sockets.py [rounds] [transport_bench]

Needs the module installed in .venv (scripts/setup.sh); builds
transport_bench (Release, build/bench) on first use unless its path is given.
"""

import asyncio
import contextlib
import os
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "servers"))
sys.path.insert(0, os.path.join(ROOT, "scripts"))

from room_control import RoomServer  # noqa: E402
from transport_bench import with_server  # noqa: E402
from udp_relay import UdpRelay  # noqa: E402

import kavo_voice  # noqa: E402

MIB = 1 << 20
SMALL_COUNT = 20000
# Each way, so that a round trip to the server takes 100 ms.
DELAY_MS = 50


@contextlib.contextmanager
def delayed_path(port):
    """A relay in front of the server on `port`, delaying both ways."""
    relay = UdpRelay(port)
    try:
        relay.impair(delay_ms=DELAY_MS)
        yield relay
    finally:
        relay.stop()


async def receive_bytes(stream, total):
    got = 0
    while got < total:
        message = await asyncio.wait_for(stream.__anext__(), 120)
        got += len(message.data)
    return got


async def room_pair(server, pool, room, relay=None):
    """Two peers of `room` (through `relay` if given): the sender, the
    receiver (kept, or it leaves), its socket messages and its peer id."""
    token = server.token(room, adr=relay.address) if relay else server.token(room)
    ann = server.join(pool, room, token=token)
    await ann.joined()
    bob = server.join(pool, room, token=token)
    bob_messages = bob.sockets()
    bob_id = (await bob.joined())[0]
    return ann, bob, bob_messages, bob_id


async def send_rate(socket, stream, data, count=1):
    """MB/s of `count` sends of `data` on `socket`, until all came."""
    start = time.perf_counter()
    for _ in range(count):
        socket.send(data)
    await receive_bytes(stream, count * len(data))
    return count * len(data) / (time.perf_counter() - start) / 1e6


async def socket_rounds(server, relay, rounds):
    big, small, far = [], [], []
    async with kavo_voice.KavoConnectionPool() as pool:
        ann, _bob, bob_messages, bob_id = await room_pair(server, pool, "bench")
        far_ann, _far_bob, far_messages, far_id = await room_pair(server, pool, "bench-far", relay)
        message = os.urandom(10 * MIB)
        kib = os.urandom(1024)
        for _ in range(rounds):
            socket = ann.create_socket(bob_id)
            big.append(await send_rate(socket, bob_messages, message))
            small.append(await send_rate(socket, bob_messages, kib, SMALL_COUNT))
            far.append(await send_rate(far_ann.create_socket(far_id), far_messages, message))
    return big, small, far


def transport_bench_path(given):
    if given:
        return os.path.abspath(given)
    native = os.path.join(ROOT, "build", "bench", "varn", "common", "src", "transport_bench")
    if not os.path.exists(native):
        subprocess.run(["cmake", "-S", ".", "-B", "build/bench", "-G", "Ninja",
                        "-DCMAKE_BUILD_TYPE=Release", "-DKAVO_BENCH=ON", "-DKAVO_MODULE=OFF"],
                       cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", "build/bench", "-j4", "--target", "transport_bench"],
                       cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
    return native


def raw_quic_echo(native, rounds):
    """MB/s of the 16 MiB echo on loopback and on the delayed path, per round."""
    command = [native, "echo", "{port}", str(16 * MIB)]
    near, far = [], []
    for _ in range(rounds):
        near.append(with_server([], command)["mb_per_s"])
        with contextlib.ExitStack() as relay:
            far.append(with_server([], command, lambda port: relay.enter_context(
                delayed_path(port)).port)["mb_per_s"])
    return near, far


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    native = transport_bench_path(sys.argv[2] if len(sys.argv) > 2 else None)
    server = RoomServer(timeout=60)
    try:
        with delayed_path(server.port) as relay:
            big, small, far = asyncio.run(socket_rounds(server, relay, rounds))
    finally:
        server.stop()
    raw, raw_far = raw_quic_echo(native, rounds)

    def row(what, runs):
        print(f"{what:60s} {max(runs):8.1f} MB/s  (runs {[round(x, 1) for x in runs]})")

    row("reliable socket, one 10 MiB message, room to room", big)
    row("reliable socket, 20000 messages of 1 KiB", small)
    row("raw QUIC stream echo, 16 MiB, aioquic server", raw)
    print(f"{'socket 10 MiB / raw QUIC echo':60s} {max(big) / max(raw):8.2f}x")
    row(f"reliable socket, one 10 MiB message, {2 * DELAY_MS} ms round trips", far)
    row(f"raw QUIC stream echo, 16 MiB, {2 * DELAY_MS} ms round trip", raw_far)
    print(f"{'socket 10 MiB / raw QUIC echo, both on the long path':60s} "
          f"{max(far) / max(raw_far):8.2f}x")
    print(f"{'socket 10 MiB, long path / loopback':60s} {max(far) / max(big):8.2f}x")


if __name__ == "__main__":
    main()
