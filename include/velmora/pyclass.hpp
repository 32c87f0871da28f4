// Python classes made in C++, the way a class statement makes them: the namespace comes from the
// metaclass of the bases (`__prepare__`), the class from `metaclass(name, bases, namespace)`, so a
// custom metaclass and `__init_subclass__` run; `__module__`, `__qualname__` and `__doc__` are set as
// the statement sets them. Instances are ordinary Python objects with a `__dict__` and weak
// references; copy, deepcopy and pickle treat them as instances of a class written in Python.
//
//     // describe($self): this class's name, then what the next class in the instance's MRO answers.
//     py::object describe(const velmora::Method& m) {
//         static const velmora::Signature<0> sig{"Probe.describe", {}};
//         m.parse(sig);
//         py::list own;
//         own.append(py::handle(m.cls).attr(names().qualname));  // [__class__.__qualname__]
//         return own + m.super().attr(names().describe)();       // + super().describe()
//     }
//
//     VELMORA_MODULE(_things, m) {
//         velmora::ClassBuilder c(m, "Probe", py::make_tuple(base), "A probe.");
//         c.method<init>("__init__", "__init__($self, /, *, name, size=0)\n--\n\n");
//         c.method<describe>("describe", "describe($self, /)\n--\n\nNames along the MRO.");
//         c.classmethod<create>("create", "create($cls, /, name)\n--\n\nA probe named `name`.");
//         c.staticmethod<scale>("scale", "scale(value, factor=2)\n--\n\nvalue * factor.");
//         c.property<get_label, set_label, del_label>("label", "The probe's label.");
//         c.attr("LIMIT", py::int_(10));
//         m.attr("Probe") = c.finish();
//     }
//
// Every member body is a `velmora::MethodImpl`, `py::object body(const velmora::Method& m)`:
// - `m.self` is the instance (methods, property accessors), the class the call came through
//   (class methods), or null (static methods). `m.args`/`m.nargs`/`m.kwnames` hold the arguments
//   after it, so `m.parse(sig)` matches them against a Signature that leaves `self` out.
// - `m.cls` is the class the method is defined in (what `__class__` is in a method written in
//   Python), `m.module` the module that made it; `m.super()` is `super()` in such a method: the
//   next class after `m.cls` in the MRO of the instance, wherever Python subclasses put it.
// - A property's setter finds the new value in `m.args[0]`; accessors are called with exactly their
//   arguments (anything else raises the interpreter's METH_O / METH_NOARGS errors).
// - A null result stands for None.
// Calling through `self` (`py::handle(m.self).attr(names().weight)()`) reaches an override written
// in a Python subclass. Instance state belongs in the instance `__dict__` (or other places the cycle
// collector sees), never in C++ captures. Name attributes with interned names (velmora::Name in a
// table made with velmora::once): a text name makes a new str on every call, which costs more than
// the call itself.
//
// Argument errors follow the layer's Signature conventions, with the method's qualified name as
// the Signature's name and `self` not counted:
//     "Probe.__init__() takes exactly 0 positional arguments (1 given)"
//     "Probe.__init__() needs keyword-only argument name"
//     "Probe.describe() got an unexpected keyword argument 'x'"
// and, from the helper itself, "unbound method Probe.describe() needs an argument" (called on the
// class without an instance), "Probe.label() takes exactly one argument (0 given)" (a setter) and
// "Probe.label() takes no arguments (1 given)" (a getter or deleter).
//
// An instance method takes `self` by position or by keyword, as a method written in Python does:
// `Probe.describe(self=probe)` works, and `Probe.describe(probe, self=probe)` raises "Probe.describe()
// got multiple values for argument 'self'".
//
// Docstrings open with a text signature (`name($self, a)\n--\n\n`, `name($cls, a)` for class
// methods, `name(a)` for static methods), so `inspect.signature` answers for the method, the bound
// method and (through `__init__`) the class; `__doc__` is the text after it, exactly. An instance
// method's `$self` is shown as `self`, positional-or-keyword (a `/` right after it is dropped):
// `inspect.signature(Probe.describe)` is `(self)`.
//
// Methods are objects of the type `velmora.function` (one per extension module): they bind like Python functions (`obj.f` is a
// `types.MethodType` with `__self__` the instance, so `weakref.WeakMethod` and blinker's weak
// receivers keep it), are weak-referenceable, carry `__name__`, `__qualname__` ("Probe.describe"),
// `__module__`, and pickle and copy by their qualified name.
//
// As in a class statement, `__init_subclass__` and `__class_getitem__` go in as class methods and
// `__new__` as a static method (type() wraps only Python functions itself).
//
// A class nested in another: `velmora::ClassBuilder inner(outer, "Mode", ...)` gets the qualname
// "Probe.Mode"; add it with `outer.attr("Mode", inner.finish())` before the outer class is finished.
//
// Callbacks that capture Python objects (signal receivers, done-callbacks) are closures the cycle
// collector sees through:
//     py::object on_signal(const velmora::Call& call);   // call.self: the tuple of captured objects
//     py::object receiver = velmora::closure<on_signal>(m.module, "Probe.watch.<locals>.on_signal",
//                                                       py::make_tuple(weakref_or_object));
// A closure is a weak-referenceable `velmora.function`; an instance that keeps it (in its
// `__dict__`) while it captures the instance is freed by the collector once dropped.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "args.hpp"
#include "errors.hpp"
#include "module.hpp"
#include "prelude.hpp"

