// Nested and flat dictionaries: flattening a tree of dictionaries into joined keys, restoring it,
// and checking a dictionary against a template.
//
// Every operation has two roads. The general one does literally what the operation is defined to
// do, through the interpreter's protocols (items(), `+`, split(), setdefault(), update()), so any
// mapping and any key type behave as they would in plain Python. The fast one handles the common
// case of exact dicts with exact str keys and separator directly on the dictionaries; it runs no
// code of the caller's, and it hands over to the general road (from scratch) whenever it meets
// anything else, so both roads always give the same result and the same error.
#include <velmora/velmora.hpp>

#include <climits>
#include <cstring>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

using namespace velmora::shorthand;

struct Names {
    Name items{"items"}, keys{"keys"}, split{"split"}, setdefault{"setdefault"}, update{"update"};
};
const Names& names() { return velmora::once<Names>(); }

velmora::Original own_flatten("flatten_dict");  // to tell this module's flatten_dict from a replacement
PyObject* default_symbol = nullptr;
PyObject* default_level = nullptr;
PyObject* zero = nullptr;
PyObject* one = nullptr;
PyObject* minus_one = nullptr;
PyObject* all_but_last = nullptr;  // slice(None, -1)

// Iterates an exact dict as its items() view would, failing the same way when the dict changes
// size underneath. Entries are held while the body runs.
template <class Body>
void for_dict_entries(PyObject* d, Body&& body) {
    const Py_ssize_t size = PyDict_GET_SIZE(d);
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(d, &pos, &k, &v)) {
        py::object key = borrow(k), value = borrow(v);
        body(k, v);
        if (PyDict_GET_SIZE(d) != size) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
            velmora::throw_current();
        }
    }
}

// ---------------------------------------------------------------------------------------------
// flatten_dict

py::object flatten(PyObject* module, PyObject* d, PyObject* symbol, PyObject* level);

// a + b + c for exact str operands, in one allocation.
PyObject* join3(PyObject* a, PyObject* b, PyObject* c) {
    const Py_ssize_t la = PyUnicode_GET_LENGTH(a), lb = PyUnicode_GET_LENGTH(b), lc = PyUnicode_GET_LENGTH(c);
    Py_UCS4 maxchar = PyUnicode_MAX_CHAR_VALUE(a);
    if (PyUnicode_MAX_CHAR_VALUE(b) > maxchar) maxchar = PyUnicode_MAX_CHAR_VALUE(b);
    if (PyUnicode_MAX_CHAR_VALUE(c) > maxchar) maxchar = PyUnicode_MAX_CHAR_VALUE(c);
    PyObject* out = PyUnicode_New(la + lb + lc, maxchar);
    if (!out) return nullptr;
    if (PyUnicode_CopyCharacters(out, 0, a, 0, la) < 0 || PyUnicode_CopyCharacters(out, la, b, 0, lb) < 0 ||
        PyUnicode_CopyCharacters(out, la + lb, c, 0, lc) < 0) {
        Py_DECREF(out);
        return nullptr;
    }
    return out;
}

// The fast road: the flat entries of an exact dict whose branches are exact dicts with exact str
// keys, gathered in depth-first order (keys are built once, from the whole path). Answers false,
// having run no outside code, when the input needs the general road.
struct FlatEntry {
    py::object key, value;
};

bool gather_flat(PyObject* d, PyObject* prefix, long long level, PyObject* symbol, std::vector<FlatEntry>& out) {
    velmora::RecursionGuard guard(" while flattening a dictionary");
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(d, &pos, &k, &v)) {
        if (PyDict_Check(v)) {
            if (!PyDict_CheckExact(v)) return false;  // its emptiness and items() are its own
            if (PyDict_GET_SIZE(v) > 0 && level > 0) {
                if (!PyUnicode_CheckExact(k)) return false;
                py::object sub = steal(prefix ? join3(prefix, k, symbol) : PyUnicode_Concat(k, symbol));
                if (!gather_flat(v, sub.ptr(), level - 1, symbol, out)) return false;
                continue;
            }
        }
        if (!prefix) {
            out.push_back({borrow(k), borrow(v)});
        } else {
            if (!PyUnicode_CheckExact(k)) return false;
            out.push_back({steal(PyUnicode_Concat(prefix, k)), borrow(v)});
        }
    }
    return true;
}

