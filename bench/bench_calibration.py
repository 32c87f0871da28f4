"""Calibration from end to end: `maintain` of the optimisation node on the miscalibrated simulated qubit (the
README demo's calibration), in a fresh interpreter with an SQLite database.

Figures: the total time of `maintain`, the number of scans, and the time per scan beyond its steps' own. A step's
own time is what its compile job (from hand-over to the worker process until its result is back) and the
device model (the simulated instrument answering the step) take; while either works on some step the time is
the steps'. The rest of the wall time, divided by the scans, is what each scan costs beyond its steps: the
supervisor, the kernel's task creation, queue, run job, fetch polls and stored records, and the node engine's
scan planning and analysis (the fits).
"""

import json
import os
import subprocess
import sys
import tempfile
import textwrap

CHILD = """
import json, threading, time

from velmora.kernel.qubitdevice import QubitDevice, configuration
from velmora.kernel.simulator import SimulatedExecutor
from velmora.kernel.taskkernel import taskkernel as kernel
from velmora.tessel_tools.overseer import model

OFFSETS = {"gate.Measure.Q1.params.frequency": 1.8e6, "gate.rfUnitary.Q1.params.frequency": 3e6,
           "gate.rfUnitary.Q1.params.amp": -0.05, "gate.rfUnitary.Q1.params.DRAGScaling": -1e-10}
busy, lock = [], threading.Lock()


class Timed(SimulatedExecutor):
    def apply(self, func, args, kwds):
        start = time.perf_counter()
        fut = super().apply(func, args, kwds)
        fut.add_done_callback(lambda f: busy.append(("compile", start, time.perf_counter())))
        return fut


class TimedDevice(QubitDevice):
    def result(self, *args):
        start = time.perf_counter()
        try:
            return super().result(*args)
        finally:
            busy.append(("device", start, time.perf_counter()))


def union(intervals):
    total, end = 0.0, float("-inf")
    for a, b in sorted(intervals):
        if b > end:
            total += b - max(a, end)
            end = b
    return total


def main(data):
    device = TimedDevice("Q1")
    executor = Timed(configuration(device, OFFSETS), device=device)
    kernel.bootstrap(executor, url=f"sqlite:///{data}/bench.db", data_path=data)
    # Warm the compile workers and load the fit code (with its plotting library), so the figures are those of
    # a running system; loading them costs about a second once per process.
    import tessel_tools.fit.curvemodels, tessel_tools.fit.fitclass  # noqa: F401, E401
    warm = kernel.exec([[(("rfUnitary", 3.14159, 0.0), "Q1"), (("Measure", 0), "Q1")]], shots=100)
    warm.join(60)
    busy.clear()
    task = kernel.create_task("RfUnitaryOPT", (), {"calibration_level": 0, "qubit": "Q1"})
    start = time.perf_counter()
    kernel.maintain(task)
    total = time.perf_counter() - start
    steps = union([(a, b) for _, a, b in busy])
    kernel.cancel()
    executor.shutdown()
    print("RESULT " + json.dumps({
        "total": total, "scans": len(model.analyses), "steps": steps,
        "compile": union([(a, b) for kind, a, b in busy if kind == "compile"]),
        "device": union([(a, b) for kind, a, b in busy if kind == "device"]),
        "jobs": sum(1 for kind, _, _ in busy if kind == "compile")}))


if __name__ == "__main__":
    import sys
    main(sys.argv[1])
"""


def scenario_1():
    with tempfile.TemporaryDirectory() as tmp:
        script = os.path.join(tmp, "calibrate.py")
        with open(script, "w") as f:
            f.write(textwrap.dedent(CHILD))
        env = dict(os.environ, HOME=tmp, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
        done = subprocess.run([sys.executable, script, tmp], capture_output=True, text=True, timeout=300, env=env,
                              cwd=tmp)
    if done.returncode != 0:
        raise RuntimeError(f"the calibration failed:\n{done.stdout}\n{done.stderr}")
    line = next(line for line in done.stdout.splitlines() if line.startswith("RESULT "))
    return json.loads(line[len("RESULT "):])


def run(suite):
    v = scenario_1()
    n = v["scans"]
    group = "calibration"
    suite.figure(group, "scenario 1 (maintain RfUnitaryOPT at 0, miscalibrated qubit)",
                 f"{v['total']:.2f} s total, {n} scans, {v['jobs']} compile jobs")
    suite.figure(group, "scenario 1 per scan",
                 f"{v['total'] / n * 1e3:.0f} ms wall, {v['steps'] / n * 1e3:.0f} ms its steps' own "
                 f"(compile {v['compile'] / n * 1e3:.0f} ms, device {v['device'] / n * 1e3:.0f} ms), "
                 f"{(v['total'] - v['steps']) / n * 1e3:.0f} ms beyond")
