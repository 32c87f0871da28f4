"""Scan expansion, circuit compilation requests, command merging and the side-effects record."""

import asyncio
import collections.abc
import concurrent.futures
import copy
import inspect
import multiprocessing
import pickle
import signal
import threading
import time
import types

import dill
import numpy as np
import pytest

import velmora.kernel
from glyphcomp import WRITE, ProgramFrame
from tidemark import Waveform, zero
from tidemark.dicttree import NOTSET
from tidemark.scan import Begin, End, StepStatus, Tracker
from velmora.kernel.taskkernel import scan
from velmora.kernel.taskkernel.base import Task
from velmora.lib.arch.orrindale_config import PellucidLocalConfig

W1, W2, W3 = Waveform("w", 1), Waveform("w", 2), Waveform("w", 3)


def _element(**channels):
    return {"setting": {}, "waveform": {}, "channel": channels, "calibration": {}}


TREE = {"QA": {"probe": None, **_element(I="A")}, "QB": {"probe": None, **_element(I="B")},
        "QC": {"probe": None, **_element(I="C")}}


class History:
    """The configuration history: what each address held before the task; every query is logged."""

    def __init__(self, values, log):
        self.values, self.log = values, log

    def query(self, address):
        self.log.append(("query", address))
        return self.values.get(address, (NOTSET, address))


class Config:
    def __init__(self, tree, history):
        self.tree, self._history = tree, history

    def export(self):
        return copy.deepcopy(self.tree)


class Counter:
    """A run's progress as the scan sees it: only `max` is written, and each write is logged."""

    def __init__(self, log):
        self.log, self._max = log, None

    @property
    def max(self):
        return self._max

    @max.setter
    def max(self, value):
        self.log.append(("max", value))
        self._max = value


class FakeTask(Task):
    """A task with the members the scan uses; `log` records trig, queries and progress writes."""

    shots, signal, arch, align_right, waveform_length = 100, "iq", "arch-1", True, 4e-6

    def __init__(self, loops=({"x": [1, 2, 3]},), history=None, tree=TREE, **scan_kw):
        self.log = []
        self.runtime = types.new_class("Runtime")()  # a plain object, weakly referable
        self.runtime.prog = types.SimpleNamespace()
        self.runtime.dataset = Tracker()
        self.runtime.progress = Counter(self.log)
        self.cfg = Config(tree, History(history or {}, self.log))
        self.scan_kw = {"loops": list(loops), **scan_kw}

    def scan_range(self):
        return self.scan_kw

    def trig(self):
        self.log.append("trig")


@pytest.fixture
def no_sleep(monkeypatch):
    """Replaces the module's `time` so flushes do not sleep; answers the list of sleeps asked for."""
    sleeps = []
    monkeypatch.setattr(scan, "time", types.SimpleNamespace(sleep=sleeps.append))
    return sleeps


# ---------------------------------------------------------------- the step walk


def test_walk_of_three_steps_makes_counts_and_flushes_every_frame(no_sleep):
    task = FakeTask(history={"S": 7})
    task.runtime.prog.steps = ["old frame"]
    task.runtime.finished_step = 5
    walk = scan.expand_task(task)
    assert isinstance(walk, collections.abc.Generator) and not hasattr(task.runtime, "compiled_step")
    items = []
    for item in walk:
        items.append(item)
        task.current_compiled_step().cmds.append(WRITE("S", 1))
        assert task.runtime.prog.steps[-1].step is item and not task.current_compiled_step().flushed
    prog = task.runtime.prog
    assert [s.kwds for s in items] == [{"x": 1}, {"x": 2}, {"x": 3}]
    assert [f.step for f in prog.steps] == items
    assert all(type(f) is ProgramFrame and f.flushed for f in prog.steps)
    futures = [f.fut for f in prog.steps]
    assert all(type(f) is concurrent.futures.Future and not f.done() for f in futures) and len(set(futures)) == 3
    assert (task.runtime.compiled_step, task.runtime.finished_step) == (3, 0)
    assert (prog.shots, prog.signal, prog.side_effects) == (100, "iq", {"S": 7})
    # each flush: trigger, then the collection of its command list, then the progress maximum
    assert task.log == ["trig", ("query", "S"), ("max", 1)] + ["trig", ("query", "S"), ("max", 2)] + [
        "trig", ("query", "S"), ("max", 3)]
    assert no_sleep == [0.001] * 3


