"""Database sessions and users, on SQLite and on PostgreSQL."""

import json
import os
import pathlib
import sqlite3
import subprocess
import sys
import uuid

import git
import pytest
from sqlalchemy import create_engine, event, insert, select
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


def test_each_session_comes_from_the_engine_and_factory_maker_the_kernel_holds_at_the_time(
        monkeypatch, db_kernel, db_engine, tmp_path):
    other = create_engine(f"sqlite:///{tmp_path / 'other.db'}")
    create_tables(other)
    logging_maker = lambda bind: sessionmaker(bind=bind, class_=LoggingSession)  # noqa: E731
    turns = [(db_engine, sessionmaker), (other, sessionmaker), (db_engine, sessionmaker),
             (db_engine, logging_maker), (other, logging_maker), (other, sessionmaker)]
    seen = []
    try:
        for engine, maker in turns:
            monkeypatch.setattr(db_kernel, "__eng", engine)
            monkeypatch.setattr(db_kernel, "sessionmaker", maker)
            with db_kernel.session() as s:
                s.add(User(name=f"user{len(seen)}"))
                seen.append((s.get_bind() is engine, isinstance(s, LoggingSession)))
    finally:
        other.dispose()
    assert seen == [(True, False), (True, False), (True, False), (True, True), (True, True), (True, False)]
    assert names(db_engine) == ["user0", "user2", "user3"]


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


# --- SQLite files: the journal mode is set only on a file start-up creates ------------------------------------------

OTHER_UID = 12345


def rollback_journal(path):
    """A database file made before start-up by its owner, in the rollback-journal mode SQLite makes it in."""
    with sqlite3.connect(path) as conn:
        conn.execute("CREATE TABLE made_before (x)")
    conn.close()


# (how the database file is there before start-up, the journal mode it has after start-up and a stored record)
JOURNALS = [
    pytest.param(lambda path: None, "wal", id="made by start-up"),
    pytest.param(lambda path: path.touch(), "delete", id="an empty file made before"),
    pytest.param(rollback_journal, "delete", id="a database made before"),
]


@pytest.mark.parametrize("make, journal", JOURNALS)
def test_the_journal_mode_is_set_only_on_a_database_file_start_up_creates(scenario, tmp_path, make, journal):
    path = tmp_path / "lab.db"
    make(path)
    done = scenario("""
        task = kernel.exec(CIRCUITS[:1], no_record=False)
        check(end_of(task) is None)
        with kernel.__dict__["__eng"].connect() as conn:
            pragmas = [conn.exec_driver_sql(f"PRAGMA {name}").scalar() for name in ("synchronous", "busy_timeout")]
        report(stored=len(record_of(task)["data"]), pragmas=pragmas)
    """, url=f"sqlite:///{path}")
    assert done.values == {"stored": 1, "pragmas": [2, 60000]}
    with sqlite3.connect(path) as conn:
        assert conn.execute("PRAGMA journal_mode").fetchone()[0] == journal
    conn.close()


READ_ONLY_COLLEAGUE = """
    # This process keeps its user (root) but gives up the rights that let it write what is not its own: the
    # database and its folder are another user's, which it may only read, as a colleague.
    import ctypes
    class Header(ctypes.Structure):
        _fields_ = [("version", ctypes.c_uint32), ("pid", ctypes.c_int)]
    class Data(ctypes.Structure):
        _fields_ = [("effective", ctypes.c_uint32), ("permitted", ctypes.c_uint32), ("inheritable", ctypes.c_uint32)]
    libc = ctypes.CDLL(None, use_errno=True)
    check(libc.capset(ctypes.byref(Header(0x20080522, 0)), (Data * 2)()) == 0, "capset")
    try:
        open(DB, "ab").close()
    except PermissionError:
        pass
    else:
        raise AssertionError("the database can still be written")
    kernel.bootstrap(executor, url=URL, data_path=DATA)
    with kernel.session() as s:
        rows = [(r.id, r.data) for r in s.query(Record).order_by(Record.id)]
    report(rows=rows)
"""


@pytest.mark.skipif(os.geteuid() != 0, reason="giving the database to another user needs root")
@pytest.mark.parametrize("make", [lambda path: path.touch(), rollback_journal], ids=["empty file", "database"])
def test_a_colleague_who_may_only_read_a_database_made_before_start_up_reads_it(scenario, tmp_path, make):
    lab = tmp_path / "lab"
    lab.mkdir()
    path = lab / "lab.db"
    make(path)
    url = f"sqlite:///{path}"
    done = scenario("""
        task = kernel.exec(CIRCUITS[:2], no_record=False)
        check(end_of(task) is None)
        report(record=[task.record_id, record_of(task)])
    """, url=url)
    kernel_db_files = sorted(p.name for p in lab.iterdir())
    for item in (lab, *lab.iterdir()):
        os.chown(item, OTHER_UID, -1)
        item.chmod(0o755 if item.is_dir() else 0o644)
    read = scenario(READ_ONLY_COLLEAGUE.replace("DB", repr(str(path))), url=url, start=False)
    assert read.values["rows"] == [done.values["record"]]
    assert kernel_db_files == ["lab.db"] and sorted(p.name for p in lab.iterdir()) == ["lab.db"]


# --- several processes starting at once on a new data folder and database --------------------------------------------

