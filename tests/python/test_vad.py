"""The voice activity effect from Python: insert_vad and set_vad_config on a
KavoPipeline, its dump, its errors, and what it does to an encoder's
datagrams."""

import json
import math

import pytest

import kavo_voice_testing as harness
from kavo_voice import (
    KavoAudioEncoderConfig,
    KavoEffectType,
    KavoEncoder,
    KavoError,
    KavoVadConfig,
    KavoVadSensitivity,
)

BLOCK = 960  # 20 ms at 48 kHz

DEFAULT_VAD_DUMP = (
    '{"buffer_size":0,"type":"vad","voice_activity":{"attack_threshold":0.8999999761581421,'
    '"release_threshold":0.800000011920929},"volume_gate":null}'
)


def vowel(blocks, start=0):
    """A vowel-like mono signal: twelve harmonics of 120 Hz at about -20 dBFS."""
    out = []
    for n in range(start, start + blocks * BLOCK):
        t = n / 48000
        out.append(sum(0.1 / k * math.sin(2 * math.pi * 120 * k * t) for k in range(1, 13)))
    return out


def pop_all(encoder):
    """(is_silent of each datagram popped, number of spurt ends) until None."""
    flags, ends = [], 0
    while (popped := encoder.pop()) is not None:
        _, changed, is_silent = popped
        flags.append(is_silent)
        ends += changed and is_silent
    return flags, ends


def test_insert_vad_dumps_its_settings():
    encoder = KavoEncoder(KavoAudioEncoderConfig())
    pipeline = encoder.pipeline
    effect_id = pipeline.insert_vad(0, KavoVadConfig())
    assert isinstance(effect_id, int) and effect_id > 0
    assert pipeline.get_effect_type(effect_id) == KavoEffectType.Vad
    assert pipeline.dump() == "[" + DEFAULT_VAD_DUMP + "]"
    gate_id = pipeline.insert_vad(config=KavoVadConfig.disabled(), index=1)
    pipeline.set_vad_config(gate_id, KavoVadConfig(volume_gate=KavoVadSensitivity(-40, -50)))
    assert json.loads(pipeline.dump())[1] == {
        "buffer_size": 0,
        "type": "vad",
        "voice_activity": {"attack_threshold": 0.8999999761581421,
                           "release_threshold": 0.800000011920929},
        "volume_gate": {"attack_threshold": -40.0, "release_threshold": -50.0},
    }
    assert encoder.dump()["pipeline"][0]["type"] == "vad"


def test_config_is_copied_at_insert_and_set():
    pipeline = KavoEncoder(KavoAudioEncoderConfig()).pipeline
    config = KavoVadConfig()
    effect_id = pipeline.insert_vad(0, config)
    config.voice_activity = None
    config.volume_gate = KavoVadSensitivity(-30, -35)
    assert pipeline.dump() == "[" + DEFAULT_VAD_DUMP + "]"
    pipeline.set_vad_config(effect_id, config)
    config.volume_gate = None
    (vad,) = json.loads(pipeline.dump())
    assert vad["voice_activity"] is None
    assert vad["volume_gate"] == {"attack_threshold": -30.0, "release_threshold": -35.0}


def test_errors():
    pipeline = KavoEncoder(KavoAudioEncoderConfig()).pipeline
    gain = harness.insert_gain(pipeline, 0, 1.0)
    vad = pipeline.insert_vad(1, KavoVadConfig())
    unknown = max(gain, vad) + 1000
    cases = [
        (lambda: pipeline.insert_vad(3, KavoVadConfig()), "index 3 out of bounds for index (max: 2)"),
        (lambda: pipeline.set_vad_config(unknown, KavoVadConfig()),
         f"effect with id {unknown} not found"),
        (lambda: pipeline.set_vad_config(gain, KavoVadConfig()), "effect is not of type Vad"),
    ]
    for call, message in cases:
        with pytest.raises(KavoError) as raised:
            call()
        assert str(raised.value) == message
    with pytest.raises(TypeError):
        pipeline.insert_vad(0, KavoVadSensitivity())
    with pytest.raises(TypeError):
        pipeline.set_vad_config(vad, None)
    with pytest.raises(OverflowError):
        pipeline.insert_vad(-1, KavoVadConfig())
    assert pipeline.effect_count == 2


def test_voice_then_silence_through_an_encoder():
    # One second of a vowel, then one of digital silence: the voice goes out,
    # the hangover and the effect's 40 ms delay pass, one datagram ends the
    # talk spurt and the rest of the silence is not sent.
    encoder = KavoEncoder(KavoAudioEncoderConfig())
    encoder.pipeline.insert_vad(0, KavoVadConfig())
    encoder.push(vowel(50))
    voice, ends = pop_all(encoder)
    assert ends == 0 and voice and not any(voice)
    encoder.push([0.0] * (50 * BLOCK))
    after, ends = pop_all(encoder)
    assert ends == 1 and after[-1] is True
    assert not any(after[:-1])
    # Hangover of 15 blocks, plus the frames the network takes to let go.
    assert 15 <= len(after) - 1 <= 30
    assert len(voice) + len(after) < 100


def test_volume_gate_set_while_running():
    # Quiet noise-free audio at -60 dBFS: voice to a disabled effect, silence
    # once a gate at -40 dBFS is set; the effect stays active through its
    # hangover first.
    encoder = KavoEncoder(KavoAudioEncoderConfig())
    pipeline = encoder.pipeline
    effect_id = pipeline.insert_vad(0, KavoVadConfig.disabled())
    quiet = [0.001 * math.sin(2 * math.pi * 440 * n / 48000) * math.sqrt(2)
             for n in range(10 * BLOCK)]
    encoder.push(quiet)
    assert pop_all(encoder) == ([False] * 10, 0)
    config = KavoVadConfig.disabled()
    config.volume_gate = KavoVadSensitivity(-40, -50)
    pipeline.set_vad_config(effect_id, config)
    encoder.push(quiet * 3)
    flags, ends = pop_all(encoder)
    assert flags == [False] * 15 + [True] and ends == 1
