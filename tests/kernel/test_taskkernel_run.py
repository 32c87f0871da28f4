"""The run job: preparation, the run loop, the failure path and the final part, on compiled tasks."""

import logging
import threading
from concurrent.futures import Future

import pytest
from sqlalchemy.orm import Session

from velmora.kernel.simulator import DEFAULT
from velmora.kernel.taskkernel import task as taskmod
from velmora.storage.models import Record, create_tables

RULE = "#" * 46


@pytest.fixture
def log(kernel, caplog):
    caplog.set_level(logging.DEBUG, logger=kernel.__name__)
    return lambda level=None: [r.getMessage() for r in caplog.records
                               if r.name == kernel.__name__ and (level is None or r.levelname == level)]


@pytest.fixture
def progress_ends():
    def watch(task):
        ends = []
        task.runtime.progress.finished.connect(lambda sender, success: ends.append(success), weak=False)
        return ends
    return watch


RUN_BOUND = 30  # seconds; every run here ends well within it


def run(kernel, task, executor, kill=None):
    """Runs the task's run job on a thread of its own joined with a bound; answers the error it ended with, or None.
    A run job still running at the bound is killed, and fails the test."""
    kill = kill or threading.Event()
    ended = {}

    def job():
        try:
            kernel.task_run_thread(task, kill, executor)
        except BaseException as exc:  # noqa: BLE001 - handed to the test
            ended["error"] = exc

    thread = threading.Thread(target=job, name=f"run job of {task!r}", daemon=True)
    thread.start()
    thread.join(RUN_BOUND)
    if thread.is_alive():
        state = f"{task!r}, {task.runtime.finished_step} of {task.runtime.compiled_step} steps finished"
        kill.set()
        thread.join(5)
        pytest.fail(f"the run job did not end within {RUN_BOUND} s: {state}")
    return ended.get("error")


def ops(executor):
    """The executor's operations after compilation, in order; a feed as ("feed", step)."""
    return [(name, args[1]) if name == "feed" else name for name, args, _ in executor.calls if name != "apply"]


def report(task_feed_step, more, finished, cleared, saved=0):
    return [RULE, "<kernel-taskkernel-taskkernel-task_run_thread ERROR>", f"feed_step:  {task_feed_step}",
            f"feed_more:  {more}", f"feed_finished:  {finished}", f"side_effect_cleared:  {cleared}",
            "last_save_time: ", f"saved_step:  {saved}", RULE]


def printed(capsys):
    lines = capsys.readouterr().out.splitlines()
    return [line if not line.startswith("last_save_time: ") else "last_save_time: " for line in lines]


def test_a_run_feeds_every_step_writes_back_and_finishes(kernel, compiled, executor, log, progress_ends, capsys):
    task = compiled(3)
    seen = []
    task._final_hooks.append(lambda t, step, ex, **kw: seen.append((step, t.status, kw)))
    statuses = []
    executor.on_fetch = lambda task_id, skip: statuses.append(task.status) or DEFAULT
    ends = progress_ends(task)
    assert run(kernel, task, executor) is None
    assert ops(executor) == ["create_task", ("feed", 0), "fetch", ("feed", 1), "fetch", ("feed", 2), "fetch",
                             ("feed", -2), "fetch"]
    assert statuses == ["submiting"] * 3 + ["running"] and task.status == "finished"
    assert ends == [True] and task.runtime.finished_time is not None and task.runtime.finished_step == 3
    assert seen == [(3, "finished", {})]
    assert log() == [f"RunCircuits({task.id}) is finished"] and capsys.readouterr().out == ""


@pytest.mark.parametrize("priority, user", [(15, "pelrith"), (15.0, "pelrith"), (25, "marrowick"), (20, "orrindale"),
                                            (0, "orrindale")])
def test_registration_names_the_user_by_priority(kernel, compiled, executor, priority, user):
    task = compiled(1)
    task.task_priority = priority
    run(kernel, task, executor)
    (task_id, info), _ = executor.calls_of("create_task")[0]
    assert task_id == task.id and info == {"priority": priority, "user": user, "name": "data:/RunCircuits",
                                           "circuit": task.circuits}


class Plain(taskmod.Task):
    """A task without circuits: one empty step."""

    no_record = True


