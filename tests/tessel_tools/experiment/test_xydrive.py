"""Single-qubit drive experiments: sweep values from the configured drive gate, specifications,
circuits, the caller's lists read afresh, the argument rules and the errors."""

import inspect
import itertools

import numpy as np
import pytest
from experiment_fixtures import simulate

import velmora.kernel
from velmora.tessel_tools.experiment.libs import tools
from velmora.tessel_tools.experiment.libs import xyDrive as xy

PI = np.pi
R = ("rfUnitary", PI, 0)


class Spanlist:
    """Stands in for the sweep-list helper: keeps its calls, answers a fixed array."""

    def __init__(self, values=(-1.0, 0.0, 1.0)):
        self.values = np.array(values)
        self.calls = []

    def __call__(self, **kw):
        self.calls.append(kw)
        return self.values.copy()


@pytest.fixture
def spanlist(monkeypatch):
    found = Spanlist()
    monkeypatch.setattr(xy, "generate_spanlist", found)
    return found


def drive(q, key, value, phi=0, *others):
    return (("xyDrive", PI / 2, phi, ("with", (key, value), *others)), q)


def amp(value):
    return ((0, 0.5), (0, value))


def frame_end(qubits):
    return [("Barrier", tuple(qubits))] + [(("Measure", i), q) for i, q in enumerate(qubits)]


def test_module_binds_its_imports_and_builders():
    assert xy.kernel is velmora.kernel and xy.np is np and xy.chain is itertools.chain
    assert xy.generate_spanlist is tools.generate_spanlist and not hasattr(xy, "__all__")
    assert {name: str(inspect.signature(getattr(xy, name))) for name in
            ("Spectrum", "PowerRabi", "PowerRabi_n", "TimeRabi", "XXDelta")} == {
        "Spectrum": "(qubits, delta=None, st=None, ed=None, sweep_points=101, mode='linear', signal='iq_avg', "
                    "act_qubits=None, with_other_params=[], **kw)",
        "PowerRabi": "(qubits, scale_times=4.0, sweep_points=21, signal='iq_avg', act_qubits=None, "
                     "with_other_params=[], **kw)",
        "PowerRabi_n": "(qubits, n=1, mode='log', sweep_points=21, signal='iq_avg', act_qubits=None, "
                       "with_other_params=[], **kw)",
        "TimeRabi": "(qubits, duration_times=4.0, sweep_points=21, signal='iq_avg', act_qubits=None, "
                    "with_other_params=[], **kw)",
        "XXDelta": "(qubits, n=1, bound=60000000.0, mode='linear', sweep_points=21, "
                   "ini_gate=('xyDrive', 3.141592653589793, 1.5707963267948966), signal='iq_avg', act_qubits=None, "
                   "with_other_params=[], **kw)",
    }


def test_spectrum(config, spanlist):
    qubits = ["Q1", "Q2", "Q3"]
    spec = xy.Spectrum(qubits, delta=2e6, sweep_points=3, act_qubits=["Q3", "Q1"], extra=1)
    assert spanlist.calls == [{"center": 0, "st": None, "ed": None, "delta": 2e6, "sweep_points": 3, "mode": "linear"}]
    assert type(spanlist.calls[0]["center"]) is int
    assert config.reads == ["gate.xyDrive.Q3.params.frequency", "gate.xyDrive.Q1.params.frequency"]
    assert list(spec) == ["init", "sweep_setting", "sweep_addition"]
    assert spec["init"] == {"name": "Spectrum", "qubits": qubits, "signal": "iq_avg"} and spec["init"]["qubits"] is qubits
    (key, values), = spec["sweep_setting"].items()
    assert key == ("Q3", "Q1")
    assert [list(v) for v in values] == [[4.7e9 - 1, 4.7e9, 4.7e9 + 1], [4.5e9 - 1, 4.5e9, 4.5e9 + 1]]
    circuit = spec["sweep_addition"]["circuit"](Q3=4.71e9, Q1=4.49e9, Q2=0)
    assert circuit == [(R, "Q3"), (R, "Q1"), drive("Q3", "param:frequency", 4.71e9),
                       drive("Q1", "param:frequency", 4.49e9), (R, "Q3"), (R, "Q1")] + frame_end(qubits)
    assert str(inspect.signature(spec["sweep_addition"]["circuit"])) == "(**kw)"


