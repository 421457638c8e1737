"""The voice isolation effect from Python: insert_vi, set_vi_config and the
dump, what it does to decoded audio (bit-identical while disabled, the
channel mean at a limit of 0, one signal in both channels, pass-through
after a failure), and its quality on spoken sentences in noise."""

import json
import math
import subprocess
import wave

import numpy as np
import pytest

import kavo_voice_testing as harness
from kavo_voice import (
    KavoAudioDecoderConfig,
    KavoAudioEncoderConfig,
    KavoDecoder,
    KavoEffectType,
    KavoEncoder,
    KavoError,
    KavoViConfig,
)

BLOCK = 960  # frames per 20 ms at 48 kHz
DELAY = 1440  # frames the effect delays the audio by


def vi_dump(limit="100.0", enabled="true", failed="false"):
    return (
        f'[{{"attenuation_limit_db":{limit},"enabled":{enabled},'
        f'"failed":{failed},"type":"vi"}}]'
    )


def stereo_datagrams(blocks, seed=1):
    """Datagrams of 48 kHz stereo with unlike channels: a tone on the left,
    noise on the right."""
    rng = np.random.default_rng(seed)
    encoder = KavoEncoder(KavoAudioEncoderConfig(stereo=True, bitrate_bps=128000))
    datagrams = []
    for k in range(blocks):
        t = np.arange(k * BLOCK, (k + 1) * BLOCK) / 48000
        block = np.empty(2 * BLOCK, dtype=np.float32)
        block[0::2] = 0.3 * np.sin(2 * np.pi * 330 * t)
        block[1::2] = 0.1 * rng.standard_normal(BLOCK)
        encoder.push(block.tolist())
        datagrams.append(encoder.pop()[0])
    return datagrams


def decode(datagrams, decoder):
    """Interleaved stereo samples, one array per datagram."""
    out = []
    for datagram in datagrams:
        decoder.push(datagram)
        samples, _ = decoder.pop(2 * BLOCK)
        out.append(np.array(samples, dtype=np.float32))
    return np.concatenate(out)


def stereo_decoder():
    return KavoDecoder(KavoAudioDecoderConfig(stereo=True))


def test_insert_configure_and_dump():
    pipeline = stereo_decoder().pipeline
    config = KavoViConfig()
    effect_id = pipeline.insert_vi(0, config)
    assert 0 < effect_id < 2**31
    assert pipeline.get_effect_type(effect_id) == KavoEffectType.Vi
    assert pipeline.dump() == vi_dump()
    config.attenuation_limit_db = 6.5  # not the effect's until passed again
    assert pipeline.dump() == vi_dump()
    pipeline.set_vi_config(effect_id, config)
    assert pipeline.dump() == vi_dump(limit="6.5")
    pipeline.set_vi_config(effect_id, KavoViConfig(False, float("nan")))
    assert pipeline.dump() == vi_dump(limit="null", enabled="false")
    pipeline.set_vi_config(effect_id=effect_id, config=KavoViConfig(attenuation_limit_db=0.1))
    assert json.loads(pipeline.dump())[0]["attenuation_limit_db"] == pytest.approx(0.1)

    second = pipeline.insert_vi(config=KavoViConfig(enabled=False), index=1)
    assert pipeline.effect_count == 2 and pipeline.get_effect_index(second) == 1
    with pytest.raises(KavoError, match=r"^index 3 out of bounds for index \(max: 2\)$"):
        pipeline.insert_vi(3, KavoViConfig())
    assert pipeline.effect_count == 2
    gain = harness.insert_gain(pipeline, 0, 1.0)
    with pytest.raises(KavoError, match=r"^effect is not of type Vi$"):
        pipeline.set_vi_config(gain, KavoViConfig())
    missing = next(i for i in range(1, 100) if i not in (effect_id, second, gain))
    with pytest.raises(KavoError, match=rf"^effect with id {missing} not found$"):
        pipeline.set_vi_config(missing, KavoViConfig())
    with pytest.raises(TypeError):
        pipeline.insert_vi(0, {"enabled": True})


def test_a_disabled_effect_leaves_audio_bit_identical():
    datagrams = stereo_datagrams(20)
    plain = decode(datagrams, stereo_decoder())
    decoder = stereo_decoder()
    decoder.pipeline.insert_vi(0, KavoViConfig(enabled=False))
    assert np.array_equal(decode(datagrams, decoder), plain)


def test_a_limit_of_zero_gives_the_mean_of_both_channels_undelayed():
    datagrams = stereo_datagrams(10)
    plain = decode(datagrams, stereo_decoder())
    decoder = stereo_decoder()
    decoder.pipeline.insert_vi(0, KavoViConfig(attenuation_limit_db=0.0))
    out = decode(datagrams, decoder)
    mean = (plain[0::2] + plain[1::2]) / 2
    np.testing.assert_allclose(out[0::2], mean, atol=1e-6)
    assert np.array_equal(out[0::2], out[1::2])