def test_a_task_without_circuits_is_registered_with_an_empty_list(kernel, compiled, executor):
    task = compiled(app=Plain)
    task.name = 5
    assert run(kernel, task, executor) is None and task.status == "finished"
    assert executor.calls_of("create_task")[0][0][1] == {"priority": 20, "user": "orrindale", "name": "data:/5",
                                                         "circuit": []}


def refuse(*args, **kwargs):
    raise RuntimeError("refused")


def raising(exc):
    """A callable that raises `exc("refused")`, whatever it is called with."""
    def raiser(*args, **kwargs):
        raise exc("refused")
    return raiser


# A hook (or any code the run calls) may raise an exit request or an interrupt as well as an error: each ends the
# task as an error does.
EXITS = [RuntimeError, KeyboardInterrupt, SystemExit]


@pytest.mark.parametrize("exc", EXITS)
@pytest.mark.parametrize("spoil", [
    lambda task, executor, raiser: setattr(executor, "on_create_task", raiser),
    lambda task, executor, raiser: task._init_hooks.append(raiser),
], ids=["registration", "before-start hook"])
def test_a_failed_preparation_fails_the_task_without_a_final_part(kernel, compiled, executor, log, progress_ends,
                                                                  capsys, spoil, exc):
    task = compiled(2)
    task._final_hooks.append(refuse)
    spoil(task, executor, raising(exc))
    ends = progress_ends(task)
    error = run(kernel, task, executor)
    assert type(error) is exc and str(error) == "refused" and task.status == "failed" and ends == [False]
    assert log() == [f"RunCircuits({task.id}) is failed"]
    assert [name for name in ops(executor) if name != "create_task"] == [] and capsys.readouterr().out == ""


def test_hooks_receive_their_steps(kernel, compiled, executor, monkeypatch):
    monkeypatch.setattr(kernel, "sleep", lambda s: None)
    task = compiled(2)
    seen = []
    task._init_hooks.append(lambda t, step, ex, **kw: seen.append(("start", step, kw)))
    task._hooks.append(lambda t, step, ex, **kw: seen.append(("step", step, kw)))
    task._final_hooks.append(lambda t, step, ex, **kw: seen.append(("end", step, kw)))
    times = iter([0.0, 0.0, 100.0, 100.0, 100.0, 100.0, 100.0, 100.0])
    monkeypatch.setattr(kernel, "time", lambda: next(times, 100.0))
    assert run(kernel, task, executor) is None
    # Step 1 waits for a save mark of one finished step, which moves once more than 10 s have passed.
    assert seen == [("start", 0, {}), ("step", 0, {}), ("step", 1, {}), ("end", 2, {})]


def test_a_step_whose_feed_failed_is_skipped_and_the_run_fails_naming_it(kernel, compiled, executor, log, capsys):
    task = compiled(3)
    executor.on_feed = lambda task_id, step, *a, **k: 0 if step == 1 else DEFAULT
    error = run(kernel, task, executor)
    assert str(error) == f"Steps [1] of RunCircuits({task.id}) were skipped: their feed failed."
    assert task.status == "failed" and task.runtime.finished_step == 1
    assert [op for op in ops(executor) if op != "fetch"] == ["create_task", ("feed", 0), ("feed", 1), ("feed", 2),
                                                             ("feed", -2), "free"]
    assert printed(capsys) == ["############ERRROR#############", "<task_run_thread : _feed_step>",
                               f"Failed to feed RunCircuits({task.id}), Executor busy."] + report(3, False, True, True)


def test_a_failing_before_step_hook_fails_the_run(kernel, compiled, executor, capsys):
    task = compiled(2)
    task._hooks.append(refuse)
    error = run(kernel, task, executor)
    assert str(error) == "refused" and task.status == "failed"
    assert printed(capsys) == ["############ERRROR#############", "task_run_thread : task._hooks"] + \
        report(0, True, False, False)
    assert ops(executor) == ["create_task", "free", ("feed", -2)]


