// NumPy in the record reader, rebuilt from a checked description, never by handing a pickled state to
// NumPy: a dtype from its kind, byte order and size (fields with their offsets inside the item,
// titles, alignment; subarrays; datetime units), made with np.dtype's public forms; an array from a
// dtype, a shape and exactly the bytes that shape needs, made with np.frombuffer and reshape (copied
// unless the pickle's own buffer is held by nothing else), or, for a dtype holding objects, from a
// pickled list of that many objects; scalars, masked arrays, matrices and record arrays the same way;
// the random generators from their checked state dicts.
#include "_plaindata.hpp"

#include <cstdint>

namespace velmora::plaindata {
namespace {

namespace core = velmora::picklecore;

// Unchecked access, as in any use of the GET macros: the caller must have established that args is
// a tuple longer than i, mostly through is_tuple_of.
py::handle arg(py::handle args, Py_ssize_t i) { return PyTuple_GET_ITEM(args.ptr(), i); }
Py_ssize_t count(py::handle args) { return PyTuple_GET_SIZE(args.ptr()); }

// NPY_ALIGNED_STRUCT: the dtype was made with align=True.
constexpr std::int64_t kAlignedStruct = 0x80;
// Extents, offsets and sizes in a description stay below this.
constexpr std::int64_t kLargest = std::int64_t{1} << 62;
// A seed's entropy (bits, spawn key included) and pool (words).
constexpr std::int64_t kSeedBits = std::int64_t{1} << 20, kSeedPool = 256;

py::object numpy(Reader& r) { return r.import("numpy"); }

// An instance test and not an exact one, because current NumPy gives each kind of dtype its own
// subclass of np.dtype.
bool is_dtype(Reader& r, py::handle o) { return is_instance(o, numpy(r).attr(names().dtype)); }
// Subclasses pass too, so a matrix or a masked array also counts as an ndarray here.
bool is_ndarray(Reader& r, py::handle o) { return is_instance(o, numpy(r).attr(names().ndarray)); }

std::int64_t int_attr(Reader& r, const Entry& e, py::handle o, py::handle name) {
    // Left unset on purpose: v is read only after exact_int has filled it, since malformed() does
    // not return.
    std::int64_t v;
    if (!Reader::exact_int(attr(o, name), v)) r.malformed(e, "an attribute that is not an integer");
    return v;
}

std::uint64_t longdouble_size(Reader& r) {
    // The size of a C long double depends on the platform (8, 12 or 16 bytes), so NumPy is asked
    // once and the answer kept. Zero marks "not asked yet". The first table entry serves only as
    // the subject of an error message.
    static std::uint64_t size = 0;
    if (!size) size = static_cast<std::uint64_t>(int_attr(r, numpy_entries()[0], numpy(r).attr(names().dtype)("g"),
                                                          names().itemsize));
    return size;
}

bool flag(py::handle o, bool& value) {
    // A bool or an exact int is accepted, any non-zero int meaning true. When the result is false,
    // value is left untouched and must not be read.
    if (!PyBool_Check(o.ptr()) && !PyLong_CheckExact(o.ptr())) return false;
    value = PyObject_IsTrue(o.ptr()) == 1;
    return true;
}

// ---- dtype

py::object call_dtype(Reader& r, const Entry& e, py::handle, py::handle args) {
    // A type code, or numpy.record for the fields of a record array.
    if (!is_tuple_of(args, 3) || !(PyUnicode_CheckExact(arg(args, 0).ptr()) ||
                                   arg(args, 0).ptr() == r.admitted("numpy", "record").ptr()) ||
        !PyBool_Check(arg(args, 1).ptr()) || !PyBool_Check(arg(args, 2).ptr()))
        r.malformed(e, "it takes a type code and two flags");
    // Nothing can be built yet, as byte order, size and fields come with the state. The type code
    // or numpy.record is kept, and build_dtype receives it as `kept`. The two flags are checked
    // for their type and not used further.
    return r.unfinished(e, borrow(arg(args, 0)));
}

// A datetime dtype's unit from its state's last item: (metadata, (unit, count, 1, 1)).
std::string datetime_unit(Reader& r, const Entry& e, py::handle extra) {
    // The metadata in the first place is not looked at here; only the four-part unit in the second
    // place matters.
    if (!is_tuple_of(extra, 2) || !is_tuple_of(PyTuple_GET_ITEM(extra.ptr(), 1), 4))
        r.malformed(e, "a datetime without its unit");
    py::handle info = PyTuple_GET_ITEM(extra.ptr(), 1);
    py::handle unit = PyTuple_GET_ITEM(info.ptr(), 0);
    std::string text;
    if (PyBytes_CheckExact(unit.ptr())) text.assign(PyBytes_AS_STRING(unit.ptr()), PyBytes_GET_SIZE(unit.ptr()));
    else if (PyUnicode_CheckExact(unit.ptr())) text = utf8(unit);
    // The count must fit a positive 32-bit int. The divisor and the event count have no place in
    // the text returned below, so a value other than 1 would be lost silently; it is refused
    // instead.
    std::int64_t num, den, events;
    if (!core::is_datetime_unit(text) || !Reader::exact_int(PyTuple_GET_ITEM(info.ptr(), 1), num) || num < 1 ||
        num > 0x7fffffff || !Reader::exact_int(PyTuple_GET_ITEM(info.ptr(), 2), den) || den != 1 ||
        !Reader::exact_int(PyTuple_GET_ITEM(info.ptr(), 3), events) || events != 1)
        r.malformed(e, "a datetime unit NumPy does not have");
    // A generic unit is spelled by leaving the brackets out. Otherwise (b"ns", 1, 1, 1) gives
    // "[ns]" and (b"s", 25, 1, 1) gives "[25s]".
    if (text == "generic") return "";
    return "[" + (num == 1 ? std::string() : std::to_string(num)) + text + "]";
}

// np.dtype({'names', 'formats', 'offsets', 'titles', 'itemsize'}, align) from checked fields.
py::object structured(Reader& r, const Entry& e, py::handle names_, py::handle fields, std::int64_t size,
                      bool aligned) {
    if (!PyTuple_CheckExact(names_.ptr()) || !PyDict_CheckExact(fields.ptr())) r.malformed(e, "fields without names");
    py::list field_names, formats, offsets, titles;
    bool any_title = false;
    Py_ssize_t titled = 0;
    py::object seen = steal(PySet_New(nullptr));
    // The names fix the order of the fields, and the dict supplies each one's dtype and offset.
    // The four lists grow in step, so index i describes the same field in each of them.
    for (py::handle name : py::reinterpret_borrow<py::tuple>(names_)) {
        if (!PyUnicode_CheckExact(name.ptr())) r.malformed(e, "a field name that is not a text");
        if (check(PySet_Contains(seen.ptr(), name.ptr()))) r.malformed(e, "a field named twice");
        check(PySet_Add(seen.ptr(), name.ptr()));
        PyObject* found = PyDict_GetItemWithError(fields.ptr(), name.ptr());
        // A null result has two meanings: with an error set the lookup itself failed, without one
        // the name has no entry.
        if (!found) {
            if (PyErr_Occurred()) throw_current();
            r.malformed(e, "a named field without its description");
        }
        // The lookup gives a borrowed reference. An own one is taken because the checks below run
        // Python code while the tuple is still in use.
        py::object field = borrow(found);
        const Py_ssize_t n = PyTuple_CheckExact(field.ptr()) ? PyTuple_GET_SIZE(field.ptr()) : 0;
        if (n != 2 && n != 3) r.malformed(e, "a field that is not (dtype, offset[, title])");
        py::handle dtype = PyTuple_GET_ITEM(field.ptr(), 0);
        std::int64_t offset;
        if (!is_dtype(r, dtype) || !Reader::exact_int(PyTuple_GET_ITEM(field.ptr(), 1), offset))
            r.malformed(e, "a field that is not (dtype, offset[, title])");
        const std::int64_t field_size = int_attr(r, e, dtype, names().itemsize);
        // The order of these tests avoids overflow: once offset lies in 0 to size, size - offset
        // cannot be negative. For an item of 8 bytes, a field of 4 bytes at offset 6 fails because
        // 4 > 2, while one at offset 4 just fits.
        if (offset < 0 || offset > size || field_size > size - offset)
            r.malformed(e, "a field at offset " + std::to_string(offset) + " of " + std::to_string(field_size) +
                               " bytes outside its item of " + std::to_string(size) + " bytes");
        py::object title = py::none();
        if (n == 3) {
            title = borrow(PyTuple_GET_ITEM(field.ptr(), 2));
            if (!PyUnicode_CheckExact(title.ptr())) r.malformed(e, "a field title that is not a text");
            // NumPy files a titled field twice, under its name and under its title. The title must
            // therefore be a key of its own with an equal description, and must not be one of the
            // names met so far.
            PyObject* alias = PyDict_GetItemWithError(fields.ptr(), title.ptr());
            if (!alias || !equal(borrow(alias), field) || check(PySet_Contains(seen.ptr(), title.ptr())))
                r.malformed(e, "a field title without its own entry");
            any_title = true;
            ++titled;
        }
        field_names.append(name);
        formats.append(dtype);
        offsets.append(py::int_(offset));
        titles.append(title);
    }
    // Each name accounts for one entry and each title for one more: two fields, one of them
    // titled, need exactly three. A larger dict holds something that the loop never checked.
    if (PyDict_GET_SIZE(fields.ptr()) != PyTuple_GET_SIZE(names_.ptr()) + titled)
        r.malformed(e, "fields that its names do not list");
    // Offsets and item size are given explicitly, so padding between the fields and after the last
    // one survives instead of being laid out anew by NumPy.
    py::dict spec;
    spec[names().names_] = field_names;
    spec[names().formats] = formats;
    spec[names().offsets] = offsets;
    if (any_title) spec[names().titles] = titles;
    spec[names().itemsize] = py::int_(size);
    return numpy(r).attr(names().dtype)(spec, py::arg("align") = aligned);
}

py::object build_dtype_checked(Reader& r, const Entry& e, py::handle kept, py::handle state);

// Dtypes without fields or subarrays, by their type code and state, once checked and built: most
// records hold a few of them many times. Bounded: emptied when full.
py::object build_dtype(Reader& r, const Entry& e, py::handle kept, py::handle state) {
    // Allocated once and never destroyed, so no dtype is released after the interpreter has shut
    // down.
    static auto* cache = new py::dict();
    auto at = [&](Py_ssize_t i) { return PyTuple_GET_ITEM(state.ptr(), i); };
    // A datetime counts as plain only without metadata, since a metadata dict cannot be hashed as
    // part of a key. The size tests come first because at() does not check its index.
    const bool dated = is_tuple_of(state, 9) && (at(8) == Py_None || (is_tuple_of(at(8), 2) &&
                                                                      PyTuple_GET_ITEM(at(8), 0) == Py_None));
    const bool plain = (is_tuple_of(state, 8) || dated) && at(2) == Py_None && at(3) == Py_None && at(4) == Py_None;
    if (!plain) return build_dtype_checked(r, e, kept, state);
    // Every item is now an int, a text, None, or a datetime's (None, (unit, int, int, int)).
    py::object key = py::make_tuple(borrow(kept), borrow(state));
    // The state may still hide something unhashable, such as a list in place of the unit. The
    // error is cleared and the full check decides, so the refusal is worded as for any other
    // state.
    if (PyObject_Hash(key.ptr()) == -1) {
        PyErr_Clear();
        return build_dtype_checked(r, e, kept, state);
    }
    PyObject* found = PyDict_GetItemWithError(cache->ptr(), key.ptr());
    if (found) return borrow(found);
    if (PyErr_Occurred()) throw_current();
    // A refused state leaves by exception, so only dtypes that passed every check reach the cache.
    py::object built = build_dtype_checked(r, e, kept, state);
    // Emptying the whole cache bounds its memory without tracking use. Dtypes already handed out
    // stay alive through the references their holders own.
    if (PyDict_GET_SIZE(cache->ptr()) >= 1024) PyDict_Clear(cache->ptr());
    set_item(*cache, key, built);
    return built;
}

py::object build_dtype_checked(Reader& r, const Entry& e, py::handle kept, py::handle state) {
    const Py_ssize_t n = PyTuple_CheckExact(state.ptr()) ? PyTuple_GET_SIZE(state.ptr()) : 0;
    std::int64_t version = 0, elsize, alignment, flags;
    // The version follows from the length: 8 items go with version 3, and 9 items, which add
    // metadata or a datetime unit, with version 4. Any other pairing is refused.
    if ((n != 8 && n != 9) || !Reader::exact_int(PyTuple_GET_ITEM(state.ptr(), 0), version) || version != n - 5 ||
        !PyUnicode_CheckExact(PyTuple_GET_ITEM(state.ptr(), 1)) ||
        !Reader::exact_int(PyTuple_GET_ITEM(state.ptr(), 5), elsize) ||
        !Reader::exact_int(PyTuple_GET_ITEM(state.ptr(), 6), alignment) ||
        !Reader::exact_int(PyTuple_GET_ITEM(state.ptr(), 7), flags))
        r.malformed(e, "its state is not one NumPy writes");
    // The fields of a record array name no type code: theirs is "V" and the item's size.
    const bool record = !PyUnicode_CheckExact(kept.ptr());
    // A record whose items take 12 bytes becomes "V12" here. From this point it goes through the
    // same size and byte order checks as any void type.
    const std::string code_text = record ? "V" + std::to_string(elsize) : utf8(kept);
    auto code = core::parse_type_code(code_text, longdouble_size(r));
    if (!code) r.malformed(e, "an unknown type code " + utf8(py::repr(kept)));
    auto item_size = core::element_size(*code);
    if (!item_size || *item_size >= static_cast<std::uint64_t>(kLargest)) r.malformed(e, "an item too large");
    const std::string order_text = utf8(PyTuple_GET_ITEM(state.ptr(), 1));
    // The order must be exactly one character before order_text[0] is used, and it is judged
    // together with kind and size.
    auto order = order_text.size() == 1 ? core::byte_order(order_text[0], code->kind, *item_size, true) : std::nullopt;
    if (!order) r.malformed(e, "a byte order that does not fit its type");
    py::handle subarray = PyTuple_GET_ITEM(state.ptr(), 2), field_names = PyTuple_GET_ITEM(state.ptr(), 3),
               fields = PyTuple_GET_ITEM(state.ptr(), 4);
    py::handle extra = n == 9 ? PyTuple_GET_ITEM(state.ptr(), 8) : Py_None;
    const bool datetime = code->kind == 'M' || code->kind == 'm';
    // Outside datetimes the metadata only has to be a dict; it is not carried over into the dtype
    // that is built.
    if (!datetime && !extra.is_none() && !PyDict_CheckExact(extra.ptr())) r.malformed(e, "metadata that is not a dict");
    // Only a void type can be divided into fields or hold a subarray. For any other kind these
    // entries would contradict the type code.
    if ((!subarray.is_none() || !field_names.is_none() || !fields.is_none()) && code->kind != 'V')
        r.malformed(e, "fields or a subarray in a dtype of kind '" + std::string(1, code->kind) + "'");
    const auto size = static_cast<std::int64_t>(*item_size);
    py::object np = numpy(r);
    py::object built;
    if (datetime) {
        if (n != 9) r.malformed(e, "a datetime without its unit");
        // Assembled as NumPy's own text form: "<", "M", "8" and "[ns]" make "<M8[ns]".
        built = np.attr(names().dtype)(std::string(1, *order) + code->kind + "8" + datetime_unit(r, e, extra));
    } else if (!subarray.is_none()) {
        std::vector<std::int64_t> shape;
        // A subarray excludes fields at the same level, and its shape may not be empty. Its base
        // is a dtype object, already built when it stands inside this state.
        if (!field_names.is_none() || !fields.is_none() || !is_tuple_of(subarray, 2) ||
            !is_dtype(r, PyTuple_GET_ITEM(subarray.ptr(), 0)) ||
            !int_tuple(PyTuple_GET_ITEM(subarray.ptr(), 1), shape, 0, kLargest) || shape.empty())
            r.malformed(e, "a subarray that is not (dtype, shape)");
        py::handle base = PyTuple_GET_ITEM(subarray.ptr(), 0);
        // The product is bounded at each step instead of being left to wrap around. An 8-byte base
        // with shape (2, 3) has 6 elements and needs an item of exactly 48 bytes.
        auto elements = core::element_count(shape, static_cast<std::uint64_t>(kLargest));
        const auto base_size = static_cast<std::uint64_t>(int_attr(r, e, base, names().itemsize));
        auto bytes = elements ? core::bounded_product(*elements, base_size, static_cast<std::uint64_t>(kLargest))
                              : std::nullopt;
        if (!bytes || static_cast<std::int64_t>(*bytes) != size)
            r.malformed(e, "a subarray that does not fill its item");
        built = np.attr(names().dtype)(py::make_tuple(base, borrow(PyTuple_GET_ITEM(subarray.ptr(), 1))));
    } else if (!field_names.is_none() || !fields.is_none()) {
        // The pickled flags influence the build only through this one bit, which becomes
        // align=True; the rest are compared with the result afterwards.
        built = structured(r, e, field_names, fields, size, (flags & kAlignedStruct) != 0);
        // np.dtype((np.record, fields)) keeps the layout and makes the items come out as records,
        // whose fields are also attributes.
        if (record) built = np.attr(names().dtype)(py::make_tuple(borrow(kept), built));
    } else if (record) {
        r.malformed(e, "a record without fields");
    } else {
        // For example "<" and "f8" make "<f8".
        built = np.attr(names().dtype)(std::string(1, *order) + code_text);
    }
    // Kinds S, U and V state their real size, since it varies: "U5" has 5 characters of 4 bytes,
    // so elsize must be 20. Other kinds have a size fixed by their code and normally write -1; if
    // they state one, it must match.
    const bool flexible = code->kind == 'S' || code->kind == 'U' || code->kind == 'V';
    if (int_attr(r, e, built, names().itemsize) != size ||
        (flexible ? elsize != size : (elsize != -1 && elsize != size)))
        r.malformed(e, "an item size that does not fit its type");
    // NumPy works out the flags of the new dtype itself. The pickled ones are never applied, so a
    // state cannot claim, for instance, that a dtype with object fields holds none.
    if (int_attr(r, e, built, names().flags) != flags) r.malformed(e, "flags that do not fit its type");
    // An alignment of -1 means that none is stated, so there is nothing to compare.
    if (alignment != -1 && int_attr(r, e, built, names().alignment) != alignment)
        r.malformed(e, "an alignment that does not fit its type");
    return built;
}

// ---- arrays

// A new bytearray holding the bytes of a bytes or bytearray object.
py::object copy_of(py::handle data) {
    // The caller must have checked that data is a bytes or a bytearray. The copy is a bytearray
    // because np.frombuffer over bytes gives a read-only array.
    const char* p = PyBytes_CheckExact(data.ptr()) ? PyBytes_AS_STRING(data.ptr()) : PyByteArray_AS_STRING(data.ptr());
    const Py_ssize_t n =
        PyBytes_CheckExact(data.ptr()) ? PyBytes_GET_SIZE(data.ptr()) : PyByteArray_GET_SIZE(data.ptr());
    return steal(PyByteArray_FromStringAndSize(p, n));
}

// The array of `dtype` and `shape` whose items `data` holds: the bytes of exactly that many items,
// or, for a dtype holding objects, a list of exactly that many objects. `may_take`: the pickle's
// buffer is held by nothing else and becomes the array's own, without a copy.
py::object array_from(Reader& r, const Entry& e, py::handle dtype, py::handle shape_tuple, bool fortran,
                      py::handle data, bool may_take) {
    std::vector<std::int64_t> shape;
    if (!is_dtype(r, dtype)) r.malformed(e, "an array without a dtype");
    // 64 is the largest number of dimensions in NumPy 2. A NumPy with a lower limit raises when it
    // reshapes.
    if (!int_tuple(shape_tuple, shape, 0, kLargest) || shape.size() > 64)
        r.malformed(e, "a shape that is not a tuple of sizes");
    // All sizes are computed under a bound, so a huge shape is refused here and cannot wrap around
    // to a small number that would match short data.
    const auto elements = core::element_count(shape, static_cast<std::uint64_t>(kLargest));
    if (!elements) r.malformed(e, "a shape too large");
    const auto item = static_cast<std::uint64_t>(int_attr(r, e, dtype, names().itemsize));
    py::object np = numpy(r);
    py::object order = fortran ? borrow(names().F) : borrow(names().C);
    py::object shape_obj = borrow(shape_tuple);
    // Object dtypes take a path of their own: their items are pointers, and reading pickled bytes
    // as pointers would make Python follow arbitrary addresses.
    if (truthy(attr(dtype, names().hasobject))) {
        // Objects come only from a pickled list of them, never from bytes.
        if (!PyList_CheckExact(data.ptr()) || static_cast<std::uint64_t>(PyList_GET_SIZE(data.ptr())) != *elements)
            r.malformed(e, "an array of objects whose data is not a list of its " + std::to_string(*elements) +
                               " items");
        // Each object is charged its item size and 8 bytes more for its place in the tuple taken
        // below: 1000 items of 8 bytes are charged as 16000.
        auto bytes = core::bounded_product(*elements, item + 8, static_cast<std::uint64_t>(kLargest));
        if (!bytes) r.malformed(e, "a shape too large");
        r.charge(e, *bytes);
        py::tuple items = snapshot(data);
        for (py::handle x : items) r.check_key(e, x);
        // np.fromiter takes each object as one item. np.array would look inside them and could
        // turn a list of equally long lists into a two-dimensional array.
        py::object flat = np.attr(names().fromiter)(items, py::arg("dtype") = dtype, py::arg("count") = *elements);
        py::object arr = flat.attr(names().reshape)(shape_obj);
        // The list is read in C order whatever the flag says. Fortran order changes only how the
        // array lies in memory, not which object stands at which index.
        if (fortran) arr = np.attr(names().asfortranarray)(arr);
        r.holds(arr, items);
        return arr;
    }
    if (!PyBytes_CheckExact(data.ptr()) && !PyByteArray_CheckExact(data.ptr()))
        r.malformed(e, "an array whose data is not bytes");
    const auto length = static_cast<std::uint64_t>(PyBytes_CheckExact(data.ptr()) ? PyBytes_GET_SIZE(data.ptr())
                                                                                   : PyByteArray_GET_SIZE(data.ptr()));
    // The length must match exactly: shape (2, 3) of "<f8" needs 6 * 8 = 48 bytes, and both 47 and
    // 49 are refused. An empty product means that the bound was passed, which the message words as
    // "more".
    auto bytes = core::bounded_product(*elements, item, static_cast<std::uint64_t>(kLargest));
    if (!bytes || *bytes != length)
        r.malformed(e, "data of " + std::to_string(length) + " bytes where its shape and dtype need " +
                           (bytes ? std::to_string(*bytes) : std::string("more")));
    // Items of zero bytes need no data however many there are, so the length check above bounds
    // nothing. The size of the pickle limits their number instead. np.frombuffer does not accept
    // such a dtype, hence np.empty.
    if (item == 0) {
        if (*elements > r.input_size()) r.malformed(e, "more empty items than the pickle has bytes");
        return np.attr(names().empty)(shape_obj, py::arg("dtype") = dtype, py::arg("order") = order);
    }
    r.charge(e, length);
    // The array's own memory: the pickle's buffer when nothing else holds it, else a copy of its
    // bytes (padding included, which a copy of the array would leave unset).
    py::object own = may_take && PyByteArray_CheckExact(data.ptr()) ? borrow(data) : copy_of(data);
    // The flat array refers to `own` and keeps it alive, so no second copy is made.
    py::object flat = np.attr(names().frombuffer)(own, borrow(dtype), *elements);
    // With one dimension the flat array already has its shape, and C and Fortran order mean the
    // same.
    if (shape.size() == 1) return flat;
    // Here, unlike with objects, the order tells how the bytes are to be read: in Fortran order
    // the first index runs fastest. The result is a view of the flat array.
    return flat.attr(names().reshape)(shape_obj, py::arg("order") = order);
}

py::object call_reconstruct(Reader& r, const Entry& e, py::handle, py::handle args) {
    if (!is_tuple_of(args, 3)) r.malformed(e, "it takes a class, (0,) and b'b'");
    py::handle cls = arg(args, 0), shape = arg(args, 1), typecode = arg(args, 2);
    // The class is compared by identity with the admitted ones, so no other ndarray subclass can
    // be asked for.
    const bool known = cls.ptr() == r.admitted("numpy", "ndarray").ptr() ||
                       cls.ptr() == r.admitted("numpy", "matrix").ptr() ||
                       cls.ptr() == r.admitted("numpy.rec", "recarray").ptr();
    std::vector<std::int64_t> extents;
    const bool b = (PyBytes_CheckExact(typecode.ptr()) && PyBytes_GET_SIZE(typecode.ptr()) == 1 &&
                    PyBytes_AS_STRING(typecode.ptr())[0] == 'b') || is_str(typecode, "b");
    // Bounds of 0 and 0 together with a length of 1 admit exactly the shape (0,). These arguments
    // describe an empty placeholder; the real shape and dtype come with the state, so only the
    // class is kept.
    if (!known || !int_tuple(shape, extents, 0, 0) || extents.size() != 1 || !b)
        r.malformed(e, "it takes numpy.ndarray, numpy.matrix or numpy.rec.recarray, (0,) and b'b'");
    return r.unfinished(e, borrow(cls));
}

// The array of an ndarray's pickled state: ([version,] shape, dtype, is_fortran, data).
py::object array_of_state(Reader& r, const Entry& e, py::handle state) {
    const Py_ssize_t n = PyTuple_CheckExact(state.ptr()) ? PyTuple_GET_SIZE(state.ptr()) : 0;
    std::int64_t version = 1;
    if ((n != 4 && n != 5) ||
        (n == 5 && (!Reader::exact_int(PyTuple_GET_ITEM(state.ptr(), 0), version) || version != 1)))
        r.malformed(e, "its state is not ([1,] shape, dtype, is_fortran, data)");
    // Position of the shape: 0 without a version in front, 1 with one. The other three items
    // follow it in both forms.
    const Py_ssize_t at = n - 4;
    bool fortran;
    if (!flag(PyTuple_GET_ITEM(state.ptr(), at + 2), fortran)) r.malformed(e, "its order flag is not a bool");
    // The last argument makes array_from copy the data, since nothing here establishes that the
    // state is its only holder.
    return array_from(r, e, PyTuple_GET_ITEM(state.ptr(), at + 1), PyTuple_GET_ITEM(state.ptr(), at), fortran,
                      PyTuple_GET_ITEM(state.ptr(), at + 3), false);
}

py::object build_reconstruct(Reader& r, const Entry& e, py::handle cls, py::handle state) {
    py::object arr = array_of_state(r, e, state);
    if (cls.ptr() == r.admitted("numpy", "ndarray").ptr()) return arr;
    // The view shares the memory of the array just built and changes only its class.
    return arr.attr(names().view)(cls);  // a matrix checks its dimensions as it is made
}

py::object call_frombuffer(Reader& r, const Entry& e, py::handle, py::handle args) {
    // (buffer, dtype, shape, 'C' or 'F'), or (buffer, dtype, shape, 'K', axis order): the items in C
    // order of the shape, then its axes permuted (an array whose memory is neither C nor F ordered).
    const bool permuted = is_tuple_of(args, 5) && is_str(arg(args, 3), "K");
    if (!permuted && !(is_tuple_of(args, 4) && (is_str(arg(args, 3), "C") || is_str(arg(args, 3), "F"))))
        r.malformed(e, "it takes a buffer, a dtype, a shape and 'C' or 'F', or 'K' and an axis order");
    // Only order "F" sets the Fortran flag, so the "K" form is read in C order first. The buffer
    // may be taken over without a copy if the argument tuple is its only holder.
    py::object arr = array_from(r, e, arg(args, 1), arg(args, 2), is_str(arg(args, 3), "F"), arg(args, 0),
                                Reader::only_holder(args, arg(args, 0)));
    if (!permuted) return arr;
    std::vector<std::int64_t> axes;
    // This size is read only after array_from has accepted the third argument as a tuple; before
    // that the macro could not be used on it.
    const std::int64_t ndim = PyTuple_GET_SIZE(arg(args, 2).ptr());
    std::vector<bool> seen(static_cast<std::size_t>(ndim), false);
    bool ok = int_tuple(arg(args, 4), axes, 0, ndim - 1) && static_cast<std::int64_t>(axes.size()) == ndim;
    // With as many axes as dimensions, each in range, one repeated axis is the only way left to
    // miss a permutation. Shape (2, 3, 4) with axes (2, 0, 1) gives an array of shape (4, 2, 3).
    for (std::size_t i = 0; ok && i < axes.size(); ++i) {
        ok = !seen[static_cast<std::size_t>(axes[i])];
        seen[static_cast<std::size_t>(axes[i])] = true;
    }
    if (!ok) r.malformed(e, "an axis order that is not a permutation of its axes");
    return arr.attr("transpose")(borrow(arg(args, 4)));
}

py::object call_scalar(Reader& r, const Entry& e, py::handle, py::handle args) {
    if (!is_tuple_of(args, 2) || !is_dtype(r, arg(args, 0))) r.malformed(e, "it takes a dtype and its bytes");
    py::handle dtype = arg(args, 0), data = arg(args, 1);
    if (truthy(attr(dtype, names().hasobject))) {
        // NumPy has no object scalars: the value is the object itself.
        if (!is_str(attr(dtype, names().kind), "O") || !attr(dtype, names().names_).is_none())
            r.malformed(e, "a scalar of a dtype holding objects");
        return borrow(data);
    }
    // Exactly one item's bytes are accepted, and only as bytes, not as a bytearray.
    const std::int64_t item = int_attr(r, e, dtype, names().itemsize);
    if (!PyBytes_CheckExact(data.ptr()) || PyBytes_GET_SIZE(data.ptr()) != item)
        r.malformed(e, "its data is not the " + std::to_string(item) + " bytes of one item");
    py::object np = numpy(r);
    // np.frombuffer does not take zero-sized items, so these come from an empty array without
    // dimensions, indexed with (). The others are item 0 of a one-item array. The bytes are copied
    // first because a structured scalar keeps using the memory of the array it came from.
    py::object one = item == 0 ? np.attr(names().empty)(py::tuple(), py::arg("dtype") = borrow(dtype))
                               : np.attr(names().frombuffer)(copy_of(data), py::arg("dtype") = borrow(dtype),
                                                             py::arg("count") = 1);
    return item == 0 ? get_item(one, py::tuple()) : get_item(one, py::int_(0));
}

// ---- masked arrays

py::object call_mareconstruct(Reader& r, const Entry& e, py::handle, py::handle args) {
    std::vector<std::int64_t> extents;
    // The arguments are the fixed ones NumPy writes and carry no data: each must be the expected
    // class or placeholder, and the whole content follows in the state.
    if (!is_tuple_of(args, 4) || arg(args, 0).ptr() != r.admitted("numpy.ma.core", "MaskedArray").ptr() ||
        arg(args, 1).ptr() != r.admitted("numpy", "ndarray").ptr() || !int_tuple(arg(args, 2), extents, 0, 0) ||
        extents.size() != 1 || !(is_str(arg(args, 3), "b") || (PyBytes_CheckExact(arg(args, 3).ptr()) &&
                                                               PyBytes_GET_SIZE(arg(args, 3).ptr()) == 1)))
        r.malformed(e, "it takes numpy.ma.MaskedArray, numpy.ndarray, (0,) and 'b'");
    return r.unfinished(e, borrow(arg(args, 0)));
}

py::object build_mareconstruct(Reader& r, const Entry& e, py::handle, py::handle state) {
    // (version, shape, dtype, is_fortran, data, mask bytes, fill value)
    if (!is_tuple_of(state, 7)) r.malformed(e, "its state is not NumPy's");
    // The first five items have the form of a plain ndarray's state with its version, so
    // array_of_state makes all their checks.
    py::object front = steal(PyTuple_GetSlice(state.ptr(), 0, 5));
    py::object data = array_of_state(r, e, front);
    py::handle shape = PyTuple_GET_ITEM(state.ptr(), 1), dtype = PyTuple_GET_ITEM(state.ptr(), 2);
    bool fortran = false;
    // The result can be ignored: array_of_state has already refused a flag of another type.
    flag(PyTuple_GET_ITEM(state.ptr(), 3), fortran);
    py::object ma = r.import("numpy.ma");
    // The mask's dtype is derived and not read from the pickle. It has one bool per field: a float
    // field and an int field give two bools, so each mask item takes 2 bytes.
    py::object mask_dtype = ma.attr(names().make_mask_descr)(borrow(dtype));
    // The mask passes the same check on the same shape, so it always has as many items as the
    // data.
    py::object mask = array_from(r, e, mask_dtype, shape, fortran, PyTuple_GET_ITEM(state.ptr(), 5), false);
    py::handle fill = PyTuple_GET_ITEM(state.ptr(), 6);
    // Limited to plain values, NumPy scalars and arrays without dimensions. Whether the value
    // suits the dtype is left to MaskedArray.
    const bool plain_fill = fill.is_none() || PyBool_Check(fill.ptr()) || PyLong_CheckExact(fill.ptr()) ||
                            PyFloat_CheckExact(fill.ptr()) || PyComplex_CheckExact(fill.ptr()) ||
                            PyUnicode_CheckExact(fill.ptr()) || PyBytes_CheckExact(fill.ptr()) ||
                            is_instance(fill, numpy(r).attr("generic")) ||
                            (is_ndarray(r, fill) && int_attr(r, e, fill, names().ndim) == 0);
    if (!plain_fill) r.malformed(e, "a fill value that is not a scalar");
    return ma.attr("MaskedArray")(data, py::arg("mask") = mask, py::arg("fill_value") = borrow(fill));
}

py::object call_masked_constant(Reader& r, const Entry& e, py::handle, py::handle args) {
    if (count(args) != 0) r.malformed(e, "it takes no arguments");
    // numpy.ma.masked is a single object that code compares with `is`, so the existing one is
    // returned and no second one is made.
    return r.import("numpy.ma").attr(names().masked);
}

// ---- random generators

// An exact int in [0, 2**bits).
bool unsigned_int(py::handle o, int bits) {
    if (!PyLong_CheckExact(o.ptr())) return false;
    // The sign needs its own test because bit_length ignores it: -1 has a bit length of 1. For 32
    // bits, 4294967295 passes with length 32 and 4294967296 fails with 33.
    if (check(PyObject_RichCompareBool(o.ptr(), py::int_(0).ptr(), Py_LT))) return false;
    py::object length = steal(PyObject_CallMethod(o.ptr(), "bit_length", nullptr));
    return PyLong_AsLong(length.ptr()) <= bits;
}

// A one-dimensional array of `length` items of `dtype` ("<u4", "<u8").
bool array_of(Reader& r, py::handle o, const char* dtype, std::int64_t length) {
    if (!is_ndarray(r, o)) return false;
    // Byte order is part of the comparison, so the same words in the opposite order are refused.
    if (!equal(attr(o, names().dtype), numpy(r).attr(names().dtype)(dtype))) return false;
    py::object shape = attr(o, names().shape);
    std::vector<std::int64_t> extents;
    return int_tuple(shape, extents, 0, kLargest) && extents.size() == 1 && extents[0] == length;
}

void check_generator_state(Reader& r, const Entry& e, const std::string& kind, py::handle st) {
    // bad() does not return, because malformed() throws; the code after each call may rely on the
    // condition that was tested.
    auto bad = [&] { r.malformed(e, "a state that is not one " + kind + " writes"); };
    py::object inner;
    if (kind == "MT19937") {
        if (!dict_keys_are(st, {"bit_generator", "state"})) bad();
        inner = item(st, "state");
        std::int64_t pos;
        // The state has 624 words and pos is an index into them. 624 itself is valid: all words
        // are used up, and the next draw makes a new block.
        if (!dict_keys_are(inner, {"key", "pos"}) || !array_of(r, item(inner, "key"), "<u4", 624) ||
            !Reader::exact_int(item(inner, "pos"), pos) || pos < 0 || pos > 624)
            bad();
    } else {
        // Philox hands out its output four words at a time, so it also pickles that buffer and a
        // position in it, where 4 means used up.
        if (kind == "Philox") {
            std::int64_t pos;
            if (!dict_keys_are(st, {"bit_generator", "state", "buffer", "buffer_pos", "has_uint32", "uinteger"}) ||
                !array_of(r, item(st, "buffer"), "<u8", 4) || !Reader::exact_int(item(st, "buffer_pos"), pos) ||
                pos < 0 || pos > 4)
                bad();
        } else if (!dict_keys_are(st, {"bit_generator", "state", "has_uint32", "uinteger"})) {
            bad();
        }
        // A generator that yields 64 bits may hold back half of them for the next 32-bit draw:
        // has_uint32 says whether it does and uinteger is that half.
        if (!unsigned_int(item(st, "has_uint32"), 1) || !unsigned_int(item(st, "uinteger"), 32)) bad();
        inner = item(st, "state");
        if (kind == "PCG64" || kind == "PCG64DXSM") {
            if (!dict_keys_are(inner, {"state", "inc"}) || !unsigned_int(item(inner, "state"), 128) ||
                !unsigned_int(item(inner, "inc"), 128))
                bad();
        } else if (kind == "Philox") {
            // Philox keeps a 256-bit counter and a 128-bit key, which makes four and two words of
            // 64 bits.
            if (!dict_keys_are(inner, {"counter", "key"}) || !array_of(r, item(inner, "counter"), "<u8", 4) ||
                !array_of(r, item(inner, "key"), "<u8", 2))
                bad();
        } else if (!dict_keys_are(inner, {"state"}) || !array_of(r, item(inner, "state"), "<u8", 4)) {
            bad();
        }
    }
    // The name inside the state must agree with the class chosen, or a state checked for one
    // generator could be set on another.
    if (!is_str(item(st, "bit_generator"), kind.c_str())) bad();
}

// The second name has three uses: to find the class, to match the text form, and as the `kind`
// that check_generator_state branches on. A new row needs its own branch there, since any kind not
// named there is checked as a single state of four words, and it needs an entry in
// numpy_entries().
const char* const kBitGenerators[][2] = {
    {"numpy.random._pcg64", "PCG64"}, {"numpy.random._pcg64", "PCG64DXSM"}, {"numpy.random._mt19937", "MT19937"},
    {"numpy.random._philox", "Philox"}, {"numpy.random._sfc64", "SFC64"},
};

py::object call_bit_generator(Reader& r, const Entry& e, py::handle, py::handle args) {
    if (count(args) == 1) {
        for (const auto& g : kBitGenerators) {
            // The class itself, or its name (as NumPy before 2 wrote it).
            if (arg(args, 0).ptr() == r.admitted(g[0], g[1]).ptr() || is_str(arg(args, 0), g[1]))
                return r.unfinished(e, py::make_tuple(r.admitted(g[0], g[1]), py::str(g[1])));
        }
    }
    r.malformed(e, "it takes one of NumPy's bit generators");
}

py::object build_bit_generator(Reader& r, const Entry& e, py::handle kept, py::handle state) {
    py::handle cls = PyTuple_GET_ITEM(kept.ptr(), 0);
    const std::string kind = utf8(PyTuple_GET_ITEM(kept.ptr(), 1));
    py::object st = borrow(state), seed = py::none();
    // The state is either the dict alone or a pair of the dict and the seed sequence the generator
    // came from.
    if (is_tuple_of(state, 2)) {
        st = borrow(PyTuple_GET_ITEM(state.ptr(), 0));
        seed = borrow(PyTuple_GET_ITEM(state.ptr(), 1));
        if (!seed.is_none() && !is_instance(seed, r.admitted("numpy.random.bit_generator", "SeedSequence")))
            r.malformed(e, "a seed that is not a SeedSequence");
    }
    check_generator_state(r, e, kind, st);
    // The start state made here does not matter, as the next line replaces it. Passing the seed
    // keeps it attached to the generator, which needs it to spawn children.
    py::object generator = seed.is_none() ? borrow(cls)() : borrow(cls)(seed);
    set_attr(generator, names().state, st);
    return generator;
}

py::object call_generator(Reader& r, const Entry& e, py::handle, py::handle args) {
    // The argument must be a bit generator object that has already been built, not its name. A
    // Generator has no state of its own beyond it, so it is finished at once.
    if (count(args) != 1 || !is_instance(arg(args, 0), r.import("numpy.random").attr("BitGenerator")))
        r.malformed(e, "it takes a bit generator");
    return r.import("numpy.random").attr("Generator")(arg(args, 0));
}

py::object call_random_state(Reader& r, const Entry& e, py::handle, py::handle args) {
    if (count(args) != 1 || !is_instance(arg(args, 0), r.import("numpy.random").attr("BitGenerator")))
        r.malformed(e, "it takes a bit generator");
    // The RandomState is made now, but its state is still to come; build_random_state receives
    // this same object as `kept`.
    return r.unfinished(e, r.import("numpy.random").attr("RandomState")(arg(args, 0)));
}

py::object build_random_state(Reader& r, const Entry& e, py::handle kept, py::handle state) {
    std::int64_t has_gauss;
    // gauss and has_gauss hold the second value of a pair of normal draws that was not handed out
    // yet, so the flag can be only 0 or 1.
    if (!dict_keys_are(state, {"bit_generator", "state", "has_gauss", "gauss"}) ||
        !Reader::exact_int(item(state, "has_gauss"), has_gauss) || has_gauss < 0 || has_gauss > 1 ||
        !PyFloat_CheckExact(item(state, "gauss").ptr()))
        r.malformed(e, "a state that is not one RandomState writes");
    // check_generator_state demands exactly the two keys of an MT19937 state, so they are copied
    // out of the four before the check.
    py::dict inner;
    inner["bit_generator"] = item(state, "bit_generator");
    inner["state"] = item(state, "state");
    check_generator_state(r, e, "MT19937", inner);
    // set_state gets the full dict, including the pending normal draw, so the sequence goes on
    // where it stopped.
    kept.attr(names().set_state)(state);
    return borrow(kept);
}

py::object seed_sequence(Reader& r, const Entry& e, py::handle state) {
    // (entropy, n_children_spawned, pool, pool_size, spawn_key), as Cython pickles the class.
    if (!is_tuple_of(state, 5)) r.malformed(e, "its state is not NumPy's");
    py::handle entropy = PyTuple_GET_ITEM(state.ptr(), 0), spawned = PyTuple_GET_ITEM(state.ptr(), 1),
               pool = PyTuple_GET_ITEM(state.ptr(), 2), pool_size = PyTuple_GET_ITEM(state.ptr(), 3),
               spawn_key = PyTuple_GET_ITEM(state.ptr(), 4);
    // NumPy mixes every word of the entropy into every word of the pool: both are bounded (its own
    // pool has 4 words), so that a small pickle cannot ask for hours of mixing.
    std::int64_t n, size;
    std::vector<std::int64_t> key;
    std::int64_t bits = 0;
    // Adds up the cost over all integers of the entropy. The extra 32 covers rounding up to whole
    // 32-bit words and gives zero a cost: 33 bits take two words (64) and count as 65, while 0
    // takes one word and counts as 32. A list of zeros is thereby limited to 32768.
    auto counted = [&](py::handle x) {
        if (!unsigned_int(x, kSeedBits)) return false;
        bits += PyLong_AsLongLong(steal(PyObject_CallMethod(x.ptr(), "bit_length", nullptr)).ptr()) + 32;
        return bits <= kSeedBits;
    };
    // An integer is counted as soon as it is tested. A list or tuple is handled below instead, and
    // must be flat, since counted() accepts nothing but integers.
    bool entropy_ok = entropy.is_none() || (PyLong_CheckExact(entropy.ptr()) && counted(entropy));
    if (PyTuple_CheckExact(entropy.ptr()) || PyList_CheckExact(entropy.ptr())) {
        entropy_ok = true;
        for (py::handle x : snapshot(entropy)) entropy_ok = entropy_ok && counted(x);
    }
    // Every bound is tested before the constructor is called, as the mixing happens there. Each
    // number of the spawn key is charged 64 bits, enough for the two words it can take.
    if (!entropy_ok || !Reader::exact_int(spawned, n) || n < 0 || !Reader::exact_int(pool_size, size) || size < 4 ||
        size > kSeedPool || !array_of(r, pool, "<u4", size) || !int_tuple(spawn_key, key, 0, kLargest) ||
        static_cast<std::int64_t>(key.size()) * 64 + bits > kSeedBits)
        r.malformed(e, "a seed state that is not NumPy's");
    py::object made = r.admitted("numpy.random.bit_generator", "SeedSequence")(
        borrow(entropy), py::arg("spawn_key") = borrow(spawn_key), py::arg("pool_size") = borrow(pool_size),
        py::arg("n_children_spawned") = borrow(spawned));
    // The constructor has mixed the pool anew from entropy and spawn key, and that one is used.
    // The pickled pool serves only for comparison, so a pool that does not belong to its entropy
    // is refused.
    if (!truthy(numpy(r).attr(names().array_equal)(attr(made, names().pool), borrow(pool))))
        r.malformed(e, "a pool that does not follow from its entropy");
    return made;
}

py::object call_seed_sequence(Reader& r, const Entry& e, py::handle, py::handle args) {
    std::int64_t checksum;
    if (!is_tuple_of(args, 3) || arg(args, 0).ptr() != r.admitted("numpy.random.bit_generator", "SeedSequence").ptr() ||
        !Reader::exact_int(arg(args, 1), checksum))
        r.malformed(e, "it takes numpy.random.SeedSequence, a checksum and a state");
    // The state can come as the third argument or, when that is None, separately through
    // build_seed_sequence; both ways end in seed_sequence(). The checksum has to be an integer and
    // is not used further.
    if (!arg(args, 2).is_none()) return seed_sequence(r, e, arg(args, 2));
    return r.unfinished(e, py::none());
}

py::object build_seed_sequence(Reader& r, const Entry& e, py::handle, py::handle state) {
    return seed_sequence(r, e, state);
}

}  // namespace

const std::vector<Entry>& numpy_entries() {
    // The dtype entry has to stay first, since longdouble_size names it in its error. Where both a
    // call and a state builder are given, the first returns an unfinished value and the second
    // completes it from the state. Classes without a builder are listed so that they can be named
    // as arguments, where the builders compare them by identity.
    static const std::vector<Entry> entries = {
        {"numpy", "dtype", call_dtype, nullptr, build_dtype},
        {"numpy._core.multiarray", "_reconstruct", call_reconstruct, nullptr, build_reconstruct},
        {"numpy._core.multiarray", "scalar", call_scalar},
        {"numpy._core.numeric", "_frombuffer", call_frombuffer},
        {"numpy", "ndarray"},
        {"numpy", "record"},
        {"numpy", "matrix"},
        {"numpy.rec", "recarray"},
        {"numpy.ma", "MaskedArray"},
        {"numpy.ma.core", "MaskedArray"},
        {"numpy.ma.core", "_mareconstruct", call_mareconstruct, nullptr, build_mareconstruct},
        {"numpy.ma.core", "MaskedConstant", call_masked_constant},
        {"numpy.random._pickle", "__bit_generator_ctor", call_bit_generator, nullptr, build_bit_generator},
        {"numpy.random._pickle", "__generator_ctor", call_generator},
        {"numpy.random._pickle", "__randomstate_ctor", call_random_state, nullptr, build_random_state},
        {"numpy.random.bit_generator", "__pyx_unpickle_SeedSequence", call_seed_sequence, nullptr, build_seed_sequence},
        {"numpy.random.bit_generator", "SeedSequence"},
        {"numpy.random._pcg64", "PCG64"},
        {"numpy.random._pcg64", "PCG64DXSM"},
        {"numpy.random._mt19937", "MT19937"},
        {"numpy.random._philox", "Philox"},
        {"numpy.random._sfc64", "SFC64"},
    };
    return entries;
}

}  // namespace velmora::plaindata
