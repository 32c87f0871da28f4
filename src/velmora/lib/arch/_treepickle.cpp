// The pickle of an exported configuration tree, written in one pass: what a compile request carries to its
// worker at every step. Levels (the export's read-only dictionaries and lists) load as plain dictionaries and
// lists; texts, exact integers and floats, True, False and None are written here; any other value is handed
// to the caller's `atom`, which answers its pickle (without protocol mark and stop) or raises. The pickle has
// neither frames nor memo, as the interpreter's pickler writes one in its fast mode at protocol 3.
#include <velmora/velmora.hpp>

#include <cstdint>
#include <string>

namespace {

using namespace velmora::shorthand;

class Writer {
public:
    Writer(PyTypeObject* dict_type, PyTypeObject* list_type, PyObject* atom)
        : dict_type_(dict_type), list_type_(list_type), atom_(atom) {
        out_.reserve(4096);
        out_.append("\x80\x03", 2);  // protocol 3
    }

    void value(PyObject* v) {
        PyTypeObject* kind = Py_TYPE(v);
        if (kind == dict_type_) return level_dict(v);
        if (kind == list_type_) return level_list(v);
        if (v == Py_None) return op('N');
        if (v == Py_True) return op('\x88');
        if (v == Py_False) return op('\x89');
        if (kind == &PyUnicode_Type) return text(v);
        if (kind == &PyFloat_Type) return number(PyFloat_AS_DOUBLE(v));
        if (kind == &PyLong_Type && integer(v)) return;
        other(v);
    }

    py::bytes result() {
        out_.push_back('.');
        return py::bytes(out_);
    }

private:
    void op(char c) { out_.push_back(c); }

    void le32(std::uint32_t n) {
        for (int i = 0; i < 4; ++i) out_.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    }

    void text(PyObject* v) {
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(v, &size);  // the text's own UTF-8, kept by it
        py::object encoded;
        if (!data) {
            // A lone surrogate: written as the pickler writes it.
            if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) velmora::throw_current();
            PyErr_Clear();
            encoded = velmora::steal(PyUnicode_AsEncodedString(v, "utf-8", "surrogatepass"));
            data = PyBytes_AS_STRING(encoded.ptr());
            size = PyBytes_GET_SIZE(encoded.ptr());
        }
        if (size > 0xffffffffLL) return other(v);
        op('X');
        le32(static_cast<std::uint32_t>(size));
        out_.append(data, static_cast<std::size_t>(size));
    }

    void number(double x) {
        unsigned char packed[8];
        if (PyFloat_Pack8(x, reinterpret_cast<char*>(packed), 0) < 0) velmora::throw_current();  // big-endian
        op('G');
        out_.append(reinterpret_cast<const char*>(packed), 8);
    }

    // An integer of 32 bits as the pickler writes it; false for a larger one (the caller's `atom` writes it).
    bool integer(PyObject* v) {
        int overflow = 0;
        const long long n = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (n == -1 && PyErr_Occurred()) velmora::throw_current();
        if (overflow || n < INT32_MIN || n > INT32_MAX) return false;
        if (n >= 0 && n < 0x100) {
            op('K');
            out_.push_back(static_cast<char>(n));
        } else if (n >= 0 && n < 0x10000) {
            op('M');
            out_.push_back(static_cast<char>(n & 0xff));
            out_.push_back(static_cast<char>((n >> 8) & 0xff));
        } else {
            op('J');
            le32(static_cast<std::uint32_t>(static_cast<std::int32_t>(n)));
        }
        return true;
    }

    void other(PyObject* v) {
        py::object pickled = velmora::steal(PyObject_CallOneArg(atom_, v));
        if (!PyBytes_Check(pickled.ptr())) {
            velmora::raise(PyExc_TypeError,
                           std::string("atom() must answer bytes, not ") + Py_TYPE(pickled.ptr())->tp_name);
        }
        out_.append(PyBytes_AS_STRING(pickled.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(pickled.ptr())));
    }

