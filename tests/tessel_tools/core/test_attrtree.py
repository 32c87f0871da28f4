"""Attribute trees: levels reached as attributes or dotted keys, writes to existing leaves; and the
constrained tree that recomputes derived keys through its signal."""

import copy
import gc
import logging
import pickle
import weakref

import numpy as np
import pytest

from velmora.tessel_tools.core import _attrtree as at
from velmora.tessel_tools.core._attrtree import attrtree, cons_attrtree

LOGGER = "velmora.tessel_tools.core._attrtree"


@pytest.fixture
def t():
    return attrtree({"a": {"b": 1}, "c": [{"d": 2}], "e": None})


def test_levels_are_trees_and_leaves_are_shared(t):
    source = {"a": {"b": 1}, "c": [{"d": 2}]}
    tree = attrtree(source)
    assert type(tree.a) is attrtree and tree.a.b == 1
    assert type(tree.c) is list and tree.c is source["c"] and type(tree.c[0]) is dict
    back = tree.todict()
    assert back == source and back["c"] is source["c"] and back is not source
    source["new"] = 1  # levels are rebuilt: later keys of the source do not reach the tree
    assert tree.get("new") is None
    assert list(tree.__dict__) == ["a", "c"]


def test_a_tree_made_from_a_tree_has_its_own_levels():
    first = attrtree({"a": {"b": 1}, "l": [1]})
    second = attrtree(first)
    first.a.z = 5
    first.l.append(2)
    assert second.get("a.z") is None and second.l == [1, 2]


@pytest.mark.parametrize(
    "keys, kw, expected",
    [
        ("a.b", {}, 1),
        (["a", "b"], {}, 1),
        (("a", "b"), {}, 1),
        ("a.x", {}, None),
        ("a.x", {"default": 7}, 7),
        ("a.b.c", {"default": 7}, 7),  # a leaf before the last level
        ("", {"default": 7}, 7),
        ("a/b", {"splitsymbol": "/"}, 1),
        ("e", {"default": 7}, None),  # a stored None is a value
    ],
)
def test_get(t, keys, kw, expected):
    assert t.get(keys, **kw) == expected


def test_get_resolves_operations_and_built_in_attributes_as_attributes(t):
    assert t.get([]) is t
    assert t.get("keys") == t.keys and t.get("a.__class__") is attrtree
    assert t["a.b"] == 1 and t["a.x"] is None


@pytest.mark.parametrize(
    "call, result, value",
    [
        (lambda t: t.set("a.b", 5), True, 5),
        (lambda t: t.set("a.b", 1, check=True), False, 1),
        (lambda t: t.set("a.b", 1), True, 1),
        (lambda t: t.set("a.b", 2, True), True, 2),
        (lambda t: t.set(["a", "b"], 3), True, 3),
        (lambda t: t.set("a/b", 4, True, "/"), True, 4),
        (lambda t: t.set("a.nothing", None, check=True), False, 1),  # a missing leaf reads as None
        (lambda t: t.set("x.y.z", None, check=True), False, 1),
        (lambda t: t.__setitem__("a.b", 6), True, 6),
    ],
)
def test_set(t, call, result, value):
    assert call(t) is result
    assert t.a.b == value


def test_a_dictionary_written_as_a_value_stays_a_dictionary(t):
    plain = {"z": 1}
    t.set("a", plain)
    assert t.a is plain and t.get("a.z") is None and t.todict()["a"] is plain


def test_keys_are_stored_whatever_they_are():
    tree = attrtree({"x.y": 1, 3: "three", "not an identifier": 2, "get": 7, "keys": 8})
    assert list(attrtree.keys(tree)) == ["x.y", 3, "not an identifier", "get", "keys"]
    assert tree.todict() == {"x.y": 1, 3: "three", "not an identifier": 2, "get": 7, "keys": 8}
    assert attrtree.get(tree, "x.y", "default") == "default"
    assert attrtree.get(tree, ["x.y"]) == 1 and attrtree.get(tree, ["not an identifier"]) == 2
    with pytest.raises(TypeError, match="^attribute name must be string, not 'int'$"):
        attrtree.get(tree, [3])
    # data named as an operation hides the operation on that level, item access included
    assert tree.get == 7 and tree.keys == 8
    with pytest.raises(TypeError, match="^'int' object is not callable$"):
        tree["x.y"]


