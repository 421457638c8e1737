"""Room datagrams between peers of one room on the room server (which relays
them unchanged): the own peer id stamped into them, the size limit, the
channel masks the receiver gives them, malformed datagrams, a sustained
load, statistics and a real audio datagram from KavoEncoder."""

import asyncio
import logging
import math
import os
import re
import subprocess
import sys
import time

import msgpack
import pytest

from room_control import RoomServer
from room_support import next_rpc, rpc_named, run, status_of, statuses_until, until_status

from kavo_voice import (
    KavoAudioDecoderConfig,
    KavoAudioEncoderConfig,
    KavoCipher,
    KavoConnectionPool,
    KavoCryptoPeerStatus,
    KavoDatagram,
    KavoDecoder,
    KavoEncoder,
    KavoError,
    KavoSocketType,
)


def header(sender, entries):
    """A datagram header: the sender, then [channel, x, y, z] entries without
    their trailing zeros (raw coordinates, 16 per unit)."""
    packed = []
    for entry in entries:
        entry = list(entry)
        while entry and entry[-1] == 0:
            entry.pop()
        packed.append(entry)
    return msgpack.packb(sender) + msgpack.packb(packed)


def positions(sender, entries=((0,),)):
    return b"\x00\x00" + header(sender, entries)


def audio(sender, sequence, payload=b"\xab\xcd", entries=((0,),)):
    body = (bytes([0x83, 0x01, 0xCE]) + sequence.to_bytes(4, "big")
            + bytes([0x02, 0xCE]) + (sequence * 960).to_bytes(4, "big")
            + b"\x04" + msgpack.packb(payload))
    return b"\x00\x01" + header(sender, entries) + body


async def next_datagram(stream, timeout=10):
    return await asyncio.wait_for(stream.__anext__(), timeout)


async def two_peers(server, pool, room):
    """ann and bob joined in `room`; bob's datagram stream is open."""
    ann = server.join(pool, room)
    ann_id = (await ann.joined())[0]
    bob = server.join(pool, room)
    bob_datagrams = bob.datagrams()
    bob_id = (await bob.joined())[0]
    return ann, ann_id, bob, bob_id, bob_datagrams


def server_datagrams(server, conn, count):
    return [bytes.fromhex(event["data"]) for event in server.wait("datagram", count, conn=conn)]


# Unknown kinds leave as they are, whatever sender they name; the server
# drops the one that names another sender than ann (a receiver takes the
# header's sender id as it comes).
def test_own_peer_id_is_stamped_and_other_kinds_pass_unchanged(room_server):
    socket_data = b"\x00\x02\x05\x00\x00payload"
    unknown = b"\x00\x05" + header(42, [(3,)]) + b"\xff"

    async def main():
        async with KavoConnectionPool() as pool:
            ann, ann_id, bob, bob_id, stream = await two_peers(room_server, pool, "stamp")
            own_unknown = b"\x00\x05" + header(ann_id, [(3,)]) + b"\xff"
            sent = [positions(0, [(2, 16)]), audio(0, 1), positions(ann_id, [(2, 16)]),
                    socket_data, unknown, own_unknown]
            for datagram in sent:
                assert ann.send_datagram(datagram) is None
            # Socket data reaches no stream: bob gets the four others.
            got = [await next_datagram(stream) for _ in range(4)]
            conn = room_server.conn_of(ann_id)
            dropped = await room_server.until("datagram_dropped", conn=conn)
            return ann_id, bob, got, server_datagrams(room_server, conn, 6), dropped

    ann_id, bob, got, at_server, dropped = run(main())
    stamped = [positions(ann_id, [(2, 16)]), audio(ann_id, 1), positions(ann_id, [(2, 16)]),
               socket_data, unknown, b"\x00\x05" + header(ann_id, [(3,)]) + b"\xff"]
    assert at_server == stamped
    assert [d.data for d in got] == stamped[:3] + stamped[5:]
    assert [d.peer_id for d in got] == [ann_id] * 4
    assert {d.room_ref for d in got} == {bob.id}
    assert [event["sender"] for event in dropped] == [42]


