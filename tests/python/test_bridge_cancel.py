"""A stream's __anext__ cancelled at any moment takes no item: nothing is lost or duplicated.

Items come from a native thread while consumers keep calling __anext__ and
cancelling some of the calls at one chosen moment; together they must receive
every item exactly once, in order.
"""

import asyncio
import itertools
import random
import time

import pytest

t = pytest.importorskip("kavo_voice_testing")

ITEMS = [str(i) for i in range(4000)]
FEED_INTERVAL_US = 20  # the feeder's first pace; rounds that hit too seldom slow it
SLOWEST_FEED_US = 2000
SPINS = random.Random(7)
CANCEL_SHARE = 0.3
MIN_HITS = 20  # times a test's moment must be hit, over at most ROUNDS rounds
ROUNDS = 12


# Each moment gets the stream and a fresh __anext__ future, tries to cancel
# the future at that moment, and says whether the moment was hit.


async def at_the_call(stream, future):
    return future.cancel()


async def after_one_loop_step(stream, future):
    # As a timeout that expires while the native side is still busy.
    await asyncio.sleep(0)
    return future.cancel()


async def while_waiting(stream, future):
    # Some loop steps later, as a timeout does (asyncio's own timers cannot
    # be shorter than the selector's millisecond).
    for _ in range(SPINS.randint(2, 30)):
        await asyncio.sleep(0)
    return future.cancel()


async def right_after_an_item_arrived(stream, future):
    # Blocks the loop until an item has reached the channel, so its wake-up
    # is posted but not yet run, then cancels.
    deadline = time.monotonic() + 1
    while not future.done() and stream.queued() == 0 and time.monotonic() < deadline:
        time.sleep(0)
    return stream.queued() > 0 and future.cancel()


def cancelling_converter(current, hits):
    """Converts an item and, for every third one, cancels the future it is for."""

    def convert(item):
        if int(item) % 3 == 0 and current and not current[0].done():
            current[0].cancel()
            hits.append(item)
        return item

    return convert


async def no_cancel(stream, future):
    return False


async def consume(stream, moment, rng, current):
    got, hits = [], 0
    while True:
        future = stream.__anext__()
        current[:] = [future]
        if rng.random() < CANCEL_SHARE:
            hits += await moment(stream, future)
        if future.cancelled():
            continue
        try:
            got.append(await future)
        except asyncio.CancelledError:
            continue  # cancelled by the converter
        except StopAsyncIteration:
            return got, hits


@pytest.mark.parametrize(
    "moment",
    [at_the_call, after_one_loop_step, while_waiting, right_after_an_item_arrived, "conversion"],
    ids=["at-the-call", "after-one-loop-step", "while-waiting", "right-after-arrival",
         "during-conversion"],
)
def test_cancelled_anext_takes_no_item(moment):
    async def main(rng, interval_us):
        current, converter_hits = [], []
        if moment == "conversion":
            stream = t.Stream(convert=cancelling_converter(current, converter_hits))
            how = no_cancel
        else:
            stream = t.Stream()
            how = moment
        stream.feed_from_thread(ITEMS, interval_us)
        stream.close()  # ends once the feeding thread is done
        got, hits = await consume(stream, how, rng, current)
        return got, hits + len(converter_hits)

    # Whether a moment is hit depends on how the consumer keeps pace with the
    # feeding thread: one that falls behind (a slow machine, a sanitizer, a
    # busy neighbour) finds items already queued and its calls done before
    # they can be cancelled. A round that hit too seldom halves the feeder's
    # pace for the next, so the moment is reached at any speed. Every round
    # must hand out every item once, in order.
    rng, hits, interval_us = random.Random(24), 0, FEED_INTERVAL_US
    for _ in range(ROUNDS):
        got, round_hits = asyncio.run(asyncio.wait_for(main(rng, interval_us), 60))
        assert len(got) == len(ITEMS)
        assert got == ITEMS
        hits += round_hits
        if hits >= MIN_HITS:
            break
        if round_hits < MIN_HITS // 4:
            interval_us = min(interval_us * 2, SLOWEST_FEED_US)
    assert hits >= MIN_HITS, "the moment was hardly ever hit"


def test_concurrent_consumers_with_timeouts_share_the_items_in_call_order():
    calls = itertools.count()

    async def consumer(stream, rng, out):
        while True:
            order = next(calls)
            try:
                item = await asyncio.wait_for(stream.__anext__(), rng.choice([0.0001, 0.001, 1]))
            except asyncio.TimeoutError:
                continue
            except StopAsyncIteration:
                return
            out.append((order, item))

    async def main():
        stream = t.Stream()
        stream.feed_from_thread(ITEMS, FEED_INTERVAL_US)
        stream.close()
        out = []
        await asyncio.gather(*(consumer(stream, random.Random(i), out) for i in range(4)))
        return out

    out = asyncio.run(asyncio.wait_for(main(), 60))
    assert sorted(item for _, item in out) == sorted(ITEMS)
    # Items went to the calls in the order the calls were made.
    assert [item for _, item in sorted(out)] == ITEMS
