// Module-level plumbing: functions registered with the interpreter's fast calling convention,
// late-bound module globals, assertion checks that honour -O, and module entry points whose import
// errors reach the importer as they are.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>

#include "args.hpp"
#include "errors.hpp"

namespace velmora {
namespace py = pybind11;

// The body of a function exposed to the interpreter. `call.self` is the module object.
using Impl = py::object (*)(const Call& call);

namespace detail {

template <Impl F>
PyObject* trampoline(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    try {
        return F(Call{self, args, nargs, kwnames}).release().ptr();
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

}  // namespace detail

// Adds `name` to module `m` as a built-in function bound to the module, so that its body sees the
// module (and through it the module's current globals) on every call.
template <Impl F>
void def(py::module_& m, const char* name, const char* doc = nullptr) {
    auto* method = new PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&detail::trampoline<F>)),
                                   METH_FASTCALL | METH_KEYWORDS, doc};  // lives as long as the function
    PyObject* f = PyCFunction_NewEx(method, m.ptr(), m.attr("__name__").ptr());
    if (!f) throw_current();
    m.add_object(name, py::reinterpret_steal<py::object>(f), true);
}

// The same kind of built-in function as `def` adds, bound to module `m`, but not added to it: for a
// callable the module hands out or keeps (a callback, a `staticmethod` in a class it makes).
template <Impl F>
py::object function(py::module_& m, const char* name, const char* doc = nullptr) {
    auto* method = new PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&detail::trampoline<F>)),
                                   METH_FASTCALL | METH_KEYWORDS, doc};  // lives as long as the function
    PyObject* f = PyCFunction_NewEx(method, m.ptr(), m.attr("__name__").ptr());
    if (!f) throw_current();
    return py::reinterpret_steal<py::object>(f);
}

// An interned text made once and kept for the life of the process, for attribute and global names.
class Name {
public:
    explicit Name(const char* text) : obj_(detail::intern(text)) {}
    PyObject* ptr() const { return obj_; }
    operator py::handle() const { return obj_; }

private:
    PyObject* obj_;
};

// The one instance of `T`, made on first use and kept for the life of the process: for the table of
// interned names a module uses.
//
//     struct Names { Name items{"items"}, keys{"keys"}; };
//     const Names& names() { return velmora::once<Names>(); }
template <class T>
const T& once() {
    static const T instance;
    return instance;
}

namespace detail {

inline py::object global_named(py::handle module, PyObject* name) {
    PyObject* dict = PyModule_GetDict(module.ptr());
    PyObject* v = PyDict_GetItemWithError(dict, name);
    if (!v) {
        if (PyErr_Occurred()) throw_current();
        v = PyDict_GetItemWithError(PyEval_GetBuiltins(), name);
        if (!v) {
            if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
            throw_current();
        }
    }
    return py::reinterpret_borrow<py::object>(v);
}

}  // namespace detail

// The value a module global has right now: the module's namespace first, then the built-ins, as a
// name in a function body is resolved; NameError when neither has it. A patched or replaced module
// attribute therefore takes effect on the next call.
inline py::object global(py::handle module, const Name& name) { return detail::global_named(module, name.ptr()); }

// A module global as the module set it at load, kept for good, to tell at call time whether caller
// code has replaced it since. A replaced global is called as the module's code would call it; while
// it is the module's own, the module may run its C++ directly (or skip a call whose answer it knows).
//
//     velmora::Original own_flatten("flatten_dict");   // at namespace scope
//     own_flatten.remember(m);                         // in the init, once the global is set
//     py::object f = own_flatten.current(module);      // at call time: the global as it is now
//     if (own_flatten.is(f)) ... else f(...);
class Original {
public:
    explicit Original(const char* name) : text_(name) {}
    Original(const Original&) = delete;
    Original& operator=(const Original&) = delete;

    // Keeps the global's present value as the module's own.
    void remember(py::handle module) {
        if (!name_) name_ = detail::intern(text_);
        PyObject* previous = value_;
        value_ = detail::global_named(module, name_).release().ptr();
        Py_XDECREF(previous);
    }
    // The global as it is now (NameError when it has been deleted).
    py::object current(py::handle module) const { return detail::global_named(module, name_); }
    // Whether `value` is the module's own.
    bool is(py::handle value) const { return value.ptr() == value_; }
    // Whether the global is still the module's own.
    bool unchanged(py::handle module) const { return is(current(module)); }
    // The module's own value (borrowed; kept for the life of the process).
    py::handle own() const { return value_; }

private:
    const char* text_;
    PyObject* name_ = nullptr;   // interned, kept for good
    PyObject* value_ = nullptr;  // kept for good
};

// Sets the module's `__all__`: a list of `names`, in the order given.
inline void set_all(py::module_& m, std::initializer_list<const char*> names) {
    py::list all;
    for (const char* name : names) all.append(py::str(name));
    m.attr("__all__") = all;
}

// Rebinds a module global, as `global x; x = value` does.
inline void set_global(py::handle module, const Name& name, py::handle value) {
    if (PyDict_SetItem(PyModule_GetDict(module.ptr()), name.ptr(), value.ptr()) < 0) throw_current();
}

