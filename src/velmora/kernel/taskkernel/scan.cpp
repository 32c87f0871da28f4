// Scan expansion and circuit compilation: a task's scan walked step by step into step frames, each
// step's circuit handed to the executor's compiler jobs, and the compiled commands merged over a
// zero write for every channel, with a record of every value the task overwrites.
#include <velmora/velmora.hpp>

#include <memory>

namespace {

using namespace velmora::shorthand;

struct Names {
    // module globals
    Name signal{"signal"}, asyncio{"asyncio"}, time{"time"}, dill{"dill"}, Future{"Future"};
    Name Waveform{"Waveform"}, zero{"zero"}, StepStatus{"StepStatus"}, scan_sweeps{"scan_sweeps"};
    Name WRITE{"WRITE"}, ProgramFrame{"ProgramFrame"}, get_all_channels{"get_all_channels"}, qcompile{"qcompile"};
    Name sigint_handler{"sigint_handler"}, qcompile_not_interrupted{"qcompile_not_interrupted"};
    Name collect_side_effect{"collect_side_effect"}, flush_task{"flush_task"};
    Name run_locks{"_run_locks"}, run_locks_guard{"_run_locks_guard"}, new_lock{"_new_lock"};
    Name shared_run_lock{"_shared_run_lock"};
    Name poll_interval{"_compile_poll_interval"};
    // attributes and keys
    Name runtime{"runtime"}, prog{"prog"}, compiled_step{"compiled_step"}, finished_step{"finished_step"};
    Name side_effects{"side_effects"}, steps{"steps"}, shots{"shots"}, scan_range{"scan_range"};
    Name trackers{"trackers"}, dataset{"dataset"}, kill_event{"_kill_event"}, is_set{"is_set"}, fut{"fut"};
    Name current_compiled_step{"current_compiled_step"}, flushed{"flushed"}, trig{"trig"}, cfg{"cfg"};
    Name history{"_history"}, cmds{"cmds"}, progress{"progress"}, max{"max"}, sleep{"sleep"};
    Name get_running_loop{"get_running_loop"}, create_future{"create_future"}, SIGINT{"SIGINT"};
    Name context{"context"}, copy{"copy"}, circuit{"circuit"}, get_executor{"get_executor"}, apply{"apply"};
    Name dumps{"dumps"}, export_{"export"}, lib{"lib"}, arch{"arch"}, align_right{"align_right"};
    Name waveform_length{"waveform_length"}, compile_fut{"compile_fut"}, result{"result"}, timeout{"timeout"};
    Name done{"done"}, code{"code"}, data_map{"data_map"}, update{"update"}, address{"address"}, value{"value"};
    Name query{"query"}, threads{"threads"}, values{"values"}, get{"get"}, append{"append"};
    Name acquire{"acquire"}, release{"release"}, expand_task{"expand_task"};
    Name dill_dumps{"_dill_dumps"}, plain_dumps{"_plain_dumps"}, numpy_scalars{"_numpy_scalars"};
    Name settings{"settings"}, protocol{"protocol"}, modules{"modules"}, sys{"_sys"};
    Name marker{":CIRCUIT:"}, zero_text{"zero()"};
};
const Names& names() { return velmora::once<Names>(); }

// lst.append(item), straight into an exact list.
void append(py::handle lst, py::handle item) {
    if (PyList_CheckExact(lst.ptr())) {
        check(PyList_Append(lst.ptr(), item.ptr()));
        return;
    }
    call_method(lst, names().append, item);
}

// collect_side_effect(side_effects, config, cmds), called through the module's current global.
void collect(py::handle module, py::handle side_effects, py::handle config, py::handle cmds) {
    py::object collect_side_effect = global(module, names().collect_side_effect);
    PyObject* args[] = {side_effects.ptr(), config.ptr(), cmds.ptr()};
    steal(PyObject_Vectorcall(collect_side_effect.ptr(), args, 3, nullptr));
}

// The side-effects record of a run is updated by the compile job (flush) and by the run job
// (merge); one lock per run state keeps the two collections from interleaving. The locks live in a
// weak-key dictionary of the module, so they go with their run state; a run state that cannot be
// weakly referenced shares one module-wide lock.
py::object run_lock(py::handle module, py::handle task) {
    const Names& n = names();
    py::object runtime = attr(task, n.runtime);
    py::object locks = global(module, n.run_locks);
    py::object lock;
    velmora::with(global(module, n.run_locks_guard), [&] {
        lock = velmora::try_except(
            PyExc_TypeError, [&] { return call_method(locks, n.get, runtime); },
            [&] { return global(module, n.shared_run_lock); });
        if (lock.is_none()) {
            lock = invoke(global(module, n.new_lock));
            check(PyObject_SetItem(locks.ptr(), runtime.ptr(), lock.ptr()));
        }
    });
    return lock;
}


// create_future(task, step): a future of the event loop running in this thread, or a plain
// concurrent future where none runs.
py::object create_future(const Call& call) {
    static const Signature<2> sig{"create_future", {"task", "step"}};
    auto a = call.parse(sig);
    velmora::check_type(a[1], &PyLong_Type, "step");
    const Names& n = names();
    return velmora::try_except(
        [&] { return call_method(call_method(global(call.self, n.asyncio), n.get_running_loop), n.create_future); },
        [&] { return invoke(global(call.self, n.Future)); });
}

// sigint_handler(signum, frame): ignores the interrupt.
py::object sigint_handler(const Call& call) {
    static const Signature<2> sig{"sigint_handler", {"signum", "frame"}};
    call.parse(sig);
    return py::none();
}

// qcompile_not_interrupted(*args, **kwds): the entry of a compiler job.
//     signal.signal(signal.SIGINT, sigint_handler)
//     return qcompile(*args, **kwds)
py::object qcompile_not_interrupted(const Call& call) {
    const Names& n = names();
    py::object sig = global(call.self, n.signal);
    invoke(attr(sig, n.signal), attr(sig, n.SIGINT), global(call.self, n.sigint_handler));
    py::object qcompile = global(call.self, n.qcompile);
    return steal(PyObject_Vectorcall(qcompile.ptr(), call.args, call.nargs, call.kwnames));
}

// NumPy's own scalar number types (a set), once NumPy is loaded; None before.
py::object numpy_scalars(py::handle module) {
    const Names& n = names();
    py::object known = global(module, n.numpy_scalars);
    if (!known.is_none()) return known;
    py::object numpy = call_method(attr(global(module, n.sys), n.modules), n.get, py::str("numpy"));
    if (numpy.is_none()) return known;
    py::object types = steal(PySet_New(nullptr));
    for (const char* name : {"bool_", "int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64",
                             "float16", "float32", "float64"}) {
        PyObject* type = PyObject_GetAttrString(numpy.ptr(), name);
        if (!type) {  // a NumPy without this type: its values go to dill
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) velmora::throw_current();
            PyErr_Clear();
            continue;
        }
        const int added = PySet_Add(types.ptr(), type);
        Py_DECREF(type);
        check(added);
    }
    velmora::set_global(module, n.numpy_scalars, types);
    return types;
}