def test_spectrum_defaults_go_to_the_helper(config, spanlist):
    spec = xy.Spectrum(["Q1"])
    assert spanlist.calls == [{"center": 0, "st": None, "ed": None, "delta": None, "sweep_points": 101, "mode": "linear"}]
    assert list(spec["sweep_setting"]) == [("Q1",)]


@pytest.mark.parametrize("builder, kw, expected", [
    (xy.PowerRabi, {}, {"Q1": 1, "Q2": 1, "Q3": 0.8}),               # 4 x amplitude, at most 1
    (xy.PowerRabi, {"scale_times": 1}, {"Q1": 0.3, "Q2": 0.8, "Q3": 0.2}),
    (xy.TimeRabi, {}, {"Q1": 8e-8, "Q2": 1.2e-7, "Q3": 1.6e-7}),    # 4 x duration, no cap
    (xy.TimeRabi, {"duration_times": 2.5}, {"Q1": 5e-8, "Q2": 7.5e-8, "Q3": 1e-7}),
])
def test_rabi_sweeps_run_from_zero(config, builder, kw, expected):
    qubits = ["Q1", "Q2", "Q3"]
    spec = builder(qubits, sweep_points=5, act_qubits=["Q3", "Q1", "Q2"], **kw)
    section = "amp" if builder is xy.PowerRabi else "duration"
    assert config.reads == [f"gate.xyDrive.{q}.params.{section}" for q in ("Q3", "Q1", "Q2")]
    assert list(spec) == ["init", "sweep_setting", "sweep_addition"]
    title = {xy.PowerRabi: "Power Rabi", xy.TimeRabi: "Time Rabi"}[builder]
    assert spec["init"] == {"name": title, "qubits": qubits, "signal": "iq_avg"} and spec["init"]["qubits"] is qubits
    (key, values), = spec["sweep_setting"].items()
    assert key == ("Q3", "Q1", "Q2")
    for q, v in zip(key, values):
        assert list(v) == pytest.approx([k * expected[q] / 4 for k in range(5)], rel=1e-12, abs=0)


def test_rabi_circuits(config):
    power = xy.PowerRabi(["Q1", "Q2"], act_qubits=["Q2"], with_other_params=[("param:shape", "Gauss")])
    assert power["sweep_addition"]["circuit"](Q2=0.5) == [
        (R, "Q2"), drive("Q2", "param:amp", amp(0.5), 0, ("param:shape", "Gauss")), (R, "Q2")] + frame_end(["Q1", "Q2"])
    time = xy.TimeRabi(["Q1"])
    assert time["sweep_addition"]["circuit"](Q1=3e-8) == [
        (R, "Q1"), drive("Q1", "param:duration", ((0, 0.5), (3e-8, 3e-8))), (R, "Q1")] + frame_end(["Q1"])


