"""The C++ coroutine object behaves as the interpreter's coroutines do.

Each scenario drives a velmora coroutine (`ensure_awaitable(make)`, which awaits what `make()`
returns) and a native coroutine doing the same (`return await make()`) through one script of
send/throw/close calls, directly, through `__await__()` and awaited by a native coroutine, and
compares what every call returns or raises and what the awaited object saw.
"""

import asyncio
import collections.abc
import gc
import weakref

import pytest

from velmora.tessel_tools.core._awaitkit import ensure_awaitable


class Scripted:
    """An awaitable whose iterator records what reaches it: sends, thrown exceptions, closing."""

    def __init__(self, log):
        self.log = log

    def __await__(self):
        log = self.log
        try:
            sent = yield "first"
            while True:
                log.append(("sent", sent))
                if sent == "stop":
                    return "done"
                if sent == "boom":
                    raise KeyError("boom")
                try:
                    sent = yield ("got", sent)
                except ValueError as exc:
                    log.append(("caught", exc.args))
                    sent = "after-catch"
        except GeneratorExit:
            log.append("closed")
            raise


async def native(make):
    return await make()


def velmora(make):
    return ensure_awaitable(make)


async def awaited_by_native(coro):
    return await coro


WRAPS = {
    "direct": lambda coro: coro,
    "__await__": lambda coro: coro.__await__(),
    "awaited by a native coroutine": awaited_by_native,
}


def outcome(call):
    try:
        value = call()
    except StopIteration as exc:
        return ("return", exc.value)
    except BaseException as exc:  # noqa: BLE001 - every outcome is compared
        return ("raise", type(exc).__name__, str(exc))
    return ("yield", value)


def drive(coro, script):
    results = []
    for op, arg in script:
        if op == "send":
            results.append(outcome(lambda: coro.send(arg)))
        elif op == "throw":
            results.append(outcome(lambda: coro.throw(*arg)))
        else:
            results.append(("close", outcome(coro.close)))
    return results


SCRIPTS = {
    "sends until the awaited returns": [("send", None), ("send", "x"), ("send", "stop"), ("send", None)],
    "a non-None first send": [("send", "x"), ("send", None)],
    "throw caught by the awaited": [("send", None), ("send", "x"), ("throw", (ValueError("v"),)), ("send", "stop")],
    "throw of the older three-argument form": [("send", None), ("send", "x"),
                                               ("throw", (ValueError, ValueError("v3"), None)), ("send", "stop")],
    "throw passing through the awaited": [("send", None), ("throw", (KeyError("k"),)), ("send", None)],
    "the awaited raising": [("send", None), ("send", "boom"), ("close", None)],
    "throw before the start": [("throw", (ValueError("early"),)), ("send", None), ("close", None)],
    "close before the start": [("close", None), ("send", None)],
    "close while suspended": [("send", None), ("close", None), ("close", None), ("send", None)],
    "GeneratorExit thrown while suspended": [("send", None), ("throw", (GeneratorExit,)), ("send", None)],
    "a thrown StopIteration": [("send", None), ("throw", (StopIteration(5),))],
    "throw without arguments": [("send", None), ("throw", ())],
}


@pytest.mark.parametrize("wrap", WRAPS.values(), ids=WRAPS.keys())
@pytest.mark.parametrize("script", SCRIPTS.values(), ids=SCRIPTS.keys())
def test_send_throw_and_close_reach_the_awaited_as_await_hands_them_on(script, wrap):
    seen = {}
    for name, make_coro in (("native", native), ("velmora", velmora)):
        log = []
        inner = make_coro(lambda log=log: Scripted(log))
        coro = wrap(inner)
        seen[name] = (drive(coro, script), log)
        for c in (coro, inner):
            c.close()
    assert seen["velmora"] == seen["native"]


class Ticks:
    """An awaitable whose iterator has only __next__: no send, throw or close to hand on to."""

    def __await__(self):
        return TickIter()


class TickIter:
    def __init__(self):
        self.left = [1, 2]

    def __iter__(self):
        return self

    def __next__(self):
        if self.left:
            return self.left.pop(0)
        raise StopIteration("end")


