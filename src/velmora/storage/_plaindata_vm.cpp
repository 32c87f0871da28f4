// The pickle machine of the record reader: the opcodes of protocols 0 to 5 as the interpreter's
// unpickler runs them (stack, marks, memo), with every global resolved through the tables of
// _plaindata.hpp and every call, NEWOBJ and BUILD dispatched to the builder of the name the pickle
// gave, never to the object itself; and the ordinary semantics of the names read as pickle reads them
// (the system's classes, the trusted ones, the built-in exceptions), with special methods looked up on
// the class. What the pickle's structure asks for is bounded: the memo costs the same whatever its
// indices, keys are hashed and placed in time bounded by the pickle's size (see "keys of one hash
// value" below), and objects that free what they hold recursively nest only so deep and are freed
// without going deeper (see "nests" below).
#include "_plaindata.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <new>
#include <random>
#include <utility>

namespace velmora::plaindata {

const Names& names() { return once<Names>(); }

PyObject* token_class = nullptr;

namespace {

// What a pickle of n bytes may make: arrays and copies up to 64 MiB plus eight times its size.
constexpr std::uint64_t kBudgetBase = std::uint64_t{64} << 20;
constexpr std::uint64_t kBudgetFactor = 8;
// The parts of a key (items of nested tuples and frozensets, counted as often as hashing meets them).
constexpr std::uint64_t kKeyParts = 100000;
// The objects kept for the load at which they are first swept (those only the keeping holds let go).
constexpr std::size_t kFirstSweep = 1024;
// The keys from which the keys of one hash value in a dict or set the pickle fills are counted, and
// the count of a bucket at which they are refused whatever is left to compare.
constexpr Py_ssize_t kCounted = 8;
constexpr std::uint16_t kCrowded = 0xffff;
// Texts quoted in messages are cut to this length.
constexpr std::size_t kShownText = 200;

const char* const kNotKnown = "not a type velmora reads by itself";
const char* const kDill = "a value only dill could write, whose reading would run code";
const char* const kNotRead = "which velmora does not read, trusted or not";

// The kinds velmora does not read by design (the README lists them), by the names their pickles
// give: trusting such a name would not make the value readable, so no trust is offered or honoured.
const char* const kUnread[][2] = {
    {"pandas.DateOffset", "a pandas DateOffset (it carries a dateutil relativedelta)"},
    {"pandas._libs.tslibs.offsets.DateOffset", "a pandas DateOffset (it carries a dateutil relativedelta)"},
    {"pandas.ArrowDtype", "a pyarrow-backed pandas array"},
    {"pandas.core.dtypes.dtypes.ArrowDtype", "a pyarrow-backed pandas array"},
    {"pandas.arrays.ArrowExtensionArray", "a pyarrow-backed pandas array"},
    {"pandas.core.arrays.arrow.array.ArrowExtensionArray", "a pyarrow-backed pandas array"},
    {"pandas.arrays.ArrowStringArray", "a pyarrow-backed pandas array"},
    {"pandas.core.arrays.string_arrow.ArrowStringArray", "a pyarrow-backed pandas array"},
    {"pandas.core.arrays.string_arrow.ArrowStringArrayNumpySemantics", "a pyarrow-backed pandas array"},
    {"xarray.core.indexing.PandasMultiIndexingAdapter", "an xarray multi-index"},
    {"xarray.core.indexes.PandasMultiIndex", "an xarray multi-index"},
    {"xarray.core.extension_array.PandasExtensionArray", "a pandas extension array wrapped by xarray"},
    {"numpy.dtypes.StringDType", "NumPy's StringDType"},
    {"numpy._core._internal._convert_to_stringdtype_kwargs", "NumPy's StringDType"},
    {"numpy.memmap", "a subclass of numpy.ndarray"},
    {"numpy._core.memmap.memmap", "a subclass of numpy.ndarray"},
    {"numpy.char.chararray", "a subclass of numpy.ndarray"},
    {"numpy._core.defchararray.chararray", "a subclass of numpy.ndarray"},
};

// The kind `module`.`name` stands for when velmora does not read it, else null: one of the table,
// or a subclass of numpy.ndarray other than those read, found among the modules already loaded
// (nothing is imported or run to tell).
const char* unread_kind(const std::string& module, const std::string& name) {
    const std::string full = module + "." + name;
    for (const auto& u : kUnread)
        if (full == u[0]) return u[1];
    // Null, without an error, for a module not loaded.
    auto loaded_module = [](const std::string& name) {
        PyObject* m = PyImport_GetModule(py::str(name).ptr());
        if (!m && PyErr_Occurred()) throw_current();
        return py::reinterpret_steal<py::object>(m);
    };
    py::object loaded = loaded_module(module), numpy = loaded_module("numpy");
    if (!loaded || !numpy || !PyModule_Check(loaded.ptr()) || !PyModule_Check(numpy.ptr())) return nullptr;
    PyObject* cls = PyDict_GetItemWithError(PyModule_GetDict(loaded.ptr()), py::str(name).ptr());  // borrowed
    PyObject* ndarray = PyDict_GetItemString(PyModule_GetDict(numpy.ptr()), "ndarray");
    if (PyErr_Occurred()) throw_current();
    if (!cls || !ndarray || !PyType_Check(cls) || !PyType_Check(ndarray)) return nullptr;
    return PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls), reinterpret_cast<PyTypeObject*>(ndarray))
               ? "a subclass of numpy.ndarray"
               : nullptr;
}

std::string cut(std::string text) {
    if (text.size() > kShownText) text = text.substr(0, kShownText) + "...";
    return text;
}

py::object unpickling_error(py::handle module) { return global(module, names().pickle).attr(names().UnpicklingError); }

// UnpicklingError(message) raised from the error being handled, as `raise ... from e` does.
[[noreturn]] void raise_from(py::handle module, const std::string& message, py::error_already_set& e) {
    velmora::HandlingScope scope(e);
    py::object error = unpickling_error(module);
    py::object text = steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
    py::object exc = steal(PyObject_CallOneArg(error.ptr(), text.ptr()));
    if (PyExceptionInstance_Check(exc.ptr())) PyException_SetCause(exc.ptr(), e.value().inc_ref().ptr());
    velmora::raise_object(exc);
}

// "<Type>: <message>" of a caught error, cut.
std::string describe(py::error_already_set& e) {
    std::string type = Py_TYPE(e.value().ptr())->tp_name;
    std::string text;
    PyObject* s = PyObject_Str(e.value().ptr());
    if (s) {
        Py_ssize_t n = 0;
        const char* u = PyUnicode_AsUTF8AndSize(s, &n);
        if (u) text.assign(u, static_cast<std::size_t>(n));
        else PyErr_Clear();
        Py_DECREF(s);
    } else {
        PyErr_Clear();
    }
    return text.empty() ? type : cut(type + ": " + text);
}

// The names protocols 0 to 2 wrote for today's modules, and NumPy 1's module names.
void current_names(std::string& module, std::string& name, int protocol) {
    if (protocol < 3) {
        if (module == "__builtin__") {
            module = "builtins";
            if (name == "xrange") name = "range";
            else if (name == "unicode" || name == "basestring") name = "str";
            else if (name == "long") name = "int";
        } else if (module == "copy_reg") {
            module = "copyreg";
        } else if (module == "exceptions") {
            module = "builtins";
            if (name == "StandardError") name = "Exception";
        }
    }
    if (module == "numpy.core") module = "numpy._core";
    else if (module.compare(0, 11, "numpy.core.") == 0) module = "numpy._core." + module.substr(11);
}

const Entry* find_entry(const std::string& module, const std::string& name) {
    static const auto* table = [] {
        auto* t = new std::map<std::pair<std::string, std::string>, const Entry*>();
        for (const auto* section : {&builtin_entries(), &numpy_entries(), &pandas_entries(), &xarray_entries()})
            for (const Entry& e : *section) t->emplace(std::make_pair(e.module, e.name), &e);
        return t;
    }();
    auto it = table->find({module, name});
    return it == table->end() ? nullptr : it->second;
}

// A built-in exception class by its name in the builtins module, or null.
py::object builtin_exception(Reader& r, const std::string& name) {
    py::object builtins = r.import("builtins");
    PyObject* found = PyDict_GetItemWithError(PyModule_GetDict(builtins.ptr()), py::str(name).ptr());  // borrowed
    if (!found) {
        if (PyErr_Occurred()) throw_current();
        return py::object();
    }
    if (!PyExceptionClass_Check(found)) return py::object();
    return borrow(found);
}

