"""Stands in for the fit engine `FitClass`.

`FitClass(data, curvemodels, fixed=None, p0=None)` fits the model `curvemodels` (a function
`model(x, *parameters)`, see the `function` module) to `data`, a pair (x, y) of 1-D arrays of one
length, by least squares (scipy's Levenberg-Marquardt, deterministic), and is complete when the
constructor returns:

- `params`: the fitted values by parameter name (floats, in the model's order), one mutable dict;
- `error`: their standard errors, from the covariance of the fit scaled by the residual variance
  (0.0 for a parameter held by `fixed`);
- `_fitplots`: a plot annotation `annotate(fit, ax=None)` that the caller may attach (None here).

`p0` maps parameter names to start values; a parameter it does not name starts at the model's
own `guess(x, y)` (1.0 for a model without one). `fixed` maps parameter names to values held
during the fit. Both may be None and may name any subset of the model's parameters.
"""

import inspect

import numpy as np
from scipy.optimize import least_squares

__all__ = ["FitClass"]


def _parameter_names(model):
    parameters = list(inspect.signature(model).parameters.values())[1:]
    names = [p.name for p in parameters
             if p.kind in (inspect.Parameter.POSITIONAL_ONLY, inspect.Parameter.POSITIONAL_OR_KEYWORD)]
    if not names or len(names) != len(parameters):
        raise ValueError(f"model {model!r} must take x and named parameters")
    return names


def _standard_errors(jacobian, residuals, free):
    """sqrt of the diagonal of (J^T J)^-1 * s^2, with near-singular directions dropped."""
    dof = residuals.size - free
    if dof <= 0:
        return np.full(free, np.inf)
    _, s, vt = np.linalg.svd(jacobian, full_matrices=False)
    keep = s > np.finfo(float).eps * max(jacobian.shape) * (s[0] if s.size else 0.0)
    s, vt = s[keep], vt[keep]
    covariance = (vt.T / s ** 2) @ vt
    covariance *= float(residuals @ residuals) / dof
    return np.sqrt(np.diag(covariance))


class FitClass:
    """A least-squares fit of one model to one (x, y) data set."""

    def __init__(self, data, curvemodels, fixed=None, p0=None):
        x, y = data
        x = np.asarray(x, dtype=float)
        y = np.asarray(y, dtype=float)
        if x.ndim != 1 or x.shape != y.shape:
            raise ValueError("data must be a pair (x, y) of 1-D arrays of one length")
        names = _parameter_names(curvemodels)
        fixed = dict(fixed or {})
        start = dict(p0 or {})
        unknown = sorted((set(fixed) | set(start)) - set(names))
        if unknown:
            raise ValueError(f"unknown parameters: {', '.join(map(str, unknown))}")
        free = [name for name in names if name not in fixed]
        if not free:
            raise ValueError("every parameter is fixed: nothing to fit")
        if x.size < len(free):
            raise ValueError(f"{x.size} points cannot fit {len(free)} parameters")
        guess = getattr(curvemodels, "guess", None)
        initial = guess(x, y) if guess is not None else {}
        initial.update(start)

        def residuals(values):
            return curvemodels(x, **fixed, **dict(zip(free, values))) - y

        result = least_squares(residuals, [float(initial.get(name, 1.0)) for name in free], method="lm")
        fitted = dict(zip(free, map(float, result.x)))
        errors = dict(zip(free, map(float, _standard_errors(result.jac, result.fun, len(free)))))

        self.data = data
        self.curvemodels = curvemodels
        self.params = {name: float(fixed[name]) if name in fixed else fitted[name] for name in names}
        self.error = {name: 0.0 if name in fixed else errors[name] for name in names}
        self._fitplots = None
