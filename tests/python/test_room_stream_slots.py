"""Every incoming socket stream the client stops, refuses or lets go of
gives its slot of the connection back at once, and one member's streams
never hold them all: after hundreds of such streams another peer's socket
still arrives, and the server may still open streams. A sender whose
stream was stopped sees its socket fail from its first send after the
stop."""

import asyncio

import msgpack
import pytest

from room_support import rpc_named, run

from kavo_voice import KavoConnectionPool, KavoError, KavoSocketType
from test_room_floods import (
    INBOUND_SOCKETS_PER_PEER,
    MESSAGE_OVERHEAD,
    MIB,
    UNREAD_SOCKET_BYTES,
    credit_report,
    joined_room,
    make_member,
    open_socket_streams,
    socket_datagram,
    socket_hello,
    until_granted_no_more,
)

PEER, OTHER = 7, 8
STREAMS = 200
SOCKET_STREAMS_PER_PEER = 64
SOCKET_STREAMS_CROWDED = 96  # the pressure mark: three quarters of the connection's 128 slots
# What the client stops streams with (HTTP/3 codes).
RELEASED = 0x0  # a stream let go of without a word (a framing error)
MALFORMED = 0x101  # H3_GENERAL_PROTOCOL_ERROR
EXCESSIVE = 0x107  # H3_EXCESSIVE_LOAD: a hello over the cap, a peer past its share
LET_GO = 0x10C  # H3_REQUEST_CANCELLED: the program closed or let go of the socket
TIMED_OUT = 0x10D  # H3_REQUEST_INCOMPLETE
HEAD_TIME = 10.0

# Floods of hundreds of streams, and the head's time limit timed.
pytestmark = pytest.mark.alone


def message(data):
    return msgpack.packb(len(data)) + data


def padded_hello(peer_id, port, size):
    """A socket hello of `size` bytes: a valid one with an unknown key that
    pads it, so that only the cap refuses it."""
    socket = {"address": socket_hello_address(peer_id, port), "priority": 0, "label": 0}
    bare = len(msgpack.packb({"Socket": dict(socket, pad=b"")}))
    return msgpack.packb({"Socket": dict(socket, pad=bytes(size - bare - 4))})


def socket_hello_address(peer_id, port):
    return msgpack.unpackb(socket_hello(peer_id, port))["Socket"]["address"]


async def free_streams(server, conn):
    """How many more unidirectional streams the client lets the server open."""
    seen = len(server.events("uni_credit", conn=conn)) + 1
    server.command(cmd="uni_credit", conn=conn)
    credit = (await server.until("uni_credit", seen, conn=conn))[-1]
    return credit["limit"] - credit["opened"]


async def settled_free_streams(server, conn, quiet=0.5, timeout=10):
    """free_streams once it has not changed for `quiet` seconds: the room's
    grant of new streams reaches the server a round trip after the streams
    that made it, so one reading can be from before it."""
    loop = asyncio.get_running_loop()
    deadline = loop.time() + timeout
    last, since = await free_streams(server, conn), loop.time()
    while loop.time() - since < quiet:
        assert loop.time() < deadline, last
        await asyncio.sleep(0.05)
        if (now := await free_streams(server, conn)) != last:
            last, since = now, loop.time()
    return last


async def until_free_streams(server, conn, done, timeout=10):
    """Waits until `done` holds for the number of free_streams; returns it."""
    deadline = asyncio.get_running_loop().time() + timeout
    while not done(free := await free_streams(server, conn)):
        assert asyncio.get_running_loop().time() < deadline, free
        await asyncio.sleep(0.05)
    return free


async def room_with_members(server, pool, name, *peers):
    """A joined room that knows `peers` as members, its server connection and
    its socket stream."""
    room, conn, rpcs = await joined_room(server, pool, name)
    for peer in peers:
        await make_member(server, conn, rpcs, peer)
    return room, conn, room.sockets()


class Row:
    def __init__(self, name, head, codes, streams=STREAMS, on_message=None, hold_first=0,
                 stopped=STREAMS, timeout=20.0):
        self.name = name
        self.head = head  # (hello, data) of stream i
        self.codes = codes  # the codes the streams may be stopped with
        self.streams = streams
        self.on_message = on_message  # what the program does with a message of PEER
        self.hold_first = hold_first  # sockets of PEER the program holds first
        self.stopped = stopped  # streams that must be stopped at least
        self.timeout = timeout


def close_socket(received, held):
    received.socket.close()


def keep(received, held):
    held.append(received)


def let_go(received, held):
    pass  # dropped at once


