"""Two-qubit experiments: specifications, configuration reads, circuits, feed callbacks, numbers, the
sequences against an ideal-gate model, and the argument and error rules."""

import inspect
import itertools
import math
import subprocess
import sys
import textwrap
import typing

import numpy as np
import pytest
from experiment_fixtures import Step, simulate, zx_model

import tidemark.quantum
import velmora.kernel
from velmora.tessel_tools.experiment.libs import ZX
from velmora.tessel_tools.experiment.libs import tools

P1, P2 = ("Q1", "Q2"), ("Q2", "Q3")
RANGE = {"st": 0.5, "ed": 1.5}  # the sweep-list helper needs a range
PI = np.pi


def tail(members, readout):
    return [("Barrier", members)] + [(("Measure", i), q) for i, q in enumerate(readout)]


class Recorder:
    """Stands in for a module function and keeps its calls."""

    def __init__(self, result):
        self.result = result
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.result


# ---------------------------------------------------------------------------------------------
# The module


def test_module_binds_its_imports_and_public_names():
    assert ZX.__all__ == ["ZZRamsey", "ZX_tomo_amp1", "ZX_tomo_others", "ZX_seq", "ZX_seq_param"]
    assert ZX.chain is itertools.chain and ZX.Optional is typing.Optional and ZX.np is np
    assert ZX.kernel is velmora.kernel and ZX.generate_spanlist is tools.generate_spanlist
    signatures = {name: str(inspect.signature(getattr(ZX, name))) for name in (
        "_ZZ_circuit", "ZZRamsey", "_zx_readout_list", "ZX_tomo_amp1", "ZX_tomo_others", "_zx_seq_circuit",
        "ZX_seq", "ZX_seq_param")}
    assert signatures == {
        "_ZZ_circuit": "(qubit, neighbors, delay=5e-08, **kw)",
        "ZZRamsey": "(qubit, neighbors, rotate, time_length, points_in_one_period=10, signal='population', **kw)",
        "_zx_readout_list": "(qubits, readout='target', **kw)",
        "ZX_tomo_amp1": "(qubits, st=None, ed=None, sweep_points=13, mode='linear', tomo_time_length=10.0, "
                        "tomo_time_step=0.1, gate1=['I', 'X'], gate2=['-Y/2', 'X/2', 'I'], signal='population', "
                        "default_type='default', **kw)",
        "ZX_tomo_others": "(qubits, name, st=None, ed=None, mode='linear', sweep_points=13, tomo_time_length=10.0, "
                          "tomo_time_step=0.1, duration=None, gate1=['I', 'X'], gate2=['-Y/2', 'X/2', 'I'], "
                          "signal='population', multi_param=['amp2'], **kw)",
        "_zx_seq_circuit": "(qubits, seq='A', readout='target', n=1)",
        "ZX_seq": "(qubits, seq='A', readout=None, max_n=10, step_n=1.0, signal='population', **kw)",
        "ZX_seq_param": "(qubits, name, seq='A', readout='target', max_n=10, step_n=1.0, center=None, delta=None, "
                        "st=None, ed=None, sweep_points=101, mode='linear', signal='population', "
                        "multi_param=['amp1', 'amp2'], default_type='params', **kw)",
    }


def test_builders_and_callbacks_have_their_signatures(config):
    specs = {
        "zz": ZX.ZZRamsey("Q1", ["Q2"], 1e6, 1e-6),
        "amp1": ZX.ZX_tomo_amp1([P1], **RANGE),
        "others": ZX.ZX_tomo_others([P1], "amp2", **RANGE),
        "seq": ZX.ZX_seq([P1]),
        "param": ZX.ZX_seq_param([P1], "amp1", st=0.9, ed=1.1),
    }
    found = {name: str(inspect.signature(s["sweep_addition"]["circuit"])) for name, s in specs.items()}
    assert found == {"zz": "(gate, time)", "amp1": "(amp1_times, duration_times, gate1, gate2)",
                     "others": "(duration_times, gate1, gate2, **kw)", "seq": "(n)", "param": "(n)"}
    assert [str(inspect.signature(specs[k]["setting"]["feed"])) for k in ("amp1", "others")] == ["(ignored, step)"] * 2


# ---------------------------------------------------------------------------------------------
# ZZ Ramsey


@pytest.mark.parametrize("neighbors, index, expected", [
    ([], 0, [("Barrier", ("Q0",)), (("Delay", 5e-8), "Q0"), ("Barrier", ("Q0",))]),
    (["Q1", "Q2"], 1, [("X", "Q1"), ("I", "Q2"), ("Barrier", ("Q0", "Q1", "Q2")), (("Delay", 5e-8), "Q0"),
                       ("Barrier", ("Q0", "Q1", "Q2"))]),
    (["Q1", "Q2", "Q3"], 5, [("X", "Q1"), ("I", "Q2"), ("X", "Q3"), ("Barrier", ("Q0", "Q1", "Q2", "Q3")),
                             (("Delay", 5e-8), "Q0"), ("Barrier", ("Q0", "Q1", "Q2", "Q3"))]),
])
def test_zz_initial_circuits_prepare_every_neighbour_state(neighbors, index, expected):
    circuits = ZX._ZZ_circuit("Q0", neighbors)
    assert len(circuits) == 2 ** len(neighbors) and circuits[index] == expected
    assert all(op == "I" for op, _ in circuits[0][:len(neighbors)])


