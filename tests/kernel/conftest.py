"""Fixtures of the task kernel's tests: a simulated executor, the kernel's state made fresh for each test, and
end-to-end scenarios in child interpreters.

The kernel is a process singleton whose functions look their state up by name at every call, so a test gets a
kernel of its own by replacing those names (queue, pool, stack, hooks, executor, system user) for its duration.
"""

import itertools
import json
import os
import queue
import signal
import subprocess
import sys
import textwrap
import threading
import weakref
from dataclasses import dataclass, field

import pytest

from velmora.kernel.simulator import SimulatedExecutor
from velmora.kernel.taskkernel import taskkernel

TREE = {
    "Q0": {"f01": 5.0e9, "channel": {"I": "AWG.0", "Z": "AWG.1"}, "probe": "M0"},
    "Q1": {"f01": 5.1e9, "channel": {"I": "AWG.2"}, "probe": "M0"},
    "C0": {"qubits": ["Q0", "Q1"], "channel": {"Z": "AWG.3"}},
    "gate": {"X": {"Q0": {"params": {"amp": 0.5}}}},
}


@pytest.fixture
def executor():
    ex = SimulatedExecutor(TREE)
    yield ex
    ex.shutdown()


@pytest.fixture
def kernel(monkeypatch, executor):
    """The kernel module with fresh state and the simulated executor, as start-up would leave it."""
    stack = []
    lock = threading.Lock()
    fresh = {
        "__executor": executor,
        "__task_pool": weakref.WeakValueDictionary(),
        "__queue": queue.PriorityQueue(),
        "__submit_stack": stack,
        "__submit_stack_lock": lock,
        "__system_hooks": {kind: [] for kind in taskkernel.__dict__["__system_hooks"]},
        "__debug_mode": False,
        "__db": None,
        "_main_loop_wake": threading.Event(),
        "_main_loop_stop": threading.Event(),
        "_taken_task": None,
    }
    for name, value in fresh.items():
        monkeypatch.setattr(taskkernel, name, value)
    return taskkernel


@pytest.fixture
def counter(monkeypatch):
    """A fresh ID counter, so a test knows which draw it gets."""
    fresh = itertools.count()
    monkeypatch.setattr(taskkernel, "__counter", fresh)
    return fresh

# End-to-end scenarios of the task kernel, each run in a fresh interpreter.
#
# The kernel is a process singleton and starts once, so every scenario is a child interpreter: its
# `HOME` is a temporary folder, it starts the kernel on a simulated executor (compile jobs in worker
# processes) and a database of its own, runs the scenario's body and reports back. A body is the text
# of a function body; it runs with these names at hand:
#
# - `kernel`: the task kernel module; `executor`: the `SimulatedExecutor` it was started with;
#   `taskmod`: the task stand-in module; `WRITE`, `NOTSET`, `DEFAULT`.
# - `end_of(task, timeout=60)`: waits (bounded) for the task's run job to be started and to end, and
#   answers the exception it ended with, or None.
# - `record_of(task)`: the stored `data` of the task's record.
# - `wait_until(condition, timeout=30)`: polls `condition()` until it is true (bounded).
# - `check(condition, message)`: raises AssertionError (also under -O).
# - `report(**values)`: hands JSON-able values back to the test (`Scenario.values`).
# - `CIRCUITS`: three small circuits.
#
# The child starts the kernel before the body (`bootstrap(executor, url=URL, data_path=...)`, with
# `start=False` the body does it), and cancels everything after it.

PRELUDE = '''
import json, logging, os, sys, threading, time

from glyphcomp import WRITE
from tidemark.dicttree import NOTSET

from velmora.kernel.simulator import DEFAULT, SimulatedExecutor
from velmora.kernel.taskkernel import task as taskmod
from velmora.kernel.taskkernel import taskkernel as kernel
from velmora.storage.models import Record

TREE = {tree!r}
URL = {url!r}
DATA = {data!r}
CIRCUITS = [[("X", "Q0"), ("Measure", "Q0")], [("Y", "Q0"), ("Measure", "Q0")], [("X/2", "Q1")]]
_values = {{}}


def check(condition, message="check failed"):
    if not condition:
        raise AssertionError(message)


def report(**values):
    _values.update(values)


def end_of(task, timeout=60):
    deadline = time.monotonic() + timeout
    while "run" not in task.runtime.threads:
        if time.monotonic() > deadline:
            raise TimeoutError(f"{{task!r}} was not started within {{timeout}} s")
        time.sleep(0.005)
    fut = task.runtime.threads["run"][0]
    try:
        fut.result(max(0.0, deadline - time.monotonic()))
    except TimeoutError:
        if not fut.done():
            raise TimeoutError(f"the run job of {{task!r}} did not end within {{timeout}} s")
        return fut.exception()
    except BaseException as exc:
        return exc
    return None


def wait_until(condition, timeout=30):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise TimeoutError("condition not reached")
        time.sleep(0.005)


def record_of(task):
    with kernel.session() as s:
        return s.get(Record, task.record_id).data


def body(executor):
{body}


def main():
    logging.basicConfig(level=logging.WARNING, stream=sys.stderr,
                        format="LOG %(levelname)s %(name)s %(message)s")
    executor = SimulatedExecutor(TREE)
    try:
        if {start!r}:
            kernel.bootstrap(executor, url=URL, data_path=DATA)
        body(executor)
    finally:
        kernel.cancel() if kernel.get_executor() is not None else None
        sys.stdout.flush()
    print("RESULT " + json.dumps(_values))


if __name__ == "__main__":
    main()
'''


