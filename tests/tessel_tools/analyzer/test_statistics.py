"""Goodness-of-fit statistics: worked values, argument rules, and bit-identity with the NumPy
expressions on every kind of input (float64 arrays are summed here, everything else by NumPy)."""

import inspect
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest

from velmora.tessel_tools.analyzer import statistics as st

# The expressions the functions stand for, in plain Python.


def ones(y, weights):
    return np.ones_like(y) if weights is None else weights


def sse(y, y_fit, weights=None):
    weights = ones(y, weights)
    return np.sum((y - y_fit) ** 2 * weights)


def mse(y, y_fit, weights=None):
    weights = ones(y, weights)
    return np.sum((y - y_fit) ** 2 * weights) / y.size


def rmse(y, y_fit, weights=None):
    weights = ones(y, weights)
    return np.sqrt(np.sum((y - y_fit) ** 2 * weights) / y.size)


def ssr(y, y_fit, weights=None):
    weights = ones(y, weights)
    return np.sum((np.mean(y) - y_fit) ** 2 * weights)


def sst(y, weights=None):
    weights = ones(y, weights)
    return np.sum((np.mean(y) - y) ** 2 * weights)


def r2(y, y_fit, weights=None, p=1, mode="adjust"):
    n = y.size
    weights = ones(y, weights)
    SSE = np.sum((y - y_fit) ** 2 * weights)
    SST = np.sum((np.mean(y) - y) ** 2 * weights)
    if mode == "original":
        return 1 - SSE / SST
    return 1 - ((SSE * (n - 1)) / SST) / ((n - p) - 1)


def r2_original(y, y_fit, weights=None):
    return r2(y, y_fit, weights, mode="original")


def st_r2_original(y, y_fit, weights=None):
    return st.get_R2(y, y_fit, weights, mode="original")


PAIRS = {
    "get_SSE": (st.get_SSE, sse),
    "get_MSE": (st.get_MSE, mse),
    "get_RMSE": (st.get_RMSE, rmse),
    "get_SSR": (st.get_SSR, ssr),
    "get_R2": (st.get_R2, r2),
    "get_R2 original": (st_r2_original, r2_original),
}
SST_PAIR = (st.get_SST, sst)


def test_module_surface():
    import typing

    import tessel_tools.analyzer.statistics

    assert tessel_tools.analyzer.statistics is st
    assert st.__all__ == ["get_SSE", "get_MSE", "get_RMSE", "get_SSR", "get_SST", "get_R2"]
    assert st.np is np and st.Literal is typing.Literal and st.Optional is typing.Optional
    assert str(inspect.signature(st.get_R2)) == "(y, y_fit, weights=None, p=1, mode='adjust')"
    assert str(inspect.signature(st.get_SST)) == "(y, weights=None)"


Y = np.array([1.0, 2.0, 3.0, 4.0])
FIT = np.array([1.1, 1.9, 3.2, 3.8])
W = np.array([1.0, 1.0, 1.0, 2.0])


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda: st.get_SSE(Y, FIT), 0.1),
        (lambda: st.get_MSE(Y, FIT), 0.025),
        (lambda: st.get_RMSE(Y, FIT), 0.15811388300841897),
        (lambda: st.get_SST(Y), 5.0),
        (lambda: st.get_SSR(Y, FIT), 4.5),
        (lambda: st.get_R2(Y, FIT, mode="original"), 0.98),
        (lambda: st.get_R2(Y, FIT), 0.97),
        (lambda: st.get_R2(Y, FIT, p=2), 0.94),
        (lambda: st.get_SSE(Y, FIT, W), 0.14),
        (lambda: st.get_SST(Y, W), 7.25),  # the mean stays unweighted: 2.5
        (lambda: st.get_SST(Y, weights=W), 7.25),
        (lambda: st.get_SSR(Y, FIT, weights=W), 1.96 + 0.36 + 0.49 + 2 * 1.69),
    ],
)
def test_worked_values(call, expected):
    result = call()
    assert type(result) is np.float64
    assert result == pytest.approx(expected, rel=1e-12)


