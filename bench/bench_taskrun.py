"""Task kernel, second half: the run job per step, latency on an idle kernel, a queue of 100 tasks, and a captured
notebook cell on the database start-up makes.

The kernel starts once per process, so the figures are taken in a child interpreter (its HOME a temporary
folder), which reports them back as JSON:

- Per step: a 1,000-step task, compiled before the timing, run by `task_run_thread` on this thread against an
  always-ready executor, against the plain-Python run job of `peers_kernel` on an equal task. Both call the same
  outside pieces (the scan's merge, the executor, the task's scan steps, futures and progress); "outside calls
  alone" is a loop making only those calls, so velmora's time minus it is the kernel's own time per step.
- Idle kernel: from `submit` of a 10-step task to its start by the main loop, and to the end of its run job
  (instant compiler; the scan's flush pause of 1 ms per step included), against the plain-Python kernel waiting
  as velmora's does (pauses that a submission, a scan item or a job's end cut short), and against it with its
  fixed pauses.
- 100 tasks of 10 steps queued at once: the time until every run job has ended, and the peak of traced
  memory over that time.
- One captured notebook cell with 10,000 stored, on the engine start-up makes (write-ahead log, full sync),
  against a plain engine (one connection per thread, rollback journal), on disk and on a memory
  file system (where a commit's sync costs nothing).
"""

import json
import os
import pathlib
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent

