"""Fit wrappers: real fits of synthetic curves, the wiring to the fit engine, the derived entries."""

import inspect
import types
import warnings

import numpy as np
import pytest
from scipy.optimize import curve_fit

from velmora.tessel_tools.fit import curvemodels as cm
from velmora.tessel_tools.fit import fitplots, function
from velmora.tessel_tools.fit.fitclass import FitClass

WRAPPERS = ["T1", "Rabi", "Ramsey", "Ramsey_withBeat", "SpinEcho", "RB"]


def test_module_surface():
    import tessel_tools.fit.curvemodels

    assert tessel_tools.fit.curvemodels is cm
    assert cm.__all__ == WRAPPERS
    assert cm.FitClass is FitClass and cm.function is function and cm.fitplots is fitplots
    assert cm.RB.__doc__ == "d: d-dimensional system, for the Clifford group, d=2"
    assert [getattr(cm, name).__doc__ for name in WRAPPERS[:-1]] == [None] * 5
    assert str(inspect.signature(cm.T1)) == "(data, fixed=None, p0=None, **kw)"
    assert str(inspect.signature(cm.RB)) == "(data, fixed=None, p0=None, d=2, **kw)"


# ------------------------------------------------------------------------------------------------
# Real fits

T_RAMSEY = np.linspace(0, 20, 200)
RAMSEY = {"A": 0.5, "T1": 30.0, "Tphi": 8.0, "Delta": 0.5, "phi": 0.2, "B": 0.5}

# wrapper: (model, x, truth, fixed, noise)
FITS = {
    "T1": (function._T1, np.linspace(0, 100, 200), {"A": 0.8, "T1": 20.0, "B": 0.1}, {}, 0.01),
    "Rabi": (function._Rabi, np.linspace(0, 2, 200),
             {"A": 0.5, "Omega": 2.5, "Tr": 3.0, "phi": 0.3, "B": 0.5}, {}, 0.01),
    "Ramsey": (function._Ramsey, T_RAMSEY, RAMSEY, {}, 0.01),
    "Ramsey_withBeat": (function._Ramsey_withBeat, T_RAMSEY, {**RAMSEY, "Delta2": 0.1, "phi2": 0.4}, {}, 0.01),
    "SpinEcho": (function._Ramsey, T_RAMSEY, {**RAMSEY, "Delta": 0.3}, {"T1": 30.0}, 0.01),
    "RB": (function._RB, np.arange(1, 400, 2.0), {"A": 0.45, "p": 0.99, "B": 0.5}, {}, 0.005),
}


def synthetic(model, x, truth, noise, seed=11):
    rng = np.random.default_rng(seed)
    return model(x, **truth) + rng.normal(0, noise, x.size)


def derived(name, params, d=2):
    """The derived entries as the formulas give them on the fitted values."""
    if name == "Rabi":
        return {"pplen": abs(0.5 / params["Omega"])}
    if name == "RB":
        return {"Fidelity": 1 - ((1 - params["p"]) * (d - 1)) / d}
    if name == "T1":
        return {}
    key = "T2E" if name == "SpinEcho" else "T2star"
    return {key: 1 / (0.5 / params["T1"] + 1 / abs(params["Tphi"]))}


@pytest.mark.parametrize("name", WRAPPERS)
def test_real_fit_agrees_with_truth_and_curve_fit(name):
    model, x, truth, fixed, noise = FITS[name]
    y = synthetic(model, x, truth, noise)
    fit = getattr(cm, name)((x, y), fixed=fixed or None)

    assert type(fit) is FitClass
    assert fit._fitplots is getattr(fitplots, name)
    assert fit.params is fit.params

    free = [n for n in truth if n not in fixed]
    popt, pcov = curve_fit(lambda t, *v: model(t, **fixed, **dict(zip(free, v))), x, y,
                           p0=[truth[n] for n in free])
    for n, expected, reference, reference_error in zip(free, [truth[n] for n in free], popt, np.sqrt(np.diag(pcov))):
        value, error = fit.params[n], fit.error[n]
        assert abs(value - expected) < 4 * error, (n, value, expected, error)
        assert abs(value - reference) < 0.05 * reference_error, (n, value, reference)
        assert error == pytest.approx(reference_error, rel=1e-2)
    for n, value in fixed.items():
        assert fit.params[n] == value and fit.error[n] == 0.0

    model_keys = list(truth)
    extra = {k: v for k, v in fit.params.items() if k not in model_keys}
    assert extra == pytest.approx(derived(name, fit.params))


