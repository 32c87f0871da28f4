"""Calibration from end to end: `kernel.maintain` of a calibration node on a miscalibrated simulated qubit, each
scenario in a fresh interpreter (the kernel's `scenario` fixture), the scans compiled in worker processes, fed to
the simulated executor's qubit model and stored in the database."""

import textwrap

import pytest

# The slowest tests of the suite (about 23 s under the sanitizers on a loaded machine): twice the common limit.
pytestmark = pytest.mark.timeout(120)

SETUP = """
from glyphcomp import WRITE
from velmora.kernel.qubitdevice import QubitChip, QubitDevice
from velmora.tessel_tools.create.simulated import configuration
from velmora.tessel_tools.overseer import model

from velmora.kernel.taskkernel import _overseer

device = DEVICE_GIVEN
OFFSETS = OFFSETS_GIVEN
ex = SimulatedExecutor(configuration(device, OFFSETS), device=device)
ex.call_log_limit = 1_000_000  # the scenarios read every direct setting of whole calibrations from the log
kernel.bootstrap(ex, url=URL, data_path=DATA)


def node(name, level, qubit="Q1"):
    return kernel.create_task(name, (), {"calibration_level": level, "qubit": qubit})


def scans():
    return [[type(n).__name__, level, a.verdict] for n, level, a, _ in model.analyses]


def qubits():
    return sorted({n.qubit for n, _, _, _ in model.analyses})


def configured():
    return {key: kernel.get(key) for key in device.truth()}


def written():
    return [[cmd.address, cmd.value] for args, _ in ex.calls_of("feed") if args[0] == -1 for cmd in args[2]]


def stored():
    return [len(record_of(n)["data"]) for n, _, _, _ in model.analyses]
"""

# Every scan of the first calibration, in order: the readout ladder 2 -> 1 -> 0 -> 1 -> 2 after its check, the
# coarse spectrum (its check has no contrast: the drive is off), then power Rabi and the Ramsey levels each after
# the check that finds them uncalibrated, the second amplitude level 2 valid already, then the optimisation.
FIRST = [
    ["MeasureFrequency", 90], ["MeasureFrequency", 2], ["MeasureFrequency", 1], ["MeasureFrequency", 0],
    ["MeasureFrequency", 1], ["MeasureFrequency", 2],
    ["RfUnitaryFreuqncy", 90], ["RfUnitaryFreuqncy", 1],
    ["RfUnitaryAmplitude", 90], ["RfUnitaryAmplitude", 0],
    ["RfUnitaryFreuqncy", 91], ["RfUnitaryFreuqncy", 10],
    ["RfUnitaryAmplitude", 91], ["RfUnitaryAmplitude", 1],
    ["RfUnitaryFreuqncy", 92], ["RfUnitaryFreuqncy", 11],
    ["RfUnitaryAmplitude", 92], ["RfUnitaryAmplitude", 2],
    ["RfUnitaryFreuqncy", 93], ["RfUnitaryFreuqncy", 12],
    ["RfUnitaryOPT", 90], ["RfUnitaryOPT", 0],
]

# How close each calibrated value must come to the truth: the step of the last readout scan (1 MHz over 100
# steps); a tenth of the last Ramsey scan's frequency resolution (1 / 10 us); the amplitude within 1 % and the
# DRAG scaling within a tenth of the optimisation's range.
RESOLUTION = {
    "gate.Measure.Q1.params.frequency": 1e4,
    "gate.rfUnitary.Q1.params.frequency": 1e4,
    "gate.rfUnitary.Q1.params.amp": 0.0045,
    "gate.rfUnitary.Q1.params.DRAGScaling": 1e-11,
    "gate.rfUnitary.Q1.params.duration": 0.0,
}


# The miscalibrated qubit: readout 1.8 MHz off (outside the fine readout scan's span of 2.5 MHz, inside the coarse
# one's 5 MHz), drive 3 MHz off, π amplitude 0.40 against 0.45, DRAG scaling 2e-10 against 3e-10.
MISCALIBRATED = {"gate.Measure.Q1.params.frequency": 1.8e6, "gate.rfUnitary.Q1.params.frequency": 3e6,
                 "gate.rfUnitary.Q1.params.amp": -0.05, "gate.rfUnitary.Q1.params.DRAGScaling": -1e-10}


def calibration(scenario, body, offsets=MISCALIBRATED, device='QubitDevice("Q1")', **kw):
    """A scenario on the simulated `device` (the text that makes it), configured off its truth by `offsets`."""
    setup = textwrap.dedent(SETUP).replace("OFFSETS_GIVEN", repr(offsets)).replace("DEVICE_GIVEN", device)
    return scenario(setup + textwrap.dedent(body), start=False, **kw)


