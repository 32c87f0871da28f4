"""Stand-in for the architecture configuration `velmora.lib.arch.orrindale_config`.

`PellucidLocalConfig(tree)` is the compiler's configuration made from a whole exported configuration
tree (nested dictionaries): a `glyphcomp.Config` (dotted `query`, `export`) that also lists the
tree's elements by kind. It keeps its own plain copy of the tree and pickles, so it can travel with a
compile request to a worker process.

The copy is made once. Made from a configuration tree's export (read-only, see
`velmora.kernel.simulator.ConfigTree`), it keeps the export itself and makes the plain copy when it is
first read; pickled before that, it sends the plain tree's pickle, made once per export: the compile
requests of the steps of one unchanged configuration share one export and one pickle, and each worker
gets the very tree a copy would have held.
"""

import pickle
import threading

from glyphcomp import Config

from velmora.kernel.simulator import ReadOnlyDict, plain_tree

__all__ = ["PellucidLocalConfig"]

# The last export pickled for a worker and its plain tree's pickle. An export is never changed, so its
# identity names its content.
_pickled = (None, None)
_pickled_lock = threading.Lock()


def _plain_pickle(export):
    global _pickled
    with _pickled_lock:
        known, payload = _pickled
        if known is not export:
            payload = pickle.dumps(plain_tree(export), pickle.HIGHEST_PROTOCOL)
            _pickled = (export, payload)
        return payload


def _from_pickle(cls, payload):
    config = cls.__new__(cls)
    Config.__init__(config, pickle.loads(payload))
    return config


class PellucidLocalConfig(Config):
    """The compiler's view of one exported configuration tree."""

    def __init__(self, tree):
        if not isinstance(tree, dict):
            raise TypeError(f"an exported configuration tree is a dict, not {type(tree).__name__}")
        if type(tree) is ReadOnlyDict:
            self._export = tree  # never changed: kept as it is, copied when first read
        else:
            super().__init__(plain_tree(tree))

    def __getattr__(self, name):
        # Only reached while the plain copy of an export has not been made.
        if name == "_tree" and "_export" in self.__dict__:
            tree = self.__dict__["_tree"] = plain_tree(self.__dict__["_export"])
            return tree
        raise AttributeError(f"{type(self).__name__!r} object has no attribute {name!r}")

    def __reduce__(self):
        state = self.__dict__
        if "_tree" not in state:
            return (_from_pickle, (type(self), _plain_pickle(state["_export"])))
        return (_from_pickle, (type(self), pickle.dumps(state["_tree"], pickle.HIGHEST_PROTOCOL)))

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
