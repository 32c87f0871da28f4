"""Progress bars: listening through real blinker signals, the periodic refresh on a running event loop,
and the notebook bar with real ipywidgets, finished from another thread; the user guide's notebook cell of bars,
run twice."""

import asyncio
import concurrent.futures
import gc
import html
import pathlib
import re
import threading
import time
import types

import ipywidgets
import pytest

from velmora.kernel.taskkernel import progress
from velmora.kernel.taskkernel.progress import JupyterProgressBar, Progress, ProgressBar

WAIT = 10  # seconds: the bound of every wait in this file

# The bar passes `step=1` to IntProgress, which this ipywidgets version no longer knows and only warns about.
pytestmark = pytest.mark.filterwarnings("ignore:Passing unrecognized arguments:DeprecationWarning")


class Counting(ProgressBar):
    """A bar that counts its updates (with the sender) and finishes."""

    def __init__(self):
        self.updates, self.finishes = [], []

    def update(self, sender):
        self.updates.append(sender)

    def finish(self, sender, success):
        self.finishes.append(success)
        super().finish(sender, success)


@pytest.fixture
def loop():
    """An event loop running in a thread of its own (the notebook's loop)."""
    running = asyncio.new_event_loop()
    thread = threading.Thread(target=running.run_forever, daemon=True)
    thread.start()
    yield running
    running.call_soon_threadsafe(running.stop)
    thread.join(WAIT)
    running.close()


def on_loop(loop, fn, *args):
    """Runs fn(*args) on the loop's thread and answers its result (or raises its error)."""
    done = concurrent.futures.Future()

    def call():
        try:
            done.set_result(fn(*args))
        except BaseException as exc:  # noqa: BLE001 - handed to the caller
            done.set_exception(exc)

    loop.call_soon_threadsafe(call)
    return done.result(WAIT)


def settle(loop):
    """Waits until the loop has run every callback handed to it so far."""
    on_loop(loop, lambda: None)


@pytest.fixture
def shown(monkeypatch):
    """Replaces IPython's display: answers the list of what was shown."""
    seen = []
    monkeypatch.setattr(progress, "display", seen.append)
    return seen


def test_base_bar_update_is_abstract_and_a_listening_plain_bar_fails_the_advance():
    with pytest.raises(NotImplementedError) as info:
        ProgressBar().update(Progress())
    assert info.value.args == ()
    p = Progress()
    bar = ProgressBar()
    bar.listen(p)
    with pytest.raises(NotImplementedError):
        p.next()
    assert p.index == 1


def test_listening_bar_is_called_weakly_and_finish_detaches_it():
    p = Progress()
    bar = Counting()
    assert bar.listen(p) is None and bar.progress is p
    assert isinstance(bar.update, types.MethodType) and isinstance(ProgressBar().finish, types.MethodType)
    p.next()
    p.goto(3)
    assert bar.updates == [p, p]
    p.finish(False)
    assert bar.finishes == [False] and not p.updated.receivers and not p.finished.receivers
    p.next()
    p.finish()
    assert (len(bar.updates), bar.finishes) == (2, [False])

    dropped = Counting()
    dropped.listen(p)
    log = dropped.updates
    del dropped
    gc.collect()
    p.next()
    assert log == [] and not p.updated.receivers


def test_listening_twice_follows_the_second_progress():
    first, second = Progress(), Progress()
    bar = Counting()
    bar.listen(first)
    bar.listen(second)
    assert bar.progress is second
    second.finish()
    first.next()
    assert bar.updates == [first] and first.updated.receivers


@pytest.mark.parametrize("call, exc, text", [
    (lambda b: b.finish(None, True), AttributeError, "'Counting' object has no attribute 'progress'"),
    (lambda b: b.update_regularly(), AttributeError, "'Counting' object has no attribute 'progress'"),
    (lambda b: ProgressBar().finish(None), TypeError,
     "ProgressBar.finish() takes exactly 2 positional arguments (1 given)"),
    (lambda b: JupyterProgressBar("x"), TypeError,
     "JupyterProgressBar.__init__() takes exactly 0 positional arguments (1 given)"),
])
def test_errors(call, exc, text):
    with pytest.raises(exc) as info:
        call(Counting())
    assert str(info.value) == text


