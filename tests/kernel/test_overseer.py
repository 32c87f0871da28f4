"""The calibration supervisor against scripted node tasks.

A `World` scripts a calibration graph by node name: each node's own check value, its dependency items, the level
of its check scan, and what each scan of it suggests (and how it ends). The world stands in for the kernel's
`create_task`, `submit` and `update_parameters` on the supervisor module and logs, in order, every task made for a
dependency, every scan submitted and every write.
"""

import subprocess
import sys
import textwrap
import types

import numpy as np
import pytest

from velmora.kernel.taskkernel import _overseer, taskkernel
from velmora.kernel.taskkernel.task import CalibrationResult, Task


class Node:
    """What one node of the graph answers. `suggest` lists the suggestions of its scans, in scan order; `statuses`
    how its scans end (finished when the list runs out)."""

    def __init__(self, check=-1, deps=(), check_level=90, suggest=(), statuses=(), parameters=None):
        self.check = check
        self.deps = list(deps)
        self.check_level = check_level
        self.suggest = list(suggest)
        self.statuses = list(statuses)
        self.parameters = parameters


class FakeTask:
    """A node task made by the world's `create_task`: it keeps a copy of its keywords, as the task factory does."""

    def __init__(self, world, app, args, kwds):
        self.world = world
        self.name = app
        self.node = world.nodes[app]
        kwds = dict(kwds)
        self.calibration_level = kwds.get("calibration_level", 0)
        self.runtime = types.SimpleNamespace(prog=types.SimpleNamespace(task_arguments=(args, kwds)))
        self.status = "not submited"
        self.analysed = False

    def __str__(self):
        return f"<{self.name} at {self.calibration_level}>"

    def check(self, *args, **kwargs):
        self.world.log.append(("check", self.name, args, kwargs))
        return self.node.check

    def depends(self):
        return [(name, (), {"calibration_level": level}) for name, level in self.node.deps]

    def check_level(self):
        return self.node.check_level

    def join(self):
        self.status = self.node.statuses.pop(0) if self.node.statuses else "finished"

    def result(self):
        return {"data": self.name}

    def analyze(self, result):
        assert result == {"data": self.name}
        self.analysed = True
        level = self.calibration_level
        params = self.node.parameters if self.node.parameters is not None else {f"{self.name}.value": level}
        return CalibrationResult(self.node.suggest.pop(0), params)


class World:
    def __init__(self, **nodes):
        self.nodes = nodes
        self.log = []
        self.scans = []

    def create_task(self, app, args=(), kwds={}):
        task = FakeTask(self, app, args, kwds)
        self.log.append(("create", app, task.calibration_level))
        return task

    def submit(self, task):
        self.log.append(("scan", task.name, task.calibration_level))
        self.scans.append(task)
        return task

    def update_parameters(self, parameters):
        self.log.append(("write", parameters))

    def task(self, name, level=0):
        """A node task made as a user makes one (not logged)."""
        return FakeTask(self, name, (), {"calibration_level": level})

    def events(self, *kinds):
        return [e for e in self.log if e[0] in kinds]


@pytest.fixture
def world(monkeypatch):
    """An empty world wired into the supervisor; a test adds its nodes."""
    w = World()
    for name in ("create_task", "submit", "update_parameters"):
        monkeypatch.setattr(_overseer, name, getattr(w, name))
    return w


# ---------------------------------------------------------------------------------------------
# The module


def test_module_body_binds_its_names_in_order():
    names = [n for n in vars(_overseer) if not n.startswith("__")]
    assert names == ["defaultdict", "submit", "update_parameters", "create_task", "CalibrationResult", "Task",
                     "CalibrationError", "check_state", "scan", "check_data", "calibrate", "maintain", "diagnose"]
    assert _overseer.submit is taskkernel.submit
    assert _overseer.update_parameters is taskkernel.update_parameters
    assert _overseer.create_task is taskkernel.create_task
    assert (_overseer.CalibrationResult, _overseer.Task) == (CalibrationResult, Task)
    from collections import defaultdict

    assert _overseer.defaultdict is defaultdict
    error = _overseer.CalibrationError
    assert error.__bases__ == (RuntimeError,)
    assert error.__doc__ == "\n    The error occurs in maintain under Overseer algorithm.\n    "
    assert (error.__module__, error.__qualname__) == ("velmora.kernel.taskkernel._overseer", "CalibrationError")


def run_child(script):
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr


