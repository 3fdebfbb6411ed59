"""The errors a command reports (exit status 1 or 2), and the numbers it
reads from the environment."""

from __future__ import annotations

import os


class CliError(Exception):
    """Bad input or an I/O failure: reported on one line, exit status 1."""


class UsageError(Exception):
    """The command line itself is wrong: exit status 2."""


def _env_number(name: str, default: float) -> float:
    text = os.environ.get(name)
    if not text:
        return default
    try:
        return float(text)
    except ValueError:
        raise UsageError(f"{name}={text!r} is not a number") from None