def test_another_sender_is_refused_and_nothing_is_sent(room_server):
    async def main():
        async with KavoConnectionPool() as pool:
            room = room_server.join(pool, "refuse")
            own = (await room.joined())[0]
            for datagram in (positions(own + 41), audio(own + 41, 1)):
                with pytest.raises(KavoError) as raised:
                    room.send_datagram(datagram)
                assert str(raised.value) == (
                    "datagram claims sender %d, but own peer id is %d" % (own + 41, own))
            with pytest.raises(TypeError, match="data"):
                room.send_datagram(bytearray(positions(0)))
            room.send_datagram(positions(0, [(9,)]))  # the marker that follows
            conn = room_server.conn_of(own)
            marker = (await room_server.until("datagram", conn=conn))[0]
            return own, marker, room_server.events("datagram", conn=conn)

    own, marker, seen = run(main())
    assert bytes.fromhex(marker["data"]) == positions(own, [(9,)])
    assert len(seen) == 1


# Sender 0 as encoders write it, and in MessagePack's widest unsigned form,
# which the own id's stamp shrinks by four bytes.
FIXINT_ZERO, UINT32_ZERO = b"\x00", b"\xce\x00\x00\x00\x00"


def audio_of_size(size, zero=FIXINT_ZERO):
    """An audio datagram with sender 0, written as `zero`, of exactly `size`
    bytes (its Opus packet a bin of 256 bytes or more)."""
    grown = len(zero) - 1
    datagram = audio(0, 1, bytes(size - len(audio(0, 1, b"")) - 1 - grown))
    datagram = datagram[:2] + zero + datagram[3:]
    assert len(datagram) == size
    return datagram


def refusal(room, datagram):
    with pytest.raises(KavoError) as raised:
        room.send_datagram(datagram)
    return str(raised.value)


def named_limit(text, size):
    found = re.fullmatch(r"datagram can be at most (\d+) bytes long \(got %d\)" % size, text)
    assert found, text
    return int(found.group(1))


# The limit a refusal names is what the program may pass: the connection's
# datagram limit less what the room adds to this kind of datagram (the
# sender's stamp, and in a cipher room the seal of an audio datagram), more
# what the stamp takes off a sender 0 written wide. A position datagram that
# already names its sender passes as it is, so its limit is the
# connection's own.
@pytest.mark.parametrize("zero", [FIXINT_ZERO, UINT32_ZERO], ids=["zero", "zero in 5 bytes"])
@pytest.mark.parametrize("password", [None, "pw"], ids=["plain", "cipher"])
def test_a_datagram_past_the_limit_raises_naming_it_and_one_at_it_arrives(room_server, password,
                                                                          zero):
    async def main():
        async with KavoConnectionPool() as pool:
            ann_cipher, bob_cipher = (KavoCipher(password), KavoCipher(password)) if password \
                else (None, None)
            ann = room_server.join(pool, "limit", cipher=ann_cipher)
            ann_id = (await ann.joined())[0]
            bob = room_server.join(pool, "limit", cipher=bob_cipher)
            bob_datagrams = bob.datagrams()
            await bob.joined()
            if password:
                await until_status(bob_cipher, ann_id, KavoCryptoPeerStatus.Encrypted)

            as_is = positions(ann_id)
            connection_limit = named_limit(
                refusal(ann, as_is + bytes(2000 - len(as_is))), 2000)
            limit = named_limit(refusal(ann, audio_of_size(2000, zero)), 2000)
            ann.send_datagram(audio_of_size(limit, zero))
            got = await next_datagram(bob_datagrams)
            over = refusal(ann, audio_of_size(limit + 1, zero))
            conn = room_server.conn_of(ann_id)
            # The server's report of a datagram may reach this process after
            # the datagram reached Bob.
            await room_server.until("datagram", conn=conn)
            wire = [bytes.fromhex(event["data"]) for event in room_server.events("datagram", conn=conn)]
            return ann_id, connection_limit, limit, got.data, over, wire

    ann_id, connection_limit, limit, got, over, wire = run(main())
    assert ann_id < 128  # stamped in one byte
    shrinks = len(zero) - 1
    assert 1000 < limit <= connection_limit + shrinks < 65536
    if password is None:
        assert limit == connection_limit + shrinks
    assert over == "datagram can be at most %d bytes long (got %d)" % (limit, limit + 1)
    # Only the datagram at the limit left, and it filled the connection's limit.
    assert [len(datagram) for datagram in wire] == [connection_limit]
    sent = audio_of_size(limit, zero)
    assert got == sent[:2] + msgpack.packb(ann_id) + sent[2 + len(zero):]


