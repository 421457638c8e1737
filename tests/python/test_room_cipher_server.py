"""A room server that works against the cipher: events it makes up, frames it
captured from a peer and sends again. In a room joined with a password
nothing in clear reaches the program as a peer's, and nothing a peer's key
sealed opens twice, whatever the server says of the peer in between."""

import asyncio
import os
import random
import subprocess
import sys
import time

import msgpack
import pytest

from room_support import next_rpc, run, statuses_until
from test_room_cipher import pair, tone, until_status

from kavo_voice import KavoCipher, KavoConnectionPool, KavoCryptoPeerStatus

Status = KavoCryptoPeerStatus


def binary(data):
    """Bytes as the room server's commands write them."""
    return {"bin": data.hex()}


def sent(server, conn, name, timeout=10.0):
    """The payloads of the values named `name` ("Room" for the hello, or a
    call's name) that connection `conn` sent, decoded from their raw bytes.
    The server's reports trail what it relays, so this waits for the first."""
    deadline = time.monotonic() + timeout
    while True:
        found = []
        for event in server.events(conn=conn):
            if event["event"] in ("hello", "call"):
                value = msgpack.unpackb(bytes.fromhex(event["raw"]), raw=False,
                                        strict_map_key=False)
                if name in value:
                    found.append(value[name])
        if found or time.monotonic() > deadline:
            return found
        time.sleep(0.01)


async def events_until_marker(server, conn, stream, mark):
    """Sends the event {"Marker": {"n": mark}} after the commands given so
    far, which the server carries out in order, and returns the events the
    room delivers before it."""
    server.send_event(conn, {"Marker": {"n": mark}})
    seen = []
    while (rpc := await next_rpc(stream)) != {"Marker": {"n": mark}}:
        seen.append(rpc)
    return seen


async def sealed_pair(server, pool, room):
    """ann (user data {"v": 1} in her hello, then {"v": 2} by ChangeSelf) and
    bob in `room` under one password, each seeing the other encrypted."""
    ann_cipher, bob_cipher = KavoCipher("pw"), KavoCipher("pw")
    ann, ann_id, _, bob, bob_id, bob_rpcs, bob_datagrams = await pair(
        server, pool, room, ann_cipher, bob_cipher, {"v": 1})
    await until_status(bob_cipher, ann_id, Status.Encrypted)
    ann.send_rpc({"ChangeSelf": {"user_data": {"v": 2}}})
    while (await next_rpc(bob_rpcs)).get("PeerChanged", {}).get("user_data") != {"v": 2}:
        pass
    return ann, ann_id, bob, bob_id, bob_cipher, bob_rpcs, bob_datagrams


# The server makes a peer look plain, then sends a message in clear "from"
# it: a member's id whose user data it turns to text, a made-up id that
# joins without user data, or one that joins with clear user data.
# A peer joining is the server's to say, so the PeerJoined reaches the
# program, without the clear user data.
@pytest.mark.parametrize("sender, made_plain_by, delivered", [
    ("ann", {"PeerChanged": {"user_data": "plain now"}}, []),
    (991, {"PeerJoined": {}}, [{"PeerJoined": {"peer_id": 991}}]),
    (992, {"PeerJoined": {"user_data": binary(msgpack.packb({"name": "mallory"}))}},
     [{"PeerJoined": {"peer_id": 992, "user_data": []}}]),
])
def test_clear_text_never_passes_for_a_peers_in_a_room_with_a_password(
        room_server, sender, made_plain_by, delivered):
    async def main():
        async with KavoConnectionPool() as pool:
            ann, ann_id, bob, bob_id, bob_cipher, bob_rpcs, _ = await sealed_pair(
                room_server, pool, "clear")
            peer = ann_id if sender == "ann" else sender
            (name, payload), = made_plain_by.items()
            conn = room_server.conn_of(bob_id)
            room_server.send_event(conn, {name: {"peer_id": peer, **payload}})
            room_server.send_event(conn, {"MessageReceived": {
                "sender_peer_id": peer, "message": binary(msgpack.packb("forged"))}})
            seen = await events_until_marker(room_server, conn, bob_rpcs, 1)
            return peer, seen, bob_cipher.peer_status(peer)

    peer, seen, status = run(main())
    assert seen == delivered
    assert status == Status.PasswordMismatch


