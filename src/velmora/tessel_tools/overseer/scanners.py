"""Stand-in for the experiments of the calibration-node engine: each scanner name of the level tables made
into a scan specification (the dictionary an experiment builder returns, run by the scanner task) on the
node's own gates, `rfUnitary` and `Measure` of its qubit.

`plan(node, level)` answers the specification for the node at one level, reading the configured values it
centres on through the node's `get` when it is made. Every circuit ends with (("Measure", 0), qubit), on the
readout's configured parameters unless the table below overrides one. The signal is the level's `signal`
("state" where a table gives it, else "iq_avg"), except where the table names one: "iq" asks the instruments for
every shot. A specification may carry "shots", the shots per step the scan asks for (the node task's own
otherwise, 1024). "prepared" below is the ground state (no pulse) or the excited state (a π pulse), swept as
`state` 0 and 1.

| scanner | sweep (variable) | each step's circuit |
|---|---|---|
| "S21_base_change_lo_without_constrains" | readout frequency ± delta/2, `sweep_points` (`frequency`, written at gate.Measure.Q.params.frequency) | the readout alone |
| "Spectrum_base_change_lo_without_constrains" | drive frequency ± delta/2, `sweep_points` (`frequency`) | one long, weak pulse (amplitude `pre_amp` × `SPECTROSCOPY_SCALE`, duration `pre_duration`) at that frequency |
| "Ramsey_without_constrains" | side -1 and +1 (`side`) × delay 0 ... `time_length`, five points per period of `rotate` (21 to 101), the first step again in parts of half the pulse duration (`delay`, `ramsey_delays`) | two π/2 pulses driven `rotate` below (side -1) or above (side +1) the configured frequency, the delay between them |
| "RTO_without_constrains" | delay 0 and `time_length` (`delay`) × phase of the second pulse 0, π/2, π, 3π/2 (`phase`) | two π/2 pulses at the configured frequency, the delay between them |
| "PowerRabi_base_scaleTimes" | amplitude 0 ... `scale_times` × the configured one (at most 1), `sweep_points` (`amp`) | one π pulse at that amplitude |
| "PowerRabi_base_n_pulse" | amplitude 0 (the ground state, for reference), then a(1 − 1/n) ... a(1 + 1/n) (at most 1), 21 points (`amp`) | n π pulses at that amplitude |
| "TimeRabi_base_durationTimes" | duration 0 ... 4 × the configured one, 21 points (`duration`) | one π pulse of that duration |
| "PiErrorOscillation_without_constrain" | pulse count 0, `step`, ... up to `periods` / `errorRate` (`count`) | that many π pulses |
| "Scatter2" | `repeat` (1 by default) × `state`; signal "iq", 1024 shots | prepared, then the readout |
| "ReadoutFrequency_without_constrains" | readout frequency over the configured ± `delta` (wide enough for both states' notches when the dispersive shift is at most `delta`), `sweep_points` (`frequency`) × `state`; 8192 shots | prepared, then the readout at that frequency |
| "ReadoutAmp_without_constrains" | readout amplitude `st` ... `ed` × the configured one, `sweep_points` (`amp`) × `state`; signal "iq", 512 shots | prepared, then the readout at that amplitude |
| "DRAG_Scale_without_constrains" | two references (`state` 0 and 1, at the configured DRAG scaling), then DRAG scaling over the configured + `st` ... + `ed`, 21 points (`drag`) × the start −1 and +1 (`start`) × `DRAG_PAIRS` pairs and one pair (`pairs`), advancing together as one sweep | the references: the readout alone (0), two X/2 (1); the sequences (`state` −1): Y/2 (start +1) or −Y/2 (start −1), then `pairs` pairs of X/2 and −X/2, every pulse at that DRAG scaling |
| "DRAGCheck_without_constrain" | the sequence 0 to 5 (`sequence`) | the readout alone (0), two X/2 (1), the DRAG scan's start −1 (2) and +1 (3) with `DRAG_PAIRS` pairs and with one pair (4, 5), every pulse at the configured DRAG scaling |
| "AllXY_without_constrains" | the pair 0 to 20 (`pair`), as `ALLXY` lists them | the pair's two pulses (X, Y: π about x, y; x, y: π/2; I: an idle of one pulse) |
| "RB_single_qubit_without_constrain" | `sweep_points` sequence lengths 1 ... `max_cycle` (`length`) × `random_times` sequences (`sequence`) | that many random Clifford gates (`CLIFFORDS`, drawn from a generator seeded by the length and the sequence's number, so a scan is repeatable) and the one that undoes them |
| "nop" | none: one step | the readout alone |

A level whose scanner the engine does not have (`refusal(level)` says why) runs the readout alone; the node
engine then refuses to judge it. "XEB_single_qubit_without_constrain" (cross-entropy benchmarking) is one.

`CLIFFORDS` are the 24 single-qubit Clifford gates, each as its drive pulses (θ, φ) in time order, made of π and
π/2 rotations about x and y (1.83 pulses a gate on average).
"""

