"""Simulated qubits: the device model behind the simulated executor (stand-in for the instruments and the
qubits an outside executor drives).

``QubitDevice`` answers each fed step from the gate parameters the compiler recorded in the step's data map
(``extra["dataMap"]["gates"]``: one ``(gate, targets, args, params)`` per gate, in circuit order), as one
transmon-like qubit with a dispersively coupled readout resonator would:

- The qubit is a two-level system with a Bloch vector in the frame of its own frequency ``qubit_frequency``;
  it relaxes towards the ground state with ``T1`` and dephases with ``T2``.
- A drive pulse (``rfUnitary``, ``xyDrive``, the named rotations "X", "X/2", ... and ``Rx``/``Ry``) plays at the
  drive ``frequency`` of its parameters, with the amplitude and duration its ``amp`` and ``duration`` tables give
  at θ/2π (a plain number is taken as it is). It turns the qubit at the rate π·amp/(``pi_amp``·``pi_duration``)
  about an axis at its phase φ; the axis advances with the detuning from the qubit over absolute time, so a
  drive off resonance precesses the qubit between pulses as a real source does. The source has a finite
  linewidth (``drive_linewidth``), which dephases the qubit while it is driven: a long, weak pulse saturates it.
  A ``DRAGScaling`` other than ``drag_scaling`` leaves a phase error after each pulse, ``drag_phase`` radians per
  π rotation and per 1e-10 of the difference.
- ``Delay`` and ``I`` idle the qubit; ``Rz`` turns the frame of later pulses, as the compiler does.
- ``Measure`` reads the qubit through the resonator at the readout ``frequency`` and ``amp`` of its parameters:
  the resonator's transmission is a notch of width ``kappa`` and depth ``depth`` at ``readout_frequency`` with
  the qubit in its ground state and ``chi`` lower in its excited state. ``iq`` is the averaged transmitted
  signal (I, Q) over the step's ``shots``, with the noise ``readout_noise`` of one shot in each quadrature;
  ``population`` is the fraction of shots a classifier calls excited. A step whose signal asks for the states
  ("state", "population") is classified as the readout entry says, by its ``phi`` and ``threshold`` when its
  parameters hold both: a shot s is called excited when Re(s e^(-i phi)) > threshold. Any other step's
  population, and one whose entry holds no classifier, is the best classifier's between the two states' signals.
- A step of signal "iq" also answers every shot: ``shots`` holds, per measurement, the shots' I values and Q
  values as two lists, and its ``iq`` and ``population`` are those of these very shots.

Gates on several qubits are ignored (the qubits are not coupled). A gate on a qubit the device does not have is
refused, as an instrument refuses a program for hardware it lacks: ``check(task_id, step, cmds, extra)`` raises
ValueError naming the qubit ("no qubit 'Q7' on this device (it has Q1)"), and so does ``result``. The simulated
executor asks ``check`` before it takes a step, so such a step is refused with that error and the task fails.
Noise comes from one seeded generator, so a run is repeatable. A step's result: ``{"step", "task", "signal", "iq": [[I, Q], ...], "population": [...]}``
(and ``"shots"`` for signal "iq"), one entry per measurement in circuit order. Every value is a plain float, so
results store and print as they are.

What the calibration's readout and gate levels aim at, computed from the model (the truths the tests hold them
to): ``classifier(frequency, amp)``, the best (threshold, phi) of a readout; ``balanced_readout_frequency()``,
where the two states transmit alike, halfway between their notches; ``readout_amp(visibility, frequency)``,
the readout amplitude whose best classifier tells the states apart with that visibility (1 − P(e|g) − P(g|e));
``average_fidelity(sequences)``, the average gate fidelity of drive-pulse sequences played with the true values.

``QubitChip(devices)`` holds several such qubits, independent of each other (each ``QubitDevice`` with its own
true values, readout resonator and noise): a step's gates reach the qubit they target, each qubit keeping its own
state and clock through the step, and the measurements of all qubits come back in circuit order.
``QubitChip.spread(n)`` makes Q1 ... Qn with their drive and readout frequencies 50 and 20 MHz apart and a seed
each; ``chip["Q2"]`` is one qubit.

A qubit's true values can be changed between steps (``qubit.qubit_frequency = ...``): the drift a calibration
catches.

The device configuration of these qubits is built with the tools' device-configuration builders, by
``configuration(device, offsets=None)`` of ``velmora.tessel_tools.create.simulated``.
"""

import cmath
import math
import threading
from functools import lru_cache

import numpy as np
from scipy.linalg import expm
from scipy.special import erfc, erfinv

__all__ = ["QubitDevice", "QubitChip"]

