"""The shared binding layer: argument errors, late binding, chaining, guards and the GIL."""

import subprocess
import sys
import textwrap
import threading
import time
import types

import pytest

from velmora import _selftest as st


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: st.probe(1), "probe() takes at least 2 positional arguments (1 given)"),
        (lambda: st.probe(), "probe() takes at least 2 positional arguments (0 given)"),
        (lambda: st.probe(1, 2, 3, 4, 5), "probe() takes at most 4 positional arguments (5 given)"),
        (lambda: st.probe(1, 2, a=3), "probe() got multiple values for keyword argument 'a'"),
        (lambda: st.probe(1, 2, f=3), "probe() got an unexpected keyword argument 'f'"),
        (lambda: st.probe(b=1), "probe() takes at least 2 positional arguments (0 given)"),
        (lambda: st.needs_keyword(1), "needs_keyword() needs keyword-only argument key"),
        (lambda: st.needs_keyword(1, 2), "needs_keyword() takes exactly 1 positional argument (2 given)"),
        (lambda: st.setting(1), "setting() takes exactly 0 positional arguments (1 given)"),
    ],
)
def test_argument_count_and_keyword_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_arguments_by_position_and_keyword():
    assert st.probe(1, 2) == (1, 2, None, None, None)
    assert st.probe(b=2, a=1, e=5) == (1, 2, None, None, 5)
    assert st.probe(1, 2, 3, d=4) == (1, 2, 3, 4, None)
    assert st.needs_keyword(1, key="k") == "k"


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"text": b"x"}, "Argument 'text' has incorrect type (expected str, got bytes)"),
        ({"text": "x", "items": ()}, "Argument 'items' has incorrect type (expected list, got tuple)"),
        ({"text": "x", "number": True}, "Argument 'number' has incorrect type (expected int, got bool)"),
        ({"text": "x", "number": None}, "Argument 'number' has incorrect type (expected int, got NoneType)"),
    ],
)
def test_exact_type_checks(kwargs, message):
    with pytest.raises(TypeError) as info:
        st.typed(**kwargs)
    assert str(info.value) == message


def test_exact_type_checks_accept_declared_types_and_optional_none():
    class Text(str):
        pass

    st.typed("x", None, 3)
    st.typed("x", [], 0)
    with pytest.raises(TypeError, match="expected str, got Text"):
        st.typed(Text("x"))


class Real:
    def __float__(self):
        return 2.5


class Index:
    def __index__(self):
        return 7


@pytest.mark.parametrize("value, expected", [(1.5, 1.5), (3, 3.0), (True, 1.0), (Real(), 2.5), (Index(), 7.0)])
def test_float_conversion(value, expected):
    assert st.to_double(value) == expected


def test_float_conversion_refuses_what_float_arguments_refuse():
    with pytest.raises(TypeError) as info:
        st.to_double("1.0")
    assert str(info.value) == "must be real number, not str"


def test_result_type_check():
    assert st.as_list(lambda: [1]) == [1]
    assert st.as_list(lambda: None) is None
    with pytest.raises(TypeError) as info:
        st.as_list(lambda: (1,))
    assert str(info.value) == "Expected list, got tuple"


@pytest.mark.parametrize("flags, fails", [([], True), (["-O"], False)])
def test_assertions_follow_the_optimize_flag(flags, fails):
    script = textwrap.dedent(
        """
        from velmora import _selftest as st
        try:
            st.positive(-1)
        except AssertionError as e:
            assert str(e) == "x must be positive"
            raise SystemExit(3)
        """
    )
    result = subprocess.run([sys.executable, *flags, "-c", script])
    assert result.returncode == (3 if fails else 0)


def test_module_globals_are_looked_up_at_call_time(monkeypatch):
    assert st.setting() == "initial"
    monkeypatch.setattr(st, "SETTING", "patched")
    assert st.setting() == "patched"
    monkeypatch.delattr(st, "SETTING")
    with pytest.raises(NameError, match="name 'SETTING' is not defined"):
        st.setting()


def from_import(module, name):
    """`from <module> import <name>` as the statement runs in the body of velmora._selftest."""
    namespace = {"__name__": "velmora._selftest", "__package__": "velmora"}
    exec(f"from {module} import {name} as value", namespace)
    return namespace["value"]


