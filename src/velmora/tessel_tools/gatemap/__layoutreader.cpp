// Gate-map layering: per-qubit lists of standard commands (operator, qubits, parameters) laid out in
// one gate list, layer by layer. Alignment marks (operators holding ":") line the qubits that carry
// the same mark up to one layer; a multi-qubit gate stands, directly after a mark, in the list of
// each of its qubits, and its copies collapse into one command.
//
// Five steps, chained by the caller, each making a new structure:
//   extract_align_info          {mark: {qubit: position}}
//   extract_gateMap_priority    {qubit: int64 array of layer numbers}, shifted in place per mark
//   extract_align_priority_dict {layer: [qubits of the mark there]}
//   extract_priority_info       {layer: [(qubit, position), ...]}, layers keyed by array elements
//   extract_gate_info           [commands of layer 0..., ("Barrier", qubits, ()), ...]
//
// Everything runs through the interpreter's own operations (item access, hashing, comparison,
// `count`), so the structures may also come from the caller; only the priority arrays made here,
// read and shifted at plain integer positions, are worked on directly.
#include <pybind11/numpy.h>
#include <velmora/velmora.hpp>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

using namespace velmora::shorthand;

struct Names {
    Name count{"count"}, colon{":"}, barrier{"Barrier"};
    Name keys{"keys"};
};
const Names& names() { return velmora::once<Names>(); }

PyObject* int64_type = nullptr;   // numpy.int64
PyObject* int64_descr = nullptr;  // its dtype
PyObject* zero = nullptr;
PyObject* one = nullptr;

// ---------------------------------------------------------------------------------------------
// Interpreter operations

// A new tuple of the given objects.
template <class... Items>
py::object tuple_of(const Items&... items) {
    return steal(PyTuple_Pack(sizeof...(Items), py::handle(items).ptr()...));
}

// `for i, item in enumerate(seq): body(i, item)`; a list is walked as its iterator walks it.
template <class Body>
void for_each(py::handle seq, Body&& body) {
    PyObject* s = seq.ptr();
    if (PyList_CheckExact(s) || PyTuple_CheckExact(s)) {
        const bool list = PyList_CheckExact(s);
        for (Py_ssize_t i = 0; i < (list ? PyList_GET_SIZE(s) : PyTuple_GET_SIZE(s)); ++i) {
            py::object item = borrow(list ? PyList_GET_ITEM(s, i) : PyTuple_GET_ITEM(s, i));
            body(i, item);
        }
        return;
    }
    py::object it = steal(PyObject_GetIter(s));
    Py_ssize_t i = 0;
    while (PyObject* item = PyIter_Next(it.ptr())) {
        py::object held = steal(item);
        body(i++, held);
    }
    if (PyErr_Occurred()) velmora::throw_current();
}

// `op.count(":")`, as a truth value: whether `op` is an alignment mark.
bool is_mark(py::handle op) {
    PyObject* o = op.ptr();
    if (PyUnicode_CheckExact(o)) {
        Py_ssize_t at = PyUnicode_FindChar(o, ':', 0, PyUnicode_GET_LENGTH(o), 1);
        if (at == -2) velmora::throw_current();
        return at >= 0;
    }
    py::object n = steal(PyObject_CallMethodOneArg(o, names().count.ptr(), names().colon.ptr()));
    return truthy(n);
}

Py_ssize_t length(py::handle obj) {
    Py_ssize_t n = PyObject_Size(obj.ptr());
    if (n < 0) velmora::throw_current();
    return n;
}

// An exact int that fits a long long, or false.
bool small_int(py::handle obj, long long& out) {
    if (!PyLong_CheckExact(obj.ptr())) return false;
    int overflow = 0;
    out = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
    if (out == -1 && PyErr_Occurred()) velmora::throw_current();
    return overflow == 0;
}

// ---------------------------------------------------------------------------------------------
// extract_align_info

py::object extract_align_info(const Call& call) {
    static const Signature<1> sig{"extract_align_info", {"stdgatemap"}};
    auto a = call.parse(sig);
    py::dict record;
    velmora::for_items(a[0], [&](const py::object& qubit, const py::object& cmds) {
        for_each(cmds, [&](Py_ssize_t i, const py::object& cmd) {
            auto [op, qubits, params] = velmora::unpack<3>(cmd);
            if (!is_mark(op)) return;
            py::dict fresh;
            PyObject* inner = PyDict_SetDefault(record.ptr(), op.ptr(), fresh.ptr());
            if (!inner) velmora::throw_current();
            py::object held = borrow(inner);
            py::object position = steal(PyLong_FromSsize_t(i));
            set_item(held, qubit, position);
        });
    });
    return std::move(record);
}

