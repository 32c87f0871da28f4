"""Asynchronous call helpers: which thread each kind of callable runs on, dictionaries of
awaitables awaited in order or together, failures, cancellation and the module's surface."""

import asyncio
import collections.abc
import inspect
import subprocess
import sys
import textwrap
import threading
import traceback
from concurrent.futures import ThreadPoolExecutor

import pytest

from callwire.client import ZMQRPCCallable
from velmora.tessel_tools.core import _awaitkit as ak


def run(coro):
    """Runs `coro` on a new event loop, bounded."""
    return asyncio.run(asyncio.wait_for(coro, 10))


class Recorder:
    """Callables that record which thread they ran on, as "loop" or "worker"."""

    def __init__(self):
        self.calls = []
        self.loop_thread = None

    def where(self):
        if threading.get_ident() == self.loop_thread:
            return "loop"
        return "worker" if threading.current_thread().name.startswith("asyncio_") else "elsewhere"

    def plain(self, *args, **kw):
        self.calls.append(("plain", self.where()))
        return ("plain", args, kw)

    async def coro(self, *args, **kw):
        self.calls.append(("coro", self.where()))
        await asyncio.sleep(0)
        return ("coro", args, kw)

    def plain_then_coro(self, *args, **kw):
        self.calls.append(("plain", self.where()))
        return self.coro(*args, **kw)


CALLS = {
    "asyncmethod, coroutine function, loop None": (
        lambda loop, r: ak.asyncmethod(None, r.coro, 1, x=2), ("coro", (1,), {"x": 2}), [("coro", "loop")]),
    "asyncmethod, plain function": (
        lambda loop, r: ak.asyncmethod(loop, r.plain, 1, x=2), ("plain", (1,), {"x": 2}), [("plain", "worker")]),
    "asyncmethod, plain function returning a coroutine": (
        lambda loop, r: ak.asyncmethod(loop, r.plain_then_coro, 1), ("coro", (1,), {}),
        [("plain", "worker"), ("coro", "loop")]),
    "asyncmethod, proxy returning a value": (
        lambda loop, r: ak.asyncmethod(None, ZMQRPCCallable(r.plain), 1), ("plain", (1,), {}), [("plain", "loop")]),
    "asyncmethod, proxy returning a coroutine": (
        lambda loop, r: ak.asyncmethod(None, ZMQRPCCallable(r.plain_then_coro), 1, x=3), ("coro", (1,), {"x": 3}),
        [("plain", "loop"), ("coro", "loop")]),
    "ensure_awaitable, coroutine function": (
        lambda loop, r: ak.ensure_awaitable(r.coro, 1, x=2), ("coro", (1,), {"x": 2}), [("coro", "loop")]),
    "ensure_awaitable, plain function": (
        lambda loop, r: ak.ensure_awaitable(r.plain, 1), ("plain", (1,), {}), [("plain", "loop")]),
    "ensure_awaitable, plain function returning a coroutine": (
        lambda loop, r: ak.ensure_awaitable(r.plain_then_coro, 1), ("coro", (1,), {}),
        [("plain", "loop"), ("coro", "loop")]),
    "ensure_awaitable, proxy": (
        lambda loop, r: ak.ensure_awaitable(ZMQRPCCallable(r.plain), 1), ("plain", (1,), {}), [("plain", "loop")]),
    "keywords for the named parameters": (
        lambda loop, r: ak.asyncmethod(func=r.plain, loop=loop), ("plain", (), {}), [("plain", "worker")]),
}


@pytest.mark.parametrize("make, result, calls", CALLS.values(), ids=CALLS.keys())
def test_each_kind_of_callable_runs_where_it_should(make, result, calls):
    recorder = Recorder()

    async def main():
        recorder.loop_thread = threading.get_ident()
        coro = make(asyncio.get_running_loop(), recorder)
        assert recorder.calls == []  # a call only builds the coroutine
        return await coro

    assert run(main()) == result
    assert recorder.calls == calls


def test_a_proxy_is_called_on_the_loop_thread():
    proxy = ZMQRPCCallable(lambda value: value * 2)

    async def main():
        return threading.get_ident(), await ak.asyncmethod(None, proxy, 21)

    loop_thread, value = run(main())
    assert (value, proxy.threads) == (42, [loop_thread])


