"""Every node of the calibration graph maintained on a fresh simulated qubit, from end to end: each level is either
judged on the qubit, its accepted values within their resolution of the qubit's truth, or refused so that
`maintain` raises. Each scenario runs in a fresh interpreter (the kernel's `scenario` fixture), its scans compiled
in worker processes, fed to the qubit model and stored."""

import math

import pytest

from velmora.kernel.qubitdevice import QubitDevice
from velmora.tessel_tools.overseer.scanners import CLIFFORDS

# Scenarios of several dozen scans each: twice the common limit, as the other calibration scenarios.
pytestmark = pytest.mark.timeout(120)

BODY = """
from velmora.kernel.qubitdevice import QubitDevice
from velmora.tessel_tools.create.simulated import configuration
from velmora.tessel_tools.overseer import model

device = QubitDevice("Q1")
kernel.bootstrap(SimulatedExecutor(configuration(device), device=device), url=URL, data_path=DATA)


def plain(value):
    if isinstance(value, dict):
        return {key: plain(v) for key, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    return float(value)


outcomes = []
for name, level in STEPS:
    try:
        kernel.maintain(kernel.create_task(name, (), {"calibration_level": level, "qubit": "Q1"}))
    except Exception as exc:
        outcomes.append([type(exc).__name__, exc.args[0]])
    else:
        outcomes.append(None)
scans = [[type(node).__name__, level, analysis.verdict, analysis.caption, plain(result.parameters),
          plain(analysis.extra.get("resolution", []))] for node, level, analysis, result in model.analyses]
report(outcomes=outcomes, scans=scans)
"""

BAD = "bad data for task {}('Q1', calibration_level={}, "
FAILED = "Calibration {}('Q1', calibration_level={}, "
XEB = ("SingleQubitGateFidelity level 30 is refused: the node engine has no cross-entropy benchmark; the gate "
       "fidelity is measured by randomized benchmarking at level 20.")

ACCEPT, REJECT = {"accept"}, {"reject"}
CHAIN = {("MeasureFrequency", 2): ACCEPT, ("RfUnitaryFreuqncy", 1): ACCEPT, ("RfUnitaryFreuqncy", 10): ACCEPT,
         ("RfUnitaryFreuqncy", 11): ACCEPT, ("RfUnitaryFreuqncy", 12): ACCEPT, ("RfUnitaryAmplitude", 0): ACCEPT,
         ("RfUnitaryAmplitude", 1): ACCEPT, ("RfUnitaryAmplitude", 2): ACCEPT}  # the optimisation's chain

# The scenarios, each on one fresh qubit: the nodes maintained in turn, with how each maintain ends (None: it
# returns; else the exception's type and the start of its text), and the verdicts of every calibration level that
# ran. An accepted level's values are held to the truth below.
SCENARIOS = {
    # The readout levels 10 and 11 set the frequency where the two states transmit alike, 500 kHz below the notch
    # that the S21 levels find: level 11 scans 200 kHz either side, so it calibrates only after level 10 (and the
    # amplitude's fine level 1 only after level 0).
    "readout": ([
        (("MeasureFrequency", 2), None),
        (("MeasureFrequency", 11), ("CalibrationError", BAD.format("MeasureFrequency", 11))),
        (("MeasureAmplitude", 1), ("CalibrationError", BAD.format("MeasureFrequency", 11))),
        (("MeasureFrequency", 10), None),
        (("MeasureFrequency", 11), None),
        (("MeasureAmplitude", 1), ("CalibrationError", BAD.format("MeasureAmplitude", 1))),
        (("MeasureAmplitude", 0), None),
        (("MeasureAmplitude", 1), None),
        (("MeasurePhiAndThr", 1), None),
        (("MeasurePhiAndThr", 2), None),
    ], {**CHAIN, ("MeasurePhiAndThr", 2): ACCEPT, ("SingleQubitGateFidelity", 10): ACCEPT,
        ("MeasureFrequency", 11): {"reject", "accept"}, ("SingleQubitGateFidelity", 0): ACCEPT,
        ("MeasureFrequency", 10): ACCEPT, ("MeasureAmplitude", 1): {"reject", "accept"},
        ("MeasureAmplitude", 0): ACCEPT, ("MeasurePhiAndThr", 1): ACCEPT}),
    # Every drive level: level 3's acceptance leads to level 4, whose acceptance leads to itself, so a maintain
    # from 3 fails at the third scan; level 15's Ramsey scan runs over 34 s, which no coherence survives.
    "drive": ([
        (("RfUnitaryFreuqncy", 0), None),
        (("RfUnitaryDuration", 0), None),
        (("RfUnitaryAmplitude", 3), ("CalibrationError", FAILED.format("RfUnitaryAmplitude", 3))),
        (("RfUnitaryAmplitude", 6), None),
        (("RfUnitaryAmplitude", 8), None),
        (("RfUnitaryAmplitude", 9), None),
        (("RfUnitaryDRAG", 1), None),
        (("RfUnitaryFreuqncy", 15), ("CalibrationError", BAD.format("RfUnitaryFreuqncy", 15))),
    ], {**CHAIN, ("RfUnitaryFreuqncy", 0): ACCEPT, ("RfUnitaryDuration", 0): ACCEPT,
        ("SingleQubitGateFidelity", 0): ACCEPT, ("MeasureFrequency", 10): ACCEPT, ("MeasureAmplitude", 0): ACCEPT,
        ("MeasurePhiAndThr", 0): ACCEPT, **{("RfUnitaryAmplitude", level): ACCEPT for level in range(3, 10)},
        ("RfUnitaryFreuqncy", 13): ACCEPT, ("RfUnitaryFreuqncy", 14): ACCEPT, ("RfUnitaryDRAG", 0): ACCEPT,
        ("RfUnitaryDRAG", 1): ACCEPT, ("RfUnitaryFreuqncy", 15): REJECT}),
    # The cross-entropy benchmark is refused, also once randomized benchmarking has calibrated the fidelity: the
    # check the two levels share measures nothing and vouches for neither until both were calibrated.
    "fidelity": ([
        (("SingleQubitGateFidelity", 30), ("CalibrationError", XEB)),
        (("SingleQubitGateFidelity", 20), None),
        (("SingleQubitGateFidelity", 30), ("CalibrationError", XEB)),
        (("RfUnitaryOPT", 0), None),
        (("ReadoutDelay", 0),
         ("KeyError", "ReadoutDelay has no calibration levels: there is nothing to calibrate or maintain")),
        (("RfUnitaryAmplitude", 42),
         ("KeyError", "RfUnitaryAmplitude has no calibration level 42; its levels are 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, "
                      "90, 91, 92, 93, 94, 95")),
    ], {**CHAIN, ("MeasurePhiAndThr", 2): ACCEPT, ("SingleQubitGateFidelity", 10): ACCEPT,
        ("SingleQubitGateFidelity", 20): ACCEPT, ("SingleQubitGateFidelity", 30): {"refused"},
        ("RfUnitaryOPT", 0): ACCEPT}),
}