def test_walk_starts_when_first_asked_and_counts_an_item_only_when_the_next_is_asked(no_sleep):
    task = FakeTask()
    walk = scan.expand_task(task=task)
    first = next(walk)
    assert (len(task.runtime.prog.steps), task.runtime.compiled_step, task.log) == (1, 0, [])
    assert walk.send("ignored").kwds == {"x": 2}
    assert (task.runtime.compiled_step, task.runtime.prog.steps[0].flushed, first.iteration) == (1, True, 0)
    walk.close()
    assert (len(task.runtime.prog.steps), task.runtime.compiled_step) == (2, 1)
    assert not task.runtime.prog.steps[1].flushed
    with pytest.raises(StopIteration):
        next(walk)


def test_error_thrown_in_at_a_yield_leaves_unchanged_and_keeps_the_records(no_sleep):
    task = FakeTask()
    walk = scan.expand_task(task)
    next(walk)
    error = KeyError("mine")
    with pytest.raises(KeyError) as info:
        walk.throw(error)
    assert info.value is error
    assert (len(task.runtime.prog.steps), task.runtime.compiled_step) == (1, 0)


@pytest.mark.parametrize("set_after, yielded, frames, counted", [
    (0, 0, 0, 0),   # already set when the first item arrives
    (1, 1, 1, 1),   # set while the consumer holds item 0: counted and flushed, item 1 dropped
    (2, 2, 2, 2),
    (None, 3, 3, 3),
])
def test_kill_event_ends_the_walk_before_the_next_item(no_sleep, set_after, yielded, frames, counted):
    task = FakeTask()
    task.runtime._kill_event = threading.Event()
    got = []
    if set_after == 0:
        task.runtime._kill_event.set()
    for item in scan.expand_task(task):
        got.append(item)
        if len(got) == set_after:
            task.runtime._kill_event.set()
    steps = task.runtime.prog.steps
    assert (len(got), len(steps), task.runtime.compiled_step) == (yielded, frames, counted)
    assert all(f.flushed for f in steps)


def test_kill_test_swallows_only_an_attribute_error(no_sleep):
    task = FakeTask()
    task.runtime._kill_event = types.SimpleNamespace(is_set=lambda: 1 / 0)
    with pytest.raises(ZeroDivisionError):
        next(scan.expand_task(task))
    task.runtime._kill_event = types.SimpleNamespace()  # no is_set: counts as not set
    assert len(list(scan.expand_task(task))) == 3


def test_items_that_are_not_steps_are_yielded_and_counted_without_a_frame(no_sleep):
    task = FakeTask(loops=[{"x": [1]}, {"y": [1, 2]}], mark_loops=True)
    kinds = [type(item) for item in scan.expand_task(task)]
    assert kinds == [Begin, Begin, StepStatus, StepStatus, End, End]
    assert (len(task.runtime.prog.steps), task.runtime.compiled_step) == (2, 6)
    assert task.log.count("trig") == 2


def test_count_is_written_back_to_the_run_state_it_was_read_from(no_sleep):
    # rt.compiled_step += 1 reads the run state once: a count whose addition gives the task another run
    # state (sharing its program) still writes the new count where it read the old one
    task = FakeTask()
    walk = scan.expand_task(task)
    next(walk)
    first = task.runtime

    class Count(int):
        def __iadd__(self, other):
            task.runtime = copy.copy(first)
            return int(self) + other

    first.compiled_step = Count(0)
    next(walk)
    assert (first.compiled_step, vars(task.runtime).get("compiled_step")) == (1, Count(0))

