"""Plain-Python peers of the configuration holders and files, and the configuration trees they are timed on.

The classes and functions here do what velmora's constraint manager, attribute trees and JSON
configuration files do, written as a Python developer would, with the same blinker, `is_equal` and
`flatten_dict`. The tree builder makes device configurations of a given number of qubits: a gate
section (readout and drive gate entries per qubit) and one qubit entry per qubit with its four
element sections.
"""

import asyncio
import functools
import json
import logging
from contextlib import contextmanager

import numpy as np
from blinker import Signal

from velmora.tessel_tools.core._nesttools import flatten_dict
from velmora.tessel_tools.core._samecheck import is_equal

log = logging.getLogger("peers_config")


# --- constraint manager ------------------------------------------------------------------------

class ConsManager:
    def __init__(self, container, constrains=[], init=True, delimiter="."):
        self.container = container
        self.delimiter = delimiter
        self.sig = Signal()
        _constrains = []
        for deps, func, target in constrains:
            if isinstance(func, str):
                func = eval(func)
            _constrains.append((deps, func, target))
        self.constrains = _constrains
        self.key_changed = set()
        self.subscribers = self.__init_cons(_constrains, init=init)

    def __init_cons(self, constrains, init=True):
        subscribers = []
        for deps, func, target in constrains:
            receiver = _subscrib(deps, func, target, self)
            subscribers.append(receiver)
            for key in deps:
                self.sig.connect(receiver, sender=key)
        if init:
            keys = set()
            for deps, _, _ in constrains:
                keys.update(deps)
            for key in keys:
                self._send(key)
        return subscribers

    def _send(self, key):
        self.sig.send(key)
        self.key_changed.add(key)
        parts = key.rsplit(self.delimiter, maxsplit=1)
        if len(parts) == 2:
            self._send(parts[0])

    def _set(self, key, value, check=True):
        parts = key.rsplit(self.delimiter, maxsplit=1)
        if len(parts) == 2:
            node, leaf = self.get(parts[0]), parts[1]
        else:
            node, leaf = self.container, key
        assert node is not None, f"key '{key}' not exist !"
        if check and is_equal(value, node.get(leaf)):
            return False
        try:
            node[leaf] = value
        except TypeError:
            node.set(leaf, value)
        return True

    def set(self, key, value, check=True):
        if self._set(key, value, check=check):
            self._send(key)

    def get(self, key, default=None):
        node = self.container
        for level in key.split(self.delimiter):
            try:
                node = node[level]
            except KeyError:
                return default
            except TypeError:
                node = node.get(level)
        return node

    def update(self, d, check=True):
        changed = [k for k, v in flatten_dict(d, self.delimiter).items() if self._set(k, v, check=check)]
        for k in changed:
            self._send(k)


def _subscrib(deps, func, target, cons_manager):
    def subscriber(send):
        values = [cons_manager.get(k) for k in deps]
        if None in values:
            log.warning("WARNING: " + ", ".join(f"{k} is {v}" for k, v in zip(deps, values)))
            return
        if asyncio.iscoroutinefunction(func):
            value = asyncio.get_event_loop().run_until_complete(func(*values))
        else:
            value = func(*values)
        if isinstance(target, str):
            cons_manager.set(target, value)
        else:
            cons_manager.update(dict(zip(target, value)))

    return subscriber


# --- attribute trees ---------------------------------------------------------------------------

class attrtree:
    def __init__(self, d):
        if isinstance(d, attrtree):
            d = d.todict()
        assert isinstance(d, dict), f"not dict! {d}"
        for k, v in d.items():
            self.__dict__.update({k: attrtree(v) if isinstance(v, dict) else v})

    def __getitem__(self, key):
        return self.get(key)

    def __setitem__(self, key, value):
        return self.set(key, value)

    def keys(self):
        return self.__dict__.keys()

    def values(self):
        return self.__dict__.values()

    def items(self):
        return self.__dict__.items()

    def todict(self):
        return {k: v.todict() if isinstance(v, attrtree) else v for k, v in self.__dict__.items()}

    def get(self, keys, default=None, splitsymbol="."):
        try:
            if isinstance(keys, str):
                keys = keys.split(splitsymbol)
            node = self
            for k in keys:
                node = getattr(node, k)
            return node
        except AttributeError:
            return default

    def set(self, keys, value, check=False, splitsymbol="."):
        if check and is_equal(value, self.get(keys, splitsymbol=splitsymbol)):
            return False
        if isinstance(keys, str):
            keys = keys.split(splitsymbol)
        node = self
        for k in keys[:-1]:
            node = getattr(node, k)
        assert hasattr(node, keys[-1]), f"关键词 {keys[-1]} 不存在!"
        setattr(node, keys[-1], value)
        return True


class cons_attrtree(attrtree):
    def __init__(self, d, constrains=[], init=True):
        self.__attrtree_instance = d if isinstance(d, attrtree) else attrtree(d)
        self.sig = Signal()
        self.constrains = constrains
        self.subscribers = self.__init_cons(constrains, init=init)

    def __init_cons(self, constrains, init=True):
        subscribers = []
        for deps, func, target in constrains:
            s = _subscrib_tree(deps, func, target, self)
            subscribers.append(s)
            for k in deps:
                self.sig.connect(s, sender=k)
        if init:
            keys = set()
            for deps, _, _ in constrains:
                keys.update(deps)
            for k in keys:
                self.sig.send(k)
        return subscribers

    def __getattr__(self, item):
        try:
            inner = self.__dict__["_cons_attrtree__attrtree_instance"]
        except KeyError:
            raise AttributeError(item) from None
        return inner.get(item)

    def todict(self):
        return self.__attrtree_instance.todict()

    def set(self, k, v, check=True):
        done = self.__attrtree_instance.set(k, v, check=check)
        if done:
            self.sig.send(k)
        return done

    def get(self, k, default=None):
        return self.__attrtree_instance.get(k, default)

    def update(self, d, check=True):
        changed = [k for k, v in d.items() if self.__attrtree_instance.set(k, v, check=check)]
        for k in changed:
            self.sig.send(k)


