"""Stands in for the model module `function` of the fit engine.

Each model is a plain function `model(x, *parameters)` of the independent variable (times in
microseconds, frequencies in megahertz, sequence lengths in gates) and named parameters, evaluated
on NumPy arrays. Each carries `guess(x, y)`, a dictionary of start values estimated from the data,
which `FitClass` uses for the parameters the caller gives no start value for.
"""

import numpy as np

__all__ = ["_T1", "_Rabi", "_Ramsey", "_Ramsey_withBeat", "_RB", "Linear"]


def _with_guess(guess):
    def attach(model):
        model.guess = guess
        return model

    return attach


def _span(x):
    return float(np.max(x) - np.min(x)) or 1.0


def _spectrum(x, y):
    """Frequencies and complex amplitudes of y's oscillation, phases referred to t = 0."""
    x = np.asarray(x, dtype=float)
    y = np.asarray(y, dtype=float)
    step = float(np.median(np.diff(x))) if x.size > 1 else 1.0
    coefficients = np.fft.rfft(y - np.mean(y))
    frequencies = np.fft.rfftfreq(y.size, d=step)
    coefficients = coefficients * np.exp(-2j * np.pi * frequencies * x[0])
    return frequencies[1:], coefficients[1:]


def _oscillation(x, y):
    """Amplitude, frequency and phase of the strongest oscillation in y."""
    frequencies, coefficients = _spectrum(x, y)
    if frequencies.size == 0:
        return float(np.ptp(y)) / 2, 1.0 / _span(x), 0.0
    k = int(np.argmax(np.abs(coefficients)))
    return float(np.ptp(y)) / 2, float(frequencies[k]), float(np.angle(coefficients[k]))


def _guess_T1(x, y):
    offset = float(y[np.argmax(x)])
    amplitude = float(y[np.argmin(x)]) - offset
    # the first time the distance to the end value falls below 1/e of its start
    below = np.nonzero(np.abs(y - offset) < abs(amplitude) / np.e)[0]
    t1 = float(x[below[0]] - np.min(x)) if below.size else _span(x) / 3
    return {"A": amplitude, "T1": t1 or _span(x) / 3, "B": offset}


@_with_guess(_guess_T1)
def _T1(t, A, T1, B):
    """Energy relaxation: A exp(-t / T1) + B."""
    return A * np.exp(-t / T1) + B


def _guess_Rabi(x, y):
    amplitude, omega, phi = _oscillation(x, y)
    return {"A": amplitude, "Omega": omega, "Tr": _span(x), "phi": phi, "B": float(np.mean(y))}


@_with_guess(_guess_Rabi)
def _Rabi(t, A, Omega, Tr, phi, B):
    """Damped Rabi oscillation: A exp(-t / Tr) cos(2 pi Omega t + phi) + B."""
    return A * np.exp(-t / Tr) * np.cos(2 * np.pi * Omega * t + phi) + B


def _guess_Ramsey(x, y):
    amplitude, delta, phi = _oscillation(x, y)
    return {"A": amplitude, "T1": _span(x), "Tphi": _span(x) / 2, "Delta": delta, "phi": phi,
            "B": float(np.mean(y))}


@_with_guess(_guess_Ramsey)
def _Ramsey(t, A, T1, Tphi, Delta, phi, B):
    """Ramsey fringes: A exp(-t / (2 T1) - (t / Tphi)^2) cos(2 pi Delta t + phi) + B.

    The dephasing factor is even in Tphi, so a fit may end on either sign of it."""
    return A * np.exp(-t / (2 * T1) - (t / Tphi) ** 2) * np.cos(2 * np.pi * Delta * t + phi) + B


def _guess_Ramsey_withBeat(x, y):
    frequencies, coefficients = _spectrum(x, y)
    guess = _guess_Ramsey(x, y)
    if frequencies.size < 3:
        return {**guess, "Delta2": 1.0 / _span(x), "phi2": 0.0}
    strength = np.abs(coefficients)
    first = int(np.argmax(strength))
    # the strongest peak that is not a shoulder of the first
    far = np.abs(np.arange(frequencies.size) - first) > 1
    second = int(np.argmax(np.where(far, strength, -1.0)))
    (f1, c1), (f2, c2) = sorted([(frequencies[first], coefficients[first]), (frequencies[second], coefficients[second])],
                                key=lambda fc: -fc[0])
    theta1, theta2 = float(np.angle(c1)), float(np.angle(c2))
    return {**guess, "A": float(np.ptp(y)) / 2, "Delta": float(f1 + f2) / 2, "Delta2": float(f1 - f2) / 2,
            "phi": (theta1 + theta2) / 2, "phi2": (theta1 - theta2) / 2}


@_with_guess(_guess_Ramsey_withBeat)
def _Ramsey_withBeat(t, A, T1, Tphi, Delta, Delta2, phi, phi2, B):
    """Ramsey fringes with a beat: the Ramsey curve times cos(2 pi Delta2 t + phi2)."""
    envelope = np.exp(-t / (2 * T1) - (t / Tphi) ** 2)
    return A * envelope * np.cos(2 * np.pi * Delta * t + phi) * np.cos(2 * np.pi * Delta2 * t + phi2) + B


def _guess_RB(x, y):
    offset = float(np.min(y)) if y[np.argmin(x)] > y[np.argmax(x)] else float(np.max(y))
    first = np.argmin(x)
    amplitude = float(y[first]) - offset
    middle = np.argsort(x)[x.size // 3]
    ratio = (float(y[middle]) - offset) / amplitude if amplitude else 0.0
    steps = float(x[middle] - x[first])
    p = ratio ** (1 / steps) if 0 < ratio < 1 and steps > 0 else 0.95
    return {"A": amplitude, "p": p, "B": offset}


@_with_guess(_guess_RB)
def _RB(m, A, p, B):
    """Randomized-benchmarking decay: A p^m + B."""
    return A * p ** m + B


def _guess_Linear(x, y):
    k, b = np.polyfit(x, y, 1)
    return {"k": float(k), "b": float(b)}


@_with_guess(_guess_Linear)
def Linear(x, k, b):
    """A straight line: k x + b."""
    return k * x + b
