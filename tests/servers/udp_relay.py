"""A UDP relay on loopback that impairs the path between a QUIC client and a
server: loss, delay with jitter, duplication, a blackhole, and a switch to
another server.

Run as a child process (UdpRelay below starts it). It prints JSON lines:

  {"event": "listening", "port": 40000}
  {"event": "impaired", ...}      after each "impair" command, what now holds

and takes JSON command lines on stdin:

  {"cmd": "impair", "loss": 0.1, "delay_ms": 50, "jitter_ms": 25, "duplicate": 0.0}
      each way: drop with probability `loss`, hold each packet for
      delay_ms +- jitter_ms (uniform; packets may overtake each other), send
      it twice with probability `duplicate`; "blackhole": true drops all
  {"cmd": "upstream", "port": 4433}   later packets go to this server port
  {"cmd": "quit"}

Each client address gets a socket of its own towards the server, so the
server sees one peer per client, as through a NAT.
"""

import asyncio
import json
import os
import random
import subprocess
import sys
import threading
import time

from server_common import emit, read_commands

HOST = "127.0.0.1"


class Impairment:
    def __init__(self):
        self.loss = 0.0
        self.delay_ms = 0.0
        self.jitter_ms = 0.0
        self.duplicate = 0.0
        self.blackhole = False
        self.rng = random.Random()

    def delays_s(self):
        """When (seconds from now) to send a packet's copies; none to drop it."""
        if self.blackhole or self.rng.random() < self.loss:
            return []
        copies = 2 if self.rng.random() < self.duplicate else 1
        return [max(0.0, self.delay_ms + self.rng.uniform(-self.jitter_ms, self.jitter_ms)) / 1000
                for _ in range(copies)]


class Upstream(asyncio.DatagramProtocol):
    """The relay's socket towards the server for one client."""

    def __init__(self, relay, client):
        self.relay = relay
        self.client = client
        self.transport = None

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, addr):
        self.relay.forward(lambda: self.relay.transport.sendto(data, self.client))

    def error_received(self, exc):
        pass  # the server is gone or not yet there: the packet is lost


class Relay(asyncio.DatagramProtocol):
    def __init__(self, upstream_port):
        self.upstream_port = upstream_port
        self.impairment = Impairment()
        self.upstreams = {}  # client address -> Upstream
        self.transport = None

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, addr):
        upstream = self.upstreams.get(addr)
        if upstream is None:
            upstream = self.upstreams[addr] = Upstream(self, addr)
            asyncio.ensure_future(self.open_upstream(upstream))
        self.forward(lambda: upstream.transport and upstream.transport.sendto(
            data, (HOST, self.upstream_port)))

    async def open_upstream(self, upstream):
        loop = asyncio.get_running_loop()
        await loop.create_datagram_endpoint(lambda: upstream, local_addr=(HOST, 0))

    def forward(self, send):
        loop = asyncio.get_running_loop()
        for delay in self.impairment.delays_s():
            if delay == 0:
                send()
            else:
                loop.call_later(delay, send)

    def command(self, cmd):
        if cmd["cmd"] == "impair":
            imp = self.impairment
            imp.loss = cmd.get("loss", 0.0)
            imp.delay_ms = cmd.get("delay_ms", 0.0)
            imp.jitter_ms = cmd.get("jitter_ms", 0.0)
            imp.duplicate = cmd.get("duplicate", 0.0)
            imp.blackhole = cmd.get("blackhole", False)
            emit(event="impaired", loss=imp.loss, delay_ms=imp.delay_ms,
                 jitter_ms=imp.jitter_ms, duplicate=imp.duplicate, blackhole=imp.blackhole)
        elif cmd["cmd"] == "upstream":
            self.upstream_port = cmd["port"]
            emit(event="upstream", port=self.upstream_port)


async def main():
    loop = asyncio.get_running_loop()
    _, relay = await loop.create_datagram_endpoint(lambda: Relay(int(sys.argv[1])),
                                                   local_addr=(HOST, 0))
    emit(event="listening", port=relay.transport.get_extra_info("sockname")[1])
    stop = asyncio.Event()
    read_commands(stop, relay.command)
    await stop.wait()


class UdpRelay:
    """The relay as a child process, in front of the server on `port`."""

    def __init__(self, port, timeout=20.0):
        self._process = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), str(port)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        self._lines = []
        self._changed = threading.Condition()
        threading.Thread(target=self._read, name="udp relay", daemon=True).start()
        self.port = self._wait("listening", timeout)["port"]
        self.address = "%s:%d" % (HOST, self.port)

    def _read(self):
        for line in self._process.stdout:
            with self._changed:
                self._lines.append(json.loads(line))
                self._changed.notify_all()

    def _wait(self, name, timeout):
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                for event in self._lines:
                    if event["event"] == name:
                        self._lines.remove(event)
                        return event
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("udp relay: no %s event" % name)
                self._changed.wait(left)

    def _command(self, **cmd):
        self._process.stdin.write(json.dumps(cmd) + "\n")
        self._process.stdin.flush()

    def impair(self, **impairment):
        """Sets the impairment of both ways (see the module text); returns
        once the relay applies it."""
        self._command(cmd="impair", **impairment)
        self._wait("impaired", 10.0)

    def upstream(self, port):
        """Later packets go to the server on `port`."""
        self._command(cmd="upstream", port=port)
        self._wait("upstream", 10.0)

    def stop(self):
        if self._process.poll() is None:
            try:
                self._command(cmd="quit")
                self._process.wait(5)
            except (OSError, subprocess.TimeoutExpired):
                self._process.kill()
                self._process.wait()


if __name__ == "__main__":
    asyncio.run(main())
