"""Pickles built by hand to attack the record reader by their structure rather than their bytes: deep nesting of the
containers its tables build, lazy ranges and huge numbers where a size or an index stands, special names put into
an instance's state, long number texts, memo indices chosen to collide and keys chosen to share their hash value.
The fuzz loop (plaindata_fuzz.py) draws from GENERATORS, and test_plaindata_attacks.py reads ATTACKS at two scales.

GENERATORS is a list of functions rng -> bytes (rng a random.Random); ATTACKS maps a name to a function
scale -> bytes, where the pickle's size, or the work it asks for, grows with the scale.
"""

# ---- the pickle opcodes, assembled -------------------------------------------------------------------------------

PROTO, STOP = b"\x80\x04", b"."
MARK, POP, DUP, NONE = b"(", b"0", b"2", b"N"
EMPTY_TUPLE, TUPLE, TUPLE1, TUPLE2, TUPLE3 = b")", b"t", b"\x85", b"\x86", b"\x87"
EMPTY_LIST, APPEND, APPENDS = b"]", b"a", b"e"
EMPTY_DICT, SETITEM, SETITEMS = b"}", b"s", b"u"
EMPTY_SET, ADDITEMS = b"\x8f", b"\x90"
REDUCE, BUILD, NEWOBJ, STACK_GLOBAL, MEMOIZE = b"R", b"b", b"\x81", b"\x93", b"\x94"
NEWFALSE = b"\x89"


def text(s):
    data = s.encode("utf-8", "surrogatepass")
    if len(data) < 256:
        return b"\x8c" + bytes([len(data)]) + data
    return b"X" + len(data).to_bytes(4, "little") + data


def octets(data):
    return (b"C" + bytes([len(data)]) if len(data) < 256 else b"B" + len(data).to_bytes(4, "little")) + data


