"""The C++ generator object behaves as the interpreter's generators do.

Each scenario drives a scripted C++ generator and a plain Python generator that follows the same
script, and compares what every operation returns or raises, directly and through `yield from`.
"""

import collections.abc
import gc
import sys
import weakref

import pytest

from velmora import _selftest


def reference(script, catch_thrown=True):
    """The plain Python generator that the scripted C++ generator must match."""
    kind, value = script("send", None)
    while kind == "yield":
        try:
            sent = yield value
        except BaseException as exc:
            if not catch_thrown:
                raise
            kind, value = script("throw", exc)
        else:
            kind, value = script("send", sent)
    return value


def delegating(inner):
    result = yield from inner
    yield ("inner returned", result)


MAKERS = {
    "native": lambda script, catch_thrown=True: reference(script, catch_thrown),
    "velmora": lambda script, catch_thrown=True: _selftest.scripted_generator(script, catch_thrown),
}
WRAPS = {"direct": lambda gen: gen, "yield from": delegating}


# Scripts: called with ("send", sent) or ("throw", exc); answer ("yield", v) or ("return", v).


def echo():
    """Yields what it is sent; catches ValueError; special words end it in various ways."""

    def script(kind, value):
        if kind == "throw":
            if isinstance(value, ValueError):
                return "yield", ("caught", value.args)
            raise value
        if value == "stop":
            return "return", "done"
        if value == "stop-tuple":
            return "return", (1, 2)
        if value == "stop-exception":
            return "return", KeyError("as value")
        if value == "raise-stop":
            raise StopIteration(7)
        return "yield", value

    return script


def countdown():
    left = [3]

    def script(kind, value):
        if kind == "throw":
            raise value
        if left[0] == 0:
            return "return", "liftoff"
        left[0] -= 1
        return "yield", left[0] + 1

    return script


def on_exit(answer):
    """A script maker: yields 1 (returns when sent anything else); `answer(exc, nth)` decides what
    the nth exception thrown in (GeneratorExit) does."""

    def make():
        thrown = []

        def script(kind, value):
            if kind == "send":
                return ("yield", 1) if value is None else ("return", "after")
            thrown.append(value)
            return answer(value, len(thrown))

        return script

    return make


def _raise(exc):
    raise exc


def ignore_once(exc, nth):
    if nth > 1:
        raise exc
    return "yield", "ignored"


def _traceback():
    try:
        raise ValueError("for its traceback")
    except ValueError as e:
        return e.__traceback__


N = next


def S(value):
    return lambda g: g.send(value)


def T(*args, **kwargs):
    return lambda g: g.throw(*args, **kwargs)


def C(g):
    return g.close()


def L(g):
    return list(g)


