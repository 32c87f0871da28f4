"""Goodness-of-fit statistics on float64 arrays: one-pass sums against the NumPy expressions written
out in plain Python (unweighted when no weights are given: a weight of one changes no product, so the
results are the same bits) and against scikit-learn's metrics."""

import numpy as np
from sklearn.metrics import mean_squared_error, r2_score

from velmora.tessel_tools.analyzer import statistics as st


def get_SSE(y, y_fit, weights=None):
    if weights is None:
        return np.sum((y - y_fit) ** 2)
    return np.sum((y - y_fit) ** 2 * weights)


def get_R2(y, y_fit, weights=None, p=1, mode="adjust"):
    n = y.size
    if weights is None:
        SSE = np.sum((y - y_fit) ** 2)
        SST = np.sum((np.mean(y) - y) ** 2)
    else:
        SSE = np.sum((y - y_fit) ** 2 * weights)
        SST = np.sum((np.mean(y) - y) ** 2 * weights)
    assert mode == "original" or mode == "adjust", "this mode is not supported."
    if mode == "original":
        return 1 - SSE / SST
    return 1 - ((SSE * (n - 1)) / SST) / ((n - p) - 1)


def run(suite):
    rng = np.random.default_rng(3)
    for n, label in ((100, "10^2"), (1_000_000, "10^6")):
        y = rng.normal(size=n)
        y_fit = y + rng.normal(scale=0.1, size=n)
        assert st.get_SSE(y, y_fit) == get_SSE(y, y_fit)
        assert st.get_R2(y, y_fit) == get_R2(y, y_fit)
        suite.compare("statistics", f"get_SSE, {label} float64", lambda: st.get_SSE(y, y_fit),
                      {"NumPy expression": lambda: get_SSE(y, y_fit),
                       "sklearn mean_squared_error": lambda: mean_squared_error(y, y_fit)})
        suite.compare("statistics", f"get_R2, {label} float64", lambda: st.get_R2(y, y_fit),
                      {"NumPy expression": lambda: get_R2(y, y_fit),
                       "sklearn r2_score": lambda: r2_score(y, y_fit)})
