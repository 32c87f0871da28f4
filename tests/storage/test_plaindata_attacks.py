"""The record reader (velmora.storage._plaindata) against pickles that attack it by their structure, built by
plaindata_structure_attacks.py. Each runs in a child interpreter of its own (a crash ends the child, not the suite)
and ends with one exact pickle.UnpicklingError or with the value pickle.loads reads. Its peak memory stays within
what its copies may take, eight times its size plus 64 MiB, and what the objects it spells out take (16 bytes for
each of its bytes, at most, in this table). Its time grows no faster than its size times its logarithm: the attack
at twice the size, or at the same size asking for far more work, takes at most four times as long (in general the
square of the ratio of the sizes), plus slack for a loaded machine and the sanitizers. Objects that free what they
hold recursively nest at most 100 deep, and what a refused load made is safe to free, also when its error still
holds it."""

import json
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

HERE = pathlib.Path(__file__).parent
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")
MB = 1 << 20
SPELLED_OUT = 16  # bytes for each byte of a pickle of this table, for the objects it makes by itself
SLACK = 8.0 if UNDER_ASAN else 2.0  # seconds, for a loaded machine

NESTED = "malformed '{}' in a record: objects that free what they hold themselves, nested more than 100 deep with no " \
         "list, tuple or dict between the levels"
SYSTEM = "refused to load 'os.system' from a record: not a type velmora reads by itself; if you trust it, call " \
         "velmora.storage.trust(os.system) to read it"
NOT_A_DICT = "malformed '{}' in a record: TypeError: state is not a dictionary"
NO_ATTRIBUTE = "malformed 'types.SimpleNamespace' in a record: AttributeError: 'types.SimpleNamespace' object has no " \
               "attribute '{}'"
FRACTION = "malformed 'fractions.Fraction' in a record: it takes a numerator and a denominator of at most 65536 " \
           "bits, or their text of at most 4300 digits each"
DECIMAL = "malformed 'decimal.Decimal' in a record: it takes a number's text or an integer, of at most 4300 digits " \
          "and an exponent of at most 999999"
LONG = "malformed pickle in a record at byte {}: an integer of more than 4300 digits"
MATERIAL = "malformed '{}' in a record: it takes only data already in the pickle, not a size or a range to fill"
READS = None  # the value pickle.loads reads


def budget(name):
    """The refusal of a copy past what a pickle of its size may make."""
    return lambda data: f"malformed '{name}' in a record: it would take more than the {64 * MB + 8 * len(data)} " \
                        f"bytes a pickle of {len(data)} bytes may make"


def hashed(name):
    """The refusal of keys whose hashing would walk more parts than a pickle of its size may have."""
    return lambda data: f"malformed '{name}' in a record: keys of more than the {100_000 + 8 * len(data)} parts in " \
                        f"all a pickle of {len(data)} bytes may hash"


def compared(name):
    """The refusal of keys of one hash value whose placing would compare them more often than a pickle of its size
    may ask for."""
    return lambda data: f"malformed '{name}' in a record: keys of one hash value, compared more than the " \
                        f"{100_000 + 8 * len(data)} times in all a pickle of {len(data)} bytes may ask for"


