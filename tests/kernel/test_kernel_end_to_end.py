"""The kernel from end to end, each scenario in a fresh interpreter (see the `scenario` fixture): start-up, circuit
runs compiled in worker processes, fed, fetched, written back and stored, on SQLite and PostgreSQL."""

import hashlib
import subprocess
import textwrap

import pytest

def test_a_circuit_run_is_compiled_fed_fetched_written_back_and_stored(scenario, db_url):
    done = scenario("""
        task = kernel.exec(CIRCUITS, shots=100)
        error = end_of(task)
        check(error is None, repr(error))
        data = record_of(task)
        feeds = executor.calls_of("feed")
        report(status=task.status, finished=task.runtime.finished_step, progress=task.runtime.progress.index,
               steps=[r["step"] for r in data["data"]], tasks=[r["task"] == task.id for r in data["data"]],
               fed=[(args[1], len(args[2]), kw["priority"], kw["name"], kw["next_feed_time"]) for args, kw in feeds],
               registered=executor.calls_of("create_task")[0][0][1],
               restored={a: repr(v) for a, v in executor.instruments.items()},
               user=task.runtime.user.name, db=kernel.__dict__["__db_url"])
    """, url=db_url)
    v = done.values
    assert v["status"] == "finished" and v["finished"] == v["progress"] == 3
    assert v["steps"] == [0, 1, 2] and all(v["tasks"])
    # Three steps over the four channels, then the write-back (step -2) of the four channels.
    assert v["fed"] == [[0, 4, 20, "RunCircuits", 30], [1, 4, 20, "RunCircuits", 30], [2, 4, 20, "RunCircuits", 30],
                        [-2, 4, 20, "RunCircuits", 0]]
    assert v["registered"] == {"priority": 20, "user": "orrindale", "name": "data:/RunCircuits",
                               "circuit": [[["X", "Q0"], ["Measure", "Q0"]], [["Y", "Q0"], ["Measure", "Q0"]],
                                           [["X/2", "Q1"]]]}
    assert set(v["restored"].values()) == {"zero()"} and v["user"] == "OVERSEER"
    if "sqlite" in db_url:
        assert v["db"] == db_url
    assert done.lines == [] and done.log("ERROR") == []


def test_start_up_defaults_to_an_embedded_database_in_the_data_directory(scenario, tmp_path):
    done = scenario("""
        import pathlib
        kernel.bootstrap(executor)
        task = kernel.exec(CIRCUITS[:1], no_record=False)
        check(end_of(task) is None)
        home = pathlib.Path(os.environ["HOME"])
        with kernel.__dict__["__eng"].connect() as conn:
            pragmas = [conn.exec_driver_sql(f"PRAGMA {name}").scalar()
                       for name in ("journal_mode", "synchronous", "busy_timeout")]
        report(url=kernel.__dict__["__db_url"], data=str(kernel.__dict__["__data_path"]),
               files=sorted(p.name for p in (home / "data").iterdir()), pragmas=pragmas,
               stored=len(record_of(task)["data"]))
    """, start=False)
    home = tmp_path / "home"
    assert done.values["url"] == f"sqlite:///{home}/data/tidemark.db"
    assert done.values["data"] == f"{home}/data" and "tidemark.db" in done.values["files"]
    # Write-ahead log, full sync (2), and a writer waits up to 60 s for its turn.
    assert done.values["pragmas"] == ["wal", 2, 60000] and done.values["stored"] == 1


def test_hooks_of_all_four_kinds_run_with_their_steps(scenario, tmp_path):
    done = scenario("""
        seen = []
        def hook(kind):
            def h(task, step, executor, **kw):
                seen.append([kind, step, sorted(kw)])
            return h
        for kind in ("before_task_start", "before_task_step", "after_task_step", "after_task_finished"):
            kernel.register_hook(kind, hook(kind))
        task = kernel.exec(CIRCUITS[:2])
        check(end_of(task) is None)
        report(seen=seen, status=task.status)
    """)
    assert done.values["status"] == "finished"
    # A before-step hook holds step 1 back until a save mark has recorded step 0 (more than 10 s).
    assert done.values["seen"] == [
        ["before_task_start", 0, []],
        ["before_task_step", 0, []],
        ["after_task_step", 0, ["dataframe", "prog_frame"]],
        ["before_task_step", 1, []],
        ["after_task_step", 1, ["dataframe", "prog_frame"]],
        ["after_task_finished", 2, []],
    ]


