// Deep equality of values that may be NumPy arrays or containers holding them.
//
// A comparison first asks the interpreter's `==` (reduced with NumPy's `all` when an array is
// involved); only when that raises ValueError, as it does for containers of arrays, are the values
// walked: dictionaries key by key, lists, tuples and sets item by item.
//
// Two values count as different in three cases beyond what `==` reports: two arrays of different
// shapes (broadcasting would make [1.] equal [1., 1., 1.]), an empty array against anything that is
// not empty as well, and collections of different lengths.
//
// is_equal answers without raising: a difference found by this module is returned as False and
// never becomes an AssertionError; one raised by a value's own `==` is caught as it would be.
#include <velmora/velmora.hpp>

#include <cstring>

namespace {

using namespace velmora::shorthand;

struct Names {
    Name np{"np"}, ndarray{"ndarray"}, all{"all"}, size{"size"}, shape{"shape"}, keys{"keys"};
    Name keys_differ{"keys not equal !"};
};
const Names& names() { return velmora::once<Names>(); }

velmora::Original own_assert_equal("assert_equal");  // to tell this module's assert_equal from a replacement

// Types whose instances are never arrays: the common values skip the isinstance check.
bool plain_builtin(PyObject* v) {
    PyTypeObject* t = Py_TYPE(v);
    return t == &PyFloat_Type || t == &PyLong_Type || t == &PyUnicode_Type || t == &PyBool_Type ||
           t == Py_TYPE(Py_None) || t == &PyDict_Type || t == &PyList_Type || t == &PyTuple_Type ||
           t == &PyComplex_Type || t == &PyBytes_Type || t == &PySet_Type || t == &PyFrozenSet_Type;
}

// An exporter's buffer, released on scope exit; `ok` is false when the object refused.
struct Buffer {
    Py_buffer view{};
    bool ok = false;
    explicit Buffer(PyObject* obj) {
        if (!obj) return;
        ok = PyObject_GetBuffer(obj, &view, PyBUF_RECORDS_RO) == 0;
        if (!ok) PyErr_Clear();
    }
    ~Buffer() {
        if (ok) PyBuffer_Release(&view);
    }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    bool contiguous() const { return PyBuffer_IsContiguous(&view, 'C'); }
    bool same_shape(const Buffer& o) const {
        if (view.ndim != o.view.ndim) return false;
        for (int i = 0; i < view.ndim; ++i)
            if (view.shape[i] != o.view.shape[i]) return false;
        return true;
    }
};

// The element kinds compared here directly; anything else goes through `==`.
enum class Elem { None, Bits, Bool, Float, Double, LongDouble, ComplexFloat, ComplexDouble };

Elem element_kind(const char* fmt) {
    if (!fmt) return Elem::None;
    if (*fmt == '@' || *fmt == '=') ++fmt;
#if PY_LITTLE_ENDIAN
    else if (*fmt == '<') ++fmt;
#else
    else if (*fmt == '>' || *fmt == '!') ++fmt;
#endif
    if (fmt[0] == 'Z') {
        if (fmt[2]) return Elem::None;
        return fmt[1] == 'f' ? Elem::ComplexFloat : fmt[1] == 'd' ? Elem::ComplexDouble : Elem::None;
    }
    if (!fmt[0] || fmt[1]) return Elem::None;
    switch (fmt[0]) {
        case 'b': case 'B': case 'h': case 'H': case 'i': case 'I':
        case 'l': case 'L': case 'q': case 'Q':
            return Elem::Bits;
        case '?': return Elem::Bool;
        case 'f': return Elem::Float;
        case 'd': return Elem::Double;
        case 'g': return Elem::LongDouble;
        default: return Elem::None;
    }
}

template <class T>
T load(const char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class T>
bool all_equal_as(const char* a, const char* b, Py_ssize_t n, Py_ssize_t step) {
    for (Py_ssize_t i = 0; i < n; ++i, a += step, b += step)
        if (!(load<T>(a) == load<T>(b))) return false;
    return true;
}

template <class T>
bool all_equal_complex(const char* a, const char* b, Py_ssize_t n, Py_ssize_t step) {
    for (Py_ssize_t i = 0; i < n; ++i, a += step, b += step)
        if (!(load<T>(a) == load<T>(b) && load<T>(a + sizeof(T)) == load<T>(b + sizeof(T)))) return false;
    return true;
}

// np.all(x == y) for two C-contiguous buffers of one shape and element kind.
bool elements_equal(const Buffer& x, const Buffer& y, Elem kind) {
    const auto* a = static_cast<const char*>(x.view.buf);
    const auto* b = static_cast<const char*>(y.view.buf);
    const Py_ssize_t step = x.view.itemsize;
    const Py_ssize_t n = step ? x.view.len / step : 0;
    switch (kind) {
        case Elem::Bits: return std::memcmp(a, b, static_cast<std::size_t>(x.view.len)) == 0;
        case Elem::Bool:
            for (Py_ssize_t i = 0; i < n; ++i)
                if ((a[i] != 0) != (b[i] != 0)) return false;
            return true;
        case Elem::Float: return all_equal_as<float>(a, b, n, step);
        case Elem::Double: return all_equal_as<double>(a, b, n, step);
        case Elem::LongDouble: return all_equal_as<long double>(a, b, n, step);
        case Elem::ComplexFloat: return all_equal_complex<float>(a, b, n, step);
        case Elem::ComplexDouble: return all_equal_complex<double>(a, b, n, step);
        case Elem::None: break;
    }
    return false;
}

// One top-level comparison: how differences are reported, and NumPy's pieces looked up once.
struct Comparison {
    PyObject* module;
    bool raising;  // assert_equal: a difference raises AssertionError where it is found
    bool own_recursion;
    py::object np_, ndarray_;

    Comparison(PyObject* m, bool raise_differences, bool own)
        : module(m), raising(raise_differences), own_recursion(own) {}

    PyObject* np() {
        if (!np_) np_ = global(module, names().np);
        return np_.ptr();
    }
    PyObject* ndarray() {
        if (!ndarray_) ndarray_ = steal(PyObject_GetAttr(np(), names().ndarray.ptr()));
        return ndarray_.ptr();
    }
    bool is_array(PyObject* v) {
        if (plain_builtin(v)) return false;
        PyObject* cls = ndarray();
        return Py_TYPE(v) == reinterpret_cast<PyTypeObject*>(cls) || is_instance(v, cls);
    }
    bool exact_array(PyObject* v) { return Py_TYPE(v) == reinterpret_cast<PyTypeObject*>(ndarray()); }

    // The answer "different": False for is_equal, AssertionError for assert_equal.
    bool differ(PyObject* message = nullptr) {
        if (!raising) return false;
        if (message) PyErr_SetObject(PyExc_AssertionError, message);
        else PyErr_SetNone(PyExc_AssertionError);
        velmora::throw_current();
    }

    bool equal(PyObject* v1, PyObject* v2);
    int first(PyObject* v1, PyObject* v2);
    int arrays(PyObject* v1, PyObject* v2, bool a1, bool a2);
    bool structural(PyObject* v1, PyObject* v2);
    bool item(PyObject* v1, PyObject* v2);
    bool dicts(PyObject* v1, PyObject* v2);
    bool collections(PyObject* v1, PyObject* v2);
    Py_ssize_t np_size(PyObject* v);
};

constexpr int kValueError = -1;  // the first comparison raised ValueError (left set)

bool Comparison::equal(PyObject* v1, PyObject* v2) {
    velmora::RecursionGuard guard(" while comparing values");
    int r = first(v1, v2);
    if (r != kValueError) return r != 0;
    // The ValueError is being handled while the values are walked, as in an `except` block.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb) PyException_SetTraceback(value, tb);
    py::object held_type = py::reinterpret_steal<py::object>(type);
    py::object held_value = py::reinterpret_steal<py::object>(value);
    py::object held_tb = py::reinterpret_steal<py::object>(tb);
    velmora::HandlingScope scope(held_value);
    return structural(v1, v2);
}

// The first comparison: 1 equal, 0 different, kValueError with the ValueError set; other errors
// are thrown.
int Comparison::first(PyObject* v1, PyObject* v2) {
    auto failed = [] {
        if (PyErr_ExceptionMatches(PyExc_ValueError)) return kValueError;
        velmora::throw_current();
    };
    bool a1, a2;
    try {
        a1 = is_array(v1);
        a2 = is_array(v2);
    } catch (py::error_already_set& e) {
        e.restore();
        return failed();
    }
    if (a1 || a2) return arrays(v1, v2, a1, a2);
    PyObject* r = PyObject_RichCompare(v1, v2, Py_EQ);
    if (!r) return failed();
    int t = PyObject_IsTrue(r);
    Py_DECREF(r);
    if (t < 0) return failed();
    return t ? 1 : (differ(), 0);
}

Py_ssize_t Comparison::np_size(PyObject* v) {
    py::object fn = steal(PyObject_GetAttr(np(), names().size.ptr()));
    py::object n = fn(borrow(v));
    Py_ssize_t size = PyNumber_AsSsize_t(n.ptr(), PyExc_OverflowError);
    if (size == -1 && PyErr_Occurred()) velmora::throw_current();
    return size;
}

int Comparison::arrays(PyObject* v1, PyObject* v2, bool a1, bool a2) {
    try {
        if (a1 && a2) {
            if (exact_array(v1) && exact_array(v2)) {
                Buffer x(v1), y(v2);
                if (x.ok && y.ok) {
                    if (!x.same_shape(y)) return differ(), 0;
                    Elem kind = element_kind(x.view.format);
                    if (kind != Elem::None && std::strcmp(x.view.format, y.view.format) == 0 &&
                        x.view.itemsize == y.view.itemsize && x.contiguous() && y.contiguous())
                        return elements_equal(x, y, kind) ? 1 : (differ(), 0);
                }
            }
            py::object s1 = steal(PyObject_GetAttr(v1, names().shape.ptr()));
            py::object s2 = steal(PyObject_GetAttr(v2, names().shape.ptr()));
            if (!velmora::truthy(steal(PyObject_RichCompare(s1.ptr(), s2.ptr(), Py_EQ)))) return differ(), 0;
        }
        py::object r = steal(PyObject_RichCompare(v1, v2, Py_EQ));
        bool all;
        bool empty;
        Buffer rb(exact_array(r.ptr()) ? r.ptr() : nullptr);
        if (rb.ok && element_kind(rb.view.format) == Elem::Bool && rb.contiguous()) {
            const auto* p = static_cast<const char*>(rb.view.buf);
            all = true;
            for (Py_ssize_t i = 0; i < rb.view.len && all; ++i) all = p[i] != 0;
            empty = rb.view.len == 0;
        } else {
            py::object np_all = steal(PyObject_GetAttr(np(), names().all.ptr()));
            all = velmora::truthy(np_all(r).ptr());
            empty = all && np_size(r.ptr()) == 0;
        }
        if (!all) return differ(), 0;
        // An empty result says nothing: equal only when both sides are empty.
        if (empty && (np_size(v1) != 0 || np_size(v2) != 0)) return differ(), 0;
        return 1;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        e.restore();
        return kValueError;
    }
}

bool Comparison::item(PyObject* v1, PyObject* v2) {
    if (own_recursion) return equal(v1, v2);
    own_assert_equal.current(module)(borrow(v1), borrow(v2));
    return true;
}

bool Comparison::structural(PyObject* v1, PyObject* v2) {
    PyObject* dict = reinterpret_cast<PyObject*>(&PyDict_Type);
    if (is_instance(v1, dict) && is_instance(v2, dict)) return dicts(v1, v2);
    auto collection = [&](PyObject* v) {
        return is_instance(v, reinterpret_cast<PyObject*>(&PyList_Type)) ||
               is_instance(v, reinterpret_cast<PyObject*>(&PyTuple_Type)) ||
               is_instance(v, reinterpret_cast<PyObject*>(&PySet_Type));
    };
    if (collection(v1) && collection(v2)) return collections(v1, v2);
    return differ();
}

bool Comparison::dicts(PyObject* v1, PyObject* v2) {
    bool same_keys;
    if (PyDict_CheckExact(v1) && PyDict_CheckExact(v2)) {
        same_keys = PyDict_GET_SIZE(v1) == PyDict_GET_SIZE(v2);
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (same_keys && PyDict_Next(v1, &pos, &k, &v)) {
            py::object key = borrow(k);
            int has = PyDict_Contains(v2, k);
            if (has < 0) velmora::throw_current();
            same_keys = has != 0;
        }
    } else {
        py::object k1 = steal(PySet_New(steal(PyObject_CallMethodNoArgs(v1, names().keys.ptr())).ptr()));
        py::object k2 = steal(PySet_New(steal(PyObject_CallMethodNoArgs(v2, names().keys.ptr())).ptr()));
        same_keys = PySet_GET_SIZE(steal(PyNumber_Xor(k1.ptr(), k2.ptr())).ptr()) == 0;
    }
    if (!same_keys) return differ(names().keys_differ.ptr());

    if (PyDict_CheckExact(v1)) {
        const Py_ssize_t size = PyDict_GET_SIZE(v1);
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(v1, &pos, &k, &v)) {
            py::object key = borrow(k), mine = borrow(v);
            py::object theirs = steal(PyObject_GetItem(v2, k));
            if (!item(v, theirs.ptr())) return false;
            if (PyDict_GET_SIZE(v1) != size) velmora::raise(PyExc_RuntimeError, "dictionary changed size during iteration");
        }
        return true;
    }
    py::object it = steal(PyObject_GetIter(v1));
    while (PyObject* k = PyIter_Next(it.ptr())) {
        py::object key = py::reinterpret_steal<py::object>(k);
        py::object mine = steal(PyObject_GetItem(v1, k));
        py::object theirs = steal(PyObject_GetItem(v2, k));
        if (!item(mine.ptr(), theirs.ptr())) return false;
    }
    if (PyErr_Occurred()) velmora::throw_current();
    return true;
}

bool Comparison::collections(PyObject* v1, PyObject* v2) {
    // Pairing items stops at the shorter one; a longer one is a difference of its own.
    Py_ssize_t n1 = PyObject_Size(v1);
    if (n1 < 0) velmora::throw_current();
    Py_ssize_t n2 = PyObject_Size(v2);
    if (n2 < 0) velmora::throw_current();
    if (n1 != n2) return differ();

    auto indexable = [](PyObject* v) { return PyList_CheckExact(v) || PyTuple_CheckExact(v); };
    if (indexable(v1) && indexable(v2)) {
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(v1) && i < PySequence_Fast_GET_SIZE(v2); ++i) {
            py::object a = borrow(PySequence_Fast_GET_ITEM(v1, i));
            py::object b = borrow(PySequence_Fast_GET_ITEM(v2, i));
            if (!item(a.ptr(), b.ptr())) return false;
        }
        return true;
    }
    py::object it1 = steal(PyObject_GetIter(v1));
    py::object it2 = steal(PyObject_GetIter(v2));
    while (true) {
        PyObject* a = PyIter_Next(it1.ptr());
        if (!a) break;
        py::object held_a = py::reinterpret_steal<py::object>(a);
        PyObject* b = PyIter_Next(it2.ptr());
        if (!b) break;
        py::object held_b = py::reinterpret_steal<py::object>(b);
        if (!item(a, b)) return false;
    }
    if (PyErr_Occurred()) velmora::throw_current();
    return true;
}

