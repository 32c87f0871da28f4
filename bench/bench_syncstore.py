"""Constraint holders on a device configuration of 100 qubits (about 1,400 dictionaries) with 300
constraint items, three per qubit in a chain: construction with the initial pass, a chained set of
one drive frequency, an update of 100 frequencies; against plain-Python holders that use the same
blinker, is_equal and flatten_dict."""

import copy
import itertools

import peers_config as peers
from velmora.tessel_tools.core._attrtree import cons_attrtree
from velmora.tessel_tools.core._syncstore import ConsManager

QUBITS = 100
DRIVE = "gate.rfUnitary.Q7.params.frequency"


def check_same(ours, theirs):
    assert ours == theirs, "the holders disagree"


def run(suite):
    items = peers.chain_constraints(QUBITS)
    config = peers.make_config(QUBITS)
    ConsManager(config, items)  # consistent from the start, as a configuration in use is

    mine, theirs = copy.deepcopy(config), copy.deepcopy(config)
    suite.compare("ConsManager", "construction, initial pass", lambda: ConsManager(mine, items),
                  {"plain Python": lambda: peers.ConsManager(theirs, items)})

    ours, peer = ConsManager(copy.deepcopy(config), items), peers.ConsManager(copy.deepcopy(config), items)
    counter = itertools.count()

    def chained_set(manager):
        return lambda: manager.set(DRIVE, 4.8e9 + next(counter))

    suite.compare("ConsManager", "set of one frequency (chain of 3)", chained_set(ours),
                  {"plain Python": chained_set(peer)})
    ours.set(DRIVE, 4.9e9)
    peer.set(DRIVE, 4.9e9)
    check_same(ours.container, peer.container)

    def frequencies():
        n = next(counter)
        return {"gate": {"rfUnitary": {f"Q{q}": {"params": {"frequency": 4.8e9 + q * 1e6 + n}}
                                       for q in range(1, QUBITS + 1)}}}

    suite.compare("ConsManager", "update of 100 frequencies", lambda: ours.update(frequencies()),
                  {"plain Python": lambda: peer.update(frequencies())})
    last = frequencies()
    ours.update(last)
    peer.update(last)
    check_same(ours.container, peer.container)

    holder = cons_attrtree(copy.deepcopy(config), items)
    peer_holder = peers.cons_attrtree(copy.deepcopy(config), items)
    suite.compare("cons_attrtree", "set of one frequency (chain of 3)",
                  lambda: holder.set(DRIVE, 4.8e9 + next(counter)),
                  {"plain Python": lambda: peer_holder.set(DRIVE, 4.8e9 + next(counter))})
    holder.set(DRIVE, 4.9e9)
    peer_holder.set(DRIVE, 4.9e9)
    check_same(holder.todict(), peer_holder.todict())
