"""Shared fixtures for the quillseq behaviour tests."""

import subprocess
import sys
import textwrap
import traceback

import pytest

# File name carried by the functions' code objects and by every traceback
# entry that the extension adds.
SOURCE_PATH = "tarnvale/quillseq.cpp"


def module_entries(exc):
    """(name, line) of the extension's own traceback entries, outermost first."""
    return [
        (frame.name, frame.lineno)
        for frame in traceback.extract_tb(exc.__traceback__)
        if frame.filename == SOURCE_PATH
    ]


@pytest.fixture
def entries_of():
    return module_entries


@pytest.fixture
def run_python(tmp_path):
    """Run a snippet in a fresh interpreter (source tree off sys.path).

    The snippet runs from an empty temporary directory; the completed
    process is returned with its text output captured.
    """

    def run(code, *extra_args):
        return subprocess.run(
            [sys.executable, "-P", *extra_args, "-c", textwrap.dedent(code)],
            cwd=tmp_path,
            capture_output=True,
            text=True,
            timeout=600,  # guards against a hang only
        )

    return run