// Whether `value` is plain data, nested at most `depth` levels: exact lists and tuples of texts, byte
// strings, integers, floats, truth values, None and NumPy's own scalar numbers. Only types are looked at:
// no caller code runs.
bool plain_data(PyObject* value, PyObject* scalars, int depth) {
    PyTypeObject* type = Py_TYPE(value);
    if (type == &PyUnicode_Type || type == &PyLong_Type || type == &PyFloat_Type || type == &PyBool_Type ||
        type == &PyBytes_Type || value == Py_None)
        return true;
    if (type == &PyList_Type || type == &PyTuple_Type) {
        if (depth == 0) return false;
        const Py_ssize_t size = PySequence_Fast_GET_SIZE(value);
        PyObject** items = PySequence_Fast_ITEMS(value);
        for (Py_ssize_t i = 0; i < size; ++i) {
            if (!plain_data(items[i], scalars, depth - 1)) return false;
        }
        return true;
    }
    return scalars != Py_None && PySet_Contains(scalars, reinterpret_cast<PyObject*>(type)) == 1;
}

// dill.dumps(circuit). dill's pickler is the interpreter's pure-Python pickler with its own savers added
// for functions, classes, modules, module namespaces, complex numbers and NumPy's ufuncs, dtype classes
// and array subclasses; plain data meets none of them, and for plain data the pure-Python pickler and
// the interpreter's C pickler write the same bytes. So a circuit of plain data is written by the C
// pickler at dill's protocol, many times faster, and anything else by dill itself, as is a `dill` whose
// `dumps` has been replaced.
py::object serialise_circuit(py::handle module, py::handle circuit) {
    const Names& n = names();
    py::object dill = global(module, n.dill);
    py::object dumps = attr(dill, n.dumps);
    if (dumps.ptr() == global(module, n.dill_dumps).ptr()) {
        py::object scalars = numpy_scalars(module);
        if (plain_data(circuit.ptr(), scalars.ptr(), 64)) {
            py::object protocol = velmora::get_item(attr(dill, n.settings), n.protocol);
            return invoke(global(module, n.plain_dumps), circuit, protocol);
        }
    }
    return invoke(dumps, circuit);
}

