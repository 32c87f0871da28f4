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

}  // namespace velmora