ROWS = [
    Row("hello over the cap", lambda i: (padded_hello(PEER, i + 1, 70_000), b""), {EXCESSIVE}),
    Row("malformed hello", lambda i: (msgpack.packb("no socket hello"), b""), {MALFORMED}),
    Row("framing error",
        lambda i: (socket_hello(PEER, i + 1), bytes([0xA3]) + b"abc"), {RELEASED}),
    # Stalled inside the hello, so each takes a credit slot and the limit
    # grows: as many as the connection's ceiling lets in at once, so the
    # row waits out the time limit once.
    Row("head limit", lambda i: (socket_hello(PEER, i + 1)[:5], b""), {TIMED_OUT},
        streams=120, stopped=120, timeout=HEAD_TIME + 15),
    Row("refused past the per-peer share",
        lambda i: (socket_hello(PEER, i % SOCKET_STREAMS_PER_PEER + 1), message(b"over")),
        {EXCESSIVE}, on_message=keep, hold_first=SOCKET_STREAMS_PER_PEER),
    # Streams that find the peer's share taken (the program has not read
    # that far yet) are refused.
    Row("socket closed by the program",
        lambda i: (socket_hello(PEER, i + 1), message(b"read me")), {LET_GO, EXCESSIVE},
        on_message=close_socket),
    # Sockets the program let go of are closed once their peer's streams
    # reach its share (the stream that finds it full is refused), so at
    # most a share of them is still read.
    Row("socket let go by the program",
        lambda i: (socket_hello(PEER, i + 1), message(b"read me")), {LET_GO, EXCESSIVE},
        on_message=let_go, stopped=STREAMS - SOCKET_STREAMS_PER_PEER),
]


@pytest.mark.parametrize("row", ROWS, ids=[row.name for row in ROWS])
def test_stopped_streams_give_their_slots_back(room_server, row):
    async def consume(sockets, held, others):
        async for received in sockets:
            if received.socket.remote_peer_id == OTHER:
                others.put_nowait(received)
            else:
                row.on_message(received, held)

    async def main():
        async with KavoConnectionPool() as pool:
            room, conn, rpcs = await joined_room(room_server, pool, "slots")
            # A server that answered each stop with a reset would end the
            # stream for the client; this one leaves that to the client.
            room_server.command(cmd="never_reset_stopped", conn=conn)
            for peer in (PEER, OTHER):
                await make_member(room_server, conn, rpcs, peer)
            held, others = [], asyncio.Queue()
            consumer = asyncio.ensure_future(consume(room.sockets(), held, others))
            try:
                await open_socket_streams(
                    room_server, conn,
                    [socket_hello(PEER, port + 1) for port in range(row.hold_first)],
                    message(b"held"))
                while len(held) < row.hold_first:
                    await asyncio.sleep(0.01)

                opened = []
                for i in range(row.streams):
                    hello, data = row.head(i)
                    opened += await open_socket_streams(room_server, conn, [hello], data)
                stops = await room_server.until("stop_sending", row.stopped, conn=conn,
                                                timeout=row.timeout)
                assert {stop["error_code"] for stop in stops} <= row.codes
                assert {stop["stream_id"] for stop in stops} <= set(opened)

                await open_socket_streams(room_server, conn, [socket_hello(OTHER, 1)],
                                          message(b"still here"))
                received = await asyncio.wait_for(others.get(), 10)
                assert received.data == b"still here"
                await until_free_streams(room_server, conn, lambda free: free > 0)
                return stops, conn
            finally:
                consumer.cancel()
                held.clear()

    stops, conn = run(main(), timeout=row.timeout + 40)
    if row.name == "head limit":
        # A stream stalled in its head is stopped at the time limit, counted
        # from when the server opened it (it may have waited there for
        # credit a moment).
        opened_at = {e["stream_id"]: e["t"] for e in room_server.events("opened", conn=conn)}
        waited = [stop["t"] - opened_at[stop["stream_id"]] for stop in stops]
        assert HEAD_TIME - 0.5 <= min(waited) and max(waited) <= HEAD_TIME + 5, waited


def test_a_hello_over_the_cap_is_refused_and_one_under_it_taken(room_server):
    async def main():
        async with KavoConnectionPool() as pool:
            room, conn, sockets = await room_with_members(room_server, pool, "hello-cap", PEER)
            over, = await open_socket_streams(room_server, conn,
                                              [padded_hello(PEER, 1, 70_000)], message(b"x"))
            stop = (await room_server.until("stop_sending", conn=conn))[0]
            assert (stop["stream_id"], stop["error_code"]) == (over, EXCESSIVE)
            await open_socket_streams(room_server, conn, [padded_hello(PEER, 2, 60_000)],
                                      message(b"under"))
            received = await asyncio.wait_for(sockets.__anext__(), 10)
            assert received.data == b"under"
            assert room.dump()["refused_sockets"] == 0

    run(main())


