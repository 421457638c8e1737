"""An independent reading of the cipher's byte layouts, on Python's hashlib
and cryptography, for the C++ tests to compare against both ways.

Usage: crypto_oracle.py <op> [<op> ...]

Each op is one argument of colon-separated fields, byte strings in hex (or
"<byte>*<count>" for a run of one byte):

  master:<password>                             -> master key
  peer_key:<password>:<salt>                    -> AES-256-GCM key of that salt
  seal_message:<password>:<salt>:<counter>:<plaintext>     -> frame
  seal_user_data:<password>:<salt>:<counter>:<plaintext>   -> frame
  seal_datagram:<password>:<salt>:<counter>:<datagram>     -> sealed datagram
  open_message:<password>:<salt>:<frame>        -> "<counter> <plaintext>"
  open_user_data:<password>:<frame>             -> "<counter> <plaintext>"
  open_datagram:<password>:<salt>:<datagram>    -> "<counter> <opened datagram>"

One output line per op; a frame that does not open prints "error <reason>"
and makes the exit status 1.
"""
import hashlib
import struct
import sys

import msgpack
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

MARKER = b"KAVO\x01Jup"
MASTER_SALT = b"tuvl_wenzah_plomib_qex"
DATAGRAM_BODY_HEAD = b"\x81\x06\x93\xceKAVO"
PURPOSE_DATAGRAM, PURPOSE_USER_DATA, PURPOSE_MESSAGE = 0, 1, 2

_masters = {}


def master_key(password):
    if password not in _masters:
        _masters[password] = hashlib.pbkdf2_hmac("sha256", password, MASTER_SALT, 600_000, 32)
    return _masters[password]


def peer_key(password, salt):
    return hashlib.pbkdf2_hmac("sha256", master_key(password), salt, 600, 32)


def nonce(counter, purpose):
    return struct.pack("<I", counter) + bytes([0, purpose + 1]) + bytes(6)


def uint(value):
    if value <= 0x7F:
        return bytes([value])
    if value <= 0xFF:
        return b"\xcc" + struct.pack(">B", value)
    if value <= 0xFFFF:
        return b"\xcd" + struct.pack(">H", value)
    return b"\xce" + struct.pack(">I", value)


def bin_header(length):
    if length <= 0xFF:
        return b"\xc4" + struct.pack(">B", length)
    if length <= 0xFFFF:
        return b"\xc5" + struct.pack(">H", length)
    return b"\xc6" + struct.pack(">I", length)


def seal_payload(key, frame_head, counter, purpose, plaintext):
    aad = frame_head + uint(counter) + bin_header(len(plaintext) + 16)
    return aad + AESGCM(key).encrypt(nonce(counter, purpose), plaintext, aad)


def open_payload(key, frame, counter_at, purpose):
    unpacker = msgpack.Unpacker()
    unpacker.feed(frame[counter_at:])
    counter = unpacker.unpack()
    at = counter_at + unpacker.tell()
    widths = {0xC4: 1, 0xC5: 2, 0xC6: 4}
    width = widths[frame[at]]
    length = int.from_bytes(frame[at + 1:at + 1 + width], "big")
    sealed_at = at + 1 + width
    assert sealed_at + length == len(frame), "bin does not end the frame"
    plaintext = AESGCM(key).decrypt(nonce(counter, purpose), frame[sealed_at:], frame[:sealed_at])
    return counter, plaintext


def split_datagram(datagram):
    """(varint, kind byte + header, body) of a media datagram."""
    varint_size = 1 << (datagram[0] >> 6)
    rest = datagram[varint_size:]
    unpacker = msgpack.Unpacker(strict_map_key=False)
    unpacker.feed(rest[1:])
    unpacker.unpack()
    unpacker.unpack()
    header_end = 1 + unpacker.tell()
    return datagram[:varint_size], rest[:header_end], rest[header_end:]


class HexFields:
    def __init__(self, fields):
        self.fields = fields

    def __getitem__(self, index):
        field = self.fields[index]
        if "*" in field:  # "<byte>*<count>": long runs stay within argument limits
            byte, count = field.split("*")
            return bytes.fromhex(byte) * int(count)
        return bytes.fromhex(field)


def run(op, fields):
    b = HexFields(fields)
    if op == "master":
        return master_key(b[0]).hex()
    if op == "peer_key":
        return peer_key(b[0], b[1]).hex()
    if op == "seal_message":
        key, counter = peer_key(b[0], b[1]), int(fields[2])
        return seal_payload(key, MARKER + b"\x92", counter, PURPOSE_MESSAGE, b[3]).hex()
    if op == "seal_user_data":
        key, counter = peer_key(b[0], b[1]), int(fields[2])
        head = MARKER + b"\x93" + b"\xc4" + bytes([len(b[1])]) + b[1]
        return seal_payload(key, head, counter, PURPOSE_USER_DATA, b[3]).hex()
    if op == "seal_datagram":
        key, counter = peer_key(b[0], b[1]), int(fields[2])
        varint, head, body = split_datagram(b[3])
        return (varint + seal_payload(key, head + DATAGRAM_BODY_HEAD, counter, PURPOSE_DATAGRAM,
                                      body)).hex()
    if op == "open_message":
        frame = b[2]
        assert frame[:9] == MARKER + b"\x92", "not a message frame"
        counter, plaintext = open_payload(peer_key(b[0], b[1]), frame, 9, PURPOSE_MESSAGE)
        return f"{counter} {plaintext.hex()}"
    if op == "open_user_data":
        frame = b[1]
        assert frame[:10] == MARKER + b"\x93\xc4", "not a user-data frame"
        salt = frame[11:11 + frame[10]]
        counter, plaintext = open_payload(peer_key(b[0], salt), frame, 11 + len(salt),
                                          PURPOSE_USER_DATA)
        return f"{counter} {plaintext.hex()}"
    if op == "open_datagram":
        varint, head, body = split_datagram(b[2])
        assert body[:len(DATAGRAM_BODY_HEAD)] == DATAGRAM_BODY_HEAD, "body not sealed"
        frame = head + body
        counter, plaintext = open_payload(peer_key(b[0], b[1]), frame,
                                          len(head) + len(DATAGRAM_BODY_HEAD), PURPOSE_DATAGRAM)
        return f"{counter} {(varint + head + plaintext).hex()}"
    raise ValueError(f"unknown op {op}")


def main():
    status = 0
    for arg in sys.argv[1:]:
        op, *fields = arg.split(":")
        try:
            print(run(op, fields))
        except Exception as error:  # a frame that does not open is a result here
            print(f"error {type(error).__name__} {error}")
            status = 1
    sys.exit(status)


if __name__ == "__main__":
    main()
