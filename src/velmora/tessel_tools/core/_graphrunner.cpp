// Graph constraint runner: the derived values of a configuration container kept consistent with the
// values they depend on, re-evaluated along the dependency graph of the constraint items. After keys
// change, every item downstream of them is evaluated once, in topological order: the calling thread
// reads the item's inputs, the runner's worker thread evaluates it, and the calling thread writes the
// new values back before the items that depend on them are evaluated.
//
// The caller and the worker hand requests and results over through the runner's two FIFO queues.
// Every wait sleeps without the GIL; a waiting main thread wakes every 50 ms to run the signal
// handlers, and runs them again before it takes a result, so that a KeyboardInterrupt arrives
// promptly and is raised by the call it interrupts. An evaluation that fails is sent back and
// raised by the call that asked for it; results still owed to a call that ended by an error or an
// interrupt are dropped when they arrive. One propagation runs at a time on a runner: callers on
// other threads wait for it, and the runner's own worker, or the propagating thread itself, cannot
// start another. The worker ends when its runner is collected.
//
// Methods look each other up on the instance (`self.get`, `self._set`, `self.exec_dag`) as methods
// written in Python do; while the instance's class still has this module's own method, its C++ body
// is called directly.
#include <velmora/velmora.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "dottedkeys.hpp"
#include "holders.hpp"

