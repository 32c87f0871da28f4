"""The tool and kernel modules called as a hostile caller calls them: caller code that swaps or
resizes what a module is reading, lengths too large to allocate, and seeded random calls of the
modules' public functions with values whose special methods and attributes change their
surroundings or raise.

A fault of this kind is a crash, so each case runs in a child interpreter with a timeout. The
children run with the debug allocator, which overwrites freed memory at once, so that reading
an object after caller code freed it fails there and then instead of by chance.
"""

import os
import subprocess
import sys
import textwrap

import pytest

from velmora.kernel.taskkernel import progress
from velmora.tessel_tools.overseer import calgraph, model


def run_child(script, *args, timeout=60):
    """Runs `script` in a fresh interpreter; answers (return code, standard output, standard error)."""
    env = dict(os.environ)
    if "libasan" not in env.get("LD_PRELOAD", ""):  # AddressSanitizer brings its own allocator
        env["PYTHONMALLOC"] = "debug"
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(script), *args], capture_output=True, text=True,
                          timeout=timeout, env=env)
    return done.returncode, done.stdout, done.stderr


# --- caller code that changes what a module is reading --------------------------------------------

# Each script prints what the module answers and then what plain Python answers for the same input:
# the two lines must agree (and the interpreter must survive).
SWAPS = {
    # A key of the index whose __eq__ shrinks the priority array being read: the rest of the array is
    # read as iteration reads it, not from the freed buffer.
    "extract_priority_info and an array resized mid-read": """
        import numpy as np
        from velmora.tessel_tools.gatemap.__layoutreader import extract_priority_info

        def plain(gateMap_priority):
            index = {}
            for qubit, priorities in gateMap_priority.items():
                for i, priority in enumerate(priorities):
                    index.setdefault(priority, []).append((qubit, i))
            return index

        def attempt(extract, change):
            array = np.tile(np.array([1, 2], dtype=np.int64), 100000).copy()
            armed = [True]

            class Key:
                def __hash__(self):
                    return 2  # meets the priority 2

                def __eq__(self, other):
                    if armed[0]:
                        armed[0] = False
                        change(array)
                    return False

            try:
                index = extract({"a": [Key()], "b": array})
                return sorted((int(k), len(v)) for k, v in index.items() if not isinstance(k, Key))
            except Exception as exc:
                return f"{type(exc).__name__}: {exc}"

        def shrink(array):
            array.resize(3, refcheck=False)

        def retype(array):
            array.dtype = np.float64

        for change in (shrink, retype):
            print(attempt(extract_priority_info, change), end=" ")
        print()
        for change in (shrink, retype):
            print(attempt(plain, change), end=" ")
        print()
    """,
    # A key of the instance __dict__ whose __eq__ replaces that __dict__ while the manager looks up
    # whether "_set" is overridden on the instance.
    "ConsManager and its instance __dict__ replaced mid-lookup": """
        from velmora.tessel_tools.core._syncstore import ConsManager

        def attempt(manager, write):
            armed = [False]

            class Key:
                def __hash__(self):
                    return hash("_set")

                def __eq__(self, other):
                    if armed[0]:
                        armed[0] = False
                        manager.__dict__ = dict(manager.__dict__)
                    return False

            manager.__dict__[Key()] = 0
            armed[0] = True
            write(manager)
            return manager.get("a")

        print(attempt(ConsManager({"a": 1}), lambda m: m.set("a", 2)))
        print(attempt(ConsManager({"a": 1}), lambda m: m._set("a", 2)))
    """,
    # The same for the manager's signal (looked up for an override of "send") and for a constraint
    # function (looked up for the coroutine marker).
    "a signal's and a constraint function's __dict__ replaced mid-lookup": """
        import sys
        from velmora.tessel_tools.core._syncstore import ConsManager

        def attempt(which, plain):
            seen = []

            def derived(a):
                seen.append(a)
                return a + 1

            manager = ConsManager({"a": 1, "b": 0}, [(["a"], derived, "b")])
            target, name = {"signal": (manager.sig, "send"), "function": (derived, "_is_coroutine")}[which]
            armed = [False]

            class Key:
                def __hash__(self):
                    return hash(name)

                def __eq__(self, other):
                    if armed[0]:
                        armed[0] = False
                        target.__dict__ = dict(target.__dict__)
                    return False

            target.__dict__[Key()] = 0
            armed[0] = True
            if plain:  # what the manager's own code looks up, looked up by the interpreter
                getattr(target, name, None)
                derived(5)
                return [6, seen]
            manager.set("a", 5)
            return [manager.get("b"), seen]

        print(attempt("signal", False), attempt("function", False))
        print(attempt("signal", True), attempt("function", True))
    """,
    # The levels of each dotted key are kept per separator. A finalizer run by the cycle collector
    # while a key is being split (the split allocates) uses eight new separators, which pushes every
    # kept separator out: the key's levels must still be kept under its own separator.
    "kept key levels and a finalizer with new separators": """
        import gc
        from velmora.tessel_tools.core._attrtree import attrtree
        from velmora.tessel_tools.core._syncstore import ConsManager

        fresh = iter(range(10**6))
        made = []
        touch = [None]  # what the finalizer calls with each new separator

        class Cycle:
            def __init__(self):
                self.me = self

            def __del__(self):
                for _ in range(8):
                    made.append(f"#{next(fresh)}#")
                    touch[0](made[-1])

        def attempt(read, make):
            touch[0] = lambda sep: make("x", sep)
            answers = []
            for round in range(10):
                key = f"a.b{round}"
                made.clear()
                gc.collect()
                cycle = Cycle()
                gc.set_threshold(1)  # the next allocation collects the cycle
                del cycle
                try:
                    read(key)
                finally:
                    gc.set_threshold(700)
                answers += [make(key, sep) for sep in made]
            return answers

        manager, tree = ConsManager({"a": {}}), attrtree({"a": {}})
        print(attempt(manager.get, lambda key, sep: ConsManager({key: 5}, delimiter=sep).get(key)),
              attempt(tree.get, lambda key, sep: attrtree({key: 5}).get(key, splitsymbol=sep)))
        print([5] * 80, [5] * 80)
    """,
    # The writer's keywords hold a key whose __eq__, run while "default" is looked up, frees the
    # "indent" found just before (only AddressSanitizer sees a freed int read back).
    "cfgsave and a writer whose keywords change mid-check": """
        import functools, json, os, tempfile
        from velmora.tessel_tools.core import _settingsio

        armed = [True]

        class Key:
            def __hash__(self):
                return hash("default")

            def __eq__(self, other):
                if armed[0]:
                    armed[0] = False
                    writer.keywords.clear()
                    writer.keywords["default"] = _settingsio.json_default
                return False

        writer = functools.partial(json.dumps)
        writer.__setstate__((json.dumps, (), {"sort_keys": False, "indent": int("1" * 21), Key(): 0}, None))
        _settingsio.get_dumps_func = lambda mode, **kw: writer
        name = os.path.join(tempfile.mkdtemp(), "config")
        _settingsio.cfgsave({"a": [1, 2j]}, name)
        with open(name + ".json") as f:
            print(f.read())
        print(json.dumps({"a": [1, 2j]}, default=_settingsio.json_default))
    """,
}


