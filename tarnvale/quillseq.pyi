"""Delta + varint encoding of sorted lists of 32-bit integers.

A stream holds the first value, then each difference from its predecessor
(in signed 32-bit wrap-around arithmetic), each as a varint: 7-bit groups,
least significant first, bit 7 set on every byte but the last.
"""

from typing import Any, SupportsInt, TypeVar

# Any element type with __int__ will do, int and bool first of all, but also
# float (truncated towards zero) or numpy integers.  A type variable rather
# than list[SupportsInt]: list is invariant, so list[int] would not match that.
_IntLike = TypeVar("_IntLike", bound=SupportsInt)

__test__: dict[str, Any]

def encode_sorted_integers(sorted_list: list[_IntLike]) -> bytes:
    """Encode a sorted list of integers as one byte stream.

    Args:
        sorted_list: an exact ``list`` (not a subclass or other sequence) of
            objects with ``__int__``, each converted to a signed 32-bit int.
            A ``float`` is truncated toward zero without a word
            (``[1.9, 2.1]`` encodes as ``[1, 2]``), where
            ``tarnvale.arrays.encode`` refuses a float buffer with TypeError
            and the command line refuses ``3.5``: round or check floats
            first where a fraction would be a mistake.
            A sorted list of values in [0, 2**31) always decodes back.  A
            list that is not sorted, or starts with a negative value, still
            encodes, but its stream in general does not decode.

    Returns:
        The stream: empty for an empty list, else 1 to 5 bytes per element.

    Raises:
        TypeError: ``sorted_list`` is not a list ("Argument 'sorted_list' has
            incorrect type (expected list, got X)"), or holds an element
            without ``__int__`` ("an integer is required").  None gets past
            the argument check but always fails, with TypeError ("object of
            type 'NoneType' has no len()"), so the stub leaves it out.
        OverflowError: an element does not fit a signed 32-bit int
            ("value too large to convert to int").
    """

def decode_sorted_integers(encoded: bytes) -> list[int]:
    """Decode a stream made by :func:`encode_sorted_integers`.

    Args:
        encoded: an exact ``bytes`` object (not bytearray or memoryview).

    Returns:
        The list of integers; empty for an empty stream.

    Raises:
        TypeError: ``encoded`` is not bytes ("Argument 'encoded' has
            incorrect type (expected bytes, got X)"); None, as for
            :func:`encode_sorted_integers`.
        ValueError: the stream ends inside a varint
            ("Incomplete varint encountered.").
        OverflowError: a stored number is 2**31 or more, as for an unsorted
            list or a negative first value ("value too large to convert to
            int").
    """
