"""Rooms joined with a KavoCipher on the room server, which relays user data,
messages and datagrams as it gets them: what peers see of each other, what
the server sees on the wire, replays and password changes."""

import asyncio
import math

import msgpack
import pytest

from room_support import next_rpc, rpc_named, run, statuses_until, until_status

from kavo_voice import (
    KavoAudioDecoderConfig,
    KavoAudioEncoderConfig,
    KavoCipher,
    KavoConnectionPool,
    KavoCryptoPeerStatus,
    KavoDecoder,
    KavoEncoder,
    KavoError,
)

Status = KavoCryptoPeerStatus
SECRET = "whisper-in-the-dark"


async def pair(server, pool, room, ann_cipher, bob_cipher, ann_user_data=None):
    """ann, then bob, joined in `room`; bob's call and datagram streams open."""
    ann = server.join(pool, room, cipher=ann_cipher, user_data=ann_user_data)
    ann_rpcs = ann.rpcs()
    ann_id = (await ann.joined())[0]
    bob = server.join(pool, room, cipher=bob_cipher)
    bob_rpcs, bob_datagrams = bob.rpcs(), bob.datagrams()
    bob_id = (await bob.joined())[0]
    return ann, ann_id, ann_rpcs, bob, bob_id, bob_rpcs, bob_datagrams


def wire(server, name, conn):
    """The raw bytes of the server's `name` events (hello, call, datagram) of `conn`."""
    key = "data" if name == "datagram" else "raw"
    return [bytes.fromhex(event[key]) for event in server.events(name, conn=conn)]


def tone(count, block=960, rate=48000):
    encoder = KavoEncoder(KavoAudioEncoderConfig())
    step = 2 * math.pi * 440 / rate
    datagrams = []
    for k in range(count):
        encoder.push([0.5 * math.sin(step * (k * block + i)) for i in range(block)])
        datagrams.append(encoder.pop()[0])
    return datagrams


def test_same_password_seals_everything_on_the_wire_and_peers_read_it(room_server):
    async def main():
        async with KavoConnectionPool() as pool:
            # The same password once as str and once as its UTF-8 bytes.
            ann_cipher, bob_cipher = KavoCipher("pässword"), KavoCipher("pässword".encode())
            ann, ann_id, ann_rpcs, bob, bob_id, bob_rpcs, bob_datagrams = await pair(
                room_server, pool, "sealed", ann_cipher, bob_cipher, {"name": SECRET})
            joined = await rpc_named(bob_rpcs, "PeerJoined")
            await until_status(bob_cipher, ann_id, Status.Encrypted)
            await until_status(ann_cipher, bob_id, Status.Encrypted)

            ann.send_rpc({"ChangeSelf": {"user_data": {"mood": SECRET}}})
            ann.send_rpc({"SendMessage": {"peer_ids": [bob_id], "message": {"text": SECRET}}})
            got = [await next_rpc(bob_rpcs) for _ in range(2)]
            sent = tone(5)
            for datagram in sent:
                ann.send_datagram(datagram)
            received = [await asyncio.wait_for(bob_datagrams.__anext__(), 10) for _ in sent]
            await room_server.until("datagram", len(sent), conn=room_server.conn_of(ann_id))
            return ann_id, joined, got, sent, received

    ann_id, joined, got, sent, received = run(main())
    assert joined == {"peer_id": ann_id, "user_data": {"name": SECRET}}
    assert got == [
        {"PeerChanged": {"peer_id": ann_id, "user_data": {"mood": SECRET}}},
        {"MessageReceived": {"message": {"text": SECRET}, "sender_peer_id": ann_id}},
    ]
    conn = room_server.conn_of(ann_id)
    for raw in wire(room_server, "hello", conn) + wire(room_server, "call", conn):
        assert SECRET.encode() not in raw
    on_wire = wire(room_server, "datagram", conn)
    # Kind and header stay clear: the receiver sees the sender; the body is sealed.
    assert [d.peer_id for d in received] == [ann_id] * len(sent)
    assert all(w != d.data and w[:4] == d.data[:4] for w, d in zip(on_wire, received))
    decoder = KavoDecoder(KavoAudioDecoderConfig())
    decoder.push(received[0].data)
    decoder.pop(960)  # the jitter buffer's first block is silence
    energy = 0.0
    for datagram in received[1:]:
        decoder.push(datagram.data)
        samples, silent = decoder.pop(960)
        assert silent is False
        energy += sum(x * x for x in samples)
    assert energy > 1.0


