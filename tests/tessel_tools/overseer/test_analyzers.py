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


# -- the readout, the DRAG scaling and the gates -----------------------------------------------------------------


def graph_node(name, **config):
    """A node `name` of the graph at Q1 on a configuration of the default qubit (plus `config`), calibrated at every
    level."""
    values = {"gate.Measure.Q1.params.amp": 0.1, "gate.Measure.Q1.params.threshold": 0.0,
              "gate.Measure.Q1.params.phi": 0.0, "gate.rfUnitary.Q1.params.DRAGScaling": 3e-10,
              "Q1.qubit.fidelity": 0.99, **config}
    cls = getattr(calgraph, name)
    keys = [key.replace("Q{x}", "Q1") for key in cls.goal.split("$")]
    return types.SimpleNamespace(qubit="Q1", get=values.__getitem__, calibrated_for=lambda level: True,
                                 cali_cfg=cls.cali_cfg, goal_keys=lambda: keys,
                                 current_values=lambda: [values[key] for key in keys])


def shots(centre, count, rng, noise=0.02):
    return centre + rng.normal(0, noise, count) + 1j * rng.normal(0, noise, count)


def shot_record(points):
    return {"iq": [[float(points.mean().real), float(points.mean().imag)]], "population": [0.0],
            "shots": [[points.real.tolist(), points.imag.tolist()]]}


# The simulated qubit's readout at its notch: the ground state at 0.01, the excited state at 0.082 + 0.036i.
GROUND, EXCITED = 0.01 + 0j, 0.082 + 0.036j
AXIS = math.atan2(0.036, 0.072)
MIDPOINT = ((GROUND + EXCITED) / 2 * np.exp(-1j * AXIS)).real


def scatter(name, level, ground=GROUND, excited=EXCITED, seed=1, **config):
    """A Scatter2 scan of `name` at `level`: 1024 shots of each prepared state (the excited one 1 % relaxed)."""
    rng = np.random.default_rng(seed)
    steps = [{"repeat": 0, "state": 0}, {"repeat": 0, "state": 1}]
    relaxed = rng.random(1024) < 0.01
    records = [shot_record(shots(ground, 1024, rng)),
               shot_record(np.where(relaxed, shots(ground, 1024, rng), shots(excited, 1024, rng)))]
    n = graph_node(name, **config)
    return analyzers.judge(n, level, n.cali_cfg[level], steps, records)


def test_the_scatter_sets_the_classifier_between_the_two_states():
    analysis = scatter("MeasurePhiAndThr", 2)
    assert analysis.verdict == "accept", analysis.caption
    (threshold, phi), resolution = analysis.x, analysis.extra["resolution"]
    assert abs(threshold - MIDPOINT) <= resolution[0] and abs(phi - AXIS) <= resolution[1]
    assert analysis.extra["visibility"] == pytest.approx(1 - 2 * 0.022 - 0.01, abs=0.02)


@pytest.mark.parametrize("name, level, config, verdict", [
    # The classifier's own check judges the configured classifier: a threshold past the excited state calls every
    # shot ground, however well the states separate; the configured midpoint passes.
    ("MeasurePhiAndThr", 90, {"gate.Measure.Q1.params.threshold": 0.12, "gate.Measure.Q1.params.phi": AXIS},
     "reject"),
    ("MeasurePhiAndThr", 90, {"gate.Measure.Q1.params.threshold": MIDPOINT, "gate.Measure.Q1.params.phi": AXIS},
     "accept"),
    # A readout node's check judges how well the states can be told apart, whatever the classifier.
    ("MeasureFrequency", 91, {"gate.Measure.Q1.params.threshold": 0.12}, "accept"),
    ("MeasureAmplitude", 90, {}, "accept"),
])
def test_a_scatter_check_judges_the_classifier_of_its_node(name, level, config, verdict):
    assert scatter(name, level, **config).verdict == verdict


