"""Plain-Python peers of the graph constraint runner, written from its description as a Python
developer would, with the same is_equal, flatten_dict, get_subgraph and extract_graph (its reads and
writes by dotted key are the plain-Python constraint manager's).

`GraphRunner` waits on blocking queues (the worker on its task queue, a propagation on the result
queue, both taking one result per pass). `LiteralGraphRunner` is the description taken to the
letter: both sides poll the queues' sizes in loops without pause, so its worker keeps a core busy for
the life of the process; run it in a process of its own.
"""

import asyncio
import logging
from graphlib import TopologicalSorter
from queue import Queue
from threading import Thread

import peers_config
from velmora.tessel_tools.core._nesttools import flatten_dict
from velmora.tessel_tools.core._topology import extract_graph, get_subgraph

log = logging.getLogger("peers_graphrunner")


def blocking_worker(task_queue, result_queue, executor=None):
    while True:
        func, args, kwds = task_queue.get()
        result = func(*args, **kwds)
        task_queue.task_done()
        result_queue.put(result)


def literal_worker(task_queue, result_queue, executor=None):
    while True:
        if task_queue.qsize() == 0:
            continue
        func, args, kwds = task_queue.get()
        result = func(*args, **kwds)
        task_queue.task_done()
        result_queue.put(result)


def creat_task(deps, func, targets, cons_manager):
    def evaluate(args):
        if asyncio.iscoroutinefunction(func):
            value = asyncio.run(func(*args))
        else:
            value = func(*args)
        return dict(zip(targets, value))

    def task_func(*args, **kwds):
        if None in args:
            log.warning(__name__ + " WARNING: " + ", ".join(f"{d} is {v}" for d, v in zip(deps, args)))
            try:
                return evaluate(args)
            except Exception as e:  # noqa: BLE001
                log.warning(f"{__name__} WARNING: {e}")
                return {}
        return evaluate(args)

    return (deps, targets), (task_func, tuple(cons_manager.get(dep) for dep in deps), {})


class GraphRunner:
    worker = staticmethod(blocking_worker)

    def __init__(self, container, constrains=[], delimiter=".", executor=None):  # noqa: B006
        self.container = container
        self.delimiter = delimiter
        constrains_dict, tar_dict = {}, {}
        for deps, func, targets in constrains:
            if isinstance(func, str):
                func = eval(func)
            if isinstance(targets, str):
                targets = (targets,)
                func = self._wrap(func)
            constrains_dict[(deps, targets)] = (deps, func, targets)
            for target in targets:
                assert target not in tar_dict, f"The target '{target}' appears repeatedly in multiple constrain items"
                tar_dict[target] = (deps, targets)
        self.constrains_dict = constrains_dict
        self.tar_dict = tar_dict
        self.graph_forward, self.graph_backward = extract_graph(constrains)
        self.static_order = list(TopologicalSorter(self.graph_forward).static_order())
        self.task_queue = Queue()
        self.result_queue = Queue()
        self.Thread = Thread(target=self.worker, args=(self.task_queue, self.result_queue, executor), daemon=True)
        self.Thread.start()

    @staticmethod
    def _wrap(func):
        if asyncio.iscoroutinefunction(func):
            async def wrapper(*args, **kwargs):
                return (await func(*args, **kwargs),)
        else:
            def wrapper(*args, **kwargs):
                return (func(*args, **kwargs),)
        return wrapper

    # written as the constraint manager's own
    _set = peers_config.ConsManager._set
    get = peers_config.ConsManager.get

    def set(self, key, value, check=True):
        written = self._set(key, value, check=check)
        if written:
            self.exec_dag([key])
        return written

    def update(self, d, check=True):
        changed = [k for k, v in flatten_dict(d, self.delimiter).items() if self._set(k, v, check=check)]
        self.exec_dag(changed)

    def exec_dag(self, keys_changed):
        changed = set(keys_changed) & set(self.static_order)
        sorter = TopologicalSorter(get_subgraph(changed, graph_backward=self.graph_backward))
        sorter.prepare()
        pending = 0
        n = 0
        while sorter.is_active():
            tasks = {}
            for node in sorter.get_ready():
                if n == 0:
                    sorter.done(node)
                else:
                    deps, func, targets = self.constrains_dict[self.tar_dict[node]]
                    key, task = creat_task(deps, func, targets, self)
                    tasks[key] = task
            for task in tasks.values():
                self.task_queue.put(task)
                pending += 1
            if self._has_result(pending):
                result = self.result_queue.get()
                self.result_queue.task_done()
                pending -= 1
                for target, value in result.items():
                    self._set(target, value, check=False)
                    sorter.done(target)
            n += 1

    def _has_result(self, pending):
        return pending > 0


class LiteralGraphRunner(GraphRunner):
    worker = staticmethod(literal_worker)

    def _has_result(self, pending):
        return not self.result_queue.empty()