@pytest.fixture(scope="module")
def narrow_room_server():
    """A room server whose packets hold 1200 bytes, QUIC's smallest: it takes
    datagrams of at most 1158 bytes from its peers, as many as it relays."""
    server = RoomServer(max_packet_bytes=1200)
    yield server
    server.stop()


VOICE_EXAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples",
                             "voice.py")


def test_voice_past_the_servers_limit_is_refused_and_the_example_goes_on(narrow_room_server):
    # At the encoder's top bitrate a 20 ms datagram weighs 1292 bytes.
    done = subprocess.run([sys.executable, VOICE_EXAMPLE, narrow_room_server.address, "510000"],
                          capture_output=True, text=True, timeout=180)
    out = done.stdout
    assert done.returncode == 0, out + done.stderr
    found = re.search(r"^Ann could not send 50: datagram can be at most (\d+) bytes long "
                      r"\(got 1292\)$", out, re.M)
    assert found and "Ann -> 0 voice datagrams\n" in out, out
    assert re.search(r"^Bob heard [\d.]+ s of audio", out, re.M), out
    limit = int(found.group(1))

    async def main():
        async with KavoConnectionPool() as pool:
            ann, _, bob, _, bob_datagrams = await two_peers(narrow_room_server, pool, "narrow")
            assert named_limit(refusal(ann, audio_of_size(limit + 1)), limit + 1) == limit
            ann.send_datagram(audio_of_size(limit))
            return len((await next_datagram(bob_datagrams)).data)  # bob, held, reads it

    assert run(main()) == limit


# The server rewrites a socket datagram's address to name the sender: an
# id of 16 or more takes two bytes more than one below 16. A datagram that
# filled the sender's connection then no longer fits the receiver's, and
# the server says so in one report and goes on relaying.
def test_a_datagram_grown_past_the_receivers_packets_is_reported_once(narrow_room_server):
    server = narrow_room_server

    async def main():
        async with KavoConnectionPool() as pool:
            bob = server.join(pool, "grown")
            bob_messages = bob.sockets()
            bob_id = (await bob.joined())[0]
            others = []
            while True:
                ann = server.join(pool, "grown")
                ann_id = (await ann.joined())[0]
                if ann_id >= 16:
                    break
                others.append(ann)
            assert bob_id < 16
            socket = ann.create_socket(bob_id, KavoSocketType.Unreliable)
            with pytest.raises(KavoError) as raised:
                socket.send(bytes(2000))
            largest = int(re.fullmatch(r"message can be at most (\d+) bytes long",
                                       str(raised.value)).group(1))
            socket.send(bytes(largest))
            [report] = await server.until("datagram_not_relayed", conn=server.conn_of(bob_id))
            socket.send(b"after")
            message = await asyncio.wait_for(bob_messages.__anext__(), 10)
            return report, message.data

    report, data = run(main())
    assert (report["size"], report["limit"]) == (1160, 1158)
    assert data == b"after"


