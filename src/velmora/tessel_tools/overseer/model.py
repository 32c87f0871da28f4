"""Stand-in for the calibration-node engine (`ScanNode` and `FeedbackNode` of the outside module
`tessel_tools.overseer.model`), as far as the calibration-node definitions need it today.

A node class names the configuration values it maintains (`goal`) and carries its level table
(`cali_cfg`) as class attributes; an instance is that node at one calibration level. Every node class
is registered under its class name when it is made, so that a node named by a task or by a depends
item can be found again (`registry`).

Not here yet: running a level's scanner and analyzer as a task, turning their outcome into a
calibration result, filling "Q{x}" with the node's qubit, expiry and checks. Grow it here: node
instances keep every keyword they were made with (`kwds`), and the engine reads configuration
values only through `get`.
"""

import kernel

__all__ = ["ScanNode", "FeedbackNode", "registry"]

# Node classes by class name, in the order they were made. A later class of the same name takes
# the place of the earlier one.
registry = {}


class _Node:
    """What both kinds of node share."""

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        if cls.__module__ != __name__:  # the engine's own bases are no nodes
            registry[cls.__name__] = cls

    def __init__(self, *, calibration_level, **kwds):
        if type(calibration_level) is not int:
            raise TypeError(
                "Argument 'calibration_level' has incorrect type (expected int, got "
                f"{type(calibration_level).__name__})"
            )
        self.calibration_level = calibration_level
        self.kwds = kwds

    def get(self, key):
        """The current configuration value at the dotted `key`, through the task kernel."""
        return kernel.get(key)

    def form(self, x, keys):
        """The new configuration values {keys[i]: x[i]} for the goal keys `keys`."""
        return {keys[i]: x[i] for i in range(len(keys))}


class ScanNode(_Node):
    """A node whose levels run a scanner and judge its data with an analyzer."""


class FeedbackNode(_Node):
    """A node whose calibration level runs a feedback (optimisation) program."""
