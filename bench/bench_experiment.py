"""Experiment library: circuit-builder calls, one tomography step (circuit builder and feed callback) and
building two specifications, against plain-Python transcriptions of the same builders with the same
argument tests, the configuration read through the same kernel facade (here a dict lookup)."""

from itertools import chain

import numpy as np

import velmora.kernel
from velmora.tessel_tools.experiment.libs import ZX, xyDrive
from velmora.tessel_tools.experiment.libs.tools import generate_spanlist

kernel = velmora.kernel
ARGS = (0, 0.5)


def _exact(name, value, kind, none=False):
    if type(value) is not kind and not (none and value is None):
        raise TypeError(f"Argument '{name}' has incorrect type (expected {kind.__name__}, got {type(value).__name__})")


# ---------------------------------------------------------------------------------------------
# Plain-Python transcriptions


def py_zx_readout_list(qubits, readout="target", **kw):
    _exact("qubits", qubits, list)
    _exact("readout", readout, str)
    if readout == "both":
        return [q for p in qubits for q in (p[0], p[1])]
    if readout == "target":
        return [p[1] for p in qubits]
    if readout == "control":
        return [p[0] for p in qubits]
    raise ValueError("Illegal readout type in generate a zx circuit")


def py_zx_seq_circuit(qubits, seq="A", readout="target", n=1):
    _exact("qubits", qubits, list)
    _exact("seq", seq, str)
    _exact("readout", readout, str)
    _exact("n", n, int)
    readout_list = py_zx_readout_list(qubits=qubits, readout=readout)
    circuit = []
    if seq == "A":
        circuit += [("X/2", p[1]) for p in qubits]
        circuit += [("ZX", p) for p in qubits] * n
    elif seq == "D":
        circuit += [("X", p[0]) for p in qubits]
        block = []
        for p in qubits:
            phase = kernel.get(f"gate.ZX.{p[0]}_{p[1]}.params.global_phase")
            block += [("ZX", p), (("ZX", ("with", ("param:global_phase", phase + np.pi))), p)]
        circuit += block * n
        circuit += [("Y/2", p[1]) for p in qubits]
    elif seq == "G":
        circuit += [("X/2", p[0]) for p in qubits]
        circuit += [("ZX", p) for p in qubits] * (2 * n)
        circuit += [(("Rz", n * np.pi / 2), p[0]) for p in qubits]
        circuit += [("X/2", p[0]) for p in qubits]
    else:
        raise ValueError("Illegal sequency type in generate a zx circuit")
    circuit.append(("Barrier", tuple(chain(*((p[0], p[1]) for p in qubits)))))
    circuit += [(("Measure", i), q) for i, q in enumerate(readout_list)]
    return circuit


def py_zx_seq_param(qubits, name, seq="A", readout="target", max_n=10, step_n=1.0, center=None, delta=None,
                    st=None, ed=None, sweep_points=101, mode="linear", signal="population",
                    multi_param=["amp1", "amp2"], default_type="params", **kw):
    step_n = float(step_n)
    for arg, value, kind, none in (("qubits", qubits, list, False), ("name", name, str, False), ("seq", seq, str, False),
                                   ("readout", readout, str, True), ("max_n", max_n, int, False),
                                   ("center", center, float, True), ("delta", delta, float, True),
                                   ("st", st, float, True), ("ed", ed, float, True),
                                   ("sweep_points", sweep_points, int, False), ("mode", mode, str, False),
                                   ("signal", signal, str, False), ("multi_param", multi_param, list, False),
                                   ("default_type", default_type, str, False)):
        _exact(arg, value, kind, none)
    assert seq in ("A", "B", "C", "D", "E", "F", "G"), "Illegal sequency type in generate a zx circuit"
    if readout is None:
        readout = "control" if seq == "G" else "target"
    assert readout in ("both", "target", "control"), "Illegal readout type in generate a zx circuit"
    base = generate_spanlist(center=center, delta=delta, st=st, ed=ed, sweep_points=sweep_points, mode=mode)
    names, values, config = [], [], {}
    for p in qubits:
        pair = f"{p[0]}_{p[1]}"
        addr = f"gate.ZX.{pair}.{default_type}.{name}"
        v = kernel.get(addr)
        values.append(base * v if name in multi_param else base + v)
        names.append(pair)
        config[pair] = {"addr": addr}
    counts = np.arange(step_n, max_n + 1, step_n)
    for count in counts.tolist():
        if count != int(count):
            raise ValueError("Repetition counts must be whole numbers")

    def circuit(n):
        return py_zx_seq_circuit(qubits=qubits, readout=readout, seq=seq, n=int(n))

    return {"init": {"name": f"ZX Seq {seq} {name}", "qubits": qubits, "signal": signal}, "sweep_config": config,
            "sweep_setting": {tuple(names): tuple(values), "n": counts}, "sweep_addition": {"circuit": circuit}}


