"""Notebook-cell capture: what a notebook shell runs is recorded cell by cell in the record database."""

import gc
import sys
import time
import types
from datetime import datetime, timezone

import IPython
import pytest
from sqlalchemy.orm import Session, close_all_sessions, sessionmaker

from velmora.storage import notebookhooks as nh
from velmora.storage.models import Cell, Notebook, create_tables


def utcnow():
    return datetime.now(timezone.utc).replace(tzinfo=None)


@pytest.fixture(autouse=True)
def fresh_module(monkeypatch):
    """Each test starts as a new process does: no notebook, no current cell, no session factory."""
    for name in ("__current_notebook_id", "__current_cell_id", "__sessionmaker"):
        monkeypatch.setattr(nh, name, None)


@pytest.fixture
def factory(db_engine):
    """A session factory on this test's database, handed to the capture."""
    create_tables(db_engine)
    made = sessionmaker(bind=db_engine)
    nh.set_sessionmaker(made)
    yield made
    close_all_sessions()  # the capture never closes its sessions


@pytest.fixture
def shell():
    """A real IPython shell, with its history database in memory."""
    from IPython.core.interactiveshell import InteractiveShell
    from traitlets.config import Config

    config = Config()
    config.HistoryManager.hist_file = ":memory:"
    made = InteractiveShell.instance(config=config)
    yield made
    InteractiveShell.clear_instance()


def stored(factory):
    """The notebook names and the cells (notebook id, index, text, ftime, id) as a new session reads them."""
    with factory() as session:
        notebooks = [row.name for row in session.query(Notebook).order_by(Notebook.id)]
        cells = [(c.notebook_id, c.index, c.input.text, c.ftime, c.id)
                 for c in session.query(Cell).order_by(Cell.index)]
    return notebooks, cells


def save(history):
    with nh.get_session() as session:
        nh._save_inputCells(session, history)


def raising(error):
    def fail(*args, **kwargs):
        raise error
    return fail


class Recorder:
    """A stand-in session that records commit and rollback, either of which may be made to fail."""

    def __init__(self, commit_error=None, rollback_error=None):
        self.calls = []
        self.commit_error = commit_error
        self.rollback_error = rollback_error

    def commit(self):
        self.calls.append("commit")
        if self.commit_error is not None:
            raise self.commit_error

    def rollback(self):
        self.calls.append("rollback")
        if self.rollback_error is not None:
            raise self.rollback_error


# ---------------------------------------------------------------------------------------------
# The session context


class Halt(BaseException):
    """A failure outside the Exception family that is no interrupt."""


@pytest.mark.parametrize(
    "block_error, commit_error, calls, passes_out",
    [
        (None, None, ["commit"], False),
        (ValueError("in block"), None, ["rollback"], False),
        (SystemExit(2), None, ["rollback"], False),
        (Halt(), None, ["rollback"], False),
        (KeyboardInterrupt(), None, ["rollback"], True),
        (None, OSError("commit failed"), ["commit", "rollback"], False),
        (None, SystemExit(3), ["commit", "rollback"], False),
        (None, KeyboardInterrupt(), ["commit", "rollback"], True),
    ],
)
def test_session_block_commits_or_rolls_back(block_error, commit_error, calls, passes_out):
    session = Recorder(commit_error=commit_error)
    nh.set_sessionmaker(lambda: session)
    after = []
    try:
        with nh.get_session() as entered:
            assert entered is session
            if block_error is not None:
                raise block_error
        after.append("next statement")
    except BaseException as exc:  # noqa: BLE001
        assert passes_out and exc is (block_error or commit_error)
    else:
        assert not passes_out and after == ["next statement"]
    assert session.calls == calls


def test_rollback_error_passes_out_chained_to_the_block_error():
    nh.set_sessionmaker(lambda: Recorder(rollback_error=OSError("rollback failed")))
    block_error = ValueError("in block")
    with pytest.raises(OSError, match="rollback failed") as info:
        with nh.get_session():
            raise block_error
    assert info.value.__context__ is block_error


def test_factory_is_read_when_the_block_is_entered():
    made = []
    nh.set_sessionmaker(lambda: made.append("first") or Recorder())
    manager = nh.get_session()
    assert made == []
    nh.set_sessionmaker(lambda: made.append("second") or Recorder())
    with manager:
        pass
    assert made == ["second"]


def test_session_block_on_the_database(factory):
    with nh.get_session() as session:
        session.add(Notebook(name="kept"))
    with nh.get_session() as session:
        session.add(Notebook(name="dropped"))
        raise ValueError("dropped")
    with nh.get_session() as session:
        session.add(Notebook(name=None))  # refused by the database at commit
    assert stored(factory) == (["kept"], [])


def test_without_a_factory_nothing_is_stored(factory, monkeypatch):
    monkeypatch.setattr(nh, "get_inputCells", lambda: ["", "a = 1"])
    nh.set_sessionmaker(None)
    assert nh.get_current_notebook() is None
    assert nh.get_current_cell_id() is None
    assert nh.autosave_cells(None) is None
    assert nh.update_timestamp(None) is None
    with pytest.raises(RuntimeError, match="^Sessionmaker is not set$"):
        with nh.get_session():
            pytest.fail("the block ran")
    assert stored(factory) == ([], [])


