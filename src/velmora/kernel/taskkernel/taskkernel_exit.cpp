// The task kernel at the interpreter's exit: the record of the jobs the kernel hands to the executor's
// pool, and the exit hook that ends the tasks still at work before the interpreter finalises.
//
// How an interpreter ends. Whatever ends the script (its last line, an uncaught exception, an
// interrupt), the interpreter first runs threading._shutdown on the main thread: the callbacks of
// threading._register_atexit, newest first (concurrent.futures registers one when it is loaded, which
// joins every thread of every ThreadPoolExecutor, and so waits for every job still running), then it
// joins the non-daemon threads; the atexit callbacks run after that; then finalisation begins, and a
// daemon thread that takes the GIL again from then on is ended where it stands (pthread_exit). Its
// C++ frames then unwind and free the Python objects they own without the GIL while the main thread
// collects the garbage of the finalising interpreter: the process crashes. A run job of a task is C++
// from its start to its end, so no job of the kernel may still run when finalisation begins.
//
// So start-up registers `_exit_tasks` with threading._register_atexit: it runs before concurrent.futures
// joins the pool's threads (registered later, it runs first), while every thread still runs. It stops
// the main loop, so that no task starts any more (and `submit` refuses new ones from then on); cancels
// every task with a job still running (a run job then stores the steps it fetched) and every queued
// task; names in one line on standard error the tasks that had not started (queued, or started with no
// step fed yet); and waits, for `_exit_timeout` seconds at most, until every job has ended. The user's
// interrupt is deferred meanwhile: a second Ctrl-C would otherwise end the hook (and
// threading._shutdown) early and let finalisation begin under a run job that is storing its record.
//
// A job that outlives the bound (an instrument that never answers a fetch) is named; what its task
// fetched is stored at once, and the interpreter still waits for the job, as the pool's join does. Now
// the next Ctrl-C ends the process, at once and without finalisation (os._exit would do; the process
// ends by SIGINT, as an interpreter ended by a Ctrl-C does): finalisation would begin under C++ of a
// run job that still runs, which may take the GIL again at any moment, and a KeyboardInterrupt raised
// in threading._shutdown would be printed as ignored and let finalisation begin all the same.
#include "taskkernel.hpp"

#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace taskkernel {

namespace {

struct ExitNames {
    Name jobs{"_jobs"}, job_ended{"_job_ended"}, exit_tasks{"_exit_tasks"}, exit_timeout{"_exit_timeout"};
    Name interrupt_at_exit{"_interrupt_at_exit"};
    Name signal{"signal"}, SIGINT{"SIGINT"}, SIG_IGN{"SIG_IGN"}, SIG_DFL{"SIG_DFL"}, getsignal{"getsignal"};
    Name kill{"kill"}, getpid{"getpid"};
    Name register_atexit{"_register_atexit"}, stdout_{"stdout"}, stderr_{"stderr"}, write{"write"}, flush{"flush"};
};
const ExitNames& xn() { return velmora::once<ExitNames>(); }

// A weak reference to the task where it takes one, else the task.
py::object weak_or_strong(py::handle task) {
    PyObject* ref = PyWeakref_NewRef(task.ptr(), nullptr);
    if (ref) return velmora::steal(ref);
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) velmora::throw_current();
    PyErr_Clear();
    return velmora::borrow(task);
}

// The task a record entry names, or a null object once it is gone.
py::object referent(py::handle entry) {
    if (!PyWeakref_CheckRef(entry.ptr())) return velmora::borrow(entry);
    PyObject* task = PyWeakref_GetObject(entry.ptr());
    if (task == Py_None) return py::object();
    return velmora::borrow(task);
}

// One step of the exit: an ordinary error is logged and the exit goes on.
template <class Work>
void attempt(py::handle mod, Work&& work) {
    velmora::try_except(work, [&] {
        velmora::try_except([&] { call_method(global(mod, names().log), rn().exception, py::str("The exit's end of the tasks failed")); },
                            [] {});
    });
}

