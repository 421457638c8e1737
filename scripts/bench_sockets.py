"""Reliable peer-socket throughput between two rooms of one pool through the
room server on loopback (tests/servers/room_server.py --rooms, which relays
the socket stream), beside the raw QUIC stream echo of the transport
benchmark against the same aioquic stack. Both paths are bounded by the
aioquic server; the socket path crosses it twice (in and out).

  .venv/bin/python scripts/bench_sockets.py [rounds]

Needs the module installed in .venv (scripts/setup.sh); builds
transport_bench (Release, build/bench) on first use.
"""

import asyncio
import os
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "servers"))
sys.path.insert(0, os.path.join(ROOT, "scripts"))

from room_control import RoomServer  # noqa: E402
from transport_bench import with_server  # noqa: E402

import kavo_voice  # noqa: E402

MIB = 1 << 20
SMALL_COUNT = 20000


async def receive_bytes(stream, total):
    got = 0
    while got < total:
        message = await asyncio.wait_for(stream.__anext__(), 120)
        got += len(message.data)
    return got


async def socket_rounds(server, rounds):
    big, small = [], []
    async with kavo_voice.KavoConnectionPool() as pool:
        ann = server.join(pool, "bench")
        await ann.joined()
        bob = server.join(pool, "bench")
        bob_messages = bob.sockets()
        bob_id = (await bob.joined())[0]
        message = os.urandom(10 * MIB)
        kib = os.urandom(1024)
        for _ in range(rounds):
            socket = ann.create_socket(bob_id)
            start = time.perf_counter()
            socket.send(message)
            await receive_bytes(bob_messages, len(message))
            big.append(len(message) / (time.perf_counter() - start) / 1e6)

            start = time.perf_counter()
            for _ in range(SMALL_COUNT):
                socket.send(kib)
            await receive_bytes(bob_messages, SMALL_COUNT * len(kib))
            small.append(SMALL_COUNT * len(kib) / (time.perf_counter() - start) / 1e6)
    return big, small


def raw_quic_echo(rounds):
    native = os.path.join(ROOT, "build", "bench", "varn", "common", "src", "transport_bench")
    if not os.path.exists(native):
        subprocess.run(["cmake", "-S", ".", "-B", "build/bench", "-G", "Ninja",
                        "-DCMAKE_BUILD_TYPE=Release", "-DKAVO_BENCH=ON", "-DKAVO_MODULE=OFF"],
                       cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", "build/bench", "-j4", "--target", "transport_bench"],
                       cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
    return [with_server([], [native, "echo", "{port}", str(16 * MIB)])["mb_per_s"]
            for _ in range(rounds)]


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    server = RoomServer(timeout=60)
    try:
        big, small = asyncio.run(socket_rounds(server, rounds))
    finally:
        server.stop()
    raw = raw_quic_echo(rounds)
    print(f"{'reliable socket, one 10 MiB message, room to room':52s} {max(big):8.1f} MB/s"
          f"  (runs {[round(x, 1) for x in big]})")
    print(f"{'reliable socket, 20000 messages of 1 KiB':52s} {max(small):8.1f} MB/s"
          f"  (runs {[round(x, 1) for x in small]})")
    print(f"{'raw QUIC stream echo, 16 MiB, aioquic server':52s} {max(raw):8.1f} MB/s"
          f"  (runs {[round(x, 1) for x in raw]})")
    print(f"{'socket 10 MiB / raw QUIC echo':52s} {max(big) / max(raw):8.2f}x")


if __name__ == "__main__":
    main()
