"""A server event whose map repeats a key: the room acts on one entry and the
program's dict keeps another, unless the two agree on which counts. Only an
event's first entry reaches the program, and an event of the room's own
handlers that repeats a key the room reads is dropped, in every room. The
room server here sends such events as a forger would, with sealed frames
of genuine clients that no one has received yet."""

import msgpack
import pytest

from room_support import joined_room, next_rpc, run
from test_room_cipher import pair, until_status
from test_room_cipher_server import events_until_marker, sent
from test_room_floods import make_member, next_item, socket_datagram

from kavo_voice import KavoCipher, KavoConnectionPool, KavoCryptoPeerStatus

Status = KavoCryptoPeerStatus
NOBODY = 4_000_000_000  # a peer id no room has: the server relays to no one


class Packed(bytes):
    """MessagePack bytes that go into a map as they are."""


def map_of(*entries):
    """A MessagePack map of `entries` (key, value) in their order, repeated
    keys kept; bytes become bin values."""
    out = msgpack.Packer().pack_map_header(len(entries))
    for key, value in entries:
        out += msgpack.packb(key)
        out += value if isinstance(value, Packed) else msgpack.packb(value, use_bin_type=True)
    return Packed(out)


def clear(value):
    """A value in clear, as the program would read a peer's."""
    return Packed(msgpack.packb(value))


# Each shape is made from ann's id, carl's id, a message ann sealed that
# no one has received and the user data carl sealed ({"v": 1}, then
# {"v": 2}) in a room of his own; then what the program gets of it, and
# whether the room counts it as dropped for a repeated key.
SHAPES = [
    ("a message twice",
     lambda ann, carl, message, data1, data2: map_of(("MessageReceived", map_of(
         ("sender_peer_id", ann), ("message", message), ("message", clear("forged"))))),
     lambda ann: [], 1),
    ("a sender twice",
     lambda ann, carl, message, data1, data2: map_of(("MessageReceived", map_of(
         ("sender_peer_id", ann), ("sender_peer_id", 77), ("message", message)))),
     lambda ann: [], 1),
    ("user data twice as a peer joins",
     lambda ann, carl, message, data1, data2: map_of(("PeerJoined", map_of(
         ("peer_id", carl), ("user_data", data1), ("user_data", clear({"v": "forged"}))))),
     lambda ann: [], 1),
    ("user data twice as a peer changes",
     lambda ann, carl, message, data1, data2: map_of(("PeerChanged", map_of(
         ("peer_id", carl), ("user_data", data2), ("user_data", clear({"v": "forged"}))))),
     lambda ann: [], 1),
    ("a second entry after a filtered one",
     lambda ann, carl, message, data1, data2: map_of(
         ("MessageReceived", map_of(("sender_peer_id", ann), ("message", message))),
         ("MessageReceived", map_of(("sender_peer_id", ann), ("message", clear("forged"))))),
     lambda ann: [{"MessageReceived": {"message": "secret", "sender_peer_id": ann}}], 0),
    ("a message after another event",
     lambda ann, carl, message, data1, data2: map_of(
         ("Pong", map_of(("id", 1))),
         ("MessageReceived", map_of(("sender_peer_id", ann), ("message", clear("forged"))))),
     lambda ann: [{"Pong": {"id": 1}}], 0),
]


@pytest.mark.parametrize("shape, forge, delivered, dropped", SHAPES,
                         ids=[shape[0] for shape in SHAPES])
def test_repeated_keys_forge_nothing_in_a_room_with_a_password(
        room_server, shape, forge, delivered, dropped):
    async def main():
        async with KavoConnectionPool() as pool:
            bob_cipher = KavoCipher("pw")
            ann, ann_id, _, bob, bob_id, bob_rpcs, _ = await pair(
                room_server, pool, "repeated-" + shape, KavoCipher("pw"), bob_cipher)
            await until_status(bob_cipher, ann_id, Status.Encrypted)
            carl = room_server.join(pool, "carl-" + shape, cipher=KavoCipher("pw"),
                                    user_data={"v": 1})
            carl_id = (await carl.joined())[0]
            carl.send_rpc({"ChangeSelf": {"user_data": {"v": 2}}})
            ann.send_rpc({"SendMessage": {"peer_ids": [NOBODY], "message": "secret"}})
            carl_conn, ann_conn = room_server.conn_of(carl_id), room_server.conn_of(ann_id)
            data1 = sent(room_server, carl_conn, "Room")[0]["user_data"]
            data2 = sent(room_server, carl_conn, "ChangeSelf")[0]["user_data"]
            message = sent(room_server, ann_conn, "SendMessage")[0]["message"]

            conn = room_server.conn_of(bob_id)
            await events_until_marker(room_server, conn, bob_rpcs, 0)
            room_server.command(cmd="event", conn=conn,
                                hex=forge(ann_id, carl_id, message, data1, data2).hex())
            seen = await events_until_marker(room_server, conn, bob_rpcs, 1)

            ann.send_rpc({"SendMessage": {"peer_ids": [bob_id], "message": "genuine"}})
            while "MessageReceived" not in (after := await next_rpc(bob_rpcs)):
                pass
            return ann_id, seen, after, bob.dump()["repeated_key_events"]

    ann_id, seen, after, counted = run(main())
    assert seen == delivered(ann_id)
    assert after == {"MessageReceived": {"message": "genuine", "sender_peer_id": ann_id}}
    assert counted == dropped


# Outside the cipher too: the room's members are the peers the program is
# told of. A PeerJoined naming two peers joins neither, so sockets of both
# are refused, while a peer that joins properly afterwards gets its own.
def test_a_peer_joined_naming_two_peers_joins_neither(room_server):
    async def main():
        async with KavoConnectionPool() as pool:
            room, conn, rpcs = await joined_room(room_server, pool, "two-peers")
            stream = room.sockets()
            await events_until_marker(room_server, conn, rpcs, 0)
            room_server.command(cmd="event", conn=conn, hex=map_of(("PeerJoined", map_of(
                ("peer_id", 77), ("peer_id", 78)))).hex())
            seen = await events_until_marker(room_server, conn, rpcs, 1)
            for peer_id in (77, 78):
                room_server.command(cmd="datagram", conn=conn,
                                    hex=socket_datagram(peer_id, 1, b"forged").hex())
            await make_member(room_server, conn, rpcs, 79)
            room_server.command(cmd="datagram", conn=conn,
                                hex=socket_datagram(79, 1, b"member").hex())
            message = await next_item(stream)
            return seen, (message.data, message.socket.remote_peer_id), room.dump()

    seen, first_socket_message, dump = run(main())
    assert seen == []
    assert first_socket_message == (b"member", 79)
    assert (dump["refused_sockets"], dump["repeated_key_events"]) == (2, 1)