def test_without_own_user_data_peers_still_learn_the_key_until_it_leaves(room_server):
    async def main():
        async with KavoConnectionPool() as pool:
            ann_cipher, bob_cipher = KavoCipher("pw"), KavoCipher("pw")
            ann, ann_id, _, bob, bob_id, bob_rpcs, _ = await pair(
                room_server, pool, "bare", ann_cipher, bob_cipher)
            await until_status(bob_cipher, ann_id, Status.Encrypted)
            ann.send_rpc({"SendMessage": {"message": "hello"}})
            message = await rpc_named(bob_rpcs, "MessageReceived")
            ann.close()
            await rpc_named(bob_rpcs, "PeerLeft")
            return ann_id, message, bob_cipher.peer_status(ann_id)

    ann_id, message, after_leaving = run(main())
    assert message == {"message": "hello", "sender_peer_id": ann_id}
    assert after_leaving is Status.Unknown


# A peer that sends in clear is read in clear by a room without a
# password; a room with one drops it. Its status tells the program that it
# is not encrypted.
@pytest.mark.parametrize("ann_password, bob_password, bob_sees_ann, ann_sees_bob, bob_reads", [
    ("pw", "other", Status.PasswordMismatch, Status.PasswordMismatch, False),
    (None, None, Status.Unencrypted, Status.Unencrypted, True),
    (None, "pw", Status.PasswordMismatch, Status.PasswordMismatch, False),
])
def test_peer_status_and_what_gets_through(room_server, ann_password, bob_password,
                                           bob_sees_ann, ann_sees_bob, bob_reads):
    async def main():
        async with KavoConnectionPool() as pool:
            ann_cipher, bob_cipher = KavoCipher(ann_password), KavoCipher(bob_password)
            ann, ann_id, _, bob, bob_id, bob_rpcs, bob_datagrams = await pair(
                room_server, pool, "status", ann_cipher, bob_cipher)
            await until_status(bob_cipher, ann_id, bob_sees_ann)
            await until_status(ann_cipher, bob_id, ann_sees_bob)
            ann.send_rpc({"SendMessage": {"message": "m1"}})
            await room_server.until("call", conn=room_server.conn_of(ann_id))
            await asyncio.sleep(0.3)
            bob.send_rpc({"Ping": {"id": 1}})
            seen = []
            while "Pong" not in (rpc := await next_rpc(bob_rpcs)):
                seen.append(rpc)
            return ann_id, seen

    ann_id, seen = run(main())
    messages = [rpc["MessageReceived"] for rpc in seen if "MessageReceived" in rpc]
    assert messages == ([{"message": "m1", "sender_peer_id": ann_id}] if bob_reads else [])
    sealed = ann_password is not None
    assert (msgpack.packb("m1") in wire(room_server, "call", room_server.conn_of(ann_id))[0]) \
        is not sealed


