"""The companion-package stand-ins behave as the task services and the kernel rely on."""

import copy
import io
import pickle
import random

import dill
import numpy as np
import pytest

from glyphcomp import READ, WRITE, Config, Library, ProgramFrame
from glyphcomp.kernel_utils import get_all_channels, qcompile
from tidemark import Waveform, zero
from tidemark.dicttree import NOTSET
from tidemark.scan import Begin, End, StepStatus, Tracker, scan_sweeps
from velmora.kernel.simulator import ConfigTree, plain_tree
from velmora.lib.arch.orrindale_config import PellucidLocalConfig


def _element(**channels):
    return {"setting": {}, "waveform": {}, "channel": channels, "calibration": {}}


@pytest.fixture
def tree():
    return {
        "Q1": {"probe": "M1", "couplers": ["C1"], **_element(I="AWG.1", Z="AWG.2", LO=None)},
        "Q2": {"probe": "M1", "couplers": ["C1"], **_element(I="AWG.3", Z="AWG.4")},
        "C1": {"qubits": ["Q1", "Q2"], **_element(Z="AWG.2")},
        "M1": {"qubits": ["Q1", "Q2"], "adcsr": 1e9, **_element(I="AD.1", ADC="AD.IN")},
        "gate": {"X": {"Q1": {"params": {"amp": 0.3, "duration": 0.25}}}, "CZ": {"Q1_Q2": {"params": {"duration": 0.5}}}},
    }


def _items(**kw):
    return [(type(i).__name__, getattr(i, "kwds", None) or getattr(i, "level", None)) for i in scan_sweeps(**kw)]


@pytest.mark.parametrize("kw, expected", [
    ({}, [("StepStatus", None)]),
    ({"loops": [{"a": []}]}, []),
    ({"loops": [{"a": [1, 2], "b": [3, 4]}]}, [("StepStatus", {"a": 1, "b": 3}), ("StepStatus", {"a": 2, "b": 4})]),
    ({"loops": [{"a": [1, 2]}, {"b": [3, 4]}]},
     [("StepStatus", {"a": 1, "b": 3}), ("StepStatus", {"a": 1, "b": 4}),
      ("StepStatus", {"a": 2, "b": 3}), ("StepStatus", {"a": 2, "b": 4})]),
    ({"loops": [{"a": [1, 2]}, {"b": [3]}], "mark_loops": True},
     [("Begin", 0), ("Begin", 1), ("StepStatus", {"a": 1, "b": 3}), ("End", 1),
      ("Begin", 1), ("StepStatus", {"a": 2, "b": 3}), ("End", 1), ("End", 0)]),
], ids=["no levels", "empty level", "together", "grid", "markers"])
def test_scan_sweeps_orders_steps_and_markers(kw, expected):
    assert _items(**kw) == expected


def test_scan_steps_count_and_feed_trackers():
    kept, other = Tracker(), Tracker()
    steps = [s for s in scan_sweeps([{"x": "ab"}, {"y": [0, 1]}], trackers=[kept, other], mark_loops=True)
             if isinstance(s, StepStatus)]
    assert [s.iteration for s in steps] == [0, 1, 2, 3]
    assert [s.pos for s in steps] == [(0, 0), (0, 1), (1, 0), (1, 1)]
    steps[2].feed("r2")
    steps[0].feed("r0")
    steps[1].feed("unstored", store=False)
    assert kept.results() == other.results() == ["r0", "r2"]
    assert (steps[1].result, steps[1].fed) == ("unstored", True)


@pytest.mark.parametrize("loops, exc, text", [
    ([{"a": [1, 2], "b": [1]}], ValueError, "variables of loop level 0 have different lengths: a has 2, b has 1"),
    ([[1, 2]], TypeError, "loop level 0 must be a mapping of variables, not list"),
])
def test_scan_sweeps_refuses_bad_loops(loops, exc, text):
    with pytest.raises(exc) as info:
        scan_sweeps(loops)
    assert str(info.value) == text