def _subscrib_tree(deps, func, target, cons_attrtree_ins):
    def subscriber(send):
        values = [cons_attrtree_ins.get(k) for k in deps]
        if None in values:
            log.warning("WARNING: " + ", ".join(f"{k} is {v}" for k, v in zip(deps, values)))
            return
        if isinstance(target, str):
            cons_attrtree_ins.set(target, func(*values))
        else:
            cons_attrtree_ins.update(dict(zip(target, func(*values))))

    return subscriber


# --- JSON configuration files ------------------------------------------------------------------

def json_default(obj):
    if isinstance(obj, complex):
        return {"real": obj.real, "imag": obj.imag}
    if isinstance(obj, np.ndarray):
        return obj.tolist()
    return obj


def json_hook(dic):
    if "imag" in dic.keys():
        return complex(dic["real"], dic["imag"])
    return dic


def get_dumps_func(backend="json", **kw):
    if backend == "json":
        return functools.partial(json.dumps, **{"sort_keys": False, "indent": 2, "default": json_default, **kw})
    raise Exception(f"{backend} is not support!")


def get_loads_func(backend="json", **kw):
    if backend == "json":
        return functools.partial(json.loads, object_hook=json_hook)
    raise Exception(f"{backend} is not support!")


def _constraints(contrains, config):
    return contrains(config) if callable(contrains) else contrains


def cfgload(fname="config", contrains=None, mode="json", **kw):
    loads = get_loads_func(mode, **kw)
    with open(f"{fname}.{mode}", encoding="utf-8") as f:
        config = loads(f.read())
    if contrains is None:
        return config
    return ConsManager(config, _constraints(contrains, config)).container


def cfgsave(config, fname="config", contrains=None, mode="json", **kw):
    dumps = get_dumps_func(mode, **kw)
    if contrains is not None:
        ConsManager(config, _constraints(contrains, config))
    text = dumps(config)
    with open(f"{fname}.{mode}", "w", encoding="utf-8") as f:
        f.write(text)


@contextmanager
def settingsIo(fname="config", contrains=None, mode="json", **kw):
    config = cfgload(fname, contrains, mode, **kw)
    yield config
    cfgsave(config, fname, contrains, mode, **kw)


# --- configuration trees -----------------------------------------------------------------------

def qubit_entry(n):
    channel = {k: f"AWG{n}.CH{i}" for i, k in enumerate(("I", "Q", "LO", "DDS", "SW", "TRIG", "Z"))}
    return {
        "probe": f"M{n // 10}",
        "couplers": [f"C{n}", f"C{n + 1}"],
        "setting": {"LO": 6.0e9 + n * 1e6, "POW": 10.0, "OFFSET": None},
        "waveform": {"SR": 2e9, "LEN": 9.9e-5, "DDS_LO": 6.0e9, "SW": "zero()", "TRIG": "zero()",
                     "RF": "zero()", "Z": "zero()"},
        "channel": channel,
        "calibration": {k: {"delay": 0.0, "distortion": None} for k in ("I", "Q", "Z", "DDS", "TRIG")},
    }


def make_config(qubits, arrays=False):
    """A device configuration of `qubits` qubits (14 dictionaries per qubit).

    With `arrays`, every qubit entry also holds a complex number and a 20-point array."""
    measure, drive = {}, {}
    config = {"gate": {"Measure": measure, "rfUnitary": drive}}
    for n in range(1, qubits + 1):
        q = f"Q{n}"
        measure[q] = {
            "params": {"frequency": 6.5e9 + n * 1.3e6, "duration": 2e-6, "amp": 0.1 + n * 1e-3, "phi": 0.0,
                       "threshold": 0.0, "bias": 0.0},
            "default_type": "default",
        }
        drive[q] = {
            "default_type": "default",
            "params": {"shape": "CosPulse", "frequency": 4.8e9 + n * 2.1e6, "amp": [[0, 0.5], [0, 1]],
                       "duration": [[0, 0.5], [2e-8, 2e-8]], "phase": [[-1, 1], [-1, 1]], "alpha": 1.0,
                       "beta": 0.0, "delta": 0.0, "buffer": 0.0},
        }
        config[q] = qubit_entry(n)
        if arrays:
            config[q]["calibration"]["Z"]["distortion"] = complex(0.97 + n * 1e-4, -0.013 * n)
            config[q]["waveform"]["points"] = np.linspace(0.0, 1.0 + n / 7, 20)
    return config


def chain_constraints(qubits):
    """Three items per qubit in a chain: drive frequency -> LO -> DDS local frequency -> readout bias."""
    items = []
    for n in range(1, qubits + 1):
        q = f"Q{n}"
        items.append(((f"gate.rfUnitary.{q}.params.frequency",), lambda f: f - 50e6, f"{q}.setting.LO"))
        items.append(((f"{q}.setting.LO", f"gate.rfUnitary.{q}.params.frequency"), lambda lo, f: f - lo,
                      f"{q}.waveform.DDS_LO"))
        items.append(((f"{q}.waveform.DDS_LO",), lambda d: d * 1e-9, f"gate.Measure.{q}.params.bias"))
    return items
