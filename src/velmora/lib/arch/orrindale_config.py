"""Stand-in for the architecture configuration `velmora.lib.arch.orrindale_config`.

`PellucidLocalConfig(tree)` is the compiler's configuration made from a whole exported configuration
tree (nested dictionaries): a `glyphcomp.Config` (dotted `query`, `export`) that also lists the
tree's elements by kind. It keeps its own plain copy of the tree and pickles, so it can travel with a
compile request to a worker process.

The copy is made once. Made from a configuration tree's export (read-only, see
`velmora.kernel.simulator.ConfigTree`), it keeps the export itself and makes the plain copy when it is
first read; pickled before that, it sends the plain tree's pickle, made once per export: the compile
requests of the steps of one unchanged configuration share one export and one pickle, and each worker
gets the very tree a copy would have held. The pickle of a new export (a scan writes its swept value at every
step) is written in one pass by a C++ writer, which asks Python only for the values that are neither levels
nor texts, plain numbers, booleans or None, and those pickles are kept from one export to the next.
"""

import io
import pickle
import sys
import threading

from glyphcomp import Config

from velmora.kernel.simulator import ReadOnlyDict, ReadOnlyList, _is_atom, plain_tree
from velmora.lib.arch._treepickle import tree_pickle

__all__ = ["PellucidLocalConfig"]

# The last export pickled for a worker and its plain tree's pickle. An export is never changed, so its
# identity names its content.
_pickled = (None, None)
_pickled_lock = threading.Lock()

# The pickle of an export is written in one pass by `tree_pickle`, which writes the levels and the plain atoms
# itself and asks `_atom` for the others (NumPy numbers, tuples...). Those are pickled by the interpreter's
# pickler and kept from one export to the next by their identity (each entry keeps its value, so that identity
# stays its own): a scan writes the same few such values again and again. The pickle has neither frames nor
# memo; it loads as the very tree a whole copy would have made.
_PROTOCOL = 3
_atoms = {}  # the atoms' pickles of the last export
_next_atoms = {}  # those of the export being pickled (under the lock)
_atom_buffer = io.BytesIO()
_atom_pickler = pickle.Pickler(_atom_buffer, _PROTOCOL)
_atom_pickler.fast = True  # no memo: every piece stands on its own


class _Other(Exception):
    """A value that is neither a level nor an atom: the export is pickled whole."""


def _pickled_atom(value):
    _atom_buffer.seek(0)
    _atom_buffer.truncate()
    _atom_pickler.dump(value)
    return _atom_buffer.getvalue()[2:-1]  # without the protocol mark and the stop


# A NumPy number pickles as its type's constructor, its dtype and its bytes: the pickle of one number of a dtype,
# with the bytes of another put in place of its own, is that other's pickle. A scan's swept value is a new such
# number at every step, and the pickler spends tens of microseconds on the constructor and the dtype. A number's
# dtype is its type's, but a time's (datetime64, timedelta64) also holds its unit: np.timedelta64(3, "D") is of
# the type of np.timedelta64(3), so a time's template is made from samples of its own dtype and kept under it.
_number_pickles = {}  # NumPy type, or (time type, dtype) -> (before the bytes, after them), or None where that does not hold
_is_time = {}  # NumPy type -> whether it is a time's


def _number_pickle(value):
    kind = type(value)
    time = _is_time.get(kind)
    if time is None:
        numpy = sys.modules["numpy"]  # loaded: `value` is one of its scalars
        time = _is_time[kind] = issubclass(kind, (numpy.datetime64, numpy.timedelta64))
    key = (kind, value.dtype) if time else kind
    if key not in _number_pickles:
        _number_pickles[key] = None
        numpy = sys.modules["numpy"]
        if issubclass(kind, (numpy.number, numpy.bool_, numpy.datetime64, numpy.timedelta64)):  # of a fixed size
            try:
                dtype = value.dtype
                samples = (numpy.zeros((), dtype)[()], numpy.ones((), dtype)[()])
                parts = []
                for sample in samples:
                    raw = sample.tobytes()
                    marked = b"C" + bytes([len(raw)]) + raw  # the pickler's short bytes
                    whole = _pickled_atom(sample)
                    if len(raw) < 256 and whole.count(marked) == 1:
                        before, after = whole.split(marked)
                        parts.append((before + b"C" + bytes([len(raw)]), after))
                if len(parts) == 2 and parts[0] == parts[1]:
                    _number_pickles[key] = parts[0]
            except Exception:  # noqa: BLE001 - a type that does not take these samples is pickled as it is
                pass
    made = _number_pickles[key]
    raw = value.tobytes()
    if made is None or len(raw) != made[0][-1]:
        return _pickled_atom(value)
    return made[0] + raw + made[1]


def _atom(value):
    # Called under the lock, by tree_pickle.
    key = id(value)
    entry = _atoms.get(key)
    if entry is None or entry[0] is not value:
        if not _is_atom(value):
            raise _Other
        entry = (value, _number_pickle(value) if type(value).__module__ == "numpy" else _pickled_atom(value))
    _next_atoms[key] = entry
    return entry[1]


def _plain_pickle(export):
    global _pickled, _atoms, _next_atoms
    with _pickled_lock:
        known, payload = _pickled
        if known is not export:
            _next_atoms = {}
            try:
                payload = tree_pickle(export, ReadOnlyDict, ReadOnlyList, _atom)
                _atoms = _next_atoms
            except _Other:
                payload = pickle.dumps(plain_tree(export), pickle.HIGHEST_PROTOCOL)
            _next_atoms = {}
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
