"""The record reader and writer (velmora.storage._plaindata): every result type the system stores reads
back equal with nothing to configure; crafted pickles are refused with one exact error each, never a crash
or an allocation their size does not carry; a class of one's own reads once trusted; the writer keeps what
the reader refuses; and a fuzz run over real record pickles, in a child interpreter."""

import array
import collections
import dataclasses
import datetime as dt
import decimal
import enum
import fractions
import json
import os
import pathlib
import pickle
import subprocess
import sys
import textwrap
import types
import uuid
import zoneinfo

import numpy as np
import pandas as pd
import pytest
import scipy.optimize
import xarray as xr
from numpy._core.multiarray import _reconstruct, scalar
from numpy._core.numeric import _frombuffer
from numpy.random.bit_generator import __pyx_unpickle_SeedSequence as unpickle_seed
from pandas._libs.arrays import __pyx_unpickle_NDArrayBacked as unpickle_backed
from pandas._libs.internals import _unpickle_block
from pandas.core.indexes.base import _new_Index
from pandas.core.internals.managers import BlockManager

import velmora.storage
from velmora.kernel.taskkernel.task import CalibrationResult, Program
from velmora.storage._plaindata import plain_dumps, plain_loads

BERLIN = zoneinfo.ZoneInfo("Europe/Berlin")
NOT_KNOWN = "not a type velmora reads by itself"


def refusal(name, place="a record"):
    return f"refused to load '{name}' from {place}: {NOT_KNOWN}; if you trust it, call velmora.storage.trust({name}) " \
           f"to read it"


def same(a, b):
    """Whether `b` is `a` read back: the same type and the same value (arrays: dtype, shape and bytes)."""
    if type(a) is not type(b):
        return False
    if a is pd.NA or a is pd.NaT or a is np.ma.masked or a is Ellipsis or a is NotImplemented:
        return a is b
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a) and \
            getattr(a, "default_factory", None) is getattr(b, "default_factory", None)
    if isinstance(a, np.ma.MaskedArray):
        return same(a.data, b.data) and same(np.ma.getmaskarray(a), np.ma.getmaskarray(b)) and \
            np.array_equal(np.asarray(a.fill_value), np.asarray(b.fill_value))
    if isinstance(a, np.ndarray):
        fortran = a.flags.f_contiguous and not a.flags.c_contiguous  # pickled in Fortran order
        if a.dtype != b.dtype or a.shape != b.shape or (fortran and not b.flags.f_contiguous):
            return False
        return a.tolist() == b.tolist() if a.dtype.hasobject else np.ascontiguousarray(a).tobytes() == \
            np.ascontiguousarray(b).tobytes()
    if isinstance(a, np.generic):
        return a.dtype == b.dtype and a.tobytes() == b.tobytes()
    if isinstance(a, (pd.DataFrame, pd.Series)):
        dtypes = (list(a.dtypes) == list(b.dtypes)) if isinstance(a, pd.DataFrame) else a.dtype == b.dtype
        return a.equals(b) and dtypes and a.index.equals(b.index) and a.attrs == b.attrs and \
            same(a.axes[-1], b.axes[-1]) and getattr(a, "name", None) == getattr(b, "name", None)
    if isinstance(a, pd.Index):
        return a.equals(b) and a.dtype == b.dtype and list(a.names) == list(b.names) and \
            getattr(a, "freq", None) == getattr(b, "freq", None)
    if isinstance(a, (pd.Categorical, pd.api.extensions.ExtensionArray)):
        return a.dtype == b.dtype and a.equals(b)
    if isinstance(a, (xr.DataArray, xr.Dataset)):
        return a.identical(b) and a.encoding == b.encoding
    if isinstance(a, np.random.Generator):
        return same(a.bit_generator, b.bit_generator)
    if isinstance(a, np.random.BitGenerator):
        return repr(a.state) == repr(b.state) and same(a.seed_seq, b.seed_seq)
    if isinstance(a, np.random.RandomState):
        return repr(a.get_state(legacy=False)) == repr(b.get_state(legacy=False))
    if isinstance(a, np.random.SeedSequence):
        fields = ("entropy", "spawn_key", "pool_size", "n_children_spawned")
        return [getattr(a, f) for f in fields] == [getattr(b, f) for f in fields] and same(a.pool, b.pool)
    if isinstance(a, BaseException):
        return a.args == b.args and a.__dict__ == b.__dict__
    if isinstance(a, (types.SimpleNamespace, CalibrationResult, Program)):
        return same(vars(a), vars(b))
    if isinstance(a, float) and a != a:
        return b != b
    if getattr(a, "tzinfo", None) is not None and a.tzinfo is BERLIN and b.tzinfo is not BERLIN:
        return False
    return a == b


@dataclasses.dataclass
class Fit:
    """A lab's own result class; only the trust test names it trusted."""
    amplitude: float
    label: str = "x"


class Level(enum.Enum):
    LOW = 1
    HIGH = 2


Point = collections.namedtuple("Point", "x y")


def model(x):
    return 2 * x


