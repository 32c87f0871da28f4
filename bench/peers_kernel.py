"""A plain-Python task kernel, written from the same algorithms as velmora's: submission, the main loop and task
start, step feeding, result fetching, save marks and the run job, with the literal pauses (1 s when idle, 0.1 s
when the stack holds a task back, 1 s after a pass of the run job that fed nothing). It uses the same outside
pieces as velmora's kernel (the scan's `wait_compile_finish`, the executor, the task and its progress), so the
difference between the two is the kernel's own work.

Made with `waking=True` it waits as velmora's kernel does: a pause ends early when there is work. The main loop's
pauses wait on an event that a submission and a run job's end set; a run job's pauses wait on an event of its
task's compile-job kill event, which the scan's test of that kill event (once per scan item) and the compile
job's end set. The pauses keep their lengths as the most they last.
"""

import queue
import threading
import time

from glyphcomp import WRITE
from tidemark.dicttree import NOTSET


class KillEvent(threading.Event):
    """A compile job's kill event whose test and whose job's end wake the task's run job."""

    def __init__(self):
        super().__init__()
        self._wake = threading.Event()

    def is_set(self):
        self._wake.set()
        return super().is_set()

    def set(self):
        super().set()
        self._wake.set()

    def _job_done(self, future):
        self._wake.set()


