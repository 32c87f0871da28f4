"""What a task's result holds reaches its record, from end to end: every kind of value a lab's scripts return is
stored (the task reads "finished" with its record there) and reads back, a lab's own classes once trusted; a task
in its own debug mode stores its program record too."""

import textwrap

LAB_TYPES = '''
import collections, dataclasses, enum


@dataclasses.dataclass
class Fit:
    f0: float
    width: float


class Axis(enum.Enum):
    X = "x"
    Y = "y"


Point = collections.namedtuple("Point", "x y")
'''

# Each value beside the test that it read back equal.
VALUES = '''
import types
import numpy as np
import pandas as pd
import scipy.optimize
import xarray as xr
from velmora.kernel.taskkernel.task import CalibrationResult

x = np.linspace(0.0, 1.0, 5)
frame = pd.DataFrame({"f": x, "n": np.arange(5), "when": pd.date_range("2026-01-01", periods=5, tz="UTC")},
                     index=pd.Index(list("abcde"), name="key"))
array = xr.DataArray(np.outer(x, x), dims=("a", "b"), coords={"a": x, "b": x * 2}, attrs={"unit": "V"}, name="iq")
optimum = scipy.optimize.minimize(lambda p: (p[0] - 0.3) ** 2, [0.0])
VALUES = {
    "DataArray": (array, lambda a, b: a.identical(b)),
    "Dataset": (array.to_dataset(), lambda a, b: a.identical(b)),
    "DataFrame": (frame, lambda a, b: a.equals(b) and a.index.name == b.index.name),
    "Series": (frame["f"], lambda a, b: a.equals(b) and a.name == b.name),
    "SimpleNamespace": (types.SimpleNamespace(a=1, b=[2.0]), lambda a, b: a == b),
    "Generator": (np.random.default_rng(7), lambda a, b: a.bit_generator.state == b.bit_generator.state),
    "exception": (ValueError("no contrast", 3), lambda a, b: type(a) is type(b) and a.args == b.args),
    "matrix": (np.matrix([[1.0, 2.0], [3.0, 4.0]]), lambda a, b: type(b) is np.matrix and (a == b).all()),
    "masked": (np.ma.masked_array([1.0, 2.0], mask=[0, 1]), lambda a, b: (a.mask == b.mask).all() and a[0] == b[0]),
    "OptimizeResult": (optimum, lambda a, b: type(a) is type(b) and np.array_equal(a.x, b.x) and a.fun == b.fun),
    "CalibrationResult": (CalibrationResult(90, {"gate.X.Q0.params.amp": 0.5}),
                          lambda a, b: (a.suggested_calibration_level, a.parameters) ==
                                       (b.suggested_calibration_level, b.parameters)),
}
'''


def test_every_kind_of_result_is_stored_and_read_back_a_labs_own_classes_once_trusted(scenario, tmp_path):
    (tmp_path / "labtypes.py").write_text(LAB_TYPES)
    done = scenario(textwrap.indent(VALUES, " " * 8) + '''
        import pickle
        import velmora.storage
        from labtypes import Axis, Fit, Point

        own = {"dataclass": Fit(4.5e9, 1e6), "Enum": Axis.Y, "namedtuple": Point(1, 2)}

        class Returning(taskmod.RunCircuits):
            def result(self, reshape=False):
                return {**{name: value for name, (value, _) in VALUES.items()}, **own}

        task = kernel.create_task(Returning, (), {"circuits": CIRCUITS[:1]})
        kernel.submit(task)
        check(end_of(task) is None and task.status == "finished", task.status)
        try:
            record_of(task)
            refused = None
        except pickle.UnpicklingError as exc:
            refused = str(exc)
        velmora.storage.trust(Fit, Axis, Point)
        back = record_of(task)
        report(refused=refused, same=sorted(name for name, (value, equal) in VALUES.items() if equal(value, back[name])),
               own=[type(back[name]).__name__ for name in sorted(own)], equal_own=all(back[n] == v for n, v in own.items()))
    ''')
    v = done.values
    assert v["refused"].startswith("refused to load 'labtypes.") and "call velmora.storage.trust(labtypes." in v["refused"]
    assert v["same"] == sorted(["DataArray", "Dataset", "DataFrame", "Series", "SimpleNamespace", "Generator",
                                "exception", "matrix", "masked", "OptimizeResult", "CalibrationResult"])
    assert v["own"] == ["Axis", "Fit", "Point"] and v["equal_own"]
    assert done.log("ERROR") == []


def test_a_task_in_its_own_debug_mode_stores_its_program_record(scenario):
    done = scenario('''
        task = kernel.create_task("RunCircuits", (), {"circuits": CIRCUITS[:2]})
        task.debug_mode = True
        kernel.submit(task)
        check(end_of(task) is None and task.status == "finished", task.status)
        data = record_of(task)
        program = data["program"]
        steps = program.steps
        report(results=len(data["data"]), kind=type(program).__name__, steps=len(steps),
               positions=[s["step"]["pos"] for s in steps], circuits=[s["circuit"] for s in steps],
               commands=[sorted({type(c).__name__ for c in s["cmds"]}) for s in steps],
               results_in_steps=[s["step"]["result"] == r for s, r in zip(steps, data["data"])],
               arguments=program.task_arguments[1]["circuits"] == CIRCUITS[:2])
    ''')
    v = done.values
    assert v["kind"] == "Program" and v["results"] == v["steps"] == 2 and v["positions"] == [[0], [1]]
    assert v["circuits"] == [[list(g) for g in c] for c in [[("X", "Q0"), ("Measure", "Q0")],
                                                               [("Y", "Q0"), ("Measure", "Q0")]]]
    assert v["commands"] == [["WRITE"], ["WRITE"]] and v["results_in_steps"] == [True, True] and v["arguments"]
    assert done.log("ERROR") == []


def test_a_result_that_cannot_be_stored_fails_the_task_rather_than_read_finished(scenario):
    done = scenario('''
        class Unstorable(taskmod.RunCircuits):
            def result(self, reshape=False):
                return {"data": (i for i in range(3))}  # a generator: neither pickle nor dill writes it

        task = kernel.create_task(Unstorable, (), {"circuits": CIRCUITS[:1]})
        kernel.submit(task)
        error = end_of(task)
        report(status=task.status, error=type(error).__name__, data=record_of(task), id=task.id)
    ''')
    v = done.values
    assert v["status"] == "failed" and v["error"] == "TypeError" and v["data"] is None
    label = f"Unstorable({v['id']})"
    errors = done.log("ERROR")
    assert errors[0].startswith("Failed to save record: ") and "generator" in errors[0]
    assert errors[1:] == [f"{label} is failed"]
