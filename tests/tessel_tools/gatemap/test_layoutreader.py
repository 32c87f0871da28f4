"""Gate-map layering: each step on a worked example, the checks on faulty maps (also under -O), and
a randomised comparison of the whole chain with the plain-Python reference."""

import importlib
import random
import subprocess
import sys
import textwrap

import numpy as np
import plain_gatemap as plain
import pytest

# The module's name starts with two underscores: imported by its dotted name, never written as an
# attribute inside a class body (where it would be name-mangled).
layout = importlib.import_module("velmora.tessel_tools.gatemap.__layoutreader")

STEPS = ("extract_align_info", "extract_gateMap_priority", "extract_align_priority_dict",
         "extract_priority_info", "extract_gate_info")


def chain(module, gatemap):
    """Every intermediate structure and the gate list, as `module` makes them."""
    align = module.extract_align_info(gatemap)
    priority = module.extract_gateMap_priority(gatemap, align)
    marks = module.extract_align_priority_dict(priority, align)
    index = module.extract_priority_info(priority)
    return align, priority, marks, index, module.extract_gate_info(gatemap, index)


def mark(name):
    return (name, (), ())


def gate(op, *qubits, params=()):
    return (op, qubits, params)


WORKED = {
    "Q1": [gate("X"), mark(":a"), gate("iSwap", "Q1", "Q2")],
    "Q2": [gate("Y"), gate("Y"), mark(":a"), gate("iSwap", "Q1", "Q2")],
}


def test_worked_example_through_every_step():
    align, priority, marks, index, gates = chain(layout, WORKED)
    assert align == {":a": {"Q1": 1, "Q2": 2}}
    assert list(priority) == ["Q1", "Q2"]
    assert [a.dtype for a in priority.values()] == [np.int64, np.int64]
    assert priority["Q1"].tolist() == [0, 2, 3] and priority["Q2"].tolist() == [0, 1, 2, 3]
    assert marks == {2: ["Q1", "Q2"]}
    assert list(index.items()) == [
        (0, [("Q1", 0), ("Q2", 0)]), (2, [("Q1", 1), ("Q2", 2)]), (3, [("Q1", 2), ("Q2", 3)]), (1, [("Q2", 1)])]
    assert {type(k) for k in index} == {np.int64} and {type(k) for k in marks} == {np.int64}
    # within a layer, commands come in the order the index first meets them
    assert gates == [gate("X", "Q1"), gate("Y", "Q2"), gate("Y", "Q2"), ("Barrier", ("Q1", "Q2"), ()),
                     gate("iSwap", "Q1", "Q2")]


@pytest.mark.parametrize("gatemap, expected", [
    pytest.param({}, [], id="empty map"),
    pytest.param({"Q1": [], "Q2": [gate("X")]}, [gate("X", "Q2")], id="qubit with an empty list"),
    pytest.param({"Q1": [mark(":a"), gate("X")], "Q2": [gate("Y"), gate("Y")]},
                 [gate("Y", "Q2"), ("Barrier", ("Q1",), ()), gate("X", "Q1"), gate("Y", "Q2")],
                 id="mark on one qubit: a barrier over it alone"),
    pytest.param({"Q1": [mark(":a")], "Q2": [mark(":b")]}, [("Barrier", ("Q1", "Q2"), ())],
                 id="two marks at one priority: one barrier"),
    pytest.param({"Q1": [mark(":a"), gate("X"), mark(":a")], "Q2": [gate("Y"), mark(":a")]},
                 [gate("Y", "Q2"), ("Barrier", ("Q1",), ()), gate("X", "Q1"), ("Barrier", ("Q1", "Q2"), ())],
                 id="mark twice in a list: the earlier one is not lined up"),
    pytest.param({"Q1": [mark(":m"), gate("CZ", "Q1", "Q2"), gate("X", "Q1")],
                  "Q2": [gate("Y"), mark(":m"), gate("CZ", "Q1", "Q2")]},
                 [gate("Y", "Q2"), ("Barrier", ("Q1", "Q2"), ()), gate("CZ", "Q1", "Q2"), gate("X", "Q1")],
                 id="copies collapse; explicit one-qubit target kept"),
    pytest.param({"Q1": [gate("U", params=(1,))], "Q2": [gate("U", params=(1.0,))]},
                 [gate("U", "Q1", params=(1,)), gate("U", "Q2", params=(1.0,))],
                 id="equal parameters, different qubits"),
])
def test_gate_lists(gatemap, expected):
    assert chain(layout, gatemap)[-1] == expected


