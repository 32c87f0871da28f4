// Dependency graphs between configuration keys: the two graphs of a list of constraint items, the
// reverse of a graph, its nodes, the part downstream of changed keys, and topological and
// priority orders.
//
// Graphs are the interpreter's own containers. Nodes are compared with the interpreter's hashing
// and equality throughout; exact dicts, sets, lists, tuples and texts are walked directly, anything
// else through the interpreter's protocols. The orders are those of graphlib's TopologicalSorter
// (the module global of that name), reproduced in topocore.hpp on node indices while that global is
// graphlib's own; this file maps nodes to indices and builds the Python results and errors.
#include <velmora/velmora.hpp>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "topocore.hpp"

namespace {

using namespace velmora::shorthand;
namespace compat = velmora::compat;
namespace topo = velmora::topo;
using Obj = py::object;

struct Names {
    Name items{"items"}, get{"get"}, add{"add"}, static_order{"static_order"};
};
const Names& names() { return velmora::once<Names>(); }

// What the module defined, kept to tell an unchanged global from a replaced one.
velmora::Original own_sorter("TopologicalSorter");  // graphlib's
velmora::Original own_graph_reverse("graph_reverse");
velmora::Original own_get_node_priority("get_node_priority");
velmora::Original own_get_priority_node("get_priority_node");
PyObject* cycle_error = nullptr;  // graphlib.CycleError, kept for good

// ---------------------------------------------------------------------------------------------
// Hashing and walking caller data

// The interpreter hashes a tuple by hashing its items in C, with no depth limit: a deeply nested
// tuple would exhaust the C stack. Its nesting is walked under the recursion guard first, which
// turns that into RecursionError.
void check_tuple_depth(PyObject* t) {
    velmora::RecursionGuard guard(" while hashing a graph node");
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(t); i < n; ++i) {
        PyObject* item = PyTuple_GET_ITEM(t, i);
        if (PyTuple_Check(item)) check_tuple_depth(item);
    }
}

// hash(node). Every node taken from caller data is hashed here once; containers are then given the
// hash, or hash it again safely.
Py_hash_t node_hash(PyObject* o) {
    if (PyUnicode_CheckExact(o)) {
        Py_hash_t h = compat::cached_text_hash(o);
        if (h != -1) return h;
    } else if (PyTuple_Check(o)) {
        check_tuple_depth(o);
    }
    Py_hash_t h = PyObject_Hash(o);
    if (h == -1) velmora::throw_current();
    return h;
}

[[noreturn]] void raise_changed_size(const char* what) {
    PyErr_Format(PyExc_RuntimeError, "%s changed size during iteration", what);
    velmora::throw_current();
}

// `for item in coll: f(item)`.
template <class F>
void for_each_item(PyObject* coll, F&& f) {
    if (PyTuple_CheckExact(coll)) {
        for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(coll); i < n; ++i) f(PyTuple_GET_ITEM(coll, i));
    } else if (PyList_CheckExact(coll)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(coll); ++i) {
            Obj hold = borrow(PyList_GET_ITEM(coll, i));
            f(hold.ptr());
        }
    } else {
        Obj it = steal(PyObject_GetIter(coll));
        while (PyObject* item = PyIter_Next(it.ptr())) {
            Obj hold = steal(item);
            f(item);
        }
        if (PyErr_Occurred()) velmora::throw_current();
    }
}

// `for item in coll: f(item, hash(item))`. Sets and dicts hand over the hashes they hold; a set or
// dict that changes size meanwhile fails as the interpreter's iterators do.
template <class F>
void for_each_member(PyObject* coll, F&& f) {
    if (PyAnySet_CheckExact(coll)) {
        const Py_ssize_t size = PySet_GET_SIZE(coll);
        Py_ssize_t pos = 0;
        PyObject* key;
        Py_hash_t hash;
        while (compat::set_next(coll, &pos, &key, &hash)) {
            Obj hold = borrow(key);
            f(key, hash);
            if (PySet_GET_SIZE(coll) != size) raise_changed_size("Set");
        }
    } else if (PyDict_CheckExact(coll)) {
        const Py_ssize_t size = PyDict_GET_SIZE(coll);
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        Py_hash_t hash;
        while (compat::dict_next(coll, &pos, &key, &value, &hash)) {
            Obj hold = borrow(key);
            f(key, hash);
            if (PyDict_GET_SIZE(coll) != size) raise_changed_size("dictionary");
        }
    } else {
        for_each_item(coll, [&](PyObject* item) { f(item, node_hash(item)); });
    }
}