# ---------------------------------------------------------------------------------------------
# Current notebook and current cell


@pytest.mark.parametrize("given_session", [False, True])
def test_one_untitled_notebook_per_process(factory, given_session):
    session = factory() if given_session else None
    first = nh.get_current_notebook(session)
    second = nh.get_current_notebook(session=session)
    gc.collect()  # the rows stay readable: their sessions live on with them
    assert first.name == "Untitled" and second.id == first.id
    assert stored(factory) == (["Untitled"], [])


@pytest.mark.parametrize("given_session", [False, True])
def test_current_cell_id_follows_the_latest_saved_cell(factory, given_session):
    def current():
        return nh.get_current_cell_id(factory() if given_session else None)

    assert current() is None  # no notebook yet
    nh.get_current_notebook()
    assert current() is None  # a notebook without cells
    save(["", "a = 1"])
    assert current() == stored(factory)[1][1][4]
    save(["", "a = 1", "b = 2"])
    assert current() == stored(factory)[1][2][4]


@pytest.mark.parametrize("query", [nh.get_current_notebook, nh.get_current_cell_id])
def test_queries_answer_none_only_for_runtime_errors(monkeypatch, query):
    monkeypatch.setattr(nh, "__current_notebook_id", 1)
    monkeypatch.setattr(nh, "__current_cell_id", 1)
    broken = types.SimpleNamespace(get=raising(RuntimeError("gone")))
    assert query(broken) is None
    broken.get = raising(LookupError("gone"))
    with pytest.raises(LookupError):
        query(broken)


# ---------------------------------------------------------------------------------------------
# Saving history entries


def test_history_entries_become_cells_once(factory):
    save(["", "a = 1"])
    save(("", "a = 1", "a = 1"))
    notebooks, cells = stored(factory)
    assert notebooks == ["Untitled"]
    assert [(index, text) for _, index, text, _, _ in cells] == [(0, ""), (1, "a = 1"), (2, "a = 1")]
    with factory() as session:
        rows = session.query(Cell).order_by(Cell.index).all()
        assert rows[1].input_text_id == rows[2].input_text_id
        assert session.get(Notebook, cells[0][0]).atime == rows[2].ctime


@pytest.mark.parametrize("history", [None, [], ""])
def test_empty_history_stores_no_cell_but_makes_the_notebook(factory, history):
    with nh.get_session() as session:
        if history is None:
            nh._save_inputCells(session)
        else:
            nh._save_inputCells(session, inputCells=history)
    assert stored(factory) == (["Untitled"], [])


def test_failed_save_is_stored_at_the_next_event(db_engine, monkeypatch):
    create_tables(db_engine)
    failures = iter([None, OSError("disk full")])  # the notebook's own commit passes, the save's fails

    class Flaky(Session):
        def commit(self):
            error = next(failures, None)
            if error is not None:
                raise error
            super().commit()

    made = sessionmaker(bind=db_engine, class_=Flaky)
    nh.set_sessionmaker(made)
    monkeypatch.setattr(nh, "get_inputCells", lambda: ["", "a = 1"])
    try:
        nh.autosave_cells(None)
        assert stored(made) == (["Untitled"], [])
        nh.autosave_cells(None)
        assert [(index, text) for _, index, text, _, _ in stored(made)[1]] == [(0, ""), (1, "a = 1")]
    finally:
        close_all_sessions()


class StandIn:
    """A session for the helpers alone: add() records, queries answer `stored` as the highest index."""

    def __init__(self, stored=None):
        self.added = []
        self.stored = stored

    def add(self, row):
        self.added.append(row)

    def query(self, *args):
        return self

    def filter(self, *args):
        return self

    def scalar(self):
        return self.stored


class History(list):
    """A history whose positions start far beyond what a C integer holds."""

    def __init__(self, start, entries):
        super().__init__(entries)
        self.start = start

    def __getitem__(self, index):
        assert isinstance(index, slice) and index.stop is None
        return list(self)[index.start - self.start:]


@pytest.mark.parametrize("stored", [2**63 - 1, 2**70])
def test_cell_positions_are_the_interpreters_integers(monkeypatch, stored):
    monkeypatch.setattr(nh, "_get_current_notebook", lambda session: types.SimpleNamespace(id=1, atime=None))
    monkeypatch.setattr(nh, "create_input_text", lambda session, text: None)
    session = StandIn(stored)
    nh._save_inputCells(session, History(stored - 1, ["old", "old", "new 1", "new 2"]))
    assert [cell.index for cell in session.added] == [stored + 1, stored + 2]


@pytest.fixture
def far_from_utc(monkeypatch):
    """A local time zone fourteen hours ahead of UTC."""
    monkeypatch.setenv("TZ", "Etc/GMT-14")
    time.tzset()
    yield
    monkeypatch.undo()
    time.tzset()


