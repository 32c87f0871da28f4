// Pieces shared by the constraint holders' modules: walking an iterable as a for statement does,
// telling an instance that still uses its class's own C++ method, and the text of the warning for
// dependencies without a value. (Calls of methods through an instance, as Python code makes them, are
// the binding layer's `call_method`.)
#pragma once

#include <velmora/velmora.hpp>

#include <string>

#include "signalsend.hpp"

namespace velmora::tools {
namespace py = pybind11;

// `for item in iterable: body(item)`.
template <class Body>
void for_each(py::handle iterable, Body&& body) {
    py::object it = steal(PyObject_GetIter(iterable.ptr()));
    while (PyObject* item = PyIter_Next(it.ptr())) {
        py::object held = steal(item);
        body(held);
    }
    if (PyErr_Occurred()) throw_current();
}

// Whether `obj.<name>` finds `mine`, the class's own function: not overridden by a subclass, nor
// hidden by an instance attribute of that name.
inline bool uses_own(py::handle obj, const Name& name, PyObject* mine) {
    if (compat::type_lookup(Py_TYPE(obj.ptr()), name.ptr()) != mine) return false;
    PyObject** dictptr = compat::instance_dict_ptr(obj.ptr());
    if (!dictptr || !*dictptr) return true;
    // Owned while looked up: a key's __eq__ may replace the instance's __dict__ and free this one.
    py::object dict = borrow(*dictptr);
    PyObject* shadow = PyDict_GetItemWithError(dict.ptr(), name.ptr());
    if (!shadow && PyErr_Occurred()) throw_current();
    return shadow == nullptr;
}

// The function `name` that the class `cls` defines, kept for the life of the process.
inline PyObject* class_member(py::handle cls, const char* name) {
    PyObject* f = PyDict_GetItemString(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict, name);
    if (!f) raise(PyExc_RuntimeError, std::string("the class lacks ") + name);
    Py_INCREF(f);
    return f;
}

// "k1 is v1, k2 is v2": every dependency key with its value, both in their text form.
inline py::object dependency_text(const py::list& keys, const py::list& values) {
    py::list parts;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.ptr()); ++i) {
        py::object k = steal(PyObject_Format(PyList_GET_ITEM(keys.ptr(), i), nullptr));
        py::object v = steal(PyObject_Format(PyList_GET_ITEM(values.ptr(), i), nullptr));
        parts.append(steal(PyUnicode_FromFormat("%U is %U", k.ptr(), v.ptr())));
    }
    py::str comma(", ");
    return steal(PyUnicode_Join(comma.ptr(), parts.ptr()));
}

// Reads each key of `deps` with `read(key)`: the keys and values in order, and whether a value is
// None (told by identity: values such as arrays have no single truth value).
template <class Read>
bool read_dependencies(py::handle deps, py::list& keys, py::list& values, Read&& read) {
    bool missing = false;
    for_each(deps, [&](py::handle key) {
        py::object value = read(key);
        missing = missing || value.is_none();
        keys.append(key);
        values.append(value);
    });
    return missing;
}

// What both holders' private `__init_cons` does: one receiver per item, made by the module's
// `_subscrib(deps, func, target, self)` and connected on `self.sig` for every key of its deps; then,
// with `init` true, every distinct dependency key handed to `announce`. Answers the receivers.
template <class Announce>
py::list wire(PyObject* module, py::handle self, py::handle constrains, py::handle init, SignalSender& signals,
              Announce&& announce) {
    static const Name subscrib("_subscrib"), sig("sig");
    py::list subscribers;
    for_each(constrains, [&](py::handle item) {
        auto [deps, func, target] = unpack<3>(item);
        py::object receiver = global(module, subscrib)(deps, func, target, self);
        subscribers.append(receiver);
        for_each(deps, [&](py::handle key) { signals.connect(attr(self, sig), receiver, key); });
    });
    if (init && !truthy(init)) return subscribers;
    py::object keys = steal(PySet_New(nullptr));
    for_each(constrains, [&](py::handle item) {
        auto [deps, func, target] = unpack<3>(item);
        for_each(deps, [&](py::handle key) { check(PySet_Add(keys.ptr(), key.ptr())); });
    });
    for (py::handle key : snapshot(keys)) announce(key);
    return subscribers;
}

}  // namespace velmora::tools
