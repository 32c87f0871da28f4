"""Pickles of pandas and xarray values built by hand to attack the record reader by their structure, for the fuzz
loop (plaindata_fuzz.py) to run beside its own structural generators.

GENERATORS is a list of functions rng -> bytes (rng a random.Random), each answering one hand-made pickle: lazy
ranges (a RangeIndex, a sparse array's length, a placement slice) wherever an index or a size stands, placement
slices with huge or overflowing steps, MultiIndex codes and sort orders that lie, sparse indexes that lie, frames
nested in frames, object arrays whose list is longer or shorter than their shape, and xarray coordinates whose
dtype does not fit their index. test_plaindata_frames_attacks.py builds its table of cases from the same pieces.
"""

import copyreg
import pickle

import numpy as np
import pandas as pd
import xarray as xr
from numpy._core.multiarray import _reconstruct
from numpy._core.numeric import _frombuffer
from pandas._libs.internals import _unpickle_block
from pandas._libs.sparse import BlockIndex, IntIndex
from pandas.core.indexes.base import _new_Index
from pandas.core.internals.managers import BlockManager, SingleBlockManager
from xarray.core.indexes import PandasIndex
from xarray.core.indexing import PandasIndexingAdapter
from xarray.core.variable import IndexVariable, Variable

# Sizes a lazy range, a sparse array or a placement may claim: beyond any memory, and at the 64-bit edges.
HUGE = [5 * 10 ** 7, 10 ** 9, 2 ** 31, 2 ** 40, 2 ** 62, 2 ** 63 - 1]
# The checksum of the state pandas' Cython classes pickle, which pickle.loads checks.
CHECKSUM = 0x4F1061F
# Steps and bounds of placement slices: small ones, and ones whose sums overflow 64 bits.
EDGES = [0, 1, 2, 3, 2 ** 31, 2 ** 62 - 1, 2 ** 62, 2 ** 62 + 1, 2 ** 63 - 2, 2 ** 63 - 1]


class Reduce:
    """Pickles as `func(*args)`, then BUILD with `state` when one is given."""

    def __init__(self, func, args, state=None):
        self.func, self.args, self.state = func, args, state

    def __reduce__(self):
        return (self.func, self.args) if self.state is None else (self.func, self.args, self.state)


class Made:
    """Pickles as `cls.__new__(cls)` (NEWOBJ), then BUILD with `state`: how pandas and xarray objects pickle."""

    def __init__(self, cls, state):
        self.cls, self.state = cls, state

    @property
    def __class__(self):  # the pickler checks that NEWOBJ's class is the object's own
        return self.cls

    def __reduce_ex__(self, protocol):
        return copyreg.__newobj__, (self.cls,), self.state


def dumps(obj, protocol=5):
    return pickle.dumps(obj, protocol)


# ---- pandas pieces


def range_index(stop, start=0, step=1, name=None):
    return Reduce(_new_Index, (pd.RangeIndex, {"name": name, "start": start, "stop": stop, "step": step}))


def multi_index(levels, codes, sortorder=None, names=None):
    return Reduce(_new_Index, (pd.MultiIndex, {"levels": list(levels), "codes": [np.asarray(c) for c in codes],
                                               "sortorder": sortorder, "names": names or [None] * len(levels)}))


def block(values, placement, ndim=2):
    return Reduce(_unpickle_block, (values, placement, ndim))


def frame(columns, index, blocks, attrs=None):
    manager = Reduce(BlockManager, (tuple(blocks), [columns, index]))
    return Made(pd.DataFrame, {"_mgr": manager, "_typ": "dataframe", "_metadata": [], "attrs": attrs or {},
                               "_flags": {"allows_duplicate_labels": True}})


def series(index, values, length, name=None):
    """A Series of `values` over `index`, both `length` long."""
    state = ([index], [values], [index], {"0.14.1": {"axes": [index], "blocks": [
        {"values": values, "mgr_locs": slice(0, length, 1)}]}})
    return Made(pd.Series, {"_mgr": Made(SingleBlockManager, state), "_typ": "series", "_metadata": ["_name"],
                            "attrs": {}, "_flags": {"allows_duplicate_labels": True}, "_name": name})


def sparse(values, indices, length, fill_value=np.nan, kind="integer"):
    """A SparseArray of `values` at `indices` of a dense `length`, as pandas pickles one."""
    values = np.asarray(values)
    if kind == "integer":
        index = Reduce(IntIndex, (length, np.asarray(indices, dtype=np.int64).astype(np.int32)))
    else:
        blocs, blengths = indices
        index = Reduce(BlockIndex, (length, np.asarray(blocs, dtype=np.int64).astype(np.int32),
                                    np.asarray(blengths, dtype=np.int64).astype(np.int32)))
    dtype = Made(pd.SparseDtype, {"_dtype": values.dtype, "_fill_value": fill_value})
    return Made(pd.arrays.SparseArray, {"_sparse_index": index, "_sparse_values": values, "_dtype": dtype})