def test_datagrams_sent_before_the_join_never_arrive(room_server):
    async def main():
        async with KavoConnectionPool() as pool:
            ann = room_server.join(pool, "early")
            for datagram in (positions(0), positions(42), b"", b"\x00"):
                ann.send_datagram(datagram)  # nothing checks a sender before the join
            ann_id = (await ann.joined())[0]
            ann.send_datagram(b"")  # empty datagrams never leave
            ann.send_datagram(positions(0, [(9,)]))
            conn = room_server.conn_of(ann_id)
            await room_server.until("datagram", conn=conn)
            return ann_id, room_server.events("datagram", conn=conn)

    ann_id, seen = run(main())
    assert [bytes.fromhex(e["data"]) for e in seen] == [positions(ann_id, [(9,)])]


def test_channel_mask_by_proximity_else_the_header_channels(room_server):
    async def main():
        async with KavoConnectionPool() as pool:
            ann, ann_id, bob, bob_id, stream = await two_peers(room_server, pool, "masks")
            # bob stands at x = 10 units on channel 1 (sending records it).
            bob.send_datagram(positions(0, [(1, 160)]))
            await room_server.until("datagram", conn=room_server.conn_of(bob_id))
            cases = [
                ([(1, 160), (2, 160)], 0x2),  # channel 1 near, 2 far from its origin
                ([(1, 0), (2, 16)], 0x4),  # channel 2 within 1 unit of its origin
                ([(3, 1000), (63, 0, 0, -1000)], 0x8 | 1 << 63),  # all far: every channel named
                ([], 0x0),
            ]
            got = []
            for entries, _ in cases:
                ann.send_datagram(audio(0, 7, entries=entries))
                got.append(await next_datagram(stream))
            return ann_id, bob, cases, got

    ann_id, bob, cases, got = run(main())
    assert [d.channel_mask for d in got] == [mask for _, mask in cases]
    first = got[0]
    assert isinstance(first, KavoDatagram)
    assert (first.peer_id, first.ssrc_id, first.room_ref) == (ann_id, 0, bob.id)
    assert first.data == audio(ann_id, 7, entries=cases[0][0])
    assert repr(first) == "KavoDatagram(peer_id=%d, ssrc_id=0, channel_mask=0x2, len=%d)" % (
        ann_id, len(first.data))
    assert repr(got[3]).endswith("channel_mask=0x0, len=%d)" % len(got[3].data))


@pytest.mark.parametrize("bad", [
    bytes.fromhex("0000059195000000000000"),  # a position with five members
    bytes.fromhex("00000090ff"),  # a byte after the positions
    bytes.fromhex("0001009083"),  # an audio body cut short
    bytes.fromhex("0080"),  # a kind byte that is no fixint
    bytes.fromhex("00"),
])
def test_malformed_datagram_is_dropped_and_the_room_stays(room_server, bad):
    async def main():
        async with KavoConnectionPool() as pool:
            ann, ann_id, bob, bob_id, stream = await two_peers(room_server, pool, "bad-%s" % bad.hex())
            rpcs = bob.rpcs()
            await statuses_until(rpcs, "joined")
            # Relayed from ann, and straight from the server.
            ann.send_datagram(bad)
            room_server.command(cmd="datagram", conn=room_server.conn_of(bob_id), hex=bad.hex())
            ann.send_datagram(positions(0, [(4,)]))
            good = await next_datagram(stream)
            bob.send_rpc({"Ping": {"id": 5}})
            between = []
            while True:
                rpc = await next_rpc(rpcs)
                if "Pong" in rpc:
                    break
                between.append(rpc)
            return ann_id, good, between, bob.own_peer_id == bob_id

    ann_id, good, between, still_joined = run(main())
    assert good.data == positions(ann_id, [(4,)])
    assert [status_of(rpc) for rpc in between if status_of(rpc)] == []
    assert still_joined


