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
    the end of a task; neither makes a result. The write-back is the kernel's last feed of a run: the run has
    ended for the executor.
``fetch(task_id, skip)``
    The results made ready for the task from step ``skip`` on, in step order, up to the first step that has none
    yet: a new list, empty when nothing is ready (also for a task the executor does not know). The kernel asks
    from the count of results it has taken, which only grows, so the results before ``skip`` are dropped.
``create_task(task_id, info)`` / ``free(task_id)``
    Register a task (``info`` is kept in ``tasks``; its earlier results are dropped) and release it.
``cancel()``
    Drops every registered task and its results, and cancels the compiler jobs that have not started.
``apply(func, args, kwds)``
    Runs ``func(*args, **kwds)`` as a compiler job in a worker process and answers its future at once; the
    future gives the job's result or raises its exception (its cause holds the worker's traceback). The job is
    pickled at once, so an argument that does not pickle raises here. Each worker is a fresh interpreter
    (``velmora.kernel._compile_worker``): it never imports or runs this process's ``__main__``, so a script
    needs no main guard; it ignores SIGINT from the moment it exists (a Ctrl-C in the terminal reaches the
    whole process group), runs one job at a time on its main thread and ends as soon as this process ends, also
    when it is killed. Up to ``compile_workers`` workers start as jobs need them; further jobs
    wait in order and are handed to the next worker that is free, with no round trip of their own. A job whose
    worker ends under it fails with ``BrokenProcessPool``.
``thread_pool``
    A ``concurrent.futures.ThreadPoolExecutor``: ``thread_pool.submit(fn, *args)`` answers a future whose
    ``running()`` is true only while the job executes (not while it waits for a thread, not once it has ended).
``_state_caches``
    The cache of instrument values, a dictionary from dotted key to value.
``cfg``
    The configuration object, a ``ConfigTree``: ``query(key)``, ``update(key, value, cache=False)``,
    ``export()`` and ``clear_buffer()``.

The executor releases a task itself, as a real one does, once its run has ended (the write-back came) and every
result of a step fed to it has been handed out by ``fetch``: ``tasks`` and the task's results forget it, and a
later ``fetch`` answers an empty list. The kernel asks nothing more of such a task. A run that writes nothing back
(the run state's ``keep_last_status``), or whose last results are never fetched (a task cancelled on its own), is
released only by ``free`` or ``cancel``.

Scripting (tests)

Each of ``on_feed``, ``on_fetch``, ``on_create_task``, ``on_apply`` may be set to a callable that takes the
operation's own arguments (keywords included, as the operation received them) and answers in its place, or
raises. Answering ``DEFAULT`` runs the operation's default behaviour instead, so a hook can refuse step 0 twice
and then let it through. Without a hook every step is accepted and its result made ready at once.

``calls`` logs the operations, in call order, as ``(name, args, kwargs)``, hooks or not; ``calls_of(name)`` picks
one operation's entries. The log is a list that keeps the latest ``call_log_limit`` calls (1,000 unless set on the
executor): the oldest goes as each new one comes, so that what the log keeps alive stays level.

