"""Importing the module: its namespace, its single export and the import rules."""

import builtins
import struct
import sys

import pytest

from tarnvale import quillseq


def test_namespace_holds_exactly_the_functions_and_module_dunders():
    ns = vars(quillseq)
    assert set(ns) == {
        "__name__",
        "__doc__",
        "__package__",
        "__loader__",
        "__spec__",
        "__file__",
        "__builtins__",
        "__test__",
        "encode_sorted_integers",
        "decode_sorted_integers",
    }
    assert quillseq.__doc__ is None
    assert type(quillseq.__test__) is dict and quillseq.__test__ == {}
    assert quillseq.__builtins__ is builtins
    assert quillseq.__name__ == "tarnvale.quillseq"
    assert quillseq.__package__ == "tarnvale"
    assert not hasattr(quillseq, "__path__")
    spec = quillseq.__spec__
    assert spec.name == "tarnvale.quillseq"
    assert quillseq.__loader__ is spec.loader
    assert quillseq.__file__ == spec.origin
    assert sys.modules["tarnvale.quillseq"] is quillseq


def _exported_functions(path):
    """Names of the defined global function symbols in an ELF64 dynamic symbol table."""
    with open(path, "rb") as fh:
        data = fh.read()
    assert data[:4] == b"\x7fELF" and data[4] == 2 and data[5] == 1  # 64-bit LE
    (shoff,) = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x3A)
    sections = [
        struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize) for i in range(shnum)
    ]
    names = set()
    for _name, sh_type, _f, _a, offset, size, link, _i, _al, entsize in sections:
        if sh_type != 11:  # SHT_DYNSYM
            continue
        strtab_offset = sections[link][4]
        for pos in range(offset, offset + size, entsize):
            st_name, st_info, _other, st_shndx = struct.unpack_from("<IBBH", data, pos)
            bind, kind = st_info >> 4, st_info & 0xF
            if st_shndx != 0 and bind in (1, 2) and kind in (2, 10):  # FUNC, IFUNC
                end = data.index(b"\0", strtab_offset + st_name)
                names.add(data[strtab_offset + st_name : end].decode())
    return names


def test_only_the_init_function_is_exported():
    assert _exported_functions(quillseq.__file__) == {"PyInit_quillseq"}


OWN_REFUSAL = (
    "ImportError Interpreter change detected - this module can only be "
    "loaded into one interpreter per process."
)
CPYTHON_REFUSAL = "ImportError module tarnvale.quillseq does not support loading in subinterpreters"

# How each kind of sub-interpreter is made, on the running version, and
# which refusal it meets. A legacy sub-interpreter never checks extensions,
# so the module's own check answers. From 3.12 on, one that checks
# (isolated, or sharing the GIL but checking) meets the module's
# Py_mod_multiple_interpreters slot and CPython refuses it before the
# module's create slot runs.
RUN_IN = "assert _testcapi.run_in_subinterp(CODE) == 0"
if sys.version_info >= (3, 13):
    SUBINTERPRETERS = {
        "legacy": ("import _testcapi", RUN_IN, OWN_REFUSAL),
        "isolated": (
            "import _interpreters as I",
            "s = I.create('isolated'); assert I.exec(s, CODE) is None; I.destroy(s)",
            CPYTHON_REFUSAL,
        ),
        "shared-gil-checking": (
            "import _interpreters as I",
            "s = I.create(I.new_config('legacy', check_multi_interp_extensions=True)); "
            "assert I.exec(s, CODE) is None; I.destroy(s)",
            CPYTHON_REFUSAL,
        ),
    }
elif sys.version_info >= (3, 12):
    SUBINTERPRETERS = {
        "legacy": ("import _testcapi", RUN_IN, OWN_REFUSAL),
        "isolated": (
            "import _xxsubinterpreters as I",
            "s = I.create(isolated=True); assert I.run_string(s, CODE) is None; I.destroy(s)",
            CPYTHON_REFUSAL,
        ),
        "shared-gil-checking": (
            "import _testcapi",
            "assert _testcapi.run_in_subinterp_with_config(CODE, use_main_obmalloc=True, "
            "allow_fork=True, allow_exec=True, allow_threads=True, allow_daemon_threads=True, "
            "check_multi_interp_extensions=True, gil=1) == 0",  # 1: shared GIL
            CPYTHON_REFUSAL,
        ),
    }
else:
    SUBINTERPRETERS = {
        "legacy": ("import _testcapi", RUN_IN, OWN_REFUSAL),
        "xxsubinterpreters": (
            "import _xxsubinterpreters as I",
            "s = I.create(); assert I.run_string(s, CODE) is None; I.destroy(s)",
            OWN_REFUSAL,
        ),
    }


