"""Stand-in for the architecture configuration `velmora.lib.arch.orrindale_config`.

`PellucidLocalConfig(tree)` is the compiler's configuration made from a whole exported configuration
tree (nested dictionaries): a `glyphcomp.Config` (dotted `query`, `export`) that also lists the
tree's elements by kind. It keeps its own plain copy of the tree and pickles, so it can travel with a
compile request to a worker process.

The copy is made once. Made from a configuration tree's export (read-only, see
`velmora.kernel.simulator.ConfigTree`), it keeps the export itself and makes the plain copy when it is
first read; pickled before that, it sends the plain tree's pickle, made once per export: the compile
requests of the steps of one unchanged configuration share one export and one pickle, and each worker
gets the very tree a copy would have held. The plain tree of an export that a write made from the one
pickled before copies only the levels on the written key's path and shares the others with the one before
(a scan that writes its swept value at every step pickles a path, not the tree).
"""

import pickle
import threading

from glyphcomp import Config

from velmora.kernel.simulator import ReadOnlyDict, ReadOnlyList, plain_tree

__all__ = ["PellucidLocalConfig"]

# The last export pickled for a worker and its plain tree's pickle. An export is never changed, so its
# identity names its content.
_pickled = (None, None)
_pickled_lock = threading.Lock()

# The plain copies of the levels of the export pickled last, by the level's identity; each entry keeps its
# level, so that identity stays its own. An export is a tree (no level stands in two places), and the next
# export, made by a write, shares with it every level off the written key's path: only the levels on that
# path are copied again, and the pickle is that of the very tree a whole copy would have made.
_plain_levels = {}


def _plain_level(node, known, kept):
    kind = type(node)
    if kind is not ReadOnlyDict and kind is not ReadOnlyList:
        return plain_tree(node)
    key = id(node)
    entry = known.get(key)
    if entry is None or entry[0] is not node:
        if kind is ReadOnlyDict:
            plain = {name: _plain_level(value, known, kept) for name, value in dict.items(node)}
        else:
            plain = [_plain_level(value, known, kept) for value in list.__iter__(node)]
        entry = (node, plain)
    kept[key] = entry
    return entry[1]


def _plain_pickle(export):
    global _pickled, _plain_levels
    with _pickled_lock:
        known, payload = _pickled
        if known is not export:
            kept = {}
            plain = _plain_level(export, _plain_levels, kept)
            _plain_levels = kept
            payload = pickle.dumps(plain, pickle.HIGHEST_PROTOCOL)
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