def on(qubit, offsets):
    """`offsets` of Q1 moved to `qubit`."""
    return {key.replace(".Q1.", f".{qubit}."): amount for key, amount in offsets.items()}


def value(v):
    """A configured value as one number: the last value of a parameter table."""
    return v[1][-1] if isinstance(v, list) else v


def test_maintain_calibrates_the_chain_of_the_optimisation_node(scenario, db_url):
    done = calibration(scenario, """
        task = node("RfUnitaryOPT", 0)
        out = kernel.maintain(task)
        report(same=out is task, scans=scans(), truth=device.truth(), configured=configured(), written=written(),
               cfg={key: ex.cfg.query(key) for key in device.truth()}, stored=stored(),
               statuses=[n.status for n, _, _, _ in model.analyses])
    """, url=db_url)
    v = done.values
    assert v["same"]
    assert [scan[:2] for scan in v["scans"]] == FIRST
    assert set(v["statuses"]) == {"finished"} and all(v["stored"])
    for key, truth in v["truth"].items():
        assert abs(value(v["configured"][key]) - truth) <= RESOLUTION[key], key
    # Every write reached the executor (as a direct setting) and the configuration object, in calibration order.
    keys = [key for key, _ in v["written"]]
    assert keys == ["gate.Measure.Q1.params.frequency"] + [
        "gate.rfUnitary.Q1.params.frequency", "gate.rfUnitary.Q1.params.amp"] * 3 + [
        "gate.rfUnitary.Q1.params.frequency", "gate.rfUnitary.Q1.params.amp",
        "gate.rfUnitary.Q1.params.DRAGScaling", "gate.rfUnitary.Q1.params.frequency"]
    last = dict(v["written"])
    assert {key: last[key] for key in last} == {key: v["cfg"][key] for key in last}
    assert done.log("ERROR") == []


def test_maintain_calibrates_one_qubit_of_a_chip_and_leaves_the_others(scenario):
    done = calibration(scenario, """
        before = configured()
        kernel.maintain(node("RfUnitaryOPT", 0, "Q3"))
        report(scans=scans(), qubits=qubits(), before=before, configured=configured(), truth=device.truth())
    """, offsets={**on("Q2", MISCALIBRATED), **on("Q3", MISCALIBRATED)}, device="QubitChip.spread(3)")
    v = done.values
    assert v["qubits"] == ["Q3"] and [scan[:2] for scan in v["scans"]] == FIRST
    for key, truth in v["truth"].items():
        if ".Q3." in key:
            assert abs(value(v["configured"][key]) - truth) <= RESOLUTION[key.replace(".Q3.", ".Q1.")], key
        else:
            assert v["configured"][key] == v["before"][key], key
    key = "gate.rfUnitary.Q2.params.frequency"  # Q2 stays as miscalibrated as it was
    assert v["configured"][key] == v["truth"][key] + 3e6


# The checks of a calibrated chain, in maintenance order (the second visit of the amplitude at level 2 finds it valid).
CHECKS = [["MeasureFrequency", 90], ["RfUnitaryFreuqncy", 90], ["RfUnitaryAmplitude", 90], ["RfUnitaryFreuqncy", 91],
          ["RfUnitaryAmplitude", 91], ["RfUnitaryFreuqncy", 92], ["RfUnitaryAmplitude", 92], ["RfUnitaryFreuqncy", 93],
          ["RfUnitaryOPT", 90]]


def test_maintain_again_checks_only_what_expired_and_catches_a_drift(scenario):
    done = calibration(scenario, """
        kernel.maintain(node("RfUnitaryOPT", 0))
        first, writes = len(model.analyses), len(written())
        kernel.maintain(node("RfUnitaryOPT", 0))  # everything still valid
        again = len(model.analyses)
        model.advance(6 * 86400)  # past every expiration
        kernel.maintain(node("RfUnitaryOPT", 0))
        expired, expired_writes = scans()[again:], written()[writes:]
        device.qubit_frequency += 3e4  # the qubit drifts by 30 kHz
        model.advance(6 * 86400)
        kernel.maintain(node("RfUnitaryOPT", 0))
        report(first=first, again=again, expired=expired, expired_writes=expired_writes,
               drift=scans()[again + len(expired):], drift_writes=written()[writes:],
               frequency=kernel.get("gate.rfUnitary.Q1.params.frequency"), truth=device.qubit_frequency)
    """)
    v = done.values
    assert v["again"] == v["first"] == len(FIRST)
    assert v["expired"] == [check + ["accept"] for check in CHECKS] and v["expired_writes"] == []
    # The Ramsey check over 10 us catches the drift, which the shorter ones and the spectrum check do not resolve;
    # the frequency is recalibrated at the level that check renews, and only it is written.
    assert v["drift"] == [check + ["accept"] for check in CHECKS[:-2]] + [
        ["RfUnitaryFreuqncy", 93, "reject"], ["RfUnitaryFreuqncy", 12, "accept"], ["RfUnitaryOPT", 90, "accept"]]
    assert [key for key, _ in v["drift_writes"]] == ["gate.rfUnitary.Q1.params.frequency"]
    assert v["drift_writes"][0][1] == v["frequency"] and abs(v["frequency"] - v["truth"]) <= 1e4


