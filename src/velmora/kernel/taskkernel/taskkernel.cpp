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
#include <string>

namespace taskkernel {

// ---------------------------------------------------------------------------------------------
// Debug mode, hooks, the submit stack, the executor

py::object debug_on(const Call& call) {
    static const Signature<0> sig{"debug_on", {}};
    call.parse(sig);
    velmora::set_global(call.self, names().debug_mode, Py_True);
    return none();
}

py::object debug_off(const Call& call) {
    static const Signature<0> sig{"debug_off", {}};
    call.parse(sig);
    velmora::set_global(call.self, names().debug_mode, Py_False);
    return none();
}

py::object register_hook(const Call& call) {
    static const Signature<2> sig{"register_hook", {"hook_name", "func"}};
    auto a = call.parse(sig);
    py::object hooks = velmora::get_item(global(call.self, names().system_hooks), a[0]);
    py::object func = velmora::borrow(a[1]);
    if (!velmora::contains(hooks, func)) hooks.attr(names().append)(func);
    return func;
}

py::object unregister_hook(const Call& call) {
    static const Signature<2> sig{"unregister_hook", {"hook_name", "func"}};
    auto a = call.parse(sig);
    py::object hooks = velmora::get_item(global(call.self, names().system_hooks), a[0]);
    py::object func = velmora::borrow(a[1]);
    if (velmora::contains(hooks, func)) hooks.attr(names().remove)(func);
    return func;
}

py::object unregister_all_hooks(const Call& call) {
    static const Signature<1> sig{"unregister_all_hooks", {"hook_name"}, 0};
    auto a = call.parse(sig);
    py::object registry = global(call.self, names().system_hooks);
    if (!a[0] || a[0].is_none()) {
        for (py::handle hooks : velmora::snapshot(registry.attr(names().values)())) hooks.attr(names().clear)();
        return none();
    }
    if (velmora::contains(registry, a[0])) velmora::get_item(registry, a[0]).attr(names().clear)();
    return none();
}

template <int Kind>
py::object hook_decorator(const Call& call) {
    static const char* const func_names[] = {"before_task_start", "after_task_finished", "before_task_step",
                                             "after_task_step"};
    static const Signature<1> sig{func_names[Kind], {"func"}};
    auto a = call.parse(sig);
    return global(call.self, names().register_hook)(py::str(kHookKinds[Kind]), a[0]);
}

// _exec_hooks(task, step, executor, hooks, **kwds): four parameters, every other keyword handed on.
py::object exec_hooks(const Call& call) {
    static const Signature<4> sig{"_exec_hooks", {"task", "step", "executor", "hooks"}, 4, 4, false, true};
    auto slot = call.parse(sig);
    py::dict kwds = call.varkw(sig);
    py::tuple args = py::make_tuple(slot[0], slot[1], slot[2]);
    py::object it = velmora::steal(PyObject_GetIter(slot[3].ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        py::object hook = velmora::steal(raw);
        py::object own = velmora::steal(PyDict_Copy(kwds.ptr()));
        velmora::steal(PyObject_Call(hook.ptr(), args.ptr(), own.ptr()));
    }
    if (PyErr_Occurred()) velmora::throw_current();
    global(call.self, names().sleep)(0.01);
    return none();
}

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
    holding(global(call.self, names().submit_stack_lock), [&] {
        py::object stack = global(call.self, names().submit_stack);
        velmora::check(PySequence_DelSlice(stack.ptr(), 0, PY_SSIZE_T_MAX));
    });
    return none();
}

py::object get_executor(const Call& call) {
    static const Signature<0> sig{"get_executor", {}};
    call.parse(sig);
    return global(call.self, names().executor);
}

py::object get_config(const Call& call) {
    static const Signature<0> sig{"get_config", {}};
    call.parse(sig);
    return global(call.self, names().executor).attr(names().cfg);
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
    PyObject* drawn = PyIter_Next(counter.ptr());
    if (!drawn) {
        if (!PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
        velmora::throw_current();
    }
    py::object value = velmora::steal(drawn);
    py::object text = velmora::steal(PyObject_Str(value.ptr()));
    py::object ns = global(call.self, n.uuid).attr(n.bytes);
    char* ns_data = nullptr;
    Py_ssize_t ns_size = 0;
    velmora::check(PyBytes_AsStringAndSize(ns.ptr(), &ns_data, &ns_size));
    std::string data(ns_data, static_cast<std::size_t>(ns_size));
    data += velmora::utf8(text);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr) != 1 || length != 16)
        velmora::raise(PyExc_RuntimeError, "MD5 digest failed");
    digest[8] = static_cast<unsigned char>((digest[8] & 0x3f) | 0x80);
    std::uint64_t id = 0;
    for (int i = 8; i < 16; ++i) id = (id << 8) | digest[i];
    return velmora::steal(PyLong_FromUnsignedLongLong(id));
}

