"""Notebook capture: the pre- and post-run handlers of one cell, with 10, 1,000 and 10,000 cells
already stored for the notebook (SQLite in a temporary folder), against plain Python.

Peers, timed in the same run:
- "plain Python, same work": plain Python doing exactly what velmora does (the cells stored so far
  found from the highest stored position, the cell that just ran stored after it ran and stamped);
- "plain Python, all cells loaded": the capture as first written, which counts the stored cells by
  loading the notebook's whole cell list at every cell (more work, growing with the notebook), and
  stamps the cell it found first.
"""

import os
import shutil
import tempfile
from contextlib import contextmanager
from datetime import datetime, timezone

from sqlalchemy import create_engine, func, insert
from sqlalchemy.orm import sessionmaker
from sqlalchemy.orm.exc import NoResultFound

from velmora.storage import notebookhooks
from velmora.storage.models import Cell, InputText, Notebook, create_tables

SIZES = (10, 1_000, 10_000)


def _utcnow():
    return datetime.now(timezone.utc).replace(tzinfo=None)


def _create_input_text(session, text):
    fresh = InputText()
    fresh.text = text
    try:
        return session.query(InputText).filter(InputText.hash == fresh.hash, InputText.text_field == text).one()
    except NoResultFound:
        session.add(fresh)
        return fresh


class PlainCapture:
    """The capture in plain Python; `counted` picks how the stored cells are found and stamped."""

    def __init__(self, factory, notebook_id, history, counted):
        self.factory = factory
        self.notebook_id = notebook_id
        self.cell_id = None
        self.history = history
        self.counted = counted

    @contextmanager
    def session(self):
        session = self.factory()
        try:
            yield session
            session.commit()
        except Exception:
            session.rollback()

    def current_cell(self, session):
        if self.cell_id is not None:
            return session.get(Cell, self.cell_id)
        cell = (session.query(Cell).filter(Cell.notebook_id == self.notebook_id)
                .order_by(Cell.ctime.desc()).first())
        self.cell_id = cell.id
        return cell

    def save(self, session):
        notebook = session.get(Notebook, self.notebook_id)
        if self.counted:
            last = session.query(func.max(Cell.index)).filter(Cell.notebook_id == self.notebook_id).scalar()
            stored = 0 if last is None else last + 1
        else:
            stored = len(notebook.cells)
        for index, text in enumerate(self.history[stored:], start=stored):
            cell = Cell()
            cell.notebook_id = notebook.id
            cell.input = _create_input_text(session, text)
            cell.index = index
            session.add(cell)
            notebook.atime = cell.ctime
            if self.counted:
                self.cell_id = None

    def pre_run(self, ipython=None):
        with self.session() as session:
            self.save(session)

    def post_run(self, ipython=None):
        with self.session() as session:
            if self.counted:
                self.save(session)
            cell = self.current_cell(session)
            cell.ftime = _utcnow()
            session.add(cell)


def _notebook_with_cells(engine, count):
    """A notebook row holding `count` cells, and the history those cells stand for."""
    history = [f"x = {i}" for i in range(count)]
    with engine.begin() as conn:
        notebook_id = conn.execute(insert(Notebook).values(name="Untitled", ctime=_utcnow())).inserted_primary_key[0]
        texts = conn.execute(insert(InputText).values(hash=InputText.text_hash("x"), text_field="x")).inserted_primary_key[0]
        conn.execute(insert(Cell), [
            {"notebook_id": notebook_id, "input_text_id": texts, "index": i, "ctime": _utcnow()} for i in range(count)
        ])
    return notebook_id, history


def run(suite):
    base = tempfile.mkdtemp(prefix="velmora-bench-notebook-", dir=os.environ.get("VELMORA_BENCH_TMP"))
    engine = create_engine(f"sqlite:///{base}/capture.db")
    create_tables(engine)
    factory = sessionmaker(bind=engine)
    saved = {name: getattr(notebookhooks, name)
             for name in ("__current_notebook_id", "__current_cell_id", "__sessionmaker", "get_inputCells")}
    try:
        notebookhooks.set_sessionmaker(factory)
        for size in SIZES:
            ours_notebook, ours_history = _notebook_with_cells(engine, size)
            setattr(notebookhooks, "__current_notebook_id", ours_notebook)
            setattr(notebookhooks, "__current_cell_id", None)
            notebookhooks.get_inputCells = lambda history=ours_history: history
            peers = {
                name: PlainCapture(factory, *_notebook_with_cells(engine, size), counted=counted)
                for name, counted in (("plain Python, same work", True), ("plain Python, all cells loaded", False))
            }

            def cell(tag, history, pre, post):
                def one():
                    pre(None)
                    # The shell adds the cell to its history; every text is new to the database.
                    history.append(f"{tag} = {len(history)}")
                    post(None)
                return one

            suite.compare(
                "notebookhooks",
                f"one captured cell, {size:,} stored",
                cell("ours", ours_history, notebookhooks.autosave_cells, notebookhooks.update_timestamp),
                {name: cell(f"peer{i}", p.history, p.pre_run, p.post_run) for i, (name, p) in enumerate(peers.items())},
                number=30,
                repeat=7,
            )
            with factory() as session:
                for notebook_id in (ours_notebook, peers["plain Python, same work"].notebook_id):
                    stamped = session.query(Cell).filter(Cell.notebook_id == notebook_id,
                                                         Cell.index >= size, Cell.ftime.is_not(None)).count()
                    assert stamped == session.query(Cell).filter(Cell.notebook_id == notebook_id,
                                                                 Cell.index >= size).count() > 0
    finally:
        for name, value in saved.items():
            setattr(notebookhooks, name, value)
        engine.dispose()
        shutil.rmtree(base, ignore_errors=True)
