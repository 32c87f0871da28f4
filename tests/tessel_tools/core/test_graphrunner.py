"""Graph constraint runner: evaluation along the dependency graph on the runner's worker thread,
writes through dotted keys, failures sent back to the caller, one propagation at a time, and the
worker's life. Every call that waits for the worker runs on a helper thread joined with a timeout,
so that a hang fails its test instead of stopping the run."""

import _thread
import asyncio
import gc
import graphlib
import logging
import pathlib
import queue
import subprocess
import sys
import threading
import time
import weakref

import numpy as np
import pytest

from velmora.tessel_tools.core import _graphrunner as gr
from velmora.tessel_tools.core._graphrunner import GraphRunner

LOGGER = "velmora.tessel_tools.core._graphrunner"
ROOT = pathlib.Path(__file__).resolve().parents[3]  # where the suite runs from
WAIT = 10


def bounded(call, timeout=WAIT):
    """Runs `call` on a helper thread joined with a timeout; answers its result or raises its error."""
    box = {}

    def run():
        try:
            box["value"] = call()
        except BaseException as exc:  # noqa: BLE001 - handed to the test's thread
            box["error"] = exc

    helper = threading.Thread(target=run, daemon=True)
    helper.start()
    helper.join(timeout)
    assert not helper.is_alive(), "the call did not return"
    if "error" in box:
        raise box["error"]
    return box.get("value")


def workers():
    return [t for t in threading.enumerate() if t.name.endswith("(default_worker)")]


class Recorder:
    """Constraint functions that record their name, their inputs and the thread they ran on."""

    def __init__(self):
        self.calls = []

    def __call__(self, name, compute):
        def func(*args):
            self.calls.append((name, args, threading.get_ident()))
            return compute(*args)

        func.__name__ = name
        return func

    def names(self):
        return [name for name, _, _ in self.calls]


@pytest.fixture
def rec():
    return Recorder()


@pytest.fixture
def make():
    """GraphRunner(...), and every runner made is dropped after the test (its worker ends)."""
    made = []

    def build(*args, **kw):
        runner = GraphRunner(*args, **kw)
        made.append(runner)
        return runner

    yield build
    threads = [r.Thread for r in made]
    made.clear()
    gc.collect()
    for t in threads:
        t.join(WAIT)


def test_a_chain_is_evaluated_in_order_on_the_worker(make, rec):
    runner = make({"a": 1, "b": 0, "c": 0}, [(("a",), rec("f", lambda a: a + 1), "b"),
                                             (("b",), rec("g", lambda b: b * 10), "c")])
    assert rec.calls == []  # nothing is evaluated at construction
    assert bounded(lambda: runner.set("a", 5)) is True
    assert runner.container == {"a": 5, "b": 6, "c": 60}
    assert [(n, args) for n, args, _ in rec.calls] == [("f", (5,)), ("g", (6,))]
    assert {ident for _, _, ident in rec.calls} == {runner.Thread.ident} != {threading.get_ident()}


def test_a_diamond_and_two_targets_evaluate_each_item_once(make, rec):
    items = [
        (("a",), rec("split", lambda a: (a + 1, a + 2)), ("b", "c")),
        (("b", "c"), rec("join", lambda b, c: b * c), "d"),
    ]
    runner = make({"a": 0, "b": 0, "c": 0, "d": 0}, items)
    bounded(lambda: runner.set("a", 1))
    assert runner.container == {"a": 1, "b": 2, "c": 3, "d": 6}
    assert rec.names() == ["split", "join"]


def test_two_upstream_items_feed_one_item_after_both(make, rec):
    items = [
        (("a",), rec("left", lambda a: a + 1), "b"),
        (("a",), rec("right", lambda a: a * 2), "c"),
        (("b", "c"), rec("both", lambda b, c: (b, c)), "d"),
    ]
    runner = make({"a": 0, "b": 0, "c": 0, "d": None}, items)
    bounded(lambda: runner.set("a", 3))
    assert runner.container["d"] == (4, 6)
    assert sorted(rec.names()[:2]) == ["left", "right"] and rec.names()[2:] == ["both"]