def test_power_rabi_n(config, spanlist):
    config.set("gate.xyDrive.Q1.params.amp", [[0, 0.5], [0, 0.5]])
    spec = xy.PowerRabi_n(["Q1", "Q2", "Q3"], 2, act_qubits=["Q1", "Q2"], sweep_points=5)
    assert config.reads == ["gate.xyDrive.Q1.params.amp", "gate.xyDrive.Q2.params.amp", "gate.xyDrive.Q3.params.amp"]
    assert spanlist.calls == [{"center": 0.5, "st": 0.25, "ed": 0.75, "sweep_points": 5, "mode": "log"},
                              {"center": 0.8, "st": pytest.approx(0.4), "ed": 1, "sweep_points": 5, "mode": "log"}]
    assert type(spanlist.calls[1]["ed"]) is int
    assert spec["init"]["name"] == "N Power Rabi"
    build = spec["sweep_addition"]["circuit"]
    assert str(inspect.signature(build)) == "(n=2, **kw)"
    block = [drive("Q1", "param:amp", amp(0.4)), drive("Q2", "param:amp", amp(0.7))]
    expected = [(R, "Q1"), (R, "Q2")] + block * 2 + [(R, "Q1"), (R, "Q2")] + frame_end(["Q1", "Q2", "Q3"])
    assert build(Q1=0.4, Q2=0.7) == expected
    assert build(3, Q1=0.4, Q2=0.7)[2:8] == block * 3
    assert build(n=0, Q1=0.4, Q2=0.7)[2:4] == [(R, "Q1"), (R, "Q2")]


def test_xx_delta(config, spanlist):
    spec = xy.XXDelta(["Q1", "Q2"], 4, sweep_points=3)
    assert spanlist.calls == [{"center": 0, "delta": 15_000_000.0, "sweep_points": 3, "mode": "linear"}]
    assert config.reads == ["gate.xyDrive.Q1.params.delta", "gate.xyDrive.Q2.params.delta"]
    (key, (q1, q2)), = spec["sweep_setting"].items()
    assert key == ("Q1", "Q2") and list(q1) == [-1 + 1e6, 1e6, 1 + 1e6] and list(q2) == [-1 - 2e6, -2e6, 1 - 2e6]
    assert spec["init"]["name"] == "X-X Delta"
    build = spec["sweep_addition"]["circuit"]
    ini = ("xyDrive", PI, PI / 2)
    pairs = [drive("Q1", "param:delta", 5.0), drive("Q1", "param:delta", 5.0, PI),
             drive("Q2", "param:delta", 6.0), drive("Q2", "param:delta", 6.0, PI)]
    assert build(2, Q1=5.0, Q2=6.0) == ([(R, "Q1"), (R, "Q2"), (ini, "Q1"), (ini, "Q2")] + pairs * 2
                                        + [(R, "Q1"), (R, "Q2")] + frame_end(["Q1", "Q2"]))
    assert len(build(Q1=5.0, Q2=6.0)) == 4 + 4 * 4 + 2 + 3


def test_circuit_builders_keep_and_reread_the_callers_lists(config):
    qubits, act, others, ini = ["Q1", "Q2"], ["Q1"], [], ["custom"]
    build = xy.XXDelta(qubits, ini_gate=ini, act_qubits=act, with_other_params=others)["sweep_addition"]["circuit"]
    assert build(Q1=1.0)[1] == (ini, "Q1") and build(Q1=1.0)[2] == drive("Q1", "param:delta", 1.0)
    others.append(("param:amp", 0.1))
    act.append("Q2")
    qubits.append("Q3")
    circuit = build(Q1=1.0, Q2=2.0)
    assert circuit[4] == drive("Q1", "param:delta", 1.0, 0, ("param:amp", 0.1))
    assert circuit[-4:] == frame_end(["Q1", "Q2", "Q3"])
    assert (qubits, act, others, ini) == (["Q1", "Q2", "Q3"], ["Q1", "Q2"], [("param:amp", 0.1)], ["custom"])
    first, second = build(Q1=1.0, Q2=2.0), build(Q1=1.0, Q2=2.0)
    assert first == second and first is not second


def test_no_act_qubits_sweeps_nothing(config, spanlist):
    spec = xy.Spectrum(["Q1", "Q2"], delta=1.0, act_qubits=[])
    assert spec["sweep_setting"] == {(): ()} and config.reads == []
    assert spec["sweep_addition"]["circuit"]() == frame_end(["Q1", "Q2"])


