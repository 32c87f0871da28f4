"""HDF5 archive of labelled arrays: writing and reading a float64 DataArray with coordinates,
against xarray's own HDF5 (netCDF-4 through h5netcdf) writer and reader."""

import os
import pathlib
import tempfile
import tracemalloc

import numpy as np
import xarray as xr

from velmora.storage import arrayarchive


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
            ours_path, peer_path = tmp / f"ours-{label}.h5", tmp / f"peer-{label}.nc"

            def write_ours():
                if ours_path.exists():
                    os.unlink(ours_path)
                arrayarchive.dataarray_to_hdf(da, ours_path, "scan")

            def write_peer():
                if peer_path.exists():
                    os.unlink(peer_path)
                da.to_netcdf(peer_path, engine="h5netcdf")

            def read_ours():
                return arrayarchive.dataarray_from_hdf(ours_path, "scan")

            def read_peer():
                with xr.open_dataarray(peer_path, engine="h5netcdf") as stored:
                    return stored.load()

            suite.compare("arrayarchive", f"write {label} float64", write_ours, {"xarray.to_netcdf": write_peer},
                          repeat=3)
            suite.compare("arrayarchive", f"read {label} float64", read_ours, {"xarray.open_dataarray": read_peer},
                          repeat=3)
            xr.testing.assert_identical(read_ours(), da)

            for case, ours, peer in (("write", write_ours, write_peer), ("read", read_ours, read_peer)):
                suite.figure("arrayarchive", f"{case} {label} peak memory",
                             f"velmora {_peak(ours):.1f} MiB, xarray {_peak(peer):.1f} MiB "
                             f"(the array itself: {da.nbytes / 2**20:.1f} MiB)")
