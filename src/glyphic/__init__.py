"""Stand-in for the circuit-language package `glyphic`.

A circuit is a list of entries `(operation, target)`. The operation is a gate name, a tuple of a gate
name and its parameters, or either of these followed (as the last item of the tuple) by an override
clause; an override clause is a tuple that starts with "with" and holds pairs: an optional
("type", gate name) first, then ("param:<name>", value) pairs. An override clause may also stand alone
as the operation when it names the gate type. The target is a qubit name or a tuple of names.

`parse(circuit)` turns a circuit into `Instruction`s (gate, params, targets, overrides); a malformed
entry raises ValueError naming it.
"""

from typing import NamedTuple

__all__ = ["Instruction", "parse", "parse_entry"]


class Instruction(NamedTuple):
    gate: str
    params: tuple
    targets: tuple
    overrides: dict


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
            typed, overrides = _read_override(params[-1], entry)
            gate = typed if typed is not None else gate
            params = params[:-1]
    else:
        raise ValueError(f"bad operation in circuit entry {entry!r}")
    if not isinstance(gate, str):
        raise ValueError(f"bad gate type in circuit entry {entry!r}")
    return Instruction(gate, tuple(params), tuple(targets), overrides)


def parse(circuit):
    """Every entry of `circuit` as an `Instruction`, in order."""
    return [parse_entry(entry) for entry in circuit]
