"""The simulated executor: its operations, scripting hooks, call log, thread pool and compiler processes."""

import os
import threading

import pytest
from glyphcomp import WRITE
from tidemark.dicttree import NOTSET

from velmora.kernel.simulator import DEFAULT, ConfigTree, SimulatedExecutor


@pytest.fixture
def ex():
    executor = SimulatedExecutor({"a": {"b": 1}}, workers=2)
    yield executor
    executor.shutdown()


def test_config_tree_query_update_export_and_buffer():
    tree = {"a": {"b": 1}, "c": 2}
    cfg = ConfigTree(tree)
    assert cfg.query("a.b") == 1 and cfg.query("a") == {"b": 1}
    assert cfg.query("a.x") == (NOTSET, "a.x") and cfg.query("c.d") == (NOTSET, "c.d")
    cfg.update("a.x.y", 3, cache=True)
    cfg.update("c.d", 4)
    assert cfg.query("a.x.y") == 3 and cfg.query("c") == {"d": 4} and tree == {"a": {"b": 1}, "c": 2}
    assert cfg.buffer == {"a.x.y": (3, True), "c.d": (4, False)}
    exported = cfg.export()
    exported["a"]["b"] = 99
    assert cfg.query("a.b") == 1
    cfg.clear_buffer()
    assert cfg.buffer == {}


def test_steps_are_accepted_and_their_results_fetched_in_order(ex):
    ex.create_task(7, {"name": "t"})
    assert ex.fetch(7, 0) == []
    ex.feed(7, 1, [WRITE("x", 2)], {"dataMap": {}}, priority=20, name="t", next_feed_time=30)
    assert ex.fetch(7, 0) == []
    assert ex.feed(7, 0, [WRITE("x", 1)], {"dataMap": {}}) == 1
    assert [r["step"] for r in ex.fetch(7, 0)] == [0, 1] and ex.fetch(7, 1)[0]["values"] == [2]
    assert ex.instruments == {"x": 1}
    assert ex.feed(-1, 0, [WRITE("y", 5)], next_feed_time=0) == 1
    assert ex.feed(7, -2, [WRITE("x", 0)], priority=20, name="t", next_feed_time=0) == 1
    assert ex.instruments == {"x": 0, "y": 5} and len(ex.fetch(7, 0)) == 2
    ex.free(7)
    assert ex.fetch(7, 0) == [] and ex.tasks == {}


def test_hooks_answer_in_place_of_the_operation_or_hand_back_to_it(ex):
    answers = iter([0, 0, DEFAULT])
    ex.on_feed = lambda task_id, step, cmds, extra, **kw: next(answers)
    assert [ex.feed(1, 0, [], {}) for _ in range(3)] == [0, 0, 1]
    assert len(ex.fetch(1, 0)) == 1
    ex.on_fetch = lambda task_id, skip: "nothing"
    assert ex.fetch(1, 0) == "nothing"

    def refuse(task_id, info):
        raise RuntimeError("no registration")

    ex.on_create_task = refuse
    with pytest.raises(RuntimeError, match="no registration"):
        ex.create_task(2, {})
    assert 2 not in ex.tasks


def test_calls_are_logged_in_order(ex):
    ex.feed(1, 0, [], None, priority=15, name="n")
    ex.fetch(1, 0)
    ex.cancel()
    assert [name for name, _, _ in ex.calls] == ["feed", "fetch", "cancel"]
    assert ex.calls_of("feed") == [((1, 0, [], None), {"priority": 15, "name": "n", "next_feed_time": 30})]


def test_device_model_makes_the_results(ex):
    class Model:
        def result(self, task_id, step, cmds, extra):
            return step * 10

    ex.device = Model()
    ex.feed(3, 0, [], None)
    ex.feed(3, 1, [], None)
    assert ex.fetch(3, 0) == [0, 10]


def test_pool_futures_run_only_while_executing(ex):
    gate = threading.Event()
    started = [threading.Event(), threading.Event()]

    def job(n):
        started[n].set()
        gate.wait(10)

    blockers = [ex.thread_pool.submit(job, n) for n in range(2)]
    waiting = ex.thread_pool.submit(lambda: None)
    assert all(event.wait(10) for event in started)
    assert all(b.running() for b in blockers) and not waiting.running() and not waiting.done()
    gate.set()
    for fut in (*blockers, waiting):
        fut.result(10)
    assert not waiting.running() and not any(b.running() for b in blockers)


def test_compiler_jobs_run_in_worker_processes_not_forked_from_this_one(ex):
    fut = ex.apply(os.getppid, (), {})
    # A worker started by the fork server is not a child of this process, as a forked one would be.
    assert fut.result(60) != os.getpid()
    assert ex.apply(divmod, (7, 2), {}).result(60) == (3, 1)
    with pytest.raises(ZeroDivisionError):
        ex.apply(divmod, (1, 0), {}).result(60)


def test_apply_hook_can_answer_a_future_of_its_own(ex):
    from concurrent.futures import Future

    hung = Future()
    ex.on_apply = lambda func, args, kwds: hung
    assert ex.apply(len, ([],), {}) is hung


def test_operations_from_many_threads(ex):
    def feeder(task_id):
        for step in range(50):
            ex.feed(task_id, step, [WRITE(f"t{task_id}", step)], None)

    threads = [threading.Thread(target=feeder, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert all(len(ex.fetch(i, 0)) == 50 for i in range(8))
    assert len(ex.calls_of("feed")) == 400
