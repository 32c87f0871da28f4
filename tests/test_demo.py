"""The demo from end to end, in a child interpreter: it stores and loads objects, starts the kernel on the default
embedded database, calibrates the simulated qubit and saves a figure of each node's last scan, then runs a circuit
task on the calibrated qubit and shows its stored record. Its output is read in a log (no terminal), so every task
shows as one plain line when it ends. The demo's progress display and figures are also tested in process."""

import importlib.util
import io
import itertools
import math
import os
import pathlib
import re
import struct
import subprocess
import sys
import types

import numpy as np
import pytest
from matplotlib.backends.backend_agg import FigureCanvasAgg

DEMO = pathlib.Path(__file__).resolve().parents[1] / "examples" / "demo.py"


def test_the_demo_calibrates_the_simulated_qubit(tmp_path):
    data = tmp_path / "data"
    env = dict(os.environ, HOME=str(tmp_path), MPLBACKEND="Agg",
               PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    # Bytes, so that carriage returns are seen as they were written.
    done = subprocess.run([sys.executable, str(DEMO), str(data)], capture_output=True, timeout=240,
                          env=env, cwd=tmp_path)
    out = done.stdout.decode()
    assert done.returncode == 0, out + done.stderr.decode()
    assert "loaded back" in out and re.search(r"scans run \(22 in [\d.]+ s", out)
    assert re.search(r"22\. RfUnitaryOPT +level  0  accept -> 100", out)
    # In a log: no carriage returns, one line for every scan as it ends (the optimisation included), in the
    # order of the table, whose verdicts have a legend.
    assert "\r" not in out and "\x1b" not in out
    ended = re.findall(r"^    (\w+) level (\d+) +(\d+)/(\d+) steps in \S+  done$", out, re.M)
    table = re.findall(r"^ +\d+\. (\w+) +level +(\d+) ", out, re.M)
    assert [(name, level) for name, level, _, _ in ended] == table and len(table) == 22
    assert all(done == total != "0" for _, _, done, total in ended)
    lines = out.splitlines()
    legend = lines[lines.index(next(line for line in lines if line.startswith("scans run"))) + 1]
    assert "100 = in order" in legend and "-1 = bad data" in legend and "nothing calibrated to verify" in legend
    rows = {line.split()[0]: line.split()[1:] for line in out.splitlines() if line.startswith("  gate.")}
    # The frequencies come out as the truth to the kHz shown; the table shows where each started.
    for key, start in [("gate.Measure.Q1.params.frequency", "6.501800"),
                       ("gate.rfUnitary.Q1.params.frequency", "4.503000")]:
        before, _, after, _, truth, _ = rows[key]
        assert before == start and after == truth
    assert len(rows) == 5
    figures = out.split("figures of the last scan of each node, with their fits: ")[1].splitlines()
    folder = pathlib.Path(figures[0])
    assert folder == data / "figures"
    names = [line.strip() for line in itertools.takewhile(str.strip, figures[1:])]
    assert names == ["MeasureFrequency-level2.png", "RfUnitaryAmplitude-level2.png", "RfUnitaryFreuqncy-level12.png",
                     "RfUnitaryOPT-level0.png"]
    for name in names:
        png = (folder / name).read_bytes()
        assert png[:8] == b"\x89PNG\r\n\x1a\n"
        width, height = struct.unpack(">II", png[16:24])
        assert width >= 1200 and height >= 600, (name, width, height)
    # The circuit task: stored in the SQLite file of the data directory, one result per circuit; a pi pulse
    # on the calibrated qubit excites it, half of one leaves it half excited.
    lines = out.splitlines()
    assert f"task kernel started on the simulated executor; database sqlite:///{data}/tidemark.db" in lines
    assert "task status: finished" in lines
    assert re.search(r"^    RunCircuits +2/2 steps in \S+  done$", out, re.M)
    assert any(re.fullmatch(rf"stored record \d+ \(RunCircuits, .* UTC\), table 'records' of {data}/tidemark.db:", line)
               for line in lines)
    steps = [eval(line.split(": ", 1)[1]) for line in lines if line.startswith("  step ")]  # noqa: S307 - own output
    assert [s["signal"] for s in steps] == ["state", "state"]
    assert steps[0]["population"][0] > 0.9 and 0.3 < steps[1]["population"][0] < 0.7


# -- in process -------------------------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def demo():
    spec = importlib.util.spec_from_file_location("velmora_demo", DEMO)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class Stream(io.StringIO):
    def __init__(self, tty):
        super().__init__()
        self.tty = tty

    def isatty(self):
        return self.tty


@pytest.mark.parametrize("shell, stream, kind", [
    (None, Stream(tty=False), "log"),
    (None, Stream(tty=True), "terminal"),
    (None, io.StringIO(), "log"),  # a stream without a terminal behind it
    (None, object(), "log"),  # no isatty at all
    ("ZMQInteractiveShell", Stream(tty=False), "notebook"),
    ("TerminalInteractiveShell", Stream(tty=True), "terminal"),
    ("TerminalInteractiveShell", Stream(tty=False), "log"),
])
def test_the_output_kind_follows_the_terminal_or_the_notebook(demo, monkeypatch, shell, stream, kind):
    if shell is None:
        monkeypatch.delitem(sys.modules, "IPython", raising=False)
    else:
        instance = type(shell, (), {})()
        monkeypatch.setitem(sys.modules, "IPython", types.SimpleNamespace(get_ipython=lambda: instance))
    assert demo.output_kind(stream) == kind


@pytest.mark.parametrize("live", [False, True])
@pytest.mark.parametrize("success", [True, False])
def test_a_task_shows_as_one_plain_line_when_it_ends(demo, live, success):
    from velmora.kernel.taskkernel.progress import Progress

    stream = Stream(tty=live)
    progress = Progress(max=3)
    bar = demo.show_progress(progress, "Scan level 2", stream=stream)
    progress.next()
    if live:
        bar.drawn_at -= bar.REDRAW_INTERVAL  # as if the step came a tenth of a second later
    progress.next()
    running = stream.getvalue()
    progress.finish(success)
    line = f"    {'Scan level 2':28s} 2/3 steps in 0:00:00  {'done' if success else 'FAILED'}\n"
    if live:  # redrawn in place while it runs, then the bar is cleared and the line written over it
        assert running.count("\r") == 2 and running.endswith("[####################          ] 2/3")
        assert stream.getvalue() == running + "\r\x1b[K" + line
    else:
        assert stream.getvalue() == line
    progress.next()  # after its end the bar no longer listens
    assert stream.getvalue().endswith(line)
    del bar


def test_a_bar_on_a_terminal_redraws_as_often_as_the_eye_follows_and_shows_the_end(demo):
    from velmora.kernel.taskkernel.progress import Progress

    stream = Stream(tty=True)
    progress = Progress(max=500)
    bar = demo.show_progress(progress, "Scan level 2", stream=stream)
    for _ in range(499):  # far quicker than a tenth of a second each
        progress.next()
    progress.next()
    assert 1 <= stream.getvalue().count("\r") < 10  # drawn at the first step, then every tenth of a second
    progress.finish(True)  # the end is shown whenever the bar was drawn last
    assert stream.getvalue().endswith(f"\r\x1b[K    {'Scan level 2':28s} 500/500 steps in 0:00:00  done\n")
    del bar


def rabi(demo):
    """A Rabi fit as the amplitude calibration makes it: the decay and the phase held fixed."""
    from velmora.tessel_tools.fit import curvemodels

    x = np.linspace(0.3, 0.6, 21)
    y = 0.04 * np.cos(2 * np.pi * 3.33 * x + 0.0) + 0.002 * np.sin(37 * x)
    fit = curvemodels.Rabi((x, y), fixed={"phi": 0.0, "Tr": 1e12}, p0={"A": 0.04, "B": 0.0, "Omega": 3.3})
    return x, y, fit


def ramsey():
    from velmora.tessel_tools.fit import curvemodels

    t = np.linspace(0, 10, 101)
    y = 0.04 * np.exp(-t / 40 - (t / 60) ** 2) * np.cos(2 * np.pi * 1.0 * t + math.pi) + 0.001 * np.sin(7 * t)
    fit = curvemodels.Ramsey((t, y), p0={"A": -0.04, "B": 0.0, "Delta": 1.0, "T1": 20.0, "Tphi": 60.0, "phi": 0.0})
    return t, y, fit


def ink_bands(canvas, text):
    """How many bands of inked pixel rows, apart from each other, a drawn text makes: one per line while its
    lines stand clear of each other."""
    canvas.draw()
    box = text.get_window_extent(canvas.get_renderer())
    image = np.asarray(canvas.buffer_rgba())[..., :3]
    height = image.shape[0]
    rows = image[max(0, int(height - box.y1)):int(height - box.y0) + 1, max(0, int(box.x0)):int(box.x1) + 1]
    inked = (rows < 160).any(axis=2).any(axis=1)
    return int(inked[0]) + int(np.count_nonzero(inked[1:] & ~inked[:-1]))


@pytest.mark.parametrize("which, shown, absent", [
    ("rabi", [r"$\Omega\ =\ 3.3", r"$pplen\ =\ 0.15"], [r"T_r", "nan", "1000000000000"]),
    ("ramsey", [r"$T_{1}\ =\ ", r"$T_{2}^{\star}\ =\ ", r"$T_{\phi}\ =\ ", r"$\Delta\ =\ 1.0"], ["nan"]),
])
def test_the_fit_annotation_leaves_out_held_parameters_and_keeps_its_lines_apart(demo, which, shown, absent):
    from matplotlib.figure import Figure

    fit = rabi(demo)[2] if which == "rabi" else ramsey()[2]
    fig = Figure(figsize=demo.FIGURE_SIZE, dpi=demo.FIGURE_DPI)
    ax = fig.add_subplot()
    ax.set_axis_off()
    text = demo.annotate_fit(fit, ax)
    lines = text.get_text().split("\n" + " " * 28)
    assert len(lines) == len(shown)
    assert all(line.lstrip().startswith(start) for line, start in zip(lines, shown)), lines
    assert not any(word in text.get_text() for word in absent)
    assert text.get_fontsize() == 5  # the annotation's own font
    assert ink_bands(FigureCanvasAgg(fig), text) == len(lines)


class Node:
    """What a figure reads of a node task: its class name, goal keys and level table."""

    def __init__(self, level_table, keys):
        self.level_table = level_table
        self.keys = keys

    def level(self, level):
        return self.level_table

    def goal_keys(self):
        return self.keys


def node(name, keys, signal=None):
    return type(name, (Node,), {})({"scanner_params": {"signal": signal}}, keys)


def figure_case(demo, which):
    from velmora.tessel_tools.overseer.analyzers import Analysis

    if which == "amplitude":
        x, y, fit = rabi(demo)
        params = dict(fit.params)
        curve = lambda s: params["A"] * np.cos(2 * np.pi * params["Omega"] * s) + params["B"]  # noqa: E731
        analysis = Analysis("accept", [0.3003], sweep=x, signal=y, fit=fit, curve=curve, caption="pi at 0.3003")
        return node("RfUnitaryAmplitude", ["gate.rfUnitary.Q1.params.amp"]), 2, analysis
    if which == "ramsey":
        t, y, fit = ramsey()
        analysis = Analysis("accept", [1e6], sweep=t * 1e-6, signal=y, fit=fit, caption="fringes at 1.0000 MHz")
        return node("RfUnitaryFreuqncy", ["gate.rfUnitary.Q1.params.frequency"]), 12, analysis
    objectives = [0.22, 0.25, 0.24, 0.23, 0.28, 0.19, 0.19, 0.26, 0.25, 0.192]
    keys = ["gate.rfUnitary.Q1.params.amp", "gate.rfUnitary.Q1.params.DRAGScaling",
            "gate.rfUnitary.Q1.params.frequency"]
    analysis = Analysis("accept", [0.4507, 2.99e-10, 4.5e9], sweep=list(range(10)), signal=objectives,
                        caption="score 0.903")
    return node("RfUnitaryOPT", keys), 0, analysis


@pytest.mark.parametrize("which", ["amplitude", "ramsey", "optimisation"])
def test_a_figure_shows_the_fit_beside_the_data_and_marks_the_chosen_value(demo, which):
    from matplotlib.lines import Line2D

    scan, level, analysis = figure_case(demo, which)
    fig = demo.draw_figure(scan, level, analysis)
    canvas = FigureCanvasAgg(fig)
    canvas.draw()
    renderer = canvas.get_renderer()
    data_axes, panel = fig.axes
    data_box = data_axes.get_window_extent(renderer)
    texts = data_axes.texts + panel.texts
    assert any(r"\ =\ " in text.get_text() for text in texts) is (which != "optimisation")  # the fit's annotation
    for text in texts:  # the annotation and the demo's own text stand clear of the data
        box = text.get_window_extent(renderer)
        assert not box.overlaps(data_box), (text.get_text(), box, data_box)
        assert text.get_fontsize() * fig.dpi / 72 >= 18  # pixels: 5-point text is readable at this resolution
    marks = {line.get_label(): line for line in data_axes.get_lines() if isinstance(line, Line2D)}
    if which == "optimisation":
        chosen = marks["chosen point"]
        assert list(chosen.get_xdata()) == [9] and list(chosen.get_ydata()) == [0.192]
        (shown,) = texts
        assert "amp 0.4507" in shown.get_text() and "frequency 4.500000 GHz" in shown.get_text()
    elif which == "amplitude":
        assert list(marks["calibrated value"].get_xdata()) == [0.3003, 0.3003]
    else:  # the fringes' frequency is no point of the delay axis
        assert "calibrated value" not in marks
    labels = [text.get_text() for text in panel.get_legend().get_texts()]
    assert labels[0] == "measured"