def test_a_scatter_of_states_too_close_is_rejected():
    # 0.02 apart, the shots' spread: a visibility of about 0.4, below the level's 0.5.
    analysis = scatter("MeasurePhiAndThr", 2, excited=GROUND + 0.02)
    assert analysis.verdict == "reject" and analysis.caption.startswith("visibility 0.3")


def notch_signal(frequency, centre, amp=0.1):
    return amp * (1 - 0.9 / (1 + 2j * (frequency - centre) / 1e6))


def readout_frequency_scan(level, configured, notch, seed=2, noise=6e-4 / 2.83):
    """A readout-frequency scan at `level` around `configured`: the averaged signals of both states of a readout
    whose ground state's notch is at `notch` and the excited state's 1 MHz below."""
    params = calgraph.MeasureFrequency.cali_cfg[level]["scanner_params"]
    rng = np.random.default_rng(seed)
    frequencies = configured + np.linspace(-params["delta"], params["delta"], params["sweep_points"])
    steps = [{"frequency": f, "state": k} for f in frequencies for k in (0, 1)]
    records = []
    for step in steps:
        z = notch_signal(step["frequency"], notch - 1e6 * step["state"]) + complex(*rng.normal(0, noise, 2))
        records.append({"iq": [[z.real, z.imag]], "population": [0.0]})
    n = graph_node("MeasureFrequency")
    return analyzers.judge(n, level, n.cali_cfg[level], steps, records)


@pytest.mark.parametrize("level, configured, verdict", [
    (10, READOUT, "accept"),  # from the notch: the two states transmit alike 0.5 MHz below
    (11, READOUT - 0.48e6, "accept"),
    # Level 11 scans 200 kHz either side: from the notch, the crossing lies outside.
    (11, READOUT, "reject"),
])
def test_the_readout_frequency_is_where_both_states_transmit_alike(level, configured, verdict):
    analysis = readout_frequency_scan(level, configured, READOUT)
    assert analysis.verdict == verdict, analysis.caption
    if verdict == "accept":
        assert abs(analysis.x[0] - (READOUT - 0.5e6)) <= analysis.extra["resolution"]
    else:
        assert analysis.caption == "the states' transmissions do not cross inside the scan"


def readout_amp_scan(level, configured, separation, offset=0.0, seed=3):
    """A readout-amplitude scan at `level` around `configured` of a readout whose states lie `separation` x the
    amplitude (plus `offset`) apart, with 512 shots of spread 0.02 each."""
    params = calgraph.MeasureAmplitude.cali_cfg[level]["scanner_params"]
    rng = np.random.default_rng(seed)
    amps = configured * np.linspace(params["st"], params["ed"], params["sweep_points"])
    steps = [{"amp": a, "state": k} for a in amps for k in (0, 1)]
    records = [shot_record(shots(GROUND + k * (separation * a + offset) * np.exp(1j * AXIS), 512, rng))
               for a, k in ((s["amp"], s["state"]) for s in steps)]
    n = graph_node("MeasureAmplitude")
    return analyzers.judge(n, level, n.cali_cfg[level], steps, records)


# The visibility 0.9 needs the states 3.29 spreads apart (2 sqrt 2 erfinv 0.9): 0.0731 here.
TARGET = 2 * math.sqrt(2) * 1.16309 * 0.02 / 0.9


@pytest.mark.parametrize("level, configured, separation, offset, verdict, caption", [
    (0, 0.1, 0.9, 0.0, "accept", None),
    (1, TARGET * 1.1, 0.9, 0.0, "accept", None),
    (1, 0.1, 0.9, 0.0, "reject", "the visibility 0.9 lies outside the scan"),
    # States that separate less than in proportion to the amplitude (a readout that saturates): no amplitude is
    # taken from a line that does not pass through zero.
    (0, 0.1, 0.4, 0.03, "reject", "the separation is not in proportion to the amplitude"),
])
def test_the_readout_amplitude_reaches_the_wanted_visibility(level, configured, separation, offset, verdict,
                                                             caption):
    analysis = readout_amp_scan(level, configured, separation, offset)
    assert analysis.verdict == verdict, analysis.caption
    if caption:
        assert analysis.caption == caption
    else:
        assert abs(analysis.x[0] - TARGET) <= analysis.extra["resolution"]


