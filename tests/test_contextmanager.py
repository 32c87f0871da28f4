"""Context managers made from C++ generator bodies behave as `contextlib.contextmanager` ones."""

import contextlib

import pytest

from velmora import _selftest


def reference(log, value=None, on_error="reraise", yields=True):
    """The plain Python generator function that the scripted C++ body follows."""

    @contextlib.contextmanager
    def scripted():
        log.append("enter")
        if not yields:
            return
        try:
            yield value
        except BaseException as exc:
            log.append(("thrown", exc))
            if on_error == "replace":
                raise ValueError("replaced")
            if on_error == "reraise":
                raise
        else:
            log.append("exit")

    return scripted()


MAKERS = {"native": reference, "velmora": _selftest.scripted_context}


def run(make, raise_in_block=None, **options):
    """Runs one `with` block; answers (log, what the block saw, outcome after the statement)."""
    log, seen = [], []
    try:
        with make(log, **options) as value:
            seen.append(value)
            if raise_in_block is not None:
                raise raise_in_block
        outcome = "completed"
    except BaseException as exc:  # noqa: BLE001 - the outcome is what is compared
        outcome = exc
    return log, seen, outcome


@pytest.fixture(params=sorted(MAKERS))
def make(request):
    return MAKERS[request.param]


def test_nothing_runs_before_entry(make):
    log = []
    manager = make(log)
    assert log == []
    assert isinstance(manager, contextlib.AbstractContextManager)


def test_normal_block(make):
    token = object()
    log, seen, outcome = run(make, value=token)
    assert (log, seen, outcome) == (["enter", "exit"], [token], "completed")


@pytest.mark.parametrize("error", [ValueError("boom"), KeyboardInterrupt(), SystemExit(3)])
@pytest.mark.parametrize("on_error", ["swallow", "reraise"])
def test_block_error_is_swallowed_or_passed_on(make, error, on_error):
    log, _, outcome = run(make, raise_in_block=error, on_error=on_error)
    assert log == ["enter", ("thrown", error)]
    assert outcome == ("completed" if on_error == "swallow" else error)


def test_error_raised_while_handling_is_chained(make):
    error = KeyError("first")
    log, _, outcome = run(make, raise_in_block=error, on_error="replace")
    assert log == ["enter", ("thrown", error)]
    assert type(outcome) is ValueError and str(outcome) == "replaced"
    assert outcome.__context__ is error


def test_body_that_does_not_yield(make):
    log, seen, outcome = run(make, yields=False)
    assert log == ["enter"] and seen == []
    assert type(outcome) is RuntimeError and str(outcome) == "generator didn't yield"