def test_start_up_runs_once_and_a_failed_one_can_be_called_again(scenario):
    done = scenario("""
        try:
            kernel.bootstrap(executor, data_path=DATA, repositories={"r": 5})
        except TypeError as exc:
            failed = str(exc)
        unstarted = [kernel.get_executor(), kernel.__dict__["__eng"], kernel.__dict__["__system_user"],
                     kernel.__dict__["__main_loop_thread"].is_alive()]
        others = [SimulatedExecutor(TREE) for _ in range(4)]
        errors = []
        def start(ex):
            try:
                kernel.bootstrap(ex, data_path=DATA)
            except BaseException as exc:
                errors.append(repr(exc))
        threads = [threading.Thread(target=start, args=(ex,)) for ex in others]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        kept = kernel.get_executor()
        kernel.bootstrap(executor, url="sqlite://", data_path=DATA + "-other", debug_mode=True)
        task = kernel.exec(CIRCUITS[:1])
        check(end_of(task) is None)
        report(failed=failed, unstarted=unstarted == [None, None, None, False], errors=errors,
               kept=kept in others and kernel.get_executor() is kept, loops=sum(
                   t.name == kernel.__dict__["__main_loop_thread"].name for t in threading.enumerate()),
               other=os.path.exists(DATA + "-other"), echo=kernel.__dict__["__eng"].echo, status=task.status,
               executor_used=len(kept.calls_of("feed")))
        for ex in others:
            ex.shutdown(wait=False)
    """, start=False)
    v = done.values
    assert v["failed"] == "Argument 'url' has incorrect type (expected str, got int)" and v["unstarted"]
    assert v["errors"] == [] and v["kept"] and v["loops"] == 1
    assert not v["other"] and v["echo"] is False and v["status"] == "finished" and v["executor_used"] == 2


def test_priorities_start_times_and_children_under_the_submit_stack_rule(scenario):
    done = scenario("""
        gate = threading.Event()
        held = set()
        def on_fetch(task_id, skip):
            return [] if task_id in held and not gate.is_set() else DEFAULT
        executor.on_fetch = on_fetch
        parent = kernel.exec(CIRCUITS[:1])
        held.add(parent.id)
        # The parent is on the stack before the others come: the child, of a lower priority, would
        # otherwise start first on a slow machine.
        wait_until(lambda: kernel._stack() == [parent])
        other = kernel.exec(CIRCUITS[:1])
        child = kernel.create_task("RunCircuits", (), {"circuits": CIRCUITS[1:2]})
        child.task_priority, child.parent = 10, parent.id
        kernel.submit(child, config=parent.cfg.export())
        check(end_of(child) is None, "child")
        wait_until(lambda: kernel._stack() == [parent])
        time.sleep(0.2)
        while_parent_runs = [other.status, kernel._stack() == [parent]]
        gate.set()
        check(end_of(parent) is None and end_of(other) is None, "parent and other")
        early = kernel.create_task("RunCircuits", (), {"circuits": CIRCUITS[:1]})
        early.runtime.at = time.time() + 1.0
        kernel.submit(early)
        check(end_of(early) is None, "early")
        report(while_parent_runs=while_parent_runs,
               order=[t.runtime.started_time for t in (parent, child, other)] == sorted(
                   t.runtime.started_time for t in (parent, child, other)),
               other_after_parent=other.runtime.started_time >= parent.runtime.finished_time,
               child_before_parent_ended=child.runtime.finished_time < parent.runtime.finished_time,
               early=early.runtime.started_time >= early.runtime.at,
               statuses=[t.status for t in (parent, child, other, early)])
    """)
    v = done.values
    assert v["while_parent_runs"] == ["compiling", True]
    assert v["order"] and v["other_after_parent"] and v["child_before_parent_ended"] and v["early"]
    assert v["statuses"] == ["finished"] * 4