def test_copies_collapse_by_equality():
    # a parameter of 1 in one list and of 1.0 in the other make one command
    gatemap = {"Q1": [mark(":m"), gate("CP", "Q1", "Q2", params=(1,))],
               "Q2": [mark(":m"), gate("CP", "Q1", "Q2", params=(1.0,))]}
    assert chain(layout, gatemap)[-1] == [("Barrier", ("Q1", "Q2"), ()), gate("CP", "Q1", "Q2", params=(1,))]


def test_marks_in_opposite_orders_line_up_what_they_can():
    gatemap = {"Q1": [mark(":a"), gate("X"), mark(":b"), gate("X")],
               "Q2": [mark(":b"), gate("Y"), gate("Y"), mark(":a")]}
    ours, reference = chain(layout, gatemap), chain(plain, gatemap)
    # :a lines up (both at 8), :b cannot (10 and 5)
    assert {q: a.tolist() for q, a in ours[1].items()} == {"Q1": [8, 9, 10, 11], "Q2": [5, 6, 7, 8]}
    assert {q: a.tolist() for q, a in reference[1].items()} == {q: a.tolist() for q, a in ours[1].items()}


# Faulty maps, each with the text of the check it fails (with assertions on) and the gate list it
# gives with assertions off.
CZ = gate("CZ", "Q1", "Q2")
FAULTS = {
    "no mark before a two-qubit gate": (
        {"Q1": [gate("X"), CZ], "Q2": [mark(":m"), CZ]},
        "Qubit 'Q1' 2-th gate '('CZ', ('Q1', 'Q2'), ())' miss alignment mark !!!",
        [gate("X", "Q1"), ("Barrier", ("Q2",), ()), CZ]),
    "two-qubit gate at position 0": (
        {"Q1": [CZ, mark(":m")], "Q2": [CZ, mark(":m")]},
        "Qubit 'Q1' 1-th gate '('CZ', ('Q1', 'Q2'), ())' miss alignment mark !!!",
        [CZ, ("Barrier", ("Q1", "Q2"), ())]),
    "gate in the list of a qubit it does not name": (
        {"Q1": [mark(":m"), gate("CZ", "Q2", "Q3")], "Q2": [mark(":m"), gate("CZ", "Q2", "Q3")],
         "Q3": [mark(":m"), gate("CZ", "Q2", "Q3")]},
        "Qubit 'Q1' not support '('CZ', ('Q2', 'Q3'), ())'!",
        None),
    "one-qubit command naming another qubit": (
        {"Q1": [gate("X", "Q2")]},
        "Qubit 'Q1' 1-th gate '('X', ('Q2',), ())' error!",
        [gate("X", "Q2")]),
    "copy missing in one list": (
        {"Q1": [mark(":m"), CZ], "Q2": [mark(":m"), gate("Y")]},
        "part of multi-qubit gate missing!",
        [("Barrier", ("Q1", "Q2"), ()), CZ, gate("Y", "Q2")]),
    "copies at different priorities": (
        {"Q1": [mark(":m"), CZ], "Q2": [gate("Y"), mark(":n"), CZ]},
        "part of multi-qubit gate missing!",
        None),
    "qubits in another order": (
        {"Q1": [mark(":m"), CZ], "Q2": [mark(":m"), gate("CZ", "Q2", "Q1")]},
        "part of multi-qubit gate missing!",
        None),
    "one-qubit gate beside a two-qubit gate on the same qubit": (
        {"Q1": [mark(":m"), CZ], "Q2": [mark(":m"), CZ], "Q3": [mark(":m"), gate("X", "Q2")]},
        "Qubit 'Q3' 2-th gate '('X', ('Q2',), ())' error!",
        None),
    "two gates on one qubit in one layer": (
        {"Q1": [mark(":m"), CZ], "Q2": [mark(":m"), CZ], "Q3": [mark(":m"), gate("CZ", "Q2", "Q3")]},
        "part of multi-qubit gate missing!",
        None),
}


@pytest.mark.parametrize("gatemap, message", [(g, m) for g, m, _ in FAULTS.values()], ids=FAULTS.keys())
def test_checks(gatemap, message):
    with pytest.raises(AssertionError) as info:
        chain(layout, gatemap)
    assert str(info.value) == message
    with pytest.raises(AssertionError) as reference:
        chain(plain, gatemap)
    assert str(reference.value) == message