namespace {

using namespace velmora::shorthand;
using namespace velmora::tools;

struct Names {
    Name is_equal{"is_equal"}, flatten_dict{"flatten_dict"}, get_subgraph{"get_subgraph"};
    Name extract_graph{"extract_graph"}, Thread{"Thread"}, TopologicalSorter{"TopologicalSorter"};
    Name asyncio{"asyncio"}, log{"log"}, default_worker{"default_worker"}, creat_task{"creat_task"};
    Name module_name{"__name__"}, eval{"eval"}, dict{"dict"}, zip{"zip"}, run{"run"}, warning{"warning"};
    Name container{"container"}, delimiter{"delimiter"}, constrains_dict{"constrains_dict"}, tar_dict{"tar_dict"};
    Name graph_forward{"graph_forward"}, graph_backward{"graph_backward"}, static_order{"static_order"};
    Name task_queue{"task_queue"}, result_queue{"result_queue"}, propagation{"_GraphRunner__propagation"};
    Name get{"get"}, set_{"_set"}, set{"set"}, update{"update"}, exec_dag{"exec_dag"}, check{"check"};
    Name items{"items"}, prepare{"prepare"}, is_active{"is_active"}, get_ready{"get_ready"}, done{"done"};
    Name put{"put"}, task_done{"task_done"}, target{"target"}, args{"args"}, daemon{"daemon"}, start{"start"};
    Name ident{"ident"}, self{"self"}, constrains{"constrains"}, executor{"executor"}, deps{"deps"};
    Name func{"func"}, targets{"targets"};
};
const Names& names() { return velmora::once<Names>(); }

// The class's own methods, to tell them from overrides (kept for the life of the process).
struct Own {
    PyObject* get = nullptr;
    PyObject* set_ = nullptr;  // _set
    PyObject* exec_dag = nullptr;
};
Own own;

PyObject* shared_default = nullptr;     // the one empty list that `constrains` defaults to
PyObject* default_delimiter = nullptr;  // "."
PyObject* stop_message = nullptr;       // the request that ends a worker: a runner was collected
PyObject* failure_mark = nullptr;       // a result (failure_mark, exception): the request raised
PyObject* queue_empty = nullptr;        // queue.Empty
unsigned long main_thread = 0;

DottedKeys& dotted = *new DottedKeys;  // kept for the life of the process
velmora::CoroutineFunctionTest is_coroutine_function;

// ---------------------------------------------------------------------------------------------
// Waiting without the GIL

using Clock = std::chrono::steady_clock;
constexpr auto kSignalSlice = std::chrono::milliseconds(50);

// Waits, without the GIL, until `ready()` (called with `m` held) holds, or until `deadline` (none:
// no limit); answers whether it holds. On the main thread the wait is cut into slices between which
// the signal handlers run, so that a KeyboardInterrupt, or any error a handler raises, ends the wait
// by being thrown. `wake`, when given, is notified once the GIL is released: the thread it wakes
// finds the GIL free instead of waking a second time for it.
template <class Ready>
bool wait_until(std::mutex& m, std::condition_variable& cv, Ready&& ready, const Clock::time_point* deadline,
                std::condition_variable* wake = nullptr) {
    const bool main = PyThread_get_thread_ident() == main_thread;
    for (;;) {
        bool done = false;
        Py_BEGIN_ALLOW_THREADS
        if (wake) wake->notify_one();
        wake = nullptr;
        {
            std::unique_lock<std::mutex> lock(m);
            if (!main && !deadline) {
                cv.wait(lock, ready);
                done = true;
            } else {
                Clock::time_point until = main ? Clock::now() + kSignalSlice : *deadline;
                if (deadline && *deadline < until) until = *deadline;
                done = cv.wait_until(lock, until, ready);
            }
        }
        velmora::stay_if_finalizing();
        Py_END_ALLOW_THREADS
        if (done) return true;
        if (main && PyErr_CheckSignals() < 0) velmora::throw_current();
        if (deadline && Clock::now() >= *deadline) return false;
    }
}

// ---------------------------------------------------------------------------------------------
// FIFO queue: put, get, qsize, empty and task_done of the standard library's Queue (unbounded),
// with its waits made without the GIL. Items are only added or taken while the GIL is held; the
// mutex orders them with the waiters, which look at the queue without the GIL.

struct FifoState {
    std::mutex m;
    std::condition_variable cv;
    std::deque<PyObject*> items;  // strong references
    Py_ssize_t unfinished = 0;
};

struct FifoObject {
    PyObject_HEAD
    FifoState* state;
    PyObject* weakrefs;
};

FifoState& fifo(PyObject* q) { return *reinterpret_cast<FifoObject*>(q)->state; }

PyTypeObject* fifo_type = nullptr;

bool is_fifo(py::handle q) { return Py_TYPE(q.ptr()) == fifo_type; }

// Adds `item`. With `notify` false the waiting reader is not woken yet: the caller's next wait
// wakes it (see fifo_take), once the caller has let go of the GIL.
void fifo_push(PyObject* q, py::handle item, bool notify = true) {
    FifoState& s = fifo(q);
    {
        std::lock_guard<std::mutex> lock(s.m);
        Py_INCREF(item.ptr());
        s.items.push_back(item.ptr());
        ++s.unfinished;
    }
    if (notify) s.cv.notify_one();
}

// The oldest item, waiting for one when `block` (until `deadline`, if given); null when there is
// none by then. `wake`, when given, is a queue whose reader is woken first.
//
// On the main thread the signal handlers run before an item is taken: an interrupt that came while
// the item was being made (a result the worker computed, whose arrival ended the wait) is raised
// here, and the item stays queued, never applied by the interrupted call. Taken, the item would be
// applied first, and the pending interrupt would surface in whatever Python code ran next on the
// thread; the finalizer of a value the result replaced runs first, and the interpreter discards
// what a finalizer raises.
py::object fifo_take(PyObject* q, bool block, const Clock::time_point* deadline, FifoState* wake = nullptr) {
    FifoState& s = fifo(q);
    py::object keep = borrow(q);  // the queue outlives the wait
    const bool main = PyThread_get_thread_ident() == main_thread;
    for (;;) {
        bool ready;
        {
            std::lock_guard<std::mutex> lock(s.m);
            ready = !s.items.empty();
        }
        if (ready) {
            if (wake) wake->cv.notify_one();
            wake = nullptr;
            if (main && PyErr_CheckSignals() < 0) velmora::throw_current();
            std::lock_guard<std::mutex> lock(s.m);
            if (s.items.empty()) continue;  // taken by another reader meanwhile
            PyObject* item = s.items.front();
            s.items.pop_front();
            return py::reinterpret_steal<py::object>(item);
        }
        if (!block) {
            if (wake) wake->cv.notify_one();
            return py::object();
        }
        const bool got = wait_until(s.m, s.cv, [&s] { return !s.items.empty(); }, deadline, wake ? &wake->cv : nullptr);
        wake = nullptr;
        if (!got) return py::object();
    }
}

void fifo_task_done(PyObject* q) {
    FifoState& s = fifo(q);
    std::lock_guard<std::mutex> lock(s.m);
    if (s.unfinished <= 0) velmora::raise(PyExc_ValueError, "task_done() called too many times");
    --s.unfinished;
}

// `q.put(item)`, `q.get()` and `q.task_done()` for any queue; the runner's own directly. An item put
// with `later` wakes its reader at the putting thread's next queue_get (which names the queue), so
// that the reader wakes when the GIL is free.
void queue_put(py::handle q, py::handle item, bool later = false) {
    if (is_fifo(q)) fifo_push(q.ptr(), item, !later);
    else call_method(q, names().put, item);
}

py::object queue_get(py::handle q, py::handle wake = py::handle()) {
    FifoState* woken = wake && is_fifo(wake) ? &fifo(wake.ptr()) : nullptr;
    if (is_fifo(q)) return fifo_take(q.ptr(), true, nullptr, woken);
    if (woken) woken->cv.notify_one();
    return call_method(q, names().get);
}

void queue_task_done(py::handle q) {
    if (is_fifo(q)) fifo_task_done(q.ptr());
    else call_method(q, names().task_done);
}

PyObject* fifo_put(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    try {
        static const Signature<3> sig{"put", {"item", "block", "timeout"}, 1};
        auto a = Call{self, args, nargs, kwnames}.parse(sig);
        fifo_push(self, a[0]);  // unbounded: never waits
        Py_RETURN_NONE;
    } catch (...) {
        velmora::set_error_from_current_exception();
        return nullptr;
    }
}

PyObject* fifo_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    try {
        static const Signature<2> sig{"get", {"block", "timeout"}, 0};
        auto a = Call{self, args, nargs, kwnames}.parse(sig);
        const bool block = !a[0] || truthy(a[0]);
        Clock::time_point deadline;
        const Clock::time_point* until = nullptr;
        if (block && a[1] && !a[1].is_none()) {
            const double timeout = velmora::as_double(a[1]);
            if (timeout < 0) velmora::raise(PyExc_ValueError, "'timeout' must be a non-negative number");
            deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
            until = &deadline;
        }
        py::object item = fifo_take(self, block, until);
        if (!item) velmora::raise_object(queue_empty);
        return item.release().ptr();
    } catch (...) {
        velmora::set_error_from_current_exception();
        return nullptr;
    }
}

Py_ssize_t fifo_size(PyObject* self) {
    FifoState& s = fifo(self);
    std::lock_guard<std::mutex> lock(s.m);
    return static_cast<Py_ssize_t>(s.items.size());
}

PyObject* fifo_qsize(PyObject* self, PyObject*) { return PyLong_FromSsize_t(fifo_size(self)); }

PyObject* fifo_empty(PyObject* self, PyObject*) { return PyBool_FromLong(fifo_size(self) == 0); }

PyObject* fifo_task_done_method(PyObject* self, PyObject*) {
    try {
        fifo_task_done(self);
        Py_RETURN_NONE;
    } catch (...) {
        velmora::set_error_from_current_exception();
        return nullptr;
    }
}

int fifo_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    for (PyObject* item : fifo(self).items) Py_VISIT(item);
    return 0;
}

int fifo_clear(PyObject* self) {
    std::deque<PyObject*> dropped;
    {
        FifoState& s = fifo(self);
        std::lock_guard<std::mutex> lock(s.m);
        dropped.swap(s.items);
    }
    for (PyObject* item : dropped) Py_DECREF(item);
    return 0;
}

