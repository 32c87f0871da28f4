"""Rules the C++ sources keep, read from their text (comments left out):

- the interpreter's private API (names that begin with `_Py`, the internal headers) is used only in
  include/velmora/compat.hpp, so a port to another interpreter version touches that one file;
- a module's sources take the binding layer through include/velmora/velmora.hpp alone;
- a `catch (...)` handler passes what it caught on: it rethrows, or hands it to the interpreter as its
  error (`set_error_from_current_exception`, which also lets the unwinding that ends a thread go on).
"""

import re

import pytest
import source_tree

COMPAT = source_tree.INCLUDE / "velmora" / "compat.hpp"

def cpp_files(*roots):
    return sorted(p for root in roots for p in root.rglob("*") if p.suffix in (".cpp", ".hpp"))


def relative(path):
    return str(path.relative_to(source_tree.ROOT)) if path.is_relative_to(source_tree.ROOT) else str(path)


def private_api(path):
    code = source_tree.cpp_code(path)
    return sorted(set(re.findall(r"\b_Py[A-Za-z_]\w*", code))
                  | set(re.findall(r"#\s*include\s*[<\"]((?:internal|cpython)/[^>\"]+)", code)))


def binding_headers(path):
    return re.findall(r"#\s*include\s*[<\"]velmora/([\w.]+)[>\"]", source_tree.cpp_code(path))


def swallowing_handlers(path):
    """file:line of every catch-all handler whose body neither rethrows nor sets the interpreter's error."""
    skeleton, found = source_tree.cpp_skeleton(path), []
    for match in re.finditer(r"\bcatch\s*\(\s*\.\.\.\s*\)\s*\{", skeleton):
        depth, end = 0, match.end() - 1
        for end in range(match.end() - 1, len(skeleton)):
            depth += {"{": 1, "}": -1}.get(skeleton[end], 0)
            if depth == 0:
                break
        body = skeleton[match.end():end]
        function = source_tree.enclosing_function(path, match.start())
        if function and function.name == "set_error_from_current_exception":  # the conversion itself
            continue
        if not re.search(r"\bthrow\b|\bset_error_from_current_exception\s*\(|\bco_raised\s*\(|\bPyErr_Set\w*\s*\(",
                         body):
            found.append(f"{relative(path)}:{source_tree.line_of(path, match.start())}")
    return found


def broken(finder, files):
    found = {relative(path): finder(path) for path in files}
    return {name: what for name, what in found.items() if what}


def test_private_interpreter_api_only_in_compat_hpp():
    files = [p for p in cpp_files(source_tree.INCLUDE, source_tree.SRC) if p != COMPAT]
    found = broken(private_api, files)
    assert found == {}
    assert private_api(COMPAT), "the check no longer sees the private API compat.hpp wraps"


def test_modules_take_the_binding_layer_through_velmora_hpp():
    found = broken(lambda p: [h for h in binding_headers(p) if h != "velmora.hpp"],
                   cpp_files(source_tree.SRC))
    assert found == {}


def test_catch_alls_pass_what_they_caught_on():
    found = broken(swallowing_handlers, cpp_files(source_tree.INCLUDE, source_tree.SRC))
    assert found == {}


@pytest.mark.parametrize("handler, swallows", [
    ("try { f(); } catch (...) { return std::string(); }", True),
    ("try { f(); } catch (...) { if (s) { s->n += 1; } throw; }", False),
    ("try { f(); } catch (...) { velmora::set_error_from_current_exception(); return nullptr; }", False),
    ("try { f(); } catch (...) { /* throw */ return 0; }", True),
    ("try { f(); } catch (...) { log(\"throw\"); return 0; }", True),
])
def test_the_handler_check_reads_the_code_not_its_comments_or_texts(tmp_path, handler, swallows):
    path = tmp_path / "handler.cpp"
    path.write_text(f"// A handler.\nint g() {{\n    {handler}\n}}\n")
    assert bool(swallowing_handlers(path)) == swallows
