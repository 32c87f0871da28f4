"""velmora demo: what the system can do so far.

1. Stores a measurement record, a raw trace and a compressed trace in a fresh data directory, shows
   the references the store answers and the files it made, and loads everything back.
2. Starts the task kernel on the simulated executor with the default embedded database (an SQLite file
   in the data directory) and calibrates a simulated qubit: its qubit model is miscalibrated in the
   configuration (readout and drive frequency, pi amplitude, DRAG scaling), and the demo maintains the
   optimisation node `RfUnitaryOPT`. The calibration supervisor walks its dependency
   chain; every scan runs as a kernel task (compiled in worker processes, fed, fetched and stored). The
   demo shows each scan's progress (a bar on a terminal or in a notebook, one line as it ends), prints
   each scan with its verdict, the calibrated values beside the qubit model's truth, and saves a figure
   of the last scan of each node with its fit beside it.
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
import types

from velmora.kernel.taskkernel.progress import JupyterProgressBar, ProgressBar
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


# -- progress --------------------------------------------------------------------------------------------------


def output_kind(stream=None):
    """Where the demo's output goes: "notebook", "terminal", or "log" (a file, a pipe, CI)."""
    ipython = sys.modules.get("IPython")  # only a notebook or an IPython shell has it loaded
    shell = ipython.get_ipython() if ipython is not None and hasattr(ipython, "get_ipython") else None
    if shell is not None and type(shell).__name__ == "ZMQInteractiveShell":
        return "notebook"
    stream = sys.stdout if stream is None else stream
    isatty = getattr(stream, "isatty", None)
    return "terminal" if isatty is not None and isatty() else "log"


class TextBar(ProgressBar):
    """A task's progress as text: on a terminal a bar redrawn in place while the task runs, at most ten times a
    second (as often as the eye follows; a scan's steps come every millisecond or two); in a log nothing until the
    task ends. Either way one plain line when it ends."""

    REDRAW_INTERVAL = 0.1  # seconds

    def __init__(self, label, live, stream=None):
        self.label = label
        self.live = live
        self.stream = stream
        self.drawn_at = None

    def _print(self, text, end="\n"):
        print(text, end=end, flush=True, file=self.stream or sys.stdout)

    def update(self, progress):
        if not self.live:
            return
        now = time.monotonic()
        if self.drawn_at is not None and now - self.drawn_at < self.REDRAW_INTERVAL:
            return  # drawn a moment ago: a later step, or the line at the end, shows this one
        self.drawn_at = now
        total = progress.max or 1
        done = min(progress.index, total)
        self._print(f"\r    {self.label:28s} [{'#' * int(30 * done / total):30s}] {done}/{total}", end="")

    def finish(self, progress, success):
        super().finish(progress, success)
        line = (f"    {self.label:28s} {progress.index}/{progress.max} steps in {progress.elapsed_td}  "
                f"{'done' if success else 'FAILED'}")
        self._print(("\r\x1b[K" if self.live else "") + line)


def show_progress(progress, label, stream=None, kind=None):
    """Shows `progress` the way its output is read (`kind`, by default `output_kind(stream)`); answers the bar
    (keep it: the progress holds it weakly)."""
    kind = output_kind(stream) if kind is None else kind
    if kind == "notebook":
        bar = JupyterProgressBar(description=label)
        bar.listen(progress)
        try:
            bar.display()
        except RuntimeError:
            pass  # no event loop on this thread: the row is shown and follows every step, without the refresh
        return bar
    bar = TextBar(label, live=kind == "terminal", stream=stream)
    bar.listen(progress)
    return bar


# -- the kernel and a circuit run ----------------------------------------------------------------------------

# A pi pulse and a readout, then a pi/2 pulse and a readout, on the calibrated qubit.
CIRCUITS = [
    [("X", "Q1"), ("Measure", "Q1")],
    [("X/2", "Q1"), ("Measure", "Q1")],
]


def start_kernel(data_dir):
    from velmora.kernel.qubitdevice import QubitDevice
    from velmora.kernel.simulator import SimulatedExecutor
    from velmora.kernel.taskkernel import taskkernel as kernel
    from velmora.tessel_tools.create.simulated import configuration

    device = QubitDevice("Q1")
    executor = SimulatedExecutor(configuration(device, OFFSETS), device=device)
    kernel.bootstrap(executor, data_path=data_dir)
    print(f"task kernel started on the simulated executor; database {kernel.__dict__['__db_url']}")
    return kernel, executor, device


def run_circuits(kernel, data_dir):
    from velmora.storage.models import Record

    bars = []  # the signals hold bars weakly

    def start(task, step, executor, **kw):
        # Shown before the task's first step is fed, so that no step ends before the bar is there.
        bars.append(show_progress(task.runtime.progress, f"{task.name}"))

    kernel.register_hook("before_task_start", start)
    try:
        task = kernel.exec(CIRCUITS, shots=512)
        print(f"circuits on the calibrated qubit: task {task.name} {task.id}, {len(CIRCUITS)} circuits, "
              "compiled in worker processes")
        if not task.join(timeout=120):
            raise SystemExit("the circuit task did not end within two minutes")
    finally:
        kernel.unregister_hook("before_task_start", start)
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


LEGEND = ("  (verdict -> the level it suggests next: 100 = in order, -1 = bad data; \"nothing calibrated to "
          "verify\": a check before any calibration)")


def _number(value):
    return value[1][-1] if isinstance(value, (list, tuple)) else value


def _shown(key, value):
    scale, unit, digits = UNITS[key.rsplit(".", 1)[1]]
    return f"{_number(value) / scale:.{digits}f} {unit}".rstrip()


