"""Step feeding, result fetching, data saving, the temporary-data index and the side-effect write-back."""

import gc
import logging
import os
import pickle
import stat
import subprocess
import sys
import threading
import weakref

import pytest
from glyphcomp import WRITE
from sqlalchemy.orm import Session
from tidemark.dicttree import NOTSET

from velmora.kernel.simulator import DEFAULT
from velmora.kernel.taskkernel.scan import wait_compile_finish
from velmora.storage.models import Record, create_tables


@pytest.fixture
def sleeps(kernel, monkeypatch):
    """The kernel's pauses, recorded instead of slept."""
    log = []
    monkeypatch.setattr(kernel, "sleep", log.append)
    return log


def answers(executor, *scripted, step=0):
    """Scripts the executor's answers to the feeds of `step`; other steps are accepted."""
    left = list(scripted)

    def on_feed(task_id, fed_step, cmds, extra, **kw):
        if fed_step == step and left:
            return left.pop(0)
        return DEFAULT

    executor.on_feed = on_feed


# -- feeding ------------------------------------------------------------------------------------------------------


def test_a_fed_step_is_merged_sent_and_released(kernel, compiled, executor, sleeps):
    task = compiled(2)
    frame = task.runtime.prog.steps[1]
    assert frame.cmds[-1] == ":CIRCUIT:"
    assert kernel._feed_step(task, 1, executor) is None
    (args, kw), = executor.calls_of("feed")
    assert args[:2] == (task.id, 1) and [c.address for c in args[2]] == ["AWG.0", "AWG.1", "AWG.2", "AWG.3"]
    assert args[3] == {"dataMap": {"cbits": {0: ("Q0", "M0")}, "signal": "state", "shots": 1024, "arch": "general",
                                   "gates": [("Y", ("Q0",), (), {}), ("Measure", ("Q0",), (), {})]}}
    assert kw == {"priority": 20, "name": "RunCircuits", "next_feed_time": 30}
    assert task.status == "submiting" and sleeps == []
    assert frame.data_map == {} and frame.code is None and frame.context == {}
    assert frame.circuit == [("Y", "Q0"), ("Measure", "Q0")] and len(frame.cmds) == 4


@pytest.mark.parametrize("scripted, sleeps_made, error", [
    ([0, 0, 0, 1], 3, False),
    ([True], 0, False),
    ([None], 0, True),
    ([2], 0, True),
])
def test_busy_answers_to_step_0(kernel, compiled, executor, sleeps, scripted, sleeps_made, error):
    task = compiled(1)
    statuses = []
    sleeps_seen = []

    def sleep(seconds):
        statuses.append(task.status)
        sleeps_seen.append(seconds)

    kernel.sleep = sleep
    answers(executor, *scripted)
    if error:
        with pytest.raises(RuntimeError) as info:
            kernel._feed_step(task, 0, executor)
        assert str(info.value) == f"Failed to feed RunCircuits({task.id}), Executor busy."
    else:
        kernel._feed_step(task, 0, executor)
        assert task.status == "submiting"
    assert sleeps_seen == [1] * sleeps_made and statuses == ["pending"] * sleeps_made
    assert len(executor.calls_of("feed")) == len(scripted)


def test_a_later_step_answered_busy_fails_at_once_and_keeps_its_compiled_data(kernel, compiled, executor, sleeps):
    task = compiled(3)
    for step in (0, 1):
        kernel._feed_step(task, step, executor)
    answers(executor, 0, step=2)
    with pytest.raises(RuntimeError, match=r"^Failed to feed RunCircuits\(\d+\), Executor busy\.$"):
        kernel._feed_step(task, 2, executor)
    frame = task.runtime.prog.steps[2]
    assert sleeps == [] and frame.data_map and frame.code is not None and task.status == "submiting"


def test_step_0_is_asked_again_only_while_the_run_is_not_killed(kernel, compiled, executor):
    task = compiled(1)
    kill = threading.Event()
    task.runtime.threads["run"] = (None, kill)
    executor.on_feed = lambda *a, **k: 0
    kernel.sleep = lambda seconds: kill.set()
    assert kernel._feed_step(task, 0, executor) is None
    assert len(executor.calls_of("feed")) == 1 and task.status == "pending"


