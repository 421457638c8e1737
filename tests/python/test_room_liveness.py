"""A room's connection over time: a quiet room stays joined (keep-alive), a
dead server is noticed within the liveness limit, and a room stream the
server stops or resets ends the connection at once."""

import asyncio
import time

import pytest

from room_control import RoomServer
from room_support import next_rpc, rpc_named, run, status_of, statuses_until

from kavo_voice import KavoConnectionPool

# Timing is what these test: keep-alives against the liveness limit.
pytestmark = pytest.mark.alone

LIVENESS_LIMIT_S = 10
QUIET_S = 70  # more than two idle timeouts (30 s)


def join_through(server, relay, pool, room):
    return server.join(pool, room, token=server.token(room, adr=relay.address))


async def pong(stream, room, ping_id, timeout=20):
    """Pings and returns every event up to the Pong."""
    room.send_rpc({"Ping": {"id": ping_id}})
    seen = []
    while "Pong" not in (seen[-1] if seen else {}):
        seen.append(await next_rpc(stream, timeout))
    return seen


def test_quiet_room_stays_joined_on_a_slow_lossy_path(room_server, relay_for):
    """Nothing sent or received for 70 s over 100 ms round trips with 10%
    loss each way: the keep-alive is answered long before the liveness
    limit, so the room keeps its connection and its peer id."""
    relay = relay_for(room_server.port)

    async def main():
        async with KavoConnectionPool() as pool:
            room = join_through(room_server, relay, pool, "quiet")
            stream = room.rpcs()
            own = (await room.joined())[0]
            await statuses_until(stream, "joined")
            await rpc_named(stream, "Joined")
            relay.impair(loss=0.1, delay_ms=50, jitter_ms=10)
            await asyncio.sleep(QUIET_S)
            relay.impair()
            seen = await pong(stream, room, 70)
            return own, room.own_peer_id, seen

    own, own_after, seen = run(main(), timeout=QUIET_S + 60)
    assert own_after == own
    assert [status_of(rpc) for rpc in seen if status_of(rpc)] == []
    assert seen[-1] == {"Pong": {"id": 70}}
    conn = room_server.conn_of(own)
    assert [e["conn"] for e in room_server.events("hello", room="quiet")] == [conn]
    assert room_server.events("closed", conn=conn) == []


def test_killed_server_is_noticed_within_the_liveness_limit_and_the_room_rejoins(relay_for):
    """The server dies without a word behind a relay (no port-unreachable
    reaches the client): "connection lost" comes at most the liveness limit
    after the server was last heard, and the room joins again once a server
    answers at the same address."""
    first = RoomServer()
    second = None
    relay = relay_for(first.port)
    try:
        async def main():
            nonlocal second
            async with KavoConnectionPool() as pool:
                room = join_through(first, relay, pool, "phoenix")
                stream = room.rpcs()
                own = (await room.joined())[0]
                await statuses_until(stream, "joined")
                await asyncio.sleep(3)  # quiet, between two keep-alives
                first.kill_process()
                killed = time.monotonic()
                lost = await statuses_until(stream, "joining", timeout=30)
                noticed_s = time.monotonic() - killed
                second = RoomServer()
                relay.upstream(second.port)
                await statuses_until(stream, "joined", timeout=40)
                return own, lost, noticed_s, (await room.joined())[0]

        own, lost, noticed_s, own_again = run(main(), timeout=120)
        assert lost == [("joining", "connection lost")]
        assert noticed_s <= LIVENESS_LIMIT_S + 2, noticed_s
        # A new server counts peer ids from 1 again: the join it saw is ours.
        assert own == own_again == 1
        assert second.events("joined", peer_id=own_again, room="phoenix")
    finally:
        first.stop()
        if second is not None:
            second.stop()


def test_killed_server_on_loopback_is_noticed_by_port_unreachable():
    """Without a relay the dead port answers with ICMP port unreachable: a
    few of those in a row end the connection before the liveness limit."""
    server = RoomServer()
    try:
        async def main():
            async with KavoConnectionPool() as pool:
                room = server.join(pool, "unreachable")
                stream = room.rpcs()
                await room.joined()
                await statuses_until(stream, "joined")
                server.kill_process()
                killed = time.monotonic()
                lost = await statuses_until(stream, "joining", timeout=30)
                room.close()
                return lost, time.monotonic() - killed

        lost, noticed_s = run(main())
        assert lost == [("joining", "connection lost")]
        assert noticed_s <= LIVENESS_LIMIT_S + 2, noticed_s
    finally:
        server.stop()


@pytest.mark.parametrize("command, sent, text", [
    ("stop_stream", "stop_sent", "sending stopped by peer: error 268"),
    ("reset_stream", "reset_sent", "stream reset by peer: error 268"),
], ids=["stopped", "reset"])
def test_room_stream_the_server_stops_or_resets_ends_the_connection_at_once(
        room_server, command, sent, text, request):
    """No call is written after the stop, and the server keeps its side of
    the stream open: the client still ends the connection as the frame
    arrives, with the server's code (0x10c) in the status."""
    name = request.node.name

    async def main():
        async with KavoConnectionPool() as pool:
            room = room_server.join(pool, name)
            stream = room.rpcs()
            own = (await room.joined())[0]
            await statuses_until(stream, "joined")
            conn = room_server.conn_of(own)
            room_stream = room_server.wait("room_stream", conn=conn)[0]["stream_id"]
            room_server.command(cmd=command, conn=conn, stream_id=room_stream, code=0x10C)
            statuses = await statuses_until(stream, "joined")
            return conn, statuses, room.own_peer_id != own

    conn, statuses, new_peer = run(main())
    assert statuses == [("joining", text), ("joined", "")]
    assert new_peer
    carried_out = room_server.wait(sent, conn=conn)[0]["t"]
    closed = room_server.wait("closed", conn=conn)[0]["t"]
    # The server's own clock, from its stop to the client's close arriving:
    # well under the liveness limit, with room for a loaded machine.
    assert closed - carried_out <= 1.0, closed - carried_out
