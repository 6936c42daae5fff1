import importlib
import json
import subprocess
import sys
import textwrap

import pytest

from conftest import container_file

FINAL_ALL = [
    "Container", "Schema", "FieldSpec", "RecordLayout", "Frame", "Preamble",
    "ValidateReport", "RebuildReport", "RepackReport",
    "peek_headers", "validate", "rebuild_headers", "repack", "split_records", "xxh64",
    "max_frames_for",
    "TarvelError", "TarvelMalformedError", "TarvelUsageError", "TarvelZoneFullError",
    "TarvelCompressionError",
    "VERSION", "EXTENSION", "DEFAULT_HEADER_AREA", "MAX_HEADER_AREA", "HOT_LEVEL",
    "COLD_LEVEL", "__version__",
]

DERIVED = ["TarvelMalformedError", "TarvelUsageError", "TarvelZoneFullError",
           "TarvelCompressionError"]


def test_all_lists_every_name_in_order(native):
    assert native.__all__ == FINAL_ALL
    assert all(hasattr(native, n) for n in native.__all__)


def test_module_definition(native):
    assert native.__doc__ == ("The extension module. Everything above, plus the constants a "
                              "caller needs\nto avoid hard-coding numbers the format owns.")
    assert native.__name__ == "tarvel_binary._native"
    assert native.xxh64.__self__ is native
    assert native.xxh64.__module__ == "tarvel_binary._native"


def test_package_reexports_the_module(native):
    import tarvel_binary
    assert tarvel_binary.__all__ == native.__all__
    assert all(getattr(tarvel_binary, n) is getattr(native, n) for n in native.__all__)


@pytest.mark.parametrize("name, value", [
    ("VERSION", 1), ("EXTENSION", "tarvel"), ("DEFAULT_HEADER_AREA", 4096),
    ("MAX_HEADER_AREA", 16777216), ("HOT_LEVEL", 3), ("COLD_LEVEL", 19),
    ("__version__", "2.1.0"),
])
def test_constants(native, name, value):
    got = getattr(native, name)
    assert got == value and type(got) is type(value)


@pytest.mark.parametrize("name, doc", [
    ("TarvelError", "Base of every error this package raises."),
    ("TarvelMalformedError", "The file is not a well-formed container."),
    ("TarvelUsageError", "The calling code asked for something it may not."),
    ("TarvelZoneFullError", "The header zone cannot hold the headers."),
    ("TarvelCompressionError", "zstd refused to compress or decompress."),
], ids=["TarvelError", "TarvelMalformedError", "TarvelUsageError", "TarvelZoneFullError",
        "TarvelCompressionError"])
def test_exception_classes(native, name, doc):
    cls = getattr(native, name)
    assert (cls.__module__, cls.__name__, cls.__qualname__, cls.__doc__) == \
        ("_native", name, name, doc)
    base = Exception if name == "TarvelError" else native.TarvelError
    assert cls.__bases__ == (base,)


def test_exception_hierarchy(native):
    assert native.TarvelZoneFullError.__mro__ == (
        native.TarvelZoneFullError, native.TarvelError, Exception, BaseException, object)
    for name in DERIVED:
        with pytest.raises(native.TarvelError):
            raise getattr(native, name)("x")
    assert not issubclass(OSError, native.TarvelError)


def test_io_error_is_exactly_oserror(native, tmp_path):
    missing = tmp_path / "missing.tarvel"
    with pytest.raises(OSError) as info:
        native.peek_headers(missing)
    e = info.value
    assert type(e) is OSError and not isinstance(e, native.TarvelError)
    assert (e.errno, e.strerror, e.filename) == (None, None, None)
    assert e.args == (f"{missing}: No such file or directory (os error 2)",)
    assert e.__cause__ is None and e.__context__ is None


@pytest.mark.parametrize("kwargs, cls, text", [
    pytest.param(dict(magic=b"TARVEX"), "TarvelMalformedError", "not a tarvel file: bad magic",
                 id="bad magic"),
    pytest.param(dict(version=2), "TarvelMalformedError", "unsupported tarvel version 2",
                 id="version 2"),
    pytest.param(dict(zone=b"no colon\n\n"), "TarvelMalformedError",
                 'header line without \':\': "no colon"', id="line without a colon"),
    pytest.param(dict(headers=[("Bad", "x")]), "TarvelUsageError", 'invalid header key "Bad"',
                 id="key in capitals"),
])
def test_library_errors_become_module_exceptions(native, tmp_path, kwargs, cls, text):
    path = container_file(tmp_path / "f.tarvel", **kwargs)
    with pytest.raises(getattr(native, cls)) as info:
        native.peek_headers(str(path))
    assert type(info.value) is getattr(native, cls)
    assert info.value.args == (text,)


def test_reimport_returns_the_same_module(native):
    name = "tarvel_binary._native"
    del sys.modules[name]
    try:
        again = importlib.import_module(name)
    finally:
        sys.modules[name] = native
    assert again is native
    assert native.__all__ == FINAL_ALL


