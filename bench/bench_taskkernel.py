"""Task kernel: task creation, submission and single settings, against plain Python.

- `create_task` with an unchanged installation and no tracked repository, against a plain-Python `create_task`
  doing the same work (the same reuse check of the package list: a stat of the interpreter and of every directory
  on the installer's module path), and against one that lists the installed packages with a child process at
  every call (the installer run on every call).
- `submit` of a thousand tasks to a pool that takes jobs without running them, against a plain-Python `submit`
  doing the same work (the compile job's end wakes its run job, the main loop is woken), and against one doing
  the same steps without the wake-ups, which leaves its main loop and run jobs to poll.
- `get` and `set` round trips against an executor that does nothing, against plain-Python versions.
"""

import itertools
import json
import os
import queue
import site
import subprocess
import sys
import threading
import time
import uuid
import weakref
from concurrent.futures import Future
from urllib.parse import unquote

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


class KillEvent(threading.Event):
    """A compile job's kill event with the event its run job waits on, set when the job ends."""

    def _job_done(self, future):
        self._wake.set()


class PlainKernel:
    """The same functions written in plain Python.

    A plain `submit` queues the task and nothing more; `submit_waking` does what velmora's does besides: the
    compile job's kill event carries the event its run job waits on, which the job's end sets, and the main
    loop is woken, so neither polls with fixed pauses."""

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
        self.main_loop_wake = threading.Event()
        self.kept_packages = None

    def get_executor(self):
        return self.executor

    def get_config(self):
        return self.executor.cfg

    def generate_task_id(self):
        return uuid.uuid3(self.uuid, str(next(self.counter))).int & 0xFFFFFFFFFFFFFFFF

    def get_installed_packages(self):
        out = subprocess.run([sys.executable, "-m", "pip", "freeze"], stdout=subprocess.PIPE, text=True).stdout
        return [line for line in out.split("\n") if line]

    def create_task(self, app, args=(), kwds={}):  # noqa: B006 - the kernel's own default
        task = taskmod.create_task((app, args, kwds))
        task.runtime.id = self.generate_task_id()
        task.runtime.user = None
        self.system_info["packages"] = self.get_installed_packages()
        self.system_info["repositories"] = get_heads_of_repositories(self.repositories)
        task.runtime.system_info = self.system_info
        return task

    # -- the package list kept while the installation is unchanged, as velmora keeps it --------------------------

    @staticmethod
    def _prepended(entry):
        """Whether `entry`, first on the module path, is the directory the interpreter put there."""
        if sys.flags.safe_path:
            return False
        if entry == "":
            return True
        real = os.path.realpath(entry)
        return real in (os.path.realpath("."), os.path.dirname(os.path.realpath(sys.argv[0])))

    def installation_paths(self):
        env = "".join(f"{var}={os.environ.get(var, '-')}\n"
                      for var in ("PYTHONPATH", "PYTHONHOME", "PYTHONUSERBASE", "PYTHONNOUSERSITE"))
        paths = [sys.executable]
        paths += [p for i, p in enumerate(sys.path) if isinstance(p, str) and not (i == 0 and self._prepended(p))]
        paths += [p for p in os.environ.get("PYTHONPATH", "").split(":") if p]
        if isinstance(site.USER_SITE, str):
            paths.append(site.USER_SITE)
        return env, paths

    @staticmethod
    def _stat(path):
        try:
            st = os.stat(path or ".")
        except OSError:
            return None
        return st.st_dev, st.st_ino, st.st_mtime_ns, st.st_size, st.st_mode

    @staticmethod
    def _editables_state(projects):
        state = []
        for project in projects:
            folder = project
            while True:
                dotgit = os.path.join(folder, ".git")
                if os.path.exists(dotgit):
                    with open(os.path.join(dotgit, "HEAD")) as f:
                        head = f.read().strip()
                    ref = PlainKernel._stat(os.path.join(dotgit, head[4:].strip())) if head.startswith("ref:") else None
                    state.append((project, head, ref, PlainKernel._stat(os.path.join(dotgit, "packed-refs"))))
                    break
                parent = os.path.dirname(folder)
                if parent == folder:
                    state.append((project, None))
                    break
                folder = parent
        return state

    @staticmethod
    def _editable_projects(paths):
        found = []
        for path in paths[1:]:
            try:
                entries = os.listdir(path or ".")
            except OSError:
                continue
            for entry in entries:
                if entry.endswith(".dist-info"):
                    try:
                        with open(os.path.join(path, entry, "direct_url.json")) as f:
                            info = json.load(f)
                    except (OSError, ValueError):
                        continue
                    if info.get("dir_info", {}).get("editable") and info.get("url", "").startswith("file://"):
                        found.append(unquote(info["url"][7:]))
        return found

    def get_installed_packages_kept(self):
        env, paths = self.installation_paths()
        state = (env, [(path, self._stat(path)) for path in paths])
        kept = self.kept_packages
        if kept is not None and kept[0] == state and self._editables_state(kept[2]) == kept[3]:
            return list(kept[1])
        projects = self._editable_projects(paths)
        projects_state = self._editables_state(projects)
        packages = self.get_installed_packages()
        self.kept_packages = (state, tuple(packages), projects, projects_state)
        return packages

    def create_task_kept(self, app, args=(), kwds={}):  # noqa: B006 - the kernel's own default
        task = taskmod.create_task((app, args, kwds))
        task.runtime.id = self.generate_task_id()
        task.runtime.user = None
        self.system_info["packages"] = self.get_installed_packages_kept()
        self.system_info["repositories"] = get_heads_of_repositories(self.repositories)
        task.runtime.system_info = self.system_info
        return task

    def task_compile_thread(self, task, kill_event):
        task.runtime._kill_event = kill_event
        task.main()

    def _submit_begin(self, task, config):
        """What both submits do before the compile job: the hooks, the checks, the ID and the snapshot. Answers the
        executor, or None for a task sent to the server, which goes no further."""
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
            return None
        return executor

    def submit(self, task, dry_run=False, config=None):
        executor = self._submit_begin(task, config)
        if executor is None:
            return task
        runtime = task.runtime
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

    def submit_waking(self, task, dry_run=False, config=None):
        executor = self._submit_begin(task, config)
        if executor is None:
            return task
        runtime = task.runtime
        with runtime._status_lock:
            if runtime.prog.with_feedback:
                runtime.status = "pending"
            else:
                kill_event = KillEvent()
                kill_event._wake = threading.Event()
                fut = executor.thread_pool.submit(self.task_compile_thread, task, kill_event)
                runtime.threads["compile"] = (fut, kill_event)
                fut.add_done_callback(kill_event._job_done)
                runtime.status = "compiling"
        if dry_run:
            runtime.dry_run = True
            return task
        self.pool[task.id] = task
        self.queue.put_nowait(task)
        self.main_loop_wake.set()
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


def _once(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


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
        tk.get_installed_packages()  # the first listings fill the kept lists
        plain.get_installed_packages_kept()
        ours, peers = suite.compare("taskkernel", "create_task, installation unchanged, no tracked repository",
                                    lambda: tk.create_task("RunCircuits"),
                                    {"plain Python, same work (the same reuse check)":
                                     lambda: plain.create_task_kept("RunCircuits")})
        literal = min(_once(lambda: plain.create_task("RunCircuits")) for _ in range(3))
        suite.rows[-1][3]["plain Python, the installer run per call (pip freeze)"] = literal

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

        def submit_waking():
            for task in batches["plain"]:
                plain.submit_waking(task)

        suite.compare("taskkernel", "submit 1,000 tasks, no-op pool", submit_ours,
                      {"plain Python, same work (wake-ups of the main loop and the run job)": submit_waking,
                       "plain Python without wake-ups (its main loop and run jobs poll)": submit_plain},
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
