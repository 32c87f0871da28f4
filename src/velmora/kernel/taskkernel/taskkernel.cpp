// The task kernel: the process-wide task engine, a singleton made of module globals and module
// functions (there is no kernel object).
//
// This file holds the kernel's state, created at load under its own names (`__task_pool`,
// `__queue`, ...) and looked up at call time, so a test or a later part may replace any of them; the
// hook registry and its runner; task IDs, task creation, submission and compile jobs; reading and
// writing single instrument settings; start-up; circuit runs, the calibration hand-over and
// cancelling; and the module's init, which registers the functions of every file of the kernel in
// one table. The files beside it hold the other sections (see taskkernel.hpp).
#include "taskkernel.hpp"

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace taskkernel {

// ---------------------------------------------------------------------------------------------
// Debug mode, hooks, the submit stack, the executor

py::object debug_on(const Call& call) {
    // The signature object is a function-local static, built at the first call and reused
    // afterwards. With no parameters declared, the parse yields nothing to use and its result is
    // dropped.
    static const Signature<0> sig{"debug_on", {}};
    call.parse(sig);
    // The flag lives in a module global and not in a C++ variable, so code that looks it up by
    // name sees the change at its next lookup. Nothing is recorded about who switched it: one
    // `debug_off` undoes several `debug_on` calls.
    velmora::set_global(call.self, names().debug_mode, Py_True);
    return none();
}

py::object debug_off(const Call& call) {
    static const Signature<0> sig{"debug_off", {}};
    call.parse(sig);
    velmora::set_global(call.self, names().debug_mode, Py_False);
    return none();
}

// The registry is a dictionary of one list per hook kind, made by the module's init. An unknown
// `hook_name` fails at the lookup with KeyError before `func` is looked at, and no new kind is
// ever added here.
py::object register_hook(const Call& call) {
    static const Signature<2> sig{"register_hook", {"hook_name", "func"}};
    auto a = call.parse(sig);
    py::object hooks = velmora::get_item(global(call.self, names().system_hooks), a[0]);
    py::object func = velmora::borrow(a[1]);
    // Appending keeps the order of registration, which `submit` follows when it copies the hooks
    // into a task. Membership in a list goes by equality, so two bound methods of the same object
    // and function count as one hook.
    if (!velmora::contains(hooks, func)) hooks.attr(names().append)(func);
    // Handing `func` back unchanged is what lets `hook_decorator` serve as a decorator: the
    // decorated name stays bound to the function itself.
    return func;
}

py::object unregister_hook(const Call& call) {
    static const Signature<2> sig{"unregister_hook", {"hook_name", "func"}};
    auto a = call.parse(sig);
    py::object hooks = velmora::get_item(global(call.self, names().system_hooks), a[0]);
    py::object func = velmora::borrow(a[1]);
    // A list's `remove` raises ValueError for a missing item, so the test comes first and turning
    // off a hook that was never registered does nothing. An unknown kind still raises KeyError
    // from the lookup above.
    if (velmora::contains(hooks, func)) hooks.attr(names().remove)(func);
    return func;
}

py::object unregister_all_hooks(const Call& call) {
    // The trailing 0 is the number of required arguments. An argument the caller left out arrives
    // as a null handle, which is why the code tests `!a[0]` before it asks whether the value is
    // None.
    static const Signature<1> sig{"unregister_all_hooks", {"hook_name"}, 0};
    auto a = call.parse(sig);
    py::object registry = global(call.self, names().system_hooks);
    if (!a[0] || a[0].is_none()) {
        // The lists are emptied in place and stay under their kinds. Were the registry itself
        // cleared, the next `submit` would fail, since it looks up all four kinds without a test.
        // The loop runs over a snapshot of the registry's values.
        for (py::handle hooks : velmora::snapshot(registry.attr(names().values)())) hooks.attr(names().clear)();
        return none();
    }
    // Here an unknown kind is passed over in silence, unlike in `register_hook` and
    // `unregister_hook`, where the bare lookup raises KeyError.
    if (velmora::contains(registry, a[0])) velmora::get_item(registry, a[0]).attr(names().clear)();
    return none();
}

// One template serves the four public decorators. `Kind` runs from 0 to 3 and indexes both the
// name table below and `kHookKinds`, so the two must keep the same order: `hook_decorator<1>` is
// named "after_task_finished" in errors and must find that kind at index 1. Each instantiation has
// a static signature of its own.
template <int Kind>
py::object hook_decorator(const Call& call) {
    static const char* const func_names[] = {"before_task_start", "after_task_finished", "before_task_step",
                                             "after_task_step"};
    static const Signature<1> sig{func_names[Kind], {"func"}};
    auto a = call.parse(sig);
    // The call goes through the module's `register_hook` as it is at this moment, so a replacement
    // put into the module is used by the decorators too.
    return global(call.self, names().register_hook)(py::str(kHookKinds[Kind]), a[0]);
}

// _exec_hooks(task, step, executor, hooks, **kwds): four parameters, every other keyword handed on.
py::object exec_hooks(const Call& call) {
    // The last flag lets the signature accept keywords beyond the four parameters; `varkw` then
    // collects them into the dictionary that is handed on to the hooks.
    static const Signature<4> sig{"_exec_hooks", {"task", "step", "executor", "hooks"}, 4, 4, false, true};
    auto slot = call.parse(sig);
    py::dict kwds = call.varkw(sig);
    // The positional tuple is built once and shared by all the hooks, which is fine as a tuple
    // cannot be changed. `hooks` itself is left out of it: a hook is not told which others run
    // with it.
    py::tuple args = py::make_tuple(slot[0], slot[1], slot[2]);
    py::object it = velmora::steal(PyObject_GetIter(slot[3].ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        py::object hook = velmora::steal(raw);
        // Each hook is called with its own copy of the extra keywords, so one that alters the
        // dictionary it is given cannot change what the next one receives.
        py::object own = velmora::steal(PyDict_Copy(kwds.ptr()));
        velmora::steal(PyObject_Call(hook.ptr(), args.ptr(), own.ptr()));
    }
    // `PyIter_Next` answers null both at the end of the iteration and when the iterator fails. The
    // pending error is the one thing that tells them apart, so without this test a failing
    // iterator would pass for a finished one.
    if (PyErr_Occurred()) velmora::throw_current();
    // The pause of 10 ms follows every completed round, even one with an empty hook list. A hook
    // that raises leaves the function before it.
    global(call.self, names().sleep)(0.01);
    return none();
}

// The copy is made while the stack lock is held, so it shows the stack at one moment. The caller
// gets a list of its own: changing it does not touch the kernel's stack, but it does keep the
// tasks in it alive.
py::object stack_copy(const Call& call) {
    static const Signature<0> sig{"_stack", {}};
    call.parse(sig);
    py::object copy;
    holding(global(call.self, names().submit_stack_lock),
            [&] { copy = velmora::steal(PySequence_List(global(call.self, names().submit_stack).ptr())); });
    return copy;
}

py::object clear_stack(const Call& call) {
    static const Signature<0> sig{"_clear_stack", {}};
    call.parse(sig);
    py::object cleared;  // let go of once the lock is released: a task freed runs its finalizer
    holding(global(call.self, names().submit_stack_lock), [&] {
        py::object stack = global(call.self, names().submit_stack);
        cleared = velmora::steal(PySequence_List(stack.ptr()));
        // The slice deletion empties the same list object. It must not be swapped for a new list,
        // because the main-loop thread was given this very object as an argument when the module
        // was loaded and would go on using the old one.
        velmora::check(PySequence_DelSlice(stack.ptr(), 0, PY_SSIZE_T_MAX));
    });
    return none();
}

py::object get_executor(const Call& call) {
    static const Signature<0> sig{"get_executor", {}};
    call.parse(sig);
    // Before start-up this is None and no error. Callers that need a working executor pass the
    // answer through `started`, as `submit` does.
    return global(call.self, names().executor);
}

// The executor of a started kernel; before start-up, an AttributeError that says what to do (where
// the interpreter's own would name None's missing attribute).
py::object started(py::object executor) {
    // The executor comes back unchanged when it is there, so the check can be wrapped around a
    // lookup and the attribute read in the same expression, as `get_config` does.
    if (executor.is_none())
        velmora::raise(PyExc_AttributeError, "The task kernel is not started: call kernel.bootstrap(executor, ...) first");
    return executor;
}

py::object get_config(const Call& call) {
    static const Signature<0> sig{"get_config", {}};
    call.parse(sig);
    // Nothing is cached: both the executor and its `cfg` are read at each call, so a configuration
    // object exchanged on the executor is seen at once.
    return started(global(call.self, names().executor)).attr(names().cfg);
}

// ---------------------------------------------------------------------------------------------
// Task IDs, creation, submission and compile jobs

// The low 64 bits of uuid3(__uuid, str(next(__counter))): bytes 8 to 15 of the digest with the
// RFC 4122 variant bits, so bit 63 is set and bit 62 clear.
py::object generate_task_id(const Call& call) {
    static const Signature<0> sig{"generate_task_id", {}};
    call.parse(sig);
    const Names& n = names();
    py::object counter = global(call.self, n.counter);
    // One step of `itertools.count` runs whole under the interpreter lock, so two threads that ask
    // for an ID together draw different numbers.
    PyObject* drawn = PyIter_Next(counter.ptr());
    if (!drawn) {
        // `PyIter_Next` clears the StopIteration of an exhausted iterator and answers plain null.
        // The error is set again here so that a finite iterator put in the counter's place fails
        // the way `next()` does.
        if (!PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
        velmora::throw_current();
    }
    py::object value = velmora::steal(drawn);
    py::object text = velmora::steal(PyObject_Str(value.ptr()));
    py::object ns = global(call.self, n.uuid).attr(n.bytes);
    char* ns_data = nullptr;
    Py_ssize_t ns_size = 0;
    velmora::check(PyBytes_AsStringAndSize(ns.ptr(), &ns_data, &ns_size));
    // The explicit size matters: the UUID's 16 bytes may include zeros, at which a plain C string
    // would end. The counter's decimal text follows them, so the first ID hashes 16 bytes and "0",
    // 17 bytes in all.
    std::string data(ns_data, static_cast<std::size_t>(ns_size));
    data += velmora::utf8(text);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The call can fail, for instance where the OpenSSL set-up does not allow MD5. The length test
    // guards the reads of bytes 8 to 15 below.
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr) != 1 || length != 16)
        velmora::raise(PyExc_RuntimeError, "MD5 digest failed");
    // The mask 0x3f keeps the low six bits and 0x80 sets the top two to binary 10: 0xff becomes
    // 0xbf and 0x00 becomes 0x80. The UUID's version bits sit in byte 6, outside the half used
    // here, so they need no setting.
    digest[8] = static_cast<unsigned char>((digest[8] & 0x3f) | 0x80);
    std::uint64_t id = 0;
    // The bytes are joined with the most significant first, so byte 8 ends up in bits 56 to 63.
    // That puts the variant bits at the top and every ID between 0x8000000000000000 and
    // 0xbfffffffffffffff.
    for (int i = 8; i < 16; ++i) id = (id << 8) | digest[i];
    // The conversion has to be the unsigned one. Bit 63 is set in every ID, so a signed conversion
    // would make them all negative, and negative IDs belong to the executor.
    return velmora::steal(PyLong_FromUnsignedLongLong(id));
}

py::object create_task(const Call& call) {
    static const Signature<3> sig{"create_task", {"app", "args", "kwds"}, 1};
    auto a = call.parse(sig);
    const Names& n = names();
    // An omitted `args` becomes an empty tuple. Only null, meaning not given, is replaced: an
    // explicit None is passed on as it is.
    py::object args = a[1] ? velmora::borrow(a[1]) : py::object(py::tuple());
    // Each task gets a dictionary of its own: a shared default would carry what one task's caller
    // writes into it (a calibration level, say) into every later task.
    py::object kwds = a[2] ? velmora::borrow(a[2]) : py::object(py::dict());
    // The factory from the `.task` module takes a single argument, a tuple of three items, and not
    // three arguments. It is kept as `_create_task`, so that the public name `create_task` stays
    // free for this function.
    py::object task = global(call.self, n.create_task_)(py::make_tuple(a[0], args, kwds));
    py::object runtime = task.attr(n.runtime);
    // The identity is filled in after the task has been built, so the application's constructor
    // runs before the task has this ID. A caller may still replace it before `submit`, as `exec`
    // does for a given `tid`.
    runtime.attr(n.id) = global(call.self, n.generate_task_id)();
    // The system user is fetched by `bootstrap`. A task made before start-up therefore gets None
    // here and is not updated later by this function.
    runtime.attr(n.user) = global(call.self, n.system_user);
    runtime.attr("system_info") = global(call.self, n.get_system_info)();
    return task;
}

// The names `submit` uses on every call, made once: the hook kinds with the task lists they go to, the
// statuses it tests and sets, and the key of the compile job.
struct SubmitNames {
    // `kinds` and `lists` are filled from the same table, row by row, and `submit` uses one index
    // for both. Their order must match: at index k the hooks registered under `kinds[k]` go to the
    // task attribute `lists[k]`.
    Name kinds[4]{Name(kHookLists[0].kind), Name(kHookLists[1].kind), Name(kHookLists[2].kind),
                  Name(kHookLists[3].kind)};
    Name lists[4]{Name(kHookLists[0].list), Name(kHookLists[1].list), Name(kHookLists[2].list),
                  Name(kHookLists[3].list)};
    Name not_submitted{kNotSubmitted}, pending{"pending"}, compiling{"compiling"}, compile{"compile"};
};
const SubmitNames& submit_names() { return velmora::once<SubmitNames>(); }

// The order of work is: copy the hooks, check that the kernel is started and the task is new, give
// it an ID and a configuration, start its compile job, then queue it. The queue comes last because
// the main loop may take the task the moment it is there, and by then the rest must be in place.
py::object submit(const Call& call) {
    static const Signature<3> sig{"submit", {"task", "dry_run", "config"}, 1};
    auto a = call.parse(sig);
    const Names& n = names();
    const SubmitNames& sn = submit_names();
    py::object task = velmora::borrow(a[0]);
    // An omitted `dry_run` is a null handle and counts as false; any given value is judged by
    // Python's truth rules.
    const bool dry_run = a[1] && velmora::truthy(a[1]);

    py::object registry = global(call.self, n.system_hooks);
    for (std::size_t k = 0; k < 4; ++k) {
        // The kind's list is copied first, so a hook registered or removed by another thread
        // meanwhile does not disturb this loop. Registrations made after this point no longer
        // reach the task.
        py::tuple hooks = velmora::snapshot(velmora::get_item(registry, sn.kinds[k]));
        py::object own = velmora::steal(PyObject_GetAttr(task.ptr(), sn.lists[k].ptr()));
        for (py::handle hook : hooks) {
            // Hooks the task already carries keep their place in front, and one that is both its
            // own and registered system-wide is not added again, so it does not run twice.
            if (!velmora::contains(own, hook)) own.attr(n.append)(hook);
        }
    }

    py::object executor = started(global(call.self, n.get_executor)());
    executor.attr(n.state_caches).attr(n.clear)();

    py::object runtime = task.attr(n.runtime);
    py::object lock = runtime.attr(n.status_lock);
    holding(lock, [&] {
        py::object status = task.attr(n.status);
        // A single status lets a task through, which makes submission a one-time step. The ID is
        // read only when the error text needs it.
        if (!velmora::equal(status, sn.not_submitted)) {
            py::object id = task.attr(n.id);
            PyErr_Format(PyExc_RuntimeError, "Task(%S, status=%S) has been submited!", id.ptr(), status.ptr());
            velmora::throw_current();
        }
    });

    // `create_task` has normally given the ID already. One set by the caller is kept; this line
    // serves a task whose ID is still None, which could not be told apart from others in the task
    // pool.
    if (runtime.attr(n.id).is_none()) runtime.attr(n.id) = global(call.self, n.generate_task_id)();

    // Leaving `config` out and passing None mean the same: the executor's current configuration is
    // exported now, before the compile job starts. `exec` passes the parent's exported
    // configuration here for a child run.
    py::object snapshot = a[2] && !a[2].is_none() ? velmora::borrow(a[2])
                                                   : global(call.self, n.get_config)().attr(n.export_)();
    runtime.attr(n.prog).attr(n.snapshot) = snapshot;

    // This path ends before any hand-over: no compile job is made, nothing enters the task pool or
    // the queue, and this function does not move the status on.
    if (velmora::truthy(task.attr(n.toserver))) {
        runtime.attr(n.dry_run) = py::bool_(true);
        return task;
    }

    // The hand-overs to the executor's pool and to the main loop take their locks in Python code, where a
    // KeyboardInterrupt could leave one held and the other threads waiting for it for good: they run whole, and
    // a Ctrl-C meanwhile is raised once the task is handed over. They run under the stack lock, which the exit
    // takes to empty the queue: a task is either queued before the exit empties it, or refused (the exit has
    // stopped the main loop first), never left compiling with nobody to end it. The refusal names the task
    // once the lock is released: reading a task's name may run the program's code.
    return velmora::interrupts_noted([&] {
        // The answer is carried out of the locked part in a flag, because the error may not be
        // built while the lock is held. Whether the exit has begun is asked under the lock, so the
        // answer cannot change before the task is queued.
        bool refused = false;
        holding(global(call.self, n.submit_stack_lock), [&] {
            refused = exit_begun(call.self);
            if (refused) return;
            holding(lock, [&] {
                // A feedback program gets no compile job here. It enters the queue as "pending",
                // and its `_threads` record receives no "compile" entry from this function.
                if (velmora::truthy(runtime.attr(n.prog).attr(n.with_feedback))) {
                    runtime.attr(n.status) = py::handle(sn.pending);
                    return;
                }
                // The kill event is made before the job, since the job receives it as an argument.
                // The pair of future and event is then kept under "compile", so that whoever holds
                // the task can both wait for the job and stop it.
                py::object kill_event = new_compile_kill_event(call.self);
                py::object fut = executor.attr(n.thread_pool).attr(n.submit)(global(call.self, n.task_compile_thread),
                                                                               task, kill_event);
                velmora::check(PyObject_SetItem(runtime.attr(n.threads).ptr(), sn.compile.ptr(),
                                                py::make_tuple(fut, kill_event).ptr()));
                watch_compile_job(fut, kill_event);
                note_job(call.self, fut, task);
                // The job may already be running on another thread at this point. As the status
                // lock is held from before the hand-over, a thread that takes that lock finds the
                // compile entry and the status "compiling" together, never one without the other.
                runtime.attr(n.status) = py::handle(sn.compiling);
            });
            // A dry run leaves here, after its compile job has been started but before the task
            // pool and the queue. It is compiled, yet `get_task_by_id` does not find it and the
            // main loop never meets it.
            if (dry_run) return;
            py::object id = task.attr(n.id);
            // The pool holds its values weakly, so this entry alone does not keep the task alive;
            // the queue's reference does. Entering the pool first means the task can be found by
            // its ID as soon as the main loop is able to take it.
            velmora::check(PyObject_SetItem(global(call.self, n.task_pool).ptr(), id.ptr(), task.ptr()));
            // The queue is a `PriorityQueue` without a size limit, so `put_nowait` cannot fail for
            // being full. Its order comes from comparing the tasks themselves.
            global(call.self, n.queue).attr(n.put_nowait)(task);
        });
        if (refused) refuse_if_exiting(call.self, task);

        if (dry_run) {
            runtime.attr(n.dry_run) = py::bool_(true);
            return task;
        }
        // The main loop is woken after the stack lock has been released, so it does not wake up
        // merely to wait for this thread. A dry run has returned above, as it gives the loop
        // nothing to take.
        wake_main_loop(call.self);
        return task;
    });
}

py::object task_compile_thread(const Call& call) {
    static const Signature<2> sig{"task_compile_thread", {"task", "kill_event"}};
    auto a = call.parse(sig);
    // The event has to be on the runtime before `main()` starts, because the walk of the scan
    // looks for its stop signal there. Set afterwards, a cancel during the walk would go
    // unnoticed.
    a[0].attr(names().runtime).attr(names().kill_event) = a[1];
    a[0].attr(names().main)();
    return none();
}

py::object get_task_by_id(const Call& call) {
    static const Signature<1> sig{"get_task_by_id", {"task_id"}};
    auto a = call.parse(sig);
    // The pool is a weak dictionary, so a missing task is an ordinary case and not an error: it
    // may have been freed since its ID was listed. The failed lookup is turned into None.
    return velmora::try_except([&] { return velmora::get_item(global(call.self, names().task_pool), a[0]); },
                               [] { return none(); });
}

py::object list_tasks(const Call& call) {
    static const Signature<0> sig{"list_tasks", {}};
    call.parse(sig);
    // On a weak dictionary `keys()` gives a generator, so the list is what fixes the answer. It
    // holds IDs and no tasks: an ID in it may already lead to None when it is looked up.
    py::object keys = global(call.self, names().task_pool).attr(names().keys)();
    return velmora::steal(PySequence_List(keys.ptr()));
}

// ---------------------------------------------------------------------------------------------
// Instrument settings

py::object set(const Call& call) {
    // Two arguments are required and `cache` is optional. The order below is deliberate: drop the
    // cached state, write to the instruments, then update the configuration, so that a refused
    // write leaves the configuration as it was.
    static const Signature<3> sig{"set", {"key", "value", "cache"}, 2};
    static const py::handle next_feed_time = keywords({"next_feed_time"});
    static const py::handle cache_kw = keywords({"cache"});
    static const py::handle zero = py::int_(0).release(), minus_one = py::int_(-1).release();  // kept for good
    auto a = call.parse(sig);
    // The key must be a text before anything else happens: the error message below formats it with
    // `%U`, which requires a Python string.
    velmora::check_type(a[0], &PyUnicode_Type, "key");
    const Names& n = names();
    py::handle key = a[0];
    py::object value = velmora::borrow(a[1]);
    py::handle cache = a[2] ? a[2] : py::handle(Py_False);

    // Before start-up this line raises, so neither the instruments nor the configuration have been
    // touched by then.
    py::object caches = started(global(call.self, n.executor)).attr(n.state_caches);
    if (velmora::contains(caches, key)) {
        // Another thread may clear the cache between the test and the `pop`, as each `submit`
        // does. The KeyError this causes is ignored, since the entry being gone is the aim.
        velmora::try_except(PyExc_KeyError, [&] { caches.attr(n.pop)(key); }, [] {});
    }
    // A wrapper is replaced by its `config` once, here, so the instrument command and the
    // configuration tree both receive the same plain value.
    if (velmora::is_instance(value, global(call.self, n.Compose))) value = value.attr(n.config);
    if (!velmora::truthy(cache)) {
        py::list cmds(1);
        cmds[0] = global(call.self, n.WRITE)(key, value);
        py::object executor = global(call.self, n.executor);
        // The five values are the receiver, -1, 0, the command list and a last 0. The count 4
        // covers the first four as positional arguments, the receiver included, and the last goes
        // to the keyword `next_feed_time`: `executor.feed(-1, 0, cmds, next_feed_time=0)`.
        py::object answer = vectorcall_method<5>(n.feed, {executor.ptr(), minus_one.ptr(), zero.ptr(), cmds.ptr(), zero.ptr()},
                                           4, next_feed_time);
        // An answer equal to 0 means the executor did not take the command. The error leaves the
        // function before the configuration update, so the tree does not claim a value the
        // instruments never got.
        if (velmora::equal(answer, zero)) {
            // The value is formatted first, as `format(value, "")` would do it, because `%U` in
            // the message accepts a string and not just any object.
            py::object shown = velmora::steal(PyObject_Format(value.ptr(), nullptr));
            PyErr_Format(PyExc_RuntimeError, "Failed to set %U to %U, executor busy.", key.ptr(), shown.ptr());
            velmora::throw_current();
        }
    }
    py::object config = global(call.self, n.get_config)();
    // The same calling form as above: three positional values, the receiver included, and `cache`
    // as a keyword, so this is `config.update(key, value, cache=cache)`. With `cache` true it is
    // the one write that takes place.
    vectorcall_method<4>(n.update, {config.ptr(), key.ptr(), value.ptr(), cache.ptr()}, 3, cache_kw);
    return none();
}

// The default of `get`, bound once when the module is loaded.
py::handle& get_default() {
    // A bare handle is used instead of an owning object. The reference was released into it at
    // load and is never given back, so no destructor touches a Python object after the interpreter
    // has ended.
    static py::handle value;
    return value;
}

py::object get(const Call& call) {
    static const Signature<2> sig{"get", {"key", "default"}, 1};
    auto a = call.parse(sig);
    velmora::check_type(a[0], &PyUnicode_Type, "key");
    const Names& n = names();
    py::handle key = a[0];
    py::object fallback = velmora::borrow(a[1] ? a[1] : get_default());
    py::object ret = global(call.self, n.get_config)().attr(n.query)(key);
    py::object notset = global(call.self, n.NOTSET);
    // The configuration answers a missing key with a tuple whose first item is the `NOTSET`
    // object, compared by identity. A stored value that happens to be a tuple does not start with
    // that object and is returned like any other.
    if (PyTuple_Check(ret.ptr())) {
        py::object first = velmora::steal(PySequence_GetItem(ret.ptr(), 0));
        if (first.ptr() == notset.ptr()) {
            // The sentinel as fallback means that the caller gave no default, so the missing key
            // is an error. Other defaults, None included, are returned as they are.
            if (fallback.ptr() == notset.ptr()) {
                py::object message = velmora::steal(PyUnicode_FromFormat("Key %U not found", key.ptr()));
                PyErr_SetObject(PyExc_KeyError, message.ptr());
                velmora::throw_current();
            }
            return fallback;
        }
    }
    const Py_ssize_t length = PyUnicode_GET_LENGTH(key.ptr());
    // A top-level key is a non-empty text without a dot: "Q1" qualifies, "Q1.setting" does not.
    // The length test also protects the read of the first character below.
    const bool top_level = length > 0 && PyUnicode_FindChar(key.ptr(), '.', 0, length, 1) == -1;
    if (top_level) {
        const Py_UCS4 first = PyUnicode_READ_CHAR(key.ptr(), 0);
        // The choice rests on the first letter alone and on upper case: "Q1" is wrapped as a
        // `Qubit`, "C1" as a `Coupler`, and "q1" is returned as it was found. What the key holds
        // is not examined.
        if (first == 'Q' || first == 'C') {
            py::object wrapper = global(call.self, first == 'Q' ? n.Qubit : n.Coupler)(key, ret);
            // The wrapper is tied to the live configuration object in a separate step, after it
            // has been built from the key and the value.
            wrapper.attr(n.config_obj) = global(call.self, n.get_config)();
            return wrapper;
        }
    }
    return ret;
}

// The entries are written one by one through the module's `set`, in the dictionary's order, and
// each one goes to the instruments. It is not all or nothing: when the third of five fails, the
// first two stay written and the last two are not tried.
py::object update_parameters(const Call& call) {
    static const Signature<1> sig{"update_parameters", {"parameters"}};
    auto a = call.parse(sig);
    velmora::check_type(a[0], &PyDict_Type, "parameters");
    const Names& n = names();
    py::object items = velmora::steal(PyObject_GetIter(a[0].attr(n.items)().ptr()));
    while (PyObject* raw = PyIter_Next(items.ptr())) {
        // `item` owns the pair for the length of this pass. The macros in the next line give
        // borrowed references into it, so it has to stay alive until `set` has returned.
        py::object item = velmora::steal(raw);
        global(call.self, n.set)(velmora::borrow(PyTuple_GET_ITEM(raw, 0)), velmora::borrow(PyTuple_GET_ITEM(raw, 1)));
    }
    // This catches an error of the iteration itself, such as the dictionary changing its size
    // while the values are being written.
    if (PyErr_Occurred()) velmora::throw_current();
    // The buffer is cleared once, after the last entry, and not at all when one of them failed.
    global(call.self, n.get_config)().attr(n.clear_buffer)();
    return none();
}

// ---------------------------------------------------------------------------------------------
// Start-up

// _sqlite_connect(dbapi_connection, connection_record): every SQLite connection the engine opens
// keeps full sync, and a writer waits up to 60 s for its turn (not the driver's 5 s, which busy
// writer threads can outlast on a loaded machine) before its commit is refused as "database is
// locked". Neither writes to the database file, so a user who can only read it reads it.
py::object sqlite_connect(const Call& call) {
    static const Signature<2> sig{"_sqlite_connect", {"dbapi_connection", "connection_record"}};
    auto a = call.parse(sig);
    py::object cursor = call_method(a[0], rn().cursor);
    call_method(cursor, rn().execute, py::str("PRAGMA synchronous=FULL"));
    // The value is in milliseconds, so 60000 is the 60 s named above.
    call_method(cursor, rn().execute, py::str("PRAGMA busy_timeout=60000"));
    call_method(cursor, names().close);
    return none();
}

// _sqlite_created(dbapi_connection, connection_record): the first connection to a database file that
// start-up creates puts it in write-ahead-log mode (readers never block the writer), which the file
// keeps. The journal mode of a file that was there before start-up is the file's owner's to choose:
// setting it writes to the file, which a colleague who may only read it cannot. Another process
// starting on the same new file at the same moment may hold its write lock (making the tables):
// SQLite then refuses the switch at once, as waiting could deadlock, and it is tried again every
// 50 ms for as long as a writer waits for its turn (60 s).
py::object sqlite_created(const Call& call) {
    static const Signature<2> sig{"_sqlite_created", {"dbapi_connection", "connection_record"}};
    auto a = call.parse(sig);
    static const Name errorcode{"sqlite_errorcode"};
    // 1200 attempts with a pause of 50 ms make up the 60 s. The last failure is raised at once, so
    // there are at most 1199 pauses, about 59.95 s, plus the time the attempts take.
    constexpr int kBusy = 5, kAttempts = 1200;  // SQLITE_BUSY, whatever its extended code
    py::object cursor = call_method(a[0], rn().cursor);
    for (int attempt = 1;; ++attempt) {
        try {
            call_method(cursor, rn().execute, py::str("PRAGMA journal_mode=WAL"));
            break;
        } catch (py::error_already_set& e) {
            // The driver's error may lack the attribute. The default None is not an int, so the
            // test below then passes the error on instead of retrying.
            py::object code = py::getattr(e.value(), errorcode, py::none());
            // SQLite keeps the primary code in the low eight bits and adds details above them: the
            // extended code 261 is 5 + 256, and `261 & 0xff` gives 5 again. An error with another
            // primary code is raised on the first attempt.
            if (attempt == kAttempts || !PyLong_Check(code.ptr()) || (PyLong_AsLong(code.ptr()) & 0xff) != kBusy) throw;
        }
        // The pause goes through the module's `sleep`, which lets other Python threads run during
        // it.
        global(call.self, names().sleep)(py::float_(0.05));
    }
    call_method(cursor, names().close);
    return none();
}

// Whether the SQLite engine `engine`, not yet connected, will create its database file: a file path
// (not an in-memory database, nor a URI, whose options are the caller's) where nothing is yet.
bool creates_database_file(py::handle mod, py::handle engine) {
    const RunNames& n = rn();
    py::object url = attr(engine, n.url);
    py::object database = attr(url, n.database);
    if (database.is_none() || !truthy(database) || velmora::is_text(database, n.memory_database)) return false;
    // With the `uri` option set, the database part is a URI and not a plain path, so testing it
    // with `os.path.exists` would say nothing about the file.
    if (truthy(call_method(attr(url, n.query), n.get, n.uri))) return false;
    return !truthy(invoke(attr(attr(global(mod, names().os), names().path), n.exists), database));
}

// _stop_main_loop(): ends the main loop; the exit hook calls it first (see taskkernel_exit.cpp), so
// that no task starts once the interpreter has begun to end, and the thread never meets the end of
// the interpreter inside a pass.
py::object stop_main_loop(const Call& call) {
    static const Signature<0> sig{"_stop_main_loop", {}};
    call.parse(sig);
    const RunNames& n = rn();
    // The stop flag is set before the wake-up. In the other order the loop could wake, find no
    // stop and go back to waiting.
    call_method(global(call.self, n.main_loop_stop), n.set);
    call_method(global(call.self, n.main_loop_wake), n.set);
    py::object thread = global(call.self, names().main_loop_thread);
    // Joining a thread that was never started raises RuntimeError, so a kernel that was only
    // loaded skips it. The wait ends after 5 s even if the loop is still inside a pass, and the
    // function then returns without an error.
    if (truthy(call_method(thread, n.is_alive))) call_method(thread, n.join, py::float_(5.0));
    return none();
}

py::handle& default_data_path() {
    static py::handle value;
    return value;
}

// The state is filled in step by step under the start lock, with the executor as the mark of a
// started kernel. If a step raises, the globals set so far go back to None, which reopens the way
// for another call.
py::object bootstrap(const Call& call) {
    static const Signature<5> sig{"bootstrap", {"executor", "url", "data_path", "repositories", "debug_mode"}, 1};
    auto a = call.parse(sig);
    // The final `true` lets None through. Both type checks come before the lock, so a wrong
    // argument changes nothing.
    if (a[1]) velmora::check_type(a[1], &PyUnicode_Type, "url", true);
    if (a[3]) velmora::check_type(a[3], &PyDict_Type, "repositories", true);
    const RunNames& n = rn();
    const Names& k = names();
    py::handle mod = call.self;
    // Two threads may call this together. The second waits here until the first is done, then
    // finds the executor set and leaves; had the first failed, the second would carry out the
    // start-up itself.
    velmora::with(global(mod, n.start_lock), [&] {
        if (!global(mod, k.executor).is_none()) return;
        py::object repositories = global(mod, k.repositories);
        // Repositories are entered one at a time below. The copy records what was there before, so
        // that a failure on a later one can undo the earlier ones.
        py::object kept_repositories = velmora::steal(PyDict_Copy(repositories.ptr()));
        py::object engine;
        try {
            velmora::set_global(mod, k.executor, a[0]);
            py::object path = invoke(global(mod, n.Path), a[2] ? a[2] : default_data_path());
            py::object url = velmora::borrow(a[1] ? a[1] : py::handle(Py_None));
            if (url.is_none()) {
                py::object file = velmora::steal(PyNumber_TrueDivide(path.ptr(), n.db_file.ptr()));
                url = velmora::steal(PyUnicode_FromFormat("sqlite:///%S", file.ptr()));
            }
            velmora::set_global(mod, k.db_url, url);
            velmora::set_global(mod, k.data_path, path);
            static const py::handle mkdir_kw = keywords({"parents", "exist_ok"});
            // The 1 counts the receiver alone, so both true values are the keywords `parents` and
            // `exist_ok`. The folder has to exist before the engine connects, because SQLite
            // creates a missing file but not a missing directory.
            vectorcall_method<3>(n.mkdir, {path.ptr(), Py_True, Py_True}, 1, mkdir_kw);
            invoke(global(mod, n.set_data_path), path);
            // The argument `debug_mode` reaches only the engine's SQL logging. It does not set the
            // flag that `debug_on` and `debug_off` switch.
            py::handle echo = a[4] ? a[4] : py::handle(Py_False);
            py::object create_engine = global(mod, n.create_engine);
            if (truthy(call_method(url, n.startswith, n.sqlite))) {
                // The dialect's own pool: it never closes a connection that is in use.
                py::dict connect_args;
                // Python's SQLite driver by default refuses a connection in any thread but the one
                // that opened it. A pooled connection may pass from one thread to another, so that
                // check is turned off.
                connect_args["check_same_thread"] = py::bool_(false);
                engine = create_engine(url, py::arg("echo") = echo, py::arg("connect_args") = connect_args);
                // This must be asked before anything connects: the first connection creates the
                // file, and from then on a new database looks like an old one.
                const bool created = creates_database_file(mod, engine);
                py::module_ module = py::reinterpret_borrow<py::module_>(mod);
                // The listener has to be in place before `create_tables` opens the first
                // connection, which would otherwise run without these settings.
                invoke(global(mod, n.listen), engine, n.connect,
                       velmora::function<sqlite_connect>(
                           module, "_sqlite_connect",
                           "_sqlite_connect(dbapi_connection, connection_record)\n--\n\n"
                           "Gives a new SQLite connection full sync and a writer's wait for its turn\n"
                           "of up to 60 s."));
                // The write-ahead-log mode is stored in the file, so one connection is enough and
                // `once` takes the listener away after it. It is registered second, so the
                // settings for every connection are applied before it.
                if (created)
                    global(mod, n.listen)(engine, py::handle(n.connect),
                                          velmora::function<sqlite_created>(
                                              module, "_sqlite_created",
                                              "_sqlite_created(dbapi_connection, connection_record)\n--\n\n"
                                              "Puts the database file start-up creates in write-ahead-log mode."),
                                          py::arg("once") = true);
            } else {
                engine = create_engine(url, py::arg("echo") = echo);
            }
            velmora::set_global(mod, k.eng, engine);
            // Later steps rely on these tables: `verify_user` below looks for the system user in
            // the database.
            invoke(global(mod, n.create_tables), engine);
            if (a[3] && !a[3].is_none()) {
                py::object mirrors = velmora::steal(PyNumber_TrueDivide(path.ptr(), n.repositories_dir.ptr()));
                velmora::for_items(a[3], [&](py::handle name, py::handle repo_url) {
                    py::object tracked = invoke(global(mod, n.track_repository), name, repo_url, mirrors);
                    // The entries go into the dictionary the module already holds, not into a new
                    // one, so code that keeps a reference to it sees them.
                    velmora::set_item(repositories, name, tracked);
                });
            }
            py::object password = velmora::steal(PyObject_Str(global(mod, k.uuid).ptr()));
            velmora::set_global(mod, k.system_user, invoke(global(mod, n.verify_user), n.OVERSEER, password));
            py::object factory = global(mod, k.sessionmaker)(py::arg("bind") = engine);
            invoke(global(mod, n.set_sessionmaker), factory);
            invoke(global(mod, n.setup_notebookhooks));
            // The exit hook is registered before the thread starts, so there is no moment at which
            // the loop runs without something to stop it at exit.
            register_exit_hook(mod);
            // The thread is started as the very last step. A Python thread can be started only
            // once, so a failure in an earlier step leaves it unused and a repeated `bootstrap`
            // can still start it.
            call_method(global(mod, k.main_loop_thread), n.start);
        } catch (py::error_already_set& e) {
            // A start-up that fails part-way leaves the kernel un-started: it can be called again.
            velmora::HandlingScope handling(e);
            // This reset is what makes a new attempt possible: with the executor still set, the
            // next call would take the kernel for started and return at once.
            velmora::set_global(mod, k.executor, Py_None);
            velmora::set_global(mod, k.db_url, Py_None);
            velmora::set_global(mod, k.data_path, Py_None);
            velmora::set_global(mod, k.eng, Py_None);
            velmora::set_global(mod, k.system_user, Py_None);
            velmora::try_except(
                [&] {
                    // The dictionary is restored in place to keep its identity. An error in this
                    // clean-up is swallowed, so that the caller sees the one that stopped the
                    // start-up.
                    call_method(repositories, n.clear);
                    velmora::check(PyDict_Update(repositories.ptr(), kept_repositories.ptr()));
                },
                [] {});
            // `engine` is still null when the failure came before it was created. Otherwise its
            // pooled connections are closed, so the failed attempt does not keep the database
            // open.
            if (engine) velmora::try_except([&] { call_method(engine, n.dispose); }, [] {});
            throw;
        }
    });
    return none();
}

// ---------------------------------------------------------------------------------------------
// Circuit runs, calibration hand-over and cancelling

// `isinstance(value, list) and isinstance(value[0], type)`; the IndexError of an empty list says
// `empty` instead of "list index out of range".
bool list_led_by(py::handle value, PyTypeObject* type, const char* empty) {
    // Anything but a list is answered with false and no error, which lets the caller try the next
    // form. Only the first item is looked at; the rest of the list is not checked.
    if (!PyList_Check(value.ptr())) return false;
    PyObject* first = PyObject_GetItem(value.ptr(), py::int_(0).ptr());
    if (!first) {
        // Only the IndexError is reworded. A list subclass with its own item access may raise
        // something else, and that goes out unchanged.
        if (!PyErr_ExceptionMatches(PyExc_IndexError)) velmora::throw_current();
        PyErr_Clear();
        velmora::raise(PyExc_IndexError, empty);
    }
    // The test accepts subclasses, so a named tuple counts as a tuple.
    return PyObject_TypeCheck(velmora::steal(first).ptr(), type);
}

py::object exec_circuits(const Call& call) {
    static const Signature<10> sig{"exec",
                                   {"circuit", "signal", "shots", "arch", "lib", "cfg", "cmds", "no_record", "parent", "dry_run"},
                                   1, 10, false, true};
    auto a = call.parse(sig);
    py::dict kw = call.varkw(sig);
    const RunNames& n = rn();
    py::handle circuit = a[0];
    static const char* const no_circuit =
        "exec() got an empty list: give it a circuit, a list of (operation, target) tuples such as "
        "[('X', 'Q1'), ('Measure', 'Q1')], or a list of circuits";
    static const char* const empty_circuit =
        "The first circuit given to exec() is empty: a circuit is a list of (operation, target) tuples, such as "
        "[('X', 'Q1'), ('Measure', 'Q1')]";
    py::object circuits;
    // The first item decides the form. `[('X', 'Q1')]` starts with a tuple, so it is one circuit
    // and is wrapped into a list of one. `[[('X', 'Q1')], [('Y', 'Q2')]]` starts with a list that
    // starts with a tuple, so it is taken as two circuits, without a copy.
    if (list_led_by(circuit, &PyTuple_Type, no_circuit)) {
        circuits = py::list();
        velmora::check(PyList_Append(circuits.ptr(), circuit.ptr()));
    } else if (PyList_Check(circuit.ptr()) &&
               list_led_by(velmora::steal(PyObject_GetItem(circuit.ptr(), py::int_(0).ptr())), &PyTuple_Type,
                           empty_circuit)) {
        circuits = velmora::borrow(circuit);
    } else {
        // This is reached by a value that is no list, such as a tuple or a text, and by a list
        // whose first item is neither a tuple nor a list. Empty lists have already raised
        // IndexError above.
        velmora::raise(PyExc_TypeError, "circuit must be a list of tuples");
    }
    // A task ID given by the caller names files (the temporary-data index): only an integer does, any
    // that `__index__` gives (a NumPy integer, an int subclass) but a bool; the task gets the int.
    PyObject* tid = PyDict_GetItemWithError(kw.ptr(), n.tid.ptr());
    // The lookup answers null both for a missing key and for a failed comparison, and sets an
    // error only for the second.
    if (!tid && PyErr_Occurred()) velmora::throw_current();
    py::object given_id = tid ? velmora::borrow(tid) : py::object();
    // A `tid` of None or 0 counts as not given, and the task then keeps the ID that `create_task`
    // drew for it.
    if (given_id && truthy(given_id)) {
        if (PyBool_Check(given_id.ptr()) || !PyIndex_Check(given_id.ptr()))
            velmora::check_type(given_id, &PyLong_Type, "tid");
        given_id = velmora::steal(PyNumber_Index(given_id.ptr()));
        // Negative IDs are the executor's own (-1 is a direct setting): a task under one never ends.
        if (velmora::check(PyObject_RichCompareBool(given_id.ptr(), py::int_(0).ptr(), Py_LT))) {
            PyErr_Format(PyExc_ValueError, "Argument 'tid' must not be negative (got %S)", given_id.ptr());
            velmora::throw_current();
        }
    }

    py::dict kwds;
    kwds["circuits"] = circuits;
    kwds["shots"] = a[2] ? velmora::borrow(a[2]) : py::object(py::int_(1024));
    kwds["signal"] = a[1] ? velmora::borrow(a[1]) : py::object(py::str("state"));
    kwds["arch"] = a[3] ? velmora::borrow(a[3]) : py::object(py::str("orrindale"));
    kwds["lib"] = velmora::borrow(a[4] ? a[4] : py::handle(Py_None));
    kwds["cfg"] = velmora::borrow(a[5] ? a[5] : py::handle(Py_None));
    kwds["cmds"] = a[6] ? velmora::borrow(a[6]) : py::object(py::list());
    // The extra keywords are merged last and so win over an entry of the same name. They still
    // include `tid`, in the form the caller gave it, which means that the application receives it
    // as an argument too.
    velmora::check(PyDict_Update(kwds.ptr(), kw.ptr()));

    py::object task = invoke(global(call.self, n.create_task), py::str("RunCircuits"), py::tuple(), kwds);
    py::object config;
    if (a[8] && !a[8].is_none()) {
        // The child records its parent by ID and not by reference. Its configuration is exported
        // from the parent's own `cfg`, so it compiles against what the parent sees and not against
        // the executor's current state.
        set_attr(task, n.parent, attr(a[8], n.id));
        config = call_method(attr(a[8], n.cfg), n.export_);
    }
    set_attr(task, n.no_record, a[7] ? a[7] : py::handle(Py_False));
    // The given ID replaces the generated one here, before `submit`, because `submit` files the
    // task in the pool under the ID it has at that time.
    if (given_id && truthy(given_id)) set_attr(attr(task, n.runtime), n.id, given_id);
    py::handle dry_run = a[9] ? a[9] : py::handle(Py_False);
    py::object submit = global(call.self, n.submit);
    // The configuration is passed only for a child run. Without it `submit` exports the executor's
    // configuration itself.
    if (config) invoke(submit, task, dry_run, config);
    else invoke(submit, task, dry_run);
    return task;
}

py::object maintain(const Call& call) {
    static const Signature<1> sig{"maintain", {"task"}};
    auto a = call.parse(sig);
    // The supervisor module is imported when this function is called and not when the kernel is
    // loaded. After the first time Python finds it among the loaded modules.
    return invoke(velmora::import_from(call.self, "._overseer", "maintain"), a[0]);
}

py::object measure(const Call& call) {
    static const Signature<3> sig{"measure", {"keys", "labels", "cmds"}, 1};
    // Parsing checks the call's form; the values are not used.
    call.parse(sig);
    return none();
}

// Takes every task out of the queue, calling each one's cancel() as it is taken.
void drain_queue(py::handle mod, py::handle queue) {
    py::object empty = global(mod, rn().Empty);
    for (;;) {
        // The main loop takes tasks from the same queue, so asking for its size first could
        // mislead. Taking without waiting and treating `Empty` as the end settles it in one step.
        // The null object marks that end; the test below is on the pointer and not on the task's
        // truth value.
        py::object task = velmora::try_except(empty, [&] { return call_method(queue, rn().get_nowait); },
                                              [] { return py::object(); });
        if (!task) return;
        call_method(task, rn().cancel);
    }
}

// Calls each task's cancel(), in order, even when one raises; the first error is raised once all
// have been called (an interrupt or an exit request before an ordinary error).
void cancel_each(const std::vector<py::object>& tasks) {
    std::unique_ptr<py::error_already_set> first;
    for (const py::object& task : tasks) {
        try {
            call_method(task, rn().cancel);
        } catch (py::error_already_set& e) {
            // The first error is kept unless it is an ordinary one and a later one is not. With
            // ValueError, KeyboardInterrupt and KeyError in this order, the interrupt replaces the
            // ValueError and the KeyError replaces nothing, so the interrupt is raised.
            if (!first || (velmora::is_exception_family(*first) && !velmora::is_exception_family(e)))
                first = std::make_unique<py::error_already_set>(e);
        }
    }
    if (first) throw *first;
}

// The work goes in stages: empty the queue, collect under the lock what the kernel still holds,
// cancel that outside the lock, then clear the pool and cancel the executor. Nothing is closed for
// good, so later submissions are accepted.
py::object cancel(const Call& call) {
    static const Signature<0> sig{"cancel", {}};
    call.parse(sig);
    const RunNames& n = rn();
    const Names& k = names();
    py::handle mod = call.self;
    py::object queue = global(mod, k.queue);
    drain_queue(mod, queue);
    // What the kernel still holds is taken out of its hands under the stack lock, and cancelled once the
    // lock is released: a task's cancel() is the program's code, which may submit a task, cancel, or wait
    // for a thread that does (and the last reference to a task, dropped, runs its finalizer). The main
    // loop starts no task that has left its hands.
    std::vector<py::object> held;
    holding(global(mod, k.submit_stack_lock), [&] {
        // The task the main loop holds between taking it and starting it or putting it back, and
        // any task it put back since the drain above.
        py::object taken = global(mod, n.taken);
        if (!taken.is_none()) {
            // Clearing the slot is what takes the task away from the main loop; adding it to
            // `held` keeps it alive until its `cancel()` has run.
            set_taken(mod, py::none());
            held.push_back(taken);
        }
        py::object empty = global(mod, n.Empty);
        for (;;) {
            py::object task = velmora::try_except(empty, [&] { return call_method(queue, n.get_nowait); },
                                                  [] { return py::object(); });
            if (!task) break;
            held.push_back(task);
        }
        // `pop` takes from the end, which is the top of the stack, so a stack of A, B, C is
        // collected as C, B, A. A child lies above its parent and is therefore cancelled first.
        // The list itself stays the one the main loop uses.
        py::object stack = global(mod, k.submit_stack);
        while (velmora::check(PyObject_IsTrue(stack.ptr()))) held.push_back(call_method(stack, n.pop));
    });
    cancel_each(held);
    // The references are dropped at a fixed point where no lock is held, since the finalizer of a
    // task freed here may run any code.
    held.clear();
    call_method(global(mod, k.task_pool), n.clear);
    // On a kernel that was never started this raises AttributeError, but only after the queue, the
    // stack and the task pool have been emptied.
    call_method(started(global(mod, k.executor)), n.cancel);
    return none();
}

// ---------------------------------------------------------------------------------------------
// The main-loop thread's body: `submit_loop` as the module holds it when the thread starts.

py::object main_loop_body(const Call& call) {
    py::tuple args = py::reinterpret_steal<py::tuple>(PyTuple_New(call.nargs));
    // `PyTuple_SET_ITEM` takes over a reference while the arguments are only borrowed, so each one
    // gets a new reference that is then released into the tuple.
    for (Py_ssize_t i = 0; i < call.nargs; ++i) PyTuple_SET_ITEM(args.ptr(), i, velmora::borrow(call.args[i]).release().ptr());
    // The lookup happens once, when the thread begins. A `submit_loop` replaced before `bootstrap`
    // is the one that runs; a replacement made later does not affect the running loop.
    return velmora::steal(PyObject_Call(global(call.self, names().submit_loop).ptr(), args.ptr(), nullptr));
}

// The imported object becomes a global of this module under the same name, which is where the
// functions look it up at call time. The return value serves a caller that needs it at once, as
// for `NOTSET`.
py::object import_name(py::module_& m, const char* module, const char* name) {
    py::object value = velmora::import_from(m, module, name);
    m.attr(name) = value;
    return value;
}

}  // namespace taskkernel

