"""Progress counter: advances, the moving average, estimates, text form, signals, contexts and iteration."""

import collections
import datetime
import gc
import inspect
import subprocess
import sys
import textwrap
import time
import types

import pytest

from velmora.kernel.taskkernel import progress
from velmora.kernel.taskkernel.progress import Progress


class Clock:
    """A settable monotonic clock; `reads` counts how often it was read."""

    def __init__(self, now=1000.0):
        self.now, self.reads = now, 0

    def __call__(self):
        self.reads += 1
        return self.now


@pytest.fixture
def clock(monkeypatch):
    fake = Clock()
    monkeypatch.setattr(progress, "monotonic", fake)
    return fake


class Recorder:
    """Receives both signals of a counter: ("updated", index) and ("finished", success)."""

    def __init__(self, counter):
        self.calls = []
        counter.updated.connect(self.updated)
        counter.finished.connect(self.finished)

    def updated(self, sender):
        self.calls.append(("updated", sender.index))

    def finished(self, sender, success):
        self.calls.append(("finished", success))


def test_fresh_counter(clock):
    p = Progress()
    assert list(vars(p)) == ["start_ts", "finished_ts", "avg", "_avg_update_ts", "_ts", "_xput", "max", "index",
                             "updated", "finished"]
    assert (p.start_ts, p._avg_update_ts, p._ts, p.finished_ts, p.avg, p.max, p.index) == (
        1000.0, 1000.0, 1000.0, None, 0, 10, 0)
    assert type(p._xput) is collections.deque and p._xput.maxlen == 10 == Progress.sma_window
    assert (p.progress, p.percent, p.remaining, p.eta, p.elapsed) == (0.0, 0.0, 10, 0, 0)
    assert repr(p) == "(0/10) 0% Used time: 0:00:00 Remaining time: --:--:--"
    clock.now += 3.5
    assert (p.eta, p.eta_td, p.elapsed, p.elapsed_td) == (-3, datetime.timedelta(seconds=-3), 3,
                                                          datetime.timedelta(seconds=3))
    assert p.updated is not p.finished and p.updated is not Progress().updated
    assert inspect.signature(Progress) == inspect.signature(lambda *, max=10: None)


@pytest.mark.parametrize("call, text", [
    (lambda: Progress(5), "Progress.__init__() takes exactly 0 positional arguments (1 given)"),
    (lambda: Progress(total=5), "Progress.__init__() got an unexpected keyword argument 'total'"),
    (lambda: Progress().goto(), "Progress.goto() takes exactly 1 positional argument (0 given)"),
    (lambda: Progress().update_avg(1), "Progress.update_avg() takes exactly 2 positional arguments (1 given)"),
])
def test_argument_errors(call, text):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == text


def test_average_is_recomputed_for_the_first_window_then_at_most_once_a_second(clock):
    p = Progress(max=100)
    for i in range(10):
        clock.now += i + 1  # item i takes i + 1 seconds
        p.next()
        assert (p.avg, p._avg_update_ts) == (sum(range(1, i + 2)) / (i + 1), clock.now)
    stamp = clock.now
    clock.now += 0.5  # eleventh sample, half a second after the last recomputation: kept, not averaged
    p.next()
    assert (p.avg, p._avg_update_ts) == (5.5, stamp)
    assert list(p._xput) == [2, 3, 4, 5, 6, 7, 8, 9, 10, 0.5]
    clock.now += 0.75  # more than a second since the last computation
    p.next()
    assert (p.avg, p._avg_update_ts) == (sum([3, 4, 5, 6, 7, 8, 9, 10, 0.5, 0.75]) / 10, clock.now)
    assert p.index == 12


@pytest.mark.parametrize("step, samples, index", [(3, [2.0], 3), (0, [], 0), (-1, [], -1)])
def test_a_step_takes_one_sample_per_item_and_none_when_not_positive(clock, step, samples, index):
    p = Progress()
    recorder = Recorder(p)
    calls = recorder.calls
    clock.now += 6
    p.next(step)
    assert (list(p._xput), p.index, p._ts, calls) == (samples, index, 1006.0, [("updated", index)])


