"""The audio-processing effect from Python: KavoApmConfig as the effect's
configuration, insert_apm, set_apm_config and update_apm_playback, and the
effect working on an encoder's audio."""

import json
import math

import pytest

import kavo_voice_testing as harness
from kavo_voice import (
    KavoApmConfig,
    KavoAudioDecoderConfig,
    KavoAudioEncoderConfig,
    KavoDecoder,
    KavoEffectType,
    KavoEncoder,
    KavoError,
    KavoGainControllerVersion,
    KavoNoiseSuppressionLevel,
)

RATE = 48000
BLOCK = 960  # 20 ms of the encoders' default mono audio

Level = KavoNoiseSuppressionLevel
Version = KavoGainControllerVersion

OFF = {
    "capture_level_adjustment_enabled": False,
    "echo_canceller_enabled": False,
    "gain_controller_version": None,
    "high_pass_filter_enabled": False,
    "noise_suppression_level": None,
    "pre_amplifier_enabled": False,
    "transient_suppression_enabled": False,
    "voice_activity_detection_mode": None,
}


def new_pipeline():
    return KavoEncoder(KavoAudioEncoderConfig()).pipeline


def apm_dump(pipeline):
    return json.loads(pipeline.dump())


@pytest.mark.parametrize(
    "config, changed",
    [
        (KavoApmConfig(), {}),
        (
            KavoApmConfig(noise_suppression_level=Level.Moderate),
            {"noise_suppression_level": "Moderate"},
        ),
        (KavoApmConfig.with_noise_suppression(Level.High), {"noise_suppression_level": "High"}),
        (KavoApmConfig(noise_suppression_level=Level.Low), {"noise_suppression_level": "Low"}),
        (
            KavoApmConfig(noise_suppression_level=Level.VeryHigh),
            {"noise_suppression_level": "VeryHigh"},
        ),
        (KavoApmConfig(gain_controller_version=Version.V1), {"gain_controller_version": "V1"}),
        (KavoApmConfig(gain_controller_version=Version.V2), {"gain_controller_version": "V2"}),
        (
            KavoApmConfig(echo_canceller=True, high_pass_filter=True, transient_suppressor=True),
            {
                "echo_canceller_enabled": True,
                "high_pass_filter_enabled": True,
                "transient_suppression_enabled": True,
            },
        ),
    ],
)
def test_config_as_the_effect_shows_it(config, changed):
    pipeline = new_pipeline()
    effect_id = pipeline.insert_apm(0, 16000, False, config)
    assert pipeline.get_effect_type(effect_id) == KavoEffectType.Apm
    expected = {"config": {**OFF, **changed}, "sample_rate": 16000, "stereo": False, "type": "apm"}
    assert apm_dump(pipeline) == [expected]
    # The same through set_apm_config on an effect made with another one.
    other = new_pipeline()
    other_id = other.insert_apm(0, 44100, True, KavoApmConfig(echo_canceller=True))
    other.set_apm_config(other_id, config)
    assert apm_dump(other) == [{**expected, "sample_rate": 44100, "stereo": True}]


def test_dump_text_is_compact_with_keys_in_order():
    pipeline = new_pipeline()
    pipeline.insert_apm(0, 48000, True, KavoApmConfig(gain_controller_version=Version.V2))
    assert pipeline.dump() == (
        '[{"config":{"capture_level_adjustment_enabled":false,"echo_canceller_enabled":false,'
        '"gain_controller_version":"V2","high_pass_filter_enabled":false,'
        '"noise_suppression_level":null,"pre_amplifier_enabled":false,'
        '"transient_suppression_enabled":false,"voice_activity_detection_mode":null},'
        '"sample_rate":48000,"stereo":true,"type":"apm"}]'
    )