@pytest.mark.parametrize("debug, large, kept", [
    (True, True, {"data_map", "code", "context", "circuit", "cmds"}),
    (False, False, {"circuit", "cmds"}),
    (False, True, set()),
])
def test_what_a_fed_frame_keeps(kernel, compiled, executor, monkeypatch, debug, large, kept):
    task = compiled(1)
    monkeypatch.setattr(kernel, "__debug_mode", debug)
    task.large_data = large
    frame = task.runtime.prog.steps[0]
    wait_compile_finish(task, frame)  # merged first, so what the feed releases is told apart
    names = ("data_map", "code", "context", "circuit", "cmds")
    before = {name: getattr(frame, name) for name in names}
    kernel._feed_step(task, 0, executor)
    assert {name for name in names if getattr(frame, name) is before[name]} == kept
    assert (frame.data_map, frame.code, frame.context) == ({}, None, {}) or debug


def test_a_failed_step_compilation_leaves_before_anything_is_sent(kernel, compiled, executor):
    from concurrent.futures import Future

    broken = Future()
    broken.set_exception(ValueError("unknown gate"))
    executor.on_apply = lambda func, args, kwds: broken
    task = compiled(1)
    with pytest.raises(ValueError, match="unknown gate"):
        kernel._feed_step(task, 0, executor)
    assert executor.calls_of("feed") == [] and task.status == "compiling"


# -- fetching -----------------------------------------------------------------------------------------------------


def fed(kernel, task, executor):
    for step in range(len(task.runtime.prog.steps)):
        kernel._feed_step(task, step, executor)


def test_fetched_results_go_to_the_frames_the_scan_steps_the_hooks_and_the_progress(kernel, compiled, executor,
                                                                                    sleeps):
    task = compiled(7)
    fed(kernel, task, executor)
    task.runtime.finished_step = 5
    executor.on_fetch = lambda task_id, skip: ["r5", "r6"]
    seen = []
    task._dataframe_hooks.append(lambda t, step, ex, **kw: seen.append((step, kw["dataframe"], kw["prog_frame"])))
    moves = []
    task.runtime.progress.updated.connect(lambda sender: moves.append(sender.index), weak=False)
    assert kernel._fetch_data(task, executor) == 7
    frames = task.runtime.prog.steps
    assert seen == [(5, "r5", frames[5]), (6, "r6", frames[6])] and moves == [6, 7]
    assert [f.step.result for f in frames[5:]] == ["r5", "r6"] and task.result()["data"] == ["r5", "r6"]
    assert frames[5].fut.result(0) is None
    assert sleeps == [0.01, 0.01]  # the hook runner's pause


@pytest.mark.parametrize("answer, count", [("nothing yet", 0), (["a", "b", "c"], 2), ([], 0)])
def test_fetch_answers_pair_with_the_frames_left(kernel, compiled, executor, answer, count):
    task = compiled(3)
    task.runtime.finished_step = 1
    executor.on_fetch = lambda task_id, skip: answer
    hooks = []
    task._dataframe_hooks.append(lambda *a, **k: hooks.append(a[1]))
    assert kernel._fetch_data(task, executor) == 1 + count
    assert hooks == list(range(1, 1 + count))


def test_in_debug_mode_the_step_future_carries_the_result(kernel, compiled, executor, monkeypatch):
    task = compiled(1)
    monkeypatch.setattr(kernel, "__debug_mode", True)
    executor.on_fetch = lambda task_id, skip: [{"n": 1}]
    kernel._fetch_data(task, executor)
    assert task.runtime.prog.steps[0].fut.result(0) == {"n": 1}


def test_a_failing_after_step_hook_leaves_the_count_of_its_step(kernel, compiled, executor):
    task = compiled(2)
    executor.on_fetch = lambda task_id, skip: ["a", "b"]

    def hook(t, step, ex, **kw):
        if step == 1:
            raise KeyError("hook")

    task._dataframe_hooks.append(hook)
    with pytest.raises(KeyError):
        kernel._fetch_data(task, executor)
    assert task.runtime.finished_step == 1 and task.runtime.prog.steps[1].fut.done()


# -- save marks and the final store --------------------------------------------------------------------------------


@pytest.mark.parametrize("elapsed, moved", [(9, False), (10, False), (11, True)])
def test_save_marks_move_only_past_the_flush_interval(kernel, compiled, monkeypatch, elapsed, moved):
    task = compiled(1)
    task.runtime.finished_step = 4
    monkeypatch.setattr(kernel, "time", lambda: 1000.0 + elapsed)
    assert kernel._save_data(task, True, 1000.0, 10, 2) == ((1000.0 + elapsed, 4) if moved else (1000.0, 2))


def test_temporary_mode_needs_numbers(kernel, compiled):
    with pytest.raises(TypeError):
        kernel._save_data(compiled(1), True)


