"""HDF5 archive of labelled arrays: layout, round trips, errors and safe reading of pickles."""

import array
import base64
import collections
import datetime as dt
import decimal
import fractions
import io
import os
import pathlib
import pickle
import sys
import types
import uuid
import zoneinfo

import h5py
import numpy as np
import pandas as pd
import pytest
import xarray as xr

import velmora.storage
from velmora.storage import _plaindata
from velmora.storage import arrayarchive as aa

PREFIX = "pickle://base64:"


@pytest.fixture(params=["file", "buffer"])
def archive(request, tmp_path):
    """Where the archive lives: a file path or an in-memory byte stream."""
    return tmp_path / "archive.h5" if request.param == "file" else io.BytesIO()


@pytest.fixture
def h5(tmp_path):
    with h5py.File(tmp_path / "raw.h5", "a") as f:
        yield f


@pytest.fixture
def scan():
    """A labelled array with every kind of coordinate: text and number labels of its own dimension,
    one that spans another dimension, a scalar one and a 2-D one."""
    return xr.DataArray(
        np.arange(6, dtype=np.float32).reshape(2, 3),
        dims=("qubit", "freq"),
        coords={
            "qubit": ["Q1", "Qé"],
            "freq": ("freq", [4.0e9, 5.0e9, 6.0e9], {"units": "Hz"}),
            "channel": ("freq", [7, 8, 9]),
            "shots": 1024,
            "gain": (("qubit", "freq"), np.ones((2, 3))),
        },
        name="s21",
        attrs={"units": "V", "count": 3, "empty": None, "meta": {"a": [1, 2]}, "when": dt.datetime(2024, 5, 1)},
    )


def stored(archive):
    return h5py.File(archive, "r")


# ---- round trips -----------------------------------------------------------------------------


def test_dataarray_round_trip_keeps_values_labels_and_coordinate_dims(archive, scan):
    aa.dataarray_to_hdf(scan, archive, "scan")
    back = aa.dataarray_from_hdf(archive, "scan")
    xr.testing.assert_identical(back, scan)
    assert back.dtype == np.float32
    assert back.coords["qubit"].values.tolist() == ["Q1", "Qé"]
    assert back.coords["qubit"].dtype.kind == "U"
    assert {name: c.dims for name, c in back.coords.items()} == {
        "qubit": ("qubit",), "freq": ("freq",), "channel": ("freq",), "shots": (), "gain": ("qubit", "freq")}
    assert back.coords["freq"].attrs == {"units": "Hz"}
    assert back.attrs["meta"] == {"a": [1, 2]} and back.attrs["empty"] is None


def test_dataset_round_trip_with_text_data_and_scalar_variable(archive, scan):
    data = xr.Dataset(
        {"s21": scan, "label": ("qubit", ["left", "right"], {"note": "é"}), "temp": ((), 0.01)},
        # a coordinate that happens to be called "attrs", and byte-string labels, which stay bytes
        coords={"attrs": ("qubit", [1, 2]), "code": ("qubit", np.array([b"a", b"bc"]))},
        attrs={"sample": "A7", "tags": ("x", "y"), "created": dt.date(2024, 5, 1)},
    )
    aa.dataset_to_hdf(data, archive, "run")
    back = aa.dataset_from_hdf(archive, "run")
    xr.testing.assert_identical(back, data)
    assert back["label"].values.tolist() == ["left", "right"]
    assert back.coords["code"].values.tolist() == [b"a", b"bc"]
    assert back.coords["channel"].dims == ("freq",)


@pytest.mark.parametrize("values", [np.array(["a", "bé", ""]), np.array("scalar text")])
def test_text_data_is_written_and_read_back_as_text(archive, values):
    aa.dataarray_to_hdf(xr.DataArray(values), archive, "text")
    back = aa.dataarray_from_hdf(archive, "text")
    assert back.dtype.kind == "U"
    assert back.values.tolist() == values.tolist()


def test_scalar_and_coordinate_free_objects(archive):
    aa.dataarray_to_hdf(xr.DataArray(2.5), archive, "scalar")
    aa.dataset_to_hdf(xr.Dataset(), archive, "empty")
    xr.testing.assert_identical(aa.dataarray_from_hdf(archive, "scalar"), xr.DataArray(2.5))
    xr.testing.assert_identical(aa.dataset_from_hdf(archive, "empty"), xr.Dataset())
    with stored(archive) as f:
        assert len(f["scalar/coords"]) == 0
        assert len(f["empty/data_vars"]) == 0 and len(f["empty/data_vars"].attrs) == 0


