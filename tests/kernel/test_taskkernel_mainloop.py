"""The main loop and task start, circuit runs, calibration hand-over, the placeholder and cancelling."""

import logging
import queue
import sys
import threading
import time
import types
from concurrent.futures import Future
from enum import IntEnum

import numpy as np
import pytest

from velmora.kernel.taskkernel import task as taskmod


class LoopProbe(taskmod.Task):
    no_record = True

    def main(self):
        pass


@pytest.fixture
def quiet(kernel, monkeypatch):
    monkeypatch.setattr(kernel, "get_installed_packages", lambda: [])
    return kernel


@pytest.fixture
def runs(quiet, monkeypatch):
    """Run jobs that wait for `release` (set at teardown) instead of running: the started tasks, in order."""
    started = []
    release = threading.Event()

    def task_run_thread(task, kill_event, executor):
        started.append(task)
        release.wait(30)

    monkeypatch.setattr(quiet, "task_run_thread", task_run_thread)
    yield started
    release.set()


@pytest.fixture
def loop(quiet):
    """The main loop on a thread of its own, over the test's queue, stack and lock; stopped at teardown."""
    state = quiet.__dict__
    thread = threading.Thread(target=quiet.submit_loop,
                              args=(state["__queue"], state["__submit_stack"], state["__submit_stack_lock"]))
    thread.start()
    yield thread
    state["_main_loop_stop"].set()
    state["_main_loop_wake"].set()
    thread.join(10)
    assert not thread.is_alive()


def eventually(condition, timeout=10):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("condition not reached in time")
        time.sleep(0.005)


def make(kernel, priority=20, parent=None):
    task = kernel.create_task(LoopProbe)
    task.task_priority = priority
    task.parent = parent
    return task


# -- task start -----------------------------------------------------------------------------------------------------


def test_a_started_task_is_submiting_on_top_with_a_run_job(quiet, runs, executor):
    task = quiet.submit(make(quiet))
    stack = []
    before = time.time()
    assert quiet._submit(task, stack) is None
    assert stack == [task] and task.status == "submiting" and task.runtime.started_time >= before
    (fut, kill), = [task.runtime.threads["run"]]
    assert not kill.is_set() and "compile" in task.runtime.threads
    eventually(lambda: runs == [task])


def test_a_started_feedback_program_gets_only_its_compile_job(quiet, executor):
    task = make(quiet)
    task.runtime.prog.with_feedback = True
    quiet.submit(task)
    stack = []
    quiet._submit(task, stack)
    assert stack == [task] and task.status == "submiting" and set(task.runtime.threads) == {"compile"}
    fut, kill = task.runtime.threads["compile"]
    assert fut.result(10) is None and task.runtime._kill_event is kill


@pytest.mark.parametrize("call, text", [
    (lambda k: k._submit(object(), ()), "Argument 'current_stack' has incorrect type (expected list, got tuple)"),
    (lambda k: k._submit(object(), type("L", (list,), {})()),
     "Argument 'current_stack' has incorrect type (expected list, got L)"),
    (lambda k: k.submit_loop(queue.Queue(), None, threading.Lock()),
     "Argument 'current_stack' has incorrect type (expected list, got NoneType)"),
    (lambda k: k.submit_loop(1, 2), "submit_loop() takes exactly 3 positional arguments (2 given)"),
    (lambda k: k._submit(1), "_submit() takes exactly 2 positional arguments (1 given)"),
    (lambda k: k.measure(), "measure() takes at least 1 positional argument (0 given)"),
    (lambda k: k.cancel(1), "cancel() takes exactly 0 positional arguments (1 given)"),
    (lambda k: k.maintain(), "maintain() takes exactly 1 positional argument (0 given)"),
    (lambda k: k.exec(), "exec() takes at least 1 positional argument (0 given)"),
    (lambda k: k.exec(*range(11)), "exec() takes at most 10 positional arguments (11 given)"),
    (lambda k: k.bootstrap(None, url=b"sqlite://"), "Argument 'url' has incorrect type (expected str, got bytes)"),
    (lambda k: k.bootstrap(None, repositories=[]),
     "Argument 'repositories' has incorrect type (expected dict, got list)"),
])
def test_argument_errors(quiet, call, text):
    with pytest.raises(TypeError) as info:
        call(quiet)
    assert str(info.value) == text
    assert quiet.get_executor() is not None  # a refused start-up keeps nothing