void fifo_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    auto* q = reinterpret_cast<FifoObject*>(self);
    if (q->weakrefs) PyObject_ClearWeakRefs(self);
    fifo_clear(self);
    delete q->state;
    type->tp_free(self);
    Py_DECREF(type);
}

PyTypeObject* make_fifo_type(py::module_& m) {
    static PyMethodDef methods[] = {
        {"put", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fifo_put)), METH_FASTCALL | METH_KEYWORDS,
         "put($self, /, item, block=True, timeout=None)\n--\n\nAdds `item` at the end of the queue."},
        {"get", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fifo_get)), METH_FASTCALL | METH_KEYWORDS,
         "get($self, /, block=True, timeout=None)\n--\n\nRemoves and answers the oldest item, waiting for one when "
         "`block` (at most `timeout` seconds); queue.Empty when there is none."},
        {"qsize", &fifo_qsize, METH_NOARGS, "qsize($self, /)\n--\n\nThe number of items."},
        {"empty", &fifo_empty, METH_NOARGS, "empty($self, /)\n--\n\nWhether the queue holds no item."},
        {"task_done", &fifo_task_done_method, METH_NOARGS,
         "task_done($self, /)\n--\n\nMarks one item taken from the queue as dealt with."},
        {nullptr, nullptr, 0, nullptr}};
    static PyMemberDef members[] = {
        {"__weaklistoffset__", T_PYSSIZET, static_cast<Py_ssize_t>(offsetof(FifoObject, weakrefs)), READONLY, nullptr},
        {nullptr, 0, 0, 0, nullptr}};
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(&fifo_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(&fifo_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(&fifo_clear)},
        {Py_tp_methods, methods},
        {Py_tp_members, members},
        {Py_tp_doc, const_cast<char*>("A FIFO queue of a GraphRunner, waited on without the GIL.")},
        {0, nullptr}};
    static std::string name = m.attr("__name__").cast<std::string>() + ".FifoQueue";
    static PyType_Spec spec = {name.c_str(), static_cast<int>(sizeof(FifoObject)), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION |
                                   Py_TPFLAGS_IMMUTABLETYPE,
                               slots};
    return reinterpret_cast<PyTypeObject*>(steal(PyType_FromSpec(&spec)).release().ptr());
}

py::object new_fifo() {
    PyObject* q = fifo_type->tp_alloc(fifo_type, 0);
    if (!q) velmora::throw_current();
    reinterpret_cast<FifoObject*>(q)->state = new FifoState;
    return py::reinterpret_steal<py::object>(q);
}

// ---------------------------------------------------------------------------------------------
// A runner's propagation state, kept in the instance's private slot: which thread propagates now,
// how many results still owed to calls that ended early are to be dropped, and the worker's queue,
// which gets the stop message when the state goes with its runner.

struct PropagationState {
    std::mutex m;
    std::condition_variable cv;
    unsigned long owner = 0;  // the thread in set, update or exec_dag
    int depth = 0;            // its nested calls
    bool propagating = false;  // exec_dag's evaluations are running
    unsigned long worker = 0;
    Py_ssize_t stale = 0;
};

struct PropagationObject {
    PyObject_HEAD
    PropagationState* state;
    PyObject* task_queue;
    // set(static_order), kept with the list it was made from and the objects the list held then
    PyObject* order_list;
    PyObject* order_items;
    PyObject* order_set;
};

PyTypeObject* propagation_type = nullptr;

PropagationObject* as_propagation(PyObject* o) { return reinterpret_cast<PropagationObject*>(o); }

// Sends the worker its stop message, once; not while the interpreter shuts down, when its daemon
// thread is gone or must stay asleep.
void stop_worker(PropagationObject* p) {
    if (!p->task_queue) return;
    if (!velmora::compat::is_finalizing() && is_fifo(p->task_queue)) fifo_push(p->task_queue, stop_message);
    Py_CLEAR(p->task_queue);
}

int propagation_traverse(PyObject* self, visitproc visit, void* arg) {
    PropagationObject* p = as_propagation(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(p->task_queue);
    Py_VISIT(p->order_list);
    Py_VISIT(p->order_items);
    Py_VISIT(p->order_set);
    return 0;
}

int propagation_clear(PyObject* self) {
    PropagationObject* p = as_propagation(self);
    stop_worker(p);
    Py_CLEAR(p->order_list);
    Py_CLEAR(p->order_items);
    Py_CLEAR(p->order_set);
    return 0;
}

void propagation_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    propagation_clear(self);
    delete as_propagation(self)->state;
    type->tp_free(self);
    Py_DECREF(type);
}

PyTypeObject* make_propagation_type(py::module_& m) {
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(&propagation_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(&propagation_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(&propagation_clear)},
        {0, nullptr}};
    static std::string name = m.attr("__name__").cast<std::string>() + ".Propagation";
    static PyType_Spec spec = {name.c_str(), static_cast<int>(sizeof(PropagationObject)), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION |
                                   Py_TPFLAGS_IMMUTABLETYPE,
                               slots};
    return reinterpret_cast<PyTypeObject*>(steal(PyType_FromSpec(&spec)).release().ptr());
}

py::object new_propagation(py::handle task_queue) {
    PyObject* o = propagation_type->tp_alloc(propagation_type, 0);
    if (!o) velmora::throw_current();
    PropagationObject* p = as_propagation(o);
    p->state = new PropagationState;
    p->task_queue = borrow(task_queue).release().ptr();
    return py::reinterpret_steal<py::object>(o);
}

// The runner's state: its private slot, when it holds one (a subclass may not have run __init__).
PropagationObject* propagation_of(py::handle self) {
    PyObject* p = PyObject_GetAttr(self.ptr(), names().propagation.ptr());
    if (!p) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) velmora::throw_current();
        PyErr_Clear();
        return nullptr;
    }
    py::object held = steal(p);  // the instance keeps it alive
    return Py_TYPE(p) == propagation_type ? as_propagation(p) : nullptr;
}

PropagationState* state_of(py::handle self) {
    PropagationObject* p = propagation_of(self);
    return p ? p->state : nullptr;
}

