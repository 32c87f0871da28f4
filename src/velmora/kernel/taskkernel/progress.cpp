// Progress counting and progress bars: `Progress` counts finished items against a total with a
// moving-average time estimate and announces every advance and end through two blinker signals;
// `ProgressBar` listens to one counter and can refresh itself on the event loop; `JupyterProgressBar`
// shows the counter as a row of notebook widgets, redrawn no more often than the eye follows.
#include <velmora/velmora.hpp>

#include <ctime>
#include <memory>

namespace {

using namespace velmora::shorthand;
using velmora::Method;

struct Names {
    // module globals
    Name asyncio{"asyncio"}, deque{"deque"}, timedelta{"timedelta"}, ceil{"ceil"}, monotonic{"monotonic"};
    Name Signal{"Signal"}, widgets{"widgets"}, display{"display"};
    // attributes, methods and keywords
    Name sma_window{"sma_window"}, start_ts{"start_ts"}, finished_ts{"finished_ts"}, avg{"avg"};
    Name avg_update_ts{"_avg_update_ts"}, ts{"_ts"}, xput{"_xput"}, max{"max"}, index{"index"};
    Name updated{"updated"}, finished{"finished"}, maxlen{"maxlen"}, seconds{"seconds"}, append{"append"};
    Name eta{"eta"}, eta_td{"eta_td"}, percent{"percent"}, progress{"progress"}, remaining{"remaining"};
    Name elapsed{"elapsed"}, elapsed_td{"elapsed_td"}, update_avg{"update_avg"}, next{"next"}, start{"start"};
    Name finish{"finish"}, send{"send"}, success{"success"}, enter{"__enter__"}, exit{"__exit__"};
    Name update{"update"}, connect{"connect"}, disconnect{"disconnect"}, update_loop{"_update_loop"};
    Name refresh_loop{"_refresh_loop"}, cancel{"cancel"}, get_running_loop{"get_running_loop"};
    Name call_later{"call_later"}, call_soon_threadsafe{"call_soon_threadsafe"};
    Name update_regularly{"update_regularly"}, description{"description"}, hiden{"hiden"};
    Name progress_ui{"progress_ui"}, elapsed_ui{"elapsed_ui"}, eta_ui{"eta_ui"}, ui{"ui"}, value{"value"};
    Name min{"min"}, step{"step"}, bar_style{"bar_style"}, IntProgress{"IntProgress"}, Label{"Label"};
    Name HTML{"HTML"}, HBox{"HBox"}, escape{"escape"}, iter{"Progress.iter"}, sum{"sum"};
    Name empty{""}, fixed0{".0f"}, dashes{"--:--:--"}, danger{"danger"}, success_style{"success"};
    Name receivers{"receivers"}, drawn_at{"_drawn_at"};
};
const Names& names() { return velmora::once<Names>(); }

py::object get(py::handle obj, const Name& name) { return steal(PyObject_GetAttr(obj.ptr(), name.ptr())); }
void put(py::handle obj, const Name& name, py::handle value) { check(PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr())); }

py::object call(py::handle f, std::initializer_list<py::handle> args, py::handle kwnames = py::handle()) {
    PyObject* stack[8];
    std::size_t n = 0;
    for (py::handle a : args) stack[n++] = a.ptr();
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames.ptr()) : 0;
    return steal(PyObject_Vectorcall(f.ptr(), stack, static_cast<Py_ssize_t>(n) - nkw, kwnames.ptr()));
}

// obj.name(*args), the method looked up on obj (an override in a subclass or the instance is found).
py::object call_on(py::handle obj, const Name& name, std::initializer_list<py::handle> args = {},
                   py::handle kwnames = py::handle()) {
    PyObject* stack[8];
    std::size_t n = 0;
    stack[n++] = obj.ptr();
    for (py::handle a : args) stack[n++] = a.ptr();
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames.ptr()) : 0;
    return steal(PyObject_VectorcallMethod(name.ptr(), stack, static_cast<Py_ssize_t>(n) - nkw, kwnames.ptr()));
}

py::object module_global(const Method& m, const Name& name) { return global(m.module, name); }

velmora::Original own_monotonic("monotonic");

// monotonic(), the module's global as it is now. While that is still time.monotonic, its reading is
// taken here as that function takes it: CLOCK_MONOTONIC in nanoseconds, converted to seconds the way
// the interpreter converts it.
py::object now(const Method& m) {
    py::object clock = own_monotonic.current(m.module);
    if (own_monotonic.is(clock)) {
        struct timespec ts;
        if (clock_gettime(CLOCK_MONOTONIC, &ts) == 0) {
            const long long ns = static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
            volatile double seconds;
            if (ns % 1000000000LL == 0) {
                seconds = static_cast<double>(ns / 1000000000LL);
            } else {
                seconds = static_cast<double>(ns);
                seconds = seconds / 1e9;
            }
            return steal(PyFloat_FromDouble(seconds));
        }
    }
    return steal(PyObject_CallNoArgs(clock.ptr()));
}