py::object create_task(const Call& call) {
    static const Signature<3> sig{"create_task", {"app", "args", "kwds"}, 1};
    auto a = call.parse(sig);
    const Names& n = names();
    py::object args = a[1] ? velmora::borrow(a[1]) : py::object(py::tuple());
    // Each task gets a dictionary of its own: a shared default would carry what one task's caller
    // writes into it (a calibration level, say) into every later task.
    py::object kwds = a[2] ? velmora::borrow(a[2]) : py::object(py::dict());
    py::object task = global(call.self, n.create_task_)(py::make_tuple(a[0], args, kwds));
    py::object runtime = task.attr(n.runtime);
    runtime.attr(n.id) = global(call.self, n.generate_task_id)();
    runtime.attr(n.user) = global(call.self, n.system_user);
    runtime.attr("system_info") = global(call.self, n.get_system_info)();
    return task;
}

// The names `submit` uses on every call, made once: the hook kinds with the task lists they go to, the
// statuses it tests and sets, and the key of the compile job.
struct SubmitNames {
    Name kinds[4]{Name(kHookLists[0].kind), Name(kHookLists[1].kind), Name(kHookLists[2].kind),
                  Name(kHookLists[3].kind)};
    Name lists[4]{Name(kHookLists[0].list), Name(kHookLists[1].list), Name(kHookLists[2].list),
                  Name(kHookLists[3].list)};
    Name not_submitted{kNotSubmitted}, pending{"pending"}, compiling{"compiling"}, compile{"compile"};
};
const SubmitNames& submit_names() { return velmora::once<SubmitNames>(); }

py::object submit(const Call& call) {
    static const Signature<3> sig{"submit", {"task", "dry_run", "config"}, 1};
    auto a = call.parse(sig);
    const Names& n = names();
    const SubmitNames& sn = submit_names();
    py::object task = velmora::borrow(a[0]);
    const bool dry_run = a[1] && velmora::truthy(a[1]);

    py::object registry = global(call.self, n.system_hooks);
    for (std::size_t k = 0; k < 4; ++k) {
        py::tuple hooks = velmora::snapshot(velmora::get_item(registry, sn.kinds[k]));
        py::object own = velmora::steal(PyObject_GetAttr(task.ptr(), sn.lists[k].ptr()));
        for (py::handle hook : hooks) {
            if (!velmora::contains(own, hook)) own.attr(n.append)(hook);
        }
    }

    py::object executor = global(call.self, n.get_executor)();
    executor.attr(n.state_caches).attr(n.clear)();

    py::object runtime = task.attr(n.runtime);
    py::object lock = runtime.attr(n.status_lock);
    holding(lock, [&] {
        py::object status = task.attr(n.status);
        if (!velmora::equal(status, sn.not_submitted)) {
            py::object id = task.attr(n.id);
            PyErr_Format(PyExc_RuntimeError, "Task(%S, status=%S) has been submited!", id.ptr(), status.ptr());
            velmora::throw_current();
        }
    });

    if (runtime.attr(n.id).is_none()) runtime.attr(n.id) = global(call.self, n.generate_task_id)();

    py::object snapshot = a[2] && !a[2].is_none() ? velmora::borrow(a[2])
                                                   : global(call.self, n.get_config)().attr(n.export_)();
    runtime.attr(n.prog).attr(n.snapshot) = snapshot;

    if (velmora::truthy(task.attr(n.toserver))) {
        runtime.attr(n.dry_run) = py::bool_(true);
        return task;
    }

    // The hand-overs to the executor's pool and to the main loop take their locks in Python code, where a
    // KeyboardInterrupt could leave one held and the other threads waiting for it for good: they run whole, and
    // a Ctrl-C meanwhile is raised once the task is handed over.
    return velmora::interrupts_noted([&] {
        holding(lock, [&] {
            if (velmora::truthy(runtime.attr(n.prog).attr(n.with_feedback))) {
                runtime.attr(n.status) = py::handle(sn.pending);
                return;
            }
            py::object kill_event = new_compile_kill_event(call.self);
            py::object fut = executor.attr(n.thread_pool).attr(n.submit)(global(call.self, n.task_compile_thread),
                                                                           task, kill_event);
            velmora::check(PyObject_SetItem(runtime.attr(n.threads).ptr(), sn.compile.ptr(),
                                            py::make_tuple(fut, kill_event).ptr()));
            watch_compile_job(fut, kill_event);
            runtime.attr(n.status) = py::handle(sn.compiling);
        });

        if (dry_run) {
            runtime.attr(n.dry_run) = py::bool_(true);
            return task;
        }

        py::object id = task.attr(n.id);
        velmora::check(PyObject_SetItem(global(call.self, n.task_pool).ptr(), id.ptr(), task.ptr()));
        global(call.self, n.queue).attr(n.put_nowait)(task);
        wake_main_loop(call.self);
        return task;
    });
}

