"""The simulated executor: its operations, scripting hooks, call log, thread pool and compiler processes."""

import concurrent.futures
import copy
import json
import os
import pickle
import signal
import threading
import time
from concurrent.futures.process import BrokenProcessPool

import numpy as np
import pytest
from glyphcomp import WRITE
from tidemark.dicttree import NOTSET

from velmora.kernel._compile_worker import RemoteTraceback
from velmora.kernel.simulator import DEFAULT, ConfigTree, SimulatedExecutor


@pytest.fixture
def ex():
    executor = SimulatedExecutor({"a": {"b": 1}}, workers=2)
    yield executor
    executor.shutdown()


@pytest.fixture
def one_worker():
    """An executor with a single compile worker, so that jobs wait for it."""
    executor = SimulatedExecutor({}, compile_workers=1)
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
    with pytest.raises(TypeError):
        exported["a"]["b"] = 99
    assert cfg.query("a.b") == 1
    cfg.clear_buffer()
    assert cfg.buffer == {}


# -- exports: one read-only snapshot shared until the tree changes ----------------------------------------------

READ_ONLY = ("an exported configuration tree is read-only ({}); change the tree with update(), or copy.deepcopy() "
             "the export for a plain copy")


@pytest.fixture
def tree():
    return ConfigTree({"Q1": {"params": {"amp": [[0, 0.5], [0, 0.4]], "f": 4.5e9}}, "M1": {"f": 6.5e9}})


@pytest.mark.parametrize("change", [
    lambda e: e.__setitem__("Q1", 1), lambda e: e.__delitem__("M1"), lambda e: e.update(M1=1),
    lambda e: e.setdefault("new", 1), lambda e: e.pop("M1"), lambda e: e.popitem(), lambda e: e.clear(),
    lambda e: e.__ior__({"M1": 1}), lambda e: e.__init__({}), lambda e: e["Q1"]["params"].__setitem__("f", 1.0),
    lambda e: e["Q1"]["params"]["amp"].append(1), lambda e: e["Q1"]["params"]["amp"][1].__setitem__(1, 0.9),
    lambda e: e["Q1"]["params"]["amp"].__delitem__(0), lambda e: e["Q1"]["params"]["amp"].__iadd__([1]),
    lambda e: e["Q1"]["params"]["amp"].__imul__(2), lambda e: e["Q1"]["params"]["amp"].extend([1]),
    lambda e: e["Q1"]["params"]["amp"].insert(0, 1), lambda e: e["Q1"]["params"]["amp"].pop(),
    lambda e: e["Q1"]["params"]["amp"].remove([0, 0.5]), lambda e: e["Q1"]["params"]["amp"].clear(),
    lambda e: e["Q1"]["params"]["amp"].sort(), lambda e: e["Q1"]["params"]["amp"].reverse(),
    lambda e: e["Q1"]["params"]["amp"].__init__([]),
])
def test_an_export_refuses_every_change_and_leaves_the_tree_and_other_exports_alone(tree, change):
    before = copy.deepcopy(tree.export())
    mine, theirs = tree.export(), tree.export()
    with pytest.raises(TypeError) as info:
        change(mine)
    assert str(info.value) in (READ_ONLY.format("ReadOnlyDict"), READ_ONLY.format("ReadOnlyList"))
    assert mine == theirs == before and tree.query("Q1.params.amp") == [[0, 0.5], [0, 0.4]]


@pytest.mark.parametrize("atom", [4.6e9, np.float64(4.6e9), np.int64(4), "4.6 GHz", (4.6e9, None), None])
def test_exports_are_shared_until_a_write_and_a_write_copies_only_its_path(tree, atom):
    first = tree.export()
    assert tree.export() is first and tree.query("Q1.params.f") == 4.5e9 and tree.export() is first
    tree.update("Q1.params.f", atom)
    second = tree.export()
    assert second == {"Q1": {"params": {"amp": [[0, 0.5], [0, 0.4]], "f": atom}}, "M1": {"f": 6.5e9}}
    assert second["Q1"]["params"]["f"] is atom
    assert first["Q1"]["params"]["f"] == 4.5e9 and list(second["Q1"]["params"]) == ["amp", "f"]
    assert second["M1"] is first["M1"] and second["Q1"]["params"]["amp"] is first["Q1"]["params"]["amp"]
    tree.update("Q1.x.y", "new")
    tree.update("M1.f.deeper", 1)  # a leaf on the way becomes a level, as in the tree itself
    assert tree.export() == {"Q1": {"params": {"amp": [[0, 0.5], [0, 0.4]], "f": atom}, "x": {"y": "new"}},
                             "M1": {"f": {"deeper": 1}}} == tree._tree
    assert second["M1"] == {"f": 6.5e9}