void write_error_line(py::handle mod, const std::string& line) {
    py::object stream = attr(global(mod, names().sys), xn().stderr_);
    if (stream.is_none()) return;
    call_method(stream, xn().write, py::str(line + "\n"));
    velmora::try_except([&] { call_method(stream, xn().flush); }, [] {});
}

std::string labels(const std::vector<py::object>& tasks) {
    std::string text;
    for (const py::object& task : tasks) {
        if (!text.empty()) text += ", ";
        text += velmora::utf8(describe_task(task));
    }
    return text;
}

bool holds(const std::vector<py::object>& tasks, py::handle task) {
    for (const py::object& t : tasks) {
        if (t.ptr() == task.ptr()) return true;
    }
    return false;
}

// The jobs still running, each with its task (the task first met of each, when it is alive).
struct LiveJobs {
    std::vector<py::object> futures, tasks;
};

LiveJobs live_jobs(py::handle mod) {
    LiveJobs live;
    py::object record = velmora::steal(PyDict_Copy(global(mod, xn().jobs).ptr()));
    for (py::handle fut : velmora::snapshot(velmora::steal(PyDict_Keys(record.ptr())))) {
        if (truthy(call_method(fut, rn().done))) continue;
        live.futures.push_back(velmora::borrow(fut));
        py::object task = referent(velmora::get_item(record, fut));
        if (task && !holds(live.tasks, task)) live.tasks.push_back(task);
    }
    return live;
}

// Takes the queued tasks (and the one the main loop holds between taking and starting it) out of the
// kernel's hands, under the stack lock as `cancel` does; those in a final status are left out. A task's
// status is read, and the tasks left out are let go of, once the lock is released: either may run the
// program's code (a property, a finalizer), which may submit.
std::vector<py::object> take_unstarted(py::handle mod) {
    std::vector<py::object> held;
    holding(global(mod, names().submit_stack_lock), [&] {
        py::object taken = global(mod, rn().taken);
        if (!taken.is_none()) {
            set_taken(mod, py::none());
            held.push_back(taken);
        }
        py::object queue = global(mod, names().queue);
        py::object empty = global(mod, rn().Empty);
        for (;;) {
            py::object task = velmora::try_except(empty, [&] { return call_method(queue, rn().get_nowait); },
                                                  [] { return py::object(); });
            if (!task) break;
            held.push_back(task);
        }
    });
    std::vector<py::object> unstarted;
    for (const py::object& task : held) {
        if (!is_final_status(attr(task, rn().status))) unstarted.push_back(task);
    }
    return unstarted;
}

// Set once the exit's bound has passed with a job still running: the next interrupt ends the process.
bool overdue = false;

// Installs the exit's interrupt handler; answers the handler it replaced, or a null object where none
// was installed: not the main thread, a handler the interpreter does not know, or interrupts the
// program ignores (a Ctrl-C then ends nothing, at the exit either).
py::object defer_interrupts(py::handle mod) {
    py::object signal = global(mod, xn().signal);
    py::object sigint = attr(signal, xn().SIGINT);
    return velmora::try_except(
        [&] {
            py::object previous = call_method(signal, xn().getsignal, sigint);
            if (previous.is_none() || velmora::equal(previous, attr(signal, xn().SIG_IGN))) return py::object();
            call_method(signal, xn().signal, sigint, global(mod, xn().interrupt_at_exit));
            return previous;
        },
        [] { return py::object(); });
}

// Puts the replaced handler back, once the interrupts that came meanwhile have been let go: one still
// waiting for its handler would otherwise reach the replaced one.
void restore_interrupts(py::handle mod, py::handle previous) {
    if (!previous) return;
    std::unique_ptr<py::error_already_set> raised;  // by the handler of another signal
    if (PyErr_CheckSignals() != 0) raised = std::make_unique<py::error_already_set>();
    py::object signal = global(mod, xn().signal);
    velmora::try_except([&] { call_method(signal, xn().signal, attr(signal, xn().SIGINT), previous); }, [] {});
    if (raised) throw *raised;
}