def structured():
    return np.dtype([("a", "<i2"), ("b", [("x", "<f4"), ("y", ">f8", (2,))]), (("Title", "t"), "S3")])


def scan():
    return xr.DataArray(np.arange(6.0).reshape(2, 3), dims=("q", "f"),
                        coords={"q": ["Q1", "Q2"], "f": ("f", [4e9, 5e9, 6e9], {"units": "Hz"}), "shots": 1024,
                                "gain": (("q", "f"), np.ones((2, 3)))},
                        name="s21", attrs={"units": "V", "meta": {"a": [1, 2]}})


def frame():
    df = pd.DataFrame({
        "i": [1, 2, 3], "f": [1.5, np.nan, 2.5], "b": [True, False, True], "s": ["x", "y", None],
        "o": np.array([1, "two", None], dtype=object), "t": pd.date_range("2024", periods=3, tz=BERLIN),
        "n": pd.date_range("2024", periods=3, freq="h"), "td": pd.to_timedelta([1, 2, 3], unit="s"),
        "I": pd.array([1, None, 3], dtype="Int64"), "B": pd.array([True, None, False], dtype="boolean"),
        "F": pd.array([0.5, None, 1.0], dtype="Float64"), "c": pd.Categorical(["a", "b", "a"], ordered=True),
        "p": pd.period_range("2024-01", periods=3, freq="M"), "v": pd.arrays.IntervalArray.from_breaks([0, 1, 2, 3]),
    }, index=pd.Index(["r1", "r2", "r3"], name="run"))
    df.attrs["unit"] = "V"
    return df


def generators():
    bits = [np.random.PCG64(7), np.random.PCG64DXSM(7), np.random.MT19937(7), np.random.Philox(7), np.random.SFC64(7)]
    for bg in bits:
        bg.random_raw(3)  # a state past its seed
    return bits


