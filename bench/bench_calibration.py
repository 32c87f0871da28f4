"""Calibration from end to end: `maintain` of the optimisation node on the miscalibrated simulated qubit (the
README demo's calibration, as the demo runs it: its progress display on, on a terminal), in a fresh interpreter
with an SQLite database, against the same scans' work done in one process.

Each run is a child interpreter whose standard output is a terminal (a pseudo-terminal the parent reads as fast
as it is written). It starts the kernel, loads the fit code and starts every compile worker (a circuit run of four
circuits), shows every scan's progress as examples/demo.py does (its `before_task_start` hook and its bars, redrawn
in place), then times `maintain`, recording as it runs what the scans' work is: every compile
request (the circuit and the keywords a compile worker receives), every step the device model answers, and every
scan's analysis (the fits). The peer then does exactly that work in the same process, in order, one piece after
another: each step compiled by the compiler stand-in, answered by a device model made afresh (so its noise is the
same), each scan analysed. The flush pauses the scan makes (1 ms per flushed step) are counted as they happen;
they are priced at what a lone `time.sleep(0.001)` costs on this machine at the time, measured in the same child.
The headline peer is the in-process work plus those pauses: all a calibration needs that is not the system's
own overhead (threads, processes, queues, records, the supervisor).

The child also reports the verdict of every scan and the calibrated values, which must not change with the
system's speed, and the interpreter's full garbage collections during `maintain` with the time they held the
interpreter: what the calibration keeps alive (the node engine's finished node tasks with every step's frame and
compile result, the executor's call log) counts toward the next full collection of the whole heap, which stops
every thread. The best of three runs is shown; the figures name the range.
"""

import json
import os
import pathlib
import pty
import subprocess
import sys
import tempfile
import textwrap
import threading

RUNS = 3
DEMO = pathlib.Path(__file__).resolve().parent.parent / "examples" / "demo.py"