def test_refresh_without_a_running_loop_sends_once_then_fails():
    p = Progress()
    bar = Counting()
    bar.listen(p)
    with pytest.raises(RuntimeError, match="no running event loop"):
        bar.update_regularly(5)
    assert bar.updates == [p] and not hasattr(bar, "_update_loop")
    bar.finish(p, True)  # nothing to cancel: swallowed


def test_refresh_repeats_on_the_loop_until_finished_on_the_loop(loop):
    p = Progress()
    bar = Counting()
    bar.listen(p)
    on_loop(loop, bar.update_regularly, 0.02)
    deadline = time.monotonic() + WAIT
    while len(bar.updates) < 4 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert len(bar.updates) >= 4 and isinstance(bar._update_loop, asyncio.TimerHandle)
    on_loop(loop, p.finish)
    count = len(bar.updates)
    time.sleep(0.1)
    assert len(bar.updates) == count and bar._update_loop.cancelled()


def test_finish_from_another_thread_is_never_followed_by_a_refresh(loop):
    for _ in range(20):  # a refresh may be running on the loop while the run job finishes
        p = Progress()
        sends = []
        p.updated.connect(sends.append, weak=False)
        bar = Counting()
        bar.listen(p)
        on_loop(loop, bar.update_regularly, 0)
        time.sleep(0.005)
        p.finish()
        settle(loop)
        count = len(sends)
        time.sleep(0.02)
        settle(loop)
        assert len(sends) == count and bar._update_loop.cancelled()


# ---------------------------------------------------------------- the notebook bar


def test_hidden_bar_makes_nothing_and_stays_connected(shown):
    p = Progress()
    bar = JupyterProgressBar(hiden=True)
    bar.listen(p)
    assert (bar.display(), bar.update(p), bar.finish(p)) == (None, None, None)
    p.next()
    p.finish()
    assert shown == [] and not hasattr(bar, "progress_ui") and not hasattr(bar, "_update_loop")
    assert p.updated.receivers and p.finished.receivers
    assert (bar.description, bar.hiden) == ("Progressing", True)


def test_display_builds_the_row_shows_it_and_refreshes(loop, shown):
    p = Progress(max=7)
    bar = JupyterProgressBar(description="<b>Rabi</b> & co")
    bar.listen(p)
    on_loop(loop, bar.display)
    title, ui_bar, used, left = bar.ui.children
    assert shown == [bar.ui] and isinstance(bar.ui, ipywidgets.HBox)
    assert isinstance(title, ipywidgets.HTML) and title.value == "<em>" + html.escape("<b>Rabi</b> & co") + "</em>"
    assert ui_bar is bar.progress_ui and isinstance(ui_bar, ipywidgets.IntProgress)
    assert (ui_bar.value, ui_bar.min, ui_bar.max, ui_bar.description, ui_bar.bar_style) == (0, 0, 7, "", "")
    assert used is bar.elapsed_ui and left is bar.eta_ui
    assert used.value == "(0/7) Used time: 0:00:00"  # the first refresh has run already
    assert left.value == "Remaining time: --:--:--"
    assert isinstance(bar._update_loop, asyncio.TimerHandle) and not bar._update_loop.cancelled()
    p.finish()
    settle(loop)
    assert bar._update_loop.cancelled()


def test_update_texts(monkeypatch):
    clock = types.SimpleNamespace(now=500.0)
    monkeypatch.setattr(progress, "monotonic", lambda: clock.now)
    p = Progress()
    p.index = 3
    clock.now += 65
    bar = JupyterProgressBar()
    bar.progress_ui = ipywidgets.IntProgress(value=0, min=0, max=1)
    bar.elapsed_ui, bar.eta_ui = ipywidgets.Label(), ipywidgets.Label()
    bar.update(p)
    assert (bar.progress_ui.value, bar.progress_ui.max) == (1, 10)  # the value first, bounded by the old maximum
    assert bar.elapsed_ui.value == "(3/10) Used time: 0:01:05"
    assert bar.eta_ui.value == "Remaining time: --:--:--"
    clock.now += 1  # past the least time between two redraws
    p.next()
    bar.update(p)
    assert (bar.progress_ui.value, bar.progress_ui.max) == (4, 10)
    assert bar.eta_ui.value == "Remaining time: " + str(p.eta_td)