// set(static_order). Hashing every node into a new set is most of a propagation's own cost, so the
// set is kept with the list it was made from and used again while that list holds the same objects.
py::object order_set(PropagationObject* p, py::handle order) {
    PyObject* list = order.ptr();
    if (p && p->order_list == list && PyList_CheckExact(list) &&
        PyList_GET_SIZE(list) == PyTuple_GET_SIZE(p->order_items)) {
        bool same = true;
        for (Py_ssize_t i = 0; same && i < PyList_GET_SIZE(list); ++i) {
            same = PyList_GET_ITEM(list, i) == PyTuple_GET_ITEM(p->order_items, i);
        }
        if (same) return borrow(p->order_set);
    }
    py::object made = steal(PyFrozenSet_New(list));
    if (p && PyList_CheckExact(list)) {
        py::object items = steal(PyList_AsTuple(list));
        Py_XSETREF(p->order_list, borrow(list).release().ptr());
        Py_XSETREF(p->order_items, items.release().ptr());
        Py_XSETREF(p->order_set, py::object(made).release().ptr());
    }
    return made;
}

// While alive, the calling thread owns the runner's propagation: set, update and exec_dag. Callers
// on other threads wait for it; the runner's worker, and the owner itself while its evaluations
// run, are refused.
class Owning {
public:
    Owning(PropagationState* s, bool propagate) : s_(s) {
        if (!s_) return;
        const unsigned long me = PyThread_get_thread_ident();
        if (me == s_->worker) {
            velmora::raise(PyExc_RuntimeError, "a constraint cannot propagate through the GraphRunner that evaluates it");
        }
        std::unique_lock<std::mutex> lock(s_->m);
        if (s_->owner == me) {
            if (s_->propagating) velmora::raise(PyExc_RuntimeError, "the GraphRunner is already propagating in this thread");
        } else {
            while (s_->owner != 0) {
                lock.unlock();
                wait_until(s_->m, s_->cv, [this] { return s_->owner == 0; }, nullptr);
                lock.lock();
            }
            s_->owner = me;
        }
        ++s_->depth;
        if (propagate) {
            s_->propagating = true;
            propagates_ = true;
        }
    }

    ~Owning() {
        if (!s_) return;
        {
            std::lock_guard<std::mutex> lock(s_->m);
            if (propagates_) s_->propagating = false;
            if (--s_->depth == 0) s_->owner = 0;
        }
        s_->cv.notify_one();
    }

    Owning(const Owning&) = delete;
    Owning& operator=(const Owning&) = delete;

private:
    PropagationState* s_;
    bool propagates_ = false;
};

// ---------------------------------------------------------------------------------------------
// Functions that the worker thread runs (their calls go through the binding layer's entry, which
// lets the interpreter end the thread as it exits)

// A built-in function running F with `self` as `call.self`: the module, or the tuple of what a
// closure captures (the cycle collector sees it).
template <velmora::Impl F>
py::object builtin_function(const char* name, const char* doc, py::handle self, py::handle module_name) {
    auto* def = new PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&velmora::detail::trampoline<F>)),
                                METH_FASTCALL | METH_KEYWORDS, doc};  // one per function made: kept for good
    return steal(PyCFunction_NewEx(def, self.ptr(), module_name.ptr()));
}

template <velmora::Impl F>
py::object builtin_closure(const char* name, const char* doc, py::tuple captured, py::handle module) {
    static PyMethodDef def{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&velmora::detail::trampoline<F>)),
                           METH_FASTCALL | METH_KEYWORDS, doc};
    py::object module_name = global(module, names().module_name);
    return steal(PyCFunction_NewEx(&def, captured.ptr(), module_name.ptr()));
}

// ---------------------------------------------------------------------------------------------
// The wrapper of an item with a single text target: its value as a one-element tuple.

// wrapper(*args, **kwargs): return (func(*args, **kwargs),)        captured: (func,)
py::object single_wrapper(const Call& call) {
    py::handle func = PyTuple_GET_ITEM(call.self, 0);
    py::object value = steal(PyObject_Vectorcall(func.ptr(), call.args, static_cast<size_t>(call.nargs), call.kwnames));
    return py::make_tuple(value);
}

// async def wrapper(*args, **kwargs): return (await func(*args, **kwargs),)
class SingleAwaited final : public velmora::CoroutineBody {
public:
    explicit SingleAwaited(py::object awaitable) : awaitable_(std::move(awaitable)) {}

    velmora::Step resume(py::handle sent) override {
        if (awaitable_) return velmora::await_on(std::move(awaitable_));
        return velmora::return_value(py::make_tuple(borrow(sent)));
    }

    int traverse(visitproc visit, void* arg) override {
        Py_VISIT(awaitable_.ptr());
        return 0;
    }

private:
    py::object awaitable_;
};

py::object single_async_wrapper(const Call& call) {
    py::handle func = PyTuple_GET_ITEM(call.self, 0);
    py::object awaitable = steal(PyObject_Vectorcall(func.ptr(), call.args, static_cast<size_t>(call.nargs), call.kwnames));
    static const Name qualname("GraphRunner.__init__.<locals>.wrapper");
    return velmora::make_coroutine(std::make_unique<SingleAwaited>(std::move(awaitable)), qualname);
}

// ---------------------------------------------------------------------------------------------
// task_func, creat_task, default_worker

// `dict(zip(targets, value))`, with the builtins as they are now.
py::object pair_targets(py::handle module, py::handle targets, py::handle value) {
    py::object pairs = global(module, names().zip)(targets, value);
    return global(module, names().dict)(pairs);
}

py::object evaluate(py::handle module, py::handle func, py::handle targets, const py::tuple& values) {
    py::object asyncio = global(module, names().asyncio);
    py::object value;
    if (is_coroutine_function(asyncio, func)) {
        py::object coroutine = steal(PyObject_Call(func.ptr(), values.ptr(), nullptr));
        value = call_method(asyncio, names().run, coroutine);
    } else {
        value = steal(PyObject_Call(func.ptr(), values.ptr(), nullptr));
    }
    return pair_targets(module, targets, value);
}