def test_xx_delta_pulse_pairs_cancel(config):
    spec = xy.XXDelta(["Q1", "Q2"])
    found = [simulate(spec["sweep_addition"]["circuit"](n, Q1=0.0, Q2=1e6), ["Q1", "Q2"], None) for n in range(4)]
    assert all(p == pytest.approx(found[0], abs=1e-12) for p in found)
    assert found[0] == pytest.approx({0: 1.0, 1: 1.0}, abs=1e-12)


def err(exc, text):
    return exc, text


ERRORS = {
    "integer delta": (lambda: xy.Spectrum(["Q1"], delta=1), err(TypeError, "Argument 'delta' has incorrect type (expected float, got int)")),
    "integer st": (lambda: xy.Spectrum(["Q1"], st=0), err(TypeError, "Argument 'st' has incorrect type (expected float, got int)")),
    "bool points": (lambda: xy.PowerRabi(["Q1"], sweep_points=True),
                    err(TypeError, "Argument 'sweep_points' has incorrect type (expected int, got bool)")),
    "bool n": (lambda: xy.XXDelta(["Q1"], n=True), err(TypeError, "Argument 'n' has incorrect type (expected int, got bool)")),
    "tuple act": (lambda: xy.TimeRabi(["Q1"], act_qubits=("Q1",)),
                  err(TypeError, "Argument 'act_qubits' has incorrect type (expected list, got tuple)")),
    "none others": (lambda: xy.PowerRabi_n(["Q1"], with_other_params=None),
                    err(TypeError, "Argument 'with_other_params' has incorrect type (expected list, got NoneType)")),
    "conversions first": (lambda: xy.XXDelta("Q1", 1.5, "wide"), err(TypeError, "must be real number, not str")),
    "text scale": (lambda: xy.PowerRabi(["Q1"], "4"), err(TypeError, "must be real number, not str")),
    "too many": (lambda: xy.PowerRabi(["Q1"], 4.0, 21, "s", None, [], 1),
                 err(TypeError, "PowerRabi() takes at most 6 positional arguments (7 given)")),
    "missing": (lambda: xy.Spectrum(), err(TypeError, "Spectrum() takes at least 1 positional argument (0 given)")),
    "n zero, XXDelta": (lambda: xy.XXDelta(["Q9"], 0), err(ZeroDivisionError, "float division by zero")),
    "n zero, PowerRabi_n": (lambda: xy.PowerRabi_n(["Q1"], 0), err(ZeroDivisionError, "division by zero")),
    "not configured": (lambda: xy.PowerRabi_n(["Q1", "Q4"], act_qubits=["Q1"]),
                       err(KeyError, "Key gate.xyDrive.Q4.params.amp not found")),
    "act qubit not measured": (lambda: xy.PowerRabi_n(["Q1"], act_qubits=["Q2"]), err(KeyError, "Q2")),
}


@pytest.mark.parametrize("call, expected", ERRORS.values(), ids=ERRORS.keys())
def test_argument_and_error_rules(config, call, expected):
    exc, text = expected
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    assert (info.value.args[0] if exc is KeyError else str(info.value)) == text


def test_n_zero_fails_only_once_the_amplitudes_are_read(config):
    with pytest.raises(ZeroDivisionError):
        xy.PowerRabi_n(["Q1", "Q2"], 0)
    assert config.reads == ["gate.xyDrive.Q1.params.amp", "gate.xyDrive.Q2.params.amp"]
    assert xy.PowerRabi_n(["Q1"], 0, act_qubits=[])["sweep_setting"] == {(): ()}


ACCEPTED = {
    "integer scale": lambda: xy.PowerRabi(["Q1"], 4),
    "integer duration factor": lambda: xy.TimeRabi(["Q1"], np.int64(2)),
    "integer bound": lambda: xy.XXDelta(["Q1"], 2, 60_000_000),
    "anything as the initial gate": lambda: xy.XXDelta(["Q1"], ini_gate=None),
    "further keywords": lambda: xy.Spectrum(["Q1"], delta=1.0, pre_amp=0.99, pre_duration=2e-5),
}