@dataclass
class Scenario:
    returncode: int
    stdout: str
    stderr: str
    values: dict = field(default_factory=dict)

    @property
    def lines(self):
        """Standard output without the result line."""
        return [line for line in self.stdout.splitlines() if not line.startswith("RESULT ")]

    def log(self, level=None):
        """The kernel's log lines ("LEVEL message"), in order."""
        out = []
        for line in self.stderr.splitlines():
            if line.startswith("LOG ") and " velmora.kernel.taskkernel.taskkernel " in line:
                lvl, _, message = line[4:].partition(" velmora.kernel.taskkernel.taskkernel ")
                if level is None or lvl == level:
                    out.append(message if level else f"{lvl} {message}")
        return out


def run_scenario(tmp_path, body, *, url=None, start=True, timeout=180, env=None):
    """Runs `body` in a child interpreter (see the module's documentation); fails on a non-zero exit."""
    home = tmp_path / "home"
    home.mkdir(exist_ok=True)
    data = tmp_path / "data"
    script = tmp_path / "scenario.py"
    script.write_text(PRELUDE.format(tree=TREE, url=url, data=str(data), start=start,
                                     body=textwrap.indent(textwrap.dedent(body), "    ")))
    child_env = dict(os.environ, HOME=str(home), PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    child_env.update(env or {})
    with subprocess.Popen([sys.executable, str(script)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          env=child_env, cwd=tmp_path, start_new_session=True) as child:
        try:
            stdout, stderr = child.communicate(timeout=timeout)
        finally:
            # The child's compile workers and their fork server go with it, also when the test ends it early.
            try:
                os.killpg(child.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
    values = {}
    for line in stdout.splitlines():
        if line.startswith("RESULT "):
            values = json.loads(line[len("RESULT "):])
    result = Scenario(child.returncode, stdout, stderr, values)
    if child.returncode != 0:
        raise AssertionError(f"scenario failed ({child.returncode}):\n{stdout}\n{stderr}")
    return result


@pytest.fixture
def scenario(tmp_path):
    """`scenario(body, *, url=None, start=True)`: runs an end-to-end scenario in a child interpreter."""
    return lambda body, **kw: run_scenario(tmp_path, body, **kw)


@pytest.fixture
def inline_compiler(executor):
    """Compiles every step on the calling thread: `apply` answers a finished future."""
    from concurrent.futures import Future

    from glyphcomp import qcompile

    def apply(func, args, kwds):
        fut = Future()
        try:
            fut.set_result(qcompile(*args, **kwds))
        except Exception as exc:  # noqa: BLE001 - handed to the step as its compile error
            fut.set_exception(exc)
        return fut

    executor.on_apply = apply
    return executor


@pytest.fixture
def compiled(kernel, inline_compiler, monkeypatch):
    """`compiled(n=3, app="RunCircuits", **kwds)`: a task of `n` circuits whose compile job has ended and which the
    main loop never sees (a dry run), with no record unless `no_record=False`."""
    monkeypatch.setattr(kernel, "get_installed_packages", lambda: [])
    circuits = [[("X", "Q0"), ("Measure", "Q0")], [("Y", "Q0"), ("Measure", "Q0")], [("X/2", "Q1")]]

    def make(n=3, app="RunCircuits", no_record=True, **kwds):
        task = kernel.create_task(app, (), {"circuits": [circuits[i % 3] for i in range(n)], **kwds})
        task.no_record = no_record
        kernel.submit(task, dry_run=True)
        task.runtime.threads["compile"][0].exception(30)  # waits; a program that raised is the test's to see
        return task

    return make
