// Coroutine objects and coroutine functions made in C++.
//
// A coroutine body is a generator body (generator.hpp) whose yields are awaits: a Step that is not
// a return names the object to await (`await_on`), and the body's next resume() gets the awaited
// result, or its throw_in() the exception that the await raised. make_coroutine() wraps a body in a
// Python object that behaves as the interpreter's coroutine objects do: `await`, asyncio's tasks,
// `asyncio.run`, `gather` and `wait_for` drive it; send(), throw() and close() are handed on to the
// object it awaits exactly as `await` hands them on; "coroutine already executing", "cannot reuse
// already awaited coroutine", "can't send non-None value to a just-started coroutine" and "coroutine
// is being awaited already"; a StopIteration escaping the body turned into RuntimeError; close()
// when a suspended coroutine is collected, and the RuntimeWarning for one that was never awaited;
// weak references; registration as a collections.abc.Coroutine.
//
//     // return 2 * await awaitable
//     class Twice final : public velmora::CoroutineBody {
//     public:
//         explicit Twice(py::object awaitable) : awaitable_(std::move(awaitable)) {}
//         velmora::Step resume(py::handle sent) override {
//             if (awaitable_) return velmora::await_on(std::move(awaitable_));
//             return velmora::return_value(velmora::steal(PyNumber_Multiply(two, sent.ptr())));
//         }
//     private:
//         py::object awaitable_;
//     };
//
// def_coroutine<F>(m, name, doc) adds a coroutine function to a module: F parses and checks the
// arguments and returns make_coroutine(...), running nothing of the work; the work runs when the
// coroutine is awaited. It is a function of the layer (pyclass.hpp) that carries asyncio's coroutine
// marker, so asyncio.iscoroutinefunction() is true for it; it answers inspect.signature from the
// text signature that opens `doc`.
#pragma once

#include <pybind11/pybind11.h>

#include <structmember.h>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "args.hpp"
#include "errors.hpp"
#include "generator.hpp"
#include "module.hpp"
#include "prelude.hpp"
#include "pyclass.hpp"

namespace velmora {
namespace py = pybind11;

// A coroutine body: resume() and throw_in() run it to its next await or to its end.
using CoroutineBody = GeneratorBody;

// The body awaits `awaitable` (`await awaitable`); a null object stands for None.
inline Step await_on(py::object awaitable) { return Step{std::move(awaitable), false}; }

namespace detail {

// A coroutine object: a generator object whose `awaiting` holds the iterator of what its body awaits
// while it is suspended.
using CoroutineObject = GeneratorObject;

struct CoroutineWrapperObject {
    PyObject_HEAD
    PyObject* coroutine;
};

inline CoroutineObject* as_coro(PyObject* self) { return as_gen(self); }

struct CoroutineNames {
    Name cr_await{"cr_await"}, throw_{"throw"}, close{"close"}, value{"value"};
};
inline const CoroutineNames& coroutine_names() { return once<CoroutineNames>(); }

// The error set on the interpreter as an exception instance with its traceback attached; cleared.
inline py::object fetch_exception() {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return py::reinterpret_steal<py::object>(value);
}

// Sets `exc` (an instance) as the interpreter's error, with its traceback.
inline void restore_exception(py::handle exc) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr()));
    Py_INCREF(type);
    Py_INCREF(exc.ptr());
    PyErr_Restore(type, exc.ptr(), PyException_GetTraceback(exc.ptr()));
}

// A generator made by types.coroutine: `await` takes it as it takes a coroutine.
inline bool is_iterable_coroutine(PyObject* o) {
    return PyGen_CheckExact(o) && (reinterpret_cast<PyGenObject*>(o)->gi_code->co_flags & CO_ITERABLE_COROUTINE);
}

// What `await o` iterates (a new reference), with the interpreter's errors for what cannot be
// awaited; null with the error set.
inline PyObject* await_iterator(PyObject* o) {
    if (PyCoro_CheckExact(o)) {
        PyObject* inner = PyObject_GetAttr(o, coroutine_names().cr_await.ptr());
        if (!inner) return nullptr;
        const bool busy = inner != Py_None;
        Py_DECREF(inner);
        if (busy) {
            PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
            return nullptr;
        }
        Py_INCREF(o);
        return o;
    }
    if (is_iterable_coroutine(o)) {
        Py_INCREF(o);
        return o;
    }
    PyTypeObject* type = Py_TYPE(o);
    unaryfunc getter = type->tp_as_async ? type->tp_as_async->am_await : nullptr;
    if (!getter) {
        PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", type->tp_name);
        return nullptr;
    }
    PyObject* it = getter(o);
    if (!it) return nullptr;
    if (PyCoro_CheckExact(it) || is_iterable_coroutine(it)) {
        PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
    } else if (!PyIter_Check(it)) {
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'", Py_TYPE(it)->tp_name);
    } else {
        return it;
    }
    Py_DECREF(it);
    return nullptr;
}