# -- the main loop ---------------------------------------------------------------------------------------------------


def test_the_least_task_starts_first_and_a_child_starts_on_top_of_its_parent(quiet, runs, loop):
    parent = quiet.submit(make(quiet, priority=20))
    eventually(lambda: runs == [parent])
    other = quiet.submit(make(quiet, priority=20))
    child = quiet.submit(make(quiet, priority=5, parent=parent.id))
    eventually(lambda: runs == [parent, child])
    assert quiet._stack() == [parent, child] and other.status == "compiling"


def test_a_waiting_least_task_holds_back_every_other(quiet, runs, loop):
    top = quiet.submit(make(quiet))
    eventually(lambda: runs == [top])
    blocker = quiet.submit(make(quiet, priority=1))
    child = quiet.submit(make(quiet, priority=5, parent=top.id))
    time.sleep(0.3)
    assert runs == [top] and blocker.status == child.status == "compiling"


def test_a_started_task_stays_on_the_stack_until_its_run_job_is_done(quiet, executor, loop, monkeypatch):
    release = threading.Event()
    monkeypatch.setattr(quiet, "task_run_thread", lambda task, kill, ex: release.wait(30))
    first = quiet.submit(make(quiet))
    eventually(lambda: "run" in first.runtime.threads)
    second = quiet.submit(make(quiet))
    time.sleep(0.3)
    assert quiet._stack() == [first] and second.status == "compiling"
    assert not first.runtime.threads["run"][1].is_set()
    release.set()
    eventually(lambda: "run" in second.runtime.threads)
    assert not first.runtime.threads["run"][1].is_set()  # ended without a final status: no kill event set


def test_a_task_on_top_in_a_final_status_has_its_jobs_killed_and_leaves(quiet, runs, loop):
    task = quiet.submit(make(quiet))
    eventually(lambda: runs == [task])
    task.runtime.status = "finished"
    eventually(lambda: quiet._stack() == [])
    assert all(kill.is_set() for _, kill in task.runtime.threads.values())


def test_a_feedback_program_on_top_is_judged_by_its_compile_job(quiet, loop):
    release = threading.Event()

    class Feedback(LoopProbe):
        def main(self):
            release.wait(30)

    task = quiet.create_task(Feedback)
    task.runtime.prog.with_feedback = True
    quiet.submit(task)
    eventually(lambda: "compile" in task.runtime.threads)
    time.sleep(0.2)
    assert quiet._stack() == [task]
    release.set()
    eventually(lambda: quiet._stack() == [])
    assert task.status == "submiting" and not task.runtime.threads["compile"][1].is_set()


def test_a_queued_cancelled_task_is_dropped(quiet, runs, loop):
    task = quiet.submit(make(quiet))
    task.runtime.status = "cancelled"
    later = quiet.submit(make(quiet))
    eventually(lambda: runs == [later])
    assert not task.runtime.threads["compile"][1].is_set() and quiet._stack() == [later]


def test_an_early_task_waits_for_its_start_time(quiet, runs, loop):
    task = make(quiet)
    task.runtime.at = time.time() + 0.5
    quiet.submit(task)
    time.sleep(0.2)
    assert runs == []
    eventually(lambda: runs == [task])
    assert task.runtime.started_time >= task.runtime.at


def test_an_error_in_a_pass_fails_that_task_and_the_loop_goes_on(quiet, runs, loop, caplog):
    class Odd(LoopProbe):
        def is_children_of(self, task):
            raise ValueError("no family")

    top = quiet.submit(make(quiet))
    eventually(lambda: runs == [top])
    odd = quiet.submit(quiet.create_task(Odd))
    eventually(lambda: odd.status == "failed")
    top.runtime.status = "finished"
    later = quiet.submit(make(quiet))
    eventually(lambda: runs == [top, later])
    assert quiet.__dict__["__queue"].empty() and odd not in quiet._stack()
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR] == \
        [f"Odd({odd.id}) failed in the main loop"]


class RefusingRunJobs:
    """A pool that takes compile jobs and refuses run jobs."""

    def __init__(self, pool, refused):
        self.pool, self.refused = pool, refused

    def shutdown(self, *args, **kwargs):
        self.pool.shutdown(*args, **kwargs)

    def submit(self, fn, *args):
        if fn is self.refused:
            raise RuntimeError("cannot schedule new futures after shutdown")
        return self.pool.submit(fn, *args)


