"""Shows what the kavo_voice module offers so far: the module frame, the
configuration records of the audio side and the enumerations."""

import kavo_voice
from kavo_voice import (
    KavoApmConfig,
    KavoAudioDecoderConfig,
    KavoAudioEncoderConfig,
    KavoError,
    KavoNoiseSuppressionLevel,
    KavoVadConfig,
    KavoVadSensitivity,
    KavoViConfig,
)


def main() -> None:
    print(f"kavo_voice {kavo_voice.__version__}: {kavo_voice.__doc__.splitlines()[0]}")
    print("published:", ", ".join(kavo_voice.__all__))

    encoder = KavoAudioEncoderConfig.music_stereo(44100)
    print(
        f"music encoder: {encoder.sample_rate} Hz, stereo={encoder.stereo}, "
        f"{encoder.bitrate_bps} bit/s, {encoder.packet_loss_perc}% loss expected"
    )
    decoder = KavoAudioDecoderConfig(sample_rate=16000)
    print(f"decoder: {decoder.sample_rate} Hz, stereo={decoder.stereo}")

    vad = KavoVadConfig(volume_gate=KavoVadSensitivity(attack_threshold=0.6, release_threshold=0.4))
    print(
        f"VAD: voice attack {vad.voice_activity.attack_threshold:.3f}, "
        f"gate release {vad.volume_gate.release_threshold:.3f}"
    )
    apm = KavoApmConfig.with_noise_suppression(KavoNoiseSuppressionLevel.High)
    apm.echo_canceller = True
    print(f"APM: echo canceller {apm.echo_canceller}, noise suppression {apm.noise_suppression_level!r}")
    print(f"voice isolation: enabled {KavoViConfig().enabled}")

    try:
        KavoApmConfig(echo_canceller=1)
    except TypeError as error:
        print(f"refused: {error} ({error.__notes__[0]})")
    print(f"errors of the system's own operations are {KavoError.__module__}.{KavoError.__name__}")


if __name__ == "__main__":
    main()
