"""What one member of a cipher room can do to another through an honest
server: every member knows the password and reads the others' salts in
clear, so she can seal anything under anyone's key, but she takes no one's
key, and her datagrams naming another sender go no further than the server.
And a member whose connection is replaced is heard under its new id at
once, while its old id is still listed."""

import asyncio
import os
import sys

import msgpack
import pytest

from room_support import next_rpc, run, statuses_until
from test_room_cipher import pair, tone, until_status
from test_room_cipher_server import binary, events_until_marker, sent
from test_room_datagrams import header

from kavo_voice import KavoCipher, KavoConnectionPool, KavoCryptoPeerStatus

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "oru", "src", "crypto", "testing"))
import crypto_oracle  # noqa: E402

Status = KavoCryptoPeerStatus
PASSWORD = "pw"
LAST_COUNTER = 2**32 - 1


def salt_in(frame):
    """The salt a user-data frame publishes (after the marker, 0x93, 0xc4 0x20)."""
    return frame[11:43]


def sealed_user_data(salt, counter, value):
    """User data sealed under the key of `salt` from the room's password."""
    head = crypto_oracle.MARKER + b"\x93\xc4\x20" + salt
    return crypto_oracle.seal_payload(crypto_oracle.peer_key(PASSWORD.encode(), salt), head,
                                      counter, crypto_oracle.PURPOSE_USER_DATA,
                                      msgpack.packb(value))


async def hears(rpcs, datagrams, member_id, text, voice):
    """Whether a receiver gets the member's user data {"v": text}, its
    message `text` and a datagram of `voice` under the member's id, each
    within 10 s."""
    seen_user_data = seen_message = False
    try:
        while not (seen_user_data and seen_message):
            rpc = await next_rpc(rpcs)
            seen_user_data |= rpc == {"PeerChanged": {"peer_id": member_id, "user_data": {"v": text}}}
            seen_message |= rpc == {"MessageReceived": {"message": text, "sender_peer_id": member_id}}
    except asyncio.TimeoutError:
        pass
    got_voice = False
    try:
        while not got_voice:
            received = await asyncio.wait_for(datagrams.__anext__(), 10)
            got_voice = received.peer_id == member_id and received.data[4:] in (v[4:] for v in voice)
    except asyncio.TimeoutError:
        pass
    return [seen_user_data, seen_message, got_voice]


async def speak(member, text, voice):
    member.send_rpc({"ChangeSelf": {"user_data": {"v": text}}})
    member.send_rpc({"SendMessage": {"message": text}})
    for datagram in voice:
        member.send_datagram(datagram)
        await asyncio.sleep(0.02)


