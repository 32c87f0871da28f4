"""Stand-in for the experiments of the calibration-node engine: each scanner name of the level tables made
into a scan specification (the dictionary an experiment builder returns, run by the scanner task) on the
node's own gates, `rfUnitary` and `Measure` of its qubit.

`plan(node, level)` answers the specification for the node at one level, reading the configured values it
centres on through the node's `get` when it is made. Every circuit ends with (("Measure", 0), qubit). The
signal is the level's `signal` ("state" where a table gives it, else "iq_avg").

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
| any other ("nop", "Scatter2", ...) | none: one step | the readout alone |
"""

import math

import numpy as np

from velmora.tessel_tools.experiment.libs.tools import generate_spanlist

__all__ = ["SPECTROSCOPY_SCALE", "FINE_DELAYS", "plan", "ramsey_delays"]

# The spectroscopy tone's amplitude per unit of `pre_amp`: a weak tone that saturates the qubit.
SPECTROSCOPY_SCALE = 0.01


def _keys(q):
    return {
        "readout": f"gate.Measure.{q}.params.frequency",
        "frequency": f"gate.rfUnitary.{q}.params.frequency",
        "amp": f"gate.rfUnitary.{q}.params.amp",
        "duration": f"gate.rfUnitary.{q}.params.duration",
    }


def _last(table):
    return table[1][-1]


def _spec(title, q, signal, sweep, circuit, config=None):
    spec = {"init": {"name": title, "qubits": [q], "signal": signal}}
    if config:
        spec["sweep_config"] = config
    spec["sweep_setting"] = sweep
    spec["sweep_addition"] = {"circuit": circuit}
    return spec


def _readout(q):
    return (("Measure", 0), q)


def _pulse(q, theta, phi, *overrides):
    return (("rfUnitary", theta, phi, ("with", *overrides)) if overrides else ("rfUnitary", theta, phi)), q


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
}


def plan(node, level):
    """The scan specification of `node` at `level` (its level configuration)."""
    params = dict(level.get("scanner_params") or {})
    signal = params.pop("signal", "iq_avg")
    return SCANNERS.get(level.get("scanner"), readout_only)(node, signal, **params)
