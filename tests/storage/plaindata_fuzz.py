"""The fuzz loop of the record reader, run by test_plaindata.py in a child interpreter of its own (a crash
ends this process, not the suite): mutated record pickles (bytes flipped, inserted, deleted and spliced,
opcodes inserted, dropped and swapped, their arguments and names replaced), and pickles built by hand to
attack the reader by their structure (plaindata_structure_attacks.py: deep nests, lazy ranges and huge
numbers where sizes stand, special names in an instance's state, long number texts, colliding memo
indices, copies of one memoised container; plaindata_frame_attacks.py: pandas and xarray values), some of
those mutated further, each either load or raise pickle.UnpicklingError, whose chain holds no MemoryError,
SystemError or RecursionError; the address space is bounded (outside AddressSanitizer, which maps its own
shadow) and the peak memory checked.

    python plaindata_fuzz.py FOLDER SECONDS SEED

FOLDER holds corpus.pickle (a list of pickles); an input that fails is written there as crash.pickle. The
last line printed is a JSON report: inputs run, loaded, refused, of them built by hand, the slowest input's
seconds.
"""

import json
import os
import pickle
import pickletools
import random
import resource
import sys
import time
import traceback

import plaindata_frame_attacks
import plaindata_structure_attacks

UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")
ADDRESS_SPACE = 3 << 30  # beyond what the libraries take at import
PEAK_GROWTH = (2048 if UNDER_ASAN else 1024) << 20
BAD_CAUSES = (MemoryError, SystemError, RecursionError)
BUILT_BY_HAND = 0.3  # the share of inputs a structural generator makes
MUTATED_FURTHER = 0.5  # the share of those mutated as the corpus is (when small enough to walk quickly)
GENERATORS = plaindata_structure_attacks.GENERATORS + plaindata_frame_attacks.GENERATORS

# Opcodes without arguments, and names a pickle may give, for the mutations that know opcodes.
BARE = b"(.012NRabdeltu)}]s\x85\x86\x87\x88\x89\x8f\x90\x91\x92\x93\x94\x81"
NAMES = ["numpy", "dtype", "numpy._core.numeric", "_frombuffer", "numpy._core.multiarray", "_reconstruct", "scalar",
         "ndarray", "builtins", "bytearray", "list", "getattr", "pandas", "DataFrame", "_mgr", "O8", "V8", "M8", "f8",
         "U3", "<", "|", ">", "C", "F", "b", "copyreg", "_reconstructor", "collections", "deque", "__newobj__",
         "pandas._libs.internals", "_unpickle_block", "numpy.random._pickle", "__bit_generator_ctor", "state", "x" * 300]
INTERESTING = [0, 1, 2, 7, 8, 0x7F, 0x80, 0xFF, 0x100, 0x7FFF, 0xFFFF, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 1 << 40,
               (1 << 63) - 1, (1 << 64) - 1]


def ops_of(data):
    """(position, length, opcode, argument position, argument length) of each instruction, or []."""
    try:
        found = list(pickletools.genops(data))
    except Exception:
        return []
    spans = []
    for i, (op, arg, pos) in enumerate(found):
        end = found[i + 1][2] if i + 1 < len(found) else len(data)
        spans.append((pos, end - pos, op, pos + 1, end - pos - 1))
    return spans


