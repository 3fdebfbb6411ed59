"""Compact delta + varint encoding of sorted integer lists.

The codecs live in extension modules: :mod:`tarnvale.quillseq` for Python
lists and :mod:`tarnvale.arrays` for typed buffers.  Both are attributes of
the package, imported on first use, so ``import tarnvale`` itself stays
cheap and works even where one of them fails to load.
"""

from __future__ import annotations

import importlib
from typing import Any

__version__ = "0.1.0"

_SUBMODULES = ("arrays", "quillseq")


def __getattr__(name: str) -> Any:
    # Only called for names not yet in the package's namespace; the import
    # stores the submodule there, so this runs once per submodule.
    if name in _SUBMODULES:
        return importlib.import_module(f"{__name__}.{name}")
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(_SUBMODULES))
