"""Stand-in for the outside task module ``velmora.kernel.taskkernel.task``: the task type ``Task``, its run state,
the applications, the factory ``create_task((app, args, kwds))`` and ``CalibrationResult``.

Factory
    ``create_task((app, args, kwds))`` makes a task of the application ``app``: a ``Task`` subclass, or the name
    of one ("RunCircuits", the class name of any ``Task`` subclass defined so far, or a name that a look-up
    registered with ``register_lookup(lookup)`` resolves: the node engine registers the look-up of its
    calibration nodes when it is loaded; an unknown name raises KeyError, saying what to import). The task
    keeps copies of ``args`` (a tuple) and ``kwds`` (a dictionary), in ``args``, ``kwds`` and
    ``runtime.prog.task_arguments``; its ``name`` is the application's name. It reads "not submited".

Task members the kernel, the scan service, the terminal and the calibration supervisor use
    ``id``, ``status`` (read from the run state), ``name``, ``task_priority`` (settable; lower runs first),
    ``toserver``, ``large_data``, ``debug_mode``, ``reshape_record``, ``no_record``, ``parent``, ``record_id``,
    the hook lists ``_init_hooks``, ``_hooks``, ``_dataframe_hooks``, ``_final_hooks``, and:

    - ``cfg``: the task's configuration, made from the submission snapshot ``runtime.prog.snapshot`` (any
      exported tree); ``cfg._history.query(address)`` answers the value the address had before the task.
    - ``main()``: the program driver. It walks ``expand_task(self)`` and hands each scan step to
      ``run_step(step)``; unless ``no_record`` is set, a ``Record`` row named after the task is stored meanwhile
      through the kernel's ``session()``, on a thread of its own, so the walk does not wait for the disk
      (``runtime.record`` and ``record_id`` are its key once it is committed). ``main()`` returns only once the
      record is stored, so the run job, which stores the result when the walk has ended, finds it. A record that
      cannot be stored stops the walk at the next scan item, or fails ``main()`` once the walk has ended; the
      steps already walked are not undone.
    - ``result(reshape=False)``: ``{"data": [...]}``, the fetched step results in step order.
    - Order: ``a < b`` by ``task_priority``, then by creation. ``is_children_of(t)``: ``parent == t.id``.
    - ``cancel()``: sets the kill events of the task's jobs; a task that has not started (no run job) ends
      "cancelled" and its progress is finished with false. It never takes the kernel's submit-stack lock.
    - ``join(timeout=None)``: returns true once the run job has ended (final part included), at once for a task
      that ended without one; false when ``timeout`` seconds pass first.
    - ``_set_kernel(kernel, level)``: keeps the kernel module the task stores its record through.
    - Calibration interface: ``calibration_level`` (from the keyword of that name, else 0), ``check(lastest=False)``,
      ``depends()``, ``check_level()``, ``analyze(result)``.

Run state (``runtime``)
    ``id``, ``user``, ``system_info``, ``status``, ``_status_lock``, ``threads``, ``prog`` (``steps``,
    ``side_effects``, ``snapshot``, ``with_feedback``, ``task_arguments``, ``shots``, ``signal``),
    ``compiled_step``, ``finished_step``, ``progress`` (a ``Progress``), ``dataset`` (the tracker the scan
    feeds), ``at``, ``started_time``, ``finished_time``, ``dry_run``, ``keep_last_status``, ``record``.

Applications
    ``RunCircuits``: one scan step per circuit of ``kwds["circuits"]``; each step's commands are ``kwds["cmds"]``
    followed by the circuit, compiled with ``lib`` against ``cfg`` (the task's configuration unless one is given)
    for ``signal``, with ``shots`` and ``arch``.
"""

import _thread
import itertools
import signal
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from concurrent.futures import wait as _wait_futures

from tidemark.scan import StepStatus, Tracker

from velmora.kernel.simulator import ConfigTree
from velmora.storage.models import Record

from .base import Task as _BaseTask
from .progress import Progress
from .scan import exec_circuit, expand_task

__all__ = ["CalibrationResult", "Program", "RunCircuits", "RunState", "Task", "create_task", "register_lookup"]

_FINAL = ("cancelled", "failed", "finished")
_UNSTARTED = ("not submited", "compiling", "pending")
_order = itertools.count()
_apps = {}
_lookups = []  # registered by `register_lookup`, asked in order

# The threads that store the records of tasks whose walk has begun: a record's commit waits for the disk,
# and the walk goes on meanwhile.
_openers = None
_openers_lock = threading.Lock()


def _record_openers():
    global _openers
    with _openers_lock:
        if _openers is None:
            _openers = ThreadPoolExecutor(max_workers=2, thread_name_prefix="task-record")
        return _openers


# A future's methods take its lock in Python code (`with self._condition`), where a KeyboardInterrupt can come
# between the lock's acquisition and the block: the lock stays held, and the job's thread waits for it for good when
# it sets the result (the interpreter's exit then waits for that thread). A waiting main thread therefore only ever
# touches a job's future with SIGINT noted, and waits on a lock of its own that the future's end releases.

