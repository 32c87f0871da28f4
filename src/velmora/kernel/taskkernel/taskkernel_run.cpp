// The task kernel's main loop and run jobs: the main loop that starts queued tasks under the
// submit-stack rule, the kill events of a task's jobs, step feeding, result fetching and data saving,
// and the run job with the side-effect write-back.
//
// Waiting. The main loop's pauses wait on `_main_loop_wake`, which `submit` sets for every queued
// task and a run job's end sets through its future, so an idle kernel starts a task at once. A run
// job's pauses wait on the `_wake` event of its task's compile-job kill event (a `_KillEvent`): the
// scan tests that event once per scan item, after the previous item's turn is over, and the compile
// job's end sets it too, so a run job feeds a step as soon as it is ready. No pause is longer than
// the fixed ones of the algorithms (1 s, 0.1 s).
#include "taskkernel.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace taskkernel {

bool is_final_status(py::handle status) {
    const RunNames& n = rn();
    return is_text(status, n.cancelled) || is_text(status, n.failed) || is_text(status, n.finished);
}

// `with runtime._status_lock: runtime.status = status`. A plain lock, whose entry and exit are its
// acquire() and release(), is taken and released directly.
void set_status(py::handle runtime, const Name& status) {
    const RunNames& n = rn();
    py::object lock = attr(runtime, n.status_lock);
    if (Py_TYPE(lock.ptr()) != plain_lock_type()) {
        holding(lock, [&] { set_attr(runtime, n.status, status); });
        return;
    }
    call_method(lock, n.acquire);
    try {
        set_attr(runtime, n.status, status);
    } catch (py::error_already_set&) {
        call_method(lock, n.release);
        throw;
    }
    call_method(lock, n.release);
}

// print(*args), as the interpreter's print writes one line to the current standard output.
template <class... A>
void print_line(py::handle mod, A... args) {
    invoke(global(mod, rn().print), args...);
}

// "<name>(<id>)" as the kernel's log lines and messages name a task.
py::object task_label(py::handle task) {
    py::object name = attr(task, rn().name), id = attr(task, rn().id);
    return velmora::steal(PyUnicode_FromFormat("%S(%S)", name.ptr(), id.ptr()));
}

// The label of a task for a log line about a task that may be broken: its repr when even its name
// or ID cannot be read.
py::object describe_task(py::handle task) {
    return velmora::try_except([&] { return task_label(task); },
                               [&] { return velmora::try_except([&] { return velmora::steal(PyObject_Repr(task.ptr())); },
                                                                [] { return py::object(py::str("<task>")); }); });
}

py::object log_text(const char* format, py::handle value) {
    return velmora::steal(PyUnicode_FromFormat(format, value.ptr()));
}

// `threads.get(key)`: the (future, kill event) pair of a job, or None.
py::object job(py::handle runtime, const Name& key) {
    return call_method(attr(runtime, rn().threads), rn().get, key);
}

// The kill events of every job of a task, in the mapping's order.
void set_kill_events(py::handle task) {
    py::object threads = attr(attr(task, rn().runtime), rn().threads);
    for (py::handle pair : velmora::snapshot(call_method(threads, names().values))) {
        auto [fut, kill_event] = velmora::unpack<2>(pair);
        (void)fut;
        call_method(kill_event, rn().set);
    }
}

// A started task's job counts as executing until its future is done (a job still waiting for a
// thread of the pool counts too): the run job's, or a feedback program's compile job's.
bool job_pending(py::handle task) {
    py::object runtime = attr(task, rn().runtime);
    py::object pair = job(runtime, rn().run);
    if (pair.is_none()) pair = job(runtime, rn().compile);
    if (pair.is_none()) return false;
    auto [fut, kill_event] = velmora::unpack<2>(pair);
    (void)kill_event;
    return !truthy(call_method(fut, rn().done));
}

// ---------------------------------------------------------------------------------------------
// Kill events

// The `_wake` event of a kill event, set when it is not None. An event already set has no waiters
// left to wake (a wait ends once the flag is set): it is left as it is.
void wake_waiters(py::handle kill_event) {
    py::object wake = attr(kill_event, rn().wake);
    if (!wake.is_none() && !truthy(call_method(wake, rn().is_set))) call_method(wake, rn().set);
}

py::object kill_event_is_set(const velmora::Method& m) {
    static const Signature<0> sig{"_KillEvent.is_set", {}};
    m.parse(sig);
    wake_waiters(m.self);
    return call_method(m.super(), rn().is_set);
}

py::object kill_event_set(const velmora::Method& m) {
    static const Signature<0> sig{"_KillEvent.set", {}};
    m.parse(sig);
    call_method(m.super(), rn().set);
    wake_waiters(m.self);
    return none();
}

py::object kill_event_job_done(const velmora::Method& m) {
    static const Signature<1> sig{"_KillEvent._job_done", {"future"}};
    m.parse(sig);
    wake_waiters(m.self);
    return none();
}

// A compile job's kill event, with a new `_wake` event that the task's run job waits on; the job's
// end sets it as well.
py::object new_compile_kill_event(py::handle mod) {
    py::object wake = invoke(attr(global(mod, names().threading), names().Event));
    py::object kill_event = invoke(global(mod, rn().KillEvent));
    set_attr(kill_event, rn().wake, wake);
    return kill_event;
}

// The compile job's end wakes the run job too.
void watch_compile_job(py::handle fut, py::handle kill_event) {
    call_method(fut, rn().add_done_callback, attr(kill_event, rn().job_done));
}

void wake_main_loop(py::handle mod) { call_method(global(mod, rn().main_loop_wake), rn().set); }

