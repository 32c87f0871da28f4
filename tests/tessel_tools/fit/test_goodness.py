"""The fit index: wrapper names, model names and callables resolved to fit constructors."""

import functools
import inspect
import types

import numpy as np
import pytest

from velmora.tessel_tools.fit import curvemodels, function, goodness
from velmora.tessel_tools.fit.fitclass import FitClass
from velmora.tessel_tools.fit.goodness import Goodness


def test_module_surface():
    import tessel_tools.fit.goodness

    assert tessel_tools.fit.goodness is goodness
    assert goodness.functools is functools and goodness.function is function
    assert goodness.Function is curvemodels and goodness.FitClass is FitClass
    assert str(inspect.signature(Goodness)) == "(index='Linear')"


class Text(str):
    """A text of a type derived from str."""


def user_model(x, a):
    return a * x


# index: ("itself", obj) when Goodness returns obj, ("partial", model) for a partial of FitClass
RULES = {
    "wrapper name": ("RB", ("itself", curvemodels.RB)),
    "other wrapper name": ("Ramsey_withBeat", ("itself", curvemodels.Ramsey_withBeat)),
    "any name in curvemodels": ("FitClass", ("itself", FitClass)),
    "model name": ("Linear", ("partial", function.Linear)),
    "model name of a derived str type": (Text("_T1"), ("partial", function._T1)),
    "callable": (user_model, ("partial", user_model)),
    "class": (dict, ("partial", dict)),
    "the wrapper object itself": (curvemodels.RB, ("partial", curvemodels.RB)),
}


@pytest.mark.parametrize("index, expected", RULES.values(), ids=RULES.keys())
def test_resolution(index, expected):
    kind, target = expected
    found = Goodness(index)
    if kind == "itself":
        assert found is target
    else:
        assert type(found) is functools.partial
        assert found.func is FitClass and found.args == () and found.keywords == {"curvemodels": target}


def test_default_fits_a_line():
    make = Goodness()
    assert make.keywords == {"curvemodels": function.Linear}
    x = np.linspace(0, 1, 20)
    fit = make((x, 3 * x - 1))
    assert type(fit) is FitClass and fit._fitplots is None
    assert fit.params == pytest.approx({"k": 3.0, "b": -1.0})


@pytest.mark.parametrize(
    "index, text",
    [(3, "3 not in Goodness !"), ("Exponential", "Exponential not in Goodness !"), (None, "None not in Goodness !"),
     ((1, 2), "(1, 2) not in Goodness !")],
)
def test_unknown_index(index, text):
    with pytest.raises(Exception) as info:
        Goodness(index)
    assert type(info.value) is Exception and str(info.value) == text


@pytest.mark.parametrize(
    "call, text",
    [(lambda: Goodness("T1", "T1"), "Goodness() takes at most 1 positional argument (2 given)"),
     (lambda: Goodness(name="T1"), "Goodness() got an unexpected keyword argument 'name'")],
)
def test_bad_calls(call, text):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == text


def failing_module(error):
    module = types.ModuleType("failing")

    def __getattr__(name):
        raise error

    module.__getattr__ = __getattr__
    return module


def test_ordinary_lookup_errors_count_as_absent(monkeypatch):
    monkeypatch.setattr(goodness, "Function", failing_module(ValueError("broken")))
    assert Goodness("Linear").keywords == {"curvemodels": function.Linear}
    monkeypatch.setattr(goodness, "function", failing_module(RuntimeError("broken")))
    with pytest.raises(Exception) as info:
        Goodness("Linear")
    assert type(info.value) is Exception and str(info.value) == "Linear not in Goodness !"


def test_interrupt_during_lookup_passes_through(monkeypatch):
    monkeypatch.setattr(goodness, "Function", failing_module(KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):
        Goodness("Linear")


def test_modules_looked_up_at_call_time(monkeypatch):
    wrappers = types.SimpleNamespace(Custom=object())
    models = types.SimpleNamespace(Other=object())
    monkeypatch.setattr(goodness, "Function", wrappers)
    monkeypatch.setattr(goodness, "function", models)
    monkeypatch.setattr(goodness, "FitClass", dict)
    assert Goodness("Custom") is wrappers.Custom
    made = Goodness("Other")
    assert made.func is dict and made.keywords == {"curvemodels": models.Other}
