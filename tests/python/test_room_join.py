"""Joining a room: the statuses and events a program sees, the join result,
and the hello and CONNECT the server receives."""

import platform
import re
import subprocess
import sys

import msgpack

from room_support import assert_keys_ascending, next_rpc, rpc_named, run

from kavo_voice import KavoConnectionPool

PLATFORM_IDENTIFIERS = ["duru-2.0.0", "linux-" + platform.machine()]


def test_join_reports_statuses_then_joined_then_the_peers_present(room_server):
    async def main():
        async with KavoConnectionPool() as pool:
            ann = room_server.join(pool, "lobby", user_data={"name": "ann", "level": 3})
            ann_id = (await ann.joined())[0]
            bob = room_server.join(pool, "lobby", user_data=[1, "b"])
            bob_id = (await bob.joined())[0]

            carl = room_server.join(pool, "lobby", token=room_server.token("lobby", cid="acme"))
            stream = carl.rpcs()
            rpcs = [await next_rpc(stream) for _ in range(5)]
            result = await carl.joined()
            assert await carl.joined() == result  # a joined room answers again at once

            # Keys come in ascending order at every level, whatever the server sent.
            conn = room_server.conn_of(result[0])
            room_server.send_event(conn, {"Custom": {"z": 1, "a": {"y": [{"d": 0, "c": 1}], "b": 2}}})
            custom = await rpc_named(stream, "Custom")
            return ann_id, bob_id, rpcs, result, custom

    ann_id, bob_id, rpcs, (own_peer_id, room_id, customer), custom = run(main())
    assert rpcs[:2] == [
        {"RoomStatusChanged": {"message": "initial connect", "status": "joining"}},
        {"RoomStatusChanged": {"message": "", "status": "joined"}},
    ]
    assert rpcs[2] == {"Joined": {"customer": "acme", "own_peer_id": own_peer_id, "room_id": "lobby"}}
    assert rpcs[3:] == [
        {"PeerJoined": {"peer_id": ann_id, "user_data": {"level": 3, "name": "ann"}}},
        {"PeerJoined": {"peer_id": bob_id, "user_data": [1, "b"]}},
    ]
    assert (room_id, customer) == ("lobby", "acme")
    assert room_server.wait("joined", count=3, room="lobby")[2]["peer_id"] == own_peer_id
    assert custom == {"a": {"b": 2, "y": [{"c": 1, "d": 0}]}, "z": 1}
    assert_keys_ascending(rpcs + [custom])


def test_a_later_joined_event_on_the_connection_changes_nothing(room_server):
    # Only the connection's first Joined says who the room is on it: a later
    # one (here with an own_peer_id of 2**32 + 5, which names no peer) still
    # reaches the program, but the own peer id and the join state stay.
    async def main():
        async with KavoConnectionPool() as pool:
            room = room_server.join(pool, "lobby")
            stream = room.rpcs()
            result = await room.joined()
            assert room.own_peer_id == result[0]
            await rpc_named(stream, "Joined")
            bogus = {"customer": "other", "own_peer_id": 2**32 + 5, "room_id": "elsewhere"}
            room_server.send_event(room_server.conn_of(result[0]), {"Joined": bogus})
            assert await rpc_named(stream, "Joined") == bogus
            assert room.own_peer_id == result[0]
            assert await room.joined() == result

    run(main())


def test_server_receives_the_exact_hello_and_connect(room_server):
    token = room_server.token("by-token")

    async def main():
        async with KavoConnectionPool() as pool:
            room = room_server.join(pool, token=token, room_name="named",
                                    user_data={"name": "ann", "level": 3},
                                    parameters={"b": "x", "a": 1}, channel_masks={0: 5, 7: 9})
            await room.joined()
            other = room_server.join(pool, "other")
            await other.joined()

    run(main())
    hello = room_server.wait("hello", room="named")[0]
    # The peer-7 mask does not reach the server, nor does "__internal".
    assert bytes.fromhex(hello["raw"]) == msgpack.packb({"Room": {
        "token": token,
        "room_id": "named",
        "user_data": msgpack.packb({"level": 3, "name": "ann"}),
        "parameters": {"a": 1, "b": "x"},
        "channel_masks": [[0, 5]],
        "platform_identifiers": PLATFORM_IDENTIFIERS,
    }})

    connects = [room_server.events("connect", conn=room_server.wait("hello", room=name)[0]["conn"])[0]
                for name in ("named", "other")]
    headers = connects[0]["headers"]
    path = headers[3][1]
    assert headers == [
        [":method", "CONNECT"], [":scheme", "https"], [":authority", "."], [":path", path],
        [":protocol", "webtransport"], ["origin", "null"],
    ]
    prefix = "/?api-version=v2&version=2.1.0&platform=%s-linux&uid=" % platform.machine()
    assert path.startswith(prefix)
    assert re.fullmatch(r"[0-9A-F]{8}(-[0-9A-F]{4}){4}-[0-9A-F]{8}", path[len(prefix):])
    assert connects[1]["headers"] == headers  # one client id for the whole process


def test_hello_from_an_authorization_object_appends_the_platform(room_server):
    token = room_server.token("authorized")

    async def main():
        async with KavoConnectionPool() as pool:
            room = pool.join_room("gateway.invalid", authorization={
                "token": token, "parameters": {"__internal": {"allow_invalid_certificates": True}},
                "platform_identifiers": ["a"]})
            await room.joined()

    run(main())
    hello = room_server.wait("hello", room="authorized")[0]
    assert bytes.fromhex(hello["raw"]) == msgpack.packb(
        {"Room": {"token": token, "platform_identifiers": ["a"] + PLATFORM_IDENTIFIERS}})


CHILD = """
import asyncio, sys
from kavo_voice import KavoConnectionPool

async def main():
    async with KavoConnectionPool() as pool:
        room = pool.join_room("gateway.invalid", token=sys.argv[1],
                              parameters={"__internal": {"allow_invalid_certificates": True}})
        try:
            await asyncio.wait_for(room.joined(), 10)
        except Exception as error:
            print(error)

asyncio.run(main())
"""


def test_the_token_never_reaches_the_log(room_server):
    token = room_server.token("secretive")
    room_server.answers("fin", "reject:no")
    child = subprocess.run([sys.executable, "-c", CHILD, token], capture_output=True, text=True,
                           timeout=60)
    assert child.stdout == "failed to join room: open room was rejected: no\n"
    signature = token.rsplit(".", 1)[1]
    assert signature not in child.stderr
    room_server.wait("hello", count=2, room="secretive")
