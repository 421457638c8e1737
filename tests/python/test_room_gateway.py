"""Rooms whose token is meant for the gateway: the token exchange before the
room server, the reading of the gateway's replies, tokens meant for both,
and leaving while the gateway keeps a request waiting."""

import asyncio
import logging
import os
import shutil
import socket
import subprocess
import sys
import time

import pytest

from child_env import sanitizer_env, server_env
from room_control import TRUST_TEST_SERVER, RoomServer
from room_support import rpc_named, run, statuses_until

from kavo_voice import KavoConnectionPool

BODY = '{"jsonrpc":"2.0","id":1,"method":"Connect","params":{"protocol":"quic"}}'


def reply(token):
    return {"jsonrpc": "2.0", "id": 1, "result": {"token": token}}


def headers_of(request):
    return {name.lower(): value for name, value in request["headers"]}


def hello_tokens(room_server, room, count=0):
    """The tokens of the hellos for `room`, once `count` of them were seen
    (the server's reports reach this process on a thread of their own)."""
    if count:
        room_server.wait("hello", count, room=room)
    return [event["value"]["Room"]["token"] for event in room_server.events("hello", room=room)]


def gateway_requests(gateway_server, count):
    """Every request the gateway saw, once `count` of them were reported."""
    if count:
        gateway_server.wait("gateway ", count)
    return gateway_server.requests()


async def join_through(pool, gateway_url, token, parameters=None):
    room = pool.join_room(gateway_url, token=token,
                          parameters={**(parameters or {}), **TRUST_TEST_SERVER})
    return room, room.rpcs()


def test_gateway_token_is_fetched_with_one_exact_request_and_joins(room_server, gateway_server):
    caller = room_server.token("gw-join", aud="gateway")
    room_token = room_server.token("gw-join", uid="from-gateway")
    renewed = room_server.token("gw-join", uid="renewed")
    url = gateway_server.url(200, reply(room_token))

    async def main():
        async with KavoConnectionPool() as pool:
            room, stream = await join_through(pool, url, caller)
            statuses = await statuses_until(stream, "joined")
            own = (await room.joined())[0]
            room_server.reconnect_token(room_server.conn_of(own), renewed)
            assert await rpc_named(stream, "NewReconnectToken") == {"token": renewed}
            shown = repr(room) + repr(room.dump()) + repr(stream)
            return statuses, shown

    statuses, shown = run(main())
    assert statuses == [("joining", "initial connect"), ("joined", "")]
    [request] = gateway_requests(gateway_server, 1)
    assert request["method"] == "POST"
    assert request["target"] == url.split(str(gateway_server.port), 1)[1]
    assert request["version"] == "HTTP/1.1"
    assert headers_of(request) == {
        "authorization": "Bearer " + caller,
        "content-type": "application/json",
        "user-agent": "varn-client-lib/2.1.0",
        "content-length": "72",
        "host": "127.0.0.1:%d" % gateway_server.port,
        "accept": "*/*",
        "connection": "close",
    }
    assert request["body"] == BODY and len(BODY) == 72
    assert hello_tokens(room_server, "gw-join", 1) == [room_token]
    for token in (caller, room_token, renewed):
        assert token not in shown


def signed_with_line_feed(token):
    # Only the header and payload are decoded: the room client takes the
    # token, but it cannot stand in a header.
    return token + "\n"


