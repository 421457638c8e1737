"""aioquic's own client, the peer our transport benchmark compares with.

Same modes and output as the native transport_bench (one JSON line):

  peer_client.py echo <port> <bytes>          {"mb_per_s": ...}
  peer_client.py idle-memory <port> <n>       {"kib_per_connection": ...}
  peer_client.py datagrams <port> <idle> <n>  {"cpu_us_per_datagram": ...}
"""

import asyncio
import json
import os
import resource
import ssl
import sys
import time

from aioquic.asyncio import connect
from aioquic.asyncio.protocol import QuicConnectionProtocol
from aioquic.quic.configuration import QuicConfiguration
from aioquic.quic.events import DatagramFrameReceived


class BenchProtocol(QuicConnectionProtocol):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.datagrams = asyncio.Queue()

    def quic_event_received(self, event):
        if isinstance(event, DatagramFrameReceived):
            self.datagrams.put_nowait(event.data)
        super().quic_event_received(event)


def configuration():
    config = QuicConfiguration(is_client=True, alpn_protocols=["h3"],
                               max_datagram_frame_size=65535)
    config.verify_mode = ssl.CERT_NONE
    config.server_name = "localhost"
    return config


def resident_kib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


async def echo(port, size):
    async with connect("127.0.0.1", port, configuration=configuration()) as client:
        reader, writer = await client.create_stream()
        start = time.monotonic()

        async def send():
            block = b"\x5a" * (64 << 10)
            left = size
            while left:
                n = min(left, len(block))
                writer.write(block[:n])
                await writer.drain()
                left -= n
            writer.write_eof()

        sender = asyncio.ensure_future(send())
        received = 0
        while True:
            chunk = await reader.read(64 << 10)
            if not chunk:
                break
            received += len(chunk)
        await sender
        seconds = time.monotonic() - start
        assert received == size, "short echo"
        print(json.dumps({"mb_per_s": round(size / seconds / 1e6, 2)}))


async def idle_memory(port, count):
    async def one():
        manager = connect("127.0.0.1", port, configuration=configuration())
        return manager, await manager.__aenter__()

    warm = await one()
    before = resident_kib()
    held = [await one() for _ in range(count)]
    await asyncio.sleep(0.5)
    after = resident_kib()
    print(json.dumps({"kib_per_connection": round((after - before) / count, 1)}))
    for manager, _ in held + [warm]:
        await manager.__aexit__(None, None, None)


async def datagrams(port, idle_streams, count):
    async with connect("127.0.0.1", port, configuration=configuration(),
                       create_protocol=BenchProtocol) as client:
        await asyncio.sleep(0.2)
        payload = b"\x42" * 200
        in_flight = 16
        start = resource.getrusage(resource.RUSAGE_SELF)
        sent = received = 0
        while received < count:
            while sent < count and sent - received < in_flight:
                client._quic.send_datagram_frame(payload)
                sent += 1
            client.transmit()
            await client.datagrams.get()
            received += 1
        end = resource.getrusage(resource.RUSAGE_SELF)
        cpu = (end.ru_utime - start.ru_utime) + (end.ru_stime - start.ru_stime)
        print(json.dumps({"cpu_us_per_datagram": round(cpu / count * 1e6, 3)}))


def main():
    mode, port = sys.argv[1], int(sys.argv[2])
    args = [int(a) for a in sys.argv[3:]]
    runner = {"echo": echo, "idle-memory": idle_memory, "datagrams": datagrams}[mode]
    asyncio.run(runner(port, *args))


if __name__ == "__main__":
    main()