# Named rotations: (angle, axis phase), as the compiler plays them.
_NAMED = {
    "X": (math.pi, 0.0), "Y": (math.pi, math.pi / 2), "X/2": (math.pi / 2, 0.0), "Y/2": (math.pi / 2, math.pi / 2),
    "-X/2": (math.pi / 2, math.pi), "-Y/2": (math.pi / 2, -math.pi / 2), "-Y": (math.pi, -math.pi / 2),
}
_DRIVES = ("rfUnitary", "xyDrive")
_CLASSIFIED = ("state", "population")  # the signals that ask the instruments to call each shot's state


def _table_value(table, x):
    """A parameter table's value at `x` (linear between its points, clamped at the ends); a number as it is."""
    if isinstance(table, (int, float)):
        return float(table)
    args, values = table
    points = sorted(zip(args, values))
    if x <= points[0][0]:
        return float(points[0][1])
    for (x0, y0), (x1, y1) in zip(points, points[1:]):
        if x <= x1:
            return float(y1 if x1 == x0 else y0 + (y1 - y0) * (x - x0) / (x1 - x0))
    return float(points[-1][1])


@lru_cache(maxsize=4096)
def _propagator(rate, detuning, duration, gamma1, gamma2):
    """(E, s): the Bloch vector after a constant drive of `duration` is E @ (m - s) + s, in the drive's frame."""
    a = np.array([[-gamma2, detuning, 0.0],
                  [-detuning, -gamma2, -rate],
                  [0.0, rate, -gamma1]])
    b = np.array([0.0, 0.0, gamma1])
    steady = np.linalg.solve(a, -b)
    return expm(a * duration), steady


def _rotation(theta, phi):
    """The Bloch-vector rotation of an ideal pulse: by `theta` about the axis at phase `phi` in the xy plane."""
    n = np.array([math.cos(phi), math.sin(phi), 0.0])
    cross = np.array([[0.0, -n[2], n[1]], [n[2], 0.0, -n[0]], [-n[1], n[0], 0.0]])
    return np.eye(3) + math.sin(theta) * cross + (1 - math.cos(theta)) * (cross @ cross)


def _turn(m, angle):
    c, s = math.cos(angle), math.sin(angle)
    return np.array([c * m[0] - s * m[1], s * m[0] + c * m[1], m[2]])


