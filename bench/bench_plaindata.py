"""The record reader: plain_loads of a record's pickle, against the interpreter's pickle.loads.

Peers, timed in the same run on the same bytes:
- "pickle.loads": the interpreter's C unpickler, which checks nothing and runs whatever a pickle names;
- "allow-list Unpickler": a pickle.Unpickler whose find_class admits the names a record of arrays needs
  and hands everything else, dtype and array states included, to NumPy as they stand (how the records
  were read before the reader of their own, and what a user would write).

The records are written as the system writes them (pickle protocol 5, which SQLAlchemy's PickleType
uses): a record of three float64 arrays and a little metadata at 1e3, 1e5 and 1e6 points, a list of
1000 floats, and a DataFrame of 1e5 rows and five columns.
"""

import io
import pickle

import numpy as np
import pandas as pd

from velmora.storage._plaindata import plain_loads

ADMITTED = {("numpy", "dtype"), ("numpy._core.multiarray", "_reconstruct"), ("numpy._core.numeric", "_frombuffer"),
            ("numpy._core.multiarray", "scalar"), ("numpy", "ndarray")}


class AllowList(pickle.Unpickler):
    def find_class(self, module, name):
        if (module, name) in ADMITTED:
            return super().find_class(module, name)
        raise pickle.UnpicklingError(f"refused to load '{module}.{name}'")


def record(points):
    rng = np.random.default_rng(1)
    return {"x": np.linspace(0.0, 1.0, points), "i": rng.standard_normal(points), "q": rng.standard_normal(points),
            "meta": {"qubit": "Q1", "shots": 1024, "level": 90}}


def run(suite):
    cases = [(f"record of 3 x {label} float64", record(n)) for label, n in (("1e3", 1000), ("1e5", 100_000),
                                                                             ("1e6", 1_000_000))]
    cases.append(("list of 1000 floats", [float(i) for i in range(1000)]))
    frame = pd.DataFrame(np.random.default_rng(2).standard_normal((100_000, 5)), columns=list("abcde"))
    cases.append(("DataFrame 1e5 x 5 float64", frame))
    for case, value in cases:
        data = pickle.dumps(value, 5)
        peers = {"pickle.loads": lambda: pickle.loads(data)}
        if "DataFrame" not in case:
            peers["allow-list Unpickler"] = lambda: AllowList(io.BytesIO(data)).load()
        suite.compare("plaindata", f"plain_loads {case}", lambda: plain_loads(data, "a record"), peers)