@pytest.mark.parametrize("case", [
    "rejected", "token_not_text", "not_json", "not_json_not_found", "error_status",
    "error_status_no_token", "same_claims", "undecodable",
    "line_feed", "empty_audience", "gateway_audience", "caller_empty_audience",
])
def test_gateway_replies(room_server, gateway_server, case):
    room = "gw-" + case
    caller = room_server.token(room, aud="gateway")
    good = room_server.token(room, uid="from-gateway")
    status, body, requests, expected = {
        "rejected": (200, {"error": {"code": 7, "message": "denied"}}, 1, "denied"),
        # A reply that gives no token names its status (which is not checked).
        "token_not_text": (200, {"result": {"token": 5}}, 1, "response is not valid (HTTP 200)"),
        "not_json": (200, b"<html>busy</html>", 1, "gateway returned invalid json; "
                     "expected value at line 1 column 1 (HTTP 200)"),
        "not_json_not_found": (404, b"\n", 1, "gateway returned invalid json; "
                               "EOF while parsing a value at line 2 column 0 (HTTP 404)"),
        "error_status": (500, reply(good), 1, None),
        "error_status_no_token": (503, {"busy": True}, 1, "response is not valid (HTTP 503)"),
        # Not an authorization failure: a new room tries three times.
        "same_claims": (200, reply(caller), 3, "received similar token"),
        "undecodable": (200, reply("room-token"), 1, "gateway returned invalid token: token is "
                        "not formatted correctly (a token is three base64url parts joined by "
                        "'.')"),
        "line_feed": (200, reply(good), 0, "authorization contains invalid characters"),
        "empty_audience": (200, reply(room_server.token(room, aud=[])), 1,
                           "token got rejected: the gateway's token is not meant for the room "
                           "server (its audience has no sfu)"),
        # Another token that still needs the gateway: not asked twice in one attempt.
        "gateway_audience": (200, reply(room_server.token(room, uid="other", aud="gateway")), 1,
                             "token got rejected: the gateway's token is not meant for the room "
                             "server (its audience has no sfu)"),
        # A token that is for neither audience is not sent anywhere.
        "caller_empty_audience": (200, reply(good), 0,
                                  "token got rejected: the token is not meant for the room "
                                  "server (its audience has no sfu) and its audience has no "
                                  "gateway"),
    }[case]
    if case == "line_feed":
        caller = signed_with_line_feed(caller)
    elif case == "caller_empty_audience":
        caller = room_server.token(room, aud=[])
    url = gateway_server.url(status, body)

    async def main():
        async with KavoConnectionPool() as pool:
            joined, stream = await join_through(pool, url, caller)
            return await statuses_until(stream, "joined" if expected is None else "closed")

    statuses = run(main())
    if expected is None:
        assert statuses[-1] == ("joined", "")
        assert hello_tokens(room_server, room, 1) == [good]
    else:
        assert statuses[-1] == ("closed", expected)
        assert hello_tokens(room_server, room) == []
    assert len(gateway_requests(gateway_server, requests)) == requests


def test_unreachable_gateway_is_no_authorization_failure(room_server):
    # Nothing listens there: each attempt fails to connect, which says
    # nothing about the token, so a new room tries three times.
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    caller = room_server.token("gw-unreachable", aud="gateway")

    async def main():
        async with KavoConnectionPool() as pool:
            room, stream = await join_through(pool, "http://127.0.0.1:%d/" % port, caller)
            return await statuses_until(stream, "closed")

    statuses = run(main())
    assert [status for status, _ in statuses] == ["joining"] * 3 + ["closed"]
    for _, message in statuses[1:]:
        assert message.startswith("failed to connect: 127.0.0.1:%d" % port), message


# The gateway's token may be meant for both too: receiving it starts a new
# count of direct attempts, so it goes straight to its server.
@pytest.mark.parametrize("gateway_token_aud", ["sfu", ["sfu", "gateway"]])
def test_dual_audience_token_goes_direct_three_times_then_through_the_gateway(
        room_server, gateway_server, gateway_token_aud):
    other = RoomServer()
    try:
        # Meant for both: straight to the first server while it answers.
        dual = room_server.token("gw-dual", aud=["sfu", "gateway"])
        from_gateway = other.token("gw-dual", uid="from-gateway", aud=gateway_token_aud)
        url = gateway_server.url(200, reply(from_gateway))

        async def main():
            async with KavoConnectionPool() as pool:
                room, stream = await join_through(pool, url, dual)
                await statuses_until(stream, "joined")
                own = (await room.joined())[0]
                assert gateway_server.requests() == []
                room_server.answers("fin", "fin", "fin")
                room_server.kill(room_server.conn_of(own))
                statuses = await statuses_until(stream, "joined", timeout=15)
                return statuses, room.dump()["server_address"]

        statuses, address = run(main())
        assert statuses == [("joining", "connection lost")] + \
            [("joining", "unexpected end of file")] * 3 + [("joined", "")]
        room_server.wait("connection", 4)
        assert len(room_server.events("connection")) == 4
        [request] = gateway_requests(gateway_server, 1)
        assert headers_of(request)["authorization"] == "Bearer " + dual
        assert [e["value"]["Room"]["token"] for e in other.wait("hello")] == [from_gateway]
        assert address == "https://%s/" % other.address
    finally:
        other.stop()


@pytest.mark.alone
@pytest.mark.parametrize("leave", ["close", "shutdown"])
def test_hanging_gateway_does_not_delay_leaving(room_server, gateway_server, leave):
    caller = room_server.token("gw-hang", aud="gateway")

    async def main():
        pool = KavoConnectionPool()
        room, stream = await join_through(pool, gateway_server.hang_url(), caller)
        assert await statuses_until(stream, "joining") == [("joining", "initial connect")]
        await asyncio.to_thread(gateway_server.wait, "gateway ")
        started = time.monotonic()
        if leave == "close":
            room.close()
            statuses = await statuses_until(stream, "closed")
            took = time.monotonic() - started
            pool.shutdown()
        else:
            pool.shutdown()
            took = time.monotonic() - started
            statuses = None
        return statuses, took

    statuses, took = run(main())
    assert took < 1.0
    if statuses is not None:
        assert statuses == [("closed", "room closed by user request")]
    # The request is abandoned, not left open.
    gateway_server.wait("closed /reply/hang", timeout=2)


