"""A module whose body fails on an import fails the importer's import with that very error.

Each case runs in a child interpreter: one thing the module imports at load is made to raise an
ImportError that is not module-not-found (with a cause), then the module is imported. The importer
must get the very exception object (its type, text and chain), as from a module written in Python,
and no module may be left behind.
"""

import os
import re
import subprocess
import sys
import textwrap

import pytest
import source_tree

# Each module that imports at load, and one name its body imports (itself or through a module it
# imports), which no package above the module imports.
BLOCKED = {
    "velmora._selftest": "types",
    "velmora.kernel.taskkernel._overseer": "velmora.kernel.taskkernel.task",
    "velmora.kernel.taskkernel.progress": "ipywidgets",
    "velmora.kernel.taskkernel.scan": "dill",
    "velmora.kernel.taskkernel.taskkernel": "sqlalchemy",
    "velmora.kernel.taskkernel.terminal": "velmora.kernel.taskkernel.base",
    "velmora.storage.arrayarchive": "h5py",
    "velmora.storage._plaindata": "pickle",
    "velmora.storage.blobstore": "dill",
    "velmora.storage.crud.basic": "sqlalchemy",
    "velmora.storage.notebookhooks": "velmora.storage.models",
    "velmora.storage.repotrack": "git",
    "velmora.tessel_tools.analyzer.kriging": "sklearn",
    "velmora.tessel_tools.analyzer.statistics": "numpy",
    "velmora.tessel_tools.core._attrtree": "blinker",
    "velmora.tessel_tools.core._awaitkit": "callwire",
    "velmora.tessel_tools.core._graphrunner": "graphlib",
    "velmora.tessel_tools.core._samecheck": "numpy",
    "velmora.tessel_tools.core._settingsio": "json",
    "velmora.tessel_tools.core._sweeps": "itertools",
    "velmora.tessel_tools.core._syncstore": "blinker",
    "velmora.tessel_tools.core._topology": "graphlib",
    "velmora.tessel_tools.experiment.libs.ZX": "velmora.tessel_tools.experiment.libs.tools",
    "velmora.tessel_tools.experiment.libs.xyDrive": "velmora.tessel_tools.experiment.libs.tools",
    "velmora.tessel_tools.experiment.pellucid": "velmora.tessel_tools.experiment.scanner",
    "velmora.tessel_tools.fit.curvemodels": "velmora.tessel_tools.fit.fitclass",
    "velmora.tessel_tools.fit.fitplots": "matplotlib",
    "velmora.tessel_tools.fit.goodness": "velmora.tessel_tools.fit.function",
    "velmora.tessel_tools.gatemap.__layoutreader": "numpy",
    "velmora.tessel_tools.gatemap._labelmapper": "re",
    "velmora.tessel_tools.overseer.calgraph": "velmora.tessel_tools.overseer.model",
}

CHILD = """
    import importlib, sys
    target, blocked = {target!r}, {blocked!r}
    import velmora  # the package itself, and its second import names
    for name in [m for m in sys.modules if m == blocked or m.startswith(blocked + ".")]:
        del sys.modules[name]  # imported again on the module's behalf, and then refused
    cause = OSError("the disk went away")
    try:
        raise ImportError(f"{{blocked}} is broken") from cause
    except ImportError as made:
        error = made

    class Broken:
        def find_spec(self, name, path=None, target=None):
            if name == blocked:
                raise error

    sys.meta_path.insert(0, Broken())
    try:
        importlib.import_module(target)
    except BaseException as exc:
        caught = exc
    else:
        raise SystemExit("imported")
    print(caught is error, type(caught).__name__, str(caught), caught.__cause__ is cause,
          [m for m in sys.modules if m == target])
"""


@pytest.mark.parametrize("target, blocked", BLOCKED.items(), ids=BLOCKED.keys())
def test_the_importer_gets_the_import_error_as_it_was_raised(target, blocked):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(CHILD.format(target=target, blocked=blocked))],
                          env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[0] == f"True ImportError {blocked} is broken True []", done.stderr


def test_every_module_that_imports_at_load_is_checked():
    importing = re.compile(r"import\(|import_from\(|PyImport_|ClassBuilder")
    modules = {module.name for module in source_tree.extension_modules()
               if any(importing.search(source.read_text(encoding="utf-8")) for source in module.sources)}
    assert sorted(modules - set(BLOCKED)) == []