namespace {

// Whether SIGINT is noted on the main thread: short work that a Ctrl-C must not split runs meanwhile
// (the binding layer's `interrupts_noted`, or the task stand-in's own around a job's future).
bool interrupts_noted_now() {
    const RunNames& n = rn();
    py::object signal = velmora::steal(PyImport_ImportModule("_signal"));
    py::object handler = call_method(signal, n.getsignal, attr(signal, n.SIGINT));
    if (PyCFunction_Check(handler.ptr()))
        return std::strcmp(reinterpret_cast<PyCFunctionObject*>(handler.ptr())->m_ml->ml_name, "note_interrupt") == 0;
    py::object name = velmora::try_except([&] { return attr(handler, n.qualname); }, [] { return py::object(); });
    return name && is_text(name, n.note_interrupt);
}

// A program's exit request on its way to the main thread: the SystemExit and the kernel module, owned.
struct ExitRequest {
    py::object exc, mod;
};

// Whether the script has ended: no Python code runs on the main thread, or threading._shutdown does (the
// interpreter's end, before the kernel's exit hook has run), or the exit has begun.
bool script_ended(py::handle mod) {
    if (exit_begun(mod)) return true;
    PyFrameObject* frame = PyEval_GetFrame();  // borrowed
    if (!frame) return true;
    py::object threading = velmora::steal(PyImport_ImportModule("threading"));
    py::object shutdown = attr(attr(threading, rn().shutdown), rn().code_object);
    Py_INCREF(frame);
    while (frame) {
        PyCodeObject* code = PyFrame_GetCode(frame);
        const bool found = reinterpret_cast<PyObject*>(code) == shutdown.ptr();
        Py_DECREF(code);
        PyFrameObject* back = PyFrame_GetBack(frame);
        Py_DECREF(frame);
        if (found) {
            Py_XDECREF(back);
            return true;
        }
        frame = back;
    }
    return false;
}

// A pending call of the main thread: raises the program's exit request `arg` (an ExitRequest, owned)
// in the code the main thread runs, once no work that must not be split runs there; until then it
// asks to be called again, as a Ctrl-C waits for that work's end. A call asked again comes back at
// once, up to the interpreter's bound on one round of pending calls (32), with the main thread where
// it was: it looks at SIGINT's handler once a round. The request is dropped once the script has
// ended: raised in the interpreter's own end, it would end that early.
int raise_exit_request(void* arg) {
    static unsigned calls = 0;  // touched on the main thread only
    std::unique_ptr<ExitRequest> request(static_cast<ExitRequest*>(arg));
    try {
        bool later = calls++ % 32 != 0;
        if (!later) {
            if (script_ended(request->mod)) return 0;
            later = interrupts_noted_now();
        }
        if (later && Py_AddPendingCall(raise_exit_request, request.get()) == 0) {
            request.release();  // the next call's
            return 0;
        }
    } catch (...) {
        // An interrupt raised meanwhile goes on in the request's place; an error only ends the look.
        velmora::set_error_from_current_exception();
        if (!PyErr_ExceptionMatches(PyExc_Exception)) return -1;
        PyErr_Clear();
    }
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(request->exc.ptr())), request->exc.ptr());
    return -1;
}

// A run job that ended with the program's exit request or interrupt (a hook's `sys.exit()`) has ended
// its task "failed"; the request goes on to the main thread, where the program would have raised it:
// an interrupt as a Ctrl-C (to SIGINT's handler, which may be the program's own), an exit request
// raised there as it is. Once the interpreter has begun to exit, it is ending already.
void hand_on_exit_request(py::handle mod, py::handle fut) {
    py::object exc = velmora::try_except([&] { return call_method(fut, rn().exception); },
                                         [] { return py::object(py::none()); });
    if (exc.is_none() || exit_begun(mod)) return;
    if (PyObject_TypeCheck(exc.ptr(), reinterpret_cast<PyTypeObject*>(PyExc_KeyboardInterrupt))) {
        PyErr_SetInterrupt();
    } else if (PyObject_TypeCheck(exc.ptr(), reinterpret_cast<PyTypeObject*>(PyExc_SystemExit))) {
        auto request = std::make_unique<ExitRequest>(ExitRequest{exc, velmora::borrow(mod)});
        if (Py_AddPendingCall(raise_exit_request, request.get()) == 0) request.release();
    }
}

}  // namespace

// _run_ended(future): a run job has ended; the main loop looks at the submit stack again, and an exit
// request or an interrupt the run ended with goes on to the main thread.
py::object run_ended(const Call& call) {
    static const Signature<1> sig{"_run_ended", {"future"}};
    auto a = call.parse(sig);
    wake_main_loop(call.self);
    hand_on_exit_request(call.self, a[0]);
    return none();
}

// ---------------------------------------------------------------------------------------------
// Main loop and task start

// The main loop's pause: `seconds` at most, ended early by a submission or a run job's end.
void main_loop_pause(py::handle mod, double seconds) {
    py::object wake = global(mod, rn().main_loop_wake);
    call_method(wake, rn().wait, py::float_(seconds));
    call_method(wake, rn().clear);
}

bool taken_is(py::handle mod, py::handle task) { return global(mod, rn().taken).ptr() == task.ptr(); }
void set_taken(py::handle mod, py::handle task) { velmora::set_global(mod, rn().taken, task); }

