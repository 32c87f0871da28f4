"""Calibration supervisor: its own work over instant scripted node tasks, against the same six functions
written in plain Python (bench/peers_overseer.py).

- `calibrate` through 200 scans: every scan task is made, submitted, joined and analysed at once, its
  analysis scripted to suggest the levels 0, 0, 1, 1, ..., 98, 98, 99 and then 100.
- `maintain` of `RfUnitaryDRAG` at level 1 over the calibration graph of the node tables (75 node visits,
  every node valid): the dependency items are the tables' own, each node's check value lies above those of
  its dependencies, so no scan runs and nothing is written; 148 dependency tasks are made.

Both scripted cases run over the very same fakes, with `create_task`, `submit` and `update_parameters` replaced
on each module. A second peer makes the fakes' calls alone, in the supervisor's order, from a flat Python loop
with no decision between them: the floor that any supervisor calling these fakes pays.

- The same `maintain` through the real task kernel and the node engine: every node of the graph stamped valid
  (an accepted calibration at its level, dependencies first), so the kernel's `create_task` makes 148 node
  tasks and nothing is submitted; the package list of each new task's system information is the kernel's
  reused one. Beside it, the plain-Python supervisor on the same kernel, and one fresh package-list refresh
  (a child process of the installer, as the kernel would run without its reuse) times the number of tasks made.
"""

import functools
import pathlib
import subprocess
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).parent))
import peers_overseer as plain  # noqa: E402

from velmora.kernel.taskkernel import _overseer, taskkernel  # noqa: E402
from velmora.kernel.taskkernel import task as taskmod  # noqa: E402
from velmora.kernel.taskkernel.task import CalibrationResult  # noqa: E402
from velmora.tessel_tools.overseer import calgraph, model  # noqa: E402, F401  (calgraph fills the registry)

MODULES = {"velmora": _overseer, "plain": plain}
SERVICES = ("create_task", "submit", "update_parameters")


# --- calibrate: scan tasks that finish at once ------------------------------------------------------------

def suggestions(scans):
    """Suggestions that take `calibrate` from level 0 through `scans` scans: each level twice, then 100."""
    levels = [level for level in range(100) for _ in range(2)][: scans - 1] + [100]
    return [CalibrationResult(level, {"gate.rfUnitary.Q1.params.amp": 0.5}) for level in levels]


class ScanTask:
    status = "finished"

    def __init__(self, analysis):
        self.analysis = analysis

    def join(self):
        pass

    def result(self):
        return None

    def analyze(self, result):
        return self.analysis


class NodeTask:
    """A node task as the user made it: its application and stored arguments."""

    def __init__(self, name, level, kwds):
        self.name = name
        self.calibration_level = level
        self.runtime = ScanRuntime(((), kwds))

    def __str__(self):
        return f"{self.name}(calibration_level={self.calibration_level})"


class ScanRuntime:
    def __init__(self, arguments):
        self.prog = self
        self.task_arguments = arguments


class ScanWorld:
    """Scripted scans: each `create_task` makes a scan task whose analysis is the script's next result."""

    def __init__(self, script):
        self.script = script
        self.next = iter(script).__next__

    def rewind(self):
        self.next = iter(self.script).__next__

    def create_task(self, app, args, kwds):
        return ScanTask(self.next())

    def submit(self, task):
        return task

    def update_parameters(self, parameters):
        raise AssertionError("calibrate writes nothing")


# --- maintain: every node valid -------------------------------------------------------------------------

class ValidNode:
    def __init__(self, name, level, stamp, items):
        self.name = name
        self.calibration_level = level
        self.stamp = stamp
        self.items = items

    def check(self, lastest=False):
        return self.stamp

    def depends(self):
        return self.items


class GraphWorld:
    """The node tables' graph on one qubit: `create_task` answers the node of (name, level), every node valid."""

    def __init__(self, qubit="Q1"):
        self.nodes = {}
        self.made = 0
        self.qubit = qubit

    def node(self, name, level):
        key = (name, level)
        if key not in self.nodes:
            table = model.registry[name].cali_cfg[level]
            items = tuple((dep, (), {"calibration_level": kw["calibration_level"], "qubit": self.qubit})
                          for dep, kw in table["depends"])
            deps = [self.node(dep, kw["calibration_level"]) for dep, (), kw in items]
            stamp = 1 + max((d.stamp for d in deps), default=0)
            self.nodes[key] = ValidNode(name, level, stamp, items)
        return self.nodes[key]

    def create_task(self, app, args=(), kwds={}):  # noqa: B006 - never changed
        return self.nodes[app, kwds["calibration_level"]]

    def counting_create_task(self, app, args=(), kwds={}):  # noqa: B006
        self.made += 1
        return self.nodes[app, kwds["calibration_level"]]

    def submit(self, task):
        raise AssertionError("no scan: every node is valid")

    update_parameters = submit


def wire(world, create=None):
    for module in MODULES.values():
        module.create_task = create or world.create_task
        module.submit = world.submit
        module.update_parameters = world.update_parameters


@functools.lru_cache(None)
def visits(name, level):
    """Node visits of `maintain` from (name, level): itself and, again, each dependency along each path."""
    return 1 + sum(visits(dep, kw["calibration_level"]) for dep, kw in model.registry[name].cali_cfg[level]["depends"])


def run(suite):
    run_scripted(suite)
    run_kernel(suite)


