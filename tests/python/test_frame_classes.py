"""Flags of every published class: base, metaclass, no subclassing, no dict, no
weak references, constructors with their text signatures."""

import weakref

import pytest

import kavo_voice
from frame_registry import CONSTRUCTOR_SIGNATURES, ENUM_CLASSES

CLASS_NAMES = [name for name in kavo_voice.__all__ if name not in ("KavoError", "__version__")]


def sample_instances():
    """One instance of every published class that Python can obtain today."""
    for name in CLASS_NAMES:
        cls = getattr(kavo_voice, name)
        if name in ENUM_CLASSES:
            yield next(value for value in vars(cls).values() if type(value) is cls)
        elif name in CONSTRUCTOR_SIGNATURES and name not in ("KavoEncoder", "KavoDecoder"):
            if name != "KavoConnectionPool":
                yield cls()


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_class_object_shape(name):
    cls = getattr(kavo_voice, name)
    assert type(cls) is type
    assert cls.__bases__ == (object,)
    assert cls.__name__ == name
    assert cls.__qualname__ == name
    assert cls.__module__ == "kavo_voice"
    assert cls.__dictoffset__ == 0
    assert cls.__weakrefoffset__ == 0


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_classes_cannot_be_subclassed(name):
    with pytest.raises(TypeError):
        type("Derived", (getattr(kavo_voice, name),), {})


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_constructor_signature_or_refusal(name):
    cls = getattr(kavo_voice, name)
    if name in CONSTRUCTOR_SIGNATURES:
        assert cls.__text_signature__ == CONSTRUCTOR_SIGNATURES[name]
        # The interpreter strips the signature from the documentation.
        assert not cls.__doc__.startswith(name)
    else:
        assert cls.__text_signature__ is None
        with pytest.raises(TypeError):
            cls()


@pytest.mark.parametrize("instance", list(sample_instances()), ids=lambda value: type(value).__name__)
def test_instances_take_no_attributes_and_no_weak_references(instance):
    with pytest.raises(AttributeError):
        instance.not_a_member = 1
    with pytest.raises(TypeError):
        weakref.ref(instance)


@pytest.mark.parametrize(
    "name, doc",
    [
        ("KavoConnectionStats", "Statistics for the underlying connection of a room."),
        ("KavoDatagramStream", "Async iterator over incoming datagrams."),
        ("KavoRpcStream",
         "Async iterator over incoming RPCs, each a dict with the event name as its only key."),
        ("KavoSocketInfo", "Snapshot of a socket's state."),
        ("KavoSocketType", "Delivery guarantee of a socket."),
        ("KavoAudioEncoderConfig", "Configuration for creating an KAVO audio encoder."),
        ("KavoAudioDecoderConfig", "Configuration for creating an KAVO audio decoder."),
        ("KavoPosition", "A 3D position on a channel, as carried in a datagram header."),
        ("KavoVadConfig", "Configuration for Voice Activity Detection effect."),
        ("KavoVadSensitivity", "Voice activity threshold configuration."),
        ("KavoApmConfig", "Configuration for Audio Processing Module effect."),
        ("KavoEffectType", "Type of an effect in the pipeline."),
        ("KavoNoiseSuppressionLevel",
         "Noise suppression level for APM. `None` disables noise suppression."),
        ("KavoGainControllerVersion",
         "Gain controller version for APM. `None` disables automatic gain control."),
    ],
)
def test_class_documentation(name, doc):
    assert getattr(kavo_voice, name).__doc__ == doc


def test_multi_paragraph_documentation():
    assert kavo_voice.KavoDatagram.__doc__.startswith("A voice datagram received from a peer.\n\n```python")
    assert kavo_voice.KavoViConfig.__doc__.startswith(
        "Configuration for the Voice Isolation effect.\n\nThe effect is based on DeepFilterNet"
    )
    assert kavo_voice.KavoCryptoPeerStatus.__doc__ == (
        "Encryption status of a peer in an encrypted room.\n\n"
        "Use this to determine whether communication with a specific peer is secure."
    )