namespace velmora {
namespace py = pybind11;

// `super(cls, self)`: the proxy to the class after `cls` in the MRO of `self` (an instance or a
// subclass of `cls`).
inline py::object super(py::handle cls, py::handle self) {
    PyObject* args[] = {cls.ptr(), self.ptr()};
    return steal(PyObject_Vectorcall(reinterpret_cast<PyObject*>(&PySuper_Type), args, 2, nullptr));
}

// The call of a member of a class made by ClassBuilder (see above).
struct Method : Call {
    PyObject* cls;     // the class defining the member; null while that class is being made
    PyObject* module;  // the module that made the class

    // `super()` as written in the method's body.
    py::object super() const {
        if (!cls) raise(PyExc_RuntimeError, "super(): empty __class__ cell");
        if (!self) raise(PyExc_RuntimeError, "super(): no arguments");
        return velmora::super(cls, self);
    }
};

using MethodImpl = py::object (*)(const Method& m);

namespace detail {

struct FunctionObject {
    enum Kind : int { Instance, Class, Static, Getter, Setter, Deleter, Closure };

    PyObject_HEAD
    vectorcallfunc vectorcall;
    Kind kind;
    MethodImpl method;       // every kind but Closure
    Impl plain;              // Closure
    PyObject* name;          // str
    PyObject* qualname;      // str
    PyObject* module_name;   // str, or None
    PyObject* module;        // the module object
    PyObject* doc;           // str or null
    PyObject* signature;     // str (the text signature) or null
    PyObject* cls;           // the defining class, once made
    PyObject* captured;      // Closure: the tuple handed to the body as call.self
    PyObject* weaklist;
};

inline FunctionObject* as_fn(PyObject* o) { return reinterpret_cast<FunctionObject*>(o); }

// The position of the keyword `self` among `kwnames` (null: none), or -1.
inline Py_ssize_t self_keyword(PyObject* kwnames) {
    if (!kwnames) return -1;
    static PyObject* const self = intern("self");
    const Py_ssize_t n = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < n; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        if (key == self || (!PyUnicode_CHECK_INTERNED(key) && PyUnicode_CompareWithASCIIString(key, "self") == 0)) {
            return k;
        }
    }
    return -1;
}

// Hands one call to the body, with the instance (or class) split off the arguments.
inline PyObject* fn_dispatch(FunctionObject* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    using K = FunctionObject::Kind;
    if (f->kind == K::Closure) {
        if (!f->captured) {
            PyErr_Format(PyExc_RuntimeError, "%U() was cleared by the garbage collector", f->qualname);
            return nullptr;
        }
        py::object result = f->plain(Call{f->captured, args, nargs, kwnames});
        return result ? result.release().ptr() : (Py_INCREF(Py_None), Py_None);
    }
    // An instance method takes `self` by position or by keyword, as `def m(self, ...)` does:
    // `C.m(self=obj, key=1)` is `C.m(obj, key=1)`, and `C.m(obj, self=obj)` names it twice.
    py::object rest_kwnames;      // the other keywords, when `self` came by keyword
    std::vector<PyObject*> rest;  // `self`, then their values
    if (f->kind == K::Instance) {
        const Py_ssize_t at = self_keyword(kwnames);
        if (at >= 0 && nargs > 0) {
            PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument 'self'", f->qualname);
            return nullptr;
        }
        if (at >= 0) {
            const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
            rest.push_back(args[at]);  // nargs is 0: the keyword values start at args[0]
            rest_kwnames = steal(PyTuple_New(nkw - 1));
            for (Py_ssize_t k = 0, j = 0; k < nkw; ++k) {
                if (k == at) continue;
                PyObject* key = PyTuple_GET_ITEM(kwnames, k);
                Py_INCREF(key);
                PyTuple_SET_ITEM(rest_kwnames.ptr(), j++, key);
                rest.push_back(args[k]);
            }
            args = rest.data();
            nargs = 1;
            kwnames = nkw > 1 ? rest_kwnames.ptr() : nullptr;
        }
    }
    PyObject* self = nullptr;
    if (f->kind != K::Static) {
        if (nargs < 1) {
            PyErr_Format(PyExc_TypeError, "unbound method %U() needs an argument", f->qualname);
            return nullptr;
        }
        self = args[0];
        ++args;
        --nargs;
    }
    if (f->kind == K::Getter || f->kind == K::Setter || f->kind == K::Deleter) {
        if (kwnames && PyTuple_GET_SIZE(kwnames) > 0) {
            PyErr_Format(PyExc_TypeError, "%U() takes no keyword arguments", f->qualname);
            return nullptr;
        }
        if (f->kind == K::Setter && nargs != 1) {
            PyErr_Format(PyExc_TypeError, "%U() takes exactly one argument (%zd given)", f->qualname, nargs);
            return nullptr;
        }
        if (f->kind != K::Setter && nargs != 0) {
            PyErr_Format(PyExc_TypeError, "%U() takes no arguments (%zd given)", f->qualname, nargs);
            return nullptr;
        }
    }
    py::object result = f->method(Method{Call{self, args, nargs, kwnames}, f->cls, f->module});
    return result ? result.release().ptr() : (Py_INCREF(Py_None), Py_None);
}

inline PyObject* fn_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
    PyObject* result;
    try {
        result = fn_dispatch(as_fn(callable), args, PyVectorcall_NARGS(nargsf), kwnames);
    } catch (...) {
        set_error_from_current_exception();
        result = nullptr;
    }
    Py_LeaveRecursiveCall();
    return result;
}

