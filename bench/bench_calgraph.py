"""Calibration-node classes: the `form` methods with an instant `kernel.get`, and loading the module,
against the same classes, methods and tables written as a plain Python module.

The plain module is written out at run time, its tables printed from the extension module's own
(checked against the printed tables by the tests), and is loaded from its cached bytecode.
"""

import os
import pathlib
import py_compile
import re
import statistics
import subprocess
import sys
import tempfile
import textwrap
import types

import numpy as np

from velmora.tessel_tools.overseer import calgraph, model

NODES = [  # (class, base, extra members in Python)
    ("MeasureFrequency", "ScanNode", "qubits = []"),
    ("MeasureAmplitude", "ScanNode", ""),
    ("MeasurePhiAndThr", "ScanNode", ""),
    ("RfUnitaryFreuqncy", "ScanNode", """
        def form(self, x, keys=None):
            if self.calibration_level in [10, 11, 12, 13, 14, 15]:
                return {keys[0]: self.get(keys[0])
                        - self.cali_cfg[self.calibration_level]["scanner_params"]["rotate"] + x[0]}
            return super().form(x, keys)
    """),
    ("RfUnitaryDuration", "ScanNode", """
        def form(self, x, keys=None):
            ans = kernel.get(keys[0])
            ans[1] = [x[0]] * len(ans[0])
            return {keys[0]: ans}
    """),
    ("RfUnitaryAmplitude", "ScanNode", """
        def form(self, x, keys):
            ans = kernel.get(keys[0])
            ans[1][-1] = x[0]
            return {keys[0]: ans}
    """),
    ("RfUnitaryDRAG", "ScanNode", """
        def __init__(self, **kw):
            super().__init__(**kw)
    """),
    ("SingleQubitGateFidelity", "ScanNode", ""),
    ("RfUnitaryOPT", "FeedbackNode", """
        def form(self, x, keys):
            ans = kernel.get(keys[0])
            ans[1][-1] = x[0]
            return {keys[0]: ans, keys[1]: x[1], keys[2]: x[2]}
    """),
    ("ReadoutDelay", "ScanNode", ""),
]

PLAIN_NAME = "calgraph_plain"


def literal(value):
    """Python source for a table value; numpy's π stays `np.pi`."""
    if value is np.pi:
        return "np.pi"
    if isinstance(value, dict):
        return "{" + ", ".join(f"{literal(k)}: {literal(v)}" for k, v in value.items()) + "}"
    if isinstance(value, list):
        return "[" + ", ".join(literal(v) for v in value) + "]"
    return repr(value)


def plain_source():
    lines = ["import kernel", "import numpy as np", "from tessel_tools.overseer.model import ScanNode, FeedbackNode", ""]
    for name, base, extra in NODES:
        cls = getattr(calgraph, name)
        lines += ["", f"class {name}({base}):", f"    {cls.__doc__!r}", f"    goal = {cls.goal!r}"]
        if "cali_cfg" in vars(cls):
            lines.append(f"    cali_cfg = {literal(cls.cali_cfg)}")
        if extra:
            lines.append(textwrap.indent(textwrap.dedent(extra).strip("\n"), "    "))
    return "\n".join(lines) + "\n"


def write_plain(folder):
    path = pathlib.Path(folder) / f"{PLAIN_NAME}.py"
    path.write_text(plain_source())
    py_compile.compile(str(path), doraise=True)  # the cached bytecode every import below loads
    return path


def import_plain(folder):
    """The plain module, imported here without leaving its classes in the node registry or among
    the task factory's applications."""
    from velmora.kernel.taskkernel import task

    kept, kept_apps = dict(model.registry), dict(task._apps)
    sys.path.insert(0, str(folder))
    try:
        module = __import__(PLAIN_NAME)
    finally:
        sys.path.remove(str(folder))
        model.registry.clear()
        model.registry.update(kept)
        task._apps.clear()
        task._apps.update(kept_apps)
    return module


# Imported first in every child, so that only the module's own load is timed.
PRELOAD = "import velmora, numpy, kernel, velmora.tessel_tools.overseer.model, tessel_tools.overseer.model"


def self_time(module, folder):
    """Self time in microseconds of importing `module` in a fresh interpreter (python -X importtime)."""
    src = str(pathlib.Path(__file__).resolve().parent.parent / "src")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([src, str(folder)]))
    env.pop("PYTHONDONTWRITEBYTECODE", None)
    done = subprocess.run([sys.executable, "-X", "importtime", "-c", f"{PRELOAD}\nimport {module}"],
                          capture_output=True, text=True, env=env, timeout=60, check=True)
    for line in done.stderr.splitlines():
        found = re.match(r"import time:\s+(\d+) \|\s+\d+ \|\s*(\S+)$", line)
        if found and found.group(2) == module:
            return int(found.group(1))
    raise RuntimeError(f"{module} not in the import-time report:\n{done.stderr[-2000:]}")


def run(suite):
    with tempfile.TemporaryDirectory(prefix="velmora-calgraph-") as folder:
        write_plain(folder)
        plain = import_plain(folder)
        for name, _, _ in NODES:
            assert vars(getattr(plain, name)).get("cali_cfg") == vars(getattr(calgraph, name)).get("cali_cfg")
        run_forms(suite, plain)

        runs = 20
        ours = [self_time("velmora.tessel_tools.overseer.calgraph", folder) for _ in range(runs)]
        peer = [self_time(PLAIN_NAME, folder) for _ in range(runs)]
        ours_t, peer_t = statistics.median(ours) * 1e-6, statistics.median(peer) * 1e-6
        suite.rows.append(("calgraph import", f"self time, median of {runs} fresh interpreters", ours_t,
                           {"plain Python from bytecode": peer_t}))


def run_forms(suite, plain):
    freq, amp, drag = "gate.rfUnitary.Q1.params.frequency", "gate.rfUnitary.Q1.params.amp", \
        "gate.rfUnitary.Q1.params.DRAGScaling"
    dur = "gate.rfUnitary.Q1.params.duration"
    config = {freq: 4.5e9, amp: [[0, 0.5], [0, 1]], dur: [[0, 0.5], [2e-8, 2e-8]]}
    instant = types.SimpleNamespace(get=config.__getitem__)
    saved = calgraph.kernel, plain.kernel, model.kernel
    calgraph.kernel = plain.kernel = model.kernel = instant
    try:
        cases = [
            ("RfUnitaryFreuqncy.form, Ramsey level 13", "RfUnitaryFreuqncy", 13, [5.2e6], [freq]),
            ("RfUnitaryFreuqncy.form, level 1 (base form)", "RfUnitaryFreuqncy", 1, [4.6e9], [freq]),
            ("RfUnitaryDuration.form", "RfUnitaryDuration", 0, [4e-8], [dur]),
            ("RfUnitaryAmplitude.form", "RfUnitaryAmplitude", 0, [0.45], [amp]),
            ("RfUnitaryOPT.form", "RfUnitaryOPT", 0, [0.5, 2e-10, 4.5e9], [amp, drag, freq]),
        ]
        for case, name, level, x, keys in cases:
            ours = getattr(calgraph, name)(calibration_level=level)
            peer = getattr(plain, name)(calibration_level=level)
            assert ours.form(x, keys) == peer.form(x, keys)
            suite.compare("calgraph form", case, lambda: ours.form(x, keys), {"plain Python": lambda: peer.form(x, keys)})
    finally:
        calgraph.kernel, plain.kernel, model.kernel = saved
