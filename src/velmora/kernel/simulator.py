"""A simulated instrument executor: the stand-in for the outside executor that the task kernel is given.

The kernel hands every step of a task to an executor that owns the instruments, keeps their configuration and
runs the kernel's jobs on its thread pool. ``SimulatedExecutor`` does all of that in this process, with no
instrument behind it, so the demo and the tests can run the kernel from end to end.

Operations (the kernel's calls, in its argument order)

``feed(task_id, step, cmds, extra=None, *, priority=None, name=None, next_feed_time=30)``
    Takes one step of a task and answers 1 (accepted) or 0 (busy). Every command's ``value`` is written to the
    simulated instruments under its ``address`` (``instruments``). For a step of a task (``task_id`` not -1 and
    ``step`` not negative) the device model then makes the step's result, which ``fetch`` hands out from then on.
    ``feed(-1, 0, [WRITE(key, value)], next_feed_time=0)`` is a direct setting and ``step`` -2 the write-back at
    the end of a task; neither makes a result.
``fetch(task_id, skip)``
    The results made ready for the task from step ``skip`` on, in step order, up to the first step that has none
    yet: a new list, empty when nothing is ready.
``create_task(task_id, info)`` / ``free(task_id)``
    Register a task (``info`` is kept in ``tasks``; its earlier results are dropped) and release it.
``cancel()``
    Drops every registered task and its results, and cancels the compiler jobs that have not started.
``apply(func, args, kwds)``
    Runs ``func(*args, **kwds)`` as a compiler job in a worker process and answers its future at once. The
    worker processes are started by forkserver (spawn where that is missing), never by fork: the kernel's process
    has threads. Everything handed over must pickle.
``thread_pool``
    A ``concurrent.futures.ThreadPoolExecutor``: ``thread_pool.submit(fn, *args)`` answers a future whose
    ``running()`` is true only while the job executes (not while it waits for a thread, not once it has ended).
``_state_caches``
    The cache of instrument values, a dictionary from dotted key to value.
``cfg``
    The configuration object, a ``ConfigTree``: ``query(key)``, ``update(key, value, cache=False)``,
    ``export()`` and ``clear_buffer()``.

Scripting (tests)

Each of ``on_feed``, ``on_fetch``, ``on_create_task``, ``on_apply`` may be set to a callable that takes the
operation's own arguments (keywords included, as the operation received them) and answers in its place, or
raises. Answering ``DEFAULT`` runs the operation's default behaviour instead, so a hook can refuse step 0 twice
and then let it through. Without a hook every step is accepted and its result made ready at once.

``calls`` logs every operation, in call order, as ``(name, args, kwargs)``, hooks or not; ``calls_of(name)``
picks one operation's entries.

Results come from a device model: any object with ``result(task_id, step, cmds, extra)``. The default,
``DeviceModel``, answers ``{"step": step, "task": task_id}`` plus ``"values"``, the command values it was fed as
plain data, as an instrument answers: a number, a text or None as it is, anything else (a waveform) as its repr.

Every operation is thread-safe. ``shutdown()`` stops both pools (tests call it; a process may simply exit).
"""

import copy
import multiprocessing
import threading
from concurrent.futures import ProcessPoolExecutor, ThreadPoolExecutor

from tidemark.dicttree import NOTSET

__all__ = ["DEFAULT", "ConfigTree", "DeviceModel", "SimulatedExecutor"]


class _Default:
    def __repr__(self):
        return "DEFAULT"


DEFAULT = _Default()


def _split(key):
    if not isinstance(key, str):
        raise TypeError(f"key must be str, not {type(key).__name__}")
    return key.split(".")


class ConfigTree:
    """A configuration tree of nested dictionaries addressed by dotted keys.

    ``query(key)`` answers the value at the key, or ``(NOTSET, key)`` when there is none. ``update(key, value,
    cache=False)`` writes it (making the levels on the way) and notes it in ``buffer`` until ``clear_buffer()``;
    ``cache`` is kept with the note. ``export()`` answers the whole tree as new nested dictionaries.
    """

    def __init__(self, tree=None):
        self._lock = threading.RLock()
        self._tree = copy.deepcopy(tree) if tree is not None else {}
        self.buffer = {}

    def query(self, key):
        parts = _split(key)
        with self._lock:
            node = self._tree
            for part in parts:
                if not isinstance(node, dict) or part not in node:
                    return (NOTSET, key)
                node = node[part]
            return node

    def update(self, key, value, cache=False):
        parts = _split(key)
        with self._lock:
            node = self._tree
            for part in parts[:-1]:
                child = node.get(part)
                if not isinstance(child, dict):
                    child = node[part] = {}
                node = child
            node[parts[-1]] = value
            self.buffer[key] = (value, bool(cache))

    def export(self):
        with self._lock:
            return copy.deepcopy(self._tree)

    def clear_buffer(self):
        with self._lock:
            self.buffer.clear()

    def __repr__(self):
        return f"{type(self).__name__}({self._tree!r})"


