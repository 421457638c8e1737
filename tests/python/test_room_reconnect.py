"""Staying joined through connection losses, with backoff, and giving up by
the rules."""

import asyncio

import msgpack
import pytest

from room_support import rpc_named, run, statuses_until

from kavo_voice import KavoConnectionPool, KavoError

EOF = "unexpected end of file"  # the room stream ended without an answer
BACKOFF_S = [0.1, 0.2, 0.2, 0.5, 1.0, 2.0]


def hellos(server, room, count):
    """The hellos of `room`, once `count` of them were seen; no more came."""
    seen = server.wait("hello", count=count, room=room)
    assert len(server.events("hello", room=room)) == count
    return seen


def assert_delays(server, conns, start_t, expected):
    """Each connection of `conns` began `expected` seconds (scaled by the
    backoff's random factor of 0.9 to 1.1) after the failure before it; the
    first failure is at `start_t`, the others when the server answered.
    A busy machine may add to a delay, never take from it: the margin
    above still tells each step of the table from the next."""
    failed_at = start_t
    for conn, delay in zip(conns, expected):
        began = server.wait("connection", conn=conn)[0]["t"]
        assert 0.9 * delay - 0.01 <= began - failed_at <= 1.1 * delay + 0.2, (conn, began - failed_at)
        failed_at = server.wait("answer", conn=conn)[0]["t"]


def test_lost_connection_rejoins_with_the_new_token_default_mask_and_user_data(room_server):
    async def main():
        async with KavoConnectionPool() as pool:
            room = room_server.join(pool, "rejoin", user_data={"v": 1}, channel_masks={0: 5, 7: 9})
            stream = room.rpcs()
            first_id = (await room.joined())[0]
            conn = room_server.conn_of(first_id)
            room.set_channel_masks({0: 3, 4: 8}, reset=False)
            room.send_rpc({"ChangeSelf": {"user_data": {"v": 2}}})
            await room_server.until("call", count=2, conn=conn)
            token = room_server.token("rejoin", uid="renewed")
            room_server.reconnect_token(conn, token)
            assert await rpc_named(stream, "NewReconnectToken") == {"token": token}

            room_server.kill(conn)
            statuses = await statuses_until(stream, "joined")
            joined = await rpc_named(stream, "Joined")
            result = await room.joined()
            return first_id, token, statuses, joined, result

    first_id, token, statuses, joined, (own_peer_id, room_id, _) = run(main())
    assert statuses == [("joining", "connection lost"), ("joined", "")]
    assert own_peer_id == joined["own_peer_id"] != first_id
    assert room_id == "rejoin"

    first, second = [event["value"]["Room"] for event in hellos(room_server, "rejoin", 2)]
    assert first["channel_masks"] == [[0, 5]]
    assert bytes.fromhex(first["user_data"]["bin"]) == msgpack.packb({"v": 1})
    assert second["token"] == token
    assert second["channel_masks"] == [[0, 3]]
    assert bytes.fromhex(second["user_data"]["bin"]) == msgpack.packb({"v": 2})


def test_reconnect_delays_follow_the_backoff_table(room_server):
    async def main():
        async with KavoConnectionPool() as pool:
            room = room_server.join(pool, "backoff")
            stream = room.rpcs()
            own = (await room.joined())[0]
            conn = room_server.conn_of(own)
            room_server.answers("fin", "fin", "fin", "fin")
            room_server.kill(conn)
            await statuses_until(stream, "joined")  # the first join
            return conn, await statuses_until(stream, "joined", timeout=15)

    conn, statuses = run(main())
    assert statuses == [("joining", "connection lost")] + [("joining", EOF)] * 4 + [("joined", "")]
    conns = [event["conn"] for event in hellos(room_server, "backoff", 6)]
    assert conns[0] == conn
    killed_t = room_server.events("killed", conn=conn)[0]["t"]
    assert_delays(room_server, conns[1:], killed_t, BACKOFF_S[:5])


GIVE_UP = [
    pytest.param(False, ["reject:denied"], [("closed", "open room was rejected: denied")],
                 id="rejected before the first join"),
    pytest.param(False, ["fin", "reject:denied"],
                 [("joining", EOF), ("closed", "open room was rejected: denied")],
                 id="first authorization failure before the first join"),
    pytest.param(False, ["fin", "fin", "fin"], [("joining", EOF), ("joining", EOF), ("closed", EOF)],
                 id="three failures before the first join"),
    pytest.param(True, ["reject:a", "fin", "reject:b", "fin", "reject:c"],
                 [("joining", "connection lost"), ("joining", "open room was rejected: a"),
                  ("joining", EOF), ("joining", "open room was rejected: b"), ("joining", EOF),
                  ("closed", "open room was rejected: c")],
                 id="third authorization failure after a join"),
]


@pytest.mark.parametrize("join_first, answers, expected", GIVE_UP)
def test_give_up(room_server, join_first, answers, expected):
    async def main():
        async with KavoConnectionPool() as pool:
            if not join_first:
                room_server.answers(*answers)
            room = room_server.join(pool, "give-up")
            stream = room.rpcs()
            if join_first:
                own = (await room.joined())[0]
                room_server.answers(*answers)
                room_server.kill(room_server.conn_of(own))
            statuses = await statuses_until(stream, "closed", timeout=15)
            with pytest.raises(KavoError) as raised:
                await asyncio.wait_for(room.joined(), 5)
            await asyncio.sleep(0.3)  # no attempt follows
            return statuses, str(raised.value)

    statuses, error = run(main())
    assert statuses == ([("joining", "initial connect")] + [("joined", "")] * join_first + expected)
    # A room that had been joined says so: its join was not refused.
    rejoined = "; the room had been joined before it closed" if join_first else ""
    assert error == "failed to join room: " + expected[-1][1] + rejoined
    conns = [event["conn"] for event in hellos(room_server, "give-up", len(answers) + join_first)]
    if not join_first:
        assert_delays(room_server, conns[1:],
                      room_server.events("answer")[0]["t"], BACKOFF_S)


def test_lost_connection_forgets_the_own_peer_id_until_the_next_join(room_server):
    async def main():
        async with KavoConnectionPool() as pool:
            room = room_server.join(pool, "forgetful")
            stream = room.rpcs()
            own = (await room.joined())[0]
            assert room.own_peer_id == own and room.dump()["own_peer_id"] == own
            room_server.answers("silence")  # the next attempt hangs
            room_server.kill(room_server.conn_of(own))
            await statuses_until(stream, "joined")
            assert await statuses_until(stream, "joining") == [("joining", "connection lost")]
            await room_server.until("hello", count=2, room="forgetful")
            dump = room.dump()
            forgotten = (room.own_peer_id, room.customer, dump["own_peer_id"],
                         dump["server_address"], dump["join"])
            room.close()
            assert (await statuses_until(stream, "closed"))[-1] == ("closed", "room closed by user request")
            return forgotten

    assert run(main()) == (None, None, None, None, "pending")