// The general road, as the operation is defined: items(), branch test, `level > 0`, the
// recursive call through the module's flatten_dict, and `key + symbol + sub_key`.
py::object flatten_general(PyObject* module, PyObject* d, PyObject* symbol, PyObject* level,
                           const py::object& flatten_fn) {
    const bool own = own_flatten.is(flatten_fn);
    py::object result = steal(PyDict_New());
    velmora::for_items(d, [&](py::handle key, py::handle value) {
        PyObject *k = key.ptr(), *v = value.ptr();
        bool branch = PyDict_Check(v) && (PyDict_CheckExact(v) ? PyDict_GET_SIZE(v) > 0 : velmora::truthy(v));
        if (branch) {
            py::object more = steal(PyObject_RichCompare(level, zero, Py_GT));
            branch = velmora::truthy(more.ptr());
        }
        if (!branch) {
            set_item(result.ptr(), k, v);
            return;
        }
        py::object sub_level = steal(PyNumber_Subtract(level, one));
        py::object flat;
        if (own) {
            velmora::RecursionGuard guard(" while flattening a dictionary");
            flat = flatten(module, v, symbol, sub_level.ptr());
        } else {
            flat = flatten_fn(borrow(v), borrow(symbol), sub_level);
        }
        auto put = [&](PyObject* sk, PyObject* sv) {
            py::object head = steal(PyNumber_Add(k, symbol));
            py::object joined = steal(PyNumber_Add(head.ptr(), sk));
            set_item(result.ptr(), joined.ptr(), sv);
        };
        if (own) for_dict_entries(flat.ptr(), put);  // a fresh dict of our own
        else velmora::for_items(flat, [&](py::handle sk, py::handle sv) { put(sk.ptr(), sv.ptr()); });
    });
    return result;
}

py::object flatten(PyObject* module, PyObject* d, PyObject* symbol, PyObject* level) {
    py::object flatten_fn = own_flatten.current(module);
    if (own_flatten.is(flatten_fn) && PyDict_CheckExact(d) && PyUnicode_CheckExact(symbol) && PyLong_CheckExact(level)) {
        int overflow = 0;
        long long depth = PyLong_AsLongLongAndOverflow(level, &overflow);
        if (depth == -1 && PyErr_Occurred()) velmora::throw_current();
        if (overflow) depth = overflow > 0 ? LLONG_MAX : -1;
        std::vector<FlatEntry> entries;
        entries.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(d)));
        if (gather_flat(d, nullptr, depth, symbol, entries)) {
            py::object result = steal(velmora::compat::dict_presized(static_cast<Py_ssize_t>(entries.size())));
            for (auto& e : entries) set_item(result.ptr(), e.key.ptr(), e.value.ptr());
            return result;
        }
    }
    return flatten_general(module, d, symbol, level, flatten_fn);
}

py::object flatten_dict(const Call& call) {
    static const Signature<3> sig{"flatten_dict", {"d", "symbol", "level"}, 1};
    auto a = call.parse(sig);
    return flatten(call.self, a[0].ptr(), a[1] ? a[1].ptr() : default_symbol, a[2] ? a[2].ptr() : default_level);
}

// ---------------------------------------------------------------------------------------------
// restore_dict

// `cur.setdefault(part, {})`.
py::object descend(PyObject* cur, PyObject* part) {
    if (PyDict_CheckExact(cur)) {
        PyObject* next = PyDict_GetItemWithError(cur, part);
        if (next) return borrow(next);
        if (PyErr_Occurred()) velmora::throw_current();
        py::object fresh = steal(PyDict_New());
        set_item(cur, part, fresh.ptr());
        return fresh;
    }
    py::object method = steal(PyObject_GetAttr(cur, names().setdefault.ptr()));
    py::object fresh = steal(PyDict_New());
    return method(borrow(part), fresh);
}