def test_kernel_loads_without_the_supervisor_and_imports_it_when_maintain_is_called():
    run_child("""
        import sys
        from velmora.kernel.taskkernel import taskkernel
        name = "velmora.kernel.taskkernel._overseer"
        if name in sys.modules:
            raise SystemExit("the kernel imported the supervisor when it loaded")

        class Node:   # valid and without dependencies: nothing to do
            def check(self, lastest=False):
                return 0
            def depends(self):
                return []

        sys.modules[name] = None   # no supervisor to be had
        try:
            taskkernel.maintain(Node())
        except ModuleNotFoundError as exc:
            if str(exc) != f"import of {name} halted; None in sys.modules":
                raise SystemExit(f"wrong error: {exc}")
        else:
            raise SystemExit("maintain without a supervisor")
        del sys.modules[name]
        node = Node()
        if taskkernel.maintain(node) is not node or name not in sys.modules:
            raise SystemExit("maintain did not hand over")
    """)


def test_a_task_module_without_calibration_result_fails_the_import():
    run_child("""
        import sys
        from velmora.kernel.taskkernel import task
        del task.CalibrationResult
        try:
            from velmora.kernel.taskkernel import _overseer
        except ImportError as exc:
            if not str(exc).startswith("cannot import name 'CalibrationResult' from 'velmora.kernel.taskkernel.task'"):
                raise SystemExit(f"wrong error: {exc}")
        else:
            raise SystemExit("imported")
        if "velmora.kernel.taskkernel._overseer" in sys.modules:
            raise SystemExit("module left behind")
    """)


# ---------------------------------------------------------------------------------------------
# check_state


@pytest.mark.parametrize("own, deps, valid, made", [
    (-1, [10], False, 0),          # not valid: the dependencies are not looked at
    (-0.5, [], False, 0),
    (0, [], True, 0),              # no dependencies
    (50, [10, 60], False, 2),
    (50, [60, 10], False, 1),      # the first failing dependency ends the look
    (50, [10, 20], True, 2),
    (50, [0], False, 1),           # both comparisons are strict
    (50, [50], False, 1),
    (50, [-3, 20], False, 1),
])
def test_check_state(world, own, deps, valid, made):
    world.nodes["N"] = Node(check=own, deps=[(f"D{i}", 0) for i in range(len(deps))])
    for i, value in enumerate(deps):
        world.nodes[f"D{i}"] = Node(check=value)
    assert _overseer.check_state(world.task("N")) is valid
    assert len(world.events("create")) == made
    checks = world.events("check")
    assert checks[0] == ("check", "N", (), {"lastest": False})
    assert checks[1:] == [("check", f"D{i}", (), {}) for i in range(made)]


def test_check_state_looks_at_depends_only_when_the_node_is_valid(world):
    world.nodes["N"] = Node(check=-1)
    node = world.task("N")
    node.depends = lambda: pytest.fail("depends() called")
    assert _overseer.check_state(node) is False


# ---------------------------------------------------------------------------------------------
# scan and check_data


def test_scan_runs_the_node_again_at_the_level_and_keeps_the_level_in_its_keywords(world):
    world.nodes["N"] = Node(suggest=[7, 100])
    node = world.task("N", 3)
    args, kwds = node.runtime.prog.task_arguments
    kwds["qubit"] = "Q1"
    result = _overseer.scan(node, 12)
    assert result.suggested_calibration_level == 7
    assert node.runtime.prog.task_arguments == (args, {"calibration_level": 12, "qubit": "Q1"})
    assert node.runtime.prog.task_arguments[1] is kwds
    assert node.calibration_level == 3                      # the node task itself is not changed
    scan = world.scans[0]
    assert (scan.name, scan.calibration_level, scan.analysed) == ("N", 12, True)
    assert scan.runtime.prog.task_arguments[0] is args
    assert _overseer.check_data(node).suggested_calibration_level == 100
    assert world.events("scan") == [("scan", "N", 12), ("scan", "N", 90)]
    assert kwds["calibration_level"] == 90                  # the last scan's level


@pytest.mark.parametrize("status", ["failed", "cancelled", "running"])
def test_a_scan_that_did_not_finish_is_not_analysed(world, status):
    world.nodes["N"] = Node(suggest=[100], statuses=[status])
    node = world.task("N")
    with pytest.raises(_overseer.CalibrationError) as caught:
        _overseer.scan(node, 4)
    assert str(caught.value) == f"Scan <N at 4> of <N at 0> ended {status}."
    assert not world.scans[0].analysed


# ---------------------------------------------------------------------------------------------
# calibrate