def empty_array(shape, dtype="f8"):
    """An array of no items of any `shape`, made from no bytes."""
    return Reduce(_frombuffer, (b"", np.dtype(dtype), shape, "C"))


def object_array(items, shape):
    """An array of objects whose pickled list holds `items`, whatever its `shape` says."""
    return Reduce(_reconstruct, (np.ndarray, (0,), b"b"), (1, shape, np.dtype("O"), False, list(items)))


# ---- xarray pieces


def index_variable(dim, index, dtype):
    """A dimension coordinate over a pandas index, its dtype as xarray records it."""
    adapter = Made(PandasIndexingAdapter, (None, {"_dtype": dtype, "array": index}))
    return Made(IndexVariable, (None, {"_attrs": None, "_data": adapter, "_dims": (dim,), "_encoding": None}))


def variable(dims, data):
    return Made(Variable, (None, {"_attrs": None, "_data": data, "_dims": dims, "_encoding": None}))


def indexed(coords):
    """Dimension coordinates {dim: (index, dtype)} as the variables and the indexes xarray pickles."""
    variables = {dim: index_variable(dim, index, dtype) for dim, (index, dtype) in coords.items()}
    indexes = {dim: Made(PandasIndex, (None, {"coord_dtype": dtype, "dim": dim, "index": index}))
               for dim, (index, dtype) in coords.items()}
    return variables, indexes


def dataset(coords, sizes, data_vars=None):
    """A Dataset of dimension coordinates {dim: (index, dtype)} of `sizes` {dim: length}."""
    variables, indexes = indexed(coords)
    return Made(xr.Dataset, (None, {"_attrs": None, "_close": None, "_coord_names": set(coords), "_dims": sizes,
                                    "_encoding": None, "_indexes": indexes,
                                    "_variables": dict(variables, **(data_vars or {}))}))


def data_array(var, coords, name=None):
    """A DataArray of the variable `var` and dimension coordinates {dim: (index, dtype)}."""
    variables, indexes = indexed(coords)
    return Made(xr.DataArray, (None, {"_close": None, "_coords": variables, "_indexes": indexes, "_name": name,
                                      "_variable": var}))


# ---- the generators


def _protocol(rng):
    return rng.choice([2, 3, 4, 5])


def _lazy_range(rng):
    """A RangeIndex whose length (or whose bounds) no memory holds."""
    n = rng.choice(HUGE)
    form = rng.randrange(4)
    if form == 0:
        return range_index(n)
    if form == 1:
        return range_index(-1, start=n - 1, step=-1)
    if form == 2:
        return range_index(2 ** 63 - 1, start=-2 ** 63, step=rng.choice([1, 2, 3]))
    return range_index(n, start=rng.randrange(n), step=rng.choice([1, 7, 2 ** 20]))


def _lazy_sparse(rng, length=None):
    return sparse([1.5], [0], length if length is not None else rng.choice(HUGE))