CHILD = r'''
import gc, json, os, resource, shutil, sys, tempfile, threading, time, tracemalloc
from concurrent.futures import Future, ThreadPoolExecutor, wait

sys.path.insert(0, {here!r})
home = tempfile.mkdtemp(prefix="velmora-bench-kernel-", dir=os.environ.get("VELMORA_BENCH_TMP"))
os.environ["HOME"] = home

from glyphcomp import qcompile
from velmora.kernel.simulator import ConfigTree
from velmora.kernel.taskkernel import taskkernel as tk
from velmora.kernel.taskkernel.scan import wait_compile_finish
from peers_kernel import PlainKernel

DEVICE = {{"Q0": {{"channel": {{"I": "AWG.0", "Z": "AWG.1"}}, "probe": "M0"}},
          "Q1": {{"channel": {{"I": "AWG.2"}}, "probe": "M0"}}}}
CIRCUIT = [("X", "Q0"), ("Measure", "Q0")]
COMPILED = qcompile(CIRCUIT, cfg=DEVICE)


class ReadyExecutor:
    """Accepts every step and has its result ready at once; compiles instantly."""

    def __init__(self):
        self.cfg = ConfigTree(DEVICE)
        self.thread_pool = ThreadPoolExecutor(32)
        self._state_caches = {{}}
        self.ready = {{}}

    def apply(self, func, args, kwds):
        fut = Future()
        fut.set_result(COMPILED)
        return fut

    def create_task(self, task_id, info):
        self.ready[task_id] = []

    def feed(self, task_id, step, cmds, extra=None, priority=None, name=None, next_feed_time=30):
        if step >= 0:
            self.ready[task_id].append(step)
        return 1

    def fetch(self, task_id, skip):
        return self.ready[task_id][skip:]

    def free(self, task_id):
        pass

    def cancel(self):
        pass


def main():
    out = {{}}
    executor = ReadyExecutor()
    tk.bootstrap(executor, data_path=os.path.join(home, "data"))
    plain = PlainKernel(executor)
    plain.thread.start()
    waking = PlainKernel(executor, waking=True)
    waking.thread.start()

    def make(steps):
        task = tk.create_task("RunCircuits", (), {{"circuits": [CIRCUIT] * steps}})
        task.no_record = True
        return task

    def compiled(count, steps):
        tasks = [make(steps) for _ in range(count)]
        for task in tasks:
            tk.submit(task, dry_run=True)
        wait([t.runtime.threads["compile"][0] for t in tasks], 120)
        return tasks

    # -- per step ------------------------------------------------------------------------------------------------
    steps, rounds = 1000, 5

    def floor(task, kill_event, executor):
        # The outside calls of a run, in the run job's order, and nothing else.
        runtime = task.runtime
        executor.create_task(task.id, {{}})
        frames = runtime.prog.steps
        for step, frame in enumerate(frames):
            wait_compile_finish(task, frame)
            executor.feed(task.id, step, frame.cmds, {{"dataMap": frame.data_map}}, priority=20, name="RunCircuits",
                          next_feed_time=30)
            for result in executor.fetch(task.id, step):
                frame.fut.set_result(None)
                frame.step.feed(result, store=True)
                runtime.progress.goto(step + 1)
        executor.feed(task.id, -2, [], priority=20, name="RunCircuits", next_feed_time=0)
        executor.fetch(task.id, len(frames))
        runtime.progress.finish(True)

    runs = {{"velmora": tk.task_run_thread, "plain": plain.task_run_thread, "floor": floor}}
    best = {{name: [float("inf"), float("inf")] for name in runs}}
    for _ in range(rounds):
        tasks = dict(zip(runs, compiled(len(runs), steps)))
        for name, run in runs.items():
            gc.collect()
            gc.disable()
            t0, c0 = time.perf_counter(), time.thread_time()
            run(tasks[name], threading.Event(), executor)
            wall, cpu = time.perf_counter() - t0, time.thread_time() - c0
            gc.enable()
            if name != "floor" and tasks[name].status != "finished":
                raise RuntimeError(f"{{name}}: {{tasks[name].status}}")
            best[name] = [min(best[name][0], wall / steps), min(best[name][1], cpu / steps)]
    out["per_step"] = best

    # -- idle kernel -------------------------------------------------------------------------------------------
    def latency(submit, samples, rest):
        starts, ends = [], []
        for _ in range(samples):
            task = make(10)
            time.sleep(rest)  # the main loop is idle
            done = []
            t0 = time.time()
            submit(task)
            while "run" not in task.runtime.threads:
                time.sleep(0.0005)
            fut = task.runtime.threads["run"][0]
            fut.add_done_callback(lambda f: done.append(time.time()))
            fut.result(60)
            while not done:
                time.sleep(0.0005)
            if task.status != "finished":
                raise RuntimeError(task.status)
            starts.append(task.runtime.started_time - t0)
            ends.append(done[0] - t0)
        return {{"start": sorted(starts), "end": sorted(ends)}}

    out["idle"] = {{"velmora": latency(tk.submit, 20, 0.3), "waking": latency(waking.submit, 20, 0.3),
                   "plain": latency(plain.submit, 5, 0.3)}}

    # -- 100 queued tasks -----------------------------------------------------------------------------------------
    def queue_of(count, traced):
        tasks = [make(10) for _ in range(count)]
        gc.collect()
        if traced:
            tracemalloc.start()
        t0 = time.perf_counter()
        for task in tasks:
            tk.submit(task)
        for task in tasks:
            while "run" not in task.runtime.threads:
                time.sleep(0.001)
            task.runtime.threads["run"][0].result(120)
        total = time.perf_counter() - t0
        peak = tracemalloc.get_traced_memory()[1] if traced else None
        if traced:
            tracemalloc.stop()
        if any(t.status != "finished" for t in tasks):
            raise RuntimeError("a queued task did not finish")
        return total, peak

    out["queue"] = {{"time": min(queue_of(100, False)[0] for _ in range(3)), "peak": queue_of(100, True)[1],
                    "maxrss_kb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}}

    # -- a captured notebook cell ----------------------------------------------------------------------------------
    from sqlalchemy import create_engine, event
    from sqlalchemy.orm import sessionmaker
    from sqlalchemy.pool import SingletonThreadPool
    from bench_notebookhooks import _notebook_with_cells
    from velmora.storage import notebookhooks
    from velmora.storage.models import create_tables

    def write_ahead(dbapi_connection, record):
        cursor = dbapi_connection.cursor()
        cursor.execute("PRAGMA journal_mode=WAL")
        cursor.execute("PRAGMA synchronous=FULL")
        cursor.close()

    def first_engine(folder):
        return create_engine("sqlite:///" + os.path.join(folder, "first.db"), poolclass=SingletonThreadPool,
                             connect_args={{"check_same_thread": False}})

    def startup_engine(folder):
        # The engine start-up makes, made again in another folder.
        engine = create_engine("sqlite:///" + os.path.join(folder, "tidemark.db"),
                               connect_args={{"check_same_thread": False}})
        event.listen(engine, "connect", write_ahead)
        return engine

    def captured_cell(engine):
        create_tables(engine)
        notebookhooks.set_sessionmaker(sessionmaker(bind=engine))
        notebook_id, history = _notebook_with_cells(engine, 10_000)
        setattr(notebookhooks, "__current_notebook_id", notebook_id)
        setattr(notebookhooks, "__current_cell_id", None)
        notebookhooks.get_inputCells = lambda history=history: history
        times = []
        for i in range(60):
            t0 = time.perf_counter()
            notebookhooks.autosave_cells(None)
            history.append(f"cell = {{i}}")
            notebookhooks.update_timestamp(None)
            times.append(time.perf_counter() - t0)
        return sorted(times)[len(times) // 2]

    shm = None
    cells = {{"disk": {{"velmora": captured_cell(tk.__dict__["__eng"]), "first": captured_cell(first_engine(home))}}}}
    if os.path.isdir("/dev/shm"):
        shm = tempfile.mkdtemp(prefix="velmora-bench-kernel-", dir="/dev/shm")
        cells["memory fs"] = {{"velmora": captured_cell(startup_engine(shm)),
                              "first": captured_cell(first_engine(shm))}}
    out["cell"] = cells
    plain.stopped = waking.stopped = True
    waking.wake.set()
    print("FIGURES " + json.dumps(out))
    for folder in (home, shm):
        if folder:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
'''


