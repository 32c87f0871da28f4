// Sending on blinker signals from C++, and telling coroutine functions as asyncio tells them, for the
// constraint holders (one copy per extension module that includes it).
//
// `Signal.send(sender)` of blinker, with the result discarded, is done here step by step as blinker
// does it, for blinker's own Signal as loaded (its class's `send` and `receivers_for` and the
// functions they use unchanged, nothing of them overridden on the instance) and a sender that is an
// exact str: the muted flag, the union of the receivers connected for every sender and for this
// sender (the same set operation, so the same order), each weak receiver dereferenced (a dead one
// disconnected through the signal's `_disconnect`), coroutine functions refused with blinker's
// RuntimeError, and each receiver called with the sender. Anything else is sent by the signal's
// own `send`.
//
// `Signal.connect(receiver, sender=key)` is done here the same way, for the constraint holders' own
// receivers (functions of this layer, held weakly under their id) and an exact str sender, on such a
// signal that has nobody listening to its connections: the weak reference with the signal's own
// cleanup callback, and the receiver and sender recorded both ways. A str sender cannot be held
// weakly, so blinker keeps no cleanup for it.
//
// `asyncio.iscoroutinefunction(f)` is answered here for a plain Python function (its code flags,
// then its `_is_coroutine` marker) while asyncio and inspect are as loaded; anything else is asked.
#pragma once

#include <velmora/velmora.hpp>

#include <tuple>
#include <vector>

namespace velmora::tools {
namespace py = pybind11;

// (namespace dict, name, value) entries that must still hold for a direct road to stand in.
class Pieces {
public:
    // Records `owner.name` as it is now (owner: a module or a class); false when it is missing.
    bool add(py::handle owner, const char* name) {
        PyObject* dict = PyModule_Check(owner.ptr()) ? PyModule_GetDict(owner.ptr())
                                                     : reinterpret_cast<PyTypeObject*>(owner.ptr())->tp_dict;
        PyObject* key = PyUnicode_InternFromString(name);
        if (!key) throw_current();
        PyObject* value = PyDict_GetItemWithError(dict, key);
        if (!value) {
            if (PyErr_Occurred()) throw_current();
            return false;
        }
        Py_INCREF(dict);
        Py_INCREF(value);
        entries_.emplace_back(dict, key, value);  // kept for the life of the process
        return true;
    }
    PyObject* value(std::size_t i) const { return std::get<2>(entries_[i]); }
    bool unchanged() const {
        for (const auto& [dict, key, value] : entries_) {
            PyObject* now = PyDict_GetItemWithError(dict, key);
            if (!now && PyErr_Occurred()) throw_current();  // a failed look-up is the caller's error
            if (now != value) return false;
        }
        return true;
    }

private:
    std::vector<std::tuple<PyObject*, PyObject*, PyObject*>> entries_;
};

class SignalSender {
public:
    // Records what the direct roads stand in for; any piece missing leaves them off.
    void load() {
        try {
            py::module_ base = py::module_::import("blinker.base");
            py::module_ inspect = py::module_::import("inspect");
            py::module_ functools = py::module_::import("functools");
            py::module_ asyncio = py::module_::import("asyncio");
            py::module_ coroutines = py::module_::import("asyncio.coroutines");
            py::object cls = base.attr("Signal");
            bool ok = send_.add(cls, "send") && send_.add(cls, "receivers_for") && send_.add(base, "iscoroutinefunction") &&
                      send_.add(base, "make_id") && send_.add(inspect, "iscoroutinefunction");
            ok = ok && coro_.add(asyncio, "iscoroutinefunction") && coro_.add(coroutines, "iscoroutinefunction") &&
                 coro_.add(coroutines, "inspect") && coro_.add(coroutines, "_is_coroutine") &&
                 coro_.add(inspect, "iscoroutinefunction") && coro_.add(inspect, "_has_code_flag") &&
                 coro_.add(inspect, "ismethod") && coro_.add(inspect, "isfunction") &&
                 coro_.add(inspect, "functools") && coro_.add(functools, "_unwrap_partial");
            ok = ok && connect_.add(cls, "connect") && connect_.add(base, "make_id") && connect_.add(base, "make_ref");
            if (!ok || send_.value(2) != send_.value(4)) return;
            any_id_ = py::object(base.attr("ANY_ID")).release().ptr();
            defaultdict_ = py::object(py::module_::import("collections").attr("defaultdict")).release().ptr();
            asyncio_ = asyncio.release().ptr();
            is_coroutine_mark_ = coro_.value(3);
            signal_type_ = reinterpret_cast<PyTypeObject*>(cls.release().ptr());
        } catch (py::error_already_set& e) {
            if (!is_exception_family(e)) throw;
            signal_type_ = nullptr;
        }
    }