void warn(py::handle module, py::handle text) {
    py::object name = steal(PyObject_Format(global(module, names().module_name).ptr(), nullptr));
    py::object message = steal(PyUnicode_FromFormat("%U WARNING: %U", name.ptr(), text.ptr()));
    call_method(global(module, names().log), names().warning, message);
}

// task_func(*args, **kwds): the new target values of one item from its input values; keywords are
// ignored. Captured: (deps, func, targets, module).
py::object task_func(const Call& call) {
    py::handle deps = PyTuple_GET_ITEM(call.self, 0), func = PyTuple_GET_ITEM(call.self, 1);
    py::handle targets = PyTuple_GET_ITEM(call.self, 2), module = PyTuple_GET_ITEM(call.self, 3);
    py::tuple values(call.nargs);
    bool missing = false;
    for (Py_ssize_t i = 0; i < call.nargs; ++i) {
        values[i] = borrow(call.args[i]);
        missing = missing || call.args[i] == Py_None;  // by identity: an array has no single truth value
    }
    if (!missing) return evaluate(module, func, targets, values);
    py::list keys, shown;
    py::object it = steal(PyObject_GetIter(deps.ptr()));
    for (Py_ssize_t i = 0; i < call.nargs; ++i) {  // the pairs of zip(deps, args)
        PyObject* key = PyIter_Next(it.ptr());
        if (!key) break;
        keys.append(steal(key));
        shown.append(borrow(call.args[i]));
    }
    if (PyErr_Occurred()) velmora::throw_current();
    warn(module, dependency_text(keys, shown));
    return velmora::try_except([&] { return evaluate(module, func, targets, values); },
                               [&]() -> py::object {
                                   py::object exc = py::reinterpret_steal<py::object>(PyErr_GetHandledException());
                                   warn(module, steal(PyObject_Format(exc.ptr(), nullptr)));
                                   return py::dict();
                               });
}

// `self.get(key)` of a runner, or of any object with a get method.
py::object self_get(py::handle self, py::handle key) {
    if (uses_own(self, names().get, own.get)) {
        return dotted.read(attr(self, names().container), attr(self, names().delimiter), key, py::none());
    }
    return call_method(self, names().get, key);
}

py::object creat_task_impl(py::handle module, py::handle deps, py::handle func, py::handle targets,
                           py::handle manager) {
    py::list inputs;
    for_each(deps, [&](py::handle dep) { inputs.append(self_get(manager, dep)); });
    py::object args = steal(PyList_AsTuple(inputs.ptr()));
    py::object evaluation = builtin_closure<task_func>(
        "task_func", "task_func($self, /, *args, **kwds)\n--\n\n", py::make_tuple(deps, func, targets, module), module);
    return py::make_tuple(py::make_tuple(deps, targets), py::make_tuple(evaluation, args, py::dict()));
}

py::object creat_task(const Call& call) {
    static const Signature<4> sig{"creat_task", {"deps", "func", "targets", "cons_manager"}};
    auto a = call.parse(sig);
    return creat_task_impl(call.self, a[0], a[1], a[2], a[3]);
}

// One request: callable(*args, **kwds), or (failure_mark, exception) when that raises.
py::object serve(py::handle request) {
    try {
        auto [callable, args, kwds] = velmora::unpack<3>(request);
        py::object positional = PyTuple_CheckExact(args.ptr()) ? args : steal(PySequence_Tuple(args.ptr()));
        py::object keywords = kwds;
        if (!PyDict_CheckExact(kwds.ptr())) {
            keywords = steal(PyDict_New());
            check(PyDict_Update(keywords.ptr(), kwds.ptr()));
        }
        PyObject* kw = PyDict_GET_SIZE(keywords.ptr()) ? keywords.ptr() : nullptr;
        return steal(PyObject_Call(callable.ptr(), positional.ptr(), kw));
    } catch (py::error_already_set& e) {
        return py::make_tuple(py::handle(failure_mark), e.value());
    } catch (const std::exception&) {
        velmora::set_error_from_current_exception();
        py::error_already_set e;
        return py::make_tuple(py::handle(failure_mark), e.value());
    }
}

// default_worker(task_queue, result_queue, executor=None): serves requests in queue order until the
// stop message. Every failure of a request goes back as its result.
py::object default_worker(const Call& call) {
    static const Signature<3> sig{"default_worker", {"task_queue", "result_queue", "executor"}, 2};
    auto a = call.parse(sig);
    py::handle tasks = a[0], results = a[1];
    if (a[2] && !a[2].is_none()) velmora::raise(PyExc_NotImplementedError, "default_worker runs only with executor=None");
    py::handle answered;  // the result queue, when a result waits for its reader to be woken
    for (;;) {
        py::object request = queue_get(tasks, answered);
        answered = py::handle();
        if (request.ptr() == stop_message) {
            queue_task_done(tasks);
            return py::none();
        }
        py::object result = serve(request);
        request = py::object();
        queue_task_done(tasks);
        queue_put(results, result, true);
        answered = results;
    }
}

// ---------------------------------------------------------------------------------------------
// GraphRunner

py::object is_equal_now(PyObject* module) { return global(module, names().is_equal); }

bool set_impl(PyObject* module, py::handle self, py::handle key, py::handle value, bool checked) {
    return dotted.write(attr(self, names().container), attr(self, names().delimiter), key, value, checked,
                        is_equal_now(module), [&](py::handle parent) { return self_get(self, parent); });
}

// `self._set(key, value, check=check)`.
py::object self_set_(PyObject* module, py::handle self, py::handle key, py::handle value, py::handle checked) {
    if (uses_own(self, names().set_, own.set_)) return py::bool_(set_impl(module, self, key, value, truthy(checked)));
    return call_method_kw(self, names().set_, names().check, checked, key, value);
}

void exec_dag_impl(PyObject* module, py::handle self, py::handle keys_changed);