def test_a_busy_executor_on_step_0_and_on_a_later_step(scenario):
    done = scenario("""
        busy = {"first": 2, "later": 1}
        names = {}
        def on_feed(task_id, step, cmds, extra=None, **kw):
            which = names.get(task_id)
            if which == "first" and step == 0 and busy["first"]:
                busy["first"] -= 1
                return 0
            if which == "later" and step == 1:
                return 0
            return DEFAULT
        executor.on_feed = on_feed
        first = kernel.create_task("RunCircuits", (), {"circuits": CIRCUITS[:1]})
        names[first.id] = "first"
        seen = set()
        kernel.submit(first)
        def ended():
            seen.add(first.status)
            return "run" in first.runtime.threads and first.runtime.threads["run"][0].done()
        wait_until(ended)
        later = kernel.create_task("RunCircuits", (), {"circuits": CIRCUITS})
        names[later.id] = "later"
        kernel.submit(later)
        error = end_of(later)
        report(first=first.status, pending="pending" in seen, later=later.status, id=later.id, error=str(error),
               stored=[r["step"] for r in record_of(later)["data"]])
    """)
    v = done.values
    assert v["first"] == "finished" and v["pending"] and v["later"] == "failed"
    label = f"RunCircuits({v['id']})"
    assert v["error"] == f"Steps [1] of {label} were skipped: their feed failed." and v["stored"] == [0]
    lines = done.lines
    assert lines[:3] == ["############ERRROR#############", "<task_run_thread : _feed_step>",
                         f"Failed to feed {label}, Executor busy."]
    assert lines[3:6] == ["#" * 46, "<kernel-taskkernel-taskkernel-task_run_thread ERROR>", "feed_step:  3"]
    assert lines[6:9] == ["feed_more:  False", "feed_finished:  True", "side_effect_cleared:  True"]
    assert lines[9].startswith("last_save_time:  ") and float(lines[9].split()[-1]) > 1.7e9
    assert lines[10:] == ["saved_step:  0", "#" * 46]
    assert done.log("ERROR") == [f"{label} is failed"]


def fail(text):
    return f"(_ for _ in ()).throw(OSError({text!r}))"  # an expression that raises


@pytest.mark.parametrize("setup, circuit, printed, logged", [
    # A step the compiler cannot compile: its feed fails, is printed and skipped, and the run fails.
    ("pass", "[[('Unknown', 'Q0')]]", ["############ERRROR#############", "<task_run_thread : _feed_step>",
                                      "Unknown gate 'Unknown'"],
     "Steps [0] of {label} were skipped: their feed failed."),
    (f"executor.on_feed = lambda *a, **k: {fail('link down')} if a[1] >= 0 else DEFAULT", "CIRCUITS[:1]",
     ["############ERRROR#############", "<task_run_thread : _feed_step>", "link down"],
     "Steps [0] of {label} were skipped: their feed failed."),
    # A step on a qubit the device does not have: the device refuses it, as an instrument would.
    ("from velmora.kernel.qubitdevice import QubitDevice; executor.device = QubitDevice('Q1')",
     "[('X', 'Q7'), ('Measure', 'Q7')]", ["############ERRROR#############", "<task_run_thread : _feed_step>",
                                         "no qubit 'Q7' on this device (it has Q1)"],
     "Steps [0] of {label} were skipped: their feed failed."),
    (f"executor.on_fetch = lambda *a: {fail('no data')}", "CIRCUITS[:1]", [], "no data"),
    (f"executor.on_create_task = lambda *a: {fail('not registered')}", "CIRCUITS[:1]", None, "not registered"),
])
def test_compile_feed_fetch_and_registration_errors_fail_the_run(scenario, setup, circuit, printed, logged):
    done = scenario(f"""
        {setup}
        task = kernel.exec({circuit})
        error = end_of(task)
        report(status=task.status, error=str(error), id=task.id, frees=len(executor.calls_of("free")),
               progress=task.runtime.progress.finished_ts is not None,
               cause=None if error.__cause__ is None else str(error.__cause__))
    """)
    v = done.values
    label = f"RunCircuits({v['id']})"
    assert v["status"] == "failed" and v["error"] == logged.format(label=label) and v["progress"]
    # A run whose steps were skipped fails from the first feed's error, which says what was refused.
    assert v["cause"] == (printed[-1] if logged.startswith("Steps") else None)
    assert done.log("ERROR") == [f"{label} is failed"]
    if printed is None:  # registration: no failure report, no final part
        assert done.lines == [] and v["frees"] == 0 and done.log("DEBUG") == []
    else:
        assert done.lines[:len(printed)] == printed and done.lines[-9] == "#" * 46 and v["frees"] == 1


