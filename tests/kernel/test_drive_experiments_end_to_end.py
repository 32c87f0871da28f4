"""The library's single-qubit drive experiments on the simulated qubit of the demo: each specification is submitted
through the back end, compiled from the device configuration's gate entries, fed to the qubit model and stored,
in a fresh interpreter (the kernel's `scenario` fixture)."""

import math

import pytest

BODY = """
from velmora.kernel.qubitdevice import QubitDevice
from velmora.tessel_tools.create.simulated import configuration
from velmora.tessel_tools.experiment.libs import xyDrive
from velmora.tessel_tools.experiment.pellucid import pellucid_backend

device = QubitDevice("Q1")
ex = SimulatedExecutor(configuration(device), device=device)
kernel.bootstrap(ex, url=URL, data_path=DATA)
specs = {
    "Spectrum": xyDrive.Spectrum(["Q1"], delta=4e6, sweep_points=5),
    "PowerRabi": xyDrive.PowerRabi(["Q1"], sweep_points=11),
    "PowerRabi_n": xyDrive.PowerRabi_n(["Q1"], n=3, sweep_points=5),
    "TimeRabi": xyDrive.TimeRabi(["Q1"], sweep_points=5),
    "XXDelta": xyDrive.XXDelta(["Q1"], n=2, sweep_points=5, signal="state"),
}
runs = {}
for name, spec in specs.items():
    task = pellucid_backend(**spec)
    check(task.join(timeout=60), f"{name} did not end")
    data = record_of(task)["data"]
    runs[name] = {"status": task.status, "steps": [float(f.step.kwds["Q1"]) for f in task.runtime.prog.steps],
                  "iq": [r["iq"] for r in data], "population": [r["population"] for r in data]}
report(runs=runs)
"""

# The sweep of each experiment on the qubit's configured drive: frequency 4.5 GHz, pi amplitude 0.45, pi duration
# 20 ns, DRAG delta 0.
SWEEPS = {
    "Spectrum": [4.498e9, 4.499e9, 4.5e9, 4.501e9, 4.502e9],
    "PowerRabi": [0.1 * k for k in range(11)],  # 4 x 0.45 is capped at 1
    "PowerRabi_n": [0.3, 0.375, 0.45, 0.525, 0.6],  # 0.45 (1 -+ 1/3), sampled on a log scale
    "TimeRabi": [0.0, 2e-8, 4e-8, 6e-8, 8e-8],
    "XXDelta": [-1.5e7, -7.5e6, 0.0, 7.5e6, 1.5e7],
}


def test_each_drive_experiment_runs_on_the_simulated_qubit(scenario):
    runs = scenario(BODY, start=False).values["runs"]
    assert list(runs) == list(SWEEPS)
    for name, sweep in SWEEPS.items():
        run = runs[name]
        assert run["status"] == "finished", name
        if name == "PowerRabi_n":
            assert run["steps"][0] == pytest.approx(0.3) and run["steps"][-1] == pytest.approx(0.6)
            assert run["steps"] == sorted(run["steps"]) and len(run["steps"]) == 5
        else:
            assert run["steps"] == pytest.approx(sweep), name
        # One measurement of the one qubit per step: an (I, Q) point and a population.
        assert len(run["iq"]) == len(run["population"]) == len(run["steps"]), name
        assert all(len(iq) == 1 and len(iq[0]) == 2 for iq in run["iq"]), name
        assert all(len(p) == 1 and 0.0 <= p[0] <= 1.0 for p in run["population"]), name
    # Between the two pi pulses of the frame, the swept pi/2 pulse plays half its amplitude: the qubit is left in
    # its ground state at 0 and excited at 0.9, twice the pi amplitude.
    populations = [p[0] for p in runs["PowerRabi"]["population"]]
    assert populations[0] < 0.1 and populations[9] > 0.9
    assert populations[4] == pytest.approx(math.sin(math.pi * 0.4 / 0.9 / 2) ** 2, abs=0.1)
