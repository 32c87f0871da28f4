"""The end of a script that started the kernel, on every road it can take: its last line, with its tasks ended or
still at work, an uncaught exception, an interrupt, and a second interrupt while the running task stores its record;
a running task that stores for longer than the exit waits (named on standard error, the process ends once it has
stored), and one whose instrument never answers (what it fetched is stored once the exit's wait is over, and the
next interrupt ends the process); a script that ends just after `exec`, while its task's record is still being
stored; a hook that raises an exit request or an interrupt (also while the main thread imports, which the request
waits for, and as the script ends, when it comes too late); a thread that keeps submitting tasks while the
script ends; and the program's code that the kernel runs (a task's cancel() or finalizer, a hook) submitting,
cancelling or joining, before and during the exit.

Each road is a script run as `python script.py` in a child interpreter on the simulated executor, bounded in time.
The executor hands out the results of the first steps only, so the running task is still at work, with some steps
fetched, whenever the script ends; a second task waits in the queue behind it. However the script ends, the
interpreter must not crash, the running task is cancelled and its record holds the steps it fetched, the queued
one is cancelled, named on standard error and its record holds its (empty) data, and the process ends soon after."""

import os
import queue
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest
from sqlalchemy import create_engine
from sqlalchemy.orm import Session

from velmora.storage.models import Record

HELD = 5  # the steps whose results the executor hands out
STEPS = 20
RULE = "#" * 46
EXIT_WITHIN = 30  # seconds from the script's end to the process's: far more than the exit takes, however loaded

