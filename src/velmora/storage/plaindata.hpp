// The plain-data pickler of the stores whose pickles anyone with access may have written: the HDF5
// archive (velmora.storage.arrayarchive) and a record's data (velmora.storage._plaindata, which the
// models use). One copy per extension module that includes it.
//
// Only plain data may come out of such a store: the unpickler resolves no global but the value types
// and constructors listed here (each by its module and name), so reading never runs code from the
// store. The writers hold every pickle they make to the same rule before they write it
// (check_reads_back), so that what is written also reads back. The messages name the store the
// pickle comes from or goes to: "an archive", or the place a call names for its length (PicklePlace).
//
// The including module keeps the globals `pickle` (whose Unpickler the unpickler derives from, and
// whose UnpicklingError, PicklingError and dumps it uses) and `BytesIO`, looked up at call time, and
// calls make_unpickler_functions(m) in its init. Nothing else is imported before a pickle names it:
// NumPy, pandas and the other admitted modules are imported when the data being read names them.
#pragma once

#include <velmora/velmora.hpp>

#include <string>
#include <utility>

namespace velmora::plaindata {
namespace py = pybind11;
using namespace velmora::shorthand;

struct Names {
    // Globals of the including module, looked up at call time.
    Name pickle{"pickle"}, BytesIO{"BytesIO"};
    // Attributes of `pickle` and of the unpickler.
    Name Unpickler{"Unpickler"}, UnpicklingError{"UnpicklingError"}, PicklingError{"PicklingError"};
    Name dumps{"dumps"}, load{"load"}, module_name{"__name__"};
};
inline const Names& names() { return once<Names>(); }

struct Admitted {
    const char* module;
    const char* name;
};

inline constexpr Admitted kAdmitted[] = {
    {"builtins", "bool"},       {"builtins", "int"},        {"builtins", "float"},
    {"builtins", "complex"},    {"builtins", "str"},        {"builtins", "bytes"},
    {"builtins", "bytearray"},  {"builtins", "list"},       {"builtins", "tuple"},
    {"builtins", "dict"},       {"builtins", "set"},        {"builtins", "frozenset"},
    {"builtins", "slice"},      {"builtins", "range"},      {"builtins", "Ellipsis"},
    {"builtins", "NotImplemented"},
    {"_codecs", "encode"},  // how protocols 0 to 2 spell a byte string
    {"collections", "OrderedDict"}, {"collections", "Counter"}, {"collections", "defaultdict"},
    {"collections", "deque"},
    {"decimal", "Decimal"},     {"fractions", "Fraction"},  {"uuid", "UUID"},
    {"pathlib", "PurePath"},    {"pathlib", "PurePosixPath"}, {"pathlib", "PureWindowsPath"},
    {"pathlib", "Path"},        {"pathlib", "PosixPath"},   {"pathlib", "WindowsPath"},
    {"array", "array"},         {"array", "_array_reconstructor"},
    {"datetime", "date"},       {"datetime", "time"},       {"datetime", "datetime"},
    {"datetime", "timedelta"},  {"datetime", "timezone"},   {"zoneinfo", "ZoneInfo"},
    {"numpy", "ndarray"},       {"numpy", "dtype"},
    {"numpy._core.multiarray", "_reconstruct"},             {"numpy._core.multiarray", "scalar"},
    {"numpy._core.numeric", "_frombuffer"},
    {"numpy.ma", "MaskedArray"}, {"numpy.ma.core", "MaskedArray"}, {"numpy.ma.core", "_mareconstruct"},
    {"pandas._libs.tslibs.timestamps", "_unpickle_timestamp"},
    {"pandas._libs.tslibs.timedeltas", "_timedelta_unpickle"},
    {"pandas._libs.tslibs.nattype", "_nat_unpickle"},
    {"pandas", "Interval"},     {"pandas._libs.interval", "Interval"},
};

// Attributes a pickle may reach through getattr(owner, name): a time zone pickles as
// getattr(ZoneInfo, "_unpickle")(key, ...). Every other getattr is refused.
inline constexpr Admitted kAdmittedMethods[] = {
    {"zoneinfo.ZoneInfo", "_unpickle"},
};

inline constexpr const char* kPlainData =
    "only plain data (built-in and standard-library values, NumPy arrays and scalars, pandas times) is read back";

// The global the unpickler refused last on this thread, as "module.name".
inline thread_local std::string last_refused;

// Where the pickles read or written on this thread are kept, as the messages name it: an archive,
// or the store whose pickles a call of plain_loads or plain_dumps reads or writes.
inline thread_local std::string pickle_place = "an archive";

// The place the messages name for the length of one call.
class PicklePlace {
public:
    explicit PicklePlace(std::string place) : outer_(std::exchange(pickle_place, std::move(place))) {}
    ~PicklePlace() { pickle_place = std::move(outer_); }
    PicklePlace(const PicklePlace&) = delete;
    PicklePlace& operator=(const PicklePlace&) = delete;

private:
    std::string outer_;
};

// The module a pickle names, as spelled today: Python 2's "__builtin__" and NumPy 1's "numpy.core".
inline std::string current_module_name(const std::string& module) {
    if (module == "__builtin__") return "builtins";
    const std::string old_numpy = "numpy.core.";
    if (module.compare(0, old_numpy.size(), old_numpy) == 0) return "numpy._core." + module.substr(old_numpy.size());
    return module;
}

// `from <module> import <name>` for an admitted pair.
inline py::object admitted_global(const std::string& module, const char* name) {
    PyObject* found = PyImport_ImportModule(module.c_str());
    if (!found && module.compare(0, 12, "numpy._core.") == 0 && PyErr_ExceptionMatches(PyExc_ImportError)) {
        PyErr_Clear();  // a NumPy older than 2 has these under numpy.core only
        found = PyImport_ImportModule(("numpy.core." + module.substr(12)).c_str());
    }
    return steal(found).attr(name);
}

[[noreturn]] inline void refuse(py::handle mod, const std::string& what) {
    last_refused = what;
    py::object error = global(mod, names().pickle).attr(names().UnpicklingError);
    velmora::raise(error, "refused to load '" + what + "' from " + pickle_place + ": " + kPlainData);
}

inline PyObject* plain_getattr_function = nullptr;     // made by make_unpickler_functions
inline PyObject* find_plain_class_function = nullptr;  // staticmethod(find_plain_class), made there too

// getattr(owner, name) as the unpickler resolves it: only the admitted methods.
inline py::object plain_getattr(const Call& call) {
    static const Signature<2> sig{"getattr", {"owner", "name"}};
    auto a = call.parse(sig);
    for (const Admitted& admitted : kAdmittedMethods) {
        const std::string owner = admitted.module;
        const std::size_t dot = owner.rfind('.');
        py::object cls = admitted_global(owner.substr(0, dot), owner.substr(dot + 1).c_str());
        if (a[0].ptr() == cls.ptr() && PyUnicode_Check(a[1].ptr()) &&
            PyUnicode_CompareWithASCIIString(a[1].ptr(), admitted.name) == 0) {
            return cls.attr(admitted.name);
        }
    }
    py::str owner(py::repr(a[0])), name(py::repr(a[1]));
    refuse(call.self, "getattr(" + utf8(owner) + ", " + utf8(name) + ")");
}

// find_class(module, name) of the unpickler.
inline py::object find_plain_class(const Call& call) {
    static const Signature<2> sig{"find_class", {"module", "name"}};
    auto a = call.parse(sig);
    velmora::check_type(a[0], &PyUnicode_Type, "module");
    velmora::check_type(a[1], &PyUnicode_Type, "name");
    const std::string module = current_module_name(utf8(a[0]));
    const std::string name = utf8(a[1]);
    if (module == "builtins" && name == "getattr") return borrow(plain_getattr_function);
    for (const Admitted& admitted : kAdmitted) {
        if (module == admitted.module && name == admitted.name) return admitted_global(module, admitted.name);
    }
    refuse(call.self, utf8(a[0]) + "." + name);
}

// The unpickler's getattr and find_class, bound to module `m`, whose `pickle` global then raises
// their refusals. Called once, in the module's init.
inline void make_unpickler_functions(py::module_& m) {
    plain_getattr_function =
        velmora::function<plain_getattr>(m, "getattr", "getattr(owner, name)\n--\n\nA method the unpickler admits.")
            .release()
            .ptr();
    py::object find_class = velmora::function<find_plain_class>(
        m, "find_class",
        "find_class(module, name)\n--\n\nThe class or function a pickle names, when it is plain data.");
    find_plain_class_function = borrow(reinterpret_cast<PyObject*>(&PyStaticMethod_Type))(find_class).release().ptr();
}

// The unpickler class, derived from the `pickle` global's Unpickler of the moment.
inline py::object plain_unpickler(py::handle mod) {
    static PyObject* base_of_class = nullptr;
    static PyObject* unpickler = nullptr;
    py::object base = global(mod, names().pickle).attr(names().Unpickler);
    if (base.ptr() != base_of_class) {
        py::dict ns;
        ns["__module__"] = mod.attr(names().module_name);
        ns["__doc__"] = "Unpickler that builds plain data only and refuses any other class.";
        ns["find_class"] = borrow(find_plain_class_function);
        py::object type = borrow(reinterpret_cast<PyObject*>(&PyType_Type));
        py::object cls = type("PlainDataUnpickler", py::make_tuple(base), ns);
        PyObject* old_class = unpickler;
        PyObject* old_base = base_of_class;
        unpickler = cls.release().ptr();
        base_of_class = base.release().ptr();
        Py_XDECREF(old_class);
        Py_XDECREF(old_base);
    }
    return borrow(unpickler);
}

// The value the pickle `data` holds, built from plain data only.
inline py::object plain_loads(py::handle mod, py::handle data) {
    py::object stream = global(mod, names().BytesIO)(data);
    return plain_unpickler(mod)(stream).attr(names().load)();
}

// Reads `pickled`, the pickle of `value` about to be written, as the readers will: a value whose
// pickle names anything the readers refuse is refused now, before it is written, with
// pickle.PicklingError naming its type. Foreign code found in a store is still refused on reading.
inline void check_reads_back(py::handle mod, py::handle pickled, py::handle value) {
    last_refused.clear();
    try {
        plain_loads(mod, pickled);
    } catch (py::error_already_set& e) {
        if (last_refused.empty()) throw;
        const std::string refused = last_refused;
        velmora::HandlingScope scope(e);
        py::str type(borrow(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr()))));
        py::object error = global(mod, names().pickle).attr(names().PicklingError);
        velmora::raise(error, "cannot store " + utf8(type) + " in " + pickle_place + ": its pickle needs '" + refused +
                                  "', and " + kPlainData);
    }
}

}  // namespace velmora::plaindata