py::object assert_equal(const Call& call) {
    static const Signature<2> sig{"assert_equal", {"v1", "v2"}};
    auto a = call.parse(sig);
    Comparison c(call.self, true, own_assert_equal.unchanged(call.self));
    c.equal(a[0].ptr(), a[1].ptr());
    return py::none();
}

py::object is_equal(const Call& call) {
    static const Signature<2> sig{"is_equal", {"v1", "v2"}};
    auto a = call.parse(sig);
    try {
        py::object asserter = own_assert_equal.current(call.self);
        if (!own_assert_equal.is(asserter)) {
            asserter(a[0], a[1]);
            return py::bool_(true);
        }
        Comparison c(call.self, false, true);
        return py::bool_(c.equal(a[0].ptr(), a[1].ptr()));
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_AssertionError)) return py::bool_(false);
        throw;
    }
}

}  // namespace

VELMORA_MODULE(_samecheck, m) {
    m.doc() = "Deep equality of values that may be NumPy arrays or containers holding them.";
    m.attr("np") = py::module_::import("numpy");
    velmora::set_all(m, {"is_equal", "assert_equal"});
    velmora::def<is_equal>(m, "is_equal", "is_equal($module, /, v1, v2)\n--\n\n深入地比较v1,v2是否相等");
    velmora::def<assert_equal>(m, "assert_equal", "assert_equal($module, /, v1, v2)\n--\n\n断言v1,v2相等");
    own_assert_equal.remember(m);
}
