"""Unpacking and `with` done from C++ behave as the interpreter's own statements."""

import pytest

from velmora import _selftest as sp


def py_unpack3(value):
    a, b, c = value
    return a, b, c


def outcome(fn, *args):
    try:
        return ("ok", fn(*args))
    except Exception as exc:
        return (type(exc), str(exc))


def failing_after_two():
    yield 1
    yield 2
    raise KeyError("gone")


class OldSequence:
    def __getitem__(self, i):
        if i < 3:
            return i * 10
        raise IndexError(i)


class OnlyLength:
    def __len__(self):
        return 3


@pytest.mark.parametrize(
    "make",
    [
        lambda: (1, 2, 3),
        lambda: [1, 2, 3],
        lambda: "abc",
        lambda: iter([1, 2, 3]),
        lambda: {"x": 1, "y": 2, "z": 3},
        lambda: OldSequence(),
        lambda: (1, 2),
        lambda: [],
        lambda: [1, 2, 3, 4],
        lambda: {1: 1, 2: 2, 3: 3, 4: 4},
        lambda: "abcd",
        lambda: iter(range(10)),
        lambda: failing_after_two(),
        lambda: 5,
        lambda: None,
        lambda: OnlyLength(),
    ],
    ids=["tuple", "list", "str", "iterator", "dict", "getitem sequence", "short tuple", "empty list", "long list",
         "long dict", "long str", "long iterator", "failing iterator", "int", "None", "only __len__"],
)
def test_unpack_matches_the_interpreter(make):
    assert outcome(sp.unpack3, make()) == outcome(py_unpack3, make())


class Recorder:
    """A context manager that records its calls and may swallow or fail in __exit__."""

    def __init__(self, swallow=False, exit_error=None):
        self.calls = []
        self.swallow = swallow
        self.exit_error = exit_error

    def __enter__(self):
        self.calls.append("enter")
        return "entered"

    def __exit__(self, kind, value, tb):
        self.calls.append(("exit", kind, value, tb is not None))
        if self.exit_error:
            raise self.exit_error
        return self.swallow


def test_with_passes_the_entered_value_and_exits_cleanly():
    cm, seen = Recorder(), []
    sp.run_with(cm, seen.append)
    assert seen == ["entered"]
    assert cm.calls == ["enter", ("exit", None, None, False)]


@pytest.mark.parametrize("error", [ValueError("bad"), KeyboardInterrupt()], ids=["Exception", "BaseException"])
def test_with_hands_the_body_error_to_exit_and_raises_it(error):
    cm = Recorder()

    def body(_):
        raise error

    with pytest.raises(type(error)) as info:
        sp.run_with(cm, body)
    assert info.value is error
    assert cm.calls == ["enter", ("exit", type(error), error, True)]


def test_a_true_exit_answer_swallows_the_error():
    cm = Recorder(swallow=True)
    sp.run_with(cm, lambda _: 1 / 0)
    assert cm.calls[1][1] is ZeroDivisionError


def test_an_exit_error_has_the_body_error_as_context():
    cm = Recorder(exit_error=RuntimeError("exit failed"))
    with pytest.raises(RuntimeError) as info:
        sp.run_with(cm, lambda _: {}["missing"])
    assert str(info.value) == "exit failed"
    assert isinstance(info.value.__context__, KeyError)


def test_a_cpp_error_in_the_body_reaches_exit_as_runtime_error():
    cm = Recorder()
    with pytest.raises(RuntimeError) as info:
        sp.run_with_cpp_error(cm, "native failure")
    assert str(info.value) == "native failure"
    assert cm.calls[1][1] is RuntimeError and cm.calls[1][2] is info.value


class EnterOnly:
    def __enter__(self):
        return self


class InstanceMethods:
    """Special methods are looked up on the type: instance attributes do not count."""

    def __init__(self):
        self.__enter__ = lambda: None
        self.__exit__ = lambda *a: None


def py_with(manager):
    with manager:
        pass


@pytest.mark.parametrize("manager", [5, EnterOnly(), InstanceMethods()], ids=["int", "enter only", "instance"])
def test_with_refuses_what_is_no_context_manager(manager):
    expected = outcome(py_with, manager)
    assert expected[0] is TypeError
    assert outcome(sp.run_with, manager, lambda _: None) == expected