py::object task_compile_thread(const Call& call) {
    static const Signature<2> sig{"task_compile_thread", {"task", "kill_event"}};
    auto a = call.parse(sig);
    a[0].attr(names().runtime).attr(names().kill_event) = a[1];
    a[0].attr(names().main)();
    return none();
}

py::object get_task_by_id(const Call& call) {
    static const Signature<1> sig{"get_task_by_id", {"task_id"}};
    auto a = call.parse(sig);
    return velmora::try_except([&] { return velmora::get_item(global(call.self, names().task_pool), a[0]); },
                               [] { return none(); });
}

py::object list_tasks(const Call& call) {
    static const Signature<0> sig{"list_tasks", {}};
    call.parse(sig);
    py::object keys = global(call.self, names().task_pool).attr(names().keys)();
    return velmora::steal(PySequence_List(keys.ptr()));
}

// ---------------------------------------------------------------------------------------------
// Instrument settings

py::object set(const Call& call) {
    static const Signature<3> sig{"set", {"key", "value", "cache"}, 2};
    static const py::handle next_feed_time = keywords({"next_feed_time"});
    static const py::handle cache_kw = keywords({"cache"});
    static const py::handle zero = py::int_(0).release(), minus_one = py::int_(-1).release();  // kept for good
    auto a = call.parse(sig);
    velmora::check_type(a[0], &PyUnicode_Type, "key");
    const Names& n = names();
    py::handle key = a[0];
    py::object value = velmora::borrow(a[1]);
    py::handle cache = a[2] ? a[2] : py::handle(Py_False);

    py::object caches = global(call.self, n.executor).attr(n.state_caches);
    if (velmora::contains(caches, key)) {
        velmora::try_except(PyExc_KeyError, [&] { caches.attr(n.pop)(key); }, [] {});
    }
    if (velmora::is_instance(value, global(call.self, n.Compose))) value = value.attr(n.config);
    if (!velmora::truthy(cache)) {
        py::list cmds(1);
        cmds[0] = global(call.self, n.WRITE)(key, value);
        py::object executor = global(call.self, n.executor);
        py::object answer = vectorcall_method<5>(n.feed, {executor.ptr(), minus_one.ptr(), zero.ptr(), cmds.ptr(), zero.ptr()},
                                           4, next_feed_time);
        if (velmora::equal(answer, zero)) {
            py::object shown = velmora::steal(PyObject_Format(value.ptr(), nullptr));
            PyErr_Format(PyExc_RuntimeError, "Failed to set %U to %U, executor busy.", key.ptr(), shown.ptr());
            velmora::throw_current();
        }
    }
    py::object config = global(call.self, n.get_config)();
    vectorcall_method<4>(n.update, {config.ptr(), key.ptr(), value.ptr(), cache.ptr()}, 3, cache_kw);
    return none();
}