@pytest.fixture
def stored(kernel, monkeypatch, db_engine):
    """The kernel on this test's database."""
    create_tables(db_engine)
    monkeypatch.setattr(kernel, "__eng", db_engine)
    return db_engine


def stored_data(engine, task):
    with Session(engine) as s:
        return s.get(Record, task.record_id).data


def test_the_final_store_puts_the_result_in_the_record(kernel, compiled, executor, stored, caplog):
    task = compiled(2, no_record=False)
    fed(kernel, task, executor)
    kernel._fetch_data(task, executor)
    assert kernel._save_data(task) == (None, 0)
    assert [r["step"] for r in stored_data(stored, task)["data"]] == [0, 1]
    assert caplog.records == []


def test_in_task_debug_mode_the_result_carries_the_program_into_the_record(kernel, compiled, stored, caplog):
    # The program record is one of the system's own classes, which a record's reader takes.
    task = compiled(1, no_record=False)
    task.debug_mode = True
    task.runtime.prog.steps = []
    handed = []
    result = task.result
    task.result = lambda reshape: handed.append(result(reshape)) or handed[-1]
    with caplog.at_level(logging.ERROR, logger=kernel.__name__):
        kernel._save_data(task)
    assert handed[0]["program"] is task.runtime.prog and caplog.records == []
    program = stored_data(stored, task)["program"]
    assert type(program) is type(task.runtime.prog) and program.steps == []


def failing_result(reshape):
    raise ValueError("no result")


@pytest.mark.parametrize("spoil, text", [
    (lambda task: setattr(task, "result", failing_result), "no result"),
    (lambda task: setattr(task.runtime, "record", 10**6), "'NoneType' object has no attribute 'data'"),
])
def test_a_failed_final_store_is_logged_and_swallowed(kernel, compiled, stored, caplog, spoil, text):
    task = compiled(1, no_record=False)
    spoil(task)
    with caplog.at_level(logging.ERROR, logger=kernel.__name__):
        assert kernel._save_data(task, last_time=3.0, saved_step=2) == (3.0, 2)
    assert [r.getMessage() for r in caplog.records] == [f"Failed to save record: {text}"]


def test_a_failed_final_store_keeps_nothing_of_its_error(kernel, compiled, stored):
    # Only the run job's own final store hands its error on (to fail the run); any other store's error,
    # and all it refers to, is gone once it is logged.
    class Payload:
        pass

    payload = Payload()
    seen = weakref.ref(payload)

    def result(reshape, carried=[payload]):
        raise ValueError(carried.pop())

    task = compiled(1, no_record=False)
    task.result = result
    del payload
    kernel._save_data(task)
    gc.collect()
    assert seen() is None


@pytest.mark.parametrize("no_record, logged", [(True, []), (False, ["No record for task RunCircuits({id})"])])
def test_a_task_without_record(kernel, compiled, caplog, no_record, logged):
    task = compiled(1)
    task.no_record = no_record
    with caplog.at_level(logging.WARNING, logger=kernel.__name__):
        assert kernel._save_data(task) == (None, 0)
    assert [r.getMessage() for r in caplog.records] == [text.format(id=task.id) for text in logged]


# -- the temporary-data index --------------------------------------------------------------------------------------


@pytest.fixture
def home(tmp_path, monkeypatch):
    home = tmp_path / "home"
    (home / "velmora" / "current").mkdir(parents=True)
    for folder in (home, home / "velmora", home / "velmora" / "current"):
        folder.chmod(0o755)  # whatever the umask: folders nobody else can write to
    monkeypatch.setenv("HOME", str(home))
    return home


def write_index(home, task_id, paths, mode=0o600):
    index = home / "velmora" / "current" / str(task_id)
    index.write_bytes(pickle.dumps(paths))
    index.chmod(mode)
    return index


class Task:
    def __init__(self, task_id):
        self.id = task_id


def test_the_index_and_the_files_it_lists_are_removed(kernel, home, tmp_path):
    files = [tmp_path / "a.bin", tmp_path / "b.bin"]
    for f in files:
        f.write_bytes(b"x")
    index = write_index(home, 2**63 + 5, files)
    assert kernel._clear_tmp_data(Task(2**63 + 5)) is None
    assert not any(f.exists() for f in files) and not index.exists()


def test_a_missing_index_is_no_error_and_a_missing_listed_file_is(kernel, home, tmp_path):
    assert kernel._clear_tmp_data(Task(7)) is None
    kept = tmp_path / "kept.bin"
    kept.write_bytes(b"x")
    index = write_index(home, 7, [tmp_path / "gone.bin", kept])
    with pytest.raises(FileNotFoundError):
        kernel._clear_tmp_data(Task(7))
    assert kept.exists() and index.exists()