class Counted:
    """Weights that count how often they are multiplied in."""

    __array_ufunc__ = None  # arrays hand `array * weights` over to __rmul__

    def __init__(self, values):
        self.values, self.uses = values, 0

    def __rmul__(self, other):
        self.uses += 1
        return other * self.values


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda: st.get_R2(Y, FIT, p=1.0), TypeError, "Argument 'p' has incorrect type (expected int, got float)"),
        (lambda: st.get_R2(Y, FIT, None, True), TypeError, "Argument 'p' has incorrect type (expected int, got bool)"),
        (lambda: st.get_R2(Y, FIT, p=None), TypeError, "Argument 'p' has incorrect type (expected int, got NoneType)"),
        (lambda: st.get_R2(Y, FIT, p=np.int64(1)), TypeError,
         "Argument 'p' has incorrect type (expected int, got numpy.int64)"),
        (lambda: st.get_R2([1.0, 2.0], object()), AttributeError, "'list' object has no attribute 'size'"),
        (lambda: st.get_MSE([1.0, 2.0], np.array([1.0, 2.0])), AttributeError, "'list' object has no attribute 'size'"),
        (lambda: st.get_SST(Y, W, W), TypeError, "get_SST() takes at most 2 positional arguments (3 given)"),
        (lambda: st.get_SST(Y, y_fit=Y), TypeError, "get_SST() got an unexpected keyword argument 'y_fit'"),
        (lambda: st.get_SSE(Y), TypeError, "get_SSE() takes at least 2 positional arguments (1 given)"),
        (lambda: st.get_R2(Y, FIT, mode="Original"), AssertionError, "this mode is not supported."),
    ],
)
def test_errors(call, error, text):
    with pytest.raises(error) as info:
        call()
    assert type(info.value) is error and str(info.value) == text


def test_mode_checked_after_both_sums():
    weights = Counted(np.ones(4))
    with pytest.raises(AssertionError):
        st.get_R2(Y, FIT, weights, mode="Original")
    assert weights.uses == 2


