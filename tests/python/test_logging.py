"""Native log records in Python's logging: the "kavo_voice" logger's level and
handlers decide, a program without logging configuration still sees warnings
on stderr, and a flood of records never holds up the pool thread."""

import asyncio
import logging
import os
import re
import subprocess
import sys
import threading
import time

import pytest

from kavo_voice import KavoConnectionPool

LOGGER = logging.getLogger("kavo_voice")


class Collect(logging.Handler):
    """Keeps every record; while `gate` is set, emit waits until it opens."""

    def __init__(self):
        super().__init__(level=logging.NOTSET)
        self.records = []
        self.changed = threading.Condition()
        self.gate = None

    def emit(self, record):
        if self.gate is not None:
            self.gate.wait()
        with self.changed:
            self.records.append(record)
            self.changed.notify_all()

    def wait_for(self, predicate, timeout=30.0):
        found = self.arrived(predicate, timeout)
        assert found, [r.getMessage() for r in self.records[-10:]]
        return found

    def arrived(self, predicate, timeout):
        """The records that match, once one does; empty after `timeout`."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                found = [r for r in self.records if predicate(r)]
                left = deadline - time.monotonic()
                if found or left <= 0:
                    return found
                self.changed.wait(left)

    def events(self, name):
        with self.changed:
            return [r for r in self.records if getattr(r, "kavo_event", None) == name]


@pytest.fixture
def handler():
    collect = Collect()
    LOGGER.addHandler(collect)
    yield collect
    if collect.gate is not None:
        collect.gate.set()
    LOGGER.removeHandler(collect)
    LOGGER.setLevel(logging.NOTSET)


def test_debug_records_of_a_room_arrive_with_their_fields(room_server, handler):
    LOGGER.setLevel(logging.DEBUG)

    async def main():
        async with KavoConnectionPool() as pool:
            room = room_server.join(pool, "logged")
            await room.joined()
            room.send_rpc({"Ping": {"id": 7}})
            await asyncio.to_thread(
                handler.wait_for, lambda r: getattr(r, "kavo_event", None) == "room.sending_rpc")

    asyncio.run(main())
    sending = handler.events("room.sending_rpc")[0]
    assert sending.levelno == logging.DEBUG
    assert sending.name == "kavo_voice"
    assert "Ping" in sending.kavo_fields["call"]
    assert sending.getMessage().startswith("room.sending_rpc ")
    # Connecting logs at debug too, with the server's address among its fields.
    trying = handler.events("quic.trying")
    assert trying and any(room_server.address.split(":")[0] in str(r.kavo_fields) for r in trying)
    # The warning every attempt logs with certificate checks off arrives as WARNING.
    warning = handler.events("room.tls_certificate_validation_disabled")[0]
    assert warning.levelno == logging.WARNING


def test_the_native_level_follows_a_level_set_later(room_server, handler):
    async def main():
        async with KavoConnectionPool() as pool:
            room = room_server.join(pool, "later")
            await room.joined()
            LOGGER.setLevel(logging.DEBUG)  # after the pool read the level
            # The writer thread reads the level again within about a second.
            for ping in range(200):
                room.send_rpc({"Ping": {"id": ping}})
                if handler.events("room.sending_rpc"):
                    return
                await asyncio.sleep(0.1)
            raise AssertionError("no debug record 20 s after the level changed")

    asyncio.run(main())


CHILD = """
import asyncio, logging, sys
sys.path.insert(0, sys.argv[1])
from room_control import RoomServer
from kavo_voice import KavoConnectionPool

if sys.argv[2] != "unconfigured":
    logging.getLogger("kavo_voice").setLevel(getattr(logging, sys.argv[2]))

async def main():
    server = RoomServer()
    try:
        async with KavoConnectionPool() as pool:
            room = server.join(pool, "quiet")
            await room.joined()
    finally:
        server.stop()

asyncio.run(main())
print("joined")
"""


@pytest.mark.parametrize("level, warned", [
    ("unconfigured", True),  # as before logging reached Python: warnings on stderr
    ("WARNING", True),
    ("ERROR", False),
])
def test_warnings_reach_stderr_unless_the_logger_says_otherwise(level, warned):
    servers = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "servers")
    child = subprocess.run([sys.executable, "-c", CHILD, servers, level], capture_output=True,
                           text=True, timeout=120)
    assert child.returncode == 0, child.stderr
    assert child.stdout == "joined\n"
    line = "WARN kavo_voice room.tls_certificate_validation_disabled"
    assert (line in child.stderr) == warned, child.stderr


def test_a_flood_of_records_never_holds_up_the_pool_thread(room_server, handler):
    LOGGER.setLevel(logging.DEBUG)
    pings = 3000
    first_marker = 1_000_000

    def ping_id(record):
        if getattr(record, "kavo_event", None) != "room.sending_rpc":
            return None
        found = re.fullmatch(r"Ping \{ id: (\d+) \}", record.kavo_fields["call"])
        return int(found.group(1)) if found else None

    def is_marker(record):
        return (ping_id(record) or 0) >= first_marker

    async def main():
        async with KavoConnectionPool() as pool:
            room = room_server.join(pool, "flooded")
            await room.joined()
            # The handler now holds the writer thread: once the queue is full,
            # records are dropped while the pool thread keeps working.
            handler.gate = threading.Event()
            for i in range(pings):
                room.send_rpc({"Ping": {"id": i}})  # one debug record each, on the pool thread
            pongs = 0
            async for rpc in room.rpcs():
                pongs += "Pong" in rpc
                if pongs == pings:
                    break
            handler.gate.set()
            # A marker logged while the queue is still full is dropped like
            # the rest (the batch the handler held may itself have started
            # with a count, with a full queue behind it): it goes again until
            # one arrives. The writer drains the queue in order, so once a
            # marker is in, so is everything logged before it.
            for marker in range(first_marker, first_marker + 60):
                room.send_rpc({"Ping": {"id": marker}})
                if await asyncio.to_thread(handler.arrived, is_marker, 1.0):
                    return
            raise AssertionError("no marker arrived within a minute of the gate opening")

    asyncio.run(asyncio.wait_for(main(), 120))
    dropped = handler.events("log.records_dropped")
    assert dropped and all(r.levelno == logging.WARNING for r in dropped)
    count = sum(int(r.kavo_fields["count"]) for r in dropped)
    delivered = [ping_id(r) for r in handler.events("room.sending_rpc") if not is_marker(r)]
    # What the queue held and the batch in hand arrived, each once; the rest
    # was counted.
    assert len(set(delivered)) == len(delivered) <= 2 * 1024
    assert count >= pings - len(delivered)
