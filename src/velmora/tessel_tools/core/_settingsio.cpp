// JSON configuration files: a configuration saved as indented, ASCII-only JSON text and loaded back,
// with complex numbers as {"real", "imag"} objects and NumPy arrays as nested lists; optionally
// brought up to date with constraint items on the way; and a block that loads, edits and saves.
//
// The writer and the reader are the interpreter's json.dumps and json.loads with this module's
// settings. With those settings unchanged (and the json module and this module's globals as loaded),
// the text is made and read here directly instead: the output is byte for byte the text json.dumps
// makes, and the result of reading equals what json.loads returns. Anything this code does not
// know (another type, a circular structure, a key json refuses, a malformed file) sends the whole
// operation back to json itself, from the start, so its result and its error are json's own.
//
// A save writes a temporary file beside the target and renames it over the target, so a failed
// save leaves the old file as it was. A load reads only a regular file, and neither a load nor a
// save waits for the other end of a FIFO.
#include <velmora/velmora.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "jsoncore.hpp"

namespace {

using namespace velmora::shorthand;
namespace jc = velmora::jsoncore;

struct Names {
    Name np{"np"}, json{"json"}, functools{"functools"}, ConsManager{"ConsManager"};
    Name json_default{"json_default"}, json_hook{"json_hook"};
    Name get_dumps_func{"get_dumps_func"}, get_loads_func{"get_loads_func"};
    Name cfgload{"cfgload"}, cfgsave{"cfgsave"}, container{"container"};
    Name dumps{"dumps"}, loads{"loads"}, partial{"partial"}, ndarray{"ndarray"}, tolist{"tolist"};
    Name real{"real"}, imag{"imag"}, keys{"keys"}, func{"func"}, args{"args"}, keywords{"keywords"};
    Name sort_keys{"sort_keys"}, indent{"indent"}, default_{"default"}, object_hook{"object_hook"};
    Name json_text{"json"}, complex{"complex"};
    Name realpath{"realpath"};
};
const Names& names() { return velmora::once<Names>(); }

// What the module found when it was loaded: the json functions and classes whose behaviour the
// direct roads reproduce, and this module's own functions.
struct Loaded {
    PyObject* numpy = nullptr;
    PyObject* dumps = nullptr;
    PyObject* loads = nullptr;
    PyObject* partial_type = nullptr;
    PyTypeObject* ndarray = nullptr;
    PyTypeObject* float64 = nullptr;
    PyTypeObject* complex128 = nullptr;
    PyObject* json_default = nullptr;
    PyObject* json_hook = nullptr;
    PyObject* constants = nullptr;  // json.decoder._CONSTANTS: the reader's NaN and infinities
    PyObject* os_path = nullptr;
    // (namespace dict, name, value) for every piece of json that the direct roads stand in for.
    std::vector<std::tuple<PyObject*, PyObject*, PyObject*>> writer_parts, reader_parts;
    bool direct = false;  // every piece was found
};
Loaded loaded;

bool unchanged(const std::vector<std::tuple<PyObject*, PyObject*, PyObject*>>& parts) {
    for (const auto& [ns, name, value] : parts) {
        PyObject* now = PyDict_GetItemWithError(ns, name);
        if (!now && PyErr_Occurred()) velmora::throw_current();  // a failed look-up is the caller's error
        if (now != value) return false;
    }
    return true;
}

// f(*args, **kw)
py::object call_with_kw(py::handle f, py::tuple args, const py::dict& kw) {
    return steal(PyObject_Call(f.ptr(), args.ptr(), PyDict_GET_SIZE(kw.ptr()) ? kw.ptr() : nullptr));
}

PyObject* default_fname = nullptr;  // "config"
PyObject* default_mode = nullptr;   // "json"

// ---------------------------------------------------------------------------------------------
// json_default, json_hook

py::object json_default(const Call& call) {
    static const Signature<1> sig{"json_default", {"obj"}};
    auto a = call.parse(sig);
    PyObject* obj = a[0].ptr();
    if (PyComplex_Check(obj)) {
        py::object real, imag;
        if (PyComplex_CheckExact(obj)) {
            Py_complex c = PyComplex_AsCComplex(obj);
            real = steal(PyFloat_FromDouble(c.real));
            imag = steal(PyFloat_FromDouble(c.imag));
        } else {
            real = steal(PyObject_GetAttr(obj, names().real.ptr()));
            imag = steal(PyObject_GetAttr(obj, names().imag.ptr()));
        }
        py::object out = steal(PyDict_New());
        velmora::set_item(out.ptr(), names().real.ptr(), real.ptr());
        velmora::set_item(out.ptr(), names().imag.ptr(), imag.ptr());
        return out;
    }
    py::object ndarray = steal(PyObject_GetAttr(global(call.self, names().np).ptr(), names().ndarray.ptr()));
    if (velmora::is_instance(obj, ndarray)) return steal(PyObject_CallMethodNoArgs(obj, names().tolist.ptr()));
    return borrow(obj);
}

py::object json_hook(const Call& call) {
    static const Signature<1> sig{"json_hook", {"dic"}};
    auto a = call.parse(sig);
    PyObject* dic = a[0].ptr();
    int has;
    if (PyDict_CheckExact(dic)) {
        has = PyDict_Contains(dic, names().imag.ptr());
    } else {
        py::object keys = steal(PyObject_CallMethodNoArgs(dic, names().keys.ptr()));
        has = PySequence_Contains(keys.ptr(), names().imag.ptr());
    }
    if (velmora::check(has) == 0) return borrow(dic);
    py::object real = steal(PyObject_GetItem(dic, names().real.ptr()));
    py::object imag = steal(PyObject_GetItem(dic, names().imag.ptr()));
    return global(call.self, names().complex)(real, imag);
}

// ---------------------------------------------------------------------------------------------
// get_dumps_func, get_loads_func

[[noreturn]] void not_supported(py::handle backend) {
    py::object text = steal(PyObject_Format(backend.ptr(), nullptr));
    py::object message = steal(PyUnicode_FromFormat("%U is not support!", text.ptr()));
    PyErr_SetObject(PyExc_Exception, message.ptr());
    velmora::throw_current();
}

bool is_json(py::handle backend) {
    return velmora::truthy(steal(PyObject_RichCompare(backend.ptr(), names().json_text.ptr(), Py_EQ)));
}

py::object get_dumps_func(const Call& call) {
    static const Signature<1> sig{"get_dumps_func", {"backend"}, 0, 1, false, true};
    auto a = call.parse(sig);
    py::dict kw = call.varkw(sig);
    py::handle backend = a[0] ? a[0] : py::handle(default_mode);
    if (!is_json(backend)) not_supported(backend);
    py::dict settings;
    velmora::set_item(settings.ptr(), names().sort_keys.ptr(), Py_False);
    py::int_ two(2);
    velmora::set_item(settings.ptr(), names().indent.ptr(), two.ptr());
    velmora::set_item(settings.ptr(), names().default_.ptr(), global(call.self, names().json_default).ptr());
    velmora::check(PyDict_Update(settings.ptr(), kw.ptr()));
    py::object partial = steal(PyObject_GetAttr(global(call.self, names().functools).ptr(), names().partial.ptr()));
    py::object dumps = steal(PyObject_GetAttr(global(call.self, names().json).ptr(), names().dumps.ptr()));
    return call_with_kw(partial, py::make_tuple(dumps), settings);
}

py::object get_loads_func(const Call& call) {
    static const Signature<1> sig{"get_loads_func", {"backend"}, 0, 1, false, true};
    auto a = call.parse(sig);
    py::handle backend = a[0] ? a[0] : py::handle(default_mode);
    if (!is_json(backend)) not_supported(backend);
    py::dict settings;
    velmora::set_item(settings.ptr(), names().object_hook.ptr(), global(call.self, names().json_hook).ptr());
    py::object partial = steal(PyObject_GetAttr(global(call.self, names().functools).ptr(), names().partial.ptr()));
    py::object loads = steal(PyObject_GetAttr(global(call.self, names().json).ptr(), names().loads.ptr()));
    return call_with_kw(partial, py::make_tuple(loads), settings);
}

// Whether `f` is functools.partial(original, **{expected keywords}) with nothing else.
template <class KeywordsOk>
bool is_default_partial(py::handle f, PyObject* original, KeywordsOk&& keywords_ok) {
    if (!loaded.direct || reinterpret_cast<PyObject*>(Py_TYPE(f.ptr())) != loaded.partial_type) return false;
    py::object func = steal(PyObject_GetAttr(f.ptr(), names().func.ptr()));
    py::object args = steal(PyObject_GetAttr(f.ptr(), names().args.ptr()));
    py::object keywords = steal(PyObject_GetAttr(f.ptr(), names().keywords.ptr()));
    return func.ptr() == original && PyTuple_CheckExact(args.ptr()) && PyTuple_GET_SIZE(args.ptr()) == 0 &&
           PyDict_CheckExact(keywords.ptr()) && keywords_ok(keywords.ptr());
}

// The writer is json.dumps with exactly this module's settings, and nothing it relies on has moved.
bool default_writer(PyObject* module, py::handle writer) {
    return is_default_partial(writer, loaded.dumps, [&](PyObject* kw) {
        if (PyDict_GET_SIZE(kw) != 3) return false;
        // Each value is owned as soon as it is found: a key's __eq__ run by the next lookup can
        // change the dictionary and free what an earlier lookup answered.
        auto find = [&](const Name& name) {
            PyObject* v = PyDict_GetItemWithError(kw, name.ptr());
            if (!v && PyErr_Occurred()) velmora::throw_current();
            return v ? borrow(v) : py::object();
        };
        py::object sort_keys = find(names().sort_keys);
        py::object indent = find(names().indent);
        py::object dflt = find(names().default_);
        if (sort_keys.ptr() != Py_False || dflt.ptr() != loaded.json_default || !indent ||
            !PyLong_CheckExact(indent.ptr()))
            return false;
        int overflow = 0;
        if (PyLong_AsLongAndOverflow(indent.ptr(), &overflow) != 2 || overflow) return false;
        return global(module, names().np).ptr() == loaded.numpy && unchanged(loaded.writer_parts);
    });
}

bool default_reader(PyObject* module, py::handle reader) {
    return is_default_partial(reader, loaded.loads, [&](PyObject* kw) {
        if (PyDict_GET_SIZE(kw) != 1) return false;
        PyObject* hook = PyDict_GetItemWithError(kw, names().object_hook.ptr());
        if (PyErr_Occurred()) velmora::throw_current();
        return hook == loaded.json_hook && unchanged(loaded.reader_parts) &&
               global(module, names().complex).ptr() == reinterpret_cast<PyObject*>(&PyComplex_Type);
    });
}

// ---------------------------------------------------------------------------------------------
// The direct writer. Every method answers false when json must do the work instead; no caller code
// runs on this road, so values read from containers stay put while they are written.

class Encoder {
public:
    jc::Text out;

