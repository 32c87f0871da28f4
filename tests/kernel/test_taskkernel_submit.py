"""Task creation, submission, compile jobs, lookup and listing."""

import gc
import threading

import pytest

from velmora.kernel.taskkernel import task as taskmod


class SubmitProbe(taskmod.Task):
    """A task whose program waits for `release` (when given) and logs the kill event it ran under."""

    no_record = True

    def main(self):
        self.kwds.setdefault("seen", []).append(self.runtime._kill_event)
        release = self.kwds.get("release")
        if release is not None and not release.wait(10):
            raise TimeoutError("never released")
        if self.kwds.get("fail"):
            raise RuntimeError("program failed")


@pytest.fixture
def quiet_info(kernel, monkeypatch):
    """System information without a child process."""
    monkeypatch.setattr(kernel, "get_installed_packages", lambda: ["p==1"])
    return kernel


def hook(*a, **k):
    pass


def other_hook(*a, **k):
    pass


# -- creation ---------------------------------------------------------------------------------------------------


def test_create_task_stamps_id_user_and_the_one_system_information(quiet_info, monkeypatch):
    kernel = quiet_info
    user = object()
    monkeypatch.setattr(kernel, "__system_user", user)
    made = []
    monkeypatch.setattr(kernel, "_create_task", lambda spec: made.append(spec) or taskmod.create_task(spec))
    first = kernel.create_task("SubmitProbe")
    second = kernel.create_task(app=SubmitProbe, args=(1,), kwds={"a": 2})
    assert made[0] == ("SubmitProbe", (), {}) and made[1] == (SubmitProbe, (1,), {"a": 2})
    for task in (first, second):
        assert isinstance(task, SubmitProbe) and task.status == "not submited"
        assert 2**63 <= task.id < 2**63 + 2**62 and task.runtime.user is user
    assert first.runtime.system_info is second.runtime.system_info is kernel.__dict__["__system_info"]
    assert kernel.get_task_by_id(first.id) is None


def test_tasks_made_without_keywords_get_dictionaries_of_their_own(quiet_info):
    first = quiet_info.create_task("SubmitProbe")
    first.runtime.prog.task_arguments[1]["calibration_level"] = 42
    second = quiet_info.create_task("SubmitProbe")
    assert second.kwds == {} and second.runtime.prog.task_arguments[1] == {}
    assert second.calibration_level == 0


def test_a_failing_factory_draws_no_id(quiet_info, counter, monkeypatch):
    monkeypatch.setattr(quiet_info, "_create_task", lambda spec: 1 / 0)
    with pytest.raises(ZeroDivisionError):
        quiet_info.create_task("SubmitProbe")
    assert next(counter) == 0


# -- submission -------------------------------------------------------------------------------------------------


def make(kernel, **kwds):
    return kernel.create_task(SubmitProbe, (), kwds)


def test_submit_merges_hooks_clears_the_cache_snapshots_and_queues(quiet_info, executor):
    kernel = quiet_info
    kernel.register_hook("before_task_step", hook)
    kernel.register_hook("before_task_step", other_hook)
    kernel.register_hook("after_task_finished", hook)
    task = make(kernel)
    task._hooks.append(other_hook)
    executor._state_caches["Q0.f01"] = 1
    assert kernel.submit(task) is task
    assert task._hooks == [other_hook, hook] and task._final_hooks == [hook]
    assert task._init_hooks == [] and task._dataframe_hooks == []
    assert executor._state_caches == {}
    snapshot = task.runtime.prog.snapshot
    assert snapshot == executor.cfg.export() and snapshot is not executor.cfg._tree
    fut, kill_event = task.runtime.threads["compile"]
    assert task.status == "compiling" and not kill_event.is_set()
    fut.result(10)
    assert task.kwds["seen"] == [kill_event] and task.runtime._kill_event is kill_event
    assert kernel.get_task_by_id(task.id) is task and kernel.list_tasks() == [task.id]
    assert kernel.__dict__["__queue"].get_nowait() is task
    kernel.unregister_all_hooks()
    assert task._hooks == [other_hook, hook]


def test_submitting_twice_is_refused_after_merging_hooks_and_clearing_the_cache(quiet_info, executor):
    kernel = quiet_info
    kernel.register_hook("after_task_step", hook)
    task = kernel.submit(make(kernel))
    executor._state_caches["k"] = 1
    with pytest.raises(RuntimeError) as info:
        kernel.submit(task)
    assert str(info.value) == f"Task({task.id}, status=compiling) has been submited!"
    assert task._dataframe_hooks == [hook] and executor._state_caches == {}


