// Attribute trees: a nested configuration dictionary as a tree of objects whose levels are reached as
// attributes or by dotted keys, and the constrained tree that recomputes derived keys through its
// blinker signal whenever a key it depends on is written through it.
//
// Both classes are ordinary Python classes; a level's data is the level's own `__dict__`. Their
// methods reach each other through the instance (`self.get`, `v.todict()`) and the module's globals
// (`attrtree`, `is_equal`) at call time, as methods written in Python do. While those are this
// module's own, the C++ bodies are called directly: nested levels are made without going through
// the class call, and a plain level's `todict` is walked here.
#include <velmora/velmora.hpp>

#include <utility>

#include "holders.hpp"
#include "keylevels.hpp"
#include "signalsend.hpp"

namespace {

using namespace velmora::shorthand;
using namespace velmora::tools;

// The `_cons_attrtree__` names are spelled out in their mangled form: Python rewrites
// `self.__attrtree_instance` inside a class body, but a lookup made from C++ gets no such
// rewriting. Code outside the class finds the attributes under these same names.
struct Names {
    Name attrtree{"attrtree"}, is_equal{"is_equal"}, Signal{"Signal"}, log{"log"}, _subscrib{"_subscrib"};
    Name dict{"dict"}, zip{"zip"}, dunder_dict{"__dict__"}, init{"__init__"}, new_{"__new__"};
    Name keys{"keys"}, values{"values"}, items{"items"}, todict{"todict"}, get{"get"}, set{"set"};
    Name update{"update"}, split{"split"}, check{"check"}, splitsymbol{"splitsymbol"}, warning{"warning"};
    Name inner{"_cons_attrtree__attrtree_instance"}, init_cons{"_cons_attrtree__init_cons"}, init_kw{"init"};
    Name sig{"sig"}, constrains{"constrains"}, subscribers{"subscribers"}, connect{"connect"}, sender{"sender"};
    Name keyword_head{"关键词 "}, keyword_tail{" 不存在!"};
};
const Names& names() { return velmora::once<Names>(); }

velmora::Original own_attrtree("attrtree");  // the module's class, to tell it from a replacement
SignalSender signals;
KeyLevels& key_levels = *new KeyLevels;  // kept for the life of the process

// The classes' own functions, to tell them from overrides (kept for the life of the process): attrtree's,
// cons_attrtree's, and object.__new__ as the class finds it.
struct Own {
    PyObject *init = nullptr, *todict = nullptr, *get = nullptr, *set = nullptr;
    PyObject *holder_get = nullptr, *holder_set = nullptr, *holder_update = nullptr;
    PyObject* object_new = nullptr;
};
Own own;

PyObject* shared_default = nullptr;  // the one empty list that cons_attrtree's `constrains` defaults to
PyObject* default_symbol = nullptr;  // "."
PyObject* empty_tuple = nullptr;
PyObject* minus_one = nullptr;

// The instance's own attribute dictionary (made if it has none yet).
py::object own_dict(py::handle obj) { return steal(PyObject_GenericGetDict(obj.ptr(), nullptr)); }

// Whether `cls(...)` would run object.__new__ and then this module's attrtree.__init__.
bool plain_construction(py::handle cls) {
    // The metaclass must be exactly `type`, since another one could define its own `__call__`. The
    // two lookups follow the method resolution order and compare by identity, so a subclass's own
    // `__init__` or one patched onto the class gives false, and the caller then uses the ordinary
    // class call.
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    return PyType_Check(cls.ptr()) && Py_TYPE(cls.ptr()) == &PyType_Type &&
           velmora::compat::type_lookup(type, names().init.ptr()) == own.init &&
           velmora::compat::type_lookup(type, names().new_.ptr()) == own.object_new;
}

bool is_tree(PyObject* module, py::handle v) { return is_instance(v, global(module, names().attrtree)); }

// ---------------------------------------------------------------------------------------------
// attrtree

void init_impl(PyObject* module, py::handle self, py::handle d);

// `attrtree(v)` through the module's global.
py::object make_tree(PyObject* module, py::handle v) {
    py::object cls = global(module, names().attrtree);
    // A replaced `attrtree` or a changed constructor is honoured by really calling the class; only
    // the untouched class takes the short way below.
    if (!own_attrtree.is(cls) || !plain_construction(cls)) return cls(v);
    py::object obj = steal(PyBaseObject_Type.tp_new(reinterpret_cast<PyTypeObject*>(cls.ptr()), empty_tuple, nullptr));
    init_impl(module, obj, v);
    return obj;
}

void init_impl(PyObject* module, py::handle self, py::handle source) {
    // Nested dictionaries come back here through make_tree, one C++ frame set per level, so a
    // dictionary that contains itself would otherwise descend without end.
    velmora::RecursionGuard guard(" while making an attribute tree");
    py::object d = borrow(source);
    // A tree given as the source is first turned back into dictionaries, so the new tree gets
    // levels of its own; values that are not trees, such as lists, are still shared with the
    // source. The exact-dict test comes first to spare the common case an isinstance lookup.
    if (!PyDict_CheckExact(d.ptr()) && is_tree(module, d)) d = call_method(d, names().todict);
    // This behaves as a Python `assert`: with assertions switched off, a source that is not a
    // dictionary goes on to the last loop and has to offer `items()`.
    if (velmora::assertions_enabled() && !PyDict_Check(d.ptr())) {
        py::object text = steal(PyObject_Format(d.ptr(), nullptr));
        PyErr_SetObject(PyExc_AssertionError, steal(PyUnicode_FromFormat("not dict! %U", text.ptr())).ptr());
        velmora::throw_current();
    }
    if (PyDict_CheckExact(d.ptr()) && own_attrtree.is(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())))) {
        // The level's data is a copy of the source (its keys, in order) with every dictionary made a
        // tree; it becomes the new level's attribute dictionary, which holds nothing else yet.
        py::object data = steal(PyDict_Copy(d.ptr()));
        // Making a nested tree can run Python code, so the size is compared after each one.
        // Replacing the value of an existing key does not resize the dictionary, which is what
        // keeps PyDict_Next usable while the loop stores into it.
        const Py_ssize_t size = PyDict_GET_SIZE(data.ptr());
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(data.ptr(), &pos, &k, &v)) {
            // Dictionary subclasses count too, but only values that are dictionaries themselves:
            // from {"a": {"b": 1}, "c": [{"d": 2}]}, `a` becomes a tree while `c` stays the same
            // list holding a plain dictionary.
            if (!PyDict_Check(v)) continue;
            // PyDict_Next only lends its references; the key is held while code that might drop it
            // runs.
            py::object key = borrow(k);
            py::object tree = make_tree(module, v);
            if (PyDict_GET_SIZE(data.ptr()) != size) velmora::raise(PyExc_RuntimeError, "dictionary changed size during iteration");
            check(PyDict_SetItem(data.ptr(), k, tree.ptr()));
        }
        py::object existing = own_dict(self);
        if (PyDict_GET_SIZE(existing.ptr()) == 0) {
            check(PyObject_GenericSetDict(self.ptr(), data.ptr(), nullptr));
        } else {
            // Reached when `__init__` runs again on a level that already has data: the new keys
            // are laid over the old ones, and old keys absent from the source stay.
            check(PyDict_Update(existing.ptr(), data.ptr()));
        }
        return;
    }
    // The general path, for a subclass instance or a source that is not an exact dict. Here
    // `__dict__` is read as an attribute, because a subclass may supply its own.
    py::object data = attr(self, names().dunder_dict);
    auto put = [&](PyObject* k, PyObject* v) {
        py::object value = PyDict_Check(v) ? make_tree(module, v) : borrow(v);
        if (PyDict_CheckExact(data.ptr())) {
            check(PyDict_SetItem(data.ptr(), k, value.ptr()));
        } else {
            // A `__dict__` that is not an exact dict receives each pair through its own `update`,
            // so whatever that mapping does on writing still happens.
            py::dict pair;
            set_item(pair, k, value);
            call_method(data, names().update, pair);
        }
    };
    if (PyDict_CheckExact(d.ptr())) {
        const Py_ssize_t size = PyDict_GET_SIZE(d.ptr());
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(d.ptr(), &pos, &k, &v)) {
            // Unlike the copying path above, this walks the caller's own dictionary, which code
            // run by put could alter; both references are therefore held, and a changed size
            // raises as a Python loop would.
            py::object key = borrow(k), value = borrow(v);
            put(k, v);
            if (PyDict_GET_SIZE(d.ptr()) != size) velmora::raise(PyExc_RuntimeError, "dictionary changed size during iteration");
        }
        return;
    }
    // A dictionary subclass is read through its `items()`, so an override there decides what is
    // seen and in which order.
    py::object it = steal(PyObject_GetIter(velmora::call_method(d, names().items).ptr()));
    while (PyObject* item = PyIter_Next(it.ptr())) {
        py::object held = steal(item);
        auto [k, v] = velmora::unpack<2>(held);
        put(k.ptr(), v.ptr());
    }
    // PyIter_Next returns null both at the end and on an error, so the two can only be told apart
    // here.
    if (PyErr_Occurred()) velmora::throw_current();
}

