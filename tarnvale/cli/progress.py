"""The progress display on standard error."""

from __future__ import annotations

import sys
import time

from .errors import _env_number

# TARNVALE_PROGRESS_AFTER=SECONDS sets when the progress display comes up
# (default 1; tests use 0, which also redraws it for every piece).


class Progress:
    """A one-line display on standard error, for runs longer than about a second.

    Shown only when standard error is a terminal and --quiet is not given;
    redrawn at most ten times a second and cleared at the end, so nothing
    of it stays on the screen.
    """

    def __init__(self, label: str, total: int | None, enabled: bool) -> None:
        self.label = label
        self.total = total
        self.enabled = enabled
        self.start = time.monotonic()
        self.after = _env_number("TARNVALE_PROGRESS_AFTER", 1.0) if enabled else 0.0
        self.last_draw = 0.0
        self.shown = False
        self.bytes = 0
        self.ids = 0

    def update(self, nbytes: int = 0, nids: int = 0) -> None:
        self.bytes += nbytes
        self.ids += nids
        if not self._due():
            return
        elapsed = self.last_draw - self.start
        # The rate in ids, whatever is read: a stream's MB/s says little.
        id_rate = self.ids / elapsed if elapsed > 0 else 0.0
        text = f"{self.ids:,} ids, {id_rate / 1e6:.1f} M ids/s"
        if self.total:
            share = min(self.bytes / self.total, 1.0)
            text = f"{_mb(self.bytes)} of {_mb(self.total)} MB ({share:.0%}), {text}"
        self._draw(text)

    def waiting(self, what: str) -> None:
        """Show `what` and the seconds so far, for work done in one call
        that reports nothing until it ends."""
        if self._due():
            self._draw(f"{what}, {self.last_draw - self.start:.0f} s")

    def _due(self) -> bool:
        # Ten redraws a second at most; with TARNVALE_PROGRESS_AFTER=0 (tests)
        # one for every piece.
        if not self.enabled:
            return False
        now = time.monotonic()
        if now - self.start < self.after or (
            self.shown and now - self.last_draw < min(0.1, self.after)
        ):
            return False
        self.last_draw = now
        self.shown = True
        return True

    def _draw(self, text: str) -> None:
        sys.stderr.write(f"\r{self.label}: {text}\x1b[K")
        sys.stderr.flush()

    def clear(self) -> None:
        if self.shown:
            sys.stderr.write("\r\x1b[K")
            sys.stderr.flush()
            self.shown = False


def _mb(n: float) -> str:
    return f"{n / 1e6:,.1f}"
