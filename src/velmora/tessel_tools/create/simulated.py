"""The device configuration of the simulated qubits (stand-in for the configuration an experimenter builds with
the device-configuration builders for the qubits of a device).

``configuration(device, offsets=None)`` builds the device configuration of the qubits of a ``QubitDevice`` or a
``QubitChip`` (``velmora.kernel.qubitdevice``) with the builders of ``create``: for each qubit, its entry, its
probe, and its ``Measure``, ``rfUnitary`` and ``xyDrive`` gate entries holding the qubit's true values plus
``offsets`` (dotted key -> amount added; the amplitude offsets the last value of the amplitude table). The
``xyDrive`` entry, which the drive experiments read, holds the drive values of the ``rfUnitary`` entry and a DRAG
``delta`` of 0. That is a miscalibrated qubit for a calibration to find. An offset of a key the configuration does
not hold raises KeyError.

Besides the device's own true values (its ``truth()``), the configuration holds every value the calibration
graph writes: the readout's classifier (``threshold`` and ``phi`` of the ``Measure`` entry, the best one for the
readout at the true notch and the configured amplitude) and the qubit's gate fidelity (``Q.qubit.fidelity``: the
average fidelity of the single-qubit Clifford gates played with the true values). Offsets may move these too.
"""

from velmora.kernel.qubitdevice import QubitChip
from velmora.tessel_tools.create import create

MEASURE_AMP = 0.1

__all__ = ["configuration"]


def _drive(q, values):
    """A drive gate entry of qubit `q` at `values`, with tables of its own (a calibration changes them in place)."""
    return create.create_gate_rfUnitary(
        rfUnitary_frequency=values[f"gate.rfUnitary.{q}.params.frequency"],
        rfUnitary_amp=[[0, 0.5], [0, values[f"gate.rfUnitary.{q}.params.amp"]]],
        rfUnitary_duration=[[0, 0.5], [values[f"gate.rfUnitary.{q}.params.duration"]] * 2])


def _written(q, qubit):
    """The true values of qubit `q` (a QubitDevice) under every key the configuration holds for it."""
    from velmora.tessel_tools.overseer.scanners import CLIFFORDS

    threshold, phi = qubit.classifier(amp=MEASURE_AMP)
    return {**qubit.truth(), f"gate.Measure.{q}.params.threshold": threshold, f"gate.Measure.{q}.params.phi": phi,
            f"{q}.qubit.fidelity": qubit.average_fidelity(CLIFFORDS)}


def configuration(device, offsets=None):
    """The configuration tree of `device`'s qubits, their values off the truth by `offsets` (see the module)."""
    devices = device.devices if isinstance(device, QubitChip) else {device.qubit: device}
    off = dict(offsets or {})
    tree = {}
    gates = {"rfUnitary": {}, "xyDrive": {}, "Measure": {}}
    for k, (q, qubit) in enumerate(devices.items(), 1):
        truth = {key: value + off.pop(key, 0.0) for key, value in _written(q, qubit).items()}
        probe = f"M{k}"
        tree[q] = create.create_qubit(probe=probe, channel_I=f"AWG.{2 * k - 1}", channel_Z=f"AWG.{2 * k}")
        tree[q]["qubit"] = {"fidelity": truth[f"{q}.qubit.fidelity"]}
        tree[probe] = create.create_probe(qubits=[q], adcsr=1e9, channel_I=f"AD.{k}", channel_ADC="AD.IN")
        gates["rfUnitary"][q] = _drive(q, truth)
        gates["rfUnitary"][q]["params"]["DRAGScaling"] = truth[f"gate.rfUnitary.{q}.params.DRAGScaling"]
        gates["xyDrive"][q] = _drive(q, truth)
        gates["Measure"][q] = create.create_gate_measure(
            measure_frequency=truth[f"gate.Measure.{q}.params.frequency"], measure_duration=1e-6,
            measure_amp=MEASURE_AMP, measure_threshold=truth[f"gate.Measure.{q}.params.threshold"],
            measure_phi=truth[f"gate.Measure.{q}.params.phi"])
    if off:
        raise KeyError(f"no such configured value: {sorted(off)[0]}")
    tree["gate"] = gates
    return tree
