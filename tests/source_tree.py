"""The sources read as text: the extension modules the build makes, their C++ with comments and
texts blanked, and the imports every module and stand-in makes.

- `extension_modules()`: every `velmora_module(...)` line of CMakeLists.txt, with the module's sources
  (its own file, the further files named after SOURCES, and the headers of src/ they include).
- `python_modules()`: every Python file under src/, by the dotted name it is imported under.
- `imports()`: every import a module makes, as `Import` records: the module asked for (relative names
  resolved, alias names such as `kernel` and `tessel_tools` kept as written), the names taken from it,
  and whether the import runs when the importer is loaded or when one of its functions is called. C++
  imports are the calls `velmora::import_from(importer, "module", "name")`, `py::module_::import("module")`
  and `PyImport_ImportModule("module")` (and any wrapper whose name holds "import"), with the texts
  written in the call or in the list a `for (const char* x : {...})` loop hands it; Python imports are
  the `import`/`from` statements and the calls `importlib.import_module("module")` and
  `__import__("module")`. A C++ import counts as made at load when it stands in the module's init
  (`PYBIND11_MODULE` or the body handed to `two_phase_module`) or in a function the init calls; a
  Python one when it stands outside every function.
- `unresolved_imports()`: the C++ import calls whose module cannot be read from the text.
Loaded by the tests' conftest as `source_tree`.
"""

import ast
import dataclasses
import functools
import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parents[1]
SRC = ROOT / "src"
INCLUDE = ROOT / "include"

# Second import names of velmora's sub-packages (src/velmora/_aliases.py).
ALIASES = {"tessel_tools": "velmora.tessel_tools", "kernel": "velmora.kernel"}


@dataclasses.dataclass(frozen=True)
class ExtensionModule:
    name: str
    sources: tuple  # the module's own .cpp first, then the further sources, then the src/ headers they include
    test_only: bool


@dataclasses.dataclass(frozen=True)
class Import:
    importer: str  # dotted name of the importing module
    module: str  # the module asked for, absolute, as written (an alias name stays an alias name)
    names: tuple  # the names taken from it, in source order; None for one that the text does not give
    when: str  # "load" or "call"
    where: str  # file:line

    @property
    def target(self):
        """The module asked for, under its own name."""
        return canonical(self.module)


def canonical(name):
    """`name` with an alias package replaced by the package it names."""
    head, dot, rest = name.partition(".")
    return ALIASES[head] + dot + rest if head in ALIASES else name


def dotted(path):
    """The dotted module name of a file under src/."""
    parts = list(path.relative_to(SRC).with_suffix("").parts)
    if parts[-1] == "__init__":
        parts.pop()
    return ".".join(parts)


# ---------------------------------------------------------------------------------------------------------------
# CMake

_MODULE_LINE = re.compile(r"^\s*velmora_module\(([^)]*)\)", re.M)
_KEYWORDS = {"TEST_ONLY", "LIBS", "SOURCES"}


@functools.lru_cache(maxsize=None)
def extension_modules():
    text = re.sub(r"#.*", "", (ROOT / "CMakeLists.txt").read_text(encoding="utf-8"))
    modules = []
    for match in _MODULE_LINE.finditer(text):
        words = match.group(1).split()
        name, args = words[0], words[1:]
        if not re.fullmatch(r"[\w.]+", name):  # the function's own definition
            continue
        section, extra = None, []
        for word in args:
            if word in _KEYWORDS:
                section = word
            elif section == "SOURCES":
                extra.append(word)
        own = SRC / (name.replace(".", "/") + ".cpp")
        files = [own] + [own.parent / source for source in extra]
        modules.append(ExtensionModule(name, tuple(files + _included_headers(files)), "TEST_ONLY" in args))
    return modules


def _included_headers(files):
    """The headers under src/ that `files` include, directly or through each other, in the order met."""
    found, todo = [], list(files)
    while todo:
        path = todo.pop(0)
        for header in re.findall(r'^\s*#\s*include\s+"([^"]+)"', path.read_text(encoding="utf-8"), re.M):
            included = (path.parent / header).resolve()
            if included not in found and included.is_relative_to(SRC):
                found.append(included)
                todo.append(included)
    return found


# ---------------------------------------------------------------------------------------------------------------
# C++ text


@functools.lru_cache(maxsize=None)
def cpp_code(path):
    """The file's text with every comment blanked (newlines kept), so positions stay where they were."""
    return _blank(path.read_text(encoding="utf-8"), keep_texts=True)


@functools.lru_cache(maxsize=None)
def cpp_skeleton(path):
    """The file's text with every comment and the inside of every text and character literal blanked."""
    return _blank(path.read_text(encoding="utf-8"), keep_texts=False)