# (attack, smaller scale, larger scale, what it ends with: the exact message, a function of the pickle answering it,
# or READS). The larger pickle is about twice the smaller's size, or as large.
ATTACKS = [
    # objects that free what they hold recursively, nested deep: refused, and never a crash
    ("deques", 20_000, 40_000, NESTED.format("collections.deque")),
    ("deques refused at the end", 20_000, 40_000, SYSTEM),
    ("deques nested bottom up", 20_000, 40_000, NESTED.format("collections.deque")),
    ("a cycle of deques", 20_000, 40_000, NESTED.format("collections.deque")),
    ("a cycle of deques refused at the end", 20_000, 40_000, SYSTEM),
    ("defaultdicts", 20_000, 40_000, NESTED.format("collections.defaultdict")),
    ("OSErrors by their cause", 20_000, 40_000, NESTED.format("builtins.OSError")),
    ("OSErrors by their cause refused at the end", 20_000, 40_000, SYSTEM),
    ("OSErrors by their error number", 20_000, 40_000, NESTED.format("builtins.OSError")),
    ("OSErrors by their arguments", 20_000, 40_000, NESTED.format("builtins.OSError")),
    ("SyntaxErrors by their text", 20_000, 40_000, NESTED.format("builtins.SyntaxError")),
    ("StopIterations by their value", 20_000, 40_000, NESTED.format("builtins.StopIteration")),
    ("object arrays", 10_000, 20_000, NESTED.format("numpy.ndarray")),
    ("object arrays refused at the end", 10_000, 20_000, SYSTEM),
    ("deques, exceptions, defaultdicts and object arrays in turn", 10_000, 20_000, NESTED.format("collections.deque")),
    # what the interpreter frees under its own guard reads at any depth
    ("OrderedDicts", 20_000, 40_000, READS),
    ("Counters", 20_000, 40_000, READS),
    ("ValueErrors by their context", 20_000, 40_000, READS),
    ("SimpleNamespaces", 20_000, 40_000, READS),
    ("deques in lists", 20_000, 40_000, READS),
    ("lists", 200_000, 400_000, READS),
    # special names put on an instance are data, never called: a lazy range is never expanded
    ("__setstate__ put on a SimpleNamespace", 10 ** 6, 10 ** 9, NOT_A_DICT.format("types.SimpleNamespace")),
    ("__setstate__ put on an exception", 10 ** 6, 10 ** 9, NOT_A_DICT.format("builtins.ValueError")),
    ("__setstate__ set as a SimpleNamespace's attribute", 10 ** 6, 10 ** 9, NOT_A_DICT.format("types.SimpleNamespace")),
    ("__setstate__ put into an OptimizeResult", 10 ** 6, 10 ** 9,
     NOT_A_DICT.format("scipy.optimize._optimize.OptimizeResult")),
    ("append put on a SimpleNamespace", 10 ** 6, 10 ** 9, NO_ATTRIBUTE.format("append")),
    ("extend put on a SimpleNamespace", 10 ** 6, 10 ** 9, NO_ATTRIBUTE.format("append")),
    ("add put on a SimpleNamespace", 10 ** 6, 10 ** 9, NO_ATTRIBUTE.format("add")),
    ("__setitem__ put on a SimpleNamespace", 10 ** 6, 10 ** 9, "malformed 'types.SimpleNamespace' in a record: "
     "TypeError: 'types.SimpleNamespace' object does not support item assignment"),
    ("a range for a dict's items", 10 ** 6, 10 ** 12, MATERIAL.format("builtins.dict")),
    ("a range for an array's items", 10 ** 6, 10 ** 12, MATERIAL.format("array.array")),
    # numbers as text: digits and exponents bounded before anything is converted
    ("Fraction of a text with a large exponent", 1_000_000, 16_000_000, FRACTION),
    ("Fraction of a long numerator", 70_000, 140_000, FRACTION),
    ("Fraction of a long denominator", 70_000, 140_000, FRACTION),
    ("Decimal of a long integer", 800_000, 1_600_000, DECIMAL),
    ("Decimal of a long text", 100_000, 200_000, DECIMAL),
    ("Decimal of a text with a large exponent", 1_000_000, 16_000_000, DECIMAL),
    ("int of a long text", 100_000, 200_000, "malformed 'builtins.int' in a record: a text of more than 4300 digits"),
    ("a long LONG text", 100_000, 200_000, LONG.format(0)),
    ("a long INT text", 100_000, 200_000, LONG.format(0)),
    ("a long FLOAT text", 1_000_000, 2_000_000, READS),
    # memo indices: the cost of a look-up is the same whatever their values
    ("memo indices in one bucket", 20_000, 40_000, SYSTEM),
    ("memo indices past the pickle's size", 20_000, 40_000, SYSTEM),
    # one memoised container copied again and again: each copy counted
    ("a list copied again and again", 1000, 2000, budget("builtins.list")),
    ("a list copied into tuples again and again", 1000, 2000, budget("builtins.tuple")),
    ("a list copied into deques again and again", 1000, 2000, budget("collections.deque")),
    ("a list copied into sets again and again", 1000, 2000, budget("builtins.frozenset")),
    ("bytes copied into bytearrays again and again", 1000, 2000, budget("builtins.bytearray")),
    ("exceptions copied into exception groups again and again", 1000, 2000, budget("builtins.ExceptionGroup")),
    ("a dict copied into OptimizeResults again and again", 1000, 2000,
     budget("scipy.optimize._optimize.OptimizeResult")),
    # a key's hash worked out at every use: the parts of all keys counted
    ("a tuple key of many parts used again and again", 10_000, 20_000, hashed("builtins.dict")),
    ("a long int key used again and again", 10_000, 20_000, hashed("builtins.dict")),
    # keys chosen to share one hash value: each one's comparisons with those before it counted, whichever way the
    # keys reach a dict or set
    ("int keys of one hash value in a dict", 10_000, 20_000, compared("builtins.dict")),
    ("int keys of one hash value set in a dict one by one", 10_000, 20_000, compared("builtins.dict")),
    ("tuple keys of one hash value in a dict", 10_000, 20_000, compared("builtins.dict")),
    ("int keys of one hash value in a set", 10_000, 20_000, compared("builtins.set")),
    ("int keys of one hash value in a frozenset", 10_000, 20_000, compared("builtins.frozenset")),
    ("int keys of one hash value given to dict()", 10_000, 20_000, compared("builtins.dict")),
    ("int keys of one hash value given to OrderedDict()", 10_000, 20_000, compared("collections.OrderedDict")),
    ("int keys of one hash value given to defaultdict()", 10_000, 20_000, compared("collections.defaultdict")),
    ("a dict of keys of one hash value copied into Counters", 1000, 2000, compared("collections.Counter")),
    ("a dict of keys of one hash value copied into OptimizeResults", 1000, 2000,
     compared("scipy.optimize._optimize.OptimizeResult")),
    ("a dict of keys of one hash value set as SimpleNamespaces' state", 1000, 2000, compared("builtins.dict")),
    ("int keys of one hash value, nine to a dict", 20_000, 40_000, READS),
    ("one int key set again and again", 100_000, 200_000, READS),
    # values chosen to share one hash value of pandas' own tables, which pandas walks in full to check them unique:
    # refused before pandas checks them
    ("int64 categories of one pandas hash value", 20_000, 40_000, compared("pandas.CategoricalDtype")),
    ("uint64 categories of one pandas hash value", 20_000, 40_000, compared("pandas.CategoricalDtype")),
    ("datetime64 categories of one pandas hash value", 20_000, 40_000, compared("pandas.CategoricalDtype")),
    ("timedelta64 categories of one pandas hash value", 20_000, 40_000, compared("pandas.CategoricalDtype")),
    ("float64 categories of one pandas hash value", 20_000, 40_000, compared("pandas.CategoricalDtype")),
    ("complex128 categories of one pandas hash value", 20_000, 40_000, compared("pandas.CategoricalDtype")),
    ("object int categories of one pandas hash value", 20_000, 40_000, compared("pandas.CategoricalDtype")),
    ("a MultiIndex level of one pandas hash value", 20_000, 40_000, compared("pandas.core.indexes.base._new_Index")),
    ("a MultiIndex level of object ints of one pandas hash value", 20_000, 40_000,
     compared("pandas.core.indexes.base._new_Index")),
    ("labels of one pandas hash value that may not repeat", 20_000, 40_000, compared("pandas.Series")),
    ("float64 labels of one pandas hash value that may not repeat", 20_000, 40_000, compared("pandas.Series")),
    ("a few hundred int64 categories of one pandas hash value", 300, 450, READS),
    # the machine's own checks
    ("an object left unbuilt in a list", 500, 1000, "malformed 'uuid.UUID' in a record: it is used before its BUILD"),
    ("OBJ with nothing above its mark", 500, 1000,
     lambda data: f"malformed pickle in a record at byte {len(data) - 2}: stack underflow"),
]