def test_stereo_leaves_with_identical_channels():
    datagrams = stereo_datagrams(20)
    decoder = stereo_decoder()
    decoder.pipeline.insert_vi(0, KavoViConfig())
    out = decode(datagrams, decoder)
    assert np.abs(out).max() > 0
    assert np.array_equal(out[0::2], out[1::2])


def test_a_failure_passes_audio_through_until_disabled_and_enabled():
    datagrams = stereo_datagrams(30)
    plain = decode(datagrams, stereo_decoder())
    decoder = stereo_decoder()
    pipeline = decoder.pipeline
    effect_id = harness.insert_broken_vi(pipeline, 0)
    part = 10 * 2 * BLOCK

    assert np.array_equal(decode(datagrams[:10], decoder), plain[:part])
    assert pipeline.dump() == vi_dump(failed="true")
    pipeline.set_vi_config(effect_id, KavoViConfig())  # still enabled: no reset
    pipeline.set_vi_config(effect_id, KavoViConfig(enabled=False))
    assert np.array_equal(decode(datagrams[10:20], decoder), plain[part : 2 * part])
    assert pipeline.dump() == vi_dump(enabled="false", failed="true")

    pipeline.set_vi_config(effect_id, KavoViConfig())
    assert pipeline.dump() == vi_dump()
    out = decode(datagrams[20:], decoder)
    assert not np.array_equal(out, plain[2 * part :])
    assert np.array_equal(out[0::2], out[1::2])


# ---- quality ----------------------------------------------------------------

SENTENCES = (
    "The quick brown fox jumps over the lazy dog. "
    "She sells sea shells by the sea shore, and the shells she sells are surely sea shells."
)


def espeak(text, path):
    subprocess.run(
        ["espeak-ng", "-v", "en-us", "-s", "150", "-p", "50", "-w", str(path), text], check=True
    )
    with wave.open(str(path)) as wav:
        assert (wav.getnchannels(), wav.getsampwidth()) == (1, 2)
        rate = wav.getframerate()
        samples = np.frombuffer(wav.readframes(wav.getnframes()), dtype="<i2")
    return samples.astype(np.float32) / 32768, rate


def frame_energy_db(x, frame):
    n = len(x) // frame
    e = (x[: n * frame].astype(np.float64).reshape(n, frame) ** 2).mean(axis=1)
    return 10 * np.log10(e + 1e-20)


def test_noise_is_removed_and_speech_kept(tmp_path):
    speech, rate = espeak(SENTENCES, tmp_path / "speech.wav")
    speech *= 0.5 / np.abs(speech).max()
    lead, tail = int(2.0 * rate), int(1.5 * rate)
    clean = np.concatenate([np.zeros(lead), speech, np.zeros(tail)]).astype(np.float32)
    rng = np.random.default_rng(5)
    noisy = clean + 0.02 * rng.standard_normal(len(clean)).astype(np.float32)

    # The encoder takes the speech at espeak's rate, mono; both decoders give
    # the same 48 kHz mono, one of them through the effect.
    encoder = KavoEncoder(KavoAudioEncoderConfig(sample_rate=rate, bitrate_bps=96000))
    plain_decoder = KavoDecoder(KavoAudioDecoderConfig())
    vi_decoder = KavoDecoder(KavoAudioDecoderConfig())
    vi_decoder.pipeline.insert_vi(0, KavoViConfig())
    step = rate // 50
    plain, isolated = [], []
    for at in range(0, len(noisy) - step + 1, step):
        encoder.push(noisy[at : at + step].tolist())
        while (popped := encoder.pop()) is not None:
            for decoder, out in ((plain_decoder, plain), (vi_decoder, isolated)):
                decoder.push(popped[0])
                out.extend(decoder.pop(BLOCK)[0])
    plain = np.array(plain, dtype=np.float32)
    isolated = np.array(isolated, dtype=np.float32)[DELAY:]
    plain = plain[: len(isolated)]

    # 20 ms frames at 48 kHz; the clean speech tells which frames hold speech
    # (within 15 dB of its loudest frame) and which only noise.
    clean_48k = np.interp(
        np.arange(len(plain)) / 48000, np.arange(len(clean)) / rate, clean
    ).astype(np.float32)
    clean_db = frame_energy_db(clean_48k, BLOCK)
    plain_db = frame_energy_db(plain, BLOCK)
    isolated_db = frame_energy_db(isolated, BLOCK)
    frames = np.arange(len(clean_db))
    noise_only = ((frames >= 50) & (frames < lead * 50 // rate - 5)) | (
        frames >= (lead + len(speech)) * 50 // rate + 10
    )
    noise_only &= frames < len(clean_db) - 5
    loud = clean_db > clean_db.max() - 15
    assert noise_only.sum() > 80 and loud.sum() > 50

    def mean_db(db, mask):
        return 10 * math.log10(np.mean(10 ** (db[mask] / 10)))

    noise_reduction = mean_db(plain_db, noise_only) - mean_db(isolated_db, noise_only)
    speech_change = mean_db(isolated_db, loud) - mean_db(plain_db, loud)
    print(f"noise reduced by {noise_reduction:.1f} dB, speech changed by {speech_change:.2f} dB")
    assert noise_reduction >= 10
    assert -6 <= speech_change <= 1
