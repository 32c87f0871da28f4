"""Attribute trees over a device configuration of 100 qubits (about 1,400 dictionaries):
construction, todict, and get and set (with the equality check) of a five-level dotted key; against
a plain-Python attribute tree and python-box (Box with dotted keys), the library a user would pick."""

from box import Box

import peers_config as peers
from velmora.tessel_tools.core._attrtree import attrtree

QUBITS = 100
KEY = "gate.rfUnitary.Q7.params.frequency"


def run(suite):
    config = peers.make_config(QUBITS)
    assert attrtree(config).todict() == peers.attrtree(config).todict() == Box(config, box_dots=True).to_dict()
    suite.compare("attrtree", "construction", lambda: attrtree(config),
                  {"plain Python": lambda: peers.attrtree(config), "python-box": lambda: Box(config, box_dots=True)})

    ours, peer, box = attrtree(config), peers.attrtree(config), Box(config, box_dots=True)
    suite.compare("attrtree", "todict", ours.todict, {"plain Python": peer.todict, "python-box": box.to_dict})

    assert ours.get(KEY) == peer.get(KEY) == box[KEY]
    suite.compare("attrtree", "get of a five-level key", lambda: ours.get(KEY),
                  {"plain Python": lambda: peer.get(KEY), "python-box": lambda: box[KEY]})

    values = [4.81e9, 4.82e9]
    state = {"i": 0}

    def next_value():
        state["i"] ^= 1
        return values[state["i"]]

    def box_set():
        box[KEY] = next_value()

    suite.compare("attrtree", "set(check=True) of a five-level key", lambda: ours.set(KEY, next_value(), check=True),
                  {"plain Python": lambda: peer.set(KEY, next_value(), check=True), "python-box": box_set})