// `for key, value in graph.items(): f(key, hash(key), value)`.
template <class F>
void for_each_entry(py::handle graph, F&& f) {
    PyObject* g = graph.ptr();
    if (PyDict_CheckExact(g)) {
        const Py_ssize_t size = PyDict_GET_SIZE(g);
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        Py_hash_t hash;
        while (compat::dict_next(g, &pos, &key, &value, &hash)) {
            Obj hold_key = borrow(key), hold_value = borrow(value);
            f(key, hash, value);
            if (PyDict_GET_SIZE(g) != size) raise_changed_size("dictionary");
        }
        return;
    }
    Obj items = graph.attr(names().items)();
    Obj it = steal(PyObject_GetIter(items.ptr()));
    while (PyObject* entry = PyIter_Next(it.ptr())) {
        Obj hold = steal(entry);
        auto [key, value] = velmora::unpack<2>(hold);
        f(key.ptr(), node_hash(key.ptr()), value.ptr());
    }
    if (PyErr_Occurred()) velmora::throw_current();
}

// `s.update(members)`: sets and dicts merge with the hashes they hold.
void add_members(PyObject* s, PyObject* members) {
    if (PyAnySet_CheckExact(members) || PyDict_CheckExact(members)) {
        check(compat::set_update(s, members));
        return;
    }
    for_each_member(members, [&](PyObject* m, Py_hash_t) { check(PySet_Add(s, m)); });
}

// `if key not in d: d[key] = set()`, then d[key], for a dict of our own making.
PyObject* set_at(PyObject* d, PyObject* key, Py_hash_t hash) {
    PyObject* s = compat::dict_get(d, key, hash);
    if (s) return s;
    if (PyErr_Occurred()) velmora::throw_current();
    Obj fresh = steal(PySet_New(nullptr));
    check(compat::dict_set(d, key, fresh.ptr(), hash));
    return fresh.ptr();  // the dict holds it
}

// ---------------------------------------------------------------------------------------------
// Node table: an index for every distinct node, by the interpreter's hashing and equality

class NodeTable {
public:
    NodeTable() : slots_(16), mask_(15), shift_(60) {}
    ~NodeTable() {
        for (const Node& n : nodes_) Py_DECREF(n.obj);
    }
    NodeTable(const NodeTable&) = delete;
    NodeTable& operator=(const NodeTable&) = delete;

    std::size_t size() const { return nodes_.size(); }
    PyObject* obj(std::uint32_t i) const { return nodes_[i].obj; }
    Py_hash_t hash(std::uint32_t i) const { return nodes_[i].hash; }

    // The index of the node equal to `o`, registering `o` when it is new (`*added` tells which).
    std::uint32_t intern(PyObject* o, Py_hash_t h, bool* added = nullptr) {
        std::size_t at = home(h);
        for (;; at = (at + 1) & mask_) {
            const Slot& s = slots_[at];
            if (!s.obj) break;
            if (s.obj == o || (s.hash == h && equal(s.obj, o))) {
                if (added) *added = false;
                return s.index;
            }
        }
        const auto index = static_cast<std::uint32_t>(nodes_.size());
        nodes_.push_back(Node{o, h});
        Py_INCREF(o);
        slots_[at] = Slot{o, h, index};
        if (nodes_.size() * 2 > slots_.size()) grow();
        if (added) *added = true;
        return index;
    }

private:
    struct Node {
        PyObject* obj;  // owned
        Py_hash_t hash;
    };
    struct Slot {
        PyObject* obj = nullptr;  // null: empty
        Py_hash_t hash = 0;
        std::uint32_t index = 0;
    };

    std::size_t home(Py_hash_t h) const {
        return static_cast<std::size_t>((static_cast<std::uint64_t>(h) * 0x9E3779B97F4A7C15ull) >> shift_);
    }

