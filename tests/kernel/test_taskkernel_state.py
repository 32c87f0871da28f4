"""The kernel's state at load, task IDs, the hook registry and runner, the submit stack copy and clear, the
system information and the package list."""

import json
import os
import signal
import subprocess
import sys
import time
import textwrap
import uuid
from pathlib import Path

import pytest

from velmora.kernel.taskkernel import taskkernel

SRC = str(Path(taskkernel.__file__).parents[3])


def run_child(code, *, cwd=None, env=None, timeout=120):
    """Runs `code` in a fresh interpreter with the package on its path; answers its standard output."""
    full_env = dict(os.environ)
    full_env["PYTHONPATH"] = os.pathsep.join(filter(None, [SRC, (env or {}).pop("PYTHONPATH", None)]))
    full_env.update(env or {})
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout, cwd=cwd, env=full_env)
    if done.returncode != 0:
        raise AssertionError(f"child failed:\n{done.stdout}\n{done.stderr}")
    return done.stdout


STATE_ORDER = ["log", "__counter", "__uuid", "__task_pool", "__queue", "__submit_stack", "__submit_stack_lock",
               "__executor", "__db_url", "__db", "__data_path", "__debug_mode", "__eng", "__system_user",
               "__repositories", "__system_info", "__system_hooks", "__main_loop_thread"]


def test_state_at_load_in_order_and_main_loop_thread_not_started():
    out = run_child(f"""
        import queue, threading, weakref, uuid, logging
        from velmora.kernel.taskkernel import taskkernel as tk
        names = [n for n in vars(tk) if n in {STATE_ORDER!r}]
        if names != {STATE_ORDER!r}:
            raise SystemExit(f"order {{names}}")
        d = vars(tk)
        checks = [
            d["log"] is logging.getLogger("velmora.kernel.taskkernel.taskkernel"),
            next(d["__counter"]) == 0,
            isinstance(d["__uuid"], uuid.UUID) and d["__uuid"].version == 1,
            isinstance(d["__task_pool"], weakref.WeakValueDictionary) and len(d["__task_pool"]) == 0,
            isinstance(d["__queue"], queue.PriorityQueue) and d["__queue"].maxsize == 0,
            d["__submit_stack"] == [] and type(d["__submit_stack"]) is list,
            all(d[n] is None for n in ("__executor", "__db_url", "__db", "__data_path", "__eng", "__system_user")),
            d["__debug_mode"] is False and d["__repositories"] == {{}},
            list(d["__system_info"]) == ["OS", "Python", "packages", "repositories"],
            d["__system_info"]["packages"] == [] and d["__system_info"]["repositories"] == {{}},
            list(d["__system_hooks"]) == ["before_task_start", "after_task_finished", "before_task_step",
                                          "after_task_step"],
            all(v == [] for v in d["__system_hooks"].values()),
        ]
        if not all(checks):
            raise SystemExit(f"checks {{checks}}")
        thread = d["__main_loop_thread"]
        if not thread.daemon or thread.is_alive():
            raise SystemExit("thread")
        # The body looks the main loop up when the thread starts.
        seen = []
        tk.submit_loop = lambda *args: seen.append(args)
        thread.start()
        thread.join(10)
        lock = d["__submit_stack_lock"]
        if seen != [(d["__queue"], d["__submit_stack"], lock)]:
            raise SystemExit(f"seen {{seen}}")
        print("ok")
    """)
    assert out.strip() == "ok"


def test_task_ids_are_name_based_on_the_process_uuid(kernel, counter, monkeypatch):
    ns = uuid.UUID("12345678-1234-1234-1234-123456789abc")
    monkeypatch.setattr(kernel, "__uuid", ns)
    ids = [kernel.generate_task_id() for _ in range(2000)]
    assert ids[:2] == [uuid.uuid3(ns, "0").int & (2**64 - 1), uuid.uuid3(ns, "1").int & (2**64 - 1)]
    assert all(2**63 <= i < 2**63 + 2**62 for i in ids)
    assert len(set(ids)) == len(ids)


def test_two_processes_draw_different_ids():
    code = "from velmora.kernel.taskkernel import taskkernel as tk; print(tk.generate_task_id())"
    assert run_child(code) != run_child(code)


# -- hooks ------------------------------------------------------------------------------------------------------


def hook_a(*a, **k):
    pass


def hook_b(*a, **k):
    pass


