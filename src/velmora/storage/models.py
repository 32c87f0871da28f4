"""Stand-in for the outside ORM models module of the record database.

Declarative SQLAlchemy models for the rows the storage helpers and the task kernel read and write:
users and roles, notebooks with their cells and de-duplicated input texts, tags, samples, records,
reports, comments, sample accounts with their types, and the transfers of samples between accounts.
``create_tables(engine)`` creates every table; ``Session`` is SQLAlchemy's ORM session.

Passwords are kept only as a salted scrypt hash and compared in constant time; a user without a
password never verifies. A check costs one scrypt at the system's own cost whatever is stored: a hash
that asks for more than twice that work, a damaged hash or none at all never verifies and costs the
same, so a row planted in the database can neither stall a login nor tell which users have passwords.

A record's ``data`` is stored as its pickle (dill's where pickle cannot write it), so a record is never lost
for what it holds, and read through the checked reader the HDF5 archive also uses (``velmora.storage._plaindata``),
which rebuilds built-in, standard-library, NumPy, pandas and xarray values and the system's result classes from
checked parts, and any other class only once the user has named it with ``velmora.storage.trust``: a row written
by anyone with access to the database runs no code in the processes that read it. A row is loaded without its
data, which is read when it is first asked for, so a record whose data the reader refuses raises its
``pickle.UnpicklingError`` there and leaves every other record, and every query of many rows, readable.
"""

import base64
import hashlib
import hmac
import os
import re
from datetime import datetime, timezone

from sqlalchemy import (
    Column,
    DateTime,
    ForeignKey,
    Index,
    Integer,
    LargeBinary,
    Table,
    Text,
    event,
)
from sqlalchemy.orm import DeclarativeBase, Session, object_session, relationship, synonym

__all__ = [
    "Base",
    "Cell",
    "Comment",
    "InputText",
    "InvalidKey",
    "Notebook",
    "Record",
    "Report",
    "Role",
    "Sample",
    "SampleAccount",
    "SampleAccountType",
    "SampleTransfer",
    "Session",
    "Tag",
    "User",
    "create_tables",
]


class InvalidKey(Exception):
    """A password that does not match the stored one (or a user that has none)."""


def utcnow():
    """The current UTC time without a time zone, as every time column stores it."""
    return datetime.now(timezone.utc).replace(tzinfo=None)


class Base(DeclarativeBase):
    pass


class _Created:
    """Rows that carry their creation time from the moment they are made, before any flush."""

    def __init__(self, **kwargs):
        kwargs.setdefault("ctime", utcnow())
        super().__init__(**kwargs)


def _link_table(name, owner):
    return Table(
        name,
        Base.metadata,
        Column(f"{owner}_id", ForeignKey(f"{owner}s.id", ondelete="CASCADE"), primary_key=True),
        Column("tag_id", ForeignKey("tags.id", ondelete="CASCADE"), primary_key=True),
    )


user_roles = Table(
    "user_roles",
    Base.metadata,
    Column("user_id", ForeignKey("users.id", ondelete="CASCADE"), primary_key=True),
    Column("role_id", ForeignKey("roles.id", ondelete="CASCADE"), primary_key=True),
)
sample_tags = _link_table("sample_tags", "sample")
record_tags = _link_table("record_tags", "record")
report_tags = _link_table("report_tags", "report")
comment_tags = _link_table("comment_tags", "comment")


