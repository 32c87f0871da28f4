"""The record database models, on SQLite and on PostgreSQL."""

import base64
import os
import pickle
import subprocess
import sys
import textwrap
import warnings
from datetime import datetime, timezone
from decimal import Decimal

import numpy as np
import pytest
from sqlalchemy import LargeBinary, bindparam, inspect, text
from sqlalchemy.exc import IntegrityError

from velmora.storage import models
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


SYSTEM_COST = (models._SCRYPT_N, models._SCRYPT_R, models._SCRYPT_P, models._SALT_BYTES, models._KEY_BYTES)


def planted(n, r, p, salt=16, key=32):
    """A stored hash with the given costs (its key is no password's)."""
    encode = lambda size: base64.b64encode(bytes(size)).decode()  # noqa: E731
    return f"scrypt${n}${r}${p}${encode(salt)}${encode(key)}"


@pytest.fixture
def scrypt_costs(monkeypatch):
    """The costs (n, r, p, salt and key length) of every scrypt run from here on."""
    costs = []
    real = models._scrypt

    def recording(password, salt, n, r, p, length):
        costs.append((n, r, p, len(salt), length))
        return real(password, salt, n, r, p, length)

    monkeypatch.setattr(models, "_scrypt", recording)
    return costs


@pytest.mark.parametrize("stored", [
    planted(1 << 14, 8, 64),        # 64 times the work: seconds per check
    planted(1 << 20, 8, 1),         # 1 GiB of memory
    planted(1 << 14, 1024, 1),
    planted(1 << 16, 8, 1),         # four times the work
    # Within twice the mixing work, but more of another stage: each costs more than twice an ordinary check.
    planted(2, 1, 131072),          # the key derivations around the mixing, which grow with r·p
    planted(2, 65536, 1),
    planted(1 << 13, 2, 16),
    planted(1 << 15, 8, 1),         # twice the memory of the mixing
    planted(1 << 14, 16, 1),
    planted(1 << 15, 1, 8),         # the mixing in more, smaller steps
    planted(3 << 12, 8, 1),         # not a power of two
    planted(1 << 14, 8, 1, key=4096),
    planted(1 << 14, 8, 1, salt=1 << 20),
    planted(1 << 14, 8, 1, key=4),
    "scrypt$16384$8$+1$AAAA$AAAA", "scrypt$16384$8$0$AAAA$AAAA", "scrypt$\u0661\u0666$8$1$AAAA$AAAA",
    "", None, "plain", "md5$abc", "scrypt$16384$8$1$!!$!!", "scrypt$x$8$1$AA==$AA==",
])
def test_a_hash_out_of_bounds_or_damaged_never_verifies_and_costs_one_ordinary_check(scrypt_costs, stored):
    user = User(name="ann", password_hash=stored)
    with pytest.raises(InvalidKey):
        user.verify("plain")
    assert scrypt_costs == [SYSTEM_COST]


@pytest.mark.parametrize("n, r, p", [(1 << 14, 8, 2), (1 << 10, 4, 1), (1 << 15, 4, 1), (1 << 13, 16, 1),
                                     (1 << 15, 1, 1), (2, 16, 1)])
def test_a_hash_within_twice_the_system_cost_is_checked_at_its_own_cost(scrypt_costs, n, r, p):
    # (2**14, 8, 2) is the dearest hash admitted: twice the mixing, in the system's memory.
    salt = os.urandom(16)
    key = models._scrypt("right", salt, n, r, p, 32)
    user = User(name="ann", password_hash=f"scrypt${n}${r}${p}${models._b64(salt)}${models._b64(key)}")
    assert user.verify("right") is True
    with pytest.raises(InvalidKey):
        user.verify("wrong")
    assert scrypt_costs == [(n, r, p, 16, 32)] * 3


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


@pytest.mark.parametrize("data", [
    # What the kernel stores: a run's step results (IDs of 64 bits, the device's numbers, waveforms as text)...
    {"data": [{"step": 0, "task": 2**63 + 5, "values": [0.5, "zero()", None], "iq": [[0.1, -0.2]],
               "population": [np.float64(0.25)], "signal": "state"}]},
    # ... a feedback program's outcome, and labelled values of the standard library.
    {"data": [([4.75e9, 0.5, 2e-8], np.float64(0.125), [0.9, 0.5, 0.5, 0.8])], "x": [np.float32(1.5)],
     "score": 0.7, "when": datetime(2024, 1, 2, tzinfo=timezone.utc), "cost": Decimal("1.5"), "empty": np.empty((0, 3))},
])
def test_what_the_system_stores_in_a_record_reads_back(db_session, reopen, data):
    db_session.add(Record(name="run", data=data))
    stored = reopen().query(Record).one().data
    assert repr(stored) == repr(data)  # the same values of the same types (NumPy scalars and arrays included)


RAN = []


def _mark(text):
    RAN.append(text)


class Planted:
    """Calls code of this module when it is unpickled, as a row that someone else wrote could."""

    def __init__(self, func=_mark, args=("ran",)):
        self.func, self.args = func, args

    def __reduce__(self):
        return self.func, self.args


NOT_KNOWN = "not a type velmora reads by itself"


def refusal(name, place="record 1"):
    return f"refused to load '{name}' from {place}: {NOT_KNOWN}; if you trust it, call velmora.storage.trust({name}) " \
           f"to read it"