py::object number(PyObject* result) { return steal(result); }
py::object sub(py::handle a, py::handle b) { return number(PyNumber_Subtract(a.ptr(), b.ptr())); }
py::object mul(py::handle a, py::handle b) { return number(PyNumber_Multiply(a.ptr(), b.ptr())); }
py::object div(py::handle a, py::handle b) { return number(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
// a < b and a > b. Exact floats and small exact ints compare in C++ (the interpreter does the same
// for them); anything else goes through rich comparison.
bool plain_number(PyObject* o, double* out) {
    if (PyFloat_CheckExact(o)) {
        *out = PyFloat_AS_DOUBLE(o);
        return true;
    }
    if (PyLong_CheckExact(o)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (overflow || v > (1LL << 53) || v < -(1LL << 53)) return false;  // exact as a double
        *out = static_cast<double>(v);
        return true;
    }
    return false;
}
bool compare_numbers(py::handle a, py::handle b, int op) {
    double x, y;
    if (plain_number(a.ptr(), &x) && plain_number(b.ptr(), &y)) return op == Py_LT ? x < y : x > y;
    return check(PyObject_RichCompareBool(a.ptr(), b.ptr(), op)) != 0;
}
bool less(py::handle a, py::handle b) { return compare_numbers(a, b, Py_LT); }
bool greater(py::handle a, py::handle b) { return compare_numbers(a, b, Py_GT); }

// A tuple of keyword names, made once and kept for the life of the process (never freed, so it
// outlives the interpreter's finalisation safely).
template <class... N>
py::handle keywords(const N&... name) {
    return py::make_tuple(py::handle(name)...).release();
}

// format(value, "") joined: the text forms an f-string would put together.
py::object text_of(py::handle value) { return steal(PyObject_Format(value.ptr(), names().empty.ptr())); }

py::object join(std::initializer_list<py::handle> parts) {
    py::list items;
    for (py::handle p : parts) items.append(p);
    return steal(PyUnicode_Join(names().empty.ptr(), items.ptr()));
}

py::object timedelta_of(const Method& m, py::handle seconds) {
    static const py::handle kw = keywords(names().seconds);
    return call(module_global(m, names().timedelta), {seconds}, kw);
}

// A class made or imported at load, with the version tag it had then. The interpreter gives a class
// a new tag whenever it (or a base) is changed, so while the tag holds, what the class defines is
// what it defined at load.
struct KnownType {
    PyTypeObject* type = nullptr;  // kept for good
    unsigned int tag = 0;

    void remember(py::handle cls, const Name& probe) {
        type = reinterpret_cast<PyTypeObject*>(borrow(cls).release().ptr());
        velmora::compat::type_lookup(type, probe.ptr());  // gives the class a tag if it has none yet
        tag = (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) ? type->tp_version_tag : 0;
    }
    bool unchanged() const { return tag != 0 && (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) && type->tp_version_tag == tag; }
    bool exact(py::handle obj) const { return Py_TYPE(obj.ptr()) == type && unchanged(); }
};

KnownType progress_class;  // Progress as made at load
KnownType signal_class;    // blinker's Signal as imported at load
PyObject* class_window = nullptr;   // Progress.sma_window as made at load (kept for good)
PyTypeObject* deque_type = nullptr;  // collections.deque (kept for good)
PyObject* deque_append = nullptr;    // its append, unbound (kept for good)

// The plain attributes of a Progress. On an instance of exactly the module's Progress, unchanged since
// load, none of them is a descriptor of the class, so each is the entry of the instance __dict__ (the
// class attribute `sma_window` aside, which is read the general way when the instance has none):
// read and written there directly. Anything else goes through the interpreter's attribute access.
// The __dict__ is fetched at every access, as attribute access fetches it: caller code run in between
// (an operand's arithmetic, a receiver) may have given the instance another one.
class Fields {
public:
    explicit Fields(py::handle self) : self_(self), fast_(progress_class.exact(self)) {}

    bool fast() const { return fast_; }

    py::object operator[](const Name& name) const {
        if (fast_) {
            py::object dict = current();
            PyObject* v = PyDict_GetItemWithError(dict.ptr(), name.ptr());
            if (v) return borrow(v);
            if (PyErr_Occurred()) velmora::throw_current();
        }
        return get(self_, name);
    }

    // self.sma_window: the instance's own, or the class's (unchanged since load on the fast road).
    py::object window() const {
        if (!fast_) return get(self_, names().sma_window);
        py::object dict = current();
        PyObject* v = PyDict_GetItemWithError(dict.ptr(), names().sma_window.ptr());
        if (v) return borrow(v);
        if (PyErr_Occurred()) velmora::throw_current();
        return borrow(class_window);
    }

    void set(const Name& name, py::handle value) const {
        if (fast_) check(PyDict_SetItem(current().ptr(), name.ptr(), value.ptr()));
        else put(self_, name, value);
    }

private:
    py::object current() const { return steal(PyObject_GenericGetDict(self_.ptr(), nullptr)); }

    py::handle self_;
    bool fast_;
};

// signal.send(sender, **kwds). Sending on blinker's own Signal, unchanged since load and without an
// instance attribute `send`, calls nothing and answers an empty list while the signal has no
// receivers (its documented `receivers` mapping is empty): that send is skipped.
void send(py::handle signal, std::initializer_list<py::handle> args, py::handle kwnames = py::handle()) {
    const Names& n = names();
    if (signal_class.exact(signal)) {
        py::object dict = steal(PyObject_GenericGetDict(signal.ptr(), nullptr));
        PyObject* receivers = PyDict_GetItemWithError(dict.ptr(), n.receivers.ptr());
        if (receivers && PyDict_CheckExact(receivers) && PyDict_GET_SIZE(receivers) == 0) {
            PyObject* own_send = PyDict_GetItemWithError(dict.ptr(), n.send.ptr());
            if (!own_send && !PyErr_Occurred()) return;
        }
        if (PyErr_Occurred()) velmora::throw_current();
    }
    call_on(signal, n.send, args, kwnames);
}

// ---------------------------------------------------------------- Progress

// __init__($self, /, *, max=10)
py::object progress_init(const Method& m) {
    static const Signature<1> sig{"Progress.__init__", {"max"}, 0, 0};
    auto a = m.parse(sig);
    const Names& n = names();
    py::handle self = m.self;
    py::object total = a[0] ? borrow(a[0]) : py::object(py::int_(10));
    py::object started = now(m);
    put(self, n.start_ts, started);
    put(self, n.finished_ts, py::none());
    put(self, n.avg, py::int_(0));
    put(self, n.avg_update_ts, started);
    put(self, n.ts, started);
    static const py::handle maxlen = keywords(n.maxlen);
    py::object window = get(self, n.sma_window);
    put(self, n.xput, call(module_global(m, n.deque), {window}, maxlen));
    put(self, n.max, total);
    put(self, n.index, py::int_(0));
    put(self, n.updated, call(module_global(m, n.Signal), {}));
    put(self, n.finished, call(module_global(m, n.Signal), {}));
    return py::none();
}

// eta: ceil(avg * remaining - (now - _avg_update_ts))
py::object progress_eta(const Method& m) {
    const Names& n = names();
    py::object estimate = mul(get(m.self, n.avg), get(m.self, n.remaining));
    py::object since = sub(now(m), get(m.self, n.avg_update_ts));
    return call(module_global(m, n.ceil), {sub(estimate, since)});
}

py::object progress_eta_td(const Method& m) { return timedelta_of(m, get(m.self, names().eta)); }

py::object progress_percent(const Method& m) { return mul(get(m.self, names().progress), py::int_(100)); }

// progress: index / max below 1, else the integer 1
py::object progress_progress(const Method& m) {
    py::object share = div(get(m.self, names().index), get(m.self, names().max));
    py::object one = py::int_(1);
    return less(share, one) ? share : one;
}

// remaining: max - index, or 0 when negative
py::object progress_remaining(const Method& m) {
    py::object left = sub(get(m.self, names().max), get(m.self, names().index));
    py::object zero = py::int_(0);
    return less(left, zero) ? zero : left;
}

// elapsed: int((finished_ts if finished_ts is not None else now) - start_ts)
py::object progress_elapsed(const Method& m) {
    const Names& n = names();
    py::object end = get(m.self, n.finished_ts);
    if (end.is_none()) end = now(m);
    return steal(PyNumber_Long(sub(end, get(m.self, n.start_ts)).ptr()));
}

py::object progress_elapsed_td(const Method& m) { return timedelta_of(m, get(m.self, names().elapsed)); }

// update_avg(n, dt) on the counter whose fields `f` holds.
void update_avg(const Method& m, const Fields& f, py::handle count, py::handle dt) {
    const Names& n = names();
    if (!greater(count, py::int_(0))) return;
    py::object window = f[n.xput];
    Py_ssize_t before = PyObject_Size(window.ptr());
    if (before < 0) velmora::throw_current();
    py::object sample = div(dt, count);
    if (Py_TYPE(window.ptr()) == deque_type) {  // a built-in type: its append cannot change
        PyObject* args[] = {window.ptr(), sample.ptr()};
        steal(PyObject_Vectorcall(deque_append, args, 2, nullptr));
    } else {
        call_on(window, n.append, {sample});
    }
    py::object stamp = now(m);
    bool recompute = less(py::int_(before), f.window()) || greater(sub(stamp, f[n.avg_update_ts]), py::int_(1));
    if (recompute) {
        Py_ssize_t size = PyObject_Size(window.ptr());
        if (size < 0) velmora::throw_current();
        py::object total = call(global(m.module, n.sum), {window});
        f.set(n.avg, div(total, py::int_(size)));
        f.set(n.avg_update_ts, stamp);
    }
}

// update_avg($self, n, dt)
py::object progress_update_avg(const Method& m) {
    static const Signature<2> sig{"Progress.update_avg", {"n", "dt"}};
    auto a = m.parse(sig);
    update_avg(m, Fields(m.self), a[0], a[1]);
    return py::none();
}

// next(n) on `self`; the counter's own update_avg is run directly while the class is unchanged.
void next(const Method& m, py::handle self, py::handle step) {
    const Names& n = names();
    Fields f(self);
    py::object stamp = now(m);
    py::object dt = sub(stamp, f[n.ts]);
    if (f.fast()) update_avg(m, f, step, dt);
    else call_on(self, n.update_avg, {step, dt});
    f.set(n.ts, stamp);
    f.set(n.index, number(PyNumber_InPlaceAdd(f[n.index].ptr(), step.ptr())));
    send(f[n.updated], {self});
}

// next($self, n=1)
py::object progress_next(const Method& m) {
    static const Signature<1> sig{"Progress.next", {"n"}, 0};
    auto a = m.parse(sig);
    py::object one = py::int_(1);
    next(m, m.self, a[0] ? a[0] : py::handle(one));
    return py::none();
}

// goto($self, index): self.next(index - self.index)
py::object progress_goto(const Method& m) {
    static const Signature<1> sig{"Progress.goto", {"index"}};
    auto a = m.parse(sig);
    Fields f(m.self);
    py::object step = sub(a[0], f[names().index]);
    if (f.fast()) next(m, m.self, step);
    else call_on(m.self, names().next, {step});
    return py::none();
}

py::object progress_enter(const Method& m) {
    static const Signature<0> sig{"Progress.__enter__", {}};
    m.parse(sig);
    call_on(m.self, names().start);
    return borrow(m.self);
}

py::object progress_exit(const Method& m) {
    static const Signature<3> sig{"Progress.__exit__", {"exc_type", "exc_val", "exc_tb"}};
    auto a = m.parse(sig);
    call_on(m.self, names().finish, {a[0].is_none() ? Py_True : Py_False});
    return py::none();
}

// The body of the generator Progress.iter returns:
//     if max is None:
//         try: self.max = len(it)
//         except TypeError: self.max = 0
//     else:
//         self.max = max
//     with self:
//         for item in it:
//             yield item
//             self.next()
class Counting final : public velmora::GeneratorBody {
public:
    Counting(py::handle self, py::handle it, py::handle total)
        : self_(borrow(self)), it_(borrow(it)), total_(borrow(total)) {}

    velmora::Step resume(py::handle) override {
        if (!exit_) {
            set_total();
            enter();
        }
        return inside([&] {
            if (items_) {
                call_on(self_, names().next);
            } else {
                items_ = steal(PyObject_GetIter(it_.ptr()));
            }
            PyObject* item = PyIter_Next(items_.ptr());
            if (item) return velmora::yield_value(steal(item));
            if (PyErr_Occurred()) velmora::throw_current();
            return leave();
        });
    }

    velmora::Step throw_in(py::handle exc) override {
        return inside([&]() -> velmora::Step {
            PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr()));
            Py_INCREF(type);
            Py_INCREF(exc.ptr());
            PyErr_Restore(type, exc.ptr(), PyException_GetTraceback(exc.ptr()));
            velmora::throw_current();
        });
    }

    int traverse(visitproc visit, void* arg) override {
        Py_VISIT(self_.ptr());
        Py_VISIT(it_.ptr());
        Py_VISIT(total_.ptr());
        Py_VISIT(items_.ptr());
        Py_VISIT(exit_.ptr());
        return 0;
    }

private:
    void set_total() {
        py::object total = total_;
        if (total.is_none()) {
            total = velmora::try_except(
                PyExc_TypeError,
                [&] {
                    Py_ssize_t size = PyObject_Size(it_.ptr());
                    if (size < 0) velmora::throw_current();
                    return py::object(py::int_(size));
                },
                [] { return py::object(py::int_(0)); });
        }
        put(self_, names().max, total);
    }

    // `with self:` as the statement enters: __enter__ and __exit__ looked up on the type.
    void enter() {
        py::object enter_fn = special(names().enter), exit_fn = special(names().exit);
        exit_ = exit_fn;
        steal(PyObject_CallNoArgs(enter_fn.ptr()));
    }

    py::object special(const Name& name) {
        PyObject* found = velmora::compat::type_lookup(Py_TYPE(self_.ptr()), name.ptr());
        if (!found) {
            PyErr_SetObject(PyExc_AttributeError, name.ptr());
            velmora::throw_current();
        }
        descrgetfunc bind = Py_TYPE(found)->tp_descr_get;
        if (!bind) return borrow(found);
        return steal(bind(found, self_.ptr(), reinterpret_cast<PyObject*>(Py_TYPE(self_.ptr()))));
    }

    velmora::Step leave() {
        py::object exit_fn = std::move(exit_);
        steal(PyObject_CallFunctionObjArgs(exit_fn.ptr(), Py_None, Py_None, Py_None, nullptr));
        return velmora::return_value();
    }

    // Runs part of the body inside the with block: an exception leaving it goes through __exit__,
    // which may swallow it (the generator then ends).
    template <class Body>
    velmora::Step inside(Body&& body) {
        try {
            return body();
        } catch (py::error_already_set& e) {
            if (!exit_) throw;
            py::object exit_fn = std::move(exit_);
            velmora::HandlingScope scope(e);
            py::handle value = e.value();
            py::object tb = e.trace() ? borrow(e.trace())
                                      : py::reinterpret_steal<py::object>(PyException_GetTraceback(value.ptr()));
            PyObject* args[] = {reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())), value.ptr(),
                                tb ? tb.ptr() : Py_None};
            if (truthy(steal(PyObject_Vectorcall(exit_fn.ptr(), args, 3, nullptr)))) return velmora::return_value();
            throw;
        }
    }

    py::object self_, it_, total_;
    py::object items_;  // iter(it), once inside the with block
    py::object exit_;   // the bound __exit__ while inside the with block
};