// `it.close()` where `it` has a close method, as `await` closes what it awaits; -1 with the error set
// when that raises.
inline int close_awaited(PyObject* it) {
    PyObject* close = PyObject_GetAttr(it, coroutine_names().close.ptr());
    if (!close) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_WriteUnraisable(it);
        PyErr_Clear();
        return 0;
    }
    PyObject* r = PyObject_CallNoArgs(close);
    Py_DECREF(close);
    if (!r) return -1;
    Py_DECREF(r);
    return 0;
}

inline Outcome co_raised(CoroutineObject* c) {
    set_error_from_current_exception();
    gen_finish(c);
    gen_mend_stop_iteration("coroutine raised StopIteration");
    return Outcome::Raised;
}

inline Step co_throw_in(CoroutineObject* c, const py::object& exc) {
    HandlingScope handling{py::handle(exc)};
    return c->body->throw_in(exc);
}

// Runs the body from `step` on: each awaitable it names is awaited, until one suspends (its yielded
// value goes out) or the body ends. C++ exceptions pass to the caller.
inline Outcome co_run(CoroutineObject* c, Step step, PyObject** result) {
    for (;;) {
        if (step.returned) {
            PyObject* value = step.value ? step.value.release().ptr() : (Py_INCREF(Py_None), Py_None);
            gen_finish(c);
            *result = value;
            return Outcome::Returned;
        }
        PyObject* awaitable = step.value ? step.value.ptr() : Py_None;
        PyObject* it = await_iterator(awaitable);
        step.value = py::object();
        if (!it) {
            step = co_throw_in(c, fetch_exception());
            continue;
        }
        PyObject* r = nullptr;
        PySendResult sent = PyIter_Send(it, Py_None, &r);
        if (sent == PYGEN_NEXT) {
            c->awaiting = it;
            c->state = CoroutineObject::Suspended;
            *result = r;
            return Outcome::Yielded;
        }
        Py_DECREF(it);
        if (sent == PYGEN_RETURN) {
            py::object value = py::reinterpret_steal<py::object>(r);
            step = c->body->resume(value);
        } else {
            step = co_throw_in(c, fetch_exception());
        }
    }
}

// The raw arguments of a throw() call, handed on as they are to what the coroutine awaits.
struct Thrown {
    PyObject* const* args;
    Py_ssize_t nargs;
};

// The body gets `exc` raised at its await and runs on from there.
inline Outcome co_throw_into_body(CoroutineObject* c, py::object exc, PyObject** result) {
    c->state = CoroutineObject::Running;
    try {
        return co_run(c, co_throw_in(c, exc), result);
    } catch (...) {
        return co_raised(c);
    }
}

