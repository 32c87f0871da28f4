// Circuit commands between their two notations: the circuit-language command (operation, target),
// whose operation is a gate name or a tuple (name, p1, p2, ...) and whose target is a qubit name or
// a tuple of names, and the standard command (operator, qubits, parameters).
#include <velmora/velmora.hpp>

#include "notation_chain.hpp"

namespace {

using namespace velmora::shorthand;

// Converts circuit commands in both directions with one C++ converter each. The Python functions
// named after a direction call their converter directly, while `opcodemap` picks it through the
// path table held here. The table is made by the module body and must exist before `opcodemap` is
// called. A round trip keeps the meaning but not always the container types, since parameters may
// come back as a list.
gatemap::PathTable* paths = nullptr;

py::object glyphic_to_std(PyObject*, py::handle glyphiccmd) {
    auto [operation, target] = velmora::unpack<2>(glyphiccmd);
    py::object op, params;
    // Only tuples, subclasses included, are taken apart; a list as operation would become the
    // operator whole.
    if (PyTuple_Check(operation.ptr())) {
        PyObject* o = operation.ptr();
        // An empty tuple or a subclass goes to the general unpacking instead, which handles the
        // missing name.
        if (PyTuple_CheckExact(o) && PyTuple_GET_SIZE(o) > 0) {
            const Py_ssize_t n = PyTuple_GET_SIZE(o);
            op = borrow(PyTuple_GET_ITEM(o, 0));
            // (("rx", 0.5), "Q1") gives ("rx", ("Q1",), [0.5]): a list here, whereas a plain
            // operation gets an empty tuple.
            params = steal(PyList_New(n - 1));
            for (Py_ssize_t i = 1; i < n; ++i) {
                PyObject* item = PyTuple_GET_ITEM(o, i);
                Py_INCREF(item);
                PyList_SET_ITEM(params.ptr(), i - 1, item);
            }
        } else {
            auto [head, rest] = velmora::unpack_star<1>(operation);
            op = std::move(head[0]);
            params = std::move(rest);
        }
    } else {
        op = operation;
        params = py::tuple();
    }
    // A text has to be wrapped, or its characters would later count as qubits.
    py::object qubits = PyUnicode_Check(target.ptr()) ? gatemap::tuple_of(target) : target;
    return gatemap::tuple_of(op, qubits, params);
}

py::object std_to_glyphic(PyObject*, py::handle stdcmd) {
    auto [op, qubits, params] = velmora::unpack<3>(stdcmd);
    Py_ssize_t n = PyObject_Size(qubits.ptr());
    if (n < 0) velmora::throw_current();
    py::object target = qubits;
    // Only a single qubit is unwrapped; with none or several, the qubits object itself is the
    // target.
    if (n == 1) {
        if (PyTuple_CheckExact(qubits.ptr())) {
            target = borrow(PyTuple_GET_ITEM(qubits.ptr(), 0));
        } else {
            py::object zero = py::int_(0);
            target = steal(PyObject_GetItem(qubits.ptr(), zero.ptr()));
        }
    }
    // Tests truth rather than size, so None counts as no parameters, just like an empty list or
    // tuple.
    if (!truthy(params)) return gatemap::tuple_of(op, target);
    // ("rx", ("Q1",), [0.5]) becomes (("rx", 0.5), "Q1").
    return gatemap::tuple_of(gatemap::prepend(op, params), target);
}

py::object glyphiccmd2stdcmd(const Call& call) {
    static const Signature<1> sig{"glyphiccmd2stdcmd", {"glyphiccmd"}};
    return glyphic_to_std(call.self, call.parse(sig)[0]);
}

const char* const glyphiccmd2stdcmd_doc =
    "glyphiccmd2stdcmd(glyphiccmd)\n--\n\n"
    "A circuit-language command (operation, target) as a standard command\n"
    "(operator, qubits, parameters). A tuple operation gives its first item as the\n"
    "operator and a new list of the others as parameters; a text target becomes a\n"
    "one-item tuple, any other target is kept as it is.";

py::object stdcmd2glyphiccmd(const Call& call) {
    static const Signature<1> sig{"stdcmd2glyphiccmd", {"stdcmd"}};
    return std_to_glyphic(call.self, call.parse(sig)[0]);
}

const char* const stdcmd2glyphiccmd_doc =
    "stdcmd2glyphiccmd(stdcmd)\n--\n\n"
    "A standard command (operator, qubits, parameters) as a circuit-language command.\n"
    "A single qubit becomes the target itself; with parameters the operation is the\n"
    "tuple (operator, p1, p2, ...).";

py::object opcodemap(const Call& call) {
    static const Signature<3> sig{"opcodemap", {"cmd", "fr", "to"}, 1};
    // With equal notations the command comes back untouched and unchecked.
    return paths->convert(call, sig);
}

const char* const opcodemap_doc =
    "opcodemap(cmd, fr='glyphiccmd', to='stdcmd')\n--\n\n"
    "cmd converted from notation fr to notation to (\"glyphiccmd\" or \"stdcmd\"); cmd\n"
    "itself when fr equals to. An unknown pair raises KeyError((fr, to)).";

}  // namespace

VELMORA_MODULE(_opcodemap, m) {
    m.doc() = "Circuit commands between the circuit-language notation and the standard notation.";

    velmora::def<glyphiccmd2stdcmd>(m, "glyphiccmd2stdcmd", glyphiccmd2stdcmd_doc);
    velmora::def<stdcmd2glyphiccmd>(m, "stdcmd2glyphiccmd", stdcmd2glyphiccmd_doc);
    velmora::def<opcodemap>(m, "opcodemap", opcodemap_doc);

    paths = new gatemap::PathTable();
    paths->defaults("glyphiccmd", "stdcmd");
    // Both converters must be known before the paths that use them are added.
    paths->converter("glyphiccmd", "stdcmd", glyphic_to_std);
    paths->converter("stdcmd", "glyphiccmd", std_to_glyphic);
    paths->path({"glyphiccmd", "stdcmd"});
    paths->path({"stdcmd", "glyphiccmd"});
    // Needs the functions defined above, which it looks up by name so that a later replacement can
    // be recognised.
    paths->bind(m);
}
