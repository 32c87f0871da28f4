"""Constraint manager: writes through dotted keys, announcements of each key and its ancestors,
constraint items recomputed depth first, and the manager's life."""

import asyncio
import copy
import gc
import logging
import pickle
import threading
import weakref

import numpy as np
import pytest

from velmora.tessel_tools.core import _syncstore as ss
from velmora.tessel_tools.core._syncstore import ConsManager

LOGGER = "velmora.tessel_tools.core._syncstore"


class Node(dict):
    """A level of a configuration that records every write made into it."""

    def __init__(self, writes, items=()):
        super().__init__(items)
        self.writes = writes

    def __setitem__(self, key, value):
        self.writes.append((key, value))
        super().__setitem__(key, value)


def tree(d, writes):
    return Node(writes, {k: tree(v, writes) if isinstance(v, dict) else v for k, v in d.items()})


class Watch:
    """A receiver of our own on a manager's signal, for every sender: records each announcement
    with the keys the manager had recorded as changed at that moment."""

    def __init__(self, manager):
        self.manager = manager
        self.seen = []
        manager.sig.connect(self.receive)

    def receive(self, sender):
        self.seen.append(sender)

    def __call__(self):
        return self.seen


@pytest.fixture
def event_loop_set():
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    yield loop
    asyncio.set_event_loop(None)
    loop.close()


def make(d, items=(), **kw):
    writes = []
    container = tree(d, writes)
    manager = ConsManager(container, list(items), **kw)
    writes.clear()
    return manager, container, writes, Watch(manager)


BASE = {"a": {"b": {"c": 1}, "x": 5}, "k2": 0}


@pytest.mark.parametrize(
    "call, writes, announced",
    [
        (lambda m: m.set("k2", 7), [("k2", 7)], ["k2"]),
        (lambda m: m.set("a.b.c", 2), [("c", 2)], ["a.b.c", "a.b", "a"]),
        (lambda m: m.set("a.b.c", 1), [], []),
        (lambda m: m.set("a.b.c", 1, check=False), [("c", 1)], ["a.b.c", "a.b", "a"]),
        (lambda m: m.set("a.new", 3), [("new", 3)], ["a.new", "a"]),
        (lambda m: m.set("a.new", None), [], []),  # a missing leaf reads as None: nothing changes
        (lambda m: m.update({"a": {"b": {"c": 9}, "x": 6}}), [("c", 9), ("x", 6)], ["a.b.c", "a.b", "a", "a.x", "a"]),
        (lambda m: m.update({"a.x": 6, "k2": 0}), [("x", 6)], ["a.x", "a"]),
        (lambda m: m.update({"a": {"x": 6}}, check=False), [("x", 6)], ["a.x", "a"]),
    ],
)
def test_writes_and_announcements(call, writes, announced):
    manager, container, recorded, watch = make(BASE)
    assert call(manager) is None
    assert recorded == writes
    assert watch() == announced
    assert manager.key_changed == set(announced)


@pytest.mark.parametrize(
    "key, default, expected",
    [
        ("a.b.c", None, 1),
        ("a.b", None, {"c": 1}),
        ("a.missing.deeper", 7, 7),
        ("missing", None, None),
        ("k2", 5, 0),
    ],
)
def test_get(key, default, expected):
    manager, *_ = make(BASE)
    assert manager.get(key, default) == expected


def test_set_returns_what_set_reports_and_equal_values_are_skipped():
    manager, container, writes, watch = make(BASE)
    assert manager._set("a.x", 5) is False
    assert manager._set("a.x", 5, False) is True
    assert manager._set("a.x", 6) is True and watch() == []  # _set never announces


class GetSet:
    """A level that cannot be indexed, read and written through get and set."""

    def __init__(self, **values):
        self.values = values

    def get(self, key):
        return self.values.get(key)

    def set(self, key, value):
        self.values[key] = value


