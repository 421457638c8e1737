"""Helpers of the room tests (test_room_*.py), which run against the room
server of tests/servers (the `room_server` fixture of conftest.py)."""

import asyncio

import pytest

import kavo_voice

if not hasattr(kavo_voice, "KavoConnectionPool"):
    pytest.skip("the module does not offer rooms yet", allow_module_level=True)


def run(coro, timeout=60):
    return asyncio.run(asyncio.wait_for(coro, timeout))


async def joined_room(server, pool, name):
    """A room joined on the server, its server connection and call stream."""
    room = server.join(pool, name)
    rpcs = room.rpcs()
    own = (await room.joined())[0]
    return room, server.conn_of(own), rpcs


async def next_rpc(stream, timeout=10):
    return await asyncio.wait_for(stream.__anext__(), timeout)


def status_of(rpc):
    """(status, message) of a RoomStatusChanged event, else None."""
    changed = rpc.get("RoomStatusChanged")
    return None if changed is None else (changed["status"], changed["message"])


async def statuses_until(stream, final, timeout=10):
    """The (status, message) pairs on `stream` up to and including the first
    whose status is `final`; other events are skipped."""
    seen = []
    while not seen or seen[-1][0] != final:
        pair = status_of(await next_rpc(stream, timeout))
        if pair is not None:
            seen.append(pair)
    return seen


async def until_status(cipher, peer_id, status, timeout=10):
    """Waits until `cipher` reads `peer_id` as `status`."""
    loop = asyncio.get_running_loop()
    deadline = loop.time() + timeout
    while cipher.peer_status(peer_id) != status:
        assert loop.time() < deadline, "peer %d stays %r" % (peer_id, cipher.peer_status(peer_id))
        await asyncio.sleep(0.02)


async def rpc_named(stream, name, timeout=10):
    """The payload of the next event named `name`; events before it are skipped."""
    while True:
        rpc = await next_rpc(stream, timeout)
        if name in rpc:
            return rpc[name]


async def drain(stream, timeout=5):
    """Every item left on a stream that must end."""
    return [item async for item in _bounded(stream, timeout)]


async def _bounded(stream, timeout):
    while True:
        try:
            yield await asyncio.wait_for(stream.__anext__(), timeout)
        except StopAsyncIteration:
            return


def assert_keys_ascending(value):
    if isinstance(value, dict):
        assert list(value) == sorted(value), value
        for item in value.values():
            assert_keys_ascending(item)
    elif isinstance(value, list):
        for item in value:
            assert_keys_ascending(item)