def _blank(text, keep_texts):
    out, i, n = [], 0, len(text)

    def blank(piece):
        return re.sub(r"[^\n]", " ", piece)

    while i < n:
        c = text[i]
        if text.startswith("//", i):
            end = text.find("\n", i)
            end = n if end < 0 else end
            out.append(blank(text[i:end]))
            i = end
        elif text.startswith("/*", i):
            end = text.index("*/", i) + 2
            out.append(blank(text[i:end]))
            i = end
        elif c == "R" and text.startswith('R"', i) and not (i and (text[i - 1].isalnum() or text[i - 1] == "_")):
            delim = text[i + 2:text.index("(", i)]
            end = text.index(")" + delim + '"', i) + len(delim) + 2
            out.append(text[i:end] if keep_texts else 'R"' + blank(text[i + 2:end - 1]) + '"')
            i = end
        elif c in "\"'" and not (c == "'" and i and text[i - 1].isalnum()):  # 1'000 is a digit separator
            j = i + 1
            while text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1] if keep_texts else c + blank(text[i + 1:j]) + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


@dataclasses.dataclass(frozen=True)
class Function:
    name: str
    start: int  # offset of the opening brace of the body
    end: int  # offset just past the closing brace


# The macros that open a module's init, which then counts as a function of the macro's name.
_INIT_MACROS = ("VELMORA_MODULE", "PYBIND11_MODULE")
_TRANSPARENT = re.compile(r"(\bnamespace(\s+[\w:]+)?|\bextern\s+\"C\"|\b(struct|class|union)\s+\w+[^;{}()]*)\s*$")
_FUNCTION_HEAD = re.compile(r"(\w+)\s*(<[^<>]*>)?\s*\([^;{}]*\)[^;{}()]*$")


@functools.lru_cache(maxsize=None)
def cpp_functions(path):
    """The outermost function bodies of the file (methods of classes included), with their names:
    the blocks that are neither namespaces nor classes. A module init opened by a macro
    (VELMORA_MODULE, PYBIND11_MODULE) is named after the macro."""
    skeleton = cpp_skeleton(path)
    functions, stack = [], []  # stack: (kind, name, start) per open brace; kind is "scope", "function" or "inner"
    for match in re.finditer(r"[{}]", skeleton):
        pos = match.start()
        if match.group() == "{":
            if any(kind != "scope" for kind, _, _ in stack):
                stack.append(("inner", None, pos))
                continue
            head = skeleton[max(0, pos - 400):pos]
            head = head[max(head.rfind(";"), head.rfind("}"), head.rfind("{")) + 1:].strip()
            if _TRANSPARENT.search(head):
                stack.append(("scope", None, pos))
                continue
            found = _FUNCTION_HEAD.search(head)
            name = found.group(1) if found else None
            stack.append(("function", name, pos) if name else ("inner", None, pos))
        else:
            kind, name, start = stack.pop()
            if kind == "function":
                functions.append(Function(name, start, pos + 1))
    return functions


def enclosing_function(path, offset):
    for function in cpp_functions(path):
        if function.start <= offset < function.end:
            return function
    return None


def line_of(path, offset):
    return cpp_code(path).count("\n", 0, offset) + 1


def _load_functions(module):
    """The functions of the module that run when it is loaded: its init and every function of its
    sources that the init, or such a function, calls by name."""
    init_names = set()
    for path in module.sources:
        code = cpp_code(path)
        init_names.update(re.findall(r"two_phase_module\s*<\s*&?\s*(\w+)\s*>", code))
        init_names.update(macro for macro in _INIT_MACROS if re.search(rf"\b{macro}\s*\(", code))
    bodies = {}
    for path in module.sources:
        for function in cpp_functions(path):
            bodies.setdefault(function.name, []).append(cpp_skeleton(path)[function.start:function.end])
    loading, todo = set(), [name for name in init_names if name in bodies]
    while todo:
        name = todo.pop()
        if name in loading:
            continue
        loading.add(name)
        for body in bodies[name]:
            todo.extend(called for called in set(re.findall(r"\b(\w+)\s*(?:<[^<>;]*>)?\s*\(", body))
                        if called in bodies and called not in loading)
    return loading


_IMPORT_CALL = re.compile(r"\b(\w*[Ii]mport\w*)\s*\(")
_TEXT_LOOP = re.compile(r"for\s*\(\s*const\s+char\s*\*\s*(\w+)\s*:\s*\{([^{}]*)\}\s*\)")


def _arguments(code, skeleton, open_paren):
    """The top-level arguments of the call whose "(" stands at `open_paren`, as written (the skeleton,
    whose texts are blanked, gives the structure)."""
    depth, args, start = 0, [], open_paren + 1
    for i in range(open_paren, len(skeleton)):
        c = skeleton[i]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
            if depth == 0:
                args.append(code[start:i].strip())
                return [a for a in args if a]
        elif c == "," and depth == 1:
            args.append(code[start:i].strip())
            start = i + 1
    raise ValueError("unbalanced call")


