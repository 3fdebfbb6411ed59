"""What a caller sees of the two function objects."""

import copy
import ctypes
import inspect
import pickle
import re
import types
import weakref

import pytest

from tarnvale import quillseq

enc = quillseq.encode_sorted_integers
dec = quillseq.decode_sorted_integers

ENC_DOC = (
    "\n"
    "    Encodes a sorted list of integers using delta encoding and varint encoding.\n"
    "\n"
    "    Args:\n"
    "        sorted_list: A sorted list of unique positive integers.\n"
    "\n"
    "    Returns:\n"
    "        A bytes object representing the encoded list.\n"
    "    "
)
DEC_DOC = (
    "\n"
    "    Decodes a bytes object that was encoded using delta+varint encoding back into\n"
    "    a sorted list of integers.\n"
    "\n"
    "    Args:\n"
    "        encoded: The byte string representing the delta+varint encoded integers.\n"
    "\n"
    "    Returns:\n"
    "        The decoded sorted list of integers.\n"
    "    "
)

FUNCS = [
    pytest.param(enc, "encode_sorted_integers", "sorted_list", 76, ENC_DOC, id="encode"),
    pytest.param(dec, "decode_sorted_integers", "encoded", 93, DEC_DOC, id="decode"),
]


@pytest.fixture(params=[enc, dec], ids=["encode", "decode"])
def func(request):
    """One of the functions; its writable attributes are restored afterwards."""
    f = request.param
    saved = {a: getattr(f, a) for a in ("__name__", "__qualname__", "__module__", "__doc__")}
    saved_dict = dict(f.__dict__)
    yield f
    for attr, value in saved.items():
        setattr(f, attr, value)
    f.__dict__.clear()
    f.__dict__.update(saved_dict)


def test_docstrings_exact():
    assert len(ENC_DOC) == 228 and len(DEC_DOC) == 269
    assert enc.__doc__ == ENC_DOC
    assert dec.__doc__ == DEC_DOC


@pytest.mark.parametrize("f, name, param, line, doc", FUNCS)
def test_identity_attributes(f, name, param, line, doc):
    assert f.__name__ == name
    assert f.__qualname__ == name
    assert f.__module__ == "tarnvale.quillseq"
    assert f.__globals__ is vars(quillseq)
    assert f.__defaults__ is None
    assert f.__kwdefaults__ is None
    assert f.__closure__ is None
    assert str(inspect.signature(f)) == f"({param})"
    assert callable(f)


@pytest.mark.parametrize("f, name, param, line, doc", FUNCS)
def test_code_object(f, name, param, line, doc):
    code = f.__code__
    assert isinstance(code, types.CodeType)
    assert code is f.__code__
    assert code.co_name == name
    assert code.co_qualname == name
    assert code.co_filename == "tarnvale/quillseq.cpp"
    assert code.co_firstlineno == line
    assert code.co_varnames == (param,)
    assert (code.co_argcount, code.co_posonlyargcount, code.co_kwonlyargcount) == (1, 0, 0)
    assert code.co_nlocals == 1
    assert code.co_flags == 3
    # The body is the interpreter's own empty code, which raises at once.
    body = interpreter_empty_code(line)
    assert code.co_code == body.co_code != b""
    assert code.co_stacksize == body.co_stacksize
    assert code.co_linetable == body.co_linetable
    assert code.co_exceptiontable == b""
    assert code.co_consts == ()
    assert code.co_names == ()
    assert code.co_freevars == () and code.co_cellvars == ()


def interpreter_empty_code(line):
    """The code object that the interpreter's PyCode_NewEmpty makes."""
    new_empty = ctypes.pythonapi.PyCode_NewEmpty
    new_empty.restype = ctypes.py_object
    new_empty.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int]
    return new_empty(b"tarnvale/quillseq.cpp", b"f", line)


