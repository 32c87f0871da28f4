"""The record reader's builders of pandas, NumPy and xarray values against pickles built by hand: lazy ranges
wherever an index or a size stands, block placements at the frame's edge and at the 64-bit edges, MultiIndex
codes and sort orders, sparse arrays, coordinates' dtypes, and the kinds the reader does not read. Each case ends
with one exact UnpicklingError or with the value pickle.loads makes, within 8 x the pickle's size + 64 MiB and
within a bound of CPU time, measured in a child interpreter (the generators of plaindata_frame_attacks.py, which
the fuzz loop draws from, run there too)."""

import importlib.util
import json
import os
import pathlib
import pickle
import random
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest
import xarray as xr
from pandas.core.indexes.multi import _lexsort_depth

from velmora.storage._plaindata import plain_loads

_spec = importlib.util.spec_from_file_location("plaindata_frame_attacks",
                                               pathlib.Path(__file__).with_name("plaindata_frame_attacks.py"))
A = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(A)

MB = 1 << 20
BLOCK = "pandas._libs.internals._unpickle_block"
MANAGER = "pandas.core.internals.managers.BlockManager"
NEW_INDEX = "pandas.core.indexes.base._new_Index"
ADAPTER = "xarray.core.indexing.PandasIndexingAdapter"
# The refusal of a copy beyond what a pickle may make; {bound} and {size} are filled in from the pickle.
BEYOND = "it would take more than the {bound} bytes a pickle of {size} bytes may make"
# CPU seconds a case may take: the reader's work on these pickles of a few hundred bytes is milliseconds; before,
# some took a second and hundreds of MiB, or ended the process. The child's CPU time, which load does not stretch.
CPU_BOUND = 2.0


class Sub(np.ndarray):
    """An ndarray subclass of a module that is loaded, as a lab's own would be."""


def two_columns(first, second):
    """A frame of two columns filled by the blocks `first` and `second`."""
    return A.frame(pd.Index(["a", "b"]), pd.RangeIndex(2), [first, second])


def stepped():
    """A frame of three columns, 0 and 2 filled by one block placed by slice(0, 3, 2)."""
    return A.frame(pd.Index(["a", "b", "c"]), pd.RangeIndex(2),
                   [A.block(np.arange(4.0).reshape(2, 2), slice(0, 3, 2)),
                    A.block(np.array([[7, 8]]), slice(1, 2, 1))])


def shared_block():
    """Two frames whose first column is one block, memoised."""
    shared = A.block(np.zeros((1, 2)), slice(0, 1, 1))
    return [two_columns(shared, A.block(np.ones((1, 2)), slice(1, 2, 1))),
            two_columns(shared, A.block(np.full((1, 2), 2.0), slice(1, 2, 1)))]


def nested(depth):
    inner = A.frame(pd.Index(["v"]), pd.RangeIndex(1), [A.block(np.zeros((1, 1)), slice(0, 1, 1))])
    for level in range(depth):
        holder = A.object_array([inner], (1, 1))
        inner = A.frame(pd.Index([f"o{level}"]), pd.RangeIndex(1), [A.block(holder, slice(0, 1, 1))],
                        attrs={"level": level})
    return inner


def lazy_categorical(categories):
    dtype = A.Made(pd.CategoricalDtype, {"categories": A.range_index(categories), "ordered": False})
    codes = np.array([0, 1])
    return A.Reduce(pd._libs.arrays.__pyx_unpickle_NDArrayBacked, (pd.Categorical, A.CHECKSUM, (dtype, codes)))


def lazy_level(stop):
    return A.multi_index([A.range_index(stop), pd.Index(["x", "y"])], [[0, stop - 1], [1, 0]])


def sparse_column(length):
    return A.sparse([1.5], [0], length)