# The DRAG scan's sequences on a qubit whose pulses each leave a phase error of 0.25 rad per 1e-10 of the scaling's
# distance from the truth: with five pairs the sequences' difference wraps round every 1.26e-9, and crosses there
# again; with one pair, five times as far off.
WRAP = math.pi / 0.25 * 1e-10


def drag_scan(truth, level=0, configured=2e-10, seed=4, excited=1.0):
    """A DRAG scan at `level`: its two references (the excited one at `excited` of the contrast), then each
    sequence's projected signal tilting with the scaling's distance from `truth`, the faster the more pairs it
    holds."""
    params = calgraph.RfUnitaryDRAG.cali_cfg[level]["scanner_params"]
    rng = np.random.default_rng(seed)
    values = configured + np.linspace(params["st"], params["ed"], 21)
    steps = [{"state": k, "drag": configured, "start": 0.0, "pairs": 0.0} for k in (0.0, 1.0)] + [
        {"state": -1.0, "drag": v, "start": s, "pairs": n} for n in (scanners.DRAG_PAIRS, 1) for v in values
        for s in (-1.0, 1.0)]
    signal = [0.035 * (2 * excited * s["state"] if s["state"] >= 0 else 1 + s["start"] * math.sin(
        0.25 * s["pairs"] / scanners.DRAG_PAIRS * (s["drag"] - truth) / 1e-10)) + rng.normal(0, 6e-4) for s in steps]
    n = graph_node("RfUnitaryDRAG")
    return analyzers.judge(n, level, n.cali_cfg[level], steps,
                           [{"iq": [[0.8 * v, 0.6 * v]], "population": [0.0]} for v in signal])


@pytest.mark.parametrize("truth, excited, verdict, caption", [
    (3e-10, 1.0, "accept", None),
    (-1.5e-10, 1.0, "accept", None),
    (7e-10, 1.0, "reject", "the two sequences do not cross inside the scan"),
    # Each pulse's phase error half a turn: the excited reference's two X/2 leave the ground state.
    (3e-10, 0.0, "bad", "no contrast"),
    # The five pairs' sequences cross again a whole wrap off, inside the scan; those of one pair differ there.
    (2e-10 + WRAP, 1.0, "reject", "the sequences cross at 1.990e-10, where those of one pair differ by 0.577 of "
                                  "the contrast: an alias, the DRAG scaling lies beyond the scan"),
    (3e-10 - WRAP, 1.0, "reject", "the sequences cross at 2.978e-10, where those of one pair differ by 0.587 of "
                                  "the contrast: an alias, the DRAG scaling lies beyond the scan"),
])
def test_the_drag_scaling_is_where_the_two_sequences_cross(truth, excited, verdict, caption):
    analysis = drag_scan(truth, excited=excited)
    assert analysis.verdict == verdict, analysis.caption
    if verdict == "accept":
        assert abs(analysis.x[0] - truth) <= analysis.extra["resolution"]
    else:
        assert analysis.caption == caption


@pytest.mark.parametrize("apart, apart_one, verdict", [
    (0.05, 0.01, "accept"), (0.15, 0.03, "reject"),
    (0.01, 0.15, "reject"),  # the five pairs' sequences agree a whole wrap off: those of one pair tell it
])
def test_the_drag_check_compares_the_two_sequences_with_the_contrast(apart, apart_one, verdict):
    steps = [{"sequence": k} for k in range(6)]
    signal = [0.0, 0.07, 0.035 - 0.035 * apart, 0.035 + 0.035 * apart, 0.035 - 0.035 * apart_one,
              0.035 + 0.035 * apart_one]
    n = graph_node("RfUnitaryDRAG")
    analysis = analyzers.judge(n, 90, n.cali_cfg[90], steps,
                               [{"iq": [[0.8 * v, 0.6 * v]], "population": [0.0]} for v in signal])
    assert analysis.verdict == verdict and analysis.extra["apart"] == pytest.approx(max(apart, apart_one))


