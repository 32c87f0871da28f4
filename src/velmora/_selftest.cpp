// Small functions that exercise the shared binding layer, for its tests. Not part of the API.
#include <velmora/velmora.hpp>
#include <velmora/contextmanager.hpp>
#include <velmora/generator.hpp>
#include <velmora/statements.hpp>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <string>
#include <thread>

namespace {

namespace py = pybind11;
using velmora::Call;
using velmora::Signature;

// probe(a, b, c=None, d=None, *, e=None): answers the arguments received, None where not given.
py::object probe(const Call& call) {
    static const Signature<5> sig{"probe", {"a", "b", "c", "d", "e"}, 2, 4};
    auto a = call.parse(sig);
    py::tuple out(5);
    for (std::size_t i = 0; i < 5; ++i) out[i] = a[i] ? py::reinterpret_borrow<py::object>(a[i]) : py::none();
    return out;
}

// needs_keyword(a, *, key): a required keyword-only parameter.
py::object needs_keyword(const Call& call) {
    static const Signature<2> sig{"needs_keyword", {"a", "key"}, 2, 1};
    auto a = call.parse(sig);
    return py::reinterpret_borrow<py::object>(a[1]);
}

// typed(text: str, items: list | None = None, number: int = 0)
py::object typed(const Call& call) {
    static const Signature<3> sig{"typed", {"text", "items", "number"}, 1};
    auto a = call.parse(sig);
    velmora::check_type(a[0], &PyUnicode_Type, "text");
    if (a[1]) velmora::check_type(a[1], &PyList_Type, "items", true);
    if (a[2]) velmora::check_type(a[2], &PyLong_Type, "number");
    return py::none();
}

// to_double(x) -> float, with the interpreter's float conversion.
py::object to_double(const Call& call) {
    static const Signature<1> sig{"to_double", {"x"}};
    auto a = call.parse(sig);
    return py::float_(velmora::as_double(a[0]));
}

// as_list(fn) -> fn(), declared to answer a list.
py::object as_list(const Call& call) {
    static const Signature<1> sig{"as_list", {"fn"}};
    auto a = call.parse(sig);
    return velmora::check_result(a[0](), &PyList_Type);
}

// positive(x): `assert x > 0, "x must be positive"`.
py::object positive(const Call& call) {
    static const Signature<1> sig{"positive", {"x"}};
    auto a = call.parse(sig);
    velmora::check_assert(py::cast<double>(a[0]) > 0, "x must be positive");
    return py::none();
}

// setting(): the module global SETTING as it is now.
py::object setting(const Call& call) {
    static const Signature<0> sig{"setting", {}};
    call.parse(sig);
    static const velmora::Name name("SETTING");
    return velmora::global(call.self, name);
}

// import_name(module, name): `from <module> import <name>` in this module's body.
py::object import_name(const Call& call) {
    static const Signature<2> sig{"import_name", {"module", "name"}};
    auto a = call.parse(sig);
    std::string module = py::str(a[0]), name = py::str(a[1]);
    return velmora::import_from(call.self, module.c_str(), name.c_str());
}

// first_or_second(first, second): `try: return first() except Exception: return second()`.
py::object first_or_second(const Call& call) {
    static const Signature<2> sig{"first_or_second", {"first", "second"}};
    auto a = call.parse(sig);
    return velmora::try_except([&] { return a[0](); }, [&] { return a[1](); });
}

std::size_t depth_of(py::handle obj) {
    if (!PyList_Check(obj.ptr())) return 0;
    velmora::RecursionGuard guard(" while measuring depth");
    std::size_t deepest = 0;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(obj.ptr()); ++i)
        deepest = std::max(deepest, depth_of(PyList_GET_ITEM(obj.ptr(), i)));
    return deepest + 1;
}

// depth(obj): how deeply lists nest in obj.
py::object depth(const Call& call) {
    static const Signature<1> sig{"depth", {"obj"}};
    auto a = call.parse(sig);
    return py::int_(depth_of(a[0]));
}

// pause(seconds): blocks for that long without holding the GIL.
py::object pause(const Call& call) {
    static const Signature<1> sig{"pause", {"seconds"}};
    auto a = call.parse(sig);
    double seconds = velmora::as_double(a[0]);
    velmora::without_gil([&] { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); });
    return py::none();
}

// --- generator objects (velmora/generator.hpp)

