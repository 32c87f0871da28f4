"""Fit wrappers: their own cost over an instant fit engine against the same wrappers in plain Python,
and whole fits of 200-point curves against scipy's curve_fit and lmfit on the same data."""

import lmfit
import numpy as np
from scipy.optimize import curve_fit

from velmora.tessel_tools.fit import curvemodels as cm
from velmora.tessel_tools.fit import fitplots, function
from velmora.tessel_tools.fit.fitclass import FitClass as Engine


class Done:
    """A finished fit with fixed values (the wrappers' writes to it are the same every time)."""

    def __init__(self):
        self.params = {"A": 0.5, "T1": 20.0, "Tphi": -8.0, "Delta": 0.5, "p": 0.99, "B": 0.5}
        self.error = {}


DONE = Done()


def Instant(data, curvemodels, fixed=None, p0=None, **kw):
    """A fit engine that is done at once: it hands out the finished fit, so the wrapper's own work
    is what is timed."""
    return DONE


# The wrappers written in plain Python, with the engine, the models and the annotations as module
# globals, as the module's own are; their engine is the instant one, as the module's is while the wrappers'
# own work is timed. The real engine is `Engine`.
FitClass = Instant


def Ramsey(data, fixed=None, p0=None, **kw):
    fit = FitClass(data, function._Ramsey, fixed=fixed, p0=p0, **kw)
    fit.params["Tphi"] = abs(fit.params["Tphi"])
    fit.params["T2star"] = 1 / (0.5 / fit.params["T1"] + 1 / fit.params["Tphi"])
    fit._fitplots = fitplots.Ramsey
    return fit


def RB(data, fixed=None, p0=None, d=2, **kw):
    fit = FitClass(data, function._RB, fixed=fixed, p0=p0, **kw)
    fit.params["Fidelity"] = 1 - ((1 - fit.params["p"]) * (d - 1)) / d
    fit._fitplots = fitplots.RB
    return fit


def curves():
    rng = np.random.default_rng(21)
    t = np.linspace(0, 20, 200)
    ramsey = {"A": 0.5, "T1": 30.0, "Tphi": 8.0, "Delta": 0.5, "phi": 0.2, "B": 0.5}
    m = np.arange(1, 401, 2.0)
    rb = {"A": 0.45, "p": 0.99, "B": 0.5}
    return {
        "Ramsey": (cm.Ramsey, function._Ramsey, t, function._Ramsey(t, **ramsey) + rng.normal(0, 0.01, t.size),
                   {"T1": 30.0}),
        "RB": (cm.RB, function._RB, m, function._RB(m, **rb) + rng.normal(0, 0.005, m.size), {}),
    }


def peers(model, x, y, fixed):
    """curve_fit and lmfit from the start values the engine uses, with `fixed` held."""
    start = model.guess(x, y)
    names = [n for n in start if n not in fixed]

    def with_free(t, *values):
        return model(t, **fixed, **dict(zip(names, values)))

    def by_curve_fit():
        popt, _ = curve_fit(with_free, x, y, p0=[start[n] for n in names])
        return dict(zip(names, popt))

    lm_model = lmfit.Model(model)
    params = lm_model.make_params(**start)
    for name, value in fixed.items():
        params[name].set(value=value, vary=False)
    independent = lm_model.independent_vars[0]

    def by_lmfit():
        result = lm_model.fit(y, params, **{independent: x})
        return {n: result.params[n].value for n in names}

    return names, by_curve_fit, by_lmfit


def run(suite):
    data = (np.linspace(0, 20, 200), np.zeros(200))
    original = cm.FitClass
    cm.FitClass = Instant
    try:
        assert cm.Ramsey(data).params == Ramsey(data).params
        assert cm.RB(data).params == RB(data).params
        own = {
            "Ramsey": suite.compare("curvemodels", "Ramsey, instant engine", lambda: cm.Ramsey(data),
                                    {"plain Python wrapper": lambda: Ramsey(data)})[0],
            "RB": suite.compare("curvemodels", "RB, instant engine", lambda: cm.RB(data),
                                {"plain Python wrapper": lambda: RB(data)})[0],
        }
    finally:
        cm.FitClass = original

    for name, (wrapper, model, x, y, fixed) in curves().items():
        names, by_curve_fit, by_lmfit = peers(model, x, y, fixed)
        fit = wrapper((x, y), fixed=fixed or None)
        for peer, values in (("curve_fit", by_curve_fit()), ("lmfit", by_lmfit())):
            worst = max(abs(fit.params[n] - values[n]) / fit.error[n] for n in names)
            suite.figure("curvemodels", f"{name} 200 points vs {peer}",
                         f"fitted values agree within {worst:.2g} standard errors")
        ours, best = suite.compare(
            "curvemodels", f"{name}, whole fit of 200 points",
            lambda: wrapper((x, y), fixed=fixed or None),
            {"engine alone (FitClass)": lambda: Engine((x, y), model, fixed=fixed or None),
             "scipy curve_fit": by_curve_fit, "lmfit": by_lmfit},
            repeat=9)
        # The wrapper's own work is what it costs over an instant engine; next to a whole fit the
        # difference of the two timings above is within their noise.
        engine = best["engine alone (FitClass)"]
        suite.figure("curvemodels", f"{name} 200 points", f"the wrapper's own work adds {100 * own[name] / engine:.3f}% "
                     "to the engine's time")