SCENARIOS = {
    "send values then return": (echo, True, [N, S(1), S("x"), S("stop"), N, S(1)]),
    "return a tuple": (echo, True, [N, S("stop-tuple")]),
    "return an exception": (echo, True, [N, S("stop-exception")]),
    "StopIteration raised in the body": (echo, True, [N, S("raise-stop"), N]),
    "send non-None to a fresh generator": (echo, True, [S(1), N, S(2)]),
    "send without arguments or by keyword": (echo, True, [N, lambda g: g.send(), lambda g: g.send(value=1)]),
    "throw caught, all call forms": (
        echo,
        True,
        [N, T(ValueError(1)), T(ValueError, 2), T(ValueError, (3, 4)), T(ValueError, ValueError(5)),
         T(ValueError(6), None), T(ValueError, 7, None), T(ValueError, 8, _traceback()), S("stop")],
    ),
    "throw a class whose constructor fails": (echo, True, [N, T(UnicodeDecodeError, "x"), N]),
    "throw not caught ends it": (echo, True, [N, T(KeyError("k")), N, S(1)]),
    "throw into a fresh generator": (echo, True, [T(ValueError(1)), N]),
    "throw into an exhausted generator": (echo, True, [N, S("stop"), T(KeyError, "k"), T(StopIteration), C, N]),
    "throw argument errors": (
        echo,
        True,
        [N, T(), T(1, 2, 3, 4), T(1), T(ValueError(), 1), T(ValueError, 1, 5), T(typ=ValueError), S(9)],
    ),
    "throw with the default handling": (echo, False, [N, T(ValueError(1)), N]),
    "StopIteration thrown in": (echo, False, [N, T(StopIteration(7)), N]),
    "StopIteration thrown into a fresh generator": (echo, True, [T(StopIteration)]),
    "GeneratorExit thrown in and ignored": (on_exit(ignore_once), True, [N, T(GeneratorExit), S("x")]),
    "close a fresh generator": (echo, True, [C, N, C]),
    "close a suspended generator": (echo, True, [N, C, N, S(1), C]),
    "close with the default handling": (echo, False, [N, C, N]),
    "close returning": (on_exit(lambda e, nth: ("return", 5)), True, [N, C, N]),
    "close ignored": (on_exit(ignore_once), True, [N, C, S("x")]),
    "close raising another error": (on_exit(lambda e, nth: _raise(KeyError("cleanup"))), True, [N, C, N]),
    "close raising StopIteration": (on_exit(lambda e, nth: _raise(StopIteration(4))), True, [N, C, N]),
    "close with an argument": (echo, True, [N, lambda g: g.close(1), N]),
    "iteration": (countdown, True, [L, L, N]),
    "iteration stopped midway": (countdown, True, [N, N, C, L]),
}


def _plain(value):
    """`value` with every exception in it replaced by its type and arguments, so that two runs compare."""
    if isinstance(value, BaseException):
        return type(value), _plain(value.args)
    if type(value) is tuple:
        return tuple(_plain(v) for v in value)
    return value


def outcomes(make, wrap, make_script, catch_thrown, ops):
    gen = wrap(make(make_script(), catch_thrown))
    seen = []
    for op in ops:
        try:
            seen.append(("returned", _plain(op(gen))))
        except BaseException as e:  # every outcome is compared, GeneratorExit included
            seen.append(("raised", _plain((e, e.__cause__, e.__context__, getattr(e, "value", None))),
                         e.__suppress_context__))
    return seen


@pytest.mark.parametrize("wrap", WRAPS.values(), ids=WRAPS.keys())
@pytest.mark.parametrize("scenario", SCENARIOS.values(), ids=SCENARIOS.keys())
def test_matches_the_interpreters_generator(scenario, wrap):
    make_script, catch_thrown, ops = scenario
    expected = outcomes(MAKERS["native"], wrap, make_script, catch_thrown, ops)
    assert outcomes(MAKERS["velmora"], wrap, make_script, catch_thrown, ops) == expected


def test_error_texts_of_the_protocol():
    gen = _selftest.scripted_generator(echo())
    with pytest.raises(TypeError, match="^can't send non-None value to a just-started generator$"):
        gen.send(1)
    next(gen)
    cases = [
        (lambda: gen.throw(), "throw expected at least 1 argument, got 0"),
        (lambda: gen.throw(1, 2, 3, 4), "throw expected at most 3 arguments, got 4"),
        (lambda: gen.throw(1), "exceptions must be classes or instances deriving from BaseException, not int"),
        (lambda: gen.throw(ValueError(), 1), "instance exception may not have a separate value"),
        (lambda: gen.throw(ValueError, 1, 5), r"throw\(\) third argument must be a traceback object"),
        (lambda: gen.send(), r"generator.send\(\) takes exactly one argument \(0 given\)"),
        (lambda: gen.close(1), r"generator.close\(\) takes no arguments \(1 given\)"),
    ]
    for call, message in cases:
        with pytest.raises(TypeError, match=f"^{message}$"):
            call()


