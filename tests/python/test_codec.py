"""KavoEncoder and KavoDecoder: audio through datagrams and back, their
errors, positions, and the rules of thread-bound objects."""

import gc
import json
import math
import resource
import sys
import threading

import pytest

from kavo_voice import (
    KavoApmConfig,
    KavoAudioDecoderConfig,
    KavoAudioEncoderConfig,
    KavoDecoder,
    KavoEncoder,
    KavoError,
    KavoPipeline,
    KavoPosition,
)

RATE = 48000
BLOCK = 960


def sine(frames, rate=RATE, frequency=440.0, amplitude=0.5, start=0):
    step = 2 * math.pi * frequency / rate
    return [amplitude * math.sin(step * (start + i)) for i in range(frames)]


def encode_tone(blocks, config=None):
    encoder = KavoEncoder(config or KavoAudioEncoderConfig(bitrate_bps=64000))
    datagrams = []
    for k in range(blocks):
        encoder.push(sine(BLOCK, start=k * BLOCK))
        popped = encoder.pop()
        assert popped is not None
        datagrams.append(popped)
    return encoder, datagrams


def best_snr_db(reference, actual):
    """SNR of `actual` against `reference` at the best alignment of the two (the
    codec and the jitter buffer delay the audio by an unknown lag)."""
    best = -math.inf
    n = len(actual)
    for lag in range(len(reference) - n + 1):
        ref = reference[lag : lag + n]
        signal = sum(x * x for x in ref)
        noise = sum((x - y) ** 2 for x, y in zip(ref, actual))
        if noise == 0:
            return math.inf
        best = max(best, 10 * math.log10(signal / noise))
    return best


def test_fresh_encoder_and_first_datagram():
    encoder = KavoEncoder(KavoAudioEncoderConfig(), peer_id=7)
    assert encoder.pop() is None
    assert encoder.is_silent is True
    assert (encoder.sample_rate, encoder.stereo) == (48000, False)
    stream = encoder.dump()["encoder"]  # the stream's random start, as signed numbers
    sequence = stream["sequence_number"] & 0xFFFFFFFF
    time_point = (stream["timestamp"] + 1800) & 0xFFFFFFFF
    encoder.push([0.25] * BLOCK)
    datagram, silence_changed, is_silent = encoder.pop()
    assert (silence_changed, is_silent) == (True, False)
    assert encoder.pop() is None
    # Varint 0, kind Audio, peer id 7, one position entry (channel 0 at the
    # origin: every member zero, so none written), then the body map: 1 the
    # sequence number, 2 the time point (uint 32 each), 4 the Opus packet.
    payload_at = 21
    assert datagram[payload_at - 2] == 0xC4
    payload = datagram[payload_at:]
    assert len(payload) == datagram[payload_at - 1] > 0
    expected = (
        bytes([0x00, 0x01, 0x07, 0x91, 0x90, 0x83, 0x01, 0xCE])
        + sequence.to_bytes(4, "big")
        + bytes([0x02, 0xCE])
        + time_point.to_bytes(4, "big")
        + bytes([0x04, 0xC4, len(payload)])
        + payload
    )
    assert datagram == expected
    decoder = KavoDecoder(KavoAudioDecoderConfig())
    assert decoder.push(datagram) is True
    assert decoder.peer_id == 7
    assert decoder.positions[0].channel == 0


def test_tone_round_trip():
    _, datagrams = encode_tone(40)
    decoder = KavoDecoder(KavoAudioDecoderConfig())
    decoder.push(datagrams[0][0])
    samples, silent = decoder.pop(BLOCK)
    assert silent is True and samples == [0.0] * BLOCK
    out = []
    for datagram, _, _ in datagrams[1:]:
        decoder.push(datagram)
        samples, silent = decoder.pop(BLOCK)
        assert silent is False
        out.extend(samples)
    # Skip the codec's start-up; compare two blocks of settled audio with the
    # input around them (the round trip delays it by less than two blocks).
    reference = sine(BLOCK * 6, start=BLOCK * 8)
    assert best_snr_db(reference, out[BLOCK * 10 : BLOCK * 12]) >= 15.0


