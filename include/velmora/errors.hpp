// Exceptions the way the interpreter raises, handles and chains them.
#pragma once

#include <pybind11/pybind11.h>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include <chrono>
#include <exception>
#include <new>
#include <string>
#include <thread>
#include <type_traits>

#include "compat.hpp"

namespace velmora {
namespace py = pybind11;

// For a thread about to take the GIL again, or being ended: while the interpreter exits, it ends a
// thread that takes the GIL (pthread_exit), and the unwinding would run the destructors of C++
// frames that still own Python references without the GIL, freeing objects under the finalizing
// interpreter; out of a destructor it aborts the process. So the thread sleeps until the process
// ends instead, as the interpreter's own daemon threads wait for the GIL.
inline void stay_if_finalizing() {
    if (!compat::is_finalizing()) return;
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

// Throws the exception that is currently set on the interpreter.
[[noreturn]] inline void throw_current() { throw py::error_already_set(); }

// Sets `type(message)` on the interpreter and throws it as a C++ exception.
[[noreturn]] inline void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

// `raise exc`, as the statement does it: an exception class is called without arguments, an
// exception instance is raised as it is, and anything else raises the interpreter's TypeError
// "exceptions must derive from BaseException".
[[noreturn]] inline void raise_object(py::handle exc) {
    PyObject* e = exc.ptr();
    py::object made;
    if (PyExceptionClass_Check(e)) {
        made = py::reinterpret_steal<py::object>(PyObject_CallNoArgs(e));
        if (!made) throw_current();
        if (!PyExceptionInstance_Check(made.ptr())) {
            PyErr_Format(PyExc_TypeError, "calling %R should have returned an instance of BaseException, not %.200s",
                         e, Py_TYPE(made.ptr())->tp_name);
            throw_current();
        }
        e = made.ptr();
    }
    if (PyExceptionInstance_Check(e)) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(e)), e);
    else PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    throw_current();
}

// `raise type(message)` for an exception class that is a Python object looked up at run time (e.g.
// gzip.BadGzipFile): `type` is called with the message, so a replaced class raises what the
// statement would, never the interpreter's SystemError.
[[noreturn]] inline void raise(py::handle type, py::handle message) {
    PyObject* exc = PyObject_CallOneArg(type.ptr(), message.ptr());
    if (!exc) throw_current();
    raise_object(py::reinterpret_steal<py::object>(exc));
}

[[noreturn]] inline void raise(py::handle type, const std::string& message) {
    PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
    if (!text) throw_current();
    raise(type, py::reinterpret_steal<py::object>(text));
}

// OSError (or the errno's subclass, e.g. FileNotFoundError) for `err` on `filename`.
[[noreturn]] inline void raise_os_error(int err, const std::string& filename) {
    errno = err;
    py::str name(filename);
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
    throw py::error_already_set();
}