@pytest.mark.parametrize("call", ACCEPTED.values(), ids=ACCEPTED.keys())
def test_accepted_arguments(config, call):
    assert list(call()) == ["init", "sweep_setting", "sweep_addition"]


def test_circuit_builder_argument_rules(config):
    plain = xy.PowerRabi(["Q1"])["sweep_addition"]["circuit"]
    counted = xy.PowerRabi_n(["Q1"], 3)["sweep_addition"]["circuit"]
    for call, exc, text in [
        (lambda: plain(0.5), TypeError, "circuit() takes exactly 0 positional arguments (1 given)"),
        (lambda: plain(Q2=0.5), KeyError, "Q1"),
        (lambda: counted(1, 2, Q1=0.5), TypeError, "circuit() takes at most 1 positional argument (2 given)"),
        (lambda: counted(1.0, Q1=0.5), TypeError, "can't multiply sequence by non-int of type 'float'"),
    ]:
        with pytest.raises(exc) as info:
            call()
        assert (info.value.args[0] if exc is KeyError else str(info.value)) == text


# The scanner_params of the drive calibration levels, as the calibration's node engine hands them on.
DRIVE_LEVELS = [
    (xy.Spectrum, {"pre_amp": 0.99, "pre_duration": 2e-5, "delta": 2e8, "sweep_points": 201}, 201),
    (xy.Spectrum, {"delta": 2e7, "sweep_points": 3}, 3),
    (xy.PowerRabi, {"scale_times": 4, "sweep_points": 41}, 41),
    (xy.PowerRabi, {"scale_times": 4, "sweep_points": 41, "signal": "state"}, 41),
    (xy.PowerRabi_n, {"n": 3, "signal": "state"}, 21),
    (xy.PowerRabi_n, {"n": 61}, 21),
    (xy.TimeRabi, {}, 21),
    (xy.XXDelta, {"st": -4e-10, "ed": 4e-10}, 21),
]


@pytest.mark.parametrize("builder, params, points", DRIVE_LEVELS)
def test_drive_calibration_levels_run_through_the_builders(config, builder, params, points):
    spec = builder(["Q1"], **params)
    assert spec["init"]["signal"] == params.get("signal", "iq_avg")
    ((key, (values,)),) = spec["sweep_setting"].items()
    assert key == ("Q1",) and len(values) == points
    circuit = spec["sweep_addition"]["circuit"](Q1=values[-1])
    assert circuit[-1] == (("Measure", 0), "Q1")


class Label(str):
    """A qubit name that is a text subclass (its hash and comparison are the text's)."""


@pytest.mark.parametrize("names", [
    pytest.param(lambda q: q, id="the act qubits' own names"),
    pytest.param(lambda q: "".join(q), id="equal names, other objects"),
    pytest.param(Label, id="text subclasses"),
])
@pytest.mark.parametrize("order", [1, -1])
def test_step_values_are_found_by_name(config, names, order):
    act = ["Q1", "Q2", "Q3"]
    build = xy.XXDelta(act, 1)["sweep_addition"]["circuit"]
    values = dict([(names(q), v) for q, v in zip(act, (1.0, 2.0, 3.0))][::order])
    circuit = build(2, **values)
    assert [entry[0][3][1] for entry in circuit[6:18]] == [("param:delta", v) for v in (1.0, 1.0, 2.0, 2.0, 3.0, 3.0)] * 2


def test_a_qubit_named_like_the_repetition_count_is_no_step_value(config):
    config.tree["gate"]["xyDrive"]["n"] = config.tree["gate"]["xyDrive"]["Q1"]
    build = xy.PowerRabi_n(["n"], 2)["sweep_addition"]["circuit"]
    with pytest.raises(KeyError) as info:
        build(n=1)
    assert info.value.args == ("n",)
