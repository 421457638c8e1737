"""Peer sockets between two rooms on the room server, which relays socket
streams and socket datagrams to the peer a socket address names, with the
address's peer id replaced by the sender's."""

import asyncio
import re

import msgpack
import pytest

from room_support import joined_room, next_rpc, rpc_named, run, statuses_until

from kavo_voice import KavoConnectionPool, KavoError, KavoSocketType

Reliable = KavoSocketType.Reliable
Unreliable = KavoSocketType.Unreliable
LIMIT = 10_485_760


def socket_address(peer_id, port):
    """A socket address as the opening side writes it (inbound flag clear)."""
    return (((peer_id & 0xF) << 1) | ((port & 0x7) << 5) | (((peer_id >> 4) & 0xF) << 8)
            | (((port >> 3) & 0xFFF) << 12) | (((peer_id >> 8) & 0xFF) << 24)
            | (((port >> 15) & 0x1F) << 32) | (((peer_id >> 16) & 0xFFFF) << 37))


async def next_message(stream, timeout=20):
    return await asyncio.wait_for(stream.__anext__(), timeout)


async def two_peers(server, pool, room):
    """ann and bob joined in `room`, each with its socket stream open."""
    ann = server.join(pool, room)
    ann_messages = ann.sockets()
    ann_id = (await ann.joined())[0]
    bob = server.join(pool, room)
    bob_messages = bob.sockets()
    bob_id = (await bob.joined())[0]
    return ann, ann_id, ann_messages, bob, bob_id, bob_messages


async def until_sent(socket, timeout=20):
    """Waits until the socket's writer has handed every byte to the stream."""
    deadline = asyncio.get_running_loop().time() + timeout
    while socket.info.unsent_bytes != 0:
        assert asyncio.get_running_loop().time() < deadline, socket.info.unsent_bytes
        await asyncio.sleep(0.01)


@pytest.mark.parametrize("kind", [Reliable, Unreliable])
def test_first_message_shows_the_inbound_socket_and_the_reply_reaches_the_opener(
        room_server, kind):
    async def main():
        async with KavoConnectionPool() as pool:
            ann, ann_id, ann_messages, bob, bob_id, bob_messages = await two_peers(
                room_server, pool, f"first-{int(kind)}")
            opened = ann.create_socket(bob_id, kind, priority=3, label=7)
            assert opened.remote_peer_id == bob_id
            assert repr(opened) == (f"KavoSocket(id={opened.id}, remote_peer_id={bob_id}, "
                                    f"kind={int(kind)}, inbound=false)")
            info = opened.info
            assert (info.kind, info.is_inbound, info.remote_peer_id, info.priority, info.label,
                    info.unsent_bytes) == (kind, False, bob_id, 3, 7, 0)
            opened.send(b"hello")

            message = await next_message(bob_messages)
            assert message.data == b"hello"
            accepted = message.socket
            info = accepted.info
            assert (info.kind, info.is_inbound, info.remote_peer_id, info.priority, info.label,
                    info.unsent_bytes) == (kind, True, ann_id, 3, 7, 0)
            assert repr(message) == f"KavoSocketMessage(socket_id={accepted.id}, peer_id={ann_id}, len=5)"
            assert repr(accepted).endswith(f"kind={int(kind)}, inbound=true)")
            # Each read makes a new object on the same socket.
            assert message.socket is not accepted and message.socket.id == accepted.id

            accepted.send(b"reply")
            reply = await next_message(ann_messages)
            assert reply.data == b"reply"
            assert reply.socket.id == opened.id
            # A second message on the opened socket reaches the same accepted one.
            opened.send(b"again")
            again = await next_message(bob_messages)
            assert (again.data, again.socket.id) == (b"again", accepted.id)

    run(main())