def test_ramsey_started_at_negative_tphi_ends_positive():
    model, x, truth, _, noise = FITS["Ramsey"]
    y = synthetic(model, x, truth, noise)
    fit = cm.Ramsey((x, y), {"T1": 30.0}, {"Tphi": -6.0})
    engine = FitClass((x, y), function._Ramsey, fixed={"T1": 30.0}, p0={"Tphi": -6.0})

    assert engine.params["Tphi"] < 0  # the fit itself ends on the negative branch
    assert fit.params["Tphi"] == -engine.params["Tphi"] == pytest.approx(truth["Tphi"], rel=0.02)
    assert fit.params["T1"] == 30.0
    assert fit.params["T2star"] == 1 / (0.5 / 30.0 + 1 / fit.params["Tphi"])


def test_rb_dimension_by_position():
    model, x, truth, _, noise = FITS["RB"]
    y = synthetic(model, x, truth, noise)
    fit = cm.RB((x, y), None, None, 4)
    assert fit.params["Fidelity"] == 1 - ((1 - fit.params["p"]) * 3) / 4


# ------------------------------------------------------------------------------------------------
# Wiring, with a recording engine


class Recorder:
    """A fit engine that records how it was made and hands out the parameters it is given."""

    made = []
    fitted = {}

    def __init__(self, *args, **kwargs):
        self.args, self.kwargs = args, kwargs
        self.params = dict(Recorder.fitted)
        self.error = {}
        Recorder.made.append(self)


@pytest.fixture
def engine(monkeypatch):
    monkeypatch.setattr(cm, "FitClass", Recorder)
    monkeypatch.setattr(Recorder, "made", [])
    monkeypatch.setattr(Recorder, "fitted", {"Omega": 2.0, "Tphi": 8.0, "T1": 20.0, "p": 0.9})
    return Recorder


MODELS = {"T1": "_T1", "Rabi": "_Rabi", "Ramsey": "_Ramsey", "Ramsey_withBeat": "_Ramsey_withBeat",
          "SpinEcho": "_Ramsey", "RB": "_RB"}


@pytest.mark.parametrize("name", WRAPPERS)
def test_engine_receives_model_data_and_keywords(engine, monkeypatch, name):
    models = types.SimpleNamespace(**{m: object() for m in set(MODELS.values())})
    monkeypatch.setattr(cm, "function", models)  # looked up at call time
    data = object()
    fit = getattr(cm, name)(data)
    assert fit is engine.made[-1]
    assert fit.args == (data, getattr(models, MODELS[name]))
    assert fit.kwargs == {"fixed": None, "p0": None}

    fit = getattr(cm, name)(data, p0={"A": 1}, fixed={"B": 2}, method="trf", d=4 if name != "RB" else 3)
    expected = {"fixed": {"B": 2}, "p0": {"A": 1}, "method": "trf"}
    if name != "RB":
        expected["d"] = 4  # an extra keyword like any other
    assert fit.kwargs == expected
    assert list(fit.kwargs)[:2] == ["fixed", "p0"]


def test_annotation_looked_up_at_call_time(engine, monkeypatch):
    hooks = types.SimpleNamespace(Ramsey=object())
    monkeypatch.setattr(cm, "fitplots", hooks)
    assert cm.Ramsey(None)._fitplots is hooks.Ramsey


def test_builtin_abs_and_numpy_abs_are_module_lookups(engine, monkeypatch):
    calls = []
    monkeypatch.setattr(cm, "abs", lambda v: calls.append(("abs", v)) or 5.0, raising=False)
    monkeypatch.setattr(cm, "np", types.SimpleNamespace(abs=lambda v: calls.append(("np.abs", v)) or 7.0))
    assert cm.Ramsey(None).params["Tphi"] == 5.0
    assert cm.Rabi(None).params["pplen"] == 7.0
    assert calls == [("abs", 8.0), ("np.abs", 0.25)]


