"""Cartesian sweep iterator: 10^6 sweep points over 2, 3 and 5 axes, against a plain generator."""

import collections
import itertools

import numpy as np

from velmora.tessel_tools.core._sweeps import CartesianSweepIterator


def plain_sweep(sweep_config={}, sweep_setting={}):  # noqa: B006 - shared read-only defaults
    """The same sweep as a plain Python generator over itertools.product."""
    for combo in itertools.product(*sweep_setting.values()):
        point = {}
        for key, value in zip(sweep_setting.keys(), combo):
            point[sweep_config[key]["addr"]] = value
        yield point


def _drain(gen):
    collections.deque(gen, maxlen=0)


def run(suite):
    # points per axis so that each sweep has about a million points
    for axes, per_axis in ((2, 1000), (3, 100), (5, 16)):
        names = [f"v{i}" for i in range(axes)]
        config = {"name": "bench", **{n: {"addr": f"Q{i}.setting.value", "unit": "a.u."} for i, n in enumerate(names)}}
        setting = {n: np.linspace(0, 1, per_axis) for n in names}
        points = per_axis**axes
        suite.compare(
            "sweeps",
            f"{points:,} points, {axes} axes",
            lambda: _drain(CartesianSweepIterator(config, setting)),
            {"plain Python, same work (generator over itertools.product)": lambda: _drain(plain_sweep(config, setting))},
            number=1,
        )
