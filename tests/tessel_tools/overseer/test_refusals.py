"""What a new user meets first when a call cannot do what it was asked: each error keeps its type and says what is
wrong and what to do. A level the node engine cannot judge is refused, never accepted."""

import pytest

from velmora.kernel.taskkernel._overseer import CalibrationError
from velmora.kernel.taskkernel.task import create_task
from velmora.tessel_tools.experiment.libs import xyDrive
from velmora.tessel_tools.overseer import model


def node(name, level):
    return create_task((name, (), {"calibration_level": level, "qubit": "Q1"}))


@pytest.fixture(autouse=True)
def engine():
    model.forget()
    yield
    model.forget()


def empty(builder):
    return (lambda: getattr(xyDrive, builder)([]), ValueError,
            f'{builder}() needs at least one qubit to measure; qubits is empty (for example {builder}(["Q1"]))')


ERRORS = {
    # Before, the scan was built and failed at compile: "bad target in circuit entry ('Barrier', ())".
    **{f"{builder} of no qubit": empty(builder)
       for builder in ("Spectrum", "PowerRabi", "PowerRabi_n", "TimeRabi", "XXDelta")},
    # Before, KeyError: 42 out of the supervisor's first call.
    "a level the node lacks": (
        lambda: node("RfUnitaryAmplitude", 42).depends(), KeyError,
        "RfUnitaryAmplitude has no calibration level 42; its levels are 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 90, 91, 92, 93, "
        "94, 95"),
    "a check level the node lacks": (
        lambda: node("RfUnitaryDuration", 90).check_level(), KeyError,
        "RfUnitaryDuration has no calibration level 90; its levels are 0"),
    "the node without levels": (
        lambda: node("ReadoutDelay", 0).depends(), KeyError,
        "ReadoutDelay has no calibration levels: there is nothing to calibrate or maintain"),
    "a level the engine cannot judge": (
        lambda: node("SingleQubitGateFidelity", 30).analyze({"data": []}), CalibrationError,
        "SingleQubitGateFidelity level 30 is refused: the node engine has no cross-entropy benchmark; the gate "
        "fidelity is measured by randomized benchmarking at level 20."),
}


@pytest.mark.parametrize("call, error, text", ERRORS.values(), ids=ERRORS.keys())
def test_first_errors(call, error, text):
    with pytest.raises(error) as info:
        call()
    assert type(info.value) is error and info.value.args == (text,)


def test_a_refused_level_is_never_stamped_nor_vouched_for_by_a_check():
    refused = node("SingleQubitGateFidelity", 30)
    with pytest.raises(CalibrationError):
        refused.analyze({"data": []})
    assert refused.check() == -1
    [(made, level, analysis, outcome)] = model.analyses
    assert (made, level, analysis.verdict, outcome.suggested_calibration_level) == (refused, 30, "refused", -1)
    # Level 20 calibrated: the check both levels share still vouches for neither, since 30 never was.
    model._stamps[("SingleQubitGateFidelity", "Q1", 20)] = (1, model.now())
    assert not node("SingleQubitGateFidelity", 92).calibrated_for(92)
    model._stamps[("SingleQubitGateFidelity", "Q1", 30)] = (2, model.now())
    assert node("SingleQubitGateFidelity", 92).calibrated_for(92)
