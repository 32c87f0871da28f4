"""Stand-in for the calibration-node engine (`ScanNode` and `FeedbackNode` of the outside module
`tessel_tools.overseer.model`): node classes that run as tasks of the task kernel.

A node class names the configuration values it maintains (`goal`) and carries its level table (`cali_cfg`) as
class attributes; an instance is a task of the scanner application that runs the node at one calibration level.
Every node class is registered under its class name when it is made (`registry`). The engine registers
`node_class` with the task factory when it is loaded, so that `create_task((name, (), {"calibration_level": n,
"qubit": "Q1"}))` makes the node; a name the registry lacks loads the calibration graph's node classes first.

Making a node: keyword arguments only, `calibration_level` an exact `int` (fixed for the task's life), `qubit` the
qubit whose gates the node calibrates (it fills "Q{x}" of the goal keys). The task keeps the keyword dictionary
it was made with in `kwds` and `runtime.prog.task_arguments`. A level the class's table lacks is refused where the
level is first read (`level()`: the calibration interface, the run, the analysis): KeyError naming the node and
its levels; a class without a table, such as `ReadoutDelay`, has no level at all, so `maintain` raises that
KeyError before it does anything.

Calibration interface (the calibration supervisor's view of a node task):
- `depends()`: the level's depends items as (class name, (), kwds) triples, each kwds a new dictionary with
  the item's level and the node's qubit.
- `check_level()`: the level's check, or the level itself where it has none.
- `check(lastest=False)`: the stamp of the node's last analysis at this level that suggested 100 or more (an
  accepted calibration at the level, or an accepted check of it): an increasing positive number; -1 when
  there is none or it is older than the level's expiration. Time is read from `now()`, which tests move
  with `advance(seconds)`.
- `analyze(result)`: the level's analyzer judges the scan's data (`analyzers`); the suggestion follows the goto
  (-1 for bad data), and an accepted calibration level's parameters come from the class's own `form` on the
  qubit's goal keys, and are also written to the configuration object, so a ladder's next level centres on
  them. The latest analyses are kept, in order, in `analyses` (the last `KEPT_ANALYSES`). A level the engine
  cannot judge (it lacks its experiment or its analysis: `scanners.refusal`, `analyzers.refusal`) is refused:
  `analyze` raises the calibration supervisor's `CalibrationError` naming the node, the level and why, so that
  `maintain` ends with it and nothing is accepted or stamped (the analyses keep it with the verdict "refused").
  A calibration level that rejects because it measured a configured value off beyond its reach (the
  analysis's `extra["off"]`, that value's key: the drive frequency, seen by a Ramsey or an amplitude scan)
  forgets every stamp of the nodes whose goal holds that key on that qubit: the level's ladder cannot correct
  it, so the calibration raises, and the next `maintain` checks and calibrates those nodes again wherever it
  reaches them, the coarsest first.

Running: a submitted node builds its level's scan specification (`scanners.plan`) when its compile job starts
and runs it as the scanner task does, with the shots per step the specification asks for. A feedback level
(`RfUnitaryOPT` level 0) runs as a feedback program instead (`feedback.run`), which sets its own final status. A
level the engine refuses runs the readout alone.
"""

import collections
import itertools
import numbers
import threading
import time

import kernel
from velmora.kernel.taskkernel.task import CalibrationResult, register_lookup
from velmora.tessel_tools.experiment.scanner import Scanner

from . import analyzers, feedback, scanners

__all__ = ["ScanNode", "FeedbackNode", "registry", "node_class", "analyses", "now", "advance", "forget"]

# Node classes by class name, in the order they were made. A later class of the same name takes
# the place of the earlier one.
registry = {}

# The latest analyses the nodes made, in order: (node task, level, Analysis, CalibrationResult). Bounded: a
# long-running session must not keep every scan task (and its data) alive.
KEPT_ANALYSES = 1000
analyses = collections.deque(maxlen=KEPT_ANALYSES)


def node_class(name):
    """The node class named `name`, or None; the calibration graph's classes are made on the first look-up
    that misses. The task factory asks it for the names it has no application for."""
    cls = registry.get(name)
    if cls is None:
        from . import calgraph  # noqa: F401  (its classes fill the registry)

        cls = registry.get(name)
    return cls


register_lookup(node_class)

_offset = 0.0
_stamps = {}  # (class name, qubit, level) -> (stamp, time)
_counter = itertools.count(1)
_lock = threading.Lock()
_UNITS = {"days": 86400.0, "hours": 3600.0}


def now():
    """The engine's clock: seconds since the epoch, moved on by `advance`."""
    return time.time() + _offset


def advance(seconds):
    """Moves the engine's clock on by `seconds`."""
    global _offset
    _offset += seconds


def forget():
    """Drops every stamp and analysis: no node has been calibrated."""
    with _lock:
        _stamps.clear()
    analyses.clear()


def _forget_value(key):
    """Drops the stamps of every node whose goal holds the configuration key `key` (its qubit filled in): none of
    their calibrations counts any longer."""
    with _lock:
        for name, qubit, level in list(_stamps):
            goal = getattr(registry.get(name), "goal", "")
            if key in goal.replace("Q{x}", str(qubit)).split("$"):
                del _stamps[name, qubit, level]