// One pass of the main loop. `current` is set to the task the pass deals with while it does, so
// that an error can be put on that task.
void main_loop_pass(py::handle mod, py::handle queue, py::handle stack, py::handle lock, py::object& current) {
    const RunNames& n = rn();
    PyObject* s = stack.ptr();

    // Tidy the top. The task taken off is let go of once the lock is released: when the stack held the
    // last reference to it, its finalizer runs the program's code, which may submit or cancel.
    py::object top;
    holding(lock, [&] {
        const Py_ssize_t size = PyList_GET_SIZE(s);
        if (size == 0) return;
        top = velmora::borrow(PyList_GET_ITEM(s, size - 1));
        velmora::check(PyList_SetSlice(s, size - 1, size, nullptr));
        current = top;
        if (is_final_status(attr(top, n.status))) {
            set_kill_events(top);
        } else if (job_pending(top)) {
            velmora::check(PyList_Append(s, top.ptr()));
        }
        current = py::object();
    });
    top = py::object();

    // Take the least task. It is taken under the stack lock and kept as `_taken_task` until it is
    // started, put back or dropped, so that `cancel` always finds it: in the queue, in the main
    // loop's hands, or on the stack.
    py::object task;
    holding(lock, [&] {
        task = velmora::try_except(global(mod, n.Empty), [&] { return call_method(queue, n.get_nowait); },
                                   [] { return py::object(); });
        if (task) set_taken(mod, task);
    });
    if (!task) {
        main_loop_pause(mod, 1.0);
        return;
    }
    current = task;
    auto drop = [&] {
        holding(lock, [&] {
            if (taken_is(mod, task)) set_taken(mod, py::none());
        });
        current = py::object();
    };
    auto put_back = [&] {
        holding(lock, [&] {
            if (!taken_is(mod, task)) return;  // cancelled meanwhile
            set_taken(mod, py::none());
            call_method(queue, n.put_nowait, task);
        });
        current = py::object();
    };

    // Drop a cancelled task.
    if (is_text(attr(task, n.status), n.cancelled)) {
        drop();
        return;
    }
    // Hold back an early task.
    py::object at = attr(attr(task, n.runtime), n.at);
    py::object zero = py::int_(0);
    if (truthy(velmora::compare(at, zero, Py_GT)) &&
        truthy(velmora::compare(at, invoke(global(mod, n.time)), Py_GT))) {
        put_back();
        main_loop_pause(mod, 1.0);
        return;
    }
    // Start, or put back.
    bool wait = false;
    holding(lock, [&] {
        if (!taken_is(mod, task)) return;  // cancel took it
        set_taken(mod, py::none());
        if (is_text(attr(task, n.status), n.cancelled)) return;  // its own cancel() meanwhile
        const Py_ssize_t size = PyList_GET_SIZE(s);
        bool start = size == 0;
        if (!start) {
            py::object top = velmora::borrow(PyList_GET_ITEM(s, size - 1));
            start = truthy(call_method(task, n.is_children_of, top));
        }
        if (start) {
            invoke(global(mod, n.submit_), task, stack);
            return;
        }
        call_method(queue, n.put_nowait, task);
        wait = true;
    });
    current = py::object();
    if (wait) main_loop_pause(mod, 0.1);
}

// An error in a pass: logged with the task it concerns, which ends "failed" and leaves the queue
// (it is not put back) and the stack; the main loop goes on.
void main_loop_error(py::handle mod, py::handle stack, py::handle lock, py::handle task) {
    const RunNames& n = rn();
    py::object log = global(mod, names().log);
    if (!task) {
        call_method(log, n.exception, py::str("The main loop's pass failed"));
        return;
    }
    call_method(log, n.exception, log_text("%U failed in the main loop", describe_task(task)));
    auto attempt = [](auto&& work) { velmora::try_except([&] { work(); }, [] {}); };
    attempt([&] {
        holding(lock, [&] {
            if (taken_is(mod, task)) set_taken(mod, py::none());
            PyObject* s = stack.ptr();
            for (Py_ssize_t i = PyList_GET_SIZE(s) - 1; i >= 0; --i) {
                if (PyList_GET_ITEM(s, i) == task.ptr()) velmora::check(PyList_SetSlice(s, i, i + 1, nullptr));
            }
        });
    });
    attempt([&] { set_status(attr(task, n.runtime), n.failed); });
    attempt([&] { set_kill_events(task); });
    attempt([&] { call_method(attr(attr(task, n.runtime), n.progress), n.finish, Py_False); });
}

py::object submit_loop(const Call& call) {
    static const Signature<3> sig{"submit_loop", {"task_queue", "current_stack", "stack_lock"}};
    auto a = call.parse(sig);
    velmora::check_type(a[1], &PyList_Type, "current_stack");
    const RunNames& n = rn();
    for (;;) {
        if (truthy(call_method(global(call.self, n.main_loop_stop), n.is_set))) return none();
        py::object current;
        try {
            main_loop_pass(call.self, a[0], a[1], a[2], current);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            velmora::HandlingScope handling(e);
            main_loop_error(call.self, a[1], a[2], current);
            if (!current) main_loop_pause(call.self, 1.0);
        }
    }
}

py::object submit_task(const Call& call) {
    static const Signature<2> sig{"_submit", {"task", "current_stack"}};
    auto a = call.parse(sig);
    velmora::check_type(a[1], &PyList_Type, "current_stack");
    const RunNames& n = rn();
    py::handle task = a[0], stack = a[1];
    py::object runtime = attr(task, n.runtime);
    set_status(runtime, n.submiting);
    py::object executor = global(call.self, names().executor);
    if (truthy(attr(attr(runtime, n.prog), n.with_feedback))) {
        py::object kill_event = new_compile_kill_event(call.self);
        py::object fut = invoke(attr(attr(executor, n.thread_pool), n.submit), global(call.self, names().task_compile_thread),
                                task, kill_event);
        velmora::set_item(attr(runtime, n.threads), n.compile, py::make_tuple(fut, kill_event));
        watch_compile_job(fut, kill_event);
        note_job(call.self, fut, task);
    }
    velmora::check(PyList_Append(stack.ptr(), task.ptr()));
    set_attr(runtime, n.started_time, invoke(global(call.self, n.time)));
    if (truthy(attr(attr(runtime, n.prog), n.with_feedback))) return none();
    py::object kill_event = invoke(attr(global(call.self, names().threading), names().Event));
    py::object fut = invoke(attr(attr(executor, n.thread_pool), n.submit), global(call.self, n.task_run_thread), task,
                            kill_event, executor);
    velmora::set_item(attr(runtime, n.threads), n.run, py::make_tuple(fut, kill_event));
    call_method(fut, n.add_done_callback, global(call.self, n.run_ended));
    note_job(call.self, fut, task);
    return none();
}

// ---------------------------------------------------------------------------------------------
// Step feeding, result fetching and data saving

// `from .scan import wait_compile_finish`, as the statement runs it: the module the interpreter
// holds once it is loaded, an import otherwise.
py::object wait_compile_finish_function(py::handle mod) {
    static PyObject* full_name = nullptr;
    if (!full_name) {
        py::object package = velmora::steal(PyObject_GetAttrString(mod.ptr(), "__package__"));
        full_name = velmora::steal(PyUnicode_FromFormat("%U.scan", package.ptr())).release().ptr();  // kept for good
    }
    static const Name attribute{"wait_compile_finish"};
    PyObject* scan = PyImport_GetModule(full_name);
    if (scan) {
        py::object held = velmora::steal(scan);
        PyObject* f = PyObject_GetAttr(scan, attribute.ptr());
        if (f) return velmora::steal(f);
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) velmora::throw_current();
        PyErr_Clear();
    } else if (PyErr_Occurred()) {
        velmora::throw_current();
    }
    return velmora::import_from(mod, ".scan", "wait_compile_finish");
}