// The default of `get`, bound once when the module is loaded.
py::handle& get_default() {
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
    if (PyTuple_Check(ret.ptr())) {
        py::object first = velmora::steal(PySequence_GetItem(ret.ptr(), 0));
        if (first.ptr() == notset.ptr()) {
            if (fallback.ptr() == notset.ptr()) {
                py::object message = velmora::steal(PyUnicode_FromFormat("Key %U not found", key.ptr()));
                PyErr_SetObject(PyExc_KeyError, message.ptr());
                velmora::throw_current();
            }
            return fallback;
        }
    }
    const Py_ssize_t length = PyUnicode_GET_LENGTH(key.ptr());
    const bool top_level = length > 0 && PyUnicode_FindChar(key.ptr(), '.', 0, length, 1) == -1;
    if (top_level) {
        const Py_UCS4 first = PyUnicode_READ_CHAR(key.ptr(), 0);
        if (first == 'Q' || first == 'C') {
            py::object wrapper = global(call.self, first == 'Q' ? n.Qubit : n.Coupler)(key, ret);
            wrapper.attr(n.config_obj) = global(call.self, n.get_config)();
            return wrapper;
        }
    }
    return ret;
}

py::object update_parameters(const Call& call) {
    static const Signature<1> sig{"update_parameters", {"parameters"}};
    auto a = call.parse(sig);
    velmora::check_type(a[0], &PyDict_Type, "parameters");
    const Names& n = names();
    py::object items = velmora::steal(PyObject_GetIter(a[0].attr(n.items)().ptr()));
    while (PyObject* raw = PyIter_Next(items.ptr())) {
        py::object item = velmora::steal(raw);
        global(call.self, n.set)(velmora::borrow(PyTuple_GET_ITEM(raw, 0)), velmora::borrow(PyTuple_GET_ITEM(raw, 1)));
    }
    if (PyErr_Occurred()) velmora::throw_current();
    global(call.self, n.get_config)().attr(n.clear_buffer)();
    return none();
}

// ---------------------------------------------------------------------------------------------
// Start-up

// _sqlite_connect(dbapi_connection, connection_record): every SQLite connection the engine opens
// writes ahead to a log (readers never block the writer) and keeps full sync. Writers still take
// turns: one waits up to 60 s for its turn (not the driver's 5 s, which busy writer threads
// can outlast on a loaded machine) before its commit is refused as "database is locked".
py::object sqlite_connect(const Call& call) {
    static const Signature<2> sig{"_sqlite_connect", {"dbapi_connection", "connection_record"}};
    auto a = call.parse(sig);
    py::object cursor = call_method(a[0], rn().cursor);
    call_method(cursor, rn().execute, py::str("PRAGMA journal_mode=WAL"));
    call_method(cursor, rn().execute, py::str("PRAGMA synchronous=FULL"));
    call_method(cursor, rn().execute, py::str("PRAGMA busy_timeout=60000"));
    call_method(cursor, names().close);
    return none();
}

// _stop_main_loop(): ends the main loop before the interpreter finalises (registered at start-up),
// so its thread never meets the interpreter's end inside a pass.
py::object stop_main_loop(const Call& call) {
    static const Signature<0> sig{"_stop_main_loop", {}};
    call.parse(sig);
    const RunNames& n = rn();
    call_method(global(call.self, n.main_loop_stop), n.set);
    call_method(global(call.self, n.main_loop_wake), n.set);
    py::object thread = global(call.self, names().main_loop_thread);
    if (truthy(call_method(thread, n.is_alive))) call_method(thread, n.join, py::float_(5.0));
    return none();
}

py::handle& default_data_path() {
    static py::handle value;
    return value;
}

