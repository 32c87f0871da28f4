"""Flattening and restoring nested dictionaries, and checking them against templates."""

import copy
import inspect

import pytest

from velmora.tessel_tools.core import _nesttools as nt
from velmora.tessel_tools.core._nesttools import check_dict_template, flatten_dict, restore_dict


class Sub(dict):
    pass


class Text(str):
    pass


class Key:
    """A key that is not text but can be joined with `+` from either side."""

    def __init__(self, name):
        self.name = name

    def __add__(self, other):
        return Key(f"{self.name}+{other}")

    def __radd__(self, other):
        return Key(f"{other}+{self.name}")

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        return isinstance(other, Key) and other.name == self.name

    def __repr__(self):
        return f"Key({self.name!r})"


NESTED = {"a": {"b": 1, "c": {"d": 2}}, "e": 3}


@pytest.mark.parametrize(
    "d, args, expected",
    [
        (NESTED, (), [("a.b", 1), ("a.c.d", 2), ("e", 3)]),
        (NESTED, (".", 1), [("a.b", 1), ("a.c", {"d": 2}), ("e", 3)]),
        (NESTED, (".", 0), [("a", {"b": 1, "c": {"d": 2}}), ("e", 3)]),
        (NESTED, (".", -5), [("a", {"b": 1, "c": {"d": 2}}), ("e", 3)]),
        (NESTED, ("/",), [("a/b", 1), ("a/c/d", 2), ("e", 3)]),
        (NESTED, ("::",), [("a::b", 1), ("a::c::d", 2), ("e", 3)]),
        ({"a": {}}, (), [("a", {})]),
        ({"a": {"b": {}}}, (), [("a.b", {})]),
        ({}, (), []),
        # Later entries win, and keep the place of the first.
        ({"a.b": 1, "a": {"b": 2}, "z": 0}, (), [("a.b", 2), ("z", 0)]),
        ({"a": {"b": 2}, "a.b": 1}, (), [("a.b", 1)]),
        ({"a": {"b.c": 1, "b": {"c": 2}, "x": 3}}, (), [("a.b.c", 2), ("a.x", 3)]),
        # Top-level leaves keep any key; branches of derived dict types open like dicts.
        ({1: "x", (2, 3): {}, "q": Sub(r=Sub(s=1))}, (), [(1, "x"), ((2, 3), {}), ("q.r.s", 1)]),
        ({"é": {"中": {"k": 1}}, "x": {"y": 2}}, ("→",), [("é→中→k", 1), ("x→y", 2)]),
        # Levels that are not plain integers are compared with 0 and lowered by 1 all the same.
        (NESTED, (".", 1.5), [("a.b", 1), ("a.c.d", 2), ("e", 3)]),
        (NESTED, (".", 0.5), [("a.b", 1), ("a.c", {"d": 2}), ("e", 3)]),
        (NESTED, (".", 2**80), [("a.b", 1), ("a.c.d", 2), ("e", 3)]),
        ({"a": 1}, (".", None), [("a", 1)]),
        # Keys joined by their own `+`.
        ({Key("k"): {"z": 1, Key("q"): 2}}, (), [(Key("k+.+z"), 1), (Key("k+.+Key('q')"), 2)]),
    ],
)
def test_flatten_dict(d, args, expected):
    before = copy.deepcopy(d)
    assert list(flatten_dict(d, *args).items()) == expected
    assert d == before


def test_flatten_dict_accepts_any_mapping_with_items():
    class Pairs:
        def items(self):
            return [["a", {"b": 1}], ("c", 2)]

    assert flatten_dict(Pairs()) == {"a.b": 1, "c": 2}


def test_flatten_dict_keeps_the_callers_objects():
    inner, empty, leaf = {"d": 2}, {}, [1]
    flat = flatten_dict({"a": {"c": inner, "e": empty, "l": leaf}}, level=1)
    assert flat["a.c"] is inner and flat["a.e"] is empty and flat["a.l"] is leaf
    assert flatten_dict({"a": {"e": empty}})["a.e"] is empty


