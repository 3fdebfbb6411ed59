"""What differs between the CPython versions, pinned per version.

Sub-interpreters are in test_import.py, the import under failing
allocations in test_memory_faults.py.
"""

import dis
import sys

import pytest

from tarnvale import quillseq

# The functions' code objects have the interpreter's empty body, which raises
# AssertionError at once. The instructions and the stack size are the same on
# every version; 3.13 renumbered the opcodes, so the bytes differ.
INSTRUCTIONS = [("RESUME", 0), ("LOAD_ASSERTION_ERROR", None), ("RAISE_VARARGS", 1)]
CODE_BYTES = {
    (3, 11): b"\x97\x00J\x00\x82\x01",
    (3, 12): b"\x97\x00J\x00\x82\x01",
    (3, 13): b"\x95\x00\x17\x00e\x01",
}


@pytest.mark.parametrize(
    "f",
    [quillseq.encode_sorted_integers, quillseq.decode_sorted_integers],
    ids=["encode", "decode"],
)
def test_code_object_body_on_this_version(f):
    code = f.__code__
    assert [(i.opname, i.arg) for i in dis.get_instructions(code)] == INSTRUCTIONS
    assert code.co_stacksize == 1
    assert code.co_code == CODE_BYTES[sys.version_info[:2]]


def test_function_type_dict_is_the_same_on_every_version():
    # On 3.13 the type's dict is made before PyType_Ready fills it; it must
    # end up holding exactly what the other versions' does.
    assert sorted(vars(type(quillseq.encode_sorted_integers))) == [
        "__annotations__",
        "__call__",
        "__closure__",
        "__code__",
        "__defaults__",
        "__delattr__",
        "__dict__",
        "__doc__",
        "__get__",
        "__getattribute__",
        "__globals__",
        "__kwdefaults__",
        "__module__",
        "__name__",
        "__qualname__",
        "__reduce__",
        "__repr__",
        "__setattr__",
    ]
