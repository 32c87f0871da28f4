"""Repository mirrors: tracking, head reads, fetching on demand, concurrent callers, and what a mirror must be
before git runs in it."""

import grp
import hashlib
import os
import shlex
import shutil
import stat
import subprocess
import sys
import threading
import time
from pathlib import Path

import git
import pytest
from lab_users import MEMBER, OUTSIDER, as_root, lab_group

from velmora.storage import repotrack

GIT = ["git", "-c", "user.name=Tester", "-c", "user.email=tester@example.com", "-c", "init.defaultBranch=main"]


def run_git(where, *args):
    out = subprocess.run([*GIT, *args], cwd=where, check=True, capture_output=True, text=True, timeout=60)
    return out.stdout.strip()


def commit(where, message="change"):
    run_git(where, "commit", "--allow-empty", "-q", "-m", message)
    return run_git(where, "rev-parse", "HEAD")


def make_repo(where):
    where.mkdir(parents=True)
    run_git(where, "init", "-q")
    commit(where, "first")
    return where


def mirror_dir(mirrors, name, url):
    return mirrors / f"{name}_{hashlib.md5(url.encode('utf-8')).hexdigest()}.git"


def holds(repo, sha):
    try:
        repo.commit(sha)
    except Exception:
        return False
    return True


@pytest.fixture(autouse=True)
def own_cwd(tmp_path, monkeypatch):
    """GitPython runs a command whose directory is unusable in the current directory: keep that a scratch one."""
    monkeypatch.chdir(tmp_path)


@pytest.fixture
def work(tmp_path):
    return make_repo(tmp_path / "work")


@pytest.fixture
def mirrors(tmp_path):
    return tmp_path / "repositories"


@pytest.fixture
def fetches(monkeypatch):
    """Every git fetch run through GitPython, as (directory it ran in, command line)."""
    log = []
    execute = git.cmd.Git.execute

    def logged(self, command, *args, **kwargs):
        if "fetch" in command[:3]:
            log.append((self._working_dir, list(command)))
        return execute(self, command, *args, **kwargs)

    monkeypatch.setattr(git.cmd.Git, "execute", logged)
    return log


# --- tracking -----------------------------------------------------------------------------------


@pytest.mark.parametrize("folder", ["work", "wörk ünïcode"])
def test_track_creates_a_fetched_bare_mirror_named_by_the_url(tmp_path, mirrors, fetches, folder):
    url = str(make_repo(tmp_path / folder))
    head = run_git(url, "rev-parse", "HEAD")

    repo, mirror, returned_url = repotrack.track_repository("proj", url, mirrors)

    assert returned_url is url
    assert repo.working_tree_dir == url
    assert Path(mirror.git_dir) == mirror_dir(mirrors, "proj", url)
    assert mirror.bare
    assert [(r.name, r.url) for r in mirror.remotes] == [("origin", url)]
    assert len(fetches) == 1
    assert holds(mirror, head)


def test_tracking_again_opens_the_existing_mirror_without_fetching(work, mirrors, fetches):
    first = repotrack.track_repository("proj", str(work), mirrors)
    second = repotrack.track_repository("proj", str(work), mirrors)

    assert second[1].git_dir == first[1].git_dir
    assert len(fetches) == 1
    assert len(list(mirrors.iterdir())) == 1


@pytest.mark.parametrize(
    "second_name, second_url",
    [("proj", "other"), ("again", "work")],
    ids=["one name, two urls", "two names, one url"],
)
def test_separate_mirrors_per_name_and_url(tmp_path, mirrors, second_name, second_url):
    make_repo(tmp_path / "work")
    make_repo(tmp_path / "other")
    a = repotrack.track_repository("proj", str(tmp_path / "work"), mirrors)
    b = repotrack.track_repository(second_name, str(tmp_path / second_url), mirrors)

    assert a[1].git_dir != b[1].git_dir
    assert sorted(p.name for p in mirrors.iterdir()) == sorted(
        [mirror_dir(mirrors, "proj", str(tmp_path / "work")).name,
         mirror_dir(mirrors, second_name, str(tmp_path / second_url)).name]
    )


def test_half_made_mirror_gets_its_origin_and_is_fetched(work, mirrors, fetches):
    url = str(work)
    half = git.Repo.init(mirror_dir(mirrors, "proj", url), bare=True, mkdir=True)
    assert not half.remotes

    _, mirror, _ = repotrack.track_repository("proj", url, mirrors)

    assert [(r.name, r.url) for r in mirror.remotes] == [("origin", url)]
    assert len(fetches) == 1
    assert holds(mirror, run_git(work, "rev-parse", "HEAD"))


def test_relative_url_mirror_follows_the_absolute_repository(work, mirrors):
    # The mirror's fetches run inside the mirror, so a relative URL would name another directory.
    repo, mirror, url = repotrack.track_repository("proj", "work", mirrors)

    assert url == "work"
    assert mirror_dir(mirrors, "proj", "work").is_dir()
    assert mirror.remote("origin").url == str(work)
    new = commit(work)
    assert repotrack.get_heads_of_repositories({"proj": (repo, mirror, url)}) == {"proj": (new, "work")}
    assert holds(mirror, new)