import math

import numpy as np

from velmora.tessel_tools.experiment.libs.tools import generate_spanlist

__all__ = ["SPECTROSCOPY_SCALE", "FINE_DELAYS", "DRAG_PAIRS", "ALLXY", "CLIFFORDS", "plan", "ramsey_delays", "refusal"]

# The spectroscopy tone's amplitude per unit of `pre_amp`: a weak tone that saturates the qubit.
SPECTROSCOPY_SCALE = 0.01
# The pairs of X/2 and -X/2 after the DRAG scan's first pulse: each pair turns a phase error of its pulses into
# a tilt out of the equator, which the readout sees. The scan plays one pair as well: its sequences cross where
# those of `DRAG_PAIRS` pairs do, but not where the longer ones' difference has wrapped round (an alias).
DRAG_PAIRS = 5
# The AllXY pairs, each two pulses in time order ("I" idles), and the excited population each should leave.
ALLXY = [("I", "I", 0.0), ("X", "X", 0.0), ("Y", "Y", 0.0), ("X", "Y", 0.0), ("Y", "X", 0.0),
         ("x", "I", 0.5), ("y", "I", 0.5), ("x", "y", 0.5), ("y", "x", 0.5), ("x", "Y", 0.5), ("y", "X", 0.5),
         ("X", "y", 0.5), ("Y", "x", 0.5), ("x", "X", 0.5), ("X", "x", 0.5), ("y", "Y", 0.5), ("Y", "y", 0.5),
         ("X", "I", 1.0), ("Y", "I", 1.0), ("x", "x", 1.0), ("y", "y", 1.0)]
_ROTATIONS = {"X": (math.pi, 0.0), "Y": (math.pi, math.pi / 2), "x": (math.pi / 2, 0.0),
              "y": (math.pi / 2, math.pi / 2), "-x": (math.pi / 2, math.pi), "-y": (math.pi / 2, -math.pi / 2)}
CLIFFORDS = [[_ROTATIONS[name] for name in gate.split()] for gate in [
    "", "X", "Y", "Y X",
    "x y", "x -y", "-x y", "-x -y", "y x", "y -x", "-y x", "-y -x",
    "x", "-x", "y", "-y", "-x y x", "-x -y x",
    "X y", "X -y", "Y x", "Y -x", "x y x", "-x y -x"]]
# Shots per step: of the scans that ask for every shot, and of the readout frequency scan, whose crossing is
# placed to a few kHz by averaged signals.
_SCATTER_SHOTS = 1024
_SWEEP_SHOTS = 512
_AVERAGED_SHOTS = 8192


def _turns(pulses):
    """The rotation of the Bloch vector that `pulses` [(theta, phi), ...] make, rounded: a Clifford gate's entries
    are -1, 0 and 1."""
    total = np.eye(3)
    for theta, phi in pulses:
        n = (math.cos(phi), math.sin(phi), 0.0)
        cross = np.array([[0.0, -n[2], n[1]], [n[2], 0.0, -n[0]], [-n[1], n[0], 0.0]])
        total = (np.eye(3) + math.sin(theta) * cross + (1 - math.cos(theta)) * cross @ cross) @ total
    return np.rint(total).astype(int)


_CLIFFORD_TURNS = [_turns(gate) for gate in CLIFFORDS]
_CLIFFORD_INDEX = {turn.tobytes(): i for i, turn in enumerate(_CLIFFORD_TURNS)}