def test_zz_initial_circuits_take_the_delay_as_a_float():
    (circuit,) = ZX._ZZ_circuit("Q0", [], 2, unused=1)
    assert circuit[1] == (("Delay", 2.0), "Q0") and type(circuit[1][0][1]) is float


@pytest.mark.parametrize("rotate, points, expected_r", [(2.5e6, 5, 12), (1.5e6, 5, 8), (-2.5e6, 5, 12), (1e6, 10, 10)])
def test_zz_ramsey_delays_divide_the_length_into_r_steps(config, rotate, points, expected_r):
    spec = ZX.ZZRamsey("Q0", ["Q1"], rotate, 1e-6, points)
    times = spec["sweep_setting"]["time"]
    assert len(times) == expected_r + 1
    assert list(times) == pytest.approx([k * 1e-6 / expected_r for k in range(expected_r + 1)], rel=1e-12, abs=0)


def test_zz_ramsey_specification_and_circuit(config, monkeypatch):
    spec = ZX.ZZRamsey("Q0", ["Q1", "Q2"], -2.5e6, 1e-6, 5, "iq", delay=1e-7)
    assert list(spec) == ["init", "sweep_setting", "sweep_addition"]
    assert spec["init"] == {"name": "ZZ Ramsey", "qubits": ["Q0", "Q1", "Q2"], "signal": "iq"}
    assert list(spec["sweep_setting"]) == ["gate", "time"]
    assert spec["sweep_setting"]["gate"] == ZX._ZZ_circuit("Q0", ["Q1", "Q2"], 1e-7)
    build = spec["sweep_addition"]["circuit"]
    first = build(gate=spec["sweep_setting"]["gate"][3], time=4e-7)
    assert first == spec["sweep_setting"]["gate"][3] + tidemark.quantum.Ramsey("Q0", 4e-7, -2.5e6) + [(("Measure", 0), "Q0")]
    second = build(gate=spec["sweep_setting"]["gate"][3], time=4e-7)
    assert second == first and second is not first and config.reads == []


def test_zz_ramsey_imports_the_fragment_at_every_call(monkeypatch):
    ramsey = Recorder([("fragment", "Q0")])
    monkeypatch.setattr(tidemark.quantum, "Ramsey", ramsey)
    spec = ZX.ZZRamsey("Q0", [], 1e6, 1e-6)
    assert spec["sweep_addition"]["circuit"]([("I", "Q9")], 2e-7) == [("I", "Q9"), ("fragment", "Q0"), (("Measure", 0), "Q0")]
    assert ramsey.calls == [((), {"qubit": "Q0", "t": 2e-7, "f": 1e6})]
    monkeypatch.delattr(tidemark.quantum, "Ramsey")
    with pytest.raises(ImportError, match="cannot import name 'Ramsey'"):
        ZX.ZZRamsey("Q0", [], 1e6, 1e-6)


def test_zz_ramsey_hands_further_keywords_to_the_initial_circuits(monkeypatch):
    initial = Recorder([[("I", "Q1")]])
    monkeypatch.setattr(ZX, "_ZZ_circuit", initial)
    spec = ZX.ZZRamsey("Q0", ["Q1"], 1e6, 0.0, delay=3e-8, other=1)
    assert initial.calls == [((), {"qubit": "Q0", "neighbors": ["Q1"], "delay": 3e-8, "other": 1})]
    assert spec["sweep_setting"]["gate"] is initial.result and list(spec["sweep_setting"]["time"]) == [0.0]


# ---------------------------------------------------------------------------------------------
# Readout lists and tomographies


@pytest.mark.parametrize("readout, expected", [
    ("both", ["Q1", "Q2", "Q2", "Q3"]), ("target", ["Q2", "Q3"]), ("control", ["Q1", "Q2"])])
def test_readout_types(readout, expected):
    pairs = [P1, P2]
    first, second = ZX._zx_readout_list(pairs, readout, unused=0), ZX._zx_readout_list(pairs, readout=readout)
    assert first == second == expected and first is not second


