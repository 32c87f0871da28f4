"""The node engine's calibration interface: node tasks made by the task factory, their dependencies, check levels,
check values on the engine's clock, and the analysis of a scan turned into a calibration result."""

import types

import numpy as np
import pytest

from velmora.kernel.taskkernel.task import create_task
from velmora.tessel_tools.overseer import model
from velmora.tessel_tools.overseer.analyzers import Analysis

AMP = "gate.rfUnitary.Q1.params.amp"
READOUT = "gate.Measure.Q1.params.frequency"


def node(name, level, qubit="Q1"):
    return create_task((name, (), {"calibration_level": level, "qubit": qubit}))


@pytest.fixture
def engine(monkeypatch):
    """No node calibrated yet, the engine's clock at its own, and the configuration behind `kernel` a plain tree."""
    model.forget()
    monkeypatch.setattr(model, "_offset", 0.0)
    config = {AMP: [[0, 0.5], [0, 0.4]], READOUT: 6.5e9}
    written = {}
    cfg = types.SimpleNamespace(update=lambda key, value, cache=False: written.__setitem__(key, value))
    fake = types.SimpleNamespace(get=config.__getitem__, get_executor=lambda: types.SimpleNamespace(cfg=cfg))
    monkeypatch.setattr(model, "kernel", fake)
    import velmora.tessel_tools.overseer.calgraph as calgraph

    monkeypatch.setattr(calgraph, "kernel", fake)
    yield written
    model.forget()


def judged(monkeypatch, verdict, x=None):
    monkeypatch.setattr(model.analyzers, "judge", lambda *a: Analysis(verdict, x))


def test_the_factory_makes_a_node_task_that_keeps_its_keywords():
    kwds = {"calibration_level": 2, "qubit": "Q1"}
    task = create_task(("RfUnitaryAmplitude", (), kwds))
    args, kept = task.runtime.prog.task_arguments
    assert type(task).__name__ == task.name == "RfUnitaryAmplitude" and task.status == "not submited"
    assert args == () and kept is task.kwds and kept == kwds and kept is not kwds
    assert task.calibration_level == 2 and task.qubit == "Q1"
    kept["calibration_level"] = 90  # a scan made from the task writes here; the task's own level stays
    assert task.calibration_level == 2
    with pytest.raises(KeyError):
        create_task(("NoSuchNode", (), {}))


@pytest.mark.parametrize("level", [True, 2.0, np.int64(2), None])
def test_a_level_that_is_not_exactly_an_int_is_refused(level):
    with pytest.raises(TypeError) as err:
        node("RfUnitaryAmplitude", level)
    assert str(err.value) == ("Argument 'calibration_level' has incorrect type (expected int, got "
                              f"{type(level).__name__})")


@pytest.mark.parametrize("name, level, depends, check_level", [
    ("RfUnitaryAmplitude", 2, [("RfUnitaryFreuqncy", 11)], 92),
    ("RfUnitaryAmplitude", 3, [("MeasurePhiAndThr", 0), ("SingleQubitGateFidelity", 0)], 3),  # no check
    ("RfUnitaryOPT", 0, [("RfUnitaryFreuqncy", 12), ("RfUnitaryAmplitude", 2)], 90),
    ("MeasureFrequency", 2, [], 90),
    ("MeasureFrequency", 90, [], 90),
])
def test_depends_and_check_level(name, level, depends, check_level):
    task = node(name, level)
    items = task.depends()
    assert items == [(dep, (), {"calibration_level": n, "qubit": "Q1"}) for dep, n in depends]
    assert task.check_level() == check_level
    # Every call hands out new dictionaries: a scan writing into one changes neither the table nor the next call.
    for _, _, kwds in items:
        kwds["calibration_level"] = 99
    assert task.depends() == [(dep, (), {"calibration_level": n, "qubit": "Q1"}) for dep, n in depends]


def test_an_accepted_calibration_writes_its_parameters_and_stamps_the_level(engine, monkeypatch):
    judged(monkeypatch, "accept", [np.float64(0.45)])
    scan = node("RfUnitaryAmplitude", 2)
    result = scan.analyze({"data": []})
    assert result.suggested_calibration_level == 100
    assert result.parameters == {AMP: [[0, 0.5], [0, 0.45]]} and type(result.parameters[AMP][1][1]) is float
    assert engine == result.parameters  # written to the configuration object too
    assert model.analyses[-1][0] is scan and model.analyses[-1][3] is result
    first = node("RfUnitaryAmplitude", 2).check(lastest=False)
    assert first > 0 and node("RfUnitaryAmplitude", 2).check() == first
    assert node("RfUnitaryAmplitude", 2, qubit="Q2").check() == -1  # another qubit's node
    scan.analyze({"data": []})
    assert node("RfUnitaryAmplitude", 2).check() > first  # a later calibration stamps higher