py::object feed_one_step(const Call& call) {
    static const Signature<3> sig{"_feed_step", {"task", "feed_step", "executor"}};
    static const py::handle kwnames = keywords({"priority", "name", "next_feed_time"});
    static const py::handle zero = py::int_(0).release(), one = py::int_(1).release(), thirty = py::int_(30).release();
    auto a = call.parse(sig);
    const RunNames& n = rn();
    py::handle task = a[0], step = a[1], executor = a[2];
    py::object wait_compile_finish = wait_compile_finish_function(call.self);
    py::object runtime = attr(task, n.runtime);
    py::object frame = velmora::steal(PyObject_GetItem(attr(attr(runtime, n.prog), n.steps).ptr(), step.ptr()));
    invoke(wait_compile_finish, task, frame);
    py::object cmds = attr(frame, n.cmds);
    py::object extra = velmora::steal(PyDict_New());
    velmora::check(PyDict_SetItem(extra.ptr(), n.dataMap.ptr(), attr(frame, n.data_map).ptr()));
    // A busy executor is asked again for step 0 only while the run has not been killed.
    auto killed = [&] {
        py::object run_job = job(runtime, n.run);
        if (run_job.is_none()) return false;
        return truthy(call_method(velmora::steal(PySequence_GetItem(run_job.ptr(), 1)), n.is_set));
    };
    for (;;) {
        py::object id = attr(task, n.id), priority = attr(task, n.task_priority), name = attr(task, n.name);
        py::object answer = vectorcall_method<8>(
            n.feed, {executor.ptr(), id.ptr(), step.ptr(), cmds.ptr(), extra.ptr(), priority.ptr(), name.ptr(), thirty.ptr()},
            5, kwnames);
        if (velmora::equal(answer, zero) && velmora::equal(step, zero)) {
            if (killed()) return none();
            set_status(runtime, n.pending);
            invoke(global(call.self, names().sleep), one);
            if (killed()) return none();
            continue;
        }
        if (velmora::equal(answer, one)) {
            set_status(runtime, n.submiting);
            if (!truthy(global(call.self, names().debug_mode))) {
                set_attr(frame, n.data_map, velmora::steal(PyDict_New()));
                set_attr(frame, n.code, py::none());
                set_attr(frame, n.context, velmora::steal(PyDict_New()));
                if (truthy(attr(task, n.large_data))) {
                    set_attr(frame, n.circuit, velmora::steal(PyList_New(0)));
                    set_attr(frame, n.cmds, velmora::steal(PyList_New(0)));
                }
            }
            return none();
        }
        PyErr_Format(PyExc_RuntimeError, "Failed to feed %S(%S), Executor busy.", name.ptr(), id.ptr());
        velmora::throw_current();
    }
}

py::object fetch_data(const Call& call) {
    static const Signature<2> sig{"_fetch_data", {"task", "executor"}};
    static const py::handle store_kw = keywords({"store"});
    static const py::handle hook_kw = keywords({"prog_frame", "dataframe"});
    auto a = call.parse(sig);
    const RunNames& n = rn();
    py::handle task = a[0], executor = a[1];
    py::object runtime = attr(task, n.runtime);
    py::object skip = attr(runtime, n.finished_step);
    py::object id = attr(task, n.id);
    py::object additional = invoke(attr(executor, n.fetch), id, skip);
    if (PyUnicode_Check(additional.ptr())) return attr(runtime, n.finished_step);
    // The pairing stops at the shorter side: with a list or tuple of results, only as many frames
    // as there are results are taken (a long task's fetch then costs its results, not its steps).
    py::object stop = py::none();
    if (PyList_CheckExact(additional.ptr()) || PyTuple_CheckExact(additional.ptr())) {
        const Py_ssize_t count = Py_SIZE(additional.ptr());
        stop = velmora::steal(PyNumber_Add(skip.ptr(), py::int_(count).ptr()));
    }
    py::object slice = velmora::steal(PySlice_New(skip.ptr(), stop.ptr(), nullptr));
    py::object frames = velmora::steal(PyObject_GetItem(attr(attr(runtime, n.prog), n.steps).ptr(), slice.ptr()));
    py::object results_it = velmora::steal(PyObject_GetIter(additional.ptr()));
    py::object frames_it = velmora::steal(PyObject_GetIter(frames.ptr()));
    py::object step = skip;
    py::object one = py::int_(1);
    for (;;) {
        PyObject* r = PyIter_Next(results_it.ptr());
        if (!r) break;
        py::object result = velmora::steal(r);
        PyObject* f = PyIter_Next(frames_it.ptr());
        if (!f) break;
        py::object frame = velmora::steal(f);
        const bool debug = truthy(global(call.self, names().debug_mode));
        call_method(attr(frame, n.fut), n.set_result, debug ? py::handle(result) : py::handle(Py_None));
        py::object scan_step = attr(frame, n.step);
        vectorcall_method<3>(n.feed, {scan_step.ptr(), result.ptr(), Py_True}, 2, store_kw);
        py::object hooks = attr(task, n.dataframe_hooks);
        if (truthy(hooks)) {
            py::object run_hooks = global(call.self, names().exec_hooks);
            PyObject* argv[] = {nullptr, task.ptr(), step.ptr(), executor.ptr(), hooks.ptr(), frame.ptr(), result.ptr()};
            velmora::steal(PyObject_Vectorcall(run_hooks.ptr(), argv + 1, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET, hook_kw.ptr()));
        }
        set_attr(runtime, n.finished_step, velmora::steal(PyNumber_Add(attr(runtime, n.finished_step).ptr(), one.ptr())));
        call_method(attr(runtime, n.progress), n.goto_, attr(runtime, n.finished_step));
        step = velmora::steal(PyNumber_Add(step.ptr(), one.ptr()));
    }
    if (PyErr_Occurred()) velmora::throw_current();
    return attr(runtime, n.finished_step);
}

