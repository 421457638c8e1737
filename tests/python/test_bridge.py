"""The awaitable bridge, driven through the test-only kavo_voice_testing module."""

import asyncio
import gc
import sys

import pytest

t = pytest.importorskip("kavo_voice_testing")


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 20))


async def settle(predicate, timeout=5.0):
    """Yields to the loop until predicate() holds."""
    loop = asyncio.get_running_loop()
    deadline = loop.time() + timeout
    while not predicate():
        assert loop.time() < deadline, "condition not reached"
        await asyncio.sleep(0.001)


@pytest.mark.parametrize(
    "call",
    [
        lambda: t.Stream().__anext__(),
        lambda: t.JoinWatch().joined(),
        lambda: t.pool_aenter(object()),
        lambda: t.pool_aexit(),
    ],
    ids=["anext", "joined", "aenter", "aexit"],
)
def test_without_running_loop_raises_runtime_error_at_the_call(call):
    with pytest.raises(RuntimeError, match="no running event loop"):
        call()


def test_items_arrive_in_order_one_per_waiter():
    async def main():
        stream = t.Stream()
        for item in ["a", "b", "c"]:
            stream.send(item)
        got = [await stream.__anext__() for _ in range(3)]
        assert stream.queued() == 0
        return got

    assert run(main()) == ["a", "b", "c"]


def test_drained_stream_ends_iteration_on_every_later_call():
    async def main():
        stream = t.Stream()
        stream.send("x")
        stream.send("y")
        stream.close()
        assert stream.send("late") is False
        got = [item async for item in stream]
        for _ in range(3):
            with pytest.raises(StopAsyncIteration):
                await stream.__anext__()
        return got

    assert run(main()) == ["x", "y"]


def test_pending_waiter_ends_when_the_feeder_goes_away():
    async def main():
        stream = t.Stream()
        pending = stream.__anext__()
        await asyncio.sleep(0.01)
        stream.close()
        with pytest.raises(StopAsyncIteration):
            await pending

    run(main())


@pytest.mark.parametrize("cancel", ["timeout", "cancel", "task_cancel"])
def test_cancelled_wait_sets_no_result_and_loses_no_item(cancel):
    async def main():
        stream = t.Stream()
        future = stream.__anext__()
        if cancel == "timeout":
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(future, 0.02)
        elif cancel == "cancel":
            await asyncio.sleep(0.01)
            future.cancel()
            await asyncio.sleep(0)
        else:
            task = asyncio.ensure_future(future)
            await asyncio.sleep(0.01)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
        assert future.cancelled()
        # Sent right after the cancellation, while the native wait may still
        # be parked: the item must reach the next waiter, not the cancelled one.
        stream.send("next")
        assert await stream.__anext__() == "next"
        assert future.cancelled()

    for _ in range(20):
        run(main())


def test_anext_without_await_still_takes_the_item():
    async def main():
        stream = t.Stream()
        first = stream.__anext__()  # never awaited
        stream.send("a")
        await settle(first.done)
        stream.send("b")
        assert await stream.__anext__() == "b"
        assert first.result() == "a"

    run(main())


def test_concurrent_waiters_get_different_items():
    async def main():
        stream = t.Stream()
        waiters = [asyncio.ensure_future(stream.__anext__()) for _ in range(16)]
        await asyncio.sleep(0.01)
        for i in range(16):
            stream.send(str(i))
        return await asyncio.gather(*waiters)

    got = run(main())
    assert sorted(got, key=int) == [str(i) for i in range(16)]


def test_items_from_a_native_thread_arrive_complete_and_in_order():
    items = [str(i) for i in range(2000)]

    async def main():
        stream = t.Stream()
        stream.feed_from_thread(items, 0)
        stream.close()  # the feeder thread keeps its own sender until done
        return [item async for item in stream]

    assert run(main()) == items


def test_joined_resolves_at_once_and_again_with_the_same_tuple():
    async def main():
        watch = t.JoinWatch()
        watch.set_joined(7, "room-1", "acme")
        return await watch.joined(), await watch.joined()

    assert run(main()) == ((7, "room-1", "acme"), (7, "room-1", "acme"))


