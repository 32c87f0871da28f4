// The pickler of the stores whose pickles others may write: a record's data (velmora.storage.models)
// and the HDF5 archive's pickled values and attributes (velmora.storage.arrayarchive).
//
// Writing keeps every value: pickle.dumps, and dill.dumps when pickle cannot write it, as the object
// store does. Reading goes through a pickle machine of the module's own (_plaindata_vm.cpp) that
// resolves a global only through its tables: the built-in and standard-library value types
// (_plaindata_builtins.cpp), NumPy (_plaindata_numpy.cpp), pandas (_plaindata_pandas.cpp) and xarray
// (_plaindata_xarray.cpp), each rebuilt by a builder that checks what it is handed; the classes below,
// read with ordinary pickle semantics; and what the user names trusted with trust(). Anything else is
// refused with pickle.UnpicklingError naming the global and the call that would admit it; every other
// fault of a pickle is an UnpicklingError too. The module loads nothing but pickle: NumPy, pandas and
// the rest are imported when the data being read names them.
#include "_plaindata.hpp"

#include <set>
#include <string>
#include <utility>

namespace velmora::plaindata {

struct NamePair {
    const char* module;
    const char* qualname;
};

// The system's own classes that records hold, read as pickle reads them: cls.__new__(cls), then
// __setstate__ or the instance dictionary updated. Add a class here when a record may hold it.
const NamePair kSystemClasses[] = {
    {"velmora.kernel.taskkernel.task", "CalibrationResult"},
    {"velmora.kernel.taskkernel.task", "Program"},
    // What a program record's step frames hold: the compiler's commands and the companion package's waveforms.
    {"glyphcomp", "COMMAND"},
    {"glyphcomp", "WRITE"},
    {"glyphcomp", "READ"},
    {"tidemark", "Waveform"},
};

// Value classes of libraries whose ordinary pickle semantics build nothing but the value.
const NamePair kLibraryClasses[] = {
    {"types", "SimpleNamespace"},
    {"scipy.optimize._optimize", "OptimizeResult"},
};

namespace {

// The classes and functions the user named trusted, by module and qualified name.
std::set<std::pair<std::string, std::string>>& trusted() {
    static auto* names = new std::set<std::pair<std::string, std::string>>();
    return *names;
}

}  // namespace

bool read_ordinarily(const std::string& module, const std::string& qualname) {
    for (const NamePair& c : kSystemClasses)
        if (module == c.module && qualname == c.qualname) return true;
    for (const NamePair& c : kLibraryClasses)
        if (module == c.module && qualname == c.qualname) return true;
    return trusted().count({module, qualname}) != 0;
}

}  // namespace velmora::plaindata