py::object save_tmp_data(const Call& call) {
    static const Signature<2> sig{"_save_tmp_data", {"task", "skip"}};
    call.parse(sig);
    return none();
}

// What reading a temporary-data index found: its bytes, or why it was not read.
struct IndexRead {
    int err = 0;                 // errno of a failed open, stat or read; ENOENT: there is no index
    std::string refused;         // the folder or file refused, when one was
    const char* reason = nullptr;
    std::string content;
};

// Whether a folder or file is the user's own (or root's) and no one else can write to it.
bool trusted_node(const struct stat& st) {
    return (st.st_uid == geteuid() || st.st_uid == 0) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Reads the index "<home>/velmora/current/<digits>", without the GIL. Each folder is opened from the
// one before and checked as opened; where one is not to be trusted, the index is only looked for
// (a missing index is no error), never opened. The index is opened without following a link and
// without waiting (a FIFO would block the open for ever), and only a plain file with one link is read.
IndexRead read_index(const std::string& home, const std::string& digits) {
    IndexRead out;
    const std::string velmora_dir = join_path(home, "velmora"), current_dir = join_path(velmora_dir, "current");
    const std::string* folders[] = {&home, &velmora_dir, &current_dir};
    const char* leaves[] = {nullptr, "velmora", "current"};
    int dir = -1;
    for (int level = 0; level < 3; ++level) {
        const int fd = level == 0 ? ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                  : ::openat(dir, leaves[level], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) out.err = errno;
        if (dir >= 0) ::close(dir);
        if (fd < 0) return out;
        dir = fd;
        struct stat st {};
        if (fstat(dir, &st) != 0) {
            out.err = errno;
            ::close(dir);
            return out;
        }
        if (!out.reason && !trusted_node(st)) {
            out.refused = *folders[level];
            out.reason = "folder %s is not the user's own, or others can write to it";
        }
    }
    if (out.reason) {
        struct stat st {};
        if (fstatat(dir, digits.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) out.err = errno;
        ::close(dir);
        return out;
    }
    const int fd = ::openat(dir, digits.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) out.err = errno;
    ::close(dir);
    if (fd < 0) return out;
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        out.err = errno;
    } else if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        out.reason = "%s is not a file of the user's own, or others can write to it";
    } else if (st.st_nlink != 1) {
        out.reason = "%s has further hard links";
    } else {
        char buffer[1 << 16];
        for (;;) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0) {
                if (errno == EINTR) continue;
                out.err = errno;
                break;
            }
            if (got == 0) break;
            out.content.append(buffer, static_cast<std::size_t>(got));
        }
    }
    if (out.reason) out.refused = join_path(current_dir, digits);
    ::close(fd);
    return out;
}

// The temporary-data index of a task: "velmora/current/<ID>" in the home directory. Only an integer
// ID names one. The index is a pickle, so it is read only when it is a plain file of the user's own
// that nobody else can write to, with no further hard link, in folders nobody else can write to.
py::object clear_tmp_data(const Call& call) {
    static const Signature<1> sig{"_clear_tmp_data", {"task"}};
    auto a = call.parse(sig);
    const RunNames& n = rn();
    py::object id = attr(a[0], n.id);
    if (!PyLong_Check(id.ptr()) || PyBool_Check(id.ptr())) return none();
    py::object digits = velmora::steal(PyObject_Str(velmora::steal(PyNumber_Index(id.ptr())).ptr()));
    py::object home = call_method(global(call.self, n.Path), n.home);
    py::object index = velmora::steal(PyNumber_TrueDivide(home.ptr(), n.velmora_dir.ptr()));
    index = velmora::steal(PyNumber_TrueDivide(index.ptr(), n.current_dir.ptr()));
    index = velmora::steal(PyNumber_TrueDivide(index.ptr(), digits.ptr()));
    const std::string home_path = velmora::fs_path(home), leaf = velmora::utf8(digits);
    IndexRead found;
    velmora::without_gil([&] { found = read_index(home_path, leaf); });
    if (found.err == ENOENT) return none();  // no index
    if (found.err != 0) velmora::raise_os_error(found.err, velmora::fs_path(index));
    if (found.reason) {
        const std::string text = std::string("Temporary-data index ") + found.reason;
        PyErr_Format(PyExc_PermissionError, text.c_str(), found.refused.c_str());
        velmora::throw_current();
    }
    py::bytes raw(found.content);
    py::object listed = call_method(global(call.self, n.pickle), n.loads, raw);
    py::object it = velmora::steal(PyObject_GetIter(listed.ptr()));
    while (PyObject* item = PyIter_Next(it.ptr())) {
        py::object held = velmora::steal(item);
        call_method(held, n.unlink);
    }
    if (PyErr_Occurred()) velmora::throw_current();
    call_method(index, n.unlink);
    return none();
}

namespace {

// A final store that the run job watches on its thread: the first `_save_data` called under it (not
// one that the store's own code calls in turn) leaves the error it logged here, so that the run fails
// rather than reads "finished" when its record could not be stored. Stores called by anyone else keep
// nothing.
struct StoreWatch {
    py::object failed;  // the error of the watched store, or null
    int depth;          // the store depth on this thread when the watch began
};
thread_local StoreWatch* store_watch = nullptr;
thread_local int store_depth = 0;  // the `_save_data` calls in progress on this thread

// Runs `store` watched; answers the error of its record's store, or a null object.
template <class Store>
py::object watched_store(Store&& store) {
    StoreWatch watch{py::object(), store_depth};
    StoreWatch* const outer = store_watch;
    store_watch = &watch;
    try {
        store();
    } catch (...) {
        store_watch = outer;
        throw;
    }
    store_watch = outer;
    return std::move(watch.failed);
}

}  // namespace

