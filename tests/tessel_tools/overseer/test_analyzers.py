"""The node engine's judgement of a scan: a value is taken from a fit only when the fit follows the data, swings as
they do, has its parameters in physical range and inside the scan's band, and is certain to the level's
resolution; a Ramsey detuning is read from both sides of the configured frequency; the optimisation finds each
value or says which it did not. Scans here are made-up data on the real level tables."""

import math
import types

import numpy as np
import pytest

from velmora.tessel_tools.overseer import analyzers, calgraph, feedback, scanners

DRIVE = 4.5e9
READOUT = 6.5e9


def node(name):
    """A node at its qubit Q1 on a configuration of the default qubit, calibrated at every level."""
    config = {"gate.Measure.Q1.params.amp": 0.1, "gate.rfUnitary.Q1.params.amp": [[0, 0.5], [0, 0.45]],
              "gate.rfUnitary.Q1.params.duration": [[0, 0.5], [2e-8, 2e-8]],
              "gate.rfUnitary.Q1.params.frequency": DRIVE}
    return types.SimpleNamespace(qubit="Q1", get=config.__getitem__, calibrated_for=lambda level: True,
                                 cali_cfg=getattr(calgraph, name).cali_cfg)


def judged(name, level, steps, signal, noise=6e-4, seed=0):
    """The analysis of a scan whose steps are `steps` and whose (I, Q) points lie along one line by `signal`."""
    rng = np.random.default_rng(seed)
    records = [{"iq": [[0.05 + 0.8 * v + rng.normal(0, noise), 0.02 + 0.6 * v + rng.normal(0, noise)]],
                "population": [0.0]} for v in signal]
    n = node(name)
    return analyzers.judge(n, level, n.cali_cfg[level], steps, records)


def fringes(below, above, level=12, amplitude=0.035):
    """The steps and signal of a Ramsey scan at `level` whose fringes show `below` and `above` (Hz) on the two
    sides of the configured frequency."""
    params = calgraph.RfUnitaryFreuqncy.cali_cfg[level]["scanner_params"]
    length = params["time_length"]
    delays = np.linspace(0.0, length, 101)
    steps = [{"side": side, "delay": t} for side in (-1.0, 1.0) for t in delays]
    return steps, [amplitude * math.exp(-s["delay"] / 2e-5) * math.cos(
        2 * math.pi * (below if s["side"] < 0 else above) * s["delay"]) for s in steps]


def ramsey(detuning, level=12, amplitude=0.035, noise=6e-4, seed=0):
    """Fringes of a qubit `detuning` above the configured frequency, driven rotate below and above it."""
    rotate = calgraph.RfUnitaryFreuqncy.cali_cfg[level]["scanner_params"]["rotate"]
    steps, signal = fringes(abs(detuning + rotate), abs(detuning - rotate), level, amplitude)
    return judged("RfUnitaryFreuqncy", level, steps, signal, noise, seed)


def test_ramsey_fringes_far_from_the_expected_frequency_give_the_true_detuning():
    # 13.5 and 6.5 fringes over the 10 us scan: a fit started at the 1 MHz the configuration expects settles
    # on a flat curve unless it starts from the data's own oscillation.
    analysis = ramsey(3.5e5)
    assert analysis.verdict == "accept"
    assert analysis.x[0] == pytest.approx(1.35e6, abs=1e3)
    assert analysis.extra["detuning"] == pytest.approx(3.5e5, abs=1e3)
    assert analysis.extra["error"] < analysis.extra["resolution"] == pytest.approx(1e4)


def test_ramsey_tells_a_detuning_beyond_rotate_from_its_mirror():
    # Below, the fringes show 0.25 MHz, as a detuning of -0.75 MHz (which the level's tol accepts) would; above,
    # 2.25 MHz tells them apart: the detuning is beyond the level's reach.
    analysis = ramsey(-1.25e6)
    assert analysis.verdict == "reject"
    assert analysis.extra["detuning"] == pytest.approx(-1.25e6, abs=1e3)


def test_ramsey_rejects_fringes_too_slow_for_the_scan():
    # 0.95 MHz down: 0.05 MHz below, half a fringe over the 10 us scan.
    analysis = ramsey(-0.95e6)
    assert (analysis.verdict, analysis.caption) == ("reject", "the fringes fitted outside the scan's band (below)")


