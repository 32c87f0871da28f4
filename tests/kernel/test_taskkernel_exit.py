"""The end of a script that started the kernel, on every road it can take: its last line, with its tasks ended or
still at work, an uncaught exception, an interrupt, and a second interrupt while the running task stores its record;
and a running task that stores for longer than the exit waits (named on standard error, the process ends once it
has stored).

Each road is a script run as `python script.py` in a child interpreter on the simulated executor, bounded in time.
The executor hands out the results of the first steps only, so the running task is still at work, with some steps
fetched, whenever the script ends; a second task waits in the queue behind it. However the script ends, the
interpreter must not crash, the running task is cancelled and its record holds the steps it fetched, the queued
one is named on standard error and its record holds its (empty) data, and the process ends soon after."""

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
EXIT_WITHIN = 30  # seconds from the script's end to the process's: far more than the exit takes, however loaded

SCRIPT = textwrap.dedent(f"""
    import os, sys, time

    from velmora.kernel.qubitdevice import QubitDevice
    from velmora.kernel.simulator import SimulatedExecutor
    from velmora.kernel.taskkernel import taskkernel as kernel
    from velmora.tessel_tools.create.simulated import configuration

    ROAD, DATA, RELEASE = sys.argv[1:4]


    class HeldExecutor(SimulatedExecutor):
        # Hands out the results of the first {HELD} steps and then none: the task runs until it is cancelled.
        def fetch(self, task_id, skip):
            return super().fetch(task_id, skip)[:max(0, {HELD} - skip)]


    def wait_for_release(task, step, executor, **kw):
        print("storing", flush=True)
        deadline = time.monotonic() + 60
        while not os.path.exists(RELEASE) and time.monotonic() < deadline:
            time.sleep(0.01)


    device = QubitDevice("Q1")
    executor = (SimulatedExecutor if ROAD == "joined" else HeldExecutor)(configuration(device), device=device)
    kernel.bootstrap(executor, data_path=DATA)
    if ROAD in ("interrupted twice", "slow store"):
        kernel.after_task_finished(wait_for_release)
    if ROAD == "slow store":
        kernel._exit_timeout = 1.0
    circuit = [("X", "Q1"), ("Measure", "Q1")]
    running = kernel.exec([circuit] * {STEPS})
    queued = kernel.exec([circuit] * 2)
    print("ids", running.id, queued.id, flush=True)
    if ROAD == "joined":
        running.join(60)
        queued.join(60)
    else:
        deadline = time.monotonic() + 60
        while running.runtime.finished_step < {HELD} and time.monotonic() < deadline:
            time.sleep(0.01)
        print("ready", flush=True)
        if ROAD == "exception":
            raise RuntimeError("the script failed")
        if ROAD.startswith("interrupted"):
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


@pytest.mark.timeout(300)
@pytest.mark.parametrize("road, returncode", [
    ("joined", 0),
    ("end", 0),
    ("exception", 1),
    ("interrupted", -signal.SIGINT),
    ("interrupted twice", -signal.SIGINT),
    ("slow store", 0),  # the script's end, with a run job that outlasts the exit's wait
])
def test_however_a_script_ends_its_tasks_are_ended_and_stored(tmp_path, road, returncode):
    child = Child(tmp_path, road)
    try:
        _, running, queued = child.until("ids")
        if road != "joined":
            child.until("ready")
        if road.startswith("interrupted"):
            child.process.send_signal(signal.SIGINT)
        if road == "interrupted twice":
            child.until("storing")  # the run job's final part, which the exit began by cancelling the task
            child.process.send_signal(signal.SIGINT)
            child.release.touch()
        if road == "slow store":
            child.until("Tasks still running", "stderr")
            child.release.touch()
        child.end(EXIT_WITHIN)
    finally:
        child.kill()
    report = child.report()
    assert child.process.returncode == returncode, report
    stderr = child.lines["stderr"]
    for sign in ("Exception ignored", "Fatal Python error", "Segmentation fault", "failed in the main loop",
                 "cannot schedule new futures"):
        assert sign not in "".join(stderr), report
    if road == "joined":
        assert stderr == [] and stored_steps(child.data) == [list(range(STEPS)), [0, 1]], report
        return
    named = [line for line in stderr if line.startswith("Tasks ")]
    expected = [f"Tasks cancelled at exit before they started: RunCircuits({queued})\n"]
    if road == "slow store":
        expected.append(f"Tasks still running 1.0 s after the exit began: RunCircuits({running})\n")
    assert named == expected, report
    assert stored_steps(child.data) == [list(range(HELD)), []], report
