"""How many examples the property tests draw.

Natively each test draws the number it names. The emulated aarch64 runs
(the Makefile sets TARNVALE_EXAMPLES=emulated for them) draw a fifth of it,
at least MIN_EMULATED: there each example costs ten to thirty times its
native time, and what the architecture can change (the NEON kernels, plain
char being unsigned, the int layout) shows on most inputs of the shapes
the strategies draw, not on rare ones; the native runs draw them all.
"""

import os

from hypothesis import settings

EMULATED_SHARE = 5
MIN_EMULATED = 20
_MODES = ("", "emulated")

mode = os.environ.get("TARNVALE_EXAMPLES", "")
if mode not in _MODES:
    raise RuntimeError(
        f"TARNVALE_EXAMPLES={mode!r}: expected one of {', '.join(map(repr, _MODES))}"
    )


def examples(n):
    """The number of examples a test that names n draws in this run."""
    if mode == "emulated":
        return min(n, max(MIN_EMULATED, n // EMULATED_SHARE))
    return n


def property_settings(n):
    """Settings of a property test of n examples: no deadline (a loaded CI
    machine makes any timing meaningless)."""
    return settings(max_examples=examples(n), deadline=None)