# Pickles that end in one exact error: (name, value pickled at protocol 5, error).
REFUSED = [
    # a frame's columns, a lazy range of them, and blocks that place fewer
    ("columns RangeIndex(5e7), one block", A.frame(A.range_index(5 * 10 ** 7), pd.RangeIndex(2),
                                                   [A.block(np.zeros((1, 2)), slice(0, 1, 1))]),
     f"malformed '{MANAGER}' in a record: a column no block fills"),
    ("columns RangeIndex(2**40), one block", A.frame(A.range_index(2 ** 40), pd.RangeIndex(2),
                                                     [A.block(np.zeros((1, 2)), slice(0, 1, 1))]),
     f"malformed '{MANAGER}' in a record: a column no block fills"),
    ("columns RangeIndex(2**63-1), one block", A.frame(A.range_index(2 ** 63 - 1), pd.RangeIndex(2),
                                                       [A.block(np.zeros((1, 2)), slice(0, 1, 1))]),
     f"malformed '{MANAGER}' in a record: a column no block fills"),
    ("columns RangeIndex(2**40) filled by a block of no rows",
     A.frame(A.range_index(2 ** 40), pd.RangeIndex(0), [A.block(A.empty_array((2 ** 40, 0)), slice(0, 2 ** 40, 1))]),
     f"malformed '{MANAGER}' in a record: {BEYOND}"),
    # placements at the frame's edge and at the 64-bit edges
    ("a slice placement at the frame's edge", A.frame(pd.Index(["a"]), pd.RangeIndex(2),
                                                      [A.block(np.zeros((1, 2)), slice(1, 2, 1))]),
     f"malformed '{MANAGER}' in a record: a block placed outside its columns"),
    ("a listed placement at the frame's edge", two_columns(A.block(np.zeros((1, 2)), np.array([0])),
                                                           A.block(np.ones((1, 2)), np.array([2]))),
     f"malformed '{MANAGER}' in a record: a block placed outside its columns"),
    ("a listed placement below the frame", A.frame(pd.Index(["a"]), pd.RangeIndex(2),
                                                   [A.block(np.zeros((1, 2)), np.array([2 ** 64 - 1], dtype="u8"))]),
     f"malformed '{MANAGER}' in a record: a block placed outside its columns"),
    ("a stepped placement short of its rows", A.block(np.zeros((2, 2)), slice(0, 2, 2)),
     f"malformed '{BLOCK}' in a record: a placement that does not fit its values"),
    ("a placement of 2**62 columns over one row", A.block(np.zeros((1, 2)), slice(0, 2 ** 62, 1)),
     f"malformed '{BLOCK}' in a record: a placement that does not fit its values"),
    ("a placement past 2**63", A.block(np.zeros((1, 2)), slice(0, 2 ** 63, 1)),
     f"malformed '{BLOCK}' in a record: a placement that does not fit its values"),
    ("a placement stepping backwards", A.block(np.zeros((1, 2)), slice(1, 0, -(2 ** 63))),
     f"malformed '{BLOCK}' in a record: a placement that does not fit its values"),
    ("a block of a series in a frame", A.frame(pd.Index(["a", "b"]), pd.RangeIndex(2),
                                               [A.block(np.zeros(2), slice(0, 2, 1), 1)]),
     f"malformed '{MANAGER}' in a record: a block of a series"),
    # objects: exactly as many as the shape holds
    ("an object array one item longer than its shape", A.object_array(["a", "b"], (1,)),
     "malformed 'numpy._core.multiarray._reconstruct' in a record: an array of objects whose data is not a list "
     "of its 1 items"),
    ("an object block one item longer than its shape",
     A.frame(pd.Index(["o"]), pd.RangeIndex(2), [A.block(A.object_array(["a", "b", "c"], (1, 2)), slice(0, 1, 1))]),
     "malformed 'numpy._core.multiarray._reconstruct' in a record: an array of objects whose data is not a list "
     "of its 2 items"),
    # MultiIndex codes against their levels, which are never made whole to check them
    ("a code past a lazy level", A.multi_index([A.range_index(10 ** 9)], [[0, 10 ** 9]]),
     f"malformed '{NEW_INDEX}' in a record: a code 1000000000 past the 1000000000 values of level 0"),
    ("a code below -1", A.multi_index([pd.Index(["a"]), pd.Index([1])], [[0, 0], [0, -2]]),
     f"malformed '{NEW_INDEX}' in a record: a code -2 below -1 in level 1"),
    ("codes of unequal lengths", A.multi_index([pd.Index(["a"]), pd.Index([1])], [[0, 0], [0]]),
     f"malformed '{NEW_INDEX}' in a record: codes of unequal lengths"),
    ("a level holding a value twice", A.multi_index([pd.Index(["a", "a"])], [[0, 1]]),
     f"malformed '{NEW_INDEX}' in a record: level 0 holds a value twice"),
    ("a sort order beyond its codes", A.multi_index([pd.Index(["a", "b"]), pd.Index([1, 2])], [[0, 0], [1, 0]],
                                                    sortorder=2),
     f"malformed '{NEW_INDEX}' in a record: a sort order of 2 where its codes are sorted to a depth of 1"),
    ("a sort order of 2**62", A.multi_index([pd.Index(["a"])], [[0]], sortorder=2 ** 62),
     f"malformed '{NEW_INDEX}' in a record: a sort order of 4611686018427387904 where its codes are sorted to a "
     f"depth of 1"),
    # lazy ranges a constructor would make whole (a Categorical's categories: its series and its index)
    ("a Series of a Categorical of RangeIndex(5e7) categories",
     A.series(pd.RangeIndex(2), lazy_categorical(5 * 10 ** 7), 2),
     f"malformed 'pandas.CategoricalDtype' in a record: {BEYOND}"),
    ("an IntervalIndex over RangeIndex(2**40) bounds",
     A.Reduce(pd.core.indexes.interval._new_IntervalIndex, (pd.IntervalIndex, {
         "left": A.range_index(2 ** 40), "right": A.range_index(2 ** 40, start=1), "closed": "right", "name": None})),
     f"malformed 'pandas.core.indexes.interval._new_IntervalIndex' in a record: {BEYOND}"),
    ("an IntervalArray over sparse bounds of 2**40",
     A.Reduce(pd._libs.interval.__pyx_unpickle_IntervalMixin, (pd.arrays.IntervalArray, A.CHECKSUM, ({
         "_left": sparse_column(2 ** 40), "_right": sparse_column(2 ** 40), "_dtype": pd.IntervalDtype("float64")},))),
     f"malformed 'pandas._libs.interval.__pyx_unpickle_IntervalMixin' in a record: {BEYOND}"),
    ("an Index over a sparse array of 2**40", A.Reduce(A._new_Index, (pd.Index, {"data": sparse_column(2 ** 40),
                                                                                "name": None})),
     f"malformed '{NEW_INDEX}' in a record: {BEYOND}"),
    ("a PeriodIndex over a sparse array of 2**40", A.Reduce(A._new_Index, (pd.PeriodIndex, {
        "data": A.sparse([1], [0], 2 ** 40, fill_value=0), "name": None})),
     f"malformed '{NEW_INDEX}' in a record: {BEYOND}"),
    ("a coordinate of RangeIndex(2**40) read as float16",
     A.dataset({"x": (A.range_index(2 ** 40), np.dtype("f2"))}, {"x": 2 ** 40}),
     f"malformed '{ADAPTER}' in a record: {BEYOND}"),
    ("a coordinate of 1000 texts read 2**28 characters wide",
     A.dataset({"q": (pd.Index([f"Q{i}" for i in range(1000)]), np.dtype(f"<U{2 ** 28}"))}, {"q": 1000}),
     f"malformed '{ADAPTER}' in a record: {BEYOND}"),
    ("a coordinate of a structured dtype", A.dataset({"q": (pd.Index(["a"]), np.dtype([("a", "U1")]))}, {"q": 1}),
     f"malformed '{ADAPTER}' in a record: a dtype that does not fit its index"),
    ("a coordinate of a dtype named by its text", A.dataset({"q": (pd.Index([1]), "int64")}, {"q": 1}),
     f"malformed '{ADAPTER}' in a record: a dtype that is not one"),
    ("a coordinate of another extension dtype", A.dataset({"q": (pd.Index(["a"]), pd.CategoricalDtype(["a"]))},
                                                          {"q": 1}),
     f"malformed '{ADAPTER}' in a record: a dtype that does not fit its index"),
    # sparse arrays whose index lies
    ("a sparse point past its length", A.sparse([1.0], [5], 5),
     "malformed 'pandas._libs.sparse.IntIndex' in a record: ValueError: All indices must be less than the length"),
    ("sparse points out of order", A.sparse([1.0, 2.0], [3, 1], 5),
     "malformed 'pandas._libs.sparse.IntIndex' in a record: ValueError: Indices must be strictly increasing"),
    ("more sparse values than points", A.sparse([1.0, 2.0], [1], 5),
     "malformed 'pandas.arrays.SparseArray' in a record: values that are not as many as its points"),
    ("a sparse block of a negative length", A.sparse([], ([0], [-1]), 5, fill_value=0.0, kind="block"),
     "malformed 'pandas._libs.sparse.BlockIndex' in a record: a block of a negative length"),
    ("sparse blocks that overlap", A.sparse([1.0, 2.0, 3.0], ([0, 1], [2, 1]), 5, fill_value=0.0, kind="block"),
     "malformed 'pandas._libs.sparse.BlockIndex' in a record: ValueError: Block 0 overlaps"),
    ("sparse values of another dtype", A.Made(pd.arrays.SparseArray, {
        "_sparse_index": A.Reduce(A.IntIndex, (3, np.array([0], dtype="i4"))), "_sparse_values": np.array([1]),
        "_dtype": A.Made(pd.SparseDtype, {"_dtype": np.dtype("f8"), "_fill_value": 0.0})}),
     "malformed 'pandas.arrays.SparseArray' in a record: values of another dtype than its own"),
    ("a sparse fill value that is a list", A.Made(pd.SparseDtype, {"_dtype": np.dtype("f8"), "_fill_value": [1]}),
     "malformed 'pandas.SparseDtype' in a record: its state is not {'_dtype': NumPy dtype, '_fill_value': scalar}"),
]


