"""Deep equality of values, arrays and containers of arrays."""

import collections
import inspect
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from velmora.tessel_tools.core import _samecheck as sc
from velmora.tessel_tools.core._samecheck import assert_equal, is_equal

A12 = np.array([1, 2])


def a12():
    """A fresh [1, 2] array: `==` of containers takes the same object as equal without asking it."""
    return np.array([1, 2])


class Tagged(np.ndarray):
    """An array type derived from NumPy's."""


class Eq:
    """A value whose `==` raises the error it is given."""

    def __init__(self, error):
        self.error = error

    def __eq__(self, other):
        raise self.error

    __hash__ = object.__hash__


@pytest.mark.parametrize(
    "v1, v2, expected",
    [
        (1, 1.0, True),
        ([1, 2], (1, 2), False),
        ({"a": 1}, {"a": 1}, True),
        (None, 0, False),
        (float("nan"), float("nan"), False),
        ("x", "x", True),
        (A12, np.array([1, 2]), True),
        (A12, [1, 2], True),
        ([1, 2], A12, True),
        (np.zeros(3), 0, True),
        (0, np.zeros(3), True),
        (np.float64(2.0), 2, True),
        (A12, np.array([1, 2, 3]), False),
        (np.array([np.nan]), np.array([np.nan]), False),
        ({"a": A12}, {"a": np.array([1, 2])}, True),
        ({"a": A12}, {"a": np.array([1, 3])}, False),
        ({"a": A12, "b": [A12, {"c": (A12, 1)}]}, {"a": a12(), "b": [a12(), {"c": (a12(), 1)}]}, True),
        ({"a": A12, "b": [A12, {"c": (A12, 1)}]}, {"a": a12(), "b": [a12(), {"c": (a12(), 2)}]}, False),
        ({"a": A12}, [a12()], False),
        ([A12, 3], (A12, 3), False),  # a list never equals a tuple
        (collections.OrderedDict(a=A12, b=1), {"b": 1, "a": a12()}, True),
        (collections.UserList([A12]), [a12()], False),  # not a list: its == decides
        (np.array([[1, 2]]).view(Tagged), np.array([[1, 2]]), True),
        (np.array([[1, 2]]).view(Tagged), np.array([1, 2]).view(Tagged), False),
    ],
)
def test_is_equal(v1, v2, expected):
    assert is_equal(v1, v2) is expected
    assert is_equal(v2=v2, v1=v1) is expected


# Beyond what `==` says: arrays of different shapes differ, an empty array equals only another
# empty value, and collections of different lengths differ.
@pytest.mark.parametrize(
    "v1, v2, expected",
    [
        (np.array([1.0]), np.ones(3), False),
        (np.ones(3), np.array([1.0]), False),
        (np.array(1), np.array([1]), False),
        (np.ones((2, 3)), np.ones(3), False),
        (np.zeros((0, 3)), np.zeros(0), False),
        (np.array([]), np.array([]), True),
        (np.zeros((0, 2)), np.zeros((0, 2)), True),
        (np.array([]), 5, False),
        (5, np.array([]), False),
        (np.ones(1), [], False),
        (np.array([]), [], True),
        ({"a": np.array([1.0])}, {"a": np.ones(3)}, False),
        ((A12,), (a12(), 5), False),
        ([A12, 5], [a12()], False),
        ([A12], [a12(), a12()], False),
        ({"k": [A12, A12]}, {"k": [a12()]}, False),
        # Broadcasting against scalars and lists stays.
        (np.ones((2, 2)), 1.0, True),
        (np.ones((2, 2)), [1, 1], True),
    ],
)
def test_shapes_sizes_and_lengths_must_agree(v1, v2, expected):
    assert is_equal(v1, v2) is expected


def as_dtype(values, dtype):
    return np.array(values).astype(dtype)