def test_an_export_follows_every_way_the_tree_can_change(tree):
    table = [[0, 0.5], [0, 0.45]]
    tree.update("Q1.params.amp", table)
    table[1][1] = 0.9  # the caller's object, changed after the write
    assert tree.query("Q1.params.amp") == [[0, 0.5], [0, 0.45]] == tree.export()["Q1"]["params"]["amp"]
    before = tree.export()
    tree.query("Q1.params")["f"] = 4.7e9  # the tree's own dictionary, changed in place by the caller
    assert tree.export()["Q1"]["params"]["f"] == 4.7e9 and before["Q1"]["params"]["f"] == 4.5e9
    tree.update("M1", {"f": 6.6e9, "list": [1]})
    assert tree.export()["M1"] == {"f": 6.6e9, "list": [1]} and before["M1"] == {"f": 6.5e9}


def test_plain_copies_of_an_export_and_a_tree_made_from_one(tree):
    exported = tree.export()
    plain = copy.deepcopy(exported)
    assert plain == exported and type(plain) is dict and type(plain["Q1"]["params"]["amp"][0]) is list
    plain["Q1"]["params"]["amp"][0][0] = 7
    assert type(copy.copy(exported)) is dict and copy.copy(exported)["M1"] is exported["M1"]
    back = pickle.loads(pickle.dumps(exported))
    assert back == exported and type(back["Q1"]) is dict and type(back["Q1"]["params"]["amp"]) is list
    assert json.loads(json.dumps(exported)) == tree._tree
    again = ConfigTree(exported)
    assert again.export() is exported and type(again._tree["Q1"]["params"]) is dict
    again.update("Q1.params.amp", 0.5)
    assert exported["Q1"]["params"]["amp"] == [[0, 0.5], [0, 0.4]] == tree.query("Q1.params.amp")


def test_a_tree_holding_other_values_exports_each_time_with_copies_of_its_own():
    tree = ConfigTree({"Q1": {"ids": {1, 2}, "f": 1.0}})
    first, second = tree.export(), tree.export()
    assert first is not second and first == second == {"Q1": {"ids": {1, 2}, "f": 1.0}}
    first["Q1"]["ids"].add(3)
    assert second["Q1"]["ids"] == {1, 2} == tree.query("Q1.ids")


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
    # Every result was handed out and the run has ended: the executor has released the task.
    assert ex.instruments == {"x": 0, "y": 5} and ex.fetch(7, 0) == [] and ex.tasks == {}
    ex.create_task(8, {"name": "u"})
    ex.feed(8, 0, [], None)
    ex.free(8)
    assert ex.fetch(8, 0) == [] and ex.tasks == {}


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


def test_a_step_the_device_refuses_is_not_taken(ex):
    from velmora.kernel.qubitdevice import QubitDevice

    ex.device = QubitDevice("Q1")
    ex.create_task(3, {})
    on_q7 = {"dataMap": {"gates": [("X", "Q7", (), {}), ("Measure", "Q7", (0,), {})]}}
    with pytest.raises(ValueError) as err:
        ex.feed(3, 0, [WRITE("x", 1)], on_q7)
    assert str(err.value) == "no qubit 'Q7' on this device (it has Q1)"
    assert ex.instruments == {} and ex.fetch(3, 0) == []
    # A direct setting and the write-back play no gates: the device is not asked.
    assert ex.feed(-1, 0, [WRITE("y", 2)], on_q7, next_feed_time=0) == 1
    assert ex.feed(3, -2, [WRITE("x", 0)], on_q7, next_feed_time=0) == 1
    assert ex.instruments == {"y": 2, "x": 0}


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
    # A fork of this process would have pytest loaded; a worker is a fresh interpreter of its own.
    pid, forked = ex.apply(eval, ("__import__('os').getpid(), 'pytest' in __import__('sys').modules",), {}).result(60)
    assert pid != os.getpid() and forked is False
    assert ex.apply(divmod, (7, 2), {}).result(60) == (3, 1)
    with pytest.raises(ZeroDivisionError) as info:
        ex.apply(divmod, (1, 0), {}).result(60)
    # The worker's traceback comes along as the cause.
    assert isinstance(info.value.__cause__, RemoteTraceback)
    assert str(info.value.__cause__).endswith("ZeroDivisionError: integer division or modulo by zero\n")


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


