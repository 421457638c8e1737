"""What a room server can make of a cipher room with the events it sends:
frames it captured shown under other peer ids (the receiver's own, or a
member's), and enough keys of the room's password to push a member's key out
of the receiver's replay state. None of it opens; the real members' messages,
user data and datagrams still flow, and so do those of a member that comes
back with a new key."""

import asyncio
import functools
import os
import sys

import msgpack
import pytest

from room_support import next_rpc, run, statuses_until
from test_room_cipher import pair, tone, until_status
from test_room_cipher_server import binary, events_until_marker, sent

from kavo_voice import KavoCipher, KavoConnectionPool, KavoCryptoPeerStatus

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "oru", "src", "crypto", "testing"))
import crypto_oracle  # noqa: E402

Status = KavoCryptoPeerStatus
PASSWORD = "pw"
STRANGER = 88  # an id the server makes up
NOBODY = 999999  # a message sent to it reaches no one: the server keeps it unseen
# One more than the keys a receiver keeps the replay state of.
KEYS_TO_FILL_THE_TABLE = 4097


@functools.cache
def forged_keys(count=KEYS_TO_FILL_THE_TABLE, first_peer=10000):
    """PeerJoined events of `count` made-up peers, each with user data sealed
    under a key of its own from the room's password (what members that know
    it can make), packed as the room stream carries them."""
    password = PASSWORD.encode()
    events = bytearray()
    for k in range(count):
        salt = k.to_bytes(4, "big") + bytes(28)
        head = crypto_oracle.MARKER + b"\x93\xc4\x20" + salt
        frame = crypto_oracle.seal_payload(crypto_oracle.peer_key(password, salt), head, 1,
                                           crypto_oracle.PURPOSE_USER_DATA,
                                           msgpack.packb({"ghost": k}))
        events += msgpack.packb({"PeerJoined": {"peer_id": first_peer + k, "user_data": frame}},
                                use_bin_type=True)
    return bytes(events)


class Room:
    """ann and bob in one room under one password, and what the server has
    captured of them: ann's user data and a message bob has read, ann's
    message to nobody, and bob's own latest user data and sealed message."""

    def __init__(self, server, name):
        self.server, self.name = server, name
        self.bob_cipher = KavoCipher(PASSWORD)

    async def open(self, pool):
        server = self.server
        (self.ann, self.ann_id, self.ann_rpcs, self.bob, self.bob_id, self.rpcs,
         self.datagrams) = await pair(server, pool, self.name, KavoCipher(PASSWORD),
                                      self.bob_cipher, {"v": 0})
        await until_status(self.bob_cipher, self.ann_id, Status.Encrypted)
        self.ann.send_rpc({"SendMessage": {"peer_ids": [self.bob_id], "message": "read"}})
        while "MessageReceived" not in await next_rpc(self.rpcs):
            pass
        self.ann.send_rpc({"SendMessage": {"peer_ids": [NOBODY], "message": "unseen"}})
        self.bob.send_rpc({"SendMessage": {"peer_ids": [NOBODY], "message": "I approve"}})
        self.bob.send_rpc({"ChangeSelf": {"user_data": {"v": "bob"}}})
        ann_conn, self.conn = server.conn_of(self.ann_id), server.conn_of(self.bob_id)
        self.ann_user_data = sent(server, ann_conn, "Room")[0]["user_data"]
        while len(messages := sent(server, ann_conn, "SendMessage")) < 2:
            await asyncio.sleep(0.01)
        self.read_message, self.unseen_message = [call["message"] for call in messages]
        self.bob_user_data = sent(server, self.conn, "ChangeSelf")[0]["user_data"]
        self.bob_message = sent(server, self.conn, "SendMessage")[0]["message"]

    def event(self, name, **payload):
        self.server.send_event(self.conn, {name: payload})

    def fill_the_replay_table(self):
        self.server.command(cmd="event", conn=self.conn, hex=forged_keys().hex())


# --- what the server does, and what bob then sees of ann and of the id it made up ---

def nothing(room):
    pass


def reflection(room):
    """bob's own user data and sealed approval, shown as another peer's."""
    room.event("PeerJoined", peer_id=STRANGER, user_data=binary(room.bob_user_data))
    room.event("MessageReceived", sender_peer_id=STRANGER, message=binary(room.bob_message))


def own_user_data_under_the_own_id(room):
    """What a server may do that echoes a member's own changes."""
    room.event("PeerChanged", peer_id=room.bob_id, user_data=binary(room.bob_user_data))


def relabelling(room):
    """ann's current user data and a message of hers bob has not seen,
    shown under another id."""
    room.event("PeerJoined", peer_id=STRANGER, user_data=binary(room.ann_user_data))
    room.event("MessageReceived", sender_peer_id=STRANGER, message=binary(room.unseen_message))


def relabelling_after_making_her_plain(room):
    room.event("PeerChanged", peer_id=room.ann_id, user_data=binary(msgpack.packb("plain now")))
    relabelling(room)


def relabelling_after_her_leaving(room):
    room.event("PeerLeft", peer_id=room.ann_id)
    relabelling(room)


def eviction_after_she_left(room):
    """ann said to have left, then more keys than the receiver keeps, then
    ann's user data and message again."""
    room.event("PeerLeft", peer_id=room.ann_id)
    room.fill_the_replay_table()
    room.event("PeerJoined", peer_id=room.ann_id, user_data=binary(room.ann_user_data))
    room.event("MessageReceived", sender_peer_id=room.ann_id, message=binary(room.unseen_message))