py::object tree_init(const Method& m) {
    static const Signature<1> sig{"attrtree.__init__", {"d"}};
    auto a = m.parse(sig);
    init_impl(m.module, m.self, a[0]);
    return py::none();
}

py::object tree_getitem(const Method& m) {
    static const Signature<1> sig{"attrtree.__getitem__", {"key"}};
    auto a = m.parse(sig);
    // Going through the instance's `get` lets a subclass's version answer. With the module's own,
    // `tree["a.b"]` reads a dotted key, and a key that is not there gives None rather than a
    // KeyError.
    return call_method(m.self, names().get, a[0]);
}

py::object tree_setitem(const Method& m) {
    static const Signature<2> sig{"attrtree.__setitem__", {"key", "value"}};
    auto a = m.parse(sig);
    // No `check` is passed, so the default of the class's own `set` applies: attrtree writes
    // unconditionally, while cons_attrtree compares first and signals only a change.
    return call_method(m.self, names().set, a[0], a[1]);
}

py::object tree_keys(const Method& m) {
    static const Signature<0> sig{"attrtree.keys", {}};
    m.parse(sig);
    // With an ordinary `__dict__` this is a live view of one level: later writes show in it, and
    // nested levels appear as a single key, not as dotted ones.
    return velmora::call_method(attr(m.self, names().dunder_dict), names().keys);
}

