"""Waiting for the module's log records. The native log hands records to
Python's logging on a thread of its own, some time after they were made, so
a test waits for the record it needs instead of reading what has come so
far."""

import logging
import threading
import time


class KavoRecords(logging.Handler):
    """Keeps every record it is handed and wakes those waiting for one.
    While `gate` is an unset Event, emit waits until it is set (a handler
    that falls behind), and `holding` is set once a record waits there."""

    def __init__(self):
        super().__init__(level=logging.NOTSET)
        self.records = []
        self.changed = threading.Condition()
        self.gate = None
        self.holding = threading.Event()

    def emit(self, record):
        if self.gate is not None:
            self.holding.set()
            self.gate.wait()
        with self.changed:
            self.records.append(record)
            self.changed.notify_all()

    def clear(self):
        with self.changed:
            self.records.clear()

    def named(self, event):
        """The records of `event` so far."""
        with self.changed:
            return [r for r in self.records if getattr(r, "kavo_event", None) == event]

    def arrived(self, predicate, timeout):
        """The records that match, once one does; empty after `timeout`."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                found = [r for r in self.records if predicate(r)]
                left = deadline - time.monotonic()
                if found or left <= 0:
                    return found
                self.changed.wait(left)

    def wait_for(self, predicate, timeout=30.0):
        """The records that match, once one does; fails after `timeout`."""
        found = self.arrived(predicate, timeout)
        assert found, [r.getMessage() for r in self.records[-10:]]
        return found

    def wait_until(self, condition, timeout=30.0):
        """Waits until `condition()`, asked again as each record arrives, is
        true; fails after `timeout` with the last records."""
        with self.changed:
            assert self.changed.wait_for(condition, timeout), [
                r.getMessage() for r in self.records[-10:]]

    def wait_named(self, event, count=1, timeout=30.0):
        """The records of `event` once `count` of them have come; fails
        after `timeout`."""
        self.wait_until(lambda: len(self.named(event)) >= count, timeout)
        return self.named(event)