@pytest.mark.parametrize("mode", [0o620, 0o602, 0o666])
def test_an_index_others_can_write_is_not_read(kernel, home, tmp_path, mode):
    listed = tmp_path / "a.bin"
    listed.write_bytes(b"x")
    index = write_index(home, 7, [listed], mode=mode)
    with pytest.raises(PermissionError, match="is not a file of the user's own, or others can write to it"):
        kernel._clear_tmp_data(Task(7))
    assert listed.exists() and index.exists()


def test_an_index_that_is_a_link_is_not_followed(kernel, home, tmp_path):
    listed = tmp_path / "a.bin"
    listed.write_bytes(b"x")
    target = tmp_path / "elsewhere"
    target.write_bytes(pickle.dumps([listed]))
    (home / "velmora" / "current" / "7").symlink_to(target)
    with pytest.raises(OSError):
        kernel._clear_tmp_data(Task(7))
    assert listed.exists()


@pytest.mark.parametrize("task_id", ["../../escape", 7.0, True, None])
def test_only_an_integer_id_names_an_index(kernel, home, tmp_path, task_id):
    (home / "escape").write_bytes(pickle.dumps([]))
    write_index(home, 7, [])
    write_index(home, 1, [])
    assert kernel._clear_tmp_data(Task(task_id)) is None
    assert (home / "escape").exists() and (home / "velmora" / "current" / "1").exists()


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to give a file to another user")
def test_an_index_of_another_user_is_not_read(kernel, home, tmp_path):
    index = write_index(home, 7, [])
    os.chown(index, 65534, 65534)
    with pytest.raises(PermissionError):
        kernel._clear_tmp_data(Task(7))


OTHER_USER = 54321  # neither this process's user nor root
AS_ROOT = pytest.mark.skipif(os.geteuid() != 0, reason="needs root to give a file to another user")
FOLDER = "Temporary-data index folder {} is not the user's own, or others can write to it"
FILE = "Temporary-data index {} is not a file of the user's own, or others can write to it"


def hard_link(home, index, tmp_path):
    """The index made a second name of a file of the user's own, as someone else could place it."""
    own = tmp_path / "own.pickle"
    own.write_bytes(index.read_bytes())
    own.chmod(0o600)
    index.unlink()
    os.link(own, index)


@pytest.mark.parametrize("spoil, refused, text", [
    pytest.param(lambda home, index, tmp: os.chown(home / "velmora" / "current", OTHER_USER, -1), "velmora/current",
                 FOLDER, marks=AS_ROOT, id="folder of another user"),
    pytest.param(lambda home, index, tmp: os.chown(home / "velmora", OTHER_USER, -1), "velmora", FOLDER,
                 marks=AS_ROOT, id="its parent of another user"),
    pytest.param(lambda home, index, tmp: os.chown(home, OTHER_USER, -1), "", FOLDER, marks=AS_ROOT,
                 id="home of another user"),
    pytest.param(lambda home, index, tmp: (home / "velmora" / "current").chmod(0o757), "velmora/current", FOLDER,
                 id="folder others can write to"),
    pytest.param(lambda home, index, tmp: (home / "velmora").chmod(0o775), "velmora", FOLDER,
                 id="its parent the group can write to"),
    pytest.param(lambda home, index, tmp: home.chmod(0o777), "", FOLDER, id="home others can write to"),
    pytest.param(lambda home, index, tmp: os.chown(index, OTHER_USER, -1), "velmora/current/7", FILE, marks=AS_ROOT,
                 id="index of another user"),
    pytest.param(lambda home, index, tmp: (index.unlink(), index.mkdir(mode=0o700)), "velmora/current/7", FILE,
                 id="index that is a folder"),
    pytest.param(hard_link, "velmora/current/7", "Temporary-data index {} has further hard links",
                 id="index with a second link"),
])
def test_an_index_is_read_only_in_folders_and_with_links_nobody_else_controls(kernel, home, tmp_path, spoil, refused,
                                                                                text):
    listed = tmp_path / "a.bin"
    listed.write_bytes(b"x")
    index = write_index(home, 7, [listed])
    spoil(home, index, tmp_path)
    with pytest.raises(PermissionError) as info:
        kernel._clear_tmp_data(Task(7))
    assert str(info.value) == text.format(home / refused if refused else home)
    assert listed.exists() and (index.exists() or index.is_dir())
    # Where there is no index there is nothing to refuse.
    index.rmdir() if index.is_dir() else index.unlink()
    assert kernel._clear_tmp_data(Task(7)) is None


