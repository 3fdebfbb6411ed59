"""The command line, ``python -m tarnvale``, run as a user runs it, and the
demo's timing method and report.

`run_in_process` runs main(argv) in this process as ``python -m tarnvale``
would run it in a child: the same name in its messages, standard input,
output and error on pipes (so the reads wait in poll() on a descriptor as
they would there), and the exit status of a SystemExit as the status.  A
child interpreter is kept where the process itself is what a test looks at:
signals, terminals, closed descriptors, the entry point, a fresh import.
"""

from __future__ import annotations

import io
import os
import signal
import subprocess
import sys
import threading
import warnings
from typing import Any

import pytest

from tarnvale.cli import io as cli_io
from tarnvale.cli import main

PROG = "python -m tarnvale"

# The signals main() takes over while it runs, and must give back.
_HANDLED = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)

# A child interpreter's warning filters (no -W, no -X dev): what it would print.
_CHILD_FILTERS = (
    ("default", DeprecationWarning, "__main__"),
    ("ignore", DeprecationWarning, None),
    ("ignore", PendingDeprecationWarning, None),
    ("ignore", ImportWarning, None),
    ("ignore", ResourceWarning, None),
)


def _wakeup_fd() -> int:
    fd = signal.set_wakeup_fd(-1)
    signal.set_wakeup_fd(fd)
    return fd


def _process_state() -> dict[str, Any]:
    """What a run must leave as it found it."""
    umask = os.umask(0)
    os.umask(umask)
    state: dict[str, Any] = {
        "handlers": {s: signal.getsignal(s) for s in _HANDLED},
        "mask": signal.pthread_sigmask(signal.SIG_BLOCK, []),
        "umask": umask,
        "cli wakeup": cli_io._wakeup,
    }
    if threading.current_thread() is threading.main_thread():
        state["wakeup fd"] = _wakeup_fd()
    return state


def _restore(state: dict[str, Any]) -> None:
    for s, handler in state["handlers"].items():
        signal.signal(s, handler)
    signal.pthread_sigmask(signal.SIG_SETMASK, state["mask"])
    os.umask(state["umask"])
    cli_io._wakeup = state["cli wakeup"]
    if "wakeup fd" in state:
        signal.set_wakeup_fd(state["wakeup fd"])


def _drain(fd: int, into: list[bytes]) -> threading.Thread:
    def drain() -> None:
        with open(fd, "rb", closefd=True) as f:
            into.append(f.read())

    thread = threading.Thread(target=drain, daemon=True)
    thread.start()
    return thread


def _feed(fd: int, data: bytes) -> threading.Thread:
    def feed() -> None:
        try:
            with open(fd, "wb", closefd=True) as f:
                f.write(data)
        except BrokenPipeError:  # the run read none or only part of it, as a child may
            pass

    thread = threading.Thread(target=feed, daemon=True)
    thread.start()
    return thread


def run_in_process(
    *args: str, cwd: os.PathLike[str] | str, input: bytes = b"", env: dict[str, str] | None = None
) -> subprocess.CompletedProcess[bytes]:
    """main(args) run from `cwd` with `input` on standard input and `env` as
    the environment: its exit status, standard output and standard error.

    Everything the run may change in this process is put back after it;
    what main() itself promises to restore (signal handlers, the wakeup
    descriptor, the signal mask) is checked first."""
    before = _process_state()
    saved_streams = sys.stdin, sys.stdout, sys.stderr
    saved_cwd = os.getcwd()
    saved_env = dict(os.environ)

    in_r, in_w = os.pipe()
    out_r, out_w = os.pipe()
    err_r, err_w = os.pipe()
    out: list[bytes] = []
    err: list[bytes] = []
    threads = [_feed(in_w, input), _drain(out_r, out), _drain(err_r, err)]
    # As a child's streams are on pipes: UTF-8 text, errors escaped on stderr.
    stdin = io.TextIOWrapper(open(in_r, "rb"), encoding="utf-8")
    stdout = io.TextIOWrapper(open(out_w, "wb"), encoding="utf-8")
    stderr = io.TextIOWrapper(
        open(err_w, "wb"), encoding="utf-8", errors="backslashreplace", line_buffering=True
    )
    shown: list[warnings.WarningMessage] = []
    try:
        with warnings.catch_warnings(record=True) as shown:
            warnings.resetwarnings()
            for action, category, module in reversed(_CHILD_FILTERS):
                warnings.filterwarnings(action, category=category, module=module or "")
            os.chdir(cwd)
            if env is not None:
                os.environ.clear()
                os.environ.update(env)
            sys.stdin, sys.stdout, sys.stderr = stdin, stdout, stderr
            try:
                status = main(list(args), prog=PROG)
            except SystemExit as e:  # argparse's --help and usage errors
                status = 0 if e.code is None else e.code
            finally:
                sys.stdin, sys.stdout, sys.stderr = saved_streams
        for w in shown:  # where a child would print them: on its standard error
            stderr.write(warnings.formatwarning(w.message, w.category, w.filename, w.lineno))
    finally:
        sys.stdin, sys.stdout, sys.stderr = saved_streams
        os.chdir(saved_cwd)
        if os.environ != saved_env:
            os.environ.clear()
            os.environ.update(saved_env)
        for stream in (stdin, stdout, stderr):
            try:
                stream.close()  # flushes what was printed as text
            except OSError:
                pass
        for thread in threads:
            thread.join(timeout=600)
        after = _process_state()
        _restore(before)
    assert not any(t.is_alive() for t in threads), "a standard stream was not closed"
    assert after == before, "the run left the process changed"
    assert isinstance(status, int), status
    return subprocess.CompletedProcess([PROG, *args], status, out[0], err[0])


@pytest.fixture
def run(tmp_path):
    """The command line run in this process, from tmp_path: a CompletedProcess."""

    def run(
        *args: str, input: bytes = b"", env: dict[str, str] | None = None
    ) -> subprocess.CompletedProcess[bytes]:
        return run_in_process(*args, cwd=tmp_path, input=input, env=env)

    return run
