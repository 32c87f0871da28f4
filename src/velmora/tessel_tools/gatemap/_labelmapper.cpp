// Gate indices between their three notations: the standard index (operator, qubits, parameters),
// the string index "header_p1_p2" (parameters as texts) and the tuple index, the header alone or
// (header, p1, p2, ...). A header is the operator, followed by "(q1,q2,...)" when the gate names its
// qubits.
//
// A header is split into operator and qubits as a search for `(.+)\((.*)\)$` splits it. Without a
// line break that search matches exactly when the header ends with ")" and its last "(" is not its
// first character, which one scan decides (the pattern itself backtracks cubically on long headers);
// a header with a line break, or one that is not an exact str, goes to the interpreter's `re`, whose
// rules for "." and "$" there are its own.
#include <velmora/velmora.hpp>

#include "notation_chain.hpp"

#include <tuple>
#include <utility>

namespace {

using namespace velmora::shorthand;

// Converts gate indices with the standard index as the hub: two converters lead into it and two
// lead out, so a change between string and tuple index takes two steps. The functions offered to
// Python reach a converter either directly or through the path table behind `labelmapper`. Headers
// are taken apart by `parse_header` and put together by `header_of`; the converters into the
// standard index go through `header_parts`, which honours a replaced `_parser_header`. The path
// table and the remembered parser are shared state that the module body fills, so it has to run
// before any conversion.
struct Names {
    Name re{"re"}, search{"search"}, group{"group"}, split{"split"};
    Name comma{","}, underscore{"_"}, open{"("}, close{")"}, empty{""};
    Name pattern{"(.+)\\((.*)\\)$"};
};
const Names& names() { return velmora::once<Names>(); }

// Made at the end of the module body; `labelmapper` uses it without a null check, so it must be
// set before the function can be called.
gatemap::PathTable* paths = nullptr;
// Lets `header_parts` tell the module's own parser from one patched in later.
velmora::Original own_parser_header("_parser_header");

// The -1 sets no limit on the splits, and neighbouring separators give empty parts: "X__1" split
// at "_" is ["X", "", "1"].
py::object split(py::handle text, const Name& sep) { return steal(PyUnicode_Split(text.ptr(), sep.ptr(), -1)); }

py::object substring(py::handle text, Py_ssize_t start, Py_ssize_t end) {
    return steal(PyUnicode_Substring(text.ptr(), start, end));
}

using Parts = std::pair<py::object, py::object>;  // (operator, tuple of qubit names)

// The header split into operator and qubit names.
Parts parse_header(PyObject* module, py::handle header) {
    const auto& k = names();
    PyObject* h = header.ptr();
    if (PyUnicode_CheckExact(h)) {
        const Py_ssize_t n = PyUnicode_GET_LENGTH(h);
        // FindChar answers -1 for "not found" and -2 for an error, so the two are tested apart.
        const Py_ssize_t newline = PyUnicode_FindChar(h, '\n', 0, n, 1);
        if (newline == -2) velmora::throw_current();
        if (newline < 0) {
            // The length test comes first because an empty header has no last character to read.
            if (n > 0 && PyUnicode_READ_CHAR(h, n - 1) == ')') {
                // Searching backwards finds the last "(", where the greedy `.+` would stop:
                // "a(b(c)" gives the operator "a(b" and the qubits ("c",).
                const Py_ssize_t open = PyUnicode_FindChar(h, '(', 0, n - 1, -1);
                if (open == -2) velmora::throw_current();
                // The pattern wants at least one character before the "(", so "(Q1)" falls through
                // and is an operator without qubits.
                if (open >= 1) {
                    // For "iSwap(Q1,Q2)" n is 12 and open is 5, so characters 6 to 10, "Q1,Q2",
                    // are split. "X()" gives one qubit with an empty name, not an empty tuple.
                    py::object names_list = split(substring(h, open + 1, n - 1), k.comma);
                    return {substring(h, 0, open), gatemap::tail_tuple(names_list.ptr(), 0)};
                }
            }
            return {borrow(header), py::tuple()};
        }
    }
    // `re` is read from the module, where the module body puts it. A header that is not a text at
    // all gets its error from `search`.
    py::object re = global(module, k.re);
    py::object search = steal(PyObject_GetAttr(re.ptr(), k.search.ptr()));
    py::object match = search(py::handle(k.pattern), header);
    if (match.is_none()) return {borrow(header), py::tuple()};
    py::object group = steal(PyObject_GetAttr(match.ptr(), k.group.ptr()));
    py::object op = group(1);
    py::object inner = group(2);
    py::object parts = steal(PyObject_CallMethodOneArg(inner.ptr(), k.split.ptr(), k.comma.ptr()));
    return {op, steal(PySequence_Tuple(parts.ptr()))};
}

// `op, qubits = _parser_header(header)`, with `_parser_header` looked up on the module now.
Parts header_parts(PyObject* module, py::handle header) {
    py::object fn = own_parser_header.current(module);
    // The module's own parser is run in C++ directly, which saves building a result tuple only to
    // unpack it again.
    if (own_parser_header.is(fn)) return parse_header(module, header);
    // A replacement must answer with something that unpacks into exactly two items.
    auto [op, qubits] = velmora::unpack<2>(steal(PyObject_CallOneArg(fn.ptr(), header.ptr())));
    return {op, qubits};
}

// `header, *params = value`, params as a tuple.
std::pair<py::object, py::object> header_and_params(py::handle value) {
    PyObject* v = value.ptr();
    // Shortcut for the usual exact, non-empty containers. Empty ones, subclasses and other
    // iterables take the general unpacking below, which also deals with the missing header.
    if ((PyList_CheckExact(v) && PyList_GET_SIZE(v) > 0) || (PyTuple_CheckExact(v) && PyTuple_GET_SIZE(v) > 0)) {
        return {borrow(PyList_CheckExact(v) ? PyList_GET_ITEM(v, 0) : PyTuple_GET_ITEM(v, 0)), gatemap::tail_tuple(v, 1)};
    }
    auto [head, rest] = velmora::unpack_star<1>(value);
    // The starred rest arrives as a list; it is made a tuple so that both branches give the same
    // type.
    return {std::move(head[0]), steal(PyList_AsTuple(rest.ptr()))};
}

// "iSwap(Q1,Q2)_0.5" becomes ("iSwap", ("Q1", "Q2"), ("0.5",)). The split at "_" comes before the
// header is parsed, so an operator or qubit name containing "_" is cut there too.
py::object str_to_std(PyObject* module, py::handle strindex) {
    py::object parts = PyUnicode_CheckExact(strindex.ptr())
                           ? split(strindex, names().underscore)
                           : steal(PyObject_CallMethodOneArg(strindex.ptr(), names().split.ptr(),
                                                             names().underscore.ptr()));
    auto [header, params] = header_and_params(parts);
    auto [op, qubits] = header_parts(module, header);
    return gatemap::tuple_of(op, qubits, params);
}

py::object tup_to_std(PyObject* module, py::handle tupindex) {
    py::object header, params;
    // Texts must be caught before the unpacking, since a text is itself iterable: "CZ" would turn
    // into the header "C" with the parameter "Z".
    if (PyUnicode_Check(tupindex.ptr())) {
        header = borrow(tupindex);
        params = py::tuple();
    } else {
        std::tie(header, params) = header_and_params(tupindex);
    }
    auto [op, qubits] = header_parts(module, header);
    return gatemap::tuple_of(op, qubits, params);
}

// The header of a standard index: the operator itself for at most one qubit, otherwise
// f"{op}({','.join(qubits)})".
py::object header_of(const py::object& op, const py::object& qubits) {
    // Expects a sequence of names; a bare text such as "Q1" has size 2 and would be counted as two
    // qubits.
    const Py_ssize_t n = PyObject_Size(qubits.ptr());
    if (n < 0) velmora::throw_current();
    // The operator is handed back as the same object, whatever its type, and a single qubit is
    // lost: converting back gives no qubits.
    if (n <= 1) return op;
    const auto& k = names();
    py::object text = steal(PyObject_Format(op.ptr(), k.empty.ptr()));
    // Join accepts only texts, so a qubit of another type raises TypeError here.
    py::object joined = steal(PyUnicode_Join(k.comma.ptr(), qubits.ptr()));
    PyObject* parts[4] = {text.ptr(), k.open.ptr(), joined.ptr(), k.close.ptr()};
    py::object list = steal(PyList_New(4));
    for (Py_ssize_t i = 0; i < 4; ++i) {
        // PyList_SET_ITEM takes over a reference, while `parts` only borrows; without the
        // increment the cached names would be released once too often.
        Py_INCREF(parts[i]);
        PyList_SET_ITEM(list.ptr(), i, parts[i]);
    }
    return steal(PyUnicode_Join(k.empty.ptr(), list.ptr()));
}

py::object std_to_tup(PyObject*, py::handle stdindex) {
    auto [op, qubits, params] = velmora::unpack<3>(stdindex);
    py::object header = header_of(op, qubits);
    const Py_ssize_t n = PyObject_Size(params.ptr());
    if (n < 0) velmora::throw_current();
    // Without parameters the bare header is returned, not a one-item tuple; ("X", ("Q1",), (0.5,))
    // gives ("X", 0.5).
    if (n >= 1) return gatemap::prepend(header, params);
    return header;
}

py::object std_to_str(PyObject*, py::handle stdindex) {
    auto [op, qubits, params] = velmora::unpack<3>(stdindex);
    py::object header = header_of(op, qubits);
    // "_".join([header] + [p if isinstance(p, str) else str(p) for p in params])
    py::list parts;
    parts.append(header);
    py::object it = steal(PyObject_GetIter(params.ptr()));
    while (PyObject* item = PyIter_Next(it.ptr())) {
        py::object p = steal(item);
        // Subclasses of str count as texts and are kept; other objects go through str(), so 0.5
        // becomes "0.5".
        if (!PyUnicode_Check(p.ptr())) p = steal(PyObject_Str(p.ptr()));
        check(PyList_Append(parts.ptr(), p.ptr()));
    }
    // PyIter_Next returns null both at the end and on an error; only this test tells them apart.
    if (PyErr_Occurred()) velmora::throw_current();
    // An exact text joined alone is itself, so the join is skipped. A header of another type still
    // goes to the join, which rejects it if it is not a text.
    if (PyList_GET_SIZE(parts.ptr()) == 1 && PyUnicode_CheckExact(header.ptr())) return header;
    // ("iSwap", ("Q1", "Q2"), (0.5, 2)) ends as "iSwap(Q1,Q2)_0.5_2".
    return steal(PyUnicode_Join(names().underscore.ptr(), parts.ptr()));
}

py::object parser_header(const Call& call) {
    static const Signature<1> sig{"_parser_header", {"header"}};
    // Calls `parse_header`, not `header_parts`: a replacement that wraps this function would
    // otherwise be looked up again and call itself without end.
    auto [op, qubits] = parse_header(call.self, call.parse(sig)[0]);
    return gatemap::tuple_of(op, qubits);
}

py::object strindex2stdindex(const Call& call) {
    static const Signature<1> sig{"strindex2stdindex", {"strindex"}};
    return str_to_std(call.self, call.parse(sig)[0]);
}

py::object tupindex2stdindex(const Call& call) {
    static const Signature<1> sig{"tupindex2stdindex", {"tupindex"}};
    return tup_to_std(call.self, call.parse(sig)[0]);
}

py::object stdindex2tupindex(const Call& call) {
    static const Signature<1> sig{"stdindex2tupindex", {"stdindex"}};
    return std_to_tup(call.self, call.parse(sig)[0]);
}

py::object stdindex2strindex(const Call& call) {
    static const Signature<1> sig{"stdindex2strindex", {"stdindex"}};
    return std_to_str(call.self, call.parse(sig)[0]);
}

py::object labelmapper(const Call& call) {
    // Only `index` is required; `convert` fills in a missing `fr` or `to` from the table's
    // defaults.
    static const Signature<3> sig{"labelmapper", {"index", "fr", "to"}, 1};
    return paths->convert(call, sig);
}

}  // namespace