def test_levels_without_indexing_are_read_and_written_through_get_and_set():
    inner = GetSet(v=1)
    manager = ConsManager({"box": inner}, [(("box.v",), lambda v: v * 2, "box.w")])
    assert inner.values == {"v": 1, "w": 2}
    manager.set("box.v", 4)
    assert inner.values == {"v": 4, "w": 8}
    assert manager.get("box.w") == 8


K_ITEMS = [
    (("k1.k11", "k1.k12"), lambda a, b: a + b, "k2"),
    (("k3", "k4"), lambda a, b: (a, b), ("k5", "k6")),
]
K_TREE = {"k1": {"k11": 1, "k12": 2}, "k2": 0, "k3": 3, "k4": 4, "k5": 0, "k6": 0}


def test_initial_pass_and_later_writes():
    config = {"k1": {"k11": 1, "k12": 2}, "k2": 0, "k3": 3, "k4": 4, "k5": 0, "k6": 0}
    manager = ConsManager(config, K_ITEMS)
    assert (config["k2"], config["k5"], config["k6"]) == (3, 3, 4)
    assert manager.key_changed >= {"k1.k11", "k1.k12", "k1", "k3", "k4", "k2", "k5", "k6"}
    manager.set("k1.k11", 5)
    assert config["k2"] == 7
    untouched = dict(K_TREE, k1={"k11": 1, "k12": 2})
    ConsManager(untouched, K_ITEMS, init=False)
    assert (untouched["k2"], untouched["k5"], untouched["k6"]) == (0, 0, 0)


def test_the_manager_holds_what_construction_made():
    calls = []
    config = {"a": 1}
    manager = ConsManager(config, [[("a",), "lambda a: a + 1", "b"], ((), lambda: calls.append("never"), "c")])
    assert list(manager.__dict__) == ["container", "delimiter", "sig", "constrains", "key_changed", "subscribers"]
    assert manager.container is config and manager.delimiter == "."
    (deps, func, target), empty = manager.constrains
    assert deps == ("a",) and func(1) == 2 and target == "b" and type(empty) is tuple
    assert config == {"a": 1, "b": 2} and calls == []
    assert [s.__name__ for s in manager.subscribers] == ["subscriber", "subscriber"]
    assert type(manager.sig).__module__.startswith("blinker")


def test_items_reached_by_several_announcements_run_once_for_each():
    runs = []
    config = {"a": {"b": 0, "c": 0}, "total": 0}
    manager = ConsManager(config, [(("a",), lambda a: runs.append(dict(a)) or a["b"] + a["c"], "total")], init=False)
    manager.update({"a": {"b": 1, "c": 2}})
    assert runs == [{"b": 1, "c": 2}, {"b": 1, "c": 2}]  # "a" is announced after "a.b" and after "a.c"
    assert config["total"] == 3


def test_propagation_is_depth_first_before_the_key_is_recorded():
    seen = []
    config = {"a": 0, "b": 0, "c": 0}

    def f(a):
        seen.append(("f", set(manager.key_changed)))
        return a + 1

    def g(b):
        seen.append(("g", set(manager.key_changed)))
        return b + 1

    manager = ConsManager(config, [(("a",), f, "b"), (("b",), g, "c")], init=False)
    manager.set("a", 10)
    assert config == {"a": 10, "b": 11, "c": 12}
    assert seen == [("f", set()), ("g", set())]
    assert manager.key_changed == {"a", "b", "c"}


@pytest.mark.parametrize(
    "targets, func, expected",
    [
        ({"k5": 0, "k6": 0}, lambda a, b: (a, b, "surplus"), {"k5": 3, "k6": 4}),
        ({"k5": 0, "k6": 0}, lambda a, b: (a,), {"k5": 3, "k6": 0}),
        # a dictionary in the result is written key by key below its target
        ({"k5": {"deep": 0, "kept": 1}, "k6": 0}, lambda a, b: ({"deep": a}, b), {"k5": {"deep": 3, "kept": 1}, "k6": 4}),
    ],
)
def test_several_targets_are_paired_with_the_result(targets, func, expected):
    config = {"k3": 3, "k4": 4, **copy.deepcopy(targets)}
    ConsManager(config, [(("k3", "k4"), func, ("k5", "k6"))])
    assert {k: config[k] for k in ("k5", "k6")} == expected