// exec_circuit(task, circuit, lib, cfg, signal, skip_compile=False)
py::object exec_circuit(const Call& call) {
    static const Signature<6> sig{"exec_circuit", {"task", "circuit", "lib", "cfg", "signal", "skip_compile"}, 5};
    auto a = call.parse(sig);
    velmora::check_type(a[4], &PyUnicode_Type, "signal");
    const Names& n = names();
    py::handle task = a[0], circuit = a[1], lib = a[2], cfg = a[3], signal = a[4];

    py::object kernel = steal(PyImport_ImportModule("velmora.kernel"));
    py::object local_config =
        velmora::import_from(call.self, "velmora.lib.arch.orrindale_config", "PellucidLocalConfig");

    // The previous step's context, copied; a fresh one when there is none.
    py::object context = velmora::try_except(
        [&] {
            py::object steps = attr(attr(attr(task, n.runtime), n.prog), n.steps);
            py::object previous = steal(PyObject_GetItem(steps.ptr(), py::int_(-2).ptr()));
            return call_method(attr(previous, n.context), n.copy);
        },
        [&] { return steal(PyDict_New()); });

    py::object frame = call_method(task, n.current_compiled_step);
    set_attr(frame, n.circuit, call_method(circuit, n.copy));
    set_attr(frame, n.context, context);

    py::object apply = attr(call_method(kernel, n.get_executor), n.apply);
    py::object job = global(call.self, n.qcompile_not_interrupted);
    py::object dumped = serialise_circuit(call.self, circuit);
    py::object config = invoke(local_config, call_method(cfg, n.export_));
    py::object shots = attr(task, n.shots);
    py::object arch = attr(task, n.arch);
    py::object align_right = attr(task, n.align_right);
    py::object waveform_length = attr(task, n.waveform_length);
    py::object kwds = steal(PyDict_New());
    set_item(kwds.ptr(), n.lib.ptr(), lib.ptr());
    set_item(kwds.ptr(), n.cfg.ptr(), config.ptr());
    set_item(kwds.ptr(), n.signal.ptr(), signal.ptr());
    set_item(kwds.ptr(), n.shots.ptr(), shots.ptr());
    set_item(kwds.ptr(), n.context.ptr(), context.ptr());
    set_item(kwds.ptr(), n.arch.ptr(), arch.ptr());
    set_item(kwds.ptr(), n.align_right.ptr(), align_right.ptr());
    set_item(kwds.ptr(), n.waveform_length.ptr(), waveform_length.ptr());
    py::object fut = steal(PyObject_CallFunctionObjArgs(apply.ptr(), job.ptr(), py::make_tuple(dumped).ptr(),
                                                        kwds.ptr(), nullptr));

    append(attr(frame, n.cmds), n.marker);
    set_attr(frame, n.compile_fut, fut);
    return py::none();
}

