"""The main road of kavo_voice: two peers join a room on a local room server,
exchange calls and messages, Ann talks to Bob, and both leave again.

Ann's voice is a clip espeak-ng speaks at run time; she encodes it with
KavoEncoder and sends the datagrams through the room, in real time, 20 ms a
datagram. Bob feeds what arrives to a KavoDecoder, pops 20 ms of audio on the
same clock, writes it to a WAV file and the demo compares it with the clip.

The room server is the test suite's (tests/servers/room_server.py on
aioquic), started here as a child process on 127.0.0.1; its certificate comes
from a test CA made for this run, which is why the joins pass
"allow_invalid_certificates" in their parameters.
"""

import array
import asyncio
import json
import math
import operator
import os
import shutil
import subprocess
import sys
import tempfile
import wave
from typing import TYPE_CHECKING, Any

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "servers"))

import kavo_voice  # noqa: E402
from kavo_voice import (  # noqa: E402
    KavoAudioDecoderConfig,
    KavoAudioEncoderConfig,
    KavoConnectionPool,
    KavoDecoder,
    KavoEncoder,
    KavoRoom,
)
from room_control import RoomServer  # type: ignore[import-not-found]  # noqa: E402

if TYPE_CHECKING:  # the stubs' types of calls and events, for type checkers only
    from kavo_voice import KavoCall, KavoEvent

ROOM = "demo-room"
SPEECH = "Hello Bob. This is Ann, speaking to you through kavo voice."
BITRATE_BPS = 64000  # high enough for Opus to keep the waveform, so the SNR means something
BLOCKS_PER_SECOND = 50  # 20 ms per datagram and per pop
MAX_DELAY_S = 0.2  # the round trip delays the audio by less than this


class Peer:
    """One joined room, printing every event it receives."""

    def __init__(self, name: str, room: KavoRoom) -> None:
        self.name = name
        self.room = room
        self.events: asyncio.Queue[KavoEvent] = asyncio.Queue()
        self.printer = asyncio.create_task(self.print_events())

    async def print_events(self) -> None:
        async for rpc in self.room.rpcs():
            (event, payload), = rpc.items()
            print(f"{self.name:>4} <- {event} {json.dumps(payload)}")
            await self.events.put(rpc)

    async def expect(self, name: str, timeout: float = 10) -> Any:
        """The payload of the next event called `name`."""
        while True:
            rpc = await asyncio.wait_for(self.events.get(), timeout)
            payload = rpc.get(name)
            if payload is not None:
                return payload

    def send(self, rpc: "KavoCall") -> None:
        print(f"{self.name:>4} -> {json.dumps(rpc)}")
        self.room.send_rpc(rpc)


async def join(server: Any, pool: KavoConnectionPool, name: str) -> tuple[Peer, int]:
    token = server.token(ROOM, uid=name.lower())
    room = server.join(pool, ROOM, token=token, user_data={"name": name})
    peer = Peer(name, room)
    own_peer_id, room_id, customer = await room.joined()
    print(f"{name} joined room {room_id!r} of customer {customer!r} as peer {own_peer_id}")
    return peer, own_peer_id


def speak(text: str, path: str) -> tuple[list[float], int]:
    """`text` spoken by espeak-ng into the WAV file `path`: its samples (floats
    in [-1, 1]) and their rate."""
    subprocess.run(["espeak-ng", "-w", path, text], check=True, timeout=20)
    with wave.open(path, "rb") as clip:
        if (clip.getnchannels(), clip.getsampwidth()) != (1, 2):
            raise ValueError(f"{path}: expected 16-bit mono samples")
        rate = clip.getframerate()
        pcm = array.array("h", clip.readframes(clip.getnframes()))
    if sys.byteorder == "big":
        pcm.byteswap()  # WAV samples are little-endian
    return [x / 32768 for x in pcm], rate