// The method `name` of obj's class, bound to obj, as the interpreter looks a special method up: what
// the instance itself holds under that name is never taken. Null when the class has none.
py::object special_method(py::handle obj, const Name& name) {
    return velmora::detail::lookup_special(obj, name.ptr());
}

// special_method(obj, name), or the interpreter's AttributeError when the class has none.
py::object class_method(py::handle obj, const Name& name) {
    py::object method = special_method(obj, name);
    if (!method) {
        PyErr_Format(PyExc_AttributeError, "'%.50s' object has no attribute '%U'", Py_TYPE(obj.ptr())->tp_name,
                     name.ptr());
        throw_current();
    }
    return method;
}

// getattr(owner, "a.b.c"), one attribute at a time.
py::object attribute_path(py::object owner, const std::string& path) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = path.find('.', start);
        owner = attr(owner, py::str(path.substr(start, dot == std::string::npos ? std::string::npos : dot - start)));
        if (dot == std::string::npos) return owner;
        start = dot + 1;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Helpers the builders share.

bool is_tuple_of(py::handle obj, Py_ssize_t n) {
    return PyTuple_CheckExact(obj.ptr()) && PyTuple_GET_SIZE(obj.ptr()) == n;
}

bool Reader::exact_int(py::handle obj, std::int64_t& value) {
    if (!PyLong_CheckExact(obj.ptr()) && !PyBool_Check(obj.ptr())) return false;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
    if (overflow || (v == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return false;
    }
    value = v;
    return true;
}

bool int_tuple(py::handle obj, std::vector<std::int64_t>& out, std::int64_t min, std::int64_t max) {
    if (!PyTuple_CheckExact(obj.ptr())) return false;
    out.clear();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(obj.ptr()); ++i) {
        py::handle item = PyTuple_GET_ITEM(obj.ptr(), i);
        std::int64_t v;
        if (!PyLong_CheckExact(item.ptr()) || !Reader::exact_int(item, v) || v < min || v > max) return false;
        out.push_back(v);
    }
    return true;
}

bool is_str(py::handle obj, const char* text) {
    return PyUnicode_CheckExact(obj.ptr()) && PyUnicode_CompareWithASCIIString(obj.ptr(), text) == 0;
}

std::string type_name(py::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

bool dict_keys_are(py::handle dict, std::initializer_list<const char*> keys,
                   std::initializer_list<const char*> optional) {
    if (!PyDict_CheckExact(dict.ptr())) return false;
    // Every key an exact str first: a key of another type could equal a name and run code on comparison.
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(dict.ptr(), &pos, &key, &value))
        if (!PyUnicode_CheckExact(key)) return false;
    Py_ssize_t present = 0;
    for (const char* k : keys) {
        if (!PyDict_GetItemString(dict.ptr(), k)) return false;
        ++present;
    }
    for (const char* k : optional)
        if (PyDict_GetItemString(dict.ptr(), k)) ++present;
    return PyDict_GET_SIZE(dict.ptr()) == present;
}

py::object item(py::handle dict, const char* key) {
    PyObject* v = PyDict_GetItemString(dict.ptr(), key);
    if (!v) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_KeyError, key);
        throw_current();
    }
    return borrow(v);
}

void check_no_arguments(Reader& r, const Entry& e, py::handle args, py::handle kwargs) {
    if (PyTuple_GET_SIZE(args.ptr()) != 0 || (kwargs && PyDict_GET_SIZE(kwargs.ptr()) != 0))
        r.malformed(e, "it is made without arguments");
}

py::object make_unfinished(Reader& r, const Entry& e, py::handle, py::handle args, py::handle kwargs) {
    check_no_arguments(r, e, args, kwargs);
    return r.unfinished(e, py::none());
}

// ---------------------------------------------------------------------------------------------
// The reader.

Reader::Reader(py::handle module, std::string place, std::string_view data)
    : module_(module),
      place_(std::move(place)),
      data_(data),
      budget_(kBudgetBase + kBudgetFactor * data.size()),
      plan_(data.size() + 1) {}

void Reader::stream(const std::string& detail) const {
    velmora::raise(unpickling_error(module_),
                   "malformed pickle in " + place_ + " at byte " + std::to_string(offset_) + ": " + detail);
}

void Reader::malformed(const std::string& what, const std::string& detail) const {
    velmora::raise(unpickling_error(module_), "malformed '" + what + "' in " + place_ + ": " + detail);
}

void Reader::malformed(const Entry& e, const std::string& detail) const {
    malformed(std::string(e.module) + "." + e.name, detail);
}

void Reader::refuse(const std::string& what, bool name_the_call) const {
    std::string message = "refused to load '" + what + "' from " + place_ + ": ";
    const std::size_t dot = what.rfind('.');
    const char* kind =
        name_the_call && dot != std::string::npos ? unread_kind(what.substr(0, dot), what.substr(dot + 1)) : nullptr;
    // No trust is offered where it would read nothing: dill's own machinery, the kinds not read.
    if (what.compare(0, 5, "dill.") == 0) message += kDill;
    else if (kind) message += std::string(kind) + ", " + kNotRead;
    else message += kNotKnown;
    if (name_the_call && !kind && what.compare(0, 5, "dill.") != 0)
        message += "; if you trust it, call velmora.storage.trust(" + what + ") to read it";
    velmora::raise(unpickling_error(module_), message);
}

void Reader::charge(const Entry& e, std::uint64_t bytes) { charge(std::string(e.module) + "." + e.name, bytes); }

void Reader::charge(const std::string& what, std::uint64_t bytes) {
    if (bytes > budget_) {
        malformed(what, "it would take more than the " + std::to_string(kBudgetBase + kBudgetFactor * data_.size()) +
                            " bytes a pickle of " + std::to_string(data_.size()) + " bytes may make");
    }
    budget_ -= bytes;
}

void Reader::charge_copy(const Entry& e, py::handle source, std::uint64_t per_item) {
    const Py_ssize_t n = PyObject_Size(source.ptr());
    if (n < 0) throw_current();
    charge(e, static_cast<std::uint64_t>(n) * per_item);
}

void Reader::charge_array(const Entry& e, py::handle array) {
    py::object n = attr(array, names().nbytes);
    std::int64_t v;
    if (!exact_int(n, v) || v < 0) malformed(e, "an array of unknown size");
    charge(e, static_cast<std::uint64_t>(v));
}

py::object Reader::unfinished(const Entry& e, py::object kept) {
    py::object token = steal(PyObject_CallNoArgs(token_class));
    tokens_.emplace(token.ptr(), Token{&e, false, Part::Block, std::move(kept), {}});
    token_objects_.push_back(token);
    return token;
}

py::object Reader::part(const Entry& e, Part kind, py::object payload) {
    py::object token = steal(PyObject_CallNoArgs(token_class));
    tokens_.emplace(token.ptr(), Token{&e, true, kind, std::move(payload), {}, true});
    token_objects_.push_back(token);
    return token;
}

py::object Reader::payload_of(py::handle obj, Part kind) const {
    auto it = tokens_.find(obj.ptr());
    if (it == tokens_.end() || !it->second.is_part || it->second.kind != kind) return py::object();
    return it->second.kept;
}

py::object Reader::import(const char* name) {
    // Kept for the process: the libraries the builders use, imported at first need.
    static auto* modules = new std::unordered_map<std::string, py::object>();
    auto it = modules->find(name);
    if (it != modules->end()) return it->second;
    py::object m = steal(PyImport_ImportModule(name));
    modules->emplace(name, m);
    return m;
}

py::object Reader::admitted(const char* module, const char* name) { return resolve(module, name).object; }

bool Reader::only_holder(py::handle args, py::handle item) {
    return Py_REFCNT(args.ptr()) == 1 && Py_REFCNT(item.ptr()) == 1;
}