VELMORA_MODULE(_labelmapper, m) {
    m.doc() = "Gate indices between the standard index, the string index and the tuple index.";
    m.attr("re") = py::module_::import("re");

    velmora::def<parser_header>(m, "_parser_header",
                                "_parser_header(header)\n--\n\n"
                                "(operator, tuple of qubit names) of a header such as \"iSwap(Q1,Q2)\"; a header\n"
                                "without qubits gives (header, ()).");
    velmora::def<strindex2stdindex>(m, "strindex2stdindex",
                                    "strindex2stdindex(strindex)\n--\n\n"
                                    "A string index \"header_p1_p2\" as a standard index; every \"_\" separates and the\n"
                                    "parameters stay texts.");
    velmora::def<tupindex2stdindex>(m, "tupindex2stdindex",
                                    "tupindex2stdindex(tupindex)\n--\n\n"
                                    "A tuple index (a header, or (header, p1, p2, ...)) as a standard index; the\n"
                                    "parameter objects are kept.");
    velmora::def<stdindex2tupindex>(m, "stdindex2tupindex",
                                    "stdindex2tupindex(stdindex)\n--\n\n"
                                    "A standard index as a tuple index: the header alone without parameters, else\n"
                                    "(header, p1, p2, ...). A single qubit is not written.");
    velmora::def<stdindex2strindex>(m, "stdindex2strindex",
                                    "stdindex2strindex(stdindex)\n--\n\n"
                                    "A standard index as a string index: the header and the text form of each\n"
                                    "parameter, joined by \"_\". A single qubit is not written.");
    velmora::def<labelmapper>(m, "labelmapper",
                              "labelmapper(index, fr='tupindex', to='stdindex')\n--\n\n"
                              "index converted from notation fr to notation to (\"stdindex\", \"strindex\" or\n"
                              "\"tupindex\"); index itself when fr equals to. An unknown pair raises\n"
                              "KeyError((fr, to)).");
    // Comes after `_parser_header` has been added, so that there is a function to remember.
    own_parser_header.remember(m);

    paths = new gatemap::PathTable();
    paths->defaults("tupindex", "stdindex");
    // Converters are registered before paths, because `path` looks up each of its steps and throws
    // when one is unknown.
    paths->converter("tupindex", "stdindex", tup_to_std);
    paths->converter("stdindex", "tupindex", std_to_tup);
    paths->converter("strindex", "stdindex", str_to_std);
    paths->converter("stdindex", "strindex", std_to_str);
    paths->path({"tupindex", "stdindex"});
    paths->path({"stdindex", "tupindex"});
    paths->path({"strindex", "stdindex"});
    paths->path({"stdindex", "strindex"});
    // No direct converter exists for this pair. Parameters stay texts on the way: "X_0.5" becomes
    // ("X", "0.5").
    paths->path({"strindex", "stdindex", "tupindex"});
    paths->path({"tupindex", "stdindex", "strindex"});
    // Has to be last: it fetches each registered converter's function from the module by name, so
    // both the definitions and the registrations must be complete.
    paths->bind(m);
}
