"""Fixtures shared by the Python tests."""

import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "servers"))

from gateway_control import GatewayServer  # noqa: E402
from room_control import RoomServer  # noqa: E402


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