def test_empty_scan_resets_the_records_and_yields_nothing(no_sleep):
    task = FakeTask(loops=[{"x": []}])
    task.runtime.prog.side_effects = {"old": 1}
    assert list(scan.expand_task(task)) == []
    assert (task.runtime.prog.steps, task.runtime.prog.side_effects, task.runtime.compiled_step) == ([], {}, 0)


def test_each_walk_feeds_only_its_own_dataset_and_leaves_the_callers_trackers_alone(no_sleep):
    mine = Tracker()
    task = FakeTask(trackers=[mine])
    callers_list = task.scan_kw["trackers"]
    first_dataset = task.runtime.dataset
    for step in scan.expand_task(task):
        step.feed(step.kwds["x"])
    task.runtime.dataset = Tracker()
    for step in scan.expand_task(task):
        step.feed(-step.kwds["x"])
    assert task.scan_kw == {"loops": [{"x": [1, 2, 3]}], "trackers": [mine]} and callers_list == [mine]
    assert first_dataset.results() == [1, 2, 3]
    assert task.runtime.dataset.results() == [-1, -2, -3]
    assert mine.results() == [-1, -2, -3]


def test_walk_errors_propagate_and_finish_the_generator(no_sleep):
    task = FakeTask(loops=[{"x": [1, 2]}, [3]])
    walk = scan.expand_task(task)
    with pytest.raises(TypeError, match="loop level 1 must be a mapping"):
        next(walk)
    assert task.runtime.compiled_step == 0
    with pytest.raises(StopIteration):
        next(walk)


def test_flush_of_a_flushed_frame_does_nothing(no_sleep):
    task = FakeTask()
    task.runtime.prog.steps = [ProgramFrame("s", fut=None)]
    task.runtime.prog.side_effects = {}
    task.runtime.compiled_step = 1
    assert scan.flush_task(task) is None
    before = list(task.log)
    assert scan.flush_task(task=task) is None
    assert task.log == before == ["trig", ("max", 1)] and no_sleep == [0.001]



def test_flush_sets_the_maximum_on_the_run_state_read_after_the_count(no_sleep):
    # task.runtime.progress.max = task.runtime.compiled_step: the value is read first, then its target
    task = FakeTask()
    task.runtime.prog.steps = [ProgramFrame("s", fut=None)]
    task.runtime.prog.side_effects = {}
    first = task.runtime
    later = copy.copy(first)
    later.progress = Counter(task.log)

    class Runtime(type(first)):
        @property
        def compiled_step(self):
            task.runtime = later
            return 1

    first.__class__ = Runtime
    scan.flush_task(task)
    assert (first.progress.max, later.progress.max) == (None, 1)

# ---------------------------------------------------------------- create_future and the compiler job


@pytest.mark.parametrize("step, text", [
    (True, "expected int, got bool"), (None, "expected int, got NoneType"), (1.0, "expected int, got float"),
])
def test_create_future_refuses_a_step_that_is_not_an_int(step, text):
    with pytest.raises(TypeError) as info:
        scan.create_future(None, step)
    assert str(info.value) == f"Argument 'step' has incorrect type ({text})"


def test_create_future_uses_the_running_loop_or_a_concurrent_future():
    assert type(scan.create_future("task", 0)) is concurrent.futures.Future

    async def inside():
        fut = scan.create_future(task=None, step=3)
        return fut, asyncio.get_running_loop()

    fut, loop = asyncio.run(inside())
    assert isinstance(fut, asyncio.Future) and fut.get_loop() is loop


def test_qcompile_not_interrupted_ignores_interrupts_and_forwards_everything(monkeypatch):
    calls = []
    monkeypatch.setattr(scan, "qcompile", lambda *a, **k: calls.append((a, k)) or "compiled")
    previous = signal.getsignal(signal.SIGINT)
    try:
        assert scan.qcompile_not_interrupted(b"c", 2, lib="L", shots=3) == "compiled"
        assert signal.getsignal(signal.SIGINT) is scan.sigint_handler
        assert scan.sigint_handler(signal.SIGINT, None) is None
    finally:
        signal.signal(signal.SIGINT, previous)
    assert calls == [((b"c", 2), {"lib": "L", "shots": 3})]