def test_dictionary_forms_are_written_as_given(archive, scan):
    class Form(dict):
        pass

    aa.dataarray_to_hdf(Form(scan.to_dict()), archive, "from-list-form")
    aa.dataset_to_hdf(scan.to_dataset().to_dict(), archive, "dataset-form")
    # A record without "dims" (as older files have none) gets the one dimension named after itself.
    aa.dataarray_to_hdf({"dims": ("x",), "name": None, "data": [1, 2], "attrs": {},
                         "coords": {"x": {"data": ["a", "b"], "attrs": {"k": 1}}}}, archive, "plain")
    xr.testing.assert_equal(aa.dataarray_from_hdf(archive, "from-list-form"), scan)
    xr.testing.assert_equal(aa.dataset_from_hdf(archive, "dataset-form"), scan.to_dataset())
    plain = aa.dataarray_from_hdf(archive, "plain")
    assert plain.coords["x"].values.tolist() == ["a", "b"] and plain.coords["x"].attrs == {"k": 1}
    assert plain.name is None


def test_two_objects_in_one_archive_and_a_refused_second_write(archive, scan):
    aa.dataarray_to_hdf(scan, archive, "a")
    aa.dataset_to_hdf(scan.to_dataset(), archive, "b")
    with pytest.raises(ValueError, match="name already exists"):
        aa.dataarray_to_hdf(scan * 2, archive, "a")
    xr.testing.assert_identical(aa.dataarray_from_hdf(archive, "a"), scan)
    xr.testing.assert_identical(aa.dataset_from_hdf(archive, "b"), scan.to_dataset())


# ---- layout ----------------------------------------------------------------------------------


def test_layout_of_a_labelled_array_group(tmp_path, scan):
    path = tmp_path / "a.h5"
    aa.dataarray_to_hdf(scan, path, "scan")
    with h5py.File(path, "r") as f:
        group = f["scan"]
        assert group.attrs["_TYPE_"] == "DataArray"
        assert sorted(group) == ["coords", "data", "dims", "name"]
        assert group["dims"].attrs["_TYPE_"] == "pickle" and group["name"].attrs["_TYPE_"] == "string"
        assert "_TYPE_" not in group["data"].attrs
        assert group["data"].attrs["units"] == "V"
        assert group["data"].attrs["empty"].startswith(PREFIX)
        # only coordinates whose dimensions differ from their own name carry "_DIMS_"
        assert list(group["coords/channel"].attrs["_DIMS_"]) == ["freq"]
        assert group["coords/shots"].attrs["_DIMS_"].shape == (0,)
        assert list(group["coords/gain"].attrs["_DIMS_"]) == ["qubit", "freq"]
        assert dict(group["coords/freq"].attrs) == {"units": "Hz"} and len(group["coords/qubit"].attrs) == 0
        assert h5py.check_string_dtype(group["coords/qubit"].dtype).encoding == "utf-8"
        coords = aa._coords_from_hdf_group(group["coords"])
    assert sorted(coords) == ["channel", "freq", "gain", "qubit", "shots"]
    assert coords["freq"]["data"].tolist() == [4.0e9, 5.0e9, 6.0e9]
    assert (coords["freq"]["attrs"], coords["freq"]["dims"]) == ({"units": "Hz"}, ("freq",))
    assert (coords["channel"]["attrs"], coords["channel"]["dims"]) == ({}, ("freq",))
    assert coords["gain"]["dims"] == ("qubit", "freq") and coords["shots"]["dims"] == ()


def test_layout_of_a_labelled_dataset_group(tmp_path, scan):
    path = tmp_path / "a.h5"
    data = scan.to_dataset().assign_attrs(sample="A7")
    aa.dataset_to_hdf(data, path, "run")
    with h5py.File(path, "r") as f:
        group = f["run"]
        assert group.attrs["_TYPE_"] == "Dataset"
        assert sorted(group) == ["attrs", "coords", "data_vars", "dims"]
        assert aa._pyobj_from_hdf(group["attrs"]) == {"sample": "A7"}
        assert aa._pyobj_from_hdf(group["dims"]) == {"qubit": 2, "freq": 3}
        assert list(group["data_vars"].attrs["s21"]) == ["qubit", "freq"]
        assert group["data_vars/s21"].attrs["units"] == "V"