# The optimisation reports no resolution of its own: its values are held to these.
OPTIMISED = {"gate.rfUnitary.Q1.params.amp": 0.0045, "gate.rfUnitary.Q1.params.DRAGScaling": 1e-11,
             "gate.rfUnitary.Q1.params.frequency": 1e4}


def value(v):
    """A configured value as one number: the last value of a parameter table."""
    return v[1][-1] if isinstance(v, list) else v


def truths(scans):
    """Each accepted calibration scan's written values with their truths and resolutions, in order. The readout's
    truths follow the readout frequency and amplitude the scans left configured."""
    device = QubitDevice("Q1")
    readout = {"frequency": device.readout_frequency, "amp": 0.1}
    fidelity = device.average_fidelity(CLIFFORDS)
    for name, level, verdict, caption, parameters, resolution in scans:
        if verdict != "accept" or level >= 90:
            continue
        if caption == "nothing measured" or caption.startswith("largest AllXY deviation"):
            assert parameters == {"Q1.qubit.fidelity": fidelity}, (name, level)  # the configured value, kept
            continue
        wanted = {
            "gate.Measure.Q1.params.frequency":
                device.readout_frequency if level < 10 else device.balanced_readout_frequency(),
            "gate.Measure.Q1.params.amp": device.readout_amp(0.9, readout["frequency"]),
            "gate.rfUnitary.Q1.params.frequency": device.qubit_frequency,
            "gate.rfUnitary.Q1.params.amp": device.pi_amp,
            "gate.rfUnitary.Q1.params.duration": device.pi_duration,
            "gate.rfUnitary.Q1.params.DRAGScaling": device.drag_scaling,
            "Q1.qubit.fidelity": fidelity,
        }
        wanted.update(zip(["gate.Measure.Q1.params.threshold", "gate.Measure.Q1.params.phi"],
                          device.classifier(readout["frequency"], readout["amp"])))
        within = OPTIMISED if name == "RfUnitaryOPT" else dict(zip(parameters, resolution if isinstance(
            resolution, list) else [resolution]))
        for key, found in parameters.items():
            yield (name, level, key), value(found), wanted[key], within[key]
        readout.update({part: value(parameters[f"gate.Measure.Q1.params.{part}"])
                        for part in readout if f"gate.Measure.Q1.params.{part}" in parameters})


@pytest.mark.parametrize("steps, levels", SCENARIOS.values(), ids=SCENARIOS.keys())
def test_every_level_is_judged_on_the_qubit_or_refused(scenario, steps, levels):
    done = scenario(f"STEPS = {[step for step, _ in steps]!r}\n" + BODY, start=False)
    v = done.values
    for (step, expected), outcome in zip(steps, v["outcomes"]):
        if expected is None:
            assert outcome is None, (step, outcome)
        else:
            assert outcome is not None and outcome[0] == expected[0] and outcome[1].startswith(expected[1]), (
                step, outcome)
    seen = {}
    for name, level, verdict, *_ in v["scans"]:
        if level < 90:
            seen.setdefault((name, level), set()).add(verdict)
    assert seen == levels
    judged = list(truths(v["scans"]))
    assert judged
    for what, found, truth, resolution in judged:
        assert math.isfinite(found) and abs(found - truth) <= resolution, (what, found, truth, resolution)