# Every result type a record or an archive holds, read back with nothing to configure.
VALUES = [
    ("builtins", lambda: [None, True, 2 ** 100, -7, 1.5, float("nan"), 3 + 4j, "tëxt", b"raw", bytearray(b"xy"),
                          (1, "a"), [1, [2]], {"k": {1: 2}}, {1, 2}, frozenset({3}), slice(1, None, 2),
                          range(2, 9, 3), Ellipsis, NotImplemented]),
    ("collections", lambda: [collections.OrderedDict(b=1, a=2), collections.Counter("abca"),
                             collections.defaultdict(list, {"a": [1]}), collections.deque([1, 2], maxlen=5)]),
    ("standard library", lambda: [decimal.Decimal("1.10"), fractions.Fraction(1, 3), uuid.UUID(int=12345),
                                  pathlib.PurePosixPath("/a/b"), pathlib.PureWindowsPath("c:/a"), pathlib.Path("/tmp/x"),
                                  array.array("d", [1.5, 2.5]), dt.date(2024, 5, 1), dt.time(7, 30),
                                  dt.datetime(2024, 5, 1, 12, tzinfo=BERLIN), dt.datetime(2024, 5, 1, tzinfo=dt.timezone.utc),
                                  dt.timedelta(days=1, seconds=2), dt.timezone(dt.timedelta(hours=2), "CEST")]),
    ("SimpleNamespace", lambda: types.SimpleNamespace(a=1, b=[2.0])),
    ("exceptions", lambda: [ValueError("bad", 3), KeyError("k"), OSError(2, "missing"), RuntimeError()]),
    ("exception with attributes", lambda: (lambda e: (setattr(e, "detail", 5), e)[1])(ValueError("x"))),
    ("dtypes", lambda: [np.dtype(c) for c in ["?", "i1", "u2", "<i4", ">i8", "f2", "f4", ">f8", "g", "c8", "c16", "G",
                                               "U5", "S3", "V4", "O", "M8", "M8[ns]", "m8[10s]", ">M8[D]"]]
                       + [structured(), np.dtype([("a", "u1"), ("b", "<f8")], align=True), np.dtype(("f8", (2, 3)))]),
    ("arrays of every dtype", lambda: [np.arange(4).astype(c) for c in ["?", "i1", "u1", "i2", "u2", "i4", "u4", "i8", "u8",
                                                                        "f2", "f4", "f8", "g", "c8", "c16", "G", ">f8",
                                                                        "<u4", ">i2"]]),
    ("texts, bytes and voids", lambda: [np.array(["ab", "ç"]), np.array([b"ab", b""]), np.array([b"abc"], dtype="V3"),
                                        np.array(["ab"], dtype=">U2")]),
    ("structured", lambda: [np.zeros(3, structured()), np.zeros(2, np.dtype([("a", "u1"), ("b", "<f8")], align=True)),
                            np.array([(1, [1.0, 2.0])], dtype=[("n", "i4"), ("v", "f8", (2,))]),
                            np.rec.array([(1, 2.0)], dtype=[("a", "i4"), ("b", "f8")])]),
    ("datetimes", lambda: [np.array(["2024-01-01T00:00", "NaT"], dtype=f"M8[{u}]")
                           for u in ["Y", "M", "W", "D", "h", "m", "s", "ms", "us", "ns", "ps", "fs", "as", "10ms"]]
                          + [np.array([1, -2], dtype=f"m8[{u}]") for u in ["D", "s", "ns", "25us"]]
                          + [np.array(["2024-01-01", "NaT"], dtype=">M8[D]")]),
    ("objects", lambda: [np.array([1, "a", None, [2]], dtype=object), np.array(3.5, dtype=object),
                         np.array([(1, "x")], dtype=[("n", "i4"), ("o", "O")])]),
    ("shapes and orders", lambda: [np.array(3.0), np.zeros((0, 3)), np.zeros((2, 0, 4), dtype="i2"),
                                   np.asfortranarray(np.arange(6.0).reshape(2, 3)), np.arange(10)[::3],
                                   np.arange(24).reshape(2, 3, 4).transpose(2, 0, 1),
                                   np.asfortranarray(np.array([[1, "a"], [2, "b"]], dtype=object))]),
    ("masked arrays", lambda: [np.ma.masked_array([1.0, 2.0, 3.0], mask=[0, 1, 0], fill_value=-1.0),
                               np.ma.masked_array(np.zeros(2, [("o", "O"), ("f", "f8")]), mask=[(0, 1), (1, 0)]),
                               np.ma.masked_array(np.arange(6).reshape(2, 3), mask=np.eye(2, 3)), np.ma.masked]),
    ("matrix", lambda: np.matrix([[1, 2], [3, 4]])),
    ("scalars", lambda: [np.bool_(True), np.int8(-3), np.uint64(2 ** 64 - 1), np.float16(1.5), np.float32(2.5),
                         np.float64(3.5), np.longdouble("1.1"), np.complex64(1j), np.clongdouble(2 + 1j),
                         np.str_("txt"), np.bytes_(b"b"), np.datetime64("2024-05-01"), np.datetime64("NaT", "ns"),
                         np.timedelta64(3, "s"), np.void(b"ab"), np.zeros(1, structured())[0]]),
    ("random generators", lambda: [np.random.Generator(bg) for bg in generators()]
                                  + [np.random.RandomState(3), np.random.default_rng(np.random.SeedSequence(5, spawn_key=(1,)))]),
    ("bit generators", generators),
    ("DataFrame", frame),
    ("DataFrames with two-level and repeated columns", lambda: [
        pd.DataFrame(np.arange(6.0).reshape(2, 3),
                     columns=pd.MultiIndex.from_tuples([("a", 1), ("a", 2), ("b", 1)], names=["k", "n"])),
        pd.concat([pd.DataFrame({"x": [1, 2]}), pd.DataFrame({"x": ["a", "b"]})], axis=1)]),
    ("empty DataFrames", lambda: [pd.DataFrame(), pd.DataFrame(index=pd.RangeIndex(3)),
                                  pd.DataFrame(columns=["a", "b"], dtype=float)]),
    ("Series", lambda: [pd.Series([1.5, 2.5], index=pd.date_range("2024", periods=2, tz="UTC"), name="v"),
                        pd.Series(["a", None], dtype=object), pd.Series(pd.Categorical(["x", "y"])),
                        pd.Series(pd.array([1, None], dtype="Int64"), name=("a", 1))]),
    ("Index kinds", lambda: [pd.Index([1, 2]), pd.Index([1.5]), pd.Index(["a", "b"]), pd.Index(["a", 1], dtype=object),
                             pd.Index([True, False]), pd.RangeIndex(2, 20, 3, name="r"),
                             pd.MultiIndex.from_product([["a", "b"], [1, 2]], names=["x", "y"]),
                             pd.CategoricalIndex(["a", "b", "a"], name="c"), pd.IntervalIndex.from_breaks([0, 1, 3]),
                             pd.date_range("2024-03-30", periods=3, tz=BERLIN, name="t"),
                             pd.date_range("2024", periods=3, freq="15min"), pd.timedelta_range("1D", periods=2),
                             pd.period_range("2024-01", periods=3, freq="M")]),
    ("pandas arrays and scalars", lambda: [pd.Categorical(["a", "b", None], categories=["b", "a"], ordered=True),
                                           pd.array([True, None], dtype="boolean"), pd.array(["s", None], dtype="string"),
                                           pd.Timestamp("2024-05-01 12:00"), pd.Timestamp("2024-05-01", tz="UTC"),
                                           pd.Timestamp("2024-05-01 12:00:00.000000001", tz=BERLIN),
                                           pd.Timedelta("1h30min"), pd.Timedelta(7, unit="ns"), pd.Period("2024-01", "M"),
                                           pd.Interval(0.5, 1.5, closed="left"), pd.NaT, pd.NA,
                                           pd.offsets.Day(2), pd.offsets.BusinessDay(3), pd.offsets.Week(weekday=2),
                                           pd.offsets.QuarterEnd(startingMonth=2), pd.offsets.BusinessHour(),
                                           pd.offsets.CustomBusinessDay(holidays=["2024-01-01"])]),
    ("DataArray", scan),
    ("Dataset", lambda: xr.Dataset({"s21": scan(), "t": ("q", pd.to_datetime(["2024-01-01", "2024-01-02"]))},
                                   coords={"run": 7}, attrs={"who": "lab", "n": 3})),
    ("OptimizeResult", lambda: scipy.optimize.minimize(lambda x: (x[0] - 1) ** 2, [0.0], method="Nelder-Mead")),
    ("CalibrationResult", lambda: CalibrationResult(90, {"Q0.f01": 5.1e9, "fit": np.arange(3.0)})),
    ("Program", lambda: (lambda p: (p.steps.append(("step", 1)), p)[1])(Program((1, "a"), {"shots": 1024}))),
]


