"""An encrypted room: peers with a KavoCipher of the same password seal their
voice, messages and user data end to end; the room server sees ciphertext.

Run with the address of a room server: python examples/encrypted_room.py HOST:PORT
"""

import asyncio
import json
import sys

from kavo_voice import (
    KavoCipher,
    KavoConnectionPool,
    KavoCryptoPeerStatus,
    KavoRoom,
    KavoRpcStream,
    KavoTokenGenerator,
)

ROOM_SERVER = sys.argv[1]  # "host:port"
TEST_SERVER_ONLY = {"__internal": {"allow_invalid_certificates": True}}  # see join_room.py

generator = KavoTokenGenerator.generate()


def join(pool: KavoConnectionPool, user: str, cipher: KavoCipher) -> KavoRoom:
    claims = {"uid": user, "rid": "secret", "aud": "sfu", "adr": ROOM_SERVER}
    # A cipher serves one room: pass a new one to every join_room.
    return pool.join_room("gateway.invalid", token=generator.sign(json.dumps(claims)),
                          user_data={"name": user}, parameters=TEST_SERVER_ONLY, cipher=cipher)


async def event(events: KavoRpcStream, name: str) -> object:
    """The payload of the next event called `name`."""
    while True:
        rpc = await asyncio.wait_for(events.__anext__(), 10)
        payload = rpc.get(name)
        if payload is not None:
            return payload


async def status(cipher: KavoCipher, peer_id: int) -> KavoCryptoPeerStatus:
    """The peer's status once the cipher has seen its user data."""
    while cipher.peer_status(peer_id) == KavoCryptoPeerStatus.Unknown:
        await asyncio.sleep(0.05)
    return cipher.peer_status(peer_id)


async def main() -> None:
    ann_cipher, bob_cipher = KavoCipher("correct horse"), KavoCipher("correct horse")
    async with KavoConnectionPool() as pool:
        ann = join(pool, "ann", ann_cipher)
        ann_id, _, _ = await ann.joined()
        bob = join(pool, "bob", bob_cipher)
        bob_events = bob.rpcs()
        bob_id, _, _ = await bob.joined()

        # Keys travel with the peers' user data: a peer's status is known
        # once its sealed user data has been opened.
        print(f"Bob <- PeerJoined {json.dumps(await event(bob_events, 'PeerJoined'))}")
        print(f"Bob sees Ann as {await status(bob_cipher, ann_id)!r}")

        ann.send_rpc({"SendMessage": {"peer_ids": [bob_id], "message": {"text": "sealed hello"}}})
        print(f"Bob <- MessageReceived {json.dumps(await event(bob_events, 'MessageReceived'))}")

        # A peer with another password reads none of it.
        eve_cipher = KavoCipher("wrong guess")
        eve = join(pool, "eve", eve_cipher)
        await eve.joined()
        print(f"Eve sees Ann as {await status(eve_cipher, ann_id)!r}")


asyncio.run(main())
