"""The back end: a specification made into a scanner task and submitted, against a recording kernel
facade and against the task kernel itself (compile jobs in worker processes)."""

import inspect

import pytest

import velmora.kernel
from velmora.tessel_tools.experiment import pellucid
from velmora.tessel_tools.experiment.libs import ZX, xyDrive
from velmora.tessel_tools.experiment.scanner import Scanner


class FakeTask:
    def __init__(self, app, args, kwds):
        self.app, self.args, self.kwds = app, args, kwds
        self.loaded = None

    def init(self, **spec):
        self.loaded = spec


class RecordingKernel:
    """The kernel facade as the back end uses it, keeping every call."""

    def __init__(self):
        self.calls = []

    def create_task(self, app, args=(), kwds={}):
        self.calls.append(("create_task", app, args, kwds))
        return FakeTask(app, args, kwds)

    def submit(self, task):
        self.calls.append(("submit", task))
        return ("submitted", task)


@pytest.fixture
def facade(monkeypatch):
    found = RecordingKernel()
    monkeypatch.setattr(pellucid, "kernel", found)
    return found


def test_module_binds_the_facade_and_the_scanner():
    assert pellucid.kernel is velmora.kernel and pellucid.Scanner is Scanner
    assert str(inspect.signature(pellucid.pellucid_backend)) == "(**kw)"


def test_backend_creates_loads_and_submits_one_task(facade):
    init = {"name": "Power Rabi", "qubits": ["Q1"], "signal": "iq_avg"}
    spec = {"init": init, "sweep_setting": {("Q1",): ([0.1],)}, "sweep_addition": {"circuit": print}, "extra": 1}
    answer = pellucid.pellucid_backend(**spec)
    (create, app, args, kwds), (submit, task) = facade.calls
    assert (create, app, args, submit) == ("create_task", Scanner, (), "submit")
    assert kwds is init and answer == ("submitted", task) and task.kwds is init
    assert task.loaded == spec and task.loaded is not spec and task.loaded["init"] is init
    second = pellucid.pellucid_backend(**spec)[1]
    assert second is not task and len(facade.calls) == 4


def test_backend_uses_the_scanner_global_at_the_call(facade, monkeypatch):
    monkeypatch.setattr(pellucid, "Scanner", "replaced")
    pellucid.pellucid_backend(init={})
    assert facade.calls[0][1] == "replaced"


@pytest.mark.parametrize("call, exc, text", [
    (lambda: pellucid.pellucid_backend({"init": {}}), TypeError, "pellucid_backend() takes exactly 0 positional arguments (1 given)"),
    (lambda: pellucid.pellucid_backend(sweep_setting={}), KeyError, "init"),
])
def test_backend_refuses_before_making_a_task(facade, call, exc, text):
    with pytest.raises(exc) as info:
        call()
    assert (info.value.args[0] if exc is KeyError else str(info.value)) == text
    assert facade.calls == []


@pytest.mark.parametrize("failing", ["create_task", "init", "submit"])
def test_errors_of_the_services_pass_unchanged(facade, monkeypatch, failing):
    error = RuntimeError(failing)

    def fail(*args, **kwargs):
        raise error

    target = FakeTask if failing == "init" else facade
    monkeypatch.setattr(target, failing, fail)
    with pytest.raises(RuntimeError) as info:
        pellucid.pellucid_backend(init={})
    assert info.value is error


# ---------------------------------------------------------------------------------------------
# On the task kernel: submission and the compile job


def compiled(task, timeout=120):
    """The task's step frames once its compile job has ended, with each step's compile result."""
    task.runtime.threads["compile"][0].result(timeout)
    return [(frame, frame.compile_fut.result(timeout)) for frame in task.runtime.prog.steps]


def gates_of(result, name):
    _code, (_cmds, data_map) = result
    return [record for record in data_map["gates"] if record[0] == name]


