"""Time from join_room to joined on loopback, against the test room server.

    .venv/bin/python scripts/bench_join.py [joins]

Joins one room after another (100 by default) on one pool, each on a fresh
connection, and prints the median and the 99th percentile of the time from
`join_room` until `joined()` returns. For scale, a client written on aioquic
(the server's own stack) makes the same exchange against the same server in
the same run: QUIC handshake, control stream, extended CONNECT, room stream,
hello, up to the Joined event.
"""

import asyncio
import os
import ssl
import statistics
import sys
import time

import msgpack
from aioquic.asyncio import connect
from aioquic.asyncio.protocol import QuicConnectionProtocol
from aioquic.h3.connection import H3Connection
from aioquic.quic.configuration import QuicConfiguration
from aioquic.quic.events import StreamDataReceived

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "servers"))

from kavo_voice import KavoConnectionPool  # noqa: E402
from room_control import RoomServer  # noqa: E402


async def kavo_joins(server, count):
    times = []
    async with KavoConnectionPool() as pool:
        for i in range(count):
            token = server.token("bench-kavo-%d" % i)
            started = time.perf_counter()
            room = server.join(pool, "bench-kavo-%d" % i, token=token)
            await room.joined()
            times.append(time.perf_counter() - started)
            room.close()
    return times


class ReferenceClient(QuicConnectionProtocol):
    """Reads the room stream raw, as the server writes it."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.h3 = H3Connection(self._quic, enable_webtransport=True)
        self.unpacker = msgpack.Unpacker()
        self.joined = asyncio.get_running_loop().create_future()

    def quic_event_received(self, event):
        if isinstance(event, StreamDataReceived) and event.stream_id % 4 == 0 and event.stream_id:
            self.unpacker.feed(event.data)
            for value in self.unpacker:
                if "Joined" in value and not self.joined.done():
                    self.joined.set_result(value)
            return
        self.h3.handle_event(event)


async def reference_joins(server, count):
    config = QuicConfiguration(is_client=True, alpn_protocols=["h3"],
                               max_datagram_frame_size=65536, verify_mode=ssl.CERT_NONE)
    times = []
    for i in range(count):
        token = server.token("bench-aioquic-%d" % i)
        started = time.perf_counter()
        async with connect("127.0.0.1", server.port, configuration=config,
                           create_protocol=ReferenceClient) as client:
            session = client._quic.get_next_available_stream_id()
            client.h3.send_headers(session, [
                (b":method", b"CONNECT"), (b":scheme", b"https"), (b":authority", b"."),
                (b":path", b"/"), (b":protocol", b"webtransport"), (b"origin", b"null")])
            stream = client.h3.create_webtransport_stream(session)
            client._quic.send_stream_data(stream, msgpack.packb({"Room": {"token": token}}))
            client.transmit()
            await asyncio.wait_for(client.joined, 10)
            times.append(time.perf_counter() - started)
    return times


def figures(times):
    ordered = sorted(times)
    p99 = ordered[min(len(ordered) - 1, int(0.99 * len(ordered)))]
    return statistics.median(ordered) * 1000, p99 * 1000


async def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    server = RoomServer()
    try:
        await kavo_joins(server, 5)  # warm-up: runtimes, credentials, the server's code paths
        kavo = figures(await kavo_joins(server, count))
        reference = figures(await reference_joins(server, count))
    finally:
        server.stop()
    print("join_room to joined over %d joins on loopback" % count)
    print("  kavo_voice:        median %6.2f ms   p99 %6.2f ms" % kavo)
    print("  aioquic reference: median %6.2f ms   p99 %6.2f ms" % reference)
    print("  ratio kavo/aioquic: median %.2f   p99 %.2f" % (kavo[0] / reference[0], kavo[1] / reference[1]))


if __name__ == "__main__":
    asyncio.run(main())
