"""KavoConnectionPool: its thread, shutdown and the async context manager."""

import asyncio
import os
import time

import pytest

from room_support import drain, run

from kavo_voice import KavoConnectionPool, KavoError

THREAD_NAME = "kavo connection"


def pool_threads():
    """The ids of the process's threads that carry the pool thread's name."""
    ids = set()
    for task in os.listdir("/proc/self/task"):
        try:
            with open("/proc/self/task/%s/comm" % task) as f:
                if f.read().strip() == THREAD_NAME:
                    ids.add(task)
        except FileNotFoundError:  # the thread ended meanwhile
            pass
    return ids


def until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, what
        time.sleep(0.01)


def new_pool_thread(before):
    """The one pool thread that is not in `before` (it may name itself a
    moment after the pool was made)."""
    until(lambda: len(pool_threads() - before) == 1, 1.0, "no new pool thread")
    return (pool_threads() - before).pop()


def assert_thread_ends(thread_id, timeout):
    until(lambda: not os.path.exists("/proc/self/task/" + thread_id), timeout,
          "pool thread still runs")


@pytest.mark.alone
def test_thread_lives_from_construction_until_shutdown():
    before = pool_threads()
    pool = KavoConnectionPool()
    thread_id = new_pool_thread(before)
    pool.shutdown()
    assert_thread_ends(thread_id, 2.0)

    started = time.monotonic()
    assert pool.shutdown() is None
    assert time.monotonic() - started < 0.1


@pytest.mark.parametrize("kwargs", [{"token": "t"}, {}], ids=["token", "no token"])
def test_join_after_shutdown_is_refused(kwargs):
    pool = KavoConnectionPool()
    pool.shutdown()
    with pytest.raises(KavoError, match="^connection pool has been shut down$"):
        pool.join_room("gateway.invalid", **kwargs)


def test_async_with_gives_the_pool_and_shuts_it_down():
    before = pool_threads()

    async def main():
        async with KavoConnectionPool() as pool:
            assert isinstance(pool, KavoConnectionPool)
            thread_id = new_pool_thread(before)
        return pool, thread_id

    pool, thread_id = run(main())
    assert_thread_ends(thread_id, 2.0)
    with pytest.raises(KavoError, match="connection pool has been shut down"):
        pool.join_room("gateway.invalid", token="t")


def test_aexit_shuts_down_before_its_awaitable_and_resolves_to_false():
    async def main():
        pool = KavoConnectionPool()
        exiting = pool.__aexit__(None, None, None)
        with pytest.raises(KavoError, match="connection pool has been shut down"):
            pool.join_room("gateway.invalid", token="t")
        return await exiting

    assert run(main()) is False


def test_exception_in_async_with_is_not_suppressed():
    async def main():
        async with KavoConnectionPool():
            raise LookupError("mine")

    with pytest.raises(LookupError, match="mine"):
        run(main())


@pytest.mark.alone
def test_shutdown_closes_every_connection_with_bye_and_ends_the_streams(room_server):
    async def main():
        pool = KavoConnectionPool()
        rooms = [room_server.join(pool, "bye-%d" % i) for i in range(3)]
        for room in rooms:
            await room.joined()
        # A fourth room stays pending: the server never answers its hello.
        room_server.answers("silence")
        pending = room_server.join(pool, "bye-pending")
        await room_server.until("hello", room="bye-pending")
        streams = [room.rpcs() for room in rooms + [pending]]

        started = time.monotonic()
        pool.shutdown()
        assert time.monotonic() - started < 2.0

        for stream in streams:
            await drain(stream)
        with pytest.raises(KavoError, match="^room has been closed$"):
            await asyncio.wait_for(pending.joined(), 5)
        return rooms

    run(main())
    joined = [e["conn"] for e in room_server.wait("joined", count=3)]
    for conn in joined:
        closed = room_server.wait("closed", conn=conn)[0]
        assert (closed["error_code"], closed["reason"]) == (0, "bye")

