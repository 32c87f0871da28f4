"""Makes the shared helpers (experiment_fixtures.py, beside this file) importable as `experiment_fixtures`,
and patches the kernel facade's `get` with the test configuration."""

import copy
import importlib.util
import pathlib
import sys

import pytest

import velmora.kernel

if "experiment_fixtures" not in sys.modules:
    _spec = importlib.util.spec_from_file_location(
        "experiment_fixtures", pathlib.Path(__file__).with_name("experiment_fixtures.py"))
    _module = importlib.util.module_from_spec(_spec)
    _spec.loader.exec_module(_module)
    sys.modules["experiment_fixtures"] = _module

from experiment_fixtures import Config, device_tree  # noqa: E402


@pytest.fixture
def config(monkeypatch):
    """The device configuration, answering the kernel facade's `get`."""
    cfg = Config(copy.deepcopy(device_tree()))
    monkeypatch.setitem(vars(velmora.kernel), "get", cfg.get)
    return cfg


@pytest.fixture
def executor():
    """The simulated executor holding the device configuration."""
    from velmora.kernel.simulator import SimulatedExecutor

    ex = SimulatedExecutor(device_tree())
    yield ex
    ex.shutdown()


@pytest.fixture
def kernel(monkeypatch, executor, tmp_path):
    """The task kernel with fresh state on the simulated executor, its records in an SQLite file: as
    start-up leaves it, without the main loop."""
    import queue
    import threading
    import weakref

    from sqlalchemy import create_engine

    from velmora.kernel.taskkernel import taskkernel
    from velmora.storage.models import create_tables

    engine = create_engine(f"sqlite:///{tmp_path / 'records.db'}")
    create_tables(engine)
    fresh = {
        "__executor": executor,
        "__task_pool": weakref.WeakValueDictionary(),
        "__queue": queue.PriorityQueue(),
        "__submit_stack": [],
        "__submit_stack_lock": threading.Lock(),
        "__system_hooks": {kind: [] for kind in taskkernel.__dict__["__system_hooks"]},
        "__debug_mode": False,
        "__db": None,
        "__eng": engine,
        "get_installed_packages": lambda: [],
    }
    for name, value in fresh.items():
        monkeypatch.setattr(taskkernel, name, value)
    yield taskkernel
    engine.dispose()