CHILD = """
import gc, importlib.util, json, pickle, sys, time

import dill
from glyphcomp import qcompile

from velmora.kernel import qubitdevice
from velmora.kernel.qubitdevice import QubitDevice
from velmora.kernel import simulator
from velmora.kernel.simulator import SimulatedExecutor
from velmora.kernel.taskkernel import scan, taskkernel as kernel
from velmora.tessel_tools.create.simulated import configuration
from velmora.tessel_tools.overseer import analyzers, feedback, model

OFFSETS = {"gate.Measure.Q1.params.frequency": 1.8e6, "gate.rfUnitary.Q1.params.frequency": 3e6,
           "gate.rfUnitary.Q1.params.amp": -0.05, "gate.rfUnitary.Q1.params.DRAGScaling": -1e-10}
GOAL = ["gate.Measure.Q1.params.frequency", "gate.rfUnitary.Q1.params.frequency", "gate.rfUnitary.Q1.params.amp",
        "gate.rfUnitary.Q1.params.DRAGScaling"]
work = {"compile": [], "device": [], "analysis": []}


def record_compile_jobs():
    # Every compile job as its worker receives it: its pickle, taken as the pool writes it to the worker's pipe.
    # The pickle is bytes, which the interpreter's garbage collections do not walk: a recording that kept the
    # request's own objects (its keywords, its configuration) would keep them alive and make collections that
    # the system does not.
    send = simulator._CompilePool._send

    def recorded_send(pool, worker, payload):
        work["compile"].append(payload)
        return send(pool, worker, payload)

    simulator._CompilePool._send = recorded_send


class RecordingDevice(QubitDevice):
    def result(self, *args):
        work["device"].append(args)
        return super().result(*args)


def recorded(module):
    judge = module.judge

    def record(*args):
        work["analysis"].append((judge, args))
        return judge(*args)

    module.judge = record


class CountedPauses:
    # The scan's `time`: its flush pauses are counted, and slept as they are.
    count = 0

    @classmethod
    def sleep(cls, seconds):
        cls.count += 1
        time.sleep(seconds)


class FullCollections:
    # The interpreter's full garbage collections while maintain runs: how many, and how long they held the
    # interpreter (every thread waits for them).
    count = 0
    seconds = 0.0
    _started = None
    timing = False

    @classmethod
    def callback(cls, phase, info):
        if not cls.timing or info["generation"] != 2:
            return
        if phase == "start":
            cls._started = time.perf_counter()
        elif cls._started is not None:
            cls.count += 1
            cls.seconds += time.perf_counter() - cls._started
            cls._started = None


def lone_sleep():
    start = time.perf_counter()
    for _ in range(200):
        time.sleep(0.001)
    return (time.perf_counter() - start) / 200


def in_process(requests, steps, analyses):
    qubitdevice._propagator.cache_clear()
    device = QubitDevice("Q1")
    start = time.perf_counter()
    for circuit, kwds in requests:
        qcompile(*circuit, **kwds)
    compiled = time.perf_counter()
    for args in steps:
        device.result(*args)
    answered = time.perf_counter()
    for judge, args in analyses:
        judge(*args)
    return compiled - start, answered - compiled, time.perf_counter() - answered


def demo_display(kernel, path):
    # The demo's own progress display: its hook shows each scan's bar, on this terminal redrawn in place.
    spec = importlib.util.spec_from_file_location("demo", path)
    demo = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(demo)
    return demo._progress_bars(kernel)


def main(data, demo_path):
    device = RecordingDevice("Q1")
    record_compile_jobs()
    executor = SimulatedExecutor(configuration(device, OFFSETS), device=device)
    kernel.bootstrap(executor, url=f"sqlite:///{data}/bench.db", data_path=data)
    recorded(analyzers)
    recorded(feedback)
    scan.time = CountedPauses
    # Load the fit code (with its plotting library) and start every compile worker, so the figures are those of a
    # running system: loading them costs about a second once per process.
    import tessel_tools.fit.curvemodels, tessel_tools.fit.fitclass  # noqa: F401, E401
    warm = kernel.exec([[(("rfUnitary", 3.14159, 0.0), "Q1"), (("Measure", 0), "Q1")]] * 4, shots=100)
    warm.join(120)
    for kept in work.values():
        kept.clear()
    CountedPauses.count = 0
    bars = demo_display(kernel, demo_path)
    sleep_before = lone_sleep()
    task = kernel.create_task("RfUnitaryOPT", (), {"calibration_level": 0, "qubit": "Q1"})
    gc.callbacks.append(FullCollections.callback)
    FullCollections.timing = True
    start = time.perf_counter()
    kernel.maintain(task)
    total = time.perf_counter() - start
    FullCollections.timing = False
    pauses = CountedPauses.count
    sleep_after = lone_sleep()
    verdicts = [[type(node).__name__, level, analysis.verdict] for node, level, analysis, _ in model.analyses]
    values = {key: kernel.get(key) for key in GOAL}
    kernel.cancel()
    executor.shutdown()
    # The compile requests as a worker receives them: unpickled, the circuit restored from its serialisation.
    requests = []
    for payload in work["compile"]:
        _func, args, kwds = pickle.loads(payload)
        requests.append(((dill.loads(args[0]),), kwds))
    peer = min((in_process(requests, work["device"], work["analysis"]) for _ in range(3)), key=sum)
    print("RESULT " + json.dumps({"bars": len(bars),
        "total": total, "scans": len(verdicts), "steps": len(work["device"]), "jobs": len(requests),
        "pauses": pauses, "sleep": (sleep_before + sleep_after) / 2, "compile": peer[0], "device": peer[1],
        "analysis": peer[2], "collections": FullCollections.count, "collected": FullCollections.seconds,
        "verdicts": verdicts, "values": values}), file=sys.stderr)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
"""