class Text(str):
    pass


class Octets(bytes):
    pass


@pytest.mark.parametrize(
    "value, kind, content",
    [
        ("héllo", "string", list("héllo".encode())),
        (Text("sub"), "string", list(b"sub")),
        (b"h\xc3\xa9llo", "bytes", list(b"h\xc3\xa9llo")),
        (Octets(b"ab"), "bytes", list(b"ab")),
        ("", "string", []),
        (b"", "bytes", []),
        (None, "pickle", None),
        (42, "pickle", None),
        (("x", "y"), "pickle", None),
        ({"a": [1.5, None]}, "pickle", None),
        (np.array(3.0), "ndarray", 3.0),
        (np.arange(4).reshape(2, 2), "ndarray", [[0, 1], [2, 3]]),
    ],
)
def test_object_datasets(h5, value, kind, content):
    aa._pyobj_to_hdf(value, "v", h5)
    ds = h5["v"]
    assert ds.attrs["_TYPE_"] == kind
    if kind in ("string", "bytes"):
        assert ds.dtype == np.uint8 and ds[...].tolist() == content
    if kind == "ndarray":
        assert ds[...].tolist() == content
    back = aa._pyobj_from_hdf(ds)
    assert back == value if kind != "ndarray" else np.array_equal(back, value)
    assert type(back) is {"string": str, "bytes": bytes, "ndarray": np.ndarray}.get(kind, type(value))


def test_object_dataset_without_or_with_an_unknown_type(h5):
    h5.create_dataset("plain", data=[1, 2])
    h5.create_dataset("odd", data=[1]).attrs["_TYPE_"] = "json"
    assert aa._pyobj_from_hdf(h5["plain"]).tolist() == [1, 2]
    with pytest.raises(TypeError) as info:
        aa._pyobj_from_hdf(h5["odd"])
    assert str(info.value) == "unsupported type json, expected bytes, string, ndarray or pickle"


def test_attribute_sets_fall_back_to_pickled_text(h5):
    values = {"text": "é", "number": 2.5, "none": None, "nested": {"a": (1, 2j)}, "stamp": dt.timedelta(hours=1),
              "set": {1, 2}, "np": np.datetime64("2024-05-01")}
    aa._attrs_to_hdf(values, h5)
    raw = dict(h5.attrs)
    assert raw["text"] == "é" and raw["number"] == 2.5
    assert all(raw[k].startswith(PREFIX) for k in ("none", "nested", "stamp", "set", "np"))
    assert pickle.loads(base64.b64decode(raw["nested"][len(PREFIX):])) == {"a": (1, 2j)}
    assert aa._attrs_from_hdf_group_or_dataset(h5) == values


def test_attribute_texts_with_the_prefix_are_always_decoded(h5):
    h5.attrs["own"] = PREFIX + base64.b64encode(pickle.dumps([1, 2])).decode()
    assert aa._attrs_from_hdf_group_or_dataset(h5) == {"own": [1, 2]}
    h5.attrs["own"] = PREFIX + base64.b64encode(b"not a pickle").decode()
    with pytest.raises(pickle.UnpicklingError):
        aa._attrs_from_hdf_group_or_dataset(h5)


def test_attribute_set_stops_at_an_error_that_is_not_a_type_error(h5):
    class Unpicklable:
        def __reduce__(self):
            raise ValueError("no pickling")

    with pytest.raises(ValueError, match="no pickling") as info:
        aa._attrs_to_hdf({"first": 1, "bad": Unpicklable(), "last": 2}, h5)
    # dill's attempt, after pickle's, after HDF5's refusal that sent it to the fallback
    assert str(info.value.__context__) == "no pickling"
    assert isinstance(info.value.__context__.__context__, TypeError)
    assert sorted(h5.attrs) == ["first"]


# ---- errors ----------------------------------------------------------------------------------