// Cancels the tasks at work and waits for their jobs; answers whether every job has ended. `interruptible`:
// a Ctrl-C ends the process once the bound has passed (its handler is the exit's).
bool end_tasks(py::handle mod, bool interruptible) {
    const RunNames& n = rn();
    attempt(mod, [&] { invoke(global(mod, n.stop_main_loop)); });
    std::vector<py::object> unstarted;
    attempt(mod, [&] { unstarted = take_unstarted(mod); });
    // The tasks named as not started: the queued ones, and those at work with no step fed yet (a run
    // job that has not begun, or waits for its first step's compilation), whose run job stores their
    // record, empty, as it ends.
    std::vector<py::object> named = unstarted;

    using Clock = std::chrono::steady_clock;
    const double seconds = velmora::as_double(global(mod, xn().exit_timeout));
    const Clock::time_point deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<py::object> cancelled;
    auto cancel_once = [&](py::handle task) {
        if (holds(cancelled, task)) return;
        cancelled.push_back(velmora::borrow(task));
        attempt(mod, [&] { call_method(task, n.cancel); });
    };
    for (const py::object& task : unstarted) cancel_once(task);
    auto cancel_at_work = [&](py::handle task) {
        if (holds(cancelled, task)) return;
        if (!is_final_status(attr(task, n.status)) && !run_has_fed(task)) named.push_back(velmora::borrow(task));
        cancel_once(task);
    };
    // A job that ends may hand a new one to the pool (a hook's feed, say): the record is read again until
    // no job is left or the time is up.
    LiveJobs live;
    bool waiting = true;
    while (waiting) {
        waiting = false;
        attempt(mod, [&] {
            live = live_jobs(mod);
            for (const py::object& task : live.tasks) cancel_at_work(task);
            const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
            if (live.futures.empty() || left <= 0) return;
            py::list futures;
            for (const py::object& fut : live.futures) futures.append(fut);
            // concurrent.futures.wait(futures, timeout=left)
            py::object wait = velmora::import_from(mod, "concurrent.futures", "wait");
            static const py::handle timeout_kw = keywords({"timeout"});
            py::float_ timeout(left);
            PyObject* argv[] = {nullptr, futures.ptr(), timeout.ptr()};
            velmora::steal(PyObject_Vectorcall(wait.ptr(), argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, timeout_kw.ptr()));
            waiting = true;
        });
    }

    // A queued task's compile job has stored its record: it gets its data (no step was fetched).
    for (const py::object& task : unstarted) {
        if (holds(live.tasks, task)) continue;
        attempt(mod, [&] {
            if (!attr(attr(task, n.runtime), n.record).is_none()) invoke(global(mod, n.save_data), task);
        });
    }
    if (!named.empty()) {
        attempt(mod, [&] { write_error_line(mod, "Tasks cancelled at exit before they started: " + labels(named)); });
    }
    if (!live.futures.empty()) {
        attempt(mod, [&] {
            write_error_line(mod, "Tasks still running " + velmora::utf8(py::str(py::float_(seconds))) +
                                      " s after the exit began: " + labels(live.tasks));
        });
        // What they fetched is stored now: their run jobs may never come to store it.
        for (const py::object& task : live.tasks) {
            attempt(mod, [&] {
                if (!attr(attr(task, n.runtime), n.record).is_none()) invoke(global(mod, n.save_data), task);
            });
        }
        attempt(mod, [&] {
            write_error_line(mod, std::string("Their fetched steps are stored; the process ends once their jobs end") +
                                      (interruptible ? ", or at the next Ctrl-C." : "."));
        });
    }
    return live.futures.empty();
}

