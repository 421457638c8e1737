"""Peak memory of a room under floods from a hostile server or peer, beside
the data each flood sends. Each flood runs against a fresh client process
joined to the room server (tests/servers/room_server.py --rooms) on
loopback; the figure is that process's peak resident memory during the
flood (VmHWM, reset when the flood starts) minus its resident memory just
before it.

  .venv/bin/python scripts/bench_floods.py [flood ...]

Floods (all by default):
  event-15m      an event carrying a 15 MiB binary (its frame just below the
                 room stream's 16 MiB limit), read by the program
  event-16m      an event carrying a 16 MiB binary, read by the program
  event-64m      the same with 64 MiB
  value-4g       a value announced as 4 GiB on the room stream, 256 MiB sent
  events-unread  200 events of 1 MiB that the program does not read until
                 the server can send no more, then reads
  event-nils     an event of nils, its frame just below 16 MiB, read by the
                 program
  event-arrays   the same with empty arrays
  values-SHAPE-WHERE[-sealed]
                 one array of small values, read by the program: SHAPE is
                 zeros (2,000,000) or nils (8,000,000), WHERE event (inline
                 in a server event) or message (packed in a member's
                 message); -sealed joins the client with a cipher, and a
                 message then comes sealed from a member that holds the
                 password
  datagrams      100,000 voice datagrams the program never reads
  reliable       30 messages of 10 MiB on a reliable socket, never read
  strangers      socket datagrams from 100,000 addresses of peers that are
                 not in the room
  ghosts         2,000 peers the server makes up in a room joined with a
                 cipher, each with 64 KiB of user data sealed under a key the
                 room's password does not give
  sockets-60     60 messages of 10 MiB, each on a reliable socket of its
                 own, never read
  hello-4g       a socket hello announced as 4 GiB, 256 MiB sent
  socket-hog     one member opens 1,100 sockets; another member's socket
                 must still get through
  stalled-head   a stream stopped inside its header; a socket stream opened
                 after it must still deliver its message
  stalled-member one member sends 9 MiB of each of 60 messages of 10 MiB,
                 each on a socket of its own, and then nothing more; another
                 member's socket must still get through
  member-behind-events
                 40 events of 1 MiB the program leaves unread, then a member
                 announced behind them opens 12 sockets with a 1 MiB message
                 each and sends 100 socket datagrams; once the program reads,
                 all 12 messages must arrive
  held-streams   60,000 streams of one reliable socket, each with one short
                 message and never finished, the messages never read
  held-streams-1k  the same with 1,000 streams, past the client's ceiling
                 of 128 open at once
  past-bound     200 streams of one reliable socket, each with 1.2 MB of a
                 message, never read (the socket's bound is long passed)
  short-streams  20,000 streams of one reliable socket, each with nothing
                 after its hello and finished at once
  slot-hog       one member keeps 127 sockets open, one stream and message
                 each; the program reads and closes each, and another
                 member's socket must still get through

Needs the module installed in .venv (scripts/setup.sh).
"""

import asyncio
import os
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "servers"))

import msgpack  # noqa: E402

from room_control import RoomServer  # noqa: E402

MIB = 1 << 20


# --- the client process ---

