"""The enumeration classes: members, numbers, representations and comparisons."""

import pytest

import kavo_voice as kv

MEMBERS = [
    ("KavoSocketType", [("Reliable", 0), ("Unreliable", 1)]),
    ("KavoNoiseSuppressionLevel",
     [("None", 0), ("Low", 1), ("Moderate", 2), ("High", 3), ("VeryHigh", 4)]),
    ("KavoGainControllerVersion", [("None", 0), ("V1", 1), ("V2", 2)]),
    ("KavoEffectType", [("Vad", 0), ("Apm", 1), ("Vi", 2), ("Custom", 3)]),
    ("KavoCryptoPeerStatus",
     [("PasswordMismatch", -1), ("Unknown", 0), ("Unencrypted", 1), ("Encrypted", 2)]),
]
ALL_MEMBERS = [(cls, name, value) for cls, members in MEMBERS for name, value in members]


def member(cls, name):
    return getattr(getattr(kv, cls), name)


@pytest.mark.parametrize("cls, name, value", ALL_MEMBERS)
def test_member_repr_int_and_identity(cls, name, value):
    item = member(cls, name)
    assert type(item) is getattr(kv, cls)
    assert repr(item) == f"{cls}.{name}"
    assert int(item) == value
    assert member(cls, name) is item
    assert item is not None


@pytest.mark.parametrize("cls, name, value", ALL_MEMBERS)
def test_members_equal_their_number_from_either_side(cls, name, value):
    item = member(cls, name)
    assert item == value and value == item
    assert not (item != value)
    assert item != value + 1 and value + 1 != item
    assert item == item


@pytest.mark.parametrize(
    "left, right, equal",
    [
        (kv.KavoSocketType.Reliable, kv.KavoSocketType.Unreliable, False),
        (kv.KavoEffectType.Apm, True, True),
        (kv.KavoEffectType.Vad, False, True),
        (kv.KavoEffectType.Vad, 0.0, False),
        (kv.KavoEffectType.Vad, "Vad", False),
        (kv.KavoEffectType.Vad, kv.KavoSocketType.Reliable, False),
        (kv.KavoCryptoPeerStatus.PasswordMismatch, 255, False),
        (kv.KavoCryptoPeerStatus.PasswordMismatch, 2**70, False),
        (kv.KavoCryptoPeerStatus.Encrypted, 2, True),
        (getattr(kv.KavoNoiseSuppressionLevel, "None"), None, False),
        (getattr(kv.KavoNoiseSuppressionLevel, "None"), getattr(kv.KavoGainControllerVersion, "None"),
         False),
    ],
)
def test_equality_with_other_objects(left, right, equal):
    assert (left == right) is equal
    assert (left != right) is (not equal)


@pytest.mark.parametrize(
    "left, right",
    [
        (kv.KavoSocketType.Reliable, kv.KavoSocketType.Unreliable),
        (kv.KavoCryptoPeerStatus.Unknown, kv.KavoCryptoPeerStatus.Encrypted),
        (kv.KavoEffectType.Vad, 1),
        (0, kv.KavoEffectType.Apm),
    ],
)
def test_ordering_raises_type_error(left, right):
    for compare in (lambda: left < right, lambda: left <= right, lambda: left > right,
                    lambda: left >= right):
        with pytest.raises(TypeError):
            compare()


@pytest.mark.parametrize("cls, name, value", ALL_MEMBERS)
def test_members_are_unhashable_and_not_indexes(cls, name, value):
    item = member(cls, name)
    with pytest.raises(TypeError):
        hash(item)
    with pytest.raises(TypeError):
        {item}
    with pytest.raises(TypeError):
        [0, 1, 2, 3, 4][item]


def test_enum_members_are_refused_where_integers_are_expected():
    with pytest.raises(TypeError) as caught:
        kv.KavoAudioEncoderConfig(sample_rate=kv.KavoEffectType.Apm)
    assert caught.value.__notes__ == ["while processing 'sample_rate'"]


def test_member_named_none_is_not_python_none():
    level = getattr(kv.KavoNoiseSuppressionLevel, "None")
    assert level is not None
    assert repr(level) == "KavoNoiseSuppressionLevel.None"
    assert int(level) == 0
    assert kv.KavoApmConfig().noise_suppression_level is level