namespace {

using namespace velmora::shorthand;
namespace plaindata = velmora::plaindata;

// The place a caller names ("a record"), "an archive" when it names none.
std::string place_argument(py::handle place) {
    if (!place) return "an archive";
    velmora::check_type(place, &PyUnicode_Type, "place");
    return utf8(place);
}

py::object plain_loads(const Call& call) {
    static const Signature<2> sig{"plain_loads", {"data", "place"}, 1};
    auto a = call.parse(sig);
    const std::string place = place_argument(a[1]);
    // An immutable copy: the pickle is scanned once, then run, and must be the same both times.
    py::object data = PyBytes_CheckExact(a[0].ptr()) ? borrow(a[0]) : steal(PyBytes_FromObject(a[0].ptr()));
    plaindata::Reader reader(call.self, place,
                             std::string_view(PyBytes_AS_STRING(data.ptr()),
                                              static_cast<std::size_t>(PyBytes_GET_SIZE(data.ptr()))));
    return plaindata::guarded_load(reader, call.self);
}

const char* const plain_loads_doc =
    "plain_loads(data, place='an archive')\n--\n\n"
    "The value the pickle `data` holds, rebuilt through the reader's own tables: built-in and "
    "standard-library values, NumPy, pandas, xarray, SciPy's OptimizeResult, the system's result "
    "classes and what trust() admits. Anything else, and any fault of the pickle, raises "
    "pickle.UnpicklingError naming `place`.";

py::object plain_dumps(const Call& call) {
    static const Signature<3> sig{"plain_dumps", {"obj", "protocol", "place"}, 1};
    auto a = call.parse(sig);
    place_argument(a[2]);
    py::handle protocol = a[1] ? a[1] : py::handle(Py_None);
    return velmora::try_except(
        [&] { return global(call.self, plaindata::names().pickle).attr(plaindata::names().dumps)(a[0], protocol); },
        [&] { return py::module_::import("dill").attr(plaindata::names().dumps)(a[0], protocol); });
}

const char* const plain_dumps_doc =
    "plain_dumps(obj, protocol=None, place='an archive')\n--\n\n"
    "pickle.dumps(obj, protocol), or dill.dumps(obj, protocol) when pickle cannot write it: every "
    "value is kept, whether or not plain_loads reads it back without trust().";

// trust(*objects): each a class or a function, admitted by its module and qualified name.
py::object trust(const Call& call) {
    static const Signature<0> sig{"trust", {}, 0, 0, true};
    call.parse(sig);
    py::tuple objects = call.varargs(sig);
    std::vector<std::pair<std::string, std::string>> names;
    for (py::handle obj : objects) {
        if (!PyType_Check(obj.ptr()) && !PyFunction_Check(obj.ptr())) {
            PyErr_Format(PyExc_TypeError, "trust() takes classes and functions, not '%.200s'",
                         Py_TYPE(obj.ptr())->tp_name);
            velmora::throw_current();
        }
        py::object module = attr(obj, plaindata::names().module), qualname = attr(obj, plaindata::names().qualname);
        if (!PyUnicode_Check(module.ptr()) || !PyUnicode_Check(qualname.ptr())) {
            velmora::raise(PyExc_TypeError,
                           "trust() takes classes and functions that have a module and a qualified name");
        }
        const std::string shown = utf8(module) + "." + utf8(qualname);
        // A pickle names it by module and qualified name: it must be found there, as itself.
        py::object found;
        try {
            found = steal(PyImport_ImportModule(utf8(module).c_str()));
            py::object parts = steal(PyUnicode_Split(qualname.ptr(), py::str(".").ptr(), -1));
            for (py::handle part : parts) found = attr(found, part);
        } catch (py::error_already_set& e) {
            if (!velmora::is_exception_family(e)) throw;
            found = py::object();
        }
        if (!found || found.ptr() != obj.ptr())
            velmora::raise(PyExc_ValueError, "cannot trust '" + shown + "': it is not found under that name");
        names.emplace_back(utf8(module), utf8(qualname));
    }
    for (auto& n : names) plaindata::trusted().insert(std::move(n));
    return py::none();
}

const char* const trust_doc =
    "trust(*objects)\n--\n\n"
    "Admit classes and functions of your own to the data read back from records and archives: each "
    "is then read by its module and qualified name with ordinary pickle semantics, which run its "
    "code. Trust only code you would run.";

// The private class of the reader's tokens: an object still to be finished by its BUILD, or a piece
// of another object.
py::object make_token_class(py::module_& m) {
    py::dict ns;
    ns["__slots__"] = py::tuple();
    ns["__module__"] = m.attr("__name__");
    ns["__doc__"] = "A value of a pickle still being read.";
    py::object type = borrow(reinterpret_cast<PyObject*>(&PyType_Type));
    return type("_Unfinished", py::make_tuple(borrow(reinterpret_cast<PyObject*>(&PyBaseObject_Type))), ns);
}

}  // namespace

VELMORA_MODULE(_plaindata, m) {
    m.doc() = "The pickler of records and archives: everything is written, and read back through checked builders.";
    m.attr("pickle") = py::module_::import("pickle");
    velmora::set_all(m, {"plain_dumps", "plain_loads", "trust"});
    plaindata::token_class = make_token_class(m).release().ptr();
    plaindata::remember_guarded_frees();

    velmora::def<plain_loads>(m, "plain_loads", plain_loads_doc);
    velmora::def<plain_dumps>(m, "plain_dumps", plain_dumps_doc);
    velmora::def<trust>(m, "trust", trust_doc);
}