@pytest.mark.parametrize("ops, kept", [
    # The run ends (write-back at step -2) after every result was handed out, or before.
    ([("feed", 0), ("feed", 1), ("fetch", 0), ("feed", -2)], False),
    ([("feed", 0), ("feed", 1), ("feed", -2), ("fetch", 0)], False),
    ([("feed", 0), ("fetch", 0), ("feed", 1), ("fetch", 1), ("feed", -2), ("fetch", 2)], False),
    ([("feed", -2)], False),  # a run of no step
    ([("feed", 0), ("fetch", 0), ("feed", 1), ("feed", -2)], True),  # step 1 not handed out yet
    ([("feed", 0), ("feed", 2), ("fetch", 0), ("feed", -2)], True),  # step 2 waits for step 1
    ([("feed", 0), ("fetch", 0)], True),  # the run goes on (or writes nothing back)
    ([("feed", 0), ("free",)], False),
])
def test_a_task_is_released_once_its_run_has_ended_and_its_results_are_handed_out(ex, ops, kept):
    ex.create_task(7, {"name": "t"})
    for op, *arg in ops:
        if op == "feed":
            ex.feed(7, arg[0], [WRITE("x", arg[0])], None)
        elif op == "fetch":
            ex.fetch(7, arg[0])
        else:
            ex.free(7)
    assert (7 in ex.tasks, 7 in ex._runs) == (kept, kept)
    if not kept:
        assert ex.fetch(7, 0) == [] and 7 not in ex._runs  # asking after it does not bring it back


def test_a_long_run_holds_only_the_results_not_yet_handed_out(ex):
    # The kernel asks from the count of results it has taken: what lies before is never asked for again.
    for step in range(100):
        ex.feed(7, step, [], None)
        assert [r["step"] for r in ex.fetch(7, step)] == [step]
        assert list(ex._runs[7].results) == [step]
    ex.feed(7, -2, [], None)
    assert ex._runs == {}


@pytest.mark.parametrize("limit", [8, 1, 0])
def test_the_call_log_keeps_the_latest_calls(ex, limit):
    ex.call_log_limit = limit
    for step in range(100):
        ex.feed(1, step, [], None)
        assert len(ex.calls) == min(step + 1, limit)
    assert [args[1] for args, _ in ex.calls_of("feed")] == list(range(100 - limit, 100))


def test_an_idle_worker_ignores_an_interrupt(ex):
    pid = ex.apply(os.getpid, (), {}).result(60)
    os.kill(pid, signal.SIGINT)
    time.sleep(0.2)  # a worker that took the interrupt would be gone by now
    assert ex.apply(os.getpid, (), {}).result(60) == pid
    assert ex.apply(signal.getsignal, (signal.SIGINT,), {}).result(60) == signal.SIG_IGN


def test_a_worker_ignores_interrupts_from_the_moment_it_exists(one_worker, capfd):
    # A Ctrl-C in the terminal reaches the workers with their parent, also while they start.
    ex = one_worker
    started = ex.apply(os.getpid, (), {})
    pid = ex._process_pool._workers[0].process.pid
    interrupts = 0
    deadline = time.monotonic() + 60
    while not started.done() and time.monotonic() < deadline:
        os.kill(pid, signal.SIGINT)
        interrupts += 1
        time.sleep(0.001)
    assert started.result(60) == pid and interrupts > 1
    assert ex.apply(signal.pthread_sigmask, (signal.SIG_BLOCK, ()), {}).result(60) == set()  # none kept blocked
    assert signal.SIGINT not in signal.pthread_sigmask(signal.SIG_BLOCK, ())  # nor here
    err = capfd.readouterr().err
    assert "KeyboardInterrupt" not in err and "Fatal Python error" not in err, err


def test_jobs_wait_for_a_free_worker_in_order_and_cancel_drops_those_not_started(one_worker):
    ex = one_worker
    first = ex.apply(time.sleep, (1.5,), {})
    waiting = [ex.apply(divmod, (n, 2), {}) for n in range(3)]
    assert first.running() and not any(fut.running() or fut.done() for fut in waiting)
    ex.cancel()
    assert all(fut.cancelled() for fut in waiting)
    assert first.result(60) is None
    later = [ex.apply(time.monotonic, (), {}) for _ in range(3)]
    times = [fut.result(60) for fut in later]
    assert times == sorted(times)


def test_a_job_whose_worker_ends_fails_and_the_jobs_after_it_get_a_new_worker(one_worker):
    ex = one_worker
    dying = ex.apply(os._exit, (3,), {})
    waiting = ex.apply(os.getpid, (), {})
    with pytest.raises(BrokenProcessPool, match=r"^a compile worker ended \(exit code 3\) while it ran a job$"):
        dying.result(60)
    assert waiting.result(60) != os.getpid()
    assert ex.apply(divmod, (7, 2), {}).result(60) == (3, 1)