py::object bootstrap(const Call& call) {
    static const Signature<5> sig{"bootstrap", {"executor", "url", "data_path", "repositories", "debug_mode"}, 1};
    auto a = call.parse(sig);
    if (a[1]) velmora::check_type(a[1], &PyUnicode_Type, "url", true);
    if (a[3]) velmora::check_type(a[3], &PyDict_Type, "repositories", true);
    const RunNames& n = rn();
    const Names& k = names();
    py::handle mod = call.self;
    velmora::with(global(mod, n.start_lock), [&] {
        if (!global(mod, k.executor).is_none()) return;
        py::object repositories = global(mod, k.repositories);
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
            vectorcall_method<3>(n.mkdir, {path.ptr(), Py_True, Py_True}, 1, mkdir_kw);
            invoke(global(mod, n.set_data_path), path);
            py::handle echo = a[4] ? a[4] : py::handle(Py_False);
            py::object create_engine = global(mod, n.create_engine);
            if (truthy(call_method(url, n.startswith, n.sqlite))) {
                // The dialect's own pool: it never closes a connection that is in use.
                py::dict connect_args;
                connect_args["check_same_thread"] = py::bool_(false);
                engine = create_engine(url, py::arg("echo") = echo, py::arg("connect_args") = connect_args);
                py::module_ module = py::reinterpret_borrow<py::module_>(mod);
                invoke(global(mod, n.listen), engine, n.connect,
                       velmora::function<sqlite_connect>(
                           module, "_sqlite_connect",
                           "_sqlite_connect(dbapi_connection, connection_record)\n--\n\n"
                           "Puts a new SQLite connection in write-ahead-log mode with full sync and\n"
                           "a writer's wait for its turn of up to 60 s."));
            } else {
                engine = create_engine(url, py::arg("echo") = echo);
            }
            velmora::set_global(mod, k.eng, engine);
            invoke(global(mod, n.create_tables), engine);
            if (a[3] && !a[3].is_none()) {
                py::object mirrors = velmora::steal(PyNumber_TrueDivide(path.ptr(), n.repositories_dir.ptr()));
                velmora::for_items(a[3], [&](py::handle name, py::handle repo_url) {
                    py::object tracked = invoke(global(mod, n.track_repository), name, repo_url, mirrors);
                    velmora::set_item(repositories, name, tracked);
                });
            }
            py::object password = velmora::steal(PyObject_Str(global(mod, k.uuid).ptr()));
            velmora::set_global(mod, k.system_user, invoke(global(mod, n.verify_user), n.OVERSEER, password));
            py::object factory = global(mod, k.sessionmaker)(py::arg("bind") = engine);
            invoke(global(mod, n.set_sessionmaker), factory);
            invoke(global(mod, n.setup_notebookhooks));
            call_method(global(mod, n.atexit), n.register_, global(mod, n.stop_main_loop));
            call_method(global(mod, k.main_loop_thread), n.start);
        } catch (py::error_already_set& e) {
            // A start-up that fails part-way leaves the kernel un-started: it can be called again.
            velmora::HandlingScope handling(e);
            velmora::try_except([&] { call_method(global(mod, n.atexit), n.unregister, global(mod, n.stop_main_loop)); },
                                [] {});
            velmora::set_global(mod, k.executor, Py_None);
            velmora::set_global(mod, k.db_url, Py_None);
            velmora::set_global(mod, k.data_path, Py_None);
            velmora::set_global(mod, k.eng, Py_None);
            velmora::set_global(mod, k.system_user, Py_None);
            velmora::try_except(
                [&] {
                    call_method(repositories, n.clear);
                    velmora::check(PyDict_Update(repositories.ptr(), kept_repositories.ptr()));
                },
                [] {});
            if (engine) velmora::try_except([&] { call_method(engine, n.dispose); }, [] {});
            throw;
        }
    });
    return none();
}

// ---------------------------------------------------------------------------------------------
// Circuit runs, calibration hand-over and cancelling

// `isinstance(value, list) and isinstance(value[0], tuple)`.
bool list_led_by(py::handle value, PyTypeObject* type) {
    if (!PyList_Check(value.ptr())) return false;
    py::object first = velmora::steal(PyObject_GetItem(value.ptr(), py::int_(0).ptr()));
    return PyObject_TypeCheck(first.ptr(), type);
}