    // As a dict compares two keys of one hash: the stored key == the new one.
    static bool equal(PyObject* stored, PyObject* o) {
        if (PyUnicode_CheckExact(stored) && PyUnicode_CheckExact(o)) return compat::text_equal(stored, o);
        return check(PyObject_RichCompareBool(stored, o, Py_EQ)) != 0;
    }

    void grow() {
        slots_.assign(slots_.size() * 2, Slot{});
        mask_ = slots_.size() - 1;
        --shift_;
        for (std::size_t i = 0; i < nodes_.size(); ++i) {
            std::size_t at = home(nodes_[i].hash);
            while (slots_[at].obj) at = (at + 1) & mask_;
            slots_[at] = Slot{nodes_[i].obj, nodes_[i].hash, static_cast<std::uint32_t>(i)};
        }
    }

    std::vector<Node> nodes_;
    std::vector<Slot> slots_;
    std::size_t mask_;
    unsigned shift_;
};

// ---------------------------------------------------------------------------------------------
// The topological sorter

// A predecessor graph registered as graphlib's TopologicalSorter(graph) registers it: every entry
// adds its node, then each predecessor in turn, with a link from the predecessor to the node.
struct Graph {
    NodeTable nodes;
    std::vector<topo::Link> links;
    std::vector<PyObject*> named;  // per link: the node as that entry named it, which the sorter hands out
    std::vector<Obj> keep;  // entry keys that are not the registered object itself
    bool reiterable = true;  // every predecessor collection was a set, list or tuple
};

// The predecessors of one entry as `add(node, *predecessors)` receives them.
Obj star_args(PyObject* v) {
    PyObject* t = PySequence_Tuple(v);
    if (!t) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(v)->tp_iter == nullptr && !PySequence_Check(v)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "Value after * must be an iterable, not %.200s", Py_TYPE(v)->tp_name);
        }
        velmora::throw_current();
    }
    return steal(t);
}

void build(Graph& g, py::handle graph) {
    if (graph.is_none()) return;
    for_each_entry(graph, [&](PyObject* key, Py_hash_t hash, PyObject* preds) {
        Obj taken;
        if (!(PyAnySet_CheckExact(preds) || PyList_CheckExact(preds) || PyTuple_CheckExact(preds))) {
            taken = star_args(preds);
            preds = taken.ptr();
            g.reiterable = false;
        }
        const std::uint32_t node = g.nodes.intern(key, hash);
        if (g.nodes.obj(node) != key) g.keep.push_back(borrow(key));
        for_each_member(preds, [&](PyObject* p, Py_hash_t ph) {
            const std::uint32_t pred = g.nodes.intern(p, ph);
            g.links.push_back(topo::Link{pred, node});
            g.named.push_back(key);
        });
    });
}

// The sorter's static order (see topo::static_order), with the objects the sorter hands out.
struct Order {
    std::vector<std::uint32_t> index;
    std::vector<PyObject*> objects;  // what the sorter hands out for each (borrowed from the graph)
    std::vector<std::uint32_t> priority;  // by node index
    std::uint32_t levels = 0;
};

// The object the sorter names a node by when it reaches it through link `via` (-1: as registered).
PyObject* named_by(const Graph& g, std::uint32_t node, std::int64_t via) {
    return via < 0 ? g.nodes.obj(node) : g.named[static_cast<std::size_t>(via)];
}

// CycleError("nodes are in a cycle", cycle) with the very cycle graphlib reports.
[[noreturn]] void raise_cycle(const Graph& g) {
    py::list cycle;
    for (const topo::CycleStep& step : topo::find_cycle(g.nodes.size(), g.links))
        cycle.append(borrow(named_by(g, step.node, step.via)));
    Obj exc = steal(PyObject_CallFunction(cycle_error, "sO", "nodes are in a cycle", cycle.ptr()));
    PyErr_SetObject(cycle_error, exc.ptr());
    velmora::throw_current();
}

Order static_order(const Graph& g) {
    topo::Order sorted = topo::static_order(g.nodes.size(), g.links);
    if (!sorted.complete) raise_cycle(g);
    Order o;
    o.objects.reserve(sorted.nodes.size());
    for (std::size_t j = 0; j < sorted.nodes.size(); ++j)
        o.objects.push_back(named_by(g, sorted.nodes[j], sorted.via[j]));
    o.index = std::move(sorted.nodes);
    o.priority = std::move(sorted.priority);
    o.levels = sorted.levels;
    return o;
}