def test_without_assertions_nothing_is_checked():
    cases = {name: gatemap for name, (gatemap, _, _) in FAULTS.items()}
    # the command before a multi-qubit gate is still read and unpacked
    cases["short command before a gate"] = {"Q1": [("X", ()), CZ], "Q2": [mark(":m"), CZ]}
    script = textwrap.dedent(f"""
        import importlib
        layout = importlib.import_module("velmora.tessel_tools.gatemap.__layoutreader")
        for name, gatemap in {cases!r}.items():
            try:
                align = layout.extract_align_info(gatemap)
                index = layout.extract_priority_info(layout.extract_gateMap_priority(gatemap, align))
                print(repr((name, layout.extract_gate_info(gatemap, index))))
            except Exception as e:
                print(repr((name, type(e).__name__, str(e))))
    """)
    done = subprocess.run([sys.executable, "-O", "-c", script], capture_output=True, text=True, timeout=60)
    if done.returncode != 0:
        raise AssertionError(done.stderr)
    results = dict((r[0], r[1:]) for r in map(eval, done.stdout.splitlines()))
    for name, (_, _, expected) in FAULTS.items():
        if expected is not None:
            assert results[name] == (expected,), name
        else:
            assert len(results[name]) == 1, name  # a gate list, no error
    assert results["short command before a gate"] == ("ValueError", "not enough values to unpack (expected 3, got 2)")


# Odd inputs go through the interpreter's own operations: the same result or error as the reference.
ODD = {
    "dict subclass as map": lambda: (type("M", (dict,), {})(WORKED),),
    "tuples for lists": lambda: ({q: tuple(cmds) for q, cmds in WORKED.items()},),
    "None as map": lambda: (None,),
    "command of two items": lambda: ({"Q1": [("X", ())]},),
    "operator without count": lambda: ({"Q1": [(5, (), ())]},),
    "list parameters": lambda: ({"Q1": [("U", (), [1, 2])]},),
}


@pytest.mark.parametrize("make", ODD.values(), ids=ODD.keys())
def test_odd_maps_behave_as_the_reference(make):
    assert_as_reference(*make())


# Caller-built intermediate structures: (step, arguments).
ODD_STEPS = {
    "numpy positions": ("extract_gateMap_priority", lambda: (WORKED, {":a": {"Q1": np.int64(1), "Q2": np.int64(2)}})),
    "negative positions": ("extract_gateMap_priority", lambda: (WORKED, {":a": {"Q1": -2, "Q2": -2}})),
    "position past the end": ("extract_gateMap_priority", lambda: (WORKED, {":a": {"Q1": 1, "Q2": 7}})),
    "qubit not in the map": ("extract_gateMap_priority", lambda: (WORKED, {":a": {"Q1": 1, "Q9": 0}})),
    "float positions": ("extract_gateMap_priority", lambda: (WORKED, {":a": {"Q1": 1.0, "Q2": 2}})),
    "sort keys of mixed types": ("extract_gateMap_priority",
                                 lambda: (WORKED, {":a": {"Q1": 1, "Q2": 2}, ":b": {"Q1": "x"}})),
    "priorities as lists": ("extract_priority_info", lambda: ({"Q1": [0, 2, 2.0], "Q2": [np.int64(2), 1]},)),
    "priorities as float arrays": ("extract_priority_info", lambda: ({"Q1": np.array([0.0, 1.5])},)),
    "index with plain int keys": ("extract_gate_info", lambda: (WORKED, {1: [("Q2", 1)], 0: [("Q1", 0), ("Q2", 0)]})),
    "index with mixed keys": ("extract_gate_info", lambda: (WORKED, {1: [("Q2", 1)], 0.5: [("Q1", 0)]})),
    "index naming a missing position": ("extract_gate_info", lambda: (WORKED, {0: [("Q1", 9)]})),
    "mark table of an empty mark": ("extract_align_priority_dict", lambda: ({"Q1": np.arange(2)}, {":a": {}})),
}


@pytest.mark.parametrize("step, make", ODD_STEPS.values(), ids=ODD_STEPS.keys())
def test_odd_structures_behave_as_the_reference(step, make):
    ours, reference = outcome(layout, step, make()), outcome(plain, step, make())
    if step == "extract_gate_info" and reference[0] == "result":
        assert ours[0] == "result"
        assert_same_layers(ours[1], list(plain.gate_layers(*make())), step)
    else:
        assert comparable(ours) == comparable(reference)


def outcome(module, step, args):
    """("result", what `step` of `module` gives for `args`), or ("error", type, text)."""
    try:
        return "result", getattr(module, step)(*args)
    except Exception as e:  # compared with the reference's
        return "error", type(e), str(e)


def comparable(value):
    if isinstance(value, np.ndarray):
        return ("array", str(value.dtype), value.tolist())
    if isinstance(value, dict):
        return [(type(k), k, comparable(v)) for k, v in value.items()]
    if isinstance(value, (list, tuple)):
        return type(value), [comparable(v) for v in value]
    return type(value), value


