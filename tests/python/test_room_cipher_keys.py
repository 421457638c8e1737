"""Who holds a member's key at a receiver, whichever way the key comes in:
the listing of a connection (only its first Joined starts one), later user
data, or a password set, corrected or changed. No second Joined lets a
server replay a member's messages under another id, no password change
hands a member's key to a forger, and many ids presenting one member's
frame before her do not silence her."""

import asyncio
import os

import msgpack
import pytest

from room_support import next_rpc, run, statuses_until
from test_room_cipher import tone, until_status
from test_room_cipher_members import hears, salt_in, speak
from test_room_cipher_server import binary, events_until_marker, sealed_pair, sent

import crypto_oracle  # put on the path by test_room_cipher_members
from kavo_voice import KavoCipher, KavoConnectionPool, KavoCryptoPeerStatus

Status = KavoCryptoPeerStatus
LAST_COUNTER = 2**32 - 1


def sealed_user_data(password, salt, counter, value):
    """User data sealed under the key of `salt` from `password`."""
    head = crypto_oracle.MARKER + b"\x93\xc4\x20" + salt
    return crypto_oracle.seal_payload(crypto_oracle.peer_key(password.encode(), salt), head,
                                      counter, crypto_oracle.PURPOSE_USER_DATA,
                                      msgpack.packb(value))


async def delivered_message(room_server, ann, ann_id, bob_id, bob_rpcs, text):
    """Ann's message `text` to Bob, once he has it: its sealed bytes as the
    server got them (her first SendMessage)."""
    ann.send_rpc({"SendMessage": {"peer_ids": [bob_id], "message": text}})
    while "MessageReceived" not in await next_rpc(bob_rpcs):
        pass
    return sent(room_server, room_server.conn_of(ann_id), "SendMessage")[0]["message"]


SECOND_JOINED = {
    "full": lambda own: {"Joined": {"own_peer_id": own + 100, "room_id": "elsewhere",
                                    "customer": "c"}},
    "empty": lambda own: {"Joined": {}},
    "dropped for a repeated key": None,  # written by hand below
}


# After Bob's listing, the server sends him a second Joined, then shows
# Ann's current frame under a made-up id, or under Carol, a member, and
# relays Ann's message (already delivered) under that id.
# Nothing of Ann's arrives under it; Carol keeps her own key.
@pytest.mark.parametrize("joined", list(SECOND_JOINED))
@pytest.mark.parametrize("target", ["made-up", "member"])
def test_a_second_joined_lets_no_frame_open_under_another_id(room_server, joined, target):
    async def main():
        async with KavoConnectionPool() as pool:
            room = "second-joined-%s-%s" % (joined, target)
            ann, ann_id, bob, bob_id, bob_cipher, bob_rpcs, _ = await sealed_pair(
                room_server, pool, room)
            carol = room_server.join(pool, room, cipher=KavoCipher("pw"))
            carol_id = (await carol.joined())[0]
            await until_status(bob_cipher, carol_id, Status.Encrypted)
            message = await delivered_message(room_server, ann, ann_id, bob_id, bob_rpcs, "m1")
            current = sent(room_server, room_server.conn_of(ann_id), "ChangeSelf")[0]["user_data"]

            conn = room_server.conn_of(bob_id)
            if SECOND_JOINED[joined]:
                room_server.send_event(conn, SECOND_JOINED[joined](bob_id))
            else:
                # {"Joined": {"own_peer_id": 1, "own_peer_id": 2}}, which msgpack
                # will not pack from a dict.
                room_server.command(cmd="event", conn=conn, hex="81a64a6f696e656482ab6f776e5f"
                                    "706565725f696401ab6f776e5f706565725f696402")
            peer = 991 if target == "made-up" else carol_id
            room_server.send_event(conn, {"PeerJoined": {"peer_id": peer,
                                                         "user_data": binary(current)}})
            room_server.send_event(conn, {"MessageReceived": {
                "sender_peer_id": peer, "message": binary(message)}})
            seen = await events_until_marker(room_server, conn, bob_rpcs, 1)
            carol.send_rpc({"SendMessage": {"peer_ids": [bob_id], "message": "c"}})
            while "MessageReceived" not in (from_carol := await next_rpc(bob_rpcs)):
                pass
            return (peer, carol_id, seen, from_carol, (await bob.joined())[0], bob_id,
                    bob_cipher.peer_status(carol_id), bob_cipher.peer_status(ann_id))

    peer, carol_id, seen, from_carol, own_id, bob_id, carol_status, ann_status = run(main())
    assert not [rpc for rpc in seen if "MessageReceived" in rpc]
    assert {"PeerJoined": {"peer_id": peer, "user_data": []}} in seen
    assert from_carol == {"MessageReceived": {"message": "c", "sender_peer_id": carol_id}}
    assert own_id == bob_id, "a later Joined changes no own id"
    assert carol_status == Status.Encrypted and ann_status == Status.Encrypted