def _keys(q):
    return {
        "readout": f"gate.Measure.{q}.params.frequency",
        "frequency": f"gate.rfUnitary.{q}.params.frequency",
        "amp": f"gate.rfUnitary.{q}.params.amp",
        "duration": f"gate.rfUnitary.{q}.params.duration",
    }


def _last(table):
    return table[1][-1]


def _spec(title, q, signal, sweep, circuit, config=None, shots=None):
    spec = {"init": {"name": title, "qubits": [q], "signal": signal}}
    if config:
        spec["sweep_config"] = config
    spec["sweep_setting"] = sweep
    spec["sweep_addition"] = {"circuit": circuit}
    if shots:
        spec["shots"] = shots
    return spec


def _readout(q, *overrides):
    return (("Measure", 0, ("with", *overrides)) if overrides else ("Measure", 0)), q


def _pulse(q, theta, phi, *overrides):
    return (("rfUnitary", theta, phi, ("with", *overrides)) if overrides else ("rfUnitary", theta, phi)), q


def _prepared(q, state):
    """The ground state (0: nothing) or the excited state (1: a π pulse)."""
    return [_pulse(q, math.pi, 0)] if state else []


_STATES = np.array([0, 1])


def s21(node, signal, delta=1e6, sweep_points=101, **_):
    q = node.qubit
    key = _keys(q)["readout"]
    values = generate_spanlist(center=node.get(key), delta=delta, sweep_points=sweep_points)
    return _spec("S21", q, signal, {"frequency": values}, lambda **kw: [_readout(q)],
                 config={"frequency": {"addr": key}})


def spectrum(node, signal, delta=2e7, sweep_points=3, pre_amp=0.99, pre_duration=2e-5, **_):
    q = node.qubit
    values = generate_spanlist(center=node.get(_keys(q)["frequency"]), delta=delta, sweep_points=sweep_points)
    amp = ((0, 0.5), (0, pre_amp * SPECTROSCOPY_SCALE))
    duration = ((0, 0.5), (pre_duration, pre_duration))

    def circuit(frequency, **_):
        return [_pulse(q, math.pi, 0, ("param:frequency", frequency), ("param:amp", amp),
                       ("param:duration", duration)), _readout(q)]

    return _spec("Spectrum", q, signal, {"frequency": values}, circuit)


# At most this many delays sample the first step of a Ramsey scan's sweep finely (see `ramsey_delays`).
FINE_DELAYS = 20


def ramsey_delays(rotate, time_length, pulse):
    """The delays of a Ramsey scan: 0 ... `time_length` at five points per period of `rotate` (21 to 101), and the
    first step of that sweep again in parts of at most half the `pulse` duration (at most `FINE_DELAYS` parts).
    The sweep alone shows a fringe frequency only up to its sampling rate: fringes that rate apart look the same
    on it. The fine first step tells them apart up to 1 / `pulse`, beyond the band in which the pulses excite the
    qubit at all, so that no detuning the fringes show is mistaken for a smaller one."""
    points = int(min(101, max(21, math.ceil(5 * rotate * time_length) + 1)))
    delays = np.linspace(0.0, time_length, points)
    parts = int(min(FINE_DELAYS, math.ceil(round(delays[1] / (pulse / 2), 6)))) if pulse > 0 else 1
    return np.concatenate([delays[:1], delays[1] * np.arange(1, parts) / parts, delays[1:]])


def ramsey(node, signal, rotate=1e6, time_length=1e-6, **_):
    q = node.qubit
    keys = _keys(q)
    frequency = node.get(keys["frequency"])
    delays = ramsey_delays(rotate, time_length, _last(node.get(keys["duration"])))

    def circuit(side, delay, **_):
        half = _pulse(q, math.pi / 2, 0, ("param:frequency", frequency + side * rotate))
        return [half, (("Delay", delay), q), half, _readout(q)]

    return _spec("Ramsey", q, signal, {"side": np.array([-1.0, 1.0]), "delay": delays}, circuit)


def rto(node, signal, time_length=1e-6, **_):
    q = node.qubit
    phases = np.array([0.0, math.pi / 2, math.pi, 3 * math.pi / 2])

    def circuit(delay, phase, **_):
        return [_pulse(q, math.pi / 2, 0), (("Delay", delay), q), _pulse(q, math.pi / 2, phase), _readout(q)]

    return _spec("RTO", q, signal, {"delay": np.array([0.0, float(time_length)]), "phase": phases}, circuit)


