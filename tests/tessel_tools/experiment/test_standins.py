"""The stand-ins the experiment library runs on: the sweep-list helper, the Ramsey fragment, the
scanner task, the compiler's gate vocabulary with its record of the parameters each gate used, and
scan steps that keep what is fed to them."""

import math

import numpy as np
import pytest
from experiment_fixtures import device_tree

from glyphcomp.kernel_utils import qcompile
from glyphic import parse_entry
from tidemark.quantum import Ramsey
from tidemark.scan import StepStatus, Tracker
from velmora.kernel.taskkernel import task as taskmod
from velmora.tessel_tools.experiment import scanner as scanmod
from velmora.tessel_tools.experiment.libs.tools import generate_spanlist
from velmora.tessel_tools.experiment.scanner import Scanner

# ---------------------------------------------------------------------------------------------
# generate_spanlist


@pytest.mark.parametrize("kw, expected", [
    ({"st": 1.0, "ed": 2.0, "sweep_points": 5}, [1.0, 1.25, 1.5, 1.75, 2.0]),
    ({"center": 5.0, "delta": 2.0, "sweep_points": 3}, [4.0, 5.0, 6.0]),
    ({"center": None, "delta": 2.0, "sweep_points": 3}, [-1.0, 0.0, 1.0]),
    ({"center": 1.0, "delta": 4.0, "st": 0.5, "ed": 0.7, "sweep_points": 3}, [0.5, 0.6, 0.7]),  # st and ed win
    ({"st": 1.0, "ed": 0.0, "sweep_points": 3}, [1.0, 0.5, 0.0]),
    ({"st": 3.0, "ed": 3.0, "sweep_points": 1}, [3.0]),
])
def test_spanlist_linear(kw, expected):
    values = generate_spanlist(**kw)
    assert values.dtype == np.float64 and values.ndim == 1 and list(values) == pytest.approx(expected, rel=1e-15)


@pytest.mark.parametrize("st, ed", [(0.0, 1.0), (0.25, 0.75), (1.0, 0.0)])
def test_spanlist_log_crowds_at_the_lower_end(st, ed):
    values = generate_spanlist(st=st, ed=ed, sweep_points=6, mode="log")
    assert (values[0], values[-1]) == (st, ed)
    ascending = values if st < ed else values[::-1]
    gaps = np.diff(ascending)
    assert np.all(gaps > 0) and np.all(np.diff(gaps) > 0)
    assert list(values) == list(generate_spanlist(st=st, ed=ed, sweep_points=6, mode="log"))


@pytest.mark.parametrize("kw, text", [
    ({"st": 0.0, "ed": 1.0, "mode": "cubic"}, "Unknown sweep mode 'cubic': use 'linear' or 'log'"),
    ({"st": 0.0}, "generate_spanlist needs a range: st and ed, or delta (around center)"),
    ({"center": 1.0}, "generate_spanlist needs a range: st and ed, or delta (around center)"),
])
def test_spanlist_refuses(kw, text):
    with pytest.raises(ValueError) as info:
        generate_spanlist(**kw)
    assert str(info.value) == text


def test_ramsey_fragment_turns_the_second_pulse_by_the_detuning():
    assert Ramsey(qubit="Q1", t=2e-7, f=1e6) == [
        ("X/2", "Q1"), (("Delay", 2e-7), "Q1"), (("rfUnitary", math.pi / 2, 2 * math.pi * 1e6 * 2e-7), "Q1")]
    assert Ramsey("Q1", 0.0, 1e6)[2][0][2] == 0.0 and Ramsey("Q1", 1e-7, 0)[2][0][2] == 0.0


# ---------------------------------------------------------------------------------------------
# The scanner task


def test_the_factory_makes_a_scanner_from_the_init_entries():
    task = taskmod.create_task((Scanner, (), {"name": "Spectrum", "qubits": ["Q1"], "signal": "iq_avg"}))
    assert isinstance(task, Scanner) and task.name == "Scanner" and task.status == "not submited"
    assert (task.title, task.qubits, task.signal) == ("Spectrum", ["Q1"], "iq_avg")
    assert taskmod.create_task(("Scanner", (), {})).signal == "state"
    spec = {"init": {}, "sweep_setting": {"x": [1]}, "sweep_addition": {"circuit": print}, "odd": 1}
    task.init(**spec)
    assert task.spec == spec and task.sweep_setting is spec["sweep_setting"]
    assert (task.setting, task.sweep_config) == ({}, {})


@pytest.mark.parametrize("sweeps, steps", [
    ({"a": [1, 2]}, [{"a": 1}, {"a": 2}]),
    ({("p", "q"): ([1, 2], [3, 4])}, [{"p": 1, "q": 3}, {"p": 2, "q": 4}]),
    ({("p", "q"): ([1, 2], [3, 4]), "n": [5, 6]},
     [{"p": 1, "q": 3, "n": 5}, {"p": 1, "q": 3, "n": 6}, {"p": 2, "q": 4, "n": 5}, {"p": 2, "q": 4, "n": 6}]),
    ({(): (), "n": [5]}, [{"n": 5}]),
    ({(): ()}, [{}]),
])
def test_scan_range_forms_the_steps(sweeps, steps):
    from tidemark.scan import scan_sweeps

    task = Scanner()
    task.init(sweep_setting=sweeps)
    assert [s.kwds for s in scan_sweeps(**task.scan_range())] == steps


def test_scan_range_refuses_a_tuple_key_without_a_sequence_per_name():
    task = Scanner()
    task.init(sweep_setting={("p", "q"): ([1, 2],)})
    with pytest.raises(ValueError, match=r"^sweep key \('p', 'q'\) names 2 variables but holds 1 sequences$"):
        task.scan_range()