# ---------------------------------------------------------------------------------------------
# Randomised comparison with the reference


def random_map(rng):
    """A gate map on 2 to 5 qubits: one-qubit gates, marks, and rows of a mark followed by a gate on
    two or three qubits; now and then a fault (a lost copy, a swapped order, a reused mark)."""
    qubits = [f"Q{i}" for i in range(rng.randint(2, 5))]
    lists = {q: [] for q in qubits}
    marks = 0
    for _ in range(rng.randint(0, 12)):
        kind = rng.random()
        if kind < 0.45:
            q = rng.choice(qubits)
            params = rng.choice([(), (rng.randint(0, 3),), (0.5, "x")])
            target = rng.choice([(), (q,)]) if rng.random() > 0.02 else (rng.choice(qubits),)
            lists[q].append((rng.choice(["X", "Y", "U"]), target, params))
        elif kind < 0.65:
            name = f":m{rng.randint(0, marks)}" if rng.random() < 0.2 else f":m{marks}"
            marks += 1
            for q in rng.sample(qubits, rng.randint(1, len(qubits))):
                lists[q].append((name, (), ()))
        else:
            group = tuple(rng.sample(qubits, min(len(qubits), rng.choice([2, 2, 3]))))
            name = f":m{marks}"
            marks += 1
            op = rng.choice(["CZ", "iSwap", "CCX"])
            for q in group:
                if rng.random() < 0.03:
                    continue  # a lost copy
                lists[q].append((name, (), ()))
                copy = group if rng.random() > 0.03 else tuple(reversed(group))
                lists[q].append((op, copy, ()))
    return lists


def test_random_maps_match_the_reference():
    rng = random.Random(1234)
    failed = [assert_as_reference(random_map(rng)) for _ in range(400)]
    assert 0 < sum(failed) < len(failed)  # both faulty and sound maps were met


def assert_as_reference(gatemap):
    """Checks every step against the reference: intermediate structures exactly (key order and key
    types included), the gate list layer by layer, and the same error. Answers whether one was raised."""
    ours, reference = stepwise(layout, gatemap), stepwise(plain, gatemap)
    assert [comparable(x) for x in ours[0]] == [comparable(x) for x in reference[0]], gatemap
    assert ours[2] == reference[2], gatemap
    if ours[1] is not None:
        assert_same_layers(ours[1], list(plain.gate_layers(gatemap, reference[0][3])), gatemap)
    return ours[2] is not None


def stepwise(module, gatemap):
    """([the four intermediate structures made before any error], gate list or None, error or None)."""
    made = []
    try:
        made.append(module.extract_align_info(gatemap))
        made.append(module.extract_gateMap_priority(gatemap, made[0]))
        made.append(module.extract_align_priority_dict(made[1], made[0]))
        made.append(module.extract_priority_info(made[1]))
        return made, module.extract_gate_info(gatemap, made[3]), None
    except Exception as e:  # compared with the other's
        return made, None, (type(e), str(e))


def assert_same_layers(gates, layers, where):
    """`gates` is the concatenation of `layers`: each layer's commands in any order, then its barrier."""
    at = 0
    for commands, barrier in layers:
        assert set(gates[at:at + len(commands)]) == commands and len(set(gates[at:at + len(commands)])) == len(commands), where
        at += len(commands)
        if barrier is not None:
            assert gates[at] == barrier, where
            at += 1
    assert at == len(gates), where


@pytest.mark.parametrize("step", STEPS)
def test_argument_count(step):
    with pytest.raises(TypeError, match=rf"^{step}\(\) takes exactly \d positional arguments? \(0 given\)$"):
        getattr(layout, step)()


def swap_first_qubit(gatemap):
    del gatemap["Q1"]
    gatemap["Q9"] = []


def add_qubit(gatemap):
    gatemap["Q9"] = []


@pytest.mark.parametrize("at, change", [("x", swap_first_qubit), ("z", swap_first_qubit), ("y", add_qubit)])
def test_map_changed_while_walked_fails_as_the_interpreter_walk(at, change):
    def make():
        gatemap = {}

        class Op(str):
            def count(self, text):
                if self == at:
                    change(gatemap)
                return 0

        gatemap.update({"Q1": [(Op("x"), (), ())], "Q2": [(Op("y"), (), ())], "Q3": [(Op("z"), (), ())]})
        return gatemap

    ours, reference = outcome(layout, "extract_align_info", (make(),)), outcome(plain, "extract_align_info", (make(),))
    assert ours == reference and ours[1] is RuntimeError