// A graph with its static order, and whether the priorities found along its links are the ones
// that looking each node's predecessors up with graph.get() gives: true for an exact dict whose
// collections are sets, lists or tuples.
struct Ranking {
    Graph g;
    Order o;
    bool direct = false;
};

void rank(py::handle graph, Ranking& r) {
    build(r.g, graph);
    r.o = static_order(r.g);
    r.direct = PyDict_CheckExact(graph.ptr()) && r.g.reiterable;
}

// `TopologicalSorter(graph).static_order()` of a replaced TopologicalSorter.
Obj foreign_order(py::handle mod, py::handle graph) {
    return own_sorter.current(mod)(graph).attr(names().static_order)();
}

// ---------------------------------------------------------------------------------------------
// Priorities

[[noreturn]] void raise_key_error(PyObject* key) {
    Obj exc = steal(PyObject_CallOneArg(PyExc_KeyError, key));
    PyErr_SetObject(PyExc_KeyError, exc.ptr());
    velmora::throw_current();
}

// Priority ints, one object per value.
class Levels {
public:
    PyObject* get(std::uint32_t level) {
        while (ints_.size() < level) ints_.push_back(steal(PyLong_FromSize_t(ints_.size() + 1)));
        return ints_[level - 1].ptr();
    }

private:
    std::vector<Obj> ints_;
};

// {node: 1 + max(priority[p] for p in graph.get(node, set())) or 1} for the nodes in the order
// given, each predecessor looked up among the priorities already stored.
template <class ForEachNode>
Obj priorities_by_lookup(py::handle graph, ForEachNode&& for_each_node) {
    Obj priority = steal(PyDict_New());
    Obj empty;
    const bool dict = PyDict_CheckExact(graph.ptr());
    for_each_node([&](PyObject* k, Py_hash_t kh) {
        Obj preds;
        if (dict) {
            PyObject* v = compat::dict_get(graph.ptr(), k, kh);
            if (!v && PyErr_Occurred()) velmora::throw_current();
            preds = v ? borrow(v) : steal(PySet_New(nullptr));
        } else {
            preds = graph.attr(names().get)(borrow(k), steal(PySet_New(nullptr)));
        }
        long best = 0;
        for_each_member(preds.ptr(), [&](PyObject* p, Py_hash_t ph) {
            PyObject* v = compat::dict_get(priority.ptr(), p, ph);
            if (!v) {
                if (PyErr_Occurred()) velmora::throw_current();
                raise_key_error(p);
            }
            long level = PyLong_AsLong(v);
            if (level == -1 && PyErr_Occurred()) velmora::throw_current();
            best = std::max(best, level);
        });
        Obj level = steal(PyLong_FromLong(best + 1));
        check(compat::dict_set(priority.ptr(), k, level.ptr(), kh));
    });
    return priority;
}

Obj node_priority(py::handle mod, py::handle graph) {
    if (!own_sorter.unchanged(mod)) {
        Obj order = foreign_order(mod, graph);
        return priorities_by_lookup(graph, [&](auto&& f) {
            for_each_member(order.ptr(), [&](PyObject* k, Py_hash_t kh) { f(k, kh); });
        });
    }
    Ranking r;
    rank(graph, r);
    const Order& o = r.o;
    if (!r.direct) {
        return priorities_by_lookup(graph, [&](auto&& f) {
            for (std::size_t j = 0; j < o.index.size(); ++j) f(o.objects[j], r.g.nodes.hash(o.index[j]));
        });
    }
    Obj out = steal(compat::dict_presized(static_cast<Py_ssize_t>(o.index.size())));
    Levels levels;
    for (std::size_t j = 0; j < o.index.size(); ++j) {
        const std::uint32_t i = o.index[j];
        check(compat::dict_set(out.ptr(), o.objects[j], levels.get(o.priority[i]), r.g.nodes.hash(i)));
    }
    return out;
}