async def client(token, password=None):
    """Joins (with a KavoCipher of `password` when one is given), reports its peer id, reads the room's events as a program does
    and answers the driver's lines on stdin: "wait NAME" waits for the next
    event NAME, or for the connection to end, and reports which ("event
    NAME" or "event ended"); "ping" makes a round trip through the room
    stream the same way; "socket PEER" starts reading socket messages (none
    are read before) and waits up to 30 s for one from peer PEER, reporting
    "socket PEER" or "socket none"; "sockets PEER N" does the same until N
    messages of PEER came, reporting "sockets PEER COUNT"; "closing" starts
    reading them too, and from then on each socket is closed once its
    message is read, answered "ok"; "hold" stops reading events (at most one
    more is taken) and "read" reads on, each answered "ok"; "send PEER ITEM
    COUNT" sends peer PEER a message of COUNT values ITEM (zero or nil),
    answered "ok"; "quit" ends."""
    import kavo_voice

    from room_control import GATEWAY, TRUST_TEST_SERVER

    loop = asyncio.get_running_loop()
    async with kavo_voice.KavoConnectionPool() as pool:
        cipher = kavo_voice.KavoCipher(password) if password is not None else None
        room = pool.join_room(GATEWAY, token=token, parameters=TRUST_TEST_SERVER, cipher=cipher)
        rpcs = room.rpcs()
        own = (await room.joined())[0]
        seen = []  # event names; "ended" for a connection that ended
        arrived = asyncio.Event()
        reading = asyncio.Event()
        reading.set()

        async def events():
            while True:
                await reading.wait()
                try:
                    yield await rpcs.__anext__()
                except StopAsyncIteration:
                    return

        async def read():
            connected = False  # statuses before the first "joined" are the join's own
            async for event in events():
                (name,) = event
                if name == "RoomStatusChanged":
                    joined = event[name]["status"] == "joined"
                    connected = connected or joined
                    if joined or not connected:
                        continue
                    name = "ended"
                seen.append(name)
                arrived.set()

        socket_messages = {}  # socket messages that arrived, by peer
        socket_arrived = asyncio.Event()
        closing = False  # each socket read is closed

        async def read_sockets():
            async for message in room.sockets():
                peer = message.socket.remote_peer_id
                socket_messages[peer] = socket_messages.get(peer, 0) + 1
                socket_arrived.set()
                if closing:
                    message.socket.close()

        reader = asyncio.ensure_future(read())
        socket_reader = None
        print("joined", own, flush=True)
        taken = 0
        pings = 0
        while True:
            line = (await loop.run_in_executor(None, sys.stdin.readline)).split()
            if line[:1] in (["socket"], ["sockets"]):
                socket_reader = socket_reader or asyncio.ensure_future(read_sockets())
                peer = int(line[1])
                wanted = int(line[2]) if line[0] == "sockets" else 1
                deadline = loop.time() + 30
                while socket_messages.get(peer, 0) < wanted and loop.time() < deadline:
                    socket_arrived.clear()
                    try:
                        await asyncio.wait_for(socket_arrived.wait(), deadline - loop.time())
                    except asyncio.TimeoutError:
                        pass
                if line[0] == "sockets":
                    print("sockets", peer, socket_messages.get(peer, 0), flush=True)
                else:
                    print("socket", peer if peer in socket_messages else "none", flush=True)
                continue
            if line[:1] == ["send"]:
                item = {"zero": 0, "nil": None}[line[2]]
                room.send_rpc({"SendMessage": {"peer_ids": [int(line[1])],
                                               "message": [item] * int(line[3])}})
                print("ok", flush=True)
                continue
            if line[:1] == ["closing"]:
                closing = True
                socket_reader = socket_reader or asyncio.ensure_future(read_sockets())
                print("ok", flush=True)
                continue
            if line[:1] in (["hold"], ["read"]):
                (reading.clear if line[0] == "hold" else reading.set)()
                print("ok", flush=True)
                continue
            if line[:1] == ["ping"]:
                pings += 1
                room.send_rpc({"Ping": {"id": pings}})
                line = ["wait", "Pong"]
            if line[:1] != ["wait"]:
                break
            while True:
                names = seen[taken:]
                found = next((n for n in names if n in (line[1], "ended")), None)
                if found is not None:
                    taken += names.index(found) + 1
                    break
                arrived.clear()
                await asyncio.wait_for(arrived.wait(), 600)
            print("event", found, flush=True)
        reader.cancel()
        if socket_reader:
            socket_reader.cancel()


# --- the driver ---

def vm_kib(pid, field):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError("no %s for %d" % (field, pid))


