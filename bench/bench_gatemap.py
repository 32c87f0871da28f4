"""Gate maps: the whole layering chain on a 16-qubit map of about 400 commands per qubit, and 10^5
mixed gate-index and command conversions, against the plain-Python reference used by the tests."""

import importlib
import importlib.util
import pathlib
import random

_path = pathlib.Path(__file__).parents[1] / "tests" / "tessel_tools" / "gatemap" / "plain_gatemap.py"
_spec = importlib.util.spec_from_file_location("plain_gatemap", _path)
plain = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(plain)

layout = importlib.import_module("velmora.tessel_tools.gatemap.__layoutreader")
labels = importlib.import_module("velmora.tessel_tools.gatemap._labelmapper")
commands = importlib.import_module("velmora.tessel_tools.gatemap._opcodemap")


def device_map(qubits=16, rows=80, seed=3):
    """Per row: three one-qubit gates on every qubit, a mark on all of them, then two-qubit gates on
    neighbouring pairs (pairs shifted by one every other row; a qubit left out gets a one-qubit gate)."""
    rng = random.Random(seed)
    names = [f"Q{i}" for i in range(qubits)]
    lists = {q: [] for q in names}
    for row in range(rows):
        for q in names:
            for _ in range(3):
                lists[q].append((rng.choice(["X/2", "Y/2", "X", "Y"]), (), ()))
            lists[q].append((f":row{row}", (), ()))
        start = row % 2
        paired = set()
        for i in range(start, qubits - 1, 2):
            pair = (names[i], names[i + 1])
            for q in pair:
                lists[q].append(("CZ", pair, ()))
                paired.add(q)
        for q in names:
            if q not in paired:
                lists[q].append(("Rz", (), (0.5,)))
    return lists


def chain(module, gatemap):
    align = module.extract_align_info(gatemap)
    index = module.extract_priority_info(module.extract_gateMap_priority(gatemap, align))
    return module.extract_gate_info(gatemap, index)


def conversions(n=100_000, seed=5):
    """(converter name, argument, fr, to), mixing string- and tuple-index round trips and commands both ways."""
    rng = random.Random(seed)
    out = []
    for i in range(n):
        kind = i % 4
        if kind == 0:
            out.append(("labelmapper", rng.choice(["X", "U_0_180", "iSwap(Q1,Q2)", "Rz_0.5", "CZ(Q3,Q4)_1"]),
                        "strindex", "tupindex"))
        elif kind == 1:
            out.append(("labelmapper", rng.choice(["X", ("U", 0, 180), "iSwap(Q1,Q2)", ("Rz", 0.5)]),
                        "tupindex", "strindex"))
        elif kind == 2:
            out.append(("opcodemap", rng.choice([("X", "Q1"), (("U", 0, 180), "Q2"), ("CZ", ("Q1", "Q2"))]),
                        "glyphiccmd", "stdcmd"))
        else:
            out.append(("opcodemap", rng.choice([("X", ("Q1",), ()), ("U", ("Q2",), [0, 180]),
                                                 ("Barrier", ("Q1", "Q2"), ())]), "stdcmd", "glyphiccmd"))
    return out


def convert_all(label, command, items):
    for name, value, fr, to in items:
        (label if name == "labelmapper" else command)(value, fr, to)


def run(suite):
    gatemap = device_map()
    ours, theirs = chain(layout, gatemap), chain(plain, gatemap)
    assert len(ours) == len(theirs) and set(ours) == set(theirs)
    size = sum(map(len, gatemap.values()))
    suite.compare("gate-map layering", f"16 qubits, {size // 16} commands each",
                  lambda: chain(layout, gatemap), {"plain Python": lambda: chain(plain, gatemap)}, number=3)

    items = conversions()
    for name, value, fr, to in items[:8]:
        mod, ref = (labels, plain.labelmapper) if name == "labelmapper" else (commands, plain.opcodemap)
        assert getattr(mod, name)(value, fr, to) == ref(value, fr, to)
    suite.compare("notations", "10^5 mixed conversions",
                  lambda: convert_all(labels.labelmapper, commands.opcodemap, items),
                  {"plain Python with re": lambda: convert_all(plain.labelmapper, plain.opcodemap, items)}, number=1)