// The kill events of a run: the second item of every entry of `runtime.threads`; none when the run
// state keeps no jobs.
py::list kill_events(py::handle task) {
    const Names& n = names();
    py::list events;
    py::object threads = velmora::try_except(
        PyExc_AttributeError, [&] { return attr(attr(task, n.runtime), n.threads); }, [] { return py::object(); });
    if (!threads) return events;
    py::object entries = snapshot(call_method(threads, n.values));
    for (py::handle entry : entries) {
        auto [job, event] = velmora::unpack<2>(entry);
        (void)job;
        events.append(event);
    }
    return events;
}

// The compile result of a frame. Without kill events this waits as long as the job runs; with them
// it wakes at every poll interval and gives up with a RuntimeError once one of them is set.
py::object compile_result(py::handle module, py::handle task, py::handle fut) {
    const Names& n = names();
    py::list events = kill_events(task);
    if (events.empty()) return call_method(fut, n.result);
    py::object kwnames = py::make_tuple(py::handle(n.timeout));
    for (;;) {
        py::object interval = global(module, n.poll_interval);
        PyObject* args[] = {fut.ptr(), interval.ptr()};
        PyObject* got = PyObject_VectorcallMethod(n.result.ptr(), args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                  kwnames.ptr());
        if (got) return py::reinterpret_steal<py::object>(got);
        if (!PyErr_ExceptionMatches(PyExc_TimeoutError)) velmora::throw_current();
        py::error_already_set timed_out;
        if (truthy(call_method(fut, n.done))) throw timed_out;  // the job itself raised it
        for (py::handle event : events) {
            if (truthy(call_method(event, n.is_set))) {
                velmora::raise(PyExc_RuntimeError, "The run was cancelled while a step was still compiling");
            }
        }
    }
}

// wait_compile_finish(task, step): the compiled commands merged into the frame's command list.
//     if ":CIRCUIT:" not in step.cmds: return
//     code, (cmds, data_map) = step.compile_fut.result()
//     step.code = code
//     step.data_map.update(data_map)
//     with <the run's lock>:
//         table = {ch: WRITE(ch, zero()) for ch in get_all_channels(task.cfg)}
//         for cmd in step.cmds:
//             if isinstance(cmd, str) and cmd == ":CIRCUIT:":
//                 for c in cmds: table[c.address] = c
//                 continue
//             if isinstance(cmd.value, str) and cmd.value == "zero()": cmd.value = zero()
//             table[cmd.address] = cmd
//         step.cmds = list(table.values())
//         collect_side_effect(task.runtime.prog.side_effects, task.cfg._history, step.cmds)
py::object wait_compile_finish(const Call& call) {
    static const Signature<2> sig{"wait_compile_finish", {"task", "step"}};
    auto a = call.parse(sig);
    const Names& n = names();
    py::handle task = a[0], step = a[1];
    py::handle module = call.self;

    if (!contains(attr(step, n.cmds), n.marker)) return py::none();
    py::object result = compile_result(module, task, attr(step, n.compile_fut));
    auto [code, compiled] = velmora::unpack<2>(result);
    auto [cmds, data_map] = velmora::unpack<2>(compiled);
    set_attr(step, n.code, code);
    call_method(attr(step, n.data_map), n.update, data_map);

    velmora::with(run_lock(module, task), [&] {
        py::object cfg = attr(task, n.cfg);
        py::object table = steal(PyDict_New());
        py::object write = global(module, n.WRITE);
        py::object zero = global(module, n.zero);
        py::object channels = steal(PyObject_GetIter(invoke(global(module, n.get_all_channels), cfg).ptr()));
        while (PyObject* c = PyIter_Next(channels.ptr())) {
            py::object channel = steal(c);
            check(PyDict_SetItem(table.ptr(), channel.ptr(), invoke(write, channel, invoke(zero)).ptr()));
        }
        if (PyErr_Occurred()) velmora::throw_current();

        py::object own = snapshot(attr(step, n.cmds));
        for (py::handle entry : own) {
            if (PyUnicode_Check(entry.ptr())) {
                if (is_text(entry, n.marker)) {
                    py::object compiled_iter = steal(PyObject_GetIter(cmds.ptr()));
                    while (PyObject* c = PyIter_Next(compiled_iter.ptr())) {
                        py::object command = steal(c);
                        check(PyObject_SetItem(table.ptr(), attr(command, n.address).ptr(), command.ptr()));
                    }
                    if (PyErr_Occurred()) velmora::throw_current();
                    continue;
                }
            }
            py::object value = attr(entry, n.value);
            if (PyUnicode_Check(value.ptr()) && is_text(value, n.zero_text)) set_attr(entry, n.value, invoke(zero));
            check(PyObject_SetItem(table.ptr(), attr(entry, n.address).ptr(), entry.ptr()));
        }
        py::object merged = steal(PyDict_Values(table.ptr()));
        set_attr(step, n.cmds, merged);
        py::object side_effects = attr(attr(attr(task, n.runtime), n.prog), n.side_effects);
        py::object history = attr(attr(task, n.cfg), n.history);
        py::object step_cmds = attr(step, n.cmds);
        collect(module, side_effects, history, step_cmds);
    });
    return py::none();
}


