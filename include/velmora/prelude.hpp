// The handful of reference helpers every module uses: owning a new or borrowed reference, turning an
// interpreter status into an exception, and the common object, call and container operations with
// the interpreter's own errors. Each name has one meaning in every module: `invoke` calls a callable,
// `call_method` calls a method of an object, `attr` reads an attribute.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "compat.hpp"
#include "errors.hpp"

namespace velmora {
namespace py = pybind11;

// Owns a new reference; a null one means the interpreter has an error set, which is thrown.
inline py::object steal(PyObject* o) {
    if (!o) throw_current();
    return py::reinterpret_steal<py::object>(o);
}

// Owns a borrowed reference (a new strong reference to it), so that caller code run meanwhile
// cannot free it. Use it before calling out with anything read from a container.
inline py::object borrow(PyObject* o) { return py::reinterpret_borrow<py::object>(o); }
inline py::object borrow(py::handle h) { return py::reinterpret_borrow<py::object>(h); }

// Throws the interpreter's error when a C-API status says one is set (a negative result).
inline int check(int status) {
    if (status < 0) throw_current();
    return status;
}

// `obj[key]`; an exact dict is read directly, and a key it lacks goes the general way for the
// interpreter's KeyError (or __missing__ of nothing: an exact dict has none).
inline py::object get_item(py::handle obj, py::handle key) {
    if (PyDict_CheckExact(obj.ptr())) {
        PyObject* v = PyDict_GetItemWithError(obj.ptr(), key.ptr());
        if (v) return borrow(v);
        if (PyErr_Occurred()) throw_current();
    }
    return steal(PyObject_GetItem(obj.ptr(), key.ptr()));
}

// `obj[key] = value`; an exact dict is written directly.
inline void set_item(py::handle obj, py::handle key, py::handle value) {
    if (PyDict_CheckExact(obj.ptr())) check(PyDict_SetItem(obj.ptr(), key.ptr(), value.ptr()));
    else check(PyObject_SetItem(obj.ptr(), key.ptr(), value.ptr()));
}

// `item in container`.
inline bool contains(py::handle container, py::handle item) {
    return check(PySequence_Contains(container.ptr(), item.ptr())) != 0;
}

// isinstance(obj, cls), with whatever the check raises.
inline bool is_instance(py::handle obj, py::handle cls) {
    return check(PyObject_IsInstance(obj.ptr(), cls.ptr())) != 0;
}

// `a <op> b` (op: Py_EQ, Py_NE, Py_LT, ...) as the interpreter evaluates it: the result object, which
// need not be a bool (a NumPy array, an SQL condition).
inline py::object compare(py::handle a, py::handle b, int op) {
    return steal(PyObject_RichCompare(a.ptr(), b.ptr(), op));
}

// `if a == b:` (the result's truth value; no shortcut for identical objects).
inline bool equal(py::handle a, py::handle b) {
    return check(PyObject_IsTrue(compare(a, b, Py_EQ).ptr())) != 0;
}

// `obj.name`.
inline py::object attr(py::handle obj, py::handle name) { return steal(PyObject_GetAttr(obj.ptr(), name.ptr())); }

// `obj.name = value`.
inline void set_attr(py::handle obj, py::handle name, py::handle value) {
    check(PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()));
}

// `f(args...)`: a call of the callable `f` through the vectorcall protocol.
template <class... Args>
py::object invoke(py::handle f, const Args&... args) {
    PyObject* argv[] = {nullptr, py::handle(args).ptr()...};  // argv[0]: the room a bound method may use
    return steal(PyObject_Vectorcall(f.ptr(), argv + 1, sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// `obj.name(args...)`: a call of the method `name` of `obj`, without making a bound method.
template <class... Args>
py::object call_method(py::handle obj, py::handle name, const Args&... args) {
    PyObject* argv[] = {obj.ptr(), py::handle(args).ptr()...};
    return steal(PyObject_VectorcallMethod(name.ptr(), argv, (1 + sizeof...(Args)) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                           nullptr));
}

// `obj.name(args..., key=value)`.
template <class... Args>
py::object call_method_kw(py::handle obj, py::handle name, py::handle key, py::handle value, const Args&... args) {
    PyObject* argv[] = {obj.ptr(), py::handle(args).ptr()..., value.ptr()};
    py::tuple kwnames = py::make_tuple(key);
    return steal(PyObject_VectorcallMethod(name.ptr(), argv, 1 + sizeof...(Args), kwnames.ptr()));
}

// `value == text` for an exact text `text` (an interned name): an exact str is compared directly;
// anything else, a str subclass with an equality of its own included, through `==`.
inline bool is_text(py::handle value, py::handle text) {
    if (PyUnicode_CheckExact(value.ptr())) return compat::text_equal(value.ptr(), text.ptr());
    return equal(value, text);
}

// A new tuple holding the items of `seq` as they are now: a safe thing to walk while caller code
// runs (a list can be emptied under a raw item pointer; the tuple cannot).
inline py::tuple snapshot(py::handle seq) {
    return py::reinterpret_steal<py::tuple>(steal(PySequence_Tuple(seq.ptr())).release());
}

// The UTF-8 bytes of a str.
inline std::string utf8(py::handle text) {
    Py_ssize_t size = 0;
    const char* s = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!s) throw_current();
    return std::string(s, static_cast<std::size_t>(size));
}

}  // namespace velmora
