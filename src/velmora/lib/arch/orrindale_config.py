"""Stand-in for the architecture configuration `velmora.lib.arch.orrindale_config`.

`PellucidLocalConfig(tree)` is the compiler's configuration made from a whole exported configuration
tree (nested dictionaries): a `glyphcomp.Config` (dotted `query`, `export`) that also lists the
tree's elements by kind. It keeps its own deep copy of the tree and pickles, so it can travel with a
compile request to a worker process.
"""

import copy

from glyphcomp import Config

__all__ = ["PellucidLocalConfig"]


class PellucidLocalConfig(Config):
    """The compiler's view of one exported configuration tree."""

    def __init__(self, tree):
        if not isinstance(tree, dict):
            raise TypeError(f"an exported configuration tree is a dict, not {type(tree).__name__}")
        super().__init__(copy.deepcopy(tree))

    def _elements(self, marker):
        return [name for name, entry in self._tree.items() if isinstance(entry, dict) and marker(entry)]

    @property
    def qubits(self):
        """Names of the qubit entries (those with a `probe` key), in tree order."""
        return self._elements(lambda e: "probe" in e and "channel" in e)

    @property
    def probes(self):
        """Names of the readout-probe entries (those with an `adcsr` key), in tree order."""
        return self._elements(lambda e: "adcsr" in e and "channel" in e)

    @property
    def couplers(self):
        """Names of the coupler entries (with `qubits` but neither `adcsr` nor `probe`), in tree order."""
        return self._elements(lambda e: "qubits" in e and "adcsr" not in e and "probe" not in e and "channel" in e)
