"""The stand-in compiler of `glyphcomp`: `qcompile`, the gate library and the channel list.

`qcompile(circuit, *, lib=None, cfg=None, signal="state", shots=1024, context=None, arch="general",
align_right=False, waveform_length=None)` compiles a circuit (a list, or its dill serialisation) into
`(code, (cmds, data_map))`, deterministically:

- Gates are scheduled as soon as every target is free; a `Barrier` lines its targets up.
- A gate's parameters come from its gate entry `gate.<gate>.<name>` (`name` the target, or the targets
  joined by "_" for a pair): the section of the entry's gate type (`params` for type "default", the
  section named after the type otherwise), the type being the override clause's ("type", T) when the
  entry carries one, else the entry's `default_type`; the clause's "param:<name>" values replace the
  configured ones. A parameter that is still missing takes the rule's default.
- Gates: the named rotations "X", "Y", "X/2", "Y/2", "-X/2", "-Y/2", "-Y" and ("Rx", θ), ("Ry", θ)
  (with no entry of their own they are pulses of the qubit's `rfUnitary` entry); ("rfUnitary", θ, φ)
  and ("xyDrive", θ, φ): a drive pulse rotating by θ about the axis at phase φ, whose `amp` and
  `duration` parameter tables ([arguments, values]) are read by linear interpolation at θ/2π (a π
  pulse at 0.5; clamped at the ends; a plain number is taken as it is); ("Rz", angle): a virtual phase;
  "I", ("Delay", seconds); ("Measure", index); "ZX" on a (control, target) pair (its `duration` must be
  a finite time, not negative); "CZ" on a pair.
- A pulse goes to the channel its element's `channel` section names (`<element>.channel.I`, `.Z`);
  a channel that is not set gets nothing.
- `cmds` holds one `WRITE(channel, Waveform("pulses", (t0, kind, params), ...))` per channel, in the
  order the channels were first used. With `align_right`, every pulse is moved so the schedule ends
  at `waveform_length` (or at its own end when that is None).
- `code` is the schedule: a tuple of (t0, gate, params, targets). `data_map` holds "cbits" (the
  classical bit of each measurement mapped to (qubit, probe)), "signal", "shots", "arch" and "gates":
  one `(gate, targets, args, params)` per gate but the barriers, in circuit order, `params` being a new
  dict of the parameters the gate used (its configured section with the clause applied; the clause
  alone for a gate that reads no entry).
- `context` may hold "phases" (qubit -> virtual phase carried over); it is only read.

A gate the library does not know raises ValueError("Unknown gate 'name'"); a gate given the wrong
number of targets or parameters, a clause naming a gate type whose section the entry lacks, and a
parameter table that cannot be read raise ValueError naming the gate.
"""

import math
from collections.abc import Mapping
from numbers import Real

from tidemark import Waveform
from tidemark.dicttree import NOTSET

import glyphic

__all__ = ["DEFAULT_GATES", "Library", "qcompile", "get_all_channels"]

_DRIVES = {  # gate -> (rotation angle, drive axis phase)
    "X": (math.pi, 0.0), "Y": (math.pi, math.pi / 2),
    "X/2": (math.pi / 2, 0.0), "Y/2": (math.pi / 2, math.pi / 2),
    "-X/2": (math.pi / 2, math.pi), "-Y/2": (math.pi / 2, -math.pi / 2),
    "-Y": (math.pi, -math.pi / 2),
}
_DRIVE_TABLES = {"amp": ((0, 0.5), (0, 1)), "duration": ((0, 0.5), (2e-8, 2e-8))}


class _Gate:
    """What a rule sees of one instruction."""

    def __init__(self, instr, cfg):
        self.instr = instr
        self.cfg = cfg
        self.used = None  # the parameters the rule read, recorded in the data map

    def _name(self, target):
        if target is not None:
            return target
        targets = self.instr.targets
        return targets[0] if len(targets) == 1 else "_".join(targets)

    def has_entry(self, gate=None, target=None):
        """Whether the configuration holds the entry `gate.<gate>.<name>`."""
        gate = self.instr.gate if gate is None else gate
        return isinstance(self.cfg.query(f"gate.{gate}.{self._name(target)}"), dict)

    def section(self, gate=None, target=None):
        """The parameters of this application from the entry `gate.<gate>.<name>` (see the module)."""
        gate = self.instr.gate if gate is None else gate
        name = self._name(target)
        entry = self.cfg.query(f"gate.{gate}.{name}")
        found = isinstance(entry, dict)
        gate_type = self.instr.gate_type
        explicit = gate_type is not None
        if not explicit:
            gate_type = entry.get("default_type", "default") if found else "default"
        key = "params" if gate_type == "default" else gate_type
        configured = entry.get(key) if found else None
        if found and explicit and not isinstance(configured, dict):
            raise ValueError(f"gate {gate!r} on {name}: no parameter section {key!r} for gate type {gate_type!r}")
        params = dict(configured) if isinstance(configured, dict) else {}
        params.update(self.instr.overrides)
        self.used = params
        return params

    def param(self, name, default, target=None):
        return self.section(target=target).get(name, default)