py::object tree_values(const Method& m) {
    static const Signature<0> sig{"attrtree.values", {}};
    m.parse(sig);
    return velmora::call_method(attr(m.self, names().dunder_dict), names().values);
}

py::object tree_items(const Method& m) {
    static const Signature<0> sig{"attrtree.items", {}};
    m.parse(sig);
    return velmora::call_method(attr(m.self, names().dunder_dict), names().items);
}

// Values of these exact types are never trees: their class is their type.
bool plain_value(PyObject* v) {
    PyTypeObject* t = Py_TYPE(v);
    return t == &PyFloat_Type || t == &PyLong_Type || t == &PyUnicode_Type || t == &PyBool_Type ||
           v == Py_None || t == &PyList_Type || t == &PyTuple_Type || t == &PyDict_Type || t == &PyComplex_Type;
}

py::object todict_impl(PyObject* module, py::handle self) {
    // Each nested tree adds a recursion, and a tree assigned somewhere beneath itself would never
    // finish.
    velmora::RecursionGuard guard(" while converting an attribute tree");
    py::object cls = global(module, names().attrtree);
    const bool own_cls = own_attrtree.is(cls);
    auto* own_type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    py::object data = own_cls && Py_TYPE(self.ptr()) == own_type ? own_dict(self) : attr(self, names().dunder_dict);
    // The value a member gives: its tree's todict(), or the value itself; null for the value itself.
    auto converted = [&](PyObject* v) -> py::object {
        // Lists and tuples end here as well, so a tree kept inside a list stays a tree in the
        // result, and the list is the same object as in the tree.
        if (plain_value(v)) return py::object();
        // Only an exact attrtree whose `todict` is still this module's is walked directly. Other
        // trees, cons_attrtree among them, get the method call below so that their own version
        // runs.
        if (own_cls && Py_TYPE(v) == own_type && uses_own(v, names().todict, own.todict)) return todict_impl(module, v);
        if (is_instance(v, cls)) return call_method(v, names().todict);
        return py::object();
    };
    if (PyDict_CheckExact(data.ptr())) {
        // A copy of the level with every tree replaced by its dictionary: the same keys, in order.
        py::object out = steal(PyDict_Copy(data.ptr()));
        // The loop runs over the copy, but the size watched is that of the live level: a `todict`
        // called on a member could add or remove keys there, and iterating the level itself in
        // Python would report that.
        const Py_ssize_t size = PyDict_GET_SIZE(data.ptr());
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(out.ptr(), &pos, &k, &v)) {
            py::object value = converted(v);
            if (!value) continue;
            if (PyDict_GET_SIZE(data.ptr()) != size) velmora::raise(PyExc_RuntimeError, "dictionary changed size during iteration");
            check(PyDict_SetItem(out.ptr(), k, value.ptr()));
        }
        return out;
    }
    py::object out = steal(PyDict_New());
    py::object it = steal(PyObject_GetIter(velmora::call_method(data, names().items).ptr()));
    while (PyObject* item = PyIter_Next(it.ptr())) {
        py::object held = steal(item);
        auto [k, v] = velmora::unpack<2>(held);
        py::object value = converted(v.ptr());
        // A null from converted means the member goes in unchanged.
        check(PyDict_SetItem(out.ptr(), k.ptr(), value ? value.ptr() : v.ptr()));
    }
    if (PyErr_Occurred()) velmora::throw_current();
    return out;
}