def test_new_attributes_are_keys_that_set_accepts(t):
    t.a.fresh = 1
    assert t.set("a.fresh", 2) is True and t.todict()["a"] == {"b": 1, "fresh": 2}
    assert list(t.values())[1] == [{"d": 2}] and dict(t.items())["e"] is None


ERRORS = [
    (lambda t: attrtree([1, 2]), AssertionError, "not dict! [1, 2]"),
    (lambda t: t.set("a.x", 1), AssertionError, "关键词 x 不存在!"),
    (lambda t: t.set("x.y", 1), AttributeError, "'attrtree' object has no attribute 'x'"),
    (lambda t: t.set("x.y", 1, True), AttributeError, "'attrtree' object has no attribute 'x'"),
    (lambda t: t.set([], 1), IndexError, "list index out of range"),
    (lambda t: t.set(["a", 3], 1), TypeError, "attribute name must be string, not 'int'"),
    (lambda t: t.set(5, 1), TypeError, "'int' object is not subscriptable"),
    (lambda t: t.get("a.b", splitsymbol=""), ValueError, "empty separator"),
    (lambda t: t.get(5), TypeError, "'int' object is not iterable"),
    (lambda t: t.get(), TypeError, "attrtree.get() takes at least 1 positional argument (0 given)"),
    (lambda t: attrtree(), TypeError, "attrtree.__init__() takes exactly 1 positional argument (0 given)"),
]


@pytest.mark.parametrize("call, error, message", ERRORS)
def test_errors(t, call, error, message):
    before = t.todict()
    with pytest.raises(error) as info:
        call(t)
    assert type(info.value) is error and str(info.value) == message
    assert t.todict() == before


def test_subclasses_that_redefine_get_and_set_change_item_access():
    calls = []

    class Logged(attrtree):
        def get(self, keys, default=None, splitsymbol="."):
            calls.append(("get", keys))
            return super().get(keys, default, splitsymbol)

        def set(self, keys, value, check=False, splitsymbol="."):
            calls.append(("set", keys, value))
            return super().set(keys, value, check, splitsymbol)

    tree = Logged({"a": {"b": 1}})
    assert type(tree.a) is attrtree  # nested levels are plain trees
    assert tree["a.b"] == 1
    tree["a.b"] = 2
    assert tree.set("a.b", 2, check=True) is False  # the check reads through the override
    assert calls == [("get", "a.b"), ("set", "a.b", 2), ("set", "a.b", 2), ("get", "a.b")]


def test_trees_copy_deepcopy_and_pickle_as_python_instances(t):
    shallow = copy.copy(t)
    assert shallow.__dict__ == t.__dict__ and shallow.a is t.a
    deep = copy.deepcopy(t)
    assert deep.todict() == t.todict() and deep.a is not t.a and deep.c is not t.c
    back = pickle.loads(pickle.dumps(t))
    assert type(back) is attrtree and back.todict() == t.todict()


def test_self_referencing_input_ends_in_recursion_error():
    loop = {}
    loop["me"] = loop
    with pytest.raises(RecursionError):
        attrtree(loop)
    tree = attrtree({"a": 1})
    tree.me = tree
    with pytest.raises(RecursionError):
        tree.todict()


def test_the_class_and_module_are_as_a_class_statement_makes_them():
    import tessel_tools.core._attrtree as alias

    assert alias is at
    assert [n for n in vars(at) if not n.startswith("__")] == [
        "is_equal", "Signal", "logging", "log", "attrtree", "cons_attrtree", "_subscrib"]
    assert at.__all__ == ["attrtree", "cons_attrtree"] and at.log.name == LOGGER
    assert list(attrtree.__dict__)[2:11] == ["__init__", "__getitem__", "__setitem__", "keys", "values", "items",
                                           "todict", "get", "set"]
    assert attrtree.__bases__ == (object,) and cons_attrtree.__bases__ == (attrtree,)
    assert list(cons_attrtree.__dict__)[1:8] == ["__init__", "_cons_attrtree__init_cons", "__getattr__", "todict",
                                                "set", "get", "update"]
    assert attrtree.__doc__ and attrtree.__module__ == LOGGER
    from velmora.tessel_tools.core._samecheck import is_equal

    assert at.is_equal is is_equal


# --- the constrained tree -------------------------------------------------------------------------

K_TREE = {"k1": {"k11": 1, "k12": 2}, "k2": 0, "k3": 3, "k4": 4, "k5": 0, "k6": 0}


