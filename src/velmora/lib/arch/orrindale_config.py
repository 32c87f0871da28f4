"""Stand-in for the architecture configuration `velmora.lib.arch.orrindale_config`.

`PellucidLocalConfig(tree)` is the compiler's configuration made from a whole exported configuration
tree (nested dictionaries): a `glyphcomp.Config` (dotted `query`, `export`) that also lists the
tree's elements by kind. It keeps its own plain copy of the tree and pickles, so it can travel with a
compile request to a worker process.

The copy is made once. Made from a configuration tree's export (read-only, see
`velmora.kernel.simulator.ConfigTree`), it keeps the export itself and makes the plain copy when it is
first read; pickled before that, it sends the plain tree's pickle, made once per export: the compile
requests of the steps of one unchanged configuration share one export and one pickle, and each worker
gets the very tree a copy would have held. The pickle of an export that a write made from the one pickled
before pickles only the levels on the written key's path and takes the others' from the one before (a scan
that writes its swept value at every step pickles a path, not the tree).
"""

import io
import pickle
import threading

from glyphcomp import Config

from velmora.kernel.simulator import ReadOnlyDict, ReadOnlyList, _is_atom, plain_tree

__all__ = ["PellucidLocalConfig"]

# The last export pickled for a worker and its plain tree's pickle. An export is never changed, so its
# identity names its content.
_pickled = (None, None)
_pickled_lock = threading.Lock()

# The pickle of an export is joined from the pickles of its levels, kept from one export to the next by the
# level's identity (each entry keeps its level or value, so that identity stays its own). An export is a tree
# (no level stands in two places), and the next export, made by a write, shares with it every level off the
# written key's path: only the levels on that path are pickled again. The pickle has neither frames nor memo,
# so a level's pickle is the same wherever it stands; it loads as the very tree a whole copy would have made.
_PROTOCOL = 3
_levels = {}
_atoms = {}


class _Other(Exception):
    """A value that is neither a level nor an atom: the export is pickled whole."""


class _Joiner:
    def __init__(self):
        self.buffer = io.BytesIO()
        self.pickler = pickle.Pickler(self.buffer, _PROTOCOL)
        self.pickler.fast = True  # no memo: every piece stands on its own
        self.levels = {}
        self.atoms = {}

    def atom(self, value):
        key = id(value)
        entry = _atoms.get(key)
        if entry is None or entry[0] is not value:
            buffer = self.buffer
            buffer.seek(0)
            buffer.truncate()
            self.pickler.dump(value)
            entry = (value, buffer.getvalue()[2:-1])  # without the protocol mark and the stop
        self.atoms[key] = entry
        return entry[1]

    def value(self, value):
        kind = type(value)
        if kind is ReadOnlyDict or kind is ReadOnlyList:
            return self.level(value, kind)
        if _is_atom(value):
            return self.atom(value)
        raise _Other

    def level(self, node, kind):
        key = id(node)
        entry = _levels.get(key)
        if entry is None or entry[0] is not node:
            if kind is ReadOnlyDict:
                parts = [b"}"]
                if node:
                    parts.append(b"(")
                    for name, value in dict.items(node):
                        parts.append(self.atom(name) if type(name) is str else self.value(name))
                        parts.append(self.value(value))
                    parts.append(b"u")
            else:
                parts = [b"]"]
                if node:
                    parts.append(b"(")
                    parts.extend(self.value(value) for value in list.__iter__(node))
                    parts.append(b"e")
            entry = (node, b"".join(parts))
        self.levels[key] = entry
        return entry[1]


def _plain_pickle(export):
    global _pickled, _levels, _atoms
    with _pickled_lock:
        known, payload = _pickled
        if known is not export:
            joiner = _Joiner()
            try:
                payload = b"\x80\x03" + joiner.level(export, ReadOnlyDict) + b"."
                _levels, _atoms = joiner.levels, joiner.atoms
            except _Other:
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