def test_given_config_is_the_snapshot_and_a_set_id_is_kept(quiet_info, executor, monkeypatch):
    exported = []
    monkeypatch.setattr(executor.cfg, "export", lambda: exported.append(1))
    task = taskmod.create_task((SubmitProbe, (), {}))
    task.runtime.id = 7
    tree = {"x": 1}
    quiet_info.submit(task, False, tree)
    assert task.runtime.prog.snapshot is tree and exported == [] and task.id == 7


def test_a_task_without_id_gets_one_at_submission(quiet_info, counter):
    task = taskmod.create_task((SubmitProbe, (), {}))
    quiet_info.submit(task)
    assert 2**63 <= task.id and next(counter) == 1


def test_server_bound_task_is_only_marked(quiet_info, executor, monkeypatch):
    monkeypatch.setattr(SubmitProbe, "toserver", True)
    task = make(quiet_info)
    task_id = task.id
    quiet_info.submit(task)
    first = task.runtime.prog.snapshot
    assert task.runtime.dry_run and task.status == "not submited" and task.runtime.threads == {}
    assert quiet_info.get_task_by_id(task_id) is None and quiet_info.list_tasks() == []
    executor.cfg.update("Q0.f01", 4.5e9)
    quiet_info.submit(task)
    second = task.runtime.prog.snapshot
    assert task.id == task_id and second is not first and second == executor.cfg.export()
    assert second["Q0"]["f01"] == 4.5e9 != first["Q0"]["f01"]


def test_dry_run_compiles_but_never_queues(quiet_info):
    task = quiet_info.submit(make(quiet_info), dry_run=True)
    assert task.runtime.dry_run and task.status == "compiling" and "compile" in task.runtime.threads
    assert quiet_info.get_task_by_id(task.id) is None and quiet_info.list_tasks() == []
    assert quiet_info.__dict__["__queue"].empty()


@pytest.mark.parametrize("dry_run, queued", [(False, True), (True, False)])
def test_feedback_program_waits_pending_without_a_job(quiet_info, dry_run, queued):
    task = make(quiet_info)
    task.runtime.prog.with_feedback = True
    quiet_info.submit(task, dry_run)
    assert task.status == "pending" and task.runtime.threads == {}
    assert (quiet_info.list_tasks() == [task.id]) is queued


def test_a_pool_that_refuses_the_job_leaves_the_task_unsubmitted(quiet_info, executor):
    executor.thread_pool.shutdown()
    task = make(quiet_info)
    with pytest.raises(RuntimeError, match="after shutdown"):
        quiet_info.submit(task)
    assert task.status == "not submited" and task.runtime.threads == {} and quiet_info.list_tasks() == []


@pytest.mark.parametrize("dry_run, feedback", [(False, False), (True, False), (False, True)])
def test_once_the_exit_has_begun_every_task_is_refused_whole(quiet_info, executor, dry_run, feedback):
    quiet_info._main_loop_stop.set()  # as the exit stops the main loop: no task starts any more
    task = make(quiet_info)
    task.runtime.prog.with_feedback = feedback
    with pytest.raises(RuntimeError) as info:
        quiet_info.submit(task, dry_run)
    assert str(info.value) == (f"SubmitProbe({task.id}) was not submitted: the interpreter is exiting, and the kernel "
                               "starts no task any more")
    assert task.status == "not submited" and task.runtime.threads == {} and not task.runtime.dry_run
    assert quiet_info.list_tasks() == [] and quiet_info.__dict__["__queue"].empty()
    assert executor.thread_pool.submit(int).result(10) == 0  # the pool was not the one to refuse it


NOT_STARTED = "The task kernel is not started: call kernel.bootstrap(executor, ...) first"
UNKNOWN = ("No application named 'RfUnitaryAmplitude' is defined: pass a Task subclass, or import the module that "
           "defines it first (the calibration nodes: import velmora.tessel_tools.overseer.calgraph)")
CIRCUIT = [("X", "Q1"), ("Measure", "Q1")]