// collect_side_effect(side_effects, config, cmds): records what the commands overwrite.
//     pending = list(side_effects)
//     for cmd in cmds:
//         if isinstance(cmd, str): continue
//         if isinstance(cmd.value, Waveform): side_effects.setdefault(cmd.address, zero())
//         else: side_effects.setdefault(cmd.address, config.query(cmd.address))
//         if cmd.address in pending: pending.remove(cmd.address)
//     for address in pending:
//         value = side_effects[address]
//         if isinstance(value, Waveform) and value == zero() or isinstance(value, str) and value == "zero()":
//             cmds.insert(0, WRITE(address, zero()))
//             del side_effects[address]
// The pending addresses are kept in an insertion-ordered dict (addresses are keys of the record, so
// hashable): the same order and membership as the list, without its quadratic removals.
py::object collect_side_effect(const Call& call) {
    static const Signature<3> sig{"collect_side_effect", {"side_effects", "config", "cmds"}};
    auto a = call.parse(sig);
    velmora::check_type(a[0], &PyDict_Type, "side_effects");
    velmora::check_type(a[2], &PyList_Type, "cmds");
    const Names& n = names();
    PyObject* side_effects = a[0].ptr();
    py::handle config = a[1];
    PyObject* cmds = a[2].ptr();
    py::handle module = call.self;

    py::object waveform = global(module, n.Waveform);
    py::object zero = global(module, n.zero);
    py::object pending = steal(PyDict_New());
    {
        py::object keys = steal(PyDict_Keys(side_effects));
        for (py::handle key : keys) set_item(pending.ptr(), key.ptr(), Py_None);
    }

    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(cmds); ++i) {  // the list may change under caller code
        py::object cmd = borrow(PyList_GET_ITEM(cmds, i));
        if (PyUnicode_Check(cmd.ptr())) continue;
        py::object address = attr(cmd, n.address);
        py::object value = attr(cmd, n.value);
        if (is_instance(value, waveform)) {
            PyObject* known = PyDict_GetItemWithError(side_effects, address.ptr());
            if (!known) {
                if (PyErr_Occurred()) velmora::throw_current();
                py::object restore = invoke(zero);
                if (!PyDict_SetDefault(side_effects, address.ptr(), restore.ptr())) velmora::throw_current();
            }
        } else {
            py::object restore = call_method(config, n.query, address);
            if (!PyDict_SetDefault(side_effects, address.ptr(), restore.ptr())) velmora::throw_current();
        }
        if (PyDict_GET_SIZE(pending.ptr()) > 0 && check(PyDict_Contains(pending.ptr(), address.ptr()))) {
            check(PyDict_DelItem(pending.ptr(), address.ptr()));
        }
    }

    py::object write = global(module, n.WRITE);
    py::object left = steal(PyDict_Keys(pending.ptr()));
    for (py::handle address : left) {
        py::object value = steal(PyObject_GetItem(side_effects, address.ptr()));
        bool is_zero;
        if (PyUnicode_Check(value.ptr())) {
            is_zero = is_text(value, n.zero_text);
        } else {
            is_zero = is_instance(value, waveform) && equal(value, invoke(zero));
        }
        if (!is_zero) continue;
        py::object command = invoke(write, address, invoke(zero));
        check(PyList_Insert(cmds, 0, command.ptr()));
        check(PyDict_DelItem(side_effects, address.ptr()));
    }
    return py::none();
}

