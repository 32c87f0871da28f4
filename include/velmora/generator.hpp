// Generator objects made in C++. A generator body is a resumable state machine; make_generator()
// wraps it in a Python object that behaves as the interpreter's generators do: next() and
// iteration, send(), throw() in all its call forms, close(), "generator already executing" on
// re-entry, StopIteration carrying the return value, a StopIteration escaping the body turned into
// RuntimeError, close() of a suspended generator when it is collected, weak references, and
// registration as a collections.abc.Generator.
//
//     class Countdown final : public velmora::GeneratorBody {
//     public:
//         explicit Countdown(long n) : n_(n) {}
//         velmora::Step resume(py::handle) override {
//             if (n_ == 0) return velmora::return_value(py::str("done"));
//             return velmora::yield_value(py::int_(n_--));
//         }
//     private:
//         long n_;
//     };
//     return velmora::make_generator(std::make_unique<Countdown>(3), velmora::Name("countdown"));
//
// A body ends with an error by throwing (py::error_already_set or any C++ exception); the generator
// is finished afterwards, as it is after a return. Its body is destroyed as soon as it is finished.
#pragma once

#include <pybind11/pybind11.h>

#include <structmember.h>

#include <cstddef>
#include <memory>
#include <utility>

#include "errors.hpp"

namespace velmora {
namespace py = pybind11;

// What one run of a body ends with: a yielded value (the body stays suspended) or its return value.
struct Step {
    py::object value;  // a null object stands for None
    bool returned;
};

inline Step yield_value(py::object value) { return Step{std::move(value), false}; }
inline Step return_value(py::object value = py::none()) { return Step{std::move(value), true}; }

class GeneratorBody {
public:
    virtual ~GeneratorBody() = default;

    // Runs from where the body stands to its next yield or to its end. `sent` is what send() passed;
    // None for next(), for iteration and for the first run.
    virtual Step resume(py::handle sent) = 0;

    // Runs with `exc` (an exception instance, traceback attached) raised at the yield where the body
    // is suspended: what throw() and close() (with GeneratorExit) do. Only a body that has run at
    // least once gets here. `exc` counts as being handled meanwhile, so a new error raised here gets
    // it as __context__. By default the exception passes out and the body ends.
    virtual Step throw_in(py::handle exc) {
        PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr()));
        Py_INCREF(type);
        Py_INCREF(exc.ptr());
        PyErr_Restore(type, exc.ptr(), PyException_GetTraceback(exc.ptr()));
        throw_current();
    }

    // Visits every Python object the body holds (Py_VISIT), so that the cycle collector can free a
    // generator that its own input refers to.
    virtual int traverse(visitproc visit, void* arg) {
        (void)visit;
        (void)arg;
        return 0;
    }
};

