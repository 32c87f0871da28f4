// The chaining converter of a notation module: a fixed table from (source, target) notation names
// to a path of notations, each step carried out by the module function named a + "2" + b. Each
// step's function is looked up in the module's namespace when the step is reached, so a patched
// converter takes effect; the module's own converters are run directly.
#pragma once

#include <velmora/velmora.hpp>

#include <cstddef>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace gatemap {

namespace py = pybind11;

// A new tuple of the given objects.
template <class... Items>
py::object tuple_of(const Items&... items) {
    return velmora::steal(PyTuple_Pack(sizeof...(Items), py::handle(items).ptr()...));
}

// tuple(items[start:]) of an exact list or tuple.
inline py::object tail_tuple(PyObject* items, Py_ssize_t start) {
    if (PyTuple_CheckExact(items)) return velmora::steal(PyTuple_GetSlice(items, start, PyTuple_GET_SIZE(items)));
    const Py_ssize_t n = PyList_GET_SIZE(items) - start;
    py::object out = velmora::steal(PyTuple_New(n > 0 ? n : 0));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyList_GET_ITEM(items, start + i);
        Py_INCREF(item);
        PyTuple_SET_ITEM(out.ptr(), i, item);
    }
    return out;
}

// (head, *items): a new tuple, with the interpreter's error when `items` is not iterable.
inline py::object prepend(py::handle head, py::handle items) {
    PyObject* s = items.ptr();
    if (PyTuple_CheckExact(s) || PyList_CheckExact(s)) {
        const bool tuple = PyTuple_CheckExact(s);
        const Py_ssize_t n = tuple ? PyTuple_GET_SIZE(s) : PyList_GET_SIZE(s);
        py::object out = velmora::steal(PyTuple_New(n + 1));
        Py_INCREF(head.ptr());
        PyTuple_SET_ITEM(out.ptr(), 0, head.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* item = tuple ? PyTuple_GET_ITEM(s, i) : PyList_GET_ITEM(s, i);
            Py_INCREF(item);
            PyTuple_SET_ITEM(out.ptr(), i + 1, item);
        }
        return out;
    }
    PyObject* it = PyObject_GetIter(s);
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(s)->tp_iter == nullptr && !PySequence_Check(s)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "Value after * must be an iterable, not %.200s", Py_TYPE(s)->tp_name);
        }
        velmora::throw_current();
    }
    py::object iter = velmora::steal(it);
    py::list out;
    out.append(head);
    while (PyObject* item = PyIter_Next(iter.ptr())) {
        py::object held = velmora::steal(item);
        velmora::check(PyList_Append(out.ptr(), held.ptr()));
    }
    if (PyErr_Occurred()) velmora::throw_current();
    return velmora::steal(PyList_AsTuple(out.ptr()));
}

// One conversion step done in C++: (module, value) -> converted value.
using Converter = py::object (*)(PyObject* module, py::handle value);

// Made once at load and kept for the life of the process.
class PathTable {
public:
    // A converter named from + "2" + to, implemented by `native`.
    void converter(const char* from, const char* to, Converter native) {
        std::string name = std::string(from) + "2" + to;
        steps_.push_back(Step{velmora::steal(PyUnicode_InternFromString(name.c_str())), nullptr, native, from, to});
    }

    // A table entry (path.front(), path.back()) -> path; every step must be a known converter.
    void path(std::initializer_list<const char*> notations) {
        std::vector<const char*> p(notations);
        py::tuple names(p.size());
        for (std::size_t i = 0; i < p.size(); ++i) names[i] = velmora::steal(PyUnicode_InternFromString(p[i]));
        Path entry{names[0].ptr(), names[p.size() - 1].ptr(), {}};
        for (std::size_t i = 0; i + 1 < p.size(); ++i) entry.steps.push_back(find(p[i], p[i + 1]));
        py::object key = tuple_of(names[0], names[p.size() - 1]);
        velmora::set_item(table_, key, names);
        paths_.push_back(std::move(entry));  // its names are held by table_
    }

