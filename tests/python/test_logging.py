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

import pytest

from kavo_voice import KavoConnectionPool

LOGGER = logging.getLogger("kavo_voice")


def test_debug_records_of_a_room_arrive_with_their_fields(room_server, kavo_records):
    LOGGER.setLevel(logging.DEBUG)

    async def main():
        async with KavoConnectionPool() as pool:
            room = room_server.join(pool, "logged")
            await room.joined()
            room.send_rpc({"Ping": {"id": 7}})
            await asyncio.to_thread(
                kavo_records.wait_for, lambda r: getattr(r, "kavo_event", None) == "room.sending_rpc")

    asyncio.run(main())
    sending = kavo_records.named("room.sending_rpc")[0]
    assert sending.levelno == logging.DEBUG
    assert sending.name == "kavo_voice"
    assert "Ping" in sending.kavo_fields["call"]
    assert sending.getMessage().startswith("room.sending_rpc ")
    # Connecting logs at debug too, with the server's address among its fields.
    trying = kavo_records.named("quic.trying")
    assert trying and any(room_server.address.split(":")[0] in str(r.kavo_fields) for r in trying)
    # The warning every attempt logs with certificate checks off arrives as WARNING.
    warning = kavo_records.named("room.tls_certificate_validation_disabled")[0]
    assert warning.levelno == logging.WARNING


def test_the_native_level_follows_a_level_set_later(room_server, kavo_records):
    async def main():
        async with KavoConnectionPool() as pool:
            room = room_server.join(pool, "later")
            await room.joined()
            LOGGER.setLevel(logging.DEBUG)  # after the pool read the level
            # The writer thread reads the level again within about a second.
            for ping in range(200):
                room.send_rpc({"Ping": {"id": ping}})
                if kavo_records.named("room.sending_rpc"):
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


EXIT_CHILD = """
import logging, sys, threading, time
from kavo_voice import KavoAudioDecoderConfig, KavoDecoder, KavoViConfig

taken, logged = threading.Event(), threading.Event()


# Holds the first record until the program has logged the rest, and then a
# while longer: the rest is still queued when the exit begins.
class SlowFirst(logging.StreamHandler):
    def emit(self, record):
        if not taken.is_set():
            taken.set()
            logged.wait(60)
            time.sleep(0.5)
        super().emit(record)


handler = SlowFirst(sys.stdout)
handler.setFormatter(logging.Formatter("handled %(levelname)s %(message)s"))
logging.basicConfig(handlers=[handler])
pipeline = KavoDecoder(KavoAudioDecoderConfig(stereo=True)).pipeline
effect = pipeline.insert_vi(0, KavoViConfig())
for n in range(int(sys.argv[1])):  # a warning each, then the exit
    pipeline.set_vi_config(effect, KavoViConfig(attenuation_limit_db=0.0))
    if n == 0 and not taken.wait(60):
        raise SystemExit("the first warning never reached the handler")
logged.set()
"""


def test_a_warning_logged_just_before_exit_reaches_the_handlers():
    """Records still queued when the interpreter exits are handed to the
    handlers before logging shuts down, not dropped or written past them:
    each of a burst logged as the program's last act, while the handler is
    still busy with the first."""
    warnings = 50
    child = subprocess.run([sys.executable, "-c", EXIT_CHILD, str(warnings)], capture_output=True,
                           text=True, timeout=120)
    assert child.returncode == 0, child.stderr
    handled = child.stdout.count("handled WARNING voice_isolation.attenuation_limit_too_strong")
    assert handled == warnings, (child.stdout, child.stderr)


def test_a_flood_of_records_never_holds_up_the_pool_thread(room_server, kavo_records):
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

    def is_ping(wanted):
        return lambda record: ping_id(record) == wanted

    def is_drop_count(record):
        return getattr(record, "kavo_event", None) == "log.records_dropped"

    async def main():
        async with KavoConnectionPool() as pool:
            room = room_server.join(pool, "flooded")
            await room.joined()
            # Once a marker logged now has arrived, the writer has caught up:
            # no count of drops from before the flood is pending.
            room.send_rpc({"Ping": {"id": first_marker}})
            await asyncio.to_thread(kavo_records.wait_for, is_ping(first_marker))
            counts_before = kavo_records.named("log.records_dropped")
            # The handler now holds the writer thread, and the flood starts
            # only once it holds a batch: one taken before the flood, so no
            # count leads it, and the flood's first count comes with the queue
            # the flood filled. Once the queue is full, records are dropped
            # while the pool thread keeps working.
            kavo_records.gate = threading.Event()
            room.send_rpc({"Ping": {"id": first_marker + 1}})
            assert await asyncio.to_thread(kavo_records.holding.wait, 30)
            for i in range(pings):
                room.send_rpc({"Ping": {"id": i}})  # one debug record each, on the pool thread
            pongs = 0
            async for rpc in room.rpcs():
                pongs += "Pong" in rpc
                if pongs == pings:
                    break
            kavo_records.gate.set()
            # The writer takes the count of the drops together with the whole
            # queue, so once the count arrives the queue the flood filled is
            # taken and has room: one marker logged now must arrive.
            await asyncio.to_thread(
                kavo_records.wait_for, lambda r: is_drop_count(r) and r not in counts_before)
            room.send_rpc({"Ping": {"id": first_marker + 2}})
            await asyncio.to_thread(kavo_records.wait_for, is_ping(first_marker + 2))

    asyncio.run(asyncio.wait_for(main(), 120))
    assert sorted(ping_id(r) for r in kavo_records.records if is_marker(r)) == [
        first_marker, first_marker + 1, first_marker + 2]
    dropped = kavo_records.named("log.records_dropped")
    assert dropped and all(r.levelno == logging.WARNING for r in dropped)
    count = sum(int(r.kavo_fields["count"]) for r in dropped)
    delivered = [ping_id(r) for r in kavo_records.named("room.sending_rpc") if not is_marker(r)]
    # What the queue held arrived, each once; the rest was counted.
    assert len(set(delivered)) == len(delivered) <= 1024
    assert count >= pings - len(delivered)