void Reader::check_key(const Entry& e, py::handle key) {
    // Hashing a tuple walks its items every time it meets them, and an int its digits: a tuple of a
    // tuple of ... the same memoised tuple is small in the pickle and takes exponential time to hash,
    // and one memoised key of many parts, used again and again, time its size times its uses. So a key
    // has at most kKeyParts parts, and the keys of a load as many and eight for each byte in all.
    if (!PyTuple_CheckExact(key.ptr()) && !PyFrozenSet_CheckExact(key.ptr()) && !PyLong_CheckExact(key.ptr()))
        return;
    std::uint64_t parts = 0;
    std::vector<py::object> todo{borrow(key)};
    while (!todo.empty()) {
        py::object k = std::move(todo.back());
        todo.pop_back();
        ++parts;
        if (PyLong_CheckExact(k.ptr())) {
            int overflow = 0;
            PyLong_AsLongLongAndOverflow(k.ptr(), &overflow);
            if (overflow) {  // its digits, of 30 bits
                py::object bits = steal(PyObject_CallMethod(k.ptr(), "bit_length", nullptr));
                parts += PyLong_AsUnsignedLongLong(bits.ptr()) / 30;
            }
        }
        if (parts > kKeyParts) malformed(e, "a key of more than " + std::to_string(kKeyParts) + " parts");
        if (PyTuple_CheckExact(k.ptr())) {
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(k.ptr()); ++i)
                todo.push_back(borrow(PyTuple_GET_ITEM(k.ptr(), i)));
        } else if (PyFrozenSet_CheckExact(k.ptr())) {
            py::object it = steal(PyObject_GetIter(k.ptr()));
            while (PyObject* x = PyIter_Next(it.ptr())) todo.push_back(steal(x));
            if (PyErr_Occurred()) throw_current();
        }
    }
    const std::uint64_t allowed = kKeyParts + kBudgetFactor * data_.size();
    key_parts_ += parts;
    if (key_parts_ > allowed) {
        malformed(e, "keys of more than the " + std::to_string(allowed) + " parts in all a pickle of " +
                         std::to_string(data_.size()) + " bytes may hash");
    }
}

// ---- keys of one hash value
//
// A dict or set places a key by its hash value and walks every key of the same value before it to
// find its place (or its equal): keys chosen to share one (integers that differ by multiples of
// 2**61 - 1, the tuples and floats made of them) make filling it take time quadratic in their count.
// So the reader counts, for each dict and set of kCounted keys or more a pickle fills item by item,
// how many of its keys fall in each bucket of their hash values mixed with a seed (a bucket holds
// every key of its value, and on average at most one key of another), charges each key one
// comparison for each key of its bucket already there, and charges a constructor's copy as it would
// compare; the comparisons of a load are at most kKeyParts and eight for each byte of the pickle.
// A smaller container costs fewer than kCounted comparisons a key whatever its keys. Texts and
// bytes are not counted: the process seeds their hash values, so no pickle can choose them to
// collide.

namespace {

bool seeded_hash(PyObject* key) { return PyUnicode_CheckExact(key) || PyBytes_CheckExact(key); }

std::uint64_t mix(Py_hash_t hash) {
    // A bijection of the 64-bit words, keyed by a seed drawn once for the process.
    static const std::uint64_t seed = [] {
        std::random_device device;
        return (std::uint64_t{device()} << 32) ^ device();
    }();
    std::uint64_t x = static_cast<std::uint64_t>(hash) ^ seed;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

}  // namespace

void Reader::recount(Filling& f, std::size_t size) {
    // One to two buckets for each key, a power of two; counted again from the container's own hash
    // values whenever it outgrows them (so in time linear in its size, in all).
    int bits = 4;
    while ((std::size_t{1} << bits) < 2 * size) ++bits;
    f.buckets.assign(std::size_t{1} << bits, 0);
    f.shift = 64 - bits;
    PyObject* c = f.container.ptr();
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    Py_hash_t hash;
    auto count = [&] {
        std::uint16_t& n = f.buckets[mix(hash) >> f.shift];
        n += n < kCrowded;
    };
    if (PyDict_Check(c)) {
        while (compat::dict_next(c, &pos, &key, &value, &hash))
            if (!seeded_hash(key)) count();
    } else {
        while (compat::set_next(c, &pos, &key, &hash))
            if (!seeded_hash(key)) count();
    }
}

void Reader::compared(const std::string& what, std::uint64_t comparisons) {
    const std::uint64_t allowed = kKeyParts + kBudgetFactor * data_.size();
    comparisons_ += comparisons;
    if (comparisons_ > allowed) {
        malformed(what, "keys of one hash value, compared more than the " + std::to_string(allowed) +
                         " times in all a pickle of " + std::to_string(data_.size()) + " bytes may ask for");
    }
}

void Reader::same_hashes(py::handle container, const py::object* keys, std::size_t count, std::size_t stride) {
    same_.assign(count, nullptr);
    PyObject* c = container.ptr();
    const std::size_t after = static_cast<std::size_t>(PyDict_Check(c) ? PyDict_GET_SIZE(c) : PySet_GET_SIZE(c)) + count;
    auto found = filling_.find(c);
    Filling* f = found == filling_.end() ? nullptr : &found->second;
    if (!f) {
        // A small container costs few comparisons whatever its keys: counted from kCounted keys on.
        if (after < kCounted) return;
        if (filling_.size() >= next_filling_sweep_) {
            // What only this holds is done with: its address may come again for another one.
            for (auto it = filling_.begin(); it != filling_.end();) {
                if (Py_REFCNT(it->first) > 1) ++it;
                else it = filling_.erase(it);
            }
            next_filling_sweep_ = std::max<std::size_t>(kFirstSweep, 2 * filling_.size());
        }
        f = &filling_.emplace(c, Filling{borrow(container), {}, 64}).first->second;
        recount(*f, after);
    } else if (after > f->buckets.size()) {
        recount(*f, after);
    }
    for (std::size_t k = 0; k < count; ++k) {
        PyObject* key = keys[k * stride].ptr();
        if (seeded_hash(key)) continue;
        const Py_hash_t hash = PyObject_Hash(key);
        if (hash == -1) throw_current();
        same_[k] = &f->buckets[mix(hash) >> f->shift];
        __builtin_prefetch(same_[k], 1);  // read as the key goes in
    }
}

void Reader::count_same_hash(const Entry& e, std::uint16_t* bucket, bool added) {
    // The comparisons the key just cost: one with each key of its bucket before it (the refusal
    // comes after that one key, which cost at most the container's size). A bucket of a seeded
    // mix that crowded holds keys of one value, chosen so.
    comparisons_ += *bucket == kCrowded ? kBudgetBase : *bucket;
    if (comparisons_ > kKeyParts + kBudgetFactor * data_.size()) compared(std::string(e.module) + "." + e.name, 0);
    if (added && *bucket < kCrowded) ++*bucket;
}

void Reader::charge_same_hash(const Entry& e, py::handle source, bool pairs) {
    charge_same_hash(std::string(e.module) + "." + e.name, source, pairs);
}

void Reader::charge_same_hash(const std::string& what, py::handle source, bool pairs, bool folded) {
    std::vector<std::pair<Py_hash_t, PyObject*>> keys;
    bool distinct = true;  // a dict's or a set's keys are, a list's items need not be
    py::object held;
    if (PyDict_Check(source.ptr())) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        Py_hash_t hash;
        while (compat::dict_next(source.ptr(), &pos, &key, &value, &hash))
            if (!seeded_hash(key)) keys.emplace_back(hash, key);
    } else if (PyAnySet_Check(source.ptr())) {
        Py_ssize_t pos = 0;
        PyObject* key;
        Py_hash_t hash;
        while (compat::set_next(source.ptr(), &pos, &key, &hash))
            if (!seeded_hash(key)) keys.emplace_back(hash, key);
    } else if (PyList_CheckExact(source.ptr()) || PyTuple_CheckExact(source.ptr())) {
        distinct = false;
        held = snapshot(source);
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(held.ptr()); ++i) {
            PyObject* key = PyTuple_GET_ITEM(held.ptr(), i);
            if (pairs) {
                if (!is_tuple_of(key, 2)) continue;
                key = PyTuple_GET_ITEM(key, 0);
            }
            if (seeded_hash(key)) continue;
            Py_hash_t hash = PyObject_Hash(key);
            if (hash == -1) throw_current();
            if (folded) {
                const auto bits = static_cast<std::uint64_t>(hash);
                hash = static_cast<Py_hash_t>(static_cast<std::uint32_t>((bits >> 32) ^ bits));
            }
            keys.emplace_back(hash, key);
        }
    } else {
        return;
    }
    // Ordered by hash value alone (the order within one value is the table's, kept by the stable sort).
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<PyObject*> seen;
    for (std::size_t i = 0; i < keys.size();) {
        std::size_t j = i + 1;
        while (j < keys.size() && keys[j].first == keys[i].first) ++j;
        if (j - i > 1 && distinct) {
            const std::uint64_t n = j - i;
            compared(what, n * (n - 1) / 2);
        } else if (j - i > 1) {
            // As the table does: each key compared with the different ones of its value before it.
            seen.clear();
            for (std::size_t k = i; k < j; ++k) {
                compared(what, seen.size());
                bool equal = false;
                for (PyObject* s : seen) {
                    const int eq = s == keys[k].second ? 1 : PyObject_RichCompareBool(s, keys[k].second, Py_EQ);
                    if (eq < 0) throw_current();
                    if ((equal = eq == 1)) break;
                }
                if (!equal) seen.push_back(keys[k].second);
            }
        }
        i = j;
    }
}

