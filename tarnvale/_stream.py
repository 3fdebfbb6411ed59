"""Python-side reading of encoded streams: chunking and diagnostics.

The codecs are the extension modules.  This module looks at the byte
structure of a stream: where it can be cut into pieces that decode on their
own (after a byte with bit 7 clear), how long each varint is, and, once a
codec has refused a stream, where the fault is.  A varint is a run of bytes
with bit 7 set followed by one byte with bit 7 clear.
"""

from __future__ import annotations

import re
from collections import Counter
from collections.abc import Iterator
from typing import NamedTuple, Protocol

INT32_LIMIT = 2**31

# One whole varint: any continuation bytes, then the final byte.
_VARINT = re.compile(rb"[\x80-\xff]*[\x00-\x7f]")
# A varint of five or more bytes: the only ones that can hold 2**31 or more.
_LONG_VARINT = re.compile(rb"[\x80-\xff]{4,}[\x00-\x7f]")
_CONTINUATION_BYTES = bytes(range(0x80, 0x100))
# Maps every byte to 1 (bit 7 set: more bytes follow) or 0 (the last byte of
# a varint).  In that image a varint of n bytes is n-1 ones and a zero, so
# counting substrings gives the length histogram without a Python loop.
_AS_FLAGS = bytes(b >> 7 for b in range(256))

# A varint longer than this, still open at the end of a piece, is shortened
# to an equivalent one so that a long run of continuation bytes is not held
# whole: bits from the sixth byte on land at 35 and above, which the decoder
# drops, so the first five bytes and a final zero byte hold the same number.
_LONG_CARRY = 64


class Readable(Protocol):
    def read(self, n: int, /) -> bytes: ...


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


def add_varint_lengths(histogram: dict[int, int], data: bytes) -> None:
    """Add the lengths of the varints of `data` (whole varints only) to `histogram`."""
    flags = data.translate(_AS_FLAGS)
    at_least = flags.count(b"\x00")  # varints of 1 byte or more
    length = 1
    while at_least:
        longer = flags.count(b"\x01" * length + b"\x00")
        if at_least - longer:
            histogram[length] = histogram.get(length, 0) + at_least - longer
        at_least = longer
        length += 1


def has_long_varint(data: bytes) -> bool:
    """Whether `data` holds a varint of five bytes or more (a quick test)."""
    return b"\x01\x01\x01\x01" in data.translate(_AS_FLAGS)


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


def truncation_fault(offset: int, position: int, length: int) -> StreamFault:
    """The fault of a stream whose last `length` bytes, from `offset`, are an unfinished varint."""
    return StreamFault(
        offset,
        position,
        f"the stream ends inside a varint ({length} byte"
        f"{'s' if length != 1 else ''} with bit 7 set and no final byte)",
    )


def overflow_fault(data: bytes, offset: int = 0, position: int = 0) -> StreamFault | None:
    """The first number of 2**31 or more among the whole varints of `data`.

    `data` is a piece of a stream that starts at byte `offset` with the
    `position`-th number; the fault is placed in the whole stream.
    """
    for match in _LONG_VARINT.finditer(data):
        value = varint_value(match.group())
        if value >= INT32_LIMIT:
            index = position + _numbers_before(data, match.start())
            if index == 0:
                what = "the first number"
                cause = "a negative first value is stored this way"
            else:
                what = f"the {_ordinal(index + 1)} number"
                cause = f"a step of {value - 2**32:,}: the list was not sorted"
            return StreamFault(
                offset + match.start(), index, f"{what} is {value:,}, 2^31 or more ({cause})"
            )
    return None


class StreamPiece(NamedTuple):
    data: bytes  # whole varints only
    offset: int  # byte offset in the stream of data[0]
    position: int  # 0-based position in the stream of the first number in data
    # A long varint at the start of `data` stands shortened for `dropped`
    # bytes more in the stream (0 when not): offsets past it shift by that.
    dropped: int


def piece_fault(piece: StreamPiece) -> StreamFault | None:
    """The first number of 2**31 or more in `piece`, placed in the whole stream."""
    data, offset, position, dropped = piece
    if not dropped:
        return overflow_fault(data, offset, position)
    return overflow_fault(data[:6], offset, position) or overflow_fault(
        data[6:], offset + 6 + dropped, position + 1
    )


class StreamEnd(NamedTuple):
    size: int  # bytes read in all
    numbers: int  # whole varints in all
    truncated: StreamFault | None  # the stream ends inside a varint


def stream_pieces(source: Readable, piece_size: int) -> Iterator[StreamPiece | StreamEnd]:
    """Read `source` in pieces of about `piece_size` bytes, each cut after a final byte.

    Yields StreamPiece values, then one StreamEnd.  Memory stays within a
    few pieces whatever the stream's size, however long its varints.
    """
    carry = b""  # bytes of an unfinished varint, from the last piece
    carry_offset = 0  # stream offset of carry[0]
    carry_dropped = 0  # bytes of a long unfinished varint not held in carry
    numbers = 0
    size = 0
    while True:
        block = source.read(piece_size)
        if not block:
            break
        size += len(block)
        data = carry + block if carry else block
        cut = len(data.rstrip(_CONTINUATION_BYTES))
        if cut == 0:
            # Still inside one varint: keep it short (see _LONG_CARRY).
            carry = data
            if len(carry) > _LONG_CARRY:
                carry_dropped += len(carry) - 5
                carry = carry[:5]
            continue
        piece = data[:cut]
        carry = data[cut:]
        if carry_dropped:
            # The shortened varint's final byte has arrived: its bits land at
            # 35 and above, so a zero stands for it.
            first_end = piece.translate(_AS_FLAGS).index(b"\x00")
            dropped = carry_dropped + first_end - 5
            piece = piece[:5] + b"\x00" + piece[first_end + 1 :]
        else:
            dropped = 0
        count = len(piece.translate(None, _CONTINUATION_BYTES))
        yield StreamPiece(piece, carry_offset, numbers, dropped)
        numbers += count
        carry_offset += len(piece) + dropped
        carry_dropped = 0
        if len(carry) > _LONG_CARRY:
            carry_dropped = len(carry) - 5
            carry = carry[:5]
    truncated = None
    if carry:
        truncated = truncation_fault(carry_offset, numbers, len(carry) + carry_dropped)
    yield StreamEnd(size, numbers, truncated)
