// The levels of dotted keys, kept per key: a configuration is read and written through the same few
// hundred keys over and over, so each key is split once, its levels interned (their hashes cached,
// the interpreter's attribute cache hit by them), and later uses of the key cost one dict lookup.
// Splitting is a function of the key's and the separator's text alone, so a kept answer is always
// the answer; only exact texts are kept, and the store is emptied when it grows large.
#pragma once

#include <velmora/velmora.hpp>

#include <memory>
#include <utility>
#include <vector>

namespace velmora::tools {
namespace py = pybind11;

class KeyLevels {
public:
    // Whether the levels of `key` at `sep` are known here: both exact texts, the separator not empty.
    static bool applies(py::handle key, py::handle sep) {
        return PyUnicode_CheckExact(key.ptr()) && PyUnicode_CheckExact(sep.ptr()) && PyUnicode_GET_LENGTH(sep.ptr()) > 0;
    }

    // key.split(sep), as a tuple of interned texts (see applies()).
    py::object split(py::handle key, py::handle sep) {
        const std::shared_ptr<Store> store = store_for(sep);
        if (PyObject* known = lookup(store->splits, key)) return borrow(known);
        py::object parts = steal(PyUnicode_Split(key.ptr(), sep.ptr(), -1));
        const Py_ssize_t n = PyList_GET_SIZE(parts.ptr());
        py::object out = steal(PyTuple_New(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* part = PyList_GET_ITEM(parts.ptr(), i);
            Py_INCREF(part);
            PyUnicode_InternInPlace(&part);
            PyTuple_SET_ITEM(out.ptr(), i, part);
        }
        keep(store->splits, key, out);
        return out;
    }

    // key.rsplit(sep, maxsplit=1): (parent, leaf) when `key` holds `sep`, else (null, null).
    std::pair<py::object, py::object> parent(py::handle key, py::handle sep) {
        const std::shared_ptr<Store> store = store_for(sep);
        PyObject* known = lookup(store->parents, key);
        if (!known) {
            const Py_ssize_t n = PyUnicode_GET_LENGTH(key.ptr());
            const Py_ssize_t at = PyUnicode_Find(key.ptr(), sep.ptr(), 0, n, -1);
            if (at == -2) throw_current();
            py::object answer = py::none();
            if (at >= 0) {
                PyObject* head = PyUnicode_Substring(key.ptr(), 0, at);
                if (!head) throw_current();
                PyUnicode_InternInPlace(&head);
                py::object parent = steal(head);
                PyObject* tail = PyUnicode_Substring(key.ptr(), at + PyUnicode_GET_LENGTH(sep.ptr()), n);
                if (!tail) throw_current();
                PyUnicode_InternInPlace(&tail);
                answer = py::make_tuple(parent, steal(tail));
            }
            keep(store->parents, key, answer);
            known = answer.ptr();
        }
        if (known == Py_None) return {py::object(), py::object()};
        return {borrow(PyTuple_GET_ITEM(known, 0)), borrow(PyTuple_GET_ITEM(known, 1))};
    }

private:
    static constexpr Py_ssize_t kLimit = 1 << 14;

    struct Store {
        py::object sep;
        py::dict splits, parents;
    };

    // The store of `sep`, shared with the caller: any allocation the caller makes may run the cycle
    // collector, and a finalizer run by it may use new separators, which drops old stores or moves
    // them, so a plain reference into `stores_` could end up at another separator's store or at freed
    // memory.
    std::shared_ptr<Store> store_for(py::handle sep) {
        for (const auto& s : stores_) {
            if (s->sep.ptr() == sep.ptr() || velmora::compat::text_equal(s->sep.ptr(), sep.ptr())) return s;
        }
        if (stores_.size() >= 8) stores_.erase(stores_.begin());
        stores_.push_back(std::make_shared<Store>(Store{borrow(sep), py::dict(), py::dict()}));
        return stores_.back();
    }

    static PyObject* lookup(const py::dict& d, py::handle key) {
        PyObject* v = PyDict_GetItemWithError(d.ptr(), key.ptr());
        if (!v && PyErr_Occurred()) throw_current();
        return v;
    }

    static void keep(const py::dict& d, py::handle key, py::handle value) {
        if (PyDict_GET_SIZE(d.ptr()) >= kLimit) PyDict_Clear(d.ptr());
        check(PyDict_SetItem(d.ptr(), key.ptr(), value.ptr()));
    }

    std::vector<std::shared_ptr<Store>> stores_;
};

}  // namespace velmora::tools