def test_values_pickle_and_keep_identity_and_equality(tree):
    w = Waveform("drag", 0.5, 0.0)
    cfg = PellucidLocalConfig(tree)
    values = [w, zero(), [WRITE("a", w), READ("b")], (NOTSET, "x"), cfg, Library(), Begin(1, (2,)), End(0)]
    back = pickle.loads(pickle.dumps(values))
    assert back[:4] == values[:4] and back[6:] == values[6:]
    assert back[3][0] is NOTSET
    assert back[4].export() == tree and back[5].gates == Library().gates
    assert zero() is not zero() and zero() == zero() != Waveform("zero", 1)
    assert zero() != "zero()"


def test_frame_and_config_defaults(tree):
    frame = ProgramFrame("step", fut="f")
    assert (frame.step, frame.fut, frame.cmds, frame.data_map, frame.flushed, frame.code) == ("step", "f", [], {}, False, None)
    assert type(frame.cmds) is list and frame.cmds is not ProgramFrame(None).cmds
    cfg = Config(tree)
    assert cfg.query("gate.X.Q1.params.amp") == 0.3
    assert cfg.query("Q1.nothing") == (NOTSET, "Q1.nothing")
    assert cfg.export() == tree and cfg.export() is not tree
    local = PellucidLocalConfig(tree)
    assert (local.qubits, local.probes, local.couplers) == (["Q1", "Q2"], ["M1"], ["C1"])


def _plain(value):
    """Whether every dictionary and list in `value` is a plain one."""
    if type(value) is dict:
        return all(_plain(v) for v in value.values())
    if type(value) is list:
        return all(_plain(v) for v in value)
    return not isinstance(value, (dict, list))


def test_local_config_made_from_an_export_is_plain_and_compiles_as_the_tree(tree):
    config = ConfigTree(tree)
    exported = config.export()
    sent = [pickle.loads(pickle.dumps(PellucidLocalConfig(exported))) for _ in range(2)]  # as compile requests
    local = PellucidLocalConfig(exported)
    made = [local, *sent]
    assert all(m._tree == tree and _plain(m._tree) for m in made) and len({id(m._tree) for m in made}) == 3
    assert get_all_channels(local) == get_all_channels(tree) == ["AWG.1", "AWG.2", "AWG.3", "AWG.4", "AD.1"]
    circuit = [("X", "Q1"), ("CZ", ("Q1", "Q2")), (("Measure", 0), "Q1")]
    compiled = qcompile(circuit, cfg=PellucidLocalConfig(tree))
    assert qcompile(circuit, cfg=local) == qcompile(circuit, cfg=sent[1]) == compiled
    config.update("gate.X.Q1.params.amp", 0.4)  # a new export, so a new pickle
    again = pickle.loads(pickle.dumps(PellucidLocalConfig(config.export())))
    assert again.query("gate.X.Q1.params.amp") == 0.4 and sent[0].query("gate.X.Q1.params.amp") == 0.3
    local._tree["gate"]["X"]["Q1"]["params"]["amp"] = 0.5  # its own copy, read and changed
    assert pickle.loads(pickle.dumps(local)).query("gate.X.Q1.params.amp") == 0.5 and exported == tree


# Writes between compile requests: the swept value again and again, its neighbours, new keys and levels, a
# value other than an atom (after which exports are made afresh), and a table changed in place.
WRITES = [("gate.X.Q1.params.amp", 0.3 + n / 100) for n in range(20)] + [
    ("gate.X.Q1.params.duration", 0.3), ("gate.CZ.Q1_Q2.params.duration", 0.6), ("Q2.probe", "M2"),
    ("gate.Y.Q1.params.amp", 0.2), ("Q1.channel.I", "AWG.9"), ("new.level.deep", 1), ("gate.X.Q1.params.amp", 0.1),
    ("M1.qubits", ["Q1"]), ("gate.X.Q1.params.amp", 0.7), ("gate.X.Q1.params.amp", np.float64(0.8)),
]


