// xarray in the record reader: DataArray and Dataset rebuilt through their public constructors from
// checked parts (variables with their dimensions, data, attributes and encoding; coordinates), the
// indexes left for xarray to make again from the coordinates.
#include "_plaindata.hpp"

#include <limits>

namespace velmora::plaindata {
namespace {

// Checks each pickled xarray state slot by slot, then calls the matching xarray class or keeps an
// intermediate part. The table at the end ties module and class names to builders, and each
// builder starts by taking its state apart with slots. Data flows from the inside out: index
// adapters and indexes come back as tagged parts, build_variable unwraps an adapter into its data,
// and the DataArray and Dataset builders gather finished variables. The Reader is shared by all of
// them, and carries the size charges, the key checks and the error reports. Charges come before
// the constructor call that uses the memory.
py::object xarray(Reader& r) { return r.import("xarray"); }

// The slots of an xarray object's state: (None, {slot: value}) with exactly `keys`.
py::object slots(Reader& r, const Entry& e, py::handle state, std::initializer_list<const char*> keys,
                 std::initializer_list<const char*> optional = {}) {
    // PyTuple_GET_ITEM checks no bounds, so the length test has to come first. A tuple position
    // not yet filled reads as null, which is why null is tested apart from None.
    if (!is_tuple_of(state, 2) || !PyTuple_GET_ITEM(state.ptr(), 0) || PyTuple_GET_ITEM(state.ptr(), 0) != Py_None ||
        !dict_keys_are(PyTuple_GET_ITEM(state.ptr(), 1), keys, optional))
        r.malformed(e, "its state is not the slots xarray writes");
    // This is the dict held by the state tuple, not a copy, so changes to it would show in the
    // state.
    return borrow(PyTuple_GET_ITEM(state.ptr(), 1));
}

// Dict subclasses are refused, since their overridden methods could run during later reads. None
// stands for absent attributes or encoding.
bool is_dict_or_none(py::handle o) { return o.is_none() || PyDict_CheckExact(o.ptr()); }

// A pandas index as a coordinate's data, with the dtype xarray recorded for it: the one the index
// gives, or (as for texts, which a pandas index holds as objects) a NumPy dtype its values are made
// into when read, whose size is charged for all of them, lazy ranges included.
py::object build_indexing_adapter(Reader& r, const Entry& e, py::handle, py::handle state) {
    py::object s = slots(r, e, state, {"_dtype", "array"});
    py::object array = item(s, "array"), dtype = item(s, "_dtype");
    if (!is_instance(array, r.import("pandas").attr("Index"))) r.malformed(e, "its array is not a pandas Index");
    py::object np_dtype = r.import("numpy").attr(names().dtype);
    const bool numpy_dtype = is_instance(dtype, np_dtype);
    if (!numpy_dtype && !is_instance(dtype, r.import("pandas.api.extensions").attr("ExtensionDtype")))
        r.malformed(e, "a dtype that is not one");
    // The index is charged before any adapter is built over it.
    r.charge_array(e, array);
    py::object adapter = r.import("xarray.core.indexing").attr("PandasIndexingAdapter");
    // The adapter made without a dtype shows what the index gives by itself. For an object index
    // of "a" and "bcd" recorded as <U3, that is object, so the branch runs: 2 values of 12 bytes
    // each charge 24 more.
    if (!equal(attr(adapter(array), names().dtype), dtype)) {
        std::int64_t size;
        // Only a plain NumPy dtype may differ from the index: extension dtypes, structured dtypes
        // with field names and subarray dtypes are refused. exact_int stands last because it fills
        // in size, which is read below.
        if (!numpy_dtype || !attr(dtype, names().names_).is_none() ||
            !attr(dtype, py::str("subdtype")).is_none() || !Reader::exact_int(attr(dtype, names().itemsize), size))
            r.malformed(e, "a dtype that does not fit its index");
        const Py_ssize_t n = PyObject_Length(array.ptr());
        // A negative length means that Python has already set an exception, which is passed on as
        // it is.
        if (n < 0) throw_current();
        const auto bytes = picklecore::bounded_product(static_cast<std::uint64_t>(n), static_cast<std::uint64_t>(size),
                                                       std::numeric_limits<std::uint64_t>::max());
        // A product without a value is charged as the largest 64-bit count, so an overflow cannot
        // wrap round to a small charge.
        r.charge(e, bytes ? *bytes : std::numeric_limits<std::uint64_t>::max());
    }
    return r.part(e, Part::IndexingAdapter, adapter(array, py::arg("dtype") = dtype));
}

py::object build_index(Reader& r, const Entry& e, py::handle, py::handle state) {
    // Called for its checks alone; the slots themselves are dropped.
    slots(r, e, state, {"coord_dtype", "dim", "index"});
    // The payload is None, which is still a non-null handle, so the payload_of tests in the
    // DataArray and Dataset builders count it as present.
    return r.part(e, Part::XarrayIndex, py::none());  // made again from the coordinates
}

// Variable and IndexVariable: (dims, data, attrs, encoding), the data an array or an index.
py::object build_variable(Reader& r, const Entry& e, py::handle, py::handle state) {
    py::object s = slots(r, e, state, {"_attrs", "_data", "_dims", "_encoding"});
    py::object dims = item(s, "_dims"), data = item(s, "_data"), attrs = item(s, "_attrs"),
               encoding = item(s, "_encoding");
    if (!PyTuple_CheckExact(dims.ptr()) || !is_dict_or_none(attrs) || !is_dict_or_none(encoding))
        r.malformed(e, "dimensions that are not a tuple, or attributes that are not a dict");
    for (py::handle d : py::reinterpret_borrow<py::tuple>(dims)) r.check_key(e, d);
    // xarray copies the attributes and the encoding into dicts of its own.
    r.charge_same_hash(e, attrs);
    r.charge_same_hash(e, encoding);
    // An adapter was already charged when it was built, so only a bare ndarray is charged here.
    // Anything else is refused.
    py::object adapted = r.payload_of(data, Part::IndexingAdapter);
    if (adapted) {
        data = adapted;
    } else {
        if (!is_instance(data, r.import("numpy").attr(names().ndarray))) r.malformed(e, "data that is not an array");
        r.charge_array(e, data);
    }
    // Both variable classes share this builder, and the entry's name picks the constructor. The
    // std::string makes the comparison one of text, not of pointers.
    py::object cls = xarray(r).attr(std::string(e.name) == "IndexVariable" ? "IndexVariable" : "Variable");
    return cls(dims, data, attrs, encoding);
}

// IndexVariable is a subclass of Variable, so it passes too.
bool is_variable(Reader& r, py::handle o) { return is_instance(o, xarray(r).attr("Variable")); }

py::object build_data_array(Reader& r, const Entry& e, py::handle, py::handle state) {
    py::object s = slots(r, e, state, {"_close", "_coords", "_indexes", "_name", "_variable"});
    py::object variable = item(s, "_variable"), coords = item(s, "_coords"), indexes = item(s, "_indexes");
    if (!item(s, "_close").is_none() || !is_variable(r, variable) || !PyDict_CheckExact(coords.ptr()) ||
        !PyDict_CheckExact(indexes.ptr()))
        r.malformed(e, "its state is not a variable with coordinates");
    // The indexes are checked but never handed to the constructor. One that did not come from
    // build_index is refused here, where it would otherwise be lost silently.
    for (py::handle index : snapshot(steal(PyDict_Values(indexes.ptr()))))
        if (!r.payload_of(index, Part::XarrayIndex)) r.malformed(e, "an index xarray does not pickle");
    velmora::for_items(coords, [&](py::handle name, py::handle c) {
        r.check_key(e, name);
        if (!is_variable(r, c)) r.malformed(e, "a coordinate that is not a variable");
    });
    // Runs after the loop, so the names in coords have passed check_key by then.
    r.charge_same_hash(e, coords);
    py::object name = item(s, "_name");
    r.check_key(e, name);
    return xarray(r).attr("DataArray")(variable, py::arg("coords") = coords, py::arg("name") = name);
}

py::object build_dataset(Reader& r, const Entry& e, py::handle, py::handle state) {
    py::object s =
        slots(r, e, state, {"_attrs", "_close", "_coord_names", "_dims", "_encoding", "_indexes", "_variables"});
    py::object variables = item(s, "_variables"), coord_names = item(s, "_coord_names"), attrs = item(s, "_attrs"),
               encoding = item(s, "_encoding"), indexes = item(s, "_indexes");
    // _dims has to be a dict but is not read further; the new Dataset works out its sizes from the
    // variables.
    if (!item(s, "_close").is_none() || !PyDict_CheckExact(variables.ptr()) || !PySet_CheckExact(coord_names.ptr()) ||
        !is_dict_or_none(attrs) || !is_dict_or_none(encoding) || !PyDict_CheckExact(indexes.ptr()) ||
        !PyDict_CheckExact(item(s, "_dims").ptr()))
        r.malformed(e, "its state is not variables with coordinate names");
    for (py::handle index : snapshot(steal(PyDict_Values(indexes.ptr()))))
        if (!r.payload_of(index, Part::XarrayIndex)) r.malformed(e, "an index xarray does not pickle");
    for (py::handle copied : {variables, attrs, encoding}) r.charge_same_hash(e, copied);
    py::dict data_vars, coords;
    // Splits the one dict of variables into the two arguments that the constructor takes, by
    // whether coord_names holds the name.
    velmora::for_items(variables, [&](py::handle name, py::handle v) {
        r.check_key(e, name);
        if (!is_variable(r, v)) r.malformed(e, "a variable that is not one");
        // PySet_Contains gives -1 on an error, which would count as true if it did not go through
        // check first.
        set_item(check(PySet_Contains(coord_names.ptr(), name.ptr())) ? coords : data_vars, name, v);
    });
    // Names are unique on both sides, so equal counts mean that every coordinate name found its
    // variable. With coord_names {x, y} and variables x and t, coords holds only x, and 2 against
    // 1 is refused.
    if (PySet_GET_SIZE(coord_names.ptr()) != static_cast<Py_ssize_t>(coords.size()))
        r.malformed(e, "a coordinate name without its variable");
    py::object made = xarray(r).attr("Dataset")(py::arg("data_vars") = data_vars, py::arg("coords") = coords,
                                                py::arg("attrs") = attrs);
    // The Dataset constructor has no encoding argument, so it is set afterwards, and None leaves
    // the new object's own default.
    if (!encoding.is_none()) set_attr(made, names().encoding, encoding);
    return made;
}

}  // namespace

// The table is built once, on the first call, and returned by reference, so callers share one
// vector that lives until the program ends.
const std::vector<Entry>& xarray_entries() {
    static const std::vector<Entry> entries = {
        {"xarray.core.dataarray", "DataArray", nullptr, make_unfinished, build_data_array},
        {"xarray.core.dataset", "Dataset", nullptr, make_unfinished, build_dataset},
        {"xarray.core.variable", "Variable", nullptr, make_unfinished, build_variable},
        {"xarray.core.variable", "IndexVariable", nullptr, make_unfinished, build_variable},
        {"xarray.core.indexing", "PandasIndexingAdapter", nullptr, make_unfinished, build_indexing_adapter},
        {"xarray.core.indexes", "PandasIndex", nullptr, make_unfinished, build_index},
    };
    return entries;
}

}  // namespace velmora::plaindata
