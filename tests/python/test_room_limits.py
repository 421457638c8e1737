"""What a room holds to against a server that sends too much: frames over
the room stream's limit, and events nested as deep as MessagePack allows."""

import msgpack
import pytest

from room_support import joined_room, rpc_named, run, statuses_until

from kavo_voice import KavoConnectionPool

FRAME_LIMIT = 16 << 20
TOO_LONG = "MessagePack frame longer than %d bytes" % FRAME_LIMIT


@pytest.mark.parametrize("head, zeros", [
    # A binary announced as 4 GiB, 1 MiB of it sent: refused at its header.
    ("c6ffffffff", 1 << 20),
    # A binary one byte over the limit, sent whole.
    ("c6" + (FRAME_LIMIT + 1 - 5).to_bytes(4, "big").hex(), FRAME_LIMIT + 1 - 5),
], ids=["announced_4_GiB", "one_byte_over"])
def test_a_frame_over_the_limit_ends_the_connection_and_the_room_rejoins(room_server, head, zeros):
    async def main():
        async with KavoConnectionPool() as pool:
            room = room_server.join(pool, "frame-limit")
            stream = room.rpcs()
            own_peer_id = (await room.joined())[0]
            await statuses_until(stream, "joined")
            conn = room_server.conn_of(own_peer_id)
            room_server.command(cmd="event", conn=conn, hex=head)
            room_server.command(cmd="event", conn=conn, hex="00", repeat=zeros)
            statuses = await statuses_until(stream, "joined", timeout=30)
            room.send_rpc({"Ping": {"id": 3}})
            return statuses, await rpc_named(stream, "Pong")

    statuses, pong = run(main())
    assert statuses == [("joining", TOO_LONG), ("joined", "")]
    assert pong == {"id": 3}


def depth_of(value):
    levels = 0
    while isinstance(value, list):
        value, levels = value[0], levels + 1
    assert value == 1
    return levels


def test_events_nested_a_thousand_deep_reach_the_program(room_server):
    deep = b"\x91" * 1000 + b"\x01"  # MessagePack of nested(1000)

    def event(name, payload_head):
        """The bytes of {name: {payload_head..., "data": nested(1000)}}."""
        head = msgpack.packb({name: dict(payload_head, data=None)})[:-1]  # without the nil
        return head + deep

    async def main():
        async with KavoConnectionPool() as pool:
            room = room_server.join(pool, "deep")
            stream = room.rpcs()
            own_peer_id = (await room.joined())[0]
            conn = room_server.conn_of(own_peer_id)
            # The event itself that deep, then a peer's message and user data
            # (MessagePack in a binary, unpacked for the program).
            room_server.command(cmd="event", conn=conn, hex=event("Deep", {}).hex())
            room_server.send_event(conn, {"MessageReceived": {
                "sender_peer_id": 9, "message": {"bin": deep.hex()}}})
            room_server.send_event(conn, {"PeerChanged": {
                "peer_id": 9, "user_data": {"bin": deep.hex()}}})
            return [await rpc_named(stream, "Deep"), await rpc_named(stream, "MessageReceived"),
                    await rpc_named(stream, "PeerChanged")]

    deep_event, message, changed = run(main())
    assert depth_of(deep_event["data"]) == 1000
    assert message["sender_peer_id"] == 9 and depth_of(message["message"]) == 1000
    assert changed["peer_id"] == 9 and depth_of(changed["user_data"]) == 1000


def test_float32_values_and_keys_reach_the_program_in_their_own_digits(room_server):
    # {"Floats": {0.1f: 1, "v": 0.1f, 1.5f: [0.1f]}}, 0.1f being the float32
    # nearest 0.1: inline, and as a peer's message.
    f32 = b"\xca\x3d\xcc\xcc\xcd"
    value = b"\x83" + f32 + b"\x01\xa1v" + f32 + b"\xca\x3f\xc0\x00\x00\x91" + f32
    head = msgpack.packb({"Floats": {"data": None}})[:-1]

    async def main():
        async with KavoConnectionPool() as pool:
            _, conn, stream = await joined_room(room_server, pool, "floats")
            room_server.command(cmd="event", conn=conn, hex=(head + value).hex())
            room_server.send_event(conn, {"MessageReceived": {
                "sender_peer_id": 9, "message": {"bin": value.hex()}}})
            return [await rpc_named(stream, "Floats"), await rpc_named(stream, "MessageReceived")]

    inline, message = run(main())
    expected = {"0.1": 1, "1.5": [0.1], "v": 0.1}
    assert inline["data"] == expected and list(inline["data"]) == ["0.1", "1.5", "v"]
    assert message["message"] == expected