CHAIN = [(("a",), lambda a: a + 1, "b"), (("b",), lambda b: b * 10, "c")]


@pytest.mark.parametrize("call, container, evaluated", [
    (lambda r: r.set("a", 1), {"a": 1, "b": 0, "c": 0}, False),  # equal to the stored value
    (lambda r: r.set("a", 1, check=False), {"a": 1, "b": 2, "c": 20}, True),
    (lambda r: r.set("c", 7), {"a": 1, "b": 0, "c": 7}, False),  # a target with no dependents
    (lambda r: r.set("z", 7), {"a": 1, "b": 0, "c": 0, "z": 7}, False),  # a key no item names
    (lambda r: r.exec_dag(["nowhere"]), {"a": 1, "b": 0, "c": 0}, False),
    (lambda r: r.update({"a": 4, "b": 100}), {"a": 4, "b": 5, "c": 50}, True),  # b recomputed over the given value
    (lambda r: r.exec_dag(["b"]), {"a": 1, "b": 0, "c": 0}, True),
    (lambda r: r.update({"a": 1}), {"a": 1, "b": 0, "c": 0}, False),  # checked unless told otherwise
    (lambda r: r.update({"a": 1}, check=False), {"a": 1, "b": 2, "c": 20}, True),
], ids=["equal value", "equal value unchecked", "final target", "unnamed key", "unnamed key changed",
        "update of a dep and its target", "exec_dag of a middle key", "update of an equal value",
        "update of an equal value unchecked"])
def test_what_a_write_propagates(make, call, container, evaluated):
    calls = []

    def counted(func):
        def count(*args):
            calls.append(args)
            return func(*args)

        return count

    runner = make({"a": 1, "b": 0, "c": 0}, [(deps, counted(func), target) for deps, func, target in CHAIN])
    bounded(lambda: call(runner))
    assert runner.container == container
    assert bool(calls) == evaluated


def test_without_items(make):
    runner = make({"a": {"x": 1}})
    assert bounded(lambda: runner.exec_dag(["a", "b"])) is None
    assert bounded(lambda: runner.set("a.y", 2)) is True
    assert runner.container == {"a": {"x": 1, "y": 2}}
    assert (runner.static_order, runner.constrains_dict, runner.tar_dict) == ([], {}, {})


def test_a_parent_written_whole_triggers_nothing_but_an_update_of_it_does(make, rec):
    runner = make({"p": {"x": 1, "y": 2}, "s": 0}, [(("p.x", "p.y"), rec("sum", lambda x, y: x + y), "s")])
    bounded(lambda: runner.set("p", {"x": 10, "y": 20}))
    assert (runner.container["s"], rec.calls) == (0, [])
    bounded(lambda: runner.update({"p": {"x": 5, "y": 6}}))
    assert runner.container["s"] == 11 and rec.names() == ["sum"]


async def doubled(a):
    await asyncio.sleep(0)
    return a * 2


async def both(a):
    return a, -a


@pytest.mark.parametrize("items, expected", [
    ([(("a",), lambda a: a + 1, "b"), (("a",), lambda a: a - 1, "c")], {"b": 4, "c": 2}),
    ([(("a",), doubled, "b")], {"b": 6}),
    ([(("a",), both, ("b", "c"))], {"b": 3, "c": -3}),
    ([(("a", "b"), "lambda a, b: a * 100 + b", "c"), (("a",), "lambda a: a + 1", "b")], {"b": 4, "c": 304}),
    ([(("a",), "lambda a: is_equal(a, 3)", "b")], {"b": True}),  # a global of the module
    ([(("a", "b"), "(lambda n, m: lambda *v: n * m)(len(deps), len(targets))", "c")], {"c": 2}),  # the constructor's locals
    ([(("a",), "(lambda runner: lambda a: runner.delimiter * a)(self)", "b")], {"b": "..."}),
    ([("a", lambda a: a * 5, "b")], {"b": 15}),  # one dependency given as a text
], ids=["own functions", "coroutine function, text target", "coroutine function, tuple target", "text lambdas",
        "text using a module global", "text using the constructor's locals", "text using self", "text dependency"])
