"""Many rooms on one pool at once (a load test, not a timing)."""

import asyncio

from room_support import drain, run, status_of

from kavo_voice import KavoConnectionPool

ROOMS = 200


def test_rooms_on_one_pool_all_join_and_all_end_at_shutdown(room_server):
    async def main():
        pool = KavoConnectionPool()
        rooms = [room_server.join(pool, "load-%d" % i) for i in range(ROOMS)]
        results = await asyncio.wait_for(asyncio.gather(*(room.joined() for room in rooms)), 120)
        streams = [room.rpcs() for room in rooms]
        pool.shutdown()
        ends = await asyncio.gather(*(drain(stream, timeout=10) for stream in streams))
        return results, ends

    results, ends = run(main(), timeout=180)
    assert sorted(room_id for _, room_id, _ in results) == sorted("load-%d" % i for i in range(ROOMS))
    assert len({peer_id for peer_id, _, _ in results}) == ROOMS
    # A slow server may make some first attempts run out of time; they are
    # retried. Nothing ends a room but the shutdown, which reports nothing.
    for items in ends:
        statuses = [status_of(item) for item in items if status_of(item)]
        assert statuses[0] == ("joining", "initial connect") and ("joined", "") in statuses
        assert {status for status, _ in statuses} == {"joining", "joined"}

    for event in room_server.wait("joined", count=ROOMS):
        closed = room_server.wait("closed", conn=event["conn"])[0]
        assert (closed["error_code"], closed["reason"]) == (0, "bye")