def integer(n):
    if 0 <= n < 256:
        return b"K" + bytes([n])
    if 0 <= n < 65536:
        return b"M" + n.to_bytes(2, "little")
    if -(1 << 31) <= n < (1 << 31):
        return b"J" + n.to_bytes(4, "little", signed=True)
    data = n.to_bytes((n.bit_length() + 8) // 8, "little", signed=True)
    return (b"\x8a" + bytes([len(data)]) if len(data) < 256 else b"\x8b" + len(data).to_bytes(4, "little")) + data


def glob(module, name):
    return text(module) + text(name) + STACK_GLOBAL


def get(i):
    return b"h" + bytes([i]) if i < 256 else b"j" + i.to_bytes(4, "little")


def put(i):
    return b"q" + bytes([i]) if i < 256 else b"r" + i.to_bytes(4, "little")


def call(func, *args):
    """func(*args): each a piece of pickle that pushes one object."""
    packed = {0: EMPTY_TUPLE, 1: TUPLE1, 2: TUPLE2, 3: TUPLE3}
    if len(args) in packed:
        return func + b"".join(args) + packed[len(args)] + REDUCE
    return func + MARK + b"".join(args) + TUPLE + REDUCE


def pickled(body):
    return PROTO + body + STOP


def dict_of(*pairs):
    return EMPTY_DICT + (MARK + b"".join(k + v for k, v in pairs) + SETITEMS if pairs else b"")


def list_of(*items):
    return EMPTY_LIST + (MARK + b"".join(items) + APPENDS if items else b"")


REFUSED = glob("os", "system")  # a name outside the tables: the load ends refused where it stands


def chain(value):
    """What a nest's first items are, level by level (a type's name, a leaf's repr), to compare a value read with
    what pickle.loads reads; walked without recursion, and once round a cycle."""
    levels, seen = [], set()
    while id(value) not in seen:
        seen.add(id(value))
        levels.append(type(value).__name__)
        if isinstance(value, BaseException):
            held = [value.__cause__, value.__context__, *value.args, getattr(value, "errno", None),
                    getattr(value, "text", None), getattr(value, "value", None)]
            value = next((x for x in held if x is not None), None)
        elif isinstance(value, dict) and value:
            value = next(iter(value.values()))
        elif hasattr(value, "__dict__") and type(value).__name__ == "SimpleNamespace":
            value = next(iter(vars(value).values()), None)
        elif type(value).__name__ == "ndarray" and value.dtype.hasobject and value.size:
            value = value.flat[0]
        elif isinstance(value, (list, tuple)) or type(value).__name__ == "deque":
            if not value:
                break
            value = value[0]
        else:
            levels.append(repr(value))
            break
    return levels


# ---- deep nesting ------------------------------------------------------------------------------------------------
#
# Each nest is written from the outside in: a level opens, the level below is written inside it, and the level
# closes after it. The memo holds the pieces every level repeats (index 0 up).

def nest(prefix, opening, closing, depth, innermost=NONE, after=b""):
    return pickled(prefix + opening * depth + innermost + closing * depth + after)


def memoised(*pieces):
    """The pieces pushed, memoised at 0, 1, ... and popped again."""
    return b"".join(p + MEMOIZE + POP for p in pieces)


def deques(depth, after=b""):
    """collections.deque([collections.deque([...])])."""
    return nest(memoised(glob("collections", "deque")), get(0) + EMPTY_TUPLE + REDUCE + DUP, APPEND + POP, depth,
                after=after)


def deques_bottom_up(depth):
    """Every deque made first, then each appended into the one before it, the innermost first."""
    made = b"".join(get(0) + EMPTY_TUPLE + REDUCE + put(i + 1) + POP for i in range(depth))
    links = b"".join(get(i) + get(i + 1) + APPEND + POP for i in range(depth - 1, 0, -1))
    return pickled(memoised(glob("collections", "deque")) + made + links + get(1))


def deque_cycle(length, after=b""):
    """length deques, each holding the next, the last the first."""
    made = b"".join(get(0) + EMPTY_TUPLE + REDUCE + put(i + 1) + POP for i in range(length))
    links = b"".join(get(i + 1) + get((i + 1) % length + 1) + APPEND + POP for i in range(length))
    return pickled(memoised(glob("collections", "deque")) + made + links + get(1) + after)


def defaultdicts(depth, after=b""):
    """defaultdict(None, {1: defaultdict(None, {1: ...})})."""
    return nest(memoised(glob("collections", "defaultdict"), integer(1)),
                get(0) + EMPTY_TUPLE + REDUCE + DUP + get(1), SETITEM + POP, depth, after=after)


def ordered_dicts(depth):
    return nest(memoised(glob("collections", "OrderedDict"), integer(1)),
                get(0) + EMPTY_TUPLE + REDUCE + DUP + get(1), SETITEM + POP, depth)


def counters(depth):
    return nest(memoised(glob("collections", "Counter"), integer(1)),
                get(0) + EMPTY_TUPLE + REDUCE + DUP + get(1), SETITEM + POP, depth)


def exceptions(depth, name="OSError", attribute="__cause__", after=b""):
    """name() with its `attribute` set to the one below, by the exception's own __setstate__."""
    return nest(memoised(glob("builtins", name), text(attribute)),
                get(0) + EMPTY_TUPLE + REDUCE + EMPTY_DICT + get(1), SETITEM + BUILD, depth, after=after)


def exceptions_by_arguments(depth, name="OSError"):
    """OSError(OSError(...), 'x'): the error number holds the one below."""
    return nest(memoised(glob("builtins", name), text("x")), get(0), get(1) + TUPLE2 + REDUCE, depth,
                innermost=integer(2))


def namespaces(depth):
    """SimpleNamespace(a=SimpleNamespace(a=...)): a dict between every two."""
    return nest(memoised(glob("types", "SimpleNamespace"), text("a")),
                get(0) + EMPTY_TUPLE + REDUCE + EMPTY_DICT + get(1), SETITEM + BUILD, depth)


def object_dtype():
    return call(glob("numpy", "dtype"), text("O8"), NEWFALSE, b"\x88") + \
        MARK + integer(3) + text("|") + NONE * 3 + integer(-1) + integer(-1) + integer(63) + TUPLE + BUILD


def object_arrays(depth, after=b""):
    """An object array of one item, the array below (NumPy's own pickle of it)."""
    pieces = memoised(glob("numpy._core.multiarray", "_reconstruct"), glob("numpy", "ndarray"), object_dtype(),
                      integer(0) + TUPLE1, octets(b"b"), integer(1) + TUPLE1)
    opening = get(0) + get(1) + get(3) + get(4) + TUPLE3 + REDUCE + MARK + integer(1) + get(5) + get(2) + NEWFALSE + \
        EMPTY_LIST
    return nest(pieces, opening, APPEND + TUPLE + BUILD, depth, after=after)


def mixed(depth):
    """A deque, an OSError's error number, a defaultdict and an object array in turn, each holding the next."""
    prefix = memoised(glob("collections", "deque"), glob("builtins", "OSError"), text("errno"),
                      glob("collections", "defaultdict"), integer(1), glob("numpy._core.multiarray", "_reconstruct"),
                      glob("numpy", "ndarray"), object_dtype(), integer(0) + TUPLE1, octets(b"b"), integer(1) + TUPLE1)
    levels = [
        (get(0) + EMPTY_TUPLE + REDUCE + DUP, APPEND + POP),
        (get(1) + EMPTY_TUPLE + REDUCE + EMPTY_DICT + get(2), SETITEM + BUILD),
        (get(3) + EMPTY_TUPLE + REDUCE + DUP + get(4), SETITEM + POP),
        (get(5) + get(6) + get(8) + get(9) + TUPLE3 + REDUCE + MARK + integer(1) + get(10) + get(7) + NEWFALSE +
         EMPTY_LIST, APPEND + TUPLE + BUILD),
    ]
    return pickled(prefix + b"".join(levels[i % 4][0] for i in range(depth)) + NONE +
                   b"".join(levels[i % 4][1] for i in reversed(range(depth))))


def deques_in_lists(depth):
    """A deque holding a list holding a deque ...: a list between every two deques."""
    return nest(memoised(glob("collections", "deque")), get(0) + EMPTY_TUPLE + REDUCE + DUP + EMPTY_LIST + DUP,
                APPEND + POP + APPEND + POP, depth)


def lists(depth):
    """[[[...]]]: the interpreter's own guard frees these, at any depth."""
    return pickled(EMPTY_LIST * depth + NONE + APPEND * depth)


# ---- special names in an instance's state -------------------------------------------------------------------------

def namespace_with(state, then):
    return pickled(call(glob("types", "SimpleNamespace")) + state + BUILD + then)


def setstate_on_instance(kind, size):
    """A first BUILD (or SETITEM) puts {'__setstate__': list} on the instance; a second hands range(size) to it."""
    lazy = call(glob("builtins", "range"), integer(size))
    planted = dict_of((text("__setstate__"), glob("builtins", "list")))
    if kind == "namespace":
        return namespace_with(planted, lazy + BUILD)
    if kind == "exception":
        return pickled(call(glob("builtins", "ValueError")) + planted + BUILD + lazy + BUILD)
    if kind == "slots":  # through the (dict, slots) form of a state: setattr
        return namespace_with(NONE + planted + TUPLE2, lazy + BUILD)
    return pickled(call(glob("scipy.optimize._optimize", "OptimizeResult")) + text("__setstate__") +
                   glob("builtins", "list") + SETITEM + lazy + BUILD)


def method_on_instance(name, size):
    """{name: bytearray} put on a namespace, then the opcode that calls `name` with a size."""
    planted = namespace_with(dict_of((text(name), glob("builtins", "bytearray"))), b"")[:-1]
    opcode = {"append": integer(size) + APPEND, "extend": MARK + integer(size) + APPENDS,
              "add": MARK + integer(size) + ADDITEMS, "__setitem__": integer(size) + integer(size) + SETITEM}[name]
    return planted + opcode + STOP


# ---- numbers as text ---------------------------------------------------------------------------------------------

def number_call(module, name, *args):
    return pickled(call(glob(module, name), *args))


def fraction_text(exponent):
    return number_call("fractions", "Fraction", text(f"1e{exponent}"))


def fraction_terms(numerator_bits, denominator_bits):
    terms = integer((1 << numerator_bits) - 1), integer((1 << denominator_bits) - 1)
    return number_call("fractions", "Fraction", *terms)


def decimal_of_int(bits):
    return number_call("decimal", "Decimal", integer((1 << bits) - 1))


def long_text(digits):
    """The LONG opcode of protocol 0: a decimal text."""
    return b"L" + b"7" * digits + b"L\n."


def float_text(digits):
    """1.0 written with `digits` digits and an exponent that takes them back."""
    return b"F" + b"1" * digits + b"e-" + str(digits - 1).encode() + b"\n."


# ---- the memo ----------------------------------------------------------------------------------------------------

def memo_indices(count, step, base=0):
    """count PUTs and GETs of indices that are multiples of `step` past `base`: with step a bucket count of a hash
    table keyed by the index itself, every one lands in the same bucket. Refused at the end (pickle.loads would make
    a memo as long as the largest index)."""
    indices = [str(base + i * step).encode() for i in range(1, count + 1)]
    body = NONE + b"".join(b"p" + i + b"\n" for i in indices) + b"".join(b"g" + i + b"\n" + POP for i in indices)
    return pickled(body + REFUSED)


# ---- copies of one memoised container --------------------------------------------------------------------------

def copies(module, name, count, items=100_000, source="list"):
    """count calls of module.name on one memoised source of `items` items: a list of ints or of texts, bytes, a text,
    a dict, a list of pairs, or a list of references to one ValueError (for an exception group)."""
    made = {"list": list_of(*[integer(1)] * items), "texts": list_of(*[text("x")] * items),
            "bytes": octets(b"x" * items), "text": text("x" * items),
            "dict": dict_of(*((integer(i), NONE) for i in range(items))),
            "pairs": list_of(*(integer(i) + NONE + TUPLE2 for i in range(items))),
            "exceptions": call(glob("builtins", "ValueError")) + MEMOIZE + POP + list_of(*[get(0)] * items)}[source]
    held = get(1) if source == "exceptions" else get(0)
    args = {"array": [text("d"), held], "encode": [held, text("utf-8")], "str": [held, text("latin1")],
            "ExceptionGroup": [text("m"), held]}.get(name, [held])
    return pickled(made + MEMOIZE + POP + EMPTY_LIST + MARK + call(glob(module, name), *args) * count + APPENDS)


# ---- keys whose hash is worked out again at every use (a tuple's, an int's) ------------------------------------

def key_used_again(key, uses):
    """One memoised key set in a dict `uses` times."""
    return pickled(key + MEMOIZE + POP + EMPTY_DICT + (get(0) + NONE + SETITEM) * uses)


def tuple_key(uses, parts=99_000):
    return key_used_again(MARK + integer(1) * parts + TUPLE, uses)


def int_key(uses, bits=1_000_000):
    return key_used_again(integer((1 << bits) - 1), uses)


# ---- keys chosen to share one hash value -------------------------------------------------------------------------
#
# A dict or set walks every key of a key's hash value before it to place it: integers that differ by multiples of
# 2**61 - 1 (and the tuples made of them) all hash alike, and a table filled with them takes time quadratic in their
# count.

MODULUS = (1 << 61) - 1
FROZENSET = b"\x91"


def same_hash_keys(count, kind="int", start=0):
    """count distinct keys of one hash value: integers, or 1-tuples of them."""
    keys = [integer(1 + k * MODULUS) for k in range(start, start + count)]
    return [k + b"\x85" for k in keys] if kind == "tuple" else keys


def batched(items, closing, size=1000):
    """MARK ... closing for each `size` items, as pickle writes a container's items."""
    return b"".join(MARK + b"".join(items[i:i + size]) + closing for i in range(0, len(items), size))


def same_hash(count, where="dict", kind="int"):
    """count keys of one hash value put into a dict (batched SETITEMS, or SETITEM by SETITEM), a set (ADDITEMS), a
    frozenset (FROZENSET) or made into a mapping by its constructor from a list of pairs (dict, OrderedDict,
    defaultdict)."""
    keys = same_hash_keys(count, kind)
    if where == "dict":
        body = EMPTY_DICT + batched([k + NONE for k in keys], SETITEMS)
    elif where == "dict item by item":
        body = EMPTY_DICT + b"".join(k + NONE + SETITEM for k in keys)
    elif where == "set":
        body = EMPTY_SET + batched(keys, ADDITEMS)
    elif where == "frozenset":
        body = MARK + b"".join(keys) + FROZENSET
    else:
        module, name = {"dict()": ("builtins", "dict"), "OrderedDict": ("collections", "OrderedDict"),
                        "defaultdict": ("collections", "defaultdict")}[where]
        pairs = list_of(*(k + NONE + TUPLE2 for k in keys))
        body = call(glob(module, name), *([NONE, pairs] if name == "defaultdict" else [pairs]))
    return pickled(body)


def same_hash_copied(copies, where="Counter", keys=400):
    """One memoised dict of `keys` keys of one hash value (within what a small pickle may compare) copied again and
    again: into Counters, OptimizeResults, or set into SimpleNamespaces as their state."""
    made = dict_of(*((k, NONE) for k in same_hash_keys(keys))) + MEMOIZE + POP
    if where == "SimpleNamespace":
        one = glob("types", "SimpleNamespace") + EMPTY_TUPLE + REDUCE + get(0) + BUILD
    else:
        module, name = {"Counter": ("collections", "Counter"),
                        "OptimizeResult": ("scipy.optimize._optimize", "OptimizeResult")}[where]
        one = call(glob(module, name), get(0))
    return pickled(made + EMPTY_LIST + MARK + one * copies + APPENDS)


def same_hash_in_small_dicts(count, each=9):
    """count dicts of `each` keys of one hash value each: a few comparisons for each, read whole."""
    return pickled(list_of(*(EMPTY_DICT + MARK + b"".join(k + NONE for k in same_hash_keys(each, start=i * each))
                             + SETITEMS for i in range(count))))


def one_key_again(count):
    """One integer key set in a dict again and again: each time compared with itself alone, read whole."""
    return pickled(EMPTY_DICT + batched([integer(7) + NONE] * count, SETITEMS))


# ---- values chosen to share one hash value of pandas' own tables --------------------------------------------------
#
# pandas checks categories, a MultiIndex's levels and labels that may not repeat unique in hash tables of its own,
# whose hash functions have no seed: a 64-bit integer or time folds to 32 bits by (k >> 33) ^ k ^ (k << 11), a float
# by a 32-bit multiply-and-shift mix of its bits, a complex number by the mixes of its two parts XORed. Every one of
# those steps can be undone, so any number of distinct values of one hash value can be made; in no particular order
# (sorted values pandas knows unique without a table) they take pandas time quadratic in their count.

WORD = 0xFFFFFFFF
MIX = 0x5BD1E995
MIX_INVERSE = pow(MIX, -1, 1 << 32)
MIX_START = ((0xC70F6907 ^ 4) * MIX) & WORD


def mix_word(k):
    k = (k * MIX) & WORD
    k ^= k >> 24
    return (k * MIX) & WORD


def unmix_word(k):
    k = (k * MIX_INVERSE) & WORD
    k ^= k >> 24
    return (k * MIX_INVERSE) & WORD


def same_pandas_hash_bits(count, kind):
    """count distinct 64-bit patterns of one hash value in pandas' table for `kind` ("int" or "float"), shuffled."""
    import random
    found, k = [], 0
    while len(found) < count:
        k += 1
        if kind == "int":
            high = k << 3
            low = 12345 ^ ((high >> 1) & WORD)
            found.append((high << 32) | ((low ^ (low << 11) ^ (low << 22)) & WORD))
        else:
            low = (k * 2654435761) & WORD
            high = unmix_word(0x1234567 ^ (((MIX_START ^ mix_word(low)) * MIX) & WORD))
            if (high >> 20) & 0x7FF not in (0, 0x7FF):  # neither a NaN, an infinity nor a subnormal
                found.append((high << 32) | low)
    random.Random(count).shuffle(found)
    return found


def same_pandas_hash_values(count, dtype):
    """count distinct values of `dtype` (int64, uint64, datetime64[ns], timedelta64[ns], float64, complex128) of one
    hash value in pandas' table, shuffled."""
    import numpy as np
    if dtype == "complex128":  # both parts equal: their mixes cancel
        parts = np.array(same_pandas_hash_bits(count, "float"), dtype=np.uint64).view(np.float64)
        return parts + 1j * parts
    bits = np.array(same_pandas_hash_bits(count, "float" if dtype == "float64" else "int"), dtype=np.uint64)
    return bits.view(dtype)


def pandas_same_hash(count, dtype="int64", where="categories"):
    """A pandas value whose `where` holds count values of `dtype` chosen to share one hash value of pandas' table:
    a Categorical's categories, a MultiIndex's level, or (not for objects) the index of a Series whose labels may not
    repeat. The value is pickled with other values of the dtype in their place, which pandas checks at once, and
    theirs put back."""
    import pickle
    import numpy as np
    import pandas as pd
    if dtype == "object":  # Python ints, whose hash values pandas folds to 32 bits: (k << 32) | (k ^ 777) fold to 777
        import random
        chosen = pd.Index(np.array([(k << 32) | (k ^ 777) for k in random.Random(count).sample(range(1, count + 1),
                                                                                                count)], dtype=object))
        if where == "categories":  # made unchecked: pandas' own check is what it attacks
            value = pd.Categorical.from_codes([0, count - 1], dtype=pd.CategoricalDtype._from_fastpath(chosen, False))
        else:
            value = pd.MultiIndex(levels=[chosen, [0]], codes=[[0, count - 1], [0, 0]], verify_integrity=False)
        return pickle.dumps(value, protocol=5)
    chosen = same_pandas_hash_values(count, dtype)
    stand_in = (np.arange(count, dtype=np.int64) * 8 + 1).astype(dtype)
    if where == "categories":
        value = pd.Categorical.from_codes([0, count - 1], dtype=pd.CategoricalDtype(stand_in))
    elif where == "level":
        value = pd.MultiIndex(levels=[stand_in, [0]], codes=[[0, count - 1], [0, 0]])
    else:
        value = pd.Series(np.zeros(count, dtype=np.int8), index=stand_in).set_flags(allows_duplicate_labels=False)
    data = pickle.dumps(value, protocol=5)
    assert stand_in.tobytes() in data
    return data.replace(stand_in.tobytes(), chosen.tobytes())


# ---- faults of the machine itself --------------------------------------------------------------------------------

def unbuilt_in_list(count):
    """uuid.UUID made by NEWOBJ and never given its BUILD, left in a list that is returned."""
    return pickled(list_of(*[glob("uuid", "UUID") + EMPTY_TUPLE + NEWOBJ] * count))


def obj_without_class(count):
    """count Nones, then OBJ with nothing above its MARK."""
    return pickled(NONE * count + MARK + b"o")


ATTACKS = {
    "deques": deques,
    "deques refused at the end": lambda n: deques(n, after=REFUSED),
    "deques nested bottom up": deques_bottom_up,
    "a cycle of deques": deque_cycle,
    "a cycle of deques refused at the end": lambda n: deque_cycle(n, after=REFUSED),
    "defaultdicts": defaultdicts,
    "OrderedDicts": ordered_dicts,
    "Counters": counters,
    "OSErrors by their cause": exceptions,
    "OSErrors by their cause refused at the end": lambda n: exceptions(n, after=REFUSED),
    "OSErrors by their error number": lambda n: exceptions(n, attribute="errno"),
    "OSErrors by their arguments": exceptions_by_arguments,
    "SyntaxErrors by their text": lambda n: exceptions(n, name="SyntaxError", attribute="text"),
    "StopIterations by their value": lambda n: exceptions(n, name="StopIteration", attribute="value"),
    "ValueErrors by their context": lambda n: exceptions(n, name="ValueError", attribute="__context__"),
    "SimpleNamespaces": namespaces,
    "object arrays": object_arrays,
    "object arrays refused at the end": lambda n: object_arrays(n, after=REFUSED),
    "deques, exceptions, defaultdicts and object arrays in turn": mixed,
    "deques in lists": deques_in_lists,
    "lists": lists,
}
ATTACKS.update({
    "__setstate__ put on a SimpleNamespace": lambda n: setstate_on_instance("namespace", n),
    "__setstate__ put on an exception": lambda n: setstate_on_instance("exception", n),
    "__setstate__ set as a SimpleNamespace's attribute": lambda n: setstate_on_instance("slots", n),
    "__setstate__ put into an OptimizeResult": lambda n: setstate_on_instance("optimize", n),
    "append put on a SimpleNamespace": lambda n: method_on_instance("append", n),
    "extend put on a SimpleNamespace": lambda n: method_on_instance("extend", n),
    "add put on a SimpleNamespace": lambda n: method_on_instance("add", n),
    "__setitem__ put on a SimpleNamespace": lambda n: method_on_instance("__setitem__", n),
    "Fraction of a text with a large exponent": fraction_text,
    "Fraction of a long numerator": lambda n: fraction_terms(n, 1),
    "Fraction of a long denominator": lambda n: fraction_terms(1, n),
    "Decimal of a long integer": decimal_of_int,
    "a long LONG text": long_text,
    "a long FLOAT text": float_text,
    "memo indices in one bucket": lambda n: memo_indices(n, 20753 if n <= 20753 else 42043),
    "memo indices past the pickle's size": lambda n: memo_indices(n, 85229, base=1 << 62),
    "int of a long text": lambda n: number_call("builtins", "int", text("7" * n)),
    "Decimal of a long text": lambda n: number_call("decimal", "Decimal", text("7" * n)),
    "Decimal of a text with a large exponent": lambda n: number_call("decimal", "Decimal", text(f"1e-{n}")),
    "a long INT text": lambda n: b"I" + b"7" * n + b"\n.",
    "a range for a dict's items": lambda n: number_call("builtins", "dict",
                                                         call(glob("builtins", "range"), integer(n))),
    "a range for an array's items": lambda n: number_call("array", "array", text("d"),
                                                           call(glob("builtins", "range"), integer(n))),
    "a list copied again and again": lambda n: copies("builtins", "list", n),
    "a list copied into tuples again and again": lambda n: copies("builtins", "tuple", n),
    "a list copied into deques again and again": lambda n: copies("collections", "deque", n),
    "a list copied into sets again and again": lambda n: copies("builtins", "frozenset", n, source="texts"),
    "bytes copied into bytearrays again and again": lambda n: copies("builtins", "bytearray", n, source="bytes"),
    "exceptions copied into exception groups again and again":
        lambda n: copies("builtins", "ExceptionGroup", n, source="exceptions"),
    "a dict copied into OptimizeResults again and again":
        lambda n: copies("scipy.optimize._optimize", "OptimizeResult", n, items=20_000, source="dict"),
    "a tuple key of many parts used again and again": tuple_key,
    "a long int key used again and again": int_key,
    "int keys of one hash value in a dict": same_hash,
    "int keys of one hash value set in a dict one by one": lambda n: same_hash(n, "dict item by item"),
    "tuple keys of one hash value in a dict": lambda n: same_hash(n, kind="tuple"),
    "int keys of one hash value in a set": lambda n: same_hash(n, "set"),
    "int keys of one hash value in a frozenset": lambda n: same_hash(n, "frozenset"),
    "int keys of one hash value given to dict()": lambda n: same_hash(n, "dict()"),
    "int keys of one hash value given to OrderedDict()": lambda n: same_hash(n, "OrderedDict"),
    "int keys of one hash value given to defaultdict()": lambda n: same_hash(n, "defaultdict"),
    "a dict of keys of one hash value copied into Counters": same_hash_copied,
    "a dict of keys of one hash value copied into OptimizeResults": lambda n: same_hash_copied(n, "OptimizeResult"),
    "a dict of keys of one hash value set as SimpleNamespaces' state":
        lambda n: same_hash_copied(n, "SimpleNamespace"),
    "int keys of one hash value, nine to a dict": same_hash_in_small_dicts,
    "one int key set again and again": one_key_again,
    "int64 categories of one pandas hash value": pandas_same_hash,
    "uint64 categories of one pandas hash value": lambda n: pandas_same_hash(n, "uint64"),
    "datetime64 categories of one pandas hash value": lambda n: pandas_same_hash(n, "datetime64[ns]"),
    "timedelta64 categories of one pandas hash value": lambda n: pandas_same_hash(n, "timedelta64[ns]"),
    "float64 categories of one pandas hash value": lambda n: pandas_same_hash(n, "float64"),
    "complex128 categories of one pandas hash value": lambda n: pandas_same_hash(n, "complex128"),
    "object int categories of one pandas hash value": lambda n: pandas_same_hash(n, "object"),
    "a MultiIndex level of one pandas hash value": lambda n: pandas_same_hash(n, where="level"),
    "a MultiIndex level of object ints of one pandas hash value": lambda n: pandas_same_hash(n, "object", "level"),
    "labels of one pandas hash value that may not repeat": lambda n: pandas_same_hash(n, where="labels"),
    "float64 labels of one pandas hash value that may not repeat":
        lambda n: pandas_same_hash(n, "float64", where="labels"),
    "a few hundred int64 categories of one pandas hash value": pandas_same_hash,
    "an object left unbuilt in a list": unbuilt_in_list,
    "OBJ with nothing above its mark": obj_without_class,
})


# ---- generators for the fuzz loop --------------------------------------------------------------------------------

NESTS = [deques, deques_bottom_up, deque_cycle, defaultdicts, ordered_dicts, counters, exceptions,
         exceptions_by_arguments, namespaces, object_arrays, mixed, deques_in_lists, lists]
EXCEPTIONS = ["OSError", "FileNotFoundError", "SyntaxError", "StopIteration", "SystemExit", "ImportError", "NameError",
              "AttributeError", "UnicodeDecodeError", "ValueError", "KeyError", "BaseExceptionGroup"]
FIELDS = ["__cause__", "__context__", "args", "errno", "strerror", "filename", "filename2", "text", "msg", "value",
          "code", "name", "path", "obj", "object", "__traceback__", "__notes__", "__dict__"]


def depth(rng):
    """Mostly shallow or about the bound, now and then far past it."""
    x = rng.random()
    return rng.randint(1, 3) if x < 0.4 else rng.randint(95, 105) if x < 0.7 else rng.randint(1, 300) if x < 0.95 \
        else rng.randint(1000, 20000)


def tail(rng):
    return rng.choice([b"", b"", REFUSED, POP + NONE, b"\x97", MARK])


def gen_nest(rng):
    build = rng.choice(NESTS)
    if build is exceptions:
        body = exceptions(depth(rng), rng.choice(EXCEPTIONS), rng.choice(FIELDS))
    else:
        body = build(depth(rng))
    cut = tail(rng)
    return body[:-1] + cut + STOP if cut else body


# Names of the tables and values to call them with: sizes, lazy ranges, huge numbers and containers of them.
CALLABLES = [("builtins", n) for n in ["bool", "int", "float", "complex", "str", "bytes", "bytearray", "list", "tuple",
                                         "set", "frozenset", "dict", "slice", "range", "getattr", "object"]] + \
    [("collections", n) for n in ["OrderedDict", "Counter", "defaultdict", "deque"]] + \
    [("builtins", n) for n in EXCEPTIONS] + \
    [("decimal", "Decimal"), ("fractions", "Fraction"), ("uuid", "UUID"), ("pathlib", "PurePosixPath"),
     ("pathlib", "Path"), ("array", "array"), ("array", "_array_reconstructor"), ("datetime", "datetime"),
     ("datetime", "timedelta"), ("datetime", "timezone"), ("zoneinfo", "ZoneInfo"), ("copyreg", "_reconstructor"),
     ("copyreg", "__newobj__"), ("copyreg", "__newobj_ex__"), ("_codecs", "encode"), ("types", "SimpleNamespace"),
     ("scipy.optimize._optimize", "OptimizeResult"), ("numpy", "dtype"), ("numpy._core.numeric", "_frombuffer"),
     ("numpy._core.multiarray", "_reconstruct"), ("numpy._core.multiarray", "scalar"), ("numpy", "ndarray"),
     ("numpy.ma.core", "_mareconstruct"), ("pandas", "RangeIndex"), ("pandas.core.indexes.base", "_new_Index"),
     ("pandas._libs.internals", "_unpickle_block"), ("pandas", "Categorical")]
HUGE = [0, -1, 7, 255, 1 << 31, (1 << 63) - 1, 1 << 64, -(1 << 63), 10 ** 30, (1 << 65536) - 1]


def value(rng, depth=0):
    kind = rng.randrange(12 if depth < 2 else 8)
    if kind < 2:
        return integer(rng.choice(HUGE))
    if kind == 2:
        return call(glob("builtins", "range"), *(integer(rng.choice(HUGE)) for _ in range(rng.randint(1, 3))))
    if kind == 3:
        return text(rng.choice(["latin1", "utf-8", "O", "f8", "x" * rng.randint(0, 300), "__setstate__", "1e99999",
                                "C", "b", "<", "Europe/Berlin"]))
    if kind == 4:
        return octets(bytes(rng.randrange(256) for _ in range(rng.choice([0, 1, 8, 64]))))
    if kind == 5:
        return rng.choice([NONE, b"\x88", NEWFALSE, b"G" + bytes(8), EMPTY_TUPLE, EMPTY_LIST, EMPTY_DICT])
    if kind == 6:
        return glob(*rng.choice(CALLABLES))
    if kind == 7:
        return b"\x8a\x09" + bytes(8) + b"\x01"  # 2 ** 64 as LONG1
    items = [value(rng, depth + 1) for _ in range(rng.randint(0, 3))]
    if kind == 8:
        return list_of(*items)
    if kind == 9:
        return MARK + b"".join(items) + TUPLE
    if kind == 10:
        return dict_of(*((value(rng, depth + 1), v) for v in items))
    return call(glob(*rng.choice(CALLABLES)), *items)


def gen_lazy(rng):
    """An admitted name called (or made) with sizes, ranges and huge numbers, perhaps then built with one."""
    func = glob(*rng.choice(CALLABLES))
    args = [value(rng) for _ in range(rng.randint(0, 4))]
    made = call(func, *args) if rng.random() < 0.7 else func + MARK + b"".join(args) + TUPLE + NEWOBJ
    if rng.random() < 0.4:
        made += value(rng) + BUILD
    return pickled(made)


SPECIAL = ["__setstate__", "__reduce__", "__reduce_ex__", "append", "extend", "add", "__setitem__", "__dict__",
           "__class__", "__getattr__", "__getattribute__", "__len__", "__iter__", "__hash__", "__eq__", "__new__",
           "__init__", "__del__", "keys", "items", "update", "copy", "fill", "__sizeof__", "__index__"]
INSTANCES = [call(glob("types", "SimpleNamespace")), call(glob("scipy.optimize._optimize", "OptimizeResult"))] + \
    [call(glob("builtins", n)) for n in ["ValueError", "OSError", "KeyError", "StopIteration", "SystemExit"]]
THEN = [lambda v: v + BUILD, lambda v: v + APPEND, lambda v: MARK + v + v + APPENDS, lambda v: MARK + v + ADDITEMS,
        lambda v: v + v + SETITEM, lambda v: MARK + v + v + SETITEMS, lambda v: EMPTY_DICT + v + v + SETITEM + BUILD]


def gen_special_names(rng):
    """Special names put into an instance's state (as dict, as slots, by SETITEM), then the opcodes that call them."""
    body = rng.choice(INSTANCES)
    for _ in range(rng.randint(1, 3)):
        planted = dict_of(*((text(rng.choice(SPECIAL)), value(rng, 1)) for _ in range(rng.randint(1, 3))))
        how = rng.randrange(3)
        body += planted + BUILD if how == 0 else (NONE + planted + TUPLE2 + BUILD if how == 1 else
                                                  text(rng.choice(SPECIAL)) + value(rng, 1) + SETITEM)
    for _ in range(rng.randint(1, 3)):
        body += rng.choice(THEN)(value(rng, 1))
    return pickled(body)


def digits(rng):
    return "".join(rng.choice("0123456789") for _ in range(rng.choice([1, 20, 4299, 4301]))) + \
        rng.choice(["", "0" * rng.choice([4300, 100_000])])


def number_text(rng):
    forms = [lambda: f"1e{rng.choice([999999, 1000000, 16000000, -16000000, 10 ** 30])}", lambda: digits(rng),
             lambda: f"{digits(rng)}/{digits(rng)}", lambda: f"-{digits(rng)}.{digits(rng)}e-{rng.randint(0, 10 ** 7)}",
             lambda: rng.choice(["Infinity", "-sNaN" + digits(rng), "nan", " 1/2", "1_000", "١٢", "0x10"])]
    return rng.choice(forms)()


def gen_number_texts(rng):
    """Long digit texts and large exponents, for every name and opcode that reads a number's text."""
    kind = rng.randrange(5)
    s = number_text(rng)
    if kind == 0:
        module, name = rng.choice([("fractions", "Fraction"), ("decimal", "Decimal"), ("builtins", "int"),
                                   ("builtins", "float"), ("builtins", "complex")])
        args = [text(s)] + ([integer(rng.choice([0, 2, 10, 16, 36]))] if name == "int" and rng.random() < 0.3 else [])
        return number_call(module, name, *args)
    if kind == 1:
        module, name = rng.choice([("fractions", "Fraction"), ("decimal", "Decimal")])
        bits = rng.choice([14284, 14285, 65536, 65537, 200_000])
        terms = [integer(rng.choice([1, -1]) * ((1 << bits) - rng.randint(1, 9)))]
        if name == "Fraction" and rng.random() < 0.7:
            terms.insert(rng.randrange(2), integer(3))
        return number_call(module, name, *terms)
    if kind == 2:
        return b"L" + s.encode("utf-8", "replace") + b"L\n."
    if kind == 3:
        return b"I" + s.encode("utf-8", "replace") + b"\n."
    return b"F" + s.encode("utf-8", "replace") + b"\n."


BUCKETS = [13, 29, 59, 127, 257, 541, 1109, 2357, 5087, 10273, 20753, 42043, 85229]


def gen_memo(rng):
    """PUTs and GETs whose indices are chosen to collide in a hash table keyed by them, huge, or never stored."""
    step, count = rng.choice(BUCKETS), rng.choice([10, 300, 3000])
    base = rng.choice([0, 1 << 32, (1 << 63) - count * 90000])
    indices = [base + i * step for i in range(1, count + 1)]
    body = NONE
    for i in indices:
        body += b"p" + str(i).encode() + b"\n" if rng.random() < 0.8 else MEMOIZE
    rng.shuffle(indices)
    for i in indices[:rng.randint(0, count)]:
        body += b"g" + str(i).encode() + b"\n" + POP
    return pickled(body + tail(rng))


COPIERS = [("builtins", "list", "list"), ("builtins", "tuple", "list"), ("builtins", "set", "list"),
           ("builtins", "frozenset", "list"), ("builtins", "frozenset", "texts"), ("builtins", "dict", "dict"),
           ("builtins", "dict", "pairs"),
           ("builtins", "bytes", "bytes"), ("builtins", "bytearray", "bytes"), ("builtins", "bytes", "list"),
           ("builtins", "str", "bytes"), ("_codecs", "encode", "text"), ("collections", "deque", "list"),
           ("collections", "OrderedDict", "pairs"), ("collections", "Counter", "dict"), ("array", "array", "list"),
           ("pathlib", "PurePosixPath", "text"), ("builtins", "ExceptionGroup", "exceptions"),
           ("scipy.optimize._optimize", "OptimizeResult", "dict"), ("types", "SimpleNamespace", "dict")]


def gen_copies(rng):
    """One memoised container, bytes or text copied by a constructor again and again."""
    module, name, source = rng.choice(COPIERS)
    return copies(module, name, rng.choice([1, 10, 1000]), rng.choice([10, 1000, 20_000]), source)


def gen_keys(rng):
    """A memoised tuple, frozenset or int used as a key again and again, in a dict, a set or a frozenset."""
    parts = rng.choice([3, 1000, 99_000, 100_001])
    key = rng.choice([MARK + integer(1) * parts + TUPLE, MARK + b"".join(integer(i) for i in range(parts)) + b"\x91",
                      integer((1 << (parts * 30)) - 1)])
    uses = rng.choice([1, 100, 3000])
    where = rng.randrange(3)
    body = EMPTY_DICT + (get(0) + NONE + SETITEM) * uses if where == 0 else \
        EMPTY_SET + MARK + get(0) * uses + ADDITEMS if where == 1 else MARK + get(0) * uses + b"\x91"
    return pickled(key + MEMOIZE + POP + body + tail(rng))


SAME_HASH_PLACES = ["dict", "dict item by item", "set", "frozenset", "dict()", "OrderedDict", "defaultdict"]


def gen_same_hash(rng):
    """Keys of one hash value, a few or many, put into a dict or set by its opcodes or its constructor, or one such
    dict copied again and again."""
    if rng.random() < 0.3:
        where = rng.choice(["Counter", "OptimizeResult", "SimpleNamespace"])
        body = same_hash_copied(rng.choice([1, 10, 300]), where, rng.choice([3, 100, 400, 3000]))
    else:
        body = same_hash(rng.choice([2, 9, 300, 3000, 20_000]), rng.choice(SAME_HASH_PLACES),
                         rng.choice(["int", "tuple"]))
    cut = tail(rng)
    return body[:-1] + cut + STOP if cut else body


def gen_pandas_same_hash(rng):
    """Values of one hash value of pandas' own tables, a few or many, as categories, a level or labels that may not
    repeat, perhaps cut short."""
    body = pandas_same_hash(rng.choice([2, 9, 300, 3000, 20_000]),
                            *rng.choice([(d, w) for d in ["int64", "uint64", "datetime64[ns]", "timedelta64[ns]",
                                                          "float64", "complex128", "object"]
                                         for w in ["categories", "level", "labels"] if (d, w) != ("object", "labels")]))
    cut = tail(rng)
    return body[:-1] + cut + STOP if cut else body


GENERATORS = [gen_nest, gen_lazy, gen_special_names, gen_number_texts, gen_memo, gen_copies, gen_keys, gen_same_hash,
              gen_pandas_same_hash]