def lazy_range_anywhere(rng):
    """A lazy range standing where an index or a size stands: a frame's columns or rows, a series' index, a
    MultiIndex level, a Categorical's categories, an interval index's bounds, an xarray coordinate."""
    lazy = _lazy_range(rng)
    small = pd.Index(["a", "b"])
    where = rng.randrange(11)
    if where == 0:  # columns, one block filling the first
        value = frame(lazy, pd.RangeIndex(2), [block(np.zeros((1, 2)), slice(0, 1, 1))])
    elif where == 1:  # columns, filled by one block of no rows over a slice of them all
        n = rng.choice(HUGE)
        value = frame(range_index(n), pd.RangeIndex(0), [block(empty_array((rng.choice([1, n]), 0)), slice(0, n, 1))])
    elif where == 2:  # rows, no columns
        value = frame(pd.Index([]), lazy, [])
    elif where == 3:  # rows, a sparse column of that many rows
        n = rng.choice(HUGE)
        value = frame(pd.Index(["s"]), range_index(n), [block(_lazy_sparse(rng, n), slice(0, 1, 1))])
    elif where == 4:  # a series' index
        n = rng.choice(HUGE)
        value = series(range_index(n), rng.choice([_lazy_sparse(rng, n), np.zeros(1)]), n)
    elif where == 5:  # a MultiIndex level, as columns, as rows or alone
        level = multi_index([lazy, small], [[0, 1], [1, 0]], sortorder=rng.choice([None, 0, 1, 2]))
        value = rng.choice([level, frame(level, pd.RangeIndex(1), [block(np.zeros((2, 1)), slice(0, 2, 1))]),
                            frame(pd.Index(["x"]), level, [block(np.zeros((1, 2)), slice(0, 1, 1))])])
    elif where == 6:  # a Categorical's categories: alone, as an index, in a series, in a frame
        dtype = Made(pd.CategoricalDtype, {"categories": lazy, "ordered": rng.choice([False, True])})
        codes = np.array([0, rng.choice([1, -1, 5])], dtype="i8")
        value = Reduce(pd._libs.arrays.__pyx_unpickle_NDArrayBacked, (pd.Categorical, CHECKSUM, (dtype, codes)))
        value = rng.choice([value, Reduce(_new_Index, (pd.CategoricalIndex, {"data": value, "name": None})),
                            series(pd.RangeIndex(2), value, 2),
                            frame(pd.Index(["c"]), pd.RangeIndex(2), [block(value, slice(0, 1, 1))])])
    elif where == 7:  # an interval index's bounds
        other = rng.choice([lazy, range_index(1), _lazy_range(rng)])
        value = Reduce(pd.core.indexes.interval._new_IntervalIndex, (pd.IntervalIndex, {
            "left": lazy, "right": other, "closed": "right", "name": None}))
    elif where == 8:  # index data of a sparse array's length
        value = Reduce(_new_Index, (pd.Index, {"data": _lazy_sparse(rng), "name": None}))
    elif where == 9:  # interval bounds of a sparse array's length
        bounds = {"_left": _lazy_sparse(rng), "_right": _lazy_sparse(rng), "_dtype": pd.IntervalDtype("float64")}
        value = Reduce(pd._libs.interval.__pyx_unpickle_IntervalMixin, (pd.arrays.IntervalArray, CHECKSUM, (bounds,)))
    else:  # an xarray coordinate, with its own dtype or another
        dtype = rng.choice([np.dtype("int64"), np.dtype("float16"), np.dtype("<U8"), np.dtype("S3"), np.dtype("O")])
        value = dataset({"x": (lazy, dtype)}, {"x": rng.choice(HUGE)})
    return dumps(value, _protocol(rng))


def placement_slices(rng):
    """Blocks placed by slices whose bounds and steps sit at the 64-bit edges, by lists out of range, at the
    frame's edge, and stepped slices whose stop is not start + rows * step."""
    width = rng.choice([1, 2, 3, 5])
    rows = rng.choice([0, 1, 2, width, width + 1])
    values = np.zeros((rows, 2))
    form = rng.randrange(5)
    if form == 0:
        placement = slice(rng.choice(EDGES), rng.choice(EDGES), rng.choice(EDGES + [None, -1, -(2 ** 63)]))
    elif form == 1:  # at or just past the edge
        start = rng.choice([width - 1, width, width + 1])
        placement = slice(start, start + rows * rng.choice([1, 2]), rng.choice([1, 2]))
    elif form == 2:  # a stepped slice whose stop falls between the steps
        step = rng.choice([2, 3, 2 ** 62, 2 ** 63 - 1])
        start = rng.randrange(width)
        placement = slice(start, start + max(rows - 1, 0) * min(step, width) + rng.randrange(1, step + 1), step)
    elif form == 3:
        placement = np.array([rng.choice([-1, 0, 1, width - 1, width, 2 ** 31, 2 ** 63 - 1]) for _ in range(rows)],
                             dtype="i8").astype(rng.choice(["i8", "u8", "i4"]))  # wrapped as the dtype wraps
    else:
        placement = slice(0, rows, 1)
    blocks = [block(values, placement, rng.choice([2, 2, 1, 3]))]
    if rng.random() < 0.5:  # the other columns filled, so that a wrong placement is all there is to find
        blocks.append(block(np.ones((width, 2)), slice(0, width, 1)))
    return dumps(frame(pd.RangeIndex(width), pd.RangeIndex(2), blocks), _protocol(rng))


def multi_index_lies(rng):
    """MultiIndex codes past their level or below -1, of unequal lengths, levels with repeats, sort orders
    beyond the codes' own."""
    level = pd.Index(rng.choice([["a", "b"], ["a", "a"], [1.5, np.nan], []]))
    n = rng.choice([0, 1, 2, 3])
    first = np.array([rng.choice([-2, -1, 0, 1, 2, 2 ** 31]) for _ in range(n)], "i8")
    codes = [first.astype(rng.choice(["i1", "i8"])),  # wrapped as the dtype wraps
             np.array([rng.choice([0, 1]) for _ in range(rng.choice([n, n + 1]))], dtype="i8")]
    value = multi_index([level, pd.Index([10, 20])], codes, sortorder=rng.choice([None, 0, 1, 2, 3, 2 ** 62]))
    if rng.random() < 0.5:
        value = frame(value, pd.RangeIndex(1), [block(np.zeros((n, 1)), slice(0, n, 1))])
    return dumps(value, _protocol(rng))