py::object save_data(const Call& call) {
    static const Signature<5> sig{"_save_data", {"task", "temp", "last_time", "flush_time", "saved_step"}, 1};
    auto a = call.parse(sig);
    struct Depth {
        Depth() { ++store_depth; }
        ~Depth() { --store_depth; }
    } depth;
    const RunNames& n = rn();
    py::handle task = a[0];
    py::object last_time = velmora::borrow(a[2] ? a[2] : py::handle(Py_None));
    py::object saved_step = a[4] ? velmora::borrow(a[4]) : py::object(py::int_(0));
    py::object now = invoke(global(call.self, n.time));
    py::object runtime = attr(task, n.runtime);
    if (a[1] && truthy(a[1])) {
        py::handle flush_time = a[3] ? a[3] : py::handle(Py_None);
        py::object since = velmora::steal(PyNumber_Subtract(now.ptr(), last_time.ptr()));
        if (truthy(velmora::compare(since, flush_time, Py_GT))) {
            invoke(global(call.self, n.save_tmp_data), task, saved_step);
            return py::make_tuple(now, attr(runtime, n.finished_step));
        }
        return py::make_tuple(last_time, saved_step);
    }
    py::object log = global(call.self, names().log);
    if (!attr(runtime, n.record).is_none()) {
        auto log_handled = [&](const char* format) {
            py::object exc = velmora::steal(PyErr_GetHandledException());
            call_method(log, n.error, log_text(format, exc));
        };
        const bool saved = velmora::try_except(
            [&] {
                py::object data = call_method(task, n.result_m, attr(task, n.reshape_record));
                if (truthy(attr(task, n.debug_mode))) velmora::set_item(data, n.program, attr(runtime, n.prog));
                velmora::with(invoke(global(call.self, names().session)), [&](py::object session) {
                    py::object record = invoke(attr(session, n.get), global(call.self, n.Record), attr(task, n.record_id));
                    set_attr(record, n.data, data);
                });
                return true;
            },
            [&] {
                log_handled("Failed to save record: %S");
                if (store_watch && store_depth == store_watch->depth + 1 && !store_watch->failed)
                    store_watch->failed = velmora::steal(PyErr_GetHandledException());
                return false;
            });
        // The record is stored: what fails now is the clearing of the temporary data it makes needless
        // (kept when the record could not be stored).
        if (saved)
            velmora::try_except([&] { invoke(global(call.self, n.clear_tmp_data), task); },
                                [&] { log_handled("Failed to clear temporary data: %S"); });
    } else if (!truthy(attr(task, n.no_record))) {
        call_method(log, n.warning, log_text("No record for task %U", task_label(task)));
    }
    return py::make_tuple(last_time, saved_step);
}

// ---------------------------------------------------------------------------------------------
// The run job and the side-effect write-back

py::object clean_side_effects(const Call& call) {
    static const Signature<3> sig{"clean_side_effects", {"task", "executor", "keep_last_status"}, 2};
    static const py::handle kwnames = keywords({"priority", "name", "next_feed_time"});
    static const py::handle minus_two = py::int_(-2).release(), zero = py::int_(0).release();
    auto a = call.parse(sig);
    if (a[2] && truthy(a[2])) return none();
    const RunNames& n = rn();
    py::handle task = a[0], executor = a[1];
    py::object side_effects = attr(attr(attr(task, n.runtime), n.prog), n.side_effects);
    py::object notset = global(call.self, names().NOTSET);
    py::object write = global(call.self, names().WRITE);
    py::list cmds;
    // The compile job may still record side effects while a cancelled run writes them back: the
    // items are taken as they are now.
    py::object items = velmora::steal(PySequence_List(call_method(side_effects, names().items).ptr()));
    for (py::handle item : items) {
        auto [address, value] = velmora::unpack<2>(item);
        if (PyTuple_Check(value.ptr()) && PyTuple_GET_SIZE(value.ptr()) == 2 &&
            PyTuple_GET_ITEM(value.ptr(), 0) == notset.ptr())
            continue;
        velmora::check(PyList_Append(cmds.ptr(), invoke(write, address, value).ptr()));
    }
    py::object id = attr(task, n.id), priority = attr(task, n.task_priority), name = attr(task, n.name);
    return vectorcall_method<7>(n.feed, {executor.ptr(), id.ptr(), minus_two.ptr(), cmds.ptr(), priority.ptr(), name.ptr(), zero.ptr()},
                          4, kwnames);
}

// The first error of a run job's closing steps, and every later one logged so none is lost.
class FirstError {
public:
    explicit FirstError(py::handle mod, py::handle task) : mod_(mod), task_(task) {}

    template <class Work>
    void attempt(Work&& work) {
        try {
            work();
        } catch (py::error_already_set& e) {
            if (!error_) {
                error_ = std::make_unique<py::error_already_set>(e);
                return;
            }
            if (velmora::is_exception_family(*error_) && !velmora::is_exception_family(e)) {
                // An interrupt or an exit outranks an error: it leaves, and the error is logged.
                std::unique_ptr<py::error_already_set> earlier = std::move(error_);
                error_ = std::make_unique<py::error_already_set>(e);
                log_further(*earlier);
                return;
            }
            log_further(e);
        }
    }
    void log_further(py::error_already_set& e) {
        velmora::HandlingScope handling(e);
        velmora::try_except(
            [&] {
                call_method(global(mod_, names().log), rn().exception,
                            log_text("%U: a further error while ending the run", describe_task(task_)));
            },
            [] {});
    }
    void keep(const py::error_already_set& e) {
        if (!error_) error_ = std::make_unique<py::error_already_set>(e);
    }
    bool failed() const { return static_cast<bool>(error_); }
    const py::error_already_set& error() const { return *error_; }
    [[noreturn]] void rethrow() { throw *error_; }

private:
    py::handle mod_, task_;
    std::unique_ptr<py::error_already_set> error_;
};

const char* user_label(py::handle priority) {
    if (velmora::equal(priority, py::int_(15))) return "pelrith";
    if (velmora::equal(priority, py::int_(25))) return "marrowick";
    return "orrindale";
}

// The run job's pause after a pass that fed nothing: 1 s at most, ended early once the compile job
// has finished another scan item or has ended.
void run_job_pause(py::handle mod, py::handle runtime) {
    const RunNames& n = rn();
    py::object wake;
    py::object pair = job(runtime, n.compile);
    if (!pair.is_none()) {
        py::object kill_event = velmora::steal(PySequence_GetItem(pair.ptr(), 1));
        wake = velmora::try_except(PyExc_AttributeError, [&] { return attr(kill_event, n.wake); },
                                   [] { return py::none(); });
    }
    if (!wake || wake.is_none()) {
        invoke(global(mod, names().sleep), py::int_(1));
        return;
    }
    call_method(wake, n.wait, py::float_(1.0));
    call_method(wake, n.clear);
}

