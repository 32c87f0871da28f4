"""The stand-in compiler of `glyphcomp`: `qcompile`, the gate library and the channel list.

`qcompile(circuit, *, lib=None, cfg=None, signal="state", shots=1024, context=None, arch="general",
align_right=False, waveform_length=None)` compiles a circuit (a list, or its dill serialisation) into
`(code, (cmds, data_map))`, deterministically:

- Gates are scheduled as soon as every target is free; a `Barrier` lines its targets up.
- Gate parameters come from the configuration, `gate.<gate>.<target>.params.<name>`, unless the entry
  overrides them ("param:<name>"); a missing one takes the rule's default.
- A pulse goes to the channel its element's `channel` section names (`<element>.channel.I`, `.Z`);
  a channel that is not set gets nothing.
- `cmds` holds one `WRITE(channel, Waveform("pulses", (t0, kind, params), ...))` per channel, in the
  order the channels were first used. With `align_right`, every pulse is moved so the schedule ends
  at `waveform_length` (or at its own end when that is None).
- `code` is the schedule: a tuple of (t0, gate, params, targets). `data_map` holds "cbits" (the
  classical bit of each measurement mapped to (qubit, probe)), "signal", "shots" and "arch".
- `context` may hold "phases" (qubit -> virtual phase carried over); it is only read.

A gate the library does not know raises ValueError("Unknown gate 'name'"); a gate given the wrong
number of targets raises ValueError naming it.
"""

import math
from collections.abc import Mapping

from tidemark import Waveform
from tidemark.dicttree import NOTSET

import glyphic

__all__ = ["DEFAULT_GATES", "Library", "qcompile", "get_all_channels"]

_DRIVES = {  # gate -> (rotation angle, drive axis phase)
    "X": (math.pi, 0.0), "Y": (math.pi, math.pi / 2),
    "X/2": (math.pi / 2, 0.0), "Y/2": (math.pi / 2, math.pi / 2),
    "-X/2": (math.pi / 2, math.pi), "-Y/2": (math.pi / 2, -math.pi / 2),
}


class _Gate:
    """What a rule sees of one instruction."""

    def __init__(self, instr, cfg):
        self.instr = instr
        self.cfg = cfg

    def param(self, name, default, target=None):
        if name in self.instr.overrides:
            return self.instr.overrides[name]
        target = self.instr.targets[0] if target is None else target
        value = self.cfg.query(f"gate.{self.instr.gate}.{target}.params.{name}")
        if isinstance(value, tuple) and value and value[0] is NOTSET:
            return default
        return value


def _targets(gate, count):
    if len(gate.instr.targets) != count:
        raise ValueError(f"gate {gate.instr.gate!r} takes {count} target(s), got {gate.instr.targets!r}")
    return gate.instr.targets


def drive_rule(gate, state):
    (qubit,) = _targets(gate, 1)
    name = gate.instr.gate
    if name in ("Rx", "Ry"):
        if len(gate.instr.params) != 1:
            raise ValueError(f"gate {name!r} takes one angle, got {gate.instr.params!r}")
        theta, axis = gate.instr.params[0], 0.0 if name == "Rx" else math.pi / 2
    else:
        theta, axis = _DRIVES[name]
    amp = gate.param("amp", 0.5)
    duration = gate.param("duration", 2e-8)
    phase = axis + state["phases"].get(qubit, 0.0)
    return duration, [(qubit, "I", "drag", (amp * theta / math.pi, phase, duration))]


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


def cz_rule(gate, state):
    pair = _targets(gate, 2)
    duration = gate.param("duration", 4e-8, target="_".join(pair))
    amp = gate.param("amp", 0.8, target="_".join(pair))
    return duration, [(q, "Z", "flattop", (amp, duration)) for q in pair]


DEFAULT_GATES = {
    **{name: drive_rule for name in (*_DRIVES, "Rx", "Ry")},
    "Rz": rz_rule,
    "I": idle_rule,
    "Delay": idle_rule,
    "Measure": measure_rule,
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
        duration, played = rule(_Gate(instr, cfg), state)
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
    data_map = {"cbits": state["cbits"], "signal": signal, "shots": shots, "arch": arch}
    return tuple(schedule), (cmds, data_map)