# scrypt cost: 16 MiB of memory and a few tens of milliseconds per check.
_SCRYPT_N, _SCRYPT_R, _SCRYPT_P = 1 << 14, 8, 1
_SALT_BYTES, _KEY_BYTES = 16, 32
# What a stored hash may ask for, so that its check costs at most twice an ordinary one: each stage of
# scrypt is bounded by the system's own. The mixing (n·r·p block operations, in n·p steps) at most
# twice; its memory (n·r blocks) no more, since on a busy machine twice the memory costs more than
# twice the time; the key derivations before and after it (their work and the buffer between them
# grow with r·p) at most twice. And a salt and key of sane lengths.
_MAX_WORK = 2 * _SCRYPT_N * _SCRYPT_R * _SCRYPT_P
_MAX_STEPS = 2 * _SCRYPT_N * _SCRYPT_P
_MAX_MEMORY = _SCRYPT_N * _SCRYPT_R
_MAX_BLOCKS = 2 * _SCRYPT_R * _SCRYPT_P
_SALT_LENGTHS, _KEY_LENGTHS = range(8, 65), range(16, 65)
_COST = re.compile(r"[1-9][0-9]{0,9}")
# Checked against when the stored hash cannot be: the check then costs what a real one costs.
_UNUSED_SALT = bytes(_SALT_BYTES)


def _b64(data):
    return base64.b64encode(data).decode("ascii")


def _scrypt(password, salt, n, r, p, length):
    return hashlib.scrypt(
        password.encode("utf-8", "surrogatepass"), salt=salt, n=n, r=r, p=p,
        maxmem=2 * 128 * r * (n + p + 2), dklen=length,
    )


def _within_cost(n, r, p):
    """Whether scrypt with these costs takes at most twice the system's own time (see the bounds above)."""
    return n * r * p <= _MAX_WORK and n * p <= _MAX_STEPS and n * r <= _MAX_MEMORY and r * p <= _MAX_BLOCKS


def _checkable(stored):
    """(n, r, p, salt, key) of a stored "scrypt$n$r$p$salt$key" within the bounds, else None."""
    parts = stored.split("$") if isinstance(stored, str) else ()
    if len(parts) != 6 or parts[0] != "scrypt" or not all(_COST.fullmatch(part) for part in parts[1:4]):
        return None
    n, r, p = (int(part) for part in parts[1:4])
    if n < 2 or n & (n - 1) or not _within_cost(n, r, p):
        return None
    try:
        salt, key = base64.b64decode(parts[4], validate=True), base64.b64decode(parts[5], validate=True)
    except ValueError:
        return None
    if len(salt) not in _SALT_LENGTHS or len(key) not in _KEY_LENGTHS:
        return None
    return n, r, p, salt, key


class User(_Created, Base):
    __tablename__ = "users"

    id = Column(Integer, primary_key=True)
    name = Column(Text, nullable=False, unique=True)
    # "scrypt$n$r$p$salt$key" (salt and key in Base64); none for a user that cannot log in.
    password_hash = Column(Text, nullable=True)
    ctime = Column(DateTime, nullable=False, default=utcnow)

    roles = relationship("Role", secondary=user_roles, back_populates="users")

    def setPassword(self, password):
        if not isinstance(password, str):
            raise TypeError(f"password must be str, not {type(password).__name__}")
        salt = os.urandom(_SALT_BYTES)
        key = _scrypt(password, salt, _SCRYPT_N, _SCRYPT_R, _SCRYPT_P, _KEY_BYTES)
        self.password_hash = f"scrypt${_SCRYPT_N}${_SCRYPT_R}${_SCRYPT_P}${_b64(salt)}${_b64(key)}"

    def verify(self, password):
        """True for the right password; raises InvalidKey for any other, or when none is stored."""
        if not isinstance(password, str):
            raise InvalidKey("invalid password")
        checkable = _checkable(self.password_hash)
        given = None
        if checkable is not None:
            n, r, p, salt, key = checkable
            try:
                given = _scrypt(password, salt, n, r, p, len(key))
            except ValueError:  # a combination the library refuses
                pass
        if given is None:
            # No hash, a damaged one, or costs out of bounds: the check costs what a real one does.
            _scrypt(password, _UNUSED_SALT, _SCRYPT_N, _SCRYPT_R, _SCRYPT_P, _KEY_BYTES)
            raise InvalidKey("invalid password")
        if not hmac.compare_digest(given, key):
            raise InvalidKey("invalid password")
        return True

    def __repr__(self):
        return f"User(id={self.id!r}, name={self.name!r})"