# The listing lasts until an event about a peer: a made-up id the server
# shows with Ann's frame after Bob's listing is listed with her and holds a
# copy of her key. What the copies accepted stays accepted after Bob's
# connection is replaced: Ann's message does not arrive a third time, under
# her own id; her new one does.
def test_a_contested_key_replays_nothing_after_a_reconnect(room_server):
    async def main():
        async with KavoConnectionPool() as pool:
            ann_cipher, bob_cipher = KavoCipher("pw"), KavoCipher("pw")
            ann = room_server.join(pool, "contested", cipher=ann_cipher, user_data={"v": 1})
            ann_id = (await ann.joined())[0]
            bob = room_server.join(pool, "contested", cipher=bob_cipher)
            bob_rpcs = bob.rpcs()
            bob_id = (await bob.joined())[0]
            await until_status(bob_cipher, ann_id, Status.Encrypted)
            conn = room_server.conn_of(bob_id)
            ann_frame = sent(room_server, room_server.conn_of(ann_id), "Room")[0]["user_data"]
            room_server.send_event(conn, {"PeerJoined": {"peer_id": 991,
                                                         "user_data": binary(ann_frame)}})
            await events_until_marker(room_server, conn, bob_rpcs, 1)
            contested = bob_cipher.peer_status(991)
            message = await delivered_message(room_server, ann, ann_id, bob_id, bob_rpcs, "m1")
            room_server.send_event(conn, {"MessageReceived": {
                "sender_peer_id": 991, "message": binary(message)}})
            copied = await events_until_marker(room_server, conn, bob_rpcs, 2)

            room_server.kill(conn)
            await statuses_until(bob_rpcs, "joined")
            conn = room_server.conn_of((await bob.joined())[0])
            await until_status(bob_cipher, ann_id, Status.Encrypted)
            for sender in (ann_id, 991):
                room_server.send_event(conn, {"MessageReceived": {
                    "sender_peer_id": sender, "message": binary(message)}})
            replayed = await events_until_marker(room_server, conn, bob_rpcs, 3)
            ann.send_rpc({"SendMessage": {"message": "m2"}})
            while "MessageReceived" not in (after := await next_rpc(bob_rpcs)):
                pass
            return ann_id, contested, copied, replayed, after

    ann_id, contested, copied, replayed, after = run(main())
    assert contested == Status.Encrypted
    assert copied == [{"MessageReceived": {"message": "m1", "sender_peer_id": 991}}]
    assert not [rpc for rpc in replayed if "MessageReceived" in rpc]
    assert after == {"MessageReceived": {"message": "m2", "sender_peer_id": ann_id}}


