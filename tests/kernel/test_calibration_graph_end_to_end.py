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

# Both scenarios' values as plain numbers, nested as they were.
PLAIN = """
def plain(value):
    if isinstance(value, dict):
        return {key: plain(v) for key, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    return float(value)
"""

BODY = PLAIN + """
from velmora.kernel.qubitdevice import QubitDevice
from velmora.tessel_tools.create.simulated import configuration
from velmora.tessel_tools.overseer import model

device = QubitDevice("Q1")
kernel.bootstrap(SimulatedExecutor(configuration(device), device=device), url=URL, data_path=DATA)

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


# -- drifts of the qubit after a calibration -----------------------------------------------------------------------

DRIFT_BODY = PLAIN + """
from velmora.kernel.qubitdevice import QubitDevice
from velmora.kernel.taskkernel import _overseer
from velmora.tessel_tools.create.simulated import configuration
from velmora.tessel_tools.overseer import model
from velmora.tessel_tools.overseer.scanners import CLIFFORDS

device = QubitDevice("Q1", seed=SEED)
ex = SimulatedExecutor(configuration(device), device=device)
kernel.bootstrap(ex, url=URL, data_path=DATA)
KEYS = ["gate.Measure.Q1.params.frequency", "gate.Measure.Q1.params.amp", "gate.Measure.Q1.params.threshold",
        "gate.Measure.Q1.params.phi", "gate.rfUnitary.Q1.params.frequency", "gate.rfUnitary.Q1.params.amp",
        "gate.rfUnitary.Q1.params.duration", "gate.rfUnitary.Q1.params.DRAGScaling", "Q1.qubit.fidelity"]


def maintain(name, level):
    kernel.maintain(kernel.create_task(name, (), {"calibration_level": level, "qubit": "Q1"}))


def last(value):
    return value[1][-1] if isinstance(value, list) else value


def truths():
    readout = [last(ex.cfg.query(key)) for key in KEYS[:2]]
    return {"notch": device.readout_frequency, "balanced": device.balanced_readout_frequency(),
            "gate.Measure.Q1.params.amp": device.readout_amp(0.9, readout[0]),
            **dict(zip(KEYS[2:4], device.classifier(*readout))),
            "Q1.qubit.fidelity": device.average_fidelity(CLIFFORDS), **device.truth()}


for name, level in FIRST:
    maintain(name, level)
settled = {key: ex.cfg.query(key) for key in KEYS}
base = getattr(device, ATTRIBUTE)
cases = []
for drift in DRIFTS:
    setattr(device, ATTRIBUTE, base * drift if SCALED else base + drift)
    model.advance(AFTER)
    first = len(model.analyses)
    try:
        maintain(NAME, LEVEL)
    except _overseer.CalibrationError as exc:
        error = str(exc)
    else:
        error = None
    accepted = [[type(n).__name__, level, plain(result.parameters), plain(analysis.extra.get("resolution", []))]
                for n, level, analysis, result in list(model.analyses)[first:]
                if analysis.verdict == "accept" and level < 90 and "resolution" in analysis.extra]
    cases.append(dict(error=error, accepted=accepted, configured={key: plain(ex.cfg.query(key)) for key in KEYS},
                      truth=truths()))
    setattr(device, ATTRIBUTE, base)  # back to the settled qubit and its calibration
    for key, settled_value in settled.items():
        ex.cfg.update(key, settled_value)
    maintain(NAME, LEVEL)