def her_key_handed_back_to_a_full_table(room):
    """More keys than the receiver keeps while ann holds hers, then ann said
    to have left: her key goes back to the table with its replay state."""
    room.fill_the_replay_table()
    room.event("PeerLeft", peer_id=room.ann_id)


LEFT = [{"PeerLeft": {"peer_id": "ann"}}]
STRANGER_REFUSED = [{"PeerJoined": {"peer_id": STRANGER, "user_data": []}}]
ALL_KEYS = KEYS_TO_FILL_THE_TABLE


# What the server does; the events about ann's and the stranger's ids that
# bob gets then, and how many of the made-up peers' user data opened; how
# bob sees ann and the stranger; whether ann's current key still speaks for
# her afterwards.
@pytest.mark.parametrize("attack, delivered, ghosts, ann_status, her_key_speaks", [
    (nothing, [], 0, Status.Encrypted, True),
    (reflection, STRANGER_REFUSED, 0, Status.Encrypted, True),
    (own_user_data_under_the_own_id, [{"PeerChanged": {"peer_id": "bob", "user_data": {"v": "bob"}}}], 0,
     Status.Encrypted, True),
    (relabelling, STRANGER_REFUSED, 0, Status.Encrypted, True),
    (relabelling_after_making_her_plain, STRANGER_REFUSED, 0, Status.PasswordMismatch, True),
    (relabelling_after_her_leaving, LEFT + STRANGER_REFUSED, 0, Status.Unknown, True),
    (eviction_after_she_left, LEFT + [{"PeerJoined": {"peer_id": "ann", "user_data": []}}],
     ALL_KEYS, Status.Unknown, False),
    (her_key_handed_back_to_a_full_table, LEFT, ALL_KEYS, Status.Unknown, True),
], ids=lambda value: getattr(value, "__name__", None))
def test_frames_shown_under_other_ids_or_past_the_replay_state_never_open(
        room_server, attack, delivered, ghosts, ann_status, her_key_speaks):
    voice = tone(2)
    forged_keys()  # made before the clock of the room's events runs

    async def main():
        async with KavoConnectionPool() as pool:
            room = Room(room_server, "attack-" + attack.__name__)
            await room.open(pool)
            attack(room)
            seen = await events_until_marker(room_server, room.conn, room.rpcs, 1)
            names = {room.ann_id: "ann", room.bob_id: "bob", STRANGER: STRANGER}
            about_them = []
            for rpc in seen:
                (name, payload), = rpc.items()
                field = "sender_peer_id" if "sender_peer_id" in payload else "peer_id"
                if payload.get(field) in names:
                    about_them.append({name: dict(payload, **{field: names[payload[field]]})})
            opened_ghosts = sum(1 for rpc in seen
                                if "ghost" in (rpc.get("PeerJoined", {}).get("user_data") or []))
            statuses = (room.bob_cipher.peer_status(room.ann_id),
                        room.bob_cipher.peer_status(STRANGER))

            # ann speaks with the key she joined with; what she sealed before
            # still opens once only.
            speaks_after = await speaks(room, room.ann, room.ann_id, voice[0], 2, "ann")
            room.event("MessageReceived", sender_peer_id=room.ann_id,
                       message=binary(room.read_message))
            replayed = await events_until_marker(room_server, room.conn, room.rpcs, 3)

            # ann comes back with a new key, under a new id.
            room.ann.close()
            await statuses_until(room.ann_rpcs, "closed")
            back = room_server.join(pool, room.name, cipher=KavoCipher(PASSWORD))
            back_id = (await back.joined())[0]
            await until_status(room.bob_cipher, back_id, Status.Encrypted)
            new_key_speaks = await speaks(room, back, back_id, voice[1], 4, "ann again")
            return (about_them, opened_ghosts, statuses, speaks_after, replayed,
                    new_key_speaks)

    about_them, opened_ghosts, statuses, speaks_after, replayed, new_key_speaks = run(
        main(), timeout=120)
    assert about_them == delivered
    assert opened_ghosts == ghosts
    assert statuses == (ann_status, Status.Unknown)
    assert speaks_after == [her_key_speaks] * 3
    assert replayed == []
    assert new_key_speaks == [True] * 3


async def speaks(room, member, member_id, datagram, mark, text):
    """Whether bob gets the member's new user data, then a message and a
    datagram, under the member's id."""
    conn = room.server.conn_of(member_id)
    calls = len(room.server.events("call", conn=conn)) + 2
    member.send_rpc({"ChangeSelf": {"user_data": {"v": text}}})
    member.send_rpc({"SendMessage": {"peer_ids": [room.bob_id], "message": text}})
    # Relayed to bob before the marker: the server relays in the order it
    # gets them.
    await room.server.until("call", calls, conn=conn)
    seen = await events_until_marker(room.server, room.conn, room.rpcs, mark)
    # Only now: bob may learn the key from the user data just read.
    member.send_datagram(datagram)
    got_datagram = False
    try:
        while not got_datagram:
            received = await asyncio.wait_for(room.datagrams.__anext__(), 2)
            got_datagram = received.peer_id == member_id and received.data[4:] == datagram[4:]
    except asyncio.TimeoutError:
        pass
    return [{"PeerChanged": {"peer_id": member_id, "user_data": {"v": text}}} in seen,
            {"MessageReceived": {"message": text, "sender_peer_id": member_id}} in seen,
            got_datagram]
