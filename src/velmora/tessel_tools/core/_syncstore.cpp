// Constraint manager: derived values in a nested configuration container kept consistent with the
// values they are computed from. Every write through the manager announces the written key and
// then each of its ancestors on the manager's blinker signal; the constraint items connected to an
// announced key recompute their targets and write them back through the manager, depth first, in
// the caller's thread.
//
// Methods look each other up on the instance (`self.get`, `self._set`, ...) as methods written in
// Python do, so a subclass's override is used; while the instance's class still has this module's
// own method, its C++ body is called directly. Announcements are sent on the signal as its own send
// sends them (see signalsend.hpp).
#include <velmora/velmora.hpp>

#include "dottedkeys.hpp"
#include "holders.hpp"
#include "signalsend.hpp"

namespace {

using namespace velmora::shorthand;
using namespace velmora::tools;

struct Names {
    Name is_equal{"is_equal"}, flatten_dict{"flatten_dict"}, Signal{"Signal"}, asyncio{"asyncio"};
    Name log{"log"}, _subscrib{"_subscrib"}, eval{"eval"}, dict{"dict"}, zip{"zip"}, module_name{"__name__"};
    Name container{"container"}, delimiter{"delimiter"}, sig{"sig"}, constrains{"constrains"};
    Name key_changed{"key_changed"}, subscribers{"subscribers"};
    // Python mangles a double-underscore method name inside a class body, but a lookup from C++
    // gets no such help, so the mangled form is spelled out here. It must match the name the
    // method is registered under at module init.
    Name init_cons{"_ConsManager__init_cons"}, send_{"_send"}, set_{"_set"}, set{"set"}, get{"get"};
    Name update{"update"}, add{"add"}, connect{"connect"}, send{"send"}, sender{"sender"}, init{"init"};
    Name check{"check"}, warning{"warning"};
    Name get_event_loop{"get_event_loop"};
    Name run_until_complete{"run_until_complete"}, items{"items"};
    Name self{"self"}, constrains_local{"_constrains"}, deps{"deps"}, func{"func"}, target{"target"};
};
const Names& names() { return velmora::once<Names>(); }

// The class's own methods, to tell them from overrides (kept for the life of the process).
struct Own {
    // Each entry is compared with what the instance's class currently holds under the same name,
    // to choose between the C++ body and a Python call. A method called directly from another one
    // needs its entry here, its assignment at module init and a `uses_own` test at the call.
    PyObject* get = nullptr;
    PyObject* set_ = nullptr;   // _set
    PyObject* send_ = nullptr;  // _send
    PyObject* set = nullptr;
    PyObject* update = nullptr;
};
Own own;

// The list that `cm_init` stores on the instance is a new one, so managers built without
// constraints do not share this object as their `constrains`.
PyObject* shared_default = nullptr;  // the one empty list that `constrains` defaults to
PyObject* default_delimiter = nullptr;  // "."

SignalSender signals;
DottedKeys& dotted = *new DottedKeys;  // kept for the life of the process

// ---------------------------------------------------------------------------------------------
// get, _set

py::object get_impl(py::handle self, py::handle key, py::handle dflt) {
    // Container and delimiter are read from the instance on each call, so rebinding either
    // attribute takes effect at the next lookup.
    py::object container = attr(self, names().container);
    return dotted.read(container, attr(self, names().delimiter), key, dflt);
}

// `self.get(key)`.
py::object self_get(py::handle self, py::handle key) {
    // The direct path supplies None as the default; an override is given the key alone, so the
    // default in its own signature applies.
    if (uses_own(self, names().get, own.get)) return get_impl(self, key, py::none());
    return call_method(self, names().get, key);
}

// The container is read only for a key without a parent, and `is_equal` looked up only to compare.
bool set_impl(PyObject* module, py::handle self, py::handle key, py::handle value, bool checked) {
    auto container = [&] { return attr(self, names().container); };
    auto same = [&](py::handle a, py::handle b) { return truthy(global(module, names().is_equal)(a, b)); };
    // Parents are read through `self_get`, so an override of `get` also sees the lookups made on
    // behalf of a write.
    auto get_parent = [&](py::handle parent) { return self_get(self, parent); };
    return dotted.write_in(container, attr(self, names().delimiter), key, value, checked, same, get_parent);
}

// `self._set(key, value, check=check)`, as a truth value.
bool self_set_(PyObject* module, py::handle self, py::handle key, py::handle value, py::handle checked) {
    // The direct path reduces `checked` to a truth value, while an override receives the caller's
    // original object as the keyword `check`. An override's result is tested for truth: one that
    // returns None counts as having changed nothing, and the key is not announced.
    if (uses_own(self, names().set_, own.set_)) return set_impl(module, self, key, value, truthy(checked));
    return truthy(call_method_kw(self, names().set_, names().check, checked, key, value));
}

// ---------------------------------------------------------------------------------------------
// _send

void send_impl(py::handle self, py::handle key) {
    // A receiver may write its target, which announces that key and lands here again. Constraints
    // that keep changing each other would recurse without end; the guard turns that into a Python
    // RecursionError before the C stack runs out.
    velmora::RecursionGuard guard(" while announcing a key");
    py::object sig = attr(self, names().sig);
    // Receivers run before the key is recorded and before its parent is announced. With delimiter
    // ".", writing a.b.c announces a.b.c, a.b and a in that order, and whatever the receivers of
    // a.b.c write is fully propagated before a.b is sent. A receiver that raises leaves the key
    // out of `key_changed` and its ancestors unannounced.
    signals.send(sig, key);
    py::object changed = attr(self, names().key_changed);
    // Keys accumulate in this set, since none of the methods here empties it; a key announced
    // twice is held once. An object other than a plain set works too, as long as it has an `add`
    // method.
    if (PySet_CheckExact(changed.ptr())) check(PySet_Add(changed.ptr(), key.ptr()));
    else call_method(changed, names().add, key);
    py::object sep = attr(self, names().delimiter);
    py::object parent = dotted.split_parent(key, sep, nullptr);
    if (!parent) return;
    // The choice is made again for each ancestor, so an override of `_send` sees the parents as
    // well as the key first written.
    if (uses_own(self, names().send_, own.send_)) send_impl(self, parent);
    else call_method(self, names().send_, parent);
}

void self_send(py::handle self, py::handle key) {
    if (uses_own(self, names().send_, own.send_)) send_impl(self, key);
    else call_method(self, names().send_, key);
}

// ---------------------------------------------------------------------------------------------
// set, update

void public_set(PyObject* module, py::handle self, py::handle key, py::handle value, py::handle checked) {
    // The value is in place before the announcement, because receivers read their dependencies
    // back through the manager. A false result from `_set` announces nothing, which is also where
    // a chain of constraints comes to rest.
    if (self_set_(module, self, key, value, checked)) self_send(self, key);
}

// Works in two passes: first it writes each flattened entry and collects the keys reported as
// changed, then it announces those keys in the order written. Receivers therefore see the complete
// update, not a half-applied one. If a write raises, earlier writes stay in the container and none
// of them is announced by this call.
void update_impl(PyObject* module, py::handle self, py::handle d, py::handle checked) {
    py::object sep = attr(self, names().delimiter);
    py::object flat = global(module, names().flatten_dict)(d, sep);
    py::list changed;
    if (PyDict_CheckExact(flat.ptr())) {
        const Py_ssize_t size = PyDict_GET_SIZE(flat.ptr());
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(flat.ptr(), &pos, &k, &v)) {
            // PyDict_Next hands out borrowed references, and the write below can run Python code
            // that drops the entry, so both objects are held for the duration of the step.
            py::object key = borrow(k), value = borrow(v);
            if (self_set_(module, self, key, value, checked)) changed.append(key);
            // PyDict_Next must not continue over a dict that was resized. The test comes after the
            // write, since that is where foreign code may have altered the mapping.
            if (PyDict_GET_SIZE(flat.ptr()) != size)
                velmora::raise(PyExc_RuntimeError, "dictionary changed size during iteration");
        }
    } else {
        py::object it = steal(PyObject_GetIter(velmora::call_method(flat, names().items).ptr()));
        while (PyObject* item = PyIter_Next(it.ptr())) {
            py::object held = steal(item);
            auto [key, value] = velmora::unpack<2>(held);
            if (self_set_(module, self, key, value, checked)) changed.append(key);
        }
        // PyIter_Next returns null both at the end and on failure; only the error indicator tells
        // them apart.
        if (PyErr_Occurred()) velmora::throw_current();
    }
    // A shared ancestor is announced once per changed key: if a.b and a.c both changed, the
    // sequence is a.b, a, a.c, a, with the receivers' own announcements in between.
    for (py::handle key : velmora::snapshot(changed)) self_send(self, key);
}

