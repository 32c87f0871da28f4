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
