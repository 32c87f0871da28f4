"""The simulated device model: a chip of independent qubits answers each qubit's gates, and the device
configuration holds every qubit's entries, off its truth by the offsets given."""

import math

import pytest

from velmora.kernel.qubitdevice import QubitChip, QubitDevice
from velmora.tessel_tools.create.simulated import configuration


def pi_pulse(qubit):
    params = {"frequency": qubit.qubit_frequency, "amp": ((0, 0.5), (0, qubit.pi_amp)),
              "duration": ((0, 0.5), (qubit.pi_duration, qubit.pi_duration))}
    return ("rfUnitary", qubit.qubit, (math.pi, 0.0), params)


def measure(qubit):
    return ("Measure", qubit.qubit, (0,), {"frequency": qubit.readout_frequency, "amp": 0.1})


def step(device, *gates):
    return device.result(7, 0, [], {"dataMap": {"gates": list(gates), "shots": 4096, "signal": "state"}})


def test_a_chip_answers_each_qubits_gates_in_circuit_order():
    chip = QubitChip.spread(3)
    q1, q2, q3 = chip["Q1"], chip["Q2"], chip["Q3"]
    # A pi pulse on Q2 at Q1's frequency leaves Q2 alone; at its own it excites it. A gate on a pair is ignored.
    wrong = ("rfUnitary", "Q2", (math.pi, 0.0), {**pi_pulse(q2)[3], "frequency": q1.qubit_frequency})
    result = step(chip, wrong, measure(q2), pi_pulse(q2), ("CZ", ["Q1", "Q3"], (), {}), measure(q3), measure(q1),
                  measure(q2))
    assert (result["step"], result["task"], result["signal"]) == (0, 7, "state")
    assert [round(p) for p in result["population"]] == [0, 0, 0, 1]
    assert len(result["iq"]) == 4
    # Each qubit reads out through its own resonator: Q1's readout tone misses Q2's.
    assert step(chip, measure(q1))["iq"][0] != pytest.approx(
        step(chip, ("Measure", "Q2", (0,), {"frequency": q1.readout_frequency, "amp": 0.1}))["iq"][0], abs=0.01)
    # One qubit alone answers its own gates.
    assert [round(p) for p in step(q2, pi_pulse(q2), measure(q2))["population"]] == [1]


@pytest.mark.parametrize("device, gates, error", [
    (QubitDevice("Q1"), [("X", "Q7", (), {}), ("Measure", "Q7", (0,), {})], "no qubit 'Q7' on this device (it has Q1)"),
    (QubitChip.spread(2), [("X", "Q1", (), {}), ("CZ", ("Q2", "Q3"), (), {})],
     "no qubit 'Q3' on this device (it has Q1, Q2)"),
])
def test_a_gate_on_a_qubit_the_device_does_not_have_is_refused(device, gates, error):
    extra = {"dataMap": {"gates": gates, "shots": 16, "signal": "state"}}
    for ask in (device.check, device.result):
        with pytest.raises(ValueError) as err:
            ask(7, 0, [], extra)
        assert str(err.value) == error


def test_a_chip_refuses_two_qubits_of_one_name():
    with pytest.raises(ValueError) as err:
        QubitChip([QubitDevice("Q1"), QubitDevice("Q1")])
    assert str(err.value) == "two qubits named 'Q1'"


def test_the_configuration_holds_every_qubit_off_by_its_offsets():
    chip = QubitChip.spread(2)
    q2 = chip["Q2"]
    tree = configuration(chip, {"gate.rfUnitary.Q2.params.frequency": 3e6, "gate.rfUnitary.Q2.params.amp": -0.05})
    assert [key for key in tree if key != "gate"] == ["Q1", "M1", "Q2", "M2"]
    assert (tree["Q2"]["probe"], tree["M2"]["qubits"]) == ("M2", ["Q2"])
    assert tree["Q1"]["channel"]["I"] != tree["Q2"]["channel"]["I"]
    drive = tree["gate"]["rfUnitary"]["Q2"]["params"]
    assert drive["frequency"] == q2.qubit_frequency + 3e6 and drive["amp"] == [[0, 0.5], [0, q2.pi_amp - 0.05]]
    assert drive["DRAGScaling"] == q2.drag_scaling
    assert tree["gate"]["rfUnitary"]["Q1"]["params"]["frequency"] == chip["Q1"].qubit_frequency
    assert tree["gate"]["Measure"]["Q2"]["params"]["frequency"] == q2.readout_frequency
    # The drive experiments' entry holds the same drive, with a DRAG delta.
    xy = tree["gate"]["xyDrive"]["Q2"]["params"]
    assert {key: xy[key] for key in ("frequency", "amp", "duration", "delta")} == {
        "frequency": drive["frequency"], "amp": drive["amp"], "duration": drive["duration"], "delta": 0.0}
    assert xy["amp"] is not drive["amp"]