def test_amplitude_tomography_specification(config):
    spec = ZX.ZX_tomo_amp1([P1, P2], st=0.5, ed=1.5, sweep_points=3, tomo_time_length=0.3, signal="iq",
                           readout="both")
    assert config.reads == ["gate.ZX.Q1_Q2.params.amp1", "gate.ZX.Q2_Q3.params.amp1",
                            "gate.ZX.Q1_Q2.params.duration", "gate.ZX.Q2_Q3.params.duration"]
    assert list(spec) == ["init", "setting", "sweep_setting", "sweep_addition"]
    assert spec["init"] == {"name": "ZX Tomo Amp1", "qubits": [P1, P2], "signal": "iq"}
    sweeps = spec["sweep_setting"]
    assert list(sweeps) == ["amp1_times", "duration_times", "gate1", "gate2"]
    assert list(sweeps["amp1_times"]) == [0.5, 1.0, 1.5]
    assert list(sweeps["duration_times"]) == pytest.approx([0.1, 0.2, 0.3], rel=1e-12)
    assert (sweeps["gate1"], sweeps["gate2"]) == (["I", "X"], ["-Y/2", "X/2", "I"])

    circuit = spec["sweep_addition"]["circuit"](amp1_times=2.0, duration_times=3.0, gate1="X", gate2="-Y/2")
    d12, d23 = 2.5e-7 * 0.4 / 0.4 / 2.0 * 3.0, 2e-7 * 0.6 / 0.6 / 2.0 * 3.0
    assert circuit == [
        ("X", "Q1"), ("X", "Q2"),
        (("ZX", ("with", ("type", "default"), ("param:duration", d12), ("param:amp1", 0.8))), P1),
        (("ZX", ("with", ("type", "default"), ("param:duration", d23), ("param:amp1", 1.2))), P2),
        ("-Y/2", "Q2"), ("-Y/2", "Q3"),
    ] + tail(("Q1", "Q2", "Q2", "Q3"), ["Q1", "Q2", "Q2", "Q3"])

    step = Step(amp1_times=2.0, duration_times=3.0, gate1="X", gate2="I")
    assert spec["setting"]["feed"]("task", step) == "fed"
    assert step.fed == [({"duration": [d12, d23]}, True)]


def test_amplitude_tomography_reads_the_section_of_its_gate_type(config):
    spec = ZX.ZX_tomo_amp1([P1], default_type="cal", **RANGE)
    assert config.reads == ["gate.ZX.Q1_Q2.cal.amp1", "gate.ZX.Q1_Q2.cal.duration"]
    (_, (op, _), _, _, _) = spec["sweep_addition"]["circuit"](amp1_times=1.0, duration_times=1.0, gate1="I", gate2="I")
    assert op[1][:2] == ("with", ("type", "cal")) and op[1][2][1] == pytest.approx(4e-7, rel=1e-12)


@pytest.mark.parametrize("factor", [0.25, 1.0, 3.0])
@pytest.mark.parametrize("d", [0.1, 1.0, 7.3])
def test_amplitude_tomography_keeps_the_product_of_duration_and_amplitude(config, factor, d):
    spec = ZX.ZX_tomo_amp1([P1, P2], st=0.5, ed=1.5)
    circuit = spec["sweep_addition"]["circuit"](amp1_times=np.float64(factor), duration_times=np.float64(d),
                                               gate1="I", gate2="I")
    for (op, pair), configured in zip(circuit[2:4], [2.5e-7 * 0.4, 2e-7 * 0.6]):
        duration, amp1 = op[1][2][1], op[1][3][1]
        assert duration * amp1 == pytest.approx(configured * d, rel=1e-12)
        assert amp1 == pytest.approx(config.get(f"gate.ZX.{pair[0]}_{pair[1]}.params.amp1") * factor, rel=1e-15)


@pytest.mark.parametrize("length, step, count", [(10.0, 0.1, 100), (0.3, 0.1, 3), (1.0, 0.25, 4), (2, 1, 2)])
def test_duration_factors_are_multiples_of_the_step_up_to_the_length(config, length, step, count):
    factors = ZX.ZX_tomo_amp1([P1], tomo_time_length=length, tomo_time_step=step, **RANGE)["sweep_setting"]["duration_times"]
    assert list(factors) == pytest.approx([k * step for k in range(1, count + 1)], rel=1e-12)


def test_tomographies_give_every_call_its_own_default_gate_lists(config):
    first, second = ZX.ZX_tomo_amp1([P1], **RANGE), ZX.ZX_tomo_others([P1], "amp2", **RANGE)
    first["sweep_setting"]["gate1"].append("Y")
    second["sweep_setting"]["gate2"].clear()
    third = ZX.ZX_tomo_amp1([P1], **RANGE)
    assert (third["sweep_setting"]["gate1"], third["sweep_setting"]["gate2"]) == (["I", "X"], ["-Y/2", "X/2", "I"])
    assert ZX.ZX_tomo_others([P1], "amp2", **RANGE)["sweep_setting"]["gate2"] == ["-Y/2", "X/2", "I"]
    own = ["X"]
    assert ZX.ZX_tomo_amp1([P1], gate1=own, **RANGE)["sweep_setting"]["gate1"] is own