def k_items(runs=None):
    def pair(a, b):
        if runs is not None:
            runs.append((a, b))
        return a, b

    return [(("k1.k11", "k1.k12"), lambda a, b: a + b, "k2"), (("k3", "k4"), pair, ("k5", "k6"))]


def values_of(holder):
    return {k: holder.get(k) for k in ("k2", "k5", "k6")}


@pytest.mark.parametrize("init, expected", [(True, {"k2": 3, "k5": 3, "k6": 4}), (False, {"k2": 0, "k5": 0, "k6": 0})])
def test_the_initial_pass(init, expected):
    holder = cons_attrtree(copy.deepcopy(K_TREE), k_items(), init=init)
    assert values_of(holder) == expected
    assert holder.set("k1.k11", 5) is True and holder.k2 == 7


def test_writes_and_what_they_recompute():
    runs = []
    holder = cons_attrtree(copy.deepcopy(K_TREE), k_items(runs))
    runs.clear()
    assert holder.set("k1.k11", 1) is False and holder.k2 == 3
    holder.k1.k11 = 0  # through the inner tree: nothing is recomputed
    assert holder.set("k1.k11", 1, check=False) is True and holder.k2 == 3
    holder.update({"k3": 30, "k4": 40})
    assert runs == [(30, 40), (30, 40)] and values_of(holder)["k5"] == 30
    assert holder.set(["k1", "k11"], 9) is True and holder.k2 == 3  # sent under the list itself
    holder["k1.k11"] = 10
    assert holder.k2 == 12 and holder["nothing"] is None


def test_attribute_reads_on_the_holder():
    holder = cons_attrtree(copy.deepcopy(K_TREE), k_items())
    assert holder.k2 == 3 and holder.nothing is None and holder.k1.k11 == 1 and hasattr(holder, "anything")
    with pytest.raises(AttributeError, match="^'attrtree' object has no attribute 'nothing'$"):
        holder.k1.nothing
    assert list(holder.keys()) == ["_cons_attrtree__attrtree_instance", "sig", "constrains", "subscribers"]
    assert holder.todict() == {"k1": {"k11": 1, "k12": 2}, "k2": 3, "k3": 3, "k4": 4, "k5": 3, "k6": 4}
    holder.extra = 1
    assert "extra" in holder.__dict__ and holder.get("extra") is None


def test_a_missing_dependency_is_warned_about(caplog):
    holder = cons_attrtree(copy.deepcopy(K_TREE), k_items())
    caplog.set_level(logging.WARNING, logger=LOGGER)
    holder.set("k1.k12", None)
    assert holder.k2 == 3
    assert [(r.name, r.getMessage()) for r in caplog.records] == [(LOGGER, "WARNING: k1.k11 is 1, k1.k12 is None")]


@pytest.mark.parametrize("value", [np.array([1.0, 2.0]), np.array([])])
def test_array_valued_dependencies_run_their_items(value):
    holder = cons_attrtree({"v": value, "size": -1}, [(("v",), lambda v: v.size, "size")])
    assert holder.size == value.size


@pytest.mark.parametrize(
    "func, expected",
    [
        (lambda a, b: (a, b, "surplus"), {"k5": 3, "k6": 4}),
        (lambda a, b: (a,), {"k5": 3, "k6": 0}),
    ],
)
def test_several_targets_are_paired_with_the_result(func, expected):
    holder = cons_attrtree(copy.deepcopy(K_TREE), [(("k3", "k4"), func, ("k5", "k6"))])
    assert {k: holder.get(k) for k in ("k5", "k6")} == expected


def test_items_that_are_never_or_wrongly_triggered():
    holder = cons_attrtree({"a": 1, "b": 0}, [((), lambda: 1 / 0, "b"), (("a",), "lambda a: a", "b")], init=False)
    with pytest.raises(TypeError, match="^'str' object is not callable$"):
        holder.set("a", 2)
    assert holder.b == 0
    first, second = cons_attrtree({}), cons_attrtree({})
    assert first.constrains is second.constrains == []
    with pytest.raises(ValueError, match=r"^not enough values to unpack \(expected 3, got 2\)$"):
        cons_attrtree({}, [(1, 2)])


def test_a_failing_item_stops_the_signal_and_keeps_earlier_writes():
    holder = cons_attrtree({"a": 1, "b": 0, "c": 0}, [(("a",), lambda a: a + 1, "b"), (("b",), lambda b: 1 / 0, "c")],
                           init=False)
    with pytest.raises(ZeroDivisionError):
        holder.set("a", 5)
    assert (holder.a, holder.b, holder.c) == (5, 6, 0)
    with pytest.raises(AssertionError, match="^关键词 missing 不存在!$"):
        cons_attrtree({"a": 1}, [(("a",), lambda a: a, "missing")])