@pytest.mark.parametrize("eve_password", ["other", None])
def test_what_a_peer_with_another_password_receives(room_server, eve_password):
    """What the README's "An encrypted room" lists: the peer's PeerJoined
    without its user data, no PeerChanged of a change that carried user data
    (nor the tags sent with it), tags of a change without user data, none of
    its messages or voice datagrams, its positions-only datagrams and its
    socket data."""
    voice = tone(5)
    # Session prefix, kind 0 (positions only), sender 0 (the room stamps its
    # own id), channel 0 at (1, 2, 3) in 1/16 units.
    positions_only = b"\x00\x00" + msgpack.packb(0) + msgpack.packb([[0, 16, 32, 48]])

    async def main():
        async with KavoConnectionPool() as pool:
            room = f"another-{eve_password}"
            eve = room_server.join(pool, room, cipher=KavoCipher(eve_password))
            eve_rpcs, eve_datagrams, eve_sockets = eve.rpcs(), eve.datagrams(), eve.sockets()
            eve_id = (await eve.joined())[0]
            ann = room_server.join(pool, room, cipher=KavoCipher("pw"),
                                   user_data={"name": SECRET})
            ann_id = (await ann.joined())[0]
            conn = room_server.conn_of(ann_id)
            ann.send_rpc({"ChangeSelf": {"user_data": {"mood": SECRET}, "tags": ["with-data"]}})
            ann.send_rpc({"ChangeSelf": {"tags": ["alone"]}})
            ann.send_rpc({"SendMessage": {"peer_ids": [eve_id], "message": SECRET}})
            await room_server.until("call", 3, conn=conn)
            ann.create_socket(eve_id).send(b"in clear")
            message = await asyncio.wait_for(eve_sockets.__anext__(), 10)
            for datagram in voice:
                ann.send_datagram(datagram)
            ann.send_datagram(positions_only)
            received = await asyncio.wait_for(eve_datagrams.__anext__(), 10)
            # Every voice datagram reached eve's room and was dropped there.
            while eve.dump()["unopened_datagrams"] < len(voice):
                await asyncio.sleep(0.05)
            eve.send_rpc({"Ping": {"id": 1}})
            seen = []
            while "Pong" not in (rpc := await next_rpc(eve_rpcs)):
                seen.append(rpc)
            return ann_id, seen, received, message.data, eve.dump()["unopened_messages"]

    ann_id, seen, received, socket_data, unopened_messages = run(main())
    assert socket_data == b"in clear"
    assert not any("MessageReceived" in rpc for rpc in seen) and unopened_messages == 1
    peers = [rpc for rpc in seen if "PeerJoined" in rpc or "PeerChanged" in rpc]
    assert peers == [
        {"PeerJoined": {"peer_id": ann_id, "user_data": []}},
        {"PeerChanged": {"peer_id": ann_id, "tags": ["alone"]}},
    ]
    assert (received.peer_id, received.data[1]) == (ann_id, 0)


def test_a_replayed_datagram_is_dropped(room_server):
    first, second = tone(2)

    async def main():
        async with KavoConnectionPool() as pool:
            ann_cipher, bob_cipher = KavoCipher("pw"), KavoCipher("pw")
            ann, ann_id, _, bob, bob_id, _, bob_datagrams = await pair(
                room_server, pool, "replay", ann_cipher, bob_cipher)
            await until_status(bob_cipher, ann_id, Status.Encrypted)
            ann.send_datagram(first)
            got = [await asyncio.wait_for(bob_datagrams.__anext__(), 10)]
            conn = room_server.conn_of(ann_id)
            await room_server.until("datagram", conn=conn)
            sealed = wire(room_server, "datagram", conn)[0]
            room_server.command(cmd="datagram", conn=room_server.conn_of(bob_id), hex=sealed.hex())
            await asyncio.sleep(0.3)
            ann.send_datagram(second)
            got.append(await asyncio.wait_for(bob_datagrams.__anext__(), 10))
            return ann_id, got

    ann_id, got = run(main())
    assert [d.data[4:] for d in got] == [first[4:], second[4:]]


