"""velmora demo: what the system can do so far.

Stores a measurement record, a raw trace and a compressed trace in a fresh data directory, shows
the references the store answers and the files it made, and loads everything back.
"""

import math
import pathlib
import sys
import tempfile

from velmora.storage import blobstore


def main():
    data_dir = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(tempfile.mkdtemp()) / "data"
    blobstore.set_data_path(data_dir)
    print(f"data directory: {blobstore.get_data_path()}")

    record = {"qubit": "Q1", "frequency": 4.752e9, "T1": 31.5e-6, "fit": lambda t: math.exp(-t / 31.5e-6)}
    trace = bytes(int(127 + 120 * math.sin(i / 40)) for i in range(100_000))

    obj_ref = blobstore._save_object(record)
    raw_ref = blobstore.save_chunk(trace)
    packed_ref = blobstore.save_chunk(trace, compressed=True)
    for name, (rel, digest) in [("record", obj_ref), ("raw trace", raw_ref), ("compressed trace", packed_ref)]:
        size = (data_dir / rel).stat().st_size
        print(f"{name:17s} -> {rel}  ({size:,} bytes on disk, sha1 {digest[:12]}...)")

    loaded = blobstore._load_object(obj_ref[0])
    assert loaded["qubit"] == "Q1" and loaded["fit"](0.0) == 1.0
    assert blobstore.load_chunk(raw_ref[0]) == trace
    assert blobstore.load_chunk(packed_ref[0], compressed=True) == trace
    print("loaded back: record (its fit function stored with dill), raw and compressed traces - all equal")

    try:
        blobstore.load_chunk("../../etc/passwd")
    except ValueError as exc:
        print(f"a reference outside the store is refused: {exc}")


if __name__ == "__main__":
    main()
