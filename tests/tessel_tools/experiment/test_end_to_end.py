"""Experiments from end to end: specifications submitted through the back end run on the started task
kernel and the simulated executor (compile jobs in worker processes), in a fresh interpreter whose
HOME is a temporary folder. Each run finishes with one step per grid point; every step was compiled
from the circuit its values give, with the swept configuration value in place, and fed durations
stay in the stored results."""

import json
import math
import os
import subprocess
import sys
import textwrap

import pytest
from experiment_fixtures import device_tree

SCENARIO = '''
import json, sys

from velmora.kernel.simulator import SimulatedExecutor
from velmora.kernel.taskkernel import taskkernel as kernel
from velmora.storage.models import Record
from velmora.tessel_tools.experiment.pellucid import pellucid_backend
from velmora.tessel_tools.experiment.libs import ZX, xyDrive


def plain(value):
    """JSON-able: tuples as lists, NumPy numbers as floats, anything else by repr."""
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, dict):
        return {{str(k): plain(v) for k, v in value.items()}}
    if isinstance(value, (str, bool, int)) or value is None:
        return value
    try:
        return float(value)
    except (TypeError, ValueError):
        return repr(value)


def run(executor, spec):
    task = pellucid_backend(**spec)
    if not task.join(timeout=90):
        raise TimeoutError(f"{{task!r}} did not end within 90 s")
    error = task.runtime.threads["run"][0].exception(timeout=0)
    if error is not None:
        raise error
    feeds = {{args[1]: args[3]["dataMap"]["gates"] for args, _ in executor.calls_of("feed")
             if args[0] == task.id and args[1] >= 0}}
    with kernel.session() as s:
        stored = s.get(Record, task.record_id).data
    frames = task.runtime.prog.steps
    return {{
        "status": task.status, "compiled": task.runtime.compiled_step, "finished": task.runtime.finished_step,
        "steps": [plain(f.step.kwds) for f in frames], "circuits": [plain(f.circuit) for f in frames],
        "gates": [plain(feeds.get(i)) for i in range(len(frames))],
        "stored": [plain({{k: v for k, v in r.items() if k != "values"}}) for r in stored["data"]],
    }}


def main():
    executor = SimulatedExecutor({tree!r})
    kernel.bootstrap(executor, url={url!r}, data_path={data!r})
    try:
        pairs = [("Q1", "Q2"), ("Q2", "Q3")]
        found = {{
            "seq": run(executor, ZX.ZX_seq_param(pairs, "amp1", st=0.5, ed=1.5, sweep_points=3, max_n=3)),
            "tomo": run(executor, ZX.ZX_tomo_amp1(pairs[:1], st=0.5, ed=1.0, sweep_points=2, tomo_time_length=0.2,
                                                  gate2=["X/2"])),
            "rabi": run(executor, xyDrive.PowerRabi(["Q1", "Q2"], sweep_points=3)),
        }}
    finally:
        kernel.cancel()
    print("RESULT " + json.dumps(found))


if __name__ == "__main__":  # compile workers import this file again
    main()
'''


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    """The three runs of one child interpreter (the kernel starts once per process)."""
    tmp = tmp_path_factory.mktemp("experiments")
    (tmp / "home").mkdir()
    script = tmp / "scenario.py"
    script.write_text(SCENARIO.format(tree=device_tree(), url=f"sqlite:///{tmp / 'records.db'}", data=str(tmp / "data")))
    env = dict(os.environ, HOME=str(tmp / "home"), PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=400, env=env, cwd=tmp)
    assert done.returncode == 0, done.stdout + done.stderr
    (line,) = [line for line in done.stdout.splitlines() if line.startswith("RESULT ")]
    return json.loads(line[len("RESULT "):])