def test_kinds_of_function(make, items, expected):
    runner = make({"a": 0, "b": 0, "c": 0}, items)
    bounded(lambda: runner.set("a", 3))
    assert {k: runner.container[k] for k in expected} == expected


def test_the_tables_the_constructor_builds(make):
    items = [(("a",), lambda a: a, "b"), ("b", lambda b: (b, b), ("c", "d"))]
    runner = make({}, items)
    assert list(vars(runner)) == ["container", "delimiter", "constrains_dict", "tar_dict", "graph_forward",
                                  "graph_backward", "static_order", "task_queue", "result_queue", "Thread"]
    assert runner.tar_dict == {"b": (("a",), ("b",)), "c": (("b",), ("c", "d")), "d": (("b",), ("c", "d"))}
    (deps, wrapper, targets), (deps2, func2, targets2) = runner.constrains_dict.values()
    assert (deps, targets, wrapper(7)) == (("a",), ("b",), (7,))
    assert (deps2, func2, targets2) == (("b",), items[1][1], ("c", "d"))
    assert runner.graph_forward == {"b": {"a"}, "c": {"b"}, "d": {"b"}}
    assert runner.static_order[0] == "a" and set(runner.static_order) == {"a", "b", "c", "d"}
    assert runner.Thread.daemon and runner.Thread.is_alive()
    assert asyncio.iscoroutinefunction(make({}, [(("a",), doubled, "b")]).constrains_dict[(("a",), ("b",))][1])


def test_warnings_for_missing_inputs_and_a_failure_under_guard(make, caplog, rec):
    caplog.set_level(logging.WARNING, logger=LOGGER)

    def fails(a, b):
        raise ValueError(f"cannot use {a}")

    runner = make({"a": 0, "b": 2, "c": 5, "d": 0},
                  [(("a", "b"), rec("fails", fails), "c"), (("c",), rec("after", lambda c: c + 1), "d")])
    bounded(lambda: runner.set("a", None))
    assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records] == [
        (LOGGER, logging.WARNING, f"{LOGGER} WARNING: a is None, b is 2"),
        (LOGGER, logging.WARNING, f"{LOGGER} WARNING: cannot use None"),
    ]
    # the failed item's target keeps its value, and its descendant is still evaluated
    assert runner.container == {"a": None, "b": 2, "c": 5, "d": 6}
    assert rec.names() == ["fails", "after"]


def test_a_short_result_leaves_the_other_targets_and_still_evaluates_their_descendants(make, rec):
    runner = make({"a": 0, "x": 0, "y": 7, "z": 0},
                  [(("a",), lambda a: (a + 1,), ("x", "y")), (("y",), rec("below", lambda y: y * 2), "z")])
    bounded(lambda: runner.set("a", 1))
    assert runner.container == {"a": 1, "x": 2, "y": 7, "z": 14}
    assert rec.names() == ["below"]


def test_array_inputs(make, caplog):
    caplog.set_level(logging.WARNING, logger=LOGGER)
    runner = make({"v": np.zeros(2), "w": 1.0, "s": 0.0}, [(("v", "w"), lambda v, w: float(v.sum() * w), "s")])
    bounded(lambda: runner.set("v", np.array([1.0, 2.0])))
    assert runner.container["s"] == 3.0 and caplog.records == []
    bounded(lambda: runner.set("w", None))
    assert caplog.records[0].getMessage() == f"{LOGGER} WARNING: v is [1. 2.], w is None"


