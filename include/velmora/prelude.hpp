// The handful of reference helpers every module uses: owning a new or borrowed reference, turning an
// interpreter status into an exception, and the common container operations with their errors.
#pragma once

#include <pybind11/pybind11.h>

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

// d[key] = value for an exact dict.
inline void set_item(PyObject* dict, PyObject* key, PyObject* value) { check(PyDict_SetItem(dict, key, value)); }

// isinstance(obj, cls), with whatever the check raises.
inline bool is_instance(py::handle obj, py::handle cls) { return check(PyObject_IsInstance(obj.ptr(), cls.ptr())) != 0; }

// A new tuple holding the items of `seq` as they are now: a safe thing to walk while caller code
// runs (a list can be emptied under a raw item pointer; the tuple cannot).
inline py::tuple snapshot(py::handle seq) {
    return py::reinterpret_steal<py::tuple>(steal(PySequence_Tuple(seq.ptr())).release());
}

}  // namespace velmora
