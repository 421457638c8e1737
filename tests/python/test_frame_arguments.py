"""The argument binder and the parameter conversions, through the constructors,
static methods and setters of the configuration classes."""

import array

import pytest

import kavo_voice as kv

EncoderConfig = kv.KavoAudioEncoderConfig
DecoderConfig = kv.KavoAudioDecoderConfig


class Index:
    """An integer-like object that is not an int."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


# (call, exception type, message or None for the interpreter's own text, notes)
BINDING_FAILURES = [
    (lambda: EncoderConfig(1, 2, 3, 4, 5, 6, 7), TypeError,
     "KavoAudioEncoderConfig.__new__() takes from 0 to 6 positional arguments but 7 were given", None),
    (lambda: DecoderConfig(1, True, 3), TypeError,
     "KavoAudioDecoderConfig.__new__() takes from 0 to 2 positional arguments but 3 were given", None),
    (lambda: EncoderConfig.voice_mono(), TypeError,
     "KavoAudioEncoderConfig.voice_mono() missing 1 required positional argument: 'sample_rate'", None),
    (lambda: EncoderConfig.voice_mono(1, 2), TypeError,
     "KavoAudioEncoderConfig.voice_mono() takes 1 positional arguments but 2 were given", None),
    (lambda: kv.KavoApmConfig.with_noise_suppression(), TypeError,
     "KavoApmConfig.with_noise_suppression() missing 1 required positional argument: 'level'", None),
    (lambda: DecoderConfig(rate=1), TypeError,
     "KavoAudioDecoderConfig.__new__() got an unexpected keyword argument 'rate'", None),
    (lambda: DecoderConfig(44100, sample_rate=1), TypeError,
     "KavoAudioDecoderConfig.__new__() got multiple values for argument 'sample_rate'", None),
    (lambda: kv.KavoVadConfig.disabled(1), TypeError, None, None),
    # Conversions: the note names the parameter.
    (lambda: kv.KavoApmConfig(echo_canceller=1), TypeError,
     "'int' object is not an instance of 'bool'", ["while processing 'echo_canceller'"]),
    (lambda: DecoderConfig(stereo=None), TypeError,
     "'None' is not an instance of 'bool'", ["while processing 'stereo'"]),
    (lambda: EncoderConfig(sample_rate=-1), OverflowError,
     "out of range integral type conversion attempted: sample_rate must be in 0..=4294967295, "
     "got -1", ["while processing 'sample_rate'"]),
    (lambda: EncoderConfig(packet_loss_perc=2**32), OverflowError,
     "out of range integral type conversion attempted: packet_loss_perc must be in "
     "0..=4294967295, got 4294967296", ["while processing 'packet_loss_perc'"]),
    (lambda: EncoderConfig(bitrate_bps=2**70), OverflowError, None, ["while processing 'bitrate_bps'"]),
    (lambda: EncoderConfig(sample_rate=48000.0), TypeError, None, ["while processing 'sample_rate'"]),
    (lambda: EncoderConfig(position_update_interval_ms=-1), OverflowError, None,
     ["while processing 'position_update_interval_ms'"]),
    (lambda: EncoderConfig(position_update_interval_ms=2**64), OverflowError, None,
     ["while processing 'position_update_interval_ms'"]),
    (lambda: kv.KavoVadSensitivity(release_threshold="0.5"), TypeError, None,
     ["while processing 'release_threshold'"]),
    (lambda: kv.KavoApmConfig(noise_suppression_level=3), TypeError,
     "'int' object is not an instance of 'KavoNoiseSuppressionLevel'",
     ["while processing 'noise_suppression_level'"]),
    (lambda: kv.KavoApmConfig(gain_controller_version=kv.KavoNoiseSuppressionLevel.Low), TypeError,
     "'KavoNoiseSuppressionLevel' object is not an instance of 'KavoGainControllerVersion'",
     ["while processing 'gain_controller_version'"]),
    (lambda: kv.KavoApmConfig(noise_suppression_level=None), TypeError,
     "'None' is not an instance of 'KavoNoiseSuppressionLevel'",
     ["while processing 'noise_suppression_level'"]),
    (lambda: kv.KavoVadConfig(volume_gate=kv.KavoViConfig()), TypeError,
     "'KavoViConfig' object is not an instance of 'KavoVadSensitivity'", ["while processing 'volume_gate'"]),
    # Only the first failing conversion is reported.
    (lambda: kv.KavoApmConfig(1, 2), TypeError,
     "'int' object is not an instance of 'bool'", ["while processing 'echo_canceller'"]),
    (lambda: kv.KavoApmConfig(True, high_pass_filter=0, transient_suppressor=0), TypeError,
     "'int' object is not an instance of 'bool'", ["while processing 'high_pass_filter'"]),
]


@pytest.mark.parametrize("call, kind, message, notes", BINDING_FAILURES)
def test_binding_failures(call, kind, message, notes):
    with pytest.raises(kind) as caught:
        call()
    assert type(caught.value) is kind
    if message is not None:
        assert str(caught.value) == message
    assert getattr(caught.value, "__notes__", None) == notes


@pytest.mark.parametrize(
    "kwargs, field, expected",
    [
        ({"sample_rate": 0}, "sample_rate", 0),
        ({"sample_rate": 2**32 - 1}, "sample_rate", 2**32 - 1),
        ({"sample_rate": Index(16000)}, "sample_rate", 16000),
        ({"sample_rate": True}, "sample_rate", 1),
        ({"packet_loss_perc": 250}, "packet_loss_perc", 250),
        ({"position_update_interval_ms": 2**64 - 1}, "position_update_interval_ms", 2**64 - 1),
        ({"position_update_interval_ms": Index(1000)}, "position_update_interval_ms", 1000),
        ({"bitrate_bps": 0}, "bitrate_bps", 0),
    ],
)
def test_integer_parameters_in_range(kwargs, field, expected):
    assert getattr(EncoderConfig(**kwargs), field) == expected


def test_arguments_bind_by_position_and_keyword_alike():
    by_position = EncoderConfig(16000, True, False, 64000, 5, 20)
    by_keyword = EncoderConfig(
        position_update_interval_ms=20, packet_loss_perc=5, bitrate_bps=64000,
        application_voip=False, stereo=True, sample_rate=16000,
    )
    fields = ["sample_rate", "stereo", "application_voip", "bitrate_bps", "packet_loss_perc",
              "position_update_interval_ms"]
    assert [getattr(by_position, f) for f in fields] == [16000, True, False, 64000, 5, 20]
    assert [getattr(by_keyword, f) for f in fields] == [16000, True, False, 64000, 5, 20]


def test_float_parameters_take_numbers_and_round_to_single_precision():
    sensitivity = kv.KavoVadSensitivity(1, Index(0))
    assert (sensitivity.attack_threshold, sensitivity.release_threshold) == (1.0, 0.0)
    assert kv.KavoVadSensitivity(attack_threshold=0.1).attack_threshold == array.array("f", [0.1])[0]
    assert kv.KavoViConfig(attenuation_limit_db=1e300).attenuation_limit_db == float("inf")


@pytest.mark.parametrize(
    "target, field, value, kind, message",
    [
        (lambda: EncoderConfig(), "sample_rate", -1, OverflowError,
         "out of range integral type conversion attempted: sample_rate must be in 0..=4294967295, "
         "got -1"),
        (lambda: EncoderConfig(), "stereo", 1, TypeError, "'int' object is not an instance of 'bool'"),
        (lambda: EncoderConfig(), "bitrate_bps", None, TypeError, None),
        (lambda: kv.KavoApmConfig(), "noise_suppression_level", 2, TypeError,
         "'int' object is not an instance of 'KavoNoiseSuppressionLevel'"),
        (lambda: kv.KavoVadConfig(), "voice_activity", kv.KavoViConfig(), TypeError,
         "'KavoViConfig' object is not an instance of 'KavoVadSensitivity'"),
        (lambda: kv.KavoViConfig(), "attenuation_limit_db", "loud", TypeError, None),
    ],
)
def test_setter_conversion_failures_leave_the_field_unchanged(target, field, value, kind, message):
    def snapshot():
        current = getattr(record, field)
        if isinstance(current, kv.KavoVadSensitivity):
            return (current.attack_threshold, current.release_threshold)
        return current

    record = target()
    before = snapshot()
    with pytest.raises(kind) as caught:
        setattr(record, field, value)
    if message is not None:
        assert str(caught.value) == message
    assert caught.value.__notes__ == [f"while processing '{field}'"]
    assert snapshot() == before


@pytest.mark.parametrize(
    "factory, field",
    [
        (EncoderConfig, "sample_rate"),
        (DecoderConfig, "stereo"),
        (kv.KavoVadSensitivity, "attack_threshold"),
        (kv.KavoVadConfig, "voice_activity"),
        (kv.KavoApmConfig, "noise_suppression_level"),
        (kv.KavoViConfig, "enabled"),
    ],
)
def test_deleting_a_property_is_refused(factory, field):
    with pytest.raises(AttributeError, match="^property has no deleter$"):
        delattr(factory(), field)
