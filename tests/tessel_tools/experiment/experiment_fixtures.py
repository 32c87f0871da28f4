"""What the experiment-library tests share: a device configuration built with the configuration
builders, the configuration behind the kernel facade's `get` (recording every read), a recording scan
step, and an ideal-gate model of the circuits. Loaded by the tests' conftest as `experiment_fixtures`."""

import copy
import math

import numpy as np

from velmora.tessel_tools.create import create


def drive_entry(frequency, amp, duration, delta):
    """An xyDrive gate entry: the drive gate's layout, with its amplitude and duration tables."""
    return create.create_gate_rfUnitary(rfUnitary_frequency=frequency, rfUnitary_amp=[[0, 0.5], [0, amp]],
                                        rfUnitary_duration=[[0, 0.5], [duration, duration]], rfUnitary_delta=delta)


def device_tree():
    """Three qubits on one probe, the ZX gates of the pairs Q1_Q2 and Q2_Q3, and their drive gates."""
    channels = {"Q1": ("AWG.1", "AWG.2"), "Q2": ("AWG.3", "AWG.4"), "Q3": ("AWG.5", "AWG.6")}
    tree = {q: create.create_qubit(probe="M1", channel_I=i, channel_Z=z) for q, (i, z) in channels.items()}
    tree["M1"] = create.create_probe(qubits=["Q1", "Q2", "Q3"], adcsr=1e9, channel_I="AD.1", channel_ADC="AD.IN")
    zx12 = create.create_gate_ZX(zx_duration=2.5e-7, zx_amp1=0.4, zx_amp2=0.05, zx_global_phase=0.3)
    zx12["cal"] = dict(zx12["params"], amp1=0.25, duration=4e-7)
    zx23 = create.create_gate_ZX(zx_duration=2e-7, zx_amp1=0.6, zx_amp2=0.02, zx_global_phase=-0.2)
    tree["gate"] = {
        "ZX": {"Q1_Q2": zx12, "Q2_Q3": zx23},
        "xyDrive": {
            "Q1": drive_entry(4.5e9, 0.3, 2e-8, 1e6),
            "Q2": drive_entry(4.6e9, 0.8, 3e-8, -2e6),
            "Q3": drive_entry(4.7e9, 0.2, 4e-8, 0.0),
        },
        "rfUnitary": {q: create.create_gate_rfUnitary(rfUnitary_frequency=4.5e9) for q in ("Q1", "Q2", "Q3")},
        "Measure": {q: create.create_gate_measure(measure_frequency=6.5e9, measure_duration=1e-6, measure_amp=0.1)
                    for q in ("Q1", "Q2", "Q3")},
    }
    return tree


class Config:
    """The configuration behind the patched `kernel.get`: dotted reads, each recorded in order."""

    def __init__(self, tree):
        self.tree = tree
        self.reads = []

    def get(self, key):
        self.reads.append(key)
        node = self.tree
        for part in key.split("."):
            if not isinstance(node, dict) or part not in node:
                raise KeyError("Key " + key + " not found")
            node = node[part]
        return node

    def set(self, key, value):
        *path, last = key.split(".")
        node = self.tree
        for part in path:
            node = node[part]
        node[last] = value


class Step:
    """A scan step that records what is fed to it."""

    def __init__(self, **kwds):
        self.kwds = kwds
        self.fed = []

    def feed(self, values, store=True):
        self.fed.append((values, store))
        return "fed"


# ---------------------------------------------------------------------------------------------
# An ideal-gate model of the circuits: NumPy state vectors, each gate the rotation it stands for.

_PAULI = {
    "I": np.eye(2, dtype=complex),
    "X": np.array([[0, 1], [1, 0]], dtype=complex),
    "Y": np.array([[0, -1j], [1j, 0]], dtype=complex),
    "Z": np.array([[1, 0], [0, -1]], dtype=complex),
}
# gate name -> (rotation angle, phase of the rotation axis in the xy plane)
NAMED = {"I": (0.0, 0.0), "X": (math.pi, 0.0), "X/2": (math.pi / 2, 0.0), "Y/2": (math.pi / 2, math.pi / 2),
         "-Y/2": (math.pi / 2, -math.pi / 2), "-Y": (math.pi, -math.pi / 2)}


def axis(phi):
    return math.cos(phi) * _PAULI["X"] + math.sin(phi) * _PAULI["Y"]


def rotation(theta, phi):
    """The rotation by `theta` about the axis at phase `phi` in the xy plane."""
    return math.cos(theta / 2) * _PAULI["I"] - 1j * math.sin(theta / 2) * axis(phi)


def zx_gate(theta, phi):
    """exp(-i theta/2 Z (x) A), A the target axis turned by the phase `phi` (Z (x) A squares to one)."""
    return math.cos(theta / 2) * np.eye(4) - 1j * math.sin(theta / 2) * np.kron(_PAULI["Z"], axis(phi))


def split_operation(op):
    """(gate name, parameters, clause as {"type": ..., parameter: value}) of a circuit operation."""
    if isinstance(op, str):
        return op, (), {}
    name, rest = op[0], op[1:]
    clause = {}
    if rest and isinstance(rest[-1], tuple) and rest[-1] and rest[-1][0] == "with":
        for key, value in rest[-1][1:]:
            clause[key if key == "type" else key.removeprefix("param:")] = value
        rest = rest[:-1]
    return name, rest, clause


def zx_model(tree, per_area):
    """The ZX angle and phase of a pair: per_area x amp1 x duration and the global phase, from the
    section the clause's type names (else the entry's), overridden by the clause."""

    def zx(pair, clause):
        entry = tree["gate"]["ZX"][f"{pair[0]}_{pair[1]}"]
        kind = clause.get("type", entry["default_type"])
        params = {**entry["params" if kind == "default" else kind], **clause}
        return per_area * params["amp1"] * params["duration"], params["global_phase"]

    return zx


def simulate(circuit, qubits, zx):
    """The population of |1> of every measurement, by readout index, after the circuit."""
    index = {q: i for i, q in enumerate(qubits)}
    n = len(qubits)
    state = np.zeros((2,) * n, dtype=complex)
    state[(0,) * n] = 1
    populations = {}

    def apply(u, targets):
        axes = [index[q] for q in targets]
        k = len(axes)
        moved = np.moveaxis(state, axes, range(k))
        shape = moved.shape
        moved = (u @ moved.reshape(2**k, -1)).reshape(shape)
        return np.moveaxis(moved, range(k), axes)

    for op, target in circuit:
        name, params, clause = split_operation(op)
        if name == "Barrier":
            continue
        if name == "Measure":
            populations[params[0]] = float(np.sum(np.abs(np.take(state, 1, axis=index[target])) ** 2))
        elif name == "ZX":
            state = apply(zx_gate(*zx(target, clause)), target)
        elif name == "Rz":
            state = apply(np.diag([np.exp(-0.5j * params[0]), np.exp(0.5j * params[0])]), (target,))
        elif name == "Delay":
            continue
        elif name in ("rfUnitary", "xyDrive"):
            state = apply(rotation(params[0], params[1]), (target,))
        else:
            state = apply(rotation(*NAMED[name]), (target,))
    return populations