def drained(fd, shown):
    """Reads the terminal's output as it comes, until the child closes it."""
    while True:
        try:
            chunk = os.read(fd, 1 << 16)
        except OSError:  # the child's end is closed
            return
        if not chunk:
            return
        shown.append(chunk)


def one_run():
    with tempfile.TemporaryDirectory() as tmp:
        script = os.path.join(tmp, "calibrate.py")
        with open(script, "w") as f:
            f.write(textwrap.dedent(CHILD))
        env = dict(os.environ, HOME=tmp, PYTHONPATH=os.pathsep.join(p for p in sys.path if p),
                   OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
        terminal, child_end = pty.openpty()
        shown = []
        reader = threading.Thread(target=drained, args=(terminal, shown), daemon=True)
        reader.start()
        try:
            done = subprocess.run([sys.executable, script, tmp, str(DEMO)], stdout=child_end,
                                  stderr=subprocess.PIPE, text=True, timeout=600, env=env, cwd=tmp)
        finally:
            os.close(child_end)
            reader.join(10)
            os.close(terminal)
    output = b"".join(shown).decode(errors="replace")
    if done.returncode != 0:
        raise RuntimeError(f"the calibration failed:\n{output}\n{done.stderr}")
    line = next(line for line in done.stderr.splitlines() if line.startswith("RESULT "))
    result = json.loads(line[len("RESULT "):])
    result["redraws"] = output.count("\r    ")  # each time a bar was drawn in place
    return result


def run(suite):
    runs = [one_run() for _ in range(RUNS)]
    if any(r["verdicts"] != runs[0]["verdicts"] or r["values"] != runs[0]["values"] for r in runs):
        raise RuntimeError("the calibration's verdicts or values differ between runs")
    best = min(runs, key=lambda r: r["total"])
    work = best["compile"] + best["device"] + best["analysis"]
    pauses = best["pauses"] * best["sleep"]
    group = "calibration"
    case = (f"maintain RfUnitaryOPT at 0, miscalibrated qubit ({best['scans']} scans, {best['steps']} steps), the "
            "demo's progress display on a terminal")
    suite.rows.append((group, case, best["total"], {
        f"the scans' work in one process + the flush pauses ({best['pauses']} x 1 ms)": work + pauses,
        "the scans' work in one process alone": work}))
    totals = sorted(r["total"] for r in runs)
    suite.figure(group, "maintain, every run", ", ".join(f"{t:.2f} s" for t in totals) +
                 f"; {best['jobs']} compile jobs, {best['pauses']} flush pauses; {best['bars']} bars drawn "
                 f"{best['redraws']} times in all")
    suite.figure(group, "the peer's parts", f"compile {best['compile'] * 1e3:.0f} ms, device model "
                 f"{best['device'] * 1e3:.0f} ms, analyses {best['analysis'] * 1e3:.0f} ms; pauses "
                 f"{best['pauses']} x {best['sleep'] * 1e3:.3f} ms (a lone 1 ms sleep here) = {pauses:.2f} s")
    suite.figure(group, "full garbage collections during maintain", f"{best['collections']}, holding the interpreter "
                 f"{best['collected'] * 1e3:.0f} ms (every run: " +
                 ", ".join(f"{r['collections']} in {r['collected'] * 1e3:.0f} ms" for r in runs) + ")")
    suite.figure(group, "against the work plus pauses", f"{best['total'] / (work + pauses):.2f}x their time "
                 f"(target 1.3x); the system's own share {best['total'] - work - pauses:.2f} s, "
                 f"{(best['total'] - work - pauses) / best['scans'] * 1e3:.0f} ms a scan")
    accepted = sum(1 for _, _, verdict in best["verdicts"] if verdict == "accept")
    values = {key: value[1][-1] if isinstance(value, list) else value for key, value in best["values"].items()}
    shown = ", ".join(f"{key.split('.')[1]}.{key.split('.')[-1]} {value:.10g}" for key, value in values.items())
    suite.figure(group, "verdicts and values", f"{accepted} of {best['scans']} scans accepted; {shown}")