@pytest.mark.parametrize("name", sorted(SWAPS))
def test_caller_code_that_swaps_what_is_read(name):
    code, out, err = run_child(SWAPS[name])
    assert code == 0, err[-3000:]
    mine, plain = out.splitlines()
    assert mine == plain


class Swapping(float):
    """A number whose arithmetic first gives `counter` a copy of its __dict__ (once)."""

    def __new__(cls, value, counter):
        self = super().__new__(cls, value)
        self.counter = counter
        return self

    def _swap(self):
        counter, self.counter = self.counter, None
        if counter is not None:
            counter.__dict__ = dict(counter.__dict__)

    def __radd__(self, other):
        self._swap()
        return other + float(self)

    def __truediv__(self, other):
        self._swap()
        return float(self) / other


# (what the counter is asked with the caller's number, the field written after it, its value then)
COUNTER_WRITES = {
    "next: the index after the step's addition": (lambda p, number: p.next(number(3.0)), "index", 3.0),
    "update_avg: the average after the time's division": (lambda p, number: p.update_avg(1, number(0.5)), "avg", 0.5),
}


@pytest.mark.parametrize("call, field, value", COUNTER_WRITES.values(), ids=COUNTER_WRITES.keys())
def test_a_counter_given_another_dict_mid_call_keeps_what_the_call_writes(call, field, value):
    counter = progress.Progress(max=10)
    call(counter, lambda v: Swapping(v, counter))
    assert getattr(counter, field) == value


