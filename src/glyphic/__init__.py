"""Stand-in for the circuit-language package `glyphic`.

A circuit is a list of entries `(operation, target)`. The operation is a gate name, a tuple of a gate
name and its parameters, or such a tuple whose last item is an override clause; an override clause is a
tuple that starts with "with" and holds pairs: an optional ("type", gate type) first, then
("param:<name>", value) pairs. In a gate's tuple the clause's type is the gate type whose parameter
section the application uses (`gate_type`); the gate keeps its name. An override clause may also stand
alone as the operation, its type then naming the gate. The target is a qubit name or a tuple of names.

`parse(circuit)` turns a circuit into `Instruction`s (gate, params, targets, overrides, gate_type); a
malformed entry raises ValueError naming it.
"""

from typing import NamedTuple

__all__ = ["Instruction", "parse", "parse_entry"]


class Instruction(NamedTuple):
    gate: str
    params: tuple
    targets: tuple
    overrides: dict
    gate_type: object = None


def _is_override(item):
    return isinstance(item, tuple) and len(item) > 0 and item[0] == "with"


def _read_override(clause, entry):
    gate = None
    overrides = {}
    for index, pair in enumerate(clause[1:]):
        if not (isinstance(pair, tuple) and len(pair) == 2 and isinstance(pair[0], str)):
            raise ValueError(f"bad override pair {pair!r} in circuit entry {entry!r}")
        key, value = pair
        if key == "type" and index == 0:
            gate = value
        elif key.startswith("param:") and len(key) > len("param:"):
            overrides[key[len("param:"):]] = value
        else:
            raise ValueError(f"bad override pair {pair!r} in circuit entry {entry!r}")
    return gate, overrides


def parse_entry(entry):
    """One circuit entry as an `Instruction`."""
    if not (isinstance(entry, (tuple, list)) and len(entry) == 2):
        raise ValueError(f"a circuit entry is a pair (operation, target), not {entry!r}")
    op, target = entry
    targets = target if isinstance(target, tuple) else (target,)
    if not targets or not all(isinstance(t, str) for t in targets):
        raise ValueError(f"bad target in circuit entry {entry!r}")
    overrides = {}
    gate_type = None
    if isinstance(op, str):
        gate, params = op, ()
    elif _is_override(op):
        gate, overrides = _read_override(op, entry)
        params = ()
        if gate is None:
            raise ValueError(f"override clause names no gate type in circuit entry {entry!r}")
    elif isinstance(op, tuple) and op and isinstance(op[0], str):
        gate, params = op[0], op[1:]
        if params and _is_override(params[-1]):
            gate_type, overrides = _read_override(params[-1], entry)
            params = params[:-1]
            if gate_type is not None and not isinstance(gate_type, str):
                raise ValueError(f"bad gate type in circuit entry {entry!r}")
    else:
        raise ValueError(f"bad operation in circuit entry {entry!r}")
    if not isinstance(gate, str):
        raise ValueError(f"bad gate type in circuit entry {entry!r}")
    return Instruction(gate, tuple(params), tuple(targets), overrides, gate_type)


def parse(circuit):
    """Every entry of `circuit` as an `Instruction`, in order."""
    return [parse_entry(entry) for entry in circuit]