@pytest.mark.parametrize(
    "module, name",
    [
        ("json", "dumps"),
        ("._aliases", "ALIASES"),
        ("capture_pkg", "late"),  # a submodule the package does not hold yet
        ("json", "nothing"),
        ("no_such_module_anywhere", "name"),
        ("...beyond", "name"),
    ],
)
def test_import_from_matches_the_statement(monkeypatch, tmp_path, module, name):
    package = tmp_path / "capture_pkg"
    package.mkdir()
    (package / "__init__.py").write_text("")
    (package / "late.py").write_text("")
    monkeypatch.syspath_prepend(str(tmp_path))

    def outcome(fn):
        for loaded in ("capture_pkg.late", "capture_pkg"):
            sys.modules.pop(loaded, None)
        try:
            value = fn(module, name)
        except Exception as exc:
            return type(exc), str(exc)
        return ("module", value.__name__) if isinstance(value, types.ModuleType) else value

    try:
        assert outcome(st.import_name) == outcome(from_import)
    finally:
        outcome(lambda *args: None)


# A package whose body sends the interrupt once its first submodule is imported, and goes on after it.
INTERRUPTED_PACKAGE = {
    "halted/__init__.py": "import _thread\nfrom . import first\n_thread.interrupt_main()\nfor _ in range(3):\n"
                          "    pass\nafter = first.VALUE\n",
    "halted/first.py": "VALUE = 1\n",
}


@pytest.mark.parametrize("handler, printed", [
    ("signal.default_int_handler", "KeyboardInterrupt True True []"),
    ("own", "imported True True [True]"),  # the program's handler gets the signal once the package is whole
    ("signal.SIG_IGN", "imported True True []"),
], ids=["the interpreter's", "the program's own", "ignored"])
def test_import_from_raises_an_interrupt_once_the_import_is_whole(tmp_path, handler, printed):
    # Raised in the package's body, the interrupt would drop the package and keep its submodule, which holds the
    # half-made package: the next import would make another.
    for name, text in INTERRUPTED_PACKAGE.items():
        (tmp_path / name).parent.mkdir(exist_ok=True)
        (tmp_path / name).write_text(text)
    script = f"""
        import signal, sys
        from velmora import _selftest as st
        sys.path.insert(0, {str(tmp_path)!r})
        seen = []
        own = lambda signum, frame: seen.append("halted" in sys.modules and hasattr(sys.modules["halted"], "after"))
        signal.signal(signal.SIGINT, {handler})
        try:
            st.import_name("halted", "after")
            outcome = "imported"
        except KeyboardInterrupt:
            outcome = "KeyboardInterrupt"
        whole = sys.modules["halted"].after == 1 and sys.modules["halted"].first is sys.modules["halted.first"]
        print(outcome, whole, signal.getsignal(signal.SIGINT) is {handler}, seen)
    """
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True, timeout=60)
    assert (done.stdout.strip(), done.stderr) == (printed, "")


UNRAISABLE = """
import _thread, sys, threading, weakref

def interrupt(*args):
    _thread.interrupt_main()  # SIGINT's handler runs in here, where the interpreter discards what it raises

class Finalized:
    __del__ = interrupt

{before}
from velmora import _selftest  # noqa: F401 - any module of the system
thing = {thing}
try:
    {drop}
    for _ in range(3):
        pass
    print("lost")
except KeyboardInterrupt:
    print("raised")
"""


@pytest.mark.parametrize("before, thing, drop, printed, error", [
    ("", "Finalized()", "del thing", "raised", ""),
    ("", "threading.Event()", "watch = weakref.ref(thing, interrupt); del thing", "raised", ""),
    ("class Failing:\n    def __del__(self):\n        raise ValueError('failed')",
     "Failing()", "del thing", "lost", "ValueError: failed"),
    ("sys.unraisablehook = lambda u: print('own hook', u.exc_type.__name__)\n"
     "class Failing:\n    def __del__(self):\n        raise ValueError('failed')",
     "Failing()", "del thing", "own hook ValueError\nlost", None),
    ("def raises(*args):\n    raise KeyboardInterrupt\nclass Failing:\n    __del__ = raises",
     "Failing()", "t = threading.Thread(target=lambda: Failing() and None); t.start(); t.join()", "lost",
     "KeyboardInterrupt"),
    ("sys.unraisablehook = None  # the interpreter's default hook\n"
     "class Failing:\n    def __del__(self):\n        raise ValueError('failed')",
     "Failing()", "del thing", "lost", "ValueError: failed"),
    ("class Hook:\n"
     "    @property\n"
     "    def __name__(self):  # replaces the hook while it is looked at\n"
     "        sys.unraisablehook = sys.__unraisablehook__\n"
     "        return 'hook'\n"
     "    def __call__(self, u):\n"
     "        print('own hook', u.exc_type.__name__)\n"
     "sys.unraisablehook = Hook()\n"
     "class Failing:\n    def __del__(self):\n        raise ValueError('failed')",
     "Failing()", "del thing", "own hook ValueError\nlost", ""),
    ("from velmora.tessel_tools.core import _nesttools  # the system's first module: its hook is set\n"
     "sys.unraisablehook = lambda u: print('own hook', u.exc_type.__name__)  # and replaced, for good",
     "Finalized()", "del thing", "own hook KeyboardInterrupt\nlost", ""),
], ids=["a finalizer", "a weak-reference callback", "another error", "another error and a hook set before",
        "an interrupt raised on another thread", "a hook of None", "a hook that replaces itself when looked at",
        "a hook set after the first module, before a module loaded later"])