// ---------------------------------------------------------------------------------------------
// The receiver of one constraint item

// subscriber(send): captured (deps, func, target, cons_manager).
py::object subscriber(const Call& call) {
    // The argument is accepted because the signal passes the sender, but its value is not used:
    // the item is recomputed from its full list of dependencies, whichever key set it off.
    static const Signature<1> sig{"subscriber", {"send"}};
    call.parse(sig);
    velmora::RecursionGuard guard(" while propagating a constraint");
    // In a closure `call.self` is the captured tuple, not the module. The indices follow the order
    // in which `_subscrib` packs it, with the module as a fifth item, and the handles are borrowed
    // from that tuple.
    py::handle deps = PyTuple_GET_ITEM(call.self, 0), func = PyTuple_GET_ITEM(call.self, 1);
    py::handle target = PyTuple_GET_ITEM(call.self, 2), manager = PyTuple_GET_ITEM(call.self, 3);
    py::handle module = PyTuple_GET_ITEM(call.self, 4);
    py::list keys, values;
    const bool missing = read_dependencies(deps, keys, values, [&](py::handle key) {
        return uses_own(manager, names().get, own.get) ? get_impl(manager, key, py::none())
                                                       : call_method(manager, names().get, key);
    });
    // With a dependency missing, the function is not called and the target keeps its previous
    // value; the warning is the only trace.
    if (missing) {
        py::object text = dependency_text(keys, values);
        // Formatting with a null spec gives the text an f-string would, and `%U` below requires a
        // real str object.
        py::object name = steal(PyObject_Format(global(module, names().module_name).ptr(), nullptr));
        py::object message = steal(PyUnicode_FromFormat("%U WARNING: %U", name.ptr(), text.ptr()));
        call_method(global(module, names().log), names().warning, message);
        return py::none();
    }
    py::tuple args = py::reinterpret_steal<py::tuple>(steal(PyList_AsTuple(values.ptr())).release());
    py::object asyncio = global(module, names().asyncio);
    py::object value;
    if (signals.is_coroutine_function(asyncio, func)) {
        // The coroutine is run to its end in the calling thread, so the target is written before
        // the announcement returns. asyncio raises RuntimeError here if that loop is already
        // running.
        py::object loop = call_method(asyncio, names().get_event_loop);
        py::object coroutine = steal(PyObject_Call(func.ptr(), args.ptr(), nullptr));
        value = call_method(loop, names().run_until_complete, coroutine);
    } else {
        value = steal(PyObject_Call(func.ptr(), args.ptr(), nullptr));
    }
    // Text is tested first because a str is itself iterable and would be split into characters.
    // Any other target is paired with the result by position: ("x", "y") with (1, 2) becomes {"x":
    // 1, "y": 2}. `zip` stops at the shorter side, so surplus results are dropped and surplus
    // targets are not written. Going through `update` writes the whole group before announcing it.
    if (PyUnicode_Check(target.ptr())) {
        if (uses_own(manager, names().set, own.set)) public_set(module.ptr(), manager, target, value, Py_True);
        else call_method(manager, names().set, target, value);
    } else {
        py::object pairs = global(module, names().zip)(target, value);
        py::object d = global(module, names().dict)(pairs);
        if (uses_own(manager, names().update, own.update)) update_impl(module.ptr(), manager, d, Py_True);
        else call_method(manager, names().update, d);
    }
    return py::none();
}

