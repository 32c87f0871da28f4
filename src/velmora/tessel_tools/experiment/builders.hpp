// What the experiment builders share: their argument kinds, small tuple and list makers, keyword
// calls, walks over caller lists, and the readout tail that closes every circuit.
#pragma once

#include <velmora/velmora.hpp>

#include <array>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

namespace experiment {

namespace py = pybind11;
using namespace velmora::shorthand;

// The kind of a builder parameter, tested when the builder is entered: numbers are converted to
// float first, in parameter order, then the other kinds are tested for their exact type, in
// parameter order; the first failure raises.
enum class Kind : unsigned char { Number, Text, TextOrNone, FloatOrNone, Integer, List, ListOrNone, DictOrNone, Any };

template <std::size_t N>
using Given = std::array<py::handle, N>;
template <std::size_t N>
using Values = std::array<py::object, N>;

// The float a "number" parameter holds: the interpreter's float conversion, with its error.
inline py::object to_float(py::handle value) {
    if (PyFloat_CheckExact(value.ptr())) return borrow(value);
    return steal(PyFloat_FromDouble(velmora::as_double(value)));
}

// The arguments of one call, checked, with the defaults put where nothing was given.
template <std::size_t N>
Values<N> accept(const Given<N>& given, const Signature<N>& sig, const std::array<Kind, N>& kinds,
                 const std::array<py::handle, N>& defaults) {
    Values<N> out;
    for (std::size_t i = 0; i < N; ++i) {
        if (given[i] && kinds[i] == Kind::Number) out[i] = to_float(given[i]);
    }
    for (std::size_t i = 0; i < N; ++i) {
        if (!given[i]) {
            out[i] = borrow(defaults[i]);
            continue;
        }
        const char* name = sig.names[i];
        switch (kinds[i]) {
            case Kind::Text: velmora::check_type(given[i], &PyUnicode_Type, name); break;
            case Kind::TextOrNone: velmora::check_type(given[i], &PyUnicode_Type, name, true); break;
            case Kind::FloatOrNone: velmora::check_type(given[i], &PyFloat_Type, name, true); break;
            case Kind::Integer: velmora::check_type(given[i], &PyLong_Type, name); break;
            case Kind::List: velmora::check_type(given[i], &PyList_Type, name); break;
            case Kind::ListOrNone: velmora::check_type(given[i], &PyList_Type, name, true); break;
            case Kind::DictOrNone: velmora::check_type(given[i], &PyDict_Type, name, true); break;
            case Kind::Number:
            case Kind::Any: break;
        }
        if (kinds[i] != Kind::Number) out[i] = borrow(given[i]);
    }
    return out;
}

// A new tuple of the given items.
template <class... T>
py::object tuple(const T&... items) {
    PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(sizeof...(items)));
    if (!t) velmora::throw_current();
    Py_ssize_t i = 0;
    ((PyTuple_SET_ITEM(t, i++, py::handle(items).inc_ref().ptr())), ...);
    return py::reinterpret_steal<py::object>(t);
}

// Fills `count` slots of `list` from `at` on with `block` repeated as a whole, as `block * reps`
// does: each item gets all its new references at once.
inline Py_ssize_t put_repeated(py::handle list, Py_ssize_t at, const std::vector<py::object>& block, Py_ssize_t reps) {
    if (reps <= 0) return at;
    for (const auto& e : block) Py_SET_REFCNT(e.ptr(), Py_REFCNT(e.ptr()) + reps);
    for (Py_ssize_t r = 0; r < reps; ++r) {
        for (const auto& e : block) PyList_SET_ITEM(list.ptr(), at++, e.ptr());
    }
    return at;
}

// The operation ("Measure", i) of the i-th readout: the small ones are made once and shared (a tuple
// of a text and an integer never changes).
inline py::object measure_op(py::handle measure, Py_ssize_t i) {
    constexpr Py_ssize_t kept = 256;
    static PyObject* made[kept] = {};  // kept for the life of the process
    if (i < kept && made[i]) return borrow(made[i]);
    py::object index = steal(PyLong_FromSsize_t(i));
    py::object op = tuple(measure, index);
    if (i < kept) made[i] = py::object(op).release().ptr();
    return op;
}

// An entry appended to an exact list that only this code holds.
inline void append(py::handle list, py::handle item) { check(PyList_Append(list.ptr(), item.ptr())); }
inline void append(py::handle list, py::object&& item) { check(PyList_Append(list.ptr(), item.ptr())); }

// `for item in lst:` over a list that caller code may change meanwhile: each item is owned while the
// body runs, and the length is read anew at every step, as the list iterator does.
template <class Body>
void for_each(py::handle lst, Body&& body) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lst.ptr()); ++i) {
        py::object item = borrow(PyList_GET_ITEM(lst.ptr(), i));
        body(item);
    }
}

// Whether the exact list or tuple `seq` holds the very items of the tuple `made` (pointers compared;
// no caller code runs).
inline bool same_items(py::handle seq, py::handle made) {
    const Py_ssize_t n = PyTuple_GET_SIZE(made.ptr());
    if (PySequence_Fast_GET_SIZE(seq.ptr()) != n) return false;
    PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (items[i] != PyTuple_GET_ITEM(made.ptr(), i)) return false;
    }
    return true;
}

