"""Every example of the user guide, run as the guide says to run it: saved as a flat script and started as
`python example.py` in a fresh interpreter, in a folder of its own with a HOME of its own, bounded in time.
Each must end without an error and print what the guide shows after it ("..." in the shown text stands for
any text in its line; a line of "..." alone for any lines)."""

import os
import pathlib
import re
import subprocess
import sys
from dataclasses import dataclass

import pytest

GUIDE = pathlib.Path(__file__).resolve().parents[1] / "GUIDE.md"
TIMEOUT = 240  # seconds per example; a calibration takes a few seconds on a quiet machine

FENCE = re.compile(r"^```(\w*)\n(.*?)^```\n", re.S | re.M)
POSTGRES_LINE = re.compile(r'^DATABASE_URL = "postgresql[^"]*"$', re.M)


@dataclass
class Example:
    title: str  # the heading it stands under
    code: str
    end: int  # where its block ends in the guide
    shown: str = None  # the output the guide shows right after it


def examples(text):
    """The guide's Python blocks, each with the text block that follows it directly."""
    found = []
    for match in FENCE.finditer(text):
        kind, body = match.groups()
        if kind == "python":
            headings = re.findall(r"^#+ (.+)$", FENCE.sub("", text[:match.start()]), re.M)
            found.append(Example(headings[-1] if headings else "top", body, match.end()))
        elif kind == "text" and found and found[-1].shown is None and not text[found[-1].end:match.start()].strip():
            found[-1].shown = body
    return found


def pattern(shown):
    """A regular expression for the shown output: "..." matches any text in a line, a line "..." any lines."""
    parts = []
    for line in shown.splitlines():
        if line == "...":
            parts.append(r"(?:[^\n]*\n)*?")
        else:
            parts.append(".*?".join(map(re.escape, line.split("..."))) + r"\n")
    return re.compile("".join(parts))


def run(example, tmp_path, code=None):
    folder = tmp_path / "work"
    home = tmp_path / "home"
    folder.mkdir()
    home.mkdir()
    script = folder / "example.py"
    script.write_text(code if code is not None else example.code)
    env = dict(os.environ, HOME=str(home), TMPDIR=str(tmp_path), PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    env.pop("MPLBACKEND", None)
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=TIMEOUT,
                          cwd=folder, env=env)
    report = f"--- stdout\n{done.stdout}--- stderr\n{done.stderr}"
    assert done.returncode == 0, report
    assert "Traceback" not in done.stderr and "Exception ignored" not in done.stderr, report
    if example.shown is not None:
        assert pattern(example.shown).fullmatch(done.stdout), f"--- the guide shows\n{example.shown}{report}"
    return done


ALL = examples(GUIDE.read_text())
PLAIN = [e for e in ALL if not POSTGRES_LINE.search(e.code)]
(POSTGRES,) = [e for e in ALL if POSTGRES_LINE.search(e.code)]


@pytest.mark.parametrize("example", PLAIN, ids=[f"{i}-{e.title}" for i, e in enumerate(PLAIN)])
def test_the_guide_example_runs_as_shown(example, tmp_path):
    run(example, tmp_path)


@pytest.mark.parametrize("db_url", ["postgresql"], indirect=True)
def test_the_postgresql_example_runs_on_a_server(db_url, tmp_path):
    code = POSTGRES_LINE.sub(lambda _: f"DATABASE_URL = {db_url!r}", POSTGRES.code)
    run(POSTGRES, tmp_path, code)


@pytest.mark.parametrize("shown, printed, matches", [
    ("a 1\n", "a 1\n", True),
    ("a 1\n", "a 2\n", False),
    ("a ...\n", "a 2 and more\n", True),
    ("x\n...\ny\n", "x\n1\n2\ny\n", True),
    ("x\n...\ny\n", "x\ny\n", True),
    ("x\ny\n", "x\ny\nz\n", False),
    ("P = 0.9...\n", "P = 0.45\n", False),
])
def test_shown_output_is_compared_line_by_line(shown, printed, matches):
    assert bool(pattern(shown).fullmatch(printed)) is matches


def test_every_example_is_found_with_its_output():
    text = GUIDE.read_text()
    assert len(ALL) == text.count("```python\n") and ALL
    assert [e.title for e in ALL if e.shown is None] == []