class QubitDevice:
    """One simulated qubit and its readout resonator (see the module's documentation)."""

    def __init__(self, qubit="Q1", *, qubit_frequency=4.5e9, pi_amp=0.45, pi_duration=2e-8, drag_scaling=3e-10,
                 T1=5e-5, T2=3e-5, readout_frequency=6.5e9, kappa=1e6, chi=1e6, depth=0.9, readout_noise=0.02,
                 drive_linewidth=1e5, drag_phase=0.05, seed=1):
        self.qubit = qubit
        self.qubit_frequency = qubit_frequency
        self.pi_amp = pi_amp
        self.pi_duration = pi_duration
        self.drag_scaling = drag_scaling
        self.T1 = T1
        self.T2 = T2
        self.readout_frequency = readout_frequency
        self.kappa = kappa
        self.chi = chi
        self.depth = depth
        self.readout_noise = readout_noise
        self.drive_linewidth = drive_linewidth
        self.drag_phase = drag_phase
        self.rng = np.random.default_rng(seed)
        self._lock = threading.Lock()

    def truth(self):
        """The device's true values under the keys of its gate entries."""
        q = self.qubit
        return {
            f"gate.Measure.{q}.params.frequency": self.readout_frequency,
            f"gate.rfUnitary.{q}.params.frequency": self.qubit_frequency,
            f"gate.rfUnitary.{q}.params.amp": self.pi_amp,
            f"gate.rfUnitary.{q}.params.duration": self.pi_duration,
            f"gate.rfUnitary.{q}.params.DRAGScaling": self.drag_scaling,
        }

    # -- the qubit -----------------------------------------------------------------------------------------

    def _relax(self, m, duration):
        if duration <= 0:
            return m
        d2 = math.exp(-duration / self.T2)
        d1 = math.exp(-duration / self.T1)
        return np.array([m[0] * d2, m[1] * d2, 1.0 - (1.0 - m[2]) * d1])

    def _pulse(self, m, t, theta, phi, params, frame):
        turns = abs(theta) / (2 * math.pi)
        amp = _table_value(params.get("amp", ((0, 0.5), (0, 1))), turns)
        duration = _table_value(params.get("duration", ((0, 0.5), (2e-8, 2e-8))), turns)
        frequency = params.get("frequency")
        frequency = self.qubit_frequency if frequency is None else float(frequency)
        detuning = 2 * math.pi * (frequency - self.qubit_frequency)
        rate = math.pi * amp / (self.pi_amp * self.pi_duration)
        axis = phi + (math.pi if theta < 0 else 0.0) + frame + detuning * t
        gamma2 = 1.0 / self.T2 + 2 * math.pi * self.drive_linewidth
        propagator, steady = _propagator(rate, detuning, duration, 1.0 / self.T1, gamma2)
        m = _turn(m, -axis)
        m = propagator @ (m - steady) + steady
        m = _turn(m, axis + detuning * duration)
        drag = params.get("DRAGScaling")
        if drag is not None:
            error = self.drag_phase * (float(drag) - self.drag_scaling) / 1e-10 * (amp * duration)
            m = _turn(m, error / (self.pi_amp * self.pi_duration))
        return m, duration

    def _notch(self, frequency, centre):
        return 1.0 - self.depth / (1.0 + 2j * (frequency - centre) / self.kappa)

    def _signals(self, frequency, amp):
        """The averaged readout signal (I + iQ) of the ground and of the excited state."""
        return (amp * self._notch(frequency, self.readout_frequency),
                amp * self._notch(frequency, self.readout_frequency - self.chi))

    def _measure(self, m, params, shots, signal):
        excited = min(max((1.0 - m[2]) / 2, 0.0), 1.0)
        ground, upper = self._signals(float(params.get("frequency") or 0.0), float(params.get("amp") or 0.0))
        threshold, phi = params.get("threshold"), params.get("phi")
        configured = signal in _CLASSIFIED and threshold is not None and phi is not None
        if signal == "iq":
            return self._shots(ground, upper, excited, shots, (float(threshold), float(phi)) if configured else None)
        mean = (1 - excited) * ground + excited * upper
        sigma = self.readout_noise / math.sqrt(shots)
        iq = [float(mean.real + self.rng.normal(0.0, sigma)), float(mean.imag + self.rng.normal(0.0, sigma))]
        if configured:
            turn, spread = cmath.exp(-1j * float(phi)), math.sqrt(2) * self.readout_noise
            # P(called excited) of each state
            wrong, right = (0.5 * float(erfc((float(threshold) - (z * turn).real) / spread)) for z in (ground, upper))
            called = (1 - excited) * wrong + excited * right
        else:
            wrong = 0.5 * float(erfc(abs(upper - ground) / (2 * math.sqrt(2) * self.readout_noise)))
            called = wrong + (1 - 2 * wrong) * excited
        population = float(self.rng.binomial(shots, called) / shots)
        return iq, population, None

    def _shots(self, ground, upper, excited, shots, classifier):
        """Every shot of one measurement, and the averaged signal and population of those very shots."""
        n = int(self.rng.binomial(shots, excited))
        points = np.where(np.arange(shots) < n, upper, ground) + (
            self.rng.normal(0.0, self.readout_noise, shots) + 1j * self.rng.normal(0.0, self.readout_noise, shots))
        if classifier is not None:
            threshold, phi = classifier
            called = (points * cmath.exp(-1j * phi)).real > threshold
        else:
            called = ((points - (ground + upper) / 2) * np.conj(upper - ground)).real > 0
        mean = points.mean()
        return [float(mean.real), float(mean.imag)], float(called.mean()), [points.real.tolist(), points.imag.tolist()]

    # -- what the calibration aims at ----------------------------------------------------------------------

    def classifier(self, frequency=None, amp=0.1):
        """(threshold, phi) of the best classifier of a readout at `frequency` (the notch's) and `amp`."""
        ground, upper = self._signals(self.readout_frequency if frequency is None else frequency, amp)
        phi = cmath.phase(upper - ground)
        return float(((ground + upper) / 2 * cmath.exp(-1j * phi)).real), float(phi)

    def balanced_readout_frequency(self):
        """The readout frequency where the two states transmit alike: halfway between their notches."""
        return self.readout_frequency - self.chi / 2

    def readout_amp(self, visibility, frequency=None):
        """The readout amplitude at `frequency` (the notch's) whose best classifier reaches `visibility`."""
        ground, upper = self._signals(self.readout_frequency if frequency is None else frequency, 1.0)
        return 2 * math.sqrt(2) * self.readout_noise * float(erfinv(visibility)) / abs(upper - ground)

    def average_fidelity(self, sequences):
        """The average gate fidelity of drive-pulse sequences (each a list of (theta, phi) in time order) played
        at the true values, averaged over the sequences."""
        params = {"amp": ((0, 0.5), (0, self.pi_amp)), "duration": ((0, 0.5), (self.pi_duration, self.pi_duration)),
                  "DRAGScaling": self.drag_scaling}
        states = [np.array(v, dtype=float) for v in np.vstack([np.eye(3), -np.eye(3)])]
        total = 0.0
        for sequence in sequences:
            for start in states:
                m, ideal = start, start
                for theta, phi in sequence:
                    m, _ = self._pulse(m, 0.0, theta, phi, params, 0.0)
                    ideal = _rotation(theta, phi) @ ideal
                total += (1 + float(m @ ideal)) / 2
        return total / (len(sequences) * len(states))

    # -- the executor's device interface ------------------------------------------------------------------

    def check(self, task_id, step, cmds, extra):
        """Refuses a step with a gate on a qubit other than this one (see the module's documentation)."""
        _refuse_absent({self.qubit: self}, extra)

    def result(self, task_id, step, cmds, extra):
        with self._lock:
            return _run({self.qubit: self}, task_id, step, extra)

    def _apply(self, state, gate, args, params, shots, signal, measured):
        """Plays one gate on this qubit's `state` [Bloch vector, time, frame]; a measurement goes to `measured`."""
        m, t, frame = state
        if gate in _DRIVES or gate in _NAMED or gate in ("Rx", "Ry"):
            if gate in _DRIVES:
                theta, phi = args[0], args[1]
            elif gate in _NAMED:
                theta, phi = _NAMED[gate]
            else:
                theta, phi = args[0], (0.0 if gate == "Rx" else math.pi / 2)
            m, duration = self._pulse(m, t, float(theta), float(phi), params, frame)
            t += duration
        elif gate in ("Delay", "I"):
            duration = float(args[0]) if gate == "Delay" else float(params.get("duration", 2e-8))
            m = self._relax(m, duration)
            t += duration
        elif gate == "Rz":
            frame -= float(args[0])
        elif gate == "Measure":
            measured.append(self._measure(m, params, shots, signal))
            t += float(params.get("duration") or 0.0)
        state[:] = [m, t, frame]