def _amp_circuit(q, repeat):
    def circuit(amp, **_):
        pulse = _pulse(q, math.pi, 0, ("param:amp", ((0, 0.5), (0, amp))))
        return [pulse] * repeat + [_readout(q)]

    return circuit


def power_rabi(node, signal, scale_times=4, sweep_points=21, **_):
    q = node.qubit
    upper = min(scale_times * _last(node.get(_keys(q)["amp"])), 1.0)
    return _spec("Power Rabi", q, signal, {"amp": np.linspace(0.0, upper, sweep_points)}, _amp_circuit(q, 1))


def power_rabi_n(node, signal, n=1, **_):
    q = node.qubit
    a = _last(node.get(_keys(q)["amp"]))
    values = np.concatenate([[0.0], np.linspace(a * (1 - 1 / n), min(a * (1 + 1 / n), 1.0), 21)])
    return _spec("N Power Rabi", q, signal, {"amp": values}, _amp_circuit(q, n))


def time_rabi(node, signal, **_):
    q = node.qubit
    values = np.linspace(0.0, 4 * _last(node.get(_keys(q)["duration"])), 21)

    def circuit(duration, **_):
        return [_pulse(q, math.pi, 0, ("param:duration", ((0, 0.5), (duration, duration)))), _readout(q)]

    return _spec("Time Rabi", q, signal, {"duration": values}, circuit)


def pi_error(node, signal, errorRate=0.2, periods=2, step=1, **_):
    q = node.qubit
    counts = np.arange(0, int(periods / errorRate) + 1, step)

    def circuit(count, **_):
        return [_pulse(q, math.pi, 0)] * int(count) + [_readout(q)]

    return _spec("Pi Error Oscillation", q, signal, {"count": counts}, circuit)


def scatter(node, signal, repeat=1, **_):
    q = node.qubit
    return _spec("Scatter", q, "iq", {"repeat": np.arange(int(repeat)), "state": _STATES},
                 lambda state, **_: _prepared(q, state) + [_readout(q)], shots=_SCATTER_SHOTS)


def readout_frequency(node, signal, delta=1e6, sweep_points=101, **_):
    q = node.qubit
    values = generate_spanlist(center=node.get(_keys(q)["readout"]), delta=2 * delta, sweep_points=sweep_points)

    def circuit(frequency, state, **_):
        return _prepared(q, state) + [_readout(q, ("param:frequency", frequency))]

    return _spec("Readout Frequency", q, signal, {"frequency": values, "state": _STATES}, circuit,
                 shots=_AVERAGED_SHOTS)


def readout_amp(node, signal, st=0.5, ed=1.5, sweep_points=31, **_):
    q = node.qubit
    values = node.get(f"gate.Measure.{q}.params.amp") * np.linspace(st, ed, sweep_points)

    def circuit(amp, state, **_):
        return _prepared(q, state) + [_readout(q, ("param:amp", amp))]

    return _spec("Readout Amplitude", q, "iq", {"amp": values, "state": _STATES}, circuit, shots=_SWEEP_SHOTS)


def _drag_sequence(q, start, drag, pairs=DRAG_PAIRS):
    """The DRAG scan's circuit body: Y/2 (start +1) or -Y/2 (start -1), then `pairs` X/2, -X/2 pairs, at `drag`."""
    clause = ("param:DRAGScaling", drag)
    return [_pulse(q, math.pi / 2, start * math.pi / 2, clause)] + [
        _pulse(q, math.pi / 2, 0, clause), _pulse(q, math.pi / 2, math.pi, clause)] * int(pairs)


def _drag_reference(q, state, drag):
    """The ground state (0: nothing), or the excited state made of two X/2 at `drag` (1): a DRAG scaling so far off
    that each pulse's phase error is half a turn leaves the qubit in its ground state there, so that no contrast
    shows."""
    return [_pulse(q, math.pi / 2, 0, ("param:DRAGScaling", drag))] * 2 if state else []