def test_errors():
    pipeline = new_pipeline()
    apm = pipeline.insert_apm(0, 48000, False, KavoApmConfig())
    gain = harness.insert_gain(pipeline, 1, 1.0)
    unknown = next(i for i in range(1, 4) if i not in (apm, gain))
    cases = [
        (lambda: pipeline.insert_apm(3, 48000, False, KavoApmConfig()),
         "index 3 out of bounds for index (max: 2)"),
        (lambda: pipeline.set_apm_config(gain, KavoApmConfig()), "effect is not of type Apm"),
        (lambda: pipeline.update_apm_playback(gain, [0.0], 0), "effect is not of type Apm"),
        (lambda: pipeline.set_apm_config(unknown, KavoApmConfig()),
         f"effect with id {unknown} not found"),
        (lambda: pipeline.update_apm_playback(unknown, [], 0),
         f"effect with id {unknown} not found"),
    ]
    for call, message in cases:
        with pytest.raises(KavoError) as raised:
            call()
        assert str(raised.value) == message
    assert pipeline.effect_count == 2
    with pytest.raises(TypeError):
        pipeline.update_apm_playback(apm, "0.5", 0)
    with pytest.raises(TypeError):
        KavoApmConfig(noise_suppression_level=3)
    with pytest.raises(OverflowError):
        pipeline.update_apm_playback(apm, [], -1)
    with pytest.raises(OverflowError):
        pipeline.insert_apm(0, 2**32, False, KavoApmConfig())
    # Playback of any length and delay is taken, none at all too.
    pipeline.update_apm_playback(apm, [], 2**64 - 1)
    pipeline.update_apm_playback(apm, (0.1, 0.2, 0.3), 2**31)
    pipeline.update_apm_playback(apm, [0.25] * 5000, 40)


def speech_like(level_dbfs, seconds):
    """Voiced syllables: a 140 Hz tone with falling harmonics under an 8 Hz
    envelope, one syllable in four silent, at an RMS of `level_dbfs`."""
    out = []
    phase = 0.0
    for i in range(int(seconds * RATE)):
        t = i / RATE
        phase += 2 * math.pi * (140 + 30 * math.sin(2 * math.pi * 0.7 * t)) / RATE
        voiced = sum(math.sin(h * phase) / h for h in range(1, 9))
        syllable = math.sin(math.pi * ((t * 8) % 1.0)) ** 2
        out.append(0.0 if int(t * 8) % 4 == 3 else voiced * syllable)
    scale = 10 ** (level_dbfs / 20) / math.sqrt(sum(x * x for x in out) / len(out))
    return [x * scale for x in out]


def rms_dbfs(samples):
    return 10 * math.log10(sum(x * x for x in samples) / len(samples) + 1e-20)


def through_encoder(capture, config, playback=None, delay_ms=0):
    """Runs `capture` through an encoder whose pipeline holds one APM effect,
    feeding `playback` block by block beside it, and decodes the result."""
    encoder = KavoEncoder(KavoAudioEncoderConfig(bitrate_bps=64000))
    decoder = KavoDecoder(KavoAudioDecoderConfig())
    effect_id = encoder.pipeline.insert_apm(0, RATE, False, config)
    out = []
    for at in range(0, len(capture) - BLOCK + 1, BLOCK):
        if playback is not None:
            encoder.pipeline.update_apm_playback(effect_id, playback[at : at + BLOCK], delay_ms)
        encoder.push(capture[at : at + BLOCK])
        popped = encoder.pop()
        if popped is not None:
            decoder.push(popped[0])
        out.extend(decoder.pop(BLOCK)[0])
    return out


def test_echo_of_the_playback_is_removed_with_the_echo_canceller():
    far = speech_like(-20, 5)
    delay = int(0.040 * RATE)
    echo = [0.0] * delay + [0.5 * x for x in far[:-delay]]
    last_2s = slice(-2 * RATE, None)
    levels = {
        on: rms_dbfs(through_encoder(echo, KavoApmConfig(echo_canceller=on), far, 40)[last_2s])
        for on in (True, False)
    }
    echo_level = rms_dbfs(echo[last_2s])
    assert echo_level - levels[True] >= 20
    assert abs(echo_level - levels[False]) < 1.5


def test_gain_controller_raises_quiet_speech_on_the_encoders_audio():
    speech = speech_like(-40, 3)
    last_1s = slice(-RATE, None)
    plain = rms_dbfs(through_encoder(speech, KavoApmConfig())[last_1s])
    raised = rms_dbfs(
        through_encoder(speech, KavoApmConfig(gain_controller_version=Version.V2))[last_1s]
    )
    assert raised - plain >= 10