def write_wav(path: str, samples: list[float], rate: int) -> None:
    pcm = array.array("h", (round(max(-1.0, min(1.0, x)) * 32767) for x in samples))
    if sys.byteorder == "big":
        pcm.byteswap()
    with wave.open(path, "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(rate)
        out.writeframes(pcm.tobytes())


async def talk(ann: Peer, bob: Peer, clip: list[float],
               rate: int) -> tuple[int, list[bytes], list[float], dict[str, int]]:
    """Ann sends `clip` as voice datagrams, one per 20 ms in real time; Bob
    pushes each datagram into his decoder as it arrives and pops 20 ms of
    audio on the same clock, until the last datagram has had time to play.
    Returns the count of datagrams sent, the payloads received in the order
    they came (also those that came too late to be heard), what Bob heard and his playout's counts: datagrams played,
    blocks concealed before the last of them played, datagrams dropped to
    catch up and datagrams that came too late."""
    block = rate // BLOCKS_PER_SECOND
    clip = clip + [0.0] * (-len(clip) % block)
    encoder = KavoEncoder(KavoAudioEncoderConfig(sample_rate=rate, bitrate_bps=BITRATE_BPS))
    decoder = KavoDecoder(KavoAudioDecoderConfig(sample_rate=rate))
    datagrams = bob.room.datagrams()
    arrived: list[bytes] = []

    async def receive() -> None:
        async for datagram in datagrams:
            decoder.push(datagram.data)
            arrived.append(datagram.data)

    receiver = asyncio.create_task(receive())
    sent, heard = 0, list[float]()
    counters = []  # the jitter buffer's counters after each pop
    loop = asyncio.get_running_loop()
    start = loop.time()
    blocks = len(clip) // block
    for k in range(blocks + math.ceil(MAX_DELAY_S * BLOCKS_PER_SECOND) + 1):
        await asyncio.sleep(start + k / BLOCKS_PER_SECOND - loop.time())
        if k < blocks:
            encoder.push(clip[k * block : (k + 1) * block])
            while (popped := encoder.pop()) is not None:
                ann.room.send_datagram(popped[0])
                sent += 1
        heard.extend(decoder.pop(block)[0])
        counters.append(decoder.dump()["decoder"]["jitter_buffer"])
    # What is still on its way once the clip has played is counted, not heard:
    # a busy machine may hold a datagram back longer than the playout waits.
    deadline = loop.time() + 10
    while len(arrived) < sent and loop.time() < deadline:
        await asyncio.sleep(0.01)
    receiver.cancel()
    try:
        await receiver  # raises what stopped it early, if anything did
    except asyncio.CancelledError:
        pass
    # Concealment after the last datagram played is the clip's end, not a gap.
    last = next((c for c in counters if c["packets_processed"] >= len(arrived)), counters[-1])
    playout = {"played": counters[-1]["packets_processed"], "concealed": last["audio_lost"],
               "dropped": counters[-1]["audio_voice_accelerated"] + counters[-1]["packets_dropped"],
               "late": counters[-1]["packets_too_late"]}
    return sent, arrived, heard, playout


def replayed(datagrams: list[bytes], rate: int) -> list[float]:
    """What a fresh decoder makes of `datagrams` pushed one per 20 ms pop, in
    the order they came: Bob's decoding without the network's timing, which
    a busy machine can upset (see voice())."""
    block = rate // BLOCKS_PER_SECOND
    decoder = KavoDecoder(KavoAudioDecoderConfig(sample_rate=rate))
    heard = list[float]()
    for data in datagrams:
        decoder.push(data)
        heard.extend(decoder.pop(block)[0])
    for _ in range(math.ceil(MAX_DELAY_S * BLOCKS_PER_SECOND) + 1):
        heard.extend(decoder.pop(block)[0])
    return heard


def best_lag(reference: list[float], received: list[float], lags: range) -> int:
    """The lag in `lags` at which `received` correlates best with `reference`."""
    return max(lags, key=lambda lag: sum(map(operator.mul, reference, received[lag:])))


def averaged(samples: list[float], step: int) -> list[float]:
    return [sum(samples[i : i + step]) / step for i in range(0, len(samples), step)]


def aligned_snr_db(reference: list[float], received: list[float],
                   rate: int) -> tuple[float, float]:
    """The delay of `received` behind `reference` (the lag of highest
    cross-correlation, at most MAX_DELAY_S) and the SNR in dB at that delay.
    The lag is found on averages of 8 samples first, then refined around the
    best one: a search of every lag in plain Python would take seconds."""
    step = 8
    coarse = step * best_lag(averaged(reference, step), averaged(received, step),
                             range(int(MAX_DELAY_S * rate / step)))
    lag = best_lag(reference, received, range(max(0, coarse - 2 * step), coarse + 2 * step))
    aligned = received[lag : lag + len(reference)]
    signal = sum(x * x for x in reference)
    noise = sum((x - y) ** 2 for x, y in zip(reference, aligned))
    return lag / rate, 10 * math.log10(signal / noise) if noise else math.inf


async def voice(ann: Peer, bob: Peer) -> None:
    if shutil.which("espeak-ng") is None:
        print(" espeak-ng is not installed (scripts/setup.sh installs it): Ann stays silent")
        return
    folder = tempfile.mkdtemp(prefix="kavo_demo_")  # kept, so the clips can be played
    said = os.path.join(folder, "ann_says.wav")
    heard_path = os.path.join(folder, "bob_hears.wav")
    clip, rate = speak(SPEECH, said)
    print(f" Ann says {SPEECH!r} ({len(clip) / rate:.1f} s, {said})")
    sent, arrived, heard, playout = await talk(ann, bob, clip, rate)
    print(f" Ann -> {sent} voice datagrams (Opus at {BITRATE_BPS // 1000} kbit/s, 20 ms each)")
    write_wav(heard_path, heard, rate)
    print(f" Bob <- {len(arrived)} voice datagrams, decoded into {heard_path}")
    # A busy machine can hold datagrams back past their playout; the jitter
    # buffer then conceals, drops or restarts its timeline, and the delay
    # changes within the clip.
    print(f" Bob's playout: {playout['played']} played, {playout['concealed']} concealed,"
          f" {playout['dropped']} dropped to catch up, {playout['late']} too late")
    delay_s, snr_db = aligned_snr_db(clip, heard, rate)
    print(f" round trip: {delay_s * 1000:.1f} ms late, SNR {snr_db:.1f} dB")
    # The same datagrams decoded again one per pop: a measure of the codec
    # path alone, whatever the machine's load did to the playout above.
    _, replayed_snr_db = aligned_snr_db(clip, replayed(arrived, rate), rate)
    print(f" decoded again in turn: SNR {replayed_snr_db:.1f} dB")


async def main() -> None:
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
            await voice(ann, bob)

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