def test_text_funcs_see_the_module_globals_and_the_constructor_locals():
    config = {"a": 2, "b": 0, "c": 0}
    manager = ConsManager(config, [
        (("a",), "lambda a: is_equal(a, 2)", "b"),
        (("a",), "(lambda n: lambda a: a * n)(len(_constrains))", "c"),  # one item taken so far
    ])
    assert config == {"a": 2, "b": True, "c": 2}
    assert manager.constrains[0][1].__name__ == "<lambda>"
    with pytest.raises(NameError, match="^name 'np' is not defined$"):  # the caller's names are not there
        ConsManager(config, [(("a",), "lambda a: np.sum(a)", "b")])


def test_a_warning_for_missing_dependencies(caplog):
    config = {"k1": {"k11": 1, "k12": 2}, "k2": 0}
    manager = ConsManager(config, K_ITEMS[:1])
    caplog.set_level(logging.WARNING, logger=LOGGER)
    manager.set("k1.k12", None)
    assert config["k2"] == 3
    assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records] == [
        (LOGGER, logging.WARNING, f"{LOGGER} WARNING: k1.k11 is 1, k1.k12 is None")
    ]
    caplog.clear()
    ConsManager({"k1": {"k12": 3}, "k2": 0}, K_ITEMS[:1])
    assert [r.getMessage() for r in caplog.records] == [f"{LOGGER} WARNING: k1.k11 is None, k1.k12 is 3"] * 2


@pytest.mark.parametrize("value", [np.array([1.0, 2.0]), np.array([]), np.zeros((2, 2))])
def test_array_valued_dependencies_run_their_items(value):
    config = {"v": value, "n": None, "size": -1}
    ConsManager(config, [(("v",), lambda v: v.size, "size")])
    assert config["size"] == value.size


def test_a_missing_dependency_beside_an_array_is_warned_about(caplog):
    caplog.set_level(logging.WARNING, logger=LOGGER)
    config = {"v": np.array([1, 2]), "size": -1}
    ConsManager(config, [(("v", "w"), lambda v, w: 0, "size")])
    assert config["size"] == -1
    assert caplog.records[0].getMessage() == f"{LOGGER} WARNING: v is [1 2], w is None"


def test_an_error_in_func_ends_the_chain():
    config = {"x": {"y": 0}, "out": 0}
    heard = []

    def on_x(sender):
        heard.append(sender)

    manager = ConsManager(config, [(("x.y",), lambda y: 1 / y, "out")], init=False)
    manager.sig.connect(on_x, sender="x")
    with pytest.raises(ZeroDivisionError):
        manager.set("x.y", 0, check=False)
    assert config == {"x": {"y": 0}, "out": 0}
    assert heard == [] and manager.key_changed == set()
    manager.set("x.y", 4)
    assert config["out"] == 0.25 and heard == ["x"]


@pytest.mark.filterwarnings("ignore:coroutine .* was never awaited:RuntimeWarning")
def test_coroutine_functions_run_to_their_end_on_the_current_loop(event_loop_set):
    async def double(v):
        await asyncio.sleep(0)
        return 2 * v

    config = {"a": 3, "b": 0}
    manager = ConsManager(config, [(("a",), double, "b")])
    assert config["b"] == 6

    async def inside_the_loop():
        manager.set("a", 5)

    with pytest.raises(RuntimeError, match="^This event loop is already running$"):
        event_loop_set.run_until_complete(inside_the_loop())
    assert config == {"a": 5, "b": 6}
    gc.collect()  # the coroutine that never ran


