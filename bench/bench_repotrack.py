"""Repository heads: five up-to-date tracked repositories.

Peers, timed in the same run:
- "plain Python, same work": velmora's steps over GitPython in plain Python: per repository the
  mirror's lock (one per real mirror path), the check of the mirror (its folders opened without
  following links, the mirror folder, config and hooks folder the user's own and not writable by
  group or others), the check that the mirror folder is a git folder, the HEAD read and the lookup of
  that commit in the mirror;
- "plain Python, no locks or checks": the HEAD read and the lookup alone;
- "git rev-parse + cat-file -e": what a script would run by hand: two git processes per repository
  (ten in all), no locks or checks.
"""

import os
import pathlib
import shutil
import stat
import subprocess
import tempfile
import threading

from velmora.storage import repotrack

GIT = ["git", "-c", "user.name=Bench", "-c", "user.email=bench@example.com", "-c", "init.defaultBranch=main"]


def _git(where, *args):
    return subprocess.run([*GIT, *args], cwd=where, check=True, capture_output=True, text=True).stdout.strip()


def _make_repo(where, commits=20):
    where.mkdir(parents=True)
    _git(where, "init", "-q")
    for i in range(commits):
        (where / "file.txt").write_text(f"line {i}\n")
        _git(where, "add", "file.txt")
        _git(where, "commit", "-q", "-m", f"change {i}")


_locks = {}


def _lock(where):
    key = os.path.realpath(where)
    lock = _locks.get(key)
    if lock is None:
        lock = _locks.setdefault(key, threading.Lock())
    return lock


def _trusted(st):
    return st.st_uid == os.geteuid() and st.st_mode & 0o022 == 0


def _check_mirror(where):
    """The mirror's folders opened from the data folder without following links, and the mirror
    folder, its config and hooks folder checked as velmora checks them."""
    mirrors, leaf = os.path.split(where)
    data, name = os.path.split(mirrors)
    flags = os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC
    base = os.open(data, flags)
    try:
        folder = os.open(name, flags | os.O_NOFOLLOW, dir_fd=base)
        try:
            mirror = os.open(leaf, flags | os.O_NOFOLLOW, dir_fd=folder)
        finally:
            os.close(folder)
    finally:
        os.close(base)
    try:
        if not _trusted(os.fstat(mirror)):
            raise PermissionError(where)
        for entry, kind in (("config", stat.S_ISREG), ("hooks", stat.S_ISDIR)):
            try:
                st = os.stat(entry, dir_fd=mirror, follow_symlinks=False)
            except FileNotFoundError:
                continue
            if not kind(st.st_mode) or not _trusted(st):
                raise PermissionError(os.path.join(where, entry))
    finally:
        os.close(mirror)


def _is_git_folder(where):
    return (os.path.isdir(where) and os.path.isfile(os.path.join(where, "HEAD"))
            and os.path.isdir(os.path.join(where, "objects")) and os.path.isdir(os.path.join(where, "refs")))


def same_work_heads(repositories):
    """velmora's head read written in plain Python over GitPython."""
    heads = {}
    for name, (repo, mirror, url) in repositories.items():
        with _lock(mirror.git_dir):
            sha = repo.commit("HEAD").hexsha
            heads[name] = sha, url
            _check_mirror(mirror.git_dir)
            if not _is_git_folder(mirror.git_dir):
                raise RuntimeError("the benchmark's mirrors stay in place")
            try:
                mirror.commit(sha)
            except Exception:
                mirror.remote("origin").fetch()
    return heads


def plain_heads(repositories):
    """The head read alone, in plain Python over GitPython."""
    heads = {}
    for name, (repo, mirror, url) in repositories.items():
        heads[name] = repo.commit("HEAD").hexsha, url
        try:
            mirror.commit(heads[name][0])
        except Exception:
            mirror.remote("origin").fetch()
    return heads


def cli_heads(repositories):
    """What a script would run by hand: `git rev-parse HEAD` and `git cat-file -e` per repository."""
    heads = {}
    for name, (repo, mirror, url) in repositories.items():
        sha = subprocess.run(["git", "rev-parse", "HEAD"], cwd=url, check=True, capture_output=True,
                             text=True).stdout.strip()
        heads[name] = sha, url
        subprocess.run(["git", "cat-file", "-e", sha], cwd=mirror.git_dir, check=True)
    return heads


def run(suite):
    base = pathlib.Path(tempfile.mkdtemp(prefix="velmora-bench-repotrack-"))
    try:
        mirrors = base / "repositories"
        records = {}
        for i in range(5):
            work = base / f"work{i}"
            _make_repo(work)
            records[f"repo{i}"] = repotrack.track_repository(f"repo{i}", str(work), mirrors)
        expected = repotrack.get_heads_of_repositories(records)
        assert cli_heads(records) == expected == plain_heads(records) == same_work_heads(records)

        suite.compare(
            "repotrack",
            "heads of 5 up-to-date repositories",
            lambda: repotrack.get_heads_of_repositories(records),
            {"plain Python, same work": lambda: same_work_heads(records),
             "plain Python, no locks or checks": lambda: plain_heads(records),
             "git rev-parse + cat-file -e (10 processes)": lambda: cli_heads(records)},
        )
        for repo, mirror, _ in records.values():
            repo.close()
            mirror.close()
    finally:
        shutil.rmtree(base, ignore_errors=True)
