"""Cartesian sweep iterator: points, order, laziness, errors and the generator protocol."""

import collections.abc
import gc
import inspect
import itertools
import subprocess
import sys
import textwrap
import weakref

import numpy as np
import pytest

from velmora.tessel_tools.core import _sweeps
from velmora.tessel_tools.core._sweeps import CartesianSweepIterator


def reference(sweep_config={}, sweep_setting={}):  # noqa: B006 - shared read-only defaults, as documented
    for combo in itertools.product(*sweep_setting.values()):
        point = {}
        for key, value in zip(sweep_setting.keys(), combo):
            point[sweep_config[key]["addr"]] = value
        yield point


class Recorded(dict):
    """A dict that writes every read of its items, keys and values to a shared log."""

    def __init__(self, log, name, items):
        super().__init__(items)
        self.log, self.name = log, name

    def __getitem__(self, key):
        self.log.append((self.name, "item", key))
        return super().__getitem__(key)

    def keys(self):
        self.log.append((self.name, "keys"))
        return super().keys()

    def values(self):
        self.log.append((self.name, "values"))
        return super().values()


def recorded(config, setting):
    """The same sweep as recording mappings, and the log they write to."""
    log = []
    entries = {k: Recorded(log, k, v) if isinstance(v, dict) else v for k, v in config.items()}
    return Recorded(log, "config", entries), Recorded(log, "setting", setting), log


EXAMPLE_CONFIG = {"name": "Rabi", "Time": {"addr": "q.t", "unit": "a.u."}, "Amplitude": {"addr": "q.amp"}}
EXAMPLE_SETTING = {"Time": [0, 1], "Amplitude": [5, 6, 7]}


def run(make, config, setting, record):
    """Every point `make` yields, then the error that ended it (or None), and the reads it made
    (when `record`; plain dicts otherwise)."""
    config, setting, log = recorded(config, setting) if record else (config, setting, [])
    gen = make(config, setting)
    reads_at_call = list(log)
    points, error = [], None
    try:
        for point in gen:
            points.append(point)
    except Exception as e:  # compared with the reference's error
        error = (type(e), e.args)
    return reads_at_call, points, error, log, list(gen)


# Each case makes its (sweep_config, sweep_setting) afresh, as one-shot iterators are read once.
CASES = {
    "two axes, last fastest": lambda: (EXAMPLE_CONFIG, EXAMPLE_SETTING),
    "three axes with arrays": lambda: (
        {"a": {"addr": "x"}, "b": {"addr": "y"}, "c": {"addr": "z"}},
        {"a": np.linspace(0, 3, 4), "b": np.array([1, 2]), "c": range(3)},
    ),
    "no axes": lambda: ({}, {}),
    "an empty axis looks nothing up": lambda: ({}, {"Time": [0, 1], "Amplitude": []}),
    "two variables share an address": lambda: ({"a": {"addr": "x"}, "b": {"addr": "x"}}, {"a": [1, 2], "b": [3]}),
    "iterables read whole": lambda: (
        {"a": {"addr": "x"}, "b": {"addr": "y"}}, {"a": iter([1, 2]), "b": (c for c in "pq")}
    ),
    "missing variable entry": lambda: ({"Time": {"addr": "q.t"}}, EXAMPLE_SETTING),
    "entry without addr": lambda: ({"Time": {"addr": "q.t"}, "Amplitude": {"unit": "V"}}, EXAMPLE_SETTING),
    "value not iterable": lambda: (EXAMPLE_CONFIG, {"Time": [0, 1], "Amplitude": 5}),
    "unhashable address": lambda: ({"a": {"addr": ["x"]}}, {"a": [1]}),
    "tuple key missing": lambda: ({}, {(1, 2): [1]}),
}


@pytest.mark.parametrize("record", [True, False], ids=["recorded", "plain dicts"])
@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_points_errors_and_reads_match_the_plain_generator(case, record):
    reads_at_call, points, error, log, after = run(CartesianSweepIterator, *case(), record)
    assert reads_at_call == []  # the call itself reads nothing
    assert after == []  # finished once exhausted or failed
    assert (points, error, log) == run(reference, *case(), record)[1:4]


def test_example_order_and_defaults():
    assert list(CartesianSweepIterator(EXAMPLE_CONFIG, EXAMPLE_SETTING)) == [
        {"q.t": 0, "q.amp": 5}, {"q.t": 0, "q.amp": 6}, {"q.t": 0, "q.amp": 7},
        {"q.t": 1, "q.amp": 5}, {"q.t": 1, "q.amp": 6}, {"q.t": 1, "q.amp": 7},
    ]
    assert list(CartesianSweepIterator()) == [{}]
    assert list(CartesianSweepIterator(sweep_setting={"a": [1]}, sweep_config={"a": {"addr": "k"}})) == [{"k": 1}]
    assert list(CartesianSweepIterator()) == [{}]  # the shared defaults stay empty


def test_setting_that_changes_size_while_a_point_is_made():
    def outcome(make):
        setting = {"a": [1], "b": [2]}

        class GrowsSetting:
            def __hash__(self):
                setting["c"] = [3]
                return 0

        try:
            return list(make({"a": {"addr": GrowsSetting()}, "b": {"addr": "y"}}, setting))
        except RuntimeError as e:
            return str(e)

    assert outcome(CartesianSweepIterator) == outcome(reference) == "dictionary changed size during iteration"


