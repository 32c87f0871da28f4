// Statements of the interpreter done from C++, with its own semantics and messages:
//
//     auto [a, b, c] = velmora::unpack<3>(value);          // a, b, c = value
//     auto [first, rest] = velmora::unpack_star<1>(value); // first, *rest = value
//     velmora::for_items(mapping, [&](py::handle k, py::handle v) { ... });  // for k, v in mapping.items(): ...
//     velmora::with(lock, [&] { ... });                    // with lock: ...
//     velmora::with(manager, [&](py::object as) { ... });  // with manager as as: ...
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <type_traits>
#include <utility>

#include "args.hpp"
#include "compat.hpp"
#include "errors.hpp"

namespace velmora {
namespace py = pybind11;

namespace detail {

// The first N items of `v` taken from its iterator, which is returned for the rest: the
// interpreter's TypeError for a non-iterable, and its ValueError for fewer than N items ("at least"
// for a starred target).
template <std::size_t N>
py::object unpack_first(PyObject* v, std::array<py::object, N>& out, bool starred) {
    py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(v));
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(v)->tp_iter == nullptr && !PySequence_Check(v)) {
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(v)->tp_name);
        }
        throw_current();
    }
    for (std::size_t i = 0; i < N; ++i) {
        PyObject* item = PyIter_Next(it.ptr());
        if (!item) {
            if (!PyErr_Occurred()) {
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %s%d, got %d)",
                             starred ? "at least " : "", static_cast<int>(N), static_cast<int>(i));
            }
            throw_current();
        }
        out[i] = py::reinterpret_steal<py::object>(item);
    }
    return it;
}

}  // namespace detail

// `a, b, ... = value` for N targets: exact tuples and lists of length N are taken apart directly,
// anything else is iterated, with the interpreter's TypeError for a non-iterable and its
// ValueErrors for too few or too many items.
template <std::size_t N>
std::array<py::object, N> unpack(py::handle value) {
    static_assert(N > 0, "unpack needs at least one target");
    std::array<py::object, N> out;
    PyObject* v = value.ptr();
    const Py_ssize_t n = static_cast<Py_ssize_t>(N);
    if ((PyTuple_CheckExact(v) && PyTuple_GET_SIZE(v) == n) || (PyList_CheckExact(v) && PyList_GET_SIZE(v) == n)) {
        PyObject** items = PyTuple_CheckExact(v) ? &PyTuple_GET_ITEM(v, 0) : &PyList_GET_ITEM(v, 0);
        for (std::size_t i = 0; i < N; ++i) out[i] = py::reinterpret_borrow<py::object>(items[i]);
        return out;
    }
    py::object it = detail::unpack_first(v, out, false);
    PyObject* extra = PyIter_Next(it.ptr());
    if (!extra) {
        if (PyErr_Occurred()) throw_current();
        return out;
    }
    Py_DECREF(extra);
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %d)", static_cast<int>(N));
    throw_current();
}

// `a, b, *rest = value` for N leading targets: the first N items, and a new list of the others.
// The interpreter's TypeError for a non-iterable, and its ValueError when there are fewer than N.
template <std::size_t N>
std::pair<std::array<py::object, N>, py::list> unpack_star(py::handle value) {
    std::pair<std::array<py::object, N>, py::list> out;
    PyObject* v = value.ptr();
    const Py_ssize_t n = static_cast<Py_ssize_t>(N);
    if ((PyTuple_CheckExact(v) && PyTuple_GET_SIZE(v) >= n) || (PyList_CheckExact(v) && PyList_GET_SIZE(v) >= n)) {
        const bool is_tuple = PyTuple_CheckExact(v);
        const Py_ssize_t size = is_tuple ? PyTuple_GET_SIZE(v) : PyList_GET_SIZE(v);
        for (std::size_t i = 0; i < N; ++i) {
            out.first[i] = py::reinterpret_borrow<py::object>(is_tuple ? PyTuple_GET_ITEM(v, i) : PyList_GET_ITEM(v, i));
        }
        PyObject* rest = is_tuple ? PyTuple_GetSlice(v, n, size) : PyList_GetSlice(v, n, size);
        if (!rest) throw_current();
        py::object held = py::reinterpret_steal<py::object>(rest);
        if (is_tuple) {
            PyObject* as_list = PySequence_List(rest);
            if (!as_list) throw_current();
            held = py::reinterpret_steal<py::object>(as_list);
        }
        out.second = py::reinterpret_steal<py::list>(held.release());
        return out;
    }
    py::object it = detail::unpack_first(v, out.first, true);
    PyObject* rest = PySequence_List(it.ptr());
    if (!rest) throw_current();
    out.second = py::reinterpret_steal<py::list>(rest);
    return out;
}

