"""Task kernel: task creation, submission and single settings, against plain Python.

- `create_task` with an unchanged installation and no tracked repository, against the same function that
  lists the installed packages with a child process at every call (the installer run as written).
- `submit` of a thousand tasks to a pool that takes jobs without running them, against a plain-Python `submit`
  doing the same steps.
- `get` and `set` round trips against an executor that does nothing, against plain-Python versions.
"""

import itertools
import queue
import subprocess
import sys
import threading
import uuid
import weakref
from concurrent.futures import Future

from tidemark.dicttree import NOTSET

from velmora.kernel.simulator import ConfigTree
from velmora.kernel.taskkernel import task as taskmod
from velmora.kernel.taskkernel import taskkernel as tk
from velmora.kernel.taskkernel.compose import Compose, Coupler, Qubit
from velmora.storage.repotrack import get_heads_of_repositories
from glyphcomp import WRITE


class NoOpPool:
    def __init__(self):
        self.done = Future()
        self.done.set_result(None)

    def submit(self, fn, *args):
        return self.done


class NoOpConfig:
    def query(self, key):
        return 1.0

    def update(self, key, value, cache=False):
        pass

    def export(self):
        return {}

    def clear_buffer(self):
        pass


class NoOpExecutor:
    def __init__(self):
        self.thread_pool = NoOpPool()
        self._state_caches = {}
        self.cfg = NoOpConfig()

    def feed(self, *args, **kwargs):
        return 1


class PlainKernel:
    """The same functions written in plain Python."""

    HOOK_LISTS = (("before_task_start", "_init_hooks"), ("before_task_step", "_hooks"),
                  ("after_task_step", "_dataframe_hooks"), ("after_task_finished", "_final_hooks"))

    def __init__(self, executor):
        self.executor = executor
        self.counter = itertools.count()
        self.uuid = uuid.uuid1()
        self.pool = weakref.WeakValueDictionary()
        self.queue = queue.PriorityQueue()
        self.hooks = {k: [] for k in ("before_task_start", "after_task_finished", "before_task_step",
                                      "after_task_step")}
        self.system_info = {"packages": [], "repositories": {}}
        self.repositories = {}

    def get_executor(self):
        return self.executor

    def get_config(self):
        return self.executor.cfg

    def generate_task_id(self):
        return uuid.uuid3(self.uuid, str(next(self.counter))).int & 0xFFFFFFFFFFFFFFFF

    def get_installed_packages(self):
        out = subprocess.run([sys.executable, "-m", "pip", "freeze"], stdout=subprocess.PIPE, text=True).stdout
        return [line for line in out.split("\n") if line]

    def create_task(self, app, args=(), kwds={}):  # noqa: B006 - as written
        task = taskmod.create_task((app, args, kwds))
        task.runtime.id = self.generate_task_id()
        task.runtime.user = None
        self.system_info["packages"] = self.get_installed_packages()
        self.system_info["repositories"] = get_heads_of_repositories(self.repositories)
        task.runtime.system_info = self.system_info
        return task

    def task_compile_thread(self, task, kill_event):
        task.runtime._kill_event = kill_event
        task.main()

    def submit(self, task, dry_run=False, config=None):
        for kind, name in self.HOOK_LISTS:
            own = getattr(task, name)
            for hook in self.hooks[kind]:
                if hook not in own:
                    own.append(hook)
        executor = self.get_executor()
        executor._state_caches.clear()
        runtime = task.runtime
        with runtime._status_lock:
            if task.status != "not submited":
                raise RuntimeError(f"Task({task.id}, status={task.status}) has been submited!")
        if runtime.id is None:
            runtime.id = self.generate_task_id()
        runtime.prog.snapshot = self.get_config().export() if config is None else config
        if task.toserver:
            runtime.dry_run = True
            return task
        with runtime._status_lock:
            if runtime.prog.with_feedback:
                runtime.status = "pending"
            else:
                kill_event = threading.Event()
                fut = executor.thread_pool.submit(self.task_compile_thread, task, kill_event)
                runtime.threads["compile"] = (fut, kill_event)
                runtime.status = "compiling"
        if dry_run:
            runtime.dry_run = True
            return task
        self.pool[task.id] = task
        self.queue.put_nowait(task)
        return task

    def set(self, key, value, cache=False):
        if not isinstance(key, str):
            raise TypeError("key")
        caches = self.executor._state_caches
        if key in caches:
            caches.pop(key)
        if isinstance(value, Compose):
            value = value._config
        if not cache:
            if self.executor.feed(-1, 0, [WRITE(key, value)], next_feed_time=0) == 0:
                raise RuntimeError(f"Failed to set {key} to {value}, executor busy.")
        self.get_config().update(key, value, cache=cache)

    def get(self, key, default=NOTSET):
        if not isinstance(key, str):
            raise TypeError("key")
        ret = self.get_config().query(key)
        if isinstance(ret, tuple) and ret[0] is NOTSET:
            if default is NOTSET:
                raise KeyError(f"Key {key} not found")
            return default
        if key.startswith("Q") and "." not in key:
            ret = Qubit(key, ret)
            ret._config_obj = self.get_config()
        elif key.startswith("C") and "." not in key:
            ret = Coupler(key, ret)
            ret._config_obj = self.get_config()
        return ret


def _fresh_kernel(executor):
    state = {"__executor": executor, "__task_pool": weakref.WeakValueDictionary(), "__queue": queue.PriorityQueue()}
    for name, value in state.items():
        setattr(tk, name, value)


def run(suite):
    saved = {name: tk.__dict__[name] for name in ("__executor", "__task_pool", "__queue")}
    try:
        executor = NoOpExecutor()
        plain = PlainKernel(executor)
        _fresh_kernel(executor)
        setattr(tk, "__repositories", {})
        tk.get_installed_packages()  # the first listing fills the cache
        suite.compare("taskkernel", "create_task, installation unchanged", lambda: tk.create_task("RunCircuits"),
                      {"child process per call": lambda: plain.create_task("RunCircuits")}, number=1, repeat=3)

        batches = {}

        def fresh_tasks():
            _fresh_kernel(executor)
            plain.pool, plain.queue = weakref.WeakValueDictionary(), queue.PriorityQueue()
            batches["ours"] = [taskmod.create_task(("RunCircuits", (), {})) for _ in range(1000)]
            batches["plain"] = [taskmod.create_task(("RunCircuits", (), {})) for _ in range(1000)]

        def submit_ours():
            for task in batches["ours"]:
                tk.submit(task)

        def submit_plain():
            for task in batches["plain"]:
                plain.submit(task)

        suite.compare("taskkernel", "submit 1,000 tasks, no-op pool", submit_ours, {"plain Python": submit_plain},
                      number=1, setup=fresh_tasks)

        tree = ConfigTree({"Q0": {"f01": 5.0e9}})
        executor.cfg = tree
        suite.compare("taskkernel", "get of a dotted key", lambda: tk.get("Q0.f01"),
                      {"plain Python": lambda: plain.get("Q0.f01")})
        suite.compare("taskkernel", "get of a qubit key", lambda: tk.get("Q0"),
                      {"plain Python": lambda: plain.get("Q0")})
        executor.cfg = NoOpConfig()
        suite.compare("taskkernel", "set, no-op executor", lambda: tk.set("Q0.f01", 5.1e9),
                      {"plain Python": lambda: plain.set("Q0.f01", 5.1e9)})
        suite.compare("taskkernel", "get, no-op executor", lambda: tk.get("Q0.f01"),
                      {"plain Python": lambda: plain.get("Q0.f01")})
    finally:
        for name, value in saved.items():
            setattr(tk, name, value)