@pytest.mark.filterwarnings("ignore:the matrix subclass:PendingDeprecationWarning")
@pytest.mark.parametrize("factory", [v[1] for v in VALUES], ids=[v[0] for v in VALUES])
def test_every_result_type_reads_back_equal_at_every_protocol(factory):
    value = factory()
    read = []
    for protocol in range(6):
        try:
            pickled = pickle.dumps(value, protocol)
        except TypeError:  # xarray's objects have slots, which protocols 0 and 1 cannot write
            continue
        back = plain_loads(pickled, "a record")
        assert same(value, back), protocol
        read.append(protocol)
    assert read[-4:] == [2, 3, 4, 5]


def test_an_array_reads_back_writable_and_not_sharing_what_else_the_pickle_holds():
    a = np.arange(4.0)
    alone = plain_loads(pickle.dumps(a, 5))
    twice = plain_loads(pickle.dumps([a, a], 5))  # one array, memoised: both items are the same object
    assert alone.flags.writeable and twice[0] is twice[1] and twice[0].flags.writeable
    shared = plain_loads(pickle.dumps(pickle.PickleBuffer(bytearray(b"\0" * 8)), 5)), b""
    assert shared[0] == bytearray(8)
    ro = np.arange(3.0)
    ro.flags.writeable = False
    back = plain_loads(pickle.dumps(ro, 5))  # NumPy pickles a read-only array's buffer as bytes
    back[0] = 9.0
    assert ro[0] == 0.0


class Reduce:
    """Pickles as `func(*args)`, then BUILD with `state` when one is given: what a crafted row carries."""

    def __init__(self, func, args, state=None):
        self.func, self.args, self.state = func, args, state

    def __reduce__(self):
        return (self.func, self.args) if self.state is None else (self.func, self.args, self.state)


def dump(obj, protocol=5):
    return pickle.dumps(obj, protocol)


def dtype_of(code, state):
    return Reduce(np.dtype, (code, False, True), state)


def nested_tuple(levels):
    t = ()
    for _ in range(levels):
        t = (t, t)
    return t


def keyed_by_nested_tuple(levels, container):
    """A dict or frozenset keyed by a tuple of a tuple of ... one memoised tuple: small to pickle, but
    hashing it walks 2**levels tuples (so it is never made here; its pickle is put together)."""
    body = pickle.dumps(nested_tuple(levels), 4)[2:-1]  # no PROTO, no STOP
    if container == "dict":
        return b"\x80\x04}" + body + b"K\x01s."
    return b"\x80\x04(" + body + b"\x91."


def recursive_object_array():
    a = np.empty(1, dtype=object)
    a[0] = a
    return a


MB = 1 << 20


def many_arrays_of_one_buffer():
    """A hundred arrays of the same memoised megabyte: a pickle of one megabyte that would make a hundred."""
    buffer = b"\0" * MB
    return [Reduce(_frombuffer, (buffer, np.dtype("u1"), (MB,), "C")) for _ in range(100)]
BLOCK = "pandas._libs.internals._unpickle_block"
MANAGER = "pandas.core.internals.managers.BlockManager"
CONSTRUCT = "it takes only data already in the pickle, not a size or a range to fill"


def manager(blocks, columns, rows=2):
    made = tuple(Reduce(_unpickle_block, b) for b in blocks)
    return Reduce(BlockManager, (made, [pd.Index(columns), pd.RangeIndex(rows)]))