class RecordingExecutor:
    """An executor whose `apply` records each compile request and answers a future of its own."""

    def __init__(self, fail=None):
        self.requests, self.fail = [], fail

    def apply(self, func, args, kwds):
        if self.fail:
            raise self.fail
        self.requests.append((func, args, kwds))
        fut = concurrent.futures.Future()
        fut.set_result(None)
        return fut


@pytest.fixture
def executor(monkeypatch):
    found = RecordingExecutor()
    monkeypatch.setitem(vars(velmora.kernel), "get_executor", lambda: found)
    return found


def _task_with_frames(n, **kw):
    task = FakeTask(**kw)
    task.runtime.prog.steps = [ProgramFrame(i, fut=None) for i in range(n)]
    task.runtime.prog.side_effects = {}
    return task


def test_exec_circuit_sends_the_compile_request_and_marks_the_frame(executor):
    task = _task_with_frames(1)
    circuit = [("X", "QA"), (("Measure", 0), "QA")]
    lib = object()
    assert scan.exec_circuit(task, circuit, lib, task.cfg, "iq", skip_compile=True) is None
    frame = task.runtime.prog.steps[0]
    (func, args, kwds), = executor.requests
    assert func is scan.qcompile_not_interrupted
    assert len(args) == 1 and dill.loads(args[0]) == circuit
    assert list(kwds) == ["lib", "cfg", "signal", "shots", "context", "arch", "align_right", "waveform_length"]
    assert kwds["lib"] is lib and type(kwds["cfg"]) is PellucidLocalConfig and kwds["cfg"].export() == TREE
    assert (kwds["signal"], kwds["shots"], kwds["arch"], kwds["align_right"], kwds["waveform_length"]) == (
        "iq", 100, "arch-1", True, 4e-6)
    assert kwds["context"] == {} and kwds["context"] is frame.context
    assert frame.circuit == circuit and frame.circuit is not circuit
    assert frame.cmds == [":CIRCUIT:"] and frame.compile_fut.done()


def test_exec_circuit_carries_a_copy_of_the_previous_context(executor):
    task = _task_with_frames(2)
    task.runtime.prog.steps[0].context = {"phases": {"QA": 1.0}}
    scan.exec_circuit(task, [], None, task.cfg, "iq")
    scan.exec_circuit(task=task, circuit=[], lib=None, cfg=task.cfg, signal="s")
    first, second = executor.requests
    assert first[2]["context"] == {"phases": {"QA": 1.0}}
    assert first[2]["context"] is not task.runtime.prog.steps[0].context
    assert second[2]["context"] is task.runtime.prog.steps[1].context
    assert task.runtime.prog.steps[1].cmds == [":CIRCUIT:", ":CIRCUIT:"]


class Gate:
    """A circuit entry of a class of its own: dill serialises it."""

    def __init__(self, name):
        self.name = name

    def __eq__(self, other):
        return type(other) is Gate and other.name == self.name


def _nested(depth):
    circuit = [("X", "QA")]
    for _ in range(depth):
        circuit = [circuit]
    return circuit


_PULSE = ("rfUnitary", 1.5707963267948966, 0.0, ("with", ("param:amp", ((0, 0.5), (0, 0.45))), ("param:f", 4.5e9)))


@pytest.mark.parametrize("circuit", [
    [],
    [("X", "QA"), (("Measure", 0), "QA")],
    [(_PULSE, "QA")] * 21 + [(("Delay", 1e-6), "QA"), (("Measure", 0), ("QA", "QB"))],  # shared entries
    [(("Delay", np.float64(2e-6)), "QA"), (("G", np.float32(0.5), np.int64(3), np.int8(-1), np.uint64(2**63),
                                             np.float16(1.5), np.bool_(True)), ["QA", b"raw", None, True, 7])],
    [("x" * 70000, i) for i in range(3)],  # more than one pickle frame
    _nested(60),
    _nested(70),  # deeper than the C pickler is given
    [(("Rz", 1 + 2j), "QA")],  # a complex number: dill writes its type its own way
    [(Gate("X"), "QA")],
    [(("X", _nested), "QA")],  # a function
])
def test_the_circuit_is_sent_as_dill_serialises_it(executor, circuit):
    task = _task_with_frames(1)
    scan.exec_circuit(task, circuit, None, task.cfg, "iq")
    (_func, (sent,), _kwds), = executor.requests
    assert sent == dill.dumps(circuit) and dill.loads(sent) == circuit


