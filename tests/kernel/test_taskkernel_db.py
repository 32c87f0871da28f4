"""Database sessions and users, on SQLite and on PostgreSQL."""

import uuid

import pytest
from sqlalchemy import event, insert, select
from sqlalchemy.exc import IntegrityError
from sqlalchemy.orm import Session, sessionmaker

from velmora.kernel.taskkernel import taskkernel
from velmora.storage import models
from velmora.storage.models import User, create_tables


@pytest.fixture
def db_kernel(monkeypatch, db_engine):
    """The kernel on this test's database, with the tables made and a process UUID of its own."""
    create_tables(db_engine)
    monkeypatch.setattr(taskkernel, "__eng", db_engine)
    monkeypatch.setattr(taskkernel, "__db", None)
    monkeypatch.setattr(taskkernel, "__uuid", uuid.uuid1())
    return taskkernel


class LoggingSession(Session):
    log = []

    def commit(self):
        self.log.append("commit")
        super().commit()

    def rollback(self):
        self.log.append("rollback")
        super().rollback()

    def close(self):
        self.log.append("close")
        super().close()


@pytest.fixture
def logged(monkeypatch, db_kernel):
    LoggingSession.log = []
    monkeypatch.setattr(db_kernel, "sessionmaker", lambda bind: sessionmaker(bind=bind, class_=LoggingSession))
    return LoggingSession.log


def names(engine):
    with Session(engine) as s:
        return sorted(s.scalars(select(User.name)))


def test_session_commits_a_block_that_ends_normally(logged, db_kernel, db_engine):
    with db_kernel.session() as s:
        assert s.get_bind() is db_engine
        s.add(User(name="ada"))
    assert logged == ["commit", "close"]
    assert names(db_engine) == ["ada"]


@pytest.mark.parametrize("error", [ValueError("boom"), KeyboardInterrupt()])
def test_session_rolls_back_and_reraises_whatever_the_block_raises(logged, db_kernel, db_engine, error):
    with pytest.raises(type(error)) as info:
        with db_kernel.session() as s:
            s.add(User(name="ada"))
            s.flush()
            raise error
    assert info.value is error
    assert logged == ["rollback", "close"]
    assert names(db_engine) == []


def test_session_rolls_back_a_failed_commit(logged, db_kernel, db_engine):
    with db_kernel.session() as s:
        s.add(User(name="ada"))
    with pytest.raises(IntegrityError):
        with db_kernel.session() as s:
            s.add(User(name="ada"))
    assert logged == ["commit", "close", "commit", "rollback", "close"]


def test_every_session_call_is_a_new_session_bound_to_the_current_engine(db_kernel, db_engine):
    first, second = db_kernel.session(), db_kernel.session()
    assert first is not second
    with first as a, second as b:
        assert a is not b and a.get_bind() is b.get_bind() is db_engine


def test_db_is_one_long_lived_session(db_kernel, db_engine):
    s = db_kernel.db()
    assert s is db_kernel.db() and s.get_bind() is db_engine
    s.close()


def _system_password(kernel):
    return str(kernel.__dict__["__uuid"])


def test_system_user_is_made_once_and_found_afterwards(db_kernel, db_engine):
    first = db_kernel.verify_user("OVERSEER", _system_password(db_kernel))
    second = db_kernel.verify_user(username="OVERSEER", password=_system_password(db_kernel))
    assert first.name == second.name == "OVERSEER" and first.id == second.id
    assert first.password_hash is None
    assert names(db_engine) == ["OVERSEER"]


def test_system_user_made_by_another_process_meanwhile_is_found(db_kernel, db_engine):
    """The other process's row lands between the kernel's lookup and its insert."""
    other = {}

    def before_flush(session, *_):
        if not other:
            with db_engine.begin() as conn:
                other["id"] = conn.execute(insert(User).values(name="OVERSEER", ctime=User().ctime)).inserted_primary_key[0]

    event.listen(Session, "before_flush", before_flush)
    try:
        row = db_kernel.verify_user("OVERSEER", _system_password(db_kernel))
    finally:
        event.remove(Session, "before_flush", before_flush)
    assert row.id == other["id"] and names(db_engine) == ["OVERSEER"]


def test_ordinary_users_are_checked_by_their_password(db_kernel, db_engine):
    with Session(db_engine) as s:
        user = User(name="ada")
        user.setPassword("s3cret")
        s.add(user)
        s.commit()
    assert db_kernel.verify_user("ada", "s3cret").name == "ada"


@pytest.mark.parametrize("make_system, username, password, text", [
    (False, "bob", "x", "User not found"),
    (False, "ada", "wrong", "Wrong password"),
    (False, "OVERSEER", "not the uuid", "User not found"),
    (True, "OVERSEER", "not the uuid", "Wrong password"),
    (True, "OVERSEER", "12345678-1234-1234-1234-123456789abc", "Wrong password"),
])
def test_verify_user_refusals(db_kernel, db_engine, make_system, username, password, text):
    with Session(db_engine) as s:
        user = User(name="ada")
        user.setPassword("s3cret")
        s.add(user)
        s.commit()
    if make_system:
        db_kernel.verify_user("OVERSEER", _system_password(db_kernel))
    with pytest.raises(ValueError) as info:
        db_kernel.verify_user(username, password)
    assert str(info.value) == text


PLANTED = "scrypt$16384$8$64$" + "A" * 22 + "==$" + "A" * 43 + "="  # 64 times the system's work


@pytest.mark.parametrize("username, password, stored, text", [
    ("bob", "s3cret", None, "User not found"),
    ("OVERSEER", "not the uuid", None, "User not found"),
    ("ada", "wrong", None, "Wrong password"),
    ("ada", "s3cret", PLANTED, "Wrong password"),
])
def test_every_refusal_costs_one_ordinary_password_check(db_kernel, db_engine, monkeypatch, username, password, stored,
                                                         text):
    # An unknown name has the password checked against a hash nobody knows, so that its answer takes as long as a
    # wrong password's and its timing does not tell which names exist; a stored hash that asks for more than a
    # small multiple of the system's own cost is not checked at that cost.
    with Session(db_engine) as s:
        user = User(name="ada")
        user.setPassword("s3cret")
        user.password_hash = stored or user.password_hash
        s.add(user)
        s.commit()
    with pytest.raises(ValueError):
        db_kernel.verify_user("nobody", "first")  # the first call makes the hash nobody knows
    costs = []
    real = models._scrypt
    monkeypatch.setattr(models, "_scrypt", lambda pw, salt, n, r, p, length: costs.append((n, r, p)) or
                        real(pw, salt, n, r, p, length))
    with pytest.raises(ValueError) as info:
        db_kernel.verify_user(username, password)
    assert str(info.value) == text and costs == [(models._SCRYPT_N, models._SCRYPT_R, models._SCRYPT_P)]


@pytest.mark.parametrize("args, text", [
    (("OVERSEER", uuid.uuid1()), "Argument 'password' has incorrect type (expected str, got UUID)"),
    ((b"ada", "x"), "Argument 'username' has incorrect type (expected str, got bytes)"),
])
def test_verify_user_checks_types_before_touching_the_database(monkeypatch, args, text):
    monkeypatch.setattr(taskkernel, "__eng", None)
    with pytest.raises(TypeError) as info:
        taskkernel.verify_user(*args)
    assert str(info.value) == text