def test_coroutine_functions_need_an_event_loop_in_the_thread():
    async def double(v):
        return 2 * v

    manager = ConsManager({"a": 3, "b": 0}, [(("a",), double, "b")], init=False)
    errors = []

    def worker():
        try:
            manager.set("a", 4)
        except RuntimeError as exc:
            errors.append(str(exc))

    thread = threading.Thread(target=worker, name="no-loop")
    thread.start()
    thread.join(timeout=30)
    assert not thread.is_alive()
    assert errors == ["There is no current event loop in thread 'no-loop'."]


def test_subclasses_override_get_and_set_as_python_methods():
    calls = []

    class Loud(ConsManager):
        def get(self, key, default=None):
            calls.append(("get", key))
            return super().get(key, default)

        def _set(self, key, value, check=True):
            calls.append(("_set", key, value))
            return super()._set(key, value, check)

    config = {"a": 1, "b": 0}
    manager = Loud(config, [(("a",), lambda a: a + 1, "b")], init=False)
    manager.set("a", 2)
    assert calls == [("_set", "a", 2), ("get", "a"), ("_set", "b", 3)]
    assert config == {"a": 2, "b": 3}


def test_managers_copy_and_refuse_pickling_as_a_python_class_does():
    manager = ConsManager({"a": 1, "b": 0}, [(("a",), lambda a: a + 1, "b")])
    twin = copy.copy(manager)
    assert type(twin) is ConsManager and twin.__dict__ == manager.__dict__
    deep = copy.deepcopy(manager)
    assert deep.container == manager.container and deep.container is not manager.container
    with pytest.raises(TypeError, match="^cannot pickle"):
        pickle.dumps(manager)
    plain = ConsManager.__new__(ConsManager)
    plain.__dict__.update(container={"a": 1}, delimiter=".")
    back = pickle.loads(pickle.dumps(plain))
    assert type(back) is ConsManager and back.get("a") == 1


def test_receivers_go_with_the_subscribers_and_dropped_managers_are_freed():
    config = {"a": 1, "b": 0}
    manager = ConsManager(config, [(("a",), lambda a: a + 1, "b")])
    receiver = weakref.ref(manager.subscribers[0])
    manager.subscribers.clear()
    gc.collect()
    assert receiver() is None and not manager.sig.receivers
    manager.set("a", 5)
    assert config["b"] == 2

    dropped = ConsManager({"a": 1, "b": 0}, [(("a",), lambda a: a + 1, "b")])
    gone, its_receiver = weakref.ref(dropped), weakref.ref(dropped.subscribers[0])
    del dropped
    gc.collect()
    assert gone() is None and its_receiver() is None


def test_subscriber_factory():
    manager = ConsManager({"a": 1, "b": 0})
    receiver = ss._subscrib(("a",), lambda a: a * 3, "b", manager)
    assert receiver.__name__ == "subscriber" and receiver("ignored") is None
    assert manager.container["b"] == 3
    with pytest.raises(TypeError, match=r"^_subscrib\(\) takes exactly 4 positional arguments \(3 given\)$"):
        ss._subscrib(1, 2, 3)


ERRORS = [
    (lambda m: m.set("x.y", 1), AssertionError, "key 'x.y' not exist !"),
    (lambda m: m.set("a.b.c.d", 1), AttributeError, "'int' object has no attribute 'get'"),
    (lambda m: ConsManager({}, [(1, 2)]), ValueError, "not enough values to unpack (expected 3, got 2)"),
    (lambda m: ConsManager({}, [("a", "lambda:", "b")]), SyntaxError, "invalid syntax (<string>, line 1)"),
    (lambda m: ConsManager({"k3": 1, "k4": 2}, [(("k3", "k4"), lambda a, b: 3, ("k5", "k6"))]), TypeError,
     "'int' object is not iterable"),
    (lambda m: m.update(None), AttributeError, "'NoneType' object has no attribute 'items'"),
    (lambda m: ConsManager(), TypeError, "ConsManager.__init__() takes at least 1 positional argument (0 given)"),
]


@pytest.mark.parametrize("call, error, message", ERRORS)
def test_errors(call, error, message):
    manager, container, writes, _ = make(BASE)
    with pytest.raises(error) as info:
        call(manager)
    assert type(info.value) is error and str(info.value) == message
    assert writes == []


