"""The record database models, on SQLite and on PostgreSQL."""

import warnings
from datetime import datetime, timezone

import numpy as np
import pytest
from sqlalchemy import inspect
from sqlalchemy.exc import IntegrityError

from velmora.storage.models import (
    Cell,
    InputText,
    InvalidKey,
    Notebook,
    Record,
    Session,
    Tag,
    User,
    create_tables,
)


@pytest.fixture
def reopen(db_session, db_engine):
    """Commits the test's session and answers a new one, so rows really come from the database."""
    opened = []

    def reopen_():
        db_session.commit()
        opened.append(Session(db_engine))
        return opened[-1]

    yield reopen_
    for session in opened:
        session.close()


# --- passwords -----------------------------------------------------------------------------------

def test_password_is_kept_as_a_salted_hash_and_checked(db_session, reopen):
    ann, bob = User(name="ann"), User(name="bob")
    ann.setPassword("s3cret pässword")
    bob.setPassword("s3cret pässword")
    db_session.add_all([ann, bob])
    assert "s3cret" not in ann.password_hash and ann.password_hash != bob.password_hash
    stored = reopen().query(User).filter(User.name == "ann").one()
    assert stored.verify("s3cret pässword") is True
    for wrong in ["s3cret password", "", "s3cret pässword ", stored.password_hash]:
        with pytest.raises(InvalidKey):
            stored.verify(wrong)


@pytest.mark.parametrize("given", ["", "None", "anything", None, b""])
def test_user_without_password_never_verifies(db_session, reopen, given):
    db_session.add(User(name="OVERSEER"))
    stored = reopen().query(User).one()
    assert stored.password_hash is None
    with pytest.raises(InvalidKey):
        stored.verify(given)


@pytest.mark.parametrize("stored", ["", "plain", "md5$abc", "scrypt$16384$8$1$!!$!!", "scrypt$x$8$1$AA==$AA=="])
def test_damaged_password_hash_never_verifies(stored):
    user = User(name="ann", password_hash=stored)
    with pytest.raises(InvalidKey):
        user.verify("plain")


def test_set_password_needs_text():
    with pytest.raises(TypeError):
        User(name="ann").setPassword(b"bytes")


def test_user_names_are_unique(db_session):
    db_session.add_all([User(name="ann"), User(name="ann")])
    with pytest.raises(IntegrityError):
        db_session.commit()


# --- records, input texts, cells -----------------------------------------------------------------

def test_record_data_holds_any_picklable_mapping(db_session, reopen):
    data = {"x": np.arange(6.0).reshape(2, 3), "when": datetime(2024, 1, 2, 3, 4, 5), ("a", 1): [None, 1j]}
    record = Record(name="run", data=data)
    db_session.add(record)
    db_session.commit()
    assert record.data["x"].shape == (2, 3)
    # Arrays have no truth value for ==: replacing loaded data that holds them must still work.
    record.data = {"x": np.arange(6.0).reshape(2, 3) + 1, "when": data["when"], ("a", 1): [None, 1j]}
    stored = reopen().query(Record).one()
    assert np.array_equal(stored.data["x"], data["x"] + 1)
    assert stored.data["when"] == data["when"] and stored.data[("a", 1)] == [None, 1j]


def test_input_text_hash_follows_the_text():
    a, b, c = InputText(), InputText(), InputText()
    a.text, b.text, c.text = "x = 1", "x = 1", "x = 2"
    assert a.hash == b.hash != c.hash and a.text_field == "x = 1" and a.text == "x = 1"
    a.text = "x = 2"
    assert a.hash == c.hash


def test_cell_counts_in_its_notebook_and_has_a_creation_time_at_once(db_session):
    notebook = Notebook(name="nb")
    db_session.add(notebook)
    db_session.commit()
    before = datetime.now(timezone.utc).replace(tzinfo=None)
    cell = Cell()
    assert before <= cell.ctime <= datetime.now(timezone.utc).replace(tzinfo=None)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        cell.notebook = notebook
        assert cell in notebook.cells
        # A query before the cell is added flushes it with the notebook instead of skipping it.
        db_session.query(Tag).all()
    assert cell.id is not None and cell.notebook_id == notebook.id


def test_notebook_lists_cells_by_index(db_session, reopen):
    notebook = Notebook(name="nb")
    for index in [2, 0, 1]:
        cell = Cell(index=index)
        cell.notebook = notebook
    db_session.add(notebook)
    stored = reopen().query(Notebook).one()
    assert [c.index for c in stored.cells] == [0, 1, 2]


def test_tables_and_lookup_indexes(db_engine):
    create_tables(db_engine)
    create_tables(db_engine)  # a second call changes nothing
    inspector = inspect(db_engine)
    assert {"users", "roles", "notebooks", "cells", "input_texts", "tags", "samples", "records", "reports",
            "comments", "sample_accounts", "sample_account_types", "sample_transfers"} <= set(inspector.get_table_names())
    indexed = {tuple(ix["column_names"]) for ix in inspector.get_indexes("input_texts")}
    assert ("hash",) in indexed
    indexed = {tuple(ix["column_names"]) for ix in inspector.get_indexes("cells")}
    assert ("notebook_id", "ctime") in indexed