@pytest.mark.parametrize("start, suggestions, levels", [
    (-5, [100], [0]),                   # clamped to 0 ... 100
    (250, [100], [100]),
    (7, [130], [7]),                    # 100 or more ends the loop at once
    (0, [99.7, 100], [0, 99]),          # the suggestion is converted with int()
    (0, [-0.5, 100], [0, 0]),           # -0.5 is 0, no bad data
    (0, [np.int64(5), "100"], [0, 5]),
    (0, [30, 30, 100], [0, 30, 30]),    # a level may be suggested twice
    (0, [30, 40, 30, 40, 101], [0, 30, 40, 30, 40]),
    (0, [0, 0, 100], [0, 0, 0]),        # the starting scan is not counted
])
def test_calibrate_steps_through_the_suggested_levels(world, start, suggestions, levels):
    world.nodes["N"] = Node(suggest=suggestions)
    result = _overseer.calibrate(world.task("N"), start)
    assert world.events("scan") == [("scan", "N", level) for level in levels]
    assert result is not None and result.suggested_calibration_level == suggestions[-1]
    assert [type(scan.calibration_level) for scan in world.scans] == [int] * len(levels)
    assert world.events("write") == []


@pytest.mark.parametrize("suggestions, scans, text", [
    ([-1], 1, "bad data for task <N at 0>, but all previous tasks were passed."),
    ([30, -2], 2, "bad data for task <N at 0>, but all previous tasks were passed."),
    ([30, 30, 30], 3, "Calibration <N at 0> failed, but all previous tasks were passed."),
    ([100.5, 100, 100], 1, None),      # 100 ends the loop before it could be counted three times
    ([5, 5, 6, 5], 4, "Calibration <N at 0> failed, but all previous tasks were passed."),
])
def test_calibrate_gives_up(world, suggestions, scans, text):
    world.nodes["N"] = Node(suggest=suggestions)
    if text is None:
        _overseer.calibrate(world.task("N"), 0)
    else:
        with pytest.raises(_overseer.CalibrationError) as caught:
            _overseer.calibrate(world.task("N"), 0)
        assert str(caught.value) == text
        assert caught.value.args == (text,)
    assert len(world.scans) == scans


def test_calibrate_runs_at_most_201_scans(world):
    suggestions = [level for level in range(100) for _ in range(2)] + [0]
    world.nodes["N"] = Node(suggest=suggestions)
    with pytest.raises(_overseer.CalibrationError, match="^Calibration <N at 0> failed"):
        _overseer.calibrate(world.task("N"), 0)
    assert len(world.scans) == 201


def test_calibrate_uses_the_modules_scan_and_error_at_call_time(world, monkeypatch):
    levels = []

    def scan(task, level):
        levels.append(level)
        return CalibrationResult(-1)

    class Replaced(Exception):
        pass

    monkeypatch.setattr(_overseer, "scan", scan)
    monkeypatch.setattr(_overseer, "CalibrationError", Replaced)
    world.nodes["N"] = Node()
    with pytest.raises(Replaced):
        _overseer.calibrate(world.task("N"), 2)
    assert levels == [2]


# ---------------------------------------------------------------------------------------------
# maintain


def test_maintain_goes_depth_first_and_writes_what_it_calibrated(world):
    # A depends on B at 1 and C at 0; B at 1 depends on C at 0, so C is maintained twice.
    world.nodes.update(
        A=Node(check=50, deps=[("B", 1), ("C", 0)], suggest=[130]),   # B's check of -1 makes A's state invalid
        B=Node(check=-1, deps=[("C", 0)], suggest=[2, 100]),          # check suggests 2: calibrated from its level 1
        C=Node(check=-1, suggest=[100, 100]),                          # check in order each time
    )
    node = world.task("A", 0)
    assert _overseer.maintain(node) is node
    assert world.events("scan", "write") == [
        ("scan", "C", 90),
        ("scan", "B", 90), ("scan", "B", 1), ("write", {"B.value": 1}),
        ("scan", "C", 90),
        ("scan", "A", 90),
    ]


def test_maintain_of_a_valid_node_maintains_its_dependencies_only(world):
    world.nodes.update(
        A=Node(check=50, deps=[("B", 0)]),          # valid: B's check value 10 lies between 0 and 50
        B=Node(check=10, deps=[("C", 0)], suggest=[100]),   # not valid: C's check value 0 is not above 0
        C=Node(check=0),                            # valid: no dependencies
    )
    _overseer.maintain(world.task("A"))
    assert world.events("scan", "write") == [("scan", "B", 90)]


