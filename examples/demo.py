"""The main road of kavo_voice: two peers join a room on a local room server,
exchange calls and messages, and leave again.

The room server is the test suite's (tests/servers/room_server.py on
aioquic), started here as a child process on 127.0.0.1; its certificate comes
from a test CA made for this run, which is why the joins pass
"allow_invalid_certificates" in their parameters.
"""

import asyncio
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "servers"))

import kavo_voice  # noqa: E402
from kavo_voice import KavoConnectionPool  # noqa: E402
from room_control import RoomServer  # noqa: E402

ROOM = "demo-room"


class Peer:
    """One joined room, printing every event it receives."""

    def __init__(self, name, room):
        self.name = name
        self.room = room
        self.events = asyncio.Queue()
        self.printer = asyncio.create_task(self.print_events())

    async def print_events(self):
        async for rpc in self.room.rpcs():
            (event, payload), = rpc.items()
            print(f"{self.name:>4} <- {event} {json.dumps(payload)}")
            await self.events.put(rpc)

    async def expect(self, name, timeout=10):
        """The payload of the next event called `name`."""
        while True:
            rpc = await asyncio.wait_for(self.events.get(), timeout)
            if name in rpc:
                return rpc[name]

    def send(self, rpc):
        print(f"{self.name:>4} -> {json.dumps(rpc)}")
        self.room.send_rpc(rpc)


async def join(server, pool, name):
    token = server.token(ROOM, uid=name.lower())
    room = server.join(pool, ROOM, token=token, user_data={"name": name})
    peer = Peer(name, room)
    own_peer_id, room_id, customer = await room.joined()
    print(f"{name} joined room {room_id!r} of customer {customer!r} as peer {own_peer_id}")
    return peer, own_peer_id


async def main():
    print(f"kavo_voice {kavo_voice.__version__}")
    server = RoomServer()
    print(f"room server listening on {server.address}")
    try:
        async with KavoConnectionPool() as pool:
            ann, ann_id = await join(server, pool, "Ann")
            bob, bob_id = await join(server, pool, "Bob")
            await ann.expect("PeerJoined")

            ann.send({"ChangeSelf": {"user_data": {"name": "Ann", "mood": "cheerful"}}})
            await bob.expect("PeerChanged")
            ann.send({"SendMessage": {"peer_ids": [bob_id], "message": {"text": "hello Bob"}}})
            await bob.expect("MessageReceived")
            bob.send({"SendMessage": {"peer_ids": [ann_id], "message": {"text": "hi Ann"}}})
            await ann.expect("MessageReceived")
            bob.send({"Ping": {"id": 1}})
            await bob.expect("Pong")

            print(" Bob closes his room")
            bob.room.close()
            await ann.expect("PeerLeft")
            await bob.printer
            print(" Ann closes hers")
            ann.room.close()
            await ann.printer
        print("connection pool shut down")
    finally:
        server.stop()


if __name__ == "__main__":
    asyncio.run(main())
