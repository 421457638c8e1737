"""Calls and channel masks: their bytes at the server, their effect on the
other peers of the room, and the calls that must never leave."""

import asyncio

import msgpack
import pytest

from room_support import next_rpc, rpc_named, run, statuses_until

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
], ids=["unknown call", "negative id", "missing id", "bare name", "short mask pair", "two calls"])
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
# A SendMessage to nobody of a str message of n bytes takes 42 + n bytes on
# the room stream: the call's map and names, the bin and str headers.
SEND_MESSAGE_BYTES = 42
# What a cipher's sealing adds to a message at most.
MESSAGE_SEAL_BYTES = 35
# A SetChannelMasks of n pairs (n past 65,535) takes 36 + 15 n bytes when
# each pair is a peer id past 65,535 and a mask past 32 bits.
SET_CHANNEL_MASKS_BYTES = 36
MASK_PAIR_BYTES = 15


def message_of(length):
    return lambda room: room.send_rpc({"SendMessage": {"peer_ids": [], "message": "a" * length}})


def masks_of(pairs):
    return lambda room: room.set_channel_masks({2**16 + peer: 2**32 for peer in range(pairs)})


@pytest.mark.parametrize("cipher, send", [
    (False, message_of(FRAME_LIMIT - SEND_MESSAGE_BYTES + 1)),
    (True, message_of(FRAME_LIMIT - SEND_MESSAGE_BYTES - MESSAGE_SEAL_BYTES + 1)),
    (False, message_of(3 * FRAME_LIMIT)),
    # The fewest such pairs past the limit: one pair fewer fits.
    (False, masks_of((FRAME_LIMIT - SET_CHANNEL_MASKS_BYTES) // MASK_PAIR_BYTES + 1)),
], ids=["one byte over", "over once sealed", "far over", "masks"])
def test_a_call_past_the_frame_limit_raises_and_the_room_stays(room_server, cipher, send, request):
    async def main():
        async with KavoConnectionPool() as pool:
            kwargs = {"cipher": KavoCipher("pw")} if cipher else {}
            room = room_server.join(pool, request.node.name, **kwargs)
            stream = room.rpcs()
            own = (await room.joined())[0]
            with pytest.raises(KavoError) as raised:
                send(room)
            assert str(raised.value) == (
                "call is longer than the room stream's limit of 16777216 bytes"
            )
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
