"""What a room says when it cannot reach its room server: the address the
token names, in the text of the failure, and the room object's release as
the cause of a room that closed before it was joined."""

import asyncio
import json
import re
import socket

import pytest

from room_control import TRUST_TEST_SERVER
from room_support import drain, next_rpc, run, status_of

from kavo_voice import KavoConnectionPool, KavoError, KavoTokenGenerator

GENERATOR = KavoTokenGenerator.generate()


def sfu_token(address):
    claims = {"uid": "u", "rid": "r", "aud": "sfu", "adr": address}
    return GENERATOR.sign(json.dumps(claims))


async def first_failure(room):
    """The message of the first status after "initial connect": a failed
    attempt's (joining) or the room's end (closed)."""
    stream = room.rpcs()
    while True:
        pair = status_of(await next_rpc(stream, timeout=15))
        if pair is not None and pair != ("joining", "initial connect"):
            return pair[1]


@pytest.fixture
def silent_udp_port():
    """A UDP port on loopback that takes packets and never answers."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sink:
        sink.bind(("127.0.0.1", 0))
        yield sink.getsockname()[1]


@pytest.mark.parametrize("address, message", [
    ("not an address", re.escape("token got rejected: invalid room server address "
                                 "'not an address' in the token: host contains characters "
                                 "outside unreserved ASCII")),
    ("127.0.0.1:99999", re.escape("token got rejected: invalid room server address "
                                  "'127.0.0.1:99999' in the token: port out of range")),
    # The resolver's own text differs with the machine's resolver; what was
    # looked up is ours, the port 4433 when the address names none.
    ("no-such-host.invalid:4433", r".+ \(looking up no-such-host\.invalid:4433\)"),
    ("no-such-host.invalid", r".+ \(looking up no-such-host\.invalid:4433\)"),
    # One attempt's time limit, once: the only slow row.
    ("127.0.0.1:{silent}", r"connect timeout: 127\.0\.0\.1:{silent} did not open the room "
                           r"within 5 s"),
], ids=["no address", "port out of range", "unknown host", "unknown host without port",
        "no answer"])
def test_a_failed_connect_names_the_room_server_address(address, message, silent_udp_port):
    address = address.format(silent=silent_udp_port)
    message = message.format(silent=silent_udp_port)

    async def main():
        async with KavoConnectionPool() as pool:
            room = pool.join_room("gateway.invalid", token=sfu_token(address),
                                  parameters=TRUST_TEST_SERVER)
            return await first_failure(room)

    failure = run(main())
    assert re.fullmatch(message, failure), failure


def test_a_room_object_released_before_the_join_names_its_release():
    async def main():
        async with KavoConnectionPool() as pool:
            token = sfu_token("127.0.0.1:9")
            with pytest.raises(KavoError) as caught:
                await asyncio.wait_for(pool.join_room("gateway.invalid", token=token).joined(), 5)
            # A stream kept alone ends without a closed status: the room that
            # would report it is gone.
            events = await drain(pool.join_room("gateway.invalid", token=token).rpcs())
            return str(caught.value), [status_of(event) for event in events]

    error, statuses = run(main())
    assert error == "room has been closed: the room object was released"
    assert all(status is not None and status[0] != "closed" for status in statuses), statuses


def test_a_pool_shutdown_ends_a_joining_room_without_a_closed_status(silent_udp_port):
    """A shutdown tells the rooms nothing: their streams end, and joined()
    raises "room has been closed" without a cause."""
    async def main():
        pool = KavoConnectionPool()
        room = pool.join_room("gateway.invalid", token=sfu_token(f"127.0.0.1:{silent_udp_port}"),
                              parameters=TRUST_TEST_SERVER)
        stream = room.rpcs()
        assert status_of(await next_rpc(stream)) == ("joining", "initial connect")
        pool.shutdown()
        with pytest.raises(KavoError) as caught:
            await asyncio.wait_for(room.joined(), 5)
        return str(caught.value), await drain(stream)

    error, rest = run(main())
    assert error == "room has been closed"
    assert rest == []


def test_a_pool_shutdown_leaves_a_joined_room_on_its_last_status(room_server):
    async def main():
        pool = KavoConnectionPool()
        room = room_server.join(pool, "shut-down")
        stream = room.rpcs()
        await room.joined()
        pool.shutdown()
        return [status_of(event) for event in await drain(stream)]

    # The room may have seen its connection close ("joining") before its
    # worker was dropped; it never reports "closed".
    statuses = [status for status in run(main()) if status is not None]
    assert ("joined", "") in statuses and statuses[-1][0] in ("joined", "joining"), statuses