# Forks copies of this interpreter, which has loaded the kernel, and lets them all start it at the same moment on the
# data folder, database URL and repositories each round names; prints each round's outcomes, "ok" or the error. Every
# wait is bounded: a round ends at most ROUND_BOUND seconds after it starts and all of them by the budget given, a
# child that has not answered by then is killed, and every child is reaped; a child ends with this process however
# that ends, and never writes to its output, which the test reads to its end.
START_TOGETHER = """
import ctypes, json, os, select, signal, sys, time

from velmora.kernel.simulator import SimulatedExecutor
from velmora.kernel.taskkernel import taskkernel as kernel

ROUND_BOUND = 120
PR_SET_PDEATHSIG = 1


def child(go, answer_to, data, url, repositories):
    answer = "ok"
    try:
        if ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL) != 0:
            raise OSError(ctypes.get_errno(), "prctl(PR_SET_PDEATHSIG)")
        quiet = os.open(os.devnull, os.O_WRONLY)
        os.dup2(quiet, 1)
        if os.read(go, 1):
            kernel.bootstrap(SimulatedExecutor({}), url=url, data_path=data, repositories=repositories)
        else:
            answer = "never told to start"
    except BaseException as exc:
        answer = f"{type(exc).__name__}: {exc}"
    finally:
        try:
            os.write(answer_to, answer.encode()[:4000])
        finally:
            os._exit(0)


def start_together(processes, data, url, repositories, budget_end):
    if time.monotonic() >= budget_end:
        return ["not started: the rounds before took the whole budget"] * processes
    go, start = os.pipe()
    children = {}
    for _ in range(processes):
        read, write = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(start)
            os.close(read)
            child(go, write, data, url, repositories)
        os.close(write)
        children[read] = pid
    os.close(go)
    os.write(start, b"x" * processes)
    os.close(start)
    deadline = min(time.monotonic() + ROUND_BOUND, budget_end)
    answers = dict.fromkeys(children, b"")
    waiting = set(children)
    while waiting and (left := deadline - time.monotonic()) > 0:
        for fd in select.select(list(waiting), [], [], left)[0]:
            chunk = os.read(fd, 4096)
            answers[fd] += chunk
            if not chunk:
                waiting.discard(fd)
    outcomes = []
    for fd, pid in children.items():
        os.close(fd)
        if fd in waiting:
            os.kill(pid, signal.SIGKILL)
        status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
        outcomes.append(answers[fd].decode() or
                        ("no answer within the round's bound" if fd in waiting else f"no answer (exit {status})"))
    return outcomes


processes, budget, rounds = json.loads(sys.argv[1])
budget_end = time.monotonic() + budget
print(json.dumps([start_together(processes, *one, budget_end) for one in rounds]))
"""

STARTING_PROCESSES = 8
STARTING_ROUNDS = 16


@pytest.fixture
def fresh_databases(request, tmp_path):
    """`fresh_databases(kind, n)`: the URLs of n new databases of the kind ("sqlite": None, the default file in a new
    data folder; "postgresql": a new schema of its own on the test server, dropped after the test)."""
    schemas = []

    def make(kind, n):
        if kind == "sqlite":
            return [None] * n
        server = request.getfixturevalue("postgres_server")
        urls = []
        with server.connect() as conn:
            for _ in range(n):
                schemas.append(f"t_{uuid.uuid4().hex[:16]}")
                conn.execute(f"CREATE SCHEMA {schemas[-1]}")
                urls.append(server.url(schemas[-1]))
        return urls

    yield make
    if schemas:
        with request.getfixturevalue("postgres_server").connect() as conn:
            conn.execute("SET lock_timeout = '5s'")
            for schema in schemas:
                conn.execute(f"DROP SCHEMA {schema} CASCADE")


@pytest.mark.timeout(600)
@pytest.mark.parametrize("kind", ["sqlite", "postgresql"])
def test_processes_starting_together_on_a_new_data_folder_all_start(tmp_path, fresh_databases, kind):
    # Each makes the data folder, the database's tables (SQLite: the file, in write-ahead-log mode), the repository's
    # mirror and the system user, unless another has made it a moment before: each finds what another made.
    work = tmp_path / "work"
    subprocess.run(["git", "init", "-q", str(work)], check=True, timeout=60)
    subprocess.run(["git", "-C", str(work), "-c", "user.name=Tester", "-c", "user.email=tester@example.com", "commit",
                    "-q", "--allow-empty", "-m", "first"], check=True, timeout=60)
    rounds = [(str(tmp_path / f"data{i}"), url, {"proj": str(work)})
              for i, url in enumerate(fresh_databases(kind, STARTING_ROUNDS))]
    done = subprocess.run([sys.executable, "-c", START_TOGETHER, json.dumps([STARTING_PROCESSES, 480, rounds])],
                          capture_output=True, text=True, timeout=540, cwd=tmp_path,
                          env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), HOME=str(tmp_path)))
    assert done.returncode == 0, done.stderr
    outcomes = json.loads(done.stdout.splitlines()[-1])
    assert outcomes == [["ok"] * STARTING_PROCESSES] * STARTING_ROUNDS
    for data, url, _ in rounds:
        engine = create_engine(url or f"sqlite:///{data}/tidemark.db")
        try:
            assert names(engine) == ["OVERSEER"]
            if kind == "sqlite":
                with engine.connect() as conn:
                    assert conn.exec_driver_sql("PRAGMA journal_mode").scalar() == "wal"
        finally:
            engine.dispose()
        mirror, = pathlib.Path(data, "repositories").iterdir()
        assert git.Repo(mirror).remotes.origin.url == str(work)