async def step(log, name, delay=0.0, fail=False):
    log.append(("start", name))
    await asyncio.sleep(delay)
    log.append(("end", name))
    if fail:
        raise ValueError(name)
    return name.upper()


def test_seq_exe_awaits_one_after_another_in_key_order():
    log = []
    result = run(ak.seq_exe({"b": step(log, "b", 0.02), "a": step(log, "a")}))
    assert list(result.items()) == [("b", "B"), ("a", "A")]
    assert log == [("start", "b"), ("end", "b"), ("start", "a"), ("end", "a")]


def test_sync_exe_awaits_together_and_keeps_the_key_order():
    log = []
    result = run(ak.sync_exe({"slow": step(log, "slow", 0.05), "fast": step(log, "fast")}))
    assert list(result.items()) == [("slow", "SLOW"), ("fast", "FAST")]
    assert log == [("start", "slow"), ("start", "fast"), ("end", "fast"), ("end", "slow")]


@pytest.mark.parametrize("helper", [ak.seq_exe, ak.sync_exe])
def test_an_empty_dictionary_gives_an_empty_dictionary(helper):
    assert run(helper({})) == {}


def test_seq_exe_stops_at_the_first_failure():
    log = []
    third = step(log, "c")
    with pytest.raises(ValueError, match="^b$"):
        run(ak.seq_exe({"a": step(log, "a"), "b": step(log, "b", fail=True), "c": third}))
    assert log == [("start", "a"), ("end", "a"), ("start", "b"), ("end", "b")]
    assert inspect.getcoroutinestate(third) == inspect.CORO_CREATED
    third.close()


def test_a_value_that_is_not_awaitable():
    log = []

    async def main():
        with pytest.raises(TypeError, match="^object int can't be used in 'await' expression$"):
            await ak.seq_exe({"a": step(log, "a"), "b": 5, "c": step(log, "c")})
        assert log == [("start", "a"), ("end", "a")]  # awaited before the value was reached
        log.clear()
        with pytest.raises(TypeError, match="^An asyncio.Future, a coroutine or an awaitable is required$"):
            await ak.sync_exe({"x": step(log, "x", 0.01), "y": 5})
        assert log == []
        await asyncio.sleep(0.05)
        assert log == [("start", "x"), ("end", "x")]  # wrapped into a task before the error, and run

    with pytest.warns(RuntimeWarning, match="coroutine 'step' was never awaited"):
        run(main())


def test_sync_exe_raises_the_first_failure_and_lets_the_others_run():
    log = []

    async def main():
        with pytest.raises(ValueError, match="^quick$"):
            await ak.sync_exe({"slow": step(log, "slow", 0.05), "quick": step(log, "quick", fail=True)})
        await asyncio.sleep(0.1)

    run(main())
    assert ("end", "slow") in log


def boom():
    raise KeyError("deep")


async def boom_later():
    await asyncio.sleep(0)
    boom()


FAILURES = {
    "asyncmethod, plain function on a worker": lambda loop: ak.asyncmethod(loop, boom),
    "asyncmethod, coroutine function": lambda loop: ak.asyncmethod(None, boom_later),
    "ensure_awaitable, plain function": lambda loop: ak.ensure_awaitable(boom),
    "seq_exe": lambda loop: ak.seq_exe({"k": boom_later()}),
    "sync_exe": lambda loop: ak.sync_exe({"k": boom_later()}),
}


@pytest.mark.parametrize("make", FAILURES.values(), ids=FAILURES.keys())
def test_an_exception_reaches_the_caller_with_its_traceback(make):
    async def main():
        await make(asyncio.get_running_loop())

    with pytest.raises(KeyError, match="deep") as info:
        run(main())
    assert "boom" in [frame.name for frame in traceback.extract_tb(info.value.__traceback__)]


CANCELLED = {
    "seq_exe": lambda slow: ak.seq_exe({"a": slow()}),
    "sync_exe": lambda slow: ak.sync_exe({"a": slow()}),
    "asyncmethod": lambda slow: ak.asyncmethod(None, slow),
    "ensure_awaitable": lambda slow: ak.ensure_awaitable(slow),
}


