"""What floods from the server or from any member of a room cost a client
that joined it: each row runs one flood of scripts/bench_floods.py against a
fresh client process and bounds its peak resident memory above what it held
just before. The bounds leave room for the allocator's slack; each is far
below what the flood cost before the room bounded it (the benchmark prints
the figures). Resident memory means nothing under a sanitizer's shadow and
quarantine, so these run only against the plain module."""

import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "scripts"))

import bench_floods  # noqa: E402

# The floods measure resident memory while racing the senders against a
# reader; other tests' load would change the race.
pytestmark = pytest.mark.alone

FLOOD_BOUNDS_MIB = [
    ("datagrams", 8),
    ("strangers", 8),
    # The stored frames of peers whose user data does not open keep to 8 MiB.
    ("ghosts", 32),
    # Unread socket messages keep to the room's 16 MiB budget (beyond one
    # message being completed); the streams' receive windows hold the rest.
    ("sockets-60", 160),
    # A socket hello stops at 64 KiB.
    ("hello-4g", 16),
    # These also check that another member's socket, or a later stream,
    # still gets through.
    ("socket-hog", 16),
    ("stalled-head", 16),
    # A member that stops inside its messages holds the budget, one message
    # past it and its streams' windows; another member's message still gets
    # through. Measured 40.3 to 40.6 MiB in eight runs (the 39 MiB the
    # client lets through, and its buffers): the bound leaves a fifth above
    # that, less than one more 10 MiB message held.
    ("stalled-member", 48),
    ("slot-hog", 16),
    ("events-unread", 100),
    ("event-15m", 170),
    # At most 64 of one peer's streams are read at once, each keeping at
    # most its 256 KiB window unread, beside what the socket reads; its
    # further streams are stopped, and each, like a finished one, leaves
    # ngtcp2's record of some 220 bytes until the connection ends (13 MiB
    # for the benchmark's 60,000).
    ("held-streams-1k", 8),
    # Streams past a socket's bound (the benchmark's past-bound) are
    # measured where the room is also shown to go on beside them:
    # tests/python/test_room_floods.py, the held-back socket flood.
]


@pytest.mark.parametrize("flood, bound_mib", FLOOD_BOUNDS_MIB)
def test_a_flood_costs_a_client_bounded_memory(room_server, flood, bound_mib):
    peak_mib, sent, _ = bench_floods.run_flood(room_server, flood)
    assert peak_mib < bound_mib, "%s: peak %.1f MiB" % (sent, peak_mib)


# Slack above a values flood's allowance: the allocator's, the read
# buffers' and the interpreter's.
VALUES_SLACK_MIB = 8


@pytest.mark.parametrize("flood", [name for name in bench_floods.FLOODS
                                   if name.startswith("values-")])
def test_values_of_any_shape_arrive_whole_for_their_objects_and_twice_the_frame(room_server,
                                                                                 flood):
    """Small values, inline in an event or inside a (sealed) message, are
    delivered whole; reading them costs the list the program gets (a pointer
    per value: zeros and None are the interpreter's shared objects) and at
    most twice the frame, with no tree of the values between."""
    _, count = bench_floods.VALUE_SHAPES[flood.split("-")[1]]
    frame_mib = count / 2**20
    allowance_mib = 8 * frame_mib + 2 * frame_mib + VALUES_SLACK_MIB
    peak_mib, sent, _ = bench_floods.run_flood(room_server, flood)
    assert sent.endswith("(read)"), sent
    assert peak_mib < allowance_mib, "%s: peak %.1f MiB, allowed %.1f" % (
        sent, peak_mib, allowance_mib)