# Runs one attack at both scales. It loads the attack at scale 1 first (what the reader imports at first need), then
# measures the larger one's peak memory (how far the peak resident size, reset just before, rises above the resident
# size; under AddressSanitizer, which keeps freed memory in quarantine, tracemalloc's peak), then times each twice
# and keeps the shorter.
CHILD = """
    import json, os, pickle, sys, time, tracemalloc
    sys.path.insert(0, sys.argv[1])
    import plaindata_structure_attacks as attacks
    from velmora.storage._plaindata import plain_loads

    sys.set_int_max_str_digits(0)  # the reader's own bounds hold, whatever the interpreter's
    name, small, big, asan = sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5] == "1"
    pickles = [attacks.ATTACKS[name](small), attacks.ATTACKS[name](big)]

    def load(data):
        try:
            return plain_loads(data, "a record"), None
        except pickle.UnpicklingError as e:
            return None, str(e)

    def resident(field):
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) * 1024 for line in f if line.startswith(field + ":"))

    load(attacks.ATTACKS[name](1))
    if asan:
        tracemalloc.start()
        load(pickles[1])
        peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
    else:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # the peak resident size set back to the resident size
        before = resident("VmRSS")
        load(pickles[1])
        peak = resident("VmHWM") - before
    outcomes = [load(data)[1] for data in pickles]
    seconds = []
    for data in pickles:
        runs = []
        for _ in range(2):
            started = time.monotonic()
            load(data)
            runs.append(time.monotonic() - started)
        seconds.append(min(runs))
    same = None
    if outcomes[0] is None:
        try:
            same = attacks.chain(load(pickles[0])[0]) == attacks.chain(pickle.loads(pickles[0]))
        except Exception:  # a value the table expects refused, which neither reads whole
            same = False
    print(json.dumps({"sizes": [len(p) for p in pickles], "outcomes": outcomes, "peak": peak, "seconds": seconds,
                      "same": same}))
"""