# Crafted pickles and the one error each raises. Every one is a pickle.UnpicklingError.
ATTACKS = [
    # an object array whose element pointers would be the pickle's bytes
    ("object ndarray over bytes", dump(Reduce(np.ndarray, ((1,), np.dtype("O"), b"A" * 8))),
     "malformed 'numpy.ndarray' in a record: it is read only as a value, never called"),
    ("object _reconstruct over bytes", dump(Reduce(_reconstruct, (np.ndarray, (0,), b"b"),
                                                   (1, (1,), np.dtype("O"), False, b"A" * 8))),
     "malformed 'numpy._core.multiarray._reconstruct' in a record: an array of objects whose data is not a list of its 1 "
     "items"),
    ("object _frombuffer", dump(Reduce(_frombuffer, (bytearray(b"A" * 8), np.dtype("O"), (1,), "C"))),
     "malformed 'numpy._core.numeric._frombuffer' in a record: an array of objects whose data is not a list of its 1 "
     "items"),
    ("fields with objects over bytes", dump(Reduce(_frombuffer, (b"A" * 16, np.dtype([("o", "O"), ("f", "f8")]), (1,),
                                                                 "C"))),
     "malformed 'numpy._core.numeric._frombuffer' in a record: an array of objects whose data is not a list of its 1 "
     "items"),
    ("object scalar of fields", dump(Reduce(scalar, (np.dtype([("o", "O")]), b"A" * 8))),
     "malformed 'numpy._core.multiarray.scalar' in a record: a scalar of a dtype holding objects"),
    # dtype states NumPy never writes
    ("dtype with flags 0", dump(dtype_of("O8", (3, "|", None, None, None, -1, -1, 0))),
     "malformed 'numpy.dtype' in a record: flags that do not fit its type"),
    ("dtype state of six items", dump(dtype_of("f8", (3, "<", None, None, None, -1))),
     "malformed 'numpy.dtype' in a record: its state is not one NumPy writes"),
    ("field 1 MB past its item", dump(Reduce(_frombuffer, (b"x" * 8, dtype_of("V8", (
        3, "|", None, ("a",), {"a": (np.dtype("u8"), MB)}, 8, 1, 16)), (1,), "C"))),
     "malformed 'numpy.dtype' in a record: a field at offset 1048576 of 8 bytes outside its item of 8 bytes"),
    ("field without its name", dump(dtype_of("V8", (3, "|", None, ("a",), {"b": (np.dtype("u8"), 0)}, 8, 1, 16))),
     "malformed 'numpy.dtype' in a record: a named field without its description"),
    ("subarray short of its item", dump(dtype_of("V16", (3, "|", (np.dtype("f8"), (1,)), None, None, 16, 8, 0))),
     "malformed 'numpy.dtype' in a record: a subarray that does not fill its item"),
    ("unknown type code", dump(dtype_of("q8", (3, "<", None, None, None, -1, -1, 0))),
     "malformed 'numpy.dtype' in a record: an unknown type code 'q8'"),
    ("datetime of an unknown unit", dump(dtype_of("M8", (4, "<", None, None, None, -1, -1, 0, (None, (b"xs", 1, 1, 1))))),
     "malformed 'numpy.dtype' in a record: a datetime unit NumPy does not have"),
    ("byte order of a bool", dump(dtype_of("f8", (3, "|", None, None, None, -1, -1, 0))),
     "malformed 'numpy.dtype' in a record: a byte order that does not fit its type"),
    # arrays whose data is not what their shape needs
    ("data short of its shape", dump(Reduce(_frombuffer, (b"x" * 7, np.dtype("f8"), (1,), "C"))),
     "malformed 'numpy._core.numeric._frombuffer' in a record: data of 7 bytes where its shape and dtype need 8"),
    ("negative extent", dump(Reduce(_frombuffer, (b"", np.dtype("f8"), (-1,), "C"))),
     "malformed 'numpy._core.numeric._frombuffer' in a record: a shape that is not a tuple of sizes"),
    ("many empty items", dump(Reduce(_frombuffer, (b"", np.dtype("V0"), (10 ** 12,), "C"))),
     "malformed 'numpy._core.numeric._frombuffer' in a record: more empty items than the pickle has bytes"),
    ("scalar of the wrong size", dump(Reduce(scalar, (np.dtype("f8"), b"x"))),
     "malformed 'numpy._core.multiarray.scalar' in a record: its data is not the 8 bytes of one item"),
    ("matrix of three dimensions", dump(Reduce(_reconstruct, (np.matrix, (0,), b"b"),
                                               (1, (2, 2, 2), np.dtype("f8"), False, b"\0" * 64))),
     "malformed 'numpy._core.multiarray._reconstruct' in a record: ValueError: shape too large to be a matrix."),
    ("an array in itself", dump(recursive_object_array()),
     "malformed 'numpy._core.multiarray._reconstruct' in a record: it is used before its BUILD (a cycle through it)"),
    ("ndarray((n,))", dump(Reduce(np.ndarray, ((10 ** 9,),))),
     "malformed 'numpy.ndarray' in a record: it is read only as a value, never called"),
    # sizes a constructor would fill
    ("bytearray(10**9)", dump(Reduce(bytearray, (10 ** 9,))), f"malformed 'builtins.bytearray' in a record: {CONSTRUCT}"),
    ("bytes(n)", dump(Reduce(bytes, (10 ** 9,))), f"malformed 'builtins.bytes' in a record: {CONSTRUCT}"),
    ("list(range(n))", dump(Reduce(list, (range(10 ** 9),))), f"malformed 'builtins.list' in a record: {CONSTRUCT}"),
    ("deque(range(n))", dump(Reduce(collections.deque, (range(10 ** 9),))),
     f"malformed 'collections.deque' in a record: {CONSTRUCT}"),
    ("bytearray of a text in an odd encoding", dump(Reduce(bytearray, ("x", "zlib"))),
     f"malformed 'builtins.bytearray' in a record: {CONSTRUCT}"),
    ("defaultdict of a function", dump(Reduce(collections.defaultdict, (decimal.Decimal,))),
     "malformed 'collections.defaultdict' in a record: its default factory is not a value type"),
    # work a constructor would do, quadratic in what the pickle carries
    ("a seed's pool of 100000 words", dump(Reduce(unpickle_seed, (np.random.SeedSequence, 0, (
        0, 0, np.zeros(100_000, "u4"), 100_000, ())))),
     "malformed 'numpy.random.bit_generator.__pyx_unpickle_SeedSequence' in a record: a seed state that is not "
     "NumPy's"),
    ("a fraction of 100000 bits", dump(Reduce(fractions.Fraction, (1 << 100_000, 3))),
     "malformed 'fractions.Fraction' in a record: it takes a numerator and a denominator of at most 65536 bits, or "
     "their text of at most 4300 digits each"),
    # copies beyond what the pickle's size carries: one megabyte read as a hundred arrays
    ("one buffer, many arrays", dump(many_arrays_of_one_buffer()), None),
    ("a key that takes ages to hash", keyed_by_nested_tuple(60, "dict"),
     "malformed 'builtins.dict' in a record: a key of more than 100000 parts"),
    ("a frozenset of such keys", keyed_by_nested_tuple(60, "frozenset"),
     "malformed 'builtins.frozenset' in a record: a key of more than 100000 parts"),
    # pandas' parts checked before a frame is made of them
    ("codes past the categories", dump(Reduce(unpickle_backed, (pd.Categorical, 0, (pd.CategoricalDtype(["a"]),
                                                                                     np.array([0, 5], dtype="i1"))))),
     "malformed 'pandas._libs.arrays.__pyx_unpickle_NDArrayBacked' in a record: ValueError: codes need to be between -1 "
     "and len(categories)-1"),
    ("MultiIndex codes past a level", dump(Reduce(_new_Index, (pd.MultiIndex, {
        "levels": [pd.Index(["a"])], "codes": [np.array([0, 3])], "sortorder": None, "names": [None]}))),
     "malformed 'pandas.core.indexes.base._new_Index' in a record: a code 3 past the 1 values of level 0"),
    ("block outside the columns", dump(manager([(np.zeros((1, 2)), slice(5, 6, 1), 2)], ["a"])),
     f"malformed '{MANAGER}' in a record: a block placed outside its columns"),
    ("column filled twice", dump(manager([(np.zeros((1, 2)), slice(0, 1, 1), 2), (np.ones((1, 2)), slice(0, 1, 1), 2)],
                                         ["a"])),
     f"malformed '{MANAGER}' in a record: a column filled by two blocks"),
    ("column no block fills", dump(manager([(np.zeros((1, 2)), slice(0, 1, 1), 2)], ["a", "b"])),
     f"malformed '{MANAGER}' in a record: a column no block fills"),
    ("block of another length", dump(manager([(np.zeros((1, 5)), slice(0, 1, 1), 2)], ["a"])),
     f"malformed '{MANAGER}' in a record: a block of another length than its index"),
    ("placement longer than its values", dump(Reduce(_unpickle_block, (np.zeros((1, 2)), slice(0, 10 ** 12, 1), 2))),
     f"malformed '{BLOCK}' in a record: a placement that does not fit its values"),
    ("a block read as a value", dump(Reduce(_unpickle_block, (np.zeros((1, 2)), slice(0, 1, 1), 2))),
     f"malformed '{BLOCK}' in a record: what it makes is read only as a part of another object"),
    ("timestamp of an unknown unit", dump(Reduce(pd._libs.tslibs.timestamps._unpickle_timestamp, (0, None, None, 42))),
     "malformed 'pandas._libs.tslibs.timestamps._unpickle_timestamp' in a record: it takes a count of units, no "
     "frequency, a time zone and a unit"),
    # the machine itself
    ("empty", b"", "malformed pickle in a record at byte 0: the pickle ends before its STOP opcode"),
    ("protocol 6", b"\x80\x06N.", "malformed pickle in a record at byte 0: unsupported pickle protocol: 6"),
    ("unknown opcode", b"N\xff.", "malformed pickle in a record at byte 1: unknown opcode 0xff"),
    ("bytes longer than the pickle", b"\x8e" + b"\xff" * 8 + b".",
     "malformed pickle in a record at byte 0: the opcode 0x8e announces 18446744073709551615 bytes where 1 are left"),
    ("frame longer than the pickle", b"\x80\x04\x95" + (100).to_bytes(8, "little") + b"N.",
     "malformed pickle in a record at byte 2: a frame of 100 bytes where 2 are left"),
    ("truncated", b"\x8c\x05ab", "malformed pickle in a record at byte 0: the opcode 0x8c announces 5 bytes where 2 "
                                  "are left"),
    ("persistent ID", b"P1\n.", "malformed pickle in a record at byte 0: persistent IDs are not read"),
    ("extension code", b"\x82\x01.", "malformed pickle in a record at byte 0: extension codes are not read"),
    ("out-of-band buffer", b"\x97.", "malformed pickle in a record at byte 0: out-of-band buffers are not read"),
    ("memo never written", b"h\x05.", "malformed pickle in a record at byte 0: memo key 5 missing"),
    ("pop of nothing", b"0.", "malformed pickle in a record at byte 0: stack underflow"),
    ("stop past a mark", b"(.", "malformed pickle in a record at byte 1: stack underflow"),
    ("appends without a mark", b"]e.", "malformed pickle in a record at byte 1: could not find MARK"),
    ("call of a number", b"K\x01)R.", "malformed pickle in a record at byte 3: REDUCE calls a int, not a name the pickle "
                                      "gave"),
    ("arguments not a tuple", b"cbuiltins\nlist\nK\x01R.",
     "malformed pickle in a record at byte 17: REDUCE arguments must be a tuple, not int"),
    ("global of numbers", b"K\x01K\x02\x93.", "malformed pickle in a record at byte 4: STACK_GLOBAL requires str"),
    ("BUILD on a list", b"]}b.", "malformed pickle in a record at byte 2: BUILD on a list"),
    ("SETITEM on a tuple", b")K\x01K\x02s.", "malformed pickle in a record at byte 5: SETITEM on a tuple"),
    ("text that is not UTF-8", b"\x8c\x01\xff.",
     "malformed pickle in a record: UnicodeDecodeError: 'utf-8' codec can't decode byte 0xff in position 0: invalid "
     "start byte"),
]