// `cur.update({last: value})`; `last` is asked for only once update() has been found.
template <class Last>
void update_one(PyObject* cur, Last&& last, PyObject* value) {
    if (PyDict_CheckExact(cur)) {
        py::object key = last();
        set_item(cur, key.ptr(), value);
        return;
    }
    py::object method = steal(PyObject_GetAttr(cur, names().update.ptr()));
    py::object key = last();
    py::object entry = steal(PyDict_New());
    set_item(entry.ptr(), key.ptr(), value);
    method(entry);
}

// A vector whose first N elements live inline: most walks are a few levels deep.
template <class T, std::size_t N>
class SmallVector {
public:
    std::size_t size() const { return size_; }
    T& operator[](std::size_t i) { return i < N ? inline_[i] : more_[i - N]; }
    void push_back(const T& v) {
        if (size_ < N) inline_[size_] = v;
        else more_.push_back(v);
        ++size_;
    }
    void resize(std::size_t n) {  // shrinks only
        if (n < size_) {
            more_.resize(n > N ? n - N : 0);
            size_ = n;
        }
    }
    void clear() { resize(0); }

private:
    T inline_[N];
    std::vector<T> more_;
    std::size_t size_ = 0;
};

// Restores into one result dictionary, key after key. Keys often share their leading parts with
// the key before them ('a.b.x', 'a.b.y'): the walk remembers the dictionaries the previous key
// passed through and starts the next key from the deepest one it shares. Only dictionaries this
// call made are remembered: they form a tree that nothing else can reach, so the only change a
// key makes to them (its final entry) never alters a remembered step. A dictionary reached in
// that tree is one made here unless it is a value of the caller's that a final entry put there;
// those are noted as they are put.
class Restorer {
public:
    Restorer(PyObject* symbol) : symbol_(symbol), result_(steal(PyDict_New())) {
        fast_symbol_ = PyUnicode_CheckExact(symbol) && PyUnicode_GET_LENGTH(symbol) > 0;
        if (fast_symbol_) {
            symlen_ = PyUnicode_GET_LENGTH(symbol);
            symch_ = PyUnicode_READ_CHAR(symbol, 0);
        }
    }

    void add(PyObject* key, PyObject* value) {
        if (fast_symbol_ && PyUnicode_CheckExact(key)) add_text(key, value);
        else add_general(key, value);
    }

    py::object result() { return result_; }

private:
    struct Step {
        Py_ssize_t end;  // offset just past the part and its separator
        PyObject* dict;  // where the part leads: a dictionary made by this call
    };

    Py_ssize_t find(PyObject* key, Py_ssize_t from, Py_ssize_t len) const {
        if (symlen_ == 1) {
            const int kind = PyUnicode_KIND(key);
            const void* data = PyUnicode_DATA(key);
            if (kind == PyUnicode_1BYTE_KIND) {  // parts are short: a plain loop beats memchr
                auto* p = static_cast<const Py_UCS1*>(data);
                for (Py_ssize_t i = from; i < len; ++i)
                    if (p[i] == symch_) return i;
                return -1;
            }
            for (Py_ssize_t i = from; i < len; ++i)
                if (PyUnicode_READ(kind, data, i) == symch_) return i;
            return -1;
        }
        Py_ssize_t at = PyUnicode_Find(key, symbol_, from, len, 1);
        if (at == -2) velmora::throw_current();
        return at;
    }

    // Whether `found`, an entry of a dictionary made here, is a dictionary made here too.
    bool made_here(PyObject* found) const {
        return PyDict_CheckExact(found) && (callers_.empty() || callers_.count(found) == 0);
    }

    void put_last(PyObject* cur, py::object last, PyObject* value, bool made) {
        if (made && PyDict_CheckExact(value)) callers_.insert(value);
        update_one(cur, [&] { return std::move(last); }, value);
    }

