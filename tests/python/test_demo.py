"""The README's demo end to end: it finishes cleanly, every voice datagram Ann
sends reaches Bob, and what Bob decodes is Ann's clip, delayed a little."""

import os
import re
import shutil
import subprocess
import sys
import wave

import pytest

DEMO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples", "demo.py")


@pytest.mark.skipif(shutil.which("espeak-ng") is None, reason="the voice part needs espeak-ng")
def test_demo_carries_voice_from_ann_to_bob():
    done = subprocess.run([sys.executable, DEMO], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    out = done.stdout
    said = re.search(r"^ Ann says .*\((\d+\.\d) s, (\S+)\)$", out, re.M)
    sent = re.search(r"^ Ann -> (\d+) voice datagrams", out, re.M)
    received = re.search(r"^ Bob <- (\d+) voice datagrams, decoded into (\S+)$", out, re.M)
    playout = re.search(r"^ Bob's playout: (\d+) played, (\d+) concealed, (\d+) dropped to catch up,"
                        r" (\d+) too late$", out, re.M)
    quality = re.search(r"^ round trip: ([\d.]+) ms late, SNR (-?[\d.]+|inf) dB$", out, re.M)
    again = re.search(r"^ decoded again in turn: SNR (-?[\d.]+|inf) dB$", out, re.M)
    assert said and sent and received and playout and quality and again, out
    seconds = float(said.group(1))
    # One datagram per 20 ms of the clip, none lost on loopback.
    assert abs(int(sent.group(1)) - seconds * 50) <= 3
    assert received.group(1) == sent.group(1)
    # What the datagrams carry is Ann's clip, however the playout went: a
    # broken encode, transport or decode gives about 0 dB or less.
    assert float(again.group(1)) >= 6.0, out
    played, concealed, dropped, late = map(int, playout.groups())
    # The SNR is taken at one delay, so it means something only where the
    # playout kept one: every datagram played in turn, nothing concealed.
    # Held back past their playout, datagrams make the jitter buffer conceal,
    # drop or start a fresh timeline, and the delay moves within the clip.
    if played == int(received.group(1)) and concealed == dropped == late == 0:
        assert 0 < float(quality.group(1)) < 200
        # A broken decode or alignment gives about 0 dB or less.
        assert float(quality.group(2)) >= 6.0, out
    with wave.open(said.group(2)) as clip, wave.open(received.group(2)) as heard:
        assert heard.getframerate() == clip.getframerate()
        assert heard.getnframes() >= clip.getnframes()
    assert "connection pool shut down" in out
    shutil.rmtree(os.path.dirname(said.group(2)))