py::object tree_todict(const Method& m) {
    static const Signature<0> sig{"attrtree.todict", {}};
    m.parse(sig);
    return todict_impl(m.module, m.self);
}

// The levels of `keys`: a text split at `sep`, anything else as it is.
py::object levels_of(py::handle keys, py::handle sep) {
    // With "." as separator, "a.b.c" gives the levels a, b and c, and "a" gives just one. A list
    // or tuple of names is used as it stands, which also allows a name that contains the
    // separator.
    if (KeyLevels::applies(keys, sep)) return key_levels.split(keys, sep);
    if (PyUnicode_Check(keys.ptr())) return call_method(keys, names().split, sep);
    return borrow(keys);
}

// get(keys, default, splitsymbol): null where a lookup raised AttributeError.
py::object walk(py::handle self, py::handle keys, py::handle sep) {
    // The whole walk is covered, so an AttributeError raised inside a property or `__getattr__` on
    // the way also counts as not found. So does going below a leaf: "a.b" where `a` is 3 ends
    // here, since an int has no `b`. Other errors, such as a TypeError for a level that is not a
    // string, pass through.
    try {
        py::object levels = levels_of(keys, sep);
        // With no levels at all, as for an empty list, the starting tree itself is the result.
        // Levels are looked up as attributes, so names defined on the class are found as well as
        // stored keys.
        py::object node = borrow(self);
        if (PyTuple_CheckExact(levels.ptr())) {  // a key's levels, kept: nothing can change them
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(levels.ptr()); ++i)
                node = steal(PyObject_GetAttr(node.ptr(), PyTuple_GET_ITEM(levels.ptr(), i)));
            return node;
        }
        py::object it = steal(PyObject_GetIter(levels.ptr()));
        while (PyObject* item = PyIter_Next(it.ptr())) {
            py::object level = steal(item);
            node = steal(PyObject_GetAttr(node.ptr(), level.ptr()));
        }
        if (PyErr_Occurred()) velmora::throw_current();
        return node;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        return py::object();
    }
}

py::object get_impl(py::handle self, py::handle keys, py::handle dflt, py::handle sep) {
    py::object found = walk(self, keys, sep);
    // The test is for a null object, not for None: a key that is stored with the value None gives
    // None, even when another default was passed.
    return found ? found : borrow(dflt);
}

py::object tree_get(const Method& m) {
    static const Signature<3> sig{"attrtree.get", {"keys", "default", "splitsymbol"}, 1};
    auto a = m.parse(sig);
    return get_impl(m.self, a[0], a[1] ? a[1] : py::handle(Py_None), a[2] ? a[2] : py::handle(default_symbol));
}

// hasattr(obj, name): true unless the lookup raises AttributeError; other errors pass.
bool has_attribute(py::handle obj, py::handle name) {
    PyObject* v = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (v) {
        Py_DECREF(v);
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) velmora::throw_current();
    PyErr_Clear();
    return false;
}

