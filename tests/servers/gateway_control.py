"""The gateway of gateway_server.py as a child process for Python tests.

    gateway = GatewayServer()                       # plain HTTP on 127.0.0.1
    url = gateway.url(200, {"result": {"token": t}})  # a gateway answering so
    ...
    gateway.requests()                               # what it was sent
    gateway.stop()

With tls=True it serves HTTPS with a certificate for localhost and
127.0.0.1 from a CA made for the run, whose PEM file is `ca_file`.
"""

import base64
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

from child_env import server_env

_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "gateway_server.py")


class GatewayServer:
    def __init__(self, tls=False, timeout=20.0):
        self._dir = tempfile.TemporaryDirectory()
        self.ca_file = os.path.join(self._dir.name, "gateway-ca.pem") if tls else None
        args = [sys.executable, _SCRIPT]
        if tls:
            args += ["--tls", "--ca-out", self.ca_file]
        self._process = subprocess.Popen(args, env=server_env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         text=True, bufsize=1)
        self.scheme = "https" if tls else "http"
        self._lines = []
        self._changed = threading.Condition()
        first = self._process.stdout.readline().split()
        if first[:1] != ["PORT"]:
            raise AssertionError("gateway server did not start: %r" % first)
        self.port = int(first[1])
        self._reader = threading.Thread(target=self._read, name="gateway events", daemon=True)
        self._reader.start()

    def _read(self):
        for line in self._process.stdout:
            if line.startswith("EVENT "):
                with self._changed:
                    self._lines.append(line[len("EVENT "):].rstrip("\n"))
                    self._changed.notify_all()

    def url(self, status, reply, host="127.0.0.1", scheme=None):
        """A gateway URL answered with `status` and `reply` (bytes as they
        are, anything else as compact JSON)."""
        body = reply if isinstance(reply, bytes) else json.dumps(reply, separators=(",", ":")).encode()
        encoded = base64.urlsafe_b64encode(body).decode().rstrip("=")
        return "%s://%s:%d/reply/%d/%s" % (scheme or self.scheme, host, self.port, status, encoded)

    def hang_url(self):
        """A gateway URL that takes the request and never answers."""
        return "%s://127.0.0.1:%d/reply/hang" % (self.scheme, self.port)

    def reset(self):
        with self._changed:
            self._lines = []

    def events(self, prefix):
        with self._changed:
            return [line for line in self._lines if line.startswith(prefix)]

    def requests(self):
        """Every gateway request seen: dicts of method, target, version,
        headers (name, value pairs in order) and body."""
        return [json.loads(line[len("gateway "):]) for line in self.events("gateway ")]

    def wait(self, prefix, count=1, timeout=10.0):
        deadline = time.monotonic() + timeout
        with self._changed:
            while len(self.events(prefix)) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("gateway saw %d of %d %r events: %s"
                                         % (len(self.events(prefix)), count, prefix, self._lines[-5:]))
                self._changed.wait(left)
            return self.events(prefix)[:count]

    def stop(self):
        # The server exits when its stdin closes.
        self._process.stdin.close()
        try:
            self._process.wait(5)
        except subprocess.TimeoutExpired:
            self._process.kill()
            self._process.wait()
        self._reader.join(5)
        self._dir.cleanup()