    bool encode(PyObject* o) { return value(o, 0); }

private:
    static constexpr int kMaxDepth = 400;  // deeper structures are left to json
    std::vector<PyObject*> active_;        // containers being written, for json's circular check

    void newline(int level) {
        const std::size_t n = static_cast<std::size_t>(2 * level);
        char* at = out.room(n + 1);
        *at = '\n';
        std::memset(at + 1, ' ', n);
        out.commit(at + n + 1);
    }

    void floating(double v) { floating(out, v); }
    static void floating(jc::Text& to, double v) {
        if (v != v) to += "NaN";
        else if (v == HUGE_VAL) to += "Infinity";
        else if (v == -HUGE_VAL) to += "-Infinity";
        else jc::append_float_repr(to, v);
    }

    bool is_float(PyObject* o) { return PyFloat_CheckExact(o) || Py_TYPE(o) == loaded.float64; }

    bool string(PyObject* s) {
        if (PyUnicode_READY(s) < 0) return error();
        const void* data = PyUnicode_DATA(s);
        const auto n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(s));
        switch (PyUnicode_KIND(s)) {
            case PyUnicode_1BYTE_KIND: jc::append_ascii_string(out, static_cast<const Py_UCS1*>(data), n); break;
            case PyUnicode_2BYTE_KIND: jc::append_ascii_string(out, static_cast<const Py_UCS2*>(data), n); break;
            default: jc::append_ascii_string(out, static_cast<const Py_UCS4*>(data), n); break;
        }
        return true;
    }