// {priority: set of nodes} from a {node: priority} mapping, in its order.
Obj fold_priorities(py::handle node_priority) {
    Obj table = steal(PyDict_New());
    for_each_entry(node_priority, [&](PyObject* node, Py_hash_t, PyObject* level) {
        check(PySet_Add(set_at(table.ptr(), level, node_hash(level)), node));
    });
    return table;
}

// The sets of nodes of priority 1, 2, ... straight from a ranking whose priorities are direct.
std::vector<Obj> level_sets(const Ranking& r) {
    std::vector<Obj> sets;
    sets.reserve(r.o.levels);
    for (std::uint32_t l = 0; l < r.o.levels; ++l) sets.push_back(steal(PySet_New(nullptr)));
    for (std::size_t j = 0; j < r.o.index.size(); ++j)
        check(PySet_Add(sets[r.o.priority[r.o.index[j]] - 1].ptr(), r.o.objects[j]));
    return sets;
}

// get_priority_node(graph), or, when `ranking` is given and the priorities come straight from the
// sorter, nothing: the ranking then holds them.
Obj priority_table(py::handle mod, py::handle graph, Ranking* ranking = nullptr) {
    Obj f = own_get_node_priority.current(mod);
    if (!own_get_node_priority.is(f)) return fold_priorities(f(graph));
    if (!own_sorter.unchanged(mod)) return fold_priorities(node_priority(mod, graph));
    Ranking local;
    Ranking& r = ranking ? *ranking : local;
    rank(graph, r);
    if (!r.direct) {
        return fold_priorities(priorities_by_lookup(graph, [&](auto&& each) {
            for (std::size_t j = 0; j < r.o.index.size(); ++j) each(r.o.objects[j], r.g.nodes.hash(r.o.index[j]));
        }));
    }
    if (ranking) return Obj();
    std::vector<Obj> sets = level_sets(r);
    Obj table = steal(compat::dict_presized(static_cast<Py_ssize_t>(sets.size())));
    Levels levels;
    for (std::uint32_t l = 0; l < sets.size(); ++l) check(PyDict_SetItem(table.ptr(), levels.get(l + 1), sets[l].ptr()));
    return table;
}

// ---------------------------------------------------------------------------------------------
// Successor graphs and subgraphs

Obj reverse(py::handle graph_forward) {
    Obj out = steal(PyDict_New());
    for_each_entry(graph_forward, [&](PyObject* node, Py_hash_t, PyObject* preds) {
        for_each_member(preds, [&](PyObject* p, Py_hash_t ph) {
            Obj s = borrow(set_at(out.ptr(), p, ph));
            check(PySet_Add(s.ptr(), node));
        });
    });
    return out;
}

// Fills `out` with every node reachable from `keys` in one or more steps along `backward`, each
// mapped to the set of its predecessors among the start nodes and the reachable nodes. Every node
// is expanded once, level by level; a cycle among the reachable nodes, which would make the levels
// go on for ever, raises RecursionError once the walk is done.
void walk_successors(PyObject* keys, PyObject* backward, PyObject* out) {
    const bool dict_backward = PyDict_CheckExact(backward);
    const bool dict_out = PyDict_CheckExact(out);
    NodeTable reached;
    std::vector<Obj> preds_of;  // per reached node, its set in an exact-dict `out`
    std::vector<topo::Link> links;  // between reached nodes, to find a cycle
    std::vector<std::uint32_t> level, next;

    auto successors = [&](PyObject* k, Py_hash_t kh) -> Obj {
        if (dict_backward) {
            PyObject* v = compat::dict_get(backward, k, kh);
            if (!v && PyErr_Occurred()) velmora::throw_current();
            return v ? borrow(v) : Obj();
        }
        return py::handle(backward).attr(names().get)(borrow(k), steal(PySet_New(nullptr)));
    };
    // `if s not in out: out[s] = set()` and `out[s].add(k)`; an exact dict's entry is looked up
    // once, when s is first reached
    auto mark = [&](PyObject* s, Py_hash_t sh, std::uint32_t i, bool added, PyObject* k) {
        Obj preds;
        if (dict_out) {
            if (added) preds_of.push_back(borrow(set_at(out, s, sh)));
            preds = preds_of[i];
        } else {
            int present = PySequence_Contains(out, s);
            check(present);
            if (!present) check(PyObject_SetItem(out, s, steal(PySet_New(nullptr)).ptr()));
            preds = steal(PyObject_GetItem(out, s));
        }
        if (PySet_CheckExact(preds.ptr())) check(PySet_Add(preds.ptr(), k));
        else preds.attr(names().add)(borrow(k));
    };
    auto expand = [&](PyObject* k, Py_hash_t kh, std::int64_t from) {
        Obj succ = successors(k, kh);
        if (!succ) return;
        for_each_member(succ.ptr(), [&](PyObject* s, Py_hash_t sh) {
            bool added = false;
            const std::uint32_t i = reached.intern(s, sh, &added);
            if (added) next.push_back(i);
            mark(s, sh, i, added, k);
            if (from >= 0) links.push_back(topo::Link{static_cast<std::uint32_t>(from), i});
        });
    };

    for_each_member(keys, [&](PyObject* k, Py_hash_t kh) { expand(k, kh, -1); });
    while (!next.empty()) {
        level.swap(next);
        next.clear();
        for (std::uint32_t i : level) expand(reached.obj(i), reached.hash(i), i);
    }
    if (topo::has_cycle(reached.size(), links)) {
        velmora::raise(PyExc_RecursionError,
                       "maximum recursion depth exceeded: the successors of the given keys run in a cycle");
    }
}

