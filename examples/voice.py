"""Send and receive voice: Ann encodes a tone and sends it as datagrams, Bob
feeds each datagram to a decoder as it arrives and plays 20 ms at a time.

Run with the address of a room server, and a bitrate in bit/s other than the
encoder's default (32000 for mono): python examples/voice.py HOST:PORT [BITRATE]
"""

import asyncio
import json
import math
import sys

from kavo_voice import (
    KavoAudioDecoderConfig,
    KavoAudioEncoderConfig,
    KavoConnectionPool,
    KavoDecoder,
    KavoEncoder,
    KavoError,
    KavoRoom,
    KavoTokenGenerator,
)

ROOM_SERVER = sys.argv[1]  # "host:port"
TEST_SERVER_ONLY = {"__internal": {"allow_invalid_certificates": True}}  # see join_room.py
RATE = 48000  # samples per second, mono
BLOCK = RATE // 50  # 20 ms: one datagram per block
BLOCKS = 50  # one second of tone
BITRATE = int(sys.argv[2]) if len(sys.argv) > 2 else None  # None: the encoder's default

generator = KavoTokenGenerator.generate()


def join(pool: KavoConnectionPool, user: str) -> KavoRoom:
    claims = {"uid": user, "rid": "voice", "aud": "sfu", "adr": ROOM_SERVER}
    return pool.join_room("gateway.invalid", token=generator.sign(json.dumps(claims)),
                          parameters=TEST_SERVER_ONLY)


async def main() -> None:
    async with KavoConnectionPool() as pool:
        ann, bob = join(pool, "ann"), join(pool, "bob")
        await ann.joined()
        await bob.joined()

        encoder = KavoEncoder(KavoAudioEncoderConfig(sample_rate=RATE, bitrate_bps=BITRATE))
        decoders: dict[int, KavoDecoder] = {}  # one per sending peer
        received = 0

        async def receive() -> None:
            nonlocal received
            async for datagram in bob.datagrams():
                if datagram.peer_id not in decoders:
                    decoders[datagram.peer_id] = KavoDecoder(KavoAudioDecoderConfig(RATE))
                decoders[datagram.peer_id].push(datagram.data)
                received += 1

        receiver = asyncio.create_task(receive())
        sent, refused, why, heard = 0, 0, "", list[float]()
        for k in range(BLOCKS + 10):  # ten more blocks: the jitter buffer delays a little
            if k < BLOCKS:
                tone = [0.5 * math.sin(2 * math.pi * 440 * (k * BLOCK + i) / RATE)
                        for i in range(BLOCK)]
                encoder.push(tone)
                while (popped := encoder.pop()) is not None:
                    datagram, _silence_changed, _is_silent = popped
                    try:
                        ann.send_datagram(datagram)
                        sent += 1
                    except KavoError as error:  # longer than the path carries: nothing sent
                        refused, why = refused + 1, str(error)
            await asyncio.sleep(BLOCK / RATE)
            for decoder in decoders.values():
                try:
                    samples, _is_silent = decoder.pop(BLOCK)  # what a player would play now
                except KavoError:  # a peer's packet did not decode: play silence, go on
                    samples = [0.0] * BLOCK
                heard.extend(samples)
        receiver.cancel()
        await asyncio.gather(receiver, return_exceptions=True)

        print(f"Ann -> {sent} voice datagrams")
        if refused:
            print(f"Ann could not send {refused}: {why}")
        print(f"Bob <- {received} voice datagrams from {len(decoders)} peer(s)")
        loudness = math.sqrt(sum(x * x for x in heard) / max(1, len(heard)))
        print(f"Bob heard {len(heard) / RATE:.2f} s of audio, RMS {loudness:.2f}")


asyncio.run(main())