def test_the_first_send_after_the_receiver_closed_the_socket_raises(room_server):
    """The receiver closes the socket, so its room stops the stream, which
    the server relays to the sender's stream: the sender's next send raises
    "socket closed" rather than being taken and lost."""
    async def main():
        async with KavoConnectionPool() as pool:
            sender = room_server.join(pool, "stop-relay", token=room_server.token("stop-relay",
                                                                                  uid="a"))
            sender_rpcs = sender.rpcs()
            receiver = room_server.join(pool, "stop-relay",
                                        token=room_server.token("stop-relay", uid="b"))
            (sender_id, *_), (receiver_id, *_) = await asyncio.gather(sender.joined(),
                                                                      receiver.joined())
            sender_conn = room_server.conn_of(sender_id)
            socket = sender.create_socket(receiver_id, KavoSocketType.Reliable)
            socket.send(b"first")
            received = await asyncio.wait_for(receiver.sockets().__anext__(), 10)
            assert received.data == b"first"
            stream = (await room_server.until("socket_stream", conn=sender_conn))[0]["stream_id"]

            received.socket.close()
            # The stop has reached the sender once its QUIC stack answers it
            # with a reset, and the sender's room has dealt with it once a
            # call's answer that came after it is through.
            await room_server.until("stream_reset", conn=sender_conn, stream_id=stream)
            sender.send_rpc({"Ping": {"id": 1}})
            assert (await rpc_named(sender_rpcs, "Pong"))["id"] == 1
            with pytest.raises(KavoError, match="^socket closed$"):
                socket.send(b"taken and lost")

    run(main())


def test_a_member_holding_its_sockets_open_shuts_no_one_out(room_server):
    """A member keeps 127 sockets open to the client (a slot each, more
    than the connection has to spare), the program reads and closes each;
    another member's socket message still arrives, and the hog's sockets
    fail."""
    hog_sockets = 127

    async def main():
        async with KavoConnectionPool() as pool:
            names = ("hog", "program", "other")
            rooms = [room_server.join(pool, "slot-hog", token=room_server.token("slot-hog",
                                                                                 uid=name))
                     for name in names]
            hog, program, other = rooms
            ids = [(await room.joined())[0] for room in rooms]
            incoming = program.sockets()
            sockets = [hog.create_socket(ids[1], KavoSocketType.Reliable)
                       for _ in range(hog_sockets)]
            for socket in sockets:
                socket.send(b"hog")
            from_other = asyncio.get_running_loop().create_future()

            async def read_and_close():
                async for received in incoming:
                    if received.socket.remote_peer_id == ids[2]:
                        from_other.set_result(received.data)
                    else:
                        received.socket.close()

            reading = asyncio.ensure_future(read_and_close())
            try:
                other.create_socket(ids[1], KavoSocketType.Reliable).send(b"not shut out")
                assert await asyncio.wait_for(from_other, 20) == b"not shut out"

                deadline = asyncio.get_running_loop().time() + 10
                failed = set()
                while len(failed) < hog_sockets:
                    assert asyncio.get_running_loop().time() < deadline, len(failed)
                    for index, socket in enumerate(sockets):
                        try:
                            socket.send(b"more")
                        except KavoError as error:
                            assert str(error) == "socket closed"
                            failed.add(index)
                    await asyncio.sleep(0.05)
            finally:
                reading.cancel()

    run(main())


def test_closing_a_socket_waiting_at_the_budget_gives_its_slot_back_at_once(room_server):
    """A member's socket waits at the room's unread budget, its peer's 64
    streams all taken; the program closes that socket without reading
    anything more, and the member's next socket is taken, not refused (the
    waiting reader used to keep its slot until the program read)."""
    big = 10 * 1024 * 1024

    async def main():
        async with KavoConnectionPool() as pool:
            room, conn, sockets = await room_with_members(
                room_server, pool, "closed-at-budget", PEER)
            # "a", then two messages of 10 MiB: the second waits at the
            # budget behind the first, which the program leaves unread.
            waiting, = await open_socket_streams(
                room_server, conn, [socket_hello(PEER, 1)],
                message(b"a") + message(bytes(big)) + message(bytes(big)))
            first = await asyncio.wait_for(sockets.__anext__(), 10)
            assert first.data == b"a"
            await until_granted_no_more(room_server, conn, [waiting], 16 * 1024 * 1024)
            await open_socket_streams(
                room_server, conn,
                [socket_hello(PEER, port) for port in range(2, SOCKET_STREAMS_PER_PEER + 1)],
                message(b"x"))
            free = await settled_free_streams(room_server, conn)

            first.socket.close()
            # The connection's own credit, not only the member's share: the
            # stopped reader lets go of its stream at once.
            await until_free_streams(room_server, conn, lambda now: now == free + 1, timeout=5)
            after, = await open_socket_streams(room_server, conn,
                                               [socket_hello(PEER, 1000)], message(b"after"))
            # Time for the room to take the stream (refusing it, were the
            # closed socket's slot still held).
            await asyncio.sleep(1)
            assert room.dump()["refused_sockets"] == 0
            stopped = {stop["stream_id"]: stop["error_code"]
                       for stop in room_server.events("stop_sending", conn=conn)}
            assert stopped == {waiting: LET_GO}
            while (received := await asyncio.wait_for(sockets.__anext__(), 20)).data != b"after":
                pass

    run(main(), timeout=90)


