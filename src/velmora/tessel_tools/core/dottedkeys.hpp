// Reading and writing a configuration container by dotted key, as the constraint holders do:
//
//     def get(key, default=None):
//         node = container
//         for level in key.split(delimiter):
//             try:
//                 node = node[level]
//             except KeyError:
//                 return default
//             except TypeError:
//                 node = node.get(level)
//         return node
//
//     def _set(key, value, check=True):
//         parts = key.rsplit(delimiter, maxsplit=1)
//         node, leaf = (self.get(parts[0]), parts[1]) if len(parts) == 2 else (container, key)
//         assert node is not None, f"key '{key}' not exist !"
//         if check and is_equal(value, node.get(leaf)):
//             return False
//         try:
//             node[leaf] = value
//         except TypeError:
//             node.set(leaf, value)
//         return True
//
// Exact texts are split once per key and kept (keylevels.hpp); anything else is split with its own
// methods.
#pragma once

#include <velmora/velmora.hpp>

#include <utility>

#include "keylevels.hpp"

namespace velmora::tools {
namespace py = pybind11;

class DottedKeys {
public:
    // `key.rsplit(sep, maxsplit=1)`: the parent part (and the leaf into `*leaf`) when there are two
    // parts, else null.
    py::object split_parent(py::handle key, py::handle sep, py::object* leaf) {
        if (KeyLevels::applies(key, sep)) {
            auto [parent, last] = levels_.parent(key, sep);
            if (leaf) *leaf = std::move(last);
            return std::move(parent);
        }
        PyObject* argv[] = {key.ptr(), sep.ptr(), one().ptr()};
        py::tuple kwnames = py::make_tuple(py::handle(names().maxsplit));
        py::object parts = steal(PyObject_VectorcallMethod(names().rsplit.ptr(), argv, 2, kwnames.ptr()));
        const Py_ssize_t count = PyObject_Length(parts.ptr());
        if (count < 0) throw_current();
        if (count != 2) return py::object();
        if (leaf) *leaf = get_item(parts, py::int_(1));
        return get_item(parts, py::int_(0));
    }

    // One level down: node[level], or node.get(level) where indexing raises TypeError; null where
    // the level is missing (KeyError).
    static py::object descend(py::handle node, py::handle level) {
        if (PyDict_CheckExact(node.ptr())) {
            PyObject* v = PyDict_GetItemWithError(node.ptr(), level.ptr());
            if (v) return borrow(v);
            if (PyErr_Occurred()) throw_current();
            return py::object();
        }
        PyObject* v = PyObject_GetItem(node.ptr(), level.ptr());
        if (v) return steal(v);
        if (PyErr_ExceptionMatches(PyExc_KeyError)) {
            PyErr_Clear();
            return py::object();
        }
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw_current();
        py::error_already_set e;
        HandlingScope scope(e);
        return call_method(node, names().get, level);
    }

    // get(key, default) over `container`, levels joined by `sep`.
    py::object read(py::handle container, py::handle sep, py::handle key, py::handle dflt) {
        py::object node = borrow(container);
        if (KeyLevels::applies(key, sep)) {
            py::object levels = levels_.split(key, sep);
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(levels.ptr()); ++i) {
                node = descend(node, PyTuple_GET_ITEM(levels.ptr(), i));
                if (!node) return borrow(dflt);
            }
            return node;
        }
        py::object levels = call_method(key, names().split, sep);
        py::object it = steal(PyObject_GetIter(levels.ptr()));
        while (PyObject* item = PyIter_Next(it.ptr())) {
            py::object level = steal(item);
            node = descend(node, level);
            if (!node) return borrow(dflt);
        }
        if (PyErr_Occurred()) throw_current();
        return node;
    }

    // _set(key, value, check) over `container`; `get_parent(parent_key)` reads the parent node (the
    // holder's own `get`), `is_equal` compares the new value with the stored one.
    template <class GetParent>
    bool write(py::handle container, py::handle sep, py::handle key, py::handle value, bool checked,
               py::handle is_equal, GetParent&& get_parent) {
        return write_in([&] { return borrow(container); }, sep, key, value, checked,
                        [&](py::handle a, py::handle b) { return truthy(is_equal(a, b)); },
                        std::forward<GetParent>(get_parent));
    }

    // The same, with the container read by `root()` only for a key without a parent, and the values
    // compared by `same(value, stored)` only when `checked`.
    template <class Root, class Same, class GetParent>
    bool write_in(Root&& root, py::handle sep, py::handle key, py::handle value, bool checked, Same&& same,
                  GetParent&& get_parent) {
        py::object leaf;
        py::object node;
        if (py::object parent = split_parent(key, sep, &leaf)) {
            node = get_parent(parent);
        } else {
            node = root();
            leaf = borrow(key);
        }
        if (node.is_none() && assertions_enabled()) missing_parent(key);
        if (checked) {
            py::object stored;
            if (PyDict_CheckExact(node.ptr())) {
                PyObject* v = PyDict_GetItemWithError(node.ptr(), leaf.ptr());
                if (!v && PyErr_Occurred()) throw_current();
                stored = borrow(v ? v : Py_None);
            } else {
                stored = call_method(node, names().get, leaf);
            }
            if (same(value, stored)) return false;
        }
        if (PyObject_SetItem(node.ptr(), leaf.ptr(), value.ptr()) == 0) return true;
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw_current();
        py::error_already_set e;
        HandlingScope scope(e);
        call_method(node, names().set, leaf, value);
        return true;
    }

private:
    struct Names {
        Name get{"get"}, set{"set"}, split{"split"}, rsplit{"rsplit"}, maxsplit{"maxsplit"};
    };
    static const Names& names() { return once<Names>(); }

    static const py::int_& one() {
        static const py::int_& value = *new py::int_(1);  // kept for the life of the process
        return value;
    }

    [[noreturn]] static void missing_parent(py::handle key) {
        py::object text = steal(PyObject_Format(key.ptr(), nullptr));
        py::object message = steal(PyUnicode_FromFormat("key '%U' not exist !", text.ptr()));
        PyErr_SetObject(PyExc_AssertionError, message.ptr());
        throw_current();
    }

    KeyLevels levels_;
};

}  // namespace velmora::tools