// flush_task(task): completes the step whose turn is over.
//     if task.current_compiled_step().flushed: return
//     task.trig()
//     with <the run's lock>:
//         collect_side_effect(task.runtime.prog.side_effects, task.cfg._history, task.current_compiled_step().cmds)
//     task.current_compiled_step().flushed = True
//     task.runtime.progress.max = task.runtime.compiled_step
//     time.sleep(0.001)
py::object flush_task(const Call& call) {
    static const Signature<1> sig{"flush_task", {"task"}};
    auto a = call.parse(sig);
    const Names& n = names();
    py::handle task = a[0];
    py::handle module = call.self;

    if (truthy(attr(call_method(task, n.current_compiled_step), n.flushed))) return py::none();
    call_method(task, n.trig);
    velmora::with(run_lock(module, task), [&] {
        py::object side_effects = attr(attr(attr(task, n.runtime), n.prog), n.side_effects);
        py::object history = attr(attr(task, n.cfg), n.history);
        py::object cmds = attr(call_method(task, n.current_compiled_step), n.cmds);
        collect(module, side_effects, history, cmds);
    });
    set_attr(call_method(task, n.current_compiled_step), n.flushed, Py_True);
    py::object count = attr(attr(task, n.runtime), n.compiled_step);  // the value, then its target
    set_attr(attr(attr(task, n.runtime), n.progress), n.max, count);
    call_method(global(module, n.time), n.sleep, py::float_(0.001));
    return py::none();
}

// The body of the generator expand_task returns:
//     rt = task.runtime                      (read afresh at every use)
//     rt.compiled_step = 0; rt.finished_step = 0
//     rt.prog.side_effects = {}; rt.prog.steps = []
//     rt.prog.shots = task.shots; rt.prog.signal = task.signal
//     kw = dict(task.scan_range())
//     kw["trackers"] = [*kw.get("trackers", []), rt.dataset]   # the caller's list is left alone
//     for item in scan_sweeps(**kw):
//         try:
//             if rt._kill_event.is_set(): break
//         except AttributeError:
//             pass
//         if isinstance(item, StepStatus):
//             rt.prog.steps.append(ProgramFrame(item, fut=Future()))
//         yield item
//         rt.compiled_step += 1
//         if isinstance(item, StepStatus):
//             flush_task(task)
class Walk final : public velmora::GeneratorBody {
public:
    Walk(py::handle module, py::handle task) : module_(borrow(module)), task_(borrow(task)) {}

    velmora::Step resume(py::handle) override {
        if (!items_) {
            start();
        } else {
            end_turn();
        }
        return next_item();
    }

    int traverse(visitproc visit, void* arg) override {
        Py_VISIT(module_.ptr());
        Py_VISIT(task_.ptr());
        Py_VISIT(items_.ptr());
        Py_VISIT(item_.ptr());
        return 0;
    }

private:
    py::object runtime() const { return attr(task_, names().runtime); }
    py::object prog() const { return attr(runtime(), names().prog); }