@pytest.mark.parametrize("key", [b"k", None, 3])
@pytest.mark.parametrize(
    "call",
    [
        lambda path, key: aa.dataarray_to_hdf(xr.DataArray(1), path, key),
        lambda path, key: aa.dataset_to_hdf(xr.Dataset(), path, key),
        lambda path, key: aa.dataarray_from_hdf(path, key),
        lambda path, key: aa.dataset_from_hdf(path, key),
        lambda path, key: aa.is_dataarray(path, key),
        lambda path, key: aa.is_dataset(path, key),
    ],
)
def test_key_of_another_type_is_refused_before_the_file_is_opened(tmp_path, call, key):
    path = tmp_path / "never.h5"
    with pytest.raises(TypeError) as info:
        call(path, key)
    assert str(info.value) == f"Argument 'key' has incorrect type (expected str, got {type(key).__name__})"
    assert not path.exists()


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda p: aa.dataarray_to_hdf([1, 2], p, "k"), TypeError,
         "unsupported type <class 'list'>, only dict or DataArray allowed."),
        (lambda p: aa.dataarray_to_hdf(xr.Dataset(), p, "k"), TypeError,
         "unsupported type <class 'xarray.core.dataset.Dataset'>, only dict or DataArray allowed."),
        (lambda p: aa.dataset_to_hdf(xr.DataArray(1), p, "k"), TypeError,
         "unsupported type <class 'xarray.core.dataarray.DataArray'>, only dict or Dataset allowed."),
        (lambda p: aa.dataarray_to_hdf({"dims": (), "name": None, "data": 1, "attrs": {}, "coords": []}, p, "k"),
         TypeError, "Argument 'data' has incorrect type (expected dict, got list)"),
        (lambda p: aa.dataarray_to_hdf({"dims": (), "name": None, "data": 1, "attrs": (), "coords": {}}, p, "k"),
         TypeError, "Argument 'attrs' has incorrect type (expected dict, got tuple)"),
        (lambda p: aa.dataset_to_hdf({"dims": {}, "attrs": {}, "coords": {},
                                      "data_vars": {"v": {"dims": (), "data": 1, "attrs": None}}}, p, "k"),
         TypeError, "Argument 'attrs' has incorrect type (expected dict, got NoneType)"),
        (lambda p: aa.dataarray_to_hdf({"dims": (), "name": None, "attrs": {}, "coords": {}}, p, "k"),
         KeyError, "'data'"),
    ],
)
def test_refused_values_leave_nothing_under_the_key(archive, call, error, message):
    with pytest.raises(error) as info:
        call(archive)
    assert str(info.value) == message
    with stored(archive) as f:
        assert "k" not in f


@pytest.mark.parametrize(
    "write, error, message",
    [
        # a time axis, which HDF5 has no type for, fails after the group has been started
        (lambda p: aa.dataarray_to_hdf(
            xr.DataArray([1.0, 2.0], dims="t", coords={"t": np.array(["2024-01-01", "2024-01-02"], "M8[ns]")}), p, "k"),
         TypeError, "No conversion path for dtype: dtype('<M8[us]')"),
        # a coordinate attribute is stored plainly: HDF5 refuses None
        (lambda p: aa.dataarray_to_hdf(
            xr.DataArray([1.0], dims="x", coords={"x": ("x", [0.0], {"bad": None})}), p, "k"),
         TypeError, "Object dtype dtype('O') has no native HDF5 equivalent"),
        # an attribute value that neither HDF5 nor pickle nor dill can store
        (lambda p: aa.dataset_to_hdf(xr.Dataset({"v": ("x", [1.0], {"f": (x for x in [])})}), p, "k"),
         TypeError, "cannot pickle 'generator' object"),
    ],
)
def test_a_write_failing_part_way_leaves_the_key_free(archive, write, error, message):
    with pytest.raises(error) as info:
        write(archive)
    assert type(info.value) is error and str(info.value) == message
    with stored(archive) as f:
        assert "k" not in f
    aa.dataarray_to_hdf(xr.DataArray([3.0], dims="x"), archive, "k")
    assert aa.dataarray_from_hdf(archive, "k").values.tolist() == [3.0]


