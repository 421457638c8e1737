"""What a capture loop hands the encoder and update_apm_playback by mistake:
non-finite samples, int16-sized values and a stereo push of half a frame
neither stop the process nor silence the stream, and the argument
conversions name the argument and the cause of a refusal."""

import logging
import math
import subprocess
import sys

import pytest

from kavo_voice import (
    KavoApmConfig,
    KavoAudioDecoderConfig,
    KavoAudioEncoderConfig,
    KavoDecoder,
    KavoEncoder,
    KavoError,
    KavoGainControllerVersion,
    KavoNoiseSuppressionLevel,
)

RATE = 48000
BLOCK = 960  # 20 ms of mono at 48 kHz
BLOCKS = 100
BAD_BLOCK = 20  # the block that carries the mistake
TONE = 0.5

def tone(k, frequency=440.0, level=TONE):
    return [level * math.sin(2 * math.pi * frequency * (k * BLOCK + i) / RATE) for i in range(BLOCK)]


def late_rms(apm_config, capture_at=None, playback_at=None, far_end=False):
    """The RMS of the last second of a tone sent through an encoder (with the
    processing effect when `apm_config` is given) and a decoder. With
    `far_end` the playback is another tone and the capture carries its echo
    besides. The `*_at(k, samples)` hooks may spoil block k of capture or
    playback."""
    encoder = KavoEncoder(KavoAudioEncoderConfig(sample_rate=RATE))
    decoder = KavoDecoder(KavoAudioDecoderConfig(RATE, False))
    pipeline = encoder.pipeline
    apm = pipeline.insert_apm(0, RATE, False, apm_config) if apm_config is not None else None
    out = []
    for k in range(BLOCKS):
        samples = tone(k)
        if far_end:
            echo = tone(k - 2, 300.0, 0.15)  # 40 ms later, at half the level
            samples = [near + far for near, far in zip(samples, echo)]
        if apm is not None:
            playback = tone(k, 300.0, 0.3) if far_end else [0.0] * BLOCK
            if playback_at is not None:
                playback = playback_at(k, playback)
            pipeline.update_apm_playback(apm, playback, 20)
        if capture_at is not None:
            samples = capture_at(k, samples)
        encoder.push(samples)
        while (popped := encoder.pop()) is not None:
            decoder.push(popped[0])
        out.extend(decoder.pop(BLOCK)[0])
    last = out[-50 * BLOCK:]
    return math.sqrt(sum(x * x for x in last) / len(last))


def nan_block(k, samples):
    return [math.nan] * BLOCK if k == BAD_BLOCK else samples


def int16_sized(k, samples):
    return [x * 32000 for x in samples]


Level = KavoNoiseSuppressionLevel
NS = KavoApmConfig(noise_suppression_level=Level.High)
HPF = KavoApmConfig(high_pass_filter=True)
AEC = KavoApmConfig(echo_canceller=True)


@pytest.mark.parametrize(
    "apm_config, spoil, far_end",
    [
        # One block of NaN used to leave the noise suppressor, the high-pass
        # filter and the echo canceller silent for good.
        (NS, {"capture_at": nan_block}, False),
        (HPF, {"capture_at": nan_block}, False),
        (AEC, {"capture_at": nan_block}, True),
        (AEC, {"playback_at": nan_block}, True),
        # int16 values used to come out of the codec as silence.
        (None, {"capture_at": int16_sized}, False),
    ],
    ids=["ns-nan", "hpf-nan", "aec-capture-nan", "aec-playback-nan", "int16"],
)
def test_a_spoilt_input_leaves_the_stream_audible(apm_config, spoil, far_end):
    clean = late_rms(apm_config, far_end=far_end)
    assert clean > 0.01
    assert late_rms(apm_config, far_end=far_end, **spoil) > clean / 2