def _targets(gate, count):
    if len(gate.instr.targets) != count:
        raise ValueError(f"gate {gate.instr.gate!r} takes {count} target(s), got {gate.instr.targets!r}")
    return gate.instr.targets


def _interpolate(table, x, what, gate):
    """A parameter table's value at the argument `x` (linear between its points, clamped at the ends)."""
    if isinstance(table, Real):
        return table
    try:
        args, values = table
        points = sorted(zip(args, values, strict=True))
    except (TypeError, ValueError):
        raise ValueError(f"gate {gate.instr.gate!r}: {what} is no parameter table: {table!r}") from None
    if not points:
        raise ValueError(f"gate {gate.instr.gate!r}: {what} table is empty")
    if x <= points[0][0]:
        return points[0][1]
    for (x0, y0), (x1, y1) in zip(points, points[1:]):
        if x <= x1:
            return y0 + (y1 - y0) * (x - x0) / (x1 - x0) if x1 != x0 else y1
    return points[-1][1]


def _rf_pulse(gate, state, qubit, theta, phi, params):
    turns = abs(theta) / (2 * math.pi)
    phase = phi + (math.pi if theta < 0 else 0.0) + state["phases"].get(qubit, 0.0)
    amp = _interpolate(params.get("amp", _DRIVE_TABLES["amp"]), turns, "amp", gate)
    duration = _interpolate(params.get("duration", _DRIVE_TABLES["duration"]), turns, "duration", gate)
    return duration, [(qubit, "I", "drag", (amp, phase, duration))]


def drive_rule(gate, state):
    (qubit,) = _targets(gate, 1)
    name = gate.instr.gate
    if name in ("Rx", "Ry"):
        if len(gate.instr.params) != 1:
            raise ValueError(f"gate {name!r} takes one angle, got {gate.instr.params!r}")
        theta, axis = gate.instr.params[0], 0.0 if name == "Rx" else math.pi / 2
    else:
        theta, axis = _DRIVES[name]
    if not gate.has_entry() and gate.has_entry("rfUnitary"):
        return _rf_pulse(gate, state, qubit, theta, axis, gate.section("rfUnitary"))
    amp = gate.param("amp", 0.5)
    duration = gate.param("duration", 2e-8)
    phase = axis + state["phases"].get(qubit, 0.0)
    return duration, [(qubit, "I", "drag", (amp * theta / math.pi, phase, duration))]


def rf_rule(gate, state):
    (qubit,) = _targets(gate, 1)
    if len(gate.instr.params) != 2:
        raise ValueError(f"gate {gate.instr.gate!r} takes an angle and a phase, got {gate.instr.params!r}")
    theta, phi = gate.instr.params
    return _rf_pulse(gate, state, qubit, theta, phi, gate.section())


def rz_rule(gate, state):
    (qubit,) = _targets(gate, 1)
    if len(gate.instr.params) != 1:
        raise ValueError(f"gate 'Rz' takes one angle, got {gate.instr.params!r}")
    state["phases"][qubit] = state["phases"].get(qubit, 0.0) - gate.instr.params[0]
    return 0.0, []


def idle_rule(gate, state):
    _targets(gate, 1)
    if gate.instr.gate == "Delay":
        if len(gate.instr.params) != 1:
            raise ValueError(f"gate 'Delay' takes one duration, got {gate.instr.params!r}")
        return gate.instr.params[0], []
    return gate.param("duration", 2e-8), []


def measure_rule(gate, state):
    (qubit,) = _targets(gate, 1)
    cbit = gate.instr.params[0] if gate.instr.params else len(state["cbits"])
    probe = gate.cfg.query(f"{qubit}.probe")
    if isinstance(probe, tuple):
        probe = None
    state["cbits"][cbit] = (qubit, probe)
    duration = gate.param("duration", 1e-6)
    pulse = ("readout", (gate.param("frequency", 6.5e9), gate.param("amp", 0.1), duration))
    return duration, ([(probe, "I", *pulse)] if probe is not None else [])


def zx_rule(gate, state):
    control, target = _targets(gate, 2)
    params = gate.section()
    duration = params.get("duration", 1e-6)
    if not (isinstance(duration, Real) and math.isfinite(duration) and duration >= 0):
        raise ValueError(f"gate 'ZX' on {control}_{target}: duration {duration!r} is not a finite time")
    phase = params.get("global_phase", 0.0)
    return duration, [
        (control, "I", "zx", (params.get("amp1", 0.8), phase + params.get("phi1", 0.0), duration)),
        (target, "I", "zx", (params.get("amp2", 0.0), phase + params.get("relative_phase", 0.0)
                             + params.get("phi2", 0.0), duration)),
    ]