namespace detail {

// The object of a generator, and of a coroutine (coroutine.hpp), which shares the layout and its
// plumbing.
struct GeneratorObject {
    PyObject_HEAD
    GeneratorBody* body;  // null once finished
    PyObject* qualname;
    PyObject* weakrefs;  // the weak references to the generator, as the interpreter's generators take them
    PyObject* awaiting;  // a coroutine's: the iterator of what its body awaits; null otherwise
    enum State : int { Created, Suspended, Running, Finished } state;
};

enum class Outcome { Yielded, Returned, Raised };

inline GeneratorObject* as_gen(PyObject* self) { return reinterpret_cast<GeneratorObject*>(self); }

// Marks the generator finished and destroys its body, keeping whatever error is set.
inline void gen_finish(GeneratorObject* g) {
    g->state = GeneratorObject::Finished;
    GeneratorBody* body = g->body;
    g->body = nullptr;
    PyObject* awaiting = g->awaiting;
    g->awaiting = nullptr;
    if (!body && !awaiting) return;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    delete body;
    Py_XDECREF(awaiting);
    PyErr_Restore(type, value, tb);
}

// A StopIteration escaping a body becomes RuntimeError(`message`) with the StopIteration as its
// cause, as in the interpreter's generators (and its coroutines, with their own message).
inline void gen_mend_stop_iteration(const char* message = "generator raised StopIteration") {
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    PyErr_SetString(PyExc_RuntimeError, message);
    PyObject *ntype, *nvalue, *ntb;
    PyErr_Fetch(&ntype, &nvalue, &ntb);
    PyErr_NormalizeException(&ntype, &nvalue, &ntb);
    if (nvalue && value) {
        Py_INCREF(value);
        PyException_SetCause(nvalue, value);  // steals
        PyException_SetContext(nvalue, value);  // steals
    } else {
        Py_XDECREF(value);
    }
    PyErr_Restore(ntype, nvalue, ntb);
}

// Runs the body one step. `sent` is null for next(); `exc` is a thrown exception instance or null.
// On Yielded and Returned `*result` holds a new reference; on Raised an error is set, except when an
// exhausted generator is advanced by next(), which ends at once without one.
inline Outcome gen_advance(GeneratorObject* g, PyObject* sent, PyObject* exc, PyObject** result) {
    *result = nullptr;
    if (g->state == GeneratorObject::Created && sent && sent != Py_None) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started generator");
        return Outcome::Raised;
    }
    if (g->state == GeneratorObject::Running) {
        PyErr_SetString(PyExc_ValueError, "generator already executing");
        return Outcome::Raised;
    }
    auto raise_exc = [exc] {
        PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc));
        Py_INCREF(type);
        Py_INCREF(exc);
        PyErr_Restore(type, exc, PyException_GetTraceback(exc));
    };
    if (g->state == GeneratorObject::Finished) {
        if (exc) {
            raise_exc();
            return Outcome::Raised;
        }
        if (sent) {
            Py_INCREF(Py_None);
            *result = Py_None;
            return Outcome::Returned;
        }
        return Outcome::Raised;
    }
    if (g->state == GeneratorObject::Created && exc) {
        // Raised before the body's first step: the body never sees it.
        gen_finish(g);
        raise_exc();
        gen_mend_stop_iteration();
        return Outcome::Raised;
    }
    g->state = GeneratorObject::Running;
    try {
        Step step;
        if (exc) {
            HandlingScope handling{py::handle(exc)};
            step = g->body->throw_in(exc);
        } else {
            step = g->body->resume(sent ? sent : Py_None);
        }
        PyObject* value = step.value ? step.value.release().ptr() : (Py_INCREF(Py_None), Py_None);
        if (!step.returned) {
            g->state = GeneratorObject::Suspended;
            *result = value;
            return Outcome::Yielded;
        }
        gen_finish(g);
        *result = value;
        return Outcome::Returned;
    } catch (...) {
        set_error_from_current_exception();
        gen_finish(g);
        gen_mend_stop_iteration();
        return Outcome::Raised;
    }
}

// StopIteration carrying `value` (a tuple or an exception stays one argument).
inline void gen_set_stop_iteration(PyObject* value) {
    if (value == Py_None) {
        PyErr_SetNone(PyExc_StopIteration);
        return;
    }
    PyObject* e = PyObject_CallOneArg(PyExc_StopIteration, value);
    if (!e) return;
    PyErr_SetObject(PyExc_StopIteration, e);
    Py_DECREF(e);
}

// send() and throw() answer alike: the yielded value, or StopIteration with the return value.
inline PyObject* gen_answer(Outcome outcome, PyObject* result) {
    if (outcome != Outcome::Returned) return result;
    gen_set_stop_iteration(result);
    Py_DECREF(result);
    return nullptr;
}

inline PyObject* gen_iternext(PyObject* self) {
    PyObject* result;
    if (gen_advance(as_gen(self), nullptr, nullptr, &result) != Outcome::Returned) return result;
    if (result != Py_None) gen_set_stop_iteration(result);
    Py_DECREF(result);
    return nullptr;
}

inline PyObject* gen_send(PyObject* self, PyObject* arg) {
    PyObject* result;
    Outcome outcome = gen_advance(as_gen(self), arg, nullptr, &result);
    return gen_answer(outcome, result);
}

// Whether throw() got one to three arguments; the interpreter's TypeError when not.
inline bool throw_arg_count_ok(Py_ssize_t nargs) {
    if (nargs >= 1 && nargs <= 3) return true;
    PyErr_Format(PyExc_TypeError, "throw expected %s %d argument%s, got %zd", nargs < 1 ? "at least" : "at most",
                 nargs < 1 ? 1 : 3, nargs < 1 ? "" : "s", nargs);
    return false;
}