// Binds as a Python function does: to the instance, or not at all when looked up on the class.
inline PyObject* fn_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

inline int fn_traverse(PyObject* self, visitproc visit, void* arg) {
    FunctionObject* f = as_fn(self);
    Py_VISIT(f->module);
    Py_VISIT(f->cls);
    Py_VISIT(f->captured);
    return 0;
}

inline int fn_clear(PyObject* self) {
    FunctionObject* f = as_fn(self);
    Py_CLEAR(f->module);
    Py_CLEAR(f->cls);
    Py_CLEAR(f->captured);
    return 0;
}

inline void fn_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    FunctionObject* f = as_fn(self);
    if (f->weaklist) PyObject_ClearWeakRefs(self);
    fn_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module_name);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->signature);
    PyObject_GC_Del(self);
}

inline PyObject* fn_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_fn(self)->qualname, self);
}

inline PyObject* fn_or_none(PyObject* o) {
    if (!o) o = Py_None;
    Py_INCREF(o);
    return o;
}

inline PyObject* fn_get_name(PyObject* self, void*) { return fn_or_none(as_fn(self)->name); }
inline PyObject* fn_get_qualname(PyObject* self, void*) { return fn_or_none(as_fn(self)->qualname); }
inline PyObject* fn_get_module(PyObject* self, void*) { return fn_or_none(as_fn(self)->module_name); }
inline PyObject* fn_get_doc(PyObject* self, void*) { return fn_or_none(as_fn(self)->doc); }
inline PyObject* fn_get_signature(PyObject* self, void*) { return fn_or_none(as_fn(self)->signature); }