# The errors a new user meets first, each saying what is wrong and what to do, in the type the interpreter's own had.
@pytest.mark.parametrize("call, error, text", [
    (lambda k: k.exec([]), IndexError,
     "exec() got an empty list: give it a circuit, a list of (operation, target) tuples such as "
     "[('X', 'Q1'), ('Measure', 'Q1')], or a list of circuits"),
    (lambda k: k.exec([[], [CIRCUIT]]), IndexError,
     "The first circuit given to exec() is empty: a circuit is a list of (operation, target) tuples, such as "
     "[('X', 'Q1'), ('Measure', 'Q1')]"),
    (lambda k: k.create_task("RfUnitaryAmplitude", (), {"calibration_level": 0, "qubit": "Q1"}), KeyError, UNKNOWN),
    (lambda k: k.exec(CIRCUIT), AttributeError, NOT_STARTED),
    (lambda k: k.submit(k.create_task("SubmitProbe")), AttributeError, NOT_STARTED),
    (lambda k: k.get("Q1.f01"), AttributeError, NOT_STARTED),
    (lambda k: k.set("Q1.f01", 5e9), AttributeError, NOT_STARTED),
    (lambda k: k.update_parameters({"Q1.f01": 5e9}), AttributeError, NOT_STARTED),
    (lambda k: k.get_config(), AttributeError, NOT_STARTED),
    (lambda k: k.cancel(), AttributeError, NOT_STARTED),
])
def test_first_errors_say_what_to_do(quiet_info, monkeypatch, call, error, text):
    monkeypatch.setattr(quiet_info, "__executor", None)  # bootstrap not called yet
    # nor the calibration nodes imported: no class of theirs defined, no look-up of theirs registered
    monkeypatch.setattr(taskmod, "_apps", {name: cls for name, cls in taskmod._apps.items()
                                           if name != "RfUnitaryAmplitude"})
    monkeypatch.setattr(taskmod, "_lookups", [])
    with pytest.raises(error) as info:
        call(quiet_info)
    assert type(info.value) is error and info.value.args == (text,)


def test_submit_before_start_up_fails_after_merging_hooks(quiet_info, monkeypatch):
    monkeypatch.setattr(quiet_info, "__executor", None)
    quiet_info.register_hook("before_task_start", hook)
    task = make(quiet_info)
    with pytest.raises(AttributeError):
        quiet_info.submit(task)
    assert task._init_hooks == [hook] and task.status == "not submited"


def test_queue_order_is_the_tasks_own_order(quiet_info):
    low, high, later_high = make(quiet_info), make(quiet_info), make(quiet_info)
    low.task_priority = 30
    for task in (low, high, later_high):
        quiet_info.submit(task)
    q = quiet_info.__dict__["__queue"]
    assert [q.get_nowait() for _ in range(3)] == [high, later_high, low]
    assert quiet_info.list_tasks() == [low.id, high.id, later_high.id]


def test_pool_forgets_released_tasks(quiet_info):
    tasks = [quiet_info.submit(make(quiet_info)) for _ in range(3)]
    for t in tasks:
        t.runtime.threads["compile"][0].result(10)
    ids = [t.id for t in tasks]
    q = quiet_info.__dict__["__queue"]
    while not q.empty():
        q.get_nowait()
    del tasks[1], t
    gc.collect()
    assert quiet_info.list_tasks() == [ids[0], ids[2]] and quiet_info.get_task_by_id(ids[1]) is None


@pytest.mark.parametrize("key", [12345, [1], None, "x"])
def test_lookup_of_unknown_ids_answers_none(quiet_info, key):
    assert quiet_info.get_task_by_id(key) is None


def test_compile_job_error_stays_in_its_future(quiet_info):
    task = quiet_info.submit(make(quiet_info, fail=True))
    fut, _ = task.runtime.threads["compile"]
    with pytest.raises(RuntimeError, match="program failed"):
        fut.result(10)
    assert task.status == "compiling"


def test_compile_job_runs_while_submit_returns(quiet_info):
    release = threading.Event()
    task = quiet_info.submit(make(quiet_info, release=release))
    fut, _ = task.runtime.threads["compile"]
    assert not fut.done()
    release.set()
    assert fut.result(10) is None


@pytest.mark.parametrize("call, text", [
    (lambda k: k.submit(), "submit() takes at least 1 positional argument (0 given)"),
    (lambda k: k.submit(1, 2, 3, 4), "submit() takes at most 3 positional arguments (4 given)"),
    (lambda k: k.create_task(), "create_task() takes at least 1 positional argument (0 given)"),
    (lambda k: k.create_task("a", kw=1), "create_task() got an unexpected keyword argument 'kw'"),
    (lambda k: k.task_compile_thread(1), "task_compile_thread() takes exactly 2 positional arguments (1 given)"),
    (lambda k: k.get_task_by_id(), "get_task_by_id() takes exactly 1 positional argument (0 given)"),
    (lambda k: k.list_tasks(1), "list_tasks() takes exactly 0 positional arguments (1 given)"),
    (lambda k: k.generate_task_id(1), "generate_task_id() takes exactly 0 positional arguments (1 given)"),
])
def test_argument_errors(quiet_info, call, text):
    with pytest.raises(TypeError) as info:
        call(quiet_info)
    assert str(info.value) == text


def test_every_task_made_without_keywords_hands_the_factory_a_dictionary_of_its_own(quiet_info, monkeypatch):
    handed = []  # what the factory received: a task that kept its keywords as given would hold these
    monkeypatch.setattr(quiet_info, "_create_task", lambda spec: handed.append(spec[2]) or taskmod.create_task(spec))
    quiet_info.create_task("SubmitProbe")
    handed[0]["calibration_level"] = 42
    quiet_info.create_task("SubmitProbe", ())
    assert handed[1] == {}