// Each step calls script("send", sent) or script("throw", exc) and follows its answer, a pair
// ("yield", value) or ("return", value); whatever the script raises ends the body. With
// catch_thrown false the body keeps the default handling of thrown exceptions.
class ScriptedGenerator final : public velmora::GeneratorBody {
public:
    ScriptedGenerator(py::handle script, bool catch_thrown)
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

// scripted_generator(script, catch_thrown=True, qualname="scripted")
py::object scripted_generator(const Call& call) {
    static const Signature<3> sig{"scripted_generator", {"script", "catch_thrown", "qualname"}, 1};
    auto a = call.parse(sig);
    const bool catch_thrown = !a[1] || velmora::truthy(a[1]);
    py::object qualname = a[2] ? py::reinterpret_borrow<py::object>(a[2]) : py::str("scripted");
    return velmora::make_generator(std::make_unique<ScriptedGenerator>(a[0], catch_thrown), qualname);
}

// --- context managers (velmora/contextmanager.hpp)

// Appends what happens to `log`: "enter", "exit", or ("thrown", exc). Yields `value` when
// `yields` is true. On a thrown error it swallows it ("swallow"), lets it pass ("reraise"), or
// raises ValueError("replaced") in its place ("replace").
class ScriptedContext final : public velmora::GeneratorBody {
public:
    ScriptedContext(py::object log, py::object value, std::string on_error, bool yields)
        : log_(std::move(log)), value_(std::move(value)), on_error_(std::move(on_error)), yields_(yields) {}

    velmora::Step resume(py::handle) override {
        if (!entered_) {
            entered_ = true;
            log_.attr("append")("enter");
            if (yields_) return velmora::yield_value(value_);
            return velmora::return_value();
        }
        log_.attr("append")("exit");
        return velmora::return_value();
    }

    velmora::Step throw_in(py::handle exc) override {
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

// scripted_context(log, value=None, on_error="reraise", yields=True) -> a context manager.
py::object scripted_context(const Call& call) {
    static const Signature<4> sig{"scripted_context", {"log", "value", "on_error", "yields"}, 1};
    auto a = call.parse(sig);
    py::object value = a[1] ? py::reinterpret_borrow<py::object>(a[1]) : py::none();
    std::string on_error = a[2] ? py::str(a[2]).cast<std::string>() : "reraise";
    bool yields = a[3] ? velmora::truthy(a[3]) : true;
    return velmora::generator_context(
        std::make_unique<ScriptedContext>(py::reinterpret_borrow<py::object>(a[0]), value, on_error, yields),
        py::str("scripted"));
}

// --- statements (velmora/statements.hpp)

// unpack3(value) -> (a, b, c), as `a, b, c = value` takes it apart.
py::object unpack3(const Call& call) {
    static const Signature<1> sig{"unpack3", {"value"}};
    auto a = call.parse(sig);
    auto [x, y, z] = velmora::unpack<3>(a[0]);
    return py::make_tuple(x, y, z);
}

// run_with(manager, body): `with manager as entered: body(entered)`.
py::object run_with(const Call& call) {
    static const Signature<2> sig{"run_with", {"manager", "body"}};
    auto a = call.parse(sig);
    velmora::with(a[0], [&](py::object entered) { a[1](entered); });
    return py::none();
}

// run_with_cpp_error(manager, message): a `with` whose body fails with a C++ exception.
py::object run_with_cpp_error(const Call& call) {
    static const Signature<2> sig{"run_with_cpp_error", {"manager", "message"}};
    auto a = call.parse(sig);
    std::string message = py::str(a[1]);
    velmora::with(a[0], [&] { throw std::runtime_error(message); });
    return py::none();
}

}  // namespace

PYBIND11_MODULE(_selftest, m) {
    m.attr("SETTING") = "initial";
    velmora::def<probe>(m, "probe");
    velmora::def<needs_keyword>(m, "needs_keyword");
    velmora::def<typed>(m, "typed");
    velmora::def<to_double>(m, "to_double");
    velmora::def<as_list>(m, "as_list");
    velmora::def<positive>(m, "positive");
    velmora::def<setting>(m, "setting");
    velmora::def<import_name>(m, "import_name");
    velmora::def<first_or_second>(m, "first_or_second");
    velmora::def<depth>(m, "depth");
    velmora::def<pause>(m, "pause");
    velmora::def<scripted_generator>(m, "scripted_generator");
    velmora::def<scripted_context>(m, "scripted_context");
    velmora::def<unpack3>(m, "unpack3");
    velmora::def<run_with>(m, "run_with");
    velmora::def<run_with_cpp_error>(m, "run_with_cpp_error");
}