    // int.__repr__ of an int (or of an instance of a subclass of int).
    bool integer(PyObject* o) { return integer(out, o); }
    static bool integer(jc::Text& to, PyObject* o) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (v == -1 && PyErr_Occurred()) return error();
        if (!overflow) {
            jc::append_int(to, v);
            return true;
        }
        PyObject* text = PyLong_Type.tp_repr(o);  // big; refuses past the digit limit
        if (!text) return error();
        Py_ssize_t n;
        const char* p = PyUnicode_AsUTF8AndSize(text, &n);
        if (p) to.append(p, static_cast<std::size_t>(n));
        Py_DECREF(text);
        return p ? true : error();
    }

    // Hands over to json, which meets the same error; an interrupt stays set for the caller to raise.
    static bool error() {
        if (PyErr_ExceptionMatches(PyExc_Exception)) PyErr_Clear();
        return false;
    }

    bool busy(PyObject* o) {
        for (PyObject* a : active_)
            if (a == o) return true;
        return false;
    }

    bool value(PyObject* o, int level) {
        if (PyUnicode_Check(o)) return string(o);
        if (o == Py_None) {
            out += "null";
            return true;
        }
        if (o == Py_True) {
            out += "true";
            return true;
        }
        if (o == Py_False) {
            out += "false";
            return true;
        }
        if (PyLong_Check(o)) return integer(o);
        if (is_float(o)) {
            floating(PyFloat_AS_DOUBLE(o));
            return true;
        }
        if (level >= kMaxDepth) return false;
        if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) return sequence(o, level);
        if (PyDict_CheckExact(o)) return dict(o, level);
        // What json hands to json_default.
        if (PyComplex_CheckExact(o) || Py_TYPE(o) == loaded.complex128) {
            Py_complex c = PyComplex_AsCComplex(o);
            complex(c.real, c.imag, level);
            return true;
        }
        if (Py_TYPE(o) == loaded.ndarray) return array(o, level);
        return false;
    }

    void complex(double real, double imag, int level) {
        out += '{';
        newline(level + 1);
        out += "\"real\": ";
        floating(real);
        out += ',';
        newline(level + 1);
        out += "\"imag\": ";
        floating(imag);
        newline(level);
        out += '}';
    }

    bool sequence(PyObject* o, int level) {
        const bool list = PyList_CheckExact(o);
        if ((list ? PyList_GET_SIZE(o) : PyTuple_GET_SIZE(o)) == 0) {
            out += "[]";
            return true;
        }
        if (busy(o)) return false;
        active_.push_back(o);
        out += '[';
        for (Py_ssize_t i = 0; i < (list ? PyList_GET_SIZE(o) : PyTuple_GET_SIZE(o)); ++i) {
            if (i) out += ',';
            newline(level + 1);
            py::object item = borrow(list ? PyList_GET_ITEM(o, i) : PyTuple_GET_ITEM(o, i));
            if (!value(item.ptr(), level + 1)) return false;
        }
        newline(level);
        out += ']';
        active_.pop_back();
        return true;
    }

    bool key(PyObject* k) {
        if (PyUnicode_Check(k)) return string(k);
        jc::Text text;
        if (is_float(k)) {
            floating(text, PyFloat_AS_DOUBLE(k));
        } else if (k == Py_True) {
            text += "true";
        } else if (k == Py_False) {
            text += "false";
        } else if (k == Py_None) {
            text += "null";
        } else if (PyLong_Check(k)) {
            if (!integer(text, k)) return false;
        } else {
            return false;
        }
        jc::append_ascii_string(out, reinterpret_cast<const unsigned char*>(text.data()), text.size());
        return true;
    }

    bool dict(PyObject* d, int level) {
        const Py_ssize_t size = PyDict_GET_SIZE(d);
        if (size == 0) {
            out += "{}";
            return true;
        }
        if (busy(d)) return false;
        active_.push_back(d);
        out += '{';
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        bool first = true;
        while (PyDict_Next(d, &pos, &k, &v)) {
            py::object held_key = borrow(k), held_value = borrow(v);
            if (!first) out += ',';
            first = false;
            newline(level + 1);
            if (!key(k)) return false;
            out += ": ";
            if (!value(v, level + 1)) return false;
            if (PyDict_GET_SIZE(d) != size) return false;
        }
        newline(level);
        out += '}';
        active_.pop_back();
        return true;
    }

    // An exact ndarray, as json writes what json_default makes of it (its tolist()).
    bool array(PyObject* a, int level) {
        Py_buffer view;
        if (PyObject_GetBuffer(a, &view, PyBUF_RECORDS_RO) < 0) {
            PyErr_Clear();
            return listed(a, level);
        }
        struct Release {
            Py_buffer* v;
            ~Release() { PyBuffer_Release(v); }
        } release{&view};
        const char* f = view.format ? view.format : "B";
        if (*f == '@' || *f == '=' || *f == '<') ++f;
        Kind kind = kind_of(f, view.itemsize);
        if (kind == Kind::Other) return listed(a, level);
        elements(view, kind, 0, static_cast<const char*>(view.buf), level);
        return true;
    }

    // Through tolist() for element types read no other way (objects, texts, dates...).
    bool listed(PyObject* a, int level) {
        if (busy(a)) return false;
        PyObject* list = PyObject_CallMethodNoArgs(a, names().tolist.ptr());
        if (!list) return error();
        active_.push_back(a);
        bool ok = value(list, level);
        Py_DECREF(list);
        if (ok) active_.pop_back();
        return ok;
    }

    enum class Kind { Other, Signed, Unsigned, Bool, Float, Double, ComplexFloat, ComplexDouble };

    static Kind kind_of(const char* f, Py_ssize_t size) {
        if (f[0] == 'Z' && f[1] && !f[2]) {
            if (f[1] == 'd' && size == 16) return Kind::ComplexDouble;
            if (f[1] == 'f' && size == 8) return Kind::ComplexFloat;
            return Kind::Other;
        }
        if (!f[0] || f[1]) return Kind::Other;
        switch (f[0]) {
            case 'b': case 'h': case 'i': case 'l': case 'q':
                return size == 1 || size == 2 || size == 4 || size == 8 ? Kind::Signed : Kind::Other;
            case 'B': case 'H': case 'I': case 'L': case 'Q':
                return size == 1 || size == 2 || size == 4 || size == 8 ? Kind::Unsigned : Kind::Other;
            case '?': return size == 1 ? Kind::Bool : Kind::Other;
            case 'f': return size == 4 ? Kind::Float : Kind::Other;
            case 'd': return size == 8 ? Kind::Double : Kind::Other;
            default: return Kind::Other;
        }
    }

    template <class T>
    static T load(const char* p) {
        T v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }

    void scalar(Kind kind, const char* p, Py_ssize_t size, int level) {
        switch (kind) {
            case Kind::Signed: {
                long long v = size == 1 ? load<std::int8_t>(p) : size == 2 ? load<std::int16_t>(p)
                            : size == 4 ? load<std::int32_t>(p) : load<std::int64_t>(p);
                jc::append_int(out, v);
                break;
            }
            case Kind::Unsigned: {
                unsigned long long v = size == 1 ? load<std::uint8_t>(p) : size == 2 ? load<std::uint16_t>(p)
                                     : size == 4 ? load<std::uint32_t>(p) : load<std::uint64_t>(p);
                char buf[24];
                auto done = std::to_chars(buf, buf + sizeof buf, v);
                out.append(buf, static_cast<std::size_t>(done.ptr - buf));
                break;
            }
            case Kind::Bool: out += *p ? "true" : "false"; break;
            case Kind::Float: floating(static_cast<double>(load<float>(p))); break;
            case Kind::Double: floating(load<double>(p)); break;
            case Kind::ComplexFloat:
                complex(static_cast<double>(load<float>(p)), static_cast<double>(load<float>(p + 4)), level);
                break;
            case Kind::ComplexDouble: complex(load<double>(p), load<double>(p + 8), level); break;
            case Kind::Other: break;
        }
    }

    void elements(const Py_buffer& view, Kind kind, int dim, const char* p, int level) {
        if (dim == view.ndim) {
            scalar(kind, p, view.itemsize, level);
            return;
        }
        const Py_ssize_t n = view.shape[dim];
        if (n == 0) {
            out += "[]";
            return;
        }
        out += '[';
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (i) out += ',';
            newline(level + 1);
            elements(view, kind, dim + 1, p + i * view.strides[dim], level + 1);
        }
        newline(level);
        out += ']';
    }
};