def test_goto_moves_to_an_absolute_index(clock):
    p = Progress()
    recorder = Recorder(p)
    calls = recorder.calls
    p.goto(4)
    p.goto(4)
    p.goto(2)
    assert calls == [("updated", 4), ("updated", 4), ("updated", 2)] and p.index == 2
    assert len(p._xput) == 1


def test_counts_beyond_the_total_and_a_zero_total():
    p = Progress(max=4)
    p.goto(6)
    assert (p.progress, p.percent, p.remaining) == (1, 100, 0)
    assert type(p.progress) is int
    empty = Progress(max=0)
    assert empty.remaining == 0
    for read in (lambda: empty.progress, lambda: empty.percent, lambda: repr(empty)):
        with pytest.raises(ZeroDivisionError):
            read()
    with pytest.raises(TypeError):
        Progress(max=None).remaining


def test_text_form_with_an_estimate_and_after_finish(clock):
    p = Progress()
    clock.now += 1
    p.goto(3)  # three items in one second: one sample of 1/3 s
    clock.now += 4
    p.avg = 12 / 7  # 7 remaining items at 12/7 s each, estimated 4 s ago: 16 s - 4 s
    assert p.eta == 8
    assert repr(p) == "(3/10) 30% Used time: 0:00:05 Remaining time: 0:00:08"
    p.finish()
    clock.now += 100
    assert repr(p) == "(3/10) 30% Used time: 0:00:05 Remaining time: --:--:--"
    p.start()
    clock.now += 2
    assert (p.index, p.elapsed, p.finished_ts, p.avg, p._ts, p._avg_update_ts) == (0, 2, None, 0, 1105.0, 1105.0)
    assert len(p._xput) == 1  # restarts keep the samples


def test_estimate_that_fell_behind_goes_negative(clock):
    p = Progress()
    clock.now += 1
    p.next()
    clock.now += 20
    assert p.eta == -11 and p.eta_td == datetime.timedelta(seconds=-11)
    assert repr(p).endswith("Remaining time: -1 day, 23:59:49")


def test_finish_sends_every_time_and_stops_the_used_time(clock):
    p = Progress()
    recorder = Recorder(p)
    calls = recorder.calls
    p.finish()
    clock.now += 7
    p.finish(success=True)
    clock.now += 7
    assert calls == [("finished", True), ("finished", True)]
    assert p.elapsed == 7


@pytest.mark.parametrize("raises", [False, True])
def test_with_block_finishes_with_its_outcome(clock, raises):
    p = Progress()
    p.next()
    recorder = Recorder(p)
    calls = recorder.calls

    def block():
        with p as entered:
            assert entered is p and p.index == 0
            if raises:
                raise KeyError("x")

    if raises:
        with pytest.raises(KeyError):
            block()
    else:
        block()
    assert calls == [("finished", not raises)]


def test_iter_counts_items_as_they_are_taken(clock):
    p = Progress()
    p.next()
    recorder = Recorder(p)
    calls = recorder.calls
    counted = p.iter(["a", "b", "c"])
    assert isinstance(counted, collections.abc.Generator) and p.max == 10  # nothing before the first item
    assert next(counted) == "a" and (p.max, p.index) == (3, 0)
    assert list(counted) == ["b", "c"]
    assert p.index == 3 and calls[-1] == ("finished", True)


@pytest.mark.parametrize("stop", ["close", "drop"])
def test_iter_stopped_early_finishes_unsuccessfully(clock, stop):
    p = Progress()
    recorder = Recorder(p)
    calls = recorder.calls
    counted = p.iter([1, 2, 3])
    next(counted)
    next(counted)
    if stop == "close":
        counted.close()
    else:
        del counted
        gc.collect()
    assert p.index == 1 and calls == [("updated", 1), ("finished", False)]


def test_iter_totals_and_errors(clock):
    p = Progress()
    assert list(p.iter(x for x in "ab")) == ["a", "b"] and p.max == 0
    assert list(p.iter(iter("ab"), max=5)) == ["a", "b"] and p.max == 5

    class Sized:
        def __len__(self):
            raise ValueError("no length")

        def __iter__(self):
            return iter(())

    with pytest.raises(ValueError, match="no length"):
        next(p.iter(Sized()))

    def failing():
        yield 1
        raise OSError("source")

    recorder = Recorder(p)
    calls = recorder.calls
    counted = p.iter(failing())
    next(counted)
    with pytest.raises(OSError, match="source"):
        next(counted)
    assert calls[-1] == ("finished", False)
    error = LookupError("thrown")
    counted = p.iter([1, 2])
    next(counted)
    with pytest.raises(LookupError) as info:
        counted.throw(error)
    assert info.value is error and calls[-1] == ("finished", False)