def same_frame(a, b):
    pd.testing.assert_frame_equal(a, b, check_exact=True)
    return a.attrs == b.attrs


def same_nesting(a, b):
    """Frames holding frames in their one object column, down to a frame of numbers."""
    while a.dtypes.iloc[0] == object:
        if a.attrs != b.attrs or list(a.columns) != list(b.columns):
            return False
        a, b = a.iloc[0, 0], b.iloc[0, 0]
    return same_frame(a, b)


def lazy_rows(a, b):
    """Frames or series over a lazy range of rows, compared without making their rows."""
    return type(a) is type(b) and a.shape == b.shape and a.index.equals(b.index) and type(a.index) is pd.RangeIndex \
        and (isinstance(a, pd.Series) or list(a.columns) == list(b.columns))


def same_sparse_series(a, b):
    return lazy_rows(a, b) and a.dtype == b.dtype and np.array_equal(a.array.sp_values, b.array.sp_values) and \
        a.array.sp_index.equals(b.array.sp_index)


def same_multi_index(a, b):
    return type(a) is type(b) and all(x.equals(y) for x, y in zip(a.levels, b.levels)) and \
        all(np.array_equal(x, y) for x, y in zip(a.codes, b.codes)) and type(a.levels[0]) is pd.RangeIndex