def test_every_compile_request_carries_the_tree_as_it_is_when_the_step_is_compiled(tree):
    config = ConfigTree(tree)
    expected = copy.deepcopy(tree)
    kept = []
    for n, (key, value) in enumerate(WRITES * 2):
        config.update(key, value)
        node = expected
        *path, last = key.split(".")
        for part in path:
            node = node.setdefault(part, {})
        node[last] = copy.deepcopy(value)
        sent = pickle.loads(pickle.dumps(PellucidLocalConfig(config.export())))
        assert sent._tree == expected and _plain(sent._tree), key
        if n >= len(WRITES):  # the first round lets its exports go, as a scan does
            kept.append((config.export(), copy.deepcopy(expected)))
    config.query("gate.X.Q1")["params"]["amp"] = 0.9  # changed in place, through a query
    expected["gate"]["X"]["Q1"]["params"]["amp"] = 0.9
    assert pickle.loads(pickle.dumps(PellucidLocalConfig(config.export())))._tree == expected
    config.update("Q1.shape", Waveform("drag", 0.5))  # neither a level nor an atom
    expected["Q1"]["shape"] = Waveform("drag", 0.5)
    assert pickle.loads(pickle.dumps(PellucidLocalConfig(config.export())))._tree == expected
    # An earlier export, sent again, is still the tree of its moment.
    for exported, then in kept[::-1]:
        assert exported == then and pickle.loads(pickle.dumps(PellucidLocalConfig(exported)))._tree == then

def _sent(export):
    """The pickle a compile request carries for an export."""
    _load, (_cls, payload) = PellucidLocalConfig(export).__reduce__()
    return payload


def _pickler_writes(tree):
    """What the interpreter's pickler writes for a plain tree at protocol 3, with neither memo nor frames."""
    buffer = io.BytesIO()
    pickler = pickle.Pickler(buffer, 3)
    pickler.fast = True
    pickler.dump(tree)
    return buffer.getvalue()


# Every unit of NumPy's times, with a multiple, and NaT: the unit lives in the dtype, not in the type.
TIME_UNITS = ["Y", "M", "W", "D", "h", "m", "s", "ms", "us", "ns", "ps", "fs", "as", "10ms", "2D"]
TIMES = [np.datetime64("2026-12-17"), np.datetime64("NaT"), np.timedelta64(3), np.timedelta64("NaT")] + [
    value for unit in TIME_UNITS
    for value in (np.datetime64(7, unit), np.datetime64("NaT", unit), np.timedelta64(3, unit), np.timedelta64(-1, unit),
                  np.timedelta64("NaT", unit))]

# Values at every edge of the one-pass writer: each opcode's range of integers, floats, texts, levels of none, one
# and a thousand items and more (the pickler's batches), and values it hands back to Python.
EDGES = {
    "ints": [0, 255, 256, 65535, 65536, -1, -256, 2**31 - 1, 2**31, -2**31, -2**31 - 1, 2**64, -2**70],
    "floats": [0.0, -0.0, 1e-300, float("inf"), float("-inf"), 6.5e9],
    "texts": ["", "Q1", "é", "\udc80", "x" * 300],
    "singles": [[1], {"a": None}, [[]], {"b": {}}],
    "plain": [None, True, False],
    "others": [np.float64(0.25), np.int64(3), np.float32(-1.5), np.bool_(True), np.complex64(1j), np.uint8(200),
               np.datetime64("2026-12-17"), (1, "a"), (), b"raw", 1 + 2j, frozenset({1})],
    "times": TIMES,
    "times again": TIMES[::-1],  # each unit's template met after another's
    "many": {"list": list(range(2500)), "thousand": list(range(1000)), "dict": {f"k{n}": n for n in range(2001)},
             "dict1000": {f"k{n}": n for n in range(1000)}},
}