def test_password_change_keeps_rekeys_or_clears(room_server):
    async def main():
        async with KavoConnectionPool() as pool:
            ann_cipher, bob_cipher = KavoCipher("pw"), KavoCipher("pw")
            ann, ann_id, _, bob, bob_id, bob_rpcs, _ = await pair(
                room_server, pool, "change", ann_cipher, bob_cipher, {"name": "ann"})
            await until_status(bob_cipher, ann_id, Status.Encrypted)
            ann_conn = room_server.conn_of(ann_id)

            # The same password: peers stay, the own user data goes out again.
            ann_cipher.set_password("pw")
            await room_server.until("call", 1, conn=ann_conn)
            assert (await rpc_named(bob_rpcs, "PeerChanged"))["user_data"] == {"name": "ann"}
            assert bob_cipher.peer_status(ann_id) == Status.Encrypted

            # Another password on one side: bob cannot read ann's new user data.
            ann_cipher.set_password("new")
            await room_server.until("call", 2, conn=ann_conn)
            await until_status(bob_cipher, ann_id, Status.PasswordMismatch)
            assert ann_cipher.peer_status(bob_id) == Status.PasswordMismatch

            # bob follows: ann's stored user data opens and is republished.
            bob_cipher.set_password(b"new")
            republished = await rpc_named(bob_rpcs, "PeerChanged")
            assert bob_cipher.peer_status(ann_id) == Status.Encrypted
            await until_status(ann_cipher, bob_id, Status.Encrypted)

            # None on both: everything in clear.
            ann_cipher.set_password(None)
            bob_cipher.set_password(None)
            await room_server.until("call", 3, conn=ann_conn)
            ann.send_rpc({"SendMessage": {"message": "clear-text"}})
            message = await rpc_named(bob_rpcs, "MessageReceived")
            await until_status(bob_cipher, ann_id, Status.Unencrypted)
            return ann_id, republished, message

    ann_id, republished, message = run(main())
    assert republished == {"peer_id": ann_id, "user_data": {"name": "ann"}}
    assert message == {"message": "clear-text", "sender_peer_id": ann_id}
    calls = room_server.wait("call", 4, conn=room_server.conn_of(ann_id))
    raw = [bytes.fromhex(call["raw"]) for call in calls]
    assert b"clear-text" in raw[3] and msgpack.packb("ann") in raw[2]


def test_a_cipher_serves_one_room(room_server):
    async def main():
        async with KavoConnectionPool() as pool:
            cipher = KavoCipher("pw")
            room = room_server.join(pool, "one", cipher=cipher)
            await room.joined()
            with pytest.raises(KavoError, match="^cipher is already bound to another room$"):
                room_server.join(pool, "two", cipher=cipher)
            rpcs = room.rpcs()
            room.close()
            await statuses_until(rpcs, "closed")
            with pytest.raises(KavoError, match="^cipher is already bound to another room$"):
                room_server.join(pool, "one", cipher=cipher)
            assert room.dump()["cipher"] is True
            del room, rpcs
            # Nothing left to re-send the user data to.
            assert cipher.set_password("new") is None

    run(main())


def test_cipher_and_status_classes():
    assert KavoCipher.__doc__.startswith("End-to-end encryption cipher for KAVO rooms.")
    assert KavoCipher.__text_signature__ == "(password=None)"
    for password in (None, "pw", b"pw", bytearray(b"pw"), [112, 119]):
        assert KavoCipher(password).peer_status(7) is Status.Unknown
    assert KavoCipher().peer_status(0) is Status.Unknown
    for bad in (42, 1.5, {"pw": 1}):
        with pytest.raises(TypeError, match="^password must be str or bytes$"):
            KavoCipher(bad)
        with pytest.raises(TypeError, match="^password must be str or bytes$"):
            KavoCipher().set_password(bad)
    assert KavoCipher("pw").set_password("x") is None
    assert [int(s) for s in (Status.PasswordMismatch, Status.Unknown, Status.Unencrypted,
                             Status.Encrypted)] == [-1, 0, 1, 2]
    assert repr(Status.Encrypted) == "KavoCryptoPeerStatus.Encrypted"
    assert Status.Encrypted == 2 and Status.Unknown != Status.Encrypted
    with pytest.raises(TypeError):
        Status.Unknown < Status.Encrypted


