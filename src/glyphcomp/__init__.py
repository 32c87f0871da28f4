"""Stand-in for the circuit compiler package `glyphcomp`.

- Commands: `COMMAND(address, value=None)` and its kinds `WRITE(address, value)` and `READ(address)`,
  mutable records (the merge of compiled steps rewrites a `value`); equal when kind, address and
  value are equal; they pickle.
- `Config(tree)`: a configuration over a nested dictionary, `query("a.b.c")` answering the value or
  `(NOTSET, address)` when there is none, `export()` a deep copy of the tree.
- `Library(gates=None)`: the gate rules the compiler knows (`DEFAULT_GATES` plus `gates`), a mapping
  from gate name to a module-level rule function (so a library pickles).
- `ProgramFrame(step, fut=None)`: the step frame: `step`, `fut`, `cmds` (a new list), `circuit`
  (a new list), `context` and `data_map` (new dictionaries), `compile_fut` and `code` (None) and
  `flushed` (False).
- `qcompile` (also in `glyphcomp.kernel_utils`, with `get_all_channels`): see `glyphcomp.compiler`.
"""

import copy

from tidemark.dicttree import NOTSET

__all__ = ["COMMAND", "WRITE", "READ", "Config", "Library", "ProgramFrame", "DEFAULT_GATES", "qcompile"]


class COMMAND:
    """An instrument command: `address` and `value`."""

    __slots__ = ("address", "value")

    def __init__(self, address, value=None):
        self.address = address
        self.value = value

    def __eq__(self, other):
        if type(other) is not type(self):
            return NotImplemented
        return self.address == other.address and _same(self.value, other.value)

    __hash__ = None

    def __reduce__(self):
        return (type(self), (self.address, self.value))

    def __repr__(self):
        return f"{type(self).__name__}({self.address!r}, {self.value!r})"


def _same(a, b):
    if a is b:
        return True
    result = a == b
    if isinstance(result, bool):
        return result
    try:
        return bool(result)
    except ValueError:  # an array compared element by element
        return bool(result.all())


class WRITE(COMMAND):
    """Writes `value` to `address`."""

    __slots__ = ()

    def __init__(self, address, value):
        self.address = address
        self.value = value


class READ(COMMAND):
    """Reads `address`."""

    __slots__ = ()

    def __init__(self, address):
        self.address = address
        self.value = None

    def __reduce__(self):
        return (READ, (self.address,))

    def __repr__(self):
        return f"READ({self.address!r})"


class Config:
    """A configuration over a nested dictionary, addressed by dotted keys."""

    def __init__(self, tree=None):
        self._tree = {} if tree is None else tree

    def query(self, address):
        node = self._tree
        for key in address.split("."):
            if not isinstance(node, dict) or key not in node:
                return (NOTSET, address)
            node = node[key]
        return node

    def export(self):
        return copy.deepcopy(self._tree)

    def __repr__(self):
        return f"{type(self).__name__}({self._tree!r})"


class ProgramFrame:
    """The frame of one scan step."""

    def __init__(self, step=None, fut=None):
        self.step = step
        self.fut = fut
        self.cmds = []
        self.circuit = []
        self.context = {}
        self.compile_fut = None
        self.code = None
        self.data_map = {}
        self.flushed = False

    def __repr__(self):
        return f"ProgramFrame(step={self.step!r}, flushed={self.flushed}, cmds={len(self.cmds)})"


from glyphcomp.compiler import DEFAULT_GATES, Library, qcompile  # noqa: E402  (needs the names above)
