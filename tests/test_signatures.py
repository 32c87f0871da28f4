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

from velmora._selftest import Probe

CALLED_BY_NAME = {"__init__", "__new__", "__call__"}  # methods a class's callers reach without naming them

# Functions whose text signature the interpreter cannot turn into a signature (a built-in's defaults
# must be literals, or module globals holding one), by module. Listed so that a new gap, and the
# mending of one, both show up here.
KNOWN_GAPS = {}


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


# The modules whose every public function says in its docstring what it does, each argument and what it
# answers: what a user reaches first with help() or `?`. Texts the system fixes stand as they are.
DOCUMENTED = ["velmora.kernel.taskkernel.taskkernel", "velmora.tessel_tools.core._settingsio"]
FIXED_TEXTS = {
    "velmora.kernel.taskkernel.taskkernel.get": "return the value of the key in the kernel config",
    "velmora.kernel.taskkernel.taskkernel.update_parameters": "Update parameters.\n\nArgs:\n    parameters: a dict of parameters.",
}


def undocumented(module_name, name, obj):
    """What the docstring of `obj` leaves out, or None."""
    fixed = FIXED_TEXTS.get(f"{module_name}.{name}")
    if fixed is not None:
        return None if obj.__doc__ == fixed else f"not the fixed text: {obj.__doc__!r}"
    doc = obj.__doc__ or ""
    if len(doc.split()) < 20:
        return f"no docstring to speak of: {doc!r}"
    unnamed = [p for p in inspect.signature(obj).parameters if f"`{p}`" not in doc]
    if unnamed:
        return f"says nothing of {unnamed}"
    if "Returns " not in doc:
        return "says nothing of what it answers"
    return None


@pytest.mark.parametrize("module_name", DOCUMENTED)
def test_every_public_function_says_what_it_does_with_what_and_what_it_answers(module_name):
    module = importlib.import_module(module_name)
    found = dict(own_callables(module))
    assert found, module_name
    missing = {name: why for name, obj in found.items() if (why := undocumented(module_name, name, obj))}
    assert missing == {}


def test_a_sentinel_default_reads_as_the_sentinel():
    from velmora.kernel.taskkernel import taskkernel

    assert str(inspect.signature(taskkernel.get)) == "(key, default=NOTSET)"


def test_the_walk_sees_functions_and_class_methods():
    found = dict(own_callables(importlib.import_module("velmora._selftest")))
    assert "probe" in found
    assert any("." in name for name in found), "no method of the self-test class was walked"


# ---------------------------------------------------------------------------------------------
# Methods made by the class helper: what the text signature shows is what the method parses.

HELPER_FUNCTION = type(Probe.__dict__["describe"])
P = inspect.Parameter
UNEXPECTED = "_no_such_parameter_"


def helper_methods(module):
    """(qualified name, function) for every public instance method the module's classes got from the
    class helper (static and class methods and properties are wrapped, and not walked here)."""
    for name in public_names(module):
        cls = getattr(module, name)
        if not inspect.isclass(cls) or cls.__module__ != module.__name__:
            continue
        for attr, member in vars(cls).items():
            if type(member) is HELPER_FUNCTION and (attr in CALLED_BY_NAME or not attr.startswith("_")):
                yield f"{name}.{attr}", member


def error_of(call):
    try:
        call()
    except Exception as exc:  # noqa: BLE001 - the answer is the error
        return f"{type(exc).__name__}: {exc}"
    return "no error"


def disagreement(method):
    """How the method's parsing disagrees with its text signature, or None. Every probe ends in the
    parsing, by an unexpected keyword or too many positional arguments, so no body runs."""
    first, *rest = inspect.signature(method).parameters.values()
    if first.name != "self" or first.kind is not P.POSITIONAL_OR_KEYWORD:
        return f"the instance is shown as {first} ({first.kind.description})"
    if any(p.kind is P.POSITIONAL_ONLY for p in rest):
        return "a positional-only parameter: every parameter is parsed by keyword too"
    if any(p.kind is P.VAR_KEYWORD for p in rest):
        return None  # every keyword is taken
    positional = [p.name for p in rest if p.kind is P.POSITIONAL_OR_KEYWORD]
    keyword_only = {p.name: None for p in rest if p.kind is P.KEYWORD_ONLY}
    unexpected = {UNEXPECTED: None}
    refused = f"got an unexpected keyword argument '{UNEXPECTED}'"
    probes = [
        (lambda: method(self=object(), **dict.fromkeys(positional), **keyword_only, **unexpected), refused),
        (lambda: method(object(), *[None] * len(positional), **keyword_only, **unexpected), refused),
    ]
    if not any(p.kind is P.VAR_POSITIONAL for p in rest):
        probes.append((lambda: method(object(), *[None] * (len(positional) + 1), **unexpected), "positional argument"))
    for probe, expected in probes:
        answer = error_of(probe)
        if not answer.startswith("TypeError: ") or expected not in answer:
            return answer
    return None


@pytest.mark.parametrize("module_name", extension_modules())
def test_every_method_parses_what_its_signature_shows(module_name):
    module = importlib.import_module(module_name)
    wrong = {name: problem for name, method in helper_methods(module) if (problem := disagreement(method))}
    assert wrong == {}, f"{module_name}: {wrong}"


def test_the_method_walk_sees_the_self_test_class_and_its_probes_find_a_disagreement():
    import velmora._selftest as st

    found = dict(helper_methods(st))
    assert {"Probe.describe", "Probe.on_signal", "Probe.watch", "Probe.__init__"} <= set(found)
    assert "Probe.create" not in found and "Probe.scale" not in found

    def shown_wrong(signature):
        def method(self, *args, **kwargs):
            return found["Probe.on_signal"](self, *args, **kwargs)
        method.__signature__ = inspect.Signature.from_callable(method).replace(
            parameters=[P(name, kind) for name, kind in signature])
        return disagreement(method)

    self = ("self", P.POSITIONAL_OR_KEYWORD)
    assert shown_wrong([self, ("sender", P.POSITIONAL_OR_KEYWORD)]) is None
    assert "'sendr'" in shown_wrong([self, ("sendr", P.POSITIONAL_OR_KEYWORD)])  # a name it does not parse
    assert shown_wrong([self, ("sender", P.KEYWORD_ONLY)]) is not None  # parsed by position too
    assert shown_wrong([self]) is not None  # a parameter not shown
    assert shown_wrong([("self", P.POSITIONAL_ONLY), ("sender", P.POSITIONAL_OR_KEYWORD)]).startswith("the instance")