// True when the caught exception belongs to the Exception family; KeyboardInterrupt, SystemExit and
// the other BaseException-only classes are never treated as ordinary failures.
inline bool is_exception_family(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

// While alive, the given exception is the one "being handled", exactly as inside an `except` block:
// anything raised meanwhile gets it as `__context__`, and `sys.exc_info()` reports it.
class HandlingScope {
public:
    explicit HandlingScope(const py::error_already_set& e) : previous_(PyErr_GetHandledException()) {
        PyErr_SetHandledException(e.value().ptr());
    }
    explicit HandlingScope(py::handle exc) : previous_(PyErr_GetHandledException()) {
        PyErr_SetHandledException(exc.ptr());
    }
    ~HandlingScope() {
        PyErr_SetHandledException(previous_);
        Py_XDECREF(previous_);
    }
    HandlingScope(const HandlingScope&) = delete;
    HandlingScope& operator=(const HandlingScope&) = delete;

private:
    PyObject* previous_;
};

// `try: return attempt() except Exception: return fallback()`, with the first error as the
// context of anything the fallback raises. BaseException-only errors pass through untouched.
template <class Attempt, class Fallback>
auto try_except(Attempt&& attempt, Fallback&& fallback) -> decltype(attempt()) {
    try {
        return attempt();
    } catch (py::error_already_set& e) {
        if (!is_exception_family(e)) throw;
        HandlingScope scope(e);
        return fallback();
    }
}

// `try: return attempt() except <type>: return fallback()`: `type` is an exception class (or a
// tuple of them) matched as an `except` clause matches; anything else passes through untouched.
template <class Attempt, class Fallback>
auto try_except(py::handle type, Attempt&& attempt, Fallback&& fallback) -> decltype(attempt()) {
    try {
        return attempt();
    } catch (py::error_already_set& e) {
        if (!e.matches(type)) throw;
        HandlingScope scope(e);
        return fallback();
    }
}

// True when the caught exception is the user's interrupt (KeyboardInterrupt or a subclass), which
// no handler may discard.
inline bool is_interrupt(const py::error_already_set& e) { return e.matches(PyExc_KeyboardInterrupt); }

// `try: return attempt() except BaseException: return fallback()`, except that a KeyboardInterrupt
// passes through untouched: for code that discards a failure of any class, so that the user's
// interrupt is never lost with it. The first error is the context of anything the fallback raises.
template <class Attempt, class Fallback>
auto try_except_but_interrupt(Attempt&& attempt, Fallback&& fallback) -> decltype(attempt()) {
    try {
        return attempt();
    } catch (py::error_already_set& e) {
        if (is_interrupt(e)) throw;
        HandlingScope scope(e);
        return fallback();
    }
}

// Converts whatever C++ exception is in flight into the interpreter's error indicator: the first
// call of every catch-all handler where C++ code returns to the interpreter.
//
// The unwinding that ends a thread (pthread_exit) is not an error: a handler that swallowed it would
// abort the process, so it is thrown on. While the interpreter exits, it ends a daemon thread that
// takes the GIL again that way; the thread then stops here instead (stay_if_finalizing), so the
// frames further out do not free the Python objects they own without the GIL. (The reference the
// thread's end binds to is null by design: not a fault for the sanitizer to report.)
#if defined(__GLIBCXX__)
__attribute__((no_sanitize("null")))
#endif
inline void set_error_from_current_exception() {
    try {
        throw;
    }
#if defined(__GLIBCXX__)
    catch (abi::__forced_unwind&) {
        stay_if_finalizing();
        throw;
    }
#endif
    catch (py::error_already_set& e) {
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
}

// The interpreter discards what a finalizer or a weak-reference callback raises ("Exception ignored
// in ..."), and SIGINT's handler runs wherever the main thread next looks at signals, also inside
// such a callback of an object the main thread frees: the KeyboardInterrupt raised there would be
// lost, and the program would run on as if the user had never pressed Ctrl-C. So the first module
// of the system that an interpreter loads makes the interpreter's unraisable hook the system's: it
// sends such an interrupt (on the main thread) to the main thread again, where it is raised at the
// next look at signals, in the code the callback interrupted, and hands everything else to the hook
// that was set before. A hook the program sets later replaces it, and stays: the modules loaded
// after the first one (a lazy import) leave the hook as they find it.
namespace detail {

inline constexpr const char* kKeepInterruptName = "keep_interrupt";

// 1 on the main thread, 0 on another, -1 with the error set.
inline int on_main_thread() {
    PyObject* threading = PyImport_ImportModule("threading");
    if (!threading) return -1;
    PyObject* main = PyObject_CallMethod(threading, "main_thread", nullptr);
    PyObject* current = main ? PyObject_CallMethod(threading, "current_thread", nullptr) : nullptr;
    Py_DECREF(threading);
    const int same = current ? current == main : -1;
    Py_XDECREF(main);
    Py_XDECREF(current);
    return same;
}

// keep_interrupt(unraisable): the unraisable hook; `previous` is the hook it was set over.
inline PyObject* keep_interrupt(PyObject* previous, PyObject* unraisable) {
    PyObject* type = PyObject_GetAttrString(unraisable, "exc_type");
    if (!type) return nullptr;
    const bool interrupt = PyType_Check(type) && PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(type),
                                                                  reinterpret_cast<PyTypeObject*>(PyExc_KeyboardInterrupt));
    Py_DECREF(type);
    if (interrupt) {
        const int main = on_main_thread();
        if (main < 0) return nullptr;
        if (main) {
            PyErr_SetInterrupt();
            Py_RETURN_NONE;
        }
    }
    return PyObject_CallOneArg(previous, unraisable);
}

}  // namespace detail

// Sets the system's unraisable hook (above) over the present one, once per interpreter: the
// interpreter's own dictionary for extension modules notes that it was set, for every module of the
// system (each its own library) to see. The present hook is looked at without running any of its
// code (its own attributes could replace it); None, which the interpreter takes for its default
// hook, is set over as that default.
inline void keep_interrupts_of_callbacks() {
    PyObject* state = PyInterpreterState_GetDict(PyInterpreterState_Get());  // borrowed
    if (!state) return;  // no dictionary for this interpreter (none raised)
    static const char* const kSetKey = "velmora.keep_interrupts_of_callbacks";
    PyObject* set_before = PyDict_GetItemString(state, kSetKey);  // borrowed
    if (set_before) return;
    PyObject* current = PySys_GetObject("unraisablehook");  // borrowed
    if (!current || current == Py_None) current = PySys_GetObject("__unraisablehook__");
    if (!current) return;
    static PyMethodDef def{detail::kKeepInterruptName, &detail::keep_interrupt, METH_O,
                           "keep_interrupt(unraisable, /)\n--\n\nSends a KeyboardInterrupt that a finalizer or a callback raised "
                           "on the main thread to it again; hands anything else to the hook set before."};
    PyObject* hook = PyCFunction_NewEx(&def, current, nullptr);
    if (!hook) throw_current();
    const int set = PySys_SetObject("unraisablehook", hook);
    Py_DECREF(hook);
    if (set < 0 || PyDict_SetItemString(state, kSetKey, Py_True) < 0) throw_current();
}

// Short work that an interrupt must not split (an import, a hand-over to other threads under the
// standard library's locks, whose `with` blocks a KeyboardInterrupt can leave between the lock's
// acquisition and the block, the lock held for good), run with SIGINT noted: on the main thread,
// while the work runs, SIGINT's handler is one that only notes the signal; once the work has ended,
// the handler the program had is back and a noted SIGINT is sent to it again, so the
// KeyboardInterrupt is raised at once, by this call, after the work. Nothing changes where SIGINT
// has no handler of Python's (SIG_DFL, SIG_IGN), on other threads (signal handlers run only on the
// main thread), and inside work already run so; work that replaces SIGINT's handler keeps its own
// handler, which then gets the noted signal. Never for a wait: the interrupt must end a wait.
namespace detail {

inline int& noted_interrupts() {
    static int count = 0;  // touched only on the main thread, with the GIL
    return count;
}

inline PyObject* note_interrupt(PyObject*, PyObject*) {
    ++noted_interrupts();
    Py_RETURN_NONE;
}

// The handler that notes SIGINT, made once and kept.
inline PyObject* noting_handler() {
    static PyMethodDef def{"note_interrupt", &note_interrupt, METH_VARARGS,
                           "note_interrupt(signum, frame)\n--\n\nNotes a SIGINT that comes while work that must not be split runs."};
    static PyObject* const handler = PyCFunction_NewEx(&def, nullptr, nullptr);
    if (!handler) throw_current();
    return handler;
}

// SIGINT's handler set to the noting one until `end`, when there is a handler to defer.
class InterruptsNoted {
public:
    InterruptsNoted() {
        signal_ = py::reinterpret_steal<py::object>(PyImport_ImportModule("_signal"));
        if (!signal_) throw_current();
        sigint_ = signal_.attr("SIGINT");  // (the C macro of that name would clash with module names)
        previous_ = signal_.attr("getsignal")(sigint_);
        if (previous_.ptr() == noting_handler() || !PyCallable_Check(previous_.ptr())) return;
        // signal.signal runs the handlers of pending signals first: an interrupt that came before is
        // raised here, before anything is changed. Off the main thread it refuses.
        PyObject* old = PyObject_CallMethod(signal_.ptr(), "signal", "OO", sigint_.ptr(), noting_handler());
        if (!old) {
            if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw_current();
            PyErr_Clear();
            return;
        }
        Py_DECREF(old);
        noted_interrupts() = 0;
        active_ = true;
    }

    // Puts the program's handler back (unless the work replaced it) and sends it a noted SIGINT
    // again. The error set on the interpreter stays set; should the handler of another pending signal
    // raise meanwhile, that error takes its place with it as its context, as the interpreter's next
    // look at signals would raise it.
    void end() {
        if (!active_) return;
        active_ = false;
        for (int attempt = 0; attempt < 8; ++attempt) {
            PyObject *type, *value, *tb;
            PyErr_Fetch(&type, &value, &tb);
            PyObject* current = PyObject_CallMethod(signal_.ptr(), "getsignal", "O", sigint_.ptr());
            PyObject* old = nullptr;
            if (current && current != noting_handler()) old = Py_NewRef(Py_None);
            else if (current) old = PyObject_CallMethod(signal_.ptr(), "signal", "OO", sigint_.ptr(), previous_.ptr());
            Py_XDECREF(current);
            if (old) {
                Py_DECREF(old);
                PyErr_Restore(type, value, tb);
                break;
            }
            if (value) {  // the new error goes on with the one before as its context
                PyErr_NormalizeException(&type, &value, &tb);
                if (tb) PyException_SetTraceback(value, tb);
                PyObject *t2, *v2, *tb2;
                PyErr_Fetch(&t2, &v2, &tb2);
                PyErr_NormalizeException(&t2, &v2, &tb2);
                PyException_SetContext(v2, value);
                Py_XDECREF(type);
                Py_XDECREF(tb);
                PyErr_Restore(t2, v2, tb2);
            } else {
                Py_XDECREF(type);
                Py_XDECREF(tb);
            }
        }
        if (noted_interrupts() > 0) PyErr_SetInterrupt();
    }

    InterruptsNoted(const InterruptsNoted&) = delete;
    InterruptsNoted& operator=(const InterruptsNoted&) = delete;

private:
    py::object signal_, sigint_, previous_;
    bool active_ = false;
};

}  // namespace detail

template <class Work>
auto interrupts_noted(Work&& work) -> decltype(work()) {
    detail::InterruptsNoted noted;
    try {
        if constexpr (std::is_void_v<decltype(work())>) {
            work();
            noted.end();
            if (PyErr_Occurred() || PyErr_CheckSignals() < 0) throw_current();
        } else {
            auto result = work();
            noted.end();
            if (PyErr_Occurred() || PyErr_CheckSignals() < 0) throw_current();
            return result;
        }
    } catch (...) {
        // The work's error on the interpreter, where an error that a signal handler raises as the program's
        // handler is put back takes it as its context.
        set_error_from_current_exception();
        noted.end();
        throw_current();
    }
}

}  // namespace velmora