@pytest.mark.parametrize("script", [
    [("send", None), ("send", None), ("send", None)],
    [("send", None), ("send", "x")],
    [("send", None), ("throw", (ValueError("v"),)), ("send", None)],
    [("send", None), ("close", None), ("send", None)],
], ids=["next until the end", "a value sent", "throw", "close"])
def test_an_awaited_iterator_with_only_next(script):
    results = [drive(c, script) for c in (native(Ticks), velmora(Ticks))]
    assert results[1] == results[0]


def raise_stop():
    raise StopIteration(3)


class Empty:
    def __await__(self):
        return iter(())


class NotAnIterator:
    def __await__(self):
        return 5


@pytest.mark.parametrize("make", [raise_stop, Empty, NotAnIterator, lambda: asyncio.sleep(0, "v")],
                         ids=["StopIteration in the body", "empty iterator", "__await__ not an iterator",
                              "native coroutine"])
def test_what_the_body_meets_ends_it_as_in_a_native_coroutine(make):
    async def reference():
        value = make()
        return await value

    results = [drive(c, [("send", None), ("send", None), ("send", None)])
               for c in (reference(), velmora(make))]
    assert results[1] == results[0]


def test_a_coroutine_that_sends_to_itself_is_already_executing():
    for make_coro in (native, velmora):
        holder = []

        class Reentrant:
            def __await__(self):
                yield holder[0].send(None)

        coro = make_coro(Reentrant)
        holder.append(coro)
        with pytest.raises(ValueError, match="^coroutine already executing$"):
            coro.send(None)


def test_awaiting_one_coroutine_twice():
    async def main():
        results = {}
        for name, make_coro in (("native", native), ("velmora", velmora)):
            coro = make_coro(lambda: asyncio.sleep(0.01, "slept"))
            first = asyncio.ensure_future(awaited_by_native(coro))
            await asyncio.sleep(0)
            second = outcome(lambda: awaited_by_native(coro).send(None))
            third = (await first, outcome(lambda: awaited_by_native(coro).send(None)))
            results[name] = (second, third)
        return results

    results = asyncio.run(asyncio.wait_for(main(), 10))
    assert results["velmora"] == results["native"]
    assert results["velmora"][0][2] == "coroutine is being awaited already"
    assert results["velmora"][1][1][2] == "cannot reuse already awaited coroutine"


def test_the_object_looks_like_a_coroutine():
    coro = velmora(lambda: 1)
    try:
        assert isinstance(coro, collections.abc.Coroutine)
        assert asyncio.iscoroutine(coro)
        assert (coro.__name__, coro.__qualname__) == ("ensure_awaitable", "ensure_awaitable")
        assert repr(coro).startswith("<coroutine object ensure_awaitable at 0x")
        assert (coro.cr_running, coro.cr_await) == (False, None)
        with pytest.raises(TypeError, match="is not an iterator"):
            next(coro)
        log = []
        coro2 = velmora(lambda: Scripted(log))
        assert coro2.send(None) == "first"
        assert type(coro2.cr_await).__name__ == "generator"
        coro2.close()
        assert weakref.ref(coro)() is coro
    finally:
        coro.close()


def test_a_coroutine_never_awaited_warns_and_one_closed_does_not(recwarn):
    velmora(lambda: 1)
    gc.collect()
    velmora(lambda: 1).close()
    gc.collect()
    messages = [str(w.message) for w in recwarn if w.category is RuntimeWarning]
    assert messages == ["coroutine 'ensure_awaitable' was never awaited"]


def test_a_suspended_coroutine_in_a_cycle_is_collected_and_closes_what_it_awaits():
    log = []

    class Cyclic(Scripted):
        pass

    awaited = Cyclic(log)
    coro = velmora(lambda: awaited)
    awaited.coro = coro  # the awaited object refers back to the coroutine that awaits it
    assert coro.send(None) == "first"
    ref = weakref.ref(coro)
    del coro, awaited
    gc.collect()
    assert ref() is None
    assert log == ["closed"]