struct RunJob;

// The run jobs in progress (touched only with the GIL): the exit asks them whether a task has fed a
// step yet.
std::vector<const RunJob*>& live_runs() {
    static std::vector<const RunJob*> runs;
    return runs;
}

struct RunJob {
    RunJob(py::handle mod_, py::handle task_, py::handle kill_event_, py::handle executor_)
        : mod(mod_), task(task_), kill_event(kill_event_), executor(executor_) {
        live_runs().push_back(this);
    }
    ~RunJob() { live_runs().erase(std::find(live_runs().begin(), live_runs().end(), this)); }
    RunJob(const RunJob&) = delete;
    RunJob& operator=(const RunJob&) = delete;

    py::handle mod, task, kill_event, executor;
    py::object runtime;
    Py_ssize_t feed_step = 0;
    bool feed_more = true, feed_finished = false, side_effect_cleared = false;
    py::object last_save_time, saved_step = py::int_(0);
    Py_ssize_t fed_total = 0;        // steps fed or tried once feeding has ended
    std::vector<Py_ssize_t> skipped;  // steps whose feed failed
    py::object first_feed_error;      // the error of the first of them, the cause of the run's failure
    bool stored = false;              // the final store was made before the task read "finished"

    py::object step_number() const { return py::int_(feed_step); }

    void prepare() {
        const RunNames& n = rn();
        py::object priority = attr(task, n.task_priority);
        py::object circuits = velmora::try_except(PyExc_AttributeError, [&] { return attr(task, n.circuits); },
                                                  [] { return py::object(py::list()); });
        py::dict info;
        info["priority"] = priority;
        info["user"] = py::str(user_label(priority));
        py::object name = attr(task, n.name);
        info["name"] = velmora::steal(PyUnicode_FromFormat("data:/%U", velmora::steal(PyObject_Format(name.ptr(), nullptr)).ptr()));
        info["circuit"] = circuits;
        invoke(attr(executor, n.create_task_m), attr(task, n.id), info);
        py::object init_hooks = attr(task, n.init_hooks);
        if (truthy(init_hooks)) invoke(global(mod, names().exec_hooks), task, py::int_(0), executor, init_hooks);
    }

