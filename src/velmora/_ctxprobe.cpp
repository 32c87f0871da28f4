// Context managers from C++ generator bodies (velmora/contextmanager.hpp), for their tests. Not
// part of the API.
#include <velmora/velmora.hpp>
#include <velmora/contextmanager.hpp>

#include <memory>
#include <string>

namespace {

namespace py = pybind11;
using velmora::Call;
using velmora::Signature;
using velmora::Step;

// Appends what happens to `log`: "enter", "exit", or ("thrown", exc). Yields `value` when
// `yields` is true. On a thrown error it swallows it ("swallow"), lets it pass ("reraise"), or
// raises ValueError("replaced") in its place ("replace").
class Scripted final : public velmora::GeneratorBody {
public:
    Scripted(py::object log, py::object value, std::string on_error, bool yields)
        : log_(std::move(log)), value_(std::move(value)), on_error_(std::move(on_error)), yields_(yields) {}

    Step resume(py::handle) override {
        if (!entered_) {
            entered_ = true;
            log_.attr("append")("enter");
            if (yields_) return velmora::yield_value(value_);
            return velmora::return_value();
        }
        log_.attr("append")("exit");
        return velmora::return_value();
    }

    Step throw_in(py::handle exc) override {
        log_.attr("append")(py::make_tuple("thrown", exc));
        if (on_error_ == "swallow") return velmora::return_value();
        if (on_error_ == "replace") velmora::raise(PyExc_ValueError, "replaced");
        return GeneratorBody::throw_in(exc);
    }

    int traverse(visitproc visit, void* arg) override {
        Py_VISIT(log_.ptr());
        Py_VISIT(value_.ptr());
        return 0;
    }

private:
    py::object log_, value_;
    std::string on_error_;
    bool yields_;
    bool entered_ = false;
};

// scripted(log, value=None, on_error="reraise", yields=True) -> a context manager.
py::object scripted(const Call& call) {
    static const Signature<4> sig{"scripted", {"log", "value", "on_error", "yields"}, 1};
    auto a = call.parse(sig);
    py::object value = a[1] ? py::reinterpret_borrow<py::object>(a[1]) : py::none();
    std::string on_error = a[2] ? py::str(a[2]).cast<std::string>() : "reraise";
    bool yields = a[3] ? velmora::truthy(a[3]) : true;
    return velmora::generator_context(
        std::make_unique<Scripted>(py::reinterpret_borrow<py::object>(a[0]), value, on_error, yields),
        py::str("scripted"));
}

}  // namespace

PYBIND11_MODULE(_ctxprobe, m) {
    velmora::def<scripted>(m, "scripted");
}