def stderr_lines_until(capfd, done, timeout=30):
    """The lines written to stderr so far, once `done(lines)` holds of them
    (all of them after `timeout`): the native log reaches stderr on its
    writer's thread, some time after whatever was logged."""
    lines = []
    deadline = time.monotonic() + timeout
    while True:
        lines += capfd.readouterr().err.splitlines()
        if done(lines) or time.monotonic() >= deadline:
            return lines
        time.sleep(0.02)


def test_a_flood_of_malformed_datagrams_writes_about_a_line_a_second(room_server, capfd):
    # The datagram after the pause is malformed another way than the flood's,
    # so its line is told apart from theirs.
    flooded, after_pause = "00000090ff", "00"
    after_pause_reason = 'reason="invalid datagram (failed to read MessagePack marker)"'

    async def flood_then_marker(stream, conn, bad, count, marker):
        room_server.command(cmd="datagram", conn=conn, hex=bad, count=count)
        # Datagrams may be lost: the marker goes again until one arrives,
        # and arrives after the flood.
        while True:
            room_server.command(cmd="datagram", conn=conn, hex=marker.hex())
            try:
                if (await next_datagram(stream, timeout=1)).data == marker:
                    return
            except asyncio.TimeoutError:
                pass

    async def main():
        async with KavoConnectionPool() as pool:
            ann, ann_id, bob, bob_id, stream = await two_peers(room_server, pool, "flood")
            conn = room_server.conn_of(bob_id)
            started = time.monotonic()
            await flood_then_marker(stream, conn, flooded, 100_000, positions(ann_id, [(9,)]))
            elapsed_s = time.monotonic() - started
            # A second on, the next malformed datagram is written again.
            await asyncio.sleep(1.1)
            await flood_then_marker(stream, conn, after_pause, 1, positions(ann_id, [(10,)]))
            return bob.id, elapsed_s

    # As in a program without logging configuration: the warnings go to
    # stderr (pytest's own log handler would take them otherwise).
    logger = logging.getLogger("kavo_voice")
    logger.propagate = False
    try:
        room_id, elapsed_s = run(main(), timeout=120)
        # Records reach stderr in the order they were made, so once the line
        # after the pause is there, so are the flood's.
        dropped = "room.datagram_dropped room=%d " % room_id
        lines = [line for line in stderr_lines_until(
            capfd, lambda lines: any(dropped in line and after_pause_reason in line
                                     for line in lines))
                 if dropped in line]
    finally:
        logger.propagate = True
    # One line a second at most, then the one after the pause, which tells
    # how many were refused before it.
    assert lines and after_pause_reason in lines[-1], lines
    flood_lines = lines[:-1]
    assert len(flood_lines) <= elapsed_s + 2, lines
    assert not any(after_pause_reason in line for line in flood_lines), lines
    assert int(lines[-1].rsplit(" suppressed=", 1)[1]) > 0


