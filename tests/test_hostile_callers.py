"""The modules called as a hostile caller calls them: caller code that changes or frees what a
module is working on, error classes replaced by something else, and seeded random calls with
values whose special methods mutate their surroundings or raise.

A fault of this kind is a crash, so each such case runs in a child interpreter with a timeout and
reports its outcome on standard output.
"""

import gzip
import os
import pickle
import random
import subprocess
import sys
import textwrap
import types
import zlib

import pytest

from velmora.storage import _plaindata, arrayarchive, blobstore
from velmora.tessel_tools.core import _nesttools, _samecheck, _sweeps, _topology


def run_child(script, timeout=60):
    """Runs `script` in a fresh interpreter; answers (return code, standard output, standard error)."""
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True,
                          timeout=timeout)
    return done.returncode, done.stdout, done.stderr


# --- caller code that changes what a module walks ------------------------------------------------

# Each script prints what the module answers and then what plain Python answers for the same
# input: the two lines must agree (and the interpreter must survive).
WALKS = {
    # A part's __hash__ empties the list that split() answered, while the parts are walked.
    "restore_dict and its split() list": """
        from velmora.tessel_tools.core._nesttools import restore_dict

        def plain(d, symbol="."):
            result = {}
            for k, v in d.items():
                parts = k.split(symbol)
                cur = result
                for part in parts[:-1]:
                    cur = cur.setdefault(part, {})
                cur.update({parts[-1]: v})
            return result

        def attempt(restore):
            handed_out = []

            class Part(str):
                def __hash__(self):
                    if handed_out:
                        handed_out.pop().clear()
                    return str.__hash__(self)

            class Key(str):
                def split(self, sep):
                    parts = [Part(f"p{i}") for i in range(40)]
                    handed_out.append(parts)
                    return parts

            try:
                return repr(restore({Key("a.b"): 1}))
            except Exception as exc:
                return f"{type(exc).__name__}: {exc}"

        print(attempt(restore_dict))
        print(attempt(plain))
    """,
    # A key's __eq__ empties the template (a replaced flatten_dict hands it over as it is) while one
    # of its keys is being looked up; a key freed then would be compared once more.
    "check_dict_template and the template's keys": """
        import os
        from velmora.tessel_tools.core import _nesttools

        def attempt(check):
            freed, template, armed = set(), {}, [False]

            class K:
                def __hash__(self):
                    return 1

                def __del__(self):
                    freed.add(id(self))

                def __eq__(self, other):
                    if id(self) in freed or id(other) in freed:
                        print("a freed key was compared")
                        os._exit(3)
                    if armed[0]:
                        armed[0] = False
                        template.clear()
                    return False

            template[K()] = 0
            d = {K(): 0 for _ in range(8)}
            armed[0] = True
            try:
                return repr(check(d, template))
            except Exception as exc:
                return f"{type(exc).__name__}: {exc}"

        _nesttools.flatten_dict = lambda d, *args: d
        print(attempt(_nesttools.check_dict_template))
        print(attempt(lambda d, t: d.keys() >= t.keys()))
    """,
    # data_vars.items() answers a list that the writer's own calls into the caller clear or grow
    # while the list is walked.
    "dataset_to_hdf and the list data_vars.items() answers": """
        import io
        from velmora.storage import arrayarchive as aa

        def attempt(change):
            pairs = []

            class Record(dict):
                def __getitem__(self, key):
                    if key == "data":
                        change(pairs)
                    return dict.__getitem__(self, key)

            class Variables:
                def items(self):
                    pairs[:] = [(f"v{i}", Record(data=[1.0], attrs={}, dims=("x",))) for i in range(3)]
                    return pairs

            buf = io.BytesIO()
            aa.dataset_to_hdf({"dims": {"x": 1}, "attrs": {}, "coords": {}, "data_vars": Variables()}, buf, "k")
            return sorted(aa.dataset_from_hdf(buf, "k").data_vars)

        def grow(pairs):
            if len(pairs) < 6:
                pairs.append((f"v{len(pairs)}", {"data": [2.0], "attrs": {}, "dims": ("x",)}))

        print(attempt(list.clear), attempt(grow))
        print(['v0'], [f"v{i}" for i in range(6)])
    """,
}


@pytest.mark.parametrize("name", sorted(WALKS))
def test_caller_code_that_changes_what_is_walked(name):
    code, out, err = run_child(WALKS[name])
    assert code == 0, err
    mine, plain = out.splitlines()
    assert mine == plain


# --- a failed large save -------------------------------------------------------------------------