// iter($self, it, max=None)
py::object progress_iter(const Method& m) {
    static const Signature<2> sig{"Progress.iter", {"it", "max"}, 1};
    auto a = m.parse(sig);
    py::handle total = a[1] ? a[1] : py::handle(Py_None);
    return velmora::make_generator(std::make_unique<Counting>(m.self, a[0], total), names().iter);
}

// (index/max) NN% Used time: H:MM:SS Remaining time: H:MM:SS or --:--:--
py::object progress_repr(const Method& m) {
    static const Signature<0> sig{"Progress.__repr__", {}};
    m.parse(sig);
    const Names& n = names();
    py::handle self = m.self;
    py::object index = text_of(get(self, n.index));
    py::object total = text_of(get(self, n.max));
    py::object percent = steal(PyObject_Format(get(self, n.percent).ptr(), n.fixed0.ptr()));
    py::object used = text_of(get(self, n.elapsed_td));
    py::object left;
    if (equal(get(self, n.avg_update_ts), get(self, n.start_ts)) || !get(self, n.finished_ts).is_none()) {
        left = borrow(n.dashes);
    } else {
        left = text_of(get(self, n.eta_td));
    }
    return join({py::str("("), index, py::str("/"), total, py::str(") "), percent, py::str("% Used time: "), used,
                  py::str(" Remaining time: "), left});
}

