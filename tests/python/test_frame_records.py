"""Configuration records: defaults, resolution of the bitrate, f32 rounding,
copy semantics of nested records and the static constructors."""

import array

import pytest

import kavo_voice as kv


def f32(value):
    return array.array("f", [value])[0]


def fields(record, names):
    return tuple(getattr(record, name) for name in names)


ENCODER_FIELDS = ("sample_rate", "stereo", "application_voip", "bitrate_bps", "packet_loss_perc",
                  "position_update_interval_ms")


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda: kv.KavoAudioEncoderConfig(), (48000, False, True, 32000, 15, 0)),
        (lambda: kv.KavoAudioEncoderConfig(stereo=True), (48000, True, True, 128000, 15, 0)),
        (lambda: kv.KavoAudioEncoderConfig(stereo=True, bitrate_bps=None),
         (48000, True, True, 128000, 15, 0)),
        (lambda: kv.KavoAudioEncoderConfig(bitrate_bps=64000), (48000, False, True, 64000, 15, 0)),
        (lambda: kv.KavoAudioEncoderConfig(stereo=True, bitrate_bps=64000),
         (48000, True, True, 64000, 15, 0)),
        (lambda: kv.KavoAudioEncoderConfig(sample_rate=0, packet_loss_perc=101),
         (0, False, True, 32000, 101, 0)),
        (lambda: kv.KavoAudioEncoderConfig.voice_mono(16000), (16000, False, True, 32000, 15, 0)),
        (lambda: kv.KavoAudioEncoderConfig.voice_mono(sample_rate=8000),
         (8000, False, True, 32000, 15, 0)),
        (lambda: kv.KavoAudioEncoderConfig.music_stereo(44100), (44100, True, False, 128000, 15, 0)),
    ],
)
def test_encoder_config_values(make, expected):
    assert fields(make(), ENCODER_FIELDS) == expected


def test_bitrate_is_resolved_once_at_construction():
    config = kv.KavoAudioEncoderConfig(stereo=True)
    config.stereo = False
    assert config.bitrate_bps == 128000
    config.bitrate_bps = 48000
    config.stereo = True
    assert config.bitrate_bps == 48000


def test_encoder_config_setters():
    config = kv.KavoAudioEncoderConfig()
    values = (22050, True, False, 96000, 40, 2**64 - 1)
    for name, value in zip(ENCODER_FIELDS, values):
        setattr(config, name, value)
    assert fields(config, ENCODER_FIELDS) == values


def test_decoder_config():
    assert fields(kv.KavoAudioDecoderConfig(), ("sample_rate", "stereo")) == (48000, False)
    config = kv.KavoAudioDecoderConfig(16000, True)
    assert fields(config, ("sample_rate", "stereo")) == (16000, True)
    config.sample_rate = 44100
    config.stereo = False
    assert fields(config, ("sample_rate", "stereo")) == (44100, False)


def test_float_fields_hold_single_precision():
    sensitivity = kv.KavoVadSensitivity()
    assert sensitivity.attack_threshold == 0.8999999761581421
    assert sensitivity.release_threshold == f32(0.8)
    sensitivity.release_threshold = 0.1
    assert sensitivity.release_threshold == f32(0.1) != 0.1
    vi = kv.KavoViConfig(attenuation_limit_db=12.3)
    assert vi.attenuation_limit_db == f32(12.3)
    assert kv.KavoViConfig().attenuation_limit_db == 100.0


def thresholds(sensitivity):
    if sensitivity is None:
        return None
    return (sensitivity.attack_threshold, sensitivity.release_threshold)


DEFAULT_THRESHOLDS = (f32(0.9), f32(0.8))


@pytest.mark.parametrize(
    "make, voice_activity, volume_gate",
    [
        (lambda: kv.KavoVadConfig(), DEFAULT_THRESHOLDS, None),
        (lambda: kv.KavoVadConfig(voice_activity=None), DEFAULT_THRESHOLDS, None),
        (lambda: kv.KavoVadConfig(None, kv.KavoVadSensitivity(0.5, 0.25)), DEFAULT_THRESHOLDS,
         (0.5, 0.25)),
        (lambda: kv.KavoVadConfig(kv.KavoVadSensitivity(0.75, 0.5)), (0.75, 0.5), None),
        (lambda: kv.KavoVadConfig.disabled(), None, None),
    ],
)
def test_vad_config_values(make, voice_activity, volume_gate):
    config = make()
    assert thresholds(config.voice_activity) == voice_activity
    assert thresholds(config.volume_gate) == volume_gate


def test_vad_config_copies_sensitivities_in_and_out():
    given = kv.KavoVadSensitivity(0.75, 0.5)
    config = kv.KavoVadConfig(voice_activity=given)
    given.attack_threshold = 0.25
    assert thresholds(config.voice_activity) == (0.75, 0.5)

    read = config.voice_activity
    assert read is not config.voice_activity
    read.attack_threshold = 0.125
    assert thresholds(config.voice_activity) == (0.75, 0.5)

    config.voice_activity = read
    assert thresholds(config.voice_activity) == (0.125, 0.5)
    read.release_threshold = 0.0625
    assert thresholds(config.voice_activity) == (0.125, 0.5)