def test_each_job_future_waits_for_its_own_job_though_the_pool_shares_one_condition(ex):
    # Every job's end wakes every waiter of the pool: a waiter must go on waiting for its own job. Both workers
    # are started first, so the slow job runs on one from the moment it is applied, the others on the other.
    assert [fut.result(60) for fut in [ex.apply(time.sleep, (0.2,), {}) for _ in range(2)]] == [None, None]
    slow = ex.apply(time.sleep, (3.0,), {})
    failing = ex.apply(divmod, (1, 0), {})
    assert failing.exception(60).args == ("integer division or modulo by zero",)
    quick = [ex.apply(divmod, (n, 2), {}) for n in range(20)]
    started = time.monotonic()
    with pytest.raises(TimeoutError):
        slow.result(0.5)
    assert time.monotonic() - started >= 0.5 and not slow.done()
    done, pending = concurrent.futures.wait([slow, *quick], timeout=60, return_when=concurrent.futures.FIRST_COMPLETED)
    assert slow in pending and done <= set(quick)
    assert [fut.result(60) for fut in concurrent.futures.as_completed(quick, timeout=60)] and slow.result(60) is None
    called = []
    slow.add_done_callback(called.append)
    assert called == [slow] and [fut.result() for fut in quick] == [divmod(n, 2) for n in range(20)]


def test_a_job_that_does_not_pickle_is_refused_at_once(ex):
    with pytest.raises(TypeError, match=r"^cannot pickle '_thread.lock' object$"):
        ex.apply(len, (threading.Lock(),), {})
    assert ex.apply(len, ([1, 2],), {}).result(60) == 2


class _HeldDevice:
    """A device that answers only once `release` is set, and tells when it has begun."""

    def __init__(self):
        self.measuring = threading.Event()
        self.release = threading.Event()

    def result(self, task_id, step, cmds, extra):
        self.measuring.set()
        assert self.release.wait(30)
        return {"step": step}


def _measuring(ex, task_id):
    """Feeds step 0 of `task_id` on a thread of its own and waits until the device measures it."""
    fed = []
    feeder = threading.Thread(target=lambda: fed.append(ex.feed(task_id, 0, [WRITE("x", 1)], None)), daemon=True)
    feeder.start()
    assert ex.device.measuring.wait(30)
    return feeder, fed


def test_the_other_operations_do_not_wait_for_a_device_that_measures(ex):
    ex.device = _HeldDevice()
    ex.create_task(1, {})
    feeder, fed = _measuring(ex, 1)
    try:
        done = []
        other = threading.Thread(target=lambda: done.append((ex.fetch(2, 0), ex.create_task(3, {}),
                                                             ex.instruments["x"])), daemon=True)
        other.start()
        other.join(10)
        assert done == [([], None, 1)]
    finally:
        ex.device.release.set()
    feeder.join(30)
    assert fed == [1] and ex.fetch(1, 0) == [{"step": 0}]


@pytest.mark.parametrize("drop, registered_again", [
    (lambda ex: ex.free(1), False),
    (lambda ex: ex.cancel(), False),
    (lambda ex: (ex.free(1), ex.create_task(1, {"again": True})), True),
    (lambda ex: (ex.cancel(), ex.create_task(1, {"again": True})), True),
], ids=["freed", "cancelled", "freed and registered again", "cancelled and registered again"])
def test_a_result_measured_while_its_task_is_released_goes_with_the_task(ex, drop, registered_again):
    # Also when a new registration of the same ID comes meanwhile: the late result is not the new run's.
    ex.device = _HeldDevice()
    ex.create_task(1, {})
    feeder, fed = _measuring(ex, 1)
    drop(ex)
    ex.device.release.set()
    feeder.join(30)
    assert fed == [1] and ex.fetch(1, 0) == []
    assert (1 in ex._runs, ex.tasks.get(1)) == ((True, {"again": True}) if registered_again else (False, None))


def test_workers_import_numpy_as_they_start_and_a_module_that_fails_there_leaves_them_working(monkeypatch):
    from velmora.kernel import _compile_worker

    monkeypatch.setattr(_compile_worker, "preloaded", lambda: ["velmora_no_such_module", "numpy"])
    ex = SimulatedExecutor({}, compile_workers=1)
    try:
        probe = "'numpy' in __import__('sys').modules"
        deadline = time.monotonic() + 60
        while not ex.apply(eval, (probe,), {}).result(60):  # no job of these needs NumPy
            assert time.monotonic() < deadline, "the worker never imported NumPy"
            time.sleep(0.05)
        assert ex.apply(divmod, (7, 2), {}).result(60) == (3, 1)
    finally:
        ex.shutdown()