// ---------------------------------------------------------------------------------------------
// The direct reader: JSON text read as json.loads reads it with json_hook as object hook. Answers
// null with no error set where json must do the work instead.

// Short plain ASCII texts read so far, each held once: configurations repeat the same few hundred
// keys and values many times over. An open-addressing table; keys beyond its capacity are simply not shared.
class KeyMemo {
public:
    ~KeyMemo() {
        for (PyObject* text : texts_) Py_XDECREF(text);
    }

    // The place of `key`: holding its text object, or empty for the caller to fill; null when full.
    PyObject** slot(const char* key, std::size_t n) {
        if (n > 0xffff) return nullptr;
        const std::uint64_t h = hash(key, n);
        const auto tag = static_cast<std::uint32_t>(h >> 32);
        for (std::size_t probe = 0; probe < kSize; ++probe) {
            const std::size_t i = (h + probe) & (kSize - 1);
            Entry& e = entries_[i];
            if (!e.key) {
                if (used_ * 4 >= kSize * 3) return nullptr;
                ++used_;
                e = Entry{key, static_cast<std::uint32_t>(n), tag};
                return &texts_[i];
            }
            if (e.tag == tag && e.size == n && std::memcmp(e.key, key, n) == 0) return &texts_[i];
        }
        return nullptr;
    }

private:
    // Words of the text mixed by multiplication: keys are short, and a collision costs only a probe.
    static std::uint64_t hash(const char* p, std::size_t n) {
        constexpr std::uint64_t k = 0x9e3779b97f4a7c15ULL;
        std::uint64_t h = n * k;
        std::uint64_t w;
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            std::memcpy(&w, p + i, 8);
            h = (h ^ w) * k;
            h ^= h >> 29;
        }
        if (i < n) {
            w = 0;
            std::memcpy(&w, p + i, n - i);
            h = (h ^ w) * k;
        }
        return h ^ (h >> 31);
    }

    static constexpr std::size_t kSize = 1024;  // small enough to stay in the first-level cache
    struct Entry {
        const char* key = nullptr;
        std::uint32_t size = 0;
        std::uint32_t tag = 0;
    };
    std::vector<Entry> entries_ = std::vector<Entry>(kSize);
    std::vector<PyObject*> texts_ = std::vector<PyObject*>(kSize, nullptr);
    std::size_t used_ = 0;
};

class Parser {
public:
    Parser(const char* begin, const char* end, PyObject* nan, PyObject* inf, PyObject* ninf)
        : p_(begin), end_(end), nan_(nan), inf_(inf), ninf_(ninf) {}
    ~Parser() {
        for (PyObject* o : pending_) Py_DECREF(o);
        for (const Real& r : reals_) Py_XDECREF(r.obj);
    }
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    PyObject* parse() {
        skip();
        PyObject* v = value(0);
        if (!v) return fail();
        skip();
        if (p_ != end_) {
            Py_DECREF(v);
            return nullptr;
        }
        return v;
    }

private:
    static constexpr int kMaxDepth = 400;
    const char* p_;
    const char* end_;
    PyObject *nan_, *inf_, *ninf_;
    std::vector<PyObject*> pending_;  // items of the arrays and members of the objects being read
    KeyMemo memo_;  // one text object per short text

    // Floats read lately, by bit pattern: a configuration repeats the same values (0.0, 1.0, a default
    // duration) many times, and an immutable float can stand for every one of its occurrences.
    struct Real {
        std::uint64_t bits = 0;
        PyObject* obj = nullptr;
    };
    std::vector<Real> reals_ = std::vector<Real>(256);

    PyObject* real(double v) {
        std::uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        Real& r = reals_[(bits * 0x9e3779b97f4a7c15ULL) >> 56];
        if (r.obj && r.bits == bits) return own(r.obj);
        PyObject* f = PyFloat_FromDouble(v);
        if (!f) return nullptr;
        Py_XSETREF(r.obj, own(f));
        r.bits = bits;
        return f;
    }
    std::vector<std::uint32_t> units_;

    // As the writer's error(): json reads the text again; an interrupt stays set.
    static PyObject* fail() {
        if (PyErr_ExceptionMatches(PyExc_Exception)) PyErr_Clear();
        return nullptr;
    }

    void skip() {
        while (p_ < end_) {
            const char c = *p_;
            if (c == ' ') {  // indentation: whole words of spaces at a time
                std::uint64_t word;
                while (end_ - p_ >= 8 && (std::memcpy(&word, p_, 8), word == 0x2020202020202020ULL)) p_ += 8;
                while (p_ < end_ && *p_ == ' ') ++p_;
            } else if (c == '\n' || c == '\r' || c == '\t') {
                ++p_;
            } else {
                return;
            }
        }
    }

    bool literal(const char* word, std::size_t n) {
        if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
        p_ += n;
        return true;
    }

    static PyObject* own(PyObject* o) {
        Py_INCREF(o);
        return o;
    }

    PyObject* value(int depth) {
        if (p_ >= end_) return nullptr;
        switch (*p_) {
            case '"': {
                ++p_;
                return string();
            }
            case '{': return object(depth + 1);
            case '[': return array(depth + 1);
            case 'n': return literal("null", 4) ? own(Py_None) : nullptr;
            case 't': return literal("true", 4) ? own(Py_True) : nullptr;
            case 'f': return literal("false", 5) ? own(Py_False) : nullptr;
            case 'N': return literal("NaN", 3) ? own(nan_) : nullptr;
            case 'I': return literal("Infinity", 8) ? own(inf_) : nullptr;
            case '-':
                if (p_ + 1 < end_ && p_[1] == 'I') return literal("-Infinity", 9) ? own(ninf_) : nullptr;
                return number();
            default: return number();
        }
    }

    PyObject* number() {
        jc::Number n = jc::read_number(p_, end_);
        if (!n.end) return nullptr;
        const char* start = p_;
        p_ = n.end;
        switch (n.kind) {
            case jc::Number::Integer: return PyLong_FromLongLong(n.integer);
            case jc::Number::Real: return real(n.real);
            case jc::Number::BigInteger: {
                std::string text(start, n.end);
                return PyLong_FromString(text.c_str(), nullptr, 10);
            }
            case jc::Number::Convert: break;
        }
        std::string text(start, n.end);
        double d = PyOS_string_to_double(text.c_str(), nullptr, nullptr);
        if (d == -1.0 && PyErr_Occurred()) return nullptr;
        return PyFloat_FromDouble(d);
    }

