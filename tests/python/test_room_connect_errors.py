"""What a room says when it cannot reach its room server: what is wrong
with its token, the address the token names, which attempt timed out and
what the kernel said of the port, in the text of the failure, and the room
object's release as the cause of a room that closed before it was joined."""

import asyncio
import json
import re
import socket

import pytest

from room_control import TRUST_TEST_SERVER
from room_support import drain, next_rpc, run, status_of, statuses_until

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


async def join_failure(token):
    """The text joined() raises for a room joined with `token`."""
    async with KavoConnectionPool() as pool:
        room = pool.join_room("gateway.invalid", token=token, parameters=TRUST_TEST_SERVER)
        with pytest.raises(KavoError) as raised:
            await asyncio.wait_for(room.joined(), 10)
        return str(raised.value)


def signed(claims):
    return GENERATOR.sign(json.dumps(claims))


AT = r" at line 1 column \d+"
ADR = "127.0.0.1:9"

# Each way a token can be wrong names its cause after the fixed phrase: the
# claim and what is wrong with it.
TOKEN_CASES = [
    ("no rid", signed({"uid": "u", "aud": "sfu", "adr": ADR}),
     "invalid initial token: token contains invalid json (missing field `rid`{at})"),
    ("no uid", signed({"rid": "r", "aud": "sfu", "adr": ADR}),
     "invalid initial token: token contains invalid json (missing field `uid`{at})"),
    ("aud misspelt", signed({"uid": "u", "rid": "r", "aud": "sfuu", "adr": ADR}),
     "invalid initial token: token contains invalid json (`aud`: unknown variant `sfuu`, "
     "expected `sfu` or `gateway`{at})"),
    ("aud list with a misspelt audience",
     signed({"uid": "u", "rid": "r", "aud": ["sfu", "gatway"], "adr": ADR}),
     "invalid initial token: token contains invalid json (`aud`: unknown variant `gatway`, "
     "expected `sfu` or `gateway`{at})"),
    ("rid of the wrong type", signed({"uid": "u", "rid": 5, "aud": "sfu", "adr": ADR}),
     "invalid initial token: token contains invalid json (`rid`: invalid type: integer `5`, "
     "expected a string{at})"),
    ("claims wrapped in an array", signed([{"uid": "u", "rid": "r", "aud": "sfu", "adr": ADR}]),
     "invalid initial token: token contains invalid json (`uid` (element 0): invalid type: map, "
     "expected a string{at})"),
    ("claims array too short", signed(["u", None, "r"]),
     "invalid initial token: token contains invalid json (invalid length 3, expected struct "
     "Claims with 13 elements{at})"),
    ("claims not json", GENERATOR.sign("uid=u"),
     "invalid initial token: token contains invalid json (expected value{at})"),
    ("no jwt at all", "not-a-token",
     "invalid initial token: token is not formatted correctly (a token is three base64url parts "
     "joined by '.')"),
    ("no adr", signed({"uid": "u", "rid": "r", "aud": "sfu"}),
     "token got rejected: the token names no room server address (adr) and its audience has no "
     "gateway"),
    ("no audience it could go to", signed({"uid": "u", "rid": "r", "aud": [], "adr": ADR}),
     "token got rejected: the token is not meant for the room server (its audience has no sfu) "
     "and its audience has no gateway"),
]


@pytest.mark.parametrize("token, message", [case[1:] for case in TOKEN_CASES],
                         ids=[case[0] for case in TOKEN_CASES])
def test_a_token_that_cannot_join_names_its_cause(token, message):
    failure = run(join_failure(token))
    expected = re.escape("failed to join room: " + message).replace(re.escape("{at}"), AT)
    assert re.fullmatch(expected, failure), failure
    # The texts name claims, never the token.
    assert token not in failure and token.rsplit(".", 1)[-1] not in failure


@pytest.fixture
def silent_udp_port():
    """A UDP port on loopback that takes packets and never answers."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sink:
        sink.bind(("127.0.0.1", 0))
        yield sink.getsockname()[1]


@pytest.mark.parametrize("address, message", [
    ("not an address", re.escape("token got rejected: the token names an invalid room server "
                                 "address (adr) 'not an address' (host contains characters "
                                 "outside unreserved ASCII) and its audience has no gateway")),
    ("127.0.0.1:99999", re.escape("token got rejected: the token names an invalid room server "
                                  "address (adr) '127.0.0.1:99999' (port out of range) and its "
                                  "audience has no gateway")),
    # The resolver's own text differs with the machine's resolver; what was
    # looked up is ours, the port 4433 when the address names none.
    ("no-such-host.invalid:4433", r".+ \(looking up no-such-host\.invalid:4433\)"),
    ("no-such-host.invalid", r".+ \(looking up no-such-host\.invalid:4433\)"),
    # One attempt's time limit, once: the only slow row.
    ("127.0.0.1:{silent}", r"connect timeout: 127\.0\.0\.1:{silent} did not open the room "
                           r"within 5 s \(attempt 1\)"),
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


@pytest.fixture
def closed_udp_port():
    """A UDP port on loopback that nothing listens on: the kernel answers
    each packet with ICMP port unreachable."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@pytest.mark.alone  # three attempts of 5 s each
def test_a_closed_port_names_the_attempt_and_the_kernels_report(closed_udp_port):
    async def main():
        async with KavoConnectionPool() as pool:
            room = pool.join_room("gateway.invalid",
                                  token=sfu_token(f"127.0.0.1:{closed_udp_port}"),
                                  parameters=TRUST_TEST_SERVER)
            statuses = await statuses_until(room.rpcs(), "closed", timeout=10)
            with pytest.raises(KavoError) as raised:
                await room.joined()
            return statuses, str(raised.value)

    def timed_out(attempt):
        return (f"connect timeout: 127.0.0.1:{closed_udp_port} did not open the room within 5 s "
                f"(attempt {attempt}); the kernel reported the port unreachable (ICMP)")

    statuses, error = run(main())
    assert statuses == [("joining", "initial connect"), ("joining", timed_out(1)),
                        ("joining", timed_out(2)), ("closed", timed_out(3))]
    assert error == "failed to join room: " + timed_out(3)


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
    """A shutdown ends a joining room's streams without a closed status, and
    joined() raises "room has been closed" without a cause."""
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

    # The shutdown aborts the pending attempt; the room may see that
    # ("joining") before its worker is dropped, and never reports "closed".
    error, rest = run(main())
    assert error == "room has been closed"
    assert [status_of(event)[0] for event in rest] in ([], ["joining"]), rest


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
