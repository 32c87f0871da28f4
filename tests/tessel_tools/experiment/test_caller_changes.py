"""Caller code that empties the lists an experiment walks while it walks them: a configuration read, a
pair's item read or hash, a qubit name's hash. Each call must end as the same walk in plain Python
ends (a list emptied mid-walk stops the walk; a value that is gone is a key error), never in a crash,
so the calls run in a child interpreter with a timeout."""

import subprocess
import sys
import textwrap

SCRIPT = """
    import velmora.kernel
    from velmora.tessel_tools.experiment.libs import ZX, xyDrive

    def outcome(call):
        try:
            return repr(call())
        except Exception as exc:
            return f"{type(exc).__name__}: {exc}"

    # A configuration read of a type D train empties the readout list a replaced rule handed out.
    own_rule = ZX._zx_readout_list
    readout = ["Q2", "Q3"]
    ZX._zx_readout_list = lambda **kw: readout

    def emptying_get(key):
        readout.clear()
        return 0.0

    velmora.kernel.get = emptying_get
    print(outcome(lambda: ZX._zx_seq_circuit([("Q1", "Q2")], "D", n=1)[-2:]))

    # A pair's item read empties the pair list while the pulse train walks it: the first pair stays.
    pairs = []

    class Pair(list):
        def __getitem__(self, i):
            pairs.clear()
            return list.__getitem__(self, i)

    pairs.extend([Pair(["Q1", "Q2"]), Pair(["Q3", "Q4"])])
    print(outcome(lambda: ZX._zx_seq_circuit(pairs, "A", n=2)))
    ZX._zx_readout_list = own_rule

    # A qubit name's hash empties the qubit and override lists the drive circuit builder keeps.
    qubits, others = ["Q1", "Q2"], [("param:x", 1)]

    class Name(str):
        def __hash__(self):
            qubits.clear()
            others.clear()
            return str.__hash__(self)

    velmora.kernel.get = lambda key: [[0, 0.5], [0, 0.3]]
    build = xyDrive.PowerRabi(qubits, with_other_params=others)["sweep_addition"]["circuit"]
    print(outcome(lambda: build(**{Name("Q1"): 0.1, Name("Q2"): 0.2})))

    # A pair's hash empties the pair list of a tomography while it is built and while its circuit
    # builder and feed callback walk it.
    tpairs = []

    class TPair(tuple):
        def __hash__(self):
            tpairs.clear()
            return tuple.__hash__(self)

    def refill():
        tpairs.extend([TPair(("Q1", "Q2")), TPair(("Q3", "Q4"))])

    class Step:
        kwds = {"amp1_times": 1.0, "duration_times": 2.0}

        def feed(self, values, store=True):
            return values

    velmora.kernel.get = lambda key: 0.5
    refill()
    spec = ZX.ZX_tomo_amp1(tpairs, st=1.0, ed=2.0)
    circuit, feed = spec["sweep_addition"]["circuit"], spec["setting"]["feed"]
    refill()
    print(outcome(lambda: circuit(amp1_times=1.0, duration_times=2.0, gate1="I", gate2="I")))
    print(outcome(lambda: feed(None, Step())))
    refill()
    print(outcome(lambda: feed(None, Step())))
    print("survived")
"""


def test_lists_emptied_by_caller_code_mid_walk():
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(SCRIPT)], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "[('Y/2', 'Q2'), ('Barrier', ('Q1', 'Q2'))]",
        "[('X/2', 'Q2'), ('ZX', ['Q1', 'Q2']), ('ZX', ['Q1', 'Q2']), ('Barrier', ('Q1', 'Q2'))]",
        "[('Barrier', ())]",
        "KeyError: ('Q1', 'Q2')",
        "{'duration': []}",
        "KeyError: ('Q1', 'Q2')",
        "survived",
    ]