def test_reserved_coordinate_attribute_name_is_refused(archive):
    data = xr.DataArray([1.0], dims="x", coords={"x": ("x", [0.0], {"_DIMS_": "mine"})})
    with pytest.raises(ValueError) as info:
        aa.dataarray_to_hdf(data, archive, "k")
    assert str(info.value) == "attribute name '_DIMS_' of coordinate 'x' is reserved for the coordinate's dimensions"


def test_kind_tests_and_readers_refuse_what_is_not_of_their_kind(archive, scan):
    aa.dataarray_to_hdf(scan, archive, "array")
    aa.dataset_to_hdf(scan.to_dataset(), archive, "set")
    with h5py.File(archive, "a") as f:
        f.create_group("bare")
        f.create_dataset("values", data=[1, 2])
    for key, is_array, is_set in [("array", True, False), ("set", False, True), ("bare", False, False),
                                  ("values", False, False), ("array/dims", False, False)]:
        assert aa.is_dataarray(archive, key) is is_array
        assert aa.is_dataset(archive, key) is is_set
        for reader, accepted in ((aa.dataarray_from_hdf, is_array), (aa.dataset_from_hdf, is_set)):
            if not accepted:
                with pytest.raises(ValueError) as info:
                    reader(archive, key)
                assert str(info.value) == f"Cannot convert hdf group '{key}' to xarray."
    with pytest.raises(KeyError):
        aa.is_dataarray(archive, "missing")


@pytest.fixture
def opened(monkeypatch):
    """Every file the module opens, with the arguments its __exit__ got."""
    files = []

    class File(h5py.File):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self.exits = []
            files.append(self)

        def __exit__(self, *exc):
            self.exits.append(exc[0])
            return super().__exit__(*exc)

    monkeypatch.setattr(aa, "h5py", types.SimpleNamespace(File=File, string_dtype=h5py.string_dtype,
                                                          check_string_dtype=h5py.check_string_dtype))
    return files


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda p: aa.dataset_from_hdf(p, "array"), ValueError),
        (lambda p: aa.is_dataset(p, "missing"), KeyError),
        (lambda p: aa.dataarray_to_hdf(xr.DataArray(1.0, attrs={"f": (x for x in [])}), p, "new"), TypeError),
        (lambda p: aa.dataarray_to_hdf(xr.DataArray(1.0), p, "array"), ValueError),
    ],
)
def test_every_call_closes_its_file_also_when_it_fails(tmp_path, opened, call, error):
    path = tmp_path / "a.h5"
    with h5py.File(path, "w") as f:
        aa._dataarray_to_hdf(xr.DataArray(1.0), f, "array")
    with pytest.raises(error):
        call(path)
    assert len(opened) == 1 and opened[0].exits == [error]
    assert not opened[0].id.valid
    assert aa.is_dataarray(path, "array") is True
    assert opened[1].exits == [None] and not opened[1].id.valid


@pytest.mark.parametrize("where", ["path", "text", "bytes"])
@pytest.mark.parametrize(
    "call",
    [
        lambda p: aa.dataarray_to_hdf(xr.DataArray(1.0), p, "k"),
        lambda p: aa.dataset_to_hdf(xr.Dataset(), p, "k"),
        lambda p: aa.dataarray_from_hdf(p, "k"),
        lambda p: aa.is_dataset(p, "k"),
    ],
)
def test_a_path_with_a_null_byte_is_refused(tmp_path, call, where):
    victim = tmp_path / "victim.h5"
    aa.dataarray_to_hdf(xr.DataArray(1.0), victim, "k")
    before = victim.read_bytes()
    cut = str(victim) + "\0.other"
    path = {"path": pathlib.Path(cut), "text": cut, "bytes": os.fsencode(cut)}[where]
    with pytest.raises(ValueError) as info:
        call(path)
    assert str(info.value) == "embedded null byte"
    assert victim.read_bytes() == before


def test_missing_file_and_file_closed_after_a_failed_read(tmp_path, scan):
    with pytest.raises(FileNotFoundError):
        aa.dataarray_from_hdf(tmp_path / "none.h5", "k")
    path = tmp_path / "a.h5"
    aa.dataset_to_hdf(scan.to_dataset(), path, "set")
    with pytest.raises(ValueError):
        aa.dataarray_from_hdf(path, "set")
    with h5py.File(path, "w"):  # truncating fails while any handle is still open
        pass


# ---- reading pickles safely -------------------------------------------------------------------