// Ends the process at once, as SIGINT's default action does, once what Python buffered for standard
// output and error is written.
[[noreturn]] void end_process_by_interrupt(py::handle mod) {
    for (const Name* stream : {&xn().stdout_, &xn().stderr_}) {
        velmora::try_except_but_interrupt(
            [&] {
                py::object file = attr(global(mod, names().sys), *stream);
                if (!file.is_none()) call_method(file, xn().flush);
            },
            [] {});
    }
    // signal.signal(SIGINT, SIG_DFL); os.kill(os.getpid(), SIGINT): the signal comes before kill returns.
    velmora::try_except_but_interrupt(
        [&] {
            py::object signal = global(mod, xn().signal), os = global(mod, names().os);
            py::object sigint = attr(signal, xn().SIGINT);
            call_method(signal, xn().signal, sigint, attr(signal, xn().SIG_DFL));
            call_method(os, xn().kill, call_method(os, xn().getpid), sigint);
        },
        [] {});
    PyErr_Clear();
    ::_exit(130);  // 128 + SIGINT, as a shell reports it, should the signal not have ended the process
}

}  // namespace

void note_job(py::handle mod, py::handle fut, py::handle task) {
    velmora::check(PyDict_SetItem(global(mod, xn().jobs).ptr(), fut.ptr(), weak_or_strong(task).ptr()));
    call_method(fut, rn().add_done_callback, global(mod, xn().job_ended));
}

// _job_ended(future): a job has ended; it leaves the record of running jobs.
py::object job_ended(const Call& call) {
    static const Signature<1> sig{"_job_ended", {"future"}};
    auto a = call.parse(sig);
    py::object jobs = global(call.self, xn().jobs);
    PyObject* found = PyDict_GetItemWithError(jobs.ptr(), a[0].ptr());
    if (found) velmora::check(PyDict_DelItem(jobs.ptr(), a[0].ptr()));
    else if (PyErr_Occurred()) velmora::throw_current();
    return none();
}

// _interrupt_at_exit(signum, frame): the interrupt handler while the exit ends the tasks; the interrupt
// is let go, as the interpreter is ending anyway, until a job has outlived the exit's bound: then it
// ends the process.
py::object interrupt_at_exit(const Call& call) {
    static const Signature<2> sig{"_interrupt_at_exit", {"signum", "frame"}};
    call.parse(sig);
    if (overdue) end_process_by_interrupt(call.self);
    return none();
}

bool exit_begun(py::handle mod) { return truthy(call_method(global(mod, rn().main_loop_stop), rn().is_set)); }

void refuse_if_exiting(py::handle mod, py::handle task) {
    if (!exit_begun(mod)) return;
    PyErr_Format(PyExc_RuntimeError, "%U was not submitted: the interpreter is exiting, and the kernel starts no task any more",
                 describe_task(task).ptr());
    velmora::throw_current();
}

py::object exit_tasks(const Call& call) {
    static const Signature<0> sig{"_exit_tasks", {}};
    call.parse(sig);
    py::handle mod = call.self;
    if (global(mod, names().executor).is_none()) return none();
    py::object previous = defer_interrupts(mod);
    bool ended = false;
    try {
        ended = end_tasks(mod, static_cast<bool>(previous));
    } catch (py::error_already_set&) {
        restore_interrupts(mod, previous);
        throw;
    }
    // With a job still running, the interrupt stays with the exit's handler: the interpreter still waits
    // for a job of the executor's pool, and the program's handler would let finalisation begin under it.
    // The next one ends the process.
    if (ended) restore_interrupts(mod, previous);
    else overdue = static_cast<bool>(previous);
    return none();
}

// Registers the exit hook once per process (a start-up that failed may be called again).
void register_exit_hook(py::handle mod) {
    static bool registered = false;
    if (registered) return;
    call_method(global(mod, names().threading), xn().register_atexit, global(mod, xn().exit_tasks));
    registered = true;
}

}  // namespace taskkernel