def py_tomo_amp1_step_functions(qubits, readout, default_type="default"):
    section = "params" if default_type == "default" else default_type
    amp1, strength = {}, {}
    for p in qubits:
        amp1[p] = kernel.get(f"gate.ZX.{p[0]}_{p[1]}.{section}.amp1")
    for p in qubits:
        strength[p] = kernel.get(f"gate.ZX.{p[0]}_{p[1]}.{section}.duration") * amp1[p]

    def feed(ignored, step):
        a, d = step.kwds["amp1_times"], step.kwds["duration_times"]
        return step.feed({"duration": [strength[p] / amp1[p] / a * d for p in qubits]}, store=True)

    def circuit(amp1_times, duration_times, gate1, gate2):
        c = [(gate1, p[0]) for p in qubits]
        c += [(("ZX", ("with", ("type", default_type),
                       ("param:duration", strength[p] / amp1[p] / amp1_times * duration_times),
                       ("param:amp1", amp1[p] * amp1_times))), p) for p in qubits]
        c += [(gate2, p[1]) for p in qubits]
        c.append(("Barrier", tuple(q for p in qubits for q in (p[0], p[1]))))
        c += [(("Measure", i), q) for i, q in enumerate(readout)]
        return c

    return feed, circuit


def py_drive_builder(qubits, act_qubits, with_other_params, kind, n_default, ini_gate=None):
    def d(q, kw, phi):
        if kind == "amp":
            pair = ("param:amp", (ARGS, (0, kw[q])))
        else:
            pair = ("param:delta", kw[q])
        return (("xyDrive", np.pi / 2, phi, ("with", pair, *with_other_params)), q)

    def circuit(n=n_default, **kw):
        c = [(("rfUnitary", np.pi, 0), q) for q in act_qubits]
        if kind == "amp":
            c += [d(q, kw, 0) for q in act_qubits] * n
        else:
            c += [(ini_gate, q) for q in act_qubits]
            c += list(chain(*zip([d(q, kw, 0) for q in act_qubits] * n, [d(q, kw, np.pi) for q in act_qubits] * n)))
        c += [(("rfUnitary", np.pi, 0), q) for q in act_qubits]
        c.append(("Barrier", tuple(qubits)))
        c += [(("Measure", i), q) for i, q in enumerate(qubits)]
        return c

    return circuit


def py_spectrum(qubits, delta=None, st=None, ed=None, sweep_points=101, mode="linear", signal="iq_avg",
                act_qubits=None, with_other_params=[], **kw):
    for arg, value, kind, none in (("qubits", qubits, list, False), ("delta", delta, float, True),
                                   ("st", st, float, True), ("ed", ed, float, True),
                                   ("sweep_points", sweep_points, int, False), ("mode", mode, str, False),
                                   ("signal", signal, str, False), ("act_qubits", act_qubits, list, True),
                                   ("with_other_params", with_other_params, list, False)):
        _exact(arg, value, kind, none)
    if act_qubits is None:
        act_qubits = qubits
    offsets = generate_spanlist(center=0, st=st, ed=ed, delta=delta, sweep_points=sweep_points, mode=mode)
    values = [kernel.get(f"gate.xyDrive.{q}.params.frequency") + offsets for q in act_qubits]

    def circuit(**kw):
        c = [(("rfUnitary", np.pi, 0), q) for q in act_qubits]
        c += [(("xyDrive", np.pi / 2, 0, ("with", ("param:frequency", kw[q]), *with_other_params)), q)
              for q in act_qubits]
        c += [(("rfUnitary", np.pi, 0), q) for q in act_qubits]
        c.append(("Barrier", tuple(qubits)))
        c += [(("Measure", i), q) for i, q in enumerate(qubits)]
        return c

    return {"init": {"name": "Spectrum", "qubits": qubits, "signal": signal},
            "sweep_setting": {tuple(act_qubits): tuple(values)}, "sweep_addition": {"circuit": circuit}}


