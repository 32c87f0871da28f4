// xarray labelled arrays and datasets kept as groups of HDF5 files, through h5py.
//
// Each stored object is one group under a key the caller picks, holding the object's dictionary
// form spread over datasets, sub-groups and attributes; its "_TYPE_" attribute, written last, says
// which kind it is. Values HDF5 has no type for are pickled by the records' own pickler
// (velmora.storage._plaindata): written whatever they hold, read back through its checked reader, so
// opening an archive never runs code from the file that the user has not named trusted; its
// refusals name the file, the group and the dataset or attribute the pickle came from.
#include <velmora/velmora.hpp>

#include <cstring>
#include <string>
#include <utility>

namespace {

using namespace velmora::shorthand;

// Python strings the code looks up or writes, built once and shared through names(). Some texts
// appear under two members with different roles: "attrs" is both the h5py attribute and a key of
// the dictionary form, "Dataset" names a class of both xarray and h5py. The k_ and t_ texts are
// part of the file layout, so changing one makes archives already written unreadable.
struct Names {
    // Module globals, looked up at call time.
    Name base64{"base64"}, h5py{"h5py"}, np{"np"}, xr{"xr"};
    // These are the underscored Python names under which the module definition at the end
    // registers the helpers. The helpers call one another through these names, not as C++
    // functions, so a rename has to be made in both places.
    Name pyobj_to_hdf{"_pyobj_to_hdf"}, pyobj_from_hdf{"_pyobj_from_hdf"}, attrs_to_hdf{"_attrs_to_hdf"};
    Name attrs_from_hdf{"_attrs_from_hdf_group_or_dataset"}, coords_to_hdf{"_coords_to_hdf"};
    Name coords_from_hdf{"_coords_from_hdf_group"}, dataarray_to_hdf{"_dataarray_to_hdf"};
    Name dataarray_from_group{"_dataarray_from_hdf_group"}, dataset_to_hdf{"_dataset_to_hdf"};
    Name dataset_from_group{"_dataset_from_hdf_group"}, group_is_dataarray{"_group_is_dataarray"};
    Name group_is_dataset{"_group_is_dataset"}, plain_dumps{"plain_dumps"}, plain_loads{"plain_loads"};
    // Attributes of the libraries.
    Name ndarray{"ndarray"}, uint8{"uint8"}, frombuffer{"frombuffer"}, asarray{"asarray"}, array{"array"};
    Name tobytes{"tobytes"}, astype{"astype"}, dtype{"dtype"}, kind{"kind"}, encode{"encode"}, decode{"decode"};
    Name dumps{"dumps"}, b64encode{"b64encode"}, b64decode{"b64decode"}, File{"File"}, string_dtype{"string_dtype"};
    Name check_string_dtype{"check_string_dtype"}, encoding{"encoding"}, asstr{"asstr"};
    Name file{"file"}, filename{"filename"};
    Name create_dataset{"create_dataset"}, create_group{"create_group"}, attrs{"attrs"}, items{"items"};
    Name DataArray{"DataArray"}, Dataset{"Dataset"}, to_dict{"to_dict"}, from_dict{"from_dict"};
    // Members, keys and attribute names of the layout.
    Name k_dims{"dims"}, k_name{"name"}, k_data{"data"}, k_attrs{"attrs"}, k_coords{"coords"};
    // "_DIMS_" is also spelled out as a literal in coords_to_hdf and coords_from_hdf, so all three
    // must change together.
    Name k_data_vars{"data_vars"}, k_type{"_TYPE_"}, k_coord_dims{"_DIMS_"}, k_array{"array"};
    // "_TYPE_" values.
    Name t_ndarray{"ndarray"}, t_bytes{"bytes"}, t_string{"string"}, t_pickle{"pickle"};
    // These two mark whole groups; the four values before them mark single datasets written by
    // pyobj_to_hdf.
    Name t_dataarray{"DataArray"}, t_dataset{"Dataset"};
    Name utf8{"utf-8"}, ascii{"ascii"}, mode_append{"a"}, mode_read{"r"};
};
const Names& names() { return velmora::once<Names>(); }

// Attribute values that HDF5 refuses are kept as this prefix followed by the Base64 of their pickle.
constexpr const char* kPickledAttribute = "pickle://base64:";
// Number of characters in the prefix above: "pickle" 6, "://" 3, "base64" 6, ":" 1.
// unpickled_attribute cuts exactly this many, so the two constants must stay in step.
constexpr Py_ssize_t kPickledAttributeLength = 16;

// Whether `value` is a str (of any class) holding exactly `text`; no equality of a subclass runs.
bool holds_text(py::handle value, const char* text) {
    // The type test comes first because the comparison requires a str object; attribute names of
    // another type simply answer false.
    return PyUnicode_Check(value.ptr()) && PyUnicode_CompareWithASCIIString(value.ptr(), text) == 0;
}

// The whole content of an HDF5 dataset, read with the Ellipsis index.
py::object whole(py::handle dataset) { return get_item(dataset, py::ellipsis()); }

// ---------------------------------------------------------------------------------------------
// Text arrays. HDF5 has no type for NumPy's fixed-width text ('U'): such arrays are stored as
// variable-length UTF-8 strings, and datasets of UTF-8 strings are read back as text arrays (h5py
// alone would answer byte strings). Byte strings stored as ASCII stay byte strings.

bool is_ndarray(py::handle mod, py::handle value) {
    // np is taken from the module's globals. Instances of ndarray subclasses count as arrays too.
    return is_instance(value, global(mod, names().np).attr(names().ndarray));
}

// NumPy describes a dtype's family with a one-letter code, for example 'U' for fixed-width text,
// 'S' for byte strings and 'O' for objects. The letter is copied out before returning because the
// buffer behind k belongs to the local `kind` object.
char dtype_kind(py::handle dtype) {
    py::object kind = dtype.attr(names().kind);
    const char* k = PyUnicode_AsUTF8(kind.ptr());
    if (!k) velmora::throw_current();
    return k[0];
}

// Creates the dataset `name` in `where` holding `value`.
py::object create_dataset(py::handle mod, py::handle where, py::handle name, py::handle value) {
    // Used for coordinates and for the main data, and by pyobj_to_hdf for arrays. It sets no
    // attribute itself, so whatever marks a dataset needs are up to the caller.
    py::object create = where.attr(names().create_dataset);
    // Only real arrays are inspected. A list of texts or a single text falls through to the plain
    // call, which is why callers that may hold lists pass them through array_of first.
    if (is_ndarray(mod, value) && dtype_kind(value.attr(names().dtype)) == 'U') {
        py::object h5py = global(mod, names().h5py);
        // Casting to `object` turns each element into a Python str, a form h5py can write as
        // variable-length strings. An array of dtype '<U3' holding "a" and "bcd" becomes two str
        // objects, stored without padding.
        py::object strings = value.attr(names().astype)(borrow(reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
        // string_dtype() without arguments means variable-length UTF-8. read_array looks for
        // exactly that encoding to recognise a text array, so another encoding here would make the
        // data come back as byte strings.
        return create(name, py::arg("data") = strings, py::arg("dtype") = h5py.attr(names().string_dtype)());
    }
    // The remaining values leave the choice of the HDF5 type to h5py; one it cannot map raises
    // here and reaches the caller.
    return create(name, py::arg("data") = borrow(value));
}

// The whole content of `dataset` as an array; UTF-8 strings come back as a text array.
py::object read_array(py::handle mod, py::handle dataset) {
    // The decision rests on the dataset's stored type alone, not on a mark, so text datasets
    // written by other programs are recognised as well.
    py::object dtype = dataset.attr(names().dtype);
    const char kind = dtype_kind(dtype);
    // h5py reports variable-length strings as 'O' and fixed-length ones as 'S', and either may be
    // UTF-8. Numeric kinds skip the string lookup.
    if (kind == 'O' || kind == 'S') {
        py::object info = global(mod, names().h5py).attr(names().check_string_dtype)(dtype);
        // check_string_dtype answers None for an object type that is not a string, such as a
        // reference or a variable-length array, so None has to be ruled out before the encoding is
        // read.
        if (!info.is_none() && equal(info.attr(names().encoding), names().utf8)) {
            // asstr() decodes while reading and yields an array of Python str objects. The cast to
            // `str` then gives fixed-width text again, as wide as the longest element: "a" and
            // "bcd" come back as '<U3'.
            py::object text = whole(dataset.attr(names().asstr)());
            return text.attr(names().astype)(borrow(reinterpret_cast<PyObject*>(&PyUnicode_Type)));
        }
    }
    // Numbers, ASCII byte strings and other object types are returned just as h5py reads them.
    return whole(dataset);
}

// ---------------------------------------------------------------------------------------------
// Pickles, written and read by the records' pickler: plain_dumps keeps every value, plain_loads
// rebuilds only what its tables and trust() admit.

// Where a pickle read from the archive stands, as the reader's messages name it: "archive '<file>',
// group '<group>', dataset '<name>'" (a group's own attribute: no dataset), then ", attribute '<key>'"
// for the value of an attribute.
std::string place_of(py::handle mod, py::handle owner, py::handle attribute = py::handle()) {
    // Groups and datasets both carry `file` and `name`, so one function serves both kinds of
    // owner. `name` is the full path inside the file, and k_name is used here as that h5py
    // attribute, not as a key.
    std::string place = "archive '" + utf8(py::str(owner.attr(names().file).attr(names().filename))) + "'";
    const std::string path = utf8(py::str(owner.attr(names().k_name)));
    // A dataset's path is split at its last slash: "/runs/a/name" gives group '/runs/a' and
    // dataset 'name'. For "/name" the slash is at 0 and the part before it would be empty, so the
    // group is written as '/'.
    const std::size_t slash = path.rfind('/');
    if (is_instance(owner, global(mod, names().h5py).attr(names().Dataset)) && slash != std::string::npos)
        place += ", group '" + (slash == 0 ? std::string("/") : path.substr(0, slash)) + "', dataset '" +
                 path.substr(slash + 1) + "'";
    else
        place += ", group '" + path + "'";
    // A null handle, the default, means the pickle is the dataset's own content and not the value
    // of an attribute.
    if (attribute) place += ", attribute '" + utf8(py::str(attribute)) + "'";
    return place;
}

// Both places that restore a pickle, unpickled_attribute and pyobj_from_hdf, go through here, so
// neither can load one without stating where it came from.
py::object plain_loads(py::handle mod, py::handle data, const std::string& place) {
    return global(mod, names().plain_loads)(data, place);
}

// Counterpart of plain_loads for writing; it serves pickled attributes and the "pickle" datasets
// alike.
py::object plain_pickle(py::handle mod, py::handle value) { return global(mod, names().plain_dumps)(value); }

// ---------------------------------------------------------------------------------------------
// Attribute values.

// "pickle://base64:" + the Base64 of the value's pickle.
py::object pickled_attribute(py::handle mod, py::handle value) {
    py::object pickled = plain_pickle(mod, value);
    py::object encoded = global(mod, names().base64).attr(names().b64encode)(pickled);
    py::object text = encoded.attr(names().decode)(py::handle(names().ascii));
    return steal(PyUnicode_Concat(py::str(kPickledAttribute).ptr(), text.ptr()));
}

// Attributes may also be numbers, arrays or byte strings; these are never in pickled form, so
// anything but a str is answered false at once.
bool is_pickled_attribute(py::handle value) {
    if (!PyUnicode_Check(value.ptr())) return false;
    py::str prefix(kPickledAttribute);
    // A direction of -1 compares at the start of the text. The C function answers 1, 0 or, on an
    // error, -1, which must not be mistaken for a match.
    Py_ssize_t r = PyUnicode_Tailmatch(value.ptr(), prefix.ptr(), 0, PY_SSIZE_T_MAX, -1);
    if (r < 0) velmora::throw_current();
    return r == 1;
}

// The value of the pickled attribute `key` of `owner`, whose text is `value`.
py::object unpickled_attribute(py::handle mod, py::handle owner, py::handle key, py::handle value) {
    // The value must already have passed is_pickled_attribute, since the first 16 characters are
    // dropped unchecked. The end index is clipped to the real length by Python.
    py::object rest = steal(PyUnicode_Substring(value.ptr(), kPickledAttributeLength, PY_SSIZE_T_MAX));
    py::object pickled = global(mod, names().base64).attr(names().b64decode)(rest);
    return plain_loads(mod, pickled, place_of(mod, owner, key));
}

// attrs[key] = value, or its pickled form when HDF5 refuses the value with a TypeError.
void set_attribute(py::handle mod, py::handle attrs, py::handle key, py::handle value) {
    // The plain form is tried first so that numbers, texts and arrays stay readable for other HDF5
    // programs. A value such as a dict or None makes h5py raise TypeError and is stored again as
    // pickled text under the same key.
    try {
        set_item(attrs, key, value);
    } catch (py::error_already_set& e) {
        // Only a refusal of the type leads to the pickled form; any other error, such as a file
        // that cannot be written, passes through.
        if (!e.matches(PyExc_TypeError)) throw;
        velmora::HandlingScope scope(e);
        set_item(attrs, key, pickled_attribute(mod, value));
    }
}

// A coordinate whose dimensions are other than the one named after itself keeps them in its
// reserved attribute "_DIMS_": names that are all text as an array of UTF-8 strings (empty for a
// scalar), any other names as a pickled attribute. A coordinate of its own dimension (the usual
// case) gets no such attribute, which is what readers of the plain layout expect.
void write_coordinate_dims(py::handle mod, py::handle attrs, py::handle name, py::handle dims) {
    // A single text is one dimension name. Turning it into a tuple as a sequence would split
    // "time" into four names of one letter each.
    py::tuple names_ = PyUnicode_Check(dims.ptr()) ? py::make_tuple(dims) : steal(PySequence_Tuple(dims.ptr()));
    // Coordinate "x" with dimensions ("x",) ends here. Nothing is lost, because coords_from_hdf
    // assumes the coordinate's own name when it finds no "_DIMS_".
    if (names_.size() == 1 && velmora::check(PyObject_RichCompareBool(names_[0].ptr(), name.ptr(), Py_EQ))) return;
    // An empty tuple leaves this true, so a scalar coordinate takes the text branch and stores an
    // empty array, which is distinct from storing no attribute at all.
    bool all_text = true;
    for (py::handle n : names_) all_text = all_text && PyUnicode_Check(n.ptr());
    if (!all_text) {
        // Pickled outright and not through set_attribute, which pickles only what HDF5 refuses:
        // names such as (0, 1) would be accepted as an integer array and come back as NumPy
        // integers.
        set_item(attrs, names().k_coord_dims, pickled_attribute(mod, names_));
        return;
    }
    py::object h5py = global(mod, names().h5py);
    // The explicit type matters most for the empty list, which NumPy would otherwise turn into an
    // array of floats.
    py::object stored = global(mod, names().np).attr(names().array)(
        py::list(names_), py::arg("dtype") = h5py.attr(names().string_dtype)());
    set_item(attrs, names().k_coord_dims, stored);
}

// Inverse of write_coordinate_dims; the result is a tuple whichever form was stored.
py::object read_coordinate_dims(py::handle mod, py::handle dataset, py::handle stored) {
    // The pickled form is itself a str, so it must be tested before the plain text case below.
    if (is_pickled_attribute(stored))
        return steal(PySequence_Tuple(unpickled_attribute(mod, dataset, names().k_coord_dims, stored).ptr()));
    // A lone text is a single name, kept whole instead of being taken apart letter by letter.
    if (PyUnicode_Check(stored.ptr())) return py::make_tuple(stored);
    // An array gives one name per element, and the empty one gives (), the dimensions of a scalar.
    return steal(PySequence_Tuple(stored.ptr()));
}

// ---------------------------------------------------------------------------------------------
// Helpers of the layout.

py::object pyobj_to_hdf(const Call& call) {
    // `a` is indexed in the order of the names listed here, so a[0] is the object, a[1] the key
    // and a[2] the group or file. Reordering the names means changing the indices too.
    static const Signature<3> sig{"_pyobj_to_hdf", {"obj", "key", "group_or_file"}};
    auto a = call.parse(sig);
    velmora::check_type(a[1], &PyUnicode_Type, "key");
    py::handle value = a[0];
    py::object np = global(call.self, names().np);
    py::object dataset;
    const Name* type = nullptr;
    // The order of the tests decides the mark. Arrays keep their element type and shape; bytes,
    // text and everything else are reduced to one run of octets.
    if (is_ndarray(call.self, value)) {
        type = &names().t_ndarray;
        dataset = create_dataset(call.self, a[2], a[1], value);
    } else {
        py::object bytes;
        if (PyBytes_Check(value.ptr())) {
            type = &names().t_bytes;
            bytes = borrow(value);
        } else if (PyUnicode_Check(value.ptr())) {
            type = &names().t_string;
            // An exact str is encoded directly. An instance of a subclass is encoded through its
            // own encode(), so an override there decides what is stored.
            bytes = PyUnicode_CheckExact(value.ptr()) ? steal(PyUnicode_AsUTF8String(value.ptr()))
                                                      : value.attr(names().encode)();
        } else {
            // Anything that is not an array, bytes or text lands here, for example None as an
            // array's name or a tuple of dimension names.
            type = &names().t_pickle;
            bytes = plain_pickle(call.self, value);
        }
        // Stored as an array of unsigned 8-bit numbers and not as an HDF5 string, so zero bytes
        // inside a pickle or a text survive and the length is the dataset's own size.
        py::object octets = np.attr(names().frombuffer)(bytes, py::arg("dtype") = np.attr(names().uint8));
        dataset = a[2].attr(names().create_dataset)(a[1], py::arg("data") = octets);
    }
    // Without this mark pyobj_from_hdf would take the octets for an ordinary array of numbers.
    set_item(dataset.attr(names().attrs), names().k_type, *type);
    return py::none();
}

// Reads the mark first and then reverses the matching branch of pyobj_to_hdf.
py::object pyobj_from_hdf(const Call& call) {
    static const Signature<1> sig{"_pyobj_from_hdf", {"ds"}};
    auto a = call.parse(sig);
    py::object attrs = a[0].attr(names().attrs);
    // A dataset without a mark is read as an array, so plain datasets from elsewhere are accepted.
    py::object type = contains(attrs, names().k_type) ? get_item(attrs, names().k_type) : borrow(names().t_ndarray);
    if (equal(type, names().t_ndarray)) return read_array(call.self, a[0]);
    const bool is_bytes = equal(type, names().t_bytes);
    const bool is_string = !is_bytes && equal(type, names().t_string);
    const bool is_pickle = !is_bytes && !is_string && equal(type, names().t_pickle);
    // An unknown mark is refused by name before any of the content is read.
    if (!is_bytes && !is_string && !is_pickle) {
        py::str shown(type);
        velmora::raise(PyExc_TypeError,
                       "unsupported type " + utf8(shown) + ", expected bytes, string, ndarray or pickle");
    }
    // The three remaining kinds were all stored as octets, and tobytes() joins them into the
    // original byte string.
    py::object bytes = whole(a[0]).attr(names().tobytes)();
    if (is_bytes) return bytes;
    if (is_string) {
        char* data = nullptr;
        Py_ssize_t size = 0;
        if (PyBytes_AsStringAndSize(bytes.ptr(), &data, &size) < 0) velmora::throw_current();
        // The size is passed explicitly, so zero characters inside the text are kept. Decoding is
        // strict: octets that are not valid UTF-8 raise an error instead of being replaced. "hé"
        // is stored as the three octets 68 c3 a9 and returns as two characters.
        return steal(PyUnicode_DecodeUTF8(data, size, nullptr));
    }
    return plain_loads(call.self, bytes, place_of(call.self, a[0]));
}

py::object attrs_to_hdf(const Call& call) {
    static const Signature<2> sig{"_attrs_to_hdf", {"attrs", "group_or_dataset"}};
    auto a = call.parse(sig);
    // The C call below works only on a real dict, so other mappings are turned away here with the
    // argument's name.
    velmora::check_type(a[0], &PyDict_Type, "attrs");
    py::object target = a[1].attr(names().attrs);
    // The items are copied into a list first, because setting attributes runs Python code that
    // could change the dict during the loop. The list also keeps alive the keys and values
    // borrowed from its tuples.
    py::list entries = steal(PyDict_Items(a[0].ptr()));
    for (py::handle entry : entries) {
        set_attribute(call.self, target, PyTuple_GET_ITEM(entry.ptr(), 0), PyTuple_GET_ITEM(entry.ptr(), 1));
    }
    return py::none();
}

// Only pickled values get their exact type back. The others are what h5py returns, so a list of
// numbers written by _attrs_to_hdf comes back as a NumPy array.
py::object attrs_from_hdf(const Call& call) {
    static const Signature<1> sig{"_attrs_from_hdf_group_or_dataset", {"group_or_dataset"}};
    auto a = call.parse(sig);
    py::dict out;
    velmora::for_items(a[0].attr(names().attrs), [&](py::handle key, py::handle value) {
        set_item(out, key,
                 is_pickled_attribute(value) ? unpickled_attribute(call.self, a[0], key, value) : borrow(value));
    });
    return std::move(out);
}

// Each coordinate becomes a dataset named after it, with its own attributes on that dataset and,
// where needed, "_DIMS_" beside them.
py::object coords_to_hdf(const Call& call) {
    static const Signature<2> sig{"_coords_to_hdf", {"data", "group"}};
    auto a = call.parse(sig);
    velmora::check_type(a[0], &PyDict_Type, "data");
    py::list coords = steal(PyDict_Items(a[0].ptr()));
    for (py::handle entry : coords) {
        py::handle name = PyTuple_GET_ITEM(entry.ptr(), 0), record = PyTuple_GET_ITEM(entry.ptr(), 1);
        // The record must have a "data" entry, while "attrs" and "dims" may both be missing.
        py::object dataset = create_dataset(call.self, a[1], name, get_item(record, names().k_data));
        py::object attrs = dataset.attr(names().attrs);
        if (contains(record, names().k_attrs)) {
            velmora::for_items(get_item(record, names().k_attrs), [&](py::handle key, py::handle value) {
                // A user attribute with this name would be taken for the dimensions on reading.
                // The dataset already exists when this raises; within a full write, write_group
                // then removes the whole group.
                if (holds_text(key, "_DIMS_")) {
                    PyErr_Format(PyExc_ValueError,
                                 "attribute name '_DIMS_' of coordinate %R is reserved for the coordinate's dimensions",
                                 name.ptr());
                    velmora::throw_current();
                }
                // Set without the pickled fallback of set_attribute, so a value HDF5 refuses
                // raises. coords_from_hdf matches this by handing these attributes back without
                // unpickling.
                set_item(attrs, key, value);
            });
        }
        if (contains(record, names().k_dims))
            write_coordinate_dims(call.self, attrs, name, get_item(record, names().k_dims));
    }
    return py::none();
}

// Rebuilds for each dataset the record that coords_to_hdf was given, with all three entries
// present even if the written record lacked some.
py::object coords_from_hdf(const Call& call) {
    static const Signature<1> sig{"_coords_from_hdf_group", {"group"}};
    auto a = call.parse(sig);
    py::dict out;
    velmora::for_items(a[0], [&](py::handle name, py::handle dataset) {
        py::dict entry, attrs;
        entry[names().k_data] = read_array(call.self, dataset);
        // The record holds this same dict, so the attributes added to it further down appear in
        // the record.
        entry[names().k_attrs] = attrs;
        // Default for a coordinate of its own dimension; a stored "_DIMS_" replaces it below.
        // Coordinate "lat" without the attribute gets ("lat",), one with it may get ("y", "x").
        entry[names().k_dims] = py::make_tuple(name);
        velmora::for_items(dataset.attr(names().attrs), [&](py::handle key, py::handle value) {
            // "_DIMS_" is taken out of the attributes here, so the user never sees it and a result
            // that is written again does not hit the reserved-name error.
            if (holds_text(key, "_DIMS_")) entry[names().k_dims] = read_coordinate_dims(call.self, dataset, value);
            else set_item(attrs, key, value);
        });
        set_item(out, name, entry);
    });
    return std::move(out);
}

// The dictionary form a writer works from: a dictionary as it is, or the xarray object's own form
// with its values as arrays (which keeps their element type and spares a list of every element).
py::object dictionary_form(py::handle mod, py::handle data, const Name& kind, const char* kind_text) {
    // The caller's own dict is returned, not a copy, so the writers must only read from it.
    if (PyDict_Check(data.ptr())) return borrow(data);
    // `kind` is the one class the calling writer accepts: a Dataset passed to the data array
    // writer is refused below, and the other way round.
    if (is_instance(data, global(mod, names().xr).attr(kind))) {
        return data.attr(names().to_dict)(py::arg("data") = borrow(names().k_array));
    }
    py::str type_text(borrow(reinterpret_cast<PyObject*>(Py_TYPE(data.ptr()))));
    velmora::raise(PyExc_TypeError, "unsupported type " + utf8(type_text) + ", only dict or " + kind_text + " allowed.");
}

// Creates the group `key` in `file` and fills it with `fill(group)`. A fill that fails takes the
// group away again, so that nothing half-written is left under the key and a later write can use it.
template <class Fill>
void write_group(py::handle file, py::handle key, Fill&& fill) {
    // This stays outside the try on purpose: when the key is already taken, h5py raises here, and
    // the clean-up must not delete the object stored earlier under that key.
    py::object group = file.attr(names().create_group)(key);
    try {
        fill(group);
    } catch (py::error_already_set& e) {
        velmora::HandlingScope scope(e);
        try {
            // Removes the link by the same key, which takes the partly filled group out of the
            // file.
            if (PyObject_DelItem(file.ptr(), key.ptr()) < 0) velmora::throw_current();
        } catch (py::error_already_set& cleanup) {
            // An ordinary error during clean-up is dropped so that the caller sees the failure
            // that caused it, rethrown at the end. An exception outside that family, raised by the
            // deletion, replaces the first one.
            if (!velmora::is_exception_family(cleanup)) throw;
        }
        throw;
    }
}

// A list from a dictionary form becomes an array here, so that create_dataset can see text: ["a",
// "b"] turns into dtype '<U1'. An existing array is passed on without a copy.
py::object array_of(py::handle mod, py::handle value) {
    return global(mod, names().np).attr(names().asarray)(value);
}

py::object dataarray_to_hdf_group(const Call& call) {
    static const Signature<3> sig{"_dataarray_to_hdf", {"data", "file", "key"}};
    auto a = call.parse(sig);
    velmora::check_type(a[2], &PyUnicode_Type, "key");
    py::handle mod = call.self;
    // Converted before the group is created, so an unsupported argument leaves the file's content
    // untouched.
    py::object form = dictionary_form(mod, a[0], names().DataArray, "DataArray");
    write_group(a[1], a[2], [&](py::handle group) {
        // Dimensions and name are separate datasets with their own type marks, since the name may
        // be None or another value that is not text.
        global(mod, names().pyobj_to_hdf)(get_item(form, names().k_dims), py::handle(names().k_dims), group);
        global(mod, names().pyobj_to_hdf)(get_item(form, names().k_name), py::handle(names().k_name), group);
        // Written without a "_TYPE_" mark, unlike the two members above. The user's attributes
        // share this dataset, and the reader returns every attribute it finds there, so a mark
        // would show up among them.
        py::object data = create_dataset(mod, group, names().k_data, array_of(mod, get_item(form, names().k_data)));
        global(mod, names().attrs_to_hdf)(get_item(form, names().k_attrs), data);
        // Created even when there are no coordinates, because the reader opens this member
        // unconditionally.
        py::object coords = group.attr(names().create_group)(py::handle(names().k_coords));
        global(mod, names().coords_to_hdf)(get_item(form, names().k_coords), coords);
        // Must stay the last step: until it is done, the group is not recognised as a data array.
        set_item(group.attr(names().attrs), names().k_type, names().t_dataarray);
    });
    return py::none();
}

// Collects the members written by _dataarray_to_hdf into the dictionary form and lets xarray build
// the object. It does not test the group's mark; read_public does that beforehand. A member that
// is absent raises from the lookup.
py::object dataarray_from_hdf_group(const Call& call) {
    static const Signature<1> sig{"_dataarray_from_hdf_group", {"group"}};
    auto a = call.parse(sig);
    py::handle mod = call.self, group = a[0];
    py::object coords = global(mod, names().coords_from_hdf)(get_item(group, names().k_coords));
    // One dataset supplies both the attributes and the values.
    py::object data_member = get_item(group, names().k_data);
    py::object attrs = global(mod, names().attrs_from_hdf)(data_member);
    py::object data = array_of(mod, read_array(mod, data_member));
    py::object dims = global(mod, names().pyobj_from_hdf)(get_item(group, names().k_dims));
    py::object name = global(mod, names().pyobj_from_hdf)(get_item(group, names().k_name));
    py::dict form;
    form[names().k_coords] = coords;
    form[names().k_attrs] = attrs;
    form[names().k_data] = data;
    form[names().k_dims] = dims;
    form[names().k_name] = name;
    return global(mod, names().xr).attr(names().DataArray).attr(names().from_dict)(form);
}

// Differs from the data array writer in two ways: the dataset's attributes form one member of
// their own, and the dimensions of all variables are collected and stored together.
py::object dataset_to_hdf_group(const Call& call) {
    static const Signature<3> sig{"_dataset_to_hdf", {"data", "file", "key"}};
    auto a = call.parse(sig);
    velmora::check_type(a[2], &PyUnicode_Type, "key");
    py::handle mod = call.self;
    py::object form = dictionary_form(mod, a[0], names().Dataset, "Dataset");
    write_group(a[1], a[2], [&](py::handle group) {
        py::object coords = group.attr(names().create_group)(py::handle(names().k_coords));
        py::object data_vars = group.attr(names().create_group)(py::handle(names().k_data_vars));
        global(mod, names().pyobj_to_hdf)(get_item(form, names().k_dims), py::handle(names().k_dims), group);
        // A dict of attributes is neither array, bytes nor text, so it is stored as a single
        // pickle and its values return with their types unchanged.
        global(mod, names().pyobj_to_hdf)(get_item(form, names().k_attrs), py::handle(names().k_attrs), group);
        global(mod, names().coords_to_hdf)(get_item(form, names().k_coords), coords);
        // Gathers the dimensions of each variable by name during the loop. They cannot go on the
        // variable's own dataset without mixing with the user's attributes there.
        py::dict variable_dims;
        velmora::for_items(get_item(form, names().k_data_vars), [&](py::handle name, py::handle record) {
            py::object data = create_dataset(mod, data_vars, name, array_of(mod, get_item(record, names().k_data)));
            global(mod, names().attrs_to_hdf)(get_item(record, names().k_attrs), data);
            set_item(variable_dims, name, get_item(record, names().k_dims));
        });
        // One attribute per variable on the "data_vars" group: variable "t" with dimensions ("x",
        // "y") leaves an attribute "t" holding those names.
        global(mod, names().attrs_to_hdf)(variable_dims, data_vars);
        set_item(group.attr(names().attrs), names().k_type, names().t_dataset);
    });
    return py::none();
}

// Mirrors _dataset_to_hdf. As with data arrays, the mark is checked by the caller and not here.
py::object dataset_from_hdf_group(const Call& call) {
    static const Signature<1> sig{"_dataset_from_hdf_group", {"group"}};
    auto a = call.parse(sig);
    py::handle mod = call.self, group = a[0];
    py::dict form, data_vars;
    form[names().k_coords] = global(mod, names().coords_from_hdf)(get_item(group, names().k_coords));
    py::object attrs = global(mod, names().pyobj_from_hdf)(get_item(group, names().k_attrs));
    form[names().k_dims] = global(mod, names().pyobj_from_hdf)(get_item(group, names().k_dims));
    form[names().k_attrs] = attrs;
    // Put into the form while still empty; the loop below fills the same dict.
    form[names().k_data_vars] = data_vars;
    py::object variables = get_item(group, names().k_data_vars);
    // Read once before the loop, as the dimensions of all variables sit together on the group and
    // not on the single datasets.
    py::object variable_dims = global(mod, names().attrs_from_hdf)(variables);
    velmora::for_items(variables, [&](py::handle name, py::handle dataset) {
        py::dict entry;
        // Each dataset in the group needs an entry of its own name here; one without it makes the
        // whole read fail.
        entry[names().k_dims] = get_item(variable_dims, name);
        entry[names().k_attrs] = global(mod, names().attrs_from_hdf)(dataset);
        entry[names().k_data] = array_of(mod, read_array(mod, dataset));
        set_item(data_vars, name, entry);
    });
    return global(mod, names().xr).attr(names().Dataset).attr(names().from_dict)(form);
}

// A missing mark is a plain False and no error, which lets the tests run on groups and datasets of
// foreign files.
py::object group_has_type(py::handle group, const Name& type) {
    py::object attrs = group.attr(names().attrs);
    if (!contains(attrs, names().k_type)) return py::bool_(false);
    // The comparison's own result is handed on after a check that it is a bool.
    return velmora::check_result(steal(PyObject_RichCompare(get_item(attrs, names().k_type).ptr(), type.ptr(), Py_EQ)),
                                 &PyBool_Type);
}

py::object group_is_dataarray(const Call& call) {
    static const Signature<1> sig{"_group_is_dataarray", {"group"}};
    auto a = call.parse(sig);
    return group_has_type(a[0], names().t_dataarray);
}

py::object group_is_dataset(const Call& call) {
    static const Signature<1> sig{"_group_is_dataset", {"group"}};
    auto a = call.parse(sig);
    return group_has_type(a[0], names().t_dataset);
}

// ---------------------------------------------------------------------------------------------
// Public functions: each opens the file for its own work and closes it again, also on failure.

// `with h5py.File(path_or_buf, mode) as file: return body(file)`. A path is checked first: HDF5
// would cut a name with a NUL byte in it short at the NUL and open another file.
template <class Body>
py::object with_file(py::handle mod, py::handle path_or_buf, const Name& mode, Body&& body) {
    // Called only for its check: the result is dropped and the caller's original object goes to
    // h5py. Buffers are not path-like and skip this step.
    if (velmora::is_path_like(path_or_buf)) velmora::fs_path(path_or_buf);
    py::object file = global(mod, names().h5py).attr(names().File)(path_or_buf, py::handle(mode));
    py::object result = py::none();
    // The body's result is carried out through `result` and used after the file is closed, so a
    // body must return finished values and no h5py object. The readers comply because the whole
    // content is loaded into arrays beforehand.
    velmora::with(file, [&](py::object entered) { result = body(entered); });
    return result;
}

// Shared by both public writers. Mode "a" creates the file if needed and keeps what is already in
// it, so one file can hold many keys.
py::object write_public(const Call& call, const Signature<3>& sig, const Name& writer) {
    auto a = call.parse(sig);
    // Checked before the file is opened, so a key of the wrong type does not leave a new empty
    // file behind.
    velmora::check_type(a[2], &PyUnicode_Type, "key");
    return with_file(call.self, a[1], names().mode_append, [&](py::handle file) {
        global(call.self, writer)(a[0], file, a[2]);
        return py::none();
    });
}

// Shared by both public readers: `test` checks the group's mark and only then does `reader` run.
// Asking for a dataset's key as a data array therefore ends in the ValueError below.
py::object read_public(const Call& call, const Signature<2>& sig, const Name& test, const Name& reader) {
    auto a = call.parse(sig);
    velmora::check_type(a[1], &PyUnicode_Type, "key");
    return with_file(call.self, a[0], names().mode_read, [&](py::handle file) {
        py::object stored = get_item(file, a[1]);
        if (!velmora::truthy(global(call.self, test)(stored))) {
            velmora::raise(PyExc_ValueError, "Cannot convert hdf group '" + utf8(a[1]) + "' to xarray.");
        }
        return global(call.self, reader)(stored);
    });
}

// A key that is not in the file raises from the lookup; False is the answer only for an object
// that exists but carries another mark or none.
py::object test_public(const Call& call, const Signature<2>& sig, const Name& test) {
    auto a = call.parse(sig);
    velmora::check_type(a[1], &PyUnicode_Type, "key");
    return with_file(call.self, a[0], names().mode_read, [&](py::handle file) {
        return velmora::check_result(global(call.self, test)(get_item(file, a[1])), &PyBool_Type);
    });
}

// names().dataarray_to_hdf stands for the Python name "_dataarray_to_hdf", the writer working on
// an open file, so this does not call itself.
py::object dataarray_to_hdf(const Call& call) {
    static const Signature<3> sig{"dataarray_to_hdf", {"data_array", "path_or_buf", "key"}};
    return write_public(call, sig, names().dataarray_to_hdf);
}

// The pair of test and reader must belong to the same kind, as the test is what guards the reader.
py::object dataarray_from_hdf(const Call& call) {
    static const Signature<2> sig{"dataarray_from_hdf", {"path_or_buf", "key"}};
    return read_public(call, sig, names().group_is_dataarray, names().dataarray_from_group);
}

py::object is_dataarray(const Call& call) {
    static const Signature<2> sig{"is_dataarray", {"path_or_buf", "key"}};
    return test_public(call, sig, names().group_is_dataarray);
}

// As with data arrays, the name passed on is the underscored writer for an open file.
py::object dataset_to_hdf(const Call& call) {
    static const Signature<3> sig{"dataset_to_hdf", {"dataset", "path_or_buf", "key"}};
    return write_public(call, sig, names().dataset_to_hdf);
}

py::object dataset_from_hdf(const Call& call) {
    static const Signature<2> sig{"dataset_from_hdf", {"path_or_buf", "key"}};
    return read_public(call, sig, names().group_is_dataset, names().dataset_from_group);
}

py::object is_dataset(const Call& call) {
    static const Signature<2> sig{"is_dataset", {"path_or_buf", "key"}};
    return test_public(call, sig, names().group_is_dataset);
}

}  // namespace

// Runs at import. A failing import of h5py, numpy or xarray makes the import of this module fail
// too, instead of the first call.
VELMORA_MODULE(arrayarchive, m) {
    m.doc() = "xarray labelled arrays and datasets stored as groups of HDF5 files.";
    // The helpers find base64, h5py, np, xr, plain_dumps and plain_loads as attributes of this
    // module at each call, so these must be set under exactly the texts listed in Names.
    m.attr("base64") = py::module_::import("base64");
    py::module_ io = py::module_::import("io");
    m.attr("BufferedReader") = io.attr("BufferedReader");
    m.attr("BufferedWriter") = io.attr("BufferedWriter");
    m.attr("BytesIO") = io.attr("BytesIO");
    m.attr("Path") = py::module_::import("pathlib").attr("Path");
    m.attr("Union") = py::module_::import("typing").attr("Union");
    m.attr("h5py") = py::module_::import("h5py");
    m.attr("np") = py::module_::import("numpy");
    m.attr("xr") = py::module_::import("xarray");
    m.attr("plain_dumps") = velmora::import_from(m, "velmora.storage._plaindata", "plain_dumps");
    m.attr("plain_loads") = velmora::import_from(m, "velmora.storage._plaindata", "plain_loads");
    // Only the six public functions are listed. The underscored helpers are left out but must
    // still be registered below, because the public functions reach them through the module.
    velmora::set_all(m, {"dataarray_from_hdf", "dataarray_to_hdf", "dataset_from_hdf", "dataset_to_hdf",
                         "is_dataarray", "is_dataset"});

    // In each docstring the line before "--" is what Python shows as the function's signature. It
    // is plain text, so it has to be kept equal by hand to the names in the function's Signature.
    velmora::def<pyobj_to_hdf>(m, "_pyobj_to_hdf",
                               "_pyobj_to_hdf(obj, key, group_or_file)\n--\n\n"
                               "Write one value as the dataset `key`: an array as it is, a byte string, a text or any "
                               "other value (pickled) as bytes, its kind in the \"_TYPE_\" attribute.");
    velmora::def<pyobj_from_hdf>(m, "_pyobj_from_hdf",
                                 "_pyobj_from_hdf(ds)\n--\n\n"
                                 "The value a dataset written by _pyobj_to_hdf holds.");
    velmora::def<attrs_to_hdf>(m, "_attrs_to_hdf",
                               "_attrs_to_hdf(attrs, group_or_dataset)\n--\n\n"
                               "Write a dict as attributes; a value HDF5 refuses is kept pickled.");
    velmora::def<attrs_from_hdf>(m, "_attrs_from_hdf_group_or_dataset",
                                 "_attrs_from_hdf_group_or_dataset(group_or_dataset)\n--\n\n"
                                 "The attributes as a dict, pickled values restored.");
    velmora::def<coords_to_hdf>(m, "_coords_to_hdf",
                                "_coords_to_hdf(data, group)\n--\n\n"
                                "Write coordinates in dictionary form into a group, one dataset each.");
    velmora::def<coords_from_hdf>(m, "_coords_from_hdf_group",
                                  "_coords_from_hdf_group(group)\n--\n\n"
                                  "The coordinates stored in a group, in dictionary form.");
    velmora::def<dataarray_to_hdf_group>(m, "_dataarray_to_hdf",
                                         "_dataarray_to_hdf(data, file, key)\n--\n\n"
                                         "Write a labelled array (or its dictionary form) as the group `key` of an "
                                         "open file.");
    velmora::def<dataarray_from_hdf_group>(m, "_dataarray_from_hdf_group",
                                           "_dataarray_from_hdf_group(group)\n--\n\n"
                                           "The labelled array a group holds.");
    velmora::def<dataset_to_hdf_group>(m, "_dataset_to_hdf",
                                       "_dataset_to_hdf(data, file, key)\n--\n\n"
                                       "Write a labelled dataset (or its dictionary form) as the group `key` of an "
                                       "open file.");
    velmora::def<dataset_from_hdf_group>(m, "_dataset_from_hdf_group",
                                         "_dataset_from_hdf_group(group)\n--\n\n"
                                         "The labelled dataset a group holds.");
    velmora::def<group_is_dataarray>(m, "_group_is_dataarray",
                                     "_group_is_dataarray(group)\n--\n\n"
                                     "Whether a group holds a labelled array.");
    velmora::def<group_is_dataset>(m, "_group_is_dataset",
                                   "_group_is_dataset(group)\n--\n\n"
                                   "Whether a group holds a labelled dataset.");
    // From here on the registered functions take a path or buffer and open the file themselves;
    // those above work on objects of a file that is already open.
    velmora::def<dataarray_to_hdf>(m, "dataarray_to_hdf",
                                   "dataarray_to_hdf(data_array, path_or_buf, key)\n--\n\n"
                                   "Write a labelled array (or its dictionary form) as the group `key` of an HDF5 "
                                   "file or buffer.");
    velmora::def<dataarray_from_hdf>(m, "dataarray_from_hdf",
                                     "dataarray_from_hdf(path_or_buf, key)\n--\n\n"
                                     "The labelled array stored as the group `key` of an HDF5 file or buffer.");
    velmora::def<is_dataarray>(m, "is_dataarray",
                               "is_dataarray(path_or_buf, key)\n--\n\n"
                               "Whether the group `key` of an HDF5 file or buffer holds a labelled array.");
    velmora::def<dataset_to_hdf>(m, "dataset_to_hdf",
                                 "dataset_to_hdf(dataset, path_or_buf, key)\n--\n\n"
                                 "Write a labelled dataset (or its dictionary form) as the group `key` of an HDF5 "
                                 "file or buffer.");
    velmora::def<dataset_from_hdf>(m, "dataset_from_hdf",
                                   "dataset_from_hdf(path_or_buf, key)\n--\n\n"
                                   "The labelled dataset stored as the group `key` of an HDF5 file or buffer.");
    velmora::def<is_dataset>(m, "is_dataset",
                             "is_dataset(path_or_buf, key)\n--\n\n"
                             "Whether the group `key` of an HDF5 file or buffer holds a labelled dataset.");
}
