// Path arguments as the operating system sees them.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "errors.hpp"

namespace velmora {
namespace py = pybind11;

// The file-system form of a path argument (str, bytes or os.PathLike), converted as the `os`
// functions convert it: a path with a NUL byte in it raises ValueError("embedded null byte")
// instead of being cut short at the NUL by the C calls, and anything else raises the TypeError
// "expected str, bytes or os.PathLike object, not ...".
inline std::string fs_path(py::handle path) {
    PyObject* bytes = nullptr;
    if (!PyUnicode_FSConverter(path.ptr(), &bytes)) throw_current();
    std::string out(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
    Py_DECREF(bytes);
    return out;
}

// Whether `obj` is a path argument (str, bytes or os.PathLike) rather than, say, an open file.
inline bool is_path_like(py::handle obj) {
    PyObject* o = obj.ptr();
    if (PyUnicode_Check(o) || PyBytes_Check(o)) return true;
    static PyObject* const fspath = PyUnicode_InternFromString("__fspath__");
    if (!fspath) throw_current();
    return PyObject_HasAttr(reinterpret_cast<PyObject*>(Py_TYPE(o)), fspath) != 0;
}

}  // namespace velmora
