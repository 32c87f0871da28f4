// pandas in the record reader, rebuilt from checked parts through pandas' public constructors (or the
// ones that validate): every Index kind, Categorical (codes within its categories), the
// datetime-like, period, string, interval and nullable arrays, the scalars (Timestamp, Timedelta,
// Period, Interval, NaT, NA, the date offsets), and DataFrame and Series from their blocks, whose
// placements are checked against the axes (each column once, shapes matching) before a frame is
// made from its columns.
#include "_plaindata.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include "framecore.hpp"

namespace velmora::plaindata {
namespace {

py::handle arg(py::handle args, Py_ssize_t i) { return PyTuple_GET_ITEM(args.ptr(), i); }
Py_ssize_t count(py::handle args) { return PyTuple_GET_SIZE(args.ptr()); }

constexpr std::int64_t kLargest = std::int64_t{1} << 62;

py::object pandas(Reader& r) { return r.import("pandas"); }
py::object numpy(Reader& r) { return r.import("numpy"); }

bool is_ndarray(Reader& r, py::handle o) { return is_instance(o, numpy(r).attr(names().ndarray)); }
bool is_index(Reader& r, py::handle o) { return is_instance(o, pandas(r).attr("Index")); }
bool is_extension_array(Reader& r, py::handle o) {
    return is_instance(o, r.import("pandas.api.extensions").attr("ExtensionArray"));
}
bool is_offset(Reader& r, py::handle o) {
    return is_instance(o, r.import("pandas.tseries.offsets").attr("BaseOffset"));
}

std::vector<std::int64_t> shape_of(Reader& r, const Entry& e, py::handle o) {
    std::vector<std::int64_t> shape;
    if (!int_tuple(attr(o, names().shape), shape, 0, kLargest)) r.malformed(e, "an array without a shape");
    return shape;
}

std::string kind_of(py::handle array) { return utf8(attr(attr(array, names().dtype), names().kind)); }

// A one-dimensional NumPy array, of one of `kinds` when given.
bool flat_array(Reader& r, py::handle o, const char* kinds = nullptr) {
    if (!is_ndarray(r, o) || PyLong_AsLong(attr(o, names().ndim).ptr()) != 1) return false;
    return !kinds || kind_of(o).find_first_of(kinds) != std::string::npos;
}

// The name of an index or series: anything hashable that hashes in bounded time.
py::object label(Reader& r, const Entry& e, py::handle name) {
    r.check_key(e, name);
    if (PyObject_Hash(name.ptr()) == -1) throw_current();
    return borrow(name);
}

// The first value of a state dict, owned.
py::object field(py::handle dict, const char* key) { return item(dict, key); }

// Charges `count` items of `size` bytes each (all there is, when that does not fit 64 bits).
void charge_items(Reader& r, const Entry& e, std::uint64_t count, std::uint64_t size) {
    const auto bytes = picklecore::bounded_product(count, size, std::numeric_limits<std::uint64_t>::max());
    r.charge(e, bytes ? *bytes : std::numeric_limits<std::uint64_t>::max());
}

// A one-dimensional array of integers as a new C-ordered array of int64s (wrapped as NumPy casts),
// its bytes charged.
py::object int64s(Reader& r, const Entry& e, py::handle array) {
    const Py_ssize_t n = PyObject_Length(array.ptr());
    if (n < 0) throw_current();
    charge_items(r, e, static_cast<std::uint64_t>(n), 8);
    return numpy(r).attr("array")(array, py::arg("dtype") = numpy(r).attr("int64"), py::arg("order") = "C");
}

// The items of an array that int64s() made, read in place while the view lives.
class Int64View {
public:
    explicit Int64View(py::handle array) {
        if (PyObject_GetBuffer(array.ptr(), &view_, PyBUF_C_CONTIGUOUS) < 0) throw_current();
    }
    Int64View(const Int64View&) = delete;
    Int64View& operator=(const Int64View&) = delete;
    ~Int64View() { PyBuffer_Release(&view_); }
    const std::int64_t* begin() const { return static_cast<const std::int64_t*>(view_.buf); }
    const std::int64_t* end() const { return begin() + view_.len / 8; }
    framecore::Codes codes() const { return {begin(), static_cast<std::size_t>(view_.len / 8)}; }

private:
    Py_buffer view_{};
};

// Charges what `values` take once a constructor makes them dense: an array's bytes, and the whole
// length of what pandas keeps lazily (a RangeIndex, a sparse array), which a few bytes of a pickle
// may make as long as they like.
void charge_dense(Reader& r, const Entry& e, py::handle values) {
    py::object pd = pandas(r);
    std::int64_t item = 8;
    if (is_instance(values, pd.attr("arrays").attr("SparseArray"))) {
        if (!Reader::exact_int(attr(attr(attr(values, names().dtype), names().subtype), names().itemsize), item))
            r.malformed(e, "an array of unknown size");
    } else if (!is_instance(values, pd.attr("RangeIndex"))) {
        return r.charge_array(e, values);
    }
    const Py_ssize_t n = PyObject_Length(values.ptr());
    if (n < 0) throw_current();
    charge_items(r, e, static_cast<std::uint64_t>(n), static_cast<std::uint64_t>(item));
}

// ---- pandas' own hash tables
//
// pandas checks values unique (categories, a MultiIndex's levels, labels that may not repeat) in a
// hash table of its own, whose hash functions have no seed: 64-bit integers and times fold to 32
// bits by shifts, floats by a 32-bit mix of their bits, complex numbers by the mixes of both parts
// XORed, objects by their own hash values folded to 32 bits. Values that share one of those hash values are walked in full to place one more, unless
// the values are sorted (pandas then knows them unique without a table). Before pandas builds such a
// table the reader charges each run of one hash value u(u-1)/2 comparisons of its u different values.

constexpr std::uint32_t kMixFactor = 0x5bd1e995u;

std::uint32_t mix_word(std::uint32_t k) {
    k *= kMixFactor;
    k ^= k >> 24;
    return k * kMixFactor;
}

std::uint32_t mix_bits(std::uint64_t bits) {
    std::uint32_t h = 0xc70f6907u ^ 4u;
    h *= kMixFactor;
    h ^= mix_word(static_cast<std::uint32_t>(bits));
    h *= kMixFactor;
    h ^= mix_word(static_cast<std::uint32_t>(bits >> 32));
    h ^= h >> 13;
    h *= kMixFactor;
    return h ^ (h >> 15);
}

// A float's hash in pandas' table and the bits of its value as the table compares it (every zero
// one value, every NaN one value).
std::uint32_t float_hash(double d, std::uint64_t& value) {
    if (d == 0.0) return value = 0, 0;
    if (d != d) return value = ~std::uint64_t{0}, 0;
    std::memcpy(&value, &d, 8);
    return mix_bits(value);
}

struct Hashed {
    std::uint32_t hash;
    std::uint64_t first, second;
    bool operator<(const Hashed& o) const {
        return hash != o.hash ? hash < o.hash : first != o.first ? first < o.first : second < o.second;
    }
};

template <class T>
bool monotonic(const T* v, std::size_t n) {
    bool up = true, down = true;
    for (std::size_t i = 1; i < n && (up || down); ++i) {
        up = up && !(v[i] < v[i - 1]);
        down = down && !(v[i - 1] < v[i]);
    }
    return up || down;
}

// Charges what pandas' table of the values of `index` (an Index or an array) compares, for the
// dtypes whose tables have a fixed hash.
void charge_pandas_table(Reader& r, const Entry& e, py::handle index) {
    // A RangeIndex is unique by its make, and never made dense here; a MultiIndex's labels are checked in
    // a table of its codes, never made into tuples here.
    if (is_instance(index, pandas(r).attr("RangeIndex")) || is_instance(index, pandas(r).attr("MultiIndex"))) return;
    py::object np = numpy(r);
    py::object dtype = attr(index, names().dtype);
    py::object values;
    if (is_instance(dtype, np.attr("dtype"))) values = np.attr("asarray")(index);
    else if (PyObject_HasAttrString(index.ptr(), "asi8")) values = attr(index, py::str("asi8"));
    if (!values || values.is_none() || !is_ndarray(r, values)) return;
    values = np.attr("ascontiguousarray")(values);
    const std::string kind = kind_of(values);
    if (kind == "O") return r.charge_folded_hash(e, values.attr("tolist")());
    std::int64_t itemsize = 0;
    Reader::exact_int(attr(attr(values, names().dtype), names().itemsize), itemsize);
    const bool wide = (kind.find_first_of("iuMmf") != std::string::npos && itemsize == 8) ||
                      (kind == "c" && itemsize == 16);
    if (!wide) return;
    Py_buffer view{};
    if (PyObject_GetBuffer(values.ptr(), &view, PyBUF_C_CONTIGUOUS) < 0) throw_current();
    std::unique_ptr<Py_buffer, void (*)(Py_buffer*)> release(&view, PyBuffer_Release);
    const std::size_t n = static_cast<std::size_t>(view.len / itemsize);
    if (n < 2) return;
    const bool floats = kind == "f" || kind == "c";
    const auto* d = static_cast<const double*>(view.buf);
    const auto* u = static_cast<const std::uint64_t*>(view.buf);
    if (kind == "f") {
        bool nan = false;
        for (std::size_t i = 0; i < n && !nan; ++i) nan = d[i] != d[i];
        if (!nan && monotonic(d, n)) return;
    } else if (!floats && (kind == "u" ? monotonic(u, n) : monotonic(static_cast<const std::int64_t*>(view.buf), n))) {
        return;
    }
    const char k = kind[0];
    auto hash_of = [&](std::size_t i) {
        Hashed h{0, 0, 0};
        if (k == 'f') h.hash = float_hash(d[i], h.first);
        else if (k == 'c') h.hash = float_hash(d[2 * i], h.first) ^ float_hash(d[2 * i + 1], h.second);
        else h = {static_cast<std::uint32_t>((u[i] >> 33) ^ u[i] ^ (u[i] << 11)), u[i], 0};
        return h;
    };
    // The hash values that come more than once, found by a sort of them alone (a radix sort of three
    // passes of 11 bits when they are many); the values of those are then sorted in full, few but for
    // values chosen to collide.
    std::vector<std::uint32_t> hashes(n);
    for (std::size_t i = 0; i < n; ++i) hashes[i] = hash_of(i).hash;
    std::vector<std::uint32_t> keys = hashes;
    if (n < 4096) {
        std::sort(keys.begin(), keys.end());
    } else {
        std::vector<std::uint32_t> sorted(n);
        for (int shift : {0, 11, 22}) {
            std::size_t start[2049] = {};
            for (std::uint32_t k : keys) ++start[((k >> shift) & 0x7FF) + 1];
            for (std::size_t b = 1; b < 2049; ++b) start[b] += start[b - 1];
            for (std::uint32_t k : keys) sorted[start[(k >> shift) & 0x7FF]++] = k;
            keys.swap(sorted);
        }
    }
    std::vector<std::uint32_t> repeated;
    std::vector<bool> marked(1 << 16);  // the high halves of the repeated ones, to pass over the rest at once
    for (std::size_t i = 1; i < n; ++i)
        if (keys[i] == keys[i - 1] && (repeated.empty() || repeated.back() != keys[i])) {
            repeated.push_back(keys[i]);
            marked[keys[i] >> 16] = true;
        }
    if (repeated.empty()) return;
    std::vector<Hashed> hashed;
    for (std::size_t i = 0; i < n; ++i)
        if (marked[hashes[i] >> 16] && std::binary_search(repeated.begin(), repeated.end(), hashes[i]))
            hashed.push_back(hash_of(i));
    std::sort(hashed.begin(), hashed.end());
    for (std::size_t i = 0; i < hashed.size();) {
        std::uint64_t distinct = 1;
        std::size_t j = i + 1;
        for (; j < hashed.size() && hashed[j].hash == hashed[i].hash; ++j)
            if (hashed[j].first != hashed[j - 1].first || hashed[j].second != hashed[j - 1].second) ++distinct;
        r.compared(e, distinct * (distinct - 1) / 2);
        i = j;
    }
}

// ---- scalars

const char* unit_of_reso(std::int64_t reso) {
    switch (reso) {
        case 7: return "s";
        case 8: return "ms";
        case 9: return "us";
        case 10: return "ns";
        default: return nullptr;
    }
}

py::object call_timestamp(Reader& r, const Entry& e, py::handle, py::handle args) {
    // (value, freq, tz, reso): `value` counts units of `reso` since the epoch, in UTC.
    std::int64_t value, reso;
    const char* unit = nullptr;
    if (!is_tuple_of(args, 4) || !PyLong_CheckExact(arg(args, 0).ptr()) || !Reader::exact_int(arg(args, 0), value) ||
        !arg(args, 1).is_none() || !Reader::exact_int(arg(args, 3), reso) || !(unit = unit_of_reso(reso)))
        r.malformed(e, "it takes a count of units, no frequency, a time zone and a unit");
    py::handle tz = arg(args, 2);
    if (!tz.is_none() && !is_instance(tz, r.import("datetime").attr("tzinfo")))
        r.malformed(e, "a time zone that is not one");
    py::object moment = numpy(r).attr("datetime64")(value, unit);
    py::object stamp = pandas(r).attr("Timestamp")(moment);
    if (tz.is_none()) return stamp;
    return stamp.attr(names().tz_localize)(py::handle(names().UTC)).attr(names().tz_convert)(borrow(tz));
}

py::object call_timedelta(Reader& r, const Entry& e, py::handle, py::handle args) {
    std::int64_t value, reso;
    const char* unit = nullptr;
    if (!is_tuple_of(args, 2) || !PyLong_CheckExact(arg(args, 0).ptr()) || !Reader::exact_int(arg(args, 0), value) ||
        !Reader::exact_int(arg(args, 1), reso) || !(unit = unit_of_reso(reso)))
        r.malformed(e, "it takes a count of units and a unit");
    return pandas(r).attr("Timedelta")(numpy(r).attr("timedelta64")(value, unit));
}

py::object call_nat(Reader& r, const Entry& e, py::handle, py::handle args) {
    if (count(args) > 1 || (count(args) == 1 && !arg(args, 0).is_none())) r.malformed(e, "it takes nothing");
    return pandas(r).attr("NaT");
}

bool is_scalar(Reader& r, py::handle o) {
    return PyLong_CheckExact(o.ptr()) || PyBool_Check(o.ptr()) || PyFloat_CheckExact(o.ptr()) ||
           is_instance(o, numpy(r).attr("generic")) || is_instance(o, pandas(r).attr("Timestamp")) ||
           is_instance(o, pandas(r).attr("Timedelta"));
}

py::object call_interval(Reader& r, const Entry& e, py::handle callable, py::handle args) {
    if (!is_tuple_of(args, 3) || !is_scalar(r, arg(args, 0)) || !is_scalar(r, arg(args, 1)) ||
        !PyUnicode_CheckExact(arg(args, 2).ptr()))
        r.malformed(e, "it takes two bounds and the side it is closed on");
    return steal(PyObject_Call(callable.ptr(), args.ptr(), nullptr));
}

py::object call_period(Reader& r, const Entry& e, py::handle callable, py::handle args) {
    std::int64_t ordinal;
    if (!is_tuple_of(args, 3) || !arg(args, 0).is_none() || !is_offset(r, arg(args, 1)) ||
        !PyLong_CheckExact(arg(args, 2).ptr()) || !Reader::exact_int(arg(args, 2), ordinal))
        r.malformed(e, "it takes no value, a frequency and an ordinal");
    return borrow(callable)(py::arg("ordinal") = ordinal, py::arg("freq") = borrow(arg(args, 1)));
}

// Arguments of a date offset: plain scalars, times, time spans, NumPy datetimes, and tuples of them.
bool offset_argument(Reader& r, py::handle o, bool nested) {
    if (o.is_none() || PyLong_CheckExact(o.ptr()) || PyBool_Check(o.ptr()) || PyFloat_CheckExact(o.ptr()) ||
        PyUnicode_CheckExact(o.ptr()))
        return true;
    py::object datetime = r.import("datetime");
    if (is_instance(o, datetime.attr("time")) || is_instance(o, datetime.attr("timedelta")) ||
        is_instance(o, numpy(r).attr("datetime64")))
        return true;
    if (nested || !PyTuple_CheckExact(o.ptr())) return false;
    for (py::handle x : py::reinterpret_borrow<py::tuple>(o))
        if (!offset_argument(r, x, true)) return false;
    return true;
}

py::object call_offset(Reader& r, const Entry& e, py::handle callable, py::handle args) {
    for (Py_ssize_t i = 0; i < count(args); ++i)
        if (!offset_argument(r, arg(args, i), false)) r.malformed(e, "it takes numbers, texts, times and dates");
    return steal(PyObject_Call(callable.ptr(), args.ptr(), nullptr));
}

// ---- dtypes

py::object call_string_dtype(Reader& r, const Entry& e, py::handle callable, py::handle args) {
    const bool ok = is_tuple_of(args, 2) && (is_str(arg(args, 0), "python") || is_str(arg(args, 0), "pyarrow")) &&
                    ((PyFloat_CheckExact(arg(args, 1).ptr()) && std::isnan(PyFloat_AS_DOUBLE(arg(args, 1).ptr()))) ||
                     arg(args, 1).ptr() == pandas(r).attr("NA").ptr());
    if (!ok) r.malformed(e, "it takes a storage and a missing value");
    return steal(PyObject_Call(callable.ptr(), args.ptr(), nullptr));
}

py::object call_period_dtype(Reader& r, const Entry& e, py::handle callable, py::handle args) {
    if (count(args) != 1 || !PyUnicode_CheckExact(arg(args, 0).ptr()))
        r.malformed(e, "it takes the name of a frequency");
    return steal(PyObject_Call(callable.ptr(), args.ptr(), nullptr));
}

// NEWOBJ of a dtype that has no state: the dtype itself.
py::object make_plain_dtype(Reader& r, const Entry& e, py::handle cls, py::handle args, py::handle kwargs) {
    check_no_arguments(r, e, args, kwargs);
    return borrow(cls)();
}

py::object build_categorical_dtype(Reader& r, const Entry& e, py::handle, py::handle state) {
    if (!dict_keys_are(state, {"categories", "ordered"})) r.malformed(e, "its state is not {'categories', 'ordered'}");
    py::object categories = field(state, "categories"), ordered = field(state, "ordered");
    if ((!categories.is_none() && !is_index(r, categories)) || (!ordered.is_none() && !PyBool_Check(ordered.ptr())))
        r.malformed(e, "categories that are not an Index");
    // A Series or an index of the categorical makes its categories whole.
    if (!categories.is_none()) {
        charge_dense(r, e, categories);
        charge_pandas_table(r, e, categories);  // pandas checks them unique
    }
    return pandas(r).attr("CategoricalDtype")(categories, ordered);
}

py::object build_datetime_tz_dtype(Reader& r, const Entry& e, py::handle, py::handle state) {
    if (!dict_keys_are(state, {"unit", "tz"}) || !PyUnicode_CheckExact(field(state, "unit").ptr()) ||
        !is_instance(field(state, "tz"), r.import("datetime").attr("tzinfo")))
        r.malformed(e, "its state is not {'unit': text, 'tz': time zone}");
    return pandas(r).attr("DatetimeTZDtype")(py::arg("unit") = field(state, "unit"),
                                              py::arg("tz") = field(state, "tz"));
}

py::object build_interval_dtype(Reader& r, const Entry& e, py::handle, py::handle state) {
    if (!dict_keys_are(state, {"subtype", "closed"})) r.malformed(e, "its state is not {'subtype', 'closed'}");
    py::object subtype = field(state, "subtype"), closed = field(state, "closed");
    if ((!subtype.is_none() && !is_instance(subtype, numpy(r).attr(names().dtype))) ||
        (!closed.is_none() && !PyUnicode_CheckExact(closed.ptr())))
        r.malformed(e, "its state is not {'subtype': dtype, 'closed': text}");
    return pandas(r).attr("IntervalDtype")(subtype, closed);
}

// ---- arrays

const char* const kBacked[][2] = {
    {"pandas", "Categorical"},           {"pandas.arrays", "DatetimeArray"}, {"pandas.arrays", "TimedeltaArray"},
    {"pandas.arrays", "PeriodArray"},    {"pandas.arrays", "StringArray"},
};

py::object call_ndarray_backed(Reader& r, const Entry& e, py::handle, py::handle args) {
    std::int64_t checksum;
    bool known = false;
    if (is_tuple_of(args, 3))
        for (const auto& k : kBacked) known = known || arg(args, 0).ptr() == r.admitted(k[0], k[1]).ptr();
    if (!known || !Reader::exact_int(arg(args, 1), checksum))
        r.malformed(e, "it takes a pandas array class, a checksum and a state");
    if (!arg(args, 2).is_none()) return e.build(r, e, arg(args, 0), arg(args, 2));
    return r.unfinished(e, borrow(arg(args, 0)));
}

// An array rebuilt flat, in the pickled shape (a frame's block may hold two dimensions).
py::object reshaped(py::handle flat_array, const std::vector<std::int64_t>& shape) {
    if (shape.size() == 1) return borrow(flat_array);
    py::tuple dims(shape.size());
    for (std::size_t i = 0; i < shape.size(); ++i) dims[i] = py::int_(shape[i]);
    return flat_array.attr(names().reshape)(dims);
}

py::object build_ndarray_backed(Reader& r, const Entry& e, py::handle cls, py::handle state) {
    const Py_ssize_t n = PyTuple_CheckExact(state.ptr()) ? PyTuple_GET_SIZE(state.ptr()) : 0;
    if (n != 2 && n != 3) r.malformed(e, "its state is not (dtype, values[, attributes])");
    py::handle dtype = PyTuple_GET_ITEM(state.ptr(), 0), values = PyTuple_GET_ITEM(state.ptr(), 1);
    if (n == 3 && !dict_keys_are(PyTuple_GET_ITEM(state.ptr(), 2), {}, {"_cache", "_freq", "_readonly"}))
        r.malformed(e, "attributes pandas does not write");
    if (!is_ndarray(r, values)) r.malformed(e, "values that are not a NumPy array");
    const std::vector<std::int64_t> shape = shape_of(r, e, values);
    if (shape.empty() || shape.size() > 2) r.malformed(e, "values of neither one nor two dimensions");
    r.charge_array(e, values);
    py::object pd = pandas(r), np = numpy(r);
    py::object flat = values.attr(names().reshape)(-1);
    const std::string kind = kind_of(values);
    py::object made;
    if (cls.ptr() == r.admitted("pandas", "Categorical").ptr()) {
        if (shape.size() != 1 || kind != "i" || !is_instance(dtype, pd.attr("CategoricalDtype")))
            r.malformed(e, "a Categorical that is not integer codes and a CategoricalDtype");
        return pd.attr("Categorical").attr(names().from_codes)(borrow(values), py::arg("dtype") = borrow(dtype));
    }
    if (cls.ptr() == r.admitted("pandas.arrays", "DatetimeArray").ptr()) {
        const bool tz = is_instance(dtype, pd.attr("DatetimeTZDtype"));
        py::object unit = np.attr("datetime_data")(attr(values, names().dtype))[py::int_(0)];
        if (kind != "M" || (!tz && !equal(dtype, attr(values, names().dtype))) ||
            (tz && !equal(attr(dtype, names().unit), unit)))
            r.malformed(e, "datetimes whose dtype does not fit their values");
        py::object index = pd.attr("DatetimeIndex")(flat);
        if (tz) {
            index = index.attr(names().tz_localize)(py::handle(names().UTC))
                        .attr(names().tz_convert)(attr(dtype, names().tz));
        }
        made = reshaped(attr(index, names().array), shape);
    } else if (cls.ptr() == r.admitted("pandas.arrays", "TimedeltaArray").ptr()) {
        if (kind != "m" || !equal(dtype, attr(values, names().dtype)))
            r.malformed(e, "time spans whose dtype does not fit their values");
        made = reshaped(attr(pd.attr("TimedeltaIndex")(flat), names().array), shape);
    } else if (cls.ptr() == r.admitted("pandas.arrays", "PeriodArray").ptr()) {
        if (kind != "i" || !is_instance(dtype, pd.attr("PeriodDtype")))
            r.malformed(e, "periods that are not integer ordinals and a PeriodDtype");
        made = reshaped(pd.attr("arrays").attr("PeriodArray")(flat, py::arg("dtype") = borrow(dtype)), shape);
    } else {
        if (kind != "O" || !is_instance(dtype, pd.attr("StringDtype")) || shape.size() != 1)
            r.malformed(e, "strings that are not objects and a StringDtype");
        made = pd.attr("arrays").attr("StringArray")(borrow(values), py::arg("dtype") = borrow(dtype));
    }
    if (!equal(attr(made, names().dtype), dtype)) r.malformed(e, "a dtype that does not fit its values");
    return made;
}

py::object call_interval_mixin(Reader& r, const Entry& e, py::handle, py::handle args) {
    std::int64_t checksum;
    if (!is_tuple_of(args, 3) || arg(args, 0).ptr() != r.admitted("pandas.arrays", "IntervalArray").ptr() ||
        !Reader::exact_int(arg(args, 1), checksum))
        r.malformed(e, "it takes pandas.arrays.IntervalArray, a checksum and a state");
    if (!arg(args, 2).is_none()) return e.build(r, e, py::none(), arg(args, 2));
    return r.unfinished(e, py::none());
}

py::object build_interval_mixin(Reader& r, const Entry& e, py::handle, py::handle state) {
    // ({'_left': values, '_right': values, '_dtype': IntervalDtype},), as Cython pickles the class.
    if (!is_tuple_of(state, 1) || !dict_keys_are(PyTuple_GET_ITEM(state.ptr(), 0), {"_left", "_right", "_dtype"}))
        r.malformed(e, "its state is not ({'_left', '_right', '_dtype'},)");
    py::handle d = PyTuple_GET_ITEM(state.ptr(), 0);
    py::object left = field(d, "_left"), right = field(d, "_right"), dtype = field(d, "_dtype");
    py::object pd = pandas(r);
    auto bound = [&](py::handle side) { return flat_array(r, side) || is_extension_array(r, side); };
    if (!bound(left) || !bound(right) || !is_instance(dtype, pd.attr("IntervalDtype")))
        r.malformed(e, "bounds that are not arrays, or a dtype that is not an IntervalDtype");
    charge_dense(r, e, left);
    charge_dense(r, e, right);
    return pd.attr("arrays").attr("IntervalArray").attr(names().from_arrays)(
        left, right, py::arg("closed") = attr(dtype, names().closed), py::arg("dtype") = dtype);
}

py::object build_masked(Reader& r, const Entry& e, py::handle, py::handle state) {
    if (!dict_keys_are(state, {"_data", "_mask"}, {"_cache", "_dtype"}))
        r.malformed(e, "its state is not {'_data', '_mask'}");
    py::object data = field(state, "_data"), mask = field(state, "_mask");
    if (!flat_array(r, data, "biuf") || !flat_array(r, mask, "b"))
        r.malformed(e, "values or a mask that are not arrays");
    r.charge_array(e, data);
    r.charge_array(e, mask);
    const std::string name = e.name;
    return pandas(r).attr("arrays").attr(py::str(name))(data, mask);
}

// ---- sparse arrays

// IntIndex(length, indices): pandas' constructor checks that the points lie strictly increasing
// within the length. The length itself stays a number: a sparse array is never made dense here.
py::object call_int_index(Reader& r, const Entry& e, py::handle callable, py::handle args) {
    std::int64_t length;
    if (!is_tuple_of(args, 2) || !Reader::exact_int(arg(args, 0), length) || length < 0 ||
        !flat_array(r, arg(args, 1), "iu"))
        r.malformed(e, "it takes a length and the positions of its points");
    r.charge_array(e, arg(args, 1));
    return steal(PyObject_Call(callable.ptr(), args.ptr(), nullptr));
}

// BlockIndex(length, blocs, blengths): blocks of points, which pandas' constructor checks to lie in
// order within the length, once none is of a negative length.
py::object call_block_index(Reader& r, const Entry& e, py::handle callable, py::handle args) {
    std::int64_t length;
    if (!is_tuple_of(args, 3) || !Reader::exact_int(arg(args, 0), length) || length < 0 ||
        !flat_array(r, arg(args, 1), "iu") || !flat_array(r, arg(args, 2), "iu") ||
        PyObject_Length(arg(args, 1).ptr()) != PyObject_Length(arg(args, 2).ptr()))
        r.malformed(e, "it takes a length and the starts and lengths of its blocks");
    py::object lengths = int64s(r, e, arg(args, 2));
    for (std::int64_t n : Int64View(lengths))
        if (n < 0) r.malformed(e, "a block of a negative length");
    r.charge_array(e, arg(args, 1));
    r.charge_array(e, arg(args, 2));
    return steal(PyObject_Call(callable.ptr(), args.ptr(), nullptr));
}

// A scalar a sparse array may be filled with.
bool fill_value(Reader& r, py::handle o) {
    return o.is_none() || is_scalar(r, o) || PyComplex_CheckExact(o.ptr()) || PyUnicode_CheckExact(o.ptr()) ||
           o.ptr() == pandas(r).attr("NaT").ptr() || o.ptr() == pandas(r).attr("NA").ptr();
}

py::object build_sparse_dtype(Reader& r, const Entry& e, py::handle, py::handle state) {
    if (!dict_keys_are(state, {"_dtype", "_fill_value"}) ||
        !is_instance(field(state, "_dtype"), numpy(r).attr(names().dtype)) ||
        !fill_value(r, field(state, "_fill_value")))
        r.malformed(e, "its state is not {'_dtype': NumPy dtype, '_fill_value': scalar}");
    return pandas(r).attr("SparseDtype")(field(state, "_dtype"), field(state, "_fill_value"));
}

// A sparse array from its points' values and positions through SparseArray.from_indices, which
// checks the positions again; its dense length stays a number.
py::object build_sparse_array(Reader& r, const Entry& e, py::handle, py::handle state) {
    if (!dict_keys_are(state, {"_sparse_index", "_sparse_values", "_dtype"}))
        r.malformed(e, "its state is not {'_sparse_index', '_sparse_values', '_dtype'}");
    py::object index = field(state, "_sparse_index"), values = field(state, "_sparse_values"),
               dtype = field(state, "_dtype");
    py::object sparse = r.import("pandas._libs.sparse"), pd = pandas(r);
    const bool integer = Py_TYPE(index.ptr()) == reinterpret_cast<PyTypeObject*>(sparse.attr("IntIndex").ptr());
    const bool blocks = Py_TYPE(index.ptr()) == reinterpret_cast<PyTypeObject*>(sparse.attr("BlockIndex").ptr());
    if (!(integer || blocks) || !flat_array(r, values) || !is_instance(dtype, pd.attr("SparseDtype")))
        r.malformed(e, "its state is not a sparse index, values and a SparseDtype");
    std::int64_t points;
    if (!Reader::exact_int(attr(index, py::str("npoints")), points) || points != PyObject_Length(values.ptr()))
        r.malformed(e, "values that are not as many as its points");
    if (!equal(attr(values, names().dtype), attr(dtype, names().subtype)))
        r.malformed(e, "values of another dtype than its own");
    r.charge_array(e, values);
    if (blocks) charge_items(r, e, static_cast<std::uint64_t>(points), 4);
    py::object positions = attr(integer ? index : index.attr("to_int_index")(), py::str("indices"));
    py::object made = pd.attr("arrays").attr("SparseArray").attr("from_indices")(
        values, positions, attr(index, py::str("length")), py::arg("fill_value") = attr(dtype, names().fill_value),
        py::arg("kind") = integer ? "integer" : "block", py::arg("dtype") = attr(values, names().dtype));
    if (!equal(attr(made, names().dtype), dtype)) r.malformed(e, "a dtype that does not fit its values");
    return made;
}

// ---- indexes

py::object new_index(Reader& r, const Entry& e, py::handle cls, py::handle d) {
    py::object pd = pandas(r);
    auto is = [&](const char* name) { return cls.ptr() == r.admitted("pandas", name).ptr(); };
    if (is("RangeIndex")) {
        std::int64_t start, stop, step;
        if (!dict_keys_are(d, {"name", "start", "stop", "step"}) || !Reader::exact_int(field(d, "start"), start) ||
            !Reader::exact_int(field(d, "stop"), stop) || !Reader::exact_int(field(d, "step"), step) || step == 0)
            r.malformed(e, "a RangeIndex that is not {'name', 'start', 'stop', 'step'}");
        return pd.attr("RangeIndex")(start, stop, step, py::arg("name") = label(r, e, field(d, "name")));
    }
    if (is("MultiIndex")) {
        if (!dict_keys_are(d, {"levels", "codes", "sortorder", "names"}))
            r.malformed(e, "a MultiIndex without its parts");
        py::object levels = field(d, "levels"), codes = field(d, "codes"), sortorder = field(d, "sortorder"),
                   level_names = field(d, "names");
        std::int64_t order = 0;
        if (!PyList_CheckExact(levels.ptr()) || !PyList_CheckExact(codes.ptr()) ||
            !PyList_CheckExact(level_names.ptr()) ||
            PyList_GET_SIZE(levels.ptr()) != PyList_GET_SIZE(codes.ptr()) ||
            PyList_GET_SIZE(levels.ptr()) != PyList_GET_SIZE(level_names.ptr()) ||
            (!sortorder.is_none() && !Reader::exact_int(sortorder, order)))
            r.malformed(e, "a MultiIndex whose levels, codes and names do not match");
        py::tuple level_list = snapshot(levels), code_list = snapshot(codes);
        std::vector<std::uint64_t> lengths;
        for (py::handle level : level_list) {
            if (!is_index(r, level) || is_instance(level, pd.attr("MultiIndex")))
                r.malformed(e, "a level that is not an Index");
            const Py_ssize_t n = PyObject_Length(level.ptr());
            if (n < 0) throw_current();
            lengths.push_back(static_cast<std::uint64_t>(n));
        }
        std::vector<py::object> held;
        for (py::handle c : code_list) {
            if (!flat_array(r, c, "i")) r.malformed(e, "codes that are not integers");
            r.charge_array(e, c);
            held.push_back(int64s(r, e, c));
        }
        for (py::handle n : snapshot(level_names)) label(r, e, n);
        // The checks of pandas' verify_integrity, made on the codes and the levels' lengths: pandas' own
        // would make a mask of every level's values, a billion for a RangeIndex level of a few bytes.
        // The index is then made unverified, as pickle.loads makes it.
        std::vector<std::unique_ptr<Int64View>> views;
        std::vector<framecore::Codes> code_views;
        for (const py::object& c : held) {
            views.push_back(std::make_unique<Int64View>(c));
            code_views.push_back(views.back()->codes());
        }
        const framecore::CodesFault fault = framecore::check_codes(code_views, lengths);
        const std::string level = std::to_string(fault.level);
        switch (fault.kind) {
            case framecore::CodesFault::Unequal: r.malformed(e, "codes of unequal lengths");
            case framecore::CodesFault::Past:
                r.malformed(e, "a code " + std::to_string(fault.code) + " past the " +
                                   std::to_string(lengths[fault.level]) + " values of level " + level);
            case framecore::CodesFault::Below:
                r.malformed(e, "a code " + std::to_string(fault.code) + " below -1 in level " + level);
            case framecore::CodesFault::None: break;
        }
        for (std::size_t i = 0; i < level_list.size(); ++i) {
            charge_pandas_table(r, e, level_list[i]);
            if (!truthy(attr(level_list[i], py::str("is_unique"))))
                r.malformed(e, "level " + std::to_string(i) + " holds a value twice");
        }
        if (!sortorder.is_none() && (order < 0 || static_cast<std::uint64_t>(order) >
                                                      framecore::lexsort_depth(code_views)))
            r.malformed(e, "a sort order of " + std::to_string(order) + " where its codes are sorted to a depth of " +
                               std::to_string(framecore::lexsort_depth(code_views)));
        return pd.attr("MultiIndex")(py::arg("levels") = levels, py::arg("codes") = codes,
                                     py::arg("sortorder") = sortorder, py::arg("names") = level_names,
                                     py::arg("verify_integrity") = false);
    }
    if (!dict_keys_are(d, {"data", "name"}, {"freq"})) r.malformed(e, "an index that is not {'data', 'name'}");
    py::object data = field(d, "data");
    py::object name = label(r, e, field(d, "name"));
    if (!(flat_array(r, data) || (is_extension_array(r, data) && PyLong_AsLong(attr(data, names().ndim).ptr()) == 1)))
        r.malformed(e, "index data that is not a one-dimensional array");
    charge_dense(r, e, data);
    py::object freq = PyDict_GetItemString(d.ptr(), "freq") ? field(d, "freq") : py::none();
    if (!freq.is_none() && !is_offset(r, freq)) r.malformed(e, "a frequency that is not a date offset");
    const char* kinds[] = {"CategoricalIndex", "PeriodIndex", "DatetimeIndex", "TimedeltaIndex"};
    for (const char* kind : kinds) {
        if (!is(kind)) continue;
        if (std::string(kind) == "DatetimeIndex" || std::string(kind) == "TimedeltaIndex")
            return pd.attr(kind)(data, py::arg("name") = name, py::arg("freq") = freq);
        return pd.attr(kind)(data, py::arg("name") = name);
    }
    if (!is("Index")) r.malformed(e, "an index class pandas does not pickle this way");
    return pd.attr("Index")(data, py::arg("name") = name, py::arg("dtype") = attr(data, names().dtype),
                            py::arg("copy") = false);
}

bool index_class(Reader& r, py::handle cls) {
    for (const char* name : {"Index", "RangeIndex", "MultiIndex", "CategoricalIndex", "PeriodIndex", "DatetimeIndex",
                             "TimedeltaIndex", "IntervalIndex"})
        if (cls.ptr() == r.admitted("pandas", name).ptr()) return true;
    return false;
}

py::object call_new_index(Reader& r, const Entry& e, py::handle, py::handle args) {
    if (!is_tuple_of(args, 2) || !index_class(r, arg(args, 0)) || !PyDict_CheckExact(arg(args, 1).ptr()))
        r.malformed(e, "it takes a pandas index class and a dict");
    if (arg(args, 0).ptr() == r.admitted("pandas", "IntervalIndex").ptr())
        r.malformed(e, "an IntervalIndex without bounds");
    return new_index(r, e, arg(args, 0), arg(args, 1));
}

py::object call_new_datetimelike_index(Reader& r, const Entry& e, py::handle, py::handle args) {
    const char* cls = std::string(e.name) == "_new_DatetimeIndex" ? "DatetimeIndex" : "TimedeltaIndex";
    if (!is_tuple_of(args, 2) || arg(args, 0).ptr() != r.admitted("pandas", cls).ptr() ||
        !PyDict_CheckExact(arg(args, 1).ptr()))
        r.malformed(e, std::string("it takes pandas.") + cls + " and a dict");
    return new_index(r, e, arg(args, 0), arg(args, 1));
}

py::object call_new_interval_index(Reader& r, const Entry& e, py::handle, py::handle args) {
    if (!is_tuple_of(args, 2) || arg(args, 0).ptr() != r.admitted("pandas", "IntervalIndex").ptr() ||
        !dict_keys_are(arg(args, 1), {"left", "right", "closed", "name"}))
        r.malformed(e, "it takes pandas.IntervalIndex and {'left', 'right', 'closed', 'name'}");
    py::handle d = arg(args, 1);
    py::object left = field(d, "left"), right = field(d, "right"), closed = field(d, "closed");
    if (!is_index(r, left) || !is_index(r, right) || !PyUnicode_CheckExact(closed.ptr()))
        r.malformed(e, "bounds that are not indexes");
    charge_dense(r, e, left);
    charge_dense(r, e, right);
    return pandas(r).attr("IntervalIndex").attr(names().from_arrays)(
        left, right, py::arg("closed") = closed, py::arg("name") = label(r, e, field(d, "name")));
}

// ---- frames

// A block of a frame or of a series: its values and the columns (a series' block: the rows) they fill,
// as pickled: slice(start, stop, step) or the positions. Answers a part (values, placement, how many
// it places, ndim), the placement a slice of checked integers or the positions as int64s; nothing is
// made per column, so a slice may name as many as its values have, without a cost of its own.
py::object call_unpickle_block(Reader& r, const Entry& e, py::handle, py::handle args) {
    std::int64_t ndim;
    if (!is_tuple_of(args, 3) || !Reader::exact_int(arg(args, 2), ndim) || (ndim != 1 && ndim != 2))
        r.malformed(e, "it takes values, a placement and 1 or 2");
    py::handle values = arg(args, 0), placement = arg(args, 1);
    const bool array = is_ndarray(r, values);
    if (!array && !is_extension_array(r, values)) r.malformed(e, "block values that are not an array");
    const std::vector<std::int64_t> shape = shape_of(r, e, values);
    if (array && static_cast<std::int64_t>(shape.size()) != ndim) r.malformed(e, "block values of another dimension");
    if (shape.empty() || shape.size() > 2) r.malformed(e, "block values of neither one nor two dimensions");
    // What it fills: a frame's block, as many columns as its values have rows (one for a
    // one-dimensional extension array); a series' block, its rows.
    const std::int64_t rows = shape.size() == 2 || ndim == 1 ? shape[0] : 1;
    py::object placed;
    if (PySlice_Check(placement.ptr())) {
        auto* slice = reinterpret_cast<PySliceObject*>(placement.ptr());
        std::int64_t a, b, s = 1;
        std::optional<std::uint64_t> n;
        if (Reader::exact_int(slice->start, a) && Reader::exact_int(slice->stop, b) &&
            (py::handle(slice->step).is_none() || Reader::exact_int(slice->step, s)))
            n = framecore::slice_length(a, b, s);
        if (!n || *n != static_cast<std::uint64_t>(rows)) r.malformed(e, "a placement that does not fit its values");
        placed = steal(PySlice_New(py::int_(a).ptr(), py::int_(b).ptr(), py::int_(s).ptr()));
    } else {
        if (!flat_array(r, placement, "iu")) r.malformed(e, "a placement that is neither a slice nor integers");
        placed = int64s(r, e, placement);
        if (PyObject_Length(placed.ptr()) != rows) r.malformed(e, "a placement that does not fit its values");
    }
    return r.part(e, Part::Block, py::make_tuple(borrow(values), placed, py::int_(rows), py::int_(ndim)));
}

// Calls `fill` with each column a block's placement names, in its order.
template <class F>
void for_placed(py::handle placement, F&& fill) {
    if (PySlice_Check(placement.ptr())) {
        auto* slice = reinterpret_cast<PySliceObject*>(placement.ptr());
        const std::int64_t a = PyLong_AsLongLong(slice->start), b = PyLong_AsLongLong(slice->stop),
                           s = PyLong_AsLongLong(slice->step);
        const std::uint64_t n = *framecore::slice_length(a, b, s);
        for (std::uint64_t k = 0; k < n; ++k) fill(framecore::slice_item(a, s, k));
        return;
    }
    Int64View positions(placement);
    for (std::int64_t c : positions) fill(c);
}

// The blocks of a frame checked against its axes (columns, rows): every block made for a frame and
// of the frame's length, every column filled exactly once. Answers (columns, rows, [(values,
// placement)]) as pandas' own constructor from blocks takes them. The blocks must place at least as
// many columns as there are before anything of the frame's width is made: a lazy RangeIndex of
// columns costs a pickle a few bytes, whatever its length.
py::object manager_of(Reader& r, const Entry& e, py::handle axes, py::handle blocks) {
    if (!PyList_CheckExact(axes.ptr()) || PyList_GET_SIZE(axes.ptr()) != 2)
        r.malformed(e, "axes that are not two indexes");
    py::object items = borrow(PyList_GET_ITEM(axes.ptr(), 0)), index = borrow(PyList_GET_ITEM(axes.ptr(), 1));
    if (!is_index(r, items) || !is_index(r, index)) r.malformed(e, "axes that are not two indexes");
    const Py_ssize_t width = PyObject_Length(items.ptr());
    if (width < 0) throw_current();  // a range longer than any length (OverflowError)
    const Py_ssize_t length = PyObject_Length(index.ptr());
    if (length < 0) throw_current();
    py::tuple all = snapshot(blocks);
    std::vector<py::object> payloads;
    std::uint64_t placed = 0;
    for (py::handle block : all) {
        py::object payload = r.payload_of(block, Part::Block);
        if (!payload) r.malformed(e, "a block that is not one");
        if (PyLong_AsLong(PyTuple_GET_ITEM(payload.ptr(), 3)) != 2) r.malformed(e, "a block of a series");
        if (shape_of(r, e, PyTuple_GET_ITEM(payload.ptr(), 0)).back() != length)
            r.malformed(e, "a block of another length than its index");
        // pandas may make its own copy of a block's values (datetimes of a unit it does not hold), once
        // for every frame a memoised block is read into.
        r.charge_array(e, PyTuple_GET_ITEM(payload.ptr(), 0));
        const auto n = static_cast<std::uint64_t>(PyLong_AsLongLong(PyTuple_GET_ITEM(payload.ptr(), 2)));
        placed = n > std::numeric_limits<std::uint64_t>::max() - placed ? std::numeric_limits<std::uint64_t>::max()
                                                                        : placed + n;
        payloads.push_back(std::move(payload));
    }
    if (placed < static_cast<std::uint64_t>(width)) r.malformed(e, "a column no block fills");
    r.charge(e, static_cast<std::uint64_t>(width));  // a byte per column, below
    // Each placed column is a new one within the frame, and they are as many as its columns: all filled.
    framecore::Columns columns(static_cast<std::uint64_t>(width));
    py::list parts;
    for (const py::object& payload : payloads) {
        py::handle placement = PyTuple_GET_ITEM(payload.ptr(), 1);
        for_placed(placement, [&](std::int64_t c) {
            switch (columns.fill(c)) {
                case framecore::Columns::Fill::Outside: r.malformed(e, "a block placed outside its columns");
                case framecore::Columns::Fill::Twice: r.malformed(e, "a column filled by two blocks");
                case framecore::Columns::Fill::Done: break;
            }
        });
        parts.append(py::make_tuple(borrow(PyTuple_GET_ITEM(payload.ptr(), 0)), borrow(placement)));
    }
    return py::make_tuple(items, index, parts);
}

// The 0.14.1 state of a block manager: {'axes': [...], 'blocks': [{'values', 'mgr_locs'}, ...]}.
py::object blocks_of_state(Reader& r, const Entry& e, py::handle state, py::object& axes) {
    if (!PyTuple_CheckExact(state.ptr()) || PyTuple_GET_SIZE(state.ptr()) < 4 ||
        !dict_keys_are(PyTuple_GET_ITEM(state.ptr(), 3), {"0.14.1"}))
        r.malformed(e, "its state is not pandas' (axes, values, items, {'0.14.1': ...})");
    py::object current = field(PyTuple_GET_ITEM(state.ptr(), 3), "0.14.1");
    if (!dict_keys_are(current, {"axes", "blocks"}) || !PyList_CheckExact(field(current, "blocks").ptr()))
        r.malformed(e, "its state is not {'axes', 'blocks'}");
    axes = field(current, "axes");
    if (!PyList_CheckExact(axes.ptr())) r.malformed(e, "axes that are not a list");
    static const Entry block_entry{"pandas._libs.internals", "_unpickle_block"};
    py::list blocks;
    for (py::handle b : snapshot(field(current, "blocks"))) {
        if (!dict_keys_are(b, {"values", "mgr_locs"})) r.malformed(e, "a block that is not {'values', 'mgr_locs'}");
        py::object args =
            py::make_tuple(field(b, "values"), field(b, "mgr_locs"), py::int_(PyList_GET_SIZE(axes.ptr())));
        blocks.append(call_unpickle_block(r, block_entry, py::handle(), args));
    }
    return std::move(blocks);
}

py::object call_block_manager(Reader& r, const Entry& e, py::handle, py::handle args) {
    if (!is_tuple_of(args, 2) || !PyTuple_CheckExact(arg(args, 0).ptr()))
        r.malformed(e, "it takes a tuple of blocks and a list of axes");
    return r.part(e, Part::Manager, manager_of(r, e, arg(args, 1), arg(args, 0)));
}

py::object build_block_manager(Reader& r, const Entry& e, py::handle, py::handle state) {
    py::object axes;
    py::object blocks = blocks_of_state(r, e, state, axes);
    return r.part(e, Part::Manager, manager_of(r, e, axes, blocks));
}

py::object build_single_block_manager(Reader& r, const Entry& e, py::handle, py::handle state) {
    py::object axes;
    py::object blocks = blocks_of_state(r, e, state, axes);
    if (PyList_GET_SIZE(axes.ptr()) != 1 || PyList_GET_SIZE(blocks.ptr()) != 1)
        r.malformed(e, "a series of more than one block");
    py::object index = borrow(PyList_GET_ITEM(axes.ptr(), 0));
    if (!is_index(r, index)) r.malformed(e, "an axis that is not an index");
    py::object payload = r.payload_of(PyList_GET_ITEM(blocks.ptr(), 0), Part::Block);
    py::handle values = PyTuple_GET_ITEM(payload.ptr(), 0);
    const std::vector<std::int64_t> shape = shape_of(r, e, values);
    const Py_ssize_t length = PyObject_Length(index.ptr());
    if (length < 0) throw_current();
    if (shape.size() != 1 || shape[0] != length) r.malformed(e, "values of another length than its index");
    return r.part(e, Part::SingleManager, py::make_tuple(index, borrow(values)));
}

// A column as a Series of its own dtype (an object column stays objects).
py::object column(Reader& r, const Entry& e, py::handle values, py::handle index, py::handle name) {
    r.charge_array(e, values);
    py::object pd = pandas(r);
    if (is_ndarray(r, values))
        return pd.attr("Series")(values, py::arg("index") = index, py::arg("dtype") = attr(values, names().dtype),
                                 py::arg("name") = name, py::arg("copy") = false);
    return pd.attr("Series")(values, py::arg("index") = index, py::arg("name") = name, py::arg("copy") = false);
}

// The frame's own attributes: attrs and the flag of duplicate labels.
py::object with_attributes(Reader& r, const Entry& e, py::object made, py::handle state) {
    if (PyDict_GetItemString(state.ptr(), "attrs")) {
        py::object attrs = field(state, "attrs");
        if (!PyDict_CheckExact(attrs.ptr())) r.malformed(e, "attrs that are not a dict");
        r.charge_same_hash(e, attrs);  // pandas keeps a copy
        set_attr(made, names().attrs, attrs);
    }
    if (PyDict_GetItemString(state.ptr(), "_flags")) {
        py::object flags = field(state, "_flags");
        if (!dict_keys_are(flags, {"allows_duplicate_labels"}) ||
            !PyBool_Check(field(flags, "allows_duplicate_labels").ptr()))
            r.malformed(e, "flags pandas does not write");
        if (!truthy(field(flags, "allows_duplicate_labels"))) {
            // pandas checks the labels unique.
            charge_pandas_table(r, e, attr(made, py::str("index")));
            if (PyObject_HasAttrString(made.ptr(), "columns")) charge_pandas_table(r, e, attr(made, py::str("columns")));
        }
        made = made.attr(names().set_flags)(py::arg("allows_duplicate_labels") =
                                                field(flags, "allows_duplicate_labels"));
    }
    return made;
}

py::object build_frame(Reader& r, const Entry& e, py::handle, py::handle state) {
    if (!dict_keys_are(state, {"_mgr", "_typ", "_metadata"}, {"attrs", "_flags"}) ||
        !is_str(field(state, "_typ"), "dataframe") || !PyList_CheckExact(field(state, "_metadata").ptr()) ||
        PyList_GET_SIZE(field(state, "_metadata").ptr()) != 0)
        r.malformed(e, "its state is not a DataFrame's");
    py::object manager = r.payload_of(field(state, "_mgr"), Part::Manager);
    if (!manager) r.malformed(e, "its data is not a block manager");
    // pandas' own constructor from checked blocks: each block stays as it was pickled (no copy, no
    // object per column), as pickle.loads leaves it.
    py::handle items = PyTuple_GET_ITEM(manager.ptr(), 0), index = PyTuple_GET_ITEM(manager.ptr(), 1),
               blocks = PyTuple_GET_ITEM(manager.ptr(), 2);
    py::object frame = r.import("pandas.api.internals")
                           .attr("create_dataframe_from_blocks")(blocks, py::arg("index") = index,
                                                                 py::arg("columns") = items);
    return with_attributes(r, e, frame, state);
}

py::object build_series(Reader& r, const Entry& e, py::handle, py::handle state) {
    if (!dict_keys_are(state, {"_mgr", "_typ", "_metadata", "_name"}, {"attrs", "_flags"}) ||
        !is_str(field(state, "_typ"), "series"))
        r.malformed(e, "its state is not a Series'");
    py::object metadata = field(state, "_metadata");
    if (!PyList_CheckExact(metadata.ptr()) || PyList_GET_SIZE(metadata.ptr()) != 1 ||
        !is_str(PyList_GET_ITEM(metadata.ptr(), 0), "_name"))
        r.malformed(e, "its state is not a Series'");
    py::object manager = r.payload_of(field(state, "_mgr"), Part::SingleManager);
    if (!manager) r.malformed(e, "its data is not a single block manager");
    py::object series = column(r, e, PyTuple_GET_ITEM(manager.ptr(), 1), PyTuple_GET_ITEM(manager.ptr(), 0),
                               label(r, e, field(state, "_name")));
    return with_attributes(r, e, series, state);
}

}  // namespace

const std::vector<Entry>& pandas_entries() {
    static const std::vector<Entry> entries = [] {
        std::vector<Entry> t = {
            {"pandas", "DataFrame", nullptr, make_unfinished, build_frame},
            {"pandas", "Series", nullptr, make_unfinished, build_series},
            {"pandas.core.internals.managers", "BlockManager", call_block_manager, make_unfinished,
             build_block_manager},
            {"pandas.core.internals.managers", "SingleBlockManager", nullptr, make_unfinished,
             build_single_block_manager},
            {"pandas._libs.internals", "_unpickle_block", call_unpickle_block},
            {"pandas.core.indexes.base", "_new_Index", call_new_index},
            {"pandas.core.indexes.datetimes", "_new_DatetimeIndex", call_new_datetimelike_index},
            {"pandas.core.indexes.timedeltas", "_new_TimedeltaIndex", call_new_datetimelike_index},
            {"pandas.core.indexes.interval", "_new_IntervalIndex", call_new_interval_index},
            {"pandas._libs.arrays", "__pyx_unpickle_NDArrayBacked", call_ndarray_backed, nullptr, build_ndarray_backed},
            {"pandas._libs.interval", "__pyx_unpickle_IntervalMixin", call_interval_mixin, nullptr,
             build_interval_mixin},
            {"pandas.arrays", "IntegerArray", nullptr, make_unfinished, build_masked},
            {"pandas.arrays", "FloatingArray", nullptr, make_unfinished, build_masked},
            {"pandas.arrays", "BooleanArray", nullptr, make_unfinished, build_masked},
            {"pandas.arrays", "SparseArray", nullptr, make_unfinished, build_sparse_array},
            {"pandas", "SparseDtype", nullptr, make_unfinished, build_sparse_dtype},
            {"pandas._libs.sparse", "IntIndex", call_int_index},
            {"pandas._libs.sparse", "BlockIndex", call_block_index},
            {"pandas", "CategoricalDtype", nullptr, make_unfinished, build_categorical_dtype},
            {"pandas", "DatetimeTZDtype", nullptr, make_unfinished, build_datetime_tz_dtype},
            {"pandas", "IntervalDtype", nullptr, make_unfinished, build_interval_dtype},
            {"pandas", "StringDtype", call_string_dtype},
            {"pandas", "PeriodDtype", call_period_dtype},
            {"pandas._libs.tslibs.timestamps", "_unpickle_timestamp", call_timestamp},
            {"pandas._libs.tslibs.timedeltas", "_timedelta_unpickle", call_timedelta},
            {"pandas._libs.tslibs.nattype", "_nat_unpickle", call_nat},
            {"pandas", "Interval", call_interval},
            {"pandas._libs.interval", "Interval", call_interval},
            {"pandas", "Period", call_period},
            {"pandas", "NA"},
            {"pandas._libs.missing", "NA"},
        };
        for (const char* name : {"Index", "RangeIndex", "MultiIndex", "CategoricalIndex", "DatetimeIndex",
                                 "TimedeltaIndex", "PeriodIndex", "IntervalIndex", "Categorical"})
            t.push_back({"pandas", name});
        for (const char* name : {"StringArray", "DatetimeArray", "TimedeltaArray", "PeriodArray", "IntervalArray"})
            t.push_back({"pandas.arrays", name});
        for (const char* name : {"Int8Dtype", "Int16Dtype", "Int32Dtype", "Int64Dtype", "UInt8Dtype", "UInt16Dtype",
                                 "UInt32Dtype", "UInt64Dtype", "Float32Dtype", "Float64Dtype", "BooleanDtype"})
            t.push_back({"pandas", name, nullptr, make_plain_dtype});
        for (const char* name :
             {"BusinessDay", "BusinessHour", "BusinessMonthBegin", "BusinessMonthEnd", "BQuarterBegin", "BQuarterEnd",
              "BYearBegin", "BYearEnd", "BHalfYearBegin", "BHalfYearEnd", "CustomBusinessDay", "CustomBusinessHour",
              "CustomBusinessMonthBegin", "CustomBusinessMonthEnd", "Day", "Easter", "FY5253", "FY5253Quarter",
              "HalfYearBegin", "HalfYearEnd", "Hour", "LastWeekOfMonth", "Micro", "Milli", "Minute", "MonthBegin",
              "MonthEnd", "Nano", "QuarterBegin", "QuarterEnd", "Second", "SemiMonthBegin", "SemiMonthEnd", "Week",
              "WeekOfMonth", "YearBegin", "YearEnd"})
            t.push_back({"pandas._libs.tslibs.offsets", name, call_offset});
        return t;
    }();
    return entries;
}

}  // namespace velmora::plaindata
