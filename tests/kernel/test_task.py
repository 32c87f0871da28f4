"""The task stand-in: what the kernel, the scan service and the calibration supervisor rely on of a task."""

import threading
import time
import weakref
from concurrent.futures import Future

import pytest
from sqlalchemy.orm import Session
from tidemark.dicttree import NOTSET

from velmora.kernel.taskkernel import task as taskmod
from velmora.kernel.taskkernel.progress import Progress
from velmora.storage.models import Record, create_tables

CIRCUITS = [[("X", "Q0"), ("Measure", "Q0")], [("Y", "Q0"), ("Measure", "Q0")], [("X/2", "Q1")]]


def test_a_task_copies_its_arguments_and_starts_unsubmitted():
    args, kwds = [1, 2], {"a": 1}
    task = taskmod.create_task(("RunCircuits", args, kwds))
    kwds["b"] = 2
    assert type(task) is taskmod.RunCircuits and task.name == "RunCircuits"
    assert task.args == (1, 2) and task.kwds == {"a": 1}
    assert task.runtime.prog.task_arguments == ((1, 2), {"a": 1})
    assert task.status == "not submited" and task.id is None
    assert isinstance(task.runtime.progress, Progress) and task.runtime.dataset is not None
    assert weakref.ref(task)() is task


def test_tasks_order_by_priority_then_creation():
    a, b, c = (taskmod.create_task(("RunCircuits", (), {})) for _ in range(3))
    c.task_priority = 5
    assert sorted([a, b, c]) == [c, a, b]


def test_children_and_configuration():
    parent, child = (taskmod.create_task(("RunCircuits", (), {})) for _ in range(2))
    parent.runtime.id, child.runtime.id = 11, 12
    child.parent = 11
    assert child.is_children_of(parent) and not parent.is_children_of(child)
    tree = {"Q0": {"f01": 5.0}}
    child.runtime.prog.snapshot = tree
    child.cfg.update("Q0.f01", 6.0)
    assert child.cfg.query("Q0.f01") == 6.0 and child.cfg._history.query("Q0.f01") == 5.0
    assert child.cfg._history.query("Q0.f12") == (NOTSET, "Q0.f12") and tree == {"Q0": {"f01": 5.0}}


def test_cancel_sets_kill_events_and_ends_a_task_that_has_not_started():
    task = taskmod.create_task(("RunCircuits", (), {}))
    compile_kill = threading.Event()
    task.runtime.status = "compiling"
    task.runtime.threads["compile"] = (Future(), compile_kill)
    ended = []
    task.runtime.progress.finished.connect(lambda sender, success: ended.append(success), weak=False)
    task.cancel()
    assert compile_kill.is_set() and task.status == "cancelled" and ended == [False]
    assert task.join(timeout=0)


def test_cancel_of_a_started_task_leaves_its_status_to_the_run_job():
    task = taskmod.create_task(("RunCircuits", (), {}))
    run_kill = threading.Event()
    task.runtime.status = "submiting"
    task.runtime.threads["run"] = (Future(), run_kill)
    task.cancel()
    assert run_kill.is_set() and task.status == "submiting"


def test_join_waits_for_the_run_job():
    task = taskmod.create_task(("RunCircuits", (), {}))
    assert task.join(timeout=0.01) is False
    run = Future()
    task.runtime.threads["run"] = (run, threading.Event())
    assert task.join(timeout=0.01) is False
    threading.Timer(0.05, run.set_result, (None,)).start()
    assert task.join(timeout=10) is True


@pytest.mark.parametrize("on_main_thread", [True, False])
def test_a_timeout_past_what_a_lock_waits_is_waited_as_none(on_main_thread):
    task = taskmod.create_task(("RunCircuits", (), {}))
    run = Future()
    task.runtime.threads["run"] = (run, threading.Event())
    threading.Timer(0.05, run.set_result, (None,)).start()
    if on_main_thread:
        assert task.join(timeout=1e12) is True
        return
    answers = []
    joiner = threading.Thread(target=lambda: answers.append(task.join(timeout=1e12)), daemon=True)
    joiner.start()
    joiner.join(30)
    assert answers == [True]  # no OverflowError from the lock's wait, nor a wait for ever


@pytest.fixture
def records(kernel, monkeypatch, db_engine):
    create_tables(db_engine)
    monkeypatch.setattr(kernel, "__eng", db_engine)
    monkeypatch.setattr(kernel, "get_installed_packages", lambda: [])
    return db_engine


