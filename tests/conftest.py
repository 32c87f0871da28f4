"""Shared fixtures: a throwaway PostgreSQL server, and databases on SQLite and on that server; the
process-level end of a test that outlives its time limit; the interpreter's own handling of Ctrl-C, also in a
run started with SIGINT ignored; the task factory's applications kept apart per test module.

Every test that asks for ``db_url``, ``db_engine`` or ``db_session`` runs twice: once on an SQLite
file of its own and once on the PostgreSQL server, in a schema of its own that is dropped after
the test. The server (Debian's PostgreSQL, a new cluster in a temporary folder, listening on
127.0.0.1 only, with a random password) is started on first use and stopped after the session.
When it cannot be started the tests that need it fail; they are never skipped.

It also makes the reader of the sources (source_tree.py, beside this file) importable as `source_tree`.
"""

import faulthandler
import glob
import importlib.util
import os
import pwd
import re
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
from dataclasses import dataclass
from pathlib import Path

import pytest

if "source_tree" not in sys.modules:
    _spec = importlib.util.spec_from_file_location("source_tree", os.path.join(os.path.dirname(__file__), "source_tree.py"))
    _module = importlib.util.module_from_spec(_spec)
    sys.modules["source_tree"] = _module
    _spec.loader.exec_module(_module)

PG_USER = "velmora"
PG_DATABASE = "velmora"


@dataclass(frozen=True)
class PostgresServer:
    host: str
    port: int
    user: str
    password: str
    database: str

    def url(self, schema=None):
        """The SQLAlchemy URL of the test database, with `schema` first on the search path."""
        from sqlalchemy.engine import URL

        query = {"options": f"-csearch_path={schema}"} if schema else {}
        return URL.create(
            "postgresql+psycopg", username=self.user, password=self.password, host=self.host,
            port=self.port, database=self.database, query=query,
        ).render_as_string(hide_password=False)

    def connect(self, database=None):
        """A plain autocommit connection, for setting up and tearing down."""
        import psycopg

        return psycopg.connect(
            host=self.host, port=self.port, user=self.user, password=self.password,
            dbname=database or self.database, autocommit=True, connect_timeout=10,
        )


def _pg_bindir():
    found = glob.glob("/usr/lib/postgresql/*/bin/initdb")
    if not found:
        return None

    def version(path):
        return [int(part) for part in re.findall(r"\d+", path.split("/")[3])]

    return os.path.dirname(max(found, key=version))