    // `signal.send(sender)`, its result dropped.
    void send(py::handle signal, py::handle sender) {
        if (!direct(signal, sender)) {
            PyObject* argv[] = {signal.ptr(), sender.ptr()};
            steal(PyObject_VectorcallMethod(names().send.ptr(), argv, 2, nullptr));
            return;
        }
        if (truthy(attr(signal, names().is_muted))) return;
        if (!truthy(attr(signal, names().receivers))) return;
        py::object by_sender = attr(signal, names().by_sender);
        const bool connected = check(PySequence_Contains(by_sender.ptr(), sender.ptr())) != 0;
        py::object any = steal(PyObject_GetItem(by_sender.ptr(), any_id_));  // the default entry, as blinker makes it
        py::object ids;
        if (connected) {
            py::object own = steal(PyObject_GetItem(by_sender.ptr(), sender.ptr()));
            ids = steal(PyNumber_Or(any.ptr(), own.ptr()));
        } else if (PyAnySet_CheckExact(any.ptr()) && PySet_GET_SIZE(any.ptr()) == 0) {
            return;  // its copy would be empty too
        } else {
            ids = call_method(any, names().copy);
        }
        for (py::handle id : snapshot(ids)) {
            py::object receivers = attr(signal, names().receivers);
            py::object receiver;
            if (PyDict_CheckExact(receivers.ptr())) {
                PyObject* r = PyDict_GetItemWithError(receivers.ptr(), id.ptr());
                if (!r && PyErr_Occurred()) throw_current();
                receiver = borrow(r ? r : Py_None);
            } else {
                PyObject* argv[] = {receivers.ptr(), id.ptr()};
                receiver = steal(PyObject_VectorcallMethod(names().get.ptr(), argv, 2, nullptr));
            }
            if (receiver.is_none()) continue;
            if (PyWeakref_Check(receiver.ptr())) {
                py::object strong = PyWeakref_CheckRefExact(receiver.ptr())
                                        ? borrow(PyWeakref_GetObject(receiver.ptr()))
                                        : steal(PyObject_CallNoArgs(receiver.ptr()));
                if (strong.is_none()) {
                    PyObject* argv[] = {signal.ptr(), id.ptr(), any_id_};
                    steal(PyObject_VectorcallMethod(names().disconnect.ptr(), argv, 3, nullptr));
                    continue;
                }
                receiver = strong;
            }
            if (Py_TYPE(receiver.ptr()) != detail::function_type() &&
                truthy(py::handle(send_.value(2))(receiver))) {
                raise(PyExc_RuntimeError, "Cannot send to a coroutine function.");
            }
            PyObject* argv[] = {sender.ptr()};
            steal(PyObject_Vectorcall(receiver.ptr(), argv, 1, nullptr));
        }
    }

    // `signal.connect(receiver, sender=sender)`, its result dropped.
    void connect(py::handle signal, py::handle receiver, py::handle sender) {
        if (!direct(signal, sender) || Py_TYPE(receiver.ptr()) != detail::function_type() || !connect_.unchanged() ||
            !plain_connect(signal)) {
            PyObject* argv[] = {signal.ptr(), receiver.ptr(), sender.ptr()};
            py::tuple kwnames = py::make_tuple(py::handle(names().sender));
            steal(PyObject_VectorcallMethod(names().connect.ptr(), argv, 2, kwnames.ptr()));
            return;
        }
        py::object receiver_id = steal(PyLong_FromVoidPtr(receiver.ptr()));  // make_id: id(receiver)
        PyObject* argv[] = {signal.ptr(), receiver_id.ptr()};
        py::object cleanup = steal(PyObject_VectorcallMethod(names().make_cleanup_receiver.ptr(), argv, 2, nullptr));
        py::object ref = steal(PyWeakref_NewRef(receiver.ptr(), cleanup.ptr()));
        py::object receivers = attr(signal, names().receivers);
        check(PyObject_SetItem(receivers.ptr(), receiver_id.ptr(), ref.ptr()));
        py::object by_sender = attr(signal, names().by_sender);
        py::object ids = steal(PyObject_GetItem(by_sender.ptr(), sender.ptr()));
        add_to(ids, receiver_id);
        py::object by_receiver = attr(signal, names().by_receiver);
        py::object senders = steal(PyObject_GetItem(by_receiver.ptr(), receiver_id.ptr()));
        add_to(senders, sender);
    }