// Pickled and copied by reference, as a Python function is: found again by module and qualname.
inline PyObject* fn_reduce(PyObject* self, PyObject*) { return fn_or_none(as_fn(self)->qualname); }

inline PyTypeObject* function_type() {
    static PyMethodDef methods[] = {
        {"__reduce__", &fn_reduce, METH_NOARGS, nullptr},
        {nullptr, nullptr, 0, nullptr}};
    static PyGetSetDef getset[] = {
        {"__name__", &fn_get_name, nullptr, nullptr, nullptr},
        {"__qualname__", &fn_get_qualname, nullptr, nullptr, nullptr},
        {"__module__", &fn_get_module, nullptr, nullptr, nullptr},
        {"__doc__", &fn_get_doc, nullptr, nullptr, nullptr},
        {"__text_signature__", &fn_get_signature, nullptr, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr}};
    static PyTypeObject* type = [] {
        static PyTypeObject t;  // zero-initialised static storage
        Py_SET_REFCNT(reinterpret_cast<PyObject*>(&t), 1);
        t.tp_name = "velmora.function";
        t.tp_basicsize = static_cast<Py_ssize_t>(sizeof(FunctionObject));
        t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                     Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_DISALLOW_INSTANTIATION;
        t.tp_vectorcall_offset = static_cast<Py_ssize_t>(offsetof(FunctionObject, vectorcall));
        t.tp_weaklistoffset = static_cast<Py_ssize_t>(offsetof(FunctionObject, weaklist));
        t.tp_call = PyVectorcall_Call;
        t.tp_descr_get = &fn_descr_get;
        t.tp_traverse = &fn_traverse;
        t.tp_clear = &fn_clear;
        t.tp_dealloc = &fn_dealloc;
        t.tp_repr = &fn_repr;
        t.tp_methods = methods;
        t.tp_getset = getset;
        if (PyType_Ready(&t) < 0) throw_current();
        return &t;
    }();
    return type;
}

// Splits a docstring that opens with `name(...)\n--\n\n` into the text signature "(...)" and the
// text after it, as the interpreter does for built-ins; (null, doc) when it has none.
inline std::pair<py::object, py::object> split_doc(std::string_view name, const char* doc) {
    if (!doc) return {py::object(), py::object()};
    std::string_view text(doc);
    static constexpr std::string_view marker = ")\n--\n\n";
    if (text.size() > name.size() && text.compare(0, name.size(), name) == 0 && text[name.size()] == '(') {
        for (std::size_t i = name.size(); i < text.size(); ++i) {
            if (text.compare(i, marker.size(), marker) == 0) {
                py::str signature(text.data() + name.size(), i + 1 - name.size());
                std::string_view rest = text.substr(i + marker.size());
                return {std::move(signature), rest.empty() ? py::object() : py::str(rest.data(), rest.size())};
            }
            if (text[i] == '\n' && i + 1 < text.size() && text[i + 1] == '\n') break;
        }
    }
    return {py::object(), py::str(doc)};
}