_HTTPS_JOIN = """
import asyncio, sys
from kavo_voice import KavoConnectionPool
gateway, token, parameters = sys.argv[1], sys.argv[2], eval(sys.argv[3])

async def main():
    async with KavoConnectionPool() as pool:
        room = pool.join_room(gateway, token=token, parameters=parameters)
        print(await asyncio.wait_for(room.joined(), 20))

asyncio.run(main())
"""

# Where GnuTLS reads the operating system's CAs.
_SYSTEM_CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"


def _in_own_mount_namespace(argv):
    """argv run in user and mount namespaces of its own, by any user;
    nothing mounted there is seen outside."""
    return ["unshare", "--user", "--map-root-user", "--mount"] + argv


def _namespaces_available():
    try:
        return subprocess.run(_in_own_mount_namespace(["true"]), capture_output=True,
                              env=server_env()).returncode == 0
    except OSError:
        return False


@pytest.mark.skipif(not os.path.exists(_SYSTEM_CA_BUNDLE) or not _namespaces_available(),
                    reason="trusting only the test gateway's CA needs user and mount namespaces")
def test_bare_gateway_host_is_reached_over_https(room_server, tmp_path):
    from gateway_control import GatewayServer

    gateway = GatewayServer(tls=True)
    try:
        # The joining process sees the gateway's CA, and only it, where the
        # system's CAs are; the machine's own bundle stays as it is.
        bundle = tmp_path / "ca-certificates.crt"
        shutil.copyfile(gateway.ca_file, bundle)
        caller = room_server.token("gw-https", aud="gateway")
        room_token = room_server.token("gw-https", uid="from-gateway")
        # No scheme: the room client goes to https:// on its own.
        bare = gateway.url(200, reply(room_token), host="localhost").split("://", 1)[1]
        join = (["env"] + ["%s=%s" % item for item in sanitizer_env().items()]
                + [sys.executable, "-c", _HTTPS_JOIN, bare, caller, repr(TRUST_TEST_SERVER)])
        trusting = ["sh", "-c", 'mount --bind "$1" "$2" && shift 2 && exec "$@"', "sh",
                    str(bundle), _SYSTEM_CA_BUNDLE] + join
        done = subprocess.run(_in_own_mount_namespace(trusting), capture_output=True, text=True,
                              timeout=60, env=server_env())
        assert done.returncode == 0, done.stderr
        assert "'gw-https'" in done.stdout
        [request] = gateway_requests(gateway, 1)
        assert headers_of(request)["authorization"] == "Bearer " + caller
        assert hello_tokens(room_server, "gw-https", 1) == [room_token]
    finally:
        gateway.stop()


def test_a_plain_http_gateway_is_warned_about_once_per_room(room_server, gateway_server,
                                                            kavo_records):
    logging.getLogger("kavo_voice").setLevel(logging.INFO)
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        unreachable = probe.getsockname()[1]
    tokens = [room_server.token("gw-plain", aud="gateway"),
              room_server.token("gw-plain", uid="from-gateway")]
    url = gateway_server.url(200, reply(tokens[1]))

    async def main():
        async with KavoConnectionPool() as pool:
            # Three attempts at a gateway that is not there: one warning.
            retried, stream = await join_through(
                pool, "http://127.0.0.1:%d/" % unreachable, tokens[0])
            await statuses_until(stream, "closed")
            # Another room through a plain gateway warns again.
            through, stream = await join_through(pool, url, tokens[0])
            await statuses_until(stream, "joined")
            # Straight to the room server: the gateway is never asked.
            direct = room_server.join(pool, "gw-plain")
            direct_stream = direct.rpcs()
            await direct.joined()
            for room, events in ((through, stream), (direct, direct_stream)):
                room.close()
                await statuses_until(events, "closed")
            return [room.id for room in (retried, through, direct)]

    ids = run(main())

    # Records come in the order they were made: once each room's
    # "room.closed" is in, so are its earlier records.
    def closed():
        return {str(r.kavo_fields["room"]) for r in kavo_records.named("room.closed")}
    kavo_records.wait_until(lambda: {str(i) for i in ids} <= closed())
    warnings = kavo_records.named("room.gateway_without_tls")
    assert sorted(str(r.kavo_fields["room"]) for r in warnings) == sorted(map(str, ids[:2]))
    assert all(r.levelno == logging.WARNING for r in warnings)
    assert all(r.kavo_fields["host"] == "127.0.0.1" for r in warnings)
    assert len(kavo_records.named("room.connecting_to_gateway")) == 4  # three attempts, then one
    for record in kavo_records.records:
        shown = record.getMessage() + repr(record.kavo_fields)
        assert not any(token in shown for token in tokens), shown