class Runs:
    """Pickles as a call of `func(*args)`: what a crafted archive would carry."""

    def __init__(self, func, *args):
        self.func, self.args = func, args

    def __reduce__(self):
        return self.func, self.args


@pytest.fixture
def marker(tmp_path):
    return tmp_path / "ran"


def b64_attribute(pickled):
    return PREFIX + base64.b64encode(pickled).decode()


def plant(archive, where, pickled):
    """Writes a valid object under "k", puts `pickled` into the place named by `where`, and answers
    how that place is read."""
    if where == "object dataset":
        with h5py.File(archive, "a") as f:
            f.create_dataset("k", data=np.frombuffer(pickled, np.uint8)).attrs["_TYPE_"] = "pickle"
        return lambda: aa._pyobj_from_hdf(h5py.File(archive, "r")["k"])
    if where == "attribute":
        aa.dataarray_to_hdf(xr.DataArray(1.0), archive, "k")
        with h5py.File(archive, "a") as f:
            f["k/data"].attrs["value"] = b64_attribute(pickled)
        return lambda: aa.dataarray_from_hdf(archive, "k")
    if where == "dataset attrs":
        aa.dataset_to_hdf(xr.Dataset(), archive, "k")
        with h5py.File(archive, "a") as f:
            del f["k/attrs"]
            f.create_dataset("k/attrs", data=np.frombuffer(pickled, np.uint8)).attrs["_TYPE_"] = "pickle"
        return lambda: aa.dataset_from_hdf(archive, "k")
    aa.dataarray_to_hdf(xr.DataArray([1.0], dims="x", coords={"c": ("x", [0])}), archive, "k")
    with h5py.File(archive, "a") as f:
        f["k/coords/c"].attrs["_DIMS_"] = b64_attribute(pickled)
    return lambda: aa.dataarray_from_hdf(archive, "k")


PLACES = ["object dataset", "attribute", "dataset attrs", "coordinate dims"]

# Values whose pickle needs a global that archives never load, and the global it needs.
FOREIGN = [
    (lambda m: Runs(os.mkdir, str(m)), "posix.mkdir"),
    (lambda m: Runs(eval, f"open({str(m)!r}, 'w')"), "builtins.eval"),
    (lambda m: Runs(getattr, str, "format"), "getattr(<class 'str'>, 'format')"),
    (lambda m: {"ok": [1], "odd": collections.ChainMap({"a": 1})}, "collections.ChainMap"),
]

NOT_KNOWN = "not a type velmora reads by itself"

# Where the pickle of each place stands in the archive, under the key "k", as a refusal names it.
WHERE = {
    "object dataset": "group '/', dataset 'k'",
    "attribute": "group '/k', dataset 'data', attribute 'value'",
    "dataset attrs": "group '/k', dataset 'attrs'",
    "coordinate dims": "group '/k/coords', dataset 'c', attribute '_DIMS_'",
}


def archive_name(archive):
    """The file of an archive as h5py names it: the path, or the byte stream's own text."""
    return str(archive) if isinstance(archive, pathlib.Path) else repr(archive)


def refusal(refused, archive, where):
    """The reader's refusal of a global, naming the file and the place in it: a name comes with the call
    that would admit it, getattr without."""
    message = f"refused to load '{refused}' from archive '{archive_name(archive)}', {where}: {NOT_KNOWN}"
    return message if refused.startswith("getattr(") else \
        f"{message}; if you trust it, call velmora.storage.trust({refused}) to read it"


@pytest.mark.parametrize("payload, refused", FOREIGN)
@pytest.mark.parametrize("where", PLACES)
def test_archives_never_run_code_from_the_file(archive, marker, payload, refused, where):
    read = plant(archive, where, pickle.dumps(payload(marker)))
    with pytest.raises(pickle.UnpicklingError) as info:
        read()
    assert str(info.value) == refusal(refused, archive, WHERE[where])
    assert not marker.exists()