    void add_text(PyObject* key, PyObject* value) {
        const Py_ssize_t len = PyUnicode_GET_LENGTH(key);
        PyObject* cur = result_.ptr();
        Py_ssize_t pos = 0;
        std::size_t shared = 0;
        if (previous_ && PyUnicode_KIND(previous_.ptr()) == PyUnicode_KIND(key)) {
            const int kind = PyUnicode_KIND(key);
            auto* a = static_cast<const char*>(PyUnicode_DATA(key));
            auto* b = static_cast<const char*>(PyUnicode_DATA(previous_.ptr()));
            for (; shared < path_.size(); ++shared) {
                const Py_ssize_t end = path_[shared].end;
                if (end > len || std::memcmp(a + pos * kind, b + pos * kind, (end - pos) * kind) != 0) break;
                pos = end;
                cur = path_[shared].dict;
            }
        }
        path_.resize(shared);
        bool chain = true;  // every dictionary so far was made here; `cur` too
        py::object held;    // keeps a dictionary of the caller's alive while walking through it
        bool fresh = false;  // `cur` was made by this key, so it is still empty
        for (Py_ssize_t at; (at = find(key, pos, len)) >= 0;) {
            py::object part = steal(PyUnicode_Substring(key, pos, at));
            py::object next;
            PyObject* found = nullptr;
            if (!PyDict_CheckExact(cur)) {
                next = descend(cur, part.ptr());
                fresh = false;
            } else if (!fresh && (found = PyDict_GetItemWithError(cur, part.ptr()))) {
                next = borrow(found);
            } else {
                if (PyErr_Occurred()) velmora::throw_current();
                next = steal(PyDict_New());
                set_item(cur, part.ptr(), next.ptr());
                fresh = true;
            }
            pos = at + symlen_;
            chain = chain && (fresh || made_here(next.ptr()));
            if (chain) path_.push_back({pos, next.ptr()});
            held = next;
            cur = next.ptr();
        }
        put_last(cur, steal(PyUnicode_Substring(key, pos, len)), value, chain);
        previous_ = borrow(key);
    }

    // `parts = key.split(symbol)`, a walk over `parts[:-1]` and an update with `parts[-1]`. The
    // walk goes over a copy of its own: caller code run meanwhile (a part's __hash__ or __eq__,
    // setdefault, update) may change or free the list split() answered.
    void add_general(PyObject* key, PyObject* value) {
        // Outside code runs from here on (split, setdefault, update): forget the remembered walk.
        previous_ = py::object();
        path_.clear();
        py::object parts = steal(PyObject_CallMethodOneArg(key, names().split.ptr(), symbol_));
        py::object head = steal(PyObject_GetItem(parts.ptr(), all_but_last));
        py::object walk = PyTuple_CheckExact(head.ptr()) ? head : velmora::snapshot(head);
        const Py_ssize_t n = PyTuple_GET_SIZE(walk.ptr());
        py::object cur = result_;
        bool chain = true;
        for (Py_ssize_t i = 0; i < n; ++i) {
            cur = descend(cur.ptr(), PyTuple_GET_ITEM(walk.ptr(), i));
            chain = chain && made_here(cur.ptr());
        }
        if (chain && PyDict_CheckExact(value)) callers_.insert(value);
        update_one(cur.ptr(), [&] { return steal(PyObject_GetItem(parts.ptr(), minus_one)); }, value);
    }

    PyObject* symbol_;
    bool fast_symbol_ = false;
    Py_ssize_t symlen_ = 0;
    Py_UCS4 symch_ = 0;
    py::object result_;
    py::object previous_;
    SmallVector<Step, 16> path_;
    std::unordered_set<PyObject*> callers_;  // the caller's dictionaries put into ones made here
};