// ---------------------------------------------------------------------------------------------
// Module functions

py::object graph_reverse(const Call& call) {
    static const Signature<1> sig{"graph_reverse", {"graph_forward"}};
    auto a = call.parse(sig);
    return reverse(a[0]);
}

py::object get_subgraph(const Call& call) {
    static const Signature<4> sig{"get_subgraph", {"keys", "graph", "graph_backward", "_new_graph"}, 0};
    auto a = call.parse(sig);
    auto given = [](py::handle h) { return h && !h.is_none(); };
    Obj keys = given(a[0]) ? borrow(a[0].ptr()) : steal(PySet_New(nullptr));
    Obj graph = given(a[1]) ? borrow(a[1].ptr()) : steal(PyDict_New());
    Obj new_graph = given(a[3]) ? borrow(a[3].ptr()) : steal(PyDict_New());
    Obj backward;
    if (given(a[2])) {
        backward = borrow(a[2].ptr());
    } else {
        Obj f = own_graph_reverse.current(call.self);
        backward = own_graph_reverse.is(f) ? reverse(graph) : f(graph);
    }
    walk_successors(keys.ptr(), backward.ptr(), new_graph.ptr());
    return new_graph;
}

py::object get_all_nodes(const Call& call) {
    static const Signature<1> sig{"get_all_nodes", {"graph"}};
    auto a = call.parse(sig);
    Obj nodes = steal(PySet_New(nullptr));
    for_each_entry(a[0], [&](PyObject* key, Py_hash_t, PyObject* members) {
        check(PySet_Add(nodes.ptr(), key));
        add_members(nodes.ptr(), members);
    });
    return nodes;
}

py::object get_topo_order(const Call& call) {
    static const Signature<1> sig{"get_topo_order", {"graph"}};
    auto a = call.parse(sig);
    if (!own_sorter.unchanged(call.self)) return steal(PySequence_List(foreign_order(call.self, a[0]).ptr()));
    Graph g;
    build(g, a[0]);
    Order o = static_order(g);
    Obj out = steal(PyList_New(static_cast<Py_ssize_t>(o.objects.size())));
    for (std::size_t j = 0; j < o.objects.size(); ++j) {
        Py_INCREF(o.objects[j]);
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(j), o.objects[j]);
    }
    return out;
}

py::object get_node_priority(const Call& call) {
    static const Signature<1> sig{"get_node_priority", {"graph"}};
    auto a = call.parse(sig);
    return node_priority(call.self, a[0]);
}

py::object get_priority_node(const Call& call) {
    static const Signature<1> sig{"get_priority_node", {"graph"}};
    auto a = call.parse(sig);
    return priority_table(call.self, a[0]);
}