def lazy_coordinate(a, b):
    return dict(a.sizes) == dict(b.sizes) == {"x": 2 ** 40} and a.x.dtype == b.x.dtype == np.dtype("int64")


# Pickles that read as pickle.loads reads them: (name, value to pickle, how the two results are compared).
LOADED = [
    ("a placement stepping 2**63-1", two_columns(A.block(np.zeros((1, 2)), slice(1, 3, 2 ** 63 - 1)),
                                                 A.block(np.ones((1, 2)), slice(0, 1, 1))), same_frame),
    ("a stepped placement whose stop falls between steps", stepped(), same_frame),
    ("a block placed past 2**62 by its step", two_columns(A.block(np.zeros((1, 2)), slice(1, 2 ** 62 + 5, 2 ** 62 + 4)),
                                                          A.block(np.ones((1, 2)), np.array([0], dtype="u1"))),
     same_frame),
    ("one block in two frames", shared_block(), lambda a, b: all(same_frame(x, y) for x, y in zip(a, b))),
    ("frames nested 30 deep", nested(30), same_nesting),
    ("rows RangeIndex(2**62), no columns", A.frame(pd.Index([]), A.range_index(2 ** 62), []), lazy_rows),
    ("rows RangeIndex(2**40), a sparse column",
     A.frame(pd.Index(["s"]), A.range_index(2 ** 40), [A.block(sparse_column(2 ** 40), slice(0, 1, 1))]), lazy_rows),
    ("a series of 2**62 sparse rows", A.series(A.range_index(2 ** 62), sparse_column(2 ** 62), 2 ** 62),
     same_sparse_series),
    ("a MultiIndex level RangeIndex(1e9)", lazy_level(10 ** 9), same_multi_index),
    ("frame columns with a level RangeIndex(1e9)", A.frame(lazy_level(10 ** 9), pd.RangeIndex(1),
                                                           [A.block(np.zeros((2, 1)), slice(0, 2, 1))]),
     lambda a, b: same_multi_index(a.columns, b.columns) and np.array_equal(a.values, b.values)),
    ("a coordinate of RangeIndex(2**40)",
     A.dataset({"x": (A.range_index(2 ** 40), np.dtype("int64"))}, {"x": 2 ** 40}), lazy_coordinate),
]


