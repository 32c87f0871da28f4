"""Stand-in for `callwire.client`: the callable proxy type `ZMQRPCCallable`.

A proxy is made from a local function. Calling it runs that function on the calling thread with the
arguments given and returns what the function returns, a plain value or an awaitable alike, as a
test scripts it. Each call records the thread it ran on (`threading.get_ident()`) in `threads`.
"""

import threading

__all__ = ["ZMQRPCCallable"]


class ZMQRPCCallable:
    """A remote-procedure-call proxy answered by `func`."""

    def __init__(self, func):
        self.func = func
        self.threads = []

    def __call__(self, *args, **kwargs):
        self.threads.append(threading.get_ident())
        return self.func(*args, **kwargs)