def run_scripted(suite):
    saved = {(key, name): getattr(module, name) for key, module in MODULES.items() for name in SERVICES}
    try:
        world = ScanWorld(suggestions(200))
        wire(world)
        node = NodeTask("RfUnitaryAmplitude", 0, {"calibration_level": 0, "qubit": "Q1"})
        for module in MODULES.values():
            world.rewind()
            result = module.calibrate(node, 0)
            if result is not world.script[-1]:
                raise RuntimeError("calibrate did not run the script")
        counted = {}
        for key, module in MODULES.items():
            world.rewind()
            made = []
            module.create_task = lambda app, args, kwds: made.append(app) or ScanTask(world.next())
            module.calibrate(node, 0)
            counted[key] = len(made)
        if counted != {"velmora": 200, "plain": 200}:
            raise RuntimeError(f"scans made: {counted}")
        wire(world)

        def calibrate(module):
            def go():
                world.rewind()
                return module.calibrate(node, 0)
            return go

        def calibrate_floor():
            world.rewind()
            args, kwds = node.runtime.prog.task_arguments
            for _ in range(200):
                scan = world.submit(world.create_task(node.name, args, kwds))
                scan.join()
                int(scan.analyze(scan.result()).suggested_calibration_level)

        suite.compare("overseer", "calibrate through 200 instant scans", calibrate(_overseer),
                      {"plain Python": calibrate(plain), "the fakes' calls alone": calibrate_floor})

        graph = GraphWorld()
        top = graph.node("RfUnitaryDRAG", 1)
        if visits("RfUnitaryDRAG", 1) != 75:
            raise RuntimeError(f"{visits('RfUnitaryDRAG', 1)} node visits")
        wire(graph, graph.counting_create_task)
        for module in MODULES.values():
            graph.made = 0
            if module.maintain(top) is not top or graph.made != 148:
                raise RuntimeError(f"maintain made {graph.made} tasks")
        wire(graph)
        order = []  # the visited nodes, depth first, each with its dependency items

        def walk(node):
            for item in node.items:
                walk(graph.create_task(*item))
            order.append((node, node.items))

        walk(top)
        create = graph.create_task

        def maintain_floor():
            for node, items in order:
                node.depends()
                node.check(lastest=False)
                node.depends()
                for item in items:
                    create(*item)
                    create(*item).check()

        suite.compare("overseer", "maintain RfUnitaryDRAG at 1, 75 valid node visits", lambda: _overseer.maintain(top),
                      {"plain Python": lambda: plain.maintain(top), "the fakes' calls alone": maintain_floor})
    finally:
        for (key, name), value in saved.items():
            setattr(MODULES[key], name, value)


def stamp_valid(node, done):
    """Stamps `node` and everything it depends on as calibrated at their levels, dependencies first."""
    for item in node.depends():
        stamp_valid(taskmod.create_task(item), done)
    key = (node.name, node.calibration_level)
    if key not in done:
        done.add(key)
        node._stamp(node.calibration_level)


def pip_freeze():
    """A fresh package-list refresh: the installer's listing in a child process."""
    out = subprocess.run([sys.executable, "-m", "pip", "freeze"], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                         text=True, timeout=120, check=True).stdout
    return [line for line in out.split("\n") if line]


def run_kernel(suite):
    saved = {name: getattr(_overseer, name) for name in SERVICES}
    saved_repositories = getattr(taskkernel, "__repositories")
    try:
        setattr(taskkernel, "__repositories", {})  # no tracked repository
        taskkernel.get_installed_packages()  # the first listing fills the kernel's cache
        top = taskkernel.create_task("RfUnitaryDRAG", (), {"calibration_level": 1, "qubit": "Q1"})
        stamp_valid(top, set())
        made = []

        def counting(*item):
            made.append(item[0])
            return saved["create_task"](*item)

        def refuse(*args):
            raise RuntimeError("a valid graph submits and writes nothing")

        for module, maintain in ((_overseer, taskkernel.maintain), (plain, plain.maintain)):
            module.create_task, module.submit, module.update_parameters = counting, refuse, refuse
            made.clear()
            if maintain(top) is not top:
                raise RuntimeError("maintain did not answer the task")
            if len(made) != 148:
                raise RuntimeError(f"maintain made {len(made)} tasks")
            for name in SERVICES:
                setattr(module, name, saved[name])

        listed = taskkernel.get_installed_packages()
        own = taskkernel.get_installed_packages

        def unchecked():
            taskkernel.get_installed_packages = listed.copy  # the list handed over, the installation not looked at
            try:
                return taskkernel.maintain(top)
            finally:
                taskkernel.get_installed_packages = own

        ours, peers = suite.compare(
            "overseer", "kernel.maintain RfUnitaryDRAG at 1, all valid (148 tasks made, reused package list)",
            lambda: taskkernel.maintain(top),
            {"plain Python supervisor, same kernel": lambda: plain.maintain(top),
             "the same, package list handed over unchecked": unchecked}, number=1, repeat=5)
        refresh = min(_timed(pip_freeze) for _ in range(3))
        suite.rows[-1][3]["148 fresh package-list refreshes (pip freeze)"] = 148 * refresh
        suite.figure("overseer", "package list", f"one fresh refresh (pip freeze) {refresh * 1e3:.0f} ms; "
                     "the reuse checks of 148 tasks "
                     f"{(ours - peers['the same, package list handed over unchecked']) * 1e3:.0f} ms "
                     f"of maintain's {ours * 1e3:.0f} ms")
    finally:
        for name, value in saved.items():
            setattr(_overseer, name, value)
            setattr(plain, name, value)
        setattr(taskkernel, "__repositories", saved_repositories)
        model.forget()


def _timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start