def test_a_task_the_pool_refuses_fails_and_leaves_the_stack(quiet, executor, monkeypatch, loop):
    monkeypatch.setattr(executor, "thread_pool", RefusingRunJobs(executor.thread_pool, quiet.task_run_thread))
    task = quiet.submit(make(quiet))
    eventually(lambda: task.status == "failed")
    assert quiet._stack() == [] and task.runtime.progress.finished_ts is not None


def test_submit_wakes_the_main_loop(quiet):
    wake = quiet.__dict__["_main_loop_wake"]
    quiet.submit(make(quiet))
    assert wake.is_set()


# -- cancelling -------------------------------------------------------------------------------------------------------


class Recorded(LoopProbe):
    log = []

    def cancel(self):
        Recorded.log.append(self.task_priority)
        super().cancel()


def test_cancel_cancels_queued_tasks_least_first_then_the_stack_from_the_top(quiet, executor):
    Recorded.log = []
    queued = [quiet.submit(quiet.create_task(Recorded)) for _ in range(2)]
    queued[0].task_priority, queued[1].task_priority = 2, 1
    q = quiet.__dict__["__queue"]
    q.queue.sort()
    stacked = [quiet.create_task(Recorded) for _ in range(2)]
    stacked[0].task_priority, stacked[1].task_priority = 10, 11
    quiet.__dict__["__submit_stack"].extend(stacked)
    assert quiet.cancel() is None
    assert Recorded.log == [1, 2, 11, 10]
    assert q.empty() and quiet._stack() == [] and quiet.list_tasks() == []
    assert [name for name, _, _ in executor.calls] == ["cancel"]
    assert all(t.status == "cancelled" for t in queued)


def test_cancel_reaches_the_task_the_main_loop_holds(quiet, runs, loop):
    gate = threading.Event()
    holding = threading.Event()

    task = make(quiet)

    class At:
        def __gt__(self, other):
            holding.set()
            gate.wait(10)
            return False

    task.runtime.at = At()  # the main loop holds the task while it compares its start time
    quiet.submit(task)
    assert holding.wait(10)
    assert quiet.__dict__["_taken_task"] is task
    quiet.cancel()
    gate.set()
    time.sleep(0.3)
    assert task.status == "cancelled" and runs == [] and quiet._stack() == []
    assert quiet.__dict__["__queue"].empty() and quiet.__dict__["_taken_task"] is None


def test_an_error_of_a_task_cancel_ends_cancel_and_frees_the_lock(quiet, executor):
    class Stubborn(LoopProbe):
        def cancel(self):
            raise RuntimeError("will not")

    Recorded.log = []
    below = quiet.create_task(Recorded)
    quiet.__dict__["__submit_stack"].extend([below, quiet.create_task(Stubborn)])
    with pytest.raises(RuntimeError, match="will not"):
        quiet.cancel()
    # The task below the stubborn one is cancelled all the same: it has left the stack, and nothing else would.
    assert Recorded.log == [below.task_priority] and quiet.__dict__["__submit_stack"] == []
    assert quiet.__dict__["__submit_stack_lock"].acquire(timeout=1)
    assert executor.calls_of("cancel") == []


def test_a_task_cancel_runs_with_the_stack_lock_free(quiet, executor):
    free = []

    class Probing(LoopProbe):
        def cancel(self):
            lock = quiet.__dict__["__submit_stack_lock"]
            free.append(lock.acquire(timeout=1))
            lock.release()

    quiet.__dict__["__submit_stack"].append(quiet.create_task(Probing))
    quiet.cancel()
    assert free == [True]


def test_cancel_before_start_up_fails_at_the_executor(quiet, monkeypatch):
    monkeypatch.setattr(quiet, "__executor", None)
    quiet.__dict__["__queue"].put_nowait(make(quiet))
    with pytest.raises(AttributeError):
        quiet.cancel()
    assert quiet.__dict__["__queue"].empty()


