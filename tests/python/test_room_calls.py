"""Calls and channel masks: their bytes at the server, their effect on the
other peers of the room, and the calls that must never leave."""

import asyncio

import msgpack
import pytest

from room_support import next_rpc, rpc_named, run, status_of, statuses_until

from kavo_voice import KavoCipher, KavoConnectionPool, KavoError


def test_calls_and_masks_reach_the_server_byte_for_byte(room_server):
    async def main():
        async with KavoConnectionPool() as pool:
            room = room_server.join(pool, "calls")
            stream = room.rpcs()
            own = (await room.joined())[0]
            room.send_rpc({"Ping": {"id": 300}})
            room.set_channel_masks({0: 3})
            room.set_channel_masks({7: 1, 0: 2**64 - 1}, reset=False)
            room.set_channel_masks({})
            room.send_rpc({"ChangeSelf": {"user_data": {"x": 1}, "tags": ["t"]}})
            room.send_rpc({"SendMessage": {"peer_ids": [own], "message": "hi"}})
            calls = await room_server.until("call", count=6, conn=room_server.conn_of(own))
            pong = await rpc_named(stream, "Pong")
            message = await rpc_named(stream, "MessageReceived")
            return own, calls, pong, message

    own, calls, pong, message = run(main())
    assert [bytes.fromhex(call["raw"]) for call in calls] == [
        bytes.fromhex("81a450696e6781a26964cd012c"),
        msgpack.packb({"SetChannelMasks": {"masks": [[0, 3]], "reset": True}}),
        msgpack.packb({"SetChannelMasks": {"masks": [[7, 1], [0, 2**64 - 1]], "reset": False}}),
        msgpack.packb({"SetChannelMasks": {"masks": [], "reset": True}}),
        msgpack.packb({"ChangeSelf": {"user_data": msgpack.packb({"x": 1}), "tags": ["t"]}}),
        msgpack.packb({"SendMessage": {"peer_ids": [own], "message": msgpack.packb("hi")}}),
    ]
    assert pong == {"id": 300}
    assert message == {"message": "hi", "sender_peer_id": own}


def test_changes_and_messages_reach_the_other_peer(room_server):
    async def main():
        async with KavoConnectionPool() as pool:
            ann = room_server.join(pool, "relay", user_data="ann")
            ann_id = (await ann.joined())[0]
            bob = room_server.join(pool, "relay")
            bob_stream = bob.rpcs()
            bob_id = (await bob.joined())[0]
            assert await rpc_named(bob_stream, "PeerJoined") == {"peer_id": ann_id, "user_data": "ann"}

            ann.send_rpc({"ChangeSelf": {"user_data": {"mood": "glad"}}})
            ann.send_rpc({"SendMessage": {"peer_ids": [bob_id], "message": {"text": "hi"}}})
            ann.send_rpc({"SendMessage": {"message": [1, 2]}})  # to every other peer
            got = [await next_rpc(bob_stream) for _ in range(3)]
            ann.close()
            got.append(await rpc_named(bob_stream, "PeerLeft"))
            return ann_id, got

    ann_id, got = run(main())
    assert got == [
        {"PeerChanged": {"peer_id": ann_id, "user_data": {"mood": "glad"}}},
        {"MessageReceived": {"message": {"text": "hi"}, "sender_peer_id": ann_id}},
        {"MessageReceived": {"message": [1, 2], "sender_peer_id": ann_id}},
        {"peer_id": ann_id},
    ]


def test_calls_sent_while_connecting_never_arrive(room_server):
    async def main():
        async with KavoConnectionPool() as pool:
            room = room_server.join(pool, "early")
            stream = room.rpcs()
            room.send_rpc({"Ping": {"id": 1}})  # before the first connection
            own = (await room.joined())[0]
            await statuses_until(stream, "joined")
            conn = room_server.conn_of(own)
            room.send_rpc({"Ping": {"id": 2}})
            await room_server.until("call", conn=conn)

            room_server.kill(conn)
            assert (await statuses_until(stream, "joining"))[-1] == ("joining", "connection lost")
            room.send_rpc({"Ping": {"id": 3}})  # during the reconnect's backoff wait
            await statuses_until(stream, "joined")
            own = (await room.joined())[0]
            room.send_rpc({"Ping": {"id": 4}})
            await room_server.until("call", conn=room_server.conn_of(own))
            await asyncio.sleep(0.2)

    run(main())
    ids = [call["value"]["Ping"]["id"] for call in room_server.events("call")]
    assert ids == [2, 4]


@pytest.mark.parametrize("rpc", [
    {"Nope": {}},
    {"Ping": {"id": -1}},
    {"Ping": {}},
    "Ping",
    {"SetChannelMasks": {"masks": [[1]]}},
    {"Ping": {"id": 1}, "SendMessage": {"message": 1}},
    {"Ping": [1, 2]},
], ids=["unknown call", "negative id", "missing id", "bare name", "short mask pair", "two calls",
        "long list"])