py::object progress_start(const Method& m) {
    static const Signature<0> sig{"Progress.start", {}};
    m.parse(sig);
    const Names& n = names();
    py::handle self = m.self;
    put(self, n.index, py::int_(0));
    put(self, n.start_ts, now(m));
    put(self, n.avg, py::int_(0));
    put(self, n.avg_update_ts, get(self, n.start_ts));
    put(self, n.ts, get(self, n.start_ts));
    put(self, n.finished_ts, py::none());
    return py::none();
}

// finish($self, success=True)
py::object progress_finish(const Method& m) {
    static const Signature<1> sig{"Progress.finish", {"success"}, 0};
    auto a = m.parse(sig);
    const Names& n = names();
    py::handle success = a[0] ? a[0] : py::handle(Py_True);
    put(m.self, n.finished_ts, now(m));
    static const py::handle kw = keywords(n.success);
    send(get(m.self, n.finished), {m.self, success}, kw);
    return py::none();
}

// ---------------------------------------------------------------- ProgressBar

// listen($self, progress)
py::object bar_listen(const Method& m) {
    static const Signature<1> sig{"ProgressBar.listen", {"progress"}};
    auto a = m.parse(sig);
    const Names& n = names();
    put(m.self, n.progress, a[0]);
    call_on(get(a[0], n.updated), n.connect, {get(m.self, n.update)});
    call_on(get(a[0], n.finished), n.connect, {get(m.self, n.finish)});
    return py::none();
}

