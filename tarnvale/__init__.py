"""Compact delta + varint encoding of sorted integer lists.

The codecs live in extension modules: :mod:`tarnvale.quillseq` for Python
lists and :mod:`tarnvale.arrays` for typed buffers.  Both are attributes of
the package, imported on first use, so ``import tarnvale`` itself stays
cheap and works even where one of them fails to load.
"""

from __future__ import annotations

import importlib
import os
import sys
from importlib.machinery import EXTENSION_SUFFIXES
from typing import Any

__version__ = "0.1.0"

_SUBMODULES = ("arrays", "quillseq")


def _source_tree() -> str | None:
    """This package's folder if it is the source folder of a clone (beside
    pyproject.toml and src/), not an installed package; else None."""
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.dirname(here)
    if os.path.isfile(os.path.join(root, "pyproject.toml")) and os.path.isdir(
        os.path.join(root, "src", "quillseq")
    ):
        return here
    return None


def _has_extensions(folder: str) -> bool:
    return any(os.path.isfile(os.path.join(folder, "quillseq" + s)) for s in EXTENSION_SUFFIXES)


def _find_installed_extensions() -> None:
    # Run from the root of a clone (`python -m tarnvale` where `make demo`
    # leaves you), the source folder comes first on sys.path and shadows
    # the installed package, and it holds no build: the extension modules
    # are then also looked for in the installed package, if there is one.
    here = _source_tree()
    if here is None or _has_extensions(here):
        return
    for entry in sys.path:
        folder = os.path.join(entry or os.curdir, "tarnvale")
        try:
            if os.path.samefile(folder, here):
                continue
        except OSError:
            continue  # no such folder
        if _has_extensions(folder):
            __path__.append(folder)
            return


_find_installed_extensions()


def __getattr__(name: str) -> Any:
    # Only called for names not yet in the package's namespace; the import
    # stores the submodule there, so this runs once per submodule.
    if name in _SUBMODULES:
        return importlib.import_module(f"{__name__}.{name}")
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(_SUBMODULES))
