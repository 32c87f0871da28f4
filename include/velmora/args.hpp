// Argument handling with the interpreter's own messages: positional and keyword matching, exact
// type checks, float conversion and declared-result checks.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>

#include "errors.hpp"

namespace velmora {
namespace py = pybind11;

namespace detail {

inline PyObject* intern(const char* s) {
    PyObject* o = PyUnicode_InternFromString(s);
    if (!o) throw_current();
    return o;  // kept for the life of the process
}

[[noreturn]] inline void raise_count(const char* func, bool exact, Py_ssize_t num_min, Py_ssize_t num_max,
                                     Py_ssize_t found) {
    Py_ssize_t expected = found < num_min ? num_min : num_max;
    const char* more_or_less = exact ? "exactly" : (found < num_min ? "at least" : "at most");
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", func, more_or_less,
                 expected, expected == 1 ? "" : "s", found);
    throw_current();
}

}  // namespace detail

// The parameter list of a function: `names` in order, the first `required` without default, and
// only the first `positional` of them accepted by position (the rest are keyword-only). With
// `varargs`, any further positional arguments are collected as `*args` (see Call::varargs); with
// `varkw`, keywords that name no parameter are collected as `**kwargs` (see Call::varkw).
template <std::size_t N>
struct Signature {
    const char* func;
    std::array<const char*, N> names;
    Py_ssize_t required = static_cast<Py_ssize_t>(N);
    Py_ssize_t positional = static_cast<Py_ssize_t>(N);
    bool varargs = false;
    bool varkw = false;
    mutable std::array<PyObject*, N> keys{};  // interned names, made on first use, kept for good

    PyObject* key(std::size_t i) const {
        if (!keys[i]) keys[i] = detail::intern(names[i]);
        return keys[i];
    }
};


// The arguments of one call through the vectorcall protocol, as the interpreter hands them over.
struct Call {
    PyObject* self;            // the module (functions) or the instance (methods)
    PyObject* const* args;     // positional arguments, followed by keyword values
    Py_ssize_t nargs;
    PyObject* kwnames;         // tuple of keyword names, or null

    // Matches the call against `sig`. Slot i holds the argument for parameter i, or a null handle
    // when it was not given (the caller applies the default). Raises the interpreter's TypeErrors.
    template <std::size_t N>
    std::array<py::handle, N> parse(const Signature<N>& sig) const {
        std::array<py::handle, N> out{};
        const Py_ssize_t min_positional = sig.required < sig.positional ? sig.required : sig.positional;
        const bool exact = !sig.varargs && min_positional == sig.positional;
        if (nargs > sig.positional && !sig.varargs)
            detail::raise_count(sig.func, exact, min_positional, sig.positional, nargs);
        const Py_ssize_t named = nargs < sig.positional ? nargs : sig.positional;
        for (Py_ssize_t i = 0; i < named; ++i) out[i] = args[i];
        const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            const Py_ssize_t found = find(sig, key);
            if (found < 0) {
                if (sig.varkw) continue;
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.func, key);
                throw_current();
            }
            if (out[found]) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", sig.func, key);
                throw_current();
            }
            out[found] = args[nargs + k];
        }
        for (Py_ssize_t i = 0; i < sig.required; ++i) {
            if (out[i]) continue;
            if (i < sig.positional) detail::raise_count(sig.func, exact, min_positional, sig.positional, i);
            PyErr_Format(PyExc_TypeError, "%s() needs keyword-only argument %s", sig.func, sig.names[i]);
            throw_current();
        }
        return out;
    }

    // The keywords of a `varkw` signature that name no parameter, as `**kwargs` holds them (a new
    // dict, in call order).
    template <std::size_t N>
    py::dict varkw(const Signature<N>& sig) const {
        py::dict out;
        const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            if (find(sig, key) >= 0) continue;
            if (PyDict_SetItem(out.ptr(), key, args[nargs + k]) < 0) throw_current();
        }
        return out;
    }

    // The positional arguments past the named ones of a `varargs` signature, as `*args` holds them.
    template <std::size_t N>
    py::tuple varargs(const Signature<N>& sig) const {
        const Py_ssize_t extra = nargs > sig.positional ? nargs - sig.positional : 0;
        py::tuple out(extra);
        for (Py_ssize_t i = 0; i < extra; ++i) out[i] = py::reinterpret_borrow<py::object>(args[sig.positional + i]);
        return out;
    }

private:
    // The parameter that keyword `key` names, or -1. Parameter names are interned, so an interned
    // key that is not one of them by identity is none of them.
    template <std::size_t N>
    static Py_ssize_t find(const Signature<N>& sig, PyObject* key) {
        const Py_ssize_t n = static_cast<Py_ssize_t>(N);
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (key == sig.key(i)) return i;
        }
        if (PyUnicode_CHECK_INTERNED(key)) return -1;
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (PyUnicode_Compare(key, sig.key(i)) == 0) return i;
            if (PyErr_Occurred()) throw_current();
        }
        return -1;
    }
};

// "Argument 'name' has incorrect type (expected T, got U)" unless `obj` is exactly of `type`
// (a subclass is refused, and so is a bool where an int is declared). None passes only when allowed.
inline void check_type(py::handle obj, PyTypeObject* type, const char* name, bool none_allowed = false) {
    if (Py_TYPE(obj.ptr()) == type) return;
    if (none_allowed && obj.is_none()) return;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name,
                 type->tp_name, Py_TYPE(obj.ptr())->tp_name);
    throw_current();
}

// A declared result type: "Expected T, got U" unless `obj` is exactly of `type` or None.
inline py::object check_result(py::object obj, PyTypeObject* type) {
    if (Py_TYPE(obj.ptr()) == type || obj.is_none()) return obj;
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", type->tp_name, Py_TYPE(obj.ptr())->tp_name);
    throw_current();
}

// A plain C double parameter, converted with the interpreter's float conversion (__float__, then
// __index__), with its error for anything else.
inline double as_double(py::handle obj) {
    if (PyFloat_CheckExact(obj.ptr())) return PyFloat_AS_DOUBLE(obj.ptr());
    double v = PyFloat_AsDouble(obj.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw_current();
    return v;
}

// The truth value of an object, as `if obj:` computes it.
inline bool truthy(py::handle obj) {
    int r = PyObject_IsTrue(obj.ptr());
    if (r < 0) throw_current();
    return r != 0;
}

}  // namespace velmora