def test_a_hung_compiler_job_a_kill_event_and_cancel(scenario):
    done = scenario("""
        from concurrent.futures import Future
        hung = Future()
        executor.on_apply = lambda func, args, kwds: hung
        stuck = kernel.exec(CIRCUITS[:1])
        wait_until(lambda: "run" in stuck.runtime.threads)
        time.sleep(0.3)
        stuck.cancel()
        check(end_of(stuck, 30) is None, "stuck")
        executor.on_apply = None
        gate = threading.Event()
        executor.on_fetch = lambda task_id, skip: DEFAULT if gate.is_set() else []
        running = kernel.exec(CIRCUITS[:1])
        queued = kernel.exec(CIRCUITS[:1])
        wait_until(lambda: running.status == "submiting" and executor.calls_of("feed"))
        kernel.cancel()
        check(end_of(running, 30) is None, "running")
        gate.set()
        after = kernel.exec(CIRCUITS[:1])
        check(end_of(after) is None, "after")
        report(stuck=stuck.status, running=running.status, queued=queued.status, queued_run="run" in queued.runtime.threads,
               after=after.status, listed=kernel.list_tasks(), cancels=len(executor.calls_of("cancel")))
    """)
    v = done.values
    assert v["stuck"] == v["running"] == v["queued"] == "cancelled" and not v["queued_run"]
    assert v["after"] == "finished" and v["cancels"] == 1
    assert done.lines[:3] == ["############ERRROR#############", "<task_run_thread : _feed_step>",
                              "The run was cancelled while a step was still compiling"]


def test_a_failing_final_store_is_logged_and_the_run_still_finishes(scenario):
    done = scenario("""
        def drop_record(task, step, executor, **kw):
            with kernel.session() as s:
                s.delete(s.get(Record, task.record_id))
        kernel.after_task_finished(drop_record)
        task = kernel.exec(CIRCUITS[:1])
        report(error=repr(end_of(task)), status=task.status)
    """)
    assert done.values == {"error": "None", "status": "finished"}
    assert done.log("ERROR") == ["Failed to save record: 'NoneType' object has no attribute 'data'"]


def test_a_caller_who_sees_finished_finds_the_record_stored(scenario):
    done = scenario("""
        found = []
        for _ in range(8):
            task = kernel.exec(CIRCUITS)
            wait_until(lambda: task.status in ("finished", "failed", "cancelled"), 60)
            data = record_of(task)  # at once, as a caller polling the status does
            found.append([task.status, None if data is None else [r["step"] for r in data["data"]]])
            check(end_of(task) is None)
        report(found=found)
    """)
    assert done.values["found"] == [["finished", [0, 1, 2]]] * 8


def test_an_index_that_is_a_fifo_leaves_the_run_to_end(scenario, tmp_path):
    # Opening a FIFO waits for a writer: the run would never end, though its task read "finished".
    tid = 2**63 + 12345
    done = scenario(f"""
        current = os.path.join(os.environ["HOME"], "velmora", "current")
        os.makedirs(current)
        for folder in (os.environ["HOME"], os.path.dirname(current), current):
            os.chmod(folder, 0o755)
        os.mkfifo(os.path.join(current, "{tid}"), 0o600)
        task = kernel.exec(CIRCUITS[:1], tid={tid})
        report(error=repr(end_of(task)), status=task.status, joined=task.join(timeout=30),
               steps=[r["step"] for r in record_of(task)["data"]])
    """, timeout=150)
    assert done.values == {"error": "None", "status": "finished", "joined": True, "steps": [0]}
    index = tmp_path / "home" / "velmora" / "current" / str(tid)
    assert done.log("ERROR") == [f"Failed to clear temporary data: Temporary-data index {index} is not a file of the "
                                 "user's own, or others can write to it"]


def test_a_dozen_threads_use_sessions_while_tasks_store_their_records(scenario):
    done = scenario("""
        from velmora.storage.models import User
        errors = []
        stop = threading.Event()
        def worker(n):
            i = 0
            try:
                while not stop.is_set() or i < 20:
                    with kernel.session() as s:
                        s.add(User(name=f"user-{n}-{i}"))
                    with kernel.session() as s:
                        s.query(Record).count()
                    i += 1
            except BaseException as exc:
                errors.append(repr(exc))
        threads = [threading.Thread(target=worker, args=(n,)) for n in range(12)]
        for t in threads:
            t.start()
        tasks = [kernel.exec(CIRCUITS) for _ in range(4)]
        ends = [end_of(t) for t in tasks]
        stop.set()
        for t in threads:
            t.join(60)
        report(errors=errors, ends=[repr(e) for e in ends], alive=sum(t.is_alive() for t in threads),
               stored=[len(record_of(t)["data"]) for t in tasks])
    """)
    assert done.values == {"errors": [], "ends": ["None"] * 4, "alive": 0, "stored": [3] * 4}
    assert "database is locked" not in done.stderr


