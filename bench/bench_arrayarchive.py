"""HDF5 archive of labelled arrays: writing and reading a float64 DataArray with coordinates.

Peers, timed in the same run:
- "plain Python, same layout": the archive's own layout (groups, object datasets, attribute sets,
  coordinate datasets with "_DIMS_" where needed, pickles read back through an unpickler that admits
  plain data only) written with h5py in plain Python;
- "xarray.to_netcdf / open_dataarray (h5netcdf)": xarray's own HDF5 files, netCDF-4 with CF
  encoding through h5netcdf: another layout, with more work per variable (encoding, dimension
  scales), what a user would pick instead.
"""

import base64
import io
import os
import pathlib
import pickle
import tempfile
import tracemalloc

import h5py
import numpy as np
import xarray as xr

from velmora.storage import arrayarchive

PREFIX = "pickle://base64:"
ADMITTED = {("builtins", n) for n in ("bool", "int", "float", "complex", "str", "bytes", "bytearray", "list",
                                      "tuple", "dict", "set", "frozenset", "slice", "range")} | {
    ("numpy", "ndarray"), ("numpy", "dtype"), ("numpy._core.multiarray", "_reconstruct"),
    ("numpy._core.multiarray", "scalar"), ("numpy._core.numeric", "_frombuffer"),
    ("datetime", "datetime"), ("datetime", "date"), ("datetime", "time"), ("datetime", "timedelta"),
    ("datetime", "timezone")}


class PlainUnpickler(pickle.Unpickler):
    def find_class(self, module, name):
        if (module, name) in ADMITTED:
            return super().find_class(module, name)
        raise pickle.UnpicklingError(f"refused to load '{module}.{name}' from an archive")


def plain_loads(data):
    return PlainUnpickler(io.BytesIO(data)).load()


def checked_dumps(value):
    return pickle.dumps(value)  # every value is written; reading is where plain data is checked


def pyobj_to_hdf(obj, key, group):
    if isinstance(obj, np.ndarray):
        ds, kind = group.create_dataset(key, data=obj), "ndarray"
    else:
        if isinstance(obj, bytes):
            data, kind = obj, "bytes"
        elif isinstance(obj, str):
            data, kind = obj.encode(), "string"
        else:
            data, kind = checked_dumps(obj), "pickle"
        ds = group.create_dataset(key, data=np.frombuffer(data, dtype=np.uint8))
    ds.attrs["_TYPE_"] = kind


def pyobj_from_hdf(ds):
    kind = ds.attrs["_TYPE_"] if "_TYPE_" in ds.attrs else "ndarray"
    if kind == "ndarray":
        return ds[...]
    data = ds[...].tobytes()
    return {"bytes": lambda: data, "string": lambda: data.decode("utf-8"), "pickle": lambda: plain_loads(data)}[kind]()


def attrs_to_hdf(attrs, target):
    for k, v in attrs.items():
        try:
            target.attrs[k] = v
        except TypeError:
            target.attrs[k] = PREFIX + base64.b64encode(checked_dumps(v)).decode("ascii")


def attrs_from_hdf(target):
    out = {}
    for k, v in target.attrs.items():
        out[k] = plain_loads(base64.b64decode(v[len(PREFIX):])) if isinstance(v, str) and v.startswith(PREFIX) else v
    return out


def read_array(ds):
    info = h5py.check_string_dtype(ds.dtype) if ds.dtype.kind in "OS" else None
    if info is not None and info.encoding == "utf-8":
        return ds.asstr()[...].astype(str)
    return ds[...]


def create_dataset(group, name, value):
    if isinstance(value, np.ndarray) and value.dtype.kind == "U":
        return group.create_dataset(name, data=value.astype(object), dtype=h5py.string_dtype())
    return group.create_dataset(name, data=value)


def coords_to_hdf(coords, group):
    for name, record in coords.items():
        ds = create_dataset(group, name, record["data"])
        for k, v in record.get("attrs", {}).items():
            ds.attrs[k] = v
        dims = (record["dims"],) if isinstance(record["dims"], str) else tuple(record["dims"])
        if dims != (name,):
            ds.attrs["_DIMS_"] = np.array(list(dims), dtype=h5py.string_dtype())