@pytest.mark.parametrize("payload, message", [
    (Planted(), refusal(f"{__name__}._mark")),
    (Planted(os.system, ("true",)), refusal("posix.system")),
    (Planted(eval, ("0",)), refusal("builtins.eval")),
    (Planted(getattr, (Decimal, "from_float")),
     f"refused to load 'getattr(<class 'decimal.Decimal'>, 'from_float')' from record 1: {NOT_KNOWN}"),
])
def test_record_data_planted_in_the_database_runs_no_code_when_read(db_session, reopen, payload, message):
    record = Record(name="run", data={"x": 1})
    db_session.add(record)
    db_session.commit()
    pickled = pickle.dumps({"x": payload})  # as another writer would put it there
    db_session.execute(text("UPDATE records SET data = :d").bindparams(bindparam("d", type_=LargeBinary)),
                       {"d": pickled})
    RAN.clear()
    with pytest.raises(pickle.UnpicklingError) as info:
        reopen().query(Record).one().data
    assert str(info.value) == message and RAN == []


def test_record_data_the_reader_refuses_is_stored_and_kept(db_session, reopen):
    db_session.add(Record(name="run", data={"fine": [1.0], "not": Planted()}))
    db_session.commit()
    RAN.clear()
    with pytest.raises(pickle.UnpicklingError) as info:
        reopen().query(Record).one().data
    assert str(info.value) == refusal(f"{__name__}._mark") and RAN == []
    raw = db_session.execute(text("SELECT data FROM records")).scalar_one()
    assert pickle.loads(raw) == {"fine": [1.0], "not": None} and RAN == ["ran"]  # the value as written


def test_a_record_the_reader_refuses_leaves_every_other_record_and_every_query_readable(db_session, reopen):
    db_session.add_all([Record(name="a", data={"x": 1}), Record(name="b", data=Planted()), Record(name="c")])
    db_session.commit()
    RAN.clear()
    session = reopen()
    rows = session.query(Record).order_by(Record.id).all()
    assert [(r.name, r.id) for r in rows] == [("a", 1), ("b", 2), ("c", 3)]
    assert rows[0].data == {"x": 1} and rows[2].data is None
    for _ in range(2):  # the same error each time it is asked for, naming the record, the class and the call
        with pytest.raises(pickle.UnpicklingError) as info:
            rows[1].data
        assert str(info.value) == refusal(f"{__name__}._mark", "record 2")
    assert session.query(Record).filter(Record.data.is_(None)).one().name == "c"
    assert RAN == []


def test_a_record_reads_its_data_once_and_a_new_value_replaces_it(db_session, reopen):
    db_session.add(Record(name="run", data={"x": np.arange(3.0)}))
    session = reopen()
    stored = session.query(Record).one()
    assert stored.data is stored.data  # read once, when first asked for
    replacement = {"y": [1, 2]}
    stored.data = replacement
    assert stored.data is replacement
    session.commit()
    stored = reopen().query(Record).one()
    assert stored.data == replacement



# (each way a session loads a row's columns again: how it comes to see what another session stored)
RELOADS = [
    pytest.param(lambda session, row: session.expire(row), id="the row expired"),
    pytest.param(lambda session, row: session.refresh(row), id="the row refreshed"),
    pytest.param(lambda session, row: session.commit(), id="a commit"),
    pytest.param(lambda session, row: session.rollback(), id="a rollback"),
    pytest.param(lambda session, row: session.query(Record).populate_existing().one(), id="a query that repopulates"),
]


@pytest.mark.parametrize("reload", RELOADS)
def test_a_record_reads_its_data_again_once_its_row_brings_another_sessions_pickle(db_session, db_engine, reload):
    # What a record read is kept only for the very pickle it was read from.
    db_session.add(Record(name="run", data={"x": 1}))
    db_session.commit()
    row = db_session.query(Record).one()
    assert row.data == {"x": 1}
    with Session(db_engine) as other:
        other.query(Record).one().data = {"x": 2}
        other.commit()
    reload(db_session, row)
    assert row.data == {"x": 2}

# Run in a fresh interpreter, so that only what the record's own store and read import is loaded.
STORE_AND_READ = """
    import sys
    {setup}
    from sqlalchemy import create_engine
    from velmora.storage.models import Record, Session, create_tables

    engine = create_engine(sys.argv[1])
    create_tables(engine)
    data = {data}
    with Session(engine) as session:
        session.add(Record(name="run", data=data))
        session.commit()
    with Session(engine) as session:
        back = session.query(Record).one().data
    if repr(back) != repr(data):
        raise SystemExit(f"read back {{back!r}}")
    print(sorted({{name.partition(".")[0] for name in sys.modules}} & {{"h5py", "xarray", "pandas"}}))
"""


@pytest.mark.parametrize("setup, data", [
    ("", "{'x': [1.0, 2.0], 'n': 3, 'name': 'run'}"),
    ("import numpy", "{'x': numpy.arange(3.0), 'population': [numpy.float64(0.25)]}"),
])
def test_storing_and_reading_a_record_loads_no_hdf5_xarray_or_pandas(tmp_path, setup, data):
    script = textwrap.dedent(STORE_AND_READ.format(setup=setup, data=data))
    done = subprocess.run([sys.executable, "-c", script, f"sqlite:///{tmp_path / 'records.db'}"],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout == "[]\n"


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