class Role(Base):
    __tablename__ = "roles"

    id = Column(Integer, primary_key=True)
    name = Column(Text, nullable=False)

    users = relationship("User", secondary=user_roles, back_populates="roles")


class Notebook(_Created, Base):
    __tablename__ = "notebooks"

    id = Column(Integer, primary_key=True)
    name = Column(Text, nullable=False)
    ctime = Column(DateTime, nullable=False, default=utcnow)
    atime = Column(DateTime, nullable=True)

    cells = relationship("Cell", back_populates="notebook", order_by="Cell.index")


class InputText(Base):
    __tablename__ = "input_texts"

    id = Column(Integer, primary_key=True)
    hash = Column(Text, nullable=False, index=True)
    text_field = Column(Text, nullable=False)

    @staticmethod
    def text_hash(text):
        """SHA-256 hex digest of the text's UTF-8 form."""
        return hashlib.sha256(text.encode("utf-8", "surrogatepass")).hexdigest()

    @property
    def text(self):
        return self.text_field

    @text.setter
    def text(self, value):
        if not isinstance(value, str):
            raise TypeError(f"text must be str, not {type(value).__name__}")
        self.hash = self.text_hash(value)
        self.text_field = value


class Cell(_Created, Base):
    __tablename__ = "cells"
    __table_args__ = (
        Index("ix_cells_notebook_ctime", "notebook_id", "ctime"),
        Index("ix_cells_notebook_index", "notebook_id", "index"),
    )

    id = Column(Integer, primary_key=True)
    notebook_id = Column(Integer, ForeignKey("notebooks.id"), nullable=True)
    input_text_id = Column(Integer, ForeignKey("input_texts.id"), nullable=True)
    index = Column(Integer, nullable=True)
    ctime = Column(DateTime, nullable=False, default=utcnow)
    ftime = Column(DateTime, nullable=True)

    notebook = relationship("Notebook", back_populates="cells")
    input = relationship("InputText")


@event.listens_for(Cell.notebook, "set")
def _join_notebook_session(cell, notebook, _old, _initiator):
    # A cell given a notebook is in that notebook's list at once; it joins the notebook's session
    # with it, so that a flush before the cell is added stores it rather than skipping it.
    session = object_session(notebook) if notebook is not None else None
    if session is not None and object_session(cell) is None:
        session.add(cell)


class Tag(Base):
    __tablename__ = "tags"

    id = Column(Integer, primary_key=True)
    text = Column(Text, nullable=False, unique=True)

    def __repr__(self):
        return f"Tag(id={self.id!r}, text={self.text!r})"


class SampleAccountType(Base):
    __tablename__ = "sample_account_types"

    id = Column(Integer, primary_key=True)
    name = Column(Text, nullable=False, unique=True)


class SampleAccount(Base):
    __tablename__ = "sample_accounts"

    id = Column(Integer, primary_key=True)
    name = Column(Text, nullable=False)
    type_id = Column(Integer, ForeignKey("sample_account_types.id"), nullable=True)

    type = relationship("SampleAccountType")
    samples = relationship("Sample", back_populates="account")


class Sample(_Created, Base):
    __tablename__ = "samples"

    id = Column(Integer, primary_key=True)
    name = Column(Text, nullable=False)
    # Ids are kept as given: the helpers never require the notebook or record to exist.
    notebook_id = Column(Integer, nullable=True)
    record_id = Column(Integer, nullable=True)
    account_id = Column(Integer, ForeignKey("sample_accounts.id"), nullable=True)
    ctime = Column(DateTime, nullable=False, default=utcnow)

    account = relationship("SampleAccount", back_populates="samples")
    tags = relationship("Tag", secondary=sample_tags)


