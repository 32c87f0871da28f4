"""How the modules reach each other: the imports written in the sources hold the layers, make no circle
at load, and are the ones ARCHITECTURE.md lists; every Python file is a stand-in it lists.

The imports are read from the text of every extension module and stand-in (see source_tree.py), so a
tie made by a string at load or at call time is seen as well as an include would be.
"""

import ast
import re

import source_tree

ARCHITECTURE = source_tree.ROOT / "ARCHITECTURE.md"

# Storage lies below the kernel, the kernel below the tools: a module imports its own layer or a
# lower one. The companion packages and the import-name machinery lie below all three.
LAYERS = [("velmora.storage", 1), ("velmora.kernel", 2), ("velmora.lib", 2), ("velmora.tessel_tools", 3)]

# The Python files that are the import-name machinery, not stand-ins (src/velmora/_aliases.py).
IMPORT_NAMES = {"velmora", "velmora._aliases", "kernel", "tessel_tools"}

# The imports made at call time that close a circle, each one the system's own hand-over: the module
# imported is loaded by then, and imports the caller back only when it is loaded itself.
CIRCLES = {
    # `maintain` hands over to the supervisor, which imports the kernel's functions when it is loaded.
    ("velmora.kernel.taskkernel.taskkernel", "velmora.kernel.taskkernel._overseer"),
    # The step feed takes `wait_compile_finish` from the scan service, whose circuit compilation asks
    # the kernel package for the executor, which the package forwards to the kernel.
    ("velmora.kernel.taskkernel.taskkernel", "velmora.kernel.taskkernel.scan"),
    ("velmora.kernel.taskkernel.scan", "velmora.kernel"),
    ("velmora.kernel", "velmora.kernel.taskkernel.taskkernel"),
    # A task stores its record through the kernel's sessions; the kernel imports the task factory.
    ("velmora.kernel.taskkernel.task", "velmora.kernel.taskkernel.taskkernel"),
    # The node engine loads the calibration graph, whose node classes are made on the engine's bases, to
    # resolve a node's name it has not met yet.
    ("velmora.tessel_tools.overseer.model", "velmora.tessel_tools.overseer.calgraph"),
    # The compiler stand-in's module reads names its package defines before importing it.
    ("glyphcomp.compiler", "glyphcomp"),
}

# C++ import calls whose module is not written in the call, and why.
UNRESOLVED = {
    ("velmora._selftest", "import_name"): "the self-test imports what its caller names",
    ("velmora.storage._plaindata", "resolve"): "the record reader imports the module a pickle names once its tables "
                                               "or trust() admit the name",
    ("velmora.storage._plaindata", "import"): "the record reader's builders import the library (NumPy, pandas, "
                                              "xarray) of the value they rebuild, at first need",
    ("velmora.storage._plaindata", "trust"): "trust() looks a class or function up under the module it names",
    ("velmora.storage._plaindata", "unread_kind"): "the record reader looks a refused name's module up among those "
                                                   "already loaded (sys.modules), importing nothing",
    ("velmora.kernel.taskkernel.taskkernel", "wait_compile_finish_function"): "a look-up in sys.modules before the "
                                                                              "import written beside it",
    ("velmora.kernel.taskkernel.taskkernel", "import_name"): "`from module import name` for the texts its caller "
                                                             "writes",
}


def rank(name):
    name = source_tree.canonical(name)
    for prefix, level in LAYERS:
        if name == prefix or name.startswith(prefix + "."):
            return level
    return 0


def system_imports():
    """The imports of one of src/'s modules by another, each (importer, module under its own name, when)."""
    return {(i.importer, i.target, i.when) for i in source_tree.imports() if source_tree.is_system_module(i.module)}


def test_every_import_keeps_to_its_layer_or_below():
    upward = sorted((importer, target) for importer, target, _ in system_imports() if rank(target) > rank(importer))
    assert upward == []


def reaches(edges, start, goal):
    seen, todo = set(), [start]
    while todo:
        node = todo.pop()
        if node == goal:
            return True
        if node not in seen:
            seen.add(node)
            todo.extend(edges.get(node, ()))
    return False


def test_no_circle_at_load_and_only_the_known_hand_overs_at_call():
    every, at_load, at_call = {}, {}, set()
    for importer, target, when in system_imports():
        if importer != target:
            every.setdefault(importer, set()).add(target)
            if when == "load":
                at_load.setdefault(importer, set()).add(target)
            else:
                at_call.add((importer, target))
    circular_at_load = sorted((a, b) for a, targets in at_load.items() for b in targets if reaches(at_load, b, a))
    assert circular_at_load == []
    closing = {(a, b) for a, b in at_call if reaches(every, b, a)}
    assert sorted(closing) == sorted(CIRCLES)


def test_every_import_call_names_its_module_or_is_known():
    found = {(module, function) for module, function, _ in source_tree.unresolved_imports()}
    assert found == set(UNRESOLVED), source_tree.unresolved_imports()


