"""The teardown stress: rooms joined and busy, then torn down at random moments
(teardown_stress.py), in batches of child processes so that a crash fails
one batch and names the seed that replays it:

    .venv/bin/python tests/python/teardown_stress.py <seed> <iterations>

KAVO_STRESS_ITERATIONS sets the total (500), KAVO_STRESS_SEED the first
batch's seed (a random one, printed, by default)."""

import os
import random
import signal
import subprocess
import sys

import pytest

# Batches of processes torn down at random moments load every core, and the
# moments they hit are the input: neighbours would change both.
pytestmark = pytest.mark.alone

STRESS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "teardown_stress.py")
ITERATIONS = int(os.environ.get("KAVO_STRESS_ITERATIONS", "500"))
BATCH = 50
BATCH_TIMEOUT_S = 900


def describe(status):
    if status < 0:
        return "killed by %s" % signal.Signals(-status).name
    return "exit status %d" % status


def first_seed():
    seed = os.environ.get("KAVO_STRESS_SEED")
    return int(seed) if seed else random.randrange(1 << 31)


@pytest.mark.timeout(0)
def test_rooms_and_pools_torn_down_at_random_moments():
    seed = first_seed()
    print("teardown stress: first seed %d" % seed)
    batches = [(seed + n, min(BATCH, ITERATIONS - done))
               for n, done in enumerate(range(0, ITERATIONS, BATCH))]
    failures = []
    for batch_seed, iterations in batches:
        try:
            done = subprocess.run([sys.executable, STRESS, str(batch_seed), str(iterations)],
                                  capture_output=True, text=True, timeout=BATCH_TIMEOUT_S)
            status, output = done.returncode, done.stdout + done.stderr
        except subprocess.TimeoutExpired as expired:
            status, output = "timed out", (expired.stdout or b"").decode() + (
                expired.stderr or b"").decode()
        if status != 0:
            status = status if isinstance(status, str) else describe(status)
            tail = "\n".join(output.splitlines()[-30:])
            failures.append("seed %d (%d iterations): %s\n%s" % (batch_seed, iterations, status,
                                                                 tail))
    assert not failures, "\n\n".join(failures)
