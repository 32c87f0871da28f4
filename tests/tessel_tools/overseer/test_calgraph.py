"""The calibration-node classes: import, level tables as exact data, the graph they form, and the
`form` and `__init__` methods."""

import functools
import graphlib
import inspect
import subprocess
import sys
import textwrap
import types

import numpy as np
import pytest

from velmora.tessel_tools.overseer import calgraph, model

NODES = [  # (class, base, goal)
    ("MeasureFrequency", "ScanNode", "gate.Measure.Q{x}.params.frequency"),
    ("MeasureAmplitude", "ScanNode", "gate.Measure.Q{x}.params.amp"),
    ("MeasurePhiAndThr", "ScanNode", "gate.Measure.Q{x}.params.threshold$gate.Measure.Q{x}.params.phi"),
    ("RfUnitaryFreuqncy", "ScanNode", "gate.rfUnitary.Q{x}.params.frequency"),
    ("RfUnitaryDuration", "ScanNode", "gate.rfUnitary.Q{x}.params.duration"),
    ("RfUnitaryAmplitude", "ScanNode", "gate.rfUnitary.Q{x}.params.amp"),
    ("RfUnitaryDRAG", "ScanNode", "gate.rfUnitary.Q{x}.params.DRAGScaling"),
    ("SingleQubitGateFidelity", "ScanNode", "Q{x}.qubit.fidelity"),
    ("RfUnitaryOPT", "FeedbackNode",
     "gate.rfUnitary.Q{x}.params.amp$gate.rfUnitary.Q{x}.params.DRAGScaling$gate.rfUnitary.Q{x}.params.frequency"),
    ("ReadoutDelay", "ScanNode", "gate"),
]
NODE_NAMES = [name for name, _, _ in NODES]
TABLED = [name for name in NODE_NAMES if name != "ReadoutDelay"]


def tables():
    return {name: getattr(calgraph, name).cali_cfg for name in TABLED}


# ---------------------------------------------------------------------------------------------
# Import


def test_module_defines_the_node_classes_in_order_on_the_engine_bases():
    import tessel_tools.overseer.calgraph as by_alias

    assert by_alias is calgraph
    assert calgraph.__file__.endswith(".so")
    names = [n for n in vars(calgraph) if not n.startswith("__")]
    assert names == ["kernel", "np", "ScanNode", "FeedbackNode", *NODE_NAMES]
    import kernel

    assert calgraph.kernel is kernel and calgraph.np is np
    assert calgraph.ScanNode is model.ScanNode and calgraph.FeedbackNode is model.FeedbackNode
    for name, base, goal in NODES:
        cls = getattr(calgraph, name)
        assert cls.__bases__ == (getattr(model, base),)
        assert (cls.__name__, cls.__qualname__, cls.__module__) == (name, name, calgraph.__name__)
        assert cls.goal == goal
        assert ("qubits" in vars(cls)) == (name == "MeasureFrequency")
        assert ("cali_cfg" in vars(cls)) == (name != "ReadoutDelay")
        assert model.registry[name] is cls
    assert calgraph.MeasureFrequency.qubits == []
    assert calgraph.RfUnitaryOPT.goal.split("$") == [
        "gate.rfUnitary.Q{x}.params.amp", "gate.rfUnitary.Q{x}.params.DRAGScaling",
        "gate.rfUnitary.Q{x}.params.frequency"]


@pytest.mark.parametrize("target, text", [
    (calgraph.RfUnitaryFreuqncy.form, "(self, x, keys=None)"),
    (calgraph.RfUnitaryDuration.form, "(self, x, keys=None)"),
    (calgraph.RfUnitaryAmplitude.form, "(self, x, keys)"),
    (calgraph.RfUnitaryOPT.form, "(self, x, keys)"),
    (calgraph.RfUnitaryDRAG, "(**kw)"),
])
def test_methods_answer_their_signatures(target, text):
    assert str(inspect.signature(target)) == text


# Each script breaks one thing the module imports, imports the module, then checks that the very
# error came through, that no node class was made, and that a repaired import then works.
BROKEN_IMPORTS = {
    "model without FeedbackNode": ("""
        import types, velmora.tessel_tools.overseer
        fake = types.ModuleType("velmora.tessel_tools.overseer.model")
        made = []
        class ScanNode:
            def __init_subclass__(cls, **kw):
                made.append(cls.__name__)
        fake.ScanNode = ScanNode
        sys.modules["velmora.tessel_tools.overseer.model"] = fake
    """, "ImportError",
        "cannot import name 'FeedbackNode' from 'velmora.tessel_tools.overseer.model' (unknown location)",
        'del sys.modules["velmora.tessel_tools.overseer.model"], sys.modules["tessel_tools.overseer.model"]'),
    "no numpy": ("""
        sys.modules["numpy"] = None
    """, "ModuleNotFoundError", "import of numpy halted; None in sys.modules", 'del sys.modules["numpy"]'),
    "no kernel": ("""
        sys.modules["kernel"] = None
    """, "ModuleNotFoundError", "import of kernel halted; None in sys.modules", 'del sys.modules["kernel"]'),
}


