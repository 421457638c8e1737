import subprocess
import sys

import kavo_voice


def test_version():
    assert kavo_voice.__version__ == "2.0.0"


def test_imports_without_warnings():
    subprocess.run([sys.executable, "-W", "error", "-c", "import kavo_voice"], check=True)