@pytest.mark.parametrize(
    "d, args, error, message",
    [
        ({1: {"b": 2}}, (), TypeError, "unsupported operand type(s) for +: 'int' and 'str'"),
        ({"a": {1: 2}}, (), TypeError, 'can only concatenate str (not "int") to str'),
        # The branch beneath is flattened before its own key is joined.
        ({1: {"b": {2: {"c": 1}}}}, (), TypeError, "unsupported operand type(s) for +: 'int' and 'str'"),
        ({"a": {"b": 1}}, (5,), TypeError, 'can only concatenate str (not "int") to str'),
        ({"a": {"b": 1}}, (".", None), TypeError, "'>' not supported between instances of 'NoneType' and 'int'"),
        ([1], (), AttributeError, "'list' object has no attribute 'items'"),
        (None, (), AttributeError, "'NoneType' object has no attribute 'items'"),
    ],
)
def test_flatten_dict_errors(d, args, error, message):
    with pytest.raises(error) as info:
        flatten_dict(d, *args)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "items, message",
    [
        ([("a", 1, 2)], "too many values to unpack (expected 2)"),
        ([("a",)], "not enough values to unpack (expected 2, got 1)"),
        (["abc"], "too many values to unpack (expected 2)"),
    ],
)
def test_flatten_dict_unpacks_items_like_the_interpreter(items, message):
    class Pairs:
        def items(self):
            return items

    with pytest.raises(ValueError) as info:
        flatten_dict(Pairs())
    assert str(info.value) == message
    with pytest.raises(TypeError, match="cannot unpack non-iterable int object"):
        flatten_dict(type("P", (), {"items": lambda self: [5]})())


def test_flatten_dict_fails_when_the_dictionary_changes_underneath():
    d = {}

    class Grow(Key):
        def __radd__(self, other):
            d["new"] = 1
            return "x"

    d["a"] = {Grow("g"): 1}
    d["b"] = {"c": 2}
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        flatten_dict(d)


def test_deep_or_cyclic_input_raises_recursion_error():
    deep = leaf = {}
    for _ in range(100_000):
        leaf["k"] = {}
        leaf = leaf["k"]
    leaf["x"] = 1
    with pytest.raises(RecursionError):
        flatten_dict(deep, ".", 10**9)
    cyclic = {}
    cyclic["a"] = cyclic
    with pytest.raises(RecursionError):
        flatten_dict(cyclic, ".", 10**9)
    # The default level bounds the walk: 100 levels are opened, the rest is kept whole.
    ((key, value),) = flatten_dict(cyclic).items()
    assert key == ".".join(["a"] * 101) and value is cyclic


def test_module_function_replacements_take_effect(monkeypatch):
    calls = []

    def spy(d, *args):
        calls.append(args)
        return original(d, *args)

    original = nt.flatten_dict
    monkeypatch.setattr(nt, "flatten_dict", spy)
    assert original({"a": {"b": {"c": 1}}}) == {"a.b.c": 1}
    assert calls == [(".", 99), (".", 98)]
    calls.clear()
    assert nt.check_dict_template({"a": {"b": 1}}, {"a": {}}) is False
    assert calls == [(), (".", 99), ()]


@pytest.mark.parametrize(
    "flat, args, expected",
    [
        ({"a.b": 1, "a.c": 2, "d": 3}, (), {"a": {"b": 1, "c": 2}, "d": 3}),
        ({"a..b": 1}, (), {"a": {"": {"b": 1}}}),
        ({".a.": 1}, (), {"": {"a": {"": 1}}}),
        ({"": 1}, (), {"": 1}),
        ({"a.b": 1, "a": 2}, (), {"a": 2}),
        ({"a/b": 1, "a.b": 2}, ("/",), {"a": {"b": 1}, "a.b": 2}),
        ({"a::b::c": 1, "a::x": 2}, ("::",), {"a": {"b": {"c": 1}, "x": 2}}),
        ({"é.中.k": 1, "é.中.j": 2, "é.x": 3}, (), {"é": {"中": {"k": 1, "j": 2}, "x": 3}}),
        ({"a b.c": 1}, (None,), {"a": {"b.c": 1}}),
        # Walks that return to a branch after leaving it, and keys that replace a branch
        # the key before them walked through.
        ({"a.b.c": 1, "a.x": 2, "a.b.d": 3}, (), {"a": {"b": {"c": 1, "d": 3}, "x": 2}}),
        ({"a.b.c": 1, "a.b": 5, "a.d": 2}, (), {"a": {"b": 5, "d": 2}}),
        ({"a.b.c": 1, "a.b": {}, "a.b.d": 2}, (), {"a": {"b": {"d": 2}}}),
        ({Text("q.r"): 1, "q.s": 2, Text("q.t.u"): 3}, (), {"q": {"r": 1, "s": 2, "t": {"u": 3}}}),
    ],
)
def test_restore_dict(flat, args, expected):
    restored = restore_dict(flat, *args)
    assert restored == expected
    assert repr(restored) == repr(expected)  # the same order at every level