def test_running_the_code_object_raises_instead_of_crashing(run_python):
    proc = run_python(
        """
        import types
        from tarnvale.quillseq import encode_sorted_integers as enc, decode_sorted_integers as dec
        for f, arg in ((enc, [1]), (dec, b"\\x01")):
            try:
                types.FunctionType(f.__code__, {})(arg)
            except AssertionError:
                print("AssertionError")
            try:
                exec(f.__code__)
            except TypeError as e:
                print(e)
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "AssertionError",
        "encode_sorted_integers() missing 1 required positional argument: 'sorted_list'",
        "AssertionError",
        "decode_sorted_integers() missing 1 required positional argument: 'encoded'",
    ]


# A finaliser that runs in the same collection reaches the function object
# through a weak reference made after the collector found the cycle, while
# (or after) the collector clears it. What it reads must be sane.
CLEARED_FUNCTION = """
import copy, gc, inspect, weakref
from tarnvale import quillseq as q
f = q.encode_sorted_integers
del q.encode_sorted_integers           # only the cycle below keeps f alive
class Z:
    def __del__(self):
        g = self.wr()
        print(repr(eval({action!r})), flush=True)
class X:
    def __del__(self):                 # runs in the collector's finaliser phase
        self.z = Z(); self.z.wr = weakref.ref(self.f)
x = X(); x.f = f; f.x = x              # f -> f.__dict__ -> x -> f
del x, f
gc.collect()
print("survived")
"""


@pytest.mark.parametrize(
    "action, cleared, intact",
    [
        ("g.__qualname__", "''", "'encode_sorted_integers'"),
        ("g.__name__", "''", "'encode_sorted_integers'"),
        ("g.__module__", "None", "'tarnvale.quillseq'"),
        ("g.__globals__ is None", "True", "False"),
        ("g.__reduce__()", "''", "'encode_sorted_integers'"),
        ("repr(g).split(' at ')[0]", "'<function '", "'<function encode_sorted_integers'"),
        ("g.__code__.co_varnames", "('sorted_list',)", "('sorted_list',)"),
        ("str(inspect.signature(g))", "'(sorted_list)'", "'(sorted_list)'"),
        ("copy.copy(g) is g", "True", "True"),
        ("g.__doc__.split()[0]", "'Encodes'", "'Encodes'"),
        ("g.__annotations__", "{}", "{}"),
        ("g([3, 5])", "b'\\x03\\x02'", "b'\\x03\\x02'"),
    ],
)
def test_function_object_cleared_by_the_collector_stays_safe(run_python, action, cleared, intact):
    proc = run_python(CLEARED_FUNCTION.format(action=action))
    assert proc.returncode == 0, proc.stderr
    shown, last = proc.stdout.splitlines()
    assert last == "survived"
    assert shown in (cleared, intact)


def test_collector_clears_the_function_before_the_finaliser_reads_it(run_python):
    # The order that made the reads above dangerous: the cleared state is what
    # the finaliser sees (names empty, the code object kept).
    proc = run_python(CLEARED_FUNCTION.format(action="(g.__qualname__, g.__code__.co_name)"))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["('', 'encode_sorted_integers')", "survived"]


def test_argument_freed_by_a_misbehaving_caller_is_held_by_the_call(run_python):
    # functools.partial lends its stored arguments to the call; replacing its
    # state from an element's __int__ drops the last other reference to the
    # list while the encoder reads it. The debug allocator poisons freed
    # memory, so reading it would give wrong bytes or crash.
    proc = run_python(
        """
        import functools
        from tarnvale.quillseq import encode_sorted_integers as enc
        class Element:
            def __int__(self):
                call.__setstate__((enc, ([7],), {}, None))
                return 5
        call = functools.partial(enc, [Element()] + list(range(10, 2000, 10)))
        print(call().hex() == enc([5] + list(range(10, 2000, 10))).hex())
        """,
        "-X",
        "dev",
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "True\n"


def test_both_share_the_module_s_own_function_type():
    assert type(enc) is type(dec)
    assert type(enc) not in (types.FunctionType, types.BuiltinFunctionType, types.MethodType)
    assert not isinstance(enc, (types.FunctionType, types.BuiltinFunctionType))


def test_repr_shows_qualname_and_address(func):
    addresses = [int(h, 16) for h in re.findall(r"0x([0-9a-fA-F]+)", repr(func))]
    assert func.__qualname__ in repr(func)
    assert id(func) in addresses
    func.__qualname__ = "Holder.method"
    assert "Holder.method" in repr(func)


def test_annotations_are_one_empty_dict(func):
    ann = func.__annotations__
    assert type(ann) is dict and ann == {}
    assert func.__annotations__ is ann


def test_attribute_dictionary(func):
    d = func.__dict__
    assert type(d) is dict
    assert func.__dict__ is d
    func.tag = 17
    assert func.tag == 17 and d["tag"] == 17 and vars(func) is d
    replacement = {"other": 1}
    func.__dict__ = replacement
    assert func.__dict__ is replacement and func.other == 1
    assert not hasattr(func, "tag")


@pytest.mark.parametrize(
    "action, message",
    [
        (lambda f: setattr(f, "__name__", 5), "__name__ must be set to a string object"),
        (lambda f: setattr(f, "__qualname__", None), "__qualname__ must be set to a string object"),
        (lambda f: setattr(f, "__dict__", [1]), "setting function's dictionary to a non-dict"),
        (lambda f: delattr(f, "__dict__"), "function's dictionary may not be deleted"),
    ],
    ids=["name", "qualname", "dict", "del-dict"],
)
def test_attribute_assignment_errors(func, action, message):
    before = func.__name__, func.__qualname__, func.__dict__
    with pytest.raises(TypeError) as info:
        action(func)
    assert str(info.value) == message
    assert (func.__name__, func.__qualname__, func.__dict__) == before


def test_writable_attributes(func):
    original_qualname = func.__qualname__
    func.__name__ = "nm"
    assert func.__name__ == "nm" and func.__qualname__ == original_qualname
    func.__qualname__ = "Q.nm"
    assert func.__qualname__ == "Q.nm"
    func.__module__ = "elsewhere"
    assert func.__module__ == "elsewhere"
    func.__doc__ = "new doc"
    assert func.__doc__ == "new doc"
    del func.__doc__
    assert func.__doc__ is None
    # The renamed function still works.
    arg = [] if func is enc else b""
    assert func(arg) == (b"" if func is enc else [])


@pytest.mark.parametrize("f", [enc, dec], ids=["encode", "decode"])
def test_pickle_and_copy_give_the_function_itself(f):
    assert f.__reduce__() == f.__qualname__
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(f, protocol)) is f
        restored = pickle.loads(pickle.dumps({"fs": [f, f]}, protocol))
        assert restored["fs"][0] is f and restored["fs"][1] is f
    assert copy.copy(f) is f
    assert copy.deepcopy(f) is f
    assert copy.deepcopy([f])[0] is f


@pytest.mark.parametrize("f", [enc, dec], ids=["encode", "decode"])
def test_weak_reference(f):
    ref = weakref.ref(f)
    assert ref() is f
    registry = weakref.WeakSet([f])
    assert f in registry


class Holder:
    encode = enc
    decode = dec


def test_binds_like_a_python_function_as_class_attribute(entries_of):
    holder = Holder()
    assert Holder.encode is enc and Holder.decode is dec
    bound = holder.encode
    assert isinstance(bound, types.MethodType)
    assert bound.__self__ is holder and bound.__func__ is enc
    assert enc.__get__(None, Holder) is enc
    # The instance is passed as the single argument.
    with pytest.raises(TypeError) as info:
        holder.encode()
    assert str(info.value) == (
        "Argument 'sorted_list' has incorrect type (expected list, got Holder)"
    )
    with pytest.raises(TypeError) as info:
        holder.decode(b"")
    assert str(info.value) == (
        "decode_sorted_integers() takes exactly 1 positional argument (2 given)"
    )
    assert entries_of(info.value) == [("tarnvale.quillseq.decode_sorted_integers", 93)]


def test_bound_to_a_list_instance_encodes_it():
    class Seq(list):
        pass

    bound = enc.__get__([1, 2, 3], list)
    assert bound() == b"\x01\x01\x01"
    with pytest.raises(TypeError, match=r"got Seq\)"):
        enc.__get__(Seq([1]), Seq)()