// _subscrib(deps, func, target, cons_manager): a new receiver for one item.
py::object _subscrib(const Call& call) {
    static const Signature<4> sig{"_subscrib", {"deps", "func", "target", "cons_manager"}};
    auto a = call.parse(sig);
    // The tuple owns its items, so a receiver keeps its manager alive for as long as it exists
    // itself.
    py::tuple captured = py::make_tuple(a[0], a[1], a[2], a[3], py::handle(call.self));
    return velmora::closure<subscriber>(call.self, "_subscrib.<locals>.subscriber", captured,
                                        "subscriber(send)\n--\n\n");
}

// ---------------------------------------------------------------------------------------------
// ConsManager

py::object cm_init(const Method& m) {
    static const Signature<4> sig{"ConsManager.__init__", {"container", "constrains", "init", "delimiter"}, 1};
    auto a = m.parse(sig);
    py::handle self(m.self), container = a[0];
    // An omitted argument arrives as a null handle and gets its default here; an explicit None is
    // not null and is passed on as given.
    py::handle constrains = a[1] ? a[1] : py::handle(shared_default);
    py::handle init = a[2] ? a[2] : py::handle(Py_True);
    py::handle delimiter = a[3] ? a[3] : py::handle(default_delimiter);
    // The caller's object itself is stored, not a copy, so later writes show in the container the
    // caller holds.
    check(PyObject_SetAttr(m.self, names().container.ptr(), container.ptr()));
    check(PyObject_SetAttr(m.self, names().delimiter.ptr(), delimiter.ptr()));
    py::object signal = global(m.module, names().Signal)();
    check(PyObject_SetAttr(m.self, names().sig.ptr(), signal.ptr()));
    py::list items;
    for_each(constrains, [&](py::handle item) {
        auto [deps, func, target] = velmora::unpack<3>(item);
        // A function given as text is evaluated once, during construction, with the module's
        // globals and the locals below. `_constrains` is the list still being filled, so the text
        // of the third item can refer to the two before it. By Python's scoping rules the body of
        // a lambda in such text finds only globals when it is called later, not these locals.
        if (PyUnicode_Check(func.ptr())) {
            py::dict locals;
            locals[names().self] = self;
            locals[names().container] = container;
            locals[names().constrains] = constrains;
            locals[names().init] = init;
            locals[names().delimiter] = delimiter;
            locals[names().constrains_local] = items;
            locals[names().deps] = deps;
            locals[names().func] = func;
            locals[names().target] = target;
            py::object module_globals = borrow(PyModule_GetDict(m.module));
            func = global(m.module, names().eval)(func, module_globals, locals);
        }
        items.append(py::make_tuple(deps, func, target));
    });
    check(PyObject_SetAttr(m.self, names().constrains.ptr(), items.ptr()));
    py::object changed = steal(PySet_New(nullptr));
    check(PyObject_SetAttr(m.self, names().key_changed.ptr(), changed.ptr()));
    // This comes after the other attributes are set, because wiring is handed a callback that
    // announces keys, and an announcement reads `sig`, `key_changed` and `delimiter` while
    // receivers read `container`. `subscribers` itself is not yet set on the instance during this
    // call.
    py::object subscribers = call_method_kw(self, names().init_cons, names().init, init, items);
    check(PyObject_SetAttr(m.self, names().subscribers.ptr(), subscribers.ptr()));
    return py::none();
}

