"""Second import names of velmora's sub-packages.

``tessel_tools`` is the same package as ``velmora.tessel_tools`` and ``kernel`` the same as
``velmora.kernel``, down to every submodule: whichever name is imported first, both reach one
module object. An extension module must never be loaded twice under two names.
"""

import importlib
import importlib.abc
import importlib.machinery
import sys

ALIASES = {"tessel_tools": "velmora.tessel_tools", "kernel": "velmora.kernel"}


class _AliasLoader(importlib.abc.Loader):
    """Hands the import system the module already loaded under the real name."""

    def __init__(self, module):
        self._module = module
        self._spec = module.__spec__

    def create_module(self, spec):
        return self._module

    def exec_module(self, module):
        # The import system stamps the alias spec on the module; the module keeps its own.
        module.__spec__ = self._spec


class _AliasFinder(importlib.abc.MetaPathFinder):
    def find_spec(self, fullname, path=None, target=None):
        head, dot, rest = fullname.partition(".")
        real_head = ALIASES.get(head)
        if real_head is None:
            return None
        real = real_head + dot + rest
        try:
            module = importlib.import_module(real)
        except ModuleNotFoundError as exc:
            if exc.name == real:
                return None
            raise
        is_package = hasattr(module, "__path__")
        return importlib.machinery.ModuleSpec(fullname, _AliasLoader(module), is_package=is_package)


def install():
    if not any(isinstance(finder, _AliasFinder) for finder in sys.meta_path):
        sys.meta_path.insert(0, _AliasFinder())