_noted = []


def _note_interrupt(signum, frame):
    _noted.append(signum)


def _with_interrupts_noted(call, *args):
    """`call(*args)` (short, never a wait) with SIGINT noted on the main thread; a noted interrupt is sent to the
    program's handler once it has returned."""
    previous = signal.getsignal(signal.SIGINT)
    if not callable(previous) or previous is _note_interrupt or threading.current_thread() is not threading.main_thread():
        return call(*args)
    signal.signal(signal.SIGINT, _note_interrupt)
    try:
        return call(*args)
    finally:
        if signal.getsignal(signal.SIGINT) is _note_interrupt:
            signal.signal(signal.SIGINT, previous)
        if _noted:
            _noted.clear()
            _thread.interrupt_main()  # raised at the next instruction


# An interrupt whose handler is tripped just before a lock's wait begins, or on another thread, does not wake the
# wait: the main thread waits in slices, and its handlers run between them.
_SIGNAL_SLICE = 0.05


def _ended(fut, timeout):
    """Waits until the job of `fut` has ended, at most `timeout` seconds (None: no limit); true when it has."""
    gate = _thread.allocate_lock()
    gate.acquire()
    _with_interrupts_noted(fut.add_done_callback, lambda _fut: gate.release())
    if threading.current_thread() is not threading.main_thread():
        return gate.acquire(timeout=-1 if timeout is None else min(timeout, threading.TIMEOUT_MAX))
    deadline = None if timeout is None else time.monotonic() + timeout
    while True:
        left = _SIGNAL_SLICE if deadline is None else min(_SIGNAL_SLICE, max(0.0, deadline - time.monotonic()))
        if gate.acquire(timeout=left):
            return True
        if deadline is not None and time.monotonic() >= deadline:
            return False


class CalibrationResult:
    """What a calibration scan suggests next, and the parameters it found."""

    def __init__(self, suggested_calibration_level=100, parameters=None):
        self.suggested_calibration_level = suggested_calibration_level
        self.parameters = {} if parameters is None else parameters


class Program:
    """The program record of a run."""

    def __init__(self, args, kwds):
        self.steps = []
        self.side_effects = {}
        self.snapshot = None
        self.with_feedback = False
        self.task_arguments = (args, kwds)
        self.shots = None
        self.signal = None

    def __getstate__(self):
        """The record as stored with the result of a task in its own debug mode: plain data, each step's frame
        as a mapping of what it compiled and fetched (its futures, which hold locks, stay behind)."""
        state = dict(self.__dict__)
        state["steps"] = [_frame_state(frame) for frame in list(self.steps)]
        state["side_effects"] = dict(self.side_effects)
        return state


_FRAME_FIELDS = ("cmds", "circuit", "context", "code", "data_map", "flushed")


def _frame_state(frame):
    """A step frame as plain data: its compiled fields, and its scan step's position and result (anything else
    the steps hold is kept as it is)."""
    if not all(hasattr(frame, name) for name in _FRAME_FIELDS):
        return frame
    state = {name: getattr(frame, name) for name in _FRAME_FIELDS}
    step = getattr(frame, "step", None)
    if isinstance(step, StepStatus):
        state["step"] = {"iteration": step.iteration, "pos": step.pos, "kwds": step.kwds, "result": step.result}
    else:
        state["step"] = step
    return state


class RunState:
    """The run state of a task."""

    def __init__(self, args, kwds):
        self.id = None
        self.user = None
        self.system_info = None
        self.status = "not submited"
        self._status_lock = threading.Lock()
        self.threads = {}
        self.prog = Program(args, kwds)
        self.compiled_step = 0
        self.finished_step = 0
        self.progress = Progress()
        self.dataset = Tracker()
        self.at = 0
        self.started_time = None
        self.finished_time = None
        self.dry_run = False
        self.keep_last_status = False
        self.record = None