def test_a_numpy_without_one_of_its_scalar_types_leaves_that_type_to_dill(executor, monkeypatch):
    half = np.float16
    monkeypatch.setattr(scan, "_numpy_scalars", None)
    monkeypatch.delattr(np, "float16")
    task = _task_with_frames(1)
    circuit = [(("Delay", half(0.5), np.float64(1.0)), "QA")]
    scan.exec_circuit(task, circuit, None, task.cfg, "iq")
    (_func, (sent,), _kwds), = executor.requests
    assert sent == dill.dumps(circuit) and half not in scan._numpy_scalars and np.float64 in scan._numpy_scalars


def test_the_circuit_goes_through_the_dill_the_module_holds_at_its_protocol(executor, monkeypatch):
    task = _task_with_frames(2)
    monkeypatch.setitem(dill.settings, "protocol", 2)
    scan.exec_circuit(task, [("X", "QA")], None, task.cfg, "iq")
    monkeypatch.setattr(scan, "dill", types.SimpleNamespace(dumps=lambda c: b"own:" + repr(c).encode()))
    scan.exec_circuit(task, [("X", "QA")], None, task.cfg, "iq")
    first, second = (args[0] for _f, args, _k in executor.requests)
    assert first == dill.dumps([("X", "QA")], protocol=2) and first[:2] == b"\x80\x02"
    assert second == b"own:[('X', 'QA')]"


@pytest.mark.parametrize("call, exc, text", [
    (lambda t: scan.exec_circuit(t, [], None, t.cfg, None), TypeError,
     "Argument 'signal' has incorrect type (expected str, got NoneType)"),
    (lambda t: scan.exec_circuit(t, [], None, t.cfg), TypeError,
     "exec_circuit() takes at least 5 positional arguments (4 given)"),
    (lambda t: scan.exec_circuit(t, (), None, t.cfg, "s"), AttributeError,
     "'tuple' object has no attribute 'copy'"),
    (lambda t: scan.collect_side_effect(None, None, []), TypeError,
     "Argument 'side_effects' has incorrect type (expected dict, got NoneType)"),
    (lambda t: scan.collect_side_effect({}, None, ()), TypeError,
     "Argument 'cmds' has incorrect type (expected list, got tuple)"),
    (lambda t: scan.flush_task(), TypeError, "flush_task() takes exactly 1 positional argument (0 given)"),
    (lambda t: scan.sigint_handler(1), TypeError, "sigint_handler() takes exactly 2 positional arguments (1 given)"),
])
def test_argument_errors(executor, call, exc, text):
    task = _task_with_frames(1)
    with pytest.raises(exc) as info:
        call(task)
    assert str(info.value) == text
    assert executor.requests == []


def test_failing_apply_leaves_circuit_and_context_but_no_marker(monkeypatch):
    task = _task_with_frames(1)
    monkeypatch.setitem(vars(velmora.kernel), "get_executor", lambda: RecordingExecutor(fail=OSError("down")))
    with pytest.raises(OSError, match="down"):
        scan.exec_circuit(task, [("X", "QA")], None, task.cfg, "iq")
    frame = task.runtime.prog.steps[0]
    assert (frame.circuit, frame.context, frame.cmds, frame.compile_fut) == ([("X", "QA")], {}, [], None)


# ---------------------------------------------------------------- merging


def _compiled_frame(cmds, result=None, error=None):
    frame = ProgramFrame("s", fut=None)
    frame.cmds = cmds
    frame.compile_fut = concurrent.futures.Future()
    if error is not None:
        frame.compile_fut.set_exception(error)
    else:
        frame.compile_fut.set_result(result)
    return frame