def test_python_threads_and_the_pool_share_the_binding_without_stalling(room_server):
    """Sending, status reads and a password change on Python threads (which
    hold the interpreter lock while they wait for the binding) while the pool
    thread opens the peer's datagrams under the same binding."""
    count = 300

    async def main():
        async with KavoConnectionPool() as pool:
            ann_cipher, bob_cipher = KavoCipher("pw"), KavoCipher("pw")
            ann, ann_id, _, bob, bob_id, _, bob_datagrams = await pair(
                room_server, pool, "busy", ann_cipher, bob_cipher)
            ann_datagrams = ann.datagrams()
            await until_status(bob_cipher, ann_id, Status.Encrypted)
            await until_status(ann_cipher, bob_id, Status.Encrypted)
            voice = tone(count)

            def bob_side():
                for index, datagram in enumerate(voice):
                    bob.send_datagram(datagram)
                    bob_cipher.peer_status(ann_id)
                    if index == count // 2:
                        bob_cipher.set_password("pw")

            async def receive(stream):
                got = 0
                try:
                    while got < count:
                        await asyncio.wait_for(stream.__anext__(), 5)
                        got += 1
                except asyncio.TimeoutError:
                    pass  # lost on the way: datagrams are unreliable
                return got

            receivers = [asyncio.ensure_future(receive(ann_datagrams)),
                         asyncio.ensure_future(receive(bob_datagrams))]
            worker = asyncio.get_running_loop().run_in_executor(None, bob_side)
            for datagram in voice:
                ann.send_datagram(datagram)
                ann_cipher.peer_status(bob_id)
                await asyncio.sleep(0)
            await worker
            return await asyncio.gather(*receivers)

    ann_got, bob_got = run(main(), timeout=60)
    assert ann_got > count // 2 and bob_got > count // 2


def test_after_a_reconnect_keys_are_learnt_again(room_server):
    async def main():
        async with KavoConnectionPool() as pool:
            ann_cipher, bob_cipher = KavoCipher("pw"), KavoCipher("pw")
            ann, ann_id, ann_rpcs, bob, bob_id, bob_rpcs, _ = await pair(
                room_server, pool, "again", ann_cipher, bob_cipher, {"name": "ann"})
            await until_status(ann_cipher, bob_id, Status.Encrypted)
            await statuses_until(ann_rpcs, "joined")  # the first connection's
            room_server.kill(room_server.conn_of(ann_id))
            await statuses_until(ann_rpcs, "joining")
            # The status change forgot bob's key; bob's PeerJoined brings it back.
            await statuses_until(ann_rpcs, "joined")
            new_ann = (await ann.joined())[0]
            while (rejoined := await rpc_named(bob_rpcs, "PeerJoined"))["peer_id"] != new_ann:
                pass  # ann's first connection
            await until_status(ann_cipher, bob_id, Status.Encrypted)
            bob.send_rpc({"SendMessage": {"peer_ids": [new_ann], "message": "back"}})
            return bob_id, new_ann, rejoined, await rpc_named(ann_rpcs, "MessageReceived")

    bob_id, new_ann, rejoined, message = run(main())
    assert rejoined == {"peer_id": new_ann, "user_data": {"name": "ann"}}
    assert message == {"message": "back", "sender_peer_id": bob_id}
    hellos = [bytes.fromhex(event["raw"]) for event in room_server.wait("hello", 3)]
    assert len(hellos) == 3 and all(msgpack.packb("ann") not in raw for raw in hellos)


def test_streams_of_a_closed_cipher_room_end_while_the_room_object_lives(room_server):
    async def main():
        async with KavoConnectionPool() as pool:
            room = room_server.join(pool, "cipher-ends", cipher=KavoCipher("pw"))
            await room.joined()
            room.close()

            async def all_rpcs():
                return [rpc async for rpc in room.rpcs()]

            return room, await asyncio.wait_for(all_rpcs(), 10)

    room, rpcs = run(main())
    assert rpcs[-1] == {"RoomStatusChanged": {"message": "room closed by user request", "status": "closed"}}