def test_an_interrupt_that_a_callback_would_discard_reaches_the_main_code(before, thing, drop, printed, error):
    script = UNRAISABLE.format(before=before, thing=thing, drop=drop)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.stdout.strip() == printed
    if error is not None:
        assert error in done.stderr if error else done.stderr == ""


def test_fallback_chains_the_first_error_as_context():
    first_error = ValueError("first")

    def first():
        raise first_error

    def second():
        raise KeyError("second")

    assert st.first_or_second(first, lambda: "fallback") == "fallback"
    with pytest.raises(KeyError) as info:
        st.first_or_second(first, second)
    assert info.value.__context__ is first_error
    # Outside the fallback, nothing is left "being handled".
    assert sys.exc_info() == (None, None, None)


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit, GeneratorExit])
def test_fallback_never_swallows_base_exceptions(exc):
    def first():
        raise exc()

    with pytest.raises(exc):
        st.first_or_second(first, lambda: "fallback")


def _nested(levels):
    obj = []
    for _ in range(levels):
        obj = [obj]
    return obj


def test_recursion_guard_on_deep_and_cyclic_input():
    assert st.depth(_nested(50)) == 51
    with pytest.raises(RecursionError, match="while measuring depth"):
        st.depth(_nested(100_000))
    cyclic = []
    cyclic.append(cyclic)
    with pytest.raises(RecursionError):
        st.depth(cyclic)


def test_recursion_guard_holds_when_the_limit_is_raised_far():
    script = textwrap.dedent(
        """
        import sys
        from velmora import _selftest as st
        sys.setrecursionlimit(10**8)
        obj = []
        for _ in range(3_000_000):
            obj = [obj]
        try:
            st.depth(obj)
        except RecursionError:
            raise SystemExit(0)
        raise SystemExit(1)
        """
    )
    assert subprocess.run([sys.executable, "-c", script]).returncode == 0


def test_blocking_work_releases_the_gil():
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.005)

    t = threading.Thread(target=ticker)
    t.start()
    try:
        time.sleep(0.02)
        before = len(ticks)
        st.pause(0.3)
        during = len(ticks) - before
    finally:
        stop.set()
        t.join()
    assert during >= 5


EXIT_WHILE_A_DAEMON_THREAD_CALLS = """
import threading
from velmora import _selftest as st

started = threading.Event()

def spin(*args):
    started.set()
    while True:
        pass

class Spinning:
    __mul__ = spin

class Sized(st.Probe):
    def __init__(self):
        pass
    size = property(spin)

class Manager:
    def __enter__(self):
        return self
    def __exit__(self, *exc):
        return False

def pausing():
    started.set()
    while True:
        st.pause(0.001)

threading.Thread(target=lambda: {call}, daemon=True).start()
if not started.wait(30):
    raise SystemExit("the daemon thread did not start")
"""


@pytest.mark.parametrize(
    "call",
    [
        "st.first_or_second(spin, spin)",  # a module function calling back into Python
        "Sized().weight()",  # a method of a class made in C++
        "st.Probe.scale(Spinning(), 2)",  # a static method
        "st.run_with(Manager(), spin)",  # the body of a with-statement
        "pausing()",  # the GIL taken back after a wait without it
        "list(st.scripted_generator(spin))",  # a generator's body
    ],
)
def test_the_interpreter_exits_while_a_daemon_thread_runs_cpp(call):
    # The daemon thread is inside C++ that called back into Python (or waits without the GIL) when
    # the main thread exits; the interpreter ends it as it takes the GIL again. The process ends
    # cleanly: no abort from a catch-all swallowing the thread's end, nor from a destructor, nor a
    # crash from unwinding frames that own Python references.
    script = EXIT_WHILE_A_DAEMON_THREAD_CALLS.format(call=call)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stderr) == (0, "")