@pytest.mark.parametrize(
    "pickled, refused",
    [
        # admitted names are admitted from their own module only: "str" of the module `this`
        # would import that module on opening
        (b"cthis\nstr\n.", "this.str"),
        (b"cnumpy\nload\n.", "numpy.load"),
        (b"cpandas\nread_pickle\n.", "pandas.read_pickle"),
        (b"cbuiltins\nopen\n.", "builtins.open"),
        (b"c__builtin__\ngetattr\n(cbuiltins\nstr\nVformat\ntR.", "getattr(<class 'str'>, 'format')"),
        (b"cbuiltins\ngetattr\n(czoneinfo\nZoneInfo\nVclear_cache\ntR.",
         "getattr(<class 'zoneinfo.ZoneInfo'>, 'clear_cache')"),
    ],
)
def test_globals_are_admitted_by_module_and_name(h5, pickled, refused):
    h5.create_dataset("v", data=np.frombuffer(pickled, np.uint8)).attrs["_TYPE_"] = "pickle"
    had_this = "this" in sys.modules
    with pytest.raises(pickle.UnpicklingError) as info:
        aa._pyobj_from_hdf(h5["v"])
    assert str(info.value) == refusal(refused, pathlib.Path(h5.filename), "group '/', dataset 'v'")
    assert ("this" in sys.modules) == had_this


def write_at(where, value, archive):
    """Writes `value` into the place named by `where`, under the key "k"."""
    if where == "object dataset":
        with h5py.File(archive, "a") as f:
            aa._pyobj_to_hdf(value, "k", f)
    elif where == "attribute":
        aa.dataarray_to_hdf(xr.DataArray(1.0, attrs={"value": value}), archive, "k")
    elif where == "dataset attrs":
        aa.dataset_to_hdf(xr.Dataset(attrs={"value": value}), archive, "k")
    else:
        aa.dataarray_to_hdf({"dims": ("x",), "name": None, "data": [1], "attrs": {},
                             "coords": {"c": {"data": [0], "dims": (value,)}}}, archive, "k")


def read_at(where, archive):
    """What the place named by `where` holds under the key "k"."""
    if where == "object dataset":
        with stored(archive) as f:
            return aa._pyobj_from_hdf(f["k"])
    if where == "attribute":
        return aa.dataarray_from_hdf(archive, "k").attrs["value"]
    if where == "dataset attrs":
        return aa.dataset_from_hdf(archive, "k").attrs["value"]
    return aa.dataarray_from_hdf(archive, "k").coords["c"].dims[0]


@pytest.mark.parametrize("payload, refused", FOREIGN)
@pytest.mark.parametrize("where", PLACES)
def test_writers_keep_what_the_reader_refuses(archive, marker, payload, refused, where):
    write_at(where, payload(marker), archive)
    with pytest.raises(pickle.UnpicklingError) as info:
        read_at(where, archive)
    assert str(info.value) == refusal(refused, archive, WHERE[where])
    assert not marker.exists()


class Calibrated:
    """A lab's own value class, which only the test below trusts (trust holds for the process)."""

    def __init__(self, level):
        self.level = level

    def __eq__(self, other):
        return type(other) is Calibrated and other.level == self.level


class NeverTrusted(Calibrated):
    """The same, never trusted."""


@pytest.mark.parametrize("where", ["object dataset", "attribute", "dataset attrs"])
def test_a_class_of_ones_own_is_written_everywhere_and_read_once_trusted(tmp_path, where):
    write_at(where, {"v": NeverTrusted(2)}, tmp_path / "a.h5")
    with pytest.raises(pickle.UnpicklingError) as info:
        read_at(where, tmp_path / "a.h5")
    assert str(info.value) == refusal(f"{__name__}.NeverTrusted", tmp_path / "a.h5", WHERE[where])
    value = {"fit": Calibrated(3), "index": pd.Index(["a", "b"], name="q")}
    write_at(where, value, tmp_path / "b.h5")
    velmora.storage.trust(Calibrated)
    back = read_at(where, tmp_path / "b.h5")
    assert back["fit"] == Calibrated(3) and back["index"].equals(value["index"]) and back["index"].name == "q"


BERLIN = zoneinfo.ZoneInfo("Europe/Berlin")