def test_ramsey_rejects_data_without_fringes():
    analysis = ramsey(3.5e5, amplitude=0.0, noise=5e-3)
    assert analysis.verdict == "reject" and analysis.caption.startswith("the fit does not follow the data")


def planned_ramsey(detuning, level=12, amplitude=0.035):
    """The analysis of the Ramsey scan of `level` as planned, on a qubit `detuning` above the configured frequency."""
    n = node("RfUnitaryFreuqncy")
    sweep = scanners.plan(n, n.cali_cfg[level])["sweep_setting"]
    rotate = n.cali_cfg[level]["scanner_params"]["rotate"]
    steps = [{"side": side, "delay": t} for side in sweep["side"] for t in sweep["delay"]]
    signal = [amplitude * math.exp(-s["delay"] / 2e-5) * math.cos(2 * math.pi * (detuning - s["side"] * rotate)
                                                                    * s["delay"]) for s in steps]
    return judged("RfUnitaryFreuqncy", level, steps, signal)


@pytest.mark.parametrize("detuning, verdict", [
    (3.5e5, "accept"),
    # Fringes 5.1 MHz apart look the same at the sweep's steps of 0.196 us: without its fine first step the scan took
    # these for 0.05 MHz and -0.45 MHz. Measured, each lies beyond what the level may correct.
    (5.05e6, "reject"),
    (-5.55e6, "reject"),
    (2.7e6, "reject"),
    (1.095e7, "reject"),
])
def test_a_ramsey_scan_tells_its_fringes_from_their_aliases(detuning, verdict):
    analysis = planned_ramsey(detuning)
    assert analysis.verdict == verdict, analysis.caption
    assert analysis.extra["detuning"] == pytest.approx(detuning, abs=1e3)
    assert analysis.extra.get("off") == (None if verdict == "accept" else "gate.rfUnitary.Q1.params.frequency")
    if verdict == "reject":
        assert analysis.caption.endswith(f"the drive is {detuning / 1e6:+.4g} MHz off, beyond the level's 0.9 MHz")


@pytest.mark.parametrize("rotate, time_length, pulse, count, finest", [
    (2e7, 2.5e-7, 2e-8, 26, 1e-8),  # level 10: its steps are half a pulse already
    (5e6, 1e-6, 2e-8, 26 + 3, 1e-8),  # level 11: 40 ns in four
    # level 12: 5 x 1e6 x 1e-5 is a little above 50 in floating point, so the sweep has 52 points, 10/51 us apart
    (1e6, 1e-5, 2e-8, 52 + 19, 1e-5 / 51 / 20),
    (1e6, 1e-5, 4e-8, 52 + 9, 1e-5 / 51 / 10),  # a longer pulse excites a narrower band
    (2.5e5, 34, 2e-8, 101 + 19, 34 / 100 / 20),  # level 15's 34 s: at most 20 parts of its first step
])
def test_a_ramsey_scan_samples_its_first_step_at_half_the_pulse(rotate, time_length, pulse, count, finest):
    delays = scanners.ramsey_delays(rotate, time_length, pulse)
    assert len(delays) == count and delays[0] == 0.0 and delays[-1] == time_length
    assert np.all(np.diff(delays) > 0) and np.min(np.diff(delays)) == pytest.approx(finest)


def spectrum(peak):
    params = calgraph.RfUnitaryFreuqncy.cali_cfg[1]["scanner_params"]
    offsets = np.linspace(-params["delta"] / 2, params["delta"] / 2, params["sweep_points"])
    return [{"frequency": DRIVE + f} for f in offsets], [peak(f / 1e6) for f in offsets]


def s21(notch):
    params = calgraph.MeasureFrequency.cali_cfg[2]["scanner_params"]
    offsets = np.linspace(-params["delta"] / 2, params["delta"] / 2, params["sweep_points"])
    return [{"frequency": READOUT + f} for f in offsets], [notch(f / 1e6) for f in offsets]


def power_rabi(curve):
    amps = np.linspace(0.0, 4 * 0.45, 41)
    return [{"amp": a} for a in amps], [curve(a) for a in amps]