py::object cm_init_cons(const Method& m) {
    static const Signature<2> sig{"ConsManager._ConsManager__init_cons", {"constrains", "init"}, 1};
    auto a = m.parse(sig);
    py::handle self(m.self);
    return wire(m.module, self, a[0], a[1], signals, [&](py::handle key) { self_send(self, key); });
}

py::object cm_send(const Method& m) {
    static const Signature<1> sig{"ConsManager._send", {"key"}};
    auto a = m.parse(sig);
    // The C++ body is called without looking `_send` up again: an override that delegates to this
    // method through `super()` would otherwise be sent back to itself for the same key.
    send_impl(m.self, a[0]);
    return py::none();
}

py::object cm_set_(const Method& m) {
    static const Signature<3> sig{"ConsManager._set", {"key", "value", "check"}, 2};
    auto a = m.parse(sig);
    return py::bool_(set_impl(m.module, m.self, a[0], a[1], !a[2] || truthy(a[2])));
}

py::object cm_set(const Method& m) {
    static const Signature<3> sig{"ConsManager.set", {"key", "value", "check"}, 2};
    auto a = m.parse(sig);
    public_set(m.module, m.self, a[0], a[1], a[2] ? a[2] : py::handle(Py_True));
    return py::none();
}

py::object cm_get(const Method& m) {
    static const Signature<2> sig{"ConsManager.get", {"key", "default"}, 1};
    auto a = m.parse(sig);
    return get_impl(m.self, a[0], a[1] ? a[1] : py::handle(Py_None));
}