def test_diagnose_recalibrates_the_readout_behind_bad_drive_data(scenario):
    done = calibration(scenario, """
        device.readout_frequency += 2e6  # the resonator moves: the drive scans lose their contrast
        outcome = _overseer.diagnose(node("RfUnitaryFreuqncy", 1))
        report(outcome=outcome, scans=scans(), written=written(), configured=configured(), truth=device.truth())
    """, offsets={})
    v = done.values
    assert v["outcome"] is True
    assert v["scans"] == [
        ["RfUnitaryFreuqncy", 90, "bad"], ["MeasureFrequency", 90, "reject"], ["MeasureFrequency", 2, "reject"],
        ["MeasureFrequency", 1, "reject"], ["MeasureFrequency", 0, "accept"], ["MeasureFrequency", 1, "accept"],
        ["MeasureFrequency", 2, "accept"], ["RfUnitaryFreuqncy", 1, "accept"]]
    assert [key for key, _ in v["written"]] == ["gate.Measure.Q1.params.frequency",
                                                "gate.rfUnitary.Q1.params.frequency"]
    key = "gate.Measure.Q1.params.frequency"
    assert abs(v["configured"][key] - v["truth"][key]) <= RESOLUTION[key]


def test_an_amplitude_ladder_that_accepts_into_itself_fails_after_three_scans(scenario):
    done = calibration(scenario, """
        task = node("RfUnitaryAmplitude", 3)
        try:
            _overseer.calibrate(task, 3)
        except _overseer.CalibrationError as exc:
            error = str(exc)
        else:
            raise AssertionError("calibrate returned")
        report(error=error, task=str(task), scans=scans(), written=written())
    """, offsets={})
    v = done.values
    assert v["error"] == f"Calibration {v['task']} failed, but all previous tasks were passed."
    assert v["scans"] == [["RfUnitaryAmplitude", 3, "accept"], ["RfUnitaryAmplitude", 4, "accept"],
                          ["RfUnitaryAmplitude", 4, "accept"]]
    assert v["written"] == []


def test_cancel_during_maintain_ends_it_and_the_kernel_runs_on(scenario):
    done = calibration(scenario, """
        started, cancelled = [], []

        def cancel_the_third(task, step, executor, **kw):
            started.append(task.id)
            if len(started) == 3 and not cancelled:
                cancelled.append(time.monotonic())
                threading.Thread(target=kernel.cancel).start()

        kernel.register_hook("before_task_start", cancel_the_third)
        task = node("RfUnitaryOPT", 0)
        try:
            kernel.maintain(task)
        except _overseer.CalibrationError as exc:
            error, ended = str(exc), time.monotonic()
        else:
            raise AssertionError("maintain returned")
        circuit = [(("rfUnitary", 3.141592653589793, 0.0), "Q1"), (("Measure", 0), "Q1")]
        run = kernel.exec([circuit], shots=100)
        report(error=error, seconds=ended - cancelled[0], scans=scans(), written=written(),
               run=[repr(end_of(run)), run.status, len(run.result()["data"])])
    """)
    v = done.values
    assert v["error"].startswith("Scan MeasureFrequency(") and v["error"].endswith("ended cancelled.")
    assert " of MeasureFrequency('Q1', calibration_level=2, " in v["error"]
    assert v["seconds"] < 10 and v["written"] == []
    assert v["scans"] == [["MeasureFrequency", 90, "reject"], ["MeasureFrequency", 2, "reject"]]
    assert v["run"] == ["None", "finished", 1]


@pytest.mark.parametrize("body_of, defined, module, own_handler", [
    ("matplotlib/__init__.py", "rcsetup", "matplotlib", False),
    ("matplotlib/collections.py", "PolyCollection", "matplotlib.collections", False),
    ("scipy/optimize/__init__.py", "_minimize", "scipy.optimize", False),
    ("matplotlib/__init__.py", "rcsetup", "matplotlib", True),
], ids=["a package after its first submodules", "a submodule after one of its classes", "the fit engine",
        "the program's own handler"])