def _texts(argument, code, offset):
    """The texts an argument stands for: a literal; the list of a text loop around the call; else None."""
    literal = re.fullmatch(r'"([^"\\]*)"', argument)
    if literal:
        return [literal.group(1)]
    if re.fullmatch(r"\w+", argument):
        window = code[code.rfind("\n", 0, max(0, offset - 300)) + 1:offset]
        for loop in reversed(list(_TEXT_LOOP.finditer(window))):
            if loop.group(1) == argument:
                return re.findall(r'"([^"\\]*)"', loop.group(2))
    return None


def resolve(importer, module, name=None, is_package=False):
    """The absolute name of `module` imported from `importer` (relative names resolved), and of the
    submodule `name` of it where `name` is one."""
    level = len(module) - len(module.lstrip("."))
    if level:
        package = importer if is_package else importer.rpartition(".")[0]
        for _ in range(level - 1):
            package = package.rpartition(".")[0]
        rest = module[level:]
        module = package + ("." + rest if rest else "")
    if name and canonical(module + "." + name) in known_modules():
        return module + "." + name
    return module


@functools.lru_cache(maxsize=None)
def known_modules():
    """Every module of src/: the extension modules and the Python files, by their own names."""
    return frozenset([m.name for m in extension_modules()] + list(python_modules()))


@functools.lru_cache(maxsize=None)
def _cpp_imports():
    found, unresolved = [], []
    for module in extension_modules():
        loading = _load_functions(module)
        for path in module.sources:
            code, skeleton = cpp_code(path), cpp_skeleton(path)
            for call in _IMPORT_CALL.finditer(skeleton):
                callee = call.group(1)
                function = enclosing_function(path, call.start())
                if function is None or function.name == callee:  # a declaration, or the wrapper's own head
                    continue
                args = [(a, _texts(a, code, call.start())) for a in _arguments(code, skeleton, call.end() - 1)]
                where = f"{path.relative_to(ROOT)}:{line_of(path, call.start())}"
                first = next((i for i, (_, texts) in enumerate(args) if texts is not None), None)
                if first is None:
                    unresolved.append((module.name, function.name, where))
                    continue
                # The module's text, then the name's (none for `import module`; None when not given).
                names = args[first + 1][1] if first + 1 < len(args) else []
                when = "load" if function.name in loading else "call"
                for written in args[first][1]:
                    for name in names if names else [None]:
                        target = resolve(module.name, written, name)
                        if target != resolve(module.name, written) or names == []:
                            taken = ()
                        else:
                            taken = (name,) if names else None
                        found.append(Import(module.name, target, taken, when, where))
    return found, unresolved


@functools.lru_cache(maxsize=None)
def python_modules():
    """{dotted name: path} of every Python file under src/."""
    return {dotted(path): path for path in sorted(SRC.rglob("*.py"))}


def _python_imports():
    found = []
    for name, path in python_modules().items():
        tree = ast.parse(path.read_text(encoding="utf-8"))
        is_package = path.name == "__init__.py"
        for node, inside in _walk(tree, False):
            where = f"{path.relative_to(ROOT)}:{getattr(node, 'lineno', 0)}"
            when = "call" if inside else "load"
            if isinstance(node, ast.Import):
                for alias in node.names:
                    found.append(Import(name, alias.name, (), when, where))
            elif isinstance(node, ast.ImportFrom):
                written = "." * node.level + (node.module or "")
                for alias in node.names:
                    target = resolve(name, written, alias.name, is_package)
                    base = resolve(name, written, None, is_package)
                    found.append(Import(name, target, () if target != base else (alias.name,), when, where))
            elif isinstance(node, ast.Call) and _imports_by_call(node):
                found.append(Import(name, resolve(name, node.args[0].value, None, is_package), (), when, where))
    return found


def _imports_by_call(node):
    """Whether a call is `importlib.import_module("x")` or `__import__("x")` with the module's text written."""
    func = node.func
    named = func.attr if isinstance(func, ast.Attribute) else getattr(func, "id", None)
    return (named in ("import_module", "__import__") and node.args and isinstance(node.args[0], ast.Constant)
            and isinstance(node.args[0].value, str))


def _walk(node, inside):
    for child in ast.iter_child_nodes(node):
        nested = inside or isinstance(child, (ast.FunctionDef, ast.AsyncFunctionDef, ast.Lambda))
        yield child, inside
        yield from _walk(child, nested)


@functools.lru_cache(maxsize=None)
def imports():
    """Every import of every module of src/ (see the module's documentation)."""
    return tuple(_cpp_imports()[0] + _python_imports())


def unresolved_imports():
    """(module, function, file:line) of every C++ import call whose module the text does not give."""
    return tuple(_cpp_imports()[1])


def is_system_module(name):
    """Whether `name` (or the package it lies in) is one of src/'s modules or packages."""
    top = canonical(name).split(".")[0]
    return any(k == top or k.startswith(top + ".") for k in known_modules())