# A fresh interpreter runs the module's start-up by its entry point, in a
# child process for each of the start-up's allocations, with that one
# allocation failing; after a failure the child runs start-up again with
# nothing failing and uses what it made. Prints how each child ended.
START_UP_FAULTS = r"""
import ctypes, json, os, sys, threading, _testcapi

init = ctypes.PyDLL(sys.argv[1]).PyInit__native
init.restype = ctypes.py_object
scratch, not_a_container = sys.argv[2], sys.argv[3]


def start_up(start, stop):
    # Allocations after the first "start" fail, up to the "stop"th (0: all).
    _testcapi.set_nomemory(start, stop)
    try:
        init()
    except BaseException as e:
        _testcapi.remove_mem_hooks()
        return [type(e).__name__, str(e), type(e.__cause__).__name__]
    _testcapi.remove_mem_hooks()
    return None


def works():
    m = init()
    assert m.TarvelMalformedError.__bases__ == (m.TarvelError,)
    try:
        m.peek_headers(not_a_container)
    except m.TarvelError as e:
        assert type(e) is m.TarvelMalformedError
    schema = m.Schema("s@1", [m.FieldSpec("a", "u8", 0)], m.RecordLayout.fixed(1))
    c = m.Container.create(os.path.join(scratch, f"{os.getpid()}.tarvel"), schema, "s", "w")
    assert type(c) is m.Container and c.schema() == schema
    caught = []

    def use():
        try:
            c.records()
        except BaseException as e:
            caught.append(e)

    thread = threading.Thread(target=use)
    thread.start()
    thread.join()
    assert [type(e).__name__ for e in caught] == ["PanicException"]
    assert type(caught[0]).__bases__ == (BaseException,)
    return "works"


def in_child(body):
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        try:
            result = body()
        except BaseException as e:
            result = repr(e)
        os.write(w, json.dumps(result).encode())
        os._exit(0)
    os.close(w)
    with os.fdopen(r, "rb") as f:
        out = f.read()
    _, status = os.waitpid(pid, 0)
    return json.loads(out) if status == 0 else f"exit status {status}"


# The number of allocations start-up makes: the least count after which
# failing every one leaves start-up unharmed.
low, high = 0, 1
while in_child(lambda: start_up(high, 0)) is not None:
    low, high = high, 2 * high
while low + 1 < high:
    middle = (low + high) // 2
    if in_child(lambda: start_up(middle, 0)) is None:
        high = middle
    else:
        low = middle
print(json.dumps([in_child(lambda: [start_up(n, n + 1), works()]) for n in range(high)]))
"""

CREATION_TEXTS = {"Failed to initialize new exception type."} | {
    f"An error occurred while initializing class {name}" for name in FINAL_ALL[:9]}


def test_start_up_fails_cleanly_at_each_allocation(native, tmp_path):
    testcapi = pytest.importorskip("_testcapi")
    if not hasattr(testcapi, "set_nomemory"):
        pytest.skip("this interpreter offers no allocation failure test helper")
    not_a_container = tmp_path / "not_a_container"
    not_a_container.write_bytes(b"NOTATARVELFILE" * 4)
    run = subprocess.run(
        [sys.executable, "-c", START_UP_FAULTS, native.__file__, str(tmp_path),
         str(not_a_container)], capture_output=True, text=True, timeout=500)
    assert run.returncode == 0, run.stderr
    texts = set()
    for n, child in enumerate(json.loads(run.stdout)):
        assert isinstance(child, list), (n, child)
        failure, after = child
        # A failed start-up leaves nothing behind that a later one trips on.
        assert after == "works", (n, failure, after)
        if failure is None:
            continue
        # Types and exception classes fail the same way: the import fails with
        # RuntimeError, the interpreter's exception (if it set one) as the
        # cause, or with MemoryError where the module's own additions failed.
        name, text, cause = failure
        assert name in ("MemoryError", "RuntimeError"), (n, failure)
        if name == "RuntimeError":
            assert text in CREATION_TEXTS and cause in ("MemoryError", "NoneType"), (n, failure)
            texts.add(text)
    assert texts == CREATION_TEXTS


def test_subinterpreter_import_is_refused(native, tmp_path):
    testcapi = pytest.importorskip("_testcapi")
    if not hasattr(testcapi, "run_in_subinterp"):
        pytest.skip("this interpreter offers no sub-interpreter test helper")
    out = tmp_path / "result.txt"
    code = textwrap.dedent(f"""
        import sys
        sys.path[:0] = {sys.path!r}
        try:
            import tarvel_binary._native
            result = "imported"
        except ImportError as e:
            result = "ImportError: " + str(e)
        with open({str(out)!r}, "w") as f:
            f.write(result)
        """)
    assert testcapi.run_in_subinterp(code) == 0
    result = out.read_text()
    assert result.startswith("ImportError: ") and "sub-interpreters" in result
    # The main interpreter's module is untouched.
    assert native.xxh64(b"abc") == 4952883123889572249
    assert native.Schema("s", [], native.RecordLayout.prefixed()).hash_hex() == "cbf29ce484222325"