bool set_impl(PyObject* module, py::handle self, py::handle keys, py::handle value, py::handle checked, py::handle sep) {
    // Returns false when the comparison finds nothing to change and true once the value is
    // written; cons_attrtree relies on that answer to decide whether to signal. A missing key
    // compares as None.
    if (truthy(checked)) {
        py::object current = uses_own(self, names().get, own.get)
                                 ? get_impl(self, keys, Py_None, sep)
                                 : call_method_kw(self, names().get, names().splitsymbol, sep, keys);
        if (truthy(global(module, names().is_equal)(value, current))) return false;
    }
    py::object levels = levels_of(keys, sep);
    py::object node = borrow(self);
    py::object last;
    // An empty tuple is sent to the other branch, where taking `keys[-1]` raises the IndexError
    // that Python indexing gives; here n - 1 would be out of range.
    if (PyTuple_CheckExact(levels.ptr()) && PyTuple_GET_SIZE(levels.ptr()) > 0) {  // a key's levels, kept
        const Py_ssize_t n = PyTuple_GET_SIZE(levels.ptr());
        // For "a.b.c" this stops at the level `b`, and `c` is then set on it. Nothing catches a
        // failure here, unlike in walk: a missing level on the way raises AttributeError and is
        // not created.
        for (Py_ssize_t i = 0; i + 1 < n; ++i) node = steal(PyObject_GetAttr(node.ptr(), PyTuple_GET_ITEM(levels.ptr(), i)));
        last = borrow(PyTuple_GET_ITEM(levels.ptr(), n - 1));
    } else {
        py::object upto_last = steal(PySlice_New(nullptr, minus_one, nullptr));
        py::object head = steal(PyObject_GetItem(levels.ptr(), upto_last.ptr()));  // keys[:-1]
        for_each(head, [&](py::handle level) { node = steal(PyObject_GetAttr(node.ptr(), level.ptr())); });
        last = steal(PyObject_GetItem(levels.ptr(), minus_one));  // keys[-1]
    }
    // While assertions are on, `set` can only change keys that exist, which catches a misspelt
    // last name. With them off, the write below creates the key; the levels before it must exist
    // in either case.
    if (velmora::assertions_enabled() && !has_attribute(node, last)) {
        py::object text = steal(PyObject_Format(last.ptr(), nullptr));
        py::object head = steal(PyUnicode_Concat(names().keyword_head.ptr(), text.ptr()));
        PyErr_SetObject(PyExc_AssertionError, steal(PyUnicode_Concat(head.ptr(), names().keyword_tail.ptr())).ptr());
        velmora::throw_current();
    }
    // The value is stored as given. A dictionary written here is not made into a tree, which
    // happens only during construction.
    check(PyObject_SetAttr(node.ptr(), last.ptr(), value.ptr()));
    return true;
}

py::object tree_set(const Method& m) {
    static const Signature<4> sig{"attrtree.set", {"keys", "value", "check", "splitsymbol"}, 2};
    auto a = m.parse(sig);
    return py::bool_(set_impl(m.module, m.self, a[0], a[1], a[2] ? a[2] : py::handle(Py_False),
                              a[3] ? a[3] : py::handle(default_symbol)));
}

// ---------------------------------------------------------------------------------------------
// cons_attrtree

// The inner tree, `self.__attrtree_instance` in the class's body.
py::object inner(py::handle self) { return attr(self, names().inner); }

py::object holder_init(const Method& m) {
    static const Signature<3> sig{"cons_attrtree.__init__", {"d", "constrains", "init"}, 1};
    auto a = m.parse(sig);
    py::handle d = a[0], constrains = a[1] ? a[1] : py::handle(shared_default);
    py::handle init = a[2] ? a[2] : py::handle(Py_True);
    // An existing tree is adopted, not copied, so writes through the holder show in the caller's
    // tree. A cons_attrtree passes this test too and then serves as the inner tree with its own
    // `get` and `set`.
    py::object tree = is_tree(m.module, d) ? borrow(d) : make_tree(m.module, d);
    // The inner tree must be the first attribute set, because `__getattr__` answers from it. The
    // signal must likewise be in place before the constraints are wired, since their callback
    // reads `sig`.
    check(PyObject_SetAttr(m.self, names().inner.ptr(), tree.ptr()));
    py::object signal = global(m.module, names().Signal)();
    check(PyObject_SetAttr(m.self, names().sig.ptr(), signal.ptr()));
    // The caller's list itself is stored. Holders made without `constrains` all refer to the one
    // default list, as with a mutable default in Python, so it must not be changed in place.
    check(PyObject_SetAttr(m.self, names().constrains.ptr(), constrains.ptr()));
    py::object subscribers = call_method_kw(m.self, names().init_cons, names().init_kw, init, constrains);
    // The subscribers are kept on the instance because blinker holds receivers by weak reference
    // by default, and such a receiver vanishes once nothing else owns it.
    check(PyObject_SetAttr(m.self, names().subscribers.ptr(), subscribers.ptr()));
    return py::none();
}

