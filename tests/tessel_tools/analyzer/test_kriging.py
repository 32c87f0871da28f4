"""Gaussian-process regression with real scikit-learn, and its calls checked with recording stand-ins."""

import inspect

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pytest  # noqa: E402
from matplotlib.colors import to_hex  # noqa: E402
import sklearn.preprocessing  # noqa: E402
from sklearn.gaussian_process import GaussianProcessRegressor  # noqa: E402
from sklearn.gaussian_process.kernels import RBF, ConstantKernel, ExpSineSquared, WhiteKernel  # noqa: E402

from velmora.tessel_tools.analyzer import kriging as kr  # noqa: E402

X = np.linspace(0, 4, 50)
Y = np.sin(2 * np.pi * X / 0.8)

pytestmark = pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")


def test_module_surface():
    from matplotlib.axes import Axes

    import tessel_tools.analyzer.kriging

    assert tessel_tools.analyzer.kriging is kr
    assert kr.np is np and kr.Axes is Axes and kr.GaussianProcessRegressor is GaussianProcessRegressor
    assert (kr.RBF, kr.ConstantKernel, kr.ExpSineSquared, kr.WhiteKernel) == (
        RBF, ConstantKernel, ExpSineSquared, WhiteKernel)
    assert str(inspect.signature(kr.exp_sin_kernel)) == "(x, y, **kw)"
    assert str(inspect.signature(kr.plot_kriging)) == (
        "(x, y, kriging, x_new=None, y_new=None, y_std=None, interp_points_times=10.0, lw=1.0, ms=2.0, ax=None, **kw)")


@pytest.fixture(scope="module")
def fitted():
    return kr.exp_sin_kernel(X, Y)


def test_periodic_fit_finds_the_frequency_as_plain_scikit_learn_does(fitted):
    regressor, frequency = fitted
    assert isinstance(regressor, GaussianProcessRegressor)
    assert frequency == pytest.approx(1 / 0.8, rel=0.01)

    kernel = ConstantKernel() * ExpSineSquared() * RBF() + ConstantKernel() + WhiteKernel()
    plain = GaussianProcessRegressor(kernel=kernel, normalize_y=False)
    plain.fit(X.reshape(-1, 1), Y.reshape(-1, 1) + 5e-05)
    assert frequency == 1 / plain.kernel_.get_params()["k1__k1__k1__k2__periodicity"]
    assert repr(regressor.kernel_) == repr(plain.kernel_)
    grid = np.linspace(0, 4, 7).reshape(-1, 1)
    assert np.array_equal(regressor.predict(grid), plain.predict(grid))


class Kernel:
    def __init__(self, periodicity):
        self.periodicity = periodicity

    def get_params(self):
        return {"k1__k1__k1__k2__periodicity": self.periodicity}


class Regressor:
    """Records how it is made and fitted; `kernel_` answers a fixed periodicity."""

    made = []

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        self.fit_args = None
        self.kernel_ = Kernel(0.5)
        Regressor.made.append(self)

    def fit(self, x, y):
        self.fit_args = (x, y)
        return self


@pytest.fixture
def regressor(monkeypatch):
    monkeypatch.setattr(Regressor, "made", [])
    monkeypatch.setattr(kr, "GaussianProcessRegressor", Regressor)
    return Regressor


@pytest.mark.parametrize(
    "kw, normalize",
    [({}, False), ({"normalize_y": True}, True), ({"alpha": 1.0, "normalize_y": "yes"}, "yes")],
)
def test_regressor_settings_and_targets(regressor, kw, normalize):
    result = kr.exp_sin_kernel(X, Y, **kw)
    [made] = regressor.made
    assert result == (made, 2.0)
    assert list(made.kwargs) == ["kernel", "normalize_y"] and made.kwargs["normalize_y"] is normalize
    x, y = made.fit_args
    assert x.shape == (50, 1) and np.array_equal(x[:, 0], X)
    assert y.shape == (50, 1) and np.array_equal(y[:, 0], Y + 5e-05)

    kernel = made.kwargs["kernel"]
    plain = ConstantKernel() * ExpSineSquared() * RBF() + ConstantKernel() + WhiteKernel()
    assert repr(kernel) == repr(plain)
    assert kernel.get_params()["k1__k1__k1__k2__periodicity"] == 1.0


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda: kr.exp_sin_kernel(X), TypeError, "exp_sin_kernel() takes exactly 2 positional arguments (1 given)"),
        (lambda: kr.exp_sin_kernel(X, Y, X), TypeError,
         "exp_sin_kernel() takes exactly 2 positional arguments (3 given)"),
        (lambda: kr.preprocess_1d(X, mode=None), TypeError,
         "Argument 'mode' has incorrect type (expected str, got NoneType)"),
        (lambda: kr.preprocess_1d(X, 3), TypeError, "Argument 'mode' has incorrect type (expected int, got int)"
         .replace("expected int", "expected str")),
        (lambda: kr.preprocess_1d(X, "NoSuchScaler"), AttributeError,
         "module 'sklearn.preprocessing' has no attribute 'NoSuchScaler'"),
        (lambda: kr.plot_kriging(X, Y), TypeError, "plot_kriging() takes at least 3 positional arguments (2 given)"),
        (lambda: kr.plot_kriging(*range(11)), TypeError,
         "plot_kriging() takes at most 10 positional arguments (11 given)"),
        (lambda: kr.plot_kriging(X, Y, None, lw="thick"), TypeError, "must be real number, not str"),
        (lambda: kr.plot_kriging(X, Y, None, interp_points_times=None), TypeError,
         "must be real number, not NoneType"),
    ],
)
def test_errors(call, error, text):
    with pytest.raises(error) as info:
        call()
    assert type(info.value) is error and str(info.value) == text