def test_an_error_in_the_loop_takes_the_failure_path_then_the_final_part(kernel, compiled, executor, log,
                                                                         progress_ends, capsys):
    task = compiled(3)
    executor.on_fetch = refuse
    order = []
    task._final_hooks.append(lambda t, step, ex, **kw: order.append(("hook", step, t.status)))
    ends = progress_ends(task)
    error = run(kernel, task, executor)
    assert str(error) == "refused" and task.status == "failed" and ends == [False]
    assert ops(executor) == ["create_task", ("feed", 0), "fetch", "free", ("feed", -2)]
    assert order == [("hook", 1, "failed")]
    assert printed(capsys) == report(1, True, False, False)
    assert log() == [f"RunCircuits({task.id}) is failed", f"RunCircuits({task.id}) is finished"]


def test_a_kill_event_set_before_the_first_pass_cancels_the_run(kernel, compiled, executor, progress_ends):
    task = compiled(2)
    kill = threading.Event()
    kill.set()
    ends = progress_ends(task)
    assert run(kernel, task, executor, kill) is None
    assert task.status == "cancelled" and ends == [False]
    assert ops(executor) == ["create_task", ("feed", -2)]


def stores_seen(kernel, monkeypatch):
    """The task's status at each final store, as the store sees it."""
    seen = []
    save = kernel._save_data

    def recording(task, *args):
        if not args:
            seen.append(task.status)
        return save(task, *args)

    monkeypatch.setattr(kernel, "_save_data", recording)
    return seen


@pytest.mark.parametrize("end, hooked, seen", [
    ("finish", False, ["running"]),
    ("finish", True, ["running", "finished"]),
    ("cancel", False, ["cancelled"]),
    ("cancel", True, ["cancelled"]),
    ("fail", True, ["failed"]),
])
def test_a_run_stores_its_result_before_it_reads_finished(kernel, compiled, executor, monkeypatch, end, hooked, seen):
    # One store per run; a finished run is stored again only when after-finish hooks ran, so that what they
    # changed is stored too.
    task = compiled(2)
    if hooked:
        task._final_hooks.append(lambda t, step, ex, **kw: None)
    if end == "fail":
        executor.on_fetch = refuse
    kill = threading.Event()
    if end == "cancel":
        kill.set()
    stores = stores_seen(kernel, monkeypatch)
    run(kernel, task, executor, kill)
    assert stores == seen


@pytest.mark.parametrize("hooked", [False, True])
def test_whoever_sees_finished_finds_the_record_stored(kernel, compiled, executor, monkeypatch, db_engine, hooked):
    create_tables(db_engine)
    monkeypatch.setattr(kernel, "__eng", db_engine)
    task = compiled(2, no_record=False)

    def record():
        with Session(db_engine) as s:
            return s.get(Record, task.record_id).data

    seen = []

    class Watched(type(task.runtime)):
        def __setattr__(self, name, value):
            if name == "status" and value == "finished":
                seen.append(("finished", record()))
            super().__setattr__(name, value)

    def hook(t, step, ex, **kw):
        seen.append((t.status, record()))
        t.result = lambda reshape: {"data": "what the hook left"}

    task.runtime.__class__ = Watched
    if hooked:
        task._final_hooks.append(hook)
    assert run(kernel, task, executor) is None
    fetched = {"data": task.runtime.dataset.results()}
    assert [r["step"] for r in fetched["data"]] == [0, 1]
    assert seen == [("finished", fetched)] + ([("finished", fetched)] if hooked else [])
    assert record() == ({"data": "what the hook left"} if hooked else fetched)


def calls_a_failing_store(kernel, compiled, executor):
    """The run's store calls the store of another task, which fails: a failure of that task's, logged."""
    other = compiled(1, no_record=False)
    other.runtime.record = 10**6  # no such row

    def result(reshape):
        kernel._save_data(other)
        return {"data": "mine"}
    return result


def runs_a_run_whose_store_raised(kernel, compiled, executor):
    """The run's store runs another task's run job, whose own store raised an exit request that this one caught."""
    inner = compiled(1, no_record=False)

    def refuse_to_exit(reshape):
        raise SystemExit("not now")

    inner.result = refuse_to_exit

    def result(reshape):
        try:
            kernel.task_run_thread(inner, threading.Event(), executor)
        except SystemExit:
            pass
        return {"data": "mine"}
    return result