def test_holders_share_a_tree_and_stack_on_each_other():
    tree = attrtree(copy.deepcopy(K_TREE))
    holder = cons_attrtree(tree, k_items())
    assert tree.k2 == 3
    holder.set("k1.k11", 5)
    assert tree.k2 == 7
    tree.set("k1.k11", 6)  # on the shared tree directly: nothing is recomputed
    assert holder.k2 == 7

    order = []
    outer = cons_attrtree(holder, [(("k2",), lambda k2: order.append(k2) or k2 * 10, "k6")])
    order.clear()
    outer.set("k1.k12", 10)  # runs the inner holder's item, then the outer one's
    assert holder.k2 == 16 and order == [] and outer.get("k6") == 70  # from the outer holder's initial pass
    outer.set("k2", 1)
    assert order == [1] and tree.k6 == 10


def test_subclasses_that_redefine_get_and_set():
    class Doubling(cons_attrtree):
        def get(self, k, default=None):
            value = super().get(k, default)
            return value * 2 if isinstance(value, int) else value

    holder = Doubling({"a": 1, "b": 0}, [(("a",), lambda a: a, "b")])
    assert holder.todict() == {"a": 1, "b": 2} and holder["a"] == 2


def test_holders_copy_and_deepcopy_and_refuse_pickling_as_python_instances():
    holder = cons_attrtree(copy.deepcopy(K_TREE), k_items())
    twin = copy.copy(holder)
    assert type(twin) is cons_attrtree and twin.__dict__ == holder.__dict__
    twin.set("k1.k11", 5)  # the copy shares the tree and the signal, and with them the wiring
    assert holder.k2 == 7
    deep = copy.deepcopy(holder)
    assert deep.todict() == holder.todict() and deep.get("k1") is not holder.get("k1")
    with pytest.raises(TypeError, match="^cannot pickle"):
        pickle.dumps(holder)
    bare = cons_attrtree.__new__(cons_attrtree)
    with pytest.raises(AttributeError, match="^'cons_attrtree' object has no attribute 'anything'$"):
        bare.anything


def test_receivers_go_with_the_subscribers_and_dropped_holders_are_freed():
    holder = cons_attrtree({"a": 1, "b": 0}, [(("a",), lambda a: a + 1, "b")])
    receiver = weakref.ref(holder.subscribers[0])
    holder.subscribers.clear()
    gc.collect()
    assert receiver() is None and not holder.sig.receivers
    holder.set("a", 5)
    assert holder.b == 2

    dropped = cons_attrtree({"a": 1, "b": 0}, [(("a",), lambda a: a + 1, "b")])
    gone = weakref.ref(dropped)
    del dropped
    gc.collect()
    assert gone() is None


def test_subscriber_factory():
    holder = cons_attrtree({"a": 2, "b": 0, "c": 0})
    single = at._subscrib(("a",), lambda a: a * 3, "b", holder)
    several = at._subscrib(("a",), lambda a: (a, a), ["b", "c"], holder)
    assert single.__name__ == several.__name__ == "subscriber"
    single("anything")
    several("anything")
    assert holder.todict() == {"a": 2, "b": 2, "c": 2}


def test_without_assertions_the_checks_are_skipped(run_child):
    out = run_child(
        """
        from velmora.tessel_tools.core._attrtree import attrtree
        try:
            attrtree([1])
        except AttributeError as exc:
            print(exc)
        tree = attrtree({"a": {"b": 1}})
        print(tree.set("a.new", 2), tree.todict())
        """,
        "-O",
    )
    assert out == ["'list' object has no attribute 'items'", "True {'a': {'b': 1, 'new': 2}}"]


def test_a_cycle_that_never_settles_ends_in_recursion_error(run_child):
    out = run_child(
        """
        import sys
        from velmora.tessel_tools.core._attrtree import cons_attrtree
        sys.setrecursionlimit(10**6)
        holder = cons_attrtree({"a": 0, "b": 0}, [(("a",), lambda a: a + 1, "b"), (("b",), lambda b: b + 1, "a")],
                               init=False)
        try:
            holder.set("a", 1)
        except RecursionError:
            print("RecursionError", holder.a > 100)
        """
    )
    assert out == ["RecursionError True"]