def test_a_room_without_a_password_still_reads_clear_text(room_server):
    async def main():
        async with KavoConnectionPool() as pool:
            for cipher in (None, KavoCipher()):
                room = room_server.join(pool, "no-password", cipher=cipher)
                rpcs = room.rpcs()
                room_id = (await room.joined())[0]
                conn = room_server.conn_of(room_id)
                room_server.send_event(conn, {"PeerJoined": {"peer_id": 990}})
                room_server.send_event(conn, {"MessageReceived": {
                    "sender_peer_id": 990, "message": binary(msgpack.packb("plain"))}})
                seen = await events_until_marker(room_server, conn, rpcs, 2)
                assert {"MessageReceived": {"message": "plain", "sender_peer_id": 990}} in seen
                room.close()

    run(main())


# What ann sealed stays sealed once: after the server says ann left and
# joined again, or after bob's own connection was replaced, her first user
# data, her message and her datagram are refused, while her current user
# data opens again (the server re-sends it with every join).
@pytest.mark.parametrize("forget_by", ["peer_left", "reconnect"])
def test_frames_a_key_sealed_open_once_whatever_the_server_says_of_the_peer(
        room_server, forget_by):
    voice = tone(2)

    async def main():
        async with KavoConnectionPool() as pool:
            ann, ann_id, bob, bob_id, bob_cipher, bob_rpcs, bob_datagrams = await sealed_pair(
                room_server, pool, "replayed-" + forget_by)
            ann.send_rpc({"SendMessage": {"peer_ids": [bob_id], "message": "m1"}})
            while "MessageReceived" not in await next_rpc(bob_rpcs):
                pass
            ann.send_datagram(voice[0])
            await asyncio.wait_for(bob_datagrams.__anext__(), 10)
            ann_conn = room_server.conn_of(ann_id)
            first_user_data = sent(room_server, ann_conn, "Room")[0]["user_data"]
            current_user_data = sent(room_server, ann_conn, "ChangeSelf")[0]["user_data"]
            message = sent(room_server, ann_conn, "SendMessage")[0]["message"]
            datagram = bytes.fromhex(room_server.wait("datagram", conn=ann_conn)[0]["data"])

            if forget_by == "peer_left":
                conn = room_server.conn_of(bob_id)
                room_server.send_event(conn, {"PeerLeft": {"peer_id": ann_id}})
            else:
                room_server.kill(room_server.conn_of(bob_id))
                await statuses_until(bob_rpcs, "joined")
                conn = room_server.conn_of((await bob.joined())[0])
                await until_status(bob_cipher, ann_id, Status.Encrypted)
            room_server.send_event(conn, {"PeerJoined": {
                "peer_id": ann_id, "user_data": binary(first_user_data)}})
            room_server.send_event(conn, {"PeerChanged": {
                "peer_id": ann_id, "user_data": binary(first_user_data)}})
            rolled_back = await events_until_marker(room_server, conn, bob_rpcs, 3)
            status_after_rollback = bob_cipher.peer_status(ann_id)
            room_server.send_event(conn, {"PeerJoined": {
                "peer_id": ann_id, "user_data": binary(current_user_data)}})
            room_server.send_event(conn, {"MessageReceived": {
                "sender_peer_id": ann_id, "message": binary(message)}})
            room_server.command(cmd="datagram", conn=conn, hex=datagram.hex())
            replayed = await events_until_marker(room_server, conn, bob_rpcs, 4)

            ann.send_datagram(voice[1])
            ann.send_rpc({"SendMessage": {"peer_ids": [(await bob.joined())[0]], "message": "m2"}})
            genuine = await asyncio.wait_for(bob_datagrams.__anext__(), 10)
            while "MessageReceived" not in (after := await next_rpc(bob_rpcs)):
                pass
            return (ann_id, rolled_back, status_after_rollback, replayed, genuine, after,
                    bob_cipher.peer_status(ann_id))

    ann_id, rolled_back, status_after_rollback, replayed, genuine, after, status = run(main())
    assert {"PeerJoined": {"peer_id": ann_id, "user_data": []}} in rolled_back
    assert not [rpc for rpc in rolled_back if "PeerChanged" in rpc]
    expected_status = Status.Unknown if forget_by == "peer_left" else Status.Encrypted
    assert status_after_rollback == expected_status
    assert replayed == [{"PeerJoined": {"peer_id": ann_id, "user_data": {"v": 2}}}]
    assert genuine.data[4:] == voice[1][4:]
    assert after == {"MessageReceived": {"message": "m2", "sender_peer_id": ann_id}}
    assert status == Status.Encrypted


