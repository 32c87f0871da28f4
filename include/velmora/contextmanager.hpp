// Context managers made from a C++ generator body, exactly as `contextlib.contextmanager` makes them
// from a generator function: the object is contextlib's own generator context manager, so entering,
// leaving, suppression and chaining follow the interpreter's library to the letter.
//
//     class Scoped final : public velmora::GeneratorBody {
//         velmora::Step resume(py::handle) override {
//             if (!entered_) { entered_ = true; return velmora::yield_value(resource); }  // __enter__
//             ... the block ended normally ...
//             return velmora::return_value();
//         }
//         velmora::Step throw_in(py::handle exc) override {
//             ... the block raised `exc` ...
//             return velmora::return_value();    // swallow it; the default re-raises it
//         }
//     };
//     return velmora::generator_context(std::make_unique<Scoped>(), velmora::Name("scoped"));
//
// Nothing of the body runs before the manager is entered. A body that ends without yielding makes
// __enter__ raise RuntimeError("generator didn't yield"); one that yields twice makes __exit__
// raise RuntimeError("generator didn't stop").
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <utility>

#include "errors.hpp"
#include "generator.hpp"

namespace velmora {
namespace py = pybind11;

namespace detail {

inline PyObject* context_pass_through(PyObject*, PyObject* generator) {
    Py_INCREF(generator);
    return generator;
}

// contextlib.contextmanager applied to a function that answers the generator it is given.
inline py::handle context_factory() {
    static PyObject* factory = nullptr;
    if (!factory) {
        static PyMethodDef def{"generator_context", &context_pass_through, METH_O, nullptr};
        py::object pass = py::reinterpret_steal<py::object>(PyCFunction_New(&def, nullptr));
        if (!pass) throw_current();
        py::object made = py::module_::import("contextlib").attr("contextmanager")(pass);
        if (!factory) factory = made.release().ptr();  // kept for the life of the process
    }
    return factory;
}

}  // namespace detail

// A new context manager driving `body` (see above); `qualname` names the generator inside it.
inline py::object generator_context(std::unique_ptr<GeneratorBody> body, py::handle qualname) {
    py::object generator = make_generator(std::move(body), qualname);
    return detail::context_factory()(generator);
}

// The part every with-block over a database session of a module shares (the task kernel's
// `session()`, the notebook capture's `get_session()`): the module, whose globals name the session
// factory, and the session once made, both shown to the cycle collector. How the session is made and
// how the block ends (commit, rollback, close, and what passes out) is the derived block's own rule,
// which its name says.
class ModuleSessionBody : public GeneratorBody {
public:
    explicit ModuleSessionBody(py::handle module) : module_(py::reinterpret_borrow<py::object>(module)) {}

    int traverse(visitproc visit, void* arg) override {
        Py_VISIT(module_.ptr());
        Py_VISIT(session_.ptr());
        return 0;
    }

protected:
    py::object module_;
    py::object session_;  // null until the block is entered
};

}  // namespace velmora