def run_child(script, *args, timeout=300):
    """Runs `script` in a fresh interpreter that imports what this one does; answers its standard output."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(script), *map(str, args)], env=env,
                          capture_output=True, text=True, timeout=timeout)
    assert done.returncode == 0, f"exit {done.returncode}\n{done.stderr[-5000:]}"
    return done.stdout


@pytest.mark.timeout(360)
@pytest.mark.parametrize("name, small, big, outcome", ATTACKS, ids=[a[0] for a in ATTACKS])
def test_structural_attacks_end_with_one_exact_error_within_memory_and_time(name, small, big, outcome):
    report = json.loads(run_child(CHILD, HERE, name, small, big, int(UNDER_ASAN)).splitlines()[-1])
    sizes, seconds = report["sizes"], report["seconds"]
    for size, found in zip(sizes, report["outcomes"]):
        expected = outcome(b"\0" * size) if callable(outcome) else outcome
        assert found == expected, size
    if outcome is READS:
        assert report["same"], "the value differs from what pickle.loads reads"
    growth = sizes[1] / sizes[0]
    assert growth <= 2.5, sizes  # the table's larger scale is about twice the size at most
    assert report["peak"] <= (8 + SPELLED_OUT) * sizes[1] + 64 * MB, report
    assert seconds[1] <= growth ** 2 * seconds[0] + SLACK, report


# At and just past the bound of 100, and what an error holds: in one child, which a crash would end.
BOUNDS = """
    import pickle, sys
    sys.path.insert(0, sys.argv[1])
    import plaindata_structure_attacks as attacks
    import velmora.storage
    from velmora.storage._plaindata import plain_loads

    def outcome(data):
        try:
            value = plain_loads(data, "a record")
        except pickle.UnpicklingError as e:
            return str(e)
        return attacks.chain(value) == attacks.chain(pickle.loads(data))

    for name in ["deques", "defaultdicts", "OSErrors by their cause", "object arrays", "a cycle of deques",
                 "deques, exceptions, defaultdicts and object arrays in turn"]:
        print(name, outcome(attacks.ATTACKS[name](100)), outcome(attacks.ATTACKS[name](101)), sep="|")
    itself = plain_loads(attacks.ATTACKS["a cycle of deques"](1), "a record")
    print("a deque holding itself", itself[0] is itself, sep="|")

    class Holder:
        # Its refusal of the state keeps the state in the error the reader raises from.
        def __setstate__(self, state):
            raise ValueError(state)

    velmora.storage.trust(Holder)
    nest = attacks.deques(20_000)[2:-1]  # no PROTO, no STOP
    data = attacks.pickled(attacks.call(attacks.glob("__main__", "Holder")) + nest + attacks.BUILD)
    try:
        plain_loads(data, "a record")
    except pickle.UnpicklingError as e:
        error = e
    held = error.__cause__.args[0]
    print("the error holds", type(held).__name__, len(held), sep="|")  # emptied: nothing deep is left to free
    del error, held
    print("freed")
"""


def test_nests_read_up_to_100_deep_and_what_an_error_holds_is_safe_to_free():
    lines = run_child(BOUNDS, HERE, timeout=120).splitlines()
    rows = [line.split("|") for line in lines]
    for name, at, past in rows[:6]:
        assert at == "True", name
    assert [past for _, _, past in rows[:6]] == [
        NESTED.format(n) for n in ["collections.deque", "collections.defaultdict", "builtins.OSError", "numpy.ndarray",
                                   "collections.deque", "collections.deque"]]
    assert rows[6:] == [["a deque holding itself", "True"], ["the error holds", "deque", "0"], ["freed"]]