# Arrays of one shape and element type, compared element by element with the interpreter's
# and NumPy's equality rules.
@pytest.mark.parametrize(
    "v1, v2, expected",
    [
        (np.arange(6.0), np.arange(6.0), True),
        (np.array([0.0, -0.0]), np.array([-0.0, 0.0]), True),
        (np.array([1.0, np.nan]), np.array([1.0, np.nan]), False),
        (np.array([1.0, np.inf]), np.array([1.0, np.inf]), True),
        (np.arange(4, dtype=np.float32), np.arange(4, dtype=np.float32), True),
        (np.arange(4, dtype=np.float32), as_dtype([0, 1, 2, 3.5], np.float32), False),
        (np.arange(4, dtype=np.longdouble), np.arange(4, dtype=np.longdouble), True),
        (np.array([1 + 2j, 3j]), np.array([1 + 2j, 3j]), True),
        (np.array([1 + 2j, 3j]), np.array([1 + 2j, 3]), False),
        (np.array([complex(0, np.nan)]), np.array([complex(0, np.nan)]), False),
        (as_dtype([1 + 2j], np.complex64), as_dtype([1 + 2j], np.complex64), True),
        (np.arange(5, dtype=np.int8), np.arange(5, dtype=np.int8), True),
        (np.arange(5, dtype=np.uint64), np.arange(1, 6, dtype=np.uint64), False),
        (np.array([True, False]), np.array([True, False]), True),
        (np.array([True, False]), np.array([True, True]), False),
        (np.array([2, 0], np.uint8).view(bool), np.array([True, False]), True),
        (np.arange(3.0), np.arange(3), True),  # mixed element types
        (np.arange(6.0).reshape(2, 3).T, np.arange(6.0).reshape(2, 3).T.copy(), True),  # strided
        (np.arange(6.0)[::2], np.array([0.0, 2.0, 4.0]), True),
        (np.arange(6.0)[::2], np.array([0.0, 2.0, 5.0]), False),
        (np.arange(3.0).astype(">f8"), np.arange(3.0), True),
        (np.arange(3.0).astype(">f8"), np.arange(3.0).astype(">f8"), True),
        (np.arange(3, dtype=np.float16), np.arange(3, dtype=np.float16), True),
        (np.array(["a", "bc"]), np.array(["a", "bc"]), True),
        (np.array(["a", "bc"]), np.array(["a", "b"]), False),
        (np.array([1, "x"], dtype=object), np.array([1, "x"], dtype=object), True),
        (np.array([1, "x"], dtype=object), np.array([1, "y"], dtype=object), False),
        (np.array(["2024-01-01"], dtype="M8[D]"), np.array(["2024-01-01"], dtype="M8[D]"), True),
        (np.zeros(2, "i8,f8"), np.zeros(2, "i8,f8"), True),
        (np.array(3.0), np.array(3.0), True),
        (np.array(3.0), np.array(4.0), False),
    ],
)
def test_arrays_element_by_element(v1, v2, expected):
    assert is_equal(v1, v2) is expected
    assert is_equal([v1, v1], [v2, v2]) is expected  # the same through the structural walk


@pytest.mark.parametrize(
    "v1, v2, message",
    [
        ({"a": A12, "b": 1}, {"a": a12(), "c": 1}, "keys not equal !"),
        # `==` of the dicts stops at the missing key before it meets an array.
        ({"b": 1, "a": A12}, {"c": 1, "a": a12()}, ""),
        ({"a": A12, "b": 1}, {"a": a12(), "b": 1, "c": 2}, ""),
        ([A12, 3], [a12(), 4], ""),
        ({"a": [A12, {"x": A12, "z": 1}]}, {"a": [a12(), {"x": a12(), "y": 1}]}, "keys not equal !"),
        ({"a": [A12, {"x": A12}]}, {"a": [a12(), {"y": a12()}]}, ""),
        (1, 2, ""),
        (A12, np.array([1, 3]), ""),
    ],
)
def test_assert_equal_raises_at_the_first_difference(v1, v2, message):
    with pytest.raises(AssertionError) as info:
        assert_equal(v1, v2)
    assert str(info.value) == message
    assert is_equal(v1, v2) is False


def test_assert_equal_returns_none_and_chains_the_value_error():
    assert assert_equal({"a": A12}, {"a": a12()}) is None
    with pytest.raises(AssertionError) as info:
        assert_equal({"a": A12, "b": 1}, {"a": a12(), "c": 1})
    assert isinstance(info.value.__context__, ValueError)
    assert "truth value of an array" in str(info.value.__context__)


