"""Awaitable bridge benchmark, beside an asyncio.Queue fed with call_soon_threadsafe.

    .venv/bin/python scripts/bench_bridge.py [--items N] [--singles M] [--rounds R]

Needs the test-only kavo_voice_testing module (scripts/setup.sh installs it).
Prints, for the bridge (a stream fed from a native thread, read with
__anext__) and for an asyncio.Queue fed from another thread through
loop.call_soon_threadsafe:
- per-item cost of queued delivery: wall time from the first send to the last
  item read, over N items sent as fast as the feeder can (median of R rounds);
- per-item cost of reading N items that are all queued already;
- latency of single items, one per millisecond, the reader waiting: p50, p99
  (M items per round, pooled over the rounds).
"""

import argparse
import asyncio
import statistics
import threading
import time

import kavo_voice_testing as t


async def settle(predicate):
    while not predicate():
        await asyncio.sleep(0.001)


async def bridge_fed(n):
    stream = t.Stream()
    items = [str(i) for i in range(n)]
    start = time.perf_counter()
    stream.feed_from_thread(items, 0)
    for _ in range(n):
        await stream.__anext__()
    return (time.perf_counter() - start) / n


async def queue_fed(n):
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue()
    items = [str(i) for i in range(n)]

    def feed():
        for item in items:
            loop.call_soon_threadsafe(queue.put_nowait, item)

    start = time.perf_counter()
    threading.Thread(target=feed).start()
    for _ in range(n):
        await queue.get()
    return (time.perf_counter() - start) / n


async def bridge_queued(n):
    stream = t.Stream()
    stream.feed_from_thread([str(i) for i in range(n)], 0)
    await settle(lambda: stream.queued() == n)
    start = time.perf_counter()
    for _ in range(n):
        await stream.__anext__()
    return (time.perf_counter() - start) / n


async def queue_queued(n):
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue()
    items = [str(i) for i in range(n)]

    def feed():
        for item in items:
            loop.call_soon_threadsafe(queue.put_nowait, item)

    threading.Thread(target=feed).start()
    await settle(lambda: queue.qsize() == n)
    start = time.perf_counter()
    for _ in range(n):
        await queue.get()
    return (time.perf_counter() - start) / n


async def bridge_latency(m):
    stream = t.Stream()
    stream.feed_clock_from_thread(m, 1000)
    out = []
    for _ in range(m):
        sent = int(await stream.__anext__())
        out.append(time.monotonic_ns() - sent)
    return out


async def queue_latency(m):
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue()

    def feed():
        for _ in range(m):
            time.sleep(0.001)
            loop.call_soon_threadsafe(queue.put_nowait, time.monotonic_ns())

    threading.Thread(target=feed).start()
    out = []
    for _ in range(m):
        sent = await queue.get()
        out.append(time.monotonic_ns() - sent)
    return out


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--items", type=int, default=20000)
    parser.add_argument("--singles", type=int, default=1000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()

    fed = {"bridge": [], "queue": []}
    queued = {"bridge": [], "queue": []}
    latency = {"bridge": [], "queue": []}
    for _ in range(args.rounds):
        # Alternated, so that both see the same machine noise.
        fed["bridge"].append(asyncio.run(bridge_fed(args.items)))
        fed["queue"].append(asyncio.run(queue_fed(args.items)))
        queued["bridge"].append(asyncio.run(bridge_queued(args.items)))
        queued["queue"].append(asyncio.run(queue_queued(args.items)))
        latency["bridge"] += asyncio.run(bridge_latency(args.singles))
        latency["queue"] += asyncio.run(queue_latency(args.singles))

    us = 1e6
    rows = [
        ("queued delivery, per item (us)", lambda k: statistics.median(fed[k]) * us),
        ("reading queued items, per item (us)", lambda k: statistics.median(queued[k]) * us),
        ("single-item latency p50 (us)", lambda k: percentile(latency[k], 0.50) / 1e3),
        ("single-item latency p99 (us)", lambda k: percentile(latency[k], 0.99) / 1e3),
    ]
    print(f"{args.items} queued items, {args.singles} single items, {args.rounds} rounds")
    print(f"{'measure':38} {'bridge':>10} {'asyncio.Queue':>14} {'ratio':>7}")
    for name, value in rows:
        bridge, queue = value("bridge"), value("queue")
        print(f"{name:38} {bridge:10.2f} {queue:14.2f} {bridge / queue:7.2f}")


if __name__ == "__main__":
    main()