def test_start_up_tracks_repositories_in_a_data_folder_linked_to_another_disk(scenario, tmp_path):
    # The data folder itself may be a link (nothing below it may).
    work = tmp_path / "work"
    git = ["git", "-c", "user.name=Tester", "-c", "user.email=tester@example.com"]
    subprocess.run([*git, "init", "-q", str(work)], check=True, timeout=60)
    subprocess.run([*git, "-C", str(work), "commit", "-q", "--allow-empty", "-m", "first"], check=True, timeout=60)
    head = subprocess.run(["git", "-C", str(work), "rev-parse", "HEAD"], check=True, capture_output=True, text=True,
                          timeout=60).stdout.strip()
    disk = tmp_path / "larger-disk"
    disk.mkdir()
    (tmp_path / "data").symlink_to(disk)
    done = scenario(f"""
        kernel.bootstrap(executor, data_path=DATA, repositories={{"proj": {str(work)!r}}})
        task = kernel.exec(CIRCUITS[:1], no_record=False)
        check(end_of(task) is None)
        report(heads=task.runtime.system_info["repositories"], status=task.status, stored=len(record_of(task)["data"]))
    """, start=False)
    assert done.values == {"heads": {"proj": [head, str(work)]}, "status": "finished", "stored": 1}
    assert [p.name for p in (disk / "repositories").iterdir()] == [
        f"proj_{hashlib.md5(str(work).encode()).hexdigest()}.git"]
    assert (disk / "tidemark.db").is_file()


# A condition whose lock, the first time the main thread takes it, sends the interrupt to the main thread right after
# taking it: the moment at which a KeyboardInterrupt raised in Python code (`Condition.__enter__`, a future's
# `_AcquireFutures`) leaves the lock held for good, and the kernel's thread that needs it next waits for ever.
INTERRUPTING = """
    import _thread

    class Interrupting(threading.Condition):
        def __init__(self, lock=None):
            super().__init__(lock)
            self.sent = False
            take = self.acquire

            def acquire(*args, **kwds):
                got = take(*args, **kwds)
                self.interrupt()
                return got

            self.acquire = acquire

        def __enter__(self):
            entered = super().__enter__()
            self.interrupt()
            return entered

        def interrupt(self):
            if not self.sent and threading.current_thread() is threading.main_thread():
                self.sent = True
                _thread.interrupt_main()


    def interrupted(call, *args, **kwds):
        try:
            call(*args, **kwds)
        except KeyboardInterrupt:
            return True
        return False
"""


def test_a_ctrl_c_as_join_takes_the_run_jobs_lock_leaves_it_free(scenario):
    done = scenario(textwrap.dedent(INTERRUPTING) + textwrap.dedent("""
        from concurrent.futures import Future

        task = taskmod.create_task(("RunCircuits", (), {"circuits": CIRCUITS}))
        job = Future()
        job._condition = Interrupting()
        task.runtime.threads["run"] = (job, threading.Event())
        stopped = interrupted(task.join, timeout=30)
        ends = threading.Thread(target=job.set_result, args=(None,), daemon=True)  # as the run job's thread does
        ends.start()
        ends.join(20)
        report(stopped=stopped, sent=job._condition.sent, ended=not ends.is_alive(), joined=task.join(timeout=20))
    """), start=False, timeout=50)
    assert done.values == {"stopped": True, "sent": True, "ended": True, "joined": True}


@pytest.mark.parametrize("timeout", [None, 120])
def test_a_ctrl_c_that_does_not_wake_the_wait_of_join_still_ends_it(scenario, timeout):
    # The interrupt is handled on another thread, as one that comes just before the wait begins is: the main
    # thread's wait is not woken by it.
    done = scenario(textwrap.dedent(INTERRUPTING) + textwrap.dedent(f"""
        from concurrent.futures import Future

        task = taskmod.create_task(("RunCircuits", (), {{"circuits": CIRCUITS}}))
        job = Future()
        task.runtime.threads["run"] = (job, threading.Event())
        threading.Timer(0.3, _thread.interrupt_main).start()
        report(stopped=interrupted(task.join, timeout={timeout}), ended=job.done())
    """), start=False, timeout=60)
    assert done.values == {"stopped": True, "ended": False}


def test_a_ctrl_c_as_submit_takes_the_queues_lock_hands_the_task_over_whole(scenario):
    done = scenario(textwrap.dedent(INTERRUPTING) + textwrap.dedent("""
        queued = kernel.__dict__["__queue"]
        queued.not_full = Interrupting(queued.mutex)  # the lock `put` takes, which the main loop's takes need
        task = kernel.create_task("RunCircuits", (), {"circuits": CIRCUITS, "shots": 100})
        stopped = interrupted(kernel.submit, task)
        report(stopped=stopped, sent=queued.not_full.sent, error=repr(end_of(task, 30)), status=task.status)
    """), timeout=50)
    assert done.values == {"stopped": True, "sent": True, "error": "None", "status": "finished"}
