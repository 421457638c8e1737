"""Join a room and read its events.

Run with the address of a room server: python examples/join_room.py HOST:PORT
"""

import asyncio
import json
import sys
from typing import TYPE_CHECKING

from kavo_voice import KavoConnectionPool, KavoRpcStream, KavoTokenGenerator

if TYPE_CHECKING:  # the stubs' types of calls and events, for type checkers only
    from kavo_voice import KavoEvent

ROOM_SERVER = sys.argv[1]  # "host:port"
# The local test server (tests/servers/room_server.py) has a certificate from
# a test CA of its own: only for that server, skip the certificate check.
TEST_SERVER_ONLY = {"__internal": {"allow_invalid_certificates": True}}

# Tokens are signed on the server side of a deployment, where the access key
# is kept; a fresh key serves here, the test server does not check signatures.
generator = KavoTokenGenerator.generate()


def token(room: str, user: str) -> str:
    """A token that goes straight to the room server: audience "sfu" and the
    server's address in "adr". A token with audience "gateway" is taken to
    the gateway first, which hands back one like this."""
    claims = {"uid": user, "rid": room, "aud": "sfu", "adr": ROOM_SERVER}
    return generator.sign(json.dumps(claims))


def show(event: "KavoEvent") -> str:
    """An event as "Name {payload}": the event name is the dict's only key."""
    ((name, payload),) = event.items()
    return f"{name} {json.dumps(payload, sort_keys=True)}"


async def print_until(events: KavoRpcStream, name: str) -> None:
    """Prints a room's events up to the first one called `name`."""
    while True:
        event = await asyncio.wait_for(events.__anext__(), 10)
        print(f"Ann <- {show(event)}")
        if name in event:
            return


async def main() -> None:
    async with KavoConnectionPool() as pool:
        # With an "sfu" token the gateway is never asked; the argument must
        # still be a valid host name.
        ann = pool.join_room("gateway.invalid", token=token("lobby", "ann"),
                             user_data={"name": "Ann"}, parameters=TEST_SERVER_ONLY)
        ann_events = ann.rpcs()
        ann_id, room_id, customer = await ann.joined()
        print(f"Ann joined room {room_id!r} of customer {customer!r} as peer {ann_id}")
        await print_until(ann_events, "Joined")

        bob = pool.join_room("gateway.invalid", token=token("lobby", "bob"),
                             user_data={"name": "Bob"}, parameters=TEST_SERVER_ONLY)
        bob_id, _, _ = await bob.joined()
        print(f"Bob joined as peer {bob_id}")
        await print_until(ann_events, "PeerJoined")

        bob.close()
        await print_until(ann_events, "PeerLeft")
        ann.close()
        async for event in ann_events:  # ends once the room has closed
            print(f"Ann <- {show(event)}")


asyncio.run(main())