def figures():
    script = CHILD.format(here=str(HERE))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=900, env=env)
    if done.returncode != 0:
        raise RuntimeError(f"the kernel benchmark failed:\n{done.stdout}\n{done.stderr}")
    line = next(line for line in done.stdout.splitlines() if line.startswith("FIGURES "))
    return json.loads(line[len("FIGURES "):])


def _us(seconds):
    return f"{seconds * 1e6:.1f} us"


def _ms(seconds):
    return f"{seconds * 1e3:.1f} ms"


def run(suite):
    f = figures()
    ours, plain, floor = f["per_step"]["velmora"], f["per_step"]["plain"], f["per_step"]["floor"]
    suite.rows.append(("taskkernel", "run job per step, 1,000 steps, ready executor (wall)", ours[0],
                       {"plain Python, same work": plain[0], "outside calls alone": floor[0]}))
    suite.rows.append(("taskkernel", "run job per step, CPU of its thread", ours[1],
                       {"plain Python, same work": plain[1], "outside calls alone": floor[1]}))
    suite.figure("taskkernel", "kernel's own time per step (velmora minus outside calls)",
                 f"{_us(ours[0] - floor[0])} wall, {_us(ours[1] - floor[1])} CPU; plain Python "
                 f"{_us(plain[0] - floor[0])} wall; ratio {(plain[0] - floor[0]) / max(ours[0] - floor[0], 1e-9):.1f}x")
    idle = f["idle"]
    for what in ("start", "end"):
        v, w, p = idle["velmora"][what], idle["waking"][what], idle["plain"][what]
        case = "idle kernel: submit to start" if what == "start" else "idle kernel: 10-step task, submit to end"
        suite.rows.append(("taskkernel", f"{case} (median)", v[len(v) // 2], {
            "plain Python, same work (waits that end when there is work)": w[len(w) // 2],
            "plain Python, fixed pauses": p[len(p) // 2]}))
        suite.figure("taskkernel", f"{case}, range", f"{_ms(v[0])}-{_ms(v[-1])}; same work {_ms(w[0])}-{_ms(w[-1])}; "
                     f"fixed pauses {_ms(p[0])}-{_ms(p[-1])}")
    q = f["queue"]
    suite.figure("taskkernel", "100 queued 10-step tasks", f"{q['time']:.2f} s until every run job ended; traced "
                 f"peak {q['peak'] / 2**20:.1f} MiB; process peak RSS {q['maxrss_kb'] / 1024:.0f} MiB")
    for place, cell in f["cell"].items():
        case = f"one captured notebook cell, 10,000 stored, start-up's engine, {place} (median)"
        suite.rows.append(("taskkernel", case, cell["velmora"],
                           {"a plain engine (rollback journal)": cell["first"]}))


if __name__ == "__main__":
    sys.path.insert(0, str(HERE))
    from harness import Suite, render

    s = Suite()
    run(s)
    print(render(s))