using namespace taskkernel;

namespace {

// ---------------------------------------------------------------------------------------------
// `get`'s default as its text signature shows it

// repr(self): the text itself, unquoted. A text signature's default must be a literal or a module
// global holding one (inspect reads no other object), so `get`'s sentinel default is shown through a
// global holding a text of this class, which reads as the sentinel's name: get(key, default=NOTSET).
py::object shown_default_repr(const velmora::Method& m) {
    static const Signature<0> sig{"_ShownDefault.__repr__", {}};
    m.parse(sig);
    // This does not call itself: the class changes only the representation, and converting a text
    // to `str` uses the text's own conversion and not `__repr__`.
    return velmora::steal(PyObject_Str(m.self));
}

// ---------------------------------------------------------------------------------------------
// Docstrings of the public functions, in the order the init registers them (`get` and
// `update_parameters` carry the texts the system fixes, in the init)

const char* const debug_on_doc =
    "debug_on()\n--\n\n"
    "Turns the kernel's debug mode on: from then on a fed step keeps its compiled program (the data\n"
    "map, code, context, circuit and commands) in its step frame, and the future of a fetched step\n"
    "carries the step's result, for looking into a run.\n\n"
    "Returns None.";
const char* const debug_off_doc =
    "debug_off()\n--\n\n"
    "Turns the kernel's debug mode off, as it starts: a fed step's compiled program is dropped once\n"
    "the executor has taken it, and the future of a fetched step carries None.\n\n"
    "Returns None.";
const char* const register_hook_doc =
    "register_hook(hook_name, func)\n--\n\n"
    "Registers `func` as a system hook of the kind `hook_name`: \"before_task_start\" (called when a\n"
    "task's run job starts, before its first step), \"before_task_step\" (before each step is fed),\n"
    "\"after_task_step\" (after each step's result is fetched; also given the keywords `prog_frame` and\n"
    "`dataframe`, the step frame and its result) or \"after_task_finished\" (when the run has ended).\n"
    "A hook is called as func(task, step, executor, **kwds); an error it raises fails the task.\n"
    "Submission copies the hooks into each task, so a hook reaches the tasks submitted after it was\n"
    "registered. A function already registered for the kind is not added twice.\n\n"
    "Returns `func`. Raises KeyError for a kind that is not one of the four.";
const char* const unregister_hook_doc =
    "unregister_hook(hook_name, func)\n--\n\n"
    "Removes `func` from the system hooks of the kind `hook_name` (see `register_hook`); nothing\n"
    "happens when it is not there. Tasks submitted before keep the hooks they were given.\n\n"
    "Returns `func`. Raises KeyError for a kind that is not one of the four.";
const char* const unregister_all_hooks_doc =
    "unregister_all_hooks(hook_name=None)\n--\n\n"
    "Removes every system hook of the kind `hook_name`, or of all four kinds when it is None (see\n"
    "`register_hook`); any other value changes nothing. Tasks submitted before keep the hooks they\n"
    "were given.\n\n"
    "Returns None.";
const char* const before_task_start_doc =
    "before_task_start(func)\n--\n\n"
    "Registers `func` as a \"before_task_start\" hook (see `register_hook`): it is called as\n"
    "func(task, step, executor) when a task's run job starts, before the first step is fed. Returning\n"
    "`func` unchanged, it serves as a decorator: `@kernel.before_task_start` over a definition.\n\n"
    "Returns `func`.";
const char* const after_task_finished_doc =
    "after_task_finished(func)\n--\n\n"
    "Registers `func` as an \"after_task_finished\" hook (see `register_hook`): it is called as\n"
    "func(task, step, executor) when a task's run has ended, after its result is stored (the task's\n"
    "status is then final). Returning `func` unchanged, it serves as a decorator:\n"
    "`@kernel.after_task_finished` over a definition.\n\n"
    "Returns `func`.";
const char* const before_task_step_doc =
    "before_task_step(func)\n--\n\n"
    "Registers `func` as a \"before_task_step\" hook (see `register_hook`): it is called as\n"
    "func(task, step, executor) before each step of a task is fed to the executor. Returning `func`\n"
    "unchanged, it serves as a decorator: `@kernel.before_task_step` over a definition.\n\n"
    "Returns `func`.";
const char* const after_task_step_doc =
    "after_task_step(func)\n--\n\n"
    "Registers `func` as an \"after_task_step\" hook (see `register_hook`): it is called as\n"
    "func(task, step, executor, prog_frame=frame, dataframe=result) after each step's result is\n"
    "fetched. Returning `func` unchanged, it serves as a decorator: `@kernel.after_task_step` over a\n"
    "definition.\n\n"
    "Returns `func`.";
const char* const get_installed_packages_doc =
    "get_installed_packages()\n--\n\n"
    "The installed Python distributions as the package installer's freeze listing writes them, one\n"
    "text per distribution (\"name==version\", or the reference of an editable or direct-URL install).\n"
    "The listing (`python -P -m pip freeze`, in a child process) is kept, and made again only when the\n"
    "installation may have changed: a directory on the module path, the interpreter, the environment\n"
    "that shapes the module path, or the commit of an editable project.\n\n"
    "Returns a new list of texts.";
const char* const get_system_info_doc =
    "get_system_info()\n--\n\n"
    "What every task records of the system it runs on: the kernel's system-information record,\n"
    "refreshed in place. Its keys are \"OS\" (the machine's uname fields), \"Python\" (the interpreter's\n"
    "version), \"packages\" (`get_installed_packages()`) and \"repositories\" (the HEAD commit and URL of\n"
    "each repository tracked at start-up); the last two are read anew at each call. `create_task`\n"
    "gives it to each task.\n\n"
    "Returns the record itself, one dictionary that the next call changes.";
const char* const get_executor_doc =
    "get_executor()\n--\n\n"
    "The instrument executor the kernel was started with (`bootstrap`'s `executor`): it runs the\n"
    "tasks' steps and holds the configuration (`get_executor().cfg`).\n\n"
    "Returns the executor, or None before start-up.";
const char* const get_config_doc =
    "get_config()\n--\n\n"
    "The executor's configuration object, `get_executor().cfg`, read anew at each call: the\n"
    "configuration tree that `get` and `set` read and write and the compiler compiles against\n"
    "(`query(key)`, `update(key, value)`, `export()`).\n\n"
    "Returns the configuration object. Before start-up there is no executor, and the call raises\n"
    "AttributeError.";
const char* const session_doc =
    "session()\n--\n\n"
    "A database session for one with-block: `with kernel.session() as s:` gives a new session bound\n"
    "to the kernel's database. When the block ends it commits; when the block or the commit raises,\n"
    "it rolls back and the error passes on; it closes the session in every case. Use it for records,\n"
    "tags, samples and users while the kernel runs (after `bootstrap`).\n\n"
    "Returns a context manager for one use; entering it answers the session.";
const char* const db_doc =
    "db()\n--\n\n"
    "The kernel's one long-lived database session, made at the first call (after `bootstrap`) and\n"
    "kept for the life of the process. Unlike `session()` it neither commits nor closes by itself:\n"
    "commit what you change through it (`db().commit()`).\n\n"
    "Returns the session, the same one at every call.";
const char* const verify_user_doc =
    "verify_user(username, password)\n--\n\n"
    "Checks a user's password. `username` and `password` are texts. The built-in system user\n"
    "\"OVERSEER\", whose password only the kernel knows, is made in the database at its first use; any\n"
    "other user must exist with that password. An unknown name takes as long to refuse as a wrong\n"
    "password, so the answer's time does not tell which names exist.\n\n"
    "Returns the user's `User` row. Raises TypeError for an argument that is not text, and ValueError\n"
    "\"User not found\" for an unknown name or \"Wrong password\" for a wrong password.";
const char* const generate_task_id_doc =
    "generate_task_id()\n--\n\n"
    "A new task ID: the low 64 bits of a name-based UUID made from the process's UUID and a counter,\n"
    "different at every call, with bit 63 set and bit 62 clear (from 2**63 up to 2**63 + 2**62).\n"
    "`create_task` gives each task one.\n\n"
    "Returns the ID, an int.";
// The signature shows `kwds={}`, but no dictionary is shared between calls: the function makes a
// new one whenever `kwds` is left out.
const char* const create_task_doc =
    "create_task(app, args=(), kwds={})\n--\n\n"
    "Makes a task of the application `app`, as app(*args, **kwds), ready to `submit`. `app` is a\n"
    "task class or the name of one: an application defined so far (\"RunCircuits\", the scanner, ...) or\n"
    "a node class of the calibration graph (\"RfUnitaryAmplitude\", ..., whose `kwds` give\n"
    "\"calibration_level\" and \"qubit\"). `args` is a tuple of positional arguments and `kwds` a\n"
    "dictionary of keyword arguments (a new empty one for each task by default); the task keeps\n"
    "copies in `task.args`, `task.kwds` and `task.runtime.prog.task_arguments`. The kernel gives it a\n"
    "new ID (`generate_task_id`), the system user and the refreshed system information\n"
    "(`get_system_info`).\n\n"
    "Returns the new task, its status \"not submited\". An application name nobody knows raises\n"
    "KeyError.";
const char* const submit_doc =
    "submit(task, dry_run=False, config=None)\n--\n\n"
    "Submits `task` to run. The registered system hooks are copied into it, the executor's state\n"
    "cache is cleared and the configuration its steps compile against is fixed: `config`, or the\n"
    "executor's configuration as it is now (`get_config().export()`) when None. Then its compile job\n"
    "goes to the executor's thread pool (status \"compiling\"; a feedback program waits as \"pending\")\n"
    "and the task into the priority queue, from which the main loop starts it in its turn;\n"
    "`task.join(timeout)` waits for its end. With `dry_run` true the task is compiled and not queued:\n"
    "nothing runs. A task whose `toserver` is set is only marked a dry run.\n\n"
    "Returns `task`. A task submitted before raises RuntimeError \"Task(<id>, status=<status>) has\n"
    "been submited!\"; once the interpreter has begun to exit, every task is refused with a\n"
    "RuntimeError (the kernel starts none any more). Before `bootstrap` it raises AttributeError.";
const char* const task_compile_thread_doc =
    "task_compile_thread(task, kill_event)\n--\n\n"
    "The compile job of a submitted `task`, run on the executor's thread pool (`submit` hands it over;\n"
    "you do not call it yourself). It keeps `kill_event` as the task's `runtime._kill_event` and runs\n"
    "`task.main()`, which stores the task's empty record and walks its scan, sending each step's\n"
    "circuit to the compile workers; setting `kill_event` stops the walk.\n\n"
    "Returns None.";
const char* const get_task_by_id_doc =
    "get_task_by_id(task_id)\n--\n\n"
    "The submitted task whose ID is `task_id`, from the kernel's task pool, which holds tasks\n"
    "weakly: a task nothing else keeps leaves it.\n\n"
    "Returns the task, or None when the pool has none with that ID.";
const char* const list_tasks_doc =
    "list_tasks()\n--\n\n"
    "The IDs of the submitted tasks the kernel's task pool still holds (weakly, as `get_task_by_id`\n"
    "finds them), in the order they were submitted. `cancel()` empties the pool.\n\n"
    "Returns a new list of task IDs.";
const char* const set_doc =
    "set(key, value, cache=False)\n--\n\n"
    "Writes one configuration value: `key` is a dotted key of the configuration (a text) and `value`\n"
    "its new value (a setting wrapper such as the `Qubit` that `get` answers is written as its plain\n"
    "value). Unless `cache` is true, the value goes to the instruments first, at once, as a direct\n"
    "setting through the executor; then it is written into the configuration tree\n"
    "(`get_config().update(key, value, cache=cache)`). The key's entry in the executor's state cache\n"
    "is dropped first.\n\n"
    "Returns None. Raises TypeError for a key that is not text, and RuntimeError \"Failed to set <key>\n"
    "to <value>, executor busy.\" when the executor refuses the setting: the configuration then keeps\n"
    "its value.";
const char* const submit_loop_doc =
    "submit_loop(task_queue, current_stack, stack_lock)\n--\n\n"
    "The body of the kernel's main-loop thread, which start-up starts with the kernel's priority\n"
    "queue `task_queue`, its submit stack `current_stack` (a list of the started tasks, top last) and\n"
    "the stack's lock `stack_lock`; you do not call it yourself. Pass after pass it removes a task\n"
    "that has ended from the top of the stack, takes the least task from the queue and starts it\n"
    "(its run job to the executor's thread pool) when the stack is empty or the task is a child of\n"
    "the task on top, else puts it back. An error in a pass fails the task it concerns, and the loop\n"
    "goes on.\n\n"
    "Returns None only when the kernel stops the loop as the process exits. Raises TypeError when\n"
    "`current_stack` is not a list.";
const char* const task_run_thread_doc =
    "task_run_thread(task, kill_event, executor)\n--\n\n"
    "The run job of a started task, on the executor's thread pool (the main loop hands it over; you\n"
    "do not call it yourself). It registers `task` with `executor` and runs the before-start hooks;\n"
    "then it feeds each compiled step to the executor and fetches the results, running the step\n"
    "hooks, until every step is back, stores `task.result()` as the data of the task's record, and\n"
    "sets the final status: \"finished\", \"cancelled\" once `kill_event` is set, or \"failed\" on an error.\n"
    "Its final part runs the after-finish hooks and writes the task's side effects back\n"
    "(`clean_side_effects`).\n\n"
    "Returns None; the error that failed the run is raised again after the final part.";
const char* const clean_side_effects_doc =
    "clean_side_effects(task, executor, keep_last_status=False)\n--\n\n"
    "Writes back what `task` changed as a side effect of its steps: the value each address its steps\n"
    "wrote is to get back when the task ends (recorded in `task.runtime.prog.side_effects`), one\n"
    "WRITE(address, value) per recorded value, in one feed of step -2 to `executor`. With\n"
    "`keep_last_status` true nothing is written and the instruments keep the task's last settings. The\n"
    "run job calls it when the task ends.\n\n"
    "Returns the executor's answer to the feed, or None when `keep_last_status` is true.";
// This text has no signature line, unlike the others. The default of `data_path` is known only at
// run time, so the init puts the line in front of it.
const char* const bootstrap_text =
    "Starts the kernel, once per process, before any task is submitted. It keeps `executor` (the\n"
    "instrument executor that runs the steps and holds the configuration), makes the data folder\n"
    "`data_path` (stored objects under \"objects\", repository mirrors under \"repositories\"), connects\n"
    "the database at `url` (an SQLAlchemy URL; None: the SQLite file \"tidemark.db\" in the data folder)\n"
    "and makes its missing tables, mirrors each repository of `repositories` ({name: url}; every task\n"
    "records their heads), fetches the built-in system user, connects the notebook capture to the\n"
    "database and starts the main loop. `debug_mode` true makes the database engine log every SQL\n"
    "statement. A second call does nothing; a start-up that fails part-way leaves the kernel\n"
    "unstarted, so that it can be called again.\n\n"
    "Returns None. Raises TypeError for a `url` that is not text or None, or `repositories` that is not\n"
    "a dictionary or None.";
// The signature shows `cmds=[]`, yet the function creates a new list for each call without `cmds`,
// so nothing carries over from one run to the next.
const char* const exec_doc =
    "exec(circuit, signal='state', shots=1024, arch='orrindale', lib=None, cfg=None, cmds=[], "
    "no_record=False, parent=None, dry_run=False, **kw)\n--\n\n"
    "Runs circuits as one task of the application \"RunCircuits\", a step per circuit, and submits it.\n"
    "`circuit` is one circuit (a list of (operation, target) tuples) or a list of circuits. `signal`\n"
    "names the kind of result the steps return, `shots` the repetitions of each step, `arch` the\n"
    "architecture, `lib` the compiler's gate library (None: its standard one), `cfg` a configuration\n"
    "for the run and `cmds` extra commands, all handed to the task as they are. `no_record` true stores\n"
    "no database record; `parent` is a task whose child the run is (its ID and its configuration are\n"
    "used); `dry_run` is as for `submit`. Further keywords `kw` go to the task as well; `tid` sets its\n"
    "ID (a non-negative integer).\n\n"
    "Returns the submitted task at once: `task.join(timeout)` waits for it, and `task.result()[\"data\"]`\n"
    "holds one result per circuit. Raises TypeError \"circuit must be a list of tuples\" for anything\n"
    "else, IndexError for an empty list or an empty first circuit, ValueError for a negative `tid`,\n"
    "AttributeError before `bootstrap` and RuntimeError once the interpreter has begun to exit.";
const char* const maintain_doc =
    "maintain(task)\n--\n\n"
    "Brings a calibration node in order. `task` is a node, made by `create_task(name, (),\n"
    "{\"calibration_level\": level, \"qubit\": qubit})`. The calibration supervisor maintains the nodes it\n"
    "depends on first, then the node itself: within its validity time nothing runs; else its check\n"
    "scan runs, and when the check does not accept, calibration scans run until one is accepted, and\n"
    "the calibrated values are written to the instruments and the configuration\n"
    "(`update_parameters`). Every scan is a task of its own, with a stored record.\n\n"
    "Returns `task`. Raises CalibrationError (of velmora.kernel.taskkernel._overseer) when a\n"
    "calibration fails or a scan ends other than \"finished\".";
const char* const measure_doc =
    "measure(keys, labels=None, cmds=[])\n--\n\n"
    "A placeholder of the kernel's interface: it takes `keys`, `labels` and `cmds` and does nothing\n"
    "else, measuring nothing. Run circuits with `exec`, or scans with the experiment library.\n\n"
    "Returns None.";
const char* const cancel_doc =
    "cancel()\n--\n\n"
    "Stops all work: every queued task is cancelled as it is taken from the queue, so are the task\n"
    "the main loop is starting and every started task on the submit stack, the task pool is emptied\n"
    "and the executor is cancelled. The kernel stays started: tasks submitted afterwards run. To stop\n"
    "one task, call its own `cancel()`.\n\n"
    "Returns None.";


}  // namespace