// An instance method's text signature with `self` as a method written in Python has it, by
// position or by keyword: "($self, /, key)" and "($self, key)" become "(self, key)". (For `$self`
// inspect shows a positional-only parameter, as a built-in takes it.)
inline py::object keyword_self(py::object signature) {
    static constexpr std::string_view head = "($self", slash = ", /";
    if (!signature) return signature;
    std::string text = signature.cast<std::string>();
    if (text.compare(0, head.size(), head) != 0) return signature;
    std::string rest = text.substr(head.size());
    if (rest.compare(0, slash.size(), slash) == 0 && rest.size() > slash.size() &&
        (rest[slash.size()] == ')' || rest[slash.size()] == ',')) {
        rest.erase(0, slash.size());
    }
    return py::str("(self" + rest);
}

inline py::object make_function(FunctionObject::Kind kind, MethodImpl method, Impl plain, py::handle module,
                                const std::string& qualname, const char* doc, const char* fixed_signature = nullptr,
                                py::handle captured = py::handle()) {
    std::size_t dot = qualname.rfind('.');
    std::string name = dot == std::string::npos ? qualname : qualname.substr(dot + 1);
    auto [signature, text] = split_doc(name, doc);
    if (fixed_signature) signature = py::str(fixed_signature);
    else if (kind == FunctionObject::Instance) signature = keyword_self(std::move(signature));
    py::object module_name = py::reinterpret_steal<py::object>(PyObject_GetAttrString(module.ptr(), "__name__"));
    if (!module_name) PyErr_Clear();
    py::str name_obj(name), qualname_obj(qualname);
    PyTypeObject* type = function_type();
    FunctionObject* f = PyObject_GC_New(FunctionObject, type);
    if (!f) throw_current();
    f->vectorcall = &fn_vectorcall;
    f->kind = kind;
    f->method = method;
    f->plain = plain;
    f->name = name_obj.release().ptr();
    f->qualname = qualname_obj.release().ptr();
    f->module_name = module_name.release().ptr();
    f->module = py::reinterpret_borrow<py::object>(module).release().ptr();
    f->doc = text.release().ptr();
    f->signature = signature.release().ptr();
    f->cls = nullptr;
    f->captured = captured ? py::reinterpret_borrow<py::object>(captured).release().ptr() : nullptr;
    f->weaklist = nullptr;
    PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
}

}  // namespace detail

// A callable that hands `captured` to its body as `call.self` (see the opening comment): the cycle
// collector sees the captured objects, so a receiver that captures its holder does not keep it
// alive. `qualname` names it in its repr and errors; `doc` may open with a text signature.
template <Impl F>
py::object closure(py::handle module, const std::string& qualname, py::tuple captured, const char* doc = nullptr) {
    return detail::make_function(detail::FunctionObject::Closure, nullptr, F, module, qualname, doc, nullptr,
                                 captured);
}

// Builds one class, member by member, in the order of the calls, then makes it with finish().
class ClassBuilder {
public:
    // A top-level class of `module` (its `__name__` becomes the class's `__module__`), deriving from
    // `bases` (none: object). `doc`, when given, is the class's `__doc__`, exactly.
    ClassBuilder(py::handle module, const char* name, py::tuple bases = py::tuple(), const char* doc = nullptr)
        : module_(borrow(module)), name_(name), qualname_(name) {
        begin(std::move(bases), doc);
    }

    // A class nested in the class `outer` is building: its qualname is "<outer's qualname>.<name>".
    ClassBuilder(const ClassBuilder& outer, const char* name, py::tuple bases = py::tuple(),
                 const char* doc = nullptr)
        : module_(outer.module_), name_(name), qualname_(outer.qualname_ + "." + name) {
        begin(std::move(bases), doc);
    }

    ClassBuilder(const ClassBuilder&) = delete;
    ClassBuilder& operator=(const ClassBuilder&) = delete;

    const std::string& qualname() const { return qualname_; }

    // An instance method.
    template <MethodImpl F>
    void method(const char* name, const char* doc = nullptr) {
        put(name, add(detail::FunctionObject::Instance, F, name, doc));
    }

    // A class method: `m.self` is the class it is called through.
    template <MethodImpl F>
    void classmethod(const char* name, const char* doc = nullptr) {
        py::object f = add(detail::FunctionObject::Class, F, name, doc);
        put(name, steal(PyClassMethod_New(f.ptr())));
    }