def test_missing_parents_without_assertions(run_child):
    out = run_child(
        """
        from velmora.tessel_tools.core._syncstore import ConsManager
        m = ConsManager({})
        for check in (True, False):
            try:
                m.set("x.y", 1, check)
            except AttributeError as exc:
                print(exc)
        """,
        "-O",
    )
    assert out == ["'NoneType' object has no attribute 'get'", "'NoneType' object has no attribute 'set'"]


def test_a_cycle_that_never_settles_ends_in_recursion_error(run_child):
    out = run_child(
        """
        import sys
        from velmora.tessel_tools.core._syncstore import ConsManager
        sys.setrecursionlimit(10**6)
        m = ConsManager({"a": 0, "b": 0}, [(("a",), lambda a: a + 1, "b"), (("b",), lambda b: b + 1, "a")], init=False)
        try:
            m.set("a", 1)
        except RecursionError:
            print("RecursionError", m.get("a") > 100)
        """
    )
    assert out == ["RecursionError True"]


def test_module_globals_in_order_under_both_import_names():
    import tessel_tools.core._syncstore as alias

    assert alias is ss
    assert [n for n in vars(ss) if not n.startswith("__")] == [
        "is_equal", "flatten_dict", "Signal", "asyncio", "logging", "log", "ConsManager", "_subscrib"]
    assert ss.log.name == LOGGER and ss.ConsManager.__module__ == LOGGER
    from blinker import Signal
    from velmora.tessel_tools.core._nesttools import flatten_dict
    from velmora.tessel_tools.core._samecheck import is_equal

    assert (ss.Signal, ss.flatten_dict, ss.is_equal, ss.asyncio) == (Signal, flatten_dict, is_equal, asyncio)


def test_globals_are_looked_up_at_call_time(monkeypatch):
    config = {"a": 1, "b": 0}
    manager = ConsManager(config, [(("a",), lambda a: a, "b")], init=False)
    monkeypatch.setattr(ss, "is_equal", lambda new, old: True)  # every value now counts as unchanged
    manager.set("a", 2)
    assert config == {"a": 1, "b": 0}
    monkeypatch.setattr(ss, "flatten_dict", lambda d, sep: {"a": 9})
    monkeypatch.setattr(ss, "is_equal", lambda new, old: False)
    manager.update({"anything": 0})
    assert config == {"a": 9, "b": 9}


def test_the_signal_is_wired_as_blinker_wires_it():
    from blinker import Signal

    ran = []
    config = {"a": 1, "b": 0, "c": 0}
    manager = ConsManager(config, [(("a",), lambda a: ran.append("f") or a, "b"),
                                   (("a", "b"), lambda a, b: ran.append("g") or a + b, "c")], init=False)
    reference = Signal()
    for receiver, deps in zip(manager.subscribers, (("a",), ("a", "b"))):
        for key in deps:
            reference.connect(receiver, sender=key)
    assert manager.sig._by_sender == reference._by_sender
    assert manager.sig._by_receiver == reference._by_receiver
    assert {k: r() for k, r in manager.sig.receivers.items()} == {k: r() for k, r in reference.receivers.items()}
    manager.sig.disconnect(manager.subscribers[0])
    manager.set("a", 2)
    assert ran == ["g"] and config == {"a": 2, "b": 0, "c": 2}
    with manager.sig.muted():
        manager.set("a", 3)
    assert ran == ["g"]


def test_receivers_of_every_kind_on_the_signal():
    manager = ConsManager({"a": 1})
    heard = []

    def strong(sender):
        heard.append(("strong", sender))

    manager.sig.connect(strong, sender="a", weak=False)
    manager.set("a", 2)
    assert heard == [("strong", "a")]

    async def coroutine(sender):
        return sender

    manager.sig.connect(coroutine, sender="a")
    with pytest.raises(RuntimeError, match="^Cannot send to a coroutine function.$"):
        manager.set("a", 3)