const char* const extract_align_info_doc =
    "extract_align_info(stdgatemap)\n--\n\n"
    "The alignment record {mark: {qubit: position}} of a per-qubit gate map; a mark\n"
    "is a command whose operator holds \":\". A mark met twice in one list keeps\n"
    "its later position.";

// ---------------------------------------------------------------------------------------------
// extract_gateMap_priority

// The priority arrays made by one call: int64, one-dimensional, contiguous, and reachable by no one
// else until the call returns.
struct Priorities {
    py::dict map;
    std::unordered_map<PyObject*, std::pair<std::int64_t*, Py_ssize_t>> arrays;

    // The element of `array` at `pos` when `pos` is a plain in-range integer (negative ones count from
    // the end, as indexing does); null otherwise.
    std::int64_t* element(py::handle array, py::handle pos) const {
        auto found = arrays.find(array.ptr());
        long long p;
        if (found == arrays.end() || !small_int(pos, p)) return nullptr;
        const Py_ssize_t n = found->second.second;
        if (p < 0) p += n;
        if (p < 0 || p >= n) return nullptr;
        return found->second.first + p;
    }
    std::int64_t* end(py::handle array) const {
        const auto& a = arrays.at(array.ptr());
        return a.first + a.second;
    }
};

// One mark lined up: its top priority over all its qubits, and every qubit's list shifted from the
// mark on so that the mark stands at that priority. Done on the arrays directly when every position
// is a plain index into one of them; otherwise through the interpreter, as
//     priority_max = max(prio[P][pos] for P, pos in align_dct.items())
//     for P, pos in align_dct.items():
//         p_add = priority_max - prio[P][pos]
//         prio[P][pos:] += p_add
void line_up(Priorities& prio, const py::object& align_dct) {
    struct Slot {
        std::int64_t* at;
        std::int64_t* end;
    };
    std::vector<Slot> slots;
    bool direct = true;
    velmora::for_items(align_dct, [&](const py::object& qubit, const py::object& pos) {
        if (!direct) return;
        py::object array = get_item(prio.map, qubit);
        std::int64_t* at = prio.element(array, pos);
        if (at) slots.push_back({at, prio.end(array)});
        else direct = false;
    });
    if (direct) {
        if (slots.empty()) velmora::raise(PyExc_ValueError, "max() arg is an empty sequence");
        std::int64_t top = *slots[0].at;
        for (const Slot& s : slots) top = std::max(top, *s.at);
        for (const Slot& s : slots) {
            const std::int64_t add = top - *s.at;
            if (add == 0) continue;
            for (std::int64_t* p = s.at; p != s.end; ++p) *p += add;
        }
        return;
    }
    py::object top;
    velmora::for_items(align_dct, [&](const py::object& qubit, const py::object& pos) {
        py::object value = get_item(get_item(prio.map, qubit), pos);
        if (!top || PyObject_RichCompareBool(value.ptr(), top.ptr(), Py_GT) > 0) top = value;
        if (PyErr_Occurred()) velmora::throw_current();
    });
    if (!top) velmora::raise(PyExc_ValueError, "max() arg is an empty sequence");
    velmora::for_items(align_dct, [&](const py::object& qubit, const py::object& pos) {
        py::object add = steal(PyNumber_Subtract(top.ptr(), get_item(get_item(prio.map, qubit), pos).ptr()));
        py::object array = get_item(prio.map, qubit);
        py::object tail = steal(PySlice_New(pos.ptr(), nullptr, nullptr));
        py::object part = get_item(array, tail);
        py::object shifted = steal(PyNumber_InPlaceAdd(part.ptr(), add.ptr()));
        check(PyObject_SetItem(array.ptr(), tail.ptr(), shifted.ptr()));
    });
}

