"""Progress.next 10^6 times with no receiver and with one, against a plain-Python class of the same
behaviour."""

from collections import deque
from math import ceil  # noqa: F401 - as the plain class's module binds it
from time import monotonic

from blinker import Signal

from velmora.kernel.taskkernel.progress import Progress


class PlainProgress:
    """The counter's advance in plain Python."""

    sma_window = 10

    def __init__(self, *, max=10):
        self.start_ts = monotonic()
        self.finished_ts = None
        self.avg = 0
        self._avg_update_ts = self.start_ts
        self._ts = self.start_ts
        self._xput = deque(maxlen=self.sma_window)
        self.max = max
        self.index = 0
        self.updated = Signal()
        self.finished = Signal()

    def update_avg(self, n, dt):
        if not n > 0:
            return
        xput_len = len(self._xput)
        self._xput.append(dt / n)
        now = monotonic()
        if xput_len < self.sma_window or now - self._avg_update_ts > 1:
            self.avg = sum(self._xput) / len(self._xput)
            self._avg_update_ts = now

    def next(self, n=1):
        now = monotonic()
        dt = now - self._ts
        self.update_avg(n, dt)
        self._ts = now
        self.index += n
        self.updated.send(self)


class Listener:
    def __init__(self):
        self.calls = 0

    def update(self, sender):
        self.calls += 1


def _advance(counter, times):
    step = counter.next
    for _ in range(times):
        step()


def run(suite):
    times = 10**6
    ours, plain = Progress(max=times), PlainProgress(max=times)
    suite.compare("progress", "Progress.next x 10^6, no receiver", lambda: _advance(ours, times),
                  {"plain Python": lambda: _advance(plain, times)}, number=1, repeat=3)
    listeners = [Listener(), Listener()]
    ours.updated.connect(listeners[0].update)
    plain.updated.connect(listeners[1].update)
    suite.compare("progress", "Progress.next x 10^6, one receiver", lambda: _advance(ours, times),
                  {"plain Python": lambda: _advance(plain, times)}, number=1, repeat=3)
    assert listeners[0].calls == listeners[1].calls > 0
