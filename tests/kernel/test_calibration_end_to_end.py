"""Calibration from end to end: `kernel.maintain` of a calibration node on a miscalibrated simulated qubit, each
scenario in a fresh interpreter (the kernel's `scenario` fixture), the scans compiled in worker processes, fed to
the simulated executor's qubit model and stored in the database."""

import textwrap

import pytest

# The qubit: readout 1.8 MHz off (outside the fine readout scan's span of 2.5 MHz, inside the coarse one's 5 MHz),
# drive 3 MHz off, π amplitude 0.40 against 0.45, DRAG scaling 2e-10 against 3e-10.
SETUP = """
from glyphcomp import WRITE
from velmora.kernel.qubitdevice import QubitDevice, configuration
from velmora.tessel_tools.overseer import model

device = QubitDevice("Q1")
OFFSETS = {"gate.Measure.Q1.params.frequency": 1.8e6, "gate.rfUnitary.Q1.params.frequency": 3e6,
           "gate.rfUnitary.Q1.params.amp": -0.05, "gate.rfUnitary.Q1.params.DRAGScaling": -1e-10}
ex = SimulatedExecutor(configuration(device, OFFSETS), device=device)
kernel.bootstrap(ex, url=URL, data_path=DATA)


def node(name, level):
    return kernel.create_task(name, (), {"calibration_level": level, "qubit": "Q1"})


def scans():
    return [[type(n).__name__, level, a.verdict] for n, level, a, _ in model.analyses]


def configured():
    return {key: kernel.get(key) for key in device.truth()}


def written():
    return [[cmd.address, cmd.value] for args, _ in ex.calls_of("feed") if args[0] == -1 for cmd in args[2]]


def stored():
    return [len(record_of(n)["data"]) for n, _, _, _ in model.analyses]
"""

# Every scan of the first calibration, in order: the readout ladder 2 -> 1 -> 0 -> 1 -> 2 after its check, the
# coarse spectrum (its check has no contrast: the drive is off), then power Rabi and the Ramsey levels each after
# the check that finds them uncalibrated, the second amplitude level 2 valid already, then the optimisation.
FIRST = [
    ["MeasureFrequency", 90], ["MeasureFrequency", 2], ["MeasureFrequency", 1], ["MeasureFrequency", 0],
    ["MeasureFrequency", 1], ["MeasureFrequency", 2],
    ["RfUnitaryFreuqncy", 90], ["RfUnitaryFreuqncy", 1],
    ["RfUnitaryAmplitude", 90], ["RfUnitaryAmplitude", 0],
    ["RfUnitaryFreuqncy", 91], ["RfUnitaryFreuqncy", 10],
    ["RfUnitaryAmplitude", 91], ["RfUnitaryAmplitude", 1],
    ["RfUnitaryFreuqncy", 92], ["RfUnitaryFreuqncy", 11],
    ["RfUnitaryAmplitude", 92], ["RfUnitaryAmplitude", 2],
    ["RfUnitaryFreuqncy", 93], ["RfUnitaryFreuqncy", 12],
    ["RfUnitaryOPT", 90], ["RfUnitaryOPT", 0],
]

# How close each calibrated value must come to the truth: the step of the last readout scan (1 MHz over 100
# steps); a tenth of the last Ramsey scan's frequency resolution (1 / 10 us); the amplitude within 1 % and the
# DRAG scaling within a tenth of the optimisation's range.
RESOLUTION = {
    "gate.Measure.Q1.params.frequency": 1e4,
    "gate.rfUnitary.Q1.params.frequency": 1e4,
    "gate.rfUnitary.Q1.params.amp": 0.0045,
    "gate.rfUnitary.Q1.params.DRAGScaling": 1e-11,
    "gate.rfUnitary.Q1.params.duration": 0.0,
}


def calibration(scenario, body, **kw):
    return scenario(textwrap.dedent(SETUP) + textwrap.dedent(body), start=False, **kw)


def value(v):
    """A configured value as one number: the last value of a parameter table."""
    return v[1][-1] if isinstance(v, list) else v


def test_maintain_calibrates_the_chain_of_the_optimisation_node(scenario, db_url):
    done = calibration(scenario, """
        task = node("RfUnitaryOPT", 0)
        out = kernel.maintain(task)
        report(same=out is task, scans=scans(), truth=device.truth(), configured=configured(), written=written(),
               cfg={key: ex.cfg.query(key) for key in device.truth()}, stored=stored(),
               statuses=[n.status for n, _, _, _ in model.analyses])
    """, url=db_url)
    v = done.values
    assert v["same"]
    assert [scan[:2] for scan in v["scans"]] == FIRST
    assert set(v["statuses"]) == {"finished"} and all(v["stored"])
    for key, truth in v["truth"].items():
        assert abs(value(v["configured"][key]) - truth) <= RESOLUTION[key], key
    # Every write reached the executor (as a direct setting) and the configuration object, in calibration order.
    keys = [key for key, _ in v["written"]]
    assert keys == ["gate.Measure.Q1.params.frequency"] + [
        "gate.rfUnitary.Q1.params.frequency", "gate.rfUnitary.Q1.params.amp"] * 3 + [
        "gate.rfUnitary.Q1.params.frequency", "gate.rfUnitary.Q1.params.amp",
        "gate.rfUnitary.Q1.params.DRAGScaling", "gate.rfUnitary.Q1.params.frequency"]
    last = dict(v["written"])
    assert {key: last[key] for key in last} == {key: v["cfg"][key] for key in last}
    assert done.log("ERROR") == []
