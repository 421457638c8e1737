"""Fixtures shared by the Python tests."""

import logging
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "servers"))

from gateway_control import GatewayServer  # noqa: E402
from log_support import KavoRecords  # noqa: E402
from room_control import RoomServer  # noqa: E402
from udp_relay import UdpRelay  # noqa: E402


class _LastResortOnDescriptor(logging.Handler):
    """logging's last resort, writing to descriptor 2 rather than to
    sys.stderr. The native log hands records to logging on its own thread at
    any moment, also while a test that captured stderr (capfd, capsys) ends:
    the capture file the last resort took as sys.stderr is then closed under
    its write, which fails ("Bad file descriptor") or lands in whatever file
    took the descriptor over. Descriptor 2 is never closed, only redirected,
    so a late line goes to whatever captures stderr at that moment."""

    def emit(self, record):
        try:
            data = (self.format(record) + "\n").encode(errors="backslashreplace")
            while data:
                data = data[os.write(2, data):]
        except Exception:
            self.handleError(record)


# For the whole process: the native log's last records may come after the
# session's own capture has ended too.
logging.lastResort = _LastResortOnDescriptor(logging.WARNING)


@pytest.fixture(scope="module")
def room_server_process():
    server = RoomServer()
    yield server
    server.stop()


@pytest.fixture
def room_server(room_server_process):
    """The module's room server (room_control.RoomServer), with no answers
    queued and no events seen yet when the test begins."""
    room_server_process.reset()
    return room_server_process


@pytest.fixture(scope="module")
def gateway_server_process():
    server = GatewayServer()
    yield server
    server.stop()


@pytest.fixture
def gateway_server(gateway_server_process):
    """The module's plain-HTTP gateway (gateway_control.GatewayServer), with
    no requests seen yet when the test begins."""
    gateway_server_process.reset()
    return gateway_server_process


@pytest.fixture
def relay_for():
    """Starts a UdpRelay in front of a server port; stops them all after."""
    relays = []

    def start(port):
        relays.append(UdpRelay(port))
        return relays[-1]

    yield start
    for relay in relays:
        relay.stop()


@pytest.fixture
def kavo_records():
    """A log_support.KavoRecords on the "kavo_voice" logger for the test;
    the logger's level is reset after it."""
    records = KavoRecords()
    logger = logging.getLogger("kavo_voice")
    logger.addHandler(records)
    yield records
    if records.gate is not None:
        records.gate.set()
    logger.removeHandler(records)
    logger.setLevel(logging.NOTSET)