py::object exec_circuits(const Call& call) {
    static const Signature<10> sig{"exec",
                                   {"circuit", "signal", "shots", "arch", "lib", "cfg", "cmds", "no_record", "parent", "dry_run"},
                                   1, 10, false, true};
    auto a = call.parse(sig);
    py::dict kw = call.varkw(sig);
    const RunNames& n = rn();
    py::handle circuit = a[0];
    py::object circuits;
    if (list_led_by(circuit, &PyTuple_Type)) {
        circuits = py::list();
        velmora::check(PyList_Append(circuits.ptr(), circuit.ptr()));
    } else if (PyList_Check(circuit.ptr()) &&
               list_led_by(velmora::steal(PyObject_GetItem(circuit.ptr(), py::int_(0).ptr())), &PyTuple_Type)) {
        circuits = velmora::borrow(circuit);
    } else {
        velmora::raise(PyExc_TypeError, "circuit must be a list of tuples");
    }
    // A task ID given by the caller names files (the temporary-data index): only an integer does.
    PyObject* tid = PyDict_GetItemWithError(kw.ptr(), n.tid.ptr());
    if (!tid && PyErr_Occurred()) velmora::throw_current();
    py::object given_id = tid ? velmora::borrow(tid) : py::object();
    if (given_id && truthy(given_id)) {
        velmora::check_type(given_id, &PyLong_Type, "tid");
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
    velmora::check(PyDict_Update(kwds.ptr(), kw.ptr()));

    py::object task = invoke(global(call.self, n.create_task), py::str("RunCircuits"), py::tuple(), kwds);
    py::object config;
    if (a[8] && !a[8].is_none()) {
        set_attr(task, n.parent, attr(a[8], n.id));
        config = call_method(attr(a[8], n.cfg), n.export_);
    }
    set_attr(task, n.no_record, a[7] ? a[7] : py::handle(Py_False));
    if (given_id && truthy(given_id)) set_attr(attr(task, n.runtime), n.id, given_id);
    py::handle dry_run = a[9] ? a[9] : py::handle(Py_False);
    py::object submit = global(call.self, n.submit);
    if (config) invoke(submit, task, dry_run, config);
    else invoke(submit, task, dry_run);
    return task;
}

py::object maintain(const Call& call) {
    static const Signature<1> sig{"maintain", {"task"}};
    auto a = call.parse(sig);
    return invoke(velmora::import_from(call.self, "._overseer", "maintain"), a[0]);
}

py::object measure(const Call& call) {
    static const Signature<3> sig{"measure", {"keys", "labels", "cmds"}, 1};
    call.parse(sig);
    return none();
}

// Takes every task out of the queue, calling each one's cancel() as it is taken.
void drain_queue(py::handle mod, py::handle queue) {
    py::object empty = global(mod, rn().Empty);
    for (;;) {
        py::object task = velmora::try_except(empty, [&] { return call_method(queue, rn().get_nowait); },
                                              [] { return py::object(); });
        if (!task) return;
        call_method(task, rn().cancel);
    }
}

py::object cancel(const Call& call) {
    static const Signature<0> sig{"cancel", {}};
    call.parse(sig);
    const RunNames& n = rn();
    const Names& k = names();
    py::handle mod = call.self;
    py::object queue = global(mod, k.queue);
    drain_queue(mod, queue);
    holding(global(mod, k.submit_stack_lock), [&] {
        // The task the main loop holds between taking it and starting it or putting it back, and
        // any task it put back since the drain above.
        py::object taken = global(mod, n.taken);
        if (!taken.is_none()) {
            set_taken(mod, py::none());
            call_method(taken, n.cancel);
        }
        drain_queue(mod, queue);
        py::object stack = global(mod, k.submit_stack);
        while (velmora::check(PyObject_IsTrue(stack.ptr()))) call_method(call_method(stack, n.pop), n.cancel);
    });
    call_method(global(mod, k.task_pool), n.clear);
    call_method(global(mod, k.executor), n.cancel);
    return none();
}

// ---------------------------------------------------------------------------------------------
// The main-loop thread's body: `submit_loop` as the module holds it when the thread starts.

py::object main_loop_body(const Call& call) {
    py::tuple args = py::reinterpret_steal<py::tuple>(PyTuple_New(call.nargs));
    for (Py_ssize_t i = 0; i < call.nargs; ++i) PyTuple_SET_ITEM(args.ptr(), i, velmora::borrow(call.args[i]).release().ptr());
    return velmora::steal(PyObject_Call(global(call.self, names().submit_loop).ptr(), args.ptr(), nullptr));
}

py::object import_name(py::module_& m, const char* module, const char* name) {
    py::object value = velmora::import_from(m, module, name);
    m.attr(name) = value;
    return value;
}

}  // namespace taskkernel