    // A string literal whose opening quote has been read. Short plain texts are shared per text
    // (keys above all), as they are immutable; `imag` tells whether the text is "imag".
    PyObject* string(bool* imag = nullptr) {
        jc::StringBody body;
        if (!jc::scan_string(p_, end_, body, units_)) return nullptr;
        const char* start = p_;
        p_ = body.end;
        if (!body.plain) {
            PyObject* s = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, units_.data(),
                                                    static_cast<Py_ssize_t>(units_.size()));
            if (s && imag && PyUnicode_GET_LENGTH(s) == 4 && PyUnicode_CompareWithASCIIString(s, "imag") == 0)
                *imag = true;
            return s;
        }
        const auto n = static_cast<std::size_t>(body.end - 1 - start);
        if (imag && n == 4 && std::memcmp(start, "imag", 4) == 0) *imag = true;
        PyObject** slot = n <= 64 ? memo_.slot(start, n) : nullptr;
        if (slot && *slot) return own(*slot);
        PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(n), 127);
        if (!s) return nullptr;
        std::memcpy(PyUnicode_DATA(s), start, n);
        if (slot) *slot = own(s);
        return s;
    }

    PyObject* object(int depth) {
        if (depth > kMaxDepth) return nullptr;
        ++p_;  // '{'
        const std::size_t base = pending_.size();  // members gather here as key, value, key, ...
        bool imag = false;
        skip();
        if (p_ < end_ && *p_ == '}') {
            ++p_;
            return PyDict_New();  // an empty object has no "imag"
        }
        while (true) {
            if (p_ >= end_ || *p_ != '"') return nullptr;
            ++p_;
            PyObject* k = string(&imag);
            if (!k) return nullptr;
            pending_.push_back(k);
            skip();
            if (p_ >= end_ || *p_ != ':') return nullptr;
            ++p_;
            skip();
            PyObject* v = value(depth);
            if (!v) return nullptr;
            pending_.push_back(v);
            int more = separator('}');
            if (more < 0) return nullptr;
            if (!more) break;
        }
        const std::size_t n = (pending_.size() - base) / 2;
        PyObject* d = velmora::compat::dict_presized(static_cast<Py_ssize_t>(n));
        if (!d) return nullptr;
        for (std::size_t i = base; i < pending_.size(); i += 2) {
            if (PyDict_SetItem(d, pending_[i], pending_[i + 1]) < 0) return drop(d);  // a repeated key keeps its place
        }
        for (std::size_t i = base; i < pending_.size(); ++i) Py_DECREF(pending_[i]);
        pending_.resize(base);
        return imag ? hook(d) : d;
    }

    // What follows a member or an item: 1 for a comma (more to come), 0 for the closing bracket,
    // -1 for anything else.
    int separator(char close) {
        skip();
        if (p_ < end_ && *p_ == ',') {
            ++p_;
            skip();
            return 1;
        }
        if (p_ < end_ && *p_ == close) {
            ++p_;
            return 0;
        }
        return -1;
    }

    static PyObject* drop(PyObject* o) {
        Py_DECREF(o);
        return nullptr;
    }

    // json_hook: an object with a member "imag" is the complex number complex(real, imag).
    PyObject* hook(PyObject* d) {
        PyObject* imag = PyDict_GetItemWithError(d, names().imag.ptr());
        if (!imag) return PyErr_Occurred() ? drop(d) : d;
        PyObject* real = PyDict_GetItemWithError(d, names().real.ptr());
        if (!real) return drop(d);
        PyObject* c;
        if (PyFloat_CheckExact(real) && PyFloat_CheckExact(imag))
            c = PyComplex_FromDoubles(PyFloat_AS_DOUBLE(real), PyFloat_AS_DOUBLE(imag));
        else
            c = PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyComplex_Type), real, imag, nullptr);
        Py_DECREF(d);
        return c;
    }

    PyObject* array(int depth) {
        if (depth > kMaxDepth) return nullptr;
        ++p_;  // '['
        const std::size_t base = pending_.size();
        skip();
        if (p_ < end_ && *p_ == ']') {
            ++p_;
            return PyList_New(0);
        }
        while (true) {
            PyObject* v = value(depth);
            if (!v) return nullptr;  // the items read so far are released with the parser
            pending_.push_back(v);
            int more = separator(']');
            if (more < 0) return nullptr;
            if (!more) break;
        }
        const std::size_t n = pending_.size() - base;
        PyObject* list = PyList_New(static_cast<Py_ssize_t>(n));
        if (!list) return nullptr;
        for (std::size_t i = 0; i < n; ++i) PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), pending_[base + i]);
        pending_.resize(base);
        return list;
    }
};

// ---------------------------------------------------------------------------------------------
// Files

// The file name: the text forms of fname and mode joined by a dot.
py::object file_name(py::handle fname, py::handle mode) {
    py::object a = steal(PyObject_Format(fname.ptr(), nullptr));
    py::object b = steal(PyObject_Format(mode.ptr(), nullptr));
    return steal(PyUnicode_FromFormat("%U.%U", a.ptr(), b.ptr()));
}

[[noreturn]] void raise_errno(int err, py::handle name) {
    errno = err;
    if (name) PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
    else PyErr_SetFromErrno(PyExc_OSError);
    velmora::throw_current();
}

std::string fs_path(py::handle name) {
    PyObject* bytes = nullptr;
    if (!PyUnicode_FSConverter(name.ptr(), &bytes)) velmora::throw_current();
    py::object held = steal(bytes);
    return std::string(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
}

// "a FIFO", "a character device", ... for a file that is neither a regular file nor a folder.
const char* file_kind(mode_t mode) {
    switch (mode & S_IFMT) {
        case S_IFIFO: return "a FIFO";
        case S_IFCHR: return "a character device";
        case S_IFBLK: return "a block device";
        case S_IFSOCK: return "a socket";
        default: return "not a regular file";
    }
}

// The whole content of the file, as bytes; the errors of opening it are those of open(). The file
// is opened without waiting (a FIFO opens at once) and read only when it is a regular file: a FIFO
// would block for ever and a device such as /dev/zero would never end.
py::object read_bytes(py::handle name) {
    const std::string path = fs_path(name);
    int fd = velmora::without_gil([&] { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); });
    if (fd < 0) raise_errno(errno, name);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st;
    if (::fstat(fd, &st) != 0) raise_errno(errno, name);
    if (S_ISDIR(st.st_mode)) raise_errno(EISDIR, name);
    if (!S_ISREG(st.st_mode)) {
        PyErr_Format(PyExc_PermissionError, "Refused configuration file %U: it is %s, not a regular file", name.ptr(),
                     file_kind(st.st_mode));
        velmora::throw_current();
    }
    // Read straight into the bytes object, sized by the file plus one byte that tells its end.
    Py_ssize_t size = st.st_size > 0 ? static_cast<Py_ssize_t>(st.st_size) + 1 : 8192;
    PyObject* raw = PyBytes_FromStringAndSize(nullptr, size);
    if (!raw) velmora::throw_current();
    Py_ssize_t have = 0;
    while (true) {
        if (have == size) {
            size += size / 2 + 8192;
            if (velmora::compat::bytes_resize(&raw, size) < 0) velmora::throw_current();
        }
        char* at = PyBytes_AS_STRING(raw) + have;
        const std::size_t room = static_cast<std::size_t>(size - have);
        ssize_t got = velmora::without_gil([&] { return ::read(fd, at, room); });
        if (got < 0) {
            int err = errno;
            if (err == EINTR) {
                if (PyErr_CheckSignals() < 0) {
                    Py_DECREF(raw);
                    velmora::throw_current();
                }
                continue;
            }
            Py_DECREF(raw);
            raise_errno(err, py::handle());
        }
        if (got == 0) break;
        have += got;
    }
    if (have != size && velmora::compat::bytes_resize(&raw, have) < 0) velmora::throw_current();
    return steal(raw);
}

