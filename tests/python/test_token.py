import base64
import json
import random

import jwt
import pytest
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey

import kavo_voice
from kavo_voice import KavoTokenGenerator

KNOWN_KEY = "AQABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR5A"


def b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def public_key_of(generator):
    return Ed25519PublicKey.from_public_bytes(b64url_decode(generator.public_key))


def test_no_constructor():
    with pytest.raises(TypeError):
        KavoTokenGenerator()


def test_generated_key_shapes():
    generator = KavoTokenGenerator.generate()
    assert len(generator.access_key) == 44 and generator.access_key.startswith("A")
    assert len(generator.key_id) == 12 and "=" not in generator.key_id
    assert len(generator.public_key) == 43
    assert not set("=+/") & set(generator.public_key)
    # The access key is the version byte, 31 bytes and their CRC-8.
    raw = base64.b64decode(generator.access_key, validate=True)
    assert len(raw) == 33 and raw[0] == 1


def test_known_key():
    generator = KavoTokenGenerator.from_access_key(KNOWN_KEY)
    assert generator.access_key == KNOWN_KEY
    assert generator.key_id == "AT+CK2av2JjL"
    assert generator.public_key == "mK5lxLREJFU7WpZ86Pz_COOVfuWcONzDSZmQubBjkCo"
    # The public key is that of RFC 8032 with bytes 1-32 as the seed.
    seed = base64.b64decode(KNOWN_KEY)[1:]
    expected = Ed25519PrivateKey.from_private_bytes(seed).public_key().public_bytes_raw()
    assert b64url_decode(generator.public_key) == expected


def test_restored_generator_matches():
    generator = KavoTokenGenerator.generate()
    restored = KavoTokenGenerator.from_access_key(generator.access_key)
    assert restored.access_key == generator.access_key
    assert restored.key_id == generator.key_id
    assert restored.public_key == generator.public_key
    assert restored.sign('{"uid":"u"}') == generator.sign('{"uid":"u"}')


def test_properties_are_read_only():
    generator = KavoTokenGenerator.generate()
    for name in ("access_key", "key_id", "public_key"):
        with pytest.raises(AttributeError):
            setattr(generator, name, "x")


def test_repr_holds_no_key_material():
    generator = KavoTokenGenerator.from_access_key(KNOWN_KEY)
    text = repr(generator) + str(generator)
    assert KNOWN_KEY not in text
    assert KNOWN_KEY[1:20] not in text


@pytest.mark.parametrize(
    "text, message",
    [
        (KNOWN_KEY + "\n", "token contains invalid base64 encoding (invalid character at offset 44)"),
        (" " + KNOWN_KEY, "token contains invalid base64 encoding (invalid character at offset 0)"),
        (KNOWN_KEY[:43], "token contains invalid base64 encoding (invalid length)"),
        (KNOWN_KEY + "A", "token contains invalid base64 encoding (invalid length)"),
        (KNOWN_KEY[:43] + "-", "token contains invalid base64 encoding (invalid character at offset 43)"),
        ("", "token is not formatted correctly"),
        (KNOWN_KEY[:40], "token is not formatted correctly"),
        (KNOWN_KEY + "AAAA", "token is not formatted correctly"),
        (KNOWN_KEY[:43] + "B", "token is not formatted correctly"),  # check byte
        ("Ag" + KNOWN_KEY[2:], "token is not formatted correctly"),  # version 2
        ("é" * 44, "token contains invalid base64 encoding (invalid character at offset 0)"),
        # The key's own characters never show: "V" has unused bits set here.
        (KNOWN_KEY[:42] + "V=",
         "token contains invalid base64 encoding (non-zero unused bits in last character at offset 42)"),
    ],
)
def test_invalid_access_keys(text, message):
    with pytest.raises(kavo_voice.KavoError) as info:
        KavoTokenGenerator.from_access_key(text)
    assert str(info.value) == "invalid access key: " + message