// An import that an interrupt never leaves half made. When a module's body raises, the import
// system drops that module again, but the submodules it had imported meanwhile stay, complete, and
// hold on to the half-made module (a package's `__init__` interrupted after its first submodules):
// the next import makes the package afresh while those submodules keep using the old one, and the
// package fails in that process from then on. So the import runs with SIGINT noted
// (`interrupts_noted`): a Ctrl-C meanwhile is raised by the call that imported, once the modules are
// whole. `import` is a call into the interpreter that imports, answering a new reference, or null
// with the error set.
template <class Import>
py::object import_whole(Import&& import) {
    return interrupts_noted([&] {
        PyObject* found = import();
        if (!found) throw_current();
        return py::reinterpret_steal<py::object>(found);
    });
}

// `import <name>` of an absolute dotted name, answering the module itself (not the top package),
// made whole before an interrupt is raised (import_whole).
inline py::object import_module(const char* name) {
    return import_whole([name] { return PyImport_ImportModule(name); });
}

// `from <module> import <name>`, run now, as the statement does in the body of `importer` (a
// module object): a relative `module` (".crud", "..models") is resolved against the importer's
// package, a submodule named `name` is imported when the package lacks that attribute, and a
// missing name raises the interpreter's ImportError "cannot import name ...". The import is made
// whole before an interrupt is raised (import_whole).
inline py::object import_from(py::handle importer, const char* module, const char* name) {
    int level = 0;
    while (module[level] == '.') ++level;
    py::dict globals;
    if (level > 0) {
        py::object own = importer.attr("__name__");
        globals["__package__"] = py::hasattr(importer, "__path__") ? own : own.attr("rpartition")(".")[py::int_(0)];
    }
    py::str target(module + level);
    py::tuple fromlist = py::make_tuple(py::str(name));
    py::object source = import_whole([&] {
        return PyImport_ImportModuleLevelObject(target.ptr(), globals.ptr(), nullptr, fromlist.ptr(), level);
    });
    PyObject* value = PyObject_GetAttrString(source.ptr(), name);
    if (value) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_current();
    PyErr_Clear();
    py::object source_name = source.attr("__name__");
    py::object file = py::reinterpret_steal<py::object>(PyObject_GetAttrString(source.ptr(), "__file__"));
    if (!file) PyErr_Clear();
    if (file && PyUnicode_Check(file.ptr())) {
        PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%U' (%U)", name, source_name.ptr(), file.ptr());
    } else {
        PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%U' (unknown location)", name,
                     source_name.ptr());
    }
    throw_current();
}

// Whether `assert` statements run: false when the interpreter was started with -O.
inline bool assertions_enabled() {
    static const bool enabled = [] {
        return py::module_::import("sys").attr("flags").attr("optimize").cast<int>() == 0;
    }();
    return enabled;
}

// `assert cond, message`: raises AssertionError unless assertions are off.
inline void check_assert(bool cond, const char* message = nullptr) {
    if (cond || !assertions_enabled()) return;
    if (message) PyErr_SetString(PyExc_AssertionError, message);
    else PyErr_SetNone(PyExc_AssertionError);
    throw_current();
}

// A module loaded in two phases, as a Python module is: the module object first, then `Build` fills
// it. An error in the body fails the import with that very error (the entry point PYBIND11_MODULE
// makes would wrap it in an ImportError of its own). `PyInit_<name>` returns
// `velmora::two_phase_module<build>("name", "doc")`.
namespace detail {
template <void (*Build)(py::module_&)>
int exec_module(PyObject* module) {
    try {
        // pybind11's process-wide state, made now as its own entry point makes it: made lazily,
        // it would be made wherever pybind11 is first used, deep in a recursion for one.
        py::detail::ensure_internals();
        keep_interrupts_of_callbacks();
        py::module_ m = py::reinterpret_borrow<py::module_>(module);
        Build(m);
        return 0;
    } catch (...) {
        set_error_from_current_exception();
        return -1;
    }
}
}  // namespace detail

template <void (*Build)(py::module_&)>
PyObject* two_phase_module(const char* name, const char* doc) {
    static PyModuleDef_Slot slots[] = {{Py_mod_exec, reinterpret_cast<void*>(&detail::exec_module<Build>)},
                                       {0, nullptr}};
    static PyModuleDef def = {PyModuleDef_HEAD_INIT, name, doc, 0, nullptr, slots, nullptr, nullptr, nullptr};
    return PyModuleDef_Init(&def);
}

}  // namespace velmora

// The entry point of a module, written as PYBIND11_MODULE is, loaded as `two_phase_module` loads
// it: whatever the body raises (an import that fails above all) fails the import as it is, with its
// own type, text and chain, where PYBIND11_MODULE would raise ImportError("initialization failed").
//
//     VELMORA_MODULE(_things, m) {
//         m.doc() = "...";
//         m.attr("np") = py::module_::import("numpy");
//         ...
//     }
#define VELMORA_MODULE(name, variable)                                                              \
    static void velmora_module_body_##name(::pybind11::module_&);                                   \
    PyMODINIT_FUNC PyInit_##name() {                                                                \
        return ::velmora::two_phase_module<&velmora_module_body_##name>(#name, nullptr);            \
    }                                                                                               \
    void velmora_module_body_##name(::pybind11::module_& variable)