// One send() or throw(): `sent` goes to what the coroutine awaits (or starts its body); `thrown`,
// when given, is raised there instead. On Yielded and Returned `*result` holds a new reference; on
// Raised an error is set.
inline Outcome co_advance(CoroutineObject* c, PyObject* sent, const Thrown* thrown, PyObject** result) {
    using S = CoroutineObject::State;
    *result = nullptr;
    if (!sent) sent = Py_None;
    if (c->state == S::Running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return Outcome::Raised;
    }
    if (c->state == S::Created && !thrown && sent != Py_None) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
        return Outcome::Raised;
    }
    if (c->state == S::Finished || (c->state == S::Created && thrown)) {
        PyObject* exc = thrown ? thrown_exception(thrown->args, thrown->nargs) : nullptr;
        if (thrown && !exc) return Outcome::Raised;
        if (c->state == S::Finished) {
            Py_XDECREF(exc);
            PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
            return Outcome::Raised;
        }
        // Raised before the body's first step: the body never sees it.
        gen_finish(c);
        restore_exception(exc);
        Py_DECREF(exc);
        gen_mend_stop_iteration("coroutine raised StopIteration");
        return Outcome::Raised;
    }
    const bool started = c->state == S::Suspended;
    c->state = S::Running;
    try {
        if (!started) return co_run(c, c->body->resume(Py_None), result);
        py::object awaited = borrow(c->awaiting);
        auto done_awaiting = [c] { Py_CLEAR(c->awaiting); };
        if (!thrown) {
            PyObject* r = nullptr;
            PySendResult outcome = PyIter_Send(awaited.ptr(), sent, &r);
            if (outcome == PYGEN_NEXT) {
                c->state = S::Suspended;
                *result = r;
                return Outcome::Yielded;
            }
            done_awaiting();
            if (outcome == PYGEN_RETURN) {
                py::object value = py::reinterpret_steal<py::object>(r);
                return co_run(c, c->body->resume(value), result);
            }
            return co_run(c, co_throw_in(c, fetch_exception()), result);
        }
        auto thrown_here = [&]() -> py::object {
            PyObject* exc = thrown_exception(thrown->args, thrown->nargs);
            if (!exc) return fetch_exception();
            return py::reinterpret_steal<py::object>(exc);
        };
        if (PyErr_GivenExceptionMatches(thrown->args[0], PyExc_GeneratorExit)) {
            done_awaiting();
            py::object exc = close_awaited(awaited.ptr()) < 0 ? fetch_exception() : thrown_here();
            return co_run(c, co_throw_in(c, exc), result);
        }
        PyObject* method = PyObject_GetAttr(awaited.ptr(), coroutine_names().throw_.ptr());
        if (!method) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
                c->state = S::Suspended;  // nothing ran: the coroutine stays where it is
                return Outcome::Raised;
            }
            PyErr_Clear();
            done_awaiting();
            return co_run(c, co_throw_in(c, thrown_here()), result);
        }
        PyObject* r = PyObject_Vectorcall(method, thrown->args, static_cast<size_t>(thrown->nargs), nullptr);
        Py_DECREF(method);
        if (r) {
            c->state = S::Suspended;
            *result = r;
            return Outcome::Yielded;
        }
        done_awaiting();
        if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
            py::object stop = fetch_exception();
            py::object value = steal(PyObject_GetAttr(stop.ptr(), coroutine_names().value.ptr()));
            return co_run(c, c->body->resume(value), result);
        }
        return co_run(c, co_throw_in(c, fetch_exception()), result);
    } catch (...) {
        return co_raised(c);
    }
}

inline PyObject* co_send(PyObject* self, PyObject* arg) {
    PyObject* result;
    Outcome outcome = co_advance(as_coro(self), arg, nullptr, &result);
    return gen_answer(outcome, result);
}

// throw(value), or the older throw(type[, value[, traceback]]).
inline PyObject* co_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (!throw_arg_count_ok(nargs)) return nullptr;
    Thrown thrown{args, nargs};
    PyObject* result;
    Outcome outcome = co_advance(as_coro(self), Py_None, &thrown, &result);
    return gen_answer(outcome, result);
}

