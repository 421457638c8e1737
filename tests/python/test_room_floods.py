"""What a room holds for a program that does not read, and what peers may
make it hold: unread datagrams in a bounded queue (the oldest dropped and
counted), reliable socket messages held back by the streams' flow control
past a budget of the room's, and inbound sockets only for peers in the room,
at most 1024 open of them and 64 open per peer."""

import asyncio
import os

import msgpack
import pytest

from room_support import joined_room, rpc_named, run

from kavo_voice import KavoConnectionPool

UNREAD_DATAGRAMS = 4096
UNREAD_SOCKET_BYTES = 16 << 20  # the room's, over all its reliable sockets
INBOUND_SOCKETS = 1024
INBOUND_SOCKETS_PER_PEER = 64
UNREAD_EVENT_BYTES = 32 << 20
MESSAGE_OVERHEAD = 128  # what a waiting socket message or event is charged beyond its bytes
WINDOW = 1_250_000  # the room stream's receive window
SOCKET_WINDOW = 262_144  # a socket stream's receive window
READ = 64 * 1024  # one read of a stream
MIB = 1 << 20
# A sanitized run (scripts/python_sanitized.sh) preloads the sanitizer, whose
# shadow and quarantine make resident memory mean nothing.
SANITIZED = "LD_PRELOAD" in os.environ

# The floods measure resident memory and race peers' sends against reads.
pytestmark = pytest.mark.alone


def socket_address(peer_id, port):
    """A socket address as the opening side writes it (inbound flag clear)."""
    return (((peer_id & 0xF) << 1) | ((port & 0x7) << 5) | (((peer_id >> 4) & 0xF) << 8)
            | (((port >> 3) & 0xFFF) << 12) | (((peer_id >> 8) & 0xFF) << 24)
            | (((port >> 15) & 0x1F) << 32) | (((peer_id >> 16) & 0xFFFF) << 37))


def audio(sender, sequence):
    """An audio datagram whose payload is its sequence number."""
    body = (bytes([0x83, 0x01, 0xCE]) + sequence.to_bytes(4, "big")
            + bytes([0x02, 0xCE]) + (sequence * 960).to_bytes(4, "big")
            + b"\x04" + msgpack.packb(sequence.to_bytes(4, "big")))
    return b"\x00\x01" + msgpack.packb(sender) + msgpack.packb([[0]]) + body


def socket_datagram(peer_id, port, payload):
    return (b"\x00\x02" + msgpack.packb(socket_address(peer_id, port)) + b"\x00\x00"
            + payload)


def socket_hello(peer_id, port):
    return msgpack.packb({"Socket": {"address": socket_address(peer_id, port), "priority": 0,
                                     "label": 0}})


async def make_member(server, conn, rpcs, peer_id):
    """Tells the room that `peer_id` joined; returns once the room has it."""
    server.send_event(conn, {"PeerJoined": {"peer_id": peer_id}})
    while (await rpc_named(rpcs, "PeerJoined"))["peer_id"] != peer_id:
        pass


async def credit_report(server, conn, stream_id=None):
    """The server's report of what the room lets it send: on the room stream,
    or on the stream `stream_id`."""
    seen = len(server.events("stream_credit", conn=conn)) + 1
    server.command(cmd="stream_credit", conn=conn,
                   **({} if stream_id is None else {"stream_id": stream_id}))
    return (await server.until("stream_credit", seen, conn=conn))[-1]


async def open_socket_streams(server, conn, hellos, head):
    """Opens a socket stream for each hello, its first bytes `head`; returns
    their stream ids."""
    stream_ids = []
    for hello in hellos:
        opened = len(server.events("opened", conn=conn)) + 1
        server.command(cmd="open_socket", conn=conn, hello=hello.hex(), data=head.hex())
        stream_ids.append((await server.until("opened", opened, conn=conn))[-1]["stream_id"])
    return stream_ids