def test_an_index_that_is_a_fifo_is_refused_at_once(home, tmp_path):
    # Opening a FIFO for reading waits for a writer: the index is opened without waiting. In a child
    # interpreter, since the open it replaces would never return.
    fifo = home / "velmora" / "current" / "7"
    os.mkfifo(fifo, 0o600)
    code = ("from velmora.kernel.taskkernel import taskkernel\n"
            "class Task:\n    id = 7\n"
            "try:\n    taskkernel._clear_tmp_data(Task())\n"
            "except PermissionError as exc:\n    print(exc)\n")
    env = dict(os.environ, HOME=str(home), PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == FILE.format(fifo) and stat.S_ISFIFO(fifo.lstat().st_mode)


def gone_file_listed(home, task, tmp_path):
    write_index(home, task.id, [tmp_path / "gone.bin"])
    return f"[Errno 2] No such file or directory: '{tmp_path / 'gone.bin'}'"


def index_others_can_write(home, task, tmp_path):
    return FILE.format(write_index(home, task.id, [], mode=0o666))


def id_too_long_for_a_file_name(home, task, tmp_path):
    task.runtime.id = 10**300
    return f"[Errno 36] File name too long: '{home / 'velmora' / 'current' / str(10**300)}'"


@pytest.mark.parametrize("spoil", [gone_file_listed, index_others_can_write, id_too_long_for_a_file_name])
def test_a_store_that_cannot_clear_the_temporary_data_keeps_the_record_and_logs_what_failed(
        kernel, compiled, stored, home, tmp_path, caplog, spoil):
    task = compiled(1, no_record=False)
    text = spoil(home, task, tmp_path)
    with caplog.at_level(logging.ERROR, logger=kernel.__name__):
        kernel._save_data(task)
    assert stored_data(stored, task) == {"data": []}
    assert [r.getMessage() for r in caplog.records] == [f"Failed to clear temporary data: {text}"]


# -- the side-effect write-back ------------------------------------------------------------------------------------


class Effects:
    id = 9
    name = "scan1"
    task_priority = 15

    def __init__(self, side_effects):
        self.runtime = type("Runtime", (), {})()
        self.runtime.prog = type("Program", (), {})()
        self.runtime.prog.side_effects = side_effects


def test_the_write_back_skips_values_that_had_no_earlier_value(kernel, executor):
    triple = (NOTSET, 1, 2)
    task = Effects({"A": 1, "B": (NOTSET, "B"), "C": triple})
    assert kernel.clean_side_effects(task, executor) == 1
    (args, kw), = executor.calls_of("feed")
    assert args == (9, -2, [WRITE("A", 1), WRITE("C", triple)], None)
    assert kw == {"priority": 15, "name": "scan1", "next_feed_time": 0}


def test_an_empty_write_back_is_still_fed_and_a_kept_status_writes_nothing(kernel, executor):
    executor.on_feed = lambda *a, **k: "answer"
    assert kernel.clean_side_effects(Effects({}), executor, False) == "answer"
    assert executor.calls_of("feed")[0][0][2] == []
    assert kernel.clean_side_effects(Effects({"A": 1}), executor, keep_last_status=1) is None
    assert len(executor.calls_of("feed")) == 1


def test_save_tmp_data_does_nothing(kernel):
    assert kernel._save_tmp_data(None, 3) is None


@pytest.mark.parametrize("call, text", [
    (lambda k: k._feed_step(1, 2), "_feed_step() takes exactly 3 positional arguments (2 given)"),
    (lambda k: k._fetch_data(1), "_fetch_data() takes exactly 2 positional arguments (1 given)"),
    (lambda k: k._save_data(), "_save_data() takes at least 1 positional argument (0 given)"),
    (lambda k: k._save_data(1, 2, 3, 4, 5, 6), "_save_data() takes at most 5 positional arguments (6 given)"),
    (lambda k: k._clear_tmp_data(), "_clear_tmp_data() takes exactly 1 positional argument (0 given)"),
    (lambda k: k._save_tmp_data(1), "_save_tmp_data() takes exactly 2 positional arguments (1 given)"),
    (lambda k: k.clean_side_effects(1), "clean_side_effects() takes at least 2 positional arguments (1 given)"),
    (lambda k: k.clean_side_effects(1, 2, flag=1), "clean_side_effects() got an unexpected keyword argument 'flag'"),
])
def test_argument_errors(kernel, call, text):
    with pytest.raises(TypeError) as info:
        call(kernel)
    assert str(info.value) == text