def test_other_parameter_tomography_specification(config, monkeypatch):
    spanlist = Recorder(np.array([-1.0, 0.0, 1.0]))
    monkeypatch.setattr(ZX, "generate_spanlist", spanlist)
    spec = ZX.ZX_tomo_others([P1, P2], "amp2", st=-1.0, ed=1.0, sweep_points=3, tomo_time_length=0.2)
    assert spanlist.calls == [((), {"st": -1.0, "ed": 1.0, "sweep_points": 3, "mode": "linear"})]
    assert config.reads == ["gate.ZX.Q1_Q2.params.duration", "gate.ZX.Q2_Q3.params.duration",
                            "gate.ZX.Q1_Q2.params.amp2", "gate.ZX.Q2_Q3.params.amp2"]
    assert list(spec) == ["init", "setting", "sweep_setting", "sweep_addition"]
    assert spec["init"] == {"name": "ZX Tomo amp2", "qubits": [P1, P2], "signal": "population"}
    sweeps = spec["sweep_setting"]
    assert list(sweeps) == [("Q1_Q2", "Q2_Q3"), "duration_times", "gate1", "gate2"]
    scaled = sweeps[("Q1_Q2", "Q2_Q3")]
    assert [list(v) for v in scaled] == [[-0.05, 0.0, 0.05], [-0.02, 0.0, 0.02]]

    build = spec["sweep_addition"]["circuit"]
    circuit = build(duration_times=2.0, gate1="X", gate2="I", Q1_Q2=0.07, Q2_Q3=0.01, unused=5)
    assert circuit == [
        ("X", "Q1"), ("X", "Q2"),
        (("ZX", ("with", ("param:duration", 5e-7), ("param:amp2", 0.07))), P1),
        (("ZX", ("with", ("param:duration", 4e-7), ("param:amp2", 0.01))), P2),
        ("I", "Q2"), ("I", "Q3"),
    ] + tail(("Q1", "Q2", "Q2", "Q3"), ["Q2", "Q3"])
    step = Step(duration_times=2.0)
    assert spec["setting"]["feed"](None, step) == "fed" and step.fed == [({"duration": [5e-7, 4e-7]}, True)]
    with pytest.raises(KeyError) as info:
        build(duration_times=2.0, gate1="X", gate2="I", Q1_Q2=0.07)
    assert info.value.args == ("Q2_Q3",)


@pytest.mark.parametrize("name, multi_param, expected", [
    ("amp2", ["amp2"], [0.0, 0.05, 0.1]),      # scaled by the configured amp2
    ("amp1", ["amp2"], [0.4, 1.4, 2.4]),       # offset by the configured amp1
    ("duration", ["duration"], [0.0, 2.5e-7, 5e-7]),
])
def test_other_parameter_tomography_scales_or_offsets(config, name, multi_param, expected):
    spec = ZX.ZX_tomo_others([P1], name, st=0.0, ed=2.0, sweep_points=3, multi_param=multi_param)
    assert list(spec["sweep_setting"][("Q1_Q2",)][0]) == pytest.approx(expected, rel=1e-12)


def test_other_parameter_tomography_takes_given_durations(config):
    given = {P1: 1e-7}
    spec = ZX.ZX_tomo_others([P1], "amp2", duration=given, readout="control", **RANGE)
    assert config.reads == ["gate.ZX.Q1_Q2.params.amp2"]
    assert spec["sweep_addition"]["circuit"](duration_times=3.0, gate1="I", gate2="I", Q1_Q2=0.0)[-1] == (("Measure", 0), "Q1")
    step = Step(duration_times=3.0)
    spec["setting"]["feed"](0, step)
    assert step.fed[0][0]["duration"] == [pytest.approx(3e-7, rel=1e-15)]
    with pytest.raises(KeyError) as info:
        ZX.ZX_tomo_others([P1, P2], "amp2", duration=given, **RANGE)["setting"]["feed"](0, step)
    assert info.value.args == (P2,)


def test_empty_pair_lists_give_a_barrier_alone(config):
    amp1, others = ZX.ZX_tomo_amp1([], **RANGE), ZX.ZX_tomo_others([], "amp2", **RANGE)
    assert amp1["sweep_addition"]["circuit"](amp1_times=1.0, duration_times=1.0, gate1="I", gate2="I") == [("Barrier", ())]
    assert others["sweep_addition"]["circuit"](duration_times=1.0, gate1="I", gate2="I") == [("Barrier", ())]
    step = Step(amp1_times=1.0, duration_times=1.0)
    amp1["setting"]["feed"](0, step)
    others["setting"]["feed"](0, step)
    assert step.fed == [({"duration": []}, True)] * 2


def test_a_bad_readout_fails_after_the_reads_and_the_sweep_list(config, monkeypatch):
    spanlist = Recorder(np.array([1.0]))
    monkeypatch.setattr(ZX, "generate_spanlist", spanlist)
    with pytest.raises(ValueError, match="^Illegal readout type in generate a zx circuit$"):
        ZX.ZX_tomo_others([P1], "amp2", readout="Target")
    assert len(spanlist.calls) == 1 and config.reads == ["gate.ZX.Q1_Q2.params.duration", "gate.ZX.Q1_Q2.params.amp2"]


def test_a_replaced_readout_rule_gets_the_further_keywords(config, monkeypatch):
    rule = Recorder(["Q9"])
    monkeypatch.setattr(ZX, "_zx_readout_list", rule)
    spec = ZX.ZX_tomo_amp1([P1], readout="odd", other=2, **RANGE)
    assert rule.calls == [((), {"qubits": [P1], "readout": "odd", "other": 2})]
    assert spec["sweep_addition"]["circuit"](amp1_times=1.0, duration_times=1.0, gate1="I", gate2="I")[-1] == (("Measure", 0), "Q9")


