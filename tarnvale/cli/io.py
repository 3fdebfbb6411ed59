"""Input and output: files, atomic output, signals, closed standard streams."""

from __future__ import annotations

import argparse
import errno
import os
import select
import signal
import stat
import sys
import tempfile
import threading
from collections.abc import Iterator
from contextlib import contextmanager
from typing import Any, BinaryIO

from .errors import CliError
from .progress import Progress


class _Terminated(BaseException):
    """SIGTERM or SIGHUP arrived: the output is cleaned up, then the process
    ends by that signal."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum


# The signals that end a run as Ctrl-C does, cleaning up its temporary file
# (`kill`, `timeout`, a closed terminal).
_TERMINATING = (signal.SIGTERM, signal.SIGHUP)


class _Interrupted(KeyboardInterrupt):
    """Ctrl-C, as the command line's own SIGINT handler raises it.

    CPython ends a process by SIGINT at exit, whatever its status, once a
    KeyboardInterrupt itself has left an eval() or exec() of a string (as
    building a namedtuple class does, in an import midway): a subclass
    leaves no such mark, so a Ctrl-C handled here ends with status 130."""


# The signal whose handler raised, while main() runs. The collector runs
# finalizers between any two bytecodes, and a handler that runs inside one
# has its exception printed and dropped there ("Exception ignored in"); the
# run would go on as if the signal had not come, and a SIGTERM or SIGHUP,
# ignored from then on, could never end it. The read loop, woken by the
# same signal through the wakeup pipe, and the commit of the output raise
# it again.
_raised: int | None = None


def _raise_again_if_lost() -> None:
    if _raised is None:
        return
    if _raised == signal.SIGINT:
        raise _Interrupted
    raise _Terminated(_raised)


def _on_interrupt(signum: int, frame: Any) -> None:
    global _raised
    _raised = signum
    raise _Interrupted


class _Wakeup:
    """A pipe that the interpreter writes a byte into when a signal arrives
    (signal.set_wakeup_fd), so that a read waiting for input sees the signal:
    one arriving just before a blocking read would otherwise wait, unhandled,
    until more input came."""

    def __init__(self) -> None:
        self.r, self.w = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
        try:
            self.old = signal.set_wakeup_fd(self.w, warn_on_full_buffer=False)
        except BaseException:
            self._close()
            raise

    def close(self) -> None:
        signal.set_wakeup_fd(self.old)
        self._close()

    def _close(self) -> None:
        os.close(self.r)
        os.close(self.w)

    def drain(self) -> None:
        try:
            while os.read(self.r, 512):
                pass
        except BlockingIOError:
            pass


# The wakeup pipe while main() runs in the main thread, for _Reader.
_wakeup: _Wakeup | None = None


def _on_terminating_signal(signum: int, frame: Any) -> None:
    global _raised
    # One clean-up: a second signal while it runs is not to cut it short.
    for s in _TERMINATING:
        signal.signal(s, signal.SIG_IGN)
    _raised = signum
    raise _Terminated(signum)


@contextmanager
def _signals_held() -> Iterator[None]:
    """Holds SIGTERM, SIGHUP and SIGINT back (they wait, pending) while a
    temporary file is made, named or removed, so that none is left unnamed."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    old = signal.pthread_sigmask(signal.SIG_BLOCK, (*_TERMINATING, signal.SIGINT))
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, old)


def _say(line: str) -> None:
    """Print a line on standard error, if there is one: with `2>&-` there is none."""
    if sys.stderr is None:
        return
    try:
        print(line, file=sys.stderr, flush=True)
    except (OSError, ValueError):
        pass  # standard error went away (a closed terminal): nowhere to say it


def _is_terminal(stream: Any) -> bool:
    return stream is not None and stream.isatty()


def _display_name(path: str | None) -> str:
    return "<stdin>" if path in (None, "-") else str(path)


def _open_input(path: str | None) -> tuple[BinaryIO, int | None]:
    """The input as a binary file, and its size when it is a regular file."""
    if path in (None, "-"):
        if sys.stdin is None:  # `<&-`
            raise CliError("cannot read standard input: it is closed")
        f: BinaryIO = sys.stdin.buffer
    else:
        try:
            f = open(path, "rb")
        except OSError as e:
            raise CliError(f"cannot read {path}: {e.strerror or e}") from None
    try:
        st = os.fstat(f.fileno())
    except (OSError, ValueError):
        return f, None
    return f, st.st_size if stat.S_ISREG(st.st_mode) else None