    // The notation names `fr` and `to` default to.
    void defaults(const char* fr, const char* to) {
        default_fr_ = velmora::steal(PyUnicode_InternFromString(fr));
        default_to_ = velmora::steal(PyUnicode_InternFromString(to));
    }

    // The chaining converter's call: (value, fr=<default>, to=<default>).
    py::object convert(const velmora::Call& call, const velmora::Signature<3>& sig) const {
        auto a = call.parse(sig);
        return run(call.self, a[0], a[1] ? a[1] : py::handle(default_fr_), a[2] ? a[2] : py::handle(default_to_));
    }

    // Records the module's own converter functions, once they have been added to it.
    void bind(py::module_& m) {
        for (auto& s : steps_) s.own = py::object(m.attr(s.name)).release().ptr();  // kept for good
    }

    // `value` converted from notation `fr` to notation `to`.
    py::object run(PyObject* module, py::handle value, py::handle fr, py::handle to) const {
        const bool texts = PyUnicode_CheckExact(fr.ptr()) && PyUnicode_CheckExact(to.ptr());
        if (texts ? velmora::compat::text_equal(fr.ptr(), to.ptr()) : velmora::equal(fr, to)) return velmora::borrow(value);
        // exact texts are looked up as the table's dict would find them; anything else in the dict itself
        const Path* path = texts ? find_path(fr.ptr(), to.ptr()) : nullptr;
        if (!path) {
            py::object key = tuple_of(fr, to);
            py::object names = velmora::steal(PyObject_GetItem(table_.ptr(), key.ptr()));  // KeyError((fr, to))
            path = path_of(names.ptr());
        }
        py::object current = velmora::borrow(value);
        for (std::size_t index : path->steps) {
            const Step& step = steps_[index];
            PyObject* fn = PyDict_GetItemWithError(PyModule_GetDict(module), step.name.ptr());
            if (!fn) {
                if (!PyErr_Occurred()) {
                    py::object args = tuple_of(step.name);
                    PyErr_SetObject(PyExc_KeyError, args.ptr());
                }
                velmora::throw_current();
            }
            if (fn == step.own) {
                current = step.native(module, current);
            } else {
                py::object held = velmora::borrow(fn);
                current = velmora::steal(PyObject_CallOneArg(held.ptr(), current.ptr()));
            }
        }
        return current;
    }

private:
    struct Step {
        py::object name;
        PyObject* own;
        Converter native;
        const char* from;
        const char* to;
    };
    struct Path {
        PyObject* from;  // the first and last notation names (interned)
        PyObject* to;
        std::vector<std::size_t> steps;
    };

    std::size_t find(const char* from, const char* to) const {
        for (std::size_t i = 0; i < steps_.size(); ++i) {
            if (std::string(steps_[i].from) == from && std::string(steps_[i].to) == to) return i;
        }
        throw std::logic_error("no converter for a step of a path");
    }

    // The path from `fr` to `to` (exact texts), or null when the table has none.
    const Path* find_path(PyObject* fr, PyObject* to) const {
        for (const auto& p : paths_) {
            if (p.from == fr && p.to == to) return &p;
        }
        for (const auto& p : paths_) {
            if (velmora::compat::text_equal(p.from, fr) && velmora::compat::text_equal(p.to, to)) return &p;
        }
        return nullptr;
    }

    // The path whose notation names are the tuple `names` (a value of the table).
    const Path* path_of(PyObject* names) const {
        const Py_ssize_t n = PyTuple_GET_SIZE(names);
        return find_path(PyTuple_GET_ITEM(names, 0), PyTuple_GET_ITEM(names, n - 1));
    }

    py::dict table_;  // (source, target) -> path; never handed out
    py::object default_fr_, default_to_;
    std::vector<Step> steps_;
    std::vector<Path> paths_;
};

}  // namespace gatemap