# ---------------------------------------------------------------------------------------------
# Pulse trains


def zx(pair):
    return ("ZX", pair)


def shifted(pair, phase):
    return (("ZX", ("with", ("param:global_phase", phase + PI))), pair)


TRAINS = {
    "A": [("X/2", "Q2"), ("X/2", "Q3")] + [zx(P1), zx(P2)] * 2,
    "B": [("X", "Q1"), ("X", "Q2"), ("X/2", "Q2"), ("X/2", "Q3")] + [zx(P1), zx(P2)] * 2,
    "C": [("X/2", "Q2"), ("X/2", "Q3")] + [zx(P1), zx(P2)] * 2 + [("Y/2", "Q2"), ("Y/2", "Q3")],
    "D": [("X", "Q1"), ("X", "Q2")] + [zx(P1), shifted(P1, 0.3), zx(P2), shifted(P2, -0.2)] * 2
         + [("Y/2", "Q2"), ("Y/2", "Q3")],
    "E": [("Y/2", "Q2"), ("Y/2", "Q3")] + [zx(P1), zx(P2)] * 2,
    "F": [("X", "Q1"), ("X", "Q2"), ("X/2", "Q2"), ("X/2", "Q3")] + [("-Y", "Q2"), zx(P1), ("-Y", "Q3"), zx(P2)] * 2
         + [("-Y/2", "Q2"), ("-Y/2", "Q3")],
    "G": [("X/2", "Q1"), ("X/2", "Q2")] + [zx(P1), zx(P2)] * 4 + [(("Rz", PI), "Q1"), (("Rz", PI), "Q2"),
                                                                    ("X/2", "Q1"), ("X/2", "Q2")],
}


@pytest.mark.parametrize("seq", sorted(TRAINS))
def test_pulse_train_circuits(config, seq):
    circuit = ZX._zx_seq_circuit([P1, P2], seq, "target", 2)
    assert circuit == TRAINS[seq] + tail(("Q1", "Q2", "Q2", "Q3"), ["Q2", "Q3"])
    assert config.reads == (["gate.ZX.Q1_Q2.params.global_phase", "gate.ZX.Q2_Q3.params.global_phase"]
                            if seq == "D" else [])


def test_pulse_train_edge_cases(config):
    assert ZX._zx_seq_circuit([P1], "A", "target", 2) == [
        ("X/2", "Q2"), ("ZX", P1), ("ZX", P1), ("Barrier", P1), (("Measure", 0), "Q2")]
    assert ZX._zx_seq_circuit([P1], "D", n=3)[1:7] == [zx(P1), shifted(P1, 0.3)] * 3
    assert config.reads == ["gate.ZX.Q1_Q2.params.global_phase"]
    g = ZX._zx_seq_circuit([P1], "G", "control", 3)
    assert g[1:7] == [zx(P1)] * 6 and g[7] == (("Rz", 3 * math.pi / 2), "Q1") and g[-1] == (("Measure", 0), "Q1")
    assert ZX._zx_seq_circuit([P1], "G", n=0)[1:3] == [(("Rz", 0.0), "Q1"), ("X/2", "Q1")]
    assert ZX._zx_seq_circuit([P1], "F", n=0) == [("X", "Q1"), ("X/2", "Q2"), ("-Y/2", "Q2")] + tail(P1, ["Q2"])
    first, second = ZX._zx_seq_circuit([P1], "B"), ZX._zx_seq_circuit([P1], "B")
    assert first == second and first is not second


def test_pulse_train_specifications(config):
    spec = ZX.ZX_seq([P1, P2], "G", signal="iq")
    assert spec["init"] == {"name": "ZX Seq G", "qubits": [P1, P2], "signal": "iq"}
    assert list(spec) == ["init", "sweep_setting", "sweep_addition"]
    assert list(spec["sweep_setting"]["n"]) == [float(k) for k in range(1, 11)]
    assert spec["sweep_addition"]["circuit"](np.float64(3.0)) == ZX._zx_seq_circuit([P1, P2], "G", "control", 3)
    assert list(ZX.ZX_seq([P1], step_n=2)["sweep_setting"]["n"]) == [2.0, 4.0, 6.0, 8.0, 10.0]
    assert ZX.ZX_seq([P1], "G", "target")["sweep_addition"]["circuit"](n=1)[-1] == (("Measure", 0), "Q2")
    assert config.reads == []

    param = ZX.ZX_seq_param([P1, P2], "amp1", "G", st=0.9, ed=1.1, sweep_points=3, max_n=3)
    assert config.reads == ["gate.ZX.Q1_Q2.params.amp1", "gate.ZX.Q2_Q3.params.amp1"]
    assert list(param) == ["init", "sweep_config", "sweep_setting", "sweep_addition"]
    assert param["init"]["name"] == "ZX Seq G amp1"
    assert param["sweep_config"] == {"Q1_Q2": {"addr": "gate.ZX.Q1_Q2.params.amp1"},
                                     "Q2_Q3": {"addr": "gate.ZX.Q2_Q3.params.amp1"}}
    sweeps = param["sweep_setting"]
    assert list(sweeps) == [("Q1_Q2", "Q2_Q3"), "n"] and list(sweeps["n"]) == [1.0, 2.0, 3.0]
    q12, q23 = sweeps[("Q1_Q2", "Q2_Q3")]
    assert (list(q12), list(q23)) == (pytest.approx([0.36, 0.4, 0.44]), pytest.approx([0.54, 0.6, 0.66]))
    assert param["sweep_addition"]["circuit"](n=2.0)[-1] == (("Measure", 1), "Q3")  # its readout default is "target"