def drag_scale(node, signal, st=-4e-10, ed=4e-10, sweep_points=21, **_):
    q = node.qubit
    configured = node.get(f"gate.rfUnitary.{q}.params.DRAGScaling")
    values = configured + np.linspace(st, ed, sweep_points)
    grid = [(-1.0, drag, start, pairs) for pairs in (DRAG_PAIRS, 1) for drag in values for start in (-1.0, 1.0)]
    steps = [(0.0, configured, 0.0, 0.0), (1.0, configured, 0.0, 0.0)] + grid

    def circuit(state, drag, start, pairs, **_):
        if state >= 0:
            return _drag_reference(q, int(state), drag) + [_readout(q)]
        return _drag_sequence(q, start, drag, pairs) + [_readout(q)]

    sweep = {("state", "drag", "start", "pairs"): tuple(np.array(v) for v in zip(*steps))}
    return _spec("DRAG Scale", q, signal, sweep, circuit)


def drag_check(node, signal, **_):
    q = node.qubit
    drag = node.get(f"gate.rfUnitary.{q}.params.DRAGScaling")
    bodies = [[], _drag_reference(q, 1, drag), _drag_sequence(q, -1, drag), _drag_sequence(q, 1, drag),
              _drag_sequence(q, -1, drag, 1), _drag_sequence(q, 1, drag, 1)]
    return _spec("DRAG Check", q, signal, {"sequence": np.arange(len(bodies))},
                 lambda sequence, **_: bodies[int(sequence)] + [_readout(q)])


def _allxy_pulse(q, name):
    return ("I", q) if name == "I" else _pulse(q, *_ROTATIONS[name])


def allxy(node, signal, **_):
    q = node.qubit

    def circuit(pair, **_):
        first, second, _ideal = ALLXY[int(pair)]
        return [_allxy_pulse(q, first), _allxy_pulse(q, second), _readout(q)]

    return _spec("AllXY", q, signal, {"pair": np.arange(len(ALLXY))}, circuit)


def rb(node, signal, max_cycle=200, random_times=5, sweep_points=11, **_):
    q = node.qubit
    lengths = np.unique(np.linspace(1, max_cycle, sweep_points).astype(int))

    def circuit(length, sequence, **_):
        gates = np.random.default_rng([int(length), int(sequence)]).integers(len(CLIFFORDS), size=int(length))
        total = np.eye(3, dtype=int)
        for g in gates:
            total = _CLIFFORD_TURNS[g] @ total
        undo = _CLIFFORD_INDEX[total.T.tobytes()]
        return [_pulse(q, theta, phi) for g in [*gates, undo] for theta, phi in CLIFFORDS[g]] + [_readout(q)]

    return _spec("RB", q, signal, {"length": lengths, "sequence": np.arange(int(random_times))}, circuit)


def readout_only(node, signal, **_):
    q = node.qubit
    return _spec("Readout", q, signal, {}, lambda **kw: [_readout(q)])


SCANNERS = {
    "S21_base_change_lo_without_constrains": s21,
    "Spectrum_base_change_lo_without_constrains": spectrum,
    "Ramsey_without_constrains": ramsey,
    "RTO_without_constrains": rto,
    "PowerRabi_base_scaleTimes": power_rabi,
    "PowerRabi_base_n_pulse": power_rabi_n,
    "TimeRabi_base_durationTimes": time_rabi,
    "PiErrorOscillation_without_constrain": pi_error,
    "Scatter2": scatter,
    "ReadoutFrequency_without_constrains": readout_frequency,
    "ReadoutAmp_without_constrains": readout_amp,
    "DRAG_Scale_without_constrains": drag_scale,
    "DRAGCheck_without_constrain": drag_check,
    "AllXY_without_constrains": allxy,
    "RB_single_qubit_without_constrain": rb,
    "nop": readout_only,
}

# Experiments the engine does not have, with what to do instead.
_MISSING = {
    "XEB_single_qubit_without_constrain": "the node engine has no cross-entropy benchmark; the gate fidelity is "
                                          "measured by randomized benchmarking at level 20",
}


def refusal(level):
    """Why the engine cannot run `level` (its level configuration), or None when it can."""
    name = level.get("scanner")
    if name in SCANNERS:
        return None
    return _MISSING.get(name, f"the node engine has no experiment {name!r}")


def plan(node, level):
    """The scan specification of `node` at `level` (its level configuration)."""
    params = dict(level.get("scanner_params") or {})
    signal = params.pop("signal", "iq_avg")
    return SCANNERS[level["scanner"]](node, signal, **params)