@pytest.mark.parametrize(
    "op",
    [next, lambda g: g.send(None), lambda g: g.throw(ValueError), lambda g: g.close()],
    ids=["next", "send", "throw", "close"],
)
@pytest.mark.parametrize("make", MAKERS.values(), ids=MAKERS.keys())
def test_reentry_is_refused_while_running(make, op):
    box = []

    def script(kind, value):
        if kind == "throw":
            raise value
        gen = box[0]
        running = gen.gi_running
        try:
            op(gen)
        except ValueError as e:
            return "yield", (running, str(e))
        return "yield", (running, "no error")

    box.append(make(script))
    assert next(box[0]) == (True, "generator already executing")
    assert box[0].gi_running is False
    assert box[0].send(None) == (True, "generator already executing")  # still usable


@pytest.mark.parametrize("make", MAKERS.values(), ids=MAKERS.keys())
def test_thrown_traceback_is_kept(make):
    gen = make(echo(), False)
    next(gen)
    tb = _traceback()
    with pytest.raises(KeyError) as info:
        gen.throw(KeyError, "k", tb)
    chain = []
    at = info.value.__traceback__
    while at is not None:
        chain.append(at)
        at = at.tb_next
    assert tb in chain


def test_is_a_collections_abc_generator_and_cannot_be_made_directly():
    gen = _selftest.scripted_generator(echo(), qualname="Sweeper.points")
    assert isinstance(gen, collections.abc.Generator)
    assert isinstance(gen, collections.abc.Iterator)
    assert iter(gen) is gen
    assert (gen.__name__, gen.__qualname__) == ("points", "Sweeper.points")
    assert repr(gen).startswith("<generator object Sweeper.points at 0x")
    with pytest.raises(TypeError, match="cannot create"):
        type(gen)()


class Script:
    """A script object that can be watched through a weak reference."""

    def __init__(self, answer=None):
        self.calls = []
        self.gen = None
        self.answer = answer

    def __call__(self, kind, value):
        self.calls.append((kind, type(value).__name__))
        if kind == "throw" and self.answer:
            return self.answer(value)
        if kind == "throw":
            raise value
        return "yield", len(self.calls)


def test_body_is_released_once_finished():
    script = Script()
    gen = _selftest.scripted_generator(script)
    watch = weakref.ref(script)
    next(gen)
    del script
    assert watch() is not None
    gen.close()
    assert watch() is None  # the generator is alive, its finished body is gone


def test_cycle_through_the_body_is_collected():
    script = Script()
    script.gen = _selftest.scripted_generator(script)
    next(script.gen)
    watch = weakref.ref(script)
    del script
    gc.collect()
    assert watch() is None


def test_collected_suspended_generator_is_closed_first():
    script = Script()
    gen = _selftest.scripted_generator(script)
    next(gen)
    del gen
    assert script.calls == [("send", "NoneType"), ("throw", "GeneratorExit")]

    fresh = Script()
    gen = _selftest.scripted_generator(fresh)
    del gen
    assert fresh.calls == []


def test_error_while_closing_a_collected_generator_is_unraisable(monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    gen = _selftest.scripted_generator(Script(lambda e: _raise(KeyError("cleanup"))))
    next(gen)
    del gen
    assert len(seen) == 1
    assert type(seen[0].exc_value) is KeyError
    assert type(seen[0].exc_value.__context__) is GeneratorExit


def test_weak_references_as_to_the_interpreters_generators():
    # Callbacks run when the generator goes, before it is closed (as for a generator function's).
    events = []
    script = Script()
    script.answer = lambda value: events.append("closed") or ("return", None)
    gen = _selftest.scripted_generator(script)
    plain = (x for x in [1, 2])
    next(gen)
    next(plain)
    watches = [weakref.ref(g, lambda ref, which=which: events.append(f"{which} gone"))
               for which, g in (("velmora", gen), ("plain", plain))]
    assert [w() for w in watches] == [gen, plain]
    assert set(weakref.WeakSet([gen, plain])) == {gen, plain}
    del gen, plain
    assert [w() for w in watches] == [None, None]
    assert events[:2] == ["velmora gone", "closed"] and events[2] == "plain gone"