// The file's text as the platform's text mode reads it as UTF-8: decoded strictly, with every
// line break turned into "\n".
py::object as_text(py::handle data) {
    py::object text = steal(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(data.ptr()), PyBytes_GET_SIZE(data.ptr()), nullptr));
    if (!std::memchr(PyBytes_AS_STRING(data.ptr()), '\r', static_cast<std::size_t>(PyBytes_GET_SIZE(data.ptr()))))
        return text;
    py::str crlf("\r\n"), cr("\r"), lf("\n");
    text = steal(PyUnicode_Replace(text.ptr(), crlf.ptr(), lf.ptr(), -1));
    return steal(PyUnicode_Replace(text.ptr(), cr.ptr(), lf.ptr(), -1));
}

// Writes all of data to fd; the error number, or 0. Signals that interrupt a write are handled as
// the interpreter handles them (their handlers run; one that raises ends the write).
int write_all(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        ssize_t done = velmora::without_gil([&] { return ::write(fd, data, n); });
        if (done < 0) {
            if (errno == EINTR) {
                if (PyErr_CheckSignals() < 0) return -1;
                continue;
            }
            return errno;
        }
        data += done;
        n -= static_cast<std::size_t>(done);
    }
    return 0;
}

// The plain way: open the target for writing (emptying it) and write. For folders that refuse
// new files, and for targets that a new file cannot stand in for. The open does not wait for a
// reader (a FIFO that nobody reads fails at once); the writes then wait as usual.
void write_in_place(py::handle name, const std::string& path, const char* data, std::size_t n) {
    int fd = velmora::without_gil(
        [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666); });
    if (fd < 0) raise_errno(errno, name);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        const int err = errno;
        ::close(fd);
        raise_errno(err, name);
    }
    int err = write_all(fd, data, n);
    int closed = ::close(fd);
    if (err < 0) velmora::throw_current();
    if (err) raise_errno(err, py::handle());
    if (closed < 0) raise_errno(errno, py::handle());
}

std::string random_suffix() {
    static std::mt19937_64 rng(std::random_device{}() ^ (static_cast<std::uint64_t>(::getpid()) << 32));
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(rng()));
    return buf;
}

// Replaces the file `name` by the n bytes at data: a temporary file in the target's folder, renamed
// over the target once it is complete, so that a failed write leaves the old file and no
// temporary file. A symbolic link is followed (the file it names is replaced) and an existing
// file keeps its permission bits and owner.
void save_file(py::handle name, const char* data, std::size_t n) {
    std::string path = fs_path(name);
    struct stat st;
    bool exists = ::lstat(path.c_str(), &st) == 0;
    if (exists && S_ISLNK(st.st_mode)) {
        py::object real = steal(PyObject_CallMethodOneArg(loaded.os_path, names().realpath.ptr(), name.ptr()));
        path = fs_path(real);
        exists = ::stat(path.c_str(), &st) == 0;
    }
    if (exists && (!S_ISREG(st.st_mode) || st.st_nlink > 1)) return write_in_place(name, path, data, n);
    if (exists) {  // as writable as a plain open() finds it
        int probe = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (probe < 0) raise_errno(errno, name);
        ::close(probe);
    }
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = folder + "." + base + "." + random_suffix() + ".tmp";
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        if (errno == EACCES || errno == EPERM) return write_in_place(name, path, data, n);
        raise_errno(errno, name);
    }
    auto abandon = [&](int err) {
        ::close(fd);
        ::unlink(temp.c_str());
        if (err < 0) velmora::throw_current();
        raise_errno(err, py::handle());
    };
    if (exists) {
        if ((st.st_uid != ::geteuid() || st.st_gid != ::getegid()) && ::fchown(fd, st.st_uid, st.st_gid) < 0) {
            ::close(fd);
            ::unlink(temp.c_str());
            return write_in_place(name, path, data, n);  // the replacement would change hands
        }
        if (::fchmod(fd, st.st_mode & 07777) < 0) abandon(errno);
    }
    if (int err = write_all(fd, data, n)) abandon(err);
    if (::close(fd) < 0) {
        int err = errno;
        ::unlink(temp.c_str());
        raise_errno(err, py::handle());
    }
    if (::rename(temp.c_str(), path.c_str()) < 0) {
        int err = errno;
        ::unlink(temp.c_str());
        raise_errno(err, name);
    }
}

// ---------------------------------------------------------------------------------------------
// cfgload, cfgsave, settingsIo

// The constraint items: the result of calling `contrains` with the configuration, or `contrains`.
py::object constraint_items(py::handle contrains, py::handle config) {
    if (PyCallable_Check(contrains.ptr())) return contrains(config);
    return borrow(contrains);
}

py::object load(PyObject* module, py::handle fname, py::handle contrains, py::handle mode, const py::dict& kw) {
    py::object name = file_name(fname, mode);
    py::object reader = call_with_kw(global(module, names().get_loads_func), py::make_tuple(mode), kw);
    py::object data = read_bytes(name);
    py::object config;
    if (PyBytes_CheckExact(data.ptr()) && default_reader(module, reader)) {
        PyObject* constants = loaded.constants;
        PyObject* nan = PyDict_GetItemString(constants, "NaN");
        PyObject* inf = PyDict_GetItemString(constants, "Infinity");
        PyObject* ninf = PyDict_GetItemString(constants, "-Infinity");
        if (nan && inf && ninf) {
            const char* begin = PyBytes_AS_STRING(data.ptr());
            Parser parser(begin, begin + PyBytes_GET_SIZE(data.ptr()), nan, inf, ninf);
            PyObject* got = parser.parse();
            if (got) config = steal(got);
            else if (PyErr_Occurred()) velmora::throw_current();
        }
    }
    if (!config) config = reader(as_text(data));
    if (contrains.is_none()) return config;
    py::object items = constraint_items(contrains, config);
    py::object manager = global(module, names().ConsManager)(config, items);
    return steal(PyObject_GetAttr(manager.ptr(), names().container.ptr()));
}

