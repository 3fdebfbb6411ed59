"""Python-side reading of an encoded stream, for diagnostics only.

The codec itself is :mod:`tarnvale.quillseq`.  This module only looks at the
byte structure of a stream: how long each varint is, and, once the extension
has refused a stream, where the fault is.  A varint is a run of bytes with
bit 7 set followed by one byte with bit 7 clear.
"""

from __future__ import annotations

import re
from collections import Counter
from typing import NamedTuple

INT32_LIMIT = 2**31

# One whole varint: any continuation bytes, then the final byte.
_VARINT = re.compile(rb"[\x80-\xff]*[\x00-\x7f]")
# A varint of five or more bytes: the only ones that can hold 2**31 or more.
_LONG_VARINT = re.compile(rb"[\x80-\xff]{4,}[\x00-\x7f]")
_CONTINUATION_BYTES = bytes(range(0x80, 0x100))


class StreamFault(NamedTuple):
    offset: int  # byte offset where the faulty varint starts
    position: int  # 0-based position of that number in the stream
    message: str  # what is wrong, without the location


def varint_value(chunk: bytes) -> int:
    """The 32-bit number a whole varint holds, as the decoder reads it.

    The decoder accepts varints longer than five bytes and drops every bit
    that would land at position 32 or above.
    """
    # Bytes from the sixth on only add bits at 35 and above.
    whole = sum((byte & 0x7F) << (7 * i) for i, byte in enumerate(chunk[:5]))
    return whole & 0xFFFFFFFF


def varint_lengths(data: bytes) -> dict[int, int]:
    """Histogram {length in bytes: count} of the complete varints in `data`."""
    return dict(sorted(Counter(map(len, _VARINT.findall(data))).items()))


def _numbers_before(data: bytes, offset: int) -> int:
    # Every number ends with exactly one byte that has bit 7 clear.
    return len(data[:offset].translate(None, _CONTINUATION_BYTES))


def _ordinal(n: int) -> str:
    # 2nd, 3rd, 11th, 12th, 21st, ...
    if 10 <= n % 100 <= 20:
        suffix = "th"
    else:
        suffix = {1: "st", 2: "nd", 3: "rd"}.get(n % 10, "th")
    return f"{n:,}{suffix}"


def find_fault(data: bytes) -> StreamFault | None:
    """The first fault that keeps `data` from decoding, if any.

    Checks in the decoder's order: a stream that ends inside a varint fails
    as a whole, before any number is read; otherwise the first stored number
    of 2**31 or more is the fault.
    """
    # Continuation bytes at the very end: a varint the stream cut short.
    tail_start = len(data.rstrip(_CONTINUATION_BYTES))
    if tail_start < len(data):
        length = len(data) - tail_start
        return StreamFault(
            tail_start,
            _numbers_before(data, tail_start),
            f"the stream ends inside a varint ({length} byte"
            f"{'s' if length != 1 else ''} with bit 7 set and no final byte)",
        )
    for match in _LONG_VARINT.finditer(data):
        value = varint_value(match.group())
        if value >= INT32_LIMIT:
            index = _numbers_before(data, match.start())
            if index == 0:
                what = "the first number"
                cause = "a negative first value is stored this way"
            else:
                what = f"the {_ordinal(index + 1)} number"
                cause = f"a step of {value - 2**32:,}: the list was not sorted"
            return StreamFault(match.start(), index, f"{what} is {value:,}, 2^31 or more ({cause})")
    return None