class CancelOnTake(queue.PriorityQueue):
    """The kernel's queue, whose first take of a task by the main loop starts `cancel()` on a thread of its own and
    hands the task over only once that cancel has found the queue empty and then has ended or is waiting.
    `started` is that thread once it has been started (`canceller` names it before, so that its own takes are
    told from the main loop's)."""

    def __init__(self, kernel):
        super().__init__()
        self.kernel = kernel
        self.canceller = self.started = None
        self.drained = threading.Event()

    def get_nowait(self):
        if self.canceller is not None and threading.current_thread() is self.canceller:
            self.drained.set()
            return super().get_nowait()
        task = super().get_nowait()
        if self.canceller is None:
            self.canceller = threading.Thread(target=self.kernel.cancel, daemon=True)
            self.canceller.start()
            self.started = self.canceller
            self.drained.wait(10)
            self.canceller.join(0.5)  # a cancel that is not held up ends well within this
        return task


@pytest.fixture
def cancel_on_take(quiet, monkeypatch):
    racing = CancelOnTake(quiet)
    monkeypatch.setattr(quiet, "__queue", racing)
    return racing


def test_cancel_between_the_main_loops_take_and_its_start_still_reaches_the_task(quiet, runs, cancel_on_take, loop):
    task = quiet.submit(make(quiet))
    eventually(lambda: cancel_on_take.started is not None)
    cancel_on_take.started.join(10)
    assert not cancel_on_take.started.is_alive()
    eventually(lambda: task.status == "cancelled" or (
        "run" in task.runtime.threads and all(kill.is_set() for _, kill in task.runtime.threads.values())))


# -- circuit runs ---------------------------------------------------------------------------------------------------


CIRCUIT = [("X", "Q0"), ("Measure", "Q0")]


@pytest.fixture
def submitted(quiet, monkeypatch):
    """`submit` recorded instead of run: (task, dry_run, config) per call."""
    calls = []

    def submit(task, dry_run=False, config=None):
        calls.append((task, dry_run, config))
        return task

    monkeypatch.setattr(quiet, "submit", submit)
    return calls


@pytest.mark.parametrize("circuit, circuits", [
    (CIRCUIT, [CIRCUIT]),
    ([CIRCUIT, [("Y", "Q1")]], None),
    ([("X", "Q0"), "not checked"], [[("X", "Q0"), "not checked"]]),
])
def test_exec_wraps_circuits_into_a_run_circuits_task(quiet, submitted, circuit, circuits):
    task = quiet.exec(circuit)
    assert type(task) is taskmod.RunCircuits and submitted == [(task, False, None)]
    expected = circuit if circuits is None else circuits
    assert task.kwds == {"circuits": expected, "shots": 1024, "signal": "state", "arch": "orrindale", "lib": None,
                         "cfg": None, "cmds": []}
    assert task.kwds["circuits"] is circuit if circuits is None else True
    assert task.no_record is False and 2**63 <= task.id


@pytest.mark.parametrize("circuit, error, text", [
    (tuple(CIRCUIT), TypeError, "circuit must be a list of tuples"),
    (["X", "Y"], TypeError, "circuit must be a list of tuples"),
    ([["X", "Y"]], TypeError, "circuit must be a list of tuples"),
    ([], IndexError, "exec() got an empty list: give it a circuit, a list of (operation, target) tuples such as "
                     "[('X', 'Q1'), ('Measure', 'Q1')], or a list of circuits"),
    ([[]], IndexError, "The first circuit given to exec() is empty: a circuit is a list of (operation, target) "
                       "tuples, such as [('X', 'Q1'), ('Measure', 'Q1')]"),
])
def test_exec_refuses_other_shapes_before_making_anything(quiet, submitted, counter, circuit, error, text):
    with pytest.raises(error) as info:
        quiet.exec(circuit)
    assert str(info.value) == text and submitted == [] and next(counter) == 0


def test_exec_hands_on_its_arguments_and_extra_keywords(quiet, submitted):
    parent = quiet.create_task(LoopProbe)
    parent.runtime.prog.snapshot = {"Q0": {"f01": 1.0}}
    task = quiet.exec(CIRCUIT, "iq", 10, "a", "L", {"c": 1}, ["cmd"], True, parent, True, circuits=["mine"], tid=5,
                      extra="x")
    assert task.kwds == {"circuits": ["mine"], "shots": 10, "signal": "iq", "arch": "a", "lib": "L", "cfg": {"c": 1},
                         "cmds": ["cmd"], "tid": 5, "extra": "x"}
    assert task.id == 5 and task.parent == parent.id and task.no_record is True
    assert submitted == [(task, True, {"Q0": {"f01": 1.0}})]


