// Unpacking and `with` done from C++ (velmora/statements.hpp), for their tests. Not part of the API.
#include <velmora/velmora.hpp>
#include <velmora/statements.hpp>

#include <stdexcept>
#include <string>

namespace {

namespace py = pybind11;
using velmora::Call;
using velmora::Signature;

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

PYBIND11_MODULE(_stmtprobe, m) {
    velmora::def<unpack3>(m, "unpack3");
    velmora::def<run_with>(m, "run_with");
    velmora::def<run_with_cpp_error>(m, "run_with_cpp_error");
}
