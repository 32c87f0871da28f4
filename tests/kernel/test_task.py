"""The task stand-in: what the kernel, the scan service and the calibration supervisor rely on of a task."""

import threading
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