inline PyObject* co_close(PyObject* self, PyObject*) {
    using S = CoroutineObject::State;
    CoroutineObject* c = as_coro(self);
    switch (c->state) {
        case S::Running:
            PyErr_SetString(PyExc_ValueError, "coroutine already executing");
            return nullptr;
        case S::Created:
            gen_finish(c);  // closed before it started: it counts as awaited
            Py_RETURN_NONE;
        case S::Finished:
            Py_RETURN_NONE;
        case S::Suspended:
            break;
    }
    PyObject* awaited = c->awaiting;
    c->awaiting = nullptr;
    c->state = S::Running;
    const int closed = close_awaited(awaited);
    Py_DECREF(awaited);
    py::object exc;
    if (closed < 0) {
        exc = fetch_exception();
    } else {
        PyObject* made = new_generator_exit();
        exc = made ? py::reinterpret_steal<py::object>(made) : fetch_exception();
    }
    PyObject* result;
    Outcome outcome = co_throw_into_body(c, std::move(exc), &result);
    if (outcome == Outcome::Yielded) {
        Py_DECREF(result);
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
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

inline PySendResult co_am_send(PyObject* self, PyObject* arg, PyObject** presult) {
    Outcome outcome = co_advance(as_coro(self), arg, nullptr, presult);
    if (outcome == Outcome::Yielded) return PYGEN_NEXT;
    if (outcome == Outcome::Returned) return PYGEN_RETURN;
    return PYGEN_ERROR;
}

// A coroutine collected before it started warns that it was never awaited; a suspended one is
// closed first. What either raises is unraisable.
inline void co_finalize(PyObject* self) {
    CoroutineObject* c = as_coro(self);
    if (c->state != CoroutineObject::Created && c->state != CoroutineObject::Suspended) return;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (c->state == CoroutineObject::Created) {
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%U' was never awaited", c->qualname) < 0) {
            PyErr_WriteUnraisable(self);
        }
    } else {
        PyObject* res = co_close(self, nullptr);
        if (res) Py_DECREF(res);
        else if (PyErr_Occurred()) PyErr_WriteUnraisable(self);
    }
    PyErr_Restore(type, value, tb);
}

inline PyObject* co_repr(PyObject* self) {
    return PyUnicode_FromFormat("<coroutine object %S at %p>", as_coro(self)->qualname, self);
}

inline PyObject* co_get_await(PyObject* self, void*) {
    PyObject* it = as_coro(self)->awaiting;
    if (!it) it = Py_None;
    Py_INCREF(it);
    return it;
}

// --- the iterator that __await__ answers ------------------------------------------------------

inline PyTypeObject* coroutine_wrapper_type();

inline PyObject* co_await(PyObject* self) {
    if (as_coro(self)->state == CoroutineObject::Suspended) {
        PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
        return nullptr;
    }
    PyTypeObject* type = coroutine_wrapper_type();
    PyObject* w = type->tp_alloc(type, 0);
    if (!w) return nullptr;
    Py_INCREF(self);
    reinterpret_cast<CoroutineWrapperObject*>(w)->coroutine = self;
    return w;
}

inline PyObject* wrapped(PyObject* w) { return reinterpret_cast<CoroutineWrapperObject*>(w)->coroutine; }

inline PyObject* cw_iternext(PyObject* self) {
    PyObject* result;
    if (co_advance(as_coro(wrapped(self)), Py_None, nullptr, &result) != Outcome::Returned) return result;
    if (result != Py_None) gen_set_stop_iteration(result);
    Py_DECREF(result);
    return nullptr;
}

inline PyObject* cw_send(PyObject* self, PyObject* arg) { return co_send(wrapped(self), arg); }

inline PyObject* cw_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    return co_throw(wrapped(self), args, nargs);
}

inline PyObject* cw_close(PyObject* self, PyObject* arg) { return co_close(wrapped(self), arg); }

inline PySendResult cw_am_send(PyObject* self, PyObject* arg, PyObject** presult) {
    return co_am_send(wrapped(self), arg, presult);
}

inline int cw_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(wrapped(self));
    return 0;
}

inline int cw_clear(PyObject* self) {
    Py_CLEAR(reinterpret_cast<CoroutineWrapperObject*>(self)->coroutine);
    return 0;
}

inline void cw_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    cw_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

inline PyObject* new_type(PyType_Spec* spec) {
    PyObject* type = PyType_FromSpec(spec);
    if (!type) throw_current();
    return type;
}

inline PyTypeObject* coroutine_wrapper_type() {
    static PyTypeObject* type = [] {
        static PyMethodDef methods[] = {
            {"send", reinterpret_cast<PyCFunction>(&cw_send), METH_O, nullptr},
            {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&cw_throw)), METH_FASTCALL, nullptr},
            {"close", reinterpret_cast<PyCFunction>(&cw_close), METH_NOARGS, nullptr},
            {nullptr, nullptr, 0, nullptr}};
        static PyType_Slot slots[] = {
            {Py_tp_dealloc, reinterpret_cast<void*>(&cw_dealloc)},
            {Py_tp_traverse, reinterpret_cast<void*>(&cw_traverse)},
            {Py_tp_clear, reinterpret_cast<void*>(&cw_clear)},
            {Py_tp_iter, reinterpret_cast<void*>(&PyObject_SelfIter)},
            {Py_tp_iternext, reinterpret_cast<void*>(&cw_iternext)},
            {Py_am_send, reinterpret_cast<void*>(&cw_am_send)},
            {Py_tp_methods, methods},
            {0, nullptr}};
        static PyType_Spec spec = {"velmora.coroutine_wrapper", static_cast<int>(sizeof(CoroutineWrapperObject)), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION |
                                       Py_TPFLAGS_IMMUTABLETYPE,
                                   slots};
        return reinterpret_cast<PyTypeObject*>(new_type(&spec));
    }();
    return type;
}