    void start() {
        const Names& n = names();
        py::object zero = py::int_(0);
        set_attr(runtime(), n.compiled_step, zero);
        set_attr(runtime(), n.finished_step, zero);
        set_attr(prog(), n.side_effects, steal(PyDict_New()));
        set_attr(prog(), n.steps, steal(PyList_New(0)));
        set_attr(prog(), n.shots, attr(task_, n.shots));
        set_attr(prog(), n.signal, attr(task_, n.signal));

        py::object range = call_method(task_, n.scan_range);
        py::object kw = steal(PyDict_New());
        check(PyDict_Update(kw.ptr(), range.ptr()));
        PyObject* given = PyDict_GetItemWithError(kw.ptr(), n.trackers.ptr());
        if (!given && PyErr_Occurred()) velmora::throw_current();
        py::object trackers = given ? steal(PySequence_List(given)) : steal(PyList_New(0));
        check(PyList_Append(trackers.ptr(), attr(runtime(), n.dataset).ptr()));
        set_item(kw.ptr(), n.trackers.ptr(), trackers.ptr());

        py::object scan = global(module_, n.scan_sweeps);
        py::object args = steal(PyTuple_New(0));
        py::object items = steal(PyObject_Call(scan.ptr(), args.ptr(), kw.ptr()));
        items_ = steal(PyObject_GetIter(items.ptr()));
    }

    void end_turn() {
        const Names& n = names();
        py::object item = std::move(item_);
        // rt.compiled_step += 1: the run state read once, its count bumped, then written back to it
        py::object rt = runtime();
        py::object counted = attr(rt, n.compiled_step);
        py::object bumped = steal(PyNumber_InPlaceAdd(counted.ptr(), py::int_(1).ptr()));
        set_attr(rt, n.compiled_step, bumped);
        if (is_step(item)) invoke(global(module_, n.flush_task), task_);
    }

    velmora::Step next_item() {
        const Names& n = names();
        PyObject* next = PyIter_Next(items_.ptr());
        if (!next) {
            if (PyErr_Occurred()) velmora::throw_current();
            return velmora::return_value();
        }
        py::object item = steal(next);
        bool killed = velmora::try_except(
            PyExc_AttributeError,
            [&] { return truthy(call_method(attr(runtime(), n.kill_event), n.is_set)); },
            [] { return false; });
        if (killed) return velmora::return_value();
        if (is_step(item)) {
            py::object steps = attr(prog(), n.steps);
            py::object frame_type = global(module_, n.ProgramFrame);
            py::object fut = invoke(global(module_, n.Future));
            py::object kwnames = py::make_tuple(py::handle(n.fut));
            PyObject* args[] = {item.ptr(), fut.ptr()};
            py::object frame = steal(PyObject_Vectorcall(frame_type.ptr(), args, 1, kwnames.ptr()));
            append(steps, frame);
        }
        item_ = item;
        return velmora::yield_value(item);
    }

    bool is_step(py::handle item) const { return is_instance(item, global(module_, names().StepStatus)); }

    py::object module_, task_;
    py::object items_;  // the scan's iterator, once started
    py::object item_;   // the item whose turn it is
};

py::object expand_task(const Call& call) {
    static const Signature<1> sig{"expand_task", {"task"}};
    auto a = call.parse(sig);
    return velmora::make_generator(std::make_unique<Walk>(call.self, a[0]), names().expand_task);
}

const char* const create_future_doc =
    "create_future(task, step)\n--\n\n"
    "A new future of the event loop running in this thread, or a concurrent.futures.Future where none runs.";
const char* const sigint_handler_doc =
    "sigint_handler(signum, frame)\n--\n\nAn interrupt handler that ignores the interrupt.";
