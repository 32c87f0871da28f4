"""The user terminal over the kernel."""

import pytest

from velmora.kernel.taskkernel import base, task as taskmod, taskkernel, terminal
from velmora.kernel.taskkernel.terminal import Terminal


@pytest.fixture
def term(kernel):
    return Terminal(base.User("ada"))


def test_terminal_keeps_its_user_and_derives_from_the_base():
    user = base.User("ada")
    term = Terminal(user=user)
    assert term.user is user and isinstance(term, base.Terminal)
    assert vars(term) == {"_Terminal__user": user}
    assert term.logout() is None


def test_db_and_cfg_are_looked_up_on_the_kernel_at_every_read(term, kernel, executor, monkeypatch):
    made = []
    monkeypatch.setattr(kernel, "session", lambda: made.append(object()) or made[-1])
    first, second = term.db, term.db
    assert [first, second] == made and first is not second
    assert term.cfg is executor.cfg
    monkeypatch.setattr(kernel, "__executor", None)
    with pytest.raises(AttributeError) as info:
        term.cfg
    assert info.value.args == ("The task kernel is not started: call kernel.bootstrap(executor, ...) first",)


def test_create_task_binds_the_kernel_and_stamps_the_user(term, monkeypatch):
    calls = []
    monkeypatch.setattr(terminal, "create_task", lambda spec: calls.append(spec) or taskmod.create_task(spec))
    bound = []
    monkeypatch.setattr(taskmod.Task, "_set_kernel", lambda self, k, level: bound.append((k, level)))
    first = term.create_task("RunCircuits")
    second = term.create_task("RunCircuits")
    assert calls[0] == ("RunCircuits", (), {}) and calls[0][2] is not calls[1][2]
    assert bound == [(taskkernel, -1)] * 2
    assert first.runtime.user is term.user and first.id is None and first.runtime.system_info is None
    assert second is not first


def test_submit_stamps_the_user_and_returns_the_kernels_answer(term, kernel):
    task = taskmod.create_task(("RunCircuits", (), {}))
    task.no_record = True
    seen = []
    task.main = lambda: seen.append(task.runtime.user)
    assert term.submit(task) is task
    task.runtime.threads["compile"][0].result(10)
    assert task.runtime.user is term.user and seen == [term.user] and task.status == "compiling"


def test_a_refused_resubmit_leaves_the_task_with_its_user(term, kernel):
    task = taskmod.create_task(("RunCircuits", (), {}))
    task.no_record = True
    owner = base.User("bob")
    Terminal(owner).submit(task)
    with pytest.raises(RuntimeError) as info:
        term.submit(task)
    assert str(info.value) == f"Task({task.id}, status=compiling) has been submited!"
    assert task.runtime.user is owner


def test_cancel_changes_nothing(term):
    task = taskmod.create_task(("RunCircuits", (), {}))
    assert term.cancel(task) is None and task.status == "not submited"


@pytest.mark.parametrize("call, text", [
    (lambda t: t.create_task(), "Terminal.create_task() takes at least 1 positional argument (0 given)"),
    (lambda t: t.create_task(1, 2, 3, 4), "Terminal.create_task() takes at most 3 positional arguments (4 given)"),
    (lambda t: Terminal(), "Terminal.__init__() takes exactly 1 positional argument (0 given)"),
    (lambda t: t.submit(), "Terminal.submit() takes exactly 1 positional argument (0 given)"),
])
def test_argument_errors(term, call, text):
    with pytest.raises(TypeError) as info:
        call(term)
    assert str(info.value) == text
