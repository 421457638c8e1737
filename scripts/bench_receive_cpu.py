"""CPU of the receiving networking thread per room datagram, beside aioquic.

    .venv/bin/python scripts/bench_receive_cpu.py [--rates 100,1000] [--seconds S]

Against the test room server (tests/servers/room_server.py, which relays every
datagram to the other peers of a room), a sender and a receiver in one room,
each on its own connection. The sender sends R voice-sized audio datagrams a
second for S seconds; the receiver reads them from datagrams(). Printed: the
CPU time the receiver's pool thread ("kavo connection") spent per datagram
received, read from that thread's own CPU clock, with the receiver alone in its
pool (own: receive, decrypt, deliver to the room's queue, acknowledgements
and timers) and with the sender in the same pool (shared: that thread then
sends the datagrams too).

Beside it, the same run with two aioquic peers (raw QUIC datagrams, no room
decoding), the receiver alone on its own thread and event loop, whose CPU clock
is read the same way.
"""

import argparse
import asyncio
import contextlib
import os
import ssl
import sys
import threading
import time

import msgpack
from aioquic.asyncio import connect
from aioquic.quic.configuration import QuicConfiguration

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "servers"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from bench_datagrams import ReferencePeer, audio_datagram, paced  # noqa: E402
from kavo_voice import KavoConnectionPool  # noqa: E402
from room_control import RoomServer  # noqa: E402

POOL_THREAD = "kavo connection"


def thread_cpu_ns(tid):
    """The CPU clock of thread `tid` of this process (Linux's per-thread
    CPU clock id, as pthread_getcpuclockid makes it)."""
    return time.clock_gettime_ns((~tid << 3) | 6)


def pool_threads():
    tids = set()
    for tid in os.listdir("/proc/self/task"):
        try:
            with open("/proc/self/task/%s/comm" % tid) as comm:
                if comm.read().strip() == POOL_THREAD:
                    tids.add(int(tid))
        except OSError:
            pass  # the thread ended meanwhile
    return tids


async def until_received(count_of, count):
    """Waits until `count` came, or none came for a second."""
    last, idle = -1, 0.0
    while count_of() < count and idle < 1.0:
        await asyncio.sleep(0.05)
        idle = idle + 0.05 if count_of() == last else 0.0
        last = count_of()


async def kavo_run(server, rate, count, room, shared):
    """The receiver's pool thread: its own pool, or (`shared`) the sender's
    pool, whose thread then sends too."""
    before = pool_threads()
    async with KavoConnectionPool() as sender_pool:
        ann = server.join(sender_pool, room)
        await ann.joined()
        async with contextlib.AsyncExitStack() as stack:
            receiver_pool = sender_pool
            if not shared:
                before = pool_threads()
                receiver_pool = await stack.enter_async_context(KavoConnectionPool())
            bob = server.join(receiver_pool, room)
            stream = bob.datagrams()
            await bob.joined()
            (tid,) = pool_threads() - before
            received = 0

            async def read():
                nonlocal received
                async for _ in stream:
                    received += 1

            reading = asyncio.ensure_future(read())
            cpu = thread_cpu_ns(tid)
            await paced(rate, count, lambda seq: ann.send_datagram(
                audio_datagram(0, seq, time.monotonic_ns())))
            await until_received(lambda: received, count)
            cpu = thread_cpu_ns(tid) - cpu
            reading.cancel()
            return received, cpu


def reference_receiver(server, room, ready, done, result):
    """The aioquic receiver on its own thread: joins, counts datagrams until
    `done` is set, and reports the thread's CPU time meanwhile."""

    async def run():
        config = QuicConfiguration(is_client=True, alpn_protocols=["h3"],
                                   max_datagram_frame_size=65536, verify_mode=ssl.CERT_NONE)
        async with connect("127.0.0.1", server.port, configuration=config,
                           create_protocol=ReferencePeer) as bob:
            await bob.join(server.token(room))
            tid = threading.get_native_id()
            cpu = thread_cpu_ns(tid)
            ready.set()
            received = 0
            while not done.is_set():
                try:
                    await asyncio.wait_for(bob.datagrams.get(), 0.05)
                    received += 1
                    result["received"] = received
                except asyncio.TimeoutError:
                    pass
            result["cpu"] = thread_cpu_ns(tid) - cpu

    asyncio.run(run())


async def reference_run(server, rate, count, room):
    config = QuicConfiguration(is_client=True, alpn_protocols=["h3"],
                               max_datagram_frame_size=65536, verify_mode=ssl.CERT_NONE)
    async with connect("127.0.0.1", server.port, configuration=config,
                       create_protocol=ReferencePeer) as ann:
        ann_id = await ann.join(server.token(room))
        ready, done, result = threading.Event(), threading.Event(), {"received": 0}
        thread = threading.Thread(target=reference_receiver, args=(server, room, ready, done, result))
        thread.start()
        await asyncio.to_thread(ready.wait, 30)
        await paced(rate, count, lambda seq: ann.send(audio_datagram(ann_id, seq, time.monotonic_ns())))
        await until_received(lambda: result["received"], count)
        done.set()
        await asyncio.to_thread(thread.join)
        return result["received"], result["cpu"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rates", default="100,1000")
    parser.add_argument("--seconds", type=float, default=5.0)
    args = parser.parse_args()

    server = RoomServer()
    rows = []
    try:
        asyncio.run(kavo_run(server, 100, 20, "bench-warm", False))
        for rate in (int(r) for r in args.rates.split(",")):
            count = int(rate * args.seconds)
            own = asyncio.run(kavo_run(server, rate, count, "bench-own-%d" % rate, False))
            shared = asyncio.run(kavo_run(server, rate, count, "bench-shared-%d" % rate, True))
            reference = asyncio.run(reference_run(server, rate, count, "bench-ref-%d" % rate))
            rows.append((rate, count, own, shared, reference))
            server.reset()  # the server's reports so far are not needed
    finally:
        server.stop()

    print("receiving thread's CPU per received room datagram (us), %.0f s per run;" % args.seconds)
    print("kavo own pool: the receiver alone on its pool thread; kavo shared: sender and receiver")
    print("on one pool thread (it sends too); aioquic: the receiver alone on its thread")
    print(f"{'rate (/s)':>9} {'sent':>6} {'received':>17} {'kavo own':>9} {'kavo shared':>11} "
          f"{'aioquic':>8} {'own/aioquic':>11}")
    for rate, count, own, shared, reference in rows:
        per = [cpu / max(received, 1) / 1e3 for received, cpu in (own, shared, reference)]
        received = "%d/%d/%d" % (own[0], shared[0], reference[0])
        print(f"{rate:9d} {count:6d} {received:>17} {per[0]:9.1f} {per[1]:11.1f} {per[2]:8.1f} "
              f"{per[0] / per[2]:11.2f}")

if __name__ == "__main__":
    main()