def test_text_that_is_not_a_call_is_refused_and_nothing_is_sent(room_server, rpc, request):
    async def main():
        async with KavoConnectionPool() as pool:
            room = room_server.join(pool, request.node.name)  # a room of its own
            stream = room.rpcs()
            await statuses_until(stream, "joined")
            with pytest.raises(KavoError, match="^invalid rpc format: "):
                room.send_rpc(rpc)
            with pytest.raises(TypeError):
                room.send_rpc({"Ping": {"id": object()}})
            room.send_rpc({"Ping": {"id": 9}})
            rpcs = [await next_rpc(stream)]
            while "Pong" not in rpcs[-1]:
                rpcs.append(await next_rpc(stream))
            # Still on the first connection: no status change came between.
            assert [next(iter(rpc)) for rpc in rpcs] == ["Joined", "Pong"]

    run(main())
    room_server.wait("call", value={"Ping": {"id": 9}})  # every call before it was read too
    assert [call["value"] for call in room_server.events("call")] == [{"Ping": {"id": 9}}]


FRAME_LIMIT = 16 * 1024 * 1024
# A call leaves this much of the frame for the server's event around what
# it carries.
CALL_LIMIT = FRAME_LIMIT - 64
CALL_REFUSED = ("call is longer than the room stream's limit of 16777216 bytes, "
                "less 64 for the server's relay")
USER_DATA_REFUSED = ("failed to join room: user data is longer than the room stream's limit "
                     "of 16777216 bytes, less 64 for the server's relay")
# A SendMessage to nobody of a str message of n bytes takes 42 + n bytes on
# the room stream: the call's map and names, the bin and str headers.
SEND_MESSAGE_BYTES = 42
# A ChangeSelf of only a str user data of n bytes takes 33 + n bytes.
CHANGE_SELF_BYTES = 33
# What a cipher's sealing adds at most to a message and to user data.
MESSAGE_SEAL_BYTES = 35
USER_DATA_SEAL_BYTES = 69
# A SetChannelMasks of n pairs (n past 65,535) takes 36 + 15 n bytes when
# each pair is a peer id past 65,535 and a mask past 32 bits.
SET_CHANNEL_MASKS_BYTES = 36
MASK_PAIR_BYTES = 15


def message_of(length):
    return {"SendMessage": {"peer_ids": [], "message": "a" * length}}


def user_data_of(length):
    return {"ChangeSelf": {"user_data": "a" * length}}


def sending(call, length):
    return lambda room: room.send_rpc(call(length))


def masks_of(pairs):
    return lambda room: room.set_channel_masks({2**16 + peer: 2**32 for peer in range(pairs)})


# The longest str message and user data (alone in its ChangeSelf) that
# send_rpc accepts, in a room without and with a cipher.
LARGEST = {
    (message_of, False): CALL_LIMIT - SEND_MESSAGE_BYTES,
    (message_of, True): CALL_LIMIT - SEND_MESSAGE_BYTES - MESSAGE_SEAL_BYTES,
    (user_data_of, False): CALL_LIMIT - CHANGE_SELF_BYTES,
    (user_data_of, True): CALL_LIMIT - CHANGE_SELF_BYTES - USER_DATA_SEAL_BYTES,
}