@pytest.mark.parametrize("method, argument", [("from_access_key", "access_key"), ("sign", "payload")])
@pytest.mark.parametrize(
    "value, message",
    [
        (None, "'None' is not an instance of 'str'"),
        (5, "'int' object is not an instance of 'str'"),
        (b"bytes", "'bytes' object is not an instance of 'str'"),
    ],
)
def test_non_str_arguments(method, argument, value, message):
    target = KavoTokenGenerator if method == "from_access_key" else KavoTokenGenerator.generate()
    with pytest.raises(TypeError) as info:
        getattr(target, method)(value)
    assert str(info.value) == message
    assert info.value.__notes__ == [f"while processing '{argument}'"]


def test_sign_known_tokens():
    generator = KavoTokenGenerator.from_access_key(KNOWN_KEY)
    # Signatures computed independently with the cryptography package.
    assert generator.sign('{"uid":"u","rid":"r"}') == (
        "eyJhbGciOiJFZERTQSIsImtpZCI6IkFUK0NLMmF2MkpqTCJ9.eyJ1aWQiOiJ1IiwicmlkIjoiciJ9."
        "zOKUCB1ESSRR0cdzSmbx5q1p9KZ9FuVLEpIMX4Z1qPkN0-CbA0D9uoRumk6HmJtqp8CaF2wJJaF5zYOjUeemDQ"
    )
    assert generator.sign("") == (
        "eyJhbGciOiJFZERTQSIsImtpZCI6IkFUK0NLMmF2MkpqTCJ9.."
        "U1_is7wXWLJkWuw0RynaRqomvtbkKQM6SJemo0LVF138RVKHtpieOWiqACXEf-3gUHn9rwLmOY-BaP5EsKx9Dw"
    )


@pytest.mark.parametrize("payload", ["a\0b", "not json", "", "ü€😀", '{"uid":1,"uid":2}', " {} "])
def test_sign_keeps_payload_bytes(payload):
    generator = KavoTokenGenerator.generate()
    header, body, signature = generator.sign(payload).split(".")
    assert json.loads(b64url_decode(header)) == {"alg": "EdDSA", "kid": generator.key_id}
    assert b64url_decode(body) == payload.encode()
    assert len(signature) == 86
    public_key_of(generator).verify(b64url_decode(signature), f"{header}.{body}".encode())


def random_payload(rng, index):
    claims = {"uid": f"user-{index}", "rid": rng.choice(["room", ["a", "b"], []])}
    if rng.random() < 0.5:
        claims["aud"] = rng.choice(["sfu", "gateway", ["sfu", "gateway"]])
    if rng.random() < 0.5:
        claims["exp"] = rng.randrange(2_000_000_000, 4_000_000_000)
    if rng.random() < 0.3:
        claims["nested"] = {"list": [1, 2.5, None, True], "text": "ünïcödé \"quoted\" \\ \n"}
    if rng.random() < 0.2:
        claims["pad"] = "x" * rng.randrange(0, 3000)
    return json.dumps(claims, separators=(",", ":") if rng.random() < 0.5 else None)


def test_pyjwt_verifies_our_tokens_for_many_keys():
    rng = random.Random(1234)
    key_ids = set()
    for index in range(1000):
        generator = KavoTokenGenerator.generate()
        key_ids.add(generator.key_id)
        payload = random_payload(rng, index)
        token = generator.sign(payload)
        assert jwt.get_unverified_header(token) == {"alg": "EdDSA", "kid": generator.key_id}
        claims = jwt.decode(
            token,
            public_key_of(generator),
            algorithms=["EdDSA"],
            options={"verify_aud": False},
        )
        assert claims == json.loads(payload)
    assert len(key_ids) == 1000


def test_pyjwt_refuses_changed_tokens():
    generator = KavoTokenGenerator.generate()
    token = generator.sign('{"uid":"user","rid":"room"}')
    header, body, signature = token.split(".")
    index = 5
    changed_body = body[:index] + ("A" if body[index] != "A" else "Q") + body[index + 1 :]
    with pytest.raises(jwt.InvalidSignatureError):
        jwt.decode(f"{header}.{changed_body}.{signature}", public_key_of(generator), algorithms=["EdDSA"])
    other = KavoTokenGenerator.generate()
    with pytest.raises(jwt.InvalidSignatureError):
        jwt.decode(token, public_key_of(other), algorithms=["EdDSA"])