@pytest.mark.parametrize(
    "steps, outcome",
    [
        ([("set_joined", 42, "r", "c")], (42, "r", "c")),
        ([("set_failed", "token got rejected")], "failed to join room: token got rejected"),
        ([("set_failed", "room closed")], "failed to join room: room closed"),
        ([("drop",)], "room has been closed"),
        ([("set_pending",), ("set_joined", 1, "a", "b")], (1, "a", "b")),
        ([("set_pending",), ("drop",)], "room has been closed"),
    ],
    ids=["joined", "failed", "closed-reason", "dropped", "pending-then-joined", "pending-dropped"],
)
def test_waiting_joined_sees_the_next_outcome(steps, outcome):
    async def main():
        watch = t.JoinWatch()
        waiter = watch.joined()
        await asyncio.sleep(0.01)
        assert not waiter.done()
        for name, *args in steps:
            getattr(watch, name)(*args)
        try:
            return await waiter
        except t.KavoError as error:
            assert error.args == (str(error),)
            return str(error)

    assert run(main()) == outcome


def test_join_errors_are_kavo_errors():
    assert t.KavoError.__name__ == "PyKavoError"
    assert t.KavoError.__module__ == "kavo_voice"


def test_joined_on_a_failed_room_raises_at_once():
    async def main():
        watch = t.JoinWatch()
        watch.set_failed("gone")
        with pytest.raises(t.KavoError, match="^failed to join room: gone$"):
            await watch.joined()

    run(main())


def test_pool_aenter_resolves_to_the_object_and_aexit_to_false():
    async def main():
        pool = object()
        refs = sys.getrefcount(pool)
        for _ in range(50):
            assert await t.pool_aenter(pool) is pool
            assert await t.pool_aexit() is False
        # The references held by native tasks are all released.
        await settle(lambda: (gc.collect(), sys.getrefcount(pool))[1] == refs)

    run(main())


@pytest.mark.parametrize("fail", [t.panic_in_body, t.panic_in_converter], ids=["body", "converter"])
def test_fatal_native_failure_reaches_the_future_as_panic(fail):
    async def main():
        with pytest.raises(t.panic_type()) as caught:
            await fail("invariant broken")
        return caught.value

    error = run(main())
    assert isinstance(error, Exception)
    assert str(error) == "native task failed: invariant broken"


def test_result_is_set_on_the_loop_thread_with_the_callers_context():
    import contextvars
    import threading

    var = contextvars.ContextVar("var", default="unset")

    async def main():
        var.set("caller")
        stream = t.Stream()
        future = stream.__anext__()
        seen = []
        future.add_done_callback(lambda f: seen.append((threading.get_ident(), var.get())))
        stream.send("v")
        assert await future == "v"
        return seen

    assert run(main()) == [(threading.get_ident(), "caller")]


def test_a_read_left_pending_on_a_closed_loop_holds_up_no_later_loop():
    stream = t.Stream()
    abandoned = []

    async def leave_pending():
        abandoned.append(stream.__anext__())  # never awaited; its loop closes

    async def read():
        stream.send("a")
        return await asyncio.wait_for(stream.__anext__(), 5)

    asyncio.run(leave_pending())
    assert asyncio.run(read()) == "a"
    assert not abandoned[0].done()


def test_loops_that_come_and_go_leave_no_descriptor_behind():
    import os

    async def read_twice(stream):
        stream.send("queued")
        assert await stream.__anext__() == "queued"
        waiting = stream.__anext__()  # waits: the loop's wake-up is armed
        stream.feed_from_thread(["later"], 1000)
        assert await waiting == "later"

    def open_descriptors():
        gc.collect()
        return len(os.listdir("/proc/self/fd"))

    asyncio.run(read_twice(t.Stream()))
    before = open_descriptors()
    for _ in range(30):
        asyncio.run(read_twice(t.Stream()))
    assert open_descriptors() <= before + 2