PyObject* graphlib_sorter = nullptr;  // graphlib.TopologicalSorter as loaded

// A topological sorter over a predecessor graph (prepare, is_active, get_ready, done) that hands
// nodes out as graphlib's TopologicalSorter does: first the nodes without predecessors in the order
// they were first named, then each node once its last predecessor is done, in the order the nodes
// were done and, for each, in the order its successors were named. While the module's
// TopologicalSorter is graphlib's, the bookkeeping runs here over node indices; another class, or a
// graph with a cycle (whose CycleError graphlib raises), goes to the class itself.
class Sorter {
public:
    Sorter(py::handle cls, py::handle graph) {
        if (cls.ptr() == graphlib_sorter && build(graph)) return;
        object_ = cls(graph);
        call_method(object_, names().prepare);
    }

    bool is_active() {
        if (object_) return truthy(call_method(object_, names().is_active));
        return finished_ < passed_out_ || !ready_.empty();
    }

    py::tuple get_ready() {
        if (object_) return snapshot(call_method(object_, names().get_ready));
        py::tuple out(static_cast<Py_ssize_t>(ready_.size()));
        for (std::size_t k = 0; k < ready_.size(); ++k) {
            out[k] = nodes_[ready_[k]];
            count_[ready_[k]] = kOut;
        }
        passed_out_ += ready_.size();
        ready_.clear();
        return out;
    }

    void done(py::handle node) {
        if (object_) {
            call_method(object_, names().done, node);
            return;
        }
        PyObject* found = PyDict_GetItemWithError(index_.ptr(), node.ptr());
        if (!found) {
            if (PyErr_Occurred()) velmora::throw_current();
            refuse(node, "was not added using add()");
        }
        const std::size_t i = PyLong_AsSize_t(found);
        if (count_[i] >= 0) refuse(node, "was not passed out (still not ready)");
        if (count_[i] == kDone) refuse(node, "was already marked done");
        count_[i] = kDone;
        for (std::size_t next : successors_[i]) {
            if (--count_[next] == 0) ready_.push_back(next);
        }
        ++finished_;
    }

private:
    static constexpr long kOut = -1, kDone = -2;

    std::size_t index_of(py::handle node) {
        PyObject* found = PyDict_GetItemWithError(index_.ptr(), node.ptr());
        if (found) return PyLong_AsSize_t(found);
        if (PyErr_Occurred()) velmora::throw_current();
        const std::size_t i = nodes_.size();
        set_item(index_, node, steal(PyLong_FromSize_t(i)));
        nodes_.push_back(borrow(node));
        count_.push_back(0);
        successors_.emplace_back();
        return i;
    }

    // TopologicalSorter(graph) and prepare(): false for a graph with a cycle.
    bool build(py::handle graph) {
        velmora::for_items(graph, [&](py::handle node, py::handle predecessors) {
            const std::size_t i = index_of(node);
            py::tuple named = snapshot(predecessors);  // add(node, *predecessors)
            count_[i] += static_cast<long>(PyTuple_GET_SIZE(named.ptr()));
            for (py::handle predecessor : named) successors_[index_of(predecessor)].push_back(i);
        });
        for (std::size_t i = 0; i < nodes_.size(); ++i) {
            if (count_[i] == 0) ready_.push_back(i);
        }
        std::vector<long> left(count_);  // every node reached from the ready ones, or a cycle
        std::vector<std::size_t> walk(ready_);
        std::size_t reached = 0;
        while (!walk.empty()) {
            const std::size_t i = walk.back();
            walk.pop_back();
            ++reached;
            for (std::size_t next : successors_[i]) {
                if (--left[next] == 0) walk.push_back(next);
            }
        }
        return reached == nodes_.size();
    }

    [[noreturn]] static void refuse(py::handle node, const char* what) {
        PyErr_Format(PyExc_ValueError, "node %R %s", node.ptr(), what);
        velmora::throw_current();
    }

    py::object object_;  // the class's own sorter, when it is used
    py::dict index_;     // node -> index
    std::vector<py::object> nodes_;
    std::vector<long> count_;  // predecessors not yet done; kOut once handed out, kDone once done
    std::vector<std::vector<std::size_t>> successors_;
    std::vector<std::size_t> ready_;
    std::size_t passed_out_ = 0, finished_ = 0;
};

// `self.exec_dag(keys)`.
void self_exec_dag(PyObject* module, py::handle self, py::handle keys) {
    if (uses_own(self, names().exec_dag, own.exec_dag)) exec_dag_impl(module, self, keys);
    else call_method(self, names().exec_dag, keys);
}

// The next result for the propagating call, dropping those still owed to calls that ended early;
// the worker is woken for the requests just put on `tasks`.
py::object next_result(PropagationState* s, py::handle results, py::handle tasks) {
    for (;;) {
        py::object result = queue_get(results, tasks);
        tasks = py::handle();
        queue_task_done(results);
        if (s && s->stale > 0) {
            --s->stale;
            continue;
        }
        return result;
    }
}

bool is_failure(py::handle result) {
    return PyTuple_CheckExact(result.ptr()) && PyTuple_GET_SIZE(result.ptr()) == 2 &&
           PyTuple_GET_ITEM(result.ptr(), 0) == failure_mark;
}

