"""Fit plot annotations on real Agg figures: labels, title and the text block with its placement."""

import inspect
import types

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pytest  # noqa: E402

from velmora.tessel_tools.fit import curvemodels, fitplots  # noqa: E402

NL = "\n" + " " * 28
TIME = r"Time ($\mu$s)"
RAMSEY_VALUES = {"T1": 20.04, "T2star": 7.96, "Tphi": 9.87654, "Delta": 0.51234567}
RAMSEY_LINES = [r"$T_{1}\ =\ 20.0\ \mu$s", r"$T_{2}^{\star}\ =\ 8.0\ \mu$s", r"$T_{\phi}\ =\ 9.9(0.12)\ \mu$s",
                r"$\Delta\ =\ 0.5123$ MHz"]

# name: (params, error, x label, title, text)
CASES = {
    "T1": ({"T1": 12.345}, {"T1": 0.6789}, TIME, "Energy Relaxation", r"$T_1\ =\ 12.3(0.68)\ \mu$s"),
    "Rabi": ({"Tr": 25.04, "Omega": 2.5, "pplen": 0.2}, {}, TIME, "Rabi",
             NL.join([r"$T_r\ =\ 25.0\ \mu$s", r"$\Omega\ =\ 2.500$ MHz", r"$pplen\ =\ 0.2000 a.u.$"])),
    "Ramsey": (RAMSEY_VALUES, {"Tphi": 0.1234}, TIME, "Ramsey", NL.join(RAMSEY_LINES)),
    "Ramsey_withBeat": ({**RAMSEY_VALUES, "Delta2": 0.1}, {"Tphi": 0.1234}, TIME, "Ramsey_withBeat",
                        NL.join(RAMSEY_LINES + [r"$\Delta_2\ =\ 0.1000$ MHz"])),
    "SpinEcho": ({"T1": 20.04, "T2E": 7.96, "Tphi": 9.87654, "Delta": 0.51234567}, {"Tphi": 0.1234}, TIME,
                 "SpinEcho", NL.join([RAMSEY_LINES[0], r"$T_{2E}\ =\ 8.0\ \mu$s"] + RAMSEY_LINES[2:])),
    "RB": ({"p": 0.9812, "Fidelity": 0.9906}, {"p": 0.00034}, "Gate Number", "Randomized Benchmarking",
           r"$p\ =\ 0.9812(0.00034)$" + NL + r"$F\ =\ 0.9906$"),
}


def test_module_surface():
    import tessel_tools.fit.fitplots

    assert tessel_tools.fit.fitplots is fitplots and fitplots.plt is plt
    for name in CASES:
        assert str(inspect.signature(getattr(fitplots, name))) == "(fit, ax=None)"


@pytest.mark.parametrize("name", CASES)
def test_annotation(axes, render, name):
    params, error, xlabel, title, text = CASES[name]
    fit = types.SimpleNamespace(params=dict(params), error=dict(error))
    assert getattr(fitplots, name)(fit, ax=axes) is None

    assert (axes.get_xlabel(), axes.get_ylabel(), axes.get_title()) == (xlabel, "Ampitude", title)
    assert [label.get_fontsize() for label in (axes.xaxis.label, axes.yaxis.label, axes.title)] == [5, 5, 5]
    [block] = axes.texts
    assert block.get_text() == text
    assert block.get_position() == (0.95, 0.95)
    assert (block.get_horizontalalignment(), block.get_verticalalignment()) == ("right", "top")
    assert block.get_transform() is axes.transAxes
    assert block.get_fontsize() == 5
    assert fit.params == params and fit.error == error  # read only
    render(axes)


def test_without_axes_draws_on_current_axes():
    fig = plt.figure()
    try:
        current = fig.gca()
        fitplots.T1(types.SimpleNamespace(params={"T1": 1.0}, error={"T1": 0.1}))
        assert plt.gca() is current
        assert current.get_title() == "Energy Relaxation" and len(current.texts) == 1
    finally:
        plt.close(fig)


def test_given_axes_leave_pyplot_alone(axes):
    fig, ax = plt.subplots()  # now pyplot's current figure and axes
    try:
        fitplots.RB(types.SimpleNamespace(params={"p": 0.9, "Fidelity": 0.95}, error={"p": 0.01}), axes)
        assert plt.gcf() is fig and plt.gca() is ax and fig.axes == [ax]
        assert len(ax.texts) == 0 and ax.get_title() == ""
        assert axes.texts and axes.get_title() == "Randomized Benchmarking"
    finally:
        plt.close(fig)


def test_each_call_adds_a_block(axes):
    fit = types.SimpleNamespace(params={"T1": 1.0}, error={"T1": 0.1})
    fitplots.T1(fit, axes)
    fitplots.T1(fit, axes)
    assert len(axes.texts) == 2


@pytest.mark.parametrize(
    "fit, error",
    [
        (types.SimpleNamespace(params={"T1": 1.0, "T2star": 1.0, "Tphi": 1.0}, error={"Tphi": 0.1}), KeyError),
        (types.SimpleNamespace(params={"p": 0.9, "Fidelity": 0.95}, error={}), KeyError),
        (types.SimpleNamespace(params={"p": 0.9, "Fidelity": 0.95}), AttributeError),
        (types.SimpleNamespace(params={"p": "high", "Fidelity": 0.95}, error={"p": 0.1}), TypeError),
    ],
)
def test_unreadable_fit_keeps_labels_and_writes_no_text(axes, fit, error):
    annotate = fitplots.Ramsey if "Tphi" in fit.params else fitplots.RB
    with pytest.raises(error):
        annotate(fit, axes)
    assert axes.get_ylabel() == "Ampitude" and axes.get_title() in ("Ramsey", "Randomized Benchmarking")
    assert len(axes.texts) == 0


def test_wrapper_annotates_its_own_fit(axes, render):
    m = np.arange(1, 300, 3.0)
    y = 0.45 * 0.985 ** m + 0.5 + np.random.default_rng(5).normal(0, 0.004, m.size)
    fit = curvemodels.RB((m, y))
    fit._fitplots(fit, axes)
    expected = (r"$p\ =\ %.4f(%.5f)$" % (fit.params["p"], fit.error["p"]) + NL
                + r"$F\ =\ %.4f$" % fit.params["Fidelity"])
    assert axes.texts[0].get_text() == expected
    assert axes.get_title() == "Randomized Benchmarking"
    render(axes)