@pytest.mark.parametrize("mode", ["MinMaxScaler", "MaxAbsScaler", "RobustScaler", "StandardScaler"])
def test_scalers_match_scikit_learn(mode):
    x = np.random.default_rng(2).normal(3.0, 2.0, 40)
    expected = getattr(sklearn.preprocessing, mode)().fit_transform(x.reshape(-1, 1))[:, 0]
    scaled = kr.preprocess_1d(x) if mode == "MinMaxScaler" else kr.preprocess_1d(x, mode)
    assert scaled.shape == (40,) and np.array_equal(scaled, expected)


def test_scaler_made_with_the_keywords_at_call_time(monkeypatch):
    calls = []

    class Scaler:
        def __init__(self, **kwargs):
            calls.append(("init", kwargs))

        def fit_transform(self, *args, **kwargs):
            calls.append(("fit_transform", args, {k: v.shape for k, v in kwargs.items()}))
            return np.arange(6.0).reshape(3, 2)

    monkeypatch.setattr(sklearn.preprocessing, "Custom", Scaler, raising=False)
    result = kr.preprocess_1d(np.zeros(3), mode="Custom", with_mean=False)
    assert calls == [("init", {"with_mean": False}), ("fit_transform", (), {"X": (3, 1)})]
    assert np.array_equal(result, [0.0, 2.0, 4.0])


class Predictor:
    """A fitted regressor stand-in: records the grids it predicts on."""

    def __init__(self, answer=None):
        self.grids = []
        self.answer = answer

    def predict(self, grid, return_std=False):
        self.grids.append((grid.copy(), return_std))
        if self.answer is not None:
            return self.answer
        return (2 * grid).reshape(-1, 1), np.full((grid.shape[0], 1), 0.1)


@pytest.mark.parametrize("n, times, points", [(50, 10.0, 501), (5, 2.5, 13), (5, 3, 16), (4, 0.625, 3)])
def test_prediction_grid(n, times, points):
    x = np.linspace(-1.0, 3.0, n)
    kriging = Predictor()
    assert kr.plot_kriging(x, x, kriging, interp_points_times=times) is None  # no axes: predicted, not drawn
    [(grid, return_std)] = kriging.grids
    assert return_std is True and grid.shape == (points, 1)
    assert np.array_equal(grid[:, 0], np.linspace(-1.0, 3.0, points))


def test_drawing(axes, render):
    kriging = Predictor()
    kr.plot_kriging(X, Y, kriging, lw=2, ms=3, ax=axes, color="red")
    band, = axes.collections
    points, curve = axes.lines
    grid = np.linspace(0, 4, 501)
    assert band.get_alpha() == 0.2
    assert np.allclose(band.get_paths()[0].vertices[:, 1].min(), 2 * grid.min() - 0.1)
    assert points.get_marker() == "." and points.get_linestyle() == "None"
    assert np.array_equal(points.get_xdata(), X) and np.array_equal(points.get_ydata(), Y)
    assert curve.get_linestyle() == "-" and np.array_equal(curve.get_xdata(), grid)
    assert np.array_equal(curve.get_ydata(), 2 * grid)
    for line in (points, curve):
        assert (line.get_linewidth(), line.get_markersize()) == (2.0, 3.0)
        assert type(line.get_linewidth()) is float
    # the colour cycle; the keyword `color` is ignored
    assert [to_hex(line.get_color()) for line in (points, curve)] == [to_hex("C0"), to_hex("C1")]
    assert axes.get_title() == "" and axes.get_legend() is None
    render(axes)


def test_given_prediction_is_drawn_as_it_is(axes):
    kriging = Predictor()
    x_new, y_new, y_std = np.array([0.0, 1.0]), np.array([5.0, 6.0]), np.array([0.5, 0.5])
    kr.plot_kriging(X, Y, kriging, x_new, y_new, y_std, ax=axes)
    assert kriging.grids == []
    assert np.array_equal(axes.lines[1].get_xdata(), x_new) and np.array_equal(axes.lines[1].get_ydata(), y_new)


def test_partial_prediction_is_replaced(axes):
    kriging = Predictor()
    kr.plot_kriging(X, Y, kriging, x_new=np.array([0.0, 1.0]), y_new=np.array([5.0, 6.0]), ax=axes)
    assert len(kriging.grids) == 1
    assert axes.lines[1].get_xdata().shape == (501,)


@pytest.mark.parametrize(
    "answer, text",
    [((1, 2, 3), "too many values to unpack (expected 2)"), ((1,), "not enough values to unpack (expected 2, got 1)")],
)
def test_prediction_must_be_a_pair(axes, answer, text):
    with pytest.raises(ValueError) as info:
        kr.plot_kriging(X, Y, Predictor(answer), ax=axes)
    assert str(info.value) == text
    assert len(axes.lines) == 0


def test_real_regressor_plot(fitted, axes):
    regressor, _ = fitted
    kr.plot_kriging(X, Y, regressor, ax=axes)
    assert len(axes.lines) == 2 and axes.lines[1].get_xdata().shape == (501,)