@pytest.mark.parametrize("pickled, message", [a[1:] for a in ATTACKS], ids=[a[0] for a in ATTACKS])
def test_crafted_pickles_raise_one_exact_error(pickled, message):
    if message is None:  # the bound of what a pickle may make follows its size
        message = f"malformed 'numpy._core.numeric._frombuffer' in a record: it would take more than the " \
                  f"{64 * MB + 8 * len(pickled)} bytes a pickle of {len(pickled)} bytes may make"
    with pytest.raises(pickle.UnpicklingError) as info:
        plain_loads(pickled, "a record")
    assert type(info.value) is pickle.UnpicklingError and str(info.value) == message


@pytest.mark.parametrize("pickled, refused", [
    (dump(Reduce(os.system, ("true",))), "posix.system"),
    (dump(Reduce(eval, ("0",))), "builtins.eval"),
    (dump(Reduce(np.load, ("x",))), "numpy.load"),
    (dump(collections.ChainMap({"a": 1})), "collections.ChainMap"),
    (b"cnumpy.core.multiarray\n_reconstruct_evil\n.", "numpy._core.multiarray._reconstruct_evil"),
    (b"\x80\x02c__builtin__\nopen\n.", "builtins.open"),
])
def test_names_outside_the_tables_are_refused_unimported_with_the_call_that_would_admit_them(pickled, refused):
    with pytest.raises(pickle.UnpicklingError) as info:
        plain_loads(pickled, "a record")
    assert str(info.value) == refusal(refused)