def test_an_older_user_data_frame_changes_nothing_about_the_peer(room_server):
    voice = tone(1)

    async def main():
        async with KavoConnectionPool() as pool:
            ann, ann_id, bob, bob_id, bob_cipher, bob_rpcs, bob_datagrams = await sealed_pair(
                room_server, pool, "older")
            first = sent(room_server, room_server.conn_of(ann_id), "Room")[0]["user_data"]
            conn = room_server.conn_of(bob_id)
            room_server.send_event(conn, {"PeerChanged": {
                "peer_id": ann_id, "user_data": binary(first)}})
            seen = await events_until_marker(room_server, conn, bob_rpcs, 5)
            status = bob_cipher.peer_status(ann_id)
            ann.send_datagram(voice[0])
            got = await asyncio.wait_for(bob_datagrams.__anext__(), 10)
            return seen, status, got

    seen, status, got = run(main())
    assert seen == []
    assert status == Status.Encrypted
    assert got.data[4:] == voice[0][4:]


# The server's own events pass to the program whatever their name; a
# RoomStatusChanged among them without a status is no status change.
@pytest.mark.parametrize("payload", [{"oops": 1}, {"message": "", "status": "elsewhere"}])
def test_a_room_status_changed_event_without_a_status_forgets_no_peer(room_server, payload):
    async def main():
        async with KavoConnectionPool() as pool:
            ann, ann_id, bob, bob_id, bob_cipher, bob_rpcs, _ = await sealed_pair(
                room_server, pool, "status-event")
            conn = room_server.conn_of(bob_id)
            room_server.send_event(conn, {"RoomStatusChanged": payload})
            seen = await events_until_marker(room_server, conn, bob_rpcs, 6)
            status = bob_cipher.peer_status(ann_id)
            ann.send_rpc({"SendMessage": {"peer_ids": [bob_id], "message": "still here"}})
            while "MessageReceived" not in (message := await next_rpc(bob_rpcs)):
                pass
            return seen, status, message["MessageReceived"]["message"]

    seen, status, message = run(main())
    assert seen == [{"RoomStatusChanged": payload}]
    assert status == Status.Encrypted
    assert message == "still here"


# The child converts a password given as a list of ints that fails on its
# last item, then waits while this process reads its memory. The list's
# ints never sit side by side as bytes in the child, so its bytes there can
# only be the module's copy. A kept buffer shows that the search finds
# what is there.
_PASSWORD_CHILD = r"""
import random, sys
from kavo_voice import KavoCipher
kept = bytearray(random.Random(2).randbytes(4096))
password = random.Random(1).choices(range(256), k=4096) + ["not a byte"]
try:
    KavoCipher(password)
except TypeError:
    pass
del password
print("ready", flush=True)
sys.stdin.readline()
"""


def _memory_of(pid):
    with open("/proc/%d/maps" % pid) as maps, open("/proc/%d/mem" % pid, "rb", 0) as mem:
        for line in maps:
            fields = line.split()
            if not fields[1].startswith("rw"):
                continue
            start, end = (int(x, 16) for x in fields[0].split("-"))
            try:
                mem.seek(start)
                yield mem.read(end - start)
            except (OSError, OverflowError, ValueError):
                continue


def test_a_password_that_fails_to_convert_leaves_no_copy_behind():
    child = subprocess.Popen([sys.executable, "-c", _PASSWORD_CHILD], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True, env=os.environ)
    try:
        assert child.stdout.readline().strip() == "ready"
        password = bytes(random.Random(1).choices(range(256), k=4096))
        kept = random.Random(2).randbytes(4096)
        # Middle slices: an allocator writes its own fields at a freed block's head.
        needles = {"password": password[1024:1088], "kept": kept[1024:1088]}
        found = {name: False for name in needles}
        for region in _memory_of(child.pid):
            for name, needle in needles.items():
                found[name] = found[name] or needle in region
        assert found == {"password": False, "kept": True}
    finally:
        child.communicate("\n", timeout=10)