def _progress_bars(kernel):
    """Shows the progress of every scan. The tasks a scan runs as its children are counted by the scan, and an
    optimisation, which runs its evaluations as children, is shown from its first child's start."""
    bars = {}
    # Where the output goes is asked once: the hook runs on the task's run job, before its first step is fed.
    kind = output_kind()

    def start(task, step, executor, **kw):
        scan = task if task.parent is None else kernel.get_task_by_id(task.parent)
        if scan is not None and scan.id not in bars:
            label = f"{scan.name} level {scan.calibration_level}"
            bars[scan.id] = show_progress(scan.runtime.progress, label, kind=kind)

    kernel.register_hook("before_task_start", start)
    return bars


# The figures: small in inches and finely resolved, so that the fit annotation's 5-point text is 21 pixels high
# and the demo's own text only a little larger; the annotation stands in a panel beside the data, never over it.
FIGURE_SIZE = (4.8, 2.4)  # inches
FIGURE_DPI = 300  # 1440 x 720 pixels
TEXT_SIZE = 6  # points: the demo's own title, axis labels, ticks and legend
FIT_LINE_SPACING = 2.2  # the annotation's lines hold sub- and superscripts: keep them apart
FIT_LINE_BREAK = "\n" + " " * 28  # how the annotation joins its lines


def _axis(name, level):
    """The x-axis label and scale of a node's scans, and whether the axis is the value the node calibrates."""
    if name == "MeasureFrequency":
        return "Readout frequency (GHz)", 1e-9, True
    if name == "RfUnitaryFreuqncy":
        return ("Drive frequency (GHz)", 1e-9, True) if level < 10 else ("Delay ($\\mu$s)", 1e6, False)
    if name == "RfUnitaryAmplitude":
        return "Pulse amplitude", 1.0, True
    return "Evaluation", 1.0, False


def annotate_fit(fit, ax):
    """The fit's own annotation (`fit._fitplots`) on `ax`, its lines spaced apart, without the lines of the
    parameters the fit held fixed (the fit engine reports their error as 0.0): those were not measured."""
    held = {name for name, error in fit.error.items() if error == 0.0}
    shown = types.SimpleNamespace(params={k: math.nan if k in held else v for k, v in fit.params.items()},
                                  error={k: math.nan if k in held else v for k, v in fit.error.items()})
    fit._fitplots(shown, ax)
    text = ax.texts[-1]
    lines = [line for line in text.get_text().split(FIT_LINE_BREAK) if "nan" not in line]
    text.set_text(FIT_LINE_BREAK.join(lines))
    text.set_linespacing(FIT_LINE_SPACING)
    return text


def draw_figure(node, level, analysis):
    """The figure of one scan: its data, its fit and the value it chose, with the fit's annotation beside them."""
    from matplotlib.figure import Figure
    import numpy as np

    name = type(node).__name__
    fig = Figure(figsize=FIGURE_SIZE, dpi=FIGURE_DPI, layout="constrained")
    grid = fig.add_gridspec(1, 2, width_ratios=(2.6, 1))
    ax = fig.add_subplot(grid[0])
    panel = fig.add_subplot(grid[1])
    label, scale, on_axis = _axis(name, level)
    x = np.asarray(analysis.sweep, dtype=float)
    y = np.asarray(analysis.signal, dtype=float)
    optimisation = name == "RfUnitaryOPT"
    ax.plot(x * scale, y, "o-" if optimisation else "o", markersize=2, linewidth=0.5, label="measured")
    if analysis.curve is not None and len(x) > 1:
        dense = np.linspace(x.min(), x.max(), 400)
        ax.plot(dense * scale, analysis.curve(dense), "-", linewidth=0.8, label="fit")
    if optimisation and len(x):
        ax.plot(x[-1], y[-1], "*", markersize=9, color="C3", label="chosen point")
        keys = node.goal_keys()
        chosen = "\n".join(f"  {key.rsplit('.', 1)[1]} {_shown(key, value)}" for key, value in zip(keys, analysis.x))
        panel.text(0.05, 0.95, "chosen point:\n" + chosen, transform=panel.transAxes, fontsize=TEXT_SIZE,
                   verticalalignment="top")
    elif on_axis and analysis.verdict == "accept" and analysis.x:
        ax.axvline(analysis.x[0] * scale, linestyle="--", linewidth=0.8, color="C3", label="calibrated value")
    if getattr(analysis.fit, "_fitplots", None) is not None:
        annotate_fit(analysis.fit, panel)
    signal = (node.level(level).get("scanner_params") or {}).get("signal")
    ax.set_ylabel("Objective (smaller is better)" if optimisation
                  else "Excited population" if signal == "state" else "Signal (a.u.)", fontsize=TEXT_SIZE)
    ax.set_xlabel(label, fontsize=TEXT_SIZE)
    ax.ticklabel_format(useOffset=False)
    ax.tick_params(labelsize=TEXT_SIZE)
    ax.set_title(f"{name} level {level}: {analysis.caption}", fontsize=TEXT_SIZE + 1, loc="left")
    panel.set_axis_off()
    panel.legend(*ax.get_legend_handles_labels(), loc="lower right", fontsize=TEXT_SIZE, frameon=False)
    return fig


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
        print(LEGEND)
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
        draw_figure(node, level, analysis).savefig(figures / f"{name}-level{level}.png")
    print(f"\nfigures of the last scan of each node, with their fits: {figures}")
    for path in sorted(figures.iterdir()):
        print(f"  {path.name}")


if __name__ == "__main__":
    main()