SCRIPT = textwrap.dedent(f"""
    import atexit, os, signal, sys, threading, time

    from velmora.kernel.qubitdevice import QubitDevice
    from velmora.kernel.simulator import DEFAULT, SimulatedExecutor
    from velmora.kernel.taskkernel import task as taskmod
    from velmora.kernel.taskkernel import taskkernel as kernel
    from velmora.tessel_tools.create.simulated import configuration

    ROAD, DATA, RELEASE = sys.argv[1:4]


    class HeldExecutor(SimulatedExecutor):
        # Hands out the results of the first {HELD} steps and then none: the task runs until it is cancelled. An
        # instrument that hangs never answers the fetch after them.
        def fetch(self, task_id, skip):
            if ROAD.startswith("hung instrument") and skip >= {HELD}:
                threading.Event().wait()
            return super().fetch(task_id, skip)[:max(0, {HELD} - skip)]


    def wait_for_release(task, step, executor, **kw):
        print("storing", flush=True)
        deadline = time.monotonic() + 60
        while not os.path.exists(RELEASE) and time.monotonic() < deadline:
            time.sleep(0.01)


    def exits(task, step, executor, **kw):
        if len(task.circuits) == {STEPS} and step == 1:
            if ROAD == "hook exits during an import":
                importing.wait(60)
            if ROAD == "hook exits as the script ends":
                ending.wait(60)
            raise KeyboardInterrupt() if ROAD == "hook interrupts" else SystemExit(3)


    # A module whose import is under way when the hook's exit request comes, and goes on for a while after it.
    SLOW_MODULE = [
        "import __main__, time",
        "__main__.importing.set()",
        "deadline = time.monotonic() + 60",
        "def ended():",
        "    job = __main__.running.runtime.threads.get('run')",
        "    return job is not None and job[0].done()",
        "while not ended() and time.monotonic() < deadline:",
        "    time.sleep(0.01)",
        "for _ in range(50):",
        "    time.sleep(0.01)",
        "done = True",
    ]
    importing = threading.Event()


    # The interpreter's end (which it looks up on the threading module), held until the hook's request has come.
    def held_shutdown(shutdown=threading._shutdown):
        ending.set()
        deadline = time.monotonic() + 60
        while not run_ended() and time.monotonic() < deadline:
            time.sleep(0.01)
        for _ in range(50):
            time.sleep(0.01)
        shutdown()


    def run_ended():
        job = running.runtime.threads.get("run")
        return job is not None and job[0].done()


    made = []  # the tasks that a task's own code submitted


    class FollowUp(taskmod.RunCircuits):
        # Submits a follow-up task from its cancel(), once.
        def cancel(self):
            super().cancel()
            if not made:
                made.append(kernel.exec([circuit] * 2))


    class Freed(taskmod.RunCircuits):
        # Submits a task from its finalizer, which runs wherever the kernel lets go of the last reference to it.
        def __del__(self):
            try:
                made.append(kernel.exec([circuit] * 2))
            except RuntimeError as refused:
                print("refused", refused, flush=True)


    def submits_at_exit(task, step, executor, **kw):
        if task is running:
            try:
                made.append(kernel.exec([circuit] * 2))
            except RuntimeError as refused:
                print("refused", refused, flush=True)


    def cancels(task, step, executor, **kw):
        if task is running and step == 1:
            task.cancel() if ROAD == "a hook cancels its task" else kernel.cancel()


    def wait_for(condition):
        deadline = time.monotonic() + 30
        while not condition() and time.monotonic() < deadline:
            time.sleep(0.01)


    ending = threading.Event()
    if ROAD == "hook exits as the script ends":
        threading._shutdown = held_shutdown


    def open_record_later(task, opening=taskmod.Task._open_record):
        time.sleep(0.5)  # the task's run job is cancelled before its record is stored
        opening(task)


    device = QubitDevice("Q1")
    executor = (SimulatedExecutor if ROAD == "joined" else HeldExecutor)(configuration(device), device=device)
    kernel.bootstrap(executor, data_path=DATA)
    if ROAD in ("interrupted twice", "slow store", "slow store interrupted"):
        kernel.after_task_finished(wait_for_release)
    if ROAD.startswith("hung instrument"):
        signal.signal(signal.SIGINT, signal.SIG_IGN) if ROAD.endswith("ignored") else None
    if ROAD.startswith(("slow store", "hung instrument")):
        kernel._exit_timeout = 1.0
    if ROAD.startswith("hook"):
        kernel.after_task_step(exits)
    if ROAD == "just after exec":
        executor.on_apply = lambda *args: time.sleep(1) or DEFAULT  # nothing is compiled before the script ends
        taskmod.Task._open_record = open_record_later
    if ROAD == "a hook submits at the exit":
        kernel.after_task_finished(submits_at_exit)
    if ROAD in ("a hook cancels its task", "a hook cancels the kernel's tasks"):
        kernel.after_task_step(cancels)
    circuit = [("X", "Q1"), ("Measure", "Q1")]
    if ROAD == "the main loop frees a task that submits":
        # The task ends while its only reference is the kernel's stack, which the main loop tidies.
        kernel.submit(kernel.create_task(Freed, (), {{"circuits": [circuit] * 2}}))
        wait_for(lambda: made)
        made[0].join(60)
    application = FollowUp if ROAD == "a task's cancel submits" else "RunCircuits"
    running = kernel.submit(kernel.create_task(application, (), {{"circuits": [circuit] * {STEPS}}}))
    queued = kernel.exec([circuit] * 2)
    if ROAD == "the exit frees a task that submits":
        # Cancelled by the script, its only reference is the kernel's queue, which the exit empties.
        kernel.submit(kernel.create_task(Freed, (), {{"circuits": [circuit]}})).cancel()
    tasks = [running, queued] + made
    print("ids", running.id, queued.id, flush=True)
    atexit.register(lambda: print("statuses", *[task.status for task in tasks], "jobs", len(kernel._jobs), flush=True))


    def submitting():
        while True:
            try:
                task = kernel.exec([circuit] * 2)
            except RuntimeError as refused:
                print("refused", refused, flush=True)
                return
            tasks.append(task)
            print("made", task.id, flush=True)
            time.sleep(0.01)


    if ROAD in ("joined", "a hook cancels its task", "a hook cancels the kernel's tasks"):
        print("joined", running.join(60), queued.join(60), flush=True)
    elif ROAD == "hook exits as the script ends":
        pass
    elif ROAD.startswith("hook"):
        if ROAD == "hook exits during an import":
            from velmora import _selftest
            whole = lambda: getattr(sys.modules.get("slow"), "done", False)  # noqa: E731
            atexit.register(lambda: print("imported whole", whole(), flush=True))
            with open("slow.py", "w") as module:
                module.write(chr(10).join(SLOW_MODULE))
            _selftest.import_name("slow", "done")  # an import the system makes, which nothing may split
        running.join(60)
        print("joined", flush=True)  # not reached: the hook's request ends the script here
    elif ROAD != "just after exec":
        deadline = time.monotonic() + 60
        while running.runtime.finished_step < {HELD} and time.monotonic() < deadline:
            time.sleep(0.01)
        print("ready", flush=True)
        if ROAD == "exec from a thread":
            threading.Thread(target=submitting).start()
            while len(tasks) < 5 and time.monotonic() < deadline:
                time.sleep(0.01)
        if ROAD == "a task's cancel submits":
            kernel.cancel()
            wait_for(lambda: made)
            tasks.append(made[0])
            print("joined", made[0].join(60), flush=True)
        if ROAD == "a thread joins at the exit":
            joining = lambda: print("thread joined", running.join(60), running.status, flush=True)  # noqa: E731
            threading.Thread(target=joining).start()
        if ROAD == "exception":
            raise RuntimeError("the script failed")
        if ROAD.startswith("interrupted") or ROAD == "hung instrument":
            running.join()
""")