void exec_dag_impl(PyObject* module, py::handle self, py::handle keys_changed) {
    PropagationObject* p = propagation_of(self);
    PropagationState* s = p ? p->state : nullptr;
    Owning owning(s, true);
    py::object order = order_set(p, attr(self, names().static_order));
    py::object changed = steal(PySet_New(keys_changed.ptr()));
    changed = steal(PyNumber_And(changed.ptr(), order.ptr()));
    py::object get_subgraph = global(module, names().get_subgraph);
    py::object backward = attr(self, names().graph_backward);
    PyObject* argv[] = {changed.ptr(), backward.ptr()};
    py::tuple kwnames = py::make_tuple(py::handle(names().graph_backward));
    py::object subgraph = steal(PyObject_Vectorcall(get_subgraph.ptr(), argv, 1, kwnames.ptr()));
    Sorter sorter(global(module, names().TopologicalSorter), subgraph);
    py::object tasks = attr(self, names().task_queue);
    py::object results = attr(self, names().result_queue);
    std::deque<py::object> outstanding;  // the keys (deps, targets) of the requests sent, in order
    try {
        for (Py_ssize_t pass = 0; sorter.is_active(); ++pass) {
            py::dict table;
            for (py::handle node : sorter.get_ready()) {
                if (pass == 0) {
                    sorter.done(node);
                    continue;
                }
                py::object key = get_item(attr(self, names().tar_dict), node);
                if (contains(table, key)) continue;  // a sibling target of an item already in this pass
                auto [deps, func, targets] = velmora::unpack<3>(get_item(attr(self, names().constrains_dict), key));
                py::object make = global(module, names().creat_task);
                auto [item, request] = velmora::unpack<2>(make(deps, func, targets, self));
                set_item(table, item, request);
            }
            velmora::for_items(table, [&](py::handle item, py::handle request) {
                queue_put(tasks, request, true);
                outstanding.push_back(borrow(item));
            });
            if (outstanding.empty()) continue;
            py::object result = next_result(s, results, tasks);
            py::object item = std::move(outstanding.front());
            outstanding.pop_front();
            if (is_failure(result)) velmora::raise_object(PyTuple_GET_ITEM(result.ptr(), 1));
            velmora::for_items(result, [&](py::handle target, py::handle value) {
                self_set_(module, self, target, value, Py_False);
            });
            // Every target of the item is done, also one the result holds no value for.
            for_each(get_item(item, py::int_(1)), [&](py::handle target) { sorter.done(target); });
        }
    } catch (...) {
        if (s) s->stale += static_cast<Py_ssize_t>(outstanding.size());
        throw;
    }
}

py::object gr_init(const Method& m) {
    static const Signature<4> sig{"GraphRunner.__init__", {"container", "constrains", "delimiter", "executor"}, 1};
    auto a = m.parse(sig);
    py::handle self(m.self), container = a[0];
    py::handle constrains = a[1] ? a[1] : py::handle(shared_default);
    py::handle delimiter = a[2] ? a[2] : py::handle(default_delimiter);
    py::handle executor = a[3] ? a[3] : py::handle(Py_None);
    if (!executor.is_none()) {
        velmora::raise(PyExc_NotImplementedError, "GraphRunner evaluates on its own worker thread: executor must be None");
    }
    check(PyObject_SetAttr(m.self, names().container.ptr(), container.ptr()));
    check(PyObject_SetAttr(m.self, names().delimiter.ptr(), delimiter.ptr()));
    py::dict constrains_dict, tar_dict;
    for_each(constrains, [&](py::handle entry) {
        auto [deps, func, targets] = velmora::unpack<3>(entry);
        if (PyUnicode_Check(func.ptr())) {
            py::dict locals;
            locals[names().self] = self;
            locals[names().container] = container;
            locals[names().constrains] = constrains;
            locals[names().delimiter] = delimiter;
            locals[names().executor] = executor;
            locals[names().constrains_dict] = constrains_dict;
            locals[names().tar_dict] = tar_dict;
            locals[names().deps] = deps;
            locals[names().func] = func;
            locals[names().targets] = targets;
            py::object module_globals = borrow(PyModule_GetDict(m.module));
            func = global(m.module, names().eval)(func, module_globals, locals);
        }
        if (PyUnicode_Check(deps.ptr())) deps = py::make_tuple(deps);  // one key, as extract_graph reads it
        py::object callable = func;
        if (PyUnicode_Check(targets.ptr())) {
            targets = py::make_tuple(targets);
            const bool awaits = is_coroutine_function(global(m.module, names().asyncio), func);
            static const char* const doc = "wrapper(*args, **kwargs)\n--\n\n";
            static const char* const qualname = "GraphRunner.__init__.<locals>.wrapper";
            callable = awaits ? velmora::coroutine_closure<single_async_wrapper>(m.module, qualname, py::make_tuple(func), doc)
                              : builtin_closure<single_wrapper>("wrapper", doc, py::make_tuple(func), m.module);
        }
        py::object key = py::make_tuple(deps, targets);
        set_item(constrains_dict, key, py::make_tuple(deps, callable, targets));
        for_each(targets, [&](py::handle target) {
            if (velmora::assertions_enabled() && contains(tar_dict, target)) {
                py::object text = steal(PyObject_Format(target.ptr(), nullptr));
                py::object message = steal(PyUnicode_FromFormat(
                    "The target '%U' appears repeatedly in multiple constrain items", text.ptr()));
                PyErr_SetObject(PyExc_AssertionError, message.ptr());
                velmora::throw_current();
            }
            set_item(tar_dict, target, key);
        });
    });
    check(PyObject_SetAttr(m.self, names().constrains_dict.ptr(), constrains_dict.ptr()));
    check(PyObject_SetAttr(m.self, names().tar_dict.ptr(), tar_dict.ptr()));
    auto [forward, backward] = velmora::unpack<2>(global(m.module, names().extract_graph)(constrains));
    check(PyObject_SetAttr(m.self, names().graph_forward.ptr(), forward.ptr()));
    check(PyObject_SetAttr(m.self, names().graph_backward.ptr(), backward.ptr()));
    py::object sorter = global(m.module, names().TopologicalSorter)(attr(self, names().graph_forward));
    py::object order = steal(PySequence_List(call_method(sorter, names().static_order).ptr()));
    check(PyObject_SetAttr(m.self, names().static_order.ptr(), order.ptr()));
    py::object tasks = new_fifo(), results = new_fifo();
    check(PyObject_SetAttr(m.self, names().task_queue.ptr(), tasks.ptr()));
    check(PyObject_SetAttr(m.self, names().result_queue.ptr(), results.ptr()));
    py::object propagation = new_propagation(tasks);
    check(PyObject_SetAttr(m.self, names().propagation.ptr(), propagation.ptr()));
    py::object thread_type = global(m.module, names().Thread);
    py::object worker = global(m.module, names().default_worker);
    py::tuple worker_args = py::make_tuple(tasks, results, executor);
    PyObject* argv[] = {worker.ptr(), worker_args.ptr(), Py_True};
    py::tuple kwnames = py::make_tuple(py::handle(names().target), py::handle(names().args), py::handle(names().daemon));
    py::object thread = steal(PyObject_Vectorcall(thread_type.ptr(), argv, 0, kwnames.ptr()));
    check(PyObject_SetAttr(m.self, names().Thread.ptr(), thread.ptr()));
    call_method(thread, names().start);
    py::object ident = attr(thread, names().ident);
    if (!ident.is_none()) as_propagation(propagation.ptr())->state->worker = PyLong_AsUnsignedLong(ident.ptr());
    if (PyErr_Occurred()) velmora::throw_current();
    return py::none();
}