def pulses(level, truth):
    """The n-pulse power Rabi scan of `level` as planned around the configured 0.45 (its ground-state step at 0
    first), on a qubit whose π amplitude is `truth`."""
    n = node("RfUnitaryAmplitude")
    config = n.cali_cfg[level]
    amps = scanners.plan(n, config)["sweep_setting"]["amp"]
    count = config["scanner_params"]["n"]
    return [{"amp": a} for a in amps], [0.02 * (1 - math.cos(count * math.pi * a / truth)) for a in amps]


def lorentz(x0, w):
    return lambda f: 0.04 / (1 + ((f - x0) / w) ** 2)


def notch(f0, k):
    return lambda f: abs(1 - 0.9 / (1 + 2j * (f - f0) / k)) / 0.8  # along the line the records draw


def glitch(scan, at, size):
    """`scan` with one point `size` off."""
    steps, signal = scan
    return steps, [v + size if i == at else v for i, v in enumerate(signal)]


@pytest.mark.parametrize("name, level, scan, truth", [
    ("RfUnitaryFreuqncy", 1, spectrum(lorentz(3.0, 2.0)), DRIVE + 3e6),
    ("MeasureFrequency", 2, s21(notch(0.1, 1.0)), READOUT + 1e5),
    ("RfUnitaryAmplitude", 0, power_rabi(lambda a: 0.04 * math.cos(math.pi * a / 0.47)), 0.47),
])
def test_a_sound_fit_gives_the_truth_within_the_levels_resolution(name, level, scan, truth):
    analysis = judged(name, level, *scan)
    assert analysis.verdict == "accept", analysis.caption
    assert abs(analysis.x[0] - truth) <= analysis.extra["resolution"]
    assert analysis.extra["error"] <= analysis.extra["resolution"]


# Three pulses sweep 0.30-0.60 (level 2), 31 pulses 0.435-0.465 (level 7), 61 pulses 0.443-0.457 (level 9); the
# single pulse of level 0 here 0-1.8. Without the ground state measured at 0, the projected signal's sign left
# three pulses taking 0.427 for 0.63 and 0.45 for 0.675 (2 π for 3 π) and 31 pulses 0.449 (32 π) for 0.435.
PI_POINTS = [
    (2, pulses(2, 0.315), 0.315, "accept"),
    (2, pulses(2, 0.585), 0.585, "accept"),
    (2, pulses(2, 0.594), 0.594, "accept"),
    (2, pulses(2, 0.63), 0.63, "reject"),
    (2, pulses(2, 0.675), 0.675, "reject"),
    (7, pulses(7, 0.435), 0.435, "reject"),
    # 59 and 63 π lie 2/61 away: over the 61-pulse sweep their period differs by 2/61 only, and this noise leaves
    # 63 π at 0.465 as likely as 61 π at 0.45. The level does not choose.
    (9, pulses(9, 0.45), 0.45, "reject"),
    # Started 2/61 below the truth, the sweep holds 59 π (at 0.4495), which the data tell from 61 π only when the
    # fit starts from 61 π too: tried from the best residual minimum alone, the level took 0.4495.
    (9, pulses(9, 0.4648), 0.4648, "reject"),
    # 61 π just outside the sweep, 63 π (at 0.451) and 59 π (at 0.447) inside: the residual's minima at the
    # aliases differ by less than the grid shows, so each is located again finely before they are ranked; ranked
    # as the grid saw them, the fit did not start from 61 π, and the level took the alias.
    (9, pulses(9, 0.4663), 0.4663, "reject"),
    (9, pulses(9, 0.433), 0.433, "reject"),
    (0, power_rabi(lambda a: 0.04 * math.cos(math.pi * a / 2.01)), 2.01, "reject"),
]


@pytest.mark.parametrize("sign", [1, -1], ids=["as-projected", "flipped"])
@pytest.mark.parametrize("level, scan, truth, verdict", PI_POINTS,
                         ids=[f"level-{level}-pi-at-{truth}" for level, _, truth, _ in PI_POINTS])
def test_power_rabi_finds_pi_inside_its_scan_and_never_an_alias(level, scan, truth, verdict, sign):
    steps, signal = scan
    analysis = judged("RfUnitaryAmplitude", level, steps, [sign * v for v in signal])
    assert analysis.verdict == verdict, analysis.caption
    if verdict == "accept" or analysis.x:  # a π point found outside the scan is the truth all the same
        assert abs(analysis.x[0] - truth) <= analysis.extra["resolution"], analysis.caption