def test_merge_puts_compiled_and_own_commands_over_a_zero_write_per_channel():
    tree = {**TREE, "QE": {"probe": None, **_element(Z="E")}}
    task = FakeTask(tree=tree, history={"D": 9})
    task.runtime.prog.side_effects = {}
    own_b, own_d, own_zero = WRITE("B", 1), WRITE("D", 2), WRITE("F", "zero()")
    compiled_zero = WRITE("G", "zero()")
    compiled = [WRITE("C", W1), WRITE("A", W2), WRITE("C", W3), compiled_zero]
    frame = _compiled_frame([own_b, ":CIRCUIT:", own_d, own_zero], ("code", (compiled, {"k": 1})))
    frame.data_map = {"old": 0}
    assert scan.wait_compile_finish(task, frame) is None
    assert frame.cmds == [WRITE("A", W2), own_b, WRITE("C", W3), WRITE("E", zero()), WRITE("G", "zero()"), own_d,
                          WRITE("F", zero())]
    assert frame.cmds[1] is own_b and frame.cmds[4] is compiled_zero and frame.cmds[6] is own_zero
    assert (frame.code, frame.data_map) == ("code", {"old": 0, "k": 1})
    assert task.runtime.prog.side_effects == {"A": zero(), "B": (NOTSET, "B"), "C": zero(), "E": zero(), "D": 9,
                                              "F": zero(), "G": (NOTSET, "G")}
    before = (list(frame.cmds), dict(task.runtime.prog.side_effects))
    scan.wait_compile_finish(task, frame)
    assert (frame.cmds, task.runtime.prog.side_effects) == before


def test_command_before_the_marker_loses_and_one_after_it_wins():
    task = FakeTask()
    task.runtime.prog.side_effects = {}
    frame = _compiled_frame([WRITE("A", 1), ":CIRCUIT:", WRITE("B", 2)],
                            (None, ([WRITE("A", W1), WRITE("B", W2)], {})))
    scan.wait_compile_finish(task, frame)
    assert frame.cmds == [WRITE("A", W1), WRITE("B", 2), WRITE("C", zero())]


def test_frame_without_marker_is_left_alone():
    task = FakeTask()
    frame = ProgramFrame("s")
    frame.cmds = [WRITE("A", "zero()")]
    frame.compile_fut = "never read"
    scan.wait_compile_finish(task, frame)
    assert (frame.cmds, frame.code, frame.data_map) == ([WRITE("A", "zero()")], None, {})
    assert task.log == []


@pytest.mark.parametrize("cmds, result, error, exc, text", [
    ([":CIRCUIT:"], None, ValueError("Unknown gate 'Foo'"), ValueError, "Unknown gate 'Foo'"),
    ([":CIRCUIT:"], ("code",), None, ValueError, "not enough values to unpack (expected 2, got 1)"),
    ([":CIRCUIT:"], ("code", ([], {}, 3)), None, ValueError, "too many values to unpack (expected 2)"),
    ([":CIRCUIT:", "other"], ("code", ([], {})), None, AttributeError, "'str' object has no attribute 'value'"),
])
def test_merge_errors_propagate_and_keep_the_command_list(cmds, result, error, exc, text):
    task = FakeTask()
    task.runtime.prog.side_effects = {}
    frame = _compiled_frame(list(cmds), result, error)
    with pytest.raises(exc) as info:
        scan.wait_compile_finish(task, frame)
    assert str(info.value) == text
    assert frame.cmds == cmds


def test_wait_without_kill_events_lasts_until_the_job_ends():
    task = FakeTask()
    task.runtime.prog.side_effects = {}
    frame = ProgramFrame("s")
    frame.cmds = [":CIRCUIT:"]
    frame.compile_fut = concurrent.futures.Future()
    timer = threading.Timer(0.2, frame.compile_fut.set_result, [("code", ([WRITE("A", W1)], {}))])
    timer.start()
    scan.wait_compile_finish(task, frame)
    timer.join(5)
    assert frame.cmds[0] == WRITE("A", W1) and frame.code == "code"