@pytest.mark.parametrize("name, kw, read, expected", [
    ("duration", {}, "gate.ZX.Q1_Q2.params.duration", [2.5e-7 - 1e-9, 2.5e-7, 2.5e-7 + 1e-9]),
    ("duration", {"multi_param": ["duration"]}, "gate.ZX.Q1_Q2.params.duration", [-2.5e-16, 0.0, 2.5e-16]),
    ("amp1", {"default_type": "cal"}, "gate.ZX.Q1_Q2.cal.amp1", [-2.5e-10, 0.0, 2.5e-10]),
])
def test_swept_parameter_is_scaled_or_offset(config, name, kw, read, expected):
    spec = ZX.ZX_seq_param([P1], name, center=0.0, delta=2e-9, sweep_points=3, **kw)
    assert config.reads == [read] and spec["sweep_config"] == {"Q1_Q2": {"addr": read}}
    assert list(spec["sweep_setting"][("Q1_Q2",)][0]) == pytest.approx(expected, rel=1e-9, abs=1e-25)


def test_pulse_train_builder_calls_the_module_circuit_function(config, monkeypatch):
    spec = ZX.ZX_seq([P1], "C", "both")
    circuit = Recorder(["circuit"])
    monkeypatch.setattr(ZX, "_zx_seq_circuit", circuit)
    assert spec["sweep_addition"]["circuit"](np.float64(4.0)) == ["circuit"]
    ((args, kwargs),) = circuit.calls
    assert args == () and kwargs == {"qubits": [P1], "readout": "both", "seq": "C", "n": 4} and type(kwargs["n"]) is int


def test_pulse_train_spanlist_call(config, monkeypatch):
    spanlist = Recorder(np.array([1.0]))
    monkeypatch.setattr(ZX, "generate_spanlist", spanlist)
    ZX.ZX_seq_param([P1], "amp2", delta=0.5, sweep_points=7, mode="log")
    assert spanlist.calls == [((), {"center": None, "delta": 0.5, "st": None, "ed": None, "sweep_points": 7,
                                    "mode": "log"})]


# ---------------------------------------------------------------------------------------------
# Sequences against the ideal-gate model


def test_pulse_trains_a_and_b_rotate_the_target_by_n_theta_signed_by_the_control(config):
    config.set("gate.ZX.Q1_Q2.params.global_phase", 0.0)
    model = zx_model(config.tree, per_area=3e6)
    theta = 3e6 * 0.4 * 2.5e-7
    for n in range(5):
        a = simulate(ZX._zx_seq_circuit([P1], "A", "target", n), ["Q1", "Q2"], model)
        b = simulate(ZX._zx_seq_circuit([P1], "B", "target", n), ["Q1", "Q2"], model)
        assert a[0] == pytest.approx((1 + math.sin(n * theta)) / 2, abs=1e-12)
        assert b[0] == pytest.approx((1 - math.sin(n * theta)) / 2, abs=1e-12)


def test_shifted_pulse_pairs_cancel(config):
    model = zx_model(config.tree, per_area=3e6)
    populations = [simulate(ZX._zx_seq_circuit([P1, P2], "D", "both", n), ["Q1", "Q2", "Q3"], model) for n in range(4)]
    assert all(p == pytest.approx(populations[0], abs=1e-12) for p in populations)
    assert populations[0] == pytest.approx({0: 1.0, 1: 0.5, 2: 0.5, 3: 0.5}, abs=1e-12)


def test_amplitude_tomography_populations_depend_on_the_duration_factor_only(config):
    spec = ZX.ZX_tomo_amp1([P1], st=0.5, ed=2.0, sweep_points=4)
    model = zx_model(config.tree, per_area=3e6)
    build = spec["sweep_addition"]["circuit"]

    def populations(a, d):
        return simulate(build(amp1_times=a, duration_times=d, gate1="X", gate2="-Y/2"), ["Q1", "Q2"], model)

    for d in (0.5, 1.0, 3.0):
        found = [populations(a, d) for a in spec["sweep_setting"]["amp1_times"]]
        assert all(p == pytest.approx(found[0], abs=1e-12) for p in found)
    assert populations(1.0, 1.0)[0] != pytest.approx(populations(1.0, 3.0)[0], abs=1e-3)