def detuned(level, detuning, truth=0.45, pulse=2e-8):
    """The amplitude scan of `level` as planned around the configured 0.45, on a qubit whose π amplitude is
    `truth` and whose frequency lies `detuning` from the drive's: n back-to-back pulses of amplitude a turn it by
    n π a / truth about an axis tilted by the detuning, so that a share Omega^2 / W^2 of it oscillates, at W."""
    n = node("RfUnitaryAmplitude")
    config = n.cali_cfg[level]
    count = config["scanner_params"].get("n", 1)
    amps = scanners.plan(n, config)["sweep_setting"]["amp"]
    signal = []
    for a in amps:
        rabi, off = count * a / truth, 2 * detuning * count * pulse  # both in half turns over the pulses
        w = math.hypot(rabi, off)
        signal.append(0.04 * (rabi / w) ** 2 * math.sin(math.pi * w / 2) ** 2 if w else 0.0)
    return [{"amp": a} for a in amps], signal


@pytest.mark.parametrize("level, detuning, verdict, caption", [
    (2, 0.0, "accept", "pi at 0.450367"),
    # Off by 2 MHz the three pulses still find π within 0.3 %: the data do not show the detuning, nor need to.
    (2, 2e6, "accept", "pi at 0.448991"),
    # Off by 6 and 10 MHz less of the qubit turns, faster: on the simulated qubit they peaked at 0.438 and 0.419.
    (2, 6e6, "reject", "the drive is about 5.1 MHz off resonance"),
    (2, 1e7, "reject", "the drive is about 9.8 MHz off resonance"),
    (0, 2e7, "reject", "the drive is about 22 MHz off resonance"),
])
def test_a_rabi_driven_off_resonance_gives_no_pi_amplitude(level, detuning, verdict, caption):
    analysis = judged("RfUnitaryAmplitude", level, *detuned(level, detuning))
    assert (analysis.verdict, analysis.caption) == (verdict, caption)
    if verdict == "reject":
        assert analysis.extra["off"] == "gate.rfUnitary.Q1.params.frequency"
        assert analysis.extra["detuning"] == pytest.approx(detuning, rel=0.2)


@pytest.mark.parametrize("level, truth", [(9, 0.45), (7, 0.45), (0, 1.2)])
def test_every_minimum_of_the_residual_is_found(level, truth):
    # Held at zero phase, the residual over the oscillation's frequency has a minimum at each alias of π, and the
    # best are the fit's starts: the grid must see every one. A grid 16 times finer sees none that it misses.
    steps, signal = pulses(level, truth) if level else power_rabi(lambda a: 0.04 * math.cos(math.pi * a / truth))
    v = np.array([step["amp"] for step in steps])
    v, y = v[v > 0], np.array(signal)[v > 0] + np.random.default_rng(0).normal(0, 6e-4, np.count_nonzero(v))
    low, high = 1 / (16 * v.max()), 0.5 / np.median(np.diff(v))
    found = np.array([f for f, _, _, _ in analyzers._oscillations(v, y, low, high)])
    grid = np.arange(low, high, 1 / (256 * v.max()))
    sse = analyzers._least_squares(grid, v, y, False)[0]
    every = grid[1:-1][(sse[1:-1] < sse[:-2]) & (sse[1:-1] < sse[2:])]
    assert np.max(np.min(np.abs(every[:, None] - found[None, :]), axis=1)) < 1 / (16 * v.max())


@pytest.mark.parametrize("name, level, scan, caption", [
    # One point standing out is no peak, however well a narrow Lorentzian passes through it; nor is a peak a
    # quarter of a step wide, which the scan shows as one point.
    ("RfUnitaryFreuqncy", 1, spectrum(lambda f: 0.04 if f == 3.0 else 0.0),
     "the peak is narrower than the scan resolves"),
    ("RfUnitaryFreuqncy", 1, spectrum(lorentz(3.0, 0.25)), "the peak is narrower than the scan resolves"),
    # A glitch far from the notch, larger than the notch is deep: the notch's fit cannot speak for the scan.
    ("MeasureFrequency", 2, glitch(s21(notch(0.1, 0.2)), 10, 1.5), "the fit swings 0.43 of the data"),
    # The fringes' frequencies below and above disagree by 12 kHz, more than a tenth of 1 / 10 us.
    ("RfUnitaryFreuqncy", 12, fringes(1e6, 0.988e6), "fringes at 1.0003 and 0.9883 MHz disagree"),
    # A slope without an oscillation: some sinusoid passes through it, but not one the scan can show.
    ("RfUnitaryAmplitude", 0, power_rabi(lambda a: 0.04 * a),
     "the pi point is uncertain by more than the level's resolution"),
    # The n-pulse scan without its ground state at 0.
    ("RfUnitaryAmplitude", 2, tuple(part[1:] for part in pulses(2, 0.675)),
     "no ground state measured to tell pi from its aliases"),
])
def test_no_value_is_taken_from_an_unsound_fit(name, level, scan, caption):
    analysis = judged(name, level, *scan)
    assert (analysis.verdict, analysis.caption) == ("reject", caption)


