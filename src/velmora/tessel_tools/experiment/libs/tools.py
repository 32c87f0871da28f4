"""Stand-in for the sweep-list helper `generate_spanlist` of the experiment package's module `tools`.

`generate_spanlist(center=None, delta=None, st=None, ed=None, sweep_points=101, mode="linear")` makes the
values of one sweep variable, deterministically, as a new one-dimensional float64 array:

- The range runs from `st` to `ed` when both are given; otherwise it spans `center` - `delta`/2 to
  `center` + `delta`/2, a `center` of None counting as 0. Neither a whole (`st`, `ed`) pair nor a
  `delta`: ValueError.
- "linear" spaces `sweep_points` values evenly, both ends included.
- "log" spaces them logarithmically from the lower end of the range, which may be 0: the offsets from
  that end grow by a constant factor, so the values crowd at the lower end (both ends included; a
  range from high to low comes out in that order). Any other mode: ValueError.
"""

import operator

import numpy as np

__all__ = ["generate_spanlist"]

# The offsets of "log" mode run over the unit interval as (10**t - 1) / 9 for t evenly spaced in [0, 1].
_LOG_DECADES = 1.0


def generate_spanlist(center=None, delta=None, st=None, ed=None, sweep_points=101, mode="linear"):
    """The sweep values of one variable (see the module's documentation)."""
    if st is not None and ed is not None:
        start, end = float(st), float(ed)
    elif delta is not None:
        middle = 0.0 if center is None else float(center)
        half = float(delta) / 2
        start, end = middle - half, middle + half
    else:
        raise ValueError("generate_spanlist needs a range: st and ed, or delta (around center)")
    points = operator.index(sweep_points)
    if mode == "linear":
        return np.linspace(start, end, points, dtype=np.float64)
    if mode == "log":
        low, high = min(start, end), max(start, end)
        t = np.linspace(0.0, 1.0, points, dtype=np.float64)
        scale = np.expm1(t * _LOG_DECADES * np.log(10.0)) / np.expm1(_LOG_DECADES * np.log(10.0))
        values = low + (high - low) * scale
        if points:
            values[0], values[-1] = low, high
        return values[::-1].copy() if start > end else values
    raise ValueError(f"Unknown sweep mode {mode!r}: use 'linear' or 'log'")