@pytest.mark.parametrize("name", ["a/b", "../escape", "/abs", "a\0b", "\0"])
def test_names_that_could_leave_the_mirrors_directory_are_refused(work, mirrors, name):
    with pytest.raises(ValueError) as info:
        repotrack.track_repository(name, str(work), mirrors)
    assert str(info.value) == f"invalid repository name {name!r}: it must not contain a path separator or a null byte"
    assert not mirrors.exists()
    assert [p.name for p in work.parent.iterdir()] == [work.name]  # nothing made in the current folder


@pytest.mark.parametrize("name", ["..", "v1..2", "."])
def test_dots_inside_a_name_stay_inside_the_mirrors_directory(work, mirrors, name):
    _, mirror, _ = repotrack.track_repository(name, str(work), mirrors)
    assert Path(mirror.git_dir) == mirror_dir(mirrors, name, str(work))
    assert [p.name for p in mirrors.iterdir()] == [mirror_dir(mirrors, name, str(work)).name]


@pytest.mark.parametrize(
    "args",
    [
        lambda work, mirrors: ("proj", str(work) + "\0.x", mirrors),
        lambda work, mirrors: ("proj", str(work), Path(str(mirrors) + "\0.x")),
    ],
    ids=["url", "path"],
)
def test_a_null_byte_in_a_path_is_refused(work, mirrors, args):
    with pytest.raises(ValueError) as info:
        repotrack.track_repository(*args(work, mirrors))
    assert str(info.value) == "embedded null byte"
    assert not mirrors.exists()
    assert [p.name for p in work.parent.iterdir()] == [work.name]


def test_the_mirror_must_lie_directly_in_the_mirrors_folder(tmp_path, work, mirrors):
    class Elsewhere(type(mirrors)):
        def __truediv__(self, leaf):
            return tmp_path / "elsewhere" / leaf

    folder = Elsewhere(mirrors)
    with pytest.raises(ValueError) as info:
        repotrack.track_repository("proj", str(work), folder)
    assert str(info.value) == (f"mirror path {tmp_path / 'elsewhere' / mirror_dir(mirrors, 'proj', str(work)).name!r} "
                               f"does not lie directly in the mirrors folder {folder!r}")
    assert not (tmp_path / "elsewhere").exists() and not mirrors.exists()


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((None, "u", Path(".")), TypeError, "Argument 'name' has incorrect type (expected str, got NoneType)"),
        ((b"n", "u", Path(".")), TypeError, "Argument 'name' has incorrect type (expected str, got bytes)"),
        (("n", Path("u"), Path(".")), TypeError, "Argument 'url' has incorrect type (expected str, got PosixPath)"),
    ],
)
def test_track_argument_errors(args, error, message):
    with pytest.raises(error) as info:
        repotrack.track_repository(*args)
    assert str(info.value) == message


def test_text_path_fails_at_the_join(work, tmp_path):
    with pytest.raises(TypeError) as info:
        repotrack.track_repository("proj", str(work), str(tmp_path / "repositories"))
    assert str(info.value) == "unsupported operand type(s) for /: 'str' and 'str'"
    assert not (tmp_path / "repositories").exists()


@pytest.mark.parametrize(
    "make, error",
    [
        (lambda p: None, git.exc.NoSuchPathError),
        (lambda p: p.mkdir(), git.exc.InvalidGitRepositoryError),
    ],
    ids=["missing", "not a repository"],
)
def test_a_url_without_repository_creates_nothing(tmp_path, mirrors, make, error):
    make(tmp_path / "nothing")
    with pytest.raises(error):
        repotrack.track_repository("proj", str(tmp_path / "nothing"), mirrors)
    assert not mirrors.exists()


def test_a_plain_directory_at_the_mirror_path_is_no_mirror(work, mirrors):
    mirrors.mkdir()
    mirror_dir(mirrors, "proj", str(work)).mkdir()
    with pytest.raises(git.exc.InvalidGitRepositoryError):
        repotrack.track_repository("proj", str(work), mirrors)


def test_a_file_at_the_mirror_path_is_refused_before_git_runs(tmp_path, work, mirrors, monkeypatch):
    # git would otherwise run in the process's working directory and make a repository there.
    cwd = tmp_path / "cwd"
    cwd.mkdir()
    monkeypatch.chdir(cwd)
    mirrors.mkdir()
    blocker = mirror_dir(mirrors, "proj", str(work))
    blocker.write_text("x")

    with pytest.raises(FileExistsError) as info:
        repotrack.track_repository("proj", str(work), mirrors)
    assert info.value.filename == blocker
    assert list(cwd.iterdir()) == []
    assert blocker.read_text() == "x"


# --- reading heads ------------------------------------------------------------------------------


@pytest.fixture
def tracked(tmp_path, mirrors):
    """Three tracked repositories, in a fixed order."""
    records = {}
    for name in ("zeta", "alpha", "mid"):
        url = str(make_repo(tmp_path / name))
        records[name] = repotrack.track_repository(name, url, mirrors)
    return records


def test_heads_of_up_to_date_repositories_fetch_nothing(tracked, fetches):
    heads = repotrack.get_heads_of_repositories(tracked)

    assert list(heads) == ["zeta", "alpha", "mid"]
    for name, (sha, url) in heads.items():
        assert url is tracked[name][2]
        assert sha == run_git(url, "rev-parse", "HEAD")
    assert fetches == []