def zx_train(n):
    return ([["X/2", "Q2"], ["X/2", "Q3"]] + [["ZX", ["Q1", "Q2"]], ["ZX", ["Q2", "Q3"]]] * n
            + [["Barrier", ["Q1", "Q2", "Q2", "Q3"]], [["Measure", 0], "Q2"], [["Measure", 1], "Q3"]])


def test_a_pulse_train_with_a_swept_gate_parameter(runs):
    run = runs["seq"]
    assert (run["status"], run["compiled"], run["finished"]) == ("finished", 9, 9)
    assert [r["step"] for r in run["stored"]] == list(range(9))
    amp1 = {"Q1_Q2": [0.2, 0.4, 0.6], "Q2_Q3": [0.3, 0.6, 0.9]}
    for index, (kwds, circuit, gates) in enumerate(zip(run["steps"], run["circuits"], run["gates"])):
        k, n = divmod(index, 3)
        assert kwds["n"] == n + 1 and circuit == zx_train(n + 1)
        assert kwds["Q1_Q2"] == pytest.approx(amp1["Q1_Q2"][k]) and kwds["Q2_Q3"] == pytest.approx(amp1["Q2_Q3"][k])
        zx = [g for g in gates if g[0] == "ZX"]
        assert len(zx) == 2 * (n + 1)
        for _gate, pair, _args, params in zx:
            assert params["amp1"] == pytest.approx(amp1["_".join(pair)][k], rel=1e-12)


def test_a_tomography_keeps_the_durations_it_fed(runs):
    run = runs["tomo"]
    assert (run["status"], run["compiled"], run["finished"]) == ("finished", 8, 8)
    for kwds, circuit, gates, stored in zip(run["steps"], run["circuits"], run["gates"], run["stored"]):
        a, d = kwds["amp1_times"], kwds["duration_times"]
        duration = 2.5e-7 * 0.4 / 0.4 / a * d
        assert stored["duration"] == [pytest.approx(duration, rel=1e-12)]
        assert circuit == [[kwds["gate1"], "Q1"],
                           [["ZX", ["with", ["type", "default"], ["param:duration", pytest.approx(duration, rel=1e-12)],
                                    ["param:amp1", pytest.approx(0.4 * a, rel=1e-12)]]], ["Q1", "Q2"]],
                           ["X/2", "Q2"], ["Barrier", ["Q1", "Q2"]], [["Measure", 0], "Q2"]]
        (zx,) = [g for g in gates if g[0] == "ZX"]
        assert zx[3]["duration"] * zx[3]["amp1"] == pytest.approx(2.5e-7 * 0.4 * d, rel=1e-12)
    assert [(s["amp1_times"], round(s["duration_times"], 12), s["gate1"], s["gate2"]) for s in run["steps"]] == [
        (a, d, g, "X/2") for a in (0.5, 1.0) for d in (0.1, 0.2) for g in ("I", "X")]


def test_a_two_qubit_power_rabi(runs):
    run = runs["rabi"]
    assert (run["status"], run["compiled"], run["finished"]) == ("finished", 3, 3)
    half = math.pi / 2
    for k, (kwds, circuit, gates) in enumerate(zip(run["steps"], run["circuits"], run["gates"])):
        assert kwds == {"Q1": 0.5 * k, "Q2": 0.5 * k}
        frames = [[["rfUnitary", math.pi, 0], q] for q in ("Q1", "Q2")]
        drives = [[["xyDrive", half, 0, ["with", ["param:amp", [[0, 0.5], [0, 0.5 * k]]]]], q] for q in ("Q1", "Q2")]
        assert circuit == frames + drives + frames + [["Barrier", ["Q1", "Q2"]], [["Measure", 0], "Q1"],
                                                      [["Measure", 1], "Q2"]]
        assert [(g[1], g[3]["amp"], g[3]["frequency"]) for g in gates if g[0] == "xyDrive"] == [
            (["Q1"], [[0, 0.5], [0, 0.5 * k]], 4.5e9), (["Q2"], [[0, 0.5], [0, 0.5 * k]], 4.6e9)]