@pytest.mark.parametrize("members", [2, 4])
def test_sockets_let_go_with_every_slot_taken_let_the_next_member_in(room_server, members):
    """Two members hold 64 sockets each open to the client, or four 32
    each (none at its share: only the slots over all members are under
    pressure), every stream slot of the connection, and the program holds
    each socket's message; then it lets go of them all. With no slot left
    no new stream can come in to make the room close them, so the letting
    go does: another member's socket arrives."""
    holders = list(range(PEER, PEER + members))
    last = holders[-1] + 1
    per_member = 2 * SOCKET_STREAMS_PER_PEER // members

    async def main():
        async with KavoConnectionPool() as pool:
            room, conn, sockets = await room_with_members(
                room_server, pool, f"let-go-full-{members}", *holders, last)
            for peer in holders:
                await open_socket_streams(
                    room_server, conn,
                    [socket_hello(peer, port) for port in range(1, per_member + 1)],
                    message(b"held"))
            # As many as the connection's slots take (the server's own
            # HTTP/3 streams hold a few); the rest wait at the server.
            held = [await asyncio.wait_for(sockets.__anext__(), 10)]
            while True:
                try:
                    held.append(await asyncio.wait_for(sockets.__anext__(), 1))
                except asyncio.TimeoutError:
                    break
            assert len(held) > SOCKET_STREAMS_CROWDED
            assert await free_streams(room_server, conn) <= 0
            held.clear()
            await open_socket_streams(room_server, conn, [socket_hello(last, 1)],
                                      message(b"in"))
            while (received := await asyncio.wait_for(sockets.__anext__(), 10)).data != b"in":
                pass
            assert received.socket.remote_peer_id == last

    run(main(), timeout=90)


def test_let_go_sockets_of_several_members_give_their_slots_to_held_ones(room_server):
    """Three members have 30 sockets each open, each read and let go of by
    the program, none at its peer's share; a fourth member's 40 sockets,
    which the program keeps, need more slots than are left, and get them
    from the let-go ones once three quarters of the slots are taken."""
    let_go_peers, keeper = (7, 8, 9), 10
    per_peer, kept = 30, 40

    async def main():
        async with KavoConnectionPool() as pool:
            room, conn, sockets = await room_with_members(
                room_server, pool, "let-go-pressure", *let_go_peers, keeper)
            for peer in let_go_peers:
                await open_socket_streams(
                    room_server, conn,
                    [socket_hello(peer, port) for port in range(1, per_peer + 1)],
                    message(b"let go"))
            for _ in range(len(let_go_peers) * per_peer):
                assert (await asyncio.wait_for(sockets.__anext__(), 10)).data == b"let go"
            await open_socket_streams(
                room_server, conn, [socket_hello(keeper, port) for port in range(1, kept + 1)],
                message(b"kept"))
            held = [await asyncio.wait_for(sockets.__anext__(), 10) for _ in range(kept)]
            assert {(m.socket.remote_peer_id, m.data) for m in held} == {(keeper, b"kept")}

    run(main(), timeout=90)


def test_a_stream_for_a_socket_the_program_closed_is_not_read(room_server):
    async def main():
        async with KavoConnectionPool() as pool:
            room, conn, sockets = await room_with_members(
                room_server, pool, "closed-socket-stream", PEER)
            await open_socket_streams(room_server, conn, [socket_hello(PEER, 1)],
                                      message(b"first"))
            first = await asyncio.wait_for(sockets.__anext__(), 10)
            first.socket.close()
            late, = await open_socket_streams(room_server, conn, [socket_hello(PEER, 1)],
                                              message(b"to the closed socket"))
            stops = await room_server.until("stop_sending", 2, conn=conn)
            assert (late, LET_GO) in {(stop["stream_id"], stop["error_code"]) for stop in stops}
            await open_socket_streams(room_server, conn, [socket_hello(PEER, 2)],
                                      message(b"open"))
            assert (await asyncio.wait_for(sockets.__anext__(), 10)).data == b"open"

    run(main())


def test_a_socket_per_message_each_let_go_delivers_them_all(room_server):
    """A sender opens a socket per message, keeping each; the receiver lets
    go of each socket as it reads its message. Every stream is taken: the
    one that finds its peer's share full has the let-go sockets give their
    slots back first (before, messages 64 and 192 of 200 were lost)."""
    count = 200

    async def main():
        async with KavoConnectionPool() as pool:
            sender = room_server.join(pool, "per-message",
                                      token=room_server.token("per-message", uid="a"))
            receiver = room_server.join(pool, "per-message",
                                        token=room_server.token("per-message", uid="b"))
            (_, *_), (receiver_id, *_) = await asyncio.gather(sender.joined(), receiver.joined())
            incoming = receiver.sockets()
            kept = []
            for index in range(count):
                socket = sender.create_socket(receiver_id, KavoSocketType.Reliable)
                kept.append(socket)
                socket.send(index.to_bytes(2, "big"))
                received = await asyncio.wait_for(incoming.__anext__(), 10)
                assert int.from_bytes(received.data, "big") == index
            assert receiver.dump()["refused_sockets"] == 0

    run(main(), timeout=120)


