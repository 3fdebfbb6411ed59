"""What the Python fuzz targets share: the oracle and the comparison.

The oracle is tests/quillseq/model.py, the pure-Python model of the module. The
module itself is imported from the installed package (run the targets with
``python -P``, so the source tree stays off sys.path).
"""

import pathlib
import sys
import warnings

import atheris

TESTS_DIR = pathlib.Path(__file__).resolve().parent.parent / "tests" / "quillseq"


def load_model():
    """tests/quillseq/model.py, instrumented so that its branches guide the fuzzer."""
    sys.path.insert(0, str(TESTS_DIR))
    try:
        with atheris.instrument_imports(include=["model"]):
            import model  # noqa: PLC0415
    finally:
        sys.path.remove(str(TESTS_DIR))
    return model


def outcome(func, make_args, warning_mode):
    """Call func on fresh arguments; what it returned or raised, and its warnings.

    Exceptions are compared by exact type and message; warnings by category
    and message (their file and line differ between module and model). The
    arguments are returned too, positional then keyword, to be inspected.
    """
    args, kwargs = make_args()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter(warning_mode)
        try:
            value = func(*args, **kwargs)
            result = ("returned", type(value), value)
        except Exception as exc:  # every exception is part of the outcome
            result = ("raised", type(exc), str(exc), exc.args)
    seen = [(w.category, str(w.message)) for w in caught]
    return result, seen, args + tuple(kwargs.values())


class Mismatch(AssertionError):
    pass


def compare(what, got, want):
    """Raise Mismatch unless got == want; `what` may be a callable giving the text."""
    if got != want:
        what = what() if callable(what) else what
        raise Mismatch(f"{what}:\n  module: {got!r}\n  model:  {want!r}")