@pytest.mark.parametrize("check_suggests, scans, writes", [
    (100, [90], []),
    (100.0, [90], []),
    (250, [90], []),
    (99, [90, 2], [{"p": 1}]),     # not in order: calibrated from the node's own level
    (-1, [90, 2], [{"p": 1}]),     # bad check data lead to a calibration too
])
def test_maintain_after_the_check_scan(world, check_suggests, scans, writes):
    world.nodes["N"] = Node(check=-1, suggest=[check_suggests, 100], parameters={"p": 1})
    _overseer.maintain(world.task("N", 2))
    assert [e[2] for e in world.events("scan")] == scans
    assert [e[1] for e in world.events("write")] == writes


def test_maintain_stops_at_a_failing_dependency(world):
    world.nodes.update(
        A=Node(deps=[("B", 0), ("C", 0)]),
        B=Node(suggest=[5, 5, 5, 5]),
        C=Node(suggest=[100]),
    )
    with pytest.raises(_overseer.CalibrationError, match=r"^Calibration <B at 0> failed"):
        _overseer.maintain(world.task("A"))
    assert {e[1] for e in world.events("scan")} == {"B"}
    assert world.events("write") == []


def test_maintain_submits_nothing_after_a_scan_that_did_not_finish(world):
    world.nodes.update(A=Node(deps=[("B", 0)], suggest=[100]), B=Node(suggest=[3, 100], statuses=["finished", "cancelled"]))
    with pytest.raises(_overseer.CalibrationError) as caught:
        _overseer.maintain(world.task("A"))
    assert str(caught.value) == "Scan <B at 0> of <B at 0> ended cancelled."
    assert world.events("scan", "write") == [("scan", "B", 90), ("scan", "B", 0)]


# ---------------------------------------------------------------------------------------------
# diagnose


@pytest.mark.parametrize("nodes, outcome, scans, writes", [
    ({"N": Node(suggest=[100])}, False, ["N90"], []),
    ({"N": Node(suggest=[100.0])}, False, ["N90"], []),
    ({"N": Node(suggest=[101, 100])}, True, ["N90", "N0"], ["N"]),        # only exactly 100 is in order
    ({"N": Node(suggest=[40, 100])}, True, ["N90", "N0"], ["N"]),         # recalibrated without its dependencies
    ({"N": Node(suggest=[-1])}, False, ["N90"], []),                       # bad data, no dependencies
    ({"N": Node(deps=[("D", 0), ("E", 0)], suggest=[-1]),                  # bad data, no dependency recalibrated
      "D": Node(suggest=[100]), "E": Node(suggest=[-1])}, False, ["N90", "D90", "E90"], []),
    ({"N": Node(deps=[("D", 0), ("E", 0)], suggest=[-1, 100]),             # one was: every dependency diagnosed
      "D": Node(suggest=[7, 100]), "E": Node(suggest=[100])}, True, ["N90", "D90", "D0", "E90", "N0"], ["D", "N"]),
])
def test_diagnose(world, nodes, outcome, scans, writes):
    world.nodes.update(nodes)
    assert _overseer.diagnose(world.task("N")) is outcome
    assert [f"{e[1]}{e[2]}" for e in world.events("scan")] == scans
    assert [next(iter(e[1]))[0] for e in world.events("write")] == writes


# ---------------------------------------------------------------------------------------------
# Cycles and errors


@pytest.mark.parametrize("call", [_overseer.maintain, _overseer.diagnose])
def test_a_cyclic_graph_raises_recursion_error(world, call):
    world.nodes.update(A=Node(deps=[("B", 0)], suggest=[-1] * 2000), B=Node(deps=[("A", 0)], suggest=[-1] * 2000))
    with pytest.raises(RecursionError, match="^maximum recursion depth exceeded"):
        call(world.task("A"))


def node_with(world, **changes):
    world.nodes["N"] = Node(suggest=changes.pop("suggest", [100]))
    node = world.task("N")
    for name, value in changes.items():
        if name == "task_arguments":
            node.runtime.prog.task_arguments = value
        else:
            setattr(node, name, value)
    return node


def typed(given):
    return f"Argument 'calibration_level' has incorrect type (expected int, got {given})"


