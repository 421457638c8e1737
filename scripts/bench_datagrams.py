"""Room datagrams on loopback, beside a client written on aioquic.

    .venv/bin/python scripts/bench_datagrams.py [--rate R] [--seconds S] [--queued N] [--rounds K]

Against the test room server (tests/servers/room_server.py, which relays every
datagram to the other peers of a room), two peers of one room:
- relay: the first sends R voice-sized audio datagrams a second for S seconds,
  each stamped with its send time; the second reads them from datagrams().
  Prints the loss, the one-way latency p50/p99 (room -> server -> room) and the
  CPU time per datagram of this process's threads (send_datagram, the pool
  thread's QUIC work, delivery on datagrams()), the room server's event reader
  left out, and of it the send call alone (send_datagram; aioquic's
  send_datagram_frame and transmit). Two peers on aioquic, the server's own stack, make the same run
  (raw QUIC datagrams, no decoding) for scale.
- bridge: N datagrams already queued on datagrams(), read one after another:
  the cost per item (median of K rounds), beside an asyncio.Queue fed the same
  bytes from another thread through call_soon_threadsafe.
"""

import argparse
import asyncio
import os
import ssl
import statistics
import sys
import threading
import time

import msgpack
from aioquic.asyncio import connect
from aioquic.asyncio.protocol import QuicConnectionProtocol
from aioquic.h3.connection import H3Connection
from aioquic.quic.configuration import QuicConfiguration
from aioquic.quic.events import DatagramFrameReceived, StreamDataReceived

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "servers"))

from kavo_voice import KavoConnectionPool  # noqa: E402
from room_control import RoomServer  # noqa: E402

PAYLOAD = 100  # bytes of Opus payload, about a 20 ms voice frame


def audio_datagram(sender, sequence, sent_ns):
    """An audio datagram whose payload starts with the send time."""
    payload = sent_ns.to_bytes(8, "big") + bytes(PAYLOAD - 8)
    body = (bytes([0x83, 0x01, 0xCE]) + sequence.to_bytes(4, "big")
            + bytes([0x02, 0xCE]) + (sequence * 960 % 2**32).to_bytes(4, "big")
            + b"\x04" + msgpack.packb(payload))
    return b"\x00\x01" + msgpack.packb(sender) + b"\x91\x90" + body


def sent_ns_of(data):
    return int.from_bytes(data[-PAYLOAD:-PAYLOAD + 8], "big")


def cpu_ns(skip):
    """CPU time of this process's threads, those in `skip` left out."""
    total = 0
    for tid in os.listdir("/proc/self/task"):
        if int(tid) in skip:
            continue
        try:
            with open("/proc/self/task/%s/schedstat" % tid) as stat:
                total += int(stat.read().split()[0])
        except OSError:
            pass  # the thread ended meanwhile
    return total


async def paced(rate, count, send):
    """Calls send(sequence) `rate` times a second; returns the CPU time the
    calls took, in ns."""
    loop = asyncio.get_running_loop()
    start = loop.time()
    spent = 0
    for sequence in range(count):
        due = start + sequence / rate
        if due > loop.time():
            await asyncio.sleep(due - loop.time())
        before = time.thread_time_ns()
        send(sequence)
        spent += time.thread_time_ns() - before
    return spent


async def collect(next_data, count, latencies):
    """Reads until `count` datagrams came or none came for a second."""
    received = 0
    try:
        while received < count:
            data = await asyncio.wait_for(next_data(), 1.0)
            latencies.append(time.monotonic_ns() - sent_ns_of(data))
            received += 1
    except asyncio.TimeoutError:
        pass
    return received


async def kavo_relay(server, skip, rate, count, room):
    async with KavoConnectionPool() as pool:
        ann = server.join(pool, room)
        await ann.joined()
        bob = server.join(pool, room)
        stream = bob.datagrams()
        await bob.joined()

        async def next_data():
            return (await stream.__anext__()).data

        latencies = []
        cpu = cpu_ns(skip)
        receiving = asyncio.ensure_future(collect(next_data, count, latencies))
        sending = await paced(rate, count, lambda seq: ann.send_datagram(
            audio_datagram(0, seq, time.monotonic_ns())))
        received = await receiving
        cpu = cpu_ns(skip) - cpu
    return received, latencies, cpu, sending / count


