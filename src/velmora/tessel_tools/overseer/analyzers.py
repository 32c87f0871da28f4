"""Stand-in for the analyses of the calibration-node engine: each analyzer name of the level tables made into a
judgement of one scan's data.

`judge(node, level, steps, records)` answers an `Analysis`: the verdict ("accept", "reject" or "bad"), the new
values `x` of the node's goal keys in goal order (when accepted at a calibration level), and what a figure of
the scan shows (the swept values, the signal, the fit, a caption). `steps` are the scan steps' variable
values and `records` their results, in step order.

The signal of a step is its first measurement: the fraction called excited for signal "state", otherwise the
averaged (I, Q) point, reduced to one number along the line the scan's points spread on most. A drive scan
whose signal swings less than `MIN_CONTRAST` (of the readout amplitude for (I, Q), of the population for
"state") shows no contrast: the readout is off, and the data are bad. Readout scans reject instead.

A check level re-verifies a calibration made at the level that names it; where no calibration was ever made
there (the node's `calibrated_for(level)`), the check rejects whatever its data show, so the calibration
runs.

| analyzer | accepts when | x |
|---|---|---|
| "analyzer_S21_abs_min" | the transmission's notch lies inside the scan, `alpha` points from its ends, and is deep | the notch's centre, from a fit |
| "check_min" | the middle of three points is the deepest, clearly | |
| "analyzer_spectrum" | a peak stands inside the scan | its centre, from a Lorentzian fit |
| "check_max" | the middle of three points stands out, clearly more than the ends differ | |
| "analyzer_Ramsey" | the fringes' frequency lies within `tol` × rotate of rotate | the fringes' frequency |
| "analyzer_RTO" | the fringes' phase after time_length is within π/8 of their phase at 0 | |
| "analyzer_Rabi_arg" | the excited peak of n pulses lies inside the scan | its amplitude, from a Rabi fit |
| "analyzer_Rabi_fit" | the π duration lies inside the scan | the π duration, from a Rabi fit |
| "check_pi_pulse_amp" | no pulse count's signal strays from its ideal state by `errorRate` of the contrast or more | |
| "analyzer_nop" | always, unless `flag` is true | the current values |
| any other | always | the current values |
"""

import math
from dataclasses import dataclass, field

import numpy as np

__all__ = ["MIN_CONTRAST", "Analysis", "judge"]

MIN_CONTRAST = {"iq": 0.1, "state": 0.2}
RTO_PHASE = math.pi / 8


@dataclass
class Analysis:
    """One judgement of one scan (see the module's documentation)."""

    verdict: str
    x: list = None
    sweep: object = None
    signal: object = None
    fit: object = None
    curve: object = None
    caption: str = ""
    extra: dict = field(default_factory=dict)


class _Data:
    """The steps and results of one scan, as the analyses read them."""

    def __init__(self, node, level, steps, records):
        self.node = node
        self.level = level
        self.params = level.get("analyzer_params") or {}
        self.scan_params = level.get("scanner_params") or {}
        self.steps = steps
        self.state = self.scan_params.get("signal") == "state"
        if self.state:
            self.raw = np.array([r["population"][0] for r in records], dtype=float)
        else:
            self.raw = np.array([complex(*r["iq"][0]) for r in records], dtype=complex)

    def swept(self, name):
        return np.array([float(step[name]) for step in self.steps])

    def view(self, name):
        """(the values swept under `name`, the real signal, what a figure shows, whether the signal is flat)."""
        x = self.swept(name)
        y = self.real()
        return x, y, dict(sweep=x, signal=y), bool(np.ptp(y) < self.threshold())

    def real(self):
        """The signal as real numbers: the population, or the (I, Q) points along their main direction."""
        if self.state:
            return self.raw.copy()
        centred = self.raw - self.raw.mean()
        points = np.stack([centred.real, centred.imag], axis=1)
        if not np.any(points):
            return np.zeros(len(points))
        _, _, vt = np.linalg.svd(points, full_matrices=False)
        return points @ vt[0]

    def threshold(self):
        if self.state:
            return MIN_CONTRAST["state"]
        amp = self.node.get(f"gate.Measure.{self.node.qubit}.params.amp")
        return MIN_CONTRAST["iq"] * abs(amp)


def _no_contrast(shown):
    return Analysis("bad", caption="no contrast", **shown)


def _fit(model, x, y, p0, fixed=None):
    from tessel_tools.fit.fitclass import FitClass

    return FitClass((x, y), model, fixed=fixed, p0=p0)


def _notch(x, a, f0, k, d):
    """|S21| of a notch: a |1 - d / (1 + 2i (x - f0) / k)| (x, f0, k in MHz)."""
    return a * np.abs(1 - d / (1 + 2j * (x - f0) / k))