// The marks holding `qubit`, in the record's order, stably sorted by the qubit's position of each.
std::vector<py::object> marks_of(const py::object& qubit, py::handle align_info) {
    std::vector<py::object> marks;
    velmora::for_items(align_info, [&](const py::object&, const py::object& dct) {
        if (contains(dct, qubit)) marks.push_back(dct);
    });
    std::vector<py::object> keys;
    keys.reserve(marks.size());
    for (const auto& dct : marks) keys.push_back(get_item(dct, qubit));

    std::vector<std::pair<long long, std::size_t>> plain(keys.size());
    bool all_plain = true;
    for (std::size_t i = 0; i < keys.size() && all_plain; ++i) {
        all_plain = small_int(keys[i], plain[i].first);
        plain[i].second = i;
    }
    std::vector<py::object> out;
    out.reserve(marks.size());
    if (all_plain) {
        std::stable_sort(plain.begin(), plain.end(),
                         [](const auto& x, const auto& y) { return x.first < y.first; });
        for (const auto& p : plain) out.push_back(marks[p.second]);
        return out;
    }
    // sorted(marks, key=...) compares the keys alone: sort the indices by them
    py::list key_list;
    for (const auto& k : keys) key_list.append(k);
    py::object builtins = py::module_::import("builtins");
    py::object indices = builtins.attr("range")(keys.size());
    py::object order = builtins.attr("sorted")(indices, py::arg("key") = key_list.attr("__getitem__"));
    for (py::handle index : order) out.push_back(marks[index.cast<std::size_t>()]);
    return out;
}

py::object extract_gateMap_priority(const Call& call) {
    static const Signature<2> sig{"extract_gateMap_priority", {"stdgatemap", "align_info"}};
    auto a = call.parse(sig);
    Priorities prio;
    velmora::for_items(a[0], [&](const py::object& qubit, const py::object& cmds) {
        const Py_ssize_t n = length(cmds);
        py::array_t<std::int64_t> array(n);
        std::int64_t* data = array.mutable_data();
        for (Py_ssize_t i = 0; i < n; ++i) data[i] = i;
        set_item(prio.map, qubit, array);
        prio.arrays[array.ptr()] = {data, n};  // held by prio.map from here on
    });
    py::object qubits = steal(PyDict_Keys(prio.map.ptr()));
    for (py::handle qubit : qubits) {
        for (const auto& dct : marks_of(borrow(qubit), a[1])) line_up(prio, dct);
    }
    return std::move(prio.map);
}

const char* const extract_gateMap_priority_doc =
    "extract_gateMap_priority(stdgatemap, align_info)\n--\n\n"
    "{qubit: int64 array of the layer of each command}: every mark lined up\n"
    "at its highest layer among its qubits, the commands after it shifted along.";

// ---------------------------------------------------------------------------------------------
// extract_align_priority_dict

py::object extract_align_priority_dict(const Call& call) {
    static const Signature<2> sig{"extract_align_priority_dict", {"gateMap_priority", "align_info"}};
    auto a = call.parse(sig);
    py::dict table;
    velmora::for_items(a[1], [&](const py::object&, const py::object& dct) {
        py::object view = call_method(dct, names().keys);
        py::object keys = steal(PySequence_List(view.ptr()));
        py::object first = steal(PySequence_GetItem(keys.ptr(), 0));
        py::object priority = get_item(get_item(a[0], first), get_item(dct, first));
        set_item(table, priority, keys);
    });
    return std::move(table);
}

const char* const extract_align_priority_dict_doc =
    "extract_align_priority_dict(gateMap_priority, align_info)\n--\n\n"
    "{layer: [qubits]} of every mark, read at the mark's first qubit.";

// ---------------------------------------------------------------------------------------------
// extract_priority_info

// An int64, one-dimensional NumPy array: its elements, read directly.
bool int64_vector(py::handle obj, const std::int64_t*& data, Py_ssize_t& n, Py_ssize_t& stride) {
    auto& api = py::detail::npy_api::get();
    if (Py_TYPE(obj.ptr()) != api.PyArray_Type_) return false;
    auto* proxy = py::detail::array_proxy(obj.ptr());
    if (proxy->nd != 1 || !api.PyArray_EquivTypes_(proxy->descr, int64_descr)) return false;
    data = reinterpret_cast<const std::int64_t*>(proxy->data);
    n = proxy->dimensions[0];
    stride = proxy->strides[0];
    return true;
}