class ReferencePeer(QuicConnectionProtocol):
    """A room peer on aioquic: joins with a raw room stream, sends and reads
    raw QUIC datagrams."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.h3 = H3Connection(self._quic, enable_webtransport=True)
        self.unpacker = msgpack.Unpacker()
        self.joined = asyncio.get_running_loop().create_future()
        self.datagrams = asyncio.Queue()

    def quic_event_received(self, event):
        if isinstance(event, DatagramFrameReceived):
            self.datagrams.put_nowait(event.data)
            return
        if isinstance(event, StreamDataReceived) and event.stream_id % 4 == 0 and event.stream_id:
            self.unpacker.feed(event.data)
            for value in self.unpacker:
                if "Joined" in value and not self.joined.done():
                    self.joined.set_result(value["Joined"]["own_peer_id"])
            return
        self.h3.handle_event(event)

    async def join(self, token):
        session = self._quic.get_next_available_stream_id()
        self.h3.send_headers(session, [
            (b":method", b"CONNECT"), (b":scheme", b"https"), (b":authority", b"."),
            (b":path", b"/"), (b":protocol", b"webtransport"), (b"origin", b"null")])
        stream = self.h3.create_webtransport_stream(session)
        self._quic.send_stream_data(stream, msgpack.packb({"Room": {"token": token}}))
        self.transmit()
        return await asyncio.wait_for(self.joined, 10)

    def send(self, data):
        self._quic.send_datagram_frame(data)
        self.transmit()


async def reference_relay(server, skip, rate, count, room):
    config = QuicConfiguration(is_client=True, alpn_protocols=["h3"],
                               max_datagram_frame_size=65536, verify_mode=ssl.CERT_NONE)
    async with connect("127.0.0.1", server.port, configuration=config,
                       create_protocol=ReferencePeer) as ann, \
            connect("127.0.0.1", server.port, configuration=config,
                    create_protocol=ReferencePeer) as bob:
        ann_id = await ann.join(server.token(room))
        await bob.join(server.token(room))
        latencies = []
        cpu = cpu_ns(skip)
        receiving = asyncio.ensure_future(collect(bob.datagrams.get, count, latencies))
        sending = await paced(rate, count, lambda seq: ann.send(
            audio_datagram(ann_id, seq, time.monotonic_ns())))
        received = await receiving
        cpu = cpu_ns(skip) - cpu
    return received, latencies, cpu, sending / count


async def kavo_read_queued(server, count):
    async with KavoConnectionPool() as pool:
        ann = server.join(pool, "bench-queued")
        ann_id = (await ann.joined())[0]
        bob = server.join(pool, "bench-queued")
        stream = bob.datagrams()
        await bob.joined()
        await paced(5000, count, lambda seq: ann.send_datagram(audio_datagram(0, seq, 0)))
        await server.until("datagram", count, timeout=60, conn=server.conn_of(ann_id))
        await asyncio.sleep(0.5)  # the relayed ones reach bob's queue
        start = time.perf_counter()
        for _ in range(count):
            await stream.__anext__()
        return (time.perf_counter() - start) / count


async def queue_read_queued(count):
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue()
    items = [audio_datagram(1, seq, 0) for seq in range(count)]

    def feed():
        for item in items:
            loop.call_soon_threadsafe(queue.put_nowait, item)

    threading.Thread(target=feed).start()
    while queue.qsize() < count:
        await asyncio.sleep(0.001)
    start = time.perf_counter()
    for _ in range(count):
        await queue.get()
    return (time.perf_counter() - start) / count


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))] if ordered else float("nan")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rate", type=int, default=1000)
    parser.add_argument("--seconds", type=float, default=5.0)
    parser.add_argument("--queued", type=int, default=5000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    count = int(args.rate * args.seconds)

    server = RoomServer()
    skip = {server._reader.native_id}
    try:
        asyncio.run(kavo_relay(server, skip, args.rate, args.rate // 10, "bench-warm"))
        runs = {
            "kavo_voice": asyncio.run(kavo_relay(server, skip, args.rate, count, "bench-kavo")),
            "aioquic": asyncio.run(reference_relay(server, skip, args.rate, count, "bench-ref")),
        }
        bridge, queue = [], []
        for _ in range(args.rounds):  # alternated, so that both see the same machine noise
            server.reset()  # the server's reports so far are not needed
            bridge.append(asyncio.run(kavo_read_queued(server, args.queued)))
            queue.append(asyncio.run(queue_read_queued(args.queued)))
        bridge, queue = statistics.median(bridge), statistics.median(queue)
    finally:
        server.stop()

    print("relay room -> server -> room on loopback: %d datagrams of %d bytes at %d/s"
          % (count, len(audio_datagram(1, 0, 0)), args.rate))
    print(f"{'measure':34} {'kavo_voice':>11} {'aioquic':>9} {'ratio':>7}")
    rows = [
        ("loss (%)", lambda r: 100.0 * (count - r[0]) / count),
        ("one-way latency p50 (ms)", lambda r: percentile(r[1], 0.50) / 1e6),
        ("one-way latency p99 (ms)", lambda r: percentile(r[1], 0.99) / 1e6),
        ("CPU per datagram, both ends (us)", lambda r: r[2] / max(r[0], 1) / 1e3),
        ("  of it in the send call (us)", lambda r: r[3] / 1e3),
    ]
    for name, value in rows:
        kavo, reference = value(runs["kavo_voice"]), value(runs["aioquic"])
        ratio = "%7.2f" % (kavo / reference) if reference else "      -"
        print(f"{name:34} {kavo:11.3f} {reference:9.3f} {ratio}")
    print()
    print("reading %d queued datagrams, per item, median of %d rounds (us): datagrams() %.2f, asyncio.Queue %.2f, "
          "ratio %.2f" % (args.queued, args.rounds, bridge * 1e6, queue * 1e6, bridge / queue))


if __name__ == "__main__":
    main()