# ---- the child interpreter that measures


MEASURE = r"""
import json, pickle, sys, time

# Everything the reader imports at first need, imported before anything is measured.
import numpy, pandas, pandas.api.internals, xarray  # noqa: F401
from velmora.storage._plaindata import plain_loads

BAD_CAUSES = (MemoryError, SystemError, RecursionError)


def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024


with open(sys.argv[1], "rb") as f:
    cases = pickle.load(f)  # written by the test itself
plain_loads(pickle.dumps(pandas.DataFrame({"a": [1.0]}), 5), "a record")  # the builders' own first imports
for name, data in cases:
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the peak of resident memory starts again from what is resident now
    base = status("VmRSS")
    started = time.process_time()
    report = {"name": name, "size": len(data)}
    try:
        plain_loads(data, "a record")
        report["outcome"] = "loaded"
    except pickle.UnpicklingError as e:
        report.update(outcome="refused", type=type(e).__name__, message=str(e))
        cause = e
        while cause is not None:
            if isinstance(cause, BAD_CAUSES):
                report["bad cause"] = repr(cause)
            cause = cause.__cause__ or cause.__context__
    except BaseException as e:
        report.update(outcome="escaped", type=type(e).__name__, message=str(e))
    report.update(cpu=time.process_time() - started, peak=status("VmHWM") - base)
    print(json.dumps(report), flush=True)
"""


def measured(tmp_path, cases):
    """Reads each (name, pickle) in a child interpreter; answers its report per name: outcome, error, the
    growth of peak resident memory, CPU seconds."""
    (tmp_path / "cases.pickle").write_bytes(pickle.dumps(cases))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(MEASURE), str(tmp_path / "cases.pickle")], env=env,
                          capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, done.stderr[-5000:]
    return {r["name"]: r for r in map(json.loads, done.stdout.splitlines())}


def within_bounds(report):
    bound = 64 * MB + 8 * report["size"]
    assert report["peak"] <= bound, f"{report['name']}: peak grew by {report['peak'] >> 20} MiB"
    assert report["cpu"] <= CPU_BOUND, f"{report['name']}: {report['cpu']:.2f} s of CPU"
    assert "bad cause" not in report, report


@pytest.fixture(scope="module")
def reports(tmp_path_factory):
    cases = [(name, A.dumps(value)) for name, value, _ in REFUSED + LOADED]
    return measured(tmp_path_factory.mktemp("frames"), cases)


@pytest.mark.parametrize("name, value, message", REFUSED, ids=[c[0] for c in REFUSED])
def test_crafted_frames_end_in_one_exact_error_within_bounds(reports, name, value, message):
    report = reports[name]
    size = report["size"]
    assert (report["outcome"], report.get("type")) == ("refused", "UnpicklingError"), report
    assert report["message"] == message.replace("{bound}", str(64 * MB + 8 * size)).replace("{size}", str(size))
    within_bounds(report)


@pytest.mark.parametrize("name, value, same", LOADED, ids=[c[0] for c in LOADED])
def test_crafted_frames_read_as_pickle_loads_reads_them_within_bounds(reports, name, value, same):
    report = reports[name]
    assert report["outcome"] == "loaded", report
    within_bounds(report)
    pickled = A.dumps(value)
    assert same(plain_loads(pickled, "a record"), pickle.loads(pickled))


@pytest.mark.timeout(240)
def test_generated_attacks_load_or_raise_unpickling_error_within_bounds(tmp_path):
    rng = random.Random(37)
    cases = [(f"{g.__name__} {i}", g(rng)) for g in A.GENERATORS for i in range(40)]
    for name, report in measured(tmp_path, cases).items():
        assert report["outcome"] in ("loaded", "refused") and report.get("type", "UnpicklingError") == \
            "UnpicklingError", report
        within_bounds(report)