@pytest.mark.parametrize("kind", SUBINTERPRETERS)
@pytest.mark.parametrize("main_first", [True, False], ids=["main-first", "sub-first"])
def test_a_second_interpreter_is_refused(run_python, kind, main_first):
    setup, make, refusal = SUBINTERPRETERS[kind]
    proc = run_python(
        f"""
        {setup}
        import tarnvale
        def main_imports():
            try:
                import tarnvale.quillseq as qs
            except ImportError as exc:
                print("main:", type(exc).__name__, exc, flush=True)
            else:
                print("main:", qs.decode_sorted_integers(qs.encode_sorted_integers([3, 9])), flush=True)
        if {main_first}:
            main_imports()
        CODE = '''if True:
            for attempt in range(2):
                try:
                    import tarnvale.quillseq as qs
                except ImportError as exc:
                    print("sub:", type(exc).__name__, exc, flush=True)
                else:
                    print("sub:", qs.encode_sorted_integers([5]), flush=True)
        '''
        {make}
        main_imports()
        """
    )
    assert proc.returncode == 0, proc.stderr
    works = "main: [3, 9]"
    if main_first:
        expected = [works] + [f"sub: {refusal}"] * 2 + [works]
    elif refusal == CPYTHON_REFUSAL:
        # CPython refuses before the module binds itself to any interpreter.
        expected = [f"sub: {refusal}"] * 2 + [works]
    else:
        # The first interpreter to import the module owns it, even a
        # legacy sub-interpreter; the main one is then refused.
        expected = ["sub: b'\\x05'"] * 2 + [f"main: {OWN_REFUSAL}"]
    assert proc.stdout.splitlines() == expected


def test_importing_again_gives_the_same_module(run_python):
    proc = run_python(
        """
        import importlib, importlib.util, sys
        import tarnvale.quillseq as first
        enc = first.encode_sorted_integers
        del sys.modules["tarnvale.quillseq"]
        import tarnvale.quillseq as second
        assert second is first, "re-import made a new module"
        assert second.encode_sorted_integers is enc
        assert importlib.reload(first) is first
        # Creation hands back the module made before, whatever ModuleSpec it gets.
        spec = importlib.util.find_spec("tarnvale.quillseq")
        assert importlib.util.module_from_spec(spec) is first
        assert first.decode_sorted_integers(first.encode_sorted_integers([1, 5])) == [1, 5]
        print("ok")
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "ok\n"


@pytest.mark.parametrize("preset", [False, True], ids=["absent", "present"])
def test_exec_registers_in_sys_modules_unless_an_entry_exists(run_python, preset):
    proc = run_python(
        f"""
        import importlib.util, sys
        spec = importlib.util.find_spec("tarnvale.quillseq")
        module = importlib.util.module_from_spec(spec)
        sentinel = object()
        if {preset}:
            sys.modules["tarnvale.quillseq"] = sentinel
        assert sys.modules.get("tarnvale.quillseq", sentinel) is sentinel
        spec.loader.exec_module(module)
        expected = sentinel if {preset} else module
        assert sys.modules["tarnvale.quillseq"] is expected
        assert module.encode_sorted_integers([2]) == b"\\x02"
        print("ok")
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "ok\n"


@pytest.mark.parametrize("name", ["range", "ValueError"])
def test_missing_builtin_fails_the_first_import_and_a_retry_works(run_python, name):
    proc = run_python(
        f"""
        import builtins, sys, traceback
        import tarnvale
        saved = getattr(builtins, {name!r})
        delattr(builtins, {name!r})
        try:
            import tarnvale.quillseq
        except BaseException as exc:
            setattr(builtins, {name!r}, saved)
            print(type(exc).__name__, exc, sep=": ")
            for frame in traceback.extract_tb(exc.__traceback__):
                if frame.filename == "tarnvale/quillseq.cpp":
                    print("entry", frame.name, frame.lineno)
            print("registered:", "tarnvale.quillseq" in sys.modules)
        else:
            setattr(builtins, {name!r}, saved)
            print("imported")
        import tarnvale.quillseq as qs
        print(qs.decode_sorted_integers(qs.encode_sorted_integers([4, 8])))
        try:
            qs.decode_sorted_integers(b"\\x80")
        except ValueError as exc:
            print("decode:", type(exc) is builtins.ValueError, exc)
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        f"NameError: name '{name}' is not defined",
        "entry init tarnvale.quillseq 1",
        "registered: False",
        "[4, 8]",
        "decode: True Incomplete varint encountered.",
    ]


@pytest.mark.parametrize("same_module", [False, True], ids=["other-module", "same-module"])
def test_executing_the_definition_again(run_python, same_module):
    proc = run_python(
        f"""
        import ctypes, types
        import tarnvale.quillseq as qs
        api = ctypes.pythonapi
        api.PyModule_GetDef.restype = ctypes.c_void_p
        api.PyModule_GetDef.argtypes = [ctypes.py_object]
        api.PyModule_ExecDef.restype = ctypes.c_int
        api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
        definition = api.PyModule_GetDef(qs)
        target = qs if {same_module} else types.ModuleType("quillseq")
        try:
            rc = api.PyModule_ExecDef(target, definition)
        except Exception as exc:
            print(type(exc).__name__, exc, sep=": ")
        else:
            print("rc", rc)
        print(sorted(k for k in vars(target) if not k.startswith("__")))
        print(qs.decode_sorted_integers(qs.encode_sorted_integers([6])))
        """
    )
    assert proc.returncode == 0, proc.stderr
    if same_module:
        first = "rc 0"
        names = "['decode_sorted_integers', 'encode_sorted_integers']"
    else:
        first = (
            "RuntimeError: Module 'quillseq' has already been imported. "
            "Re-initialisation is not supported."
        )
        names = "[]"
    assert proc.stdout.splitlines() == [first, names, "[6]"]


def test_import_issues_no_warning(run_python):
    proc = run_python(
        "import tarnvale.quillseq as qs; print(qs.encode_sorted_integers([1]))",
        "-W",
        "error",
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "b'\\x01'\n"
    assert proc.stderr == ""
