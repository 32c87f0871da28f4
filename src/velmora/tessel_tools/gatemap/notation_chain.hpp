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

// (head, *items): a new tuple, with the interpreter's error when `items` is not iterable.
inline py::object prepend(py::handle head, py::handle items) {
    PyObject* it = PyObject_GetIter(items.ptr());
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(items.ptr())->tp_iter == nullptr &&
            !PySequence_Check(items.ptr())) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "Value after * must be an iterable, not %.200s", Py_TYPE(items.ptr())->tp_name);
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
        std::vector<std::size_t> indices;
        for (std::size_t i = 0; i + 1 < p.size(); ++i) indices.push_back(find(p[i], p[i + 1]));
        py::tuple key = py::make_tuple(names[0], names[p.size() - 1]);
        velmora::set_item(table_.ptr(), key.ptr(), names.ptr());
        paths_.emplace_back(names.ptr(), std::move(indices));
    }

    // Records the module's own converter functions, once they have been added to it.
    void bind(py::module_& m) {
        for (auto& s : steps_) s.own = py::object(m.attr(s.name)).release().ptr();  // kept for good
    }

    // `value` converted from notation `fr` to notation `to`.
    py::object run(PyObject* module, py::handle value, py::handle fr, py::handle to) const {
        if (same(fr, to)) return velmora::borrow(value);
        py::object key = py::make_tuple(fr, to);
        py::object path = velmora::steal(PyObject_GetItem(table_.ptr(), key.ptr()));  // KeyError((fr, to))
        py::object current = velmora::borrow(value);
        for (std::size_t index : steps_of(path.ptr())) {
            const Step& step = steps_[index];
            PyObject* fn = PyDict_GetItemWithError(PyModule_GetDict(module), step.name.ptr());
            if (!fn) {
                if (!PyErr_Occurred()) {
                    py::tuple args = py::make_tuple(step.name);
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

    // fr == to, as the interpreter compares and tests it
    static bool same(py::handle fr, py::handle to) {
        if (fr.ptr() == to.ptr() && PyUnicode_CheckExact(fr.ptr())) return true;
        if (PyUnicode_CheckExact(fr.ptr()) && PyUnicode_CheckExact(to.ptr())) {
            return PyUnicode_Compare(fr.ptr(), to.ptr()) == 0;
        }
        py::object eq = velmora::steal(PyObject_RichCompare(fr.ptr(), to.ptr(), Py_EQ));
        return velmora::truthy(eq);
    }

    std::size_t find(const char* from, const char* to) const {
        for (std::size_t i = 0; i < steps_.size(); ++i) {
            if (std::string(steps_[i].from) == from && std::string(steps_[i].to) == to) return i;
        }
        throw std::logic_error("no converter for a step of a path");
    }

    const std::vector<std::size_t>& steps_of(PyObject* path) const {
        for (const auto& p : paths_) {
            if (p.first == path) return p.second;
        }
        throw std::logic_error("path not in the table");
    }

    py::dict table_;  // (source, target) -> path; never handed out
    std::vector<Step> steps_;
    std::vector<std::pair<PyObject*, std::vector<std::size_t>>> paths_;  // path tuple (held by table_) -> steps
};

}  // namespace gatemap