VELMORA_MODULE(taskkernel, m) {
    m.doc() = "The task kernel: the process-wide task engine.";

    // Imports.
    for (const char* mod : {"os", "sys", "subprocess", "threading", "hmac", "json"})
        m.attr(mod) = py::module_::import(mod);
    // `sleep` and, below, `time` are bound as functions, so the name `time` in this module is not
    // the standard module. The waits in `_exec_hooks` and `_sqlite_created` use this `sleep`.
    import_name(m, "time", "sleep");
    import_name(m, "time", "time");
    import_name(m, "queue", "Empty");
    import_name(m, "pathlib", "Path");
    for (const char* mod : {"pickle", "signal"}) m.attr(mod) = py::module_::import(mod);
    import_name(m, "sqlalchemy", "create_engine");
    import_name(m, "sqlalchemy.event", "listen");
    import_name(m, "urllib.parse", "unquote");
    import_name(m, "sqlalchemy.orm", "sessionmaker");
    import_name(m, "sqlalchemy.orm.exc", "NoResultFound");
    import_name(m, "sqlalchemy.exc", "IntegrityError");
    import_name(m, "velmora.storage.blobstore", "set_data_path");
    import_name(m, "velmora.storage.repotrack", "track_repository");
    import_name(m, "velmora.storage.repotrack", "get_heads_of_repositories");
    import_name(m, "velmora.storage.notebookhooks", "set_sessionmaker");
    import_name(m, "velmora.storage.notebookhooks", "setup_notebookhooks");
    for (const char* name : {"User", "InvalidKey", "Record", "create_tables"}) import_name(m, "velmora.storage.models", name);
    import_name(m, "glyphcomp", "WRITE");
    // The sentinel has two holders: the module global `NOTSET` and the default of `get`, which
    // keeps a reference of its own. With the standard set-up both are the same object, and `get`
    // relies on that identity to see that no default was given.
    get_default() = import_name(m, "tidemark.dicttree", "NOTSET").release();
    {
        velmora::ClassBuilder c(m, "_ShownDefault", py::make_tuple(py::handle(reinterpret_cast<PyObject*>(&PyUnicode_Type))),
                                "A text that reads as the name it holds: a default as a text signature shows it.");
        c.method<shown_default_repr>("__repr__", "__repr__($self, /)\n--\n\nThe text itself, unquoted.");
        // The instance holds the text "NOTSET" and shows it without quotes. It exists for the
        // signature of `get` alone: the function's real default is the sentinel itself.
        m.attr("_NOTSET_SHOWN") = c.finish()(py::str("NOTSET"));
    }
    for (const char* name : {"Compose", "Qubit", "Coupler"}) import_name(m, ".compose", name);
    m.attr("_create_task") = velmora::import_from(m, ".task", "create_task");

    // Kernel state, in this order.
    py::module_ logging = py::module_::import("logging");
    m.attr("log") = logging.attr("getLogger")("velmora.kernel.taskkernel.taskkernel");
    // The counter starts at 0 and the UUID is made once per load. Together they make the IDs of
    // one process differ from each other and from those of another process.
    m.attr("__counter") = py::module_::import("itertools").attr("count")();
    m.attr("__uuid") = py::module_::import("uuid").attr("uuid1")();
    m.attr("__task_pool") = py::module_::import("weakref").attr("WeakValueDictionary")();
    // The queue, the stack and the lock are created here and also handed to the main-loop thread
    // below, so the loop and the module's functions work on the same three objects.
    py::object queue = py::module_::import("queue").attr("PriorityQueue")();
    m.attr("__queue") = queue;
    py::list stack;
    m.attr("__submit_stack") = stack;
    py::object lock = m.attr("threading").attr("Lock")();
    // The type is taken from an actual lock, because `threading.Lock` may be a factory function
    // and not the class itself.
    plain_lock_type() = Py_TYPE(lock.ptr());
    m.attr("__submit_stack_lock") = lock;
    // None is the unstarted state. `bootstrap` tests `__executor` for it and, when it fails, puts
    // it back.
    for (const char* name : {"__executor", "__db_url", "__db", "__data_path"}) m.attr(name) = py::none();
    m.attr("__debug_mode") = py::bool_(false);
    for (const char* name : {"__eng", "__system_user"}) m.attr(name) = py::none();
    m.attr("__repositories") = py::dict();
    py::dict info;
    py::object uname = py::module_::import("platform").attr("uname")();
    info["OS"] = uname.attr("_asdict")();
    info["Python"] = m.attr("sys").attr("version");
    // These two entries are only placeholders at load. `get_system_info` fills them when it is
    // called, whereas the system and interpreter entries above are settled now.
    info["packages"] = py::list();
    info["repositories"] = py::dict();
    m.attr("__system_info") = info;
    py::dict hooks;
    // Every kind gets a list of its own from the start. `submit` and `register_hook` depend on all
    // of them being there.
    for (const char* kind : kHookKinds) hooks[kind] = py::list();
    m.attr("__system_hooks") = hooks;
    py::object body = velmora::function<main_loop_body>(m, "main_loop");
    // The thread is only created here; `bootstrap` starts it. As a daemon it does not hold up the
    // end of the interpreter, which is why an orderly stop is left to the exit hook.
    m.attr("__main_loop_thread") = m.attr("threading").attr("Thread")(
        py::arg("target") = body, py::arg("args") = py::make_tuple(queue, stack, lock), py::arg("daemon") = true);
    m.attr("_installed_packages_cache") = py::none();
    // The main loop's wake-up and stop, the task it holds between taking and starting it, the
    // start-up lock, the kill event of compile jobs and start-up's default data directory.
    m.attr("_main_loop_wake") = m.attr("threading").attr("Event")();
    m.attr("_main_loop_stop") = m.attr("threading").attr("Event")();
    m.attr("_taken_task") = py::none();
    m.attr("_start_lock") = m.attr("threading").attr("Lock")();
    {
        velmora::ClassBuilder c(m, "_KillEvent", py::make_tuple(m.attr("threading").attr("Event")),
                                "A job's kill event; testing or setting it also sets its `_wake` event (when not None),\n"
                                "which the task's run job waits on between passes.");
        c.method<kill_event_is_set>("is_set", "is_set($self, /)\n--\n\nWhether the event is set; wakes the run job.");
        c.method<kill_event_set>("set", "set($self, /)\n--\n\nSets the event; wakes the run job.");
        c.method<kill_event_job_done>("_job_done", "_job_done($self, future)\n--\n\nThe job has ended; wakes the run job.");
        // The default sits on the class, so an event whose own `_wake` was never set finds None
        // and has nobody to wake.
        c.attr("_wake", py::none());
        m.attr("_KillEvent") = c.finish();
    }
    // The home directory is read once, at load. A later change of the environment does not move
    // the default, and the signature of `bootstrap` shows the same path that is used.
    default_data_path() = (m.attr("Path").attr("home")() / py::str("data")).release();
    // The jobs handed to the executor's pool that still run (future: weak reference to the task), and
    // how long the exit waits for them (seconds).
    m.attr("_jobs") = py::dict();
    // The limit is an ordinary module global, so it can be changed while the process runs.
    m.attr("_exit_timeout") = py::float_(10.0);

    // Kernel state, hooks and system information.
    velmora::def<debug_on>(m, "debug_on", debug_on_doc);
    velmora::def<debug_off>(m, "debug_off", debug_off_doc);
    velmora::def<register_hook>(m, "register_hook", register_hook_doc);
    velmora::def<unregister_hook>(m, "unregister_hook", unregister_hook_doc);
    velmora::def<unregister_all_hooks>(m, "unregister_all_hooks", unregister_all_hooks_doc);
    // The number and the name must agree with the table inside `hook_decorator`: 0 to 3 stand for
    // before start, after finish, before step and after step, in that order.
    velmora::def<hook_decorator<0>>(m, "before_task_start", before_task_start_doc);
    velmora::def<hook_decorator<1>>(m, "after_task_finished", after_task_finished_doc);
    velmora::def<hook_decorator<2>>(m, "before_task_step", before_task_step_doc);
    velmora::def<hook_decorator<3>>(m, "after_task_step", after_task_step_doc);
    velmora::def<exec_hooks>(m, "_exec_hooks", "_exec_hooks(task, step, executor, hooks, **kwds)\n--\n\n");
    velmora::def<stack_copy>(m, "_stack", "_stack()\n--\n\n");
    velmora::def<clear_stack>(m, "_clear_stack", "_clear_stack()\n--\n\n");
    velmora::def<get_installed_packages>(m, "get_installed_packages", get_installed_packages_doc);
    velmora::def<get_system_info>(m, "get_system_info", get_system_info_doc);
    velmora::def<get_executor>(m, "get_executor", get_executor_doc);
    velmora::def<get_config>(m, "get_config", get_config_doc);
    // Database sessions and users.
    velmora::def<session>(m, "session", session_doc);
    velmora::def<db>(m, "db", db_doc);
    velmora::def<verify_user>(m, "verify_user", verify_user_doc);
    // Task creation, submission and compile jobs.
    velmora::def<generate_task_id>(m, "generate_task_id", generate_task_id_doc);
    velmora::def<create_task>(m, "create_task", create_task_doc);
    velmora::def<submit>(m, "submit", submit_doc);
    velmora::def<task_compile_thread>(m, "task_compile_thread", task_compile_thread_doc);
    velmora::def<get_task_by_id>(m, "get_task_by_id", get_task_by_id_doc);
    velmora::def<list_tasks>(m, "list_tasks", list_tasks_doc);
    // Instrument settings.
    velmora::def<set>(m, "set", set_doc);
    // The signature names the global `_NOTSET_SHOWN`, set above, which `inspect` can resolve and
    // which reads as NOTSET.
    velmora::def<get>(m, "get", "get(key, default=_NOTSET_SHOWN)\n--\n\nreturn the value of the key in the kernel config");
    // Main loop and task start, step feeding and fetching, data saving, the run job.
    velmora::def<submit_loop>(m, "submit_loop", submit_loop_doc);
    // The C++ function `submit_task` appears as `_submit`, which keeps this step of the main loop
    // apart from the public `submit` that queues a task.
    velmora::def<submit_task>(m, "_submit", "_submit(task, current_stack)\n--\n\n");
    velmora::def<run_ended>(m, "_run_ended", "_run_ended(future)\n--\n\nA run job has ended: wakes the main loop.");
    velmora::def<feed_one_step>(m, "_feed_step", "_feed_step(task, feed_step, executor)\n--\n\n");
    velmora::def<fetch_data>(m, "_fetch_data", "_fetch_data(task, executor)\n--\n\n");
    velmora::def<save_tmp_data>(m, "_save_tmp_data", "_save_tmp_data(task, skip)\n--\n\n");
    velmora::def<clear_tmp_data>(m, "_clear_tmp_data", "_clear_tmp_data(task)\n--\n\n");
    velmora::def<save_data>(m, "_save_data",
                            "_save_data(task, temp=False, last_time=None, flush_time=None, saved_step=0)\n--\n\n");
    velmora::def<task_run_thread>(m, "task_run_thread", task_run_thread_doc);
    velmora::def<clean_side_effects>(m, "clean_side_effects", clean_side_effects_doc);
    // Start-up, circuit runs, calibration hand-over and cancelling.
    {
        // The default data directory, worked out at load, shown in the signature as its text.
        static const std::string doc =
            "bootstrap(executor, url=None, data_path=" + velmora::utf8(py::repr(py::str(default_data_path()))) +
            ", repositories=None, debug_mode=False)\n--\n\n" + bootstrap_text;
        // The composed text is a static, so the pointer handed over here stays valid after the
        // init has returned. The path is inserted as the representation of a text, quotes and
        // escapes included, which makes it a literal that a signature may contain.
        velmora::def<bootstrap>(m, "bootstrap", doc.c_str());
    }
    velmora::def<stop_main_loop>(m, "_stop_main_loop", "_stop_main_loop()\n--\n\nEnds the main loop (at exit).");
    velmora::def<exit_tasks>(m, "_exit_tasks",
                             "_exit_tasks()\n--\n\nAt the interpreter's exit: stops the main loop, cancels the tasks at "
                             "work and waits for their jobs.");
    velmora::def<job_ended>(m, "_job_ended", "_job_ended(future)\n--\n\nA job has ended: it leaves the record of running jobs.");
    velmora::def<interrupt_at_exit>(m, "_interrupt_at_exit",
                                    "_interrupt_at_exit(signum, frame)\n--\n\nThe interrupt handler while the exit ends "
                                    "the tasks: lets the interrupt go.");
    // Inside C++ the function is called `exec_circuits`; Python callers know it as `exec`.
    velmora::def<exec_circuits>(m, "exec", exec_doc);
    velmora::def<maintain>(m, "maintain", maintain_doc);
    velmora::def<measure>(m, "measure", measure_doc);
    velmora::def<cancel>(m, "cancel", cancel_doc);
    velmora::def<update_parameters>(m, "update_parameters",
                                    "update_parameters(parameters)\n--\n\nUpdate parameters.\n\n"
                                    "Args:\n    parameters: a dict of parameters.");
}
