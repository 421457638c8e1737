"""Every example in examples/ runs against the local room server and prints
what it promises."""

import os
import re
import subprocess
import sys

import pytest

EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples")


def run(name, *args):
    done = subprocess.run([sys.executable, os.path.join(EXAMPLES, name), *args],
                          capture_output=True, text=True, timeout=180)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


def test_join_room_reads_the_events_of_a_room(room_server):
    out = run("join_room.py", room_server.address)
    ann = int(re.search(r"^Ann joined room 'lobby' of customer '[^']*' as peer (\d+)$", out,
                        re.M).group(1))
    bob = int(re.search(r"^Bob joined as peer (\d+)$", out, re.M).group(1))
    events = [line.split(" ", 3)[2] for line in out.splitlines() if line.startswith("Ann <- ")]
    assert events == ["RoomStatusChanged", "RoomStatusChanged", "Joined", "PeerJoined",
                      "PeerLeft", "RoomStatusChanged"], out
    assert f'Ann <- PeerJoined {{"peer_id": {bob}, "user_data": {{"name": "Bob"}}}}' in out
    assert f'"own_peer_id": {ann}' in out
    assert out.splitlines()[-1] == ('Ann <- RoomStatusChanged {"message": "room closed by user '
                                    'request", "status": "closed"}')
    # The token went straight to the room server, audience sfu.
    hello = room_server.wait("hello", room="lobby")[0]
    assert hello


def test_voice_arrives_and_decodes_to_sound(room_server):
    out = run("voice.py", room_server.address)
    sent = int(re.search(r"^Ann -> (\d+) voice datagrams$", out, re.M).group(1))
    received = re.search(r"^Bob <- (\d+) voice datagrams from 1 peer\(s\)$", out, re.M)
    heard = re.search(r"^Bob heard ([\d.]+) s of audio, RMS ([\d.]+)$", out, re.M)
    assert sent == 50 and received and heard, out
    assert int(received.group(1)) == sent  # loopback loses nothing
    # A 0.5 tone has an RMS of 0.35; the jitter buffer's first blocks are silent.
    assert 0.2 < float(heard.group(2)) < 0.4, out


def test_encrypted_room_opens_only_for_the_same_password(room_server):
    out = run("encrypted_room.py", room_server.address)
    assert "Bob sees Ann as KavoCryptoPeerStatus.Encrypted" in out
    assert re.search(r'^Bob <- MessageReceived \{"message": \{"text": "sealed hello"\}, '
                     r'"sender_peer_id": \d+\}$', out, re.M), out
    assert "Eve sees Ann as KavoCryptoPeerStatus.PasswordMismatch" in out
    # The server relayed the message without reading it.
    assert all(b"sealed hello" not in bytes.fromhex(e["raw"]) for e in room_server.events("call"))


def test_effects_mark_silence_around_the_tone():
    out = run("effects.py")
    kinds = re.findall(r"^effect \d: KavoEffectType\.(\w+) \(id \d+\)$", out, re.M)
    assert kinds == ["Vad", "Apm", "Vi"], out
    changes = re.findall(r"^block (\d+): (active|silent)$", out, re.M)
    assert [state for _, state in changes] == ["active", "silent"], out
    assert 20 <= int(changes[0][0]) <= 30 and int(changes[1][0]) >= 75, out
    assert re.search(r"^\d+ datagrams, 1 of them marked silent$", out, re.M), out
    assert '"type": "vad", "voice_activity": null, "volume_gate": null' in out


def test_sockets_carry_messages_both_ways(room_server):
    out = run("sockets.py", room_server.address)
    for kind, number in (("Reliable", 0), ("Unreliable", 1)):
        assert re.search(rf"^Bob <- 'hello over KavoSocketType\.{kind}' on KavoSocket\(id=\d+, "
                         rf"remote_peer_id=\d+, kind={number}, inbound=true\)$", out, re.M), out
    assert out.count("Ann <- 'hi Ann' on socket") == 2
    assert out.count("(the one she opened: True)") == 2