inline PyTypeObject* create_coroutine_type() {
    static PyMethodDef methods[] = {
        {"send", reinterpret_cast<PyCFunction>(&co_send), METH_O,
         "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration."},
        {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&co_throw)), METH_FASTCALL,
         "throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in coroutine, return next iterated value "
         "or raise\nStopIteration."},
        {"close", reinterpret_cast<PyCFunction>(&co_close), METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
        {nullptr, nullptr, 0, nullptr}};
    static PyGetSetDef getset[] = {
        {"cr_running", &gen_get_running, nullptr, nullptr, nullptr},
        {"cr_await", &co_get_await, nullptr, "object being awaited on, or None", nullptr},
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
        {Py_tp_finalize, reinterpret_cast<void*>(&co_finalize)},
        {Py_tp_repr, reinterpret_cast<void*>(&co_repr)},
        {Py_am_await, reinterpret_cast<void*>(&co_await)},
        {Py_am_send, reinterpret_cast<void*>(&co_am_send)},
        {Py_tp_methods, methods},
        {Py_tp_getset, getset},
        {Py_tp_members, members},
        {0, nullptr}};
    static PyType_Spec spec = {"velmora.coroutine", static_cast<int>(sizeof(CoroutineObject)), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION |
                                   Py_TPFLAGS_IMMUTABLETYPE,
                               slots};
    return body_object_type(&spec, "Coroutine");
}

}  // namespace detail

// The coroutine type of this module (one per extension module), made on first use.
inline PyTypeObject* coroutine_type() { return detail::module_type<detail::create_coroutine_type>(); }

// A new coroutine, not yet started, running `body`; `qualname` (a str) names it in its repr, in the
// never-awaited warning and as its __qualname__ (__name__ is the part after the last dot).
inline py::object make_coroutine(std::unique_ptr<CoroutineBody> body, py::handle qualname) {
    if (!PyUnicode_Check(qualname.ptr())) raise(PyExc_TypeError, "a coroutine's qualname must be a str");
    return detail::new_body_object(coroutine_type(), std::move(body), qualname);
}

// --- coroutine functions ----------------------------------------------------------------------

namespace detail {

// asyncio's coroutine marker (`asyncio.coroutines._is_coroutine`), read once; kept for good.
inline PyObject* asyncio_coroutine_marker() {
    static PyObject* marker = [] {
        py::object coroutines = py::module_::import("asyncio.coroutines");
        return py::object(coroutines.attr("_is_coroutine")).release().ptr();
    }();
    return marker;
}

inline PyObject* cf_get_marker(PyObject*, void*) {
    PyObject* marker = asyncio_coroutine_marker();
    Py_INCREF(marker);
    return marker;
}

// The type of coroutine functions: the layer's function type (pyclass.hpp), whose instances also
// carry asyncio's coroutine marker as `_is_coroutine`.
inline PyTypeObject* coroutine_function_type() {
    static PyTypeObject* type = [] {
        static PyGetSetDef getset[] = {{"_is_coroutine", &cf_get_marker, nullptr, nullptr, nullptr},
                                       {"__doc__", &fn_get_doc, nullptr, nullptr, nullptr},  // else the type's own
                                       {nullptr, nullptr, nullptr, nullptr, nullptr}};
        static PyTypeObject t;  // zero-initialised static storage
        PyTypeObject* base = function_type();
        Py_SET_REFCNT(reinterpret_cast<PyObject*>(&t), 1);
        t.tp_name = "velmora.coroutine_function";
        t.tp_base = base;
        t.tp_basicsize = base->tp_basicsize;
        t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
                     Py_TPFLAGS_DISALLOW_INSTANTIATION;
        t.tp_vectorcall_offset = base->tp_vectorcall_offset;
        t.tp_call = base->tp_call;
        t.tp_traverse = base->tp_traverse;
        t.tp_clear = base->tp_clear;
        t.tp_getset = getset;
        asyncio_coroutine_marker();
        if (PyType_Ready(&t) < 0) throw_current();
        return &t;
    }();
    return type;
}

}  // namespace detail

// A coroutine function that hands `captured` to F as `call.self`, as velmora::closure does (the
// cycle collector sees the captured objects); `qualname` names it, `doc` may open with its text
// signature.
template <Impl F>
py::object coroutine_closure(py::handle module, const std::string& qualname, py::handle captured,
                             const char* doc = nullptr) {
    py::object f = detail::make_function(detail::FunctionObject::Closure, nullptr, F, module, qualname, doc, nullptr,
                                         captured);
    Py_SET_TYPE(f.ptr(), detail::coroutine_function_type());  // the same layout; nobody else holds it yet
    return f;
}

