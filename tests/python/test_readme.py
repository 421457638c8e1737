"""The README's code blocks are the examples and snippets: each Python block
is one file of examples/, word for word, or a snippet (test_stubs.py type-
checks those), and every example is shown."""

import os
import re

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def test_the_readme_python_blocks_are_the_example_files():
    with open(os.path.join(ROOT, "README.md")) as readme:
        text = readme.read()
    blocks = re.findall(r"^<!-- (examples/\w+\.py) -->\n```python\n(.*?)^```$", text,
                        re.M | re.S)
    snippets = re.findall(r"^<!-- snippet -->\n```python\n", text, re.M)
    assert len(blocks) + len(snippets) == len(re.findall(r"^```python$", text, re.M)), \
        "a Python block without its <!-- examples/....py --> or <!-- snippet --> line"
    shown = set()
    for path, code in blocks:
        with open(os.path.join(ROOT, path)) as example:
            assert code == example.read(), path
        shown.add(path)
    examples = {f"examples/{name}" for name in os.listdir(os.path.join(ROOT, "examples"))
                if name.endswith(".py") and name != "demo.py"}
    assert shown == examples