// ---- the stack

py::object Reader::pop() {
    if (stack_.size() <= fence()) stream("stack underflow");
    py::object o = std::move(stack_.back());
    stack_.pop_back();
    return o;
}

py::object& Reader::top() {
    if (stack_.size() <= fence()) stream("stack underflow");
    return stack_.back();
}

std::size_t Reader::marker() {
    if (marks_.empty()) stream("could not find MARK");
    const std::size_t m = marks_.back();
    marks_.pop_back();
    return m;
}

py::object Reader::tuple_from(std::size_t start) {
    const std::size_t n = stack_.size() - start;
    py::object t = steal(PyTuple_New(static_cast<Py_ssize_t>(n)));
    for (std::size_t i = 0; i < n; ++i) PyTuple_SET_ITEM(t.ptr(), i, stack_[start + i].release().ptr());
    stack_.resize(start);
    return t;
}

py::object Reader::text(std::string_view bytes, const char* encoding, const char* errors) {
    const auto n = static_cast<Py_ssize_t>(bytes.size());
    if (std::strcmp(encoding, "utf-8") == 0) return steal(PyUnicode_DecodeUTF8(bytes.data(), n, errors));
    if (std::strcmp(encoding, "ascii") == 0) return steal(PyUnicode_DecodeASCII(bytes.data(), n, errors));
    return steal(PyUnicode_Decode(bytes.data(), n, encoding, errors));
}

void Reader::memo_put(std::uint64_t index) {
    if (stack_.size() <= fence()) stream("stack underflow");
    memo_counter_.stored(index);
    const auto slot = plan_.read.rank(index);
    if (!slot) return;  // never read back: nothing to keep
    py::object& value = stack_.back();
    memo_[*slot] = value;
    auto t = tokens_.find(value.ptr());
    if (t != tokens_.end()) t->second.memo_slots.push_back(*slot);
}

// ---- globals

const Reader::Resolved& Reader::resolve(std::string module, std::string name) {
    current_names(module, name, protocol_);
    std::string key = std::to_string(module.size()) + ":" + module + name;
    auto found = resolved_.find(key);
    if (found != resolved_.end()) return found->second;
    const std::string shown = cut(module + "." + name);
    const Entry* entry = find_entry(module, name);
    py::object object;
    if (entry) {
        // The admitted names' objects are kept for the process once their module is loaded.
        static auto* admitted = new std::unordered_map<std::string, py::object>();
        auto cached = admitted->find(key);
        if (cached != admitted->end()) {
            object = cached->second;
        } else {
            PyObject* m = PyImport_ImportModule(module.c_str());
            if (!m && module.compare(0, 12, "numpy._core.") == 0 && PyErr_ExceptionMatches(PyExc_ImportError)) {
                PyErr_Clear();  // a NumPy older than 2 has these under numpy.core only
                m = PyImport_ImportModule(("numpy.core." + module.substr(12)).c_str());
            }
            object = attr(steal(m), py::str(name));
            admitted->emplace(key, object);
        }
    } else if (read_ordinarily(module, name) && !unread_kind(module, name)) {
        object = attribute_path(steal(PyImport_ImportModule(module.c_str())), name);
    } else if (module == "builtins" && (object = builtin_exception(*this, name))) {
        // a value type, read with ordinary semantics
    } else {
        refuse(shown, true);
    }
    Resolved& r = resolved_.emplace(key, Resolved{entry, shown, object}).first->second;
    identity_[object.ptr()] = &r;
    if (!entry && PyType_Check(object.ptr())) ordinary_types_.insert(object.ptr());
    if (entry && entry->accepts) container_types_[object.ptr()] = entry->accepts;
    return r;
}

const Reader::Resolved* Reader::identify(py::handle obj) const {
    auto it = identity_.find(obj.ptr());
    return it == identity_.end() ? nullptr : it->second;
}

template <class F>
py::object Reader::guarded(const std::string& what, F&& f) {
    try {
        return f();
    } catch (py::error_already_set& e) {
        if (!is_exception_family(e) || e.matches(unpickling_error(module_))) throw;
        const std::string message = "malformed '" + what + "' in " + place_ + ": " + describe(e);
        raise_from(module_, message, e);
    }
}

bool Reader::is_ordinary(py::handle obj) const {
    PyTypeObject* type = Py_TYPE(obj.ptr());
    if (ordinary_types_.count(reinterpret_cast<PyObject*>(type))) return true;
    // An instance of a built-in exception class (OSError answers its errno's subclass).
    return PyExceptionInstance_Check(obj.ptr()) && !(type->tp_flags & Py_TPFLAGS_HEAPTYPE);
}

py::object Reader::reduce(py::handle callable, py::handle args) {
    if (!PyTuple_CheckExact(args.ptr())) stream("REDUCE arguments must be a tuple, not " + type_name(args));
    const Resolved* r = identify(callable);
    if (!r) stream("REDUCE calls a " + type_name(callable) + ", not a name the pickle gave");
    if (!r->entry) {
        // A class read with ordinary semantics may copy a container it is given (an exception group
        // its exceptions, OptimizeResult its items), again for each call on the same memoised one:
        // each is counted, a reference for each item (an entry for a dict's).
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args.ptr()); ++i) {
            PyObject* a = PyTuple_GET_ITEM(args.ptr(), i);
            const std::uint64_t per_item = PyList_CheckExact(a) || PyTuple_CheckExact(a) ? kReference
                                           : PyAnySet_CheckExact(a)                      ? kMember
                                           : PyDict_CheckExact(a)                        ? kEntry
                                                                                         : 0;
            if (per_item) charge(r->name, static_cast<std::uint64_t>(PyObject_Size(a)) * per_item);
            if (per_item == kMember || per_item == kEntry) charge_same_hash(r->name, a);
        }
        return made(guarded(r->name, [&] { return steal(PyObject_Call(callable.ptr(), args.ptr(), nullptr)); }));
    }
    if (!r->entry->call) malformed(r->name, "it is read only as a value, never called");
    return made(guarded(r->name, [&] { return r->entry->call(*this, *r->entry, callable, args); }));
}

py::object Reader::make(py::handle cls, py::handle args, py::handle kwargs) {
    if (!PyTuple_CheckExact(args.ptr())) stream("NEWOBJ arguments must be a tuple, not " + type_name(args));
    if (kwargs && !PyDict_CheckExact(kwargs.ptr()))
        stream("NEWOBJ_EX keywords must be a dict, not " + type_name(kwargs));
    const Resolved* r = identify(cls);
    if (!r) stream("NEWOBJ makes a " + type_name(cls) + ", not a class the pickle named");
    if (!r->entry) {
        if (!PyType_Check(cls.ptr())) malformed(r->name, "NEWOBJ of a function");
        return made(guarded(r->name, [&] {
            py::object new_ = attr(cls, names().dunder_new);
            const Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
            py::object all = steal(PyTuple_New(n + 1));
            PyTuple_SET_ITEM(all.ptr(), 0, borrow(cls).release().ptr());
            for (Py_ssize_t i = 0; i < n; ++i)
                PyTuple_SET_ITEM(all.ptr(), i + 1, borrow(PyTuple_GET_ITEM(args.ptr(), i)).release().ptr());
            return steal(PyObject_Call(new_.ptr(), all.ptr(), kwargs ? kwargs.ptr() : nullptr));
        }));
    }
    if (!r->entry->make) malformed(r->name, "it is not made by NEWOBJ");
    return made(guarded(r->name, [&] { return r->entry->make(*this, *r->entry, cls, args, kwargs); }));
}

py::object Reader::instantiate(py::handle cls, py::handle args) {
    // The INST and OBJ opcodes: a class without arguments is made as NEWOBJ makes it, else called.
    const Resolved* r = identify(cls);
    if (r && PyTuple_GET_SIZE(args.ptr()) == 0 && PyType_Check(cls.ptr()) && (!r->entry || r->entry->make)) {
        py::object empty = steal(PyTuple_New(0));
        return make(cls, empty, py::handle());
    }
    return reduce(cls, args);
}