class Child:
    """The script's process, its standard output and error read line by line with a bound on every wait."""

    def __init__(self, tmp_path, road):
        script = tmp_path / "script.py"
        script.write_text(SCRIPT)
        self.data = tmp_path / "data"
        self.release = tmp_path / "release"
        home = tmp_path / "home"
        home.mkdir()
        # PYTHONFAULTHANDLER: a process that does not end is sent SIGABRT, and prints where its threads stand.
        env = dict(os.environ, HOME=str(home), PYTHONPATH=os.pathsep.join(p for p in sys.path if p),
                   PYTHONFAULTHANDLER="1")
        self.process = subprocess.Popen([sys.executable, str(script), road, str(self.data), str(self.release)],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                                        cwd=tmp_path, start_new_session=True)
        self.lines = {"stdout": [], "stderr": []}  # read so far
        self._coming = {}
        for name in self.lines:
            self._coming[name] = queue.Queue()
            threading.Thread(target=self._pump, args=(getattr(self.process, name), self._coming[name]),
                             daemon=True).start()

    @staticmethod
    def _pump(stream, lines):
        for line in stream:
            lines.put(line)
        lines.put(None)

    def until(self, start, stream="stdout", timeout=120):
        """The next line of the stream that begins with `start`, split into words."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                line = self._coming[stream].get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                raise AssertionError(f"no line {start!r} within {timeout} s:\n{self._stacks()}") from None
            if line is None:
                raise AssertionError(f"the script ended before {start!r}:\n{self.report()}")
            self.lines[stream].append(line)
            if line.startswith(start):
                return line.split()

    def end(self, timeout):
        """Waits for the process's end and reads the rest of its output; past `timeout` seconds, the process
        prints its threads' stacks and ends, and the test fails with all it printed."""
        try:
            self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"no end within {timeout} s:\n{self._stacks()}") from None
        self._read_rest()

    def _stacks(self):
        """Ends the process as it stands, with its threads' stacks printed; answers all it printed."""
        self.process.send_signal(signal.SIGABRT)
        try:
            self.process.wait(30)
        except subprocess.TimeoutExpired:
            pass
        try:
            self._read_rest()
        except AssertionError as still_open:
            return str(still_open)
        return self.report()

    def _read_rest(self):
        for name, coming in self._coming.items():
            try:
                while (line := coming.get(timeout=30)) is not None:
                    self.lines[name].append(line)
            except queue.Empty:
                raise AssertionError(f"the {name} of the ended process is still open:\n{self.report()}") from None

    def kill(self):
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.process.wait(30)

    def report(self):
        for name, coming in self._coming.items():
            while not coming.empty():
                line = coming.get_nowait()
                if line is not None:
                    self.lines[name].append(line)
        return f"--- stdout\n{''.join(self.lines['stdout'])}--- stderr\n{''.join(self.lines['stderr'])}"


def stored_steps(data):
    """The steps of every record of the script's database, most steps first (None, a record without data, last).

    Both tasks' compile jobs open their records side by side as they are submitted, so the records' order in the
    table is either; the running task's record is the one with more steps."""
    engine = create_engine(f"sqlite:///{data / 'tidemark.db'}")
    try:
        with Session(engine) as session:
            steps = [None if r.data is None else [step["step"] for step in r.data["data"]]
                     for r in session.query(Record)]
    finally:
        engine.dispose()
    return sorted(steps, key=lambda s: -1 if s is None else len(s), reverse=True)


HELD_STEPS = list(range(HELD))
CANCELLED = ["cancelled", "cancelled"]
FIRST_STEPS = "the first steps"