def test_run_step_writes_feeds_builds_and_compiles_in_order(monkeypatch):
    events = []
    monkeypatch.setattr(scanmod, "exec_circuit", lambda task, circuit, lib, cfg, signal: events.append(
        ("compile", circuit, cfg.query("gate.ZX.Q1_Q2.params.amp1"), signal)))
    task = Scanner(signal="population")
    task.runtime.prog.snapshot = device_tree()
    task.init(sweep_config={"Q1_Q2": {"addr": "gate.ZX.Q1_Q2.params.amp1"}},
              setting={"feed": lambda t, step: events.append(("feed", t is task, dict(step.kwds)))},
              sweep_setting={("Q1_Q2",): ([0.5],), "n": [2]},
              sweep_addition={"circuit": lambda **kw: events.append(("build", kw)) or ["circuit"]})
    step = StepStatus(0, (0, 0), {"Q1_Q2": 0.5, "n": 2})
    task.run_step(step)
    assert events == [("feed", True, {"Q1_Q2": 0.5, "n": 2}), ("build", {"n": 2}),
                      ("compile", ["circuit"], 0.5, "population")]


# ---------------------------------------------------------------------------------------------
# The compiler


def compile_gates(circuit, tree=None):
    _code, (cmds, data_map) = qcompile(circuit, cfg=device_tree() if tree is None else tree)
    return cmds, data_map["gates"]


def test_override_clauses_name_the_gate_type_and_replace_parameters():
    entry = parse_entry((("ZX", ("with", ("type", "cal"), ("param:amp1", 0.3))), ("Q1", "Q2")))
    assert (entry.gate, entry.gate_type, entry.overrides, entry.targets) == ("ZX", "cal", {"amp1": 0.3}, ("Q1", "Q2"))
    _, gates = compile_gates([(("ZX", ("with", ("type", "cal"), ("param:amp1", 0.3))), ("Q1", "Q2")),
                              (("ZX", ("with", ("type", "default"), ("param:duration", 1e-7))), ("Q1", "Q2")),
                              ("ZX", ("Q2", "Q3"))])
    tree = device_tree()["gate"]["ZX"]
    assert gates == [("ZX", ("Q1", "Q2"), (), {**tree["Q1_Q2"]["cal"], "amp1": 0.3}),
                     ("ZX", ("Q1", "Q2"), (), {**tree["Q1_Q2"]["params"], "duration": 1e-7}),
                     ("ZX", ("Q2", "Q3"), (), tree["Q2_Q3"]["params"])]


def test_drive_pulses_read_their_tables_at_the_rotation():
    tree = device_tree()
    cmds, gates = compile_gates([(("xyDrive", math.pi / 2, 0, ("with", ("param:amp", ((0, 0.5), (0, 0.6))))), "Q1"),
                                 (("rfUnitary", math.pi, math.pi / 2), "Q2"), ("X/2", "Q3")], tree)
    assert [(g[0], g[1], g[3]["amp"]) for g in gates] == [
        ("xyDrive", ("Q1",), ((0, 0.5), (0, 0.6))), ("rfUnitary", ("Q2",), [[0, 0.5], [0, 1]]),
        ("X/2", ("Q3",), [[0, 0.5], [0, 1]])]   # a named rotation without an entry of its own is an rfUnitary pulse
    pulses = {c.address: c.value.params[0] for c in cmds}
    assert pulses["AWG.1"] == (0.0, "drag", (pytest.approx(0.3), 0, 2e-8))
    assert pulses["AWG.3"] == (0.0, "drag", (1, math.pi / 2, 2e-8))
    assert pulses["AWG.5"] == (0.0, "drag", (pytest.approx(0.5), 0.0, 2e-8))


@pytest.mark.parametrize("circuit, text", [
    ([(("ZX", ("with", ("param:duration", math.inf))), ("Q1", "Q2"))],
     "gate 'ZX' on Q1_Q2: duration inf is not a finite time"),
    ([(("ZX", ("with", ("type", "nothing"))), ("Q1", "Q2"))],
     "gate 'ZX' on Q1_Q2: no parameter section 'nothing' for gate type 'nothing'"),
    ([(("xyDrive", 1.0), "Q1")], "gate 'xyDrive' takes an angle and a phase, got (1.0,)"),
    ([(("rfUnitary", 1.0, 0.0, ("with", ("param:amp", 0.5))), "Q1")], None),
])
def test_compiler_refuses_what_cannot_run(circuit, text):
    if text is None:
        compile_gates(circuit)
        return
    with pytest.raises(ValueError) as info:
        compile_gates(circuit)
    assert str(info.value) == text


def test_the_record_holds_every_gate_but_the_barriers_in_circuit_order():
    _, gates = compile_gates([(("Rz", 0.5), "Q1"), ("Barrier", ("Q1", "Q2")), (("Delay", 1e-7), "Q2"),
                              (("Measure", 0), "Q1")])
    assert gates == [("Rz", ("Q1",), (0.5,), {}), ("Delay", ("Q2",), (1e-7,), {}),
                     ("Measure", ("Q1",), (0,), device_tree()["gate"]["Measure"]["Q1"]["params"])]


# ---------------------------------------------------------------------------------------------
# Scan steps


def test_a_step_keeps_what_is_fed_while_it_is_built_beside_its_result():
    tracker = Tracker()
    step = StepStatus(0, (0,), {}, [tracker])
    step.feed({"duration": [1e-7]})
    step.feed({"data": 1, "duration": [2e-7]})
    assert step.result == {"duration": [2e-7], "data": 1} and tracker.results() == [step.result]
    step.feed([1, 2])
    assert step.result == [1, 2]