py::object gr_set_(const Method& m) {
    static const Signature<3> sig{"GraphRunner._set", {"key", "value", "check"}, 2};
    auto a = m.parse(sig);
    return py::bool_(set_impl(m.module, m.self, a[0], a[1], !a[2] || truthy(a[2])));
}

py::object gr_set(const Method& m) {
    static const Signature<3> sig{"GraphRunner.set", {"key", "value", "check"}, 2};
    auto a = m.parse(sig);
    Owning owning(state_of(m.self), false);
    py::object written = self_set_(m.module, m.self, a[0], a[1], a[2] ? a[2] : py::handle(Py_True));
    if (truthy(written)) {
        py::list keys;
        keys.append(a[0]);
        self_exec_dag(m.module, m.self, keys);
    }
    return written;
}

py::object gr_get(const Method& m) {
    static const Signature<2> sig{"GraphRunner.get", {"key", "default"}, 1};
    auto a = m.parse(sig);
    return dotted.read(attr(m.self, names().container), attr(m.self, names().delimiter), a[0],
                       a[1] ? a[1] : py::handle(Py_None));
}

py::object gr_update(const Method& m) {
    static const Signature<2> sig{"GraphRunner.update", {"d", "check"}, 1};
    auto a = m.parse(sig);
    py::handle checked = a[1] ? a[1] : py::handle(Py_True);
    Owning owning(state_of(m.self), false);
    py::object flat = global(m.module, names().flatten_dict)(a[0], attr(m.self, names().delimiter));
    py::list changed;
    velmora::for_items(flat, [&](py::handle key, py::handle value) {
        if (truthy(self_set_(m.module, m.self, key, value, checked))) changed.append(key);
    });
    self_exec_dag(m.module, m.self, changed);
    return py::none();
}

py::object gr_exec_dag(const Method& m) {
    static const Signature<1> sig{"GraphRunner.exec_dag", {"keys_changed"}};
    auto a = m.parse(sig);
    exec_dag_impl(m.module, m.self, a[0]);
    return py::none();
}

}  // namespace

VELMORA_MODULE(_graphrunner, m) {
    m.doc() = "Graph constraint runner: derived configuration values re-evaluated along the dependency graph of "
              "their constraint items, on a worker thread.";
    default_delimiter = PyUnicode_InternFromString(".");
    shared_default = PyList_New(0);
    stop_message = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    failure_mark = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    if (!default_delimiter || !shared_default || !stop_message || !failure_mark) velmora::throw_current();
    queue_empty = py::object(py::module_::import("queue").attr("Empty")).release().ptr();
    main_thread = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    graphlib_sorter = py::object(py::module_::import("graphlib").attr("TopologicalSorter")).release().ptr();

    m.attr("is_equal") = velmora::import_from(m, "tessel_tools.core._samecheck", "is_equal");
    m.attr("flatten_dict") = velmora::import_from(m, "tessel_tools.core._nesttools", "flatten_dict");
    m.attr("get_subgraph") = velmora::import_from(m, "tessel_tools.core._topology", "get_subgraph");
    m.attr("extract_graph") = velmora::import_from(m, "tessel_tools.core._topology", "extract_graph");
    m.attr("Thread") = velmora::import_from(m, "threading", "Thread");
    m.attr("TopologicalSorter") = velmora::import_from(m, "graphlib", "TopologicalSorter");
    m.attr("asyncio") = py::module_::import("asyncio");
    py::module_ logging = py::module_::import("logging");
    m.attr("logging") = logging;
    m.attr("log") = logging.attr("getLogger")(m.attr("__name__"));

    fifo_type = make_fifo_type(m);
    propagation_type = make_propagation_type(m);

    m.add_object("default_worker",
                 builtin_function<default_worker>(
                     "default_worker", "default_worker($module, /, task_queue, result_queue, executor=None)\n--\n\n", m,
                     m.attr("__name__")),
                 true);
    velmora::def<creat_task>(m, "creat_task", "creat_task($module, /, deps, func, targets, cons_manager)\n--\n\n");

    velmora::ClassBuilder c(m, "GraphRunner");
    c.attr("__slots__", py::make_tuple("__dict__", "__weakref__", "_GraphRunner__propagation"));
    c.method<gr_init>("__init__",
                      "__init__($self, /, container, constrains=[], delimiter='.', executor=None)\n--\n\n");
    c.method<gr_set_>("_set", "_set($self, /, key, value, check=True)\n--\n\n");
    c.method<gr_set>("set", "set($self, /, key, value, check=True)\n--\n\n");
    c.method<gr_get>("get", "get($self, /, key, default=None)\n--\n\n");
    c.method<gr_update>("update", "update($self, /, d, check=True)\n--\n\n");
    c.method<gr_exec_dag>("exec_dag", "exec_dag($self, /, keys_changed)\n--\n\n");
    py::object cls = c.finish();
    m.attr("GraphRunner") = cls;
    own.get = class_member(cls, "get");
    own.set_ = class_member(cls, "_set");
    own.exec_dag = class_member(cls, "exec_dag");
}