@pytest.mark.parametrize("key", sorted(EDGES))
def test_a_new_exports_pickle_is_what_the_pickler_writes(tree, key):
    config = ConfigTree(tree)
    config.update(f"Q1.{key}", EDGES[key])
    exported = config.export()
    plain = copy.deepcopy(dict(exported))
    sent = _sent(exported)
    assert sent == _pickler_writes(plain)
    config.update(f"Q1.{key}", EDGES[key])  # the same values again, in a new export
    assert _sent(config.export()) == sent
    for value in np.linspace(0.1, 0.9, 3):  # a swept NumPy number: a new one at every step
        config.update("gate.X.Q1.params.amp", value)
        sent = _sent(config.export())
        assert sent == _pickler_writes(pickle.loads(sent)) and type(pickle.loads(sent)["gate"]["X"]["Q1"]["params"]["amp"]) is np.float64


def _random_value(rng, depth):
    """A value a configuration tree may hold: a level (below `depth` 3), a plain atom, a NumPy number or time of any
    type and unit (NaT among them), or a tuple of atoms."""
    kind = rng.randrange(9 if depth < 3 else 7)
    if kind == 0:
        return rng.choice([0, 255, 256, 65536, -1, 2**31, -2**40, rng.randrange(-10**6, 10**6)])
    if kind == 1:
        return rng.choice([0.0, -0.0, float("inf"), rng.uniform(-1e10, 1e10)])
    if kind == 2:
        return rng.choice(["", "Q1", "é", "x" * rng.randrange(300), None, True, False])
    if kind == 3:
        number = rng.choice([np.float64, np.float32, np.float16, np.int8, np.int64, np.uint16, np.uint64, np.complex128,
                             np.bool_])
        return number(rng.randrange(100))
    if kind in (4, 5):
        unit = rng.choice(TIME_UNITS)
        time = rng.choice([np.datetime64, np.timedelta64])
        return time("NaT", unit) if rng.random() < 0.3 else time(rng.randrange(-1000, 1000), unit)
    if kind == 6:
        return tuple(_random_value(rng, 3) for _ in range(rng.randrange(3)))
    if kind == 7:
        return [_random_value(rng, depth + 1) for _ in range(rng.randrange(4))]
    return {f"k{n}": _random_value(rng, depth + 1) for n in range(rng.randrange(5))}


@pytest.mark.parametrize("first, second", [
    (np.float64(0.1), np.float64(0.2)),
    (np.timedelta64(3, "D"), np.timedelta64(4, "D")),
    (np.datetime64(7, "ms"), np.datetime64(9, "ms")),
], ids=["float64", "timedelta64[D]", "datetime64[ms]"])
def test_a_swept_number_or_time_is_written_from_its_dtypes_template(monkeypatch, first, second):
    # The pickler's work on a NumPy number is done once per dtype, not at every step of a sweep.
    from velmora.lib.arch import orrindale_config

    orrindale_config._number_pickle(first)
    asked = []
    pickled_atom = orrindale_config._pickled_atom
    monkeypatch.setattr(orrindale_config, "_pickled_atom", lambda value: asked.append(value) or pickled_atom(value))
    assert orrindale_config._number_pickle(second) == pickled_atom(second) and asked == []


@pytest.mark.parametrize("seed", range(4))
def test_random_trees_of_numbers_and_times_pickle_as_the_pickler_writes(tree, seed):
    rng = random.Random(seed)
    config = ConfigTree(tree)
    for n in range(250):
        key = f"Q1.setting.{rng.choice('abcdef')}"
        config.update(key, _random_value(rng, 0))
        exported = config.export()
        assert _sent(exported) == _pickler_writes(plain_tree(exported)), (seed, n, key, config.query(key))