class _Reader:
    """Reads from a file, turning a read error into a CliError.

    A buffered read(n) returns fewer than n bytes only at the end of the
    file; after that, no more reads: a terminal would wait for input again.
    """

    def __init__(self, f: BinaryIO, name: str, progress: Progress) -> None:
        self.f, self.name, self.progress = f, name, progress
        self.ended = False
        # A pipe, terminal or socket is read from its descriptor, waiting in
        # poll() beside the wakeup pipe; this reader is the file's only one,
        # so its buffer is empty.  A regular file never waits.
        self.poll: Any = None
        wakeup = _wakeup
        if wakeup is not None:
            try:
                self.fd = f.fileno()
                waits = not stat.S_ISREG(os.fstat(self.fd).st_mode)
            except (OSError, ValueError):
                waits = False
            if waits:
                self.wakeup = wakeup
                self.poll = select.poll()
                self.poll.register(self.fd, select.POLLIN | select.POLLPRI)
                self.poll.register(wakeup.r, select.POLLIN)

    def _read_waiting(self, n: int) -> bytes:
        parts: list[bytes] = []
        got = 0
        while got < n:
            while True:  # each turn lets a pending signal's handler run
                ready = [fd for fd, _ in self.poll.poll()]
                if self.wakeup.r in ready:
                    self.wakeup.drain()
                    _raise_again_if_lost()
                if self.fd in ready:
                    break
            part = os.read(self.fd, n - got)
            if not part:
                break
            parts.append(part)
            got += len(part)
        return b"".join(parts)

    def read(self, n: int) -> bytes:
        if self.ended:
            return b""
        try:
            data = self.f.read(n) if self.poll is None else self._read_waiting(n)
        except OSError as e:
            raise CliError(f"cannot read {self.name}: {e.strerror or e}") from None
        self.ended = len(data) < n
        self.progress.update(len(data))
        return data


def _write_all(out: Any, data: bytes) -> None:
    # A buffered write can return a short count instead of raising, e.g. when
    # the reader of a pipe goes away midway; writing the rest then raises.
    view = memoryview(data)
    while view:
        written = out.write(view)
        if not written:
            raise OSError(errno.EIO, "the output accepted no more data")
        view = view[written:]


_HOLD_BACK = 1 << 20