py::object bar_update(const Method& m) {
    static const Signature<1> sig{"ProgressBar.update", {"sender"}};
    m.parse(sig);
    PyErr_SetNone(PyExc_NotImplementedError);
    velmora::throw_current();
}

// Cancels the bar's pending refresh, reading the newest handle: run on the loop's own thread.
py::object cancel_newest(const Call& call) {
    py::handle bar = PyTuple_GET_ITEM(call.self, 0);
    velmora::try_except([&] { call_on(get(bar, names().update_loop), names().cancel); }, [] {});
    return py::none();
}

// The cancel of a pending refresh: at once on the loop's own thread (or when the loop is unknown),
// otherwise handed to the loop, so a refresh running there meanwhile cannot re-arm after it.
void cancel_refresh(const Method& m) {
    const Names& n = names();
    py::handle self = m.self;
    py::object handle = get(self, n.update_loop);
    py::object loop = velmora::try_except(
        PyExc_AttributeError, [&] { return get(self, n.refresh_loop); }, [] { return py::object(py::none()); });
    if (!loop.is_none()) {
        py::object running = velmora::try_except(
            PyExc_RuntimeError, [&] { return call(get(module_global(m, n.asyncio), n.get_running_loop), {}); },
            [] { return py::object(py::none()); });
        if (!running.is(loop)) {
            py::object later = velmora::closure<cancel_newest>(m.module, "ProgressBar.finish.<locals>.cancel",
                                                               py::make_tuple(self));
            call_on(loop, n.call_soon_threadsafe, {later});
            return;
        }
    }
    call_on(handle, n.cancel);
}