class SampleTransfer(_Created, Base):
    __tablename__ = "sample_transfers"

    id = Column(Integer, primary_key=True)
    sample_id = Column(Integer, ForeignKey("samples.id"), nullable=False)
    debtor_id = Column(Integer, ForeignKey("sample_accounts.id"), nullable=True)
    creditor_id = Column(Integer, ForeignKey("sample_accounts.id"), nullable=True)
    ctime = Column(DateTime, nullable=False, default=utcnow)

    sample = relationship("Sample")
    debtor = relationship("SampleAccount", foreign_keys=[debtor_id])
    creditor = relationship("SampleAccount", foreign_keys=[creditor_id])


def _record_pickler():
    """The pickler of a record's data, from a module of its own that loads neither HDF5 nor xarray (it is
    loaded at the first use): whatever pickle (or, failing it, dill) can write is stored, and a stored pickle
    is read by the checked reader the HDF5 archive also uses."""
    from . import _plaindata

    return _plaindata


class Record(_Created, Base):
    __tablename__ = "records"

    id = Column(Integer, primary_key=True)
    name = Column(Text, nullable=False)
    notebook_id = Column(Integer, nullable=True)
    sample_id = Column(Integer, nullable=True)
    ctime = Column(DateTime, nullable=False, default=utcnow)
    # The pickle of the data, kept as the database holds it; `data` reads it when it is first asked for.
    _data = Column("data", LargeBinary, nullable=True)

    tags = relationship("Tag", secondary=record_tags)

    def _get_data(self):
        pickled = self._data
        if pickled is None:
            return None
        held = self.__dict__.get("_data_read")
        if held is not None and held[0] is pickled:
            return held[1]
        value = _record_pickler().plain_loads(pickled, self._place())
        self.__dict__["_data_read"] = (pickled, value)
        return value

    def _set_data(self, value):
        if value is None:
            self._data = None
            return
        pickled = _record_pickler().plain_dumps(value, None, self._place())
        self._data = pickled
        self.__dict__["_data_read"] = (pickled, value)

    # A row is read without its data: each record's data is read when it is asked for, so that one record
    # whose data cannot be read leaves every other record, and every query of many rows, readable.
    data = synonym("_data", descriptor=property(_get_data, _set_data, doc="The record's data (any picklable value)."))

    def _place(self):
        return "a record" if self.id is None else f"record {self.id}"


class Report(_Created, Base):
    __tablename__ = "reports"

    id = Column(Integer, primary_key=True)
    title = Column(Text, nullable=False, default="")
    content = Column(Text, nullable=False, default="")
    ctime = Column(DateTime, nullable=False, default=utcnow)

    tags = relationship("Tag", secondary=report_tags)
    comments = relationship("Comment", back_populates="report")


class Comment(_Created, Base):
    __tablename__ = "comments"

    id = Column(Integer, primary_key=True)
    text = Column(Text, nullable=False, default="")
    report_id = Column(Integer, ForeignKey("reports.id"), nullable=True)
    user_id = Column(Integer, ForeignKey("users.id"), nullable=True)
    ctime = Column(DateTime, nullable=False, default=utcnow)

    report = relationship("Report", back_populates="comments")
    user = relationship("User")
    tags = relationship("Tag", secondary=comment_tags)


# The key of the PostgreSQL advisory lock that table creation holds (any number no other program takes).
_TABLES_LOCK = 0x76656C6D6F7261


def create_tables(engine):
    """Creates every table that does not exist yet, also while other processes do the same.

    Looking for a table and creating it are two statements, so two processes starting on a new database would both
    find a table missing and one would fail to create it. The whole is one transaction that first takes the database's
    lock for it: SQLite's write lock (``BEGIN IMMEDIATE``: a second process waits, then finds the tables), a
    transaction-scoped advisory lock on PostgreSQL. Other databases get the check and the creation as before."""
    with engine.connect() as connection:
        dialect = connection.dialect.name
        if dialect == "sqlite":
            connection.exec_driver_sql("BEGIN IMMEDIATE")
        elif dialect == "postgresql":
            connection.exec_driver_sql(f"SELECT pg_advisory_xact_lock({_TABLES_LOCK})")
        Base.metadata.create_all(connection)
        connection.commit()