def test_receiver_errors_reach_the_caller_after_the_fields_are_set():
    p = Progress()

    def broken(sender, **kw):
        raise RuntimeError("receiver")

    p.updated.connect(broken)
    p.finished.connect(broken)
    with pytest.raises(RuntimeError, match="receiver"):
        p.goto(2)
    assert p.index == 2
    with pytest.raises(RuntimeError, match="receiver"):
        p.finish()
    assert p.finished_ts is not None


def test_window_length_is_read_through_the_instance(clock):
    class Short(Progress):
        sma_window = 2

    p = Short()
    assert p._xput.maxlen == 2
    p.sma_window = 5  # only the recompute test changes; the window stays bounded at 2
    for _ in range(4):
        clock.now += 1
        p.next()
    assert len(p._xput) == 2 and p._avg_update_ts == clock.now


def test_overrides_and_patches_are_honoured(monkeypatch, clock):
    class Counting(Progress):
        def update_avg(self, n, dt):
            self.samples = getattr(self, "samples", 0) + 1

    c = Counting()
    c.next()
    assert c.samples == 1 and c.avg == 0
    monkeypatch.setattr(Progress, "update_avg", lambda self, n, dt: setattr(self, "patched", dt))
    p = Progress()
    clock.now += 2
    p.next()
    assert p.patched == 2.0
    monkeypatch.undo()
    sent = []
    own_send = Progress()
    own_send.updated.send = lambda sender: sent.append(sender)
    own_send.next()
    muted = Progress()
    muted.updated.connect(lambda s: sent.append("receiver"), weak=False)
    muted.updated.is_muted = True
    muted.next()
    assert sent == [own_send]


def test_real_clock_readings_match_the_interpreters():
    before = time.monotonic()
    p = Progress()
    after = time.monotonic()
    assert before <= p.start_ts <= after and type(p.start_ts) is float


# ---------------------------------------------------------------- the module


def _run(script):
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True,
                          timeout=120)
    return done.returncode, done.stdout.strip(), done.stderr


BLOCK = """
    import sys
    import ipywidgets  # loaded already; only the name blocked below goes missing
    for loaded in [m for m in sys.modules if m == {name!r} or m.startswith({name!r} + ".")]:
        del sys.modules[loaded]
    class Block:
        def find_spec(self, name, path=None, target=None):
            if name == {name!r}:
                raise {error}
    sys.meta_path.insert(0, Block())
    from velmora.kernel.taskkernel import progress
    print(hasattr(progress, "widgets"), hasattr(progress, "display"))
"""


@pytest.mark.parametrize("name, error, expected", [
    ("ipywidgets", "ModuleNotFoundError(name)", (0, "False False")),
    ("IPython.display", "ModuleNotFoundError(name)", (0, "True False")),
    ("ipywidgets", "ImportError('broken install')", (1, "")),
])
def test_widget_imports_tolerate_only_a_missing_module(name, error, expected):
    code, out, err = _run(BLOCK.format(name=name, error=error))
    assert (code, out) == expected, err
    if code:  # the importer gets the very error, not one of its own wrapping it
        assert err.strip().splitlines()[-1] == "ImportError: broken install", err
        assert "During handling" not in err and "direct cause" not in err, err


def test_module_binds_its_names_in_order():
    expected = ["asyncio", "deque", "timedelta", "ceil", "monotonic", "Signal", "widgets", "display", "Progress",
                "ProgressBar", "JupyterProgressBar"]
    assert [name for name in vars(progress) if name in expected] == expected
    assert progress.deque is collections.deque and progress.timedelta is datetime.timedelta
    assert Progress.__module__ == "velmora.kernel.taskkernel.progress"
    assert [name for name in vars(Progress) if not name.startswith("__") or name in ("__enter__", "__exit__")] == [
        "sma_window", "eta", "eta_td", "percent", "progress", "remaining", "elapsed", "elapsed_td", "update_avg",
        "next", "goto", "__enter__", "__exit__", "iter", "start", "finish"]
