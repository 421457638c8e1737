"""Process-level behaviour of the awaitable bridge: import and interpreter exit."""

import subprocess
import sys
import textwrap

import pytest

pytest.importorskip("kavo_voice_testing")


def run_script(source, timeout=60):
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(source)],
        capture_output=True,
        text=True,
        timeout=timeout,
    )


def test_import_starts_no_thread_and_a_call_without_loop_builds_nothing():
    result = run_script(
        """
        import os
        before = len(os.listdir("/proc/self/task"))
        import kavo_voice, kavo_voice_testing as t
        assert len(os.listdir("/proc/self/task")) == before, "import started a thread"
        try:
            t.Stream().__anext__()
        except RuntimeError:
            pass
        assert not t.runtime_built()
        assert len(os.listdir("/proc/self/task")) == before
        print("ok")
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


@pytest.mark.parametrize(
    "scenario",
    [
        # A pending __anext__ that never completes.
        """
        async def main():
            stream = t.Stream()
            keep.append(stream)
            keep.append(stream.__anext__())
        """,
        # Many pending waits completed from a native thread while the
        # interpreter shuts down: every hand-over races finalization.
        """
        async def main():
            stream = t.Stream()
            keep.append(stream)
            keep.extend(stream.__anext__() for _ in range(300))
            stream.feed_from_thread([str(i) for i in range(300)], 1000)
            await asyncio.sleep(0.05)
        """,
        # The loop is closed before the results come.
        """
        async def main():
            stream = t.Stream()
            keep.append(stream)
            keep.extend(stream.__anext__() for _ in range(20))
            stream.feed_from_thread([str(i) for i in range(20)], 5000)
        """,
    ],
    ids=["never-completes", "completes-during-exit", "loop-closed"],
)
def test_exit_with_pending_awaits_is_clean(scenario):
    for _ in range(3):
        result = run_script(
            "import asyncio\nimport kavo_voice_testing as t\nkeep = []\n"
            + textwrap.dedent(scenario)
            + "asyncio.run(main())\n"
        )
        assert result.returncode == 0, result.stderr
        assert "Fatal Python error" not in result.stderr
