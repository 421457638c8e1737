"""The own key across the own reconnects: every connect attempt's hello goes
under a key of its own, and a password changed while the room rejoins never
leaves the member unheard."""

import asyncio

import msgpack
import pytest

from room_support import next_rpc, run, statuses_until, until_status
from test_room_cipher import tone
from test_room_cipher_members import salt_in

from kavo_voice import KavoCipher, KavoConnectionPool, KavoCryptoPeerStatus

Status = KavoCryptoPeerStatus
OLD, NEW = "old password", "new password"


def hello_salts(server, room):
    """The salt of the user data of each hello the server got for `room`."""
    salts = []
    for event in server.events("hello", room=room):
        hello = msgpack.unpackb(bytes.fromhex(event["raw"]), raw=False)["Room"]
        salts.append(salt_in(hello["user_data"]))
    return salts


# The server drops Ann's connection and ends the room stream of her next two
# attempts without an answer: all four hellos carry keys of their own, so a
# hello the server took (and listed under an id) while the attempt failed
# at her side never holds the key of the next.
def test_each_connect_attempt_seals_its_hello_under_a_key_of_its_own(room_server):
    async def main():
        async with KavoConnectionPool() as pool:
            ann = room_server.join(pool, "attempts", cipher=KavoCipher(OLD))
            ann_rpcs = ann.rpcs()
            ann_id = (await ann.joined())[0]
            await statuses_until(ann_rpcs, "joined")
            room_server.answers("fin", "fin")
            room_server.kill(room_server.conn_of(ann_id))
            return await statuses_until(ann_rpcs, "joined")

    statuses = run(main())
    assert [status for status, _ in statuses] == ["joining"] * 3 + ["joined"]
    salts = hello_salts(room_server, "attempts")
    assert len(salts) == 4 and len(set(salts)) == 4


async def heard_from(rpcs, datagrams, peer_id, user_data, message):
    """Waits until `peer_id`'s user data (in a PeerJoined or PeerChanged),
    its message and one of its datagrams have arrived (10 s each at most);
    returns the datagram."""
    seen_user_data = seen_message = False
    while not (seen_user_data and seen_message):
        rpc = await next_rpc(rpcs)
        news = rpc.get("PeerJoined") or rpc.get("PeerChanged") or {}
        seen_user_data |= news == {"peer_id": peer_id, "user_data": user_data}
        seen_message |= rpc == {"MessageReceived": {"message": message, "sender_peer_id": peer_id}}
    while (received := await asyncio.wait_for(datagrams.__anext__(), 10)).peer_id != peer_id:
        pass
    return received


# Ann reaches the server over a path of 100 ms each way. The server drops
# her connection, and she changes the password 0 to 500 ms after, while she
# rejoins: the hello of her attempt may have been sealed under the old
# password already. Bob, on the new password, reads her user data, her
# message and her voice under her new id; Carol, on the old one, is told
# that Ann's password no longer matches hers, instead of hearing nothing
# from a peer she reads as encrypted.
@pytest.mark.parametrize("change_after_s", [0.0, 0.25, 0.5])
def test_a_password_changed_during_a_reconnect_leaves_the_member_heard(
        room_server, relay_for, change_after_s):
    voice = tone(25)

    async def main():
        relay = relay_for(room_server.port)
        relay.impair(delay_ms=100)
        async with KavoConnectionPool() as pool:
            room = "rejoin-password-%d" % (change_after_s * 1000)
            ann_cipher = KavoCipher(OLD)
            ann = room_server.join(pool, room, cipher=ann_cipher, user_data={"v": "ann"},
                                   token=room_server.token(room, adr=relay.address))
            ann_rpcs = ann.rpcs()
            ann_id = (await ann.joined())[0]
            bob_cipher, carol_cipher = KavoCipher(NEW), KavoCipher(OLD)
            bob = room_server.join(pool, room, cipher=bob_cipher)
            bob_rpcs, bob_datagrams = bob.rpcs(), bob.datagrams()
            await bob.joined()
            carol = room_server.join(pool, room, cipher=carol_cipher)
            await carol.joined()
            await until_status(carol_cipher, ann_id, Status.Encrypted)
            await statuses_until(ann_rpcs, "joined")

            room_server.kill(room_server.conn_of(ann_id))
            await asyncio.sleep(change_after_s)
            ann_cipher.set_password(NEW)
            await statuses_until(ann_rpcs, "joined")
            new_id = (await ann.joined())[0]
            ann.send_rpc({"SendMessage": {"message": "after"}})

            async def speak():
                for datagram in voice:
                    ann.send_datagram(datagram)
                    await asyncio.sleep(0.02)

            speaking = asyncio.ensure_future(speak())
            received = await heard_from(bob_rpcs, bob_datagrams, new_id, {"v": "ann"}, "after")
            await speaking
            await until_status(carol_cipher, new_id, Status.PasswordMismatch)
            return new_id, received, bob_cipher.peer_status(new_id)

    new_id, received, bob_sees = run(main())
    assert received.data[4:] in (datagram[4:] for datagram in voice)
    assert bob_sees == Status.Encrypted
