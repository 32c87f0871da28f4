"""Every example of the user guide, run as the guide says to run it: saved as a flat script and started as
`python example.py` in a fresh interpreter, in a folder of its own with a HOME of its own, bounded in time; a
notebook cell (a block marked "python notebook") run in a Jupyter kernel of its own, started on the interpreter and
the module path of the tests. Each must end without an error and print what the guide shows after it ("..." in the
shown text stands for any text in its line; a line of "..." alone for any lines)."""

import json
import os
import pathlib
import re
import subprocess
import sys
from dataclasses import dataclass

import pytest

GUIDE = pathlib.Path(__file__).resolve().parents[1] / "GUIDE.md"
TIMEOUT = 240  # seconds per example; a calibration takes a few seconds on a quiet machine
KERNEL_START = 120  # seconds for a Jupyter kernel to answer, however loaded the machine
WIDGET = "application/vnd.jupyter.widget-view+json"

FENCE = re.compile(r"^```(\w*)( notebook)?\n(.*?)^```\n", re.S | re.M)
POSTGRES_LINE = re.compile(r'^DATABASE_URL = "postgresql[^"]*"$', re.M)


@dataclass
class Example:
    title: str  # the heading it stands under
    code: str
    end: int  # where its block ends in the guide
    shown: str = None  # the output the guide shows right after it
    notebook: bool = False  # a notebook cell, not a script


def examples(text):
    """The guide's Python blocks, each with the text block that follows it directly."""
    found = []
    for match in FENCE.finditer(text):
        kind, notebook, body = match.groups()
        if kind == "python":
            headings = re.findall(r"^#+ (.+)$", FENCE.sub("", text[:match.start()]), re.M)
            found.append(Example(headings[-1] if headings else "top", body, match.end(), notebook=bool(notebook)))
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


def run_in_kernel(example, tmp_path):
    """Runs the example as one cell of a Jupyter kernel started for it (the tests' interpreter and module path, a
    folder and a HOME of its own, no network port); answers the kernel's messages about the cell."""
    from jupyter_client import KernelManager
    from jupyter_client.kernelspec import KernelSpecManager

    folder, home, specs = tmp_path / "work", tmp_path / "home", tmp_path / "kernels" / "velmora-guide"
    for made in (folder, home, specs):
        made.mkdir(parents=True)
    (specs / "kernel.json").write_text(json.dumps({
        "argv": [sys.executable, "-m", "ipykernel_launcher", "-f", "{connection_file}"],
        "display_name": "velmora guide", "language": "python"}))
    env = dict(os.environ, HOME=str(home), TMPDIR=str(tmp_path), PYTHONPATH=os.pathsep.join(p for p in sys.path if p),
               JUPYTER_RUNTIME_DIR=str(tmp_path / "runtime"), IPYTHONDIR=str(tmp_path / "ipython"),
               JUPYTER_PLATFORM_DIRS="1")
    env.pop("MPLBACKEND", None)
    # Local sockets named by an absolute path: the kernel runs in another folder.
    manager = KernelManager(kernel_name="velmora-guide", transport="ipc", ip=str(tmp_path / "kernel"),
                            kernel_spec_manager=KernelSpecManager(kernel_dirs=[str(specs.parent)]))
    manager.start_kernel(env=env, cwd=str(folder))
    client = manager.client()
    messages = []
    try:
        client.start_channels()
        client.wait_for_ready(timeout=KERNEL_START)
        reply = client.execute_interactive(example.code, timeout=TIMEOUT, output_hook=messages.append)
    finally:
        client.stop_channels()
        manager.shutdown_kernel(now=True)
    return reply, messages


ALL = examples(GUIDE.read_text())
SCRIPTS = [e for e in ALL if not e.notebook]
NOTEBOOK = [e for e in ALL if e.notebook]
PLAIN = [e for e in SCRIPTS if not POSTGRES_LINE.search(e.code)]
(POSTGRES,) = [e for e in SCRIPTS if POSTGRES_LINE.search(e.code)]


@pytest.mark.parametrize("example", PLAIN, ids=[f"{i}-{e.title}" for i, e in enumerate(PLAIN)])
def test_the_guide_example_runs_as_shown(example, tmp_path):
    run(example, tmp_path)


@pytest.mark.timeout(TIMEOUT + KERNEL_START + 60)
@pytest.mark.parametrize("example", NOTEBOOK, ids=[f"{i}-{e.title}" for i, e in enumerate(NOTEBOOK)])
def test_the_guide_notebook_cell_runs_as_shown_in_a_jupyter_kernel(example, tmp_path):
    reply, messages = run_in_kernel(example, tmp_path)
    streams = {"stdout": "", "stderr": ""}
    widgets = errors = 0
    for message in messages:
        kind, content = message["msg_type"], message["content"]
        if kind == "stream":
            streams[content["name"]] += content["text"]
        elif kind in ("display_data", "update_display_data"):
            widgets += WIDGET in content["data"]
        elif kind == "error":
            errors += 1
    report = f"--- reply {reply['content']}\n--- stdout\n{streams['stdout']}--- stderr\n{streams['stderr']}"
    assert reply["content"]["status"] == "ok" and errors == 0, report
    assert "Traceback" not in streams["stderr"] and "Exception ignored" not in streams["stderr"], report
    assert widgets > 0, report  # the cell shows its widgets
    assert pattern(example.shown).fullmatch(streams["stdout"]), f"--- the guide shows\n{example.shown}{report}"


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
    assert len(ALL) == text.count("```python\n") + text.count("```python notebook\n") and ALL and NOTEBOOK
    assert [e.title for e in ALL if e.shown is None] == []