def test_restore_dict_writes_into_dictionaries_the_caller_handed_in():
    empty = {}
    assert restore_dict({"a": empty, "a.b": 1}) == {"a": {"b": 1}}
    assert empty == {"b": 1}
    replaced = {}
    restored = restore_dict({"a.b.c": 1, "a.b": replaced, "a.b.d": 2, "a.b.e.f": 3})
    assert restored["a"]["b"] is replaced and replaced == {"d": 2, "e": {"f": 3}}


def test_restore_dict_uses_the_keys_own_split_and_the_values_own_methods():
    class Path(str):
        def split(self, sep):
            return ["X", "Y"]

    class Store(dict):
        def update(self, other):
            super().update({k.upper(): v for k, v in other.items()})

    assert restore_dict({Path("q"): 1, "X.Z": 2}) == {"X": {"Y": 1, "Z": 2}}
    assert restore_dict({"a": Store(), "a.b": 1}) == {"a": {"B": 1}}


@pytest.mark.parametrize(
    "flat, args, error, message",
    [
        ({"a": 2, "a.b": 1}, (), AttributeError, "'int' object has no attribute 'update'"),
        ({"a": 2, "a.b.c": 1}, (), AttributeError, "'int' object has no attribute 'setdefault'"),
        ({"a.b.c": 1, "a.b": 5, "a.b.x": 2}, (), AttributeError, "'int' object has no attribute 'update'"),
        ({1: 2}, (), AttributeError, "'int' object has no attribute 'split'"),
        ({"a": 1}, ("",), ValueError, "empty separator"),
        ({"a": 1}, (5,), TypeError, "must be str or None, not int"),
        ([("a", 1)], (), AttributeError, "'list' object has no attribute 'items'"),
    ],
)
def test_restore_dict_errors(flat, args, error, message):
    with pytest.raises(error) as info:
        restore_dict(flat, *args)
    assert str(info.value) == message


def test_restore_dict_fails_when_the_dictionary_changes_underneath():
    flat = {}

    class Grow(str):
        def split(self, sep):
            flat["z"] = 0
            return ["g"]

    flat.update({"a.b": 1, Grow("g"): 2, "c": 3})
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        restore_dict(flat)


def test_round_trip():
    deep = {"d": 1}
    tree = {
        "Q0": {"f01": 4.5e9, "drive": {"amp": 0.5, "wave": {"kind": "gauss", "extra": {}}}},
        "Q1": {"f01": 4.6e9, "drive": {"amp": 0.4, "wave": {"kind": "drag", "deep": deep}}},
        "empty": {},
        "top": [1, 2],
    }
    assert restore_dict(flatten_dict(tree)) == tree
    assert restore_dict(flatten_dict(tree, "/"), "/") == tree
    again = restore_dict(flatten_dict(tree, ".", 3))
    assert again == tree and again["Q1"]["drive"]["wave"]["deep"] is deep


@pytest.mark.parametrize(
    "d, template, expected",
    [
        ({"a": {"b": 1, "c": 2}}, {"a": {"b": 0}}, True),
        ({"a": 1}, {"a": {"b": 0}}, False),
        ({"a": {"b": 1}}, {"a": {}}, False),  # the template's empty dict is a leaf key
        ({"a": {"b": 1}}, {}, True),
        ({}, {}, True),
        ({"a.b": 1}, {"a": {"b": 0}}, True),  # flat keys are compared, not paths
        ({"x": 1}, {"a": 1, "b": 2}, False),
    ],
)
def test_check_dict_template(d, template, expected):
    assert check_dict_template(d, template) is expected
    assert check_dict_template(template=template, d=d) is expected


def test_public_interface():
    assert nt.__all__ == ["flatten_dict", "restore_dict"]
    assert str(inspect.signature(flatten_dict)) == "(d, symbol='.', level=100)"
    assert str(inspect.signature(restore_dict)) == "(d, symbol='.')"
    assert str(inspect.signature(check_dict_template)) == "(d, template)"
    assert flatten_dict(d={"a": {"b": 1}}, symbol="_", level=1) == {"a_b": 1}
    assert restore_dict(d={"a_b": 1}, symbol="_") == {"a": {"b": 1}}
    assert flatten_dict.__doc__.splitlines()[0] == "将多层字典压平为一层"
    assert "level: 压平字典的级数，0为不做操作，默认100级" in flatten_dict.__doc__
    assert restore_dict.__doc__ == "上面 flatten_dict 函数的逆过程，将压平的字典还原"
    assert check_dict_template.__doc__ == "检查字典d是否包含模板字典template中所有的关键字"
    with pytest.raises(TypeError, match=r"flatten_dict\(\) takes at most 3 positional arguments \(4 given\)"):
        flatten_dict({}, ".", 1, 2)