def test_mode_assertion_skipped_under_optimize():
    script = textwrap.dedent("""
        import numpy as np
        from velmora.tessel_tools.analyzer import statistics as st
        y, f = np.array([1.0, 2.0, 3.0, 4.0]), np.array([1.1, 1.9, 3.2, 3.8])
        got = st.get_R2(y, f, mode="Original")
        if got != st.get_R2(y, f, mode="adjust"):
            raise SystemExit(f"unexpected {got!r}")
    """)
    done = subprocess.run([sys.executable, "-O", "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr


# ------------------------------------------------------------------------------------------------
# Bit-identity with the NumPy expressions


def outcome(fn, *args):
    """What a call gives: its result (or the exception type and text) and the warnings it raised."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result = fn(*args)
        except Exception as e:  # compared between the two sides
            result = (type(e), str(e))
    return result, [(w.category, str(w.message)) for w in caught]


def same(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, tuple):
        return a == b
    return bool(np.array_equal(a, b, equal_nan=True)) and np.signbit(a) == np.signbit(b)


def check_both(pair, *args):
    ours, reference = (outcome(fn, *args) for fn in pair)
    assert same(ours[0], reference[0]), (ours, reference)
    assert ours[1] == reference[1]


SIZES = [0, 1, 7, 8, 9, 127, 128, 129, 1000, 100_000]


def data(n, seed):
    rng = np.random.default_rng(seed)
    y = rng.normal(size=n) * 10.0 ** rng.integers(-4, 4, size=n)
    return y, y + rng.normal(size=n), rng.random(n)


@pytest.mark.parametrize("n", SIZES)
@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "weighted"])
@pytest.mark.parametrize("name", PAIRS)
def test_float64_arrays_match_numpy(name, weighted, n):
    y, y_fit, w = data(n, n)
    check_both(PAIRS[name], y, y_fit, w if weighted else None)


@pytest.mark.parametrize("n", SIZES)
@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "weighted"])
def test_sst_matches_numpy(weighted, n):
    y, _, w = data(n, n + 1)
    check_both(SST_PAIR, y, w if weighted else None)


def masked(values):
    return np.ma.masked_array(values, mask=np.arange(values.size) % 3 == 0)


BASE_Y, BASE_FIT, BASE_W = data(300, 99)
# (y, y_fit, weights) built from the base data; every kind outside the fast road included
INPUTS = {
    "2-D": lambda: (BASE_Y.reshape(20, 15), BASE_FIT.reshape(20, 15), BASE_W.reshape(20, 15)),
    "Fortran order": lambda: tuple(np.asfortranarray(a.reshape(20, 15)) for a in (BASE_Y, BASE_FIT, BASE_W)),
    "strided view": lambda: (BASE_Y[::2], BASE_FIT[::2], BASE_W[::2]),
    "contiguous view": lambda: (BASE_Y[10:200], BASE_FIT[10:200], BASE_W[10:200]),
    "float32": lambda: (BASE_Y.astype(np.float32), BASE_FIT.astype(np.float32), None),
    "int": lambda: (np.arange(50), np.arange(50)[::-1], np.arange(50) % 3),
    "masked": lambda: (masked(BASE_Y), BASE_FIT, None),
    "scalar y_fit": lambda: (BASE_Y, 0.5, None),
    "broadcast weights": lambda: (BASE_Y, BASE_FIT, np.float64(2.0)),
    "big-endian": lambda: (BASE_Y.astype(">f8"), BASE_FIT, None),
    "list y_fit": lambda: (BASE_Y[:5], list(BASE_FIT[:5]), None),
    "NaN": lambda: (np.where(np.arange(300) == 7, np.nan, BASE_Y), BASE_FIT, None),
    "infinity in y": lambda: (np.where(np.arange(300) == 7, np.inf, BASE_Y), BASE_FIT, None),
    "infinity on both sides": lambda: (np.full(10, np.inf), np.full(10, np.inf), None),
    "infinity times zero weight": lambda: (np.full(10, np.inf), np.zeros(10), np.zeros(10)),
    "overflowing squares": lambda: (np.full(10, 1e200), np.zeros(10), None),
    "overflowing sum": lambda: (np.full(300, 1e154), np.zeros(300), None),
    "underflow": lambda: (np.full(10, 1e-200), np.zeros(10), None),
    "negative zero": lambda: (np.zeros(9), np.zeros(9), np.full(9, -1.0)),
    "constant y": lambda: (np.full(12, 3.0), BASE_FIT[:12], None),
    "two points": lambda: (BASE_Y[:2].copy(), BASE_FIT[:2].copy(), None),
}


@pytest.mark.parametrize("kind", INPUTS)
@pytest.mark.parametrize("name", PAIRS)
def test_every_input_kind_matches_numpy(name, kind):
    check_both(PAIRS[name], *INPUTS[kind]())


@pytest.mark.parametrize("kind", INPUTS)
def test_sst_every_input_kind_matches_numpy(kind):
    y, _, w = INPUTS[kind]()
    check_both(SST_PAIR, y, w)


@pytest.mark.parametrize("setting", ["raise", "ignore"])
@pytest.mark.parametrize("name", ["get_SSE", "get_R2"])
def test_numpy_error_settings_hold(name, setting):
    y, fit = np.full(10, 1e200), np.zeros(10)
    with np.errstate(all=setting):
        check_both(PAIRS[name], y, fit, None)


class NoNumpy:
    def __getattr__(self, name):
        raise AssertionError(f"np.{name} used")


@pytest.mark.parametrize("name", PAIRS)
def test_plain_float64_arrays_are_summed_without_numpy(monkeypatch, name):
    # the identity above holds for the one-pass sums, not only for a fallback to NumPy
    y, y_fit, w = data(1000, 5)
    expected = PAIRS[name][1](y, y_fit, w)
    monkeypatch.setattr(st, "np", NoNumpy())
    if name == "get_RMSE":
        monkeypatch.setattr(st, "np", type("Sqrt", (), {"sqrt": staticmethod(np.sqrt)})())
    assert PAIRS[name][0](y, y_fit, w) == expected