def test_a_ctrl_c_in_the_first_analysis_imports_leaves_maintain_working(scenario, body_of, defined, module,
                                                                        own_handler):
    # The first analysis of the process imports the fit and plotting packages. The interrupt comes while the body
    # of `body_of` runs, once it has defined `defined`: it reaches SIGINT's handler once everything is imported
    # whole (the default handler raises it from maintain), and maintain works in that process from then on.
    done = calibration(scenario, f"""
        import _thread
        import signal

        sent, handled = [], []

        def interrupt_there(frame, event, arg):
            importer = frame.f_back
            if (not sent and event == "call" and importer is not None and importer.f_code.co_name == "<module>"
                    and importer.f_code.co_filename.endswith({body_of!r}) and {defined!r} in importer.f_globals):
                sent.append(True)
                _thread.interrupt_main()

        def own(signum, frame):
            handled.append("matplotlib.pyplot" in sys.modules)  # called once the plotting package is whole

        handler = own if {own_handler!r} else signal.getsignal(signal.SIGINT)
        signal.signal(signal.SIGINT, handler)
        check({module!r} not in sys.modules)
        sys.setprofile(interrupt_there)
        try:
            kernel.maintain(node("MeasureFrequency", 0))
        except KeyboardInterrupt:
            interrupted = True
        else:
            interrupted = False
        finally:
            sys.setprofile(None)
        imported = {module!r} in sys.modules
        first = len(model.analyses)
        kernel.maintain(node("MeasureFrequency", 0))
        report(sent=sent, handled=handled, interrupted=interrupted, imported=imported,
               handler_back=signal.getsignal(signal.SIGINT) is handler, scans=scans()[first:], truth=device.truth(),
               configured=configured())
    """, offsets={"gate.Measure.Q1.params.frequency": 1.8e6})
    v = done.values
    assert v["sent"] == [True] and v["imported"] and v["handler_back"]
    assert (v["interrupted"], v["handled"]) == ((False, [True]) if own_handler else (True, []))
    assert v["scans"] and v["scans"][-1] == ["MeasureFrequency", 2, "accept"]  # the readout ladder's last level
    key = "gate.Measure.Q1.params.frequency"
    assert abs(v["configured"][key] - v["truth"][key]) <= RESOLUTION[key]


def test_a_busy_executor_ends_the_write_back(scenario):
    done = calibration(scenario, """
        def busy(task_id, step, cmds, extra=None, **kw):
            if task_id == -1 and any(cmd.address == "gate.Measure.Q1.params.phi" for cmd in cmds):
                return 0
            return DEFAULT

        ex.on_feed = busy
        try:
            kernel.maintain(node("MeasurePhiAndThr", 2))
        except RuntimeError as exc:
            error = str(exc)
        else:
            raise AssertionError("maintain returned")
        report(error=error, scans=scans(), written=written(), instruments=sorted(ex.instruments))
    """, offsets={})
    v = done.values
    phi = dict(v["written"]).get("gate.Measure.Q1.params.phi")
    assert v["error"] == f"Failed to set gate.Measure.Q1.params.phi to {phi}, executor busy."
    assert v["scans"] == [["MeasurePhiAndThr", 92, "reject"], ["MeasurePhiAndThr", 2, "accept"]]
    # The executor was asked for both (the log holds the refused write too) and took the threshold only.
    assert [key for key, _ in v["written"]] == ["gate.Measure.Q1.params.threshold", "gate.Measure.Q1.params.phi"]
    assert "gate.Measure.Q1.params.threshold" in v["instruments"]
    assert "gate.Measure.Q1.params.phi" not in v["instruments"]