@pytest.mark.parametrize("args, exc, text", [
    (({}, 1, list, bytes), TypeError, "Argument 'dict_type' has incorrect type (expected type, got int)"),
    (({}, int, list, bytes), TypeError, "dict_type must be a subclass of dict, not int"),
    (({}, dict, tuple, bytes), TypeError, "list_type must be a subclass of list, not tuple"),
    (({}, dict, list, None), TypeError, "atom must be callable"),
    (({"a": 1j}, dict, list, str), TypeError, "atom() must answer bytes, not str"),
    (({"a": 1j}, dict, list, lambda value: 1 / 0), ZeroDivisionError, "division by zero"),
])
def test_tree_pickle_refuses_what_it_cannot_write(args, exc, text):
    from velmora.lib.arch._treepickle import tree_pickle

    with pytest.raises(exc) as info:
        tree_pickle(*args)
    assert str(info.value) == text


def test_get_all_channels_lists_outputs_once_in_tree_order(tree):
    expected = ["AWG.1", "AWG.2", "AWG.3", "AWG.4", "AD.1"]
    assert get_all_channels(Config(tree)) == expected
    assert get_all_channels(tree) == expected


def test_qcompile_schedules_and_writes_each_channel(tree):
    circuit = [("X", "Q1"), (("Rx", 3.141592653589793, ("with", ("param:amp", 0.2), ("param:duration", 0.125))), "Q2"),
               ("Barrier", ("Q1", "Q2")), ("CZ", ("Q1", "Q2")), (("Measure", 0), "Q1")]
    code, (cmds, data_map) = qcompile(dill.dumps(circuit), lib=Library(), cfg=PellucidLocalConfig(tree),
                                      signal="iq", shots=8, context={}, arch="a", align_right=False,
                                      waveform_length=None)
    assert [c[:2] for c in code] == [(0.0, "X"), (0.0, "Rx"), (0.25, "Barrier"), (0.25, "CZ"), (0.75, "Measure")]
    assert cmds == [
        WRITE("AWG.1", Waveform("pulses", (0.0, "drag", (0.3, 0.0, 0.25)))),
        WRITE("AWG.3", Waveform("pulses", (0.0, "drag", (0.2, 0.0, 0.125)))),
        WRITE("AWG.2", Waveform("pulses", (0.25, "flattop", (0.8, 0.5)))),
        WRITE("AWG.4", Waveform("pulses", (0.25, "flattop", (0.8, 0.5)))),
        WRITE("AD.1", Waveform("pulses", (0.75, "readout", (6.5e9, 0.1, 1e-6)))),
    ]
    assert data_map == {"cbits": {0: ("Q1", "M1")}, "signal": "iq", "shots": 8, "arch": "a", "gates": [
        ("X", ("Q1",), (), {"amp": 0.3, "duration": 0.25}),
        ("Rx", ("Q2",), (3.141592653589793,), {"amp": 0.2, "duration": 0.125}),
        ("CZ", ("Q1", "Q2"), (), {"duration": 0.5}),
        ("Measure", ("Q1",), (0,), {}),
    ]}
    assert qcompile(circuit, cfg=tree) == qcompile(dill.dumps(circuit), cfg=tree)


def test_qcompile_aligns_right_and_reads_phases_from_context(tree):
    _, (cmds, _) = qcompile([("X", "Q1")], cfg=tree, context={"phases": {"Q1": 1.0}},
                            align_right=True, waveform_length=1.0)
    assert cmds == [WRITE("AWG.1", Waveform("pulses", (0.75, "drag", (0.3, 1.0, 0.25))))]


@pytest.mark.parametrize("circuit, text", [
    ([("Foo", "Q1")], "Unknown gate 'Foo'"),
    ([("CZ", "Q1")], "gate 'CZ' takes 2 target(s), got ('Q1',)"),
    ([("X",)], "a circuit entry is a pair (operation, target), not ('X',)"),
    ([(("with", ("param:amp", 1)), "Q1")], "override clause names no gate type in circuit entry "
                                           "(('with', ('param:amp', 1)), 'Q1')"),
])
def test_qcompile_refuses_what_it_cannot_compile(tree, circuit, text):
    with pytest.raises(ValueError) as info:
        qcompile(circuit, cfg=tree)
    assert str(info.value) == text