def test_a_submitted_pulse_train_compiles_every_step_with_its_swept_value(kernel):
    pairs = [("Q1", "Q2"), ("Q2", "Q3")]
    spec = ZX.ZX_seq_param(pairs, "amp1", st=0.5, ed=1.5, sweep_points=3, max_n=3)
    task = pellucid.pellucid_backend(**spec)
    assert isinstance(task, Scanner) and task.status == "compiling" and task.title == "ZX Seq A amp1"
    assert kernel.get_task_by_id(task.id) is task and kernel.__dict__["__queue"].get_nowait() is task
    frames = compiled(task)
    assert len(frames) == 9 and task.runtime.compiled_step == 9
    amp1 = {"Q1_Q2": [0.2, 0.4, 0.6], "Q2_Q3": [0.3, 0.6, 0.9]}
    for index, (frame, result) in enumerate(frames):
        k, n = divmod(index, 3)
        n += 1
        assert frame.step.kwds["n"] == n and frame.circuit == (
            [("X/2", "Q2"), ("X/2", "Q3")] + [("ZX", pairs[0]), ("ZX", pairs[1])] * n
            + [("Barrier", ("Q1", "Q2", "Q2", "Q3")), (("Measure", 0), "Q2"), (("Measure", 1), "Q3")])
        zx = gates_of(result, "ZX")
        assert len(zx) == 2 * n
        for _gate, pair, _args, params in zx:
            assert params["amp1"] == pytest.approx(amp1["_".join(pair)][k], rel=1e-12)
        assert task.cfg.query("gate.ZX.Q1_Q2.params.amp1") == pytest.approx(0.6)  # the last step's value


def test_a_submitted_tomography_feeds_its_durations_while_compiling(kernel):
    spec = ZX.ZX_tomo_amp1([("Q1", "Q2")], st=0.5, ed=1.0, sweep_points=2, tomo_time_length=0.2,
                           gate1=["I"], gate2=["I"])
    task = pellucid.pellucid_backend(**spec)
    frames = compiled(task)
    assert len(frames) == 4
    for frame, result in frames:
        a, d = frame.step.kwds["amp1_times"], frame.step.kwds["duration_times"]
        (duration,) = frame.step.result["duration"]
        assert duration == pytest.approx(2.5e-7 / a * d, rel=1e-12)
        ((_gate, _pair, _args, params),) = gates_of(result, "ZX")
        assert (params["duration"], params["amp1"]) == (pytest.approx(duration, rel=1e-12), pytest.approx(0.4 * a))


def test_a_submitted_drive_experiment_compiles_the_drive_table(kernel):
    task = pellucid.pellucid_backend(**xyDrive.PowerRabi(["Q1", "Q2"], sweep_points=3))
    frames = compiled(task)
    assert [f.step.kwds for f, _ in frames] == [
        {"Q1": 0.0, "Q2": 0.0}, {"Q1": 0.5, "Q2": 0.5}, {"Q1": 1.0, "Q2": 1.0}]
    for frame, result in frames:
        drives = gates_of(result, "xyDrive")
        assert [(g[1], g[2][:2], g[3]["amp"]) for g in drives] == [
            (("Q1",), (1.5707963267948966, 0), ((0, 0.5), (0, frame.step.kwds["Q1"]))),
            (("Q2",), (1.5707963267948966, 0), ((0, 0.5), (0, frame.step.kwds["Q2"])))]
        assert all(g[3]["frequency"] == f for g, f in zip(drives, (4.5e9, 4.6e9)))


def test_both_import_names_reach_one_module_each():
    import subprocess
    import sys
    import textwrap

    script = textwrap.dedent("""
        import tessel_tools.experiment.pellucid as p
        from tessel_tools.experiment.libs import ZX as z, xyDrive as x
        import velmora.tessel_tools.experiment.pellucid as p2
        import velmora.tessel_tools.experiment.libs.ZX as z2, velmora.tessel_tools.experiment.libs.xyDrive as x2
        if not (p is p2 and z is z2 and x is x2 and p.Scanner.__module__ == "velmora.tessel_tools.experiment.scanner"):
            raise SystemExit("two module objects")
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr


def test_a_missing_import_fails_the_loading_with_its_import_error():
    import subprocess
    import sys
    import textwrap

    script = textwrap.dedent("""
        import sys, types
        sys.modules["velmora.tessel_tools.experiment.scanner"] = types.ModuleType("velmora.tessel_tools.experiment.scanner")
        sys.modules["velmora.tessel_tools.experiment.libs.tools"] = types.ModuleType("velmora.tessel_tools.experiment.libs.tools")
        for name in ("velmora.tessel_tools.experiment.pellucid", "velmora.tessel_tools.experiment.libs.ZX",
                     "velmora.tessel_tools.experiment.libs.xyDrive"):
            try:
                __import__(name)
            except ImportError as exc:
                print(type(exc).__name__, str(exc).split(" (")[0])
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "ImportError cannot import name 'Scanner' from 'velmora.tessel_tools.experiment.scanner'",
        "ImportError cannot import name 'generate_spanlist' from 'velmora.tessel_tools.experiment.libs.tools'",
        "ImportError cannot import name 'generate_spanlist' from 'velmora.tessel_tools.experiment.libs.tools'",
    ]