def test_a_failing_constraint_reaches_the_caller_and_its_stale_sibling_is_not_applied(make, rec):
    def fails(a):
        raise KeyError(f"no value for {a}")

    items = [
        (("a",), rec("fails", fails), "b"),
        (("a",), rec("sibling", lambda a: a * 100), "c"),
        (("c",), rec("below", lambda c: c + 1), "d"),
        (("x",), rec("other", lambda x: -x), "y"),
    ]
    runner = make({"a": 0, "b": 0, "c": 0, "d": 0, "x": 0, "y": 0}, items)
    with pytest.raises(KeyError, match="no value for 2"):
        bounded(lambda: runner.set("a", 2))
    assert runner.container["a"] == 2  # written before the failure: it stays
    bounded(lambda: runner.set("x", 5))
    assert runner.container["y"] == -5
    # Whichever of the two siblings the worker ran first, one result (the sibling's or, when the
    # sibling came first, its descendant's) was owed to the failed call; the later call dropped it.
    assert runner.container["d"] == 0 and runner.container["c"] in (0, 200)
    assert runner.result_queue.empty() and runner.task_queue.qsize() == 0
    assert rec.names()[-1] == "other"


def test_a_failure_of_the_write_back_ends_the_call_and_the_runner_stays_usable(make):
    runner = make({"a": 0, "b": 0}, [(("a",), lambda a: a, "missing.leaf"), (("b",), lambda b: b + 1, "c")])
    with pytest.raises(AssertionError, match="^key 'missing.leaf' not exist !$"):
        bounded(lambda: runner.set("a", 1))
    bounded(lambda: runner.set("b", 1))
    assert runner.container == {"a": 1, "b": 1, "c": 2}


def test_a_constraint_propagating_through_its_own_runner_is_refused(make):
    holder = []

    def reentrant(a):
        if holder:
            holder[0].set("z", a)
        return a * 2

    runner = make({"a": 0, "b": 0, "z": 0}, [(("a",), reentrant, "b")])
    holder.append(runner)
    with pytest.raises(RuntimeError, match="^a constraint cannot propagate through the GraphRunner that evaluates it$"):
        bounded(lambda: runner.set("a", 1))
    assert runner.container == {"a": 1, "b": 0, "z": 0}  # the worker wrote nothing
    holder.clear()
    bounded(lambda: runner.set("a", 3))
    assert runner.container["b"] == 6


class Hooked(dict):
    """A container that writes through its runner again while a result is being written."""

    runner = None

    def __setitem__(self, key, value):
        super().__setitem__(key, value)
        if key == "b" and self.runner is not None:
            self.runner.set("x", value)


def test_a_propagation_started_inside_a_running_one_is_refused(make):
    container = Hooked(a=0, b=0, x=0)
    runner = make(container, [(("a",), lambda a: a + 1, "b")])
    container.runner = runner
    with pytest.raises(RuntimeError, match="^the GraphRunner is already propagating in this thread$"):
        bounded(lambda: runner.set("a", 1))
    container.runner = None
    bounded(lambda: runner.set("a", 2))
    assert dict(container) == {"a": 2, "b": 3, "x": 0}


def test_two_threads_propagate_one_after_the_other(make, rec):
    gate = threading.Event()
    started = threading.Event()

    def held(a):
        started.set()
        assert gate.wait(WAIT)
        return a + 1

    runner = make({"a": 0, "b": 0, "c": 0, "x": 0, "y": 0},
                  [(("a",), rec("held", held), "b"), (("b",), rec("next", lambda b: b * 2), "c"),
                   (("x",), rec("other", lambda x: x - 1), "y")])
    first = threading.Thread(target=lambda: runner.set("a", 1), daemon=True)
    first.start()
    assert started.wait(WAIT)
    second = threading.Thread(target=lambda: runner.set("x", 10), daemon=True)
    second.start()
    second.join(0.2)
    assert second.is_alive()  # waits for the first propagation instead of taking its results
    assert runner.container["x"] == 0  # and has not written yet
    gate.set()
    first.join(WAIT)
    second.join(WAIT)
    assert not first.is_alive() and not second.is_alive()
    assert runner.container == {"a": 1, "b": 2, "c": 4, "x": 10, "y": 9}
    assert rec.names() == ["held", "next", "other"]


