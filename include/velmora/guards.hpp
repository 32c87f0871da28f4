// Guards for long or deep work: recursion over caller data and blocking work without the GIL.
#pragma once

#include <pybind11/pybind11.h>
#include <pthread.h>

#include <cstdint>
#include <type_traits>
#include <utility>

#include "errors.hpp"

namespace velmora {
namespace py = pybind11;

namespace detail {

// Lowest usable address of the calling thread's stack, found once per thread.
inline std::uintptr_t stack_floor() {
    thread_local std::uintptr_t floor = [] {
        pthread_attr_t attr;
        void* addr = nullptr;
        std::size_t size = 0;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            pthread_attr_getstack(&attr, &addr, &size);
            pthread_attr_destroy(&attr);
        }
        return reinterpret_cast<std::uintptr_t>(addr);
    }();
    return floor;
}

}  // namespace detail

// One level of recursion over caller data. Counts against the interpreter's recursion limit, so
// deep or cyclic input raises RecursionError("maximum recursion depth exceeded<where>"), and also
// refuses to go on when the C stack itself runs low, whatever the limit was raised to.
class RecursionGuard {
public:
    explicit RecursionGuard(const char* where) {
        constexpr std::uintptr_t reserve = 256 * 1024;
        // The frame address, not a local's: a sanitizer may keep locals on a stack of its own.
        const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
        std::uintptr_t floor = detail::stack_floor();
        if (floor && here < floor + reserve) {
            PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
            throw_current();
        }
        if (Py_EnterRecursiveCall(where)) throw_current();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

namespace detail {

inline void take_gil_back(PyThreadState* state) {
    stay_if_finalizing();
    PyEval_RestoreThread(state);
}

}  // namespace detail

// Runs `work` with the GIL released: for waits and heavy byte work that touches no Python object.
// The GIL is taken back in plain code, not a destructor, after stay_if_finalizing.
template <class Work>
auto without_gil(Work&& work) -> decltype(work()) {
    using Result = decltype(work());
    PyThreadState* state = PyEval_SaveThread();
    try {
        if constexpr (std::is_void_v<Result>) {
            std::forward<Work>(work)();
            detail::take_gil_back(state);
        } else {
            Result result = std::forward<Work>(work)();
            detail::take_gil_back(state);
            return result;
        }
    } catch (...) {
        detail::take_gil_back(state);
        throw;
    }
}

}  // namespace velmora