@pytest.mark.parametrize("name, level, verdict, suggested", [
    ("MeasureFrequency", 1, "accept", 2),
    ("MeasureFrequency", 1, "reject", 0),
    ("MeasureFrequency", 0, "reject", -1),
    ("RfUnitaryAmplitude", 4, "accept", 4),
    ("RfUnitaryAmplitude", 2, "bad", -1),
    ("MeasureFrequency", 90, "reject", 2),
])
def test_the_suggestion_follows_the_goto(engine, monkeypatch, name, level, verdict, suggested):
    judged(monkeypatch, verdict, [6.4e9])
    result = node(name, level).analyze({"data": []})
    assert result.suggested_calibration_level == suggested
    assert bool(result.parameters) == (verdict == "accept" and level < 90) == bool(engine)
    assert node(name, level).check() == -1  # nothing in order yet


FREQUENCY = "gate.rfUnitary.Q1.params.frequency"
CALIBRATED = [("RfUnitaryFreuqncy", 1, "Q1"), ("RfUnitaryFreuqncy", 12, "Q1"), ("RfUnitaryOPT", 0, "Q1"),
              ("RfUnitaryAmplitude", 2, "Q1"), ("RfUnitaryFreuqncy", 1, "Q2")]


@pytest.mark.parametrize("level, verdict, off, forgotten", [
    # A Rabi or Ramsey level that measured the drive off beyond its reach: every node holding the drive frequency
    # of that qubit (the optimisation's too) is calibrated again from its first level the next time.
    (("RfUnitaryAmplitude", 2), "reject", FREQUENCY, CALIBRATED[:3]),
    (("RfUnitaryFreuqncy", 12), "reject", FREQUENCY, CALIBRATED[:3]),
    (("RfUnitaryAmplitude", 2), "reject", None, []),  # a rejection that found nothing off
    (("RfUnitaryAmplitude", 2), "accept", FREQUENCY, []),
    (("RfUnitaryFreuqncy", 93), "reject", FREQUENCY, []),  # a check calibrates nothing and forgets nothing
])
def test_a_level_that_measured_a_value_off_forgets_its_calibrations(engine, monkeypatch, level, verdict, off,
                                                                    forgotten):
    for name, at, qubit in CALIBRATED:
        node(name, at, qubit)._stamp(at)
    monkeypatch.setattr(model.analyzers, "judge",
                        lambda *a: Analysis(verdict, [0.45], extra={"off": off} if off else {}))
    node(*level).analyze({"data": []})
    assert [item for item in CALIBRATED if node(*item).check() == -1] == forgotten


def test_an_accepted_check_renews_the_level_that_names_it(engine, monkeypatch):
    judged(monkeypatch, "accept")
    result = node("MeasureFrequency", 90).analyze({"data": []})
    assert result.suggested_calibration_level == 100 and result.parameters == {} and engine == {}
    assert node("MeasureFrequency", 2).check() > 0 and node("MeasureFrequency", 1).check() == -1


@pytest.mark.parametrize("name, level, valid_for", [
    ("MeasureFrequency", 2, 2 * 86400),  # {days: 2}
    ("RfUnitaryDRAG", 0, 12 * 3600),  # {hours: 12}
    ("MeasurePhiAndThr", 2, 0),  # {hours: 0}: never valid once the clock moves
])
def test_a_stamp_expires_on_the_engines_clock(engine, monkeypatch, name, level, valid_for):
    judged(monkeypatch, "accept", [1.0, 2.0])
    monkeypatch.setattr(model, "now", lambda: 1000.0)
    node(name, level).analyze({"data": []})
    monkeypatch.setattr(model, "now", lambda: 1000.0 + valid_for)
    assert node(name, level).check() > 0
    monkeypatch.setattr(model, "now", lambda: 1000.0 + valid_for + 1)
    assert node(name, level).check() == -1


def test_advance_moves_the_clock(engine):
    before = model.now()
    model.advance(3 * 86400)
    assert model.now() - before >= 3 * 86400
