"""Pure-Python model of tarnvale.quillseq, used as an oracle by the tests.

It produces the same results as the extension and raises the same exception
types with the same messages, and it converts elements in the same order and
the same number of times.
"""

import warnings

INT32_MIN = -(2**31)
INT32_MAX = 2**31 - 1
INT64_MIN = -(2**63)
INT64_MAX = 2**63 - 1
MASK32 = 0xFFFFFFFF

_HEAPTYPE = 1 << 9


def tp_name(cls):
    """The name the interpreter's C code uses for a type in messages."""
    if cls.__flags__ & _HEAPTYPE or cls.__module__ == "builtins":
        return cls.__name__
    return f"{cls.__module__}.{cls.__name__}"


def wrap32(value):
    """Low 32 bits of value, read as a signed 32-bit number."""
    value &= MASK32
    return value - 2**32 if value > INT32_MAX else value


def _int_value_to_int32(value):
    if not INT64_MIN <= value <= INT64_MAX:
        raise OverflowError("Python int too large to convert to C long")
    if not INT32_MIN <= value <= INT32_MAX:
        raise OverflowError("value too large to convert to int")
    return value


_NO_SLOT = object()


def _find_int_slot(cls):
    # Any class attribute named __int__ fills the slot, even None: calling
    # the slot then fails with the attribute's own error.
    for klass in cls.__mro__:
        if "__int__" in vars(klass):
            return vars(klass)["__int__"]
    return _NO_SLOT


def as_int32(obj):
    cls = type(obj)
    if issubclass(cls, int):
        # The stored value; an int subclass's own __int__ is not consulted.
        return _int_value_to_int32(int.__int__(obj))
    slot = _find_int_slot(cls)
    if slot is _NO_SLOT:
        raise TypeError("an integer is required")
    if hasattr(type(slot), "__get__"):
        result = slot.__get__(obj, cls)()
    else:
        result = slot(obj)
    rcls = type(result)
    if rcls is int:
        return _int_value_to_int32(result)
    if issubclass(rcls, int):
        warnings.warn(
            f"__int__ returned non-int (type {tp_name(rcls)[:200]}).  The ability "
            "to return an instance of a strict subclass of int is deprecated, "
            "and may be removed in a future version of Python.",
            DeprecationWarning,
            stacklevel=2,
        )
        return _int_value_to_int32(int.__int__(result))
    raise TypeError(f"__int__ returned non-int (type {tp_name(rcls)[:200]})")


def varint(number):
    """Shortest varint of an unsigned 32-bit number."""
    out = bytearray()
    number &= MASK32
    while True:
        group = number & 0x7F
        number >>= 7
        if number:
            out.append(group | 0x80)
        else:
            out.append(group)
            return bytes(out)


def _argument_error(param, expected, obj):
    return TypeError(
        f"Argument '{param}' has incorrect type "
        f"(expected {expected}, got {tp_name(type(obj))[:200]})"
    )


def encode(sorted_list):
    if sorted_list is not None and type(sorted_list) is not list:
        raise _argument_error("sorted_list", "list", sorted_list)
    if sorted_list is None:
        raise TypeError("object of type 'NoneType' has no len()")
    if len(sorted_list) == 0:
        return b""
    first = sorted_list[0]
    deltas = [first]
    prev_val = as_int32(first)
    n = len(sorted_list)
    for i in range(1, n):
        element = sorted_list[i]  # IndexError "list index out of range"
        current_val = as_int32(element)
        deltas.append(wrap32(current_val - prev_val))
        prev_val = current_val
    out = bytearray()
    for entry in deltas:
        out += varint(as_int32(entry))
    return bytes(out)


def read_varints(encoded):
    """The unsigned values of the varints of a stream, in order."""
    values = []
    index = 0
    while index < len(encoded):
        result = 0
        shift = 0
        while True:
            if index >= len(encoded):
                raise ValueError("Incomplete varint encountered.")
            byte_val = encoded[index]
            index += 1
            if shift < 32:
                result |= ((byte_val & 0x7F) << shift) & MASK32
            if not byte_val & 0x80:
                break
            shift += 7
        values.append(result)
    return values


def decode(encoded):
    if encoded is not None and type(encoded) is not bytes:
        raise _argument_error("encoded", "bytes", encoded)
    if encoded is None:
        raise TypeError("object of type 'NoneType' has no len()")
    deltas = read_varints(encoded)
    result = []
    current_val = 0
    for k, entry in enumerate(deltas):
        if entry > INT32_MAX:
            raise OverflowError("value too large to convert to int")
        current_val = entry if k == 0 else wrap32(current_val + entry)
        result.append(current_val)
    return result