def test_registering_a_hook_twice_keeps_one_entry_and_a_hook_may_serve_several_kinds(kernel):
    registry = kernel.__dict__["__system_hooks"]
    assert kernel.register_hook("before_task_step", hook_a) is hook_a
    assert kernel.register_hook("before_task_step", hook_a) is hook_a
    kernel.register_hook("after_task_step", hook_a)
    kernel.register_hook("before_task_step", hook_b)
    assert registry["before_task_step"] == [hook_a, hook_b]
    assert registry["after_task_step"] == [hook_a]
    assert kernel.unregister_hook("before_task_step", hook_a) is hook_a
    assert kernel.unregister_hook("before_task_step", hook_a) is hook_a
    assert registry["before_task_step"] == [hook_b]


@pytest.mark.parametrize("decorator", ["before_task_start", "after_task_finished", "before_task_step",
                                       "after_task_step"])
def test_decorators_register_under_their_kind_and_return_the_function(kernel, decorator):
    @getattr(kernel, decorator)
    def hook(task, step, executor, **kw):
        pass

    registry = kernel.__dict__["__system_hooks"]
    assert [k for k, v in registry.items() if v] == [decorator]
    assert registry[decorator] == [hook] and callable(hook)


def test_unregister_all_hooks_empties_lists_in_place_and_ignores_unknown_kinds(kernel):
    registry = kernel.__dict__["__system_hooks"]
    lists = {k: v for k, v in registry.items()}
    for kind in registry:
        kernel.register_hook(kind, hook_a)
    kernel.unregister_all_hooks("no such kind")
    kernel.unregister_all_hooks(42)
    assert all(v == [hook_a] for v in registry.values())
    kernel.unregister_all_hooks("after_task_step")
    assert lists["after_task_step"] == [] and registry["before_task_step"] == [hook_a]
    kernel.unregister_all_hooks()
    assert list(registry) == list(lists) and all(registry[k] is lists[k] == [] for k in lists)


@pytest.mark.parametrize("call, exc, text", [
    (lambda k: k.register_hook("before_task", hook_a), KeyError, "'before_task'"),
    (lambda k: k.unregister_hook("x", hook_a), KeyError, "'x'"),
    (lambda k: k.register_hook([], hook_a), TypeError, "unhashable type: 'list'"),
    (lambda k: k.unregister_all_hooks([]), TypeError, "unhashable type: 'list'"),
    (lambda k: k.register_hook("before_task_start"), TypeError,
     "register_hook() takes exactly 2 positional arguments (1 given)"),
    (lambda k: k.after_task_step(hook_a, hook_b), TypeError,
     "after_task_step() takes exactly 1 positional argument (2 given)"),
    (lambda k: k._exec_hooks(1, 2, 3), TypeError, "_exec_hooks() takes exactly 4 positional arguments (3 given)"),
    (lambda k: k._exec_hooks(1, 2, 3, [], task=1), TypeError,
     "_exec_hooks() got multiple values for keyword argument 'task'"),
    (lambda k: k._stack(1), TypeError, "_stack() takes exactly 0 positional arguments (1 given)"),
])
def test_hook_and_stack_argument_errors(kernel, call, exc, text):
    with pytest.raises(exc) as info:
        call(kernel)
    assert str(info.value) == text


def test_hook_runner_calls_each_hook_with_its_own_keywords_then_pauses_once(kernel, monkeypatch):
    pauses = []
    monkeypatch.setattr(kernel, "sleep", pauses.append)
    seen = []

    def greedy(task, step, executor, **kw):
        seen.append(("greedy", task, step, executor, dict(kw)))
        kw["extra"] = 1

    def second(task, step, executor, **kw):
        seen.append(("second", task, step, executor, dict(kw)))

    kernel._exec_hooks("T", 3, "E", [greedy, second], prog_frame="F", dataframe="D")
    assert seen == [("greedy", "T", 3, "E", {"prog_frame": "F", "dataframe": "D"}),
                    ("second", "T", 3, "E", {"prog_frame": "F", "dataframe": "D"})]
    assert pauses == [0.01]
    kernel._exec_hooks(task="T", step=0, executor="E", hooks=[])
    assert pauses == [0.01, 0.01]


def test_hook_runner_stops_at_a_failing_hook_without_pausing(kernel, monkeypatch):
    pauses, called = [], []
    monkeypatch.setattr(kernel, "sleep", pauses.append)

    def failing(*a, **k):
        raise ValueError("hook broke")

    with pytest.raises(ValueError, match="hook broke"):
        kernel._exec_hooks(None, 0, None, [failing, lambda *a, **k: called.append(1)])
    assert called == [] and pauses == []