@pytest.mark.parametrize("success, style, value", [(False, "danger", 2), (True, "success", 9)])
def test_finish_from_the_run_job_thread_styles_detaches_and_stops_refreshing(loop, shown, success, style, value):
    p = Progress(max=9)
    bar = JupyterProgressBar()
    bar.listen(p)
    on_loop(loop, bar.display)
    p.goto(2)  # the run job advances and finishes from its own thread
    p.finish(success)
    settle(loop)
    assert (bar.progress_ui.bar_style, bar.progress_ui.value) == (style, value)
    assert bar._update_loop.cancelled() and not p.updated.receivers and not p.finished.receivers
    texts = (bar.elapsed_ui.value, bar.eta_ui.value)
    p.next()
    assert (bar.elapsed_ui.value, bar.eta_ui.value) == texts


def test_display_without_a_running_loop_shows_the_row_then_fails(shown):
    bar = JupyterProgressBar()
    bar.listen(Progress())
    with pytest.raises(RuntimeError, match="no running event loop"):
        bar.display()
    assert shown == [bar.ui]


def test_display_needs_a_progress_and_the_widget_library(shown):
    with pytest.raises(AttributeError, match="has no attribute 'progress'"):
        JupyterProgressBar().display()
    bar = JupyterProgressBar()
    bar.listen(Progress())
    names = vars(progress)
    kept = dict(names)
    del names["widgets"]
    try:
        with pytest.raises(NameError) as info:
            bar.display()
    finally:
        names.clear()
        names.update(kept)  # as the import bound them, in their order, which the module's own tests read
    assert str(info.value) == "name 'widgets' is not defined" and shown == []


def test_bar_that_was_never_displayed_fails_the_advance_and_stays_connected():
    p = Progress()
    bar = JupyterProgressBar()
    bar.listen(p)
    with pytest.raises(AttributeError, match="progress_ui"):
        p.next()
    with pytest.raises(AttributeError, match="progress_ui"):
        p.finish()
    assert p.updated.receivers and p.finished.receivers


def test_the_row_redraws_no_more_often_than_the_eye_follows_and_always_shows_the_end(monkeypatch, shown):
    clock = types.SimpleNamespace(now=500.0)
    monkeypatch.setattr(progress, "monotonic", lambda: clock.now)
    p = Progress(max=5)
    bar = JupyterProgressBar()
    bar.listen(p)
    with pytest.raises(RuntimeError):
        bar.display()  # no event loop here: the row is shown and drawn once, without the timed refresh
    drawn = []
    for advance in (0.05, 0.04, 0.02, 0.05):
        clock.now += advance
        p.next()
        drawn.append(bar.progress_ui.value)
    # Steps 1 and 2 come within 0.1 s of the first draw and are left out; step 3 is drawn, step 4 left out.
    assert drawn == [0, 0, 3, 3]
    p.finish(False)  # the end is drawn whenever the row was drawn last
    assert (bar.progress_ui.value, bar.progress_ui.bar_style, bar.elapsed_ui.value) == (
        4, "danger", "(4/5) Used time: 0:00:00")


GUIDE = pathlib.Path(__file__).resolve().parents[2] / "GUIDE.md"


def test_the_guides_cell_of_bars_run_again_shows_one_bar_per_task(scenario):
    (cell,) = re.findall(r"^```python notebook\n(.*?)^```\n", GUIDE.read_text(), re.S | re.M)
    done = scenario(f"""
        from velmora.kernel.taskkernel import progress

        made = []

        class Counted(progress.JupyterProgressBar):
            def __init__(self, *args, **kwds):
                super().__init__(*args, **kwds)
                made.append(self)

        progress.JupyterProgressBar = Counted
        cell, namespace, bars = {cell!r}, {{}}, []
        for _ in range(2):  # as a notebook runs the cell again, in the namespace the first run left
            made.clear()
            exec(cell, namespace)
            bars.append(len(made))
        report(bars=bars, hooks=len(kernel.__dict__["__system_hooks"]["before_task_start"]))
    """, start=False, timeout=240)
    assert done.values == {"bars": [16, 16], "hooks": 1}
    assert [line for line in done.lines if " of 16 finished" in line] == ["16 of 16 finished; 16 bars"] * 2
