// The plain-data pickler for the stores outside the HDF5 archive whose pickles anyone with access may
// have written (a record's data): the archive's own pickler (plaindata.hpp), in a module that loads
// nothing but pickle and io, so that reaching it costs no HDF5 or xarray.
#include <velmora/velmora.hpp>

#include <string>

#include "plaindata.hpp"

namespace {

using namespace velmora::shorthand;
namespace plaindata = velmora::plaindata;

// The place a caller names ("a record"), "an archive" when it names none.
std::string place_argument(py::handle place) {
    if (!place) return "an archive";
    velmora::check_type(place, &PyUnicode_Type, "place");
    return utf8(place);
}

// plain_loads(data, place='an archive'): the value a pickle holds, built from plain data only.
py::object plain_loads(const Call& call) {
    static const Signature<2> sig{"plain_loads", {"data", "place"}, 1};
    auto a = call.parse(sig);
    plaindata::PicklePlace place(place_argument(a[1]));
    return plaindata::plain_loads(call.self, a[0]);
}

// plain_dumps(obj, protocol=None, place='an archive'): pickle.dumps(obj, protocol), refused as the
// archive's writers refuse a value whose pickle would not read back.
py::object plain_dumps(const Call& call) {
    static const Signature<3> sig{"plain_dumps", {"obj", "protocol", "place"}, 1};
    auto a = call.parse(sig);
    plaindata::PicklePlace place(place_argument(a[2]));
    py::object pickled = global(call.self, plaindata::names().pickle)
                             .attr(plaindata::names().dumps)(a[0], a[1] ? py::handle(a[1]) : py::handle(Py_None));
    plaindata::check_reads_back(call.self, pickled, a[0]);
    return pickled;
}

}  // namespace

VELMORA_MODULE(_plaindata, m) {
    m.doc() = "The plain-data pickler of the stores whose pickles others may write.";
    m.attr("pickle") = py::module_::import("pickle");
    m.attr("BytesIO") = py::module_::import("io").attr("BytesIO");
    velmora::set_all(m, {"plain_dumps", "plain_loads"});
    plaindata::make_unpickler_functions(m);

    velmora::def<plain_loads>(m, "plain_loads",
                              "plain_loads(data, place='an archive')\n--\n\n"
                              "The value a pickle holds, built from plain data only; a pickle naming anything "
                              "else is refused with pickle.UnpicklingError, which names `place`.");
    velmora::def<plain_dumps>(m, "plain_dumps",
                              "plain_dumps(obj, protocol=None, place='an archive')\n--\n\n"
                              "pickle.dumps(obj, protocol), refused with pickle.PicklingError, which names "
                              "`place`, unless plain_loads reads it back.");
}