def test_stack_copy_and_clear(kernel):
    stack = kernel.__dict__["__submit_stack"]
    assert kernel._stack() == []
    stack.extend(["a", "b"])
    copy = kernel._stack()
    copy.append("c")
    assert copy == ["a", "b", "c"] and stack == ["a", "b"]
    assert kernel._clear_stack() is None
    assert stack == [] and kernel.__dict__["__submit_stack"] is stack


def test_executor_and_config_before_and_after_start_up(monkeypatch, executor):
    monkeypatch.setattr(taskkernel, "__executor", None)
    assert taskkernel.get_executor() is None
    with pytest.raises(AttributeError):
        taskkernel.get_config()
    monkeypatch.setattr(taskkernel, "__executor", executor)
    assert taskkernel.get_executor() is executor and taskkernel.get_config() is executor.cfg


# -- system information and the package list -------------------------------------------------------------------


class FakeSubprocess:
    """Stands in for the subprocess module: answers a fixed installer output and logs the commands."""

    PIPE, DEVNULL = subprocess.PIPE, subprocess.DEVNULL

    def __init__(self, output):
        self.output = output
        self.commands = []

    def Popen(self, argv, **kw):  # noqa: N802 - the module's own name
        self.commands.append((argv, kw))
        return FakeProcess(self.output)


class FakeProcess:
    """A process that has ended with the installer's output (and a failing exit status, which is not looked at)."""

    returncode = 1

    def __init__(self, output):
        self.output = output

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return None

    def communicate(self):
        return self.output, None


@pytest.mark.parametrize("output, packages", [
    ("a==1\n\nb==2\n", ["a==1", "b==2"]),
    ("  spaced==1 \n", ["  spaced==1 "]),
    ("", []),
])
def test_package_list_keeps_non_empty_lines(monkeypatch, output, packages):
    fake = FakeSubprocess(output)
    monkeypatch.setattr(taskkernel, "subprocess", fake)
    monkeypatch.setattr(taskkernel, "_installed_packages_cache", None)
    assert taskkernel.get_installed_packages() == packages
    (argv, kw), = fake.commands
    assert argv == [sys.executable, "-P", "-m", "pip", "freeze"]
    assert kw == {"stdout": subprocess.PIPE, "stdin": subprocess.DEVNULL, "text": True}


def test_the_installer_starts_with_interrupts_blocked(scenario, tmp_path):
    # A Ctrl-C in the terminal reaches the whole process group: the listing's child must not print a traceback.
    installer = tmp_path / "installer"  # in place of the interpreter: lists the signals it started with blocked
    installer.write_text(f"#!{sys.executable}\nimport signal\n"
                         "print(*sorted(signal.pthread_sigmask(signal.SIG_BLOCK, ())))\n")
    installer.chmod(0o755)
    done = scenario(f"""
        import signal
        sys.executable = {str(installer)!r}
        report(listed=kernel.get_installed_packages(), here=sorted(signal.pthread_sigmask(signal.SIG_BLOCK, ())))
    """, start=False)
    assert done.values == {"listed": [str(int(signal.SIGINT))], "here": []}


def test_package_list_is_reused_while_the_installation_is_unchanged(monkeypatch):
    fake = FakeSubprocess("a==1\n")
    monkeypatch.setattr(taskkernel, "subprocess", fake)
    monkeypatch.setattr(taskkernel, "_installed_packages_cache", None)
    first = taskkernel.get_installed_packages()
    second = taskkernel.get_installed_packages()
    assert first == second == ["a==1"] and first is not second
    assert len(fake.commands) == 1


@pytest.mark.parametrize("path, changed, listed_again", [
    (["", "later"], "script", False),  # the working directory, first as for -c and -m: not the installer's
    (["script", "later"], "script", False),  # the script's directory, first: not the installer's
    (["", "script"], "script", True),  # the script's directory later on the path
    (["other", "later"], "other", True),  # put first by the program
    (["", "later"], "later", True),
])
def test_package_list_is_listed_again_for_changes_on_the_installers_module_path(monkeypatch, tmp_path, path, changed,
                                                                                  listed_again):
    folders = {"script": tmp_path / "script", "other": tmp_path / "other", "later": tmp_path / "later"}
    for folder in folders.values():
        folder.mkdir()
    monkeypatch.chdir(folders["script"])
    monkeypatch.setattr(sys, "argv", [str(folders["script"] / "run.py")])
    monkeypatch.setattr(sys, "path", [str(folders[p]) if p else "" for p in path] + sys.path[1:])
    fake = FakeSubprocess("a==1\n")
    monkeypatch.setattr(taskkernel, "subprocess", fake)
    monkeypatch.setattr(taskkernel, "_installed_packages_cache", None)
    taskkernel.get_installed_packages()
    time.sleep(0.05)  # a later tick of the file system's clock
    (folders[changed] / "new-1.0.dist-info").mkdir()
    taskkernel.get_installed_packages()
    taskkernel.get_installed_packages()
    assert len(fake.commands) == (2 if listed_again else 1)