def test_wait_for_a_hung_compilation_ends_when_the_run_is_killed():
    task = FakeTask()
    kill = threading.Event()
    task.runtime.threads = {"compile": (concurrent.futures.Future(), threading.Event()), "run": (None, kill)}
    frame = ProgramFrame("s")
    frame.cmds = [":CIRCUIT:"]
    frame.compile_fut = concurrent.futures.Future()
    timer = threading.Timer(0.2, kill.set)
    ended = {}

    def wait():
        try:
            scan.wait_compile_finish(task, frame)
        except BaseException as exc:  # noqa: BLE001 - handed to the test
            ended["error"] = exc

    waiter = threading.Thread(target=wait, daemon=True)
    timer.start()
    started = time.monotonic()
    waiter.start()
    waiter.join(10)
    hung = waiter.is_alive()
    if hung:  # the compilation ends after all, so that the waiter does too
        frame.compile_fut.set_exception(TimeoutError("the test gave up waiting"))
        waiter.join(5)
    timer.join(5)
    assert not hung, "the wait went on after the run was killed"
    assert isinstance(ended.get("error"), RuntimeError)
    assert str(ended["error"]) == "The run was cancelled while a step was still compiling"
    assert time.monotonic() - started < 2
    assert frame.cmds == [":CIRCUIT:"]


def test_compile_job_that_raised_timeout_is_not_taken_for_a_poll():
    task = FakeTask()
    task.runtime.threads = {"run": (None, threading.Event())}
    frame = _compiled_frame([":CIRCUIT:"], error=TimeoutError("compiler timed out"))
    with pytest.raises(TimeoutError, match="compiler timed out"):
        scan.wait_compile_finish(task, frame)


def test_merge_holds_the_runs_lock_for_its_collection_but_not_while_waiting(monkeypatch, no_sleep):
    task = FakeTask()
    task.runtime.prog.side_effects = {}
    task.runtime.prog.steps = [ProgramFrame("s0"), ProgramFrame("s1")]
    task.runtime.compiled_step = 1
    real_collect = scan.collect_side_effect
    held = []

    def collect(side_effects, config, cmds):
        held.append(scan._run_locks[task.runtime].locked())
        real_collect(side_effects, config, cmds)

    monkeypatch.setattr(scan, "collect_side_effect", collect)
    merged = task.runtime.prog.steps[0]
    merged.cmds = [":CIRCUIT:"]
    merged.compile_fut = concurrent.futures.Future()
    waiter = threading.Thread(target=scan.wait_compile_finish, args=(task, merged))
    waiter.start()
    scan.flush_task(task)  # the compile job flushes the next step while the run job waits
    merged.compile_fut.set_result(("code", ([], {})))
    waiter.join(5)
    assert not waiter.is_alive() and held == [True, True]


# ---------------------------------------------------------------- the side-effects record


def test_collect_records_restore_values_and_writes_zero_back_for_addresses_left_behind():
    log = []
    side_effects = {"X": zero(), "Y": 5, "Z": "zero()", "V": (NOTSET, "V")}
    cmds = [WRITE("Y", 6), ":CIRCUIT:", WRITE("N", W1), WRITE("U", 3)]
    assert scan.collect_side_effect(side_effects, History({"Y": 1, "U": 2}, log), cmds) is None
    assert cmds == [WRITE("Z", zero()), WRITE("X", zero()), WRITE("Y", 6), ":CIRCUIT:", WRITE("N", W1),
                    WRITE("U", 3)]
    assert side_effects == {"Y": 5, "V": (NOTSET, "V"), "N": zero(), "U": 2}
    assert list(side_effects) == ["Y", "V", "N", "U"]
    assert log == [("query", "Y"), ("query", "U")]


def test_collect_keeps_what_it_recorded_before_a_failing_query():
    class Failing:
        def query(self, address):
            if address == "bad":
                raise LookupError(address)
            return 1

    side_effects = {}
    with pytest.raises(LookupError):
        scan.collect_side_effect(side_effects, Failing(), [WRITE("a", 0), WRITE("w", W1), WRITE("bad", 0)])
    assert side_effects == {"a": 1, "w": zero()}