# road: the script's end; its exit code; the tasks named as cancelled before they started ("queued", "running", and
# "made" for the tasks the submitting thread made), or None when that depends on timing; the records' steps; the
# statuses at the end (None: not printed, the process having ended at an interrupt).
ROADS = {
    "joined": (0, [], [list(range(STEPS)), [0, 1]], ["finished", "finished"]),
    "end": (0, ["queued"], [HELD_STEPS, []], CANCELLED),
    "exception": (1, ["queued"], [HELD_STEPS, []], CANCELLED),
    "interrupted": (-signal.SIGINT, ["queued"], [HELD_STEPS, []], CANCELLED),
    "interrupted twice": (-signal.SIGINT, ["queued"], [HELD_STEPS, []], CANCELLED),
    "slow store": (0, ["queued"], [HELD_STEPS, []], CANCELLED),  # a run job that outlasts the exit's wait
    "slow store interrupted": (-signal.SIGINT, ["queued"], [HELD_STEPS, []], None),  # and a Ctrl-C after it
    "hung instrument": (-signal.SIGINT, ["queued"], [HELD_STEPS, []], None),  # a fetch that never returns
    "hung instrument, interrupts ignored": (-signal.SIGTERM, ["queued"], [HELD_STEPS, []], None),  # by the script
    "just after exec": (0, ["running", "queued"], [[], []], CANCELLED),  # running: started or not
    "hook exits": (3, None, [[0, 1], [0, 1]], ["failed", None]),  # queued: run, or cancelled
    "hook interrupts": (-signal.SIGINT, None, [[0, 1], [0, 1]], ["failed", None]),
    "hook exits during an import": (3, None, [[0, 1], [0, 1]], ["failed", None]),
    "hook exits as the script ends": (0, None, [[0, 1], [0, 1]], ["failed", None]),  # the request comes too late
    "exec from a thread": (0, ["queued", "made"], [HELD_STEPS], CANCELLED),  # and a [] for each task made
    # The program's code that the kernel runs (a task's cancel() or finalizer, a hook) submits, cancels or joins. A
    # task's cancel() submits a follow-up when `kernel.cancel()` cancels it, which runs; the queued task is cancelled
    # by that call (its record holds no data).
    "a task's cancel submits": (0, [], [HELD_STEPS, [0, 1], None], ["cancelled", "cancelled", "finished"]),
    # A finished task whose last reference the main loop lets go of submits a follow-up from its finalizer, which
    # runs before the script's tasks.
    "the main loop frees a task that submits": (0, ["queued"], [HELD_STEPS, [0, 1], [0, 1], []],
                                                ["cancelled", "cancelled", "finished"]),
    # A queued task the script cancelled, whose last reference the exit lets go of, submits from its finalizer.
    "the exit frees a task that submits": (0, ["queued"], [HELD_STEPS, [], None], CANCELLED),
    "a hook submits at the exit": (0, ["queued"], [HELD_STEPS, []], CANCELLED),  # its after-finish hook
    "a thread joins at the exit": (0, ["queued"], [HELD_STEPS, []], CANCELLED),  # the running task, with a timeout
    # An after-step hook cancels its own task (the queued one then runs), or every task, at step 1; the script
    # joins both.
    "a hook cancels its task": (0, [], [FIRST_STEPS, [0, 1]], ["cancelled", "finished"]),
    "a hook cancels the kernel's tasks": (0, [], [FIRST_STEPS, None], CANCELLED),
}
JOINING = ("joined", "a hook cancels its task", "a hook cancels the kernel's tasks")  # the script joins its tasks
REFUSED = ("refused RunCircuits(", ") was not submitted: the interpreter is exiting, and the kernel starts no task any "
                                   "more\n")
# road: the (start, end) of each line it prints besides those of every road, once each.
PRINTED = {
    "a task's cancel submits": [("joined True", "\n")],
    "the exit frees a task that submits": [REFUSED],
    "a hook submits at the exit": [REFUSED],
    "a thread joins at the exit": [("thread joined True cancelled", "\n")],
    "a hook cancels its task": [("joined True True", "\n")],
    "a hook cancels the kernel's tasks": [("joined True True", "\n")],
}


def same_steps(stored, expected):
    """Whether the records' steps are those expected (FIRST_STEPS: the steps from 0 on, at least 0 and 1, at most
    the steps the executor hands out)."""
    return len(stored) == len(expected) and all(
        steps == list(range(len(steps))) and 2 <= len(steps) <= HELD if want == FIRST_STEPS else steps == want
        for steps, want in zip(stored, expected))