    // `asyncio.iscoroutinefunction(func)` with `asyncio` the module global as it is now.
    bool is_coroutine_function(py::handle asyncio, py::handle func) {
        if (signal_type_ && asyncio.ptr() == asyncio_ && PyFunction_Check(func.ptr()) && coro_.unchanged()) {
            auto* f = reinterpret_cast<PyFunctionObject*>(func.ptr());
            if (reinterpret_cast<PyCodeObject*>(f->func_code)->co_flags & CO_COROUTINE) return true;
            if (!f->func_dict) return false;
            py::object dict = borrow(f->func_dict);  // a key's __eq__ may replace the function's __dict__
            PyObject* mark = PyDict_GetItemWithError(dict.ptr(), names().is_coroutine.ptr());
            if (!mark && PyErr_Occurred()) throw_current();
            return mark == is_coroutine_mark_;
        }
        PyObject* argv[] = {asyncio.ptr(), func.ptr()};
        PyObject* answer = PyObject_VectorcallMethod(names().iscoroutinefunction.ptr(), argv, 2, nullptr);
        return truthy(steal(answer));
    }

private:
    struct Names {
        Name send{"send"}, is_muted{"is_muted"}, receivers{"receivers"}, by_sender{"_by_sender"}, copy{"copy"};
        Name connect{"connect"}, sender{"sender"}, by_receiver{"_by_receiver"}, add{"add"};
        Name make_cleanup_receiver{"_make_cleanup_receiver"}, receiver_connected{"receiver_connected"};
        Name get{"get"}, disconnect{"_disconnect"}, receivers_for{"receivers_for"};
        Name is_coroutine{"_is_coroutine"}, iscoroutinefunction{"iscoroutinefunction"};
    };
    static const Names& names() { return once<Names>(); }

    static void add_to(py::handle set, py::handle item) {
        if (PySet_CheckExact(set.ptr())) {
            check(PySet_Add(set.ptr(), item.ptr()));
        } else {
            PyObject* argv[] = {set.ptr(), item.ptr()};
            steal(PyObject_VectorcallMethod(names().add.ptr(), argv, 2, nullptr));
        }
    }

    // Nobody listens to the signal's connections (its receiver_connected signal was never made),
    // nothing overrides connect on the instance, and the receiver-to-sender map is blinker's.
    bool plain_connect(py::handle signal) {
        // The signal's __dict__, owned: a key's __eq__ run by a lookup may replace it and free this one.
        py::object d = borrow(*compat::instance_dict_ptr(signal.ptr()));
        for (const Name* name : {&names().connect, &names().receiver_connected, &names().make_cleanup_receiver}) {
            if (PyDict_GetItemWithError(d.ptr(), name->ptr())) return false;
            if (PyErr_Occurred()) throw_current();
        }
        PyObject* by_receiver = PyDict_GetItemWithError(d.ptr(), names().by_receiver.ptr());
        if (!by_receiver && PyErr_Occurred()) throw_current();
        return by_receiver && reinterpret_cast<PyObject*>(Py_TYPE(by_receiver)) == defaultdict_;
    }

    bool direct(py::handle signal, py::handle sender) {
        if (!signal_type_ || Py_TYPE(signal.ptr()) != signal_type_ || !PyUnicode_CheckExact(sender.ptr())) return false;
        if (!send_.unchanged()) return false;
        PyObject** dictptr = compat::instance_dict_ptr(signal.ptr());
        if (!dictptr || !*dictptr) return false;
        py::object dict = borrow(*dictptr);  // owned: a key's __eq__ may replace the signal's __dict__
        for (const Name* name : {&names().send, &names().receivers_for, &names().disconnect}) {
            if (PyDict_GetItemWithError(dict.ptr(), name->ptr())) return false;
            if (PyErr_Occurred()) throw_current();
        }
        PyObject* by_sender = PyDict_GetItemWithError(dict.ptr(), names().by_sender.ptr());
        if (!by_sender && PyErr_Occurred()) throw_current();
        return by_sender && reinterpret_cast<PyObject*>(Py_TYPE(by_sender)) == defaultdict_;
    }

    Pieces send_, coro_, connect_;
    PyTypeObject* signal_type_ = nullptr;
    PyObject* any_id_ = nullptr;
    PyObject* defaultdict_ = nullptr;
    PyObject* asyncio_ = nullptr;
    PyObject* is_coroutine_mark_ = nullptr;
};

}  // namespace velmora::tools