# ---------------------------------------------------------------------------------------------
# Argument rules and errors


def err(exc, text):
    return exc, text


ARGUMENTS = {
    "integer st": (lambda: ZX.ZX_tomo_amp1([P1], st=1), err(TypeError, "Argument 'st' has incorrect type (expected float, got int)")),
    "numpy ed": (lambda: ZX.ZX_tomo_others([P1], "amp2", ed=np.float64(1.0)),
                 err(TypeError, "Argument 'ed' has incorrect type (expected float, got numpy.float64)")),
    "integer center": (lambda: ZX.ZX_seq_param([P1], "amp1", center=0),
                       err(TypeError, "Argument 'center' has incorrect type (expected float, got int)")),
    "tuple of pairs": (lambda: ZX.ZX_seq((P1,)), err(TypeError, "Argument 'qubits' has incorrect type (expected list, got tuple)")),
    "bool points": (lambda: ZX.ZX_tomo_amp1([P1], sweep_points=True),
                    err(TypeError, "Argument 'sweep_points' has incorrect type (expected int, got bool)")),
    "float max_n": (lambda: ZX.ZX_seq([P1], max_n=10.0), err(TypeError, "Argument 'max_n' has incorrect type (expected int, got float)")),
    "duration list": (lambda: ZX.ZX_tomo_others([P1], "amp2", duration=[1e-7]),
                      err(TypeError, "Argument 'duration' has incorrect type (expected dict, got list)")),
    "text rotate": (lambda: ZX.ZZRamsey("Q0", [], "1", 1e-6), err(TypeError, "must be real number, not str")),
    "conversions first": (lambda: ZX.ZZRamsey(0, (), 1e6, None), err(TypeError, "must be real number, not NoneType")),
    "then in order": (lambda: ZX.ZZRamsey(0, (), 1e6, 1e-6), err(TypeError, "Argument 'qubit' has incorrect type (expected str, got int)")),
    "step_n text": (lambda: ZX.ZX_seq([P1], step_n="1"), err(TypeError, "must be real number, not str")),
    "readout type": (lambda: ZX._zx_readout_list([P1], 1), err(TypeError, "Argument 'readout' has incorrect type (expected str, got int)")),
    "readout keyword": (lambda: ZX.ZX_tomo_amp1([P1], readout=None),
                        err(TypeError, "Argument 'readout' has incorrect type (expected str, got NoneType)")),
    "float n": (lambda: ZX._zx_seq_circuit([P1], n=1.0), err(TypeError, "Argument 'n' has incorrect type (expected int, got float)")),
    "bool n": (lambda: ZX._zx_seq_circuit([P1], n=True), err(TypeError, "Argument 'n' has incorrect type (expected int, got bool)")),
    "too many": (lambda: ZX.ZX_seq([P1], "A", None, 10, 1.0, "s", 7),
                 err(TypeError, "ZX_seq() takes at most 6 positional arguments (7 given)")),
    "missing": (lambda: ZX.ZX_seq_param([P1]), err(TypeError, "ZX_seq_param() takes at least 2 positional arguments (1 given)")),
    "no further keywords": (lambda: ZX._zx_seq_circuit([P1], x=1),
                            err(TypeError, "_zx_seq_circuit() got an unexpected keyword argument 'x'")),
    "twice": (lambda: ZX.ZX_seq([P1], qubits=[P1]), err(TypeError, "ZX_seq() got multiple values for keyword argument 'qubits'")),
    "unhashable pair": (lambda: ZX.ZX_tomo_amp1([["Q1", "Q2"]]), err(TypeError, "unhashable type: 'list'")),
    "short pair": (lambda: ZX._zx_readout_list([("Q1",)]), err(IndexError, "tuple index out of range")),
    "bad readout": (lambda: ZX._zx_readout_list([P1], "Target"), err(ValueError, "Illegal readout type in generate a zx circuit")),
    "bad sequence": (lambda: ZX._zx_seq_circuit([P1], "H"), err(ValueError, "Illegal sequency type in generate a zx circuit")),
    "readout before sequence": (lambda: ZX._zx_seq_circuit([P1], "H", "x"),
                                err(ValueError, "Illegal readout type in generate a zx circuit")),
    "sequence assertion": (lambda: ZX.ZX_seq([P1], "H"), err(AssertionError, "Illegal sequency type in generate a zx circuit")),
    "readout assertion": (lambda: ZX.ZX_seq_param([P1], "amp1", readout="x"),
                          err(AssertionError, "Illegal readout type in generate a zx circuit")),
    "not configured": (lambda: ZX.ZX_seq_param([P2, ("Q3", "Q1")], "amp1", **RANGE), err(KeyError, "Key gate.ZX.Q3_Q1.params.amp1 not found")),
    "no such section": (lambda: ZX.ZX_tomo_amp1([P1], default_type="other"), err(KeyError, "Key gate.ZX.Q1_Q2.other.amp1 not found")),
    # mends
    "fractional counts": (lambda: ZX.ZX_seq([P1], step_n=1.5),
                          err(ValueError, "Repetition counts must be whole numbers: step_n 1.5 gives 1.5")),
    "fractional counts with a parameter": (lambda: ZX.ZX_seq_param([P1], "amp1", step_n=0.5, st=1.0, ed=1.0),
                                           err(ValueError, "Repetition counts must be whole numbers: step_n 0.5 gives 0.5")),
    "fractional step value": (lambda: ZX.ZX_seq([P1])["sweep_addition"]["circuit"](1.5),
                              err(ValueError, "The repetition count must be a whole number, not 1.5")),
    "configured amp1 zero": (lambda: ZX.ZX_tomo_amp1([P1, P2], default_type="zero", **RANGE),
                             err(ValueError, "Configured amp1 of Q2_Q3 is 0: the ZX tomography cannot keep its duration x amp1")),
    "amp1 factor zero": (lambda: ZX.ZX_tomo_amp1([P1], st=0.0, ed=1.0),
                         err(ValueError, "An amp1 factor of 0 would make the ZX duration infinite")),
    "negative time length": (lambda: ZX.ZZRamsey("Q0", [], 1e6, -1e-6),
                             err(ValueError, "time_length must not be negative, got -1e-06")),
}


