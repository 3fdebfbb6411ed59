"""Sorted integer sets in typed buffers, in the stream format of tarnvale.quillseq.

The stream is the same as :mod:`tarnvale.quillseq` writes and reads: the first
value, then each difference from its predecessor (in signed 32-bit
wrap-around), each as a varint.
"""

from array import array
from typing import Any, Protocol, overload

from typing_extensions import Buffer, TypeAlias

class _ArrayInterface(Protocol):
    # numpy arrays: their stubs declare the buffer protocol only for
    # Python 3.12 and later, __array_interface__ on every version.
    @property
    def __array_interface__(self) -> dict[str, Any]: ...

_Buffer: TypeAlias = Buffer | _ArrayInterface

def encode(values: _Buffer, /, *, start: int = 0) -> bytes:
    """Encode a one-dimensional buffer of integers as a stream.

    Args:
        values: ``array.array``, a numpy array (strided too), a
            ``memoryview`` (slices too), of item format b, B, h, H, i, I, l,
            L, q or Q in native byte order. Not ``bytes`` or ``bytearray``
            (those are streams), not a list (use
            ``tarnvale.quillseq.encode_sorted_integers``).
        start: the value before the first; the first value is stored as its
            difference from ``start``, so ``encode(a) + encode(b,
            start=a[-1])`` is the stream of ``a`` followed by ``b``.

    Returns:
        The stream, byte for byte ``encode_sorted_integers(list(values))``
        for ``start=0``.

    Raises:
        TypeError: ``values`` is not such a buffer (the message says what it
            was and what is accepted).
        OverflowError: a value does not fit a signed 32-bit integer (the
            message names its index and value); ``start`` does not fit one.
    """

@overload
def decode(data: _Buffer, /, *, start: int = 0, out: None = None) -> array[int]: ...
@overload
def decode(data: _Buffer, /, *, start: int = 0, out: _Buffer) -> int:
    """Decode a stream into 32-bit integers.

    Args:
        data: a contiguous bytes-like object: bytes, bytearray, memoryview,
            mmap, a numpy uint8 array.
        start: where the running sum begins (the value before the first).
        out: a writable one-dimensional contiguous buffer of signed 32- or
            64-bit integers (``array`` 'i', 'l', 'q', numpy int32 or int64).

    Returns:
        Without ``out``, a new ``array.array('i')`` of the values. With
        ``out``, the number of values, which fill its first items.

    Raises:
        ValueError: the stream ends inside a varint ("Incomplete varint
            encountered."), which wins over every other error of the
            stream; ``out`` has too few items.
        OverflowError: a stored number is 2**31 or more.
        TypeError: ``data`` or ``out`` is not such a buffer.

    On any error nothing is returned and ``out`` is left as it was.
    """

def count(data: _Buffer, /) -> int:
    """The number of values in a stream, without decoding them.

    Raises:
        ValueError: the stream ends inside a varint.
    """

def simd_path() -> str:
    """The loops in use: "scalar", "sse4.1", "avx2", ...

    Picked at import from the running CPU, or from the environment variable
    TARNVALE_SIMD (a path name, or "best").
    """

def simd_paths() -> tuple[str, ...]:
    """The names of the paths this CPU can run, "scalar" first."""