SAVE_WITHOUT_ROOM = """
    import resource, sys, tempfile
    from velmora.storage import blobstore

    blobstore.set_data_path(tempfile.mkdtemp())
    data = bytes(48 << 20)  # hashed on a second thread while it is compressed

    def address_space():
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))

    room = int(sys.argv[1]) << 20
    resource.setrlimit(resource.RLIMIT_AS, (address_space() + room, resource.RLIM_INFINITY))
    try:
        blobstore._save_object(data)
    except MemoryError:
        print("MemoryError")
    else:
        print("saved")
"""


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="an address-space limit cannot be set under AddressSanitizer")
def test_a_large_save_without_memory_fails_with_memory_error():
    # With little room the compressed copy cannot be made while the digest is computed on another
    # thread; that thread must be joined on the way out (an unjoined one ends the process).
    outcomes = []
    for room in (56, 72, 88, 104):
        done = subprocess.run([sys.executable, "-c", textwrap.dedent(SAVE_WITHOUT_ROOM), str(room)],
                              capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, (room, done.returncode, done.stderr)
        outcomes.append(done.stdout.strip())
    assert set(outcomes) <= {"MemoryError", "saved"} and "MemoryError" in outcomes, outcomes


# --- error classes replaced on the module ---------------------------------------------------------


class OwnError(Exception):
    pass


def stored_file(store, content):
    rel = "objects/da/39/a3ee5e6b4b0d3255bfef95601890afd80709"
    (store / rel).parent.mkdir(parents=True, exist_ok=True)
    (store / rel).write_bytes(content)
    return rel


def refused_pickle(h5):
    h5.create_dataset("v", data=__import__("numpy").frombuffer(b"cos\nsystem\n.", "u1")).attrs["_TYPE_"] = "pickle"
    return h5["v"]


# (module, global, attribute of that global, what it is replaced by, call, exact exception, exact text)
REPLACED = [
    (blobstore, "zlib", "error", str, lambda store, h5: blobstore.load_chunk(stored_file(store, b"junk"), True),
     TypeError, "exceptions must derive from BaseException"),
    (blobstore, "zlib", "error", OwnError, lambda store, h5: blobstore.load_chunk(stored_file(store, b"junk"), True),
     OwnError, "Error -3 while decompressing data: incorrect header check"),
    (blobstore, "gzip", "BadGzipFile", lambda text: 42,
     lambda store, h5: blobstore._load_object(stored_file(store, b"plain")),
     TypeError, "exceptions must derive from BaseException"),
    (blobstore, "gzip", "BadGzipFile", None, lambda store, h5: blobstore._load_object(stored_file(store, b"plain")),
     TypeError, "'NoneType' object is not callable"),
    (blobstore, "gzip", "BadGzipFile", OwnError,
     lambda store, h5: blobstore._load_object(stored_file(store, gzip.compress(b"x")[:-8] + bytes(8))),
     OwnError, f"CRC check failed 0x0 != {hex(zlib.crc32(b'x'))}"),
    # the archive reads its pickles through the records' reader, which raises by its own `pickle`
    (_plaindata, "pickle", "UnpicklingError", str, lambda store, h5: arrayarchive._pyobj_from_hdf(refused_pickle(h5)),
     TypeError, "exceptions must derive from BaseException"),
    (_plaindata, "pickle", "UnpicklingError", OwnError, lambda store, h5: _plaindata.plain_loads(b"\xff", "a record"),
     OwnError, "malformed pickle in a record at byte 0: unknown opcode 0xff"),
]


@pytest.fixture
def store(tmp_path, monkeypatch):
    monkeypatch.setattr(blobstore, "DATAPATH", tmp_path / "data")
    return tmp_path / "data"


@pytest.fixture
def h5(tmp_path):
    import h5py

    with h5py.File(tmp_path / "raw.h5", "a") as f:
        yield f


@pytest.mark.parametrize("module, name, attribute, replacement, call, error, message", REPLACED)
def test_replaced_error_classes_raise_as_the_raise_statement_does(monkeypatch, store, h5, module, name, attribute,
                                                                  replacement, call, error, message):
    original = getattr(module, name)
    replaced = types.SimpleNamespace(**{k: getattr(original, k) for k in dir(original) if not k.startswith("__")})
    setattr(replaced, attribute, replacement)
    monkeypatch.setattr(module, name, replaced)
    with pytest.raises(error) as info:
        call(store, h5)
    assert type(info.value) is error and str(info.value) == message


# --- seeded random calls with hostile values ------------------------------------------------------


class Hostile:
    """A value whose special methods, once armed, change the containers it was found in or raise."""

    def __init__(self, rng, homes, tag):
        self.rng, self.homes, self.tag = rng, homes, tag

    def _act(self):
        roll = self.rng.random()
        if roll < 0.15 and self.homes:
            home = self.rng.choice(self.homes)
            if isinstance(home, dict):
                home.clear() if self.rng.random() < 0.5 else home.update({f"new{self.rng.random()}": 1})
            elif isinstance(home, list):
                home.clear() if self.rng.random() < 0.5 else home.extend(range(3))
            elif isinstance(home, set):
                home.clear()
        elif roll < 0.25:
            raise (ValueError, TypeError, KeyError, AssertionError)[self.rng.randrange(4)](f"hostile {self.tag}")

    def __hash__(self):
        self._act()
        return hash(self.tag) & 7  # few hashes: many comparisons

    def __eq__(self, other):
        self._act()
        return isinstance(other, Hostile) and other.tag == self.tag

    def __lt__(self, other):
        self._act()
        return self.tag < getattr(other, "tag", 0)

    def __iter__(self):
        self._act()
        return iter([self.tag, self.tag])

    def __len__(self):
        self._act()
        return 2

    def __bool__(self):
        self._act()
        return self.tag % 2 == 0

    def __add__(self, other):
        self._act()
        return self

    __radd__ = __add__

    def split(self, sep):
        self._act()
        parts = [Hostile(self.rng, self.homes, self.tag + i) for i in range(3)]
        self.homes.append(parts)
        return parts

    def items(self):
        self._act()
        pairs = [(Hostile(self.rng, self.homes, self.tag + 1), self.tag)]
        self.homes.append(pairs)
        return pairs

    def keys(self):
        self._act()
        return [self.tag]

    def values(self):
        self._act()
        return [[self.tag]]

    def __getitem__(self, key):
        self._act()
        return self

    def __repr__(self):
        return f"Hostile({self.tag})"


def hostile_value(rng, homes, depth=0):
    """A random nest of dicts, lists, sets, tuples, texts and hostile values; every container made is
    a place hostile values may change."""
    kind = rng.randrange(7 if depth < 3 else 3)
    if kind == 0:
        return Hostile(rng, homes, rng.randrange(100))
    if kind == 1:
        return rng.choice(["a", "a.b", "a..b", "", ".", "x.y.z"])
    if kind == 2:
        return rng.randrange(-3, 4)
    if kind == 3:
        d = {}
        for _ in range(rng.randrange(4)):
            key = rng.choice([rng.choice(["a", "b.c", "d"]), Hostile(rng, homes, rng.randrange(100))])
            try:
                d[key] = hostile_value(rng, homes, depth + 1)
            except Exception:  # noqa: BLE001 - a hostile key may refuse
                pass
        homes.append(d)
        return d
    if kind == 4:
        items = [hostile_value(rng, homes, depth + 1) for _ in range(rng.randrange(4))]
        homes.append(items)
        return items
    if kind == 5:
        return tuple(hostile_value(rng, homes, depth + 1) for _ in range(rng.randrange(3)))
    s = set()
    homes.append(s)
    return s


def public_calls():
    """(name, function, number of arguments) of the modules' public functions that take caller data."""
    return [
        ("flatten_dict", _nesttools.flatten_dict, 1), ("flatten_dict/sep", _nesttools.flatten_dict, 2),
        ("restore_dict", _nesttools.restore_dict, 1), ("restore_dict/sep", _nesttools.restore_dict, 2),
        ("check_dict_template", _nesttools.check_dict_template, 2),
        ("is_equal", _samecheck.is_equal, 2), ("assert_equal", _samecheck.assert_equal, 2),
        ("graph_reverse", _topology.graph_reverse, 1), ("get_all_nodes", _topology.get_all_nodes, 1),
        ("get_topo_order", _topology.get_topo_order, 1), ("get_node_priority", _topology.get_node_priority, 1),
        ("get_priority_node", _topology.get_priority_node, 1), ("get_exec_order", _topology.get_exec_order, 1),
        ("get_subgraph", _topology.get_subgraph, 2), ("extract_graph", _topology.extract_graph, 1),
        ("CartesianSweepIterator", lambda c, s: list(_sweeps.CartesianSweepIterator(c, s)), 2),
        ("_attrs_to_hdf", None, 1), ("_coords_to_hdf", None, 1),
    ]


FUZZ_SCRIPT = """
    import random, sys, io, h5py
    sys.path.insert(0, {tests!r})
    from test_hostile_callers import hostile_value, public_calls
    from velmora.storage import arrayarchive

    def archive_call(name):
        def call(value):
            with h5py.File(io.BytesIO(), "a") as f:
                target = f.create_group("g")
                return getattr(arrayarchive, name)(value, target)
        return call

    rng = random.Random({seed})
    outcomes = 0
    for round in range({rounds}):
        name, function, arity = rng.choice(public_calls())
        if function is None:
            function = archive_call(name)
        homes = []
        args = [hostile_value(rng, homes) for _ in range(arity)]
        try:
            function(*args)
        except (Exception, RecursionError):
            pass
        outcomes += 1
    print(outcomes)
"""


@pytest.mark.parametrize("seed", [7, 2024, 31337])
def test_seeded_hostile_calls_never_crash(seed):
    rounds = 400
    script = FUZZ_SCRIPT.format(tests=os.path.dirname(__file__), seed=seed, rounds=rounds)
    code, out, err = run_child(script, timeout=120)
    assert code == 0, err[-2000:]
    assert out.strip() == str(rounds)