def test_a_message_waiting_to_be_delivered_never_reaches_a_socket_the_program_closed(
        room_server):
    """A socket's message is whole and waits to be delivered, the room's
    budget full of messages of another socket the program has not read;
    the program closes the waiting one's socket and then reads the others:
    the waiting message never arrives."""
    big, rest = 10 * MIB, 6_000_000
    # Brings what waits unread to the budget exactly as its last byte comes,
    # whatever the reads, so that it waits whole.
    waiting = UNREAD_SOCKET_BYTES - (big + rest + 2 * MESSAGE_OVERHEAD)

    async def send_settled(conn, stream_id, data_size):
        """Sends `data_size` zero bytes on the stream, then waits until the
        server has sent them all and the room has had a moment to read."""
        room_server.command(cmd="socket_data", conn=conn, stream_id=stream_id, hex="00",
                            repeat=data_size)
        deadline = asyncio.get_running_loop().time() + 30
        while ((report := await credit_report(room_server, conn, stream_id))["sent"]
               < report["written"]):
            assert asyncio.get_running_loop().time() < deadline, report
            await asyncio.sleep(0.05)
        await asyncio.sleep(1)

    async def main():
        async with KavoConnectionPool() as pool:
            room, conn, sockets = await room_with_members(
                room_server, pool, "closed-while-delivering", PEER, OTHER)
            closing, = await open_socket_streams(room_server, conn, [socket_hello(PEER, 1)],
                                                 message(b"a"))
            first = await asyncio.wait_for(sockets.__anext__(), 10)
            unread, = await open_socket_streams(room_server, conn, [socket_hello(OTHER, 1)],
                                                msgpack.packb(big))
            await send_settled(conn, unread, big)
            room_server.command(cmd="socket_data", conn=conn, stream_id=unread,
                                hex=msgpack.packb(rest).hex())
            await send_settled(conn, unread, rest)
            room_server.command(cmd="socket_data", conn=conn, stream_id=closing,
                                hex=msgpack.packb(waiting).hex())
            await send_settled(conn, closing, waiting)

            first.socket.close()
            sizes = [len((await asyncio.wait_for(sockets.__anext__(), 10)).data)
                     for _ in range(2)]
            assert sizes == [big, rest]
            await open_socket_streams(room_server, conn, [socket_hello(OTHER, 2)],
                                      message(b"after"))
            assert (await asyncio.wait_for(sockets.__anext__(), 10)).data == b"after"

    run(main(), timeout=120)


LOOK = 10.0  # how often a stream's first message is looked at


async def trickle(server, conn, stream_ids, every=3.0, data=b"\0"):
    """`data` once more on each stream every `every` seconds (by default less
    than a byte a second), for ever."""
    while True:
        await asyncio.sleep(every)
        stopped = {event["stream_id"] for event in server.events("stop_sending", conn=conn)}
        for stream_id in stream_ids:
            if stream_id not in stopped:
                server.command(cmd="socket_data", conn=conn, stream_id=stream_id,
                               hex=data.hex())


class Crowd:
    def __init__(self, name, members, streams, head, trickles):
        self.name = name
        self.members = members
        self.streams = streams  # per member
        self.head = head  # what each stream brings after its hello
        self.trickles = trickles


CROWDS = [
    Crowd("two members, hellos alone", 2, SOCKET_STREAMS_PER_PEER, b"", False),
    Crowd("three members, trickling half messages", 3, 43, message(bytes(1000))[:503], True),
]


@pytest.mark.parametrize("crowd", CROWDS, ids=[crowd.name for crowd in CROWDS])
def test_a_few_members_holding_every_slot_shut_no_one_out(room_server, crowd):
    """A few members hold every stream slot of the program's connection
    with socket streams that never complete a first message: none shows the
    program a socket, so it has nothing to close or let go of. Another
    member's socket message still arrives within 30 s, as the stalled
    streams are stopped (H3_EXCESSIVE_LOAD), each counted as a refused
    socket."""
    async def main():
        async with KavoConnectionPool() as pool:
            name = "crowded-%d" % crowd.members
            rooms = [room_server.join(pool, name) for _ in range(crowd.members + 2)]
            program, other, *members = rooms
            program_id, other_id, *member_ids = [(await room.joined())[0] for room in rooms]
            conn = room_server.conn_of(program_id)
            incoming = program.sockets()
            opened = []
            for member_id in member_ids:
                opened += await open_socket_streams(
                    room_server, conn,
                    [socket_hello(member_id, port) for port in range(1, crowd.streams + 1)],
                    crowd.head)
            await until_free_streams(room_server, conn, lambda free: free <= 0)
            trickling = (asyncio.ensure_future(trickle(room_server, conn, opened))
                         if crowd.trickles else None)
            try:
                other.create_socket(program_id, KavoSocketType.Reliable).send(b"not shut out")
                received = await asyncio.wait_for(incoming.__anext__(), 30)
                assert (received.data, received.socket.remote_peer_id) == (b"not shut out",
                                                                            other_id)
            finally:
                if trickling:
                    trickling.cancel()
            # The server reports each stop on its own pipe, apart from the
            # message that the freed slot let through: wait for the reports.
            deadline = asyncio.get_running_loop().time() + 5
            while not (stops := room_server.events("stop_sending", conn=conn)) or (
                    program.dump()["refused_sockets"] != len(stops)):
                assert asyncio.get_running_loop().time() < deadline, stops
                await asyncio.sleep(0.05)
            assert {stop["error_code"] for stop in stops} == {EXCESSIVE}
            assert {stop["stream_id"] for stop in stops} <= set(opened)

    run(main(), timeout=90)