class _Node(Scanner):
    """What both kinds of node share."""

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        if cls.__module__ != __name__:  # the engine's own bases are no nodes
            registry[cls.__name__] = cls

    def __init__(self, *args, calibration_level, **kwds):
        if type(calibration_level) is not int:
            raise TypeError(
                "Argument 'calibration_level' has incorrect type (expected int, got "
                f"{type(calibration_level).__name__})"
            )
        super().__init__(*args, calibration_level=calibration_level, **kwds)
        self.qubit = kwds.get("qubit")

    def __repr__(self):
        return (f"{type(self).__name__}({self.qubit!r}, calibration_level={self.calibration_level}, "
                f"id={self.id!r}, status={self.status!r})")

    def get(self, key):
        """The current configuration value at the dotted `key`, through the task kernel."""
        return kernel.get(key)

    def form(self, x, keys):
        """The new configuration values {keys[i]: x[i]} for the goal keys `keys`."""
        return {keys[i]: x[i] for i in range(len(keys))}

    # -- levels and goal -------------------------------------------------------------------------------------

    def level(self, level=None):
        """The level configuration at `level` (the node's own by default); KeyError naming the node and its levels
        when it has no such level."""
        level = self.calibration_level if level is None else level
        levels = getattr(self, "cali_cfg", None) or {}
        if level not in levels:
            name = type(self).__name__
            if not levels:
                raise KeyError(f"{name} has no calibration levels: there is nothing to calibrate or maintain")
            raise KeyError(f"{name} has no calibration level {level}; its levels are {', '.join(map(str, levels))}")
        return levels[level]

    def goal_keys(self):
        """The goal keys with the node's qubit filled in, in goal order."""
        return [key.replace("Q{x}", str(self.qubit)) for key in self.goal.split("$")]

    def current_values(self):
        """The goal keys' configured values; the last value of a parameter table."""
        values = []
        for key in self.goal_keys():
            value = self.get(key)
            values.append(value[1][-1] if isinstance(value, (list, tuple)) else value)
        return values

    # -- calibration interface -------------------------------------------------------------------------------

    def depends(self):
        return [(name, (), {"calibration_level": item["calibration_level"], "qubit": self.qubit})
                for name, item in self.level().get("depends", ())]

    def check_level(self):
        return self.level().get("check", self.calibration_level)

    def _stamp_key(self, level):
        return (type(self).__name__, self.qubit, level)

    def check(self, lastest=False):
        level = self.calibration_level
        with _lock:
            found = _stamps.get(self._stamp_key(level))
        expiration = self.level().get("expiration")
        if found is None or not expiration:
            return -1
        stamp, when = found
        valid = sum(_UNITS[unit] * count for unit, count in expiration.items())
        return -1 if now() - when > valid else stamp

    def calibrated_for(self, check_level):
        """Whether a calibration was ever made at every level that `check_level` re-verifies (at least one): a
        check that accepts renews them all, so it must not vouch for a level that was never judged."""
        levels = [level for level, entry in self.cali_cfg.items() if entry.get("check") == check_level]
        with _lock:
            return bool(levels) and all(self._stamp_key(level) in _stamps for level in levels)

    def _stamp(self, level):
        if level < 90:
            levels = [level]
        else:
            levels = [lv for lv, entry in self.cali_cfg.items() if entry.get("check") == level]
        with _lock:
            stamp = (next(_counter), now())
            for lv in levels:
                _stamps[self._stamp_key(lv)] = stamp

    def refusal(self):
        """Why the engine cannot judge the node's level, or None when it can."""
        level = self.level()
        if "feedback" in level:
            return None
        return scanners.refusal(level) or analyzers.refusal(level)

    def analyze(self, result):
        level_number = self.calibration_level
        level = self.level()
        why = self.refusal()
        if why:
            from velmora.kernel.taskkernel._overseer import CalibrationError

            analyses.append((self, level_number, analyzers.Analysis("refused", caption=why), CalibrationResult(-1, {})))
            raise CalibrationError(f"{type(self).__name__} level {level_number} is refused: {why}.")
        if "feedback" in level:
            analysis = feedback.judge(self, level, result)
        else:
            steps = [frame.step.kwds for frame in self.runtime.prog.steps]
            analysis = analyzers.judge(self, level_number, level, steps, result["data"])
        if level_number < 90 and analysis.verdict != "accept" and analysis.extra.get("off"):
            _forget_value(analysis.extra["off"])
        reject, accept = level["goto"]
        suggested = {"accept": accept, "reject": reject}.get(analysis.verdict, -1)
        parameters = {}
        if analysis.verdict == "accept" and level_number < 90:
            x = [float(v) if isinstance(v, numbers.Real) else v for v in analysis.x]  # plain numbers to store
            parameters = self.form(x, self.goal_keys())
            config = kernel.get_executor().cfg
            for key, value in parameters.items():
                config.update(key, value)
        if suggested >= 100:
            self._stamp(level_number)
        outcome = CalibrationResult(suggested, parameters)
        analyses.append((self, level_number, analysis, outcome))
        return outcome

    # -- running ---------------------------------------------------------------------------------------------

    def main(self):
        """Builds the level's scan and runs it (a feedback level runs its feedback program instead)."""
        level = self.level()
        if "feedback" in level:
            return feedback.run(self, level)
        spec = scanners.readout_only(self, "iq_avg") if self.refusal() else scanners.plan(self, level)
        self.shots = spec.pop("shots", self.shots)
        self.signal = spec["init"]["signal"]
        self.init(**spec)
        return super().main()


class ScanNode(_Node):
    """A node whose levels run a scanner and judge its data with an analyzer."""


class FeedbackNode(_Node):
    """A node whose calibration level runs a feedback (optimisation) program."""

    def __init__(self, *args, **kwds):
        super().__init__(*args, **kwds)
        self.runtime.prog.with_feedback = "feedback" in getattr(self, "cali_cfg", {}).get(self.calibration_level, {})

    def result(self, reshape=False):
        outcome = getattr(self, "outcome", None)
        if outcome is None:
            return super().result(reshape)
        return dict(outcome)