class Output:
    """Where a command writes: standard output, a file in place, or a
    temporary file renamed over the target by commit()."""

    def __init__(self, path: str | None, atomic: bool = True) -> None:
        self.path = path
        self.file: Any = None
        self.tmp: str | None = None
        self.target = ""
        self.mode = 0
        # Standard output gets nothing until the first MiB is ready, so a
        # run that fails early (most bad input does) writes nothing there,
        # as with -o; past that, the output streams.
        self.held: bytearray | None = None
        self.to_stdout = path in (None, "-")
        if self.to_stdout:
            if sys.stdout is None:  # `>&-`
                raise CliError("cannot write standard output: it is closed")
            self.file = sys.stdout.buffer
            self.what = "standard output"
            self.held = bytearray()
            return
        assert path is not None
        self.what = path
        try:
            st: os.stat_result | None = os.stat(path)
        except FileNotFoundError:
            st = None
        except OSError as e:
            raise CliError(f"cannot write {path}: {e.strerror or e}") from None
        if (st is not None and not stat.S_ISREG(st.st_mode)) or not atomic:
            # A device or FIFO (/dev/null, /dev/stdout, ...): write into it, as
            # a rename would replace it; a directory fails here with a clear
            # error.  --no-atomic writes a regular file in place the same way.
            try:
                self.file = open(path, "wb")
            except OSError as e:
                raise CliError(f"cannot write {path}: {e.strerror or e}") from None
            return
        # A regular file, or none yet: write a temporary file beside it and
        # rename it over the target (through a symlink, to the file it points to).
        self.target = os.path.realpath(path)
        if st is not None:
            self.mode = st.st_mode & 0o7777
        else:
            umask = os.umask(0)
            os.umask(umask)
            self.mode = 0o666 & ~umask
        directory = os.path.dirname(self.target)
        try:
            with _signals_held():  # the name kept as soon as the file exists
                fd, self.tmp = tempfile.mkstemp(
                    dir=directory, prefix=f".{os.path.basename(self.target)}.", suffix=".tmp"
                )
                self.file = os.fdopen(fd, "wb")
        except (_Terminated, KeyboardInterrupt):
            # Held until here, while no caller has this object yet to clean up.
            self.abort()
            raise
        except OSError as e:
            if st is None:  # no file, so no directory to blame either (or a missing one)
                raise CliError(f"cannot write {path}: {e.strerror or e}") from None
            # The file exists: its directory is what refused (/proc says ENOENT).
            message = (
                f"cannot write {path}: cannot create a temporary file in {directory} "
                f"to replace it safely ({e.strerror or e})"
            )
            if os.access(path, os.W_OK):  # say how to write it all the same
                message += (
                    f"; use --no-atomic to write {path} in place, or write to standard "
                    f"output and redirect it (> {path})"
                )
            raise CliError(message) from None

    def write(self, data: bytes) -> None:
        if self.held is not None:
            self.held += data
            if len(self.held) < _HOLD_BACK:
                return
            data, self.held = bytes(self.held), None
        try:
            _write_all(self.file, data)
        except BrokenPipeError:
            raise
        except OSError as e:
            raise CliError(f"cannot write {self.what}: {e.strerror or e}") from None

    def commit(self) -> None:
        _raise_again_if_lost()
        if self.held is not None:
            data, self.held = bytes(self.held), None
            self.write(data)
        try:
            self.file.flush()
            if self.tmp is not None:
                self.file.close()
                os.chmod(self.tmp, self.mode)
                with _signals_held():
                    os.replace(self.tmp, self.target)
                    self.tmp = None
            elif not self.to_stdout:
                self.file.close()
        except BrokenPipeError:
            raise
        except OSError as e:
            raise CliError(f"cannot write {self.what}: {e.strerror or e}") from None

    def abort(self) -> None:
        """Drop a temporary file; an in-place file keeps what was written."""
        with _signals_held():  # a signal now waits until the file is gone
            if self.file is not None and not self.to_stdout:
                try:
                    self.file.close()
                except OSError:
                    pass  # the run already failed: its first error is the one to report
            if self.tmp is not None:
                try:
                    os.unlink(self.tmp)
                except FileNotFoundError:
                    pass
                self.tmp = None


def _write_whole(path: str | None, data: bytes, atomic: bool = True) -> None:
    out = Output(path, atomic)
    try:
        out.write(data)
        out.commit()
    finally:
        out.abort()


def _hold_closed_descriptors() -> None:
    """Put /dev/null on standard descriptors closed at start (`>&-`, `2>&-`).

    Python then has None for that stream, which is what the commands look
    at; left free, the descriptor would go to the next file opened, and
    anything written to it (a fatal error on fd 2) would land in that file.
    """
    for fd in (0, 1, 2):
        try:
            os.fstat(fd)
        except OSError:
            os.open(os.devnull, os.O_RDWR)  # the lowest free descriptor: this one


def _refuse_the_input_as_output(args: argparse.Namespace) -> None:
    """Refuses to write in place into the file being read (as `-o FILE
    --no-atomic`, or standard output redirected to it with >> or <>):
    opened for writing, it would be emptied before it is read, or grow as
    it is read.  A replacing -o FILE is safe, and allowed: the input is
    read whole before the new file is renamed over it."""
    if hasattr(args, "files"):  # the set operations read several
        inputs = args.files
    elif hasattr(args, "file"):
        inputs = [args.file]
    else:
        return
    try:
        if args.output in (None, "-"):
            if sys.stdout is None:
                return
            target, what = os.fstat(sys.stdout.fileno()), "standard output"
        elif args.no_atomic:
            target, what = os.stat(args.output), args.output
        else:
            return
    except (OSError, ValueError):
        return  # no such file (yet): opening it says what is wrong
    for path in inputs:
        try:
            if path in (None, "-"):
                if sys.stdin is None:
                    continue
                source = os.fstat(sys.stdin.fileno())
            else:
                source = os.stat(path)
        except (OSError, ValueError):
            continue  # no such file: opening it says what is wrong
        if stat.S_ISREG(source.st_mode) and (source.st_dev, source.st_ino) == (
            target.st_dev, target.st_ino,
        ):  # fmt: skip
            raise CliError(f"cannot write {what}: input and output are the same file")