py::object holder_init_cons(const Method& m) {
    static const Signature<2> sig{"cons_attrtree._cons_attrtree__init_cons", {"constrains", "init"}, 1};
    auto a = m.parse(sig);
    py::handle self(m.self);
    // `sig` is read from the instance each time a key is sent, so a signal assigned later is the
    // one used.
    return wire(m.module, self, a[0], a[1], signals,
                                [&](py::handle key) { signals.send(attr(self, names().sig), key); });
}

py::object holder_getattr(const Method& m) {
    static const Signature<1> sig{"cons_attrtree.__getattr__", {"item"}};
    auto a = m.parse(sig);
    // Python calls `__getattr__` only after ordinary lookup has failed, so methods, `sig` and the
    // like don't come here. The inner tree is taken straight from the instance dictionary: asking
    // for it as an attribute while it is absent would call this method again without end.
    py::object data = own_dict(m.self);
    PyObject* tree = PyDict_GetItemWithError(data.ptr(), names().inner.ptr());
    if (!tree) {  // not made yet (copy, deepcopy and unpickling pass through here): no such attribute
        if (PyErr_Occurred()) velmora::throw_current();
        PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '%U'", Py_TYPE(m.self)->tp_name,
                     a[0].ptr());
        velmora::throw_current();
    }
    // The borrowed tree is held for the length of the call, in case `get` causes the attribute to
    // be replaced. A name the tree does not have gives the default of its `get`, which is None for
    // attrtree.
    return call_method(borrow(tree), names().get, a[0]);
}

py::object holder_todict(const Method& m) {
    static const Signature<0> sig{"cons_attrtree.todict", {}};
    m.parse(sig);
    return call_method(inner(m.self), names().todict);
}

// `self.__attrtree_instance.set(k, v, check=check)`, as a truth value and as the answer itself.
py::object inner_set(PyObject* module, py::handle tree, py::handle k, py::handle v, py::handle checked) {
    // The holder's methods take no separator, so keys are always split at the default one here.
    if (uses_own(tree, names().set, own.set)) return py::bool_(set_impl(module, tree, k, v, checked, default_symbol));
    return call_method_kw(tree, names().set, names().check, checked, k, v);
}

py::object holder_set_impl(PyObject* module, py::handle self, py::handle k, py::handle v, py::handle checked) {
    py::object done = inner_set(module, inner(self), k, v, checked);
    // The signal goes out after the value is stored, so receivers read the new one. If c is
    // computed as a + b with a = 1 and b = 2, setting a to 5 stores 5 and sends "a"; the
    // subscriber then computes 7 and sets c, which sends "c" in turn. With `check` on, an equal
    // value sends nothing, and that is what brings such a chain to rest.
    if (truthy(done)) signals.send(attr(self, names().sig), k);
    return done;
}

py::object holder_set(const Method& m) {
    static const Signature<3> sig{"cons_attrtree.set", {"k", "v", "check"}, 2};
    auto a = m.parse(sig);
    // `check` defaults to true here but to false in attrtree's `set`: an unconditional write would
    // signal even without a change.
    return holder_set_impl(m.module, m.self, a[0], a[1], a[2] ? a[2] : py::handle(Py_True));
}

py::object holder_get_impl(py::handle self, py::handle k, py::handle dflt) {
    py::object tree = inner(self);
    if (uses_own(tree, names().get, own.get)) return get_impl(tree, k, dflt, default_symbol);
    return call_method(tree, names().get, k, dflt);
}

py::object holder_get(const Method& m) {
    static const Signature<2> sig{"cons_attrtree.get", {"k", "default"}, 1};
    auto a = m.parse(sig);
    return holder_get_impl(m.self, a[0], a[1] ? a[1] : py::handle(Py_None));
}