def _gates(extra):
    """The gates of a step's data map, each (gate, targets as a tuple, args, params), in circuit order."""
    data_map = (extra or {}).get("dataMap") or {}
    for gate, targets, args, params in data_map.get("gates", ()):
        yield gate, ((targets,) if isinstance(targets, str) else tuple(targets)), args, params


def _refuse_absent(devices, extra):
    """Raises ValueError naming the first qubit that a gate of the step targets and `devices` lacks."""
    for _, targets, _, _ in _gates(extra):
        for name in targets:
            if name not in devices:
                raise ValueError(f"no qubit {name!r} on this device (it has {', '.join(devices)})")


def _run(devices, task_id, step, extra):
    """A step's result from the qubits `devices` (name -> QubitDevice), each starting in its ground state."""
    _refuse_absent(devices, extra)
    data_map = (extra or {}).get("dataMap") or {}
    shots = int(data_map.get("shots") or 1024)
    signal = data_map.get("signal")
    states = {}
    measured = []
    for gate, targets, args, params in _gates(extra):
        if len(targets) != 1:
            continue
        (name,) = targets
        state = states.setdefault(name, [np.array([0.0, 0.0, 1.0]), 0.0, 0.0])
        devices[name]._apply(state, gate, tuple(args or ()), params or {}, shots, signal, measured)
    result = {"step": step, "task": task_id, "signal": data_map.get("signal"),
              "iq": [iq for iq, _, _ in measured], "population": [p for _, p, _ in measured]}
    if signal == "iq":
        result["shots"] = [points for _, _, points in measured]
    return result


class QubitChip:
    """Several independent simulated qubits (see the module's documentation)."""

    def __init__(self, devices):
        self.devices = {}
        for device in devices:
            if device.qubit in self.devices:
                raise ValueError(f"two qubits named {device.qubit!r}")
            self.devices[device.qubit] = device
        self._lock = threading.Lock()

    @classmethod
    def spread(cls, n, **values):
        """Q1 ... Qn: drive frequencies 50 MHz and readout frequencies 20 MHz apart from the defaults, qubit k
        seeded with k; `values` are further true values of every qubit."""
        return cls(QubitDevice(f"Q{k}", qubit_frequency=4.5e9 + 5e7 * (k - 1),
                               readout_frequency=6.5e9 + 2e7 * (k - 1), seed=k, **values) for k in range(1, n + 1))

    def __getitem__(self, name):
        return self.devices[name]

    def truth(self):
        """Every qubit's true values under the keys of its gate entries, qubit by qubit."""
        return {key: value for device in self.devices.values() for key, value in device.truth().items()}

    def check(self, task_id, step, cmds, extra):
        """Refuses a step with a gate on a qubit the chip does not have (see the module's documentation)."""
        _refuse_absent(self.devices, extra)

    def result(self, task_id, step, cmds, extra):
        with self._lock:
            return _run(self.devices, task_id, step, extra)