class Task(_BaseTask):
    """A task: an application run with its arguments (see the module's documentation)."""

    task_priority = 20
    toserver = False
    large_data = False
    debug_mode = False
    reshape_record = False
    no_record = False

    def __init_subclass__(cls, **kw):
        super().__init_subclass__(**kw)
        _apps[cls.__name__] = cls

    def __init__(self, *args, **kwds):
        self.name = type(self).__name__
        self.args = args
        self.kwds = kwds
        self.parent = None
        self.calibration_level = kwds.get("calibration_level", 0)
        self.runtime = RunState(args, kwds)
        self._init_hooks = []
        self._hooks = []
        self._dataframe_hooks = []
        self._final_hooks = []
        self._order = next(_order)
        self._kernel = None
        self._cfg = None
        self._cfg_source = None

    def __repr__(self):
        return f"{type(self).__name__}(id={self.id!r}, status={self.status!r})"

    # -- identity, order, state ------------------------------------------------------------------------------

    @property
    def id(self):
        return self.runtime.id

    @property
    def status(self):
        return self.runtime.status

    @property
    def record_id(self):
        return self.runtime.record

    def __lt__(self, other):
        if not isinstance(other, Task):
            return NotImplemented
        return (self.task_priority, self._order) < (other.task_priority, other._order)

    def is_children_of(self, task):
        return self.parent == task.id

    @property
    def cfg(self):
        snapshot = self.runtime.prog.snapshot
        if self._cfg is None or self._cfg_source is not snapshot:
            cfg = ConfigTree(snapshot)
            cfg._history = ConfigTree(snapshot)
            self._cfg, self._cfg_source = cfg, snapshot
        return self._cfg

    def _set_kernel(self, kernel, level):
        self._kernel = kernel

    # -- running ---------------------------------------------------------------------------------------------

    def _kernel_module(self):
        if self._kernel is None:
            from . import taskkernel

            return taskkernel
        return self._kernel

    def _open_record(self):
        with self._kernel_module().session() as session:
            record = Record(name=str(self.name))
            session.add(record)
            session.flush()
            key = record.id
        # Only a committed row is the task's record: the run job may store into it at any moment.
        self.runtime.record = key

    def _start_record(self):
        """Starts storing the task's record on a thread of its own; the future ends once it is committed."""
        return _record_openers().submit(self._open_record)

    def main(self):
        """Walks the scan and runs each step while the task's record is stored, and returns once it is."""
        opening = None if self.no_record else self._start_record()
        stored = False
        try:
            for item in expand_task(self):
                if opening is not None and not stored and opening.done():
                    opening.result()  # a record that could not be stored stops the walk at once
                    stored = True
                if isinstance(item, StepStatus):
                    self.run_step(item)
        except BaseException:
            if opening is not None:
                _wait_futures([opening])
            raise
        if opening is not None:
            opening.result()

    def run_step(self, step):
        """Builds the commands of one scan step (in the step's turn): nothing by default."""

    def result(self, reshape=False):
        """The fetched step results in step order."""
        return {"data": self.runtime.dataset.results()}

    def cancel(self):
        """Stops the task's jobs; a task that has not started ends "cancelled"."""
        runtime = self.runtime
        for _fut, kill_event in list(runtime.threads.values()):
            kill_event.set()
        with runtime._status_lock:
            ended = "run" not in runtime.threads and runtime.status in _UNSTARTED
            if ended:
                runtime.status = "cancelled"
        if ended:
            runtime.progress.finish(False)

    def join(self, timeout=None):
        """Waits until the run job has ended; true unless `timeout` seconds passed first."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            threads = self.runtime.threads
            run = threads.get("run")
            if run is not None:
                return _ended(run[0], None if deadline is None else max(0.0, deadline - time.monotonic()))
            if self.status in _FINAL:
                return True
            if deadline is not None and time.monotonic() >= deadline:
                return False
            # A feedback program has no run job: it sets its final status itself, on its compile job, which ends
            # right after; the wait ends with that job. Otherwise the job has not started yet.
            job = threads.get("compile") if self.runtime.prog.with_feedback else None
            if job is not None and not _with_interrupts_noted(job[0].done):
                _ended(job[0], None if deadline is None else max(0.0, deadline - time.monotonic()))
            else:
                time.sleep(0.002)

    # -- calibration interface -------------------------------------------------------------------------------

    def check(self, lastest=False):
        return 0

    def depends(self):
        return []

    def check_level(self):
        return 90

    def analyze(self, result):
        return CalibrationResult()


class RunCircuits(Task):
    """Runs circuits: one scan step per circuit."""

    def __init__(self, *args, **kwds):
        super().__init__(*args, **kwds)
        self.circuits = kwds.get("circuits", [])
        for name in ("shots", "signal", "arch"):
            if kwds.get(name) is not None:
                setattr(self, name, kwds[name])

    def scan_range(self):
        return {"loops": [{"index": list(range(len(self.circuits)))}]}

    def run_step(self, step):
        frame = self.current_compiled_step()
        frame.cmds.extend(self.kwds.get("cmds") or [])
        cfg = self.kwds.get("cfg")
        if cfg is None:
            cfg = self.cfg
        elif isinstance(cfg, dict):
            cfg = ConfigTree(cfg)
        exec_circuit(self, self.circuits[step.kwds["index"]], self.kwds.get("lib"), cfg, self.signal)


def register_lookup(lookup):
    """Adds `lookup(name)`, which answers the task class of that name or None, to the factory's look-ups of the
    names it has no application for. The node engine registers its node classes so when it is loaded."""
    if lookup not in _lookups:
        _lookups.append(lookup)


def _application(name):
    """The task class named `name`: an application defined so far, else what a registered look-up answers."""
    cls = _apps.get(name)
    if cls is None:
        for lookup in _lookups:
            cls = lookup(name)
            if cls is not None:
                break
        else:
            raise KeyError(f"No application named {name!r} is defined: pass a Task subclass, or import the module "
                           f"that defines it first (the calibration nodes: import velmora.tessel_tools.overseer.calgraph)")
    return cls


def create_task(spec):
    """Makes a task from one triple (app, args, kwds); the task keeps copies of the arguments."""
    app, args, kwds = spec
    cls = _application(app) if isinstance(app, str) else app
    return cls(*tuple(args), **dict(kwds))