def test_errors_of_a_values_own_comparison():
    # An AssertionError from `==` is an answer; other errors reach the caller.
    assert is_equal(Eq(AssertionError("no")), 1) is False
    with pytest.raises(AssertionError, match="no"):
        assert_equal(Eq(AssertionError("no")), 1)
    with pytest.raises(TypeError, match="refused"):
        is_equal(Eq(TypeError("refused")), 1)
    with pytest.raises(TypeError, match="refused"):
        is_equal({"a": A12, "b": Eq(TypeError("refused"))}, {"a": a12(), "b": 1})
    with pytest.raises(KeyboardInterrupt):
        is_equal(Eq(KeyboardInterrupt()), 1)
    # A ValueError from `==` leads to the structural walk, where plain values differ.
    assert is_equal(Eq(ValueError("ambiguous")), 1) is False
    assert is_equal([Eq(ValueError("ambiguous"))], [Eq(ValueError("ambiguous"))]) is False


def test_sets_and_derived_collections_are_walked_item_by_item():
    class Items(list):
        pass

    assert is_equal(Items([A12, 1]), [a12(), 1]) is True
    assert is_equal(Items([A12, 1]), (a12(), 2)) is False
    assert is_equal({1, 2}, {2, 1}) is True
    assert is_equal([{1, 2}, A12], [{2, 1}, a12()]) is True


def test_comparisons_are_never_skipped_under_optimisation():
    script = """
        import numpy as np
        from velmora.tessel_tools.core._samecheck import assert_equal, is_equal
        print(is_equal({"a": np.ones(2)}, {"a": np.zeros(2)}), is_equal([np.ones(2)], [np.ones(2)]))
        try:
            assert_equal(1, 2)
        except AssertionError:
            print("raised")
    """
    out = subprocess.run([sys.executable, "-O", "-c", textwrap.dedent(script)], capture_output=True, text=True,
                         check=True, timeout=60)
    assert out.stdout == "False True\nraised\n"


def test_module_function_replacements_take_effect(monkeypatch):
    seen = []
    original = sc.assert_equal

    def spy(v1, v2):
        seen.append((type(v1).__name__, type(v2).__name__))
        return original(v1, v2)

    monkeypatch.setattr(sc, "assert_equal", spy)
    assert is_equal([A12, {"k": A12}], [a12(), {"k": a12()}]) is True
    assert seen == [("list", "list"), ("ndarray", "ndarray"), ("dict", "dict"), ("ndarray", "ndarray")]
    monkeypatch.setattr(sc, "assert_equal", lambda v1, v2: None)
    assert is_equal(1, 2) is True


def test_self_referencing_input_raises_recursion_error():
    a, b = [A12], [a12()]
    a.append(a)
    b.append(b)
    with pytest.raises(RecursionError):
        is_equal(a, b)
    d1, d2 = {"x": A12}, {"x": a12()}
    d1["self"], d2["self"] = d1, d2
    with pytest.raises(RecursionError):
        assert_equal(d1, d2)


def test_deep_input_raises_recursion_error_even_with_a_raised_limit():
    script = """
        import sys
        import numpy as np
        from velmora.tessel_tools.core._samecheck import is_equal

        def deep(n):
            top = level = []
            for _ in range(n):
                level.append(np.array([1, 2]))
                level.append([])
                level = level[-1]
            return top

        for limit in (1000, 10**6):
            sys.setrecursionlimit(limit)
            try:
                is_equal(deep(200_000), deep(200_000))
            except RecursionError:
                print("RecursionError")
    """
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "RecursionError\nRecursionError\n"


def test_public_interface():
    assert sc.__all__ == ["is_equal", "assert_equal"]
    assert sc.np is np
    assert str(inspect.signature(is_equal)) == "(v1, v2)"
    assert str(inspect.signature(assert_equal)) == "(v1, v2)"
    assert is_equal.__doc__ == "深入地比较v1,v2是否相等"
    assert assert_equal.__doc__ == "断言v1,v2相等"
    with pytest.raises(TypeError, match=r"is_equal\(\) takes exactly 2 positional arguments \(1 given\)"):
        is_equal(1)