def test_a_new_commit_is_fetched_once(tracked, fetches):
    repo, mirror, url = tracked["alpha"]
    new = commit(url)

    heads = repotrack.get_heads_of_repositories(tracked)
    assert heads["alpha"] == (new, url)
    assert [where for where, _ in fetches] == [mirror.git_dir]
    assert holds(mirror, new)

    repotrack.get_heads_of_repositories(tracked)
    assert len(fetches) == 1


def test_a_detached_head_is_fetched_once_and_kept(tracked, fetches):
    repo, mirror, url = tracked["mid"]
    run_git(url, "checkout", "-q", "--detach")
    detached = commit(url, "on no branch")

    assert repotrack.get_heads_of_repositories(tracked)["mid"] == (detached, url)
    assert holds(mirror, detached)
    assert run_git(mirror.git_dir, "rev-parse", f"refs/detached/{detached}") == detached

    repotrack.get_heads_of_repositories(tracked)
    repotrack.get_heads_of_repositories(tracked)
    assert len(fetches) == 1


def test_empty_mapping_yields_empty_heads(fetches):
    assert repotrack.get_heads_of_repositories({}) == {}
    assert fetches == []


class Records(dict):
    pass


@pytest.mark.parametrize(
    "repositories, error, message",
    [
        (None, TypeError, "Argument 'repositories' has incorrect type (expected dict, got NoneType)"),
        (Records(), TypeError, "Argument 'repositories' has incorrect type (expected dict, got Records)"),
        ({"a": (1, 2)}, ValueError, "not enough values to unpack (expected 3, got 2)"),
        ({"a": [1, 2, 3, 4]}, ValueError, "too many values to unpack (expected 3)"),
        ({"a": 7}, TypeError, "cannot unpack non-iterable int object"),
    ],
)
def test_heads_argument_and_record_errors(repositories, error, message):
    with pytest.raises(error) as info:
        repotrack.get_heads_of_repositories(repositories)
    assert str(info.value) == message


def test_a_failing_fetch_raises_and_releases_the_mirror(tracked):
    repo, mirror, url = tracked["zeta"]
    commit(url)
    mirror.remote("origin").set_url(url + "-gone")
    done = []

    def read_twice():
        for _ in range(2):
            with pytest.raises(git.exc.GitCommandError):
                repotrack.get_heads_of_repositories(tracked)
            done.append(True)

    reader = threading.Thread(target=read_twice, daemon=True)
    reader.start()
    reader.join(60)
    assert done == [True, True]


@pytest.fixture
def empty_cwd(tmp_path, monkeypatch):
    """An empty current folder, where git would run for a folder that is not there."""
    cwd = tmp_path / "cwd"
    cwd.mkdir()
    monkeypatch.chdir(cwd)
    return cwd


def test_a_mirror_removed_after_tracking_is_made_again_before_git_runs(tracked, fetches, empty_cwd):
    repo, mirror, url = tracked["alpha"]
    shutil.rmtree(mirror.git_dir)
    new = commit(url)

    assert repotrack.get_heads_of_repositories(tracked)["alpha"] == (new, url)
    assert list(empty_cwd.iterdir()) == []
    again = git.Repo(mirror.git_dir)
    assert again.bare and [(r.name, r.url) for r in again.remotes] == [("origin", url)]
    assert holds(again, new) and holds(mirror, new)
    assert [where for where, _ in fetches] == [mirror.git_dir]


def test_a_file_in_place_of_a_tracked_mirror_is_refused_before_git_runs(tracked, empty_cwd):
    repo, mirror, url = tracked["mid"]
    shutil.rmtree(mirror.git_dir)
    Path(mirror.git_dir).write_text("x")
    with pytest.raises(FileExistsError) as info:
        repotrack.get_heads_of_repositories(tracked)
    assert info.value.filename == mirror.git_dir
    assert list(empty_cwd.iterdir()) == []


def test_one_lock_per_mirror_whichever_way_it_is_named(tmp_path, work, monkeypatch):
    # The data folder itself may be a link of the user's choosing.
    monkeypatch.setattr(repotrack, "_mirror_locks", {})
    (tmp_path / "real").mkdir()
    (tmp_path / "link").symlink_to(tmp_path / "real")
    record = repotrack.track_repository("proj", str(work), tmp_path / "link" / "repositories")
    repotrack.get_heads_of_repositories({"proj": record})
    assert list(repotrack._mirror_locks) == [str(mirror_dir(tmp_path / "real" / "repositories", "proj", str(work)))]


def test_a_head_without_commit_raises_the_library_error(tmp_path, mirrors):
    empty = tmp_path / "empty"
    empty.mkdir()
    run_git(empty, "init", "-q")
    record = repotrack.track_repository("empty", str(empty), mirrors)
    with pytest.raises(git.exc.BadName):
        repotrack.get_heads_of_repositories({"empty": record})


# --- concurrent callers -------------------------------------------------------------------------


@pytest.fixture
def slow_fetches(monkeypatch):
    """Makes every Remote.fetch slow and records how many ran at once per mirror."""
    state = {"active": {}, "most": 0, "count": 0}
    guard = threading.Lock()
    fetch = git.remote.Remote.fetch

    def slow(self, *args, **kwargs):
        where = self.repo.git_dir
        with guard:
            state["count"] += 1
            state["active"][where] = state["active"].get(where, 0) + 1
            state["most"] = max(state["most"], state["active"][where])
        try:
            time.sleep(0.2)
            return fetch(self, *args, **kwargs)
        finally:
            with guard:
                state["active"][where] -= 1

    monkeypatch.setattr(git.remote.Remote, "fetch", slow)
    return state