def test_finish_time_is_utc_whatever_the_local_zone(monkeypatch, far_from_utc):
    cell = types.SimpleNamespace(ftime=None)
    monkeypatch.setattr(nh, "_get_current_cell", lambda session: cell)
    session = StandIn()
    before = utcnow()
    nh._update_inputCells(session)
    assert before <= cell.ftime <= utcnow() and cell.ftime.tzinfo is None
    assert session.added == [cell]


def test_timestamp_before_any_notebook_writes_nothing(factory):
    assert nh.update_timestamp(None) is None
    assert stored(factory) == ([], [])


def test_timestamp_stores_no_cell_and_stamps_the_latest_stored(factory, monkeypatch):
    save(["", "a = 1"])
    monkeypatch.setattr(nh, "get_inputCells", lambda: ["", "a = 1", "b = 2"])
    before = utcnow()
    assert nh.update_timestamp(None) is None
    cells = stored(factory)[1]
    assert [(index, text) for _, index, text, _, _ in cells] == [(0, ""), (1, "a = 1")]
    assert cells[0][3] is None and before <= cells[1][3] <= utcnow()


# ---------------------------------------------------------------------------------------------
# Failures inside the handlers


def fail_history(monkeypatch, fail):
    monkeypatch.setattr(nh, "get_inputCells", fail)
    return lambda: nh.autosave_cells(None)


def fail_stamp(monkeypatch, fail):
    monkeypatch.setattr(nh, "_update_inputCells", fail)
    return lambda: nh.update_timestamp(ipython=None)


def fail_shell(monkeypatch, fail):
    monkeypatch.setattr(IPython, "get_ipython", fail)
    return nh.setup_notebookhooks


def fail_cell_query(monkeypatch, fail):
    monkeypatch.setattr(nh, "__current_notebook_id", 1)
    return lambda: nh._get_current_cell(types.SimpleNamespace(query=fail))


def fail_rollback(monkeypatch, fail):
    session = Recorder(commit_error=OSError("commit failed"))
    session.rollback = fail
    nh.set_sessionmaker(lambda: session)
    monkeypatch.setattr(nh, "get_inputCells", lambda: [])
    return lambda: nh.autosave_cells(None)


# Each site puts a failing callable where the operation calls it, and answers the call to make.
SITES = {"autosave_cells": fail_history, "update_timestamp": fail_stamp, "setup_notebookhooks": fail_shell,
         "_get_current_cell": fail_cell_query, "rollback in autosave_cells": fail_rollback}


@pytest.mark.parametrize("site", sorted(SITES))
@pytest.mark.parametrize(
    "error, swallowed",
    [(ValueError("broken"), True), (SystemExit(1), True), (Halt(), True), (KeyboardInterrupt(), False)],
)
def test_every_failure_but_the_users_interrupt_is_discarded(monkeypatch, site, error, swallowed):
    nh.set_sessionmaker(Recorder)
    call = SITES[site](monkeypatch, raising(error))
    if swallowed:
        assert call() is None
    else:
        with pytest.raises(type(error)) as info:
            call()
        assert info.value is error


# ---------------------------------------------------------------------------------------------
# The notebook shell


@pytest.mark.parametrize("absent", ["IPython", "shell"])
def test_outside_a_shell(monkeypatch, absent):
    if absent == "IPython":
        monkeypatch.setitem(sys.modules, "IPython", None)
    first, second = nh.get_inputCells(), nh.get_inputCells()
    assert first == second == [""] and first is not second
    assert nh.setup_notebookhooks() is None


def test_history_is_the_shells_own_list(shell):
    assert nh.get_inputCells() is shell.user_ns["In"]


def test_every_setup_registers_both_handlers(monkeypatch):
    registered = []
    stand_in = types.SimpleNamespace(events=types.SimpleNamespace(register=lambda *args: registered.append(args)))
    monkeypatch.setattr(IPython, "get_ipython", lambda: stand_in)
    nh.setup_notebookhooks()
    nh.setup_notebookhooks()
    assert registered == [("pre_run_cell", nh.autosave_cells), ("post_run_cell", nh.update_timestamp)] * 2


def test_cells_run_in_a_shell_are_stored_before_the_next_runs(factory, shell):
    nh.setup_notebookhooks()
    spans = []
    for code in ["a = 1", "b = a + 1", "1 / 0", "%time c = b"]:
        before = utcnow()
        shell.run_cell(code, store_history=True)
        spans.append((before, utcnow()))
    notebooks, cells = stored(factory)
    history = shell.user_ns["In"]
    assert notebooks == ["Untitled"] and len(history) == 5
    # The shell adds a cell to its history after "pre_run_cell": each run stores the entries before
    # it, and its "post_run_cell" stamps the latest of them.
    assert [(index, text) for _, index, text, _, _ in cells] == list(enumerate(history[:-1]))
    for (_, _, _, ftime, _), (before, after) in zip(cells, spans):
        assert before <= ftime <= after
    assert nh.get_current_cell_id() == cells[-1][4]
