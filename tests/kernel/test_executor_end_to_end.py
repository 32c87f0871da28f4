"""The simulated executor under the kernel, end to end: a script without a main guard, a kernel process that is
killed in the middle of a run, and the executor's state after many runs."""

import os
import subprocess
import sys
import threading
import time

import pytest

from velmora.kernel.simulator import DEFAULT

TREE = {"Q0": {"f01": 5.0e9, "channel": {"I": "AWG.0", "Z": "AWG.1"}, "probe": "M0"},
        "Q1": {"f01": 5.1e9, "channel": {"I": "AWG.2"}, "probe": "M0"}}
START = f"""
import tempfile
print("the script runs", flush=True)
from velmora.kernel.simulator import SimulatedExecutor
from velmora.kernel.taskkernel import taskkernel as kernel
executor = SimulatedExecutor({TREE!r})
kernel.bootstrap(executor, data_path=tempfile.mkdtemp())
"""

# A notebook-style script: no main guard, no shutdown, the interpreter simply ends.
FLAT = START + """
task = kernel.exec([[("X", "Q0"), ("Measure", "Q0")], [("X/2", "Q1")]])
print("joined", task.join(timeout=60), task.status, flush=True)
"""

# The run never ends (no result is ever ready) and a compile worker is in the middle of a job when the process
# is killed; it prints the processes it started first.
KILLED = START + """
import os, signal, time
executor.on_fetch = lambda task_id, skip: []
task = kernel.exec([[("X", "Q0"), ("Measure", "Q0")], [("X/2", "Q1")]])
deadline = time.monotonic() + 60
while not executor.calls_of("feed") and time.monotonic() < deadline:
    time.sleep(0.01)
busy = executor.apply(time.sleep, (600,), {})
time.sleep(0.5)
def parent_of(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rpartition(")")[2].split()[1]
    except (FileNotFoundError, ProcessLookupError):  # a process of the machine that ended meanwhile
        return None
mine = str(os.getpid())
children = [pid for pid in os.listdir("/proc") if pid.isdigit() and parent_of(pid) == mine]
print("children", *children, flush=True)
os.kill(os.getpid(), signal.SIGKILL)
"""


def child(tmp_path, script, timeout):
    path = tmp_path / "script.py"
    path.write_text(script)
    env = dict(os.environ, HOME=str(tmp_path), PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    return subprocess.run([sys.executable, str(path)], capture_output=True, text=True, timeout=timeout, env=env,
                          cwd=tmp_path)


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rpartition(")")[2].split()[0] != "Z"
    except FileNotFoundError:
        return False


@pytest.mark.parametrize("start_method", [None, "spawn", "forkserver"])
def test_a_script_without_a_main_guard_runs_circuits(tmp_path, start_method):
    # The script may also pick a start method for its own processes: the compile workers do not depend on it.
    preamble = "" if start_method is None else f"import multiprocessing\nmultiprocessing.set_start_method({start_method!r})\n"
    done = child(tmp_path, preamble + FLAT, timeout=120)
    assert (done.returncode, done.stdout.splitlines()) == (0, ["the script runs", "joined True finished"]), done.stderr
    assert "Traceback" not in done.stderr


def test_a_killed_kernel_leaves_no_compile_worker_behind(tmp_path):
    # Its workers held the process's standard output and error open: capturing them would wait for ever.
    done = child(tmp_path, KILLED, timeout=60)
    assert done.returncode == -9, done.stderr
    (line,) = [line for line in done.stdout.splitlines() if line.startswith("children")]
    children = [int(pid) for pid in line.split()[1:]]
    assert children
    deadline = time.monotonic() + 10
    while any(alive(pid) for pid in children) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not any(alive(pid) for pid in children)


def test_the_executor_holds_nothing_of_runs_that_ended(kernel, compiled, executor):
    executor.call_log_limit = 40
    failing = set()

    def on_fetch(task_id, skip):
        if task_id in failing:
            raise RuntimeError("no results")
        return DEFAULT

    executor.on_fetch = on_fetch
    statuses = []
    for n in range(60):
        task = compiled(1 + n % 3)
        if n % 10 == 9:
            failing.add(task.id)
        try:
            kernel.task_run_thread(task, threading.Event(), executor)
        except RuntimeError:
            pass
        statuses.append(task.status)
    assert statuses.count("failed") == 6 and statuses.count("finished") == 54
    assert (executor.tasks, executor._runs) == ({}, {})
    assert 40 <= len(executor.calls) <= 50