def where_it_lands(call):
    """Runs `call` on this thread, the main one: "in the call" when it raises KeyboardInterrupt,
    "after the call" when one is still pending once it has returned, "lost" when none arrives."""
    try:
        try:
            call()
        except KeyboardInterrupt:
            return "in the call"
        for _ in range(3):  # a pending interrupt is raised at the latest at a jump back
            pass
    except KeyboardInterrupt:
        return "after the call"
    return "lost"


def sends_interrupt(gate, wait):
    """A constraint that sends the interrupt itself: its caller is then provably inside the
    propagation, about to wait or waiting for this very evaluation, whatever the machine's load.
    It then waits for `gate`, or returns at once; `waits` records whether the gate was opened
    (False: the wait timed out, so the interrupt had not ended the caller's wait)."""

    def constraint(a):
        _thread.interrupt_main()
        if wait:
            constraint.waits.append(gate.wait(WAIT))
        return a * 100

    constraint.waits = []
    return constraint


def raises_interrupt(*inputs):
    raise KeyboardInterrupt


async def raises_interrupt_async(*inputs):
    raise KeyboardInterrupt


class Finalized:
    """A stored value whose finalizer runs Python code once a written result replaces it: the
    interpreter discards what a finalizer raises, a pending interrupt included."""

    def __del__(self):
        self.freed = True


class Interrupting(dict):
    """A container in which the user interrupts the reading or the writing of one key."""

    read = written = None

    def __getitem__(self, key):
        if key == self.read:
            raise KeyboardInterrupt
        return super().__getitem__(key)

    def __setitem__(self, key, value):
        if key == self.written:
            raise KeyboardInterrupt
        super().__setitem__(key, value)


@pytest.mark.parametrize("constraint, deps, read, written", [
    (lambda gate: sends_interrupt(gate, wait=True), ("a",), None, None),
    (lambda gate: sends_interrupt(gate, wait=False), ("a",), None, None),
    (lambda gate: raises_interrupt, ("a",), None, None),
    (lambda gate: raises_interrupt_async, ("a",), None, None),
    (lambda gate: raises_interrupt, ("a", "unset"), None, None),
    (lambda gate: abs, ("a",), "a", None),
    (lambda gate: abs, ("a",), None, "b"),
], ids=["while the caller waits", "as the result arrives", "raised by the constraint", "raised by a coroutine",
        "raised under guard", "reading an input", "writing the result"])
def test_an_interrupt_reaches_the_caller_and_the_runner_stays_usable(make, constraint, deps, read, written):
    gate = threading.Event()
    func = constraint(gate)
    # A plain dict runs no Python code of its own where a pending interrupt could be raised.
    container = (Interrupting if read or written else dict)(a=0, b=Finalized(), c=0, d=0, unset=None)
    runner = make(container, [(deps, func, "b"), (("c",), lambda c: c + 1, "d")])
    if read or written:
        container.read, container.written = read, written
    try:
        assert where_it_lands(lambda: runner.set("a", 1)) == "in the call"  # on the main thread
    finally:
        gate.set()
    if read or written:
        container.read = container.written = None
    bounded(lambda: runner.set("c", 1))  # served after the interrupted evaluation, which has ended by now
    assert False not in getattr(func, "waits", [])
    assert container["d"] == 2 and type(container["b"]) is Finalized  # the interrupted result is never applied
    assert container["a"] == 1