// finish($self, sender, success)
py::object bar_finish(const Method& m) {
    static const Signature<2> sig{"ProgressBar.finish", {"sender", "success"}};
    m.parse(sig);
    const Names& n = names();
    py::handle self = m.self;
    call_on(get(get(self, n.progress), n.updated), n.disconnect, {get(self, n.update)});
    call_on(get(get(self, n.progress), n.finished), n.disconnect, {get(self, n.finish)});
    velmora::try_except([&] { cancel_refresh(m); }, [] {});
    return py::none();
}

// update_regularly($self, frequency=1)
py::object bar_update_regularly(const Method& m) {
    static const Signature<1> sig{"ProgressBar.update_regularly", {"frequency"}, 0};
    auto a = m.parse(sig);
    const Names& n = names();
    py::handle self = m.self;
    py::object frequency = a[0] ? borrow(a[0]) : py::object(py::int_(1));
    py::object progress = get(self, n.progress);
    call_on(get(progress, n.updated), n.send, {progress});
    py::object loop = call(get(module_global(m, n.asyncio), n.get_running_loop), {});
    py::object handle = call_on(loop, n.call_later, {frequency, get(self, n.update_regularly), frequency});
    put(self, n.update_loop, handle);
    put(self, n.refresh_loop, loop);
    return py::none();
}

// ---------------------------------------------------------------- JupyterProgressBar

// __init__($self, /, *, description='Progressing', hiden=False)
py::object jupyter_init(const Method& m) {
    static const Signature<2> sig{"JupyterProgressBar.__init__", {"description", "hiden"}, 0, 0};
    auto a = m.parse(sig);
    put(m.self, names().description, a[0] ? borrow(a[0]) : py::object(py::str("Progressing")));
    put(m.self, names().hiden, a[1] ? a[1] : py::handle(Py_False));
    return py::none();
}

bool hidden(const Method& m) { return truthy(get(m.self, names().hiden)); }

