"""JSON configuration files of a device configuration of 100 qubits with a complex number and a
20-point array per qubit (about 250 KB): save and load, on disk and on a memory file system, against the plain-Python writer and reader
(json.dumps and json.loads with the same settings) and, for reference, orjson with indent 2."""

import os
import shutil
import tempfile

import numpy as np
import orjson

import peers_config as peers
from velmora.tessel_tools.core import _settingsio as sio

QUBITS = 100


def orjson_default(obj):
    if isinstance(obj, complex):
        return {"real": obj.real, "imag": obj.imag}
    raise TypeError


def orjson_save(config, name):
    data = orjson.dumps(config, default=orjson_default, option=orjson.OPT_INDENT_2 | orjson.OPT_SERIALIZE_NUMPY)
    with open(name, "wb") as f:
        f.write(data)


def orjson_load(name):
    with open(name, "rb") as f:
        return orjson.loads(f.read())


def run(suite):
    config = peers.make_config(QUBITS, arrays=True)
    run_in(suite, config, tempfile.gettempdir(), "disk")
    if os.path.isdir("/dev/shm"):
        run_in(suite, config, "/dev/shm", "memory fs")


def run_in(suite, config, parent, where):
    folder = tempfile.mkdtemp(prefix="velmora-bench-", dir=parent)
    here = os.getcwd()
    os.chdir(folder)
    try:
        sio.cfgsave(config, "ours")
        peers.cfgsave(config, "peer")
        with open("ours.json", "rb") as a, open("peer.json", "rb") as b:
            text = a.read()
            assert text == b.read(), "the files differ"
        if where == "disk":
            suite.figure("_settingsio", "file", f"{len(text) / 1024:.0f} KB")
        suite.compare("_settingsio", f"cfgsave, {where}", lambda: sio.cfgsave(config, "ours"),
                      {"plain Python": lambda: peers.cfgsave(config, "peer"),
                       "orjson, indent 2": lambda: orjson_save(config, "orjson.json")})
        loaded = sio.cfgload("ours")
        assert repr(loaded) == repr(peers.cfgload("peer")), "the loads differ"
        assert np.allclose(loaded["Q3"]["waveform"]["points"], config["Q3"]["waveform"]["points"])
        suite.compare("_settingsio", f"cfgload, {where}", lambda: sio.cfgload("ours"),
                      {"plain Python": lambda: peers.cfgload("peer"),
                       "orjson": lambda: orjson_load("orjson.json")})
    finally:
        os.chdir(here)
        shutil.rmtree(folder, ignore_errors=True)
