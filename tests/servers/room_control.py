"""The room server of room_server.py in room mode, as a child process that
Python tests, the demo and the join benchmark drive.

    server = RoomServer()            # listens on 127.0.0.1, a port of its own
    token = server.token("lobby")    # a token that goes straight to it
    server.answers("reject:full")    # how the next connection is answered
    ...
    server.stop()

Every event the server reports is kept (a dict, see room_server.py's room
mode); `events` and `wait` select them by name and by field values.
"""

import asyncio
import json
import os
import subprocess
import sys
import threading
import time

from child_env import server_env

_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "room_server.py")

# Join parameters for rooms on this server: its certificate comes from a test
# CA that the system's trust store does not hold.
TRUST_TEST_SERVER = {"__internal": {"allow_invalid_certificates": True}}

# The gateway rooms are joined with; tokens from `token` never reach it.
GATEWAY = "gateway.invalid"


class RoomServer:
    """Starts the server and waits until it listens (at most `timeout` s)."""

    def __init__(self, timeout=20.0, idle_ms=60000, max_packet_bytes=1500):
        self._process = subprocess.Popen(
            [sys.executable, _SCRIPT, "--rooms", "--lifetime-s", "86400",
             "--idle-ms", str(idle_ms), "--max-packet-bytes", str(max_packet_bytes)],
            env=server_env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        self._events = []
        self._changed = threading.Condition()
        self._reader = threading.Thread(target=self._read, name="room server events", daemon=True)
        self._reader.start()
        self._generator = None
        listening = self.wait("listening", timeout=timeout)[0]
        self.port = listening["port"]
        self.ca = listening["ca"]
        self.address = "127.0.0.1:%d" % self.port

    def _read(self):
        for line in self._process.stdout:
            event = json.loads(line)
            with self._changed:
                self._events.append(event)
                self._changed.notify_all()
        with self._changed:
            self._events.append({"event": "exited"})
            self._changed.notify_all()

    # --- commands ---
    def command(self, **cmd):
        self._process.stdin.write(json.dumps(cmd) + "\n")
        self._process.stdin.flush()

    def answers(self, *answers):
        """Queues how the next connections are answered, one answer each:
        "ok" (the default once the queue is empty), "reject:<message>",
        "silence" (no answer to the hello), "fin" (the room stream ends
        without an answer) or "status:<code>" (the CONNECT's status)."""
        self.command(cmd="answers", answers=list(answers))

    def reset(self):
        """Forgets queued answers and the events seen so far."""
        self.command(cmd="reset")
        with self._changed:
            self._events = [e for e in self._events if e["event"] == "listening"]

    def kill(self, conn=None, code=0, reason="", keep_listed=False):
        """Closes connection `conn` (every live one when None) with `code`;
        with `keep_listed` its peer stays in the room until `leave`."""
        self.command(cmd="kill", conn=conn, code=code, reason=reason, keep_listed=keep_listed)

    def leave(self, conn):
        """The peer of a connection killed with `keep_listed` leaves."""
        self.command(cmd="leave", conn=conn)

    def send_event(self, conn, value):
        """Sends a server event; bytes are written as {"bin": "<hex>"}."""
        self.command(cmd="event", conn=conn, value=value)

    def reconnect_token(self, conn, token):
        self.command(cmd="reconnect_token", conn=conn, token=token)

    def kill_process(self):
        """Kills the server (SIGKILL): its connections end without a word."""
        self._process.kill()
        self._process.wait()

    def stop(self):
        if self._process.poll() is None:
            try:
                self.command(cmd="quit")
                self._process.wait(5)
            except (OSError, subprocess.TimeoutExpired):
                self._process.kill()
                self._process.wait()
        self._reader.join(5)

    # --- what the server saw ---
    def events(self, name=None, **match):
        with self._changed:
            return [e for e in self._events
                    if (name is None or e["event"] == name)
                    and all(e.get(k) == v for k, v in match.items())]

    def wait(self, name, count=1, timeout=10.0, **match):
        """Blocks until `count` events named `name` (with the given field
        values) were seen; returns the first `count` of them."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                found = self.events(name, **match)
                if len(found) >= count:
                    return found[:count]
                if self._process.poll() is not None and self._events[-1]["event"] == "exited":
                    raise AssertionError("room server exited while waiting for %s" % name)
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("room server saw %d of %d %s events %s: %s"
                                         % (len(found), count, name, match, self.events()[-5:]))
                self._changed.wait(left)

    def conn_of(self, peer_id, timeout=10.0):
        """The connection on which peer `peer_id` joined. Its report may
        reach this process after the client saw the join: this waits."""
        return self.wait("joined", peer_id=peer_id, timeout=timeout)[0]["conn"]

    async def until(self, name, count=1, timeout=10.0, **match):
        """`wait` for asyncio code: the loop keeps running meanwhile."""
        return await asyncio.to_thread(self.wait, name, count, timeout, **match)

    # --- tokens ---
    def token(self, room="room", uid="user", **claims):
        """A signed token for `room` that the room client takes straight to
        this server (audience sfu, the server's address); `claims` add to or
        replace the defaults (e.g. cid for the customer)."""
        from kavo_voice import KavoTokenGenerator

        if self._generator is None:
            self._generator = KavoTokenGenerator.generate()
        payload = {"uid": uid, "rid": room, "aud": "sfu", "adr": self.address}
        payload.update(claims)
        return self._generator.sign(json.dumps(payload))

    def join(self, pool, room="room", parameters=None, **kwargs):
        """pool.join_room for `room` on this server; `kwargs` go to join_room
        (a `token` there replaces the default one)."""
        kwargs.setdefault("token", self.token(room))
        return pool.join_room(GATEWAY, parameters={**(parameters or {}), **TRUST_TEST_SERVER},
                              **kwargs)