py::object extract_priority_info(const Call& call) {
    static const Signature<1> sig{"extract_priority_info", {"gateMap_priority"}};
    auto a = call.parse(sig);
    py::dict index;
    // the list of each priority value met in an int64 array so far (held by `index`)
    std::unordered_map<std::int64_t, PyObject*> lists;

    auto list_for = [&](py::handle key) {
        py::list fresh;
        PyObject* list = PyDict_SetDefault(index.ptr(), key.ptr(), fresh.ptr());
        if (!list) velmora::throw_current();
        return list;
    };
    auto append = [](PyObject* list, const py::object& qubit, Py_ssize_t i) {
        py::object pair = tuple_of(qubit, steal(PyLong_FromSsize_t(i)));
        check(PyList_Append(list, pair.ptr()));
    };

    velmora::for_items(a[0], [&](const py::object& qubit, const py::object& priorities) {
        const std::int64_t* data;
        Py_ssize_t n, stride;
        if (int64_vector(priorities, data, n, stride)) {
            // The array is the caller's: a key's __eq__ run by the index can resize it or change its
            // shape or type, so it is looked at afresh at every position, and once it is no longer a
            // plain int64 vector its items are taken as iteration takes them, up to its end.
            for (Py_ssize_t i = 0;; ++i) {
                if (!int64_vector(priorities, data, n, stride)) {
                    PyObject* item = PySequence_GetItem(priorities.ptr(), i);
                    if (!item) {
                        if (!PyErr_ExceptionMatches(PyExc_IndexError)) velmora::throw_current();
                        PyErr_Clear();
                        return;
                    }
                    py::object element = steal(item);
                    append(list_for(element), qubit, i);
                    continue;
                }
                if (i >= n) return;
                const std::int64_t value =
                    *reinterpret_cast<const std::int64_t*>(reinterpret_cast<const char*>(data) + i * stride);
                auto found = lists.find(value);
                PyObject* list;
                if (found != lists.end()) {
                    list = found->second;
                } else {
                    py::object element = steal(PySequence_GetItem(priorities.ptr(), i));
                    list = list_for(element);
                    lists.emplace(value, list);
                }
                append(list, qubit, i);
            }
        }
        for_each(priorities, [&](Py_ssize_t i, const py::object& priority) {
            append(list_for(priority), qubit, i);
        });
    });
    return std::move(index);
}

const char* const extract_priority_info_doc =
    "extract_priority_info(gateMap_priority)\n--\n\n"
    "{layer: [(qubit, position), ...]}, layers in the order first met.";

// ---------------------------------------------------------------------------------------------
// extract_gate_info

// The keys of the priority index in ascending order, as sorted() gives them.
py::object sorted_keys(py::handle priority_info) {
    if (PyDict_CheckExact(priority_info.ptr())) {
        auto& api = py::detail::npy_api::get();
        std::vector<std::pair<long long, PyObject*>> keys;
        keys.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(priority_info.ptr())));
        Py_ssize_t pos = 0;
        PyObject* k;
        bool plain = true;
        while (plain && PyDict_Next(priority_info.ptr(), &pos, &k, nullptr)) {
            long long v;
            if (Py_TYPE(k) == reinterpret_cast<PyTypeObject*>(int64_type)) {
                std::int64_t raw;
                api.PyArray_ScalarAsCtype_(k, &raw);
                keys.emplace_back(raw, k);
            } else if (small_int(k, v)) {
                keys.emplace_back(v, k);
            } else {
                plain = false;
            }
        }
        if (plain) {
            std::sort(keys.begin(), keys.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
            py::list out(keys.size());
            for (std::size_t i = 0; i < keys.size(); ++i) out[i] = borrow(keys[i].second);
            return std::move(out);
        }
    }
    return py::module_::import("builtins").attr("sorted")(priority_info);
}

// AssertionError(format % (str(a), str(b), ...)), for PyUnicode_FromFormat's "%S".
template <class... Args>
[[noreturn]] void fail(const char* format, Args... args) {
    py::object message = steal(PyUnicode_FromFormat(format, args.ptr()...));
    PyErr_SetObject(PyExc_AssertionError, message.ptr());
    velmora::throw_current();
}

[[noreturn]] void missing_mark(const py::object& q, const py::object& i, const py::object& cmd) {
    py::object nth = steal(PyNumber_Add(i.ptr(), one));
    fail("Qubit '%S' %S-th gate '%S' miss alignment mark !!!", q, nth, cmd);
}