def coords_from_hdf(group):
    out = {}
    for name, ds in group.items():
        entry = {"data": read_array(ds), "attrs": {}, "dims": (name,)}
        for k, v in ds.attrs.items():
            if k == "_DIMS_":
                entry["dims"] = tuple(v)
            else:
                entry["attrs"][k] = v
        out[name] = entry
    return out


def plain_write(da, path, key):
    form = da.to_dict(data="array")
    with h5py.File(path, "a") as f:
        group = f.create_group(key)
        pyobj_to_hdf(form["dims"], "dims", group)
        pyobj_to_hdf(form["name"], "name", group)
        data = create_dataset(group, "data", np.asarray(form["data"]))
        attrs_to_hdf(form["attrs"], data)
        coords_to_hdf(form["coords"], group.create_group("coords"))
        group.attrs["_TYPE_"] = "DataArray"


def plain_read(path, key):
    with h5py.File(path, "r") as f:
        group = f[key]
        if group.attrs.get("_TYPE_") != "DataArray":
            raise ValueError(f"Cannot convert hdf group '{key}' to xarray.")
        form = {"coords": coords_from_hdf(group["coords"]), "attrs": attrs_from_hdf(group["data"]),
                "data": np.asarray(read_array(group["data"])), "dims": pyobj_from_hdf(group["dims"]),
                "name": pyobj_from_hdf(group["name"])}
        return xr.DataArray.from_dict(form)


def _labelled(rows, cols):
    rng = np.random.default_rng(7)
    return xr.DataArray(
        rng.standard_normal((rows, cols)),
        dims=("flux", "freq"),
        coords={
            "flux": np.linspace(-1.0, 1.0, rows),
            "freq": np.linspace(4.0e9, 6.0e9, cols),
            "qubit": "Q1",
        },
        name="s21",
        attrs={"units": "V", "shots": 1024},
    )


def _peak(fn):
    """Peak of the memory allocated through the interpreter (NumPy included) while `fn` runs, in MiB."""
    tracemalloc.start()
    try:
        fn()
        return tracemalloc.get_traced_memory()[1] / 2**20
    finally:
        tracemalloc.stop()


def run(suite):
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        for label, shape in (("1e6", (1000, 1000)), ("1e7", (10000, 1000))):
            da = _labelled(*shape)
            paths = {name: tmp / f"{name}-{label}.h5" for name in ("ours", "plain", "netcdf")}

            def fresh(name):
                if paths[name].exists():
                    os.unlink(paths[name])
                return paths[name]

            writers = {
                "ours": lambda: arrayarchive.dataarray_to_hdf(da, fresh("ours"), "scan"),
                "plain": lambda: plain_write(da, fresh("plain"), "scan"),
                "netcdf": lambda: da.to_netcdf(fresh("netcdf"), engine="h5netcdf"),
            }

            def read_netcdf():
                with xr.open_dataarray(paths["netcdf"], engine="h5netcdf") as stored:
                    return stored.load()

            readers = {
                "ours": lambda: arrayarchive.dataarray_from_hdf(paths["ours"], "scan"),
                "plain": lambda: plain_read(paths["plain"], "scan"),
                "netcdf": read_netcdf,
            }
            suite.compare("arrayarchive", f"write {label} float64", writers["ours"],
                          {"plain Python, same layout": writers["plain"],
                           "xarray.to_netcdf (h5netcdf, CF encoding)": writers["netcdf"]}, repeat=3)
            suite.compare("arrayarchive", f"read {label} float64", readers["ours"],
                          {"plain Python, same layout": readers["plain"],
                           "xarray.open_dataarray (h5netcdf, CF decoding)": readers["netcdf"]}, repeat=3)
            xr.testing.assert_identical(readers["ours"](), da)
            xr.testing.assert_identical(readers["plain"](), da)

            for case, table in (("write", writers), ("read", readers)):
                suite.figure("arrayarchive", f"{case} {label} peak memory",
                             f"velmora {_peak(table['ours']):.1f} MiB, plain Python {_peak(table['plain']):.1f} MiB, "
                             f"xarray {_peak(table['netcdf']):.1f} MiB (the array itself: {da.nbytes / 2**20:.1f} MiB)")