@pytest.mark.timeout(150)  # past the nested run's own bound, so that its output is shown
def test_an_interrupt_reaches_the_caller_in_a_test_run_started_with_sigint_ignored():
    # A run started in the background by a non-interactive shell inherits SIGINT ignored (an exec keeps it so):
    # the suite's own set-up gives it the interpreter's handler, without which no interrupt ever arrives.
    test = f"{__file__}::test_an_interrupt_reaches_the_caller_and_the_runner_stays_usable"
    start = ("import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_IGN); "
             "os.execv(sys.executable, [sys.executable, '-m', 'pytest', '-q', '-p', 'no:cacheprovider', *sys.argv[1:]])")
    done = subprocess.run([sys.executable, "-c", start, f"{test}[while the caller waits]", f"{test}[as the result arrives]"],
                          cwd=ROOT, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout[-3000:]


def test_a_collected_runner_ends_its_worker(make):
    runner = GraphRunner({"a": 0}, [(("a",), lambda a: a, "b")])
    worker = runner.Thread
    ref = weakref.ref(runner)
    del runner
    gc.collect()
    assert ref() is None
    worker.join(WAIT)
    assert not worker.is_alive()


def test_a_runner_in_a_reference_cycle_ends_its_worker_when_collected():
    runner = GraphRunner({"a": 0}, [(("a",), "(lambda r: lambda a: r.get('a'))(self)", "b")])
    worker = runner.Thread
    del runner
    gc.collect()
    worker.join(WAIT)
    assert not worker.is_alive()


@pytest.mark.parametrize("kind", ["plain", "coroutine"])
def test_the_interpreter_exits_while_a_constraint_runs(run_child, kind):
    # The worker of one runner is busy in a constraint and another's waits on its queue: the
    # interpreter ends both threads as it exits, which must neither hang nor crash.
    out = run_child(f"""
        import threading, time
        from velmora.tessel_tools.core._graphrunner import GraphRunner
        started = threading.Event()
        def plain(a):
            started.set()
            time.sleep(30)
        async def coroutine(a):
            started.set()
            time.sleep(30)
        idle = GraphRunner({{"a": 0}}, [(("a",), abs, "b")])
        busy = GraphRunner({{"a": 0}}, [(("a",), {kind}, "b")])
        threading.Thread(target=busy.set, args=("a", 1), daemon=True).start()
        if not started.wait(10):
            raise SystemExit("the constraint did not start")
        print("exiting")
    """)
    assert out == ["exiting"]


@pytest.mark.parametrize("args, kw, exc, text", [
    (({}, [("a", "b")]), {}, ValueError, "not enough values to unpack (expected 3, got 2)"),
    (({}, [(["a"], abs, "b")]), {}, TypeError, "unhashable type: 'list'"),
    (({}, [(("a",), "undefined_name", "b")]), {}, NameError, "name 'undefined_name' is not defined"),
    (({}, [(("a",), abs, "b"), (("c",), abs, ("d", "b"))]), {}, AssertionError,
     "The target 'b' appears repeatedly in multiple constrain items"),
    (({}, [(("a",), abs, ("b", "b"))]), {}, AssertionError,
     "The target 'b' appears repeatedly in multiple constrain items"),
    (({}, [(("a",), abs, "b"), (("b",), abs, "a")]), {}, graphlib.CycleError, None),
    (({}, []), {"executor": object()}, NotImplementedError,
     "GraphRunner evaluates on its own worker thread: executor must be None"),
], ids=["not a triple", "unhashable deps", "text that fails", "target in two items", "target twice in one item",
        "cycle", "an executor"])
def test_a_failed_construction_starts_no_thread(args, kw, exc, text):
    before = workers()
    with pytest.raises(exc) as info:
        GraphRunner(*args, **kw)
    if text is not None:
        assert str(info.value) == text
    assert workers() == before


@pytest.mark.parametrize("key, expected", [
    ("a.b.c", 1), ("a.b", {"c": 1}), ("a.b.missing", "dflt"), ("x.b.c", "dflt"), ("top", 2)])
def test_get(make, key, expected):
    runner = make({"a": {"b": {"c": 1}}, "top": 2})
    assert runner.get(key, "dflt") == expected


class GetSet:
    """A level that refuses indexing: read and written through get and set."""

    def __init__(self, **values):
        self.values = values

    def __getitem__(self, key):
        raise TypeError("no indexing")

    __setitem__ = __getitem__

    def get(self, key):
        return self.values.get(key)

    def set(self, key, value):
        self.values[key] = value


def test_set_on_levels_without_indexing_and_missing_parents(make):
    box = GetSet(v=1)
    runner = make({"box": box}, [(("box.v",), lambda v: v * 2, "box.w")])
    bounded(lambda: runner.set("box.v", 4))
    assert box.values == {"v": 4, "w": 8} and runner.get("box.w") == 8
    assert runner._set("box.v", 4) is False and runner._set("box.v", 4, check=False) is True
    assert runner._set("top", 3) is True and runner.container["top"] == 3
    for key in ("x.y", "x.y.z"):
        with pytest.raises(AssertionError) as info:
            runner._set(key, 1)
        assert str(info.value) == f"key '{key}' not exist !"


def test_assertions_off(run_child):
    out = run_child("""
        from velmora.tessel_tools.core._graphrunner import GraphRunner
        runner = GraphRunner({"a": 0}, [(("a",), abs, "b"), (("c",), abs, "b")])
        print(runner.tar_dict["b"])
        for check in (True, False):
            try:
                runner._set("x.y", 1, check=check)
            except AttributeError as exc:
                print(exc)
            else:
                raise SystemExit("no error")
    """, "-O")
    assert out == ["(('c',), ('b',))", "'NoneType' object has no attribute 'get'",
                   "'NoneType' object has no attribute 'set'"]


def test_the_worker_serves_requests_in_order_and_sends_failures_back(make):
    runner = make({})
    for request in [(pow, (2, 5), {}), (int, ("ff",), {"base": 16}), (int, ("x",), {})]:
        runner.task_queue.put(request)
    results = [runner.result_queue.get(timeout=WAIT) for _ in range(3)]
    assert results[:2] == [32, 255]
    assert results[2][1].args == ("invalid literal for int() with base 10: 'x'",)
    with pytest.raises(NotImplementedError, match="executor=None"):
        gr.default_worker(runner.task_queue, runner.result_queue, executor=object())


def test_creat_task_reads_the_inputs_now(make):
    runner = make({"a": 2, "b": {"c": 3}})
    key, (task_func, args, kwds) = gr.creat_task(("a", "b.c", "none"), lambda a, c, n: (a * c, n), ("x", "y"), runner)
    assert (key, args, kwds) == ((("a", "b.c", "none"), ("x", "y")), (2, 3, None), {})
    runner.container["a"] = 100
    assert task_func(*args, ignored=1) == {"x": 6, "y": None}


def test_the_queues():
    runner = GraphRunner({})
    q = runner.result_queue
    assert (q.qsize(), q.empty()) == (0, True)
    q.put("one")
    q.put("two", block=False, timeout=1)
    assert (q.qsize(), q.empty()) == (2, False)
    assert [q.get(), q.get(block=False)] == ["one", "two"]
    q.task_done()
    q.task_done()
    with pytest.raises(ValueError, match="^task_done\\(\\) called too many times$"):
        q.task_done()
    with pytest.raises(queue.Empty):
        q.get(block=False)
    started = time.monotonic()
    with pytest.raises(queue.Empty):
        q.get(timeout=0.05)
    assert time.monotonic() - started >= 0.05
    with pytest.raises(ValueError, match="^'timeout' must be a non-negative number$"):
        q.get(timeout=-1)
