"""Stand-in for `tidemark.scan`: scan iteration with step records and loop markers.

`scan_sweeps(loops=(), *, trackers=(), mark_loops=False)` walks a scan and yields its items:

- `loops` is a sequence of loop levels, outermost first. A level is a mapping from variable name to
  a sequence of values: the variables of one level advance together (they must have one length),
  the levels form a grid (the innermost level advances fastest). No level at all is one step.
- Every grid point is a `StepStatus`: `iteration` (0, 1, 2 ... in scan order), `pos` (the index in
  every level), `kwds` (a new dictionary of every variable's value at the point) and `trackers`.
- With `mark_loops` true, each pass over a level is framed by `Begin(level, pos)` and
  `End(level, pos)`, `pos` holding the indices of the levels outside it.
- `trackers` are objects with `feed(step, values)`; `StepStatus.feed(values, store=True)` keeps the
  step's record on the step (`result`) and, when `store` is true, hands the record to every tracker.
  A step fed more than once keeps one record: a mapping fed onto a dict record is merged into a new
  dict (later keys win), so extra values fed while the step is built stay beside the result fetched
  later; anything else replaces the record. `Tracker` is a plain tracker that keeps the records by
  iteration.

Errors: a level that is not a mapping raises TypeError; variables of one level with different lengths
raise ValueError naming the level and the lengths.
"""

from collections.abc import Mapping

__all__ = ["Begin", "End", "StepStatus", "Tracker", "scan_sweeps"]


class _Marker:
    __slots__ = ("level", "pos")

    def __init__(self, level, pos=()):
        self.level = level
        self.pos = tuple(pos)

    def __eq__(self, other):
        if type(other) is not type(self):
            return NotImplemented
        return (self.level, self.pos) == (other.level, other.pos)

    def __hash__(self):
        return hash((type(self).__name__, self.level, self.pos))

    def __repr__(self):
        return f"{type(self).__name__}(level={self.level}, pos={self.pos})"


class Begin(_Marker):
    """Yielded before a pass over the loop at `level` (with `mark_loops`)."""


class End(_Marker):
    """Yielded after a pass over the loop at `level` (with `mark_loops`)."""


class StepStatus:
    """One point of a scan."""

    def __init__(self, iteration, pos, kwds, trackers=()):
        self.iteration = iteration
        self.pos = tuple(pos)
        self.kwds = kwds
        self.trackers = tuple(trackers)
        self.result = None
        self.fed = False

    def feed(self, values, store=True):
        """Takes values for the step's record; with `store`, every tracker of the scan keeps the record too."""
        if isinstance(self.result, dict) and isinstance(values, Mapping):
            values = {**self.result, **values}
        self.result = values
        self.fed = True
        if store:
            for tracker in self.trackers:
                tracker.feed(self, values)

    def __repr__(self):
        return f"StepStatus(iteration={self.iteration}, pos={self.pos}, kwds={self.kwds!r})"


class Tracker:
    """Keeps every fed step's result: `data` maps iteration to (kwds, values)."""

    def __init__(self):
        self.data = {}

    def feed(self, step, values):
        self.data[step.iteration] = (step.kwds, values)

    def results(self):
        """The kept results in scan order."""
        return [self.data[i][1] for i in sorted(self.data)]


def _levels(loops):
    levels = []
    for number, level in enumerate(loops):
        if not isinstance(level, Mapping):
            raise TypeError(f"loop level {number} must be a mapping of variables, not {type(level).__name__}")
        names = list(level)
        values = [list(level[name]) for name in names]
        lengths = {len(v) for v in values}
        if len(lengths) > 1:
            shown = ", ".join(f"{name} has {len(v)}" for name, v in zip(names, values))
            raise ValueError(f"variables of loop level {number} have different lengths: {shown}")
        size = lengths.pop() if lengths else 0
        levels.append((names, values, size))
    return levels


def scan_sweeps(loops=(), *, trackers=(), mark_loops=False):
    """Yields the items of a scan (see the module's documentation)."""
    levels = _levels(loops)
    trackers = tuple(trackers)
    counter = iter(range(1 << 62))

    def walk(depth, pos, kwds):
        if depth == len(levels):
            yield StepStatus(next(counter), pos, dict(kwds), trackers)
            return
        names, values, size = levels[depth]
        if mark_loops:
            yield Begin(depth, pos)
        for i in range(size):
            inner = dict(kwds)
            for name, seq in zip(names, values):
                inner[name] = seq[i]
            yield from walk(depth + 1, pos + (i,), inner)
        if mark_loops:
            yield End(depth, pos)

    return walk(0, (), {})
