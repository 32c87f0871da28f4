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

A check level re-verifies a calibration made at the levels that name it; unless a calibration was made at each of
them (the node's `calibrated_for(level)`), the check rejects whatever its data show, so the calibration runs.

| analyzer | accepts when | x |
|---|---|---|
| "analyzer_S21_abs_min" | the transmission's notch lies inside the scan, `alpha` points from its ends, and is deep; its fit is sound | the notch's centre, from a fit |
| "check_min" | the middle of three points is the deepest, clearly | |
| "analyzer_spectrum" | a peak stands inside the scan and its fit is sound | its centre, from a Lorentzian fit |
| "check_max" | the middle of three points stands out, clearly more than the ends differ | |
| "analyzer_Ramsey" | both sides' fits are sound and agree, and the detuning is within `tol` × rotate (beyond it the drive is measured off: "off") | rotate + the detuning (the fringes' frequency below) |
| "analyzer_RTO" | the fringes' phase after time_length is within π/8 of their phase at 0 | |
| "analyzer_Rabi_arg" | the excited peak of n pulses lies inside the scan, the fit is sound, puts the ground state where the scan measured it and is told from its aliases, and the drive is not off resonance (else "off") | its amplitude, from a Rabi fit |
| "analyzer_Rabi_fit" | the π duration lies inside the scan, the fit is sound and puts the ground state where the scan measured it | the π duration, from a Rabi fit |
| "check_pi_pulse_amp" | no pulse count's signal strays from its ideal state by `errorRate` of the contrast or more | |
| "analyzer_Scatter2" | the two prepared states' shots are told apart with a visibility of at least `tol` (0.5 by default): at a check of the readout classifier's node (`MeasurePhiAndThr`) by the configured classifier, elsewhere by the best one | threshold and phi of the best classifier (see below) |
| "analyzer_Readout", a frequency scan | the two states' transmitted amplitudes cross inside the scan (halfway between their notches, where the states' signals lie symmetric), the line fitted there is sound and places the crossing to the scan's step | the crossing |
| "analyzer_Readout", an amplitude scan | the states' separation over the shots' spread grows in proportion to the amplitude (a line, its offset at zero at most `alpha` of its value in the scan's middle), and reaches the visibility `beta` inside the scan, placed to the scan's step | that amplitude |
| "analyzer_AllXYtwo" | the two DRAG sequences' signals (of `DRAG_PAIRS` pairs) cross inside the scan, placed to the scan's step by a sound line, and the sequences of one pair, a line over the scan, differ there by less than `DRAG_TOLERANCE` of the contrast between the references (else the crossing is an alias: the five pairs' difference has wrapped round) | the crossing |
| "check_DRAG" | the two DRAG sequences at the configured scaling, of `DRAG_PAIRS` pairs and of one, each differ by less than `DRAG_TOLERANCE` of the contrast between the references | |
| "analyzer_AllXY" | every pair's excited population, scaled between the pairs that should leave 0 and 1, is within `tol` (0.1 by default) of its ideal staircase | the current values (AllXY checks the gates; it measures no fidelity) |
| "analyzer_RB" | a decay A p^m + B fits the sequences' excited populations soundly (0 < p < 1), the fidelity 1 − (1 − p)/2 is certain to a tenth of 1 − `tol`, and reaches `tol` | that fidelity |
| "analyzer_nop" | always, unless `flag` is true: the level measures nothing | the current values |

A level whose analyzer (or experiment, `scanners.refusal`) the engine does not have is never judged: `refusal`
says why, and the node engine refuses the level (it raises; nothing is accepted).

The readout's classifier (`MeasurePhiAndThr`): phi is the direction from the ground state's shots to the excited
state's, mean to mean; threshold the midpoint of their medians along it (a shot s is called excited when
Re(s e^(-i phi)) > threshold). Its resolution, `CLASSIFIER_RESOLUTION`, is a share of the states' separation for
the threshold and an angle in rad for phi ("resolution" holds both, "error" their standard errors). An
amplitude scan's separation is the difference of the two states' medians along that direction, its spread the
ground state's standard deviation there; a best classifier tells Gaussian shots apart with the visibility
erf(separation / (2 sqrt 2 spread)).

A fit is judged as an experimenter judges it before a value is taken from it; one that fails any test is
rejected (its caption says which), never accepted:
- it follows the data: the residuals' RMS is at most `FIT_SCATTER` of the fitted curve's swing over the scan
  (the contrast stands well above the noise, and the curve has the data's shape);
- its swing is of the data's order: at least `FIT_SWING` of the data's own peak-to-peak;
- its parameters are physical: positive widths and times, an amplitude or depth of the data's scale, and the
  fitted frequency or centre inside the band the scan can show (inside the swept span, a width between half a
  step and the span; for oscillations between one cycle over the scan and half the sampling rate);
- the standard error of the value it yields is below the level's resolution: the step of a
  swept frequency or amplitude, and for Ramsey fringes a tenth of 1 / time_length (the fringe spacing the
  scan's length resolves).

A Ramsey scan drives its fringes `rotate` below and `rotate` above the configured frequency (`scanners`):
each side is fitted and judged, and the detuning is the one value both fringe frequencies agree on, so a
detuning beyond `rotate` is not mistaken for its mirror image. Its sweep alone shows a fringe frequency only up
to its sampling rate (5.1 MHz at the 10 us level): fringes that far apart look the same on it, and a drift of
5 MHz would read as one of 0.05 MHz. The scan therefore samples its first step again finely (up to 1 / the
pulse duration, beyond which the pulses excite nothing), and the band a fit may take reaches half that finest
rate. Fits start from the best minimum of the residuals over that band (amplitude, phase and offset solved at
each frequency), the data's strongest oscillation and the configured value, and keep the one with the smallest
residuals. A detuning measured beyond `tol` × rotate is beyond what the level may correct: the scan is
rejected, and the analysis names the drive frequency as "off" (below).

A Rabi scan measures the ground state at zero amplitude (or duration) besides its sweep (the n-pulse scan adds
that step, the others sweep from zero), and the sweep is fitted with the oscillation's phase held at zero there:
n pulses excite the qubit fully at n / (2 Omega) and its odd multiples. The projected signal's sign is arbitrary,
and a sweep of about one period shows a peak in its middle whether that point turns the qubit by n π or by
(n - 1) π: the ground state tells them apart. A fit must put it on the side where it was measured, else the scan
is rejected. Fits start from the three best minima, on that side, of the residuals over the band the sweep can
show (amplitude and offset solved at each frequency, each minimum located again finely before they are ranked)
and from the configured value. The π point must lie inside the sweep, where the oscillation shows the
half-periods a π there gives (2n/(n+1) to 2n/(n-1) over the n-pulse sweep a(1 ± 1/n)); the neighbouring aliases,
(n ± 2) π, fall outside it. They differ from n π only in the period over the sweep, by 2/n, which with 31 and
61 pulses is near the readout's noise: fits whose residuals the noise cannot tell from the best one's (within
4 sigma^2) are one answer of the data, and when one of them puts π more than a step from the best one's, the
scan cannot tell which is π and is rejected (the level's ladder then goes to fewer pulses).

An amplitude scan driven off resonance shows no π amplitude: the drive turns the qubit about a tilted axis, so
less of it oscillates, faster, and the more so the weaker the pulses; its peak lies below π (0.419 for 0.45 with
three pulses 10 MHz off). Each amplitude scan is also fitted with the detuning free (`_driven`, the ground state
included); when that lowers the residuals by `OFF_RESONANCE` times their variance per point or more, and the fit
follows the data, the scan is rejected whatever the fit on resonance showed, and the analysis names the drive
frequency as "off", with the detuning it found. The test's power is the readout noise's: with three pulses on
the simulated qubit it refuses from about 4 MHz, and below that π is found within about 1 %.

The accepted analysis's `extra` holds "error" (the standard error of x[0]) and "resolution". A rejected one
that measured a value off beyond what its level may correct holds "off", that value's configuration key (the
node engine then forgets the calibrations of every node that holds it, `model`), and "detuning" (Hz).
"""

import math
from dataclasses import dataclass, field

import numpy as np

from . import scanners
from .scanners import ALLXY

__all__ = ["MIN_CONTRAST", "FIT_SCATTER", "FIT_SWING", "OFF_RESONANCE", "CLASSIFIER_RESOLUTION",
           "DRAG_TOLERANCE", "Analysis", "judge", "refusal"]

MIN_CONTRAST = {"iq": 0.1, "state": 0.2}
RTO_PHASE = math.pi / 8
FIT_SCATTER = 0.25
FIT_SWING = 0.5
CLASSIFIER_RESOLUTION = (0.02, 0.05)
DRAG_TOLERANCE = 0.1
# The drop of an amplitude Rabi's residuals, in units of their variance per point, from which its drive is taken
# to be off resonance: 16 is four standard deviations of the drop that noise alone gives.
OFF_RESONANCE = 16.0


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
        self.records = records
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
    # The fit engine as the fit wrappers load it: their module imports it (and plotting) whole, so that a
    # Ctrl-C during the first analysis of a process never leaves it half imported.
    from tessel_tools.fit import curvemodels

    return curvemodels.FitClass((x, y), model, fixed=fixed, p0=p0)


def _fits(makers, curve):
    """The fits that `makers` (callables, one per start) make, each with the sum of its squared residuals, in
    start order; a start that fails is left out. `curve(fit)` is a fit's curve as a function of the fitted
    variable."""
    fits = []
    for make in makers:
        try:
            fit = make()
            x, y = (np.asarray(v, dtype=float) for v in fit.data)
            residual = curve(fit)(x) - y
        except (ValueError, ArithmeticError, np.linalg.LinAlgError):  # this start fails; another may not
            continue
        sse = float(residual @ residual)
        if math.isfinite(sse):
            fits.append((sse, fit))
    return fits


def _best(makers, curve):
    """Of the fits that `makers` make (see `_fits`), the one with the smallest residuals, or None when none
    converges."""
    fits = _fits(makers, curve)
    return min(fits, key=lambda sf: sf[0])[1] if fits else None


def _model(function, names):
    """`curve(fit)` of a model `function` whose parameters are `names` among the fit's `params`."""
    return lambda fit: (lambda x: function(np.asarray(x, dtype=float), **{k: fit.params[k] for k in names}))


def _unsound(y, fitted, *checks):
    """Why a fit whose curve at the data's points is `fitted` cannot be trusted, or None when it can.

    The fit must follow the data and swing as they do (see the module's documentation); `checks` are
    (holds, reason) pairs of the model's own tests, in order."""
    fitted = np.asarray(fitted, dtype=float)
    if not np.all(np.isfinite(fitted)):
        return "the fit is not finite"
    swing = float(np.ptp(fitted))
    scatter = float(np.sqrt(np.mean((y - fitted) ** 2)))
    if swing <= 0:
        return "the fit is flat"
    if scatter > FIT_SCATTER * swing:
        return f"the fit does not follow the data (scatter {scatter / swing:.2f} of its swing)"
    if swing < FIT_SWING * float(np.ptp(y)):
        return f"the fit swings {swing / float(np.ptp(y)):.2f} of the data"
    for holds, reason in checks:
        if not bool(holds):
            return reason
    return None


def _resolved(error, resolution, what):
    """The standard-error test: (holds, reason)."""
    return (math.isfinite(error) and error <= resolution,
            f"the {what} is uncertain by more than the level's resolution")


def _located(fit, model, key, what, y, x, centre, step, shown, checks):
    """The verdict on a fitted notch or peak (`what`): rejected when it did not fit or its fit cannot be trusted
    (`_unsound`, with the model's own `checks(params)` and then the standard error of its position); else
    accepted at its position, the fit's `key` (MHz from `centre`), in Hz."""
    if fit is None:
        return Analysis("reject", caption=f"the {what} did not fit", **shown)
    p, error = fit.params, fit.error
    resolution = step * 1e6
    why = _unsound(y, model(x, **p), *checks(p), _resolved(error[key] * 1e6, resolution, f"{what}'s centre"))
    if why:
        return Analysis("reject", fit=fit, caption=why, **shown)
    found = centre + p[key] * 1e6
    return Analysis("accept", [found], fit=fit, curve=lambda s: model((s - centre) / 1e6, **p),
                    caption=f"{what} at {found / 1e9:.6f} GHz",
                    extra={"error": error[key] * 1e6, "resolution": resolution}, **shown)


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
    step = abs(x[1] - x[0])
    width = max(float(below.max() - below.min()), step) if below.size else 1.0
    p0 = {"a": base, "f0": float(x[i]), "k": width, "d": min(0.99, 1 - float(y[i]) / base)}
    fit = _best([lambda: _fit(_notch, x, y, p0)], _model(_notch, ("a", "f0", "k", "d")))
    return _located(fit, _notch, "f0", "notch", y, x, centre, step, shown, lambda p: [
        (x[0] <= p["f0"] <= x[-1], "the notch fitted outside the scan"),
        (step <= abs(p["k"]) <= 2 * np.ptp(x), "the notch's fitted width is not the scan's"),
        (0 < p["d"] < 2 and 0.5 <= p["a"] / float(np.max(y)) <= 4, "the notch's fitted depth is not the data's")])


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
    p0 = {"A": float(y[i]), "x0": float(x[i]), "w": 2 * step, "B": 0.0}
    fit = _best([lambda: _fit(_lorentz, x, y, p0)], _model(_lorentz, ("A", "x0", "w", "B")))
    return _located(fit, _lorentz, "x0", "peak", y, x, centre, step, shown, lambda p: [
        (x[0] <= p["x0"] <= x[-1], "the peak fitted outside the scan"),
        (p["A"] > 0 and abs(p["w"]) <= np.ptp(x), "the peak's fitted height or width is not the data's"),
        (abs(p["w"]) >= step / 2, "the peak is narrower than the scan resolves")])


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


_RAMSEY = ("A", "T1", "Tphi", "Delta", "phi", "B")


def _fringes(t_us, y, expected, T1):
    """The sound Ramsey fit of one side's fringes (times in us, frequencies in MHz): (fit, None) or (fit or
    None, why not)."""
    from tessel_tools.fit import curvemodels

    span = float(np.ptp(t_us))
    step = float(np.min(np.diff(np.unique(t_us))))  # the finest: the band reaches half its rate
    minima = _oscillations(t_us, y, 1 / span, 1 / (2 * step), phase=True)[:1]  # the others are its sidelobes
    starts = [{"Tphi": 2 * span, "A": A, "Delta": f, "phi": phi, "B": B} for f, A, B, phi in minima]
    starts += [{"Tphi": 2 * span}, {"Tphi": 2 * span, "Delta": expected}]
    curve = _model(curvemodels.function._Ramsey, _RAMSEY)
    fit = _best([lambda p0=p0: curvemodels.Ramsey((t_us, y), fixed={"T1": T1}, p0=p0) for p0 in starts], curve)
    if fit is None:
        return None, "the fringes did not fit"
    p = fit.params
    delta = abs(p["Delta"])
    why = _unsound(y, curve(fit)(t_us),
                   (1 / span <= delta <= 1 / (2 * step), "the fringes fitted outside the scan's band"),
                   (abs(p["Tphi"]) >= step, "the fringes fitted to dephase within one step"),
                   _resolved(fit.error["Delta"], 0.1 / span, "fringes' frequency"))
    return fit, why


def ramsey(d):
    from tessel_tools.fit import curvemodels

    delay, side = d.swept("delay"), d.swept("side")
    y = d.real()
    below = side < 0
    shown = dict(sweep=delay[below], signal=y[below])
    if np.ptp(y) < d.threshold():
        return _no_contrast(shown)
    rotate = float(d.scan_params.get("rotate", 1e6))
    tol = float(d.params.get("tol", 0.5))
    T1 = float(d.params.get("T1", 1e-4)) * 1e6
    r = rotate / 1e6
    fits = {}
    for name, mask in (("below", below), ("above", ~below)):
        fit, why = _fringes(delay[mask] * 1e6, y[mask], r, T1)
        if why:
            return Analysis("reject", fit=fit if name == "below" else None, caption=f"{why} ({name})", **shown)
        fits[name] = fit
    low, high = abs(fits["below"].params["Delta"]), abs(fits["above"].params["Delta"])
    # Driven `rotate` below and above, the fringes show |detuning + rotate| and |detuning - rotate|.
    pairs = [(a, b) for a in (low - r, -low - r) for b in (r + high, r - high)]
    a, b = min(pairs, key=lambda ab: abs(ab[0] - ab[1]))
    errors = [fits[name].error["Delta"] for name in ("below", "above")]
    detuning = (a + b) / 2
    error = math.hypot(*errors) / 2
    span_us = float(np.ptp(delay)) * 1e6
    fit = fits["below"]
    curve = lambda s, c=_model(curvemodels.function._Ramsey, _RAMSEY)(fit): c(np.asarray(s) * 1e6)  # noqa: E731
    found = (r + detuning) * 1e6
    extra = {"error": error * 1e6, "resolution": 1e5 / span_us, "detuning": detuning * 1e6,
             "above": dict(sweep=delay[~below], signal=y[~below], fit=fits["above"])}
    if abs(a - b) > max(4 * math.hypot(*errors), 0.1 / span_us):
        return Analysis("reject", fit=fit, curve=curve, extra=extra,
                        caption=f"fringes at {low:.4f} and {high:.4f} MHz disagree", **shown)
    caption = f"fringes at {found / 1e6:.4f} MHz"
    if abs(detuning) > tol * r:  # measured, and beyond what this level may correct
        extra["off"] = _drive_key(d, "frequency")
        return Analysis("reject", [found], fit=fit, curve=curve, extra=extra, **shown,
                        caption=f"{caption}: the drive is {detuning:+.4g} MHz off, beyond the level's {tol * r:g} MHz")
    return Analysis("accept", [found], fit=fit, curve=curve, caption=caption, extra=extra, **shown)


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


_RABI = ("A", "Omega", "Tr", "phi", "B")


def _least_squares(grid, v, y, phase):
    """For each frequency of `grid`: the residual of the best A cos(2 pi f v + phi) + B through (v, y) (phi held
    at 0 unless `phase`), with A, B and phi, all solved exactly."""
    turns = 2 * np.pi * np.outer(grid, v)  # one row per frequency
    dy = y - y.mean()
    rows = [np.cos(turns)] + ([np.sin(turns)] if phase else [])
    means = [row.mean(axis=1) for row in rows]
    centred = [row - mean[:, None] for row, mean in zip(rows, means)]
    projections = [row @ dy for row in centred]
    gram = [[np.einsum("ij,ij->i", r, s) for s in centred] for r in centred]
    if phase:  # the coefficients of cos and sin, from their 2 x 2 normal equations at each frequency
        det = gram[0][0] * gram[1][1] - gram[0][1] ** 2
        ok = det > 1e-12 * gram[0][0] * gram[1][1]
        c = np.divide(gram[1][1] * projections[0] - gram[0][1] * projections[1], det, out=np.zeros_like(det),
                      where=ok)
        s = np.divide(gram[0][0] * projections[1] - gram[0][1] * projections[0], det, out=np.zeros_like(det),
                      where=ok)
        sse = float(dy @ dy) - c * projections[0] - s * projections[1]
        offset = y.mean() - c * means[0] - s * means[1]
        # c cos + s sin = A cos(x + phi) with A = |c + i s| and phi = -arg(c + i s)
        return sse, np.hypot(c, s), offset, -np.arctan2(s, c)
    c = np.divide(projections[0], gram[0][0], out=np.zeros_like(gram[0][0]), where=gram[0][0] > 0)
    return float(dy @ dy) - c * projections[0], c, y.mean() - c * means[0], np.zeros_like(c)


def _oscillations(v, y, low, high, phase=False):
    """The oscillations A cos(2 pi Omega v + phi) + B, Omega in [low, high], that fit (v, y) best: (Omega, A, B,
    phi) at each local minimum of the least-squares residual over a grid fine enough to see every one, best first.
    phi is held at 0 unless `phase`. Held at 0, the phase at the largest |v| turns fast with Omega, and the grid's
    neighbours lie at most pi/8 of it apart; free, the residual changes only as the oscillation's frequency does,
    over 1 / the span of v, and they lie pi/2 apart. A, B (and phi) are solved exactly at each frequency, so no
    minimum is missed for want of a start; the points `v` may lie at any spacing. Each minimum is located again,
    at the vertex of the parabola through it and its two neighbours, before they are ranked: a minimum seen half
    a grid step off its bottom would rank below minima of worse fits."""
    far = float(np.max(np.abs(v)))
    step = 1 / ((4 if phase else 16) * far)
    grid = np.arange(low, high + 1e-12 * high, step)
    if grid.size < 3:
        return []
    sse = _least_squares(grid, v, y, phase)[0]
    inner = np.nonzero((sse[1:-1] <= sse[:-2]) & (sse[1:-1] <= sse[2:]))[0] + 1
    if not inner.size:
        return []
    before, at, after = sse[inner - 1], sse[inner], sse[inner + 1]
    curvature = before - 2 * at + after
    shift = np.divide(before - after, 2 * curvature, out=np.zeros_like(at), where=curvature > 0)
    vertex = grid[inner] + np.clip(shift, -1, 1) * step
    found = sorted(zip(*_least_squares(vertex, v, y, phase), vertex), key=lambda row: row[0])
    return [(float(f), float(a), float(b), float(p)) for _, a, b, p, f in found]


def _rabi_choice(fits, grounded, pi, step, points):
    """Of the Rabi fits [(sse, fit)] of `points` points, the one to judge and its rival: the best of those that
    `grounded(A, B)` holds for (of all, when none does). Fits whose residuals the noise cannot tell from the best
    one's (within 4 sigma^2, sigma^2 the best one's residual variance) are one answer of the data: when one of
    them puts the π point (`pi(fit)`) more than a sweep `step` away from the best one's, the data do not tell
    which is π, and that one is its rival (else None)."""
    if not fits:
        return None, None
    kept = [sf for sf in fits if grounded(sf[1].params["A"], sf[1].params["B"])] or fits
    best, fit = min(kept, key=lambda sf: sf[0])
    tied = [f for sse, f in kept if sse <= best + 4 * best / max(points - 3, 1)]
    return fit, next((f for f in tied if abs(pi(f) - pi(fit)) > step), None)


def _driven(v, c, a, D, g, n):
    """The signal of n pulses of amplitude v whose π amplitude is a, driven off resonance by D / (2 n T) (T one
    pulse's duration): the ground state's g plus c times the excited population r / W^2 sin^2(pi W / 2), where
    r = (n v / a)^2 and W^2 = r + D^2. The drive turns the qubit about an axis tilted by the detuning, so only a
    part r / W^2 of its state oscillates, at W. On resonance (D = 0) it is the Rabi oscillation with its phase
    at zero."""
    r = (n * v / a) ** 2
    w2 = r + D ** 2
    share = np.divide(r, w2, out=np.zeros_like(w2), where=w2 > 0)
    return g + c * share * np.sin(np.pi * np.sqrt(w2) / 2) ** 2


def _off_resonance(v, y, n, fit, found, configured):
    """The fit of `_driven` to the scan (v, y), its ground state at v = 0 included, that shows its drive off
    resonance, or None when the data do not show that: the fit with D free must follow the data, and lower its
    residuals below those of the same pulses on resonance (D = 0, started from `fit`, the Rabi fit with π at
    `found`) by `OFF_RESONANCE` times their variance per point or more. Off resonance the oscillation's swing and
    period change with the amplitude: its lowest points stay at the ground state while its highest no longer
    reach the excited one. The fits start from π at `found` and at the `configured` value: far off resonance the
    Rabi fit's π point may lie anywhere."""
    A, B = fit.params["A"], fit.params["B"]
    base = {"c": -2 * A, "a": found, "g": A + B}
    curve = _model(_driven, ("c", "a", "D", "g", "n"))
    resonant = _fits([lambda: _fit(_driven, v, y, base, fixed={"n": n, "D": 0.0})], curve)
    # D enters squared, so a fit never leaves D = 0: each start lies off it.
    detuned = _fits([lambda p0=p0: _fit(_driven, v, y, p0, fixed={"n": n})
                     for a in {found, configured} if a > 0 for p0 in ({**base, "a": a, "D": D} for D in (0.3, 1, 3))],
                    curve)
    free = v.size - 4
    if not resonant or not detuned or free <= 0:
        return None
    sse, best = min(detuned, key=lambda sf: sf[0])
    if not resonant[0][0] - sse >= OFF_RESONANCE * sse / free or _unsound(y, curve(best)(v)):
        return None
    return best


def _rabi(d, name, scale, n, cap, pulse=None):
    """The pi point of n pulses from a scan of `name` (amplitude or duration, `scale` to the fit's unit) that
    measures the ground state at zero besides its sweep; `cap` is the configured value (see the module's
    documentation). An amplitude scan of pulses `pulse` long is also judged for a drive off resonance."""
    from tessel_tools.fit import curvemodels

    x, y, shown, flat = d.view(name)
    if flat:
        return _no_contrast(shown)
    v = x * scale
    measured = v, y
    at_zero = v == 0
    if not at_zero.any():
        return Analysis("reject", caption="no ground state measured to tell pi from its aliases", **shown)
    swept = np.unique(v[~at_zero])
    if swept.size < 3:
        return Analysis("reject", caption="too few points to fit", **shown)
    ground = float(np.mean(y[at_zero]))
    v, y = v[~at_zero], y[~at_zero]
    step = float(np.median(np.diff(swept)))
    # The ground state lies on the side of the curve's middle where the curve starts at zero: A (ground - B) > 0.
    grounded = lambda A, B: A * (ground - B) > 0  # noqa: E731
    minima = _oscillations(v, y, 1 / (16 * float(np.max(np.abs(v)))), 0.5 / step)
    starts = [dict(Omega=o, A=A, B=B) for o, A, B, _ in minima if grounded(A, B)][:3]
    base = {"A": float(ground - y.mean()), "B": float(y.mean())}
    guess = cap * scale
    if guess > 0:
        starts.append({**base, "Omega": n / (2 * guess)})  # the configured value's
    starts.append(base)  # the data's strongest oscillation
    curve = _model(curvemodels.function._Rabi, _RABI)
    fits = _fits([lambda p0=p0: curvemodels.Rabi((v, y), fixed={"phi": 0.0, "Tr": 1e12}, p0=p0) for p0 in starts],
                 curve)
    pi = lambda f: n / (2 * abs(f.params["Omega"])) if f.params["Omega"] else math.inf  # noqa: E731
    fit, rival = _rabi_choice(fits, grounded, pi, step, v.size)
    if fit is None:
        return Analysis("reject", caption="no Rabi oscillation fitted", **shown)
    omega = abs(fit.params["Omega"])
    found = n / (2 * omega) / scale if omega > 0 else math.inf
    error = found * fit.error["Omega"] / omega if omega > 0 else math.inf
    resolution = step / scale
    detuned = _off_resonance(*measured, n, fit, found * scale, guess) if pulse and omega > 0 else None
    if detuned is not None:  # whatever the fit on resonance shows: it is not what the scan measured
        p = detuned.params
        detuning = abs(p["D"]) / (2 * n * pulse)
        return Analysis("reject", fit=detuned, curve=lambda s: _driven(s * scale, **p), **shown,
                        caption=f"the drive is about {detuning / 1e6:.2g} MHz off resonance",
                        extra={"detuning": detuning, "off": _drive_key(d, "frequency")})
    if rival is not None:
        return Analysis("reject", fit=fit, **shown, caption=(
            f"the scan cannot tell pi at {pi(fit) / scale:.6g} from pi at {pi(rival) / scale:.6g}"))
    params = dict(fit.params)
    why = _unsound(y, curve(fit)(v), (0 < omega * step <= 0.5, "the oscillation fitted outside the scan's band"),
                   (grounded(params["A"], params["B"]),
                    "the fit's ground state is not the one measured (an alias of pi)"),
                   _resolved(error, resolution, "pi point"))
    if why:
        return Analysis("reject", fit=fit, caption=why, **shown)
    fitted = lambda s: curvemodels.function._Rabi(  # noqa: E731
        s * scale, params["A"], params["Omega"], params["Tr"], params["phi"], params["B"])
    inside = swept[0] / scale <= found <= swept[-1] / scale
    return Analysis("accept" if inside else "reject", [found], fit=fit, curve=fitted, caption=f"pi at {found:.6g}",
                    extra={"error": error, "resolution": resolution}, **shown)


def _drive_key(d, name):
    """The key of the drive's parameter `name` on the node's qubit."""
    return f"gate.rfUnitary.{d.node.qubit}.params.{name}"


def rabi_arg(d):
    n = int(d.scan_params.get("n", 1))
    return _rabi(d, "amp", 1.0, n, d.node.get(_drive_key(d, "amp"))[1][-1],
                 pulse=d.node.get(_drive_key(d, "duration"))[1][-1])


def rabi_fit(d):
    return _rabi(d, "duration", 1e6, 1, d.node.get(_drive_key(d, "duration"))[1][-1])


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


# -- the readout, the DRAG scaling and the gates ----------------------------------------------------------------


def _shots(d):
    """Every step's shots of its one measurement, as complex numbers."""
    return [np.asarray(r["shots"][0][0]) + 1j * np.asarray(r["shots"][0][1]) for r in d.records]


def _states(shots, state, where=None):
    """The shots of the ground state and of the excited state, pooled over the steps (those `where` marks)."""
    where = np.ones(len(shots), dtype=bool) if where is None else where
    return tuple(np.concatenate([s for s, k, w in zip(shots, state, where) if k == wanted and w]) for wanted in (0, 1))


def _axis(ground, excited):
    """The direction from the ground state's shots to the excited state's, mean to mean: exp(-i phi), phi."""
    phi = float(np.angle(np.mean(excited) - np.mean(ground)))
    return np.exp(-1j * phi), phi


def _visibility(ground, excited, turn, threshold):
    """1 - P(e|g) - P(g|e) of the classifier Re(s turn) > threshold."""
    return float(np.mean((excited * turn).real > threshold) - np.mean((ground * turn).real > threshold))


def scatter2(d):
    ground, excited = _states(_shots(d), d.swept("state"))
    turn, phi = _axis(ground, excited)
    xg, xe = (ground * turn).real, (excited * turn).real
    low, high = float(np.median(xg)), float(np.median(xe))
    threshold = (low + high) / 2
    best = _visibility(ground, excited, turn, threshold)
    tol = float(d.params.get("tol", 0.5))
    shown = dict(sweep=np.concatenate([ground, excited]).real, signal=np.concatenate([ground, excited]).imag)
    if d.level_number >= 90:
        keys = d.node.goal_keys()
        if any(key.endswith(".params.threshold") for key in keys):
            configured = [d.node.get(key) for key in keys]  # threshold, phi
            seen = _visibility(ground, excited, np.exp(-1j * configured[1]), configured[0])
            caption = f"visibility {seen:.3f} by the configured classifier (the best: {best:.3f})"
        else:
            seen, caption = best, f"visibility {best:.3f}"
        return Analysis("accept" if seen >= tol else "reject", caption=caption, extra={"visibility": seen}, **shown)
    caption = f"visibility {best:.3f}"
    if best < tol or high <= low:
        return Analysis("reject", caption=caption, extra={"visibility": best}, **shown)
    spread = float(np.std(xg))
    separation = high - low
    scale = spread * math.sqrt(1 / xg.size + 1 / xe.size)
    errors = [1.25 * scale / 2, scale / separation]  # a median's standard error is 1.25 times a mean's
    resolution = [CLASSIFIER_RESOLUTION[0] * separation, CLASSIFIER_RESOLUTION[1]]
    if any(e > r for e, r in zip(errors, resolution)):
        return Analysis("reject", caption=f"{caption}; the classifier is uncertain by more than its resolution",
                        extra={"visibility": best}, **shown)
    return Analysis("accept", [threshold, phi], caption=f"{caption}, threshold {threshold:.4g}, phi {phi:.4f}",
                    extra={"visibility": best, "error": errors, "resolution": resolution}, **shown)


def _line(x, k, x0):
    """A line through zero at x0: k (x - x0)."""
    return k * (x - x0)


def _crossing(x, y, what, resolution):
    """Where `y` crosses zero over `x` inside the scan: the crossing nearest the middle, fitted by a line over the
    points around it whose |y| stays below half the largest (at least two on either side). (x0, its standard
    error, None), or why not in place of None when the crossing cannot be trusted."""
    signs = np.sign(y)
    changes = np.nonzero(signs[:-1] * signs[1:] <= 0)[0]
    if changes.size == 0:
        return None, math.inf, f"{what} do not cross inside the scan"
    i = int(changes[np.argmin(np.abs(changes + 0.5 - (len(x) - 1) / 2))])
    near = np.abs(y) <= np.max(np.abs(y)) / 2
    low, high = i, i + 1
    while low > 0 and near[low - 1]:
        low -= 1
    while high < len(x) - 1 and near[high + 1]:
        high += 1
    low, high = max(0, min(low, i - 2)), min(len(x) - 1, max(high, i + 3))
    xs, ys = x[low:high + 1], y[low:high + 1]
    slope = (ys[-1] - ys[0]) / (xs[-1] - xs[0])
    start = float(x[i] - y[i] / slope) if slope else float(x[i])
    fit = _best([lambda: _fit(_line, xs, ys, {"k": slope, "x0": start})], _model(_line, ("k", "x0")))
    if fit is None:
        return None, math.inf, f"{what} did not fit"
    p, error = fit.params, fit.error["x0"]
    why = _unsound(ys, _line(xs, **p), (x[0] <= p["x0"] <= x[-1], f"{what} cross outside the scan"),
                   (abs(p["k"]) > 3 * fit.error["k"], f"{what} do not cross clearly"),
                   _resolved(error, resolution, "crossing"))
    return p["x0"], error, why


def _readout_frequency(d):
    f, state = d.swept("frequency"), d.swept("state")
    frequencies = np.unique(f)
    ground = np.array([d.raw[(f == v) & (state == 0)].mean() for v in frequencies])
    excited = np.array([d.raw[(f == v) & (state == 1)].mean() for v in frequencies])
    balance = np.abs(ground) - np.abs(excited)
    shown = dict(sweep=frequencies, signal=balance)
    if np.max(np.abs(excited - ground)) < d.threshold():
        return _no_contrast(shown)
    centre = frequencies[len(frequencies) // 2]
    x = (frequencies - centre) / 1e6
    step = float(np.median(np.diff(x)))
    found, error, why = _crossing(x, balance, "the states' transmissions", step)
    if why:
        return Analysis("reject", caption=why, **shown)
    found = centre + found * 1e6
    return Analysis("accept", [found], caption=f"states transmit alike at {found / 1e9:.6f} GHz",
                    extra={"error": error * 1e6, "resolution": step * 1e6}, **shown)


def _readout_amp(d):
    shots, state, amps = _shots(d), d.swept("state"), d.swept("amp")
    values = np.unique(amps)
    turn, _ = _axis(*_states(shots, state))
    separations, spreads = [], []
    for a in values:
        xg, xe = ((points * turn).real for points in _states(shots, state, amps == a))
        separations.append(float(np.median(xe) - np.median(xg)))
        spreads.append(float(np.var(xg)))
    ratio = np.array(separations) / math.sqrt(float(np.mean(spreads)))
    shown = dict(sweep=values, signal=ratio)
    alpha, beta = float(d.params.get("alpha", 0.1)), float(d.params.get("beta", 0.9))
    target = 2 * math.sqrt(2) * _erfinv(beta)  # the separation over the spread that gives the visibility beta
    step = float(np.median(np.diff(values)))

    def reaching(a, k, a0):  # the line through the target at a0
        return target + k * (a - a0)

    slope, offset = np.polyfit(values, ratio, 1)
    start = (target - offset) / slope if slope > 0 else float(np.mean(values))
    fit = _best([lambda: _fit(reaching, values, ratio, {"k": slope, "a0": start})], _model(reaching, ("k", "a0")))
    if fit is None:
        return Analysis("reject", caption="the separation did not fit a line", **shown)
    k, found = fit.params["k"], fit.params["a0"]
    error = fit.error["a0"]
    middle, at_zero = reaching(float(np.mean(values)), k, found), reaching(0.0, k, found)
    why = _unsound(ratio, reaching(values, k, found), (k > 0, "the separation does not grow with the amplitude"),
                   (abs(at_zero) <= alpha * abs(middle), "the separation is not in proportion to the amplitude"),
                   (values[0] <= found <= values[-1], f"the visibility {beta:g} lies outside the scan"),
                   _resolved(error, step, "amplitude"))
    if why:
        return Analysis("reject", fit=fit, caption=why, **shown)
    return Analysis("accept", [found], fit=fit, curve=lambda a: reaching(a, k, found),
                    caption=f"visibility {beta:g} at amplitude {found:.4g}",
                    extra={"error": error, "resolution": step}, **shown)


def _erfinv(v):
    """The inverse of math.erf on (-1, 1), by Newton's steps."""
    x = 0.0
    for _ in range(60):
        step = (math.erf(x) - v) / (2 / math.sqrt(math.pi) * math.exp(-x * x))
        x -= step
        if abs(step) < 1e-15:
            break
    return x


def readout(d):
    return _readout_amp(d) if "amp" in d.steps[0] else _readout_frequency(d)


def allxy_two(d):
    state, drag, start, pairs = (d.swept(name) for name in ("state", "drag", "start", "pairs"))
    y = d.real()
    ground, excited = y[state == 0].mean(), y[state == 1].mean()
    values = np.unique(drag[state < 0])

    def difference(count):  # start +1 less start -1 with `count` pairs
        sequences = (state < 0) & (pairs == count)
        plus, minus = ([y[sequences & (drag == v) & (start == side)].mean() for v in values] for side in (1, -1))
        return np.array(plus) - np.array(minus)

    longer, one = difference(scanners.DRAG_PAIRS), difference(1)
    shown = dict(sweep=values, signal=longer)
    if abs(excited - ground) < d.threshold():
        return _no_contrast(shown)
    longer, one = longer / (excited - ground), one / (excited - ground)  # in parts of the contrast
    shown["signal"] = longer
    scale = 1e-10
    x = values / scale
    step = float(np.median(np.diff(x)))
    found, error, why = _crossing(x, longer, "the two sequences", step)
    if why:
        return Analysis("reject", caption=why, **shown)
    # Where the longer sequences' difference has wrapped round, they cross again; the sequences of one pair
    # wrap five times as far off, and differ there.
    apart = float(np.polyval(np.polyfit(x, one, 1), found))
    if abs(apart) >= DRAG_TOLERANCE:
        return Analysis("reject", caption=f"the sequences cross at {found:.3f}e-10, where those of one pair differ by "
                                          f"{abs(apart):.3f} of the contrast: an alias, the DRAG scaling lies "
                                          "beyond the scan", extra={"apart": apart}, **shown)
    return Analysis("accept", [found * scale], caption=f"the sequences cross at {found:.3f}e-10",
                    extra={"error": error * scale, "resolution": step * scale, "apart": apart}, **shown)


def check_drag(d):
    y = d.real()
    ground, excited, minus, plus, minus_one, plus_one = y
    contrast = abs(excited - ground)
    shown = dict(sweep=np.arange(len(y)), signal=y)
    if contrast < d.threshold():
        return _no_contrast(shown)
    apart = max(abs(plus - minus), abs(plus_one - minus_one)) / contrast
    return Analysis("accept" if apart < DRAG_TOLERANCE else "reject",
                    caption=f"the DRAG sequences differ by {apart:.3f} of the contrast", extra={"apart": apart},
                    **shown)


def allxy(d):
    y = d.real()
    ideal = np.array([pair[2] for pair in ALLXY])
    low, high = y[ideal == 0].mean(), y[ideal == 1].mean()
    shown = dict(sweep=np.arange(len(y)), signal=y)
    if abs(high - low) < d.threshold():
        return _no_contrast(shown)
    worst = float(np.max(np.abs((y - low) / (high - low) - ideal)))
    tol = float(d.params.get("tol", 0.1))
    return Analysis("accept" if worst <= tol else "reject", d.node.current_values(),
                    caption=f"largest AllXY deviation {worst:.3f}", extra={"deviation": worst}, **shown)


def rb(d):
    from tessel_tools.fit import curvemodels

    m = d.swept("length")
    y = d.real()
    shown = dict(sweep=m, signal=y)
    if np.ptp(y) < d.threshold():
        return _no_contrast(shown)
    shortest, longest = y[m == m.min()].mean(), y[m == m.max()].mean()
    middle = np.unique(m)[len(np.unique(m)) // 3]
    ratio = (y[m == middle].mean() - longest) / (shortest - longest) if shortest != longest else 0.5
    p0 = {"A": float(shortest - longest), "p": float(min(max(ratio, 0.05), 0.999) ** (1 / (middle - m.min()))),
          "B": float(longest)}
    curve = _model(curvemodels.function._RB, ("A", "p", "B"))
    fit = _best([lambda: curvemodels.RB((m, y), p0=p0)], curve)
    if fit is None:
        return Analysis("reject", caption="the decay did not fit", **shown)
    tol = float(d.params.get("tol", 0.99))
    p = fit.params["p"]
    fidelity, error = float(fit.params["Fidelity"]), fit.error["p"] / 2
    resolution = (1 - tol) / 10
    why = _unsound(y, curve(fit)(m), (0 < p < 1, "the fitted decay is none (p outside 0 to 1)"),
                   _resolved(error, resolution, "fidelity"))
    if why:
        return Analysis("reject", fit=fit, caption=why, **shown)
    return Analysis("accept" if fidelity >= tol else "reject", [fidelity], fit=fit, curve=curve(fit),
                    caption=f"fidelity {fidelity:.4f} per Clifford gate",
                    extra={"error": error, "resolution": resolution}, **shown)


def nop(d):
    flag = bool(d.params.get("flag", False))
    return Analysis("reject" if flag else "accept", d.node.current_values(), caption="nothing measured")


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
    "analyzer_Scatter2": scatter2,
    "analyzer_Readout": readout,
    "analyzer_AllXYtwo": allxy_two,
    "check_DRAG": check_drag,
    "analyzer_AllXY": allxy,
    "analyzer_RB": rb,
    "analyzer_nop": nop,
}


def refusal(level):
    """Why no analysis judges `level` (its level configuration), or None when one does."""
    name = level.get("analyzer")
    return None if name in ANALYZERS else f"the node engine has no analysis {name!r}"


def judge(node, level_number, level, steps, records):
    """The analysis of one scan of `node` at `level_number` (see the module's documentation)."""
    d = _Data(node, level, steps, records)
    d.level_number = level_number
    analysis = ANALYZERS[level["analyzer"]](d)
    if level_number >= 90 and analysis.verdict == "accept" and not node.calibrated_for(level_number):
        analysis.verdict = "reject"
        analysis.caption += "; nothing calibrated to verify"
    return analysis