def run_together(n, target, limit=30):
    """Runs `target` on `n` threads at once; a thread still busy after `limit` seconds fails the test
    (the threads are daemons, so a deadlock cannot hold up the run either)."""
    start = threading.Barrier(n)
    results, errors = [None] * n, []

    def worker(i):
        start.wait(limit)
        try:
            results[i] = target()
        except Exception as exc:  # reported below
            errors.append(exc)

    threads = [threading.Thread(target=worker, args=(i,), daemon=True) for i in range(n)]
    for t in threads:
        t.start()
    deadline = time.monotonic() + limit
    for t in threads:
        t.join(max(0.0, deadline - time.monotonic()))
    assert not any(t.is_alive() for t in threads), f"threads still running after {limit} s"
    assert errors == []
    return results


def test_concurrent_head_reads_fetch_a_mirror_once(tracked, slow_fetches):
    new = {name: commit(record[2]) for name, record in tracked.items()}

    results = run_together(8, lambda: repotrack.get_heads_of_repositories(tracked))

    for heads in results:
        assert {name: sha for name, (sha, _) in heads.items()} == new
    assert slow_fetches["most"] == 1
    assert slow_fetches["count"] == len(tracked)


# Waits for a byte on the descriptor it is given, then tracks the repository and reads its head; prints the head, or
# the error.
READ_HEAD_AT_ONCE = """
import os, pathlib, sys
from velmora.storage import repotrack
go, url, mirrors = int(sys.argv[1]), sys.argv[2], pathlib.Path(sys.argv[3])
os.read(go, 1)
try:
    record = repotrack.track_repository("proj", url, mirrors)
    print(repotrack.get_heads_of_repositories({"proj": record})["proj"][0])
except Exception as exc:
    print(f"{type(exc).__name__}: {exc}")
"""