# ---- sort orders as pandas counts them


@pytest.mark.parametrize("seed", range(6))
def test_a_sort_order_is_read_up_to_the_depth_pandas_finds_and_refused_beyond(seed):
    rng = np.random.default_rng(seed)
    codes = [rng.integers(-1, 2, size=8) for _ in range(3)]
    codes[0].sort()
    depth = _lexsort_depth([c.astype("i8") for c in codes], 3)
    levels = [pd.Index([10, 20]) for _ in codes]
    read = plain_loads(A.dumps(A.multi_index(levels, codes, sortorder=depth)), "a record")
    assert read.sortorder == depth and all(np.array_equal(a, b) for a, b in zip(read.codes, codes))
    with pytest.raises(pickle.UnpicklingError) as info:
        plain_loads(A.dumps(A.multi_index(levels, codes, sortorder=depth + 1)), "a record")
    assert str(info.value) == f"malformed '{NEW_INDEX}' in a record: a sort order of {depth + 1} where its codes are " \
                              f"sorted to a depth of {depth}"


# ---- sparse arrays


def sparse_values():
    ints = pd.arrays.SparseArray([0, 0, 3, 0, 4], fill_value=0)
    floats = pd.arrays.SparseArray([np.nan, 1.5, np.nan, np.nan, 2.5])
    blocks = pd.arrays.SparseArray([0.0, 1.0, 2.0, 0.0, 0.0, 5.0], fill_value=0.0, kind="block")
    flags = pd.arrays.SparseArray([False, True, False], fill_value=False)
    stamps = pd.arrays.SparseArray(pd.to_datetime(["2024-01-01", None, "2024-01-03"]).to_numpy())
    objects = pd.arrays.SparseArray(np.array(["a", None, "b"], dtype=object))
    return [ints, floats, blocks, flags, stamps, objects, pd.arrays.SparseArray([], dtype=float)]


@pytest.mark.parametrize("protocol", range(2, 6))
@pytest.mark.parametrize("value", sparse_values(), ids=lambda v: f"{v.dtype}, {v.kind}")
def test_a_sparse_array_reads_back_alone_in_a_series_and_in_a_frame(value, protocol):
    back = plain_loads(pickle.dumps(value, protocol), "a record")
    assert type(back) is type(value) and back.dtype == value.dtype and back.kind == value.kind
    assert back.sp_index.equals(value.sp_index) and np.array_equal(back.sp_values, value.sp_values)
    series = pd.Series(value, name="s")
    pd.testing.assert_series_equal(plain_loads(pickle.dumps(series, protocol), "a record"), series)
    frame = pd.DataFrame({"s": value, "d": np.arange(len(value), dtype=float)})
    pd.testing.assert_frame_equal(plain_loads(pickle.dumps(frame, protocol), "a record"), frame)


# ---- coordinates keep their dtype


def labelled():
    return xr.DataArray(np.zeros((2, 3)), dims=("q", "s"),
                        coords={"q": ["Q0", "Q1"], "s": np.array([b"a", b"b", b"c"]), "f": ("q", [4.5, 5.5]),
                                "t": ("s", pd.to_datetime(["2024-01-01", "2024-01-02", "2024-01-03"])),
                                "w": ("q", np.array(["x", "yz"]))}, name="v")


@pytest.mark.parametrize("protocol", range(2, 6))
@pytest.mark.parametrize("make", [labelled, lambda: labelled().to_dataset(), lambda: labelled().q,
                                  lambda: labelled().s], ids=["DataArray", "Dataset", "text coordinate",
                                                              "bytes coordinate"])
def test_coordinates_of_texts_and_bytes_keep_their_dtype(make, protocol):
    value = make()
    back = plain_loads(pickle.dumps(value, protocol), "a record")
    assert back.identical(value)
    assert {k: c.dtype for k, c in back.coords.items()} == {k: c.dtype for k, c in value.coords.items()}
    assert {back.coords[k].dtype for k in ("q", "s") if k in back.coords} <= {np.dtype("<U2"), np.dtype("S1")}