using namespace taskkernel;

VELMORA_MODULE(taskkernel, m) {
    m.doc() = "The task kernel: the process-wide task engine.";

    // Imports.
    for (const char* mod : {"os", "sys", "subprocess", "threading", "hmac", "json"})
        m.attr(mod) = py::module_::import(mod);
    import_name(m, "time", "sleep");
    import_name(m, "time", "time");
    import_name(m, "queue", "Empty");
    import_name(m, "pathlib", "Path");
    for (const char* mod : {"pickle", "atexit"}) m.attr(mod) = py::module_::import(mod);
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
    get_default() = import_name(m, "tidemark.dicttree", "NOTSET").release();
    for (const char* name : {"Compose", "Qubit", "Coupler"}) import_name(m, ".compose", name);
    m.attr("_create_task") = velmora::import_from(m, ".task", "create_task");

    // Kernel state, in this order.
    py::module_ logging = py::module_::import("logging");
    m.attr("log") = logging.attr("getLogger")("velmora.kernel.taskkernel.taskkernel");
    m.attr("__counter") = py::module_::import("itertools").attr("count")();
    m.attr("__uuid") = py::module_::import("uuid").attr("uuid1")();
    m.attr("__task_pool") = py::module_::import("weakref").attr("WeakValueDictionary")();
    py::object queue = py::module_::import("queue").attr("PriorityQueue")();
    m.attr("__queue") = queue;
    py::list stack;
    m.attr("__submit_stack") = stack;
    py::object lock = m.attr("threading").attr("Lock")();
    plain_lock_type() = Py_TYPE(lock.ptr());
    m.attr("__submit_stack_lock") = lock;
    for (const char* name : {"__executor", "__db_url", "__db", "__data_path"}) m.attr(name) = py::none();
    m.attr("__debug_mode") = py::bool_(false);
    for (const char* name : {"__eng", "__system_user"}) m.attr(name) = py::none();
    m.attr("__repositories") = py::dict();
    py::dict info;
    py::object uname = py::module_::import("platform").attr("uname")();
    info["OS"] = uname.attr("_asdict")();
    info["Python"] = m.attr("sys").attr("version");
    info["packages"] = py::list();
    info["repositories"] = py::dict();
    m.attr("__system_info") = info;
    py::dict hooks;
    for (const char* kind : kHookKinds) hooks[kind] = py::list();
    m.attr("__system_hooks") = hooks;
    py::object body = velmora::function<main_loop_body>(m, "main_loop");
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
        c.attr("_wake", py::none());
        m.attr("_KillEvent") = c.finish();
    }
    default_data_path() = (m.attr("Path").attr("home")() / py::str("data")).release();

    // Kernel state, hooks and system information.
    velmora::def<debug_on>(m, "debug_on", "debug_on()\n--\n\n");
    velmora::def<debug_off>(m, "debug_off", "debug_off()\n--\n\n");
    velmora::def<register_hook>(m, "register_hook", "register_hook(hook_name, func)\n--\n\n");
    velmora::def<unregister_hook>(m, "unregister_hook", "unregister_hook(hook_name, func)\n--\n\n");
    velmora::def<unregister_all_hooks>(m, "unregister_all_hooks", "unregister_all_hooks(hook_name=None)\n--\n\n");
    velmora::def<hook_decorator<0>>(m, "before_task_start", "before_task_start(func)\n--\n\n");
    velmora::def<hook_decorator<1>>(m, "after_task_finished", "after_task_finished(func)\n--\n\n");
    velmora::def<hook_decorator<2>>(m, "before_task_step", "before_task_step(func)\n--\n\n");
    velmora::def<hook_decorator<3>>(m, "after_task_step", "after_task_step(func)\n--\n\n");
    velmora::def<exec_hooks>(m, "_exec_hooks", "_exec_hooks(task, step, executor, hooks, **kwds)\n--\n\n");
    velmora::def<stack_copy>(m, "_stack", "_stack()\n--\n\n");
    velmora::def<clear_stack>(m, "_clear_stack", "_clear_stack()\n--\n\n");
    velmora::def<get_installed_packages>(m, "get_installed_packages", "get_installed_packages()\n--\n\n");
    velmora::def<get_system_info>(m, "get_system_info", "get_system_info()\n--\n\n");
    velmora::def<get_executor>(m, "get_executor", "get_executor()\n--\n\n");
    velmora::def<get_config>(m, "get_config", "get_config()\n--\n\n");
    // Database sessions and users.
    velmora::def<session>(m, "session", "session()\n--\n\n");
    velmora::def<db>(m, "db", "db()\n--\n\n");
    velmora::def<verify_user>(m, "verify_user", "verify_user(username, password)\n--\n\n");
    // Task creation, submission and compile jobs.
    velmora::def<generate_task_id>(m, "generate_task_id", "generate_task_id()\n--\n\n");
    velmora::def<create_task>(m, "create_task", "create_task(app, args=(), kwds={})\n--\n\n");
    velmora::def<submit>(m, "submit", "submit(task, dry_run=False, config=None)\n--\n\n");
    velmora::def<task_compile_thread>(m, "task_compile_thread", "task_compile_thread(task, kill_event)\n--\n\n");
    velmora::def<get_task_by_id>(m, "get_task_by_id", "get_task_by_id(task_id)\n--\n\n");
    velmora::def<list_tasks>(m, "list_tasks", "list_tasks()\n--\n\n");
    // Instrument settings.
    velmora::def<set>(m, "set", "set(key, value, cache=False)\n--\n\n");
    velmora::def<get>(m, "get", "get(key, default=NOTSET)\n--\n\nreturn the value of the key in the kernel config");
    // Main loop and task start, step feeding and fetching, data saving, the run job.
    velmora::def<submit_loop>(m, "submit_loop", "submit_loop(task_queue, current_stack, stack_lock)\n--\n\n");
    velmora::def<submit_task>(m, "_submit", "_submit(task, current_stack)\n--\n\n");
    velmora::def<run_ended>(m, "_run_ended", "_run_ended(future)\n--\n\nA run job has ended: wakes the main loop.");
    velmora::def<feed_one_step>(m, "_feed_step", "_feed_step(task, feed_step, executor)\n--\n\n");
    velmora::def<fetch_data>(m, "_fetch_data", "_fetch_data(task, executor)\n--\n\n");
    velmora::def<save_tmp_data>(m, "_save_tmp_data", "_save_tmp_data(task, skip)\n--\n\n");
    velmora::def<clear_tmp_data>(m, "_clear_tmp_data", "_clear_tmp_data(task)\n--\n\n");
    velmora::def<save_data>(m, "_save_data",
                            "_save_data(task, temp=False, last_time=None, flush_time=None, saved_step=0)\n--\n\n");
    velmora::def<task_run_thread>(m, "task_run_thread", "task_run_thread(task, kill_event, executor)\n--\n\n");
    velmora::def<clean_side_effects>(m, "clean_side_effects",
                                     "clean_side_effects(task, executor, keep_last_status=False)\n--\n\n");
    // Start-up, circuit runs, calibration hand-over and cancelling.
    {
        // The default data directory, worked out at load, shown in the signature as its text.
        static const std::string doc =
            "bootstrap(executor, url=None, data_path=" + velmora::utf8(py::repr(py::str(default_data_path()))) +
            ", repositories=None, debug_mode=False)\n--\n\n";
        velmora::def<bootstrap>(m, "bootstrap", doc.c_str());
    }
    velmora::def<stop_main_loop>(m, "_stop_main_loop", "_stop_main_loop()\n--\n\nEnds the main loop (at exit).");
    velmora::def<exec_circuits>(m, "exec",
                                "exec(circuit, signal='state', shots=1024, arch='orrindale', lib=None, cfg=None, cmds=[], "
                                "no_record=False, parent=None, dry_run=False, **kw)\n--\n\n");
    velmora::def<maintain>(m, "maintain", "maintain(task)\n--\n\n");
    velmora::def<measure>(m, "measure", "measure(keys, labels=None, cmds=[])\n--\n\n");
    velmora::def<cancel>(m, "cancel", "cancel()\n--\n\n");
    velmora::def<update_parameters>(m, "update_parameters",
                                    "update_parameters(parameters)\n--\n\nUpdate parameters.\n\n"
                                    "Args:\n    parameters: a dict of parameters.");
}
