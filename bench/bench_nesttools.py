"""Nested dictionaries: flattening, restoring and the round trip, against plain Python.

Trees of 10 and 10,000 leaves whose leaves sit 3 to 6 levels deep, with dotted text keys, the shape
of a device configuration.
"""

from velmora.tessel_tools.core import _nesttools


def flatten_dict(d, symbol=".", level=100):
    result = {}
    for k, v in d.items():
        if isinstance(v, dict) and v and level > 0:
            for sk, sv in flatten_dict(v, symbol, level - 1).items():
                result[k + symbol + sk] = sv
        else:
            result[k] = v
    return result


def restore_dict(d, symbol="."):
    result = {}
    for k, v in d.items():
        parts = k.split(symbol)
        cur = result
        for part in parts[:-1]:
            cur = cur.setdefault(part, {})
        cur.update({parts[-1]: v})
    return result


def make_tree(leaves):
    """A nested dictionary with `leaves` leaves at depths cycling through 3, 4, 5 and 6."""
    flat = {}
    for i in range(leaves):
        depth = 3 + i % 4
        branches = [f"{name}{(i // 4 // 6 ** j) % 6}" for j, name in enumerate(("Q", "gate", "ch", "wave", "par"))]
        flat[".".join(branches[: depth - 1] + [f"value{i}"])] = float(i)
    return restore_dict(flat)


def run(suite):
    for leaves in (10, 10_000):
        tree = make_tree(leaves)
        flat = flatten_dict(tree)
        assert _nesttools.flatten_dict(tree) == flat and _nesttools.restore_dict(flat) == tree
        case = f"{leaves} leaves"
        suite.compare("flatten_dict", case, lambda: _nesttools.flatten_dict(tree),
                      {"plain Python, same work": lambda: flatten_dict(tree)})
        suite.compare("restore_dict", case, lambda: _nesttools.restore_dict(flat),
                      {"plain Python, same work": lambda: restore_dict(flat)})
        suite.compare("round trip", case, lambda: _nesttools.restore_dict(_nesttools.flatten_dict(tree)),
                      {"plain Python, same work": lambda: restore_dict(flatten_dict(tree))})
