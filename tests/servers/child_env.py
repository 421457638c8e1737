"""The environment of a test server's process.

A sanitized test run (scripts/python_sanitized.sh) preloads the sanitizer's
runtime into the interpreter that loads the module, with Python's allocator
switched to malloc; the servers are plain Python and run without them.
"""

import os

_SANITIZED_RUN_ONLY = ("LD_PRELOAD", "PYTHONMALLOC")


def server_env():
    return {name: value for name, value in os.environ.items()
            if name not in _SANITIZED_RUN_ONLY}


def sanitizer_env():
    """What a sanitized run sets for the interpreter that loads the module
    (empty otherwise), to hand on past plain programs in between."""
    return {name: os.environ[name] for name in _SANITIZED_RUN_ONLY if name in os.environ}