DAY = 86400.0
PI_AMP = 0.45  # the simulated qubit's
WITHIN = "within resolution"
OUTSIDE = "bad data for task RfUnitaryAmplitude('Q1', calibration_level=2, "
BEYOND = "bad data for task RfUnitaryFreuqncy('Q1', calibration_level=12, "
# After a calibration, the qubit drifts and the engine's clock moves on; `maintain` then brings every value within
# the resolution of the truth or raises, never accepting a value off by more. A day and a half leaves only the
# levels of one day due (the amplitude's pi-pulse check and the 10 us Ramsey check run); from two days on the
# readout check runs, and every check of the chain after it. Where a scan measured the drive off beyond its reach,
# the next `maintain` finds the drive again from its coarsest level (`then`).
DRIFTS = [
    # attribute, amount, after, seed of the qubit's noise, outcome, the next maintain's
    # 13.5 fringes at 1.35 MHz over 10 us, where the configuration expects 10 at 1 MHz.
    ("qubit_frequency", 3.5e5, 1.5 * DAY, 1, WITHIN, None),
    # 0.25 MHz fringes below, the mirror of a detuning of -0.75 MHz that the level would accept.
    ("qubit_frequency", -1.25e6, 1.5 * DAY, 1, BEYOND, WITHIN),
    # The 10 us Ramsey level samples every 0.196 us: fringes 5.1 MHz apart look the same there, and these drifts
    # were calibrated 5.1 MHz off (the amplitude's check does not see them). Its fine first step tells them apart.
    ("qubit_frequency", 5.05e6, 1.5 * DAY, 1, BEYOND, WITHIN),
    ("qubit_frequency", -4.45e6, 1.5 * DAY, 2, BEYOND, WITHIN),
    # From 6 MHz the amplitude's check sees the drive's effect, and the three-pulse Rabi, driven off resonance,
    # peaked at 0.419 to 0.438: no π amplitude. Whole 100 kHz cycles over 10 us, 6 and 14 MHz pass the Ramsey check.
    ("qubit_frequency", 9.95e6, 1.5 * DAY, 3, OUTSIDE, WITHIN),
    ("qubit_frequency", 6e6, 1.5 * DAY, 2, OUTSIDE, WITHIN),
    ("qubit_frequency", -1.4e7, 1.5 * DAY, 1, OUTSIDE, WITHIN),
    ("qubit_frequency", -5e4, 6 * DAY, 1, WITHIN, None),
    ("qubit_frequency", -3e6, 6 * DAY, 1, WITHIN, None),
    ("qubit_frequency", 8e6, 6 * DAY, 1, WITHIN, None),
    ("qubit_frequency", 3e6, 2.5 * DAY, 3, WITHIN, None),
    ("pi_amp", 0.02, 6 * DAY, 1, WITHIN, None),
    ("readout_frequency", 3e5, 6 * DAY, 1, WITHIN, None),
    ("readout_frequency", -2e5, 2.5 * DAY, 2, WITHIN, None),
    # A day and a half leaves the amplitude's three-pulse level due, which scans 0.30-0.60 around the configured
    # 0.45 (and the ground state at 0): a truth inside the scan is found, one outside raises. Without a reference
    # of the ground state the scan cannot tell n pi from (n - 1) pi, and took 0.41 for 0.585 and 0.45 for 0.675.
    ("pi_amp", -0.3 * PI_AMP, 1.5 * DAY, 1, WITHIN, None),
    ("pi_amp", 0.3 * PI_AMP, 1.5 * DAY, 1, WITHIN, None),
    ("pi_amp", 0.32 * PI_AMP, 1.5 * DAY, 1, WITHIN, None),
    ("pi_amp", 0.4 * PI_AMP, 1.5 * DAY, 1, OUTSIDE, None),
    ("pi_amp", 0.5 * PI_AMP, 1.5 * DAY, 1, OUTSIDE, None),
    # Six days leave every level due: the coarse scans from zero find what the three-pulse scan cannot reach.
    ("pi_amp", 0.5 * PI_AMP, 6 * DAY, 1, WITHIN, None),
]


@pytest.mark.parametrize("attribute, amount, after, seed, outcome, then", DRIFTS,
                         ids=[f"{a}{n:+g}-after-{t / DAY:g}-days-seed-{s}" for a, n, t, s, _, _ in DRIFTS])
def test_after_a_drift_maintain_finds_the_truth_or_raises(scenario, attribute, amount, after, seed, outcome, then):
    done = calibration(scenario, f"""
        def attempt():
            first = len(model.analyses)
            try:
                kernel.maintain(node("RfUnitaryOPT", 0))
            except _overseer.CalibrationError as exc:
                error = str(exc)
            else:
                error = None
            return dict(error=error, scans=scans()[first:], configured=configured(), truth=device.truth())

        kernel.maintain(node("RfUnitaryOPT", 0))
        device.{attribute} += {amount!r}
        model.advance({after!r})
        report(attempts=[attempt(), attempt()])
    """, offsets={}, device=f'QubitDevice("Q1", seed={seed})')
    for v, expected in zip(done.values["attempts"], (outcome, then)):
        if expected == WITHIN:
            assert v["error"] is None, v["scans"]
            off = {key: value(v["configured"][key]) - truth for key, truth in v["truth"].items()}
            assert all(abs(off[key]) <= RESOLUTION[key] for key in off), (off, v["scans"])
        elif expected is not None:
            assert v["error"] is not None and v["error"].startswith(expected), (v["error"], v["scans"])
