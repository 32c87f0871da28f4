"""Asynchronous call helpers against the same four written as `async def`: dispatch to a coroutine
function and to a plain function (10^4 awaits a run), seq_exe of 10^4 coroutines, sync_exe of 10^3,
and asyncmethod's hop of a plain function to a worker thread (10^3 awaits)."""

import asyncio
import functools
from collections.abc import Awaitable

from callwire.client import ZMQRPCCallable
from velmora.tessel_tools.core import _awaitkit as ak


async def asyncmethod(loop, func, *args, **kw):
    if asyncio.iscoroutinefunction(func):
        return await func(*args, **kw)
    if isinstance(func, ZMQRPCCallable):
        ret = func(*args, **kw)
    else:
        ret = await loop.run_in_executor(None, functools.partial(func, *args, **kw))
    if isinstance(ret, Awaitable):
        ret = await ret
    return ret


async def ensure_awaitable(func, *args, **kw):
    if asyncio.iscoroutinefunction(func):
        return await func(*args, **kw)
    ret = func(*args, **kw)
    if isinstance(ret, Awaitable):
        ret = await ret
    return ret


async def seq_exe(taskdict):
    ret = {}
    for key, task in taskdict.items():
        ret.update({key: await task})
    return ret


async def sync_exe(taskdict):
    results = await asyncio.gather(*taskdict.values())
    return dict(zip(taskdict.keys(), results))


PEERS = {"asyncmethod": asyncmethod, "ensure_awaitable": ensure_awaitable, "seq_exe": seq_exe, "sync_exe": sync_exe}


async def coroutine_function(x):
    return x


def plain_function(x):
    return x


def run(suite):
    loop = asyncio.new_event_loop()
    try:
        def awaits(helper, make_args, n):
            async def main():
                args = make_args()
                for _ in range(n):
                    await helper(*args)

            return lambda: loop.run_until_complete(main())

        def over(helper, n):
            async def main():
                return await helper({i: coroutine_function(i) for i in range(n)})

            return lambda: loop.run_until_complete(main())

        cases = [
            ("ensure_awaitable", "coroutine function, 10^4 awaits", lambda: (coroutine_function, 1), 10_000),
            ("asyncmethod", "coroutine function, 10^4 awaits", lambda: (None, coroutine_function, 1), 10_000),
            ("ensure_awaitable", "plain function, 10^4 awaits", lambda: (plain_function, 1), 10_000),
            ("asyncmethod", "plain function on a worker, 10^3 awaits",
             lambda: (asyncio.get_running_loop(), plain_function, 1), 1_000),
        ]
        for name, case, make_args, n in cases:
            suite.compare("_awaitkit", f"{name}, {case}", awaits(getattr(ak, name), make_args, n),
                          {"async def": awaits(PEERS[name], make_args, n)})
        for name, n in (("seq_exe", 10_000), ("sync_exe", 1_000)):
            assert loop.run_until_complete(getattr(ak, name)({i: coroutine_function(i) for i in range(n)})) == \
                loop.run_until_complete(PEERS[name]({i: coroutine_function(i) for i in range(n)}))
            suite.compare("_awaitkit", f"{name}, {n:,} coroutines", over(getattr(ak, name), n),
                          {"async def": over(PEERS[name], n)})
    finally:
        loop.run_until_complete(loop.shutdown_default_executor())
        loop.close()