    // One pass of the run loop; false once the loop is to be left.
    bool pass() {
        const RunNames& n = rn();
        if (truthy(call_method(kill_event, n.is_set))) {
            set_status(runtime, n.cancelled);
            call_method(attr(runtime, n.progress), n.finish, Py_False);
            return false;
        }
        if (feed_finished) {
            feed_more = false;
        } else {
            decide_feed();
        }
        py::object fetched = invoke(global(mod, n.fetch_data), task, executor);
        if (truthy(velmora::compare(fetched, saved_step, Py_GT))) {
            py::object marks = invoke(global(mod, n.save_data), task, Py_True, last_save_time, py::int_(10), saved_step);
            auto [when, step] = velmora::unpack<2>(marks);
            last_save_time = when;
            saved_step = step;
        }
        if (feed_finished) {
            py::object finished = attr(runtime, n.finished_step);
            if (!skipped.empty() && truthy(velmora::compare(finished, py::int_(skipped.front()), Py_GE))) {
                py::list shown;
                for (Py_ssize_t s : skipped) shown.append(py::int_(s));
                py::object label = task_label(task);
                PyErr_Format(PyExc_RuntimeError, "Steps %S of %U were skipped: their feed failed.", shown.ptr(), label.ptr());
                if (first_feed_error) {
                    // raise RuntimeError(...) from the first feed's error, which says what the feed refused
                    PyObject *type, *value, *trace;
                    PyErr_Fetch(&type, &value, &trace);
                    PyErr_NormalizeException(&type, &value, &trace);
                    PyException_SetCause(value, first_feed_error.release().ptr());
                    PyErr_Restore(type, value, trace);
                }
                velmora::throw_current();
            }
            if (truthy(velmora::compare(finished, py::int_(fed_total), Py_GE))) {
                set_attr(runtime, n.finished_time, invoke(global(mod, n.time)));
                // The result is stored first: whoever sees "finished" finds the record committed. A record
                // that could not be stored fails the run with the store's error instead.
                py::object failed = watched_store([&] { invoke(global(mod, n.save_data), task); });
                stored = true;
                if (failed) {
                    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(failed.ptr())), failed.ptr());
                    velmora::throw_current();
                }
                set_status(runtime, n.finished);
                call_method(attr(runtime, n.progress), n.finish, Py_True);
                return false;
            }
        }
        if (!feed_more) run_job_pause(mod, runtime);
        return true;
    }

    // Whether step `feed_step` is ready: its frame exists and its turn in the scan is over.
    bool step_ready(py::handle steps) const {
        const Py_ssize_t count = PyObject_Length(steps.ptr());
        if (count < 0) velmora::throw_current();
        if (feed_step >= count) return false;
        py::object frame = velmora::steal(PySequence_GetItem(steps.ptr(), feed_step));
        return truthy(attr(frame, rn().flushed));
    }

    void decide_feed() {
        const RunNames& n = rn();
        py::object pair = velmora::get_item(attr(runtime, n.threads), n.compile);
        auto [compile_fut, compile_kill] = velmora::unpack<2>(pair);
        (void)compile_kill;
        // A ready step is fed whether or not the compile job has ended. Otherwise the job's end is
        // read first and the step looked at again: once the job is done, the frames read next are
        // all there will be.
        bool ready = step_ready(attr(attr(runtime, n.prog), n.steps));
        bool compiled = false;
        if (!ready) {
            compiled = truthy(call_method(compile_fut, n.done));
            if (compiled) ready = step_ready(attr(attr(runtime, n.prog), n.steps));
        }
        if (!ready && compiled) {
            call_method(compile_fut, n.result);  // a compile job that raised fails the run here
            invoke(global(mod, n.clean_side_effects), task, executor, attr(runtime, n.keep_last_status));
            feed_more = false;
            feed_finished = true;
            side_effect_cleared = true;
            fed_total = feed_step;
            holding(attr(runtime, n.status_lock), [&] {
                py::object status = attr(task, n.status);
                if (is_text(status, n.submiting) || is_text(status, n.pending) || is_text(status, n.compiling))
                    set_attr(runtime, n.status, n.running_s);
            });
            return;
        }
        if (!ready) {
            feed_more = false;
            return;
        }
        if (truthy(attr(task, n.hooks)) && truthy(velmora::compare(step_number(), saved_step, Py_GT))) {
            feed_more = false;
            return;
        }
        feed_more = true;
        py::object hooks = attr(task, n.hooks);
        if (truthy(hooks)) {
            try {
                invoke(global(mod, names().exec_hooks), task, step_number(), executor, hooks);
            } catch (py::error_already_set& e) {
                velmora::HandlingScope handling(e);
                print_line(mod, py::str("############ERRROR#############"));
                print_line(mod, py::str("task_run_thread : task._hooks"));
                throw;
            }
        }
        try {
            invoke(global(mod, n.feed_step), task, step_number(), executor);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            velmora::HandlingScope handling(e);
            print_line(mod, py::str("############ERRROR#############"));
            print_line(mod, py::str("<task_run_thread : _feed_step>"));
            print_line(mod, e.value());
            if (skipped.empty()) first_feed_error = velmora::borrow(e.value());
            skipped.push_back(feed_step);
        }
        ++feed_step;
    }

    void fail(FirstError& errors) {
        const RunNames& n = rn();
        errors.attempt([&] { set_status(runtime, n.failed); });
        errors.attempt([&] { call_method(attr(runtime, n.progress), n.finish, Py_False); });
        errors.attempt([&] { call_method(global(mod, names().log), n.exception, log_text("%U is failed", task_label(task))); });
        errors.attempt([&] { call_method(executor, n.free, attr(task, n.id)); });
        errors.attempt([&] {
            py::str rule(std::string(46, '#'));
            print_line(mod, rule);
            print_line(mod, py::str("<kernel-taskkernel-taskkernel-task_run_thread ERROR>"));
            print_line(mod, py::str("feed_step: "), step_number());
            print_line(mod, py::str("feed_more: "), py::bool_(feed_more));
            print_line(mod, py::str("feed_finished: "), py::bool_(feed_finished));
            print_line(mod, py::str("side_effect_cleared: "), py::bool_(side_effect_cleared));
            print_line(mod, py::str("last_save_time: "), last_save_time);
            print_line(mod, py::str("saved_step: "), saved_step);
            print_line(mod, rule);
        });
    }

    // A run that ended before its compile job: the job stores the task's record (`main()` returns
    // once it is committed), so the final store waits for the job's end, which its kill event, set
    // now, hastens (nothing it compiles is fed any more). Nothing to wait for when the record is
    // there, or none is wanted.
    void await_record() {
        const RunNames& n = rn();
        if (!attr(runtime, n.record).is_none() || truthy(attr(task, n.no_record))) return;
        py::object pair = job(runtime, n.compile);
        if (pair.is_none()) return;
        auto [fut, compile_kill] = velmora::unpack<2>(pair);
        if (truthy(call_method(fut, n.done))) return;
        call_method(compile_kill, n.set);
        velmora::try_except([&] { call_method(fut, n.exception); }, [] {});  // its own error is not the run's
    }

    // After-finish hooks, the write-back unless done, the final store and the debug line: each runs
    // even when one before it raised. A finished run was stored before it read "finished"; it is
    // stored again only when after-finish hooks ran, so that what they changed is stored too.
    void final_part(FirstError& errors) {
        const RunNames& n = rn();
        bool hooked = false;
        errors.attempt([&] {
            py::object hooks = attr(task, n.final_hooks);
            hooked = truthy(hooks);
            if (hooked) invoke(global(mod, names().exec_hooks), task, step_number(), executor, hooks);
        });
        if (!side_effect_cleared) {
            errors.attempt([&] {
                invoke(global(mod, n.clean_side_effects), task, executor, attr(runtime, n.keep_last_status));
            });
        }
        if (!stored || hooked) {
            errors.attempt([&] {
                await_record();
                invoke(global(mod, n.save_data), task);
            });
        }
        errors.attempt([&] { call_method(global(mod, names().log), n.debug, log_text("%U is finished", task_label(task))); });
    }
};

bool run_has_fed(py::handle task) {
    for (const RunJob* run : live_runs()) {
        if (run->task.ptr() == task.ptr() && run->feed_step > 0) return true;
    }
    return false;
}

py::object task_run_thread(const Call& call) {
    static const Signature<3> sig{"task_run_thread", {"task", "kill_event", "executor"}};
    auto a = call.parse(sig);
    const RunNames& n = rn();
    RunJob run{call.self, a[0], a[1], a[2]};
    run.last_save_time = invoke(global(call.self, n.time));
    run.runtime = attr(run.task, n.runtime);
    // Whatever ends a run, an exit request or an interrupt that a hook raised included, ends its task:
    // "failed", with its log line (and, past preparation, its report and final part); the error then
    // leaves the job, and its future keeps it.
    try {
        run.prepare();
    } catch (py::error_already_set& e) {
        velmora::HandlingScope handling(e);
        FirstError later(call.self, run.task);
        later.attempt([&] { set_status(run.runtime, n.failed); });
        later.attempt([&] { call_method(attr(run.runtime, n.progress), n.finish, Py_False); });
        later.attempt([&] {
            call_method(global(call.self, names().log), n.exception, log_text("%U is failed", task_label(run.task)));
        });
        throw;
    }
    FirstError errors(call.self, run.task);
    try {
        while (run.pass()) {
        }
    } catch (py::error_already_set& e) {
        errors.keep(e);
        velmora::HandlingScope handling(e);
        run.fail(errors);
    }
    if (errors.failed()) {
        // The closing steps run while the run's error is on its way, as in an except block.
        velmora::HandlingScope handling(errors.error());
        run.final_part(errors);
    } else {
        run.final_part(errors);
    }
    if (errors.failed()) errors.rethrow();
    return none();
}
}  // namespace taskkernel