GAIN_CONTROLLER_CHILD = """
import math
from kavo_voice import (KavoApmConfig, KavoAudioEncoderConfig, KavoEncoder,
                        KavoGainControllerVersion)
encoder = KavoEncoder(KavoAudioEncoderConfig())
encoder.pipeline.insert_apm(0, 48000, False,
                            KavoApmConfig(gain_controller_version=KavoGainControllerVersion.V2))
for k in range(10):
    encoder.push([math.nan if k == 3 else 0.1] * 960)
    while encoder.pop() is not None:
        pass
print("popped")
"""


def test_nan_under_the_gain_controller_does_not_stop_the_process():
    child = subprocess.run([sys.executable, "-c", GAIN_CONTROLLER_CHILD], capture_output=True,
                           text=True, timeout=120)
    assert (child.returncode, child.stdout) == (0, "popped\n"), child.stderr


def test_spoilt_samples_are_warned_with_count_and_peak(kavo_records):
    encoder = KavoEncoder(KavoAudioEncoderConfig())
    apm = encoder.pipeline.insert_apm(0, RATE, False, KavoApmConfig())
    encoder.push([math.nan, math.inf, 0.1, -math.inf] + [0.0] * (BLOCK - 4))
    encoder.pipeline.update_apm_playback(apm, [math.nan] * 7, 20)
    encoder.push([16000.0, -20000.5, 0.5])
    for _ in range(10):  # more within the second: no more lines
        encoder.push([math.nan, 30000.0])
    # Another encoder's first line, made after all of those: records come in
    # the order they were made, so once it is in, so is every line before.
    KavoEncoder(KavoAudioEncoderConfig()).push([math.nan] * 5)
    *non_finite, last = kavo_records.wait_named("audio.non_finite_samples", 3)
    assert (last.kavo_fields["input"], last.kavo_fields["count"]) == ("capture", "5")
    assert sorted((r.kavo_fields["input"], r.kavo_fields["count"]) for r in non_finite) == [
        ("capture", "3"), ("playback", "7")]
    [hot] = kavo_records.named("audio.samples_out_of_range")
    assert hot.levelno == logging.WARNING
    assert hot.kavo_fields["input"] == "capture"
    assert hot.kavo_fields["peak"] == "20000.5"
    assert "scale int16 by 1/32768" in hot.getMessage()


def decoded(blocks):
    """What a decoder plays of `blocks` pushed one by one into an encoder."""
    encoder = KavoEncoder(KavoAudioEncoderConfig(sample_rate=RATE))
    decoder = KavoDecoder(KavoAudioDecoderConfig(RATE, False))
    out = []
    for samples in blocks:
        encoder.push(samples)
        while (popped := encoder.pop()) is not None:
            decoder.push(popped[0])
        out.extend(decoder.pop(BLOCK)[0])
    return out


def lines_in(kavo_records, count):
    """Makes a new encoder's first line, for `count` NaN samples, and waits
    for it: records come in the order they were made, so once it is in, so
    is every line made before it."""
    KavoEncoder(KavoAudioEncoderConfig()).push([math.nan] * count)
    kavo_records.wait_for(lambda r: getattr(r, "kavo_event", None) == "audio.non_finite_samples"
                          and r.kavo_fields["count"] == str(count))


# A Python float or int too large for a 32-bit float is a loud sample like
# any other: limited to ±2 and warned with the peak given, not counted as an
# infinity (they used to come out as silence, warned as non-finite).
@pytest.mark.parametrize("far", [1e39, 10**40, 1.7976931348623157e308])
def test_values_beyond_the_float_range_are_limited_to_two(kavo_records, far):
    lines_in(kavo_records, 7)  # earlier tests' lines
    kavo_records.clear()
    square = [[2.0 if x >= 0 else -2.0 for x in tone(k)] for k in range(10)]
    far_out = [[far if x > 0 else -far for x in block] for block in square]
    assert decoded(far_out) == decoded(square)
    lines_in(kavo_records, 5)
    assert [r.kavo_fields["count"]
            for r in kavo_records.named("audio.non_finite_samples")] == ["5"]
    [hot] = kavo_records.named("audio.samples_out_of_range")
    assert float(hot.kavo_fields["peak"]) == float(far)


