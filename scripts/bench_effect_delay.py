#!/usr/bin/env python3
"""The delay each effect adds to the audio on its way through an encoder and
a decoder, no network between them.

    .venv/bin/python scripts/bench_effect_delay.py [--rates R ...] [--rounds K]

A sentence that espeak-ng speaks at run time, after half a second of
silence, is pushed into a KavoEncoder 20 ms at a time; each datagram goes at
once into a KavoDecoder, which is popped 20 ms after each push, as a program
that captures and plays on one clock would. The delay is the lag of highest
cross-correlation between what went in and what came out. Printed with the
pipelines empty, then with one effect, and with the three effects of
examples/effects.py, each in the encoder's pipeline and then in the
decoder's, at each rate (encoder and decoder at the same rate; 48 and 16 kHz
by default). On a network the jitter buffer's own delay comes on top.

`--rounds` runs each case that many times with a fresh encoder and decoder;
a case whose delay differs between rounds shows each delay.
"""

import argparse
import array
import os
import subprocess
import sys
import tempfile
import wave

import numpy as np

from kavo_voice import (
    KavoApmConfig,
    KavoAudioDecoderConfig,
    KavoAudioEncoderConfig,
    KavoDecoder,
    KavoEncoder,
    KavoNoiseSuppressionLevel,
    KavoVadConfig,
    KavoViConfig,
)

SENTENCE = "The quick brown fox jumps over the lazy dog, twice in a row."
LEAD_IN_S = 0.5  # silence before the speech: the voice activity effect starts inactive
TAIL_S = 0.5  # popped after the last push, so the delayed end comes out too
MAX_DELAY_S = 0.3


def spoken(rate, sentence=SENTENCE):
    """The sentence from espeak-ng as floats at `rate`, after LEAD_IN_S of silence."""
    with tempfile.TemporaryDirectory() as scratch:
        path = os.path.join(scratch, "sentence.wav")
        subprocess.run(["espeak-ng", "-w", path, sentence], check=True, timeout=30)
        with wave.open(path, "rb") as clip:
            assert (clip.getnchannels(), clip.getsampwidth()) == (1, 2), path
            spoken_rate = clip.getframerate()
            pcm = array.array("h", clip.readframes(clip.getnframes()))
    if sys.byteorder == "big":
        pcm.byteswap()
    speech = np.asarray(pcm, dtype=np.float64) / 32768
    # Linear interpolation is plenty for a correlation peak.
    times = np.arange(int(len(speech) * rate / spoken_rate)) / rate
    speech = np.interp(times, np.arange(len(speech)) / spoken_rate, speech)
    return np.concatenate([np.zeros(int(LEAD_IN_S * rate)), speech])


class Vad:
    def insert(self, pipeline, rate):
        return pipeline.insert_vad(pipeline.effect_count, KavoVadConfig())


class Apm:
    """Audio processing with the switches given (KavoApmConfig's keywords)."""

    def __init__(self, **switches):
        self.switches = switches

    def insert(self, pipeline, rate):
        config = KavoApmConfig(**self.switches)
        return pipeline.insert_apm(pipeline.effect_count, rate, False, config)


class Vi:
    def insert(self, pipeline, rate):
        return pipeline.insert_vi(pipeline.effect_count, KavoViConfig())


HIGH = KavoNoiseSuppressionLevel.High
ROWS = [
    ("no effect", []),
    ("voice activity", [Vad()]),
    ("audio processing, every switch off", [Apm()]),
    ("audio processing, echo canceller", [Apm(echo_canceller=True)]),
    ("audio processing, noise suppression High", [Apm(noise_suppression_level=HIGH)]),
    ("audio processing, echo + high-pass + noise High",
     [Apm(echo_canceller=True, high_pass_filter=True, noise_suppression_level=HIGH)]),
    ("voice isolation", [Vi()]),
    ("all three, as in examples/effects.py",
     [Vad(), Apm(noise_suppression_level=HIGH), Vi()]),
]


def through_codec(samples, rate, effects, on_decoder):
    """`samples` through an encoder and a decoder, 20 ms at a time, with
    `effects` in the encoder's pipeline or, `on_decoder`, in the decoder's;
    what the decoder gave, TAIL_S longer than the input."""
    block = rate // 50
    encoder = KavoEncoder(KavoAudioEncoderConfig(sample_rate=rate))
    decoder = KavoDecoder(KavoAudioDecoderConfig(sample_rate=rate))
    pipeline = decoder.pipeline if on_decoder else encoder.pipeline
    playback = []  # the audio processing effects, fed what the speakers played meanwhile
    for effect in effects:
        effect_id = effect.insert(pipeline, rate)
        if isinstance(effect, Apm):
            playback.append(effect_id)
    silence = [0.0] * block
    heard = []
    for k in range(-(-len(samples) // block) + int(TAIL_S * 50)):
        chunk = samples[k * block:(k + 1) * block].tolist()
        encoder.push(chunk + silence[len(chunk):])
        for effect_id in playback:  # silence: the echo canceller has no echo to remove
            pipeline.update_apm_playback(effect_id, silence, 20)
        while (popped := encoder.pop()) is not None:
            decoder.push(popped[0])
        heard.extend(decoder.pop(block)[0])
    return np.asarray(heard)


def delay_samples(reference, received, rate):
    """The lag of `received` behind `reference`, at most MAX_DELAY_S, where
    their cross-correlation peaks."""
    size = 1 << (len(reference) + len(received)).bit_length()
    correlation = np.fft.irfft(np.fft.rfft(received, size) * np.conj(np.fft.rfft(reference, size)),
                               size)
    return int(np.argmax(correlation[:int(MAX_DELAY_S * rate) + 1]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rates", type=int, nargs="+", default=[48000, 16000])
    parser.add_argument("--rounds", type=int, default=2)
    args = parser.parse_args()
    for rate in args.rates:
        samples = spoken(rate)
        print(f"{len(samples) / rate:.2f} s of speech at {rate} Hz in 20 ms blocks, delay from "
              "input to decoder output in ms (added by the effects):")
        print(f"  {'':50} {'on the encoder':>22} {'on the decoder':>22}")
        base = None
        for name, effects in ROWS:
            columns = []
            for on_decoder in (False, True):
                delays = sorted({
                    delay_samples(samples, through_codec(samples, rate, effects, on_decoder), rate)
                    for _ in range(args.rounds)})
                base = delays[0] if base is None else base
                shown = ", ".join(f"{d * 1000 / rate:.1f}" for d in delays)
                added = ", ".join(f"{(d - base) * 1000 / rate:+.1f}" for d in delays)
                columns.append(f"{shown} ({added})" if effects else shown)
            print(f"  {name:50} {columns[0]:>22} {columns[1]:>22}")


if __name__ == "__main__":
    main()