def test_the_reader_sees_every_kind_of_import(tmp_path, monkeypatch):
    """The reader of the sources finds imports written in each form the modules use, at load and at call."""
    module = tmp_path / "velmora" / "wired.cpp"
    module.parent.mkdir()
    module.write_text('''// A module.
#include <velmora/velmora.hpp>
namespace {
py::object late(const Call& call) {
    return velmora::import_from(call.self, ".peer", "late_name");  // "velmora.not_this"
}
void helper(py::module_& m) { m.attr("x") = py::module_::import("velmora.helped"); }
void build(py::module_& m) {
    /* velmora::import_from(m, "velmora.commented", "out"); */
    for (const char* name : {"a", "b"})
        m.attr(name) = velmora::import_from(m, "velmora.looped", name);
    m.attr("k") = steal(PyImport_ImportModule("kernel"));
    helper(m);
}
}  // namespace
PyMODINIT_FUNC PyInit_wired() { return velmora::two_phase_module<build>("wired", "doc"); }
''')
    (tmp_path / "velmora" / "standin.py").write_text(
        "from . import wired\n\n\ndef f():\n    from velmora.wired import x\n    importlib.import_module('velmora.late')\n")
    (tmp_path / "CMakeLists.txt").write_text("velmora_module(velmora.wired)\n")
    monkeypatch.setattr(source_tree, "ROOT", tmp_path)
    monkeypatch.setattr(source_tree, "SRC", tmp_path)
    for cached in (source_tree.extension_modules, source_tree.imports, source_tree._cpp_imports,
                   source_tree.known_modules, source_tree.python_modules):
        cached.cache_clear()
    try:
        found = sorted((i.importer, i.module, i.names, i.when) for i in source_tree.imports())
    finally:
        for cached in (source_tree.extension_modules, source_tree.imports, source_tree._cpp_imports,
                       source_tree.known_modules, source_tree.python_modules):
            cached.cache_clear()
    assert found == [("velmora.standin", "velmora.late", (), "call"),
                     ("velmora.standin", "velmora.wired", (), "load"),
                     ("velmora.standin", "velmora.wired", ("x",), "call"),
                     ("velmora.wired", "kernel", (), "load"),
                     ("velmora.wired", "velmora.helped", (), "load"),
                     ("velmora.wired", "velmora.looped", ("a",), "load"),
                     ("velmora.wired", "velmora.looped", ("b",), "load"),
                     ("velmora.wired", "velmora.peer", ("late_name",), "call")]


# ---------------------------------------------------------------------------------------------------------------
# What ARCHITECTURE.md says


def documented_section(title):
    text = ARCHITECTURE.read_text(encoding="utf-8")
    start = text.index(title)
    end = text.find("\n#", start + len(title))
    return text[start:end if end >= 0 else len(text)]


def table_rows(section):
    for line in section.splitlines():
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        if line.startswith("| `") and len(cells) >= 2:
            yield cells


def documented_imports():
    """{(importer, module as written, when): set of names} from the table of run-time imports."""
    found = {}
    for importer, *columns in table_rows(documented_section("### Run-time imports")):
        for when, cell in zip(("load", "call"), columns):
            for entry in filter(None, (part.strip() for part in cell.split(";"))):
                if entry == "-":
                    continue
                match = re.fullmatch(r"`([\w.]+)`(?: \((.*)\))?", entry)
                assert match, f"unreadable entry {entry!r} of {importer}"
                names = set(re.findall(r"`(\w+)`", match.group(2) or ""))
                found.setdefault((importer.strip("`"), match.group(1), when), set()).update(names)
    return found


def test_the_table_of_run_time_imports_is_the_sources():
    written, unknown = {}, set()
    for i in source_tree.imports():
        if source_tree.is_system_module(i.module):
            names = written.setdefault((i.importer, i.module, i.when), set())
            if i.names is None:
                unknown.add((i.importer, i.module, i.when))
            else:
                names.update(i.names)
    documented = documented_imports()
    assert sorted(documented) == sorted(written)
    for key, names in written.items():
        if key in unknown:
            assert names <= documented[key], key
        else:
            assert documented[key] == names, key


def re_exports(statement):
    """Whether a statement takes names from a module of the package's own (`from ._module import name`)."""
    return isinstance(statement, ast.ImportFrom) and statement.level == 1 and statement.module is not None


def stand_ins():
    """The Python files of src/ that stand in for outside modules: every one but the import-name machinery and a
    package of velmora's that holds only its docstring and names it takes from its own modules."""
    found = set()
    for name, path in source_tree.python_modules().items():
        body = ast.parse(path.read_text(encoding="utf-8")).body
        plain_package = (path.name == "__init__.py" and name.startswith("velmora.") and len(body) >= 1
                         and isinstance(body[0], ast.Expr) and all(re_exports(s) for s in body[1:]))
        if name not in IMPORT_NAMES and not plain_package:
            found.add(name)
    return found


def test_every_python_file_is_a_listed_stand_in_apart_from_the_product():
    section = documented_section("## Stand-ins for outside interfaces")
    documented = {cells[0].strip("`") for cells in table_rows(section)}
    product = {module.name for module in source_tree.extension_modules()}
    assert sorted(stand_ins()) == sorted(documented)
    assert stand_ins() & product == set()