py::object get_exec_order(const Call& call) {
    static const Signature<1> sig{"get_exec_order", {"graph"}};
    auto a = call.parse(sig);
    Obj table;
    Obj f = own_get_priority_node.current(call.self);
    if (own_get_priority_node.is(f)) {
        Ranking r;
        table = priority_table(call.self, a[0], &r);
        if (!table) {
            std::vector<Obj> sets = level_sets(r);
            Obj out = steal(PyList_New(static_cast<Py_ssize_t>(sets.size())));
            for (std::size_t l = 0; l < sets.size(); ++l)
                PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(l), sets[l].release().ptr());
            return out;
        }
    } else {
        table = f(a[0]);
    }
    const Py_ssize_t n = PyObject_Size(table.ptr());
    if (n < 0) velmora::throw_current();
    Obj out = steal(PyList_New(n));
    for (Py_ssize_t l = 0; l < n; ++l) {
        Obj level = steal(PyLong_FromSsize_t(l + 1));
        PyList_SET_ITEM(out.ptr(), l, steal(PyObject_GetItem(table.ptr(), level.ptr())).release().ptr());
    }
    return out;
}

py::object extract_graph(const Call& call) {
    static const Signature<1> sig{"extract_graph", {"constrains"}};
    auto a = call.parse(sig);
    Obj forward = steal(PyDict_New()), backward = steal(PyDict_New());
    // `for n in nodes` after a text has been made the one-element tuple (text,)
    auto each = [](PyObject* nodes, auto&& f) {
        if (PyUnicode_Check(nodes)) f(nodes, node_hash(nodes));
        else for_each_member(nodes, f);
    };
    // `s.update(nodes)` likewise
    auto add_all = [](PyObject* s, PyObject* nodes) {
        if (PyUnicode_Check(nodes)) {
            node_hash(nodes);
            check(PySet_Add(s, nodes));
        } else {
            add_members(s, nodes);
        }
    };
    for_each_item(a[0].ptr(), [&](PyObject* item) {
        auto [deps, func, targets] = velmora::unpack<3>(item);
        each(targets.ptr(), [&](PyObject* t, Py_hash_t th) { add_all(set_at(forward.ptr(), t, th), deps.ptr()); });
        each(deps.ptr(), [&](PyObject* d, Py_hash_t dh) { add_all(set_at(backward.ptr(), d, dh), targets.ptr()); });
    });
    return py::make_tuple(forward, backward);
}


const char* const doc_graph_reverse = R"(graph_reverse(graph_forward)
--

Reverse a dependency graph.

Args:
    graph_forward: predecessor graph, mapping each node to the collection of
        the nodes it depends on.

Returns:
    dict: the successor graph, mapping each node to the set of the nodes that
    depend on it; nodes that nothing depends on get no entry.

Example:
    D depends on B and C, which both depend on A:

    >>> graph_reverse({"D": {"B", "C"}, "B": {"A"}, "C": {"A"}})
    {'B': {'D'}, 'C': {'D'}, 'A': {'B', 'C'}}
)";

const char* const doc_get_subgraph = R"(get_subgraph(keys=None, graph=None, graph_backward=None, _new_graph=None)
--

The part of a dependency graph downstream of some changed nodes.

Args:
    keys: iterable of the changed nodes.
    graph: predecessor graph; ignored when graph_backward is given.
    graph_backward: successor graph of the same graph (default: graph
        reversed).
    _new_graph: dict to fill in place and return (default: a new dict).

Returns:
    dict: predecessor graph of every node reachable from keys in one or more
    steps, each mapped to the set of its predecessors among keys and those
    nodes.

Raises:
    RecursionError: when a cycle is reachable from keys.

Example:
    D depends on B and C, which both depend on A:

    >>> graph = {"D": {"B", "C"}, "B": {"A"}, "C": {"A"}}
    >>> get_subgraph({"A"}, graph)
    {'B': {'A'}, 'C': {'A'}, 'D': {'B', 'C'}}
    >>> get_subgraph({"B"}, graph)
    {'D': {'B'}}
)";

const char* const doc_get_all_nodes = R"(get_all_nodes(graph)
--

All nodes of a dependency graph.

Args:
    graph: predecessor or successor graph.

Returns:
    set: every key of graph and every member of its collections.