// A coroutine function `name` of module `m` (F sees the module as `call.self`), not added to it.
// `doc` opens with its text signature: `name(a, *args, **kw)\n--\n\n`.
template <Impl F>
py::object coroutine_function(py::module_& m, const char* name, const char* doc = nullptr) {
    return coroutine_closure<F>(m, name, m, doc);
}

// Adds the coroutine function `name` to module `m` (see coroutine_function).
template <Impl F>
void def_coroutine(py::module_& m, const char* name, const char* doc = nullptr) {
    m.add_object(name, coroutine_function<F>(m, name, doc), true);
}

// `asyncio.iscoroutinefunction(func)`, with `asyncio` what the caller's module global holds now.
// While that is asyncio itself, and asyncio's and inspect's tests are the ones loaded, it is answered
// here for a plain Python function (its code flags, then asyncio's marker in its __dict__), a
// built-in function (never one) and a coroutine function of this layer (always one); anything else
// is asked.
class CoroutineFunctionTest {
public:
    bool operator()(py::handle asyncio, py::handle func) {
        if (!loaded_) load();
        if (asyncio.ptr() == asyncio_ && unchanged()) {
            PyObject* f = func.ptr();
            if (PyFunction_Check(f)) {
                auto* fn = reinterpret_cast<PyFunctionObject*>(f);
                if (reinterpret_cast<PyCodeObject*>(fn->func_code)->co_flags & CO_COROUTINE) return true;
                if (!fn->func_dict) return false;
                PyObject* mark = PyDict_GetItemWithError(fn->func_dict, names().is_coroutine.ptr());
                if (!mark && PyErr_Occurred()) throw_current();
                return mark && mark == marker_now();
            }
            if (PyCFunction_CheckExact(f)) return false;
            if (Py_TYPE(f) == detail::coroutine_function_type()) return detail::asyncio_coroutine_marker() == marker_now();
        }
        PyObject* argv[] = {asyncio.ptr(), func.ptr()};
        return truthy(steal(PyObject_VectorcallMethod(names().iscoroutinefunction.ptr(), argv, 2, nullptr)));
    }

private:
    struct Names {
        Name iscoroutinefunction{"iscoroutinefunction"}, inspect{"inspect"}, is_coroutine{"_is_coroutine"};
    };
    static const Names& names() { return once<Names>(); }

    void load() {
        py::module_ asyncio = py::module_::import("asyncio");
        py::module_ coroutines = py::module_::import("asyncio.coroutines");
        py::module_ inspect = py::module_::import("inspect");
        asyncio_ = asyncio.release().ptr();  // kept for good, as everything below
        asyncio_dict_ = PyModule_GetDict(asyncio_);
        coroutines_dict_ = PyModule_GetDict(coroutines.release().ptr());
        inspect_ = inspect.release().ptr();
        inspect_dict_ = PyModule_GetDict(inspect_);
        asyncio_test_ = entry(asyncio_dict_, names().iscoroutinefunction);
        inspect_test_ = entry(inspect_dict_, names().iscoroutinefunction);
        loaded_ = true;
    }

    static PyObject* entry(PyObject* dict, const Name& name) {
        PyObject* v = PyDict_GetItemWithError(dict, name.ptr());
        if (!v && PyErr_Occurred()) throw_current();
        Py_XINCREF(v);
        return v;
    }

    PyObject* marker_now() const {
        PyObject* v = PyDict_GetItemWithError(coroutines_dict_, names().is_coroutine.ptr());
        if (!v && PyErr_Occurred()) throw_current();
        return v;
    }

    // asyncio.iscoroutinefunction and what it calls are the functions loaded.
    bool unchanged() const {
        if (!asyncio_test_ || !inspect_test_) return false;
        if (PyDict_GetItemWithError(asyncio_dict_, names().iscoroutinefunction.ptr()) != asyncio_test_) return false;
        if (PyDict_GetItemWithError(coroutines_dict_, names().iscoroutinefunction.ptr()) != asyncio_test_) return false;
        if (PyDict_GetItemWithError(coroutines_dict_, names().inspect.ptr()) != inspect_) return false;
        return PyDict_GetItemWithError(inspect_dict_, names().iscoroutinefunction.ptr()) == inspect_test_;
    }

    bool loaded_ = false;
    PyObject* asyncio_ = nullptr;
    PyObject* asyncio_dict_ = nullptr;
    PyObject* coroutines_dict_ = nullptr;
    PyObject* inspect_ = nullptr;
    PyObject* inspect_dict_ = nullptr;
    PyObject* asyncio_test_ = nullptr;
    PyObject* inspect_test_ = nullptr;
};

}  // namespace velmora