// copyreg._reconstructor(cls, base, state): the form protocols 0 and 1 give an object.
py::object Reader::reconstructor(py::handle args) {
    static const Entry self{"copyreg", "_reconstructor"};
    if (!is_tuple_of(args, 3)) malformed(self, "it takes (cls, base, state)");
    py::handle cls = PyTuple_GET_ITEM(args.ptr(), 0), base = PyTuple_GET_ITEM(args.ptr(), 1),
               state = PyTuple_GET_ITEM(args.ptr(), 2);
    const Resolved* r = identify(cls);
    if (!r || !PyType_Check(cls.ptr())) malformed(self, "its class is not one the pickle named");
    if (base.ptr() == reinterpret_cast<PyObject*>(&PyBaseObject_Type)) {
        py::object empty = steal(PyTuple_New(0));
        return make(cls, empty, py::handle());
    }
    // A subclass of a built-in type, read with ordinary semantics: base.__new__(cls, state) and
    // base.__init__(obj, state), with the state of the base's own type (never a size to fill).
    if (r->entry) malformed(r->name, "it is not made from a built-in base");
    // The copy of the state it makes is counted: bytes for each of the state's items (0: a number).
    struct Base {
        PyTypeObject* type;
        bool (*state_ok)(PyObject*);
        std::uint64_t per_item;
    };
    static const Base bases[] = {
        {&PyDict_Type, [](PyObject* s) { return PyDict_CheckExact(s) != 0; }, kEntry},
        {&PyList_Type, [](PyObject* s) { return PyList_CheckExact(s) || PyTuple_CheckExact(s); }, kReference},
        {&PyTuple_Type, [](PyObject* s) { return PyTuple_CheckExact(s) != 0; }, kReference},
        {&PySet_Type, [](PyObject* s) { return PyList_CheckExact(s) || PyTuple_CheckExact(s); }, kMember},
        {&PyFrozenSet_Type, [](PyObject* s) { return PyList_CheckExact(s) || PyTuple_CheckExact(s); }, kMember},
        {&PyLong_Type, [](PyObject* s) { return PyLong_CheckExact(s) != 0; }, 0},
        {&PyFloat_Type, [](PyObject* s) { return PyFloat_CheckExact(s) != 0; }, 0},
        {&PyUnicode_Type, [](PyObject* s) { return PyUnicode_CheckExact(s) != 0; }, kCharacter},
        {&PyBytes_Type, [](PyObject* s) { return PyBytes_CheckExact(s) != 0; }, kByte},
    };
    for (const Base& b : bases) {
        if (base.ptr() != reinterpret_cast<PyObject*>(b.type)) continue;
        if (!b.state_ok(state.ptr())) malformed(r->name, "the state of its base is a " + type_name(state));
        if (b.per_item) charge_copy(self, state, b.per_item);
        if (b.per_item == kEntry || b.per_item == kMember) charge_same_hash(self, state);
        return made(guarded(r->name, [&] {
            py::handle base_type(reinterpret_cast<PyObject*>(b.type));
            py::object obj = steal(PyObject_CallMethod(base_type.ptr(), "__new__", "OO", cls.ptr(), state.ptr()));
            if (b.type->tp_init != PyBaseObject_Type.tp_init) {
                py::object init = attr(base_type, py::str("__init__"));
                steal(PyObject_CallFunctionObjArgs(init.ptr(), obj.ptr(), state.ptr(), nullptr));
            }
            return obj;
        }));
    }
    malformed(r->name, "its base is not a built-in type");
}

py::object Reader::getattr_of(py::handle owner, py::handle name) {
    const Resolved* r = identify(owner);
    if (r && PyUnicode_CheckExact(name.ptr())) {
        // A time zone pickles as getattr(ZoneInfo, "_unpickle")(key, from_cache).
        if (r->entry && r->name == "zoneinfo.ZoneInfo" && is_str(name, "_unpickle")) {
            const std::string key = "getattr:zoneinfo.ZoneInfo._unpickle";
            auto found = resolved_.find(key);
            if (found == resolved_.end()) {
                py::object method = attr(owner, name);
                found = resolved_.emplace(key, Resolved{&zoneinfo_unpickle_entry(), "zoneinfo.ZoneInfo._unpickle",
                                                        method}).first;
                identity_[method.ptr()] = &found->second;
            }
            return found->second.object;
        }
        // A member of an enumeration read with ordinary semantics (one the user trusts), by name.
        if (!r->entry && PyType_Check(owner.ptr())) {
            PyObject* members = PyObject_GetAttr(owner.ptr(), names().members.ptr());
            if (!members) {
                if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_current();
                PyErr_Clear();
            } else {
                py::object held = steal(members);
                PyObject* member = PyObject_GetItem(members, name.ptr());
                if (member) return steal(member);
                if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw_current();
                PyErr_Clear();
            }
        }
    }
    const std::string shown_owner = PyType_Check(owner.ptr()) ? utf8(py::repr(owner)) : "<a " + type_name(owner) + ">";
    const std::string shown_name =
        PyUnicode_CheckExact(name.ptr()) ? cut(utf8(py::repr(name))) : "<a " + type_name(name) + ">";
    refuse("getattr(" + shown_owner + ", " + shown_name + ")", false);
}

// ---- opcodes that fill or finish objects

void Reader::build() {
    py::object state = pop();
    py::object inst = top();
    auto t = tokens_.find(inst.ptr());
    if (t != tokens_.end()) {
        Token& token = t->second;
        const Entry& e = *token.entry;
        if (token.is_part) malformed(e, "BUILD on what it makes for another object");
        if (token.finished) malformed(e, "a second BUILD");
        const std::string what = std::string(e.module) + "." + e.name;
        py::object kept = std::move(token.kept);
        py::object result = made(guarded(what, [&] { return e.build(*this, e, kept, state); }));
        token.finished = true;
        stack_.back() = result;
        for (std::size_t slot : token.memo_slots)
            if (memo_[slot].ptr() == inst.ptr()) memo_[slot] = result;
        kept = py::object();
        state = py::object();
        PyObject* raw = inst.ptr();
        inst = py::object();
        // Only the reader's own list holds the token now, unless something took it before its BUILD.
        if (Py_REFCNT(raw) > 1) malformed(e, "it is used before its BUILD (a cycle through it)");
        return;
    }
    if (!is_ordinary(inst)) stream("BUILD on a " + type_name(inst));
    const Resolved* r = identify(reinterpret_cast<PyObject*>(Py_TYPE(inst.ptr())));
    guarded(r ? r->name : type_name(inst), [&] {
        // As pickle's BUILD: __setstate__(state), else the instance dictionary updated (and the
        // attributes of a (dict, slots) pair set). __setstate__ is the class's: what an earlier
        // state put on the instance is data, never called.
        if (py::object setstate = special_method(inst, names().setstate)) {
            steal(PyObject_CallOneArg(setstate.ptr(), state.ptr()));
            return py::object();
        }
        py::object dict_state = state, slot_state;
        if (is_tuple_of(state, 2)) {
            dict_state = borrow(PyTuple_GET_ITEM(state.ptr(), 0));
            slot_state = borrow(PyTuple_GET_ITEM(state.ptr(), 1));
        }
        if (!dict_state.is_none() && PyObject_IsTrue(dict_state.ptr())) {
            if (!PyDict_Check(dict_state.ptr())) velmora::raise(PyExc_TypeError, "state is not a dictionary");
            static const Entry state_owner{"builtins", "dict"};
            charge_same_hash(state_owner, dict_state);
            py::object inst_dict = attr(inst, names().dunder_dict);
            velmora::for_items(dict_state, [&](py::handle key, py::handle value) {
                if (PyUnicode_CheckExact(key.ptr())) {
                    py::object k = borrow(key);
                    PyObject* raw_key = k.release().ptr();
                    PyUnicode_InternInPlace(&raw_key);
                    k = steal(raw_key);
                    set_item(inst_dict, k, value);
                } else {
                    set_item(inst_dict, key, value);
                }
            });
        }
        if (slot_state && !slot_state.is_none() && PyObject_IsTrue(slot_state.ptr())) {
            if (!PyDict_Check(slot_state.ptr())) velmora::raise(PyExc_TypeError, "slot state is not a dictionary");
            velmora::for_items(slot_state, [&](py::handle key, py::handle value) { set_attr(inst, key, value); });
        }
        return py::object();
    });
}