class DeviceModel:
    """The default device: a step's result names the step and the values it was fed."""

    def result(self, task_id, step, cmds, extra):
        values = (getattr(cmd, "value", cmd) for cmd in cmds)
        return {"step": step, "task": task_id,
                "values": [v if v is None or isinstance(v, (int, float, complex, str)) else repr(v) for v in values]}


def _process_context():
    methods = multiprocessing.get_all_start_methods()
    return multiprocessing.get_context("forkserver" if "forkserver" in methods else "spawn")


class SimulatedExecutor:
    """The simulated executor (see the module's documentation).

    ``config`` is the initial configuration tree (copied), ``device`` the device model, ``workers`` the size of
    the thread pool, ``compile_workers`` the number of compiler processes.
    """

    def __init__(self, config=None, *, device=None, workers=16, compile_workers=2):
        self.cfg = ConfigTree(config)
        self.device = device if device is not None else DeviceModel()
        self.thread_pool = ThreadPoolExecutor(max_workers=workers, thread_name_prefix="simulated-executor")
        self._state_caches = {}
        self.instruments = {}
        self.tasks = {}
        self.calls = []
        self.on_feed = None
        self.on_fetch = None
        self.on_create_task = None
        self.on_apply = None
        self._results = {}
        self._lock = threading.RLock()
        self._compile_workers = compile_workers
        self._process_pool = None
        self._compile_futures = []

    # -- helpers ---------------------------------------------------------------------------------------------

    def _log(self, name, args, kwargs):
        with self._lock:
            self.calls.append((name, args, kwargs))

    def calls_of(self, name):
        """The logged ``(args, kwargs)`` of one operation, in call order."""
        with self._lock:
            return [(args, kwargs) for op, args, kwargs in self.calls if op == name]

    def _scripted(self, hook, args, kwargs):
        if hook is None:
            return DEFAULT
        return hook(*args, **kwargs)

    # -- operations ------------------------------------------------------------------------------------------

    def feed(self, task_id, step, cmds, extra=None, *, priority=None, name=None, next_feed_time=30):
        args = (task_id, step, cmds, extra)
        kwargs = {"priority": priority, "name": name, "next_feed_time": next_feed_time}
        self._log("feed", args, kwargs)
        answer = self._scripted(self.on_feed, args, kwargs)
        if answer is not DEFAULT:
            return answer
        with self._lock:
            for cmd in cmds:
                address = getattr(cmd, "address", None)
                if address is not None:
                    self.instruments[address] = cmd.value
            if task_id != -1 and step >= 0:
                result = self.device.result(task_id, step, list(cmds), extra)
                self._results.setdefault(task_id, {})[step] = result
        return 1

    def fetch(self, task_id, skip):
        self._log("fetch", (task_id, skip), {})
        answer = self._scripted(self.on_fetch, (task_id, skip), {})
        if answer is not DEFAULT:
            return answer
        with self._lock:
            ready = self._results.get(task_id, {})
            out = []
            step = skip
            while step in ready:
                out.append(ready[step])
                step += 1
            return out

    def create_task(self, task_id, info):
        self._log("create_task", (task_id, info), {})
        answer = self._scripted(self.on_create_task, (task_id, info), {})
        if answer is not DEFAULT:
            return answer
        with self._lock:
            self.tasks[task_id] = info
            self._results[task_id] = {}
        return None

    def free(self, task_id):
        self._log("free", (task_id,), {})
        with self._lock:
            self.tasks.pop(task_id, None)
            self._results.pop(task_id, None)

    def cancel(self):
        self._log("cancel", (), {})
        with self._lock:
            self.tasks.clear()
            self._results.clear()
            pending, self._compile_futures = self._compile_futures, []
        for fut in pending:
            fut.cancel()

    def apply(self, func, args, kwds):
        self._log("apply", (func, args, kwds), {})
        answer = self._scripted(self.on_apply, (func, args, kwds), {})
        if answer is not DEFAULT:
            return answer
        with self._lock:
            if self._process_pool is None:
                self._process_pool = ProcessPoolExecutor(self._compile_workers, mp_context=_process_context())
            fut = self._process_pool.submit(func, *args, **kwds)
            self._compile_futures = [f for f in self._compile_futures if not f.done()]
            self._compile_futures.append(fut)
        return fut

    def shutdown(self, wait=True):
        """Stops the thread pool and the compiler processes."""
        self.thread_pool.shutdown(wait=wait, cancel_futures=True)
        with self._lock:
            pool, self._process_pool = self._process_pool, None
        if pool is not None:
            pool.shutdown(wait=wait, cancel_futures=True)