def test_dills_own_machinery_is_refused_without_an_offer_of_trust():
    stored = plain_dumps({"f": lambda x: x}, None, "a record")
    with pytest.raises(pickle.UnpicklingError) as info:
        plain_loads(stored, "a record")
    assert str(info.value) == "refused to load 'dill._dill._create_function' from a record: a value only dill could " \
                              "write, whose reading would run code"


def test_a_class_of_ones_own_reads_once_trusted():
    values = {"fit": Fit(0.5, "q"), "level": Level.HIGH, "point": Point(1, 2), "model": model}
    for protocol in range(6):
        pickled = pickle.dumps(values, protocol)
        with pytest.raises(pickle.UnpicklingError) as info:
            plain_loads(pickled, "a record")
        assert str(info.value) == refusal(f"{__name__}.Fit")
    velmora.storage.trust(Fit, Level, Point, model)
    for protocol in range(6):
        back = plain_loads(pickle.dumps(values, protocol), "a record")
        assert back == values and back["level"] is Level.HIGH and type(back["point"]) is Point


def local_class():
    class Local:
        pass

    return Local


@pytest.mark.parametrize("args, error, message", [
    ((5,), TypeError, "trust() takes classes and functions, not 'int'"),
    ((Fit, os.system), TypeError, "trust() takes classes and functions, not 'builtin_function_or_method'"),
    ((local_class(),), ValueError, f"cannot trust '{__name__}.local_class.<locals>.Local': it is not found under that "
                                   f"name"),
    ((lambda: 0,), ValueError, f"cannot trust '{__name__}.<lambda>': it is not found under that name"),
])
def test_trust_takes_classes_and_functions_found_under_their_names(args, error, message):
    with pytest.raises(error) as info:
        velmora.storage.trust(*args)
    assert str(info.value) == message


def test_trusting_nothing_is_allowed():
    assert velmora.storage.trust() is None


def test_the_writer_keeps_every_value_pickle_first_then_dill():
    assert plain_dumps({"a": [1.0]}, 4, "a record") == pickle.dumps({"a": [1.0]}, 4)
    stored = plain_dumps(lambda x: x + 1, None, "a record")
    import dill

    assert dill.loads(stored)(1) == 2


def test_the_writer_never_swallows_an_interrupt():
    calls = []

    class Interrupts:
        def __reduce__(self):
            calls.append(1)
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        plain_dumps(Interrupts())
    assert calls == [1]  # dill was not asked


