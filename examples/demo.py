"""velmora demo: what the system can do so far.

1. Stores a measurement record, a raw trace and a compressed trace in a fresh data directory, shows
   the references the store answers and the files it made, and loads everything back.
2. Starts the task kernel on the simulated executor with the default embedded database (an SQLite file
   in the data directory) and calibrates a simulated qubit: its qubit model is miscalibrated in the
   configuration (readout and drive frequency, pi amplitude, DRAG scaling), and the demo maintains the
   optimisation node `RfUnitaryOPT`. The calibration supervisor walks its dependency
   chain; every scan runs as a kernel task (compiled in worker processes, fed, fetched and stored). The
   demo prints each scan with its verdict, the calibrated values beside the qubit model's truth, and
   saves a figure of the last scan of each node with its fit.
3. Runs two circuits on the calibrated qubit as one task with a progress display (each circuit compiled
   in a worker process, fed to the executor and its result fetched), then prints the record the kernel
   stored and where it lives.
"""

import copy
import math
import pathlib
import sys
import tempfile
import time

from velmora.storage import blobstore


def main():
    data_dir = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(tempfile.mkdtemp()) / "data"
    store_and_load(data_dir)
    print()
    kernel, executor, device = start_kernel(data_dir)
    try:
        calibrate_qubit(kernel, executor, device, data_dir)
        print()
        run_circuits(kernel, data_dir)
    finally:
        kernel.cancel()
        executor.shutdown()


def store_and_load(data_dir):
    blobstore.set_data_path(data_dir)
    print(f"data directory: {blobstore.get_data_path()}")

    record = {"qubit": "Q1", "frequency": 4.752e9, "T1": 31.5e-6, "fit": lambda t: math.exp(-t / 31.5e-6)}
    trace = bytes(int(127 + 120 * math.sin(i / 40)) for i in range(100_000))

    obj_ref = blobstore._save_object(record)
    raw_ref = blobstore.save_chunk(trace)
    packed_ref = blobstore.save_chunk(trace, compressed=True)
    for name, (rel, digest) in [("record", obj_ref), ("raw trace", raw_ref), ("compressed trace", packed_ref)]:
        size = (data_dir / rel).stat().st_size
        print(f"{name:17s} -> {rel}  ({size:,} bytes on disk, sha1 {digest[:12]}...)")

    loaded = blobstore._load_object(obj_ref[0])
    assert loaded["qubit"] == "Q1" and loaded["fit"](0.0) == 1.0
    assert blobstore.load_chunk(raw_ref[0]) == trace
    assert blobstore.load_chunk(packed_ref[0], compressed=True) == trace
    print("loaded back: record (its fit function stored with dill), raw and compressed traces - all equal")

    try:
        blobstore.load_chunk("../../etc/passwd")
    except ValueError as exc:
        print(f"a reference outside the store is refused: {exc}")


# -- the kernel and a circuit run ----------------------------------------------------------------------------

# A pi pulse and a readout, then a pi/2 pulse and a readout, on the calibrated qubit.
CIRCUITS = [
    [("X", "Q1"), ("Measure", "Q1")],
    [("X/2", "Q1"), ("Measure", "Q1")],
]


def start_kernel(data_dir):
    from velmora.kernel.qubitdevice import QubitDevice, configuration
    from velmora.kernel.simulator import SimulatedExecutor
    from velmora.kernel.taskkernel import taskkernel as kernel

    device = QubitDevice("Q1")
    executor = SimulatedExecutor(configuration(device, OFFSETS), device=device)
    kernel.bootstrap(executor, data_path=data_dir)
    print(f"task kernel started on the simulated executor; database {kernel.__dict__['__db_url']}")
    return kernel, executor, device


def run_circuits(kernel, data_dir):
    from velmora.kernel.taskkernel.progress import ProgressBar
    from velmora.storage.models import Record

    class LineBar(ProgressBar):
        """The task's progress on one line of the terminal."""

        def update(self, progress):
            print(f"\r  {progress!r}", end="", flush=True)

        def finish(self, progress, success):
            print(f"\r  {progress!r}  {'done' if success else 'FAILED'}", flush=True)
            super().finish(progress, success)

    task = kernel.exec(CIRCUITS, shots=512)
    bar = LineBar()
    bar.listen(task.runtime.progress)
    print(f"circuits on the calibrated qubit: task {task.name} {task.id}, {len(CIRCUITS)} circuits, "
          "compiled in worker processes")
    if not task.join(timeout=120):
        raise SystemExit("the circuit task did not end within two minutes")
    print(f"task status: {task.status}")
    with kernel.session() as session:
        record = session.get(Record, task.record_id)
        print(f"stored record {record.id} ({record.name}, {record.ctime:%Y-%m-%d %H:%M:%S} UTC), "
              f"table 'records' of {pathlib.Path(data_dir) / 'tidemark.db'}:")
        for step, result in enumerate(record.data["data"]):
            shown = {key: value for key, value in result.items() if key not in ("task", "step")}
            print(f"  step {step}: {shown}")


# -- calibration ---------------------------------------------------------------------------------------------

