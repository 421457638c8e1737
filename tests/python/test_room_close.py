"""Closing a room, the end of its streams, and its state dump."""

import asyncio
import platform
import time

import pytest

from room_support import assert_keys_ascending, drain, run, statuses_until

from kavo_voice import KavoConnectionPool, KavoError, KavoSocketType

CLOSED = ("closed", "room closed by user request")


@pytest.mark.alone
def test_close_during_a_backoff_wait_closes_at_once(room_server):
    async def main():
        async with KavoConnectionPool() as pool:
            room = room_server.join(pool, "impatient")
            stream = room.rpcs()
            own = (await room.joined())[0]
            # Four quick failures after the loss: the next wait is a second.
            room_server.answers("fin", "fin", "fin", "fin")
            room_server.kill(room_server.conn_of(own))
            await room_server.until("answer", count=4, timeout=15, answer="fin")
            await asyncio.sleep(0.05)
            started = time.monotonic()
            room.close()
            room.close()  # a second close changes nothing
            statuses = await statuses_until(stream, "closed")
            took = time.monotonic() - started
            await asyncio.sleep(1.2)  # past the wait: no attempt follows
            return statuses, took

    statuses, took = run(main())
    assert statuses[-2:] == [("joining", "unexpected end of file"), CLOSED]
    assert took < 0.5
    assert len(room_server.events("hello", room="impatient")) == 5


def test_streams_deliver_what_was_queued_then_end(room_server):
    async def main():
        async with KavoConnectionPool() as pool:
            room = room_server.join(pool, "drained")
            with room as entered:  # leaving the block closes the room
                assert entered is None
                await room.joined()
            rpcs, datagrams = room.rpcs(), room.datagrams()
            queued = await drain(rpcs)
            assert await drain(rpcs) == []  # every later call ends at once
            assert await drain(datagrams) == []
            with pytest.raises(KavoError) as raised:
                await room.joined()
            assert str(raised.value) == ("failed to join room: room closed by user request; "
                                         "the room had been joined before it closed")
            room.send_rpc({"Ping": {"id": 1}})  # after the end: nothing happens
            return queued

    queued = run(main())
    names = [next(iter(rpc)) for rpc in queued]
    assert names == ["RoomStatusChanged", "RoomStatusChanged", "Joined", "RoomStatusChanged"]
    assert queued[-1] == {"RoomStatusChanged": {"message": CLOSED[1], "status": "closed"}}
    assert room_server.events("call") == []


def test_dump_follows_the_room_and_never_shows_the_token(room_server):
    token = room_server.token("dumped")

    async def main():
        async with KavoConnectionPool() as pool:
            room = room_server.join(pool, "dumped", token=token)
            before = room.dump()
            await room.joined()
            joined = room.dump()
            room.close()
            await statuses_until(room.rpcs(), "closed")
            deadline = time.monotonic() + 2
            while not room.dump()["is_closed"]:
                assert time.monotonic() < deadline, "the worker did not end"
                await asyncio.sleep(0.01)
            return room.id, before, joined, room.dump()

    room_id, before, joined, closed = run(main())
    hello = {
        "parameters": {"__internal": {"allow_invalid_certificates": True}},
        "platform_identifiers": ["duru-2.0.0", "linux-" + platform.machine()],
        "token": "<redacted>",
    }
    assert before == {
        "cipher": False, "dropped_datagrams": 0, "gateway": "https://gateway.invalid/",
        "hello": hello, "id": room_id, "is_closed": False, "join": "pending", "own_peer_id": None,
        "refused_sockets": 0, "repeated_key_events": 0, "server_address": None,
        "unopened_datagrams": 0, "unopened_messages": 0,
    }
    peer_id = room_server.wait("joined", room="dumped")[0]["peer_id"]
    assert joined == dict(before, hello=dict(hello, room_id="dumped"), join="joined",
                          own_peer_id=peer_id,
                          server_address="https://%s/" % room_server.address)
    assert closed["join"] == "failed: room closed by user request"
    for dump in (before, joined, closed):
        assert_keys_ascending(dump)
        assert list(dump) == ["cipher", "dropped_datagrams", "gateway", "hello", "id",
                              "is_closed", "join", "own_peer_id", "refused_sockets",
                              "repeated_key_events", "server_address", "unopened_datagrams",
                              "unopened_messages"]
        assert token not in repr(dump)


@pytest.mark.parametrize("count,size", [(1, 10), (20, 20000)], ids=["one small call", "large calls"])
def test_calls_sent_before_close_reach_the_server_in_order(room_server, count, size):
    async def main():
        async with KavoConnectionPool() as pool:
            room = room_server.join(pool, f"orderly-{count}")
            stream = room.rpcs()
            own = (await room.joined())[0]
            conn = room_server.conn_of(own)
            for i in range(count):
                room.send_rpc({"SendMessage": {"peer_ids": [own], "message": f"{i:03d}" + "x" * size}})
            room.close()
            statuses = await statuses_until(stream, "closed")
            return conn, statuses

    conn, statuses = run(main())
    assert statuses[-1] == CLOSED
    calls = room_server.wait("call", count=count, timeout=10, conn=conn)
    assert len(calls) == count
    for i, call in enumerate(calls):
        assert (f"{i:03d}xxxx").encode().hex() in call["raw"]


# close() does not wait for the worker, yet the room answers as closed at
# once: a socket made now would lose what it sends, and the join tuple would
# hide the end that every later joined() reports.
def test_a_close_is_seen_at_once_by_create_socket_and_joined(room_server):
    async def main():
        async with KavoConnectionPool() as pool:
            ann = room_server.join(pool, "closing")
            await ann.joined()
            bob = room_server.join(pool, "closing")
            bob_id = (await bob.joined())[0]
            ann.close()
            errors = []
            for kind in (KavoSocketType.Reliable, KavoSocketType.Unreliable):
                with pytest.raises(KavoError) as raised:
                    ann.create_socket(bob_id, kind)
                errors.append(str(raised.value))
            with pytest.raises(KavoError) as raised:
                await ann.joined()
            return errors, str(raised.value)

    errors, joined = run(main())
    assert errors == ["failed to create socket; the room is not connected: "
                      "room has been closed"] * 2
    assert joined == ("failed to join room: room closed by user request; "
                      "the room had been joined before it closed")