const char* const qcompile_not_interrupted_doc =
    "qcompile_not_interrupted(*args, **kwds)\n--\n\n"
    "Compiles with qcompile(*args, **kwds) after making this process ignore interrupts.";
const char* const exec_circuit_doc = "exec_circuit(task, circuit, lib, cfg, signal, skip_compile=False)\n--\n\nExecute a circuit.";
const char* const wait_compile_finish_doc =
    "wait_compile_finish(task, step)\n--\n\n"
    "Waits for the step's compilation and merges the compiled commands over a zero write for every channel.";
const char* const collect_side_effect_doc =
    "collect_side_effect(side_effects, config, cmds)\n--\n\n"
    "Records the value each command's address is to get back when the task ends; writes zero back ahead of the\n"
    "commands for recorded addresses they no longer write.";
const char* const expand_task_doc =
    "expand_task(task)\n--\n\n"
    "Walks the task's scan: one step frame per scan step; each step is counted and flushed when the next item\n"
    "is requested.";
const char* const flush_task_doc = "flush_task(task)\n--\n\nCompletes the step whose turn is over.";

}  // namespace

VELMORA_MODULE(scan, m) {
    m.doc() = "Scan expansion into step frames, circuit compilation through the executor, and command merging.";
    for (const char* name : {"signal", "asyncio", "logging", "time", "dill"}) m.attr(name) = py::module_::import(name);
    m.attr("Future") = velmora::import_from(m, "concurrent.futures", "Future");
    for (const char* name : {"Waveform", "zero"}) m.attr(name) = velmora::import_from(m, "tidemark", name);
    for (const char* name : {"Begin", "End", "StepStatus", "scan_sweeps"})
        m.attr(name) = velmora::import_from(m, "tidemark.scan", name);
    m.attr("glyphic") = py::module_::import("glyphic");
    for (const char* name : {"COMMAND", "READ", "WRITE", "Config", "Library", "ProgramFrame"})
        m.attr(name) = velmora::import_from(m, "glyphcomp", name);
    for (const char* name : {"get_all_channels", "qcompile"})
        m.attr(name) = velmora::import_from(m, "glyphcomp.kernel_utils", name);
    m.attr("Task") = velmora::import_from(m, ".base", "Task");
    m.attr("log") = m.attr("logging").attr("getLogger")(m.attr("__name__"));

    velmora::def<create_future>(m, "create_future", create_future_doc);
    velmora::def<sigint_handler>(m, "sigint_handler", sigint_handler_doc);
    velmora::def<qcompile_not_interrupted>(m, "qcompile_not_interrupted", qcompile_not_interrupted_doc);
    velmora::def<exec_circuit>(m, "exec_circuit", exec_circuit_doc);
    velmora::def<wait_compile_finish>(m, "wait_compile_finish", wait_compile_finish_doc);
    velmora::def<collect_side_effect>(m, "collect_side_effect", collect_side_effect_doc);
    velmora::def<expand_task>(m, "expand_task", expand_task_doc);
    velmora::def<flush_task>(m, "flush_task", flush_task_doc);

    // The per-run locks of the side-effects record, and how often a wait for a compilation looks at
    // the run's kill events (seconds).
    py::module_ threading = py::module_::import("threading");
    m.attr("_run_locks") = py::module_::import("weakref").attr("WeakKeyDictionary")();
    m.attr("_run_locks_guard") = threading.attr("Lock")();
    m.attr("_shared_run_lock") = threading.attr("Lock")();
    m.attr("_new_lock") = threading.attr("Lock");
    m.attr("_compile_poll_interval") = py::float_(0.05);
    // dill's serialiser as loaded, and the interpreter's C pickler that writes the same bytes for plain data.
    m.attr("_dill_dumps") = m.attr("dill").attr("dumps");
    m.attr("_plain_dumps") = py::module_::import("_pickle").attr("dumps");
    m.attr("_numpy_scalars") = py::none();
    m.attr("_sys") = py::module_::import("sys");
}