# Only a run's own store decides whether it finished: not a store its store calls, whether that one fails or raises.
@pytest.mark.parametrize("nested, record, status, error", [
    (calls_a_failing_store, None, "finished", None),
    (runs_a_run_whose_store_raised, None, "finished", None),
    (runs_a_run_whose_store_raised, 10**6, "failed", "'NoneType' object has no attribute 'data'"),
])
def test_a_run_is_failed_by_its_own_store_alone(kernel, compiled, executor, monkeypatch, db_engine, log, nested,
                                                record, status, error):
    create_tables(db_engine)
    monkeypatch.setattr(kernel, "__eng", db_engine)
    task = compiled(2, no_record=False)
    task.result = nested(kernel, compiled, executor)
    if record is not None:
        task.runtime.record = record
    ended = run(kernel, task, executor)
    assert task.status == status and (ended if ended is None else str(ended)) == error
    if status == "finished":
        with Session(db_engine) as s:
            assert s.get(Record, task.record_id).data == {"data": "mine"}


def test_a_kept_last_status_writes_nothing_back(kernel, compiled, executor):
    task = compiled(2)
    task.runtime.keep_last_status = True
    assert run(kernel, task, executor) is None and task.status == "finished"
    assert [op for op in ops(executor) if op == ("feed", -2)] == []


class Broken(taskmod.RunCircuits):
    """A program that fails after its first step."""

    def run_step(self, step):
        if step.kwds["index"] == 1:
            raise ValueError("program failed")
        super().run_step(step)


def test_a_compile_job_that_raised_fails_the_run(kernel, compiled, executor, log, capsys):
    task = compiled(3, app=Broken)
    error = run(kernel, task, executor)
    assert str(error) == "program failed" and task.status == "failed"
    assert log("ERROR") == [f"Broken({task.id}) is failed"]
    # Step 0 was fed; step 1's turn never ended, and the compile job's error ends the run.
    assert printed(capsys) == report(1, True, False, False)
    assert ops(executor) == ["create_task", ("feed", 0), "fetch", "free", ("feed", -2)]


def test_every_closing_step_runs_and_the_first_error_leaves(kernel, compiled, executor, monkeypatch, log):
    task = compiled(1, no_record=True)
    task._final_hooks.append(refuse)
    stores = []
    monkeypatch.setattr(kernel, "_save_data", lambda *a: stores.append(a))
    executor.on_feed = lambda task_id, step, *a, **k: refuse() if step == -2 else DEFAULT
    task.runtime.keep_last_status = False
    kill = threading.Event()
    kill.set()
    error = run(kernel, task, executor, kill)
    assert str(error) == "refused" and stores == [(task,)]
    assert ops(executor) == ["create_task", ("feed", -2)]
    assert log("ERROR") == [f"RunCircuits({task.id}): a further error while ending the run"]
    assert log("DEBUG") == [f"RunCircuits({task.id}) is finished"]


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
def test_an_interrupt_in_a_later_closing_step_leaves_in_place_of_the_first_error(kernel, compiled, executor, log,
                                                                                 exc):
    task = compiled(1, no_record=True)
    task._final_hooks.append(refuse)

    def interrupt(task_id, step, *a, **k):
        if step == -2:
            raise exc()
        return DEFAULT

    executor.on_feed = interrupt
    task.runtime.keep_last_status = False
    kill = threading.Event()
    kill.set()
    assert isinstance(run(kernel, task, executor, kill), exc)
    assert log("ERROR") == [f"RunCircuits({task.id}): a further error while ending the run"]
    assert log("DEBUG") == [f"RunCircuits({task.id}) is finished"]


HOOKED = ["############ERRROR#############", "task_run_thread : task._hooks"]


@pytest.mark.parametrize("exc", EXITS)
@pytest.mark.parametrize("spoil, fed, lines", [
    (lambda task, executor, raiser: setattr(executor, "on_fetch", raiser), [("feed", 0), "fetch"],
     report(1, True, False, False)),
    (lambda task, executor, raiser: task._hooks.append(raiser), [], HOOKED + report(0, True, False, False)),
    (lambda task, executor, raiser: task._dataframe_hooks.append(raiser), [("feed", 0), "fetch"],
     report(1, True, False, False)),
], ids=["fetch", "before-step hook", "after-step hook"])
def test_whatever_leaves_the_loop_fails_the_run_then_leaves_it(kernel, compiled, executor, log, progress_ends, capsys,
                                                               spoil, fed, lines, exc):
    task = compiled(2)
    spoil(task, executor, raising(exc))
    ends = progress_ends(task)
    error = run(kernel, task, executor)
    assert type(error) is exc and task.status == "failed" and ends == [False]
    assert ops(executor) == ["create_task", *fed, "free", ("feed", -2)]
    assert printed(capsys) == lines
    assert log() == [f"RunCircuits({task.id}) is failed", f"RunCircuits({task.id}) is finished"]