void save(PyObject* module, py::handle config, py::handle fname, py::handle contrains, py::handle mode,
          const py::dict& kw) {
    py::object name = file_name(fname, mode);
    py::object writer = call_with_kw(global(module, names().get_dumps_func), py::make_tuple(mode), kw);
    if (!contrains.is_none()) {
        py::object items = constraint_items(contrains, config);
        global(module, names().ConsManager)(config, items);
    }
    if (default_writer(module, writer)) {
        Encoder encoder;
        if (encoder.encode(config.ptr())) return save_file(name, encoder.out.data(), encoder.out.size());
        if (PyErr_Occurred()) velmora::throw_current();
    }
    py::object text = writer(config);
    if (!PyUnicode_Check(text.ptr())) {
        PyErr_Format(PyExc_TypeError, "write() argument must be str, not %.100s", Py_TYPE(text.ptr())->tp_name);
        velmora::throw_current();
    }
    Py_ssize_t n;
    const char* bytes = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!bytes) velmora::throw_current();
    save_file(name, bytes, static_cast<std::size_t>(n));
}

struct FileArgs {
    py::handle fname, contrains, mode;
};

FileArgs file_args(const std::array<py::handle, 3>& a) {
    return {a[0] ? a[0] : py::handle(default_fname), a[1] ? a[1] : py::handle(Py_None),
            a[2] ? a[2] : py::handle(default_mode)};
}

py::object cfgload(const Call& call) {
    static const Signature<3> sig{"cfgload", {"fname", "contrains", "mode"}, 0, 3, false, true};
    FileArgs f = file_args(call.parse(sig));
    py::dict kw = call.varkw(sig);
    return load(call.self, f.fname, f.contrains, f.mode, kw);
}

py::object cfgsave(const Call& call) {
    static const Signature<4> sig{"cfgsave", {"config", "fname", "contrains", "mode"}, 1, 4, false, true};
    auto a = call.parse(sig);
    py::dict kw = call.varkw(sig);
    FileArgs f = file_args({a[1], a[2], a[3]});
    save(call.self, a[0], f.fname, f.contrains, f.mode, kw);
    return py::none();
}

// The body of the generator behind settingsIo:
//     config = cfgload(fname, contrains, mode, **kw)
//     yield config
//     cfgsave(config, fname, contrains, mode, **kw)
class LoadEditSave final : public velmora::GeneratorBody {
public:
    LoadEditSave(py::handle module, FileArgs f, py::dict kw)
        : module_(borrow(module)), fname_(borrow(f.fname)), contrains_(borrow(f.contrains)), mode_(borrow(f.mode)),
          kw_(std::move(kw)) {}

    velmora::Step resume(py::handle) override {
        py::tuple args = py::make_tuple(fname_, contrains_, mode_);
        if (!config_) {
            config_ = call_with_kw(global(module_, names().cfgload), args, kw_);
            return velmora::yield_value(config_);
        }
        py::object save_fn = global(module_, names().cfgsave);
        call_with_kw(save_fn, py::make_tuple(config_, fname_, contrains_, mode_), kw_);
        return velmora::return_value();
    }

    int traverse(visitproc visit, void* arg) override {
        Py_VISIT(module_.ptr());
        Py_VISIT(fname_.ptr());
        Py_VISIT(contrains_.ptr());
        Py_VISIT(mode_.ptr());
        Py_VISIT(kw_.ptr());
        Py_VISIT(config_.ptr());
        return 0;
    }

private:
    py::object module_, fname_, contrains_, mode_;
    py::dict kw_;
    py::object config_;
};

py::object settingsIo(const Call& call) {
    static const Signature<3> sig{"settingsIo", {"fname", "contrains", "mode"}, 0, 3, false, true};
    FileArgs f = file_args(call.parse(sig));
    py::dict kw = call.varkw(sig);
    static const Name qualname("settingsIo");
    return velmora::generator_context(std::make_unique<LoadEditSave>(call.self, f, std::move(kw)), qualname);
}

// ---------------------------------------------------------------------------------------------

// Records what the direct roads stand in for; any piece missing leaves them off.
void find_json_pieces(PyObject* json, PyObject* numpy) {
    try {
        auto keep = [](py::object o) { return o.release().ptr(); };  // kept for the life of the process
        auto ns = [](py::handle o) { return PyModule_Check(o.ptr()) ? PyModule_GetDict(o.ptr()) : reinterpret_cast<PyTypeObject*>(o.ptr())->tp_dict; };
        auto piece = [&](std::vector<std::tuple<PyObject*, PyObject*, PyObject*>>& parts, py::handle owner,
                         const char* name) {
            PyObject* dict = ns(owner);
            PyObject* key = PyUnicode_InternFromString(name);
            if (!key) velmora::throw_current();
            PyObject* value = PyDict_GetItemWithError(dict, key);
            if (!value) {
                if (!PyErr_Occurred()) PyErr_SetString(PyExc_AttributeError, name);
                velmora::throw_current();
            }
            Py_INCREF(dict);
            Py_INCREF(value);
            parts.emplace_back(dict, key, value);
        };
        py::module_ encoder = py::module_::import("json.encoder");
        py::module_ decoder = py::module_::import("json.decoder");
        py::module_ scanner = py::module_::import("json.scanner");
        py::handle jmod(json);
        loaded.dumps = keep(jmod.attr("dumps"));
        loaded.loads = keep(jmod.attr("loads"));
        loaded.partial_type = keep(py::module_::import("functools").attr("partial"));
        loaded.ndarray = reinterpret_cast<PyTypeObject*>(keep(py::handle(numpy).attr("ndarray")));
        loaded.float64 = reinterpret_cast<PyTypeObject*>(keep(py::handle(numpy).attr("float64")));
        loaded.complex128 = reinterpret_cast<PyTypeObject*>(keep(py::handle(numpy).attr("complex128")));
        loaded.constants = keep(decoder.attr("_CONSTANTS"));
        if (!PyDict_CheckExact(loaded.constants)) return;
        py::object enc_cls = jmod.attr("JSONEncoder"), dec_cls = jmod.attr("JSONDecoder");
        for (const char* n : {"JSONEncoder"}) piece(loaded.writer_parts, jmod, n);
        for (const char* n : {"encode_basestring_ascii", "encode_basestring", "_make_iterencode", "c_make_encoder",
                              "INFINITY"})
            piece(loaded.writer_parts, encoder, n);
        for (const char* n : {"__init__", "encode", "iterencode", "default"}) piece(loaded.writer_parts, enc_cls, n);
        for (const char* n : {"JSONDecoder", "JSONDecodeError"}) piece(loaded.reader_parts, jmod, n);
        for (const char* n : {"scanner", "_CONSTANTS"}) piece(loaded.reader_parts, decoder, n);
        for (const char* n : {"__init__", "decode", "raw_decode"}) piece(loaded.reader_parts, dec_cls, n);
        for (const char* n : {"make_scanner", "c_make_scanner"}) piece(loaded.reader_parts, scanner, n);
        loaded.direct = true;
    } catch (py::error_already_set& e) {
        if (!velmora::is_exception_family(e)) throw;
        loaded.direct = false;
    }
}

