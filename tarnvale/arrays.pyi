"""Sorted integer sets in typed buffers, in the stream format of tarnvale.quillseq.

The stream is the same as :mod:`tarnvale.quillseq` writes and reads: the first
value, then each difference from its predecessor (in signed 32-bit
wrap-around), each as a varint.
"""

import sys
from array import array
from typing import Any, Literal, TypeAlias, overload

if sys.version_info >= (3, 12):
    from collections.abc import Buffer
else:
    from typing_extensions import Buffer  # a dependency of the package on 3.11

# Every argument is taken through the buffer protocol, and nothing else.
# numpy's stubs declare ndarray.__buffer__ only for Python 3.12 and later;
# before that they name the buffer types one by one, and so does this stub
# for ndarray (without numpy installed the name is unknown, and any value
# passes on 3.11).
if sys.version_info >= (3, 12):
    _Buffer: TypeAlias = Buffer
else:
    from numpy import ndarray

    _Buffer: TypeAlias = Buffer | ndarray[Any, Any]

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
            was and what is accepted; an export that failed, as numpy's for
            datetime64, is its ``__cause__``).
        OverflowError: a value does not fit a signed 32-bit integer (the
            message names its index and value); ``start`` does not fit one.
        RuntimeError: another thread or process changed ``values`` during
            the call ("encode(): the buffer changed while it was being
            read").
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
        RuntimeError: another thread or process wrote into ``data`` during
            the call ("decode(): the buffer changed while it was being
            read").

    On the ValueError, OverflowError and TypeError above ``out`` is left as
    it was, also when ``data`` lies in ``out``'s own memory (the stream is
    then read from a copy). After the RuntimeError, any of ``out``'s first
    ``count(data)`` items (as counted at the start of the call) may hold a
    new value; nothing beyond them is written. A writer that goes unnoticed
    can leave a result decoded from a mixture of old and new bytes.
    """

def count(data: _Buffer, /) -> int:
    """The number of values in a stream, without decoding them.

    Raises:
        ValueError: the stream ends inside a varint.
        TypeError: ``data`` is not a contiguous bytes-like object.
    """

@overload
def intersect(
    *inputs: _Buffer, out: None = None, as_stream: Literal[False] = False
) -> array[int]: ...
@overload
def intersect(*inputs: _Buffer, out: _Buffer, as_stream: Literal[False] = False) -> int: ...
@overload
def intersect(*inputs: _Buffer, out: None = None, as_stream: Literal[True]) -> bytes: ...
@overload
def intersect(*inputs: _Buffer, out: None = None, as_stream: bool) -> array[int] | bytes:
    """The values in every input.

    Args:
        inputs: each a stream (a contiguous bytes-like object: bytes,
            bytearray, memoryview, mmap, a numpy uint8 array; int8 and uint8
            arrays are read as streams) or a one-dimensional integer array
            (item formats h, H, i, I, l, L, q, Q, every value within signed
            32-bit); streams and arrays mix freely. Each must be sorted
            (non-decreasing; a value may repeat).
        out: a writable one-dimensional contiguous buffer of signed 32- or
            64-bit integers (``array`` 'i', 'l', 'q', numpy int32 or int64).
        as_stream: return the result as a stream.

    Returns:
        A new ``array.array('i')``, strictly increasing (each value once).
        With ``out``, the number of values, which fill its first items. With
        ``as_stream=True``, the stream of the result (``encode(result)``).

    Raises:
        ValueError: an input is not sorted (the message names its argument
            position, from 1, and the index of its first value below its
            predecessor); a stream ends inside a varint ("Incomplete varint
            encountered.", looked for in every stream before anything
            else); ``out`` is too small (the message says how many items it
            needs; ``out`` is then left as it was).
        OverflowError: a stream's stored number is 2**31 or more; an array's
            value does not fit a signed 32-bit integer.
        TypeError: an input or ``out`` is not such a buffer; ``out`` given
            with ``as_stream=True``.
        RuntimeError: another thread or process changed an input during the
            call ("<function>(): the buffer changed while it was being
            read").

    After a ValueError or OverflowError about an input, ``out``'s first
    items may have been written, unless ``out`` is int64, misaligned,
    smaller than the largest possible result or in an input's memory (the
    result is then built apart and copied in at the end).
    """

@overload
def union(*inputs: _Buffer, out: None = None, as_stream: Literal[False] = False) -> array[int]: ...
@overload
def union(*inputs: _Buffer, out: _Buffer, as_stream: Literal[False] = False) -> int: ...
@overload
def union(*inputs: _Buffer, out: None = None, as_stream: Literal[True]) -> bytes: ...
@overload
def union(*inputs: _Buffer, out: None = None, as_stream: bool) -> array[int] | bytes:
    """The values in any input.

    Args:
        inputs: each a stream (a contiguous bytes-like object: bytes,
            bytearray, memoryview, mmap, a numpy uint8 array; int8 and uint8
            arrays are read as streams) or a one-dimensional integer array
            (item formats h, H, i, I, l, L, q, Q, every value within signed
            32-bit); streams and arrays mix freely. Each must be sorted
            (non-decreasing; a value may repeat).
        out: a writable one-dimensional contiguous buffer of signed 32- or
            64-bit integers (``array`` 'i', 'l', 'q', numpy int32 or int64).
        as_stream: return the result as a stream.

    Returns:
        A new ``array.array('i')``, strictly increasing (each value once).
        With ``out``, the number of values, which fill its first items. With
        ``as_stream=True``, the stream of the result (``encode(result)``).

    Raises:
        ValueError: an input is not sorted (the message names its argument
            position, from 1, and the index of its first value below its
            predecessor); a stream ends inside a varint ("Incomplete varint
            encountered.", looked for in every stream before anything
            else); ``out`` is too small (the message says how many items it
            needs; ``out`` is then left as it was).
        OverflowError: a stream's stored number is 2**31 or more; an array's
            value does not fit a signed 32-bit integer.
        TypeError: an input or ``out`` is not such a buffer; ``out`` given
            with ``as_stream=True``.
        RuntimeError: another thread or process changed an input during the
            call ("<function>(): the buffer changed while it was being
            read").

    After a ValueError or OverflowError about an input, ``out``'s first
    items may have been written, unless ``out`` is int64, misaligned,
    smaller than the largest possible result or in an input's memory (the
    result is then built apart and copied in at the end).
    """

@overload
def difference(
    first: _Buffer, /, *others: _Buffer, out: None = None, as_stream: Literal[False] = False
) -> array[int]: ...
@overload
def difference(
    first: _Buffer, /, *others: _Buffer, out: _Buffer, as_stream: Literal[False] = False
) -> int: ...
@overload
def difference(
    first: _Buffer, /, *others: _Buffer, out: None = None, as_stream: Literal[True]
) -> bytes: ...
@overload
def difference(
    first: _Buffer, /, *others: _Buffer, out: None = None, as_stream: bool
) -> array[int] | bytes:
    """The values of ``first`` in none of ``others``.

    Args:
        first, others: each a stream (a contiguous bytes-like object: bytes,
            bytearray, memoryview, mmap, a numpy uint8 array; int8 and uint8
            arrays are read as streams) or a one-dimensional integer array
            (item formats h, H, i, I, l, L, q, Q, every value within signed
            32-bit); streams and arrays mix freely. Each must be sorted
            (non-decreasing; a value may repeat).
        out: a writable one-dimensional contiguous buffer of signed 32- or
            64-bit integers (``array`` 'i', 'l', 'q', numpy int32 or int64).
        as_stream: return the result as a stream.

    Returns:
        A new ``array.array('i')``, strictly increasing (each value once).
        With ``out``, the number of values, which fill its first items. With
        ``as_stream=True``, the stream of the result (``encode(result)``).

    Raises:
        ValueError: an input is not sorted (the message names its argument
            position, from 1, and the index of its first value below its
            predecessor); a stream ends inside a varint ("Incomplete varint
            encountered.", looked for in every stream before anything
            else); ``out`` is too small (the message says how many items it
            needs; ``out`` is then left as it was).
        OverflowError: a stream's stored number is 2**31 or more; an array's
            value does not fit a signed 32-bit integer.
        TypeError: an input or ``out`` is not such a buffer; ``out`` given
            with ``as_stream=True``.
        RuntimeError: another thread or process changed an input during the
            call ("<function>(): the buffer changed while it was being
            read").

    After a ValueError or OverflowError about an input, ``out``'s first
    items may have been written, unless ``out`` is int64, misaligned,
    smaller than the largest possible result or in an input's memory (the
    result is then built apart and copied in at the end).
    """

def intersect_count(*inputs: _Buffer) -> int:
    """The number of values in every input, without building them.

    Inputs and errors as for :func:`intersect`.
    """

def union_count(*inputs: _Buffer) -> int:
    """The number of values in any input, without building them.

    Inputs and errors as for :func:`union`.
    """

def difference_count(first: _Buffer, /, *others: _Buffer) -> int:
    """The number of values of ``first`` in none of ``others``, without
    building them.

    Inputs and errors as for :func:`difference`.
    """

def simd_path() -> str:
    """The loops in use: "scalar", "sse4.1", "avx2", "avx512", ...

    Picked at import from the running CPU, or from the environment variable
    TARNVALE_SIMD (a path name, or "best").
    """

def simd_paths() -> tuple[str, ...]:
    """The names of the paths this CPU can run, "scalar" first."""