py::object restore_dict(const Call& call) {
    static const Signature<2> sig{"restore_dict", {"d", "symbol"}, 1};
    auto a = call.parse(sig);
    PyObject* d = a[0].ptr();
    Restorer restorer(a[1] ? a[1].ptr() : default_symbol);
    if (PyDict_CheckExact(d)) for_dict_entries(d, [&](PyObject* k, PyObject* v) { restorer.add(k, v); });
    else velmora::for_items(d, [&](py::handle k, py::handle v) { restorer.add(k.ptr(), v.ptr()); });
    return restorer.result();
}

// ---------------------------------------------------------------------------------------------
// check_dict_template

py::object check_dict_template(const Call& call) {
    static const Signature<2> sig{"check_dict_template", {"d", "template"}};
    auto a = call.parse(sig);
    py::object flat, wanted;
    py::object flatten_fn = own_flatten.current(call.self);
    if (own_flatten.is(flatten_fn)) {
        flat = flatten(call.self, a[0].ptr(), default_symbol, default_level);
        wanted = flatten(call.self, a[1].ptr(), default_symbol, default_level);
    } else {
        flat = flatten_fn(a[0]);
        wanted = flatten_fn(a[1]);
    }
    if (PyDict_CheckExact(flat.ptr()) && PyDict_CheckExact(wanted.ptr())) {
        // What `flat.keys() >= wanted.keys()` does: every key of `wanted`, through the dict's own
        // iterator, looked up in `flat`. Each key is held while it is looked up, since the keys'
        // __eq__ may change `wanted` (a replaced flatten_dict can answer the caller's own dict).
        if (PyDict_GET_SIZE(flat.ptr()) < PyDict_GET_SIZE(wanted.ptr())) return py::bool_(false);
        py::object keys = steal(PyObject_GetIter(wanted.ptr()));
        while (PyObject* k = PyIter_Next(keys.ptr())) {
            py::object key = steal(k);
            if (!velmora::check(PyDict_Contains(flat.ptr(), k))) return py::bool_(false);
        }
        if (PyErr_Occurred()) velmora::throw_current();
        return py::bool_(true);
    }
    py::object mine = steal(PyObject_CallMethodNoArgs(flat.ptr(), names().keys.ptr()));
    py::object theirs = steal(PyObject_CallMethodNoArgs(wanted.ptr(), names().keys.ptr()));
    return steal(PyObject_RichCompare(mine.ptr(), theirs.ptr(), Py_GE));
}

}  // namespace

VELMORA_MODULE(_nesttools, m) {
    m.doc() = "Nested dictionaries flattened to joined keys, restored, and checked against a template.";
    default_symbol = PyUnicode_InternFromString(".");
    default_level = PyLong_FromLong(100);
    zero = PyLong_FromLong(0);
    one = PyLong_FromLong(1);
    minus_one = PyLong_FromLong(-1);
    all_but_last = minus_one ? PySlice_New(nullptr, minus_one, nullptr) : nullptr;
    if (!default_symbol || !default_level || !zero || !one || !minus_one || !all_but_last) velmora::throw_current();

    velmora::set_all(m, {"flatten_dict", "restore_dict"});
    velmora::def<flatten_dict>(m, "flatten_dict",
                               "flatten_dict($module, /, d, symbol='.', level=100)\n--\n\n"
                               "将多层字典压平为一层\n"
                               "\n"
                               "Parameters:\n"
                               "    d: 待压平的字典\n"
                               "    symbol: 压平所用的连接符号\n"
                               "    level: 压平字典的级数，0为不做操作，默认100级\n"
                               "Return:\n"
                               "    压平后的字典");
    own_flatten.remember(m);
    velmora::def<restore_dict>(m, "restore_dict",
                               "restore_dict($module, /, d, symbol='.')\n--\n\n"
                               "上面 flatten_dict 函数的逆过程，将压平的字典还原");
    velmora::def<check_dict_template>(m, "check_dict_template",
                                      "check_dict_template($module, /, d, template)\n--\n\n"
                                      "检查字典d是否包含模板字典template中所有的关键字");
}