@pytest.mark.parametrize("fitted, reason", [
    # Fringes of +-0.035 and a converged fit of amplitude 0.003 through them.
    (lambda t: 0.003 * np.cos(2 * np.pi * 1.01 * t), "the fit does not follow the data (scatter 4.15 of its swing)"),
    (lambda t: 0.0 * t + 0.01, "the fit is flat"),
    (lambda t: 0.035 * np.cos(2 * np.pi * 1.35 * t), None),
])
def test_the_fit_must_follow_the_data(fitted, reason):
    t = np.linspace(0.0, 10.0, 101)
    data = 0.035 * np.cos(2 * np.pi * 1.35 * t)
    assert analyzers._unsound(data, fitted(t)) == reason


# -- the optimisation ----------------------------------------------------------------------------------------


@pytest.mark.parametrize("estimate, curve, found", [
    (feedback._vertex, lambda x: (x - 0.3) ** 2 + 0.1, 0.3),  # a parabola's vertex
    (feedback._vertex, lambda x: (x - 3.0) ** 2, 3.0),  # beyond the probes, still a parabola
    (feedback._zero, lambda x: 0.5 * (x - 0.4), 0.4),  # a line's zero
    (feedback._zero, lambda x: (x - 0.8) * (x + 5.0), 0.8),  # the crossing nearest the centre
])
def test_the_optimisation_locates_each_variable(estimate, curve, found):
    shift, error = estimate(2.0, curve(-2.0), curve(0.0), curve(2.0), 1e-3)
    assert shift == pytest.approx(found) and 0 < error < 0.01


@pytest.mark.parametrize("estimate, curve", [
    (feedback._vertex, lambda x: -(x ** 2)),  # a maximum
    (feedback._vertex, lambda x: 1e-4 * x ** 2),  # a minimum below the noise
    (feedback._zero, lambda x: x * x + 1.0),  # no crossing
    (feedback._zero, lambda x: 1e-4 * x + 0.2),  # no slope above the noise
])
def test_the_optimisation_finds_no_value_where_the_data_show_none(estimate, curve):
    assert estimate(1.0, curve(-1.0), curve(0.0), curve(1.0), 1e-3)[1] == math.inf


LEVEL = calgraph.RfUnitaryOPT.cali_cfg[0]
START = [0.45, 2e-10, 4.5e9]


def outcome(errors=(4e-5, 3e-12, 140.0), beyond=(False, False, False), score=0.9):
    populations = [0.91, 0.5, 0.5, 0.9]
    return {"data": [(START, 0.2, populations)], "x": START, "score": score, "errors": list(errors),
            "beyond": list(beyond)}


@pytest.mark.parametrize("result, verdict, caption", [
    (outcome(), "accept", "score 0.900"),
    (outcome(score=0.7), "reject", "score 0.700"),
    # A tenth of the DRAG scaling's half range is 1e-11; of the frequency's, 100 kHz.
    (outcome(errors=(4e-5, 2e-11, 140.0)), "reject", "the DRAG scaling is not found within its resolution"),
    (outcome(errors=(4e-5, 3e-12, math.inf)), "reject", "the frequency is not found within its resolution"),
    (outcome(beyond=(False, True, False)), "reject", "the DRAG scaling's optimum lies beyond its range"),
])
def test_the_optimisation_accepts_only_values_it_found(result, verdict, caption):
    analysis = feedback.judge(None, LEVEL, result)
    assert (analysis.verdict, analysis.caption) == (verdict, caption)