# Mallory, a member without a cipher of her own (her client packs her user
# data itself), reseals her user data under Ann's salt with the last
# counter and sends it as a ChangeSelf; Bob is in the room, Carol joins
# after it, and lists Mallory before Ann when Mallory joined first. In the
# control row she seals under a salt of her own.
@pytest.mark.parametrize("mallory_joins", ["before ann", "after ann"])
@pytest.mark.parametrize("under", ["ann's salt", "her own salt"])
def test_a_member_who_seals_under_anothers_salt_takes_nothing_from_her(
        room_server, mallory_joins, under):
    voice = tone(6)

    async def main():
        async with KavoConnectionPool() as pool:
            room = "takeover-%s-%s" % (mallory_joins, under)
            join_mallory = lambda: room_server.join(pool, room)  # noqa: E731
            if mallory_joins == "before ann":
                mallory = join_mallory()
                mallory_id = (await mallory.joined())[0]
            bob_cipher = KavoCipher(PASSWORD)
            ann, ann_id, _, bob, bob_id, bob_rpcs, bob_datagrams = await pair(
                room_server, pool, room, KavoCipher(PASSWORD), bob_cipher, {"v": 1})
            if mallory_joins == "after ann":
                mallory = join_mallory()
                mallory_id = (await mallory.joined())[0]
            await until_status(bob_cipher, ann_id, Status.Encrypted)
            bob_conn = room_server.conn_of(bob_id)
            await events_until_marker(room_server, bob_conn, bob_rpcs, 1)

            ann_frame = sent(room_server, room_server.conn_of(ann_id), "Room")[0]["user_data"]
            salt = salt_in(ann_frame) if under == "ann's salt" else os.urandom(32)
            room_server.command(cmd="change_self", conn=room_server.conn_of(mallory_id),
                                user_data=sealed_user_data(salt, LAST_COUNTER,
                                                           {"v": "mallory"}).hex())
            bob_saw = await events_until_marker(room_server, bob_conn, bob_rpcs, 2)

            carol_cipher = KavoCipher(PASSWORD)
            carol = room_server.join(pool, room, cipher=carol_cipher)
            carol_rpcs, carol_datagrams = carol.rpcs(), carol.datagrams()
            await carol.joined()
            await until_status(carol_cipher, ann_id, Status.Encrypted)
            await until_status(carol_cipher, mallory_id, Status.Encrypted)

            await speak(ann, "ann", voice)
            heard = [await hears(bob_rpcs, bob_datagrams, ann_id, "ann", voice),
                     await hears(carol_rpcs, carol_datagrams, ann_id, "ann", voice)]
            statuses = [bob_cipher.peer_status(ann_id), carol_cipher.peer_status(ann_id)]

            # What no key opens for its sender is counted: ann's voice and
            # message again, replayed by the server to Bob.
            ann_conn = room_server.conn_of(ann_id)
            message = sent(room_server, ann_conn, "SendMessage")[0]["message"]
            datagram = room_server.wait("datagram", conn=ann_conn)[0]["data"]
            room_server.command(cmd="datagram", conn=bob_conn, hex=datagram, count=2)
            room_server.send_event(bob_conn, {"MessageReceived": {
                "sender_peer_id": ann_id, "message": binary(message)}})
            await events_until_marker(room_server, bob_conn, bob_rpcs, 3)
            dump = bob.dump()
            return (mallory_id, bob_saw, heard, statuses,
                    (dump["unopened_datagrams"], dump["unopened_messages"]))

    mallory_id, bob_saw, heard, statuses, unopened = run(main(), timeout=120)
    mallorys = [{"PeerChanged": {"peer_id": mallory_id, "user_data": {"v": "mallory"}}}]
    assert bob_saw == ([] if under == "ann's salt" else mallorys)
    assert heard == [[True, True, True]] * 2
    assert statuses == [Status.Encrypted] * 2
    assert unopened[0] >= 1 and unopened[1] == 1


def sealed_datagram(salt, counter, plain):
    """A datagram sealed under the key of `salt` from the room's password."""
    varint, head, body = crypto_oracle.split_datagram(plain)
    return varint + crypto_oracle.seal_payload(
        crypto_oracle.peer_key(PASSWORD.encode(), salt), head + crypto_oracle.DATAGRAM_BODY_HEAD,
        counter, crypto_oracle.PURPOSE_DATAGRAM, body)


async def voice_heard(room, datagrams, sender, voice, timeout=10):
    """Whether one of the datagrams of `voice` reaches `room` from `sender`:
    True once one does, False once the room has counted ten sealed datagrams
    that no key opened for their sender without one arriving."""
    bodies = [datagram[4:] for datagram in voice]
    loop = asyncio.get_running_loop()
    deadline = loop.time() + timeout
    while loop.time() < deadline:
        try:
            received = await asyncio.wait_for(datagrams.__anext__(), 0.1)
        except asyncio.TimeoutError:
            if room.dump()["unopened_datagrams"] >= 10:
                return False
            continue
        if received.peer_id == sender and received.data[4:] in bodies:
            return True
    raise AssertionError("neither voice nor unopened datagrams from peer %d" % sender)