def _lorentz(x, A, x0, w, B):
    """A peak: A / (1 + ((x - x0) / w)^2) + B (x, x0, w in MHz)."""
    return A / (1 + ((x - x0) / w) ** 2) + B


def s21_min(d):
    f = d.swept("frequency")
    y = np.abs(d.raw)
    centre = f[len(f) // 2]
    x = (f - centre) / 1e6
    i = int(np.argmin(y))
    margin = int(d.params.get("alpha", 1))
    base = float(np.median(y))
    shown = dict(sweep=f, signal=y)
    if i < margin or i > len(y) - 1 - margin or base <= 0 or (base - y[i]) / base < 0.3:
        return Analysis("reject", caption="no notch inside the scan", **shown)
    below = x[y < (base + y[i]) / 2]
    width = max(float(below.max() - below.min()), abs(x[1] - x[0])) if below.size else 1.0
    p0 = {"a": base, "f0": float(x[i]), "k": width, "d": min(0.99, 1 - float(y[i]) / base)}
    try:
        fit = _fit(_notch, x, y, p0)
    except Exception:
        return Analysis("reject", caption="the notch did not fit", **shown)
    f0 = fit.params["f0"]
    if not (x[0] <= f0 <= x[-1]):
        return Analysis("reject", caption="the notch fitted outside the scan", **shown)
    found = centre + f0 * 1e6
    return Analysis("accept", [found], fit=fit, curve=lambda s: _notch((s - centre) / 1e6, **fit.params),
                    caption=f"notch at {found / 1e9:.6f} GHz", **shown)


def check_min(d):
    y = np.abs(d.raw)
    clear = y[1] < y[0] and y[1] < y[2] and (min(y[0], y[2]) - y[1]) > 0.05 * max(y)
    return Analysis("accept" if clear else "reject", sweep=d.swept("frequency"), signal=y,
                    caption="the notch is in the middle" if clear else "the notch moved")


def spectrum(d):
    f, y, shown, flat = d.view("frequency")
    if flat:
        return _no_contrast(shown)
    base = float(np.median(y))
    i = int(np.argmax(np.abs(y - base)))
    y = np.sign(y[i] - base) * (y - base)
    shown["signal"] = y
    if i == 0 or i == len(y) - 1:
        return Analysis("reject", caption="no peak inside the scan", **shown)
    centre = f[len(f) // 2]
    x = (f - centre) / 1e6
    step = abs(x[1] - x[0])
    try:
        fit = _fit(_lorentz, x, y, {"A": float(y[i]), "x0": float(x[i]), "w": 2 * step, "B": 0.0})
        x0 = fit.params["x0"]
        if not (x[0] <= x0 <= x[-1]) or abs(x0 - x[i]) > 3 * step:
            raise ValueError("peak fitted away from the data's peak")
    except Exception:
        fit, x0 = None, float(x[i])
    found = centre + x0 * 1e6
    curve = (lambda s: _lorentz((s - centre) / 1e6, **fit.params)) if fit is not None else None
    return Analysis("accept", [found], fit=fit, curve=curve, caption=f"peak at {found / 1e9:.6f} GHz", **shown)


def check_max(d):
    z = d.raw
    edges = (z[0] + z[2]) / 2
    height = abs(z[1] - edges)
    shown = dict(sweep=d.swept("frequency"), signal=np.abs(z - edges))
    if height < d.threshold():
        return _no_contrast(shown)
    clear = height > 2 * abs(z[0] - z[2])
    return Analysis("accept" if clear else "reject", caption="peak in the middle" if clear else "peak moved",
                    **shown)


def ramsey(d):
    from tessel_tools.fit import curvemodels

    t, y, shown, flat = d.view("delay")
    if flat:
        return _no_contrast(shown)
    rotate = float(d.scan_params.get("rotate", 1e6))
    tol = float(d.params.get("tol", 0.5))
    t_us = t * 1e6
    p0 = {"A": float(y[0] - y.mean()), "B": float(y.mean()), "Delta": rotate / 1e6,
          "T1": float(d.params.get("T1", 1e-4)) * 1e6, "Tphi": 2 * float(t_us[-1]) or 1.0, "phi": 0.0}
    try:
        fit = curvemodels.Ramsey((t_us, y), p0=p0)
    except Exception:
        return Analysis("reject", caption="the fringes did not fit", **shown)
    found = abs(fit.params["Delta"]) * 1e6
    curve = lambda s: curvemodels.function._Ramsey(s * 1e6, **{k: fit.params[k] for k in  # noqa: E731
                                                                ("A", "T1", "Tphi", "Delta", "phi", "B")})
    verdict = "accept" if abs(found - rotate) <= tol * rotate else "reject"
    return Analysis(verdict, [found], fit=fit, curve=curve, caption=f"fringes at {found / 1e6:.4f} MHz", **shown)


def rto(d):
    delay = d.swept("delay")
    phase = d.swept("phase")
    y = d.real()
    shown = dict(sweep=np.arange(len(y)), signal=y)
    if np.ptp(y) < d.threshold():
        return _no_contrast(shown)
    turns = {}
    for t in sorted(set(delay)):
        mask = delay == t
        turns[t] = np.sum(y[mask] * np.exp(1j * phase[mask]))
    first, last = turns[min(turns)], turns[max(turns)]
    if abs(first) == 0:
        return _no_contrast(shown)
    ratio = last / first
    error = float(np.angle(ratio))
    kept = abs(ratio) >= 0.2
    clear = kept and abs(error) <= RTO_PHASE
    caption = f"phase {error:+.3f} rad after {max(turns) * 1e6:.3g} us" if kept else "fringes decayed"
    return Analysis("accept" if clear else "reject", caption=caption, extra={"phase": error}, **shown)


def _rabi(d, name, scale, n, cap):
    from tessel_tools.fit import curvemodels

    x, y, shown, flat = d.view(name)
    if flat:
        return _no_contrast(shown)
    v = x * scale
    guess = cap * scale
    omega = n / (2 * guess) if guess > 0 else 1.0 / (np.ptp(v) or 1.0)
    p0 = {"A": float(y[0] - y.mean()), "B": float(y.mean()), "Omega": omega}
    try:
        fit = curvemodels.Rabi((v, y), fixed={"phi": 0.0, "Tr": 1e12}, p0=p0)
    except Exception:
        return Analysis("reject", caption="no Rabi oscillation fitted", **shown)
    omega = abs(fit.params["Omega"])
    found = n / (2 * omega) / scale if omega > 0 else math.inf
    params = dict(fit.params)
    curve = lambda s: curvemodels.function._Rabi(  # noqa: E731
        s * scale, params["A"], params["Omega"], params["Tr"], params["phi"], params["B"])
    inside = min(v) / scale <= found <= max(v) / scale
    return Analysis("accept" if inside else "reject", [found], fit=fit, curve=curve,
                    caption=f"pi at {found:.6g}", **shown)


def rabi_arg(d):
    n = int(d.scan_params.get("n", 1))
    a = d.node.get(f"gate.rfUnitary.{d.node.qubit}.params.amp")[1][-1]
    return _rabi(d, "amp", 1.0, n, a)


def rabi_fit(d):
    t = d.node.get(f"gate.rfUnitary.{d.node.qubit}.params.duration")[1][-1]
    return _rabi(d, "duration", 1e6, 1, t)


def pi_error(d):
    counts = d.swept("count").astype(int)
    z = d.raw
    rate = float(d.scan_params.get("errorRate", 0.2))
    shown = dict(sweep=counts, signal=d.real())
    ground, excited = z[counts == 0], z[counts == 1]
    contrast = abs(excited.mean() - ground.mean()) if ground.size and excited.size else 0.0
    if contrast < d.threshold():
        return _no_contrast(shown)
    ideal = np.where(counts % 2 == 0, ground.mean(), excited.mean())
    worst = float(np.max(np.abs(z - ideal)) / contrast)
    clear = worst < rate
    return Analysis("accept" if clear else "reject", caption=f"largest stray {worst:.3f} of the contrast",
                    extra={"stray": worst}, **shown)


def nop(d):
    flag = bool(d.params.get("flag", False))
    return Analysis("reject" if flag else "accept", d.node.current_values(), caption="nothing measured")


def accept(d):
    return Analysis("accept", d.node.current_values(), caption="accepted as it is")


ANALYZERS = {
    "analyzer_S21_abs_min": s21_min,
    "check_min": check_min,
    "analyzer_spectrum": spectrum,
    "check_max": check_max,
    "analyzer_Ramsey": ramsey,
    "analyzer_RTO": rto,
    "analyzer_Rabi_arg": rabi_arg,
    "analyzer_Rabi_fit": rabi_fit,
    "check_pi_pulse_amp": pi_error,
    "analyzer_nop": nop,
}

def judge(node, level_number, level, steps, records):
    """The analysis of one scan of `node` at `level_number` (see the module's documentation)."""
    d = _Data(node, level, steps, records)
    d.level_number = level_number
    name = level.get("analyzer")
    analysis = ANALYZERS.get(name, accept)(d)
    if level_number >= 90 and analysis.verdict == "accept" and not node.calibrated_for(level_number):
        analysis.verdict = "reject"
        analysis.caption += "; nothing calibrated to verify"
    return analysis
