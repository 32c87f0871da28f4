"""Fixtures of the task kernel's tests: a simulated executor, and the kernel's state made fresh for each test.

The kernel is a process singleton whose functions look their state up by name at every call, so a test gets a
kernel of its own by replacing those names (queue, pool, stack, hooks, executor, system user) for its duration.
"""

import itertools
import queue
import threading
import weakref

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