# Mallory, a member, seals user data under Ann's salt with the last counter.
# Bob learns the password after both frames reached him: he set it after
# joining without one, corrected a wrong one, or switched after Ann and
# Mallory in a room-wide change. Mallory joined before Ann or after her
# (so her id comes before or after Ann's). Bob hears Ann all the same.
@pytest.mark.parametrize("mallory_joins", ["before ann", "after ann"])
@pytest.mark.parametrize("bob_learns", ["set after join", "corrected", "changed room-wide"])
def test_a_password_change_hands_no_members_key_to_a_forger(room_server, mallory_joins,
                                                           bob_learns):
    voice = tone(6)

    async def main():
        async with KavoConnectionPool() as pool:
            room = "rekey-%s-%s" % (mallory_joins, bob_learns)
            if mallory_joins == "before ann":
                mallory = room_server.join(pool, room)
                mallory_id = (await mallory.joined())[0]
            ann_cipher = KavoCipher("pw")
            ann = room_server.join(pool, room, cipher=ann_cipher, user_data={"v": 1})
            ann_id = (await ann.joined())[0]
            if mallory_joins == "after ann":
                mallory = room_server.join(pool, room)
                mallory_id = (await mallory.joined())[0]
            bob_password = {"set after join": None, "corrected": "wrong",
                            "changed room-wide": "pw"}[bob_learns]
            bob_cipher = KavoCipher(bob_password)
            bob = room_server.join(pool, room, cipher=bob_cipher)
            bob_rpcs, bob_datagrams = bob.rpcs(), bob.datagrams()
            bob_id = (await bob.joined())[0]
            bob_conn = room_server.conn_of(bob_id)
            await events_until_marker(room_server, bob_conn, bob_rpcs, 1)

            password = "pw"
            ann_conn = room_server.conn_of(ann_id)
            ann_frame = sent(room_server, ann_conn, "Room")[0]["user_data"]
            if bob_learns == "changed room-wide":
                password = "pw2"
                ann_cipher.set_password(password)
                while not (changes := sent(room_server, ann_conn, "ChangeSelf")):
                    await asyncio.sleep(0.01)
                ann_frame = changes[-1]["user_data"]
            room_server.command(cmd="change_self", conn=room_server.conn_of(mallory_id),
                                user_data=sealed_user_data(password, salt_in(ann_frame),
                                                           LAST_COUNTER, {"v": "m"}).hex())
            await events_until_marker(room_server, bob_conn, bob_rpcs, 2)
            bob_cipher.set_password(password)
            await until_status(bob_cipher, ann_id, Status.Encrypted)
            await speak(ann, "ann", voice)
            heard = await hears(bob_rpcs, bob_datagrams, ann_id, "ann", voice)
            return heard, bob_cipher.peer_status(ann_id)

    heard, status = run(main(), timeout=60)
    assert heard == [True, True, True]
    assert status == Status.Encrypted


# Mallory has sealed user data under Ann's salt with the last counter, and
# Carol's listing names Mallory first; the server then sends an event the
# room does not act on before it lists Ann (relaying Ann's genuine frames
# from the room where she is). The listing lasts: Carol hears Ann.
@pytest.mark.parametrize("inside", ["an unknown event", "NewReconnectToken"])
def test_an_event_about_no_peer_does_not_end_the_listing(room_server, inside):
    async def main():
        async with KavoConnectionPool() as pool:
            room = "inside-" + inside
            ann, ann_id, bob, bob_id, bob_cipher, bob_rpcs, _ = await sealed_pair(
                room_server, pool, room + "-ann")
            message = await delivered_message(room_server, ann, ann_id, bob_id, bob_rpcs, "hi")
            ann_conn = room_server.conn_of(ann_id)
            ann_frame = sent(room_server, ann_conn, "ChangeSelf")[0]["user_data"]
            mallory = room_server.join(pool, room)
            mallory_rpcs = mallory.rpcs()
            mallory_id = (await mallory.joined())[0]
            mallory_conn = room_server.conn_of(mallory_id)
            room_server.command(cmd="change_self", conn=mallory_conn, user_data=sealed_user_data(
                "pw", salt_in(ann_frame), LAST_COUNTER, {"v": "m"}).hex())
            await events_until_marker(room_server, mallory_conn, mallory_rpcs, 1)

            carol_cipher = KavoCipher("pw")
            carol = room_server.join(pool, room, cipher=carol_cipher)
            carol_rpcs = carol.rpcs()
            conn = room_server.conn_of((await carol.joined())[0])
            await until_status(carol_cipher, mallory_id, Status.Encrypted)
            if inside == "an unknown event":
                room_server.send_event(conn, {"Weather": {"sky": "grey"}})
            else:
                room_server.send_event(conn, {"NewReconnectToken": {
                    "token": room_server.token(room)}})
            room_server.send_event(conn, {"PeerJoined": {"peer_id": ann_id,
                                                         "user_data": binary(ann_frame)}})
            room_server.send_event(conn, {"MessageReceived": {
                "sender_peer_id": ann_id, "message": binary(message)}})
            seen = await events_until_marker(room_server, conn, carol_rpcs, 1)
            return ann_id, seen, carol_cipher.peer_status(ann_id)

    ann_id, seen, status = run(main())
    assert {"PeerJoined": {"peer_id": ann_id, "user_data": {"v": 2}}} in seen
    assert {"MessageReceived": {"message": "hi", "sender_peer_id": ann_id}} in seen
    assert status == Status.Encrypted