def mutate(rng, data, corpus):
    data = bytearray(data)
    for _ in range(rng.randint(1, 4)):
        ops = ops_of(bytes(data)) if rng.random() < 0.6 else []
        kind = rng.randrange(11) if ops else rng.randrange(6)
        n = len(data)
        if kind == 0 and n:
            data[rng.randrange(n)] ^= 1 << rng.randrange(8)
        elif kind == 1 and n:
            data[rng.randrange(n)] = rng.choice([0, 0xFF, 0x7F, 0x80, rng.choice(BARE), rng.randrange(256)])
        elif kind == 2:
            at = rng.randint(0, n)
            data[at:at] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 8)))
        elif kind == 3 and n:
            at = rng.randrange(n)
            del data[at:at + rng.randint(1, 16)]
        elif kind == 4 and n:
            at, size = rng.randrange(n), rng.randint(1, 64)
            data[rng.randint(0, n):0] = data[at:at + size]
        elif kind == 5:
            other = rng.choice(corpus)
            at = rng.randrange(len(other) or 1)
            piece = other[at:at + rng.randint(1, 128)]
            where = rng.randint(0, n)
            data[where:where + (rng.randint(0, len(piece)) if rng.random() < 0.5 else 0)] = piece
        elif kind == 6:  # an opcode without argument at an instruction's start
            pos = rng.choice(ops)[0]
            data[pos:pos] = bytes([rng.choice(BARE)])
        elif kind == 7:  # an instruction dropped
            pos, length = rng.choice(ops)[:2]
            del data[pos:pos + length]
        elif kind == 8 and len(ops) > 1:  # two neighbours swapped
            i = rng.randrange(len(ops) - 1)
            (a, la), (b, lb) = ops[i][:2], ops[i + 1][:2]
            data[a:b + lb] = data[b:b + lb] + data[a:a + la]
        elif kind == 9:  # an argument's bytes set to an interesting number
            pos, length, op, arg_pos, arg_len = rng.choice(ops)
            size = min(arg_len, 8) or 1
            value = rng.choice(INTERESTING) & ((1 << (8 * size)) - 1)
            data[arg_pos:arg_pos + size] = value.to_bytes(size, "little")
        elif kind == 10:  # a text argument replaced by a name a pickle may give
            texts = [o for o in ops if o[2].name in ("SHORT_BINUNICODE", "BINUNICODE", "GLOBAL")]
            if texts:
                pos, length = rng.choice(texts)[:2]
                name = rng.choice(NAMES).encode()
                data[pos:pos + length] = b"\x8c" + bytes([len(name) % 256]) + name[:255]
    return bytes(data)


def peak_rss():
    """This process's peak resident size (not getrusage's, which starts from its parent's peak when it was started by
    a fork and an exec)."""
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM:"))


def main():
    folder, seconds, seed = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])
    with open(os.path.join(folder, "corpus.pickle"), "rb") as f:
        pool = pickle.load(f)  # written by the test itself
    # Everything the reader imports at first need, imported before the bounds are measured.
    import numpy, pandas, scipy.optimize, xarray  # noqa: F401
    from velmora.kernel.taskkernel import task  # noqa: F401
    from velmora.storage._plaindata import plain_loads

    for pickled in pool:  # the corpus itself reads back
        plain_loads(pickled, "a record")
    if not UNDER_ASAN:
        with open("/proc/self/statm") as f:
            used = int(f.read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (used + ADDRESS_SPACE, used + ADDRESS_SPACE))
    base = peak_rss()
    rng = random.Random(seed)
    report = {"inputs": 0, "loaded": 0, "refused": 0, "built by hand": 0, "slowest": 0.0}
    corpus, grown = list(pool), []  # the real pickles, and mutants that still load
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if rng.random() < BUILT_BY_HAND:
            parent = data = rng.choice(GENERATORS)(rng)
            if len(data) < 65536 and rng.random() < MUTATED_FURTHER:
                data = mutate(rng, data, corpus)
            report["built by hand"] += 1
        else:
            parent = rng.choice(grown) if grown and rng.random() < 0.5 else rng.choice(corpus)
            data = mutate(rng, parent, corpus)
        started = time.monotonic()
        try:
            plain_loads(data, "a record")
            report["loaded"] += 1
            if 16 <= len(data) < 65536 and data != parent:  # kept to mutate further, a bounded sample
                if len(grown) < 4000:
                    grown.append(data)
                else:
                    grown[rng.randrange(len(grown))] = data
        except pickle.UnpicklingError as e:
            cause = e
            while cause is not None:
                if isinstance(cause, BAD_CAUSES):
                    fail(folder, data, e)
                cause = cause.__cause__ or cause.__context__
            report["refused"] += 1
        except BaseException as e:
            fail(folder, data, e)
        report["slowest"] = max(report["slowest"], time.monotonic() - started)
        report["inputs"] += 1
        if peak_rss() - base > PEAK_GROWTH:
            fail(folder, data, MemoryError(f"peak memory grew by {(peak_rss() - base) >> 20} MB"))
    print(json.dumps(report))


def fail(folder, data, error):
    with open(os.path.join(folder, "crash.pickle"), "wb") as f:
        f.write(data)
    traceback.print_exception(error)
    sys.exit(1)


if __name__ == "__main__":
    main()