// `obj[i]` for a small non-negative index; an exact tuple long enough is read directly.
inline py::object item_at(py::handle obj, Py_ssize_t i) {
    if (PyTuple_CheckExact(obj.ptr()) && i < PyTuple_GET_SIZE(obj.ptr())) return borrow(PyTuple_GET_ITEM(obj.ptr(), i));
    py::object index = steal(PyLong_FromSsize_t(i));
    return steal(PyObject_GetItem(obj.ptr(), index.ptr()));
}

// `obj[-1]`.
inline py::object last_item(py::handle obj) {
    static PyObject* minus_one = PyLong_FromLong(-1);  // kept for the life of the process
    return steal(PyObject_GetItem(obj.ptr(), minus_one));
}

// `func(**{name: value, ...})`, the keywords in the order given.
inline py::object call_kw(py::handle func, std::initializer_list<std::pair<const Name*, py::handle>> kw) {
    constexpr std::size_t most = 8;
    std::array<PyObject*, most> args{};
    py::object names = steal(PyTuple_New(static_cast<Py_ssize_t>(kw.size())));
    std::size_t i = 0;
    for (const auto& [name, value] : kw) {
        PyObject* key = name->ptr();
        Py_INCREF(key);
        PyTuple_SET_ITEM(names.ptr(), static_cast<Py_ssize_t>(i), key);
        args[i++] = value.ptr();
    }
    return steal(PyObject_Vectorcall(func.ptr(), args.data(), 0, names.ptr()));
}

// `func(**fixed, **extra)`: keyword arguments given by name, then the items of the dict `extra`
// (the builders collect `extra` beside parameters of the fixed names, so no name repeats).
inline py::object call_kw_extra(py::handle func, std::initializer_list<std::pair<const Name*, py::handle>> fixed,
                                py::handle extra) {
    py::object kw = steal(PyDict_New());
    for (const auto& [name, value] : fixed) check(PyDict_SetItem(kw.ptr(), name->ptr(), value.ptr()));
    check(PyDict_Update(kw.ptr(), extra.ptr()));
    py::object empty = steal(PyTuple_New(0));
    return steal(PyObject_Call(func.ptr(), empty.ptr(), kw.ptr()));
}

// The text form of `obj`, as str() gives it.
inline py::object text_of(py::handle obj) {
    if (PyUnicode_CheckExact(obj.ptr())) return borrow(obj);
    return steal(PyObject_Str(obj.ptr()));
}

// The texts `parts` (each exactly a str) joined into one new text.
inline py::object join(std::initializer_list<py::handle> parts) {
    Py_ssize_t length = 0;
    Py_UCS4 widest = 127;
    for (py::handle part : parts) {
        length += PyUnicode_GET_LENGTH(part.ptr());
        const Py_UCS4 most = PyUnicode_MAX_CHAR_VALUE(part.ptr());
        if (most > widest) widest = most;
    }
    py::object out = steal(PyUnicode_New(length, widest));
    Py_ssize_t at = 0;
    for (py::handle part : parts) {
        const Py_ssize_t n = PyUnicode_GET_LENGTH(part.ptr());
        if (widest == 127) {  // all ASCII: one byte per character throughout
            std::memcpy(static_cast<char*>(PyUnicode_DATA(out.ptr())) + at, PyUnicode_DATA(part.ptr()),
                        static_cast<std::size_t>(n));
        } else if (PyUnicode_CopyCharacters(out.ptr(), at, part.ptr(), 0, n) < 0) {
            velmora::throw_current();
        }
        at += n;
    }
    return out;
}

// A dict with the given items, in order.
inline py::object dict(std::initializer_list<std::pair<py::handle, py::handle>> items) {
    py::object d = steal(velmora::compat::dict_presized(static_cast<Py_ssize_t>(items.size())));
    for (const auto& [key, value] : items) check(PyDict_SetItem(d.ptr(), key.ptr(), value.ptr()));
    return d;
}

// `kernel.get(key)`, `kernel` looked up on `module` at the call.
inline py::object config_get(py::handle module, const Name& kernel, const Name& get, py::handle key) {
    py::object facade = global(module, kernel);
    py::object f = steal(PyObject_GetAttr(facade.ptr(), get.ptr()));
    return steal(PyObject_CallOneArg(f.ptr(), key.ptr()));
}

// The entries that close a circuit: ("Barrier", members), then (("Measure", i), q) for each qubit q
// of the readout list, i counting from 0.
inline void readout_tail(py::handle circuit, const Name& barrier, const Name& measure, py::handle members,
                         py::handle readout) {
    append(circuit, tuple(barrier, members));
    Py_ssize_t i = 0;
    for_each(readout, [&](py::handle q) { append(circuit, tuple(measure_op(measure, i++), q)); });
}

// The same entries as one new tuple, for the members and the readout qubits held in tuples.
inline py::object closing_entries(const Name& barrier, const Name& measure, py::handle members, py::handle read) {
    const Py_ssize_t n = PyTuple_GET_SIZE(read.ptr());
    py::object out = steal(PyTuple_New(n + 1));
    PyTuple_SET_ITEM(out.ptr(), 0, tuple(barrier, members).release().ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object entry = tuple(measure_op(measure, i), PyTuple_GET_ITEM(read.ptr(), i));
        PyTuple_SET_ITEM(out.ptr(), i + 1, entry.release().ptr());
    }
    return out;
}

}  // namespace experiment