# 64 member connections (no cipher of their own) show Ann's frame as their
# user data before Carol joins; the server lists them before Ann, as they
# joined first. Carol hears Ann.
def test_many_ids_showing_a_members_frame_before_her_do_not_silence_her(room_server):
    voice = tone(6)

    async def main():
        async with KavoConnectionPool() as pool:
            room = "many-holders"
            members = [room_server.join(pool, room) for _ in range(64)]
            member_ids = [(await member.joined())[0] for member in members]
            ann = room_server.join(pool, room, cipher=KavoCipher("pw"), user_data={"v": 1})
            ann_id = (await ann.joined())[0]
            ann_frame = sent(room_server, room_server.conn_of(ann_id), "Room")[0]["user_data"]
            for member_id in member_ids:
                room_server.command(cmd="change_self", conn=room_server.conn_of(member_id),
                                    user_data=ann_frame.hex())
            carol_cipher = KavoCipher("pw")
            carol = room_server.join(pool, room, cipher=carol_cipher)
            carol_rpcs, carol_datagrams = carol.rpcs(), carol.datagrams()
            await carol.joined()
            await until_status(carol_cipher, ann_id, Status.Encrypted)
            await events_until_marker(room_server, room_server.conn_of((await carol.joined())[0]),
                                      carol_rpcs, 1)
            await speak(ann, "ann", voice)
            return (await hears(carol_rpcs, carol_datagrams, ann_id, "ann", voice),
                    [carol_cipher.peer_status(member_id) for member_id in member_ids[:2]])

    heard, copies = run(main(), timeout=120)
    assert heard == [True, True, True]
    assert copies == [Status.Encrypted] * 2


def resident_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


# 16 rooms rejoin after their connections were closed, once without a
# cipher and once with one: every hello of a cipher room goes under a fresh
# key, and closing the old one costs a room at most 0.1 MiB.
@pytest.mark.alone  # measures memory
def test_cipher_rooms_rejoining_cost_little_memory(room_server):
    rooms_count = 16

    async def rejoin_all(pool, name, cipher):
        rooms = [room_server.join(pool, "%s-%d" % (name, i), cipher=cipher())
                 for i in range(rooms_count)]
        streams = [room.rpcs() for room in rooms]
        ids = [(await room.joined())[0] for room in rooms]
        for stream in streams:
            await statuses_until(stream, "joined")
        before = resident_kib()
        for peer_id in ids:
            room_server.kill(room_server.conn_of(peer_id))
        for stream in streams:
            await statuses_until(stream, "joining")
            await statuses_until(stream, "joined")
        grown = resident_kib() - before
        for room in rooms:
            room.close()
        return grown

    async def main():
        async with KavoConnectionPool() as pool:
            plain = await rejoin_all(pool, "plain", lambda: None)
            sealed = await rejoin_all(pool, "sealed", lambda: KavoCipher("pw"))
            return plain, sealed

    plain_kib, sealed_kib = run(main(), timeout=120)
    # A sanitized run (scripts/python_sanitized.sh) preloads the sanitizer,
    # whose shadow and quarantine make resident memory mean nothing there.
    sanitized = "LD_PRELOAD" in os.environ
    per_room_kib = (sealed_kib - plain_kib) / rooms_count
    assert sanitized or per_room_kib <= 0.1 * 1024, (plain_kib, sealed_kib)