@pytest.mark.alone
def test_a_thousand_datagrams_a_second_for_ten_seconds_arrive_in_order(room_server):
    rate, seconds = 1000, 10
    count = rate * seconds
    padding = bytes(100)  # about the size of a voice datagram

    async def main():
        async with KavoConnectionPool() as pool:
            ann, ann_id, bob, bob_id, stream = await two_peers(room_server, pool, "load")

            async def send():
                loop = asyncio.get_running_loop()
                start = loop.time()
                for sequence in range(count):
                    due = start + sequence / rate
                    if due > loop.time():
                        await asyncio.sleep(due - loop.time())
                    ann.send_datagram(audio(0, sequence, sequence.to_bytes(4, "big") + padding))

            async def receive():
                sequences = []
                try:
                    while len(sequences) < count:
                        tail = (await next_datagram(stream, timeout=5)).data[-len(padding) - 4:]
                        sequences.append(int.from_bytes(tail[:4], "big"))
                except asyncio.TimeoutError:
                    pass  # lost: the comparison below shows what
                return sequences

            sender = asyncio.ensure_future(send())
            sequences = await receive()
            await sender
            # The server reports each datagram on its own thread: wait for the
            # reports rather than count those that happen to be in already.
            try:
                reports = await room_server.until("datagram", count=count, timeout=10,
                                                  conn=room_server.conn_of(ann_id))
            except AssertionError:
                reports = room_server.events("datagram", conn=room_server.conn_of(ann_id))
            return sequences, len(reports)

    sequences, relayed = run(main(), timeout=90)
    assert relayed == count, "the server saw %d of ann's datagrams" % relayed
    if sequences != list(range(count)):
        missing = sorted(set(range(count)) - set(sequences))
        raise AssertionError("bob got %d of %d datagrams, %d missing (first %s), in order: %s"
                             % (len(sequences), count, len(missing), missing[:10],
                                sequences == sorted(sequences)))


@pytest.mark.alone
def test_stats_none_until_joined_then_growing(room_server):
    fields = ("udp_tx_datagrams", "udp_tx_bytes", "udp_rx_datagrams", "udp_rx_bytes")

    async def main():
        async with KavoConnectionPool() as pool:
            ann = room_server.join(pool, "stats")
            before = ann.stats
            await ann.joined()
            bob = room_server.join(pool, "stats")
            stream = bob.datagrams()
            await bob.joined()
            first = ann.stats, bob.stats
            for sequence in range(50):
                ann.send_datagram(audio(0, sequence))
                await next_datagram(stream)
            for sequence in range(50):
                bob.send_datagram(audio(0, sequence))
            await room_server.until("datagram", 50, conn=room_server.conn_of(bob.own_peer_id))
            await asyncio.sleep(0.2)  # the acknowledgements come back
            second = ann.stats, bob.stats
            rpcs = ann.rpcs()
            ann.close()
            await statuses_until(rpcs, "closed")
            return before, first, second, ann.stats

    before, first, second, closed = run(main())
    assert before is None and closed is None
    for old, new in zip(first, second):
        for field in fields:
            assert getattr(new, field) > getattr(old, field) > 0, field
        assert new.udp_tx_bytes > 50 * len(audio(0, 0))
        assert new.cwnd > 0
        assert 0 < new.rtt < 1000
        assert 0 <= new.udp_tx_loss < 20
        assert isinstance(new.rtt, float) and isinstance(new.udp_tx_loss, float)


def test_an_encoded_tone_crosses_the_room_and_decodes(room_server):
    rate, block = 48000, 960

    async def main():
        async with KavoConnectionPool() as pool:
            ann, ann_id, bob, bob_id, stream = await two_peers(room_server, pool, "voice")
            encoder = KavoEncoder(KavoAudioEncoderConfig())
            encoder.set_position(0.5, 0.0, 0.0, channel=3)
            step = 2 * math.pi * 440 / rate
            for k in range(5):
                encoder.push([0.5 * math.sin(step * (k * block + i)) for i in range(block)])
                ann.send_datagram(encoder.pop()[0])
            return ann_id, [await next_datagram(stream) for _ in range(5)]

    ann_id, got = run(main())
    # Channel 0 at the origin (the encoder's default) and channel 3 half a
    # unit away are both near bob, who has no positions.
    assert [(d.peer_id, d.channel_mask) for d in got] == [(ann_id, 0x9)] * 5
    decoder = KavoDecoder(KavoAudioDecoderConfig())
    decoder.push(got[0].data)
    decoder.pop(block)  # the jitter buffer's first block is silence
    energy = 0.0
    for datagram in got[1:]:
        decoder.push(datagram.data)
        samples, silent = decoder.pop(block)
        assert silent is False
        energy += sum(x * x for x in samples)
    assert decoder.peer_id == ann_id
    assert energy > 1.0