class PlainKernel:
    def __init__(self, executor, waking=False):
        self.executor = executor
        self.waking = waking
        self.wake = threading.Event()
        self.queue = queue.PriorityQueue()
        self.stack = []
        self.lock = threading.Lock()
        self.debug_mode = False
        self.thread = threading.Thread(target=self.submit_loop, args=(self.queue, self.stack, self.lock), daemon=True)
        self.stopped = False

    def pause(self, seconds):
        """The main loop's pause."""
        if self.waking:
            self.wake.wait(seconds)
            self.wake.clear()
        else:
            time.sleep(seconds)

    def run_pause(self, task):
        """A run job's pause after a pass that fed nothing."""
        if self.waking:
            wake = task.runtime.threads["compile"][1]._wake
            wake.wait(1)
            wake.clear()
        else:
            time.sleep(1)

    # -- submission ---------------------------------------------------------------------------------------------

    def task_compile_thread(self, task, kill_event):
        task.runtime._kill_event = kill_event
        task.main()

    def submit(self, task, dry_run=False, config=None):
        runtime = task.runtime
        self.executor._state_caches.clear()
        with runtime._status_lock:
            if task.status != "not submited":
                raise RuntimeError(f"Task({task.id}, status={task.status}) has been submited!")
        runtime.prog.snapshot = self.executor.cfg.export() if config is None else config
        with runtime._status_lock:
            kill_event = KillEvent() if self.waking else threading.Event()
            fut = self.executor.thread_pool.submit(self.task_compile_thread, task, kill_event)
            runtime.threads["compile"] = (fut, kill_event)
            if self.waking:
                fut.add_done_callback(kill_event._job_done)
            runtime.status = "compiling"
        if dry_run:
            runtime.dry_run = True
            return task
        self.queue.put_nowait(task)
        self.wake.set()
        return task

    # -- main loop -----------------------------------------------------------------------------------------------

    def submit_loop(self, task_queue, current_stack, stack_lock):
        while not self.stopped:
            with stack_lock:
                if current_stack:
                    top = current_stack.pop()
                    if top.status in ("cancelled", "failed", "finished"):
                        for _fut, kill_event in top.runtime.threads.values():
                            kill_event.set()
                    elif "run" in top.runtime.threads and top.runtime.threads["run"][0].running():
                        current_stack.append(top)
            try:
                task = task_queue.get_nowait()
            except queue.Empty:
                self.pause(1)
                continue
            if task.status == "cancelled":
                continue
            if 0 < task.runtime.at and task.runtime.at > time.time():
                task_queue.put_nowait(task)
                self.pause(1)
                continue
            with stack_lock:
                if not current_stack or task.is_children_of(current_stack[-1]):
                    self._submit(task, current_stack)
                    continue
            task_queue.put_nowait(task)
            self.pause(0.1)

    def _submit(self, task, current_stack):
        with task.runtime._status_lock:
            task.runtime.status = "submiting"
        current_stack.append(task)
        task.runtime.started_time = time.time()
        kill_event = threading.Event()
        fut = self.executor.thread_pool.submit(self.task_run_thread, task, kill_event, self.executor)
        task.runtime.threads["run"] = (fut, kill_event)
        if self.waking:
            fut.add_done_callback(lambda f: self.wake.set())

    # -- steps ---------------------------------------------------------------------------------------------------

    def _exec_hooks(self, task, step, executor, hooks, **kwds):
        for hook in hooks:
            hook(task, step, executor, **dict(kwds))
        time.sleep(0.01)

    def _feed_step(self, task, feed_step, executor):
        from velmora.kernel.taskkernel.scan import wait_compile_finish

        frame = task.runtime.prog.steps[feed_step]
        wait_compile_finish(task, frame)
        cmds, data_map = frame.cmds, frame.data_map
        extra = {"dataMap": data_map}
        while True:
            answer = executor.feed(task.id, feed_step, cmds, extra, priority=task.task_priority, name=task.name,
                                   next_feed_time=30)
            if answer == 0 and feed_step == 0:
                with task.runtime._status_lock:
                    task.runtime.status = "pending"
                time.sleep(1)
                continue
            if answer == 1:
                with task.runtime._status_lock:
                    task.runtime.status = "submiting"
                if not self.debug_mode:
                    frame.data_map = {}
                    frame.code = None
                    frame.context = {}
                    if task.large_data:
                        frame.circuit = []
                        frame.cmds = []
                return
            raise RuntimeError(f"Failed to feed {task.name}({task.id}), Executor busy.")

    def _fetch_data(self, task, executor):
        runtime = task.runtime
        skip = runtime.finished_step
        additional = executor.fetch(task.id, skip)
        if isinstance(additional, str):
            additional = []
        for step, (result, frame) in enumerate(zip(additional, runtime.prog.steps[skip:]), start=skip):
            frame.fut.set_result(result if self.debug_mode else None)
            frame.step.feed(result, store=True)
            if task._dataframe_hooks:
                self._exec_hooks(task, step, executor, task._dataframe_hooks, prog_frame=frame, dataframe=result)
            runtime.finished_step += 1
            runtime.progress.goto(runtime.finished_step)
        return runtime.finished_step

    def _save_data(self, task, temp=False, last_time=None, flush_time=None, saved_step=0):
        now = time.time()
        if temp:
            if now - last_time > flush_time:
                return now, task.runtime.finished_step
            return last_time, saved_step
        return last_time, saved_step

    def clean_side_effects(self, task, executor, keep_last_status=False):
        if keep_last_status:
            return None
        cmds = [WRITE(address, value) for address, value in task.runtime.prog.side_effects.items()
                if not (isinstance(value, tuple) and len(value) == 2 and value[0] is NOTSET)]
        return executor.feed(task.id, -2, cmds, priority=task.task_priority, name=task.name, next_feed_time=0)

    # -- run job -------------------------------------------------------------------------------------------------

    def task_run_thread(self, task, kill_event, executor):
        runtime = task.runtime
        feed_step, feed_more, feed_finished, side_effect_cleared = 0, True, False, False
        last_save_time, saved_step = time.time(), 0
        priority = task.task_priority
        user = "pelrith" if priority == 15 else "marrowick" if priority == 25 else "orrindale"
        circuits = getattr(task, "circuits", [])
        executor.create_task(task.id, {"priority": priority, "user": user, "name": f"data:/{task.name}",
                                       "circuit": circuits})
        if task._init_hooks:
            self._exec_hooks(task, 0, executor, task._init_hooks)
        try:
            while True:
                if kill_event.is_set():
                    with runtime._status_lock:
                        runtime.status = "cancelled"
                    runtime.progress.finish(False)
                    break
                compile_fut = runtime.threads["compile"][0]
                if not feed_finished and feed_step >= runtime.compiled_step and not compile_fut.running():
                    self.clean_side_effects(task, executor, runtime.keep_last_status)
                    feed_more, feed_finished, side_effect_cleared = False, True, True
                    with runtime._status_lock:
                        if task.status in ("submiting", "pending", "compiling"):
                            runtime.status = "running"
                elif feed_finished:
                    feed_more = False
                elif compile_fut.running() and (feed_step >= len(runtime.prog.steps)
                                                or not runtime.prog.steps[feed_step].cmds):
                    feed_more = False
                elif task._hooks and feed_step > saved_step:
                    feed_more = False
                else:
                    feed_more = True
                    if task._hooks:
                        self._exec_hooks(task, feed_step, executor, task._hooks)
                    try:
                        self._feed_step(task, feed_step, executor)
                    except Exception as exc:  # noqa: BLE001 - printed and skipped
                        print("############ERRROR#############")
                        print("<task_run_thread : _feed_step>")
                        print(exc)
                    feed_step += 1
                n = self._fetch_data(task, executor)
                if n > saved_step:
                    last_save_time, saved_step = self._save_data(task, True, last_save_time, 10, saved_step)
                if feed_finished and runtime.finished_step >= runtime.compiled_step:
                    runtime.finished_time = time.time()
                    with runtime._status_lock:
                        runtime.status = "finished"
                    runtime.progress.finish(True)
                    break
                if not feed_more:
                    self.run_pause(task)
        except Exception:
            with runtime._status_lock:
                runtime.status = "failed"
            runtime.progress.finish(False)
            executor.free(task.id)
            raise
        finally:
            if task._final_hooks:
                self._exec_hooks(task, feed_step, executor, task._final_hooks)
            if not side_effect_cleared:
                self.clean_side_effects(task, executor, runtime.keep_last_status)
            self._save_data(task)