@pytest.mark.parametrize("setup, error, text, repair", BROKEN_IMPORTS.values(), ids=BROKEN_IMPORTS.keys())
def test_failed_import_raises_its_error_and_defines_nothing(setup, error, text, repair):
    script = textwrap.dedent("""
        import sys
        made = []
    """) + textwrap.dedent(setup) + textwrap.dedent(f"""
        try:
            import velmora.tessel_tools.overseer.calgraph
        except BaseException as exc:
            caught = exc
        else:
            raise SystemExit("imported")
        if type(caught).__name__ != {error!r} or str(caught) != {text!r} or caught.__cause__ is not None:
            raise SystemExit(f"wrong error: {{caught!r}} caused by {{caught.__cause__!r}}")
        if "velmora.tessel_tools.overseer.calgraph" in sys.modules:
            raise SystemExit("module left behind")
        registry = getattr(sys.modules.get("velmora.tessel_tools.overseer.model"), "registry", {{}})
        if made or registry:
            raise SystemExit(f"classes made: {{made}} {{registry}}")
        {repair}
        import velmora.tessel_tools.overseer.calgraph as calgraph
        if calgraph.ReadoutDelay.goal != "gate":
            raise SystemExit("repaired import broken")
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stdout + done.stderr


# ---------------------------------------------------------------------------------------------
# Level tables
#
# One row per level, as the tables are printed: level, scanner, scanner_params, analyzer,
# analyzer_params, depends as (node, level) pairs, goto, expiration, check; None where a level has no
# such key. Check levels have depends [] and no expiration or check.

PI = np.pi
S21, RF, RAMSEY, RTO = ("S21_base_change_lo_without_constrains", "ReadoutFrequency_without_constrains",
                        "Ramsey_without_constrains", "RTO_without_constrains")
SPEC, SCALE, NPULSE, PIERR = ("Spectrum_base_change_lo_without_constrains", "PowerRabi_base_scaleTimes",
                              "PowerRabi_base_n_pulse", "PiErrorOscillation_without_constrain")
SQGF, MF, MA, MPT = "SingleQubitGateFidelity", "MeasureFrequency", "MeasureAmplitude", "MeasurePhiAndThr"
FREQ, AMP, DRAG = "RfUnitaryFreuqncy", "RfUnitaryAmplitude", "RfUnitaryDRAG"
ERR = {"errorRate": 0.2, "periods": 2, "step": 1}
RB20 = {"max_cycle": 200, "random_times": 5, "sweep_points": 11}
XEB = {"max_cycle": 200, "random_times": 50, "sweep_points": 11}

ROWS = {
    MF: [
        (0, S21, {"delta": 5e6, "sweep_points": 101}, "analyzer_S21_abs_min", {"alpha": 2}, [], [-1, 1], {"days": 3}, None),
        (1, S21, {"delta": 2.5e6, "sweep_points": 101}, "analyzer_S21_abs_min", {"alpha": 2}, [], [0, 2], {"days": 2}, None),
        (2, S21, {"delta": 1e6, "sweep_points": 101}, "analyzer_S21_abs_min", {"alpha": 1}, [], [1, 100], {"days": 2}, 90),
        (10, RF, {"delta": 1e6, "sweep_points": 101}, "analyzer_Readout", {}, [(SQGF, 0)], [-1, 100], {"days": 2}, 91),
        (11, RF, {"delta": 2e5, "sweep_points": 101}, "analyzer_Readout", {}, [(SQGF, 10)], [-1, 100], {"days": 2}, 92),
        (90, S21, {"delta": 5e5, "sweep_points": 3}, "check_min", {}, [], [2, 100], None, None),
        (91, "Scatter2", {}, "analyzer_Scatter2", {"tol": 0.6}, [], [10, 100], None, None),
        (92, "Scatter2", {}, "analyzer_Scatter2", {"tol": 0.6}, [], [11, 100], None, None),
    ],
    MA: [
        (0, "ReadoutAmp_without_constrains", {"st": 0.5, "ed": 1.5, "sweep_points": 31}, "analyzer_Readout",
         {"alpha": 0.1, "beta": 0.9}, [(MF, 10), (SQGF, 0)], [-1, 100], {"days": 1}, 90),
        (1, "ReadoutAmp_without_constrains", {"st": 0.8, "ed": 1.2, "sweep_points": 21}, "analyzer_Readout",
         {"alpha": 0.1, "beta": 0.9}, [(MF, 11), (SQGF, 10)], [-1, 100], {"days": 1}, 91),
        (90, "Scatter2", {}, "analyzer_Scatter2", {"tol": 0.6}, [], [0, 100], None, None),
        (91, "Scatter2", {}, "analyzer_Scatter2", {"tol": 0.6}, [], [1, 100], None, None),
    ],
    MPT: [
        (0, "Scatter2", {"repeat": 10}, "analyzer_Scatter2", {}, [(MF, 10), (MA, 0)], [-1, 100], {"hours": 12}, 90),
        (1, "Scatter2", {"repeat": 1}, "analyzer_Scatter2", {}, [(MF, 11), (MA, 1)], [-1, 100], {"hours": 12}, None),
        (2, "Scatter2", {}, "analyzer_Scatter2", {"tol": 0.5}, [], [-1, 100], {"hours": 0}, 92),
        (90, "Scatter2", {}, "analyzer_Scatter2", {"tol": 0.6}, [], [0, 100], None, None),
        (91, "Scatter2", {}, "analyzer_Scatter2", {"tol": 0.6}, [], [1, 100], None, None),
        (92, "nop", {}, "analyzer_nop", {"flag": False}, [], [2, 100], None, None),
    ],
    FREQ: [
        (0, SPEC, {"pre_amp": 0.99, "pre_duration": 2e-5, "delta": 2e8, "sweep_points": 201}, "analyzer_spectrum", {},
         [(MF, 2)], [-1, 1], {"days": 5}, None),
        (1, SPEC, {"pre_amp": 0.99, "pre_duration": 2e-5, "delta": 5e7, "sweep_points": 51}, "analyzer_spectrum", {},
         [(MF, 2)], [-1, 100], {"days": 5}, 90),
        (10, RAMSEY, {"rotate": 2e7, "time_length": 2.5e-7}, "analyzer_Ramsey", {"tol": 0.3, "T1": 1e-4, "fit_phi": PI},
         [(AMP, 0)], [-1, 100], {"days": 3}, 91),
        (11, RAMSEY, {"rotate": 5e6, "time_length": 1e-6}, "analyzer_Ramsey", {"tol": 0.5, "T1": 1e-4, "fit_phi": PI},
         [(AMP, 1)], [-1, 100], {"days": 2}, 92),
        (12, RAMSEY, {"rotate": 1e6, "time_length": 1e-5}, "analyzer_Ramsey", {"tol": 0.9, "T1": 1e-4, "fit_phi": PI},
         [(AMP, 2)], [-1, 100], {"days": 1}, 93),
        (13, RAMSEY, {"rotate": 5e6, "time_length": 1e-6, "signal": "state"}, "analyzer_Ramsey",
         {"tol": 0.6, "T1": 1e-4}, [(AMP, 5)], [-1, 100], {"days": 1}, 94),
        (14, RAMSEY, {"rotate": 5e5, "time_length": 2e-5, "signal": "state"}, "analyzer_Ramsey",
         {"tol": 0.9, "T1": 1e-4}, [(DRAG, 0)], [-1, 100], {"days": 1}, 95),
        (15, RAMSEY, {"rotate": 2.5e5, "time_length": 34, "signal": "state"}, "analyzer_Ramsey",
         {"tol": 0.9, "T1": 1e-4}, [(DRAG, 0)], [-1, 100], {"days": 1}, 96),
        (90, SPEC, {"delta": 2e7, "sweep_points": 3}, "check_max", {}, [], [1, 100], None, None),
        (91, RTO, {"time_length": 2.5e-7}, "analyzer_RTO", {}, [], [10, 100], None, None),
        (92, RTO, {"time_length": 1e-6}, "analyzer_RTO", {}, [], [11, 100], None, None),
        (93, RTO, {"time_length": 1e-5}, "analyzer_RTO", {}, [], [12, 100], None, None),
        (94, RTO, {"time_length": 1e-5, "signal": "state"}, "analyzer_RTO", {}, [], [13, 100], None, None),
        (95, RTO, {"time_length": 2e-5, "signal": "state"}, "analyzer_RTO", {}, [], [14, 100], None, None),
        (96, RTO, {"time_length": 34, "signal": "state"}, "analyzer_RTO", {}, [], [15, 100], None, None),
    ],
    "RfUnitaryDuration": [
        (0, "TimeRabi_base_durationTimes", {}, "analyzer_Rabi_fit", {}, [(FREQ, 1)], [-1, 100], {"days": 5}, None),
    ],
    AMP: [
        (0, SCALE, {"scale_times": 4, "sweep_points": 41}, "analyzer_Rabi_arg", {"decay_times": 0.1}, [(FREQ, 1)],
         [-1, 100], {"days": 3}, 90),
        (1, SCALE, {"scale_times": 2, "sweep_points": 21}, "analyzer_Rabi_arg", {}, [(FREQ, 10)], [-1, 100],
         {"days": 2}, 91),
        (2, NPULSE, {"n": 3}, "analyzer_Rabi_arg", {}, [(FREQ, 11)], [-1, 100], {"days": 1}, 92),
        (3, SCALE, {"scale_times": 4, "sweep_points": 41, "signal": "state"}, "analyzer_Rabi_arg", {"decay_times": 0.1},
         [(MPT, 0), (SQGF, 0)], [-1, 4], {"days": 1}, None),
        (4, NPULSE, {"n": 3, "signal": "state"}, "analyzer_Rabi_arg", {}, [(MPT, 0), (SQGF, 0)], [3, 4], {"days": 1},
         None),
        (5, NPULSE, {"n": 9, "signal": "state"}, "analyzer_Rabi_arg", {}, [(MPT, 0), (SQGF, 0)], [4, 100],
         {"days": 1}, 93),
        (6, NPULSE, {"n": 15, "signal": "state"}, "analyzer_Rabi_arg", {}, [(FREQ, 13)], [-1, 7], {"days": 1}, None),
        (7, NPULSE, {"n": 31}, "analyzer_Rabi_arg", {}, [(FREQ, 13)], [6, 100], {"days": 1}, 94),
        (8, NPULSE, {"n": 31}, "analyzer_Rabi_arg", {}, [(FREQ, 14)], [-1, 9], {"days": 1}, None),
        (9, NPULSE, {"n": 61}, "analyzer_Rabi_arg", {}, [(FREQ, 14)], [8, 100], {"days": 1}, 95),
        (90, PIERR, ERR, "check_pi_pulse_amp", {}, [], [0, 100], None, None),
        (91, PIERR, ERR, "check_pi_pulse_amp", {}, [], [1, 100], None, None),
        (92, PIERR, ERR, "check_pi_pulse_amp", {}, [], [2, 100], None, None),
        (93, PIERR, ERR, "check_pi_pulse_amp", {}, [], [5, 100], None, None),
        (94, PIERR, ERR, "check_pi_pulse_amp", {}, [], [7, 100], None, None),
        (95, PIERR, ERR, "check_pi_pulse_amp", {}, [], [9, 100], None, None),
    ],
    DRAG: [
        (0, "DRAG_Scale_without_constrains", {"st": -4e-10, "ed": 4e-10}, "analyzer_AllXYtwo", {}, [(AMP, 7)],
         [-1, 100], {"hours": 12}, 90),
        (1, "DRAG_Scale_without_constrains", {"st": -4e-10, "ed": 4e-10}, "analyzer_AllXYtwo", {}, [(AMP, 9)],
         [-1, 100], {"hours": 12}, 91),
        (90, "DRAGCheck_without_constrain", {}, "check_DRAG", {}, [], [0, 100], None, None),
        (91, "DRAGCheck_without_constrain", {}, "check_DRAG", {}, [], [1, 100], None, None),
    ],
    SQGF: [
        (0, "nop", {}, "analyzer_nop", {}, [(FREQ, 12), (AMP, 2)], [-1, 100], {"hours": 1}, 90),
        (10, "AllXY_without_constrains", {"signal": "state"}, "analyzer_AllXY", {}, [(MPT, 2)], [-1, 100],
         {"hours": 1}, 91),
        (20, "RB_single_qubit_without_constrain", {"signal": "state", **RB20}, "analyzer_RB", {**RB20, "tol": 0.99},
         [(SQGF, 10)], [-1, 100], {"hours": 12}, 92),
        (30, "XEB_single_qubit_without_constrain", XEB, "analyzer_RB", {**XEB, "tol": 0.99, "start": 1}, [(MPT, 2)],
         [10, 30], {"hours": 12}, 92),
        (90, "nop", {}, "analyzer_nop", {"flag": False}, [], [0, 100], None, None),
        (91, "nop", {}, "analyzer_nop", {"flag": False}, [], [10, 100], None, None),
        (92, "nop", {}, "analyzer_nop", {"flag": False}, [], [20, 100], None, None),
    ],
    "RfUnitaryOPT": [
        (90, "nop", {}, "analyzer_nop", {"flag": False}, [], [0, 100], None, None),
    ],
}

OPT_LEVEL_0 = {
    "feedback": "",
    "feedback_params": {},
    "variable": [
        {"pattern": "mul", "low": 0.99, "high": 1.01, "type": "Real"},
        {"pattern": "add", "low": -1e-10, "high": 1e-10, "type": "Real"},
        {"pattern": "add", "low": -1e6, "high": 1e6, "type": "Real"},
    ],
    "circuit": "",
    "circuit_params": {},
    "tol": 0.8,
    "depends": [[FREQ, {"calibration_level": 12}], [AMP, {"calibration_level": 2}]],
    "goto": [-1, 100],
    "expiration": {"hours": 1},
    "check": 90,
}


def expected_table(name):
    table = {0: OPT_LEVEL_0} if name == "RfUnitaryOPT" else {}
    for level, scanner, sp, analyzer, ap, depends, goto, expiration, check in ROWS[name]:
        cfg = {"scanner": scanner, "scanner_params": dict(sp), "analyzer": analyzer, "analyzer_params": dict(ap),
               "depends": [[node, {"calibration_level": n}] for node, n in depends], "goto": goto}
        if expiration is not None:
            cfg["expiration"] = expiration
        if check is not None:
            cfg["check"] = check
        table[level] = cfg
    return table


def assert_same(got, want, path):
    """Equal with the same type at every depth, and dict keys in the same order."""
    assert type(got) is type(want), f"{path}: {got!r} ({type(got).__name__}), want {want!r} ({type(want).__name__})"
    if isinstance(want, dict):
        assert [(type(k), k) for k in got] == [(type(k), k) for k in want], f"{path}: keys {list(got)}"
        for key in want:
            assert_same(got[key], want[key], f"{path}[{key!r}]")
    elif isinstance(want, list):
        assert len(got) == len(want), f"{path}: {got!r}, want {want!r}"
        for i, (g, w) in enumerate(zip(got, want)):
            assert_same(g, w, f"{path}[{i}]")
    else:
        assert got == want, f"{path}: {got!r}, want {want!r}"


@pytest.mark.parametrize("name", TABLED)
def test_level_table_is_the_printed_table_with_exact_types(name):
    assert_same(getattr(calgraph, name).cali_cfg, expected_table(name), f"{name}.cali_cfg")


def test_pi_is_numpys():
    fit_phi = [calgraph.RfUnitaryFreuqncy.cali_cfg[level]["analyzer_params"]["fit_phi"] for level in (10, 11, 12)]
    assert all(value is np.pi for value in fit_phi)


# Invariants, computed from the classes themselves.

SCAN_KEYS = ["scanner", "scanner_params", "analyzer", "analyzer_params", "depends", "goto", "expiration"]


def test_levels_are_calibration_then_check_levels_with_their_keys():
    for name, table in tables().items():
        assert list(table) == sorted(table), name
        for level, cfg in table.items():
            if level >= 90:
                assert 90 <= level <= 96 and list(cfg) == SCAN_KEYS[:-1] and cfg["depends"] == [], (name, level)
            elif "feedback" not in cfg:
                assert list(cfg) in (SCAN_KEYS, SCAN_KEYS + ["check"]), (name, level)
            gotos = cfg["goto"]
            assert len(gotos) == 2 and all(g in (-1, 100) or g in table for g in gotos), (name, level)


def dependency_graph():
    """(node, level) -> the (node, level) pairs it depends on."""
    graph = {}
    for name, table in tables().items():
        for level, cfg in table.items():
            graph[(name, level)] = [(node, at["calibration_level"]) for node, at in cfg["depends"]]
    return graph


def test_dependency_graph_names_existing_levels_without_cycles():
    graph = dependency_graph()
    for node, deps in graph.items():
        for dep in deps:
            assert dep in graph, f"{node} depends on {dep}, which does not exist"
    list(graphlib.TopologicalSorter(graph).static_order())  # raises CycleError on a cycle
    roots = sorted(node for node, deps in graph.items() if not deps and node[1] < 90)
    assert roots == [(MF, 0), (MF, 1), (MF, 2), (MPT, 2)]


def test_longest_dependency_chain_runs_from_drag_1_to_measure_frequency_2():
    graph = dependency_graph()

    @functools.lru_cache(maxsize=None)
    def longest(node):
        return max((longest(dep) for dep in graph[node]), key=len, default=()) + (node,)

    chains = sorted((longest(node) for node in graph), key=len)
    assert len(chains[-1]) == 19 and len(chains[-2]) < 19
    assert chains[-1][-1] == (DRAG, 1) and chains[-1][0] == (MF, 2)


def test_check_levels_lead_back_to_the_level_that_names_them():
    departures = {(MPT, 91): ([], 1), (SQGF, 92): ([20, 30], 20)}
    for name, table in tables().items():
        for level in (lv for lv in table if lv >= 90):
            named_by = [lv for lv, cfg in table.items() if cfg.get("check") == level]
            back = table[level]["goto"]
            assert back[1] == 100
            if (name, level) in departures:
                assert (named_by, back[0]) == departures[(name, level)]
            else:
                assert named_by == [back[0]], (name, level)
        for level, cfg in table.items():
            if "check" in cfg:
                assert cfg["check"] in table


# ---------------------------------------------------------------------------------------------
# form and __init__

Q1_FREQ = "gate.rfUnitary.Q1.params.frequency"
Q1_AMP = "gate.rfUnitary.Q1.params.amp"
Q1_DUR = "gate.rfUnitary.Q1.params.duration"
Q1_DRAG = "gate.rfUnitary.Q1.params.DRAGScaling"
OPT_KEYS = [Q1_AMP, Q1_DRAG, Q1_FREQ]


class FakeKernel:
    """The kernel's `get` over a dict of configuration values, logging every key read."""

    def __init__(self, config):
        self.config = config
        self.reads = []

    def get(self, key):
        self.reads.append(key)
        if key not in self.config:
            raise KeyError(f"Key {key} not found")
        return self.config[key]


@pytest.fixture
def configure(monkeypatch):
    """Replaces `kernel` for the node classes and the node engine by a FakeKernel over `config`."""

    def configure(config):
        fake = FakeKernel(config)
        monkeypatch.setattr(calgraph, "kernel", fake)
        monkeypatch.setattr(model, "kernel", fake)
        return fake

    return configure


@pytest.fixture
def registry():
    """Takes back from the engine's registry the classes a test makes."""
    kept = dict(model.registry)
    yield
    model.registry.clear()
    model.registry.update(kept)


def node(name, level):
    return getattr(calgraph, name)(calibration_level=level)


# (class, level, configuration, x, keys, result, keys read); the result holds the configured table
# itself wherever the method places it.
FORMS = {
    "frequency at Ramsey level 13": (FREQ, 13, {Q1_FREQ: 4.5e9}, [5.2e6], [Q1_FREQ], {Q1_FREQ: 4.5002e9}, [Q1_FREQ]),
    "frequency at level 10 keeps the value": (FREQ, 10, {Q1_FREQ: 4.5e9}, [2e7], [Q1_FREQ], {Q1_FREQ: 4.5e9},
                                              [Q1_FREQ]),
    "frequency at level 12 subtracts 1e6": (FREQ, 12, {Q1_FREQ: 4.5e9}, [0.0], (Q1_FREQ,), {Q1_FREQ: 4.499e9},
                                            [Q1_FREQ]),
    "frequency at the last Ramsey level 15": (FREQ, 15, {Q1_FREQ: 4.5e9}, [3e5], [Q1_FREQ], {Q1_FREQ: 4.50005e9},
                                              [Q1_FREQ]),
    "frequency at level 9 below the Ramsey levels falls back": (FREQ, 9, {}, [1.5], ["a"], {"a": 1.5}, []),
    "frequency at level 16 above the Ramsey levels falls back": (FREQ, 16, {}, [1.5], ["a"], {"a": 1.5}, []),
    "frequency at level 0 falls back": (FREQ, 0, {}, [1.5, 2.5], ["a", "b"], {"a": 1.5, "b": 2.5}, []),
    "frequency at check level 90 falls back": (FREQ, 90, {}, (7,), ("a",), {"a": 7}, []),
    "duration fills the values row": (
        "RfUnitaryDuration", 0, {Q1_DUR: [[0, 0.5, 1], [2e-8, 2e-8]]}, [4e-8], [Q1_DUR],
        {Q1_DUR: [[0, 0.5, 1], [4e-8, 4e-8, 4e-8]]}, [Q1_DUR]),
    "duration with an empty arguments row": (
        "RfUnitaryDuration", 0, {Q1_DUR: [[], [2e-8]]}, [4e-8], [Q1_DUR], {Q1_DUR: [[], []]}, [Q1_DUR]),
    "amplitude sets the last value": (
        AMP, 0, {Q1_AMP: [["p", "q"], [0.3, 0.4]]}, [0.45], [Q1_AMP], {Q1_AMP: [["p", "q"], [0.3, 0.45]]}, [Q1_AMP]),
    "opt in goal order": (
        "RfUnitaryOPT", 0, {Q1_AMP: [[0, 0.5], [0, 1]]}, [0.5, 2e-10, 4.5e9], OPT_KEYS,
        {Q1_AMP: [[0, 0.5], [0, 0.5]], Q1_DRAG: 2e-10, Q1_FREQ: 4.5e9}, [Q1_AMP]),
}


@pytest.mark.parametrize("by_name", [False, True], ids=["by position", "by name"])
@pytest.mark.parametrize("name, level, config, x, keys, result, reads", FORMS.values(), ids=FORMS.keys())
def test_form(configure, name, level, config, x, keys, result, reads, by_name):
    fake = configure(config)
    tables_before = {key: value for key, value in config.items() if isinstance(value, list)}
    target = node(name, level)
    got = target.form(x=x, keys=keys) if by_name else target.form(x, keys)
    assert_same(got, result, "form")
    assert fake.reads == reads
    for key, table in tables_before.items():
        assert got[key] is table  # changed in place, not copied


def test_frequency_form_falls_back_along_the_instance_mro(configure, registry):
    configure({Q1_FREQ: 4.5e9})
    calls = []

    class Mixin(model.ScanNode):
        def form(self, x, keys):
            calls.append((x, keys))
            return "mixin"

    class Mixed(calgraph.RfUnitaryFreuqncy, Mixin):
        pass

    assert Mixed(calibration_level=0).form([1.0]) == "mixin"
    assert Mixed(calibration_level=13).form([5e6], [Q1_FREQ]) == {Q1_FREQ: 4.5e9}
    assert calls == [([1.0], None)]


def test_drag_init_hands_its_keywords_along_the_instance_mro(registry):
    seen = []

    class Spy(model.ScanNode):
        def __init__(self, **kw):
            seen.append(kw)
            super().__init__(**kw)

    class Watched(calgraph.RfUnitaryDRAG, Spy):
        pass

    made = Watched(calibration_level=1, qubit="Q1")
    assert seen == [{"calibration_level": 1, "qubit": "Q1"}]
    assert made.calibration_level == 1 and made.kwds == {"calibration_level": 1, "qubit": "Q1"}


def test_opt_form_failure_leaves_the_table_changed(configure):
    table = [[0, 0.5], [0, 1]]
    configure({Q1_AMP: table})
    with pytest.raises(IndexError):
        node("RfUnitaryOPT", 0).form([0.5, 2e-10], OPT_KEYS)
    assert table == [[0, 0.5], [0, 0.5]]


def test_form_reads_the_kernel_the_module_holds_at_call_time(monkeypatch):
    import velmora.kernel

    table = [[0, 0.5], [0, 1]]
    monkeypatch.setitem(vars(velmora.kernel), "get", {Q1_AMP: table}.__getitem__)
    assert node(AMP, 0).form([0.3], [Q1_AMP])[Q1_AMP] is table
    monkeypatch.setattr(calgraph, "kernel", types.SimpleNamespace(get={Q1_AMP: [[0], [0]]}.__getitem__))
    assert node(AMP, 0).form([0.3], [Q1_AMP]) == {Q1_AMP: [[0], [0.3]]}



class Logged:
    """A sequence that logs every item read and written into `log`, as "name[i]" and "name[i]="."""

    def __init__(self, name, items, log):
        self.name, self.items, self.log = name, items, log

    def __getitem__(self, i):
        self.log.append(f"{self.name}[{i}]")
        return self.items[i]

    def __setitem__(self, i, value):
        self.log.append(f"{self.name}[{i}]=")
        self.items[i] = value

    def __len__(self):
        self.log.append(f"len({self.name})")
        return len(self.items)


class Number:
    """A number that logs its subtractions and additions."""

    def __init__(self, value, log):
        self.value, self.log = value, log

    def __sub__(self, other):
        self.log.append("-")
        return Number(self.value - other, self.log)

    def __add__(self, other):
        self.log.append("+")
        return Number(self.value + (other.value if isinstance(other, Number) else other), self.log)


# The methods as written in Python, with the kernel the module holds.
def frequency_form(self, x, keys):
    return {keys[0]: self.get(keys[0]) - self.cali_cfg[self.calibration_level]["scanner_params"]["rotate"] + x[0]}


def duration_form(self, x, keys):
    ans = calgraph.kernel.get(keys[0])
    ans[1] = [x[0]] * len(ans[0])
    return {keys[0]: ans}


def amplitude_form(self, x, keys):
    ans = calgraph.kernel.get(keys[0])
    ans[1][-1] = x[0]
    return {keys[0]: ans}


def opt_form(self, x, keys):
    ans = calgraph.kernel.get(keys[0])
    ans[1][-1] = x[0]
    return {keys[0]: ans, keys[1]: x[1], keys[2]: x[2]}


# (class, level, the method in Python, the configured value of keys[0])
ORDERS = {
    "frequency at a Ramsey level": (FREQ, 13, frequency_form, lambda log: Number(4.5e9, log)),
    "duration": ("RfUnitaryDuration", 0, duration_form, lambda log: Logged("ans", [Logged("args", [0, 1], log), []], log)),
    "amplitude": (AMP, 0, amplitude_form, lambda log: Logged("ans", [[0], Logged("values", [0.3], log)], log)),
    "opt": ("RfUnitaryOPT", 0, opt_form, lambda log: Logged("ans", [[0], Logged("values", [0.3], log)], log)),
}


@pytest.mark.parametrize("name, level, plain, value", ORDERS.values(), ids=ORDERS.keys())
def test_form_reads_and_computes_in_the_order_of_its_python(configure, name, level, plain, value):
    def run(form):
        log = []
        configure({"k": value(log)})
        x = Logged("x", [Number(0.5, log), 2e-10, 4.5e9], log)
        keys = Logged("keys", ["k", Q1_DRAG, Q1_FREQ], log)
        return log, list(form(node(name, level), x, keys))

    assert run(getattr(calgraph, name).form) == run(plain)


ERRORS = {
    "frequency at a Ramsey level without keys": (
        lambda: node(FREQ, 10).form([1.0]), TypeError, "'NoneType' object is not subscriptable"),
    "frequency falls back with keys None": (
        lambda: node(FREQ, 1).form([1.0]), TypeError, "object of type 'NoneType' has no len()"),
    "duration without keys": (
        lambda: node("RfUnitaryDuration", 0).form([1.0]), TypeError, "'NoneType' object is not subscriptable"),
    "duration of a number": (
        lambda: node("RfUnitaryDuration", 0).form([1.0], [Q1_FREQ]), TypeError, "'float' object is not subscriptable"),
    "amplitude with an empty values row": (
        lambda: node(AMP, 0).form([0.4], ["empty"]), IndexError, "list assignment index out of range"),
    "amplitude with x empty": (lambda: node(AMP, 0).form([], [Q1_AMP]), IndexError, "list index out of range"),
    "opt with two values": (
        lambda: node("RfUnitaryOPT", 0).form([0.5, 2e-10], OPT_KEYS), IndexError, "list index out of range"),
    "key not configured": (lambda: node(AMP, 0).form([0.4], ["gate.nowhere"]), KeyError, "Key gate.nowhere not found"),
    "drag by position": (
        lambda: calgraph.RfUnitaryDRAG(1), TypeError,
        "RfUnitaryDRAG.__init__() takes exactly 0 positional arguments (1 given)"),
    "drag level not an int": (
        lambda: calgraph.RfUnitaryDRAG(calibration_level=True), TypeError,
        "Argument 'calibration_level' has incorrect type (expected int, got bool)"),
    "frequency without x": (
        lambda: node(FREQ, 0).form(), TypeError,
        "RfUnitaryFreuqncy.form() takes at least 1 positional argument (0 given)"),
    "frequency with three": (
        lambda: node(FREQ, 0).form(1, 2, 3), TypeError,
        "RfUnitaryFreuqncy.form() takes at most 2 positional arguments (3 given)"),
    "duration with three": (
        lambda: node("RfUnitaryDuration", 0).form(1, 2, 3), TypeError,
        "RfUnitaryDuration.form() takes at most 2 positional arguments (3 given)"),
    "amplitude without keys": (
        lambda: node(AMP, 0).form([1.0]), TypeError,
        "RfUnitaryAmplitude.form() takes exactly 2 positional arguments (1 given)"),
    "opt with three": (
        lambda: node("RfUnitaryOPT", 0).form(1, 2, 3), TypeError,
        "RfUnitaryOPT.form() takes exactly 2 positional arguments (3 given)"),
    "unknown keyword": (
        lambda: node(AMP, 0).form(x=[1.0], keys=[Q1_AMP], level=2), TypeError,
        "RfUnitaryAmplitude.form() got an unexpected keyword argument 'level'"),
    "unbound": (
        lambda: calgraph.RfUnitaryAmplitude.form(), TypeError,
        "unbound method RfUnitaryAmplitude.form() needs an argument"),
}


@pytest.mark.parametrize("call, error, text", ERRORS.values(), ids=ERRORS.keys())
def test_errors(configure, call, error, text):
    configure({Q1_AMP: [[0, 0.5], [0, 1]], Q1_FREQ: 4.5e9, "empty": [[], []]})
    with pytest.raises(error) as info:
        call()
    assert type(info.value) is error and info.value.args == (text,)