def allxy_scan(amplitude_error, seed=5):
    """The AllXY populations of a qubit whose pulses turn (1 + amplitude_error) times too far, read out with 3 %
    errors each way."""
    rng = np.random.default_rng(seed)
    turn = {"I": 0.0, "X": math.pi, "Y": math.pi, "x": math.pi / 2, "y": math.pi / 2}
    axis = {"I": (1, 0, 0), "X": (1, 0, 0), "Y": (0, 1, 0), "x": (1, 0, 0), "y": (0, 1, 0)}
    records = []
    for first, second, _ in scanners.ALLXY:
        m = np.array([0.0, 0.0, 1.0])
        for name in (first, second):
            n, theta = np.array(axis[name], dtype=float), turn[name] * (1 + amplitude_error)
            m = m * math.cos(theta) + np.cross(n, m) * math.sin(theta) + n * (n @ m) * (1 - math.cos(theta))
        p = 0.03 + 0.94 * (1 - m[2]) / 2
        records.append({"iq": [[0.0, 0.0]], "population": [rng.binomial(1024, p) / 1024]})
    n = graph_node("SingleQubitGateFidelity")
    steps = [{"pair": k} for k in range(len(records))]
    return analyzers.judge(n, 10, n.cali_cfg[10], steps, records)


@pytest.mark.parametrize("amplitude_error, verdict", [(0.0, "accept"), (0.1, "reject")])
def test_allxy_checks_the_staircase_and_keeps_the_fidelity(amplitude_error, verdict):
    analysis = allxy_scan(amplitude_error)
    assert analysis.verdict == verdict, analysis.caption
    assert analysis.x == [0.99]  # the configured fidelity: AllXY measures none


def rb_scan(fidelity, level=20, seed=6):
    """The excited populations of RB sequences on a qubit of `fidelity` per Clifford gate, read out with 3 % errors,
    1024 shots each."""
    params = calgraph.SingleQubitGateFidelity.cali_cfg[level]["scanner_params"]
    rng = np.random.default_rng(seed)
    p = 1 - 2 * (1 - fidelity)
    steps = [{"length": m, "sequence": k} for m in np.unique(np.linspace(1, 200, 11).astype(int))
             for k in range(params["random_times"])]
    records = [{"iq": [[0.0, 0.0]], "population": [
        rng.binomial(1024, 0.03 + 0.94 * (0.5 - 0.5 * p ** (s["length"] + 1))) / 1024]} for s in steps]
    n = graph_node("SingleQubitGateFidelity")
    return analyzers.judge(n, level, n.cali_cfg[level], steps, records)


@pytest.mark.parametrize("fidelity, verdict", [(0.995, "accept"), (0.992, "accept"), (0.985, "reject")])
def test_randomized_benchmarking_measures_the_fidelity_and_holds_it_to_the_levels_tol(fidelity, verdict):
    analysis = rb_scan(fidelity)
    assert analysis.verdict == verdict, analysis.caption
    assert abs(analysis.x[0] - fidelity) <= 2 * analysis.extra["resolution"]


@pytest.mark.parametrize("name, level, why", [
    ("SingleQubitGateFidelity", 30, "the node engine has no cross-entropy benchmark; the gate fidelity is measured by "
                                    "randomized benchmarking at level 20"),
    ("SingleQubitGateFidelity", 20, None),
    ("RfUnitaryDRAG", 90, None),
    ("MeasureFrequency", 10, None),
])
def test_every_level_of_the_graph_is_judged_but_the_cross_entropy_benchmark(name, level, why):
    config = getattr(calgraph, name).cali_cfg[level]
    assert (scanners.refusal(config) or analyzers.refusal(config)) == why
    assert analyzers.refusal({**config, "analyzer": "analyzer_Foo"}) == "the node engine has no analysis 'analyzer_Foo'"
    assert scanners.refusal({**config, "scanner": "Foo"}) == "the node engine has no experiment 'Foo'"