void Reader::append_to(std::size_t target, std::size_t first) {
    if (target < fence() || target >= stack_.size()) stream("stack underflow");
    py::object list = stack_[target];
    if (PyList_CheckExact(list.ptr())) {
        for (std::size_t i = first; i < stack_.size(); ++i) check(PyList_Append(list.ptr(), stack_[i].ptr()));
        stack_.resize(first);
        return;
    }
    auto it = container_types_.find(reinterpret_cast<PyObject*>(Py_TYPE(list.ptr())));
    const bool accepted = (it != container_types_.end() && (it->second & kSequence)) || is_ordinary(list);
    if (!accepted) stream("APPEND to a " + type_name(list));
    py::object items = steal(PyList_New(0));
    for (std::size_t i = first; i < stack_.size(); ++i) check(PyList_Append(items.ptr(), stack_[i].ptr()));
    stack_.resize(first);
    const Resolved* r = identify(reinterpret_cast<PyObject*>(Py_TYPE(list.ptr())));
    guarded(r ? r->name : type_name(list), [&] {
        // As pickle's APPENDS: extend(items) where there is one, else append(item) for each; the
        // class's methods, never what a state put on the instance.
        if (py::object extend = special_method(list, names().extend)) {
            steal(PyObject_CallOneArg(extend.ptr(), items.ptr()));
            return py::object();
        }
        py::object append = class_method(list, names().append);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i)
            steal(PyObject_CallOneArg(append.ptr(), PyList_GET_ITEM(items.ptr(), i)));
        return py::object();
    });
}

void Reader::set_items(std::size_t target, std::size_t first) {
    if (target < fence() || target >= stack_.size()) stream("stack underflow");
    if ((stack_.size() - first) % 2) stream("odd number of items for SETITEMS");
    py::object dict = stack_[target];
    static const Entry key_owner{"builtins", "dict"};
    if (PyDict_CheckExact(dict.ptr())) {
        for (std::size_t i = first; i < stack_.size(); i += 2) check_key(key_owner, stack_[i]);
        same_hashes(dict, &stack_[first], (stack_.size() - first) / 2, 2);
        for (std::size_t i = first; i < stack_.size(); i += 2) {
            std::uint16_t* same = same_[(i - first) / 2];
            const Py_ssize_t before = PyDict_GET_SIZE(dict.ptr());
            check(PyDict_SetItem(dict.ptr(), stack_[i].ptr(), stack_[i + 1].ptr()));
            if (same) count_same_hash(key_owner, same, PyDict_GET_SIZE(dict.ptr()) > before);
        }
        stack_.resize(first);
        return;
    }
    auto it = container_types_.find(reinterpret_cast<PyObject*>(Py_TYPE(dict.ptr())));
    const bool accepted = (it != container_types_.end() && (it->second & kMapping)) || is_ordinary(dict);
    if (!accepted) stream("SETITEM on a " + type_name(dict));
    std::vector<py::object> items(std::make_move_iterator(stack_.begin() + static_cast<std::ptrdiff_t>(first)),
                                  std::make_move_iterator(stack_.end()));
    stack_.resize(first);
    for (std::size_t i = 0; i < items.size(); i += 2) check_key(key_owner, items[i]);
    const Resolved* r = identify(reinterpret_cast<PyObject*>(Py_TYPE(dict.ptr())));
    guarded(r ? r->name : type_name(dict), [&] {
        // A dict of another class (an OrderedDict, a Counter) places its keys as a dict does.
        const bool counted = PyDict_Check(dict.ptr());
        if (counted) same_hashes(dict, items.data(), items.size() / 2, 2);
        for (std::size_t i = 0; i < items.size(); i += 2) {
            std::uint16_t* same = counted ? same_[i / 2] : nullptr;
            const Py_ssize_t before = counted ? PyDict_GET_SIZE(dict.ptr()) : 0;
            check(PyObject_SetItem(dict.ptr(), items[i].ptr(), items[i + 1].ptr()));
            if (same) count_same_hash(key_owner, same, PyDict_GET_SIZE(dict.ptr()) > before);
        }
        return py::object();
    });
}

void Reader::add_items(std::size_t target, std::size_t first) {
    if (target < fence() || target >= stack_.size()) stream("stack underflow");
    py::object set = stack_[target];
    static const Entry key_owner{"builtins", "set"};
    std::vector<py::object> items(std::make_move_iterator(stack_.begin() + static_cast<std::ptrdiff_t>(first)),
                                  std::make_move_iterator(stack_.end()));
    stack_.resize(first);
    for (const py::object& x : items) check_key(key_owner, x);
    if (PySet_CheckExact(set.ptr())) {
        same_hashes(set, items.data(), items.size(), 1);
        for (std::size_t i = 0; i < items.size(); ++i) {
            const py::object& x = items[i];
            std::uint16_t* same = same_[i];
            const Py_ssize_t before = PySet_GET_SIZE(set.ptr());
            check(PySet_Add(set.ptr(), x.ptr()));
            if (same) count_same_hash(key_owner, same, PySet_GET_SIZE(set.ptr()) > before);
        }
        return;
    }
    if (!is_ordinary(set)) stream("ADDITEMS to a " + type_name(set));
    const Resolved* r = identify(reinterpret_cast<PyObject*>(Py_TYPE(set.ptr())));
    guarded(r ? r->name : type_name(set), [&] {
        py::object add = class_method(set, names().add);
        const bool counted = PyAnySet_Check(set.ptr());
        if (counted) same_hashes(set, items.data(), items.size(), 1);
        for (std::size_t i = 0; i < items.size(); ++i) {
            const py::object& x = items[i];
            std::uint16_t* same = counted ? same_[i] : nullptr;
            const Py_ssize_t before = counted ? PySet_GET_SIZE(set.ptr()) : 0;
            steal(PyObject_CallOneArg(add.ptr(), x.ptr()));
            if (same) count_same_hash(key_owner, same, PySet_GET_SIZE(set.ptr()) > before);
        }
        return py::object();
    });
}

// ---- nests that free themselves recursively
//
// The interpreter frees lists, tuples, dicts, sets, OrderedDicts, most exceptions and the instances
// of classes written in Python under its guard, which puts off freeing what lies more than 50 such
// levels deep, so that freeing never goes deep into the C stack. Other types free what they hold
// within their own deallocator, one C frame per level: a deque, a defaultdict, an OSError, a
// SyntaxError, a StopIteration (and the other exceptions with fields of their own), a slice, an array
// of objects. A pickle can nest those in each other as deep as its size allows, and freeing the nest
// (the caller dropping the value, or a refusal unwinding) overflows the C stack. So the reader keeps
// every such object it makes alive until the load ends, and then walks what they hold (the
// interpreter's own traversal, and the items of the arrays of objects) with the chains cut at every
// guarded object: the longest chain of such objects, each holding the next, may be kNestDepth long (a
// cycle counts as long as it has members); a longer one is refused. It lets go of them outermost
// first, so that each freeing goes one level deep at most; on a refusal what starts a chain too long
// is emptied first, so that what the error's traceback still holds stays safe to free.

namespace {

constexpr std::size_t kNestDepth = 100;

std::vector<destructor>& guarded_frees() {
    static auto* deallocators = new std::vector<destructor>();
    return *deallocators;
}

}  // namespace

void remember_guarded_frees() {
    py::object ordered = py::module_::import("collections").attr("OrderedDict");
    guarded_frees() = {PyList_Type.tp_dealloc, PyTuple_Type.tp_dealloc, PyDict_Type.tp_dealloc,
                       PySet_Type.tp_dealloc, PyFrozenSet_Type.tp_dealloc,
                       reinterpret_cast<PyTypeObject*>(PyExc_BaseException)->tp_dealloc,
                       reinterpret_cast<PyTypeObject*>(ordered.ptr())->tp_dealloc,
                       // that of every class written in Python (guarded for those that hold objects)
                       reinterpret_cast<PyTypeObject*>(token_class)->tp_dealloc};
}

bool Reader::frees_recursively(PyObject* obj) const {
    if (holders_.count(obj)) return true;
    if (!PyObject_IS_GC(obj)) return false;  // holds nothing the interpreter traverses
    const auto& guarded = guarded_frees();
    return std::find(guarded.begin(), guarded.end(), Py_TYPE(obj)->tp_dealloc) == guarded.end();
}

py::object Reader::made(py::object obj) {
    if (frees_recursively(obj.ptr())) {
        kept_.emplace(obj.ptr(), obj);
        if (kept_.size() >= next_sweep_) sweep();
    }
    return obj;
}

void Reader::sweep() {
    // What only the keeping still holds is let go of: freeing it goes one level deep at most, for
    // what it holds that frees recursively is kept too. So a pickle that makes and drops such objects
    // keeps no more of them than twice the live ones.
    for (auto it = kept_.begin(); it != kept_.end();) {
        if (Py_REFCNT(it->first) > 1) {
            ++it;
            continue;
        }
        holders_.erase(it->first);
        py::object held = std::move(it->second);
        it = kept_.erase(it);
    }
    next_sweep_ = std::max<std::size_t>(kFirstSweep, 2 * kept_.size());
}

