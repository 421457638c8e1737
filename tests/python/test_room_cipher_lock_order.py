"""A cipher room's locks under contention: a Python thread sending datagrams
that carry positions (the room's join data is locked to record them) while
another changes the cipher's password (each change makes the pool thread
seal the own user data again, under the join data's lock and then the
cipher's). A deadlock would stop the interpreter itself, so the threads run
in a child process that a watchdog ends."""

import os
import subprocess
import sys

from kavo_voice import KavoConnectionPool  # noqa: F401 (skips without rooms)
import room_support  # noqa: F401

SERVERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "servers")

CHILD = r"""
import asyncio, sys, threading, time
sys.path.insert(0, sys.argv[1])
from room_control import GATEWAY, TRUST_TEST_SERVER
from kavo_voice import (KavoAudioEncoderConfig, KavoCipher, KavoConnectionPool,
                        KavoEncoder)

PASSWORD_CHANGES = 24


def positioned_datagrams(count):
    encoder = KavoEncoder(KavoAudioEncoderConfig())
    encoder.set_position(1.0, 2.0, 3.0)
    encoder.set_position(-1.0, 0.5, 0.0, channel=3)
    datagrams = []
    for k in range(count):
        encoder.push([0.25 * ((k + i) % 7 - 3) for i in range(960)])
        datagrams.append(encoder.pop()[0])
    return datagrams


async def main():
    async with KavoConnectionPool() as pool:
        cipher = KavoCipher("first")
        room = pool.join_room(GATEWAY, parameters=dict(TRUST_TEST_SERVER), token=sys.argv[2],
                              cipher=cipher)
        await asyncio.wait_for(room.joined(), 20)
        datagrams = positioned_datagrams(50)
        done = threading.Event()

        def send():
            sent = 0
            while not done.is_set():
                room.send_datagram(datagrams[sent % len(datagrams)])
                sent += 1
            return sent

        def change_password():
            # The derivation holds the interpreter; the pause after each
            # change lets the sender run while the pool seals the user data.
            for k in range(PASSWORD_CHANGES):
                cipher.set_password("second" if k % 2 == 0 else "first")
                time.sleep(0.05)
            done.set()

        loop = asyncio.get_running_loop()
        sender = loop.run_in_executor(None, send)
        await loop.run_in_executor(None, change_password)
        sent = await sender
        print("sent", sent, flush=True)


asyncio.run(main())
"""


def test_sending_positions_while_the_password_changes_never_deadlocks(room_server):
    token = room_server.token("lock-order")
    try:
        child = subprocess.run([sys.executable, "-c", CHILD, SERVERS, token],
                               capture_output=True, text=True, timeout=120)
    except subprocess.TimeoutExpired as expired:
        raise AssertionError("deadlock: sending and the password change stopped; stderr: %s"
                             % (expired.stderr or "")) from None
    assert child.returncode == 0, child.stderr
    assert child.stdout.startswith("sent ") and int(child.stdout.split()[1]) > 0