@pytest.mark.parametrize(
    "value",
    [
        collections.OrderedDict(b=1, a=2), collections.Counter("abca"), collections.defaultdict(list, {"a": [1]}),
        collections.deque([1, 2], maxlen=5), decimal.Decimal("1.10"), fractions.Fraction(1, 3),
        uuid.UUID("12345678-1234-5678-1234-567812345678"), pathlib.PurePosixPath("/a/b"),
        pathlib.PureWindowsPath("c:/a"), pathlib.Path("/tmp/x"), slice(1, None, 2), range(2, 9, 3), Ellipsis,
        array.array("d", [1.5, 2.5]), dt.datetime(2024, 5, 1, 12, tzinfo=BERLIN),
        np.ma.masked_array([1.0, 2.0], mask=[False, True]),
        pd.Timestamp("2024-05-01 12:00"), pd.Timestamp("2024-05-01", tz="UTC"), pd.Timestamp("2024-05-01", tz=BERLIN),
        pd.Timedelta("1h30min"), pd.NaT, pd.Interval(0.5, 1.5, closed="left"),
    ],
    ids=lambda v: type(v).__name__,
)
@pytest.mark.parametrize("where", ["object dataset", "attribute"])
def test_standard_library_numpy_and_pandas_values_read_back(tmp_path, value, where):
    archive = tmp_path / "a.h5"
    write_at(where, {"v": value}, archive)  # a dictionary is pickled in both places
    if where == "object dataset":
        with stored(archive) as f:
            back = aa._pyobj_from_hdf(f["k"])["v"]
    else:
        back = aa.dataarray_from_hdf(archive, "k").attrs["value"]["v"]
    assert type(back) is type(value)
    if isinstance(value, np.ma.MaskedArray):
        assert back.tolist() == value.tolist() and back.mask.tolist() == value.mask.tolist()
    elif value is pd.NaT:
        assert back is pd.NaT
    else:
        assert back == value
    if isinstance(value, collections.defaultdict):
        assert back.default_factory is list
    if getattr(value, "tzinfo", None) is BERLIN:
        assert back.tzinfo is BERLIN


def test_plain_data_pickles_read_back(h5):
    value = [
        np.arange(3, dtype=np.int16), np.array(["a"], dtype=object), np.float32(1.5), np.datetime64("2024-05-01"),
        np.complex64(1j), 3 + 4j, {1, 2}, frozenset({3}), bytearray(b"xy"), b"raw", (1, "a", None, True),
        dt.datetime(2024, 5, 1, 12, tzinfo=dt.timezone.utc), dt.date(2024, 5, 1), dt.time(7, 30),
    ]
    aa._pyobj_to_hdf(value, "v", h5)
    back = aa._pyobj_from_hdf(h5["v"])
    assert [type(v) for v in back] == [type(v) for v in value]
    assert all(np.array_equal(a, b) if isinstance(a, np.ndarray) else a == b for a, b in zip(back, value))


def test_numpy_1_pickles_read_back(h5):
    # NumPy 1 named its array constructor numpy.core.multiarray._reconstruct.
    old = pickle.dumps(np.arange(3.0), protocol=2).replace(b"numpy._core.multiarray", b"numpy.core.multiarray")
    h5.create_dataset("v", data=np.frombuffer(old, dtype=np.uint8)).attrs["_TYPE_"] = "pickle"
    assert aa._pyobj_from_hdf(h5["v"]).tolist() == [0.0, 1.0, 2.0]


# ---- module ----------------------------------------------------------------------------------


def test_module_names():
    assert aa.__all__ == ["dataarray_from_hdf", "dataarray_to_hdf", "dataset_from_hdf", "dataset_to_hdf",
                          "is_dataarray", "is_dataset"]
    assert (aa.h5py, aa.np, aa.xr, aa.base64) == (h5py, np, xr, base64)
    assert (aa.plain_dumps, aa.plain_loads) == (_plaindata.plain_dumps, _plaindata.plain_loads)
    assert (aa.BytesIO, aa.BufferedReader, aa.BufferedWriter) == (io.BytesIO, io.BufferedReader, io.BufferedWriter)


def test_writers_call_the_helpers_through_the_module(monkeypatch, archive):
    seen = []
    real = aa._pyobj_to_hdf
    monkeypatch.setattr(aa, "_pyobj_to_hdf", lambda obj, key, group: (seen.append(key), real(obj, key, group)))
    aa.dataarray_to_hdf(data_array=xr.DataArray([1.0], dims="x"), path_or_buf=archive, key="k")
    assert seen == ["dims", "name"]
