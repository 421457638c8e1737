"""Import of kavo_voice: attributes, their order, the exception type and what
importing leaves alone."""

import importlib
import inspect
import os
import subprocess
import sys
import textwrap

import pytest

import kavo_voice
from frame_registry import MODULE_ORDER


def run_python(code):
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=60
    )


def test_all_lists_the_published_names_in_registry_order():
    names = kavo_voice.__all__
    assert isinstance(names, list)
    assert names[0] == "KavoError" and names[-1] == "__version__"
    assert len(set(names)) == len(names)
    positions = [MODULE_ORDER.index(name) for name in names]
    assert positions == sorted(positions)


def test_public_attributes_are_exactly_the_published_classes():
    public = {name for name in dir(kavo_voice) if not name.startswith("_")}
    assert public == set(kavo_voice.__all__) - {"__version__"}
    for name in public:
        assert inspect.isclass(getattr(kavo_voice, name)), name


def test_version_and_docstring():
    assert kavo_voice.__version__ == "2.0.0"
    assert type(kavo_voice.__version__) is str
    assert kavo_voice.__doc__.startswith("KAVO Python module.")


def test_kavo_error_type():
    error = kavo_voice.KavoError
    assert error.__name__ == "PyKavoError"
    assert error.__qualname__ == "PyKavoError"
    assert error.__module__ == "kavo_voice"
    assert error.__doc__ == ""
    assert error.__bases__ == (Exception,)
    assert "kavo_voice.PyKavoError" in repr(error)
    raised = error("room has been closed")
    assert raised.args == ("room has been closed",)
    assert str(raised) == "room has been closed"


def test_import_under_warnings_as_errors_starts_no_thread():
    result = run_python(
        """
        import os, warnings
        warnings.simplefilter("error")
        before = len(os.listdir("/proc/self/task"))
        import kavo_voice
        after = len(os.listdir("/proc/self/task"))
        print(before, after)
        """
    )
    assert result.returncode == 0, result.stderr
    before, after = result.stdout.split()
    assert before == after


def test_second_import_reuses_the_process_wide_objects():
    first = kavo_voice
    saved = sys.modules.pop("kavo_voice")
    try:
        second = importlib.import_module("kavo_voice")
        assert second is not first
        assert second.__all__ == first.__all__
        assert second.__all__ is not first.__all__
        for name in first.__all__:
            if name != "__version__":
                assert getattr(second, name) is getattr(first, name), name
    finally:
        sys.modules["kavo_voice"] = saved


def test_reload_does_not_run_the_body_again():
    names = kavo_voice.__all__
    snapshot = list(names)
    reloaded = importlib.reload(kavo_voice)
    assert reloaded is kavo_voice
    assert reloaded.__all__ is names
    assert names == snapshot


def test_import_in_a_sub_interpreter_raises_import_error():
    result = run_python(
        """
        import _xxsubinterpreters as interpreters
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, "import kavo_voice")
        except interpreters.RunFailedError as error:
            print(error)
        """
    )
    assert result.returncode == 0, result.stderr
    assert "ImportError" in result.stdout


def test_only_the_entry_point_is_exported():
    symbols = subprocess.run(
        ["nm", "-D", "--defined-only", kavo_voice.__file__],
        capture_output=True,
        text=True,
        check=True,
    ).stdout.split()
    # nm prints "address type name" per symbol.
    names = symbols[2::3]
    assert names == ["PyInit_kavo_voice"]