void Reader::holds(py::handle container, py::handle items) {
    std::vector<PyObject*>& held = holders_[container.ptr()];
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.ptr()); ++i) {
        py::handle item = PyTuple_GET_ITEM(items.ptr(), i);
        if (!frees_recursively(item.ptr())) continue;
        held.push_back(item.ptr());
        kept_.emplace(item.ptr(), borrow(item));  // alive while the walk may meet it
    }
    kept_.emplace(container.ptr(), borrow(container));
}

struct Reader::Nest {
    std::vector<PyObject*> inner_first;  // every object walked, each after those it holds (cycles aside)
    std::vector<PyObject*> too_deep;     // those that start a chain longer than the bound
    std::size_t depth = 0;               // the longest chain
    PyObject* outermost = nullptr;       // where it starts
};

Reader::Nest Reader::walk_nests() const {
    // Tarjan's strongly connected components, walked without recursion: a component is complete
    // after every one it reaches, so its chain is its size plus the longest chain below it.
    struct Node {
        PyObject* obj;
        std::size_t first = 0, last = 0;  // what it holds: successors[first, last)
        std::size_t index = 0, low = 0, depth = 0;
        bool visited = false, open = false;
    };
    std::vector<Node> nodes;
    std::vector<std::size_t> successors;
    std::unordered_map<PyObject*, std::size_t> ids;
    auto id_of = [&](PyObject* obj) {
        auto [it, added] = ids.emplace(obj, nodes.size());
        if (added) nodes.push_back(Node{obj});
        return it->second;
    };
    struct Visit {
        const Reader* reader;
        std::vector<PyObject*> found;
    } visit{this, {}};
    Nest nest;
    std::vector<std::size_t> open;
    std::vector<std::pair<std::size_t, std::size_t>> calls;  // (node, where it is in its successors)
    std::size_t counter = 0;
    auto enter = [&](std::size_t n) {
        PyObject* obj = nodes[n].obj;
        visit.found.clear();
        if (PyObject_IS_GC(obj) && Py_TYPE(obj)->tp_traverse) {
            Py_TYPE(obj)->tp_traverse(
                obj,
                [](PyObject* held, void* arg) {
                    auto* v = static_cast<Visit*>(arg);
                    if (v->reader->frees_recursively(held)) v->found.push_back(held);
                    return 0;
                },
                &visit);
        }
        auto h = holders_.find(obj);
        if (h != holders_.end()) visit.found.insert(visit.found.end(), h->second.begin(), h->second.end());
        const std::size_t first = successors.size();
        for (PyObject* held : visit.found) successors.push_back(id_of(held));
        Node& node = nodes[n];
        node.first = first;
        node.last = successors.size();
        node.visited = node.open = true;
        node.index = node.low = counter++;
        open.push_back(n);
        calls.emplace_back(n, first);
    };
    for (const auto& [raw, held] : kept_) {
        const std::size_t root = id_of(raw);
        if (nodes[root].visited) continue;
        enter(root);
        while (!calls.empty()) {
            const std::size_t n = calls.back().first;
            if (calls.back().second < nodes[n].last) {
                const std::size_t w = successors[calls.back().second++];
                if (!nodes[w].visited) enter(w);
                else if (nodes[w].open) nodes[n].low = std::min(nodes[n].low, nodes[w].index);
                continue;
            }
            calls.pop_back();
            if (!calls.empty()) {
                Node& caller = nodes[calls.back().first];
                caller.low = std::min(caller.low, nodes[n].low);
            }
            if (nodes[n].low != nodes[n].index) continue;
            // n roots a component: its members lie above it on the open stack, the components
            // below it are complete (its own members' depth is still 0).
            std::size_t first = open.size();
            do --first;
            while (open[first] != n);
            std::size_t below = 0;
            for (std::size_t k = first; k < open.size(); ++k)
                for (std::size_t e = nodes[open[k]].first; e < nodes[open[k]].last; ++e)
                    below = std::max(below, nodes[successors[e]].depth);
            const std::size_t depth = open.size() - first + below;
            for (std::size_t k = first; k < open.size(); ++k) {
                Node& member = nodes[open[k]];
                member.open = false;
                member.depth = depth;
                nest.inner_first.push_back(member.obj);
                if (depth > kNestDepth) nest.too_deep.push_back(member.obj);
            }
            if (depth > nest.depth) {
                nest.depth = depth;
                nest.outermost = nodes[n].obj;
            }
            open.resize(first);
        }
    }
    return nest;
}

void Reader::release(const Nest& nest) {
    for (PyObject* obj : nest.too_deep) {
        if (!kept_.count(obj)) continue;
        if (holders_.count(obj)) {
            // An array of objects: every item set to None.
            PyObject* done = PyObject_CallMethod(obj, "fill", "O", Py_None);
            if (done) Py_DECREF(done);
            else PyErr_Clear();  // NumPy's fill runs no code of the pickle's, and checks no signal
        } else if (Py_TYPE(obj)->tp_clear) {
            Py_TYPE(obj)->tp_clear(obj);
        }
    }
    for (auto obj = nest.inner_first.rbegin(); obj != nest.inner_first.rend(); ++obj) {
        auto it = kept_.find(*obj);
        if (it == kept_.end()) continue;
        py::object held = std::move(it->second);
        kept_.erase(it);
    }
    kept_.clear();
    holders_.clear();
}

Reader::~Reader() {
    filling_.clear();  // what holds something kept is kept too: let go of before the nests are
    stack_.clear();
    marks_.clear();
    memo_.clear();
    tokens_.clear();
    token_objects_.clear();
    if (kept_.empty()) return;
    try {
        release(walk_nests());
    } catch (const std::bad_alloc&) {
        // No room to walk: the kept objects go in the order they were made.
    }
}

// ---- the run

py::object Reader::finish() {
    py::object result = pop();
    stack_.clear();
    marks_.clear();
    memo_.clear();
    for (auto& [raw, token] : tokens_) token.kept = py::object();
    const Nest nest = walk_nests();
    if (nest.depth > kNestDepth) {
        const Resolved* r = identify(reinterpret_cast<PyObject*>(Py_TYPE(nest.outermost)));
        malformed(r ? r->name : type_name(nest.outermost),
                  "objects that free what they hold themselves, nested more than " + std::to_string(kNestDepth) +
                      " deep with no list, tuple or dict between the levels");
    }
    release(nest);  // what the value does not hold is freed: a token's holders are the value's own
    for (auto& [raw, token] : tokens_) {
        if (Py_REFCNT(raw) <= 1) continue;
        if (token.is_part) malformed(*token.entry, "what it makes is read only as a part of another object");
        if (!token.finished) malformed(*token.entry, "it is used before its BUILD");
    }
    return result;
}