report(cases=cases)
"""

HOUR, DAY = 3600.0, 86400.0
UNSEEN = "unseen"
NEVER = "success off the truth"
DRAG_BAD = BAD.format("RfUnitaryDRAG", 0)
# Each node maintained after a drift of the qubit, on two seeds of its noise: (node, level), the levels maintained
# first, the qubit's attribute that drifts (added to, or scaled), how long after, the value watched, and each drift
# with how the next `maintain` ends: every accepted level within its resolution of the truth and the watched value
# too (None), a `CalibrationError` (the start of its text), or a drift that no check which ran sees (UNSEEN: the
# value stays as configured). None ends as a success off the truth.
NODE_DRIFTS = {
    # The DRAG check sees a drift from about 9e-11; the scan reaches 4e-10 either side. The five pairs' difference
    # wraps round about 1.6e-9 off and again further, where the scan took a crossing (1.45e-9 and 3.3e-9 were
    # calibrated 1.6e-9 and 3.6e-9 off) and the check saw nothing (1.6e-9); the sequences of one pair tell those
    # apart. 1.26e-8 off, each π/2 pulse's phase error is half a turn: every pair count crosses there, and the
    # excited reference (two X/2) shows no contrast.
    "RfUnitaryDRAG": (("RfUnitaryDRAG", 1), [], ("drag_scaling", False), 13 * HOUR,
                      ("gate.rfUnitary.Q1.params.DRAGScaling", 4e-11), [
                          (5e-11, UNSEEN), (-5e-11, UNSEEN), (2e-10, None), (-2e-10, None),
                          (6e-10, DRAG_BAD), (-6e-10, DRAG_BAD), (1.45e-9, DRAG_BAD), (-1.45e-9, DRAG_BAD),
                          (1.6e-9, DRAG_BAD), (-1.6e-9, DRAG_BAD), (3.3e-9, DRAG_BAD), (-3.3e-9, DRAG_BAD),
                          (1.26e-8, DRAG_BAD), (-1.26e-8, DRAG_BAD)]),
    # The S21 check sees a shift of 120 kHz or more; the coarsest level reaches 2.5 MHz.
    "MeasureFrequency S21": (("MeasureFrequency", 2), [], ("readout_frequency", False), 2.1 * DAY,
                             ("notch", 1e4), [
                                 (2e4, UNSEEN), (-2e4, UNSEEN), (2e5, None), (-2e5, None),
                                 (4e6, BAD.format("MeasureFrequency", 2)), (-4e6, BAD.format("MeasureFrequency", 2))]),
    # The readout levels' check judges the visibility of the best classifier, which a shift of 1 MHz keeps; level 11
    # scans 200 kHz either side.
    "MeasureFrequency readout": (("MeasureFrequency", 11), [("MeasureFrequency", 10)], ("readout_frequency", False),
                                 2.1 * DAY, ("balanced", 1e4), [
                                     (1e5, UNSEEN), (-1e5, UNSEEN), (2e6, BAD.format("MeasureFrequency", 11)),
                                     (-2e6, BAD.format("MeasureFrequency", 11))]),
    # So does the amplitude's check: a readout 1.6 times as noisy still tells the states apart with 0.6.
    "MeasureAmplitude": (("MeasureAmplitude", 1), [("MeasureFrequency", 10), ("MeasureFrequency", 11),
                                                   ("MeasureAmplitude", 0)], ("readout_noise", True), 1.1 * DAY,
                         ("gate.Measure.Q1.params.amp", 0.0015), [(0.7, UNSEEN), (1.6, UNSEEN)]),
    # The classifier's check measures nothing ("nop").
    "MeasurePhiAndThr": (("MeasurePhiAndThr", 2), [], ("readout_frequency", False), 13 * HOUR,
                         ("gate.Measure.Q1.params.phi", 0.05), [(2e5, UNSEEN), (-2e5, UNSEEN)]),
    # Neither do the fidelity's checks; AllXY's level measures no value, and the π amplitude it would see stays off.
    "SingleQubitGateFidelity AllXY": (("SingleQubitGateFidelity", 10), [], ("pi_amp", True), 1.1 * HOUR,
                                      ("gate.rfUnitary.Q1.params.amp", 0.0045), [(1.1, UNSEEN), (0.9, UNSEEN)]),
    # The benchmarking's check vouches for level 20 only once the refused level 30 is calibrated too, so level 20
    # runs again once expired: it measures the fidelity, below the table's 0.99 when T2 is a tenth.
    "SingleQubitGateFidelity RB": (("SingleQubitGateFidelity", 20), [], ("T2", True), 13 * HOUR,
                                   ("Q1.qubit.fidelity", 0.001), [
                                       (0.3, None), (0.1, BAD.format("SingleQubitGateFidelity", 20))]),
}


def drift_outcome(case, watched, within):
    """How one drift's `maintain` ended: the error's text, NEVER, UNSEEN, or None (within resolution)."""
    if case["error"] is not None:
        return case["error"]
    truth = case["truth"]
    for name, level, parameters, resolution in case["accepted"]:
        resolution = resolution if isinstance(resolution, list) else [resolution]
        for (key, found), allowed in zip(parameters.items(), resolution):
            wanted = truth[("notch" if level < 10 else "balanced") if key == "gate.Measure.Q1.params.frequency"
                           else key]
            if abs(value(found) - wanted) > allowed:
                return NEVER
    key = watched if watched in case["configured"] else "gate.Measure.Q1.params.frequency"
    return None if abs(value(case["configured"][key]) - truth[watched]) <= within else UNSEEN


@pytest.mark.parametrize("seed", [1, 2])
@pytest.mark.parametrize("node", NODE_DRIFTS)
def test_after_a_drift_each_node_ends_within_resolution_raises_or_is_unseen(scenario, node, seed):
    (name, level), first, (attribute, scaled), after, (watched, within), drifts = NODE_DRIFTS[node]
    setup = (f"SEED = {seed}\nFIRST = {first + [(name, level)]!r}\nNAME, LEVEL = {name!r}, {level}\n"
             f"ATTRIBUTE, SCALED, AFTER = {attribute!r}, {scaled}, {after!r}\nDRIFTS = {[d for d, _ in drifts]!r}\n")
    done = scenario(setup + DRIFT_BODY, start=False)
    found = [drift_outcome(case, watched, within) for case in done.values["cases"]]
    wrong = [(drift, expected, outcome) for (drift, expected), outcome in zip(drifts, found)
             if not (outcome == expected or (expected not in (None, UNSEEN) and outcome is not None
                                             and outcome.startswith(expected)))]
    assert not wrong, wrong