void holder_update_impl(PyObject* module, py::handle self, py::handle d, py::handle checked) {
    py::object tree = inner(self);
    py::list changed;
    py::object items = velmora::call_method(d, names().items);
    // Every pair is written before the first signal goes out, so a constraint that depends on two
    // of the keys sees both new values. With `a` already 1, updating {"a": 1, "b": 2} under
    // `check` signals only "b". If a write raises, the earlier ones stay stored and no signal is
    // sent.
    for_each(items, [&](py::handle item) {
        auto [k, v] = velmora::unpack<2>(item);
        if (truthy(inner_set(module, tree, k, v, checked))) changed.append(k);
    });
    for (py::handle k : snapshot(changed)) signals.send(attr(self, names().sig), k);
}

py::object holder_update(const Method& m) {
    static const Signature<2> sig{"cons_attrtree.update", {"d", "check"}, 1};
    auto a = m.parse(sig);
    holder_update_impl(m.module, m.self, a[0], a[1] ? a[1] : py::handle(Py_True));
    return py::none();
}

// subscriber(send): captured (deps, func, target, cons_attrtree_ins, module, several targets?).
py::object subscriber(const Call& call) {
    static const Signature<1> sig{"subscriber", {"send"}};
    call.parse(sig);
    // Storing the result signals again from inside this call, so constraints that feed each other
    // nest deeper each round until a value stops changing.
    velmora::RecursionGuard guard(" while propagating a constraint");
    py::handle deps = PyTuple_GET_ITEM(call.self, 0), func = PyTuple_GET_ITEM(call.self, 1);
    py::handle target = PyTuple_GET_ITEM(call.self, 2), holder = PyTuple_GET_ITEM(call.self, 3);
    PyObject* module = PyTuple_GET_ITEM(call.self, 4);
    const bool several = PyTuple_GET_ITEM(call.self, 5) == Py_True;
    py::list keys, values;
    // Decided once for all dependencies of this run; an overridden `get` is called as a method for
    // each key.
    const bool own_get = uses_own(holder, names().get, own.holder_get);
    const bool missing = read_dependencies(deps, keys, values, [&](py::handle key) {
        return own_get ? holder_get_impl(holder, key, Py_None) : call_method(holder, names().get, key);
    });
    // With a dependency missing, func is not called: the target keeps its present value and the
    // warning is the only trace.
    if (missing) {
        py::object text = dependency_text(keys, values);
        py::object message = steal(PyUnicode_FromFormat("WARNING: %U", text.ptr()));
        call_method(global(module, names().log), names().warning, message);
        return py::none();
    }
    py::object args = steal(PyList_AsTuple(values.ptr()));
    // The dependencies' values are passed by position, so func needs a parameter for each of them.
    // An exception from it passes out through the signal to whoever wrote the key.
    py::object value = steal(PyObject_Call(func.ptr(), args.ptr(), nullptr));
    if (!several) {
        // Writing through the holder rather than the inner tree is what passes the change on to
        // constraints that depend on this target.
        if (uses_own(holder, names().set, own.holder_set)) holder_set_impl(module, holder, target, value, Py_True);
        else call_method(holder, names().set, target, value);
        return py::none();
    }
    // Targets ("x", "y") with the result (3, 4) become {"x": 3, "y": 4}. Like Python's `zip`, the
    // pairing stops at the shorter side, so surplus targets keep their values. One `update` stores
    // them all before any is signalled.
    py::object pairs = global(module, names().zip)(target, value);
    py::object d = global(module, names().dict)(pairs);
    if (uses_own(holder, names().update, own.holder_update)) holder_update_impl(module, holder, d, Py_True);
    else call_method(holder, names().update, d);
    return py::none();
}

py::object _subscrib(const Call& call) {
    static const Signature<4> sig{"_subscrib", {"deps", "func", "target", "cons_attrtree_ins"}};
    auto a = call.parse(sig);
    // Anything but a string counts as several targets, even a list with one name, and func must
    // then return an iterable of values.
    py::object several = py::bool_(!PyUnicode_Check(a[2].ptr()));
    // The order must match the positions 0 to 5 that subscriber reads. The module travels in the
    // tuple because the closure's own `self` is this tuple, not the module. The tuple also keeps
    // the holder alive for as long as the subscriber lives.
    py::tuple captured = py::make_tuple(a[0], a[1], a[2], a[3], py::handle(call.self), several);
    return velmora::closure<subscriber>(call.self, "_subscrib.<locals>.subscriber", captured,
                                        "subscriber(send)\n--\n\n");
}

}  // namespace