def test_params_of_t1_untouched(engine):
    fit = cm.T1(None)
    assert fit.params == engine.fitted


@pytest.mark.parametrize(
    "name, fitted, kwargs, expected",
    [
        ("Rabi", {"Omega": -2}, {}, {"pplen": 0.25}),
        ("Rabi", {"Omega": 4.0}, {}, {"pplen": 0.125}),
        ("Ramsey", {"T1": 20, "Tphi": -10}, {}, {"T1": 20, "Tphi": 10, "T2star": 8.0}),
        ("Ramsey", {"T1": -20.0, "Tphi": 10.0}, {}, {"T1": -20.0, "Tphi": 10.0, "T2star": 1 / (-0.025 + 0.1)}),
        ("Ramsey_withBeat", {"T1": 20, "Tphi": -10}, {}, {"T1": 20, "Tphi": 10, "T2star": 8.0}),
        ("SpinEcho", {"T1": 20, "Tphi": -10}, {}, {"T1": 20, "Tphi": 10, "T2E": 8.0}),
        ("RB", {"p": 0.9}, {}, {"p": 0.9, "Fidelity": 1 - (1 - 0.9) / 2}),
        ("RB", {"p": 0.9}, {"d": 4}, {"p": 0.9, "Fidelity": 1 - ((1 - 0.9) * 3) / 4}),
    ],
)
def test_derived_entries(engine, monkeypatch, name, fitted, kwargs, expected):
    monkeypatch.setattr(Recorder, "fitted", fitted)
    fit = getattr(cm, name)(None, **kwargs)
    if name == "Rabi":
        expected = {**fitted, **expected}
    assert fit.params == pytest.approx(expected)
    assert list(fit.params) == list(expected)
    assert "d" not in fit.kwargs


@pytest.mark.parametrize(
    "name, fitted, error",
    [
        ("Rabi", {"Omega": 0.0}, ZeroDivisionError),
        ("Rabi", {}, KeyError),
        ("Ramsey", {"T1": 0, "Tphi": 1.0}, ZeroDivisionError),
        ("SpinEcho", {"T1": 1.0, "Tphi": 0.0}, ZeroDivisionError),
        ("Ramsey", {"T1": 1.0}, KeyError),
        ("Ramsey_withBeat", {"Tphi": 1.0}, KeyError),
        ("RB", {}, KeyError),
    ],
)
def test_failed_derivation_returns_no_fit(engine, monkeypatch, name, fitted, error):
    monkeypatch.setattr(Recorder, "fitted", fitted)
    with pytest.raises(error):
        getattr(cm, name)(None)
    assert len(engine.made) == 1


@pytest.mark.parametrize(
    "name, fitted, key, message",
    [
        ("Rabi", {"Omega": np.float64(0.0)}, "pplen", "divide by zero encountered in scalar divide"),
        ("Ramsey", {"T1": np.float64(0.0), "Tphi": 1.0}, "T2star", "divide by zero encountered in scalar divide"),
    ],
)
def test_numpy_zero_gives_infinity_with_warning(engine, monkeypatch, name, fitted, key, message):
    monkeypatch.setattr(Recorder, "fitted", fitted)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        fit = getattr(cm, name)(None)
    assert [str(w.message) for w in caught] == [message]
    if key == "pplen":
        assert fit.params[key] == np.inf
    else:
        assert fit.params[key] == 0.0  # 1 / (inf + 1)


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda: cm.T1(), TypeError, "T1() takes at least 1 positional argument (0 given)"),
        (lambda: cm.Rabi(1, 2, 3, 4), TypeError, "Rabi() takes at most 3 positional arguments (4 given)"),
        (lambda: cm.RB(1, 2, 3, 4, 5), TypeError, "RB() takes at most 4 positional arguments (5 given)"),
        (lambda: cm.Ramsey(1, data=2), TypeError, "Ramsey() got multiple values for keyword argument 'data'"),
        (lambda: cm.SpinEcho(1, 2, fixed=3), TypeError, "SpinEcho() got multiple values for keyword argument 'fixed'"),
    ],
)
def test_bad_calls(engine, call, error, text):
    with pytest.raises(error) as info:
        call()
    assert type(info.value) is error and str(info.value) == text
    assert engine.made == []