# Mallory, a member whose client leaves datagrams of kinds it does not know
# as they are, seals one under Ann's key with the last counter and names Ann
# as its sender: had Bob and Carol taken it for Ann's, her voice window
# would be closed at them until her next connection. The test server checks
# each datagram's sender against the connection it came from, as a real
# server does, and drops it; Ann stays heard. In the control row the server
# itself sends the same datagram to Bob and Carol, as one that does not
# check would relay it, and they no longer hear her.
@pytest.mark.parametrize("forged_by, heard", [("mallory", True), ("the server", False)])
def test_a_datagram_naming_another_sender_silences_no_one_through_a_checking_server(
        room_server, forged_by, heard):
    voice = tone(30)

    async def main():
        async with KavoConnectionPool() as pool:
            room = "forged-voice-%s" % forged_by.replace(" ", "-")
            ann_cipher = KavoCipher(PASSWORD)
            ann = room_server.join(pool, room, cipher=ann_cipher, user_data={"v": 1})
            ann_id = (await ann.joined())[0]
            receivers = []
            for _ in range(2):
                cipher = KavoCipher(PASSWORD)
                receiver = room_server.join(pool, room, cipher=cipher)
                receivers.append((receiver, receiver.datagrams()))
                await receiver.joined()
                await until_status(cipher, ann_id, Status.Encrypted)
            mallory = room_server.join(pool, room)
            mallory_id = (await mallory.joined())[0]

            ann_frame = sent(room_server, room_server.conn_of(ann_id), "Room")[0]["user_data"]
            forged = sealed_datagram(salt_in(ann_frame), LAST_COUNTER,
                                     b"\x00\x03" + header(ann_id, [(0,)]) + b"forged")
            if forged_by == "mallory":
                mallory.send_datagram(forged)
                await room_server.until("datagram_dropped", conn=room_server.conn_of(mallory_id))
            else:
                for receiver, datagrams in receivers:
                    room_server.command(cmd="datagram", hex=forged.hex(),
                                        conn=room_server.conn_of(receiver.own_peer_id))
                    while (await asyncio.wait_for(datagrams.__anext__(), 10)).data[-6:] \
                            != b"forged":
                        pass

            speaking = asyncio.ensure_future(speak_to(ann, mallory_id, voice))
            got = [await voice_heard(receiver, datagrams, ann_id, voice)
                   for receiver, datagrams in receivers]
            await speaking
            return got

    assert run(main()) == [heard, heard]


# The server replaces Ann's connection but keeps her old id listed (as a
# server may, until it notices the connection's end): Bob hears Ann's
# message and voice under her new id within a second of its PeerJoined.
@pytest.mark.alone  # measures time
def test_a_member_whose_connection_is_replaced_is_heard_under_its_new_id_at_once(room_server):
    voice = tone(50)

    async def main():
        async with KavoConnectionPool() as pool:
            bob_cipher = KavoCipher(PASSWORD)
            ann, ann_id, ann_rpcs, bob, bob_id, bob_rpcs, bob_datagrams = await pair(
                room_server, pool, "rejoin", KavoCipher(PASSWORD), bob_cipher, {"v": 1})
            await until_status(bob_cipher, ann_id, Status.Encrypted)
            await statuses_until(ann_rpcs, "joined")
            old_conn = room_server.conn_of(ann_id)
            room_server.kill(old_conn, keep_listed=True)
            await statuses_until(ann_rpcs, "joining")
            await statuses_until(ann_rpcs, "joined")
            new_id = (await ann.joined())[0]
            loop = asyncio.get_running_loop()
            seen = []
            while (rpc := await next_rpc(bob_rpcs)) != {"PeerJoined": {
                    "peer_id": new_id, "user_data": {"v": 1}}}:
                seen.append(rpc)
            joined_at = loop.time()
            speaking = asyncio.ensure_future(speak_to(ann, bob_id, voice))
            while "MessageReceived" not in (rpc := await next_rpc(bob_rpcs)):
                seen.append(rpc)
            message_after = loop.time() - joined_at
            while (received := await asyncio.wait_for(bob_datagrams.__anext__(), 10)).peer_id \
                    != new_id:
                pass
            voice_after = loop.time() - joined_at
            await speaking
            old_status = bob_cipher.peer_status(ann_id)
            room_server.leave(old_conn)
            while "PeerLeft" not in (left := await next_rpc(bob_rpcs)):
                pass
            return (ann_id, new_id, seen, rpc, message_after, voice_after, old_status, left,
                    bob_cipher.peer_status(new_id))

    (ann_id, new_id, seen, message, message_after, voice_after, old_status, left,
     new_status) = run(main())
    assert not [rpc for rpc in seen if "PeerLeft" in rpc]
    assert message == {"MessageReceived": {"message": "back", "sender_peer_id": new_id}}
    assert message_after < 1.0 and voice_after < 1.0
    assert old_status == Status.Encrypted
    assert left == {"PeerLeft": {"peer_id": ann_id}}
    assert new_status == Status.Encrypted


async def speak_to(member, peer_id, voice):
    member.send_rpc({"SendMessage": {"peer_ids": [peer_id], "message": "back"}})
    for datagram in voice:
        member.send_datagram(datagram)
        await asyncio.sleep(0.02)