# ---- what the reader does not read


NOT_READ = "which velmora does not read, trusted or not"


def not_read(name, kind):
    return f"refused to load '{name}' from a record: {kind}, {NOT_READ}"


def memmap(tmp_path):
    return np.memmap(tmp_path / "m", dtype="u1", mode="w+", shape=(2,))


UNREAD = [
    ("a DateOffset", lambda tmp: pd.DateOffset(months=1),
     not_read("pandas.DateOffset", "a pandas DateOffset (it carries a dateutil relativedelta)")),
    ("a StringDType array", lambda tmp: np.array(["a"], dtype=np.dtypes.StringDType()),
     not_read("numpy._core._internal._convert_to_stringdtype_kwargs", "NumPy's StringDType")),
    ("an xarray multi-index", lambda tmp: xr.DataArray(np.zeros(4), dims="x", coords={
        "x": pd.MultiIndex.from_product([[1, 2], ["a", "b"]], names=["n", "s"])}),
     not_read("xarray.core.indexing.PandasMultiIndexingAdapter", "an xarray multi-index")),
    ("an extension array wrapped by xarray",
     lambda tmp: xr.Dataset.from_dataframe(pd.DataFrame({"c": pd.Categorical(["a", "b"])})),
     not_read("xarray.core.extension_array.PandasExtensionArray", "a pandas extension array wrapped by xarray")),
    ("a pyarrow-backed array", lambda tmp: b"\x80\x04cpandas.core.arrays.arrow.array\nArrowExtensionArray\n)\x81.",
     not_read("pandas.core.arrays.arrow.array.ArrowExtensionArray", "a pyarrow-backed pandas array")),
    ("a chararray", lambda tmp: np.char.array(["a"]), not_read("numpy.char.chararray", "a subclass of numpy.ndarray")),
    ("a memmap", memmap, not_read("numpy.memmap", "a subclass of numpy.ndarray")),
    ("an ndarray subclass of one's own", lambda tmp: np.zeros(2).view(Sub),
     not_read(f"{__name__}.Sub", "a subclass of numpy.ndarray")),
]


@pytest.mark.parametrize("name, make, message", UNREAD, ids=[c[0] for c in UNREAD])
def test_kinds_not_read_are_refused_as_such_without_an_offer_of_trust(tmp_path, name, make, message):
    value = make(tmp_path)
    pickled = value if isinstance(value, bytes) else pickle.dumps(value, 5)
    with pytest.raises(pickle.UnpicklingError) as info:
        plain_loads(pickled, "a record")
    assert str(info.value) == message


# Trust lasts for the process: the names these kinds give are trusted in a child interpreter of their own.
TRUSTING = """
import pickle, sys
import numpy as np, pandas as pd, xarray as xr
import dateutil.relativedelta, numpy._core._internal, xarray.core.indexing, xarray.core.indexes
import velmora.storage
from velmora.storage._plaindata import plain_loads

class Sub(np.ndarray):
    pass

velmora.storage.trust(pd.DateOffset, dateutil.relativedelta.relativedelta,
                      numpy._core._internal._convert_to_stringdtype_kwargs, xarray.core.indexing.PandasMultiIndexingAdapter,
                      xarray.core.indexes.PandasMultiIndex, np.memmap, Sub)
values = [pd.DateOffset(months=1), np.array(["a"], dtype=np.dtypes.StringDType()), np.zeros(2).view(Sub),
          xr.DataArray(np.zeros(4), dims="x", coords={"x": pd.MultiIndex.from_product([[1, 2], ["a", "b"]])})]
for value in values:
    try:
        plain_loads(pickle.dumps(value, 5), "a record")
        print("read", type(value).__name__)
    except pickle.UnpicklingError as e:
        print(e)
"""


def test_trusting_the_names_of_kinds_not_read_reads_nothing():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(TRUSTING)], env=env, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.splitlines() == [
        not_read("pandas.DateOffset", "a pandas DateOffset (it carries a dateutil relativedelta)"),
        not_read("numpy._core._internal._convert_to_stringdtype_kwargs", "NumPy's StringDType"),
        not_read("__main__.Sub", "a subclass of numpy.ndarray"),
        not_read("xarray.core.indexing.PandasMultiIndexingAdapter", "an xarray multi-index"),
    ]