def test_what_neither_can_write_raises_dills_error_after_picklings():
    with pytest.raises(TypeError) as info:
        plain_dumps((x for x in []))
    assert str(info.value) == "cannot pickle 'generator' object"
    assert str(info.value.__context__) == "cannot pickle 'generator' object"


@pytest.mark.parametrize("call, error, message", [
    (lambda: plain_loads("text"), TypeError, "cannot convert 'str' object to bytes"),
    (lambda: plain_loads(b"N.", 3), TypeError, "Argument 'place' has incorrect type (expected str, got int)"),
    (lambda: plain_dumps(1, None, b"x"), TypeError, "Argument 'place' has incorrect type (expected str, got bytes)"),
])
def test_argument_errors(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert str(info.value) == message


def test_any_bytes_like_object_is_read_and_the_place_defaults_to_an_archive():
    pickled = pickle.dumps([1, 2])
    assert plain_loads(memoryview(pickled)) == plain_loads(bytearray(pickled)) == [1, 2]
    with pytest.raises(pickle.UnpicklingError) as info:
        plain_loads(b"\xff")
    assert str(info.value) == "malformed pickle in an archive at byte 0: unknown opcode 0xff"


def test_an_error_of_a_constructor_is_chained_to_the_refusal():
    pickled = dump(Reduce(unpickle_backed, (pd.Categorical, 0, (pd.CategoricalDtype(["a"]), np.array([7], dtype="i1")))))
    with pytest.raises(pickle.UnpicklingError) as info:
        plain_loads(pickled)
    assert type(info.value.__cause__) is ValueError


# A row planted in the records table, read in another process: the read raises, the process lives.
PLANTED_ROW = """
    import pickle, sys
    from sqlalchemy import create_engine
    from velmora.storage.models import Record, Session
    engine = create_engine(sys.argv[1])
    with Session(engine) as session:
        try:
            session.get(Record, 1).data
        except pickle.UnpicklingError as e:
            print("refused:", e)
"""


def test_a_planted_object_array_row_is_refused_in_another_process(tmp_path):
    from sqlalchemy import LargeBinary, bindparam, create_engine, text

    from velmora.storage.models import Record, Session, create_tables

    url = f"sqlite:///{tmp_path / 'records.db'}"
    engine = create_engine(url)
    create_tables(engine)
    with Session(engine) as session:
        session.add(Record(name="run", data={"x": 1}))
        session.commit()
        session.execute(text("UPDATE records SET data = :d").bindparams(bindparam("d", type_=LargeBinary)),
                        {"d": dump(Reduce(_frombuffer, (bytearray(b"A" * 8), np.dtype("O"), (1,), "C")))})
        session.commit()
    engine.dispose()
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(PLANTED_ROW), url], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout == "refused: malformed 'numpy._core.numeric._frombuffer' in record 1: an array of objects whose " \
                          "data is not a list of its 1 items\n"


# ---- fuzzing ---------------------------------------------------------------------------------


def corpus():
    """Real record pickles: every value of the table above at every protocol it is written with."""
    pickles = []
    for _, factory in VALUES:
        value = factory()
        for protocol in range(6):
            try:
                pickles.append(pickle.dumps(value, protocol))
            except TypeError:
                pass
    return pickles


FUZZ_CHILD = pathlib.Path(__file__).with_name("plaindata_fuzz.py")


def fuzz(tmp_path, seconds, seed):
    """Runs the fuzz loop in a child interpreter for `seconds`; answers its report."""
    (tmp_path / "corpus.pickle").write_bytes(pickle.dumps(corpus()))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, str(FUZZ_CHILD), str(tmp_path), str(seconds), str(seed)], env=env,
                          capture_output=True, text=True, timeout=seconds + 240)
    crash = tmp_path / "crash.pickle"
    assert done.returncode == 0 and not crash.exists(), \
        f"exit {done.returncode}; input {crash.read_bytes().hex() if crash.exists() else '?'}\n{done.stderr[-5000:]}"
    return json.loads(done.stdout.splitlines()[-1])


# 20 s of inputs; 10 s under the sanitizers, whose build is slower to start and to run. A longer campaign:
# VELMORA_FUZZ_SECONDS=600 scripts/sanitize tests/storage/test_plaindata.py -k mutated
FUZZ_SECONDS = float(os.environ.get("VELMORA_FUZZ_SECONDS",
                                    "10" if "libasan" in os.environ.get("LD_PRELOAD", "") else "20"))


@pytest.mark.filterwarnings("ignore:the matrix subclass:PendingDeprecationWarning")
@pytest.mark.timeout(FUZZ_SECONDS + 300)
def test_mutated_record_pickles_load_or_raise_unpickling_error_within_bounds(tmp_path):
    # The corpus mutated, and the structural attacks of plaindata_structure_attacks.py and
    # plaindata_frame_attacks.py, some of them mutated further.
    report = fuzz(tmp_path, FUZZ_SECONDS, int(os.environ.get("VELMORA_FUZZ_SEED", "31")))
    assert report["inputs"] >= 200 and report["loaded"] > 0 and report["refused"] > 0, report
    assert report["built by hand"] > 0, report