@pytest.mark.parametrize("cipher, send", [
    (False, sending(message_of, LARGEST[message_of, False] + 1)),
    (True, sending(message_of, LARGEST[message_of, True] + 1)),
    (True, sending(user_data_of, LARGEST[user_data_of, True] + 1)),
    (False, sending(message_of, 3 * FRAME_LIMIT)),
    # The fewest such pairs past the limit: one pair fewer fits.
    (False, masks_of((CALL_LIMIT - SET_CHANNEL_MASKS_BYTES) // MASK_PAIR_BYTES + 1)),
], ids=["one byte over", "over once sealed", "user data over once sealed", "far over", "masks"])
def test_a_call_past_the_frame_limit_raises_and_the_room_stays(room_server, cipher, send, request):
    async def main():
        async with KavoConnectionPool() as pool:
            kwargs = {"cipher": KavoCipher("pw")} if cipher else {}
            room = room_server.join(pool, request.node.name, **kwargs)
            stream = room.rpcs()
            own = (await room.joined())[0]
            with pytest.raises(KavoError) as raised:
                send(room)
            assert str(raised.value) == CALL_REFUSED
            room.send_rpc({"Ping": {"id": 9}})
            rpcs = [await next_rpc(stream)]
            while "Pong" not in rpcs[-1]:
                rpcs.append(await next_rpc(stream))
            # Still the first connection, under the same peer id.
            assert [next(iter(rpc)) for rpc in rpcs if "RoomStatusChanged" not in rpc] == [
                "Joined", "Pong"]
            assert [rpc["RoomStatusChanged"]["status"] for rpc in rpcs
                    if "RoomStatusChanged" in rpc] == ["joining", "joined"]
            assert (await room.joined())[0] == own

    run(main())
    room_server.wait("call", value={"Ping": {"id": 9}})
    assert [call["value"] for call in room_server.events("call")] == [{"Ping": {"id": 9}}]


async def assert_on_first_connection(room, stream, ping_id):
    """The room answers a Ping, and no status change but those of its first
    join comes before the Pong."""
    room.send_rpc({"Ping": {"id": ping_id}})
    rpc = await next_rpc(stream, timeout=30)
    while "Pong" not in rpc:
        assert status_of(rpc) in (None, ("joining", "initial connect"), ("joined", "")), rpc
        rpc = await next_rpc(stream, timeout=30)


@pytest.mark.parametrize("cipher", [False, True], ids=["clear", "sealed"])
@pytest.mark.parametrize("call", [message_of, user_data_of], ids=["message", "user data"])
def test_the_largest_call_accepted_reaches_the_peers_whole(room_server, call, cipher, request):
    """The relayed event of the longest call send_rpc takes (one byte more
    is refused) still fits the peers' frame limit: it arrives whole, and no
    peer reconnects, nor does a newcomer whom the server tells the stored
    user data."""
    largest = LARGEST[call, cipher]

    async def main():
        async with KavoConnectionPool() as pool:
            def join():
                kwargs = {"cipher": KavoCipher("pw")} if cipher else {}
                room = room_server.join(pool, request.node.name, **kwargs)
                return room, room.rpcs()

            (ann, ann_stream), (bob, bob_stream) = join(), join()
            ann_id = (await ann.joined())[0]
            await bob.joined()
            assert (await rpc_named(bob_stream, "PeerJoined"))["peer_id"] == ann_id
            with pytest.raises(KavoError, match="^call is longer than"):
                ann.send_rpc(call(largest + 1))
            ann.send_rpc(call(largest))
            rooms = [(ann, ann_stream), (bob, bob_stream)]
            if call is message_of:
                got = await rpc_named(bob_stream, "MessageReceived", timeout=30)
                assert got == {"message": "a" * largest, "sender_peer_id": ann_id}
            else:
                got = await rpc_named(bob_stream, "PeerChanged", timeout=30)
                assert got == {"peer_id": ann_id, "user_data": "a" * largest}
                carl, carl_stream = join()
                await carl.joined()
                announced = [await rpc_named(carl_stream, "PeerJoined", timeout=30)
                             for _ in range(2)]
                assert {"peer_id": ann_id, "user_data": "a" * largest} in announced
                rooms.append((carl, carl_stream))
            for ping_id, (room, stream) in enumerate(rooms):
                await assert_on_first_connection(room, stream, ping_id)
            return len(rooms)

    rooms = run(main(), timeout=120)
    assert len(room_server.events("connection")) == rooms
    assert room_server.events("refused") == []


@pytest.mark.parametrize("cipher", [False, True], ids=["clear", "sealed"])
def test_join_user_data_that_could_not_be_relayed_fails_the_join(room_server, cipher, request):
    """User data is held at the join to what a ChangeSelf of it alone may
    carry: one byte more, or 17 MB, fails joined() before anything is sent,
    and the members stay on their connections."""
    largest = LARGEST[user_data_of, cipher]

    async def main():
        async with KavoConnectionPool() as pool:
            def join(length=None):
                kwargs = {"cipher": KavoCipher("pw")} if cipher else {}
                if length is not None:
                    kwargs["user_data"] = "a" * length
                room = room_server.join(pool, request.node.name, **kwargs)
                return room, room.rpcs()

            ann, ann_stream = join()
            await ann.joined()
            for length in (largest + 1, 17_000_000):
                refused, _ = join(length)
                with pytest.raises(KavoError) as raised:
                    await refused.joined()
                assert str(raised.value) == USER_DATA_REFUSED
            bob, bob_stream = join(largest)
            bob_id = (await bob.joined())[0]
            got = await rpc_named(ann_stream, "PeerJoined", timeout=30)
            assert got == {"peer_id": bob_id, "user_data": "a" * largest}
            for ping_id, (room, stream) in enumerate([(ann, ann_stream), (bob, bob_stream)]):
                await assert_on_first_connection(room, stream, ping_id)

    run(main(), timeout=120)
    # The refused rooms never connected.
    assert len(room_server.events("connection")) == 2
    assert room_server.events("refused") == []


@pytest.mark.parametrize("masks, error", [
    ({-1: 1}, OverflowError),
    ({2**32: 1}, OverflowError),
    ({0: 2**64}, OverflowError),
    ({"0": 1}, TypeError),
    ([(0, 1)], TypeError),
])
def test_bad_channel_masks_raise_before_anything_is_sent(masks, error):
    async def main():
        async with KavoConnectionPool() as pool:
            room = pool.join_room("gateway.invalid", token="t")
            with pytest.raises(error):
                room.set_channel_masks(masks)
            with pytest.raises(TypeError):
                room.set_channel_masks({0: 1}, reset=1)

    run(main())