    // Items in batches of a thousand, as the pickler writes them; a level of one item by its own opcode.
    static constexpr Py_ssize_t batch = 1000;

    void level_dict(PyObject* node) {
        velmora::RecursionGuard guard(" while pickling a configuration tree");
        op('}');
        const Py_ssize_t size = PyDict_GET_SIZE(node);
        if (size == 0) return;
        Py_ssize_t pos = 0;
        PyObject *key, *item;
        // Owned while `atom` may run: it is the caller's code.
        auto pair = [&] {
            py::object k = velmora::borrow(key), v = velmora::borrow(item);
            value(k.ptr());
            value(v.ptr());
            if (PyDict_GET_SIZE(node) != size) {
                velmora::raise(PyExc_RuntimeError, "dictionary changed size during iteration");
            }
        };
        if (size == 1) {
            PyDict_Next(node, &pos, &key, &item);
            pair();
            return op('s');
        }
        Py_ssize_t in_batch = 0;
        do {
            in_batch = 0;
            op('(');
            while (PyDict_Next(node, &pos, &key, &item)) {
                pair();
                if (++in_batch == batch) break;
            }
            op('u');
        } while (in_batch == batch);
    }

    void level_list(PyObject* node) {
        velmora::RecursionGuard guard(" while pickling a configuration tree");
        op(']');
        auto item = [&](Py_ssize_t i) {
            if (i >= PyList_GET_SIZE(node)) velmora::raise(PyExc_RuntimeError, "list changed size during pickling");
            py::object owned = velmora::borrow(PyList_GET_ITEM(node, i));
            value(owned.ptr());
        };
        const Py_ssize_t size = PyList_GET_SIZE(node);
        if (size == 0) return;
        if (size == 1) {
            item(0);
            return op('a');
        }
        Py_ssize_t done = 0;
        do {
            op('(');
            for (Py_ssize_t in_batch = 0; done < size && in_batch < batch; ++in_batch) item(done++);
            op('e');
        } while (done < size);
    }

    PyTypeObject* dict_type_;
    PyTypeObject* list_type_;
    PyObject* atom_;
    std::string out_;
};

// tree_pickle(tree, dict_type, list_type, atom)
py::object tree_pickle(const Call& call) {
    static const Signature<4> sig{"tree_pickle", {"tree", "dict_type", "list_type", "atom"}};
    auto a = call.parse(sig);
    velmora::check_type(a[1], &PyType_Type, "dict_type");
    velmora::check_type(a[2], &PyType_Type, "list_type");
    auto* dict_type = reinterpret_cast<PyTypeObject*>(a[1].ptr());
    auto* list_type = reinterpret_cast<PyTypeObject*>(a[2].ptr());
    if (!PyType_IsSubtype(dict_type, &PyDict_Type)) {
        velmora::raise(PyExc_TypeError, std::string("dict_type must be a subclass of dict, not ") + dict_type->tp_name);
    }
    if (!PyType_IsSubtype(list_type, &PyList_Type)) {
        velmora::raise(PyExc_TypeError, std::string("list_type must be a subclass of list, not ") + list_type->tp_name);
    }
    if (!PyCallable_Check(a[3].ptr())) velmora::raise(PyExc_TypeError, "atom must be callable");
    Writer writer(dict_type, list_type, a[3].ptr());
    writer.value(a[0].ptr());
    return writer.result();
}

}  // namespace

VELMORA_MODULE(_treepickle, m) {
    m.doc() = "The pickle of an exported configuration tree, written in one pass.";
    velmora::set_all(m, {"tree_pickle"});
    velmora::def<tree_pickle>(
        m, "tree_pickle",
        "tree_pickle(tree, dict_type, list_type, atom)\n--\n\n"
        "A protocol 3 pickle of `tree` with neither frames nor memo: every `dict_type` and `list_type` in it "
        "(exactly those types) loads as a plain dict or list, texts, integers of 32 bits, floats, True, False "
        "and None are written as the interpreter's pickler writes them, and any other value as `atom(value)` "
        "answers: its pickle without protocol mark and stop, or an exception, which is raised.");
}
