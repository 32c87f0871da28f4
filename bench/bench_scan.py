"""Command merging and the side-effects record: wait_compile_finish merging 1,000 compiled commands
over 200 channels, and collect_side_effect over 1,000 commands, against plain Python."""

import concurrent.futures
import threading
import types
import weakref

from glyphcomp import WRITE, Config, ProgramFrame
from glyphcomp.kernel_utils import get_all_channels
from tidemark import Waveform, zero
from tidemark.dicttree import NOTSET
from velmora.kernel.taskkernel import scan

_locks = weakref.WeakKeyDictionary()
_guard = threading.Lock()


def _lock(task):
    with _guard:
        lock = _locks.get(task.runtime)
        if lock is None:
            lock = _locks[task.runtime] = threading.Lock()
    return lock


def plain_collect_side_effect(side_effects, config, cmds):
    pending = list(side_effects)
    for cmd in cmds:
        if isinstance(cmd, str):
            continue
        if isinstance(cmd.value, Waveform):
            side_effects.setdefault(cmd.address, zero())
        else:
            side_effects.setdefault(cmd.address, config.query(cmd.address))
        if cmd.address in pending:
            pending.remove(cmd.address)
    for address in pending:
        value = side_effects[address]
        if isinstance(value, Waveform) and value == zero() or isinstance(value, str) and value == "zero()":
            cmds.insert(0, WRITE(address, zero()))
            del side_effects[address]


def plain_wait_compile_finish(task, step):
    if ":CIRCUIT:" not in step.cmds:
        return
    code, (cmds, data_map) = step.compile_fut.result()
    step.code = code
    step.data_map.update(data_map)
    with _lock(task):
        table = {channel: WRITE(channel, zero()) for channel in get_all_channels(task.cfg)}
        for cmd in step.cmds:
            if isinstance(cmd, str) and cmd == ":CIRCUIT:":
                for c in cmds:
                    table[c.address] = c
                continue
            if isinstance(cmd.value, str) and cmd.value == "zero()":
                cmd.value = zero()
            table[cmd.address] = cmd
        step.cmds = list(table.values())
        plain_collect_side_effect(task.runtime.prog.side_effects, task.cfg._history, step.cmds)


class History:
    def __init__(self, values):
        self.values = values

    def query(self, address):
        return self.values.get(address, (NOTSET, address))


def _task(qubits):
    tree = {f"Q{i}": {"probe": None, "setting": {}, "waveform": {},
                      "channel": {"I": f"AWG{i}.I", "Z": f"AWG{i}.Z", "LO": None}, "calibration": {}}
            for i in range(qubits)}
    cfg = Config(tree)
    cfg._history = History({f"Q{i}.setting.LO": 6e9 for i in range(qubits)})
    runtime = types.new_class("Runtime")()
    runtime.prog = types.SimpleNamespace(side_effects={})
    task = types.SimpleNamespace(cfg=cfg, runtime=runtime)
    return task, get_all_channels(cfg)


def run(suite):
    task, channels = _task(100)
    assert len(channels) == 200
    compiled = [WRITE(channels[i % 200], Waveform("pulses", (i * 1e-8, "drag", (0.5, 0.0, 2e-8))))
                for i in range(1000)]
    fut = concurrent.futures.Future()
    fut.set_result(("code", (compiled, {"cbits": {}})))
    own = [WRITE("Q0.setting.LO", 6.1e9), WRITE("Q1.waveform.Z", "zero()")]

    def merge(wait):
        frame = ProgramFrame(None)
        frame.cmds = [*own, ":CIRCUIT:"]
        frame.compile_fut = fut
        wait(task, frame)

    for wait in (scan.wait_compile_finish, plain_wait_compile_finish):  # the same merged list
        frame = ProgramFrame(None)
        frame.cmds = [*own, ":CIRCUIT:"]
        frame.compile_fut = fut
        wait(task, frame)
        assert len(frame.cmds) == 202
    suite.compare("scan", "wait_compile_finish, 1,000 commands over 200 channels",
                  lambda: merge(scan.wait_compile_finish), {"plain Python": lambda: merge(plain_wait_compile_finish)})

    history = task.cfg._history
    cmds = own + compiled
    recorded = {}
    scan.collect_side_effect(recorded, history, list(cmds))

    def collect(fn):
        fn(dict(recorded), history, list(cmds))

    suite.compare("scan", "collect_side_effect, 1,000 commands", lambda: collect(scan.collect_side_effect),
                  {"plain Python": lambda: collect(plain_collect_side_effect)})
    fresh = [WRITE(f"A{i}", Waveform("w", i)) if i % 2 else WRITE(f"A{i}", i) for i in range(1000)]
    suite.compare("scan", "collect_side_effect, 1,000 new addresses", lambda: scan.collect_side_effect({}, history, list(fresh)),
                  {"plain Python": lambda: plain_collect_side_effect({}, history, list(fresh))})
