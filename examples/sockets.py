"""Peer sockets: Ann opens a socket to Bob and sends messages; Bob's room
shows the socket with its first message, and he answers on it. Reliable
sockets are ordered and retransmitted; unreliable ones ride in datagrams.

Run with the address of a room server: python examples/sockets.py HOST:PORT
"""

import asyncio
import json
import sys

from kavo_voice import (
    KavoConnectionPool,
    KavoRoom,
    KavoSocketMessage,
    KavoSocketStream,
    KavoSocketType,
    KavoTokenGenerator,
)

ROOM_SERVER = sys.argv[1]  # "host:port"
TEST_SERVER_ONLY = {"__internal": {"allow_invalid_certificates": True}}  # see join_room.py

generator = KavoTokenGenerator.generate()


def join(pool: KavoConnectionPool, user: str) -> KavoRoom:
    claims = {"uid": user, "rid": "sockets", "aud": "sfu", "adr": ROOM_SERVER}
    return pool.join_room("gateway.invalid", token=generator.sign(json.dumps(claims)),
                          parameters=TEST_SERVER_ONLY)


async def receive(messages: KavoSocketStream) -> KavoSocketMessage:
    return await asyncio.wait_for(messages.__anext__(), 10)


async def main() -> None:
    async with KavoConnectionPool() as pool:
        ann, bob = join(pool, "ann"), join(pool, "bob")
        ann_messages, bob_messages = ann.sockets(), bob.sockets()
        await ann.joined()
        bob_id, _, _ = await bob.joined()

        for kind in (KavoSocketType.Reliable, KavoSocketType.Unreliable):
            # A socket is tied to the connection it was opened on: after a
            # reconnect its sends fail and a new one is needed.
            socket = ann.create_socket(bob_id, kind, label=1)
            socket.send(f"hello over {kind!r}".encode())
            message = await receive(bob_messages)
            print(f"Bob <- {message.data.decode()!r} on {message.socket!r}")
            message.socket.send(b"hi Ann")
            reply = await receive(ann_messages)
            print(f"Ann <- {reply.data.decode()!r} on socket {reply.socket.id} "
                  f"(the one she opened: {reply.socket.id == socket.id})")
            socket.close()


asyncio.run(main())
