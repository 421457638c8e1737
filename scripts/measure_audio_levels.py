#!/usr/bin/env python3
"""The levels the README gives for audio through an encoder and a decoder,
no network between them, at 48 kHz and the default bitrates.

    .venv/bin/python scripts/measure_audio_levels.py [--draws N]

- Decoded peaks: a sentence from espeak-ng peaking at 1, and white noise
  (uniform) at +-1 and +-2, for each layout of either end; the noise over N
  draws of 2 s each (40 by default), the same on both channels of a stereo
  encoder and different on each.
- A mono microphone on a stereo encoder, with noise suppression: speech with
  faint noise in the left channel only, and copied into both, against a
  mono encoder, through a mono and a stereo decoder (dB of the RMS).
- A stray playback sample: stereo playback with a different sentence on each
  channel, each capture channel hearing its own speaker 40 ms later (and a
  share of the other); an echo canceller fed the playback with one sample
  too many 5 s in, which swaps left and right from there, against the same
  run without it. The echo left per second after the swap (dB of the RMS
  against the capture's).
"""

import argparse

import numpy as np

from bench_effect_delay import spoken
from kavo_voice import (
    KavoApmConfig,
    KavoAudioDecoderConfig,
    KavoAudioEncoderConfig,
    KavoDecoder,
    KavoEncoder,
    KavoNoiseSuppressionLevel,
)

RATE = 48000
BLOCK = RATE // 50  # frames in 20 ms
OTHER_SENTENCE = "Seven silver swans swam silently seaward under a pale and windy sky."


def db(ratio):
    return 20 * np.log10(ratio)


def rms(samples):
    return np.sqrt(np.mean(np.square(samples)))


def interleaved(left, right):
    return np.column_stack([left, right]).ravel()


def through_codec(left, right=None, stereo_out=False, setup=None, each_block=None):
    """`left` (with `right`, a stereo encoder) through an encoder and a
    decoder 20 ms at a time; `setup(pipeline)` inserts effects,
    `each_block(k)` runs before block k is pushed. What the decoder gave."""
    encoder = KavoEncoder(KavoAudioEncoderConfig(sample_rate=RATE, stereo=right is not None))
    decoder = KavoDecoder(KavoAudioDecoderConfig(RATE, stereo_out))
    if setup is not None:
        setup(encoder.pipeline)
    channels_out = 2 if stereo_out else 1
    heard = []
    for k in range(len(left) // BLOCK):
        if each_block is not None:
            each_block(k)
        piece = left[k * BLOCK:(k + 1) * BLOCK]
        if right is not None:
            piece = interleaved(piece, right[k * BLOCK:(k + 1) * BLOCK])
        encoder.push(piece.tolist())
        while (popped := encoder.pop()) is not None:
            decoder.push(popped[0])
        heard.extend(decoder.pop(BLOCK * channels_out)[0])
    return np.asarray(heard)


def layout(stereo):
    return "stereo" if stereo else "mono"


def decoded_peaks(draws):
    speech = spoken(RATE)
    speech /= np.max(np.abs(speech))
    print("Decoded peaks, speech peaking at 1:")
    for stereo_in in (False, True):
        for stereo_out in (False, True):
            heard = through_codec(speech, speech if stereo_in else None, stereo_out)
            print(f"  {layout(stereo_in):6} encoder, {layout(stereo_out):6} decoder: "
                  f"{np.max(np.abs(heard)):.3f}")
    print(f"Decoded peaks, white noise ({draws} draws of 2 s):")
    cases = [(False, None), (True, "same"), (True, "different")]
    for amplitude in (1.0, 2.0):
        for stereo_in, right in cases:
            for stereo_out in (False, True):
                peaks = []
                for draw in range(draws):
                    noise = np.random.default_rng(draw)
                    left = amplitude * noise.uniform(-1, 1, 2 * RATE)
                    other = {None: None, "same": left,
                             "different": amplitude * noise.uniform(-1, 1, 2 * RATE)}[right]
                    peaks.append(np.max(np.abs(through_codec(left, other, stereo_out))))
                shown = f"stereo ({right} on both)" if stereo_in else "mono"
                print(f"  +-{amplitude:.0f}, {shown:26} encoder, {layout(stereo_out):6} decoder: "
                      f"{min(peaks):.2f} to {max(peaks):.2f}")


def mono_microphone():
    speech = spoken(RATE)
    speech = 0.5 * speech / np.max(np.abs(speech))
    speech += 0.003 * np.random.default_rng(7).uniform(-1, 1, len(speech))
    silent = np.zeros(len(speech))
    print("A mono microphone, noise suppression on, dB against a mono encoder:")
    for stereo_out in (False, True):
        for level in ("Low", "Moderate", "High", "VeryHigh"):
            config = KavoApmConfig(
                noise_suppression_level=getattr(KavoNoiseSuppressionLevel, level))

            def setup(pipeline):
                pipeline.insert_apm(0, RATE, False, config)

            mono = rms(through_codec(speech, None, stereo_out, setup))
            one = rms(through_codec(speech, silent, stereo_out, setup))
            both = rms(through_codec(speech, speech, stereo_out, setup))
            print(f"  {layout(stereo_out):6} decoder, {level:8}: one channel {db(one / mono):+5.1f}, "
                  f"both channels {db(both / mono):+5.1f}")


def stray_playback_sample():
    seconds, swap_s, delay = 12, 5, RATE * 40 // 1000
    left_far = spoken(RATE)
    right_far = spoken(RATE, OTHER_SENTENCE)
    left_far = np.resize(0.5 * left_far / np.max(np.abs(left_far)), seconds * RATE)
    right_far = np.resize(0.5 * right_far / np.max(np.abs(right_far)), seconds * RATE)
    playback = interleaved(left_far, right_far)
    print("A stray playback sample 5 s in, echo left per second after it, dB against the "
          "capture (without / with the swap):")
    for share in (0.0, 0.2):
        # Each microphone hears its own speaker, `share` of the other, 40 ms later.
        heard_left = np.concatenate([np.zeros(delay), 0.5 * left_far + share * right_far])
        heard_right = np.concatenate([np.zeros(delay), share * left_far + 0.5 * right_far])
        capture_left, capture_right = heard_left[:seconds * RATE], heard_right[:seconds * RATE]
        capture_rms = rms(interleaved(capture_left, capture_right))
        runs = []
        for stray in (False, True):
            effect = []

            def setup(pipeline):
                effect.append(pipeline)
                effect.append(pipeline.insert_apm(0, RATE, True,
                                                  KavoApmConfig(echo_canceller=True)))

            def feed(k, stray=stray):
                piece = playback[2 * k * BLOCK:2 * (k + 1) * BLOCK].tolist()
                if stray and k == swap_s * 50:
                    piece = [0.0] + piece  # one sample too many: left and right swap from here
                effect[0].update_apm_playback(effect[1], piece, 40)

            runs.append(through_codec(capture_left, capture_right, True, setup, feed))
        rows = []
        for second in range(swap_s, seconds):
            window = slice(2 * second * RATE, 2 * (second + 1) * RATE)
            plain, swapped = (db(rms(run[window]) / capture_rms) for run in runs)
            rows.append(f"{plain:.1f}/{swapped:.1f}")
        print(f"  the other speaker at {share:.1f}: " + "  ".join(rows))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--draws", type=int, default=40)
    args = parser.parse_args()
    decoded_peaks(args.draws)
    mono_microphone()
    stray_playback_sample()


if __name__ == "__main__":
    main()