def test_run_circuits_compiles_one_step_per_circuit_and_stores_a_record(kernel, records, executor):
    task = kernel.create_task("RunCircuits", (), {"circuits": CIRCUITS, "shots": 100})
    kernel.submit(task)
    task.runtime.threads["compile"][0].result(60)
    frames = task.runtime.prog.steps
    assert task.runtime.compiled_step == len(frames) == 3
    assert [f.step.kwds["index"] for f in frames] == [0, 1, 2]
    code, (cmds, data_map) = frames[0].compile_fut.result(60)
    assert cmds and data_map["shots"] == 100
    assert [f.circuit for f in frames] == CIRCUITS
    with Session(records) as s:
        record = s.get(Record, task.record_id)
        assert record.name == "RunCircuits" and task.runtime.record == record.id


def test_result_holds_fetched_results_in_step_order(kernel, records, executor):
    task = kernel.create_task("RunCircuits", (), {"circuits": CIRCUITS})
    task.no_record = True
    kernel.submit(task)
    task.runtime.threads["compile"][0].result(60)
    for frame in reversed(task.runtime.prog.steps):
        frame.step.feed({"n": frame.step.kwds["index"]}, store=True)
    assert task.result() == {"data": [{"n": 0}, {"n": 1}, {"n": 2}]} and task.record_id is None


def _feedback_task():
    task = taskmod.create_task(("RunCircuits", (), {}))
    task.runtime.prog.with_feedback = True
    task.runtime.status = "submiting"
    job = Future()
    task.runtime.threads["compile"] = (job, threading.Event())
    return task, job


def _bounded_join(task, timeout):
    answers = []
    joiner = threading.Thread(target=lambda: answers.append(task.join(timeout=timeout)), daemon=True)
    joiner.start()
    joiner.join(timeout + 10)
    assert not joiner.is_alive(), "join outlived its timeout"
    return answers[0]


def test_join_of_a_feedback_program_ends_with_its_status_and_keeps_its_timeout():
    # A feedback program has no run job: it sets its final status itself, on its compile job.
    task, job = _feedback_task()
    assert _bounded_join(task, 0.05) is False
    job.set_result(None)  # the job ended, its status is not final: still not ended
    assert _bounded_join(task, 0.05) is False
    task.runtime.status = "finished"
    assert _bounded_join(task, 0.05) is True
    task, job = _feedback_task()

    def end():
        task.runtime.status = "finished"
        job.set_result(None)

    threading.Timer(0.05, end).start()
    assert _bounded_join(task, 10) is True


@pytest.fixture
def walked(kernel, inline_compiler, monkeypatch):
    """`walked(opening)`: a task of three circuits, ready for its `main()` on the caller's thread, whose record is
    stored by `opening(task)` in place of the database."""
    monkeypatch.setattr(kernel, "get_installed_packages", lambda: [])

    def make(opening, circuits=CIRCUITS):
        task = kernel.create_task("RunCircuits", (), {"circuits": circuits})
        task.runtime.prog.snapshot = inline_compiler.cfg.export()
        monkeypatch.setattr(task, "_open_record", lambda: opening(task), raising=False)
        return task

    return make


def _gated(gate, key=7):
    def opening(task):
        assert gate.wait(30)
        task.runtime.record = key

    return opening


def test_the_walk_goes_on_while_the_record_is_stored_and_main_returns_once_it_is(walked):
    gate = threading.Event()
    task = walked(_gated(gate))
    ended = []
    driver = threading.Thread(target=lambda: ended.append(task.main()), daemon=True)
    driver.start()
    try:
        deadline = time.monotonic() + 30
        while task.runtime.compiled_step < 3 and time.monotonic() < deadline:
            time.sleep(0.005)
        assert task.runtime.compiled_step == 3 and task.runtime.record is None
        driver.join(0.1)
        assert driver.is_alive()  # the walk has ended, the record is not stored yet
    finally:
        gate.set()
    driver.join(30)
    assert not driver.is_alive() and ended == [None] and task.record_id == 7


def test_a_walk_that_fails_returns_its_error_once_the_record_is_stored(walked, monkeypatch):
    gate = threading.Event()
    task = walked(_gated(gate))

    def run_step(step):
        threading.Timer(0.1, gate.set).start()
        raise ValueError("bad step")

    monkeypatch.setattr(task, "run_step", run_step)
    with pytest.raises(ValueError, match="bad step"):
        task.main()
    assert task.record_id == 7  # the run job's store after the failure finds it


def test_a_record_that_cannot_be_stored_stops_the_walk(walked, monkeypatch):
    def refused(task):
        raise OSError("disk gone")

    task = walked(refused)
    failed = Future()
    failed.set_exception(OSError("disk gone"))
    monkeypatch.setattr(task, "_start_record", lambda: failed)
    with pytest.raises(OSError, match="disk gone"):
        task.main()
    assert task.runtime.compiled_step == 0 and task.runtime.prog.steps[0].compile_fut is None
    task = walked(refused)  # stored on its own thread, failing while the walk goes on
    with pytest.raises(OSError, match="disk gone"):
        task.main()
    assert task.record_id is None