// ---------------------------------------------------------------------------------------------
// Docstrings, in the order the init registers the functions

const char* const json_default_doc =
    "json_default($module, /, obj)\n--\n\n"
    "The JSON writer's fallback for a value that JSON has no form for: `obj` is the value the writer\n"
    "met. A complex number becomes {\"real\": real part, \"imag\": imaginary part}, a NumPy array its\n"
    "nested-list form (`tolist()`). `cfgsave` and the writer of `get_dumps_func` use it.\n\n"
    "Returns the value to write instead; any other object unchanged, which the writer then refuses\n"
    "with ValueError.";
const char* const json_hook_doc =
    "json_hook($module, /, dic)\n--\n\n"
    "The JSON reader's object hook: `dic` is an object just read, as a dictionary. One that has the\n"
    "member \"imag\" is read back as the complex number of its \"real\" and \"imag\" members (any other\n"
    "members are dropped). `cfgload` and the reader of `get_loads_func` use it.\n\n"
    "Returns that complex number, or `dic` itself.";
const char* const get_dumps_func_doc =
    "get_dumps_func($module, /, backend='json', **kw)\n--\n\n"
    "The writer of configuration files: `json.dumps` with the settings indent=2, sort_keys=False and\n"
    "default=json_default, which the keywords `kw` replace or add to (any option of `json.dumps`, such\n"
    "as indent=4). `backend` names the file format; \"json\" is the only one.\n\n"
    "Returns a functools.partial of `json.dumps`: writer(config) answers the JSON text. Raises\n"
    "Exception \"<backend> is not support!\" for any other backend.";
const char* const get_loads_func_doc =
    "get_loads_func($module, /, backend='json', **kw)\n--\n\n"
    "The reader of configuration files: `json.loads` with object_hook=json_hook, so that complex\n"
    "numbers come back as complex numbers. `backend` names the file format (\"json\" is the only one);\n"
    "the keywords `kw` are accepted and not used.\n\n"
    "Returns a functools.partial of `json.loads`: reader(text) answers the configuration. Raises\n"
    "Exception \"<backend> is not support!\" for any other backend.";
const char* const cfgload_doc =
    "cfgload($module, /, fname='config', contrains=None, mode='json', **kw)\n--\n\n"
    "Loads a configuration from the file that `fname`, a dot and `mode` name (\"config.json\" by\n"
    "default; a relative name is taken from the working directory): UTF-8 JSON text, read with\n"
    "`get_loads_func(mode, **kw)`, so complex numbers come back as complex numbers and arrays as\n"
    "lists; the keywords `kw` go to it. With `contrains` (a list of constraint items (dependency keys,\n"
    "function, target key or keys), or a function of the configuration that answers one) the derived\n"
    "values are brought up to date in the loaded configuration. Only a regular file is read.\n\n"
    "Returns the configuration, a dictionary. Raises the open's OSError (FileNotFoundError for a\n"
    "missing file, PermissionError for a FIFO or a device), the JSON reader's ValueError for a\n"
    "malformed file, and Exception \"<mode> is not support!\" for a mode other than \"json\".";
const char* const cfgsave_doc =
    "cfgsave($module, /, config, fname='config', contrains=None, mode='json', **kw)\n--\n\n"
    "Saves the configuration `config` (nested dictionaries of texts, numbers, booleans, None, lists,\n"
    "complex numbers and NumPy arrays) to the file that `fname`, a dot and `mode` name\n"
    "(\"config.json\" by default) as indented, ASCII-only JSON, made with `get_dumps_func(mode, **kw)`\n"
    "(`kw` are writer options, such as indent=4). With `contrains` (as for `cfgload`) the derived\n"
    "values are first brought up to date in `config` itself, which is then written. The text is made\n"
    "before the file is touched, and where the folder allows, a new file is renamed over the old one,\n"
    "so that a save that fails leaves the old file as it was.\n\n"
    "Returns None. Raises the writer's ValueError or TypeError for a value or key JSON cannot hold, the\n"
    "OSError of the folder or the file, and Exception \"<mode> is not support!\" for a mode other than\n"
    "\"json\".";
const char* const settingsIo_doc =
    "settingsIo($module, /, fname='config', contrains=None, mode='json', **kw)\n--\n\n"
    "Edits a configuration file in a with-block: `with settingsIo(fname) as config:` loads the file\n"
    "with `cfgload(fname, contrains, mode, **kw)` and hands the block the configuration; when the block\n"
    "ends normally, that same object is saved back with `cfgsave(config, fname, contrains, mode,\n"
    "**kw)`, and when the block raises, nothing is saved. `fname`, `contrains`, `mode` and `kw` are as\n"
    "for `cfgload`.\n\n"
    "Returns a context manager for one use; entering it answers the loaded configuration.";


}  // namespace

VELMORA_MODULE(_settingsio, m) {
    m.doc() = "JSON configuration files: configurations saved as indented ASCII JSON and loaded back, "
              "optionally brought up to date with constraint items.";
    default_fname = PyUnicode_InternFromString("config");
    default_mode = PyUnicode_InternFromString("json");
    if (!default_fname || !default_mode) velmora::throw_current();

    m.attr("contextmanager") = velmora::import_from(m, "contextlib", "contextmanager");
    py::module_ numpy = py::module_::import("numpy");
    m.attr("np") = numpy;
    py::module_ json = py::module_::import("json");
    m.attr("json") = json;
    m.attr("functools") = py::module_::import("functools");
    m.attr("ConsManager") = velmora::import_from(m, "._syncstore", "ConsManager");

    velmora::def<json_default>(m, "json_default", json_default_doc);
    velmora::def<json_hook>(m, "json_hook", json_hook_doc);
    velmora::def<get_dumps_func>(m, "get_dumps_func", get_dumps_func_doc);
    velmora::def<get_loads_func>(m, "get_loads_func", get_loads_func_doc);
    velmora::def<cfgload>(m, "cfgload", cfgload_doc);
    velmora::def<cfgsave>(m, "cfgsave", cfgsave_doc);
    velmora::def<settingsIo>(m, "settingsIo", settingsIo_doc);

    loaded.os_path = py::object(py::module_::import("os").attr("path")).release().ptr();
    loaded.numpy = numpy.ptr();
    loaded.json_default = py::object(m.attr("json_default")).release().ptr();  // kept for good
    loaded.json_hook = py::object(m.attr("json_hook")).release().ptr();
    find_json_pieces(json.ptr(), numpy.ptr());
}
