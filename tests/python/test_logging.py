"""Native log records in Python's logging: the "kavo_voice" logger's level and
handlers decide, a program without logging configuration still sees warnings
on stderr, and a flood of records never holds up the pool thread."""

import asyncio
import logging
import os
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
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                found = [r for r in self.records if predicate(r)]
                if found:
                    return found
                left = deadline - time.monotonic()
                assert left > 0, [r.getMessage() for r in self.records[-10:]]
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
    marker = "Ping { id: 999999 }"

    def is_marker(record):
        return getattr(record, "kavo_event", None) == "room.sending_rpc" and \
            record.kavo_fields["call"] == marker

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
            # The count comes with the batch after the one the handler held;
            # once it is in, the queue has room again for the marker, which is
            # logged after everything above: once it arrives, so has the rest.
            await asyncio.to_thread(
                handler.wait_for, lambda r: getattr(r, "kavo_event", None) == "log.records_dropped")
            room.send_rpc({"Ping": {"id": 999999}})
            await asyncio.to_thread(handler.wait_for, is_marker)

    asyncio.run(asyncio.wait_for(main(), 120))
    dropped = handler.events("log.records_dropped")
    assert dropped and all(r.levelno == logging.WARNING for r in dropped)
    count = sum(int(r.kavo_fields["count"]) for r in dropped)
    delivered = len([r for r in handler.events("room.sending_rpc") if not is_marker(r)])
    # What the queue held and the batch in hand arrived; the rest was counted.
    assert delivered <= 2 * 1024
    assert count >= pings - delivered
