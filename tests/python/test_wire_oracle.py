"""Checks the room protocol's bytes, as our C++ encoders write them, against
Python's msgpack: each vector must decode to the structure the protocol
describes, independently of our own reader."""

import io
import os
import pathlib
import subprocess

import msgpack
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BINARY = pathlib.Path(
    os.environ.get("KAVO_CXX_TESTS", ROOT / "build/asan/varn/common/src/varn_common_tests")
)


@pytest.fixture(scope="module")
def vectors(tmp_path_factory):
    if not BINARY.exists():
        pytest.skip(f"C++ test binary not built: {BINARY}")
    path = tmp_path_factory.mktemp("wire") / "vectors.txt"
    subprocess.run(
        [str(BINARY), "--gtest_filter=WireVectors.Dump"],
        check=True,
        env={**os.environ, "KAVO_WIRE_VECTORS": str(path)},
        stdout=subprocess.DEVNULL,
    )
    lines = path.read_text().split("\n")
    return {name: bytes.fromhex(hexed) for name, hexed in (l.split(" ") for l in lines if l)}


def unpack_all(data):
    """Every MessagePack value in `data`, and the bytes after the last."""
    unpacker = msgpack.Unpacker(io.BytesIO(data), raw=False, strict_map_key=False)
    values = []
    for value in unpacker:
        values.append(value)
    return values


def unpack_prefix(data, count):
    """The first `count` values of `data` and the raw bytes after them."""
    unpacker = msgpack.Unpacker(raw=False, strict_map_key=False)
    unpacker.feed(data)
    values = [unpacker.unpack() for _ in range(count)]
    return values, data[unpacker.tell():]


def test_socket_hello(vectors):
    assert msgpack.unpackb(vectors["uni_hello_socket"]) == {
        "Socket": {"address": 5, "priority": 0, "label": 1}
    }
    assert msgpack.unpackb(vectors["uni_hello_socket_extremes"]) == {
        "Socket": {"address": 0x1FFFFFFFFFFFFE, "priority": -1, "label": -(2**31)}
    }


def test_position_record(vectors):
    assert msgpack.unpackb(vectors["position"]) == {
        "x": {"bits": -16},
        "y": {"bits": 40},
        "z": {"bits": 2**31 - 1},
        "channel": 7,
    }


POSITION_ENTRIES = [[], [2, 16], [5, 0, -40], [63, 1, 2, 3], [9, -(2**31), 0, 2**31 - 1]]


def test_position_update_datagram(vectors):
    assert unpack_all(vectors["datagram_position_update"]) == [0, 7, POSITION_ENTRIES]


def test_audio_datagrams(vectors):
    data = vectors["datagram_audio"]
    assert unpack_all(data) == [
        1,
        2**32 - 1,
        POSITION_ENTRIES,
        {1: 1, 2: 1800, 4: b"\xab\xcd\xef"},
    ]
    # Sequence number and time point keep their fixed uint 32 form.
    assert b"\x01\xce\x00\x00\x00\x01\x02\xce\x00\x00\x07\x08" in data

    assert unpack_all(vectors["datagram_audio_end_of_spurt"]) == [
        1,
        300,
        [],
        {1: 2**32 - 1, 2: 0, 3: True, 4: b"\x11" * 300},
    ]


def test_socket_data_datagram(vectors):
    values, payload = unpack_prefix(vectors["datagram_socket_data"], 4)
    assert values == [2, 0x1FFFFFFFFFFFFE, 70000, 3]
    assert payload == b"\x81\xa1a\xc0"


def test_calls(vectors):
    assert msgpack.unpackb(vectors["call_ping"]) == {"Ping": {"id": 2**32 - 1}}
    assert msgpack.unpackb(vectors["call_set_channel_masks"]) == {
        "SetChannelMasks": {"masks": [[0, 2**64 - 1], [7, 1], [7, 2]], "reset": True}
    }
    # Structured user data keeps its document order and repeated keys, so it
    # is compared as the list of pairs msgpack reads.
    message = msgpack.unpackb(
        vectors["call_send_message"], object_pairs_hook=lambda pairs: pairs
    )
    assert message == [
        (
            "SendMessage",
            [
                ("peer_ids", [1, 70000]),
                (
                    "message",
                    [("text", "hi"), ("n", [-129, 1.5, None, False]), ("text", "again")],
                ),
            ],
        )
    ]
    # Parameters are sorted by key, the last of repeated keys winning.
    change = msgpack.unpackb(vectors["call_change_self"], object_pairs_hook=lambda pairs: pairs)
    assert change == [
        (
            "ChangeSelf",
            [
                ("user_data", "me"),
                ("tags", ["a", "b"]),
                ("parameters", [("a", -1), ("z", [("a", 1), ("b", 2)])]),
            ],
        )
    ]
    assert msgpack.unpackb(vectors["call_change_self_empty"]) == {"ChangeSelf": {}}


def test_room_hellos(vectors):
    assert msgpack.unpackb(vectors["room_hello_token_only"]) == {
        "Room": {"token": "eyJ0eXAiOiJKV1QifQ.e30.sig"}
    }
    hello = msgpack.unpackb(vectors["room_hello_full"], object_pairs_hook=lambda pairs: pairs)
    assert [key for key, _ in hello[0][1]] == [
        "token",
        "room_id",
        "user_data",
        "parameters",
        "channel_masks",
        "positions",
        "platform_identifiers",
    ]
    fields = dict(hello[0][1])
    assert fields["token"] == "t"
    assert fields["room_id"] == ""
    # User data travels packed: a bin holding the MessagePack of the value.
    assert isinstance(fields["user_data"], bytes)
    assert msgpack.unpackb(fields["user_data"]) == {"name": "ann", "age": 7}
    assert fields["parameters"] == [("a", [("x", None), ("y", [1, 2.5])]), ("z", -2)]
    assert fields["channel_masks"] == [[0, 2**64 - 1], [9, 6]]
    assert fields["positions"] == [
        [("x", [("bits", 16)]), ("y", [("bits", -40)]), ("z", [("bits", 0)]), ("channel", 63)]
    ]
    assert fields["platform_identifiers"] == ["app-1", "linux-x86_64"]