py::object cm_update(const Method& m) {
    static const Signature<2> sig{"ConsManager.update", {"d", "check"}, 1};
    auto a = m.parse(sig);
    update_impl(m.module, m.self, a[0], a[1] ? a[1] : py::handle(Py_True));
    return py::none();
}

}  // namespace

VELMORA_MODULE(_syncstore, m) {
    m.doc() = "Constraint manager: derived values kept consistent with the values they are computed from, "
              "through announcements of every written key and its ancestors.";
    default_delimiter = PyUnicode_InternFromString(".");
    shared_default = PyList_New(0);
    if (!default_delimiter || !shared_default) velmora::throw_current();

    // These are published as module attributes because the methods look them up there at the time
    // of use; a name replaced on the module is picked up by the next call.
    m.attr("is_equal") = velmora::import_from(m, "._samecheck", "is_equal");
    m.attr("flatten_dict") = velmora::import_from(m, "._nesttools", "flatten_dict");
    m.attr("Signal") = velmora::import_from(m, "blinker", "Signal");
    m.attr("asyncio") = py::module_::import("asyncio");
    py::module_ logging = py::module_::import("logging");
    m.attr("logging") = logging;
    m.attr("log") = logging.attr("getLogger")(m.attr("__name__"));

    velmora::ClassBuilder c(m, "ConsManager");
    c.method<cm_init>("__init__", "__init__($self, /, container, constrains=[], init=True, delimiter='.')\n--\n\n");
    c.method<cm_init_cons>("_ConsManager__init_cons", "_ConsManager__init_cons($self, /, constrains, init=True)\n--\n\n");
    c.method<cm_send>("_send", "_send($self, /, key)\n--\n\n");
    c.method<cm_set_>("_set", "_set($self, /, key, value, check=True)\n--\n\n");
    c.method<cm_set>("set", "set($self, /, key, value, check=True)\n--\n\n");
    c.method<cm_get>("get", "get($self, /, key, default=None)\n--\n\n");
    c.method<cm_update>("update", "update($self, /, d, check=True)\n--\n\n");
    py::object cls = c.finish();
    m.attr("ConsManager") = cls;
    // The entries can be taken only from the finished class, and under the same names the
    // `uses_own` tests use.
    own.get = class_member(cls, "get");
    own.set_ = class_member(cls, "_set");
    own.send_ = class_member(cls, "_send");
    own.set = class_member(cls, "set");
    own.update = class_member(cls, "update");

    velmora::def<_subscrib>(m, "_subscrib", "_subscrib($module, /, deps, func, target, cons_manager)\n--\n\n");
    signals.load();
}