ERRORS = [  # (call, exception, text); call takes the world
    (lambda w: _overseer.scan(node_with(w), True), TypeError, typed("bool")),
    (lambda w: _overseer.scan(node_with(w), 1.0), TypeError, typed("float")),
    (lambda w: _overseer.scan(node_with(w), None), TypeError, typed("NoneType")),
    (lambda w: _overseer.calibrate(node_with(w), np.int64(1)), TypeError, typed("numpy.int64")),
    (lambda w: _overseer.calibrate(node_with(w), True), TypeError, typed("bool")),
    (lambda w: _overseer.check_data(node_with(w, check_level=lambda: 90.0)), TypeError, typed("float")),
    # the check scan runs, then the calibration is refused before its first scan
    (lambda w: _overseer.maintain(node_with(w, suggest=[3], calibration_level=False)), TypeError, typed("bool")),
    (lambda w: _overseer.scan(node_with(w, task_arguments=((), {}, {})), 1), ValueError,
     "too many values to unpack (expected 2)"),
    (lambda w: _overseer.scan(node_with(w, task_arguments=((),)), 1), ValueError,
     "not enough values to unpack (expected 2, got 1)"),
    (lambda w: _overseer.scan(node_with(w, task_arguments=((), ())), 1), TypeError,
     "'tuple' object does not support item assignment"),
    (lambda w: _overseer.scan(node_with(w, task_arguments=((), types.MappingProxyType({}))), 1), TypeError,
     "'mappingproxy' object does not support item assignment"),
    (lambda w: _overseer.calibrate(node_with(w, suggest=[None]), 0), TypeError,
     "int() argument must be a string, a bytes-like object or a real number, not 'NoneType'"),
    (lambda w: _overseer.calibrate(node_with(w, suggest=["x"]), 0), ValueError,
     "invalid literal for int() with base 10: 'x'"),
    (lambda w: _overseer.maintain(node_with(w, suggest=[None])), TypeError,
     "'>=' not supported between instances of 'NoneType' and 'int'"),
    (lambda w: _overseer.diagnose(node_with(w, suggest=[None])), TypeError,
     "'<' not supported between instances of 'NoneType' and 'int'"),
    (lambda w: _overseer.scan(node_with(w)), TypeError, "scan() takes exactly 2 positional arguments (1 given)"),
    (lambda w: _overseer.maintain(task=node_with(w), level=1), TypeError,
     "maintain() got an unexpected keyword argument 'level'"),
]


@pytest.mark.parametrize("call, error, text", ERRORS)
def test_errors(world, call, error, text):
    with pytest.raises(error) as caught:
        call(world)
    assert type(caught.value) is error and str(caught.value) == text
    if text.startswith("Argument 'calibration_level'"):
        assert [task.calibration_level for task in world.scans] in ([], [90])


@pytest.mark.parametrize("call", [_overseer.maintain, _overseer.check_state, _overseer.diagnose])
def test_a_dependency_item_that_cannot_be_unpacked(world, call):
    world.nodes["N"] = Node(check=5, suggest=[-1])
    node = world.task("N")
    node.depends = lambda: [5]
    with pytest.raises(TypeError) as expected:
        world.create_task(*5)
    with pytest.raises(TypeError) as caught:
        call(node)
    assert str(caught.value) == str(expected.value)


class OddNames:
    """A create_task whose __qualname__ and __module__ are answered (or raised) as the test says."""

    def __init__(self, **answers):
        self.answers = answers

    def __getattribute__(self, name):
        answers = object.__getattribute__(self, "answers")
        if name in answers:
            answer = answers[name]
            if isinstance(answer, BaseException):
                raise answer
            return answer
        return object.__getattribute__(self, name)

    def __call__(self, *args):
        raise AssertionError("called")


@pytest.mark.parametrize("answers", [
    {"__qualname__": AttributeError("none")},
    {"__qualname__": RuntimeError("look-up")},
    {"__qualname__": KeyboardInterrupt()},
    {"__qualname__": "make", "__module__": KeyboardInterrupt()},
    {"__qualname__": "make", "__module__": AttributeError("none")},
    {"__qualname__": "make", "__module__": "builtins"},
    {"__qualname__": "make", "__module__": None},
    {"__qualname__": 5, "__module__": 7},
], ids=lambda a: ",".join(f"{k.strip('_')}={type(v).__name__}" for k, v in a.items()))
def test_the_unpacking_error_names_the_callable_as_the_interpreter_does(world, monkeypatch, answers):
    world.nodes["N"] = Node(check=5, suggest=[-1])
    node = world.task("N")
    node.depends = lambda: [5]
    create_task = OddNames(**answers)
    monkeypatch.setattr(_overseer, "create_task", create_task)
    with pytest.raises(BaseException) as expected:
        create_task(*5)
    with pytest.raises(BaseException) as caught:
        _overseer.check_state(node)
    assert type(caught.value) is type(expected.value)
    assert str(caught.value) == str(expected.value)