py::object extract_gate_info(const Call& call) {
    static const Signature<2> sig{"extract_gate_info", {"stdgatemap", "priority_info"}};
    auto a = call.parse(sig);
    py::handle gatemap = a[0], priority_info = a[1];
    const bool checks = velmora::assertions_enabled();
    const auto& k = names();
    py::list cmds;
    py::tuple no_params;

    py::object keys = sorted_keys(priority_info);
    for (py::handle priority : keys) {
        py::list layer;      // the layer's commands, copies included
        py::list barrier;    // qubits of the layer's marks
        py::object pairs = get_item(priority_info, priority);
        for_each(pairs, [&](Py_ssize_t, const py::object& pair) {
            auto [q, i] = velmora::unpack<2>(pair);
            py::object cmd = get_item(get_item(gatemap, q), i);
            auto [op, qubits, params] = velmora::unpack<3>(cmd);
            const Py_ssize_t n = length(qubits);
            if (n >= 2) {
                // The command before the gate must be a mark; at position 0 there is none.
                const bool first = check(PyObject_RichCompareBool(i.ptr(), zero, Py_EQ)) != 0;
                if (first) {
                    if (checks) missing_mark(q, i, cmd);
                } else {
                    py::object before = steal(PyNumber_Subtract(i.ptr(), one));
                    auto [prev_op, prev_qubits, prev_params] =
                        velmora::unpack<3>(get_item(get_item(gatemap, q), before));
                    if (checks && !is_mark(prev_op)) missing_mark(q, i, cmd);
                }
                if (checks && !contains(qubits, q)) {
                    fail("Qubit '%S' not support '%S'!", q, cmd);
                }
            } else if (n == 1) {
                if (checks) {
                    if (!equal(get_item(qubits, zero), q)) {
                        py::object nth = steal(PyNumber_Add(i.ptr(), one));
                        fail("Qubit '%S' %S-th gate '%S' error!", q, nth, cmd);
                    }
                }
            } else {
                qubits = tuple_of(q);
            }
            if (is_mark(op)) {
                for_each(qubits, [&](Py_ssize_t, const py::object& qubit) { barrier.append(qubit); });
            } else {
                check(PyList_Append(layer.ptr(), tuple_of(op, qubits, params).ptr()));
            }
        });
        // distinct commands, in order of first appearance
        py::dict distinct;
        for (py::handle c : layer) check(PyDict_SetItem(distinct.ptr(), c.ptr(), Py_None));
        py::list qubits_op;
        Py_ssize_t pos = 0;
        PyObject* c;
        while (PyDict_Next(distinct.ptr(), &pos, &c, nullptr)) {
            for_each(PyTuple_GET_ITEM(c, 1), [&](Py_ssize_t, const py::object& qubit) { qubits_op.append(qubit); });
        }
        if (checks) {
            const Py_ssize_t used = PyList_GET_SIZE(qubits_op.ptr());
            bool complete = PyList_GET_SIZE(layer.ptr()) == used;
            if (complete) {
                py::object unique = steal(PySet_New(qubits_op.ptr()));
                complete = PySet_GET_SIZE(unique.ptr()) == used;
            }
            if (!complete) velmora::raise(PyExc_AssertionError, "part of multi-qubit gate missing!");
        }
        pos = 0;
        while (PyDict_Next(distinct.ptr(), &pos, &c, nullptr)) check(PyList_Append(cmds.ptr(), c));
        if (PyList_GET_SIZE(barrier.ptr()) > 0) {
            check(PyList_Append(cmds.ptr(), tuple_of(k.barrier, steal(PyList_AsTuple(barrier.ptr())), no_params).ptr()));
        }
    }
    return std::move(cmds);
}

const char* const extract_gate_info_doc =
    "extract_gate_info(stdgatemap, priority_info)\n--\n\n"
    "The gate list: layer by layer in ascending order, the layer's distinct\n"
    "commands (single-qubit commands with their qubit filled in), then one\n"
    "(\"Barrier\", qubits, ()) over the qubits of its marks, if it has any.";

}  // namespace

VELMORA_MODULE(__layoutreader, m) {
    m.doc() = "Gate-map layering: per-qubit command lists with alignment marks laid out as one gate list.";
    m.attr("np") = py::module_::import("numpy");
    py::dtype int64 = py::dtype::of<std::int64_t>();
    int64_type = py::object(int64.attr("type")).release().ptr();  // numpy.int64, kept for good
    int64_descr = int64.release().ptr();
    zero = PyLong_FromLong(0);
    one = PyLong_FromLong(1);
    if (!int64_type || !zero || !one) velmora::throw_current();

    velmora::def<extract_align_info>(m, "extract_align_info", extract_align_info_doc);
    velmora::def<extract_gateMap_priority>(m, "extract_gateMap_priority", extract_gateMap_priority_doc);
    velmora::def<extract_align_priority_dict>(m, "extract_align_priority_dict", extract_align_priority_dict_doc);
    velmora::def<extract_priority_info>(m, "extract_priority_info", extract_priority_info_doc);
    velmora::def<extract_gate_info>(m, "extract_gate_info", extract_gate_info_doc);
}
