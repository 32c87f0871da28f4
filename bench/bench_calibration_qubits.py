"""Calibration of a chip qubit by qubit: `maintain` of the optimisation node on every qubit of a simulated chip of
1, 4 and 16 independent qubits, each configured off its truth as the demo's qubit is, in a fresh interpreter per
chip with an SQLite database.

Figures per chip: the wall time of the whole calibration and per qubit, the scans run, and the peak memory of the
interpreter (its resident set's high-water mark, and its growth over the resident set before the first qubit; the
compile workers are separate processes and not counted). The growth is what the calibration keeps: every scan
task's record in the database, and the node engine's latest analyses (bounded at `model.KEPT_ANALYSES`) with
their scan tasks and data.
"""

import json
import os
import subprocess
import sys
import tempfile
import textwrap

SIZES = (1, 4, 16)

CHILD = """
import json, resource, sys, time

from velmora.kernel.qubitdevice import QubitChip
from velmora.kernel.simulator import SimulatedExecutor
from velmora.kernel.taskkernel import taskkernel as kernel
from velmora.tessel_tools.create.simulated import configuration
from velmora.tessel_tools.overseer import model

MISCALIBRATED = {"gate.Measure.{q}.params.frequency": 1.8e6, "gate.rfUnitary.{q}.params.frequency": 3e6,
                 "gate.rfUnitary.{q}.params.amp": -0.05, "gate.rfUnitary.{q}.params.DRAGScaling": -1e-10}


def rss_mb():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:")) / 1024


def main(n, data):
    chip = QubitChip.spread(n)
    offsets = {key.format(q=q): amount for q in chip.devices for key, amount in MISCALIBRATED.items()}
    executor = SimulatedExecutor(configuration(chip, offsets), device=chip)
    kernel.bootstrap(executor, url=f"sqlite:///{data}/bench.db", data_path=data)
    # Warm the compile workers and load the fit code, as in a running system.
    import tessel_tools.fit.curvemodels, tessel_tools.fit.fitclass  # noqa: F401, E401
    warm = kernel.exec([[(("rfUnitary", 3.14159, 0.0), "Q1"), (("Measure", 0), "Q1")]], shots=100)
    warm.join(60)
    before = rss_mb()
    times = []
    for q in chip.devices:
        start = time.perf_counter()
        kernel.maintain(kernel.create_task("RfUnitaryOPT", (), {"calibration_level": 0, "qubit": q}))
        times.append(time.perf_counter() - start)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    worst = max(abs((lambda v: v[1][-1] if isinstance(v, list) else v)(kernel.get(key)) - truth)
                for key, truth in chip.truth().items() if key.endswith(".frequency"))
    kernel.cancel()
    executor.shutdown()
    print("RESULT " + json.dumps({"times": times, "scans": len(model.analyses), "before": before, "peak": peak,
                                  "after": rss_mb(), "worst_frequency_error": worst}))


if __name__ == "__main__":
    main(int(sys.argv[1]), sys.argv[2])
"""


def calibrate(n):
    with tempfile.TemporaryDirectory() as tmp:
        script = os.path.join(tmp, "calibrate.py")
        with open(script, "w") as f:
            f.write(textwrap.dedent(CHILD))
        env = dict(os.environ, HOME=tmp, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
        done = subprocess.run([sys.executable, script, str(n), tmp], capture_output=True, text=True,
                              timeout=60 + 60 * n, env=env, cwd=tmp)
    if done.returncode != 0:
        raise RuntimeError(f"the calibration of {n} qubits failed:\n{done.stdout}\n{done.stderr}")
    line = next(line for line in done.stdout.splitlines() if line.startswith("RESULT "))
    return json.loads(line[len("RESULT "):])


def run(suite):
    group = "calibration of a chip"
    first = None
    for n in SIZES:
        v = calibrate(n)
        total = sum(v["times"])
        first = first or (total, v["peak"] - v["before"])
        suite.figure(group, f"{n} qubit{'s' if n > 1 else ''}",
                     f"{total:.1f} s ({total / n:.2f} s per qubit, {total / first[0]:.1f}x of 1 qubit), "
                     f"{v['scans']} scans; peak RSS {v['peak']:.0f} MB, {v['peak'] - v['before']:+.0f} MB over "
                     f"{v['before']:.0f} MB before the first qubit; every frequency within "
                     f"{v['worst_frequency_error'] / 1e3:.1f} kHz of its truth")
