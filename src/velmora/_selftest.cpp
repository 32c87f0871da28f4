// Small functions that exercise the shared binding layer, for its tests. Not part of the API.
#include <velmora/velmora.hpp>

#include <chrono>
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
}