Results come from a device model: any object with ``result(task_id, step, cmds, extra)``. The default,
``DeviceModel``, answers ``{"step": step, "task": task_id}`` plus ``"values"``, the command values it was fed as
plain data, as an instrument answers: a number, a text or None as it is, anything else (a waveform) as its repr.
A device model may also have ``check(task_id, step, cmds, extra)``, which ``feed`` calls before it takes a step of
a task: what it raises (the simulated qubits' ValueError for a gate on a qubit they do not have) ``feed`` raises,
having taken nothing, and the kernel ends the task "failed" with that error.

Every operation is thread-safe. ``shutdown(wait=True)`` stops both pools: it cancels the compiler jobs that wait,
lets the running ones end (``wait=False``: ends their workers at once, and the jobs fail) and ends the workers.
Tests call it; a process may simply exit.
"""

import collections
import copy
import json
import os
import pickle
import queue
import signal
import subprocess
import sys
import threading
import time
from concurrent.futures import CancelledError, Future, ThreadPoolExecutor
from concurrent.futures import wait as wait_futures
from concurrent.futures._base import CANCELLED, CANCELLED_AND_NOTIFIED, FINISHED, PENDING
from concurrent.futures.process import BrokenProcessPool

from tidemark.dicttree import NOTSET

from velmora.kernel import _compile_worker

__all__ = ["DEFAULT", "ConfigTree", "DeviceModel", "SimulatedExecutor"]


class _Default:
    def __repr__(self):
        return "DEFAULT"


DEFAULT = _Default()


def _split(key):
    if not isinstance(key, str):
        raise TypeError(f"key must be str, not {type(key).__name__}")
    return key.split(".")


# -- the configuration tree and its exported snapshots --------------------------------------------------------

# Types of the values a snapshot shares as they are, as nothing can change them in place; NumPy's scalar
# numbers, times and truth values join once met.
_ATOMS = {type(None), bool, int, float, complex, str, bytes}


def _is_atom(value):
    kind = type(value)
    if kind in _ATOMS:
        return True
    if kind is tuple or kind is frozenset:
        return all(_is_atom(item) for item in value)
    if kind.__module__ == "numpy":
        import sys

        numpy = sys.modules.get("numpy")
        if numpy is not None and issubclass(kind, (numpy.number, numpy.bool_, numpy.datetime64, numpy.timedelta64)):
            _ATOMS.add(kind)
            return True
    return False


def _read_only(self, *args, **kwargs):
    raise TypeError(f"an exported configuration tree is read-only ({type(self).__name__}); "
                    "change the tree with update(), or copy.deepcopy() the export for a plain copy")


class ReadOnlyDict(dict):
    """A dictionary of an exported configuration tree: shared by every export until the tree is written, so it
    refuses every change. It compares, iterates, pickles and encodes as a plain dictionary; ``copy.deepcopy``
    gives plain dictionaries and lists, ``copy.copy`` and ``dict(...)`` a plain top level."""

    __slots__ = ()
    __init__ = __setitem__ = __delitem__ = __ior__ = _read_only
    clear = pop = popitem = setdefault = update = _read_only

    def __reduce__(self):
        return (dict, (dict(self),))

    def __copy__(self):
        return dict(self)

    def __deepcopy__(self, memo):
        out = memo[id(self)] = {}
        for key, value in dict.items(self):
            out[copy.deepcopy(key, memo)] = copy.deepcopy(value, memo)
        return out


class ReadOnlyList(list):
    """A list of an exported configuration tree (see ``ReadOnlyDict``); it pickles as a plain list."""

    __slots__ = ()
    __init__ = __setitem__ = __delitem__ = __iadd__ = __imul__ = _read_only
    append = extend = insert = pop = remove = clear = sort = reverse = _read_only

    def __reduce__(self):
        return (list, (list(self),))

    def __copy__(self):
        return list(self)

    def __deepcopy__(self, memo):
        out = memo[id(self)] = []
        for value in list.__iter__(self):
            out.append(copy.deepcopy(value, memo))
        return out


def _new_read_only_dict(items):
    node = dict.__new__(ReadOnlyDict)
    dict.update(node, items)
    return node


def _new_read_only_list(items):
    node = list.__new__(ReadOnlyList)
    list.extend(node, items)
    return node


def _freeze(value, shared):
    """A read-only copy of `value`: plain dicts and lists made read-only, atoms and tuples of atoms kept, any other
    value deep-copied. `shared[0]` turns false when such a value was met: a copy holding one is not shared."""
    kind = type(value)
    if kind in _ATOMS:
        return value
    if kind is dict or kind is ReadOnlyDict:
        return _new_read_only_dict({key: _freeze(item, shared) for key, item in dict.items(value)})
    if kind is list or kind is ReadOnlyList:
        return _new_read_only_list([_freeze(item, shared) for item in list.__iter__(value)])
    if _is_atom(value):
        return value
    shared[0] = False
    return copy.deepcopy(value)


def plain_tree(tree):
    """A plain copy of a configuration tree, an export or a part of one: new dicts and lists throughout (the
    read-only ones of an export made plain), atoms and tuples of atoms shared, any other value deep-copied."""
    kind = type(tree)
    if kind in _ATOMS:
        return tree
    if kind is dict or kind is ReadOnlyDict:
        return {key: plain_tree(item) for key, item in dict.items(tree)}
    if kind is list or kind is ReadOnlyList:
        return [plain_tree(item) for item in list.__iter__(tree)]
    if _is_atom(tree):
        return tree
    return copy.deepcopy(tree)


class ConfigTree:
    """A configuration tree of nested dictionaries addressed by dotted keys.

    ``query(key)`` answers the value at the key, or ``(NOTSET, key)`` when there is none. ``update(key, value,
    cache=False)`` writes it (making the levels on the way) and notes it in ``buffer`` until ``clear_buffer()``;
    ``cache`` is kept with the note. The tree keeps its own copy of what it is made from and of every value
    written that is not an atom (a number, NumPy's scalars included, a text, none, a tuple of them): changing
    the caller's object later does not change the tree.

    ``export()`` answers the whole tree as a read-only snapshot (``ReadOnlyDict`` and ``ReadOnlyList``, equal to
    the tree's plain dictionaries and lists), shared by every export until the tree changes: exporting an
    unchanged tree costs nothing, and a write of an atom makes the next snapshot by copying only the levels on
    its key's path. A snapshot is never changed, so no caller of ``export`` can change the tree or another
    caller's export. A query that answers a dictionary, list or other changeable value hands out the tree's own
    object, which its caller may change in place: the next export is then made afresh. A tree holding values
    other than dictionaries, lists and atoms makes every export afresh, each with its own copies of them.
    A tree made from an export starts with that export as its snapshot.
    """

    def __init__(self, tree=None):
        self._lock = threading.RLock()
        self._snapshot = None  # the current read-only export, while the tree is unchanged since it was made
        if tree is None:
            self._tree = {}
        elif type(tree) is ReadOnlyDict:
            self._tree = plain_tree(tree)
            self._snapshot = tree
        else:
            self._tree = copy.deepcopy(tree)
        self.buffer = {}

    def query(self, key):
        parts = _split(key)
        with self._lock:
            node = self._tree
            for part in parts:
                if not isinstance(node, dict) or part not in node:
                    return (NOTSET, key)
                node = node[part]
            if not _is_atom(node):
                self._snapshot = None  # the caller holds a part of the tree it may change in place
            return node

    def update(self, key, value, cache=False):
        parts = _split(key)
        atom = _is_atom(value)
        stored = value if atom else copy.deepcopy(value)
        with self._lock:
            node = self._tree
            for part in parts[:-1]:
                child = node.get(part)
                if not isinstance(child, dict):
                    child = node[part] = {}
                node = child
            node[parts[-1]] = stored
            self._snapshot = _with_atom(self._snapshot, parts, value) if atom else None
            self.buffer[key] = (value, bool(cache))

    def export(self):
        with self._lock:
            snapshot = self._snapshot
            if snapshot is None:
                shared = [True]
                snapshot = _freeze(self._tree, shared)
                if shared[0]:
                    self._snapshot = snapshot
            return snapshot

    def clear_buffer(self):
        with self._lock:
            self.buffer.clear()

    def __repr__(self):
        return f"{type(self).__name__}({self._tree!r})"


def _with_atom(snapshot, parts, value):
    """The snapshot after ``update`` wrote the atom `value` at the key of `parts`: the levels on the path copied,
    every other level shared. None stays None (no snapshot to keep)."""
    if snapshot is None:
        return None
    levels = [snapshot]
    for part in parts[:-1]:
        child = levels[-1].get(part) if levels[-1] is not None else None
        levels.append(child if type(child) is ReadOnlyDict else None)
    node = value
    for level, part in zip(reversed(levels), reversed(parts)):
        copied = dict.__new__(ReadOnlyDict)
        if level is not None:
            dict.update(copied, level)
        dict.__setitem__(copied, part, node)  # an existing key keeps its place
        node = copied
    return node


class DeviceModel:
    """The default device: a step's result names the step and the values it was fed."""

    def result(self, task_id, step, cmds, extra):
        values = (getattr(cmd, "value", cmd) for cmd in cmds)
        return {"step": step, "task": task_id,
                "values": [v if v is None or isinstance(v, (int, float, complex, str)) else repr(v) for v in values]}


class _Run:
    """What the executor holds of one task: its results not yet dropped, how far ``fetch`` has handed them out
    (the first step not handed out) and whether its run has ended."""

    __slots__ = ("results", "handed", "ended")

    def __init__(self):
        self.results = {}
        self.handed = 0
        self.ended = False

    def done(self):
        return self.ended and all(step < self.handed for step in self.results)


class _Worker:
    """One compile worker: its process, the pipes to it and from it, the thread that reads its answers, and the
    future of the job it runs (None while it is free)."""

    __slots__ = ("process", "jobs", "answers", "reader", "job")

    def __init__(self, process, jobs, answers):
        self.process = process
        self.jobs = jobs
        self.answers = answers
        self.reader = None
        self.job = None


class _CompileFuture(Future):
    """The future of one compile job: a `Future` whose waits and wake-ups share the pool's condition.

    Every step frame keeps its compile job's future for as long as its task is kept. A `Future` of its own makes
    a condition with its lock, its waiter queue and five bound methods: a dozen objects a step, each of which the
    interpreter's full garbage collections walk again. This one is a `Future` (`concurrent.futures.wait` and
    `as_completed` take it) with four. A wake-up reaches every waiter of the pool, so `result` and `exception`
    wait until their own job has ended, or the timeout has passed.
    """

    def __init__(self, condition):  # noqa: super-init-not-called - Future's own would make a condition
        self._condition = condition
        self._state = PENDING
        self._result = None
        self._exception = None
        self._waiters = []
        self._done_callbacks = []

    def _wait(self, timeout):
        # Called holding the condition: true once the job has ended, false if the timeout passed first.
        deadline = None if timeout is None else time.monotonic() + timeout
        while self._state not in (CANCELLED, CANCELLED_AND_NOTIFIED, FINISHED):
            left = None if deadline is None else deadline - time.monotonic()
            if left is not None and left <= 0:
                return False
            self._condition.wait(left)
        return True

    def result(self, timeout=None):
        try:
            with self._condition:
                if not self._wait(timeout):
                    raise TimeoutError()
                if self._state != FINISHED:
                    raise CancelledError()
                if self._exception is not None:
                    raise self._exception
                return self._result
        finally:
            self = None  # noqa: F841 - a raised exception's traceback must not keep the future

    def exception(self, timeout=None):
        with self._condition:
            if not self._wait(timeout):
                raise TimeoutError()
            if self._state != FINISHED:
                raise CancelledError()
            return self._exception


class _CompilePool:
    """Up to ``size`` compile workers, started as jobs need them; jobs that find no worker free wait in order.

    A job that finds a worker free is written to it by the pool's sender thread, so the caller does not wait for
    the pipe (nor the worker's wake-up); a job that waits is written by the thread that reads a worker's answer,
    right after it. A job costs one message each way.
    """

    def __init__(self, size):
        self._size = size
        self._lock = threading.Lock()
        self._jobs_condition = threading.Condition()  # shared by the jobs' futures
        self._waiting = collections.deque()  # (future, pickled job)
        self._idle = []
        self._workers = []
        self._closed = False
        self._outbox = queue.SimpleQueue()  # (worker, pickled job) for the sender; None ends it
        self._sender = threading.Thread(target=self._deliver, name="compile-worker-jobs", daemon=True)
        self._sender.start()

    def submit(self, func, args, kwds):
        payload = pickle.dumps((func, args, kwds), pickle.HIGHEST_PROTOCOL)
        fut = _CompileFuture(self._jobs_condition)
        with self._lock:
            if self._closed:
                raise RuntimeError("cannot apply a compiler job after shutdown")
            worker = self._idle.pop() if self._idle else None
            if worker is None and len(self._workers) < self._size:
                worker = self._start()
            if worker is None:
                self._waiting.append((fut, payload))
                return fut
            fut.set_running_or_notify_cancel()
            worker.job = fut
        self._outbox.put((worker, payload))
        return fut

    def _deliver(self):
        while True:
            item = self._outbox.get()
            if item is None:
                break
            self._send(*item)

    def _start(self):
        # Called holding the lock. A Ctrl-C in the terminal reaches the whole process group, the workers
        # with it: a worker ignores SIGINT from the moment it exists. It is started with SIGINT blocked (this
        # thread blocks it meanwhile; the mask passes through fork and exec, where a handler would not), so
        # that the interpreter's start-up, which installs its own handler, is never interrupted; the worker
        # ignores SIGINT before it unblocks it, which discards one that came meanwhile. This process meanwhile
        # takes the signal on another thread, or as soon as this one unblocks it.
        mask = signal.pthread_sigmask(signal.SIG_BLOCK, ())  # as it is: the call may raise a pending interrupt
        try:
            signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
            job_r, job_w = os.pipe()
            answer_r, answer_w = os.pipe()
            path = json.dumps([entry for entry in sys.path if isinstance(entry, str)])
            try:
                process = subprocess.Popen(
                    [sys.executable, "-c", _compile_worker.BOOT, path, str(job_r), str(answer_w),
                     json.dumps(_compile_worker.preloaded())],
                    stdin=subprocess.DEVNULL, pass_fds=(job_r, answer_w))
            except BaseException:
                os.close(job_w)
                os.close(answer_r)
                raise
            finally:
                os.close(job_r)
                os.close(answer_w)
            worker = _Worker(process, os.fdopen(job_w, "wb"), os.fdopen(answer_r, "rb"))
            worker.reader = threading.Thread(target=self._read, args=(worker,), name="compile-worker-answers",
                                             daemon=True)
            self._workers.append(worker)
            worker.reader.start()
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, mask)
        return worker

    def _send(self, worker, payload):
        try:
            _compile_worker.write_message(worker.jobs, payload)
        except (OSError, ValueError):
            pass  # the worker has ended (or the pool was shut down without waiting): its reader fails the job

    def _next(self, worker):
        """The next waiting job for a worker that has become free, or None (the worker is then idle)."""
        with self._lock:
            worker.job = None
            while self._waiting and not self._closed:
                fut, payload = self._waiting.popleft()
                if fut.set_running_or_notify_cancel():
                    worker.job = fut
                    return payload
            self._idle.append(worker)
            return None

    def _read(self, worker):
        while True:
            answer = _compile_worker.read_message(worker.answers)
            if answer is None:
                break
            _settle(worker.job, answer)
            payload = self._next(worker)
            if payload is not None:
                self._send(worker, payload)
        worker.answers.close()
        worker.process.wait()
        failed = []
        with self._lock:
            self._workers.remove(worker)
            if worker in self._idle:
                self._idle.remove(worker)
            if worker.job is not None:
                failed.append((worker.job, BrokenProcessPool(
                    f"a compile worker ended (exit code {worker.process.returncode}) while it ran a job")))
            worker.job = None
            # The jobs that wait get a worker in its place.
            replacement = None
            if self._waiting and not self._closed:
                try:
                    replacement = self._start()
                except Exception as exc:  # noqa: BLE001 - no worker can start: the waiting jobs fail with why
                    failed += [(fut, exc) for fut, _ in self._waiting if fut.set_running_or_notify_cancel()]
                    self._waiting.clear()
        for fut, exc in failed:
            fut.set_exception(exc)
        if replacement is not None:
            payload = self._next(replacement)
            if payload is not None:
                self._send(replacement, payload)

    def shutdown(self, wait=True):
        with self._lock:
            self._closed = True
            waiting, self._waiting = list(self._waiting), collections.deque()
            workers = list(self._workers)
            running = [worker.job for worker in workers if worker.job is not None]
        for fut, _ in waiting:
            fut.cancel()
        if wait:
            wait_futures(running)
        self._outbox.put(None)
        if wait:
            self._sender.join()
        for worker in workers:
            worker.jobs.close()  # the worker ends at once
        if wait:
            for worker in workers:
                worker.reader.join()


def _settle(fut, answer):
    try:
        ok, *rest = pickle.loads(answer)
    except Exception as exc:  # noqa: BLE001 - an answer this process cannot load fails the job
        fut.set_exception(exc)
        return
    if ok:
        fut.set_result(rest[0])
    else:
        exc, text = rest
        exc.__cause__ = _compile_worker.RemoteTraceback(text)
        fut.set_exception(exc)


class SimulatedExecutor:
    """The simulated executor (see the module's documentation).

    ``config`` is the initial configuration tree (copied), ``device`` the device model, ``workers`` the size of
    the thread pool, ``compile_workers`` the number of compiler processes.
    """

    call_log_limit = 1_000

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
        self._runs = {}
        self._lock = threading.RLock()
        self._calls_lock = threading.Lock()
        self._compile_workers = compile_workers
        self._process_pool = None
        self._compile_futures = []
        self._prune_at = 64

    # -- helpers ---------------------------------------------------------------------------------------------

    def _log(self, name, args, kwargs):
        with self._calls_lock:
            calls = self.calls
            calls.append((name, args, kwargs))
            # The oldest call goes as each new one comes: the log's size, and with it what the interpreter's
            # garbage collections count and walk, stays level.
            over = len(calls) - max(0, self.call_log_limit)
            if over > 0:
                del calls[:over]

    def calls_of(self, name):
        """The logged ``(args, kwargs)`` of one operation, in call order."""
        with self._calls_lock:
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
        check = getattr(self.device, "check", None)
        if check is not None and task_id != -1 and step >= 0:
            check(task_id, step, list(cmds), extra)  # the device refuses a step it cannot play
        measured = False
        with self._lock:
            for cmd in cmds:
                address = getattr(cmd, "address", None)
                if address is not None:
                    self.instruments[address] = cmd.value
            run = self._runs.get(task_id)
            if task_id != -1 and step >= 0:
                measured = True
            elif step == -2:
                if run is None:
                    self.tasks.pop(task_id, None)  # a run with no step fed
                else:
                    run.ended = True
                    self._release_if_done(task_id, run)
        if measured:
            # The device answers outside the executor's lock, so the other operations (a compile job's apply,
            # another task's feed or fetch) do not wait for it; the device keeps its own order.
            result = self.device.result(task_id, step, list(cmds), extra)
            with self._lock:
                current = self._runs.get(task_id)
                if current is None and run is None:
                    current = self._runs[task_id] = _Run()
                if current is not None and (run is None or current is run):
                    current.results[step] = result
                # Otherwise the task was freed or cancelled meanwhile, and the result goes with it.
        return 1

    def fetch(self, task_id, skip):
        self._log("fetch", (task_id, skip), {})
        answer = self._scripted(self.on_fetch, (task_id, skip), {})
        if answer is not DEFAULT:
            return answer
        with self._lock:
            run = self._runs.get(task_id)
            if run is None:
                return []
            ready = run.results
            for step in [step for step in ready if step < skip]:
                del ready[step]
            out = []
            step = skip
            while step in ready:
                out.append(ready[step])
                step += 1
            run.handed = max(run.handed, step)
            self._release_if_done(task_id, run)
            return out

    def _release_if_done(self, task_id, run):
        # Called holding the lock.
        if run.done():
            del self._runs[task_id]
            self.tasks.pop(task_id, None)

    def create_task(self, task_id, info):
        self._log("create_task", (task_id, info), {})
        answer = self._scripted(self.on_create_task, (task_id, info), {})
        if answer is not DEFAULT:
            return answer
        with self._lock:
            self.tasks[task_id] = info
            self._runs[task_id] = _Run()
        return None

    def free(self, task_id):
        self._log("free", (task_id,), {})
        with self._lock:
            self.tasks.pop(task_id, None)
            self._runs.pop(task_id, None)

    def cancel(self):
        self._log("cancel", (), {})
        with self._lock:
            self.tasks.clear()
            self._runs.clear()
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
                self._process_pool = _CompilePool(self._compile_workers)
            pool = self._process_pool
        fut = pool.submit(func, args, kwds)  # pickles and may wait for a pipe: not under the lock
        with self._lock:
            self._compile_futures.append(fut)
            # The ended futures are dropped once the list has doubled: a job costs no walk over all the others.
            if len(self._compile_futures) > self._prune_at:
                self._compile_futures = [f for f in self._compile_futures if not f.done()]
                self._prune_at = max(64, 2 * len(self._compile_futures))
        return fut

    def shutdown(self, wait=True):
        """Stops the thread pool and the compiler processes."""
        self.thread_pool.shutdown(wait=wait, cancel_futures=True)
        with self._lock:
            pool, self._process_pool = self._process_pool, None
        if pool is not None:
            pool.shutdown(wait=wait)