@pytest.mark.timeout(300)
@pytest.mark.parametrize("road", ROADS)
def test_however_a_script_ends_its_tasks_are_ended_and_stored(tmp_path, road):
    returncode, named, stored, statuses = ROADS[road]
    child = Child(tmp_path, road)
    try:
        _, running, queued = child.until("ids")
        if road not in JOINING + ("just after exec",) and not road.startswith("hook"):
            child.until("ready")
        if road.startswith("interrupted") or road == "hung instrument":
            child.process.send_signal(signal.SIGINT)
        if road == "interrupted twice":
            child.until("storing")  # the run job's final part, which the exit began by cancelling the task
            child.process.send_signal(signal.SIGINT)
            child.release.touch()
        if road == "slow store":
            child.until("Tasks still running", "stderr")
            child.release.touch()
        if road.startswith("hung instrument") or road == "slow store interrupted":
            child.until("Their fetched steps are stored", "stderr")
            # The process waits for the job that never ends, with what it fetched stored; an interrupt ends it,
            # unless the script ignores interrupts: then it waits on, and only SIGTERM ends it.
            assert stored_steps(child.data) == stored, child.report()
            child.process.send_signal(signal.SIGINT)
            if road.endswith("ignored"):
                with pytest.raises(subprocess.TimeoutExpired):
                    child.process.wait(1)
                child.process.send_signal(signal.SIGTERM)
        child.end(EXIT_WITHIN)
    finally:
        child.kill()
    report = child.report()
    assert child.process.returncode == returncode, report
    stdout, stderr = child.lines["stdout"], child.lines["stderr"]
    for sign in ("Exception ignored", "Fatal Python error", "Segmentation fault", "failed in the main loop",
                 "cannot schedule new futures", "No record for task"):
        assert sign not in "".join(stderr + stdout), report
    assert "joined\n" not in stdout, report
    for start, end in PRINTED.get(road, []):
        assert [line for line in stdout if line.startswith(start) and line.endswith(end)] != [], report
    made = [line.split()[1] for line in stdout if line.startswith("made ")]
    ids = {"running": [running], "queued": [queued], "made": made}
    shown = [line.split()[1:-2] + [line.split()[-1]] for line in stdout if line.startswith("statuses ")]
    if statuses is None:
        assert shown == [], report
    else:
        # Every task has ended (none left compiling), and the kernel keeps no record of a job that has ended.
        expected = [status or shown[0][i] for i, status in enumerate(statuses)] + ["cancelled"] * len(made)
        assert shown == [expected + ["0"]] and shown[0][1] in ("finished", "failed", "cancelled"), report
    if road == "joined":
        assert stderr == [] and stored_steps(child.data) == stored, report
        return
    lines = [line for line in stderr if line.startswith("Tasks ")]
    begun = "Tasks cancelled at exit before they started: "
    labels = lines.pop(0)[len(begun):].strip().split(", ") if lines and lines[0].startswith(begun) else []
    if named is not None:
        assert sorted(labels) == sorted(f"RunCircuits({i})" for key in named for i in ids[key]), report
    assert f"RunCircuits({running})" not in labels or named is None or "running" in named, report
    if road.startswith(("slow store", "hung instrument")):
        assert lines == [f"Tasks still running 1.0 s after the exit began: RunCircuits({running})\n"], report
    else:
        assert lines == [], report
    if road.startswith("hook"):
        # The run job ended the task with its report (the hook raised at step 1), then the script ended as the hook
        # asked; the queued task ran, or was cancelled at the exit, and its record holds what it fetched.
        assert RULE + "\n" in stdout and "<kernel-taskkernel-taskkernel-task_run_thread ERROR>\n" in stdout, report
        assert stored_steps(child.data)[0] == stored[0] and stored_steps(child.data)[1] in ([], [0], [0, 1]), report
        if road == "hook exits during an import":  # the request waited for the import's end
            assert "imported whole True\n" in stdout, report
        return
    if road == "exec from a thread":
        assert made and stdout[-2].startswith("refused RunCircuits(") and stdout[-2].endswith(
            ") was not submitted: the interpreter is exiting, and the kernel starts no task any more\n"), report
        stored = stored + [[]] * (1 + len(made))
    assert same_steps(stored_steps(child.data), stored), report