def socket_address(peer_id, port):
    return (((peer_id & 0xF) << 1) | ((port & 0x7) << 5) | (((peer_id >> 4) & 0xF) << 8)
            | (((port >> 3) & 0xFFF) << 12) | (((peer_id >> 8) & 0xFF) << 24)
            | (((port >> 15) & 0x1F) << 32) | (((peer_id >> 16) & 0xFFFF) << 37))


def audio(sequence):
    """A voice datagram about the size of a 20 ms Opus frame."""
    body = (bytes([0x83, 0x01, 0xCE]) + sequence.to_bytes(4, "big")
            + bytes([0x02, 0xCE]) + (sequence * 960).to_bytes(4, "big")
            + b"\x04" + msgpack.packb(bytes(120)))
    return b"\x00\x01" + msgpack.packb(5) + msgpack.packb([[0]]) + body


class Client:
    def __init__(self, server, name, password=None):
        self.room, self.password = name, password
        self.process = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "--client", server.token(name)]
            + ([] if password is None else [password]),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
            bufsize=1)
        words = self.process.stdout.readline().split()
        assert words[:1] == ["joined"], words
        self.peer_id = int(words[1])
        self.conn = server.conn_of(self.peer_id)

    def ask(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        return self.process.stdout.readline().split()

    def close(self):
        try:
            self.ask("quit")
            self.process.wait(30)
        except (OSError, subprocess.TimeoutExpired):
            self.process.kill()
            self.process.wait()


def credit(server, conn, stream_id=None):
    """The server's report of what the client lets it send on the stream (on
    the room stream when none is named); None when the server has forgotten
    the stream (the client stopped it, and the server let it go meanwhile)."""
    count = len(server.events("stream_credit", conn=conn)) + 1
    failed = len(server.events("error"))
    server.command(cmd="stream_credit", conn=conn, **({} if stream_id is None
                                                       else {"stream_id": stream_id}))
    deadline = time.monotonic() + 60
    while True:
        try:
            return server.wait("stream_credit", count, timeout=0.05, conn=conn)[-1]
        except AssertionError:
            if any(error["cmd"].get("cmd") == "stream_credit"
                   and error["cmd"].get("stream_id") == stream_id
                   for error in server.events("error")[failed:]):
                return None
            if time.monotonic() > deadline:
                raise


def until_settled(server, client, stream_id=None, connection_may_end=False):
    """Waits until the server has nothing left to send the client, or the
    client stopped taking more (its credit unchanged for a second), or the
    client ended the connection."""
    last, since = None, time.monotonic()
    while True:
        if connection_may_end and server.events("closed", conn=client.conn):
            return
        try:
            report = credit(server, client.conn, stream_id)
        except AssertionError:
            if connection_may_end:
                return
            raise
        if report["limit"] >= report["written"] and report["datagrams"] == 0:
            return
        if report["limit"] != last:
            last, since = report["limit"], time.monotonic()
        elif time.monotonic() - since > 1.0:
            return
        time.sleep(0.02)


def event_flood(server, client, size):
    # {"Flood": {"data": <bin32 of size bytes>}}
    prefix = b"\x81\xa5Flood\x81\xa4data\xc6" + size.to_bytes(4, "big")
    server.command(cmd="event", conn=client.conn, hex=prefix.hex())
    server.command(cmd="event", conn=client.conn, hex="00", repeat=size)
    words = client.ask("wait Flood")
    return "%d MiB binary in an event (%s)" % (
        size // MIB, "read" if words[1:] == ["Flood"] else "connection ended")


def unread_event_flood(server, client, count=200, size=MIB):
    """Events of `size` bytes of binary the program leaves unread until the
    server can send no more; then it reads them all."""
    client.ask("hold")
    prefix = b"\x81\xa5Flood\x81\xa4data\xc6" + size.to_bytes(4, "big")
    for _ in range(count):
        server.command(cmd="event", conn=client.conn, hex=prefix.hex())
        server.command(cmd="event", conn=client.conn, hex="00", repeat=size)
    until_settled(server, client)
    taken = credit(server, client.conn)
    client.ask("read")
    read = 0
    while read < count and client.ask("wait Flood")[1:] == ["Flood"]:
        read += 1
    return "%d x %d MiB unread (the client let %.0f MiB through), then %d read" % (
        count, size // MIB, min(taken["limit"], taken["written"]) / MIB, read)


def item_flood(server, client, item, what):
    """One event whose frame, just below the room stream's 16 MiB limit, is an
    array of the one-byte value `item`; read by the program."""
    head = b"\x81\xa5Flood\x81\xa4data\xdd"
    count = 16 * MIB - len(head) - 4 - 1
    server.command(cmd="event", conn=client.conn, hex=(head + count.to_bytes(4, "big")).hex())
    server.command(cmd="event", conn=client.conn, hex=item.hex(), repeat=count)
    words = client.ask("wait Flood")
    return "an event of %d %s (%s)" % (
        count, what, "read" if words[1:] == ["Flood"] else "connection ended")


# The shapes of the values floods: the MessagePack of one value and how
# many of them.
VALUE_SHAPES = {"zeros": (b"\x00", 2_000_000), "nils": (b"\xc0", 8_000_000)}


def values_flood(server, client, shape, where, sealed):
    """One array of `shape`'s values, inline in an event or packed in a
    member's message (sealed by a member with the password when `sealed`);
    read by the program."""
    item, count = VALUE_SHAPES[shape]
    array = b"\xdd" + count.to_bytes(4, "big")
    if where == "event":
        name = "Flood"
        head = b"\x81\xa5Flood\x81\xa4data" + array
    elif not sealed:
        name = "MessageReceived"
        head = (msgpack.packb({name: {"sender_peer_id": 9, "message": None}})[:-1]
                + b"\xc6" + (len(array) + count).to_bytes(4, "big") + array)
    sender = None
    if where == "event" or not sealed:
        server.command(cmd="event", conn=client.conn, hex=head.hex())
        server.command(cmd="event", conn=client.conn, hex=item.hex(), repeat=count)
    else:
        name = "MessageReceived"
        sender = Client(server, client.room, client.password)
    try:
        if sender:
            client.ask("wait PeerJoined")
            sender.ask("send %d %s %d" % (client.peer_id, shape[:-1], count))
        words = client.ask("wait " + name)
    finally:
        if sender:
            sender.close()
    return "%d %s %s%s (%s)" % (
        count, shape, "inline in an event" if where == "event" else "in a message",
        ", sealed" if sealed else "", "read" if words[1:] == [name] else "connection ended")


def value_flood(server, client):
    sent = 256 * MIB
    server.command(cmd="event", conn=client.conn, hex=(b"\xc6\xff\xff\xff\xff").hex())
    server.command(cmd="event", conn=client.conn, hex="00", repeat=sent)
    until_settled(server, client, connection_may_end=True)
    ended = client.ask("ping")[1:] == ["ended"]
    return "4 GiB announced, 256 MiB sent (%s)" % ("connection ended" if ended else "taken in")


def datagram_flood(server, client, datagrams, what):
    for start in range(0, len(datagrams), 10000):
        server.command(cmd="datagrams", conn=client.conn,
                       hex=[d.hex() for d in datagrams[start:start + 10000]])
    until_settled(server, client)
    for _ in range(3):
        client.ask("ping")
    return "%s, %.1f MiB" % (what, sum(len(d) for d in datagrams) / MIB)


def reliable_flood(server, client):
    server.send_event(client.conn, {"PeerJoined": {"peer_id": 77}})
    client.ask("wait PeerJoined")
    hello = msgpack.packb({"Socket": {"address": socket_address(77, 5), "priority": 0,
                                      "label": 0}})
    server.command(cmd="open_socket", conn=client.conn, hello=hello.hex())
    stream_id = server.wait("opened", conn=client.conn)[0]["stream_id"]
    size = 10 * MIB
    for _ in range(30):
        server.command(cmd="socket_data", conn=client.conn, stream_id=stream_id,
                       hex=(b"\xce" + size.to_bytes(4, "big")).hex())
        server.command(cmd="socket_data", conn=client.conn, stream_id=stream_id, hex="00",
                       repeat=size)
    until_settled(server, client, stream_id)
    taken = credit(server, client.conn, stream_id)
    return "30 x 10 MiB unread (the client let %.0f MiB through)" % (
        min(taken["limit"], taken["written"]) / MIB)


def stranger_flood(server, client):
    return datagram_flood(
        server, client,
        [b"\x00\x02" + msgpack.packb(socket_address(100000 + i, 1 + i % 1000))
         + b"\x00\x00" + b"hello" for i in range(100000)],
        "socket datagrams from 100,000 addresses of non-members")


def ghost_flood(server, client):
    # A marked user-data frame with a well-formed head whose tag cannot
    # verify: the client keeps it in case a password change opens it.
    salt = bytes(range(32))
    sealed = bytes(64 * 1024 + 16)
    frame = (b"KAVO\x01Jup\x93\xc4\x20" + salt + b"\x01\xc6" + len(sealed).to_bytes(4, "big")
             + sealed)
    peers = 2000
    for first in range(0, peers, 16):
        events = b"".join(
            msgpack.packb({"PeerJoined": {"peer_id": 1000 + k, "user_data": frame}},
                          use_bin_type=True)
            for k in range(first, min(first + 16, peers)))
        server.command(cmd="event", conn=client.conn, hex=events.hex())
    client.ask("ping")
    return "%d made-up peers with %d KiB of user data that does not open" % (
        peers, len(frame) // 1024)


def socket_hello(peer_id, port):
    return msgpack.packb({"Socket": {"address": socket_address(peer_id, port), "priority": 0,
                                     "label": 0}})


def join_peer(server, client, peer_id):
    server.send_event(client.conn, {"PeerJoined": {"peer_id": peer_id}})
    client.ask("wait PeerJoined")


def socket_gets_through(server, client, peer_id, message=b"through"):
    """`message` on a socket that `peer_id` opens reaches the program; raises
    when it does not."""
    server.command(cmd="open_socket", conn=client.conn, hello=socket_hello(peer_id, 1).hex(),
                   data=(msgpack.packb(len(message)) + message).hex())
    if client.ask("socket %d" % peer_id) != ["socket", str(peer_id)]:
        raise AssertionError("peer %d's socket did not get through" % peer_id)


def open_sockets(server, client, peer_id, sockets, data):
    """Opens `sockets` reliable sockets of `peer_id` to the client, each
    stream with its hello and `data`; returns their stream ids."""
    stream_ids = []
    for port in range(1, sockets + 1):
        opened = len(server.events("opened", conn=client.conn)) + 1
        server.command(cmd="open_socket", conn=client.conn,
                       hello=socket_hello(peer_id, port).hex(), data=data.hex())
        stream_ids.append(server.wait("opened", opened, conn=client.conn)[-1]["stream_id"])
    return stream_ids


def settled_streams(server, client, stream_ids):
    """Waits until the server has sent all the client lets it send on the
    streams and the client grants no more for a second; returns what it
    granted over them."""
    def granted():
        """What the client lets the server send over the streams, while the
        server has not sent all of that yet: None."""
        reports = [credit(server, client.conn, stream_id) for stream_id in stream_ids]
        if any(r["sent"] < min(r["limit"], r["written"]) for r in reports):
            return None
        return sum(r["limit"] for r in reports)

    last, since = granted(), time.monotonic()
    while last is None or time.monotonic() - since < 1.0:
        time.sleep(0.05)
        if (now := granted()) != last:
            last, since = now, time.monotonic()
    return last


def sockets_flood(server, client):
    join_peer(server, client, 77)
    size, sockets = 10 * MIB, 60
    stream_ids = open_sockets(server, client, 77, sockets, b"\xce" + size.to_bytes(4, "big"))
    for stream_id in stream_ids:
        server.command(cmd="socket_data", conn=client.conn, stream_id=stream_id, hex="00",
                       repeat=size)
    granted = settled_streams(server, client, stream_ids)
    client.ask("ping")
    return "60 x 10 MiB unread on 60 sockets (the client let %.0f MiB through)" % (granted / MIB)


def stalled_member_flood(server, client):
    join_peer(server, client, 77)
    join_peer(server, client, 78)
    size, sent, sockets = 10 * MIB, 9 * MIB, 60
    stream_ids = open_sockets(server, client, 77, sockets, b"\xce" + size.to_bytes(4, "big"))
    for stream_id in stream_ids:
        server.command(cmd="socket_data", conn=client.conn, stream_id=stream_id, hex="00",
                       repeat=sent)
    granted = settled_streams(server, client, stream_ids)
    # More than comes with the stream's hello: the rest must be read.
    socket_gets_through(server, client, 78, bytes(200_000))
    return ("60 x 9 MiB of 10 MiB messages, then a stall (the client let %.0f MiB through);"
            " another member's 200 KB message got through" % (granted / MIB))


def member_behind_events_flood(server, client):
    client.ask("hold")
    events, sockets, datagrams = 40, 12, 100
    prefix = b"\x81\xa5Flood\x81\xa4data\xc6" + MIB.to_bytes(4, "big")
    for _ in range(events):
        server.command(cmd="event", conn=client.conn, hex=prefix.hex())
        server.command(cmd="event", conn=client.conn, hex="00", repeat=MIB)
    until_settled(server, client)
    server.send_event(client.conn, {"PeerJoined": {"peer_id": 79}})
    stream_ids = open_sockets(server, client, 79, sockets, b"\xce" + MIB.to_bytes(4, "big"))
    for stream_id in stream_ids:
        server.command(cmd="socket_data", conn=client.conn, stream_id=stream_id, hex="00",
                       repeat=MIB)
    server.command(cmd="datagrams", conn=client.conn, hex=[
        (b"\x00\x02" + msgpack.packb(socket_address(79, 100 + port)) + b"\x00\x00"
         + b"meanwhile").hex() for port in range(datagrams)])
    time.sleep(1)  # for the client to take every stream while it holds events back
    client.ask("read")
    got = int(client.ask("sockets 79 %d" % sockets)[2])
    if got != sockets:
        raise AssertionError("%d of the member's %d socket messages arrived" % (got, sockets))
    return ("%d x 1 MiB events unread, then a member's %d sockets of 1 MiB and %d socket"
            " datagrams behind them (all %d messages delivered)" % (
                events, sockets, datagrams, sockets))


def hello_flood(server, client):
    join_peer(server, client, 77)
    sent = 256 * MIB
    opened = len(server.events("opened", conn=client.conn)) + 1
    server.command(cmd="open_socket", conn=client.conn, hello=(b"\xc6\xff\xff\xff\xff").hex())
    stream_id = server.wait("opened", opened, conn=client.conn)[-1]["stream_id"]
    server.command(cmd="socket_data", conn=client.conn, stream_id=stream_id, hex="00", repeat=sent)

    def stopped():
        return [event["error_code"] for event in server.events("stop_sending", conn=client.conn)
                if event["stream_id"] == stream_id]

    # Until the client stops the stream (the server then forgets it) or takes
    # in all of it.
    while not stopped():
        report = credit(server, client.conn, stream_id)
        if report is None or report["limit"] >= report["written"]:
            break
        time.sleep(0.05)
    client.ask("ping")
    return "hello announced as 4 GiB, 256 MiB sent (%s)" % (
        "stopped with 0x%x" % stopped()[0] if stopped() else "taken in")


def socket_hog_flood(server, client):
    join_peer(server, client, 77)
    join_peer(server, client, 78)
    server.command(cmd="datagrams", conn=client.conn,
                   hex=[(b"\x00\x02" + msgpack.packb(socket_address(77, port)) + b"\x00\x00"
                         + b"hog").hex() for port in range(1, 1101)])
    until_settled(server, client)
    socket_gets_through(server, client, 78)
    return "1,100 sockets of one member, then one of another (got through)"


def stalled_head_flood(server, client):
    join_peer(server, client, 77)
    # The first byte of a two-byte stream type, and nothing more.
    server.command(cmd="open_uni_raw", conn=client.conn, hex="40")
    socket_gets_through(server, client, 77)
    return "a stream stopped inside its header, then a socket stream (got through)"
def slot_hog_flood(server, client):
    join_peer(server, client, 77)
    join_peer(server, client, 78)
    client.ask("closing")
    for port in range(1, 128):
        server.command(cmd="open_socket", conn=client.conn, hello=socket_hello(77, port).hex(),
                       data=(b"\x03hog").hex())
    socket_gets_through(server, client, 78)
    return "127 sockets of one member held open, each read and closed, then one of another" \
           " (got through)"


def socket_streams(server, client, count, data=b"", fin=False, batch=2000):
    """Opens `count` streams of one reliable socket of peer 77 to the client,
    each with its hello and `data`; returns their ids. They go in batches,
    each once the client allowed the streams before it, so that few wait at
    the server (aioquic's every packet walks all its streams); once the
    client allows no more, the rest go at once and wait there."""
    join_peer(server, client, 77)
    hello = socket_hello(77, 5)
    ids = []
    held_back = False
    while len(ids) < count:
        n = count - len(ids) if held_back else min(batch, count - len(ids))
        seen = len(server.events("opened", conn=client.conn))
        for _ in range(n):
            server.command(cmd="open_socket", conn=client.conn, hello=hello.hex(),
                           data=data.hex(), fin=fin)
        opened = server.wait("opened", seen + n, timeout=600, conn=client.conn)
        ids += [event["stream_id"] for event in opened[seen:]]
        # Only a next batch needs to know (waiting costs up to ten seconds).
        if len(ids) < count:
            held_back = held_back or not allowed(server, len(ids))
    return ids


def granted_streams(server):
    granted = server.events("max_streams_uni")
    return granted[-1]["value"] if granted else 20


def allowed(server, streams, quiet_s=10):
    """Waits until the client allows the server `streams` streams in all
    (true), or allows no more for `quiet_s` (false; aioquic gets slow with
    thousands of streams open)."""
    last, since = None, time.monotonic()
    while time.monotonic() - since < quiet_s:
        granted = granted_streams(server)
        if granted >= streams:
            return True
        if granted != last:
            last, since = granted, time.monotonic()
        time.sleep(0.05)
    return False


def held_streams_flood(server, client, count=60000):
    socket_streams(server, client, count, data=b"\x01x")
    # The client takes the streams it allows; those past its ceiling wait.
    allowed(server, count, quiet_s=2)
    client.ask("ping")
    return "%d streams of one socket held open (the client allowed %d)" % (
        count, min(count, granted_streams(server)))


def past_bound_flood(server, client):
    count, size = 200, 1_200_000
    stream_ids = socket_streams(server, client, count,
                                data=b"\xce" + size.to_bytes(4, "big"))
    for stream_id in stream_ids:
        server.command(cmd="socket_data", conn=client.conn, stream_id=stream_id, hex="00",
                       repeat=size)
    # Until the client takes no more of them. Streams past the peer's share
    # are stopped, and the server forgets them.
    last, since = None, time.monotonic()
    while time.monotonic() - since < 3:
        stopped = {event["stream_id"] for event in server.events("stop_sending", conn=client.conn)}
        reports = [credit(server, client.conn, stream_id) for stream_id in stream_ids
                   if stream_id not in stopped]
        sent = sum(report["sent"] for report in reports if report is not None)
        if sent != last:
            last, since = sent, time.monotonic()
    client.ask("ping")
    return "%d streams x %.1f MB past one socket's bound (%.0f MiB of it sent)" % (
        count, size / 1e6, last / MIB)


def short_streams_flood(server, client):
    count = 20000
    socket_streams(server, client, count, fin=True)
    client.ask("ping")
    return "%d streams of one socket, a hello each and their end" % count


# Each flood, by the name the command line and the tests use: a function of
# the server and a freshly joined client that sends the flood and returns
# what it sent, in words.
FLOODS = {
    "event-15m": lambda server, client: event_flood(server, client, 15 * MIB),
    "event-16m": lambda server, client: event_flood(server, client, 16 * MIB),
    "event-64m": lambda server, client: event_flood(server, client, 64 * MIB),
    "value-4g": value_flood,
    "events-unread": unread_event_flood,
    "event-nils": lambda server, client: item_flood(server, client, b"\xc0", "nils"),
    "event-arrays": lambda server, client: item_flood(server, client, b"\x90", "empty arrays"),
    **{"values-%s-%s%s" % (shape, where, "-sealed" if sealed else ""):
       (lambda shape, where, sealed: lambda server, client: values_flood(
           server, client, shape, where, sealed))(shape, where, sealed)
       for shape in VALUE_SHAPES for where in ("event", "message") for sealed in (False, True)},
    "datagrams": lambda server, client: datagram_flood(
        server, client, [audio(i) for i in range(100000)], "100,000 voice datagrams unread"),
    "reliable": reliable_flood,
    "strangers": stranger_flood,
    "ghosts": ghost_flood,
    "sockets-60": sockets_flood,
    "hello-4g": hello_flood,
    "socket-hog": socket_hog_flood,
    "stalled-head": stalled_head_flood,
    "stalled-member": stalled_member_flood,
    "member-behind-events": member_behind_events_flood,
    "held-streams": held_streams_flood,
    "held-streams-1k": lambda server, client: held_streams_flood(server, client, 1000),
    "past-bound": past_bound_flood,
    "short-streams": short_streams_flood,
    "slot-hog": slot_hog_flood,
}

# The password of the cipher the client joins with, for floods that need one.
CIPHER_PASSWORDS = {"ghosts": "pw", **{name: "pw" for name in FLOODS if name.endswith("-sealed")}}


def run_flood(server, name):
    """Runs one flood against a fresh client process; returns the client's
    peak resident memory above its base in MiB, what was sent and the seconds
    it took."""
    client = Client(server, "flood-" + name, CIPHER_PASSWORDS.get(name))
    try:
        pid = client.process.pid
        time.sleep(0.5)  # let the join's own allocations settle
        with open("/proc/%d/clear_refs" % pid, "w") as refs:
            refs.write("5")  # resets VmHWM to the current resident size
        base = vm_kib(pid, "VmRSS")
        started = time.monotonic()
        sent = FLOODS[name](server, client)
        seconds = time.monotonic() - started
        peak = vm_kib(pid, "VmHWM")
        return (peak - base) / 1024, sent, seconds
    finally:
        client.close()


def main(names):
    server = RoomServer(idle_ms=600000)
    try:
        print("%-28s %9s %8s  %s" % ("flood", "peak MiB", "seconds", "data sent"))
        for name in names:
            try:
                peak, sent, seconds = run_flood(server, name)
            except AssertionError as failed:  # the client did not hold up
                print("%-28s %9s %8s  failed: %s" % (name, "-", "-", failed), flush=True)
                continue
            print("%-28s %9.1f %8.1f  %s" % (name, peak, seconds, sent), flush=True)
    finally:
        server.stop()


if __name__ == "__main__":
    if sys.argv[1:2] == ["--client"]:
        asyncio.run(client(*sys.argv[2:4]))
    else:
        unknown = [name for name in sys.argv[1:] if name not in FLOODS]
        if unknown:
            sys.exit("unknown flood %s; choose from %s" % (", ".join(unknown), ", ".join(FLOODS)))
        main(sys.argv[1:] or FLOODS)
