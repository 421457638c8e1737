"""Checks the sanitizer reports of a Python test run (scripts/python_sanitized.sh).

    sanitizer_logs.py <log directory> <repository root>

Every AddressSanitizer, UndefinedBehaviorSanitizer and ThreadSanitizer
report fails the check. LeakSanitizer's report at interpreter exit is
filtered: CPython does not free everything it allocates, nor do the
libraries the tests load (aioquic, cryptography, numpy), and none of that is
ours to fix. A direct leak counts when one of its allocation frames is in
our code: a source file of the repository (its .venv aside) or one of our
modules. Indirect leaks are reached only through direct ones, so they
follow their verdict.

Prints the failing reports; exit status 1 when there is any.
"""

import os
import re
import sys

_LEAK_START = re.compile(r"^(Direct|Indirect) leak of ")
_REPORT = re.compile(r"ERROR: (AddressSanitizer|UndefinedBehaviorSanitizer)|"
                     r"WARNING: ThreadSanitizer|runtime error:")


def _ours(frame, root):
    return "kavo_voice" in frame or (root + "/" in frame and root + "/.venv/" not in frame)


def _leak_blocks(lines):
    """(kind, lines) of each leak of a LeakSanitizer report."""
    block = None
    for line in lines:
        start = _LEAK_START.match(line)
        if start:
            if block:
                yield block
            block = (start.group(1), [line])
        elif block and line.strip().startswith("#"):
            block[1].append(line)
        elif block:
            yield block
            block = None
    if block:
        yield block


def check_file(path, root):
    """The failing reports of one log file, as texts."""
    with open(path, errors="replace") as log:
        text = log.read()
    lines = text.splitlines()
    failures = []
    if _REPORT.search(text):
        failures.append(text)
    if "ERROR: LeakSanitizer" in text:
        for kind, block in _leak_blocks(lines):
            if kind == "Direct" and any(_ours(frame, root) for frame in block[1:]):
                failures.append("\n".join(block))
    return failures


def main(log_dir, root):
    failed = False
    for name in sorted(os.listdir(log_dir)):
        path = os.path.join(log_dir, name)
        for failure in check_file(path, root):
            failed = True
            print("--- %s\n%s" % (path, failure))
    print("sanitizer logs in %s: %s" % (log_dir, "reports above" if failed else "clean"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], os.path.realpath(sys.argv[2])))
