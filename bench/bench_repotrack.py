"""Repository heads: five up-to-date tracked repositories, against the git command line and plain Python."""

import pathlib
import shutil
import subprocess
import tempfile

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


def plain_heads(repositories):
    """The same head read written in plain Python over GitPython."""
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
        assert cli_heads(records) == expected == plain_heads(records)

        suite.compare(
            "repotrack",
            "heads of 5 up-to-date repositories",
            lambda: repotrack.get_heads_of_repositories(records),
            {"git rev-parse + cat-file -e": lambda: cli_heads(records), "python + GitPython": lambda: plain_heads(records)},
        )
        for repo, mirror, _ in records.values():
            repo.close()
            mirror.close()
    finally:
        shutil.rmtree(base, ignore_errors=True)
