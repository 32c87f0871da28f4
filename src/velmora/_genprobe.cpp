// A generator whose every step a Python callable decides, for the tests of the C++ generator
// object (velmora/generator.hpp). Not part of the API.
#include <velmora/velmora.hpp>
#include <velmora/generator.hpp>

#include <string>
#include <memory>

namespace {

namespace py = pybind11;
using velmora::Call;
using velmora::Signature;

// Each step calls script("send", sent) or script("throw", exc) and follows its answer, a pair
// ("yield", value) or ("return", value); whatever the script raises ends the body. With
// catch_thrown false the body keeps the default handling of thrown exceptions.
class Scripted final : public velmora::GeneratorBody {
public:
    Scripted(py::handle script, bool catch_thrown)
        : script_(py::reinterpret_borrow<py::object>(script)), catch_thrown_(catch_thrown) {}

    velmora::Step resume(py::handle sent) override { return follow(script_("send", sent)); }

    velmora::Step throw_in(py::handle exc) override {
        if (!catch_thrown_) return GeneratorBody::throw_in(exc);
        return follow(script_("throw", exc));
    }

    int traverse(visitproc visit, void* arg) override {
        Py_VISIT(script_.ptr());
        return 0;
    }

private:
    static velmora::Step follow(const py::object& answer) {
        py::tuple pair = py::reinterpret_steal<py::tuple>(PySequence_Tuple(answer.ptr()));
        if (!pair) velmora::throw_current();
        if (pair.size() != 2) velmora::raise(PyExc_ValueError, "a script answers (kind, value)");
        std::string kind = py::str(pair[0]);
        py::object value = pair[1];
        if (kind == "yield") return velmora::yield_value(value);
        if (kind == "return") return velmora::return_value(value);
        velmora::raise(PyExc_ValueError, "a script answers 'yield' or 'return', not '" + kind + "'");
    }

    py::object script_;
    bool catch_thrown_;
};

// scripted(script, catch_thrown=True, qualname="scripted")
py::object scripted(const Call& call) {
    static const Signature<3> sig{"scripted", {"script", "catch_thrown", "qualname"}, 1};
    auto a = call.parse(sig);
    const bool catch_thrown = !a[1] || velmora::truthy(a[1]);
    py::object qualname = a[2] ? py::reinterpret_borrow<py::object>(a[2]) : py::str("scripted");
    return velmora::make_generator(std::make_unique<Scripted>(a[0], catch_thrown), qualname);
}

}  // namespace

PYBIND11_MODULE(_genprobe, m) {
    m.doc() = "Generators driven step by step from Python, for testing the C++ generator object.";
    velmora::def<scripted>(m, "scripted");
}