    // A static method: `m.self` is null.
    template <MethodImpl F>
    void staticmethod(const char* name, const char* doc = nullptr) {
        py::object f = add(detail::FunctionObject::Static, F, name, doc);
        put(name, steal(PyStaticMethod_New(f.ptr())));
    }

    // A property with getter `Get` and, when given, setter `Set` and deleter `Del`.
    template <MethodImpl Get, MethodImpl Set = nullptr, MethodImpl Del = nullptr>
    void property(const char* name, const char* doc = nullptr) {
        py::object get = add(detail::FunctionObject::Getter, Get, name, nullptr, "($self, /)");
        py::object set = py::none(), del = py::none();
        if constexpr (Set != nullptr) set = add(detail::FunctionObject::Setter, Set, name, nullptr, "($self, value, /)");
        if constexpr (Del != nullptr) del = add(detail::FunctionObject::Deleter, Del, name, nullptr, "($self, /)");
        py::object text = doc ? py::object(py::str(doc)) : py::none();
        PyObject* args[] = {get.ptr(), set.ptr(), del.ptr(), text.ptr()};
        put(name, steal(PyObject_Vectorcall(reinterpret_cast<PyObject*>(&PyProperty_Type), args, 4, nullptr)));
    }

    // A class attribute: `name = value` in the class body.
    void attr(const char* name, py::handle value) { put(name, borrow(value)); }

    // Makes the class: `metaclass(name, bases, namespace)`. The members learn their class from it.
    py::object finish() {
        if (!ns_) raise(PyExc_RuntimeError, "class " + qualname_ + " is already made");
        if (orig_bases_) check(PyMapping_SetItemString(ns_.ptr(), "__orig_bases__", orig_bases_.ptr()));
        py::str name(name_);
        PyObject* args[] = {name.ptr(), bases_.ptr(), ns_.ptr()};
        py::object cls = steal(PyObject_Vectorcall(meta_.ptr(), args, 3, nullptr));
        for (py::object& made : made_) {
            detail::FunctionObject* f = detail::as_fn(made.ptr());
            Py_XSETREF(f->cls, py::reinterpret_borrow<py::object>(cls).release().ptr());
        }
        made_.clear();
        ns_ = py::object();
        meta_ = py::object();
        return cls;
    }

private:
    // What a class statement does before its body runs: the bases resolved (`__mro_entries__`),
    // the most derived metaclass found, its `__prepare__` called, and `__module__`, `__qualname__`
    // and `__doc__` put in the new namespace.
    void begin(py::tuple bases, const char* doc) {
        py::module_ types = py::module_::import("types");
        py::object resolved = types.attr("resolve_bases")(bases);
        if (resolved.ptr() != bases.ptr()) orig_bases_ = bases;
        bases_ = resolved;
        py::tuple prepared = types.attr("prepare_class")(py::str(name_), resolved);
        meta_ = prepared[0];
        ns_ = prepared[1];
        put("__module__", module_.attr("__name__"));
        put("__qualname__", py::str(qualname_));
        if (doc) put("__doc__", py::str(doc));
    }

    py::object add(detail::FunctionObject::Kind kind, MethodImpl body, const char* name, const char* doc,
                   const char* fixed_signature = nullptr) {
        if (!ns_) raise(PyExc_RuntimeError, "class " + qualname_ + " is already made");
        py::object f = detail::make_function(kind, body, nullptr, module_, qualname_ + "." + name, doc,
                                             fixed_signature);
        made_.push_back(f);
        return f;
    }

    void put(const char* name, py::object value) {
        if (!ns_) raise(PyExc_RuntimeError, "class " + qualname_ + " is already made");
        py::str key(name);
        check(PyObject_SetItem(ns_.ptr(), key.ptr(), value.ptr()));
    }

    py::object module_;
    std::string name_, qualname_;
    py::object bases_, orig_bases_, meta_, ns_;
    std::vector<py::object> made_;
};

}  // namespace velmora