VELMORA_MODULE(_attrtree, m) {
    m.doc() = "Attribute trees: nested configurations reached as attributes or dotted keys, and the "
              "constrained tree that keeps derived keys up to date.";
    // These objects must exist before any method can run: the bodies use them as default arguments
    // and for indexing without testing for null.
    default_symbol = PyUnicode_InternFromString(".");
    shared_default = PyList_New(0);
    empty_tuple = PyTuple_New(0);
    minus_one = PyLong_FromLong(-1);
    if (!default_symbol || !shared_default || !empty_tuple || !minus_one) velmora::throw_current();

    // These are placed in the module's namespace because the bodies look them up there on every
    // use, so replacing one on the module takes effect at once.
    m.attr("is_equal") = velmora::import_from(m, "tessel_tools.core._samecheck", "is_equal");
    m.attr("Signal") = velmora::import_from(m, "blinker", "Signal");
    py::module_ logging = py::module_::import("logging");
    m.attr("logging") = logging;
    m.attr("log") = logging.attr("getLogger")(m.attr("__name__"));
    velmora::set_all(m, {"attrtree", "cons_attrtree"});

    velmora::ClassBuilder tree(m, "attrtree", py::tuple(),
                               "将字典转换为属性访问的树：字典的每一层都可以用属性访问，字典的访问方式仍然可用。\n"
                               "字典的键应当符合属性的命名规则。");
    tree.method<tree_init>("__init__", "__init__($self, /, d)\n--\n\n");
    tree.method<tree_getitem>("__getitem__", "__getitem__($self, /, key)\n--\n\n");
    tree.method<tree_setitem>("__setitem__", "__setitem__($self, /, key, value)\n--\n\n");
    tree.method<tree_keys>("keys", "keys($self, /)\n--\n\n");
    tree.method<tree_values>("values", "values($self, /)\n--\n\n");
    tree.method<tree_items>("items", "items($self, /)\n--\n\n");
    tree.method<tree_todict>("todict", "todict($self, /)\n--\n\n");
    tree.method<tree_get>("get", "get($self, /, keys, default=None, splitsymbol='.')\n--\n\n");
    tree.method<tree_set>("set", "set($self, /, keys, value, check=False, splitsymbol='.')\n--\n\n");
    py::object tree_cls = tree.finish();
    m.attr("attrtree") = tree_cls;
    // The class has to be on the module already, since `remember` is given only the module. The
    // functions below are recorded in the same step, before other code can patch the class,
    // because every direct call is decided by comparing with them.
    own_attrtree.remember(m);
    own.init = class_member(tree_cls, "__init__");
    own.todict = class_member(tree_cls, "todict");
    own.get = class_member(tree_cls, "get");
    own.set = class_member(tree_cls, "set");
    own.object_new = velmora::compat::type_lookup(&PyBaseObject_Type, names().new_.ptr());

    // Deriving from attrtree makes a holder pass the isinstance tests above, so it can sit inside
    // a tree and be converted by its `todict`. It also inherits `__getitem__` and `__setitem__`,
    // which reach the holder's own `get` and `set`.
    velmora::ClassBuilder holder(m, "cons_attrtree", py::make_tuple(tree_cls));
    holder.method<holder_init>("__init__", "__init__($self, /, d, constrains=[], init=True)\n--\n\n");
    holder.method<holder_init_cons>("_cons_attrtree__init_cons",
                                    "_cons_attrtree__init_cons($self, /, constrains, init=True)\n--\n\n");
    holder.method<holder_getattr>("__getattr__", "__getattr__($self, /, item)\n--\n\n");
    holder.method<holder_todict>("todict", "todict($self, /)\n--\n\n");
    holder.method<holder_set>("set", "set($self, /, k, v, check=True)\n--\n\n");
    holder.method<holder_get>("get", "get($self, /, k, default=None)\n--\n\n");
    holder.method<holder_update>("update", "update($self, /, d, check=True)\n--\n\n");
    py::object holder_cls = holder.finish();
    m.attr("cons_attrtree") = holder_cls;
    own.holder_get = class_member(holder_cls, "get");
    own.holder_set = class_member(holder_cls, "set");
    own.holder_update = class_member(holder_cls, "update");

    velmora::def<_subscrib>(m, "_subscrib", "_subscrib($module, /, deps, func, target, cons_attrtree_ins)\n--\n\n");
    signals.load();
}