// `for key, value in mapping.items(): body(key, value)`: each pair is unpacked as the statement
// unpacks it, and the pair is held while the body runs, so caller code that changes the mapping or
// the list its items() answered (the body's own calls, a key's __eq__) cannot free what is in use.
// An exact dict is walked directly, failing as its items() view does when the body changes it.
template <class Body>
void for_items(py::handle mapping, Body&& body) {
    PyObject* d = mapping.ptr();
    if (PyDict_CheckExact(d)) {
        const Py_ssize_t size = PyDict_GET_SIZE(d);
        Py_ssize_t pos = 0, left = size;
        PyObject *k, *v;
        while (PyDict_Next(d, &pos, &k, &v)) {
            if (left-- == 0) {
                PyErr_SetString(PyExc_RuntimeError, "dictionary keys changed during iteration");
                throw_current();
            }
            py::object key = py::reinterpret_borrow<py::object>(k), value = py::reinterpret_borrow<py::object>(v);
            body(key, value);
            if (PyDict_GET_SIZE(d) != size) {
                PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
                throw_current();
            }
        }
        return;
    }
    static PyObject* const items_name = detail::intern("items");
    py::object items = py::reinterpret_steal<py::object>(PyObject_CallMethodNoArgs(d, items_name));
    if (!items) throw_current();
    py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(items.ptr()));
    if (!it) throw_current();
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        py::object entry = py::reinterpret_steal<py::object>(raw);
        auto [key, value] = unpack<2>(entry);
        body(key, value);
    }
    if (PyErr_Occurred()) throw_current();
}

namespace detail {

// A special method looked up on the type and bound to `obj`, as the interpreter does for `with`;
// a null object when the type has none.
inline py::object lookup_special(py::handle obj, PyObject* name) {
    PyObject* attr = compat::type_lookup(Py_TYPE(obj.ptr()), name);  // borrowed
    if (!attr) return py::object();
    descrgetfunc get = Py_TYPE(attr)->tp_descr_get;
    if (!get) return py::reinterpret_borrow<py::object>(attr);
    PyObject* bound = get(attr, obj.ptr(), reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())));
    if (!bound) throw_current();
    return py::reinterpret_steal<py::object>(bound);
}

// __exit__(type, value, traceback) of a `with` whose body raised `e`; whether it swallows `e`.
inline bool exit_swallows(const py::object& exit, const py::error_already_set& e) {
    HandlingScope scope(e);
    py::handle value = e.value();
    py::object tb = e.trace() ? py::reinterpret_borrow<py::object>(e.trace())
                              : py::reinterpret_steal<py::object>(PyException_GetTraceback(value.ptr()));
    return truthy(exit(py::type::handle_of(value), value, tb ? tb : py::none()));
}

}  // namespace detail

// `with manager: body()` (or `with manager as x: body(x)` when the body takes the entered value):
// __exit__ runs with (None, None, None) after a normal end, and with the exception's type, value
// and traceback when the body raises anything, BaseException-only errors included; a true answer
// from __exit__ swallows the exception, as the statement does. An error raised by __exit__ itself
// has the body's exception as its context.
template <class Body>
void with(py::handle manager, Body&& body) {
    static PyObject* const enter_name = detail::intern("__enter__");
    static PyObject* const exit_name = detail::intern("__exit__");
    const char* type_name = Py_TYPE(manager.ptr())->tp_name;
    py::object enter = detail::lookup_special(manager, enter_name);
    if (!enter) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the context manager protocol", type_name);
        throw_current();
    }
    py::object exit = detail::lookup_special(manager, exit_name);
    if (!exit) {
        PyErr_Format(PyExc_TypeError,
                     "'%.200s' object does not support the context manager protocol (missed __exit__ method)",
                     type_name);
        throw_current();
    }
    py::object entered = enter();
    try {
        if constexpr (std::is_invocable_v<Body&, py::object>) {
            body(std::move(entered));
        } else {
            entered = py::object();
            body();
        }
    } catch (py::error_already_set& e) {
        if (detail::exit_swallows(exit, e)) return;
        throw;
    } catch (...) {
        set_error_from_current_exception();
        py::error_already_set e;
        if (detail::exit_swallows(exit, e)) return;
        throw e;
    }
    exit(py::none(), py::none(), py::none());
}

}  // namespace velmora