def test_an_odd_stereo_push_is_refused_before_anything_is_queued():
    config = KavoAudioEncoderConfig(sample_rate=RATE, stereo=True)
    encoder = KavoEncoder(config)
    # Left loud, right quiet.
    frames = [s for k in range(BLOCKS // 2) for x in tone(k) for s in (x, 0.1 * x)]
    with pytest.raises(KavoError,
                       match=r"^stereo input needs an even number of samples \(got 1921\)$"):
        encoder.push(frames[:1921])
    assert encoder.dump()["queue"]["entries"] == 0
    decoder = KavoDecoder(KavoAudioDecoderConfig(RATE, True))
    out = []
    for at in range(0, len(frames), 2 * BLOCK):
        encoder.push(frames[at : at + 2 * BLOCK])
        while (popped := encoder.pop()) is not None:
            decoder.push(popped[0])
        out.extend(decoder.pop(2 * BLOCK)[0])
    left, right = out[-20 * BLOCK :: 2], out[-20 * BLOCK + 1 :: 2]
    assert sum(x * x for x in left) > 50 * sum(x * x for x in right)


class ClaimsTooMuch:
    """A sequence whose length no memory could hold."""

    def __len__(self):
        return 10**12

    def __getitem__(self, index):
        if index >= 10**12:
            raise IndexError(index)
        return 0.0


def pipeline_of_encoder():
    return KavoEncoder(KavoAudioEncoderConfig()).pipeline


U32 = "0..=4294967295"
U64 = "0..=18446744073709551615"


@pytest.mark.parametrize(
    "call, kind, message",
    [
        (lambda: KavoAudioEncoderConfig(sample_rate=-1), OverflowError,
         f"out of range integral type conversion attempted: sample_rate must be in {U32}, got -1"),
        (lambda: KavoAudioEncoderConfig.voice_mono(2**32), OverflowError,
         f"out of range integral type conversion attempted: sample_rate must be in {U32}, "
         "got 4294967296"),
        (lambda: KavoEncoder(KavoAudioEncoderConfig()).set_position(0, 0, 0, channel=256),
         OverflowError,
         "out of range integral type conversion attempted: channel must be in 0..=255, got 256"),
        (lambda: KavoAudioEncoderConfig(bitrate_bps=2**70), OverflowError,
         f"int too big to convert: bitrate_bps must be in {U32}, "
         "got 1180591620717411303424"),
        (lambda: KavoDecoder(KavoAudioDecoderConfig()).pop(-1), OverflowError,
         f"can't convert negative int to unsigned: num_samples must be in {U64}, got -1"),
        (lambda: pipeline_of_encoder().update_apm_playback(1, [], 2**64), OverflowError,
         f"int too big to convert: delay_ms must be in {U64}, got 18446744073709551616"),
        (lambda: KavoEncoder(KavoAudioEncoderConfig()).push(ClaimsTooMuch()), MemoryError,
         "samples: the sequence claims 1000000000000 items, more than this machine's memory "
         "can hold as 32-bit floats"),
        (lambda: KavoEncoder(KavoAudioEncoderConfig()).set_position(1e40, 0, 0), KavoError,
         "invalid position; coordinate out of range: x is 1e+40, the limit is ±134217728"),
        (lambda: KavoEncoder(KavoAudioEncoderConfig()).set_position(0, 2e8, 0), KavoError,
         "invalid position; coordinate out of range: y is 2e+08, the limit is ±134217728"),
        (lambda: KavoEncoder(KavoAudioEncoderConfig()).set_position(0, 0, math.nan), KavoError,
         "invalid position; coordinates must be finite: z is nan"),
    ],
)
def test_refusals_name_the_argument_and_the_cause(call, kind, message):
    with pytest.raises(kind) as caught:
        call()
    assert type(caught.value) is kind
    assert str(caught.value) == message