# --- errors of the right type ---------------------------------------------------------------------


class Endless(list):
    """A list whose length is too large for any list to repeat it."""

    def __len__(self):
        return sys.maxsize


@pytest.fixture
def kernel_table(monkeypatch):
    """`kernel.get` of the calibration nodes answering one duration table of endless arguments."""
    table = [Endless(), [1e-8]]
    fake = type("FakeKernel", (), {"get": staticmethod(lambda key: table)})()
    monkeypatch.setattr(calgraph, "kernel", fake)
    monkeypatch.setattr(model, "kernel", fake)
    return table


def test_a_row_too_long_to_make_is_a_memory_error(kernel_table):
    # [x[0]] * len(ans[0]) cannot be made: the interpreter's MemoryError, not some other error
    with pytest.raises(MemoryError):
        calgraph.RfUnitaryDuration(calibration_level=0).form([2e-8], ["gate.rfUnitary.Q1.params.duration"])
    with pytest.raises(MemoryError):
        [2e-8] * len(kernel_table[0])


# --- seeded random calls with hostile values ------------------------------------------------------

FUZZ_SCRIPT = """
    import os, random, sys
    import numpy as np

    sys.path.insert(0, {tests!r})
    from test_hostile_callers import Hostile, hostile_value

    class Wild(Hostile):
        \"\"\"A hostile value that also answers any public attribute, call and conversion.\"\"\"

        def __getattr__(self, name):
            if name.startswith("_"):
                raise AttributeError(name)
            self._act()
            return Wild(self.rng, self.homes, self.tag + 1)

        def __call__(self, *args, **kwargs):
            self._act()
            return Wild(self.rng, self.homes, self.tag + 2)

        def __float__(self):
            self._act()
            return float(self.tag)

        def __index__(self):
            self._act()
            return self.tag

        __int__ = __index__

        def __format__(self, spec):
            self._act()
            return f"W{{self.tag}}"

        def __sub__(self, other):
            self._act()
            return self

        __rsub__ = __mul__ = __rmul__ = __truediv__ = __rtruediv__ = __pow__ = __sub__

        def __contains__(self, item):
            self._act()
            return self.tag % 3 == 0

    from velmora.kernel.taskkernel import progress, scan
    from velmora.tessel_tools.analyzer import statistics
    from velmora.tessel_tools.core import _attrtree, _settingsio, _syncstore
    from velmora.tessel_tools.create import create
    from velmora.tessel_tools.fit import fitplots, goodness
    from velmora.tessel_tools.gatemap import __layoutreader as layout, _labelmapper, _opcodemap
    from velmora.tessel_tools.overseer import calgraph

    os.chdir({workdir!r})  # the configuration files are written here
    rng = random.Random({seed})

    TEXTS = ["Q1", "Q2", "H", "CZ(Q1,Q2)", "a.b", "x_1_2", ":a", "json", "stdindex", "tupindex", "strindex"]

    def wild(homes):
        return Wild(rng, homes, rng.randrange(100))

    def command(homes):
        op = rng.choice([*TEXTS[:7], wild(homes)])
        qubits = rng.choice([("Q1",), ("Q1", "Q2"), (), [wild(homes)], wild(homes)])
        return (op, qubits, rng.choice([(), (0.5,), [wild(homes)], wild(homes)]))

    def mapping(homes, item):
        out = {{}}
        for _ in range(rng.randrange(4)):
            try:
                out[rng.choice([*TEXTS[:3], wild(homes)])] = item(homes)
            except Exception:  # a hostile key may refuse
                pass
        homes.append(out)
        return out

    def value(homes, depth=0):
        kind = rng.randrange(12 if depth < 3 else 5)
        if kind in (0, 1):
            return wild(homes)
        if kind == 2:
            return rng.choice(TEXTS)
        if kind == 3:
            return rng.choice([rng.randrange(-3, 16), 0.5, None, True])
        if kind == 4:
            return np.arange(rng.randrange(6), dtype=rng.choice([np.int64, np.float64])).copy()
        if kind == 5:
            items = [value(homes, depth + 1) for _ in range(rng.randrange(4))]
            homes.append(items)
            return items
        if kind == 6:
            return tuple(value(homes, depth + 1) for _ in range(rng.randrange(4)))
        if kind == 7:
            return mapping(homes, lambda h: value(h, depth + 1))
        if kind == 8:
            return command(homes)
        if kind == 9:  # a gate map
            return mapping(homes, lambda h: [command(h) for _ in range(rng.randrange(4))])
        if kind == 10:  # a priority map
            return mapping(homes, lambda h: rng.choice([np.arange(3), [0, 1, wild(h)], value(h, depth + 1)]))
        return hostile_value(rng, homes, 2)

    def kwargs(homes, names):
        return {{name: value(homes) for name in names if rng.random() < 0.5}}

    def progress_calls(homes):
        counter = progress.Progress(max=value(homes))
        for method, arity in [("next", 1), ("goto", 1), ("update_avg", 2), ("__repr__", 0), ("finish", 1)]:
            if rng.random() < 0.5:
                try:
                    getattr(counter, method)(*[value(homes) for _ in range(arity)])
                except Exception:
                    pass
        list(counter.iter(value(homes)))

    def holder_calls(homes, make):
        holder = make(value(homes), value(homes))
        for method in ("set", "get", "update"):
            try:
                getattr(holder, method)(*[value(homes) for _ in range(1 if method != "set" else 2)])
            except Exception:
                pass

    def settings_calls(homes):
        fname = rng.choice(["config", value(homes)])
        _settingsio.cfgsave(value(homes), fname)
        _settingsio.cfgload(fname)

    def form(cls):
        def call(kernel, node, x, keys):  # the method of the class, on any node
            calgraph.kernel = kernel
            return getattr(calgraph, cls).form(node, x, keys)
        return call

    def positions(homes):
        return [rng.choice([0, 1, 2, -1, wild(homes)]) for _ in range(rng.randrange(3))]

    MAKERS = {{  # argument kinds
        "v": value, "w": wild, "c": command, "h": lambda homes: homes,
        "t": lambda homes: rng.choice([*TEXTS[-3:], "glyphiccmd", "stdcmd", wild(homes)]),
        # NumPy's own conversion of a list is no place for hostile items: it crashes on them by itself
        "n": lambda homes: rng.choice([np.linspace(0, 1, rng.randrange(1, 300)), np.arange(4)[::2], 2.0,
                                       wild(homes)]),
        "d": lambda homes: mapping(homes, value),
        "l": lambda homes: [rng.choice([wild(homes), "Q1"]) for _ in range(rng.randrange(4))],
        "g": lambda homes: mapping(homes, lambda h: [command(h) for _ in range(rng.randrange(4))]),
        "p": lambda homes: mapping(homes, lambda h: rng.choice([np.arange(rng.randrange(5)), positions(h)])),
        "a": lambda homes: mapping(homes, lambda h: mapping(h, lambda g: rng.choice([0, 1, wild(g)]))),
        "i": lambda homes: mapping(homes, lambda h: [(rng.choice(["Q1", wild(h)]), rng.choice([0, 1, wild(h)]))]),
        "k": lambda homes: kwargs(homes, KEYWORDS),
    }}
    CALLS = [  # (function, the kinds of its arguments; "k" for keyword arguments)
        (scan.collect_side_effect, "dwl"), (scan.wait_compile_finish, "ww"), (scan.flush_task, "w"),
        (lambda task: list(scan.expand_task(task)), "w"),
        (progress_calls, "h"), (lambda p: progress.ProgressBar().listen(p), "w"),
        (lambda homes: holder_calls(homes, lambda d, c: _syncstore.ConsManager(d, c)), "h"),
        (lambda homes: holder_calls(homes, lambda d, c: _attrtree.attrtree(d)), "h"),
        (lambda homes: holder_calls(homes, lambda d, c: _attrtree.cons_attrtree(d, c)), "h"),
        (lambda d, k: _attrtree.attrtree(d).get(k), "dv"), (lambda d: _attrtree.attrtree(d).todict(), "d"),
        (_settingsio.json_default, "v"), (_settingsio.json_hook, "d"), (settings_calls, "h"),
        (create.create_dev, "k"), (create.add_calibration, "k"), (create.create_qubit, "k"),
        (create.create_probe, "k"), (create.create_gate_rfUnitary, "k"), (create.create_gate_ZX, "k"),
        (layout.extract_align_info, "g"), (layout.extract_gateMap_priority, "ga"),
        (layout.extract_align_priority_dict, "pa"), (layout.extract_priority_info, "p"),
        (layout.extract_gate_info, "gi"),
        (_labelmapper.labelmapper, "vtt"), (_labelmapper._parser_header, "v"), (_labelmapper.stdindex2strindex, "c"),
        (_labelmapper.strindex2stdindex, "v"), (_opcodemap.opcodemap, "vtt"), (_opcodemap.stdcmd2glyphiccmd, "c"),
        (goodness.Goodness, "v"), (fitplots.Ramsey, "ww"), (fitplots.RB, "ww"),
        (statistics.get_SSE, "nnn"), (statistics.get_R2, "nnn"), (statistics.get_SST, "nn"),
        (form("RfUnitaryFreuqncy"), "wwvl"), (form("RfUnitaryDuration"), "wwvl"), (form("RfUnitaryOPT"), "wwvl"),
    ]
    KEYWORDS = ["driver", "srate", "setting_LO", "setting_POW", "waveform_SR", "channel_I", "calibration_I_delay",
                "calibration_Q_distortion", "probe", "couplers", "qubits", "adcsr", "pointNum", "default_type",
                "rfUnitary_amp", "rfUnitary_alpha", "zx_duration", "zx_edge_type"]

    for round in range({rounds}):
        function, kinds = rng.choice(CALLS)
        homes = []
        try:
            if kinds == "k":
                function(**MAKERS["k"](homes))
            else:
                function(*[MAKERS[kind](homes) for kind in kinds])
        except (Exception, RecursionError):
            pass
    print("done")
"""


@pytest.mark.parametrize("seed", [5, 1999, 424242])
def test_seeded_hostile_calls_never_crash(seed, tmp_path):
    script = FUZZ_SCRIPT.format(tests=os.path.dirname(__file__), seed=seed, rounds=400, workdir=str(tmp_path))
    code, out, err = run_child(script, timeout=180)
    assert code == 0, err[-3000:]
    assert out.strip().splitlines()[-1:] == ["done"]