// The exception that throw(value), or the older throw(type[, value[, traceback]]), raises: a new
// reference to the instance with its traceback attached, or null with the interpreter's error for
// arguments that make none. The argument count is checked already.
inline PyObject* thrown_exception(PyObject* const* args, Py_ssize_t nargs) {
    PyObject* type = args[0];
    PyObject* value = nargs > 1 ? args[1] : nullptr;
    PyObject* tb = nargs > 2 ? args[2] : nullptr;
    if (tb == Py_None) {
        tb = nullptr;
    } else if (tb && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    Py_INCREF(type);
    Py_XINCREF(value);
    Py_XINCREF(tb);
    if (PyExceptionClass_Check(type)) {
        PyErr_NormalizeException(&type, &value, &tb);
    } else if (PyExceptionInstance_Check(type)) {
        if (value && value != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            Py_DECREF(type);
            Py_XDECREF(value);
            Py_XDECREF(tb);
            return nullptr;
        }
        Py_XDECREF(value);
        value = type;
        type = reinterpret_cast<PyObject*>(Py_TYPE(value));
        Py_INCREF(type);
        if (!tb) tb = PyException_GetTraceback(value);
    } else {
        PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(type)->tp_name);
        Py_DECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(tb);
        return nullptr;
    }
    if (tb && value) PyException_SetTraceback(value, tb);
    Py_DECREF(type);
    Py_XDECREF(tb);
    return value;  // null when making the instance failed; that error is set
}

inline PyObject* gen_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (!throw_arg_count_ok(nargs)) return nullptr;
    PyObject* value = thrown_exception(args, nargs);
    if (!value) return nullptr;
    PyObject* result;
    Outcome outcome = gen_advance(as_gen(self), Py_None, value, &result);
    Py_DECREF(value);
    return gen_answer(outcome, result);
}

