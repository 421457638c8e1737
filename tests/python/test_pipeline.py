"""KavoPipeline: the effect list of an encoder or decoder, edited through
handles. Effects come from the test harness (custom effects) until the
built-in kinds exist."""

import json

import pytest

import kavo_voice_testing as harness
from kavo_voice import (
    KavoAudioDecoderConfig,
    KavoAudioEncoderConfig,
    KavoDecoder,
    KavoEffectType,
    KavoEncoder,
    KavoError,
    KavoPipeline,
)


def new_pipeline():
    return KavoEncoder(KavoAudioEncoderConfig()).pipeline


def gains(pipeline):
    return [effect["gain"] for effect in json.loads(pipeline.dump())]


def test_class_has_no_constructor():
    with pytest.raises(TypeError):
        KavoPipeline()


def test_insert_ids_types_and_dump():
    encoder = KavoEncoder(KavoAudioEncoderConfig())
    first, second = encoder.pipeline, encoder.pipeline
    assert first.dump() == "[]"
    a = harness.insert_gain(first, 0, 1.0)
    b = harness.insert_gain(second, 1, 2.0)  # an index equal to the count appends
    c = harness.insert_gain(first, 0, 3.0)
    assert len({a, b, c}) == 3 and all(0 < i < 2**31 for i in (a, b, c))
    assert second.effect_count == 3
    assert [first.get_effect_id(i) for i in range(3)] == [c, a, b]
    assert [first.get_effect_index(i) for i in (a, b, c)] == [1, 2, 0]
    assert first.get_effect_type(a) == KavoEffectType.Custom
    assert first.dump() == '[{"gain":3.0},{"gain":1.0},{"gain":2.0}]'
    assert encoder.dump()["pipeline"] == [{"gain": 3.0}, {"gain": 1.0}, {"gain": 2.0}]
    with pytest.raises(harness.KavoError, match=r"^index 4 out of bounds for index \(max: 3\)$"):
        harness.insert_gain(first, 4, 1.0)
    assert first.effect_count == 3
    # Releasing handles leaves the encoder's pipeline as it is.
    del first, second
    assert encoder.pipeline.effect_count == 3


@pytest.mark.parametrize(
    "moved, new_index, expected",
    [
        (1.0, 0, [1.0, 2.0, 3.0]),
        (1.0, 1, [1.0, 2.0, 3.0]),
        (1.0, 2, [2.0, 1.0, 3.0]),
        (1.0, 3, [2.0, 3.0, 1.0]),
        (3.0, 0, [3.0, 1.0, 2.0]),
        (3.0, 1, [1.0, 3.0, 2.0]),
        (3.0, 2, [1.0, 2.0, 3.0]),
        (3.0, 3, [1.0, 2.0, 3.0]),
    ],
)
def test_move_effect(moved, new_index, expected):
    pipeline = new_pipeline()
    ids = {}
    for index, gain in enumerate([1.0, 2.0, 3.0]):
        ids[gain] = harness.insert_gain(pipeline, index, gain)
    pipeline.move_effect(ids[moved], new_index)
    assert gains(pipeline) == expected


def test_errors_leave_the_list_alone():
    pipeline = new_pipeline()
    a = harness.insert_gain(pipeline, 0, 1.0)
    harness.insert_gain(pipeline, 1, 2.0)
    harness.insert_gain(pipeline, 2, 3.0)
    unknown = a ^ 1
    cases = [
        (lambda: pipeline.get_effect_id(3), "index 3 out of bounds for index (max: 3)"),
        (lambda: pipeline.move_effect(unknown, 4), "index 4 out of bounds for new_index (max: 3)"),
        (lambda: pipeline.move_effect(unknown, 0), f"effect with id {unknown} not found"),
        (lambda: pipeline.remove_effect(unknown), f"effect with id {unknown} not found"),
        (lambda: pipeline.get_effect_index(unknown), f"effect with id {unknown} not found"),
        (lambda: pipeline.get_effect_type(unknown), f"effect with id {unknown} not found"),
    ]
    for call, message in cases:
        with pytest.raises(KavoError) as raised:
            call()
        assert str(raised.value) == message
    assert gains(pipeline) == [1.0, 2.0, 3.0]
    pipeline.remove_effect(a)
    assert gains(pipeline) == [2.0, 3.0]
    with pytest.raises(OverflowError):
        pipeline.get_effect_id(-1)
    with pytest.raises(OverflowError):
        pipeline.remove_effect(2**32)


def test_effects_run_on_encoder_and_decoder_audio():
    # A gain of 0 on the encoder's pipeline: the decoder hears (near) silence.
    encoder = KavoEncoder(KavoAudioEncoderConfig(bitrate_bps=64000))
    decoder = KavoDecoder(KavoAudioDecoderConfig())
    doubled = KavoDecoder(KavoAudioDecoderConfig())
    harness.insert_gain(doubled.pipeline, 0, 2.0)
    loudest = {"plain": 0.0, "doubled": 0.0}
    for _ in range(10):
        encoder.push([0.25] * 960)
        datagram = encoder.pop()[0]
        for name, target in (("plain", decoder), ("doubled", doubled)):
            target.push(datagram)
            samples, _ = target.pop(960)
            loudest[name] = max(loudest[name], max(abs(x) for x in samples))
    assert loudest["plain"] > 0.05
    assert loudest["doubled"] == pytest.approx(2 * loudest["plain"], rel=1e-4)


def test_silence_from_an_effect_ends_the_spurt():
    encoder = KavoEncoder(KavoAudioEncoderConfig())
    encoder.push([0.25] * 960)
    assert encoder.pop()[1:] == (True, False)
    harness.insert_silencer(encoder.pipeline, 0)
    encoder.push([0.25] * 960 * 3)
    assert encoder.pop()[1:] == (True, True)  # the spurt's end
    assert encoder.pop() is None


def test_a_poisoned_pipeline():
    encoder = KavoEncoder(KavoAudioEncoderConfig())
    pipeline = encoder.pipeline
    thrower = harness.insert_thrower(pipeline, 0)
    encoder.push([0.0] * 960 * 2)
    with pytest.raises(BaseException) as raised:
        encoder.pop()
    assert type(raised.value).__name__ == "PanicException"
    with pytest.raises(KavoError, match="^lock poisoned$"):
        encoder.pop()
    assert pipeline.effect_count == 0
    for call in (lambda: pipeline.remove_effect(thrower), lambda: pipeline.get_effect_id(0)):
        with pytest.raises(KavoError, match="^lock poisoned$"):
            call()
    for dump in (pipeline.dump, encoder.dump):
        with pytest.raises(BaseException) as raised:
            dump()
        assert type(raised.value).__name__ == "PanicException"
        assert str(raised.value) == "lock poisoned"