py::object jupyter_display(const Method& m) {
    static const Signature<0> sig{"JupyterProgressBar.display", {}};
    m.parse(sig);
    if (hidden(m)) return py::none();
    const Names& n = names();
    py::handle self = m.self;
    py::object widgets = module_global(m, n.widgets);
    py::object zero = py::int_(0);
    static const py::handle bar_kw = keywords(n.value, n.min, n.max, n.step, n.description, n.bar_style);
    py::object bar = call(get(widgets, n.IntProgress),
                          {zero, zero, get(get(self, n.progress), n.max), py::int_(1), n.empty, n.empty}, bar_kw);
    put(self, n.progress_ui, bar);
    static const py::handle value_kw = keywords(n.value);
    put(self, n.elapsed_ui, call(get(widgets, n.Label), {py::str("Used time: 00:00:00")}, value_kw));
    put(self, n.eta_ui, call(get(widgets, n.Label), {py::str("Remaining time: --:--:--")}, value_kw));
    py::object escape = get(steal(PyImport_ImportModule("html")), n.escape);
    py::object title = join({py::str("<em>"), call(escape, {text_of(get(self, n.description))}), py::str("</em>")});
    py::list row;
    row.append(call(get(widgets, n.HTML), {title}));
    row.append(get(self, n.progress_ui));
    row.append(get(self, n.elapsed_ui));
    row.append(get(self, n.eta_ui));
    put(self, n.ui, call(get(widgets, n.HBox), {row}));
    call(module_global(m, n.display), {get(self, n.ui)});
    call_on(self, n.update_regularly);
    return py::none();
}

// The row redraws at most once in this many seconds: a counter advances far more often than the eye can
// follow (a scan's steps come every millisecond or two), and every widget value set is a message to the
// notebook's front end.
constexpr double kRedrawInterval = 0.1;

// Draws the row from `sender` and notes when (`_drawn_at`, the module's clock).
void draw(const Method& m, py::handle sender, py::handle stamp) {
    const Names& n = names();
    py::handle self = m.self;
    py::object bar = get(self, n.progress_ui);
    put(bar, n.value, get(sender, n.index));
    put(bar, n.max, get(sender, n.max));
    put(get(self, n.elapsed_ui), n.value,
        join({py::str("("), text_of(get(sender, n.index)), py::str("/"), text_of(get(sender, n.max)),
              py::str(") Used time: "), text_of(get(sender, n.elapsed_td))}));
    py::object eta_text;
    if (equal(get(sender, n.avg_update_ts), get(sender, n.start_ts))) {
        eta_text = py::str("Remaining time: --:--:--");
    } else {
        eta_text = join({py::str("Remaining time: "), text_of(get(sender, n.eta_td))});
    }
    put(get(self, n.eta_ui), n.value, eta_text);
    put(self, n.drawn_at, stamp);
}

// Whether the row was drawn less than kRedrawInterval before `stamp`.
bool drawn_lately(py::handle self, py::handle stamp) {
    py::object last = velmora::try_except(
        PyExc_AttributeError, [&] { return get(self, names().drawn_at); }, [] { return py::object(py::none()); });
    return !last.is_none() && less(sub(stamp, last), py::float_(kRedrawInterval));
}

// Redraws the row from `sender`, unless it was drawn less than kRedrawInterval ago: the state left out is drawn
// by a later advance, the periodic refresh or `finish`. (A task's counter cannot tell its last step: its maximum
// grows as the steps are compiled, the count follows close behind.)
py::object jupyter_update(const Method& m) {
    static const Signature<1> sig{"JupyterProgressBar.update", {"sender"}};
    auto a = m.parse(sig);
    if (hidden(m)) return py::none();
    py::object stamp = now(m);
    if (drawn_lately(m.self, stamp)) return py::none();
    draw(m, a[0], stamp);
    return py::none();
}

// finish($self, sender, success=True): the final state drawn, whenever the row was drawn last, then the style.
py::object jupyter_finish(const Method& m) {
    static const Signature<2> sig{"JupyterProgressBar.finish", {"sender", "success"}, 1};
    auto a = m.parse(sig);
    if (hidden(m)) return py::none();
    const Names& n = names();
    py::handle success = a[1] ? a[1] : py::handle(Py_True);
    draw(m, a[0], now(m));
    py::object bar = get(m.self, n.progress_ui);
    if (truthy(success)) {
        put(bar, n.bar_style, n.success_style);
        put(bar, n.value, get(bar, n.max));
    } else {
        put(bar, n.bar_style, n.danger);
    }
    call_on(m.super(), n.finish, {a[0], success});
    return py::none();
}

// ---------------------------------------------------------------- the module