def test_every_point_is_a_new_dictionary():
    gen = CartesianSweepIterator(EXAMPLE_CONFIG, EXAMPLE_SETTING)
    first = next(gen)
    first["q.amp"] = "changed"
    first["extra"] = 1
    second = next(gen)
    assert second == {"q.t": 0, "q.amp": 6} and second is not first


def test_config_is_read_for_every_point():
    config = {"a": {"addr": "x"}}
    gen = CartesianSweepIterator(config, {"a": [1, 2]})
    assert next(gen) == {"x": 1}
    config["a"] = {"addr": "y"}
    assert next(gen) == {"y": 2}


@pytest.mark.parametrize(
    "config, setting, error",
    [
        ({}, {"Time": [0, 1]}, KeyError("Time")),
        ({}, {(1, 2): [0]}, KeyError((1, 2))),
        ({"a": {"unit": "V"}}, {"a": [0]}, KeyError("addr")),
        ({"a": {"addr": ["x"]}}, {"a": [0]}, TypeError("unhashable type: 'list'")),
        ({"a": {"addr": "x"}}, {"a": None}, TypeError("'NoneType' object is not iterable")),
        ({}, [("a", [0])], AttributeError("'list' object has no attribute 'values'")),
    ],
)
def test_errors_come_from_the_first_request_and_finish_it(config, setting, error):
    gen = CartesianSweepIterator(config, setting)
    with pytest.raises(type(error)) as info:
        next(gen)
    assert info.value.args == error.args
    with pytest.raises(StopIteration):
        next(gen)


def test_generator_protocol():
    gen = CartesianSweepIterator(EXAMPLE_CONFIG, EXAMPLE_SETTING)
    assert isinstance(gen, collections.abc.Generator)
    assert repr(gen).startswith("<generator object CartesianSweepIterator at ")
    with pytest.raises(TypeError, match="can't send non-None value to a just-started generator"):
        gen.send(1)
    assert gen.send(None) == {"q.t": 0, "q.amp": 5}
    assert gen.send("ignored") == {"q.t": 0, "q.amp": 6}
    with pytest.raises(ValueError, match="^stop$"):
        gen.throw(ValueError("stop"))
    assert list(gen) == []

    gen = CartesianSweepIterator(EXAMPLE_CONFIG, EXAMPLE_SETTING)
    next(gen)
    assert gen.close() is None
    assert list(gen) == []


def test_reentry_from_its_own_input_is_refused():
    class Reenters:
        def __iter__(self):
            return iter([next(gen)])

    gen = CartesianSweepIterator({"a": {"addr": "x"}}, {"a": Reenters()})
    with pytest.raises(ValueError, match="^generator already executing$"):
        next(gen)
    assert list(gen) == []


def test_self_referencing_and_deep_values_pass_through():
    cyclic = {}
    cyclic["self"] = cyclic
    deep = []
    for _ in range(100_000):
        deep = [deep]
    config = {"a": {"addr": "x"}, "b": {"addr": "y"}}
    config["c"] = config
    (point,) = CartesianSweepIterator(config, {"a": [cyclic], "b": [deep]})
    assert point["x"] is cyclic and point["y"] is deep


def test_generator_kept_alive_only_by_its_input_is_collected():
    class Marker:
        pass

    config = {"a": {"addr": "x"}, "marker": Marker()}
    gen = CartesianSweepIterator(config, {"a": [1, 2]})
    next(gen)
    config["gen"] = gen  # a cycle through the generator's input
    watch = weakref.ref(config["marker"])
    del config, gen
    gc.collect()
    assert watch() is None


def test_product_is_looked_up_at_the_first_request(monkeypatch):
    calls = []

    class FakeItertools:
        @staticmethod
        def product(*axes):
            calls.append(axes)
            return iter([(9,)])

    gen = CartesianSweepIterator({"a": {"addr": "x"}}, {"a": [1, 2]})
    monkeypatch.setattr(_sweeps, "itertools", FakeItertools)
    assert list(gen) == [{"x": 9}]
    assert calls == [([1, 2],)]


def test_signature_and_documentation():
    assert str(inspect.signature(CartesianSweepIterator)) == "(sweep_config={}, sweep_setting={})"
    assert CartesianSweepIterator.__doc__.startswith("Cartesian迭代函数，返回一个生成器")
    with pytest.raises(TypeError, match=r"^CartesianSweepIterator\(\) takes at most 2 positional arguments \(3 given\)$"):
        CartesianSweepIterator({}, {}, {})
    with pytest.raises(TypeError, match="^CartesianSweepIterator\\(\\) got an unexpected keyword argument 'config'$"):
        CartesianSweepIterator(config={})


@pytest.mark.parametrize("first, second", [("velmora.tessel_tools", "tessel_tools"),
                                           ("tessel_tools", "velmora.tessel_tools")])
def test_both_import_names_reach_one_module(first, second):
    script = f"""
        import importlib
        a = importlib.import_module("{first}.core._sweeps")
        b = importlib.import_module("{second}.core._sweeps")
        if a is not b or a.CartesianSweepIterator is not b.CartesianSweepIterator:
            raise SystemExit("two modules")
        if list(b.CartesianSweepIterator({{"t": {{"addr": "q"}}}}, {{"t": [1]}})) != [{{"q": 1}}]:
            raise SystemExit("wrong points")
    """
    subprocess.run([sys.executable, "-c", textwrap.dedent(script)], check=True, timeout=60)
