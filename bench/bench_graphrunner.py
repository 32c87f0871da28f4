"""Graph constraint runner: a set through a chain of 10 items, and on a device configuration of 100
qubits with 300 constraint items (three per qubit in a chain) a set of one drive frequency and an
update of 100 frequencies; against the plain-Python runner with blocking queues. The polling runner,
whose worker and propagation poll the queues without pause, runs the same cases in a child process
(its spinning worker slows everything near it). Idle cost: the CPU time that a process holding 4
runners uses while it sleeps for 1 s."""

import copy
import itertools
import json
import os
import subprocess
import sys
import time

import peers_config
import peers_graphrunner as peers
from velmora.tessel_tools.core._graphrunner import GraphRunner

QUBITS = 100
DRIVE = "gate.rfUnitary.Q7.params.frequency"
RUNNERS = {"velmora": GraphRunner, "plain Python, blocking queues": peers.GraphRunner,
           "polling, spinning": peers.LiteralGraphRunner}


def chain(n=10):
    return {f"k{i}": 0 for i in range(n + 1)}, [((f"k{i}",), lambda v: v + 1, f"k{i + 1}") for i in range(n)]


def frequencies(n):
    return {"gate": {"rfUnitary": {f"Q{q}": {"params": {"frequency": 4.8e9 + q * 1e6 + n}}
                                   for q in range(1, QUBITS + 1)}}}


def cases(make):
    """(case, call) for each timed case, on runners made by `make(container, items)`."""
    counter = itertools.count(1)
    container, items = chain()
    on_chain = make(container, items)
    config, items = peers_config.make_config(QUBITS), peers_config.chain_constraints(QUBITS)
    on_tree = make(copy.deepcopy(config), items)
    return on_chain, on_tree, [
        ("set through a chain of 10 items", lambda: on_chain.set("k0", next(counter))),
        ("100 qubits, 300 items: set of one frequency", lambda: on_tree.set(DRIVE, 4.8e9 + next(counter))),
        ("100 qubits, 300 items: update of 100 frequencies", lambda: on_tree.update(frequencies(next(counter)))),
    ]


def run(suite):
    ours_chain, ours_tree, ours = cases(GraphRunner)
    peer_chain, peer_tree, theirs = cases(peers.GraphRunner)
    for (case, mine), (_, peer) in zip(ours, theirs):
        suite.compare("GraphRunner", case, mine, {"plain Python, blocking queues": peer})
    for ours_runner, peer_runner in ((ours_chain, peer_chain), (ours_tree, peer_tree)):
        ours_runner.update({"k0": 5} if "k0" in ours_runner.container else frequencies(0))
        peer_runner.update({"k0": 5} if "k0" in peer_runner.container else frequencies(0))
        assert ours_runner.container == peer_runner.container, "the runners disagree"

    literal = child("literal")
    for case, seconds in literal.items():
        suite.figure("GraphRunner", f"{case}, polling runner in a child process", f"{seconds * 1e3:.1f} ms a call")
    for name in RUNNERS:
        seconds = child("idle", name)["cpu"]
        suite.figure("GraphRunner", f"idle, 4 runners, {name}", f"{seconds * 1e3:.1f} ms CPU time over 1 s")


def child(*args):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, __file__, *args], env=env, capture_output=True, text=True, timeout=600,
                          check=True)
    return json.loads(done.stdout)


def time_literal():
    """Best of three calls of each case, on the polling runner."""
    _, _, timed = cases(peers.LiteralGraphRunner)
    out = {}
    for case, call in timed:
        best = float("inf")
        for _ in range(3):
            start = time.perf_counter()
            call()
            best = min(best, time.perf_counter() - start)
        out[case] = best
    return out


def idle_cpu(name):
    runners = [RUNNERS[name](*chain()) for _ in range(4)]
    runners[0].set("k0", 1)  # each worker has served, or at least started
    time.sleep(0.2)
    start = time.process_time()
    time.sleep(1.0)
    return {"cpu": time.process_time() - start}


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    result = time_literal() if sys.argv[1] == "literal" else idle_cpu(sys.argv[2])
    print(json.dumps(result))
    sys.stdout.flush()
    os._exit(0)  # the polling runner's workers never stop