py::object make_progress(py::module_& m) {
    velmora::ClassBuilder c(m, "Progress", py::tuple(),
                            "Counts finished items against a total, with a moving-average time estimate.");
    c.attr("sma_window", py::int_(10));
    c.method<progress_init>("__init__", "__init__($self, /, *, max=10)\n--\n\n");
    c.property<progress_eta>("eta", "Whole seconds still to go, from the moving average.");
    c.property<progress_eta_td>("eta_td", "`eta` as a timedelta.");
    c.property<progress_percent>("percent", "`progress` in percent.");
    c.property<progress_progress>("progress", "index / max, at most 1.");
    c.property<progress_remaining>("remaining", "max - index, at least 0.");
    c.property<progress_elapsed>("elapsed", "Whole seconds used.");
    c.property<progress_elapsed_td>("elapsed_td", "`elapsed` as a timedelta.");
    c.method<progress_update_avg>("update_avg",
                                  "update_avg($self, n, dt)\n--\n\nAdds one sample: n items took dt seconds.");
    c.method<progress_next>("next", "next($self, n=1)\n--\n\nAdvances the counter by n items finished now.");
    c.method<progress_goto>("goto", "goto($self, index)\n--\n\nAdvances the counter to the absolute count index.");
    c.method<progress_enter>("__enter__", "__enter__($self, /)\n--\n\n");
    c.method<progress_exit>("__exit__", "__exit__($self, exc_type, exc_val, exc_tb)\n--\n\n");
    c.method<progress_iter>("iter", "iter($self, it, max=None)\n--\n\nThe items of it, counted as they are taken.");
    c.method<progress_repr>("__repr__", "__repr__($self, /)\n--\n\n");
    c.method<progress_start>("start", "start($self)\n--\n\nRestarts the timing.");
    c.method<progress_finish>("finish", "finish($self, success=True)\n--\n\nRecords the end and sends `finished`.");
    return c.finish();
}

py::object make_progress_bar(py::module_& m) {
    velmora::ClassBuilder c(m, "ProgressBar", py::tuple(), "Listens to one Progress through its signals.");
    c.method<bar_listen>("listen", "listen($self, progress)\n--\n\nAttaches the bar to progress.");
    c.method<bar_update>("update", "update($self, sender)\n--\n\nRedraws the bar (abstract).");
    c.method<bar_finish>("finish", "finish($self, sender, success)\n--\n\nDetaches the bar and stops its refresh.");
    c.method<bar_update_regularly>(
        "update_regularly",
        "update_regularly($self, frequency=1)\n--\n\nSends `updated` now and again every `frequency` seconds.");
    return c.finish();
}

py::object make_jupyter_bar(py::module_& m, py::handle base) {
    velmora::ClassBuilder c(m, "JupyterProgressBar", py::make_tuple(base), "A Progress shown as notebook widgets.");
    c.method<jupyter_init>("__init__", "__init__($self, /, *, description='Progressing', hiden=False)\n--\n\n");
    c.method<jupyter_display>("display", "display($self)\n--\n\nShows the widget row and starts refreshing it.");
    c.method<jupyter_update>("update",
                             "update($self, sender)\n--\n\nRedraws the row from sender, at most every 0.1 s.");
    c.method<jupyter_finish>("finish",
                             "finish($self, sender, success=True)\n--\n\nDraws the final state, shows the end and "
                             "detaches the bar.");
    return c.finish();
}

}  // namespace

VELMORA_MODULE(progress, m) {
    m.doc() = "Progress counting with a moving-average estimate, and progress bars that listen to it.";
    m.attr("asyncio") = py::module_::import("asyncio");
    m.attr("deque") = velmora::import_from(m, "collections", "deque");
    m.attr("timedelta") = velmora::import_from(m, "datetime", "timedelta");
    m.attr("ceil") = velmora::import_from(m, "math", "ceil");
    m.attr("monotonic") = velmora::import_from(m, "time", "monotonic");
    own_monotonic.remember(m);
    m.attr("Signal") = velmora::import_from(m, "blinker", "Signal");
    // The notebook widgets are optional: only a module that is not there is tolerated.
    try {
        m.attr("widgets") = py::module_::import("ipywidgets");
        m.attr("display") = velmora::import_from(m, "IPython.display", "display");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ModuleNotFoundError)) throw;
    }
    py::object progress = make_progress(m);
    m.attr("Progress") = progress;
    progress_class.remember(progress, names().index);
    class_window = py::object(progress.attr("sma_window")).release().ptr();
    deque_type = reinterpret_cast<PyTypeObject*>(py::object(m.attr("deque")).release().ptr());
    deque_append = py::object(m.attr("deque").attr("append")).release().ptr();
    signal_class.remember(m.attr("Signal"), names().send);
    py::object bar = make_progress_bar(m);
    m.attr("ProgressBar") = bar;
    m.attr("JupyterProgressBar") = make_jupyter_bar(m, bar);
}