@pytest.mark.parametrize("call, expected", ARGUMENTS.values(), ids=ARGUMENTS.keys())
def test_argument_and_error_rules(config, call, expected):
    config.tree["gate"]["ZX"]["Q1_Q2"]["zero"] = {"amp1": 0.3, "duration": 1e-7}
    config.tree["gate"]["ZX"]["Q2_Q3"]["zero"] = {"amp1": 0.0, "duration": 1e-7}
    exc, text = expected
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    assert (info.value.args[0] if exc is KeyError else str(info.value)) == text


ACCEPTED = {
    "integer for a float-declared parameter": lambda: ZX.ZX_tomo_amp1([P1], tomo_time_length=1, tomo_time_step=1, **RANGE),
    "integer step_n": lambda: ZX.ZX_seq([P1], step_n=1),
    "numpy rotate": lambda: ZX.ZZRamsey("Q0", [], np.float32(1e6), np.int64(0)),
    "further keywords": lambda: ZX.ZX_seq_param([P1], "amp1", st=1.0, ed=1.0, anything=object()),
    "pair as list where no dict needs it": lambda: ZX.ZX_seq([["Q1", "Q2"]]),
}


@pytest.mark.parametrize("call", ACCEPTED.values(), ids=ACCEPTED.keys())
def test_accepted_arguments(config, call):
    assert "sweep_addition" in call()


def test_builder_argument_rules(config):
    seq = ZX.ZX_seq([P1])["sweep_addition"]["circuit"]
    amp1 = ZX.ZX_tomo_amp1([P1], **RANGE)["sweep_addition"]["circuit"]
    cases = [
        (lambda: seq(), "circuit() takes exactly 1 positional argument (0 given)"),
        (lambda: seq(n=1, m=2), "circuit() got an unexpected keyword argument 'm'"),
        (lambda: amp1(amp1_times=1.0, duration_times=1.0, gate1="I"), "circuit() takes exactly 4 positional arguments (3 given)"),
        (lambda: amp1(1.0, 1.0, "I", "I", x=0), "circuit() got an unexpected keyword argument 'x'"),
    ]
    for call, text in cases:
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == text


def test_assertions_are_skipped_under_optimisation():
    script = textwrap.dedent("""
        import velmora.kernel
        from velmora.tessel_tools.experiment.libs import ZX
        velmora.kernel.get = lambda key: 0.0
        spec = ZX.ZX_seq([("Q1", "Q2")], "H")
        try:
            spec["sweep_addition"]["circuit"](1)
        except ValueError as exc:
            print(exc)
        spec = ZX.ZX_seq_param([("Q1", "Q2")], "amp1", readout="x", st=1.0, ed=1.0)
        try:
            spec["sweep_addition"]["circuit"](1)
        except ValueError as exc:
            print(exc)
        print(ZX.ZX_seq([("Q1", "Q2")], "H")["init"]["name"])
    """)
    done = subprocess.run([sys.executable, "-O", "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["Illegal sequency type in generate a zx circuit",
                                        "Illegal readout type in generate a zx circuit", "ZX Seq H"]


def test_caller_code_run_by_the_arithmetic_may_change_the_readout_list(config, monkeypatch):
    kept = ["Q2"]
    monkeypatch.setattr(ZX, "_zx_readout_list", lambda **kw: kept)
    build = ZX.ZX_tomo_amp1([P1], **RANGE)["sweep_addition"]["circuit"]

    class Factor(float):
        def __rtruediv__(self, other):
            kept.extend(["Q1", "Q3"])
            return other / float(self)

    circuit = build(amp1_times=Factor(2.0), duration_times=1.0, gate1="I", gate2="I")
    assert circuit[-4:] == tail(P1, ["Q2", "Q1", "Q3"])
    kept[:] = []
    assert build(amp1_times=2.0, duration_times=1.0, gate1="I", gate2="I")[-1] == ("Barrier", P1)