# ---------------------------------------------------------------- compiling in worker processes


def _job_signal_handler():
    return signal.getsignal(signal.SIGINT)


class PoolExecutor:
    """An executor whose compiler jobs run in a process pool started by forkserver."""

    def __init__(self):
        self.pool = concurrent.futures.ProcessPoolExecutor(1, mp_context=multiprocessing.get_context("forkserver"))

    def apply(self, func, args, kwds):
        return self.pool.submit(func, *args, **kwds)


@pytest.fixture
def pool_executor(monkeypatch):
    found = PoolExecutor()
    monkeypatch.setitem(vars(velmora.kernel), "get_executor", lambda: found)
    yield found
    found.pool.shutdown(wait=True, cancel_futures=True)


def test_steps_compile_in_worker_processes_that_ignore_interrupts(pool_executor, no_sleep):
    tree = {**TREE, "gate": {"X": {"QA": {"params": {"duration": 0.25}}}}}
    history = {"S": 0}
    task = FakeTask(loops=[{"q": ["QA", "QB"]}], tree=tree, history=history)
    task.align_right = False
    circuits = []
    for step in scan.expand_task(task):
        circuit = [("X", step.kwds["q"])]
        circuits.append(circuit)
        task.current_compiled_step().cmds.append(WRITE("S", 1))
        scan.exec_circuit(task, circuit, None, task.cfg, "state")
    for frame in task.runtime.prog.steps:
        scan.wait_compile_finish(task, frame)
    first, second = task.runtime.prog.steps
    assert first.cmds == [WRITE("A", Waveform("pulses", (0.0, "drag", (0.5, 0.0, 0.25)))), WRITE("B", zero()),
                          WRITE("C", zero()), WRITE("S", 1)]
    assert second.cmds == [WRITE("A", zero()), WRITE("B", Waveform("pulses", (0.0, "drag", (0.5, 0.0, 2e-8)))),
                           WRITE("C", zero()), WRITE("S", 1)]
    assert first.code == ((0.0, "X", (), ("QA",)),) and first.data_map["shots"] == 100
    assert task.runtime.prog.side_effects == {"S": 0, "A": zero(), "B": zero(), "C": zero()}
    handler = pool_executor.pool.submit(_job_signal_handler).result(timeout=60)
    assert handler is scan.sigint_handler


def test_compile_request_and_result_pickle(pool_executor):
    assert pickle.loads(pickle.dumps(scan.qcompile_not_interrupted)) is scan.qcompile_not_interrupted
    fut = pool_executor.apply(scan.qcompile_not_interrupted, (dill.dumps([("Foo", "QA")]),), {"cfg": TREE})
    with pytest.raises(ValueError, match="Unknown gate 'Foo'"):
        fut.result(timeout=60)


# ---------------------------------------------------------------- the module


def test_module_binds_its_names_in_order_and_looks_them_up_at_call_time(monkeypatch):
    expected = ["signal", "asyncio", "logging", "time", "dill", "Future", "Waveform", "zero", "Begin", "End",
                "StepStatus", "scan_sweeps", "glyphic", "COMMAND", "READ", "WRITE", "Config", "Library",
                "ProgramFrame", "get_all_channels", "qcompile", "Task", "log", "create_future", "sigint_handler",
                "qcompile_not_interrupted", "exec_circuit", "wait_compile_finish", "collect_side_effect",
                "expand_task", "flush_task"]
    names = [name for name in vars(scan) if name in expected]
    assert names == expected
    assert scan.Task is Task and scan.Future is concurrent.futures.Future
    assert scan.log.name == "velmora.kernel.taskkernel.scan"
    assert inspect.signature(scan.exec_circuit).parameters["skip_compile"].default is False
    assert scan.exec_circuit.__doc__ == "Execute a circuit."
    monkeypatch.setattr(scan, "zero", lambda: "patched zero")
    side_effects = {}
    scan.collect_side_effect(side_effects, None, [WRITE("a", W1)])
    assert side_effects == {"a": "patched zero"}