class Step:
    def __init__(self, kwds):
        self.kwds = kwds

    def feed(self, values, store=True):
        return None


# ---------------------------------------------------------------------------------------------


def run(suite):
    qubits = [f"Q{i}" for i in range(50)]
    pairs = [(f"Q{2 * i}", f"Q{2 * i + 1}") for i in range(8)]
    config = {}
    for i, q in enumerate(qubits):
        config[f"gate.xyDrive.{q}.params.frequency"] = 4.5e9 + 1e6 * i
        config[f"gate.xyDrive.{q}.params.amp"] = [[0, 0.5], [0, 0.3]]
        config[f"gate.xyDrive.{q}.params.delta"] = 1e5 * i
    for i, (c, t) in enumerate(pairs):
        for key, value in (("amp1", 0.4 + 0.01 * i), ("duration", 2e-7), ("global_phase", 0.1 * i)):
            config[f"gate.ZX.{c}_{t}.params.{key}"] = value
    had = vars(velmora.kernel).get("get")
    vars(velmora.kernel)["get"] = config.__getitem__
    try:
        _run(suite, qubits, pairs)
    finally:
        if had is None:
            del vars(velmora.kernel)["get"]
        else:
            vars(velmora.kernel)["get"] = had


def _run(suite, qubits, pairs):
    twenty = qubits[:20]
    kw = {q: 0.25 for q in twenty}
    ours = xyDrive.PowerRabi_n(twenty, 10)["sweep_addition"]["circuit"]
    peer = py_drive_builder(twenty, twenty, [], "amp", 10)
    assert ours(**kw) == peer(**kw)
    suite.compare("xyDrive", "PowerRabi_n circuit, 20 qubits, n=10", lambda: ours(**kw), {"plain Python": lambda: peer(**kw)})
    ours = xyDrive.XXDelta(twenty, 10)["sweep_addition"]["circuit"]
    peer = py_drive_builder(twenty, twenty, [], "delta", 10, ("xyDrive", np.pi, np.pi / 2))
    assert ours(**kw) == peer(**kw)
    suite.compare("xyDrive", "XXDelta circuit, 20 qubits, n=10", lambda: ours(**kw), {"plain Python": lambda: peer(**kw)})

    for seq in "ADG":
        assert ZX._zx_seq_circuit(pairs, seq, "both", 20) == py_zx_seq_circuit(pairs, seq, "both", 20)
        suite.compare("ZX", f"_zx_seq_circuit type {seq}, 8 pairs, n=20",
                      lambda seq=seq: ZX._zx_seq_circuit(pairs, seq, "both", 20),
                      {"plain Python": lambda seq=seq: py_zx_seq_circuit(pairs, seq, "both", 20)})

    spec = ZX.ZX_tomo_amp1(pairs, st=0.5, ed=1.5, readout="both")
    feed, circuit = spec["setting"]["feed"], spec["sweep_addition"]["circuit"]
    py_feed, py_circuit = py_tomo_amp1_step_functions(pairs, ZX._zx_readout_list(pairs, "both"))
    a, d = spec["sweep_setting"]["amp1_times"][3], spec["sweep_setting"]["duration_times"][41]  # NumPy scalars, as scanned
    step = Step({"amp1_times": a, "duration_times": d, "gate1": "X", "gate2": "X/2"})
    assert circuit(a, d, "X", "X/2") == py_circuit(a, d, "X", "X/2")

    def ours_step():
        feed(None, step)
        return circuit(amp1_times=a, duration_times=d, gate1="X", gate2="X/2")

    def peer_step():
        py_feed(None, step)
        return py_circuit(amp1_times=a, duration_times=d, gate1="X", gate2="X/2")

    suite.compare("ZX", "ZX_tomo_amp1 step (feed + circuit), 8 pairs", ours_step, {"plain Python": peer_step})

    suite.compare("ZX", "build ZX_seq_param, 8 pairs, 101 points",
                  lambda: ZX.ZX_seq_param(pairs, "amp1", st=0.9, ed=1.1),
                  {"plain Python": lambda: py_zx_seq_param(pairs, "amp1", st=0.9, ed=1.1)})
    suite.compare("xyDrive", "build Spectrum, 50 qubits",
                  lambda: xyDrive.Spectrum(qubits, delta=2e7),
                  {"plain Python": lambda: py_spectrum(qubits, delta=2e7)})