def test_stereo_counts():
    config = KavoAudioEncoderConfig(sample_rate=44100, stereo=True)
    whole, split = KavoEncoder(config), KavoEncoder(config)
    audio = [0.1] * 8820 * 2
    whole.push(audio)
    # Pushes of whole frames of any size lose nothing between them.
    at = 0
    for count in (882, 884, 2, 8820 * 2 - 1768):
        split.push(audio[at : at + count])
        at += count
    assert whole.dump()["queue"]["entries"] >= 8
    assert split.dump()["queue"] == whole.dump()["queue"]
    decoder = KavoDecoder(KavoAudioDecoderConfig(sample_rate=44100, stereo=True))
    with pytest.raises(KavoError, match="^stereo output needs an even number of samples$"):
        decoder.pop(881)
    samples, silent = decoder.pop(882)
    assert len(samples) == 882 and silent is True


def test_losses_fec_concealment_then_silence():
    _, datagrams = encode_tone(40)
    decoder = KavoDecoder(KavoAudioDecoderConfig())
    for k in range(30):
        if k != 20:
            decoder.push(datagrams[k][0])
        decoder.pop(BLOCK)
    jitter = decoder.dump()["decoder"]["jitter_buffer"]
    assert jitter["audio_lost_fec"] == 1
    silent_flags = [decoder.pop(BLOCK)[1] for _ in range(20)]
    voiced = silent_flags.index(True)
    assert 10 <= voiced <= 14 and all(silent_flags[voiced:])
    assert decoder.is_silent is True


@pytest.mark.parametrize(
    "datagram, message",
    [
        (b"", "failed to decode packet; h3 frame id must be zero: empty bytes are not a voice "
              "datagram"),
        (b"\x01\x00", "failed to decode packet; h3 frame id must be zero: these bytes are not a "
                      "voice datagram (one starts with 0x00, these with 0x01)"),
        # Text, or raw samples, pushed by mistake.
        (b"garbage", "failed to decode packet; h3 frame id must be zero: these bytes are not a "
                     "voice datagram (one starts with 0x00, these with 0x67)"),
        (b"\x00\x02\x01\x00\x00", "failed to decode packet; not a media datagram"),
    ],
)
def test_decoder_push_errors(datagram, message):
    decoder = KavoDecoder(KavoAudioDecoderConfig())
    with pytest.raises(KavoError) as raised:
        decoder.push(datagram)
    assert str(raised.value) == message


def test_decoder_push_takes_bytes_only():
    decoder = KavoDecoder(KavoAudioDecoderConfig())
    with pytest.raises(TypeError) as raised:
        decoder.push(bytearray(b"\x00\x00\x05\x90"))
    assert "datagram" in str(raised.value.__notes__)


def make_encoder(rate):
    return KavoEncoder(KavoAudioEncoderConfig(sample_rate=rate))


def make_decoder(rate):
    return KavoDecoder(KavoAudioDecoderConfig(rate))


def make_apm(rate):
    return KavoEncoder(KavoAudioEncoderConfig()).pipeline.insert_apm(0, rate, False,
                                                                      KavoApmConfig())