@pytest.mark.parametrize("tid, kept", [(0, True), (None, True), ("", True), (7, False)])
def test_a_false_tid_keeps_the_made_id(quiet, submitted, tid, kept):
    task = quiet.exec(CIRCUIT, tid=tid)
    assert (task.id != tid) is kept and task.kwds["tid"] == tid


class Indexed:
    """An integer of the caller's own type, as `operator.index` takes it."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.mark.parametrize("tid", [np.int64(7), np.uint8(7), Indexed(7), IntEnum("Ids", {"SEVEN": 7}).SEVEN],
                         ids=["numpy int64", "numpy uint8", "__index__", "int subclass"])
def test_exec_takes_any_integer_as_tid(quiet, submitted, tid):
    task = quiet.exec(CIRCUIT, tid=tid)
    assert task.id == 7 and type(task.id) is int and task.kwds["tid"] is tid


@pytest.mark.parametrize("tid, error, text", [
    ("12", TypeError, "Argument 'tid' has incorrect type (expected int, got str)"),
    (True, TypeError, "Argument 'tid' has incorrect type (expected int, got bool)"),
    (np.bool_(True), TypeError, "Argument 'tid' has incorrect type (expected int, got numpy.bool)"),
    (3.0, TypeError, "Argument 'tid' has incorrect type (expected int, got float)"),
    (np.float64(3.0), TypeError, "Argument 'tid' has incorrect type (expected int, got numpy.float64)"),
    # Negative IDs are the executor's own: under -1 (a direct setting) a task's steps never make results.
    (-1, ValueError, "Argument 'tid' must not be negative (got -1)"),
    (-2, ValueError, "Argument 'tid' must not be negative (got -2)"),
    (np.int64(-2), ValueError, "Argument 'tid' must not be negative (got -2)"),
    (Indexed(-3), ValueError, "Argument 'tid' must not be negative (got -3)"),
    (-2**63, ValueError, f"Argument 'tid' must not be negative (got {-2**63})"),
    (-2**64, ValueError, f"Argument 'tid' must not be negative (got {-2**64})"),
])
def test_exec_refuses_a_tid_that_is_no_task_id(quiet, submitted, counter, tid, error, text):
    with pytest.raises(error) as info:
        quiet.exec(CIRCUIT, tid=tid)
    assert str(info.value) == text
    assert submitted == [] and next(counter) == 0


def test_exec_with_a_parent_without_configuration_fails_before_submitting(quiet, submitted):
    with pytest.raises(AttributeError):
        quiet.exec(CIRCUIT, parent=object())
    assert submitted == []


def test_exec_of_a_dry_run_compiles_without_queueing(quiet, inline_compiler):
    task = quiet.exec(CIRCUIT, dry_run=True)
    assert task.status == "compiling" and quiet.get_task_by_id(task.id) is None
    assert task.runtime.prog.snapshot == inline_compiler.cfg.export()


# -- calibration hand-over and the placeholder -------------------------------------------------------------------------


def test_maintain_hands_the_task_to_the_supervisor_imported_at_the_call(quiet, monkeypatch):
    name = "velmora.kernel.taskkernel._overseer"
    monkeypatch.setitem(sys.modules, name, None)  # no supervisor to be had
    with pytest.raises(ImportError):
        quiet.maintain(object())
    stub = types.ModuleType(name)
    handed = []
    stub.maintain = lambda task: handed.append(task) or task
    monkeypatch.setitem(sys.modules, name, stub)
    task = object()
    assert quiet.maintain(task) is task and handed == [task]


def test_maintain_passes_the_supervisors_errors_through(quiet, monkeypatch):
    stub = types.ModuleType("velmora.kernel.taskkernel._overseer")

    class CalibrationError(RuntimeError):
        pass

    def maintain(task):
        raise CalibrationError("level suggested three times")

    stub.maintain = maintain
    monkeypatch.setitem(sys.modules, stub.__name__, stub)
    with pytest.raises(CalibrationError, match="level suggested three times"):
        quiet.maintain(object())


@pytest.mark.parametrize("args", [("k",), ("k", ["l"]), ("k", None, ["c"])])
def test_measure_does_nothing(quiet, executor, args):
    assert quiet.measure(*args) is None and executor.calls == []
