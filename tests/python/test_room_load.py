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
    for items in ends:
        assert [status_of(item) for item in items][:2] == [
            ("joining", "initial connect"), ("joined", "")]

    joined = room_server.wait("joined", count=ROOMS, timeout=30)
    closes = room_server.wait("closed", count=ROOMS, timeout=30)
    assert {event["conn"] for event in closes} == {event["conn"] for event in joined}
    assert {(event["error_code"], event["reason"]) for event in closes} == {(0, "bye")}