# The resampler converts between 188 Hz and 12,288,000 Hz (a ratio of at
# most 256 either way against 48 kHz). Any other rate is refused when the
# object is made: it would convert nothing, every push silently lost.
@pytest.mark.parametrize("make", [make_encoder, make_decoder, make_apm])
@pytest.mark.parametrize("rate, accepted", [
    (0, False), (100, False), (187, False), (188, True), (8000, True), (48000, True),
    (12_288_000, True), (12_288_001, False),
])
def test_sample_rates_the_resampler_cannot_convert_are_refused(make, rate, accepted):
    if not accepted:
        with pytest.raises(KavoError) as raised:
            make(rate)
        assert str(raised.value) == f"sample rate {rate} Hz is out of range (188 to 12288000 Hz)"
        return
    made = make(rate)
    # What is accepted works: a second of sound (a tenth above 48 kHz)
    # becomes datagrams, and a decoder gives 20 ms of its rate.
    if make is make_encoder:
        made.push(sine(rate if rate <= RATE else rate // 10, rate=rate))
        assert made.pop() is not None
    elif make is make_decoder:
        samples, silent = made.pop(rate // 50)
        assert len(samples) == rate // 50 and silent


def test_decoder_errors_at_creation_and_pop():
    with pytest.raises(KavoError) as raised:
        KavoEncoder(KavoAudioEncoderConfig(packet_loss_perc=101))
    assert str(raised.value) == "opus_encoder_ctl(OPUS_SET_PACKET_LOSS_PERC): invalid argument"


@pytest.mark.parametrize("count", [-1, 2**60, 2**61, 2**64 - 1, 2**64])
def test_pop_refuses_counts_no_list_can_hold(count):
    decoder = KavoDecoder(KavoAudioDecoderConfig())
    with pytest.raises(OverflowError):
        decoder.pop(count)
    assert decoder.pop(BLOCK) == ([0.0] * BLOCK, True)  # the decoder goes on


@pytest.mark.parametrize(
    ("rate", "stereo", "limit"), [(8000, False, 480_000), (44100, True, 5_292_000)]
)
def test_pop_takes_at_most_a_minute(rate, stereo, limit):
    decoder = KavoDecoder(KavoAudioDecoderConfig(sample_rate=rate, stereo=stereo))
    step = 2 if stereo else 1
    for count in (limit + step, 10**9, 2**59):
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        with pytest.raises(KavoError) as raised:
            decoder.pop(count)
        # Refused before its buffer was made: the peak stays where it was.
        assert resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before < 64 * 1024
        assert str(raised.value) == (
            f"cannot pop {count} samples at once; the limit is {limit} (60 s of output)"
        )
    samples, silent = decoder.pop(limit)
    assert len(samples) == limit and silent


def test_positions_travel_and_change():
    encoder = KavoEncoder(KavoAudioEncoderConfig())
    decoder = KavoDecoder(KavoAudioDecoderConfig())
    assert (decoder.peer_id, decoder.ssrc_id, decoder.active_channels) == (0, 0, 0)
    assert decoder.positions == [] and decoder.position(0) is None
    with pytest.raises(KavoError, match="^invalid channel; must be in range 0..=63$"):
        decoder.position(64)

    encoder.set_position(1.0, 2.0, 3.0)
    encoder.set_position(0.5, -0.25, 0.0, channel=5)
    encoder.push([0.0] * BLOCK)
    assert decoder.push(encoder.pop()[0]) is True
    assert decoder.active_channels == 33
    assert repr(decoder.position(0)) == "KavoPosition(channel=0, x=1, y=2, z=3)"
    assert repr(decoder.positions[1]) == "KavoPosition(channel=5, x=0.5, y=-0.25, z=0)"
    assert isinstance(decoder.position(5), KavoPosition)
    assert decoder.ssrc_id == 0  # the audio body carries no stream id

    encoder.push([0.0] * BLOCK)
    assert decoder.push(encoder.pop()[0]) is False  # the same positions
    encoder.clear_position(5)
    encoder.push([0.0] * BLOCK)
    assert decoder.push(encoder.pop()[0]) is True
    assert decoder.active_channels == 1


def test_position_errors():
    encoder = KavoEncoder(KavoAudioEncoderConfig())
    for channel in range(12):
        encoder.set_position(0, 0, 0, channel=channel)
    with pytest.raises(KavoError, match=r"^position limit reached \(12\)$"):
        encoder.set_position(0, 0, 0, channel=12)
    encoder.set_position(1, 1, 1, channel=11)  # an existing channel still changes
    for bad, text in ((math.nan, "nan"), (math.inf, "inf"), (-math.inf, "-inf")):
        with pytest.raises(KavoError,
                           match=f"^invalid position; coordinates must be finite: y is {text}$"):
            encoder.set_position(0, bad, 0)
    with pytest.raises(KavoError, match="^invalid channel; must be in range 0..=63$"):
        encoder.set_position(0, 0, 0, channel=64)
    with pytest.raises(KavoError, match="^invalid channel; must be in range 0..=63$"):
        encoder.clear_position(64)
    with pytest.raises(OverflowError):
        encoder.clear_position(256)


def test_dumps():
    encoder, datagrams = encode_tone(3)
    dump = encoder.dump()
    assert list(dump) == ["encoder", "pipeline", "queue", "sample_rate", "stereo"]
    assert dump["queue"] == {"entries": 0, "size": 0}
    assert dump["pipeline"] == [] and dump["encoder"]["is_silent"] is False
    decoder = KavoDecoder(KavoAudioDecoderConfig(sample_rate=16000))
    decoder.push(datagrams[0][0])
    dump = decoder.dump()
    assert list(dump) == ["decoder", "pipeline", "sample_rate", "stereo"]
    assert dump["sample_rate"] == 16000 and dump["pipeline"] == []
    assert dump["decoder"]["jitter_buffer"]["packets_seen"] == 1


def test_pipeline_property_gives_new_handles_on_one_pipeline():
    for owner in (KavoEncoder(KavoAudioEncoderConfig()), KavoDecoder(KavoAudioDecoderConfig())):
        first, second = owner.pipeline, owner.pipeline
        assert isinstance(first, KavoPipeline) and first is not second
        assert first.effect_count == 0 and first.dump() == "[]"
    # A handle keeps the pipeline after its owner is gone.
    handle = KavoEncoder(KavoAudioEncoderConfig()).pipeline
    gc.collect()
    assert handle.effect_count == 0


def run_in_thread(function):
    outcome = {}

    def body():
        try:
            outcome["value"] = function()
        except BaseException as error:  # the panic exception is a BaseException
            outcome["error"] = error

    thread = threading.Thread(target=body)
    thread.start()
    thread.join()
    return outcome


@pytest.mark.parametrize(
    "make, path",
    [
        (lambda: KavoEncoder(KavoAudioEncoderConfig()), "kavo_voice::encoder::KavoEncoder"),
        (lambda: KavoDecoder(KavoAudioDecoderConfig()), "kavo_voice::decoder::KavoDecoder"),
    ],
)
def test_thread_binding(make, path, monkeypatch):
    owner = make()
    for use in (lambda: owner.dump(), lambda: owner.is_silent, lambda: owner.pipeline):
        error = run_in_thread(use)["error"]
        assert type(error).__name__ == "PanicException"
        assert str(error) == path + " is unsendable, but sent to another thread"
    # The pipeline handle is not bound: it works anywhere.
    handle = owner.pipeline
    assert run_in_thread(lambda: handle.effect_count) == {"value": 0}

    reports = []
    monkeypatch.setattr(sys, "unraisablehook", lambda report: reports.append(str(report.exc_value)))
    box = [make()]
    run_in_thread(box.clear)  # the last reference goes on the other thread
    gc.collect()
    assert reports == [path + " is unsendable, but is being dropped on another thread"]


def test_borrow_errors():
    encoder = KavoEncoder(KavoAudioEncoderConfig())
    seen = []

    class Reentrant:
        """A sample whose conversion runs while push holds the encoder."""

        def __init__(self, action):
            self.action = action

        def __float__(self):
            try:
                self.action()
            except RuntimeError as error:
                seen.append(str(error))
            return 0.0

    encoder.push([Reentrant(lambda: encoder.pop())])
    encoder.push([Reentrant(lambda: encoder.is_silent)])
    assert seen == ["Already borrowed", "Already mutably borrowed"]


def test_jitter_log_names_a_directory(tmp_path, monkeypatch):
    unlogged = KavoDecoder(KavoAudioDecoderConfig())
    monkeypatch.setenv("KAVO_JITTER_LOG", str(tmp_path))
    decoder = KavoDecoder(KavoAudioDecoderConfig())  # read at creation
    assert list(tmp_path.iterdir()) == []  # the file comes with the first pop
    unlogged.pop(BLOCK)
    decoder.pop(BLOCK)
    decoder.pop(BLOCK)
    (log,) = tmp_path.iterdir()
    assert log.name.startswith("jitter_0_") and log.name.endswith(".json")
    lines = log.read_text().splitlines()
    assert len(lines) == 2 and all(isinstance(json.loads(line), dict) for line in lines)


def test_decoders_made_in_the_same_second_log_to_their_own_files(tmp_path, monkeypatch):
    monkeypatch.setenv("KAVO_JITTER_LOG", str(tmp_path))
    decoders = [KavoDecoder(KavoAudioDecoderConfig()) for _ in range(2)]
    _, datagrams = encode_tone(4)
    for datagram, _, _ in datagrams:
        for decoder in decoders:
            decoder.push(datagram)
            decoder.pop(BLOCK)
    decoders[0].pop(BLOCK)
    logs = sorted(tmp_path.iterdir())
    assert len(logs) == 2
    counts = []
    for log in logs:
        lines = [json.loads(line) for line in log.read_text().splitlines()]
        # Each file holds one decoder's pops, each with the one push before it.
        assert [len(line["pushes"]) for line in lines[:4]] == [1, 1, 1, 1]
        counts.append(len(lines))
    assert sorted(counts) == [4, 5]