def test_vad_config_properties_switch_votes_off_and_on():
    config = kv.KavoVadConfig()
    config.voice_activity = None
    assert config.voice_activity is None
    config.volume_gate = kv.KavoVadSensitivity()
    assert thresholds(config.volume_gate) == DEFAULT_THRESHOLDS


APM_FIELDS = ("echo_canceller", "high_pass_filter", "transient_suppressor",
              "noise_suppression_level", "gain_controller_version")
NS = kv.KavoNoiseSuppressionLevel
GC = kv.KavoGainControllerVersion


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda: kv.KavoApmConfig(),
         (False, False, False, getattr(NS, "None"), getattr(GC, "None"))),
        (lambda: kv.KavoApmConfig(True, False, True, NS.Moderate, GC.V2),
         (True, False, True, NS.Moderate, GC.V2)),
        (lambda: kv.KavoApmConfig(gain_controller_version=GC.V1, high_pass_filter=True),
         (False, True, False, getattr(NS, "None"), GC.V1)),
        (lambda: kv.KavoApmConfig.with_noise_suppression(NS.High),
         (False, False, False, NS.High, getattr(GC, "None"))),
        (lambda: kv.KavoApmConfig.with_noise_suppression(level=getattr(NS, "None")),
         (False, False, False, getattr(NS, "None"), getattr(GC, "None"))),
    ],
)
def test_apm_config_values_are_the_member_objects(make, expected):
    config = make()
    for name, value in zip(APM_FIELDS, expected):
        assert getattr(config, name) is value, name


def test_apm_config_setters():
    config = kv.KavoApmConfig()
    config.echo_canceller = True
    config.noise_suppression_level = NS.VeryHigh
    config.gain_controller_version = GC.V2
    assert config.echo_canceller is True
    assert config.noise_suppression_level is NS.VeryHigh
    assert config.gain_controller_version is GC.V2


def test_vi_config():
    config = kv.KavoViConfig()
    assert (config.enabled, config.attenuation_limit_db) == (True, 100.0)
    config.enabled = False
    config.attenuation_limit_db = 6
    assert (config.enabled, config.attenuation_limit_db) == (False, 6.0)
    assert kv.KavoViConfig(False, 3.5).enabled is False


@pytest.mark.parametrize(
    "cls, name, doc",
    [
        (kv.KavoAudioEncoderConfig, "sample_rate", "Input sample rate in Hz (will be resampled internally)"),
        (kv.KavoAudioEncoderConfig, "bitrate_bps", "Target bitrate in bits per second"),
        (kv.KavoAudioEncoderConfig, "position_update_interval_ms",
         "Interval in milliseconds at which positions are re-sent even without changes; 0 disables\n"
         "periodic updates so positions only go out when they change"),
        (kv.KavoAudioDecoderConfig, "stereo", "Whether output should be stereo"),
        (kv.KavoVadConfig, "voice_activity", "Voice activity sensitivity (None to disable)"),
        (kv.KavoVadSensitivity, "release_threshold", "Threshold for releasing voice activity detection"),
        (kv.KavoApmConfig, "transient_suppressor", "Enable transient suppression"),
        (kv.KavoViConfig, "attenuation_limit_db",
         "Upper bound for how much background sound is attenuated, in dB"),
        (kv.KavoDatagram, "data", "Get the raw datagram data as bytes."),
        (kv.KavoDatagram, "ssrc_id",
         "Identifier of the media source, distinguishing successive streams of the same peer"),
        (kv.KavoSocketInfo, "is_inbound", "Whether the remote peer opened this socket"),
        (kv.KavoConnectionStats, "rtt",
         "Current best estimate of the connection latency (round-trip-time) in milliseconds"),
        (kv.KavoPosition, "channel", "Channel index in range 0..=63"),
    ],
)
def test_property_documentation(cls, name, doc):
    assert getattr(cls, name).__doc__ == doc


@pytest.mark.parametrize(
    "cls, names",
    [
        (kv.KavoConnectionStats, ["udp_tx_datagrams", "udp_tx_bytes", "udp_rx_datagrams",
                                  "udp_rx_bytes", "cwnd", "congestion_events", "udp_tx_loss", "rtt"]),
        (kv.KavoDatagram, ["data", "channel_mask", "room_ref", "peer_id", "ssrc_id"]),
        (kv.KavoSocketInfo, ["unsent_bytes", "remote_peer_id", "priority", "label", "kind",
                             "is_inbound"]),
        (kv.KavoPosition, ["channel", "x", "y", "z"]),
    ],
)
def test_result_records_have_read_only_properties_in_field_order(cls, names):
    properties = [name for name, value in vars(cls).items() if type(value).__name__ == "getset_descriptor"]
    assert properties == names
    static_methods = [name for name, value in vars(cls).items() if callable(value) and not name.startswith("_")]
    assert static_methods == []


def test_static_methods_are_static():
    for cls, name in [(kv.KavoAudioEncoderConfig, "voice_mono"),
                      (kv.KavoAudioEncoderConfig, "music_stereo"),
                      (kv.KavoVadConfig, "disabled"),
                      (kv.KavoApmConfig, "with_noise_suppression")]:
        assert isinstance(vars(cls)[name], staticmethod), name
    assert kv.KavoAudioEncoderConfig.voice_mono.__text_signature__ == "(sample_rate)"
    assert kv.KavoVadConfig.disabled.__doc__ == "Create a configuration that disables VAD entirely."