@pytest.mark.parametrize("exc", EXITS)
def test_an_after_finish_hook_that_raises_leaves_the_run_ended(kernel, compiled, executor, log, exc):
    task = compiled(2)
    task._final_hooks.append(raising(exc))
    assert type(run(kernel, task, executor)) is exc and task.status == "finished"
    assert log() == [f"RunCircuits({task.id}) is finished"]


class Marked(taskmod.RunCircuits):
    """A scan that also yields loop markers, which are counted but are not steps."""

    def scan_range(self):
        return {**super().scan_range(), "mark_loops": True}


def test_a_scan_with_items_other_than_steps_finishes(kernel, compiled, executor):
    task = compiled(2, app=Marked)
    assert task.runtime.compiled_step == 4 and len(task.runtime.prog.steps) == 2
    assert run(kernel, task, executor) is None and task.status == "finished"


class Gated(taskmod.RunCircuits):
    """A program that holds the turn of its first step until `gate` opens."""

    gate = None

    def run_step(self, step):
        super().run_step(step)
        if step.kwds["index"] == 0 and not self.gate.wait(10):
            raise TimeoutError("gate")


def test_a_step_is_fed_only_once_its_turn_is_over(kernel, inline_compiler, executor, monkeypatch):
    monkeypatch.setattr(kernel, "get_installed_packages", lambda: [])
    Gated.gate = threading.Event()
    task = kernel.create_task(Gated, (), {"circuits": [[("X", "Q0")], [("Y", "Q0")]]})
    task.no_record = True
    kernel.submit(task, dry_run=True)
    frames = task.runtime.prog.steps
    deadline = threading.Event()
    while not (frames and frames[0].cmds) and not deadline.wait(0.01):
        frames = task.runtime.prog.steps
    job = threading.Thread(target=run, args=(kernel, task, executor))
    job.start()
    try:
        job.join(0.3)
        assert executor.calls_of("feed") == [] and not frames[0].flushed
    finally:
        Gated.gate.set()
        job.join(30)
    assert not job.is_alive() and task.status == "finished"
    assert [args[1] for args, _ in executor.calls_of("feed")] == [0, 1, -2]


def test_feeding_ends_only_once_the_compile_job_is_done(kernel, executor, monkeypatch):
    monkeypatch.setattr(kernel, "get_installed_packages", lambda: [])
    task = kernel.create_task(Plain)
    waiting = Future()  # a compile job still waiting for a thread of the pool: not running, not done
    task.runtime.threads["compile"] = (waiting, kernel._KillEvent())
    task.runtime.status = "submiting"
    job = threading.Thread(target=run, args=(kernel, task, executor))
    job.start()
    try:
        job.join(0.3)
        assert task.status == "submiting" and executor.calls_of("feed") == []
    finally:
        waiting.set_result(None)
        job.join(30)
    assert not job.is_alive() and task.status == "finished"


def test_kill_events_of_compile_jobs_wake_the_run_job(kernel):
    event = kernel._KillEvent()
    wake = event._wake = threading.Event()
    assert event.is_set() is False and wake.is_set()
    wake.clear()
    event._job_done(Future())
    assert wake.is_set()
    wake.clear()
    event.set()
    assert event.is_set() and wake.is_set() and isinstance(event, threading.Event)


@pytest.mark.parametrize("call, text", [
    (lambda k: k.task_run_thread(1, 2), "task_run_thread() takes exactly 3 positional arguments (2 given)"),
    (lambda k: k.task_run_thread(1, 2, 3, 4), "task_run_thread() takes exactly 3 positional arguments (4 given)"),
])
def test_argument_errors(kernel, call, text):
    with pytest.raises(TypeError) as info:
        call(kernel)
    assert str(info.value) == text
