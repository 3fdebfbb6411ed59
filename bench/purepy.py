"""Plain pure-Python implementation of the quillseq stream format.

Used by bench/bench.py as a baseline contender and as a cross-check of the
extension's output.  It is written the way a careful Python programmer would
write it without tricks: one loop per direction, a bytearray for output.

Format: the first value, then each difference from its predecessor, taken in
signed 32-bit wrap-around arithmetic.  Every stored number is written as a
varint of 7-bit groups, least significant group first, bit 7 set on every
byte but the last.  Negative numbers are written through their 32-bit
two's-complement pattern, so they take 5 bytes.  Decoding raises
OverflowError for a stored number >= 2**31 and ValueError for a stream that
ends inside a varint; bits of an over-long varint beyond bit 31 are dropped.
"""

from __future__ import annotations

__all__ = ["encode_sorted_integers", "decode_sorted_integers"]

_MASK32 = 0xFFFFFFFF
_INT32_MIN = -(1 << 31)
_INT32_MAX = (1 << 31) - 1


def encode_sorted_integers(sorted_list: list) -> bytes:
    out = bytearray()
    append = out.append
    prev = 0
    for x in sorted_list:
        if not _INT32_MIN <= x <= _INT32_MAX:
            raise OverflowError("Python int too large to convert to C int")
        d = (x - prev) & _MASK32
        prev = x
        while d >= 0x80:
            append((d & 0x7F) | 0x80)
            d >>= 7
        append(d)
    return bytes(out)


def decode_sorted_integers(encoded: bytes) -> list[int]:
    if encoded and encoded[-1] & 0x80:
        raise ValueError("Incomplete varint encountered.")
    result: list[int] = []
    append = result.append
    acc = 0
    d = 0
    shift = 0
    for b in encoded:
        d |= (b & 0x7F) << shift
        if b & 0x80:
            shift += 7
            continue
        d &= _MASK32
        if d > _INT32_MAX:
            raise OverflowError("value too large to convert to int")
        acc = (acc + d) & _MASK32
        append(acc - (1 << 32) if acc > _INT32_MAX else acc)
        d = 0
        shift = 0
    return result