py::object Reader::load() {
    namespace op = picklecore::op;
    if (auto e = picklecore::scan(data_, plan_)) {
        offset_ = e->offset;
        stream(e->message);
    }
    memo_.resize(plan_.read.size());
    memo_counter_ = picklecore::MemoCounter(plan_);
    picklecore::Decoder decoder(data_);
    picklecore::Instruction ins;
    for (std::uint64_t steps = 1;; ++steps) {
        if ((steps & 0xffff) == 0 && PyErr_CheckSignals() < 0) throw_current();
        if (!decoder.next(ins)) {
            offset_ = decoder.error().offset;
            stream(decoder.error().message);
        }
        offset_ = ins.offset;
        switch (ins.code) {
            case op::PROTO: protocol_ = static_cast<int>(ins.number); break;
            case op::FRAME: break;
            case op::STOP: return finish();
            case op::MARK: marks_.push_back(stack_.size()); break;
            case op::POP:
                if (!marks_.empty() && marks_.back() == stack_.size()) marks_.pop_back();
                else pop();
                break;
            case op::POP_MARK: stack_.resize(marker()); break;
            case op::DUP: { py::object t = top(); stack_.push_back(std::move(t)); break; }
            case op::NONE: stack_.push_back(borrow(Py_None)); break;
            case op::NEWTRUE: stack_.push_back(borrow(Py_True)); break;
            case op::NEWFALSE: stack_.push_back(borrow(Py_False)); break;
            case op::BININT: case op::BININT1: case op::BININT2:
                stack_.push_back(steal(PyLong_FromLongLong(ins.number)));
                break;
            case op::INT: {
                if (ins.text == "00" || ins.text == "01") {
                    stack_.push_back(borrow(ins.text == "01" ? Py_True : Py_False));
                    break;
                }
                [[fallthrough]];
            }
            case op::LONG: {
                // A decimal text takes time quadratic in its digits to convert.
                if (picklecore::decimal_digits(ins.text) > picklecore::kLongestNumberText)
                    stream("an integer of more than " + std::to_string(picklecore::kLongestNumberText) + " digits");
                std::string digits(ins.text);
                if (ins.code == op::LONG && !digits.empty() && digits.back() == 'L') digits.pop_back();
                char* end = nullptr;
                py::object v = steal(PyLong_FromString(digits.c_str(), &end, 0));
                if (end != digits.c_str() + digits.size()) stream("invalid literal for an integer");
                stack_.push_back(std::move(v));
                break;
            }
            case op::LONG1: case op::LONG4: {
                if (auto v = picklecore::small_long(ins.text)) {
                    stack_.push_back(steal(PyLong_FromLongLong(*v)));
                } else {
                    py::bytes raw(ins.text.data(), ins.text.size());
                    py::object int_type = borrow(reinterpret_cast<PyObject*>(&PyLong_Type));
                    stack_.push_back(int_type.attr(names().from_bytes)(raw, py::handle(names().little),
                                                                       py::arg("signed") = true));
                }
                break;
            }
            case op::FLOAT: {
                std::string digits(ins.text);
                char* end = nullptr;
                double d = PyOS_string_to_double(digits.c_str(), &end, PyExc_OverflowError);
                if (d == -1.0 && PyErr_Occurred()) throw_current();
                if (end != digits.c_str() + digits.size()) stream("could not convert string to float");
                stack_.push_back(steal(PyFloat_FromDouble(d)));
                break;
            }
            case op::BINFLOAT: stack_.push_back(steal(PyFloat_FromDouble(ins.real))); break;
            case op::STRING: {
                py::object raw = steal(PyBytes_DecodeEscape(ins.text.data(), static_cast<Py_ssize_t>(ins.text.size()),
                                                            nullptr, 0, nullptr));
                std::string_view bytes(PyBytes_AS_STRING(raw.ptr()),
                                       static_cast<std::size_t>(PyBytes_GET_SIZE(raw.ptr())));
                stack_.push_back(text(bytes, "ascii", "strict"));  // pickle.loads's encoding of Python 2 strings
                break;
            }
            case op::BINSTRING: case op::SHORT_BINSTRING: stack_.push_back(text(ins.text, "ascii", "strict")); break;
            case op::BINBYTES: case op::SHORT_BINBYTES: case op::BINBYTES8:
                stack_.push_back(
                    steal(PyBytes_FromStringAndSize(ins.text.data(), static_cast<Py_ssize_t>(ins.text.size()))));
                break;
            case op::BYTEARRAY8:
                stack_.push_back(steal(PyByteArray_FromStringAndSize(ins.text.data(),
                                                                     static_cast<Py_ssize_t>(ins.text.size()))));
                break;
            case op::UNICODE:
                stack_.push_back(steal(PyUnicode_DecodeRawUnicodeEscape(
                    ins.text.data(), static_cast<Py_ssize_t>(ins.text.size()), nullptr)));
                break;
            case op::BINUNICODE: case op::SHORT_BINUNICODE: case op::BINUNICODE8:
                stack_.push_back(text(ins.text, "utf-8", "surrogatepass"));
                break;
            case op::EMPTY_TUPLE: stack_.push_back(steal(PyTuple_New(0))); break;
            case op::TUPLE: stack_.push_back(tuple_from(marker())); break;
            case op::TUPLE1: case op::TUPLE2: case op::TUPLE3: {
                const std::size_t n = ins.code - op::TUPLE1 + 1;
                if (stack_.size() < fence() + n) stream("stack underflow");
                stack_.push_back(tuple_from(stack_.size() - n));
                break;
            }
            case op::EMPTY_LIST: stack_.push_back(steal(PyList_New(0))); break;
            case op::LIST: {
                py::object t = tuple_from(marker());
                stack_.push_back(steal(PySequence_List(t.ptr())));
                break;
            }
            case op::APPEND: {
                if (stack_.size() < fence() + 2) stream("stack underflow");
                append_to(stack_.size() - 2, stack_.size() - 1);
                break;
            }
            case op::APPENDS: {
                const std::size_t m = marker();
                if (m == 0) stream("stack underflow");
                append_to(m - 1, m);
                break;
            }
            case op::EMPTY_DICT: stack_.push_back(steal(PyDict_New())); break;
            case op::DICT: {
                const std::size_t m = marker();
                if ((stack_.size() - m) % 2) stream("odd number of items for DICT");
                stack_.insert(stack_.begin() + static_cast<std::ptrdiff_t>(m), steal(PyDict_New()));
                set_items(m, m + 1);
                break;
            }
            case op::SETITEM: {
                if (stack_.size() < fence() + 3) stream("stack underflow");
                set_items(stack_.size() - 3, stack_.size() - 2);
                break;
            }
            case op::SETITEMS: {
                const std::size_t m = marker();
                if (m == 0) stream("stack underflow");
                set_items(m - 1, m);
                break;
            }
            case op::EMPTY_SET: stack_.push_back(steal(PySet_New(nullptr))); break;
            case op::ADDITEMS: {
                const std::size_t m = marker();
                if (m == 0) stream("stack underflow");
                add_items(m - 1, m);
                break;
            }
            case op::FROZENSET: {
                py::object t = tuple_from(marker());
                static const Entry key_owner{"builtins", "frozenset"};
                for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(t.ptr()); ++i)
                    check_key(key_owner, PyTuple_GET_ITEM(t.ptr(), i));
                charge_same_hash(key_owner, t);
                stack_.push_back(steal(PyFrozenSet_New(t.ptr())));
                break;
            }
            case op::GLOBAL: {
                py::object module = text(ins.text, "utf-8", "strict"), name = text(ins.name, "utf-8", "strict");
                stack_.push_back(resolve(utf8(module), utf8(name)).object);
                break;
            }
            case op::STACK_GLOBAL: {
                py::object name = pop(), module = pop();
                if (!PyUnicode_CheckExact(name.ptr()) || !PyUnicode_CheckExact(module.ptr()))
                    stream("STACK_GLOBAL requires str");
                stack_.push_back(resolve(utf8(module), utf8(name)).object);
                break;
            }
            case op::INST: {
                py::object module = text(ins.text, "ascii", "strict"), name = text(ins.name, "ascii", "strict");
                py::object cls = resolve(utf8(module), utf8(name)).object;
                py::object args = tuple_from(marker());
                stack_.push_back(instantiate(cls, args));
                break;
            }
            case op::OBJ: {
                const std::size_t m = marker();
                if (stack_.size() <= m) stream("stack underflow");
                py::object cls = std::move(stack_[m]);
                stack_.erase(stack_.begin() + static_cast<std::ptrdiff_t>(m));
                py::object args = tuple_from(m);
                stack_.push_back(instantiate(cls, args));
                break;
            }
            case op::REDUCE: {
                py::object args = pop();
                py::object callable = top();
                py::object made = reduce(callable, args);
                stack_.back() = std::move(made);
                break;
            }
            case op::NEWOBJ: case op::NEWOBJ_EX: {
                py::object kwargs = ins.code == op::NEWOBJ_EX ? pop() : py::object();
                py::object args = pop();
                py::object cls = pop();
                stack_.push_back(make(cls, args, kwargs));
                break;
            }
            case op::BUILD: build(); break;
            case op::GET: case op::BINGET: case op::LONG_BINGET: {
                const auto slot = plan_.read.rank(ins.index);  // the scan saw every GET
                if (!slot || !memo_[*slot]) stream("memo key " + std::to_string(ins.index) + " missing");
                stack_.push_back(memo_[*slot]);
                break;
            }
            case op::PUT: case op::BINPUT: case op::LONG_BINPUT: memo_put(ins.index); break;
            case op::MEMOIZE: memo_put(memo_counter_.next_index()); break;
            case op::PERSID: case op::BINPERSID: stream("persistent IDs are not read");
            case op::EXT1: case op::EXT2: case op::EXT4: stream("extension codes are not read");
            case op::NEXT_BUFFER: case op::READONLY_BUFFER: stream("out-of-band buffers are not read");
            default: stream("unknown opcode " + picklecore::hex_byte(ins.code));
        }
    }
}

// The top-level guard of plain_loads: any ordinary error met while reading (one the reader did not
// already word) becomes an UnpicklingError naming the place, raised from it.
py::object guarded_load(Reader& reader, py::handle module) {
    try {
        return reader.load();
    } catch (py::error_already_set& e) {
        if (!is_exception_family(e) || e.matches(unpickling_error(module))) throw;
        raise_from(module, "malformed pickle in " + reader.place() + ": " + describe(e), e);
    }
}

}  // namespace velmora::plaindata
