"""Deep equality: containers of small arrays (the structural walk) and plain values, against plain Python."""

import numpy as np

from velmora.tessel_tools.core import _samecheck


def assert_equal(v1, v2):
    try:
        if isinstance(v1, np.ndarray) or isinstance(v2, np.ndarray):
            if isinstance(v1, np.ndarray) and isinstance(v2, np.ndarray) and v1.shape != v2.shape:
                raise AssertionError
            r = v1 == v2
            if not np.all(r):
                raise AssertionError
            if np.size(r) == 0 and (np.size(v1) != 0 or np.size(v2) != 0):
                raise AssertionError
        elif not v1 == v2:
            raise AssertionError
    except ValueError:
        if isinstance(v1, dict) and isinstance(v2, dict):
            if set(v1.keys()) ^ set(v2.keys()):
                raise AssertionError("keys not equal !")
            for k in v1:
                assert_equal(v1[k], v2[k])
        elif isinstance(v1, (list, tuple, set)) and isinstance(v2, (list, tuple, set)):
            if len(v1) != len(v2):
                raise AssertionError
            for a, b in zip(v1, v2):
                assert_equal(a, b)
        else:
            raise AssertionError


def is_equal(v1, v2):
    try:
        assert_equal(v1, v2)
    except AssertionError:
        return False
    return True


def run(suite):
    rng = np.random.default_rng(7)
    small = [rng.normal(size=8) for _ in range(100)]
    copies = [a.copy() for a in small]
    changed = [a.copy() for a in small]
    changed[-1][3] += 1.0
    cases = {
        "dict of 10 small arrays": ({f"ch{i}": a for i, a in enumerate(small[:10])},
                                    {f"ch{i}": a for i, a in enumerate(copies[:10])}),
        "list of 100 small arrays": (small, copies),
        "list of 100 small arrays, last differs": (small, changed),
        "equal scalars": (1.5, 1.5),
        "unequal scalars": (1, 2),
        "dict of 100 scalars": ({f"Q{i}.f01": float(i) for i in range(100)},
                                {f"Q{i}.f01": float(i) for i in range(100)}),
    }
    for case, (v1, v2) in cases.items():
        assert _samecheck.is_equal(v1, v2) == is_equal(v1, v2)
        suite.compare("is_equal", case, lambda: _samecheck.is_equal(v1, v2),
                      {"plain Python, same work": lambda: is_equal(v1, v2)})