def sparse_lies(rng):
    """Sparse arrays whose index lies: points past the length, unsorted or repeated, more points than values,
    blocks that overlap or run past the length, and lazy lengths in a series or a frame."""
    length = rng.choice([0, 1, 3] + HUGE)
    form = rng.randrange(3)
    if form == 0:
        indices = [rng.choice([-1, 0, 1, 2, length - 1, length, 2 ** 31 - 1]) for _ in range(rng.choice([0, 1, 2, 3]))]
        value = sparse(np.arange(float(rng.choice([len(indices), len(indices) + 1]))), indices, length)
    elif form == 1:
        blocs = [rng.choice([0, 1, 2, length - 1]) for _ in range(rng.choice([1, 2]))]
        blengths = [rng.choice([0, 1, 2, 2 ** 31 - 1]) for _ in blocs]
        value = sparse(np.zeros(rng.choice([1, 2, 3])), (blocs, blengths), length, fill_value=0.0, kind="block")
    else:
        value = sparse([1.0], [0], length, fill_value=rng.choice([np.nan, 0.0, "x", None, [1]]))
    if rng.random() < 0.3:
        value = series(range_index(length), value, length)
    return dumps(value, _protocol(rng))


def nested_frames(rng):
    """Frames inside frames: in an object column, in attrs, as a series' name's neighbour, many levels deep,
    and one manager or block shared by two frames."""
    inner = frame(pd.Index(["v"]), pd.RangeIndex(1), [block(np.zeros((1, 1)), slice(0, 1, 1))])
    for _ in range(rng.randrange(1, 40)):
        form = rng.randrange(3)
        if form == 0:
            inner = frame(pd.Index(["o"]), pd.RangeIndex(1), [block(object_array([inner], (1, 1)), slice(0, 1, 1))])
        elif form == 1:
            inner = frame(pd.Index([]), pd.RangeIndex(0), [], attrs={"inner": inner})
        else:
            inner = series(pd.RangeIndex(1), object_array([inner], (1,)), 1)
    if rng.random() < 0.3:  # one block, or one manager, read into two frames
        shared = block(np.zeros((1, 1)), slice(0, 1, 1))
        inner = [frame(pd.Index(["a"]), pd.RangeIndex(1), [shared]), frame(pd.Index(["b"]), pd.RangeIndex(1), [shared]),
                 inner]
    return dumps(inner, _protocol(rng))


def object_array_lengths(rng):
    """Arrays of objects whose list is one item longer or shorter than their shape, in frames and alone."""
    shape = tuple(rng.choice([0, 1, 2, 3]) for _ in range(rng.choice([1, 2])))
    count = int(np.prod(shape)) + rng.choice([-1, 0, 1, 2])
    value = object_array([str(i) for i in range(max(count, 0))], shape)
    if len(shape) == 2 and rng.random() < 0.5:
        value = frame(pd.RangeIndex(shape[0]), pd.RangeIndex(shape[1]), [block(value, slice(0, shape[0], 1))])
    return dumps(value, _protocol(rng))


def coordinate_dtypes(rng):
    """xarray coordinates whose recorded dtype fits or does not fit their index: strings of a width beyond
    their values, bytes, numbers, structured and extension dtypes."""
    n = rng.choice([1, 2, 1000])
    index = pd.Index([f"Q{i}" for i in range(n)] if rng.random() < 0.7 else list(range(n)))
    dtype = rng.choice([np.dtype("<U3"), np.dtype(f"<U{rng.choice([1, 10 ** 6, 2 ** 28])}"), np.dtype("S2"),
                        np.dtype("f2"), np.dtype("V2"), np.dtype([("a", "i4")]), np.dtype(("f8", (2,))),
                        np.dtype("M8[ns]"), pd.CategoricalDtype(["Q0"])])
    if rng.random() < 0.5:
        return dumps(dataset({"q": (index, dtype)}, {"q": n}), _protocol(rng))
    return dumps(data_array(variable(("q",), np.zeros(n)), {"q": (index, dtype)}), _protocol(rng))


GENERATORS = [lazy_range_anywhere, placement_slices, multi_index_lies, sparse_lies, nested_frames,
              object_array_lengths, coordinate_dtypes]