def _free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class _Cluster:
    """A PostgreSQL cluster in a temporary folder; run as the `postgres` user when we are root."""

    def __init__(self, bindir):
        self.bindir = bindir
        self.base = tempfile.mkdtemp(prefix="velmora-pg-")
        self.data = os.path.join(self.base, "data")
        self.log = os.path.join(self.base, "server.log")
        self.as_root = os.geteuid() == 0
        if self.as_root:
            owner = pwd.getpwnam("postgres")
            os.chown(self.base, owner.pw_uid, owner.pw_gid)
            self._owner = owner

    def run(self, *args):
        cmd = [os.path.join(self.bindir, args[0]), *args[1:]]
        if self.as_root:
            cmd = ["runuser", "-u", "postgres", "--", *cmd]
        # The server is not ours to check: it runs without the runtime the sanitizer run preloads.
        env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
        return subprocess.run(cmd, capture_output=True, text=True, timeout=120, cwd=self.base, env=env)

    def init(self, password):
        pwfile = os.path.join(self.base, "pwfile")
        fd = os.open(pwfile, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(password + "\n")
        if self.as_root:
            os.chown(pwfile, self._owner.pw_uid, self._owner.pw_gid)
        try:
            return self.run("initdb", "-D", self.data, "-U", PG_USER, f"--pwfile={pwfile}", "-A", "scram-sha-256",
                            "-E", "UTF8", "--no-locale", "--no-sync")
        finally:
            os.unlink(pwfile)

    def start(self, port):
        options = (f"-c listen_addresses=127.0.0.1 -p {port} -k {self.base} "
                   "-c fsync=off -c synchronous_commit=off -c full_page_writes=off")
        return self.run("pg_ctl", "-D", self.data, "-l", self.log, "-o", options, "-w", "-t", "60", "start")

    def stop(self):
        self.run("pg_ctl", "-D", self.data, "-m", "immediate", "-w", "stop")

    def log_text(self):
        try:
            with open(self.log) as f:
                return f.read()[-4000:]
        except OSError:
            return ""

    def remove(self):
        shutil.rmtree(self.base, ignore_errors=True)


def _start_server():
    """Starts a cluster and answers (cluster, server), or (cluster or None, error text)."""
    bindir = _pg_bindir()
    if bindir is None:
        return None, "no PostgreSQL found under /usr/lib/postgresql/*/bin (install the 'postgresql' package)"
    if os.geteuid() == 0:
        try:
            pwd.getpwnam("postgres")
        except KeyError:
            return None, "running as root, but there is no 'postgres' user to run the server as"
    cluster = _Cluster(bindir)
    password = secrets.token_urlsafe(24)
    done = cluster.init(password)
    if done.returncode != 0:
        return cluster, f"initdb failed:\n{done.stdout}\n{done.stderr}"
    for _ in range(5):  # another process may take the chosen port before the server binds it
        port = _free_port()
        done = cluster.start(port)
        if done.returncode == 0 or "could not bind" not in cluster.log_text():
            break
    if done.returncode != 0:
        return cluster, f"pg_ctl start failed:\n{done.stdout}\n{done.stderr}\n{cluster.log_text()}"
    server = PostgresServer("127.0.0.1", port, PG_USER, password, PG_DATABASE)
    try:
        with server.connect(database="postgres") as conn:
            conn.execute(f'CREATE DATABASE "{PG_DATABASE}"')
    except Exception as exc:  # noqa: BLE001 - reported as the failure below
        cluster.stop()
        return cluster, f"cannot connect to the started server: {exc!r}\n{cluster.log_text()}"
    return cluster, server


@pytest.fixture(scope="session")
def postgres_server():
    """The throwaway PostgreSQL server of this test session (a `PostgresServer`)."""
    cluster, server = _start_server()
    if not isinstance(server, PostgresServer):
        if cluster is not None:
            cluster.remove()
        pytest.fail(f"cannot start the PostgreSQL test server: {server}", pytrace=False)
    try:
        yield server
    finally:
        cluster.stop()
        cluster.remove()


@pytest.fixture(params=["sqlite", "postgresql"])
def db_url(request, tmp_path):
    """The URL of an empty database of this test's own: an SQLite file, or a PostgreSQL schema."""
    if request.param == "sqlite":
        yield f"sqlite:///{tmp_path / 'test.db'}"
        return
    server = request.getfixturevalue("postgres_server")
    schema = f"t_{secrets.token_hex(8)}"
    with server.connect() as conn:
        conn.execute(f"CREATE SCHEMA {schema}")
    yield server.url(schema)
    try:
        with server.connect() as conn:
            # A connection the test left open must not hang the run; the cluster goes anyway.
            conn.execute("SET lock_timeout = '5s'")
            conn.execute(f"DROP SCHEMA {schema} CASCADE")
    except Exception:  # noqa: BLE001
        pass


@pytest.fixture
def db_engine(db_url):
    """An engine on this test's database; disposed after the test."""
    from sqlalchemy import create_engine

    engine = create_engine(db_url)
    yield engine
    engine.dispose()


@pytest.fixture
def db_session(db_engine):
    """A session on this test's database with every model table created; closed after the test."""
    from velmora.storage.models import Session, create_tables

    create_tables(db_engine)
    session = Session(db_engine)
    yield session
    session.close()


# -- time limits ----------------------------------------------------------------------------------------------------
#
# pytest-timeout gives every test a time limit (pyproject.toml) and fails a test that outlives it by raising from a
# SIGALRM handler in the main thread. That handler is Python code: it never runs while the main thread waits in C++
# without looking for signals, nor while any thread loops in C++ holding the interpreter lock. For those hangs,
# faulthandler's watchdog, a plain C thread that needs no interpreter lock, writes the stacks of every thread (the
# main thread's names the test) to the terminal and ends the process: `SIGNAL_GRACE` seconds after the limit when the
# handler has not run by then, `TEARDOWN_GRACE` seconds after it ran or after the test failed otherwise, which leaves
# a failed test time to tear down.

SIGNAL_GRACE = 10.0
TEARDOWN_GRACE = 30.0
_terminal_fd = None


def _end_process_after(seconds):
    faulthandler.dump_traceback_later(seconds, exit=True, file=_terminal_fd)


def pytest_configure(config):
    global _terminal_fd
    _terminal_fd = os.dup(sys.__stderr__.fileno())  # the terminal, not the file a test's output is captured in
    _handle_sigint_as_the_interpreter_does()


# -- Ctrl-C -----------------------------------------------------------------------------------------------------------
#
# The tests of Ctrl-C rely on the interpreter's own handling of SIGINT, in this process and in the child interpreters
# it starts. A run started in the background by a non-interactive shell (`sh -c 'scripts/test &'`) inherits SIGINT
# ignored, as POSIX has it; the interpreter then installs no handler, a SIGINT never arrives and
# `_thread.interrupt_main()` does nothing. Such a run gets the interpreter's handler, which its children then get too.


def _handle_sigint_as_the_interpreter_does():
    if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
        signal.signal(signal.SIGINT, signal.default_int_handler)


def pytest_unconfigure(config):
    global _terminal_fd
    faulthandler.cancel_dump_traceback_later()
    if _terminal_fd is not None:
        os.close(_terminal_fd)
        _terminal_fd = None


@pytest.hookimpl(optionalhook=True, hookwrapper=True)
def pytest_timeout_set_timer(item, settings):
    _end_process_after(settings.timeout + SIGNAL_GRACE)
    yield  # the plugin arms its own timer
    handler = signal.getsignal(signal.SIGALRM)
    if callable(handler):

        def timed_out(signum, frame):
            __tracebackhide__ = True
            _end_process_after(TEARDOWN_GRACE)
            handler(signum, frame)

        signal.signal(signal.SIGALRM, timed_out)


@pytest.hookimpl(optionalhook=True)
def pytest_timeout_cancel_timer(item):
    faulthandler.cancel_dump_traceback_later()


@pytest.hookimpl(trylast=True)
def pytest_exception_interact(node, call, report):
    # An error in any phase of a test stops its timers (so that a debugger can take over); without a debugger,
    # what remains of the test still ends within `TEARDOWN_GRACE` seconds, or the process does.
    if isinstance(node, pytest.Item) and not node.config.getoption("usepdb", False):
        _end_process_after(TEARDOWN_GRACE)
        # Named here, as the stacks of a hang in its tear-down may not name it.
        os.write(_terminal_fd, f"\n{node.nodeid}: {report.when} failed\n".encode())


# -- the task factory's applications ----------------------------------------------------------------------------------

TESTS = Path(__file__).resolve().parent


def _defined_in_tests(cls):
    path = getattr(sys.modules.get(cls.__module__), "__file__", None)
    return path is not None and Path(path).resolve().is_relative_to(TESTS)


@pytest.fixture(scope="module", autouse=True)
def _own_task_applications(request):
    """The task factory finds an application named by text among the task classes defined so far, by class name,
    and every test module defines its own at collection, before the first test runs. While a module's tests run,
    the factory knows the package's applications and that module's, none of another test module's; the classes
    its tests define are forgotten after it."""
    taskmod = sys.modules.get("velmora.kernel.taskkernel.task")
    saved = None
    if taskmod is not None:
        apps = taskmod._apps
        saved = dict(apps)
        for name, cls in saved.items():
            if _defined_in_tests(cls) and cls.__module__ != request.module.__name__:
                del apps[name]
        for cls in vars(request.module).values():
            if isinstance(cls, type) and issubclass(cls, taskmod.Task) and cls.__module__ == request.module.__name__:
                apps[cls.__name__] = cls
    yield
    taskmod = sys.modules.get("velmora.kernel.taskkernel.task")
    if taskmod is None:
        return
    apps = taskmod._apps
    if saved is None:  # the module brought the task factory in itself
        saved = {name: cls for name, cls in apps.items() if not _defined_in_tests(cls)}
    apps.clear()
    apps.update(saved)