def cz_rule(gate, state):
    pair = _targets(gate, 2)
    duration = gate.param("duration", 4e-8, target="_".join(pair))
    amp = gate.param("amp", 0.8, target="_".join(pair))
    return duration, [(q, "Z", "flattop", (amp, duration)) for q in pair]


DEFAULT_GATES = {
    **{name: drive_rule for name in (*_DRIVES, "Rx", "Ry")},
    "rfUnitary": rf_rule,
    "xyDrive": rf_rule,
    "Rz": rz_rule,
    "I": idle_rule,
    "Delay": idle_rule,
    "Measure": measure_rule,
    "ZX": zx_rule,
    "CZ": cz_rule,
}


class Library:
    """The gate rules of a compilation: `DEFAULT_GATES` updated with `gates`.

    A rule is a module-level function `rule(gate, state)` answering `(duration, pulses)`: `gate.instr`
    is the `glyphic.Instruction`, `gate.param(name, default)` reads a gate parameter, `state` holds
    "phases" and "cbits"; each pulse is (element, channel key, kind, params).
    """

    def __init__(self, gates=None):
        self.gates = dict(DEFAULT_GATES)
        if gates:
            self.gates.update(gates)

    def rule(self, name):
        try:
            return self.gates[name]
        except KeyError:
            raise ValueError(f"Unknown gate {name!r}") from None

    def __repr__(self):
        return f"Library({sorted(self.gates)!r})"


def _config(cfg):
    from glyphcomp import Config

    if cfg is None:
        return Config({})
    if isinstance(cfg, Mapping):
        return Config(dict(cfg))
    return cfg


def _tree(cfg):
    tree = getattr(cfg, "_tree", None)
    if isinstance(tree, dict):
        return tree
    if isinstance(cfg, Mapping):
        return cfg
    return cfg.export()


def get_all_channels(cfg):
    """The output channel addresses named in the `channel` sections of the tree's elements.

    In tree order, each once; the ADC input of a probe is not an output and is left out. `cfg` is a
    `Config` (read in place), a nested dictionary or anything with `export()`.
    """
    seen = {}
    for entry in _tree(cfg).values():
        section = entry.get("channel") if type(entry) is dict else None
        if type(section) is dict:
            for key, address in section.items():
                if type(address) is str and key != "ADC":
                    seen[address] = None
    return list(seen)


def qcompile(circuit, *, lib=None, cfg=None, signal="state", shots=1024, context=None, arch="general",
             align_right=False, waveform_length=None):
    """Compiles `circuit` into `(code, (cmds, data_map))` (see the module's documentation)."""
    if isinstance(circuit, (bytes, bytearray)):
        import dill

        circuit = dill.loads(circuit)
    lib = Library() if lib is None else lib
    cfg = _config(cfg)
    state = {"phases": dict((context or {}).get("phases", {})), "cbits": {}}
    gates = []
    cursor = {}
    schedule = []
    pulses = {}  # channel -> [(t0, kind, params)]
    for instr in glyphic.parse(circuit):
        if instr.gate == "Barrier":
            t0 = max((cursor.get(q, 0.0) for q in instr.targets), default=0.0)
            for q in instr.targets:
                cursor[q] = t0
            schedule.append((t0, "Barrier", (), instr.targets))
            continue
        rule = lib.rule(instr.gate)
        t0 = max(cursor.get(q, 0.0) for q in instr.targets)
        gate = _Gate(instr, cfg)
        duration, played = rule(gate, state)
        gates.append((instr.gate, instr.targets, instr.params, gate.used if gate.used is not None
                      else dict(instr.overrides)))
        for q in instr.targets:
            cursor[q] = t0 + duration
        schedule.append((t0, instr.gate, instr.params, instr.targets))
        for element, key, kind, params in played:
            channel = cfg.query(f"{element}.channel.{key}")
            if isinstance(channel, str):
                pulses.setdefault(channel, []).append((t0, kind, params))
    end = max(cursor.values(), default=0.0)
    shift = 0.0
    if align_right:
        shift = max((end if waveform_length is None else waveform_length) - end, 0.0)
    cmds = []
    from glyphcomp import WRITE

    for channel, played in pulses.items():
        cmds.append(WRITE(channel, Waveform("pulses", *((t0 + shift, kind, params) for t0, kind, params in played))))
    data_map = {"cbits": state["cbits"], "signal": signal, "shots": shots, "arch": arch, "gates": gates}
    return tuple(schedule), (cmds, data_map)