def test_reliable_messages_keep_order_size_limit_and_unsent_count(room_server):
    async def main():
        async with KavoConnectionPool() as pool:
            ann, ann_id, _, bob, bob_id, bob_messages = await two_peers(
                room_server, pool, "reliable")
            socket = ann.create_socket(bob_id)
            sent = [b""] + [i.to_bytes(2, "big") * (i % 50) for i in range(200)]
            for data in sent:
                socket.send(data)
            largest = bytes(range(256)) * (LIMIT // 256)
            assert len(largest) == LIMIT
            socket.send(largest)
            with pytest.raises(KavoError, match=r"^message can be at most 10485760 bytes long$"):
                socket.send(largest + b"x")
            assert socket.info.unsent_bytes > 0
            socket.send(b"last")

            received = [(await next_message(bob_messages)).data for _ in range(len(sent) + 2)]
            assert received[:len(sent)] == sent
            assert received[len(sent)] == largest
            assert received[-1] == b"last"
            await until_sent(socket)

    run(main())


def test_reliable_oversize_message_from_a_peer_is_skipped(room_server):
    async def main():
        async with KavoConnectionPool() as pool:
            bob = room_server.join(pool, "oversize")
            bob_messages = bob.sockets()
            bob_rpcs = bob.rpcs()
            bob_id = (await bob.joined())[0]
            conn = room_server.conn_of(bob_id)
            # Sockets are taken only from peers in the room.
            room_server.send_event(conn, {"PeerJoined": {"peer_id": 77}})
            await rpc_named(bob_rpcs, "PeerJoined")
            hello = msgpack.packb({"Socket": {"address": socket_address(77, 5), "priority": 0,
                                              "label": 0}})
            oversize = b"\xce" + (LIMIT + 1).to_bytes(4, "big")
            room_server.command(cmd="open_socket", conn=conn, hello=hello.hex(),
                                data=oversize.hex())
            stream_id = (await room_server.until("opened", conn=conn))[0]["stream_id"]
            chunk = bytes(1 << 20)
            for _ in range((LIMIT + 1) // len(chunk)):
                room_server.command(cmd="socket_data", conn=conn, stream_id=stream_id,
                                    hex=chunk.hex())
            rest = bytes((LIMIT + 1) % len(chunk)) + b"\x05after"
            room_server.command(cmd="socket_data", conn=conn, stream_id=stream_id, hex=rest.hex(),
                                fin=True)
            message = await next_message(bob_messages, timeout=60)
            assert message.data == b"after"
            assert message.socket.remote_peer_id == 77 and message.socket.info.is_inbound

    run(main())


@pytest.mark.parametrize("cut", [b"", b"\x05pa"], ids=["between messages", "mid-message"])
def test_peer_resetting_its_socket_stream_ends_it_after_the_whole_messages_before(
        room_server, cut):
    """The reset comes right behind the data: the messages the peer sent
    whole before it are delivered, one it cut short is not, and the socket
    stays as it was for the peer's next stream."""
    async def main():
        async with KavoConnectionPool() as pool:
            bob = room_server.join(pool, f"reset-{len(cut)}")
            bob_messages = bob.sockets()
            bob_rpcs = bob.rpcs()
            bob_id = (await bob.joined())[0]
            conn = room_server.conn_of(bob_id)
            room_server.send_event(conn, {"PeerJoined": {"peer_id": 77}})
            await rpc_named(bob_rpcs, "PeerJoined")
            hello = msgpack.packb({"Socket": {"address": socket_address(77, 5), "priority": 0,
                                              "label": 0}})
            room_server.command(cmd="open_socket", conn=conn, hello=hello.hex(),
                                data=(b"\x03one\x03two" + cut).hex(), reset=0x10C)
            first = [await next_message(bob_messages) for _ in range(2)]
            assert [m.data for m in first] == [b"one", b"two"]
            room_server.command(cmd="open_socket", conn=conn, hello=hello.hex(),
                                data=b"\x04next".hex(), fin=True)
            after = await next_message(bob_messages)
            assert after.data == b"next"
            assert after.socket.id == first[0].socket.id == first[1].socket.id

    run(main())


def test_answer_from_another_peer_does_not_reach_the_socket(room_server):
    async def main():
        async with KavoConnectionPool() as pool:
            ann, ann_id, ann_messages, bob, bob_id, bob_messages = await two_peers(
                room_server, pool, "inject")
            socket = ann.create_socket(bob_id, Unreliable)
            socket.send(b"to bob")
            assert (await next_message(bob_messages)).data == b"to bob"
            # A third peer answers on ann's port: its answer makes no socket
            # and reaches nothing.
            eve = room_server.join(pool, "inject")
            await eve.joined()
            eve.send_datagram(b"\x00\x02" + msgpack.packb(socket_address(ann_id, 1) | 1)
                              + b"\x00\x00" + b"injected")
            socket_from_bob = bob.create_socket(ann_id, Unreliable)
            socket_from_bob.send(b"real")
            message = await next_message(ann_messages)
            assert message.data == b"real"

    run(main())


def test_unreliable_size_limit_and_closed_socket(room_server):
    async def main():
        async with KavoConnectionPool() as pool:
            ann, ann_id, ann_messages, bob, bob_id, bob_messages = await two_peers(
                room_server, pool, "unreliable")
            socket = ann.create_socket(bob_id, Unreliable, priority=1, label=2)
            # Sizes are tried on a socket to a peer that is not in the room: the
            # relay drops what it cannot route, so a datagram too large for its
            # own limit toward a peer cannot clog that peer's queue.
            # The refusal names the largest message that fits: the datagram
            # limit less the socket's header, whose label field takes 1, 2 or
            # 5 bytes.
            largest = {}
            for label in (2, 200, 70000):
                probe = ann.create_socket(999, Unreliable, priority=1, label=label)
                with pytest.raises(KavoError, match=r"^message can be at most \d+ bytes long$") \
                        as caught:
                    probe.send(bytes(70000))
                largest[label] = int(re.search(r"\d+", str(caught.value)).group())
                assert 1000 < largest[label] < 65536
                probe.send(bytes(largest[label]))  # fits exactly
                with pytest.raises(KavoError,
                                   match=f"^message can be at most {largest[label]} bytes long$"):
                    probe.send(bytes(largest[label] + 1))
            assert largest[2] - largest[200] == 1 and largest[2] - largest[70000] == 4
            socket.send(b"small")
            accepted = await next_message(bob_messages)
            assert (accepted.data, accepted.socket.info.priority) == (b"small", 1)

            # Closing stops sending only: the remote peer's answers still arrive.
            socket.close()
            with pytest.raises(KavoError, match="^socket closed$"):
                socket.send(b"after close")
            accepted.socket.send(b"answer")
            answer = await next_message(ann_messages)
            assert (answer.data, answer.socket.id) == (b"answer", socket.id)

    run(main())


def test_closing_a_reliable_socket_tells_the_other_side_nothing(room_server):
    async def main():
        async with KavoConnectionPool() as pool:
            ann, ann_id, ann_messages, bob, bob_id, bob_messages = await two_peers(
                room_server, pool, "close-quietly")
            socket = ann.create_socket(bob_id)
            socket.send(b"queued before the close")
            socket.close()  # what is queued still goes out
            with pytest.raises(KavoError, match="^socket closed$"):
                socket.send(b"after close")
            accepted = await next_message(bob_messages)
            assert accepted.data == b"queued before the close"
            accepted.socket.send(b"answer")  # the other side was told nothing
            answer = await next_message(ann_messages)
            assert (answer.data, answer.socket.id) == (b"answer", socket.id)

    run(main())


def test_a_reliable_socket_to_a_peer_outside_the_room_fails_on_send(room_server):
    async def main():
        async with KavoConnectionPool() as pool:
            room = room_server.join(pool, "nobody-there")
            await room.joined()
            socket = room.create_socket(4242)  # made without asking the server
            deadline = asyncio.get_running_loop().time() + 10
            with pytest.raises(KavoError, match="^socket closed$"):
                while True:  # until the server's stop of the stream reaches the socket
                    socket.send(b"anyone?")
                    assert asyncio.get_running_loop().time() < deadline
                    await asyncio.sleep(0.02)

    run(main())


def test_unreliable_socket_refuses_negative_priority_or_label(room_server):
    async def main():
        async with KavoConnectionPool() as pool:
            room = room_server.join(pool, "negative")
            await room.joined()
            for priority, label in [(-1, 0), (0, -1)]:
                with pytest.raises(KavoError, match="^priority and label must not be negative "
                                                    "for unreliable sockets$"):
                    room.create_socket(5, Unreliable, priority=priority, label=label)
            assert room.create_socket(5, Reliable, priority=-1, label=-2).info.priority == -1

    run(main())


def test_sockets_fail_after_a_reconnect_and_new_ones_work(room_server):
    async def main():
        async with KavoConnectionPool() as pool:
            ann, ann_id, ann_messages, bob, bob_id, bob_messages = await two_peers(
                room_server, pool, "reconnect")
            rpcs = ann.rpcs()
            old = [ann.create_socket(bob_id, kind) for kind in (Reliable, Unreliable)]
            old[0].send(b"before")
            assert (await next_message(bob_messages)).data == b"before"
            await statuses_until(rpcs, "joined")
            room_server.kill(room_server.conn_of(ann_id))
            await statuses_until(rpcs, "joining")
            await rpc_named(rpcs, "Joined")
            for socket in old:
                with pytest.raises(KavoError, match="^socket closed$"):
                    socket.send(b"after")
            for kind in (Reliable, Unreliable):
                fresh = ann.create_socket(bob_id, kind)
                fresh.send(b"new " + bytes([int(kind)]))
                message = await next_message(bob_messages)
                assert message.data == b"new " + bytes([int(kind)])
                assert message.socket.info.kind == kind

    run(main())


def test_create_socket_needs_a_connection_and_ports(room_server):
    async def main():
        async with KavoConnectionPool() as pool:
            room_server.answers("silence")
            room = room_server.join(pool, "ports")
            message = "^failed to create socket; the room is not connected$"
            for kind in (Reliable, Unreliable):
                with pytest.raises(KavoError, match=message):
                    room.create_socket(1, kind)
            # Failed creations use up ports too: ports 3 .. 2^20 - 1 go the same way.
            for _ in range((1 << 20) - 3):
                try:
                    room.create_socket(1)
                except KavoError:
                    pass
            for _ in range(2):
                with pytest.raises(KavoError, match="^no socket ports left on this room$"):
                    room.create_socket(1)

    run(main())


# Waiting helps a room that connects; the text says when it cannot.
def test_create_socket_on_a_closed_room_says_it_has_been_closed(room_server):
    async def main():
        async with KavoConnectionPool() as pool:
            room, _, rpcs = await joined_room(room_server, pool, "closed")
            room.close()
            await statuses_until(rpcs, "closed")
            errors = []
            for kind in (Reliable, Unreliable):
                with pytest.raises(KavoError) as raised:
                    room.create_socket(1, kind)
                errors.append(str(raised.value))
            return errors

    assert run(main()) == ["failed to create socket; the room is not connected: "
                           "room has been closed"] * 2