Example:
    >>> get_all_nodes({"D": {"B", "C"}, "B": {"A"}, "C": {"A"}})
    {'A', 'B', 'C', 'D'}
)";

const char* const doc_get_topo_order = R"(get_topo_order(graph)
--

The nodes of a dependency graph in topological order.

Args:
    graph: predecessor graph.

Returns:
    list: every node once, each after all of its predecessors.

Raises:
    graphlib.CycleError: when the graph has a cycle.

Example:
    >>> get_topo_order({"D": {"B", "C"}, "B": {"A"}, "C": {"A"}})
    ['A', 'B', 'C', 'D']
)";

const char* const doc_get_node_priority = R"(get_node_priority(graph)
--

The priority of each node of a dependency graph: 1 for a node without
predecessors, otherwise one more than the highest priority among its
predecessors.

Args:
    graph: predecessor graph.

Returns:
    dict: node -> priority, in topological order.

Raises:
    graphlib.CycleError: when the graph has a cycle.

Example:
    >>> get_node_priority({"D": {"B", "C"}, "B": {"A"}, "C": {"A"}})
    {'A': 1, 'B': 2, 'C': 2, 'D': 3}
)";

const char* const doc_get_priority_node = R"(get_priority_node(graph)
--

The nodes of a dependency graph grouped by priority (see get_node_priority).

Args:
    graph: predecessor graph.

Returns:
    dict: priority -> set of the nodes with that priority, priorities 1, 2, ...

Raises:
    graphlib.CycleError: when the graph has a cycle.

Example:
    >>> get_priority_node({"D": {"B", "C"}, "B": {"A"}, "C": {"A"}})
    {1: {'A'}, 2: {'B', 'C'}, 3: {'D'}}
)";

const char* const doc_get_exec_order = R"(get_exec_order(graph)
--

The order in which to run the nodes of a dependency graph: one set of nodes
per priority (see get_node_priority), the nodes of a set independent of each
other.

Args:
    graph: predecessor graph.

Returns:
    list: the sets of nodes of priority 1, 2, ...

Raises:
    graphlib.CycleError: when the graph has a cycle.

Example:
    >>> get_exec_order({"D": {"B", "C"}, "B": {"A"}, "C": {"A"}})
    [{'A'}, {'B', 'C'}, {'D'}]
)";

const char* const doc_extract_graph = R"(extract_graph(constrains)
--

The dependency graphs of a list of constraint items.

Args:
    constrains: iterable of (deps, func, targets) items; deps and targets are
        each one key given as a text or an iterable of keys; func is not used.

Returns:
    tuple: (graph_forward, graph_backward): graph_forward maps every target to
    the set of the deps of the items that name it, graph_backward maps every
    dep to the set of the targets of the items that name it.
)";

}  // namespace

VELMORA_MODULE(_topology, m) {
    m.doc() = "Dependency graphs between configuration keys: building, reversing, subgraphs and orders.";
    py::module_ graphlib = py::module_::import("graphlib");
    m.attr("TopologicalSorter") = graphlib.attr("TopologicalSorter");
    own_sorter.remember(m);
    cycle_error = Obj(graphlib.attr("CycleError")).release().ptr();

    velmora::set_all(m, {"graph_reverse", "get_subgraph", "get_all_nodes", "get_topo_order", "get_node_priority",
                         "get_priority_node", "get_exec_order", "extract_graph"});

    velmora::def<graph_reverse>(m, "graph_reverse", doc_graph_reverse);
    velmora::def<get_subgraph>(m, "get_subgraph", doc_get_subgraph);
    velmora::def<get_all_nodes>(m, "get_all_nodes", doc_get_all_nodes);
    velmora::def<get_topo_order>(m, "get_topo_order", doc_get_topo_order);
    velmora::def<get_node_priority>(m, "get_node_priority", doc_get_node_priority);
    velmora::def<get_priority_node>(m, "get_priority_node", doc_get_priority_node);
    velmora::def<get_exec_order>(m, "get_exec_order", doc_get_exec_order);
    velmora::def<extract_graph>(m, "extract_graph", doc_extract_graph);
    own_graph_reverse.remember(m);
    own_get_node_priority.remember(m);
    own_get_priority_node.remember(m);
}