# How far the configuration starts from the simulated qubit's truth.
OFFSETS = {
    "gate.Measure.Q1.params.frequency": 1.8e6,
    "gate.rfUnitary.Q1.params.frequency": 3e6,
    "gate.rfUnitary.Q1.params.amp": -0.05,
    "gate.rfUnitary.Q1.params.DRAGScaling": -1e-10,
}
UNITS = {"frequency": (1e9, "GHz", 6), "amp": (1, "", 4), "duration": (1e-9, "ns", 1), "DRAGScaling": (1e-10, "e-10", 3)}


def _number(value):
    return value[1][-1] if isinstance(value, (list, tuple)) else value


def _shown(key, value):
    scale, unit, digits = UNITS[key.rsplit(".", 1)[1]]
    return f"{_number(value) / scale:.{digits}f} {unit}".rstrip()


def _progress_bars(kernel):
    """A text bar for the progress of every scan while it runs (children of a scan are counted by their scan)."""
    from velmora.kernel.taskkernel.progress import ProgressBar

    tty = sys.stdout.isatty()

    class TextBar(ProgressBar):
        def __init__(self, label):
            self.label = label

        def update(self, progress):
            if tty:
                total = progress.max or 1
                done = min(progress.index, total)
                bar = "#" * int(30 * done / total)
                print(f"\r    {self.label:28s} [{bar:30s}] {done}/{total}", end="", flush=True)

        def finish(self, progress, success):
            super().finish(progress, success)
            if tty:
                print("\r" + " " * 78 + "\r", end="", flush=True)

    bars = {}

    def start(task, step, executor, **kw):
        if task.parent is None and task.id not in bars:
            bar = bars[task.id] = TextBar(f"{task.name} at {task.calibration_level}")
            bar.listen(task.runtime.progress)

    kernel.register_hook("before_task_start", start)
    return bars


def _axis(name, level):
    """The x-axis label and scale of a node's scans."""
    if name == "MeasureFrequency":
        return "Readout frequency (GHz)", 1e-9
    if name == "RfUnitaryFreuqncy":
        return ("Drive frequency (GHz)", 1e-9) if level < 10 else ("Delay ($\\mu$s)", 1e6)
    if name == "RfUnitaryAmplitude":
        return "Pulse amplitude", 1.0
    return "Evaluation", 1.0


def _figure(path, node, level, analysis):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import numpy as np

    fig, ax = plt.subplots(figsize=(3.2, 2.4), dpi=150)
    try:
        label, scale = _axis(type(node).__name__, level)
        x = np.asarray(analysis.sweep, dtype=float)
        y = np.asarray(analysis.signal, dtype=float)
        ax.plot(x * scale, y, "o", markersize=2)
        if analysis.curve is not None and len(x) > 1:
            dense = np.linspace(x.min(), x.max(), 400)
            ax.plot(dense * scale, analysis.curve(dense), "-", linewidth=0.8)
        fitplots = getattr(analysis.fit, "_fitplots", None)
        if fitplots is not None:
            fitplots(analysis.fit, ax)  # the fit's own labels, title and annotation
        else:
            ax.set_ylabel("Signal" if level < 90 or type(node).__name__ != "RfUnitaryOPT" else "Objective",
                          fontsize=5)
        ax.set_xlabel(label, fontsize=5)
        ax.ticklabel_format(useOffset=False)
        ax.set_title(f"{type(node).__name__} level {level}: {analysis.caption}", fontsize=5)
        ax.tick_params(labelsize=5)
        fig.tight_layout()
        fig.savefig(path)
    finally:
        plt.close(fig)


def calibrate_qubit(kernel, executor, device, data_dir):
    from velmora.tessel_tools.overseer import model

    before = copy.deepcopy({key: executor.cfg.query(key) for key in device.truth()})
    bars = _progress_bars(kernel)
    print("calibrating the simulated qubit Q1: maintain RfUnitaryOPT at level 0 and everything it depends on")
    start = time.monotonic()
    task = kernel.create_task("RfUnitaryOPT", (), {"calibration_level": 0, "qubit": "Q1"})
    try:
        kernel.maintain(task)
    finally:
        elapsed = time.monotonic() - start
        print(f"\nscans run ({len(model.analyses)} in {elapsed:.1f} s; levels 90 and up are checks):")
        for i, (node, level, analysis, result) in enumerate(model.analyses, 1):
            print(f"  {i:2d}. {type(node).__name__:18s} level {level:2d}  {analysis.verdict:6s} -> "
                  f"{result.suggested_calibration_level:3d}  {analysis.caption}")
        kernel.unregister_all_hooks("before_task_start")
        bars.clear()

    print("\ncalibrated values beside the qubit model's truth:")
    print(f"  {'configuration key':38s} {'before':>15s} {'after':>15s} {'truth':>15s}")
    for key, truth in device.truth().items():
        after = kernel.get(key)
        print(f"  {key:38s} {_shown(key, before[key]):>15s} {_shown(key, after):>15s} {_shown(key, truth):>15s}")

    figures = pathlib.Path(data_dir) / "figures"
    figures.mkdir(parents=True, exist_ok=True)
    last = {}
    for node, level, analysis, _ in model.analyses:
        if level < 90:
            last[type(node).__name__] = (node, level, analysis)
    for name, (node, level, analysis) in last.items():
        _figure(figures / f"{name}-level{level}.png", node, level, analysis)
    print(f"\nfigures of the last scan of each node, with their fits: {figures}")
    for path in sorted(figures.iterdir()):
        print(f"  {path.name}")


if __name__ == "__main__":
    main()