def memory_kib(field):
    """VmRSS or VmHWM (the peak since reset_peak_memory) of this process."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(field)


def reset_peak_memory():
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")  # VmHWM back to the current resident size


async def until_dump(room, key, value, timeout=30):
    deadline = asyncio.get_running_loop().time() + timeout
    while room.dump()[key] != value:
        assert asyncio.get_running_loop().time() < deadline, (key, room.dump()[key], value)
        await asyncio.sleep(0.01)


async def next_item(stream, timeout=20):
    return await asyncio.wait_for(stream.__anext__(), timeout)


def test_unread_datagrams_keep_the_newest_and_count_the_dropped(room_server):
    sent = UNREAD_DATAGRAMS + 904

    async def main():
        async with KavoConnectionPool() as pool:
            room, conn, _ = await joined_room(room_server, pool, "unread-datagrams")
            assert room.dump()["dropped_datagrams"] == 0
            room_server.command(cmd="datagrams", conn=conn,
                                hex=[audio(9, sequence).hex() for sequence in range(sent)])
            # Nobody has asked for datagrams() yet: the queue is bounded anyway.
            deadline = asyncio.get_running_loop().time() + 30
            while (dropped := room.dump()["dropped_datagrams"]) == 0:
                assert asyncio.get_running_loop().time() < deadline
                await asyncio.sleep(0.01)
            # The queue is full and holds the newest: the first one read came
            # after the `dropped` oldest (more may arrive meanwhile, pushing
            # out more; datagrams lost on the way only lower the numbers).
            stream = room.datagrams()
            sequences = [int.from_bytes((await next_item(stream)).data[-4:], "big")
                         for _ in range(UNREAD_DATAGRAMS)]
            assert sequences == sorted(set(sequences))
            assert sequences[0] >= dropped
            assert room.dump()["dropped_datagrams"] <= sent - UNREAD_DATAGRAMS

    run(main(), timeout=90)


def test_unread_socket_datagrams_of_a_room_hold_one_mib(room_server):
    """Socket datagrams nobody reads are kept up to a MiB for the room, each
    charged its payload and the message overhead; the rest are dropped."""
    payload = 1000
    held = (MIB - 1) // (payload + MESSAGE_OVERHEAD)
    sent = 3 * held

    async def main():
        async with KavoConnectionPool() as pool:
            room, conn, rpcs = await joined_room(room_server, pool, "unread-socket-datagrams")
            await make_member(room_server, conn, rpcs, 77)
            room_server.command(cmd="datagrams", conn=conn, hex=[
                socket_datagram(77, 1, sequence.to_bytes(4, "big") + bytes(payload - 4)).hex()
                for sequence in range(sent)])
            # The flood is over once the server has sent it all and the room
            # has counted no new drop over a few round trips of calls.
            deadline = asyncio.get_running_loop().time() + 60
            counted = []
            while len(counted) < 3 or len(set(counted[-3:])) > 1 or counted[-1] == 0:
                assert asyncio.get_running_loop().time() < deadline, counted
                pending = (await credit_report(room_server, conn))["datagrams"]
                room.send_rpc({"Ping": {"id": 1}})
                await rpc_named(rpcs, "Pong")
                counted.append(room.dump()["dropped_datagrams"] if pending == 0 else 0)
            # What the room kept is what it hands over, in order; datagrams
            # lost on the way only change which ones.
            stream = room.sockets()
            sequences = []
            try:
                while True:
                    message = await next_item(stream, timeout=2)
                    sequences.append(int.from_bytes(message.data[:4], "big"))
            except asyncio.TimeoutError:
                pass
            return sequences, counted[-1]

    sequences, dropped = run(main(), timeout=120)
    assert sequences == sorted(set(sequences))
    assert len(sequences) == held
    assert len(sequences) + dropped <= sent


def test_unread_reliable_messages_hold_the_sender_back(room_server):
    size, count = MIB, 48  # three times the room's unread budget
    head = b"\xce" + size.to_bytes(4, "big")
    total = count * (len(head) + size)
    # The room reads up to its unread budget and stops: the server may send
    # that, one more read, and the stream's receive window, and no more.
    held_messages = -(-UNREAD_SOCKET_BYTES // (size + MESSAGE_OVERHEAD))
    most = held_messages * (len(head) + size) + READ + SOCKET_WINDOW
    assert most < total

    async def main():
        async with KavoConnectionPool() as pool:
            room, conn, rpcs = await joined_room(room_server, pool, "unread-reliable")
            await make_member(room_server, conn, rpcs, 77)
            room_server.command(cmd="open_socket", conn=conn, hello=socket_hello(77, 5).hex())
            stream_id = (await room_server.until("opened", conn=conn))[0]["stream_id"]
            for index in range(count):
                room_server.command(cmd="socket_data", conn=conn, stream_id=stream_id,
                                    hex=head.hex())
                room_server.command(cmd="socket_data", conn=conn, stream_id=stream_id,
                                    hex=bytes([index]).hex(), repeat=size)

            async def credit():
                """What the room lets the server send on the stream."""
                return (await credit_report(room_server, conn, stream_id))["limit"]

            async def until_credit(least):
                deadline = asyncio.get_running_loop().time() + 60
                while (limit := await credit()) < least:
                    assert asyncio.get_running_loop().time() < deadline, (limit, least)
                    await asyncio.sleep(0.01)

            await until_credit(UNREAD_SOCKET_BYTES)
            for _ in range(20):  # round trips in which a room that read on would
                room.send_rpc({"Ping": {"id": 1}})
                await rpc_named(rpcs, "Pong")
            held = await credit()
            assert held <= most, (held, most)

            # Reading lets the rest through, in order.
            stream = room.sockets()
            for index in range(count):
                message = await next_item(stream)
                assert len(message.data) == size and message.data[:1] == bytes([index]), index
            await until_credit(total)

    run(main(), timeout=90)


def test_streams_of_the_room_share_its_budget(room_server):
    """Five streams, on sockets of two peers, each with 9 MiB of a 10 MiB
    message: one stream of each peer finishes its message, the others stop
    at the room's budget."""
    streams, peers, size, partial = 5, 2, 10 * MIB, 9 * MIB
    head = b"\xce" + size.to_bytes(4, "big")
    most = (len(head) + peers * partial + UNREAD_SOCKET_BYTES
            + streams * (READ + SOCKET_WINDOW))

    async def main():
        async with KavoConnectionPool() as pool:
            room, conn, rpcs = await joined_room(room_server, pool, "room-streams")
            await make_member(room_server, conn, rpcs, 77)
            await make_member(room_server, conn, rpcs, 78)
            stream_ids = await open_socket_streams(
                room_server, conn,
                [socket_hello(77 + index % 2, 5 + index // 2) for index in range(streams)], head)
            for stream_id in stream_ids:
                room_server.command(cmd="socket_data", conn=conn, stream_id=stream_id,
                                    hex="00", repeat=partial)

            async def credit():
                """What the room lets the server send, over the streams."""
                return sum([(await credit_report(room_server, conn, stream_id))["limit"]
                            for stream_id in stream_ids])

            deadline = asyncio.get_running_loop().time() + 60
            while (total := await credit()) < partial:
                assert asyncio.get_running_loop().time() < deadline, total
                await asyncio.sleep(0.01)
            # Never more, however long the room is left to read on (two
            # seconds let a room without the budget take all of it).
            assert most < streams * partial
            until = asyncio.get_running_loop().time() + 2
            while asyncio.get_running_loop().time() < until:
                held = await credit()
                assert held <= most, (held, most)

            # The messages complete one after another as the program reads.
            for stream_id in stream_ids:
                room_server.command(cmd="socket_data", conn=conn, stream_id=stream_id,
                                    hex="00", repeat=size - partial)
            stream = room.sockets()
            peers = []
            for _ in range(streams):
                message = await next_item(stream, timeout=60)
                assert len(message.data) == size
                peers.append(message.socket.remote_peer_id)
            assert sorted(peers) == [77, 77, 77, 78, 78]

    run(main(), timeout=120)


async def messages_of_one_member(server, conn, rpcs, count, size, sent):
    """Makes peers 77 and 78 members; 77 opens `count` sockets, each with a
    message of `size` bytes of which it sends `sent`. Returns the streams'
    ids."""
    await make_member(server, conn, rpcs, 77)
    await make_member(server, conn, rpcs, 78)
    stream_ids = await open_socket_streams(
        server, conn, [socket_hello(77, port) for port in range(1, count + 1)],
        b"\xce" + size.to_bytes(4, "big"))
    for stream_id in stream_ids:
        server.command(cmd="socket_data", conn=conn, stream_id=stream_id, hex="00", repeat=sent)
    return stream_ids


def test_a_member_with_many_waiting_streams_holds_up_no_other(room_server):
    """Twenty 2 MiB messages of one member, each on a socket of its own, fill
    the room's budget and wait; a short message of another member, on a
    socket opened after them, still comes before the first member's last as
    the program reads."""
    count, size = 20, 2 * MIB

    async def main():
        async with KavoConnectionPool() as pool:
            room, conn, rpcs = await joined_room(room_server, pool, "many-waiting")
            stream_ids = await messages_of_one_member(room_server, conn, rpcs, count, size, size)

            async def granted():
                return sum([(await credit_report(room_server, conn, stream_id))["limit"]
                            for stream_id in stream_ids])

            # The room has read into the streams (granting more than their
            # first windows) and stopped at its budget (granting no more).
            loop = asyncio.get_running_loop()
            deadline = loop.time() + 60
            last, since = await granted(), loop.time()
            while last <= count * SOCKET_WINDOW or loop.time() - since < 1:
                assert loop.time() < deadline, last
                await asyncio.sleep(0.05)
                if (now := await granted()) != last:
                    last, since = now, loop.time()
            assert last < count * (SOCKET_WINDOW + size)
            # The message comes after the hello, for the socket's reader to
            # read once its turn comes.
            opened = len(room_server.events("opened", conn=conn)) + 1
            room_server.command(cmd="open_socket", conn=conn, hello=socket_hello(78, 1).hex())
            stream_id = (await room_server.until("opened", opened, conn=conn))[-1]["stream_id"]
            await asyncio.sleep(0.5)
            room_server.command(cmd="socket_data", conn=conn, stream_id=stream_id,
                                hex=(b"\x05short").hex())
            stream = room.sockets()
            senders = []
            while 78 not in senders:
                senders.append((await next_item(stream, timeout=60)).socket.remote_peer_id)
            assert senders.count(77) < count, senders

    run(main(), timeout=120)


async def until_granted_no_more(server, conn, stream_ids, beyond):
    """Returns what the room has let the server send on the streams (None
    for the room stream), once it is past `beyond` and has not grown for a
    second (the room stopped reading them)."""
    async def granted():
        return sum([(await credit_report(server, conn, stream_id))["limit"]
                    for stream_id in stream_ids])

    loop = asyncio.get_running_loop()
    deadline = loop.time() + 60
    last, since = await granted(), loop.time()
    while last <= beyond or loop.time() - since < 1:
        assert loop.time() < deadline, last
        await asyncio.sleep(0.05)
        if (now := await granted()) != last:
            last, since = now, loop.time()
    return last


def test_a_member_that_stalls_inside_its_messages_holds_up_no_other(room_server):
    """A member sends the first half of twenty 2 MiB messages, each on a
    socket of its own, and then nothing more: the halves fill the room's
    budget and none can complete. Another member's message still arrives at
    once while the program reads."""
    count, size, short = 20, 2 * MIB, 200_000

    async def main():
        async with KavoConnectionPool() as pool:
            room, conn, rpcs = await joined_room(room_server, pool, "stalled-member")
            stream_ids = await messages_of_one_member(room_server, conn, rpcs, count, size,
                                                      size // 2)
            await until_granted_no_more(room_server, conn, stream_ids, UNREAD_SOCKET_BYTES)

            stream = room.sockets()
            room_server.command(cmd="open_socket", conn=conn, hello=socket_hello(78, 1).hex(),
                                data=(b"\xce" + short.to_bytes(4, "big") + bytes(short)).hex())
            message = await next_item(stream, timeout=5)
            assert (message.socket.remote_peer_id, len(message.data)) == (78, short)

    run(main(), timeout=120)


def test_a_member_announced_behind_unread_events_loses_no_socket(room_server):
    """While the program leaves 40 MiB of events unread the room stream is
    held back, so a member who joins meanwhile is unknown to the room: its
    twelve reliable sockets wait (more than the streams of strangers that
    are held otherwise) and all arrive once the program reads; its socket
    datagrams meanwhile are dropped and counted."""
    events, sockets, datagrams = 40, 12, 5

    def flood(seq):
        return msgpack.packb({"Flood": {"seq": seq, "data": bytes(MIB)}})

    async def main():
        async with KavoConnectionPool() as pool:
            room, conn, rpcs = await joined_room(room_server, pool, "member-behind-events")
            for seq in range(events):
                room_server.command(cmd="event", conn=conn, hex=flood(seq).hex())

            await until_granted_no_more(room_server, conn, [None], UNREAD_EVENT_BYTES)
            room_server.send_event(conn, {"PeerJoined": {"peer_id": 79}})
            for port in range(1, sockets + 1):
                room_server.command(cmd="open_socket", conn=conn,
                                    hello=socket_hello(79, port).hex(),
                                    data=(b"\x01" + bytes([port])).hex())
            await room_server.until("opened", sockets, conn=conn)
            room_server.command(cmd="datagrams", conn=conn, hex=[
                socket_datagram(79, 100 + index, b"lost").hex() for index in range(datagrams)])
            await until_dump(room, "dropped_datagrams", datagrams)
            # Time for the room to take every stream (refusing some, were
            # they held as strangers' are).
            await asyncio.sleep(1)
            assert room.dump()["refused_sockets"] == 0

            for seq in range(events):
                assert (await rpc_named(rpcs, "Flood", timeout=20))["seq"] == seq
            assert (await rpc_named(rpcs, "PeerJoined"))["peer_id"] == 79
            stream = room.sockets()
            ports = sorted([(await next_item(stream)).data[0] for _ in range(sockets)])
            assert ports == list(range(1, sockets + 1))
            assert room.dump()["refused_sockets"] == 0

    run(main(), timeout=120)


def flood_event(seq):
    return msgpack.packb({"Flood": {"seq": seq, "data": bytes(MIB)}})


async def hold_events_back(server, conn, events):
    """Sends `events` unread events of 1 MiB; returns once the room has
    stopped reading the room stream."""
    for seq in range(events):
        server.command(cmd="event", conn=conn, hex=flood_event(seq).hex())
    await until_granted_no_more(server, conn, [None], UNREAD_EVENT_BYTES)


def test_a_member_announced_behind_held_events_takes_only_its_share(room_server):
    """While the program leaves 40 MiB of events unread, a member announced
    behind them opens 130 sockets: its streams wait up to its share of the
    connection's stream slots and the rest are stopped, so another member's
    socket message still arrives while the events stay unread (the held
    streams used to take every slot)."""
    newcomer, other, streams, share = 79, 80, 130, 64

    async def main():
        async with KavoConnectionPool() as pool:
            room, conn, rpcs = await joined_room(room_server, pool, "share-behind-events")
            await make_member(room_server, conn, rpcs, other)
            sockets = room.sockets()
            await hold_events_back(room_server, conn, 40)
            room_server.send_event(conn, {"PeerJoined": {"peer_id": newcomer}})
            await open_socket_streams(
                room_server, conn, [socket_hello(newcomer, port) for port in range(1, streams + 1)],
                b"\x01n")
            stops = await room_server.until("stop_sending", streams - share, conn=conn)
            assert {stop["error_code"] for stop in stops} == {0x107}  # H3_EXCESSIVE_LOAD
            await open_socket_streams(room_server, conn, [socket_hello(other, 1)], b"\x01o")
            received = await next_item(sockets)
            assert (received.socket.remote_peer_id, received.data) == (other, b"o")

    run(main(), timeout=120)


def test_no_stream_of_a_member_behind_events_is_refused_for_a_strangers(room_server):
    """A program reads its events every 20 ms while a member announced
    behind them has 12 sockets waiting and a peer never announced opens 30
    streams meanwhile: each time the program reads, the room catches up for
    a moment, and the stranger's streams used to refuse the member's as the
    oldest held. All 12 of the member's messages arrive."""
    member, stranger, sockets_count = 79, 90, 12

    async def main():
        async with KavoConnectionPool() as pool:
            room, conn, rpcs = await joined_room(room_server, pool, "held-back-race")
            await hold_events_back(room_server, conn, 40)
            room_server.send_event(conn, {"PeerJoined": {"peer_id": member}})
            member_streams = await open_socket_streams(
                room_server, conn,
                [socket_hello(member, port) for port in range(1, sockets_count + 1)],
                b"\x01m")

            async def read_slowly():
                while True:
                    rpc = await asyncio.wait_for(rpcs.__anext__(), 20)
                    if rpc.get("PeerJoined", {}).get("peer_id") == member:
                        return
                    await asyncio.sleep(0.02)

            reading = asyncio.ensure_future(read_slowly())
            for port in range(1, 31):
                await open_socket_streams(room_server, conn, [socket_hello(stranger, port)],
                                          b"\x01s")
                await asyncio.sleep(0.02)
            await reading
            stream = room.sockets()
            for _ in range(sockets_count):
                received = await next_item(stream)
                assert (received.socket.remote_peer_id, received.data) == (member, b"m")
            stopped = {stop["stream_id"] for stop in room_server.events("stop_sending", conn=conn)}
            assert not stopped & set(member_streams)

    run(main(), timeout=120)


def test_sockets_only_for_peers_in_the_room(room_server):
    async def main():
        async with KavoConnectionPool() as pool:
            room, conn, rpcs = await joined_room(room_server, pool, "members")
            stream = room.sockets()
            await make_member(room_server, conn, rpcs, 41)
            # A datagram from peer 42, which is not in the room, makes no
            # socket; one from peer 41, which is, does.
            room_server.command(cmd="datagram", conn=conn,
                                hex=socket_datagram(42, 1, b"stranger").hex())
            room_server.command(cmd="datagram", conn=conn,
                                hex=socket_datagram(41, 1, b"member").hex())
            message = await next_item(stream)
            assert (message.data, message.socket.remote_peer_id) == (b"member", 41)
            assert room.dump()["refused_sockets"] == 1

            # A stream from peer 42 waits for its PeerJoined (the server
            # sends that first, but the room may take the stream first).
            for peer_id in (42, 41):
                room_server.command(cmd="open_socket", conn=conn,
                                    hello=socket_hello(peer_id, 2).hex(),
                                    data=(b"\x06" + b"stream").hex())
            message = await next_item(stream)
            assert (message.data, message.socket.remote_peer_id) == (b"stream", 41)
            await make_member(room_server, conn, rpcs, 42)
            message = await next_item(stream)
            assert (message.data, message.socket.remote_peer_id) == (b"stream", 42)

            # A peer that leaves takes its sockets along: its next datagram
            # makes none.
            room_server.send_event(conn, {"PeerLeft": {"peer_id": 41}})
            await rpc_named(rpcs, "PeerLeft")
            await make_member(room_server, conn, rpcs, 43)
            room_server.command(cmd="datagram", conn=conn,
                                hex=socket_datagram(41, 1, b"gone").hex())
            room_server.command(cmd="datagram", conn=conn,
                                hex=socket_datagram(43, 1, b"new").hex())
            message = await next_item(stream)
            assert (message.data, message.socket.remote_peer_id) == (b"new", 43)
            assert room.dump()["refused_sockets"] == 2

            # Eight streams of strangers wait at most: a ninth refuses the
            # oldest.
            for peer_id in range(100, 109):
                room_server.command(cmd="open_socket", conn=conn,
                                    hello=socket_hello(peer_id, 1).hex(),
                                    data=(b"\x01" + bytes([peer_id])).hex())
            await until_dump(room, "refused_sockets", 3)
            await make_member(room_server, conn, rpcs, 100)
            await make_member(room_server, conn, rpcs, 101)
            message = await next_item(stream)
            assert (message.data, message.socket.remote_peer_id) == (bytes([101]), 101)

    run(main())


def test_inbound_sockets_are_shared_out_among_peers(room_server):
    """One peer gets its share of the room's sockets and no more; the others
    fill the room's cap; past it nobody's new socket is taken, while the
    sockets the room took keep working."""
    peers = list(range(8, 8 + INBOUND_SOCKETS // INBOUND_SOCKETS_PER_PEER + 1))
    hog_ports = INBOUND_SOCKETS_PER_PEER + 100

    async def main():
        async with KavoConnectionPool() as pool:
            room, conn, rpcs = await joined_room(room_server, pool, "many-sockets")
            stream = room.sockets()
            for peer_id in peers:
                await make_member(room_server, conn, rpcs, peer_id)

            # The program keeps every socket, so each one stays open.
            held = {}

            async def take_sockets(datagrams):
                """Sends the datagrams, then an end mark on a socket the room
                has, and keeps the sockets that messages arrived on."""
                room_server.command(cmd="datagrams", conn=conn,
                                    hex=[d.hex() for d in datagrams]
                                    + [socket_datagram(8, 1, b"end").hex()])
                while (message := await next_item(stream)).data != b"end":
                    held[message.socket.id] = message.socket

            await take_sockets([socket_datagram(8, 1, b"first")])
            # Datagrams past the share are refused (fewer when some were lost
            # on the way).
            await take_sockets([socket_datagram(8, port, b"x")
                                for port in range(2, hog_ports + 1)])
            assert len(held) == INBOUND_SOCKETS_PER_PEER
            refused = room.dump()["refused_sockets"]
            assert 0 < refused <= hog_ports - INBOUND_SOCKETS_PER_PEER

            # The other peers fill the room up to its cap (one short of their
            # shares, with datagrams to spare for some lost on the way); a new
            # socket of the last one is then refused.
            await take_sockets([socket_datagram(peer_id, port, b"x") for peer_id in peers[1:]
                                for port in range(1, INBOUND_SOCKETS_PER_PEER)])
            assert len(held) == INBOUND_SOCKETS
            refused = room.dump()["refused_sockets"]
            room_server.command(cmd="datagram", conn=conn,
                                hex=socket_datagram(peers[-1], 1000, b"full").hex())
            await until_dump(room, "refused_sockets", refused + 1)
            # The sockets the room took keep working.
            room_server.command(cmd="datagram", conn=conn,
                                hex=socket_datagram(8, INBOUND_SOCKETS_PER_PEER, b"again").hex())
            assert (await next_item(stream)).data == b"again"

    run(main(), timeout=90)


def test_inbound_sockets_opened_and_closed_one_after_another(room_server):
    """2,000 sockets of one peer, each opened with one message on a stream
    that then ends: every one is taken and delivers its message, whether the
    program closes the socket or just lets go of it."""
    count = 2000

    async def main():
        async with KavoConnectionPool() as pool:
            room, conn, rpcs = await joined_room(room_server, pool, "open-and-close")
            await make_member(room_server, conn, rpcs, 77)
            stream = room.sockets()
            ids = set()
            for port in range(1, count + 1):
                data = msgpack.packb(port)
                room_server.command(cmd="open_socket", conn=conn,
                                    hello=socket_hello(77, port).hex(),
                                    data=(bytes([len(data)]) + data).hex(), fin=True)
                message = await next_item(stream)
                assert msgpack.unpackb(message.data) == port
                socket = message.socket
                ids.add(socket.id)
                if port % 2:
                    socket.close()
                del message, socket
            assert len(ids) == count
            assert room.dump()["refused_sockets"] == 0

    run(main(), timeout=240)


def test_unread_events_hold_the_room_stream_back_until_the_program_reads(room_server):
    """Events the program leaves unread stop the room from reading the room
    stream past their bound; calls still go out, and once the program reads,
    every event arrives, in order."""
    size, count = MIB, 64

    def frame(seq):
        return msgpack.packb({"Flood": {"seq": seq, "data": bytes(size)}})

    total = count * len(frame(0))
    # The room reads until its unread events (each its value and the
    # overhead of a waiting message) reach their bound; then one event may
    # wait in the worker, one in the session and one be half read, with one
    # more read and the stream's receive window on the way.
    held_events = -(-UNREAD_EVENT_BYTES // (len(frame(0)) + MESSAGE_OVERHEAD)) + 3
    most = held_events * len(frame(0)) + READ + WINDOW
    assert most < total

    async def main():
        async with KavoConnectionPool() as pool:
            room, conn, rpcs = await joined_room(room_server, pool, "unread-events")
            for seq in range(count):
                room_server.command(cmd="event", conn=conn, hex=frame(seq).hex())

            async def credit():
                """What the room lets the server send on the room stream."""
                return (await credit_report(room_server, conn))["limit"]

            # Until the room takes no more (its credit unchanged for a second
            # and a half), or all of it.
            loop = asyncio.get_running_loop()
            deadline = loop.time() + 60
            last, since = None, loop.time()
            while (held := await credit()) < total:
                if held != last:
                    last, since = held, loop.time()
                elif loop.time() - since > 1.5:
                    break
                assert loop.time() < deadline, held
                await asyncio.sleep(0.05)
            assert UNREAD_EVENT_BYTES <= held <= most, (held, most)

            # Calls go out while the events wait.
            calls = len(room_server.events("call", conn=conn))
            room.send_rpc({"Ping": {"id": 7}})
            assert (await room_server.until("call", calls + 1, conn=conn))[-1]["value"] == {
                "Ping": {"id": 7}}

            for seq in range(count):
                event = await rpc_named(rpcs, "Flood", timeout=20)
                assert event["seq"] == seq and len(event["data"]) == size, (seq, event["seq"])
            assert await rpc_named(rpcs, "Pong") == {"id": 7}

    run(main(), timeout=120)


def test_a_room_holding_events_back_closes_at_once(room_server):
    """Neither close() nor the pool's end waits for the program to read."""
    frame = msgpack.packb({"Flood": {"data": bytes(MIB)}})
    count = 2 * UNREAD_EVENT_BYTES // MIB

    async def main():
        loop = asyncio.get_running_loop()
        async with KavoConnectionPool() as pool:
            room, conn, _ = await joined_room(room_server, pool, "held-events-close")
            for _ in range(count):
                room_server.command(cmd="event", conn=conn, hex=frame.hex())
            deadline = loop.time() + 60
            while True:
                report = await credit_report(room_server, conn)
                if report["limit"] >= UNREAD_EVENT_BYTES // 2:
                    break
                assert loop.time() < deadline, report
                await asyncio.sleep(0.01)
            started = loop.time()
            room.close()
            await room_server.until("closed", conn=conn, timeout=5)
            closed = loop.time() - started
            # A second room, held back the same way, ends with the pool.
            other, other_conn, _ = await joined_room(room_server, pool, "held-events-shutdown")
            for _ in range(count):
                room_server.command(cmd="event", conn=other_conn, hex=frame.hex())
            await asyncio.sleep(1)
            started = loop.time()
        return closed, loop.time() - started

    closed, shut_down = run(main(), timeout=60)
    assert closed < 3 and shut_down < 3, (closed, shut_down)


def test_events_and_calls_flow_while_a_socket_flood_is_held_back(room_server):
    """Members flood the room with more socket streams than it may have
    open, each carrying more than the room reads; the program reads none of
    it. The held streams fill their windows, and the room stream still gets
    the connection window it needs: 40 MiB of events arrive and calls are
    answered, while the flood stays held back. Held back, it costs the
    client bounded memory (measured in the plain run: the room's budget and
    the held streams' windows, beside the allocator's slack; 249 MiB more
    before streams and the connection had bounded windows). (Three members,
    each within its share of the streams, so that together they hold every
    slot.)"""
    streams, size, events = 150, 1_200_000, 40
    members = (77, 78, 79)
    bound_mib = 80
    head = b"\xce" + size.to_bytes(4, "big")

    async def main():
        async with KavoConnectionPool() as pool:
            room, conn, rpcs = await joined_room(room_server, pool, "held-flood")
            for member in members:
                await make_member(room_server, conn, rpcs, member)
            reset_peak_memory()
            base_kib = memory_kib("VmRSS")
            grants_before = len(room_server.events("max_streams_uni"))
            hellos = [socket_hello(members[i % len(members)], 5) for i in range(streams)]
            stream_ids = await open_socket_streams(room_server, conn, hellos, head)
            for stream_id in stream_ids:
                room_server.command(cmd="socket_data", conn=conn, stream_id=stream_id,
                                    hex="00", repeat=size)

            async def flood():
                """What the server holds of the flood, waiting for credit,
                what it has sent of it, and whether it has sent all the
                credit it has on the streams the room lets it open (at most
                128 at once; the rest wait at the server)."""
                reports = [await credit_report(room_server, conn, stream_id)
                           for stream_id in stream_ids]
                grants = room_server.events("max_streams_uni")[grants_before:]
                opened = max([grant["value"] for grant in grants], default=20)
                return (sum(max(0, r["written"] - r["limit"]) for r in reports),
                        sum(r["sent"] for r in reports),
                        all(r["sent"] >= min(r["limit"], r["written"]) for r in reports
                            if r["stream_id"] >> 2 < opened))

            # The server sends what the windows let it, at its own pace (a
            # loaded machine's aioquic takes long over 150 streams), and the
            # room reads into its budget: held back once the server has sent
            # all its credit and the room has given no more for a second and
            # a half. Only a flood that stops moving short of that fails.
            loop = asyncio.get_running_loop()
            state, since = await flood(), loop.time()
            while not (state[2] and loop.time() - since >= 1.5):
                assert loop.time() - since < 30, state
                await asyncio.sleep(0.3)
                if (now := await flood()) != state:
                    state, since = now, loop.time()
            held = state[0]
            assert held > streams * size // 2, held
            peak_mib = (memory_kib("VmHWM") - base_kib) / 1024
            assert SANITIZED or peak_mib < bound_mib, peak_mib

            for _ in range(events):
                room_server.command(cmd="binary_event", conn=conn, size=MIB)
            for _ in range(events):
                assert len((await rpc_named(rpcs, "Blob", timeout=30))["data"]) == MIB
            room.send_rpc({"Ping": {"id": 1}})
            await rpc_named(rpcs, "Pong")
            assert (await flood())[0] > held - 10 * MIB

    run(main(), timeout=300)