// A new GeneratorExit instance, chained to the exception the caller is handling, if any; null with
// an error set when it cannot be made.
inline PyObject* new_generator_exit() {
    PyErr_SetNone(PyExc_GeneratorExit);
    PyObject *type, *exc, *tb;
    PyErr_Fetch(&type, &exc, &tb);
    PyErr_NormalizeException(&type, &exc, &tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return exc;
}

inline PyObject* gen_close(PyObject* self, PyObject*) {
    PyObject* exc = new_generator_exit();
    if (!exc) return nullptr;
    PyObject* result;
    Outcome outcome = gen_advance(as_gen(self), Py_None, exc, &result);
    Py_DECREF(exc);
    if (outcome == Outcome::Yielded) {
        Py_DECREF(result);
        PyErr_SetString(PyExc_RuntimeError, "generator ignored GeneratorExit");
        return nullptr;
    }
    if (outcome == Outcome::Returned) {
        Py_DECREF(result);
        Py_RETURN_NONE;
    }
    if (PyErr_ExceptionMatches(PyExc_StopIteration) || PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

// A suspended generator that is collected is closed first; what that raises is unraisable.
inline void gen_finalize(PyObject* self) {
    GeneratorObject* g = as_gen(self);
    if (g->state != GeneratorObject::Suspended) return;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyObject* res = gen_close(self, nullptr);
    if (res) Py_DECREF(res);
    else if (PyErr_Occurred()) PyErr_WriteUnraisable(self);
    PyErr_Restore(type, value, tb);
}

inline int gen_traverse(PyObject* self, visitproc visit, void* arg) {
    GeneratorObject* g = as_gen(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(g->awaiting);
    if (g->body) {
        if (int r = g->body->traverse(visit, arg)) return r;
    }
    return 0;
}

inline int gen_clear(PyObject* self) {
    GeneratorObject* g = as_gen(self);
    if (g->state != GeneratorObject::Running) gen_finish(g);
    return 0;
}

inline void gen_dealloc(PyObject* self) {
    GeneratorObject* g = as_gen(self);
    if (g->weakrefs) {  // their callbacks run first, before close() (or a coroutine's warning), as the interpreter's do
        const bool tracked = PyObject_GC_IsTracked(self);
        if (tracked) PyObject_GC_UnTrack(self);
        PyObject_ClearWeakRefs(self);
        if (tracked) PyObject_GC_Track(self);
    }
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    gen_finish(g);
    Py_CLEAR(g->qualname);
    type->tp_free(self);
    Py_DECREF(type);
}

inline PyObject* gen_repr(PyObject* self) {
    return PyUnicode_FromFormat("<generator object %S at %p>", as_gen(self)->qualname, self);
}

inline PyObject* gen_get_running(PyObject* self, void*) {
    return PyBool_FromLong(as_gen(self)->state == GeneratorObject::Running);
}

inline PyObject* gen_get_qualname(PyObject* self, void*) {
    PyObject* q = as_gen(self)->qualname;
    Py_INCREF(q);
    return q;
}

inline PyObject* gen_get_name(PyObject* self, void*) {
    PyObject* q = as_gen(self)->qualname;
    PyObject* dot = PyUnicode_FromOrdinal('.');
    if (!dot) return nullptr;
    Py_ssize_t at = PyUnicode_Find(q, dot, 0, PyUnicode_GET_LENGTH(q), -1);
    Py_DECREF(dot);
    if (at == -2) return nullptr;
    return PyUnicode_Substring(q, at + 1, PyUnicode_GET_LENGTH(q));
}

// A type for generator-layout objects made from `spec`, registered as the abstract type
// `collections.abc.<abc>`.
inline PyTypeObject* body_object_type(PyType_Spec* spec, const char* abc) {
    py::object type = py::reinterpret_steal<py::object>(PyType_FromSpec(spec));
    if (!type) throw_current();
    py::module_::import("collections.abc").attr(abc).attr("register")(type);
    return reinterpret_cast<PyTypeObject*>(type.release().ptr());
}

// The type Create makes, once per extension module, on first use.
template <PyTypeObject* (*Create)()>
PyTypeObject* module_type() {
    static PyTypeObject* type = nullptr;
    if (!type) {
        PyTypeObject* made = Create();
        if (type) Py_DECREF(made);  // another thread made it meanwhile
        else type = made;
    }
    return type;
}

// A new, not yet started object of the generator-layout `type` running `body`, named `qualname`.
inline py::object new_body_object(PyTypeObject* type, std::unique_ptr<GeneratorBody> body, py::handle qualname) {
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) throw_current();
    GeneratorObject* g = as_gen(self);
    g->state = GeneratorObject::Created;
    g->awaiting = nullptr;
    Py_INCREF(qualname.ptr());
    g->qualname = qualname.ptr();
    g->body = body.release();
    return py::reinterpret_steal<py::object>(self);
}

inline PyTypeObject* create_generator_type() {
    static PyMethodDef methods[] = {
        {"send", reinterpret_cast<PyCFunction>(&gen_send), METH_O,
         "send(arg) -> send 'arg' into generator,\nreturn next yielded value or raise StopIteration."},
        {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&gen_throw)), METH_FASTCALL,
         "throw(value)\nthrow(type[,value[,tb]])\n\nRaise exception in generator, return next yielded value or raise\n"
         "StopIteration."},
        {"close", reinterpret_cast<PyCFunction>(&gen_close), METH_NOARGS, "close() -> raise GeneratorExit inside generator."},
        {nullptr, nullptr, 0, nullptr}};
    static PyGetSetDef getset[] = {
        {"gi_running", &gen_get_running, nullptr, nullptr, nullptr},
        {"__name__", &gen_get_name, nullptr, nullptr, nullptr},
        {"__qualname__", &gen_get_qualname, nullptr, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr}};
    static PyMemberDef members[] = {
        {"__weaklistoffset__", T_PYSSIZET, static_cast<Py_ssize_t>(offsetof(GeneratorObject, weakrefs)), READONLY,
         nullptr},
        {nullptr, 0, 0, 0, nullptr}};
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(&gen_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(&gen_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(&gen_clear)},
        {Py_tp_finalize, reinterpret_cast<void*>(&gen_finalize)},
        {Py_tp_repr, reinterpret_cast<void*>(&gen_repr)},
        {Py_tp_iter, reinterpret_cast<void*>(&PyObject_SelfIter)},
        {Py_tp_iternext, reinterpret_cast<void*>(&gen_iternext)},
        {Py_tp_methods, methods},
        {Py_tp_getset, getset},
        {Py_tp_members, members},
        {0, nullptr}};
    static PyType_Spec spec = {"velmora.generator", static_cast<int>(sizeof(GeneratorObject)), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION |
                                   Py_TPFLAGS_IMMUTABLETYPE,
                               slots};
    return body_object_type(&spec, "Generator");
}

}  // namespace detail

// The generator type of this module (one per extension module), made on first use.
inline PyTypeObject* generator_type() { return detail::module_type<detail::create_generator_type>(); }

// A new, not yet started generator running `body`; `qualname` (a str) names it in its repr and as
// its __qualname__ (__name__ is the part after the last dot).
inline py::object make_generator(std::unique_ptr<GeneratorBody> body, py::handle qualname) {
    if (!PyUnicode_Check(qualname.ptr())) raise(PyExc_TypeError, "a generator's qualname must be a str");
    return detail::new_body_object(generator_type(), std::move(body), qualname);
}

}  // namespace velmora
