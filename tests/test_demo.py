"""The demo from end to end, in a child interpreter: it stores and loads objects, starts the kernel on the default
embedded database, calibrates the simulated qubit and saves a figure of each node's last scan, then runs a circuit
task on the calibrated qubit and shows its stored record."""

import itertools
import os
import pathlib
import re
import subprocess
import sys

DEMO = pathlib.Path(__file__).resolve().parents[1] / "examples" / "demo.py"


def test_the_demo_calibrates_the_simulated_qubit(tmp_path):
    data = tmp_path / "data"
    env = dict(os.environ, HOME=str(tmp_path), MPLBACKEND="Agg",
               PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, str(DEMO), str(data)], capture_output=True, text=True, timeout=240,
                          env=env, cwd=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
    out = done.stdout
    assert "loaded back" in out and re.search(r"scans run \(22 in [\d.]+ s", out)
    assert re.search(r"22\. RfUnitaryOPT +level  0  accept -> 100", out)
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
        assert (folder / name).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    # The circuit task: stored in the SQLite file of the data directory, one result per circuit; a pi pulse
    # on the calibrated qubit excites it, half of one leaves it half excited.
    lines = out.splitlines()
    assert f"task kernel started on the simulated executor; database sqlite:///{data}/tidemark.db" in lines
    assert "task status: finished" in lines
    assert any(re.fullmatch(rf"stored record \d+ \(RunCircuits, .* UTC\), table 'records' of {data}/tidemark.db:", line)
               for line in lines)
    steps = [eval(line.split(": ", 1)[1]) for line in lines if line.startswith("  step ")]  # noqa: S307 - own output
    assert [s["signal"] for s in steps] == ["state", "state"]
    assert steps[0]["population"][0] > 0.9 and 0.3 < steps[1]["population"][0] < 0.7