def read_heads_at_once(n, work, mirrors, limit=60):
    """What `n` processes, let go at the same moment, each read as the head of `work` (in a mirror under `mirrors`); a
    process that has not ended within `limit` seconds is killed and fails the test."""
    go, start = os.pipe()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    procs = [subprocess.Popen([sys.executable, "-c", READ_HEAD_AT_ONCE, str(go), str(work), str(mirrors)],
                              pass_fds=(go,), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
             for _ in range(n)]
    os.close(go)
    deadline = time.monotonic() + limit
    try:
        os.write(start, b"x" * n)
        return [proc.communicate(timeout=max(0.1, deadline - time.monotonic()))[0].strip() for proc in procs]
    finally:
        os.close(start)
        for proc in procs:
            proc.kill()
            proc.wait(10)


def test_processes_reading_a_head_at_once_each_fetch_it_into_one_mirror(work, mirrors):
    # Each finds the commit missing from the mirror and fetches; git refuses a fetch that another process's fetch into
    # the same mirror meets ("cannot lock ref"), unless they take turns.
    repotrack.track_repository("proj", str(work), mirrors)
    for _ in range(4):
        for _ in range(2):
            new = commit(work)
        assert read_heads_at_once(8, work, mirrors) == [new] * 8


def test_concurrent_tracking_makes_one_mirror(work, mirrors, slow_fetches):
    results = run_together(6, lambda: repotrack.track_repository("proj", str(work), mirrors))

    assert {r[1].git_dir for r in results} == {str(mirror_dir(mirrors, "proj", str(work)))}
    assert slow_fetches["count"] == 1
    assert [(r.name, r.url) for r in results[0][1].remotes] == [("origin", str(work))]


def test_module_globals_are_looked_up_at_call_time(work, mirrors, monkeypatch):
    opened = []

    class Repo(git.Repo):
        def __init__(self, path, *args, **kwargs):
            opened.append(str(path))
            super().__init__(path, *args, **kwargs)

    monkeypatch.setattr(repotrack, "Repo", Repo)
    repo, _, _ = repotrack.track_repository("proj", str(work), mirrors)
    assert isinstance(repo, Repo)
    assert opened[0] == str(work)


# --- what a mirror must be before git runs in it ----------------------------------------------

OTHER_UID = MEMBER.pw_uid

LINK = "Refused the symbolic link {}: nothing below the data directory is opened through a link"
DECLARE = "if the lab shares the data folder {data} on purpose, declare it in VELMORA_SHARED_DATA"
ANYONE = "Repository mirror {kind} {p} is refused: anyone can write to it; remove that permission (chmod o-w {p})"
GROUP = ("Repository mirror {kind} {p} is refused: its group can write to it; remove the group's write permission "
         "(chmod g-w {p}), or, " + DECLARE)
ANOTHER_USER = f"Repository mirror {{kind}} {{p}} is refused: it belongs to another user (uid {OTHER_UID}); " + DECLARE
ANYONE_FOLDER = ("Repository mirror folder {p} is refused: anyone can write to the folder {folder}; remove that "
                 "permission (chmod o-w {folder})")
NOT_A = "Repository mirror {kind} {p} is refused: it is not a {what}"
OUTSIDE_THE_LAB = ("Repository mirror {kind} {p} is refused: {it} belongs to {owner}, who is not in the data folder's "
                   "group {group}; if that user is one of the lab, add them to the group, else have {that} given to a "
                   "member (chown <member> {given})")


def outside_the_lab(p, kind="folder", folder=None):
    """The refusal of the mirror's folder or file p when it, or the `folder` above it, is OUTSIDER's."""
    given = folder or p
    return OUTSIDE_THE_LAB.format(kind=kind, p=p, it=f"the folder {folder}" if folder else "it",
                                  owner=f"uid {OUTSIDER.pw_uid} ({OUTSIDER.pw_name})",
                                  group=f"{grp.getgrgid(MEMBER.pw_gid).gr_name} (gid {MEMBER.pw_gid})",
                                  that="the folder" if folder else "it", given=given)


def refusal(text, part=None, kind="folder", **more):
    """The refusal's text for the mirror m in the mirrors folder, given (m, mirrors); `part` names the refused entry
    of the mirror, if any; the data folder is the mirrors folder's parent."""
    return lambda m, mirrors: text.format(kind=kind, p=m / part if part else m, data=mirrors.parent, **more)


def declare(monkeypatch, *folders):
    """Declares the data folders shared, as a lab does in its environment; those that exist get the lab's group."""
    monkeypatch.setenv("VELMORA_SHARED_DATA", os.pathsep.join(str(folder) for folder in folders))
    lab_group(*folders)


@pytest.fixture
def marker(tmp_path):
    """A file that only a planted command makes."""
    return tmp_path / "planted-command-ran"


def plant_command(mirror, marker):
    """A config entry git runs on every fetch from a local repository."""
    run_git(mirror, "config", "remote.origin.uploadpack", f"touch {shlex.quote(str(marker))}; git-upload-pack")


def plant_hook(hooks, marker):
    """A hook git runs whenever a fetch updates a reference."""
    hooks.mkdir(exist_ok=True)
    hook = hooks / "reference-transaction"
    hook.write_text(f"#!/bin/sh\ntouch {shlex.quote(str(marker))}\n")
    hook.chmod(0o755)


def moved_away(path, tmp_path):
    """Moves `path` elsewhere and leaves a link to it in its place."""
    elsewhere = tmp_path / f"planted-{path.name}"
    path.rename(elsewhere)
    path.symlink_to(elsewhere)


def linked_config(m, mirrors, tmp_path, marker):
    plant_command(m, marker)
    shutil.copy(m / "config", tmp_path / "planted-config")
    (m / "config").unlink()
    (m / "config").symlink_to(tmp_path / "planted-config")


def not_regular(m, mirrors, tmp_path, marker):
    (m / "config").unlink()
    os.mkfifo(m / "config")


# (how the mirror at m, in the mirrors folder, is tampered with; the refusal's text, given m and mirrors)
TAMPERING = [
    pytest.param(lambda m, mirrors, tmp_path, marker: (plant_command(m, marker), moved_away(m, tmp_path)),
                 lambda m, mirrors: LINK.format(m), id="mirror folder is a link"),
    pytest.param(lambda m, mirrors, tmp_path, marker: (plant_command(m, marker), moved_away(mirrors, tmp_path)),
                 lambda m, mirrors: LINK.format(mirrors), id="mirrors folder is a link"),
    pytest.param(lambda m, mirrors, tmp_path, marker: (plant_command(m, marker), m.chmod(0o777)),
                 refusal(ANYONE), id="others can write the mirror folder"),
    pytest.param(lambda m, mirrors, tmp_path, marker: (plant_command(m, marker), m.chmod(0o775)),
                 refusal(GROUP), id="the group can write the mirror folder"),
    pytest.param(lambda m, mirrors, tmp_path, marker: (plant_command(m, marker), os.chown(m, OTHER_UID, -1)),
                 refusal(ANOTHER_USER), id="mirror folder of another user", marks=as_root),
    pytest.param(lambda m, mirrors, tmp_path, marker: (plant_command(m, marker), (m / "config").chmod(0o666)),
                 refusal(ANYONE, "config", "file"), id="others can write the config"),
    pytest.param(lambda m, mirrors, tmp_path, marker: (plant_command(m, marker), (m / "config").chmod(0o664)),
                 refusal(GROUP, "config", "file"), id="the group can write the config"),
    pytest.param(lambda m, mirrors, tmp_path, marker: (plant_command(m, marker),
                                                       os.chown(m / "config", OTHER_UID, -1)),
                 refusal(ANOTHER_USER, "config", "file"), id="config of another user", marks=as_root),
    pytest.param(linked_config, lambda m, mirrors: LINK.format(m / "config"), id="config is a link"),
    pytest.param(not_regular, refusal(NOT_A, "config", "file", what="regular file"), id="config is a FIFO"),
    pytest.param(lambda m, mirrors, tmp_path, marker: (plant_hook(m / "hooks", marker), (m / "hooks").chmod(0o777)),
                 refusal(ANYONE, "hooks"), id="others can write the hooks folder"),
    pytest.param(lambda m, mirrors, tmp_path, marker: (plant_hook(m / "hooks", marker),
                                                       os.chown(m / "hooks", OTHER_UID, -1)),
                 refusal(ANOTHER_USER, "hooks"), id="hooks folder of another user", marks=as_root),
    pytest.param(lambda m, mirrors, tmp_path, marker: (shutil.rmtree(m / "hooks"),
                                                       plant_hook(tmp_path / "planted-hooks", marker),
                                                       (m / "hooks").symlink_to(tmp_path / "planted-hooks")),
                 lambda m, mirrors: LINK.format(m / "hooks"), id="hooks folder is a link"),
    pytest.param(lambda m, mirrors, tmp_path, marker: (shutil.rmtree(m / "hooks"), (m / "hooks").write_text("")),
                 refusal(NOT_A, "hooks", what="folder"), id="hooks is a file"),
]


@pytest.fixture
def git_trusts_every_folder(tmp_path, monkeypatch):
    """A user's git set to trust repositories of any owner, as some shared machines are: git's own
    ownership check then refuses nothing."""
    config = tmp_path / "gitconfig"
    config.write_text("[safe]\n\tdirectory = *\n")
    monkeypatch.setenv("GIT_CONFIG_GLOBAL", str(config))


@pytest.mark.parametrize("tamper, message", TAMPERING)
def test_a_tampered_mirror_is_refused_before_git_runs_in_it(tmp_path, work, mirrors, marker, tamper, message,
                                                            git_trusts_every_folder):
    url = str(work)
    record = repotrack.track_repository("proj", url, mirrors)
    m = mirror_dir(mirrors, "proj", url)
    tamper(m, mirrors, tmp_path, marker)
    commit(work)  # the next head read would fetch
    planted = sorted(str(p) for p in tmp_path.rglob("*"))

    with pytest.raises(PermissionError) as info:
        repotrack.get_heads_of_repositories({"proj": record})
    assert str(info.value) == message(m, mirrors)
    with pytest.raises(PermissionError) as info:
        repotrack.track_repository("proj", url, mirrors)
    assert str(info.value) == message(m, mirrors)

    assert not marker.exists()
    assert sorted(str(p) for p in tmp_path.rglob("*")) == planted  # nothing removed or made anew


@as_root
def test_a_mirror_planted_before_tracking_is_left_alone(tmp_path, work, mirrors, marker, git_trusts_every_folder):
    url = str(work)
    planted = mirror_dir(mirrors, "proj", url)
    git.Repo.init(planted, bare=True, mkdir=True).create_remote("origin", url)
    plant_command(planted, marker)
    for path in [mirrors, planted, *planted.rglob("*")]:
        os.chown(path, OTHER_UID, -1, follow_symlinks=False)

    with pytest.raises(PermissionError) as info:
        repotrack.track_repository("proj", url, mirrors)
    assert str(info.value) == refusal(ANOTHER_USER)(planted, mirrors)
    assert not marker.exists()
    assert planted.stat().st_uid == OTHER_UID and "uploadpack" in (planted / "config").read_text()


@pytest.fixture
def umask():
    """Sets the process umask for one test and restores it after."""
    old = os.umask(0o022)
    yield os.umask
    os.umask(old)


@pytest.mark.parametrize("mask", [0o002, 0o000, 0o022, 0o077], ids=lambda mask: f"umask {mask:03o}")
def test_own_mirrors_are_kept_from_others_under_any_umask(tmp_path, work, mirrors, umask, mask, monkeypatch):
    """A mirror the system makes keeps the umask's bits, less group and other write on the mirror
    folder, its config and its hooks folder; while git writes the config, only the owner can enter."""
    modes = []
    execute = git.cmd.Git.execute

    def noting(self, command, *args, **kwargs):
        if command[1:3] == ["remote", "add"]:
            modes.append(stat.S_IMODE(os.stat(self._working_dir).st_mode))
        return execute(self, command, *args, **kwargs)

    monkeypatch.setattr(git.cmd.Git, "execute", noting)
    umask(mask)
    url = str(work)
    for _ in range(2):  # the second time with a mirror left without its remote
        record = repotrack.track_repository("proj", url, mirrors)
        m = mirror_dir(mirrors, "proj", url)
        assert stat.S_IMODE(m.stat().st_mode) == 0o755 & ~mask
        for part in (m / "config", m / "hooks"):
            assert part.stat().st_mode & 0o022 == 0, part
        run_git(m, "remote", "remove", "origin")
    assert modes == [0o700 & ~mask] * 2

    run_git(m, "remote", "add", "origin", url)
    new = commit(work)
    assert repotrack.get_heads_of_repositories({"proj": record}) == {"proj": (new, url)}
    assert holds(record[1], new)


# --- a data folder a lab shares on purpose ------------------------------------------------------


@pytest.fixture
def git_config(tmp_path, monkeypatch):
    """`git_config(text)`: the user's git configuration from then on (the system's is not read)."""
    def configure(text):
        config = tmp_path / "user-gitconfig"
        config.write_text(text)
        monkeypatch.setenv("GIT_CONFIG_GLOBAL", str(config))
        monkeypatch.setenv("GIT_CONFIG_NOSYSTEM", "1")

    return configure


def made_by_a_member(mirror):
    """Gives the mirror, all it holds and the mirrors folder to another member, with the group write a lab's umask
    002 leaves."""
    for path in [mirror.parent, mirror, *mirror.rglob("*")]:
        os.chown(path, OTHER_UID, -1, follow_symlinks=False)
        if not path.is_symlink():
            path.chmod(path.stat().st_mode | 0o020)


@as_root
@pytest.mark.parametrize("safe", ["", "[safe]\n\tdirectory = *\n"], ids=["git's own check", "git trusting every folder"])
def test_a_mirror_another_member_made_is_used_once_the_data_folder_is_declared_shared(tmp_path, work, mirrors,
                                                                                    monkeypatch, git_config, safe):
    git_config(safe)
    url = str(work)
    record = repotrack.track_repository("proj", url, mirrors)
    m = mirror_dir(mirrors, "proj", url)
    made_by_a_member(m)
    new = commit(work)  # the next head read fetches into the member's mirror
    for call in (lambda: repotrack.get_heads_of_repositories({"proj": record}),
                 lambda: repotrack.track_repository("proj", url, mirrors)):
        with pytest.raises(PermissionError) as info:
            call()
        assert str(info.value) == refusal(ANOTHER_USER)(m, mirrors)

    declare(monkeypatch, tmp_path / "elsewhere", tmp_path)  # the data folder is the mirrors folder's parent
    # Git itself refuses a repository of another owner unless told: the system tells it for this mirror alone.
    assert repotrack.get_heads_of_repositories({"proj": record}) == {"proj": (new, url)}
    again = repotrack.track_repository("proj", url, mirrors)
    assert Path(again[1].git_dir) == m and holds(again[1], new)
    assert m.stat().st_uid == OTHER_UID


# (what is done to the data folder, the mirrors folder and the mirror m made in them; the refusal's text)
SHARED_TAMPERING = [
    pytest.param(lambda m: m.parent.chmod(0o777), lambda m: ANYONE_FOLDER.format(p=m, folder=m.parent),
                 id="anyone can write the mirrors folder"),
    pytest.param(lambda m: m.parent.parent.chmod(0o1777), lambda m: ANYONE_FOLDER.format(p=m, folder=m.parent.parent),
                 id="anyone can write the data folder"),
    pytest.param(lambda m: (m / "config").chmod(0o666), lambda m: ANYONE.format(kind="file", p=m / "config"),
                 id="anyone can write the config"),
    pytest.param(lambda m: m.chmod(0o757), lambda m: ANYONE.format(kind="folder", p=m),
                 id="anyone can write the mirror folder"),
    pytest.param(lambda m: os.chown(m, OUTSIDER.pw_uid, -1), outside_the_lab,
                 id="the mirror folder of someone outside the lab", marks=as_root),
    pytest.param(lambda m: os.chown(m / "config", OUTSIDER.pw_uid, -1),
                 lambda m: outside_the_lab(m / "config", kind="file"),
                 id="the config of someone outside the lab", marks=as_root),
    pytest.param(lambda m: os.chown(m / "hooks", OUTSIDER.pw_uid, -1), lambda m: outside_the_lab(m / "hooks"),
                 id="the hooks folder of someone outside the lab", marks=as_root),
    pytest.param(lambda m: os.chown(m.parent, OUTSIDER.pw_uid, -1), lambda m: outside_the_lab(m, folder=m.parent),
                 id="the mirrors folder of someone outside the lab", marks=as_root),
    pytest.param(lambda m: os.chown(m.parent.parent, OUTSIDER.pw_uid, -1),
                 lambda m: outside_the_lab(m, folder=m.parent.parent),
                 id="the data folder of someone outside the lab", marks=as_root),
]


@pytest.mark.parametrize("tamper, message", SHARED_TAMPERING)
def test_in_a_shared_data_folder_nothing_someone_outside_the_lab_may_have_written_is_used(
        tmp_path, work, mirrors, marker, monkeypatch, tamper, message):
    declare(monkeypatch, tmp_path)
    url = str(work)
    record = repotrack.track_repository("proj", url, mirrors)
    m = mirror_dir(mirrors, "proj", url)
    plant_command(m, marker)
    tamper(m)
    commit(work)
    with pytest.raises(PermissionError) as info:
        repotrack.get_heads_of_repositories({"proj": record})
    assert str(info.value) == message(m)
    assert not marker.exists()


@pytest.mark.parametrize("mask", [0o002, 0o000], ids=lambda mask: f"umask {mask:03o}")
def test_in_a_shared_data_folder_a_mirror_keeps_the_group_write_the_umask_gives(tmp_path, work, mirrors, monkeypatch,
                                                                                umask, mask):
    # So that the lab's other members can fetch into it, but never anyone else (a folder anyone can write is
    # refused there); outside a declared folder see the umask test above.
    declare(monkeypatch, tmp_path)
    umask(mask)
    url = str(work)
    record = repotrack.track_repository("proj", url, mirrors)
    m = mirror_dir(mirrors, "proj", url)
    assert stat.S_IMODE(m.stat().st_mode) & 0o777 == 0o775
    assert (m / "config").stat().st_mode & 0o022 == 0o020
    new = commit(work)
    assert repotrack.get_heads_of_repositories({"proj": record}) == {"proj": (new, url)}


def test_tracking_again_and_again_leaves_no_descriptor_open(work, mirrors):
    def open_descriptors():
        return len(os.listdir("/proc/self/fd"))

    url = str(work)
    record = repotrack.track_repository("proj", url, mirrors)
    repotrack.get_heads_of_repositories({"proj": record})  # GitPython's own processes, started once
    before = open_descriptors()
    for _ in range(50):
        repotrack.track_repository("proj", url, mirrors)
    repotrack.get_heads_of_repositories({"proj": record})
    assert open_descriptors() - before < 10


# --- a lab's members, former members and umasks, each user in a process of their own ---------------------------------

LAB_OUTSIDE = ("Repository mirror folder {p} is refused: it belongs to uid 23003 (carol), who is not in the data "
               "folder's group lab (gid 23000); if that user is one of the lab, add them to the group, else have it "
               "given to a member (chown <member> {p})")
LAB_NAMESAKE = ("Repository mirror folder {p} is refused: it belongs to uid 23004 (bob), whose name the user database "
                "gives to uid 23002 (bob), so it is not taken as in the data folder's group lab (gid 23000); give that "
                "account a name of its own, else have it given to a member (chown <member> {p})")
LAB_UMASK_022 = ("Cannot make a repository mirror in {folder}: it belongs to uid 23001 (alice), and its group lab "
                 "(gid 23000) cannot write to it (a member whose umask is 022 makes such folders); members who share a "
                 "data folder set umask 002, and its owner lets the group write to it (chmod g+w {folder})")
LAB_OTHER_GROUP = ("Repository mirror folder {p} is refused: the group staff (gid 23010) of the folder {folder} can "
                   "write to it and is not the data folder's group lab (gid 23000), so others than the lab's members "
                   "can; give it the data folder's group (chgrp lab {folder}; chmod g+s {folder}, so that what is made "
                   "in it gets that group), or remove the group's write permission (chmod g-w {folder})")
MAKE_DATA_NOT_SETGID = "os.mkdir(os.environ['VELMORA_SHARED_DATA']); os.chmod(os.environ['VELMORA_SHARED_DATA'], 0o775)"
GIVE_THE_MIRRORS_THE_LAB = ("mirrors = os.environ['VELMORA_SHARED_DATA'] + '/repositories'; os.chown(mirrors, -1, 23000); "
                            "os.chmod(mirrors, 0o2775)")
TRACK = """
from pathlib import Path
name, url = args
record = repotrack.track_repository(name, url, Path(os.environ["VELMORA_SHARED_DATA"]) / "repositories")
return repotrack.get_heads_of_repositories({name: record})[name][0]
"""


# (the steps, in order: (user, the repository tracked, the refusal's text given the mirror and the mirrors folder), or
# (user, "leaves"), (user, "is listed apart"), (user, "is renamed", name), (user, "makes the data folder, not setgid"),
# (user, "gives the mirrors folder the lab's group"), or ("root", "commits"), in a lab whose data folder the first step
# makes)
LAB_MIRRORS = [
    pytest.param([("alice", "proj", None), ("root", "commits"), ("bob", "proj", None), ("carol", "proj", None)],
                 id="members fetch into each other's mirror"),
    pytest.param([("alice", "other", None), ("carol", "proj", None), ("carol", "leaves"),
                  ("bob", "proj", lambda m, mirrors: LAB_OUTSIDE.format(p=m))],
                 id="a mirror a former member made"),
    pytest.param([("alice", "other", None), ("carol", "is listed apart"), ("carol", "proj", None), ("root", "commits"),
                  ("bob", "proj", None)],
                 id="a mirror a member named on a line of the group's own made"),
    pytest.param([("alice", "other", None), ("mallory", "is renamed", "bob"), ("mallory", "proj", None),
                  ("alice", "proj", lambda m, mirrors: LAB_NAMESAKE.format(p=m))],
                 id="a mirror an account that has a member's name made"),
    pytest.param([("alice", "proj", None, 0o022),
                  ("bob", "other", lambda m, mirrors: LAB_UMASK_022.format(folder=mirrors))],
                 id="a member whose umask is 022 made the mirrors folder"),
    pytest.param([("alice", "makes the data folder, not setgid"),
                  *[(user, name, lambda m, mirrors: LAB_OTHER_GROUP.format(p=m, folder=mirrors))
                    for user, name in (("bob", "proj"), ("alice", "other"))],
                  ("bob", "gives the mirrors folder the lab's group"), ("bob", "proj", None), ("alice", "proj", None)],
                 id="a member made the mirrors folder, which their own group can write, in a data folder not setgid"),
]


@pytest.mark.timeout(300)
@pytest.mark.parametrize("steps", LAB_MIRRORS)
def test_a_lab_shares_its_mirrors_with_its_members_alone(lab, steps):
    repos = {name: make_repo(lab.base / name) for name in ("proj", "other")}
    # The lab's source repositories are root's: each user's git is told to use them (a fetch reads their .git).
    (lab.base / "home" / ".gitconfig").write_text("".join(f"[safe]\n\tdirectory = {path}\n" for repo in repos.values()
                                                          for path in (repo, repo / ".git")))
    mirrors = lab.data / "repositories"
    for user, *what in steps:
        if what == ["leaves"]:
            lab.leaves(user)
        elif what == ["makes the data folder, not setgid"]:
            assert lab.run(user, MAKE_DATA_NOT_SETGID) == ["ok", None]
        elif what == ["gives the mirrors folder the lab's group"]:
            assert lab.run(user, GIVE_THE_MIRRORS_THE_LAB) == ["ok", None]
        elif what == ["is listed apart"]:
            lab.listed_apart(user)
        elif what[0] == "is renamed":
            lab.renames(user, what[1])
        elif what == ["commits"]:
            commit(repos["proj"])
        else:
            name, error, *umask = what
            url = str(repos[name])
            answer = lab.run(user, TRACK, name, url, umask=umask[0] if umask else 0o002)
            if error:
                assert answer == ["PermissionError", error(mirror_dir(mirrors, name, url), mirrors)], (user, name)
            else:
                assert answer == ["ok", run_git(repos[name], "rev-parse", "HEAD")], (user, name)
