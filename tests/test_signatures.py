"""Every public function and method of every extension module answers inspect.signature.

The modules are the ones the build makes (every `velmora_module(...)` line of CMakeLists.txt, whatever
the kind of its init), so a new module is covered as soon as it is built. Public means listed in
`__all__` or named without a leading underscore; only what the module itself defines is checked (its
functions, and the methods of its classes), not what it imports.
"""

import importlib
import inspect

import pytest
import source_tree

CALLED_BY_NAME = {"__init__", "__new__", "__call__"}  # methods a class's callers reach without naming them

# Functions whose text signature the interpreter cannot turn into a signature: a built-in's defaults
# must be plain constants, and these default to a sentinel object. Listed so that a new gap, and
# the mending of one of these, both show up here.
KNOWN_GAPS = {
    "velmora.kernel.taskkernel.taskkernel": ["get"],
}


def extension_modules():
    return [module.name for module in source_tree.extension_modules()]


def public_names(module):
    names = {name for name in vars(module) if not name.startswith("_")}
    return sorted(names | set(getattr(module, "__all__", ())))


def own_callables(module):
    """(qualified name, callable) for every function and class method the module defines."""
    for name in public_names(module):
        obj = getattr(module, name)
        if getattr(obj, "__module__", None) != module.__name__:
            continue
        if inspect.isclass(obj):
            for attr, member in vars(obj).items():
                if attr.startswith("_") and attr not in CALLED_BY_NAME:
                    continue
                if isinstance(member, (staticmethod, classmethod)) or inspect.isroutine(member):
                    yield f"{name}.{attr}", getattr(obj, attr)
        elif inspect.isroutine(obj):
            yield name, obj


@pytest.mark.parametrize("module_name", extension_modules())
def test_every_public_callable_answers_its_signature(module_name):
    module = importlib.import_module(module_name)
    missing = {}
    for name, obj in own_callables(module):
        try:
            inspect.signature(obj)
        except (ValueError, TypeError) as exc:
            missing[name] = str(exc)
    assert sorted(missing) == KNOWN_GAPS.get(module_name, []), f"{module_name}: no signature for {missing}"


def test_the_walk_sees_functions_and_class_methods():
    found = dict(own_callables(importlib.import_module("velmora._selftest")))
    assert "probe" in found
    assert any("." in name for name in found), "no method of the self-test class was walked"
