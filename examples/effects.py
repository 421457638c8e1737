"""Effects on an encoder's pipeline: voice activity detection, the audio
processing module (noise suppression, echo cancellation...) and voice
isolation, applied to the audio before it is encoded. Needs no room.

Run: python examples/effects.py
"""

import json
import math
import random

from kavo_voice import (
    KavoApmConfig,
    KavoAudioEncoderConfig,
    KavoEncoder,
    KavoNoiseSuppressionLevel,
    KavoVadConfig,
    KavoViConfig,
)

RATE = 48000
BLOCK = RATE // 50  # 20 ms

encoder = KavoEncoder(KavoAudioEncoderConfig(sample_rate=RATE))
pipeline = encoder.pipeline  # a handle on the encoder's own pipeline

# Voice activity: KavoVadConfig() votes with thresholds 0.9/0.8 (None as the
# constructor's argument means those defaults); assigning None to the
# property switches the vote off, and KavoVadConfig.disabled() has it off.
vad = pipeline.insert_vad(0, KavoVadConfig())
# Audio processing: the playback rate and layout are those of the audio that
# update_apm_playback() gets, for the echo canceller.
apm = pipeline.insert_apm(1, RATE, False,
                          KavoApmConfig.with_noise_suppression(KavoNoiseSuppressionLevel.High))
# Voice isolation: the first instance loads the model that ships in the module.
vi = pipeline.insert_vi(2, KavoViConfig(attenuation_limit_db=30.0))

for index in range(pipeline.effect_count):
    effect_id = pipeline.get_effect_id(index)
    print(f"effect {index}: {pipeline.get_effect_type(effect_id)!r} (id {effect_id})")

# Half a second of faint noise, a second of a tone, then faint noise again.
noise = random.Random(7)
blocks = 25 * [0.0] + 50 * [0.3] + 25 * [0.0]
sent = silent = 0
for k, level in enumerate(blocks):
    samples = [level * math.sin(2 * math.pi * 220 * (k * BLOCK + i) / RATE)
               + 0.001 * noise.uniform(-1, 1) for i in range(BLOCK)]
    # What the speakers played meanwhile, and how long it takes from the
    # playback call to the speaker (delay_ms, not the length of the block).
    pipeline.update_apm_playback(apm, [0.0] * BLOCK, delay_ms=20)
    encoder.push(samples)
    while (popped := encoder.pop()) is not None:
        datagram, silence_changed, is_silent = popped
        sent += 1
        silent += is_silent
        if silence_changed:
            print(f"block {k}: {'silent' if is_silent else 'active'}")
print(f"{sent} datagrams, {silent} of them marked silent")

# Effects take new settings while they run.
pipeline.set_vad_config(vad, KavoVadConfig.disabled())
pipeline.set_vi_config(vi, KavoViConfig(enabled=False))
print(json.dumps(json.loads(pipeline.dump())[0], sort_keys=True))
