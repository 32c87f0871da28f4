"""The compile worker: a process of its own that runs the simulated executor's compile jobs one at a time.

The executor starts each worker as a fresh interpreter (``python -c BOOT sys.path job-fd result-fd preload``),
never as a fork of its own process and never through ``multiprocessing``: a worker imports only this module, the
modules of ``preload`` and whatever unpickling a job needs, so it never imports or runs the parent's ``__main__``
(a script with or without a main guard, a notebook), and it needs nothing of the parent's threads or locks.
``preload`` (see ``preloaded``) names NumPy when the parent has it loaded: the configurations and sweeps that jobs
carry hold NumPy's numbers, and a worker imports it on a thread of its own as soon as it starts, instead of in the
middle of the first job that carries one (a few hundred milliseconds). A module that fails to import there is
imported again, with its error, by the job that needs it.

Both pipes carry messages of an 8-byte big-endian length and a pickle. A job is ``(func, args, kwds)``; the
answer is ``(True, value)`` or ``(False, exception, traceback text)``. Jobs run on the worker's main thread, so
a job may install signal handlers (the kernel's compile entry installs one that ignores SIGINT). The worker
ignores SIGINT from the start as well: a Ctrl-C in the terminal reaches the whole process group, and a worker
must not die of it, nor print a traceback. The executor starts it with SIGINT blocked (a handler does not pass
through exec, a blocked signal does), so that none reaches the interpreter's start-up; ``serve`` ignores SIGINT
and only then unblocks it, which discards one that came meanwhile.

The worker ends when the parent's end of the job pipe closes: at once, even in the middle of a job, because
the parent has shut the pool down, exited or been killed. So no worker outlives its parent and keeps the
parent's standard output and error open.
"""

import importlib
import os
import pickle
import select
import signal
import struct
import sys
import threading
import traceback

HEADER = struct.Struct("!Q")

# The worker's command line: the parent's module path first, then this module.
BOOT = (
    "import json, sys; sys.path[:] = json.loads(sys.argv[1]); "
    "from velmora.kernel._compile_worker import serve; "
    "serve(int(sys.argv[2]), int(sys.argv[3]), json.loads(sys.argv[4]))"
)

# Modules a worker imports as it starts when the parent has them loaded.
PRELOAD = ("numpy",)


def preloaded():
    """The modules of ``PRELOAD`` that this process has loaded, for a worker it starts."""
    return [name for name in PRELOAD if name in sys.modules]


class RemoteTraceback(Exception):
    """The traceback of a job that failed in a worker, set as its exception's cause."""

    def __str__(self):
        return self.args[0]


def read_message(stream):
    """The next message's bytes, or None at the end of the stream (also in the middle of a message)."""
    head = stream.read(HEADER.size)
    if len(head) < HEADER.size:
        return None
    (size,) = HEADER.unpack(head)
    payload = stream.read(size)
    return payload if len(payload) == size else None


def write_message(stream, payload):
    stream.write(HEADER.pack(len(payload)))
    stream.write(payload)
    stream.flush()


def _watch_parent(job_fd):
    # A pipe's read end reports a hang-up once no process holds its write end: only the parent holds it.
    poller = select.poll()
    poller.register(job_fd, 0)
    while True:
        for _fd, event in poller.poll():
            if event & (select.POLLHUP | select.POLLERR | select.POLLNVAL):
                os._exit(0)


def _failure(exc):
    text = "".join(traceback.format_exception(exc))
    try:
        return pickle.dumps((False, exc, text), pickle.HIGHEST_PROTOCOL)
    except Exception as unpicklable:  # noqa: BLE001 - the job's error still reaches the parent, as text
        error = RuntimeError(f"the compile job failed with an error that cannot be handed back "
                             f"({type(unpicklable).__name__}: {unpicklable})")
        return pickle.dumps((False, error, text), pickle.HIGHEST_PROTOCOL)


def run_job(payload):
    """Runs one pickled job and answers the pickled answer."""
    try:
        func, args, kwds = pickle.loads(payload)
        value = func(*args, **kwds)
    except BaseException as exc:  # noqa: BLE001 - every end of a job, an exit request included, is its answer
        return _failure(exc)
    try:
        return pickle.dumps((True, value), pickle.HIGHEST_PROTOCOL)
    except Exception as exc:  # noqa: BLE001 - a result that does not pickle fails the job
        return _failure(exc)


def _preload(names):
    for name in names:
        try:
            importlib.import_module(name)
        except Exception:  # noqa: BLE001 - a job that needs the module imports it again and fails with why
            pass


def serve(job_fd, result_fd, preload=()):
    """The worker's loop: reads a job, runs it, writes its answer, until the job pipe ends. The modules of
    `preload` are imported meanwhile, on a thread of their own."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})
    threading.Thread(target=_watch_parent, args=(job_fd,), name="compile-worker-watch", daemon=True).start()
    if preload:
        threading.Thread(target=_preload, args=(list(preload),), name="compile-worker-preload", daemon=True).start()
    jobs = os.fdopen(job_fd, "rb")
    answers = os.fdopen(result_fd, "wb")
    while True:
        payload = read_message(jobs)
        if payload is None:
            break
        answer, payload = run_job(payload), None
        try:
            write_message(answers, answer)
        except OSError:  # the parent is gone
            break
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(0)