@pytest.mark.parametrize("device", [QubitDevice("Q1"), QubitChip.spread(2)])
def test_an_offset_of_no_configured_value_is_refused(device):
    with pytest.raises(KeyError) as err:
        configuration(device, {"gate.rfUnitary.Q3.params.frequency": 1e6})
    assert err.value.args == ("no such configured value: gate.rfUnitary.Q3.params.frequency",)


def test_the_configuration_holds_every_value_the_calibration_graph_writes():
    from velmora.kernel.simulator import ConfigTree
    from velmora.tessel_tools.overseer import calgraph, model

    chip = QubitChip.spread(2)
    tree = ConfigTree(configuration(chip))
    nodes = [cls for cls in model.registry.values() if cls.__module__ == calgraph.__name__ and hasattr(cls, "cali_cfg")]
    assert len(nodes) == 9  # every node but ReadoutDelay, which has no level to write from
    for cls in nodes:
        for q in ("Q1", "Q2"):
            for key in cls.goal.replace("Q{x}", q).split("$"):
                assert tree.query(key) is not None, key


def readout(qubit, **classifier):
    return ("Measure", qubit.qubit, (0,), {"frequency": qubit.readout_frequency, "amp": 0.1, **classifier})


@pytest.mark.parametrize("classifier, ground, excited", [
    ({}, 0.02, 0.98),  # without one, the best classifier
    ("best", 0.02, 0.98),  # the configuration's: the same
    ({"threshold": 0.2, "phi": 0.0}, 0.0, 0.0),  # past both states: every shot is called ground
    ({"threshold": -0.2, "phi": 0.0}, 1.0, 1.0),  # below both: every shot is called excited
    ("inverted", 0.98, 0.02),  # the classifier's axis turned round: the states swapped
])
def test_the_readout_classifies_with_the_configured_threshold_and_phi(classifier, ground, excited):
    q = QubitDevice("Q1")
    threshold, phi = q.classifier()
    if classifier == "best":
        classifier = {"threshold": threshold, "phi": phi}
    elif classifier == "inverted":
        classifier = {"threshold": -threshold, "phi": phi + math.pi}
    found = [step(q, *prepared, readout(q, **classifier))["population"][0] for prepared in ([], [pi_pulse(q)])]
    assert found == pytest.approx([ground, excited], abs=0.015)


def test_a_readout_of_signal_iq_answers_every_shot():
    q = QubitDevice("Q1")
    for prepared, expected in (([], 0.0), ([pi_pulse(q)], 1.0)):
        extra = {"dataMap": {"gates": prepared + [readout(q)], "shots": 2000, "signal": "iq"}}
        result = q.result(7, 0, [], extra)
        (i, q_), = result["shots"]
        points = [complex(a, b) for a, b in zip(i, q_)]
        assert len(points) == 2000 and all(type(v) is float for v in i + q_)
        mean = sum(points) / len(points)
        assert result["iq"][0] == pytest.approx([mean.real, mean.imag], abs=1e-12)
        ground, upper = q._signals(q.readout_frequency, 0.1)
        assert abs(mean - (upper if expected else ground)) < 0.005
        # The population is the very shots' share the best classifier calls excited.
        called = sum(((p - (ground + upper) / 2) * (upper - ground).conjugate()).real > 0 for p in points) / 2000
        assert result["population"][0] == called == pytest.approx(expected, abs=0.04)


def test_the_truths_of_the_readout_and_the_gates():
    from scipy.special import erf

    from velmora.tessel_tools.overseer.scanners import CLIFFORDS

    q = QubitDevice("Q1")
    balanced = q.balanced_readout_frequency()
    ground, upper = q._signals(balanced, 1.0)
    assert abs(ground) == pytest.approx(abs(upper))  # both states transmit alike there
    amp = q.readout_amp(0.9, balanced)
    assert erf(amp * abs(upper - ground) / (2 * math.sqrt(2) * q.readout_noise)) == pytest.approx(0.9)
    threshold, phi = q.classifier(balanced, amp)
    turn = complex(math.cos(phi), -math.sin(phi))
    assert (ground * amp * turn).real < threshold < (upper * amp * turn).real
    assert abs((ground * amp * turn).imag - (upper * amp * turn).imag) < 1e-12  # the states lie on the axis
    assert q.average_fidelity([[]]) == 1.0
    assert 0.99 < q.average_fidelity(CLIFFORDS) < 0.995  # the drive's linewidth dephases the qubit while it is driven
    # Each Clifford gate's pulses, played with the model's own sign of rotation: a wrong sign fails most of them.
    assert min(q.average_fidelity([gate]) for gate in CLIFFORDS) > 0.98