async def crowded_room(server, pool, name, *peers):
    """A joined room that knows PEER, OTHER and `peers` as members, with the
    slots crowded (past SOCKET_STREAMS_CROWDED) by sockets of PEER and OTHER
    whose messages the program holds: the room, its server connection, its
    socket stream and the held messages."""
    crowd = ((PEER, SOCKET_STREAMS_PER_PEER), (OTHER, 40))
    room, conn, sockets = await room_with_members(server, pool, name, PEER, OTHER, *peers)
    for peer, count in crowd:
        await open_socket_streams(
            server, conn, [socket_hello(peer, port) for port in range(1, count + 1)],
            message(b"held"))
    held = [await asyncio.wait_for(sockets.__anext__(), 10)
            for _ in range(sum(count for _, count in crowd))]
    return room, conn, sockets, held


def test_a_steady_first_message_arrives_whole_while_the_slots_are_crowded(room_server):
    """The slots are crowded with sockets whose messages the program holds;
    a member sends a first message of 4 MiB steadily, slower than most
    (about 300 KB a second, so that it is looked at before it is whole): it
    arrives whole. A stream beside it that brings its hello alone is
    stopped: the rule was in force."""
    steady_peer, size, seconds = 9, 4 * MIB, 14
    data = bytes(range(256)) * (size // 256)
    chunk = -(-size // (seconds * 10))

    async def main():
        async with KavoConnectionPool() as pool:
            room, conn, sockets, held = await crowded_room(room_server, pool, "steady", steady_peer)
            steady, = await open_socket_streams(room_server, conn,
                                                [socket_hello(steady_peer, 1)],
                                                msgpack.packb(size))
            idle, = await open_socket_streams(room_server, conn,
                                              [socket_hello(steady_peer, 2)], b"")
            for start in range(0, size, chunk):
                room_server.command(cmd="socket_data", conn=conn, stream_id=steady,
                                    hex=data[start:start + chunk].hex())
                await asyncio.sleep(0.1)
            received = await asyncio.wait_for(sockets.__anext__(), 20)
            assert received.data == data
            stops = await room_server.until("stop_sending", conn=conn, timeout=LOOK + 5)
            assert [(stop["stream_id"], stop["error_code"]) for stop in stops] == [
                (idle, EXCESSIVE)]
            assert room.dump()["refused_sockets"] == 1
            held.clear()

    run(main(), timeout=90)


# No member makes the room close another member's sockets, and no stream
# holds a slot for free.


async def reader_keeping_nothing(sockets, received, done, expected, held=None):
    """A plain `async for` reader that keeps no message (it lets go of each
    once it has its data, so it holds no socket between messages), only the
    data by sender; sets `done` once `expected` (peer -> count) have
    arrived. `held`: messages of the peers it names (a dict of peer id to
    list) are kept there instead, their sockets held open."""
    async for message in sockets:
        peer = message.socket.remote_peer_id
        received.setdefault(peer, []).append(message.data)
        if held is not None and peer in held:
            held[peer].append(message)
        del message
        if all(len(received.get(peer, ())) >= count for peer, count in expected.items()):
            if not done.done():
                done.set_result(None)


@pytest.mark.parametrize("share", ["streams", "sockets"])
def test_a_member_at_her_share_closes_no_other_members_socket(room_server, share):
    """A member holds her share of 64 streams (hellos alone, too few to crowd
    the slots), or of 64 open sockets (unreliable ones the program holds),
    and opens one more every 0.2 s, each refused, while two honest members
    send 8 messages of 64 KiB each on one reliable socket to a reader that
    keeps nothing: all 16 arrive and no send raises. (Each refusal made the
    room close every let-go socket of every member: the reader got 2 to 6
    of each sender's 8.)"""
    size, count = 64 * 1024, 8

    async def main():
        async with KavoConnectionPool() as pool:
            rooms = [room_server.join(pool, "at-share-" + share) for _ in range(4)]
            program, hog, *senders = rooms
            program_id, hog_id, *sender_ids = [(await room.joined())[0] for room in rooms]
            conn = room_server.conn_of(program_id)
            received, done = {}, asyncio.get_running_loop().create_future()
            held = {hog_id: []}
            reading = asyncio.ensure_future(reader_keeping_nothing(
                program.sockets(), received, done, {peer: count for peer in sender_ids}, held))

            async def knock_on(port):
                if share == "streams":
                    await open_socket_streams(room_server, conn, [socket_hello(hog_id, port)],
                                              b"")
                else:
                    room_server.command(cmd="datagram", conn=conn,
                                        hex=socket_datagram(hog_id, port, b"hog").hex())

            for port in range(1, SOCKET_STREAMS_PER_PEER + 1):
                await knock_on(port)
            if share == "sockets":
                deadline = asyncio.get_running_loop().time() + 10
                while len(held[hog_id]) < INBOUND_SOCKETS_PER_PEER:
                    assert asyncio.get_running_loop().time() < deadline, len(held[hog_id])
                    await asyncio.sleep(0.05)

            async def knock():
                for port in range(SOCKET_STREAMS_PER_PEER + 1, 1 << 20):
                    await knock_on(port)
                    await asyncio.sleep(0.2)

            knocking = asyncio.ensure_future(knock())
            try:
                sockets = [sender.create_socket(program_id, KavoSocketType.Reliable)
                           for sender in senders]
                for index in range(count):
                    for socket in sockets:
                        socket.send(bytes([index]) * size)
                    await asyncio.sleep(0.2)
                await asyncio.wait_for(done, 30)
                # Sends after the last message still find the sockets open.
                for socket in sockets:
                    socket.send(b"still open")
            finally:
                knocking.cancel()
                reading.cancel()
            assert {peer: received.get(peer) for peer in sender_ids} == {
                peer: [bytes([i]) * size for i in range(count)] for peer in sender_ids}
            assert program.dump()["refused_sockets"] > 0  # the knocks were refused

    run(main(), timeout=90)


def test_members_trickling_on_most_slots_close_no_socket_still_sending(room_server):
    """Two members hold 96 slots with first messages they trickle at two
    bytes a second (fast enough for the first-message watch), while an
    honest member queues 8 messages of 1 MiB on one socket to a reader that
    keeps nothing: all 8 arrive. (The reader let go of the socket at each
    message, and with 96 slots taken the room closed it: 1 of 8 arrived.)"""
    per_member, count = SOCKET_STREAMS_CROWDED // 2, 8

    async def main():
        async with KavoConnectionPool() as pool:
            rooms = [room_server.join(pool, "trickled") for _ in range(4)]
            program, sender, *members = rooms
            program_id, sender_id, *member_ids = [(await room.joined())[0] for room in rooms]
            conn = room_server.conn_of(program_id)
            opened = []
            for member_id in member_ids:
                opened += await open_socket_streams(
                    room_server, conn,
                    [socket_hello(member_id, port) for port in range(1, per_member + 1)],
                    message(bytes(1000))[:3])
            trickling = asyncio.ensure_future(
                trickle(room_server, conn, opened, every=1.0, data=b"\0\0"))
            received, done = {}, asyncio.get_running_loop().create_future()
            reading = asyncio.ensure_future(reader_keeping_nothing(
                program.sockets(), received, done, {sender_id: count}))
            try:
                socket = sender.create_socket(program_id, KavoSocketType.Reliable)
                for index in range(count):
                    socket.send(bytes([index]) * MIB)
                await asyncio.wait_for(done, 60)
            finally:
                trickling.cancel()
                reading.cancel()
            assert received == {sender_id: [bytes([i]) * MIB for i in range(count)]}

    run(main(), timeout=120)


def test_idle_streams_of_one_socket_hold_no_slots(room_server):
    """Two members open 64 streams each on one port, each bringing one whole
    1-byte message and then nothing; the program keeps one socket object per
    peer, as a program that replies does. A third member's socket message
    still arrives within 30 s: a socket keeps only its newest stream once
    slots run short and none of its streams is inside a message, the others
    stopped (H3_EXCESSIVE_LOAD) and counted as refused. (All 128 slots were
    held, the third member's socket waited for ever, nothing refused.)"""
    async def main():
        async with KavoConnectionPool() as pool:
            rooms = [room_server.join(pool, "idle-streams") for _ in range(4)]
            program, third, *members = rooms
            program_id, third_id, *member_ids = [(await room.joined())[0] for room in rooms]
            conn = room_server.conn_of(program_id)
            kept, through = {}, asyncio.get_running_loop().create_future()

            async def keep_one_socket_per_peer():
                async for received in program.sockets():
                    kept[received.socket.remote_peer_id] = received.socket
                    if received.socket.remote_peer_id == third_id:
                        through.set_result(received.data)

            reading = asyncio.ensure_future(keep_one_socket_per_peer())
            try:
                opened = []
                for member_id in member_ids:
                    opened += await open_socket_streams(
                        room_server, conn,
                        [socket_hello(member_id, 1)] * SOCKET_STREAMS_PER_PEER, message(b"x"))
                third.create_socket(program_id, KavoSocketType.Reliable).send(b"through")
                assert await asyncio.wait_for(through, 30) == b"through"
            finally:
                reading.cancel()
            stops = room_server.events("stop_sending", conn=conn)
            assert stops and {stop["error_code"] for stop in stops} == {EXCESSIVE}
            assert {stop["stream_id"] for stop in stops} <= set(opened)
            assert program.dump()["refused_sockets"] >= len(stops)
            assert set(kept) == {*member_ids, third_id}

    run(main(), timeout=90)


def test_half_messages_of_her_own_win_a_member_no_unjudged_streams(room_server):
    """The slots are crowded with sockets whose messages the program holds; a
    member fills the room's unread budget with two half messages of her own
    (17 of 20 MiB, trickling on), then opens four streams that bring their
    hellos alone: they wait at the budget behind her halves, which is no
    hold of the program's, so each is stopped at its first look. (They
    counted as held back, never judged while her halves filled the
    budget.)"""
    hog, halves = 9, ((10 * MIB, 9 * MIB), (10 * MIB, 8 * MIB))

    async def main():
        async with KavoConnectionPool() as pool:
            room, conn, sockets, held = await crowded_room(room_server, pool, "own-halves", hog)
            half_streams = []
            for port, (length, sent) in enumerate(halves, 1):
                stream, = await open_socket_streams(room_server, conn,
                                                    [socket_hello(hog, port)],
                                                    msgpack.packb(length))
                room_server.command(cmd="socket_data", conn=conn, stream_id=stream, hex="00",
                                    repeat=sent)
                half_streams.append(stream)
            await until_granted_no_more(room_server, conn, half_streams, UNREAD_SOCKET_BYTES)
            trickling = asyncio.ensure_future(trickle(room_server, conn, half_streams, every=0.5))
            try:
                parked = await open_socket_streams(
                    room_server, conn, [socket_hello(hog, port) for port in range(10, 14)], b"")
                parked_at = asyncio.get_running_loop().time()
                stopped = set()
                while not set(parked) <= stopped:
                    assert asyncio.get_running_loop().time() - parked_at < LOOK + 8, stopped
                    await asyncio.sleep(0.1)
                    stopped = {stop["stream_id"] for stop in
                               room_server.events("stop_sending", conn=conn)
                               if stop["error_code"] == EXCESSIVE}
            finally:
                trickling.cancel()
            assert room.dump()["refused_sockets"] >= len(parked)
            held.clear()

    run(main(), timeout=120)


def test_a_first_message_the_program_holds_back_is_not_judged(room_server):
    """The slots are crowded, and the program leaves 16 MiB of another
    member's messages unread; a member's stream brings its hello, then its
    first message, which waits at the budget past a look: it is not
    stopped, and arrives once the program reads."""
    newcomer, filler = 9, 10
    big, rest = 10 * MIB, 7 * MIB

    async def main():
        async with KavoConnectionPool() as pool:
            room, conn, sockets, held = await crowded_room(room_server, pool, "held-first",
                                                           newcomer, filler)
            filling, = await open_socket_streams(room_server, conn, [socket_hello(filler, 1)],
                                                 b"")
            for size in (big, rest):
                room_server.command(cmd="socket_data", conn=conn, stream_id=filling,
                                    hex=msgpack.packb(size).hex())
                room_server.command(cmd="socket_data", conn=conn, stream_id=filling, hex="00",
                                    repeat=size)
            await until_granted_no_more(room_server, conn, [filling], UNREAD_SOCKET_BYTES)
            first, = await open_socket_streams(room_server, conn, [socket_hello(newcomer, 1)],
                                               b"")
            room_server.command(cmd="socket_data", conn=conn, stream_id=first,
                                hex=message(b"first").hex())
            await asyncio.sleep(LOOK + 3)
            assert room_server.events("stop_sending", conn=conn) == []
            received = {}
            for _ in range(3):
                held.append(await asyncio.wait_for(sockets.__anext__(), 20))
                received.setdefault(held[-1].socket.remote_peer_id, []).append(held[-1].data)
            assert received == {filler: [bytes(big), bytes(rest)], newcomer: [b"first"]}
            assert room.dump()["refused_sockets"] == 0
            held.clear()

    run(main(), timeout=120)


def test_closing_a_socket_idle_at_a_budget_others_fill_gives_its_slot_back(room_server):
    """A socket's reader waits at the room's unread budget with nothing of a
    message, the budget full of another member's messages (one unread, one
    half read); the program closes that socket: the connection's stream
    credit grows by one at once, not only the member's share (the stopped
    reader ends though the budget stays full)."""
    big = 10 * MIB

    async def main():
        async with KavoConnectionPool() as pool:
            room, conn, sockets = await room_with_members(
                room_server, pool, "idle-at-full-budget", PEER, OTHER)
            idle, = await open_socket_streams(room_server, conn, [socket_hello(PEER, 1)],
                                              message(b"a"))
            first = await asyncio.wait_for(sockets.__anext__(), 10)
            filling, = await open_socket_streams(room_server, conn, [socket_hello(OTHER, 1)],
                                                 message(bytes(big)) + message(bytes(big)))
            await until_granted_no_more(room_server, conn, [filling], UNREAD_SOCKET_BYTES)
            # The idle stream's next message finds the budget full.
            room_server.command(cmd="socket_data", conn=conn, stream_id=idle,
                                hex=message(b"b").hex())
            free = await settled_free_streams(room_server, conn)
            first.socket.close()
            await until_free_streams(room_server, conn, lambda now: now == free + 1, timeout=5)
            stops = room_server.events("stop_sending", conn=conn)
            assert [(stop["stream_id"], stop["error_code"]) for stop in stops] == [(idle, LET_GO)]

    run(main(), timeout=90)
