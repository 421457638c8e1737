"""What the tests of the module frame compare against: the fixed order of the
module's attributes and the constructor signatures of the classes that have one."""

# The module's attributes in the order they are added; a class is present only
# once all its members are built, but always in this position.
MODULE_ORDER = [
    "KavoError",
    "KavoConnectionPool",
    "KavoRoom",
    "KavoConnectionStats",
    "KavoDatagram",
    "KavoDatagramStream",
    "KavoRpcStream",
    "KavoSocket",
    "KavoSocketInfo",
    "KavoSocketMessage",
    "KavoSocketStream",
    "KavoSocketType",
    "KavoEncoder",
    "KavoDecoder",
    "KavoAudioEncoderConfig",
    "KavoAudioDecoderConfig",
    "KavoPosition",
    "KavoPipeline",
    "KavoVadConfig",
    "KavoVadSensitivity",
    "KavoApmConfig",
    "KavoNoiseSuppressionLevel",
    "KavoGainControllerVersion",
    "KavoViConfig",
    "KavoEffectType",
    "KavoTokenGenerator",
    "KavoCipher",
    "KavoCryptoPeerStatus",
    "__version__",
]

# Classes with a constructor and its text signature; every other class refuses
# instantiation.
CONSTRUCTOR_SIGNATURES = {
    "KavoConnectionPool": "()",
    "KavoEncoder": "(config, peer_id=0)",
    "KavoDecoder": "(config)",
    "KavoAudioEncoderConfig": (
        "(sample_rate=48000, stereo=False, application_voip=True, bitrate_bps=None, "
        "packet_loss_perc=15, position_update_interval_ms=0)"
    ),
    "KavoAudioDecoderConfig": "(sample_rate=48000, stereo=False)",
    "KavoVadConfig": "(voice_activity=None, volume_gate=None)",
    "KavoVadSensitivity": "(attack_threshold=0.9, release_threshold=0.8)",
    "KavoApmConfig": (
        "(echo_canceller=False, high_pass_filter=False, transient_suppressor=False, "
        "noise_suppression_level=..., gain_controller_version=...)"
    ),
    "KavoViConfig": "(enabled=True, attenuation_limit_db=100.0)",
    "KavoCipher": "(password=None)",
}

ENUM_CLASSES = [
    "KavoSocketType",
    "KavoNoiseSuppressionLevel",
    "KavoGainControllerVersion",
    "KavoEffectType",
    "KavoCryptoPeerStatus",
]