@pytest.mark.parametrize("make", CANCELLED.values(), ids=CANCELLED.keys())
def test_cancelling_reaches_the_awaitable_in_progress(make):
    seen = []

    async def slow():
        try:
            await asyncio.sleep(30)
        except asyncio.CancelledError:
            seen.append("cancelled")
            raise

    async def main():
        task = asyncio.create_task(make(slow))
        await asyncio.sleep(0.02)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    run(main())
    assert seen == ["cancelled"]


def test_cancelling_asyncmethod_cancels_its_queued_worker_job():
    ran = []

    async def main():
        loop = asyncio.get_running_loop()
        loop.set_default_executor(ThreadPoolExecutor(max_workers=1))
        gate = threading.Event()
        blocker = loop.run_in_executor(None, gate.wait, 10)  # the only worker is busy
        task = asyncio.create_task(ak.asyncmethod(loop, ran.append, "job"))
        await asyncio.sleep(0.02)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        gate.set()
        await blocker
        await loop.run_in_executor(None, lambda: None)  # the worker's queue has drained

    run(main())
    assert ran == []


@pytest.mark.parametrize("call, exc, text", [
    (lambda: ak.asyncmethod(), TypeError, "asyncmethod() takes at least 2 positional arguments (0 given)"),
    (lambda: ak.asyncmethod(None), TypeError, "asyncmethod() takes at least 2 positional arguments (1 given)"),
    (lambda: ak.asyncmethod(None, boom, loop=1), TypeError,
     "asyncmethod() got multiple values for keyword argument 'loop'"),
    (lambda: ak.ensure_awaitable(), TypeError, "ensure_awaitable() takes at least 1 positional argument (0 given)"),
    (lambda: ak.seq_exe(), TypeError, "seq_exe() takes exactly 1 positional argument (0 given)"),
    (lambda: ak.seq_exe({}, {}), TypeError, "seq_exe() takes exactly 1 positional argument (2 given)"),
    (lambda: ak.sync_exe(tasks={}), TypeError, "sync_exe() got an unexpected keyword argument 'tasks'"),
])
def test_argument_errors_are_raised_by_the_call(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == text


def test_the_helpers_are_coroutine_functions_returning_coroutines():
    assert ak.__all__ == ["asyncmethod", "ensure_awaitable", "seq_exe", "sync_exe"]
    signatures = {name: str(inspect.signature(getattr(ak, name))) for name in ak.__all__}
    assert signatures == {"asyncmethod": "(loop, func, *args, **kw)", "ensure_awaitable": "(func, *args, **kw)",
                          "seq_exe": "(taskdict)", "sync_exe": "(taskdict)"}
    docs = [getattr(ak, name).__doc__ for name in ak.__all__]
    assert docs == [None, None, "顺序执行一个任务列表", "同步执行一个任务列表"]
    for name in ak.__all__:
        func = getattr(ak, name)
        assert asyncio.iscoroutinefunction(func)
        assert (func.__name__, func.__module__) == (name, "velmora.tessel_tools.core._awaitkit")
    coro = ak.seq_exe(taskdict={})
    assert isinstance(coro, collections.abc.Coroutine) and asyncio.iscoroutine(coro)
    coro.close()
    for name in ("asyncio", "partial", "Awaitable", "ZMQRPCCallable"):
        assert name in vars(ak)


def test_module_globals_are_looked_up_at_call_time(monkeypatch):
    class Proxy:
        def __init__(self, func):
            self.func = func

        def __call__(self, *args):
            return self.func(*args)

    monkeypatch.setattr(ak, "ZMQRPCCallable", Proxy)

    async def main():
        return threading.get_ident(), await ak.asyncmethod(None, Proxy(threading.get_ident))

    loop_thread, ran_on = run(main())
    assert ran_on == loop_thread


def test_the_module_does_not_load_without_the_rpc_client():
    script = """
        import sys
        sys.modules["callwire"] = None  # the package is not there
        try:
            import velmora.tessel_tools.core._awaitkit
        except ImportError as exc:
            missing = exc if isinstance(exc, ModuleNotFoundError) else exc.__cause__
            if not isinstance(missing, ModuleNotFoundError) or not missing.name.startswith("callwire"):
                raise SystemExit(f"wrong error: {exc!r}")
        else:
            raise SystemExit("the module loaded")
        if "velmora.tessel_tools.core._awaitkit" in sys.modules:
            raise SystemExit("a half-loaded module stays behind")
    """
    subprocess.run([sys.executable, "-c", textwrap.dedent(script)], check=True, timeout=60)