def test_system_info_is_one_record_refreshed_in_place(kernel, monkeypatch):
    heads = []
    monkeypatch.setattr(kernel, "get_installed_packages", lambda: ["x==1"])
    monkeypatch.setattr(kernel, "get_heads_of_repositories", lambda repos: heads.append(repos) or {"r": ("c", "u")})
    info = kernel.__dict__["__system_info"]
    os_before, python_before = info["OS"], info["Python"]
    assert kernel.get_system_info() is info is kernel.get_system_info()
    assert info["packages"] == ["x==1"] and info["repositories"] == {"r": ("c", "u")}
    assert info["OS"] is os_before and info["Python"] is python_before == sys.version
    assert heads == [kernel.__dict__["__repositories"]] * 2


def test_system_info_without_tracked_repositories(kernel, monkeypatch):
    monkeypatch.setattr(kernel, "get_installed_packages", lambda: [])
    monkeypatch.setattr(kernel, "__repositories", {})
    assert kernel.get_system_info()["repositories"] == {}


def _git(repo, *args):
    subprocess.run(["git", "-C", str(repo), *args], check=True, capture_output=True, timeout=60)



def test_package_list_follows_installs_removals_and_commits_of_editable_projects(tmp_path):
    """Each case runs in a child whose module path holds a directory of distributions that the test changes."""
    site = tmp_path / "site"
    site.mkdir()
    project = tmp_path / "proj"
    project.mkdir()
    _git(project, "init", "-q")
    _git(project, "config", "user.email", "t@example.invalid")
    _git(project, "config", "user.name", "t")
    _git(project, "remote", "add", "origin", "https://example.invalid/proj.git")
    (project / "a.txt").write_text("1")
    _git(project, "add", ".")
    _git(project, "commit", "-qm", "one")
    (tmp_path / "pip.py").write_text("open('HACKED', 'w').close()\n")
    code = f"""
        import json, os, subprocess, shutil, sys, pathlib
        from velmora.kernel.taskkernel import taskkernel as tk
        site = pathlib.Path({str(site)!r}); project = pathlib.Path({str(project)!r})
        def fresh():
            out = subprocess.run([sys.executable, "-P", "-m", "pip", "freeze"], capture_output=True, text=True,
                                 timeout=120).stdout
            return [l for l in out.split("\\n") if l]
        def check(label):
            got = tk.get_installed_packages()
            if got != fresh():
                raise SystemExit(f"{{label}}: {{got}} != {{fresh()}}")
            return got
        sys.path.insert(0, str(site))
        exec({_dist_info_source()!r})
        before = check("start")
        dist_info(site, "velmora_fake", "1.0")
        installed = check("install")
        shutil.rmtree(site / "velmora_fake-1.0.dist-info")
        removed = check("remove")
        dist_info(site, "velmora_edit", "0.1", project)
        editable = check("editable")
        (project / "a.txt").write_text("2")
        subprocess.run(["git", "-C", str(project), "commit", "-qam", "two"], check=True, timeout=60)
        committed = check("commit")
        print(json.dumps([before, installed, removed, editable, committed, os.path.exists("HACKED")]))
    """
    before, installed, removed, editable, committed, hacked = json.loads(
        run_child(code, cwd=tmp_path, env={"PYTHONPATH": str(site)}))
    assert "velmora_fake==1.0" in installed and "velmora_fake==1.0" not in before
    assert removed == before
    edit_lines = [line for line in editable if "velmora_edit" in line]
    commit_lines = [line for line in committed if "velmora_edit" in line]
    assert edit_lines and commit_lines and edit_lines != commit_lines
    assert not hacked


def _dist_info_source():
    return '''
import json
def dist_info(where, name, version, editable_at=None):
    info = where / f"{name}-{version}.dist-info"
    info.mkdir()
    (info / "METADATA").write_text(f"Metadata-Version: 2.1\\nName: {name}\\nVersion: {version}\\n")
    (info / "INSTALLER").write_text("pip\\n")
    (info / "RECORD").write_text("")
    if editable_at is not None:
        (info / "direct_url.json").write_text(json.dumps({"url": editable_at.as_uri(), "dir_info": {"editable": True}}))
'''
